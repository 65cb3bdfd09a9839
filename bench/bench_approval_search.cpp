// The approval search over 50 000 requests of one tenant, each with 3 nodes, 3 steps (the first a pending step of
// a role with 300 holders), 2 events and 1 carbon-copy row: an administrator's page of 100 and an approver's page
// of 100 (the approver is the carbon-copy recipient of every fifth request). The reference runs, in the same
// process, the same count and page statements and then, for each of the 100 rows, the reads of a detail (request,
// steps, role label, holders of the role, carbon copies, materials, nodes, node departments, dynamic actions,
// events), every statement prepared once, rows read into plain values. The figure printed is reference / ours
// (target at least 0.5).
#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_search.h"
#include "approval/vyrn_approval_snapshots.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>

namespace
{

// Each request brings ten rows (itself, 3 nodes, 3 steps, 2 events, 1 copy recipient), so the
// setup inserts 500,000 rows for them.
constexpr int kRequests = 50000;
// The holders take user ids 10 to 309. Some steps and copy rows below refer to them by fixed id,
// so a much smaller number would break those references.
constexpr int kHolders = 300;
// Page size asked for by both sides and also the row count each checks, so the data must fill the
// page at index 3.
constexpr int kPageRow = 100;

// Points at the directory object in main, which owns it and outlives the benchmarks.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
// The two callers, filled at the end of prepareTenant. They differ in user id and role and share
// tenant and corporation.
AuthUser g_admin;
AuthUser g_approver;

// Binds by position and runs the query. The setup stops on false, while the reference loop ignores
// the result and relies on its row count check at the end of each iteration.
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

// Builds the schema, then loads the users, the role and all requests in one transaction, and last
// fills the two callers. It must succeed before a benchmark runs, since they all read this data
// without changing it.
bool prepareTenant(QString* err)
{
    benchDatabaseConfig(&g_config, g_dir->path(), QStringLiteral("single"));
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
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                               "VALUES(1,'C1','C1',0,%1,%1)")
                    .arg(now)) ||
        !q.exec(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, status, created_at, "
                               "updated_at) VALUES('finance','Finance','tenant','C1',1,0,1,1)"))) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery user(conn), holder(conn), auditor(conn), request(conn), node(conn), step(conn), event(conn), cc(conn);
    user.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                                "created_at, updated_at) VALUES(?, 'C1', 1, ?, ?, ?, 0, 1, 1)"));
    // The role id is looked up by key inside the insert. If no role matches, the statement
    // succeeds and inserts nothing, so the finance role has to be inserted first.
    holder.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                                  "WHERE role_key='finance' AND tenant_id=1"));
    // This role is not inserted here: it has no tenant and must come from the fresh schema.
    auditor.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                                   "WHERE role_key='auditor' AND tenant_id IS NULL"));
    request.prepare(QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
        "requester_user_id, requester_username_snapshot, requester_name_snapshot, requester_display_snapshot, "
        "requester_organization_info_source, approval_scenario, policy_snapshot_json, status, payload_json, "
        "created_at, updated_at) VALUES('C1',1,?,'demo.request','demo',?,3,'req','Req','Req (req)','snapshot',"
        "'demo.request','{\"policySource\":\"built_in\"}',?,?,?,?)"));
    node.prepare(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                "created_at, updated_at) VALUES(?,?,'standard','workflow',?,1,1)"));
    step.prepare(QStringLiteral("INSERT INTO approval_step(request_id, node_id, level, actor_type, actor_ref, "
                                "actor_user_id, status, decided_by) VALUES(?,?,?,?,?,?,?,?)"));
    event.prepare(QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, created_at) "
                                 "VALUES(?,?,3,?)"));
    cc.prepare(QStringLiteral("INSERT INTO approval_cc_recipient(request_id, tenant_id, user_id, username_snapshot, "
                              "source, created_at) VALUES(?,1,?,'cc','workflow',1)"));
    // 1 administrator, 2 the approver (auditor), 3 the requester, 10.. the role's holders.
    if (!run(user, {1, "boss", "Boss", "admin"}, err) || !run(user, {2, "appr", "Appr", "user"}, err) ||
        !run(auditor, {2}, err) || !run(user, {3, "req", "Req", "user"}, err))
        return false;
    for (int i = 0; i < kHolders; ++i) {
        // Padding makes the names sort like the ids: holder000 is user 10 and holder299 is user
        // 309.
        if (!run(user, {10 + i, QStringLiteral("holder%1").arg(i, 3, 10, QLatin1Char('0')), "Holder", "user"}, err) ||
            !run(holder, {10 + i}, err))
            return false;
    }
    // A typed null, bound as SQL NULL. It leaves the user empty on the role step and the decider
    // empty on all steps.
    const QVariant noUser(QMetaType::fromType<qint64>());
    for (int r = 0; r < kRequests; ++r) {
        const QString id = QStringLiteral("REQ%1").arg(r, 6, 10, QLatin1Char('0'));
        // One request in ten is approved, which gives 5,000 approved and 45,000 pending.
        const QString status = r % 10 == 0 ? QStringLiteral("approved") : QStringLiteral("pending");
        // The integer division gives three neighbouring requests the same creation time: r = 0, 1
        // and 2 all get 1000, and r = 3 gets 1001. The page order therefore depends on the id as
        // the second sort key.
        if (!run(request,
                 {id, QStringLiteral("T%1").arg(r), status, QStringLiteral("{\"n\":%1}").arg(r), 1000 + r / 3,
                  1000 + r / 3},
                 err))
            return false;
        QVariant nodes[3];
        for (int n = 0; n < 3; ++n) {
            if (!run(node, {id, 1000 * (n + 1), n == 0 ? "pending" : "waiting"}, err))
                return false;
            // Kept for the steps below, each of which belongs to one of the three nodes.
            nodes[n] = node.lastInsertId();
        }
        // Ids 11 and 12 belong to holder001 and holder002, as holder ids start at 10. The copy row
        // goes to the approver for r = 0, 5, 10 and so on, 10,000 requests in all, and otherwise
        // to user 13.
        if (!run(step, {id, nodes[0], 1000, "role", "finance", noUser, "pending", noUser}, err) ||
            !run(step, {id, nodes[1], 2000, "user", "holder001", 11, "waiting", noUser}, err) ||
            !run(step, {id, nodes[2], 3000, "user", "holder002", 12, "waiting", noUser}, err) ||
            !run(event, {id, "submitted", 1000 + r / 3}, err) || !run(event, {id, "commented", 1000 + r / 3}, err) ||
            !run(cc, {id, r % 5 == 0 ? 2 : 13}, err))
            return false;
    }
    // Planner statistics are gathered once the tables are full, so the service and the reference
    // plan on the same figures.
    if (!q.exec(QStringLiteral("COMMIT")) || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = q.lastError().text();
        return false;
    }
    g_admin.userId = 1;
    g_admin.tenantId = 1;
    g_admin.corpId = QStringLiteral("C1");
    g_admin.role = QStringLiteral("admin");
    // Copying keeps the tenant and corporation equal. The auditor role of user 2 is stored in
    // user_role, so the role field here stays "user".
    g_approver = g_admin;
    g_approver.userId = 2;
    g_approver.role = QStringLiteral("user");
    return true;
}

// Times approvalSrh alone: the service and the request body are built once, before the loop. The
// page index 3 matches the offset of 3 * 100 = 300 in referencePage, so both skip the same number
// of rows.
void searchPage(benchmark::State& state, const AuthUser& caller)
{
    VyrnApprovalService service(g_config, g_db->database());
    const QJsonObject body{{"corpId", "C1"}, {"pageRow", kPageRow}, {"pageIdx", 3}};
    for (auto _ : state) {
        QString err;
        int status = 200;
        const QJsonObject page = service.approvalSrh(caller, body, &err, &status);
        // A short page would look fast, so a wrong row count counts as an error just like a
        // message. After SkipWithError the loop has to be left, hence the return.
        if (!err.isEmpty() || page.value("rows").toArray().size() != kPageRow) {
            state.SkipWithError(qPrintable(QStringLiteral("search: %1").arg(err)));
            return;
        }
        benchmark::DoNotOptimize(page);
    }
}

void BM_SearchAdmin(benchmark::State& state)
{
    searchPage(state, g_admin);
}
void BM_SearchApprover(benchmark::State& state)
{
    searchPage(state, g_approver);
}

// The statement floor: the same count and page, then each row's detail reads, prepared once, values only.
void referencePage(benchmark::State& state, const AuthUser& caller)
{
    QSqlDatabase conn = g_db->database();
    QString where;
    QVariantList values;
    QString err;
    int status = 200;
    // The conditions come from the function in the search header, with an empty filter and tenant
    // 1, so the reference is not measured on a hand-written and possibly easier WHERE. values
    // holds the bindings in the order of the placeholders in where.
    if (!approvalSearchStatement(caller, 1, QJsonObject(), &where, &values, &err, &status)) {
        state.SkipWithError("conditions");
        return;
    }
    QSqlQuery count(conn), page(conn), request(conn), steps(conn), roleName(conn), holders(conn), cc(conn),
        materials(conn), nodes(conn), departments(conn), dynamics(conn), events(conn);
    // Set before the queries run. The rows are read once from first to last, so Qt need not keep
    // them for moving back.
    for (QSqlQuery* q : {&count, &page, &request, &steps, &roleName, &holders, &cc, &materials, &nodes, &departments,
                         &dynamics, &events})
        q->setForwardOnly(true);
    // The page statement puts LIMIT and OFFSET after the conditions, so their two values must
    // follow those of where. Preparing happens outside the timed loop.
    const bool prepared =
        count.prepare("SELECT COUNT(*) FROM approval_request WHERE " + where) &&
        page.prepare("SELECT approval_request.request_id FROM approval_request WHERE " + where +
                     " ORDER BY approval_request.created_at DESC, approval_request.id DESC LIMIT ? OFFSET ?") &&
        request.prepare("SELECT * FROM approval_request WHERE tenant_id=? AND request_id=? LIMIT 1") &&
        steps.prepare("SELECT * FROM approval_step WHERE request_id=? ORDER BY level, participant_order, id") &&
        roleName.prepare("SELECT name FROM role WHERE role_key=? AND status=0 LIMIT 1") &&
        holders.prepare(approval_sql::roleCandidatesSql) &&
        cc.prepare("SELECT * FROM approval_cc_recipient WHERE request_id=? ORDER BY created_at, id") &&
        materials.prepare("SELECT material_id, material_kind, text_value, name, mime_type, size, "
                          "public_share_visible, created_at FROM approval_material WHERE tenant_id=? AND "
                          "request_id=? ORDER BY CASE WHEN material_kind='note' THEN 0 ELSE 1 END, id") &&
        nodes.prepare("SELECT * FROM approval_node WHERE request_id=? ORDER BY node_order, id") &&
        departments.prepare("SELECT * FROM approval_node_department WHERE node_id=? ORDER BY id") &&
        dynamics.prepare("SELECT * FROM approval_dynamic_action WHERE request_id=? ORDER BY created_at, id") &&
        events.prepare("SELECT * FROM approval_event WHERE request_id=? ORDER BY created_at, id");
    if (!prepared) {
        state.SkipWithError("prepare failed");
        return;
    }
    // SQLite produces rows as they are stepped, so a result has to be read to its end for its full
    // cost to count.
    const auto drain = [](QSqlQuery& q) {
        int n = 0;
        while (q.next()) {
            benchmark::DoNotOptimize(q.value(0));
            ++n;
        }
        return n;
    };
    for (auto _ : state) {
        run(count, values, &err);
        drain(count);
        // Skips 300 rows and takes the next 100.
        run(page, values + QVariantList{kPageRow, 3 * kPageRow}, &err);
        // The ids are collected first, so the page statement is finished before the detail reads
        // begin.
        QStringList ids;
        while (page.next())
            ids.append(page.value(0).toString());
        // Each row costs 12 statements, three of them for the departments of its three nodes. With
        // the count and the page that makes 1,202 statements per iteration.
        for (const QString& id : ids) {
            run(request, {1, id}, &err);
            drain(request);
            run(steps, {id}, &err);
            drain(steps);
            // The key can be fixed because the one role step of every request names finance.
            run(roleName, {"finance"}, &err);
            drain(roleName);
            run(holders, {"finance", 1, "finance", 1}, &err);
            drain(holders);
            run(cc, {id}, &err);
            drain(cc);
            // The setup adds no materials, node departments or dynamic actions. Their statements
            // still run, since a detail has to ask for them to learn that there are none.
            run(materials, {1, id}, &err);
            drain(materials);
            run(nodes, {id}, &err);
            QList<qint64> nodeIds;
            while (nodes.next())
                nodeIds.append(nodes.value(0).toLongLong());
            for (qint64 n : nodeIds) {
                run(departments, {n}, &err);
                drain(departments);
            }
            run(dynamics, {id}, &err);
            drain(dynamics);
            run(events, {id}, &err);
            drain(events);
        }
        // Results of run are not checked one by one. A failed page statement shows up here as
        // missing ids, with the last error in the message.
        if (ids.size() != kPageRow) {
            state.SkipWithError(qPrintable(QStringLiteral("reference page: %1 rows %2").arg(ids.size()).arg(err)));
            return;
        }
    }
}

void BM_ReferenceAdmin(benchmark::State& state)
{
    referencePage(state, g_admin);
}
void BM_ReferenceApprover(benchmark::State& state)
{
    referencePage(state, g_approver);
}

// The repetitions make the library compute the median that MedianReporter picks up. Real time is
// used so that waiting on the disk counts as well as processor time.
BENCHMARK(BM_SearchAdmin)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceAdmin)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchApprover)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceApprover)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark for the summary in main and still prints the usual console
// table.
class MedianReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Single repetitions and other aggregates are passed over. A failed benchmark leaves
            // no entry, which main takes as a missing result.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Keyed by the bare function name, such as BM_SearchAdmin, without the suffixes for
    // repetitions and real time. The values are in the unit of the registration, here
    // milliseconds.
    std::map<std::string, double> median;
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_approval_search: no temporary directory\n");
        return 1;
    }
    // Must be set before prepareTenant, which places the database under this path.
    g_dir = &dir;
    QString err;
    if (!prepareTenant(&err)) {
        std::fprintf(stderr, "bench_approval_search: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    // Takes the library's own options out of the arguments, for instance a filter for the
    // benchmarks to run.
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bool ok = true;
    for (const char* who : {"Admin", "Approver"}) {
        // The names are put together from the registered functions, so renaming one means changing
        // this too. A missing key yields 0, which the check below treats as no result.
        const double ours = reporter.median[std::string("BM_Search") + who];
        const double reference = reporter.median[std::string("BM_Reference") + who];
        // Both figures are needed for a ratio: 24 ms for the reference and 40 ms for ours give
        // 0.60. If a benchmark failed or was filtered out, no line is printed and the exit code is
        // 1.
        if (ours > 0 && reference > 0)
            std::printf("approval search, %s page of %d over %d requests: ours %.2f ms, statement floor %.2f ms, "
                        "ratio reference / ours %.2f (target at least 0.5)\n",
                        who, kPageRow, kRequests, ours, reference, reference / ours);
        else
            ok = false;
    }
    // Closed while the temporary directory still exists, since dir removes the files when main
    // returns.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return ok ? 0 : 1;
}
