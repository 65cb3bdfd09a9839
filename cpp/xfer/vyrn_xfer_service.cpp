/*
 * Keeps the record of who works on a transfer, when it is tried again and how it ended. A worker
 * claims a row of xfer_diagnostic; the retry, wait and delivery methods then change the task and
 * its diagnostic row in one transaction. Retry, storage wait and delivery end first check in that
 * transaction whether the task was acknowledged meanwhile, and drop their outcome if so. Methods
 * that begin a transaction must not be called inside another one; upsertXferDiagnostic begins none
 * and joins the caller's. Values are bound by position, so each bind list must follow the order of
 * its statement.
 */
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// ---- statements ------------------------------------------------------------------------------------------------

constexpr char kTaskRowId[] = "SELECT id FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL LIMIT 1";
// A separate statement from the task row's, because in SQL file_pk=NULL matches no row; the task
// row needs IS NULL.
constexpr char kFileRowId[] = "SELECT id FROM xfer_diagnostic WHERE task_pk=? AND file_pk=? LIMIT 1";

// ?1 peer, ?2 state, ?3 code, ?4 now when the code is set (else NULL: keep), ?5 retry count, ?6 next try, ?7 now,
// ?8 id
constexpr char kUpdateVisible[] =
    "UPDATE xfer_diagnostic SET peer_node=?, worker_state=?, last_error_code=?, "
    "last_error_at=COALESCE(?, last_error_at), retry_count=?, next_retry_at=?, updated_at=? WHERE id=?";
// Names no claim column, and neither does the update above: recording a state neither takes nor
// ends a claim.
constexpr char kInsertVisible[] =
    "INSERT INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, last_error_code, last_error_at, "
    "retry_count, next_retry_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ?1 task, ?2 file (NULL for the task row), ?3 peer, ?4 state, ?5 owner, ?6 now, ?7 expiry, ?8 now
constexpr char kClaimInsert[] =
    "{insert_or_ignore} INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, claim_owner, "
    "claim_started_at, claim_expires_at, claim_attempt_count, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 0, ?)";

// Its six binds come first in both claim statements. The insert starts the attempt count at 0 and
// this update, run in the same transaction, raises it, so a first claim counts 1.
#define VYRN_XFER_CLAIM_SET                                                                                           \
    "UPDATE xfer_diagnostic SET peer_node=?, worker_state=?, claim_owner=?, claim_started_at=?, claim_expires_at=?, " \
    "claim_attempt_count=claim_attempt_count+1, updated_at=? "
// Free: no holder, expired, this very instance's, or held by an instance the registry has marked ended. The owner is
// an instance id, random per process, so no other process's claim ever reads as this one's.
#define VYRN_XFER_CLAIM_FREE                                                                                         \
    " AND (claim_expires_at IS NULL OR claim_expires_at<=? OR claim_owner=? OR claim_owner IN "                      \
    "(SELECT instance_id FROM server_instance WHERE ended_at IS NOT NULL)) "
// Live: not cancelled, and not delivered. A finished task whose acknowledgement is recorded has no transfer work
// left, so a worker that read it as due before the acknowledgement committed takes no claim and writes no state over
// the delivered row. A received task that is finished but not yet acknowledged still claims its acknowledgement.
#define VYRN_XFER_LIVE_TASK                                                                                          \
    " AND EXISTS(SELECT 1 FROM task t WHERE t.id=xfer_diagnostic.task_pk AND t.status<>'C' AND "                     \
    "t.cancelled_at IS NULL AND (t.status<>'F' OR t.xfer_ack_at IS NULL)) "

// ?1 peer, ?2 state, ?3 owner, ?4 now, ?5 expiry, ?6 now, ?7 task, ?8 now, ?9 owner
constexpr char kClaimTaskRow[] =
    VYRN_XFER_CLAIM_SET "WHERE task_pk=? AND file_pk IS NULL" VYRN_XFER_CLAIM_FREE VYRN_XFER_LIVE_TASK;
// ... ?7 task, ?8 file, ?9 now, ?10 owner
constexpr char kClaimFileRow[] =
    VYRN_XFER_CLAIM_SET "WHERE task_pk=? AND file_pk=?" VYRN_XFER_CLAIM_FREE VYRN_XFER_LIVE_TASK
    " AND EXISTS(SELECT 1 FROM task_file f WHERE f.id=xfer_diagnostic.file_pk AND f.status<>'C')";

// ?1 task, ?2 file
constexpr char kFileWorkLive[] =
    "SELECT 1 FROM task t JOIN task_file f ON f.id=? WHERE t.id=? AND t.status<>'C' AND t.cancelled_at IS NULL "
    "AND f.status<>'C'";
// ?1 expiry, ?2 now, ?3 task, ?4 file, ?5 owner, ?6 now
constexpr char kRenewFileClaim[] =
    "UPDATE xfer_diagnostic SET claim_expires_at=?, updated_at=? WHERE task_pk=? AND file_pk=? AND claim_owner=? "
    "AND claim_expires_at>?";

// ?1 now
constexpr char kHeldClaims[] =
    "SELECT id, task_pk, COALESCE(file_pk,0), claim_owner, COALESCE(claim_started_at,0) FROM xfer_diagnostic "
    "WHERE claim_owner IS NOT NULL AND claim_expires_at>?";
// ?1 now, ?2 id, ?3 owner, ?4 claim start
constexpr char kReleaseHeldClaim[] =
    "UPDATE xfer_diagnostic SET claim_owner=NULL, claim_started_at=NULL, claim_expires_at=NULL, updated_at=? "
    "WHERE id=? AND claim_owner=? AND COALESCE(claim_started_at,0)=?";

// Columns 3 and 4 answer whether the task is finished and acknowledged, read in the same
// transaction as the retry count that is about to be raised.
constexpr char kRetryLookup[] =
    "SELECT retry_count, dst_node, next_retry_at, status, xfer_ack_at IS NOT NULL FROM task WHERE id=?";

// ?1 next try, ?2 code, ?3 now, ?4 task
constexpr char kPrerequisiteTask[] =
    "UPDATE task SET next_retry_at=?, error_code=?, updated_at=? WHERE id=? AND status NOT IN ('C','E') "
    "AND cancelled_at IS NULL";
// ?1 code, ?2 now, ?3 next try, ?4 now, ?5 task, ?6 file
constexpr char kPrerequisiteFileRow[] =
    "UPDATE xfer_diagnostic SET worker_state='rate_wait', last_error_code=?, last_error_at=?, next_retry_at=?, "
    "claim_owner=NULL, claim_started_at=NULL, claim_expires_at=NULL, updated_at=? WHERE task_pk=? AND file_pk=?";

// Counters and times never set read as 0, which the caller takes as "not blocked before". A
// cancelled task gives no row. The wait days may be NULL; they then read as 0 and are raised to
// one day by storageWaitDeadline.
constexpr char kStorageLookup[] =
    "SELECT COALESCE(storage_wait_attempt,0), COALESCE(storage_first_blocked_at,0), "
    "COALESCE(storage_wait_deadline_at,0), cross_node_capacity_wait_days, dst_node FROM task "
    "WHERE id=? AND status<>'C' AND cancelled_at IS NULL";
// ?1 status, ?2 code, ?3 role, ?4 required, ?5 available, ?6 first blocked, ?7 now, ?8 next check, ?9 next check,
// ?10 deadline, ?11 code, ?12 now, ?13 task
constexpr char kStorageUpdate[] =
    "UPDATE task SET status=?, storage_block_code=?, storage_block_volume_role=?, storage_required_bytes=?, "
    "storage_available_bytes=?, storage_first_blocked_at=?, storage_last_checked_at=?, storage_next_retry_at=?, "
    "next_retry_at=?, storage_wait_deadline_at=?, storage_wait_attempt=storage_wait_attempt+1, error_code=?, "
    "updated_at=? WHERE id=? AND status<>'C' AND cancelled_at IS NULL";
constexpr char kTaskFiles[] = "SELECT id FROM task_file WHERE task_pk=? ORDER BY id";
// Delivered needs both: the finished status and the recorded acknowledgement. Status 'F' alone
// still leaves the acknowledgement to do.
constexpr char kDeliveredTask[] = "SELECT 1 FROM task WHERE id=? AND status='F' AND xfer_ack_at IS NOT NULL";

// ---- helpers ---------------------------------------------------------------------------------------------------

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Joins a stable code and the driver's text, as in "xfer_diag_lookup_failed:database is locked".
// Code that needs the bare code cuts at the first colon.
QString withText(const char* code, const QSqlQuery& q)
{
    return QString::fromLatin1(code) + QLatin1Char(':') + sqliteErrorText(q.lastError());
}

// Callers pass 0 for "no file" and "no next try"; the tables keep these as NULL, which the IS NULL
// conditions depend on.
QVariant nullUnlessPositive(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType(QMetaType::LongLong));
}

QVariant nullInt()
{
    return QVariant(QMetaType(QMetaType::LongLong));
}

// Binds in list order and runs. False covers a failed prepare as well as a failed run, and the
// caller takes the text from the statement.
bool exec(VyrnStatement& st, const QVariantList& binds)
{
    if (!st.isPrepared())
        return false;
    for (const QVariant& v : binds)
        st->addBindValue(v);
    return st->exec();
}

// The connection is passed by value, but the copy refers to the same underlying connection. The
// result is ignored, since the caller already has an error to report.
void rollback(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

bool commit(QSqlDatabase db, QString* driverText)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    *driverText = sqliteErrorText(q.lastError());
    // SQLite can keep a transaction open when its COMMIT fails as busy. Without this the next
    // BEGIN on the connection would fail. The driver's text is taken before, so that it is the
    // commit's.
    rollback(db);
    return false;
}

// Ends the write transaction the steps ran in: committed when they all went through (a failed commit is
// "<code>:<driver text>"), else rolled back with the steps' error left in *err.
bool endWrites(QSqlDatabase db, bool stepsOk, const char* commitCode, QString* err)
{
    // No fail() here: the step that broke has set *err already, and a new text would hide the
    // cause.
    if (!stepsOk) {
        rollback(db);
        return false;
    }
    QString text;
    if (!commit(db, &text))
        return fail(err, QLatin1String(commitCode) + QLatin1Char(':') + text);
    return true;
}

// Tries of the write begin while the database is busy.
constexpr int kBeginAttempts = 5;

}  // namespace

VyrnXferService::VyrnXferService(const VyrnConfig& config, const QSqlDatabase& db,
                                 VyrnPeerConnectionPool* peerConnections)
    : config(config), db(db), peerConnections(peerConnections)
{
}

QString VyrnXferService::claimOwner() const
{
    return vyrnThisProcess().instanceId;
}

// Tells whether the holder of a claim has ended. An owner without a colon is an instance id; one
// with a colon is the older form, judged by its process id. In doubt the answer is false and the
// claim is left to expire.
bool VyrnXferService::claimOwnerGone(const QString& owner, qint64 claimedAt) const
{
    if (!owner.contains(QLatin1Char(':')))
        return claimInstanceEnded(owner, claimedAt);
    // "<nodeId>:<pid>": a claim a server took before claims named their instance.
    const qsizetype colon = owner.lastIndexOf(QLatin1Char(':'));
    // A process id means something on its own node alone, so the claim of another node is not
    // judged here. The cut is at the last colon, so a node id may contain colons itself:
    // "a:b:4711" gives node "a:b" and pid 4711.
    if (colon < 0 || QStringView(owner).left(colon) != config.nodeId)
        return false;
    bool ok = false;
    const qint64 pid = QStringView(owner).mid(colon + 1).toLongLong(&ok);
    // A pid that is no number leaves the claim standing.
    return ok && claimOwnerProcessEnded(pid, claimedAt);
}

// Frees claims before their expiry when their holder has ended, so that the work need not wait out
// the claim time. It reads and judges the claims first, then releases them in one write
// transaction. *released names the freed rows, and is empty after a failure.
bool VyrnXferService::releaseClaimsOfEndedProcesses(QStringList* released, QString* err)
{
    if (released)
        released->clear();
    // Owner and start time are kept as read, because together they identify this very claim when
    // it is released.
    struct Claim {
        qint64 id = 0;
        qint64 taskPk = 0;
        qint64 filePk = 0;
        QString owner;
        qint64 startedAt = 0;
    };
    QList<Claim> gone;
    const qint64 now = nowSeconds();
    {
        VyrnStatement q(db, QString::fromLatin1(kHeldClaims));
        if (!exec(q, {now}))
            return fail(err, withText("xfer_claim_owner_lookup_failed", q.query()));
        while (q->next()) {
            Claim c{q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong(),
                    q->value(3).toString(), q->value(4).toLongLong()};
            if (claimOwnerGone(c.owner, c.startedAt))
                gone.append(c);
        }
    }
    // The usual case costs one read and takes no write lock.
    if (gone.isEmpty())
        return true;
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_claim_tx_begin_failed"), kBeginAttempts))
        return false;
    QStringList names;
    for (const Claim& c : gone) {
        VyrnStatement release(db, QString::fromLatin1(kReleaseHeldClaim));
        // Owner and start time are compared again: a claim taken by someone else since the read
        // does not match and is left alone. Zero changed rows is therefore no error, and such a
        // row is just not named.
        if (!exec(release, {now, c.id, c.owner, c.startedAt})) {
            const QString text = withText("xfer_claim_release_failed", release.query());
            rollback(conn);
            return fail(err, text);
        }
        if (release->numRowsAffected() == 1)
            names << (c.filePk > 0 ? QStringLiteral("task:%1/file:%2").arg(c.taskPk).arg(c.filePk)
                                   : QStringLiteral("task:%1").arg(c.taskPk));
    }
    QString text;
    if (!commit(conn, &text))
        return fail(err, QStringLiteral("xfer_claim_tx_commit_failed:") + text);
    // Handed out after the commit, so a name in the list stands for a claim that is really gone.
    if (released)
        *released = names;
    return true;
}

// Writes the visible state of a task row (filePk below 1) or a file row: look up, then update or
// insert. It begins no transaction and rolls none back; the caller that opened one must end it
// when this returns false.
bool VyrnXferService::upsertXferDiagnostic(const QSqlDatabase& db, qint64 taskPk, qint64 filePk,
                                           const QString& peerNode, const QString& workerState,
                                           const QString& lastErrorCode, int retryCount, qint64 nextRetryAt,
                                           QString* err)
{
    qint64 rowId = 0;
    {
        VyrnStatement find(db, QString::fromLatin1(filePk < 1 ? kTaskRowId : kFileRowId));
        QVariantList binds{taskPk};
        if (filePk >= 1)
            binds << filePk;
        if (!exec(find, binds))
            return fail(err, withText("xfer_diag_lookup_failed", find.query()));
        if (find->next())
            rowId = find->value(0).toLongLong();
    }
    const QString code = lastErrorCode.left(kXferErrorCodeMaxChars);
    const qint64 now = nowSeconds();
    // With an empty code the update binds NULL and keeps the old last_error_at, while
    // last_error_code itself becomes empty. The time of the last error thus outlives a recovery.
    const QVariant errorAt = code.isEmpty() ? nullInt() : QVariant(now);
    if (rowId > 0) {
        VyrnStatement update(db, QString::fromLatin1(kUpdateVisible));
        if (!exec(update, {peerNode, workerState, code, errorAt, retryCount, nullUnlessPositive(nextRetryAt), now,
                           rowId}))
            return fail(err, withText("xfer_diag_update_failed", update.query()));
        return true;
    }
    VyrnStatement insert(db, QString::fromLatin1(kInsertVisible));
    if (!exec(insert, {taskPk, nullUnlessPositive(filePk), peerNode, workerState, code, errorAt, retryCount,
                       nullUnlessPositive(nextRetryAt), now}))
        return fail(err, withText("xfer_diag_insert_failed", insert.query()));
    return true;
}

// Two steps in one transaction: the insert makes sure that a row exists, the update then decides.
// On a new row the update matches through claim_owner and changes one row. If another live
// instance holds it, the insert is ignored, the update changes none, and the result is true with
// *claimed false. False is kept for database errors.
bool VyrnXferService::claimXferDiagnostic(const QSqlDatabase& db, qint64 taskPk, qint64 filePk,
                                          const QString& peerNode, const QString& workerState,
                                          const QString& claimOwner, bool* claimed, QString* err)
{
    if (claimed)
        *claimed = false;
    QSqlDatabase conn = db;
    // Inside a caller's transaction BEGIN fails, so a claim can never be rolled back by a caller that fails later.
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_claim_tx_begin_failed"), kBeginAttempts))
        return false;
    // One reading of the clock serves both statements, so the start, the expiry and the test for
    // expired claims agree.
    const qint64 now = nowSeconds();
    const qint64 expires = now + kXferClaimSeconds;
    {
        VyrnStatement insert(db, QString::fromLatin1(kClaimInsert));
        if (!exec(insert, {taskPk, nullUnlessPositive(filePk), peerNode, workerState, claimOwner, now, expires, now})) {
            const QString text = withText("xfer_claim_insert_failed", insert.query());
            rollback(conn);
            return fail(err, text);
        }
    }
    int updated = 0;
    {
        VyrnStatement update(db, QString::fromLatin1(filePk < 1 ? kClaimTaskRow : kClaimFileRow));
        // The first seven binds are the same for both statements; the file id, when there is one,
        // goes between the task and the two values of the free test.
        QVariantList binds{peerNode, workerState, claimOwner, now, expires, now, taskPk};
        if (filePk >= 1)
            binds << filePk;
        binds << now << claimOwner;
        if (!exec(update, binds)) {
            const QString text = withText("xfer_claim_update_failed", update.query());
            rollback(conn);
            return fail(err, text);
        }
        updated = update->numRowsAffected();
    }
    QString text;
    if (!commit(conn, &text))
        return fail(err, QStringLiteral("xfer_claim_tx_commit_failed:") + text);
    // Set after the commit: a caller that sees true holds a claim other connections can see.
    if (claimed)
        *claimed = updated == 1;
    return true;
}

// Meant to be called often during a long pull. Within the renew interval it returns true without
// touching the database. After it, false means that the work must stop: the task or file was
// cancelled, the claim was lost, or the database failed; the code in *err tells which.
bool VyrnXferService::renewFileClaim(qint64 taskPk, qint64 filePk, qint64* lastRenewedAt, QString* err) const
{
    const qint64 now = nowSeconds();
    // Without a stored time the last renewal counts as 0, so the database is asked on each call.
    const qint64 last = lastRenewedAt ? *lastRenewedAt : 0;
    if (now - last < kXferClaimRenewSeconds)
        return true;
    {
        VyrnStatement live(db, QString::fromLatin1(kFileWorkLive));
        // The file goes first, because the join condition stands before the WHERE in the
        // statement.
        if (!exec(live, {filePk, taskPk}))
            return fail(err, withText("xfer_claim_renew_failed", live.query()));
        if (!live->next())
            return fail(err, QStringLiteral("xfer_claim_work_cancelled"));
    }
    // An expired claim is not revived, even if nobody has taken it yet: the update demands that
    // this instance still owns it and that its expiry lies ahead.
    VyrnStatement renew(db, QString::fromLatin1(kRenewFileClaim));
    if (!exec(renew, {now + kXferClaimSeconds, now, taskPk, filePk, claimOwner(), now}))
        return fail(err, withText("xfer_claim_renew_failed", renew.query()));
    if (renew->numRowsAffected() != 1)
        return fail(err, QStringLiteral("xfer_claim_lost"));
    // Moved forward after a successful renewal alone, so a failed one is tried again at the next
    // call.
    if (lastRenewedAt)
        *lastRenewedAt = now;
    return true;
}

// Exponential wait: the base is multiplied once for each earlier failure. With a base of 30, a
// multiplier of 2 and retryCount 3 it goes 30, 60, 120, 240. The first failure has retryCount 0
// and waits the plain base, and a multiplier of 1 or less keeps the wait constant.
qint64 VyrnXferService::retryDelaySeconds(const XferConfig& xfer, int retryCount, const QString& errorCode)
{
    qint64 delay = xfer.retryDelaySec;
    // A peer's rate limit passes quickly, so its base is at most 2 seconds instead of the
    // configured one; the growth below still applies to it.
    if (errorCode.startsWith(QLatin1String("chunk_pull_http_500:rate_limit_")))
        delay = xfer.retryDelaySec > 1 ? 2 : 1;
    if (retryCount >= 1 && xfer.retryBackoffMultiplier > 1) {
        for (int i = 0; i < retryCount; ++i) {
            delay *= xfer.retryBackoffMultiplier;  // delay <= 86400 before, so the product stays far below 2^63
            // Leaving at the cap also bounds the loop's values, however large the retry count is.
            if (delay > kXferRetryDelayCapSeconds) {
                delay = kXferRetryDelayCapSeconds;
                break;
            }
        }
    }
    return delay;
}

// Records one failed attempt: reads the count, works out the next time, then writes the task and
// its diagnostic row. True also when the failure was dropped because the task had been
// acknowledged; a missing task is an error.
bool VyrnXferService::scheduleXferRetry(qint64 taskPk, const QString& errorCode, QString* err) const
{
    // The check and the writes in one transaction: an acknowledgement commits before it or after it, never between.
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_retry_schedule_tx_begin_failed"), kBeginAttempts))
        return false;
    int retryCount = 0;
    QString dstNode;
    {
        VyrnStatement lookup(db, QString::fromLatin1(kRetryLookup));
        if (!exec(lookup, {taskPk})) {
            const QString text = withText("xfer_retry_lookup_failed", lookup.query());
            rollback(conn);
            return fail(err, text);
        }
        if (!lookup->next()) {
            rollback(conn);
            return fail(err, QStringLiteral("xfer_retry_lookup_failed:task_not_found"));
        }
        retryCount = lookup->value(0).toInt();
        dstNode = lookup->value(1).toString();
        // A transfer acknowledged while this attempt was still out (a send whose answer was lost or late) is over:
        // the attempt's failure is no error of the task any more, and nothing is left to try.
        if (lookup->value(3).toString() == QLatin1String("F") && lookup->value(4).toInt() == 1) {
            rollback(conn);
            qInfo("xfer retry dropped for an acknowledged task task_pk=%lld err=%s", taskPk, qUtf8Printable(errorCode));
            return true;
        }
    }
    // The wait is worked out from the count before this failure, the state from the count with it.
    // With a maximum of 5, a stored count of 3 gives attempt 4 and "retry_wait", a stored 4 gives
    // attempt 5 and "failed".
    const int attempt = retryCount + 1;
    const qint64 nextRetryAt = nowSeconds() + retryDelaySeconds(config.xfer, retryCount, errorCode);
    const QString state =
        attempt < config.xfer.maxRetryCount ? QStringLiteral("retry_wait") : QStringLiteral("failed");
    // The && keeps the diagnostic row from being written when the task's change failed; endWrites
    // then rolls back and that error stays in *err.
    return endWrites(
        conn,
        VyrnLifecycleService(db).scheduleXferRetry(taskPk, nextRetryAt, errorCode, config.xfer.maxRetryCount, err) &&
            upsertXferDiagnostic(db, taskPk, 0, dstNode, state, errorCode, attempt, nextRetryAt, err),
        "xfer_retry_schedule_tx_commit_failed", err);
}

// Rounds up, so the next try does not come before the limit ends: 1000 ms gives 1, 1001 gives 2,
// 2500 gives 3. Zero and negative values give 1.
qint64 VyrnXferService::prerequisiteWaitSeconds(qint64 retryAfterMs)
{
    if (retryAfterMs <= 1000)
        return 1;
    return (retryAfterMs + 999) / 1000;
}

// Puts a rate-limited pull off without counting an attempt: neither statement touches retry_count.
// The file's claim is given up in the same step, so any worker may take it when the time comes.
// Task and file row must both change, else nothing does.
bool VyrnXferService::beginPrerequisiteWait(const VyrnChunkPullJob& job, const QString& errorCode,
                                            qint64 retryAfterMs, QString* err) const
{
    // Other errors must take the counted retry; let in here, they could put a task off without
    // end.
    if (!isRateLimitedError(errorCode))
        return fail(err, QStringLiteral("prerequisite_wait_invalid_error"));
    const qint64 now = nowSeconds();
    const qint64 nextRetryAt = now + prerequisiteWaitSeconds(retryAfterMs);
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("prerequisite_wait_begin_failed"), kBeginAttempts))
        return false;
    // Keeps the driver's first error. If it is still empty at the end, no statement failed and a
    // row simply did not match.
    QString firstText;
    bool changed = false;
    {
        VyrnStatement task(db, QString::fromLatin1(kPrerequisiteTask));
        if (!exec(task, {nextRetryAt, errorCode, now, job.taskPk}))
            firstText = sqliteErrorText(task->lastError());
        else
            changed = task->numRowsAffected() == 1;
    }
    // The file row is tried only when the task took the change; a cancelled or failed task stops
    // here with its claim untouched.
    if (changed) {
        VyrnStatement row(db, QString::fromLatin1(kPrerequisiteFileRow));
        if (!exec(row, {errorCode.left(kXferErrorCodeMaxChars), now, nextRetryAt, now, job.taskPk, job.filePk})) {
            firstText = sqliteErrorText(row->lastError());
            changed = false;
        } else {
            changed = row->numRowsAffected() == 1;
        }
    }
    if (changed && commit(conn, &firstText))
        return true;
    // A failed commit has rolled back already, so this covers the case where a step before it did
    // not go through.
    if (!changed)
        rollback(conn);
    if (firstText.isEmpty())
        return fail(err, QStringLiteral("prerequisite_wait_state_conflict"));
    return fail(err, QStringLiteral("prerequisite_wait_failed:") + firstText);
}

// The wait days are held between 1 and 30: 0 becomes 1 day, or 86400 seconds, and 45 becomes 30
// days, or 2592000 seconds.
qint64 VyrnXferService::storageWaitDeadline(qint64 firstBlockedAt, qint64 capacityWaitDays)
{
    return firstBlockedAt + qBound(qint64(1), capacityWaitDays, qint64(30)) * 86400;
}

// The base grows with the attempts and is spread by up to 10 percent either way, so that tasks
// blocked together do not all come back together. Task 1 at attempt 0: the mix is 1103527590,
// modulo 21 is 18, the spread is 8, and 300 seconds become 324.
qint64 VyrnXferService::storageWaitDelay(qint64 taskPk, qint64 attempt, qint64 retryAfterSeconds)
{
    static const qint64 kBases[] = {300, 900, 1800, 3600};
    // The fifth check and those after it use 3600; the range test also keeps a negative attempt
    // away from the table.
    qint64 base = attempt >= 0 && attempt < 4 ? kBases[attempt] : 3600;
    // A longer wait asked for by the peer replaces the base, a shorter one is ignored: at attempt
    // 0, 7200 is taken and 60 is not. The spread is applied afterwards.
    if (retryAfterSeconds > 0 && retryAfterSeconds > base)
        base = retryAfterSeconds;
    // Unsigned arithmetic wraps modulo 2^64 by definition; the same task and attempt always spread alike.
    const quint64 mixed = quint64(taskPk) * 1103515245ull + (quint64(attempt) + 1ull) * 12345ull;
    const qint64 spread = qint64(mixed % 21ull) - 10;
    const qint64 delay = base + base * spread / 100;
    return qMax<qint64>(delay, 60);
}

// Parks a task whose storage refusal may pass, or ends it once its deadline is over. Repeated
// refusals keep the first blocked time and the deadline, so the whole wait is limited however
// often it is renewed. The storage attempt count is separate from the transfer's retry count.
bool VyrnXferService::scheduleStorageWait(qint64 taskPk, const StorageError& error, QString* err) const
{
    // The detail after a colon is cut before the test and is not stored either.
    const QString code = error.code.section(QLatin1Char(':'), 0, 0);
    if (!isStorageErrorCode(code))
        return fail(err, QStringLiteral("storage_wait_invalid_error"));
    qint64 attempt = 0, storedFirst = 0, storedDeadline = 0, days = 0;
    QString dstNode;
    {
        VyrnStatement lookup(db, QString::fromLatin1(kStorageLookup));
        if (!exec(lookup, {taskPk}))
            return fail(err, withText("storage_wait_lookup_failed", lookup.query()));
        if (!lookup->next())
            return fail(err, QStringLiteral("storage_wait_task_missing"));
        attempt = lookup->value(0).toLongLong();
        storedFirst = lookup->value(1).toLongLong();
        storedDeadline = lookup->value(2).toLongLong();
        days = lookup->value(3).toLongLong();
        dstNode = lookup->value(4).toString();
    }
    const qint64 now = nowSeconds();
    const qint64 firstBlocked = storedFirst > 0 ? storedFirst : now;
    // A deadline already stored is kept, so a later change of the wait days does not move it.
    const qint64 deadline = storedDeadline > 0 ? storedDeadline : storageWaitDeadline(firstBlocked, days);
    const bool expired = now >= deadline;
    // The check is not set beyond the deadline: with 100 seconds left and a delay of 324 it falls
    // on the deadline itself, and a refusal then ends the task. An expired task gets 0, stored as
    // NULL.
    const qint64 nextCheck =
        expired ? 0 : qMin(now + storageWaitDelay(taskPk, attempt, error.retryAfterSeconds), deadline);

    QSqlDatabase conn = db;
    bool delivered = false;
    // From here on a write transaction is open unless the call failed or the task is delivered, so
    // each later return must commit or roll back.
    if (!beginUnlessDelivered(taskPk, "storage_wait", "storage wait", code, &delivered, err))
        return false;
    if (delivered)
        return true;
    {
        VyrnStatement update(db, QString::fromLatin1(kStorageUpdate));
        const QVariant next = nullUnlessPositive(nextCheck);
        if (!exec(update, {expired ? QStringLiteral("E") : QStringLiteral("W"), code, error.volumeRole,
                           error.requiredBytes, error.availableBytes, firstBlocked, now, next, next, deadline, code,
                           now, taskPk})) {
            const QString text = sqliteErrorText(update->lastError());
            rollback(conn);
            return fail(err, QStringLiteral("storage_wait_update_failed:") + text);
        }
        // The lookup ran before the transaction, so the task may have been cancelled in between;
        // the update then matches nothing and no diagnostic row is written.
        if (update->numRowsAffected() != 1) {
            rollback(conn);
            return fail(err, QStringLiteral("storage_wait_state_conflict"));
        }
    }
    // The statement raises the stored attempt by one, and attempt + 1 shows the same number in the
    // diagnostic row.
    if (!upsertXferDiagnostic(db, taskPk, 0, dstNode,
                              expired ? QStringLiteral("failed") : QStringLiteral("waiting_for_storage"), code,
                              int(attempt + 1), nextCheck, err)) {
        rollback(conn);
        return false;
    }
    QString text;
    if (!commit(conn, &text))
        return fail(err, QStringLiteral("storage_wait_tx_commit_failed:") + text);
    // A task that still waits needs its content for the next offer, so nothing is released.
    if (!expired)
        return true;

    // Reached after the expiry is committed. A failed release below returns false, but the task
    // stays ended.
    QList<qint64> files;
    {
        VyrnStatement list(db, QString::fromLatin1(kTaskFiles));
        if (!exec(list, {taskPk}))
            return fail(err, withText("storage_wait_file_query_failed", list.query()));
        while (list->next())
            files << list->value(0).toLongLong();
    }
    VyrnContentLedgerService ledger(config, db);
    for (const qint64 filePk : files) {
        if (!ledger.releaseDeliveredFileContent(filePk, QStringLiteral("cross_node_capacity_wait_expired"), err))
            return false;
    }
    return true;
}

// Called after a pulled chunk to take back the task's retry state, so earlier failures do not
// weigh on a transfer that moves again. The row gets an empty code and no next try.
bool VyrnXferService::clearRetryAfterPull(qint64 taskPk, QString* err) const
{
    // The task and its row change together: one commit per pulled chunk instead of two.
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_retry_clear_tx_begin_failed"), kBeginAttempts))
        return false;
    return endWrites(conn,
                     VyrnLifecycleService(db).clearXferRetry(taskPk, err) &&
                         upsertXferDiagnostic(db, taskPk, 0, QString(), QStringLiteral("retry_cleared"), QString(), 0,
                                              0, err),
                     "xfer_retry_clear_tx_commit_failed", err);
}

// The return value tells whether the lookup ran, *delivered what it found. The pointer must not be
// null, and it is set to false before the query, so a failure never reads as delivered.
bool VyrnXferService::isDelivered(qint64 taskPk, bool* delivered, QString* err) const
{
    *delivered = false;
    VyrnStatement q(db, QString::fromLatin1(kDeliveredTask));
    if (!exec(q, {taskPk}))
        return fail(err, withText("xfer_delivered_lookup_failed", q.query()));
    *delivered = q->next();
    return true;
}

// Has three outcomes. False: an error, and no transaction is open. True with *delivered: the
// transaction is closed again and the caller has nothing to write. True without it: the
// transaction is open, and the caller must commit it or roll it back. The check sits inside the
// transaction so that no acknowledgement can slip in before the caller's writes.
bool VyrnXferService::beginUnlessDelivered(qint64 taskPk, const char* codePrefix, const char* what,
                                           const QString& code, bool* delivered, QString* err) const
{
    *delivered = false;
    QSqlDatabase conn = db;
    // The prefix names the caller's step in the error: "storage_wait" gives
    // "storage_wait_tx_begin_failed".
    if (!beginImmediateTransaction(conn, err, QLatin1String(codePrefix) + QStringLiteral("_tx_begin_failed"),
                                   kBeginAttempts))
        return false;
    // The outcome of an attempt that was still out when the peer acknowledged the task: the delivery stands.
    if (!isDelivered(taskPk, delivered, err)) {
        rollback(conn);
        return false;
    }
    if (*delivered) {
        rollback(conn);
        qInfo("xfer %s dropped for an acknowledged task task_pk=%lld err=%s", what, taskPk, qUtf8Printable(code));
    }
    return true;
}

bool VyrnXferService::markDelivered(qint64 taskPk, const QString& peerNodeId, QString* err) const
{
    // Finished and shown delivered together: a worker that reads the task finished finds its row final too.
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_ack_tx_begin_failed"), kBeginAttempts))
        return false;
    // If noting the delivery fails, the task's acknowledgement is rolled back with it, and the
    // caller can do both again.
    return endWrites(conn,
                     VyrnLifecycleService(db).markXferAcknowledged(taskPk, err) &&
                         noteDelivered(taskPk, peerNodeId, err),
                     "xfer_ack_tx_commit_failed", err);
}

// Ends a delivery for good with a reason. An acknowledgement that came first wins: the method then
// returns true and the task keeps its delivered state.
bool VyrnXferService::endDelivery(qint64 taskPk, const QString& dstNode, const QString& reason, QString* err) const
{
    QSqlDatabase conn = db;
    bool delivered = false;
    if (!beginUnlessDelivered(taskPk, "task_delivery_error", "delivery end", reason, &delivered, err))
        return false;
    if (delivered)
        return true;
    // The row shows the full retry count and no next try, so it reads as used up even when the
    // first attempt was the one refused.
    return endWrites(conn,
                     VyrnLifecycleService(db).markTaskDeliveryFailed(taskPk, reason, err) &&
                         upsertXferDiagnostic(db, taskPk, 0, dstNode, QStringLiteral("failed"), reason,
                                              config.xfer.maxRetryCount, 0, err),
                     "task_delivery_error_tx_commit_failed", err);
}

// The receiving side's counterpart of markDelivered. It begins no transaction of its own; the task
// is marked first, and the diagnostic row is written only if that went through.
bool VyrnXferService::recordReceiveAcknowledged(qint64 taskPk, QString* err) const
{
    if (!VyrnLifecycleService(db).markReceiveAcknowledged(taskPk, err))
        return false;
    return upsertXferDiagnostic(db, taskPk, 0, QString(), QStringLiteral("ack_finished"), QString(), 0, 0, err);
}

// Errors travel here as text, often behind a code, so the busy state is found by searching in it:
// "xfer_claim_tx_begin_failed:database is locked" matches. Lower case first makes "SQLITE_BUSY"
// match as well.
bool VyrnXferService::isSqliteBusyText(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) ||
           lower.contains(QLatin1String("database table is locked")) || lower.contains(QLatin1String("sqlite_busy"));
}
