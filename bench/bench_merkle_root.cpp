// Root of a chunk manifest of 2^20 leaves through uploadMerkleRoot, against a reference loop in the same binary that
// makes the same SHA-256 calls on the same messages (n leaf messages of 49 bytes, about n node messages of 65 bytes
// and the final 77-byte message) straight through OpenSSL into preallocated buffers.
//
// Prints reference time / our time (1.0: no overhead over the bare hashing).
#include "upload/vyrn_upload_hash.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <openssl/sha.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr qint64 kLeaves = 1 << 20;
constexpr qint64 kChunk = 4096;

const QList<UploadMerkleChunk>& leaves()
{
    static const QList<UploadMerkleChunk> list = [] {
        QList<UploadMerkleChunk> out;
        out.reserve(kLeaves);
        for (qint64 i = 0; i < kLeaves; ++i) {
            QByteArray digest(32, '\0');
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(digest.data()), 8);
            out.append({i, kChunk, digest});
        }
        return out;
    }();
    return list;
}

void putU64(unsigned char* out, quint64 v)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

// The same hashing with nothing else: fixed buffers, no checks, no text conversion.
void referenceRoot(const QList<UploadMerkleChunk>& chunks, unsigned char* out)
{
    static std::vector<unsigned char> level(static_cast<size_t>(kLeaves) * 32);
    unsigned char leaf[49];
    leaf[0] = 0;
    for (qint64 i = 0; i < kLeaves; ++i) {
        putU64(leaf + 1, static_cast<quint64>(i));
        putU64(leaf + 9, static_cast<quint64>(kChunk));
        std::memcpy(leaf + 17, chunks[i].sha256.constData(), 32);
        SHA256(leaf, sizeof leaf, level.data() + i * 32);
    }
    unsigned char node[65];
    node[0] = 1;
    size_t count = kLeaves;
    while (count > 1) {
        const size_t parents = (count + 1) / 2;
        for (size_t j = 0; j < parents; ++j) {
            const unsigned char* l = level.data() + 2 * j * 32;
            std::memcpy(node + 1, l, 32);
            std::memcpy(node + 33, 2 * j + 1 < count ? l + 32 : l, 32);
            SHA256(node, sizeof node, level.data() + j * 32);
        }
        count = parents;
    }
    unsigned char final[77];
    final[0] = 2;
    std::memcpy(final + 1, "VYR-UPLOAD-MERKLE-V1", 20);
    putU64(final + 21, static_cast<quint64>(kLeaves * kChunk));
    putU64(final + 29, static_cast<quint64>(kChunk));
    putU64(final + 37, static_cast<quint64>(kLeaves));
    std::memcpy(final + 45, level.data(), 32);
    SHA256(final, sizeof final, out);
}

void BM_Reference(benchmark::State& state)
{
    const auto& chunks = leaves();
    unsigned char root[32];
    for (auto _ : state) {
        referenceRoot(chunks, root);
        benchmark::DoNotOptimize(root);
    }
}

void BM_UploadMerkleRoot(benchmark::State& state)
{
    const auto& chunks = leaves();
    for (auto _ : state) {
        QString err;
        const QString root = uploadMerkleRoot(kLeaves * kChunk, kChunk, chunks, &err);
        benchmark::DoNotOptimize(root);
        if (root.isEmpty())
            state.SkipWithError("no root");
    }
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UploadMerkleRoot)->Unit(benchmark::kMillisecond)->Iterations(5);

// CPU time of this thread: the work is single-threaded, and on a shared machine wall time mostly measures the
// neighbours.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double secondsOf(void (*run)())
{
    const double start = threadCpuSeconds();
    run();
    return threadCpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The ratio from alternating rounds, so that both sides see the same machine load.
    const auto& chunks = leaves();
    unsigned char root[32];
    referenceRoot(chunks, root);
    const QString ours = uploadMerkleRoot(kLeaves * kChunk, kChunk, chunks);
    if (ours != QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(root), 32).toHex())) {
        std::printf("root mismatch\n");
        return 1;
    }
    double reference = 0, measured = 0;
    for (int round = 0; round < 5; ++round) {
        reference += secondsOf([] {
            unsigned char r[32];
            referenceRoot(leaves(), r);
            benchmark::DoNotOptimize(r);
        });
        measured += secondsOf([] {
            const QString r = uploadMerkleRoot(kLeaves * kChunk, kChunk, leaves());
            benchmark::DoNotOptimize(r);
        });
    }
    std::printf("merkle root of %lld leaves (thread CPU time): reference %.1f ms, ours %.1f ms, ratio reference/ours %.2f "
                "(target >= 0.8)\n",
                static_cast<long long>(kLeaves), reference * 200, measured * 200, reference / measured);
    benchmark::Shutdown();
    return 0;
}
