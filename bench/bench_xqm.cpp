// Overhead of the key-service provider over the simulated key-service library answering at a fixed
// latency: a wrap and an unwrap through the provider (call thread, canaries, guard) against the
// same library function called directly in the same run; then the "not queued" property (callers
// refused as in flight or by an open circuit return at once: p50/p99/max) and the time a caller
// waits when the library hangs (at most timeoutMs). The hang poisons the process, so it runs last.
//
//   bench_xqm [--sim-lib path] [--latency-ms N] [--timeout-ms N] [google benchmark flags]
// The simulator of this build tree (target xqm_sim) is used unless another is given.
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_xqm_provider.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QString g_simLib;
int g_latencyMs = 2;
int g_timeoutMs = 100;
XqmConfig g_xqm;
QJsonObject g_envelope;

using EncryptFn = int (*)(const char*, unsigned char*, unsigned int, unsigned char*, unsigned int*, char*);
EncryptFn g_directEncrypt = nullptr;
void (*g_release)() = nullptr;
void (*g_reset)() = nullptr;
int (*g_waitBlocked)(int) = nullptr;

QByteArray randomKey()
{
    QByteArray k(48, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 48);
    return k;
}

XqmSessionKeyProvider* enter(QString* err)
{
    if (!xqmCallGuardEnter(err))
        return nullptr;
    XqmSessionKeyProvider* p = acquireXqmProvider(g_xqm, err);
    if (!p)
        xqmCallGuardFinish(true, g_xqm.circuitOpenSeconds);
    return p;
}

// The reference: the library's own encrypt at the same latency, on the calling thread.
void BM_DirectLibraryCall(benchmark::State& state)
{
    unsigned char key[48];
    RAND_bytes(key, sizeof(key));
    unsigned char cipher[4096];
    char keyId[256];
    for (auto _ : state) {
        unsigned int cipherLength = sizeof(cipher);
        if (g_directEncrypt("peer-account", key, 48, cipher, &cipherLength, keyId) != 0) {
            state.SkipWithError("direct call failed");
            return;
        }
    }
}

void BM_WrapThroughProvider(benchmark::State& state)
{
    const SecureBytes key(randomKey());
    for (auto _ : state) {
        QString err;
        XqmSessionKeyProvider* p = enter(&err);
        QJsonObject envelope;
        QString keyId;
        if (!p || !p->wrapContentKeyWithXqm(key, &envelope, &keyId, &err)) {
            state.SkipWithError(qPrintable(err));
            return;
        }
        g_envelope = envelope;
    }
}

void BM_UnwrapThroughProvider(benchmark::State& state)
{
    for (auto _ : state) {
        QString err;
        XqmSessionKeyProvider* p = enter(&err);
        SecureBytes back;
        if (!p || !p->unwrapContentKeyWithXqm(g_envelope, &back, &err)) {
            state.SkipWithError(qPrintable(err));
            return;
        }
    }
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.aggregate_name == "median" || (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.function_name)))
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Percentiles percentiles(std::vector<double> us)
{
    Percentiles p;
    if (us.empty())
        return p;
    std::sort(us.begin(), us.end());
    p.p50 = us[us.size() / 2];
    p.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    p.max = us.back();
    return p;
}

// Times n refused wraps by a key-service-only envelope service; every one must be refused with
// the expected reason. Microseconds per call.
std::vector<double> timeRefusals(int n, const char* expected, bool* allRefused)
{
    VyrnBulkCryptoProvider bulk;
    QString err;
    CryptoConfig openssl;
    openssl.bulkProvider = QStringLiteral("openssl");
    bulk.load(openssl, &err);
    VyrnLocalKeyStore store(&bulk);
    CryptoConfig required = openssl;
    required.provider = QStringLiteral("xqmRequired");
    required.xqm = g_xqm;
    const SecureBytes key(randomKey());
    std::vector<double> us;
    us.reserve(size_t(n));
    *allRefused = true;
    for (int i = 0; i < n; ++i) {
        VyrnKeyEnvelopeService service(&bulk, &store, &required);
        VyrnCryptoFileMeta meta;
        const auto t0 = Clock::now();
        const bool ok = service.wrapContentKey(SecureBytes(), key, &meta, &err);
        const auto t1 = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (ok || err != QLatin1String(expected))
            *allRefused = false;
    }
    return us;
}

void printRefusals(const char* what, const std::vector<double>& us, bool allRefused)
{
    const Percentiles p = percentiles(us);
    std::printf("%-22s %zu calls: p50 %.1f us, p99 %.1f us, max %.1f us%s (target p99 < 1000 us)\n", what, us.size(),
                p.p50, p.p99, p.max, allRefused ? "" : "  [NOT ALL REFUSED]");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sim-lib") && i + 1 < argc)
            g_simLib = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--latency-ms") && i + 1 < argc)
            g_latencyMs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--timeout-ms") && i + 1 < argc)
            g_timeoutMs = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    if (g_simLib.isEmpty()) {
#ifdef ZULVAS_XQM_SIM
        g_simLib = QString::fromLocal8Bit(ZULVAS_XQM_SIM);
#else
        g_simLib = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteDir().filePath(
            QStringLiteral("../xqm_sim/libxqm_sim.so"));
#endif
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());

    QLibrary sim(g_simLib);
    sim.setLoadHints(QLibrary::PreventUnloadHint);
    if (!sim.load()) {
        std::fprintf(stderr, "simulated key-service library not found at %s (build target xqm_sim)\n",
                     qPrintable(g_simLib));
        return 1;
    }
    g_directEncrypt = reinterpret_cast<EncryptFn>(sim.resolve("Xqm_SessionKeyEncrypt"));
    g_release = reinterpret_cast<void (*)()>(sim.resolve("XqmSim_Release"));
    g_waitBlocked = reinterpret_cast<int (*)(int)>(sim.resolve("XqmSim_WaitBlocked"));
    g_reset = reinterpret_cast<void (*)()>(sim.resolve("XqmSim_Reset"));
    if (!g_directEncrypt || !g_release || !g_waitBlocked || !g_reset) {
        std::fprintf(stderr, "%s is not the simulator\n", qPrintable(g_simLib));
        return 1;
    }

    g_xqm.enabled = true;
    g_xqm.libPath = g_simLib;
    g_xqm.morvUrl = QStringLiteral("https://morv.bench.invalid/naming");
    g_xqm.orgCode = QStringLiteral("310115");
    g_xqm.orgKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    g_xqm.account = QStringLiteral("bench-account");
    g_xqm.appID = QStringLiteral("bench");
    g_xqm.peerAccount = QStringLiteral("peer-account");
    g_xqm.timeoutMs = g_timeoutMs;
    g_xqm.circuitOpenSeconds = 60;
    qputenv("XQM_SIM_LATENCY_MS", QByteArray::number(g_latencyMs));
    qunsetenv("XQM_SIM_MODE");

    // First use: Xqm_Init then the wrap, both at the simulated latency.
    {
        const auto t0 = Clock::now();
        QString err;
        XqmSessionKeyProvider* p = enter(&err);
        QJsonObject envelope;
        QString keyId;
        if (!p || !p->wrapContentKeyWithXqm(SecureBytes(randomKey()), &envelope, &keyId, &err)) {
            std::fprintf(stderr, "first key-service call failed: %s\n", qPrintable(err));
            return 1;
        }
        g_envelope = envelope;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("first call (Xqm_Init + wrap): %.2f ms, library latency 2 x %d ms\n", ms, g_latencyMs);
    }

    auto reg = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Repetitions(5)
            ->ReportAggregatesOnly(true)->Iterations(50)->UseRealTime();
    };
    reg("direct_library_call", BM_DirectLibraryCall);
    reg("wrap_through_provider", BM_WrapThroughProvider);
    reg("unwrap_through_provider", BM_UnwrapThroughProvider);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double reference = reporter.medians["direct_library_call"];
    for (const char* name : {"wrap_through_provider", "unwrap_through_provider"})
        if (reporter.medians[name] > 0)
            std::printf("ratio %-24s %.3f x direct library call (%.3f ms vs %.3f ms)\n", name,
                        reference / reporter.medians[name], reporter.medians[name], reference);

    // Not queued (in flight): one call hangs inside the library; everyone else is refused at once.
    constexpr int kRefusals = 20000;
    qputenv("XQM_SIM_LATENCY_MS", "0");
    qputenv("XQM_SIM_MODE", "hang_encrypt");
    g_xqm.timeoutMs = 600000;  // the held call must not time out while the others are timed
    shutdownXqmProvider();
    std::thread holder([] {
        QString err;
        XqmSessionKeyProvider* p = enter(&err);
        QJsonObject envelope;
        QString keyId;
        if (p)
            p->wrapContentKeyWithXqm(SecureBytes(randomKey()), &envelope, &keyId, &err);
    });
    if (g_waitBlocked(60000) != 1) {
        std::fprintf(stderr, "the holding call never reached the library\n");
        return 1;
    }
    bool allRefused = false;
    const std::vector<double> inFlight = timeRefusals(kRefusals, "xqm_call_in_flight", &allRefused);
    printRefusals("in-flight refusals", inFlight, allRefused);
    g_release();
    holder.join();

    // Not queued (circuit): after a failed call the circuit refuses without touching the library.
    qputenv("XQM_SIM_MODE", "fail_encrypt");
    {
        QString err;
        XqmSessionKeyProvider* p = enter(&err);
        QJsonObject envelope;
        QString keyId;
        if (p)
            p->wrapContentKeyWithXqm(SecureBytes(randomKey()), &envelope, &keyId, &err);
    }
    const std::vector<double> circuit = timeRefusals(kRefusals, "xqm_circuit_open", &allRefused);
    printRefusals("circuit-open refusals", circuit, allRefused);

    // A hung library costs a caller timeoutMs and no more; this poisons the process for good.
    resetXqmCallGuardForTest();
    qputenv("XQM_SIM_MODE", "hang_encrypt");
    g_xqm.timeoutMs = g_timeoutMs;
    shutdownXqmProvider();
    g_reset();  // forget the earlier release, so that this call really hangs
    {
        QString err;
        XqmSessionKeyProvider* p = enter(&err);  // Xqm_Init answers at once; the encrypt hangs
        const auto t0 = Clock::now();
        QJsonObject envelope;
        QString keyId;
        const bool ok = p && p->wrapContentKeyWithXqm(SecureBytes(randomKey()), &envelope, &keyId, &err);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("hung library: caller waited %.2f ms for \"%s\" (timeoutMs %d; target: at most timeoutMs plus "
                    "scheduling)\n",
                    ms, ok ? "success?" : qPrintable(err), g_timeoutMs);
        const std::vector<double> poisoned = timeRefusals(kRefusals, "xqm_process_poisoned", &allRefused);
        printRefusals("poisoned refusals", poisoned, allRefused);
    }
    shutdownXqmProvider();  // parks: the encrypt thread is still inside the library at exit
    return 0;
}
