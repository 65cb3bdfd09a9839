// The six audit dashboards over one tenant with 1 000 000 audit events, 100 000 tasks (with a file each) and 50 000
// transfer diagnostics, beside a second tenant of the same size. Each dashboard through VyrnDashboardService against
// its COUNT statements run directly on the same connection in the same process (ratio = direct time / service time,
// target >= 0.8). Prints the query plans of the risk and reports counts, and what two indexes on (tenant_id,
// severity) and (tenant_id, event_type) would change: the plans and times of the risk counts, and the cost of audit
// inserts (they were to stay only if that cost rose by at most 10 %; it rose far more, so the schema has neither).
#include "alerts/vyrn_dashboard_service.h"
#include "audit/vyrn_audit.h"
#include "bench_schema.h"
#include "bench_timing.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace
{

// Fixed reference time: event ages are counted back from it, the dashboard service's clock is set
// to it, and the direct counts take their one-day limit from it.
constexpr qint64 kNow = 1'800'000'000;

// Binds the values to the ? placeholders in list order. A failure is printed and returned; the
// ANALYZE, index and cleanup calls ignore the result.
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

// First column of the first row, or -1 if the query fails or has no row. A NULL reads as 0, so
// MAX(id) of an empty table gives 0.
qint64 scalar(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

// Event i takes entry i%8. Two of the eight, policy.denied and policy.rate_limited, match the risk
// dashboard's type count, which makes 250,000 of 1,000,000 events.
const char* const kTypes[] = {"login.session_issued", "user.operation",      "policy.denied", "file.download",
                              "task.created",         "policy.rate_limited", "alert.created", "task.finished"};
// Three of the eight entries are warning, error or critical, so the severity count of the risk
// dashboard matches 375,000 of 1,000,000 events. Changing the mix changes how selective that
// condition is.
const char* const kSeverities[] = {"info", "info", "info", "warning", "info", "error", "info", "critical"};
// Of 100,000 tasks, F gets 50,000 and W, R, E and C get 12,500 each, so the status conditions of
// the dashboards all find rows.
const char* const kStatuses[] = {"W", "R", "F", "F", "F", "E", "C", "F"};
const char* const kDstTypes[] = {"user", "node", "email", "group"};

// Creates one tenant and returns its id through *tenant, which main needs for the caller and the
// direct counts. All rows after the tenant itself go into one transaction, which spares a commit
// per row. On a failure it returns with that transaction still open, and main then ends the
// program.
bool buildTenant(QSqlDatabase db, const QString& corp, int events, int tasks, int diagnostics, qint64* tenant)
{
    if (!exec(db, "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?, ?, 0, 1, 1)",
              {corp, corp}))
        return false;
    *tenant = scalar(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='%1'").arg(corp));
    if (!db.transaction())
        return false;
    // Prepared once and executed for each row; after an exec, addBindValue starts again at the
    // first placeholder, so the bind order must match the column list.
    QSqlQuery ev(db);
    ev.prepare("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, created_at) "
               "VALUES(?, ?, ?, ?, 'bench', ?)");
    for (int i = 0; i < events; ++i) {
        ev.addBindValue(QString::fromLatin1(kTypes[i % 8]));
        // Dividing by 8 first makes the severity change only after a full cycle of types, so each
        // type meets each severity within 64 events. With i%8 here, each type would be tied to a
        // single severity.
        ev.addBindValue(QString::fromLatin1(kSeverities[(i / 8) % 8]));
        ev.addBindValue(corp);
        ev.addBindValue(*tenant);
        // Each event is one second older than the one before, wrapping after 40 days (3,456,000
        // events). With 1,000,000 events the ages reach about 11.6 days, and i = 0..86400 fall
        // into the last day, so 86,401 rows match the reports condition.
        ev.addBindValue(kNow - (i % (40 * 86400)));
        if (!ev.exec()) {
            std::printf("event: %s\n", qPrintable(ev.lastError().text()));
            return false;
        }
    }
    QSqlQuery task(db);
    task.prepare("INSERT INTO task(task_id, corp_id, tenant_id, status, dst_type, total_size, next_retry_at, "
                 "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 1, 1)");
    QSqlQuery file(db);
    file.prepare("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, "
                 "status, created_at, updated_at) VALUES(?, 'F000001', 'f', 1, 1, 1, x'00', 'U', 'W', 1, 1)");
    QSqlQuery diag(db);
    diag.prepare("INSERT INTO xfer_diagnostic(task_pk, worker_state, last_error_code, updated_at) VALUES(?, ?, ?, 1)");
    for (int i = 0; i < tasks; ++i) {
        task.addBindValue(QStringLiteral("%1-T%2").arg(corp).arg(i));
        task.addBindValue(corp);
        task.addBindValue(*tenant);
        task.addBindValue(QString::fromLatin1(kStatuses[i % 8]));
        // Every fifth task has a NULL type, which the flow query counts as 'user'. Of 100,000
        // tasks that is 20,000 NULL plus 20,000 explicit 'user' rows, so 40,000 in that group and
        // 20,000 in each of the other three.
        task.addBindValue(i % 5 == 0 ? QVariant(QMetaType::fromType<QString>()) : QVariant(kDstTypes[i % 4]));
        task.addBindValue(qint64(i % 1000) * 4096);
        // One task in ten has a retry time, so the remediation count of non-NULL next_retry_at
        // finds 10,000 of 100,000.
        task.addBindValue(i % 10 == 0 ? QVariant(kNow + 60) : QVariant(QMetaType::fromType<qint64>()));
        if (!task.exec()) {
            std::printf("task: %s\n", qPrintable(task.lastError().text()));
            return false;
        }
        // The file and diagnostic rows refer to the task by this generated key, so it has to be
        // read after the task insert has succeeded.
        const qint64 pk = task.lastInsertId().toLongLong();
        file.addBindValue(pk);
        if (!file.exec()) {
            std::printf("file: %s\n", qPrintable(file.lastError().text()));
            return false;
        }
        // Only the first tasks get a diagnostic row. Of 50,000, those with i%3=0 are done (16,667)
        // and the other 33,333 count as unfinished; i%4=0 gives 12,500 an error code.
        if (i < diagnostics) {
            diag.addBindValue(pk);
            diag.addBindValue(i % 3 == 0 ? "done" : "running");
            diag.addBindValue(i % 4 == 0 ? QVariant("peer_refused") : QVariant(QMetaType::fromType<QString>()));
            if (!diag.exec()) {
                std::printf("diagnostic: %s\n", qPrintable(diag.lastError().text()));
                return false;
            }
        }
    }
    return db.commit();
}

// One COUNT statement in parts. The condition must hold the tenant placeholder first; with since
// set, a second placeholder follows for the start of the last day.
struct Direct {
    const char* table;
    const char* condition;
    bool since;
};

// Prepares and runs each count separately, as the baseline for a dashboard. The timing calls in
// main ignore the sum, and a count that fails adds nothing and prints nothing.
qint64 runDirect(QSqlDatabase db, const std::vector<Direct>& counts, qint64 tenant)
{
    qint64 sum = 0;
    for (const Direct& c : counts) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(c.table, c.condition));
        q.addBindValue(tenant);
        if (c.since)
            q.addBindValue(kNow - 86400);
        if (q.exec() && q.next())
            sum += q.value(0).toLongLong();
    }
    return sum;
}

// EXPLAIN QUERY PLAN describes the chosen access path without running the SELECT, so the bound
// values are mere fillers. A second ? in the text is taken to be the time limit.
void printPlan(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    q.addBindValue(1);
    if (sql.count(QLatin1Char('?')) > 1)
        q.addBindValue(kNow);
    if (!q.exec()) {
        std::printf("  plan failed: %s\n", qPrintable(q.lastError().text()));
        return;
    }
    std::printf("%s\n", qPrintable(sql));
    // Column 3 of each plan row is SQLite's readable detail text; the columns before it are ids.
    while (q.next())
        std::printf("  %s\n", qPrintable(q.value(3).toString()));
}

// Inserts `n` audit events through the audit writer, in transactions of 100, and removes them again.
double auditInsertMs(const VyrnConfig& config, QSqlDatabase db, qint64 tenant, int n)
{
    // Rows above this id are the ones added below, which is how the cleanup finds them. This holds
    // as long as nothing else writes to the table meanwhile.
    const qint64 base = scalar(db, "SELECT MAX(id) FROM audit_event");
    QElapsedTimer t;
    t.start();
    VyrnAuditService writer(config, db);
    for (int i = 0; i < n; ++i) {
        // A transaction begins at i = 0, 100, 200 and is committed at i = 99, 199, 299, so the
        // cost of a commit is spread over 100 events.
        if (i % 100 == 0)
            db.transaction();
        AuditEvent e;
        e.eventType = QString::fromLatin1(kTypes[i % 8]);
        e.severity = QString::fromLatin1(kSeverities[i % 8]);
        e.corpId = QStringLiteral("corp-bench");
        e.tenantId = tenant;
        e.userId = 0;
        e.actionKey = QStringLiteral("x.op");
        e.requestIdentity = QStringLiteral("r%1").arg(i);
        writer.writeEvent(e);
        if (i % 100 == 99)
            db.commit();
    }
    // Commits the remainder when n is no multiple of 100. For 20,000 events the last group is
    // already committed in the loop.
    db.commit();
    // Read before the DELETE, so that the cleanup doesn't count as insert cost. Removing the rows
    // lets the next measurement start from the same row count.
    const double ms = double(t.nsecsElapsed()) / 1e6;
    exec(db, "DELETE FROM audit_event WHERE id>?", {base});
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    {
        // Creates the schema on a connection of its own, which is closed at the end of the scope
        // before the measured one is opened.
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
    }
    VyrnDb handle(config);
    QString err;
    if (!handle.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    qint64 tenant = 0;
    qint64 other = 0;
    // The first argument replaces the number of audit events per tenant; text that is no number
    // gives 0. Tasks and diagnostics keep their fixed sizes.
    const int events = argc > 1 ? std::atoi(argv[1]) : 1000000;
    std::printf("building: %d audit events, 100000 tasks, 50000 diagnostics per tenant, two tenants\n", events);
    std::fflush(stdout);
    if (!buildTenant(db, QStringLiteral("corp-bench"), events, 100000, 50000, &tenant) ||
        !buildTenant(db, QStringLiteral("corp-other"), events, 100000, 50000, &other))
        return 1;
    // Run after both tenants are filled, so that the planner statistics reflect two tenants
    // sharing each table.
    exec(db, "ANALYZE");
    VyrnDashboardService::setClockForTesting(kNow);

    // The caller belongs to the first tenant, and the direct counts bind the same id. The second
    // tenant's rows are there only to be filtered out.
    AuthUser caller;
    caller.userId = 1;
    caller.tenantId = tenant;
    caller.corpId = QStringLiteral("corp-bench");
    caller.role = QStringLiteral("admin");

    using D = VyrnDashboardService;
    // Pairs each dashboard method with the counts it is compared against. If a dashboard gains or
    // loses a count, its list here has to follow, or the ratio compares unequal work.
    const struct {
        const char* name;
        DashboardCall call;
        std::vector<Direct> direct;
    } dashboards[] = {
        {"summary",
         &D::summary,
         {{"task", "tenant_id=?", false},
          {"task", "tenant_id=? AND status IN ('W','R')", false},
          {"task", "tenant_id=? AND status='F'", false},
          {"task", "tenant_id=? AND status='E'", false},
          {"task_file", "task_pk IN (SELECT id FROM task WHERE tenant_id=?)", false},
          {"audit_event", "tenant_id=?", false}}},
        {"risk",
         &D::risk,
         {{"task", "tenant_id=? AND status='E'", false},
          {"audit_event", "tenant_id=? AND severity IN ('warning','error','critical')", false},
          {"audit_event",
           "tenant_id=? AND event_type IN ('policy.denied','file.download.denied.policy','policy.rate_limited')",
           false},
          {"xfer_diagnostic",
           "task_pk IN (SELECT id FROM task WHERE tenant_id=?) AND COALESCE(last_error_code, '')!=''", false}}},
        {"compliance",
         &D::compliance,
         {{"access_policy", "tenant_id=? AND enabled=1", false},
          {"file_outbound_policy", "tenant_id=? AND revoked_at IS NULL", false},
          {"audit_retention_policy", "tenant_id=?", false}}},
        {"remediation",
         &D::remediation,
         {{"task", "tenant_id=? AND next_retry_at IS NOT NULL", false},
          {"task", "tenant_id=? AND status='C'", false},
          {"xfer_diagnostic", "task_pk IN (SELECT id FROM task WHERE tenant_id=?) AND worker_state!='done'", false}}},
        {"reports",
         &D::reports,
         {{"audit_event", "tenant_id=?", false}, {"audit_event", "tenant_id=? AND created_at>=?", true}}},
    };
    const int rounds = 5;
    for (const auto& d : dashboards) {
        D service(config, db);
        QString callErr;
        int status = 0;
        (service.*d.call)(caller, &callErr, &status);  // warm
        // Only the warm-up call is checked for an error; the timed calls after it reuse callErr
        // without looking at it.
        if (!callErr.isEmpty()) {
            std::printf("%s failed: %s\n", d.name, qPrintable(callErr));
            return 1;
        }
        const double ours = benchMedianMs(rounds, [&] { (service.*d.call)(caller, &callErr, &status); });
        const double direct = benchMedianMs(rounds, [&] { runDirect(db, d.direct, tenant); });
        // Direct time over service time, so higher is better for the service: 80 ms direct against
        // 100 ms through the service gives 0.80, just on target.
        std::printf("%-12s service %9.2f ms  direct %9.2f ms  ratio (direct / service) = %.2f (target >= 0.8)\n",
                    d.name, ours, direct, direct / ours);
        std::fflush(stdout);
    }
    {
        // Flow is timed apart because its baseline is one grouped query with sums, which the table
        // and condition pairs of Direct can't express.
        D service(config, db);
        QString flowErr;
        int status = 0;
        service.flow(caller, &flowErr, &status);  // warm
        const double ours = benchMedianMs(rounds, [&] { service.flow(caller, &flowErr, &status); });
        const double direct = benchMedianMs(rounds, [&] {
            QSqlQuery q(db);
            q.prepare("SELECT COALESCE(dst_type, 'user'), COUNT(*), COALESCE(SUM(total_size), 0) FROM task WHERE "
                      "tenant_id=? GROUP BY COALESCE(dst_type, 'user') ORDER BY COUNT(*) DESC");
            q.addBindValue(tenant);
            q.exec();
            // Fetches all groups without using them, so that the baseline includes reading the
            // complete result.
            while (q.next()) {
            }
        });
        std::printf("%-12s service %9.2f ms  direct %9.2f ms  ratio (direct / service) = %.2f (target >= 0.8)\n",
                    "flow", ours, direct, direct / ours);
    }

    // The texts repeat the two audit_event counts in the risk entry above and must be kept the
    // same, or the printed plans belong to other queries.
    auto plans = [&] {
        printPlan(db,
                  "SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND severity IN ('warning','error','critical')");
        printPlan(db, "SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND event_type IN "
                      "('policy.denied','file.download.denied.policy','policy.rate_limited')");
    };
    // Uses a new service object and one untimed call before the median, so the figures with and
    // without the indexes are obtained in the same way.
    auto riskMs = [&] {
        D service(config, db);
        QString riskErr;
        int status = 0;
        service.risk(caller, &riskErr, &status);
        return benchMedianMs(rounds, [&] { service.risk(caller, &riskErr, &status); });
    };
    // Must alternate with dropIndexes: the names are fixed, so creating them twice in a row would
    // fail and only print an error.
    auto createIndexes = [&] {
        exec(db, "CREATE INDEX idx_audit_event_tenant_severity ON audit_event(tenant_id, severity)");
        exec(db, "CREATE INDEX idx_audit_event_tenant_type ON audit_event(tenant_id, event_type)");
    };
    auto dropIndexes = [&] {
        exec(db, "DROP INDEX idx_audit_event_tenant_severity");
        exec(db, "DROP INDEX idx_audit_event_tenant_type");
    };
    std::printf("\nquery plans of the risk and reports counts (schema as shipped):\n");
    plans();
    printPlan(db, "SELECT COUNT(*) FROM audit_event WHERE tenant_id=?");
    printPlan(db, "SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND created_at>=?");
    // Measured before the indexes exist; the second figure is taken between createIndexes and
    // dropIndexes. The drop brings the schema back to its first state for the insert rounds.
    const double riskWithout = riskMs();
    createIndexes();
    std::printf("\nthe two risk counts with indexes on (tenant_id, severity) and (tenant_id, event_type):\n");
    plans();
    const double riskWith = riskMs();
    std::printf("risk dashboard: %.2f ms without the two indexes, %.2f ms with them\n", riskWithout, riskWith);
    dropIndexes();

    // Insert cost, alternating without and with the two indexes so that neither side always runs on a warmer file.
    const int inserts = 20000;
    std::vector<double> with, without;
    // Each round leaves the table without the extra indexes, so the next one starts with the plain
    // measurement again. Three rounds give three samples per side.
    for (int round = 0; round < 3; ++round) {
        without.push_back(auditInsertMs(config, db, tenant, inserts));
        createIndexes();
        with.push_back(auditInsertMs(config, db, tenant, inserts));
        dropIndexes();
    }
    // Sorting puts the median of the three samples at index 1, so one unusually slow or fast round
    // doesn't decide the result.
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    // The rise is relative to the plain inserts: 100 ms without and 150 ms with the indexes gives
    // (1.5 - 1) * 100 = 50 %.
    std::printf(
        "\naudit insert of %d events (transactions of 100): without the two indexes %.1f ms, with them %.1f ms, "
        "rise %.1f %% (they would stay only at <= 10 %%)\n",
        inserts, without[1], with[1], (with[1] / without[1] - 1) * 100);
    return 0;
}
