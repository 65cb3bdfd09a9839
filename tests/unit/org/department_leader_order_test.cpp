// The order of a leader change's row updates (removals first, then additions, each ascending) and the pause's
// department list travelling as bound values, whatever characters a stored department id holds.
#include "core/vyrn_common.h"
#include "org/vyrn_org_service.h"
#include "support/org_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

// Sends leader changes to departmentLeadersUpdate as JSON and checks the order of the row writes
// and which approval requests get paused. SetUp seeds the tenant, the calling administrator, one
// leader and a parent department; each test adds the departments it needs below that parent. The
// finished rows cannot show in which order they were written, so the first test lets a database
// trigger log each leader update. The second compares two requests that differ in the department
// they depend on.
class LeaderOrderTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        leadId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("lead"));
        seed.department(tenant, QStringLiteral("C1"), "top", "Top");
        // A fatal failure in SetUp keeps the test body from running on half-seeded data.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Must match the root user seeded in SetUp, since the service receives this identity as the
    // caller.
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
    QJsonObject update(const QString& body, QString* err, int* status)
    {
        return VyrnOrgService(config, db()).departmentLeadersUpdate(
            admin(), QJsonDocument::fromJson(body.toUtf8()).object(), err, status);
    }

    qint64 tenant = 0, adminId = 0, leadId = 0;
};

TEST_F(LeaderOrderTest, RemovalsRunBeforeAdditionsEachInAscendingOrder)
{
    // Current set {dept_m, dept_c}; requested {dept_z, dept_b}: two removals and two additions.
    for (const char* code : {"m", "c"})
        seed.department(tenant, QStringLiteral("C1"), code, code, "top", 0, leadId, 4);
    // Both start without a leader, at revision 7. As with m before c, z is seeded before b, so
    // plain insertion order cannot pass for ascending order.
    for (const char* code : {"z", "b"})
        seed.department(tenant, QStringLiteral("C1"), code, code, "top", 0, 0, 7);
    // The growing seq lets ORDER BY seq replay the order of the writes.
    seed.exec(QStringLiteral("CREATE TABLE leader_log(seq INTEGER PRIMARY KEY AUTOINCREMENT, dept TEXT, kind TEXT, "
                             "revision INTEGER)"));
    // Fires once per updated row. A NULL new leader marks a removal, anything else an addition,
    // and NEW.leader_revision is the value after the update. It has to exist before the service
    // call.
    seed.exec(QStringLiteral(
        "CREATE TRIGGER log_leader AFTER UPDATE OF leader_user_id ON org_department BEGIN "
        "INSERT INTO leader_log(dept, kind, revision) VALUES(NEW.department_id, "
        "CASE WHEN NEW.leader_user_id IS NULL THEN 'remove' ELSE 'add' END, NEW.leader_revision); END"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    QString err;
    int status = 0;
    // The revision map covers the departments being lost as well as those being gained. The
    // revision of dept_c is sent as text, the others as numbers, and both forms are accepted.
    const QJsonObject reply = update(
        QStringLiteral(R"({"userId":%1,"departmentIds":["dept_z","dept_b"],
                           "leaderRevisionByDepartment":{"dept_m":4,"dept_c":"4","dept_z":7,"dept_b":7}})")
            .arg(leadId),
        &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(reply.value("removedDepartmentIds").toArray(), (QJsonArray{"dept_c", "dept_m"}));
    EXPECT_EQ(reply.value("addedDepartmentIds").toArray(), (QJsonArray{"dept_b", "dept_z"}));

    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT kind || ':' || dept || ':' || revision FROM leader_log ORDER BY seq")));
    QStringList log;
    while (q.next())
        log << q.value(0).toString();
    // Removed departments go from revision 4 to 5 and added ones from 7 to 8. The exact list also
    // shows that the parent department was not written.
    EXPECT_EQ(log, (QStringList{"remove:dept_c:5", "remove:dept_m:5", "add:dept_b:8", "add:dept_z:8"}))
        << "one update per changed department, each raising its revision by one";
}

TEST_F(LeaderOrderTest, PauseBindsDepartmentIdsWhateverTheyHold)
{
    // Ids written by older imports may hold any character; the pause's IN list must bind them, not splice them.
    const QString oddId = QStringLiteral("dept_o'neil) OR (1=1");
    // Inserted by hand because seed.department derives the id from the code, as plain becomes
    // dept_plain, and could not store this id under the code odd.
    seed.exec(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                             "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at, "
                             "leader_revision) VALUES('C1', ?, ?, 'odd', 'top', 'Odd', 0, ?, 0, 1, 1, 2)"),
              {tenant, oddId, leadId});
    seed.department(tenant, QStringLiteral("C1"), "plain", "Plain", "top");
    // HIT and MISS are alike except for the department their node depends on, so only the id match
    // can separate them.
    seed.approvalRequest(QStringLiteral("HIT"), tenant, QStringLiteral("pending"));
    seed.nodeDepartment(QStringLiteral("HIT"), seed.approvalNode(QStringLiteral("HIT"), 1, QStringLiteral("pending")),
                        tenant, oddId, leadId);
    seed.approvalRequest(QStringLiteral("MISS"), tenant, QStringLiteral("pending"));
    seed.nodeDepartment(QStringLiteral("MISS"), seed.approvalNode(QStringLiteral("MISS"), 1, QStringLiteral("pending")),
                        tenant, QStringLiteral("dept_plain"), leadId);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    const QJsonObject revisions{{oddId, 2}};
    // An empty list asks that the user lead nothing, which removes the odd department. Building
    // the body from JSON objects leaves the escaping of the id to Qt.
    const QJsonObject body{{"userId", double(leadId)},
                           {"departmentIds", QJsonArray()},
                           {"leaderRevisionByDepartment", revisions}};
    QString err;
    int status = 0;
    const QJsonObject reply = update(QString::fromUtf8(QJsonDocument(body).toJson()), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(reply.value("removedDepartmentIds").toArray(), QJsonArray{oddId});
    // A condition that matched more than the bound id would pause MISS too and give 2.
    EXPECT_EQ(reply.value("pausedRequestCount").toInt(), 1);
    EXPECT_EQ(seed.exec(QStringLiteral("SELECT status FROM approval_request WHERE request_id='HIT'")).toString(),
              QStringLiteral("paused"));
    EXPECT_EQ(seed.exec(QStringLiteral("SELECT status FROM approval_request WHERE request_id='MISS'")).toString(),
              QStringLiteral("pending"));
}

}  // namespace
