// The real zulvas-drogon serving the directory routes: a department created and seen in the tree and the contact
// search, a small import that a contact search then lists, and the node-internal search refused while node
// authentication is not available. Sessions and fixtures are written in SQL the way the server stores them.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>

#include <string>

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;

using Connection = zulvas_test::TestSql;

// One server process and one database serve every test in the suite. SetUpTestSuite prepares the
// config, seeds rows and then starts the server, while post() and data() carry each request and
// unpack its answer. Setup cannot fail a test from where it runs, so it leaves a message in
// failure_, which SetUp checks before each test. Rows made by one test stay for the next.
class Directory : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        state_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        state_->pepper = init.sessionPepper;
        state_->corp = init.corpId;
        state_->dbPath = init.dbPath;
        const QString configPath = init.configPath;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        {
            // This inner scope destroys the seeder and its connection before the server is started
            // below.
            Connection conn(state_->dbPath);
            OrgSeeder seed(conn.db(), state_->pepper);
            const qint64 tenant = seed.tenant(state_->corp);
            const qint64 admin = seed.user(tenant, state_->corp, QStringLiteral("root"), QStringLiteral("admin"));
            state_->adminToken = seed.tenantSession(admin, tenant, state_->corp);
            // The first test creates its department under this one, and its expected total counts
            // it.
            seed.department(tenant, state_->corp, QStringLiteral("top"), QStringLiteral("Top"));
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        zulvas_test::startListening(*proc_, configPath, failure_);
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete state_;
    }
    // A fatal assertion here makes gtest skip the test body, so no test runs against a server that
    // was not set up.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // Status 0 means no response was read. The raw text is kept beside the parsed body for exact
    // comparisons and failure messages.
    struct Reply {
        int status = 0;
        QJsonObject body;
        std::string raw;
    };
    // Writes the HTTP request by hand. An empty token leaves out the Authorization header
    // altogether, which is how a test calls without a session.
    static Reply post(const std::string& path, const QString& token, const std::string& body)
    {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: t\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        // The length is in bytes of the encoded body, so "{}" gives 2; the blank line after it
        // ends the headers.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply out;
        const auto r = httptest::roundTrip(proc_->port(), request);
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        // A body that is not a JSON object parses to an empty object, so later lookups yield
        // defaults and the expectations fail without a crash.
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    static QJsonObject data(const Reply& r) { return r.body.value("data").toObject(); }

    struct State {
        QByteArray pepper;
        QString corp, dbPath, adminToken;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* state_;
};

ServerProcess* Directory::proc_ = nullptr;
std::string* Directory::failure_ = nullptr;
Directory::State* Directory::state_ = nullptr;

// The steps build on one another: the import needs the ops department, and the final search needs
// the imported user.
TEST_F(Directory, DepartmentThenImportThenSearch)
{
    Reply r = post("/api/v2/contacts-groups/directory-departments/mutate", state_->adminToken,
                   R"({"action":"create","deptCode":"ops","name":"Ops","parentDeptCode":"top"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    r = post("/api/v2/contacts-groups/directory-departments/search", state_->adminToken, "{}");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The seeded top plus the new ops make 2.
    EXPECT_EQ(data(r).value("total").toInt(), 2);

    const std::string rows = R"({"rows":[{"username":"ivy","displayName":"Ivy","mobile":"","email":"ivy@example.com",)"
                             R"("status":"0","role":"user","userLevel":2,"department":"ops","responsibleDepartments":"",)"
                             R"("titleId":"","titleName":"Lead","departmentLeader":true,"auditor":false,"ipWhitelist":"",)"
                             R"("password":"Passw0rd1","confirmPassword":"Passw0rd1"}]})";
    r = post("/api/v2/contacts-groups/directory-import-export/import", state_->adminToken, rows);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("accepted").toInt(), 1);
    EXPECT_EQ(r.raw.find("Passw0rd1"), std::string::npos);
    // The same body again. Its only row is reported as row_2, so the first entry of rows counts as
    // 2.
    r = post("/api/v2/contacts-groups/directory-import-export/import", state_->adminToken, rows);
    EXPECT_EQ(r.status, 409);
    // The department check comes before the user check: ops has its leader now.
    EXPECT_EQ(r.raw, R"({"err":"directory_import_department_leader_conflict:row_2:field_responsibleDepartments"})");

    r = post("/api/v2/contacts-groups/directory-contacts/search", state_->adminToken, R"({"deptCode":"ops"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray found = data(r).value("rows").toArray();
    // Still one contact, so the refused second import added nothing.
    ASSERT_EQ(found.size(), 1);
    const QJsonObject ivy = found.at(0).toObject();
    EXPECT_EQ(ivy.value("userId"), QJsonValue("ivy"));
    // The path joins display names from the parent down, not the codes top and ops.
    EXPECT_EQ(ivy.value("departmentPath"), QJsonValue("Top/Ops"));
    EXPECT_EQ(ivy.value("departmentLeader"), QJsonValue(true));
    // The whole object is compared: the key is dept_ followed by the code, the revision is a
    // string, and an extra department would fail.
    EXPECT_EQ(ivy.value("leaderRevisionByDepartment"), QJsonValue(QJsonObject{{"dept_ops", "2"}}));
}

TEST_F(Directory, NodeSearchIsRefusedWhileNodeAuthenticationIsOff)
{
    // The corp id is the seeded one, so an unknown corp cannot be what causes the refusal.
    const Reply r = post("/api/v2/nodes-routing/node-directory/search", QString(),
                         QStringLiteral(R"({"corpId":"%1"})").arg(state_->corp).toStdString());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.raw, R"({"err":"node_auth_disabled"})");
}

}  // namespace
