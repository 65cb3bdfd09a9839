// Send limits of the SMS second factor: fixed, epoch-aligned windows counted per corp, scope ("user", "mobile",
// "ip") and subject in `auth_mfa_rate_limit`, refused attempts included; plus the one writer of the SMS audit
// events and the clock both read. Writes `auth_mfa_rate_limit` and `audit_event`; no transaction of its own.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

struct AuthUser;
struct VyrnConfig;

// Counts one attempt for (scope, subject) in the current window and passes it while the window's count stays
// within `limit`. A blank subject is neither counted nor refused. Errors (with status): "invalid_user" 400,
// "mfa_rate_limit_lookup_failed:%1" 500, "mfa_rate_limit_tenant_backfill_failed:%1" 500,
// "mfa_rate_limit_tenant_mismatch" 409, "mfa_rate_limit_update_failed:%1" 500, "mfa_rate_limited" 429 (with one
// "mfa.sms.rate_limited" event). The status output is left alone when the attempt passes.
bool checkSmsSendLimit(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, const QString& scope,
                       const QString& subject, int limit, QString* err, int* status);

// One SMS audit event on the given connection; a failed write is logged ("sms audit failed %s") and ignored.
void writeSmsAudit(const VyrnConfig& config, QSqlDatabase db, const QString& eventType, const QString& severity,
                   const AuthUser& user, const QString& sourceIp, const QString& status, const QString& errorCode,
                   const QJsonObject& details);

// Unix seconds as the SMS second factor sees them.
qint64 mfaClockNow();
// Tests: a fixed time for mfaClockNow (0 returns to the system clock).
void setMfaClockForTesting(qint64 unixSeconds);
