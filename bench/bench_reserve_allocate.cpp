// adjustReserveFiles growing a recovery reserve from 0 to 1 GiB and cutting it back to 0 (no inode files), against
// the bare fallocate(2) and ftruncate(2) of the same sizes on a file in the same directory.
//
// Prints reference time / our time (target >= 0.5). The reserve is allocated, never written, so both sides stay
// far below the time one write of 1 GiB takes.
#include "storage/vyrn_storage_control.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

constexpr qint64 kGiB = 1073741824;

struct Setup {
    QTemporaryDir dir;
    VyrnConfig config;
    VolumeState volume;
    QByteArray referenceFile;

    Setup()
    {
        config.configPath = dir.path() + "/zulvas.json";
        config.dataRoot = dir.path() + "/data";
        config.dbPath = dir.path() + "/zulvas.db";
        QDir().mkpath(config.dataRoot);
        volume = VyrnStorageControlService(config, QSqlDatabase()).probeVolume(QStringLiteral("data"));
        referenceFile = QFile::encodeName(dir.path() + "/reference.bin");
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

bool referenceCycle()
{
    const int fd = ::open(setup().referenceFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::fallocate(fd, 0, 0, kGiB) == 0 && ::ftruncate(fd, kGiB) == 0 &&
                    ::ftruncate(fd, 0) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool ourCycle()
{
    VyrnStorageControlService service(setup().config, QSqlDatabase());
    return service.adjustReserveFiles(setup().volume, kGiB, 0) && service.adjustReserveFiles(setup().volume, 0, 0);
}

void BM_Reference(benchmark::State& state)
{
    for (auto _ : state)
        if (!referenceCycle())
            state.SkipWithError("fallocate failed");
}

void BM_AdjustReserveFiles(benchmark::State& state)
{
    for (auto _ : state)
        if (!ourCycle())
            state.SkipWithError("adjustReserveFiles failed");
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AdjustReserveFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

double secondsOf(const std::function<void()>& run, int times)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i)
        run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double reference = 1e9, ours = 1e9;
    for (int round = 0; round < 7; ++round) {
        reference = std::min(reference, secondsOf([] { referenceCycle(); }, 5));
        ours = std::min(ours, secondsOf([] { ourCycle(); }, 5));
    }
    std::printf("reserve 0 -> 1 GiB -> 0: reference %.2f ms, ours %.2f ms, ratio reference/ours %.2f (target >= 0.5)\n",
                reference * 1e3, ours * 1e3, reference / ours);
    benchmark::Shutdown();
    return 0;
}
