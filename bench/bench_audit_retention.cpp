// The audit retention pass. A dry run over one tenant with 1 000 000 audit events, 50 000 alert records, 6 rules and
// 3 active holds, against a reference in the same process: the same scan SELECTs stepped through with prepared
// statements, summing the size column (ratio = reference time / dry-run time). Then one executing pass that deletes
// 1 000 + 1 000 rows, with and without the indexes on the two ON DELETE SET NULL child columns. Counted, not timed:
// inserts of audit events from a second thread while the dry run scans must never fail with "database is locked".
// Also prints the query plans of both scans and the high-water reads.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_retention_service.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <ctime>
#include <limits>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// A fixed "now" that is also given to the service as its clock, so row ages and expiry do not
// depend on the day the benchmark runs.
constexpr qint64 kNow = 1'800'000'000;
constexpr qint64 kDay = 86400;

// Points at the directory object in main, which owns it; valid only while main runs.
QTemporaryDir* g_dir = nullptr;

// Counts the calling thread alone, so work done on other threads does not appear. Only the
// difference of two readings means anything.
double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;

bool exec(QSqlDatabase db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("setup failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// One tenant with its rules and holds, and `events` audit events and `alerts` alert records (with as many alert
// states), created `ageDays` ago.
bool buildTenant(QSqlDatabase db, int events, int alerts, qint64 ageDays, qint64* tenant)
{
    // Expects a database without this tenant, because the id is looked up again by its corp_id.
    if (!exec(db, "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                  "VALUES('corp-bench', 'b', 0, 1, 1)"))
        return false;
    QSqlQuery q(db);
    q.exec("SELECT id FROM tenant_corp WHERE corp_id='corp-bench'");
    q.next();
    *tenant = q.value(0).toLongLong();
    const qint64 t = *tenant;
    // With 100 days this gives 1791360000 and with 400 days 1765440000. Against the 365-day rules
    // the first set is still kept and the second is 35 days overdue.
    const qint64 created = kNow - ageDays * kDay;
    // The && chain stops at the first failure, and its order matters. Alert records point at event
    // ids and alert states at alert ids, both counted from 1 as in a fresh database. With 20 000
    // events, alert 20 001 wraps round to event 1. The three holds match no generated row, as none
    // has type case.one, severity critical or a creation time up to 1000. ANALYZE comes last so
    // that the planner's statistics describe the loaded rows.
    return exec(db,
                QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, sensitivity_level, "
                "retention_days, updated_at) VALUES('corp-bench', %1, 'system', '*', '*', 365, 1), "
                "('corp-bench', %1, 'transfer', '*', '*', 365, 1), ('corp-bench', %1, 'alert', '*', '*', 365, 1), "
                "('corp-bench', %1, 'system', 'warning', '*', 180, 1), "
                "('corp-bench', %1, 'transfer', '*', 'restricted', 730, 1), "
                "('corp-bench', %1, 'system', 'error', 'sensitive', 90, 1)").arg(t)) &&
           exec(db,
                QStringLiteral("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, category, severity, criteria_json, reason, "
                "created_at, updated_at) VALUES('ALH1', 'corp-bench', %1, '*', '*', '{\"eventType\":\"case.one\"}', "
                "'r', 1, 1), ('ALH2', 'corp-bench', %1, 'transfer', 'critical', '{}', 'r', 1, 1), "
                "('ALH3', 'corp-bench', %1, '*', '*', '{\"createdFrom\":1,\"createdUntil\":1000}', 'r', 1, 1)").arg(t)) &&
           exec(db,
                QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, source_ip, "
                "task_id, details_json, created_at, event_category, sensitivity_level) "
                "SELECT CASE i % 3 WHEN 0 THEN 'task.created' WHEN 1 THEN 'login.session_issued' ELSE 'file.read' END, "
                "CASE i % 4 WHEN 0 THEN 'warning' ELSE 'info' END, 'corp-bench', %1, 'bench', 'user' || (i % 100), "
                "'10.0.0.' || (i % 250), 'T' || i, '{\"k\":' || i || '}', %3 + (i % 1000), "
                "CASE i % 2 WHEN 0 THEN 'system' ELSE 'transfer' END, 'normal' FROM n").arg(t).arg(events).arg(created)) &&
           exec(db,
                QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                "INSERT INTO audit_alert_event(alert_id, corp_id, tenant_id, rule_key, username, action_key, "
                "first_seen_at, last_seen_at, cooldown_until, last_audit_event_id, created_at, updated_at) "
                "SELECT 'ALT-' || i, 'corp-bench', %1, CASE i % 2 WHEN 0 THEN 'repeated_operation' ELSE "
                "'login_origin_changed' END, 'user' || (i % 100), 'a', %3, %3, 0, ((i - 1) % %4) + 1, 1, 1 FROM n").arg(t).arg(alerts).arg(created).arg(events)) &&
           exec(db,
                QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%2) "
                "INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, window_started_at, "
                "first_seen_at, last_seen_at, last_alert_event_id, created_at, updated_at) "
                "SELECT 'corp-bench', %1, 'repeated_operation', 's' || i, 1, 1, 1, i, 1, 1 FROM n").arg(t).arg(alerts)) &&
           exec(db, "ANALYZE");
}

// Both statements take the same four values: tenant, id above, id up to, and limit. The size is
// the last column, at index 6 in the first and 3 in the second. INDEXED BY makes a statement fail
// if its index is gone instead of quietly using another plan. Event 12, with no file_id, comes to
// 12 + 7 + 10 + 5 + 6 + 9 + 3 + 8 characters plus 160, so 220.
const char* const kReferenceScans[] = {
    "SELECT id, event_category, severity, sensitivity_level, event_type, created_at, "
    "COALESCE(length(event_type),0) + COALESCE(length(severity),0) + COALESCE(length(corp_id),0) + "
    "COALESCE(length(node_id),0) + COALESCE(length(username),0) + COALESCE(length(source_ip),0) + "
    "COALESCE(length(task_id),0) + COALESCE(length(file_id),0) + COALESCE(length(details_json),0) + 160 "
    "FROM audit_event INDEXED BY idx_audit_event_tenant_id WHERE tenant_id=? AND id>? AND id<=? ORDER BY id LIMIT ?",
    "SELECT id, rule_key, last_seen_at, "
    "COALESCE(length(alert_id),0) + COALESCE(length(rule_key),0) + COALESCE(length(username),0) + "
    "COALESCE(length(action_key),0) + COALESCE(length(target_fingerprint),0) + "
    "COALESCE(length(previous_source_network),0) + COALESCE(length(source_network),0) + 160 "
    "FROM audit_alert_event INDEXED BY idx_audit_alert_event_tenant_id WHERE tenant_id=? AND id>? AND id<=? "
    "ORDER BY id LIMIT ?",
};

// Prints how SQLite would run the two scans and the two MAX(id) reads, using the statistics
// gathered by ANALYZE.
void printPlans(QSqlDatabase db)
{
    const QString statements[] = {
        QString::fromLatin1(kReferenceScans[0]), QString::fromLatin1(kReferenceScans[1]),
        QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_event WHERE tenant_id=?"),
        QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_alert_event WHERE tenant_id=?"),
    };
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        const int params = sql.count(QLatin1Char('?'));
        // The first parameter is the tenant in all four statements. The others get -1 just to fill
        // their places, since EXPLAIN QUERY PLAN does not run the statement.
        for (int i = 0; i < params; ++i)
            q.addBindValue(i == 0 ? QVariant(g_tenant) : QVariant(-1));
        q.exec();
        std::printf("plan %s\n", qPrintable(sql.left(60)));
        while (q.next())
            std::printf("  %s\n", qPrintable(q.value(3).toString()));
    }
}

// Walks both tables in one statement each, without batches, and returns the summed sizes so that
// the reads have a result the caller can hold on to.
qint64 referenceScan(QSqlDatabase db)
{
    qint64 sum = 0;
    for (const char* sql : kReferenceScans) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(QString::fromLatin1(sql));
        q.addBindValue(g_tenant);
        // The three values open the range completely: ids above 0, up to the largest 64-bit
        // number, and LIMIT -1, which SQLite reads as no limit.
        q.addBindValue(0);
        q.addBindValue(std::numeric_limits<qint64>::max());
        q.addBindValue(-1);
        q.exec();
        // Compares pointers, not text: sql is a copy of the array's own element, so it equals the
        // first entry only in the first turn.
        const int last = sql == kReferenceScans[0] ? 6 : 3;
        while (q.next())
            sum += q.value(last).toLongLong();
    }
    return sum;
}

void BM_ReferenceScan(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceScan(g_db->database()));
}

// Builds a new service for each round on the shared connection. A dry run deletes no events or
// alerts, so each round scans the same ones.
void BM_DryRun(benchmark::State& state)
{
    for (auto _ : state) {
        QString err;
        const QJsonObject r = VyrnRetentionService(g_config, g_db->database())
                                  .runAuditRetention(g_tenant, "corp-bench", "manual", 0, false, 5000, &err);
        // Marks the benchmark as failed, so that a pass that ended early is not reported as a fast
        // one.
        if (!err.isEmpty())
            state.SkipWithError(qPrintable(err));
        benchmark::DoNotOptimize(r);
    }
}

// Inserts audit events from a second thread while one dry run scans; answers the inserts that failed "locked".
int lockedInsertsDuringDryRun(int* inserted)
{
    std::atomic<bool> done{false};
    std::atomic<int> locked{0};
    std::atomic<int> ok{0};
    std::thread writer([&] {
        // The thread opens its own handle because a Qt database connection may be used only in the
        // thread that created it. If it cannot open, both counts stay 0.
        VyrnDb handle(g_config);
        QString err;
        if (!handle.open(&err))
            return;
        QSqlQuery q(handle.database());
        q.prepare("INSERT INTO audit_event(event_type, corp_id, tenant_id, node_id, created_at) "
                  "VALUES('login.session_issued', 'corp-bench', ?, 'bench', ?)");
        while (!done.load()) {
            // Executing the query restarts positional binding, so the prepared statement is reused
            // by adding both values again each turn.
            q.addBindValue(g_tenant);
            q.addBindValue(kNow);
            // Only errors whose text contains "locked" are counted as such; another failure enters
            // neither count.
            if (q.exec())
                ++ok;
            else if (q.lastError().text().contains(QStringLiteral("locked")))
                ++locked;
        }
    });
    QString err;
    VyrnRetentionService(g_config, g_db->database())
        .runAuditRetention(g_tenant, "corp-bench", "manual", 0, false, 5000, &err);
    // Set once the dry run has returned, so the inserts cover its whole length. The join must come
    // before the counts are read, or the last insert could be missed.
    done = true;
    writer.join();
    *inserted = ok.load();
    return locked.load();
}

// Milliseconds of one executing pass deleting 1 000 expired events and 1 000 expired alert records, on a fresh
// database with or without the child-column indexes.
qint64 executingPassMs(bool childIndexes)
{
    // A copy of the configuration with its own database file for each case, so both passes start
    // from the same fresh rows and leave the main database alone.
    VyrnConfig config = g_config;
    config.dbPath = g_dir->path() + (childIndexes ? QStringLiteral("/exec-idx.db") : QStringLiteral("/exec-noidx.db"));
    {
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return -1;
    }
    VyrnDb handle(config);
    QString err;
    if (!handle.open(&err))
        return -1;
    qint64 tenant = 0;
    // 400 days puts every event and alert past the 365-day rules, so there is more to delete than
    // the one pass of 1 000 + 1 000 takes.
    if (!buildTenant(handle.database(), 20000, 50000, 400, &tenant))
        return -1;
    // Dropped after loading and before the timer starts, so only the deletes feel the difference.
    // Without them SQLite has to search the whole child table for references at each parent row it
    // deletes, here 50 000 alert records for one event.
    if (!childIndexes) {
        exec(handle.database(), "DROP INDEX idx_audit_alert_event_last_audit_event");
        exec(handle.database(), "DROP INDEX idx_audit_alert_state_last_alert_event");
    }
    QElapsedTimer timer;
    timer.start();
    const QJsonObject r = VyrnRetentionService(config, handle.database())
                              .runAuditRetention(tenant, "corp-bench", "background", 0, true, 1000, &err);
    // Read before the result is checked, so printing is not part of the time.
    const qint64 ms = timer.elapsed();
    // The count comes as a JSON string, hence the text comparison. A mismatch is printed, but the
    // time is still returned.
    if (!err.isEmpty() || r.value("deletedCount").toString() != QLatin1String("2000"))
        std::printf("executing pass: err=%s deleted=%s\n", qPrintable(err),
                    qPrintable(r.value("deletedCount").toString()));
    return ms;
}

}  // namespace

BENCHMARK(BM_ReferenceScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DryRun)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    benchDatabaseConfig(&g_config, dir.path(), QStringLiteral("single"));
    {
        // This handle only creates the schema and is closed before the shared one opens.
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
    // Has to precede the first retention pass; by the host's own clock the generated rows would
    // have a different age.
    VyrnRetentionService::setClockForTesting(kNow);
    // At 100 days the rows are younger than the 365-day rules and the 180-day rule for warnings.
    // The 90-day rule wants severity error and sensitive data, which no row has.
    if (!buildTenant(g_db->database(), 1000000, 50000, 100, &g_tenant))
        return 1;
    printPlans(g_db->database());

    benchmark::Initialize(&argc, argv);
    // The ratio from one timed round of each, after the benchmark's own rounds warmed the cache.
    benchmark::RunSpecifiedBenchmarks();
    // Wall time suffers from a loaded host; the thread's CPU time is printed beside it.
    QElapsedTimer timer;
    timer.start();
    // The thread clock is read next to the wall timer before each run, so the two ratios cover the
    // same work.
    double cpu = threadCpuNs();
    benchmark::DoNotOptimize(referenceScan(g_db->database()));
    const double reference = double(timer.nsecsElapsed());
    const double referenceCpu = threadCpuNs() - cpu;
    timer.restart();
    cpu = threadCpuNs();
    VyrnRetentionService(g_config, g_db->database())
        .runAuditRetention(g_tenant, "corp-bench", "manual", 0, false, 5000, &err);
    const double ours = double(timer.nsecsElapsed());
    const double oursCpu = threadCpuNs() - cpu;
    std::printf("dry run ratio (reference / dry run) = %.2f wall, %.2f thread CPU (target >= 0.6)\n",
                reference / ours, referenceCpu / oursCpu);
    // Pushes the ratio out before the slower stages that follow, even when the output goes to a
    // pipe.
    std::fflush(stdout);

    int inserted = 0;
    // Runs after the timed comparison because the second thread leaves its new events in the
    // shared database, which would make later scans longer. A zero for locked inserts says
    // something only when the number done is above zero.
    const int locked = lockedInsertsDuringDryRun(&inserted);
    std::printf("inserts during a dry run: %d done, %d failed \"database is locked\" (must be 0)\n", inserted, locked);

    const qint64 withIndexes = executingPassMs(true);
    const qint64 without = executingPassMs(false);
    // The check on the first time avoids dividing by 0 ms and also covers the -1 of a failed
    // setup; both print 0.0x. With 20 ms and 300 ms the factor is 15.0x.
    std::printf("executing pass 1000+1000 rows: %lld ms with the child indexes, %lld ms without (%.1fx)\n",
                static_cast<long long>(withIndexes), static_cast<long long>(without),
                withIndexes > 0 ? double(without) / double(withIndexes) : 0.0);
    benchmark::Shutdown();
    // Closes the shared database while the temporary directory that holds it still exists.
    g_db.reset();
    return 0;
}
