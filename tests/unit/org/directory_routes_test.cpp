// The directory routes over HTTP, in-process, behind the real registration, gate and dispatch: the node-internal
// directory search with the node authentication replaced by a stub (and without one), and the session routes'
// methods, gate refusals and user-operation record.
#include "directory_fixture.h"

#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "routes/vyrn_org_access_routes.h"
#include "xfer/vyrn_node_auth.h"

#include "unit/http/http_test_client.h"

namespace {

using zulvas_test::DirectoryTest;

// Request targets as a client sends them. Tests that add a query string wrap the constant in
// std::string first, because two character arrays can't be joined with +.
constexpr char kNodeSearch[] = "/api/v2/nodes-routing/node-directory/search";
constexpr char kMutate[] = "/api/v2/contacts-groups/directory-departments/mutate";
constexpr char kTree[] = "/api/v2/contacts-groups/directory-departments/search";
constexpr char kContacts[] = "/api/v2/contacts-groups/directory-contacts/search";
constexpr char kImport[] = "/api/v2/contacts-groups/directory-import-export/import";
constexpr char kExport[] = "/api/v2/contacts-groups/directory-import-export/export";

// SetUp() seeds accounts and sessions and hands the app to the registrar, start() registers the
// routes and begins listening, and call() sends one request over a socket. A test that needs
// another configuration changes config between SetUp() and start().
class DirectoryRoutesTest : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        httptest::ensureQtApp();
        // The parent for the departments the tests create, and the one department the node search
        // and the platform administrator's tree are expected to find.
        seed.department(tenant, QStringLiteral("C1"), "top", "Top");
        adminToken = seed.tenantSession(adminId, tenant, QStringLiteral("C1"));
        bobToken = seed.tenantSession(bobId, tenant, QStringLiteral("C1"));
        platformToken = seed.platformSession(seed.platformAccount(QStringLiteral("ops")));
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown().
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        // The registry and the app are reached through free functions, so their state outlives one
        // fixture object; the reset comes first so that this test's routes are registered from a
        // clean start.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void start()
    {
        registerVyrnDrogonApprovalDirectoryRoutes(config);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        // A test's stub may capture a local by reference, as seenSubject is below, so it must not
        // stay installed for a later test.
        setNodeAuthenticatorForTesting({});
        // The server stops before the app is unhooked and the registry emptied, so no request is
        // served while they are taken down.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        DirectoryTest::TearDown();
    }
    struct Reply {
        // Stays 0 when no HTTP reply came back, so a status check then fails as an ordinary
        // mismatch.
        int status = 0;
        QJsonObject body;
    };
    // Writes the request by hand, so a GET can carry a body too. Each extra header must end in
    // CRLF, because the next header is appended straight after it.
    Reply call(const std::string& method, const std::string& target, const QString& token, const std::string& body = {},
               const std::string& extraHeaders = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders;
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        // Content-Length counts bytes and is sent even for an empty body; {"corpId":"C1"} gives
        // 15.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (r) {
            out.status = r->status;
            // A body that isn't a JSON object becomes an empty object, and errOf() then gives an
            // empty string.
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    }
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    qint64 audits() { return count(QStringLiteral("SELECT COUNT(*) FROM audit_event")); }

    // Declared before server, which is built from it: members are constructed in this order and
    // destroyed in reverse.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    QString adminToken, bobToken, platformToken;
};

TEST_F(DirectoryRoutesTest, NodeSearchAnswersOnlyAnAuthenticatedPeer)
{
    start();
    // Taken after seeding and start-up, so the comparison at the end covers only the requests of
    // this test.
    const qint64 before = audits();
    // With node authentication off every peer is refused.
    Reply r = call("POST", kNodeSearch, QString(), R"({"corpId":"C1"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errOf(r), QStringLiteral("node_auth_disabled"));

    QString seenSubject;
    // Accepts one subject and refuses the others with its own error and status. Recording the
    // subject shows that the header's value reaches the authenticator.
    setNodeAuthenticatorForTesting([&seenSubject](const VyrnNodeClientIdentity& identity, const VyrnConfig&) {
        seenSubject = identity.subject;
        VyrnNodeAuthResult out;
        if (identity.subject == QLatin1String("CN=node-b"))
            out.peerNodeId = QStringLiteral("node-b");
        else {
            out.error = QStringLiteral("node_peer_not_allowed");
            out.status = 403;
        }
        return out;
    });
    const std::string nodeB = "X-Vyr-Node-Client-Subject: CN=node-b\r\n";
    r = call("POST", kNodeSearch, QString(), R"({"corpId":"C1"})", "X-Vyr-Node-Client-Subject: CN=rogue\r\n");
    // The stub's status and error come back to the peer unchanged.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("node_peer_not_allowed"));
    EXPECT_EQ(seenSubject, QStringLiteral("CN=rogue"));

    r = call("POST", kNodeSearch, QString(), R"({"corpId":"C1","kw":"bob"})", nodeB);
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    const QJsonArray rows = r.body.value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 1);
    // The key ends in node-a although the caller is node-b: it carries the answering side's node,
    // not the peer's.
    EXPECT_EQ(rows.at(0).toObject().value("recipientKey"), QJsonValue("bob@node-a"));
    EXPECT_EQ(r.body.value("data").toObject().value("departments").toArray().size(), 1);

    r = call("POST", kNodeSearch, QString(), R"({"tenantId":1})", nodeB);
    // A tenantId does not stand in for the corpId.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_remote_directory_request"));
    r = call("POST", kNodeSearch, QString(), "[1]", nodeB);
    // "[1]" is valid JSON, but the body has to be an object.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    // Query items fill the body.
    r = call("GET", std::string(kNodeSearch) + "?corpId=C1", QString(), {}, nodeB);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(audits(), before) << "the node route audits nothing";
}

TEST_F(DirectoryRoutesTest, SessionRoutesGateMethodsAndAudit)
{
    start();
    // Mutations and imports take GET as well: the same gate and operation answer.
    Reply r = call("GET", std::string(kImport) + "?rows=1", bobToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    r = call("GET", kMutate, adminToken, R"({"deptCode":"y","name":"Y","parentDeptCode":"top"})");
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    // The id is derived from the code: y becomes dept_y.
    EXPECT_EQ(r.body.value("data").toObject().value("departmentId"), QJsonValue("dept_y"));

    r = call("POST", kMutate, bobToken, R"({"deptCode":"x","name":"X","parentDeptCode":"top"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE dept_code='x'")), 0);

    r = call("POST", kMutate, adminToken, R"({"deptCode":"x","name":"X","parentDeptCode":"top"})");
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("departmentId"), QJsonValue("dept_x"));
    // One success is y, created by GET, the other x, created by POST; both methods leave the same
    // record.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                   "action_key='directory.mutate' AND status='success'")),
              2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                   "action_key='directory.mutate' AND status='denied'")),
              1)
        << "the gate's refusal of bob";
    // The same body again: a code that exists is answered with a conflict, not silently
    // overwritten.
    r = call("POST", kMutate, adminToken, R"({"deptCode":"x","name":"X","parentDeptCode":"top"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("department_action_required"));

    // Reads: the tree for any session, the contact search with paging errors, the export only with user:manage.
    r = call("GET", std::string(kTree), bobToken);
    EXPECT_EQ(r.status, 200);
    // top, y and x; the refused and the repeated mutation added nothing.
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInt(), 3);
    // An oversized page is an error and is not cut down to a permitted size.
    r = call("POST", kContacts, bobToken, R"({"pageRow":501})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_page_row"));
    EXPECT_EQ(call("GET", std::string(kContacts) + "?kw=bob", bobToken).body.value("data").toObject().value("total").toInt(), 1);
    // Both exports send the same empty object, so only the session decides between 403 and 200.
    EXPECT_EQ(call("POST", kExport, bobToken, "{}").status, 403);
    EXPECT_EQ(call("POST", kExport, adminToken, "{}").status, 200);
}

TEST_F(DirectoryRoutesTest, PlatformAdministratorReadsTreesButNotContacts)
{
    // Set before start(), which passes config to the route registration.
    config.tenant.mode = QStringLiteral("multi");
    start();
    Reply r = call("POST", kTree, platformToken, R"({"corpId":"C1"})");
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("rows").toArray().size(), 1);
    // Without a corpId in the request there is no tenant to read for a platform session. Only the
    // status is checked; the code is just the failure text.
    EXPECT_EQ(call("POST", kTree, platformToken, "{}").status, 400) << "missing_corp_id";
    // Naming the tenant is enough for the tree above, but not for contacts or an import.
    EXPECT_EQ(call("POST", kContacts, platformToken, R"({"corpId":"C1"})").status, 403);
    EXPECT_EQ(call("POST", kImport, platformToken, R"({"corpId":"C1","rows":[]})").status, 403);
}

}  // namespace
