// The security pipeline summary of every file of a task with 500 files, each with its frozen plan, seven done facts
// and a successful archive record, as a task file list builds it (one summary per file). The reference reads the
// same plan, stage, fact and archive rows for all 500 files with three bulk SELECTs, prepared once, in the same
// process. Printed: ratio = summaries / bulk read (target 10 or below).
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"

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

// prepareTask creates this many files, each benchmark pass covers all of them, and the row check
// in BM_BulkRead scales with it.
constexpr int kFiles = 500;

// Borrowed pointer to the directory local to main, which sets it before prepareTask reads the
// path.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_taskPk = 0;
// Primary keys of the task_file rows, in insertion order; the check in prepareTask, the warm-up
// and BM_PipelineSummaries walk this list.
std::vector<qint64> g_files;

// Seeds everything inside one transaction, commits it, then checks it. A false return leaves the
// reason in *err, and main stops there, so no benchmark runs on half the data.
bool prepareTask(QString* err)
{
    if (!benchOpenTaskDatabase(&g_config, g_dir->path(), QStringLiteral("pipeline.db"), &g_db, err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    g_taskPk = benchBeginTenantTask(q, now, true, err);
    if (g_taskPk == 0)
        return false;
    // Built on the same connection as the inserts, so that the plans it freezes can refer to
    // task_file rows that are not committed yet.
    VyrnSecurityPipelineService pipeline(g_config, conn);
    // Both inserts are prepared once and bound anew on each pass; after exec() Qt starts again at
    // the first placeholder with addBindValue.
    QSqlQuery file(conn);
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?,?,'f.bin',10,4,3,zeroblob(1),'U','W',?,?)"));
    QSqlQuery archive(conn);
    archive.prepare(QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, "
                                   "task_id, file_id, file_name, src_node, archive_root, status, archive_started_at, "
                                   "archived_at, created_at, updated_at) VALUES(?,'C1',1,?,?,'T1',?,'f.bin',"
                                   "'node-bench','/archive','success',?,?,?,?)"));
    for (int i = 0; i < kFiles; ++i) {
        // Zero-padded to six digits and counted from 1: i = 0 gives F000001, i = 499 gives
        // F000500.
        const QString fileId = QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0'));
        file.addBindValue(g_taskPk);
        file.addBindValue(fileId);
        file.addBindValue(now);
        file.addBindValue(now);
        if (!file.exec()) {
            *err = file.lastError().text();
            return false;
        }
        // SQLite keeps the last inserted rowid per connection, so this has to be read before the
        // plan and archive inserts of the same pass replace it.
        const qint64 filePk = file.lastInsertId().toLongLong();
        if (!pipeline.freezeFilePlan(g_taskPk, filePk, 1, err))
            return false;
        // The order must match the placeholders of the archive insert. The four times are started,
        // archived, created and updated: created 200 s ago, started 100 s ago, archived and last
        // updated 50 s ago.
        for (const QVariant& v : QVariantList{QStringLiteral("A%1").arg(i), g_taskPk, filePk, fileId, now - 100,
                                              now - 50, now - 200, now - 50})
            archive.addBindValue(v);
        if (!archive.exec()) {
            *err = archive.lastError().text();
            return false;
        }
        g_files.push_back(filePk);
    }
    // The update has no WHERE and adds no rows: it turns the fact rows that exist once the plans
    // are frozen into done ones, so it must follow the loop. ANALYZE comes after COMMIT, so that
    // the planner's statistics describe the full tables.
    if (!benchExec(q, QStringLiteral("UPDATE task_security_processing SET status='done', reason_code='archive_success', "
                                "started_at=%1, finished_at=%1, updated_at=%1").arg(now), err) ||
        !benchExec(q, QStringLiteral("COMMIT"), err) || !benchExec(q, QStringLiteral("ANALYZE"), err))
        return false;
    // Every summary must be the finished one, or the comparison says nothing.
    for (qint64 filePk : g_files) {
        const QJsonObject s = pipeline.pipelineSummary(g_taskPk, filePk);
        if (s.value(QStringLiteral("status")).toString() != QLatin1String("done") ||
            s.value(QStringLiteral("totalStageCount")).toInt() != 7) {
            *err = QStringLiteral("unexpected summary for file %1").arg(filePk);
            return false;
        }
    }
    return true;
}

// One iteration is 500 separate pipelineSummary calls on a single service object, whose
// construction stays outside the timed loop. Counting the ready flags uses each result and exposes
// an incomplete one.
void BM_PipelineSummaries(benchmark::State& state)
{
    const VyrnSecurityPipelineService pipeline(g_config, g_db->database());
    for (auto _ : state) {
        int ready = 0;
        for (qint64 filePk : g_files)
            ready += pipeline.pipelineSummary(g_taskPk, filePk).value(QStringLiteral("ready")).toBool() ? 1 : 0;
        // SkipWithError does not leave the loop by itself, hence the return.
        if (ready != kFiles) {
            state.SkipWithError("a summary was not ready");
            return;
        }
    }
}

// Reads every column the summaries read, for all files at once.
void BM_BulkRead(benchmark::State& state)
{
    QSqlDatabase conn = g_db->database();
    QSqlQuery plans(conn), facts(conn), archive(conn);
    // Forward-only mode stops Qt from caching the rows already passed, which would add to the
    // reference time. It has to be set before the query is executed.
    plans.setForwardOnly(true);
    facts.setForwardOnly(true);
    archive.setForwardOnly(true);
    plans.prepare(QStringLiteral(
        "SELECT p.file_pk, p.plan_version, p.configuration_epoch, p.configuration_snapshot_json, s.step_key, "
        "s.ordinal, s.applicable, s.dependencies_json, s.stage_configuration_json FROM file_security_processing_plan p "
        "JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE p.task_pk=? ORDER BY p.file_pk, s.ordinal"));
    facts.prepare(QStringLiteral("SELECT file_pk, step_key, status, reason_code, details_json, provider, started_at, "
                                 "finished_at, updated_at, message FROM task_security_processing WHERE task_pk=?"));
    archive.prepare(QStringLiteral("SELECT file_pk, status, created_at, updated_at, archived_at, captured_at, "
                                   "archive_started_at FROM file_archive_record WHERE task_pk=?"));
    for (auto _ : state) {
        qint64 rows = 0;
        // The statements stay prepared across iterations; only the task key is bound again before
        // each execution.
        for (QSqlQuery* q : {&plans, &facts, &archive}) {
            q->addBindValue(g_taskPk);
            if (!q->exec()) {
                state.SkipWithError("bulk read failed");
                return;
            }
            // These numbers must equal the column counts of the three SELECT lists above, or
            // columns are left unread.
            const int columns = q == &plans ? 9 : (q == &facts ? 10 : 7);
            while (q->next()) {
                for (int c = 0; c < columns; ++c)
                    benchmark::DoNotOptimize(q->value(c));
                ++rows;
            }
        }
        // Each file has 7 plan stages, 7 facts and 1 archive record, so 500 files give 3500 + 3500
        // + 500 = 7500 rows.
        if (rows != qint64(kFiles) * 15) {
            state.SkipWithError("bulk read saw other rows");
            return;
        }
    }
}

// Keeps the median of each benchmark to print the ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The function name carries no repetition suffix, so main can look the medians up by the plain
    // benchmark name. The runs are passed on to the base class, which keeps the usual console
    // output.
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

// The repetitions are what produce the median aggregate that RatioReporter picks up; with a single
// run there would be no ratio to print.
BENCHMARK(BM_BulkRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PipelineSummaries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    QString err;
    if (!prepareTask(&err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    {
        // Warm-up: statements prepared, pages cached.
        const VyrnSecurityPipelineService pipeline(g_config, g_db->database());
        for (qint64 filePk : g_files)
            benchmark::DoNotOptimize(pipeline.pipelineSummary(g_taskPk, filePk));
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medians["BM_PipelineSummaries"];
    const double reference = reporter.medians["BM_BulkRead"];
    // operator[] yields 0 for a benchmark that did not run, for example one excluded by a filter;
    // the ratio is then left out instead of dividing by zero.
    if (ours > 0 && reference > 0)
        std::printf("summaries of %d files %.2f ms, bulk read %.2f ms, ratio = summaries / bulk read = %.2f "
                    "(target <= 10)\n",
                    kFiles, ours, reference, ours / reference);
    // Closes the database while its directory still exists; dir is removed only when main returns.
    g_db.reset();
    benchmark::Shutdown();
    return 0;
}
