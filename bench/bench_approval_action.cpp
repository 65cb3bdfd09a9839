// The approval action engine: 1,000 approvals through the service (no HTTP), each of a request whose first node has
// two participants and whose second node waits; in half of them the other participant is still pending (the node
// stays open), in the other half it has approved already (the node is approved and the next one opens). The
// reference runs, in the same process and on the same connection, the writes such an approval cannot do without
// (step update, participant count, node update, next node and its steps, request update, journal, event, audit
// insert) with statements prepared once and one BEGIN IMMEDIATE each. Both are measured by the same SQLite trace:
// the total time of the 1,000 runs, and the summed time from each BEGIN to its COMMIT (the write-lock hold). The
// figures printed are reference / ours for both (targets at least 0.3 and 0.5).
#include "approval/vyrn_approval.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

// Requests per side and round. The index is padded to four digits in the request id, so 1000 gives
// 0000 to 0999, and an even count splits exactly into 500 requests whose node stays open and 500
// whose node completes.
constexpr int kApprovals = 1000;
// An approval uses up its request, so prepare creates a separate set for each round. An odd count
// gives median() a true middle value.
constexpr int kRounds = 3;

// Filled by prepare before a VyrnDb is built from it, then handed to the service in runOurs as
// well.
VyrnConfig g_config;
// Opened once by prepare. Both runs take their connection from it, so they work on the same file
// with the same settings.
std::unique_ptr<VyrnDb> g_db;

// Summed time from the start of each BEGIN to the end of its COMMIT or ROLLBACK on the traced connection.
struct LockHold {
    // Started once per run. It supplies the lock intervals in the trace callback and the total of
    // the whole run.
    QElapsedTimer clock;
    // Start of the open transaction on clock, or -1 when none is being timed.
    qint64 beganNs = -1;
    qint64 heldNs = 0;
};

// SQLite calls this for the two events registered below, and for both of them p is the prepared
// statement. STMT fires as a statement starts running and PROFILE as it finishes, so an interval
// covers the work of the COMMIT itself. The context is the caller's LockHold, which has to live
// until the trace is removed.
int traceHold(unsigned type, void* context, void* p, void*)
{
    auto* hold = static_cast<LockHold*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (!sql)
        return 0;
    // The prefix match also takes BEGIN IMMEDIATE. The comparison is case-sensitive and starts at
    // the first character, so a statement with leading blanks or in lower case would not be
    // counted.
    if (type == SQLITE_TRACE_STMT && qstrncmp(sql, "BEGIN", 5) == 0) {
        hold->beganNs = hold->clock.nsecsElapsed();
    } else if (type == SQLITE_TRACE_PROFILE && (qstrncmp(sql, "COMMIT", 6) == 0 || qstrncmp(sql, "ROLLBACK", 8) == 0) &&
               hold->beganNs >= 0) {
        // With a BEGIN started at 1,000 ns and its COMMIT finished at 51,000 ns, this adds 50,000
        // ns.
        hold->heldNs += hold->clock.nsecsElapsed() - hold->beganNs;
        // Back to "none open", so that a later COMMIT or ROLLBACK without a timed BEGIN adds
        // nothing.
        hold->beganNs = -1;
    }
    return 0;
}

// The trace is an SQLite call that Qt does not wrap, so the raw connection is taken out of the
// driver's handle. Returns nullptr when the driver holds something other than an SQLite
// connection.
sqlite3* nativeHandle(const QSqlDatabase& db)
{
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    // constData() points at the pointer stored inside the variant, not at the connection, hence
    // the extra dereference.
    return *static_cast<sqlite3* const*>(v.constData());
}

// Binds by position, so values must follow the order of the question marks. A query is reused many
// times and keeps earlier bindings, so each call has to pass the full list. err is written on
// failure and otherwise left as it was.
bool exec(QSqlQuery& q, const QVariantList& values, QString* err)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// Builds the key that ties the runs to the prepared rows: requestId(1, "ref", 7) gives
// "ref-1-0007". prepare and both runs must call it with the same parts, or the approvals find no
// request.
QString requestId(int round, const char* who, int i)
{
    return QStringLiteral("%1-%2-%3").arg(QLatin1String(who)).arg(round).arg(i, 4, 10, QLatin1Char('0'));
}

// Users: 1 requester, 2 the approver, 3 the other participant, 4 the next node's approver.
bool prepare(const QString& dir, QString* err)
{
    benchDatabaseConfig(&g_config, dir, QStringLiteral("single"));
    g_config.nodeId = QStringLiteral("node-a");
    g_config.tenant.corpId = QStringLiteral("C1");
    g_config.supervision.role = QStringLiteral("none");
    {
        // The schema is created through a separate object whose scope ends before the shared
        // database is opened.
        VyrnDb init(g_config);
        if (!init.initFreshSchema(err))
            return false;
    }
    g_db = std::make_unique<VyrnDb>(g_config);
    if (!g_db->open(err))
        return false;
    QSqlDatabase conn = g_db->database();
    QSqlQuery q(conn);
    // All rows go in under one transaction: 3 rounds, 2 sides and 1,000 approvals make 6,000
    // requests, 12,000 nodes and 18,000 steps, and a commit for each insert would make the setup
    // far slower.
    if (!q.exec(QStringLiteral("BEGIN")) ||
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                               "VALUES(1,'C1','C1',0,1,1)"))) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery user(conn), request(conn), node(conn), step(conn);
    user.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                                "created_at, updated_at) VALUES(?, 'C1', 1, ?, ?, 'user', 0, 1, 1)"));
    request.prepare(QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
        "requester_user_id, requester_organization_info_source, approval_scenario, status, payload_json, created_at, "
        "updated_at) VALUES('C1',1,?,'demo.request','demo','T',1,'not_retained','demo.request','pending','{}',1,1)"));
    node.prepare(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                "created_at, updated_at) VALUES(?,?,'standard','workflow',?,1,1)"));
    step.prepare(QStringLiteral("INSERT INTO approval_step(request_id, node_id, level, participant_order, actor_type, "
                                "actor_ref, actor_user_id, status) VALUES(?,?,?,?,'user',?,?,?)"));
    // Slot 0 is a filler so that the user id can index the array directly.
    const char* names[] = {"", "req", "appr", "other", "next"};
    for (int id = 1; id <= 4; ++id) {
        if (!exec(user, {id, QLatin1String(names[id]), QLatin1String(names[id])}, err))
            return false;
    }
    for (int round = 0; round < kRounds; ++round) {
        // Each side gets its own requests, because the first one to approve a shared request would
        // leave no pending step for the other.
        for (const char* who : {"ours", "ref"}) {
            for (int i = 0; i < kApprovals; ++i) {
                const QString id = requestId(round, who, i);
                if (!exec(request, {id}, err) || !exec(node, {id, 1000, "pending"}, err))
                    return false;
                // Read before the same query inserts the second node, which would replace the
                // value.
                const QVariant first = node.lastInsertId();
                if (!exec(node, {id, 2000, "waiting"}, err))
                    return false;
                const QVariant second = node.lastInsertId();
                // Even requests keep the other participant pending; odd ones have it approved already.
                if (!exec(step, {id, first, 1000, 1, "appr", 2, "pending"}, err) ||
                    !exec(step, {id, first, 1000, 2, "other", 3, i % 2 == 0 ? "pending" : "approved"}, err) ||
                    !exec(step, {id, second, 2000, 1, "next", 4, "waiting"}, err))
                    return false;
            }
        }
    }
    // ANALYZE runs after the load so that the planner statistics describe the full tables. Both
    // sides plan with the same statistics.
    if (!q.exec(QStringLiteral("COMMIT")) || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// Result of one run of kApprovals approvals, in nanoseconds.
struct Timing {
    qint64 totalNs = 0;
    qint64 heldNs = 0;
};

// Approves each "ours" request of the round through the service while the trace sums the
// transaction times on the shared connection. A failure ends the run at once and leaves the
// service's message in err.
bool runOurs(int round, Timing* out, QString* err)
{
    // Filled by hand in place of a login. The values have to match user 2 from prepare, who holds
    // the pending step on each first node.
    AuthUser approver;
    approver.userId = 2;
    approver.tenantId = 1;
    approver.corpId = QStringLiteral("C1");
    approver.username = QStringLiteral("appr");
    approver.role = QStringLiteral("user");
    sqlite3* h = nativeHandle(g_db->database());
    LockHold hold;
    // The clock must run before the trace is installed, since the callback reads it.
    hold.clock.start();
    sqlite3_trace_v2(h, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, traceHold, &hold);
    for (int i = 0; i < kApprovals; ++i) {
        // A new service is built for each approval, so its construction counts in the total.
        VyrnApprovalService service(g_config, g_db->database());
        // Each request is approved once, so the same key and expected version can go with all of
        // them. The reference writes the matching journal values: key 'k', version 1 to 2.
        const QJsonObject body{{"requestId", requestId(round, "ours", i)},
                               {"action", "approve"},
                               {"idempotencyKey", "k"},
                               {"expectedWorkflowVersion", 1},
                               {"comment", "ok"}};
        int status = 200;
        const QJsonObject detail = service.approvalRouteAction(approver, body, err, &status);
        if (detail.isEmpty()) {
            // hold is a local variable, so the trace is removed on this path too before the
            // function returns.
            sqlite3_trace_v2(h, 0, nullptr, nullptr);
            return false;
        }
    }
    out->totalNs = hold.clock.nsecsElapsed();
    out->heldNs = hold.heldNs;
    sqlite3_trace_v2(h, 0, nullptr, nullptr);
    return true;
}

// The same writes, prepared once, with the step ids read by one keyed lookup.
bool runReference(int round, Timing* out, QString* err)
{
    QSqlDatabase conn = g_db->database();
    QSqlQuery begin(conn), commit(conn), findStep(conn), decide(conn), count(conn), approveNode(conn), next(conn),
        openNode(conn), openSteps(conn), request(conn), journal(conn), event(conn), audit(conn);
    // Everything is prepared before the clock starts, which keeps the cost of compiling SQL out of
    // the reference times. The chain stops at the first statement that fails.
    const bool prepared =
        begin.prepare(QStringLiteral("BEGIN IMMEDIATE")) && commit.prepare(QStringLiteral("COMMIT")) &&
        findStep.prepare(QStringLiteral("SELECT s.id, s.node_id FROM approval_step s JOIN approval_node n ON "
                                        "n.id=s.node_id WHERE s.request_id=? AND s.status='pending' AND "
                                        "n.status='pending' AND s.actor_user_id=? LIMIT 1")) &&
        decide.prepare(QStringLiteral("UPDATE approval_step SET status='approved', decided_by=?, decided_at=?, "
                                      "comment=?, participant_version=participant_version+1 WHERE id=? AND "
                                      "status='pending'")) &&
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE node_id=? AND status='pending'")) &&
        approveNode.prepare(QStringLiteral("UPDATE approval_node SET status='approved', "
                                           "workflow_version=workflow_version+1, updated_at=? WHERE id=?")) &&
        next.prepare(QStringLiteral("SELECT id FROM approval_node WHERE request_id=? AND status='waiting' ORDER BY "
                                    "node_order, id LIMIT 1")) &&
        openNode.prepare(QStringLiteral("UPDATE approval_node SET status='pending', "
                                        "workflow_version=workflow_version+1, updated_at=? WHERE id=?")) &&
        openSteps.prepare(
            QStringLiteral("UPDATE approval_step SET status='pending' WHERE node_id=? AND status='waiting'")) &&
        request.prepare(QStringLiteral("UPDATE approval_request SET workflow_version=workflow_version+1, "
                                       "updated_at=? WHERE tenant_id=1 AND request_id=? AND workflow_version=1")) &&
        journal.prepare(QStringLiteral("INSERT INTO approval_dynamic_action(request_id, node_id, action_type, "
                                       "actor_user_id, idempotency_key, payload_digest, target_json, comment, "
                                       "workflow_version_before, workflow_version_after, created_at) "
                                       "VALUES(?,?,'approve',2,'k','d','{}','ok',1,2,?)")) &&
        event.prepare(QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, comment, "
                                     "created_at) VALUES(?,'approve',2,'ok',?)")) &&
        audit.prepare(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, "
                                     "user_id, username, status, details_json, created_at, event_category, "
                                     "action_key, sensitivity_level) VALUES('approval.approve','info','C1',1,"
                                     "'node-a',2,'appr','pending',?,?,'system','approval.approve','sensitive')"));
    if (!prepared) {
        *err = QStringLiteral("reference prepare failed");
        return false;
    }
    sqlite3* h = nativeHandle(conn);
    LockHold hold;
    hold.clock.start();
    sqlite3_trace_v2(h, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, traceHold, &hold);
    bool ok = true;
    for (int i = 0; i < kApprovals && ok; ++i) {
        const QString id = requestId(round, "ref", i);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Both the step and its node must be pending, so the lookup for user 2 finds the step on
        // the first node and skips the waiting node.
        ok = begin.exec() && exec(findStep, {id, 2}, err) && findStep.next();
        if (!ok)
            break;
        const qint64 stepId = findStep.value(0).toLongLong();
        const qint64 nodeId = findStep.value(1).toLongLong();
        // The two ids are already copied. Ending the SELECT here keeps an open reader from holding
        // its read transaction past the COMMIT.
        findStep.finish();
        // The count runs after the update in the same transaction and so sees it: 1 step is left
        // for an even i, where the other participant is pending, and 0 for an odd i.
        ok = exec(decide, {2, now, "ok", stepId}, err) && exec(count, {nodeId}, err) && count.next();
        if (!ok)
            break;
        const qint64 remaining = count.value(0).toLongLong();
        count.finish();
        // Taken for odd i: the node is approved, then the waiting node with the lowest order and
        // its steps become pending. For even i both nodes keep their status.
        if (remaining == 0) {
            ok = exec(approveNode, {now, nodeId}, err) && exec(next, {id}, err) && next.next();
            if (!ok)
                break;
            const qint64 nextId = next.value(0).toLongLong();
            next.finish();
            ok = exec(openNode, {now, nextId}, err) && exec(openSteps, {nextId}, err);
        }
        // These writes happen in both cases. The journal names the node that was decided, even
        // when the next one has just been opened.
        ok = ok && exec(request, {now, id}, err) && exec(journal, {id, nodeId, now}, err) &&
             exec(event, {id, now}, err) && exec(audit, {QStringLiteral("{\"requestId\":\"%1\"}").arg(id), now}, err) &&
             commit.exec();
    }
    out->totalNs = hold.clock.nsecsElapsed();
    out->heldNs = hold.heldNs;
    sqlite3_trace_v2(h, 0, nullptr, nullptr);
    // The BEGIN, the COMMIT and a lookup without a row fail without filling err, so they get a
    // general message here.
    if (!ok && err->isEmpty())
        *err = QStringLiteral("reference run failed");
    return ok;
}

// Takes a copy because it sorts. The list must not be empty; 0.5, 0.3, 0.4 gives 0.4.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_approval_action: no temporary directory\n");
        return 1;
    }
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_approval_action: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    std::vector<double> totalRatio, heldRatio;
    for (int round = 0; round < kRounds; ++round) {
        Timing ours, reference;
        // The reference is skipped if our run fails, so a ratio is formed just from two complete
        // runs.
        if (!runOurs(round, &ours, &err) || !runReference(round, &reference, &err)) {
            std::fprintf(stderr, "bench_approval_action: round %d failed: %s\n", round, qPrintable(err));
            return 1;
        }
        std::printf("round %d: ours %.1f ms (lock held %.1f ms), reference %.1f ms (lock held %.1f ms)\n", round,
                    ours.totalNs / 1e6, ours.heldNs / 1e6, reference.totalNs / 1e6, reference.heldNs / 1e6);
        // Higher is better for the service: 100 ms for the reference against 250 ms for ours gives
        // 0.40, above the 0.3 target.
        totalRatio.push_back(double(reference.totalNs) / double(ours.totalNs));
        heldRatio.push_back(double(reference.heldNs) / double(ours.heldNs));
    }
    // The targets are printed for the reader; missing them does not change the exit code.
    std::printf("approval action, %d approvals: total time ratio reference / ours %.2f (target at least 0.3); "
                "write-lock hold ratio reference / ours %.2f (target at least 0.5)\n",
                kApprovals, median(totalRatio), median(heldRatio));
    // The database object goes first, then the connections of this thread, and both before dir is
    // destroyed with the files.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}
