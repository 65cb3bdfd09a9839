// Cost of the permission check on a protected request, and of the bulk source-IP whitelist write. The check runs
// for ordinary users of a tenant with 300 roles and 3 roles per user, at 1 000, 10 000 and 100 000 users (100 000
// checks per run, random user and key); the reference is the 1 000-user tenant. It also prints the query plan of
// the check and the time one bulk whitelist update of 1 000 explicit users holds the write transaction.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "org/vyrn_permission.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures permission checks on three SQLite databases that differ only in their number of users,
// and then one bulk write. main first reads the grantable keys into g_keys, and prepareTenant
// needs them to fill each database and the matching entry in g_tenants. The benchmark, printPlan
// and printBulkWhitelist then work on those shared entries and must not run before them.
// MedianReporter collects the figures from which main computes the final ratio.
constexpr int kRoles = 300;
constexpr int kRolesPerUser = 3;
constexpr int kChecks = 100000;

// Keeps the connection open for the whole run, along with a ready caller for each user, so the
// timed loop does not have to load users.
struct Tenant {
    VyrnConfig config;
    std::unique_ptr<VyrnDb> db;
    std::vector<AuthUser> users;
};
// References into a std::map stay valid when further tenants are added. main clears the map
// itself, while the directory holding the database files still exists.
std::map<int, Tenant> g_tenants;
std::vector<QString> g_keys;
QTemporaryDir* g_dir = nullptr;

bool run(QSqlQuery& q, const QVariantList& values, QString* err)
{
    // Binds by position, so the values have to follow the order of the question marks. The same
    // prepared query is run again and again with new values.
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

bool exec(QSqlDatabase db, const QString& sql, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

bool prepareTenant(int users, QString* err)
{
    Tenant& t = g_tenants[users];
    t.config.nodeId = QStringLiteral("node-bench");
    t.config.dataRoot = g_dir->path() + QStringLiteral("/data");
    t.config.dbPath = g_dir->path() + QStringLiteral("/perm-%1.db").arg(users);
    t.config.tenant.mode = QStringLiteral("single");
    t.config.tenant.corpId = QStringLiteral("C1");
    t.config.supervision.role = QStringLiteral("none");
    {
        // A separate object creates the schema and is gone before the lasting connection is
        // opened.
        VyrnDb init(t.config);
        if (!init.initFreshSchema(err))
            return false;
    }
    t.db = std::make_unique<VyrnDb>(t.config);
    if (!t.db->open(err))
        return false;
    QSqlDatabase conn = t.db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The roles, users and callers below carry tenant id 1 as a literal and count on this row
    // getting it. BEGIN puts all following inserts in one transaction; otherwise each of several
    // hundred thousand rows would be committed on its own.
    if (!exec(conn, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                   "VALUES('C1','C1',0,%1,%1)").arg(now), err) ||
        !exec(conn, QStringLiteral("BEGIN"), err))
        return false;

    // A fixed seed per size produces the same roles and assignments on every run.
    std::mt19937 rng(users);
    QSqlQuery role(conn), grant(conn), user(conn), assign(conn);
    role.prepare(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, "
                                "created_at, updated_at) VALUES(?, ?, 'tenant', 'C1', 1, 0, 0, ?, ?)"));
    // The random pick can hit the same key twice for one role, and OR IGNORE drops the repeat. A
    // role therefore ends up with one to three different keys, and a user likewise with one to
    // three roles.
    grant.prepare(QStringLiteral("INSERT OR IGNORE INTO role_permission(role_id, permission_key) VALUES(?, ?)"));
    user.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                "updated_at) VALUES('C1', 1, ?, 'user', 0, ?, ?)"));
    assign.prepare(QStringLiteral("INSERT OR IGNORE INTO user_role(user_id, role_id) VALUES(?, ?)"));
    std::vector<qint64> roleIds;
    for (int r = 0; r < kRoles; ++r) {
        if (!run(role, {QStringLiteral("role%1").arg(r), QStringLiteral("Role %1").arg(r), now, now}, err))
            return false;
        roleIds.push_back(role.lastInsertId().toLongLong());
        for (int k = 0; k < 3; ++k) {
            if (!run(grant, {roleIds.back(), g_keys[rng() % g_keys.size()]}, err))
                return false;
        }
    }
    for (int u = 0; u < users; ++u) {
        if (!run(user, {QStringLiteral("user%1").arg(u), now, now}, err))
            return false;
        AuthUser caller;
        // The row id has to be read before the next user is inserted. It serves both as the
        // caller's id and as the key of the role assignments.
        caller.userId = user.lastInsertId().toLongLong();
        caller.tenantId = 1;
        caller.corpId = QStringLiteral("C1");
        caller.role = QStringLiteral("user");
        t.users.push_back(caller);
        for (int k = 0; k < kRolesPerUser; ++k) {
            if (!run(assign, {caller.userId, roleIds[rng() % roleIds.size()]}, err))
                return false;
        }
    }
    // ANALYZE runs on the committed rows, so that SQLite's planner has real table statistics for
    // the checks and for printPlan.
    return exec(conn, QStringLiteral("COMMIT"), err) && exec(conn, QStringLiteral("ANALYZE"), err);
}

void BM_HasPermission(benchmark::State& state)
{
    Tenant& t = g_tenants[int(state.range(0))];
    VyrnPermissionService service(t.config, t.db->database());
    // The same seed in every repetition means that each one asks for the same users and keys in
    // the same order, so repetitions differ only in speed.
    std::mt19937 rng(7);
    int granted = 0;
    for (auto _ : state) {
        const AuthUser& caller = t.users[rng() % t.users.size()];
        QString err;
        granted += service.hasPermission(caller, g_keys[rng() % g_keys.size()], &err);
        // Only this prefix marks a check that could not be carried out; any other text in err does
        // not stop the run. err is new in each pass, so an old message cannot end it.
        if (err.startsWith(QLatin1String("permission_check_failed"))) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
    }
    state.counters["granted"] = granted;
}
// The fixed iteration count keeps the number of checks equal for all sizes. The repetitions are
// what makes the library produce the median that MedianReporter waits for, and UseRealTime makes
// it wall time.
BENCHMARK(BM_HasPermission)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(kChecks)->Repetitions(3)->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Single repetitions and the other aggregates, such as the mean, are passed over here.
            // A run that failed leaves no entry, which main later notices as a missing size.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;  // run name -> ns per check
};

// The plan of the ordinary-account check must look both composite keys up, never scan them.
void printPlan()
{
    // Uses the largest tenant, so its database must have been prepared. The statement is only
    // explained, not executed, so the bound user and key need not exist.
    QSqlQuery q(g_tenants[100000].db->database());
    q.prepare(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0 "
        "JOIN role_permission rp ON rp.role_id=r.id WHERE ur.user_id=? AND rp.permission_key=? AND "
        "(r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) LIMIT 1"));
    q.addBindValue(1);
    q.addBindValue(QStringLiteral("audit:read"));
    q.addBindValue(1);
    q.exec();
    QStringList lines;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable text of each step.
    while (q.next())
        lines << q.value(3).toString();
    const QString plan = lines.join(QStringLiteral(" | "));
    // SQLite gives these automatic names to the indexes behind the primary keys. Both must appear
    // and no step may be a SCAN; a NO is printed but does not change the exit code.
    const bool ok = plan.contains(QLatin1String("sqlite_autoindex_user_role_1")) &&
                    plan.contains(QLatin1String("sqlite_autoindex_role_permission_1")) &&
                    !plan.contains(QLatin1String("SCAN"));
    std::printf("check plan: %s\nprimary keys of user_role and role_permission used: %s\n", qPrintable(plan),
                ok ? "yes" : "NO");
}

// One bulk update of 1 000 explicit users: the whole call, whose write transaction is the bulk of it.
void printBulkWhitelist()
{
    Tenant& t = g_tenants[1000];
    VyrnConfig config = t.config;
    QJsonArray ids;
    for (const AuthUser& u : t.users)
        ids.append(double(u.userId));
    // Borrows the id of an ordinary user. Only this struct says admin, as the row in app_user
    // still has the role user.
    AuthUser admin;
    admin.userId = t.users.front().userId;
    admin.tenantId = 1;
    admin.corpId = QStringLiteral("C1");
    admin.username = QStringLiteral("bench-admin");
    admin.role = QStringLiteral("admin");
    const QJsonObject body{{QStringLiteral("ipWhitelist"), QJsonArray{"10.0.0.1", "10.0.*", "fe80::*"}},
                           {QStringLiteral("userIds"), ids}};
    VyrnPermissionService service(config, t.db->database());
    // The first round meets users without whitelist entries, the second repeats the same body over
    // the entries just written, so both the insert and the update path are timed.
    for (int round = 1; round <= 2; ++round) {
        QString err;
        int status = 0;
        QElapsedTimer timer;
        timer.start();
        const QJsonObject reply = service.userIpWhitelistUpdate(admin, body, &err, &status);
        const qint64 ms = timer.elapsed();
        std::printf("bulk whitelist of %d users (%s): %lld ms, status %d %s (target under 1000 ms)\n",
                    int(ids.size()), round == 1 ? "insert" : "update", static_cast<long long>(ms), status,
                    qPrintable(err));
        benchmark::DoNotOptimize(reply);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_permission: no temporary directory\n");
        return 1;
    }
    {
        // The tenant keys of the catalogue are the keys asked for.
        VyrnConfig probe;
        // A separate small database that serves only to read the catalogue; it is closed at the
        // end of the block. An empty key list would make the modulo in prepareTenant divide by
        // zero.
        probe.dbPath = dir.path() + QStringLiteral("/catalogue.db");
        VyrnDb init(probe);
        if (!init.initFreshSchema(&err) || !init.open(&err)) {
            std::fprintf(stderr, "bench_permission: setup failed: %s\n", qPrintable(err));
            return 1;
        }
        QSqlQuery q(init.database());
        q.exec(QStringLiteral("SELECT permission_key FROM permission WHERE assignable_scope='tenant'"));
        while (q.next())
            g_keys.push_back(q.value(0).toString());
    }
    for (int users : {1000, 10000, 100000}) {
        if (!prepareTenant(users, &err)) {
            std::fprintf(stderr, "bench_permission: setup of %d users failed: %s\n", users, qPrintable(err));
            return 1;
        }
    }
    printPlan();
    // Takes the library's own flags out of argv. A filter that leaves out one of the three sizes
    // ends in the missing-run message below.
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto find = [&](int users) {
        for (const auto& [name, ns] : reporter.median) {
            // The full name is like BM_HasPermission/1000/iterations:100000/repeats:3/real_time.
            // The slash after the number keeps 1000 from also matching 10000 and 100000.
            if (name.find("BM_HasPermission/" + std::to_string(users) + "/") == 0)
                return ns;
        }
        return 0.0;
    };
    const double small = find(1000);
    const double mid = find(10000);
    const double large = find(100000);
    // Zero is what find returns for an absent run, and stopping here also keeps the ratio below
    // from dividing by it.
    if (small <= 0 || mid <= 0 || large <= 0) {
        std::fprintf(stderr, "bench_permission: a run is missing\n");
        return 1;
    }
    // The medians are in nanoseconds, so 5200 prints as 5.2 us. If 1k users take 5000 and 100k
    // users take 6000, the ratio is 1.20.
    std::printf("median per check: 1k users %.1f us, 10k users %.1f us (target under 100 us), 100k users %.1f us\n",
                small / 1000, mid / 1000, large / 1000);
    std::printf("ratio 100k users / 1k users: %.2f (target at most 1.5)\n", large / small);
    // Comes after all measured checks, so its writes to the 1 000-user database cannot influence
    // the reference figure.
    printBulkWhitelist();
    g_tenants.clear();
    return 0;
}
