// Login's second-factor hand-offs as the session service runs them: the SMS challenge answer, its refusals with
// login's statuses, and the development challenge of enrolled users completed through the verify operation.
#include "unit/auth/sms_fixture.h"

#include "auth/vyrn_session_service.h"

#include <QJsonArray>

namespace {

// Runs password logins for one user, alice, and checks what is returned and stored when a second
// factor stands between the password and the session. The service is built anew for each call from
// the current config, so a test can change settings between two logins. Policy or enrollment rows
// written beforehand decide which challenge login issues. A session row is expected only after the
// code has been verified.
class SmsLoginTest : public SmsDbTest {
protected:
    void SetUp() override
    {
        // The base must run first: it sets the provider to aliyun, which would otherwise overwrite
        // the devLog choice made next.
        SmsDbTest::SetUp();
        config.auth.sms.provider = QStringLiteral("devLog");
        aliceId = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"));
        run(QStringLiteral("UPDATE app_user SET mobile='13800138000' WHERE id=?"), {aliceId});
    }
    QJsonObject login(QString* err, int* status)
    {
        return VyrnAuthSessionService(config).login(
            QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                        {QStringLiteral("passwd"), QStringLiteral("right-pass1")}},
            QStringLiteral("10.9.8.7"), err, status);
    }
    qint64 aliceId = 0;
};

TEST_F(SmsLoginTest, SmsPolicyAnswersTheChallengeInsteadOfASession)
{
    setPolicy(QStringLiteral("sms_enabled=1"));
    QString err;
    int status = 0;
    const QJsonObject answer = login(&err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(answer.value(QStringLiteral("state")).toString(), QStringLiteral("mfaRequired"));
    EXPECT_EQ(answer.value(QStringLiteral("provider")).toString(), QStringLiteral("devLog"));
    // Keeps the first three and last four digits of 13800138000 and masks the four between them.
    EXPECT_EQ(answer.value(QStringLiteral("maskedMobile")).toString(), QStringLiteral("138****8000"));
    // The exact field count makes the test fail when a field is added to the answer, so anything
    // newly exposed to a client has to be noticed here.
    EXPECT_EQ(answer.size(), 10);
    EXPECT_FALSE(answer.contains(QStringLiteral("token")));
    EXPECT_EQ(lastAudit(QStringLiteral("login.mfa_pending")).value(0), QStringLiteral("mfa_required"));
    // The address passed to login is stored with the challenge.
    EXPECT_EQ(scalar(QStringLiteral("SELECT source_ip FROM auth_mfa_challenge")).toString(),
              QStringLiteral("10.9.8.7"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);
}

TEST_F(SmsLoginTest, SmsRefusalsCarryLoginStatuses)
{
    setPolicy(QStringLiteral("sms_enabled=1"));
    QString err;
    int status = 0;

    config.auth.sms.enabled = false;
    login(&err, &status);
    EXPECT_EQ(err, QStringLiteral("sms_provider_unconfigured"));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("sms_provider_unconfigured"));
    config.auth.sms.enabled = true;

    // With a limit of 1 the next login still passes, which shows that the unconfigured refusal
    // above did not use up an attempt; the one after it is refused.
    config.auth.sms.rateLimitMaxPerUser = 1;
    login(&err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    login(&err, &status);
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(status, 429);

    // The user is still over the limit in this window, yet the answer is 403 and not 429, so the
    // missing number is detected before the rate limit is applied.
    run(QStringLiteral("UPDATE app_user SET mobile=NULL WHERE id=?"), {aliceId});
    login(&err, &status);
    EXPECT_EQ(err, QStringLiteral("sms_mobile_missing"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(lastAudit(QStringLiteral("login.failure")).value(0), QStringLiteral("sms_mobile_missing"));
    // Still zero although one login returned 200, because that answer was a challenge.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);
}

TEST_F(SmsLoginTest, EnrolledUserCompletesTheDevelopmentChallenge)
{
    // Enrollment alone triggers the challenge here; this test sets no SMS policy.
    run(QStringLiteral("INSERT INTO auth_mfa_enrollment(corp_id, tenant_id, user_id, enabled) VALUES('C1', ?, ?, 1)"),
        {tenantId, aliceId});
    // Must exist before login, since the code is read back from the log line written while the
    // challenge is issued.
    SmsLogCapture log;
    QString err;
    int status = 0;
    const QJsonObject answer = login(&err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(answer.value(QStringLiteral("methods")).toArray(), QJsonArray{QStringLiteral("devLog")});
    const QString id = answer.value(QStringLiteral("challengeId")).toString();
    // The prefix ties the line to this challenge id. If no line matches, value(0) yields an empty
    // string, the match fails and the assertion prints the whole log.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("code=(\\d{6}) user=alice$"))
            .match(SmsLogCapture::matching(QtInfoMsg, QStringLiteral("mfa devLog challengeId=") + id).value(0));
    ASSERT_TRUE(m.hasMatch()) << SmsLogCapture::all().toStdString();

    // A new service instance verifies the code, so the challenge must outlive the instance that
    // issued it.
    const QJsonObject reply = VyrnAuthSessionService(config).mfaVerify(
        QJsonObject{{QStringLiteral("challengeId"), id}, {QStringLiteral("code"), m.captured(1)}}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("token")).toString().size(), 64);
    // The session row appears at this step, exactly one for alice.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {aliceId}).toInt(), 1);
}

}  // namespace
