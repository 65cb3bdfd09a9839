// The task-file scan as finalize runs it, 1000 small files of distinct content per round (so none is a reuse):
// frozen plan read, module check, version probe, reuse lookup, claim, mark, stream, finish, three step facts and an
// audit row per file. Finalize lets the verdict commit without waiting for the disk (its own next commit that waits,
// or its sync of the log, comes before anything outside the database rests on the verdict); the scan whose verdict
// waits itself, as the test driver's command runs it, is timed as well and printed on a line of its own.
// Reference: the raw VERSION and INSTREAM exchanges per file on the same clamd. Three rounds each, the kinds taking
// turns round by round. Printed: ratio = median scanTaskFile round / median raw round (target <= 2).
// Also printed, outside the ratio: each kind's time per file split into time on the CPU and time off it (waiting
// for clamd, mostly), and the raw exchanges once more with the scan's own extra CPU time spent as busy pauses before
// the VERSION and before the INSTREAM exchange, as a scan spaces them: clamd answers more slowly when it has sat
// idle for a while, and this shows how much of the scan's waiting that alone explains.
#include "bench_task_db.h"
#include "bench_clamd_raw.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "support/clamd_fixture.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 1000;
constexpr int kRounds = 3;

struct FileCase {
    qint64 filePk;
    QString path;
    QString sha;
};

QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_taskPk = 0;
std::vector<std::vector<FileCase>> g_rounds;  // fresh files, three rounds per scan variant (the raw reads the first)
int g_serviceRound = 0;
int g_rawRound = 0;
int g_spacedRound = 0;
// CPU time per file of the latest raw round and of the latest scan round whose verdict does not wait (thread CPU).
double g_rawCpuPerFileUs = 0;
double g_scanCpuPerFileUs = 0;

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void spinUs(double us)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// One file's raw exchanges; false when clamd did not answer as expected.
bool rawExchange(const FileCase& f, double pauseUs)
{
    QFile in(f.path);
    in.open(QIODevice::ReadOnly);
    const QByteArray bytes = in.readAll();
    spinUs(pauseUs);
    if (bench_clamd::version(g_config.antivirus.socketPath).isEmpty())
        return false;
    spinUs(pauseUs);
    return bench_clamd::instream(g_config.antivirus.socketPath, bytes.constData(), bytes.size())
        .startsWith("stream: OK");
}

bool prepare(const VyrnAntivirusConfig& antivirus, QString* err)
{
    g_config.antivirus = antivirus;
    if (!benchOpenTaskDatabase(&g_config, g_dir->path(), QStringLiteral("scan.db"), &g_db, err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    g_taskPk = benchBeginTenantTask(q, now, false, err);
    if (g_taskPk == 0)
        return false;
    VyrnSecurityPipelineService pipeline(g_config, conn);
    QSqlQuery file(conn);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?,?,'f.bin',4096,4096,1,zeroblob(1),'U','W',?,?)"));
    int n = 0;
    for (int round = 0; round < 2 * kRounds; ++round) {
        std::vector<FileCase> files;
        for (int i = 0; i < kFiles; ++i) {
            ++n;
            QByteArray bytes(4096, char('a' + n % 26));
            const QByteArray tag = QByteArray::number(n);
            bytes.replace(0, tag.size(), tag);
            const QString path = g_dir->filePath(QStringLiteral("f%1").arg(n));
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                *err = QStringLiteral("cannot write ") + path;
                return false;
            }
            file.addBindValue(g_taskPk);
            file.addBindValue(QStringLiteral("F%1").arg(n, 6, 10, QLatin1Char('0')));
            file.addBindValue(now);
            file.addBindValue(now);
            if (!file.exec()) {
                *err = file.lastError().text();
                return false;
            }
            const qint64 filePk = file.lastInsertId().toLongLong();
            if (!pipeline.freezeFilePlan(g_taskPk, filePk, 1, err))
                return false;
            files.push_back({filePk, path,
                             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())});
        }
        g_rounds.push_back(std::move(files));
    }
    return benchExec(q, QStringLiteral("COMMIT"), err) && benchExec(q, QStringLiteral("ANALYZE"), err);
}

void BM_RawVersionAndInstream(benchmark::State& state)
{
    for (auto _ : state) {
        const double cpu = threadCpuUs();
        for (const FileCase& f : g_rounds.at(size_t(g_rawRound % kRounds))) {
            if (!rawExchange(f, 0)) {
                state.SkipWithError("raw exchange failed");
                return;
            }
        }
        g_rawCpuPerFileUs = (threadCpuUs() - cpu) / kFiles;
        ++g_rawRound;
    }
}

// The raw exchanges again, each preceded by half of the CPU time a scan spends beyond the raw client's.
void BM_RawSpacedLikeScans(benchmark::State& state)
{
    for (auto _ : state) {
        const double pause = std::max(0.0, g_scanCpuPerFileUs - g_rawCpuPerFileUs) / 2;
        for (const FileCase& f : g_rounds.at(size_t(g_spacedRound % kRounds))) {
            if (!rawExchange(f, pause)) {
                state.SkipWithError("raw exchange failed");
                return;
            }
        }
        ++g_spacedRound;
    }
}

void scanTaskFiles(benchmark::State& state, bool verdictWaits)
{
    for (auto _ : state) {
        if (g_serviceRound >= int(g_rounds.size())) {
            state.SkipWithError("no fresh files left");
            return;
        }
        VyrnAntivirusService av(g_config, g_db->database());
        av.setVerdictWaitsForDisk(verdictWaits);
        const double cpu = threadCpuUs();
        for (const FileCase& f : g_rounds.at(size_t(g_serviceRound))) {
            QString err;
            int status = 0;
            if (!av.scanTaskFile(g_taskPk, f.filePk, f.path, QStringLiteral("store/key"), f.sha, &err, &status)) {
                state.SkipWithError(qPrintable(QStringLiteral("scanTaskFile failed: ") + err));
                return;
            }
        }
        if (!verdictWaits)
            g_scanCpuPerFileUs = (threadCpuUs() - cpu) / kFiles;
        ++g_serviceRound;
    }
}

void BM_ScanTaskFile(benchmark::State& state)
{
    scanTaskFiles(state, false);
}

void BM_ScanTaskFileVerdictWaiting(benchmark::State& state)
{
    scanTaskFiles(state, true);
}

// Collects each run's wall time and CPU time by benchmark name (the part before "/round:").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const std::string name = r.run_name.function_name;
                const std::string kind = name.substr(0, name.find('/'));
                times[kind].push_back(r.GetAdjustedRealTime());
                cpuTimes[kind].push_back(r.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) const
    {
        return medianOf(times, name);
    }
    double medianCpu(const std::string& name) const
    {
        return medianOf(cpuTimes, name);
    }
    std::map<std::string, std::vector<double>> times;  // in run order
    std::map<std::string, std::vector<double>> cpuTimes;

  private:
    static double medianOf(const std::map<std::string, std::vector<double>>& by, const std::string& name)
    {
        const auto it = by.find(name);
        if (it == by.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// One kind's median round per file, split into time on the CPU and time off it (ms).
void printSplit(const RatioReporter& reporter, const char* label, const std::string& kind)
{
    const double wall = reporter.median(kind);
    if (wall <= 0)
        return;
    const double cpu = reporter.medianCpu(kind);
    std::printf("  %-44s %.3f ms/file: on CPU %.3f, off CPU %.3f\n", label, wall / kFiles, cpu / kFiles,
                (wall - cpu) / kFiles);
}

}  // namespace

int main(int argc, char** argv)
{
    zulvas_test::ClamdDaemon daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "clamd did not start: %s\n", qPrintable(daemon.failure()));
        return 1;
    }
    QTemporaryDir dir;
    g_dir = &dir;
    QString err;
    if (!prepare(daemon.settings(), &err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    // The reference and the scans take turns round by round, so that a change of the machine's load in the middle
    // of the run weighs on both alike.
    for (int round = 0; round < kRounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("BM_RawVersionAndInstream" + suffix).c_str(), BM_RawVersionAndInstream)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BM_ScanTaskFile" + suffix).c_str(), BM_ScanTaskFile)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BM_RawSpacedLikeScans" + suffix).c_str(), BM_RawSpacedLikeScans)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BM_ScanTaskFileVerdictWaiting" + suffix).c_str(), BM_ScanTaskFileVerdictWaiting)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.median("BM_ScanTaskFile");
    const double reference = reporter.median("BM_RawVersionAndInstream");
    const double waiting = reporter.median("BM_ScanTaskFileVerdictWaiting");
    if (waiting > 0 && reference > 0)
        std::printf("%d files, verdict waiting for the disk: scanTaskFile %.3f ms/file, ratio %.2f\n", kFiles,
                    waiting / kFiles, waiting / reference);
    std::printf("median round per file (scans' CPU time on the scanning thread; off CPU is mostly clamd):\n");
    printSplit(reporter, "raw VERSION + INSTREAM", "BM_RawVersionAndInstream");
    printSplit(reporter, "raw, spaced by the scan's extra CPU time", "BM_RawSpacedLikeScans");
    printSplit(reporter, "scanTaskFile", "BM_ScanTaskFile");
    printSplit(reporter, "scanTaskFile, verdict waiting for the disk", "BM_ScanTaskFileVerdictWaiting");
    if (ours > 0 && reference > 0)
        std::printf("%d files: scanTaskFile %.3f ms/file, raw VERSION + INSTREAM %.3f ms/file, ratio = %.2f "
                    "(target <= 2)\n",
                    kFiles, ours / kFiles, reference / kFiles, ours / reference);
    g_db.reset();
    benchmark::Shutdown();
    return 0;
}
