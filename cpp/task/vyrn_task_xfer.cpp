// The sending side of a cross-node transfer: the request body a peer receives for a task, and the decision on
// each chunk the peer then pulls through the front proxy. Both only read the task tables.
#include "task/vyrn_crypto_row.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_gateway.h"
#include "task/vyrn_xfer_payload.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_json_writer.h"
#include "core/vyrn_metrics.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_antivirus_task_scan.h"
#include "upload/vyrn_upload_hash.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QUuid>

#include <charconv>
#include <utility>

namespace {

QMutex g_leaseHookMutex;
XferChunkLeaseHook g_leaseHook;

XferChunkLeaseHook leaseHook()
{
    QMutexLocker lock(&g_leaseHookMutex);
    return g_leaseHook;
}

// A crypto record, from its columns as readCryptoMetaRow reads them (from `first` on, cipher_rel_path last), as the
// envelope the receiver reads: the members of cryptoFileMetaToJson with the same defaults, and cipherRelPath, in
// the order a QJsonObject keeps them.
void writeCryptoEnvelope(VyrnJsonWriter& w, const VyrnPointRead& q, int first)
{
    const QByteArrayView provider = q.utf8(first);
    const auto orProvider = [&](int column) {
        const QByteArrayView v = q.utf8(column);
        return v.isEmpty() ? provider : v;
    };
    const QByteArrayView fallback = q.utf8(first + 11);
    w.beginObject();
    w.key(QLatin1StringView("actualProvider")).utf8(orProvider(first + 10));
    w.key(QLatin1StringView("algorithm")).utf8(q.utf8(first + 2));
    w.key(QLatin1StringView("cipherRelPath")).utf8(q.utf8(first + 20));
    w.key(QLatin1StringView("cipherSha256")).utf8(q.utf8(first + 5));
    w.key(QLatin1StringView("fallbackProvider")).utf8(fallback.isEmpty() ? QByteArrayView("yvok") : fallback);
    w.key(QLatin1StringView("fallbackReason")).utf8(q.utf8(first + 12));
    w.member(QLatin1StringView("frameSize"),
             q.isNull(first + 3) ? VyrnCryptoFileMeta().frameSize : int(q.int64(first + 3)));
    w.key(QLatin1StringView("localWrapNodeId")).utf8(q.utf8(first + 14));
    w.key(QLatin1StringView("mode")).utf8(q.utf8(first + 1));
    w.key(QLatin1StringView("plainSha256")).utf8(q.utf8(first + 4));
    w.key(QLatin1StringView("preferredProvider")).utf8(orProvider(first + 9));
    w.key(QLatin1StringView("provider")).utf8(provider);
    w.key(QLatin1StringView("providerFileId")).utf8(q.utf8(first + 19));
    w.key(QLatin1StringView("providerNodeId")).utf8(q.utf8(first + 17));
    w.key(QLatin1StringView("providerStatus")).utf8(q.utf8(first + 13));
    w.key(QLatin1StringView("providerTaskId")).utf8(q.utf8(first + 18));
    w.member(QLatin1StringView("version"), 1);
    w.key(QLatin1StringView("wrapIv")).base64(q.blobView(first + 6));
    w.key(QLatin1StringView("wrappedKey")).base64(q.blobView(first + 7));
    w.key(QLatin1StringView("wrappedKeyMac")).base64(q.blobView(first + 8));
    // Most records carry no key-service envelope: an empty text or "{}" is the empty object without a parse, and
    // text that is not an object reads as {}.
    w.key(QLatin1StringView("xqmEnvelope"));
    const QByteArrayView envelope = q.utf8(first + 16);
    const QJsonObject parsed = envelope.isEmpty() || envelope == QByteArrayView("{}")
                                   ? QJsonObject()
                                   : QJsonDocument::fromJson(envelope.toByteArray()).object();
    if (parsed.isEmpty())
        w.beginObject().endObject();
    else
        w.value(parsed);
    w.key(QLatin1StringView("xqmKeyId")).utf8(q.utf8(first + 15));
    w.endObject();
}

QString payloadString(const QJsonObject& payload, const char* key)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

void setXferChunkLeaseHookForTesting(XferChunkLeaseHook hook)
{
    QMutexLocker lock(&g_leaseHookMutex);
    g_leaseHook = std::move(hook);
}

QJsonObject VyrnTaskService::buildXferPayload(qint64 taskPk, QString* err)
{
    const QByteArray text = buildXferPayloadText(config, db, taskPk, err, false);
    if (text.isEmpty())
        return {};
    return QJsonDocument::fromJson(text).object();
}

namespace {

// What the payload takes from the task row and its recipients besides the members written at once.
struct XferTaskHead {
    qint64 tenantId = 0;
    QString taskId;
    QString receiverParty, srcAddress, srcDepartment, srcDisplayText, srcName, srcNode, srcTitle, srcUser,
        srcUsername, subject;
    QJsonArray recipients;
};

// Opens the payload object and writes its members before the file list.
bool writeTaskHead(const QSqlDatabase& db, qint64 taskPk, VyrnJsonWriter& w, XferTaskHead* head, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT src_node, corp_id, task_id, display_no, src_user, dst_user, dst_node, "
        "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), subject, tenant_id, "
        "COALESCE(approval_payload_json, '') FROM task WHERE id=?"));
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("xfer_payload_task_query_failed:%1").arg(q->lastError().text()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("xfer_payload_task_query_failed:"));
        return false;
    }
    head->srcNode = q->value(0).toString();
    const QString corpId = q->value(1).toString();
    head->taskId = q->value(2).toString();
    head->srcUser = q->value(4).toString();
    const QString dstUser = q->value(5).toString();
    const QString dstNode = q->value(6).toString();
    const QString dstType = q->value(7).toString();
    const QString dstAddress = partyAddressText(dstType, q->value(8).toString(), dstUser, dstNode);
    head->subject = q->value(9).toString();
    head->tenantId = q->value(10).toLongLong();
    const QJsonObject approval = parseJsonObjectText(q->value(11).toString());

    head->srcAddress = userAtNode(head->srcUser, head->srcNode);
    head->srcDisplayText = payloadString(approval, "srcDisplayText");
    if (head->srcDisplayText.isEmpty())
        head->srcDisplayText = head->srcUser;
    const QJsonValue username = approval.value(QLatin1String("srcUsername"));
    head->srcUsername = username.isString() ? username.toString() : head->srcUser;
    head->srcName = payloadString(approval, "srcName");
    head->srcDepartment = payloadString(approval, "srcDepartment");
    head->srcTitle = payloadString(approval, "srcTitle");
    head->receiverParty = taskReceiverParty(dstType, dstAddress, dstNode);

    QString recipientsErr;
    head->recipients = taskRecipientsJson(db, taskPk, head->tenantId, &recipientsErr);
    if (!recipientsErr.isEmpty()) {
        setErr(err, recipientsErr);
        return false;
    }
    w.beginObject();
    w.key(QLatin1StringView("capabilities"))
        .beginArray()
        .ascii("storage_admission_v1")
        .ascii("account_quota_v1")
        .endArray();
    w.member(QLatin1StringView("corpId"), corpId);
    w.member(QLatin1StringView("displayNo"), q->value(3).toString());
    w.member(QLatin1StringView("dstAddress"), dstAddress);
    w.member(QLatin1StringView("dstDisplayText"), head->recipients.isEmpty()
                                                      ? payloadString(approval, "dstDisplayText")
                                                      : recipientsDisplaySummary(head->recipients));
    w.member(QLatin1StringView("dstType"), dstType);
    w.member(QLatin1StringView("dstUser"), dstUser);
    return true;
}

// Every file of the task, each only once its scan allows it to travel.
bool writeFileList(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, bool normaliseDigests,
                   VyrnJsonWriter& w, QString* err)
{
    w.key(QLatin1StringView("fileList")).beginArray();
    VyrnAntivirusService antivirus(config, db);
    // The files whose own clean scan decides at once, in one read; the others are asked one by one (a failed
    // read leaves them all to that, which then reports the failure).
    QSet<qint64> scannedClean;
    taskFilesPassingOwnScan(db, taskPk, &scannedClean);
    // Every file with its crypto record, if any, in one read.
    VyrnPointRead q(db, "SELECT f.id, f.file_id, f.name, f.size, "
                        "COALESCE(NULLIF(f.sha256_server, ''), f.sha256_client, ''), f.chunk_size, f.chunk_cnt, "
                        "c.file_pk IS NOT NULL, c.provider, c.mode, c.algorithm, c.frame_size, c.plain_sha256, "
                        "c.cipher_sha256, c.wrap_iv, c.wrapped_key, c.wrapped_key_mac, c.preferred_provider, "
                        "c.actual_provider, c.fallback_provider, c.fallback_reason, c.provider_status, "
                        "c.local_wrap_node_id, c.xqm_key_id, c.xqm_envelope_json, c.provider_node_id, "
                        "c.provider_task_id, c.provider_file_id, c.cipher_rel_path FROM task_file f "
                        "LEFT JOIN task_file_crypto c ON c.file_pk=f.id WHERE f.task_pk=? ORDER BY f.id");
    q.bind(1, taskPk);
    while (q.next()) {
        const qint64 filePk = q.int64(0);
        QString scanErr;
        int scanStatus = 0;
        if (!scannedClean.contains(filePk) && !antivirus.checkTaskFileScanAllowed(filePk, &scanErr, &scanStatus)) {
            setErr(err, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr);
            return false;
        }
        const QString sha256 = q.text(4);
        if (!isSha256Hex(sha256)) {
            setErr(err, QStringLiteral("xfer_payload_file_sha256_missing"));
            return false;
        }
        w.beginObject();
        w.member(QLatin1StringView("chunkCnt"), int(q.int64(6)));
        w.member(QLatin1StringView("chunkSize"), q.int64(5));
        // A file without a record goes without an envelope; the receiver then treats it as plain.
        if (q.int64(7) != 0) {
            w.key(QLatin1StringView("cryptoEnvelope"));
            writeCryptoEnvelope(w, q, 8);
            w.member(QLatin1StringView("cryptoEnvelopeVersion"), 1);
        }
        w.key(QLatin1StringView("fileId")).utf8(q.utf8(1));
        w.key(QLatin1StringView("name")).utf8(q.utf8(2));
        if (normaliseDigests)
            w.member(QLatin1StringView("sha256"), sha256.trimmed().toLower());
        else
            w.key(QLatin1StringView("sha256")).utf8(q.utf8(4));
        w.member(QLatin1StringView("size"), q.int64(3));
        w.endObject();
    }
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("xfer_payload_file_query_failed:%1").arg(q.lastError().text()));
        return false;
    }
    w.endArray();
    return true;
}

// The task's outbound file policies; the member is left out when there are none.
bool writeOutboundPolicies(const QSqlDatabase& db, const XferTaskHead& head, VyrnJsonWriter& w, QString* err)
{
    VyrnPointRead q(db, "SELECT file_id, permission_mode, extract_code_hash, extract_code_display, "
                        "extract_count_limit, valid_from, valid_until, recipient_scope, encryption_required, "
                        "revoked_at, approval_status, approved_at, rejected_at FROM file_outbound_policy "
                        "WHERE tenant_id=? AND task_id=? ORDER BY id");
    q.bind(1, head.tenantId);
    q.bind(2, head.taskId);
    // Times travel as decimal text; the receiver reads either form. Members 0-5 always, the others only when
    // set.
    const auto time = [&](const char* key, int column) {
        if (q.isNull(column))
            return;
        char digits[24];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, q.int64(column));
        w.key(QLatin1StringView(key)).ascii(QByteArrayView(digits, r.ptr - digits));
    };
    bool any = false;
    while (q.next()) {
        if (!any) {
            w.key(QLatin1StringView("fileOutboundPolicies")).beginArray();
            any = true;
        }
        w.beginObject();
        w.key(QLatin1StringView("approvalStatus")).utf8(q.utf8(10));
        time("approvedAt", 11);
        w.member(QLatin1StringView("encryptionRequired"), q.int64(8) != 0);
        const QByteArrayView display = q.utf8(3);
        if (!display.isEmpty())
            w.key(QLatin1StringView("extractCodeDisplay")).utf8(display);
        const QByteArray hash = q.blob(2);
        if (!hash.isEmpty())
            w.key(QLatin1StringView("extractCodeHashHex")).ascii(hash.toHex());
        w.member(QLatin1StringView("extractCountLimit"), q.int64(4));
        w.key(QLatin1StringView("fileId")).utf8(q.utf8(0));
        w.key(QLatin1StringView("permissionMode")).utf8(q.utf8(1));
        w.key(QLatin1StringView("recipientScope")).utf8(q.isNull(7) ? QByteArrayView("{}") : q.utf8(7));
        time("rejectedAt", 12);
        time("revokedAt", 9);
        time("validFrom", 5);
        time("validUntil", 6);
        w.endObject();
    }
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("xfer_payload_policy_query_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (any)
        w.endArray();
    return true;
}

// The members after the policies, and the end of the payload object.
void writeTaskTail(const XferTaskHead& head, VyrnJsonWriter& w)
{
    w.member(QLatin1StringView("receiverParty"), head.receiverParty);
    w.key(QLatin1StringView("recipients")).value(head.recipients);
    w.member(QLatin1StringView("srcAddress"), head.srcAddress);
    w.member(QLatin1StringView("srcDepartment"), head.srcDepartment);
    w.member(QLatin1StringView("srcDisplayText"), head.srcDisplayText);
    w.member(QLatin1StringView("srcName"), head.srcName);
    w.member(QLatin1StringView("srcNode"), head.srcNode);
    w.member(QLatin1StringView("srcTitle"), head.srcTitle);
    w.member(QLatin1StringView("srcUser"), head.srcUser);
    w.member(QLatin1StringView("srcUsername"), head.srcUsername);
    w.member(QLatin1StringView("subject"), head.subject);
    w.member(QLatin1StringView("taskId"), head.taskId);
    w.endObject();
}

}  // namespace

QByteArray buildXferPayloadText(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err,
                                bool normaliseDigests)
{
    // Every read of the payload (a few per file) on one read lock, and all of them on the same state of the task.
    const VyrnReadSnapshot snapshot(db);
    // Members are written in the order a QJsonObject keeps its keys (sorted), so the text is what serialising the
    // payload as an object would give. The members up to the file list are all known from the task and its
    // recipients, so the whole body is written in one pass, and failures are found in the same order as ever:
    // task, recipients, files, policies.
    VyrnJsonWriter w(1 << 16);
    XferTaskHead head;
    if (!writeTaskHead(db, taskPk, w, &head, err) || !writeFileList(config, db, taskPk, normaliseDigests, w, err) ||
        !writeOutboundPolicies(db, head, w, err))
        return {};
    writeTaskTail(head, w);
    return w.take();
}

FileChannelAuthResult VyrnTaskService::authorizeXferChunkGateway(const QString& peerNodeId,
                                                                 const VyrnHttpRequest& request)
{
    FileChannelAuthResult result;
    // A peer that cannot take part in storage admission is refused before anything else is looked at.
    if (QString::fromLatin1(request.header("X-Vyr-Storage-Admission")).trimmed() != QLatin1String("v1")) {
        result.refuse(409, QStringLiteral("peer_storage_admission_unsupported"));
        return result;
    }
    const VyrnDataPlaneAuthRequest r = parseDataPlaneAuthRequest(request);
    if (!r.error.isEmpty() || r.kind != QLatin1String("xfer")) {
        result.refuse(403, QStringLiteral("forbidden"));
        return result;
    }
    const bool head = r.method == QLatin1String("HEAD");
    if (!head && r.method != QLatin1String("GET")) {
        result.refuse(403, QStringLiteral("forbidden"));
        return result;
    }
    if (r.corpId.isEmpty() ||
        (config.tenant.mode == QLatin1String("single") && r.corpId != config.tenant.corpId)) {
        result.refuse(403, QStringLiteral("forbidden"));
        return result;
    }
    qint64 tenantId = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        q->addBindValue(r.corpId);
        if (!q.isPrepared() || !q->exec()) {
            result.refuse(409, QStringLiteral("state_conflict"));
            return result;
        }
        if (q->next())
            tenantId = q->value(0).toLongLong();
    }
    if (tenantId < 1) {
        result.refuse(403, QStringLiteral("forbidden"));
        return result;
    }
    qint64 filePk = 0;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.local_node, t.src_node, t.dst_node, t.stage, t.status, tf.id, tf.chunk_cnt, tf.status "
            "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"));
        q->addBindValue(tenantId);
        q->addBindValue(r.taskId);
        q->addBindValue(r.fileId);
        if (!q.isPrepared() || !q->exec()) {
            result.refuse(409, QStringLiteral("state_conflict"));
            return result;
        }
        if (!q->next()) {
            result.refuse(404, QStringLiteral("not_found"));
            return result;
        }
        const QString taskStatus = q->value(4).toString();
        const bool owned = q->value(0).toString() == config.nodeId && q->value(1).toString() == config.nodeId &&
                           q->value(2).toString() == peerNodeId && q->value(3).toString() == QLatin1String("X") &&
                           (taskStatus == QLatin1String("W") || taskStatus == QLatin1String("R") ||
                            taskStatus == QLatin1String("F")) &&
                           q->value(7).toString() == QLatin1String("F") && r.chunkIndex >= 0 &&
                           r.chunkIndex < q->value(6).toInt();
        if (!owned) {
            result.refuse(403, QStringLiteral("forbidden"));
            return result;
        }
        filePk = q->value(5).toLongLong();
    }
    {
        QString scanErr;
        int scanStatus = 0;
        if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(filePk, &scanErr, &scanStatus)) {
            result.refuse(scanStatus, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr);
            return result;
        }
    }
    const QString tenant = tenantKey(tenantId);
    const QFileInfo chunk(taskChunkPath(config, config.nodeId, tenant, r.taskId, r.fileId, r.chunkIndex));
    if (!chunk.exists() || !chunk.isFile()) {
        result.refuse(404, QStringLiteral("not_found"));
        return result;
    }
    const qint64 expected = chunk.size();

    QString leaseId;
    qint64 rate = 0;
    if (!head) {
        const QString key = QStringLiteral("%1:%2:%3:%4%5")
                                .arg(r.taskId, r.fileId, QString::number(r.chunkIndex),
                                     QUuid::createUuid().toString(QUuid::Id128),
                                     r.rateLimitRequestId.isEmpty() ? QString()
                                                                    : QStringLiteral(":RQ%1").arg(r.rateLimitRequestId));
        QString leaseErr;
        QString reason;
        qint64 waitMs = 0;
        bool opened = false;
        if (const XferChunkLeaseHook hook = leaseHook()) {
            opened = hook(r.corpId, peerNodeId, expected, key, r.rateLimitOwnerPid, &leaseId, &rate, &leaseErr,
                          &waitMs, &reason);
        } else {
            VyrnRateLimitService limiter(config, db);
            opened = limiter.openNodeTransferLease(r.corpId, peerNodeId, expected, key, r.rateLimitOwnerPid, &leaseId,
                                                   &rate, &leaseErr, &waitMs, &reason);
        }
        if (!opened) {
            const QString code = errorCodeOf(leaseErr);
            if (isRateLimitedError(code)) {
                const qint64 wait = waitMs < 1 ? 1 : waitMs;
                result.refuse(429, QStringLiteral("%1:%2").arg(code).arg(wait));
                result.add("Retry-After", QByteArray::number(wait <= 1000 ? 1 : (wait + 999) / 1000));
                result.add("X-Vyr-Rate-Limit-Retry-After-Ms", QByteArray::number(wait));
                result.add("X-Vyr-Rate-Limit-Reason", reason.toUtf8());
            } else {
                result.refuse(500, leaseErr.isEmpty() ? QStringLiteral("policy_rate_limited") : leaseErr);
            }
            return result;
        }
    }
    result.add("X-Vyr-Rate-Limit-Bytes-Per-Second", QByteArray::number(head ? 0 : qMax<qint64>(rate, 0)));
    if (!head && !leaseId.isEmpty())
        result.add("X-Vyr-Rate-Limit-Lease", leaseId.toUtf8());
    result.add("X-Vyr-Xfer-Rel", QStringLiteral("/task/%1/%2/%3/%4/chunk/%5")
                                     .arg(config.nodeId, tenant, r.taskId, r.fileId, chunkIndexName(r.chunkIndex))
                                     .toUtf8());
    // The front sends the granted chunk from disk without telling the server when it is through, so the bytes are
    // counted here, once per granted pull of a whole chunk (a pull asked again after a broken one counts again).
    if (!head) {
        static const VyrnCounter pulled = vyrnMetricCounter(
            "zulvas_transfer_pull_granted_bytes_total",
            "Chunk bytes of this node's files that peers were granted to pull (counted at each granted pull).");
        pulled.add(double(expected));
    }
    return result;
}
