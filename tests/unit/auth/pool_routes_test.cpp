// The authentication work pool (admission, thread bound, permits given back, waiting destruction) and the
// identity-session routes over HTTP in-process: which routes are pooled and refused at once when the pool is full,
// body rules, GET like POST, the gate on the signed-in routes, and a session's life from login to logout.
#include "auth/vyrn_auth_work_pool.h"
#include "auth/vyrn_captcha.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "policy/vyrn_access_policy.h"
#include "routes/vyrn_identity_session_routes.h"

#include "unit/auth/login_fixture.h"
#include "unit/http/http_test_client.h"

#include <QJsonArray>
#include <QSemaphore>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The closures block on gate, so the pool can be inspected while it is full. The pool is declared
// before the semaphores and counters and so outlives them; waitForDone has to return before the
// scope ends, because the closures hold references to those locals.
TEST(AuthenticationWorkPool, AdmitsSixtyFourRunsFourAndGivesPermitsBack)
{
    AuthenticationWorkPool pool;
    EXPECT_EQ(pool.maxThreadCount(), 4);
    // In QThreadPool terms a negative expiry means that idle threads are kept rather than ended
    // after a pause.
    EXPECT_EQ(pool.expiryTimeout(), -1);
    QSemaphore gate;
    QSemaphore started;
    std::atomic<int> running{0}, maxRunning{0}, done{0};
    for (int i = 0; i < AuthenticationWorkPool::kPermits; ++i) {
        ASSERT_TRUE(pool.tryAdmit()) << i;
        pool.startAdmitted([&]() {
            const int now = running.fetch_add(1) + 1;
            int seen = maxRunning.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // either when this thread stored its value or when another one stored a value at least
            // as high.
            while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
            }
            // Released after the maximum is recorded, so whoever acquires started knows that the
            // count of this closure is already in maxRunning.
            started.release();
            gate.acquire();
            running.fetch_sub(1);
            done.fetch_add(1);
        });
    }
    started.acquire(4);  // four running, sixty waiting
    // A permit is taken at admission, not when a thread picks the work up: 4 running plus 60
    // queued use up the 64, so one more is refused although the queue itself could grow.
    EXPECT_FALSE(pool.tryAdmit());
    EXPECT_EQ(pool.availablePermits(), 0);
    gate.release(AuthenticationWorkPool::kPermits);
    pool.waitForDone();
    EXPECT_EQ(done.load(), AuthenticationWorkPool::kPermits);
    EXPECT_EQ(maxRunning.load(), 4);
    EXPECT_EQ(pool.availablePermits(), AuthenticationWorkPool::kPermits);
    EXPECT_TRUE(pool.tryAdmit());
    // The closure captures nothing, so it may still run while the locals above are being
    // destroyed. Starting it completes the admission of the line before, since the permit comes
    // back with the finished work.
    pool.startAdmitted([]() {});
}

// Throws once a standard exception and once a plain int, because a handler for std::exception
// alone would let the int escape the pool thread and end the process. Both permits must be back
// afterwards.
TEST(AuthenticationWorkPool, PermitComesBackWhenTheWorkThrows)
{
    AuthenticationWorkPool pool(1, 2);
    ASSERT_TRUE(pool.tryAdmit());
    pool.startAdmitted([]() { throw std::runtime_error("work failed"); });
    ASSERT_TRUE(pool.tryAdmit());
    pool.startAdmitted([]() { throw 42; });
    pool.waitForDone();
    EXPECT_EQ(pool.availablePermits(), 2);
}

// The work is held at the gate while the pool is deleted. A destructor that did not wait could
// return with finished still false.
TEST(AuthenticationWorkPool, DestructionWaitsForAdmittedWork)
{
    std::atomic<bool> finished{false};
    QSemaphore started;
    QSemaphore gate;
    auto* pool = new AuthenticationWorkPool(1, 4);
    ASSERT_TRUE(pool->tryAdmit());
    pool->startAdmitted([&]() {
        started.release();
        gate.acquire();
        finished = true;
    });
    // Makes sure the work is already running on a pool thread, not just queued, before destruction
    // begins.
    started.acquire();
    // The gate has to be opened from another thread, because the delete below blocks this one
    // until the work ends.
    std::thread opener([&]() { gate.release(); });
    delete pool;
    EXPECT_TRUE(finished.load());
    // A std::thread that is still joinable when destroyed terminates the process, so the helper is
    // joined even though its work is long done.
    opener.join();
}

// One address holds at most a quarter of the permits; the others still get theirs, and the address gets permits
// again as its work finishes.
TEST(AuthenticationWorkPool, OneAddressHoldsAtMostAQuarterOfThePermits)
{
    AuthenticationWorkPool pool;
    QSemaphore gate;
    const QString a = QStringLiteral("10.0.0.1"), b = QStringLiteral("10.0.0.2");
    // Admission and start are given the same address, since the permit is booked under it and has
    // to be returned to the same account.
    auto admit = [&](const QString& address) {
        if (!pool.tryAdmitFrom(address))
            return false;
        pool.startAdmittedFrom(address, [&gate]() { gate.acquire(); });
        return true;
    };
    for (int i = 0; i < AuthenticationWorkPool::kPermitsPerAddress; ++i)
        ASSERT_TRUE(admit(a)) << i;
    // Refused by the address limit alone: 16 of 64 permits are held, so 48 are still free in the
    // pool.
    EXPECT_FALSE(pool.tryAdmitFrom(a));
    EXPECT_EQ(pool.permitsHeldBy(a), 16);
    int others = 0;
    // Three further addresses take 16 each, 3 * 16 = 48, which together with the first 16 fills
    // the pool exactly. The inner loop stops at the first refusal.
    for (int i = 0; i < 3; ++i) {
        const QString address = QStringLiteral("10.1.0.%1").arg(i);
        while (admit(address))
            ++others;
        EXPECT_EQ(pool.permitsHeldBy(address), 16) << i;
    }
    EXPECT_EQ(others, AuthenticationWorkPool::kPermits - AuthenticationWorkPool::kPermitsPerAddress);
    EXPECT_EQ(pool.availablePermits(), 0);
    EXPECT_FALSE(pool.tryAdmitFrom(b)) << "the pool as a whole is still bounded";
    // A refused attempt must leave no permit booked under the address, or its later requests would
    // be counted too high.
    EXPECT_EQ(pool.permitsHeldBy(b), 0);

    gate.release(AuthenticationWorkPool::kPermits);
    pool.waitForDone();
    EXPECT_EQ(pool.permitsHeldBy(a), 0);
    EXPECT_EQ(pool.availablePermits(), AuthenticationWorkPool::kPermits);
    EXPECT_TRUE(admit(a));
    // The 64 releases above were used up by the first 64 closures, so the one admitted just now
    // needs its own. Waiting afterwards keeps gate alive until that closure has left it.
    gate.release(1);
    pool.waitForDone();
}

// Runs the identity-session routes on a real local server against a test database holding the
// account alice. The route registry, the app pointer, the policy evaluator, the captcha counts and
// the work pool live outside the fixture, so setup and teardown bring them back to a known state
// between tests.
class IdentityRoutesTest : public LoginDbTest {
protected:
    void SetUp() override
    {
        LoginDbTest::SetUp();
        httptest::ensureQtApp();
        aliceId = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"), QStringLiteral("admin"));
        // The registry is emptied and the app is set before the routes are registered, and the
        // server starts after that, so it serves exactly this registration.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerIdentitySessionRoutes(config);
        // Captcha counts are kept per address across tests; without the reset, creations of an
        // earlier test would use up the allowance of this one.
        resetCaptchaCreationLimitForTesting();
        ASSERT_TRUE(server.start());
        // Work of earlier tests has given its permits back.
        authenticationWorkPool().waitForDone();
    }
    void TearDown() override
    {
        // Pooled work is drained first, while the evaluator, the server and the database it may
        // use still exist.
        authenticationWorkPool().waitForDone();
        // Covers a test that stopped at a failed assertion with its evaluator installed; that
        // evaluator may hold references to locals which are gone by now.
        VyrnPolicyService::setEvaluatorForTesting(nullptr);
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        LoginDbTest::TearDown();
    }

    struct Reply {
        // Stays 0 when the round trip yields no response, so it cannot be mistaken for an HTTP
        // status.
        int status = 0;
        QJsonObject body;
    };
    Reply call(const std::string& method, const std::string& target, const std::string& body = {},
               const QString& token = QString(), const std::string& clientAddress = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
        // The test client connects from 127.0.0.1, where the front proxy's X-Real-IP names the client.
        if (!clientAddress.empty())
            request += "X-Real-IP: " + clientAddress + "\r\n";
        // Tests for null, not for empty: the default argument sends no Authorization header, while
        // an empty but non-null token would send a bare "Bearer ".
        if (!token.isNull())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (r) {
            out.status = r->status;
            // A body that is not a JSON object becomes an empty object, so errOf and dataOf then
            // return empty values instead of failing.
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    }
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    static QJsonObject dataOf(const Reply& r) { return r.body.value("data").toObject(); }

    static constexpr char kLogin[] = "/api/public/v2/identity-session/sessions/login";
    static constexpr char kAdminLogin[] = "/api/public/v2/identity-session/sessions/admin-login";
    static constexpr char kContext[] = "/api/public/v2/identity-session/login-context/read";
    // The four paths without the public segment are the signed-in routes; the tests call them with
    // a bearer token.
    static constexpr char kLogout[] = "/api/v2/identity-session/sessions/logout";
    static constexpr char kCurrent[] = "/api/v2/identity-session/sessions/read-current-user";
    static constexpr char kAuthConfig[] = "/api/v2/identity-session/sessions/read-auth-config";
    static constexpr char kChange[] = "/api/v2/identity-session/password-flows/change-password";
    static constexpr char kRequired[] =
        "/api/public/v2/identity-session/password-flows/complete-required-password-change";
    static constexpr char kCaptcha[] = "/api/public/v2/identity-session/auth-challenges/create-captcha-challenge";
    static constexpr char kMfaCreate[] = "/api/public/v2/identity-session/auth-challenges/create-mfa-challenge";
    static constexpr char kMfaVerify[] = "/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge";
    static constexpr char kAuthVerify[] = "/api/public/v2/identity-session/auth-challenges/verify-auth-challenge";

    // Declared before server, which is built from it, so the app is constructed first and
    // destroyed last.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    qint64 aliceId = 0;
};

TEST_F(IdentityRoutesTest, FullPoolRefusesThePooledRoutesAtOnceAndNothingElse)
{
    AuthenticationWorkPool& pool = authenticationWorkPool();
    QSemaphore gate;
    QSemaphore started;
    int admitted = 0;
    // Uses the process-wide pool that the routes use themselves. SetUp has drained it, so the loop
    // must obtain the full number of permits.
    while (admitted < AuthenticationWorkPool::kPermits && pool.tryAdmit()) {
        ++admitted;
        pool.startAdmitted([&]() {
            started.release();
            gate.acquire();
        });
    }
    ASSERT_EQ(admitted, AuthenticationWorkPool::kPermits);
    started.acquire(AuthenticationWorkPool::kThreads);

    const std::string login = R"({"username":"alice","passwd":"right-pass1"})";
    // The token is bad and the login body does not suit most of these paths. A 503 therefore means
    // that the refusal came before the gate and the body checks; with a free permit, kChange
    // answers a bad token with unauthorized.
    for (const char* path : {kLogin, kAdminLogin, kChange, kRequired, kMfaCreate, kMfaVerify, kAuthVerify}) {
        const Reply r = call("POST", path, login, QStringLiteral("not-a-token"));
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(errOf(r), QStringLiteral("authentication_temporarily_unavailable")) << path;
    }
    // Synchronous routes take no permit.
    EXPECT_EQ(call("POST", kContext).status, 200);
    EXPECT_EQ(call("POST", kCaptcha).status, 200);
    EXPECT_EQ(errOf(call("POST", kCurrent, {}, QStringLiteral("not-a-token"))), QStringLiteral("unauthorized"));
    // A login refused for lack of a permit did not reach the operation, so it must leave no login
    // event in the audit table.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'login.%'")).toInt(), 0);

    // The closures refer to the local semaphores, so they are released and drained before the test
    // can end. The same login must then pass, which proves that the permits came back.
    gate.release(admitted);
    pool.waitForDone();
    const Reply r = call("POST", kLogin, login);
    EXPECT_EQ(r.status, 200) << errOf(r).toStdString();
}

TEST_F(IdentityRoutesTest, PooledWorkThatThrowsIsStillAnsweredAndGivesItsPermitBack)
{
    // The return type is spelled out because a body that just throws would be deduced as void and
    // would not match the evaluator's signature.
    VyrnPolicyService::setEvaluatorForTesting([](qint64, const QJsonObject&, QJsonObject*, QString*) -> bool {
        throw std::runtime_error("evaluator broke");
    });
    const Reply r = call("POST", kLogin, R"({"username":"alice","passwd":"right-pass1"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errOf(r), QStringLiteral("internal_error"));
    // The reply can arrive before the pool thread has finished, so the permit count is read after
    // the pool is idle.
    authenticationWorkPool().waitForDone();
    EXPECT_EQ(authenticationWorkPool().availablePermits(), AuthenticationWorkPool::kPermits);

    VyrnPolicyService::setEvaluatorForTesting(nullptr);
    EXPECT_EQ(call("POST", kLogin, R"({"username":"alice","passwd":"right-pass1"})").status, 200);
}

TEST_F(IdentityRoutesTest, PooledWorkRunsOffTheGuardedRequestThreads)
{
    // The login's policy step runs inside the pooled work, which must hold none of the guarded-request threads.
    std::string evaluatorThread;
    // Records the name of the thread that runs the policy step. Reporting no match lets the login
    // continue to its normal 200.
    VyrnPolicyService::setEvaluatorForTesting(
        [&evaluatorThread](qint64, const QJsonObject&, QJsonObject* result, QString*) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            evaluatorThread = name;
            *result = QJsonObject{{"matched", false}};
            return true;
        });
    const Reply r = call("POST", kLogin, R"({"username":"alice","passwd":"right-pass1"})");
    EXPECT_EQ(r.status, 200) << errOf(r).toStdString();
    // The string is written on a pool thread; waiting for the pool puts that write before the
    // reads below.
    authenticationWorkPool().waitForDone();
    // Without this check an evaluator that was not called would leave the name empty, and the
    // comparison below would pass for the wrong reason.
    ASSERT_FALSE(evaluatorThread.empty()) << "the policy step never ran";
    EXPECT_NE(evaluatorThread, "guarded-request");
}

TEST_F(IdentityRoutesTest, BodyRulesAndMethods)
{
    // Lenient login body: not an object reaches the operation as {}.
    for (const std::string& body : {std::string("[1]"), std::string("{bad"), std::string()}) {
        // An array, broken JSON and no body at all end in the same answer from login itself,
        // bad_login_request, not in the bad_json of the strict routes.
        const Reply r = call("POST", kLogin, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(errOf(r), QStringLiteral("bad_login_request")) << body;
    }
    // Login ignores the query; the strict-body routes merge it.
    EXPECT_EQ(errOf(call("POST", std::string(kLogin) + "?username=alice&passwd=right-pass1")),
              QStringLiteral("bad_login_request"));
    for (const char* path : {kContext, kRequired, kCaptcha, kMfaCreate, kMfaVerify, kAuthVerify}) {
        const Reply r = call("POST", path, "[1]");
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(errOf(r), QStringLiteral("bad_json")) << path;
    }
    // Two of the fields come from the query and the new password is left out. The answer names
    // missing fields rather than bad JSON, so an absent body is accepted on this route.
    const Reply missing = call("GET", std::string(kRequired) + "?username=alice&oldPasswd=right-pass1");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(errOf(missing), QStringLiteral("missing_password_change_fields"));

    // GET is served like POST.
    const Reply viaGet = call("GET", kLogin, R"({"username":"alice","passwd":"right-pass1"})");
    ASSERT_EQ(viaGet.status, 200) << errOf(viaGet).toStdString();
    EXPECT_EQ(dataOf(viaGet).value("token").toString().size(), 64);
    // Compares the whole object, so an additional field in the reply would fail the test too.
    EXPECT_EQ(dataOf(call("GET", kContext)), (QJsonObject{{"captchaRequired", false}, {"tenantInputRequired", false}}));

    // Both verify paths give the same answer.
    const std::string verify = R"({"challengeId":"abc","code":"123456"})";
    const Reply a = call("POST", kMfaVerify, verify);
    const Reply b = call("POST", kAuthVerify, verify);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(errOf(a), QStringLiteral("invalid_challenge"));
}

TEST_F(IdentityRoutesTest, SessionLifeOverHttp)
{
    // The blanks around the corpId are part of the case: the login must still find tenant C1.
    const Reply login = call("POST", kLogin, R"({"corpId":" C1 ","username":"alice","passwd":"right-pass1"})");
    ASSERT_EQ(login.status, 200) << errOf(login).toStdString();
    const QString token = dataOf(login).value("token").toString();

    const Reply me = call("POST", kCurrent, {}, token);
    ASSERT_EQ(me.status, 200) << errOf(me).toStdString();
    EXPECT_EQ(dataOf(me).value("username").toString(), QStringLiteral("alice"));
    EXPECT_EQ(call("GET", kAuthConfig, {}, token).status, 200);

    // change-password: the gate runs on the pool thread; a bad token is its refusal, a bad body comes after it.
    EXPECT_EQ(errOf(call("POST", kChange, "[1]", QStringLiteral("bogus"))), QStringLiteral("unauthorized"));
    // With a valid token the gate lets the request through, so the same body now gets the body
    // error instead of unauthorized.
    const Reply badBody = call("POST", kChange, "[1]", token);
    EXPECT_EQ(badBody.status, 400);
    EXPECT_EQ(errOf(badBody), QStringLiteral("bad_json"));
    const Reply changed =
        call("POST", kChange, R"({"oldPasswd":"right-pass1","newPasswd":"next-pass2","confirmPasswd":"next-pass2"})", token);
    ASSERT_EQ(changed.status, 200) << errOf(changed).toStdString();
    // The login above made the one live session, and it is the session that sends this request: a
    // password change revokes its own caller too.
    EXPECT_EQ(dataOf(changed).value("revokedSessionCount").toInt(), 1);
    const Reply stale = call("POST", kCurrent, {}, token);
    EXPECT_EQ(stale.status, 401);
    // The session is both revoked and out of date after the change. The more specific code has to
    // win, so that a client can tell a password change from a logout.
    EXPECT_EQ(errOf(stale), QStringLiteral("session_credentials_changed"));
    EXPECT_EQ(call("POST", kLogin, R"({"username":"alice","passwd":"right-pass1"})").status, 401);

    const Reply again = call("POST", kLogin, R"({"username":"alice","passwd":"next-pass2"})");
    ASSERT_EQ(again.status, 200);
    const QString second = dataOf(again).value("token").toString();
    const Reply out = call("POST", kLogout, {}, second);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, (QJsonObject{{"data", QJsonObject()}}));
    const Reply gone = call("POST", kCurrent, {}, second);
    EXPECT_EQ(gone.status, 401);
    // After a plain logout the credential version still matches, so the revoked row gives the
    // general refusal.
    EXPECT_EQ(errOf(gone), QStringLiteral("unauthorized"));
    // One event for the one logout; the sessions ended by the password change must not be recorded
    // as logouts.
    EXPECT_EQ(auditCount(QStringLiteral("logout")), 1);
}

TEST_F(IdentityRoutesTest, PlatformSessionOnTheSignedInRoutes)
{
    const qint64 rootId = addPlatformAccount(QStringLiteral("root"));
    const QString token = mintPlatformSession(rootId).token;
    const Reply me = call("POST", kCurrent, {}, token);
    ASSERT_EQ(me.status, 200) << errOf(me).toStdString();
    EXPECT_EQ(dataOf(me).value("actorType").toString(), QStringLiteral("platform"));
    // A platform account belongs to no tenant, so the field reads as an empty string; an absent
    // field would read the same here.
    EXPECT_EQ(dataOf(me).value("tenantId").toString(), QString());
    // 403 and not 401: the token is accepted, but the route is closed to platform sessions.
    EXPECT_EQ(call("POST", kAuthConfig, {}, token).status, 403);
    // The fields are filled in and the new password is repeated correctly, so the refusal cannot
    // be put down to the body.
    EXPECT_EQ(call("POST", kChange, R"({"oldPasswd":"a","newPasswd":"b","confirmPasswd":"b"})", token).status, 403);
    EXPECT_EQ(call("POST", kLogout, {}, token).status, 200);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session WHERE revoked_at IS NULL")).toInt(), 0);
}

TEST_F(IdentityRoutesTest, ABusyAddressIsRefusedWhileOthersAreAdmitted)
{
    AuthenticationWorkPool& pool = authenticationWorkPool();
    const QString busy = QStringLiteral("10.9.9.9");
    // Permits are taken without starting work, which keeps the address at its limit without
    // blocking a thread.
    for (int i = 0; i < AuthenticationWorkPool::kPermitsPerAddress; ++i)
        ASSERT_TRUE(pool.tryAdmitFrom(busy));
    const std::string login = R"({"username":"alice","passwd":"right-pass1"})";
    const Reply refused = call("POST", kLogin, login, QString(), "10.9.9.9");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(errOf(refused), QStringLiteral("authentication_temporarily_unavailable"));
    // The pool as a whole still has 64 - 16 = 48 free permits, so a neighbouring address gets in.
    const Reply other = call("POST", kLogin, login, QString(), "10.9.9.10");
    EXPECT_EQ(other.status, 200) << errOf(other).toStdString();

    // A permit returns when started work ends. Each one taken above therefore gets an empty
    // closure, or it would stay booked in the shared pool for the tests that follow.
    for (int i = 0; i < AuthenticationWorkPool::kPermitsPerAddress; ++i)
        pool.startAdmittedFrom(busy, []() {});
    pool.waitForDone();
    EXPECT_EQ(call("POST", kLogin, login, QString(), "10.9.9.9").status, 200);
}

TEST_F(IdentityRoutesTest, CaptchaCreationIsLimitedPerAddress)
{
    for (int i = 0; i < kCaptchaCreationsPerWindow; ++i) {
        const Reply r = call("POST", kCaptcha, {}, QString(), "10.7.7.7");
        ASSERT_EQ(r.status, 200) << i << " " << errOf(r).toStdString();
    }
    const Reply limited = call("POST", kCaptcha, {}, QString(), "10.7.7.7");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(errOf(limited), QStringLiteral("rate_limited"));
    // The reason is sent under both err and code, and both are checked.
    EXPECT_EQ(limited.body.value("code").toString(), QStringLiteral("rate_limited"));
    const qint64 retryAfterMs = limited.body.value("retryAfterMs").toInteger();
    EXPECT_GT(retryAfterMs, 0);
    // This runs on the real clock, so just the range is fixed: a positive wait, no longer than one
    // window.
    EXPECT_LE(retryAfterMs, kCaptchaCreationWindowMs);
    EXPECT_EQ(call("POST", kCaptcha, {}, QString(), "10.7.7.8").status, 200) << "another address is not limited";
    // The limited request must store nothing: the allowed creations of the first address plus one
    // of the second.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_captcha_challenge")).toInt(),
              kCaptchaCreationsPerWindow + 1);
}

TEST(CaptchaCreationLimit, FixedWindowPerAddress)
{
    resetCaptchaCreationLimitForTesting();
    const qint64 t0 = 1'000'000;
    for (int i = 0; i < kCaptchaCreationsPerWindow; ++i)
        EXPECT_TRUE(admitCaptchaCreation(QStringLiteral("a"), t0 + i));
    qint64 retry = 0;
    // The window opened with the first creation at 1,000,000 and ends at 1,060,000. At 1,059,000
    // the wait is the remaining 1000 ms.
    EXPECT_FALSE(admitCaptchaCreation(QStringLiteral("a"), t0 + 59'000, &retry));
    EXPECT_EQ(retry, 1000);
    EXPECT_TRUE(admitCaptchaCreation(QStringLiteral("b"), t0 + 59'000));
    EXPECT_TRUE(admitCaptchaCreation(QStringLiteral("a"), t0 + kCaptchaCreationWindowMs)) << "a new window";
    resetCaptchaCreationLimitForTesting();
}

}  // namespace
