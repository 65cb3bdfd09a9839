// The evidence check every download and preview makes: checkTaskFileScanAllowed for 10 000 task files, each with a
// clean record of its own (identity check, own record, completion and the terminal-conflict lookup), against one
// prepared SELECT of the newest record per file on the same database. Three rounds each. Printed: ratio =
// checks / SELECTs (target <= 4).
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_antivirus.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares the full scan check with a bare lookup over the same 10 000 files. prepare fills the
// database and collects the file keys in g_files, which both benchmarks walk in the same order on
// the connection held by g_db. RatioReporter picks the median time of each benchmark out of the
// results, and main divides the two. The globals exist because benchmark functions receive only
// their State, so prepare must succeed before the benchmarks run.
constexpr int kFiles = 10000;

// Borrowed from main, where the directory is a local variable; it must be set before prepare reads
// it.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
std::vector<qint64> g_files;

bool prepare(QString* err)
{
    if (!benchOpenTaskDatabase(&g_config, g_dir->path(), QStringLiteral("evidence.db"), &g_db, err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    const qint64 taskPk = benchBeginTenantTask(q, now, false, err);
    if (taskPk == 0)
        return false;
    QSqlQuery file(conn);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?,?,'f.bin',4096,4096,1,zeroblob(1),'U','W',?,?)"));
    QSqlQuery record(conn);
    // file_size repeats the 4096 given to the task_file row, and 'clean' is the status that
    // BM_NewestRecordSelect insists on, so change these together.
    record.prepare(QStringLiteral(
        "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, file_size, "
        "sha256, status, reason_code, engine_version, signature_version, signature_db_updated_at, "
        "policy_fingerprint, executor_node_id, details_json, updated_at) "
        "VALUES('C1',1,'task_file',?,?,?,4096,?,'clean','virus_scan_clean','1.4.6','4242',1700000000,'epoch',"
        "'node-bench','{\"canonicalResult\":\"clean\"}',?)"));
    for (int i = 0; i < kFiles; ++i) {
        for (const QVariant& v : QVariantList{taskPk, QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0')), now, now})
            file.addBindValue(v);
        if (!file.exec()) {
            *err = file.lastError().text();
            return false;
        }
        const qint64 filePk = file.lastInsertId().toLongLong();
        // Gives each file a distinct hash by writing its key as 64 hex digits padded with zeros:
        // key 255 becomes 62 zeros followed by ff.
        const QString sha = QStringLiteral("%1").arg(filePk, 64, 16, QLatin1Char('0'));
        for (const QVariant& v : QVariantList{QString::number(filePk), taskPk, filePk, sha, now + i})
            record.addBindValue(v);
        if (!record.exec()) {
            *err = record.lastError().text();
            return false;
        }
        g_files.push_back(filePk);
    }
    // COMMIT ends the transaction that is open since benchBeginTenantTask. ANALYZE comes after the
    // rows are in, so the query planner has statistics on the filled tables for both benchmarks.
    return benchExec(q, QStringLiteral("COMMIT"), err) && benchExec(q, QStringLiteral("ANALYZE"), err);
}

void BM_NewestRecordSelect(benchmark::State& state)
{
    QSqlQuery q(g_db->database());
    // The id breaks ties between equal times: of records 7 and 9 with the same updated_at, 9 is
    // taken.
    q.prepare(QStringLiteral("SELECT id, status, engine_version, signature_version, signature_db_updated_at "
                             "FROM antivirus_scan_record WHERE file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1"));
    for (auto _ : state) {
        for (qint64 filePk : g_files) {
            q.addBindValue(filePk);
            if (!q.exec() || !q.next() || q.value(1).toString() != QLatin1String("clean")) {
                // SkipWithError only marks the run as failed and does not leave the function,
                // hence the return.
                state.SkipWithError("select failed");
                return;
            }
            // Releases the finished SELECT so the prepared statement can be bound and run again
            // for the next file.
            q.finish();
        }
    }
}

void BM_CheckTaskFileScanAllowed(benchmark::State& state)
{
    for (auto _ : state) {
        // Built once per pass, inside the timed loop, so its cost is spread over 10 000 checks.
        VyrnAntivirusService av(g_config, g_db->database());
        for (qint64 filePk : g_files) {
            QString err;
            int status = 200;
            if (!av.checkTaskFileScanAllowed(filePk, &err, &status)) {
                state.SkipWithError(qPrintable(QStringLiteral("check refused: ") + err));
                return;
            }
        }
    }
}

// Keeps the medians for main while still printing the usual table. The key is the bare function
// name, without the suffixes the library adds for iterations and repetitions, so main can look it
// up by that name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

// One iteration is a full pass over g_files. Three repetitions give the median: passes of 100, 140
// and 110 ms count as 110.
BENCHMARK(BM_NewestRecordSelect)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckTaskFileScanAllowed)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    QString err;
    if (!prepare(&err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medians["BM_CheckTaskFileScanAllowed"];
    const double reference = reporter.medians["BM_NewestRecordSelect"];
    // Looking up a missing name in the map yields 0, so no ratio is printed when a benchmark was
    // filtered out or gave no median. With 90 ms against 30 ms the ratio is 3.00, within the
    // target.
    if (ours > 0 && reference > 0)
        std::printf("%d files: checkTaskFileScanAllowed %.1f ms, newest-record SELECT %.1f ms, ratio = %.2f "
                    "(target <= 4)\n",
                    kFiles, ours, reference, ours / reference);
    // Closes the database while its directory still exists; dir is removed when main returns,
    // before globals are destroyed.
    g_db.reset();
    benchmark::Shutdown();
    return 0;
}
