// A request whose only approver was disabled would wait for good: its detail says nobody can decide the open level,
// the administrator finds it, and hands the step to another approver, who then decides. The refusals of the
// reassignment leave the request as it was.

#include "approval_action_fixture.h"

using namespace zulvas_test;

namespace
{

// The helpers wrap the service calls of this suite and hand back what came out, so a test can
// check a success and a refusal through the same path. The steps are seeded first and their
// approvers disabled afterwards.
class ApprovalReassignTest : public ApprovalActionTest
{
  protected:
    void SetUp() override
    {
        ApprovalActionTest::SetUp();
        plain = person(QStringLiteral("plain"), QStringLiteral("Plain"));
        assertSeeded();
    }

  public:
    // Writes the status straight into the user row, so a step already open for that user stays
    // pending and only its approver changes. Both 1, the default, and 9 must count as unable to
    // decide.
    void disable(qint64 userId, int status = 1)
    {
        seed.exec(QStringLiteral("UPDATE app_user SET status=? WHERE id=?"), {status, userId});
    }
    // Expects 200 with EXPECT_EQ because the ASSERT macros of GoogleTest cannot be used in a
    // function that returns a value; after a failure the test goes on with whatever came back.
    QJsonObject detail(qint64 userId, const QString& id, const QString& role = QStringLiteral("user"))
    {
        QString e;
        int s = 200;
        const QJsonObject d = service().approvalDetail(caller(userId, role), QJsonObject{{"requestId", id}}, &e, &s);
        EXPECT_EQ(s, 200) << e.toStdString();
        return d;
    }
    // Leaves the status to the caller, since one call here is meant to be refused. The ids are
    // sorted so that comparisons do not depend on the order of the rows in the page.
    QStringList unavailable(qint64 userId, const QString& role, int* status)
    {
        QString e;
        *status = 200;
        const QJsonObject page = service().approvalSrh(
            caller(userId, role), QJsonObject{{"corpId", "C1"}, {"viewScope", "approver_unavailable"}}, &e, status);
        QStringList ids;
        for (const QJsonValue& row : page.value("rows").toArray())
            ids << row.toObject().value("requestId").toString();
        ids.sort();
        return ids;
    }
    ActionOutcome reassign(qint64 userId, const QJsonObject& body, const QString& role = QStringLiteral("admin"))
    {
        ActionOutcome o;
        VyrnApprovalService s = service();
        o.detail = s.approvalReassign(caller(userId, role), body, &o.err, &o.status);
        return o;
    }
    // The comparison is exact, and a detail without an actions array counts as not offering the
    // action.
    static bool hasAction(const QJsonObject& d, const char* action)
    {
        return d.value("actions").toArray().contains(QString::fromLatin1(action));
    }

    qint64 plain = 0;
};

TEST_F(ApprovalReassignTest, TheRequesterIsToldAndTheAdministratorFindsTheRequest)
{
    // The outer list holds the levels and each inner list the approvers of one level: {{amy, cat}}
    // is one level with two open steps, while {{amy}, {cat}} opens amy's step and keeps cat's
    // waiting.
    flow(QStringLiteral("GONE"), {{amy}});
    flow(QStringLiteral("LIVE"), {{bob}});
    flow(QStringLiteral("ONE_LEFT"), {{amy, cat}});
    // Takes amy out of both GONE and ONE_LEFT, but cat can still decide the latter, so only GONE
    // becomes stuck.
    disable(amy);
    flow(QStringLiteral("DELETED"), {{plain}});
    disable(plain, 9);

    QJsonObject d = detail(requester, QStringLiteral("GONE"));
    EXPECT_TRUE(d.value("approverUnavailable").toBool());
    const QJsonObject step = d.value("steps").toArray().first().toObject();
    // The default of true makes a missing key fail the check instead of passing as false.
    EXPECT_FALSE(step.value("actorActive").toBool(true));
    EXPECT_TRUE(hasAction(d, "cancel")) << "the requester can still cancel";
    EXPECT_FALSE(hasAction(d, "reassign"));
    EXPECT_TRUE(hasAction(detail(boss, QStringLiteral("GONE"), QStringLiteral("admin")), "reassign"));

    // An approver left who can decide: the request is not stuck.
    for (const char* id : {"LIVE", "ONE_LEFT"}) {
        d = detail(requester, QString::fromLatin1(id));
        EXPECT_FALSE(d.value("approverUnavailable").toBool(true)) << id;
        EXPECT_FALSE(hasAction(detail(boss, QString::fromLatin1(id), QStringLiteral("admin")), "reassign")) << id;
    }

    int status = 0;
    EXPECT_EQ(unavailable(boss, QStringLiteral("admin"), &status), QStringList({"DELETED", "GONE"}));
    EXPECT_EQ(status, 200);
    unavailable(bob, QStringLiteral("user"), &status);
    EXPECT_EQ(status, 403);
}

TEST_F(ApprovalReassignTest, TheAdministratorHandsTheStepToAnotherApproverWhoDecides)
{
    flow(QStringLiteral("R"), {{amy}, {cat}});
    disable(amy);
    const ActionOutcome o =
        reassign(boss, QJsonObject{{"requestId", "R"}, {"userId", "bob"}, {"reason", "amy has left"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_FALSE(o.detail.value("approverUnavailable").toBool(true));
    // The old step stays as a transferred row and bob gets a row of his own; cat's level must not
    // open, because nothing has been approved yet.
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=transferred,bob=pending,cat=waiting"));
    // Compares the link of the new step with the id of the old one: if amy's step had id 7, both
    // sides would read admin_reassign|7. COALESCE keeps a missing link visible as 0, since joining
    // NULL would turn the whole text into NULL.
    EXPECT_EQ(value(QStringLiteral("SELECT source || '|' || COALESCE(transferred_from_step_id,0) FROM approval_step "
                                   "WHERE actor_ref='bob'")),
              value(QStringLiteral("SELECT 'admin_reassign|' || id FROM approval_step WHERE actor_ref='amy'")));
    // The closed step names the administrator who moved it, not amy, and keeps the given reason as
    // its comment.
    EXPECT_EQ(value(QStringLiteral("SELECT decided_by || '|' || comment FROM approval_step WHERE actor_ref='amy'")),
              QStringLiteral("%1|amy has left").arg(boss));
    // The number after the colon goes from 1 to 2 with a successful reassignment; the refusals
    // below leave it at 1.
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:2"));
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(event_type) FROM approval_event WHERE request_id='R'")),
              QStringLiteral("reassign"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='approval.reassign' AND "
                                        "user_id=?"),
                         {boss}),
              1);

    // The new approver decides as any other.
    ActionOutcome decided = act(bob, R"({"requestId":"R","action":"approve"})");
    ASSERT_TRUE(decided.ok()) << decided.err.toStdString();
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=transferred,bob=approved,cat=pending"));
}

// The only approver is active but the requester reset its password lately: it cannot approve, so the administrator
// may hand its step on as well; the same change by somebody else leaves the approver in charge.
TEST_F(ApprovalReassignTest, AnApproverTheRequesterChangedLatelyIsReassignedToo)
{
    flow(QStringLiteral("HELD"), {{amy}});
    flow(QStringLiteral("FREE"), {{cat}});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Both approvers stay active and both changes carry the current time. The rows differ in who
    // made the change: the requester for amy, boss for cat.
    seed.exec(QStringLiteral("INSERT INTO account_provenance(corp_id, tenant_id, user_id, actor_user_id, change_kind, "
                             "created_at) VALUES('C1',?,?,?,'password_reset',?),('C1',?,?,?,'password_reset',?)"),
              {tenant, amy, requester, now, tenant, cat, boss, now});
    assertSeeded();

    ActionOutcome o = reassign(boss, QJsonObject{{"requestId", "FREE"}, {"userId", "bob"}});
    EXPECT_EQ(o.err, QStringLiteral("approval_approver_available"));
    EXPECT_EQ(o.status, 409);
    o = reassign(boss, QJsonObject{{"requestId", "HELD"}, {"userId", "bob"}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    EXPECT_EQ(stepStates(QStringLiteral("HELD")), QStringLiteral("amy=transferred,bob=pending"));
}

TEST_F(ApprovalReassignTest, RefusalsLeaveTheRequestAsItWas)
{
    flow(QStringLiteral("LIVE"), {{bob}});
    flow(QStringLiteral("R"), {{amy}, {cat}});
    flow(QStringLiteral("TWO"), {{amy, plain}});
    disable(amy);
    disable(plain);
    // Read while amy's step is still pending, for the last call of the test, which has to name one
    // of the two open steps.
    const qint64 amyStepInTwo =
        value(QStringLiteral("SELECT id FROM approval_step WHERE request_id='TWO' AND actor_ref='amy'")).toLongLong();
    assertSeeded();

    struct Case {
        qint64 user;
        QString role;
        QJsonObject body;
        QString err;
        int status;
    };
    const QString admin = QStringLiteral("admin");
    // The rows with less obvious causes: step 999999 is not a stuck step of R, req is no auditor,
    // cat already has the waiting second step of R, and TWO has two stuck steps, so a call without
    // stepId cannot tell which to move.
    const std::vector<Case> cases = {
        {requester, QStringLiteral("user"), jsonObject(R"({"requestId":"R","userId":"bob"})"), "permission_denied",
         403},
        {boss, admin, jsonObject(R"({"requestId":"LIVE","userId":"cat"})"), "approval_approver_available", 409},
        {boss, admin, jsonObject(R"({"requestId":"R","userId":"bob","stepId":"999999"})"),
         "approval_approver_available", 409},
        {boss, admin, jsonObject(R"({"requestId":"R"})"), "approval_actor_unavailable", 400},
        {boss, admin, jsonObject(R"({"requestId":"R","userId":"req"})"), "approval_actor_not_auditor", 400},
        {boss, admin, jsonObject(R"({"requestId":"R","userId":"cat"})"), "approval_participant_exists", 409},
        {boss, admin, jsonObject(R"({"requestId":"TWO","userId":"bob"})"), "approval_reassign_step_required", 400},
    };
    // The cases share their requests, so one that wrongly succeeded would also show in the state
    // checks after the loop.
    for (const Case& c : cases) {
        const ActionOutcome o = reassign(c.user, c.body, c.role);
        EXPECT_EQ(o.err, c.err) << approvalJsonObjectText(c.body).toStdString();
        EXPECT_EQ(o.status, c.status) << approvalJsonObjectText(c.body).toStdString();
    }
    EXPECT_EQ(stepStates(QStringLiteral("R")), QStringLiteral("amy=pending,cat=waiting"));
    EXPECT_EQ(requestState(QStringLiteral("R")), QStringLiteral("pending:1"));
    EXPECT_EQ(rowCount("approval_dynamic_action"), 0);

    // Naming the step settles which of the two.
    const ActionOutcome o = reassign(
        boss, QJsonObject{{"requestId", "TWO"}, {"userId", "bob"}, {"stepId", QString::number(amyStepInTwo)}});
    ASSERT_TRUE(o.ok()) << o.err.toStdString();
    // Only the named step moves; plain's step stays pending although plain is disabled too.
    EXPECT_EQ(stepStates(QStringLiteral("TWO")), QStringLiteral("amy=transferred,bob=pending,plain=pending"));
}

}  // namespace
