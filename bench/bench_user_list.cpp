// The administrators' user list: one 500-row page of a tenant with 10 000 users in departments four levels deep, 200
// department leaders and a source-IP whitelist for every tenth user. Ours is VyrnAdminService::userSrh in process
// (tenant reconciliation included); the reference is the page SELECT plus, per row, the same four lookups (the
// department chain level by level, the leaderships, the whitelist row, the quota figures) as raw statements
// prepared once, on the same file in the same run. The printed ratio reference / ours should stay at 0.5 or above.
#include "admin/vyrn_admin_service.h"
#include "bench_median_reporter.h"
#include "bench_quota_db.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_account_storage.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kUsers = 10000;
// User i leads department i of the list of all departments, so this may not exceed the 340 that
// seedDepartments() creates.
constexpr int kLeaders = 200;
constexpr int kPageRow = 500;
// Counted from zero: the page starts at row 7 * 500 = 3500, so kUsers has to be at least 4000 for
// a full page.
constexpr int kPageIdx = 7;

VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
// Set by prepare(). User ids are taken to be consecutive from g_firstUser, so user number i has
// the id g_firstUser + i.
qint64 g_tenant = 0;
qint64 g_firstUser = 0;

// Four levels: 4 top departments, 4 children under each department above; 340 departments in all. Returns the
// codes of the deepest level.
bool seedDepartments(QSqlDatabase db, QStringList* leaves, QStringList* all, QString* err)
{
    // Builds the tree breadth-first, one level from the codes of the one before. The caller has to
    // provide the open transaction and must treat false as a failed setup.
    QSqlQuery dept(db);
    dept.prepare(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, "
                                "parent_dept_code, status, sort_order, created_at, updated_at) "
                                "VALUES('corp-q', ?, ?, ?, ?, ?, 0, 0, 1, 1)"));
    // A single null code stands for the root above the top level, so the first pass needs no
    // special loop.
    QStringList level{QString()};
    // The passes add 4, 16, 64 and 256 departments, 340 together; the last 256 are the leaves.
    for (int depth = 1; depth <= 4; ++depth) {
        QStringList next;
        for (const QString& parent : std::as_const(level)) {
            for (int i = 0; i < 4; ++i) {
                // A code spells out its path: L0, then L0-2, then L0-2-1, then L0-2-1-3.
                const QString code = (parent.isEmpty() ? QStringLiteral("L") : parent + QLatin1Char('-')) +
                                     QString::number(i);
                // Top departments get a NULL parent. Reading it back gives an empty string, which
                // is what ends the walk up the chain in the reference.
                const QVariant parentValue = parent.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : parent;
                if (!benchRun(dept, {g_tenant, QStringLiteral("dept_") + code, code, QStringLiteral("Dept ") + code,
                                     parentValue},
                              err))
                    return false;
                // Appending level by level puts the top departments at indexes 0 to 3 of all,
                // their children at 4 to 19, the third level at 20 to 83 and the leaves after
                // that.
                next << code;
                *all << code;
            }
        }
        level = next;
    }
    *leaves = level;
    return true;
}

bool prepare(const QString& dir, QString* err)
{
    // The corp id must equal the 'corp-q' written out in the SQL texts of this file and in
    // administrator().
    g_config.tenant.mode = QStringLiteral("single");
    g_config.tenant.corpId = QStringLiteral("corp-q");
    if (!benchBeginQuotaTenant(&g_config, dir, QStringLiteral("users.db"), kUsers, &g_db, &g_tenant, &g_firstUser,
                               err))
        return false;
    QSqlDatabase db = g_db->database();
    QStringList leaves, all;
    if (!seedDepartments(db, &leaves, &all, err))
        return false;
    // The three statements are prepared once and executed many times in the loop below. The
    // profile's sort_order is the user number, so the listing order is known: page 7 holds users
    // 3500 to 3999.
    QSqlQuery profile(db);
    profile.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                   "title_name, user_level, sort_order, created_at, updated_at) "
                                   "VALUES('corp-q', ?, ?, ?, 'Clerk', 3, ?, 1, 1)"));
    QSqlQuery leader(db);
    leader.prepare(QStringLiteral("UPDATE org_department SET leader_user_id=?, leader_revision=2 WHERE tenant_id=? "
                                  "AND dept_code=?"));
    QSqlQuery whitelist(db);
    whitelist.prepare(QStringLiteral(
        "INSERT INTO access_policy(tenant_id, corp_id, policy_id, policy_version, subject_type, subject_key, name, "
        "action_key, timezone, schedule_json, effect, conditions_json, enabled, priority, created_at, updated_at) "
        "VALUES(?, 'corp-q', ?, 1, 'user', ?, 'w', '*', 'UTC', '{}', 'deny', ?, 1, 10, 1, 1)"));
    for (int i = 0; i < kUsers; ++i) {
        // Relies on the ids having been handed out without gaps.
        const qint64 id = g_firstUser + i;
        const QString name = QStringLiteral("user%1").arg(i, 5, 10, QLatin1Char('0'));
        // The modulo spreads the users evenly over the 256 leaves: user 300 goes to leaf 44, and
        // each leaf gets 39 or 40 users.
        if (!benchRun(profile, {g_tenant, id, QStringLiteral("dept_") + leaves.at(i % leaves.size()), i}, err))
            return false;
        // Gives each of the first 200 users one department. User 5, for example, leads all.at(5),
        // which is L0-1, so the leaders cover the three upper levels and part of the leaves.
        if (i < kLeaders && !benchRun(leader, {id, g_tenant, all.at(i)}, err))
            return false;
        if (i % 10 == 0 &&
            !benchRun(whitelist, {g_tenant, QStringLiteral("USER-IP-ID-%1").arg(id), QString::number(id),
                                  QStringLiteral(R"({"username":"%1","sourceIpNotIn":["10.0.0.%2"]})")
                                      .arg(name)
                                      .arg(i % 250)},
                      err))
            return false;
    }
    QSqlQuery q(db);
    // The first user becomes the administrator that administrator() describes. The COMMIT ends the
    // transaction the rows were written in and runs only if the update succeeded.
    if (!q.exec(QStringLiteral("UPDATE app_user SET role='admin' WHERE id=%1").arg(g_firstUser)) ||
        !q.exec(QStringLiteral("COMMIT"))) {
        *err = q.lastError().text();
        return false;
    }
    // Run once all rows are in place, so the planner's statistics describe the full tables. The
    // result is not checked, since the queries work without statistics.
    q.exec(QStringLiteral("ANALYZE"));
    // Reconciling here keeps the first pass over freshly seeded data out of the timed iterations.
    return VyrnAccountStorageService(g_config, db).reconcileTenant(g_tenant, err);
}

// Has to match the user that prepare() promoted, so it is valid only after prepare() has set the
// tenant and the first id.
AuthUser administrator()
{
    AuthUser u;
    u.userId = g_firstUser;
    u.tenantId = g_tenant;
    u.corpId = QStringLiteral("corp-q");
    u.username = QStringLiteral("user00000");
    u.role = QStringLiteral("admin");
    return u;
}

void BM_UserListService(benchmark::State& state)
{
    const AuthUser caller = administrator();
    const QJsonObject body{{QStringLiteral("pageIdx"), kPageIdx}, {QStringLiteral("pageRow"), kPageRow}};
    for (auto _ : state) {
        // A new service per iteration, so nothing held in the object carries over and its
        // construction is part of the time.
        VyrnAdminService service(g_config, g_db->database());
        QString err;
        int status = 200;
        const QJsonObject page = service.userSrh(caller, body, &err, &status);
        // Exactly 500 rows are required, because a shorter page would mean fewer per-row lookups
        // and a figure that cannot be compared.
        if (!err.isEmpty() || page.value(QStringLiteral("rows")).toArray().size() != kPageRow) {
            state.SkipWithError(qPrintable(QStringLiteral("list failed: ") + err));
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}

// The tenant reconciliation the list runs first, alone.
void BM_UserListReconciliation(benchmark::State& state)
{
    for (auto _ : state) {
        QString err;
        // Uses the same database and tenant as the listing, so main() can subtract this median
        // from the service's to estimate the listing alone.
        if (!VyrnAccountStorageService(g_config, g_db->database()).reconcileTenant(g_tenant, &err)) {
            state.SkipWithError(qPrintable(QStringLiteral("reconciliation failed: ") + err));
            break;
        }
    }
}

void BM_UserListReference(benchmark::State& state)
{
    QSqlDatabase db = g_db->database();
    // One query object per statement, so all five stay prepared over the whole run and only
    // binding and execution are timed.
    QSqlQuery page(db), path(db), lead(db), white(db), quota(db);
    for (QSqlQuery* q : {&page, &path, &lead, &white, &quota})
        q->setForwardOnly(true);
    // The role subquery folds a user's roles into one column, and the LEFT JOINs keep users
    // without a profile or department. The code below reads by position: 0 is the username, 8 the
    // department code, 18 the user id.
    page.prepare(QStringLiteral(
        "SELECT u.username, u.email, u.display_name, u.role, u.status, u.mobile, "
        "(SELECT GROUP_CONCAT(r.role_key) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=u.id), "
        "p.department_id, d.dept_code, d.name, p.title_id, p.title_name, p.user_level, u.created_at, "
        "u.last_login_at, u.locked_until, u.failed_login_count, u.tenant_id, u.id "
        "FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id "
        "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id "
        "WHERE u.tenant_id=? AND u.status!=9 ORDER BY COALESCE(p.sort_order, u.id), u.username LIMIT ? OFFSET ?"));
    // Fetches a single level; the loop below repeats it with the parent's code until the top is
    // reached.
    path.prepare(QStringLiteral("SELECT name, parent_dept_code FROM org_department WHERE tenant_id=? AND "
                                "dept_code=? AND status=0"));
    lead.prepare(QStringLiteral("SELECT department_id, dept_code, name, parent_dept_code, leader_revision FROM "
                                "org_department WHERE tenant_id=? AND leader_user_id=? AND status=0 "
                                "ORDER BY sort_order, name, dept_code, department_id"));
    // Two ids are tried per user, one formed from the user id and one from the username.
    white.prepare(QStringLiteral("SELECT policy_id, conditions_json FROM access_policy WHERE tenant_id=? AND "
                                 "corp_id='corp-q' AND enabled=1 AND policy_id IN (?, ?)"));
    // TOTAL gives 0 where SUM would give NULL for a user without rows. A missing policy row still
    // leaves one result row, with NULL as the limit.
    quota.prepare(QStringLiteral(
        "SELECT (SELECT TOTAL(logical_size) FROM account_content_holding h WHERE h.tenant_id=? AND h.user_id=? AND "
        "h.state='active'), (SELECT TOTAL(reserved_bytes) FROM account_storage_reservation s WHERE s.tenant_id=? AND "
        "s.user_id=? AND s.state='active' AND s.expires_at>?), "
        "(SELECT limit_bytes FROM account_storage_policy WHERE tenant_id=? AND user_id=?)"));
    for (auto _ : state) {
        page.addBindValue(g_tenant);
        page.addBindValue(kPageRow);
        page.addBindValue(kPageIdx * kPageRow);
        if (!page.exec()) {
            state.SkipWithError("reference page failed");
            break;
        }
        // Only what the lookups need is copied, so the page statement can be finished before the
        // per-row statements start.
        struct Row {
            QString name, code;
            qint64 id;
        };
        QList<Row> rows;
        while (page.next())
            rows.append({page.value(0).toString(), page.value(8).toString(), page.value(18).toLongLong()});
        page.finish();
        // Collects something from the results so that they are really read; the number itself
        // means nothing.
        qint64 sum = 0;
        for (const Row& r : std::as_const(rows)) {
            QString code = r.code;
            // The guard stops after eight levels, so a loop among parent codes could not hang the
            // run. The seeded tree needs four passes, such as L0-2-1-3, L0-2-1, L0-2 and L0, after
            // which the code is empty.
            for (int guard = 0; !code.isEmpty() && guard < 8; ++guard) {
                path.addBindValue(g_tenant);
                path.addBindValue(code);
                if (!path.exec() || !path.next())
                    break;
                // Both columns must be read before finish(), which discards the current row.
                sum += path.value(0).toString().size();
                code = path.value(1).toString();
                path.finish();
            }
            // Needed for the break above, which skips the finish() inside the loop; after a normal
            // end it does nothing more.
            path.finish();
            lead.addBindValue(g_tenant);
            lead.addBindValue(r.id);
            lead.exec();
            while (lead.next())
                sum += lead.value(4).toLongLong();
            white.addBindValue(g_tenant);
            white.addBindValue(QStringLiteral("USER-IP-ID-%1").arg(r.id));
            white.addBindValue(QStringLiteral("USER-IP-") + r.name);
            white.exec();
            while (white.next())
                sum += white.value(1).toString().size();
            // Taken anew for each row, so reservations that have expired by then are left out of
            // the sum.
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            // The seven values follow the placeholders from left to right: tenant and user for the
            // holdings, tenant, user and time for the reservations, tenant and user for the
            // policy.
            for (const QVariant& v : QVariantList{g_tenant, r.id, g_tenant, r.id, now, g_tenant, r.id})
                quota.addBindValue(v);
            quota.exec();
            if (quota.next())
                sum += quota.value(0).toLongLong() + quota.value(1).toLongLong();
            quota.finish();
        }
        // Checked after the lookups, but a short page still ends the run before its time can pass
        // as a valid reference.
        if (rows.size() != kPageRow) {
            state.SkipWithError("reference short");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// Each benchmark runs 20 iterations in each of 3 repetitions. A single iteration is already a
// whole page with 500 rounds of lookups.
BENCHMARK(BM_UserListReference)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserListReconciliation)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserListService)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_user_list: no temporary directory\n");
        return 1;
    }
    // The schema file has to be chosen before prepare() sets up the database.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_user_list: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_UserListService"];
    const double reference = reporter.median["BM_UserListReference"];
    const double reconciliation = reporter.median["BM_UserListReconciliation"];
    // The service time must exceed the reconciliation time, or the difference would be no usable
    // divisor. With ours 50 ms, reconciliation 20 ms and reference 24 ms, the listing alone is 30
    // ms and its ratio 0.8.
    if (ours > reconciliation && reconciliation > 0 && reference > 0)
        std::printf("of which the tenant reconciliation %.3f ms; the listing alone %.3f ms, ratio reference / listing "
                    "%.3f\n",
                    reconciliation, ours - reconciliation, reference / (ours - reconciliation));
    // This ratio includes the reconciliation, which the reference does not perform; the same
    // figures give 24 / 50 = 0.48 here.
    if (ours > 0 && reference > 0)
        std::printf("user list page of %d rows in %d users: reference %.3f ms, ours %.3f ms, ratio reference / ours "
                    "%.3f (target >= 0.5)\n",
                    kPageRow, kUsers, reference, ours, reference / ours);
    // The global would otherwise outlive main() and with it the temporary directory, so the
    // database is closed here, before the thread's connections are released.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}
