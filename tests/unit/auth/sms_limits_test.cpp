// SMS send limits: fixed epoch-aligned windows per corp, scope and subject; refused attempts counted; the refusal
// event; rows from before tenant ids; concurrent attempts.
#include "unit/auth/sms_fixture.h"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Gives the limit tests one short call for a send attempt. Tenant, users and audit reads come from
// the inherited fixtures, and the clock stands at kNow until a test moves it, so attempts share a
// window unless the test says otherwise.
class SmsLimitTest : public SmsDbTest {
protected:
    // The limit is passed in by the test, not read from the configuration, so a case can use 1 or
    // 5 as it needs.
    bool attempt(const AuthUser& user, const QString& scope, const QString& subject, int limit, QString* err = nullptr,
                 int* status = nullptr)
    {
        return checkSmsSendLimit(config, db(), user, scope, subject, limit, err, status);
    }
};

TEST_F(SmsLimitTest, SixthAttemptInAWindowIsRefusedAndStillCounted)
{
    const AuthUser user = smsUser(QStringLiteral("alice"));
    const QString subject = QString::number(user.userId);
    for (int i = 0; i < 5; ++i) {
        int status = 200;
        ASSERT_TRUE(attempt(user, QStringLiteral("user"), subject, 5, nullptr, &status)) << i;
        EXPECT_EQ(status, 200);  // untouched on a pass
    }
    // Here i is the count expected after the attempt: the sixth and seventh are refused, yet the
    // stored count goes to 6 and then 7, and each refusal writes one event.
    for (int i = 6; i <= 7; ++i) {
        QString err;
        int status = 0;
        EXPECT_FALSE(attempt(user, QStringLiteral("user"), subject, 5, &err, &status));
        EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
        EXPECT_EQ(status, 429);
        EXPECT_EQ(rateCount(QStringLiteral("user"), subject), i);
    }
    EXPECT_EQ(auditCount(QStringLiteral("mfa.sms.rate_limited")), 2);
    const QStringList event = lastAudit(QStringLiteral("mfa.sms.rate_limited"));
    // Has to be an ASSERT: lastAudit returns an empty list when no event is found, and the
    // indexing below would then run out of range.
    ASSERT_EQ(event.size(), 5);
    EXPECT_EQ(event[0], QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(event[1], QStringLiteral("failure"));
    EXPECT_EQ(event[2], QStringLiteral("alice"));
    // Compared as a parsed object, so key order and spacing don't matter, while any extra key,
    // such as the subject, would fail the test.
    EXPECT_EQ(QJsonDocument::fromJson(event[4].toUtf8()).object(),
              (QJsonObject{{QStringLiteral("scope"), QStringLiteral("user")}}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(source_ip,'') FROM audit_event WHERE "
                                    "event_type='mfa.sms.rate_limited' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QString());
    // The query needs no filter because all seven attempts fall into a single row. kNow is a
    // multiple of 300, so the window starts at the clock value itself.
    EXPECT_EQ(scalar(QStringLiteral("SELECT window_start FROM auth_mfa_rate_limit")).toLongLong(), kNow);
}

TEST_F(SmsLimitTest, WindowsAreFixedNotSliding)
{
    const AuthUser user = smsUser(QStringLiteral("bob"));
    // This is the last second of the window that starts at kNow. One second later a new window
    // opens and five more attempts pass; a sliding window would still hold the first five and
    // refuse them.
    setMfaClockForTesting(kNow + 299);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(attempt(user, QStringLiteral("mobile"), QStringLiteral("13800138000"), 5)) << i;
    setMfaClockForTesting(kNow + 300);
    // The padded number must count under the same subject as the plain one. Otherwise the plain
    // attempt that follows would pass as a first attempt, and there would be three rows instead of
    // two.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(attempt(user, QStringLiteral("mobile"), QStringLiteral(" 13800138000 "), 5)) << i;
    EXPECT_FALSE(attempt(user, QStringLiteral("mobile"), QStringLiteral("13800138000"), 5));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_rate_limit")).toInt(), 2);
}

TEST_F(SmsLimitTest, IpRefusalCarriesTheAddressAndBlankSubjectsAreNotCounted)
{
    const AuthUser user = smsUser(QStringLiteral("carol"));
    EXPECT_TRUE(attempt(user, QStringLiteral("ip"), QStringLiteral("  "), 1));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_rate_limit")).toInt(), 0);

    EXPECT_TRUE(attempt(user, QStringLiteral("ip"), QStringLiteral("10.0.0.7"), 1));
    QString err;
    EXPECT_FALSE(attempt(user, QStringLiteral("ip"), QStringLiteral("10.0.0.7 "), 1, &err));
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT source_ip FROM audit_event WHERE event_type='mfa.sms.rate_limited'"))
                  .toString(),
              QStringLiteral("10.0.0.7"));
}

TEST_F(SmsLimitTest, UserWithoutTenantIsInvalid)
{
    AuthUser user = smsUser(QStringLiteral("dave"));
    // Only the record passed in loses its tenant; the stored user keeps it.
    user.tenantId = 0;
    QString err;
    int status = 0;
    EXPECT_FALSE(attempt(user, QStringLiteral("user"), QStringLiteral("1"), 5, &err, &status));
    EXPECT_EQ(err, QStringLiteral("invalid_user"));
    EXPECT_EQ(status, 400);
}

// Rows from before tenant ids take the user's tenant; a row of another tenant refuses the attempt.
TEST_F(SmsLimitTest, LegacyRowsAreBackfilledAndForeignRowsRefused)
{
    run(QStringLiteral("DROP TRIGGER trg_auth_mfa_rate_limit_tenant_required_ins"));
    run(QStringLiteral("DROP TRIGGER trg_auth_mfa_rate_limit_tenant_match_ins"));
    const AuthUser user = smsUser(QStringLiteral("erin"));
    // The row sits in the current window with a count of 2, so the next attempt must find it, fill
    // in the tenant and bring it to 3, still within 5.
    run(QStringLiteral("INSERT INTO auth_mfa_rate_limit(corp_id, tenant_id, scope, subject, window_start, "
                       "request_count, updated_at) VALUES('C1', NULL, 'user', 'legacy', ?, 2, 0)"),
        {kNow});
    EXPECT_TRUE(attempt(user, QStringLiteral("user"), QStringLiteral("legacy"), 5));
    EXPECT_EQ(scalar(QStringLiteral("SELECT tenant_id FROM auth_mfa_rate_limit WHERE subject='legacy'")).toLongLong(),
              tenantId);
    EXPECT_EQ(rateCount(QStringLiteral("user"), QStringLiteral("legacy")), 3);

    // A count of 1 is far below the limit, so the refusal can come only from the tenant. Unlike a
    // refusal over the limit, this one leaves the count as it was.
    run(QStringLiteral("INSERT INTO auth_mfa_rate_limit(corp_id, tenant_id, scope, subject, window_start, "
                       "request_count, updated_at) VALUES('C1', ?, 'user', 'foreign', ?, 1, 0)"),
        {tenantId + 100, kNow});
    QString err;
    int status = 0;
    EXPECT_FALSE(attempt(user, QStringLiteral("user"), QStringLiteral("foreign"), 5, &err, &status));
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limit_tenant_mismatch"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(rateCount(QStringLiteral("user"), QStringLiteral("foreign")), 1);
}

TEST_F(SmsLimitTest, DatabaseFailureIsReported)
{
    const AuthUser user = smsUser(QStringLiteral("frank"));
    run(QStringLiteral("DROP TABLE auth_mfa_rate_limit"));
    QString err;
    int status = 0;
    EXPECT_FALSE(attempt(user, QStringLiteral("user"), QStringLiteral("1"), 5, &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("mfa_rate_limit_lookup_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

// Concurrent attempts on their own connections each add one, and exactly the first `limit` pass: every round's
// eight attempts meet in one window, so an attempt that reads the count after the others added theirs is refused.
TEST_F(SmsLimitTest, ConcurrentAttemptsPassAtMostTheLimit)
{
    const AuthUser user = smsUser(QStringLiteral("grace"));
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // The clock stands still between rounds, so a new subject is what makes each round start
        // from zero.
        const QString subject = QStringLiteral("shared-%1").arg(round);
        std::atomic<int> passed{0};
        std::atomic<int> failedOtherwise{0};
        std::latch go(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&]() {
                {
                    VyrnDb own(config);
                    QString err;
                    const bool opened = own.open(&err);
                    // Reached even when opening failed: the latch waits for all eight threads, and
                    // one that left early would block the others for good.
                    go.arrive_and_wait();
                    if (!opened)
                        ++failedOtherwise;
                    else if (checkSmsSendLimit(config, own.database(), user, QStringLiteral("user"), subject, 5,
                                               &err, nullptr))
                        ++passed;
                    else if (err != QLatin1String("mfa_rate_limited"))
                        ++failedOtherwise;
                }
                // Runs after the inner block has ended, so this thread's VyrnDb is already
                // destroyed when its connections are released.
                VyrnDb::releaseThreadConnections();
            });
        }
        for (auto& t : threads)
            t.join();
        // Database errors are counted apart from refusals, so a failed attempt can't pass for a
        // limited one. With none of them, 5 passes leave 3 refusals, and the stored count is still
        // 8.
        EXPECT_EQ(failedOtherwise.load(), 0) << "round " << round;
        EXPECT_EQ(passed.load(), 5) << "round " << round;
        EXPECT_EQ(rateCount(QStringLiteral("user"), subject), kThreads) << "round " << round;
    }
}

}  // namespace
