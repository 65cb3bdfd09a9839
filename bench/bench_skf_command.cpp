// Per-command overhead of the smart-token library: SKF_GetDevInfo round trips (export frame,
// per-device lock, handle lookup, buffers, DEVINFO decoding) against the same frame sent with
// ukeyTransmit directly, both through the token stand-in's port in the same run. Prints
// `reference time / our time` (target >= 0.8) and how many lock files were opened per command
// once warm (target 0: each lock file is opened once per process and kept).
//
//   bench_skf_command [--without-log] [google benchmark flags]
// --without-log leaves the library's log unstarted, which shows what its two lines per call cost.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "named_lock.h"
#include "skf.h"
#include "skf_registry.h"
#include "ukey_transport.h"

namespace {

DEVHANDLE g_dev = nullptr;
std::map<std::string, double> g_nsPerIteration;

void BM_reference_transmit(benchmark::State &state) {
    auto *dev = static_cast<pelko::DevHandleNode *>(g_dev);
    const uint8_t frame[7] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t answer[2048];
    for (auto _ : state) {
        uint32_t len = sizeof answer;
        if (pelko::ukeyTransmit(dev->transport, frame, sizeof frame, answer, &len) != 0) state.SkipWithError("transmit");
        benchmark::DoNotOptimize(answer);
    }
}

void BM_SKF_GetDevInfo(benchmark::State &state) {
    DEVINFO info;
    for (auto _ : state) {
        if (SKF_GetDevInfo(g_dev, &info) != SAR_OK) state.SkipWithError("SKF_GetDevInfo");
        benchmark::DoNotOptimize(info);
    }
}

class Capture : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                g_nsPerIteration[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

bool setUp(std::string *dir, bool withLog) {
    char tmpl[] = "/tmp/bench-skf-XXXXXX";
    *dir = mkdtemp(tmpl);
    setenv("PELKO_UKEY_SIM_DIR", dir->c_str(), 1);
    std::string token = *dir + "/tok";
    std::filesystem::create_directories(token);
    std::ofstream(token + "/token.json") << "{\"serial\": \"BENCH1\", \"manufacturer\": \"Pelko\"}";
    std::string mkfs = "mkfs.fat -C -F 12 -s 1 -S 512 " + token + "/volume.img 512 >/dev/null 2>&1";
    if (system(mkfs.c_str()) != 0) return false;
    std::string logs = *dir + "/logs/";
    if (withLog) SKF_SetLogPath(const_cast<char *>(logs.c_str()));
    char list[64];
    ULONG size = sizeof list;
    // Listing would start the log; connecting finds the token by itself.
    if (withLog && SKF_EnumDev(TRUE, list, &size) != SAR_OK) return false;
    return SKF_ConnectDev(const_cast<char *>("U01"), &g_dev) == SAR_OK;
}

}  // namespace

BENCHMARK(BM_reference_transmit)->MinTime(1.0);
BENCHMARK(BM_SKF_GetDevInfo)->MinTime(1.0);

int main(int argc, char **argv) {
    bool withLog = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-log") != 0) continue;
        withLog = false;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    std::string dir;
    if (!setUp(&dir, withLog)) {
        fprintf(stderr, "could not set up the simulated token in %s\n", dir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    uint64_t opensBefore = pelko::lockFileOpens();
    Capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    uint64_t opens = pelko::lockFileOpens() - opensBefore;
    SKF_DisConnectDev(g_dev);
    double reference = g_nsPerIteration["BM_reference_transmit"];
    double ours = g_nsPerIteration["BM_SKF_GetDevInfo"];
    if (reference > 0 && ours > 0)
        printf("skf_command ratio (reference / SKF_GetDevInfo)%s: %.3f (target >= 0.8)\n", withLog ? "" : " without the log",
               reference / ours);
    printf("lock files opened while measuring: %llu (target 0)\n", static_cast<unsigned long long>(opens));
    std::filesystem::remove_all(dir);
    return 0;
}
