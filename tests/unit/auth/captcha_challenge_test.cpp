// Captcha challenges: the prompt and its operands, one-time consumption (also under concurrency), expiry, the
// tenant binding, and which tenants ask for a captcha at all.
#include "auth/vyrn_auth_session.h"
#include "auth/vyrn_captcha.h"

#include "unit/auth/login_fixture.h"

#include <QRegularExpression>

#include <thread>

namespace {

// Runs captcha challenges through creation and verification on a test database, and checks the
// operand mapping and the per-tenant switch beside them. The create helper solves the sum by
// parsing the prompt, as a user would, and verify folds the outcome into one string, "ok" or the
// error code. Both build a new store from the fixture's config and connection on each call, so a
// test can change the tenant mode or the session pepper between two calls and the next one sees
// it. Rows in auth_captcha_challenge and the adjustable session clock are the other shared state.
class CaptchaTest : public LoginDbTest {
protected:
    CaptchaChallengeStore store() { return CaptchaChallengeStore(config, db()); }

    // Creates a challenge and works out its answer from the prompt.
    QJsonObject create(const QJsonObject& body, QString* answer)
    {
        QString err;
        int status = 0;
        const QJsonObject c = store().createCaptchaChallenge(body, &err, &status);
        // These checks are EXPECT and not ASSERT because gtest's fatal assertions need a function
        // that returns void. After a failure the helper carries on and returns whatever it got.
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(status, 200);
        // The anchors reject extra text around the sum, so a change of the prompt's wording fails
        // here and not later as a wrong answer.
        static const QRegularExpression kPrompt(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$"));
        const QRegularExpressionMatch m = kPrompt.match(c.value("prompt").toString());
        EXPECT_TRUE(m.hasMatch()) << c.value("prompt").toString().toStdString();
        const int a = m.captured(1).toInt();
        const int b = m.captured(2).toInt();
        // With both operands in 10..49 the sum lies in 20..98.
        EXPECT_TRUE(a >= 10 && a <= 49 && b >= 10 && b <= 49) << a << " " << b;
        if (answer)
            *answer = QString::number(a + b);
        return c;
    }

    QString verify(const QString& corp, const QString& id, const QString& answer, int* statusOut = nullptr)
    {
        QString err;
        int status = 0;
        // The boolean decides between "ok" and the error code, so a call that fails without
        // setting an error yields an empty string and matches neither.
        const bool ok = store().verifyCaptchaChallenge(corp, id, answer, &err, &status);
        if (statusOut)
            *statusOut = status;
        return ok ? QStringLiteral("ok") : err;
    }
};

// The expected mapping is 10 + floor(x * 40 / 2^32), which gives 10 for the smallest input and 49
// for the largest.
TEST(CaptchaOperand, MapsTheWholeRangeEvenly)
{
    EXPECT_EQ(captchaOperand(0), 10);
    EXPECT_EQ(captchaOperand(0xffffffffu), 49);
    // Each operand value owns one 1/40 slice of the 32-bit range.
    for (int k = 0; k < 40; ++k) {
        // Smallest input of slice k, that is k * 2^32 / 40 rounded up. For k = 1 the quotient is
        // 107374182.4, so 107374183 must map to 11 and 107374182 still to 10. For k = 5 the
        // division is exact, 536870912, and nothing is added.
        const quint64 first = (quint64(k) << 32) / 40 + (((quint64(k) << 32) % 40) ? 1 : 0);
        EXPECT_EQ(captchaOperand(quint32(first)), 10 + k) << k;
        // Slice 0 starts at 0 and has no predecessor: subtracting 1 would wrap to 0xffffffff,
        // which maps to 49 and not to 9.
        if (first > 0) {
            EXPECT_EQ(captchaOperand(quint32(first - 1)), 9 + k) << k;
        }
    }
}

TEST_F(CaptchaTest, RightAnswerOnceAndAWrongAnswerSpendsTheChallenge)
{
    QString answer;
    // Read before the challenge is created, so the lower bound on expiresAt holds even if the
    // clock moves on a second in between.
    const qint64 before = sessionClockNow();
    const QJsonObject c = create(QJsonObject{}, &answer);  // single mode: the configured corp
    const QString id = c.value("challengeId").toString();
    EXPECT_EQ(id.size(), 22);
    EXPECT_GE(c.value("expiresAt").toInteger(), before + 180);
    // The sum is larger than either operand, so it cannot turn up in the prompt by chance: "12 +
    // 30 = ?" does not contain 42. A match would mean that the answer had been written out.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_captcha_challenge WHERE prompt LIKE '%' || ? || '%'"),
                     {answer})
                  .toInt(),
              0);  // the answer itself is never stored

    int status = 0;
    // Blanks and tabs around the answer are tolerated. This call also spends the challenge, which
    // is why the clean answer on the next check is refused.
    EXPECT_EQ(verify(QStringLiteral("C1"), id, QStringLiteral("  ") + answer + QStringLiteral(" \t")),
              QStringLiteral("ok"));
    EXPECT_EQ(verify(QStringLiteral("C1"), id, answer, &status), QStringLiteral("captcha_consumed"));
    EXPECT_EQ(status, 400);

    // One guess per challenge: a blind walk over the possible sums needs a new challenge for every try.
    const QString guessed = create(QJsonObject{}, &answer).value("challengeId").toString();
    // Off by one is enough to be wrong. The attempt still consumes the challenge, so the right
    // answer that follows gets captcha_consumed instead of "ok".
    EXPECT_EQ(verify(QStringLiteral("C1"), guessed, QString::number(answer.toInt() + 1), &status),
              QStringLiteral("captcha_invalid"));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(verify(QStringLiteral("C1"), guessed, answer, &status), QStringLiteral("captcha_consumed"));
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(scalar(QStringLiteral("SELECT consumed_at FROM auth_captcha_challenge WHERE challenge_id=?"), {guessed})
                     .isNull());
}

TEST_F(CaptchaTest, RefusalTable)
{
    // C2 has to exist as a tenant, otherwise its row in the table would stop at corp_not_found and
    // never reach the check that ties a challenge to its tenant.
    addTenant(QStringLiteral("C2"));
    QString answer;
    const QString id = create(QJsonObject{}, &answer).value("challengeId").toString();
    struct Case {
        QString corp;
        QString id;
        QString answer;
        const char* err;
        int status;
    };
    // Each row spoils one input and keeps the others valid, so the expected code belongs to that
    // input alone. A blank answer counts as missing, not as wrong, and an unknown challenge id
    // gets the same code as a wrong answer.
    const Case cases[] = {
        {QStringLiteral("C1"), QString(), answer, "captcha_required", 400},
        {QStringLiteral("C1"), id, QStringLiteral("   "), "captcha_required", 400},
        {QStringLiteral("C1"), QStringLiteral("unknown-id"), answer, "captcha_invalid", 400},
        {QStringLiteral("C2"), id, answer, "captcha_invalid", 400},  // another tenant's challenge
        {QStringLiteral("C9"), id, answer, "corp_not_found", 404},
        {QString(), id, answer, "missing_corp_id", 400},
    };
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_EQ(verify(c.corp, c.id, c.answer, &status), QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status) << c.err;
    }
    // Expired at 180 seconds, even with the right answer.
    setSessionClockOffsetForTesting(180);
    EXPECT_EQ(verify(QStringLiteral("C1"), id, answer), QStringLiteral("captcha_expired"));
    // The offset is not tied to a store object, so it has to be put back or the steps after this
    // one would run on a shifted clock.
    setSessionClockOffsetForTesting(0);

    // A changed session pepper makes outstanding challenges unanswerable.
    const QString fresh = create(QJsonObject{}, &answer).value("challengeId").toString();
    // The mismatch is reported like any wrong answer, with captcha_invalid and no code of its own.
    config.auth.sessionPepper = QByteArrayLiteral("another-session-pepper");
    EXPECT_EQ(verify(QStringLiteral("C1"), fresh, answer), QStringLiteral("captcha_invalid"));
}

TEST_F(CaptchaTest, CreationCorpIdRules)
{
    addTenant(QStringLiteral("1001"));
    QString err;
    int status = 0;
    // A numeric corpId is truncated to a whole number and stored as text. Rounding would give
    // 1002, which is not a tenant here, and the call would fail.
    const QJsonObject numeric = store().createCaptchaChallenge(QJsonObject{{"corpId", 1001.7}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT corp_id FROM auth_captcha_challenge WHERE challenge_id=?"),
                     {numeric.value("challengeId").toString()})
                  .toString(),
              QStringLiteral("1001"));
    // An explicit corpId is looked up as given, even in single mode; the configured corp does not
    // stand in for an unknown one. Failure returns an empty object.
    EXPECT_TRUE(store().createCaptchaChallenge(QJsonObject{{"corpId", "C9"}}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    EXPECT_EQ(status, 404);

    // In multi mode there is no configured corp to fall back on, so the empty body that worked in
    // single mode is now refused.
    config.tenant.mode = QStringLiteral("multi");
    EXPECT_TRUE(store().createCaptchaChallenge(QJsonObject{}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(status, 400);
}

TEST_F(CaptchaTest, ConcurrentRightAnswersConsumeOnce)
{
    QString answer;
    const QString id = create(QJsonObject{}, &answer).value("challengeId").toString();
    constexpr int kThreads = 6;
    std::atomic<int> ok{0}, consumed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The lambda captures by reference, so config, id, answer and the counters must outlive
        // the threads; the joins below see to that.
        threads.emplace_back([&]() {
            {
                // Each thread opens its own connection, because a Qt SQL connection may be used
                // only in the thread that created it. The inner block destroys this object before
                // the thread's connections are released.
                VyrnDb own(config);
                if (own.open()) {
                    QString err;
                    if (CaptchaChallengeStore(config, own.database()).verifyCaptchaChallenge(QStringLiteral("C1"), id,
                                                                                             answer, &err, nullptr))
                        ok.fetch_add(1);
                    else if (err == QLatin1String("captcha_consumed"))
                        consumed.fetch_add(1);
                }
            }
            VyrnDb::releaseThreadConnections();
        });
    }
    for (std::thread& t : threads)
        t.join();
    // A thread that cannot open the database or gets some other error counts in neither total. One
    // success and five captcha_consumed therefore also show that no loser failed with a lock error
    // or a different code.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(consumed.load(), kThreads - 1);
}

TEST_F(CaptchaTest, WhichTenantsAskForACaptcha)
{
    const qint64 c2 = addTenant(QStringLiteral("C2"));
    addTenant(QStringLiteral("C3"), 1);
    // Without its policy row the tenant reads as having captcha off. The insert below then puts a
    // row back with the flag on.
    run(QStringLiteral("DELETE FROM account_policy WHERE corp_id='C2'"));
    EXPECT_FALSE(captchaEnabledForCorp(db(), QStringLiteral("C2")));  // no row
    run(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, captcha_enabled, updated_at) "
                       "VALUES('C2', ?, 1, 0)"),
        {c2});
    EXPECT_TRUE(captchaEnabledForCorp(db(), QStringLiteral("C2")));
    run(QStringLiteral("UPDATE account_policy SET captcha_enabled=0 WHERE corp_id='C2'"));
    EXPECT_FALSE(captchaEnabledForCorp(db(), QStringLiteral("C2")));

    setPolicy(QStringLiteral("captcha_enabled=1"));
    EXPECT_TRUE(captchaEnabledForCorp(db(), QStringLiteral("C1")));
    EXPECT_FALSE(captchaEnabledForCorp(db(), QStringLiteral("C3")));  // inactive tenant
    EXPECT_FALSE(captchaEnabledForCorp(db(), QStringLiteral("C9")));
    // An unknown or empty corp id gives a plain false, with no error to report.
    EXPECT_FALSE(captchaEnabledForCorp(db(), QString()));
}

}  // namespace
