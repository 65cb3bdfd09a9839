// probeVolume("data") on the real file system of a temporary directory (data, database and configuration in
// three directories of one volume, a reserve file, 1024 inode reserve files, a 4 KiB state file), against a
// reference of the bare system calls one probe cannot do without: one statvfs of the root, one stat of the
// reserve file, one listing of the inode reserve directory and one read of the state file.
//
// Prints reference time / our time (target >= 0.3). A second line times measureVolume alone (what each distinct path
// of a probe costs) against one stat and one statvfs of the data root, the calls it cannot do without.
#include "storage/vyrn_storage_control.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

struct Setup {
    QTemporaryDir dir;
    VyrnConfig config;
    QByteArray root, reserve, inodes, stateFile;

    Setup()
    {
        const QString base = dir.path();
        for (const char* sub : {"data", "db", "etc"})
            QDir().mkpath(base + "/" + sub);
        config.configPath = base + "/etc/zulvas.json";
        config.dataRoot = base + "/data";
        config.dbPath = base + "/db/zulvas.db";
        config.storage.dataStopLineBytes = 1;
        config.storage.systemStopLineBytes = 1;
        VyrnStorageControlService service(config, QSqlDatabase());
        const VolumeState v = service.probeVolume(QStringLiteral("data"));
        service.adjustReserveFiles(v, 1 << 20, 1024);
        service.writeControlState(service.probeVolume(QStringLiteral("data")));
        // Pad the state file to 4 KiB with a member the server keeps but does not read.
        QFile file(storageControlStatePath(config));
        file.open(QIODevice::ReadOnly);
        QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        const qsizetype size = QJsonDocument(state).toJson(QJsonDocument::Compact).size();
        state.insert(QStringLiteral("notes"), QString(std::max<qsizetype>(4096 - size - 12, 0), QLatin1Char('n')));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
        file.close();
        root = QFile::encodeName(config.dataRoot);
        reserve = QFile::encodeName(recoveryReservePath(v));
        inodes = QFile::encodeName(inodeReserveDir(v));
        stateFile = QFile::encodeName(storageControlStatePath(config));
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

int referenceProbe()
{
    const Setup& s = setup();
    struct statvfs fs {};
    ::statvfs(s.root.constData(), &fs);
    struct stat st {};
    ::stat(s.reserve.constData(), &st);
    int count = 0;
    if (DIR* d = ::opendir(s.inodes.constData())) {
        while (const dirent* e = ::readdir(d))
            count += std::strncmp(e->d_name, "inode-", 6) == 0 ? 1 : 0;
        ::closedir(d);
    }
    char buffer[8192];
    const int fd = ::open(s.stateFile.constData(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return count + static_cast<int>(n) + static_cast<int>(fs.f_bavail & 1) + static_cast<int>(st.st_size & 1);
}

int referenceMeasure()
{
    const Setup& s = setup();
    struct stat st {};
    ::stat(s.root.constData(), &st);
    struct statvfs fs {};
    ::statvfs(s.root.constData(), &fs);
    return static_cast<int>(fs.f_bavail & 1) + static_cast<int>(st.st_dev & 1);
}

VolumeMeasurement ourMeasure()
{
    return measureVolume(setup().config.dataRoot);
}

VolumeState ourProbe()
{
    return VyrnStorageControlService(setup().config, QSqlDatabase()).probeVolume(QStringLiteral("data"));
}

void BM_Reference(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceProbe());
}

void BM_ProbeVolume(benchmark::State& state)
{
    for (auto _ : state) {
        const VolumeState v = ourProbe();
        if (v.reserveAllocatedInodes != 1024)
            state.SkipWithError("reserve not seen");
        benchmark::DoNotOptimize(v);
    }
}

void BM_MeasureVolume(benchmark::State& state)
{
    for (auto _ : state) {
        const VolumeMeasurement m = ourMeasure();
        if (!m.valid)
            state.SkipWithError("data root not measured");
        benchmark::DoNotOptimize(m);
    }
}

BENCHMARK(BM_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeVolume)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureVolume)->Unit(benchmark::kMicrosecond);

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
    // Alternating rounds, best of each, so that both sides see the same machine load.
    double reference = 1e9, ours = 1e9;
    for (int round = 0; round < 9; ++round) {
        reference = std::min(reference, secondsOf([] { benchmark::DoNotOptimize(referenceProbe()); }, 200));
        ours = std::min(ours, secondsOf([] { benchmark::DoNotOptimize(ourProbe()); }, 200));
    }
    std::printf("probeVolume(\"data\"): reference %.1f us, ours %.1f us, ratio reference/ours %.2f (target >= 0.3)\n",
                reference * 1e6, ours * 1e6, reference / ours);
    double referenceOne = 1e9, oursOne = 1e9;
    for (int round = 0; round < 9; ++round) {
        referenceOne = std::min(referenceOne, secondsOf([] { benchmark::DoNotOptimize(referenceMeasure()); }, 2000));
        oursOne = std::min(oursOne, secondsOf([] { benchmark::DoNotOptimize(ourMeasure()); }, 2000));
    }
    std::printf("measureVolume(data root): reference %.2f us, ours %.2f us, ratio reference/ours %.2f (target >= 0.2)\n",
                referenceOne * 1e6, oursOne * 1e6, referenceOne / oursOne);
    benchmark::Shutdown();
    return 0;
}
