#include "auth/vyrn_sms_limits.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

// Zero means that no time is fixed. Atomic, since the setter and the readers may run on different
// threads.
std::atomic<qint64> g_fixedNow{0};

}  // namespace

qint64 mfaClockNow()
{
    // Loaded once, so the value tested is the value returned even if a setter runs in between.
    const qint64 fixed = g_fixedNow.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

void setMfaClockForTesting(qint64 unixSeconds)
{
    // Negative times are folded to 0 and thus also return to the system clock.
    g_fixedNow.store(unixSeconds > 0 ? unixSeconds : 0);
}

void writeSmsAudit(const VyrnConfig& config, QSqlDatabase db, const QString& eventType, const QString& severity,
                   const AuthUser& user, const QString& sourceIp, const QString& status, const QString& errorCode,
                   const QJsonObject& details)
{
    AuditEvent event;
    event.eventType = eventType;
    event.severity = severity.isEmpty() ? QStringLiteral("info") : severity;
    event.corpId = user.corpId;
    event.tenantId = user.tenantId;
    event.userId = user.userId;
    event.username = user.username;
    event.nodeId = config.nodeId;
    event.sourceIp = sourceIp;
    event.status = status;
    event.errorCode = errorCode;
    event.details = details;
    // The error stays local: a failed audit write never changes the result of the operation being
    // audited.
    QString err;
    if (!VyrnAuditService(config, db).writeEvent(event, &err))
        qWarning("sms audit failed %s", qUtf8Printable(err));
}

bool checkSmsSendLimit(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, const QString& scope,
                       const QString& subject, int limit, QString* err, int* status)
{
    const QString key = subject.trimmed();
    if (key.isEmpty())
        return true;
    if (user.tenantId <= 0 || user.corpId.isEmpty())
        return refuse(err, status, QStringLiteral("invalid_user"), 400);

    const qint64 now = mfaClockNow();
    const qint64 window = qMax(config.auth.sms.rateLimitWindowSeconds, 1);
    const qint64 windowStart = now - (now % window);

    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral(
            "SELECT tenant_id FROM auth_mfa_rate_limit WHERE corp_id=? AND scope=? AND subject=? AND window_start=? "
            "LIMIT 1"));
        if (prepared) {
            q.addBindValue(user.corpId);
            q.addBindValue(scope);
            q.addBindValue(key);
            q.addBindValue(windowStart);
        }
        if (!prepared || !q.exec())
            return refuse(err, status, QStringLiteral("mfa_rate_limit_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        if (q.next()) {
            const QVariant rowTenant = q.value(0);
            q.finish();
            if (rowTenant.isNull()) {
                // A window row from before tenant ids: it is this corp's, so it takes the user's tenant.
                QSqlQuery fill(db);
                const bool ok = fill.prepare(QStringLiteral(
                    "UPDATE auth_mfa_rate_limit SET tenant_id=? WHERE corp_id=? AND scope=? AND subject=? "
                    "AND window_start=? AND tenant_id IS NULL"));
                if (ok) {
                    fill.addBindValue(user.tenantId);
                    fill.addBindValue(user.corpId);
                    fill.addBindValue(scope);
                    fill.addBindValue(key);
                    fill.addBindValue(windowStart);
                }
                if (!ok || !fill.exec())
                    return refuse(err, status,
                                  QStringLiteral("mfa_rate_limit_tenant_backfill_failed:%1")
                                      .arg(fill.lastError().text()),
                                  500);
            } else if (rowTenant.toLongLong() != user.tenantId) {
                return refuse(err, status, QStringLiteral("mfa_rate_limit_tenant_mismatch"), 409);
            }
        }
    }

    // One statement adds this attempt and returns the count it made, so concurrent attempts each see their own
    // place in the window: exactly the first `limit` of them pass. Reading the count back in a second statement
    // let every attempt see the others' additions too, and refused attempts that came within the limit.
    qint64 count = 0;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        const bool prepared = q.prepare(QStringLiteral(
            "INSERT INTO auth_mfa_rate_limit(corp_id, tenant_id, scope, subject, window_start, request_count, "
            "updated_at) VALUES(?,?,?,?,?,1,?) "
            "ON CONFLICT(corp_id, scope, subject, window_start) DO UPDATE SET request_count=request_count+1, "
            "tenant_id=excluded.tenant_id, updated_at=excluded.updated_at RETURNING request_count"));
        if (prepared) {
            q.addBindValue(user.corpId);
            q.addBindValue(user.tenantId);
            q.addBindValue(scope);
            q.addBindValue(key);
            q.addBindValue(windowStart);
            q.addBindValue(now);
        }
        if (!prepared || !q.exec() || !q.next()) {
            const QSqlError e = q.lastError();
            return refuse(err, status,
                          QStringLiteral("mfa_rate_limit_update_failed:%1")
                              .arg(e.type() == QSqlError::NoError ? QString() : e.text()),
                          500);
        }
        count = q.value(0).toLongLong();
    }

    if (count > limit) {
        refuse(err, status, QStringLiteral("mfa_rate_limited"), 429);
        writeSmsAudit(config, db, QStringLiteral("mfa.sms.rate_limited"), QStringLiteral("warning"), user,
                      scope == QLatin1String("ip") ? key : QString(), QStringLiteral("failure"),
                      QStringLiteral("mfa_rate_limited"), QJsonObject{{QStringLiteral("scope"), scope}});
        return false;
    }
    return true;
}
