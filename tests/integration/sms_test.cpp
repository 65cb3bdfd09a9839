// The SMS second factor of the real zulvas-drogon, with its provider endpoint on the loopback provider stand-in:
// enabling SMS in the tenant policy, login answered with a challenge, the signed provider request, verification
// into a session, resend with its cooldown, a password change closing the challenge, provider refusals and send
// limits, and the development provider that only logs the code.
#include "support/login_support.h"
#include "support/sms_provider_stub.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace sms_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;
using zulvas_test::SmsProviderStub;

using server_api::kLogin;
using server_api::kCurrent;
using server_api::kRequired;
// Drives logins, code checks and resends over HTTP against a running server, while a local stub
// plays the SMS provider and records what it was sent. The fixture points the configuration at the
// stub, adds alice with a mobile number and starts the server; each test then switches SMS on
// through the policy request. The codes come from the stub's last recorded request, or from the
// log for the logging provider. Tests also read and edit the server's database directly, to check
// audit rows and to skip waiting times. Two tests stop the server to read its log and start it
// again on the same data.
constexpr char kResend[] = "/api/public/v2/identity-session/auth-challenges/create-mfa-challenge";
constexpr char kMfaVerify[] = "/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge";
constexpr char kAuthVerify[] = "/api/public/v2/identity-session/auth-challenges/verify-auth-challenge";
constexpr char kPolicyUpdate[] = "/api/v2/organization-access/account-security-policy/update";
constexpr char kKeyId[] = "LTAI-integration";
constexpr char kSecret[] = "integration-secret";
// The password must stay equal to the one SetUp gives alice, and the password change test repeats
// it as the old one.
constexpr char kAliceLogin[] = R"({"username":"alice","passwd":"Alice-pass1"})";

// Owns the stub, the server and alice's id for one test. A derived fixture changes the provider by
// overriding provider() and keeps the rest of the set-up.
class SmsIntegration : public ::testing::Test {
protected:
    virtual QString provider() const { return QStringLiteral("aliyun"); }

    void SetUp() override
    {
        httptest::ensureQtApp();
        QString err;
        // The stub has to run before the configuration is written, because its endpoint goes into
        // that file.
        ASSERT_TRUE(stub.start(&err)) << err.toStdString();
        std::string failure;
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        ASSERT_TRUE(configureSms());
        aliceId = server.addUser(QStringLiteral("alice"), QStringLiteral("Alice-pass1"));
        ASSERT_GT(aliceId, 0);
        // Every active account holds a valid number, so the policy may turn SMS on.
        scalar(QStringLiteral("UPDATE app_user SET mobile='13800138000' WHERE username='alice'"));
        // This covers the accounts other than alice, the boot administrator among them.
        scalar(QStringLiteral("UPDATE app_user SET mobile='13900139000' WHERE username<>'alice'"));
        // Comes last: the configuration, the account and the numbers are in place before the
        // server reads any of them.
        ASSERT_TRUE(server.start(&failure)) << failure;
    }

    // Reads the file that initialise() wrote, adds the SMS keys and writes it back, so it belongs
    // between initialise() and start(). An unreadable file or a failed write gives false.
    bool configureSms()
    {
        QFile file(server.configPath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.enabled"), true);
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.provider"), provider());
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.accessKeyId"), QString::fromLatin1(kKeyId));
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.accessKeySecret"),
                                    QString::fromLatin1(kSecret));
        // The space and the Chinese characters are deliberate input for the URL encoding that the
        // first test checks.
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.signName"), QStringLiteral("云盾 登录"));
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.templateCode"), QStringLiteral("SMS_42"));
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.aliyun.endpoint"), stub.endpoint());
        // Send limits count per window aligned to the epoch: one window that spans every run (it ends in 2033) keeps
        // a test's sends from being split across two windows when it happens to run over a window's edge.
        zulvas_test::setConfigValue(config, QStringLiteral("auth.sms.rateLimitWindowSeconds"), 2000000000);
        return !zulvas_test::writeConfigJson(server.configPath(), config).isEmpty();
    }

    using Reply = httptest::ApiReply;
    Reply call(const std::string& target, const std::string& body = {}, const QString& token = QString())
    {
        return httptest::apiCall(server.port(), "POST", target, body, token);
    }
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    static QJsonObject dataOf(const Reply& r) { return r.body.value("data").toObject(); }
    static std::string json(const QJsonObject& o)
    {
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    }
    static std::string verifyBody(const QString& id, const QString& code)
    {
        return json(QJsonObject{{"challengeId", id}, {"code", code}});
    }

    // Opens its own connection to the server's database file for one statement, which works for
    // updates as well as reads. A failing statement marks the test as failed but lets it continue.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server.dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return v;
    }
    // Stops the server; its standard error and every log file it wrote.
    QString stopAndReadLog()
    {
        // Stopping comes first, so the log files are read after the process has finished writing
        // them. A test that goes on must call server.start() again.
        QString text = QString::fromUtf8(server.process().stop().err);
        const QDir dir(server.process().logDir());
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }
    int events(const QString& type)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {type}).toInt();
    }

    // Turns SMS on in the tenant's policy through the administrator's own request.
    void enableSmsPolicy()
    {
        // The policy is still off at this login, so the answer carries a token at once and not a
        // challenge.
        const Reply admin = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
        ASSERT_EQ(admin.status, 200) << admin.raw;
        const Reply r = call(kPolicyUpdate, R"({"smsEnabled":true})", dataOf(admin).value("token").toString());
        ASSERT_EQ(r.status, 200) << r.raw;
    }

    // Logs alice in up to the challenge; the pending answer.
    QJsonObject loginToChallenge()
    {
        const Reply r = call(kLogin, kAliceLogin);
        // An ASSERT cannot be used in a function that returns a value, so a bad status is recorded
        // and the caller goes on with whatever data came back.
        EXPECT_EQ(r.status, 200) << r.raw;
        return dataOf(r);
    }

    // Holds the same key id and secret as the configuration, so both ends sign with the same
    // values. Declared before the server, it is destroyed after it and outlives the server's
    // requests.
    SmsProviderStub stub{QString::fromLatin1(kKeyId), QString::fromLatin1(kSecret)};
    LoginServer server;
    qint64 aliceId = 0;
};

TEST_F(SmsIntegration, LoginAnswersAChallengeThatVerifiesIntoOneSession)
{
    enableSmsPolicy();
    // Taken before the login, so the lower bounds below hold however long the request takes.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QJsonObject pending = loginToChallenge();
    const QString id = pending.value("challengeId").toString();
    EXPECT_EQ(id.size(), 22);
    EXPECT_EQ(pending.value("state").toString(), QStringLiteral("mfaRequired"));
    EXPECT_EQ(pending.value("method").toString(), QStringLiteral("sms"));
    EXPECT_EQ(pending.value("methods").toArray(), QJsonArray{QStringLiteral("sms")});
    EXPECT_EQ(pending.value("provider").toString(), QStringLiteral("aliyun"));
    EXPECT_EQ(pending.value("maskedMobile").toString(), QStringLiteral("138****8000"));
    EXPECT_EQ(pending.value("username").toString(), QStringLiteral("alice"));
    EXPECT_EQ(pending.value("corpId").toString(), server.corpId());
    EXPECT_GE(pending.value("expiresAt").toInteger(), before + 300);
    EXPECT_GE(pending.value("nextResendAt").toInteger(), before + 60);
    EXPECT_FALSE(pending.contains("token"));
    // The ten fields are the ones checked above, from challengeId to nextResendAt; one more field
    // in the answer fails here.
    EXPECT_EQ(pending.size(), 10);
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE event_type='login.mfa_pending'"))
                  .toString(),
              QStringLiteral("mfa_required"));
    EXPECT_EQ(events(QStringLiteral("mfa.sms.send")), 1);

    // Read without waiting: the login answer is expected only after the provider has been asked,
    // and asked once.
    ASSERT_EQ(stub.receivedCount(), 1);
    const SmsProviderStub::Received sent = stub.received().first();
    EXPECT_EQ(sent.failure, QString()) << sent.target.toStdString();
    EXPECT_EQ(sent.params.value("PhoneNumbers"), QStringLiteral("13800138000"));
    EXPECT_EQ(sent.params.value("SignName"), QStringLiteral("云盾 登录"));
    // The space must travel as %20 and not as a plus sign, and each UTF-8 byte is escaped, so 云
    // becomes %E4%BA%91. The closing ampersand shows that the value ends there.
    EXPECT_TRUE(sent.target.contains("SignName=%E4%BA%91%E7%9B%BE%20%E7%99%BB%E5%BD%95&"));
    const QString code = sent.code();

    // The code could itself be 000000; then 000001 serves as the wrong one.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    Reply r = call(kMfaVerify, verifyBody(id, wrong));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errOf(r), QStringLiteral("invalid_challenge_code"));

    // The wrong attempt went to the other verify route. Both routes work on the same challenge,
    // and one failed attempt must leave it usable.
    r = call(kAuthVerify, verifyBody(id, code));
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = dataOf(r);
    const QString token = data.value("token").toString();
    EXPECT_EQ(token.size(), 64);
    EXPECT_EQ(data.value("jwt").toString(), token);
    EXPECT_EQ(data.value("sessionId").toString().size(), 22);
    EXPECT_EQ(data.value("user").toObject().size(), 8);
    EXPECT_EQ(data.value("user").toObject().value("id").toString(), QString::number(aliceId));

    // The right code a second time is refused, and the session issued by the first use has to keep
    // working.
    r = call(kMfaVerify, verifyBody(id, code));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errOf(r), QStringLiteral("challenge_consumed"));
    EXPECT_EQ(call(kCurrent, {}, token).status, 200);

    LoginTestDb db(server.dbPath());
    // The inner query sorts by id before the names are joined, so the text shows the order of
    // writing: the session row precedes the success row.
    EXPECT_EQ(db.exec(QStringLiteral("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM audit_event "
                                     "WHERE user_id=? AND event_type IN ('login.session_issued',"
                                     "'mfa.sms.verify.success') ORDER BY id)"),
                      {aliceId})
                  .toString(),
              QStringLiteral("login.session_issued,mfa.sms.verify.success"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {aliceId}).toInt(), 1);
}

TEST_F(SmsIntegration, ResendWaitsForItsCooldownAndReplacesTheCode)
{
    enableSmsPolicy();
    const QString id = loginToChallenge().value("challengeId").toString();
    ASSERT_TRUE(stub.waitForRequests(1));
    const QString oldCode = stub.received().last().code();

    Reply r = call(kResend, json(QJsonObject{{"challengeId", id}}));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(errOf(r), QStringLiteral("mfa_resend_cooldown"));
    // The refusal must come before the provider is contacted, so the count stays at the login's
    // single message.
    EXPECT_EQ(stub.receivedCount(), 1);

    // Moves the cooldown one second into the past in the database, which saves waiting for about a
    // minute.
    scalar(QStringLiteral("UPDATE auth_mfa_challenge SET next_resend_at=strftime('%s','now')-1 WHERE challenge_id=?"),
           {id});
    r = call(kResend, json(QJsonObject{{"challengeId", id}}));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("challengeId").toString(), id);
    ASSERT_EQ(stub.receivedCount(), 2);
    EXPECT_EQ(stub.received().last().failure, QString());
    const QString newCode = stub.received().last().code();
    // Two random codes can be equal. The old code would then be valid and use up the challenge, so
    // the check runs only when they differ.
    if (newCode != oldCode) {
        r = call(kMfaVerify, verifyBody(id, oldCode));
        EXPECT_EQ(errOf(r), QStringLiteral("invalid_challenge_code"));
    }
    r = call(kMfaVerify, verifyBody(id, newCode));
    EXPECT_EQ(r.status, 200) << r.raw;
}

// A resend waiting on a provider that never answers holds no event-loop thread: liveness and other users' signed-in
// reads are answered while it waits. The guard is the provider's own time-out: every read must be answered before
// the hanging resend gives up.
TEST_F(SmsIntegration, HangingResendBlocksNobodyElse)
{
    // Signed in before SMS is switched on, so no second factor stands in the way of this session.
    const Reply admin = call(kLogin, R"({"username":"boot-admin","passwd":"Boot-pass1"})");
    ASSERT_EQ(admin.status, 200) << admin.raw;
    const QString adminToken = dataOf(admin).value("token").toString();
    ASSERT_FALSE(adminToken.isEmpty()) << admin.raw;
    enableSmsPolicy();
    const QString id = loginToChallenge().value("challengeId").toString();
    ASSERT_TRUE(stub.waitForRequests(1));
    scalar(QStringLiteral("UPDATE auth_mfa_challenge SET next_resend_at=strftime('%s','now')-1 WHERE challenge_id=?"),
           {id});

    // Switched only after the login's message has arrived; otherwise the login itself would hang
    // and there would be no challenge to resend.
    stub.setMode(SmsProviderStub::Mode::NoAnswer);
    std::atomic<bool> resendAnswered{false};
    Reply resend;
    std::thread waiting([&]() {
        resend = call(kResend, json(QJsonObject{{"challengeId", id}}));
        resendAnswered = true;
    });
    // Request 1 was the login's message, so the second one proves that the resend has reached the
    // provider before the reads begin.
    ASSERT_TRUE(stub.waitForRequests(2));  // the resend now waits on the provider
    int answeredMeanwhile = 0;
    // More reads than the server has event-loop threads.
    for (int i = 0; i < 12; ++i) {
        const Reply health = httptest::apiCall(server.port(), "GET", "/health");
        const Reply me = call(kCurrent, {}, adminToken);
        EXPECT_EQ(health.status, 200) << i;
        EXPECT_EQ(me.status, 200) << i << " " << me.raw;
        // The flag is read after both answers are in, so a pair counts only if the resend was
        // still open at that moment.
        if (health.status == 200 && me.status == 200 && !resendAnswered.load())
            ++answeredMeanwhile;
    }
    EXPECT_EQ(answeredMeanwhile, 12);
    // The reply is a plain object written by the other thread; it may be read only after this
    // join.
    waiting.join();
    EXPECT_EQ(resend.status, 503) << resend.raw;
    EXPECT_EQ(errOf(resend), QStringLiteral("sms_provider_timeout"));
}

TEST_F(SmsIntegration, PasswordChangeClosesTheOpenChallenge)
{
    enableSmsPolicy();
    const QString id = loginToChallenge().value("challengeId").toString();
    ASSERT_TRUE(stub.waitForRequests(1));
    scalar(QStringLiteral("UPDATE app_user SET must_change_password=1 WHERE id=?"), {aliceId});
    Reply r = call(kRequired, R"({"username":"alice","passwd":"Alice-pass1","newPasswd":"Alice-pass2",)"
                              R"("confirmPasswd":"Alice-pass2"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // One login was left waiting for its code, so one challenge is closed.
    EXPECT_EQ(dataOf(r).value("invalidatedChallengeCount").toInt(), 1);
    // The code is the right one, which shows that the password change and not a wrong code causes
    // the refusal.
    r = call(kMfaVerify, verifyBody(id, stub.received().last().code()));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(errOf(r), QStringLiteral("session_credentials_changed"));
}

TEST_F(SmsIntegration, ProviderRefusalsLimitsAndMissingNumbers)
{
    enableSmsPolicy();
    stub.setMode(SmsProviderStub::Mode::Reject);
    Reply r = call(kLogin, kAliceLogin);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errOf(r), QStringLiteral("sms_provider_rejected:isv.BUSINESS_LIMIT_CONTROL"));
    // The refused login leaves its challenge behind, marked as failed.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE failed_at IS NOT NULL")).toInt(), 1);

    stub.setMode(SmsProviderStub::Mode::HttpError);
    r = call(kLogin, kAliceLogin);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errOf(r), QStringLiteral("sms_provider_failed:403"));  // QNetworkReply::ServiceUnavailableError
    // The message is awaited before the server is stopped, so it is certain to be in the text read
    // next.
    ASSERT_TRUE(server.process().waitForStderr("sms aliyun request failed"));
    const QString log = stopAndReadLog();
    EXPECT_TRUE(log.contains(QStringLiteral("sms aliyun rejected code=isv.BUSINESS_LIMIT_CONTROL")))
        << log.toStdString();
    // These are parameter names of the signed request plus the two key values; finding one would
    // mean that request details reached the log.
    for (const char* secret : {"Signature", "AccessKeyId", "TemplateParam", kSecret, kKeyId})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret << " in " << log.toStdString();
    std::string failure;
    ASSERT_TRUE(server.start(&failure)) << failure;

    // Refused sends still count: five in this window already, the sixth is refused.
    stub.setMode(SmsProviderStub::Mode::Accept);
    // The rejected and the failed send were numbers 1 and 2, so the loop starts at 3. The counters
    // survived the restart in between.
    for (int i = 3; i <= 5; ++i)
        EXPECT_EQ(call(kLogin, kAliceLogin).status, 200) << i;
    r = call(kLogin, kAliceLogin);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(errOf(r), QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type='mfa.sms.rate_limited'"))
                  .toString(),
              QStringLiteral("{\"scope\":\"user\"}"));

    scalar(QStringLiteral("UPDATE app_user SET mobile=NULL WHERE id=?"), {aliceId});
    // Without this the full counter would answer first with mfa_rate_limited. The zero count at
    // the end shows that a missing number is refused before a send is counted.
    scalar(QStringLiteral("DELETE FROM auth_mfa_rate_limit"));
    r = call(kLogin, kAliceLogin);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("sms_mobile_missing"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_rate_limit")).toInt(), 0);
}

// The configuration still names the stub's endpoint, so a request sent there by mistake would show
// in the stub's count.
class SmsDevLogIntegration : public SmsIntegration {
protected:
    QString provider() const override { return QStringLiteral("devLog"); }
};

TEST_F(SmsDevLogIntegration, CodeReachesOnlyTheLog)
{
    enableSmsPolicy();
    const QJsonObject pending = loginToChallenge();
    const QString id = pending.value("challengeId").toString();
    EXPECT_EQ(pending.value("provider").toString(), QStringLiteral("devLog"));
    const QByteArray line = "sms devLog challengeId=" + id.toLatin1() + " code=";
    ASSERT_TRUE(server.process().waitForStderr(line));
    const QString log = stopAndReadLog();
    // The pattern demands exactly six digits before the mobile field and the number in masked
    // form, and captures the code for the login below.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("sms devLog challengeId=%1 code=(\\d{6}) mobile=138\\*\\*\\*\\*8000")
                               .arg(QRegularExpression::escape(id)))
            .match(log);
    ASSERT_TRUE(m.hasMatch()) << log.toStdString();
    EXPECT_EQ(stub.receivedCount(), 0);

    std::string failure;
    // The challenge lives in the database, so the code taken from the log is still accepted after
    // the restart.
    ASSERT_TRUE(server.start(&failure)) << failure;
    const Reply r = call(kMfaVerify, verifyBody(id, m.captured(1)));
    EXPECT_EQ(r.status, 200) << r.raw;
}

}  // namespace

}  // namespace sms_test
