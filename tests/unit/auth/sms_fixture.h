// Fixture of the SMS second-factor tests: the identity database with one tenant, the loopback SMS provider stand-in,
// a configuration pointing at it, a fixed SMS clock, and a capture of the log lines the code under test writes.
#pragma once

#include "auth/vyrn_mfa.h"
#include "auth/vyrn_sms_limits.h"
#include "auth/vyrn_sms_provider.h"
#include "support/sms_provider_stub.h"

#include "unit/auth/login_fixture.h"

#include <QMutex>
#include <QRegularExpression>
#include <QStringList>

#include <memory>

// Collects the messages logged while it lives (all threads), then restores the previous handler.
class SmsLogCapture {
public:
    SmsLogCapture()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous_ = qInstallMessageHandler(&SmsLogCapture::handler);
    }
    ~SmsLogCapture() { qInstallMessageHandler(previous_); }

    // Captured lines of this type that start with the prefix.
    static QStringList matching(QtMsgType type, const QString& prefix)
    {
        QMutexLocker lock(&mutex());
        QStringList out;
        for (const auto& [t, text] : lines()) {
            if (t == type && text.startsWith(prefix))
                out.append(text);
        }
        return out;
    }
    static QString all()
    {
        QMutexLocker lock(&mutex());
        QStringList out;
        for (const auto& entry : lines())
            out.append(entry.second);
        return out.join(QLatin1Char('\n'));
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        QMutexLocker lock(&mutex());
        lines().append({type, msg});
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QList<QPair<QtMsgType, QString>>& lines()
    {
        static QList<QPair<QtMsgType, QString>> l;
        return l;
    }
    QtMessageHandler previous_ = nullptr;
};

class SmsDbTest : public LoginDbTest {
protected:
    static constexpr qint64 kNow = 1800000000;  // a window start for the default 300 s window
    static constexpr char kKeyId[] = "LTAI-test-key";
    static constexpr char kSecret[] = "test-secret/+=";

    void SetUp() override
    {
        LoginDbTest::SetUp();
        zulvas_test::ensureCoreApplication();
        stub = std::make_unique<zulvas_test::SmsProviderStub>(QString::fromLatin1(kKeyId),
                                                              QString::fromLatin1(kSecret));
        QString err;
        ASSERT_TRUE(stub->start(&err)) << err.toStdString();
        config.auth.sms.enabled = true;
        config.auth.sms.provider = QStringLiteral("aliyun");
        config.auth.sms.aliyun.accessKeyId = QString::fromLatin1(kKeyId);
        config.auth.sms.aliyun.accessKeySecret = QString::fromLatin1(kSecret);
        config.auth.sms.aliyun.signName = QStringLiteral("云盾 Test*~");
        config.auth.sms.aliyun.templateCode = QStringLiteral("SMS_0001");
        config.auth.sms.aliyun.endpoint = stub->endpoint();
        setMfaClockForTesting(kNow);
    }
    void TearDown() override
    {
        setMfaClockForTesting(0);
        setMfaVerifyHookForTesting({});
        setSmsProviderTimeoutForTesting(0);
        stub.reset();
        LoginDbTest::TearDown();
    }

    VyrnMfaService mfa() const { return VyrnMfaService(config, db()); }

    // An active user of tenant C1 with a display name, as login hands it over.
    AuthUser smsUser(const QString& username, const QString& mobile = QStringLiteral("13800138000"))
    {
        const qint64 id = addUser(tenantId, QStringLiteral("C1"), username, QStringLiteral("user"), mobile);
        AuthUser u = tenantUser(id, tenantId, QStringLiteral("C1"));
        u.username = username;
        return u;
    }

    // The code the stand-in received last.
    QString lastSentCode() const
    {
        const auto got = stub->received();
        return got.isEmpty() ? QString() : got.last().code();
    }

    int rateCount(const QString& scope, const QString& subject)
    {
        return scalar(QStringLiteral("SELECT COALESCE(SUM(request_count),0) FROM auth_mfa_rate_limit "
                                     "WHERE scope=? AND subject=?"),
                      {scope, subject})
            .toInt();
    }

    QJsonObject verify(const QString& challengeId, const QJsonValue& code, QString* err, int* status)
    {
        const QJsonObject body{{QStringLiteral("challengeId"), challengeId}, {QStringLiteral("code"), code}};
        return mfa().challenge(body, err, status);
    }

    std::unique_ptr<zulvas_test::SmsProviderStub> stub;
};
