// Cost of the key-service client library over the SAF service library it wraps: a session-key wrap
// and unwrap of a 48-byte key through libXqmApi.so (Xqm_SessionKeyEncrypt + Xqm_SessionKeyDecrypt)
// against the same service calls made directly on the SAF library in the same process (token check,
// create, encrypt, destroy; token check, query, decrypt, destroy). Prints reference time / library
// time (target >= 0.7) and the log lines the library wrote during the loop (the success path writes
// none).
//
//   bench_xqmapi [--lib path-to-libXqmApi.so] [google benchmark flags]
// The stand-in libPelkoSafApi.so beside the library serves both sides.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// OrgInfo and AppInfo hold nothing but char arrays, so the compiler adds no padding: 128 bytes,
// and 64 + 64 + 16 + 2560 = 2704 bytes. Each field is null-terminated text, and main
// zero-initialises both structs so that fields it does not set are empty strings.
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

#pragma pack(push, 1)
// One-byte packing removes the tail padding that the leading unsigned would cause: with a 4-byte
// unsigned this is 4 + 64 + 16 + 256 + 32 + 64 + 1 = 437 bytes instead of 440. Reordering or
// resizing a field changes the layout that the service library receives.
struct AppParam {
    unsigned kind;
    char account[64];
    char reserved1[16];
    char text256[256];
    char text32[32];
    char appID[64];
    char reserved2;
};
// Packed as well: 4 + 17 + 16 = 37 bytes instead of 40.
struct UserParam {
    unsigned kind;
    char appName[17];
    char pin[16];
};
#pragma pack(pop)

std::string g_lib;
std::string g_logPath;

// The x pointers are filled from the client library and the s pointers below from the SAF library.
// They are null until main has resolved them, and these declarations are all the compiler knows of
// the signatures.
int (*xInit)(OrgInfo*, AppInfo*, char*, int);
int (*xEncrypt)(char*, unsigned char*, unsigned, unsigned char*, unsigned*, char*);
int (*xDecrypt)(char*, unsigned char*, unsigned, unsigned char*, unsigned*);

int (*sLogin)(AppParam*, UserParam*, void**, unsigned*, char*, unsigned*);
int (*sExpire)(void*, unsigned*);
int (*sCreate)(void*, AppParam*, char*, char*, unsigned, void**);
int (*sQuery)(void*, const char*, void**);
int (*sDestroy)(void*);
int (*sEncrypt)(void*, unsigned, unsigned, unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*,
                unsigned*);
int (*sDecrypt)(void*, unsigned, unsigned, unsigned char*, unsigned, unsigned char*, unsigned, unsigned char*,
                unsigned*);
// Session from the one sLogin call in main, reused by each direct() round trip so that login time
// stays out of the measurement.
void* g_token = nullptr;

// F is deduced from the pointer passed in, so the cast follows the declared type and dlsym checks
// nothing but the name. A missing symbol ends the process, so callers need no null check.
template <class F>
void resolve(void* h, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(h, name));
    if (!f) {
        std::fprintf(stderr, "missing symbol %s\n", name);
        std::exit(2);
    }
}

unsigned char g_key[48];

// One round trip: the key id and cipher text written by the wrap are the input of the unwrap.
bool viaLibrary() {
    char peer[64] = "peer-account";
    unsigned char cipher[4096];
    // In and out: the buffer's capacity before the call, the cipher text's length after it, which
    // is then handed to xDecrypt.
    unsigned cipherLen = sizeof cipher;
    char keyId[256] = {};
    if (xEncrypt(peer, g_key, 48, cipher, &cipherLen, keyId) != 0)
        return false;
    unsigned char plain[4096];
    unsigned plainLen = sizeof plain;
    return xDecrypt(keyId, cipher, cipherLen, plain, &plainLen) == 0 && plainLen == 48;
}

// The same round trip spelled out in service calls. The token is checked once for the wrap and
// once for the unwrap, and the key is found again through the keyId that sCreate filled in, not
// through the first handle.
bool direct() {
    unsigned char iv[16] = {};
    unsigned seconds = 0;
    if (sExpire(g_token, &seconds) != 0)
        return false;
    AppParam peer{};
    peer.kind = 2;
    std::strcpy(peer.account, "peer-account");
    char keyId[128] = {};
    void* h = nullptr;
    if (sCreate(g_token, &peer, nullptr, keyId, 128, &h) != 0)
        return false;
    unsigned char in[64];
    std::memcpy(in, g_key, 48);
    unsigned char cipher[4096];
    unsigned cipherLen = sizeof cipher;
    sEncrypt(h, 0x402, 1, iv, 16, in, 48, cipher, &cipherLen);
    // The first handle must be released here, because sQuery stores a new one in the same
    // variable.
    sDestroy(h);
    if (sExpire(g_token, &seconds) != 0 || sQuery(g_token, keyId, &h) != 0)
        return false;
    unsigned char plain[4096];
    unsigned plainLen = sizeof plain;
    sDecrypt(h, 0x402, 1, iv, 16, cipher, cipherLen, plain, &plainLen);
    sDestroy(h);
    return plainLen == 48;
}

// BENCHMARK registers this before main runs, but the body runs from RunSpecifiedBenchmarks, after
// the function pointers, the key and the token are set.
void BM_Library(benchmark::State& state) {
    for (auto _ : state)
        if (!viaLibrary())
            state.SkipWithError("library round trip failed");
}
BENCHMARK(BM_Library);

void BM_DirectServiceCalls(benchmark::State& state) {
    for (auto _ : state)
        if (!direct())
            state.SkipWithError("direct round trip failed");
}
BENCHMARK(BM_DirectServiceCalls);

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time of the calling thread (the machine may be shared), best of `rounds`; the two sides
// alternate so that both see the same state of the stand-in.
template <class F>
double runOnce(F f, int iterations) {
    // Time spent blocked or on other threads is not in this clock, so the figure is the work done
    // on the calling thread alone.
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < iterations; ++i)
        f();
    return threadCpuSeconds() - t0;
}

// Counts newline characters. A log that does not exist yet gives 0, since a stream that failed to
// open yields no characters.
long lineCount(const std::string& path) {
    std::ifstream in(path);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZULVAS_XQM_LIBRARY
    g_lib = ZULVAS_XQM_LIBRARY;
#endif
    // The bound i + 1 < argc guarantees that a value follows the option. A path given here
    // replaces the one built in.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--lib") {
            g_lib = argv[i + 1];
            // Closes the gap left by the option and its value before the benchmark library parses
            // argv. The last step copies argv[argc], so the terminating null pointer moves down
            // too.
            for (int k = i; k + 2 <= argc; ++k)
                argv[k] = argv[k + 2];
            argc -= 2;
            break;
        }
    if (g_lib.empty()) {
        std::fprintf(stderr, "usage: bench_xqmapi --lib path/to/libXqmApi.so\n");
        return 2;
    }
    // mkdtemp rewrites the X characters in this array, so g_logPath, built after it, names the
    // directory just created. The variable is set before the library is loaded and so is in place
    // whenever it is read.
    char dir[] = "/tmp/bench-xqmapi-XXXXXX";
    setenv("APPDATA", mkdtemp(dir), 1);
    g_logPath = std::string(dir) + "/pelko-sdk/bench-app/logs/pelko_vq_sdk.log";

    void* lib = dlopen(g_lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    resolve(lib, "Xqm_Init", xInit);
    resolve(lib, "Xqm_SessionKeyEncrypt", xEncrypt);
    resolve(lib, "Xqm_SessionKeyDecrypt", xDecrypt);
    // Keeps the directory part with its slash: build/libXqmApi.so gives build/libPelkoSafApi.so.
    // Without a slash, npos + 1 wraps to 0 and the bare file name remains.
    const std::string safPath = g_lib.substr(0, g_lib.rfind('/') + 1) + "libPelkoSafApi.so";
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so both sides
    // are measured on the same loaded instance and not on a second copy.
    void* saf = dlopen(safPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!saf) {
        std::fprintf(stderr, "SAF library not loaded beside %s\n", g_lib.c_str());
        return 2;
    }
    resolve(saf, "SAF_QcLogin", sLogin);
    resolve(saf, "SAF_QcTokenExpire", sExpire);
    resolve(saf, "SAF_QcCreateSessionKey", sCreate);
    resolve(saf, "SAF_QcQuerySessionKey", sQuery);
    resolve(saf, "SAF_QcDestoryKey", sDestroy);
    resolve(saf, "SAF_QcEncrypt", sEncrypt);
    resolve(saf, "SAF_QcDecrypt", sDecrypt);

    OrgInfo org{};
    std::strcpy(org.orgCode, "10086");
    std::strcpy(org.orgKey, "0123456789ABCDEFFEDCBA9876543210");
    AppInfo app{};
    std::strcpy(app.account, "bench-account");
    std::strcpy(app.appID, "bench-app");
    char url[] = "https://kms.example:8443";
    if (const int r = xInit(&org, &app, url, 6)) {
        std::fprintf(stderr, "Xqm_Init failed: 0x%08x\n", unsigned(r));
        return 1;
    }
    // The direct side logs in for itself with the same account; its token is separate from
    // whatever xInit set up.
    AppParam ap{};
    ap.kind = 2;
    std::strcpy(ap.account, "bench-account");
    UserParam up{};
    up.kind = 1;
    std::strcpy(up.appName, "WqoKmsApp");
    char token[1024];
    unsigned tokenLen = sizeof token, validity = 0;
    if (sLogin(&ap, &up, &g_token, &validity, token, &tokenLen) != 0) {
        std::fprintf(stderr, "reference login failed\n");
        return 1;
    }
    for (int i = 0; i < 48; ++i)
        g_key[i] = static_cast<unsigned char>(i);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    // Start values larger than any real time, so that the first round replaces them.
    double library = 1e30, reference = 1e30;
    long lines = 0;
    for (int round = 0; round < 5; ++round) {
        // Counted around the library loop alone, so lines written during set-up, the benchmarks
        // above or the direct loop are left out.
        const long before = lineCount(g_logPath);
        library = std::min(library, runOnce(viaLibrary, 2000));
        lines += lineCount(g_logPath) - before;
        reference = std::min(reference, runOnce(direct, 2000));
    }
    // Both sides run 2000 round trips, so the count cancels out. With 0.08 s direct and 0.10 s
    // through the library the ratio is 0.80; a larger value means less overhead.
    std::printf("session key wrap+unwrap, 48 bytes: reference/library = %.2f (target >= 0.7)\n", reference / library);
    std::printf("log lines written during the library loops: %ld\n", lines);
    benchmark::Shutdown();
    return 0;
}
