// A peer that goes away in the middle of a transfer, and the two nodes telling each other where a transfer stands.
//
// A network change or a firewall reload cuts two nodes off for minutes. The receiving node's pulls then meet no
// answer at all; such a failure says nothing about the transfer, so for xfer.peerWaitSec it counts no retry: the
// task waits for its peer, tried again on the retry delay, and shows "waiting_for_peer" with the failure and the
// time of the next try. Only a peer that stays away longer uses the counted retries up, which end the task as they
// always did. A wait is logged when it starts and when it ends, not at every try; its start is the task's event
// "task.xfer_peer_wait", so that it survives a restart and the task's history shows it.
//
// A receiving node that gives a task up tells the sending node over the acknowledgement route ("E" with its
// code), until the sending node has heard it; the send task then fails with "peer_receive_failed:<code>" and its
// offer is forgotten, so that the sender's retry offers it anew, and the receiving node takes that offer as a new
// start of the pull. A sending node also asks about each offer it accepted and has not finished, every
// xfer.peerCheckSec: this is how it learns of a receiver that gave up or finished while neither could tell the
// other, and how a receiver it cannot reach shows on its side.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"
#include "storage/vyrn_account_storage.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_payload.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QVariant>

namespace
{

// ?1 task, ?2 task: the latest wait start that nothing has ended since.
constexpr char kPeerWaitSince[] =
    "SELECT created_at FROM task_event WHERE id=(SELECT MAX(id) FROM task_event WHERE task_pk=? AND "
    "event_type='task.xfer_peer_wait') AND id>COALESCE((SELECT MAX(id) FROM task_event WHERE task_pk=? AND "
    "event_type IN ('task.xfer_retry_cleared','task.xfer_resumed','task.manual_retry')),0)";
constexpr char kTaskRowState[] =
    "SELECT COALESCE(worker_state,'') FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL LIMIT 1";
constexpr char kTaskRetryState[] = "SELECT status, retry_count FROM task WHERE id=?";

// ?1 this node, ?2 this node, ?3 now: received tasks that failed and whose sender has not heard it.
constexpr char kUnreportedFailures[] =
    "SELECT t.id, t.src_node, t.corp_id, t.task_id, COALESCE(t.error_code,''), COALESCE(d.retry_count,0) "
    "FROM task t LEFT JOIN xfer_diagnostic d ON d.task_pk=t.id AND d.file_pk IS NULL WHERE t.local_node=? "
    "AND t.src_node<>? AND t.stage='X' AND t.status='E' AND t.cancelled_at IS NULL "
    "AND COALESCE(d.worker_state,'') NOT IN ('failure_reported','failure_report_refused') "
    "AND (d.next_retry_at IS NULL OR d.next_retry_at<=?) ORDER BY t.id LIMIT 20";

// ?1 this node, ?2 this node, ?3 this node, ?4 accepted before, ?5 now, ?6 this process, ?7 now: accepted offers
// not finished, whose claim (the offer's own, left to lapse) is free or this process's, and whose check is due.
constexpr char kAcceptedOffers[] =
    "SELECT t.id, t.dst_node, t.task_id, COALESCE(d.worker_state,'') FROM task t LEFT JOIN xfer_diagnostic d "
    "ON d.task_pk=t.id AND d.file_pk IS NULL WHERE t.local_node=? AND t.src_node=? AND t.dst_node IS NOT NULL "
    "AND t.dst_node<>'' AND t.dst_node<>? AND t.stage='X' AND t.status='R' AND t.xfer_req_at IS NOT NULL "
    "AND t.xfer_req_at<=? AND t.xfer_ack_at IS NULL AND t.cancelled_at IS NULL AND (d.id IS NULL OR "
    "((d.claim_expires_at IS NULL OR d.claim_expires_at<=? OR d.claim_owner=?) AND "
    "(d.next_retry_at IS NULL OR d.next_retry_at<=?))) ORDER BY t.id LIMIT 20";

constexpr char kTransferStep[] = "transfer";

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A post that met no node at all (as opposed to a node that answered with a refusal).
bool isUnansweredPost(const QString& code)
{
    return code == QLatin1String("xfer_req_timeout") || code == QLatin1String("xfer_req_http_0") ||
           code == QLatin1String("xfer_req_http_502") || code == QLatin1String("xfer_req_http_503") ||
           code == QLatin1String("xfer_req_http_504");
}

QString taskRowState(const QSqlDatabase& db, qint64 taskPk)
{
    VyrnStatement q(db, QString::fromLatin1(kTaskRowState));
    q->addBindValue(taskPk);
    if (q.isPrepared() && q->exec() && q->next())
        return q->value(0).toString();
    return QString();
}

}  // namespace

bool VyrnXferService::isPeerUnreachableError(const QString& code)
{
    // 200: the answer broke off; 502 to 504: the peer's front is there but its server is not.
    static const char* const kCodes[] = {"chunk_pull_timeout",  "chunk_pull_http_0",   "chunk_pull_http_200",
                                         "chunk_pull_http_502", "chunk_pull_http_503", "chunk_pull_http_504"};
    for (const char* c : kCodes) {
        if (code == QLatin1String(c))
            return true;
    }
    return false;
}

qint64 VyrnXferService::peerWaitSince(qint64 taskPk, QString* err) const
{
    VyrnStatement q(db, QString::fromLatin1(kPeerWaitSince));
    q->addBindValue(taskPk);
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        fail(err, QStringLiteral("xfer_peer_wait_lookup_failed:") + sqliteErrorText(q->lastError()));
        return -1;
    }
    return q->next() ? q->value(0).toLongLong() : 0;
}

bool VyrnXferService::schedulePeerWait(const VyrnChunkPullJob& job, const QString& errorCode, QString* err) const
{
    if (config.xfer.peerWaitSec <= 0)
        return scheduleXferRetry(job.taskPk, errorCode, err);
    const qint64 since = peerWaitSince(job.taskPk, err);
    if (since < 0)
        return false;
    const qint64 now = nowSeconds();
    if (since > 0 && now - since >= config.xfer.peerWaitSec) {
        // Away for longer than any network change: the tries count from now on.
        if (!scheduleXferRetry(job.taskPk, errorCode, err))
            return false;
        VyrnStatement q(db, QString::fromLatin1(kTaskRetryState));
        q->addBindValue(job.taskPk);
        const bool gaveUp = q.isPrepared() && q->exec() && q->next() && q->value(0).toString() == QLatin1String("E");
        VyrnSecurityPipelineService pipeline(config, db);
        const QJsonObject details{{QStringLiteral("peerNode"), job.srcNode}, {QStringLiteral("errorCode"), errorCode}};
        if (gaveUp) {
            qWarning("xfer peer wait given up task_pk=%lld peer=%s after %lld s err=%s", job.taskPk,
                     qUtf8Printable(job.srcNode), now - since, qUtf8Printable(errorCode));
            // The file no longer waits: its transfer stopped with the task's code (a new offer goes on from here).
            pipeline.markStepActive(job.taskPk, job.filePk, QString::fromLatin1(kTransferStep), errorCode, details);
        } else {
            pipeline.markStepWaiting(job.taskPk, job.filePk, QString::fromLatin1(kTransferStep),
                                     QString::fromLatin1(kWaitingForPeer), details);
        }
        return true;
    }
    const bool starts = since == 0;
    const qint64 nextTry = now + qMax<qint64>(1, retryDelaySeconds(config.xfer, 0, errorCode));
    if (!VyrnLifecycleService(db).recordXferPeerWait(job.taskPk, nextTry, errorCode, starts, err))
        return false;
    int retryCount = 0;
    {
        VyrnStatement q(db, QString::fromLatin1(kTaskRetryState));
        q->addBindValue(job.taskPk);
        if (q.isPrepared() && q->exec() && q->next())
            retryCount = q->value(1).toInt();
    }
    const QString state = QString::fromLatin1(kWaitingForPeer);
    if (!upsertXferDiagnostic(db, job.taskPk, 0, job.srcNode, state, errorCode, retryCount, nextTry, err) ||
        !upsertXferDiagnostic(db, job.taskPk, job.filePk, job.srcNode, state, errorCode, 0, nextTry, err))
        return false;
    // The file says what it waits for, and since when; a pulled chunk ends that. A fact that cannot be written
    // (a plan without the step) leaves the task's own state to say it.
    VyrnSecurityPipelineService(config, db)
        .markStepWaiting(job.taskPk, job.filePk, QString::fromLatin1(kTransferStep), QString::fromLatin1(kWaitingForPeer),
                         QJsonObject{{QStringLiteral("peerNode"), job.srcNode}, {QStringLiteral("errorCode"), errorCode}});
    if (starts)
        qWarning("xfer peer wait started task_pk=%lld peer=%s err=%s: tried again every %lld s, counted after %d s",
                 job.taskPk, qUtf8Printable(job.srcNode), qUtf8Printable(errorCode), nextTry - now,
                 config.xfer.peerWaitSec);
    return true;
}

void VyrnXferService::notePeerReached(const VyrnChunkPullJob& job) const
{
    const QString state = taskRowState(db, job.taskPk);
    if (state != QLatin1String(kWaitingForPeer) && state != QLatin1String("retry_wait"))
        return;
    const qint64 since = peerWaitSince(job.taskPk);
    if (since > 0)
        qInfo("xfer peer wait ended task_pk=%lld peer=%s after %lld s", job.taskPk, qUtf8Printable(job.srcNode),
              nowSeconds() - since);
}

bool VyrnXferService::resumeGivenUpReceive(qint64 taskPk, QString* err) const
{
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("xfer_resume_tx_begin_failed"), 8))
        return false;
    VyrnAccountStorageService quota(config, db);
    if (!VyrnLifecycleService(db).resumeXferReceive(taskPk, err) ||
        !quota.ensureTaskReservation(taskPk, QStringLiteral("xfer_receive_resumed"), err) ||
        !upsertXferDiagnostic(db, taskPk, 0, QString(), QStringLiteral("xfer_resumed"), QString(), 0, 0, err)) {
        rollbackTransaction(conn);
        return false;
    }
    if (!conn.commit()) {
        const QString text = sqliteErrorText(conn.lastError());
        rollbackTransaction(conn);
        return fail(err, QStringLiteral("xfer_resume_tx_commit_failed:") + text);
    }
    qInfo("xfer receive resumed on a new offer task_pk=%lld", taskPk);
    return true;
}

int VyrnXferService::reportFailedReceiveTasks(QString* err)
{
    struct Failed {
        qint64 taskPk;
        QString srcNode, corpId, taskId, code;
        int retryCount;
    };
    QList<Failed> failed;
    const qint64 now = nowSeconds();
    {
        VyrnStatement q(db, QString::fromLatin1(kUnreportedFailures));
        for (const QVariant& v : QVariantList{config.nodeId, config.nodeId, now})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            fail(err, QStringLiteral("failed_receive_query_failed:") + sqliteErrorText(q->lastError()));
            return -1;
        }
        while (q->next())
            failed.append(Failed{q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toString(),
                                 q->value(3).toString(), q->value(4).toString(), q->value(5).toInt()});
    }
    const QString owner = claimOwner();
    int reported = 0;
    for (const Failed& task : failed) {
        bool claimed = false;
        if (!claimXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("failure_report_claimed"), owner,
                                 &claimed, err))
            return -1;
        if (!claimed)
            continue;
        const QString code = task.code.isEmpty() ? QStringLiteral("receive_failed") : task.code;
        const qint64 later = nowSeconds() + qMax<qint64>(1, retryDelaySeconds(config.xfer, 0, QString()));
        PeerNodeConfig peer;
        if (!lookupPeer(task.srcNode, &peer)) {
            if (!upsertXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("failed"), code,
                                      task.retryCount, later, err))
                return -1;
            continue;
        }
        PeerNodeConfig target = peer;
        target.apiBase = normalizePeerApiBase(peer.apiBase, QString::fromLatin1(kXferAckPath));
        const QJsonObject body{{QStringLiteral("corpId"), task.corpId},
                               {QStringLiteral("taskId"), task.taskId},
                               {QStringLiteral("status"), QStringLiteral("E")},
                               {QStringLiteral("errorCode"), code}};
        QString postErr;
        if (postJsonToPeer(target, body, nullptr, &postErr)) {
            if (!upsertXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("failure_reported"), code,
                                      task.retryCount, 0, err))
                return -1;
            qInfo("xfer receive failure reported task_pk=%lld peer=%s err=%s", task.taskPk,
                  qUtf8Printable(task.srcNode), qUtf8Printable(code));
            ++reported;
            continue;
        }
        if (isUnansweredPost(postErr)) {
            // The sender is away as well: it is told when it can be reached, or asks itself.
            if (!upsertXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("failed"), code,
                                      task.retryCount, later, err))
                return -1;
            continue;
        }
        // A sender that answered and refused (one that does not know the message, or a task it no longer has)
        // is not asked again.
        qWarning("xfer receive failure report refused task_pk=%lld peer=%s err=%s", task.taskPk,
                 qUtf8Printable(task.srcNode), qUtf8Printable(postErr));
        if (!upsertXferDiagnostic(db, task.taskPk, 0, task.srcNode, QStringLiteral("failure_report_refused"), postErr,
                                  task.retryCount, 0, err))
            return -1;
    }
    return reported;
}

bool VyrnXferService::recordPeerFailure(qint64 taskPk, const QString& peerNode, const QString& receiverCode,
                                        QString* err) const
{
    const QString code = (QStringLiteral("peer_receive_failed:") + receiverCode).left(kXferErrorCodeMaxChars);
    // The task's failure and its diagnostic's end commit together: a reader never sees the task failed while its
    // row still says it waits for the peer.
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, QStringLiteral("xfer_peer_failure"),
                        QStringLiteral("xfer_peer_failed_tx_begin_failed"), err))
        return false;
    if (!VyrnLifecycleService(db).markXferPeerFailed(taskPk, code, err) ||
        !upsertXferDiagnostic(db, taskPk, 0, peerNode, QStringLiteral("failed"), code, config.xfer.maxRetryCount, 0,
                              err) ||
        !releaseSavepoint(guard, QStringLiteral("xfer_peer_failed_tx_commit_failed"), err))
        return false;
    qWarning("xfer delivery given up by the receiving node task_pk=%lld peer=%s err=%s", taskPk,
             qUtf8Printable(peerNode), qUtf8Printable(code));
    return true;
}

int VyrnXferService::checkAcceptedOffers(QString* err)
{
    struct Offer {
        qint64 taskPk;
        QString dstNode, taskId, rowState;
    };
    QList<Offer> offers;
    const qint64 now = nowSeconds();
    {
        VyrnStatement q(db, QString::fromLatin1(kAcceptedOffers));
        for (const QVariant& v : QVariantList{config.nodeId, config.nodeId, config.nodeId,
                                              now - config.xfer.peerCheckSec, now, claimOwner(), now})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            fail(err, QStringLiteral("accepted_offer_query_failed:") + sqliteErrorText(q->lastError()));
            return -1;
        }
        while (q->next())
            offers.append(Offer{q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toString(),
                                q->value(3).toString()});
    }
    const QString owner = claimOwner();
    int checked = 0;
    for (const Offer& offer : offers) {
        bool claimed = false;
        if (!claimXferDiagnostic(db, offer.taskPk, 0, offer.dstNode, QStringLiteral("peer_check_claimed"), owner,
                                 &claimed, err))
            return -1;
        if (!claimed)
            continue;
        if (!checkAcceptedOffer(offer.taskPk, offer.dstNode, offer.taskId, offer.rowState, err))
            return -1;
        ++checked;
    }
    return checked;
}

bool VyrnXferService::checkAcceptedOffer(qint64 taskPk, const QString& dstNode, const QString& taskId,
                                         const QString& rowState, QString* err)
{
    const qint64 nextCheck = nowSeconds() + config.xfer.peerCheckSec;
    const auto note = [&](const QString& state, const QString& code) {
        return upsertXferDiagnostic(db, taskPk, 0, dstNode, state, code, 0, nextCheck, err);
    };
    PeerNodeConfig peer;
    if (!lookupPeer(dstNode, &peer))
        return note(QStringLiteral("peer_check_failed"), QStringLiteral("peer_not_found"));
    QString payloadErr;
    const QByteArray payload = buildXferPayloadText(config, db, taskPk, &payloadErr, true);
    if (payload.isEmpty()) {
        if (isSqliteBusyText(payloadErr))
            return fail(err, payloadErr);
        return note(QStringLiteral("peer_check_failed"),
                    payloadErr.isEmpty() ? QStringLiteral("xfer_payload_failed") : payloadErr);
    }
    // The offer as it was made, marked as a question: a receiver that gave the task up does not start again.
    QJsonObject body = QJsonDocument::fromJson(payload).object();
    body.insert(QStringLiteral("stateCheck"), true);

    QJsonObject reply;
    QString postErr;
    const bool wasWaiting = rowState == QLatin1String(kWaitingForPeer);
    if (!postJsonToPeer(peer, body, &reply, &postErr)) {
        if (isUnansweredPost(postErr)) {
            if (!VyrnLifecycleService(db).recordXferPeerWait(taskPk, nextCheck, postErr, !wasWaiting, err) ||
                !note(QString::fromLatin1(kWaitingForPeer), postErr))
                return false;
            if (!wasWaiting)
                qWarning("xfer peer wait started task_pk=%lld peer=%s err=%s: the receiving node is asked again every "
                         "%d s",
                         taskPk, qUtf8Printable(dstNode), qUtf8Printable(postErr), config.xfer.peerCheckSec);
            return true;
        }
        if (rowState != QLatin1String("peer_check_failed"))
            qWarning("xfer offer check refused task_pk=%lld peer=%s err=%s", taskPk, qUtf8Printable(dstNode),
                     qUtf8Printable(postErr));
        return note(QStringLiteral("peer_check_failed"), postErr.isEmpty() ? QStringLiteral("xfer_req_failed")
                                                                           : postErr);
    }
    if (wasWaiting) {
        const qint64 since = peerWaitSince(taskPk);
        qInfo("xfer peer wait ended task_pk=%lld peer=%s after %lld s", taskPk, qUtf8Printable(dstNode),
              since > 0 ? nowSeconds() - since : 0);
        // The task's error and next check go with the wait.
        if (!VyrnLifecycleService(db).clearXferRetry(taskPk, err))
            return false;
    }
    const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
    const bool existing = data.value(QStringLiteral("existing")).toBool();
    const QString receiveStatus = data.value(QStringLiteral("receiveStatus")).toString();
    if (existing && receiveStatus == QLatin1String("E")) {
        const QString code = data.value(QStringLiteral("receiveErrorCode")).toString().trimmed();
        return recordPeerFailure(taskPk, dstNode, code.isEmpty() ? QStringLiteral("receive_failed") : code, err);
    }
    if (existing && receiveStatus == QLatin1String("F")) {
        // Finished there, and its acknowledgement never arrived (it may have run out of tries).
        bool already = false;
        QString code;
        int status = 0;
        if (!finishSendTask(taskPk, taskId, dstNode, &already, &code, &status)) {
            if (isSqliteBusyText(code))
                return fail(err, code);
            return note(QStringLiteral("peer_check_failed"), code);
        }
        qInfo("xfer finished on the receiving node's word task_pk=%lld peer=%s", taskPk, qUtf8Printable(dstNode));
        return upsertXferDiagnostic(db, taskPk, 0, dstNode, QStringLiteral("ack_finished"), QString(), 0, 0, err);
    }
    return note(QStringLiteral("peer_receiving"), QString());
}
