// Step fact writes as finalize makes them: 10 000 upsertStep calls in autocommit mode (each checks the file's frozen
// stage, then runs the conditional upsert), against 10 000 raw INSERT ... ON CONFLICT statements of the same rows
// on the same database, prepared once; three rounds each, the raw statements first. Printed: ratio = upsertStep / raw
// (target 3 or below).
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares the service's step writes with bare SQL on one database holding one task and a fixed
// list of file and step pairs. prepareFiles fills that list once, and both benchmarks walk it in
// the same order, so they touch the same rows. The raw statements are registered first, and a
// round counter shared by both keeps rising across them. The reporter keeps the medians from which
// main forms the ratio.
constexpr int kWrites = 10000;
// Rounded up for seven steps a file: 10006 / 7 gives 1429 files, whose 10003 pairs cover the 10000
// writes.
constexpr int kFiles = (kWrites + 6) / 7;

QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_taskPk = 0;
struct Target {
    qint64 filePk;
    QString step;
};
std::vector<Target> g_targets;
// Raised by both benchmarks and never reset. In a full run the raw rounds use 1 to 3 and the
// upsertStep rounds 4 to 6, so a later round always carries a higher scanId.
int g_round = 0;

// Inserts the files, freezes each one's plan and collects the targets, all before the COMMIT at
// the end. The plan has to be frozen here because upsertStep checks the frozen stage of the file.
// Returns false with the reason in err when a file insert fails.
bool prepareFiles(QString* err)
{
    if (!benchOpenTaskDatabase(&g_config, g_dir->path(), QStringLiteral("facts.db"), &g_db, err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    g_taskPk = benchBeginTenantTask(q, now, true, err);
    if (g_taskPk == 0)
        return false;
    VyrnSecurityPipelineService pipeline(g_config, conn);
    QSqlQuery file(conn);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?,?,'f.bin',10,4,3,zeroblob(1),'U','W',?,?)"));
    for (int i = 0; i < kFiles; ++i) {
        file.addBindValue(g_taskPk);
        // Zero-padded to six digits: F000001 up to F001429.
        file.addBindValue(QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0')));
        file.addBindValue(now);
        file.addBindValue(now);
        if (!file.exec()) {
            *err = file.lastError().text();
            return false;
        }
        const qint64 filePk = file.lastInsertId().toLongLong();
        if (!pipeline.freezeFilePlan(g_taskPk, filePk, 1, err))
            return false;
        for (const SecurityStepDefinition& d : securityStepTable()) {
            // Cuts the list at exactly kWrites. With seven steps a file, 1428 files give 9996
            // pairs and the last file adds only four.
            if (int(g_targets.size()) < kWrites)
                g_targets.push_back({filePk, d.key});
        }
    }
    // After this COMMIT no transaction is open, so each measured write commits on its own. ANALYZE
    // gives SQLite's planner statistics for the filled tables.
    return benchExec(q, QStringLiteral("COMMIT"), err) && benchExec(q, QStringLiteral("ANALYZE"), err);
}

// Active reports with a growing scan id, so that every write of every round is accepted.
QJsonObject details()
{
    return QJsonObject{{QStringLiteral("provider"), QStringLiteral("bench")}, {QStringLiteral("scanId"), g_round}};
}

// One iteration is a full pass over g_targets. The service is built outside the timed loop and the
// details once per round, so neither is charged to every write.
void BM_UpsertStep(benchmark::State& state)
{
    const VyrnSecurityPipelineService pipeline(g_config, g_db->database());
    for (auto _ : state) {
        ++g_round;
        const QJsonObject d = details();
        for (const Target& t : g_targets) {
            if (!pipeline.upsertStep(g_taskPk, t.filePk, t.step, QStringLiteral("active"),
                                     QStringLiteral("bench_progress"), d)) {
                state.SkipWithError("upsertStep failed");
                return;
            }
        }
    }
}

void BM_RawUpsert(benchmark::State& state)
{
    QSqlQuery q(g_db->database());
    // The conflict branch leaves started_at out, so a row that already exists keeps its first
    // start time.
    q.prepare(QStringLiteral(
        "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, "
        "details_json, started_at, finished_at, updated_at) VALUES(?,?,?,'active',?,?,?,?,NULL,?) "
        "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET status=excluded.status, provider=excluded.provider, "
        "reason_code=excluded.reason_code, details_json=excluded.details_json, updated_at=excluded.updated_at"));
    for (auto _ : state) {
        ++g_round;
        const QString d = QStringLiteral(R"({"provider":"bench","scanId":%1})").arg(g_round);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const Target& t : g_targets) {
            // Eight values for the eight placeholders, in column order; the two trailing ones are
            // started_at and updated_at. Binding starts again at the first placeholder after each
            // exec.
            for (const QVariant& v : QVariantList{g_taskPk, t.filePk, t.step, QStringLiteral("bench"),
                                                  QStringLiteral("bench_progress"), d, now, now})
                q.addBindValue(v);
            if (!q.exec()) {
                state.SkipWithError("raw upsert failed");
                return;
            }
        }
    }
}

// function_name carries no iteration or repeat suffix, so the medians can be looked up by the
// plain function name.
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

// One iteration already holds 10000 writes, so the count is fixed at one and the median is taken
// over three repetitions.
BENCHMARK(BM_RawUpsert)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertStep)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    QString err;
    if (!prepareFiles(&err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medians["BM_UpsertStep"];
    const double reference = reporter.medians["BM_RawUpsert"];
    if (ours > 0 && reference > 0)
        std::printf("%d writes: upsertStep %.1f ms, raw upsert %.1f ms, ratio = upsertStep / raw = %.2f "
                    "(target <= 3)\n",
                    kWrites, ours, reference, ours / reference);
    // The database is closed while its directory still exists: dir is removed when main returns,
    // earlier than a global would be destroyed.
    g_db.reset();
    benchmark::Shutdown();
    return 0;
}
