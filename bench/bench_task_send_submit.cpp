// Send-task approval submission: 200 first submissions through VyrnApprovalService::submitTaskSendApproval (no
// HTTP), each of a task of 50 finalized files and 3 recipients whose tenant policy names one approver. The
// reference runs, in the same process and on the same connection, the statements such a submission cannot do
// without (task row, file count, file list, recipient list, requester, policy row, approver, request insert, node,
// step, event, material link, task link, the quota upkeep's task and reservation reads) prepared once, with the
// payload built from the same rows, and one BEGIN IMMEDIATE each. Three rounds; the figure printed is the median of
// reference time / our time (target at least 0.5).
#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_json.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

// A first submission works once per task, so each round and each side needs tasks of its own: 3 *
// 2 * 200 = 1200 tasks, with 60,000 files and 3,600 recipients in all.
constexpr int kTasks = 200;
constexpr int kFiles = 50;
// prepare takes the recipients from names[3] onwards, so the names array has to hold at least 3 +
// kRecipients entries.
constexpr int kRecipients = 3;
// Keep this odd: median returns the middle element, which is the true median only for an odd
// count.
constexpr int kRounds = 3;

VyrnConfig g_config;
// Opened by prepare and shared by both sides, so they work on the same database through the same
// connection. As a global it outlives main's temporary directory, which is why main resets it by
// hand.
std::unique_ptr<VyrnDb> g_db;

// Binds by position from 0, so the list must follow the order of the placeholders in the
// statement. A statement without placeholders takes an empty list. On failure err receives the
// database message and the statement text; on success err is left as it was, which runReference
// relies on when it looks for an empty err.
bool exec(QSqlQuery& q, const QVariantList& values, QString* err)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *err = q.lastError().text() + QStringLiteral(" in ") + q.lastQuery();
        return false;
    }
    return true;
}

// Task row ids of one side of one round, in order.
std::vector<qint64> g_tasks[kRounds][2];

// Users: 1 the requester bob, 2 the approver alice (auditor), 3..5 the recipients.
bool prepare(const QString& dir, QString* err)
{
    benchDatabaseConfig(&g_config, dir, QStringLiteral("single"));
    g_config.tenant.corpId = QStringLiteral("C1");
    g_config.supervision.role = QStringLiteral("none");
    {
        // The schema is made through a short-lived handle whose scope ends before g_db is created,
        // so the measured connection is opened on a finished database.
        VyrnDb init(g_config);
        if (!init.initFreshSchema(err))
            return false;
    }
    g_db = std::make_unique<VyrnDb>(g_config);
    if (!g_db->open(err))
        return false;
    QSqlDatabase conn = g_db->database();
    QSqlQuery q(conn);
    // This BEGIN stays open until the COMMIT near the end of the function, so some 65,000 inserts
    // share one commit. The policy row names alice as the single approver for
    // send.local_directory; the reference looks up that same scenario and approver, so the names
    // must stay in step.
    if (!q.exec(QStringLiteral("BEGIN")) ||
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                               "VALUES(1,'C1','C1',0,1,1)")) ||
        !q.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                               "scenario_key, enabled, mandatory, levels_json, options_json, updated_at) VALUES('C1',1,"
                               "'P1','enterprise','send.local_directory',1,0,'[{\"actorType\":\"user\","
                               "\"actorRef\":\"alice\"}]','{}',1)"))) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery user(conn), task(conn), file(conn), recipient(conn);
    user.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                                "created_at, updated_at) VALUES(?, 'C1', 1, ?, ?, 'user', 0, 1, 1)"));
    // Tasks start as awaiting_files with no approval_request_id, which is the state the
    // reference's task link demands in its WHERE clause. With another start state that update
    // would change no row and the submission would fail.
    task.prepare(QStringLiteral(
        "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, display_no, creator_user_id, "
        "src_user, dst_user, dst_type, subject, stage, status, approval_level, approval_status, created_at, "
        "updated_at) VALUES(?,'C1',1,'bench','bench','',?,1,'bob','carol','user','Report','U','W','1',"
        "'awaiting_files',1,1)"));
    // Status F on every file makes the reference's count of files not in F come out as 0, the
    // condition for going on with the submission.
    file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?,?,?,?,?,1,1,1,x'01','U','F',1,1)"));
    recipient.prepare(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                     "dst_node, dst_type, ordinal, created_at) VALUES(?,'C1',1,?,?,'','user',?,1)"));
    // The index equals the user id, and the empty entry at 0 only fills the gap. Task rows carry
    // creator_user_id 1, which is therefore bob.
    const char* names[] = {"", "bob", "alice", "carol", "dave", "erin"};
    for (int id = 1; id <= 5; ++id) {
        if (!exec(user, {id, QLatin1String(names[id]), QLatin1String(names[id])}, err))
            return false;
    }
    // An INSERT from a SELECT that finds no role succeeds with zero rows, so checking exec alone
    // would miss it. The row count shows whether alice really got the auditor role.
    if (!q.exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT 2, id FROM role WHERE "
                               "role_key='auditor' AND scope IN ('builtin','platform') LIMIT 1")) ||
        q.numRowsAffected() != 1) {
        *err = QStringLiteral("auditor role: ") + q.lastError().text();
        return false;
    }
    // 64 characters is the length of a SHA-256 digest in hex. All files share the value, since the
    // submission carries the hash along and no file content exists here.
    const QString hash(64, QLatin1Char('a'));
    for (int round = 0; round < kRounds; ++round) {
        // Side 0 belongs to runOurs and side 1 to runReference. Both get tasks of the same shape,
        // so any difference in time comes from the code and not from the data.
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i < kTasks; ++i) {
                // Round, side and number together make the id unique: T1-0-7 is task 7 of our side
                // in round 1. The display number, S-7 in that case, repeats across rounds and
                // sides.
                const QString taskId = QStringLiteral("T%1-%2-%3").arg(round).arg(side).arg(i);
                if (!exec(task, {taskId, QStringLiteral("S-%1").arg(i)}, err))
                    return false;
                // Read straight after the insert, before this query runs again for the next task.
                // The file and recipient rows below hang on this key.
                const qint64 pk = task.lastInsertId().toLongLong();
                g_tasks[round][side].push_back(pk);
                for (int f = 0; f < kFiles; ++f) {
                    // File ids extend the task id, as in T1-0-7-f3, and sizes run from 1000 to
                    // 1049, so the files of a task can be told apart in the payload.
                    if (!exec(file,
                              {pk, QStringLiteral("%1-f%2").arg(taskId).arg(f), QStringLiteral("file-%1.pdf").arg(f),
                               1000 + f, hash},
                              err))
                        return false;
                }
                for (int r = 0; r < kRecipients; ++r) {
                    // r = 0, 1, 2 gives carol, dave and erin, users 3 to 5, with r also as their
                    // ordinal. Both sides thus see the recipients in one fixed order.
                    if (!exec(recipient, {pk, taskId, QLatin1String(names[3 + r]), r}, err))
                        return false;
                }
            }
        }
    }
    // ANALYZE comes after the commit, so the planner's statistics describe the full fixture. Both
    // sides then choose their plans from the same figures.
    if (!q.exec(QStringLiteral("COMMIT")) || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// Times the whole batch of side 0. The service is constructed inside the loop, so its set-up
// counts for each submission. The first failure ends the run, and ns is then left unset.
bool runOurs(int round, qint64* ns, QString* err)
{
    QElapsedTimer clock;
    clock.start();
    for (const qint64 pk : g_tasks[round][0]) {
        VyrnApprovalService service(g_config, g_db->database());
        QString requestId;
        // Only there to receive the call's status; the returned bool alone decides whether the run
        // goes on.
        int status = 200;
        if (!service.submitTaskSendApproval(pk, &requestId, err, &status))
            return false;
    }
    *ns = clock.nsecsElapsed();
    return true;
}

bool runReference(int round, qint64* ns, QString* err)
{
    QSqlDatabase conn = g_db->database();
    QSqlQuery taskRow(conn), notIn(conn), files(conn), recipients(conn), begin(conn), commit(conn), requester(conn),
        policy(conn), approver(conn), insertRequest(conn), insertNode(conn), insertStep(conn), insertEvent(conn),
        linkMaterials(conn), linkTask(conn), quotaTask(conn), quotaUsers(conn);
    // Every statement is prepared before the clock starts, so preparation is not charged to the
    // reference. The chain stops at the first prepare that fails. The column order in each SELECT
    // matters, because the loop below reads results by index.
    const bool prepared =
        taskRow.prepare(QStringLiteral("SELECT corp_id, tenant_id, task_id, display_no, creator_user_id, dst_user, "
                                       "dst_type, dst_address, subject, approval_level, filing_id, "
                                       "approval_payload_json, approval_status, approval_request_id, status, "
                                       "cancelled_at FROM task WHERE id=?")) &&
        notIn.prepare(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'")) &&
        files.prepare(QStringLiteral("SELECT file_id, name, size, sha256_server, sha256_client, hash_scheme FROM "
                                     "task_file WHERE task_pk=? ORDER BY id")) &&
        recipients.prepare(
            QStringLiteral("SELECT username, dst_node, dst_type, dst_address, display_text, ordinal "
                           "FROM task_recipient WHERE task_pk=? AND tenant_id=? ORDER BY ordinal, id")) &&
        begin.prepare(QStringLiteral("BEGIN IMMEDIATE")) && commit.prepare(QStringLiteral("COMMIT")) &&
        requester.prepare(QStringLiteral("SELECT username, display_name FROM app_user WHERE tenant_id=? AND id=?")) &&
        policy.prepare(QStringLiteral("SELECT policy_id, levels_json, options_json, mandatory FROM "
                                      "approval_workflow_policy WHERE corp_id=? AND scope_type='enterprise' AND "
                                      "scenario_key=? AND enabled=1 ORDER BY id DESC LIMIT 1")) &&
        approver.prepare(QStringLiteral("SELECT id, display_name FROM app_user WHERE tenant_id=? AND username=? AND "
                                        "status=0")) &&
        insertRequest.prepare(QStringLiteral(
            "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
            "requester_user_id, requester_username_snapshot, requester_organization_info_source, approval_scenario, "
            "policy_snapshot_json, status, payload_json, created_at, updated_at) VALUES(?,?,?,'task.send','task',?,?,"
            "?,'snapshot','send.local_directory',?,'pending',?,?,?)")) &&
        insertNode.prepare(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, "
                                          "status, created_at, updated_at) VALUES(?,1000,'standard','workflow',"
                                          "'pending',?,?)")) &&
        insertStep.prepare(QStringLiteral("INSERT INTO approval_step(request_id, node_id, level, participant_order, "
                                          "actor_type, actor_ref, actor_user_id, status) VALUES(?,?,1000,1,'user',"
                                          "'alice',?,'pending')")) &&
        insertEvent.prepare(QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, "
                                           "actor_username_snapshot, actor_organization_info_source, comment, "
                                           "created_at) VALUES(?,'submitted',?,?,'snapshot','',?)")) &&
        linkMaterials.prepare(QStringLiteral("UPDATE approval_material SET request_id=?, updated_at=? WHERE "
                                             "tenant_id=? AND target_type='task' AND target_id=? AND (request_id IS "
                                             "NULL OR request_id='')")) &&
        linkTask.prepare(QStringLiteral(
            "UPDATE task SET approval_status='pending', approval_request_id=?, approval_submitted_at="
            "COALESCE(approval_submitted_at, ?), approval_expires_at=COALESCE(approval_expires_at, ? + "
            "pending_approval_file_days*86400), updated_at=? WHERE id=? AND approval_status IN ('awaiting_files',"
            "'pending') AND approval_request_id IS NULL AND status!='C' AND cancelled_at IS NULL")) &&
        quotaTask.prepare(QStringLiteral("SELECT corp_id, tenant_id, task_id, account_quota_reservation_id FROM task "
                                         "WHERE id=?")) &&
        quotaUsers.prepare(QStringLiteral("SELECT DISTINCT user_id FROM account_storage_reservation WHERE task_pk=? "
                                          "AND user_id>0"));
    if (!prepared) {
        *err = QStringLiteral("reference prepare failed");
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Each pass first reads the rows and builds the payload outside a transaction, then does the
    // approval lookups and the writes between BEGIN IMMEDIATE and COMMIT. One commit per task
    // keeps the transaction cost of separate submissions in the figure.
    for (const qint64 pk : g_tasks[round][1]) {
        if (!exec(taskRow, {pk}, err) || !taskRow.next())
            return false;
        const QString corp = taskRow.value(0).toString();
        const qint64 tenant = taskRow.value(1).toLongLong();
        const QString taskId = taskRow.value(2).toString();
        const qint64 creator = taskRow.value(4).toLongLong();
        // The indexes follow the taskRow SELECT: 3 display_no, 5 dst_user, 6 dst_type, 7
        // dst_address, 8 subject, 9 approval_level. Adding a column in the middle of that list
        // would shift them without any error.
        QJsonObject payload{{"operation", "send.create"},
                            {"approvalLevel", taskRow.value(9).toString()},
                            {"dst", taskRow.value(5).toString()},
                            {"dstType", taskRow.value(6).toString()},
                            {"dstAddress", taskRow.value(7).toString()},
                            {"subject", taskRow.value(8).toString()},
                            {"taskId", taskId},
                            {"displayNo", taskRow.value(3).toString()}};
        // The values needed have been copied out by now. finish() resets the statement, so its
        // read does not remain open during the transaction further down.
        taskRow.finish();
        // A count other than 0 means a file is not finalized, and the task may not be submitted.
        // The fixture gives 0 for every task.
        if (!exec(notIn, {pk}, err) || !notIn.next() || notIn.value(0).toLongLong() != 0)
            return false;
        notIn.finish();
        QJsonArray fileArray;
        if (!exec(files, {pk}, err))
            return false;
        // Adds 50 objects per task in row order, reading columns 0 to 3 and 5. Column 4, the
        // client hash, is fetched with the row but does not go into the payload.
        while (files.next())
            fileArray.append(QJsonObject{{"fileId", files.value(0).toString()},
                                         {"name", files.value(1).toString()},
                                         {"size", files.value(2).toLongLong()},
                                         {"sha256", files.value(3).toString()},
                                         {"hashScheme", files.value(5).toString()}});
        payload.insert(QStringLiteral("files"), fileArray);
        QJsonArray recipientArray;
        // Collects the names in ordinal order for the joined display text, here "carol、dave、erin".
        QStringList shown;
        if (!exec(recipients, {pk, tenant}, err))
            return false;
        while (recipients.next()) {
            const QString name = recipients.value(0).toString();
            recipientArray.append(QJsonObject{{"username", name},
                                              {"dstUser", name},
                                              {"dstNode", recipients.value(1).toString()},
                                              {"dstType", recipients.value(2).toString()},
                                              {"dstAddress", name},
                                              {"displayText", name},
                                              {"ordinal", recipients.value(5).toLongLong()}});
            shown.append(name);
        }
        payload.insert(QStringLiteral("recipients"), recipientArray);
        payload.insert(QStringLiteral("dstDisplayText"), shown.join(QStringLiteral("、")));
        payload.insert(QStringLiteral("approvalScenario"), QStringLiteral("send.local_directory"));
        // The id and the time are fixed before the transaction opens, which keeps the write lock
        // shorter. One value of now goes into every row of the submission, so the request, node,
        // event and task carry the same time.
        const QString requestId = newTimeOrderedId();
        const qint64 now = QDateTime::currentSecsSinceEpoch();

        // IMMEDIATE takes SQLite's write lock at the start. A plain BEGIN would begin as a reader
        // and could be refused the lock later, at the first insert.
        if (!exec(begin, {}, err))
            return false;
        // From here on ok carries the state: once it is false, the remaining statements are
        // skipped by the short-circuit and control falls through to the single rollback below. The
        // finish() calls run in either case, so no lookup stays open. Returning early from this
        // stretch would leave the transaction open.
        bool ok = exec(requester, {tenant, creator}, err) && requester.next();
        const QString requesterName = ok ? requester.value(0).toString() : QString();
        requester.finish();
        ok = ok && exec(policy, {corp, QStringLiteral("send.local_directory")}, err) && policy.next();
        // Parses the levels_json text from the policy row, here an array with one entry for alice,
        // so the snapshot stores it as JSON and not as a quoted string.
        const QJsonArray levels = ok ? approvalJsonArrayFromText(policy.value(1).toString()) : QJsonArray();
        policy.finish();
        ok = ok && exec(approver, {tenant, QStringLiteral("alice")}, err) && approver.next();
        // Alice's user id, 2 in this fixture, is stored in the step as actor_user_id. The 0 stands
        // in only when ok is already false, so it is not written.
        const qint64 approverId = ok ? approver.value(0).toLongLong() : 0;
        approver.finish();
        // policyId and the empty options are written out here and not taken from the policy row,
        // so they have to match the P1 row with '{}' that prepare inserts.
        const QJsonObject snapshot{{"approvalScenario", "send.local_directory"},
                                   {"approvalType", "task.send"},
                                   {"policySource", "enterprise_scenario"},
                                   {"policyId", "P1"},
                                   {"levels", levels},
                                   {"options", QJsonObject()}};
        // The && chain fixes the order: insertNode has run before its lastInsertId is read for the
        // step. linkTask must change exactly one row, since its WHERE clause accepts only a task
        // that is unlinked and not cancelled. Its COALESCE keeps times already set; otherwise the
        // expiry is now plus days * 86400, so 7 days would add 604800 seconds. linkMaterials may
        // change no row, because prepare adds no materials.
        ok = ok &&
             exec(insertRequest,
                  {corp, tenant, requestId, taskId, creator, requesterName, approvalJsonObjectText(snapshot),
                   approvalJsonObjectText(payload), now, now},
                  err) &&
             exec(insertNode, {requestId, now, now}, err) &&
             exec(insertStep, {requestId, insertNode.lastInsertId(), approverId}, err) &&
             exec(insertEvent, {requestId, creator, requesterName, now}, err) &&
             exec(linkMaterials, {requestId, now, tenant, taskId}, err) &&
             exec(linkTask, {requestId, now, now, now, pk}, err) && linkTask.numRowsAffected() == 1 &&
             exec(quotaTask, {pk}, err) && quotaTask.next();
        quotaTask.finish();
        // Only the execution has to succeed. prepare writes no storage reservations, so an empty
        // result is expected and no row is asked for.
        ok = ok && exec(quotaUsers, {pk}, err);
        quotaUsers.finish();
        if (!ok || !exec(commit, {}, err)) {
            // Closes the transaction on the shared connection. Without it, a later BEGIN on this
            // connection would fail, as SQLite does not nest transactions.
            QSqlQuery(conn).exec(QStringLiteral("ROLLBACK"));
            // err can still be empty here, because a lookup without a row or a task link that
            // changed nothing fails without a database error. This text gives main something to
            // print in those cases.
            if (err->isEmpty())
                *err = QStringLiteral("reference submission failed");
            return false;
        }
    }
    *ns = clock.nsecsElapsed();
    return true;
}

// Takes a copy, so sorting leaves the caller's order alone. {0.9, 0.5, 0.7} sorts to {0.5, 0.7,
// 0.9} and index 3 / 2 = 1 gives 0.7. The list must not be empty.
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
        std::fprintf(stderr, "bench_task_send_submit: no temporary directory\n");
        return 1;
    }
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_task_send_submit: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        qint64 ours = 0, reference = 0;
        // Our side runs first in each round, and the reference starts only if it succeeded.
        // Neither reuses the other's tasks, so the order does not change what is submitted.
        if (!runOurs(round, &ours, &err) || !runReference(round, &reference, &err)) {
            std::fprintf(stderr, "bench_task_send_submit: round %d failed: %s\n", round, qPrintable(err));
            return 1;
        }
        std::printf("round %d: ours %.1f ms, reference %.1f ms\n", round, ours / 1e6, reference / 1e6);
        // Above 1 means our side was faster than the bare statements: 30 ms for the reference
        // against 40 ms for ours gives 0.75. Taking the ratio within a round compares runs made
        // close together on a database of similar size.
        ratios.push_back(double(reference) / double(ours));
    }
    // The median keeps one disturbed round from deciding the figure. Missing the target changes
    // only the printed number; the exit code is 0 as long as every round completes.
    std::printf("send-task approval submission, %d tasks of %d files and %d recipients: reference / ours %.2f "
                "(target at least 0.5)\n",
                kTasks, kFiles, kRecipients, median(ratios));
    // The handle goes first, then the connections kept for this thread, and both before dir is
    // destroyed at the end of main, so the database is closed when its directory is removed.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}
