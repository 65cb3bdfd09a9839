// Controls of the SAF service stand-in (libPelkoSafApi.so in the build tree), for tests only. The
// stand-in answers every call with success unless a control says otherwise, and records each call
// with the arguments that matter ("SAF_QcEncrypt handle=36865 alg=1026 pad=1 ...").
#pragma once

extern "C" {
// Forgets keys, tokens, the callback, the call log and every injected answer; the serial becomes
// "SIMSN0001", tokens report 3600 s and random challenges are 16 bytes again.
void saf_sim_reset(void);
// The next `times` calls of the named function answer `code` (after recording the call).
void saf_sim_fail_next(const char* function, int code, int times);
void saf_sim_set_token_seconds(unsigned int seconds);
// The next `times` SAF_QcLogin calls answer the login time-out 0x0A00005B.
void saf_sim_login_timeouts(int times);
// Null or "" makes SAF_GetDevSN answer 0 with an empty serial.
void saf_sim_set_serial(const char* serial);
// Length SAF_GetRandom reports (it never writes more than the caller's capacity).
void saf_sim_set_random_length(unsigned int length);
// Runs the registered device callback on a thread of the stand-in and waits for it to return.
void saf_sim_fire_device_event(const char* deviceName, unsigned int event);
int saf_sim_call_count(void);
// Copies entry `index` of the call log into out; returns its length, or -1 past the end.
int saf_sim_call_entry(int index, char* out, unsigned int capacity);
// Key handles created and not yet destroyed.
int saf_sim_live_key_handles(void);
}
