// A stand-in for the platform's SAF service library, for tests: keeps session and group keys in
// memory, answers logins with numbered tokens and does real SM4 with OpenSSL, so that key round
// trips through the client library are genuine. Never installed.
#include "SafApi/PelkoSafApi.h"
#include "saf_sim/saf_sim_controls.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Serves each SAF_ entry point from one process-wide state object, while the saf_sim_ functions
// let a test steer that state and read it back. A SAF_ call takes the mutex, is logged through
// record(), returns an injected code if one is pending, and only then does its work. The usual
// path runs from login to a token, from the token to a key handle, and from the handle to SM4
// calls. Key ids name stored keys, and each handle holds its own copy of one. SAF_GetRandom must
// come before SAF_Authorization, which can check the answer to that challenge.
#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

using Key = std::array<unsigned char, 16>;

// Every field is read and written with the mutex held. The mutex is not recursive, so helpers that
// take a Sim& rely on the caller's lock and must not lock again.
struct Sim {
    std::mutex mutex;
    // One line per SAF_ call in order of arrival: the function's name, then a space and its
    // arguments if it has any.
    std::vector<std::string> calls;
    std::map<std::string, std::pair<int, int>> injected;  // function -> (code, remaining)
    // Keys by their text id. Destroying a handle leaves this map alone, so an id can be queried
    // again until saf_sim_reset().
    std::map<std::string, Key> keysById;
    // Keys by open handle, as copies: several handles can stand for one id, and erasing one does
    // not disturb the others.
    std::map<uintptr_t, Key> keysByHandle;
    // Presence in the map is what makes a token live; the bool is not read.
    std::map<uintptr_t, bool> tokens;
    // Handles and tokens are plain counters cast to pointers and must never be dereferenced.
    // Neither counter goes back on a reset, so a stale handle is not mistaken for a newer one.
    uintptr_t nextHandle = 0x9000;
    uintptr_t nextToken = 0x7000;
    // Shared by session and group keys, so a session key followed by a group key gives "sk-1" and
    // "gk-2".
    unsigned nextKeyId = 1;
    unsigned tokenSeconds = 3600;
    // How many further logins answer SAF_ERR_LOGIN_TIMEOUT before one succeeds.
    int loginTimeouts = 0;
    std::string serial = "SIMSN0001";
    unsigned randomLength = 16;
    // The challenge from the latest SAF_GetRandom, kept whole for SAF_Authorization to compare
    // against.
    std::array<unsigned char, 16> lastRandom{};
    SAF_DevCallback callback = nullptr;
};

// The function-local static is initialised once even when threads race to the first call. The
// object is never deleted, so its mutex and maps stay usable while other static objects are being
// destroyed.
Sim& sim() {
    static Sim* s = new Sim;  // outlives every caller during process exit
    return *s;
}

// Writes the value in decimal, and log entries carry it that way: the first key handle, 0x9000,
// appears as 36864.
std::string hexOf(uintptr_t v) { return std::to_string(v); }

// Records the call and answers an injected code when one is pending. Caller holds the mutex.
int record(Sim& s, const std::string& name, const std::string& args) {
    // Logged before the injection lookup, so a call that is made to fail still counts and shows
    // its arguments.
    s.calls.push_back(args.empty() ? name : name + " " + args);
    auto it = s.injected.find(name);
    if (it != s.injected.end() && it->second.second > 0) {
        // With a count of 2, two calls get the code and the third finds 0 left and goes through.
        // The spent entry stays in the map without effect.
        --it->second.second;
        return it->second.first;
    }
    return 0;
}

Key randomKey() {
    Key k{};
    RAND_bytes(k.data(), int(k.size()));
    return k;
}

// Accepts exactly 32 characters, two per byte, so "0a" at the front gives a first byte of 10. On a
// false return *out may be partly filled and must not be used.
bool hexKey(const char* text, Key* out) {
    if (!text || std::strlen(text) != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        if (std::sscanf(text + 2 * i, "%2x", &v) != 1)
            return false;
        (*out)[size_t(i)] = static_cast<unsigned char>(v);
    }
    return true;
}

// SM4 in ECB (algorithm 0x401) or CBC (0x402), with PKCS#7 padding when `padding` is non-zero.
int sm4(bool encrypt, const Key& key, unsigned algorithm, unsigned padding, const unsigned char* iv, unsigned ivLength,
        const unsigned char* in, unsigned inLength, unsigned char* out, unsigned* outLength) {
    const EVP_CIPHER* cipher = algorithm == 0x401 ? EVP_sm4_ecb() : algorithm == 0x402 ? EVP_sm4_cbc() : nullptr;
    if (!cipher)
        return 0x0A000003;
    // CBC needs a full 16-byte block to chain from; ECB ignores whatever IV is passed.
    if (algorithm == 0x402 && (!iv || ivLength != 16))
        return SAF_ERR_INVALID;
    // Without padding the cipher can only take whole blocks, so 20 bytes are refused here before
    // OpenSSL sees them.
    if (!padding && inLength % 16 != 0)
        return SAF_ERR_INVALID;
    // Padding always adds 1 to 16 bytes: 20 bytes become 32, and 16 bytes also become 32 because a
    // full block is added. Decryption asks for room for the whole input, although removing the
    // padding makes the result shorter.
    const unsigned needed = encrypt && padding ? (inLength / 16 + 1) * 16 : inLength;
    // *outLength is the buffer's capacity on entry and the number of bytes produced on success; on
    // every error return it is left unchanged.
    if (*outLength < needed)
        return 0x0A000020;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, total = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), algorithm == 0x402 ? iv : nullptr, encrypt ? 1 : 0)
              && EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0)
              && EVP_CipherUpdate(ctx, out, &len, in, int(inLength));
    total = len;
    // The final step writes the padded last block, or on decryption checks and strips the padding,
    // so it has to continue at the offset the update reached. A wrong key usually shows up here as
    // a padding failure.
    ok = ok && EVP_CipherFinal_ex(ctx, out + total, &len);
    total += len;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return 0x0A000011;
    *outLength = unsigned(total);
    return 0;
}

// Hashes the account up to its terminator, directly followed by the data. SAF_GenMacData and
// SAF_VerifyMacData both come here, so a change to the input layout applies to both sides. out32
// must have room for 32 bytes.
void macOf(const char* account, const unsigned char* data, unsigned length, unsigned char* out32) {
    static const unsigned char secret[] = "saf-sim-mac-secret";
    std::vector<unsigned char> input(account, account + std::strlen(account));
    input.insert(input.end(), data, data + length);
    // The key length leaves out the string literal's terminating NUL.
    unsigned outLen = 32;
    HMAC(EVP_sha256(), secret, sizeof secret - 1, input.data(), input.size(), out32, &outLen);
}

}  // namespace

extern "C" {

// Puts the settings back to their defaults and forgets calls, injected codes, keys and tokens, so
// handles and tokens from before it are rejected. The number counters and the last random
// challenge are kept.
SIM_EXPORT void saf_sim_reset(void) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.injected.clear();
    s.keysById.clear();
    s.keysByHandle.clear();
    s.tokens.clear();
    s.tokenSeconds = 3600;
    s.loginTimeouts = 0;
    s.serial = "SIMSN0001";
    s.randomLength = 16;
    s.callback = nullptr;
}

// Replaces any earlier entry for the same function, so counts do not add up, and a count of 0
// cancels a pending failure. The name must match the one passed to record(), such as
// "SAF_QcLogin".
SIM_EXPORT void saf_sim_fail_next(const char* function, int code, int times) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.injected[function] = {code, times};
}

// Changes only what SAF_QcTokenExpire reports. A value of 0 does not end the token, which stays
// live for key calls until logout or reset.
SIM_EXPORT void saf_sim_set_token_seconds(unsigned int seconds) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.tokenSeconds = seconds;
}

// Sets the count rather than adding to it. A login that gets an injected code returns earlier and
// does not use up one of these timeouts.
SIM_EXPORT void saf_sim_login_timeouts(int times) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.loginTimeouts = times;
}

SIM_EXPORT void saf_sim_set_serial(const char* serial) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.serial = serial ? serial : "";
}

// Sets the length SAF_GetRandom reports, not how many bytes it writes, so a test can present an
// unexpected length to the client.
SIM_EXPORT void saf_sim_set_random_length(unsigned int length) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.randomLength = length;
}

SIM_EXPORT void saf_sim_fire_device_event(const char* deviceName, unsigned int event) {
    SAF_DevCallback cb;
    {
        // The callback is copied and the lock released before it runs; a callback that calls back
        // into a SAF_ function would otherwise deadlock on the mutex.
        std::lock_guard lock(sim().mutex);
        cb = sim().callback;
    }
    if (!cb)
        return;
    std::string name = deviceName ? deviceName : "";
    // Runs the callback on a thread other than the caller's. The join keeps `name`, captured by
    // reference, alive for the whole call, and means the callback has returned when this function
    // does.
    std::thread t([cb, &name, event] { cb(name.data(), event); });
    t.join();
}

SIM_EXPORT int saf_sim_call_count(void) {
    std::lock_guard lock(sim().mutex);
    return int(sim().calls.size());
}

// Returns the entry's full length even when the text was cut to fit: with capacity 8,
// "SAF_Finalize" is written as "SAF_Fin" and the result is 12. A bad index or zero capacity gives
// -1 and leaves the buffer untouched.
SIM_EXPORT int saf_sim_call_entry(int index, char* out, unsigned int capacity) {
    std::lock_guard lock(sim().mutex);
    if (index < 0 || size_t(index) >= sim().calls.size() || capacity == 0)
        return -1;
    const std::string& e = sim().calls[size_t(index)];
    std::snprintf(out, capacity, "%s", e.c_str());
    return int(e.size());
}

// Counts handles from both creating and querying keys that were not destroyed, so a test can
// compare it with 0 to find handles the client left open.
SIM_EXPORT int saf_sim_live_key_handles(void) {
    std::lock_guard lock(sim().mutex);
    return int(sim().keysByHandle.size());
}

// Only logs the configuration. The strnlen bounds keep each read within 256 characters when a
// field has no terminator.
SIM_EXPORT int SAF_Initialize(int kvtType, SAF_CONFIG* config) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    std::string args = "kvt=" + std::to_string(kvtType);
    if (config)
        args += std::string(" log=") + std::string(config->logDir, strnlen(config->logDir, 256))
                + " data=" + std::string(config->dataDir, strnlen(config->dataDir, 256))
                + " url=" + std::string(config->morvUrl, strnlen(config->morvUrl, 256));
    return record(s, "SAF_Initialize", args);
}

// Leaves keys, tokens and the callback in place; saf_sim_reset() is what clears them.
SIM_EXPORT int SAF_Finalize(void) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    return record(s, "SAF_Finalize", "");
}

// The log gets the length of the authentication code, not its text.
SIM_EXPORT int SAF_PullKey(SAF_PULLKEY_PARAM* param) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    std::string args;
    if (param)
        args = "account=" + std::string(param->account, strnlen(param->account, 64))
               + " authLen=" + std::to_string(strnlen(param->authCode, sizeof param->authCode));
    return record(s, "SAF_PullKey", args);
}

SIM_EXPORT int SAF_GetDevSN(char* serial, unsigned int* length) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_GetDevSN", "len=" + std::to_string(length ? *length : 0));
    if (r)
        return r;
    // The capacity must also cover the terminating NUL: the 9-character default serial needs at
    // least 10. The length handed back is 9, without the NUL.
    if (!serial || !length || *length <= s.serial.size())
        return 0x0A000020;
    std::memcpy(serial, s.serial.c_str(), s.serial.size() + 1);
    *length = unsigned(s.serial.size());
    return 0;
}

SIM_EXPORT int SAF_GetRandom(unsigned char* random, unsigned int* length) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_GetRandom", "len=" + std::to_string(length ? *length : 0));
    if (r)
        return r;
    // All 16 bytes are drawn and kept even if the caller has room for fewer, because
    // SAF_Authorization encrypts the full block.
    RAND_bytes(s.lastRandom.data(), 16);
    const unsigned capacity = *length;
    std::memcpy(random, s.lastRandom.data(), std::min(capacity, 16u));
    *length = s.randomLength;
    return 0;
}

SIM_EXPORT int SAF_Authorization(const char* orgCode, unsigned char* cipher, unsigned int cipherLength) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_Authorization",
                         std::string("org=") + (orgCode ? orgCode : "") + " len=" + std::to_string(cipherLength));
    if (r)
        return r;
    Key orgKey{};
    // The check is made only when the environment holds a valid key of 32 hex digits; otherwise
    // any cipher is accepted. With a key, the caller must send the last challenge encrypted as one
    // unpadded SM4-ECB block.
    if (hexKey(std::getenv("PELKO_SAF_SIM_ORG_KEY"), &orgKey)) {
        unsigned char expected[16];
        unsigned outLen = 16;
        if (cipherLength != 16 || sm4(true, orgKey, 0x401, 0, nullptr, 0, s.lastRandom.data(), 16, expected, &outLen)
            || std::memcmp(expected, cipher, 16) != 0)
            return 0x0A000059;
    }
    return 0;
}

SIM_EXPORT int SAF_QcLogin(SAF_APP_PARAM* app, SAF_USER_PARAM* user, void** tokenHandle, unsigned int* validity,
                           char* token, unsigned int* tokenLength) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    std::string args = "account=" + std::string(app->account, strnlen(app->account, 64))
                       + " appID=" + std::string(app->appID, strnlen(app->appID, 64))
                       + " user=" + std::string(user->appName, strnlen(user->appName, 17))
                       + " tokenLen=" + std::to_string(*tokenLength);
    const int r = record(s, "SAF_QcLogin", args);
    if (r)
        return r;
    // Comes after record(), so timed-out logins appear in the log, and before a token is issued,
    // so they create none.
    if (s.loginTimeouts > 0) {
        --s.loginTimeouts;
        return SAF_ERR_LOGIN_TIMEOUT;
    }
    const uintptr_t h = s.nextToken++;
    s.tokens[h] = true;
    // The text carries the handle's number: the first token, 0x7000, reads
    // "sim-token-secret-28672".
    const std::string text = "sim-token-secret-" + std::to_string(h);
    std::snprintf(token, *tokenLength, "%s", text.c_str());
    *tokenLength = unsigned(text.size());
    *tokenHandle = reinterpret_cast<void*>(h);
    *validity = 3600;
    return 0;
}

SIM_EXPORT int SAF_QcLogout(void* tokenHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcLogout", "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)));
    // The token is dropped even when an injected code is returned, unlike SAF_QcDestoryKey, which
    // keeps its handle in that case.
    s.tokens.erase(reinterpret_cast<uintptr_t>(tokenHandle));
    return r;
}

SIM_EXPORT int SAF_QcTokenExpire(void* tokenHandle, unsigned int* remainingSeconds) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcTokenExpire", "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)));
    if (r)
        return r;
    // A token that was logged out or cleared by a reset is refused here; a live one gets the
    // configured seconds, which do not count down.
    if (!s.tokens.count(reinterpret_cast<uintptr_t>(tokenHandle)))
        return 0x0A0000CA;
    *remainingSeconds = s.tokenSeconds;
    return 0;
}

SIM_EXPORT int SAF_QcKVTKeyInfo(void* tokenHandle, SAF_KEY_USAGE* usage) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcKVTKeyInfo", "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)));
    if (r)
        return r;
    usage->total = 1000;
    usage->used = 10;
    return 0;
}

SIM_EXPORT int SAF_GetKVTSourceInfo(void* tokenHandle, SAF_SOURCE_INFO* info) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_GetKVTSourceInfo", "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)));
    if (r)
        return r;
    // Fills the block with a fixed pattern of values 1 to 251 and no zero byte: index 250 gives
    // 251 and index 251 starts again at 1.
    for (size_t i = 0; i < sizeof info->bytes; ++i)
        info->bytes[i] = static_cast<unsigned char>(i % 251 + 1);
    return 0;
}

namespace {

// Stores a new random key under a fresh id and opens a first handle to it. The caller holds the
// mutex and has checked the token.
int createKey(Sim& s, const char* prefix, char* keyId, unsigned keyIdCapacity, void** keyHandle) {
    const std::string id = std::string(prefix) + std::to_string(s.nextKeyId++);
    // Room for the NUL is needed too, so "sk-1" takes a capacity of 5. On failure nothing is
    // stored, but the number is used up and the next key gets the following one.
    if (keyIdCapacity <= id.size())
        return 0x0A000020;
    const Key k = randomKey();
    s.keysById[id] = k;
    std::memcpy(keyId, id.c_str(), id.size() + 1);
    const uintptr_t h = s.nextHandle++;
    s.keysByHandle[h] = k;
    *keyHandle = reinterpret_cast<void*>(h);
    return 0;
}

// Each successful query opens a new handle, even for an id that already has one, and each needs
// its own SAF_QcDestoryKey. The lookup does not look at the prefix, so session and group ids are
// found alike.
int queryKey(Sim& s, const char* keyId, void** keyHandle) {
    auto it = s.keysById.find(keyId ? keyId : "");
    if (it == s.keysById.end())
        return 0x0A000010;
    const uintptr_t h = s.nextHandle++;
    s.keysByHandle[h] = it->second;
    *keyHandle = reinterpret_cast<void*>(h);
    return 0;
}

bool tokenLive(Sim& s, void* tokenHandle) { return s.tokens.count(reinterpret_cast<uintptr_t>(tokenHandle)) > 0; }

}  // namespace

SIM_EXPORT int SAF_QcCreateSessionKey(void* tokenHandle, SAF_APP_PARAM* peer, char* reserved, char* keyId,
                                      unsigned int keyIdCapacity, void** keyHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcCreateSessionKey",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " peer="
                             + std::string(peer->account, strnlen(peer->account, 64)) + " peerKind="
                             + std::to_string(peer->kind) + " reserved=" + (reserved ? "set" : "null")
                             + " idCap=" + std::to_string(keyIdCapacity));
    if (r)
        return r;
    // Checked after record(), so an injected code takes precedence over a rejected token.
    if (!tokenLive(s, tokenHandle))
        return SAF_ERR_TOKEN_REJECTED;
    return createKey(s, "sk-", keyId, keyIdCapacity, keyHandle);
}

SIM_EXPORT int SAF_QcQuerySessionKey(void* tokenHandle, const char* keyId, void** keyHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcQuerySessionKey",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " id=" + (keyId ? keyId : ""));
    if (r)
        return r;
    if (!tokenLive(s, tokenHandle))
        return SAF_ERR_TOKEN_REJECTED;
    return queryKey(s, keyId, keyHandle);
}

SIM_EXPORT int SAF_QcCreateGroupKey(void* tokenHandle, int modeFlag, char* reserved, char* keyId,
                                    unsigned int keyIdCapacity, const char* groupId, void** keyHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcCreateGroupKey",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " mode="
                             + std::to_string(modeFlag) + " reserved=" + (reserved ? "set" : "null") + " idCap="
                             + std::to_string(keyIdCapacity) + " group=" + (groupId ? groupId : ""));
    if (r)
        return r;
    if (!tokenLive(s, tokenHandle))
        return SAF_ERR_TOKEN_REJECTED;
    return createKey(s, "gk-", keyId, keyIdCapacity, keyHandle);
}

SIM_EXPORT int SAF_QcQueryGroupKey(void* tokenHandle, const char* keyId, void** keyHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcQueryGroupKey",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " id=" + (keyId ? keyId : ""));
    if (r)
        return r;
    if (!tokenLive(s, tokenHandle))
        return SAF_ERR_TOKEN_REJECTED;
    return queryKey(s, keyId, keyHandle);
}

SIM_EXPORT int SAF_QcDestoryKey(void* keyHandle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_QcDestoryKey", "handle=" + hexOf(reinterpret_cast<uintptr_t>(keyHandle)));
    if (r)
        return r;
    // Closes this handle only; the key stays reachable by its id. A second destroy of the same
    // handle finds nothing and returns SAF_ERR_INVALID.
    return s.keysByHandle.erase(reinterpret_cast<uintptr_t>(keyHandle)) ? 0 : SAF_ERR_INVALID;
}

namespace {

// Shared body of SAF_QcEncrypt and SAF_QcDecrypt; `name` is both the log entry and the key for
// injected failures, so it must be the exported function's own name.
int cipherCall(const char* name, bool encrypt, void* keyHandle, unsigned algorithm, unsigned padding,
               unsigned char* iv, unsigned ivLength, unsigned char* in, unsigned inLength, unsigned char* out,
               unsigned* outLength) {
    Sim& s = sim();
    Key key{};
    {
        std::lock_guard lock(s.mutex);
        const int r = record(s, name,
                             "handle=" + hexOf(reinterpret_cast<uintptr_t>(keyHandle)) + " alg="
                                 + std::to_string(algorithm) + " pad=" + std::to_string(padding) + " ivLen="
                                 + std::to_string(ivLength) + " inLen=" + std::to_string(inLength)
                                 + " outLen=" + std::to_string(*outLength));
        if (r)
            return r;
        auto it = s.keysByHandle.find(reinterpret_cast<uintptr_t>(keyHandle));
        if (it == s.keysByHandle.end())
            return SAF_ERR_INVALID;
        // Copied so that the SM4 work runs outside the lock and does not depend on the handle
        // staying open in another thread.
        key = it->second;
    }
    return sm4(encrypt, key, algorithm, padding, iv, ivLength, in, inLength, out, outLength);
}

int doCall(const char* name, bool encrypt, void* keyHandle, unsigned char* obfuscationKey, int mode,
           unsigned char* in, unsigned inLength, unsigned char* out, unsigned* outLength) {
    Sim& s = sim();
    Key key{};
    {
        std::lock_guard lock(s.mutex);
        const int r = record(s, name,
                             "handle=" + hexOf(reinterpret_cast<uintptr_t>(keyHandle)) + " mode="
                                 + std::to_string(mode) + " inLen=" + std::to_string(inLength)
                                 + " outLen=" + std::to_string(*outLength));
        if (r)
            return r;
        auto it = s.keysByHandle.find(reinterpret_cast<uintptr_t>(keyHandle));
        if (it == s.keysByHandle.end())
            return SAF_ERR_INVALID;
        key = it->second;
    }
    // XORs the caller's 16 bytes into the local copy, leaving the stored key as it was. Decryption
    // must pass the same bytes as encryption to arrive at the same SM4 key.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] ^= obfuscationKey[i];
    static unsigned char iv[16] = {};
    // The high four bits of the mode's low byte choose CBC over ECB and the low four turn padding
    // on: 0x11 is CBC with padding, 0x10 CBC without, 0x01 ECB with padding.
    const unsigned algorithm = (mode & 0xF0) ? 0x402 : 0x401;
    return sm4(encrypt, key, algorithm, unsigned(mode & 0x0F), iv, 16, in, inLength, out, outLength);
}

}  // namespace

SIM_EXPORT int SAF_QcEncrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                             unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    return cipherCall("SAF_QcEncrypt", true, keyHandle, algorithm, padding, iv, ivLength, in, inLength, out,
                      outLength);
}

SIM_EXPORT int SAF_QcDecrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                             unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    return cipherCall("SAF_QcDecrypt", false, keyHandle, algorithm, padding, iv, ivLength, in, inLength, out,
                      outLength);
}

SIM_EXPORT int SAF_DoEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                             unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return doCall("SAF_DoEncrypt", true, keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
}

SIM_EXPORT int SAF_DoDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                             unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return doCall("SAF_DoDecrypt", false, keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
}

// MAC data: the peer account (64 bytes), 16 zero bytes, an HMAC over account and data, 32 zero bytes.
SIM_EXPORT int SAF_GenMacData(void* tokenHandle, SAF_APP_PARAM* peer, unsigned char* data, unsigned int dataLength,
                              unsigned char* mac, unsigned int* macLength) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_GenMacData",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " peer="
                             + std::string(peer->account, strnlen(peer->account, 64)) + " len="
                             + std::to_string(dataLength) + " macLen=" + std::to_string(*macLength));
    if (r)
        return r;
    // 64 + 16 + 32 + 32 = 144 bytes, all of which are written.
    if (*macLength < 144)
        return 0x0A000020;
    std::memset(mac, 0, 144);
    const std::string account(peer->account, strnlen(peer->account, 64));
    std::memcpy(mac, account.data(), account.size());
    // The HMAC begins at 64 + 16 = 80. SAF_VerifyMacData reads it from the same offset, so the two
    // must change together.
    macOf(account.c_str(), data, dataLength, mac + 80);
    *macLength = 144;
    return 0;
}

SIM_EXPORT int SAF_VerifyMacData(void* tokenHandle, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                                 unsigned int macLength) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_VerifyMacData",
                         "token=" + hexOf(reinterpret_cast<uintptr_t>(tokenHandle)) + " len="
                             + std::to_string(dataLength) + " macLen=" + std::to_string(macLength));
    if (r)
        return r;
    if (macLength != 144)
        return 0x0A000006;
    // The account comes from the MAC block itself, so the verifier needs no peer argument. The
    // bound matters for an account that fills all 64 bytes and has no terminator.
    const std::string account(reinterpret_cast<char*>(mac), strnlen(reinterpret_cast<char*>(mac), 64));
    unsigned char expected[32];
    macOf(account.c_str(), data, dataLength, expected);
    return std::memcmp(expected, mac + 80, 32) == 0 ? 0 : 0x0A0000BD;
}

SIM_EXPORT int SAF_RegDevCallback(SAF_DevCallback callback) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    const int r = record(s, "SAF_RegDevCallback", callback ? "cb=set" : "cb=null");
    if (r)
        return r;
    // Reached only without an injected code, so a failed registration keeps the earlier callback.
    // A null pointer unregisters it.
    s.callback = callback;
    return 0;
}

SIM_EXPORT const char* sar_error(int code) {
    // One buffer per thread: the returned text holds until the same thread's next call, and the
    // caller must not free it. Code 0x0A000020 reads "SAF error 0x0a000020".
    thread_local char text[64];
    std::snprintf(text, sizeof text, "SAF error 0x%08x", unsigned(code));
    return text;
}

}  // extern "C"
