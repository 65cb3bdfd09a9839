// The real zulvas-drogon serving the tenant and node routes: tenants and bindings as the platform administrator of
// a multi-tenant node sees them over HTTP, what a tenant administrator may do on a multi-tenant and on a
// single-tenant node, the body rules and methods of the route shapes, and the operations not built yet.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>

namespace tenant_node_routes_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
// Without a corpId, so tokenOf sends it for the platform login only and builds a separate body
// when the tenant login is asked for.
constexpr char kCredentials[] = R"({"username":"boot-admin","passwd":"Boot-pass1"})";

// The tail is appended as it stands, so callers pass a bare operation name and add a query string
// themselves, as the GET search does.
std::string tenants(const char* tail)
{
    return std::string("/api/v2/organization-access/tenants/") + tail;
}

std::string bindings(const char* tail)
{
    return std::string("/api/v2/nodes-routing/tenant-node-bindings/") + tail;
}

// Text that does not parse gives an empty object, so a mistyped expected literal shows up as a
// mismatch against a non-empty answer. Comparing objects instead of text makes the order of
// members irrelevant.
QJsonObject json(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// One server per suite: the tests of a suite use corp ids of their own.
class RouteSuite : public ::testing::Test {
protected:
    // Runs from SetUpTestSuite and reports trouble through failure_ instead of a return value. An
    // early return leaves a server object that was not started; SetUp then fails each test of the
    // suite with the stored text.
    static void startServer(const char* mode)
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!server_->initialise(QString::fromLatin1(mode), failure_))
            return;
        // The rows go straight into the server's database file after initialise has prepared it
        // and before the server process is started.
        LoginTestDb db(server_->dbPath());
        QString err;
        // The binding tests count on exactly these two enabled nodes: "node-b" and "node-c" are
        // why the platform administrator's search totals 2. Another row here changes those totals
        // and may shift the row positions the single-node test reads.
        db.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, overseas, created_at, "
                               "updated_at) VALUES('node-b', 'https://b.example:8443', 'https://b.example:8443', 1, 0, "
                               "10, 11), ('node-c', 'https://c.example:8443', 'https://c.example:8443', 1, 1, 20, 21)"),
                {}, &err);
        if (!err.isEmpty()) {
            *failure_ = "seeding failed: " + err.toStdString();
            return;
        }
        // The result is not used here because SetUp looks at failure_ alone.
        server_->start(failure_);
    }
    // The pointers belong to RouteSuite itself, so both derived suites use the same ones. They are
    // reset to null after deletion, and the next suite's startServer fills them again.
    static void stopServer()
    {
        delete server_;
        delete failure_;
        server_ = nullptr;
        failure_ = nullptr;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test calls a server that
    // did not come up.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // An empty token stands for a request without a session, as used for the logins and the 401
    // checks.
    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token,
                                   const std::string& method = "POST")
    {
        return httptest::apiCall(server_->port(), method, target, body, token);
    }
    // A tenant login names the corp (a multi-tenant node needs it); the platform login needs none.
    static QString tokenOf(const char* loginPath)
    {
        // Wrapping kLogin in a std::string makes this a comparison of the text; two const char
        // pointers would be compared by address.
        const std::string body = loginPath == std::string(kLogin)
                                     ? R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" +
                                           server_->corpId().toStdString() + R"("})"
                                     : std::string(kCredentials);
        const httptest::ApiReply r = call(loginPath, body, QString());
        // EXPECT and not ASSERT, because the fatal form needs a function returning void. A failed
        // login therefore still returns, with an empty string, and the tests assert that the token
        // is not empty.
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("data").toObject().value("token").toString();
    }
    // Opens its own connection to the server's database for each query, so a test checks what was
    // stored and not only what the route answered. An SQL error fails the test but still returns
    // the value, which converts to 0 or an empty string when it is null.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return v;
    }
    // A reply without "err" gives an empty string, which lets the case tables use "" for success.
    static QString errOf(const httptest::ApiReply& r) { return r.body.value("err").toString(); }
    static QJsonObject dataOf(const httptest::ApiReply& r) { return r.body.value("data").toObject(); }

    static LoginServer* server_;
    static std::string* failure_;
};

LoginServer* RouteSuite::server_ = nullptr;
std::string* RouteSuite::failure_ = nullptr;

// In "multi" mode, where boot-admin can log in both as platform administrator and as administrator
// of the server's corp.
class MultiNodeRoutes : public RouteSuite {
protected:
    static void SetUpTestSuite() { startServer("multi"); }
    static void TearDownTestSuite() { stopServer(); }
};

// In "single" mode; its test uses the tenant login alone.
class SingleNodeRoutes : public RouteSuite {
protected:
    static void SetUpTestSuite() { startServer("single"); }
    static void TearDownTestSuite() { stopServer(); }
};

// The calls form one sequence on "corp-b": create, update, delete, search, update while disabled,
// then create again. Later expectations depend on what earlier calls stored, so steps cannot be
// reordered on their own.
TEST_F(MultiNodeRoutes, PlatformAdministratorManagesTenants)
{
    const QString token = tokenOf(kAdminLogin);
    ASSERT_FALSE(token.isEmpty());
    // Counted after the login and before the first tenant call, so the difference at the end
    // covers the tenant operations alone.
    const qint64 audited = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation'"))
                               .toLongLong();

    // The quota travels as a string and is 2^31, one above the largest signed 32-bit value, so
    // narrowing to 32 bits on the way would change it. No name is given, and the answer shows the
    // id used in its place.
    httptest::ApiReply r = call(tenants("create"), R"({"id":"corp-b","storageQuotaBytes":"2147483648"})", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The numeric id is given out by the database, so it is read back and spliced into the
    // expected answer, where it appears as a string.
    const qint64 id = scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-b'")).toLongLong();
    EXPECT_EQ(r.body, json(R"({"data":{"id":"corp-b","tenantId":")" + std::to_string(id) +
                           R"(","corpId":"corp-b","name":"corp-b","enabled":true,"storageQuotaBytes":"2147483648"}})"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=? AND corp_id=?"),
                     {id, QStringLiteral("corp-b")})
                  .toLongLong(),
              2147483648LL);

    // This time the quota is a JSON number, and the answer still gives it as the string "4096".
    // The new name is not in the answer; the database check further down covers it.
    r = call(tenants("update"), R"({"corpId":"corp-b","name":"B","storageQuotaBytes":4096})", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r), json(R"({"id":"corp-b","corpId":"corp-b","updated":true,"storageQuotaBytes":"4096"})"));

    // The second round deletes a tenant that is already disabled and must get the same answer, so
    // a repeated delete is not an error.
    for (int i = 0; i < 2; ++i) {
        r = call(tenants("delete"), R"({"corpId":"corp-b"})", token);
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(dataOf(r), json(R"({"id":"corp-b","corpId":"corp-b","status":1})"));
    }
    // Deleting only disables: the default search no longer finds the tenant, while the next one
    // with includeDisabled does.
    r = call(tenants("search"), R"({"kw":"corp-b"})", token);
    EXPECT_EQ(dataOf(r).value("total").toInt(), 0) << r.raw;
    r = call(tenants("search"), R"({"kw":"corp-b","includeDisabled":true})", token);
    ASSERT_EQ(dataOf(r).value("rows").toArray().size(), 1) << r.raw;
    // The default of true makes a missing "enabled" member fail the check as well.
    EXPECT_FALSE(dataOf(r).value("rows").toArray().at(0).toObject().value("enabled").toBool(true));

    // An update that names no field succeeds, leaves storageQuotaBytes out of the answer and
    // changes nothing: the row still reads "0/B", so the tenant is neither enabled again nor
    // renamed.
    r = call(tenants("update"), R"({"corpId":"corp-b"})", token);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r), json(R"({"id":"corp-b","corpId":"corp-b","updated":true})"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || name FROM tenant_corp WHERE corp_id='corp-b'")).toString(),
              QStringLiteral("0/B"));

    // A GET with query items: they arrive as strings, so the paging defaults apply and the keyword is used.
    r = call(tenants("search") + "?pageIdx=1&pageRow=5&keyword=corp-b&includeDisabled=true", {}, token, "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The query asked for page 1 with 5 rows, but 0 and 25 come back. The total of 1 shows that
    // includeDisabled did take effect, since the tenant is still disabled.
    EXPECT_EQ(dataOf(r).value("pageIdx").toInt(), 0);
    EXPECT_EQ(dataOf(r).value("pageRow").toInt(), 25);
    ASSERT_EQ(dataOf(r).value("total").toInt(), 1) << r.raw;
    EXPECT_EQ(dataOf(r).value("rows").toArray().at(0).toObject().value("name").toString(), QStringLiteral("B"));

    // A disabled tenant keeps its id, so creating it again conflicts instead of reviving it.
    r = call(tenants("create"), R"({"id":"corp-b","storageQuotaBytes":5})", token);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.raw, R"({"err":"tenant_exists"})");

    // No row of this group is audited as a user operation.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation'")).toLongLong(),
              audited);
}

// Both tokens belong to the same user name; the login path decides which role the session has. The
// first update binds node-b only, and the refusals and row counts after it rest on node-c staying
// unbound.
TEST_F(MultiNodeRoutes, BindingsOfThePlatformAndTheTenantAdministrator)
{
    const QString platform = tokenOf(kAdminLogin);
    const QString tenantAdmin = tokenOf(kLogin);
    const std::string corp = server_->corpId().toStdString();
    ASSERT_FALSE(platform.isEmpty());
    ASSERT_FALSE(tenantAdmin.isEmpty());

    // "node" and "name" are taken in place of "nodeId" and "alias", and the answer uses the latter
    // pair. With no "visible" in the body the binding comes out visible.
    httptest::ApiReply r =
        call(bindings("update"), R"({"corpId":")" + corp + R"(","node":"node-b","name":"B-site"})", platform);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r), json(R"({"corpId":")" + corp + R"(","nodeId":"node-b","alias":"B-site","visible":true})"));

    // A tenant administrator of a multi-tenant node is no tenant manager, renames only what it was given and sees
    // only that.
    r = call(tenants("search"), "{}", tenantAdmin);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    // node-c exists and is enabled but has not been bound to this corp, which is why the answer is
    // about visibility.
    r = call(bindings("update"), R"({"corpId":")" + corp + R"(","nodeId":"node-c","alias":"Mine"})", tenantAdmin);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("tenant_node_not_visible"));
    // The alias is accepted and the request to hide the node is ignored: the call succeeds and
    // "visible" stays true.
    r = call(bindings("update"), R"({"corpId":")" + corp + R"(","nodeId":"node-b","alias":"Ours","visible":false})",
             tenantAdmin);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("visible").toBool());
    r = call(bindings("search") + "?corpId=" + corp, {}, tenantAdmin, "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = dataOf(r).value("rows").toArray();
    ASSERT_EQ(rows.size(), 1) << r.raw;
    EXPECT_EQ(rows.at(0).toObject().value("displayName").toString(), QStringLiteral("Ours"));

    // For the same corp the platform administrator gets 2 rows against the tenant administrator's
    // 1, because the unbound node-c is listed too.
    r = call(bindings("search"), R"({"corpId":")" + corp + R"("})", platform);
    EXPECT_EQ(dataOf(r).value("total").toInt(), 2) << r.raw;
    // The platform administrator has no corp to fall back on, so the body must name one; the
    // single-node test shows the same body accepted.
    r = call(bindings("search"), "{}", platform);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("missing_corp_id"));
}

TEST_F(MultiNodeRoutes, ShapesMethodsAndTheOperationsNotBuiltYet)
{
    const QString token = tokenOf(kAdminLogin);
    ASSERT_FALSE(token.isEmpty());
    // An empty err means success. The cases pin the order of checks: a wrong method gives 405 even
    // with a good body, and an array is refused as bad_json where an object is needed. pageRow 0
    // passes as a query string but is refused as a JSON number.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {"GET", "/api/v2/admin/security/node-mtls/rotation/prepare", "{}", 405, "method_not_allowed"},
        {"POST", "/api/v2/admin/security/node-mtls/rotation/prepare", "", 400, "bad_json"},
        {"POST", "/api/v2/admin/security/node-mtls/rotation/activate", "[1]", 400, "bad_json"},
        {"POST", "/api/v2/admin/security/node-mtls/rotation/rollback", "{}", 409,
         "node_mtls_identity_control_unavailable"},
        {"POST", "/api/v2/admin/security/node-mtls/read", "{}", 405, "method_not_allowed"},
        {"GET", "/api/v2/admin/security/node-mtls/read", "", 200, ""},
        {"GET", "/api/v2/admin/security/web-tls/read", "", 200, ""},
        {"POST", "/api/v2/admin/security/web-tls/import", "", 400, "bad_json"},
        {"GET", "/api/v2/nodes-routing/nodes/create", "", 400, "bad_json"},
        {"POST", "/api/v2/nodes-routing/nodes/search-node-srh", "[1]", 400, "bad_json"},
        {"POST", "/api/v2/nodes-routing/nodes/update", "{}", 400, "bad_node_request"},
        {"GET", "/api/v2/nodes-routing/nodes/search-destination-node-srh", "", 400, "missing_corp_id"},
        {"POST", "/api/v2/nodes-routing/target-node-directory/search", "{}", 400, "missing_corp_id"},
        {"POST", "/api/v2/organization-access/tenants/search", "[1]", 400, "bad_json"},
        {"GET", "/api/v2/organization-access/tenants/search?pageRow=0", "", 200, ""},
        {"POST", "/api/v2/organization-access/tenants/search", R"({"pageRow":0})", 400, "bad_page_row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const httptest::ApiReply r = call(c.path, c.body, token, c.method);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << r.raw;
    }

    // Without a session the gate answers before any body is read.
    for (const char* path : {"/api/v2/organization-access/tenants/search",
                             "/api/v2/admin/security/node-mtls/rotation/prepare",
                             "/api/v2/nodes-routing/tenant-node-bindings/update"}) {
        SCOPED_TRACE(path);
        // This body would be a bad_json for a session holder, so a 401 shows the session is
        // checked first.
        const httptest::ApiReply r = call(path, "not json", QString());
        EXPECT_EQ(r.status, 401) << r.raw;
        EXPECT_FALSE(errOf(r).isEmpty()) << r.raw;
    }
}

TEST_F(SingleNodeRoutes, TenantAdministratorManagesBindingsButNoTenants)
{
    const QString token = tokenOf(kLogin);
    ASSERT_FALSE(token.isEmpty());
    // One body serves all four operations. It names a corp and a quota, so the refusal is about
    // the role and not about a missing field.
    for (const char* op : {"create", "update", "delete", "search"}) {
        SCOPED_TRACE(op);
        const httptest::ApiReply r = call(tenants(op), R"({"corpId":"corp-z","storageQuotaBytes":5})", token);
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    }
    // Confirms that the refused create left no row behind.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tenant_corp WHERE corp_id='corp-z'")).toInt(), 0);

    // The configured corp is taken when the body names none; visibility is the administrator's to set.
    httptest::ApiReply r = call(bindings("update"), R"({"nodeId":"node-c","alias":"C","visible":false})", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(dataOf(r).value("visible").toBool(true));
    r = call(bindings("search"), "{}", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = dataOf(r).value("rows").toArray();
    // Both nodes are listed, the unbound node-b and the hidden node-c, since this administrator
    // decides on visibility. The checks below take node-c as the second row.
    ASSERT_EQ(rows.size(), 2) << r.raw;
    EXPECT_EQ(rows.at(1).toObject().value("alias").toString(), QStringLiteral("C"));
    EXPECT_FALSE(rows.at(1).toObject().value("visible").toBool(true));
    // Naming a corp other than the configured one is refused, even for a node this administrator
    // has just changed.
    r = call(bindings("update"), R"({"corpId":"another","nodeId":"node-c"})", token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("forbidden"));
}

}  // namespace

}  // namespace tenant_node_routes_test
