// Block ciphers of the smart-token library, each against a reference in the same run:
//  - SM4-ECB on the token: SKF_EncryptInit + SKF_Encrypt of 1 MiB (2000-byte commands) against the
//    same frames sent with ukeyTransmit directly, both through the token stand-in's port;
//  - SM4-OFB on the host: SKF_Encrypt of 16 MiB against OpenSSL's EVP sm4-ofb over the same data.
// Prints `reference time / our time` for each (targets >= 0.8), from the best of 5 alternating
// rounds of one workload each, so that a busy machine weighs on both sides alike; the Google
// Benchmark runs before them are for reading only.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_cmd.h"
#include "skf_registry.h"
#include "ukey_transport.h"

namespace {

constexpr size_t kEcbBytes = 1 << 20;
constexpr size_t kOfbBytes = 16 << 20;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

pelko::DevHandleNode *g_dev = nullptr;
HANDLE g_ecbKey = nullptr;
HANDLE g_ofbKey = nullptr;
std::vector<uint8_t> g_data;
std::vector<uint8_t> g_out;
std::vector<std::vector<uint8_t>> g_ecbFrames;  // init, then the chunks, as the library sends them

BLOCKCIPHERPARAM param() {
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.IV, kIv, 16);
    p.IVLen = 16;
    return p;
}

std::vector<uint8_t> keyFrame(uint8_t ins, uint32_t keyId, const uint8_t *data, size_t n, bool le) {
    std::vector<uint8_t> f(7 + 6 + n + (le ? 2 : 0), 0);
    pelko::skfFrameHeader(f.data(), 0x80, ins, 0, 0, uint16_t(6 + n));
    pelko::skfPutBe16(f.data() + 11, keyId & 0xFFFF);
    if (n) std::memcpy(f.data() + 13, data, n);
    return f;
}

void buildEcbFrames() {
    uint32_t keyId = static_cast<pelko::KeyHandleNode *>(g_ecbKey)->keyId;
    uint8_t init[4 + 2 + 8] = {0x00, 0x00, 0x04, 0x01};
    g_ecbFrames.push_back(keyFrame(0xA4, keyId, init, sizeof init, false));
    for (size_t done = 0; done < kEcbBytes; done += 2000) {
        size_t n = std::min<size_t>(2000, kEcbBytes - done);
        g_ecbFrames.push_back(keyFrame(done + n == kEcbBytes ? 0xAA : 0xA8, keyId, g_data.data() + done, n, true));
    }
}

// One workload: the SM4-ECB or the SM4-OFB pass, ours or the reference.
bool runEcbReference() {
    uint8_t answer[2048];
    for (const auto &f : g_ecbFrames) {
        uint32_t len = sizeof answer;
        if (pelko::ukeyTransmit(g_dev->transport, f.data(), f.size(), answer, &len) != 0 || len < 2 ||
            answer[len - 2] != 0x90)
            return false;
    }
    return true;
}

bool runEcbOurs() {
    ULONG length = ULONG(g_out.size());
    return SKF_EncryptInit(g_ecbKey, param()) == SAR_OK &&
           SKF_Encrypt(g_ecbKey, g_data.data(), ULONG(kEcbBytes), g_out.data(), &length) == SAR_OK;
}

bool runOfbReference() {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_sm4_ofb(), nullptr, kKey, kIv) == 1 &&
              EVP_EncryptUpdate(ctx, g_out.data(), &n, g_data.data(), int(kOfbBytes)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool runOfbOurs() {
    ULONG length = ULONG(g_out.size());
    return SKF_EncryptInit(g_ofbKey, param()) == SAR_OK &&
           SKF_Encrypt(g_ofbKey, g_data.data(), ULONG(kOfbBytes), g_out.data(), &length) == SAR_OK;
}

// Best of rounds alternating reference and ours; 0 when a run failed.
double bestRatio(bool (*reference)(), bool (*ours)(), int rounds) {
    using Clock = std::chrono::steady_clock;
    double bestReference = 1e300, bestOurs = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (!reference()) return 0;
        auto t1 = Clock::now();
        if (!ours()) return 0;
        auto t2 = Clock::now();
        bestReference = std::min(bestReference, std::chrono::duration<double>(t1 - t0).count());
        bestOurs = std::min(bestOurs, std::chrono::duration<double>(t2 - t1).count());
    }
    return bestReference / bestOurs;
}

void BM_reference_ecb_frames(benchmark::State &state) {
    for (auto _ : state)
        if (!runEcbReference()) state.SkipWithError("transmit");
}

void BM_SKF_Encrypt_ecb(benchmark::State &state) {
    for (auto _ : state)
        if (!runEcbOurs()) state.SkipWithError("SKF_Encrypt");
}

void BM_reference_evp_ofb(benchmark::State &state) {
    for (auto _ : state)
        if (!runOfbReference()) state.SkipWithError("EVP");
}

void BM_SKF_Encrypt_ofb(benchmark::State &state) {
    for (auto _ : state)
        if (!runOfbOurs()) state.SkipWithError("SKF_Encrypt");
}

bool setUp(std::string *dir) {
    char tmpl[] = "/tmp/bench-skf-cipher-XXXXXX";
    *dir = mkdtemp(tmpl);
    setenv("PELKO_UKEY_SIM_DIR", dir->c_str(), 1);
    std::string token = *dir + "/tok";
    std::filesystem::create_directories(token);
    std::ofstream(token + "/token.json") << "{\"serial\": \"BENCH2\", \"manufacturer\": \"Pelko\"}";
    std::ofstream(token + "/volume.img").close();
    std::filesystem::resize_file(token + "/volume.img", 64 * 1024);
    std::string logs = *dir + "/logs/";
    SKF_SetLogPath(const_cast<char *>(logs.c_str()));
    char list[64];
    ULONG size = sizeof list;
    // The ciphers need the command layer's device only, not the token's volume.
    if (SKF_EnumDev(TRUE, list, &size) != SAR_OK || pelko::skfCmdConnectDev("U01", &g_dev) != SAR_OK) return false;
    if (SKF_SetSymmKey(g_dev, const_cast<uint8_t *>(kKey), SGD_SM4_ECB, &g_ecbKey) != SAR_OK) return false;
    if (SKF_SetSymmKey(g_dev, const_cast<uint8_t *>(kKey), SGD_SM4_OFB, &g_ofbKey) != SAR_OK) return false;
    g_data.resize(kOfbBytes);
    for (size_t i = 0; i < g_data.size(); ++i) g_data[i] = uint8_t(i * 131 + 7);
    g_out.resize(kOfbBytes + 16);
    buildEcbFrames();
    return true;
}

}  // namespace

BENCHMARK(BM_reference_ecb_frames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SKF_Encrypt_ecb)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_reference_evp_ofb)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SKF_Encrypt_ofb)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv) {
    std::string dir;
    if (!setUp(&dir)) {
        fprintf(stderr, "could not set up the simulated token in %s\n", dir.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double ecb = bestRatio(runEcbReference, runEcbOurs, 5), ofb = bestRatio(runOfbReference, runOfbOurs, 5);
    SKF_CloseHandle(g_ecbKey);
    SKF_CloseHandle(g_ofbKey);
    pelko::skfCmdDisConnectDev(g_dev);
    printf("skf_cipher SM4-ECB ratio (frames by ukeyTransmit / SKF_Encrypt, 1 MiB, best of 5): %.3f (target >= 0.8)\n",
           ecb);
    printf("skf_cipher SM4-OFB ratio (EVP sm4-ofb / SKF_Encrypt, 16 MiB, best of 5): %.3f (target >= 0.8)\n", ofb);
    std::filesystem::remove_all(dir);
    return 0;
}
