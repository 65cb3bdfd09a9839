// The final decision of an approval request on a task share, applied inside the approval engine's transaction: a
// pending share takes the decision, a change parked beside an approved share is applied or discarded, and the
// share's content references follow (an approved share references exactly the task files it covers, a refused one
// nothing). Every write is guarded on the state read first, so anything that came in between is answered as stale.
#include "library/vyrn_file_policy.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_file_policy_records.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

const QString kDecisionRowSql = QStringLiteral(
    "SELECT task_id, COALESCE(file_id, ''), COALESCE(valid_until, 0), permission_mode, "
    "COALESCE(approval_status, ''), COALESCE(approval_request_id, ''), COALESCE(pending_change_json, ''), "
    "COALESCE(pending_approval_request_id, '') FROM file_outbound_policy WHERE tenant_id=? AND policy_id=? LIMIT 1");
// Takes sixteen values in the order of the placeholders. The request id is bound twice: it becomes
// the share's own approval_request_id, and it must still equal the parked one in the WHERE clause.
// Because the id moves over, a repeated approval of the same request later matches the share
// itself and succeeds without a write. A share that was revoked meanwhile matches no row.
const QString kApplyChangeSql = QStringLiteral(
    "UPDATE file_outbound_policy SET task_id=?, file_id=?, permission_mode=?, extract_code_hash=?, "
    "extract_code_display=?, extract_count_limit=?, valid_from=?, valid_until=?, recipient_scope=?, "
    "encryption_required=?, watermark_required=0, revoked_at=NULL, approval_status='approved', approval_request_id=?, "
    "approved_at=?, rejected_at=NULL, pending_change_json=NULL, pending_approval_request_id=NULL, updated_at=? "
    "WHERE tenant_id=? AND policy_id=? AND approval_status='approved' AND revoked_at IS NULL "
    "AND pending_approval_request_id=? AND pending_change_json IS NOT NULL");
// Clears the parked change and its request id together and leaves the share's live terms and
// approval status as they were, so a refused change costs the share nothing.
const QString kDiscardChangeSql = QStringLiteral(
    "UPDATE file_outbound_policy SET pending_change_json=NULL, pending_approval_request_id=NULL, updated_at=? "
    "WHERE tenant_id=? AND policy_id=? AND pending_approval_request_id=? AND pending_change_json IS NOT NULL");
// Matches while the status is still 'pending', so of two competing decisions on one request the
// second updates no row.
const QString kDecideSql =
    QStringLiteral("UPDATE file_outbound_policy SET approval_status=?, approved_at=?, rejected_at=?, updated_at=? "
                   "WHERE tenant_id=? AND policy_id=? AND approval_request_id=? AND approval_status='pending'");
// Selects files that have a content object, since a reference needs content to point at. The
// numeric row id goes to the ledger and the textual file_id into the reference key.
const QString kShareFilesSql = QStringLiteral(
    "SELECT tf.id, tf.file_id FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? "
    "AND tf.content_object_id IS NOT NULL ORDER BY tf.id");
const QString kShareFileSql = QStringLiteral(
    "SELECT tf.id, tf.file_id FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? "
    "AND tf.file_id=? AND tf.content_object_id IS NOT NULL ORDER BY tf.id");

// Gives a typed NULL instead of a placeholder such as 0 or an empty string, so that tests like IS
// NULL hold on the stored column. The type tells the driver what kind of NULL is bound.
QVariant nullOr(bool isNull, const QVariant& value, QMetaType::Type type)
{
    return isNull ? QVariant(QMetaType(type)) : value;
}

// The outcome of a rebind: a share without content is a conflict the caller can resolve, the rest are faults.
bool rebindFailed(const QString& code, QString* err, int* status)
{
    // The comparison needs the exact code from rebindShareReferences. Its other codes carry a
    // suffix with the database error or come from the ledger, and they become 500.
    return refuse(err, status, code, code == QLatin1String("file_policy_content_missing") ? 409 : 500);
}

}  // namespace

// Replaces the share's references in two steps: all active ones are revoked, then one is added for
// each file the share covers now. An empty fileId means the whole task. A failure can leave the
// old references revoked and the new ones partly added, and nothing is undone here, so the caller
// must run this in a transaction and roll back on false.
bool rebindShareReferences(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                           const QString& taskId, const QString& fileId, qint64 validUntil,
                           const QString& permissionMode, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Revoking first matters when the scope shrinks: a share narrowed from three files to one
    // would otherwise keep references to the two it no longer covers. A share without references
    // yet passes as well, because matching no row is not an error.
    if (!revokePolicyShareReferences(db, tenantId, policyId, QStringLiteral("policy_scope_changed"), now, err))
        return false;
    QList<QPair<qint64, QString>> files;
    {
        // The same emptiness test picks the statement and decides on the third bound value, so the
        // two must change together. The rows are copied to a list and the statement object ends
        // with this block, before the ledger starts writing.
        VyrnStatement st(db, fileId.isEmpty() ? kShareFilesSql : kShareFileSql);
        QSqlQuery& q = st.query();
        q.addBindValue(tenantId);
        q.addBindValue(taskId);
        if (!fileId.isEmpty())
            q.addBindValue(fileId);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("file_policy_reference_lookup_failed:") + sqliteErrorText(q.lastError());
            return false;
        }
        while (q.next())
            files.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    // Reached when the task or file is unknown, and also when no matching file has content. If
    // just some files lack content, they are passed over and the others are still referenced.
    if (files.isEmpty()) {
        if (err)
            *err = QStringLiteral("file_policy_content_missing");
        return false;
    }
    // Stored with each reference as a record of the terms it was created under.
    const QJsonObject snapshot{{QStringLiteral("policyId"), policyId},
                               {QStringLiteral("permissionMode"), permissionMode},
                               {QStringLiteral("validUntil"), validUntil}};
    VyrnContentLedgerService ledger(config, db);
    for (const auto& file : files) {
        // The key has the form policyId:fileId, for example "p1:f7", and
        // revokePolicyShareReferences finds a share's references by the part up to the colon. A
        // different format here would leave references that no later revocation reaches. The
        // two-argument form of arg fills both places at once, so a percent sign inside an id is
        // not expanded again.
        if (!ledger.addUnownedFileReference(file.first, QStringLiteral("share"),
                                            QStringLiteral("%1:%2").arg(policyId, file.second), validUntil, snapshot,
                                            err))
            return false;
    }
    return true;
}

// Reads the row once and then takes one of two routes: the request matches a parked change, or it
// must match the share's own request. Several false returns come after a write has been made, so
// the surrounding transaction has to be rolled back whenever this returns false.
bool VyrnFilePolicyService::applyApprovalDecision(qint64 tenantId, const QString& policyId, const QString& requestId,
                                                  const QString& decision, QString* err, int* status)
{
    // 1. Only a final decision on a named share of a tenant.
    const bool known = decision == QLatin1String("approved") || decision == QLatin1String("rejected") ||
                       decision == QLatin1String("canceled");
    // Requiring a non-empty request id also keeps it from matching the empty string that stands
    // for NULL in the row's two request columns.
    if (tenantId <= 0 || policyId.isEmpty() || requestId.isEmpty() || !known)
        return refuse(err, status, QStringLiteral("bad_file_policy_approval_transition"), 400);

    // 2. The row, read completely before any write.
    QString taskId;
    QString fileId;
    qint64 validUntil = 0;
    QString mode;
    QString approval;
    QString approvalRequest;
    QString pendingChange;
    QString pendingRequest;
    {
        VyrnStatement st(db, kDecisionRowSql);
        QSqlQuery& q = st.query();
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
        if (!q.exec())
            return refuse(err, status,
                          QStringLiteral("file_policy_approval_lookup_failed:") + sqliteErrorText(q.lastError()), 500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("policy_not_found"), 404);
        taskId = q.value(0).toString();
        fileId = q.value(1).toString();
        validUntil = q.value(2).toLongLong();
        mode = q.value(3).toString();
        approval = q.value(4).toString();
        approvalRequest = q.value(5).toString();
        pendingChange = q.value(6).toString();
        pendingRequest = q.value(7).toString();
    }
    // One timestamp serves the row update and the revocation after a refusal, so both carry the
    // same second. rebindShareReferences takes its own.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // 3. The decision on a change parked beside an approved share.
    if (requestId == pendingRequest && !pendingChange.isEmpty()) {
        const QJsonDocument parsed = QJsonDocument::fromJson(pendingChange.toUtf8());
        if (!parsed.isObject())
            return refuse(err, status, QStringLiteral("file_policy_pending_change_invalid"), 500);
        // Rejected and canceled are treated alike here. The references stay untouched, since the
        // approved share goes on with its old terms and files.
        if (decision != QLatin1String("approved")) {
            VyrnStatement st(db, kDiscardChangeSql);
            QSqlQuery& q = st.query();
            for (const QVariant& v : QVariantList{now, tenantId, policyId, requestId})
                q.addBindValue(v);
            if (!q.exec())
                return refuse(err, status,
                              QStringLiteral("file_policy_pending_discard_failed:") + sqliteErrorText(q.lastError()),
                              500);
            if (q.numRowsAffected() != 1)
                return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
            return true;
        }
        // Values of a missing or wrong type become empty, 0 or false. The check below refuses the
        // change where that would leave no task, no expiry or no valid mode, while the other
        // fields have a usable default.
        const QJsonObject change = parsed.object();
        const QString newTask = change.value(QStringLiteral("taskId")).toString();
        const QString newFile = change.value(QStringLiteral("fileId")).toString();
        const QString newMode = change.value(QStringLiteral("permissionMode")).toString();
        const QString newDisplay = change.value(QStringLiteral("extractCodeDisplay")).toString();
        const QJsonValue scopeValue = change.value(QStringLiteral("recipientScope"));
        // The scope is kept as JSON text inside a string. Anything but a string, including a
        // nested object, becomes the empty scope "{}".
        const QString newScope = scopeValue.isString() ? scopeValue.toString() : QStringLiteral("{}");
        const qint64 newUntil = change.value(QStringLiteral("validUntil")).toInteger();
        const qint64 newFrom = change.value(QStringLiteral("validFrom")).toInteger();
        const int newLimit = change.value(QStringLiteral("extractCountLimit")).toInt(0);
        const bool newEncryption = change.value(QStringLiteral("encryptionRequired")).toBool(false);
        // The hash travels through JSON as URL-safe Base64 text and is stored as raw bytes. An
        // absent hash decodes to an empty array, which is bound as NULL and means that the share
        // needs no extract code.
        const QByteArray newHash =
            QByteArray::fromBase64(change.value(QStringLiteral("extractCodeHash")).toString().toLatin1(),
                                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (newTask.isEmpty() || newUntil <= 0 || !isValidPermissionMode(newMode))
            return refuse(err, status, QStringLiteral("file_policy_pending_change_invalid"), 500);
        {
            VyrnStatement st(db, kApplyChangeSql);
            QSqlQuery& q = st.query();
            // The order must follow the placeholders of kApplyChangeSql exactly, because binding
            // is positional and a swap would write a value to the wrong column. The two times are
            // approved_at and updated_at.
            const QVariantList values{newTask,
                                      nullOr(newFile.isEmpty(), newFile, QMetaType::QString),
                                      newMode,
                                      nullOr(newHash.isEmpty(), newHash, QMetaType::QByteArray),
                                      nullOr(newDisplay.isEmpty(), newDisplay, QMetaType::QString),
                                      newLimit,
                                      nullOr(newFrom <= 0, newFrom, QMetaType::LongLong),
                                      newUntil,
                                      newScope,
                                      newEncryption ? 1 : 0,
                                      requestId,
                                      now,
                                      now,
                                      tenantId,
                                      policyId,
                                      requestId};
            for (const QVariant& v : values)
                q.addBindValue(v);
            if (!q.exec())
                return refuse(err, status,
                              QStringLiteral("file_policy_pending_apply_failed:") + sqliteErrorText(q.lastError()),
                              500);
            if (q.numRowsAffected() != 1)
                return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
        }
        QString rebindErr;
        // Uses the new task, file, expiry and mode, not those read from the row, which still hold
        // the terms before the change.
        if (!rebindShareReferences(config, db, tenantId, policyId, newTask, newFile, newUntil, newMode, &rebindErr))
            return rebindFailed(rebindErr, err, status);
        return true;
    }

    // 5. A request the share does not name.
    if (requestId != approvalRequest)
        return refuse(err, status, QStringLiteral("approval_idempotency_conflict"), 409);

    // 4. The decision on the share itself.
    if (approval == decision)
        return true;  // repeated: nothing to write
    // A share that was decided differently before ends here: a rejection for an already approved
    // share gets state_conflict, not a second transition.
    if (approval != QLatin1String("pending"))
        return refuse(err, status, QStringLiteral("state_conflict"), 409);
    {
        VyrnStatement st(db, kDecideSql);
        QSqlQuery& q = st.query();
        // At most one of the two times is set. Approved fills approved_at and leaves rejected_at
        // NULL, rejected does the reverse, and canceled leaves both NULL.
        const QVariantList values{decision,
                                  nullOr(decision != QLatin1String("approved"), now, QMetaType::LongLong),
                                  nullOr(decision != QLatin1String("rejected"), now, QMetaType::LongLong),
                                  now,
                                  tenantId,
                                  policyId,
                                  requestId};
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec())
            return refuse(err, status,
                          QStringLiteral("file_policy_approval_update_failed:") + sqliteErrorText(q.lastError()), 500);
        if (q.numRowsAffected() != 1)
            return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    }
    if (decision == QLatin1String("approved")) {
        QString rebindErr;
        // The share's own terms did not change with the decision, so the values read at the start
        // are still right.
        if (!rebindShareReferences(config, db, tenantId, policyId, taskId, fileId, validUntil, mode, &rebindErr))
            return rebindFailed(rebindErr, err, status);
        return true;
    }
    QString revokeErr;
    // The reason names the decision, such as policy_approval_rejected or policy_approval_canceled,
    // which tells these apart from the policy_scope_changed of a rebind.
    if (!revokePolicyShareReferences(db, tenantId, policyId, QStringLiteral("policy_approval_%1").arg(decision), now,
                                     &revokeErr))
        return refuse(err, status, revokeErr, 500);
    return true;
}
