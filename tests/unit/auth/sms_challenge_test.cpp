// SMS second-factor challenges: creation and its send, verification into a session, wrong-code counting, resend
// with cooldown, credential changes, the development challenge, and two correct verifications at once.
#include "unit/auth/sms_fixture.h"

#include "auth/vyrn_credential.h"

#include <QJsonArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using zulvas_test::SmsProviderStub;

// Tests start a challenge through the MFA service, fetch the code that the provider stub received,
// and then verify or resend by challenge id. Results are checked in three places: the reply or
// error with its HTTP status, the stored rows, and the audit events. Expected times are offsets
// from kNow, and a test that needs time to pass moves the clock itself.
class SmsChallengeTest : public SmsDbTest {
protected:
    // Starts an SMS challenge for a fresh user; the pending reply.
    QJsonObject start(const AuthUser& user, const QString& sourceIp = QStringLiteral("10.1.1.1"))
    {
        // The mobile number is passed with blanks around it, so each test that uses this helper
        // also goes through the trimming. Failures are recorded with EXPECT because the function
        // returns a value; after one, the reply may be empty.
        QJsonObject reply;
        QString err;
        int status = 0;
        EXPECT_TRUE(mfa().startSmsChallenge(user, QStringLiteral(" 13800138000 "), sourceIp, &reply, &err, &status))
            << err.toStdString();
        EXPECT_EQ(status, 200);
        return reply;
    }
    QVariant column(const QString& challengeId, const char* name)
    {
        // A column name cannot be bound as a parameter, so it is pasted into the statement;
        // callers pass literals. An unknown challenge id gives an invalid QVariant, for which
        // isNull() is true just as for a NULL column.
        return scalar(QStringLiteral("SELECT %1 FROM auth_mfa_challenge WHERE challenge_id=?").arg(QLatin1String(name)),
                      {challengeId});
    }
    // A code that is not the right one.
    static QString wrong(const QString& code)
    {
        // Derived from the right code so that the two cannot coincide: 482913 gives 000000, and
        // 000000 gives 000001.
        return code == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    }
};

// Follows one start through its four traces: the reply, the message at the provider, the challenge
// row, and the rate and audit rows.
TEST_F(SmsChallengeTest, StartStoresOnlyTheKeyedHashAndRepliesPending)
{
    const AuthUser user = smsUser(QStringLiteral("alice"));
    const QJsonObject reply = start(user);

    const QString id = reply.value(QStringLiteral("challengeId")).toString();
    EXPECT_EQ(id.size(), 22);
    // The whole object is compared, so an additional field, such as the code itself, would fail
    // the test. With the clock at kNow, the code runs out after 300 seconds and may be resent
    // after 60.
    EXPECT_EQ(reply, (QJsonObject{{QStringLiteral("state"), QStringLiteral("mfaRequired")},
                                  {QStringLiteral("challengeId"), id},
                                  {QStringLiteral("username"), QStringLiteral("alice")},
                                  {QStringLiteral("corpId"), QStringLiteral("C1")},
                                  {QStringLiteral("methods"), QJsonArray{QStringLiteral("sms")}},
                                  {QStringLiteral("method"), QStringLiteral("sms")},
                                  {QStringLiteral("provider"), QStringLiteral("aliyun")},
                                  {QStringLiteral("maskedMobile"), QStringLiteral("138****8000")},
                                  {QStringLiteral("expiresAt"), kNow + 300},
                                  {QStringLiteral("nextResendAt"), kNow + 60}}));

    ASSERT_EQ(stub->receivedCount(), 1);
    EXPECT_EQ(stub->received().first().failure, QString());
    // The number was handed in with blanks around it; both the provider and the challenge row must
    // get it trimmed.
    EXPECT_EQ(stub->received().first().params.value(QStringLiteral("PhoneNumbers")), QStringLiteral("13800138000"));
    const QString code = lastSentCode();
    // The expected value is recomputed from the code the provider received, keyed with the session
    // pepper. A row holding the plain code or an unkeyed hash would not match.
    EXPECT_EQ(column(id, "code_hash").toByteArray(), hmacSha256(config.auth.sessionPepper, code.toUtf8()));
    EXPECT_EQ(column(id, "mobile").toString(), QStringLiteral("13800138000"));
    EXPECT_EQ(column(id, "source_ip").toString(), QStringLiteral("10.1.1.1"));
    EXPECT_EQ(column(id, "max_attempts").toInt(), 5);
    EXPECT_EQ(column(id, "tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(column(id, "provider_id").toString(), QStringLiteral("aliyun"));

    // One start counts once in each of three separate scopes: the user, the mobile number and the
    // source address.
    EXPECT_EQ(rateCount(QStringLiteral("user"), QString::number(user.userId)), 1);
    EXPECT_EQ(rateCount(QStringLiteral("mobile"), QStringLiteral("13800138000")), 1);
    EXPECT_EQ(rateCount(QStringLiteral("ip"), QStringLiteral("10.1.1.1")), 1);
    const QStringList sent = lastAudit(QStringLiteral("mfa.sms.send"));
    // Guards the indexing below, where entry 1 is the outcome and entry 4 the details as JSON
    // text. The details are compared as a whole, so they must carry the masked number and neither
    // the full number nor the code.
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(sent[1], QStringLiteral("success"));
    EXPECT_EQ(QJsonDocument::fromJson(sent[4].toUtf8()).object(),
              (QJsonObject{{QStringLiteral("challengeId"), id},
                           {QStringLiteral("provider"), QStringLiteral("aliyun")},
                           {QStringLiteral("maskedMobile"), QStringLiteral("138****8000")}}));
}

// Checks the complete login reply, then that its token really authenticates, and last that the
// same code cannot be used twice.
TEST_F(SmsChallengeTest, RightCodeIssuesOneSessionOnce)
{
    const AuthUser user = smsUser(QStringLiteral("bob"));
    // The blanks are there on purpose: the reply must show the display name trimmed, both at the
    // top level and inside the user object.
    run(QStringLiteral("UPDATE app_user SET display_name='  Bob B.  ' WHERE id=?"), {user.userId});
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();

    QString err;
    int status = 0;
    const QJsonObject reply = verify(id, lastSentCode(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QString token = reply.value(QStringLiteral("token")).toString();
    EXPECT_EQ(token.size(), 64);
    // The same token is returned under two keys, so a client may read either one.
    EXPECT_EQ(reply.value(QStringLiteral("jwt")).toString(), token);
    EXPECT_EQ(reply.value(QStringLiteral("sessionId")).toString().size(), 22);
    // Pins the number of top-level fields, so a field added to or dropped from the reply fails
    // here even though not all of them are compared one by one.
    EXPECT_EQ(reply.size(), 16);
    EXPECT_EQ(reply.value(QStringLiteral("tenantId")).toString(), QString::number(tenantId));
    EXPECT_EQ(reply.value(QStringLiteral("displayName")).toString(), QStringLiteral("Bob B."));
    EXPECT_TRUE(reply.value(QStringLiteral("roles")).isArray());
    EXPECT_TRUE(reply.value(QStringLiteral("permissions")).isArray());
    // Ids are sent as decimal strings here, while status stays a JSON number; comparing the whole
    // object makes that difference count.
    EXPECT_EQ(reply.value(QStringLiteral("user")).toObject(),
              (QJsonObject{{QStringLiteral("id"), QString::number(user.userId)},
                           {QStringLiteral("corpId"), QStringLiteral("C1")},
                           {QStringLiteral("tenantId"), QString::number(tenantId)},
                           {QStringLiteral("username"), QStringLiteral("bob")},
                           {QStringLiteral("displayName"), QStringLiteral("Bob B.")},
                           {QStringLiteral("role"), QStringLiteral("user")},
                           {QStringLiteral("actorType"), QStringLiteral("tenant")},
                           {QStringLiteral("status"), 0}}));

    AuthUser caller;
    // Uses the token as a client would, through a bearer header, which proves that the stored
    // session belongs to the token handed out.
    ASSERT_TRUE(auth().authenticateBearer(bearer(token), &caller, &err)) << err.toStdString();
    EXPECT_EQ(caller.userId, user.userId);
    // Consuming the challenge and recording the login use the same clock value, so both columns
    // must equal kNow exactly.
    EXPECT_EQ(column(id, "consumed_at").toLongLong(), kNow);
    EXPECT_EQ(scalar(QStringLiteral("SELECT last_login_at FROM app_user WHERE id=?"), {user.userId}).toLongLong(),
              kNow);

    // The login event first, then the SMS success, both from the challenge's source address.
    QSqlQuery q = run(QStringLiteral("SELECT event_type, source_ip, details_json FROM audit_event WHERE event_type IN "
                                     "('login.session_issued','mfa.sms.verify.success') ORDER BY id"));
    // Rows come back in insertion order. The final check that no row follows also rules out a
    // duplicate of either event.
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("login.session_issued"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("10.1.1.1"));
    EXPECT_EQ(QJsonDocument::fromJson(q.value(2).toString().toUtf8()).object(),
              (QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("mfa")},
                           {QStringLiteral("method"), QStringLiteral("sms")}}));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("mfa.sms.verify.success"));
    EXPECT_FALSE(q.next());

    // Repeats the verification with the code that was right a moment ago. The consumed challenge
    // must refuse it with its own error, and the session count below must stay at one.
    EXPECT_TRUE(verify(id, lastSentCode(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("challenge_consumed"));
    EXPECT_EQ(status, 401);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {user.userId}).toInt(), 1);
}

// With max_attempts at 5, wrong codes 1 to 4 leave the challenge open and the fifth closes it.
TEST_F(SmsChallengeTest, FifthWrongCodeClosesTheChallenge)
{
    const AuthUser user = smsUser(QStringLiteral("carol"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QString code = lastSentCode();
    QString err;
    int status = 0;
    for (int i = 1; i <= 4; ++i) {
        verify(id, wrong(code), &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code")) << i;
        EXPECT_EQ(status, 401);
    }
    // Checked between the fourth and the fifth guess, so that closing one guess too early is
    // noticed.
    EXPECT_TRUE(column(id, "failed_at").isNull());
    // This guess raises attempt_count to 5, the limit. It gets a different error from the four
    // before it and stamps failed_at.
    verify(id, wrong(code), &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_attempts_exceeded"));
    EXPECT_EQ(column(id, "failed_at").toLongLong(), kNow);
    EXPECT_EQ(column(id, "attempt_count").toInt(), 5);

    // The right code comes too late: the closed state is reported, not a match.
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_failed"));
    EXPECT_EQ(status, 401);
    // Four ordinary wrong guesses, the one that closed the challenge and the try after closing
    // make 4 + 1 + 1 = 6 events.
    EXPECT_EQ(auditCount(QStringLiteral("mfa.sms.verify.failure")), 6);
    EXPECT_EQ(lastAudit(QStringLiteral("mfa.sms.verify.failure")).value(0), QStringLiteral("challenge_failed"));
}

// Malformed or unknown input must be turned away without costing the owner of an open challenge
// one of the five guesses.
TEST_F(SmsChallengeTest, RefusalsBeforeTheCodeIsLookedAt)
{
    const AuthUser user = smsUser(QStringLiteral("dave"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    // A missing id, a missing code and a code of blanks alone are bad requests with 400. An id
    // that matches no challenge is an authentication failure with 401; its code is a JSON number,
    // which is accepted as present.
    const struct {
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {QJsonObject(), "missing_challenge", 400},
        {QJsonObject{{QStringLiteral("challengeId"), id}}, "missing_challenge", 400},
        {QJsonObject{{QStringLiteral("challengeId"), id}, {QStringLiteral("code"), QStringLiteral("  ")}},
         "missing_challenge", 400},
        {QJsonObject{{QStringLiteral("challengeId"), QStringLiteral("nope")}, {QStringLiteral("code"), 123456}},
         "invalid_challenge", 401},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        EXPECT_TRUE(mfa().challenge(c.body, &err, &status).isEmpty());
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        EXPECT_EQ(status, c.status);
    }
    // Neither an audit event nor an attempt may come from these four requests.
    EXPECT_EQ(auditCount(QStringLiteral("mfa.sms.verify.failure")), 0);
    EXPECT_EQ(column(id, "attempt_count").toInt(), 0);

    // A code sent as a JSON number loses its leading zeros.
    EXPECT_EQ(mfaBodyText(QJsonObject{{QStringLiteral("c"), 12345}}, QStringLiteral("c")), QStringLiteral("12345"));
    // Numbers are cut toward zero rather than rounded, so -7.9 becomes -7 and not -8.
    EXPECT_EQ(mfaBodyText(QJsonObject{{QStringLiteral("c"), -7.9}}, QStringLiteral("c")), QStringLiteral("-7"));
    // Values that are neither text nor number count as empty text, which a request then reports as
    // missing. The comparison does not tell a null QString from an empty one.
    EXPECT_EQ(mfaBodyText(QJsonObject{{QStringLiteral("c"), true}}, QStringLiteral("c")), QString());
    EXPECT_EQ(mfaBodyText(QJsonObject{{QStringLiteral("c"), QJsonArray{1}}}, QStringLiteral("c")), QString());
}

// Pins the boundary: a code is good while the clock is below expiresAt and refused once the clock
// equals it.
TEST_F(SmsChallengeTest, CodeExpiresAtExpiresAt)
{
    const AuthUser user = smsUser(QStringLiteral("erin"));
    const QString early = start(user).value(QStringLiteral("challengeId")).toString();
    const QString earlyCode = lastSentCode();
    // Two challenges are needed because a successful verification consumes its challenge. That the
    // first still verifies shows that a second start for the same user does not cancel it.
    const QString late = start(user).value(QStringLiteral("challengeId")).toString();
    const QString lateCode = lastSentCode();

    QString err;
    int status = 0;
    // Expiry is at kNow + 300, so 299 is the last second that passes and 300 the first that fails.
    setMfaClockForTesting(kNow + 299);
    verify(early, earlyCode, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    setMfaClockForTesting(kNow + 300);
    EXPECT_TRUE(verify(late, lateCode, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("challenge_expired"));
    EXPECT_EQ(status, 401);
    // Running out of time is audited under its own event type; the count below shows that it is
    // not also booked as a wrong code.
    EXPECT_EQ(lastAudit(QStringLiteral("mfa.sms.expired")).value(0), QStringLiteral("challenge_expired"));
    EXPECT_EQ(auditCount(QStringLiteral("mfa.sms.verify.failure")), 0);
}

// Covers a resend just before and exactly at the end of the cooldown, and what it renews: the code
// and both times, but not the guesses already spent.
TEST_F(SmsChallengeTest, ResendHonoursTheCooldownAndReplacesTheCode)
{
    const AuthUser user = smsUser(QStringLiteral("frank"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QString oldCode = lastSentCode();
    QString err;
    int status = 0;
    // One guess is spent before the resend, so that a reset of the counter would show afterwards.
    verify(id, wrong(oldCode), &err, &status);
    ASSERT_EQ(column(id, "attempt_count").toInt(), 1);

    const QJsonObject body{{QStringLiteral("challengeId"), id}};
    // One second short of the 60 second cooldown.
    setMfaClockForTesting(kNow + 59);
    EXPECT_TRUE(mfa().requestChallenge(body, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("mfa_resend_cooldown"));
    EXPECT_EQ(status, 429);
    // The cooldown refusal comes before the rate counters are raised and before anything is sent,
    // so both still show just the original start.
    EXPECT_EQ(rateCount(QStringLiteral("user"), QString::number(user.userId)), 1);
    EXPECT_EQ(stub->receivedCount(), 1);

    // The cooldown ends at exactly kNow + 60; equality is enough for a resend.
    setMfaClockForTesting(kNow + 60);
    const QJsonObject reply = mfa().requestChallenge(body, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // Both times are counted from the moment of the resend: 60 + 300 = 360 for expiry and 60 + 60
    // = 120 for the next resend.
    EXPECT_EQ(reply.value(QStringLiteral("expiresAt")).toInteger(), kNow + 360);
    EXPECT_EQ(reply.value(QStringLiteral("nextResendAt")).toInteger(), kNow + 120);
    EXPECT_EQ(reply.value(QStringLiteral("maskedMobile")).toString(), QStringLiteral("138****8000"));
    EXPECT_EQ(reply.value(QStringLiteral("challengeId")).toString(), id);
    ASSERT_EQ(stub->receivedCount(), 2);
    EXPECT_EQ(stub->received().last().failure, QString());
    const QString newCode = lastSentCode();
    EXPECT_EQ(column(id, "attempt_count").toInt(), 1) << "a resend keeps the wrong guesses made so far";
    EXPECT_EQ(rateCount(QStringLiteral("user"), QString::number(user.userId)), 2);
    EXPECT_EQ(rateCount(QStringLiteral("ip"), QStringLiteral("10.1.1.1")), 1);  // no address check on a resend

    // Two random codes can be equal by chance. The old code would then be the right one and
    // consume the challenge, so this part is skipped in that case.
    if (newCode != oldCode) {
        verify(id, oldCode, &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code"));
    }
    // At most two of the five guesses have been spent by now, so the new code must still be
    // accepted.
    verify(id, newCode, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
}

// However often the code is resent, one challenge allows max_attempts wrong guesses in all.
TEST_F(SmsChallengeTest, ResendsDoNotBuyMoreGuesses)
{
    // Without a cooldown the resends below work while the clock stands still.
    config.auth.sms.resendCooldownSeconds = 0;
    const AuthUser user = smsUser(QStringLiteral("gabe"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QJsonObject body{{QStringLiteral("challengeId"), id}};
    QString err;
    int status = 0;
    // Each round spends one guess and then fetches a new code. After round 3, for instance, the
    // counter must read 3 even though three resends have replaced the code.
    for (int guess = 1; guess <= 4; ++guess) {
        // The wrong code is derived from the latest code sent, since a value that was wrong for an
        // earlier code might match the new one.
        verify(id, wrong(lastSentCode()), &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code")) << guess;
        mfa().requestChallenge(body, &err, &status);
        ASSERT_EQ(status, 200) << err.toStdString();
        EXPECT_EQ(column(id, "attempt_count").toInt(), guess);
    }
    const QString code = lastSentCode();
    // The fifth wrong guess overall, though the first against this particular code, and still the
    // one that closes the challenge.
    verify(id, wrong(code), &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_attempts_exceeded"));
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_failed")) << "the right code no longer helps";
    // The start and four resends have already used the five sends a user is allowed. That the
    // answer is challenge_failed and not mfa_rate_limited shows that the closed state is looked at
    // before the rate limit.
    mfa().requestChallenge(body, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_failed"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);
}

// A start without cooldown stores NULL and replies 0 for the next resend time, whereas a resend
// stores its own time plus zero.
TEST_F(SmsChallengeTest, ZeroCooldownAllowsImmediateResend)
{
    config.auth.sms.resendCooldownSeconds = 0;
    const AuthUser user = smsUser(QStringLiteral("gina"));
    const QJsonObject reply = start(user);
    const QString id = reply.value(QStringLiteral("challengeId")).toString();
    EXPECT_EQ(reply.value(QStringLiteral("nextResendAt")).toInteger(), 0);
    EXPECT_TRUE(column(id, "next_resend_at").isNull());
    QString err;
    int status = 0;
    // The second round matters: next_resend_at then equals the current time, and a resend must
    // still be allowed.
    for (int i = 0; i < 2; ++i) {
        mfa().requestChallenge(QJsonObject{{QStringLiteral("challengeId"), id}}, &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
        EXPECT_EQ(column(id, "next_resend_at").toLongLong(), kNow);
    }
}

// A resend that the provider refuses is treated differently from a start that it refuses: the
// challenge stays open, while a failed start is closed.
TEST_F(SmsChallengeTest, FailedResendKeepsTheNewCodeOpenAndUnaudited)
{
    const AuthUser user = smsUser(QStringLiteral("hank"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QByteArray oldHash = column(id, "code_hash").toByteArray();
    // Counted after the start, whose own send event is thereby included, so that a single new
    // event of whatever type would show.
    const int eventsBefore = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt();
    stub->setMode(SmsProviderStub::Mode::Reject, QStringLiteral("isv.MOBILE_NUMBER_ILLEGAL"));
    // Past the cooldown, so that the refusal comes from the provider and not from the waiting
    // time.
    setMfaClockForTesting(kNow + 60);
    QString err;
    int status = 0;
    EXPECT_TRUE(mfa().requestChallenge(QJsonObject{{QStringLiteral("challengeId"), id}}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("sms_provider_rejected:isv.MOBILE_NUMBER_ILLEGAL"));
    EXPECT_EQ(status, 503);
    // The new hash is kept although the message was refused, so the earlier code no longer matches
    // the stored one.
    EXPECT_NE(column(id, "code_hash").toByteArray(), oldHash);
    EXPECT_TRUE(column(id, "failed_at").isNull());
    // The failed resend starts a new cooldown as well: 60 + 60 = 120 seconds after kNow.
    EXPECT_EQ(column(id, "next_resend_at").toLongLong(), kNow + 120);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), eventsBefore);
}

// Refusals of a start, each leaving exactly what it should behind.
TEST_F(SmsChallengeTest, StartRefusals)
{
    // One user serves for the whole sequence. The first two refusals leave no rate rows, so only
    // the three provider failures count, which stays below the limit of five.
    const AuthUser user = smsUser(QStringLiteral("ivan"));
    QJsonObject reply;
    QString err;
    int status = 0;

    // A number made of blanks alone is the same as no number. This is a refusal with 403 and has
    // its own audit event.
    EXPECT_FALSE(mfa().startSmsChallenge(user, QStringLiteral("  "), QStringLiteral("10.0.0.1"), &reply, &err,
                                         &status));
    EXPECT_EQ(err, QStringLiteral("sms_mobile_missing"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(auditCount(QStringLiteral("mfa.sms.missing_mobile")), 1);

    // Takes away one required provider setting; the refusal that follows must come before a
    // challenge row, a rate row or a request to the provider exists.
    config.auth.sms.aliyun.signName.clear();
    EXPECT_FALSE(mfa().startSmsChallenge(user, QStringLiteral("13800138000"), QStringLiteral("10.0.0.1"), &reply,
                                         &err, &status));
    EXPECT_EQ(err, QStringLiteral("sms_provider_unconfigured"));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(lastAudit(QStringLiteral("mfa.sms.provider_failure")).value(0),
              QStringLiteral("sms_provider_unconfigured"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_rate_limit")).toInt(), 0);
    EXPECT_EQ(stub->receivedCount(), 0);
    // Put back so that the cases below reach the provider instead of stopping at the missing
    // setting.
    config.auth.sms.aliyun.signName = QStringLiteral("sig");

    // Three ways the provider can fail once it has been contacted: it refuses with a code of its
    // own, it answers with something that is not JSON, or it does not answer. All three give 503,
    // and the error text tells them apart.
    const struct {
        SmsProviderStub::Mode mode;
        const char* code;
    } failures[] = {
        {SmsProviderStub::Mode::Reject, "sms_provider_rejected:isv.BUSINESS_LIMIT_CONTROL"},
        {SmsProviderStub::Mode::NotJson, "sms_provider_rejected:bad_response"},
        {SmsProviderStub::Mode::NoAnswer, "sms_provider_timeout"},
    };
    // Must loop by reference: the address of f is used below to work out its index in the array.
    for (const auto& f : failures) {
        stub->setMode(f.mode);
        // Only the provider that never answers is given the short wait: an answer from the stub's thread can take
        // longer than that on a loaded machine, and would be taken for a time-out.
        setSmsProviderTimeoutForTesting(f.mode == SmsProviderStub::Mode::NoAnswer ? 200 : 0);
        EXPECT_FALSE(mfa().startSmsChallenge(user, QStringLiteral("13800138000"), QStringLiteral("10.0.0.1"), &reply,
                                             &err, &status));
        EXPECT_EQ(err, QString::fromLatin1(f.code));
        EXPECT_EQ(status, 503);
        EXPECT_EQ(lastAudit(QStringLiteral("mfa.sms.provider_failure")).value(0), QString::fromLatin1(f.code));
        // Each failed start leaves its challenge behind, marked as failed. The pointer difference
        // is the zero-based index, so the expected counts are 1, 2 and 3.
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE failed_at=?"), {kNow}).toInt(),
                  int(&f - failures) + 1);
    }
    // A code that was not delivered must not leave a challenge that could still be verified.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE failed_at IS NULL")).toInt(), 0);
}

// The user's limit is five starts. User and mobile number are the same in all six calls, so both
// counters climb together until the user scope refuses.
TEST_F(SmsChallengeTest, SixthStartOfOneUserIsRateLimited)
{
    config.auth.sms.provider = QStringLiteral("devLog");
    const AuthUser user = smsUser(QStringLiteral("judy"));
    QJsonObject reply;
    QString err;
    int status = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(mfa().startSmsChallenge(user, QStringLiteral("13800138000"), QString(), &reply, &err, &status));
    EXPECT_FALSE(mfa().startSmsChallenge(user, QStringLiteral("13800138000"), QString(), &reply, &err, &status));
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(status, 429);
    // Refused for the user, so not counted for the mobile number; no address, so no address row at all.
    EXPECT_EQ(rateCount(QStringLiteral("user"), QString::number(user.userId)), 6);
    EXPECT_EQ(rateCount(QStringLiteral("mobile"), QStringLiteral("13800138000")), 5);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_rate_limit WHERE scope='ip'")).toInt(), 0);
    // A refused start creates no challenge, so the five accepted ones are all there is.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge")).toInt(), 5);
}

// Each start uses another user and another number, so those two scopes stay at one and the address
// alone can reach its limit of twenty.
TEST_F(SmsChallengeTest, TwentyFirstStartFromOneAddressIsRateLimited)
{
    config.auth.sms.provider = QStringLiteral("devLog");
    QJsonObject reply;
    QString err;
    int status = 0;
    for (int i = 0; i < 21; ++i) {
        // Pads the counter to eight digits after the prefix, so 7 gives 13900000007, an
        // eleven-digit number that no other round uses.
        const QString mobile = QStringLiteral("139%1").arg(i, 8, 10, QLatin1Char('0'));
        const AuthUser user = smsUser(QStringLiteral("user%1").arg(i), mobile);
        const bool ok =
            mfa().startSmsChallenge(user, mobile, QStringLiteral("192.0.2.9"), &reply, &err, &status);
        // Rounds 0 to 19 are the twenty allowed starts, and round 20 is the twenty-first. After
        // the loop err and status hold the result of that last round.
        EXPECT_EQ(ok, i < 20) << i << " " << err.toStdString();
    }
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(status, 429);
    QSqlQuery q = run(QStringLiteral("SELECT source_ip, details_json FROM audit_event WHERE "
                                     "event_type='mfa.sms.rate_limited'"));
    // Exactly one event is expected, and its details must name the scope that refused.
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("192.0.2.9"));
    EXPECT_EQ(QJsonDocument::fromJson(q.value(1).toString().toUtf8()).object().value(QStringLiteral("scope")),
              QJsonValue(QStringLiteral("ip")));
    EXPECT_FALSE(q.next());
}

// The code is right in each of these tries, so a refusal can come only from the state of the
// account, the tenant or the credentials.
TEST_F(SmsChallengeTest, CredentialChangeOrDisabledAccountRefusesTheChallenge)
{
    const AuthUser user = smsUser(QStringLiteral("kate"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QString code = lastSentCode();
    const int eventsBefore = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt();
    QString err;
    int status = 0;

    run(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {user.userId});
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("user_disabled"));
    EXPECT_EQ(status, 403);
    // Each change is undone before the next, so that a refusal has a single cause.
    run(QStringLiteral("UPDATE app_user SET status=0 WHERE id=?"), {user.userId});

    // A disabled tenant is answered with the general invalid_challenge, unlike a disabled user,
    // who gets an error and a status of his own.
    run(QStringLiteral("UPDATE tenant_corp SET status=1 WHERE id=?"), {tenantId});
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("invalid_challenge"));
    run(QStringLiteral("UPDATE tenant_corp SET status=0 WHERE id=?"), {tenantId});

    // The challenge belongs to the credential version it was started with. Raising the version, as
    // a credential change does, makes it useless for verifying and for resending.
    run(QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {user.userId});
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
    EXPECT_EQ(status, 401);
    // Moves past the 60 second cooldown, which would otherwise be a second possible reason for
    // refusing the resend.
    setMfaClockForTesting(kNow + 60);
    mfa().requestChallenge(QJsonObject{{QStringLiteral("challengeId"), id}}, &err, &status);
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
    // None of the four refusals adds an audit event, and the check below shows that none has led
    // to a session.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), eventsBefore);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);
}

TEST_F(SmsChallengeTest, DevLogChallengeIsLoggedVerifiedButNeverResent)
{
    config.auth.sms.provider = QStringLiteral("devLog");
    // Neither this switch nor the shorter lifetime below may affect the development challenge.
    config.auth.sms.enabled = false;
    config.auth.sms.challengeTtlSeconds = 30;  // the development challenge keeps its fixed 300 s
    const AuthUser user = smsUser(QStringLiteral("liam"));
    QString id;
    QString err;
    {
        SmsLogCapture log;
        ASSERT_TRUE(mfa().startDevLogChallenge(user, &id, &err)) << err.toStdString();
        const QStringList lines = SmsLogCapture::matching(QtInfoMsg, QStringLiteral("mfa devLog challengeId="));
        ASSERT_EQ(lines.size(), 1);
        // Anchored at both ends, so the line may hold nothing beyond these three values. Group 1
        // is the challenge id and group 2 the code, which the test can learn only from this line.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^mfa devLog challengeId=(\\S+) code=(\\d{6}) user=liam$"))
                .match(lines.first());
        ASSERT_TRUE(m.hasMatch()) << lines.first().toStdString();
        EXPECT_EQ(m.captured(1), id);
        EXPECT_EQ(column(id, "expires_at").toLongLong(), kNow + 300);
        // There is no number to send to and no address to count, and since a resend is not
        // offered, no time for one either.
        EXPECT_TRUE(column(id, "mobile").isNull());
        EXPECT_TRUE(column(id, "source_ip").isNull());
        EXPECT_TRUE(column(id, "next_resend_at").isNull());

        int status = 0;
        // The refusal is about the method, with 400, and not about a cooldown, because this
        // challenge has none.
        mfa().requestChallenge(QJsonObject{{QStringLiteral("challengeId"), id}}, &err, &status);
        EXPECT_EQ(err, QStringLiteral("unsupported_mfa_method"));
        EXPECT_EQ(status, 400);
        // A wrong code is refused here just as with a sent code, and one such guess does not spoil
        // the right one that follows.
        verify(id, wrong(m.captured(2)), &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code"));
        verify(id, m.captured(2), &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
    }
    EXPECT_EQ(stub->receivedCount(), 0);
    // The whole course, including the refused resend and the wrong guess, leaves no mfa event. The
    // login event is still written and names devLog as its method.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'mfa.%'")).toInt(), 0);
    EXPECT_EQ(QJsonDocument::fromJson(lastAudit(QStringLiteral("login.session_issued")).value(4).toUtf8()).object(),
              (QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("mfa")},
                           {QStringLiteral("method"), QStringLiteral("devLog")}}));
}

// With a real provider configured the enrolment challenge is still made, but its code never reaches the log.
TEST_F(SmsChallengeTest, EnrolmentCodeStaysOutOfTheLogUnderARealProvider)
{
    config.auth.sms.enabled = false;
    // A precondition of the test: under the devLog provider the code would be logged, and the
    // checks below would be testing the wrong situation.
    ASSERT_EQ(config.auth.sms.provider, QStringLiteral("aliyun"));
    const AuthUser user = smsUser(QStringLiteral("lena"));
    QString id;
    QString err;
    SmsLogCapture log;
    ASSERT_TRUE(mfa().startDevLogChallenge(user, &id, &err)) << err.toStdString();
    EXPECT_FALSE(id.isEmpty());
    // The method stored is devLog even though the configured provider is aliyun; the provider
    // decides about logging, not about the kind of challenge.
    EXPECT_EQ(column(id, "method").toString(), QStringLiteral("devLog"));
    // Searches the whole captured text rather than one known line, so a code or id logged in some
    // other wording under the same key is found too.
    EXPECT_FALSE(SmsLogCapture::all().contains(QStringLiteral("code="))) << SmsLogCapture::all().toStdString();
    EXPECT_FALSE(SmsLogCapture::all().contains(id));
    EXPECT_EQ(stub->receivedCount(), 0);
}

// A session nobody can hold (its access lists could not be read) is revoked, not left live.
TEST_F(SmsChallengeTest, SessionIsRevokedWhenTheAccessListsFail)
{
    const AuthUser user = smsUser(QStringLiteral("mona"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    // Makes the query for the access lists fail while the tables needed for the challenge and the
    // session still work. The database belongs to this test alone, so the name is not put back.
    run(QStringLiteral("ALTER TABLE user_role RENAME TO user_role_gone"));
    QString err;
    int status = 0;
    EXPECT_TRUE(verify(id, lastSentCode(), &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    // Only the fixed prefix is compared, as the text after the colon varies with the cause.
    EXPECT_TRUE(err.startsWith(QStringLiteral("permission_query_failed:"))) << err.toStdString();
    // The challenge stays consumed despite the error, so the same code cannot be tried again and
    // the user has to start anew.
    EXPECT_FALSE(column(id, "consumed_at").isNull());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"),
                     {user.userId})
                  .toInt(),
              0);
}

// Both requests read the open challenge before either consumes it: exactly one session, the other refused.
TEST_F(SmsChallengeTest, TwoCorrectVerificationsAtOnceIssueOneSession)
{
    const AuthUser user = smsUser(QStringLiteral("nina"));
    const QString id = start(user).value(QStringLiteral("challengeId")).toString();
    const QString code = lastSentCode();
    // Rendezvous of the two verifications after their code matched; gives up after a while so that a broken
    // run fails instead of hanging.
    std::mutex mutex;
    // Wakes the verification that arrived first once the second has matched its code as well.
    std::condition_variable cv;
    int matched = 0;
    // Runs on both verifying threads. The first to arrive raises matched to 1 and waits, releasing
    // the lock; the second raises it to 2 and wakes it. From there both go on to consume the same
    // challenge.
    setMfaVerifyHookForTesting([&]() {
        std::unique_lock lock(mutex);
        ++matched;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&]() { return matched >= 2; });
    });

    // Each thread writes only to its own element, and the results are read after both joins, so no
    // lock is needed for them.
    QString errs[2];
    int statuses[2] = {0, 0};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i]() {
            {
                // A Qt database connection may be used only in the thread that created it, so each
                // thread opens its own. The inner block ends the object's life before the thread's
                // connections are released.
                VyrnDb own(config);
                // If opening fails, the status stays 0 and the error text is kept, so the checks
                // after the joins report the cause.
                if (own.open(&errs[i]))
                    VyrnMfaService(config, own.database())
                        .challenge(QJsonObject{{QStringLiteral("challengeId"), id}, {QStringLiteral("code"), code}},
                                   &errs[i], &statuses[i]);
            }
            VyrnDb::releaseThreadConnections();
        });
    }
    // Both threads must have ended before the results are read and before the locals captured by
    // the hook go away.
    for (auto& t : threads)
        t.join();
    // The hook refers to mutex, cv and matched on this stack frame, so it has to be removed before
    // the test returns.
    setMfaVerifyHookForTesting({});

    // Either thread may win. If neither got 200, index 1 is taken and the next check fails,
    // printing its error.
    const int winner = statuses[0] == 200 ? 0 : 1;
    EXPECT_EQ(statuses[winner], 200) << errs[winner].toStdString();
    EXPECT_EQ(statuses[1 - winner], 401);
    // The loser found the challenge open when it read it and is refused only when it tries to
    // consume it. It therefore gets this error and not challenge_consumed, which a later request
    // would see.
    EXPECT_EQ(errs[1 - winner], QStringLiteral("session_credentials_changed"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {user.userId}).toInt(), 1);
    EXPECT_EQ(auditCount(QStringLiteral("login.session_issued")), 1);
}

// Samples the generator instead of comparing fixed values, since its codes are random.
TEST(SmsCode, SixZeroPaddedDigitsFromTheWholeRange)
{
    bool sawLeadingZero = false;
    for (int i = 0; i < 2000; ++i) {
        const QString code = generateMfaCode();
        ASSERT_EQ(code.size(), 6);
        // Compares against the ASCII range because QChar::isDigit would also accept digits of
        // other scripts.
        for (const QChar c : code)
            ASSERT_TRUE(c >= QLatin1Char('0') && c <= QLatin1Char('9')) << code.toStdString();
        // Remembers whether at least one code began with 0. With a tenth of the codes doing so,
        // the chance of seeing none in 2000 is 0.9 to the power 2000, far too small to make the
        // test fail by accident.
        sawLeadingZero = sawLeadingZero || code.startsWith(QLatin1Char('0'));
    }
    // About 200 of 2000 codes start with 0; none would if the padding were lost.
    EXPECT_TRUE(sawLeadingZero);
}

}  // namespace
