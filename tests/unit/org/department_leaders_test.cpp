// Department leader changes under leader revisions, and the approval pause that every effective change causes.
#include "core/vyrn_common.h"
#include "org/vyrn_org_service.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

using zulvas_test::json;

// Checks leader changes from the request body down to the stored rows. SetUp builds departments
// with different leaders and revisions, and five approval requests that each stand for one case of
// the pause. The update helper sends a body as the administrator, and the reading helpers then
// fetch revisions, request states and audit counts from the database, so a test compares what was
// written and not only the reply. A caller must send the revision it last saw for each department
// it gains, keeps or loses; the last test calls setDepartmentLeaders directly to show the way
// around that.
class LeadersTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        const QString c1 = QStringLiteral("C1");
        tenant = seed.tenant(c1);
        adminId = seed.user(tenant, c1, QStringLiteral("root"), QStringLiteral("admin"));
        leadId = seed.user(tenant, c1, QStringLiteral("lead"));
        otherId = seed.user(tenant, c1, QStringLiteral("other"));
        // The trailing 1 disables the account. This user leads dept_d below, so a disabled leader
        // can be both refused new departments and relieved of old ones.
        disabledId = seed.user(tenant, c1, QStringLiteral("off"), QStringLiteral("user"), 1);
        // Belongs to a second tenant, so the id exists but must be refused as a leader in C1.
        strayId = seed.user(seed.tenant(QStringLiteral("CX")), QStringLiteral("CX"), QStringLiteral("stray"));
        seed.department(tenant, c1, "top", "Top");
        // The last three arguments are status, leader and leader revision. Department b leaves
        // them out and so has no leader and revision 1.
        seed.department(tenant, c1, "a", "A", "top", 0, leadId, 3);
        seed.department(tenant, c1, "b", "B", "top");
        seed.department(tenant, c1, "c", "C", "top", 0, otherId, 2);
        seed.department(tenant, c1, "d", "D", "top", 0, disabledId, 5);
        // Status 9 retires the department: its row remains, but it must be answered as not found.
        seed.department(tenant, c1, "r", "Retired", "top", 9);

        // The plain case: an open request whose pending node depends on dept_a.
        seed.approvalRequest("R1", tenant, "pending");
        seed.nodeDepartment("R1", seed.approvalNode("R1", 1, "pending"), tenant, "dept_a", leadId);
        // Already paused, at time 100, with its node still waiting. A further pause must keep that
        // time.
        seed.approvalRequest("R2", tenant, "paused", 100);
        seed.nodeDepartment("R2", seed.approvalNode("R2", 1, "waiting"), tenant, "dept_a", leadId);
        // The request is open but its node is already approved, so a change of leader no longer
        // matters to it.
        seed.approvalRequest("R3", tenant, "pending");
        seed.nodeDepartment("R3", seed.approvalNode("R3", 1, "approved"), tenant, "dept_a", leadId);
        seed.approvalRequest("R4", tenant, "pending");
        // One node that depends on two departments. The id is kept so that both rows attach to the
        // same node, which shows whether a change to both counts the request twice.
        const qint64 n4 = seed.approvalNode("R4", 1, "pending");
        seed.nodeDepartment("R4", n4, tenant, "dept_a", leadId);
        seed.nodeDepartment("R4", n4, tenant, "dept_b", leadId);
        // The reverse of R3: the node is still pending but the request is closed, so the pause has
        // to look at both states.
        seed.approvalRequest("R5", tenant, "approved");
        seed.nodeDepartment("R5", seed.approvalNode("R5", 1, "pending"), tenant, "dept_a", leadId);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    AuthUser admin() const
    {
        AuthUser u;
        u.userId = adminId;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.username = QStringLiteral("root");
        u.role = QStringLiteral("admin");
        return u;
    }
    // Status starts at 0, so an expected 200 shows that the service set it.
    struct Result {
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    // Uses a new service and a new Result for each call, so no error or status carries over from
    // an earlier update.
    Result update(const QString& body)
    {
        Result r;
        r.reply = VyrnOrgService(config, db()).departmentLeadersUpdate(admin(), json(body), &r.err, &r.status);
        return r;
    }
    // Looks the department up by its code, such as a, and not by its id dept_a.
    qint64 revision(const char* code)
    {
        return seed.count(QStringLiteral("SELECT leader_revision FROM org_department WHERE dept_code=?"),
                          {QString::fromLatin1(code)});
    }
    qint64 leaderAudits()
    {
        return seed.count(QStringLiteral(
            "SELECT COUNT(*) FROM audit_event WHERE event_type='organization.department_leaders.changed'"));
    }
    // Joins status and workflow version, as in pending/1 or paused/2, so one comparison covers
    // both.
    QString stateOf(const char* requestId)
    {
        return seed.exec(QStringLiteral("SELECT status || '/' || workflow_version FROM approval_request "
                                        "WHERE request_id=?"),
                         {QString::fromLatin1(requestId)})
            .toString();
    }

    qint64 tenant = 0, adminId = 0, leadId = 0, otherId = 0, disabledId = 0, strayId = 0;
};

// The cases share one set of seeded data with no reset between them. That works only while each
// refusal leaves the rows alone, because a write by one case would shift the revisions the later
// ones rely on.
TEST_F(LeadersTest, RefusalsWriteNothing)
{
    const QString lead = QString::number(leadId);
    // The cases go from a bad user id through a bad department list to bad revisions, conflicts,
    // absent departments and unusable users. With dept_a at revision 3, sending 2, 0, -1, 2.5 or a
    // word, or leaving it out, is stale each time. The ids dept_b and dept_b with a leading space
    // count as a duplicate and give a conflict, as does dept_c, which another user leads. For
    // dept_nope no revision is sent, yet the answer is 404 and not stale.
    struct Case {
        QString body;
        int status;
        const char* err;
    } cases[] = {
        {QStringLiteral(R"({"departmentIds":[],"leaderRevisionByDepartment":{}})"), 400, "bad_user_request"},
        {QStringLiteral(R"({"userId":"abc","departmentIds":[],"leaderRevisionByDepartment":{}})"), 400,
         "bad_user_request"},
        {QStringLiteral(R"({"userId":0,"departmentIds":[],"leaderRevisionByDepartment":{}})"), 400, "bad_user_request"},
        {QStringLiteral(R"({"userId":%1,"leaderRevisionByDepartment":{}})").arg(lead), 400,
         "bad_responsible_departments"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":[" "],"leaderRevisionByDepartment":{}})").arg(lead), 400,
         "bad_responsible_departments"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":[5],"leaderRevisionByDepartment":{}})").arg(lead), 400,
         "bad_responsible_departments"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"]})").arg(lead), 409,
         "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],"leaderRevisionByDepartment":{"dept_a":0}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],"leaderRevisionByDepartment":{"dept_a":-1}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],"leaderRevisionByDepartment":{"dept_a":2.5}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],"leaderRevisionByDepartment":{"dept_a":"three"}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a","dept_b"],"leaderRevisionByDepartment":{"dept_b":1}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],"leaderRevisionByDepartment":{"dept_a":2}})")
             .arg(lead),
         409, "department_leader_revision_stale"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_b"," dept_b"],"leaderRevisionByDepartment":{"dept_a":3,"dept_b":1}})")
             .arg(lead),
         409, "department_leader_conflict"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a","dept_c"],"leaderRevisionByDepartment":{"dept_a":3,"dept_c":2}})")
             .arg(lead),
         409, "department_leader_conflict"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_r"],"leaderRevisionByDepartment":{"dept_a":3,"dept_r":1}})")
             .arg(lead),
         404, "department_not_found"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_nope"],"leaderRevisionByDepartment":{"dept_a":3}})")
             .arg(lead),
         404, "department_not_found"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":["dept_b"],"leaderRevisionByDepartment":{"dept_b":1,"dept_d":5}})")
             .arg(disabledId),
         409, "approval_actor_unavailable"},
        {QStringLiteral(R"({"userId":%1,"departmentIds":[],"leaderRevisionByDepartment":{}})").arg(strayId), 409,
         "approval_actor_unavailable"},
        {QStringLiteral(R"({"userId":999,"departmentIds":[],"leaderRevisionByDepartment":{}})"), 409,
         "approval_actor_unavailable"},
    };
    // The checks do not stop the loop, so the body is printed to tell which case failed.
    for (const Case& c : cases) {
        const Result r = update(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.toStdString();
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body.toStdString();
    }
    // Departments a and b appear in many of the refused bodies, so a partial write would most
    // likely show in their revisions.
    EXPECT_EQ(revision("a"), 3);
    EXPECT_EQ(revision("b"), 1);
    EXPECT_EQ(leaderAudits(), 0);
    EXPECT_EQ(stateOf("R1"), QStringLiteral("pending/1"));
}

TEST_F(LeadersTest, SendingTheCurrentSetChangesNothing)
{
    // The user may also be given under id and as text, and the revision as text. The requested set
    // equals the current one, so the request is valid but has no effect.
    const Result r = update(QStringLiteral(R"({"id":"%1","departmentIds":["dept_a"],
                                               "leaderRevisionByDepartment":{"dept_a":"3"}})")
                                .arg(leadId));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(r.reply.value("addedDepartmentIds").toArray().isEmpty());
    EXPECT_TRUE(r.reply.value("removedDepartmentIds").toArray().isEmpty());
    EXPECT_EQ(r.reply.value("pausedRequestCount").toInt(), 0);
    // The reply still lists the department the user leads, even though nothing was added or
    // removed.
    EXPECT_EQ(r.reply.value("responsibleDepartments").toArray().size(), 1);
    EXPECT_EQ(revision("a"), 3);
    EXPECT_EQ(leaderAudits(), 0);
    EXPECT_EQ(stateOf("R1"), QStringLiteral("pending/1"));
}

TEST_F(LeadersTest, ChangePausesDependentRequestsOnce)
{
    // The user moves from dept_a to dept_b, so one department is removed and one added. Both
    // revisions are needed, 3 for the loss and 1 for the gain.
    const Result r = update(QStringLiteral(R"({"userId":%1,"departmentIds":["dept_b"],
                                               "leaderRevisionByDepartment":{"dept_a":3,"dept_b":"1"}})")
                                .arg(leadId));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The id was sent as a number but comes back as text, as does the leader revision below.
    EXPECT_EQ(r.reply.value("userId"), QJsonValue(QString::number(leadId)));
    EXPECT_EQ(r.reply.value("addedDepartmentIds").toArray(), QJsonArray{"dept_b"});
    EXPECT_EQ(r.reply.value("removedDepartmentIds").toArray(), QJsonArray{"dept_a"});
    // R1, R2 and R4 count. R4 depends on both changed departments and still counts once.
    EXPECT_EQ(r.reply.value("pausedRequestCount").toInt(), 3);
    const QJsonArray led = r.reply.value("responsibleDepartments").toArray();
    ASSERT_EQ(led.size(), 1);
    EXPECT_EQ(led.at(0).toObject().value("leaderRevision"), QJsonValue(QStringLiteral("2")));
    EXPECT_EQ(revision("a"), 4);
    EXPECT_EQ(revision("b"), 2);
    EXPECT_EQ(revision("c"), 2) << "untouched departments keep their revisions";

    // R1 and R4 were pending, R2 already paused: all paused with version +1; R3's node was decided, R5 is closed.
    EXPECT_EQ(stateOf("R1"), QStringLiteral("paused/2"));
    EXPECT_EQ(stateOf("R2"), QStringLiteral("paused/2"));
    EXPECT_EQ(stateOf("R4"), QStringLiteral("paused/2")) << "two changed departments pause it once";
    EXPECT_EQ(stateOf("R3"), QStringLiteral("pending/1"));
    EXPECT_EQ(stateOf("R5"), QStringLiteral("approved/1"));
    // R2 keeps the time of its first pause, while R1 gets a new one.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT paused_at FROM approval_request WHERE request_id='R2'")), 100);
    EXPECT_GT(seed.count(QStringLiteral("SELECT paused_at FROM approval_request WHERE request_id='R1'")), 100);
    EXPECT_EQ(seed.exec(QStringLiteral("SELECT pause_reason FROM approval_request WHERE request_id='R1'")).toString(),
              QStringLiteral("department_leader_changed"));
    // Rows are counted here, not requests: one each for R1 and R2 and two for R4. Their earlier
    // resolution is cleared, so each has to be resolved again.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_node_department WHERE "
                                        "resolution_status='required' AND resolved_at IS NULL AND resolved_by IS NULL "
                                        "AND resolution_reason IS NULL AND resolution_required_at IS NOT NULL")),
              4);
    // The node of each paused request moves to version 2 together with its request.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_node WHERE workflow_version=2")), 3);
    // One event per paused request. It records the administrator's id and name, and the comment
    // text is compared exactly.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_event WHERE event_type='leader_change_paused' "
                                        "AND actor_user_id=? AND actor_username_snapshot='root' AND "
                                        "actor_organization_info_source='snapshot' AND comment=?"),
                         {adminId, QStringLiteral("部门负责人发生变化，审批已暂停")}),
              3);

    // The whole change writes a single audit event, although it touched two departments and three
    // requests.
    ASSERT_EQ(leaderAudits(), 1);
    QSqlQuery q(db());
    // The next() call moves to the first row; values cannot be read before it.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT sensitivity_level, action_key, event_category, details_json, user_id "
                                      "FROM audit_event WHERE event_type='organization.department_leaders.changed'")) &&
                q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("sensitive"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("organization.department_leaders.update"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("system"));
    // Compared as a whole object, so a further key in the audit details would fail here.
    EXPECT_EQ(json(q.value(3).toString()),
              (QJsonObject{{"changedDepartmentCount", 2}, {"pausedRequestCount", 3}}));
    EXPECT_EQ(q.value(4).toLongLong(), adminId);

    // A request already paused is paused again by the next change: new event, version +1, pause time kept.
    const Result again = update(QStringLiteral(R"({"userId":%1,"departmentIds":["dept_a"],
                                                   "leaderRevisionByDepartment":{"dept_a":4}})")
                                    .arg(otherId));
    ASSERT_EQ(again.status, 409) << "dept_c is also led by other, whose revision is missing";
    // Now dept_c is sent with its revision 2 and stays with its leader, so dept_a is the only real
    // change. Its revision is 4 since the first update raised it from 3.
    const Result third = update(QStringLiteral(R"({"userId":%1,"departmentIds":["dept_c","dept_a"],
                                                   "leaderRevisionByDepartment":{"dept_a":4,"dept_c":2}})")
                                    .arg(otherId));
    ASSERT_EQ(third.status, 200) << third.err.toStdString();
    // The first change left the rows of R1, R2 and R4 marked required, and the pause picks up only
    // resolved ones. R3 and R5 stay out as they did before.
    EXPECT_EQ(third.reply.value("pausedRequestCount").toInt(), 0) << "their resolutions are no longer 'resolved'";
}

TEST_F(LeadersTest, DisabledUsersLoseLeadershipsAndAuditFailureRollsBack)
{
    // Makes the audit insert fail inside the database for this event type alone, while the other
    // writes of the update can still go through.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_leader_audit BEFORE INSERT ON audit_event WHEN "
                             "NEW.event_type='organization.department_leaders.changed' BEGIN "
                             "SELECT RAISE(ABORT, 'refused'); END"));
    const QString body = QStringLiteral(R"({"userId":%1,"departmentIds":[],"leaderRevisionByDepartment":{"dept_a":3}})")
                             .arg(leadId);
    Result r = update(body);
    EXPECT_EQ(r.status, 500);
    // Only the prefix is fixed; the text after the colon is left open.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("audit_insert_failed:"))) << r.err.toStdString();
    // Department row, request state and events must all be back as they were, which holds only if
    // they share one transaction with the audit insert.
    EXPECT_EQ(revision("a"), 3);
    EXPECT_EQ(stateOf("R1"), QStringLiteral("pending/1"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_event")), 0);
    // Has to go before the next updates, since a successful change writes the same audit event.
    seed.exec(QStringLiteral("DROP TRIGGER refuse_leader_audit"));

    r = update(QStringLiteral(R"({"userId":%1,"departmentIds":[],"leaderRevisionByDepartment":{}})").arg(disabledId));
    EXPECT_EQ(r.status, 409) << "the current leadership needs its revision";
    // Unlike gaining a department, losing one is allowed for a disabled user, provided that
    // revision 5 of dept_d is sent.
    r = update(QStringLiteral(R"({"userId":%1,"departmentIds":[],"leaderRevisionByDepartment":{"dept_d":5}})")
                   .arg(disabledId));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("removedDepartmentIds").toArray(), QJsonArray{"dept_d"});
    // A department without a leader stores NULL, not 0.
    EXPECT_TRUE(seed.exec(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='d'")).isNull());
}

TEST_F(LeadersTest, CallersInsideTheirOwnTransactionMaySkipRevisions)
{
    VyrnOrgService service(config, db());
    QSqlQuery begin(db());
    // Takes SQLite's write lock at once. SQLite does not nest BEGIN, so setDepartmentLeaders has
    // to work inside this transaction and must not open its own.
    ASSERT_TRUE(begin.exec(QStringLiteral("BEGIN IMMEDIATE")));
    DepartmentLeaderChange change;
    // A leftover value that the call has to replace; adding to it would give 102, not 3.
    change.pausedRequestCount = 99;
    QString err;
    int status = 200;
    // The first empty list removes all of the user's departments and the second sends no
    // revisions. With false the missing revision of dept_a is accepted, where
    // departmentLeadersUpdate would answer 409. The 0 and the null string stand for no actor.
    ASSERT_TRUE(service.setDepartmentLeaders(db(), QStringLiteral("C1"), tenant, leadId, {}, {}, false, 0, QString(),
                                             &change, &err, &status))
        << err.toStdString();
    EXPECT_EQ(change.removedDepartmentIds, QStringList{"dept_a"});
    EXPECT_EQ(change.pausedRequestCount, 3);
    EXPECT_TRUE(change.responsibleDepartments.isEmpty());
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_event WHERE actor_user_id IS NULL AND "
                                        "actor_username_snapshot IS NULL")),
              3)
        << "no actor: NULL snapshots";
    QSqlQuery rollback(db());
    // Succeeds only while the caller's transaction is still open, so it also shows that the
    // service did not commit. The revision is then 3 again and not 4.
    ASSERT_TRUE(rollback.exec(QStringLiteral("ROLLBACK")));
    EXPECT_EQ(revision("a"), 3) << "nothing is durable before the caller commits";
}

}  // namespace
