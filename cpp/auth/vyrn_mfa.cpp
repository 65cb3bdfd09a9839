/*
 * Produces the random code and the trimmed text of request members, and forwards the service's
 * audit, limit and send calls to free functions, adding its own configuration and connection.
 * Creation, resend and verification reach those functions through these thin members.
 */
#include "auth/vyrn_mfa.h"

#include "auth/vyrn_sms_limits.h"

#include <QJsonValue>
#include <QRandomGenerator>

#include <cmath>
#include <limits>

VyrnMfaService::VyrnMfaService(const VyrnConfig& config, QSqlDatabase db) : config_(config), db_(db) {}

QString generateMfaCode()
{
    // A code is a secret: drawn from the operating system's generator, never from a seeded one.
    const quint64 v = QRandomGenerator::system()->generate();
    // Scales the 32-bit draw into the range without a modulo: 2147483648 gives 500000 and the
    // largest draw, 4294967295, gives 999999. The product needs the 64-bit type.
    const quint64 n = (v * 1000000ULL) >> 32;
    return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
}

QString mfaBodyText(const QJsonObject& body, const QString& key)
{
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d))
            return QString();
        // As a double this literal is 2 to the power 63, one above the largest qint64, so the test
        // needs >=: casting that value would be undefined.
        if (d >= 9223372036854775807.0)
            return QString::number(std::numeric_limits<qint64>::max());
        if (d <= -9223372036854775808.0)
            return QString::number(std::numeric_limits<qint64>::min());
        return QString::number(static_cast<qint64>(d));
    }
    return QString();
}

void VyrnMfaService::auditSms(const QString& eventType, const QString& severity, const AuthUser& user,
                              const QString& sourceIp, const QString& status, const QString& errorCode,
                              const QJsonObject& details) const
{
    writeSmsAudit(config_, db_, eventType, severity, user, sourceIp, status, errorCode, details);
}

bool VyrnMfaService::checkRateLimit(const AuthUser& user, const QString& scope, const QString& subject, int limit,
                                    QString* err, int* status)
{
    return checkSmsSendLimit(config_, db_, user, scope, subject, limit, err, status);
}

bool VyrnMfaService::sendSmsCode(const QString& mobile, const QString& code, const QString& challengeId,
                                 QString* err) const
{
    return sendSmsThroughProvider(config_, mobile, code, challengeId, err);
}
