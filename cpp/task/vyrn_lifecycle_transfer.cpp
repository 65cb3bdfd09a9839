// Transfer transitions: the task rows that node-to-node transfer moves on both ends (request accepted,
// acknowledgements, retries, a delivery refused for good). They never touch task_file rows.
#include "task/vyrn_lifecycle.h"

#include "db/vyrn_sql_forms.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_metrics.h"

#include <QSqlQuery>

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

// ?1 next try, ?2 code, ?3 task pk
constexpr char kXferPeerWait[] =
    "UPDATE task SET next_retry_at=?, error_code=substr(?, 1, 128), updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK " AND status IN ('W','R')";
// ?1 code, ?2 task pk
constexpr char kXferPeerFailed[] =
    "UPDATE task SET status='E', error_code=substr(?, 1, 128), next_retry_at=NULL, xfer_req_at=NULL, "
    "updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK " AND status IN ('W','R')";
// Binds the task id alone. The statement leaves only E and only an uncancelled task, and it sets
// retry_count back to 0, so tries used up before the failure do not count against the resumed
// transfer.
constexpr char kXferResume[] =
    "UPDATE task SET status='W', retry_count=0, next_retry_at=NULL, " VYRN_LC_CLEAR_STORAGE_WAIT
    ", error_code=NULL, updated_at=" VYRN_LC_NOW " WHERE id=? AND status='E' AND cancelled_at IS NULL";

// One complete attempt with its own savepoint, so that clearXferRetry can hand it to the busy
// retry as a unit. The row change and its event are both written before the release.
bool clearXferRetryOnce(const QSqlDatabase& db, qint64 taskPk, QString* err)
{
    // The transitions here share one savepoint name. SQLite matches a release to the most recent
    // savepoint of that name, so one opened inside another of the same name still closes the inner
    // one.
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_retry_clear_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kClearXferRetry, {taskPk}, QStringLiteral("xfer_retry_clear_failed"),
                    QStringLiteral("xfer_retry_clear_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_retry_cleared"), QString(),
                                  QStringLiteral("R"), QStringLiteral("retry_cleared"), QString(), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_retry_clear_tx_commit_failed"), err);
}

// One attempt at ending a task whose destination refused it: the task row, the event, then the
// release of reservations and content references. A row that does not match stops it before
// anything is given back.
bool markTaskDeliveryFailedOnce(const QSqlDatabase& db, qint64 taskPk, const QString& errorCode, QString* err)
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("task_delivery_error_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kDeliveryFailed, {errorCode, taskPk}, QStringLiteral("task_delivery_error_update_failed"),
                    QStringLiteral("task_delivery_error_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.delivery_failed"), QString(),
                                  QStringLiteral("E"), errorCode, QStringLiteral("delivery rejected by destination"),
                                  err))
        return false;
    // One reason, derived from the error code, is used for both releases. The content references
    // are revoked as well, unlike in markXferPeerFailed, where the content stays for a retry.
    const QString reason = terminalErrorReleaseReason(errorCode);
    if (!releaseTaskReservations(db, taskPk, reason, err) || !revokeTaskContentReferences(db, taskPk, reason, err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("task_delivery_error_tx_commit_failed"), err);
}

} // namespace

// Records that the peer took the transfer request: exactly one task row must match, then the event
// with state R is written in the same savepoint. A task the statement no longer accepts gives
// xfer_req_ok_state_conflict and no event.
bool VyrnLifecycleService::markXferRequestAccepted(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_req_ok_tx_begin_failed"), err))
        return false;
    // A late or repeated acceptance must not pull an acknowledged (finished) task back to running.
    if (!execOneRow(db, sql::kXferRequestAccepted, {taskPk}, QStringLiteral("xfer_req_ok_update_failed"),
                    QStringLiteral("xfer_req_ok_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_request_ok"), QString(),
                                  QStringLiteral("R"), QStringLiteral("xfer_req_ok"), QString(), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_req_ok_tx_commit_failed"), err);
}

// Ends the transfer on an acknowledgement, with the row update and the event to F in one
// savepoint. A call that matches no row fails with xfer_ack_state_conflict, so callers must expect
// an error where the task has already moved on.
bool VyrnLifecycleService::markXferAcknowledged(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_ack_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kXferAcknowledged, {taskPk}, QStringLiteral("xfer_ack_update_failed"),
                    QStringLiteral("xfer_ack_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_ack_finished"), QString(),
                                  QStringLiteral("F"), QStringLiteral("xfer_ack"), QString(), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_ack_tx_commit_failed"), err);
}

// Runs through execStatement instead of execOneRow, so an update that matches no row still
// succeeds. No event is written either way.
bool VyrnLifecycleService::markReceiveAcknowledged(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("receive_ack_ok_tx_begin_failed"), err))
        return false;
    // A task that is not finished is left alone: the acknowledgement attempts of such a task end anyway.
    if (!execStatement(db, sql::kReceiveAcknowledged, {taskPk}, QStringLiteral("receive_ack_update_failed"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("receive_ack_ok_tx_commit_failed"), err);
}

// Books the next try or, once the tries are used up, ends the task. The update statement makes
// that choice from maxRetryCount, so the code below reads the resulting status back instead of
// working it out a second time.
bool VyrnLifecycleService::scheduleXferRetry(qint64 taskPk, qint64 nextRetryAt, const QString& errorCode,
                                             int maxRetryCount, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_retry_schedule_tx_begin_failed"), err))
        return false;
    // The order of the bound values must follow the placeholders of the statement: next try, code,
    // limit, task id.
    if (!execOneRow(db, sql::kScheduleXferRetry, {nextRetryAt, errorCode, maxRetryCount, taskPk},
                    QStringLiteral("xfer_req_fail_update_failed"), QStringLiteral("xfer_req_fail_state_conflict"),
                    err))
        return false;
    QString newStatus;
    {
        // Read inside the same savepoint, after the update, so it sees the status just written.
        // The block ends the query before the following statements run. A missing row is a failure
        // here too, because the later steps depend on the status.
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QString::fromUtf8(sql::kTaskStatus)));
        q.addBindValue(taskPk);
        if (!q.exec() || !q.next()) {
            setErr(err, QStringLiteral("xfer_req_fail_update_failed:") + queryErrorText(q));
            return false;
        }
        newStatus = q.value(0).toString();
    }
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_retry_scheduled"), QString(),
                                  QStringLiteral("retry_wait"), errorCode, QString(), err))
        return false;
    // Retries that ran out end the task as an error like any other terminal error: what it holds is given back.
    if (newStatus == QLatin1String("E") &&
        !releaseTaskReservations(db, taskPk, terminalErrorReleaseReason(errorCode), err))
        return false;
    // The counters below are touched only after this release succeeds, so an attempt that failed
    // earlier is not counted.
    if (!releaseSavepoint(guard, QStringLiteral("xfer_retry_schedule_tx_commit_failed"), err))
        return false;
    // A function-local static is set up once, on the first call that gets this far, and the
    // language makes that step thread-safe.
    static const VyrnCounter retries =
        vyrnMetricCounter("zulvas_transfer_retries_total", "Transfers to peers scheduled for another try.");
    static const VyrnCounter exhausted = vyrnMetricCounter(
        "zulvas_transfer_retries_exhausted_total", "Transfers to peers that ran out of tries and ended in error.");
    // A call that ends the task counts in both metrics: after three successful calls of which the
    // last one left the task in E, retries has grown by 3 and exhausted by 1.
    retries.add();
    if (newStatus == QLatin1String("E"))
        exhausted.add();
    return true;
}

bool VyrnLifecycleService::clearXferRetry(long long taskPk, QString* err) const
{
    // A copied QSqlDatabase refers to the same connection, so the attempt runs on the service's
    // own one. The lambda then captures this local.
    const QSqlDatabase conn = db;
    return withSqliteBusyRetry(
        QStringLiteral("xfer_retry_clear_failed"), [&](QString* e) { return clearXferRetryOnce(conn, taskPk, e); },
        err);
}

// The whole savepoint body is passed as one callable, so a repeated attempt begins again at its
// own savepoint and not between the row update and the releases.
bool VyrnLifecycleService::markTaskDeliveryFailed(long long taskPk, const QString& errorCode, QString* err) const
{
    const QSqlDatabase conn = db;
    return withSqliteBusyRetry(
        QStringLiteral("task_delivery_error_update_failed"),
        [&](QString* e) { return markTaskDeliveryFailedOnce(conn, taskPk, errorCode, e); }, err);
}

// Stores the next try and the code while the status stays W or R. The caller passes starts=true
// for the first try of a wait; later calls with false update the row without adding an event.
bool VyrnLifecycleService::recordXferPeerWait(qint64 taskPk, qint64 nextRetryAt, const QString& errorCode,
                                              bool starts, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_peer_wait_tx_begin_failed"), err))
        return false;
    // The row keeps the first 128 characters of the code, so a code of 200 characters is cut
    // there, while the event below is handed the full string. A task outside W and R matches no
    // row and gives the conflict.
    if (!execOneRow(db, kXferPeerWait, {nextRetryAt, errorCode, taskPk}, QStringLiteral("xfer_peer_wait_update_failed"),
                    QStringLiteral("xfer_peer_wait_state_conflict"), err))
        return false;
    // Only the start is an event: the tries of one wait would otherwise fill the task's history.
    if (starts && !insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_peer_wait"), QString(),
                                            QStringLiteral("waiting_for_peer"), errorCode,
                                            QStringLiteral("waiting for the sending node"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_peer_wait_tx_commit_failed"), err);
}

// The receiving side gives up on its peer. The statement moves a live task from W or R to E and
// clears both the next try and the request time, so a task already in E gives a conflict and not a
// second event.
bool VyrnLifecycleService::markXferPeerFailed(qint64 taskPk, const QString& errorCode, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_peer_failed_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, kXferPeerFailed, {errorCode, taskPk}, QStringLiteral("xfer_peer_failed_update_failed"),
                    QStringLiteral("xfer_peer_failed_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_peer_failed"), QString(),
                                  QStringLiteral("E"), errorCode,
                                  QStringLiteral("delivery given up by the receiving node"), err))
        return false;
    // Like retries that ran out: what the task holds is given back, its content stays for a retry.
    if (!releaseTaskReservations(db, taskPk, terminalErrorReleaseReason(errorCode), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_peer_failed_tx_commit_failed"), err);
}

// Undoes a failed receive when the sender offers the transfer again. The task row goes first: if
// it is not in E, or is cancelled, the call fails before the file statement runs.
bool VyrnLifecycleService::resumeXferReceive(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("xfer_resume_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, kXferResume, {taskPk}, QStringLiteral("xfer_resume_update_failed"),
                    QStringLiteral("xfer_resume_state_conflict"), err))
        return false;
    // No row count is checked here, so a task with no file to reset can still be resumed.
    if (!execStatement(db, sql::kRetryFiles, {taskPk}, QStringLiteral("xfer_resume_file_update_failed"), err))
        return false;
    // The old state can be named as E because the update above matches no other status.
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.xfer_resumed"), QStringLiteral("E"),
                                  QStringLiteral("W"), QStringLiteral("xfer_resumed"),
                                  QStringLiteral("transfer offered again by the sending node"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("xfer_resume_tx_commit_failed"), err);
}
