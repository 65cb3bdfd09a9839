// The real zulvas-drogon carrying a workspace through the approval workflow over HTTP: an application approved by
// an auditor, a member addition approved and then the member removed, and a library file shared, listed and
// removed, each route writing its user-operation audit record.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using Connection = zulvas_test::TestSql;

// Runs the approval workflow against one server process shared by the whole suite. SetUpTestSuite
// creates the configuration, seeds the database directly, closes its connection and only then
// starts the server; the tests talk to it through post() and check the stored rows through count()
// and audits(). Because the database is shared, the exact audit counts hold only while no other
// test triggers the same action keys.
class WorkspaceApprovalRoutes : public ::testing::Test
{
  protected:
    // Runs once, before the first test. Problems are stored in failure_ instead of being asserted
    // here, and SetUp then reports them for each test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        tokens_ = new Tokens;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            // Leaves the server unstarted; the stored text keeps the tests from running against
            // it.
            return;
        }
        *dbPath_ = init.dbPath;
        {
            // The connection lives only in this block, so it is closed before the server opens the
            // same database.
            Connection conn(init.dbPath);
            // The seeder takes the pepper of this very configuration, because the session tokens
            // it makes are later presented to the server started from it.
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const QString corp = init.corpId;
            const qint64 tenant = seed.tenant(corp);
            const qint64 owner = seed.user(tenant, corp, QStringLiteral("olga"));
            const qint64 auditor = seed.user(tenant, corp, QStringLiteral("aud"));
            const qint64 member = seed.user(tenant, corp, QStringLiteral("mia"));
            // The ids of carol and dave are not kept: they never sign in, and the requests refer
            // to them by user name.
            seed.user(tenant, corp, QStringLiteral("carol"));
            seed.user(tenant, corp, QStringLiteral("dave"));
            // aud is named as approver in the tests and decides both requests, so this role must
            // be assigned before the sessions are used.
            seed.assign(auditor, seed.builtinRole(QStringLiteral("auditor")));
            // ACT is stored as already active, so the file test and the refusal check need no
            // approval first. olga is both its owner and its leader.
            seed.exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, "
                                     "owner_user_id, leader_user_id, status, created_at, updated_at) "
                                     "VALUES(?,?,'ACT','Team',?,?,'active',100,100)"),
                      {corp, tenant, owner, owner});
            seed.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                     "member_role, status, created_at, updated_at) VALUES(?,?,'ACT',?,'member',"
                                     "'active',1,1)"),
                      {corp, tenant, member});
            // Inserted before the library file because that row stores the key returned here as
            // its content_object_id.
            const qint64 object = seed.exec(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                           "origin_kind, origin_key, created_at, updated_at) "
                                                           "VALUES('O1',?,?,'library','L1',1,1)"),
                                            {corp, tenant})
                                      .toLongLong();
            // The digest is 64 characters, the length of a SHA-256 value written in hex. The tests
            // check only that a hash is listed, not which one.
            seed.exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                     "owner_username, name, size, sha256, storage_key, status, content_object_id, "
                                     "created_at, updated_at) VALUES(?,?,'L1',?,'olga','plan.pdf',42,?,'sk/L1',"
                                     "'ready',?,1,1)"),
                      {corp, tenant, owner, QString(64, QLatin1Char('f')), object});
            // The scan record is tied to the file by both the id L1 and the storage key sk/L1;
            // change either one in both inserts together.
            seed.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                     "storage_key, status, engine_version, signature_version, "
                                     "signature_db_updated_at, updated_at) VALUES(?,?,'library_file','L1','sk/L1',"
                                     "'clean','1.0','27000',1000,5)"),
                      {corp, tenant});
            tokens_->owner = seed.tenantSession(owner, tenant, corp);
            tokens_->auditor = seed.tenantSession(auditor, tenant, corp);
            tokens_->member = seed.tenantSession(member, tenant, corp);
            // The seeder's error is looked at once, after the last statement, so a failed insert
            // is reported as such and not as a puzzling HTTP result later.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // The port comes from proc_, the same source post() uses, so both sides agree on it.
        // Waiting is skipped when the start itself failed, and in either case the process's error
        // output goes into the message.
        if (!proc_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc_->port())}) ||
            !proc_->waitForListening())
            *failure_ = "server did not start: " + proc_->stop().err.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete tokens_;
    }
    // Stops a test before its first request if the shared setup failed, and shows the stored
    // reason.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // A status of 0 means that no response came back. raw keeps the body text for failure messages
    // and exact comparisons, even when it is not a JSON object.
    struct Reply {
        int status = 0;
        QJsonObject body;
        std::string raw;
    };
    // Writes the HTTP request by hand. Content-Length is the byte size of the serialised payload,
    // so text outside ASCII is counted correctly. Without a response the default Reply is
    // returned, and the caller's status check fails.
    static Reply post(const std::string& path, const QString& token, const QJsonObject& body)
    {
        const std::string payload = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        std::string request = "POST /api/v2/" + path + " HTTP/1.1\r\nHost: t\r\n";
        request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
        Reply out;
        const auto r = httptest::roundTrip(proc_->port(), request);
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    static QJsonObject data(const Reply& r)
    {
        return r.body.value("data").toObject();
    }
    // Opens a connection of its own for each query, alongside the running server, and so sees what
    // the server has committed.
    static qint64 count(const QString& sql, const QVariantList& values = {})
    {
        Connection conn(*dbPath_);
        return conn.exec(sql, values).toLongLong();
    }
    // Counts over the whole database, without regard to user, workspace or outcome. A refused call
    // can therefore raise the number too.
    static qint64 audits(const char* action)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key=?"),
                     {QString::fromLatin1(action)});
    }

    struct Tokens {
        QString owner, auditor, member;
    };
    // Static because googletest builds a new fixture object for each test, while the process, the
    // tokens and the seeded data must outlast them.
    static ServerProcess* proc_;
    static std::string* failure_;
    static Tokens* tokens_;
    // Filled in once the configuration exists; count() opens the database under this path.
    static QString* dbPath_;
};

ServerProcess* WorkspaceApprovalRoutes::proc_ = nullptr;
std::string* WorkspaceApprovalRoutes::failure_ = nullptr;
WorkspaceApprovalRoutes::Tokens* WorkspaceApprovalRoutes::tokens_ = nullptr;
QString* WorkspaceApprovalRoutes::dbPath_ = new QString;

// Follows one new workspace from application to member removal. The ids returned by each answer
// feed the next request, so a missing one ends the test early.
TEST_F(WorkspaceApprovalRoutes, ApplicationApprovedThenAMemberAddedAndRemoved)
{
    Reply r =
        post("contacts-groups/groups/apply", tokens_->owner,
             QJsonObject{
                 {"name", "Proj"}, {"approverUsernames", QJsonArray{"aud"}}, {"memberUsernames", QJsonArray{"carol"}}});
    ASSERT_EQ(r.status, 200) << r.raw;
    // The workspace already has its id while it is still pending, which allows the detail to be
    // read by the same id after approval.
    const QString ws = data(r).value("groupId").toString();
    EXPECT_EQ(data(r).value("status").toString(), QStringLiteral("pendingApproval"));
    const QString applied = data(r).value("approvalRequestId").toString();
    ASSERT_FALSE(applied.isEmpty()) << r.raw;

    r = post("approvals/approval-requests/approve", tokens_->auditor, QJsonObject{{"requestId", applied}});
    ASSERT_EQ(r.status, 200) << r.raw;
    r = post("contacts-groups/groups/read-detail", tokens_->owner, QJsonObject{{"groupId", ws}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("status").toString(), QStringLiteral("active"));
    QStringList statuses;
    for (const QJsonValue& m : data(r).value("members").toArray())
        statuses << m.toObject().value("status").toString();
    // Approval must activate the members together with the workspace. Two rows are expected
    // although the application listed only carol.
    EXPECT_EQ(statuses, (QStringList{"active", "active"})) << r.raw;

    r = post("contacts-groups/group-members/create", tokens_->owner,
             QJsonObject{{"groupId", ws}, {"username", "dave"}, {"approver", "aud"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString added = data(r).value("requestId").toString();
    ASSERT_FALSE(added.isEmpty()) << r.raw;
    // The record is written when the addition is requested, before anybody has approved it.
    EXPECT_EQ(audits("group.member.add"), 1);
    // No status is filtered here: until approval dave must have no member row at all, not even a
    // pending one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM project_workspace_member m JOIN app_user u ON u.id=m.user_id "
                                   "WHERE m.workspace_id=? AND u.username='dave'"),
                    {ws}),
              0);
    r = post("approvals/approval-requests/approve", tokens_->auditor, QJsonObject{{"requestId", added}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM project_workspace_member m JOIN app_user u ON u.id=m.user_id "
                                   "WHERE m.workspace_id=? AND u.username='dave' AND m.status='active'"),
                    {ws}),
              1);

    // Unlike the addition, a removal by the owner needs no approver and takes effect at once. The
    // row stays with status "removed", which the count below checks.
    r = post("contacts-groups/group-members/delete", tokens_->owner,
             QJsonObject{{"groupId", ws}, {"username", "dave"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("status").toString(), QStringLiteral("removed"));
    EXPECT_EQ(audits("group.member.remove"), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM project_workspace_member m JOIN app_user u ON u.id=m.user_id "
                                   "WHERE m.workspace_id=? AND u.username='dave' AND m.status='removed'"),
                    {ws}),
              1);

    // A plain member of the workspace may not add anybody.
    r = post("contacts-groups/group-members/create", tokens_->member,
             QJsonObject{{"groupId", "ACT"}, {"username", "dave"}, {"approver", "aud"}});
    EXPECT_EQ(r.status, 403) << r.raw;
    // Comparing the whole body shows that a refusal carries the error code and nothing else.
    EXPECT_EQ(r.raw, R"({"err":"permission_denied"})");
}

// Uses the seeded workspace ACT and file L1, so it does not depend on the workspace created by the
// other test.
TEST_F(WorkspaceApprovalRoutes, LibraryFileSharedListedAndRemoved)
{
    Reply r = post("files/group-resources/share", tokens_->owner,
                   QJsonObject{{"groupId", "ACT"}, {"resourceType", "libraryFile"}, {"fileId", "L1"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString rid = data(r).value("id").toString();
    // The request named no permission, so "read" is what the server chooses by itself.
    EXPECT_EQ(data(r).value("permissionMode").toString(), QStringLiteral("read"));
    EXPECT_EQ(audits("share.create"), 1);
    // The key joins workspace, resource id and file id: a resource id of 5 would give "ACT:5:L1".
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_key=? AND active=1"),
                    {QStringLiteral("ACT:%1:L1").arg(rid)}),
              1);

    r = post("files/group-resources/search", tokens_->member, QJsonObject{{"groupId", "ACT"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = data(r).value("rows").toArray();
    ASSERT_EQ(rows.size(), 1) << r.raw;
    EXPECT_EQ(rows.at(0).toObject().value("fileName").toString(), QStringLiteral("plan.pdf"));
    EXPECT_FALSE(rows.at(0).toObject().value("hash").toString().isEmpty());

    // The member tries first, while the resource still exists, so the 403 concerns the right to
    // delete and not a missing resource.
    r = post("files/group-resources/delete", tokens_->member, QJsonObject{{"groupId", "ACT"}, {"resourceId", rid}});
    EXPECT_EQ(r.status, 403) << r.raw;
    r = post("files/group-resources/delete", tokens_->owner, QJsonObject{{"groupId", "ACT"}, {"resourceId", rid}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("status").toString(), QStringLiteral("removed"));
    // One record for the member's refused call and one for the owner's successful call.
    EXPECT_EQ(audits("file.group.delete"), 2) << "refused calls are audited too";
    // Removal keeps the reference row but switches it off and records the reason, so the same key
    // is looked up again with active=0.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_key=? AND active=0 AND "
                                   "revoke_reason='workspace_resource_removed'"),
                    {QStringLiteral("ACT:%1:L1").arg(rid)}),
              1);
}

}  // namespace
