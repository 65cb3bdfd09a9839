/*
 * Opens, commits and rolls back the write transaction of approval operations, and adds event rows
 * to a request's history. The caller begins a transaction, does its writes, insertApprovalEvent
 * among them, and then commits or rolls back on the same connection. insertApprovalEvent neither
 * begins nor commits, so its row shares the fate of the caller's other writes.
 */
#include "approval/vyrn_approval_transaction.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

using approval_sql::errorText;
using approval_sql::run;

namespace {

// Shared by both overloads, so a run with a supplied sleep makes as many attempts as the default
// one.
constexpr int kBeginAttempts = 10;

const QString kRequestTenant = QStringLiteral("SELECT tenant_id FROM approval_request WHERE request_id=? LIMIT 1");

// Eleven placeholders, bound by position in insertApprovalEvent; a change to the column order has
// to be made in both places.
const QString kInsertEvent = QStringLiteral(
    "INSERT INTO approval_event(request_id, event_type, actor_user_id, actor_username_snapshot,"
    " actor_name_snapshot, actor_display_snapshot, actor_department_snapshot, actor_title_snapshot,"
    " actor_organization_info_source, comment, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)");

QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

}  // namespace

bool beginApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status)
{
    QString failure;
    if (beginImmediateTransaction(db, &failure, code, kBeginAttempts))
        return true;
    return refuse(err, status, failure, 500);
}

bool beginApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status,
                              const std::function<void(int)>& sleepMs)
{
    QString failure;
    if (beginImmediateTransaction(db, &failure, code, kBeginAttempts, sleepMs))
        return true;
    return refuse(err, status, failure, 500);
}

bool commitApprovalTransaction(QSqlDatabase& db, const QString& code, QString* err, int* status)
{
    QSqlQuery commit(db);
    if (commit.exec(QStringLiteral("COMMIT")))
        return true;
    const QString text = commit.lastError().text();
    // SQLite can leave the transaction open when COMMIT fails, for example while the database is
    // busy. Without this rollback the next BEGIN on the connection would be refused.
    rollbackApprovalTransaction(db);
    return refuse(err, status, QStringLiteral("%1:%2").arg(code, text), 500);
}

void rollbackApprovalTransaction(QSqlDatabase& db)
{
    QSqlQuery rollback(db);
    // SQLite may already have ended the transaction itself after an error; ROLLBACK then fails,
    // and there is nothing left to undo.
    rollback.exec(QStringLiteral("ROLLBACK"));
}

bool VyrnApprovalService::insertApprovalEvent(const QString& requestId, const QString& eventType, qint64 actorUserId,
                                              const QString& comment, QString* err, int* status)
{
    // An id of 0 or below means an event without a user: the lookups are skipped, the actor
    // columns become NULL and the information source is "not_retained".
    const bool withActor = actorUserId > 0;
    ApprovalUserSnapshot actor;
    if (withActor) {
        // The tenant comes from the request row, so the actor is looked up in the request's
        // tenant.
        qint64 tenantId = 0;
        {
            VyrnStatement st(db, kRequestTenant);
            if (!run(st, {requestId}))
                return refuse(err, status, QStringLiteral("approval_event_request_lookup_failed:") + errorText(st),
                              500);
            if (!st->next())
                return refuse(err, status, QStringLiteral("approval_event_request_not_found"), 404);
            tenantId = st->value(0).toLongLong();
        }
        if (!approvalUserSnapshot(db, tenantId, actorUserId, QString(), &actor, err, status))
            return false;
    }
    VyrnStatement st(db, kInsertEvent);
    const QVariant noUser(QMetaType(QMetaType::LongLong));
    if (!run(st, {requestId, eventType, withActor ? QVariant(actorUserId) : noUser, textOrNull(actor.username),
                  textOrNull(actor.name), textOrNull(actor.displayText), textOrNull(actor.department),
                  textOrNull(actor.title),
                  QString(withActor ? approval::kInfoSnapshot : approval::kInfoNotRetained), comment,
                  QDateTime::currentSecsSinceEpoch()}))
        return refuse(err, status, QStringLiteral("approval_event_insert_failed:") + errorText(st), 500);
    return true;
}
