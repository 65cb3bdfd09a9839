// The account-security and audit-log routes over HTTP, in-process, with the real gate and sessions minted through
// the issuing path: what a client sees for each refusal and success, and what the audit log keeps.
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_account_security_routes.h"
#include "routes/vyrn_drogon_server_routes.h"

#include "unit/auth/session_fixture.h"
#include "unit/http/http_test_client.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Each test starts an in-process server on an app of its own and talks to it with raw HTTP text
// built by call(). SetUp adds a tenant with an administrator and an ordinary user, mints a session
// for both, and registers the two route groups before the server starts. Replies come back as a
// status and a JSON object, from which errOf() and data() take the refusal code or the payload.
// What a request left behind is then read from the database with the fixture's queries. TearDown
// stops the server before it detaches the app.
class GateRoutesTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        httptest::ensureQtApp();
        tenantId = addTenant(QStringLiteral("C1"));
        adminId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("bob"));
        adminToken = mintTenantSession(adminId, tenantId, QStringLiteral("C1")).token;
        userToken = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
        // Routes are registered through process-wide functions, not on the app object. The
        // registry is therefore emptied and this test's app set before the two register calls;
        // otherwise routes would meet the leftovers of an earlier test.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerAccountSecurityPolicyRoutes(config);
        registerVyrnDrogonSupervisionAuditRoutes(config);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        // Stop serving first, then drop the global pointer: app is a member of this fixture, and
        // the pointer would dangle once the test object is gone.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        IdentityDbTest::TearDown();
    }

    struct Reply {
        int status = 0;
        QJsonObject body;
    };
    // Sends one request and waits for the reply. Every header in extraHeaders must bring its own
    // CRLF, since the text is pasted in as it is. A round trip that fails gives status 0 and an
    // empty body, so the caller's status check fails instead of the helper.
    Reply call(const std::string& method, const std::string& target, const QString& token, const std::string& body = {},
               const std::string& extraHeaders = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders;
        // A null token sends no Authorization header at all, while an empty but non-null one would
        // still send "Bearer " with nothing after it.
        if (!token.isNull())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (!r)
            return out;
        out.status = r->status;
        // A body that is not a JSON object becomes an empty object here, so errOf() then returns
        // an empty string.
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    QJsonObject data(const Reply& r) { return r.body.value("data").toObject(); }

    static constexpr char kRead[] = "/api/v2/organization-access/account-security-policy/read";
    static constexpr char kUpdate[] = "/api/v2/organization-access/account-security-policy/update";
    static constexpr char kSearch[] = "/api/v2/audit-reporting/audit-logs/search";

    // Must stay above server, which binds to it: members are built in this order and destroyed in
    // reverse.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    qint64 tenantId = 0;
    qint64 adminId = 0;
    qint64 userId = 0;
    QString adminToken;
    QString userToken;
};

TEST_F(GateRoutesTest, PolicyReadForAdministratorAndRefusals)
{
    Reply r = call("POST", kRead, adminToken);
    ASSERT_EQ(r.status, 200) << QJsonDocument(r.body).toJson().toStdString();
    const QJsonObject doc = data(r);
    EXPECT_EQ(doc.value("passwordMinLen").toInt(), 8);
    EXPECT_EQ(doc.value("passwordComplexity").toString(), QStringLiteral("basic"));
    EXPECT_EQ(doc.value("failedLoginLimit").toInt(), 5);
    EXPECT_EQ(doc.value("lockoutSeconds").toInt(), 900);
    EXPECT_EQ(doc.value("enforcement").toObject().size(), 10);
    EXPECT_EQ(doc.value("supportedComplexities").toArray().size(), 3);
    const QJsonObject readiness = doc.value("smsReadiness").toObject();
    // The default of true makes a missing field fail this check, so the field must be present and
    // false.
    EXPECT_FALSE(readiness.value("providerConfigured").toBool(true));
    EXPECT_TRUE(readiness.value("reasons").toArray().contains(QStringLiteral("sms_provider_not_ready")));

    r = call("GET", kRead, userToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));

    struct Case {
        // A null QString here means no header, by the rule in call(); the second row sends a token
        // that no session has.
        QString token;
        const char* err;
    } cases[] = {
        {QString(), "missing_bearer"},
        {QStringLiteral("unknown"), "unauthorized"},
    };
    for (const Case& c : cases) {
        r = call("POST", kRead, c.token);
        EXPECT_EQ(r.status, 401) << c.err;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err));
    }

    // The platform session is a valid one, so the answer is 403 for a known caller and not 401.
    config.tenant.mode = QStringLiteral("multi");
    const QString platformToken = mintPlatformSession(addPlatformAccount(QStringLiteral("ops"))).token;
    r = call("POST", kRead, platformToken);
    EXPECT_EQ(r.status, 403) << "the rows do not admit the platform plane";
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
}

TEST_F(GateRoutesTest, PolicyUpdateOverHttp)
{
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        // Replaces the administrator's token with one that matches no session. The last two rows
        // send the same body and differ only in this.
        bool badToken;
        int status;
        const char* err;
    } cases[] = {
        {"POST", kUpdate, R"({"passwordMinLen":7})", false, 400, "bad_passwordMinLen"},
        {"POST", kUpdate, R"({"corpId":"C1"})", false, 400, "no_policy_changes"},
        {"POST", kUpdate, R"({"passwordHistoryCount":2})", false, 400, "unsupported_password_history_policy"},
        {"POST", kUpdate, R"({"passwordComplexity":"Strong"})", false, 400, "bad_passwordComplexity"},
        {"POST", kUpdate, "[1]", false, 400, "bad_json"},
        {"POST", kUpdate, "[1]", true, 401, "unauthorized"},  // the gate comes before the body
    };
    for (const Case& c : cases) {
        const Reply r = call(c.method, c.target, c.badToken ? QStringLiteral("bad") : adminToken, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.body;
    }

    // Both spellings of a field name are accepted, and a number may come as text with blanks
    // around it: " 12 " is stored as 12. When both spellings are sent the camel-case one wins, so
    // lockoutSeconds is 60 and not 120.
    Reply r = call("POST", kUpdate, adminToken, R"({"password_min_len":" 12 ","lockoutSeconds":60,"lockout_seconds":120})");
    ASSERT_EQ(r.status, 200) << QJsonDocument(r.body).toJson().toStdString();
    EXPECT_EQ(data(r).value("passwordMinLen").toInt(), 12);
    EXPECT_EQ(data(r).value("lockoutSeconds").toInt(), 60);
    EXPECT_TRUE(data(r).value("updated").toBool());

    // A GET carries its changes in the query string, and the stored row shows that the value was
    // written and not just echoed.
    r = call("GET", std::string(kUpdate) + "?accountValidDays=30", adminToken);
    ASSERT_EQ(r.status, 200) << QJsonDocument(r.body).toJson().toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT account_valid_days FROM account_policy WHERE corp_id='C1'")).toInt(), 30);

    // The readiness refusal answers the error envelope only.
    r = call("POST", kUpdate, adminToken, R"({"smsEnabled":true})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (QJsonObject{{"err", "sms_provider_not_ready"}}));

    // Counted after refusals and successful updates alike, so neither kind leaves a row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM audit_event")).toInt(), 0)
        << "the policy routes write no user-operation record";
}

TEST_F(GateRoutesTest, IdleSessionOverHttp)
{
    // A minute of idle time, passed by moving the session clock: the first call comes well within it however long
    // a loaded machine takes between minting the session and calling.
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=60"));
    const QString token = mintTenantSession(adminId, tenantId, QStringLiteral("C1")).token;
    EXPECT_EQ(call("POST", kRead, token).status, 200);
    // One second past the 60-second limit, without any real waiting.
    setSessionClockOffsetForTesting(61);
    Reply r = call("POST", kRead, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errOf(r), QStringLiteral("session_expired"));
    // The refusal also revokes the session in the database. That is why the same token gets
    // "unauthorized" on the next call and not "session_expired" again.
    EXPECT_FALSE(
        scalar(QStringLiteral("SELECT revoked_at FROM auth_session WHERE token_hash=?"), {auth().tokenHash(token)})
            .isNull());
    r = call("POST", kRead, token);
    EXPECT_EQ(errOf(r), QStringLiteral("unauthorized"));

    // Raises the user's version above the one the session was minted under. The session is already
    // revoked by now, so this also fixes which of the two reasons is reported first.
    run(QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {adminId});
    r = call("POST", kRead, token);
    EXPECT_EQ(errOf(r), QStringLiteral("session_credentials_changed")) << "even when also revoked";
}

TEST_F(GateRoutesTest, AuditSearchOverHttp)
{
    // An empty object leaves paging to the defaults: 25 rows, first page.
    Reply r = call("POST", kSearch, adminToken, "{}");
    ASSERT_EQ(r.status, 200) << QJsonDocument(r.body).toJson().toStdString();
    EXPECT_EQ(data(r).value("pageRow").toInt(), 25);
    EXPECT_EQ(data(r).value("pageIdx").toInt(), 0);

    r = call("GET", std::string(kSearch) + "?pageRow=0", adminToken);  // query texts are not paging numbers
    EXPECT_EQ(r.status, 200);
    r = call("POST", kSearch, adminToken, R"({"pageRow":501})");
    EXPECT_EQ(errOf(r), QStringLiteral("bad_page_row"));

    // The denied search is audited with the address from X-Real-IP, not that of the test's own
    // connection.
    r = call("POST", kSearch, userToken, "{}", "X-Real-IP: 203.0.113.7\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    // No WHERE clause on purpose: the administrator's searches above would show up here too if
    // they wrote a row.
    QSqlQuery q = run(QStringLiteral("SELECT event_type, source_ip, details_json FROM audit_event"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("permission.denied"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("203.0.113.7"));
    const QJsonObject details = QJsonDocument::fromJson(q.value(2).toByteArray()).object();
    EXPECT_EQ(details.value("authMode").toString(), QStringLiteral("bearer_rbac"));
    EXPECT_EQ(details.value("plane").toString(), QStringLiteral("normal_product_control_api"));
    EXPECT_FALSE(q.next()) << "exactly one event, no user-operation record";

    r = call("POST", "/api/v2/audit-reporting/audit-logs/read", adminToken, "not json at all");
    EXPECT_EQ(r.status, 200) << "the event-type list reads no body";
    // The list holds the event types present in the log, and the denial above is the only event so
    // far.
    EXPECT_EQ(data(r).value("rows").toArray(), QJsonArray{QStringLiteral("permission.denied")});
}

}  // namespace
