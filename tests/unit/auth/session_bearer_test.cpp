// Issuing, authenticating and revoking sessions on a database made from the project schema, and the activity
// cache's idle and write-throttle rules. Time moves through the session clock seam, never by sleeping.
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_credential.h"
#include "db/vyrn_db_native.h"

#include "unit/auth/session_fixture.h"

namespace {

// Gives each test the tenant C1 with one active user, alice. The tests change rows directly in SQL
// or shift the session clock, then ask for the outcome through the helpers below.
class SessionTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
    }
    bool authenticate(const QByteArray& authorization, AuthUser* out, QString* err)
    {
        // A new VyrnAuth for each check, so what carries over from one call to the next has to
        // come from the database or the process-wide activity cache.
        VyrnAuth a = auth();
        return a.authenticateBearer(authorization, out, err);
    }
    // Folds the outcome into one string, "ok" or the error code, so that the tables below can
    // compare accepted and refused cases alike.
    QString authCode(const QByteArray& authorization)
    {
        QString err;
        AuthUser out;
        return authenticate(authorization, &out, &err) ? QStringLiteral("ok") : err;
    }
    qint64 tenantId = 0;
    qint64 userId = 0;
};

TEST_F(SessionTest, IssuedTenantSessionAuthenticatesAndStoresOnlyTheKeyedHash)
{
    // The clock is read on both sides of the issue, because the second may change in between; the
    // expiry is then checked against a range instead of one value.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(s.token.size(), 64);
    EXPECT_EQ(s.sessionId.size(), 22);
    // Issued at some second between the two readings of the clock.
    EXPECT_GE(s.expiresAt, before + config.auth.sessionTtlSec);
    EXPECT_LE(s.expiresAt, after + config.auth.sessionTtlSec);
    // The database holds the HMAC of the token's text under the configured pepper, not the token.
    // The hash covers the 64 characters as sent, not bytes decoded from them.
    EXPECT_EQ(scalar(QStringLiteral("SELECT token_hash FROM auth_session")).toByteArray(),
              hmacSha256(config.auth.sessionPepper, s.token.toUtf8()));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session WHERE session_id=? AND corp_id='C1'"),
                     {s.sessionId})
                  .toInt(),
              1);

    // A display name of blanks counts as missing, so the user name alice is expected in its place.
    run(QStringLiteral("UPDATE app_user SET display_name='  ' WHERE id=?"), {userId});
    AuthUser out;
    QString err;
    ASSERT_TRUE(authenticate(bearer(QStringLiteral("  ") + s.token + QStringLiteral("\t")), &out, &err))
        << err.toStdString();
    EXPECT_EQ(out.userId, userId);
    EXPECT_EQ(out.tenantId, tenantId);
    EXPECT_EQ(out.corpId, QStringLiteral("C1"));
    EXPECT_EQ(out.displayName, QStringLiteral("alice"));
    EXPECT_EQ(out.plane, QStringLiteral("tenant"));
    EXPECT_EQ(out.sessionId, s.sessionId);

    // A second session for the same user must share neither token nor id with the first.
    const VyrnIssuedSession other = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    EXPECT_NE(other.token, s.token);
    EXPECT_NE(other.sessionId, s.sessionId);
}

TEST_F(SessionTest, BearerRefusalTable)
{
    // Each refusal gets a session of its own. Bob and carol exist because a credential version or
    // a user status applies to all sessions of a user; changing alice would spoil the live one.
    const VyrnIssuedSession live = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession revoked = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession expired = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const qint64 bobId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("bob"));
    const VyrnIssuedSession reversioned = mintTenantSession(bobId, tenantId, QStringLiteral("C1"));
    const qint64 carolId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("carol"));
    const VyrnIssuedSession disabledUser = mintTenantSession(carolId, tenantId, QStringLiteral("C1"));
    run(QStringLiteral("UPDATE auth_session SET revoked_at=1 WHERE session_id=?"), {revoked.sessionId});
    // Set to the current second, not to the past: a session is already expired when the clock
    // equals expires_at.
    run(QStringLiteral("UPDATE auth_session SET expires_at=? WHERE session_id=?"),
        {QDateTime::currentSecsSinceEpoch(), expired.sessionId});
    // A password change both revokes and re-versions; the version check must win.
    run(QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {bobId});
    run(QStringLiteral("UPDATE auth_session SET revoked_at=1 WHERE session_id=?"), {reversioned.sessionId});
    // Changes the user and leaves the session row alone, which is what lets the same token work
    // again further down.
    run(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {carolId});

    // The first four values hold no usable token: nothing, a lower-case scheme, no blank after the
    // scheme, or blanks alone. "Bearer  x" does hold one, so it gets as far as the lookup and
    // fails there.
    struct Case {
        QByteArray authorization;
        const char* code;
    } cases[] = {
        {QByteArray(), "missing_bearer"},
        {"bearer " + live.token.toUtf8(), "missing_bearer"},
        {"Bearer", "missing_bearer"},
        {"Bearer    \t ", "missing_bearer"},
        {"Bearer  x", "unauthorized"},
        {bearer(revoked.token), "unauthorized"},
        {bearer(expired.token), "session_expired"},
        {bearer(reversioned.token), "session_credentials_changed"},
        {bearer(disabledUser.token), "unauthorized"},
        {bearer(live.token), "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(authCode(c.authorization), QString::fromLatin1(c.code)) << c.authorization.toStdString();

    // An inactive user whose session is neither revoked nor expired is accepted again once reactivated.
    run(QStringLiteral("UPDATE app_user SET status=0 WHERE id=?"), {carolId});
    EXPECT_EQ(authCode(bearer(disabledUser.token)), QStringLiteral("ok"));
    run(QStringLiteral("UPDATE tenant_corp SET status=1 WHERE id=?"), {tenantId});
    // Alice and her session row are unchanged; disabling the tenant is enough to refuse the
    // session.
    EXPECT_EQ(authCode(bearer(live.token)), QStringLiteral("unauthorized"));
}

TEST_F(SessionTest, DatabaseFailureIsNotAnAuthenticationRefusal)
{
    const VyrnIssuedSession live = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    // Takes the table away so that the lookup itself fails. The caller must be able to tell this
    // from a bad token, or a database fault would look like a logout.
    run(QStringLiteral("ALTER TABLE auth_session RENAME TO auth_session_gone"));
    const QString code = authCode(bearer(live.token));
    // Compares the prefix alone; the text after the colon is not fixed by this test.
    EXPECT_TRUE(code.startsWith(QLatin1String("session_query_failed:"))) << code.toStdString();
}

TEST_F(SessionTest, PlatformSessionsComeFirstAndFallThroughWhenDead)
{
    const qint64 accountId = addPlatformAccount(QStringLiteral("ops"));
    const VyrnIssuedSession p = mintPlatformSession(accountId);
    AuthUser out;
    // A marker value: a platform session must leave this field alone, which the check for 7 below
    // confirms.
    out.credentialVersion = 7;
    QString err;
    ASSERT_TRUE(authenticate(bearer(p.token), &out, &err)) << err.toStdString();
    EXPECT_EQ(out.plane, QStringLiteral("platform"));
    EXPECT_EQ(out.tenantId, 0);
    EXPECT_TRUE(out.corpId.isEmpty());
    EXPECT_EQ(out.displayName, QStringLiteral("ops"));
    EXPECT_EQ(out.role, QStringLiteral("admin"));
    EXPECT_EQ(out.credentialVersion, 7);  // left as the caller set it

    // A tenant session with the same hash: the live platform session decides; once it is dead, the tenant one.
    const VyrnIssuedSession twin = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    // Copies the hash of the platform row, so that one token matches a row in both tables and the
    // order of the lookups becomes visible.
    run(QStringLiteral("UPDATE auth_session SET token_hash=(SELECT token_hash FROM platform_session) "
                       "WHERE session_id='%1'")
            .arg(twin.sessionId));
    ASSERT_TRUE(authenticate(bearer(p.token), &out, &err)) << err.toStdString();
    EXPECT_EQ(out.plane, QStringLiteral("platform"));
    // Puts the expiry far in the past. The dead platform row must not end the search, so the same
    // token now resolves to the tenant session.
    run(QStringLiteral("UPDATE platform_session SET expires_at=1"));
    ASSERT_TRUE(authenticate(bearer(p.token), &out, &err)) << err.toStdString();
    EXPECT_EQ(out.plane, QStringLiteral("tenant"));
    EXPECT_EQ(out.sessionId, twin.sessionId);
    run(QStringLiteral("DELETE FROM auth_session WHERE session_id='%1'").arg(twin.sessionId));

    // With the tenant row gone just the expired platform row is left, and the answer is
    // unauthorized, not session_expired as for a tenant session.
    EXPECT_EQ(authCode(bearer(p.token)), QStringLiteral("unauthorized"));

    AuthUser mixedCase = tenantUser(userId, tenantId, QStringLiteral("C1"));
    // The plane is compared exactly: "Platform" with a capital is not the platform plane, so the
    // row is expected in auth_session.
    mixedCase.plane = QStringLiteral("Platform");
    VyrnAuth a = auth();
    VyrnIssuedSession s;
    ASSERT_TRUE(a.issueSessionForPlane(mixedCase, &s, &err)) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session WHERE session_id=?"), {s.sessionId}).toInt(), 1);
}

TEST_F(SessionTest, ConcurrentSessionLimitKeepsTheNewest)
{
    run(QStringLiteral("UPDATE account_policy SET concurrent_session_limit=2"));
    const VyrnIssuedSession first = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession second = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    // Same created_at for both older ones: the smaller id is the older.
    run(QStringLiteral("UPDATE auth_session SET created_at=100"));
    // The third session exceeds the limit of 2, so one has to go. Both older rows carry created_at
    // 100, and the tie is broken by id: first is revoked, second stays.
    const VyrnIssuedSession third = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    auto revokedOf = [&](const VyrnIssuedSession& s) {
        return !scalar(QStringLiteral("SELECT revoked_at FROM auth_session WHERE session_id=?"), {s.sessionId}).isNull();
    };
    EXPECT_TRUE(revokedOf(first));
    EXPECT_FALSE(revokedOf(second));
    EXPECT_FALSE(revokedOf(third));

    // A limit of 0 means no limit. The new session joins second and third, which makes 3 live
    // ones.
    run(QStringLiteral("UPDATE account_policy SET concurrent_session_limit=0"));
    mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 3);
}

TEST_F(SessionTest, CredentialVersionMovedBeforeInsertLeavesNoRowAndNoRevocation)
{
    // With a limit of 1, a successful issue would revoke the session kept here. That makes a
    // half-done issue visible in its row.
    run(QStringLiteral("UPDATE account_policy SET concurrent_session_limit=1"));
    const VyrnIssuedSession kept = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    run(QStringLiteral("UPDATE app_user SET credential_version=3 WHERE id=?"), {userId});
    VyrnAuth a = auth();
    QString err;
    VyrnIssuedSession s;
    // The caller still holds version 2 while the row has moved to 3, as when a password change
    // lands between the password check and the issue.
    EXPECT_FALSE(a.issueSession(tenantUser(userId, tenantId, QStringLiteral("C1"), 2), &s, &err));
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session")).toInt(), 1);
    // The insert and the revocation of older sessions belong together: if the first is refused,
    // the second must not remain.
    EXPECT_TRUE(scalar(QStringLiteral("SELECT revoked_at FROM auth_session")).isNull());
    // The output stays empty on failure, so a caller cannot hand out a token that has no row
    // behind it.
    EXPECT_TRUE(s.token.isEmpty());

    // Inside a caller's transaction the savepoint nests: the row lives and dies with the caller's transaction.
    run(QStringLiteral("BEGIN IMMEDIATE"));
    ASSERT_TRUE(a.issueSession(tenantUser(userId, tenantId, QStringLiteral("C1"), 3), &s, &err)) << err.toStdString();
    run(QStringLiteral("ROLLBACK"));
    // The version matched this time and the issue succeeded, yet the caller's rollback removes the
    // new row and leaves the single earlier one.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session")).toInt(), 1);
    Q_UNUSED(kept);
}

TEST_F(SessionTest, IdleTimeoutRevokesThenRefusesAsUnauthorized)
{
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=300"));
    const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("ok"));
    // One second short of the limit. The accepted check also counts as activity, so the idle time
    // starts again from here.
    setSessionClockOffsetForTesting(299);
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("ok"));
    // Exactly 300 seconds after the last accepted check, which is 599 after the issue: reaching
    // the limit is enough to expire.
    setSessionClockOffsetForTesting(299 + 300);
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("session_expired"));
    EXPECT_FALSE(scalar(QStringLiteral("SELECT revoked_at FROM auth_session")).isNull());
    // The first refusal has revoked the row, and a revoked row is refused before idle time
    // matters, so the code changes from session_expired to unauthorized.
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("unauthorized"));
}

TEST_F(SessionTest, AfterARestartTheStoredLastSeenAloneCounts)
{
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=300"));
    const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    // Moves the stored time back 400 seconds, past the limit of 300. The cache has to be emptied
    // as well, because the later of the two times counts and a cached one would keep the session
    // alive.
    run(QStringLiteral("UPDATE auth_session SET last_seen_at=last_seen_at-400"));
    resetSessionActivityCacheForTesting();
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("session_expired"));

    // With an idle timeout of 0 a session never idles out.
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=0"));
    // A new session is needed, since the check above revoked the first one.
    const VyrnIssuedSession t = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    setSessionClockOffsetForTesting(80000);
    EXPECT_EQ(authCode(bearer(t.token)), QStringLiteral("ok"));
}

TEST_F(SessionTest, LastSeenIsWrittenOncePerHeartbeat)
{
    // Requests every 10 s: written when both the stored value and this process's last write are one heartbeat old.
    const struct {
        int heartbeatSec;
        QList<int> writtenAt;
    } cases[] = {{30, {30, 60, 90, 120}}, {60, {60, 120}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heartbeatSec);
        config.cluster.heartbeatSec = c.heartbeatSec;
        // The previous case ends with the clock at 130, so clock and cache are set back before the
        // next session is issued.
        setSessionClockOffsetForTesting(0);
        resetSessionActivityCacheForTesting();
        const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
        const QString row = QStringLiteral("SELECT last_seen_at FROM auth_session WHERE session_id=?");
        qint64 previous = scalar(row, {s.sessionId}).toLongLong();
        QList<int> writtenAt;
        // With a heartbeat of 30 the checks at 10 and 20 find the stored time too recent and the
        // one at 30 writes, then again at 60, 90 and 120. With 60, the writes fall at 60 and 120.
        for (int t = 10; t <= 130; t += 10) {
            setSessionClockOffsetForTesting(t);
            ASSERT_EQ(authCode(bearer(s.token)), QStringLiteral("ok"));
            const qint64 stored = scalar(row, {s.sessionId}).toLongLong();
            // The clock moves 10 seconds per request, so a write shows up as a changed value.
            if (stored != previous)
                writtenAt << t;
            previous = stored;
        }
        EXPECT_EQ(writtenAt, c.writtenAt);
    }
}

// The session row and the policy revision are read under one read lock: whatever the check decides, and whether
// it writes, the connection comes back outside any transaction (an open one would pin the write-ahead log and keep
// the connection from being reused); a caller's own transaction is left as it was.
TEST_F(SessionTest, EveryBearerOutcomeLeavesNoTransactionOpen)
{
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=300"));
    const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession idle = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const qint64 bobId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("bob"));
    const VyrnIssuedSession reversioned = mintTenantSession(bobId, tenantId, QStringLiteral("C1"));
    run(QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {bobId});
    const VyrnIssuedSession p = mintPlatformSession(addPlatformAccount(QStringLiteral("ops")));
    // Kept for the end of the test, where a later value proves that the write step really wrote
    // and did not merely return "ok".
    const qint64 lastSeen =
        scalar(QStringLiteral("SELECT last_seen_at FROM auth_session WHERE session_id=?"), {s.sessionId}).toLongLong();
    resetSessionActivityCacheForTesting();

    // The steps build on one another and must stay in this order. The session named idle is not
    // used before 400, which is past the 300-second limit; that step revokes it, and the next one
    // needs the revoked row.
    struct Step {
        const char* what;
        qint64 clockOffset;
        QByteArray authorization;
        const char* code;
    } steps[] = {
        {"first check", 0, bearer(s.token), "ok"},
        {"kept policy figures", 10, bearer(s.token), "ok"},
        {"last-seen write", 70, bearer(s.token), "ok"},
        {"idle revocation", 400, bearer(idle.token), "session_expired"},
        {"revoked", 400, bearer(idle.token), "unauthorized"},
        {"unknown token", 400, "Bearer x", "unauthorized"},
        {"credentials changed", 400, bearer(reversioned.token), "session_credentials_changed"},
        {"platform", 400, bearer(p.token), "ok"},
    };
    for (const Step& step : steps) {
        setSessionClockOffsetForTesting(step.clockOffset);
        EXPECT_EQ(authCode(step.authorization), QString::fromLatin1(step.code)) << step.what;
        // Checked after each step, because reads, writes and refusals leave the check by different
        // paths and each has to close what it opened.
        EXPECT_FALSE(vyrnConnectionInTransaction(db())) << step.what;
    }
    // The writes of the steps above took effect.
    EXPECT_GT(
        scalar(QStringLiteral("SELECT last_seen_at FROM auth_session WHERE session_id=?"), {s.sessionId}).toLongLong(),
        lastSeen);
    EXPECT_FALSE(
        scalar(QStringLiteral("SELECT revoked_at FROM auth_session WHERE session_id=?"), {idle.sessionId}).isNull());

    // Here the caller opens the transaction, and it must still be open after the check. The
    // platform token is used because s was last active at 70 and would be idle by now, at 400.
    run(QStringLiteral("BEGIN"));
    EXPECT_EQ(authCode(bearer(p.token)), QStringLiteral("ok"));
    EXPECT_TRUE(vyrnConnectionInTransaction(db()));
    run(QStringLiteral("ROLLBACK"));
}

// Calls the cache directly with made-up times. The arguments after the key are the stored
// last-seen time, the current time, the idle timeout and the session lifetime, in seconds.
TEST(SessionActivity, DecisionsAndPruning)
{
    resetSessionActivityCacheForTesting();
    const QString key = QStringLiteral("cfg|db|tenant|S");
    // Idle measured from the later of the cache and the stored value.
    EXPECT_FALSE(touchSessionActivity(key, 1000, 1100, 300, 86400).idleExpired);
    // The cached 1100 beats the stored 500, so the idle time is 1399 - 1100 = 299, just under the
    // limit; the stored value alone would give 899.
    EXPECT_FALSE(touchSessionActivity(key, 500, 1399, 300, 86400).idleExpired);  // cache says 1100
    // The touch before moved the cached time to 1399, and 1699 - 1399 = 300 reaches the limit.
    EXPECT_TRUE(touchSessionActivity(key, 500, 1699, 300, 86400).idleExpired);
    EXPECT_EQ(sessionActivityCacheSizeForTesting(), 0);  // removed on idle

    // Two touches that both see a stale stored value persist only once.
    EXPECT_TRUE(touchSessionActivity(key, 0, 5000, 0, 86400).persistLastSeen);
    // The stored value still reads 0, but the cache remembers the write granted at 5000, one
    // second ago. Requests arriving together thus cause one write; at 5060 the next one is due.
    EXPECT_FALSE(touchSessionActivity(key, 0, 5001, 0, 86400).persistLastSeen);
    EXPECT_TRUE(touchSessionActivity(key, 0, 5060, 0, 86400).persistLastSeen);

    resetSessionActivityCacheForTesting();
    // Counts from 0 to 4096 inclusive, which makes 4097 entries, one above the threshold.
    for (int i = 0; i <= 4096; ++i)
        touchSessionActivity(QStringLiteral("old-%1").arg(i), 0, 1000, 0, 60);
    // Above 4096 entries a touch first drops those idle longer than max(ttl, 86400): none yet at 87399.
    touchSessionActivity(QStringLiteral("fresh"), 0, 1000 + 86399, 0, 60);
    // The old entries have been idle for 86399 seconds, one short of the limit, so none is
    // dropped: 4097 and the new one make 4098.
    EXPECT_EQ(sessionActivityCacheSizeForTesting(), 4098);
    touchSessionActivity(QStringLiteral("next"), 0, 1000 + 86399 + 86400, 0, 60);
    // The old entries are now idle for 172799 seconds and go. "fresh" is idle for exactly 86400,
    // which is not longer than the limit, so it stays. The lifetime of 60 passed in is replaced by
    // the larger 86400.
    EXPECT_EQ(sessionActivityCacheSizeForTesting(), 2);  // "fresh" and "next" stay
    resetSessionActivityCacheForTesting();

    VyrnConfig config;
    config.configPath = QStringLiteral("/etc/z.json");
    config.dbPath = QStringLiteral("/var/z.db");
    // The key joins the config path, the database path, the plane and the session id, so equal ids
    // in different databases or planes do not share an activity time.
    EXPECT_EQ(sessionActivityKey(config, QStringLiteral("platform"), QStringLiteral("abc")),
              QStringLiteral("/etc/z.json|/var/z.db|platform|abc"));
}

TEST_F(SessionTest, RevokeByBearer)
{
    const VyrnIssuedSession s = mintTenantSession(userId, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession p = mintPlatformSession(addPlatformAccount(QStringLiteral("ops")));
    VyrnAuth a = auth();
    QString err;
    EXPECT_FALSE(a.revokeSessionByBearer("bearer " + s.token.toUtf8(), &err));
    EXPECT_EQ(err, QStringLiteral("missing_bearer"));
    EXPECT_TRUE(a.revokeSessionByBearer("Bearer   ", &err));  // empty token matches nothing
    // The call with a blank token reported success but must not have touched the live tenant
    // session.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 1);
    // Tenant and platform tokens go through the same call, which has to find the right table for
    // each.
    EXPECT_TRUE(a.revokeSessionByBearer(bearer(s.token), &err));
    EXPECT_TRUE(a.revokeSessionByBearer(bearer(p.token), &err));
    EXPECT_EQ(authCode(bearer(s.token)), QStringLiteral("unauthorized"));
    EXPECT_EQ(authCode(bearer(p.token)), QStringLiteral("unauthorized"));
    EXPECT_TRUE(a.revokeSessionByBearer(bearer(s.token), &err));  // already revoked: still fine
}

}  // namespace
