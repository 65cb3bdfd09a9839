// Audit alerts and dashboards through the real zulvas-drogon on a multi-tenant node: real sign-ins evaluated by the
// one-second alert job (a tenant user's new network raises an alert that the search lists; a platform
// administrator's sign-ins from two networks never alert nor stop the job), the policy routes with their operation
// record, and the six dashboards over GET and POST.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <functional>
#include <string>

namespace audit_alerts_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
constexpr char kUserPassword[] = "Alert-pass-1";

// One server and one database serve all tests of the suite, so rows pile up from test to test. The
// exact counts in the first test hold because it runs before the other two, which make platform
// sign-ins of their own.
class AuditAlertServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // The shared objects are built here and not as static objects, so that the Qt application
        // exists before the server helper does.
        server_ = new LoginServer;
        failure_ = new std::string;
        admin_ = new QString;
        // A failure is kept in failure_ and not asserted here; SetUp then reports it for each
        // test. The tenant administrator's token is fetched only once the server is up.
        if (!server_->initialise(QStringLiteral("multi"), failure_) || !server_->start(failure_))
            return;
        *admin_ = signIn(kLogin, "boot-admin", LoginServer::kBootstrapPassword, "127.0.0.1");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
    }

    // A sign-in as it arrives through the front proxy, which names the client in X-Real-IP; the token or empty.
    static QString signIn(const char* route, const char* user, const char* password, const std::string& address)
    {
        // The JSON is put together without escaping, so names and passwords must not contain
        // quotes or backslashes. The object stays open for the optional corpId.
        std::string body = std::string(R"({"username":")") + user + R"(","passwd":")" + password + "\"";
        // Only the tenant route gets a corpId. The std::string makes this compare text; two char
        // pointers would compare addresses.
        if (route == std::string(kLogin))
            body += R"(,"corpId":")" + server_->corpId().toStdString() + "\"";
        body += "}";
        // Written out as raw HTTP so that the test can choose the X-Real-IP value, and with it the
        // network the sign-in seems to come from.
        const std::string request = "POST " + std::string(route) + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: " + address +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server_->port(), request);
        if (!r || r->status != 200)
            return QString();
        // A reply without a token, or one that is not JSON, falls through the empty objects to an
        // empty string, the same result as a refused sign-in.
        return QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
            .object()
            .value("data")
            .toObject()
            .value("token")
            .toString();
    }
    static httptest::ApiReply call(const char* method, const std::string& path, const std::string& body,
                                   const QString& token = QString())
    {
        // An empty token stands for the tenant administrator, so a request without any token
        // cannot be made through this helper.
        return httptest::apiCall(server_->port(), method, path, body, token.isEmpty() ? *admin_ : token);
    }
    // Polls the job's work through the tables; false once the guard runs out.
    static bool waitFor(const std::function<bool()>& done, int ms = 30000)
    {
        QDeadlineTimer guard(ms);
        while (!guard.hasExpired()) {
            if (done())
                return true;
            QThread::msleep(100);
        }
        // One last check, so that a condition met during the final sleep still counts.
        return done();
    }
    // True once the job's cursor has reached the newest event to be evaluated. Events of type
    // alert.created are left out because alerts themselves add them: with a sign-in at id 12 and
    // its alert event at 13, a cursor at 12 is enough. If either side is NULL the result is false
    // and the caller polls on.
    static bool caughtUp(LoginTestDb& db)
    {
        return db
            .exec(QStringLiteral("SELECT (SELECT last_audit_event_id FROM audit_alert_cursor) >= "
                                 "(SELECT MAX(id) FROM audit_event WHERE event_type!='alert.created')"))
            .toBool();
    }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
};

LoginServer* AuditAlertServer::server_ = nullptr;
std::string* AuditAlertServer::failure_ = nullptr;
QString* AuditAlertServer::admin_ = nullptr;

TEST_F(AuditAlertServer, SignInsFromANewNetworkAlertAndPlatformSignInsNeverDo)
{
    LoginTestDb db(server_->dbPath());
    // Platform sign-ins first, from two networks: the platform account's id may be a tenant user's id as well.
    ASSERT_FALSE(signIn(kAdminLogin, "boot-admin", LoginServer::kBootstrapPassword, "10.60.0.1").isEmpty());
    ASSERT_FALSE(signIn(kAdminLogin, "boot-admin", LoginServer::kBootstrapPassword, "10.70.0.1").isEmpty());
    // Makes sure both platform sign-ins really were recorded; otherwise the missing alert further
    // down would prove nothing.
    ASSERT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='login.session_issued' AND "
                                     "details_json LIKE '%\"loginSurface\":\"admin\"%'"))
                  .toInt(),
              2);

    const qint64 user = server_->addUser(QStringLiteral("alice"), QString::fromLatin1(kUserPassword));
    ASSERT_GT(user, 0);
    ASSERT_FALSE(signIn(kLogin, "alice", kUserPassword, "127.0.0.1").isEmpty());
    ASSERT_TRUE(waitFor([&] {
        return db.exec(QStringLiteral("SELECT occurrence_count FROM audit_alert_state WHERE subject_key=?"),
                       {QStringLiteral("user:%1|network:127.0.0.0/24").arg(user)})
                   .toInt() == 1;
    })) << "the job evaluates the first sign-in";
    ASSERT_FALSE(signIn(kLogin, "alice", kUserPassword, "10.9.9.9").isEmpty());
    ASSERT_TRUE(waitFor([&] {
        return db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_alert_event WHERE user_id=?"), {user}).toInt() == 1;
    })) << "a sign-in from a new network raises an alert";
    // The totals below also claim that nothing more was raised, which means something only after
    // all waiting events have been evaluated.
    ASSERT_TRUE(waitFor([&] { return caughtUp(db); }));

    EXPECT_TRUE(db.exec(QStringLiteral("SELECT last_error FROM audit_alert_cursor")).isNull());
    // Counts alerts of all users, unlike the wait above, which looks at alice alone.
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_alert_event")).toInt(), 1)
        << "no alert names the platform account";
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='alert.created'")).toInt(), 1);

    const auto r = call("POST", "/api/v2/audit-reporting/alert-events/search", "");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject page = r.body.value("data").toObject();
    // Compared as a JSON value, so a missing total or one sent as text fails too.
    EXPECT_EQ(page.value("total"), QJsonValue(1));
    const QJsonObject row = page.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("ruleKey").toString(), "login_origin_changed");
    EXPECT_EQ(row.value("username").toString(), "alice");
    EXPECT_EQ(row.value("previousSourceNetwork").toString(), "127.0.0.0/24");
    EXPECT_EQ(row.value("sourceNetwork").toString(), "10.9.9.0/24");

    // A later sign-in of the platform administrator is evaluated and passed like any other event.
    ASSERT_FALSE(signIn(kAdminLogin, "boot-admin", LoginServer::kBootstrapPassword, "10.80.0.1").isEmpty());
    // If the platform event stopped the job, the cursor would stay below that event's id and this
    // wait would fail after 30 seconds.
    ASSERT_TRUE(waitFor([&] { return caughtUp(db); }));
    EXPECT_TRUE(db.exec(QStringLiteral("SELECT last_error FROM audit_alert_cursor")).isNull());
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_alert_event")).toInt(), 1);
}

TEST_F(AuditAlertServer, PolicyRoutesAndTheirOperationRecord)
{
    LoginTestDb db(server_->dbPath());
    auto r = call("POST", "/api/v2/audit-reporting/alert-policies/read", "");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("total"), QJsonValue(2));

    // The rule key is sent with spaces around it and only the threshold is given. The reply must
    // show the trimmed key and the complete policy, and since the whole object is compared, an
    // extra field fails as well.
    r = call("POST", "/api/v2/audit-reporting/alert-policies/update",
             R"({"ruleKey":" repeated_operation ","threshold":3})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject(), (QJsonObject{{"ruleKey", "repeated_operation"},
                                                            {"enabled", true},
                                                            {"lookbackDays", 30},
                                                            {"threshold", 3},
                                                            {"windowSeconds", 60},
                                                            {"cooldownSeconds", 600}}));
    // Exactly one record: the read before it must not count as an update.
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                     "action_key='alert.policy.update' AND status='success'"))
                  .toInt(),
              1);

    const QString platform = signIn(kAdminLogin, "boot-admin", LoginServer::kBootstrapPassword, "127.0.0.1");
    ASSERT_FALSE(platform.isEmpty());
    r = call("POST", "/api/v2/audit-reporting/alert-policies/read", "{}", platform);
    // The platform session is valid but has no access to a tenant's policies, hence 403 and not
    // 401.
    EXPECT_EQ(r.status, 403) << r.raw;
}

TEST_F(AuditAlertServer, DashboardsAnswerTheSameOverGetAndPost)
{
    // The summary path must stay first, because the end of the test uses index 0 again.
    const char* const paths[] = {
        "/api/v2/audit-reporting/dashboards/dashboard-summary",
        "/api/v2/audit-reporting/dashboards/dashboard-flow",
        "/api/v2/audit-reporting/dashboards/dashboard-risk",
        "/api/v2/audit-reporting/dashboards/dashboard-compliance",
        "/api/v2/audit-reporting/dashboards/dashboard-remediation",
        "/api/v2/audit-reporting/dashboards/dashboard-reports",
    };
    const QString platform = signIn(kAdminLogin, "boot-admin", LoginServer::kBootstrapPassword, "127.0.0.1");
    ASSERT_FALSE(platform.isEmpty());
    for (const char* path : paths) {
        const auto get = call("GET", path, "");
        // The body is not JSON on purpose: a dashboard has to answer a POST without depending on
        // what was sent.
        const auto post = call("POST", path, "not json at all");
        ASSERT_EQ(get.status, 200) << path << " " << get.raw;
        ASSERT_EQ(post.status, 200) << path << " " << post.raw;
        const QJsonObject a = get.body.value("data").toObject();
        const QJsonObject b = post.body.value("data").toObject();
        // The outer data is the reply's envelope, and the inner one holds the figures. generatedAt
        // is not compared between the two replies, because the second may change between the
        // calls.
        EXPECT_EQ(a.value("data"), b.value("data")) << path;
        EXPECT_EQ(a.value("status"), b.value("status")) << path;
        EXPECT_TRUE(a.value("generatedAt").isDouble()) << path;
        // The ten-minute margin allows for a slow run, yet a time given in milliseconds would be
        // far outside it.
        EXPECT_LE(std::abs(a.value("generatedAt").toDouble() - QDateTime::currentSecsSinceEpoch()), 600) << path;

        const auto refused = call("GET", path, "", platform);
        EXPECT_EQ(refused.status, 403) << path << " " << refused.raw;
        EXPECT_EQ(refused.body.value("err").toString(), "permission_denied") << path;
        // Calls apiCall directly, since call() would put the administrator's token in place of an
        // empty one.
        const auto anonymous = httptest::apiCall(server_->port(), "GET", path);
        EXPECT_EQ(anonymous.status, 401) << path;
    }
    // The tenant's sign-ins are audit events.
    const auto summary = call("GET", paths[0], "");
    EXPECT_EQ(summary.body.value("data").toObject().value("status").toString(), "ready");
    // The sign-in made in SetUpTestSuite is enough for this, so the check also holds when the test
    // runs alone; other tests only raise the number.
    EXPECT_GE(summary.body.value("data").toObject().value("data").toObject().value("auditEvents").toInt(), 1);
}

}  // namespace

}  // namespace audit_alerts_test
