// The credential check of a tenant login: check order, lockout with its atomic counter, lifetime, password age and
// required changes; the platform check; and the derivation that unknown accounts cost like known ones.
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_password.h"

#include "unit/auth/login_fixture.h"

#include <QDateTime>

#include <thread>
#include <vector>

namespace {

// Exercises the password checks through their answer codes and what they leave behind, chiefly
// failed_login_count, locked_until and last_login_at. check() and platform() reduce a call to "ok"
// or its code; each test first sets the policy and the account's state. Time is moved by shifting
// or freezing the session clock instead of waiting, and a counter of password derivations shows
// what an answer cost. The platform fixture builds on the tenant one and clears its recorded
// failures around each test.
class CredentialCheckTest : public LoginDbTest {
protected:
    QString check(const QString& username, const QString& password, AuthUser* account = nullptr,
                  const QString& corp = QStringLiteral("C1"))
    {
        QString err;
        const bool ok = auth().checkTenantCredentials(corp, username, password, account, &err);
        // Holds for each call through this helper: success leaves no code and a refusal always
        // brings one, so a silent refusal fails the test.
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        return ok ? QStringLiteral("ok") : err;
    }
};

TEST_F(CredentialCheckTest, LockoutAfterTheLimitAndAgainAfterItRunsOut)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    const qint64 id = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"));
    // With a limit of 5, failures one to four only raise the count. The fifth, below, sets the
    // lock.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
        EXPECT_EQ(failedCount(id), i);
        EXPECT_TRUE(lockedUntil(id).isNull());
    }
    // The failure that locks answers as an unknown name does.
    const qint64 before = sessionClockNow();
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(failedCount(id), 5);
    // The lock is stamped somewhere between the two clock readings, so its end is checked as a
    // range: at least before + 900, at most the present time + 900.
    EXPECT_GE(lockedUntil(id).toLongLong(), before + 900);
    EXPECT_LE(lockedUntil(id).toLongLong(), sessionClockNow() + 900);
    const qint64 lockEnd = lockedUntil(id).toLongLong();

    // During the lock the password is still checked, at the cost of an unknown name: only the right one learns of
    // the lock. Nothing more is counted and the lock is not stretched.
    for (const auto& [password, answer] : {std::pair{"right-pass1", "account_locked"},
                                           std::pair{"wrong", "invalid_credentials"}}) {
        // Both answers must cost exactly one derivation. Skipping the work for a locked account
        // would let the response time give the lock away.
        const quint64 derivations = passwordDerivationCountForTesting();
        EXPECT_EQ(check(QStringLiteral("alice"), QString::fromLatin1(password)), QString::fromLatin1(answer));
        EXPECT_EQ(passwordDerivationCountForTesting(), derivations + 1) << password;
        EXPECT_EQ(failedCount(id), 5);
        EXPECT_EQ(lockedUntil(id).toLongLong(), lockEnd);
    }

    // After the lock the count is still above the limit: one more wrong password locks again at once.
    setSessionClockOffsetForTesting(901);
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(failedCount(id), 6);
    EXPECT_GT(lockedUntil(id).toLongLong(), lockEnd);
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("right-pass1")), QStringLiteral("account_locked"));

    // The second lock was set at offset 901 and ends at 1801, so 1802 is just past it.
    setSessionClockOffsetForTesting(1802);
    AuthUser account;
    const qint64 loginFrom = sessionClockNow();
    EXPECT_EQ(check(QStringLiteral("alice"), QStringLiteral("right-pass1"), &account), QStringLiteral("ok"));
    const qint64 loginTo = sessionClockNow();
    // A good login resets both columns. If the count stayed at 6, the next wrong password would
    // lock the account again.
    EXPECT_EQ(failedCount(id), 0);
    EXPECT_TRUE(lockedUntil(id).isNull());
    EXPECT_EQ(account.userId, id);
    EXPECT_EQ(account.tenantId, tenantId);
    EXPECT_EQ(account.corpId, QStringLiteral("C1"));
    EXPECT_EQ(account.displayName, QStringLiteral("alice"));
    EXPECT_EQ(account.plane, QStringLiteral("tenant"));
    // The time of the sign-in itself: a loaded host may take seconds over the password's derivation.
    const qint64 lastLogin = scalar(QStringLiteral("SELECT last_login_at FROM app_user WHERE id=?"), {id}).toLongLong();
    EXPECT_GE(lastLogin, loginFrom);
    EXPECT_LE(lastLogin, loginTo);
}

TEST_F(CredentialCheckTest, NoLimitNeverLocksAndAnExpiredLockIsCleared)
{
    setPolicy(QStringLiteral("failed_login_limit=0, lockout_seconds=900"));
    const qint64 id = addUserWithPassword(QStringLiteral("bob"), QStringLiteral("right-pass1"));
    // Plants a lock that ended a second ago. Wrong passwords are enough to clear it; no successful
    // login is needed.
    run(QStringLiteral("UPDATE app_user SET locked_until=? WHERE id=?"), {sessionClockNow() - 1, id});
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(check(QStringLiteral("bob"), QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    // With a limit of 0 the failures are still counted, but the count has no effect.
    EXPECT_EQ(failedCount(id), 7);
    EXPECT_TRUE(lockedUntil(id).isNull());
}

TEST_F(CredentialCheckTest, ConcurrentFailuresAreAllCounted)
{
    // The limit lies far above the 200 failures to come, so no lock can interfere with the
    // counting.
    setPolicy(QStringLiteral("failed_login_limit=1000, lockout_seconds=60"));
    // The account needs no password, because the threads call recordLoginFailure directly.
    const qint64 id = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("carol"));
    const QJsonObject policy = auth().readAccountPolicy(QStringLiteral("C1"), nullptr);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&]() {
            // Each thread opens its own database, since a Qt SQL connection may only be used in
            // the thread that created it.
            VyrnDb own(config);
            if (!own.open()) {
                failures.fetch_add(1);
                return;
            }
            VyrnAuth a(config, own.database());
            for (int i = 0; i < kEach; ++i) {
                QString err;
                // Failures go into an atomic and are checked after the join, so the test ends with
                // one clear number instead of messages from several threads.
                if (!a.recordLoginFailure(id, policy, &err))
                    failures.fetch_add(1);
            }
            VyrnDb::releaseThreadConnections();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 25 failures each make 200. Reading the count and writing it back in separate
    // steps would lose some of them and end lower.
    EXPECT_EQ(failedCount(id), kThreads * kEach);
}

TEST_F(CredentialCheckTest, CheckOrderAndPostPasswordStates)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900, account_valid_days=30, "
                             "password_max_age_days=10"));
    const qint64 other = addTenant(QStringLiteral("C2"));
    // Status 1 makes this tenant inactive. Its user, added below, has the right password and must
    // still look unknown.
    const qint64 idle = addTenant(QStringLiteral("C3"), 1);

    // The rows pin the order of the checks. The password comes first, so a wrong one always
    // answers invalid_credentials. The lock comes before the status, so a disabled and locked
    // account answers account_locked. failedAfter shows that a wrong password adds 1 to the count
    // except during a lock, where it stays 0.
    struct Case {
        const char* name;
        QString setup;  // columns of the user's row
        const char* password;
        const char* expected;
        int failedAfter;
    };
    // NOW is the clock, stopped while a case is prepared and checked: the boundary cases sit one second apart.
    const Case cases[] = {
        {"disabled", QStringLiteral("status=1"), "right-pass1", "user_disabled", 0},
        {"deleted", QStringLiteral("status=9"), "right-pass1", "user_disabled", 0},
        // A wrong password tells nothing about the account's state, and counts like any other.
        {"disabled, wrong password", QStringLiteral("status=1"), "wrong", "invalid_credentials", 1},
        {"deleted, wrong password", QStringLiteral("status=9"), "wrong", "invalid_credentials", 1},
        {"disabled and locked", QStringLiteral("status=1, locked_until=NOW+60"), "right-pass1", "account_locked", 0},
        {"locked", QStringLiteral("locked_until=NOW+60"), "right-pass1", "account_locked", 0},
        {"locked, wrong password", QStringLiteral("locked_until=NOW+60"), "wrong", "invalid_credentials", 0},
        {"disabled and locked, wrong password", QStringLiteral("status=1, locked_until=NOW+60"), "wrong",
         "invalid_credentials", 0},
        {"expired exactly", QStringLiteral("created_at=NOW-30*86400"), "right-pass1", "account_expired", 0},
        {"one second younger", QStringLiteral("created_at=NOW-30*86400+1"), "right-pass1", "ok", 0},
        {"created_at zero never expires", QStringLiteral("created_at=0, password_changed_at=NOW"), "right-pass1", "ok",
         0},
        {"password too old", QStringLiteral("password_changed_at=NOW-10*86400"), "right-pass1", "password_expired", 0},
        {"password too old, wrong password", QStringLiteral("password_changed_at=NOW-10*86400"), "wrong",
         "invalid_credentials", 1},
        {"old updated_at stands in", QStringLiteral("password_changed_at=NULL, updated_at=NOW-11*86400"), "right-pass1",
         "password_expired", 0},
        {"must change", QStringLiteral("must_change_password=1"), "right-pass1", "password_change_required", 0},
        {"must change, wrong password", QStringLiteral("must_change_password=1"), "wrong", "invalid_credentials", 1},
        {"unsupported record", QStringLiteral("algo='bcrypt'"), "right-pass1", "unsupported_password_algo", 0},
    };
    const QString password = QStringLiteral("right-pass1");
    const qint64 base = addUserWithPassword(QStringLiteral("dave"), password);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 day = 86400;
        const qint64 at = QDateTime::currentSecsSinceEpoch();
        // With the clock stopped, an account created at NOW-30*86400 is exactly 30 days old and
        // has expired, while one created a second later is still accepted. A running clock could
        // tick between the update and the check and turn the second case into the first.
        setSessionClockFrozenForTesting(at);
        // One user serves all the cases, so each column a setup may change is put back first, the
        // algorithm included. The times are one day old, well inside the limits of 30 and 10 days,
        // so that only the case's own setup can cause a refusal.
        run(QStringLiteral("UPDATE app_user SET status=0, locked_until=NULL, failed_login_count=0, "
                           "must_change_password=0, algo='pbkdf2_sha256', created_at=?, updated_at=?, "
                           "password_changed_at=? WHERE id=?"),
            {at - day, at - day, at - day, base});
        QString setup = c.setup;
        // The setup is SQL text, so NOW is replaced by the frozen second and SQLite works out the
        // arithmetic.
        setup.replace(QStringLiteral("NOW"), QString::number(at));
        run(QStringLiteral("UPDATE app_user SET %1 WHERE id=?").arg(setup), {base});
        EXPECT_EQ(check(QStringLiteral("dave"), QString::fromLatin1(c.password)), QString::fromLatin1(c.expected));
        EXPECT_EQ(failedCount(base), c.failedAfter);
    }
    // Ends the freeze before the remaining checks, which do not depend on the exact second.
    setSessionClockFrozenForTesting(0);

    // Unknown names, other tenants and inactive tenants look alike, and cost one derivation like a wrong password.
    const qint64 elsewhere = addUser(other, QStringLiteral("C2"), QStringLiteral("erin"));
    setPassword(elsewhere, password);
    const qint64 sleeping = addUser(idle, QStringLiteral("C3"), QStringLiteral("fay"));
    setPassword(sleeping, password);
    // Every call gives the password that erin, fay and dave really have, so the refusals come from
    // the lookup: erin belongs to C2, nobody does not exist, fay's tenant is inactive and C9 was
    // never added.
    for (const auto& [name, corp] : {std::pair{"erin", "C1"}, std::pair{"nobody", "C1"}, std::pair{"fay", "C3"},
                                     std::pair{"dave", "C9"}}) {
        const quint64 before = passwordDerivationCountForTesting();
        EXPECT_EQ(check(QString::fromLatin1(name), password, nullptr, QString::fromLatin1(corp)),
                  QStringLiteral("invalid_credentials"))
            << name;
        EXPECT_EQ(passwordDerivationCountForTesting(), before + 1) << name;
    }
}

TEST_F(CredentialCheckTest, ForcedFirstChangeAppliesOnlyToAnUnchangedNeverUsedPassword)
{
    setPolicy(QStringLiteral("force_initial_password_change=1"));
    const qint64 now = sessionClockNow();
    const qint64 id = addUserWithPassword(QStringLiteral("gina"), QStringLiteral("right-pass1"));
    // Each check that answers ok stores a login time, which by itself would switch the rule off.
    // All four columns are therefore written again before every check.
    auto reset = [&](const QVariant& lastLogin, const QVariant& changedAt) {
        run(QStringLiteral("UPDATE app_user SET created_at=?, updated_at=?, last_login_at=?, password_changed_at=? "
                           "WHERE id=?"),
            {now - 100, now - 100, lastLogin, changedAt, id});
    };
    reset(QVariant(), QVariant());
    EXPECT_EQ(check(QStringLiteral("gina"), QStringLiteral("right-pass1")), QStringLiteral("password_change_required"));
    // A change time equal to the creation time, both at now - 100, counts as unchanged.
    reset(QVariant(), now - 100);
    EXPECT_EQ(check(QStringLiteral("gina"), QStringLiteral("right-pass1")), QStringLiteral("password_change_required"));
    // A previous login is enough to lift the demand, even with no change time stored.
    reset(now - 50, QVariant());
    EXPECT_EQ(check(QStringLiteral("gina"), QStringLiteral("right-pass1")), QStringLiteral("ok"));
    // Changed 90 seconds after creation, so the first password has been replaced and a first login
    // may go ahead.
    reset(QVariant(), now - 10);
    EXPECT_EQ(check(QStringLiteral("gina"), QStringLiteral("right-pass1")), QStringLiteral("ok"));
}

TEST_F(CredentialCheckTest, StoreFailuresSurfaceWithTheirOwnCodes)
{
    const qint64 id = addUserWithPassword(QStringLiteral("hank"), QStringLiteral("right-pass1"));
    // The condition leaves resets to 0 alone, so only the counting of a failure breaks and not the
    // clearing done by a good login.
    run(QStringLiteral("CREATE TRIGGER t_fail_count BEFORE UPDATE OF failed_login_count ON app_user "
                       "WHEN NEW.failed_login_count > 0 BEGIN SELECT RAISE(ABORT, 'count store refused'); END"));
    // The answer is the store's error and not invalid_credentials: a failure that could not be
    // counted must not pass as an ordinary wrong password. The database's message follows the
    // code.
    QString code = check(QStringLiteral("hank"), QStringLiteral("wrong"));
    EXPECT_TRUE(code.startsWith(QStringLiteral("login_failure_update_failed:"))) << code.toStdString();
    EXPECT_TRUE(code.contains(QStringLiteral("count store refused"))) << code.toStdString();
    run(QStringLiteral("DROP TRIGGER t_fail_count"));

    // UPDATE OF fires only for statements that set last_login_at, so the other writes to app_user
    // go through.
    run(QStringLiteral("CREATE TRIGGER t_fail_login BEFORE UPDATE OF last_login_at ON app_user "
                       "BEGIN SELECT RAISE(ABORT, 'login time refused'); END"));
    code = check(QStringLiteral("hank"), QStringLiteral("right-pass1"));
    EXPECT_TRUE(code.startsWith(QStringLiteral("last_login_update_failed:"))) << code.toStdString();
    EXPECT_EQ(failedCount(id), 0);
}

// Concurrent wrong passwords may lock the account while a right one is being checked: that login is refused.
TEST_F(CredentialCheckTest, LockThatLandsDuringTheCheckRefusesTheLogin)
{
    setPolicy(QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    const qint64 id = addUserWithPassword(QStringLiteral("ivy"), QStringLiteral("right-pass1"));
    // One failure short of the limit, so the single one recorded by the hook sets the lock.
    run(QStringLiteral("UPDATE app_user SET failed_login_count=4 WHERE id=?"), {id});
    // The hook runs once the password has been accepted but before the login is stored. It opens
    // that window in a single thread, without depending on timing.
    setPasswordAcceptedHookForTesting([&]() {
        // What a concurrent fifth wrong password does in that window.
        QString ignored;
        auth().recordLoginFailure(id, auth().readAccountPolicy(QStringLiteral("C1"), nullptr), &ignored);
    });
    const QString code = check(QStringLiteral("ivy"), QStringLiteral("right-pass1"));
    setPasswordAcceptedHookForTesting(nullptr);
    EXPECT_EQ(code, QStringLiteral("account_locked"));
    // The refused login must not clear the count or the lock that the other failure set, and must
    // leave no login time.
    EXPECT_EQ(failedCount(id), 5);
    EXPECT_FALSE(lockedUntil(id).isNull());
    EXPECT_TRUE(scalar(QStringLiteral("SELECT last_login_at FROM app_user WHERE id=?"), {id}).isNull());

    // Without a lock the same window changes nothing.
    run(QStringLiteral("UPDATE app_user SET failed_login_count=2, locked_until=NULL WHERE id=?"), {id});
    EXPECT_EQ(check(QStringLiteral("ivy"), QStringLiteral("right-pass1")), QStringLiteral("ok"));
    EXPECT_EQ(failedCount(id), 0);
}

// Adds a platform account named root to the tenant fixture. The recorded failures are cleared both
// before and after each test, because every test uses the same name and addresses and a leftover
// count would lock one of them early.
class PlatformCredentialTest : public CredentialCheckTest {
protected:
    void SetUp() override
    {
        CredentialCheckTest::SetUp();
        resetPlatformLoginFailuresForTesting();
        id = addPlatformAccount(QStringLiteral("root"));
        setPassword(id, QStringLiteral("platform-pass1"), "platform_account");
    }
    void TearDown() override
    {
        // Cleared here too, because a test that stops early would leave behind a hook pointing at
        // a destroyed fixture.
        setPasswordAcceptedHookForTesting(nullptr);
        resetPlatformLoginFailuresForTesting();
        CredentialCheckTest::TearDown();
    }
    // Only the password and the address vary, so that tests can set one address against another.
    // The result and its code must agree, as in check().
    QString platform(const char* password, const char* address)
    {
        QString err;
        const bool ok = auth().checkPlatformCredentials(QStringLiteral("root"), QString::fromLatin1(password), nullptr,
                                                        &err, QString::fromLatin1(address));
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        return ok ? QStringLiteral("ok") : err;
    }
    qint64 id = 0;
};

// Wrong passwords lock the platform account for the address they came from only, with the numbers a tenant
// policy starts with (5 failures, 900 s); the tenant's own policy does not apply.
TEST_F(PlatformCredentialTest, FailuresLockTheAddressNotTheAccount)
{
    // A policy far from the built-in numbers makes a mix-up visible: with a lockout of 60 seconds,
    // the login at offset 890 below would be let in.
    setPolicy(QStringLiteral("failed_login_limit=1, lockout_seconds=60"));
    // Five wrong passwords, the last of which locks: each answers as an unknown name does.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(platform("wrong", "10.0.0.1"), QStringLiteral("invalid_credentials")) << i;

    // During the lock the password is still checked; only the right one learns of the lock.
    for (const auto& [password, answer] : {std::pair{"platform-pass1", "account_locked"},
                                           std::pair{"wrong", "invalid_credentials"}}) {
        const quint64 derivations = passwordDerivationCountForTesting();
        EXPECT_EQ(platform(password, "10.0.0.1"), QString::fromLatin1(answer));
        EXPECT_EQ(passwordDerivationCountForTesting(), derivations + 1) << password;
    }
    // This good login clears nothing for the first address, which is still locked at offset 890.
    EXPECT_EQ(platform("platform-pass1", "10.0.0.2"), QStringLiteral("ok")) << "another address is not locked";

    // The lock lasts 900 seconds, so it holds at 890 and is over at 900. The gap of ten seconds
    // leaves room for the time the derivations above have taken.
    setSessionClockOffsetForTesting(890);
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("account_locked"));
    setSessionClockOffsetForTesting(900);
    // The count outlives the lock: one more wrong password locks again at once.
    EXPECT_EQ(platform("wrong", "10.0.0.1"), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("account_locked"));
    // The second lock began at offset 900, so it has run out at 1800.
    setSessionClockOffsetForTesting(1800);
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("ok"));
    EXPECT_EQ(platform("wrong", "10.0.0.1"), QStringLiteral("invalid_credentials")) << "a good login clears the count";

    AuthUser account;
    VyrnIssuedSession session;
    QString err;
    // Succeeds from the address that has just sent a wrong password, since the count restarted at
    // 0 and now stands at 1. Had it gone on from the earlier failures, that wrong password would
    // have locked the address again.
    ASSERT_TRUE(auth().platformLogin(QStringLiteral("root"), QStringLiteral("platform-pass1"), &account, &session, &err,
                                     QStringLiteral("10.0.0.1")))
        << err.toStdString();
    EXPECT_EQ(account.plane, QStringLiteral("platform"));
    EXPECT_EQ(account.tenantId, 0);
    EXPECT_EQ(account.displayName, QStringLiteral("root"));
    EXPECT_EQ(session.token.size(), 64);
    AuthUser viaBearer;
    // The issued token must work at the same entry point that tenant sessions use.
    EXPECT_TRUE(auth().authenticateBearer(bearer(session.token), &viaBearer, &err)) << err.toStdString();
}

TEST_F(PlatformCredentialTest, StatesAreToldOnlyAfterTheRightPassword)
{
    const quint64 before = passwordDerivationCountForTesting();
    QString err;
    // An unknown platform name costs one derivation as well, so neither the answer nor its cost
    // sets it apart from a wrong password.
    EXPECT_FALSE(auth().checkPlatformCredentials(QStringLiteral("nobody"), QStringLiteral("x"), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(passwordDerivationCountForTesting(), before + 1);

    // The disabled state shows only to someone who gave the right password; the wrong one gets the
    // usual answer.
    run(QStringLiteral("UPDATE platform_account SET status=1 WHERE id=?"), {id});
    EXPECT_EQ(platform("wrong", "10.0.0.1"), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("user_disabled"));
}

TEST_F(PlatformCredentialTest, LockThatLandsDuringTheCheckRefusesTheLogin)
{
    // Four failures stay one below the limit of 5, so the address is not locked yet when the right
    // password is tried.
    for (int i = 0; i < 4; ++i)
        platform("wrong", "10.0.0.1");
    // The nested call sends the fifth failure from the same address. It does not call the hook
    // again, because its password is not accepted.
    setPasswordAcceptedHookForTesting([&]() { platform("wrong", "10.0.0.1"); });
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("account_locked"));
    setPasswordAcceptedHookForTesting(nullptr);
    // Still locked without the hook: the refused login has not cleared the failures.
    EXPECT_EQ(platform("platform-pass1", "10.0.0.1"), QStringLiteral("account_locked"));
}

TEST_F(CredentialCheckTest, PlatformSessionIsRevokedWhenTheLoginTimeCannotBeStored)
{
    const qint64 id = addPlatformAccount(QStringLiteral("root"));
    setPassword(id, QStringLiteral("platform-pass1"), "platform_account");
    // Lets everything up to the storing of the login time succeed, so the failure comes when the
    // session already exists.
    run(QStringLiteral("CREATE TRIGGER t_fail_platform BEFORE UPDATE OF last_login_at ON platform_account "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    QString err;
    VyrnIssuedSession session;
    EXPECT_FALSE(auth().platformLogin(QStringLiteral("root"), QStringLiteral("platform-pass1"), nullptr, &session, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("platform_last_login_update_failed:"))) << err.toStdString();
    // The caller must not receive a token for a login that was reported as failed.
    EXPECT_TRUE(session.token.isEmpty());
    // No live session may remain, while the total of 1 below shows that the session was made and
    // then revoked, its row being kept.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session WHERE revoked_at IS NULL")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM platform_session")).toInt(), 1);
}

}  // namespace
