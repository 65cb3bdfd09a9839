// The real zulvas-drogon's identity-session API as a client sees it: login answers and refusals with their audit
// rows, lockout, the required password change, captcha, logout, the administrator login of a multi-tenant node,
// and a burst of logins against the bounded authentication pool.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace login_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
// This path and kCaptcha are called below without a token; kLogout, kChange and kAuthConfig are
// called with the token of a session.
constexpr char kContext[] = "/api/public/v2/identity-session/login-context/read";
constexpr char kLogout[] = "/api/v2/identity-session/sessions/logout";
using server_api::kCurrent;
constexpr char kChange[] = "/api/v2/identity-session/password-flows/change-password";
constexpr char kAuthConfig[] = "/api/v2/identity-session/sessions/read-auth-config";
using server_api::kRequired;
constexpr char kCaptcha[] = "/api/public/v2/identity-session/auth-challenges/create-captcha-challenge";

// GoogleTest builds a new fixture object for each test, so each one initialises and starts its own
// LoginServer. The exact counts of audit rows and users asserted below depend on no other test
// having written to the same database.
class LoginIntegration : public ::testing::Test {
protected:
    // SetUp asks for this through a virtual call, so a derived fixture changes the mode of the
    // whole server by overriding this one method.
    virtual QString tenantMode() const { return QStringLiteral("single"); }

    // The order matters: initialise comes first, prepare may then change the database, and start
    // comes last. A failed ASSERT ends SetUp, and GoogleTest then skips the test body, so no test
    // calls a server that did not start.
    void SetUp() override
    {
        httptest::ensureQtApp();
        std::string failure;
        ASSERT_TRUE(server.initialise(tenantMode(), &failure)) << failure;
        prepare();
        ASSERT_TRUE(server.start(&failure)) << failure;
    }
    // Database changes made before the server starts.
    virtual void prepare() {}

    using Reply = httptest::ApiReply;
    // The defaults make call(route) a POST with no body and no token, which is how the captcha
    // challenge is requested.
    Reply call(const std::string& target, const std::string& body = {}, const QString& token = QString(),
               const std::string& method = "POST")
    {
        return httptest::apiCall(server.port(), method, target, body, token);
    }
    // A call as a client at `address` makes it through a front proxy on this host, with the answer's headers.
    httptest::Response callFrom(const std::string& target, const std::string& body, const std::string& address)
    {
        // The request is written by hand so that it can carry X-Real-IP, which lets one test
        // process appear as several clients. Content-Length is taken from the body itself, so any
        // body can be passed without a count to keep in step.
        const std::string request = "POST " + target + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: " + address +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // A round trip without an answer becomes a default Response instead of an empty optional,
        // so callers can compare the status without testing for a value first.
        return httptest::roundTrip(server.port(), request).value_or(httptest::Response());
    }
    // A missing key, or a body that was no JSON object, gives an empty string here and an empty
    // object in dataOf, so a wrong answer shows up as a failed comparison and not as a crash.
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    static QJsonObject dataOf(const Reply& r) { return r.body.value("data").toObject(); }
    static std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

    // The count is read through a connection of its own to the server's database file. Tests call
    // it straight after an answer arrives, so the audit row has to be visible there by the time
    // the client has the reply.
    int events(const QString& type)
    {
        LoginTestDb db(server.dbPath());
        return db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {type}).toInt();
    }
    // Serves for updates as well as queries, in which case the result is ignored. A statement that
    // fails is reported as a test failure, so SQL that is expected to fail has to go through
    // LoginTestDb directly.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server.dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return v;
    }

    LoginServer server;
};

TEST_F(LoginIntegration, NoUserWithoutATenantAfterInitialisation)
{
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id IS NULL")).toInt(), 0);
    // The join counts boot-admin just when its tenant_id points at an existing tenant row; the
    // check before it would accept an id that leads nowhere.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id "
                                    "WHERE u.username='boot-admin'"))
                  .toInt(),
              1);
    // Nor can one be made afterwards, by insert or by update: such a user could never be given a session.
    LoginTestDb db(server.dbPath());
    // Both statements below must fail, so they use db.exec and inspect the error themselves;
    // scalar would turn the expected error into a test failure.
    QString err;
    db.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
                           "VALUES(?, NULL, 'orphan', 'user', 0, 1, 1)"),
            {server.corpId()}, &err);
    EXPECT_TRUE(err.contains(QStringLiteral("tenant_user_identity_required"))) << err.toStdString();
    // Without this the message left by the insert could satisfy the check on the update.
    err.clear();
    db.exec(QStringLiteral("UPDATE app_user SET tenant_id=NULL WHERE username='boot-admin'"), {}, &err);
    EXPECT_TRUE(err.contains(QStringLiteral("tenant_user_identity_required"))) << err.toStdString();
    // Counted again to show that the refused insert and update left no row behind, not just that
    // they reported an error.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id IS NULL")).toInt(), 0);
}

TEST_F(LoginIntegration, LoginAnswerAndRefusals)
{
    const Reply ok = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    const QJsonObject data = dataOf(ok);
    // The same 64-character token is given under two keys, token and jwt, and the next check holds
    // them equal.
    EXPECT_EQ(data.value("token").toString().size(), 64);
    EXPECT_EQ(data.value("jwt"), data.value("token"));
    // The id travels as a JSON string, not a number. toLongLong gives 0 for text that is not a
    // decimal number, so the check for more than 0 also rejects an empty or malformed id.
    EXPECT_TRUE(data.value("tenantId").isString());
    EXPECT_GT(data.value("tenantId").toString().toLongLong(), 0);
    EXPECT_EQ(data.value("actorType").toString(), QStringLiteral("tenant"));
    EXPECT_EQ(data.value("displayName").toString(), QStringLiteral("boot-admin"));
    EXPECT_EQ(data.value("user").toObject().value("displayName").toString(), QStringLiteral("boot-admin"));
    EXPECT_EQ(data.value("tenantMode").toString(), QStringLiteral("single"));
    EXPECT_EQ(data.value("nodeId").toString(), QStringLiteral("node-test"));
    EXPECT_EQ(data.value("supervisionRole").toString(), QStringLiteral("none"));
    EXPECT_TRUE(data.value("roles").isArray());
    EXPECT_FALSE(data.value("permissions").toArray().isEmpty());
    // Taken before the refusals below, so the single event belongs to the one successful login.
    EXPECT_EQ(events(QStringLiteral("login.session_issued")), 1);

    struct Case {
        std::string body;
        int status;
        const char* err;
    };
    // The first three bodies are refused for their form: no password, no JSON, and a userId that
    // is a number. The last one has the right password with a space in front, which shows that
    // passwords are compared without trimming.
    const Case cases[] = {
        {R"({"username":"admin"})", 400, "bad_login_request"},
        {"not json", 400, "bad_login_request"},
        {R"({"userId":5,"passwd":"Boot-pass1"})", 400, "bad_login_request"},
        {R"({"corpId":"other-corp","username":"boot-admin","passwd":"Boot-pass1"})", 404, "corp_not_found"},
        {R"({"username":"nobody","passwd":"Boot-pass1"})", 401, "invalid_credentials"},
        {R"({"username":"boot-admin","passwd":" Boot-pass1"})", 401, "invalid_credentials"},
    };
    for (const Case& c : cases) {
        const Reply r = call(kLogin, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.body;
    }
    // "corp_not_found" names a corp the audit log has no tenant for; the other refusals are each one event.
    EXPECT_EQ(events(QStringLiteral("login.failure")), 5);

    // The credentials are right, so the 403 comes from the single-tenant mode; MultiTenantLogin
    // sends the same body and gets 200. It is sent after the login.failure count above, which
    // therefore covers the table of cases alone.
    const Reply admin = call(kAdminLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    EXPECT_EQ(admin.status, 403);
    EXPECT_EQ(errOf(admin), QStringLiteral("platform_login_disabled"));

    // The token comes from the login at the top of the test; the refused attempts since then, some
    // of them naming the same user, must not have ended that session.
    const QString token = data.value("token").toString();
    const Reply out = call(kLogout, {}, token);
    EXPECT_EQ(out.status, 200);
    // Compared as raw bytes, so data has to be present as an empty object; dataOf would give the
    // same result for a missing key.
    EXPECT_EQ(QByteArray::fromStdString(out.raw), QByteArrayLiteral("{\"data\":{}}"));
    // The token that was just logged out is sent again: the session has to be ended on the server,
    // not merely forgotten by the client.
    const Reply after = call(kCurrent, {}, token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(errOf(after), QStringLiteral("unauthorized"));
    EXPECT_EQ(events(QStringLiteral("logout")), 1);
}

TEST_F(LoginIntegration, LockoutAfterFiveWrongPasswords)
{
    const qint64 id = server.addUser(QStringLiteral("lock-me"), QStringLiteral("Right-pass1"));
    ASSERT_GT(id, 0);
    // Four failures stay below the limit of five, so the next one, sent separately, is the one
    // that locks.
    for (int i = 1; i <= 4; ++i) {
        const Reply r = call(kLogin, R"({"username":"lock-me","passwd":"wrong"})");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(errOf(r), QStringLiteral("invalid_credentials"));
    }
    // Read before the locking request so that the lock time can be bracketed. If this is 1000, the
    // lock is set at 1001 and the later clock reading is 1002, then locked_until is 1901 and has
    // to lie between 1900 and 1902. A slow request widens the bracket instead of failing the test.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The failure that locks answers as any wrong password does.
    Reply r = call(kLogin, R"({"username":"lock-me","passwd":"wrong"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errOf(r), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {id}).toInt(), 5);
    const qint64 lockedUntil = scalar(QStringLiteral("SELECT locked_until FROM app_user WHERE id=?"), {id}).toLongLong();
    EXPECT_GE(lockedUntil, before + 900);
    EXPECT_LE(lockedUntil, QDateTime::currentSecsSinceEpoch() + 900);
    // The password is right this time, and that is why the answer names the lock; the wrong ones
    // above were told invalid_credentials.
    r = call(kLogin, R"({"username":"lock-me","passwd":"Right-pass1"})");
    EXPECT_EQ(errOf(r), QStringLiteral("account_locked"));
    // Four failures, the fifth that locks, and the right password refused during the lock make six
    // events.
    EXPECT_EQ(events(QStringLiteral("login.failure")), 6);
}

// Whether a name exists, and whether it is locked, is told only to whoever knows its password: every other answer
// is the unknown name's, to the byte.
TEST_F(LoginIntegration, OnlyTheRightPasswordLearnsOfTheLock)
{
    // Both accounts have the same password, so a difference between their answers can come just
    // from the lock.
    ASSERT_GT(server.addUser(QStringLiteral("open"), QStringLiteral("Right-pass1")), 0);
    const qint64 locked = server.addUser(QStringLiteral("held"), QStringLiteral("Right-pass1"));
    ASSERT_GT(locked, 0);
    // Writes the state that five failures would leave, a count of 5 and a lock 900 seconds ahead,
    // without sending them.
    scalar(QStringLiteral("UPDATE app_user SET failed_login_count=5, locked_until=? WHERE id=?"),
           {QDateTime::currentSecsSinceEpoch() + 900, locked});
    // The reference answer. The raw body is compared, so an extra field or a different spelling
    // for a known name would be caught too.
    const Reply unknown = call(kLogin, R"({"username":"nobody","passwd":"Right-pass1"})");
    ASSERT_EQ(unknown.status, 401) << unknown.raw;
    ASSERT_EQ(unknown.raw, R"({"err":"invalid_credentials"})");

    struct Case {
        const char* user;
        const char* password;
        int status;
        const char* answer;  // the raw body; empty: a signed-in answer
    };
    // The wrong password for "open" comes before the right one: a single failure is far from the
    // five that lock, so the last row still signs in.
    const Case cases[] = {
        {"nobody", "Wrong-pass1", 401, R"({"err":"invalid_credentials"})"},
        {"open", "Wrong-pass1", 401, R"({"err":"invalid_credentials"})"},
        {"held", "Wrong-pass1", 401, R"({"err":"invalid_credentials"})"},
        {"held", "Right-pass1", 401, R"({"err":"account_locked"})"},
        {"open", "Right-pass1", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        const Reply r = call(kLogin, json(QJsonObject{{"username", c.user}, {"passwd", c.password}}));
        EXPECT_EQ(r.status, c.status);
        // The empty answer marks the row that signs in. Its body holds a fresh token and cannot be
        // compared with fixed text, so the length of the token is checked instead.
        if (*c.answer) {
            EXPECT_EQ(r.raw, c.answer);
        } else {
            EXPECT_EQ(dataOf(r).value("token").toString().size(), 64) << r.raw;
        }
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {locked}).toInt(), 5)
        << "a wrong password during the lock is not counted";
}

// Thirty failed sign-ins from one address, each naming another account, close that address for the rest of its
// ten minutes: no account is locked by it, and other addresses, the named victim's own included, sign in.
TEST_F(LoginIntegration, OneAddressSprayingNamesIsToldToWait)
{
    const qint64 victim = server.addUser(QStringLiteral("victim"), QStringLiteral("Right-pass1"));
    ASSERT_GT(victim, 0);
    // The name is put into the JSON as it stands, so it must not contain quotes or backslashes.
    const auto attempt = [](const std::string& user) {
        return R"({"username":")" + user + R"(","passwd":"Spray-pass1"})";
    };
    // The thirty attempts run from 0 to 29. Attempt 7 names the real account and the rest name
    // unknown ones, so no account gets near five failures and the refusal that follows can come
    // just from the count kept for the address.
    for (int i = 0; i < 30; ++i) {
        const auto r = callFrom(kLogin, attempt(i == 7 ? "victim" : "sprayed-" + std::to_string(i)), "10.30.0.1");
        ASSERT_EQ(r.status, 401) << i << " " << r.body;
    }
    const auto limited = callFrom(kLogin, attempt("sprayed-30"), "10.30.0.1");
    EXPECT_EQ(limited.status, 429) << limited.body;
    // atoi gives 0 for text without a number, so the lower bound also fails on an empty or
    // unreadable header. The upper bound is the ten-minute window.
    const int seconds = std::atoi(limited.header("Retry-After").c_str());
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 600);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(limited.body)).object();
    EXPECT_EQ(body.value("err").toString(), QStringLiteral("rate_limited"));
    // Ties the two waiting times together: the header is the milliseconds rounded up to whole
    // seconds. With 599400 ms the header says 600, and 599400 is more than 599 * 1000.
    EXPECT_GT(body.value("retryAfterMs").toInteger(), (seconds - 1) * 1000);
    EXPECT_EQ(callFrom(kLogin, R"({"username":"victim","passwd":"Right-pass1"})", "10.30.0.1").status, 429)
        << "the address is refused whatever it names";

    // The same kind of attempt from a second address is judged on its credentials again, so the
    // limit belongs to the address and not to the route as a whole.
    const auto elsewhere = callFrom(kLogin, attempt("sprayed-31"), "10.30.0.2");
    EXPECT_EQ(elsewhere.status, 401) << elsewhere.body;
    EXPECT_EQ(elsewhere.body, R"({"err":"invalid_credentials"})");
    // The one failure is attempt 7. The later 429 for the victim's name did not touch the account.
    EXPECT_EQ(scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {victim}).toInt(), 1);
    const auto own = callFrom(kLogin, R"({"username":"victim","passwd":"Right-pass1"})", "10.30.0.3");
    EXPECT_EQ(own.status, 200) << own.body;
}

// The required password change checks a password without a session as the login does, so a sprayer gains nothing
// by moving there: failures on both routes add up for one address, and once it is over the limit both refuse it
// before looking at any account, while another address, and the account it named, are not held back.
TEST_F(LoginIntegration, RequiredPasswordChangeFailuresCountWithLoginFailuresPerAddress)
{
    const qint64 victim = server.addUser(QStringLiteral("changer"), QStringLiteral("First-pass1"));
    ASSERT_GT(victim, 0);
    // Puts the account into the state the required-change route is for; the last call of this test
    // relies on it still being so.
    scalar(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {victim});
    // This route takes the name as userId, where the login bodies here use username. The new
    // password is the same in each call, so just the name and the current password vary.
    const auto change = [](const std::string& user, const std::string& current) {
        return R"({"userId":")" + user + R"(","passwd":")" + current +
               R"(","newPasswd":"Second-pass2","confirmPasswd":"Second-pass2"})";
    };
    const auto login = [](const std::string& user) {
        return R"({"username":")" + user + R"(","passwd":"Spray-pass1"})";
    };
    // Fifteen failures on each route, alternating: neither alone reaches thirty.
    for (int i = 0; i < 30; ++i) {
        // Eight is even, so the real account meets its one wrong password on the password-change
        // route and not on the login.
        const std::string user = i == 8 ? "changer" : "sprayed-" + std::to_string(i);
        const auto r = i % 2 == 0 ? callFrom(kRequired, change(user, "Spray-pass1"), "10.31.0.1")
                                  : callFrom(kLogin, login(user), "10.31.0.1");
        ASSERT_EQ(r.status, 401) << i << " " << r.body;
        ASSERT_EQ(r.body, R"({"err":"invalid_credentials"})") << i;
    }
    // A wrong current password on the password-change route raises the same failed_login_count
    // that a failed login does.
    EXPECT_EQ(scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {victim}).toInt(), 1);

    struct Case {
        const char* route;
        std::string body;
    };
    // Each route is tried with an unknown name and with the real account's right password. The
    // second row would change the password if it were carried out, and the final call of this test
    // would then fail.
    const Case refused[] = {
        {kRequired, change("sprayed-30", "Spray-pass1")},
        {kRequired, change("changer", "First-pass1")},
        {kLogin, login("sprayed-31")},
        {kLogin, R"({"username":"changer","passwd":"First-pass1"})"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        const auto r = callFrom(c.route, c.body, "10.31.0.1");
        EXPECT_EQ(r.status, 429) << r.body;
        const int seconds = std::atoi(r.header("Retry-After").c_str());
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 600);
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("err").toString(),
                  QStringLiteral("rate_limited"));
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {victim}).toInt(), 1)
        << "a refused address reaches no account";

    const auto elsewhere = callFrom(kRequired, change("sprayed-32", "Spray-pass1"), "10.31.0.2");
    EXPECT_EQ(elsewhere.status, 401) << elsewhere.body;
    EXPECT_EQ(elsewhere.body, R"({"err":"invalid_credentials"})");
    const auto own = callFrom(kRequired, change("changer", "First-pass1"), "10.31.0.3");
    EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(LoginIntegration, RequiredPasswordChangeThenLogin)
{
    const qint64 id = server.addUser(QStringLiteral("newbie"), QStringLiteral("First-pass1"));
    ASSERT_GT(id, 0);
    scalar(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {id});
    // The password is right, so the status is 200, but no session is issued.
    Reply r = call(kLogin, R"({"username":"newbie","passwd":"First-pass1"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The whole object is compared, so a token slipped into this answer would fail the test just
    // as a missing field would.
    EXPECT_EQ(dataOf(r), (QJsonObject{{"corpId", server.corpId()},
                                      {"reason", "password_change_required"},
                                      {"state", "passwordChangeRequired"},
                                      {"username", "newbie"}}));
    r = call(kRequired, R"({"userId":"newbie","passwd":"First-pass1","newPasswd":"Second-pass2","confirmPasswd":"Second-pass2"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // No session is revoked because the login above issued none. The change gives no token either,
    // so the user has to log in again, as the next call does.
    EXPECT_EQ(dataOf(r), (QJsonObject{{"changed", true},
                                      {"invalidatedChallengeCount", 0},
                                      {"reauthenticationRequired", true},
                                      {"revokedSessionCount", 0}}));
    r = call(kLogin, R"({"username":"newbie","passwd":"Second-pass2"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("token").toString().size(), 64);
}

TEST_F(LoginIntegration, CaptchaWhenThePolicyAsksForIt)
{
    // The server is already running, so the answers that follow show that it picks up the new
    // policy without a restart.
    scalar(QStringLiteral("UPDATE account_policy SET captcha_enabled=1"));
    // In single mode the corp named here does not matter: the client is told that it need not ask
    // for a tenant.
    Reply r = call(kContext, R"({"corpId":"anything"})");
    EXPECT_EQ(dataOf(r), (QJsonObject{{"captchaRequired", true}, {"tenantInputRequired", false}}));
    // Username and password are right, so the missing captcha alone causes the refusal.
    r = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("captcha_required"));

    const Reply challenge = call(kCaptcha);
    ASSERT_EQ(challenge.status, 200) << challenge.raw;
    // The prompt has the form "12 + 34 = ?". The pattern is anchored at both ends and captures the
    // two numbers, from which the test works out the answer.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$"))
                                          .match(dataOf(challenge).value("prompt").toString());
    ASSERT_TRUE(m.hasMatch()) << challenge.raw;
    const int a = m.captured(1).toInt(), b = m.captured(2).toInt();
    EXPECT_TRUE(a >= 10 && a <= 49 && b >= 10 && b <= 49);
    // For "12 + 34 = ?" this sends 47, which is wrong by one. The next attempt sends 46 for the
    // same challenge, and insert then replaces the value under the existing key.
    QJsonObject body{{"username", "boot-admin"},
                     {"passwd", "Boot-pass1"},
                     {"captchaId", dataOf(challenge).value("challengeId")},
                     {"captchaAnswer", QString::number(a + b + 1)}};
    r = call(kLogin, json(body));
    EXPECT_EQ(errOf(r), QStringLiteral("captcha_invalid"));
    // The wrong answer spent the challenge: the right one now comes too late.
    body.insert("captchaAnswer", QStringLiteral(" %1 ").arg(a + b));
    r = call(kLogin, json(body));
    EXPECT_EQ(errOf(r), QStringLiteral("captcha_consumed"));

    const Reply next = call(kCaptcha);
    ASSERT_EQ(next.status, 200) << next.raw;
    const QRegularExpressionMatch n = QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$"))
                                          .match(dataOf(next).value("prompt").toString());
    ASSERT_TRUE(n.hasMatch()) << next.raw;
    body.insert("captchaId", dataOf(next).value("challengeId"));
    // Sent with a space on each side, as in the attempt that came too late. The 200 that follows
    // shows that the spaces around an answer are ignored.
    body.insert("captchaAnswer", QStringLiteral(" %1 ").arg(n.captured(1).toInt() + n.captured(2).toInt()));
    r = call(kLogin, json(body));
    EXPECT_EQ(r.status, 200) << r.raw;
    // The identical request is sent again: a right answer spends its challenge just as a wrong one
    // does, so one solved captcha is good for one login.
    r = call(kLogin, json(body));
    EXPECT_EQ(errOf(r), QStringLiteral("captcha_consumed"));
}

TEST_F(LoginIntegration, BurstOfLoginsGetsOnlyAnswersOrTheOutageRefusal)
{
    constexpr int kRequests = 200;
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> threads;
    // Holds the threads back until all of them exist. Without it the first requests could be
    // finished before the last thread was created, and there would be no burst.
    std::atomic<int> go{0};
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&]() {
            while (go.load() == 0)
                std::this_thread::yield();
            const Reply r = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
            // Taken after the call has returned, so the lock covers the counting and the requests
            // themselves still overlap.
            std::lock_guard<std::mutex> lock(mutex);
            // A 503 with any other error than the admission refusal is filed under -503, a key
            // that the loop below rejects. That keeps an unrelated outage from passing as the
            // expected answer.
            ++statuses[r.status == 503 && errOf(r) != QLatin1String("authentication_temporarily_unavailable")
                           ? -503
                           : r.status];
        });
    }
    go.store(1);
    // The threads use go, mutex and statuses by reference, so they have to be joined before the
    // counts are read and before these locals go away.
    for (std::thread& t : threads)
        t.join();
    int total = 0;
    for (const auto& [status, count] : statuses) {
        EXPECT_TRUE(status == 200 || status == 503) << status << " x" << count;
        total += count;
    }
    // Each thread records one status, so the sum shows that no request went uncounted.
    EXPECT_EQ(total, kRequests);
    // How many get in depends on timing, so at least one is required and the split is just
    // printed. If there was no 200, operator[] adds a zero and the check fails cleanly.
    EXPECT_GE(statuses[200], 1);
    std::cout << "burst: " << statuses[200] << " signed in, " << statuses[503] << " refused at admission\n";
}

// Runs the inherited SetUp and helpers against a multi-tenant server. The tests written for
// LoginIntegration are not repeated for it.
class MultiTenantLogin : public LoginIntegration {
protected:
    QString tenantMode() const override { return QStringLiteral("multi"); }
};

TEST_F(MultiTenantLogin, AdministratorLoginAndTenantRules)
{
    const Reply admin = call(kAdminLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    ASSERT_EQ(admin.status, 200) << admin.raw;
    const QJsonObject data = dataOf(admin);
    EXPECT_EQ(data.value("actorType").toString(), QStringLiteral("platform"));
    // An absent corpId and an empty one both pass here, while the next check requires tenantId to
    // be absent altogether.
    EXPECT_EQ(data.value("corpId").toString(), QString());
    EXPECT_FALSE(data.contains("tenantId"));
    const QString token = data.value("token").toString();

    const Reply me = call(kCurrent, {}, token);
    ASSERT_EQ(me.status, 200) << me.raw;
    EXPECT_EQ(dataOf(me).value("tenantId").toString(), QString());
    // The answer is 403 and not 401: the session is recognised, as kCurrent has just shown, but a
    // platform session may not read this tenant setting.
    EXPECT_EQ(call(kAuthConfig, {}, token).status, 403);

    // The tenant login is tried with no corp, with an unknown corp and with the right one. The
    // password is the same each time, so the corp alone decides between 400, 404 and 200.
    Reply r = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("missing_corp_id"));
    r = call(kLogin, R"({"corpId":"no-such-corp","username":"boot-admin","passwd":"Boot-pass1"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(errOf(r), QStringLiteral("corp_not_found"));
    r = call(kLogin, json(QJsonObject{{"corpId", server.corpId()}, {"username", "boot-admin"}, {"passwd", "Boot-pass1"}}));
    EXPECT_EQ(r.status, 200) << r.raw;

    EXPECT_EQ(call(kLogout, {}, token).status, 200);
    // The tenant login just above was not logged out, so the zero also shows that it left no live
    // row in this table.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session WHERE revoked_at IS NULL")).toInt(), 0);
    EXPECT_EQ(call(kCurrent, {}, token).status, 401);
}

// The platform sign-in is held to the same per-address limit as the tenant one: thirty failures from one address,
// whatever names they try, and that address is told to wait, even with the right password, while the administrator
// still signs in from elsewhere.
TEST_F(MultiTenantLogin, OneAddressSprayingPlatformNamesIsToldToWait)
{
    // The name and password go into the JSON as they stand, so neither may contain characters that
    // need escaping.
    const auto adminLogin = [this](const std::string& user, const std::string& password, const std::string& address) {
        return callFrom(kAdminLogin, R"({"username":")" + user + R"(","passwd":")" + password + "\"}", address);
    };
    for (int i = 0; i < 30; ++i) {
        // Attempt 3 is the one that names the real administrator. A single failure is below the
        // five that lock, so the later refusals come from the address limit.
        const auto r = adminLogin(i == 3 ? "boot-admin" : "sprayed-" + std::to_string(i), "Spray-pass1", "10.40.0.1");
        ASSERT_EQ(r.status, 401) << i << " " << r.body;
    }
    const auto limited = adminLogin("sprayed-30", "Spray-pass1", "10.40.0.1");
    EXPECT_EQ(limited.status, 429) << limited.body;
    const int seconds = std::atoi(limited.header("Retry-After").c_str());
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 600);
    EXPECT_EQ(adminLogin("boot-admin", "Boot-pass1", "10.40.0.1").status, 429)
        << "the address is refused whatever it names";
    // The same credentials that were just refused with 429 work from a second address, so the
    // account itself was left open.
    const auto elsewhere = adminLogin("boot-admin", "Boot-pass1", "10.40.0.2");
    EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;
}

// The platform administrator: wrong passwords lock the address they came from, never the account as a whole, and
// the signed-in password change takes its session.
TEST_F(MultiTenantLogin, PlatformAdministratorLockoutPerAddressAndPasswordChange)
{
    // Does the work of callFrom but returns a Reply, so that errOf and dataOf can read the answer.
    // Without a response the Reply keeps its default values.
    const auto adminLogin = [this](const char* password, const std::string& address) {
        const std::string body = std::string(R"({"username":"boot-admin","passwd":")") + password + "\"}";
        const std::string request = "POST " + std::string(kAdminLogin) + " HTTP/1.1\r\nHost: t\r\nX-Real-IP: " +
                                    address + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply out;
        const auto r = httptest::roundTrip(server.port(), request);
        if (r) {
            out.status = r->status;
            out.raw = r->body;
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    };
    for (int i = 1; i <= 5; ++i) {
        const Reply r = adminLogin("Wrong-pass1", "10.20.0.1");
        EXPECT_EQ(r.status, 401) << r.raw;
        EXPECT_EQ(errOf(r), QStringLiteral("invalid_credentials")) << i;
    }
    EXPECT_EQ(errOf(adminLogin("Wrong-pass1", "10.20.0.1")), QStringLiteral("invalid_credentials"))
        << "during the lock a wrong password answers as before it";
    // Six wrong attempts have come from this address, far fewer than the thirty that bring a 429,
    // so it is the lock that refuses the right password.
    Reply r = adminLogin("Boot-pass1", "10.20.0.1");
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("account_locked"));
    r = adminLogin("Boot-pass1", "10.20.0.2");
    ASSERT_EQ(r.status, 200) << "another address still signs in: " << r.raw;
    const QString token = dataOf(r).value("token").toString();

    r = call(kChange, R"({"oldPasswd":"Boot-pass1","newPasswd":"Next-pass2","confirmPasswd":"Next-pass2"})", token);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The one revoked session is the one that made the change, as the next call with its token
    // confirms.
    EXPECT_EQ(dataOf(r).value("revokedSessionCount").toInt(), 1);
    EXPECT_EQ(call(kCurrent, {}, token).status, 401);
    // Asked from a third address, because the first is locked. The old password now counts as
    // wrong, and that single failure does not stop the new password from signing in there.
    EXPECT_EQ(errOf(adminLogin("Boot-pass1", "10.20.0.3")), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(adminLogin("Next-pass2", "10.20.0.3").status, 200);
    EXPECT_EQ(events(QStringLiteral("credential.password.changed")), 1);
}

}  // namespace

}  // namespace login_test
