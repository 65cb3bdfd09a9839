/*
 * Builds two JSON documents about sign-in: whether a tenant could turn on SMS codes, and the
 * authentication settings a client reads. For the first, smsReadiness has smsReadinessCounts find
 * the tenant and count its active users' mobile numbers, then hands the counts to
 * smsReadinessDocument, which needs no database. For the second, authConfiguration joins the
 * server's configuration with the tenant's account policy. The member functions report a failure
 * as false or an empty object, with a code in err and an HTTP status in status; callers may pass
 * null for either.
 */
#include "auth/vyrn_auth_config.h"

#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "db/vyrn_sql_forms.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

// authConfiguration publishes this list as it stands under "states", so renaming or moving an
// entry changes what clients receive.
QStringList authenticationStates()
{
    return {QStringLiteral("unauthenticated"),  QStringLiteral("localPasswordRequired"),
            QStringLiteral("mfaRequired"),      QStringLiteral("firstPasswordChangeRequired"),
            QStringLiteral("passwordExpired"),  QStringLiteral("accountLocked"),
            QStringLiteral("accountDisabled"),  QStringLiteral("authenticated"),
            QStringLiteral("loggedOut"),        QStringLiteral("sessionExpired")};
}

// Writes out only on success, so a failed call leaves the caller's counts as they were. Example:
// of 10 active users one has NULL, one only spaces, one a valid number with a trailing space and
// one "12345". The count query gives active 10, missing 1, unsure 3; the second read then raises
// missing to 2 and invalid to 1, and the padded number adds to neither.
bool VyrnAuth::smsReadinessCounts(const QString& corpId, VyrnSmsReadinessCounts* out, QString* err,
                                  int* status) const
{
    if (status)
        *status = 200;
    QString code;
    const qint64 tenantId = lookupActiveTenantId(db_, corpId, &code);
    if (tenantId <= 0) {
        if (err)
            *err = code;
        // Only an unknown tenant is the caller's mistake; any other lookup code is reported as a
        // server failure.
        if (status)
            *status = code == QLatin1String("tenant_not_found") ? 404 : 500;
        return false;
    }
    // The database does the counting: NULL and empty numbers are missing, and numbers that already are a valid
    // mobile number as they stand (no surrounding white space, so trimming leaves them alone) are valid; GLOB
    // spells out the same two forms as isValidMobileNumber. Only when other numbers exist are they read back, to
    // be trimmed and checked here. Both reads run in one read snapshot (the caller's transaction, or one of their
    // own), so they see one state.
    static const QString kUnsureMobile = QStringLiteral(
        "mobile IS NOT NULL AND mobile<>'' AND NOT ("
        "{glob(mobile, '1[3-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]')} OR "
        "({glob(mobile, '+[1-9]*')} AND length(mobile) BETWEEN 9 AND 16 AND "
        "NOT {glob(substr(mobile,2), '*[^0-9]*')}))");
    // The length range in the condition includes the plus sign, so 9 to 16 characters means 8 to
    // 15 digits. A row counts as missing or as unsure, never both, which lets the second read add
    // to missing without counting anyone twice.
    static const QString kCountSql = QStringLiteral("SELECT COUNT(*), COUNT(*) FILTER (WHERE mobile IS NULL OR "
                                                    "mobile=''), COUNT(*) FILTER (WHERE ") +
                                     kUnsureMobile + QStringLiteral(") FROM app_user WHERE tenant_id=? AND status=0");
    auto scanFailed = [&](const QSqlError& failed) {
        if (err)
            *err = QStringLiteral("sms_readiness_user_query_failed:%1").arg(failed.text());
        if (status)
            *status = 500;
        return false;
    };
    VyrnReadSnapshot snapshot(db_);
    VyrnSmsReadinessCounts counts;
    qint64 unsure = 0;
    {
        VyrnStatement q(db_, kCountSql);
        if (!q.isPrepared())
            return scanFailed(q->lastError());
        q->addBindValue(tenantId);
        // An aggregate without GROUP BY yields one row even for a tenant without users, so having
        // no row here is a failure, not a count of zero.
        if (!q->exec() || !q->next())
            return scanFailed(q->lastError());
        counts.active = q->value(0).toLongLong();
        counts.missing = q->value(1).toLongLong();
        unsure = q->value(2).toLongLong();
    }
    if (unsure > 0) {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        // The condition holds {glob(...)} forms that are not plain SQL, so the text must pass
        // through vyrnSql before this query can prepare it.
        if (!q.prepare(vyrnSql(db_, QStringLiteral("SELECT mobile FROM app_user WHERE tenant_id=? AND status=0 AND ") +
                                        kUnsureMobile)))
            return scanFailed(q.lastError());
        q.addBindValue(tenantId);
        if (!q.exec())
            return scanFailed(q.lastError());
        while (q.next()) {
            const QString mobile = q.value(0).toString().trimmed();
            // A number made only of white space passed the SQL test for empty, so it joins the
            // missing ones here.
            if (mobile.isEmpty())
                ++counts.missing;
            else if (!isValidMobileNumber(mobile))
                ++counts.invalid;
        }
        q.finish();
    }
    snapshot.end();
    if (out)
        *out = counts;
    return true;
}

QJsonObject smsReadinessDocument(const VyrnSmsReadinessCounts& counts, const VyrnConfig& config)
{
    const bool providerConfigured = config.smsConfigured();
    // A tenant with no active users has both counts at zero and is therefore ready.
    const bool numbersReady = counts.missing == 0 && counts.invalid == 0;
    QJsonArray reasons;
    if (!providerConfigured)
        reasons.append(QStringLiteral("sms_provider_not_ready"));
    // One reason code stands for missing and malformed numbers alike; the two counts below tell
    // them apart.
    if (!numbersReady)
        reasons.append(QStringLiteral("sms_active_user_mobile_missing"));
    QJsonObject report;
    report.insert(QStringLiteral("providerConfigured"), providerConfigured);
    report.insert(QStringLiteral("provider"), config.smsProvider());
    report.insert(QStringLiteral("activeAccountCount"), double(counts.active));
    report.insert(QStringLiteral("missingMobileCount"), double(counts.missing));
    report.insert(QStringLiteral("invalidMobileCount"), double(counts.invalid));
    // True exactly when the reasons array is empty, so a new reason must also be added to this
    // condition.
    report.insert(QStringLiteral("canEnable"), providerConfigured && numbersReady);
    report.insert(QStringLiteral("reasons"), reasons);
    return report;
}

QJsonObject VyrnAuth::smsReadiness(const QString& corpId, QString* err, int* status) const
{
    VyrnSmsReadinessCounts counts;
    // The counting call has already filled err and status. A successful report is never empty, so
    // callers can take an empty object as failure.
    if (!smsReadinessCounts(corpId, &counts, err, status))
        return QJsonObject();
    return smsReadinessDocument(counts, config_);
}

QJsonObject VyrnAuth::authConfiguration(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const bool multi = config_.tenant.mode == QLatin1String("multi");
    QString corpId = caller.corpId;
    // Only outside multi mode does the configured tenant stand in for a caller without one. In
    // multi mode an empty corpId goes on to readAccountPolicy, whose result decides.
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
    // Without a configured SMS provider the single method listed is devLog, while mfa itself is
    // still shown as enabled.
    doc.insert(QStringLiteral("mfa"),
               QJsonObject{{QStringLiteral("enabled"), true},
                           {QStringLiteral("methods"),
                            QJsonArray{smsConfigured ? QStringLiteral("sms") : QStringLiteral("devLog")}},
                           {QStringLiteral("smsConfigured"), smsConfigured},
                           {QStringLiteral("smsProvider"), config_.smsProvider()},
                           {QStringLiteral("challengeTtlSeconds"), config_.auth.sms.challengeTtlSeconds}});
    doc.insert(QStringLiteral("states"), QJsonArray::fromStringList(authenticationStates()));
    QJsonObject passwordPolicy;
    // A key the policy lacks yields an undefined value, which QJsonObject does not store, so the
    // client sees no such field rather than null. The same holds for the accountSecurity keys.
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
