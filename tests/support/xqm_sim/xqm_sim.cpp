// A simulated key-service client library for tests and benchmarks: exports Xqm_Init, Xqm_DeInit,
// Xqm_SessionKeyEncrypt and Xqm_SessionKeyDecrypt with the library's record layouts and argument
// checks, keeps session keys in memory and does real SM4-CBC with them. Misbehaviour is chosen by
// the environment, read at every call:
//   XQM_SIM_MODE        ok (default) | hang_init | hang_encrypt | hang_decrypt | hang_deinit | fail_init |
//                       fail_encrypt | fail_decrypt | overrun_peer | overrun_key | overrun_cipher |
//                       overrun_keyid | overrun_plain | keyid_unterminated | keyid_blank |
//                       zero_length | long_length | plain_length
//   XQM_SIM_CODE        the result code of the fail_* modes (default 0x0a000001)
//   XQM_SIM_LATENCY_MS  added to every call
//   XQM_SIM_ENV_GONE    comma-separated names of environment variables that must no longer exist when
//                       Xqm_Init runs (credentials the host had to remove); one still set fails the
//                       call with 0x0a0000ee
// A hanging call blocks until XqmSim_Release(). Nothing here is ever destroyed, so a process may
// exit while a call is still blocked inside.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define XQM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct OrgInfo {
    char orgCode[64];
    char orgKey[64];
};

struct AppInfo {
    char account[64];
    char appID[64];
    char pin[16];
    char authCode[2560];
};

constexpr int kBadArgument = 0x00A00006;
constexpr int kBufferTooSmall = 0x00A00009;
constexpr int kNotInitialised = 0x0A000010;
constexpr int kUnknownKey = 0x0A000404;
constexpr int kCryptoFailed = 0x0A000500;
constexpr int kSecretStillInEnvironment = 0x0A0000EE;

struct SessionKey {
    unsigned char key[16];
    unsigned char iv[16];
};

struct Sim {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int blocked = 0;
    bool initialised = false;
    unsigned long long nextKey = 1;
    std::map<std::string, SessionKey> sessions;
    int initCalls = 0;
    int deinitCalls = 0;
    int encryptCalls = 0;
    int decryptCalls = 0;
    std::string lastInit;
};

Sim& sim()
{
    static Sim* s = new Sim;
    return *s;
}

std::string mode()
{
    const char* m = std::getenv("XQM_SIM_MODE");
    return m ? std::string(m) : std::string();
}

int failCode()
{
    const char* c = std::getenv("XQM_SIM_CODE");
    return c && *c ? int(std::strtoul(c, nullptr, 0)) : 0x0A000001;
}

void latency()
{
    const char* l = std::getenv("XQM_SIM_LATENCY_MS");
    const int ms = l ? std::atoi(l) : 0;
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void hangUntilReleased()
{
    Sim& s = sim();
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.blocked;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.released; });
    --s.blocked;
}

// Whether any of the comma-separated variables named in XQM_SIM_ENV_GONE is still set.
bool forbiddenVariableSet()
{
    const char* list = std::getenv("XQM_SIM_ENV_GONE");
    if (!list)
        return false;
    std::string names(list);
    size_t at = 0;
    while (at <= names.size()) {
        const size_t comma = std::min(names.find(',', at), names.size());
        const std::string name = names.substr(at, comma - at);
        if (!name.empty() && std::getenv(name.c_str()))
            return true;
        at = comma + 1;
    }
    return false;
}

bool terminatedWithin(const char* field, size_t size)
{
    return std::memchr(field, 0, size) != nullptr;
}

bool allDigits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

bool wellFormedUrl(const char* url)
{
    const size_t n = std::strlen(url);
    if (n == 0 || n > 128)
        return false;
    const char* sep = std::strstr(url, "://");
    if (!sep || sep == url || sep[3] == '\0' || sep[3] == '/')
        return false;
    for (const char* p = url; p < sep; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
            return false;
    return true;
}

bool sm4(bool encrypt, const SessionKey& k, const unsigned char* in, int inLen, unsigned char* out, int* outLen)
{
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, k.key, k.iv, encrypt ? 1 : 0, nullptr) == 1
        && EVP_CipherUpdate(ctx, out, &n1, in, inLen) == 1 && EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    *outLen = n1 + n2;
    return ok;
}

}  // namespace

XQM_EXPORT int Xqm_Init(OrgInfo* org, AppInfo* app, const char* url, int kvtType)
{
    const std::string m = mode();
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        ++sim().initCalls;
    }
    latency();
    if (m == "hang_init")
        hangUntilReleased();
    if (!org || !app || !url)
        return kBadArgument;
    if (!terminatedWithin(org->orgCode, sizeof(org->orgCode)) || !terminatedWithin(org->orgKey, sizeof(org->orgKey))
        || !terminatedWithin(app->account, sizeof(app->account)) || !terminatedWithin(app->appID, sizeof(app->appID))
        || !terminatedWithin(app->pin, sizeof(app->pin)) || !terminatedWithin(app->authCode, sizeof(app->authCode))
        || !terminatedWithin(url, 256))
        return kBadArgument;
    if (!allDigits(org->orgCode) || std::strlen(org->orgKey) != 32 || !*app->account || !wellFormedUrl(url))
        return kBadArgument;
    const size_t pinLength = std::strlen(app->pin);
    if (kvtType != 6 && pinLength != 0 && (pinLength < 8 || pinLength > 15))
        return kBadArgument;
    if (m == "fail_init")
        return failCode();
    if (forbiddenVariableSet())
        return kSecretStillInEnvironment;

    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().initialised = true;
    char summary[512];
    std::snprintf(summary, sizeof(summary), "orgCode=%s;account=%s;appID=%s;pinLength=%zu;authCodeLength=%zu;url=%s;kvt=%d",
                  org->orgCode, app->account, app->appID, pinLength, std::strlen(app->authCode), url, kvtType);
    sim().lastInit = summary;
    return 0;
}

XQM_EXPORT int Xqm_DeInit()
{
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        ++sim().deinitCalls;
    }
    if (mode() == "hang_deinit")
        hangUntilReleased();
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().initialised = false;
    return 0;
}

XQM_EXPORT int Xqm_SessionKeyEncrypt(const char* peerAccount, unsigned char* plain, unsigned int plainLength,
                                     unsigned char* cipher, unsigned int* cipherLength, char* keyId)
{
    const std::string m = mode();
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        ++sim().encryptCalls;
    }
    latency();
    if (m == "hang_encrypt")
        hangUntilReleased();
    if (!peerAccount || !plain || !cipher || !cipherLength || !keyId)
        return kBadArgument;
    const size_t peerLength = strnlen(peerAccount, 65);
    if (peerLength == 0 || peerLength > 64)
        return kBadArgument;
    if (*cipherLength < plainLength + 16)
        return kBufferTooSmall;
    if (m == "fail_encrypt")
        return failCode();

    SessionKey k;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (!sim().initialised)
            return kNotInitialised;
        RAND_bytes(k.key, sizeof(k.key));
        RAND_bytes(k.iv, sizeof(k.iv));
        char buf[64];
        std::snprintf(buf, sizeof(buf), "sk-%s-%06llu", peerAccount, sim().nextKey++);
        id = buf;
        sim().sessions[id] = k;
    }
    int n = 0;
    if (!sm4(true, k, plain, int(plainLength), cipher, &n))
        return kCryptoFailed;
    *cipherLength = unsigned(n);
    std::memset(keyId, 0, 256);
    std::memcpy(keyId, id.data(), id.size());

    if (m == "overrun_peer")
        const_cast<char*>(peerAccount)[-1] = 'X';
    else if (m == "overrun_key")
        plain[plainLength] ^= 0x5a;
    else if (m == "overrun_cipher")
        cipher[4096] ^= 0x5a;
    else if (m == "overrun_keyid")
        keyId[256] ^= 0x5a;
    else if (m == "keyid_unterminated")
        std::memset(keyId, 'k', 256);
    else if (m == "keyid_blank")
        std::memcpy(keyId, " \t  ", 5);
    else if (m == "zero_length")
        *cipherLength = 0;
    else if (m == "long_length")
        *cipherLength = 4097;
    return 0;
}

XQM_EXPORT int Xqm_SessionKeyDecrypt(const char* keyId, unsigned char* cipher, unsigned int cipherLength,
                                     unsigned char* plain, unsigned int* plainLength)
{
    const std::string m = mode();
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        ++sim().decryptCalls;
    }
    latency();
    if (m == "hang_decrypt")
        hangUntilReleased();
    if (!keyId || !cipher || !plain || !plainLength)
        return kBadArgument;
    const size_t idLength = strnlen(keyId, 129);
    if (idLength == 0 || idLength > 128)
        return kBadArgument;
    if (*plainLength < cipherLength)
        return kBufferTooSmall;
    if (m == "fail_decrypt")
        return failCode();

    SessionKey k;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (!sim().initialised)
            return kNotInitialised;
        const auto it = sim().sessions.find(std::string(keyId, idLength));
        if (it == sim().sessions.end())
            return kUnknownKey;
        k = it->second;
    }
    int n = 0;
    if (!sm4(false, k, cipher, int(cipherLength), plain, &n))
        return kCryptoFailed;
    *plainLength = unsigned(n);
    if (m == "overrun_plain")
        plain[4096] ^= 0x5a;
    else if (m == "plain_length")
        *plainLength = unsigned(n - 1);
    return 0;
}

// --- test controls, not part of the simulated library's interface ----------------------------------

// Lets every hanging call (now and later) return.
XQM_EXPORT void XqmSim_Release()
{
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().released = true;
    sim().cv.notify_all();
}

// Waits until a call is blocked in a hang mode; 1 when one is, 0 after timeoutMs.
XQM_EXPORT int XqmSim_WaitBlocked(int timeoutMs)
{
    Sim& s = sim();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.blocked > 0; }) ? 1 : 0;
}

// Counters of calls made: 0 Xqm_Init, 1 Xqm_DeInit, 2 encrypt, 3 decrypt.
XQM_EXPORT int XqmSim_Calls(int which)
{
    std::lock_guard<std::mutex> lock(sim().mutex);
    switch (which) {
    case 0: return sim().initCalls;
    case 1: return sim().deinitCalls;
    case 2: return sim().encryptCalls;
    case 3: return sim().decryptCalls;
    default: return -1;
    }
}

// What the last successful Xqm_Init read from its records (no secret values, lengths only).
XQM_EXPORT int XqmSim_LastInit(char* out, int capacity)
{
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!out || capacity <= 0)
        return -1;
    std::snprintf(out, size_t(capacity), "%s", sim().lastInit.c_str());
    return int(sim().lastInit.size());
}

// Forgets sessions, counters and a release, for the next test in the same process.
XQM_EXPORT void XqmSim_Reset()
{
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().released = false;
    sim().initialised = false;
    sim().sessions.clear();
    sim().initCalls = sim().deinitCalls = sim().encryptCalls = sim().decryptCalls = 0;
    sim().lastInit.clear();
}
