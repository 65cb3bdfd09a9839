// Password changes: the signed-in change and the required change without a session, and the one transaction they
// end in (record, lockout, credential version, sessions, SMS challenges and the audit row, all or nothing).
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_password.h"

#include "unit/auth/login_fixture.h"

#include <QRegularExpression>

#include <mutex>
#include <thread>

namespace {

// Runs password changes against a test database and checks both the reply and the rows left
// behind. The fixture makes one tenant user and a matching signed-in caller. Tests then go through
// the signed-in change, the required change without a session, or the shared changeCredential step
// directly, and read users, sessions, challenges and audit rows back with SQL. The user starts at
// credential version 1 and a completed change adds one, so the version assertions count completed
// changes. Refused attempts must leave that version and the stored hash as they were.
class PasswordChangeTest : public LoginDbTest {
protected:
    // The base setup has to run first, because adding the user needs its database and tenant. The
    // username is set by hand since the audit assertions expect "alice" as the actor's name.
    void SetUp() override
    {
        LoginDbTest::SetUp();
        userId = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("old-pass1"));
        caller = tenantUser(userId, tenantId, QStringLiteral("C1"));
        caller.username = QStringLiteral("alice");
    }

    // Passes the prepared caller straight in, without a bearer token, so a test needs no session
    // of its own unless it checks what happens to sessions.
    QJsonObject change(const QJsonObject& body, QString* err, int* status)
    {
        return auth().changePassword(caller, body, err, status);
    }

    // Inserts a pending SMS challenge directly. The id comes from the current row count, so the
    // first is "ch-0" and the next "ch-1". It runs out 300 seconds after the session clock's now,
    // and failed_at is left NULL, which is what the tests count as open.
    void addOpenChallenge()
    {
        const qint64 now = sessionClockNow();
        run(QStringLiteral("INSERT INTO auth_mfa_challenge(corp_id, tenant_id, challenge_id, user_id, method, "
                           "expires_at, created_at) VALUES('C1', ?, ?, ?, 'sms', ?, ?)"),
            {tenantId, QStringLiteral("ch-%1").arg(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge")).toInt()),
             userId, now + 300, now});
    }

    // Stays 0 until SetUp fills it. The caller is built from the same id, so the two must be
    // changed together.
    qint64 userId = 0;
    AuthUser caller;
};

TEST_F(PasswordChangeTest, SignedInChangeRefusals)
{
    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    };
    // Apart from the fault under test, a case is kept valid, so its error code shows which rule
    // refused it. In the third, " old-pass1 " matches its confirmation only after trimming, so
    // without trimming it would answer a mismatch. "abcdefghij" is long enough but has no digit;
    // "ab1" has both kinds of character but is short.
    const Case cases[] = {
        {{{"oldPasswd", "old-pass1"}, {"newPasswd", "new-pass1"}}, "missing_password", 400},
        {{{"oldPasswd", "old-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass2"}},
         "password_confirm_mismatch", 400},
        {{{"oldPasswd", "old-pass1"}, {"newPasswd", " old-pass1 "}, {"confirmPasswd", "old-pass1"}},
         "password_unchanged", 400},
        {{{"oldPasswd", "old-pass1"}, {"newPasswd", "abcdefghij"}, {"confirmPasswd", "abcdefghij"}},
         "password_complexity_failed", 400},
        {{{"oldPasswd", "old-pass1"}, {"newPasswd", "ab1"}, {"confirmPasswd", "ab1"}}, "password_too_short", 400},
        {{{"oldPasswd", "wrong-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}},
         "invalid_credentials", 403},
    };
    // The stored hash is compared byte for byte after the loop, which also catches a rewrite of
    // the same password with a new salt.
    const QByteArray hashBefore = scalar(QStringLiteral("SELECT password_hash FROM app_user WHERE id=?"), {userId}).toByteArray();
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        EXPECT_TRUE(change(c.body, &err, &status).isEmpty());
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status) << c.err;
    }
    // Nothing changed; the one wrong old password was counted and audited like a failed login.
    EXPECT_EQ(scalar(QStringLiteral("SELECT password_hash FROM app_user WHERE id=?"), {userId}).toByteArray(), hashBefore);
    // Six refusals but a count of 1: the five field refusals are decided without touching the
    // lockout counter or the audit log.
    EXPECT_EQ(failedCount(userId), 1);
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.changed")), 0);
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.change_failed")), 1);
}

TEST_F(PasswordChangeTest, SuccessRevokesSessionsClosesChallengesAndIsAudited)
{
    // This token is kept and used again after the change, to show that the caller's own session
    // ends too. With the second session below, the expected revoked count is 2.
    const VyrnIssuedSession own = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    addOpenChallenge();
    // Three failures and a lock that ended five seconds ago: the change is not refused for it, yet
    // there is lockout state that success must clear.
    run(QStringLiteral("UPDATE app_user SET failed_login_count=3, locked_until=? WHERE id=?"),
        {sessionClockNow() - 5, userId});

    QString err;
    int status = 0;
    // Change-flow fields are trimmed: the stored password is the trimmed one.
    const QJsonObject answer = change(QJsonObject{{"oldPasswd", " old-pass1 "},
                                                  {"newPasswd", "  new-pass1 "},
                                                  {"confirmPasswd", "new-pass1"}},
                                      &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    // The whole object is compared, so an added, missing or renamed field fails the test as well
    // as a wrong value.
    EXPECT_EQ(answer, (QJsonObject{{"changed", true},
                                   {"revokedSessionCount", 2},
                                   {"invalidatedChallengeCount", 1},
                                   {"reauthenticationRequired", true}}));

    AuthUser who;
    EXPECT_FALSE(auth().authenticateBearer(bearer(own.token), &who, &err));
    // The code must name the credential change as the reason, so the client can tell this from
    // other ways a session ends.
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
    EXPECT_FALSE(auth().verifyPassword(userId, QStringLiteral("old-pass1"), &err));
    EXPECT_TRUE(auth().verifyPassword(userId, QStringLiteral("new-pass1"), &err)) << err.toStdString();
    EXPECT_EQ(failedCount(userId), 0);
    EXPECT_TRUE(lockedUntil(userId).isNull());
    EXPECT_EQ(scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {userId}).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE failed_at IS NULL")).toInt(), 0);

    ASSERT_EQ(auditCount(QStringLiteral("credential.password.changed")), 1);
    // In this list, index 1 is the outcome, 2 the actor's name and 4 the details as JSON text.
    const QStringList row = lastAudit(QStringLiteral("credential.password.changed"));
    EXPECT_EQ(row.at(1), QStringLiteral("success"));
    EXPECT_EQ(row.at(2), QStringLiteral("alice"));
    const QJsonObject details = QJsonDocument::fromJson(row.at(4).toUtf8()).object();
    // The id is expected as a JSON string. If it were written as a number, toString() would give
    // an empty string and the comparison would fail.
    EXPECT_EQ(details.value("targetUserId").toString(), QString::number(userId));
    // The default of true makes a missing field fail here, where a plain toBool() would read it as
    // false and pass.
    EXPECT_EQ(details.value("mustChangePassword").toBool(true), false);
    EXPECT_EQ(details.value("revokedSessionCount").toInt(), 2);
    EXPECT_EQ(details.value("credentialVersion").toInt(), 2);
    // Both passwords end in "pass1", so this one search finds either of them if it leaks into the
    // audit details.
    EXPECT_FALSE(row.at(4).contains(QStringLiteral("pass1")));
}

TEST_F(PasswordChangeTest, TwoConcurrentChangesOneWins)
{
    // Both workers write these counters, hence the atomics. Outcomes that fit neither go to the
    // string list, which needs the mutex, and are printed when a count is wrong.
    std::atomic<int> ok{0}, conflicts{0};
    QStringList others;
    std::mutex othersMutex;
    // A Qt SQL connection may be used only in the thread that made it, so a worker opens its own
    // database and builds its own auth object instead of using the fixture's.
    auto worker = [&](const QString& newPassword) {
        {
            // The inner block destroys the auth object and the database handle before the thread's
            // connections are released below; released earlier, they would still be in use.
            VyrnDb own(config);
            QString err;
            int status = 0;
            if (own.open(&err)) {
                VyrnAuth a(config, own.database());
                a.changePassword(caller, QJsonObject{{"oldPasswd", "old-pass1"}, {"newPasswd", newPassword},
                                                     {"confirmPasswd", newPassword}},
                                 &err, &status);
            }
            if (err.isEmpty() && status == 200)
                ok.fetch_add(1);
            else if (err == QLatin1String("credential_changed_concurrently") && status == 409)
                conflicts.fetch_add(1);
            else {
                std::lock_guard<std::mutex> lock(othersMutex);
                others << QStringLiteral("%1 %2").arg(status).arg(err);
            }
        }
        VyrnDb::releaseThreadConnections();
    };
    // Both start from the same old password and credential version 1. One write moves the version
    // to 2, and the other is expected to find it moved and answer 409 instead of overwriting the
    // winner's password.
    std::thread a(worker, QStringLiteral("first-new1"));
    std::thread b(worker, QStringLiteral("second-new1"));
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1) << others.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(conflicts.load(), 1) << others.join(QStringLiteral("; ")).toStdString();
    // Version 2 and a single audit row show that the losing change left no trace; two applied
    // changes would give 3 and 2.
    EXPECT_EQ(scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {userId}).toInt(), 2);
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.changed")), 1);
}

TEST_F(PasswordChangeTest, AnUnauditableChangeDoesNotHappen)
{
    const VyrnIssuedSession own = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    addOpenChallenge();
    const QByteArray hashBefore = scalar(QStringLiteral("SELECT password_hash FROM app_user WHERE id=?"), {userId}).toByteArray();
    // Makes the audit insert fail while the other tables still accept writes. In SQLite,
    // RAISE(ABORT) undoes the failing statement but keeps the transaction open, so the earlier
    // writes disappear only if the change itself rolls back.
    run(QStringLiteral("CREATE TRIGGER t_no_audit BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, 'audit "
                       "store refused'); END"));
    QString err;
    int status = 0;
    EXPECT_TRUE(change(QJsonObject{{"oldPasswd", "old-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}},
                       &err, &status)
                    .isEmpty());
    // Only the prefix is fixed; what follows the colon is left out of the comparison.
    EXPECT_TRUE(err.startsWith(QStringLiteral("credential_audit_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // This and the next three checks cover the tables a change touches: the user's hash and
    // version, the one session and the one challenge must be as they were before.
    EXPECT_EQ(scalar(QStringLiteral("SELECT password_hash FROM app_user WHERE id=?"), {userId}).toByteArray(), hashBefore);
    EXPECT_EQ(scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {userId}).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE failed_at IS NULL")).toInt(), 1);
    AuthUser who;
    EXPECT_TRUE(auth().authenticateBearer(bearer(own.token), &who, &err)) << err.toStdString();
    // The connection is left without an open transaction.
    EXPECT_TRUE(db().transaction());
    // SQLite refuses to begin a transaction inside another, so the begin above would have failed
    // had the change left one open. This ends the one the check opened.
    EXPECT_TRUE(db().rollback());
}

TEST_F(PasswordChangeTest, ChangeCredentialRowConditions)
{
    VyrnPasswordMaterial material;
    QString err;
    int status = 0;
    ASSERT_TRUE(auth().preparePasswordMaterial(QStringLiteral("C1"), QStringLiteral("new-pass1"), &material, &err,
                                               &status));
    // Clears both outputs first, so a value left from the previous call cannot pass for this one's
    // result. They are joined as "status error", which makes a success read "200 " with a trailing
    // space. The last argument, false, lets changeCredential run its own transaction.
    auto attempt = [&](qint64 id, qint64 tenant, const QString& corp, int version) {
        err.clear();
        status = 0;
        auth().changeCredential(id, tenant, corp, version, material, false, caller, QString(), nullptr, &err, &status,
                                false);
        return QStringLiteral("%1 %2").arg(status).arg(err);
    };
    // An id of 0 or a blank corp id cannot name a user and gives 404. The next two calls are well
    // formed but do not fit the stored row.
    EXPECT_EQ(attempt(0, tenantId, QStringLiteral("C1"), 1), QStringLiteral("404 user_not_found"));
    EXPECT_EQ(attempt(userId, tenantId, QStringLiteral("  "), 1), QStringLiteral("404 user_not_found"));
    EXPECT_EQ(attempt(userId, tenantId, QStringLiteral("C1"), 7), QStringLiteral("409 credential_changed_concurrently"));
    // A wrong tenant answers exactly like the stale version 7 above, so the reply does not tell
    // which condition failed to match.
    EXPECT_EQ(attempt(userId, tenantId + 1, QStringLiteral("C1"), 1),
              QStringLiteral("409 credential_changed_concurrently"));
    {
        VyrnPasswordMaterial incomplete = material;
        // Material without a salt must be refused before it is stored, as no password could be
        // checked against it properly. The status is 500 because the material comes from the
        // server and not from the user.
        incomplete.salt.clear();
        auth().changeCredential(userId, tenantId, QStringLiteral("C1"), 1, incomplete, false, caller, QString(), nullptr,
                                &err, &status, false);
        EXPECT_EQ(err, QStringLiteral("credential_password_material_invalid"));
        EXPECT_EQ(status, 500);
    }
    // A deleted user is never changed; a disabled one is.
    run(QStringLiteral("UPDATE app_user SET status=9 WHERE id=?"), {userId});
    // The expected version is still 1 because the attempts above changed nothing. That leaves the
    // user's status as the one thing that differs from the successful call below.
    EXPECT_EQ(attempt(userId, tenantId, QStringLiteral("C1"), 1), QStringLiteral("409 credential_changed_concurrently"));
    run(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {userId});
    EXPECT_EQ(attempt(userId, tenantId, QStringLiteral("C1"), 1), QStringLiteral("200 "));

    // A user row without a tenant id (which the change could never match) cannot be made.
    QSqlQuery orphan(db());
    EXPECT_FALSE(orphan.exec(QStringLiteral("UPDATE app_user SET tenant_id=NULL WHERE id=%1").arg(userId)));
}

TEST_F(PasswordChangeTest, AdministratorResetInsideTheCallersTransactionRequiresAChangeAtNextLogin)
{
    VyrnPasswordMaterial material;
    QString err;
    int status = 0;
    ASSERT_TRUE(auth().preparePasswordMaterial(QStringLiteral("C1"), QStringLiteral("reset-pass1"), &material, &err,
                                               &status));
    // A copy under another name, so that the audit row can show the administrator as the actor
    // while the changed user is still alice.
    AuthUser admin = caller;
    admin.username = QStringLiteral("root");
    ASSERT_TRUE(db().transaction());
    // The first true marks the new password as one that must be changed at the next login. The
    // last true makes the call join the transaction already open here, so it must neither commit
    // nor roll back by itself.
    ASSERT_TRUE(auth().changeCredential(userId, tenantId, QStringLiteral("C1"), 1, material, true, admin,
                                        QStringLiteral("credential.password.admin_reset"), nullptr, &err, &status, true))
        << err.toStdString();
    // Still inside the caller's transaction: rolled back, nothing of it remains.
    ASSERT_TRUE(db().rollback());
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.admin_reset")), 0);
    EXPECT_TRUE(auth().verifyPassword(userId, QStringLiteral("old-pass1"), &err));

    ASSERT_TRUE(db().transaction());
    // The same expected version 1 matches again only because the rollback also restored the
    // credential version.
    ASSERT_TRUE(auth().changeCredential(userId, tenantId, QStringLiteral("C1"), 1, material, true, admin,
                                        QStringLiteral("credential.password.admin_reset"), nullptr, &err, &status, true));
    ASSERT_TRUE(db().commit());
    EXPECT_EQ(lastAudit(QStringLiteral("credential.password.admin_reset")).value(2), QStringLiteral("root"));
    QString code;
    // The reset password is the right one, so the refusal comes from the must-change mark and not
    // from the password check.
    EXPECT_FALSE(auth().checkTenantCredentials(QStringLiteral("C1"), QStringLiteral("alice"), QStringLiteral("reset-pass1"),
                                               nullptr, &code));
    EXPECT_EQ(code, QStringLiteral("password_change_required"));
}

TEST_F(PasswordChangeTest, RequiredChangeWithoutASession)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    run(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {userId});
    mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    QString err;
    int status = 0;
    // Wrong current password is counted like a login; the fifth locks, and answers as the others did. During the
    // lock a wrong password still answers so, uncounted; only the right one learns of the lock.
    const auto attempt = [&](const char* current) {
        // This body uses "userId" and "passwd", while later ones use "username" and "oldPasswd";
        // the required change accepts both spellings.
        EXPECT_TRUE(auth()
                        .completeRequiredPasswordChange(QJsonObject{{"userId", "alice"}, {"passwd", current},
                                                                    {"newPasswd", "new-pass1"},
                                                                    {"confirmPasswd", "new-pass1"}},
                                                        &err, &status)
                        .isEmpty());
        EXPECT_EQ(status, 401);
        return err;
    };
    // With a limit of 5, attempts 1 to 5 are counted and the fifth sets the lock. The sixth falls
    // inside the lock and is not counted, which is why the count below is 5 and not 6.
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(attempt("wrong-pass1"), QStringLiteral("invalid_credentials")) << i;
    EXPECT_FALSE(lockedUntil(userId).isNull());
    EXPECT_EQ(attempt("old-pass1"), QStringLiteral("account_locked"));
    EXPECT_EQ(failedCount(userId), 5);
    // Lifts only the lock and leaves the count at 5. The change that follows must still succeed,
    // so refusal depends on the lock time and not on the count alone.
    run(QStringLiteral("UPDATE app_user SET locked_until=NULL WHERE id=?"), {userId});

    const QJsonObject answer = auth().completeRequiredPasswordChange(
        QJsonObject{{"userId", "alice"}, {"passwd", "old-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}},
        &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(answer.value("revokedSessionCount").toInt(), 1);
    EXPECT_EQ(answer.value("reauthenticationRequired").toBool(), true);
    EXPECT_EQ(scalar(QStringLiteral("SELECT must_change_password FROM app_user WHERE id=?"), {userId}).toInt(), 0);
    EXPECT_EQ(lastAudit(QStringLiteral("credential.password.required_change_completed")).value(2),
              QStringLiteral("alice"));
    QString code;
    AuthUser account;
    // An ordinary login with the new password now passes, which shows that the must-change mark no
    // longer stands in the way.
    EXPECT_TRUE(auth().checkTenantCredentials(QStringLiteral("C1"), QStringLiteral("alice"), QStringLiteral("new-pass1"),
                                              &account, &code))
        << code.toStdString();

    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    };
    // The account no longer needs a change here, yet the first three cases still report their
    // field errors, so the fields are checked before the account's state. Credential refusals are
    // 401 in this flow, where the signed-in change answers 403.
    const Case cases[] = {
        {{{"username", "alice"}, {"oldPasswd", "new-pass1"}, {"newPasswd", "x-pass1"}},
         "missing_password_change_fields", 400},
        {{{"username", "alice"}, {"oldPasswd", "new-pass1"}, {"newPasswd", "x-pass1"}, {"confirmPasswd", "y-pass1"}},
         "password_confirm_mismatch", 400},
        {{{"username", "alice"}, {"oldPasswd", "new-pass1"}, {"newPasswd", "new-pass1 "}, {"confirmPasswd", "new-pass1"}},
         "password_unchanged", 400},
        {{{"username", "nobody"}, {"oldPasswd", "new-pass1"}, {"newPasswd", "x-pass1"}, {"confirmPasswd", "x-pass1"}},
         "invalid_credentials", 401},
        {{{"corpId", "C9"}, {"username", "alice"}, {"oldPasswd", "new-pass1"}, {"newPasswd", "x-pass1"},
          {"confirmPasswd", "x-pass1"}},
         "invalid_credentials", 401},
    };
    for (const Case& c : cases) {
        // The counter keeps running across calls, so it is read before the call and only the
        // difference is compared.
        const quint64 derivations = passwordDerivationCountForTesting();
        EXPECT_TRUE(auth().completeRequiredPasswordChange(c.body, &err, &status).isEmpty());
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status) << c.err;
        // Field refusals cost nothing; an unknown user or tenant costs one derivation, like a known user's check,
        // so the answer time does not tell which names exist.
        EXPECT_EQ(passwordDerivationCountForTesting() - derivations, c.status == 401 ? 1u : 0u) << c.err;
    }

    // Multi mode: no corp id is no missing field; the lookup finds nobody.
    config.tenant.mode = QStringLiteral("multi");
    EXPECT_TRUE(auth()
                    .completeRequiredPasswordChange(QJsonObject{{"username", "alice"}, {"oldPasswd", "new-pass1"},
                                                                {"newPasswd", "x-pass1"}, {"confirmPasswd", "x-pass1"}},
                                                    &err, &status)
                    .isEmpty());
    // A body without a corp id found alice earlier in this test. In multi mode the same name must
    // answer like an unknown user and not reveal that a corp id is needed.
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(status, 401);
}

// A stolen session must not be an unlimited oracle for the account's password.
TEST_F(PasswordChangeTest, SignedInWrongOldPasswordsCountAndLockLikeLogins)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    const QJsonObject wrongOld{{"oldPasswd", "wrong-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}};
    const QJsonObject rightOld{{"oldPasswd", "old-pass1"}, {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}};
    QString err;
    int status = 0;
    // The signed-in caller is told of the lock at once: calls 1 to 4 answer invalid_credentials
    // and the fifth account_locked. The public flow hides that moment.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(change(wrongOld, &err, &status).isEmpty());
        EXPECT_EQ(status, 403);
        EXPECT_EQ(err, i < 5 ? QStringLiteral("invalid_credentials") : QStringLiteral("account_locked")) << i;
    }
    EXPECT_EQ(failedCount(userId), 5);
    const quint64 derivations = passwordDerivationCountForTesting();
    // Even the right old password is refused during the lock. The unchanged derivation count below
    // shows that it was not compared at all, so the answer says nothing about whether it was
    // right.
    EXPECT_TRUE(change(rightOld, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("account_locked"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(passwordDerivationCountForTesting(), derivations) << "no password check while locked";
    // Five wrong passwords plus the refusal during the lock make six audit rows, while the failure
    // count stays at 5.
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.change_failed")), 6);
    EXPECT_EQ(lastAudit(QStringLiteral("credential.password.change_failed")).mid(0, 3),
              (QStringList{"account_locked", "failure", "alice"}));
    QString code;
    EXPECT_FALSE(auth().checkTenantCredentials(QStringLiteral("C1"), QStringLiteral("alice"), QStringLiteral("old-pass1"),
                                               nullptr, &code));
    EXPECT_EQ(code, QStringLiteral("account_locked")) << "the login shares the lock";

    // The lock lasts 900 seconds, so moving the clock by 901 puts it just past the end without
    // waiting.
    setSessionClockOffsetForTesting(901);
    const QJsonObject answer = change(rightOld, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(failedCount(userId), 0);
}

// The public required change answers only while the login would ask for a change, and only to somebody who knows
// the password; it never tells a state to anybody else.
TEST_F(PasswordChangeTest, RequiredChangeOnlyWhileAChangeIsDue)
{
    // This limit has to last through the loop, whose own policy calls set only the initial-change
    // column. The "expired" case depends on it.
    setPolicy(QStringLiteral("password_max_age_days=10"));
    const qint64 day = 86400;
    // setup is an SQL assignment list laid over a neutral row, with NOW standing for the current
    // session time. policy replaces the default policy setting when it is not empty.
    struct Case {
        const char* name;
        QString setup;
        QString policy;
        const char* password;
        const char* err;  // empty: changed
        int status;
    } cases[] = {
        {"nothing due", QStringLiteral("last_login_at=NOW"), {}, "old-pass1", "password_change_not_required", 409},
        {"nothing due, wrong password", QStringLiteral("last_login_at=NOW"), {}, "wrong-pass1", "invalid_credentials",
         401},
        {"required by an administrator", QStringLiteral("must_change_password=1"), {}, "old-pass1", "", 200},
        {"expired", QStringLiteral("password_changed_at=NOW-11*86400"), {}, "old-pass1", "", 200},
        {"forced first change", QStringLiteral("last_login_at=NULL, password_changed_at=created_at"),
         QStringLiteral("force_initial_password_change=1"), "old-pass1", "", 200},
        {"first change not forced", QStringLiteral("last_login_at=NULL, password_changed_at=created_at"),
         QStringLiteral("force_initial_password_change=0"), "old-pass1", "password_change_not_required", 409},
        {"disabled, wrong password", QStringLiteral("status=1, must_change_password=1"), {}, "wrong-pass1",
         "invalid_credentials", 401},
        {"disabled, right password", QStringLiteral("status=1, must_change_password=1"), {}, "old-pass1",
         "user_disabled", 403},
    };
    // Counts the expected credential version across the cases. Only a 200 raises it; resetting the
    // password between cases does not.
    int version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPolicy(c.policy.isEmpty() ? QStringLiteral("force_initial_password_change=0") : c.policy);
        // Successful cases leave "new-pass1" behind, so the old password is put back before the
        // next one.
        setPassword(userId, QStringLiteral("old-pass1"));
        const qint64 at = sessionClockNow();
        // Baseline in which no change is due: active, not locked, already logged in, and a
        // password one day old against a limit of ten. A case's setup then alters just what it is
        // about.
        run(QStringLiteral("UPDATE app_user SET status=0, must_change_password=0, failed_login_count=0, "
                           "locked_until=NULL, created_at=?, updated_at=?, password_changed_at=?, last_login_at=? "
                           "WHERE id=?"),
            {at - day, at - day, at - day, at - day, userId});
        QString setup = c.setup;
        // For the expired case this gives the current time minus 11*86400, a password eleven days
        // old and so one day over the limit.
        setup.replace(QStringLiteral("NOW"), QString::number(at));
        run(QStringLiteral("UPDATE app_user SET %1 WHERE id=?").arg(setup), {userId});
        QString err;
        int status = 0;
        const QJsonObject answer = auth().completeRequiredPasswordChange(
            QJsonObject{{"username", "alice"}, {"oldPasswd", QString::fromLatin1(c.password)},
                        {"newPasswd", "new-pass1"}, {"confirmPasswd", "new-pass1"}},
            &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status);
        // The answer object is empty exactly when the change was refused.
        EXPECT_EQ(answer.isEmpty(), c.status != 200);
        if (c.status == 200)
            ++version;
        EXPECT_EQ(scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {userId}).toInt(),
                  version);
    }
}

TEST_F(PasswordChangeTest, RequiredChangeAsksForTheCaptchaWhenTheLoginDoes)
{
    setPolicy(QStringLiteral("captcha_enabled=1"));
    run(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {userId});
    // Kept non-const because the captcha fields are added further down. Otherwise both calls send
    // the same body, so the captcha alone decides between refusal and success.
    QJsonObject body{{"username", "alice"}, {"oldPasswd", "old-pass1"}, {"newPasswd", "new-pass1"},
                     {"confirmPasswd", "new-pass1"}};
    QString err;
    int status = 0;
    const quint64 derivations = passwordDerivationCountForTesting();
    EXPECT_TRUE(auth().completeRequiredPasswordChange(body, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("captcha_required"));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(passwordDerivationCountForTesting(), derivations) << "refused before any password check";

    const QJsonObject challenge =
        CaptchaChallengeStore(config, db()).createCaptchaChallenge(QJsonObject{{"corpId", "C1"}}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // Reads the two numbers from the prompt: "3 + 4 = ?" would give 3 and 4, and the answer sent
    // is "7". The match is asserted before use, since a failed match would yield 0 + 0.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$")).match(challenge.value("prompt").toString());
    ASSERT_TRUE(m.hasMatch());
    body.insert("captchaId", challenge.value("challengeId"));
    body.insert("captchaAnswer", QString::number(m.captured(1).toInt() + m.captured(2).toInt()));
    const QJsonObject answer = auth().completeRequiredPasswordChange(body, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_TRUE(answer.value("changed").toBool());
}

// A platform administrator changes its own password like a tenant user: same rules, same audit, sessions ended.
TEST_F(PasswordChangeTest, PlatformAccountChangesItsOwnPassword)
{
    const qint64 rootId = addPlatformAccount(QStringLiteral("root"));
    // Platform accounts are stored in their own table, so the helper is told which one to write
    // to.
    setPassword(rootId, QStringLiteral("platform-pass1"), "platform_account");
    const VyrnIssuedSession own = mintPlatformSession(rootId);
    mintPlatformSession(rootId);
    AuthUser root;
    // The caller comes from a real token here, not built by hand, so its plane is what
    // authentication reports. The change relies on that to pick the platform record.
    ASSERT_TRUE(auth().authenticateBearer(bearer(own.token), &root, nullptr));
    ASSERT_EQ(root.plane, QStringLiteral("platform"));

    struct Case {
        QJsonObject body;
        const char* err;
        int status;
    } cases[] = {
        {{{"oldPasswd", "wrong-pass1"}, {"newPasswd", "next-pass2"}, {"confirmPasswd", "next-pass2"}},
         "invalid_credentials", 403},
        {{{"oldPasswd", "platform-pass1"}, {"newPasswd", "ab1"}, {"confirmPasswd", "ab1"}}, "password_too_short", 400},
        {{{"oldPasswd", "platform-pass1"}, {"newPasswd", "abcdefghij"}, {"confirmPasswd", "abcdefghij"}},
         "password_complexity_failed", 400},
    };
    QString err;
    int status = 0;
    for (const Case& c : cases) {
        EXPECT_TRUE(auth().changePassword(root, c.body, &err, &status).isEmpty());
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status);
    }
    // Only the wrong old password is audited as a failure; the length and complexity refusals are
    // not.
    EXPECT_EQ(auditCount(QStringLiteral("credential.password.change_failed")), 1);

    const QJsonObject answer = auth().changePassword(
        root, QJsonObject{{"oldPasswd", "platform-pass1"}, {"newPasswd", "next-pass2"}, {"confirmPasswd", "next-pass2"}},
        &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // Both platform sessions end, the caller's own included. No challenge was opened in this test,
    // so that count is 0.
    EXPECT_EQ(answer, (QJsonObject{{"changed", true},
                                   {"revokedSessionCount", 2},
                                   {"invalidatedChallengeCount", 0},
                                   {"reauthenticationRequired", true}}));
    EXPECT_FALSE(auth().authenticateBearer(bearer(own.token), nullptr, &err));
    EXPECT_TRUE(auth().checkPlatformCredentials(QStringLiteral("root"), QStringLiteral("next-pass2"), nullptr, &err))
        << err.toStdString();
    EXPECT_FALSE(auth().checkPlatformCredentials(QStringLiteral("root"), QStringLiteral("platform-pass1"), nullptr, &err));
    const QStringList audit = lastAudit(QStringLiteral("credential.password.changed"));
    // Stops the test here if no full row was found, because at() on a shorter list would abort the
    // whole run.
    ASSERT_EQ(audit.size(), 5);
    EXPECT_EQ(audit.at(2), QStringLiteral("root"));
    EXPECT_TRUE(audit.at(4).contains(QStringLiteral("\"plane\":\"platform\""))) << audit.at(4).toStdString();

    // The old password no longer matches the record: a second change with it is refused.
    EXPECT_TRUE(auth()
                    .changePassword(root,
                                    QJsonObject{{"oldPasswd", "platform-pass1"}, {"newPasswd", "third-pass3"},
                                                {"confirmPasswd", "third-pass3"}},
                                    &err, &status)
                    .isEmpty());
    // root still holds what was read before the change, so this refusal shows that the old
    // password is checked against the stored record and not against anything the caller carries.
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
}

}  // namespace
