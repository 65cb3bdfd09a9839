// Manual retry of a send task: a task held back for storage is woken at once, a failed task gets a fresh storage
// reservation for what it still has to store and goes back to waiting.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_lifecycle_status.h"

#include <QDateTime>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace {

// Stands alone when the stored records do not fit together, and is followed by a colon and the SQL
// error text when a query failed.
const QString kMetadataUnavailable = QStringLiteral("storage_metadata_unavailable");

bool refuseMetadataUnavailable(QString* err, const QSqlQuery* failedQuery = nullptr)
{
    if (err)
        *err = failedQuery ? QStringLiteral("%1:%2").arg(kMetadataUnavailable, sqliteErrorText(failedQuery->lastError()))
                           : kMetadataUnavailable;
    return false;
}

}  // namespace

// Works out what a retry must reserve from four reads: the task row, its files, the rows of the
// old reservation and the files' processing plans. It writes nothing to the database. Records that
// disagree are refused instead of estimated. The plan is filled step by step, so after a false
// result its contents must not be used.
bool prepareTaskRetryReservation(QSqlDatabase db, qint64 taskPk, qint64 tenantId, const QString& taskId,
                                 qint64 totalSize, int fileCnt, bool uploadDaysValid, TaskRetryReservation* plan,
                                 QString* err)
{
    if (!plan || taskPk < 1 || tenantId < 1 || taskId.isEmpty() || !uploadDaysValid)
        return refuseMetadataUnavailable(err);
    *plan = TaskRetryReservation();

    QString stage;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COALESCE(storage_reservation_id, ''), COALESCE(local_node, ''), "
                                 "COALESCE(src_node, ''), COALESCE(dst_node, ''), stage FROM task "
                                 "WHERE id=? AND tenant_id=? AND task_id=?"));
        q.addBindValue(taskPk);
        q.addBindValue(tenantId);
        q.addBindValue(taskId);
        if (!q.exec())
            return refuseMetadataUnavailable(err, &q);
        if (!q.next())
            return refuseMetadataUnavailable(err);
        plan->reservationId = q.value(0).toString();
        const QString local = q.value(1).toString();
        // True only where this node is the destination and not also the source. With stage X,
        // local B, source A and destination B it holds; with local A it does not. The flag decides
        // which operations and owners are accepted for the old reservation below.
        plan->crossNodeReceive = q.value(4).toString() == QLatin1String("X") && !local.isEmpty() &&
                                 local == q.value(3).toString() && local != q.value(2).toString();
    }
    // The remaining bytes are derived from the old reservation, so a task that never had a real
    // one cannot be planned here.
    if (plan->reservationId.isEmpty() || plan->reservationId == storageAdmissionDisabledId())
        return refuseMetadataUnavailable(err);

    qint64 fileCount = 0, sizeSum = 0, chunkSum = 0;
    {
        QSqlQuery q(db);
        // COALESCE turns the NULL sum of a task without files into 0, which the check below then
        // refuses.
        q.prepare(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(chunk_cnt), 0) FROM task_file "
                                 "WHERE task_pk=?"));
        q.addBindValue(taskPk);
        if (!q.exec() || !q.next())
            return refuseMetadataUnavailable(err, &q);
        fileCount = q.value(0).toLongLong();
        sizeSum = q.value(1).toLongLong();
        chunkSum = q.value(2).toLongLong();
    }
    // The file count on the task and the rows actually present must agree; a missing file row
    // would make the new reservation too small.
    if (fileCnt < 1 || fileCount < 1 || fileCount != fileCnt || sizeSum < 0 || chunkSum < 1)
        return refuseMetadataUnavailable(err);

    QMap<QString, qint64> remainingByRole;
    QString ownerType;
    {
        QSqlQuery q(db);
        // One reservation id can cover several rows, one for each volume role.
        q.prepare(QStringLiteral("SELECT operation_type, volume_role, granted_bytes, consumed_bytes, state, tenant_id, "
                                 "owner_type, owner_key FROM storage_reservation WHERE reservation_id=? ORDER BY id"));
        q.addBindValue(plan->reservationId);
        if (!q.exec())
            return refuseMetadataUnavailable(err, &q);
        static const QSet<QString> states{QStringLiteral("active"), QStringLiteral("released"),
                                          QStringLiteral("committed"), QStringLiteral("expired"),
                                          QStringLiteral("failed")};
        // The first row sets the operation and the owner type; the rows after it must repeat them.
        bool first = true;
        while (q.next()) {
            const QString operation = q.value(0).toString();
            const QString role = q.value(1).toString();
            const qint64 granted = q.value(2).toLongLong();
            const qint64 consumed = q.value(3).toLongLong();
            const QString state = q.value(4).toString();
            const QString owner = q.value(6).toString();
            // A repeated role is refused because its insert would overwrite the remaining bytes of
            // the earlier row.
            if (role.isEmpty() || remainingByRole.contains(role) || operation.isEmpty())
                return refuseMetadataUnavailable(err);
            if (!first && (operation != plan->operationType || owner != ownerType))
                return refuseMetadataUnavailable(err);
            if (q.value(5).isNull() || q.value(5).toLongLong() != tenantId)
                return refuseMetadataUnavailable(err);
            // A cross-node receive may be owned by the task or by the node transfer. Otherwise the
            // owner must be the task itself, and the operation a send or a library upload.
            const bool kindOk =
                plan->crossNodeReceive
                    ? operation == QLatin1String("cross_node_receive") &&
                          (owner == QLatin1String("task") || owner == QLatin1String("node_transfer"))
                    : owner == QLatin1String("task") &&
                          (operation == QLatin1String("send") || operation == QLatin1String("library_upload"));
            if (!kindOk || q.value(7).toString() != taskId || consumed < 0 || consumed > granted ||
                !states.contains(state))
                return refuseMetadataUnavailable(err);
            plan->operationType = operation;
            ownerType = owner;
            // Only the unused part is asked for again: 1000 granted and 400 consumed leave 600.
            // The state of the row does not change this sum, so a reservation that has already
            // been released can still be planned from.
            remainingByRole.insert(role, std::max<qint64>(granted - consumed, 0));
            // One active row is enough to require that the old reservation be released first.
            if (state == QLatin1String("active"))
                plan->releaseOld = true;
            first = false;
        }
    }
    // An unknown reservation id yields no rows and ends here. The task's total must equal the sum
    // over its files, as both describe the same payload.
    if (remainingByRole.isEmpty() || totalSize < 0 || totalSize != sizeSum)
        return refuseMetadataUnavailable(err);

    qint64 files = 0, planned = 0, withCrypto = 0, cryptoApplicable = 0;
    {
        QSqlQuery q(db);
        // The left joins keep files that have no plan or no crypto stage, and COUNT of a joined id
        // skips the NULLs. Three files of which one is unplanned give 3, 2, 2 and are refused. A
        // file joined twice would raise the first count above the number of files, so three equal
        // counts mean one plan and one crypto stage for each file.
        q.prepare(QStringLiteral(
            "SELECT COUNT(*), COUNT(p.id), COUNT(s.id), COALESCE(SUM(CASE WHEN s.applicable=1 THEN 1 ELSE 0 END), 0) "
            "FROM task_file tf LEFT JOIN file_security_processing_plan p ON p.file_pk=tf.id "
            "LEFT JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id AND s.step_key='crypto' "
            "WHERE tf.task_pk=?"));
        q.addBindValue(taskPk);
        if (!q.exec() || !q.next())
            return refuseMetadataUnavailable(err, &q);
        files = q.value(0).toLongLong();
        planned = q.value(1).toLongLong();
        withCrypto = q.value(2).toLongLong();
        cryptoApplicable = q.value(3).toLongLong();
    }
    if (files != fileCount || planned != fileCount || withCrypto != fileCount)
        return refuseMetadataUnavailable(err);

    StorageAdmissionRequest request;
    request.operationType = plan->operationType;
    request.payloadBytes = totalSize;
    request.metadataBytes = 0;
    // The count was found equal to the int fileCnt above, so this cast loses nothing.
    request.fileCount = static_cast<int>(fileCount);
    request.chunkCount = static_cast<int>(chunkSum);
    // One file with an applicable crypto stage is enough to plan the extra copy for the whole
    // task.
    request.extraDataCopy = cryptoApplicable > 0;
    request.includeArchive = remainingByRole.contains(QStringLiteral("archive"));
    request.archiveExtraCopy = request.extraDataCopy && request.includeArchive;
    StorageRequirements requirements = storageRequirementsFor(request);
    // For a role of the old reservation the computed bytes are replaced by what is left of the
    // grant, while the inode count is the larger of the computed value and the floor. A role that
    // only the computed requirements hold stays as computed. A role without a rule here is
    // refused.
    for (auto it = remainingByRole.constBegin(); it != remainingByRole.constEnd(); ++it) {
        qint64 floor = 0;
        // Example for 10 chunks in 2 files: the data floor is 10 + 4 * 2 = 18. The archive floor
        // is 2 * 3 = 6 with the extra copy and 2 * 2 = 4 without it.
        if (it.key() == QLatin1String("data"))
            floor = chunkSum + 4 * fileCount;
        else if (it.key() == QLatin1String("archive"))
            floor = fileCount * (request.extraDataCopy ? 3 : 2);
        else if (it.key() == QLatin1String("database"))
            floor = 4;
        else
            return refuseMetadataUnavailable(err);
        requirements.bytesByRole.insert(it.key(), it.value());
        requirements.inodesByRole.insert(it.key(), std::max(requirements.inodesByRole.value(it.key(), 0), floor));
    }
    // Set last, once every check has passed.
    plan->requirements = requirements;
    return true;
}

namespace
{

// Returns false so that a caller can report the error and leave in one statement.
bool failed(QString* err, int* status, const QString& code, int codeStatus)
{
    setErr(err, status, code, codeStatus);
    return false;
}

// Rolls the open transaction back, then fails with the code (its text taken before the rollback).
bool rolledBack(QSqlDatabase& db, QString* err, int* status, const QString& code, int codeStatus)
{
    rollbackTransaction(db);
    return failed(err, status, code, codeStatus);
}

// The newest task of the id in the tenant, as far as a retry reads it.
struct RetriedTask {
    qint64 pk = 0;
    qint64 creator = 0;
    // Seconds since the epoch; 0 stands for no deadline.
    qint64 deadline = 0;
    qint64 totalSize = 0;
    int fileCnt = 0;
    // The number of days the new reservation is kept for; a retry that reserves storage accepts
    // only 1 to 7.
    int uploadDays = 0;
    QString dstUser;
    QString dstNode;
    QString status;
    // Non-empty sends the retry down the storage wake path instead of the full retry.
    QString blockCode;
    // The reservation held when the task was read, handed on to the lifecycle service together
    // with its replacement.
    QString reservationId;
};

// This read runs outside a transaction, so the row may change before the retry writes. The storage
// wake therefore repeats its conditions in its own UPDATE.
bool readRetriedTask(QSqlDatabase& db, qint64 tenantId, const QString& taskId, RetriedTask* task, QString* err,
                     int* status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, creator_user_id, dst_user, status, COALESCE(storage_block_code, ''), "
                             "COALESCE(storage_wait_deadline_at, 0), COALESCE(storage_reservation_id, ''), "
                             "total_size, file_cnt, incomplete_upload_days, COALESCE(dst_node, '') FROM task "
                             "WHERE tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(taskId);
    if (!q.exec())
        return failed(err, status, QStringLiteral("task_retry_lookup_failed:%1").arg(sqliteErrorText(q.lastError())),
                      500);
    if (!q.next())
        return failed(err, status, QStringLiteral("not_found"), 404);
    // The indexes follow the column order of the SELECT, so a column added in the middle shifts
    // all those after it.
    task->pk = q.value(0).toLongLong();
    task->creator = q.value(1).toLongLong();
    task->dstUser = q.value(2).toString();
    task->status = q.value(3).toString();
    task->blockCode = q.value(4).toString();
    task->deadline = q.value(5).toLongLong();
    task->reservationId = q.value(6).toString();
    task->totalSize = q.value(7).toLongLong();
    task->fileCnt = q.value(8).toInt();
    task->uploadDays = q.value(9).toInt();
    task->dstNode = q.value(10).toString();
    return true;
}

// The storage wake's writes, in one transaction: the next attempt due now, the diagnostic and the task's event.
bool writeStorageWake(QSqlDatabase& db, const RetriedTask& task, qint64 now, QString* err, int* status)
{
    QString txErr;
    if (!beginImmediateTransaction(db, &txErr, QStringLiteral("storage_wait_retry_tx_begin_failed"), 3))
        return failed(err, status, txErr, 500);
    {
        // A stored deadline of 0 means no deadline, as the lists and the checks above read it.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE task SET next_retry_at=?, storage_next_retry_at=?, updated_at=? "
                                 "WHERE id=? AND status='W' AND storage_block_code=? AND cancelled_at IS NULL AND "
                                 "(storage_wait_deadline_at IS NULL OR storage_wait_deadline_at<=0 OR "
                                 "storage_wait_deadline_at>?)"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(task.pk);
        q.addBindValue(task.blockCode);
        q.addBindValue(now);
        // The WHERE clause repeats the caller's checks against the current row. If the task left
        // W, was cancelled, got another block code or ran past its deadline in the meantime, no
        // row changes and no SQL error is set, which is reported as a state conflict.
        if (!q.exec() || q.numRowsAffected() != 1) {
            const QString code =
                q.lastError().isValid()
                    ? QStringLiteral("storage_wait_retry_update_failed:%1").arg(sqliteErrorText(q.lastError()))
                    : QStringLiteral("storage_wait_retry_state_conflict");
            return rolledBack(db, err, status, code, 409);
        }
    }
    {
        QSqlQuery q(db);
        // The number of changed rows is not checked here, so a task without a diagnostic row can
        // still be woken.
        q.prepare(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='manual_storage_retry', next_retry_at=?, "
                                 "updated_at=? WHERE task_pk=?"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(task.pk);
        if (!q.exec())
            return rolledBack(
                db, err, status,
                QStringLiteral("storage_wait_retry_diag_update_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    }
    {
        QSqlQuery q(db);
        // Selecting from the task row copies its tenant and task id into the event. Both states
        // are W because the wake moves only the due time, not the status.
        q.prepare(QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, "
                                 "from_state, to_state, reason_code, message, details_json, created_at) "
                                 "SELECT id, tenant_id, task_id, 'user', 'task.storage_manual_retry', 'W', 'W', ?, "
                                 "'storage wait manually awakened', '{}', ? FROM task WHERE id=?"));
        q.addBindValue(task.blockCode);
        q.addBindValue(now);
        q.addBindValue(task.pk);
        if (!q.exec())
            return rolledBack(db, err, status,
                              QStringLiteral("storage_wait_retry_event_failed:%1").arg(sqliteErrorText(q.lastError())),
                              500);
    }
    if (!db.commit())
        return rolledBack(db, err, status,
                          QStringLiteral("storage_wait_retry_tx_commit_failed:%1").arg(sqliteErrorText(db.lastError())),
                          500);
    return true;
}

// A task held back for storage: the next attempt becomes due now, unless the wait is over or cannot be retried.
QJsonObject wakeStorageWait(QSqlDatabase& db, const QString& taskId, const RetriedTask& task, QString* err,
                            int* status)
{
    // One clock reading serves the deadline check, the writes and the reply, so all of them name
    // the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Tested before the status check below, so that a task already in E is told its wait expired
    // and not that it cannot be retried. A deadline equal to now is over, which agrees with the
    // strict comparison in the UPDATE.
    if (task.status == QLatin1String("E") || (task.deadline > 0 && task.deadline <= now)) {
        setErr(err, status, QStringLiteral("storage_wait_expired"), 409);
        return {};
    }
    // Waiting for space helps only with a storage code, and a peer that does not support admission
    // is left out although its code is set.
    if (task.status != QLatin1String("W") || !isStorageErrorCode(task.blockCode) ||
        task.blockCode == QLatin1String("peer_storage_admission_unsupported")) {
        setErr(err, status, QStringLiteral("storage_wait_not_retryable"), 409);
        return {};
    }
    if (!writeStorageWake(db, task, now, err, status))
        return {};
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), QStringLiteral("W")},
                       {QStringLiteral("storageWaitState"), QStringLiteral("waiting_for_storage")},
                       {QStringLiteral("storageBlockCode"), task.blockCode},
                       {QStringLiteral("storageNextRetryAt"), static_cast<double>(now)}};
}

// A task whose files hold a failed one is failed, also when a late event of another file left its row ready: it is
// recorded as failed first, and the retry then picks its failed files up. Any other task not failed conflicts.
bool settleBeforeRetry(QSqlDatabase& db, qint64 taskPk, QString* err, int* status)
{
    TaskFileStatus files;
    QString readErr;
    if (!readTaskFileStatus(db, taskPk, &files, &readErr))
        return failed(err, status, readErr, 500);
    // Read before a transaction is opened, so a task without a failed settlement is turned away
    // without starting one.
    if (files.settlement != TaskSettlement::Failed)
        return failed(err, status, QStringLiteral("state_conflict"), 409);
    QString settleErr;
    if (!beginImmediateTransaction(db, &settleErr, QStringLiteral("task_retry_tx_begin_failed"), 8))
        return failed(err, status, settleErr, 500);
    // The commit runs only when the settling succeeded. If the commit is what failed, settleErr is
    // still empty and the text is taken from the connection, before the rollback can change it.
    if (!settleFailedTask(db, taskPk, &files, &settleErr) || !db.commit()) {
        if (settleErr.isEmpty())
            settleErr = QStringLiteral("task_retry_tx_commit_failed:%1").arg(sqliteErrorText(db.lastError()));
        return rolledBack(db, err, status, settleErr, stateConflictStatus(settleErr, 500));
    }
    return true;
}

// The held reservation, still active, is given back before the new one is taken; never while a file's content is
// under an active processing lease.
bool releaseReplacedReservation(QSqlDatabase& db, VyrnStorageControlService& storage,
                                const TaskRetryReservation& plan, qint64 taskPk, QString* err, int* status)
{
    // The lease is found through the content object and not through the task, so a lease taken for
    // another file that shares the content blocks the release as well. A lease without an expiry
    // time counts as running.
    QSqlQuery q(db);
    vyrnPrepare(q, QStringLiteral("SELECT 1 FROM task_file tf JOIN processing_lease pl "
                                  "ON pl.content_object_id=tf.content_object_id WHERE tf.task_pk=? AND "
                                  "pl.state='active' AND (pl.expires_at IS NULL OR pl.expires_at>{now}) LIMIT 1"));
    q.addBindValue(taskPk);
    if (!q.exec())
        return failed(err, status, QStringLiteral("%1:%2").arg(kMetadataUnavailable, sqliteErrorText(q.lastError())),
                      503);
    if (q.next())
        return failed(err, status, QStringLiteral("task_retry_active_processing_lease"), 409);
    // Ends the read before the storage service writes on the same connection.
    q.finish();
    QString releaseErr;
    if (!storage.releaseReservation(plan.reservationId, QStringLiteral("task_retry_replaced"), &releaseErr))
        return failed(err, status, releaseErr.isEmpty() ? kMetadataUnavailable : releaseErr, 503);
    return true;
}

// A fresh reservation, owned by a pending retry, for what the task still has to store.
bool reserveRetryStorage(QSqlDatabase& db, VyrnStorageControlService& storage, const VyrnTenantScope& scope,
                         const QString& taskId, const RetriedTask& task, QString* reservationId, QString* ownerKey,
                         QString* err, int* status)
{
    // Plans first, then releases the old reservation, then takes the new one. Releasing first
    // keeps the task from holding space twice. If the new reservation is refused, the old one has
    // already been given back, and a later retry plans from its rows again.
    TaskRetryReservation plan;
    QString planErr;
    // Upload days outside 1 to 7, such as 0 or 8, make the plan refuse before anything is
    // released.
    if (!prepareTaskRetryReservation(db, task.pk, scope.tenantId, taskId, task.totalSize, task.fileCnt,
                                     task.uploadDays >= 1 && task.uploadDays <= 7, &plan, &planErr))
        return failed(err, status, planErr, 503);
    if (plan.releaseOld && !releaseReplacedReservation(db, storage, plan, task.pk, err, status))
        return false;
    // A new id for each attempt keeps the owner key and the request key of two retries of one task
    // apart. Id128 gives 32 hex digits without braces or hyphens.
    const QString uuid = QUuid::createUuid().toString(QUuid::Id128).toUpper();
    *ownerKey = QStringLiteral("retry_pending:") + uuid;
    const StorageReservationResult reserved = storage.reserve(
        scope.tenantId, scope.corpId, plan.operationType, QStringLiteral("retry_pending"), *ownerKey,
        QStringLiteral("task-retry:%1:%2").arg(taskId, uuid), plan.requirements, 300);
    // An id that comes with an error code still counts as a failure.
    if (reserved.reservationId.isEmpty() || !reserved.error.code.isEmpty()) {
        StorageError error = reserved.error;
        // For a task received from another node, this node is the target. The shortage is renamed
        // to say so, and the message is fetched again to match the new code.
        if (plan.crossNodeReceive && error.code == QLatin1String("source_storage_space_insufficient")) {
            error.code = QStringLiteral("target_storage_space_insufficient");
            error.message = storageErrorUserMessage(error.code);
        }
        // No guard watches this reservation yet, so it has to be given back here.
        if (!reserved.reservationId.isEmpty())
            storage.releaseReservation(reserved.reservationId, QStringLiteral("operation_rolled_back"));
        recordStorageError(error);
        // 507 is the HTTP status for insufficient storage; lacking records were answered with 503
        // further up.
        return failed(err, status, error.code.isEmpty() ? QStringLiteral("storage_reservation_failed") : error.code,
                      507);
    }
    *reservationId = reserved.reservationId;
    return true;
}

// The failed files run again: a file with all its chunks from its finalize on, one still uploading from its
// transfer. What their earlier run ended opens again, so the new run's facts are the ones shown.
// A failed reopen answers what it left in *txErr, the transaction's running error text.
bool reopenFailedFiles(const VyrnConfig& config, QSqlDatabase& db, qint64 taskPk, QString* txErr, QString* err,
                       int* status)
{
    // The second column picks the step to restart from. With 4 of 4 chunks finished the file
    // resumes at hash; with 3 of 4, or with a chunk count of 0, it resumes at transfer.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, chunk_cnt>0 AND chunk_fin_cnt>=chunk_cnt FROM task_file "
                             "WHERE task_pk=? AND status='E' ORDER BY id"));
    q.addBindValue(taskPk);
    if (!q.exec())
        return rolledBack(db, err, status,
                          QStringLiteral("task_retry_file_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    const VyrnSecurityPipelineService pipeline(config, db);
    while (q.next()) {
        // A failure rolls the caller's transaction back right here, so steps already reopened for
        // earlier files are undone too.
        if (!pipeline.reopenStepsForRerun(taskPk, q.value(0).toLongLong(),
                                          q.value(1).toBool() ? QStringLiteral("hash") : QStringLiteral("transfer"),
                                          nullptr, txErr))
            return rolledBack(db, err, status, *txErr, 500);
    }
    return true;
}

// The retry's transaction: the account quota held again, the failed files reopened and the task back to waiting
// with its new reservation.
bool writeRetry(const VyrnConfig& config, QSqlDatabase& db, const RetriedTask& task, const QString& newReservationId,
                const QString& ownerKey, qint64 finalExpiry, QString* err, int* status)
{
    // The quota, the reopened steps and the task row change in one transaction, so no file is
    // reopened for a task that stays failed. Every failure after the begin must roll back before
    // returning.
    QString txErr;
    if (!beginImmediateTransaction(db, &txErr, QStringLiteral("task_retry_tx_begin_failed"), 8))
        return failed(err, status, txErr, 500);
    VyrnAccountStorageService quota(config, db);
    if (!quota.ensureTaskReservation(task.pk, QStringLiteral("task_manual_retry"), &txErr)) {
        // An exceeded quota is answered with 507, another quota refusal with 409 and the remaining
        // errors with 500. The comparison uses the error's code and not its full text.
        const int quotaStatus = errorCodeOf(txErr) == QLatin1String("account_quota_exceeded") ? 507
                                : isAccountQuotaRefusal(txErr)                               ? 409
                                                                                             : 500;
        return rolledBack(db, err, status, txErr, quotaStatus);
    }
    // The transaction has already been rolled back and the error set by the callee, so nothing is
    // left to do but return.
    if (!reopenFailedFiles(config, db, task.pk, &txErr, err, status))
        return false;
    VyrnLifecycleService lifecycle(db);
    // Gets the old reservation id as it was read along with the new one. Without storage admission
    // the new id and the owner key are empty and the expiry is 0.
    if (!lifecycle.retryTask(task.pk, task.reservationId, newReservationId, ownerKey, finalExpiry, &txErr)) {
        rollbackTransaction(db);
        if (err)
            *err = txErr;
        setStateConflictStatus(&txErr, status, 500);
        return false;
    }
    if (!db.commit())
        return rolledBack(db, err, status,
                          QStringLiteral("task_retry_tx_commit_failed:%1").arg(sqliteErrorText(db.lastError())), 500);
    return true;
}

// After the committed retry: the transfer diagnostic starts afresh.
bool resetRetryDiagnostics(QSqlDatabase& db, qint64 taskPk, const QString& taskId, QString* err, int* status)
{
    // Runs outside the retry's transaction, so a failure here cannot undo the retry. A task
    // without a diagnostic row passes, since the number of changed rows is not checked.
    QSqlQuery q(db);
    vyrnPrepare(q, QStringLiteral("UPDATE xfer_diagnostic SET worker_state='manual_retry', last_error_code=NULL, "
                                  "retry_count=0, next_retry_at=NULL, updated_at={now} WHERE task_pk=?"));
    q.addBindValue(taskPk);
    if (!q.exec()) {
        // The retry itself is committed: a repeated request gets state_conflict, so say what did not happen.
        const QString code = QStringLiteral("task_retry_diag_update_failed:%1").arg(sqliteErrorText(q.lastError()));
        qWarning("%s", qUtf8Printable(QStringLiteral("task retry diagnostics reset failed task=%1 err=%2")
                                          .arg(taskId, code)));
        return failed(err, status, code, 500);
    }
    return true;
}

}  // namespace

// Checks who is asking, then takes one of two ways. A task with a block code is only woken. The
// others are settled as failed if need be, given a new reservation, written back to waiting in one
// transaction, and have their diagnostic reset last. The reservation is taken before that
// transaction because the task row must name it.
QJsonObject VyrnTaskService::taskRetry(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QString taskId = body.value(QStringLiteral("taskId")).toString();
    if (taskId.isEmpty()) {
        setErr(err, status, QStringLiteral("bad_task_retry_request"), 400);
        return {};
    }
    RetriedTask task;
    if (!readRetriedTask(db, scope.tenantId, taskId, &task, err, status))
        return {};
    if (!isTaskVisibleToUser(db, task.pk, scope.tenantId, task.creator, task.dstUser, task.dstNode, config.nodeId,
                             user)) {
        setErr(err, status, QStringLiteral("forbidden"), 403);
        return {};
    }
    // Seeing a task is not enough to retry it: a recipient passes the check above but is refused
    // here unless also the creator or an admin.
    if (user.userId != task.creator && user.role != QLatin1String("admin")) {
        setErr(err, status, QStringLiteral("only_sender_can_retry"), 403);
        return {};
    }
    // No new reservation is taken on this way; the task keeps the one it has.
    if (!task.blockCode.isEmpty())
        return wakeStorageWait(db, taskId, task, err, status);
    // A task already in E skips the settling. For the others the settling commits on its own, so
    // the task stays recorded as failed even if a later step refuses the retry.
    if (task.status != QLatin1String("E") && !settleBeforeRetry(db, task.pk, err, status))
        return {};

    VyrnStorageControlService storage(config, db);
    // These stay empty, and the expiry 0, when storage admission is off.
    QString newReservationId, ownerKey;
    qint64 finalExpiry = 0;
    // The guard keeps a pointer to storage, so it is declared after it and thereby destroyed
    // before it. It covers the returns between the reservation and the committed retry.
    std::unique_ptr<StorageReservationGuard> guard;
    if (storageAdmissionEnabled(config)) {
        if (!reserveRetryStorage(db, storage, scope, taskId, task, &newReservationId, &ownerKey, err, status))
            return {};
        guard = std::make_unique<StorageReservationGuard>(&storage, newReservationId);
        // The days were checked to be 1 to 7 while reserving, so the product stays small: 3 days
        // are 259200 seconds.
        finalExpiry = QDateTime::currentSecsSinceEpoch() + static_cast<qint64>(task.uploadDays) * 86400;
    }
    if (!writeRetry(config, db, task, newReservationId, ownerKey, finalExpiry, err, status))
        return {};
    // Must follow the commit and precede the diagnostic reset: from here on the reservation
    // belongs to the waiting task, and a failed reset must not cost the task its storage.
    if (guard)
        guard->markCommitted();
    if (!resetRetryDiagnostics(db, task.pk, taskId, err, status))
        return {};
    return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("status"), QStringLiteral("W")}};
}
