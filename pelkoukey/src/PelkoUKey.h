// Library-wide state of the exports: the API mutex held by the exports that touch device nodes,
// FAT volumes or the log start, and the log-started flag.
#pragma once

#include <cstdint>

namespace pelko {

void skfApiLock();
void skfApiUnlock();
// How often the API mutex has been taken in this process.
uint64_t skfApiLockCount();
bool skfLogStarted();
// Stops the log the exports started (as at process detach); a later start runs it again.
void skfLogShutdown();
// The device PIN of a token: the first 15 lower-case hex digits of SM3(prefix || serial).
void skfDevicePin(const char *prefix, const char *serial, char pin[16]);
const char *skfPinPrefix();
// Copies a NUL-separated, double-NUL-terminated list without the hidden application's name.
uint32_t filterNameList(const char *in, uint32_t inLength, char *out);

}  // namespace pelko
