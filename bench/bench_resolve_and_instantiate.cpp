// Policy resolution and workflow instantiation as a submission runs them, inside its write transaction: a
// three-level enterprise policy (a named approver, a named department's leader, a role) for a requester with 20
// countersign departments (20 different leaders) and 20 carbon-copy users, over a tenant of 5 000 users and 200
// departments. Each round inserts the request row, resolves, instantiates and rolls back. The reference runs the
// same lookups and inserts with bare statements prepared once, in the same process; the figure printed is
// reference / ours (target at least 0.5).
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

namespace {

// Fills a temporary SQLite database with one tenant, then times two ways of building the same
// approval workflow on one shared connection. prepareTenant has to run first, because both
// benchmark functions read the globals it sets: the open database, the configuration and the
// payload. Each round opens a transaction, inserts a request under a fresh number from g_rounds,
// writes the workflow rows and rolls back, so later rounds start from the same tables.
// MedianReporter picks the median times out of the library's reports, and main divides them after
// the run.
constexpr int kUsers = 5000;
constexpr int kDepartments = 200;
// The departments asked for are dept_d100 onwards, so with 200 departments this can be at most
// 100. The row check 23/21/20 in BM_ResolveAndInstantiate is a literal and must change together
// with this value.
constexpr int kCountersign = 20;
// Copies are u300 onwards, and the reference looks them up with a statement that demands the
// auditor role, which ids up to 400 hold. More than 101 copies would run past that range.
constexpr int kCopies = 20;

QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
QJsonObject g_payload;
QString g_payloadText;
constexpr qint64 kRequester = kUsers;

// Binds by position and executes a statement prepared earlier, so values must follow the order of
// the question marks. An invalid QVariant is bound as NULL. The timed loops leave err out.
bool run(QSqlQuery& q, const QVariantList& values, QString* err = nullptr)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        if (err)
            *err = q.lastError().text();
        return false;
    }
    return true;
}

// err must not be null, since some failure paths write straight through it.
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
    if (!q.exec(QStringLiteral("BEGIN")) ||
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                               "VALUES('C1','C1',0,%1,%1)").arg(now))) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery dept(conn), user(conn), profile(conn), auditor(conn);
    dept.prepare(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at) "
                                "VALUES('C1', 1, ?, ?, ?, ?, 0, ?, 0, ?, ?)"));
    user.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                                "created_at, updated_at) VALUES(?, 'C1', 1, ?, ?, 'user', 0, ?, ?)"));
    profile.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                   "title_name, status, created_at, updated_at) VALUES('C1', 1, ?, ?, 'Staff', 0, ?, ?)"));
    // Looks the role up by key, so the schema must already hold a global auditor role. Without one
    // the SELECT yields no row, and the statement succeeds while granting nothing.
    auditor.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                                   "WHERE role_key='auditor' AND tenant_id IS NULL"));
    // Users 1..200 lead departments d0..d199 (d0 the top, d1..d9 below it, the rest below those); users 201..400
    // are auditors; the requester works in d15.
    for (qint64 id = 1; id <= kUsers; ++id) {
        if (!run(user, {id, QStringLiteral("u%1").arg(id), QStringLiteral("User %1").arg(id), now, now}, err))
            return false;
        // Leaders sit in the department they lead: id 1 gives d0 and id 200 gives d199. Higher ids
        // wrap around, so id 250 gives d50. The requester, id 5000, would land in d0 and is put in
        // d15 instead.
        const int d = id <= kDepartments ? int(id - 1) : int(id % kDepartments);
        if (!run(profile, {id, QStringLiteral("dept_d%1").arg(id == kRequester ? 15 : d), now, now}, err))
            return false;
        // Covers ids 1 to 400, so the department leaders hold the role as well. The reference
        // needs this for u6, the leader of d5, which it passes through the auditor lookup.
        if (id <= 2 * kDepartments && !run(auditor, {id}, err))
            return false;
    }
    for (int d = 0; d < kDepartments; ++d) {
        // d0 gets a NULL parent, which ends the chain. d1 to d9 hang below d0, and from d10 on the
        // last digit names the parent: d15 hangs below d5, while d10 and d120 hang directly below
        // d0.
        const QVariant parent = d == 0 ? QVariant(QMetaType::fromType<QString>())
                                       : QVariant(QStringLiteral("d%1").arg(d < 10 ? 0 : d % 10));
        if (!run(dept, {QStringLiteral("dept_d%1").arg(d), QStringLiteral("d%1").arg(d), parent,
                        QStringLiteral("Department %1").arg(d), d + 1, now, now},
                 err))
            return false;
    }
    // Three levels in this order: user u250, the leader of d5, the role admin. BM_BareStatements
    // does not parse this JSON but has the same three actors written into its code, so the two
    // must be changed together. ANALYZE runs once the rows are committed and gives SQLite's query
    // planner statistics for the filled tables.
    if (!q.exec(QStringLiteral(
            "INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, scenario_key, enabled, "
            "mandatory, levels_json, options_json, updated_at) VALUES('C1', 1, 'group.create', 'enterprise', "
            "'group.create', 1, 0, '[{\"actorType\":\"user\",\"actorRef\":\"u250\"},"
            "{\"actorType\":\"specified_department_leader\",\"actorRef\":\"d5\"},"
            "{\"actorType\":\"role\",\"actorRef\":\"admin\"}]', '{}', 1)")) ||
        !q.exec(QStringLiteral("COMMIT")) || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = q.lastError().text();
        return false;
    }
    QJsonArray departments, copies;
    for (int i = 0; i < kCountersign; ++i)
        departments.append(QStringLiteral("dept_d%1").arg(100 + i));
    for (int i = 0; i < kCopies; ++i)
        copies.append(QStringLiteral("u%1").arg(300 + i));
    g_payload = QJsonObject{{QStringLiteral("collaboration"),
                             QJsonObject{{QStringLiteral("countersignDepartmentIds"), departments},
                                         {QStringLiteral("ccUserIds"), copies}}}};
    g_payloadText = QString::fromUtf8(QJsonDocument(g_payload).toJson(QJsonDocument::Compact));
    return true;
}

const QString kInsertRequest = QStringLiteral(
    "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
    "requester_user_id, status, payload_json, created_at, updated_at, approval_scenario) "
    "VALUES('C1', 1, ?, 'group.create', 'group', 'T', ?, 'pending', ?, 1, 1, 'group.create')");

// Shared by both benchmarks and never reset, so a request id such as R17 is used once per process.
qint64 g_rounds = 0;

void BM_ResolveAndInstantiate(benchmark::State& state)
{
    QSqlDatabase conn = g_db->database();
    // Works on the same connection as the transaction, which lets it see the request row that is
    // not committed yet.
    VyrnApprovalService service(g_config, conn);
    QSqlQuery tx(conn), request(conn);
    request.prepare(kInsertRequest);
    for (auto _ : state) {
        const QString id = QStringLiteral("R%1").arg(++g_rounds);
        tx.exec(QStringLiteral("BEGIN IMMEDIATE"));
        run(request, {id, kRequester, g_payloadText});
        ResolvedApprovalPolicy resolved;
        QString err;
        int status = 200;
        // Resolution passes its levels to instantiation through resolved; when it fails, the &&
        // keeps instantiation from running without them.
        const bool ok = service.resolveApprovalPolicy(conn, QStringLiteral("C1"), 1, kRequester,
                                                      QStringLiteral("group.create"), g_payload, &resolved, &err,
                                                      &status, false) &&
                        service.instantiateWorkflow(1, id, resolved.levels, &err, &status);
        QSqlQuery count(conn);
        // Counts the whole tables, which works because they hold the rows of this one round:
        // earlier rounds were rolled back. It has to run before the ROLLBACK below.
        count.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM approval_step), (SELECT COUNT(*) FROM "
                                  "approval_node_department), (SELECT COUNT(*) FROM approval_cc_recipient)"));
        count.next();
        const QString rows = QStringLiteral("%1/%2/%3").arg(count.value(0).toInt()).arg(count.value(1).toInt())
                                 .arg(count.value(2).toInt());
        // Ends the open read, so that no SELECT is pending from this query when the connection
        // rolls back.
        count.finish();
        tx.exec(QStringLiteral("ROLLBACK"));
        // 23 steps are 3 policy levels plus 20 countersigners, 21 department rows are the one for
        // d5 plus the 20 countersign departments, and 20 are the copies. A run that wrote anything
        // else is reported as an error and yields no median.
        if (!ok || rows != QStringLiteral("23/21/20")) {
            state.SkipWithError(qPrintable(QStringLiteral("ours: %1 rows %2").arg(err, rows)));
            return;
        }
    }
}
// The medians that MedianReporter collects exist because of the repetitions. Wall time in
// microseconds is set on both benchmarks alike, so their figures can be divided.
BENCHMARK(BM_ResolveAndInstantiate)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same reads and writes with nothing around them: statements prepared once, values carried in locals, no
// JSON between the steps.
void BM_BareStatements(benchmark::State& state)
{
    QSqlDatabase conn = g_db->database();
    QSqlQuery tx(conn), request(conn), policy(conn), system(conn), requestRow(conn), approver(conn), leader(conn),
        department(conn), snapshot(conn), chain(conn), represented(conn), node(conn), step(conn), nodeDept(conn),
        cc(conn);
    // Forward-only reading spares Qt from caching rows. It has to be set before the statements
    // run, and the code below then moves with next() alone.
    for (QSqlQuery* q : {&policy, &system, &requestRow, &approver, &leader, &department, &snapshot, &chain,
                         &represented})
        q->setForwardOnly(true);
    // Stops at the first statement that fails to prepare. The benchmark is then skipped, no median
    // appears, and main returns 1.
    const bool prepared =
        request.prepare(kInsertRequest) &&
        policy.prepare(QStringLiteral("SELECT policy_id, levels_json, options_json, mandatory FROM "
                                      "approval_workflow_policy WHERE corp_id=? AND scope_type='enterprise' AND "
                                      "scenario_key=? AND enabled=1 AND tenant_id=? ORDER BY id DESC LIMIT 1")) &&
        system.prepare(QStringLiteral("SELECT policy_id, levels_json, options_json, mandatory FROM "
                                      "approval_workflow_policy WHERE corp_id='' AND scope_type='system' AND "
                                      "scenario_key=? AND enabled=1 AND tenant_id IS NULL ORDER BY id DESC LIMIT 1")) &&
        requestRow.prepare(QStringLiteral("SELECT approval_scenario, payload_json, requester_user_id FROM "
                                          "approval_request WHERE request_id=? AND tenant_id=?")) &&
        approver.prepare(QStringLiteral(
            "SELECT u.id, u.username, u.display_name FROM app_user u WHERE u.tenant_id=? AND u.username=? AND "
            "u.status=0 AND EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=u.id "
            "AND r.status=0 AND r.role_key='auditor') LIMIT 2")) &&
        leader.prepare(QStringLiteral("SELECT u.username FROM org_department od JOIN app_user u ON "
                                      "u.id=od.leader_user_id AND u.status=0 WHERE od.tenant_id=? AND od.status=0 AND "
                                      "od.dept_code=? LIMIT 2")) &&
        department.prepare(QStringLiteral(
            "SELECT d.department_id, d.dept_code, d.name, d.leader_revision, u.id, u.username, u.status FROM "
            "org_department d LEFT JOIN app_user u ON u.id=d.leader_user_id WHERE d.tenant_id=? AND "
            "d.department_id=? AND d.status=0")) &&
        snapshot.prepare(QStringLiteral(
            "SELECT u.username, u.display_name, d.name, p.title_name FROM app_user u LEFT JOIN user_org_profile p ON "
            "p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 LEFT JOIN org_department d ON "
            "d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 WHERE u.tenant_id=? AND "
            "u.id=?")) &&
        chain.prepare(QStringLiteral(
            "WITH RECURSIVE ch(depth, department_id, parent) AS (SELECT 0, d.department_id, d.parent_dept_code FROM "
            "user_org_profile p JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id "
            "WHERE p.tenant_id=? AND p.user_id=? UNION ALL SELECT c.depth+1, d.department_id, d.parent_dept_code FROM "
            "ch c JOIN org_department d ON d.tenant_id=? AND d.dept_code=c.parent) SELECT department_id FROM ch "
            "ORDER BY depth")) &&
        represented.prepare(QStringLiteral(
            "SELECT d.department_id, d.dept_code, d.name, d.leader_revision FROM org_department d WHERE "
            "d.tenant_id=? AND d.leader_user_id=? AND d.status=0 AND (d.department_id=? OR d.dept_code=?)")) &&
        node.prepare(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                    "workflow_version, created_at, updated_at) VALUES(?,?,?,?,?,1,?,?)")) &&
        step.prepare(QStringLiteral(
            "INSERT INTO approval_step(request_id, level, node_id, participant_order, source, actor_type, actor_ref, "
            "actor_user_id, actor_username_snapshot, actor_name_snapshot, actor_department_snapshot, "
            "actor_title_snapshot, actor_display_snapshot, actor_organization_info_source, status) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) &&
        nodeDept.prepare(QStringLiteral(
            "INSERT INTO approval_node_department(request_id, node_id, step_id, tenant_id, department_id, "
            "department_code_snapshot, department_name_snapshot, leader_user_id_snapshot, leader_username_snapshot, "
            "leader_name_snapshot, leader_display_snapshot, source, resolution_status, created_at) "
            "VALUES(?,?,?,1,?,?,?,?,?,?,?,?,'resolved',?)")) &&
        cc.prepare(QStringLiteral(
            "INSERT INTO approval_cc_recipient(request_id, tenant_id, user_id, username_snapshot, name_snapshot, "
            "display_snapshot, department_snapshot, title_snapshot, source, added_by_user_id, created_at) "
            "VALUES(?,1,?,?,?,?,?,?,'submission_collaboration',?,?)"));
    if (!prepared) {
        state.SkipWithError("prepare failed");
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (auto _ : state) {
        const QString id = QStringLiteral("R%1").arg(++g_rounds);
        tx.exec(QStringLiteral("BEGIN IMMEDIATE"));
        run(request, {id, kRequester, g_payloadText});
        // Resolution: the scenario row, the system row, then the three levels.
        run(policy, {QStringLiteral("C1"), QStringLiteral("group.create"), 1});
        policy.next();
        // The levels text is read but not parsed: the actors u250, d5 and admin are hard-coded
        // below.
        const QString levelsText = policy.value(1).toString();
        run(system, {QStringLiteral("group.create")});
        system.next();
        run(approver, {1, QStringLiteral("u250")});
        approver.next();
        const qint64 first = approver.value(0).toLongLong();
        // The level names a department by its code, so it takes two lookups: d5 gives the username
        // u6, and the approver statement turns u6 into id 6 while checking the auditor role.
        run(leader, {1, QStringLiteral("d5")});
        leader.next();
        run(approver, {1, leader.value(0).toString()});
        approver.next();
        const qint64 second = approver.value(0).toLongLong();
        // Instantiation: the request, its collaboration, the chain, then the rows.
        run(requestRow, {id, 1});
        requestRow.next();
        // Parses the text stored a moment ago instead of using g_payload, so the reference pays
        // for reading and decoding the payload too.
        const QJsonObject payload = QJsonDocument::fromJson(requestRow.value(1).toString().toUtf8()).object();
        const QJsonObject collaboration = payload.value(QStringLiteral("collaboration")).toObject();
        QList<qint64> leaders;
        QStringList departmentIds, codes, names;
        for (const QJsonValue& v : collaboration.value(QStringLiteral("countersignDepartmentIds")).toArray()) {
            run(department, {1, v.toString()});
            department.next();
            departmentIds << department.value(0).toString();
            codes << department.value(1).toString();
            names << department.value(2).toString();
            leaders << department.value(4).toLongLong();
            run(snapshot, {1, leaders.last()});
            snapshot.next();
        }
        QList<qint64> copies;
        for (const QJsonValue& v : collaboration.value(QStringLiteral("ccUserIds")).toArray()) {
            run(approver, {1, v.toString()});
            approver.next();
            copies << approver.value(0).toLongLong();
        }
        // Walks from the requester's department up through parent codes: d15, d5, d0, where the
        // NULL parent matches nothing and the recursion ends. The tenant is bound twice, once for
        // each half of the query.
        run(chain, {1, kRequester, 1});
        while (chain.next())
            benchmark::DoNotOptimize(chain.value(0));
        // Finds the department that the second approver stands for. Its row stays current until
        // the department insert further down reads it, so the statement must not be run again in
        // between.
        run(represented, {1, second, QStringLiteral("d5"), QStringLiteral("d5")});
        represented.next();
        // Captured by reference in both lambdas, so a node and its steps carry the same number. It
        // goes 1000, 2000, 3000, 4000 and may move on only after a node's steps are written.
        int order = 1000;
        const auto addNode = [&](const char* type, const char* source, const char* status) {
            run(node, {id, order, QString::fromLatin1(type), QString::fromLatin1(source), QString::fromLatin1(status),
                       now, now});
            return node.lastInsertId().toLongLong();
        };
        // Besides writing the step, it leaves the snapshot statement on the row of userId, and the
        // department inserts below read their leader columns from there. A userId of 0 stands for
        // the role admin, with no user id.
        const auto addStep = [&](qint64 nodeId, int position, const char* source, qint64 userId, const char* status) {
            if (userId > 0) {
                run(snapshot, {1, userId});
                snapshot.next();
            }
            run(step, {id, order, nodeId, position, QString::fromLatin1(source),
                       userId > 0 ? QStringLiteral("user") : QStringLiteral("role"),
                       userId > 0 ? snapshot.value(0).toString() : QStringLiteral("admin"),
                       userId > 0 ? QVariant(userId) : QVariant(), snapshot.value(0), snapshot.value(1),
                       snapshot.value(2), snapshot.value(3), snapshot.value(1), QStringLiteral("snapshot"),
                       QString::fromLatin1(status)});
            return step.lastInsertId().toLongLong();
        };
        qint64 n = addNode("standard", "workflow", "pending");
        addStep(n, 1, "workflow", first, "pending");
        order += 1000;
        n = addNode("standard", "workflow", "waiting");
        qint64 s = addStep(n, 1, "workflow", second, "waiting");
        // Combines two current rows: the department from represented and the leader's names from
        // the snapshot that addStep has just run.
        run(nodeDept, {id, n, s, represented.value(0), represented.value(1), represented.value(2), second,
                       snapshot.value(0), snapshot.value(1), snapshot.value(1), QStringLiteral("workflow"), now});
        order += 1000;
        n = addNode("countersign", "submission_collaboration", "waiting");
        for (int i = 0; i < leaders.size(); ++i) {
            s = addStep(n, i + 1, "submission_collaboration", leaders.at(i), "waiting");
            run(nodeDept, {id, n, s, departmentIds.at(i), codes.at(i), names.at(i), leaders.at(i), snapshot.value(0),
                           snapshot.value(1), snapshot.value(1), QStringLiteral("submission_collaboration"), now});
        }
        order += 1000;
        n = addNode("standard", "workflow", "waiting");
        addStep(n, 1, "workflow", 0, "waiting");
        for (const qint64 user : copies) {
            run(snapshot, {1, user});
            snapshot.next();
            run(cc, {id, user, snapshot.value(0), snapshot.value(1), snapshot.value(1), snapshot.value(2),
                     snapshot.value(3), kRequester, now});
        }
        benchmark::DoNotOptimize(levelsText);
        tx.exec(QStringLiteral("ROLLBACK"));
    }
}
BENCHMARK(BM_BareStatements)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints like the console reporter and keeps the medians for main, which reads them once
// RunSpecifiedBenchmarks has returned.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // With repetitions the library reports single runs and several aggregates; just the
            // median of a benchmark without errors is stored. The key is the bare function name,
            // without the suffixes that repetitions and real time add to the full name. The value
            // is in the benchmark's own unit, here microseconds per iteration.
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
        std::fprintf(stderr, "bench_resolve_and_instantiate: no temporary directory\n");
        return 1;
    }
    g_dir = &dir;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepareTenant(&err)) {
        std::fprintf(stderr, "bench_resolve_and_instantiate: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    // Library flags apply, so a filter that leaves out one benchmark leads to exit code 1 and no
    // ratio line.
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_ResolveAndInstantiate"];
    const double reference = reporter.median["BM_BareStatements"];
    // A median that is missing from the map reads as 0 through operator[], so this also guards the
    // division. With ours at 900 us and the reference at 540 us the ratio is 0.60; a higher ratio
    // means less overhead.
    if (ours > 0 && reference > 0)
        std::printf("resolve and instantiate, 3 levels + 20 countersign departments + 20 carbon copies: ours %.1f us, "
                    "bare statements %.1f us, ratio reference / ours %.2f (target at least 0.5)\n",
                    ours, reference, reference / ours);
    // The order matters: first the handle, then this thread's connections, and last the directory
    // holding the database file, which dir removes when main returns.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return ours > 0 && reference > 0 ? 0 : 1;
}
