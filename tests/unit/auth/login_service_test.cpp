// Login and administrator login as the session service runs them: the answers, the refusal table with the audit
// event each refusal leaves, captcha and access policy inside the login, the second-factor stand-in, and the
// sessions that must not survive a failed answer. Also the login context and logout.
#include "auth/vyrn_auth.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_login.h"
#include "auth/vyrn_session_service.h"
#include "policy/vyrn_access_policy.h"
#include "support/metrics_series.h"

#include "unit/auth/login_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <functional>

namespace {

// Each call goes through a service built at that moment from the fixture's config, so a test can
// change a setting between two calls and have the next one see it. What carries over from one call
// to the next, such as failure counts, sessions and challenges, lies outside the service object.
// The order of attempts within a test therefore matters.
class LoginServiceTest : public LoginDbTest {
protected:
    void SetUp() override
    {
        // The base has to run first: it sets tenantId, which addUserWithPassword falls back to
        // when no tenant is passed.
        LoginDbTest::SetUp();
        // The admin role matters to later tests: the success answer is expected to carry
        // permissions, and one test switches the administrators' built-in role off to break the
        // access lists.
        aliceId = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"), QStringLiteral("admin"));
    }
    void TearDown() override
    {
        // The evaluator is set through a static call and is not tied to this fixture object. Left
        // in place, it would go on deciding the sign-ins of whatever test runs next in the
        // process.
        VyrnPolicyService::setEvaluatorForTesting(nullptr);
        LoginDbTest::TearDown();
    }

    // Status starts at 0, which no test expects, so a path that forgets to set it fails its check
    // instead of passing by accident.
    struct Outcome {
        QJsonObject answer;
        QString err;
        int status = 0;
    };
    // The source address is fixed. The access policy test expects exactly this value as sourceIp,
    // and tests about per-address limits call the service directly so they can pass their own
    // addresses.
    Outcome login(const QJsonObject& body)
    {
        Outcome o;
        o.answer = VyrnAuthSessionService(config).login(body, QStringLiteral("10.1.2.3"), &o.err, &o.status);
        return o;
    }
    Outcome adminLogin(const QJsonObject& body)
    {
        Outcome o;
        o.answer = VyrnAuthSessionService(config).adminLogin(body, QStringLiteral("10.1.2.3"), &o.err, &o.status);
        return o;
    }
    // No corpId is put in, which a single-tenant node accepts by using its own corp. Tests in
    // multi mode add the key themselves, as that mode answers missing_corp_id without it.
    static QJsonObject creds(const char* user, const char* password)
    {
        return QJsonObject{{"username", user}, {"passwd", password}};
    }

    qint64 aliceId = 0;
};

TEST_F(LoginServiceTest, SuccessfulLoginAnswer)
{
    const Outcome o = login(creds("alice", "right-pass1"));
    ASSERT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    EXPECT_EQ(o.status, 200);
    const QString token = o.answer.value("token").toString();
    EXPECT_EQ(token.size(), 64);
    EXPECT_EQ(o.answer.value("jwt").toString(), token);
    // Ids travel as decimal strings. QJsonValue compares types as well as values, so an id sent as
    // a JSON number would fail here.
    EXPECT_EQ(o.answer.value("tenantId"), QJsonValue(QString::number(tenantId)));
    EXPECT_EQ(o.answer.value("corpId").toString(), QStringLiteral("C1"));
    EXPECT_EQ(o.answer.value("actorType").toString(), QStringLiteral("tenant"));
    EXPECT_EQ(o.answer.value("displayName").toString(), QStringLiteral("alice"));
    // The extra parentheses are needed: without them the preprocessor would split the braced
    // object at its commas and pass EXPECT_EQ too many arguments.
    EXPECT_EQ(o.answer.value("user").toObject(),
              (QJsonObject{{"id", QString::number(aliceId)}, {"username", "alice"}, {"displayName", "alice"}}));
    EXPECT_EQ(o.answer.value("tenantMode").toString(), QStringLiteral("single"));
    EXPECT_EQ(o.answer.value("nodeId").toString(), QStringLiteral("node-a"));
    EXPECT_EQ(o.answer.value("supervisionRole").toString(), QStringLiteral("none"));
    EXPECT_EQ(o.answer.value("role").toString(), QStringLiteral("admin"));
    EXPECT_TRUE(o.answer.value("roles").isArray());
    EXPECT_FALSE(o.answer.value("permissions").toArray().isEmpty());

    // A well-formed token proves little, so it is presented as a bearer credential and has to lead
    // back to alice's own user id.
    AuthUser who;
    QString err;
    EXPECT_TRUE(auth().authenticateBearer(bearer(token), &who, &err)) << err.toStdString();
    EXPECT_EQ(who.userId, aliceId);
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 1);
    EXPECT_EQ(auditCount(QStringLiteral("login.failure")), 0);
    // Positions follow the SELECT in lastAudit: 0 is the error code, 1 the status, 2 the username,
    // 3 the corp and 4 the details text.
    const QStringList row = lastAudit(QStringLiteral("login.session_issued"));
    EXPECT_EQ(row.value(1), QStringLiteral("success"));
    EXPECT_EQ(row.value(2), QStringLiteral("alice"));
}

// The rows run in order against one database, so alice's failures add up along the table. Moving,
// adding or removing a wrong password shifts the row at which the account locks.
TEST_F(LoginServiceTest, RefusalTableWithOneFailureEventEach)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    addTenant(QStringLiteral("C2"));  // the audit log keeps events of existing tenants only
    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    };
    // Trace for alice with a limit of 5: the password with a leading space is failure 1, wrong-1
    // to wrong-3 are 2 to 4, and wrong-4 is 5 and locks. After that the right password is told
    // account_locked, while wrong-5 still gets invalid_credentials, so the lock shows only to
    // someone who knows the password. The row with userId 7 is refused because the name has to be
    // a string.
    const Case cases[] = {
        {QJsonObject{{"username", "admin"}}, "bad_login_request", 400},
        {QJsonObject{}, "bad_login_request", 400},
        {QJsonObject{{"userId", 7}, {"passwd", "right-pass1"}}, "bad_login_request", 400},
        {QJsonObject{{"corpId", "C2"}, {"username", "alice"}, {"passwd", "right-pass1"}}, "corp_not_found", 404},
        {creds("nobody", "right-pass1"), "invalid_credentials", 401},
        {creds("alice", " right-pass1"), "invalid_credentials", 401},  // passwords are not trimmed
        {creds("alice", "wrong-1"), "invalid_credentials", 401},
        {creds("alice", "wrong-2"), "invalid_credentials", 401},
        {creds("alice", "wrong-3"), "invalid_credentials", 401},
        // The fifth failure locks the account, and answers as an unknown name would.
        {creds("alice", "wrong-4"), "invalid_credentials", 401},
        {QJsonObject{{"userId", "alice"}, {"passwd", "right-pass1"}}, "account_locked", 401},
        {creds("alice", "wrong-5"), "invalid_credentials", 401},
    };
    int failures = 0;
    for (const Case& c : cases) {
        const Outcome o = login(c.body);
        EXPECT_TRUE(o.answer.isEmpty());
        EXPECT_EQ(o.err, QString::fromLatin1(c.err));
        EXPECT_EQ(o.status, c.status) << c.err;
        // Each row is a refusal, so the number of failure events must equal the number of rows run
        // so far. A refusal that wrote none, or two, is caught at its own row.
        ++failures;
        EXPECT_EQ(auditCount(QStringLiteral("login.failure")), failures) << c.err;
        EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QString::fromLatin1(c.err));
    }
    // The count stops at 5 although more attempts were refused: the unknown name, the malformed
    // requests and the two attempts after the lock add nothing to alice's row.
    EXPECT_EQ(failedCount(aliceId), 5);
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 0);
}

// A single-tenant node whose own tenant row is gone or switched off refuses the sign-in as an unknown corp, in
// whichever form the corp is named (or left to the node's default), and never as a server failure.
TEST_F(LoginServiceTest, SingleTenantNodeWithoutItsLiveTenantAnswersCorpNotFound)
{
    const QJsonObject named{{"corpId", "C1"}, {"username", "alice"}, {"passwd", "right-pass1"}};
    // The case that deletes the tenant row has to stay last. The reset at the top of the loop is
    // an UPDATE and cannot bring a deleted row back for a later case.
    const struct {
        const char* name;
        const char* change;
        QJsonObject body;
    } cases[] = {
        {"switched off, default corp", "UPDATE tenant_corp SET status=1", creds("alice", "right-pass1")},
        {"switched off, corp named", "UPDATE tenant_corp SET status=1", named},
        {"row gone, wrong password", "DELETE FROM tenant_corp", creds("alice", "wrong-1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 0 is the live state. Setting it again before each change undoes the switch-off of
        // the case before, so a case depends on its own change alone.
        run(QStringLiteral("UPDATE tenant_corp SET status=0"));
        run(QString::fromLatin1(c.change));
        const Outcome o = login(c.body);
        EXPECT_TRUE(o.answer.isEmpty());
        EXPECT_EQ(o.err, QStringLiteral("corp_not_found"));
        EXPECT_EQ(o.status, 404);
    }
    // The last case sent a wrong password, yet no failure is counted: the missing tenant is found
    // out before the password matters.
    EXPECT_EQ(failedCount(aliceId), 0);
}

// A corp the node does not serve is told as an unknown corp on every kind of node, before any password is looked
// at: a single-tenant node serves its own corp only (even when another tenant row exists), a multi-tenant node
// every corp with a live tenant row. The audit event keeps the same code.
TEST_F(LoginServiceTest, AWrongCorpAnswersCorpNotFoundOnEveryNodeConfiguration)
{
    addTenant(QStringLiteral("C2"));
    // The second argument is the tenant's status; 1 makes C3 a row that exists but is switched
    // off.
    addTenant(QStringLiteral("C3"), 1);
    const struct {
        const char* mode;
        const char* corp;
        const char* password;
    } cases[] = {
        {"single", "C2", "right-pass1"},    // another tenant's row exists, but this node serves C1 only
        {"single", "C9", "right-pass1"},    // no such corp anywhere
        {"single", "c1", "wrong-1"},        // corp ids are compared exactly
        {"single", "C1 x", "right-pass1"},
        {"multi", "C9", "right-pass1"},     // no such corp
        {"multi", "C3", "right-pass1"},     // switched off
        {"multi", "C9", "wrong-1"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.corp + " " + c.password);
        // The mode is changed on the fixture's config before login() builds its service, so one
        // test can cover both kinds of node.
        config.tenant.mode = QString::fromLatin1(c.mode);
        QJsonObject body = creds("alice", c.password);
        body.insert("corpId", QString::fromLatin1(c.corp));
        const Outcome o = login(body);
        EXPECT_TRUE(o.answer.isEmpty());
        EXPECT_EQ(o.err, QStringLiteral("corp_not_found"));
        EXPECT_EQ(o.status, 404);
        // The event is looked for where the named corp has a live tenant row, since the audit log
        // keeps events of existing tenants only. For C9, which has no row, there would be nothing
        // to count.
        if (QString::fromLatin1(c.corp) == QLatin1String("C2")) {
            ++failures;
            EXPECT_EQ(auditCount(QStringLiteral("login.failure")), failures);
            EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("corp_not_found"));
        }
    }
    // No password was checked: the wrong ones left no count, and the right one still signs in.
    EXPECT_EQ(failedCount(aliceId), 0);
    // The last rows left the node in multi mode, where a login without a corpId is refused as
    // missing_corp_id. Going back to single lets the plain credentials reach the password check.
    config.tenant.mode = QStringLiteral("single");
    const Outcome ok = login(creds("alice", "right-pass1"));
    EXPECT_TRUE(ok.err.isEmpty()) << ok.err.toStdString();
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 1);
}

// The lockout counter of a plane: 0 until the family has a series for it.
double lockouts(const char* plane)
{
    // The argument is the full series name with its label, for example
    // zulvas_account_lockouts_total{plane="tenant"}, so the two planes are read as separate
    // counters.
    return zulvas_test::metricSeries(std::string("zulvas_account_lockouts_total{plane=\"") + plane + "\"}");
}

// The failure that locks an account answers as any wrong password does; the lockout counter is where an operator
// sees it: once per lock, not for the failures before it nor for the attempts the lock turns away.
TEST_F(LoginServiceTest, LockoutsAreCountedOncePerLockByPlane)
{
    // This changes the policy row of C1 alone. The platform account is not governed by it, and the
    // table below has it lock at the fifth failure, not the third.
    setPolicy(QStringLiteral("failed_login_limit=3, lockout_seconds=900"));
    config.tenant.mode = QStringLiteral("multi");
    // Platform accounts live in a table of their own, so the table name is passed; the default
    // would write the record to app_user.
    setPassword(addPlatformAccount(QStringLiteral("root")), QStringLiteral("platform-pass1"), "platform_account");
    const QJsonObject root = creds("root", "wrong");
    const QString address = QStringLiteral("10.77.0.%1").arg(QDateTime::currentMSecsSinceEpoch() % 200 + 1);
    auto tenantTry = [&](const char* password) {
        QJsonObject body = creds("alice", password);
        body.insert("corpId", "C1");
        return login(body).err;
    };
    // The fixture's adminLogin helper is bypassed because it would send its own fixed address. The
    // status is not needed here, so a null pointer is passed for it.
    auto platformTry = [&] {
        QString err;
        VyrnAuthSessionService(config).adminLogin(root, address, &err, nullptr);
        return err;
    };
    // The two numbers are totals since the start of the test, not the change made by the step.
    // Once the third tenant failure has raised the tenant total to 1, the rows after it keep that
    // 1, which also shows that platform failures leave the tenant counter alone.
    const struct {
        const char* step;
        // The attempt is stored, not run, while the table is built. It is made when the loop calls
        // it, after the starting counters have been read.
        std::function<QString()> attempt;
        const char* err;
        double tenantAdded, platformAdded;
    } steps[] = {
        {"tenant failure 1", [&] { return tenantTry("wrong-1"); }, "invalid_credentials", 0, 0},
        {"tenant failure 2", [&] { return tenantTry("wrong-2"); }, "invalid_credentials", 0, 0},
        {"tenant failure 3 locks", [&] { return tenantTry("wrong-3"); }, "invalid_credentials", 1, 0},
        {"tenant, locked, wrong", [&] { return tenantTry("wrong-4"); }, "invalid_credentials", 1, 0},
        {"tenant, locked, right", [&] { return tenantTry("right-pass1"); }, "account_locked", 1, 0},
        {"platform failure 1", platformTry, "invalid_credentials", 1, 0},
        {"platform failure 2", platformTry, "invalid_credentials", 1, 0},
        {"platform failure 3", platformTry, "invalid_credentials", 1, 0},
        {"platform failure 4", platformTry, "invalid_credentials", 1, 0},
        {"platform failure 5 locks", platformTry, "invalid_credentials", 1, 1},
        {"platform, locked", platformTry, "invalid_credentials", 1, 1},
    };
    // The counters are not reset for this test, and another test in the same process may already
    // have locked an account. Comparing differences keeps the result independent of which tests
    // ran before.
    const double tenantBefore = lockouts("tenant");
    const double platformBefore = lockouts("platform");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        EXPECT_EQ(step.attempt(), QString::fromLatin1(step.err));
        EXPECT_EQ(lockouts("tenant") - tenantBefore, step.tenantAdded);
        EXPECT_EQ(lockouts("platform") - platformBefore, step.platformAdded);
    }
}

TEST_F(LoginServiceTest, DatabaseFailureInsideTheCheckIsAnOutageWithTheRealCodeAudited)
{
    // The login writes last_login_at once the password has been accepted, so the trigger makes a
    // sign-in with the right password fail at a late step. RAISE(ABORT) turns that one update into
    // a database error.
    run(QStringLiteral("CREATE TRIGGER t_fail_login BEFORE UPDATE OF last_login_at ON app_user "
                       "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
    const Outcome o = login(creds("alice", "right-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("authentication_temporarily_unavailable"));
    EXPECT_EQ(o.status, 503);
    // The caller gets a general code with 503, while the audit row keeps the failing step. Only
    // the prefix is compared, because the text after the colon comes from the database error.
    const QString audited = lastAudit(QStringLiteral("login.failure")).value(0);
    EXPECT_TRUE(audited.startsWith(QStringLiteral("last_login_update_failed:"))) << audited.toStdString();
}

TEST_F(LoginServiceTest, PasswordChangeRequiredAnswerThenTheRequiredChange)
{
    // The flag stops a login with a correct password from opening a session until the password has
    // been replaced.
    run(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {aliceId});
    Outcome o = login(creds("alice", "right-pass1"));
    // This outcome is no error for the caller: err stays empty and the status is 200. A client has
    // to look at state to tell it from a completed login, although the audit log files it under
    // login.failure.
    EXPECT_TRUE(o.err.isEmpty());
    EXPECT_EQ(o.status, 200);
    // The whole object is compared, so a token or any other additional key in this answer would
    // fail the test.
    EXPECT_EQ(o.answer, (QJsonObject{{"corpId", "C1"},
                                     {"reason", "password_change_required"},
                                     {"state", "passwordChangeRequired"},
                                     {"username", "alice"}}));
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("password_change_required"));
    // No session row may exist at this point, not even a revoked one: the answer has to be given
    // before a session is created.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);

    QString err;
    int status = 0;
    // The change is made without a bearer token. The current password in passwd stands as the
    // proof, and the account is named by its username in userId.
    const QJsonObject changed = VyrnAuthSessionService(config).requiredPasswordChange(
        QJsonObject{{"userId", "alice"}, {"passwd", "right-pass1"}, {"newPasswd", "next-pass2"}, {"confirmPasswd", "next-pass2"}},
        QStringLiteral("10.1.2.3"), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Both counts are 0 because the login above opened no session and no challenge was issued, so
    // there was nothing to revoke.
    EXPECT_EQ(changed, (QJsonObject{{"changed", true},
                                    {"invalidatedChallengeCount", 0},
                                    {"reauthenticationRequired", true},
                                    {"revokedSessionCount", 0}}));
    // A token here shows two things at once: the new password was stored, and the flag was
    // cleared. With the flag still set, the answer would be the passwordChangeRequired state
    // without a token.
    o = login(creds("alice", "next-pass2"));
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    EXPECT_EQ(o.answer.value("token").toString().size(), 64);
}

TEST_F(LoginServiceTest, CaptchaInsideTheLogin)
{
    setPolicy(QStringLiteral("captcha_enabled=1"));
    QString err;
    int status = 0;
    // This instance hands out the challenges, while login() builds another one to check them, so a
    // challenge must not depend on the service object that issued it.
    VyrnAuthSessionService service(config);
    // The login context of a single-tenant node ignores the requested corp.
    EXPECT_EQ(service.loginContext(QJsonObject{{"corpId", "OTHER"}}, &err, &status),
              (QJsonObject{{"captchaRequired", true}, {"tenantInputRequired", false}}));

    // The password is right, so the missing captcha alone causes the refusal.
    Outcome o = login(creds("alice", "right-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("captcha_required"));
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("captcha_required"));

    const QJsonObject challenge = service.captchaChallenge(QJsonObject{}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The prompt is a sum in plain text. From "3 + 4 = ?" the pattern captures 3 and 4, and the
    // answer sent back is 7.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$")).match(challenge.value("prompt").toString());
    ASSERT_TRUE(m.hasMatch());
    const QString answer = QString::number(m.captured(1).toInt() + m.captured(2).toInt());
    QJsonObject body = creds("alice", "right-pass1");
    body.insert("captchaChallengeId", challenge.value("challengeId"));
    body.insert("captcha", QStringLiteral(" 1 "));
    o = login(body);
    EXPECT_EQ(o.err, QStringLiteral("captcha_invalid"));
    // That wrong answer spent the challenge.
    body.insert("captcha", QStringLiteral(" ") + answer + QStringLiteral(" "));
    o = login(body);
    // The right sum no longer helps: a spent challenge is reported as consumed, whatever answer
    // comes with it.
    EXPECT_EQ(o.err, QStringLiteral("captcha_consumed"));

    // The first challenge is used up, so a sign-in needs a new id together with the answer that
    // belongs to it.
    const QJsonObject next = service.captchaChallenge(QJsonObject{}, &err, &status);
    const QRegularExpressionMatch n =
        QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$")).match(next.value("prompt").toString());
    ASSERT_TRUE(n.hasMatch());
    body.insert("captchaChallengeId", next.value("challengeId"));
    body.insert("captcha", QString::number(n.captured(1).toInt() + n.captured(2).toInt()));
    o = login(body);
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    // A successful login spends the challenge as well. Sending the very same body again must fail,
    // so one solved captcha cannot serve two sign-ins.
    o = login(body);
    EXPECT_EQ(o.err, QStringLiteral("captcha_consumed"));
    EXPECT_EQ(o.status, 400);
}

TEST_F(LoginServiceTest, AccessPolicyDenyAndAuditOnly)
{
    QJsonObject seen;
    VyrnPolicyService::setEvaluatorForTesting([&seen](qint64, const QJsonObject& context, QJsonObject* result, QString*) {
        seen = context;
        *result = QJsonObject{{"matched", true}, {"policyId", "P1"}, {"effect", "deny"}, {"auditOnly", false}};
        return true;
    });
    Outcome o = login(creds("alice", "right-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(o.status, 403);
    // The context is compared as a whole, which also proves that the password is not handed to the
    // policy evaluator.
    EXPECT_EQ(seen, (QJsonObject{{"action", "identity.login"}, {"corpId", "C1"}, {"sourceIp", "10.1.2.3"},
                                 {"username", "alice"}}));
    // One refusal leaves two events: policy.denied with the action in its details, and the usual
    // login.failure with the same code.
    const QStringList denied = lastAudit(QStringLiteral("policy.denied"));
    EXPECT_EQ(denied.value(0), QStringLiteral("permission_denied"));
    EXPECT_EQ(denied.value(1), QStringLiteral("denied"));
    EXPECT_TRUE(denied.value(4).contains(QStringLiteral("identity.login")));
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("permission_denied"));
    EXPECT_EQ(failedCount(aliceId), 0);  // refused before the password

    // With auditOnly set, the match is recorded as policy.audit and the login goes on to its
    // normal end.
    VyrnPolicyService::setEvaluatorForTesting([](qint64, const QJsonObject&, QJsonObject* result, QString*) {
        *result = QJsonObject{{"matched", true}, {"policyId", "P2"}, {"effect", "allow"}, {"auditOnly", true}};
        return true;
    });
    o = login(creds("alice", "right-pass1"));
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    EXPECT_EQ(lastAudit(QStringLiteral("policy.audit")).value(1), QStringLiteral("matched"));

    // A failed evaluation does not let the login through. Its code reaches the caller unchanged
    // with status 500, unlike a database failure inside the password check, which is hidden behind
    // a general code and 503.
    VyrnPolicyService::setEvaluatorForTesting([](qint64, const QJsonObject&, QJsonObject*, QString* error) {
        *error = QStringLiteral("policy_eval_failed:boom");
        return false;
    });
    o = login(creds("alice", "right-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("policy_eval_failed:boom"));
    EXPECT_EQ(o.status, 500);
}

TEST_F(LoginServiceTest, SessionIsRevokedWhenTheAccessListsCannotBeRead)
{
    // The administrators' built-in role switched off: the access lists cannot be built.
    run(QStringLiteral("UPDATE role SET status=1 WHERE role_key='system_admin'"));
    const Outcome o = login(creds("alice", "right-pass1"));
    EXPECT_FALSE(o.err.isEmpty());
    EXPECT_EQ(o.status, 500);
    EXPECT_TRUE(o.answer.isEmpty());
    // One row exists and none is unrevoked: the session is created before the access lists are
    // read and then taken back. Checking just the unrevoked count would also pass if no session
    // had ever been created.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 0);
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 0);
}

TEST_F(LoginServiceTest, AdministratorSessionIsRevokedWhenTheAccessListsCannotBeRead)
{
    config.tenant.mode = QStringLiteral("multi");
    const qint64 rootId = addPlatformAccount(QStringLiteral("root"));
    setPassword(rootId, QStringLiteral("platform-pass1"), "platform_account");
    // With the table renamed, the permission query fails while the account and its password still
    // work, so the failure comes after the session has been created.
    run(QStringLiteral("ALTER TABLE permission RENAME TO permission_gone"));
    const Outcome o = adminLogin(creds("root", "platform-pass1"));
    EXPECT_TRUE(o.err.startsWith(QStringLiteral("permission_query_failed:"))) << o.err.toStdString();
    EXPECT_EQ(o.status, 500);
    EXPECT_TRUE(o.answer.isEmpty());
    // Administrator sessions are kept in platform_session, so the check on auth_session in the
    // tenant test would not cover them.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session WHERE revoked_at IS NULL")).toInt(), 0);
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 0);
}

TEST_F(LoginServiceTest, MultiTenantLoginAndAdministratorLogin)
{
    // The node is still in single mode and no account named root exists yet. The answer is about
    // the mode, not about the credentials.
    Outcome o = adminLogin(creds("root", "platform-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("platform_login_disabled"));
    EXPECT_EQ(o.status, 403);

    config.tenant.mode = QStringLiteral("multi");
    const qint64 rootId = addPlatformAccount(QStringLiteral("root"));
    setPassword(rootId, QStringLiteral("platform-pass1"), "platform_account");
    o = adminLogin(creds("root", "platform-pass1"));
    ASSERT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    EXPECT_EQ(o.answer.value("actorType").toString(), QStringLiteral("platform"));
    EXPECT_EQ(o.answer.value("corpId").toString(), QString());
    // A platform administrator belongs to no tenant, so the key is left out altogether rather than
    // sent empty.
    EXPECT_FALSE(o.answer.contains("tenantId"));
    EXPECT_EQ(o.answer.value("token").toString().size(), 64);
    const QStringList event = lastAudit(QStringLiteral("login.session_issued"));
    // The details are matched as stored text, so this relies on compact JSON without a space after
    // the colon.
    EXPECT_TRUE(event.value(4).contains(QStringLiteral("\"loginSurface\":\"admin\""))) << event.value(4).toStdString();

    o = adminLogin(creds("root", "wrong"));
    EXPECT_EQ(o.err, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(o.status, 401);
    o = adminLogin(QJsonObject{{"username", "root"}});
    EXPECT_EQ(o.err, QStringLiteral("bad_login_request"));

    // A multi-tenant node has no default corp to fall back on, so a login without one is a bad
    // request rather than an unknown corp.
    o = login(creds("alice", "right-pass1"));
    EXPECT_EQ(o.err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(o.status, 400);
    QJsonObject body = creds("alice", "right-pass1");
    body.insert("corpId", "NOPE");
    o = login(body);
    EXPECT_EQ(o.err, QStringLiteral("corp_not_found"));
    EXPECT_EQ(o.status, 404);
    // Spaces around the corp id are removed before the lookup. Passwords get no such treatment, as
    // the refusal table shows.
    body.insert("corpId", " C1 ");
    o = login(body);
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();

    QString err;
    int status = 0;
    VyrnAuthSessionService service(config);
    EXPECT_EQ(service.loginContext(QJsonObject{}, &err, &status),
              (QJsonObject{{"captchaRequired", false}, {"tenantInputRequired", true}}));
    // An unknown corp gets the same context as no corp at all, with status 200, so this call does
    // not reveal which corps exist.
    EXPECT_EQ(service.loginContext(QJsonObject{{"corpId", "NOPE"}}, &err, &status),
              (QJsonObject{{"captchaRequired", false}, {"tenantInputRequired", true}}));
    EXPECT_EQ(status, 200);
}

// One address trying many names, on the tenant and the platform sign-in alike, is refused once it has used up its
// failures, with the wait until its window ends; other addresses, and the accounts it named, are not held back.
TEST_F(LoginServiceTest, FailuresFromOneAddressAcrossNamesAreLimitedForThatAddressOnly)
{
    config.tenant.mode = QStringLiteral("multi");
    config.auth.loginAddressFailureLimit = 4;
    config.auth.loginAddressFailureWindowSeconds = 600;
    // The account limit of 5 lies above the address limit of 4, so the address is held back before
    // its guesses could lock an account.
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    const qint64 rootId = addPlatformAccount(QStringLiteral("root"));
    setPassword(rootId, QStringLiteral("platform-pass1"), "platform_account");
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    // With the clock frozen, the remaining wait is an exact number. On a running clock the
    // expected 500000 could be off by the time the attempts take.
    setSessionClockFrozenForTesting(start);
    const auto tenant = [&](const char* user, const char* password, const char* address) {
        QJsonObject body = creds(user, password);
        body.insert("corpId", "C1");
        Outcome o;
        o.answer = VyrnAuthSessionService(config).login(body, QString::fromLatin1(address), &o.err, &o.status);
        return o;
    };
    const auto platform = [&](const char* user, const char* password, const char* address) {
        Outcome o;
        o.answer = VyrnAuthSessionService(config).adminLogin(creds(user, password), QString::fromLatin1(address),
                                                              &o.err, &o.status);
        return o;
    };

    // Two unknown tenant names, the victim's wrong password once, one unknown platform name: four failures.
    for (const Outcome& o : {tenant("nobody-1", "x", "10.9.9.9"), tenant("nobody-2", "x", "10.9.9.9"),
                             tenant("alice", "guess", "10.9.9.9"), platform("nobody-3", "x", "10.9.9.9")}) {
        EXPECT_EQ(o.status, 401);
        EXPECT_EQ(o.err, QStringLiteral("invalid_credentials"));
    }
    setSessionClockFrozenForTesting(start + 100);
    // The braced list is evaluated from left to right, and its three attempts are finished before
    // the first check runs. Two of them carry a right password, so the limit must apply before the
    // password can count.
    for (const Outcome& o : {tenant("nobody-4", "x", "10.9.9.9"), tenant("alice", "right-pass1", "10.9.9.9"),
                             platform("root", "platform-pass1", "10.9.9.9")}) {
        EXPECT_EQ(o.status, 429);
        // The window of 600 seconds opened at start, and 100 have passed. The remaining 500
        // seconds are reported in milliseconds, as 500000.
        EXPECT_EQ(o.err, QStringLiteral("rate_limited:500000")) << "the wait runs to the end of the window";
        EXPECT_TRUE(o.answer.isEmpty());
    }
    // The audit row holds the bare code without the wait, so the events can be grouped by one
    // value.
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("rate_limited"));
    EXPECT_EQ(failedCount(aliceId), 1) << "the refused address locks nobody";

    EXPECT_EQ(tenant("nobody-5", "x", "10.9.9.8").err, QStringLiteral("invalid_credentials"));
    EXPECT_TRUE(tenant("alice", "right-pass1", "10.9.9.8").err.isEmpty()) << "the victim signs in from elsewhere";
    EXPECT_TRUE(platform("root", "platform-pass1", "10.9.9.8").err.isEmpty());

    // This is exactly 600 seconds after the window opened, the first moment that no longer belongs
    // to it. A wrong password is again answered as such.
    setSessionClockFrozenForTesting(start + 600);
    EXPECT_EQ(tenant("nobody-6", "x", "10.9.9.9").err, QStringLiteral("invalid_credentials"))
        << "a new window once the last one has ended";
}

// The required password change takes a password without a session: its failures count with the login's for the
// address, and an address over the limit is refused there too before any account is looked up.
TEST_F(LoginServiceTest, RequiredPasswordChangeFailuresShareTheAddressLimitWithLogin)
{
    // The limit of 4 is reached by two failures on the change and two on the login. Neither
    // operation gets there alone, so separate counters would let the later attempts through.
    config.auth.loginAddressFailureLimit = 4;
    config.auth.loginAddressFailureWindowSeconds = 600;
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    run(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {aliceId});
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    setSessionClockFrozenForTesting(start);
    // The new password is the same valid one in each call, so the outcome depends on the name, the
    // current password and the address.
    const auto change = [&](const char* user, const char* current, const char* address) {
        Outcome o;
        o.answer = VyrnAuthSessionService(config).requiredPasswordChange(
            QJsonObject{{"userId", user}, {"passwd", current}, {"newPasswd", "next-pass2"}, {"confirmPasswd", "next-pass2"}},
            QString::fromLatin1(address), &o.err, &o.status);
        return o;
    };
    const auto signIn = [&](const char* user, const char* password, const char* address) {
        Outcome o;
        o.answer = VyrnAuthSessionService(config).login(creds(user, password), QString::fromLatin1(address), &o.err,
                                                        &o.status);
        return o;
    };

    // An unknown name and the victim's wrong current password on the change, two unknown names on the login.
    for (const Outcome& o : {change("nobody-1", "x", "10.9.9.7"), signIn("nobody-2", "x", "10.9.9.7"),
                             change("alice", "guess", "10.9.9.7"), signIn("nobody-3", "x", "10.9.9.7")}) {
        EXPECT_EQ(o.status, 401);
        EXPECT_EQ(o.err, QStringLiteral("invalid_credentials"));
    }
    // The one wrong guess went through the password change, so that operation raises the account's
    // failure count just as a login does.
    EXPECT_EQ(failedCount(aliceId), 1);
    setSessionClockFrozenForTesting(start + 100);
    // The list holds a wrong and a right password on the change and a right one on the login. All
    // three get the same answer, so an address over its limit learns nothing about the password.
    for (const Outcome& o : {change("alice", "guess-2", "10.9.9.7"), change("alice", "right-pass1", "10.9.9.7"),
                             signIn("alice", "right-pass1", "10.9.9.7")}) {
        EXPECT_EQ(o.status, 429);
        EXPECT_EQ(o.err, QStringLiteral("rate_limited:500000")) << "the wait runs to the end of the window";
        EXPECT_TRUE(o.answer.isEmpty());
    }
    EXPECT_EQ(failedCount(aliceId), 1) << "the refused address reaches no account";

    EXPECT_EQ(change("nobody-4", "x", "10.9.9.6").err, QStringLiteral("invalid_credentials"));
    // The current password is still accepted from another address, which also shows that the
    // refused change with the same password altered nothing.
    const Outcome own = change("alice", "right-pass1", "10.9.9.6");
    EXPECT_TRUE(own.err.isEmpty()) << own.err.toStdString();
    EXPECT_EQ(own.answer.value("changed"), QJsonValue(true));
}

TEST_F(LoginServiceTest, LogoutRevokesTheBearersSessionAndAuditsOnce)
{
    const Outcome o = login(creds("alice", "right-pass1"));
    ASSERT_TRUE(o.err.isEmpty());
    const QByteArray authorization = bearer(o.answer.value("token").toString());
    AuthUser caller;
    QString err;
    // Logout takes an authenticated caller as well as the header, so the token is resolved first.
    // That also proves the session was alive beforehand.
    ASSERT_TRUE(auth().authenticateBearer(authorization, &caller, &err));
    int status = 0;
    VyrnAuthSessionService service(config);
    // Success has no content to return: an empty object, an empty err and status 200 together make
    // up the answer.
    EXPECT_EQ(service.logout(caller, authorization, QStringLiteral("10.9.9.9"), &err, &status), QJsonObject());
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(status, 200);
    // The same header that worked a moment ago is now refused, so the session ended on the server
    // and not just for the client.
    EXPECT_FALSE(auth().authenticateBearer(authorization, &caller, &err));
    EXPECT_EQ(err, QStringLiteral("unauthorized"));
    EXPECT_EQ(auditCount(QStringLiteral("logout")), 1);

    // An unparsable Authorization value cannot be revoked.
    service.logout(caller, QByteArrayLiteral("Basic abc"), QStringLiteral("10.9.9.9"), &err, &status);
    // The caller is still passed as before, but the session to revoke is found from the header. A
    // scheme other than Bearer names none, so the call is refused and no second logout event is
    // written.
    EXPECT_EQ(status, 401);
    EXPECT_EQ(auditCount(QStringLiteral("logout")), 1);
}

TEST_F(LoginServiceTest, OperationsAnswerTheOpenErrorWhenTheDatabaseCannotBeOpened)
{
    // The path is changed on a copy, so the fixture's own database stays readable for the check at
    // the end.
    VyrnConfig broken = config;
    // SQLite creates a missing database file but not a missing folder, so opening this path fails.
    broken.dbPath = dir.path() + QStringLiteral("/missing-folder/zulvas.db");
    VyrnAuthSessionService service(broken);
    AuthUser caller = tenantUser(aliceId, tenantId, QStringLiteral("C1"));
    // One body carries the fields of the different operations together, so that a missing field is
    // not what makes a call fail.
    const QJsonObject body{{"username", "alice"}, {"passwd", "right-pass1"}, {"oldPasswd", "right-pass1"},
                           {"newPasswd", "next-pass2"}, {"confirmPasswd", "next-pass2"}, {"corpId", "C1"}};
    // The operations take different arguments. Wrapping each in a function of error and status
    // lets one loop hold them all to the same answer.
    struct Call {
        const char* name;
        std::function<QJsonObject(QString*, int*)> run;
    };
    const Call calls[] = {
        {"currentUser", [&](QString* e, int* s) { return service.currentUser(caller, e, s); }},
        {"authConfig", [&](QString* e, int* s) { return service.authConfig(caller, e, s); }},
        {"changePassword", [&](QString* e, int* s) { return service.changePassword(caller, body, e, s); }},
        {"requiredPasswordChange", [&](QString* e, int* s) { return service.requiredPasswordChange(body, QString(), e, s); }},
        {"mfaChallenge", [&](QString* e, int* s) { return service.mfaChallenge(body, e, s); }},
        {"mfaVerify", [&](QString* e, int* s) { return service.mfaVerify(body, e, s); }},
        {"captchaChallenge", [&](QString* e, int* s) { return service.captchaChallenge(body, e, s); }},
        {"loginContext", [&](QString* e, int* s) { return service.loginContext(body, e, s); }},
        {"logout", [&](QString* e, int* s) { return service.logout(caller, bearer("x"), QString(), e, s); }},
        {"login", [&](QString* e, int* s) { return service.login(body, QString(), e, s); }},
    };
    for (const Call& c : calls) {
        QString err;
        int status = 0;
        EXPECT_TRUE(c.run(&err, &status).isEmpty()) << c.name;
        // The login answers 500 here too. The 503 of a failing check applies once the database is
        // open.
        EXPECT_EQ(status, 500) << c.name;
        EXPECT_TRUE(err.startsWith(QStringLiteral("db_open_failed:"))) << c.name << " " << err.toStdString();
    }
    // This reads the intact fixture database and shows that the calls did not fall back to it.
    EXPECT_EQ(failedCount(aliceId), 0);
}

// The mapping is a plain function of the code, so a simple TEST without a database is enough.
TEST(LoginFailureStatus, Table)
{
    // These codes concern the caller's credentials or account and give 401. The last one shows
    // that text after a colon does not change the result: account_locked:detail counts as
    // account_locked.
    for (const char* code : {"unauthorized", "invalid_credentials", "account_locked", "account_expired", "user_disabled",
                             "session_credentials_changed", "account_locked:detail"})
        EXPECT_EQ(loginFailureStatus(QString::fromLatin1(code)), 401) << code;
    // Codes that do not blame the caller give 503, so an internal failure is not mistaken for a
    // wrong password. A new refusal code needs an entry in the mapping if it is to answer 401.
    for (const char* code : {"session_create_failed:x", "login_failure_update_failed:x", "tenant_not_found", "",
                             "unsupported_password_algo"})
        EXPECT_EQ(loginFailureStatus(QString::fromLatin1(code)), 503) << code;
}

}  // namespace
