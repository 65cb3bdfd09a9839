// The action engine's frame and its three decisions: the refusals in the order a run meets them, approving node by
// node, rejecting and cancelling, the legacy key and replays, and the tail (journal, event and audit inside the
// transaction, all or nothing).

#include "approval_action_fixture.h"

#include "approval/vyrn_approval_action.h"

using namespace zulvas_test;

namespace
{

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ApprovalDecisionTest : public ApprovalActionTest
{
};

// All refused calls run against the same rows, so a refusal that wrote something would disturb the
// cases after it, several of which count on R still being at version 1.
TEST_F(ApprovalDecisionTest, RefusalsComeInOrderAndLeaveNothing)
{
    // R has two nodes: amy's is open and bob's waits behind it. The other requests are bare rows,
    // each with a single property that a check should stop at.
    flow(QStringLiteral("R"), {{amy}, {bob}});
    request(QStringLiteral("P"), requester, QStringLiteral("demo.request"), QStringLiteral("paused"));
    request(QStringLiteral("A"), requester, QStringLiteral("account.user"));
    request(QStringLiteral("D"), requester, QStringLiteral("demo.request"), QStringLiteral("approved"));
    // X is pending like R but belongs to another tenant, so the answer must be the same as for an
    // id that does not exist.
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    request(QStringLiteral("X"), requester, QStringLiteral("demo.request"), QStringLiteral("pending"), QJsonObject(),
            100, QStringLiteral("demo"), QStringLiteral("T1"), QStringLiteral("snapshot"), other);
    // One character more than the longest key accepted; the call at the end of the test uses 160.
    const QString longKey(161, QLatin1Char('k'));
    assertSeeded();

    // One call with the role it is made under, and the code and status it must be refused with.
    struct Case {
        qint64 user;
        QString role;
        QJsonObject body;
        QString err;
        int status;
    };
    const QString user = QStringLiteral("user");
    const QString admin = QStringLiteral("admin");
    // Many bodies are wrong in more than one way, and the expected code shows which check comes
    // first. The first has neither an id nor a known action and is refused for the id. In the
    // second an empty requestId hides the usable id field. The cc calls need both a version above
    // 0 and a key, while approve needs neither but has them checked when given. Amy may not cancel
    // D, yet its status is what she is told.
    const std::vector<Case> cases = {
        {amy, user, jsonObject(R"({"action":"nonsense"})"), "missing_request_id", 400},
        {amy, user, jsonObject(R"({"requestId":"","id":"R","action":"approve"})"), "missing_request_id", 400},
        {amy, user, jsonObject(R"({"requestId":"R","action":"approve later"})"), "approval_action_not_allowed", 400},
        {amy, user, jsonObject(R"({"requestId":"nope","action":"approve"})"), "approval_not_found", 404},
        {amy, user, jsonObject(R"({"requestId":"X","action":"approve"})"), "approval_not_found", 404},
        {amy, user, jsonObject(R"({"requestId":"A","action":"approve"})"), "account_user_approval_retired", 410},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cc","idempotencyKey":"k"})"), "approval_workflow_stale",
         409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cc","idempotencyKey":"k","expectedWorkflowVersion":0})"),
         "approval_workflow_stale", 409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cc","idempotencyKey":"k","expectedWorkflowVersion":-1})"),
         "approval_workflow_stale", 409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cc","idempotencyKey":"k","expectedWorkflowVersion":"x"})"),
         "approval_workflow_stale", 409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cc","expectedWorkflowVersion":1})"),
         "approval_idempotency_conflict", 409},
        {amy, user, QJsonObject{{"requestId", "R"}, {"action", "approve"}, {"idempotencyKey", longKey}},
         "approval_idempotency_conflict", 409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"approve","expectedWorkflowVersion":2})"),
         "approval_workflow_stale", 409},
        // The version given as text passes its check; the list of users is what is wrong here.
        {amy, user,
         jsonObject(R"({"requestId":"R","action":" AddSign ","idempotencyKey":"k","expectedWorkflowVersion":"1"})"),
         "approval_actor_unavailable", 400},
        {boss, admin,
         jsonObject(R"({"requestId":"R","action":"ResolveLeaderChange","idempotencyKey":"k",)"
                    R"("expectedWorkflowVersion":1})"),
         "approval_leader_change_resolution_required", 409},
        {amy, user, jsonObject(R"({"requestId":"P","action":"approve"})"), "approval_not_pending", 409},
        {amy, user, jsonObject(R"({"requestId":"D","action":"cancel"})"), "approval_not_pending", 409},
        {amy, user, jsonObject(R"({"requestId":"R","action":"cancel"})"), "permission_denied", 403},
        {amy, user,
         jsonObject(R"({"requestId":"P","action":"resolve_leader_change","idempotencyKey":"k",)"
                    R"("expectedWorkflowVersion":1})"),
         "permission_denied", 403},
        // Bob's step belongs to the waiting node.
        {bob, user, jsonObject(R"({"requestId":"R","action":"approve"})"), "approval_action_not_allowed", 403},
    };
    // The body is printed with a failure, because several cases share the same code and status.
    for (const Case& c : cases) {
        const ActionOutcome o = act(c.user, c.body, c.role);
        EXPECT_EQ(o.err, c.err) << approvalJsonObjectText(c.body).toStdString();
        EXPECT_EQ(o.status, c.status) << approvalJsonObjectText(c.body).toStdString();
        EXPECT_TRUE(o.detail.isEmpty());
    }
    // The state reads as status and workflow version, so pending:1 means that no action has been
    // counted.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,bob=waiting"));
    // Both counts cover the whole table, so they also rule out rows written for P, A, D and X.
    EXPECT_EQ(rowCount("approval_dynamic_action"), 0);
    EXPECT_EQ(rowCount("approval_event"), 0);

    // A key of 160 characters is accepted, and action names are read in any case with blanks around.
    const ActionOutcome ok = act(
        amy,
        QJsonObject{{"requestId", "R"}, {"action", " APPROVE "}, {"idempotencyKey", QString(160, QLatin1Char('k'))}});
    ASSERT_TRUE(ok.ok()) << ok.err.toStdString();
    // The accepted action raises the version from 1 to 2. Amy was alone on her node, so the
    // request stays pending for bob.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:2"));
}

TEST_F(ApprovalDecisionTest, ApprovalsWalkTheNodesUntilTheRequestIsApproved)
{
    // The ids of the two nodes are kept, since the journal and the targets name a node by its id
    // and not by its position.
    const std::vector<qint64> nodes = flow(QStringLiteral("R"), {{amy, bob}, {cat}});
    // The first of two participants: the node stays open.
    ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve","comment":"fine"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(o.detail.value("status").toString(), QStringLiteral("pending"));
    // Each accepted action raises the request's version, even one like this that leaves the node
    // open.
    EXPECT_EQ(o.detail.value("workflowVersion").toInt(), 2);
    EXPECT_EQ(lastTargets(QStringLiteral("R")), jsonObject(R"({"remainingParticipantCount":1})"));
    // The step keeps the decider's user name and display name as they were at the decision, next
    // to the user id. The participant version belongs to the step and is separate from the version
    // of the request.
    EXPECT_EQ(
        value(QStringLiteral("SELECT decided_by || '|' || decided_by_username_snapshot || '|' || "
                             "decided_by_display_snapshot || '|' || decided_by_organization_info_source || '|' || "
                             "participant_version || '|' || comment FROM approval_step WHERE actor_ref='amy'")),
        QStringLiteral("%1|amy|Amy (amy)|snapshot|2|fine").arg(amy));
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=pending,2000=waiting"));

    // The last participant approves the node and opens the next one.
    o = act(bob, R"({"requestId":"R","action":"approve","expectedWorkflowVersion":2})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // No participant remains on the first node, so the targets also name the node that was opened.
    // Its id is written as text, while the count is a number.
    EXPECT_EQ(lastTargets(QStringLiteral("R")),
              QJsonObject({{"remainingParticipantCount", 0}, {"openedNodeId", QString::number(nodes[1])}}));
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=approved,2000=pending"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=approved,bob=approved,cat=pending"));
    // Nodes have versions of their own: both stand at 2 here, while the request has already
    // reached 3.
    EXPECT_EQ(column(QStringLiteral("SELECT workflow_version FROM approval_node WHERE request_id='R' ORDER BY id")),
              QStringLiteral("2,2"));

    o = act(cat, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(o.detail.value("status").toString(), QStringLiteral("approved"));
    // Three accepted actions took the version from 1 to 4. The last node has nothing behind it, so
    // its approval approves the request too.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("approved:4"));

    // One journal row, one event and one audit event per accepted action.
    EXPECT_EQ(column(QStringLiteral("SELECT action_type || ':' || workflow_version_before || '>' || "
                                    "workflow_version_after || ':' || COALESCE(node_id,0) FROM approval_dynamic_action "
                                    "ORDER BY id")),
              QStringLiteral("approve:1>2:%1,approve:2>3:%1,approve:3>4:%2").arg(nodes[0]).arg(nodes[1]));
    // The event rows carry the actor's name as a snapshot, in the same form as the step does.
    EXPECT_EQ(
        column(QStringLiteral("SELECT event_type || ':' || actor_user_id || ':' || actor_display_snapshot "
                              "FROM approval_event ORDER BY id")),
        QStringLiteral("approve:%1:Amy (amy),approve:%2:Bob (bob),approve:%3:Cat (cat)").arg(amy).arg(bob).arg(cat));
    // The status is the one the request has after the action, so only the third row says approved.
    // The node_id here is node-a for actions on both workflow nodes, so it must not be read as the
    // id of an approval node.
    EXPECT_EQ(column(QStringLiteral("SELECT action_key || '|' || event_category || '|' || severity || '|' || "
                                    "sensitivity_level || '|' || status || '|' || node_id FROM audit_event "
                                    "WHERE event_type='approval.approve' ORDER BY id")),
              QStringLiteral("approval.approve|system|info|sensitive|pending|node-a,"
                             "approval.approve|system|info|sensitive|pending|node-a,"
                             "approval.approve|system|info|sensitive|approved|node-a"));
    // The newest audit row repeats the version step 3 to 4 from the journal. Its targets have no
    // openedNodeId, because no node followed.
    EXPECT_EQ(jsonObjectFrom(value(QStringLiteral("SELECT details_json FROM audit_event ORDER BY id DESC LIMIT 1"))),
              QJsonObject({{"requestId", "R"},
                           {"workflowVersionBefore", 3},
                           {"workflowVersionAfter", 4},
                           {"targets", QJsonObject{{"remainingParticipantCount", 0}}}}));
}

TEST_F(ApprovalDecisionTest, LegacyKeysAndReplays)
{
    // Both participants share one node, so amy's approval leaves the request pending and bob's
    // completes it.
    flow(QStringLiteral("R"), {{amy, bob}});
    ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Without a key in the body, one is built from the request, the action, the user and the
    // version before the action, which is 1 here.
    EXPECT_EQ(value(QStringLiteral("SELECT idempotency_key FROM approval_dynamic_action")),
              QStringLiteral("legacy:R:approve:%1:1").arg(amy));
    // The same call again is no replay: the version in its key has moved, and amy holds no pending step.
    o = act(amy, R"({"requestId":"R","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("approval_action_not_allowed"));
    EXPECT_EQ(o.status, 403);

    // An explicit key and the same body: the second call answers the current detail and writes nothing.
    const char* body = R"({"requestId":"R","action":"approve","idempotencyKey":"b-1","comment":"ok",)"
                       R"("expectedWorkflowVersion":2})";
    o = act(bob, body);
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("approved:3"));
    // Taken after the first accepted call, so that the replay can be compared with it and not with
    // zero.
    const qint64 written = writtenRows(QStringLiteral("R"));
    const ActionOutcome replay = act(bob, body);
    ASSERT_TRUE(replay.ok()) << replay.err.toStdString();
    // The request is already approved at version 3 and the body still expects 2. The replay is
    // answered all the same, so the key is looked up before the status and the version are
    // checked.
    EXPECT_EQ(replay.detail.value("status").toString(), QStringLiteral("approved"));
    EXPECT_EQ(replay.detail.value("workflowVersion").toInt(), 3);
    EXPECT_EQ(writtenRows(QStringLiteral("R")), written);
    // The digest takes the normalised action and the version as a number: other spellings are the same body.
    EXPECT_TRUE(act(bob, R"({"requestId":"R","action":" Approve","idempotencyKey":"b-1","comment":"ok",)"
                         R"("expectedWorkflowVersion":"2"})")
                    .ok());
    // Another comment under the same key is another body.
    o = act(bob, R"({"requestId":"R","action":"approve","idempotencyKey":"b-1","comment":"changed",)"
                 R"("expectedWorkflowVersion":2})");
    // The key b-1 is found but the digest of the body differs. Answering with the stored result
    // would hide that the new comment was never saved.
    EXPECT_EQ(o.err, QStringLiteral("approval_idempotency_conflict"));
    EXPECT_EQ(o.status, 409);
    // Once decided, a new call is refused by status.
    o = act(amy, R"({"requestId":"R","action":"approve"})");
    // The key built for this call holds version 3, so it does not match amy's first action at
    // version 1. The status is checked before her steps are, hence this code and not
    // approval_action_not_allowed as above.
    EXPECT_EQ(o.err, QStringLiteral("approval_not_pending"));
    EXPECT_EQ(o.status, 409);
}

TEST_F(ApprovalDecisionTest, RejectAndCancelCloseTheWholeWorkflow)
{
    // Bob sits on the first and the third node, so the test sees both a pending and a waiting step
    // of the same person being closed.
    flow(QStringLiteral("R"), {{amy, bob}, {cat}, {bob}});
    ActionOutcome o = act(amy, R"({"requestId":"R","action":"reject","comment":"no"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("rejected:2"));
    // One rejection settles the node without waiting for bob, and the nodes that were still
    // waiting are skipped, not rejected.
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=rejected,2000=skipped,3000=skipped"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=rejected,bob=skipped,cat=skipped,bob=skipped"));
    // A rejection is recorded as a warning, where an approval is recorded as info.
    EXPECT_EQ(value(QStringLiteral("SELECT severity || '|' || status FROM audit_event WHERE "
                                   "event_type='approval.reject'")),
              QStringLiteral("warning|rejected"));
    // No participants are left to count and no node is opened, so the targets are an empty object.
    EXPECT_EQ(lastTargets(QStringLiteral("R")), QJsonObject());

    // A paused request may still be cancelled by its requester; the pause ends with it.
    flow(QStringLiteral("C"), {{amy}, {bob}});
    // The pause is written straight to the row. The target id is changed to W9 as well, so that
    // the audit details below can be traced back to this request.
    seed.exec(QStringLiteral("UPDATE approval_request SET status='paused', pause_reason='department_leader_changed', "
                             "paused_at=5, target_id='W9' WHERE request_id='C'"));
    o = act(requester, R"({"requestId":"C","action":"cancel","comment":"not needed"})");
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("C")), QStringLiteral("canceled:2"));
    // COALESCE turns each null into a dash, so two dashes mean that both the reason and the time
    // of the pause were cleared.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(pause_reason,'-') || COALESCE(paused_at,'-') FROM "
                                   "approval_request WHERE request_id='C'")),
              QStringLiteral("--"));
    // Nobody decided anything, so even the open node and amy's pending step end as skipped.
    EXPECT_EQ(nodeStates(QStringLiteral("C")), QStringLiteral("1000=skipped,2000=skipped"));
    EXPECT_EQ(stepStates(QStringLiteral("C")), QStringLiteral("amy=skipped,bob=skipped"));
    // A cancellation applies to the whole request, so its journal row names no node.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(node_id,'null') FROM approval_dynamic_action WHERE "
                                   "request_id='C'")),
              QStringLiteral("null"));
    EXPECT_EQ(value(QStringLiteral("SELECT severity || '|' || status FROM audit_event WHERE "
                                   "event_type='approval.cancel'")),
              QStringLiteral("warning|canceled"));
    // The details of a cancellation differ from those of an approval: they name the type, the
    // target and the comment, and leave out the versions and targets.
    EXPECT_EQ(jsonObjectFrom(value(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                  "event_type='approval.cancel'"))),
              QJsonObject({{"requestId", "C"},
                           {"approvalType", "demo.request"},
                           {"targetType", "demo"},
                           {"targetId", "W9"},
                           {"comment", "not needed"}}));

    // A tenant administrator may cancel anybody's request.
    flow(QStringLiteral("B"), {{amy}});
    // Boss is not the requester. The admin role is what lets this through; amy got
    // permission_denied for the same action as a plain user.
    o = act(boss, R"({"requestId":"B","action":"cancel"})", QStringLiteral("admin"));
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("B")), QStringLiteral("canceled:2"));
}

TEST_F(ApprovalDecisionTest, AFailureAfterTheFirstWriteKeepsNothing)
{
    // The next node has no waiting step: it cannot be opened, and amy's approval is undone.
    flow(QStringLiteral("R"), {{amy}});
    // The node is added without a step, so there is nobody to hand the request to once amy has
    // approved.
    node(QStringLiteral("R"), 2000, QStringLiteral("waiting"));
    ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("approval_workflow_stale"));
    EXPECT_EQ(o.status, 409);
    // The first node and amy's step are pending again, which shows that all the writes share one
    // transaction.
    EXPECT_EQ(nodeStates(QStringLiteral("R")), QStringLiteral("1000=pending,2000=waiting"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending"));
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));

    // The audit writer refuses: the decision is rolled back and the writer's code is answered.
    flow(QStringLiteral("S"), {{amy}});
    // The trigger makes every insert into audit_event fail, so the failure comes after the
    // decision has been written but before it is committed.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_event BEGIN "
                             "SELECT RAISE(ABORT, 'audit store full'); END"));
    o = act(amy, R"({"requestId":"S","action":"approve"})");
    EXPECT_EQ(o.status, 500);
    // Only the start of the code is compared, since text that follows the colon is not fixed by
    // this test.
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("audit_insert_failed:"))) << o.err.toStdString();
    EXPECT_EQ(requestState(QStringLiteral("S")), QStringLiteral("pending:1"));
    EXPECT_EQ(stepStates(QStringLiteral("S")), QStringLiteral("amy=pending"));
    EXPECT_EQ(writtenRows(QStringLiteral("S")), 0);
    // Removed so that the next failure can only come from the journal.
    seed.exec(QStringLiteral("DROP TRIGGER refuse_audit"));

    // A journal clash on the key (another run took it first) is a conflict, not a server failure.
    seed.exec(QStringLiteral("CREATE TRIGGER take_key BEFORE INSERT ON approval_dynamic_action BEGIN "
                             "SELECT RAISE(ABORT, 'UNIQUE constraint failed: approval_dynamic_action'); END"));
    // The rolled-back attempt left the version at 1 and no journal row, so this call passes the
    // replay check again and reaches the insert. The trigger raises the text SQLite uses for a
    // unique clash, which stands for a second run without needing one.
    o = act(amy, R"({"requestId":"S","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("approval_idempotency_conflict"));
    EXPECT_EQ(o.status, 409);
    // The conflict also undoes the decision, so S can still be approved by a later call.
    EXPECT_EQ(requestState(QStringLiteral("S")), QStringLiteral("pending:1"));
}

TEST_F(ApprovalDecisionTest, AClosedRequestTurnsAConcurrentActionStale)
{
    // Task cancellation closes a pending request without raising its version; the guarded request update then
    // refuses an action whose checks passed before.
    flow(QStringLiteral("R"), {{amy, bob}});
    // The trigger runs inside amy's own transaction, right after her step turns approved. The
    // status therefore changes between the checks and the update of the request, which a single
    // connection could not otherwise arrange.
    seed.exec(QStringLiteral("CREATE TRIGGER close_meanwhile AFTER UPDATE OF status ON approval_step "
                             "WHEN NEW.status='approved' BEGIN UPDATE approval_request SET status='canceled' "
                             "WHERE request_id=NEW.request_id; END"));
    const ActionOutcome o = act(amy, R"({"requestId":"R","action":"approve"})");
    EXPECT_EQ(o.err, QStringLiteral("approval_workflow_stale"));
    EXPECT_EQ(o.status, 409);
    // The trigger's change is rolled back together with amy's approval, so the request reads
    // pending and not canceled. The version was 1 throughout, so comparing versions alone would
    // not have caught this; the update has to look at the status too.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,bob=pending"));
}

}  // namespace
