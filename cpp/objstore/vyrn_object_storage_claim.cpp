// One pass of the delivery worker: claim a due job under a fresh lease, process it, and put it back on the road when
// processing could not record an outcome.
#include "objstore/vyrn_object_storage.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "objstore/vyrn_object_storage_delivery.h"
#include "objstore/vyrn_object_storage_lease.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>

namespace
{

// Claims that found their row taken (or whose commit failed without an error) before the pass gives up.
constexpr int kClaimRestarts = 3;

// Stored on the job when recovery settles it, and on the unfinished files, the task and the audit
// event when the job ends; also the pass's error text when processing gave none.
constexpr char kInternalError[] = "object_storage_worker_internal_error";

// Puts a job whose processing failed back on the road; answers the recovery's error text, empty on success.
QString recoverJob(VyrnObjectStorageService& svc, qint64 jobPk, const QString& token)
{
    // The handle is a copy, but copies of a QSqlDatabase share one connection, so the transaction
    // below also covers what the service writes through it.
    QSqlDatabase db = svc.database();
    QString rerr;
    // Opened before the job is read, so the lookup and the writes decided by it are committed or
    // rolled back together.
    if (!beginImmediateTransaction(db, &rerr, QStringLiteral("object_storage_internal_recovery_begin_failed"), 3))
        return rerr.isEmpty() ? QStringLiteral("object_storage_worker_internal_recovery_failed") : rerr;
    // Never answers an empty text, because the caller takes empty for a successful recovery.
    const auto rollback = [&db](const QString& text) {
        db.rollback();
        return text.isEmpty() ? QStringLiteral("object_storage_worker_internal_recovery_failed") : text;
    };
    qint64 attempts = 0;
    qint64 maxAttempts = 0;
    qint64 taskPk = 0;
    QString jobId;
    QString recipientId;
    {
        QSqlQuery q(db);
        // Token and status together prove that this worker still holds the job. When another claim
        // has replaced the token, no row is found and the job is left to its new holder.
        q.prepare(QStringLiteral("SELECT attempt_count, max_attempts, task_pk, job_id, recipient_id FROM "
                                 "object_delivery_job WHERE id = ? AND lease_token = ? AND status = 'running'"));
        q.addBindValue(jobPk);
        q.addBindValue(token);
        if (!q.exec())
            return rollback(
                QStringLiteral("object_storage_internal_recovery_lookup_failed:%1").arg(q.lastError().text()));
        if (!q.next())
            return rollback(QStringLiteral("object_storage_delivery_lease_lost"));
        attempts = q.value(0).toLongLong();
        maxAttempts = q.value(1).toLongLong();
        taskPk = q.value(2).toLongLong();
        jobId = q.value(3).toString();
        recipientId = q.value(4).toString();
    }
    const qint64 now = objectStorageNow();
    // At least two seconds ahead: a base of 0 gives now + 2, a base of 60 gives now + 60. The wait
    // does not grow with the attempts.
    const qint64 waitEnd = now + std::max<qint64>(svc.configuration().objectStorageRecipients.retryBaseSeconds, 2);

    bool reconciled = false;
    // Has the first say: when it sets reconciled, its writes are committed and neither a retry nor
    // a failure is recorded, however many attempts are left.
    if (!reconcileRemoteOutcome(db, jobPk, token, waitEnd, now, &reconciled, &rerr))
        return rollback(rerr);
    if (reconciled) {
        if (db.commit())
            return {};
        // Read before the rollback, which may replace the connection's last error.
        const QString text = db.lastError().text();
        return rollback(text.isEmpty()
                            ? QStringLiteral("object_storage_remote_reconciliation_commit_failed")
                            : QStringLiteral("object_storage_remote_reconciliation_commit_failed:%1").arg(text));
    }

    // The claim has already counted the current attempt. With a maximum of 3, a job failing on
    // attempt 1 or 2 waits for a retry, and on attempt 3 it falls through to the end below.
    if (attempts < std::max<qint64>(maxAttempts, 1)) {
        QSqlQuery q(db);
        // Clearing the lease makes the old token match nothing, and next_retry_at is what the
        // claim query then goes by. The attempt count stays; the next claim raises it.
        q.prepare(QStringLiteral("UPDATE object_delivery_job SET status = 'retry_wait', next_retry_at = ?, "
                                 "error_code = ?, lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, "
                                 "updated_at = ? WHERE id = ? AND lease_token = ? AND status = 'running'"));
        q.addBindValue(waitEnd);
        q.addBindValue(QLatin1String(kInternalError));
        q.addBindValue(now);
        q.addBindValue(jobPk);
        q.addBindValue(token);
        const bool ran = q.exec();
        // Commits only when exactly one row was changed. No row, or a failed commit, leaves the
        // text empty and ends in the "commit_failed" code.
        if (ran && q.numRowsAffected() == 1 && db.commit())
            return {};
        const QString text = ran ? QString() : q.lastError().text();
        return rollback(text.isEmpty() ? QStringLiteral("object_storage_internal_recovery_commit_failed")
                                       : QStringLiteral("object_storage_internal_recovery_failed:%1").arg(text));
    }

    // The attempts are used up: the job ends here.
    {
        QSqlQuery q(db);
        // Delivered files keep their state; the others, also those that had failed earlier, take
        // this error code and finishing time.
        q.prepare(QStringLiteral("UPDATE object_delivery_file SET status = 'failed', error_code = ?, "
                                 "next_retry_at = NULL, updated_at = ?, finished_at = ? "
                                 "WHERE delivery_job_id = ? AND status <> 'succeeded'"));
        q.addBindValue(QLatin1String(kInternalError));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(jobPk);
        if (!q.exec())
            return rollback(
                QStringLiteral("object_storage_internal_recovery_files_failed:%1").arg(q.lastError().text()));
    }
    bool partial = false;
    {
        // Counted after the update above, when each file of the job is either succeeded or failed.
        // One succeeded file of three makes the job "partial", none makes it "failed".
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "SELECT COUNT(*) FROM object_delivery_file WHERE delivery_job_id = ? AND status = 'succeeded'"));
        q.addBindValue(jobPk);
        if (!q.exec() || !q.next())
            return rollback(
                QStringLiteral("object_storage_internal_recovery_count_failed:%1").arg(q.lastError().text()));
        partial = q.value(0).toLongLong() > 0;
    }
    QString jobText;
    // Carries the result through the remaining steps: once it is false, the later steps are
    // skipped and the single rollback at the end is reached.
    bool ok = false;
    {
        QSqlQuery q(db);
        // Still bound to token and status; if it changes no row, ok stays false and the file
        // updates above are rolled back too.
        q.prepare(QStringLiteral("UPDATE object_delivery_job SET status = ?, error_code = ?, next_retry_at = NULL, "
                                 "lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = ?, "
                                 "finished_at = ? WHERE id = ? AND lease_token = ? AND status = 'running'"));
        q.addBindValue(partial ? QStringLiteral("partial") : QStringLiteral("failed"));
        q.addBindValue(QLatin1String(kInternalError));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(jobPk);
        q.addBindValue(token);
        if (!q.exec())
            jobText = q.lastError().text();
        else
            ok = q.numRowsAffected() == 1;
    }
    if (ok) {
        QSqlQuery q(db);
        // A finishing time already set is kept, and a task in status 'C' is left alone. Only the
        // execution is checked, so a task that matches no row does not stop the recovery.
        q.prepare(QStringLiteral("UPDATE task SET stage = 'O', status = 'E', error_code = ?, updated_at = ?, "
                                 "finished_at = COALESCE(finished_at, ?) WHERE id = ? AND status <> 'C'"));
        q.addBindValue(QLatin1String(kInternalError));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(taskPk);
        ok = q.exec();
    }
    const QString action =
        partial ? QStringLiteral("object_storage.delivery_partial") : QStringLiteral("object_storage.delivery_failed");
    // The task event and the audit event are written before the commit, so an ended job is not
    // stored without them.
    ok = ok && writeObjectDeliveryTaskEvent(
                   db, taskPk, 0, action, QStringLiteral("O/E"), QLatin1String(kInternalError),
                   QJsonObject{{QStringLiteral("jobId"), jobId}, {QStringLiteral("partial"), partial}}, &rerr);
    ok = ok && svc.writeObjectDeliveryAudit(db, taskPk, jobId, recipientId, action,
                                            partial ? QStringLiteral("partial") : QStringLiteral("failure"),
                                            QLatin1String(kInternalError),
                                            QJsonObject{{QStringLiteral("partial"), partial}}, &rerr);
    ok = ok && db.commit();
    if (ok)
        return {};
    // An error from the event or the audit comes first, then the text of the job update; a failed
    // task update or commit has no text of its own and gets the general code.
    if (rerr.isEmpty())
        rerr = jobText.isEmpty() ? QStringLiteral("object_storage_internal_recovery_terminal_commit_failed")
                                 : QStringLiteral("object_storage_internal_recovery_terminal_failed:%1").arg(jobText);
    return rollback(rerr);
}

}  // namespace

// The three placeholders all take the current time. Jobs without a retry time sort as 0, ahead of
// those with one, then by id: job 9 without a time comes before job 4 due at 1000. A claim clears
// next_retry_at, so a running job whose lease has run out stands in that first group too. Its
// branch has no attempt limit, because taking it over adds no attempt.
QString objectStorageClaimCandidateSql()
{
    // One branch per status (two for a queued job, with and without a time), each answered by the pending index on
    // (status, next_retry_at, lease_expires_at, id), named so that statistics of a table full of ended jobs never
    // turn a branch into a scan.
    return QStringLiteral("SELECT id FROM (SELECT id, next_retry_at FROM object_delivery_job "
                          "{indexed_by(idx_object_delivery_job_pending)} WHERE status = 'queued' AND "
                          "next_retry_at IS NULL AND attempt_count < max_attempts "
                          "UNION ALL SELECT id, next_retry_at FROM object_delivery_job "
                          "{indexed_by(idx_object_delivery_job_pending)} WHERE status = 'queued' AND "
                          "next_retry_at <= ? AND attempt_count < max_attempts "
                          "UNION ALL SELECT id, next_retry_at FROM object_delivery_job "
                          "{indexed_by(idx_object_delivery_job_pending)} WHERE status = 'retry_wait' AND "
                          "next_retry_at <= ? AND attempt_count < max_attempts "
                          "UNION ALL SELECT id, next_retry_at FROM object_delivery_job "
                          "{indexed_by(idx_object_delivery_job_pending)} WHERE status = 'running' AND "
                          "lease_expires_at <= ?) AS pending ORDER BY COALESCE(next_retry_at, 0), id LIMIT 1");
}

// Each turn claims one job in a transaction of its own and then processes it. Success leads to the
// next turn until the limit is reached or nothing is due; a processing failure ends the pass.
int VyrnObjectStorageService::runOnce(const QString& ownerName, int maxJobs, QString* err)
{
    const QString owner = ownerName.isEmpty() ? QStringLiteral("object-storage-worker") : ownerName;
    const int limit = std::max(maxJobs, 1);
    // A configured 10 seconds becomes 30, the same floor that renewLease applies.
    const int leaseSeconds = std::max(config.objectStorageRecipients.leaseSeconds, 30);
    int count = 0;
    int restarts = 0;
    // Jobs already done are not hidden by a later failure: after two processed jobs the answer is
    // 2, with err set, and -1 only when there were none.
    const auto failed = [&count]() { return count > 0 ? count : -1; };
    for (;;) {
        if (!beginImmediateTransaction(db, err, QStringLiteral("object_storage_delivery_claim_begin_failed"), 3))
            return failed();
        const qint64 now = objectStorageNow();
        qint64 jobPk = 0;
        {
            // The inner block closes this query before the claim is committed, since with some
            // databases a commit fails while a SELECT is still active.
            QSqlQuery q(db);
            q.prepare(vyrnSql(db, objectStorageClaimCandidateSql()));
            q.addBindValue(now);
            q.addBindValue(now);
            q.addBindValue(now);
            if (!q.exec()) {
                const QString text = q.lastError().text();
                db.rollback();
                setErr(err, QStringLiteral("object_storage_delivery_claim_lookup_failed:%1").arg(text));
                return failed();
            }
            // Nothing is due: the normal end of a pass, not an error, also when the count is 0.
            if (!q.next()) {
                db.rollback();
                return count;
            }
            jobPk = q.value(0).toLongLong();
        }
        // New for each claim, so writes bound to the token of an earlier holder no longer match
        // once the job has been taken over.
        const QString token = QUuid::createUuid().toString(QUuid::Id128).toLower();
        QSqlQuery claim(db);
        // The CASE sees the status from before the update: a queued job goes from attempt 0 to 1,
        // while a running one taken over after its lease ended stays at 2 if it was at 2. The
        // WHERE clause repeats the candidate's conditions, so a row that no longer meets them is
        // not claimed.
        claim.prepare(QStringLiteral(
            "UPDATE object_delivery_job SET attempt_count = attempt_count + CASE WHEN status = 'running' THEN 0 "
            "ELSE 1 END, status = 'running', lease_owner = ?, lease_token = ?, lease_expires_at = ?, "
            "next_retry_at = NULL, updated_at = ? WHERE id = ? AND ((status IN ('queued','retry_wait') AND "
            "attempt_count < max_attempts) OR (status = 'running' AND lease_expires_at IS NOT NULL AND "
            "lease_expires_at <= ?))"));
        claim.addBindValue(owner);
        claim.addBindValue(token);
        claim.addBindValue(now + leaseSeconds);
        claim.addBindValue(now);
        claim.addBindValue(jobPk);
        claim.addBindValue(now);
        const bool ran = claim.exec();
        // The job is this worker's only when the update ran, changed one row and was committed.
        // Processing before that could work on a job another worker holds.
        if (!(ran && claim.numRowsAffected() == 1 && db.commit())) {
            const QString text = ran ? QString() : claim.lastError().text();
            db.rollback();
            // A statement error ends the pass at once. An empty text means that the row was gone
            // or the commit failed, and is worth another try.
            if (!text.isEmpty()) {
                setErr(err, QStringLiteral("object_storage_delivery_claim_failed:%1").arg(text));
                return failed();
            }
            // The first and second miss in a row start over with a new candidate; the third gives
            // up.
            if (++restarts >= kClaimRestarts) {
                setErr(err, QStringLiteral("object_storage_delivery_claim_failed:claim_not_taken"));
                return failed();
            }
            continue;
        }
        // Only misses in a row count, so a long pass is not ended by a few scattered ones.
        restarts = 0;

        QString jobError;
        // Runs after the claim is committed, so the claim's transaction is not held open during
        // the work.
        if (processOneJob(jobPk, token, &jobError)) {
            if (++count >= limit)
                return count;
            continue;
        }
        // The job may already belong to another worker, so no recovery is tried. The test looks
        // for "lease_lost" inside the text, and the codes must keep that part.
        if (jobError.contains(QLatin1String("lease_lost"))) {
            setErr(err, jobError.isEmpty() ? QLatin1String(kInternalError) : jobError);
            return failed();
        }
        // A failed recovery rolls back and leaves the job as it was; if it is still running, it
        // can be claimed again once its lease ends. In that case the recovery's error replaces the
        // one from processing.
        const QString recovery = recoverJob(*this, jobPk, token);
        if (recovery.isEmpty())
            setErr(err, jobError.isEmpty() ? QString::fromLatin1(kInternalError) : jobError);
        else
            setErr(err, recovery);
        return failed();
    }
}
