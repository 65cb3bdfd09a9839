#include "auth/vyrn_inactive_accounts.h"

#include "audit/vyrn_audit.h"
#include "auth/vyrn_auth.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace {

int fail(QString* err, const QString& text)
{
    if (err)
        *err = text;
    return -1;
}

QString withDbText(const char* code, const QSqlQuery& q)
{
    return QStringLiteral("%1:%2").arg(QLatin1String(code), q.lastError().text());
}

// Users of active tenants joined to the tenant's own policy row and to a corp-wide row (tenant_id NULL), so a user
// can be listed once per matching row; the disabling update lets only the first listing through.
constexpr char kCandidateSql[] =
    "SELECT u.id, t.corp_id, u.username, COALESCE(u.last_login_at, u.created_at), p.inactive_account_days "
    "FROM tenant_corp t "
    "JOIN app_user u ON u.status=0 AND (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id)) "
    "JOIN account_policy p ON p.corp_id=t.corp_id AND (p.tenant_id=t.id OR p.tenant_id IS NULL) "
    "WHERE t.status=0 AND p.inactive_account_days > 0 "
    "AND COALESCE(u.last_login_at, u.created_at) > 0 "
    "AND COALESCE(u.last_login_at, u.created_at) + p.inactive_account_days * 86400 <= ?";

}  // namespace

int VyrnAuth::disableInactiveAccounts(QString* err)
{
    QStringList corpIds;
    {
        QSqlQuery q(db_);
        if (!q.prepare(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE status=0 ORDER BY id")) || !q.exec())
            return fail(err, withDbText("inactive_corp_query_failed", q));
        while (q.next())
            corpIds << q.value(0).toString();
    }
    for (const QString& corpId : corpIds) {
        QString code;
        if (!ensureAccountPolicy(corpId, nullptr, &code))
            return fail(err, code);
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Everything is read before the first write: the writes below change what the query would still return.
    QList<VyrnInactiveAccountCandidate> candidates;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        if (!q.prepare(QString::fromLatin1(kCandidateSql)))
            return fail(err, withDbText("inactive_account_query_failed", q));
        q.addBindValue(now);
        if (!q.exec())
            return fail(err, withDbText("inactive_account_query_failed", q));
        while (q.next()) {
            VyrnInactiveAccountCandidate c;
            c.userId = q.value(0).toLongLong();
            c.corpId = q.value(1).toString();
            c.username = q.value(2).toString();
            c.lastActiveAt = q.value(3).toLongLong();
            c.inactiveDays = q.value(4).toInt();
            candidates.append(c);
        }
        if (q.lastError().isValid())
            return fail(err, withDbText("inactive_account_query_failed", q));
    }

    VyrnAuditService audit(config_, db_);
    int disabled = 0;
    for (const VyrnInactiveAccountCandidate& c : candidates) {
        // Only while the account is still active and still idle since the moment read: a login in between moves
        // its last activity and keeps it enabled.
        QSqlQuery disable(db_);
        disable.prepare(QStringLiteral("UPDATE app_user SET status=1, updated_at=? "
                                       "WHERE id=? AND status=0 AND COALESCE(last_login_at, created_at)=?"));
        disable.addBindValue(now);
        disable.addBindValue(c.userId);
        disable.addBindValue(c.lastActiveAt);
        if (!disable.exec())
            return fail(err, withDbText("inactive_account_disable_failed", disable));
        if (disable.numRowsAffected() < 1)
            continue;

        QSqlQuery revoke(db_);
        revoke.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL"));
        revoke.addBindValue(now);
        revoke.addBindValue(c.userId);
        if (!revoke.exec())
            return fail(err, withDbText("inactive_account_session_revoke_failed", revoke));

        AuditEvent event;
        event.eventType = QString::fromLatin1(kInactiveAccountEventType);
        event.severity = QStringLiteral("warning");
        event.corpId = c.corpId;
        event.nodeId = config_.nodeId;
        event.userId = c.userId;
        event.username = c.username;
        event.status = QStringLiteral("disabled");
        event.details = QJsonObject{{QStringLiteral("inactiveDays"), c.inactiveDays},
                                    {QStringLiteral("lastActiveAt"), c.lastActiveAt}};
        // Not best effort: an account disabled without its audit row ends the pass as a failure.
        QString auditErr;
        if (!audit.writeEvent(event, &auditErr))
            return fail(err, auditErr);
        ++disabled;
    }
    return disabled;
}
