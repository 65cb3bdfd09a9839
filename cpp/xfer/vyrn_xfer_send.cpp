// The sending node's half of a transfer request: the pass that offers due send tasks to their peers, the peer
// look-up, and the JSON post over the node channel that the acknowledgement sender uses too.
//
// The peer's answer decides the task's way on: accepted ("R"), waiting for the peer's storage, failed for good,
// or a counted retry. A task whose request cannot be built is recorded on that task alone, so one bad task never
// holds up the node's other transfers.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_account_storage.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_payload.h"
#include "xfer/vyrn_node_channel.h"
#include "xfer/vyrn_peer_certificates.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSqlError>
#include <QSslConfiguration>
#include <QTimer>
#include <QVariant>

#include <memory>

namespace
{

// Tasks created here, addressed to another node, waiting for a first acceptance, due and with attempts left.
constexpr char kDueTasks[] =
    "SELECT id, dst_node FROM task WHERE local_node=? AND src_node=? AND dst_node IS NOT NULL AND dst_node<>'' "
    "AND dst_node<>? AND stage='X' AND status='W' AND xfer_req_at IS NULL AND cancelled_at IS NULL "
    "AND (next_retry_at IS NULL OR next_retry_at<={now}) AND retry_count<? "
    "ORDER BY id LIMIT ?";
// Column 4, enabled, is what lookupPeer tests; the two COALESCE calls make an unset name or
// fingerprint read as an empty string.
constexpr char kNodePeer[] =
    "SELECT api_base, file_base, COALESCE(tls_peer_name,''), COALESCE(cert_fingerprint,''), enabled FROM node_peer "
    "WHERE node_id=? LIMIT 1";
constexpr char kTaskFiles[] = "SELECT id FROM task_file WHERE task_pk=? ORDER BY id";

// Matches whole strings with their case, so a capability in other letters or with a suffix counts
// as absent.
bool hasCapability(const QJsonValue& capabilities, const char* name)
{
    // A key the peer did not send reads as an undefined value, which is no array either, so a
    // reply without capabilities claims none.
    if (!capabilities.isArray())
        return false;
    const QString wanted = QString::fromLatin1(name);
    for (const QJsonValue& v : capabilities.toArray()) {
        if (v.isString() && v.toString() == wanted)
            return true;
    }
    return false;
}

// Byte counts may come as a JSON number or as decimal text. " 4096 " gives 4096; "12x", a fraction
// such as 1.5 and a missing key give 0.
qint64 numberOrDecimal(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toInteger();
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// The storage refusal a failed reply carries at its top level.
StorageError storageErrorFromReply(const QJsonObject& reply)
{
    StorageError e;
    const QJsonValue code = reply.value(QStringLiteral("code"));
    const QJsonValue errText = reply.value(QStringLiteral("err"));
    // The code field wins over err, and with neither as a string the code stays empty. An empty
    // reply object therefore yields an empty refusal code.
    e.code = code.isString() ? code.toString() : (errText.isString() ? errText.toString() : QString());
    const QJsonValue message = reply.value(QStringLiteral("message"));
    e.message = message.isString() ? message.toString() : storageErrorUserMessage(e.code);
    e.volumeRole = reply.value(QStringLiteral("volumeRole")).toString();
    e.requiredBytes = numberOrDecimal(reply.value(QStringLiteral("requiredBytes")));
    e.availableBytes = numberOrDecimal(reply.value(QStringLiteral("availableBytes")));
    const QJsonValue retryable = reply.value(QStringLiteral("retryable"));
    // A peer that does not say counts as retryable.
    e.retryable = retryable.isBool() ? retryable.toBool() : true;
    e.retryAfterSeconds = reply.value(QStringLiteral("retryAfterSeconds")).toInt();
    return e;
}

}  // namespace

// Builds the address of one route from whatever form of base the peer was given.
// "host/api/xferReq/" with route "/api/xferAck" loses its slash, then "/xferReq", then "/api", and
// becomes "host/api/xferAck".
QString normalizePeerApiBase(const QString& apiBase, const QString& routePath)
{
    QString base = apiBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString route = routePath;
    if (!route.startsWith(QLatin1Char('/')))
        route.prepend(QLatin1Char('/'));
    // A base that already names the route is complete; appending to it would double the path.
    if (base.endsWith(route))
        return base;
    if (base.endsWith(QLatin1String("/xferReq")))
        base.chop(8);
    else if (base.endsWith(QLatin1String("/xferAck")))
        base.chop(8);
    // The route brings its own "/api" if it needs one, so the base's is cut whatever the route is:
    // "host/api" and "/api/xferReq" must not give "host/api/api/xferReq".
    if (base.endsWith(QLatin1String("/api")))
        base.chop(4);
    return base + route;
}

bool hasStorageAdmissionCapability(const QJsonValue& capabilities)
{
    return hasCapability(capabilities, kStorageAdmissionCapability);
}

bool hasAccountQuotaCapability(const QJsonValue& capabilities)
{
    return hasCapability(capabilities, kAccountQuotaCapability);
}

// Merges two sources: the configuration gives a first candidate, the node_peer row then replaces
// or hides it. With no row to read, the configured entry stays in force. False means the peer is
// unknown or disabled, and *out is left untouched.
bool VyrnXferService::lookupPeer(const QString& nodeId, PeerNodeConfig* out) const
{
    PeerNodeConfig peer;
    bool found = false;
    // The first enabled entry for the node wins; a disabled one is passed over, so a later enabled
    // duplicate still counts.
    for (const PeerNodeConfig& entry : config.peers) {
        if (entry.nodeId == nodeId && entry.enabled) {
            peer = entry;
            found = true;
            break;
        }
    }
    {
        VyrnStatement q(db, QString::fromLatin1(kNodePeer));
        q->addBindValue(nodeId);
        if (q.isPrepared() && q->exec() && q->next()) {
            // The administered row wins over the configuration, also when it hides the peer.
            if (q->value(4).toLongLong() != 1)
                return false;
            // The row has no certificate path, so the configured one is saved before the entry is
            // reset and put back after it.
            const QString certificatePath = found ? peer.certificatePath : QString();
            peer = PeerNodeConfig();
            peer.nodeId = nodeId;
            peer.apiBase = q->value(0).toString();
            peer.fileBase = q->value(1).toString();
            peer.tlsPeerName = q->value(2).toString();
            peer.certFingerprint = q->value(3).toString();
            peer.certificatePath = certificatePath;
            peer.enabled = true;
            found = true;
        }
    }
    if (!found)
        return false;
    // With a fingerprint set, the managed certificate file is preferred when it exists, and is
    // also the path when none is configured. A configured path survives only while the managed
    // file is absent.
    if (!peer.certFingerprint.trimmed().isEmpty()) {
        const QString managed = peerCertificatePath(config, nodeId);
        if (QFileInfo::exists(managed) || peer.certificatePath.trimmed().isEmpty())
            peer.certificatePath = managed;
    }
    if (out)
        *out = peer;
    return true;
}

bool VyrnXferService::postJsonToPeer(const PeerNodeConfig& peer, const QJsonObject& body, QJsonObject* reply,
                                     QString* err) const
{
    return postJsonToPeer(peer, QJsonDocument(body).toJson(QJsonDocument::Compact), reply, err);
}

// Blocks the caller in a local event loop until the peer answers or the timeout ends. True needs a
// verified peer, a 2xx status and a JSON object without "err". On a verified refusal *reply is
// filled although the result is false, so the caller can read the refusal's fields; on a timeout
// or failed verification it is not touched.
bool VyrnXferService::postJsonToPeer(const PeerNodeConfig& peer, const QByteArray& body, QJsonObject* reply,
                                     QString* err) const
{
    const QString requestPath = QString::fromLatin1(kXferRequestPath);
    const QString ackPath = QString::fromLatin1(kXferAckPath);
    // An apiBase that already ends in either route is used as it is, which lets a caller aim at
    // the acknowledgement route. Other bases are led to the request route.
    const QString url = peer.apiBase.endsWith(requestPath) || peer.apiBase.endsWith(ackPath)
                            ? peer.apiBase
                            : normalizePeerApiBase(peer.apiBase, requestPath);
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    VyrnNodeChannel channel(config);
    if (!channel.prepareRequest(peer, &request, err))
        return false;

    // A manager of this call alone: nothing of the post outlives it.
    QNetworkAccessManager manager;
    useNoProxy(&manager);
    // Must come before the post, because the connection is started there.
    channel.attachPeerPinning(peer, &manager);
    QNetworkReply* answer = manager.post(request, body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(answer, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(kXferPostTimeoutMs);
    // A reply that is finished already has sent its signal; entering the loop then would wait for
    // the timer instead.
    if (!answer->isFinished())
        loop.exec();
    // Still unfinished after the loop means the timer ended it. The reply is aborted and no part
    // of it is read.
    if (!answer->isFinished()) {
        answer->abort();
        answer->deleteLater();
        return fail(err, QStringLiteral("xfer_req_timeout"));
    }
    timer.stop();
    const int httpStatus = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = answer->error();
    // A connection that never reached TLS (refused, unresolvable) has no peer to check and no byte to use.
    const bool neverConnected = networkError != QNetworkReply::NoError &&
                                answer->property(kOutboundTlsErrorProperty).toString().isEmpty() &&
                                answer->sslConfiguration().peerCertificate().isNull();
    // Without an HTTP answer the status attribute is unset and reads 0, so the error is
    // "xfer_req_http_0".
    if (neverConnected) {
        answer->deleteLater();
        return fail(err, QStringLiteral("xfer_req_http_%1").arg(httpStatus));
    }
    QString verifyErr;
    // The peer is verified before a byte of the body is read or parsed. An unverified answer ends
    // with the verification error, whatever its status was.
    const bool verified = channel.verifyPeerReply(peer, answer, &verifyErr);
    const QByteArray bytes = verified ? answer->readAll() : QByteArray();
    answer->deleteLater();
    if (!verified)
        return fail(err, verifyErr);

    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
    // Handed out before the status is judged, because the refusal fields of a failed answer matter
    // to the caller. A body that is no JSON object arrives as an empty object.
    if (reply)
        *reply = object;
    if (httpStatus < 200 || httpStatus > 299 || networkError != QNetworkReply::NoError) {
        const QJsonValue code = object.value(QStringLiteral("code"));
        const QJsonValue errText = object.value(QStringLiteral("err"));
        QString text = code.isString() ? code.toString() : (errText.isString() ? errText.toString() : QString());
        // The peer's front answering for a server that is gone or silent is no answer of the peer's.
        if (text == QLatin1String("server_unavailable") || text == QLatin1String("server_timeout"))
            text.clear();
        // Without a usable text of the peer's own the status speaks: a 503 with an empty body
        // gives "xfer_req_http_503".
        if (text.isEmpty())
            text = QStringLiteral("xfer_req_http_%1").arg(httpStatus);
        return fail(err, text);
    }
    // A 2xx answer is still refused when it carries an "err" key, whatever the key's value is.
    if (!doc.isObject() || object.contains(QStringLiteral("err")))
        return fail(err, QStringLiteral("xfer_req_bad_response"));
    return true;
}

// Decides between a retry and the end of the delivery for a task whose payload could not be built.
// The result tells whether that decision was recorded, not whether the task can go on.
bool VyrnXferService::recordPayloadFailure(qint64 taskPk, const QString& payloadErr, QString* err) const
{
    const QString code = payloadErr.isEmpty() ? QStringLiteral("xfer_payload_failed") : payloadErr;
    // An antivirus refusal: an infected file ends the delivery; a scan that is not settled is tried again.
    if (!code.startsWith(QLatin1String("xfer_payload_"))) {
        // The ids are read out first, so the statement is closed before the checks and the task's
        // writes use the same connection.
        QList<qint64> files;
        {
            VyrnStatement q(db, QString::fromLatin1(kTaskFiles));
            q->addBindValue(taskPk);
            if (!q.isPrepared() || !q->exec())
                return fail(err, QStringLiteral("pending_xfer_query_failed:") + sqliteErrorText(q->lastError()));
            while (q->next())
                files << q->value(0).toLongLong();
        }
        VyrnAntivirusService antivirus(config, db);
        for (const qint64 filePk : files) {
            QString scanErr;
            int scanStatus = 0;
            // Status 403 is the one refusal that ends the delivery, and the first file with it
            // decides for the whole task. Other refusals fall through to the counted retry below.
            if (!antivirus.checkTaskFileScanAllowed(filePk, &scanErr, &scanStatus) && scanStatus == 403) {
                QString dstNode;
                {
                    // Needed just for the peer name in the diagnostic row; if it cannot be read
                    // the name stays empty and the delivery is ended all the same.
                    VyrnStatement q(db, QStringLiteral("SELECT COALESCE(dst_node,'') FROM task WHERE id=?"));
                    q->addBindValue(taskPk);
                    if (q.isPrepared() && q->exec() && q->next())
                        dstNode = q->value(0).toString();
                }
                return endDelivery(taskPk, dstNode, scanErr.isEmpty() ? code : scanErr, err);
            }
        }
    }
    return scheduleXferRetry(taskPk, code, err);
}

// Returns how many requests the peers accepted, or -1 when the pass had to stop. Tasks handled
// before a stop keep their outcome, since each one is committed by itself. A refusal by a peer is
// recorded on its task and is no error of the pass.
int VyrnXferService::sendPendingTransferRequests(QString* err)
{
    struct Due {
        qint64 taskPk;
        QString dstNode;
    };
    // The batch is read in full and its statement closed before the first claim, so no cursor
    // stays open during the posts. A task can therefore change between this read and its turn,
    // which the claim checks again.
    QList<Due> due;
    {
        VyrnStatement q(db, QString::fromLatin1(kDueTasks));
        // The node id fills three places: local_node, src_node and the dst_node comparison that
        // leaves out tasks addressed to this node itself.
        for (const QVariant& v :
             QVariantList{config.nodeId, config.nodeId, config.nodeId, config.xfer.maxRetryCount, kXferSendBatch})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            fail(err, QStringLiteral("pending_xfer_query_failed:") + sqliteErrorText(q->lastError()));
            return -1;
        }
        while (q->next())
            due.append(Due{q->value(0).toLongLong(), q->value(1).toString()});
    }

    const QString owner = claimOwner();
    int accepted = 0;
    for (const Due& task : due) {
        bool claimed = false;
        if (!claimXferDiagnostic(db, task.taskPk, 0, task.dstNode, QStringLiteral("xfer_req_claimed"), owner, &claimed,
                                 err))
            return -1;
        // Another instance holds the task, or it was cancelled or delivered since the list was
        // read. Neither is an error.
        if (!claimed)
            continue;
        PeerNodeConfig peer;
        // An unknown or disabled peer costs the task one of its counted retries.
        if (!lookupPeer(task.dstNode, &peer)) {
            if (!scheduleXferRetry(task.taskPk, QStringLiteral("peer_not_found"), err))
                return -1;
            continue;
        }
        QString payloadErr;
        // The digests go trimmed and in lower case, as the receiver demands them.
        const QByteArray payload = buildXferPayloadText(config, db, task.taskPk, &payloadErr, true);
        if (payload.isEmpty()) {
            // A busy database is the node's trouble, not the task's: the pass ends and the claim lapses.
            if (isSqliteBusyText(payloadErr)) {
                // No retry is counted here, so the trouble of the database does not use up the
                // task's attempts.
                fail(err, payloadErr);
                return -1;
            }
            qWarning("xfer request payload failed task_pk=%lld err=%s", task.taskPk, qUtf8Printable(payloadErr));
            if (!recordPayloadFailure(task.taskPk, payloadErr, err))
                return -1;
            continue;
        }

        QJsonObject reply;
        QString postErr;
        if (postJsonToPeer(peer, payload, &reply, &postErr)) {
            const QJsonValue capabilities =
                reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("capabilities"));
            // The peer said yes but does not list storage admission, so the task is not marked
            // accepted. It goes into the storage wait with the role "peer" and is offered again at
            // the next check, until the wait's deadline.
            if (!hasStorageAdmissionCapability(capabilities)) {
                const QString code = QStringLiteral("peer_storage_admission_unsupported");
                StorageError wait;
                wait.code = code;
                wait.message = storageErrorUserMessage(code);
                wait.volumeRole = QStringLiteral("peer");
                wait.retryable = false;
                if (!scheduleStorageWait(task.taskPk, wait, err))
                    return -1;
                continue;
            }
            // Unlike the missing storage capability this one ends the delivery at once, without a
            // wait or a retry.
            if (!hasAccountQuotaCapability(capabilities)) {
                if (!endDelivery(task.taskPk, task.dstNode, QStringLiteral("peer_account_quota_unsupported"), err))
                    return -1;
                continue;
            }
            // The task-level row keeps "xfer_req_claimed"; its claim lapses on its own. A task the peer
            // acknowledged while this request was out is delivered already: the acceptance has nothing to change.
            if (!VyrnLifecycleService(db).markXferRequestAccepted(task.taskPk, err)) {
                // Called without err on purpose of the flow: the text of the failed mark stays in
                // *err for the caller if the task turns out not to be delivered.
                bool delivered = false;
                if (!isDelivered(task.taskPk, &delivered) || !delivered)
                    return -1;
                // The failed mark left its text behind; it must not reach the caller of a pass
                // that goes on.
                if (err)
                    err->clear();
                qInfo("xfer request acceptance dropped for an acknowledged task task_pk=%lld", task.taskPk);
                continue;
            }
            ++accepted;
            qInfo("xfer request accepted task_pk=%lld peer=%s", task.taskPk, qUtf8Printable(task.dstNode));
            continue;
        }

        const StorageError refusal = storageErrorFromReply(reply);
        // Codes may carry a detail after a colon: "bad_xfer_file_name:x" is compared, and stored
        // as the reason, as "bad_xfer_file_name".
        const QString code = refusal.code.section(QLatin1Char(':'), 0, 0);
        // A refusal no retry can change ends the delivery at once: the receiver's quota, or a file name it does
        // not accept.
        if (isAccountQuotaRefusal(refusal.code) || code == QLatin1String("peer_account_quota_unsupported") ||
            code == QLatin1String("bad_xfer_file_name")) {
            if (!endDelivery(task.taskPk, task.dstNode, code, err))
                return -1;
        } else if (isStorageErrorCode(refusal.code)) {
            // The whole refusal is passed on, since its byte counts, volume role and retry time
            // shape the wait. This does not raise retry_count, so waiting for space does not use
            // up the transfer attempts.
            if (!scheduleStorageWait(task.taskPk, refusal, err))
                return -1;
        } else {
            qWarning("xfer request refused task_pk=%lld peer=%s err=%s", task.taskPk, qUtf8Printable(task.dstNode),
                     qUtf8Printable(postErr));
            // Timeouts, failed verification and refusals of no special kind end here, each as one
            // counted attempt with the post's error as its code.
            if (!scheduleXferRetry(task.taskPk, postErr.isEmpty() ? QStringLiteral("xfer_req_failed") : postErr, err))
                return -1;
        }
    }
    return accepted;
}
