// The audit export writer over one tenant with 1 000 000 system audit events (and as many transfer events beside
// them), against a reference loop in the same process: the same SELECT stepped through forward only, the same 17
// text conversions and csvField, the same CR LF lines written through a 1 MiB buffer to a file on the same volume,
// and one SHA-256 pass over the written file (ratio = reference time / writer time, target >= 0.7). Also the peak
// RSS rise while the writer runs (target < 16 MiB) and the query plan (no temporary B-tree for the ORDER BY).
#include "audit/vyrn_audit.h"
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
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace
{

// The build inserts twice this many rows and gives even numbers to 'system' and odd ones to
// 'transfer', so each category gets exactly this many.
constexpr int kEvents = 1000000;

VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;
// Highest audit_event id of the tenant once the rows are in. Both exports and the printed plan
// receive the same value, so they work from the same bound.
qint64 g_snapshot = 0;
QString g_outDir;

// Prints the failing statement with its error and answers false, so a caller can stop the setup at
// the first failure. The database handle is passed by value but still refers to the same
// connection.
bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("setup failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

bool buildTenant(QSqlDatabase db)
{
    if (!exec(db, "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                  "VALUES('corp-bench', 'b', 0, 1, 1)"))
        return false;
    QSqlQuery q(db);
    q.exec("SELECT id FROM tenant_corp WHERE corp_id='corp-bench'");
    q.next();
    g_tenant = q.value(0).toLongLong();
    // The space in "i % 3" matters: QString::arg would take "%3" as a place marker, while %1 and
    // %2 are the tenant and the row count. Every seventh file_id holds a comma, so the CSV
    // escaping has real work. created_at uses integer division, so neighbours share a second: i =
    // 2 and i = 3 both get 1700000001.
    if (!exec(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                                 "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, "
                                 "source_ip, task_id, file_id, status, error_code, action_key, target_fingerprint, "
                                 "details_json, created_at, event_category) "
                                 "SELECT CASE i % 3 WHEN 0 THEN 'task.created' WHEN 1 THEN 'login.session_issued' "
                                 "ELSE 'file.read' END, 'info', 'corp-bench', %1, 'bench', 'user' || (i % 100), "
                                 "'10.0.0.' || (i % 250), 'T' || i, CASE i % 7 WHEN 0 THEN 'F,' || i ELSE '' END, "
                                 "'success', '', 'a.b', 'fp' || i, '{}', 1700000000 + i / 2, "
                                 "CASE i % 2 WHEN 0 THEN 'system' ELSE 'transfer' END FROM n")
                      .arg(g_tenant)
                      .arg(2 * kEvents)))
        return false;
    // Read after the insert, since an earlier maximum would leave rows above the bound.
    q.exec(QStringLiteral("SELECT MAX(id) FROM audit_event WHERE tenant_id=%1").arg(g_tenant));
    q.next();
    g_snapshot = q.value(0).toLongLong();
    return true;
}

// The reference: the same rows, text and line ends, a plain buffered file and one hash pass.
qint64 referenceExport(QSqlDatabase db)
{
    QString where;
    QVariantList binds;
    // The helper fills the condition text and its values together. The values are positional and
    // must be bound in the order of the list.
    appendAuditSearchWhere(g_tenant, VyrnAuditSearchFilter(), g_snapshot, &where, &binds);
    QSqlQuery q(db);
    // Must be set before the query is prepared. Otherwise Qt's SQLite driver keeps the rows it has
    // stepped over, and a million of them would weigh on both time and memory.
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT id, event_type, severity, COALESCE(corp_id,''), COALESCE(node_id,''), "
                       "COALESCE(username,''), COALESCE(source_ip,''), COALESCE(task_id,''), COALESCE(file_id,''), "
                       "COALESCE(src_address,''), COALESCE(dst_address,''), COALESCE(status,''), "
                       "COALESCE(error_code,''), event_category, COALESCE(action_key,''), "
                       "COALESCE(target_fingerprint,''), created_at FROM audit_event WHERE ") +
        where + QStringLiteral(" ORDER BY created_at DESC, id DESC"));
    for (const QVariant& v : binds)
        q.addBindValue(v);
    q.exec();
    const QString path = g_outDir + QStringLiteral("/reference.csv");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray buffer;
    buffer += "header\r\n";
    qint64 rows = 0;
    while (q.next()) {
        // The 17 is the number of columns in the SELECT above, from id to created_at; change both
        // together.
        for (int i = 0; i < 17; ++i) {
            if (i > 0)
                buffer += ',';
            buffer += csvField(q.value(i).toString()).toUtf8();
        }
        buffer += "\r\n";
        ++rows;
        // Tested only after a whole row, so a chunk can pass 1 048 576 bytes by part of a row but
        // never splits one.
        if (buffer.size() >= (1 << 20)) {
            file.write(buffer);
            buffer.clear();
        }
    }
    // Writes the remainder that stayed under the threshold; with no rows at all this is just the
    // header line.
    file.write(buffer);
    // Closing flushes QFile's own buffer. The hash opens the file by its path and would otherwise
    // miss the last bytes.
    file.close();
    QString digest;
    exportFileSha256(path, &digest, nullptr);
    QFile::remove(path);
    return rows;
}

// Runs one export through the service and deletes the file, so repeated rounds do not fill the
// volume. The row count arrives as a JSON string and is parsed from there; -1 means the export
// failed.
qint64 writerExport()
{
    QString path;
    QJsonObject result;
    QString err;
    if (!VyrnRetentionService(g_config, g_db->database())
             .writeAuditExportCsv(g_tenant, "corp-bench", g_outDir, g_snapshot, &path, &result, VyrnAuditSearchFilter(),
                                  &err)) {
        std::printf("writer failed: %s\n", qPrintable(err));
        return -1;
    }
    QFile::remove(path);
    return result.value(QStringLiteral("rowCount")).toString().toLongLong();
}

// Reads one figure from the process status, or -1 when the file or the key is missing. The key
// must include its colon: for "VmRSS:   1234 kB" the rest is trimmed to "1234 kB" and the first
// word gives 1234.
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

// The fixed count keeps the library from choosing its own number of rounds, each of which exports
// the whole tenant.
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    benchDatabaseConfig(&g_config, dir.path(), QStringLiteral("single"));
    g_outDir = dir.path() + QStringLiteral("/out");
    QDir().mkpath(g_outDir);
    {
        // The schema is created through a handle of its own, which is gone before the long-lived
        // one opens the same database.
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

    QString where;
    QVariantList binds;
    // Needs the tenant and snapshot ids, so it has to follow buildTenant.
    appendAuditSearchWhere(g_tenant, VyrnAuditSearchFilter(), g_snapshot, &where, &binds);
    QSqlQuery plan(g_db->database());
    plan.prepare("EXPLAIN QUERY PLAN SELECT id FROM audit_event WHERE " + where + " ORDER BY created_at DESC, id DESC");
    for (const QVariant& v : binds)
        plan.addBindValue(v);
    plan.exec();
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail. A sort would show up here as a line
    // about a temporary B-tree for ORDER BY.
    while (plan.next())
        std::printf("plan: %s\n", qPrintable(plan.value(3).toString()));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    QElapsedTimer timer;
    timer.start();
    const qint64 referenceRows = referenceExport(g_db->database());
    const double reference = double(timer.nsecsElapsed());
    // The peak is reset so that the rise belongs to the writer alone.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    // The write is buffered, so the "5" that resets the peak reaches the kernel here, before the
    // first memory figure is read.
    clear.close();
    // The starting point is the current resident size and the end point the high-water mark:
    // 100000 KiB before and a peak of 108000 KiB make a rise of 8000 KiB.
    const qint64 rssBefore = statusKib("VmRSS:");
    timer.restart();
    const qint64 writerRows = writerExport();
    const double ours = double(timer.nsecsElapsed());
    const qint64 peak = statusKib("VmHWM:");
    std::printf("rows: reference %lld, writer %lld\n", static_cast<long long>(referenceRows),
                static_cast<long long>(writerRows));
    // Above 1 the writer is the faster one; 4 s for the reference and 5 s for the writer give
    // 0.80, which meets the target.
    std::printf("audit export ratio (reference / writer) = %.2f (target >= 0.7)\n", reference / ours);
    std::printf("peak RSS rise while writing: %lld KiB%s (target < 16384 KiB)\n",
                static_cast<long long>(peak - rssBefore), peakReset ? "" : " (peak not reset: upper bound)");
    benchmark::Shutdown();
    // Releases the database while the application object and the temporary directory still exist.
    g_db.reset();
    return 0;
}
