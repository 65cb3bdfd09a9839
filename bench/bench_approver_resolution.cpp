// Approver resolution as submissions run it, under the database write lock: three levels (the requester's
// department leader, a named department's leader, and the leaders up to the holder of a title six departments
// above the requester's) over a tenant of 20 000 users and 2 000 departments, every leader an auditor. The
// reference runs the bare statements the resolution needs (profile-department join, department by code, the
// recursive chain, three auditor lookups), prepared once, in a loop in the same process; the figure printed is
// reference / ours (target at least 0.6).
#include "bench_schema.h"
#include "approval/vyrn_approval.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// Ids 1 to 2000 are the department leaders, 2001 is the requester, and the remaining 17,999 fill
// up random departments.
constexpr int kUsers = 20000;
constexpr int kDepartments = 2000;
constexpr int kChain = 7;  // c0 (top, the title holder's) .. c6 (the requester's own)

// Set by main to its local directory object, which stays alive for the whole run.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
// Set by prepareTenant to user 2001, who works in c6 at the bottom of the chain.
qint64 g_requester = 0;
// Parsed once during setup, so that reading the JSON is not part of the measured time.
QJsonArray g_levels;

bool run(QSqlQuery& q, const QVariantList& values, QString* err)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// Creates the tenant in one transaction: leaders with their departments first, then the other
// users. The row counts checked in both benchmarks follow from the shape built here, so a change
// to the chain or the titles has to be carried over to them.
bool prepareTenant(QString* err)
{
    g_config.nodeId = QStringLiteral("node-bench");
    g_config.dataRoot = g_dir->path() + QStringLiteral("/data");
    g_config.dbPath = g_dir->path() + QStringLiteral("/approval.db");
    g_config.tenant.mode = QStringLiteral("single");
    g_config.tenant.corpId = QStringLiteral("C1");
    g_config.supervision.role = QStringLiteral("none");
    g_config.auth.passwordPepper = QByteArrayLiteral("bench-password-pepper");
    g_config.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    {
        VyrnDb init(g_config);
        if (!init.initFreshSchema(err))
            return false;
    }
    g_db = std::make_unique<VyrnDb>(g_config);
    if (!g_db->open(err))
        return false;
    QSqlDatabase conn = g_db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery q(conn);
    // The insert names no id while the rows below use tenant 1, so this has to be the first row of
    // the table.
    if (!q.exec(QStringLiteral("BEGIN")) ||
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                               "VALUES('C1','C1',0,%1,%1)").arg(now))) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery dept(conn), user(conn), profile(conn), role(conn), auditor(conn);
    dept.prepare(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at) "
                                "VALUES('C1', 1, ?, ?, ?, ?, ?, ?, 0, ?, ?)"));
    user.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                                "created_at, updated_at) VALUES(?, 'C1', 1, ?, ?, 'user', 0, ?, ?)"));
    profile.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                   "title_name, status, created_at, updated_at) VALUES('C1', 1, ?, ?, ?, 0, ?, ?)"));
    // Inserts nothing, without an error, if the schema has no auditor role that belongs to no
    // tenant.
    auditor.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                                   "WHERE role_key='auditor' AND tenant_id IS NULL"));
    // Users 1..2000 lead departments 0..1999 (codes c<n>); c0..c6 form the requester's chain, the rest hang below
    // random earlier departments. Every other user works in a random department.
    std::mt19937 random(7);
    for (int d = 0; d < kDepartments; ++d) {
        // The leader's id is one above the department number: c0 is led by user 1 and c6 by user
        // 7.
        const qint64 leader = d + 1;
        const QString code = QStringLiteral("c%1").arg(d);
        // Department 3 gets c2 as its parent, and department 7 gets one of c0 to c6. A parent has
        // a lower number in each case, so the tree has no cycle and every path ends at c0, which
        // has a null parent.
        QVariant parent;
        if (d > 0 && d < kChain)
            parent = QStringLiteral("c%1").arg(d - 1);
        else if (d >= kChain)
            parent = QStringLiteral("c%1").arg(random() % d);
        else
            parent = QVariant(QMetaType::fromType<QString>());
        // The leader is inserted before the department that refers to him. Just the leader of c0
        // gets the title VP, so a search for it from c6 must climb all seven departments.
        if (!run(user, {leader, QStringLiteral("lead%1").arg(d), QStringLiteral("Leader %1").arg(d), now, now}, err) ||
            !run(dept, {QStringLiteral("dept_") + code, code, parent, QStringLiteral("Department %1").arg(d), d,
                        leader, now, now},
                 err) ||
            !run(profile, {leader, QStringLiteral("dept_") + code, d == 0 ? QStringLiteral("VP") : QStringLiteral("Manager"),
                           now, now},
                 err) ||
            !run(auditor, {leader}, err))
            return false;
    }
    for (qint64 id = kDepartments + 1; id <= kUsers; ++id) {
        // The first user after the leaders is the requester and is placed in c6. The others draw a
        // department between 0 and 1999.
        const int d = id == kDepartments + 1 ? kChain - 1 : int(random() % kDepartments);
        if (!run(user, {id, QStringLiteral("user%1").arg(id), QStringLiteral("User %1").arg(id), now, now}, err) ||
            !run(profile, {id, QStringLiteral("dept_c%1").arg(d), QStringLiteral("Engineer"), now, now}, err))
            return false;
    }
    g_requester = kDepartments + 1;
    // Gives the planner statistics on the complete tables before either side is measured.
    if (!q.exec(QStringLiteral("COMMIT")) || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = q.lastError().text();
        return false;
    }
    // Level 1 leads to the leader of c6 (user 7), level 2 to the leader of c3 (user 4), and level
    // 3 to the leaders from c6 up to the VP at c0.
    g_levels = QJsonDocument::fromJson(R"([{"actorType":"department_leader"},
        {"actorType":"specified_department_leader","actorRef":"c3"},
        {"actorType":"approval_level_title","actorRef":"VP"}])").array();
    return true;
}

// Resolves the three prepared levels for the requester on each pass. The service is built once
// before the loop, so its construction is not measured.
void BM_ResolveApproverActors(benchmark::State& state)
{
    const VyrnApprovalService service(g_config, g_db->database());
    for (auto _ : state) {
        QJsonArray out;
        QString err;
        int status = 200;
        // One entry each for the first two levels and one per department of the chain make 2 + 7 =
        // 9. Any other number means that the work is not what the reference models, so the figure
        // is dropped.
        if (!service.resolveApproverActors(g_db->database(), 1, g_requester, g_levels, QJsonObject(), &out, &err,
                                           &status, false) ||
            out.size() != 2 + kChain) {
            state.SkipWithError(qPrintable(QStringLiteral("resolution: %1 (%2 entries)").arg(err).arg(out.size())));
            return;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ResolveApproverActors)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same reads with nothing around them: statements prepared once, rows read into plain values; the chain
// without the loop guard and without the leaders' status checks.
void BM_BareStatements(benchmark::State& state)
{
    QSqlDatabase conn = g_db->database();
    QSqlQuery ownLeader(conn), byCode(conn), chain(conn), auditorByName(conn);
    ownLeader.setForwardOnly(true);
    byCode.setForwardOnly(true);
    chain.setForwardOnly(true);
    auditorByName.setForwardOnly(true);
    // Prepared before the timed loop. The chain statement starts with the requester's department
    // at depth 0 and looks up one active parent per step; the step yields NULL above c0, which
    // ends the recursion. The CROSS JOIN makes SQLite read the chain first and fetch each
    // department by its row id, and the ordering by depth puts the requester's own department
    // first.
    const bool prepared =
        ownLeader.prepare(QStringLiteral(
            "SELECT u.username FROM user_org_profile rp JOIN org_department od ON od.tenant_id=rp.tenant_id AND "
            "od.department_id=rp.department_id AND od.status=0 JOIN app_user u ON u.tenant_id=rp.tenant_id AND "
            "u.id=od.leader_user_id AND u.status=0 WHERE rp.tenant_id=? AND rp.user_id=? LIMIT 1")) &&
        byCode.prepare(QStringLiteral(
            "SELECT u.username FROM org_department od JOIN app_user u ON u.tenant_id=od.tenant_id AND "
            "u.id=od.leader_user_id AND u.status=0 WHERE od.tenant_id=? AND od.status=0 AND od.dept_code=? LIMIT 2")) &&
        chain.prepare(QStringLiteral(
            "WITH RECURSIVE ch(depth, row_id) AS ("
            " SELECT 0, od.id FROM user_org_profile rp JOIN org_department od ON od.tenant_id=rp.tenant_id AND"
            " od.department_id=rp.department_id AND od.status=0 WHERE rp.tenant_id=? AND rp.user_id=? AND"
            " rp.status=0"
            " UNION ALL SELECT c.depth+1, (SELECT pd.id FROM org_department cd JOIN org_department pd ON"
            " pd.tenant_id=cd.tenant_id AND pd.dept_code=cd.parent_dept_code AND pd.status=0 WHERE cd.id=c.row_id)"
            " AS next_id FROM ch c WHERE next_id IS NOT NULL)"
            " SELECT c.depth, d.leader_user_id, (SELECT u.username FROM app_user u WHERE u.id=d.leader_user_id),"
            " (SELECT u.display_name FROM app_user u WHERE u.id=d.leader_user_id), d.name,"
            " (SELECT lp.title_name FROM user_org_profile lp WHERE lp.tenant_id=? AND lp.user_id=d.leader_user_id),"
            " EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=d.leader_user_id AND"
            " r.status=0 AND r.role_key='auditor'), d.department_id, d.dept_code"
            " FROM ch c CROSS JOIN org_department d ON d.id=c.row_id WHERE d.leader_user_id IS NOT NULL"
            " ORDER BY c.depth")) &&
        auditorByName.prepare(QStringLiteral(
            "SELECT u.id, u.display_name FROM app_user u WHERE u.tenant_id=? AND u.username=? AND u.status=0 AND "
            "EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=u.id AND r.status=0 "
            "AND r.role_key='auditor') LIMIT 2"));
    if (!prepared) {
        state.SkipWithError("prepare failed");
        return;
    }
    QString err;
    for (auto _ : state) {
        QStringList names;
        int rows = 0;
        // Goes from the requester's profile to c6 and its leader, lead6.
        run(ownLeader, {1, g_requester}, &err);
        if (ownLeader.next())
            names << ownLeader.value(0).toString();
        run(byCode, {1, QStringLiteral("c3")}, &err);
        if (byCode.next())
            names << byCode.value(0).toString();
        // The tenant is bound twice, once for the requester's profile and once for the profiles
        // that hold the leaders' titles.
        run(chain, {1, g_requester, 1}, &err);
        while (chain.next()) {
            ++rows;
            // The first row is the requester's own department, so names becomes lead6, lead3,
            // lead6. That gives the three auditor lookups below, while the other rows are just
            // read through.
            if (rows == 1)
                names << chain.value(2).toString();
        }
        for (const QString& name : names) {
            run(auditorByName, {1, name}, &err);
            if (auditorByName.next())
                benchmark::DoNotOptimize(auditorByName.value(0).toLongLong());
        }
        // Checked on each pass: all 7 departments and all 3 names must have been found. This also
        // catches failed statements, whose results are not looked at above.
        if (rows != kChain || names.size() != 3) {
            state.SkipWithError("reference rows differ");
            return;
        }
    }
}
// Repeated and timed like the service benchmark, and in the same unit, so that the two medians can
// be divided.
BENCHMARK(BM_BareStatements)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Passes all results on to the console output and remembers the medians that main needs after the
// run.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // The median exists because the benchmarks are registered with repetitions. A run with
            // an error is left out, so its name is missing from the map.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_approver_resolution: no temporary directory\n");
        return 1;
    }
    g_dir = &dir;
    // Has to be in place before prepareTenant creates the schema.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepareTenant(&err)) {
        std::fprintf(stderr, "bench_approver_resolution: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Looked up by function name, in microseconds as registered. A benchmark that failed or was
    // filtered out reads as 0 here.
    const double ours = reporter.median["BM_ResolveApproverActors"];
    const double reference = reporter.median["BM_BareStatements"];
    // Guards the division as well: 300 us for the statements and 400 us for ours give 0.75, and
    // without both figures nothing is printed.
    if (ours > 0 && reference > 0)
        std::printf("approver resolution, 3 levels (7-department chain, 20k users, 2k departments): ours %.1f us, "
                    "bare statements %.1f us, ratio reference / ours %.2f (target at least 0.6)\n",
                    ours, reference, reference / ours);
    // The database object is dropped before the thread's connections are released, and both before
    // the directory is removed.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    // Success means that both benchmarks gave a figure. A ratio below the target still returns 0.
    return ours > 0 && reference > 0 ? 0 : 1;
}
