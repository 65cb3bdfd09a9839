// The end of a transfer: the receiving node tells the sending node that a received task is finished, and the
// sending node finishes its send task, opens the download window of the recipients on the receiving node and
// queues the task's archive. The same road carries the other end: a receiver that gave a task up says so ("E" with
// its code), and the send task fails with it, so that its sender sees why and can offer it again.
//
// The exchange is idempotent: a repeated acknowledgement of a finished send task changes nothing but opens the
// window again, so a failure after the state change heals on the receiver's next attempt. A failed
// acknowledgement is a counted retry of the receive task; a receive task keeps "F" whatever the outcome.
#include "xfer/vyrn_xfer_service.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace
{

// ?1 this node, ?2 this node, ?3 xfer.maxRetryCount
constexpr char kUnacknowledgedTasks[] =
    "SELECT id, src_node, corp_id, task_id FROM task WHERE local_node=? AND src_node<>? AND stage='X' "
    "AND status='F' AND xfer_ack_at IS NULL AND cancelled_at IS NULL "
    "AND (next_retry_at IS NULL OR next_retry_at<={now}) AND retry_count<? "
    "ORDER BY id LIMIT 20";
// ?1 this node, ?2 this node, ?3 calling node, ?4 tenant, ?5 task id
constexpr char kSendTask[] =
    "SELECT id, status FROM task WHERE local_node=? AND src_node=? AND dst_node=? AND tenant_id=? AND task_id=? "
    "AND stage='X' ORDER BY id LIMIT 1";

QString stringMember(const QJsonObject& body, const char* key)
{
    const QJsonValue value = body.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The recipients' window on the peer, whole or not at all: the ledger's steps leave their writes to the caller.
bool openPeerWindow(QSqlDatabase db, VyrnContentLedgerService& ledger, qint64 taskPk, const QString& peerNodeId,
                    QString* err)
{
    if (!beginImmediateTransaction(db, err, QStringLiteral("xfer_ack_window_tx_begin_failed"), 5))
        return false;
    QSqlQuery q(db);
    if (!ledger.openDestinationDownloadWindow(taskPk, peerNodeId, QDateTime::currentSecsSinceEpoch(), err)) {
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    if (!q.exec(QStringLiteral("COMMIT"))) {
        if (err)
            *err = QStringLiteral("xfer_ack_window_tx_commit_failed:") + sqliteErrorText(q.lastError());
        q.exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

// The peer holds the files now: the plain chunks it pulled are no retry source any more, and the convergence
// that follows reclaims them.
void releaseAcknowledgedChunks(VyrnContentLedgerService& ledger, qint64 taskPk, const QString& taskId)
{
    QString err;
    if (!ledger.releaseTaskChunkArtifacts(taskPk, &err))
        qWarning("chunk release after xfer ack failed %s %s", qUtf8Printable(taskId), qUtf8Printable(err));
}

}  // namespace

int VyrnXferService::ackFinishedReceiveTasks(QString* err)
{
    struct Finished {
        qint64 taskPk;
        QString srcNode;
        QString corpId;
        QString taskId;
    };
    QList<Finished> finished;
    {
        VyrnStatement q(db, QString::fromLatin1(kUnacknowledgedTasks));
        q->addBindValue(config.nodeId);
        q->addBindValue(config.nodeId);
        q->addBindValue(config.xfer.maxRetryCount);
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("finished_ack_query_failed:") + sqliteErrorText(q->lastError());
            return -1;
        }
        while (q->next())
            finished.append(Finished{q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toString(),
                                     q->value(3).toString()});
    }

    const QString owner = claimOwner();
    int acknowledged = 0;
    for (const Finished& task : finished) {
        bool claimed = false;
        if (!claimXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("ack_claimed"), owner, &claimed, err))
            return -1;
        if (!claimed)
            continue;
        PeerNodeConfig peer;
        if (!lookupPeer(task.srcNode, &peer)) {
            if (!scheduleXferRetry(task.taskPk, QStringLiteral("peer_not_found"), err))
                return -1;
            continue;
        }
        const QJsonObject body{{QStringLiteral("corpId"), task.corpId},
                               {QStringLiteral("taskId"), task.taskId},
                               {QStringLiteral("status"), QStringLiteral("F")}};
        PeerNodeConfig target = peer;
        target.apiBase = normalizePeerApiBase(peer.apiBase, QString::fromLatin1(kXferAckPath));
        QString postErr;
        if (!postJsonToPeer(target, body, nullptr, &postErr)) {
            qWarning("xfer ack refused task_pk=%lld peer=%s err=%s", task.taskPk, qUtf8Printable(task.srcNode),
                     qUtf8Printable(postErr));
            if (!scheduleXferRetry(task.taskPk, postErr.isEmpty() ? QStringLiteral("xfer_ack_failed") : postErr, err))
                return -1;
            continue;
        }
        if (!recordReceiveAcknowledged(task.taskPk, err))
            return -1;
        QString convergeErr;
        if (!VyrnContentLedgerService(config, db).convergeTask(task.taskPk, &convergeErr))
            qWarning("content convergence after receive ack failed %s %s", qUtf8Printable(task.taskId),
                     qUtf8Printable(convergeErr));
        qInfo("xfer ack finished task_pk=%lld peer=%s", task.taskPk, qUtf8Printable(task.srcNode));
        ++acknowledged;
    }
    return acknowledged;
}

bool VyrnXferService::noteDelivered(qint64 taskPk, const QString& peerNodeId, QString* err) const
{
    // The transfer's row says it is over, not what an earlier attempt or check met on the way.
    return upsertXferDiagnostic(db, taskPk, 0, peerNodeId, QStringLiteral("ack_finished"), QString(), 0, 0, err);
}

bool VyrnXferService::finishSendTask(qint64 taskPk, const QString& taskId, const QString& peerNodeId, bool* existing,
                                     QString* err, int* status)
{
    QString taskStatus;
    {
        VyrnStatement q(db, QStringLiteral("SELECT status FROM task WHERE id=?"));
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec())
            return refuse(err, status, QStringLiteral("xfer_ack_lookup_failed:") + sqliteErrorText(q->lastError()),
                          500);
        if (!q->next())
            return refuse(err, status, QStringLiteral("not_found"), 404);
        taskStatus = q->value(0).toString();
    }
    QString code;
    VyrnContentLedgerService ledger(config, db);
    if (taskStatus == QLatin1String("F")) {
        if (existing)
            *existing = true;
        if (!openPeerWindow(db, ledger, taskPk, peerNodeId, &code))
            return refuse(err, status, code, 500);
        // Written again, for a first acknowledgement whose row write failed after the task was finished.
        if (!noteDelivered(taskPk, peerNodeId, &code))
            return refuse(err, status, code, 500);
        releaseAcknowledgedChunks(ledger, taskPk, taskId);
        if (!ledger.convergeTask(taskPk, &code))
            qWarning("content convergence after repeated xfer ack failed %s %s", qUtf8Printable(taskId),
                     qUtf8Printable(code));
        return true;
    }
    if (existing)
        *existing = false;
    if (taskStatus != QLatin1String("W") && taskStatus != QLatin1String("R"))
        return refuse(err, status, QStringLiteral("state_conflict"), 409);

    if (!markDelivered(taskPk, peerNodeId, &code)) {
        int httpStatus = 500;
        setStateConflictStatus(&code, &httpStatus, 500);
        return refuse(err, status, code, httpStatus);
    }
    if (!openPeerWindow(db, ledger, taskPk, peerNodeId, &code))
        return refuse(err, status, code, 500);
    releaseAcknowledgedChunks(ledger, taskPk, taskId);
    if (!ledger.convergeTask(taskPk, &code))
        qWarning("content convergence after xfer ack failed %s %s", qUtf8Printable(taskId), qUtf8Printable(code));
    QString archiveErr;
    if (!VyrnArchiveService(config, db).enqueueArchiveTask(taskPk, QStringLiteral("xfer_ack"), &archiveErr, false))
        qWarning("archive xfer_ack trigger failed %s", qUtf8Printable(archiveErr));
    qInfo("xfer ack accepted task_pk=%lld peer=%s", taskPk, qUtf8Printable(peerNodeId));
    return true;
}

QJsonObject VyrnXferService::xferAck(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    const QString corpId = stringMember(body, "corpId");
    const QString taskId = stringMember(body, "taskId");
    const QString remoteStatus = stringMember(body, "status");
    // "F": the receiver finished the task; "E": it gave the task up, with its code.
    if (corpId.isEmpty() || taskId.isEmpty() ||
        (remoteStatus != QLatin1String("F") && remoteStatus != QLatin1String("E")))
        return refuseJson(err, status, QStringLiteral("bad_xfer_ack"), 400);

    QString code;
    const qint64 tenantId = tenantIdForCorp(db, corpId, &code);
    if (tenantId == 0)
        return refuseJson(err, status, code, code == QLatin1String("tenant_not_found") ? 404 : 500);

    qint64 taskPk = 0;
    QString taskStatus;
    {
        VyrnStatement q(db, QString::fromLatin1(kSendTask));
        for (const QVariant& v : QVariantList{config.nodeId, config.nodeId, peerNodeId, tenantId, taskId})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status, QStringLiteral("xfer_ack_lookup_failed:") + sqliteErrorText(q->lastError()),
                              500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("not_found"), 404);
        taskPk = q->value(0).toLongLong();
        taskStatus = q->value(1).toString();
    }

    if (remoteStatus == QLatin1String("E")) {
        if (taskStatus == QLatin1String("F") || taskStatus == QLatin1String("E"))
            return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("existing"), true}};
        if (taskStatus != QLatin1String("W") && taskStatus != QLatin1String("R"))
            return refuseJson(err, status, QStringLiteral("state_conflict"), 409);
        QString receiverCode = stringMember(body, "errorCode").trimmed().left(kXferErrorCodeMaxChars);
        if (receiverCode.isEmpty())
            receiverCode = QStringLiteral("receive_failed");
        if (!recordPeerFailure(taskPk, peerNodeId, receiverCode, &code)) {
            int httpStatus = 500;
            setStateConflictStatus(&code, &httpStatus, 500);
            return refuseJson(err, status, code, httpStatus);
        }
        return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("existing"), false}};
    }

    bool existing = false;
    if (!finishSendTask(taskPk, taskId, peerNodeId, &existing, err, status))
        return {};
    return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("existing"), existing}};
}
