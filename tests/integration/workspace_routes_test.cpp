// The real zulvas-drogon serving the workspace routes: users, a department and profile, workspaces, members,
// resources and a pending application written in SQL the way the server stores them; the detail, the searches and
// the close answered over HTTP.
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

// Checks reading, searching and closing of workspaces whose rows were written straight into the
// database. SetUpTestSuite seeds and then starts a single server process, post() sends the
// requests, and the tests judge the answers alone. The closing test changes the shared workspace
// ACT for good, so tests that need it active must run before it, as they do in googletest's
// default order of definition.
class WorkspaceRoutes : public ::testing::Test
{
  protected:
    // Seeds before starting the server and stores a failure as text, because the assertion that
    // reports it sits in SetUp.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        tokens_ = new Tokens;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        {
            // Scoped to this block so that the seeding connection is gone before the server
            // starts.
            Connection conn(init.dbPath);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const QString corp = init.corpId;
            const qint64 tenant = seed.tenant(corp);
            // Five users with different standing: an administrator, an owner, a leader, a plain
            // member and one with no tie to either workspace. Owner and leader are separate people
            // here, so their rights can be told apart.
            const qint64 admin = seed.user(tenant, corp, QStringLiteral("root"), QStringLiteral("admin"));
            const qint64 owner = seed.user(tenant, corp, QStringLiteral("olga"));
            const qint64 leader = seed.user(tenant, corp, QStringLiteral("leo"));
            const qint64 member = seed.user(tenant, corp, QStringLiteral("mia"));
            const qint64 outsider = seed.user(tenant, corp, QStringLiteral("otto"));
            seed.department(tenant, corp, QStringLiteral("ops"), QStringLiteral("Ops"));
            // The profile links olga to the department through "dept_" plus the code "ops". This
            // link is what lets the detail show "Ops" as the owner's department.
            seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                     "title_name, created_at, updated_at) VALUES(?,?,?,'dept_ops','Chief',1,1)"),
                      {corp, tenant, owner});
            // Creates the same team twice, once active and once awaiting approval, so that
            // differences in the answers come from the status.
            for (const auto& [ws, status] : {std::pair{"ACT", "active"}, std::pair{"PEND", "pendingApproval"}}) {
                seed.exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, "
                                         "owner_user_id, leader_user_id, status, created_at, updated_at) "
                                         "VALUES(?,?,?,?,?,?,?,100,100)"),
                          {corp, tenant, QString::fromLatin1(ws), QStringLiteral("Team ") + ws, owner, leader,
                           QString::fromLatin1(status)});
                // Member rows use a shorter word than workspaces: "pendingApproval" on the
                // workspace goes with "pending" on its members, while "active" is the same for
                // both.
                const QString rowStatus = QLatin1String(status) == QLatin1String("active") ? "active" : "pending";
                // One statement inserts two rows, so the values come in two groups of five: leo as
                // leader, then mia as member. olga has no member row, which is why the detail of
                // ACT lists two members.
                seed.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, "
                                         "user_id, member_role, status, created_at, updated_at) VALUES(?,?,?,?,"
                                         "'leader',?,1,1), (?,?,?,?,'member',?,1,1)"),
                          {corp, tenant, QString::fromLatin1(ws), leader, rowStatus, corp, tenant,
                           QString::fromLatin1(ws), member, rowStatus});
            }
            seed.exec(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, corp_id, tenant_id, "
                                     "creator_user_id, src_user, dst_type, status, created_at, updated_at) "
                                     "VALUES('T1','node-a','node-a',?,?,?,'olga','user','F',100,100)"),
                      {corp, tenant, owner});
            // Attaches task T1 to ACT; the transfer search finds the task through this row. The
            // task itself must be stored under the same id.
            seed.exec(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                     "resource_type, task_id, created_at) VALUES(?,?,'ACT','task','T1',1)"),
                      {corp, tenant});
            // The payload deliberately names "olga-then" while the account is called olga. Seeing
            // that name in an answer proves that it came from the application and not from the
            // user table.
            seed.exec(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                                     "target_type, target_id, status, payload_json, created_at, updated_at) "
                                     "VALUES(?,?,'R1','group.create','group','PEND','pending',?,1,1)"),
                      {corp, tenant, QStringLiteral(R"({"ownerUsername":"olga-then","ownerName":"Olga"})")});
            tokens_->admin = seed.tenantSession(admin, tenant, corp);
            tokens_->owner = seed.tenantSession(owner, tenant, corp);
            tokens_->leader = seed.tenantSession(leader, tenant, corp);
            tokens_->member = seed.tenantSession(member, tenant, corp);
            tokens_->outsider = seed.tenantSession(outsider, tenant, corp);
            // Checked once for all the inserts above, before a server is started on incomplete
            // data.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // Either a failed start or a server that never listens ends up here, with the process's
        // error output as the explanation.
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
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    struct Reply {
        int status = 0;
        QJsonObject body;
        std::string raw;
    };
    // Takes the body as plain text so that tests can send exactly the JSON they mean, including an
    // empty object. An unanswered request comes back with status 0.
    static Reply post(const std::string& path, const QString& token, const std::string& body)
    {
        std::string request = "POST /api/v2/" + path + " HTTP/1.1\r\nHost: t\r\n";
        // An empty token leaves the header out altogether instead of sending a Bearer header
        // without a value.
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

    struct Tokens {
        QString admin, owner, leader, member, outsider;
    };
    // Shared by all tests of the suite, since each test runs in a new fixture object.
    static ServerProcess* proc_;
    static std::string* failure_;
    static Tokens* tokens_;
};

ServerProcess* WorkspaceRoutes::proc_ = nullptr;
std::string* WorkspaceRoutes::failure_ = nullptr;
WorkspaceRoutes::Tokens* WorkspaceRoutes::tokens_ = nullptr;

// Only reads, or is refused, so ACT is still active for the closing test that follows.
TEST_F(WorkspaceRoutes, DetailSearchesAndRefusals)
{
    Reply r = post("contacts-groups/groups/read-detail", tokens_->owner, R"({"groupId":"ACT"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("actions").toArray().size(), 6);
    EXPECT_EQ(data(r).value("ownerDepartment").toString(), QStringLiteral("Ops"));
    EXPECT_EQ(data(r).value("members").toArray().size(), 2);

    // The administrator has no member row in PEND and still gets its detail, along with the right
    // to cancel the approval.
    r = post("contacts-groups/groups/read-detail", tokens_->admin, R"({"groupId":"PEND"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("ownerUsername").toString(), QStringLiteral("olga-then"));
    EXPECT_TRUE(data(r).value("canCancelApproval").toBool());

    // leo leads both seeded workspaces, so a total of 1 can only mean that the pending one is left
    // out for him; the administrator's total below includes it.
    r = post("contacts-groups/groups/search", tokens_->leader, "{}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("total").toInt(), 1) << "the leader sees only the active workspace";
    // One row per page over two workspaces gives two pages, while the total still counts all
    // matches rather than the rows of the page.
    r = post("contacts-groups/groups/search", tokens_->admin, R"({"pageRow":1})");
    EXPECT_EQ(data(r).value("total").toInt(), 2);
    EXPECT_EQ(data(r).value("pageCnt").toInt(), 2);

    // mia is only a member, and that is enough to list the transfers of an active workspace.
    r = post("contacts-groups/group-transfers/search", tokens_->member, R"({"groupId":"ACT"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("rows").toArray().at(0).toObject().value("taskId").toString(), QStringLiteral("T1"));

    // Each entry pairs a request with its exact status and body. The cases separate a missing id
    // (400), an unknown id (404), a caller without rights (403) and a workspace in the wrong state
    // (409). A page size of 501 is refused, whereas 1 was accepted above.
    const struct {
        const char* path;
        QString token;
        const char* body;
        int status;
        const char* raw;
    } refusals[] = {
        {"contacts-groups/groups/read-detail", tokens_->owner, "{}", 400, R"({"err":"missing_workspace_id"})"},
        {"contacts-groups/groups/read-detail", tokens_->admin, R"({"groupId":"NOPE"})", 404, R"({"err":"not_found"})"},
        {"contacts-groups/groups/read-detail", tokens_->outsider, R"({"groupId":"ACT"})", 403,
         R"({"err":"permission_denied"})"},
        {"contacts-groups/group-transfers/search", tokens_->owner, R"({"groupId":"PEND"})", 409,
         R"({"err":"workspace_not_active"})"},
        {"contacts-groups/groups/search", tokens_->owner, R"({"pageRow":501})", 400, R"({"err":"bad_page_row"})"},
        {"contacts-groups/groups/close", tokens_->member, R"({"groupId":"ACT"})", 403,
         R"({"err":"permission_denied"})"},
    };
    for (const auto& c : refusals) {
        // Adds the path and body to a failure message, since the checks below are the same lines
        // for every entry. They do not abort, so one wrong answer does not hide the others.
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const Reply refused = post(c.path, c.token, c.body);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.raw, c.raw);
    }
}

// Needs ACT to be active at the start and leaves it closed.
TEST_F(WorkspaceRoutes, CloseByTheLeaderThenAgain)
{
    // Names the workspace by "id", whereas the second call uses "groupId"; the close route has to
    // understand both.
    Reply r = post("contacts-groups/groups/close", tokens_->leader, R"({"id":"ACT"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("status").toString(), QStringLiteral("closed"));
    EXPECT_GT(data(r).value("closedAt").toInteger(), 0);
    // Both seeded members were active before, so an empty list shows that the closed workspace no
    // longer presents them.
    EXPECT_TRUE(data(r).value("members").toArray().isEmpty());
    // The owner asks this time and gets a conflict about the state, not a refusal for lack of
    // rights.
    r = post("contacts-groups/groups/close", tokens_->owner, R"({"groupId":"ACT"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.raw, R"({"err":"workspace_closed"})");
    // The same search worked while ACT was active. The code differs from the
    // "workspace_not_active" given for PEND, so a caller can tell closed from not yet approved.
    r = post("contacts-groups/group-transfers/search", tokens_->owner, R"({"groupId":"ACT"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.raw, R"({"err":"workspace_closed"})");
}

}  // namespace
