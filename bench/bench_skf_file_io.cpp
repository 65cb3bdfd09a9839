// File data through the smart-token library: SKF_WriteFile and SKF_ReadFile of 1 MiB on the
// FAT16 volume (one sector per cluster) of the token stand-in, against ukeyWriteSectors and
// ukeyReadSectors of the same byte count through the same port, in the same run. Prints
// `reference time / our time` for the write (target >= 0.5) and the read (target >= 0.6).
//
//   bench_skf_file_io [google benchmark flags]
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_registry.h"
#include "ukey_transport.h"

namespace {

// Times whole-file writes and reads of 1 MiB through the library and the same bytes sent straight
// to the transport under the same device handle. setUp builds a token directory with a formatted
// volume, connects to it and leaves the handles in globals that all four benchmarks share. The
// reporter stores one time per benchmark name, and main divides them. Registration order matters:
// both read benchmarks fill g_back, and the library's read runs last, so main's final comparison
// checks the library's data.
constexpr uint32_t kBytes = 1u << 20;
// 16384 sectors. It has to agree with the size given to mkfs.fat in setUp, because the reference
// area is counted back from this end: 16384 - 2048 = sector 14336.
constexpr uint32_t kVolumeSectors = 8u * 2048;  // 8 MiB of 512-byte sectors

DEVHANDLE g_dev = nullptr;
HAPPLICATION g_app = nullptr;
std::vector<BYTE> g_data(kBytes);
std::vector<BYTE> g_back(kBytes);
std::map<std::string, double> g_nsPerIteration;
char g_file[] = "bench";

// Valid only once SKF_ConnectDev has filled g_dev, since the handle is cast and dereferenced
// without a check.
pelko::UkeyTransportNode *transport() { return static_cast<pelko::DevHandleNode *>(g_dev)->transport; }

// The last megabyte of the volume: free clusters the file never reaches.
constexpr uint32_t kReferenceSector = kVolumeSectors - kBytes / 512;

// Sends the whole megabyte in one call, with no file system work, and leaves g_data in the sectors
// that BM_reference_read reads later.
void BM_reference_write(benchmark::State &state) {
    for (auto _ : state)
        if (pelko::ukeyWriteSectors(transport(), kReferenceSector, g_data.data(), kBytes, 512) != 0)
            state.SkipWithError("ukeyWriteSectors");
}

void BM_SKF_WriteFile(benchmark::State &state) {
    for (auto _ : state)
        if (SKF_WriteFile(g_app, g_file, 0, g_data.data(), kBytes) != SAR_OK) state.SkipWithError("SKF_WriteFile");
}

void BM_reference_read(benchmark::State &state) {
    for (auto _ : state) {
        if (pelko::ukeyReadSectors(transport(), kReferenceSector, g_back.data(), kBytes, 512) != 0)
            state.SkipWithError("ukeyReadSectors");
        benchmark::DoNotOptimize(g_back.data());
    }
}

void BM_SKF_ReadFile(benchmark::State &state) {
    for (auto _ : state) {
        // Set afresh on each pass because the call receives its address and the result is tested:
        // a short read counts as a failure too.
        ULONG length = kBytes;
        if (SKF_ReadFile(g_app, g_file, 0, kBytes, g_back.data(), &length) != SAR_OK || length != kBytes)
            state.SkipWithError("SKF_ReadFile");
        benchmark::DoNotOptimize(g_back.data());
    }
}

// Keys each time by the name up to the first slash, so BM_SKF_ReadFile/min_time:1.000 is stored as
// BM_SKF_ReadFile, the key main looks up. With repetitions the median arrives after the single
// runs and replaces them.
class Capture : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                g_nsPerIteration[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

bool setUp(std::string *dir) {
    char tmpl[] = "/tmp/bench-skf-file-XXXXXX";
    *dir = mkdtemp(tmpl);
    setenv("PELKO_UKEY_SIM_DIR", dir->c_str(), 1);
    std::string token = *dir + "/tok";
    std::filesystem::create_directories(token);
    std::ofstream(token + "/token.json") << "{\"serial\": \"BENCH2\", \"manufacturer\": \"Pelko\"}";
    // mkfs.fat counts in blocks of 1 KiB: 8192 of them are 16384 sectors, equal to kVolumeSectors.
    std::string mkfs = "mkfs.fat -C -F 16 -s 1 -S 512 " + token + "/volume.img 8192 >/dev/null 2>&1";
    if (system(mkfs.c_str()) != 0) return false;
    std::string logs = *dir + "/logs/";
    SKF_SetLogPath(const_cast<char *>(logs.c_str()));
    char list[64];
    ULONG size = sizeof list;
    if (SKF_EnumDev(TRUE, list, &size) != SAR_OK) return false;
    if (SKF_ConnectDev(const_cast<char *>("U01"), &g_dev) != SAR_OK) return false;
    if (SKF_CreateApplication(g_dev, const_cast<char *>("BENCH"), const_cast<char *>("AdminPin01"), 6,
                              const_cast<char *>("UserPin01"), 6, SECURE_ANYONE_ACCOUNT, &g_app) != SAR_OK)
        return false;
    if (SKF_CreateFile(g_app, g_file, kBytes, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK) return false;
    // The shift term gives each 4096-byte block its own offset, so swapped blocks show up in the
    // comparison: byte 0 is 0, byte 4096 is 1.
    for (uint32_t i = 0; i < kBytes; ++i) g_data[i] = BYTE(i * 131 + (i >> 12));
    // The file has its clusters from here on; every measured write overwrites them.
    return SKF_WriteFile(g_app, g_file, 0, g_data.data(), kBytes) == SAR_OK;
}

}  // namespace

BENCHMARK(BM_reference_write)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SKF_WriteFile)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_read)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SKF_ReadFile)->MinTime(1.0)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    std::string dir;
    if (!setUp(&dir)) {
        fprintf(stderr, "could not set up the simulated token in %s\n", dir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool same = std::memcmp(g_back.data(), g_data.data(), kBytes) == 0;
    SKF_DisConnectDev(g_dev);
    // A benchmark left out by a filter flag yields 0 here, and the tests below then drop its
    // ratio.
    double w = g_nsPerIteration["BM_reference_write"], ow = g_nsPerIteration["BM_SKF_WriteFile"];
    double r = g_nsPerIteration["BM_reference_read"], orr = g_nsPerIteration["BM_SKF_ReadFile"];
    if (w > 0 && ow > 0) printf("skf_file_io write ratio (reference / SKF_WriteFile): %.3f (target >= 0.5)\n", w / ow);
    if (r > 0 && orr > 0) printf("skf_file_io read ratio (reference / SKF_ReadFile): %.3f (target >= 0.6)\n", r / orr);
    if (!same) printf("the file read back differs from what was written\n");
    std::filesystem::remove_all(dir);
    return same ? 0 : 1;
}
