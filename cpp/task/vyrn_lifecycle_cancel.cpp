// Task cancel, delete and manual retry: ending a send task on behalf of a user or the system, or giving a failed
// one another chance with an optional fresh storage reservation.
#include "task/vyrn_lifecycle.h"

#include "core/vyrn_error_kit.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"
#include "task/vyrn_lifecycle_status.h"

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

bool VyrnLifecycleService::cancelTask(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("task_cancel_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kCancelTask, {taskPk}, QStringLiteral("task_cancel_update_failed"),
                    QStringLiteral("task_cancel_state_conflict"), err))
        return false;
    if (!execStatement(db, sql::kCancelFiles, {taskPk}, QStringLiteral("task_cancel_file_update_failed"), err))
        return false;
    if (!requestObjectDeliveryCancel(db, taskPk, err) ||
        !releaseTaskReservations(db, taskPk, QStringLiteral("user_cancel"), err) ||
        !revokeTaskContentReferences(db, taskPk, QStringLiteral("task_cancelled"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.cancelled"), QString(), QStringLiteral("C"),
                                  QStringLiteral("user_cancel"), QStringLiteral("task cancelled"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("task_cancel_tx_commit_failed"), err);
}

bool VyrnLifecycleService::deleteTask(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("task_delete_tx_begin_failed"), err))
        return false;
    // No guard and no row count: a missing task is caught by the event insert below.
    if (!execStatement(db, sql::kDeleteTask, {taskPk}, QStringLiteral("task_delete_update_failed"), err))
        return false;
    if (!execStatement(db, sql::kDeleteFiles, {taskPk}, QStringLiteral("task_delete_file_update_failed"), err))
        return false;
    if (!requestObjectDeliveryCancel(db, taskPk, err) ||
        !releaseTaskReservations(db, taskPk, QStringLiteral("user_delete"), err) ||
        !revokeTaskContentReferences(db, taskPk, QStringLiteral("task_deleted"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.deleted"), QString(), QStringLiteral("C"),
                                  QStringLiteral("user_delete"), QStringLiteral("task deleted"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("task_delete_tx_commit_failed"), err);
}

bool VyrnLifecycleService::retryTask(qint64 taskPk, const QString& expectedReservationId,
                                     const QString& newReservationId, const QString& pendingOwnerKey,
                                     qint64 reservationExpiresAt, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("task_retry_tx_begin_failed"), err))
        return false;
    if (!newReservationId.isEmpty() && (pendingOwnerKey.isEmpty() || reservationExpiresAt <= 0)) {
        setErr(err, QStringLiteral("task_retry_pending_reservation_invalid"));
        return false;
    }
    // A task whose files hold a failed one is a failed task, whatever an earlier writer left in its row.
    TaskFileStatus files;
    if (!settleFailedTask(db, taskPk, &files, err))
        return false;

    if (!newReservationId.isEmpty()) {
        int rows = 0;
        if (!execStatement(db, sql::kRetryAttachReservation,
                           {taskPk, reservationExpiresAt, newReservationId, pendingOwnerKey, taskPk, newReservationId,
                            pendingOwnerKey},
                           QStringLiteral("task_retry_reservation_attach_failed"), err, &rows))
            return false;
        if (rows < 1) {
            setErr(err, QStringLiteral("task_retry_reservation_state_conflict"));
            return false;
        }
        // The reservation being replaced would stay active with nothing pointing at it. Runs before the task
        // update, which still names it; a failed update below undoes this release with the attach.
        if (!execStatement(db, sql::kRetryReleaseReplaced, {taskPk, newReservationId},
                           QStringLiteral("task_reservation_release_failed"), err))
            return false;
    }

    if (!execOneRow(db, sql::kRetryTask,
                    {newReservationId, newReservationId, taskPk, expectedReservationId, expectedReservationId},
                    QStringLiteral("task_retry_update_failed"), QStringLiteral("task_retry_state_conflict"), err))
        return false;
    if (!execStatement(db, sql::kRetryFiles, {taskPk}, QStringLiteral("task_retry_file_update_failed"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.manual_retry"), QStringLiteral("E"),
                                  QStringLiteral("W"), QStringLiteral("manual_retry"),
                                  QStringLiteral("task retry requested"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("task_retry_tx_commit_failed"), err);
}

bool VyrnLifecycleService::retryTask(qint64 taskPk, QString* err) const
{
    return retryTask(taskPk, QString(), QString(), QString(), 0, err);
}
