// The finalize tick's approval step: tasks whose files are all final and which wait for their approval submission
// are handed to the approval service; a task whose approval policy cannot name its approvers goes to the error state.
#include "task/vyrn_task.h"
#include "task/vyrn_task_exec.h"

#include "task/vyrn_approval_gate.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <vector>

// Each pass reads a small batch of waiting tasks and submits them one by one through the approval
// gate; the error code of a refused submission decides what follows. A code from the list below
// moves the task to the error state, with its event and the release of its storage reservation in
// one transaction. Other failures leave the task waiting and only renew its updated_at, which is
// the sort key of the next pass.
bool isApprovalConfigurationError(const QString& errorText)
{
    static const QStringList codes{QStringLiteral("approval_ambiguous_approver"),
                                   QStringLiteral("approval_approver_count_mismatch"),
                                   QStringLiteral("approval_department_leader_missing"),
                                   QStringLiteral("approval_duplicate_approver"),
                                   QStringLiteral("approval_invalid_approver"),
                                   QStringLiteral("bad_approval_policy_level"),
                                   QStringLiteral("missing_approver")};
    // The match is on the whole code, so a code missing from the list counts as temporary and the
    // task is submitted again in a later pass.
    return codes.contains(errorCodeOf(errorText));
}

bool VyrnTaskService::processPendingSendApprovals(QString* err)
{
    // The ids are copied out and the query goes out of scope before the loop, so no read cursor
    // stays open on the connection while submissions write.
    std::vector<qint64> ids;
    {
        QSqlQuery q(db);
        // A task that already has a request is picked again only if that request is not pending or
        // has no step left in 'pending' or 'waiting'. The last NOT EXISTS also holds for a task
        // without file rows.
        q.prepare(QStringLiteral(
            "SELECT t.id FROM task t WHERE t.approval_status IN ('awaiting_files','pending') AND "
            "(t.approval_request_id IS NULL OR NOT EXISTS (SELECT 1 FROM approval_request ar JOIN approval_step s "
            "ON s.request_id=ar.request_id AND s.status IN ('pending','waiting') WHERE ar.tenant_id=t.tenant_id AND "
            "ar.request_id=t.approval_request_id AND ar.status='pending')) AND t.status NOT IN ('C','E') AND "
            "t.cancelled_at IS NULL AND NOT EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND "
            "tf.status!='F') ORDER BY t.updated_at, t.id LIMIT 10"));
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("pending_send_approval_query_failed:%1").arg(sqliteErrorText(q.lastError()));
            return false;
        }
        while (q.next())
            ids.push_back(q.value(0).toLongLong());
    }
    const std::unique_ptr<VyrnApprovalGate> approval = openApprovalGate(config, db);
    for (qint64 taskPk : ids) {
        QString submitErr;
        int submitStatus = 200;
        if (approval->submitTaskSendApproval(taskPk, nullptr, &submitErr, &submitStatus))
            continue;
        if (isApprovalConfigurationError(submitErr)) {
            // Unlike a failed submission, a failure to record the error state ends the pass; the
            // remaining ids wait for a later call.
            if (!markTaskApprovalSubmissionError(taskPk, submitErr, err))
                return false;
            continue;
        }
        // A task that keeps failing must not hold up the tasks behind it, nor the later steps of the tick: it
        // goes to the back of the line and the pass goes on.
        qWarning("%s", qUtf8Printable(QStringLiteral("pending send approval submit failed task=%1 err=%2")
                                          .arg(taskPk)
                                          .arg(submitErr)));
        QString touchErr;
        // With twelve waiting tasks, ten failures move those ten behind the two older ones, which
        // then come first in the next pass. If this update fails, the task keeps its place.
        if (!execTaskStatement(db, QStringLiteral("UPDATE task SET updated_at=? WHERE id=?"),
                               {QDateTime::currentSecsSinceEpoch(), taskPk},
                               QStringLiteral("pending_send_approval_requeue_failed"), &touchErr))
            qWarning("%s", qUtf8Printable(touchErr));
    }
    // True means the pass ran through; submissions that failed on the way are only logged.
    return true;
}

bool VyrnTaskService::markTaskApprovalSubmissionError(qint64 taskPk, const QString& submissionError, QString* err)
{
    const QString code = errorCodeOf(submissionError);
    QSqlDatabase connection = db;
    // The captured QSqlDatabase is a handle to the same connection, and the lambda is mutable
    // because commit() is not const.
    const auto attempt = [connection, taskPk, code](QString* stepErr) mutable -> bool {
        if (!beginImmediateTransaction(connection, stepErr,
                                       QStringLiteral("approval_submission_error_tx_begin_failed"), 1))
            return false;
        int rows = 0;
        // The state is tested again here because it may have changed since the ids were read. A
        // NULL approval_status counts as 'approved' and so does not match.
        if (!execTaskStatement(
                connection,
                QStringLiteral("UPDATE task SET status='E', error_code=?, updated_at={now} WHERE id=? "
                               "AND status!='C' AND cancelled_at IS NULL AND COALESCE(approval_status, 'approved') "
                               "IN ('awaiting_files','pending')"),
                {code, taskPk}, QStringLiteral("approval_submission_error_update_failed"), stepErr, &rows)) {
            rollbackTransaction(connection);
            return false;
        }
        // Zero rows means the task no longer waits for approval, so neither event nor release is
        // written.
        if (rows != 1) {
            rollbackTransaction(connection);
            if (stepErr)
                *stepErr = QStringLiteral("approval_submission_error_state_conflict");
            return false;
        }
        if (!execTaskStatement(
                connection,
                QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, "
                               "from_state, to_state, reason_code, message, details_json, created_at) "
                               "SELECT id, tenant_id, task_id, 'system', 'task.approval_submission_failed', NULL, 'E', "
                               "?, 'approval submission failed', '{}', {now} FROM task WHERE id=?"),
                {code, taskPk}, QStringLiteral("approval_submission_error_event_failed"), stepErr, &rows)) {
            rollbackTransaction(connection);
            return false;
        }
        if (rows != 1) {
            rollbackTransaction(connection);
            if (stepErr)
                *stepErr = QStringLiteral("approval_submission_error_event_missing");
            return false;
        }
        // The row count is not checked: without a reservation the subquery gives NULL and matches
        // nothing. COALESCE keeps an earlier release time and reason.
        if (!execTaskStatement(
                connection,
                QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                               "reserved_inodes=0, released_at=COALESCE(released_at, {now}), "
                               "release_reason=COALESCE(release_reason, ?), updated_at={now} "
                               "WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) "
                               "AND state='active'"),
                {code, taskPk}, QStringLiteral("approval_submission_error_reservation_release_failed"), stepErr)) {
            rollbackTransaction(connection);
            return false;
        }
        // The error text is read before the rollback, which could replace lastError().
        if (!connection.commit()) {
            if (stepErr)
                *stepErr = QStringLiteral("approval_submission_error_tx_commit_failed:%1")
                               .arg(sqliteErrorText(connection.lastError()));
            rollbackTransaction(connection);
            return false;
        }
        return true;
    };
    // Each failed attempt has rolled back, so a repeat after a busy database starts from a new
    // transaction.
    return retryOnSqliteBusy(QStringLiteral("approval_submission_error_update_failed"), attempt, err, 0);
}
