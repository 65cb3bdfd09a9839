// A sender stops a send task: the lifecycle transition, the withdrawal of its approval request and the shortened
// keeping of its approval attachments in one transaction, then the release of its storage and content outside it.
// The finalize tick repeats that release for cancelled tasks that still hold something.
#include "task/vyrn_task.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "task/vyrn_task_exec.h"

#include "org/vyrn_tenant_scope.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <vector>

namespace {

// Ends the caller's transaction either way: true means committed, false means already rolled back
// here, so the caller only reports the error. The driver's message is read before the rollback,
// which could replace it.
bool commitOrFail(QSqlDatabase db, const QString& code, QString* err)
{
    if (db.commit())
        return true;
    if (err)
        *err = QStringLiteral("%1:%2").arg(code, sqliteErrorText(db.lastError()));
    rollbackTransaction(db);
    return false;
}

}  // namespace

// Binds the values in the order of the placeholders and neither opens nor ends a transaction; on
// false the caller decides about the rollback. A failed prepare and a failed exec share one exit
// and are both reported as code:message. rows is optional and is set on success only, so a caller
// must give its variable a starting value.
bool execTaskStatement(QSqlDatabase db, const QString& sql, const QVariantList& binds, const QString& code,
                       QString* err, int* rows)
{
    QSqlQuery q(db);
    if (vyrnPrepare(q, sql)) {
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (q.exec()) {
            if (rows)
                *rows = q.numRowsAffected();
            return true;
        }
    }
    if (err)
        *err = QStringLiteral("%1:%2").arg(code, sqliteErrorText(q.lastError()));
    return false;
}

// Withdraws an approval inside the caller's transaction: open steps, then the request, its event
// and the task rows naming it. The updates match open states only, so a repeat on a withdrawn
// request changes nothing. An empty request id is a success with nothing written. A false return
// leaves the transaction open for the caller to roll back.
bool cancelTaskApprovalRequest(QSqlDatabase db, qint64 tenantId, const QString& requestId, qint64 actorUserId,
                               qint64 now, QString* err)
{
    if (requestId.isEmpty())
        return true;
    if (!execTaskStatement(db,
                           QStringLiteral("UPDATE approval_step SET status='skipped' WHERE request_id=? "
                                          "AND status IN ('pending','waiting')"),
                           {requestId}, QStringLiteral("approval_step_cancel_failed"), err))
        return false;
    int changed = 0;
    if (!execTaskStatement(
            db,
            QStringLiteral("UPDATE approval_request SET status='canceled', updated_at=? WHERE tenant_id=? "
                           "AND request_id=? AND status='pending'"),
            {now, tenantId, requestId}, QStringLiteral("approval_request_cancel_failed"), err, &changed))
        return false;
    // The event depends on the row count of the update above: a request already decided or
    // canceled gives 0, and its history gets no further cancellation.
    if (changed > 0 &&
        !execTaskStatement(db,
                           QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, comment, "
                                          "created_at) VALUES(?, 'canceled', ?, 'task canceled', ?)"),
                           {requestId, actorUserId, now}, QStringLiteral("approval_cancel_event_failed"), err))
        return false;
    return execTaskStatement(
        db,
        QStringLiteral("UPDATE task SET approval_status='canceled', updated_at=? WHERE tenant_id=? AND "
                       "approval_request_id=? AND COALESCE(approval_status, 'approved') IN "
                       "('awaiting_files','pending')"),
        {now, tenantId, requestId}, QStringLiteral("task_approval_cancel_failed"), err);
}

// Runs in three phases: checks that write nothing, a transaction chosen by the task's state, then
// the clean-up after the commit. An empty object with err and status set is a refusal. Repeating
// the call on a cancelled task is allowed and answers with existing set to true.
QJsonObject VyrnTaskService::taskCancel(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QJsonValue idValue = body.value(QStringLiteral("taskId"));
    const QString taskId = idValue.isString() ? idValue.toString() : QString();
    if (taskId.isEmpty()) {
        setErr(err, status, QStringLiteral("bad_task_cancel_request"), 400);
        return {};
    }

    qint64 taskPk = 0;
    qint64 creator = 0;
    QString dstUser, dstNode, taskStatus, approvalStatus, requestId;
    {
        // The query lives in this block only, so its read has ended before a write transaction
        // begins below. If a task id occurs more than once, the row with the highest id is taken.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id, creator_user_id, dst_user, status, COALESCE(approval_status, 'approved'), "
                                 "COALESCE(approval_request_id, ''), COALESCE(dst_node, '') FROM task "
                                 "WHERE local_node=? AND tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1"));
        q.addBindValue(config.nodeId);
        q.addBindValue(scope.tenantId);
        q.addBindValue(taskId);
        if (!q.exec()) {
            setErr(err, status, QStringLiteral("task_cancel_lookup_failed:%1").arg(sqliteErrorText(q.lastError())),
                   500);
            return {};
        }
        if (!q.next()) {
            setErr(err, status, QStringLiteral("not_found"), 404);
            return {};
        }
        taskPk = q.value(0).toLongLong();
        creator = q.value(1).toLongLong();
        dstUser = q.value(2).toString();
        taskStatus = q.value(3).toString();
        approvalStatus = q.value(4).toString();
        requestId = q.value(5).toString();
        dstNode = q.value(6).toString();
    }
    // Visibility is tested before ownership: a user who may not see the task gets forbidden, while
    // a receiver who sees it is told that only the sender can cancel.
    if (!isTaskVisibleToUser(db, taskPk, scope.tenantId, creator, dstUser, dstNode, config.nodeId, user)) {
        setErr(err, status, QStringLiteral("forbidden"), 403);
        return {};
    }
    if (user.userId != creator) {
        setErr(err, status, QStringLiteral("only_sender_can_cancel"), 403);
        return {};
    }

    // This value was read before the write lock is taken, so the updates below repeat the
    // condition in SQL instead of relying on it.
    const bool approvalOpen =
        approvalStatus == QLatin1String("pending") || approvalStatus == QLatin1String("awaiting_files");
    bool existing = false;
    // An already cancelled task takes no second lifecycle transition. A transaction runs here only
    // if the approval was left open, for example status C with approval_status pending and a
    // request id.
    if (taskStatus == QLatin1String("C")) {
        existing = true;
        if (!requestId.isEmpty() && approvalOpen) {
            QString txErr;
            // The repair reads the request before it writes: the write lock is taken first.
            if (!beginImmediateTransaction(db, &txErr, QStringLiteral("task_cancel_repair_tx_begin_failed"), 3)) {
                setErr(err, status, txErr, 500);
                return {};
            }
            if (!cancelTaskApprovalRequest(db, scope.tenantId, requestId, user.userId,
                                           QDateTime::currentSecsSinceEpoch(), &txErr)) {
                rollbackTransaction(db);
                setErr(err, status, txErr, 500);
                return {};
            }
            if (!commitOrFail(db, QStringLiteral("task_cancel_repair_commit_failed"), &txErr)) {
                setErr(err, status, txErr, 500);
                return {};
            }
        }
    } else if (taskStatus == QLatin1String("F")) {
        setErr(err, status, QStringLiteral("state_conflict"), 409);
        return {};
    } else {
        QString txErr;
        if (!beginImmediateTransaction(db, &txErr, QStringLiteral("task_cancel_tx_begin_failed"), 3)) {
            setErr(err, status, txErr, 500);
            return {};
        }
        // The lifecycle service works on the same connection, so its change and the statements
        // after it commit or roll back together. The expiry update that follows can only shorten:
        // an attachment created at 1000000 and expiring at 2000000 now ends at 1604800, while one
        // expiring at 1300000 keeps its time.
        VyrnLifecycleService lifecycle(db);
        if (!lifecycle.cancelTask(taskPk, &txErr)) {
            rollbackTransaction(db);
            if (err)
                *err = txErr;
            setStateConflictStatus(&txErr, status, 500);
            return {};
        }
        // Approval attachments of a cancelled task are kept seven days from their creation at most.
        if (!execTaskStatement(db,
                               QStringLiteral("UPDATE approval_material SET updated_at={now}, "
                                              "material_expires_at=CASE WHEN material_kind='attachment' AND "
                                              "(material_expires_at IS NULL OR material_expires_at>created_at+604800) "
                                              "THEN created_at+604800 ELSE material_expires_at END "
                                              "WHERE tenant_id=? AND target_type='task' AND target_id=?"),
                               {scope.tenantId, taskId}, QStringLiteral("task_cancel_approval_material_cleanup_failed"),
                               &txErr)) {
            rollbackTransaction(db);
            setErr(err, status, txErr, 500);
            return {};
        }
        // A task can be open without a request id; then only the update by row key applies. With a
        // request id the helper has already changed this task's approval_status, and the second
        // update matches no row, which still counts as success.
        if (approvalOpen || !requestId.isEmpty()) {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            if (!requestId.isEmpty() &&
                !cancelTaskApprovalRequest(db, scope.tenantId, requestId, user.userId, now, &txErr)) {
                rollbackTransaction(db);
                setErr(err, status, txErr, 500);
                return {};
            }
            if (!execTaskStatement(
                    db,
                    QStringLiteral("UPDATE task SET approval_status='canceled', updated_at=? WHERE id=? AND "
                                   "COALESCE(approval_status, 'approved') IN ('awaiting_files','pending')"),
                    {now, taskPk}, QStringLiteral("task_cancel_approval_status_failed"), &txErr)) {
                rollbackTransaction(db);
                setErr(err, status, txErr, 500);
                return {};
            }
        }
        if (!commitOrFail(db, QStringLiteral("task_cancel_commit_failed"), &txErr)) {
            setErr(err, status, txErr, 500);
            return {};
        }
    }

    // The task is cancelled whatever the clean-up does; a failed clean-up is repeated by the finalize tick.
    QJsonObject reply{{QStringLiteral("taskId"), taskId},
                      {QStringLiteral("status"), QStringLiteral("C")},
                      {QStringLiteral("existing"), existing}};
    QString cleanupErr;
    // Age 0 lets a task cancelled in this very second through. The result is the number of the
    // task's files, and only a negative value is a failure, which is told in the reply and leaves
    // err and status alone.
    const int cleaned = cleanupCancelledTask(taskPk, 0, &cleanupErr);
    if (cleaned < 0) {
        reply.insert(QStringLiteral("cleanupStatus"), QStringLiteral("failed"));
        reply.insert(QStringLiteral("cleanupError"), cleanupErr);
    } else {
        reply.insert(QStringLiteral("cleanupStatus"), QStringLiteral("done"));
        reply.insert(QStringLiteral("cleanupTaskCount"), cleaned);
    }
    return reply;
}

// Releases the storage reservation first, then the content, and records one event last. No
// transaction spans the steps here, so after a failure a later call starts again from the
// reservation. Returns the file count, 0 when no cancelled task of the given age matches, or -1 on
// failure.
int VyrnTaskService::cleanupCancelledTask(qint64 taskPk, qint64 minAgeSeconds, QString* err)
{
    qint64 fileCount = 0;
    QString reservationId;
    {
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral("SELECT t.id, COUNT(tf.id), COALESCE(t.storage_reservation_id, '') "
                                             "FROM task t LEFT JOIN task_file tf ON tf.task_pk=t.id WHERE t.id=? AND "
                                             "t.status='C' AND t.cancelled_at IS NOT NULL AND "
                                             "t.cancelled_at <= {now} - ? GROUP BY t.id, t.storage_reservation_id")));
        q.addBindValue(taskPk);
        q.addBindValue(minAgeSeconds);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("cancel_cleanup_query_failed:%1").arg(sqliteErrorText(q.lastError()));
            return -1;
        }
        if (!q.next())
            return 0;
        fileCount = q.value(1).toLongLong();
        reservationId = q.value(2).toString();
    }
    VyrnStorageControlService storage(config, db);
    QString stepErr;
    if (!storage.releaseReservation(reservationId, QStringLiteral("task_cancelled"), &stepErr)) {
        if (err)
            *err = QStringLiteral("cancel_cleanup_reservation_release_failed:%1").arg(stepErr);
        return -1;
    }
    VyrnContentLedgerService ledger(config, db);
    if (!ledger.releaseTerminalTaskContent(taskPk, QStringLiteral("task_cancelled"), &stepErr)) {
        if (err)
            *err = stepErr;
        return -1;
    }
    // Reached only after both releases succeeded. The NOT EXISTS keeps it to one event per task: a
    // repeat inserts nothing and still succeeds.
    if (!execTaskStatement(
            db,
            QStringLiteral("INSERT INTO task_event(task_pk, event_type, message, created_at) "
                           "SELECT ?, 'cleanup.requested', 'cancelled task content convergence requested', "
                           "{now} WHERE NOT EXISTS (SELECT 1 FROM task_event "
                           "WHERE task_pk=? AND event_type='cleanup.requested')"),
            {taskPk, taskPk}, QStringLiteral("cancel_cleanup_event_failed"), err))
        return -1;
    return static_cast<int>(fileCount);
}

// Takes up to 100 tasks, lowest id first, that still have an active reference, an undeleted
// artifact or an active reservation over an hour after cancellation. A task that holds none of
// these no longer matches, which ends the repeats. The first failure returns -1 and leaves the
// later ids for another call.
int VyrnTaskService::processCancelledTaskCleanup(QString* err)
{
    std::vector<qint64> ids;
    {
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QStringLiteral(
            "SELECT t.id FROM task t WHERE t.status='C' AND t.cancelled_at IS NOT NULL AND "
            "t.cancelled_at < {now} - 3600 AND ("
            "EXISTS (SELECT 1 FROM content_reference cr WHERE cr.task_pk=t.id AND "
            "cr.reference_type IN ('sender','receiver') AND cr.active=1) OR "
            "EXISTS (SELECT 1 FROM task_file tf JOIN content_artifact ca ON ca.file_pk=tf.id WHERE tf.task_pk=t.id "
            "AND ca.artifact_type IN ('chunk','prepared','plain') AND ca.state NOT IN ('deleted','deleting')) OR "
            "EXISTS (SELECT 1 FROM storage_reservation sr WHERE sr.reservation_id=t.storage_reservation_id AND "
            "sr.state='active')) ORDER BY t.id LIMIT 100")));
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("cancel_cleanup_query_failed:%1").arg(sqliteErrorText(q.lastError()));
            return -1;
        }
        // The ids are all read before the first release, so the tables are not changed under an
        // open cursor.
        while (q.next())
            ids.push_back(q.value(0).toLongLong());
    }
    int sum = 0;
    for (qint64 id : ids) {
        // The query above wants a cancellation older than 3600 seconds and the clean-up accepts
        // 3600 or more, so a selected task passes this second test too.
        const int cleaned = cleanupCancelledTask(id, 3600, err);
        if (cleaned < 0)
            return -1;
        sum += cleaned;
    }
    return sum;
}
