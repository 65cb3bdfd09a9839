// The system diagnostics read (no HTTP) over 1,000,000 tasks in 10 tenants, 1,000,000 sessions and 100,000
// backend jobs, in node scope (platform administrator) and tenant scope (tenant administrator of a multi-tenant
// node). The reference runs the same counting statements, prepared once, on the same connection in the same run and
// builds nothing. Prints reference / service per scope (target >= 0.8) and the plan of every tenant-scope count;
// the program fails when a tenant-scope count scans its whole table.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "modules/vyrn_health.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

constexpr int kTenants = 10;
constexpr int kTasks = 1000000;
constexpr int kSessions = 1000000;
constexpr int kJobs = 100000;
constexpr int kRounds = 5;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Collects all statements first and then runs them in order inside one transaction. The order
// matters for app_user, which is selected from the tenant_corp rows inserted before it.
bool populate(QSqlDatabase db)
{
    // Recursive query that counts from 1 to its argument and is put in front of each bulk INSERT.
    // Its %1 is filled before the two strings are joined, so it does not clash with the %1 of the
    // INSERT.
    const QString series = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList sql;
    for (int t = 1; t <= kTenants; ++t)
        sql << QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                              "VALUES(%1, 'corp-%1', 'T', 0, 1, 1)")
                   .arg(t);
    // One administrator per tenant, whose user id equals the tenant id. The sessions below and the
    // tenant caller in main depend on that.
    sql << QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, "
                          "updated_at) SELECT id, corp_id, id, 'admin', 'admin', 0, 1, 1 FROM tenant_corp");
    // Tenant is 1 + i % 10 and status follows i % 4: task 7 belongs to tenant 8 with status 'R'.
    // Even numbers get 'F' or 'C', which the open-task count leaves out, so half of all tasks
    // count as open.
    sql << series.arg(kTasks) +
               QStringLiteral("INSERT INTO task(task_id, tenant_id, status, created_at, updated_at) SELECT 'T'||i, "
                              "1 + i % %1, CASE i % 4 WHEN 0 THEN 'F' WHEN 1 THEN 'W' WHEN 2 THEN 'C' ELSE 'R' END, "
                              "1, 1 FROM n")
                   .arg(kTenants);
    // Expiry is ten minutes ago, now or in ten minutes, by i % 3, and every fifth session is
    // revoked; for the others the CASE without ELSE gives NULL. Session 2 is live and belongs to
    // tenant 3, session 5 has the same expiry but is revoked. Live sessions stay live only for ten
    // minutes from the time read above.
    sql << series.arg(kSessions) +
               QStringLiteral("INSERT INTO auth_session(session_id, user_id, corp_id, tenant_id, token_hash, "
                              "created_at, last_seen_at, expires_at, revoked_at) SELECT 'S'||i, 1 + i % %1, "
                              "'corp-'||(1 + i % %1), 1 + i % %1, randomblob(32), 1, 1, %2 + (i % 3 - 1) * 600, "
                              "CASE WHEN i % 5 = 0 THEN 1 END FROM n")
                   .arg(kTenants)
                   .arg(now);
    // Tenant and status both follow i % 10, so tenant 1 has only queued jobs, tenant 2 only
    // running, tenant 3 only failed and the others only done, 10,000 jobs each.
    sql << series.arg(kJobs) +
               QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, "
                              "idempotency_key, status, created_at, updated_at) SELECT 'J'||i, 'tenant', "
                              "1 + i % %1, 'decrypt_on_download', 1 + i % %1, 'K'||i, CASE i % 10 WHEN 0 THEN "
                              "'queued' WHEN 1 THEN 'running' WHEN 2 THEN 'failed' ELSE 'done' END, 1, 1 FROM n")
                   .arg(kTenants);
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql)
        if (!run(db, s))
            return false;
    // Statistics are gathered after the commit, so the plans checked later are chosen for tables
    // of the real size.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

// The counting statements of one scope, prepared once; each run binds, steps and reads the count.
class Reference
{
  public:
    // A tenantId of 0 means node scope and adds no filter. In tenant scope the tenant placeholder
    // is the last one in every statement; runAll and plansUseIndexes both bind by that rule.
    Reference(QSqlDatabase db, qint64 tenantId) : tenantId_(tenantId)
    {
        const QString t = tenantId > 0 ? QStringLiteral(" AND tenant_id=?") : QString();
        // The plain task count has no condition of its own, so its tenant filter must open the
        // WHERE clause instead of extending it.
        const QString w = tenantId > 0 ? QStringLiteral(" WHERE tenant_id=?") : QString();
        add(db, QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status=?") + t, QStringLiteral("queued"));
        add(db, QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status=?") + t, QStringLiteral("running"));
        add(db, QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status=?") + t, QStringLiteral("failed"));
        // The empty value tells runAll that there is nothing to bind before the tenant.
        add(db, QStringLiteral("SELECT COUNT(*) FROM task") + w, {});
        add(db,
            QStringLiteral("SELECT COUNT(*) FROM task WHERE status NOT IN ('F', 'C', 'X', 'failed', 'cancelled', "
                           "'completed', 'expired')") +
                t,
            {});
        // SQLite evaluates the current time at each execution, so a statement prepared once still
        // compares with the present.
        add(db,
            QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL AND expires_at > "
                           "CAST(strftime('%s','now') AS INTEGER)") +
                t,
            {});
        add(db,
            QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE consumed_at IS NULL AND failed_at IS NULL "
                           "AND expires_at > CAST(strftime('%s','now') AS INTEGER)") +
                t,
            {});
    }
    // Binds the status first, where there is one, and then the tenant, matching the order of the
    // placeholders. A statement that fails adds nothing to the sum.
    qint64 runAll()
    {
        qint64 sum = 0;
        for (Statement& s : statements_) {
            if (!s.first.isNull())
                s.query->addBindValue(s.first);
            if (tenantId_ > 0)
                s.query->addBindValue(tenantId_);
            if (s.query->exec() && s.query->next())
                sum += s.query->value(0).toLongLong();
            // Ends the read, so that no statement stays open between runs.
            s.query->finish();
        }
        return sum;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const Statement& s : statements_)
            out << s.sql;
        return out;
    }

  private:
    struct Statement {
        QString sql;
        QVariant first;
        // Held by pointer, so the vector can move its entries when it grows while the prepared
        // query itself stays where it is.
        std::unique_ptr<QSqlQuery> query;
    };
    void add(QSqlDatabase db, const QString& sql, const QVariant& first)
    {
        Statement s{sql, first, std::make_unique<QSqlQuery>(db)};
        if (!s.query->prepare(sql))
            std::printf("prepare failed: %s\n", qPrintable(s.query->lastError().text()));
        statements_.push_back(std::move(s));
    }
    qint64 tenantId_ = 0;
    std::vector<Statement> statements_;
};

// Mean time of kRounds runs in seconds, not a median, so one slow round shows in the result.
double secondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// True when no tenant-scope count over a populated table reads the whole table, directly or by skipping through an
// index that does not lead with the tenant.
bool plansUseIndexes(QSqlDatabase db, const QStringList& statements)
{
    bool ok = true;
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        const int binds = sql.count(QLatin1Char('?'));
        // Only the last placeholder is the tenant and gets 3; one before it is a job status. A
        // statement with a single placeholder therefore gets just the tenant.
        for (int i = 0; i < binds; ++i)
            q.addBindValue(i + 1 < binds ? QVariant(QStringLiteral("queued")) : QVariant(qint64(3)));
        if (!q.exec()) {
            std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
        QStringList steps;
        while (q.next())
            steps << q.value(3).toString();
        // The steps are joined with "; " and the pattern below relies on it: it looks for a step
        // that consists of SCAN and one of the three table names, ended by a separator or the end
        // of the text. ANY( is how SQLite marks a skip-scan over a leading index column.
        const QString plan = steps.join(QStringLiteral("; "));
        // A full read of a big table; challenges are few and short-lived, so their scan is only shown.
        const bool scan =
            plan.contains(QRegularExpression(QStringLiteral("(^|; )SCAN (task|auth_session|backend_job)($|;)"))) ||
            plan.contains(QStringLiteral("ANY("));
        std::printf("  %-6s %s\n         %s\n", scan ? "SCAN" : "index", qPrintable(sql), qPrintable(plan));
        // One scan makes the result false, but the loop goes on so that all plans are printed.
        ok = ok && !scan;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QString err;
    if (!handle.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    std::printf("populating %d tasks, %d sessions, %d jobs in %d tenants...\n", kTasks, kSessions, kJobs, kTenants);
    if (!populate(db))
        return 1;

    AuthUser platform;
    platform.userId = 1;
    platform.username = QStringLiteral("root");
    platform.role = QStringLiteral("admin");
    platform.plane = QStringLiteral("platform");
    // The ids and the corp name must fit the rows made by populate, where tenant 3 is 'corp-3' and
    // its administrator is user 3.
    AuthUser tenantAdmin;
    tenantAdmin.userId = 3;
    tenantAdmin.tenantId = 3;
    tenantAdmin.corpId = QStringLiteral("corp-3");
    tenantAdmin.username = QStringLiteral("admin");
    tenantAdmin.role = QStringLiteral("admin");

    bool ok = true;
    std::printf("tenant-scope plans:\n");
    Reference tenantReference(db, 3);
    // The call stands before && ok so that it runs whatever ok already holds.
    ok = plansUseIndexes(db, tenantReference.texts()) && ok;

    struct Scope {
        const char* name;
        const AuthUser* caller;
        qint64 tenantId;
    };
    for (const Scope& s : {Scope{"node", &platform, 0}, Scope{"tenant", &tenantAdmin, 3}}) {
        Reference reference(db, s.tenantId);
        VyrnSystemDiagnosticsService service(config, db);
        QString readErr;
        int status = 0;
        // This untimed read checks that the service answers for the caller and warms the caches;
        // the timed reads below ignore their errors because of it.
        const QJsonObject reply = service.read(*s.caller, {}, &readErr, &status);
        // Missing storage usage is accepted, since the comparison is about the counts; the result
        // line then carries a note. Any other status but 200 ends the program.
        if (status != 200 && readErr != QLatin1String("storage_usage_not_built")) {
            std::printf("%s scope read failed: %d %s\n", s.name, status, qPrintable(readErr));
            return 1;
        }
        // One untimed pass, so that the reference starts as warm as the service.
        reference.runAll();
        const double tRef = secondsOf([&] { reference.runAll(); });
        const double tService = secondsOf([&] {
            QString e;
            int st = 0;
            service.read(*s.caller, {}, &e, &st);
        });
        std::printf("%-6s scope: reference %.1f ms, service %.1f ms, ratio %.3f (target >= 0.8)%s\n", s.name,
                    tRef * 1e3, tService * 1e3, tRef / tService,
                    status == 200 ? "" : " [tenant storage usage not available: counts only]");
    }
    // Exit code 2 stands for a failed plan check, 1 for setup or read errors. A ratio below the
    // target is only printed.
    return ok ? 0 : 2;
}
