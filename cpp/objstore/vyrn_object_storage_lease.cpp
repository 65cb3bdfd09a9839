/*
 * Moves a delivery job, its files and its task between database states for the worker holding the
 * lease, and paces the bytes that worker transfers. LeasedDeliveryJob carries the lease token and
 * ends a file or an attempt; its scheduleRetryWait tries reconcileRemoteOutcome first and turns to
 * finishJobFailed at the attempt limit. DeliveryFileSteps works on one file through that job and
 * shares its error output; the "verifying" status it writes is what a later reconciliation looks
 * for. DeliveryPacingGate hands out callbacks whose heartbeat reads the cancellation and renews
 * the lease while the pacer runs.
 */
#include "objstore/vyrn_object_storage_lease.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "policy/vyrn_rate_limit.h"

#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <memory>

namespace
{

// A macro rather than a constant, because it is joined to the neighbouring string literals at
// compile time. Statements that contain it go through vyrnPrepare instead of QSqlQuery::prepare.
#define VYRN_OS_DB_NOW "{now}"

// Stands last in each statement that uses it, so the job id and then the lease token must be the
// last two values bound.
constexpr char kLeaseHeld[] = "id = ? AND lease_token = ? AND status = 'running'";

// Guards g_pacer, which tests may replace while gates on other threads read it.
QMutex g_pacerMutex;
DeliveryPacingGate::SystemPacer g_pacer;

// The driver's own text of the query's error, without the busy classification of dbText.
QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

// On false the callers return at once without a rollback; after true, every path has to end in a
// commit or a rollback.
bool begin(QSqlDatabase& db, QString* err, const char* code)
{
    return beginImmediateTransaction(db, err, QString::fromLatin1(code), 3);
}

}  // namespace

// A single UPDATE without a transaction of its own. The old expiry is not tested: a lease that has
// run out is still renewed as long as the job is "running" under the same token.
bool VyrnObjectStorageService::renewLease(QSqlDatabase connection, qint64 jobPk, const QString& leaseToken,
                                          int leaseSeconds, QString* err)
{
    QSqlQuery q(connection);
    vyrnPrepare(q,
        QStringLiteral("UPDATE object_delivery_job SET lease_expires_at = ?, updated_at = " VYRN_OS_DB_NOW " WHERE %1")
            .arg(QLatin1String(kLeaseHeld)));
    // The lease runs for at least 30 seconds whatever is configured: 10 gives now + 30, 120 gives
    // now + 120.
    q.addBindValue(objectStorageNow() + std::max(leaseSeconds, 30));
    q.addBindValue(jobPk);
    q.addBindValue(leaseToken);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_lease_renew_failed:%1").arg(driverText(q)));
    // No matching row means that the token was replaced or cleared, or that the job has left
    // "running". The worker must then stop writing to it.
    if (q.numRowsAffected() != 1)
        return fail(err, QStringLiteral("object_storage_delivery_lease_lost"));
    return true;
}

// A plain read by job id without a lease test, so it also answers for a job this worker no longer
// holds. Any non-null cancel_requested_at counts as a request.
bool readDeliveryCancelRequested(QSqlDatabase db, qint64 jobPk, bool* cancelRequested, QString* err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT cancel_requested_at FROM object_delivery_job WHERE id = ?"));
    q.addBindValue(jobPk);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_cancel_lookup_failed:%1").arg(driverText(q)));
    // A missing row is an error and not "no cancellation", so a deleted job stops the work.
    if (!q.next())
        return fail(err, QStringLiteral("object_storage_delivery_job_missing"));
    if (cancelRequested)
        *cancelRequested = !q.value(0).isNull();
    return true;
}

// Updates the files first and the job second, and only the job update tests the lease. On false
// the file changes may already stand in the transaction, so the caller has to roll back.
bool reconcileRemoteOutcome(QSqlDatabase db, qint64 jobPk, const QString& leaseToken, qint64 nextRetryAt, qint64 now,
                            bool* reconciled, QString* err)
{
    // Cleared before any statement runs, so that it reads false on every failure too.
    if (reconciled)
        *reconciled = false;
    QSqlQuery files(db);
    // The status stays "verifying": the next pass can still tell that the object may already be in
    // the store. Only the error code and the times change.
    files.prepare(
        QStringLiteral("UPDATE object_delivery_file SET error_code = 'object_storage_remote_outcome_unknown', "
                       "next_retry_at = ?, finished_at = NULL, updated_at = ? "
                       "WHERE delivery_job_id = ? AND status = 'verifying'"));
    files.addBindValue(nextRetryAt);
    files.addBindValue(now);
    files.addBindValue(jobPk);
    if (!files.exec())
        return fail(err, QStringLiteral("object_storage_remote_reconciliation_files_failed:%1").arg(driverText(files)));
    // Nothing was verifying, so no row has changed and the caller can go on in the same
    // transaction with its ordinary handling.
    if (files.numRowsAffected() < 1)
        return true;
    QSqlQuery job(db);
    // Hands the attempt back because an unknown outcome is not a failed try: a count of 3 becomes
    // 2, and 0 stays 0. Clearing the lease columns lets go of the job in the same statement.
    job.prepare(QStringLiteral("UPDATE object_delivery_job SET status = 'retry_wait', next_retry_at = ?, "
                               "error_code = 'object_storage_remote_outcome_unknown', "
                               "attempt_count = CASE WHEN attempt_count > 0 THEN attempt_count - 1 ELSE 0 END, lease_owner = NULL, "
                               "lease_token = NULL, "
                               "lease_expires_at = NULL, finished_at = NULL, updated_at = ? WHERE %1")
                    .arg(QLatin1String(kLeaseHeld)));
    job.addBindValue(nextRetryAt);
    job.addBindValue(now);
    job.addBindValue(jobPk);
    job.addBindValue(leaseToken);
    if (!job.exec())
        return fail(err, QStringLiteral("object_storage_remote_reconciliation_job_failed:%1").arg(driverText(job)));
    // The lease went to someone else, and the caller's rollback also takes back the file updates
    // made above.
    if (job.numRowsAffected() != 1)
        return fail(err, QStringLiteral("object_storage_delivery_lease_lost"));
    if (reconciled)
        *reconciled = true;
    return true;
}

// err points at localErr when the caller passes null, so the methods write through it without a
// null test. As err may then point into the object itself, the object has to stay where it was
// built.
LeasedDeliveryJob::LeasedDeliveryJob(VyrnObjectStorageService& service, qint64 jobPk, const QString& leaseToken,
                                     const DeliveryJobRecord& job, QString* errorOut)
    : svc(service), db(service.database()), pk(jobPk), token(leaseToken), record(job),
      err(errorOut ? errorOut : &localErr)
{
}

bool LeasedDeliveryJob::failWith(const QString& code)
{
    *err = code;
    return false;
}

bool LeasedDeliveryJob::errorOutputEmpty() const
{
    return err->isEmpty();
}

// Tries three ends in a fixed order: reconciliation of verifying files, failure at the attempt
// limit, then the plain wait. Only the first and last use the transaction opened here.
bool LeasedDeliveryJob::scheduleRetryWait(qint64 deliveryFileId, const QString& errorCode, bool deferred)
{
    const qint64 now = objectStorageNow();
    const qint64 base = svc.configuration().objectStorageRecipients.retryBaseSeconds;
    const qint64 attempt = record.attemptCount;
    // The wait for deferred and reconciled jobs. The floor of 2 seconds keeps a base of 0 or 1
    // from bringing the job back almost at once.
    const qint64 shortWait = std::max<qint64>(base, 2);
    qint64 wait = shortWait;
    if (!deferred) {
        // base << min(max(attempt - 1, 0), 10), at most an hour; 64-bit so that large bases cannot wrap.
        const int shift = static_cast<int>(std::min<qint64>(std::max<qint64>(attempt - 1, 0), 10));
        // With a base of 30, attempt 1 waits 30 seconds, attempt 4 waits 30 << 3 = 240, and
        // attempt 8 would wait 3840 and is cut to 3600. A negative base counts as 0.
        wait = std::min<qint64>(std::max<qint64>(base, 0) << shift, 3600);
    }
    if (!begin(db, err, "object_storage_delivery_retry_wait_begin_failed"))
        return false;

    // Comes before the attempt limit on purpose: a job whose upload may have succeeded must not be
    // ended as failed, even on its last attempt.
    bool reconciled = false;
    if (!reconcileRemoteOutcome(db, pk, token, now + shortWait, now, &reconciled, err)) {
        db.rollback();
        return false;
    }
    if (reconciled) {
        if (db.commit())
            return true;
        // Read before the rollback, which can replace the connection's last error.
        const QString text = db.lastError().text();
        db.rollback();
        return failWith(text.isEmpty()
                            ? QStringLiteral("object_storage_remote_reconciliation_commit_failed")
                            : QStringLiteral("object_storage_remote_reconciliation_commit_failed:%1").arg(text));
    }
    // A limit below 1 counts as 1. With maxAttempts 3, attempt 2 still waits and attempt 3 ends
    // the job; a deferred wait never ends it here.
    if (!deferred && attempt >= std::max<qint64>(record.maxAttempts, 1)) {
        // finishJobFailed opens its own transaction, so this one has to be closed first. Nothing
        // is lost, since the reconciliation matched no file.
        db.rollback();
        return finishJobFailed(deliveryFileId, errorCode);
    }

    const qint64 waitEnd = now + wait;
    if (deliveryFileId >= 1) {
        QSqlQuery q(db);
        // A file that already succeeded matches no row. The row count is not tested, so the job
        // still goes into its wait.
        q.prepare(QStringLiteral("UPDATE object_delivery_file SET status = CASE WHEN status = 'verifying' "
                                 "THEN 'verifying' ELSE 'failed' END, error_code = ?, next_retry_at = ?, "
                                 "updated_at = ? WHERE id = ? AND delivery_job_id = ? AND status <> 'succeeded'"));
        q.addBindValue(errorCode);
        q.addBindValue(waitEnd);
        q.addBindValue(now);
        q.addBindValue(deliveryFileId);
        q.addBindValue(pk);
        if (!q.exec()) {
            const QString text = driverText(q);
            db.rollback();
            return failWith(QStringLiteral("object_storage_delivery_file_retry_failed:%1").arg(text));
        }
    }
    QSqlQuery q(db);
    // A deferred wait takes the counted attempt back, 3 becoming 2 and 0 staying 0; a counted wait
    // leaves the number alone. The flag has two placeholders and is therefore bound twice.
    q.prepare(QStringLiteral("UPDATE object_delivery_job SET status = 'retry_wait', next_retry_at = ?, error_code = ?, "
                             "attempt_count = CASE WHEN ? = 1 AND attempt_count > 0 THEN attempt_count - 1 "
                             "WHEN ? = 1 THEN 0 ELSE attempt_count END, "
                             "lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = ? "
                             "WHERE %1")
                  .arg(QLatin1String(kLeaseHeld)));
    q.addBindValue(waitEnd);
    q.addBindValue(errorCode);
    q.addBindValue(deferred ? 1 : 0);
    q.addBindValue(deferred ? 1 : 0);
    q.addBindValue(now);
    q.addBindValue(pk);
    q.addBindValue(token);
    const bool ran = q.exec();
    // The commit is reached only when exactly one job row matched. Otherwise the rollback also
    // undoes the file update, so file and job never disagree about the wait.
    if (ran && q.numRowsAffected() == 1 && db.commit())
        return true;
    const QString text = ran ? QString() : driverText(q);
    db.rollback();
    return failWith(text.isEmpty() ? QStringLiteral("object_storage_delivery_retry_wait_commit_failed")
                                   : QStringLiteral("object_storage_delivery_retry_wait_failed:%1").arg(text));
}

// Deferred, so the attempt is not used up and the attempt limit is not applied. The error code is
// the same one reconcileRemoteOutcome writes, whichever of the two paths stores it.
bool LeasedDeliveryJob::scheduleRemoteOutcomeUnknownRetry(qint64 deliveryFileId)
{
    return scheduleRetryWait(deliveryFileId, QStringLiteral("object_storage_remote_outcome_unknown"), true);
}

// Writes files, job, task, task event and audit in one transaction, so a lost lease or any failing
// step leaves all of them as they were. It needs the lease still held: a job already put into
// "retry_wait" has no token left to match.
bool LeasedDeliveryJob::finishJobFailed(qint64 failedDeliveryFileId, const QString& errorCode)
{
    if (!begin(db, err, "object_storage_delivery_finish_begin_failed"))
        return false;
    const qint64 now = objectStorageNow();
    const auto abort = [this](const QString& code) {
        db.rollback();
        return failWith(code);
    };
    {
        QSqlQuery q(db);
        // With failed file 7, row 7 gets errorCode and its undelivered siblings get the "stopped
        // after failure" code. With an id below 1 no file is to blame, and every undelivered row
        // gets errorCode.
        q.prepare(QStringLiteral("UPDATE object_delivery_file SET status = 'failed', error_code = CASE WHEN ? >= 1 "
                                 "AND id <> ? THEN 'object_storage_delivery_stopped_after_failure' ELSE ? END, "
                                 "next_retry_at = NULL, updated_at = ?, finished_at = ? "
                                 "WHERE delivery_job_id = ? AND status <> 'succeeded'"));
        q.addBindValue(failedDeliveryFileId);
        q.addBindValue(failedDeliveryFileId);
        q.addBindValue(errorCode);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(pk);
        if (!q.exec())
            return abort(QStringLiteral("object_storage_delivery_file_fail_failed:%1").arg(driverText(q)));
    }
    bool partial = false;
    qint64 taskFilePk = 0;
    {
        QSqlQuery q(db);
        // COUNT without grouping returns one row even when nothing succeeded, so a missing row is
        // a real error. The subquery fetches the task's file id for the event in the same read;
        // NULL becomes 0.
        q.prepare(QStringLiteral("SELECT COUNT(*), (SELECT file_pk FROM object_delivery_file WHERE id = ? AND "
                                 "delivery_job_id = ?) FROM object_delivery_file "
                                 "WHERE delivery_job_id = ? AND status = 'succeeded'"));
        q.addBindValue(failedDeliveryFileId);
        q.addBindValue(pk);
        q.addBindValue(pk);
        if (!q.exec() || !q.next())
            return abort(QStringLiteral("object_storage_delivery_success_count_failed:%1").arg(driverText(q)));
        // The update above skipped succeeded files, so they are still there to be counted. One
        // delivered file is enough for "partial".
        partial = q.value(0).toLongLong() > 0;
        taskFilePk = failedDeliveryFileId >= 1 ? q.value(1).toLongLong() : 0;
    }
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE object_delivery_job SET status = ?, error_code = ?, next_retry_at = NULL, "
                                 "lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = ?, "
                                 "finished_at = ? WHERE %1")
                      .arg(QLatin1String(kLeaseHeld)));
        q.addBindValue(partial ? QStringLiteral("partial") : QStringLiteral("failed"));
        q.addBindValue(errorCode);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(pk);
        q.addBindValue(token);
        if (!q.exec())
            return abort(QStringLiteral("object_storage_delivery_finish_failed:%1").arg(driverText(q)));
        // The lease is tested only here, after the file rows were changed; abort rolls those
        // changes back.
        if (q.numRowsAffected() != 1)
            return abort(QStringLiteral("object_storage_delivery_lease_lost"));
    }
    const QString action =
        partial ? QStringLiteral("object_storage.delivery_partial") : QStringLiteral("object_storage.delivery_failed");
    bool ok = true;
    {
        QSqlQuery q(db);
        // A task with status 'C' is left alone and matches no row. That is no error, which is why
        // only the execution is checked.
        q.prepare(QStringLiteral("UPDATE task SET stage = 'O', status = 'E', error_code = ?, updated_at = ?, "
                                 "finished_at = ? WHERE id = ? AND status <> 'C'"));
        q.addBindValue(errorCode);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(record.taskPk);
        ok = q.exec();
    }
    // From here each step runs only if all before it succeeded, so the commit is reached only with
    // the task, event and audit written.
    ok = ok && writeObjectDeliveryTaskEvent(
                   db, record.taskPk, taskFilePk, action, QStringLiteral("O/E"), errorCode,
                   QJsonObject{{QStringLiteral("jobId"), record.jobId}, {QStringLiteral("partial"), partial}}, err);
    ok = ok && svc.writeObjectDeliveryAudit(db, record.taskPk, record.jobId, record.recipientId, action,
                                            partial ? QStringLiteral("partial") : QStringLiteral("failure"), errorCode,
                                            QJsonObject{{QStringLiteral("partial"), partial}}, err);
    ok = ok && db.commit();
    if (ok)
        return true;
    const QString text = db.lastError().text();
    db.rollback();
    // The event and audit writers receive err as well; a message already there says more than the
    // commit text and is kept.
    if (errorOutputEmpty())
        *err = QStringLiteral("object_storage_delivery_finish_commit_failed:%1").arg(text);
    return false;
}

// Marks the file delivered and writes its task event in one transaction. The job row is not
// changed, so the lease continues and the worker can go on to the next file.
bool LeasedDeliveryJob::finishFileDelivered(qint64 deliveryFileId, qint64 taskFilePk, const QString& objectKey,
                                            qint64 size, const QString& sha256, const QString& remoteEtag,
                                            const QString& remoteChecksum, bool multipartCleanupPending)
{
    if (!begin(db, err, "object_storage_delivery_file_finish_begin_failed"))
        return false;
    const qint64 now = objectStorageNow();
    QString updateText;
    bool ok = false;
    {
        QSqlQuery q(db);
        // The lease test sits in the EXISTS clause because the updated row is the file's, not the
        // job's. A file that is already "succeeded" matches nothing, so a second call fails
        // instead of writing a second event.
        q.prepare(QStringLiteral(
            "UPDATE object_delivery_file SET status = 'succeeded', uploaded_bytes = expected_size, remote_etag = ?, "
            "remote_checksum_sha256 = ?, error_code = NULL, multipart_cleanup_pending = ?, next_retry_at = NULL, "
            "updated_at = ?, finished_at = ? WHERE id = ? AND delivery_job_id = ? AND status <> 'succeeded' AND "
            "EXISTS (SELECT 1 FROM object_delivery_job j WHERE j.id = ? AND j.lease_token = ? AND "
            "j.status = 'running')"));
        q.addBindValue(remoteEtag);
        // Without a checksum from the store, the locally known SHA-256 is stored in its place.
        q.addBindValue(remoteChecksum.isEmpty() ? sha256 : remoteChecksum);
        q.addBindValue(multipartCleanupPending ? 1 : 0);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(deliveryFileId);
        // The job id is bound twice: once for the file's delivery_job_id and once for the EXISTS
        // clause.
        q.addBindValue(pk);
        q.addBindValue(pk);
        q.addBindValue(token);
        // The driver's text is kept outside the block, because the query is gone by the time the
        // error is put together.
        if (!q.exec())
            updateText = driverText(q);
        else
            ok = q.numRowsAffected() == 1;
    }
    ok = ok &&
         writeObjectDeliveryTaskEvent(db, record.taskPk, taskFilePk, QStringLiteral("object_storage.file_delivered"),
                                      QStringLiteral("O/W"), QString(),
                                      QJsonObject{{QStringLiteral("jobId"), record.jobId},
                                                  {QStringLiteral("objectKey"), objectKey},
                                                  {QStringLiteral("sha256"), sha256},
                                                  {QStringLiteral("size"), size}},
                                      err);
    ok = ok && db.commit();
    if (ok)
        return true;
    db.rollback();
    if (errorOutputEmpty())
        *err = updateText.isEmpty() ? QStringLiteral("object_storage_delivery_lease_lost")
                                    : QStringLiteral("object_storage_delivery_file_finish_failed:%1").arg(updateText);
    return false;
}

// Clears the clean-up flag of a delivered file. The flag must still be 1, so a repeated call
// matches no row and returns false, as it does when the lease is gone.
bool LeasedDeliveryJob::finishMultipartCleanup(qint64 deliveryFileId)
{
    if (!begin(db, err, "object_storage_multipart_cleanup_finish_begin_failed"))
        return false;
    QSqlQuery q(db);
    vyrnPrepare(q,
        QStringLiteral("UPDATE object_delivery_file SET multipart_cleanup_pending = 0, updated_at = " VYRN_OS_DB_NOW
                       " WHERE id = ? AND delivery_job_id = ? AND status = 'succeeded' AND "
                       "multipart_cleanup_pending = 1 AND EXISTS (SELECT 1 FROM object_delivery_job j "
                       "WHERE j.id = ? AND j.lease_token = ? AND j.status = 'running')"));
    q.addBindValue(deliveryFileId);
    q.addBindValue(pk);
    q.addBindValue(pk);
    q.addBindValue(token);
    const bool ran = q.exec();
    if (ran && q.numRowsAffected() == 1 && db.commit())
        return true;
    const QString text = ran ? QString() : driverText(q);
    db.rollback();
    return failWith(text.isEmpty() ? QStringLiteral("object_storage_delivery_lease_lost")
                                   : QStringLiteral("object_storage_multipart_cleanup_finish_failed:%1").arg(text));
}

bool LeasedDeliveryJob::deliveryLeaseRenewCallback()
{
    return svc.renewLease(db, pk, token, svc.configuration().objectStorageRecipients.leaseSeconds, err);
}

// Keeps a reference to the job, which has to outlive this object. The mark starts unset, so one
// object serves one file for one pass.
DeliveryFileSteps::DeliveryFileSteps(LeasedDeliveryJob& job, qint64 deliveryFileId)
    : leased(job), fileId(deliveryFileId)
{
}

// Deletes the part rows and stores the new upload id in one transaction. Parts belong to a
// particular upload, so old rows beside a new id would describe parts the new upload does not
// have.
bool DeliveryFileSteps::recordMultipartUpload(const QString& uploadId)
{
    QSqlDatabase db = leased.service().database();
    QString* err = leased.errorOutput();
    if (!begin(db, err, "object_storage_multipart_state_begin_failed"))
        return false;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM object_delivery_part WHERE delivery_file_id = ?"));
        q.addBindValue(fileId);
        if (!q.exec()) {
            const QString text = driverText(q);
            db.rollback();
            return fail(err, QStringLiteral("object_storage_multipart_parts_reset_failed:%1").arg(text));
        }
    }
    {
        QSqlQuery q(db);
        // Progress restarts at 0 with the new upload. Only a file in "uploading" or "verifying" is
        // accepted; in any other state the rollback brings the deleted part rows back.
        vyrnPrepare(q, QStringLiteral(
            "UPDATE object_delivery_file SET upload_id = ?, uploaded_bytes = 0, updated_at = " VYRN_OS_DB_NOW
            " WHERE id = ? AND delivery_job_id = ? AND "
            "status IN ('uploading','verifying')"));
        q.addBindValue(uploadId);
        q.addBindValue(fileId);
        q.addBindValue(leased.jobPk());
        const bool ran = q.exec();
        if (!ran || q.numRowsAffected() != 1) {
            const QString text = ran ? QString() : driverText(q);
            db.rollback();
            return fail(err, QStringLiteral("object_storage_multipart_state_failed:%1").arg(text));
        }
    }
    if (!db.commit()) {
        const QString text = db.lastError().text();
        db.rollback();
        return fail(err, QStringLiteral("object_storage_multipart_state_commit_failed:%1").arg(text));
    }
    return true;
}

// Meant to be called repeatedly during a read-back: the status is written once, and later calls
// only renew the lease.
bool DeliveryFileSteps::markFileVerifying()
{
    if (!marked) {
        QSqlQuery q(leased.service().database());
        vyrnPrepare(q, QStringLiteral("UPDATE object_delivery_file SET status = 'verifying', error_code = NULL, "
                                 "updated_at = " VYRN_OS_DB_NOW
                                 " WHERE id = ? AND delivery_job_id = ? AND status <> 'succeeded'"));
        q.addBindValue(fileId);
        q.addBindValue(leased.jobPk());
        if (!q.exec())
            return fail(leased.errorOutput(),
                        QStringLiteral("object_storage_delivery_verify_state_failed:%1").arg(driverText(q)));
        if (q.numRowsAffected() != 1)
            return fail(leased.errorOutput(), QStringLiteral("object_storage_delivery_file_state_conflict"));
        // Set only after exactly one row changed, so a call that failed tries the update again
        // next time.
        marked = true;
    }
    // A lost lease makes the call fail even when the file was marked correctly, which stops a
    // worker that no longer holds the job.
    return leased.deliveryLeaseRenewCallback();
}

// Leaving "verifying" matters for a later retry: scheduleRetryWait then no longer sees an unknown
// outcome in this file and counts the attempt normally.
bool DeliveryFileSteps::markFileRemoteAbsent()
{
    QSqlQuery q(leased.service().database());
    vyrnPrepare(q, QStringLiteral("UPDATE object_delivery_file SET status = 'uploading', error_code = NULL, "
                             "next_retry_at = NULL, updated_at = " VYRN_OS_DB_NOW
                             " WHERE id = ? AND delivery_job_id = ? AND status <> 'succeeded'"));
    q.addBindValue(fileId);
    q.addBindValue(leased.jobPk());
    if (!q.exec())
        return fail(leased.errorOutput(),
                    QStringLiteral("object_storage_remote_absence_state_failed:%1").arg(driverText(q)));
    if (q.numRowsAffected() != 1)
        return fail(leased.errorOutput(), QStringLiteral("object_storage_delivery_file_state_conflict"));
    return true;
}

DeliveryPacingGate::DeliveryPacingGate(VyrnObjectStorageService& service, qint64 tenant, const QString& corp,
                                       const QString& jobId, qint64 jobRowPk, const QString& leaseToken)
    : svc(service), tenantId(tenant), corpId(corp), key(QStringLiteral("object-storage:%1").arg(jobId)),
      jobPk(jobRowPk), token(leaseToken)
{
}

// A gate that has already copied the earlier pacer finishes its current call with it; later calls
// pick up the new one.
void DeliveryPacingGate::setSystemPacerForTesting(SystemPacer pacer)
{
    QMutexLocker lock(&g_pacerMutex);
    g_pacer = std::move(pacer);
}

// Asks the pacer for leave to move the given bytes, and turns a refusal into an outcome that names
// its cause: a cancellation, a failed heartbeat or the pacer itself.
ObjectStorageOutcome DeliveryPacingGate::objectStoragePacingGate(const QString& direction, qint64 bytes,
                                                                 bool checkCancel)
{
    struct Shared {
        bool cancelled = false;
        bool heartbeatFailed = false;
        QString error;
    };
    // Held by shared pointer because std::function can be copied: each copy of the heartbeat
    // reports into the same flags that are read after the pacer returns.
    auto shared = std::make_shared<Shared>();
    VyrnObjectStorageService* service = &svc;
    const qint64 pkCopy = jobPk;
    const QString tokenCopy = token;
    // Returns true to keep the wait going. The cancellation is read before the renewal, so a
    // cancelled job does not get its lease extended first.
    const Cancel heartbeat = [shared, service, pkCopy, tokenCopy, checkCancel]() {
        QSqlDatabase db = service->database();
        bool requested = false;
        QString e;
        if (!readDeliveryCancelRequested(db, pkCopy, &requested, &e)) {
            shared->heartbeatFailed = true;
            shared->error = e;
            return false;
        }
        // With checkCancel false the request is ignored and the lease is renewed as usual.
        if (requested && checkCancel) {
            shared->cancelled = true;
            return false;
        }
        if (!service->renewLease(db, pkCopy, tokenCopy, service->configuration().objectStorageRecipients.leaseSeconds,
                                 &e)) {
            shared->heartbeatFailed = true;
            shared->error = e;
            return false;
        }
        return true;
    };

    SystemPacer pacer;
    {
        // Only the copy is made under the lock. Calling the pacer while holding it would make
        // other gates queue behind one job's wait.
        QMutexLocker lock(&g_pacerMutex);
        pacer = g_pacer;
    }
    QString paceErr;
    bool granted = false;
    if (pacer) {
        granted = pacer(tenantId, corpId, direction, bytes, key, heartbeat, &paceErr);
    } else {
        VyrnRateLimitService limiter(svc.configuration(), svc.database());
        granted = limiter.paceSystem(tenantId, corpId, direction, bytes, key, heartbeat, &paceErr);
    }
    ObjectStorageOutcome out;
    if (granted)
        return out;
    // The pacer reports only a refusal, so the flags tell why. A cancellation gets its own kind
    // and is not treated as a pacing error.
    if (shared->cancelled) {
        out.kind = 1;
        out.outcomeUnknown = true;
        out.errorCode = QStringLiteral("object_storage_delivery_cancelled");
        return out;
    }
    out.kind = 2;
    out.stopped = true;
    // The heartbeat's own error goes before the pacer's text, since it is the reason the wait
    // ended; for example, a lost lease reaches the caller under its own code.
    if (shared->heartbeatFailed)
        out.errorCode =
            shared->error.isEmpty() ? QStringLiteral("object_storage_delivery_lease_renew_failed") : shared->error;
    else
        out.errorCode = paceErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : paceErr;
    return out;
}

DeliveryPacingGate::Callback DeliveryPacingGate::uploadPacing()
{
    return [this](qint64 bytes) { return objectStoragePacingGate(QStringLiteral("upload"), bytes, true); };
}

// A read-back counts as "download" traffic, apart from the "upload" direction, and stops on a
// cancellation like an upload does.
DeliveryPacingGate::Callback DeliveryPacingGate::verificationPacing()
{
    return [this](qint64 bytes) { return objectStoragePacingGate(QStringLiteral("download"), bytes, true); };
}

// Still reads the job row and renews the lease on each heartbeat, so a missing job or a lost lease
// ends the wait even here.
DeliveryPacingGate::Callback DeliveryPacingGate::quietVerificationPacing()
{
    return [this](qint64 bytes) { return objectStoragePacingGate(QStringLiteral("download"), bytes, false); };
}
