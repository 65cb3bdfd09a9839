// The organisation-access and directory routes over HTTP, in-process, behind the real gate and dispatch: method and
// body handling per binding, gate refusals and what the audit log keeps of them.
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "routes/vyrn_org_access_routes.h"
#include "support/org_support.h"

#include "unit/http/http_test_client.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using zulvas_test::OrgDbTest;

// Path tails that accessPath completes. The platform administrator test posts to each of them, so
// a binding that is missing or renamed shows up there as a 404.
const char* const kAccessRoutes[] = {
    "permissions/read", "roles/read",   "roles/create", "roles/update",
    "roles/delete",     "roles/set",    "users/set",    "user-ip-whitelists/update",
    "department-leaders/update", "users/create", "users/delete", "users/update", "users/search",
};
// Kept as a full path because it lies outside the prefix that accessPath adds.
constexpr char kTemplate[] = "/api/v2/contacts-groups/directory-import-templates/read-template";

std::string accessPath(const char* tail)
{
    return std::string("/api/v2/organization-access/") + tail;
}

// Runs the registered routes on a live server and talks to it in raw HTTP. SetUp seeds one tenant,
// an administrator, the plain user bob and a platform account, each with a session token, and then
// clears the route registry. A test adjusts the config if it has to, calls start, and sends
// requests through call. Effects that the reply does not show are read from the database.
class OrgRoutesTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        httptest::ensureQtApp();
        tenant = seed.tenant(QStringLiteral("C1"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        adminToken = seed.tenantSession(adminId, tenant, QStringLiteral("C1"));
        bobToken = seed.tenantSession(bobId, tenant, QStringLiteral("C1"));
        platformToken = seed.platformSession(seed.platformAccount(QStringLiteral("ops")));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        // The registry is reached through free functions and is not part of the fixture, so routes
        // of an earlier test could still be in it. It is emptied before this fixture's app is put
        // in place.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    // Kept out of SetUp so that a test can change the config, such as the tenant mode, before the
    // routes are registered with it.
    void start()
    {
        registerVyrnDrogonOrganizationAccessRoutes(config);
        registerVyrnDrogonApprovalDirectoryRoutes(config);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        // The server stops first, so that no request is being served while the app pointer and the
        // registry are cleared. The pointer must be cleared because the app dies with the fixture.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        OrgDbTest::TearDown();
    }

    // Status 0 stands for no reply at all. The body is an empty object when the answer is not a
    // JSON object.
    struct Reply {
        int status = 0;
        QJsonObject body;
    };
    Reply call(const std::string& method, const std::string& target, const QString& token,
               const std::string& body = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
        // An empty token leaves the header out altogether, which is how a test sends a request
        // without a session.
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        // The length is sent even when it is 0, so a request without a body is complete as soon as
        // its headers are read.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (r) {
            out.status = r->status;
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    }
    // Gives an empty string when the reply has no err member, so it can be compared or printed for
    // successful replies too.
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    qint64 audits(const char* type)
    {
        return seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {QString::fromLatin1(type)});
    }

    zhttp::HttpApp app;
    // Declared after the app it is given, so it is constructed later and destroyed earlier than
    // the app.
    httptest::RunningServer server{app};
    qint64 tenant = 0, adminId = 0, bobId = 0;
    QString adminToken, bobToken, platformToken;
};

TEST_F(OrgRoutesTest, PlatformAdministratorPassesTheGateEverywhere)
{
    config.tenant.mode = QStringLiteral("multi");
    start();
    // The body carries nothing but the corp, so operations that need more may well answer with an
    // error of their own. The checks therefore rule out only the answers that would mean no
    // session, no permission or no such route.
    for (const char* route : kAccessRoutes) {
        const Reply r = call("POST", accessPath(route), platformToken, R"({"corpId":"C1"})");
        EXPECT_NE(r.status, 401) << route;
        EXPECT_NE(errOf(r), QStringLiteral("permission_denied")) << route;
        EXPECT_NE(r.status, 404) << route;
    }
    // Counted before the template request at the end of this test, which is refused.
    EXPECT_EQ(audits("permission.denied"), 0);
    // Spot checks of what the operations answered after the gate.
    EXPECT_EQ(call("POST", accessPath("permissions/read"), platformToken).status, 200);
    // An error about the corp comes from the operation and so proves that the gate was passed.
    // Reading permissions just above needs no corp and succeeds without a body.
    EXPECT_EQ(errOf(call("POST", accessPath("users/create"), platformToken, "{}")), QStringLiteral("missing_corp_id"));
    EXPECT_EQ(call("POST", accessPath("users/create"), platformToken, "{}").status, 400);
    // The template route does not admit platform accounts.
    EXPECT_EQ(call("POST", kTemplate, platformToken, "{}").status, 403);
}

TEST_F(OrgRoutesTest, GateRefusalIsAuditedAndSessionRoutesCheckInside)
{
    start();
    Reply r = call("POST", accessPath("roles/read"), bobToken, "{}");
    EXPECT_EQ(r.status, 403);
    // Compares the whole body, so a refusal that carried any further member would fail.
    EXPECT_EQ(r.body, QJsonObject({{"err", "permission_denied"}}));
    EXPECT_EQ(audits("permission.denied"), 1);

    // Counts events of every type, unlike audits, so a record under some other type would be
    // noticed too. bob's request is turned away here with the same 403 and error as at the gate,
    // but leaves no trace.
    const qint64 before = seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    r = call("GET", accessPath("permissions/read"), bobToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), before) << "no record for this refusal";

    r = call("POST", accessPath("permissions/read"), QString());
    EXPECT_EQ(r.status, 401);
    r = call("GET", accessPath("permissions/read"), adminToken);
    ASSERT_EQ(r.status, 200);
    // A lower bound, so that adding permissions to the catalogue does not break the test.
    EXPECT_GT(r.body.value("data").toObject().value("total").toInt(), 20);
}

TEST_F(OrgRoutesTest, BodyAndMethodHandlingPerBinding)
{
    start();
    // GET is admitted here, but a body is still required: the empty one is answered with bad_json
    // and 400, whereas an empty object is enough for the search to run.
    Reply r = call("GET", accessPath("users/search"), adminToken);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    r = call("POST", accessPath("users/search"), adminToken, "{}");
    EXPECT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_TRUE(r.body.value("data").toObject().value("rows").isArray());

    // This binding differs from the search: no body is needed, and the corp falls back to that of
    // the session.
    r = call("GET", accessPath("roles/read"), adminToken);
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("corpId").toString(), QStringLiteral("C1"));
    // A foreign corp is used because a refusal proves that the query was read; with C1 the answer
    // would look the same as the default.
    r = call("GET", accessPath("roles/read") + "?corpId=C2", adminToken);
    EXPECT_EQ(r.status, 403) << "the query item fills corpId";
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    // Valid JSON, but an array. The body has to be an object.
    r = call("POST", accessPath("roles/read"), adminToken, "[1]");
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));

    const qint64 before = seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    // The administrator's token is used so that the 405 can only be due to the method. These
    // refusals must not add audit records either, hence the total taken before the loop.
    for (const char* route : {"user-ip-whitelists/update", "department-leaders/update"}) {
        r = call("GET", accessPath(route), adminToken);
        EXPECT_EQ(r.status, 405) << route;
        EXPECT_EQ(errOf(r), QStringLiteral("method_not_allowed")) << route;
    }
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), before);
    r = call("POST", accessPath("user-ip-whitelists/update"), adminToken);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json")) << "a required body";

    r = call("GET", kTemplate, adminToken);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.value("data").toObject().value("columns").toArray().size(), 16);
    // The method is the one that has just worked for the administrator, so the 403 is down to
    // bob's role.
    EXPECT_EQ(call("GET", kTemplate, bobToken).status, 403);
}

TEST_F(OrgRoutesTest, WhitelistUpdateLeavesTwoAuditRecords)
{
    start();
    const Reply r = call("POST", accessPath("user-ip-whitelists/update"), adminToken,
                         QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"selection":{"mode":"explicit","userIds":[%1]}})")
                             .arg(bobId)
                             .toStdString());
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    // One id was selected and one user matched.
    EXPECT_EQ(r.body.value("data").toObject().value("matchedCount").toInt(), 1);
    EXPECT_EQ(audits("user.ip_whitelist.updated"), 1);
    // The second record is the general one for user operations. It is told apart by its action
    // key, update, while the first one's event type ends in updated.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                        "action_key='user.ip_whitelist.update' AND status='success'")),
              1);
    // The list is stored as an access policy whose id is built from the user id, so for user 7 it
    // would be USER-IP-ID-7. Exactly one such row must exist.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE policy_id=?"),
                         {QStringLiteral("USER-IP-ID-%1").arg(bobId)}),
              1);
}

}  // namespace
