// Every route of the tenant and node group in process, behind the real gate and dispatch: the methods and the body
// rule of its shape, what an empty body reaches, and the gate's answer without a session.
#include "routes/vyrn_drogon_server_routes.h"
#include "routes/vyrn_tenant_node_routes.h"
#include "support/org_support.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// Drives the tenant and node routes over a real port: the fixture seeds a platform session,
// registers the routes on an app of its own and starts a server, and the tests send requests and
// read back the status and JSON. One test walks a table of paths through method, body and session
// checks, and the other follows query items down to the stored tenant row. The route registry and
// the app pointer are reached through free functions and so outlast a fixture, which is why both
// ends of a test reset them. Registration has to come after the app is set and before the server
// starts.
class TenantNodeRoutesTest : public zulvas_test::OrgDbTest {
protected:
    void SetUp() override
    {
        // The base goes first because the lines below already use its config and seed.
        OrgDbTest::SetUp();
        httptest::ensureQtApp();
        config.tenant.mode = QStringLiteral("multi");
        token = seed.platformSession(seed.platformAccount(QStringLiteral("ops")));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        // Every test has a new app, so registrations left from an earlier test have to go first;
        // otherwise the calls below would count as repeats and add nothing.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        // A second registration under the same owners is a no-op.
        registerVyrnDrogonTenantNodeRoutes(config);
        registerVyrnDrogonTenantNodeRoutes(config);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the server stops while its app is still set, and the database
        // goes last, when no request can need it.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        OrgDbTest::TearDown();
    }
    // An empty bearer stands for a caller without a session.
    httptest::ApiReply call(const std::string& method, const std::string& path, const std::string& body,
                            const QString& bearer)
    {
        return httptest::apiCall(server.port(), method, path, body, bearer);
    }

    // Declared before the server, which is built on it, so it is also destroyed after it.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    QString token;
};

TEST_F(TenantNodeRoutesTest, EveryRouteKeepsTheMethodsAndBodyRuleOfItsShape)
{
    // The shape letter fixes two things. A takes POST only and B GET only, while C and D take
    // both; A and C require a body, B and D accept an empty one. The last two fields are read only
    // for B and D, so the 0 in the other rows is never compared.
    struct Row {
        const char* path;
        char shape;
        const char* emptyBodyErr;  // what an accepted empty body reaches (shapes B and D)
        int emptyBodyStatus;
    } rows[] = {
        {"/api/v2/admin/security/node-mtls/read", 'B', "", 200},
        {"/api/v2/admin/security/node-mtls/rotation/activate", 'A', "", 0},
        {"/api/v2/admin/security/node-mtls/rotation/cancel", 'A', "", 0},
        {"/api/v2/admin/security/node-mtls/rotation/finalize", 'A', "", 0},
        {"/api/v2/admin/security/node-mtls/rotation/prepare", 'A', "", 0},
        {"/api/v2/admin/security/node-mtls/rotation/rollback", 'A', "", 0},
        {"/api/v2/admin/security/web-tls/read", 'B', "", 200},
        {"/api/v2/admin/security/web-tls/import", 'A', "", 0},
        {"/api/v2/admin/security/web-tls/enable", 'A', "", 0},
        {"/api/v2/nodes-routing/nodes/search-destination-node-srh", 'D', "missing_corp_id", 400},
        {"/api/v2/nodes-routing/target-node-directory/search", 'D', "missing_corp_id", 400},
        {"/api/v2/nodes-routing/nodes/create", 'C', "", 0},
        {"/api/v2/nodes-routing/nodes/delete", 'C', "", 0},
        {"/api/v2/nodes-routing/nodes/retire-previous-certificate", 'C', "", 0},
        {"/api/v2/nodes-routing/nodes/update", 'C', "", 0},
        {"/api/v2/nodes-routing/nodes/search-node-srh", 'C', "", 0},
        {"/api/v2/organization-access/tenants/create", 'D', "bad_tenant_request", 400},
        {"/api/v2/organization-access/tenants/delete", 'D', "bad_tenant_request", 400},
        {"/api/v2/organization-access/tenants/update", 'D', "bad_tenant_request", 400},
        {"/api/v2/nodes-routing/tenant-node-bindings/update", 'D', "missing_corp_id", 400},
        {"/api/v2/nodes-routing/tenant-node-bindings/search", 'D', "missing_corp_id", 400},
        {"/api/v2/organization-access/tenants/search", 'D', "", 200},
    };
    // An absent "err" reads as an empty string, so the rows with status 200 pass "" to say that no
    // error is reported.
    const auto expect = [&](const char* method, const char* path, const char* body, int status, const char* err) {
        SCOPED_TRACE(std::string(method) + " " + path + " body=" + body);
        const httptest::ApiReply r = call(method, path, body, token);
        EXPECT_EQ(r.status, status) << r.raw;
        EXPECT_EQ(r.body.value("err").toString(), QString::fromLatin1(err)) << r.raw;
    };
    for (const Row& row : rows) {
        const bool get = row.shape != 'A';
        const bool post = row.shape != 'B';
        const bool required = row.shape == 'A' || row.shape == 'C';
        // The token and the body are both good here, so the 405 can come only from the method.
        if (!get)
            expect("GET", row.path, "{}", 405, "method_not_allowed");
        if (!post)
            expect("POST", row.path, "{}", 405, "method_not_allowed");
        for (const char* method : {"GET", "POST"}) {
            // Methods the shape refuses had their 405 check above.
            if ((method[0] == 'G' && !get) || (method[0] == 'P' && !post))
                continue;
            // An empty body on tenants/create (D) gets past the body rule and ends in
            // bad_tenant_request, while on nodes/create (C) it stops at bad_json.
            if (required)
                expect(method, row.path, "", 400, "bad_json");
            else
                expect(method, row.path, "", row.emptyBodyStatus, row.emptyBodyErr);
            // A body that is not a JSON object is refused under either rule.
            expect(method, row.path, "[1]", 400, "bad_json");
        }
        // Without a session the gate answers first.
        const httptest::ApiReply anonymous = call(post ? "POST" : "GET", row.path, "{}", QString());
        // The request uses an accepted method and a JSON object, so only the missing session is
        // left to refuse. The error code just has to be present, whatever its text.
        EXPECT_EQ(anonymous.status, 401) << row.path << " " << anonymous.raw;
        EXPECT_FALSE(anonymous.body.value("err").toString().isEmpty()) << row.path;
    }
}

TEST_F(TenantNodeRoutesTest, QueryItemsFillAnOptionalBodyAsStrings)
{
    ASSERT_GT(seed.tenant(QStringLiteral("corp-q")), 0);
    // "storageQuotaBytes" from the query is a decimal string, which the quota reader accepts.
    httptest::ApiReply r =
        call("GET", "/api/v2/organization-access/tenants/update?corpId=corp-q&name=Q&enabled=false", "", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    // Read from the table, not from the reply, to show that the query items were really stored.
    EXPECT_EQ(seed.exec(QStringLiteral("SELECT name || '/' || status FROM tenant_corp WHERE corp_id='corp-q'"))
                  .toString(),
              QStringLiteral("Q/0"))
        << "\"enabled\" from the query is text, which reads as true";
    r = call("GET", "/api/v2/organization-access/tenants/update?corpId=corp-q&storageQuotaBytes=777", "", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    // toString() gives an empty string for a JSON number, so this also requires the quota to come
    // back as text.
    EXPECT_EQ(r.body.value("data").toObject().value("storageQuotaBytes").toString(), QStringLiteral("777"));
    // Body members win over query items of the same name.
    r = call("POST", "/api/v2/organization-access/tenants/search?kw=nothing-matches", R"({"kw":"corp-q"})", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    // Had the query's "nothing-matches" been used, the total would be 0; the one hit comes from
    // the body's "corp-q".
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInt(), 1) << r.raw;
}

}  // namespace
