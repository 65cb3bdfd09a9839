// Approval outcomes of send tasks: the final decision of the approval workflow carried into the task. Activation
// moves the task on to its delivery stage; rejection and the cancellations end it and give back what it holds.
#include "task/vyrn_lifecycle.h"

#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

// Delivery cancel, reservation release and reference revocation, in that order, with one reason.
bool endTaskHoldings(const QSqlDatabase& db, qint64 taskPk, const QString& reason, QString* err)
{
    // Each step writes its own code to *err and the && chain stops at the first failure, so what
    // earlier steps wrote is still in place on a false return. The caller must hold an active
    // savepoint and return at once, which lets its guard undo them.
    return requestObjectDeliveryCancel(db, taskPk, err) && releaseTaskReservations(db, taskPk, reason, err) &&
           revokeTaskContentReferences(db, taskPk, reason, err);
}

// What differs between a rejection and a cancellation; runApprovalEnd holds the common sequence.
// taskBinds must match the placeholders of taskSql in number and order: the rejection passes four
// values, the cancellation three.
struct ApprovalEnd {
    QString beginCode;
    QString fileFailCode;
    const char* taskSql;
    QVariantList taskBinds;
    QString taskFailCode;
    QString conflictCode;
    QString holdingsReason;
    QString eventType;
    QString eventReason;
    QString eventMessage;
    QString commitCode;
};

// Runs the files, the task, its holdings and the event as one unit. Any early return destroys the
// guard while it is active, so a task conflict also takes back the file changes made just before
// it.
bool runApprovalEnd(const QSqlDatabase& db, qint64 taskPk, qint64 now, const ApprovalEnd& e, QString* err)
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, e.beginCode, err))
        return false;
    // No row count is requested, so a task with no file left to cancel still passes. The state
    // check that decides the outcome is the one-row task update that follows.
    if (!execStatement(db, sql::kFilesCancelNotCancelled, {now, taskPk}, e.fileFailCode, err))
        return false;
    if (!execOneRow(db, e.taskSql, e.taskBinds, e.taskFailCode, e.conflictCode, err))
        return false;
    if (!endTaskHoldings(db, taskPk, e.holdingsReason, err))
        return false;
    // File pk 0 makes this an event of the task as a whole. "pending" is a fixed text here, not a
    // value read back from the row.
    if (!insertLifecycleTaskEvent(db, taskPk, 0, e.eventType, QStringLiteral("pending"), QStringLiteral("C"),
                                  e.eventReason, e.eventMessage, err))
        return false;
    return releaseSavepoint(guard, e.commitCode, err);
}

} // namespace

// Chooses one of four updates before touching the database, then runs it as a one-row transition.
// The first matching case wins: with local node "n1", source "n2" and stage "X", the received
// update runs even if dstType is "object_storage".
bool VyrnLifecycleService::activateSendTask(qint64 taskPk, const QString& localNodeId, const QString& srcNode,
                                            const QString& dstNode, const QString& dstType, const QString& taskStage,
                                            const QString& firstFileStage, qint64 now, QString* err) const
{
    const char* update = sql::kActivateToTransfer;
    // Binds are positional, so each update needs its own list. This one serves both the transfer
    // and the object storage statement; a branch that picks a statement with other placeholders
    // must replace it.
    QVariantList binds{now, now, taskPk};
    // Both conditions are needed: a task from another node at a stage other than "X" falls through
    // to the destination tests below.
    if (srcNode != localNodeId && taskStage == QLatin1String("X")) {
        update = sql::kActivateReceived;
        binds = {now, now, now, taskPk};
    } else if (dstType == QLatin1String("object_storage")) {
        update = sql::kActivateObjectStorage;
    } else if (dstNode.isEmpty() || dstNode == localNodeId) {
        // An empty destination node counts as local. The file stage is the first bind and falls
        // back to "U" when the caller gives none.
        update = sql::kActivateLocal;
        binds = {firstFileStage.isEmpty() ? QStringLiteral("U") : firstFileStage, now, now, now, taskPk};
    }

    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("send_task_activate_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, update, binds, QStringLiteral("send_task_activate_failed"),
                    QStringLiteral("send_task_activate_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.approval_activated"), QStringLiteral("pending"),
                                  QStringLiteral("active"), QStringLiteral("approval_approved"),
                                  QStringLiteral("send task activated"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("send_task_activate_tx_commit_failed"), err);
}

bool VyrnLifecycleService::rejectSendTask(qint64 taskPk, qint64 now, QString* err) const
{
    // Initialisers are matched to the ApprovalEnd fields by position. Most are strings, so two
    // swapped codes would still compile; keep the order of the struct.
    const ApprovalEnd e{QStringLiteral("send_task_reject_tx_begin_failed"),
                        QStringLiteral("send_task_file_reject_failed"),
                        sql::kRejectTask,
                        {now, now, now, taskPk},
                        QStringLiteral("send_task_reject_failed"),
                        QStringLiteral("send_task_reject_state_conflict"),
                        QStringLiteral("approval_rejected"),
                        QStringLiteral("task.approval_rejected"),
                        QStringLiteral("approval_rejected"),
                        QStringLiteral("send task rejected"),
                        QStringLiteral("send_task_reject_tx_commit_failed")};
    return runApprovalEnd(db, taskPk, now, e, err);
}

bool VyrnLifecycleService::cancelSendTaskApproval(qint64 taskPk, qint64 now, QString* err) const
{
    // The holdings reason and the event codes spell the word differently, and each is passed to
    // its statement as written, so a search for one spelling does not find the other.
    const ApprovalEnd e{QStringLiteral("send_task_cancel_tx_begin_failed"),
                        QStringLiteral("send_task_file_cancel_failed"),
                        sql::kCancelApprovalTask,
                        {now, now, taskPk},
                        QStringLiteral("send_task_cancel_failed"),
                        QStringLiteral("send_task_cancel_state_conflict"),
                        QStringLiteral("approval_cancelled"),
                        QStringLiteral("task.approval_canceled"),
                        QStringLiteral("approval_canceled"),
                        QStringLiteral("send task canceled"),
                        QStringLiteral("send_task_cancel_tx_commit_failed")};
    return runApprovalEnd(db, taskPk, now, e, err);
}

// Shares endTaskHoldings with the other endings but not runApprovalEnd: it runs no separate file
// statement, takes no clock from the caller and binds only the task pk.
bool VyrnLifecycleService::cancelTaskAfterApprovalFailure(qint64 taskPk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("approval_failure_cancel_tx_begin_failed"), err))
        return false;
    // This transition has no conflict code of its own: a task that is already cancelled reads as a failed
    // update with an empty detail.
    if (!execOneRow(db, sql::kApprovalFailureCancel, {taskPk}, QStringLiteral("approval_failure_cancel_failed"),
                    QStringLiteral("approval_failure_cancel_failed:"), err))
        return false;
    if (!endTaskHoldings(db, taskPk, QStringLiteral("approval_failure"), err))
        return false;
    // The previous state is not read here, so the empty from-state is stored as NULL instead of a
    // guessed "pending".
    if (!insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.approval_failure_cancelled"), QString(),
                                  QStringLiteral("C"), QStringLiteral("approval_failure"),
                                  QStringLiteral("task cancelled after approval failure"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("approval_failure_cancel_tx_commit_failed"), err);
}
