#include "auth/vyrn_auth_config.h"

#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

QStringList authenticationStates()
{
    return {QStringLiteral("unauthenticated"),  QStringLiteral("localPasswordRequired"),
            QStringLiteral("mfaRequired"),      QStringLiteral("firstPasswordChangeRequired"),
            QStringLiteral("passwordExpired"),  QStringLiteral("accountLocked"),
            QStringLiteral("accountDisabled"),  QStringLiteral("authenticated"),
            QStringLiteral("loggedOut"),        QStringLiteral("sessionExpired")};
}

QJsonObject VyrnAuth::smsReadiness(const QString& corpId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    QString code;
    const qint64 tenantId = lookupActiveTenantId(db_, corpId, &code);
    if (tenantId <= 0) {
        if (err)
            *err = code;
        if (status)
            *status = code == QLatin1String("tenant_not_found") ? 404 : 500;
        return QJsonObject();
    }
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    const bool prepared =
        q.prepare(QStringLiteral("SELECT COALESCE(mobile,'') FROM app_user WHERE tenant_id=? AND status=0 ORDER BY id"));
    if (prepared)
        q.addBindValue(tenantId);
    if (!prepared || !q.exec()) {
        if (err)
            *err = QStringLiteral("sms_readiness_user_query_failed:%1").arg(q.lastError().text());
        if (status)
            *status = 500;
        return QJsonObject();
    }
    qint64 active = 0;
    qint64 missing = 0;
    qint64 invalid = 0;
    while (q.next()) {
        ++active;
        const QString mobile = q.value(0).toString().trimmed();
        if (mobile.isEmpty())
            ++missing;
        else if (!isValidMobileNumber(mobile))
            ++invalid;
    }
    const bool providerConfigured = config_.smsConfigured();
    QJsonArray reasons;
    if (!providerConfigured)
        reasons.append(QStringLiteral("sms_provider_not_ready"));
    if (missing > 0 || invalid > 0)
        reasons.append(QStringLiteral("sms_active_user_mobile_missing"));
    QJsonObject report;
    report.insert(QStringLiteral("providerConfigured"), providerConfigured);
    report.insert(QStringLiteral("provider"), config_.smsProvider());
    report.insert(QStringLiteral("activeAccountCount"), double(active));
    report.insert(QStringLiteral("missingMobileCount"), double(missing));
    report.insert(QStringLiteral("invalidMobileCount"), double(invalid));
    report.insert(QStringLiteral("canEnable"), providerConfigured && missing == 0 && invalid == 0);
    report.insert(QStringLiteral("reasons"), reasons);
    return report;
}

QJsonObject VyrnAuth::authConfiguration(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const bool multi = config_.tenant.mode == QLatin1String("multi");
    QString corpId = caller.corpId;
    if (corpId.isEmpty() && !multi)
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty() && !multi) {
        if (err)
            *err = QStringLiteral("missing_corp_id");
        if (status)
            *status = 400;
        return QJsonObject();
    }
    QString readErr;
    int readStatus = 200;
    const QJsonObject policy = readAccountPolicy(corpId, &readErr, &readStatus);
    if (policy.isEmpty()) {
        if (err)
            *err = readErr;
        if (status)
            *status = readStatus;
        return QJsonObject();
    }
    if (status)
        *status = 200;

    const bool smsConfigured = config_.smsConfigured();
    QJsonObject doc;
    doc.insert(QStringLiteral("corpId"), corpId);
    doc.insert(QStringLiteral("sessionToken"), QJsonObject{{QStringLiteral("type"), QStringLiteral("opaque")},
                                                           {QStringLiteral("jwtCompatibleField"), true},
                                                           {QStringLiteral("ttlSeconds"), config_.auth.sessionTtlSec}});
    doc.insert(QStringLiteral("providers"),
               QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("local")},
                                      {QStringLiteral("type"), QStringLiteral("password")},
                                      {QStringLiteral("enabled"), true}}});
    doc.insert(QStringLiteral("mfa"),
               QJsonObject{{QStringLiteral("enabled"), true},
                           {QStringLiteral("methods"),
                            QJsonArray{smsConfigured ? QStringLiteral("sms") : QStringLiteral("devLog")}},
                           {QStringLiteral("smsConfigured"), smsConfigured},
                           {QStringLiteral("smsProvider"), config_.smsProvider()},
                           {QStringLiteral("challengeTtlSeconds"), config_.auth.sms.challengeTtlSeconds}});
    doc.insert(QStringLiteral("states"), QJsonArray::fromStringList(authenticationStates()));
    QJsonObject passwordPolicy;
    for (const char* key : {"passwordMinLen", "passwordComplexity", "forceInitialPasswordChange", "passwordMaxAgeDays"})
        passwordPolicy.insert(QString::fromLatin1(key), policy.value(QString::fromLatin1(key)));
    doc.insert(QStringLiteral("passwordPolicy"), passwordPolicy);
    QJsonObject accountSecurity;
    for (const char* key : {"failedLoginLimit", "lockoutSeconds", "accountValidDays", "idleSessionTimeoutSeconds",
                            "inactiveAccountDays", "concurrentSessionLimit"})
        accountSecurity.insert(QString::fromLatin1(key), policy.value(QString::fromLatin1(key)));
    doc.insert(QStringLiteral("accountSecurity"), accountSecurity);
    doc.insert(QStringLiteral("enforcement"), accountPolicyEnforcement());
    return doc;
}
