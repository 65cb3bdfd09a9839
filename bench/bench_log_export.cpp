// The task-log export writer over one tenant with 20 000 send tasks of 8 task events each (9 timeline entries with
// the task's own), against a reference loop in the same process: the same keyset pages of 500 tasks, one ledger
// build per task on the same connection, the same 21 fields through csvField, CR LF lines through a 1 MiB buffer to a
// file on the same volume, and one SHA-256 pass over the written file (ratio = reference time / writer time, target >=
// 0.6). Also the peak RSS rise while the writer runs (target < 32 MiB: one page in memory).
#include "admin/vyrn_task_ledger.h"
#include "admin/vyrn_task_log_filter.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_export_jobs.h"
#include "retention/vyrn_retention_service.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace
{

constexpr int kTasks = 20000;
// 20000 * 8 gives 160000 event rows. With 9 timeline entries per task, an export should count
// 180000 lines without the header.
constexpr int kEventsPerTask = 8;

// Registered benchmark functions receive only their State, so the inputs live in globals. main
// fills them before the first run, and both exports then only read them.
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;
QJsonObject g_snapshot;
QString g_outDir;

bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("setup failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// Seeds everything with set-based SQL, which keeps 180000 rows quick to build, and then sets
// g_tenant and g_snapshot for both exports.
bool buildTenant(QSqlDatabase db)
{
    if (!exec(db, "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                  "VALUES('corp-bench', 'b', 0, 1, 1)"))
        return false;
    QSqlQuery q(db);
    q.exec("SELECT id FROM tenant_corp WHERE corp_id='corp-bench'");
    q.next();
    g_tenant = q.value(0).toLongLong();
    // The recursive query counts 1 to kTasks. Integer division puts three neighbouring tasks in
    // the same second (3, 4 and 5 all get offset 1), so paging has to break ties by id. The
    // subject contains a comma, the CSV separator. The space in "i % 50" matters: without it, arg
    // would take the text for a place marker.
    if (!exec(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                                 "INSERT INTO task(id, task_id, corp_id, tenant_id, display_no, src_user, src_node, "
                                 "dst_user, dst_node, subject, file_cnt, total_size, created_at, updated_at) "
                                 "SELECT i, 'T' || i, 'corp-bench', %1, 'No.' || i, 'u' || (i % 50), 'n1', "
                                 "'v' || (i % 70), 'n2', 'subject, ' || i, 1, i, 1700000000 + i / 3, 1700000000 "
                                 "FROM n")
                      .arg(g_tenant)
                      .arg(kTasks)))
        return false;
    // Counts from 0 so that i / 8 + 1 gives the owning task: events 0 to 7 go to task 1, and the
    // last one, 159999, goes to task 20000. That is why the upper bound is the product minus one.
    if (!exec(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                                 "INSERT INTO task_event(task_pk, corp_id, tenant_id, task_id, event_type, to_state, "
                                 "message, created_at) SELECT i / %3 + 1, 'corp-bench', %1, 'T' || (i / %3 + 1), "
                                 "'task.step', 'R', 'step ' || (i % %3), 1700000000 + i FROM n")
                      .arg(g_tenant)
                      .arg(kTasks * kEventsPerTask - 1)
                      .arg(kEventsPerTask)))
        return false;
    const QString big = QStringLiteral("999999999");
    // The task limit is the exact highest seeded id. The other limits lie far above the ids seeded
    // here.
    g_snapshot = QJsonObject{{"taskHighWaterId", QString::number(kTasks)},
                             {"taskFileHighWaterId", big},
                             {"securityHighWaterId", big},
                             {"approvalRequestHighWaterId", big},
                             {"approvalStepHighWaterId", big},
                             {"approvalEventHighWaterId", big},
                             {"taskEventHighWaterId", big},
                             {"archiveHighWaterId", big},
                             {"auditHighWaterId", big},
                             {"snapshotCreatedAt", 1700000000}};
    return true;
}

// Gives an empty string for a missing key and also for a value that is not a string, such as a
// number.
QString entryText(const QJsonObject& e, const char* key)
{
    const QJsonValue v = e.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// The reference: the same pages, ledgers, fields and line ends, a plain buffered file and one hash pass.
qint64 referenceExport(QSqlDatabase db)
{
    QString where;
    QVariantList binds;
    // The same empty filter goes to the writer, so both exports select the same tasks.
    buildTaskLogWhere(g_tenant, VyrnTaskLogFilter(), &where, &binds);
    const QString path = g_outDir + QStringLiteral("/reference.csv");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The header goes through the buffer but is not counted in rows.
    QByteArray buffer = "header\r\n";
    qint64 rows = 0;
    qint64 lastCreated = 0;
    qint64 lastId = 0;
    bool next = false;
    for (;;) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // The tie clause must mirror the sort order. The first page ends at task 19501, created in
        // the same second as task 19500; comparing created_at alone would lose 19500, while the id
        // comparison makes it the first row of the next page.
        q.prepare(QStringLiteral("SELECT t.id, t.task_id, COALESCE(t.display_no,''), t.created_at, t.src_user, "
                                 "t.src_node, t.dst_user, t.dst_node, t.subject, t.file_cnt, t.total_size FROM task t "
                                 "WHERE ") +
                  where + QStringLiteral(" AND t.id<=?") +
                  (next ? QStringLiteral(" AND (t.created_at<? OR (t.created_at=? AND t.id<?))") : QString()) +
                  QStringLiteral(" ORDER BY t.created_at DESC, t.id DESC LIMIT 500"));
        for (const QVariant& v : binds)
            q.addBindValue(v);
        q.addBindValue(kTasks);
        // Binds follow the order of the placeholders: filter values, task limit, then the
        // created_at of the last row twice and its id.
        if (next) {
            q.addBindValue(lastCreated);
            q.addBindValue(lastCreated);
            q.addBindValue(lastId);
        }
        q.exec();
        QList<QStringList> page;
        QList<QPair<qint64, qint64>> keys;
        while (q.next()) {
            // Columns 1 to 10 land at indexes 0 to 9, so page[t][0] below is the task id. Column
            // 0, the numeric key, goes into keys.
            QStringList f;
            for (int i = 1; i <= 10; ++i)
                f << q.value(i).toString();
            page << f;
            keys << qMakePair(q.value(0).toLongLong(), q.value(3).toLongLong());
        }
        // The page is fully in memory by now, so the cursor is closed before the ledger queries
        // use the same connection.
        q.finish();
        for (int t = 0; t < page.size(); ++t) {
            const QJsonArray timeline =
                buildTaskLedger(db, keys[t].first, g_tenant, page[t][0], g_snapshot).value("timeline").toArray();
            // Numbers the timeline entries from 1 again for each task.
            int n = 0;
            for (const QJsonValue& v : timeline) {
                const QJsonObject e = v.toObject();
                // Takes the nine columns from task_id to file_cnt; total_size is read but not
                // written. Together with the twelve values appended below, this makes the 21
                // fields.
                QStringList fields = page[t].mid(0, 9);
                fields << QString::number(++n) << entryText(e, "time") << entryText(e, "actor")
                       << entryText(e, "category") << entryText(e, "title") << entryText(e, "status")
                       << entryText(e, "sourceText") << entryText(e, "fileId") << entryText(e, "message")
                       << entryText(e, "reasonCode") << QString() << entryText(e, "jobId");
                for (int i = 0; i < fields.size(); ++i) {
                    if (i > 0)
                        buffer += ',';
                    buffer += csvField(fields[i]).toUtf8();
                }
                buffer += "\r\n";
                ++rows;
            }
            // Checked after each task rather than each line, so the buffer can pass 1 MiB by the
            // lines of one task.
            if (buffer.size() >= (1 << 20)) {
                file.write(buffer);
                buffer.clear();
            }
        }
        // 20000 tasks fill exactly 40 pages, so a 41st query returns nothing and ends the loop
        // here. Leaving before keys.last() also keeps that call from seeing an empty list.
        if (page.size() < 500)
            break;
        next = true;
        lastId = keys.last().first;
        lastCreated = keys.last().second;
    }
    file.write(buffer);
    file.close();
    QString digest;
    // The digest is discarded; the call is there for the cost of reading and hashing the file.
    exportFileSha256(path, &digest, nullptr);
    QFile::remove(path);
    return rows;
}

// Returns the row count reported by the writer, which it delivers as a string, or -1 on failure.
// The file is deleted inside the timed span, as in the reference.
qint64 writerExport()
{
    QString path;
    QJsonObject result;
    QString err;
    if (!VyrnRetentionService(g_config, g_db->database())
             .writeLogExportCsv(g_tenant, "corp-bench", g_outDir, VyrnTaskLogFilter(), g_snapshot, &path, &result,
                                &err)) {
        std::printf("writer failed: %s\n", qPrintable(err));
        return -1;
    }
    QFile::remove(path);
    return result.value(QStringLiteral("rowCount")).toString().toLongLong();
}

// Reads one value of the process status. For a line such as "VmRSS: 1234 kB" the key is cut off,
// the rest trimmed and the part before the space returned, here 1234. The key must include its
// colon. A missing file or key gives -1.
qint64 statusKib(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void BM_Reference(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceExport(g_db->database()));
}

void BM_Writer(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(writerExport());
}

}  // namespace

// These registered runs report their own times; the ratio comes from the separate pair of runs
// timed in main.
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    benchDatabaseConfig(&g_config, dir.path(), QStringLiteral("single"));
    g_outDir = dir.path() + QStringLiteral("/out");
    QDir().mkpath(g_outDir);
    {
        // Scoped so that the handle used for the schema is gone before the measured one opens.
        VyrnDb init(g_config);
        if (!benchInitFreshSchema(init))
            return 1;
    }
    g_db = std::make_unique<VyrnDb>(g_config);
    QString err;
    if (!g_db->open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    if (!buildTenant(g_db->database()))
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    QElapsedTimer timer;
    timer.start();
    // Runs before the peak is reset, so the memory of the reference does not count towards the
    // writer's rise.
    const qint64 referenceRows = referenceExport(g_db->database());
    const double reference = double(timer.nsecsElapsed());
    // The peak is reset so that the rise belongs to the writer alone.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing 5 here lowers the recorded peak to the current resident size. If it fails,
    // an earlier and higher peak may remain, which the output marks as an upper bound.
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    // QFile buffers the byte until it is flushed, so the close has to come before the starting
    // size is read.
    clear.close();
    const qint64 rssBefore = statusKib("VmRSS:");
    timer.restart();
    const qint64 writerRows = writerExport();
    const double ours = double(timer.nsecsElapsed());
    const qint64 peak = statusKib("VmHWM:");
    // The times compare equal work only if both counts match.
    std::printf("rows: reference %lld, writer %lld\n", static_cast<long long>(referenceRows),
                static_cast<long long>(writerRows));
    // A reference of 12 s against a writer of 15 s gives 0.80. The result is printed only; the
    // exit code stays 0.
    std::printf("log export ratio (reference / writer) = %.2f (target >= 0.6)\n", reference / ours);
    std::printf("peak RSS rise while writing: %lld KiB%s (target < 32768 KiB)\n",
                static_cast<long long>(peak - rssBefore), peakReset ? "" : " (peak not reset: upper bound)");
    benchmark::Shutdown();
    // Closes the database while the application object and the temporary directory still exist.
    g_db.reset();
    return 0;
}
