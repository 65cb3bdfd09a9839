// Fixture of the project workspace tests: the draft fixture's tenant "C1" with alice and bob, plus an administrator,
// an owner, a leader, a member and an outsider, and builders for workspaces, member rows, resources, approval
// requests and steps in the shapes the application and approval workflow write them.
#pragma once

#include "workspace_fixture.h"

#include "workspace/vyrn_workspace_service.h"

namespace zulvas_test
{

// Seeds one tenant with users in five roles, lets a test write workspace, approval and profile
// rows straight into the database, then runs a service operation against them and hands back its
// answer. SetUp must finish first, because the builders read the user ids it stores and the
// operations take the callers it makes. The builders and the service meet only in the database, so
// a row has to be written before the call that should see it.
class WorkspaceServiceTest : public WorkspaceDbTest
{
  protected:
    // The base SetUp runs first because the seeding below relies on the tenant and seed it
    // provides.
    void SetUp() override
    {
        WorkspaceDbTest::SetUp();
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        ownerId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("olga"));
        leaderId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("leo"));
        memberId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("mia"));
        outsiderId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("otto"));
        // One check covers all five users. On failure ASSERT_TRUE returns from SetUp at once, so
        // no caller is built from a bad id, and GoogleTest skips the test body.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        admin = caller(adminId, QStringLiteral("root"), QStringLiteral("admin"));
        owner = caller(ownerId, QStringLiteral("olga"));
        leader = caller(leaderId, QStringLiteral("leo"));
        member = caller(memberId, QStringLiteral("mia"));
        outsider = caller(outsiderId, QStringLiteral("otto"));
        // These settings must be in place before call() builds a service from config. The corp id
        // matches the "C1" that the builders write into their rows.
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("C1");
    }

    using WorkspaceCall = QJsonObject (VyrnWorkspaceService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
    // Takes the operation as a member pointer, so one helper serves each service method with this
    // signature. A new service is built for each call, so nothing held in the service object
    // passes from one call to the next.
    Answer call(WorkspaceCall op, const AuthUser& who, const QJsonObject& body)
    {
        VyrnWorkspaceService service(config, db());
        Answer a;
        // The -1 marks an operation that never wrote a status, which a 0 could hide.
        a.status = -1;
        a.body = (service.*op)(who, body, &a.err, &a.status);
        return a;
    }

    // A workspace owned by the owner and led by the leader, with the leader and the member as member rows in the
    // status the workspace status implies.
    void workspace(const QString& id, const QString& status, qint64 createdAt = 100, bool withMembers = true)
    {
        row(QStringLiteral("project_workspace"), {{"corp_id", "C1"},
                                                  {"tenant_id", tenant},
                                                  {"workspace_id", id},
                                                  {"name", "Team " + id},
                                                  {"owner_user_id", ownerId},
                                                  {"leader_user_id", leaderId},
                                                  {"status", status},
                                                  {"created_at", createdAt},
                                                  {"updated_at", createdAt}});
        // Without members the row still names leaderId as its leader, but no member row backs it
        // up.
        if (!withMembers)
            return;
        // Whatever is neither active nor pendingApproval falls through to removed, so a new
        // workspace status that keeps its members needs a branch here. For example,
        // "pendingApproval" gives "pending" and "closed" gives "removed".
        const QString rowStatus = status == QLatin1String("active")            ? QStringLiteral("active")
                                  : status == QLatin1String("pendingApproval") ? QStringLiteral("pending")
                                                                               : QStringLiteral("removed");
        // The owner gets no member row; a test that needs one adds it with memberRow().
        memberRow(id, leaderId, QStringLiteral("leader"), rowStatus);
        memberRow(id, memberId, QStringLiteral("member"), rowStatus);
    }
    // Timestamps stay at 100 even when the workspace was given another createdAt.
    void memberRow(const QString& ws, qint64 userId, const QString& role, const QString& status)
    {
        row(QStringLiteral("project_workspace_member"), {{"corp_id", "C1"},
                                                         {"tenant_id", tenant},
                                                         {"workspace_id", ws},
                                                         {"user_id", userId},
                                                         {"member_role", role},
                                                         {"status", status},
                                                         {"created_at", 100},
                                                         {"updated_at", 100}});
    }
    // The task id is a QVariant, so it can carry no value as well as an id. The result is what
    // row() returns for the insert.
    qint64 resource(const QString& ws, const QVariant& taskId, const QString& type = QStringLiteral("task"))
    {
        return row(QStringLiteral("project_workspace_resource"), {{"corp_id", "C1"},
                                                                  {"tenant_id", tenant},
                                                                  {"workspace_id", ws},
                                                                  {"resource_type", type},
                                                                  {"task_id", taskId},
                                                                  {"created_at", 100}});
    }
    // The workspace id goes into target_id under target type "group", and the payload is stored as
    // compact JSON text. updatedAt also fills created_at; its default of 200 puts a request after
    // a workspace created at the default 100.
    void request(const QString& requestId, const QString& ws, const QString& type, const QString& status,
                 const QJsonObject& payload, qint64 updatedAt = 200)
    {
        row(QStringLiteral("approval_request"),
            {{"corp_id", "C1"},
             {"tenant_id", tenant},
             {"request_id", requestId},
             {"approval_type", type},
             {"target_type", "group"},
             {"target_id", ws},
             {"status", status},
             {"payload_json", QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))},
             {"created_at", updatedAt},
             {"updated_at", updatedAt}});
    }
    // Starts from a pending step and lays the given fields over it. Since insert() replaces the
    // value of an existing key, a step at level 2 with status "approved" in fields is stored as
    // level 2, approved.
    void step(const QString& requestId, int level, const QVariantMap& fields)
    {
        QVariantMap f{{"request_id", requestId}, {"level", level}, {"status", "pending"}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        row(QStringLiteral("approval_step"), f);
    }
    // A current profile in a department named `department`.
    void profile(qint64 userId, const QString& department, const QString& title)
    {
        // The department code comes from the user id, so two users given the same department name
        // still get separate departments. For user 7 the code is "d7" and the profile below points
        // to "dept_d7"; change both patterns together.
        seed.department(tenant, QStringLiteral("C1"), QStringLiteral("d%1").arg(userId), department);
        row(QStringLiteral("user_org_profile"), {{"corp_id", "C1"},
                                                 {"tenant_id", tenant},
                                                 {"user_id", userId},
                                                 {"department_id", QStringLiteral("dept_d%1").arg(userId)},
                                                 {"title_name", title},
                                                 {"created_at", 1},
                                                 {"updated_at", 1}});
    }
    // Reads the stored status directly, without going through the service. The query filters on
    // workspace_id alone, so a test should not reuse an id across tenants.
    QString wsStatus(const QString& ws)
    {
        return orgExec(db(), QStringLiteral("SELECT status FROM project_workspace WHERE workspace_id=?"), {ws})
            .toString();
    }

    // The ids are zero until SetUp stores the seeded ones.
    qint64 adminId = 0, ownerId = 0, leaderId = 0, memberId = 0, outsiderId = 0;
    AuthUser admin, owner, leader, member, outsider;
};

// Without a key the elements themselves are read as strings; with one, that field of each object
// is. A missing or non-string value becomes an empty string instead of being dropped, so positions
// match the array: [{"id":"a"},{"x":1}] with key "id" gives "a" and "".
inline QStringList texts(const QJsonArray& a, const char* key = nullptr)
{
    QStringList out;
    for (const QJsonValue& v : a)
        out << (key ? v.toObject().value(QLatin1String(key)).toString() : v.toString());
    return out;
}

}  // namespace zulvas_test
