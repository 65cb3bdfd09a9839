// Opening approval requests: the general road with its rows, the body forms, the refusals in their order (each
// leaving nothing behind), a direct call inside the caller's transaction and the send-task road.

#include "approval_view_fixture.h"

#include <QJsonArray>
#include <QSqlQuery>

namespace zulvas_test
{
namespace
{

// Sends submission bodies to approvalSubmit as bob and checks the reply, the rows left in the
// approval tables, and the status and error of a refusal. SetUp seeds bob as requester and alice
// as the approver the bodies name. submit() adds the corp id to a copy of the body and resets the
// status but leaves the error text alone, so a test that expects success after a refusal starts
// with an empty one. One test owns the transaction itself, and another replaces the send-task call
// with a hook; hooks are static, so TearDown clears them for the next test.
class ApprovalSubmitTest : public ApprovalViewTest
{
  protected:
    void SetUp() override
    {
        ApprovalViewTest::SetUp();
        bob = person("bob", "Bob");
        alice = person("alice", "Alice", true);
        assertSeeded();
    }
    void TearDown() override
    {
        // Cleared before the base tear-down, since a hook set by a test may hold a reference to
        // that test's locals.
        VyrnApprovalService::setHooksForTesting({});
        ApprovalViewTest::TearDown();
    }
    QJsonObject submit(const QJsonObject& body, QString* err, int* status, qint64 who = 0)
    {
        QJsonObject b = body;
        b.insert("corpId", "C1");
        *status = 200;
        AuthUser u = caller(who ? who : bob);
        u.username = who ? QString() : QStringLiteral("bob");
        return service().approvalSubmit(u, b, err, status);
    }
    QVariant column(const QString& sql, const QVariantList& values = {})
    {
        return seed.exec(sql, values);
    }
    qint64 bob = 0;
    qint64 alice = 0;
};

// No scenario and no policy are given: the scenario falls back to the approval type and the policy
// source is "built_in", with the approver taken from the payload. The spaces in " alice " are
// trimmed before the lookup.
TEST_F(ApprovalSubmitTest, GeneralRoadWritesTheRequestAndAnswersItsDetail)
{
    QString err;
    int status = 0;
    const QJsonObject d = submit(jsonObject(R"({"approvalType":"demo.request","targetType":"demo","targetId":"D1",
        "payload":{"approverUsernames":[" alice "],"password":"s3cret"}})"),
                                 &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    const QString id = d.value("requestId").toString();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(d.value("status"), QJsonValue("pending"));
    EXPECT_EQ(d.value("workflowVersion"), QJsonValue(1));
    EXPECT_EQ(d.value("payload").toObject().value("password"), QJsonValue("***"));
    EXPECT_EQ(d.value("approvalScenario"), QJsonValue("demo.request"));
    EXPECT_EQ(d.value("requesterDisplayText"), QJsonValue("Bob (bob)"));
    EXPECT_EQ(d.value("actions").toArray(), QJsonArray{"cancel"});

    // Read straight from the tables, since the reply masks and reshapes what was stored.
    QSqlQuery q(db());
    q.prepare("SELECT approval_scenario, payload_json, policy_snapshot_json, requester_organization_info_source, "
              "target_id, requester_user_id, tenant_id, corp_id FROM approval_request WHERE request_id=?");
    q.addBindValue(id);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("demo.request"));
    const QJsonObject stored = approvalJsonObjectFromText(q.value(1).toString());
    EXPECT_EQ(stored.value("approvalScenario"), QJsonValue("demo.request"));
    EXPECT_EQ(stored.value("password"), QJsonValue("s3cret")) << "stored as sent; only replies mask it";
    EXPECT_EQ(approvalJsonObjectFromText(q.value(2).toString()).value("policySource"), QJsonValue("built_in"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("snapshot"));
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("D1"));
    EXPECT_EQ(q.value(5).toLongLong(), bob);
    EXPECT_EQ(q.value(6).toLongLong(), tenant);

    // The one level of this workflow is numbered 1000, not 1, and the step below carries the same
    // number as its node.
    EXPECT_EQ(seed.count("SELECT COUNT(*) FROM approval_node WHERE request_id=? AND node_order=1000 AND "
                         "status='pending'",
                         {id}),
              1);
    EXPECT_EQ(seed.count("SELECT COUNT(*) FROM approval_step WHERE request_id=? AND actor_user_id=? AND level=1000 "
                         "AND status='pending'",
                         {id, alice}),
              1);
    EXPECT_EQ(seed.count("SELECT COUNT(*) FROM approval_event WHERE request_id=? AND event_type='submitted' AND "
                         "actor_user_id=?",
                         {id, bob}),
              1);
    // The counts above filter by request and user; this one covers the whole table, so a step for
    // someone else would show up.
    EXPECT_EQ(rowCount("approval_step"), 1);
}

TEST_F(ApprovalSubmitTest, PayloadAndTargetForms)
{
    QString err;
    int status = 0;
    // Without a payload, the body minus corpId is the payload; an object collaboration is copied in; an empty
    // target id is stored as NULL.
    QJsonObject d = submit(jsonObject(R"({"approvalType":"demo.request","targetType":"demo","targetId":"",
        "approverUsername":"alice","collaboration":{}})"),
                           &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString id = d.value("requestId").toString();
    const QJsonObject stored = approvalJsonObjectFromText(
        column("SELECT payload_json FROM approval_request WHERE request_id=?", {id}).toString());
    EXPECT_EQ(stored.value("approvalType"), QJsonValue("demo.request"));
    EXPECT_EQ(stored.value("targetType"), QJsonValue("demo"));
    EXPECT_EQ(stored.value("collaboration"), QJsonValue(QJsonObject()));
    // submit() put corpId into the body, so its absence shows that it was taken out before
    // storing.
    EXPECT_FALSE(stored.contains("corpId"));
    // Asked in SQL because toString() makes an empty text of both NULL and '', so reading the
    // value back could not tell them apart.
    EXPECT_TRUE(column("SELECT target_id IS NULL FROM approval_request WHERE request_id=?", {id}).toBool());
    EXPECT_EQ(d.value("targetId"), QJsonValue(""));

    // An object collaboration replaces the payload's own.
    d = submit(jsonObject(R"({"approvalType":"demo.request","targetType":"demo","collaboration":{"ccUserIds":[]},
        "payload":{"approverUsername":"alice","collaboration":{"ccUserIds":["x"]}}})"),
               &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The payload's own object has "x" and the outer one an empty list. An empty result means that
    // the outer object was taken as it is and not merged with the inner list.
    EXPECT_EQ(d.value("payload").toObject().value("collaboration").toObject().value("ccUserIds"),
              QJsonValue(QJsonArray()));
}

TEST_F(ApprovalSubmitTest, RefusalsInOrderLeaveNothing)
{
    const qint64 member = person("mem");
    workspace("WC", bob, QVariant(), "closed");
    workspace("WP", bob, QVariant(), "pending");
    workspace("WA", member, QVariant(), "active");
    assertSeeded();
    struct Case {
        const char* name;
        const char* body;
        int status;
        const char* err;
    };
    // A workspace can be named by targetId, payload.groupId or payload.workspaceId, and the table
    // uses the three forms. Bodies with the approval type "task.send" or the target type "task"
    // take the send-task road and get its errors. The first row sends approvalType as "" next to a
    // usable approval_type: a key that is present wins even when blank. The last row gets as far
    // as the approver lookup, whose message counts entries from 1.
    const std::vector<Case> cases{
        {"blank camel-case type wins", R"({"approvalType":"","approval_type":"group.create","targetType":"group"})",
         400, "bad_approval_request"},
        {"no target type", R"({"approvalType":"demo.request"})", 400, "bad_approval_request"},
        {"retired type", R"({"approvalType":"account.user","targetType":"user"})", 410,
         "account_user_approval_retired"},
        {"member addition without workspace", R"({"approvalType":"group.member.add","targetType":"group"})", 400,
         "missing_workspace_target"},
        {"unknown workspace", R"({"approvalType":"group.member.add","targetType":"group","targetId":"W9"})", 404,
         "not_found"},
        {"closed before ownership", R"({"approvalType":"group.member.add","targetType":"group","targetId":"WC"})", 409,
         "workspace_closed"},
        {"not active", R"({"approvalType":"group.member.add","targetType":"group","payload":{"groupId":"WP"}})", 409,
         "workspace_not_active"},
        {"neither owner nor leader",
         R"({"approvalType":"group.member.add","targetType":"group","payload":{"workspaceId":"WA"}})", 403,
         "permission_denied"},
        {"send task without id", R"({"approvalType":"task.send","targetType":"task"})", 400, "missing_send_target"},
        {"send task not in tenant", R"({"approvalType":"file.extract","targetType":"task","targetId":"TX"})", 404,
         "send_task_not_found"},
        {"extract opened by the caller",
         R"({"approvalType":"file.extract","targetType":"file_extract","targetId":"P"})", 403, "permission_denied"},
        {"outbound policy", R"({"approvalType":"file.outbound_policy","targetType":"x","targetId":"P"})", 403,
         "permission_denied"},
        {"group creation", R"({"approvalType":"group.create","targetType":"group","targetId":"WP"})", 403,
         "permission_denied"},
        {"extract target type", R"({"approvalType":"demo.request","targetType":"file_extract","targetId":"P"})", 403,
         "permission_denied"},
        {"outbound target type",
         R"({"approvalType":"demo.request","targetType":"file_outbound_policy","targetId":"P"})", 403,
         "permission_denied"},
        {"unknown approver (after the transaction began)",
         R"({"approvalType":"demo.request","targetType":"demo","payload":{"approverUsernames":["nobody"]}})", 400,
         "approval_invalid_approver:approverUsernames entry 1 \"nobody\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, because submit() does not clear the error.
        QString err;
        int status = 0;
        EXPECT_TRUE(submit(jsonObject(c.body), &err, &status).isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
    }
    for (const char* table : {"approval_request", "approval_node", "approval_step", "approval_event"})
        EXPECT_EQ(rowCount(table), 0) << table;
    // The refusal rolled its transaction back: the connection writes again.
    QString err;
    // SQLite does not nest transactions, so one left open by the last refusal would make this
    // submission fail at its own begin.
    int status = 0;
    EXPECT_FALSE(submit(jsonObject(R"({"approvalType":"demo.request","targetType":"demo",
        "payload":{"approverUsername":"alice"}})"),
                        &err, &status)
                     .isEmpty())
        << err.toStdString();
}

TEST_F(ApprovalSubmitTest, FailuresAfterTheInsertRollBackEverything)
{
    // The target id matters for the unique index further down: SQLite treats NULLs as distinct, so
    // two bodies without a target would not collide.
    const char* body = R"({"approvalType":"demo.request","targetType":"demo","targetId":"D1",
        "payload":{"approverUsername":"alice"}})";
    // A workflow that cannot be written leaves no request row.
    seed.exec("CREATE TRIGGER no_nodes BEFORE INSERT ON approval_node BEGIN SELECT RAISE(ABORT, 'nodes refused'); END");
    assertSeeded();
    QString err;
    int status = 0;
    EXPECT_TRUE(submit(jsonObject(body), &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    // The request row goes in before the nodes, so the failed node insert leaves something to
    // undo. The text raised by the trigger reaches the caller inside the error.
    EXPECT_TRUE(err.contains("nodes refused")) << err.toStdString();
    EXPECT_EQ(rowCount("approval_request"), 0);
    // With the trigger still in place, the submissions below would fail on it as well.
    seed.exec("DROP TRIGGER no_nodes");

    // A UNIQUE refusal of the request row is "approval_exists".
    seed.exec("CREATE UNIQUE INDEX test_one_per_target ON approval_request(target_id)");
    assertSeeded();
    err.clear();
    // Takes the one place the index allows for target D1, so the second, identical body collides.
    ASSERT_FALSE(submit(jsonObject(body), &err, &status).isEmpty()) << err.toStdString();
    EXPECT_TRUE(submit(jsonObject(body), &err, &status).isEmpty());
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("approval_exists"));
    // One request and one event remain from the accepted submission; the refused one added
    // neither.
    EXPECT_EQ(rowCount("approval_request"), 1);
    EXPECT_EQ(rowCount("approval_event"), 1);
}

TEST_F(ApprovalSubmitTest, DirectCallsRunInsideTheCallersTransaction)
{
    const qint64 member = person("mem", "Mem");
    workspace("WP", bob, QVariant(), "pending");
    workspaceMember("WP", member, "member", "active");
    workspace("WG", bob, QVariant(), "pending");
    workspaceMember("WG", 9999, "member", "active");
    assertSeeded();
    // QSqlDatabase is a handle whose copies share one connection, so a transaction begun here also
    // covers what the service writes through that connection.
    QSqlDatabase handle = db();
    // useExistingTransaction is what opens group.create to this caller: the same type and target
    // without it are refused with 403 in the table of refusals above. With it, the service leaves
    // beginning and ending the transaction to the caller.
    const char* body = R"({"approvalType":"group.create","targetType":"group","targetId":"WP",
        "useExistingTransaction":true,"payload":{"approverUsername":"alice"}})";

    ASSERT_TRUE(handle.transaction());
    QString err;
    int status = 0;
    const QJsonObject d = submit(jsonObject(body), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(d.value("payload").toObject().value("ownerUsername"), QJsonValue("bob"));
    EXPECT_EQ(d.value("payload").toObject().value("members").toArray().size(), 1);
    // rollback() succeeds when a transaction is still open, so a commit inside the submission
    // would make it fail.
    ASSERT_TRUE(handle.rollback()) << "the submission left the caller's transaction open";
    EXPECT_EQ(rowCount("approval_request"), 0) << "the caller's rollback takes the request with it";

    // A failure inside the caller's transaction leaves it open for the caller to roll back.
    ASSERT_TRUE(handle.transaction());
    QJsonObject failing = jsonObject(body);
    failing.insert("targetId", "WG");
    EXPECT_TRUE(submit(failing, &err, &status).isEmpty());
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("approval_payload_user_snapshot_not_found"));
    EXPECT_TRUE(handle.rollback());

    // Owner of an active workspace adding a member through the general road.
    workspace("WA", bob, member, "active", "Alpha");
    const qint64 newcomer = person("new", "New");
    assertSeeded();
    // The refusal above left its text in err, and the check below expects it empty.
    err.clear();
    // No targetId is sent: the answer's target is taken from payload.groupId. The member id goes
    // in as a number and comes back as a string.
    const QJsonObject added = submit(QJsonObject{{"approvalType", "group.member.add"},
                                                 {"targetType", "group"},
                                                 {"payload", QJsonObject{{"groupId", "WA"},
                                                                         {"memberUserId", double(newcomer)},
                                                                         {"approverUsername", "alice"}}}},
                                     &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(added.value("targetId"), QJsonValue("WA"));
    EXPECT_EQ(added.value("payload").toObject().value("memberUserId"), QJsonValue(QString::number(newcomer)));
    EXPECT_EQ(added.value("payload").toObject().value("groupName"), QJsonValue("Alpha"));
}

TEST_F(ApprovalSubmitTest, SendTaskRoadHandsTheTaskOn)
{
    const qint64 pk = task("TK1");
    // The hook below answers with the id of this row, so the reply can be read from a stored
    // request.
    request("R-TASK", bob, "task.send", "pending", {}, 100, "task", "TK1");
    assertSeeded();
    QString err;
    int status = 0;
    // The send-task submission answers for the task: this one asks for no approval.
    EXPECT_TRUE(
        submit(jsonObject(R"({"approvalType":"task.send","targetType":"task","targetId":"TK1"})"), &err, &status)
            .isEmpty());
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("send_task_approval_not_required"));

    std::vector<qint64> handed;
    VyrnApprovalService::Hooks hooks;
    // Takes the place of the send-task submission: it fills in the request id and reports success,
    // leaving error and status alone.
    hooks.submitTaskSendApproval = [&handed](qint64 taskPk, QString* requestId, QString*, int*) {
        handed.push_back(taskPk);
        *requestId = QStringLiteral("R-TASK");
        return true;
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    // Either key is enough to choose this road: the first body has the approval type task.send
    // with another target type, the second the target type task with another approval type.
    for (const char* body : {R"({"approvalType":"task.send","targetType":"other","targetId":"TK1"})",
                             R"({"approvalType":"file.extract","targetType":"task","targetId":"TK1"})"}) {
        err.clear();
        const QJsonObject d = submit(jsonObject(body), &err, &status);
        ASSERT_TRUE(err.isEmpty()) << body << ": " << err.toStdString();
        EXPECT_EQ(d.value("requestId"), QJsonValue("R-TASK")) << body;
    }
    // The road turns the text id "TK1" into the row id of the task before handing it on, once per
    // body.
    EXPECT_EQ(handed, (std::vector<qint64>{pk, pk}));
    EXPECT_EQ(rowCount("approval_request"), 1) << "the road writes nothing itself";
}

}  // namespace
}  // namespace zulvas_test
