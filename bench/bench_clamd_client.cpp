// The clamd client against the plainest raw INSTREAM client on the same private clamd and socket: one 64 MiB stream
// of clean random bytes, and 1000 scans of 4 KiB. Printed: throughput ratio = raw time / client time for 64 MiB
// (target >= 0.9) and latency ratio = client time / raw time for 4 KiB (target <= 1.3).
#include "bench_clamd_raw.h"
#include "security/vyrn_antivirus.h"
#include "support/clamd_fixture.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QRandomGenerator>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Scans made within one measured iteration. main divides the measured time by it, so a 250 ms
// iteration prints as 0.250 ms per scan.
constexpr int kSmallScans = 1000;
// This and the two byte arrays are filled in main before the benchmarks run; the benchmark
// functions only read them.
VyrnAntivirusConfig g_settings;
QByteArray g_large;
QByteArray g_small;

// The fixed seed gives the same bytes on every run. Whole 32-bit words are filled, so size must be
// a multiple of 4 or the last bytes stay uninitialized: 4096 bytes take 1024 words.
QByteArray randomBytes(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

// A new QBuffer is opened for each scan, so that small set-up counts as client time. Any status
// other than "clean" gives false.
bool clientScan(const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    const VyrnAntivirusScanResult r =
        VyrnAntivirusService::scanStreamWithClamd(g_settings, &buffer, data.size(), QStringLiteral("bench.bin"));
    return r.status == QLatin1String("clean");
}

// A failed connection or send yields an empty reply, which fails the prefix test. Testing the
// prefix also tolerates the NUL that readUntilNul leaves at the end of the reply.
bool rawScan(const QByteArray& data)
{
    return bench_clamd::instream(g_settings.socketPath, data.constData(), data.size()).startsWith("stream: OK");
}

void BM_Raw64MiB(benchmark::State& state)
{
    for (auto _ : state) {
        if (!rawScan(g_large))
            state.SkipWithError("raw scan not clean");
    }
    state.SetBytesProcessed(state.iterations() * g_large.size());
}

void BM_Client64MiB(benchmark::State& state)
{
    for (auto _ : state) {
        if (!clientScan(g_large))
            state.SkipWithError("client scan not clean");
    }
    state.SetBytesProcessed(state.iterations() * g_large.size());
}

void BM_Raw4KiB(benchmark::State& state)
{
    for (auto _ : state) {
        for (int i = 0; i < kSmallScans; ++i) {
            if (!rawScan(g_small)) {
                // Leaving at the first failed scan marks the benchmark as skipped, so a time for
                // fewer than 1000 scans is not taken for a full one.
                state.SkipWithError("raw scan not clean");
                return;
            }
        }
    }
}

void BM_Client4KiB(benchmark::State& state)
{
    for (auto _ : state) {
        for (int i = 0; i < kSmallScans; ++i) {
            if (!clientScan(g_small)) {
                state.SkipWithError("client scan not clean");
                return;
            }
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the medians for main and then passes the runs on, without which the console table
    // would not be printed.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // The key is the bare function name, without the iteration and repetition suffixes, so
            // main can look up "BM_Raw64MiB". The time is in the benchmark's own unit,
            // milliseconds here.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

BENCHMARK(BM_Raw64MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Client64MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Raw4KiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Client4KiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    // A 64 MiB stream needs clamd's stream limit above it.
    zulvas_test::ClamdDaemon daemon({QStringLiteral("StreamMaxLength 100M")});
    if (!daemon.start()) {
        std::fprintf(stderr, "clamd did not start: %s\n", qPrintable(daemon.failure()));
        return 1;
    }
    g_settings = daemon.settings();
    // Must follow the assignment above, which would overwrite it.
    g_settings.timeoutMs = 60000;
    g_large = randomBytes(64 * 1024 * 1024);
    g_small = randomBytes(4096);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looking up a benchmark that did not run, for example because of a filter flag, gives 0, and
    // the checks below then leave out its ratio line.
    const double raw64 = reporter.medians["BM_Raw64MiB"];
    const double client64 = reporter.medians["BM_Client64MiB"];
    const double raw4 = reporter.medians["BM_Raw4KiB"];
    const double client4 = reporter.medians["BM_Client4KiB"];
    // With raw 90 ms and client 100 ms the ratio is 0.90, just on target.
    if (raw64 > 0 && client64 > 0)
        std::printf("64 MiB: raw %.0f ms, client %.0f ms, throughput ratio = raw / client = %.2f (target >= 0.9)\n",
                    raw64, client64, raw64 / client64);
    if (raw4 > 0 && client4 > 0)
        std::printf("%d x 4 KiB: raw %.3f ms/scan, client %.3f ms/scan, latency ratio = client / raw = %.2f "
                    "(target <= 1.3)\n",
                    kSmallScans, raw4 / kSmallScans, client4 / kSmallScans, client4 / raw4);
    benchmark::Shutdown();
    return 0;
}
