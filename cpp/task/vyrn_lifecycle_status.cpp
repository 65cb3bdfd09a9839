// The task's status as its files decide it, and the move of a task to E for a failed file.
#include "task/vyrn_lifecycle_status.h"

#include "core/vyrn_error_kit.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

#include "db/vyrn_db_statement.h"

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

// Pure function over its arguments: the checks run in order and the first match wins. With
// finished=3 and failed=1 the result is Failed; with finished=2 and waiting=1 it is InProgress.
TaskSettlement taskSettlement(const QString& taskStatus, bool taskCancelled, const TaskFileTally& files)
{
    if (taskCancelled || taskStatus == QLatin1String("C") || taskStatus == QLatin1String("F"))
        return TaskSettlement::Keep;
    if (files.failed > 0)
        return TaskSettlement::Failed;
    // All four conditions are needed. Two finished files beside one cancelled file are not
    // AllFinalized; they also miss the InProgress check and end as Keep.
    if (files.finished > 0 && files.waiting == 0 && files.ready == 0 && files.cancelled == 0)
        return TaskSettlement::AllFinalized;
    if (files.waiting > 0 || files.ready > 0)
        return TaskSettlement::InProgress;
    return TaskSettlement::Keep;
}

bool readTaskFileStatus(const QSqlDatabase& db, qint64 taskPk, TaskFileStatus* out, QString* err)
{
    // Read by every transition that moves a file: kept with the connection.
    VyrnStatement q(db, QString::fromUtf8(sql::kTaskFileStatus));
    q->addBindValue(taskPk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("task_status_read_failed:") + queryErrorText(q.query()));
        return false;
    }
    *out = TaskFileStatus();
    // No row is a success: *out was reset just above, so the caller sees exists=false and
    // settlement Keep.
    if (!q->next())
        return true;
    out->exists = true;
    out->taskStatus = q->value(0).toString();
    out->cancelled = q->value(1).toLongLong() != 0;
    out->files.waiting = q->value(2).toInt();
    out->files.ready = q->value(3).toInt();
    out->files.finished = q->value(4).toInt();
    out->files.failed = q->value(5).toInt();
    out->files.cancelled = q->value(6).toInt();
    // A NULL here reads as 0, the value the header gives for no failed file.
    out->firstFailedFilePk = q->value(7).toLongLong();
    out->firstFailedCode = q->value(8).toString();
    // Computed last, because the rule needs the status, the cancel flag and the whole tally read
    // above.
    out->settlement = taskSettlement(out->taskStatus, out->cancelled, out->files);
    return true;
}

bool failTaskForFile(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err)
{
    // The row update comes first and must match exactly one task, so a refused move writes no
    // event and releases nothing.
    if (!execOneRow(db, sql::kTaskError, {textOrNull(errorCode), taskPk}, QStringLiteral("task_error_update_failed"),
                    QStringLiteral("task_error_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, filePk, QStringLiteral("task.error"), QString(), QStringLiteral("E"),
                                  errorCode, QString(), err))
        return false;
    return releaseTaskReservations(db, taskPk, terminalErrorReleaseReason(errorCode), err);
}

bool settleFailedTask(const QSqlDatabase& db, qint64 taskPk, TaskFileStatus* status, QString* err)
{
    if (!readTaskFileStatus(db, taskPk, status, err))
        return false;
    // A task already in E returns here, which keeps a second failed file from writing another
    // task.error event or releasing the reservations again.
    if (status->settlement != TaskSettlement::Failed || status->taskStatus == QLatin1String("E"))
        return true;
    if (!failTaskForFile(db, taskPk, status->firstFailedFilePk, status->firstFailedCode, err))
        return false;
    // Brings the caller's copy in line with the row just written, without a second read. The
    // settlement stays Failed, and callers test that to leave the task alone.
    status->taskStatus = QStringLiteral("E");
    return true;
}

bool reopenTaskForResumedFile(const QSqlDatabase& db, qint64 taskPk, QString* err)
{
    TaskFileStatus task;
    // Settling comes first, so a failed file that has not yet moved the task to E does so before
    // any reset to W is considered.
    if (!settleFailedTask(db, taskPk, &task, err))
        return false;
    if (!task.exists || task.cancelled || task.taskStatus == QLatin1String("C")) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (task.settlement == TaskSettlement::Failed)
        return true;
    // The WHERE clause repeats the check made above on the read values, so a task that ended in
    // between matches no row and is reported as a conflict instead of being reopened.
    VyrnStatement q(db, QStringLiteral(
        "UPDATE task SET status='W', error_code=NULL, updated_at={now} "
        "WHERE id=? AND status<>'C' AND cancelled_at IS NULL"));
    q->addBindValue(taskPk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("resume_manifest_task_reset_failed:") + queryErrorText(q.query()));
        return false;
    }
    if (q->numRowsAffected() != 1) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    return true;
}
