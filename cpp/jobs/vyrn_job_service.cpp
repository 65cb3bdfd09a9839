/*
 * Runs a job queue in backend_job and keeps the register of prepared plain copies of files. A job
 * is enqueued under an idempotency key and claimed with an owner, a random token and a lease.
 * Progress, completion, failure and waiting then repeat that claim in their WHERE clause, so a
 * worker whose lease has ended changes nothing and gets a conflict code. Two sweeps deal with
 * claims whose holder is gone. Publishing a copy and completing its job happen in one transaction,
 * and lookups afterwards find the copy by file and content version.
 */
#include "jobs/vyrn_job_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_read_snapshot.h"
#include "policy/vyrn_process_owner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QUuid>
#include <QVariant>

namespace {

// Leases, run times and timestamps are all whole seconds since the epoch, so they are compared
// without conversion.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Call it before the query object runs anything else, because the text comes from its last error.
QString withDriverText(const char* code, const QSqlQuery& q)
{
    return QStringLiteral("%1:%2").arg(QLatin1String(code), q.lastError().text());
}

// The scope rule shared by enqueue, claim and progress read: (stored scope type, scope key), or false.
bool resolveScope(const QString& scopeType, qint64 tenantId, QString* type, QString* key)
{
    // An empty type means tenant. ("", 7) gives ("tenant", "7"), ("platform", 7) gives
    // ("platform", "platform") whatever the tenant, and ("tenant", 0) is refused with the outputs
    // untouched.
    const QString t = scopeType.isEmpty() ? QStringLiteral("tenant") : scopeType;
    if (t == QLatin1String("platform")) {
        *type = t;
        *key = QStringLiteral("platform");
        return true;
    }
    if (t == QLatin1String("tenant") && tenantId >= 1) {
        *type = t;
        *key = QString::number(tenantId);
        return true;
    }
    return false;
}

// Text bound to a NOT NULL text column: never NULL.
QVariant notNullText(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// For columns where "nothing" is stored as NULL. The typed null tells the driver which type is
// absent.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// The claim condition every write after a claim repeats; binds: job id, owner, token, version, now.
const char kClaimCondition[] =
    " WHERE job_id=? AND claim_owner=? AND claim_token=? AND content_version=? AND status='running' "
    "AND claim_expires_at>?";

// Adds the five values of kClaimCondition in its order, so it comes after the values of the SET
// clause. The version is a separate argument because validation and publishing test the version
// they are given, not the one in the claim. The lease test is strict: a lease ending at 1000 holds
// at 999 and is over at 1000, the moment from which claimJob may take the job.
void bindClaim(QSqlQuery& q, const VyrnBackendJobClaim& claim, const QString& contentVersion, qint64 now)
{
    q.addBindValue(claim.jobId);
    q.addBindValue(claim.claimOwner);
    q.addBindValue(claim.claimToken);
    q.addBindValue(notNullText(contentVersion));
    q.addBindValue(now);
}

} // namespace

// Without a node id, claims store neither node nor process, and releaseClaimsOfEndedProcesses does
// nothing.
VyrnJobService::VyrnJobService(const QSqlDatabase& connection) : db(connection) {}

// With a node id, each claim also records this process, which lets a later sweep on the same node
// recognise claims of processes that have ended.
VyrnJobService::VyrnJobService(const QSqlDatabase& connection, const QString& node) : db(connection), nodeId(node) {}

// Creates a job or, when the same scope, type and idempotency key exist, refreshes it in one
// statement. Both cases return true and the caller is not told which one happened. A job that is
// running, succeeded or dead only gets a new updated_at, so enqueueing again does not restart it.
bool VyrnJobService::enqueueJob(const QString& scopeType, const QString& jobType, qint64 tenantId,
                                const QString& corpId, const QString& idempotencyKey, qint64 nextRunAt,
                                int maxAttempts, const QString& payloadJson, const QString& subjectType,
                                const QString& subjectId, const QString& contentVersion, QString* err)
{
    QString type;
    QString key;
    // Checked before the database is touched. A tenant job needs a corpId as well; a platform job
    // may leave it empty.
    if (jobType.isEmpty() || idempotencyKey.isEmpty() || !resolveScope(scopeType, tenantId, &type, &key) ||
        (type == QLatin1String("tenant") && corpId.isEmpty())) {
        setErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    const bool tenantScope = type == QLatin1String("tenant");
    const qint64 now = nowSeconds();
    // Only a job still waiting takes the new run time, subject, payload and version; status, attempts, progress,
    // claim, max_attempts, job_id and created_at never change here.
    VyrnStatement q(db, QStringLiteral(
        "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
        "status, subject_type, subject_id, payload_json, content_version, progress_current, progress_total, "
        "progress_mode, phase, reason_code, failure_retryable, attempt_count, max_attempts, next_run_at, "
        "result_json, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,'queued',?,?,?,?,0,0,'indeterminate','queued','',0,0,?,?,'{}',?,?) "
        "ON CONFLICT(scope_type, scope_key, job_type, idempotency_key) DO UPDATE SET "
        "next_run_at=CASE WHEN backend_job.status IN ('queued','failed') THEN excluded.next_run_at "
        "ELSE backend_job.next_run_at END, "
        "subject_type=CASE WHEN backend_job.status IN ('queued','failed') THEN excluded.subject_type "
        "ELSE backend_job.subject_type END, "
        "subject_id=CASE WHEN backend_job.status IN ('queued','failed') THEN excluded.subject_id "
        "ELSE backend_job.subject_id END, "
        "payload_json=CASE WHEN backend_job.status IN ('queued','failed') THEN excluded.payload_json "
        "ELSE backend_job.payload_json END, "
        "content_version=CASE WHEN backend_job.status IN ('queued','failed') THEN excluded.content_version "
        "ELSE backend_job.content_version END, "
        "updated_at=excluded.updated_at"));
    // Used only if the row is new; on a conflict the stored job_id remains.
    q->addBindValue(newTimeOrderedId());
    q->addBindValue(type);
    q->addBindValue(key);
    q->addBindValue(jobType);
    // Platform jobs store NULL for tenant and corp, even when the caller passed values.
    q->addBindValue(tenantScope ? QVariant(tenantId) : QVariant(QMetaType(QMetaType::LongLong)));
    q->addBindValue(tenantScope ? QVariant(corpId) : QVariant(QMetaType(QMetaType::QString)));
    q->addBindValue(idempotencyKey);
    q->addBindValue(textOrNull(subjectType));
    q->addBindValue(textOrNull(subjectId));
    // An empty payload is stored as an empty JSON object, so readers can parse the column without
    // a special case.
    q->addBindValue(payloadJson.isEmpty() ? QStringLiteral("{}") : payloadJson);
    q->addBindValue(notNullText(contentVersion));
    // Zero or a negative number means 3 attempts. Because the conflict branch leaves max_attempts
    // alone, the first enqueue of a key decides it.
    q->addBindValue(maxAttempts > 0 ? maxAttempts : 3);
    q->addBindValue(nextRunAt);
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, withDriverText("backend_job_enqueue_failed", q.query()));
        return false;
    }
    return true;
}

// For jobs without a content version. The null QString is stored as '', which claimJob hands back,
// so the version test of later claim updates compares '' with ''.
bool VyrnJobService::enqueueJobSimple(const QString& scopeType, const QString& jobType, qint64 tenantId,
                                      const QString& corpId, const QString& idempotencyKey, qint64 nextRunAt,
                                      int maxAttempts, const QString& payloadJson, const QString& subjectType,
                                      const QString& subjectId, QString* err)
{
    return enqueueJob(scopeType, jobType, tenantId, corpId, idempotencyKey, nextRunAt, maxAttempts, payloadJson,
                      subjectType, subjectId, QString(), err);
}

// Tries to take one job for a limited time. True does not mean the job was taken: when it is not
// due, held by someone else, finished or out of attempts, the call succeeds and the claim stays at
// its defaults. Callers must look at claim->claimed. The decision is a single conditional update,
// so two workers cannot both win.
bool VyrnJobService::claimJob(const QString& scopeType, const QString& jobType, qint64 tenantId,
                              const QString& idempotencyKey, const QString& owner, int leaseSeconds,
                              VyrnBackendJobClaim* claim, QString* err)
{
    // Reset first, so a claim object used before cannot pass for a new claim.
    if (claim)
        *claim = VyrnBackendJobClaim();
    QString type;
    QString key;
    if (!resolveScope(scopeType, tenantId, &type, &key)) {
        setErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    // A fresh token per claim. Should the same owner take the job again after its lease ran out,
    // writes made with the earlier claim still fail.
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Zero or a negative lease means 300 seconds.
    const int lease = leaseSeconds > 0 ? leaseSeconds : 300;
    const qint64 now = nowSeconds();
    int changed = 0;
    {
        // Takes a due job that is waiting, or a running one whose lease is over. The attempt is
        // counted here, not at the end, so a worker that dies has used one up. With max_attempts
        // 3, a job at 2 goes to 3 and cannot be claimed again through 3<3; endExpiredFinalAttempts
        // has to end it if that worker vanishes. started_at keeps the time of the first claim.
        VyrnStatement q(db, QStringLiteral(
            "UPDATE backend_job SET status='running', started_at=COALESCE(started_at, ?), claim_owner=?, "
            "claim_token=?, claim_started_at=?, claim_expires_at=?, claim_node_id=?, claim_process_id=?, "
            "phase='initializing', reason_code='', failure_retryable=0, attempt_count=attempt_count+1, updated_at=? "
            "WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=? "
            "AND (next_run_at IS NULL OR next_run_at<=?) AND attempt_count<max_attempts "
            "AND (status IN ('queued','failed') OR (status='running' AND claim_expires_at IS NOT NULL "
            "AND claim_expires_at<=?))"));
        q->addBindValue(now);
        q->addBindValue(owner);
        q->addBindValue(token);
        q->addBindValue(now);
        q->addBindValue(now + lease);
        // Written with every claim, NULL when this service knows no node, so no holder of an earlier claim stays.
        q->addBindValue(textOrNull(nodeId));
        // A process id means something only on its own node, so it is stored only together with
        // one.
        q->addBindValue(nodeId.isEmpty() ? QVariant(QMetaType(QMetaType::LongLong))
                                         : QVariant(QCoreApplication::applicationPid()));
        q->addBindValue(now);
        q->addBindValue(type);
        q->addBindValue(key);
        q->addBindValue(jobType);
        q->addBindValue(idempotencyKey);
        // The same time twice: once to test that the job is due, once to test that the old lease
        // is over.
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, withDriverText("backend_job_claim_failed", q.query()));
            return false;
        }
        changed = q->numRowsAffected();
    }
    // Nothing to claim is a normal outcome, not an error; only a database failure or a bad scope
    // gives false.
    if (changed <= 0)
        return true;
    // Fetches what the update could not return: the job id, the stored content version and the
    // attempt number. The holder needs the id and version for each later write.
    VyrnStatement r(db, QStringLiteral(
        "SELECT job_id, scope_key, claim_owner, claim_token, content_version, claim_expires_at, attempt_count "
        "FROM backend_job WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=?"));
    r->addBindValue(type);
    r->addBindValue(key);
    r->addBindValue(jobType);
    r->addBindValue(idempotencyKey);
    if (!r.isPrepared() || !r->exec() || !r->next()) {
        setErr(err, withDriverText("backend_job_claim_read_failed", r.query()));
        return false;
    }
    if (claim) {
        claim->claimed = true;
        claim->jobId = r->value(0).toString();
        claim->scopeKey = r->value(1).toString();
        claim->claimOwner = r->value(2).toString();
        claim->claimToken = r->value(3).toString();
        claim->contentVersion = r->value(4).toString();
        claim->claimExpiresAt = r->value(5).toLongLong();
        claim->attemptCount = r->value(6).toInt();
    }
    return true;
}

// Reads a job's state for display, without a claim. A job that does not exist is a success with
// default progress, so callers tell the two apart by the empty jobId.
bool VyrnJobService::readJobProgress(const QString& scopeType, const QString& jobType, qint64 tenantId,
                                     const QString& idempotencyKey, VyrnBackendJobProgress* progress,
                                     QString* err) const
{
    if (progress)
        *progress = VyrnBackendJobProgress();
    QString type;
    QString key;
    if (!resolveScope(scopeType, tenantId, &type, &key)) {
        setErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    VyrnPointRead q(db, "SELECT job_id, status, progress_mode, phase, reason_code, last_error, content_version, "
                        "progress_current, progress_total, failure_retryable FROM backend_job "
                        "WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=? LIMIT 1");
    q.bind(1, type);
    q.bind(2, key);
    q.bind(3, jobType);
    q.bind(4, idempotencyKey);
    const bool found = q.next();
    // Checked before the found flag, because a failed read also yields no row and would otherwise
    // look like a missing job.
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("backend_job_progress_lookup_failed:") + q.lastError().text());
        return false;
    }
    if (!found || !progress)
        return true;
    progress->jobId = q.text(0);
    progress->status = q.text(1);
    // NULL leaves the default of the progress object in place.
    if (!q.isNull(2))
        progress->progressMode = q.text(2);
    if (!q.isNull(3))
        progress->phase = q.text(3);
    const QString reason = q.text(4);
    // Falls back to the last error. claimJob clears reason_code but not last_error, so while a
    // retry runs without a reason of its own, the reader still sees why the previous attempt
    // failed.
    progress->reasonCode = reason.isEmpty() ? q.text(5) : reason;
    progress->contentVersion = q.text(6);
    progress->progressCurrent = q.int64(7);
    progress->progressTotal = q.int64(8);
    progress->failureRetryable = q.int64(9) != 0;
    // 'failed' is not terminal, since claimJob takes such a job again once it is due.
    progress->terminal =
        progress->status == QLatin1String("succeeded") || progress->status == QLatin1String("dead");
    return true;
}

// Shared path of the writes a claim holder makes. The SQL must end with kClaimCondition, and
// leading must hold one value per placeholder before it, in order. A driver error gives failedCode
// with the driver text; a statement that ran but matched no row gives conflictCode.
bool VyrnJobService::runClaimUpdate(const QString& sql, const VyrnBackendJobClaim& claim,
                                    const QList<QVariant>& leading, const QString& failedCode,
                                    const QString& conflictCode, QString* err)
{
    VyrnStatement q(db, sql);
    for (const QVariant& v : leading)
        q->addBindValue(v);
    bindClaim(q.query(), claim, claim.contentVersion, nowSeconds());
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("%1:%2").arg(failedCode, q->lastError().text()));
        return false;
    }
    // The claim no longer holds: the lease ended, another worker took the job, it was already
    // finished, or its content version changed. The worker should treat its work as no longer
    // wanted.
    if (q->numRowsAffected() <= 0) {
        setErr(err, conflictCode);
        return false;
    }
    return true;
}

// Reports progress and renews the lease in the same update, so a worker that reports often enough
// keeps its job. Once the lease has ended this cannot revive it, since the claim condition fails
// first.
bool VyrnJobService::updateJobProgress(const VyrnBackendJobClaim& claim, qint64 current, qint64 total,
                                       const QString& mode, const QString& phase, const QString& reasonCode,
                                       int leaseSeconds, QString* err)
{
    QString storedMode = QStringLiteral("indeterminate");
    // With a known total the current value is kept within it: 12 of 10 becomes 10 of 10. Only here
    // can the mode be determinate, and any other mode text is stored as indeterminate.
    if (total > 0) {
        current = qBound<qint64>(0, current, total);
        if (mode == QLatin1String("determinate"))
            storedMode = mode;
    } else {
        // An unknown total is stored as 0 and the current value only kept from going negative.
        total = 0;
        if (current < 0)
            current = 0;
    }
    const qint64 now = nowSeconds();
    // The lease is only ever lengthened. At 1000 with 100 seconds the new end is 1100; if the
    // stored end is 1200, the CASE below keeps 1200.
    const qint64 leaseEnd = now + (leaseSeconds > 0 ? leaseSeconds : 300);
    // The larger of stored and reported value wins for both numbers, so reports arriving out of
    // order cannot move progress back: 30 after 40 leaves 40. Only waitJob sets them back to 0.
    static const QString sql = QStringLiteral(
        "UPDATE backend_job SET progress_current={max(progress_current, ?)}, progress_total={max(progress_total, ?)}, "
        "progress_mode=?, phase=?, reason_code=?, "
        "claim_expires_at=CASE WHEN claim_expires_at IS NULL OR claim_expires_at<? THEN ? ELSE claim_expires_at END, "
        "updated_at=?") + QLatin1String(kClaimCondition);
    // leaseEnd stands twice, once for the comparison and once for the value to store. Swapping
    // entries would bind them to other columns without an error.
    return runClaimUpdate(sql, claim,
                          {current, total, storedMode, phase.isEmpty() ? QStringLiteral("running") : phase,
                           notNullText(reasonCode.left(128)), leaseEnd, leaseEnd, now},
                          QStringLiteral("backend_job_progress_failed"),
                          QStringLiteral("backend_job_progress_state_conflict"), err);
}

// Short form for plain progress: phase 'running', no reason, a renewal of 300 seconds, and a mode
// that follows from whether a total is known.
bool VyrnJobService::reportJobProgress(const VyrnBackendJobClaim& claim, qint64 current, qint64 total, QString* err)
{
    return updateJobProgress(claim, current, total,
                             total > 0 ? QStringLiteral("determinate") : QStringLiteral("indeterminate"),
                             QStringLiteral("running"), QString(), 300, err);
}

// Tells whether the claim still holds for the given content version, without changing anything.
// The answer is true only for the moment of the read, so a write that depends on it must repeat
// the condition or share its transaction, as publishPreparedArtifact does.
bool VyrnJobService::validateJobClaim(const VyrnBackendJobClaim& claim, const QString& contentVersion,
                                      QString* err) const
{
    VyrnStatement q(db, QStringLiteral("SELECT 1 FROM backend_job") + QLatin1String(kClaimCondition));
    bindClaim(q.query(), claim, contentVersion, nowSeconds());
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, withDriverText("backend_job_claim_validate_failed", q.query()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("backend_job_claim_invalid"));
        return false;
    }
    return true;
}

namespace {

// The success columns, shared by completeJob and the publication of a prepared copy; binds: result, now, now.
const char kSucceededSet[] =
    "UPDATE backend_job SET status='succeeded', "
    "progress_current=CASE WHEN progress_total>0 THEN progress_total ELSE progress_current END, "
    "progress_mode=CASE WHEN progress_total>0 THEN 'determinate' ELSE progress_mode END, "
    "phase='ready', reason_code='', failure_retryable=0, claim_owner=NULL, claim_token=NULL, "
    "claim_started_at=NULL, claim_expires_at=NULL, last_error=NULL, result_json=?, finished_at=?, updated_at=?";

} // namespace

// Ends a claimed job as succeeded. Progress is filled up, so 7 of 10 becomes 10 of 10. The update
// also clears the claim, so a second call with the same claim gets the conflict code instead of
// overwriting the result.
bool VyrnJobService::completeJob(const VyrnBackendJobClaim& claim, const QString& resultJson, QString* err)
{
    const qint64 now = nowSeconds();
    static const QString sql = QLatin1String(kSucceededSet) + QLatin1String(kClaimCondition);
    // Result, finished_at and updated_at, in the order of kSucceededSet; an empty result becomes
    // an empty JSON object.
    return runClaimUpdate(sql, claim, {resultJson.isEmpty() ? QStringLiteral("{}") : resultJson, now, now},
                          QStringLiteral("backend_job_success_failed"),
                          QStringLiteral("backend_job_success_state_conflict"), err);
}

// Gives up the claim after a failure. The job becomes 'failed', to be claimed again from nextRunAt
// on, or 'dead' when the failure is not retryable or the attempts are used up. On attempt 3 of 3
// even a retryable failure ends in 'dead', while failure_retryable still stores 1.
bool VyrnJobService::failJob(const VyrnBackendJobClaim& claim, const QString& reasonCode, bool retryable,
                             qint64 nextRunAt, QString* err)
{
    const qint64 now = nowSeconds();
    const int flag = retryable ? 1 : 0;
    // attempt_count already includes the current attempt, since claimJob raised it, so comparing
    // with >= is right. finished_at is set under the same condition as 'dead'.
    static const QString sql = QStringLiteral(
        "UPDATE backend_job SET "
        "status=CASE WHEN ?=0 OR attempt_count>=max_attempts THEN 'dead' ELSE 'failed' END, "
        "phase='failed', reason_code=?, failure_retryable=?, claim_owner=NULL, claim_token=NULL, "
        "claim_started_at=NULL, claim_expires_at=NULL, next_run_at=?, last_error=?, "
        "finished_at=CASE WHEN ?=0 OR attempt_count>=max_attempts THEN ? ELSE finished_at END, updated_at=?") +
        QLatin1String(kClaimCondition);
    // The flag is bound three times: for the status, for failure_retryable and for finished_at.
    // The reason is stored twice, cut to 128 characters as the code and to 512 as last_error.
    return runClaimUpdate(sql, claim,
                          {flag, notNullText(reasonCode.left(128)), flag, nextRunAt, reasonCode.left(512), flag,
                           now, now},
                          QStringLiteral("backend_job_failure_failed"),
                          QStringLiteral("backend_job_failure_state_conflict"), err);
}

// Shorthand for a failure worth another try; the attempt limit still applies.
bool VyrnJobService::failJobRetryable(const VyrnBackendJobClaim& claim, const QString& reasonCode,
                                      qint64 nextRunAt, QString* err)
{
    return failJob(claim, reasonCode, true, nextRunAt, err);
}

// Puts a claimed job back in the queue because it cannot proceed yet, which is not a failure. The
// attempt counted by claimJob is given back: claiming takes the count from 1 to 2 and waiting
// returns it to 1, so a job can wait often without running out of attempts.
bool VyrnJobService::waitJob(const VyrnBackendJobClaim& claim, const QString& phase, const QString& reasonCode,
                             qint64 nextRunAt, QString* err)
{
    const qint64 now = nowSeconds();
    // Progress goes back to 0 explicitly, because updateJobProgress only ever raises it and the
    // next claim would otherwise begin at the old numbers.
    static const QString sql = QStringLiteral(
        "UPDATE backend_job SET status='queued', phase=?, reason_code=?, failure_retryable=1, "
        "attempt_count={max(0, attempt_count-1)}, claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, "
        "claim_expires_at=NULL, progress_current=0, progress_total=0, progress_mode='indeterminate', "
        "next_run_at=?, last_error=?, finished_at=NULL, updated_at=?") +
        QLatin1String(kClaimCondition);
    // Phase and reason are cut to 64 and 128 characters and must not be NULL; last_error takes up
    // to 512 characters of the same reason.
    return runClaimUpdate(sql, claim,
                          {notNullText(phase.left(64)), notNullText(reasonCode.left(128)), nextRunAt,
                           reasonCode.left(512), now},
                          QStringLiteral("backend_job_wait_failed"), QStringLiteral("backend_job_wait_state_conflict"),
                          err);
}

// Ends jobs whose last allowed attempt ran out of lease. claimJob refuses them because no attempt
// is left, so without this sweep they would stay 'running' for good. Returns how many it ended, or
// -1 on a database error.
int VyrnJobService::endExpiredFinalAttempts(const QString& jobType, int limit, QString* err)
{
    const qint64 now = nowSeconds();
    // The condition is repeated in the update, so a row that a late progress report or another sweeper changed in
    // between is left alone.
    static const QString condition = QStringLiteral(
        "job_type=? AND status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=? "
        "AND attempt_count>=max_attempts");
    // The ids are collected first, so the select is over before the updates change the rows it
    // searches.
    QList<qint64> ids;
    {
        VyrnStatement q(db, QStringLiteral("SELECT id FROM backend_job {indexed_by(idx_backend_job_claim)} WHERE ") +
                                condition + QStringLiteral(" ORDER BY id LIMIT ?"));
        q->addBindValue(jobType);
        q->addBindValue(now);
        // At least one row per call, even for a limit of zero or below.
        q->addBindValue(qMax(limit, 1));
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, withDriverText("backend_job_lease_sweep_failed", q.query()));
            return -1;
        }
        while (q->next())
            ids.append(q->value(0).toLongLong());
    }
    int ended = 0;
    for (qint64 id : ids) {
        VyrnStatement u(db, QStringLiteral(
            "UPDATE backend_job SET status='dead', phase='failed', reason_code='backend_job_lease_expired', "
            "last_error='backend_job_lease_expired', failure_retryable=1, claim_owner=NULL, claim_token=NULL, "
            "claim_started_at=NULL, claim_expires_at=NULL, finished_at=?, updated_at=? WHERE id=? AND ") +
            condition);
        u->addBindValue(now);
        u->addBindValue(now);
        // The id comes before the job type and time, which belong to the appended condition.
        u->addBindValue(id);
        u->addBindValue(jobType);
        u->addBindValue(now);
        if (!u.isPrepared() || !u->exec()) {
            setErr(err, withDriverText("backend_job_lease_sweep_failed", u.query()));
            return -1;
        }
        // A row that no longer met the condition is not an error and is not counted.
        ended += u->numRowsAffected() > 0 ? 1 : 0;
    }
    return ended;
}

// Frees jobs held by processes of this node that no longer run, without waiting for their leases.
// It only moves the lease end to now: claimJob then takes the job as expired, or
// endExpiredFinalAttempts ends it if that was the last attempt. The attempt stays counted.
// released receives the job ids.
bool VyrnJobService::releaseClaimsOfEndedProcesses(QStringList* released, QString* err)
{
    if (released)
        released->clear();
    // Without a node id no stored claim can be matched to this machine, so there is nothing to do.
    if (nodeId.isEmpty())
        return true;
    // What identifies one particular claim, kept so that the update can ask for exactly that one.
    struct Held {
        qint64 id = 0;
        QString jobId;
        qint64 pid = 0;
        qint64 claimedAt = 0;
        QString token;
    };
    QList<Held> ended;
    const qint64 now = nowSeconds();
    {
        // Only leases still running matter, since expired ones can be claimed anyway. Claims
        // without a process id or start time are left to expire, because their holder cannot be
        // checked.
        VyrnStatement q(db, QStringLiteral(
            "SELECT id, job_id, claim_process_id, claim_started_at, claim_token FROM backend_job "
            "{indexed_by(idx_backend_job_claim)} WHERE status='running' AND claim_expires_at>? AND claim_node_id=? "
            "AND claim_process_id IS NOT NULL AND claim_started_at IS NOT NULL ORDER BY id"));
        q->addBindValue(now);
        q->addBindValue(nodeId);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, withDriverText("backend_job_owner_lookup_failed", q.query()));
            return false;
        }
        while (q->next()) {
            Held h{q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toLongLong(),
                   q->value(3).toLongLong(), q->value(4).toString()};
            // The claim time goes along with the process id because operating systems reuse ids,
            // so the number alone does not identify the holder.
            if (claimOwnerProcessEnded(h.pid, h.claimedAt))
                ended.append(h);
        }
    }
    for (const Held& h : ended) {
        // The whole claim is repeated: a job claimed again meanwhile keeps its new lease.
        VyrnStatement u(db, QStringLiteral(
            "UPDATE backend_job SET claim_expires_at=?, updated_at=? WHERE id=? AND status='running' "
            "AND claim_node_id=? AND claim_process_id=? AND claim_started_at=? AND claim_token=? "
            "AND claim_expires_at>?"));
        // The order follows the placeholders: now for the lease end and updated_at, the claim's
        // own values, and now again to require that the lease is still running.
        for (const QVariant& v : {QVariant(now), QVariant(now), QVariant(h.id), QVariant(nodeId), QVariant(h.pid),
                                  QVariant(h.claimedAt), QVariant(h.token), QVariant(now)})
            u->addBindValue(v);
        if (!u.isPrepared() || !u->exec()) {
            setErr(err, withDriverText("backend_job_owner_release_failed", u.query()));
            return false;
        }
        // Only claims this call really ended are reported; one renewed, finished or taken again
        // meanwhile is skipped silently.
        if (u->numRowsAffected() == 1 && released)
            released->append(h.jobId);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Prepared plain copies

bool VyrnJobService::findPreparedArtifact(qint64 filePk, const QString& contentVersion,
                                          VyrnPreparedFileArtifact* artifact, QString* err,
                                          bool* otherVersionReady) const
{
    // Looks up the ready copy of one file in one content version and notes its use. As with
    // claimJob, true only says that the lookup worked; artifact->found says whether there is a
    // copy. Both outputs are reset first.
    if (artifact)
        *artifact = VyrnPreparedFileArtifact();
    if (otherVersionReady)
        *otherVersionReady = false;
    // A null version is searched as '', because comparing with NULL would match nothing.
    const QString version = contentVersion.isNull() ? QStringLiteral("") : contentVersion;
    {
        // One read answers everything needed on a hit: the copy, its content object, whether it
        // was already touched in this second, and whether another version is ready. The LEFT JOIN
        // keeps copies without a content artifact, which then report 0 for both ids.
        VyrnPointRead q(
            db, "SELECT p.artifact_id, COALESCE(p.content_artifact_id, 0), COALESCE(ca.content_object_id, 0), "
                "p.content_version, p.claim_token, p.relative_path, p.sha256, p.size, "
                "CASE WHEN p.last_accessed_at IS NOT DISTINCT FROM {now} THEN 1 ELSE 0 END, "
                "EXISTS(SELECT 1 FROM prepared_file_artifact o WHERE o.file_pk=p.file_pk "
                "AND o.artifact_type='decrypted_plain' AND o.status='ready' AND o.content_version<>p.content_version) "
                "FROM prepared_file_artifact p LEFT JOIN content_artifact ca ON ca.id=p.content_artifact_id "
                "WHERE p.file_pk=? AND p.artifact_type='decrypted_plain' AND p.content_version=? AND p.status='ready' "
                "LIMIT 1");
        q.bind(1, filePk);
        q.bind(2, version);
        const bool found = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("prepared_artifact_lookup_failed:") + q.lastError().text());
            return false;
        }
        // The first query reports other versions only alongside a row, so a miss needs a query of
        // its own, and only if the caller asked.
        if (!found) {
            if (!otherVersionReady)
                return true;
            VyrnPointRead o(db,
                            "SELECT 1 FROM prepared_file_artifact WHERE file_pk=? "
                            "AND artifact_type='decrypted_plain' AND status='ready' AND content_version<>? LIMIT 1");
            o.bind(1, filePk);
            o.bind(2, version);
            *otherVersionReady = o.next();
            if (!o.isPrepared() || o.failed()) {
                setErr(err, QStringLiteral("prepared_artifact_version_lookup_failed:") + o.lastError().text());
                return false;
            }
            return true;
        }
        if (otherVersionReady)
            *otherVersionReady = q.int64(9) != 0;
        if (artifact) {
            artifact->found = true;
            artifact->artifactId = q.text(0);
            artifact->contentArtifactId = q.int64(1);
            artifact->contentObjectId = q.int64(2);
            artifact->contentVersion = q.text(3);
            artifact->claimToken = q.text(4);
            artifact->relativePath = q.text(5);
            artifact->sha256 = q.text(6);
            artifact->size = q.int64(7);
        }
        // Touched already within this second: the touch would write the same value, so skip its write and commit.
        if (q.int64(8) == 1)
            return true;
    }
    VyrnReadSnapshot::endOn(db);  // a caller's read snapshot ends before the write
    // The access time only orders the copies for eviction: its commit does not wait for the disk
    // (vyrn_deferred_sync.h), and the log is synced a moment later.
    VyrnDeferredSync deferred(db);
    // The status is tested again. If the copy went stale after the read, no row changes and the
    // call still succeeds with the data read before.
    VyrnStatement t(db, QStringLiteral(
        "UPDATE prepared_file_artifact SET last_accessed_at={now} "
        "WHERE file_pk=? AND artifact_type='decrypted_plain' AND content_version=? AND status='ready'"));
    t->addBindValue(filePk);
    t->addBindValue(notNullText(contentVersion));
    const bool touched = t.isPrepared() && t->exec();
    // Needed only if the commit was in fact deferred and a row changed; otherwise there is nothing
    // waiting to reach the disk.
    if (touched && deferred.deferring() && t->numRowsAffected() > 0)
        vyrnScheduleLogSync(db.databaseName());
    if (!touched) {
        const QSqlError error = t->lastError();
        if (isSqliteBusyError(error)) {
            // Bookkeeping must never fail a download.
            qWarning("prepared artifact access-time touch deferred due SQLite contention %lld %s",
                     static_cast<long long>(filePk), qUtf8Printable(sqliteErrorText(error)));
            return true;
        }
        // The artifact is already filled in at this point, so callers must go by the return value
        // and not by found alone.
        setErr(err, QStringLiteral("prepared_artifact_touch_failed:%1").arg(error.text()));
        return false;
    }
    return true;
}

// Registers a finished copy and completes its job, both or neither. Inside one transaction it
// checks the claim, lets the caller confirm the version, writes the copy and marks the job
// succeeded. No reader can therefore see a succeeded job without its copy, or a copy from a worker
// that had lost its claim.
bool VyrnJobService::publishPreparedArtifact(const VyrnBackendJobClaim& claim, qint64 tenantId,
                                             const QString& corpId, qint64 filePk, const QString& contentVersion,
                                             const QString& relativePath, const QString& sha256, qint64 size,
                                             qint64 contentArtifactId, const QString& resultJson,
                                             const std::function<bool(QString*)>& versionCheck, QString* err)
{
    // Refused before a transaction is opened. A size of 0 is allowed, as an empty file is valid
    // content.
    if (tenantId <= 0 || corpId.isEmpty() || contentVersion.isEmpty() || relativePath.isEmpty() ||
        sha256.isEmpty() || filePk <= 0 || contentArtifactId <= 0 || size < 0) {
        setErr(err, QStringLiteral("bad_prepared_artifact"));
        return false;
    }
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("prepared_artifact_publish_begin_failed"), 3)) {
        setErr(err, beginErr);
        return false;
    }
    // Every failure after the begin must leave through here, or the transaction would stay open on
    // the connection and catch later statements.
    auto fail = [&](const QString& text) {
        db.rollback();
        setErr(err, text);
        return false;
    };
    QString checkErr;
    // Tests the version being published rather than the one in the claim, so a worker that
    // prepared 'v1' cannot publish it once the job stands at 'v2'.
    if (!validateJobClaim(claim, contentVersion, &checkErr))
        return fail(checkErr.isEmpty() ? QStringLiteral("prepared_artifact_claim_invalid") : checkErr);
    QString versionErr;
    // The check is mandatory: an empty function counts as a stale version. It runs inside the
    // transaction, so what it reads through this connection belongs to the same unit as the
    // writes.
    if (!versionCheck || !versionCheck(&versionErr))
        return fail(versionErr.isEmpty() ? QStringLiteral("prepared_artifact_version_stale") : versionErr);
    const qint64 now = nowSeconds();
    {
        // Publishing the same file and version again replaces the entry, including one marked
        // stale, which becomes ready again. It gets a new artifact_id, token and path, while
        // created_at stays from the first time.
        VyrnStatement q(db, QStringLiteral(
            "INSERT INTO prepared_file_artifact(artifact_id, tenant_id, corp_id, file_pk, content_artifact_id, "
            "artifact_type, content_version, claim_token, relative_path, sha256, size, status, created_at, "
            "updated_at, last_accessed_at) VALUES(?,?,?,?,?,'decrypted_plain',?,?,?,?,?,'ready',?,?,?) "
            "ON CONFLICT(file_pk, artifact_type, content_version) DO UPDATE SET "
            "artifact_id=excluded.artifact_id, tenant_id=excluded.tenant_id, corp_id=excluded.corp_id, "
            "content_artifact_id=excluded.content_artifact_id, claim_token=excluded.claim_token, "
            "relative_path=excluded.relative_path, sha256=excluded.sha256, size=excluded.size, status='ready', "
            "updated_at=excluded.updated_at, last_accessed_at=excluded.last_accessed_at"));
        q->addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
        q->addBindValue(tenantId);
        q->addBindValue(corpId);
        q->addBindValue(filePk);
        q->addBindValue(contentArtifactId);
        q->addBindValue(contentVersion);
        q->addBindValue(claim.claimToken);
        q->addBindValue(relativePath);
        q->addBindValue(sha256);
        q->addBindValue(size);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return fail(QStringLiteral("prepared_artifact_publish_insert_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
    }
    {
        // The same SQL as completeJob, but run directly, because a failure here must also roll
        // back the copy and the version is the argument, not the claim's.
        VyrnStatement q(db, QLatin1String(kSucceededSet) + QLatin1String(kClaimCondition));
        q->addBindValue(resultJson.isEmpty() ? QStringLiteral("{}") : resultJson);
        q->addBindValue(now);
        q->addBindValue(now);
        bindClaim(q.query(), claim, contentVersion, now);
        if (!q.isPrepared() || !q->exec())
            return fail(QStringLiteral("prepared_artifact_publish_job_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
        // The lease can end between the check above and this update. The rollback then removes the
        // copy just written.
        if (q->numRowsAffected() <= 0)
            return fail(QStringLiteral("prepared_artifact_publish_claim_lost"));
    }
    // A failed commit is rolled back too, so the connection is free for the next transaction.
    if (!db.commit())
        return fail(QStringLiteral("prepared_artifact_publish_commit_failed:%1")
                        .arg(sqliteErrorText(db.lastError())));
    return true;
}

// Withdraws the ready copy of one file version: first its content artifact, then the copy itself,
// then the reason on the job that made it. Finding nothing to change is a success. It opens no
// transaction of its own, so a caller that needs all three steps together must provide one.
bool VyrnJobService::markPreparedArtifactsStale(qint64 filePk, const QString& contentVersion,
                                                const QString& reasonCode, QString* err)
{
    const qint64 now = nowSeconds();
    const QString version = notNullText(contentVersion).toString();
    {
        // Finds the copies by their ready status, so it must run before they go stale.
        VyrnStatement q(db, QStringLiteral(
            "UPDATE content_artifact SET state='reclaimable', "
            "manifest_state=CASE WHEN manifest_state IN ('unknown','building') THEN 'abandoned' "
            "ELSE manifest_state END, version=version+1, updated_at=? "
            "WHERE id IN (SELECT content_artifact_id FROM prepared_file_artifact WHERE file_pk=? "
            "AND artifact_type='decrypted_plain' AND content_version=? AND status='ready' "
            "AND content_artifact_id IS NOT NULL) AND state NOT IN ('deleted','deleting')"));
        // The time, then the two values that select the copy. Artifacts already deleted or being
        // deleted are excluded by the condition, so they are not moved back to 'reclaimable'.
        q->addBindValue(now);
        q->addBindValue(filePk);
        q->addBindValue(version);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, withDriverText("prepared_content_artifact_stale_failed", q.query()));
            return false;
        }
    }
    {
        // From here findPreparedArtifact no longer returns the copy, since it asks for status
        // 'ready'. The row stays, and a new publication of the same version can make it ready
        // again.
        VyrnStatement q(db, QStringLiteral(
            "UPDATE prepared_file_artifact SET status='stale', updated_at=? WHERE file_pk=? "
            "AND artifact_type='decrypted_plain' AND content_version=? AND status='ready'"));
        q->addBindValue(now);
        q->addBindValue(filePk);
        q->addBindValue(version);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, withDriverText("prepared_artifact_stale_failed", q.query()));
            return false;
        }
    }
    // Only the reason changes, not the status, so a succeeded job stays succeeded but
    // readJobProgress now shows why its copy is gone. The subject is rebuilt from the file's row
    // as task id, colon, file id, for example "t1:f2". If that row no longer exists the subquery
    // is NULL and no job matches.
    VyrnStatement q(db, QStringLiteral(
        "UPDATE backend_job SET reason_code=?, updated_at=? WHERE job_type='decrypt_on_download' "
        "AND subject_type='task_file' AND content_version=? AND subject_id=(SELECT t.task_id || ':' || tf.file_id "
        "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?)"));
    q->addBindValue(notNullText(reasonCode.left(128)));
    q->addBindValue(now);
    q->addBindValue(version);
    q->addBindValue(filePk);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, withDriverText("prepared_artifact_stale_job_failed", q.query()));
        return false;
    }
    return true;
}
