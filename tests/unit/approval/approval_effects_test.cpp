// What a final decision does to its target: workspaces, workspace members, send tasks, extract and outbound
// policies; the failures that undo the whole action; and the decision view the effects read, against the detail.

#include "approval_action_fixture.h"

#include "approval/vyrn_approval_effects.h"
#include "support/log_capture.h"

using namespace zulvas_test;

namespace
{

// Seeds targets and approval requests, lets a final decision take effect, and reads the changed
// rows back as short strings. The tests enter at three levels: a whole action through `act`, the
// service's effect methods with a hand-made view, and free functions such as `activateTaskSend`.
// `flow` ties a request to its target by text id, while the row ids the helpers return serve for
// file rows and read-back queries. A test therefore seeds the target first, then the request, then
// acts; a target left out or put in the wrong state is how the failures are provoked. Tables are
// shared within one test, so cases that follow each other use ids of their own or rely on rows
// left by earlier ones.
class ApprovalEffectsTest : public ApprovalActionTest
{
  public:
    // Builds the view by hand so that an effect can run with no stored request. The keys are the
    // same eight that `approvalDecisionView` returns. The status reads "approved" even when the
    // view goes to the rejected or canceled effect, so there the method called, not this field,
    // makes the decision.
    QJsonObject view(const QString& type, const QString& targetType, const QString& targetId,
                     const QJsonObject& payload = QJsonObject())
    {
        return QJsonObject{{"corpId", "C1"},       {"tenantId", QString::number(tenant)},
                           {"approvalType", type}, {"targetType", targetType},
                           {"targetId", targetId}, {"requestId", "R"},
                           {"status", "approved"}, {"payload", payload}};
    }
    // Inserts a task that still waits for approval, at stage U and status W, and answers its row
    // id. Effects find the task by `taskId`; file rows and the read-back queries need the row id.
    // The local node is fixed to node-a, so passing node-a as `srcNode` makes it a task of this
    // node.
    qint64 sendTask(const QString& taskId, const QString& srcNode, const QString& dstType = QStringLiteral("user"))
    {
        return seed
            .exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                 "dst_type, stage, status, approval_status, created_at, updated_at) "
                                 "VALUES(?,'C1',?,'node-a',?,'',?,'U','W','pending',1,1)"),
                  {taskId, tenant, srcNode, dstType})
            .toLongLong();
    }
    // Recipient "OSR1" (version 2) of the tenant; answers its row id.
    qint64 objectStorageRecipient()
    {
        // Version 2 and the id OSR1 must stay equal to what `objectStorageTask` freezes into its
        // task. The prefix `in` comes back as the first part of the delivered object key.
        const qint64 recipientPk =
            seed.exec(QStringLiteral(
                          "INSERT INTO object_storage_recipient(recipient_id, corp_id, tenant_id, node_id, name, "
                          "endpoint, endpoint_origin, region, bucket, object_prefix, enabled, config_version, "
                          "created_by, updated_by, created_at, updated_at) VALUES('OSR1','C1',?,'node-a','R',"
                          "'https://10.0.0.5','https://10.0.0.5','eu-west-1','b','in',1,2,?,?,1,1)"),
                      {tenant, requester, requester})
                .toLongLong();
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed insert is
        // recorded here with the database's message and the test runs on.
        EXPECT_GT(recipientPk, 0) << seed.error().toStdString();
        return recipientPk;
    }
    // A send task to "OSR1" with one finalized file "f1" and its content object.
    qint64 objectStorageTask(const QString& taskId)
    {
        // The task row comes first because the file row and both updates below need its row id.
        const qint64 pk = sendTask(taskId, QStringLiteral("node-a"), QStringLiteral("object_storage"));
        // Freezes the recipient into the task: id, version and snapshot have to agree with each
        // other and with the recipient row. Without this step, activation fails with
        // `object_storage_delivery_snapshot_conflict`, as task TO shows further down.
        seed.exec(QStringLiteral("UPDATE task SET object_storage_recipient_id='OSR1', "
                                 "object_storage_recipient_version=2, object_storage_recipient_snapshot_json=? "
                                 "WHERE id=?"),
                  {QStringLiteral(R"({"recipientId":"OSR1","configVersion":2,"nodeId":"node-a","prefix":"in"})"), pk});
        taskFile(pk, QStringLiteral("f1"), QStringLiteral("F"), QStringLiteral("U"));
        // The object id carries the task id, "CO-TOS" for task TOS, so that a second task would
        // get a content object of its own.
        const qint64 content =
            seed.exec(QStringLiteral("INSERT INTO content_object(object_id, tenant_id, origin_kind, origin_key, "
                                     "created_at, updated_at) VALUES(?,?,'task_file','f1',1,1)"),
                      {QStringLiteral("CO-") + taskId, tenant})
                .toLongLong();
        // Links the file to its content object and gives it a server hash of 64 characters, the
        // length of a SHA-256 in hex. The update goes by task, so it would touch every file of the
        // task; here there is just f1.
        seed.exec(QStringLiteral("UPDATE task_file SET content_object_id=?, sha256_server=? WHERE task_pk=?"),
                  {content, QString(64, QLatin1Char('a')), pk});
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return pk;
    }
    // Takes the status before the stage, while the statement binds the stage first: `taskFile(pk,
    // "f1", "F", "E")` stores stage E and status F. Both are plain strings, so swapped arguments
    // would compile. The chunk bitmap stays zero even for a file with status F, which the
    // activation tests still count as in.
    void taskFile(qint64 taskPk, const QString& fileId, const QString& status, const QString& stage)
    {
        seed.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                 "chunk_bitmap, stage, status, created_at, updated_at) "
                                 "VALUES(?,?,'a.txt',1,1,1,x'00',?,?,1,1)"),
                  {taskPk, fileId, stage, status});
    }
};

// Runs each of the three final decisions against a workspace that waits for approval, and expects
// a different end state from each.
TEST_F(ApprovalEffectsTest, WorkspaceCreationFollowsTheDecision)
{
    struct Case {
        const char* action;
        // Used as a flag, not as an id: 0 lets the approver act, any other value the requester,
        // who is the one to cancel.
        qint64 user;
        const char* workspaceStatus;
    };
    int n = 0;
    for (const Case& c : {Case{"approve", 0, "active"}, Case{"reject", 0, "rejected_terminal"},
                          Case{"cancel", 1, "canceled_terminal"}}) {
        // Each case gets a fresh request and workspace (G1 with W1, G2 with W2, G3 with W3), since
        // the decision before it has already closed its own.
        const QString id = QStringLiteral("G%1").arg(++n);
        const QString ws = QStringLiteral("W%1").arg(n);
        workspace(ws, requester, QVariant(), QStringLiteral("pendingApproval"));
        // One step with one approver, so a single approval or rejection is already final and
        // reaches the effect at once.
        flow(id, {{amy}}, QStringLiteral("group.create"), QStringLiteral("group"), ws);
        const ActionOutcome o =
            act(c.user ? requester : amy, QJsonObject{{"requestId", id}, {"action", QString::fromLatin1(c.action)}});
        ASSERT_TRUE(o.ok()) << c.action << " " << o.err.toStdString();
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM project_workspace WHERE workspace_id=?"), {ws}),
                  QString::fromLatin1(c.workspaceStatus));
    }
}

TEST_F(ApprovalEffectsTest, AFailingEffectUndoesTheWholeAction)
{
    // A workspace closed meanwhile cannot be activated: nothing of the approval remains.
    workspace(QStringLiteral("W1"), requester, QVariant(), QStringLiteral("closed"));
    // The request itself is in order and its only approver acts, so the conflict can come only
    // from the effect, after the decision has been accepted.
    flow(QStringLiteral("R"), {{amy}}, QStringLiteral("group.create"), QStringLiteral("group"), QStringLiteral("W1"));
    ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("workspace_activate_state_conflict"));
    EXPECT_EQ(o.status, 409);
    // "pending:1" is the untouched state; a decision that goes through reads "approved:2", as in
    // the library share test. Request, step, node and written rows are checked separately because
    // a partial rollback could leave any one of them changed.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending"));
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=pending"));
    EXPECT_EQ(writtenRows(QStringLiteral("R")), 0);

    // Outbound policies answer through their own service and its status (here: no such share).
    flow(QStringLiteral("P"), {{amy}}, QStringLiteral("file.outbound_policy"), QStringLiteral("file_outbound_policy"),
         QStringLiteral("POL1"));
    // The effect's own error and status come out of the action as they are, so a missing target
    // answers 404 where the state conflict above answered 409.
    o = act(amy, R"({"requestId":"P","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("policy_not_found"));
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(requestState(QStringLiteral("P")), QStringLiteral("pending:1"));
    EXPECT_EQ(writtenRows(QStringLiteral("P")), 0);

    // A send task that no longer exists cannot be rejected.
    flow(QStringLiteral("T"), {{amy}}, QStringLiteral("task.send"), QStringLiteral("task"), QStringLiteral("gone"));
    // A rejection depends on its effect just as an approval does: when the target cannot be
    // updated, the request stays open and can be decided again.
    o = act(amy, R"({"requestId":"T","action":"reject"})");
    EXPECT_EQ(o.err, QStringLiteral("send_task_not_found"));
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(requestState(QStringLiteral("T")), QStringLiteral("pending:1"));
}

// Calls the three effect methods directly with an empty target id, which shows both how an effect
// is chosen and which decisions need a target at all.
TEST_F(ApprovalEffectsTest, EffectsByTypeAndMissingTargets)
{
    VyrnApprovalService s = service();
    struct Case {
        const char* type;
        const char* targetType;
        int decision;  // 0 approved, 1 rejected, 2 canceled
        const char* err;
        int status;
    };
    // For extracts and send tasks either the type or the target type is enough to pick the effect:
    // "file.extract" with target "x" and "other" with target "file_extract" both end in
    // `missing_extract_target`. Adding a member needs its workspace only on approval; rejecting or
    // canceling the addition has nothing to undo and succeeds without one.
    const std::vector<Case> cases = {
        {"group.create", "group", 0, "missing_workspace_target", 400},
        {"group.create", "group", 1, "missing_workspace_target", 400},
        {"group.create", "group", 2, "missing_workspace_target", 400},
        {"file.extract", "x", 0, "missing_extract_target", 400},
        {"other", "file_extract", 1, "missing_extract_target", 400},
        {"file.extract", "x", 2, "missing_extract_target", 400},
        {"task.send", "x", 0, "missing_send_target", 400},
        {"other", "task", 1, "missing_send_target", 400},
        {"task.send", "task", 2, "missing_send_target", 400},
        {"group.member.add", "group", 0, "missing_workspace_target", 400},
        {"account.user", "user", 0, "account_user_approval_retired", 410},
        // Decisions that change nothing.
        {"account.user", "user", 1, "", 200},
        {"account.user", "user", 2, "", 200},
        {"group.member.add", "group", 1, "", 200},
        {"group.member.add", "group", 2, "", 200},
        {"demo.request", "demo", 0, "", 200},
        {"demo.request", "demo", 1, "", 200},
    };
    for (const Case& c : cases) {
        const QJsonObject v = view(QString::fromLatin1(c.type), QString::fromLatin1(c.targetType), QString());
        QString err;
        // Starts at the value the succeeding cases expect, so an effect that changes nothing must
        // leave it at 200 or set it to that.
        int status = 200;
        const bool ok = c.decision == 0   ? s.applyApprovedEffect(v, &err, &status)
                        : c.decision == 1 ? s.applyRejectedEffect(v, &err, &status)
                                          : s.applyCanceledEffect(v, &err, &status);
        // An empty expected error stands for success, so the return value, the error text and the
        // status have to agree in every row.
        EXPECT_EQ(ok, QString::fromLatin1(c.err).isEmpty()) << c.type << c.decision;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.type << c.decision;
        EXPECT_EQ(status, c.status) << c.type << c.decision;
    }
    // None of the cases may leave a task event behind, including the send decisions that failed
    // for want of a target.
    EXPECT_EQ(rowCount("task_event"), 0);
}

// Approves member additions with differently written payloads and checks who ends up in the
// workspace, then brings back a member who had been removed.
TEST_F(ApprovalEffectsTest, MemberAdditionTakesTheStoredPerson)
{
    VyrnApprovalService s = service();
    // The disabled account separates the two ways of naming a person: its id is accepted below,
    // its name is not.
    const qint64 gone = person(QStringLiteral("gone"), QStringLiteral("Gone"), false, 1);
    workspace(QStringLiteral("W"), requester, QVariant(), QStringLiteral("active"));
    workspace(QStringLiteral("WC"), requester, QVariant(), QStringLiteral("closed"));
    workspace(QStringLiteral("WP"), requester, QVariant(), QStringLiteral("pendingApproval"));
    // Seeded for the last part of the test only; no case in the table names this person, so the
    // row is still removed when that part begins.
    workspaceMember(QStringLiteral("W"), bob, QStringLiteral("leader"), QStringLiteral("removed"));
    assertSeeded();
    const QString group = QStringLiteral("group.member.add");

    struct Case {
        QString targetId;
        QJsonObject payload;
        QString err;
        int status;
        // The user whose membership row is read afterwards; 0 marks a case that must fail and is
        // not looked up.
        qint64 added;
    };
    // The cases share workspace W and run in order, so some add a person who is already a member,
    // and such a repeat has to succeed as well. An id key may also hold a name: `member_user_id`
    // with "cat" finds that user. A closed or still pending workspace answers 409, an unknown one
    // 404.
    const std::vector<Case> cases = {
        // An id given as such is taken even for a disabled account, as a number or as text.
        {"W", QJsonObject{{"memberUserId", double(gone)}}, "", 200, gone},
        {"W", QJsonObject{{"memberUserId", QString::number(gone)}}, "", 200, gone},
        // A name must still name an active user.
        {"W", QJsonObject{{"memberUsername", "gone"}}, "member_user_not_found", 404, 0},
        {"W", QJsonObject{{"memberUsername", "amy"}}, "", 200, amy},
        {"W", QJsonObject{{"member_user_id", "cat"}}, "", 200, cat},
        {"W", QJsonObject{{"username", "amy"}}, "", 200, amy},
        {"W", QJsonObject(), "member_user_not_found", 404, 0},
        // The workspace from the payload when the target names none.
        {"", QJsonObject{{"groupId", "W"}, {"memberUserId", double(amy)}}, "", 200, amy},
        {"", QJsonObject{{"workspaceId", "W"}, {"memberUserId", double(amy)}}, "", 200, amy},
        {"WC", QJsonObject{{"memberUserId", double(amy)}}, "workspace_closed", 409, 0},
        {"WP", QJsonObject{{"memberUserId", double(amy)}}, "workspace_not_active", 409, 0},
        {"NOPE", QJsonObject{{"memberUserId", double(amy)}}, "workspace_not_found", 404, 0},
    };
    for (const Case& c : cases) {
        QString err;
        int status = 200;
        const bool ok =
            s.applyApprovedEffect(view(group, QStringLiteral("group"), c.targetId, c.payload), &err, &status);
        const std::string label = approvalJsonObjectText(c.payload).toStdString();
        EXPECT_EQ(ok, c.err.isEmpty()) << label;
        EXPECT_EQ(err, c.err) << label;
        EXPECT_EQ(status, c.status) << label;
        // Every case that succeeds lands in W, whether the target or the payload named it, so the
        // query can keep that workspace fixed. The role is always plain member.
        if (c.added > 0) {
            EXPECT_EQ(value(QStringLiteral("SELECT member_role || ':' || status FROM project_workspace_member "
                                           "WHERE workspace_id='W' AND user_id=?"),
                            {c.added}),
                      QStringLiteral("member:active"))
                << label;
        }
    }
    // The removed leader comes back as an active member and keeps the row's creation time.
    QString err;
    // Passes null for the status, which the effect has to accept when it succeeds.
    ASSERT_TRUE(s.applyApprovedEffect(
        view(group, QStringLiteral("group"), QStringLiteral("W"), QJsonObject{{"memberUserId", double(bob)}}), &err,
        nullptr))
        << err.toStdString();
    // The creation time 1 is that of the seeded row, so the row was updated, not replaced. The old
    // leader role does not return with the person: an approved addition grants the member role
    // only.
    EXPECT_EQ(value(QStringLiteral("SELECT member_role || ':' || status || ':' || created_at FROM "
                                   "project_workspace_member WHERE workspace_id='W' AND user_id=?"),
                    {bob}),
              QStringLiteral("member:active:1"));
    // The refused additions to the closed, pending and unknown workspaces must not have left a row
    // either.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id<>'W'")), 0);
}

// Activates a task that has a frozen recipient and a finished file, then checks the job and the
// object key made from them.
TEST_F(ApprovalEffectsTest, TheFinalApprovalOfAnObjectStorageTaskCreatesItsDelivery)
{
    const qint64 recipientPk = objectStorageRecipient();
    const qint64 pk = objectStorageTask(QStringLiteral("TOS"));
    QString err;
    int status = 200;
    // The second round activates a task that has already moved on. It has to succeed without
    // queuing again, which the count of exactly one job below proves.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(
            activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TOS"), 700, &err, &status))
            << err.toStdString();
    }
    // Activation moves the task on from stage U to stage O but leaves its status at W, unlike a
    // local task, which ends with F.
    EXPECT_EQ(value(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {pk}), QStringLiteral("OW"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job WHERE task_pk=? AND status='queued' "
                                        "AND recipient_pk=?"),
                         {pk, recipientPk}),
              1);
    // The key joins the prefix, task id, file id and file name: `in`, `TOS`, `f1` and `a.txt` give
    // "in/TOS/f1/a.txt".
    EXPECT_EQ(value(QStringLiteral("SELECT object_key FROM object_delivery_file")), QStringLiteral("in/TOS/f1/a.txt"));
}

// Calls `activateTaskSend` on its own, without a request around it, for tasks whose files,
// approval state and destination differ.
TEST_F(ApprovalEffectsTest, AnApprovedSendTaskStartsOnceItsFilesAreIn)
{
    // Files still arriving: the task is only marked approved.
    const qint64 waiting = sendTask(QStringLiteral("TW"), QStringLiteral("node-a"));
    // One file is in and the other is not; a single unfinished file is enough to hold the task
    // back.
    taskFile(waiting, QStringLiteral("f1"), QStringLiteral("F"), QStringLiteral("U"));
    taskFile(waiting, QStringLiteral("f2"), QStringLiteral("W"), QStringLiteral("U"));
    QString err;
    int status = 200;
    ASSERT_TRUE(activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TW"), 500, &err, &status))
        << err.toStdString();
    // The time argument, 500, becomes the approval time, while stage and status stay at the seeded
    // U and W.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || ':' || approved_at || ':' || stage || status FROM task "
                                   "WHERE id=?"),
                    {waiting}),
              QStringLiteral("approved:500:UW"));
    // A second activation keeps the first approval time.
    ASSERT_TRUE(activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TW"), 900, &err, &status));
    // The later call passed 900, so 500 shows that a time once set is not overwritten.
    EXPECT_EQ(value(QStringLiteral("SELECT approved_at FROM task WHERE id=?"), {waiting}), QStringLiteral("500"));

    // A local task with every file in finishes at the first file's stage.
    const qint64 done = sendTask(QStringLiteral("TD"), QStringLiteral("node-a"));
    // The file is at stage E while the task was seeded at U, so the result "EF" can only have
    // taken its stage from the file.
    taskFile(done, QStringLiteral("f1"), QStringLiteral("F"), QStringLiteral("E"));
    ASSERT_TRUE(activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TD"), 600, &err, &status))
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {done}), QStringLiteral("EF"));
    // Finishing the task also records the activation, exactly once.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                        "event_type='task.approval_activated'"),
                         {done}),
              1);

    // Without file rows the stage is "U" for this node's tasks.
    const qint64 empty = sendTask(QStringLiteral("TE"), QStringLiteral("node-a"));
    // No file rows means no file is outstanding, so the task finishes at once instead of waiting
    // for uploads.
    ASSERT_TRUE(activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TE"), 600, &err, &status))
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {empty}), QStringLiteral("UF"));

    // A rejected task stays rejected.
    const qint64 rejected = sendTask(QStringLiteral("TR"), QStringLiteral("node-a"));
    taskFile(rejected, QStringLiteral("f1"), QStringLiteral("W"), QStringLiteral("U"));
    seed.exec(QStringLiteral("UPDATE task SET approval_status='rejected' WHERE id=?"), {rejected});
    // The call answers true although it approves nothing, so a caller cannot read from the result
    // alone that the task is now approved.
    ASSERT_TRUE(activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TR"), 600, &err, &status));
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status FROM task WHERE id=?"), {rejected}),
              QStringLiteral("rejected"));

    // An object-storage task without a frozen target gets no delivery job: the activation fails as a whole.
    sendTask(QStringLiteral("TO"), QStringLiteral("node-a"), QStringLiteral("object_storage"));
    // `err` is shared by all calls in this test; clearing it makes sure the text compared below
    // comes from this activation.
    err.clear();
    EXPECT_FALSE(
        activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("TO"), 600, &err, &status));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_snapshot_conflict"));
    EXPECT_EQ(status, 500);

    // An unknown task id answers 404, the same error that rejecting a request for a missing task
    // gives.
    EXPECT_FALSE(
        activateTaskSend(db(), config, QStringLiteral("C1"), tenant, QStringLiteral("none"), 600, &err, &status));
    EXPECT_EQ(err, QStringLiteral("send_task_not_found"));
    EXPECT_EQ(status, 404);
}

// Takes the same activation through a stored request, then cancels a second one, to show that the
// action reaches the task in both directions.
TEST_F(ApprovalEffectsTest, ApprovingASendRequestActivatesItsTask)
{
    const qint64 pk = sendTask(QStringLiteral("T1"), QStringLiteral("node-a"));
    taskFile(pk, QStringLiteral("f1"), QStringLiteral("F"), QStringLiteral("U"));
    flow(QStringLiteral("R"), {{amy}}, QStringLiteral("task.send"), QStringLiteral("task"), QStringLiteral("T1"));
    const ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // The only file is in, so the one approval both marks the task approved and finishes it in the
    // same action.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || ':' || stage || status FROM task WHERE id=?"), {pk}),
              QStringLiteral("approved:UF"));

    const qint64 pk2 = sendTask(QStringLiteral("T2"), QStringLiteral("node-a"));
    flow(QStringLiteral("C"), {{amy}}, QStringLiteral("task.send"), QStringLiteral("task"), QStringLiteral("T2"));
    ASSERT_TRUE(act(requester, R"({"requestId":"C","action":"cancel"})").ok());
    // Canceling changes two fields: the approval status and the task's own status, which goes from
    // W to C so that the task no longer waits.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || ':' || status FROM task WHERE id=?"), {pk2}),
              QStringLiteral("canceled:C"));
}

// A library share waits for its request: each final decision moves it, and a refusal withdraws what it shared. An
// approval that finds the share already withdrawn undoes the whole action, leaving the share's reference alone.
TEST_F(ApprovalEffectsTest, ALibraryShareFollowsTheFinalDecision)
{
    // Seeds a share, its content reference and its request, linked only by how their ids are
    // built: policy PA gets request "RPA" and reference key "PA:L1". `shareState` joins on that
    // same key, so the two have to change together. A null `revokedAt` is a share still in force.
    const auto share = [&](const QString& policyId, const QVariant& revokedAt) {
        seed.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                 "approval_status, approval_request_id, revoked_at, created_at, updated_at) "
                                 "VALUES('C1',?,?,'__library__','L1','pending',?,?,1,1)"),
                  {tenant, policyId, QStringLiteral("R") + policyId, revokedAt});
        seed.exec(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                 "reference_type, reference_key, active, created_at, updated_at) "
                                 "VALUES(?,1,'C1',?,'share',?,1,1,1)"),
                  {QStringLiteral("ref-") + policyId, tenant, policyId + QStringLiteral(":L1")});
        flow(QStringLiteral("R") + policyId, {{amy}}, QStringLiteral("file.extract"), QStringLiteral("file_extract"),
             policyId);
    };
    // Packs the share into one string, such as "approved/100/1/-". The parentheses are needed
    // because `||` binds tighter than `IS NOT NULL` in SQLite. COALESCE is needed because joining
    // a NULL would turn the whole string into NULL, and an active reference has no revoke reason.
    const auto shareState = [&](const QString& policyId) {
        return value(QStringLiteral("SELECT p.approval_status || '/' || (p.approved_at IS NOT NULL) || "
                                    "(p.rejected_at IS NOT NULL) || (p.revoked_at IS NOT NULL) || '/' || r.active || "
                                    "'/' || COALESCE(r.revoke_reason, '-') FROM file_outbound_policy p "
                                    "JOIN content_reference r ON r.reference_key=p.policy_id || ':L1' "
                                    "WHERE p.policy_id=?"),
                     {policyId});
    };
    struct Case {
        const char* policy;
        const char* action;
        bool byRequester;
        const char* request;
        const char* share;  // status/approved rejected revoked/reference active/revoke reason
    };
    // A rejection sets only the rejection time and a cancellation only the revocation time, yet
    // both switch the reference off, each with its own reason. An approval leaves the reference
    // active.
    for (const Case& c : {Case{"PA", "approve", false, "approved:2", "approved/100/1/-"},
                          Case{"PR", "reject", false, "rejected:2", "rejected/010/0/policy_rejected"},
                          Case{"PC", "cancel", true, "canceled:2", "canceled/001/0/policy_canceled"}}) {
        SCOPED_TRACE(c.action);
        const QString policyId = QString::fromLatin1(c.policy);
        share(policyId, QVariant());
        const ActionOutcome o =
            act(c.byRequester ? requester : amy,
                QJsonObject{{"requestId", QStringLiteral("R") + policyId}, {"action", QString::fromLatin1(c.action)}});
        ASSERT_TRUE(o.ok()) << o.err.toStdString();
        EXPECT_EQ(requestState(QStringLiteral("R") + policyId), QString::fromLatin1(c.request));
        EXPECT_EQ(shareState(policyId), QString::fromLatin1(c.share));
    }

    // Revoked at time 77 while its approval status is still pending, so the request can be decided
    // but the share can no longer be activated.
    share(QStringLiteral("PW"), 77);
    const ActionOutcome o = act(amy, R"({"requestId":"RPW","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("file_extract_activate_state_conflict"));
    EXPECT_EQ(o.status, 409);
    EXPECT_EQ(requestState(QStringLiteral("RPW")), QStringLiteral("pending:1"));
    EXPECT_EQ(stepStates(QStringLiteral("RPW")), QStringLiteral("amy=pending"));
    // Adds up three tables so that one number covers actions, events and audit rows. Audit rows
    // are found by the request id in their text; the ids of the earlier requests, such as RPA, do
    // not contain "RPW", so their rows are not counted.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT (SELECT COUNT(*) FROM approval_dynamic_action WHERE request_id='RPW')"
                                        " + (SELECT COUNT(*) FROM approval_event WHERE request_id='RPW')"
                                        " + (SELECT COUNT(*) FROM audit_event WHERE details_json LIKE '%RPW%')")),
              0);
    // Exactly the seeded state: still pending, still revoked, the reference still active and
    // without a reason.
    EXPECT_EQ(shareState(QStringLiteral("PW")), QStringLiteral("pending/001/1/-"));
}

// The archive queue is a follow-up of an approved send: when it cannot be written, the approval still stands and the
// failure is logged.
TEST_F(ApprovalEffectsTest, AnArchiveQueueFailureIsLoggedAndTheApprovalStands)
{
    // The archive directory and the enabled policy row below are both in place before the
    // decision, so that the approval really tries to queue an archive.
    config.archive.rootDir = dir.filePath(QStringLiteral("archive"));
    seed.exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, updated_at) "
                             "VALUES('C1',?,1,1,1)"),
              {tenant});
    const qint64 pk = sendTask(QStringLiteral("TA"), QStringLiteral("node-a"));
    taskFile(pk, QStringLiteral("f1"), QStringLiteral("F"), QStringLiteral("E"));
    // RAISE(ABORT) undoes only the insert that fired the trigger and leaves the surrounding
    // transaction open, so the approval can still commit. The trigger stays in place for the
    // object-storage half of this test.
    seed.exec(QStringLiteral("CREATE TRIGGER archive_queue_refused BEFORE INSERT ON file_archive_record "
                             "BEGIN SELECT RAISE(ABORT, 'archive queue refused'); END"));
    flow(QStringLiteral("R"), {{amy}}, QStringLiteral("task.send"), QStringLiteral("task"), QStringLiteral("TA"));
    // Has to exist before the action, or the message logged during it would be missed.
    LogCapture log;
    const ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || ':' || stage || status FROM task WHERE id=?"), {pk}),
              QStringLiteral("approved:EF"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_request WHERE request_id='R'")),
              QStringLiteral("approved"));
    EXPECT_TRUE(log.contains(QStringLiteral("archive approval trigger failed")))
        << log.lines().join('\n').toStdString();
    // Neither the archive record nor its job may remain: a job without its record would be a
    // half-written queue entry.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record")), 0);
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='archive_task'")), 0);

    // An object-storage delivery leaves with its archive queued, or not at all: the whole approval is undone.
    objectStorageRecipient();
    // Starts at stage U and status W, the values that must still be there after the refusal.
    const qint64 os = objectStorageTask(QStringLiteral("TOS"));
    flow(QStringLiteral("R2"), {{amy}}, QStringLiteral("task.send"), QStringLiteral("task"), QStringLiteral("TOS"));
    // The same trigger fires, but here the error reaches the caller as a 500 instead of only the
    // log.
    const ActionOutcome refused = act(amy, R"({"requestId":"R2","action":"approve"})");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.err, QStringLiteral("object_storage_archive_enqueue_failed"));
    EXPECT_EQ(refused.status, 500);
    // Task, request and delivery job are each checked: a job left behind would send out files
    // whose approval had been undone.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status || ':' || stage || status FROM task WHERE id=?"), {os}),
              QStringLiteral("pending:UW"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM approval_request WHERE request_id='R2'")),
              QStringLiteral("pending"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job WHERE task_pk=?"), {os}), 0);
}

// Compares the small view the effects work on with the full detail of the same request, for each
// kind of target.
TEST_F(ApprovalEffectsTest, TheDecisionViewMatchesTheRawDetail)
{
    workspace(QStringLiteral("W1"), requester, QVariant(), QStringLiteral("pendingApproval"));
    const qint64 pk = task(QStringLiteral("T1"));
    // Gives T1 a recipient row, the source of the "recipients" entry that the last check looks for
    // in the view.
    recipient(pk, QStringLiteral("T1"), QStringLiteral("bob"), QStringLiteral("node-a"), 1);
    // Includes a password entry, so that a view treating such a field differently from the detail
    // would fail the comparison.
    const QJsonObject payload{{"note", "n"}, {"password", "secret"}, {"memberUserId", "7"}, {"groupId", "W1"}};
    struct Case {
        const char* type;
        const char* targetType;
    };
    int n = 0;
    for (const Case& c : {Case{"task.send", "task"}, Case{"group.create", "group"}, Case{"group.member.add", "group"},
                          Case{"file.extract", "file_extract"}, Case{"file.outbound_policy", "file_outbound_policy"},
                          Case{"demo.request", "demo"}}) {
        const QString id = QStringLiteral("V%1").arg(++n);
        // Only the send request needs a real task. The other types all point at W1, even where
        // that is no fitting target, because nothing is decided here and the requests are only
        // read.
        const QString target =
            QString::fromLatin1(c.type) == QLatin1String("task.send") ? QStringLiteral("T1") : QStringLiteral("W1");
        flow(id, {{amy}}, QString::fromLatin1(c.type), QString::fromLatin1(c.targetType), target, payload);
        VyrnApprovalService s = service();
        QString err;
        int status = 200;
        const QJsonObject detail =
            s.approvalDetailJson(caller(requester), tenant, QStringLiteral("C1"), id, &err, &status, true);
        ASSERT_FALSE(detail.isEmpty()) << err.toStdString();
        const QJsonObject v = s.approvalDecisionView(tenant, QStringLiteral("C1"), id, &err, &status);
        // QJsonObject returns its keys sorted, so the expected list has to be in alphabetical
        // order. Comparing the whole list also catches a key added to the view later.
        ASSERT_EQ(v.keys(), QStringList({"approvalType", "corpId", "payload", "requestId", "status", "targetId",
                                         "targetType", "tenantId"}));
        // Goes through the view's keys only; the detail may hold more without failing the test.
        for (const QString& key : v.keys())
            EXPECT_EQ(v.value(key), detail.value(key)) << c.type << " " << key.toStdString();
    }
    // V1 is the send request. Its stored payload has no recipients, so they were added while
    // reading. The comparison above would also pass if both sides lacked them, which is why this
    // is checked separately. Null is passed for error and status.
    EXPECT_TRUE(service()
                    .approvalDecisionView(tenant, QStringLiteral("C1"), QStringLiteral("V1"), nullptr, nullptr)
                    .value("payload")
                    .toObject()
                    .contains("recipients"));
}

TEST_F(ApprovalEffectsTest, PersonReferences)
{
    struct Case {
        QJsonObject object;
        QString key;
    };
    // The order is id before name, and camel case before snake case. An empty `memberUserId` still
    // hides `member_user_id`, so the third case skips 13 and falls through to the name. The value
    // `true` is neither number nor text and hides nothing, so " 14 " is taken and trimmed.
    // Fractions are cut: 13.9 gives "13".
    const std::vector<Case> cases = {
        {QJsonObject{{"memberUserId", 12}, {"member_user_id", 13}, {"memberUsername", "amy"}}, "12"},
        {QJsonObject{{"member_user_id", 13.9}, {"memberUsername", "amy"}}, "13"},
        {QJsonObject{{"memberUserId", ""}, {"member_user_id", 13}, {"memberUsername", "amy"}}, "amy"},
        {QJsonObject{{"memberUserId", true}, {"member_user_id", " 14 "}}, "14"},
        {QJsonObject{{"memberUsername", " amy "}, {"member_username", "bob"}}, "amy"},
        {QJsonObject{{"member_username", "bob"}}, "bob"},
        {QJsonObject(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefixedUserKey(c.object, QStringLiteral("member")), c.key)
            << approvalJsonObjectText(c.object).toStdString();

    // Fractions are cut toward zero: -3.5 gives -3, where rounding down would give -4. Text counts
    // only if all of it is a number, so "42x" gives 0, the value that stands for no id.
    EXPECT_EQ(jsonIdValue(QJsonValue(12.7)), 12);
    EXPECT_EQ(jsonIdValue(QJsonValue(-3.5)), -3);
    EXPECT_EQ(jsonIdValue(QJsonValue(QStringLiteral("42"))), 42);
    EXPECT_EQ(jsonIdValue(QJsonValue(QStringLiteral("42x"))), 0);
    EXPECT_EQ(jsonIdValue(QJsonValue(true)), 0);

    const qint64 gone = person(QStringLiteral("gone"), QString(), false, 1);
    // Accepts a name with blanks around it or an id as text, but within the given tenant only. A
    // disabled account gives 0 even by id, which is stricter than the approved member addition
    // above, where the stored id of such an account is still taken.
    EXPECT_EQ(resolveActiveUserId(db(), tenant, QStringLiteral(" amy ")), amy);
    EXPECT_EQ(resolveActiveUserId(db(), tenant, QString::number(bob)), bob);
    EXPECT_EQ(resolveActiveUserId(db(), tenant, QString::number(gone)), 0);
    EXPECT_EQ(resolveActiveUserId(db(), tenant, QStringLiteral("gone")), 0);
    EXPECT_EQ(resolveActiveUserId(db(), tenant + 1, QStringLiteral("amy")), 0);
    EXPECT_EQ(resolveActiveUserId(db(), tenant, QString()), 0);
}

}  // namespace
