// The sending side of a cross-node transfer: the request body a peer receives for a task, and the decision on
// each chunk the peer then pulls through the front proxy. Both only read the task tables.
#include "task/vyrn_crypto_row.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_gateway.h"

#include "crypto/vyrn_crypto_file_meta.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "gateway/vyrn_http_reply.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_antivirus_task_scan.h"
#include "upload/vyrn_upload_hash.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSqlError>
#include <QUuid>

#include <algorithm>
#include <iterator>

namespace {

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

QMutex g_leaseHookMutex;
XferChunkLeaseHook g_leaseHook;

XferChunkLeaseHook leaseHook()
{
    QMutexLocker lock(&g_leaseHookMutex);
    return g_leaseHook;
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
    // Every read of the payload (a few per file) on one read lock, and all of them on the same state of the task.
    const VyrnReadSnapshot snapshot(db);
    QJsonObject out;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT src_node, corp_id, task_id, display_no, src_user, dst_user, dst_node, "
            "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), subject, tenant_id, "
            "COALESCE(approval_payload_json, '') FROM task WHERE id=?"));
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("xfer_payload_task_query_failed:%1").arg(q->lastError().text()));
            return {};
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("xfer_payload_task_query_failed:"));
            return {};
        }
        const QString srcNode = q->value(0).toString();
        corpId = q->value(1).toString();
        taskId = q->value(2).toString();
        const QString srcUser = q->value(4).toString();
        const QString dstUser = q->value(5).toString();
        const QString dstNode = q->value(6).toString();
        const QString dstType = q->value(7).toString();
        const QString dstAddress = partyAddressText(dstType, q->value(8).toString(), dstUser, dstNode);
        const QString subject = q->value(9).toString();
        tenantId = q->value(10).toLongLong();
        const QJsonObject approval = parseJsonObjectText(q->value(11).toString());

        out.insert(QStringLiteral("capabilities"),
                   QJsonArray{QStringLiteral("storage_admission_v1"), QStringLiteral("account_quota_v1")});
        out.insert(QStringLiteral("srcNode"), srcNode);
        out.insert(QStringLiteral("corpId"), corpId);
        out.insert(QStringLiteral("taskId"), taskId);
        out.insert(QStringLiteral("displayNo"), q->value(3).toString());
        out.insert(QStringLiteral("srcUser"), srcUser);
        out.insert(QStringLiteral("dstUser"), dstUser);
        out.insert(QStringLiteral("srcAddress"), userAtNode(srcUser, srcNode));
        const QString srcDisplay = payloadString(approval, "srcDisplayText");
        out.insert(QStringLiteral("srcDisplayText"), srcDisplay.isEmpty() ? srcUser : srcDisplay);
        const QJsonValue srcUsername = approval.value(QLatin1String("srcUsername"));
        out.insert(QStringLiteral("srcUsername"), srcUsername.isString() ? srcUsername.toString() : srcUser);
        out.insert(QStringLiteral("srcName"), payloadString(approval, "srcName"));
        out.insert(QStringLiteral("srcDepartment"), payloadString(approval, "srcDepartment"));
        out.insert(QStringLiteral("srcTitle"), payloadString(approval, "srcTitle"));
        out.insert(QStringLiteral("receiverParty"), taskReceiverParty(dstType, dstAddress, dstNode));
        out.insert(QStringLiteral("dstType"), dstType);
        out.insert(QStringLiteral("dstAddress"), dstAddress);

        QString recipientsErr;
        const QJsonArray recipients = taskRecipientsJson(db, taskPk, tenantId, &recipientsErr);
        if (!recipientsErr.isEmpty()) {
            setErr(err, recipientsErr);
            return {};
        }
        out.insert(QStringLiteral("dstDisplayText"), recipients.isEmpty() ? payloadString(approval, "dstDisplayText")
                                                                          : recipientsDisplaySummary(recipients));
        out.insert(QStringLiteral("recipients"), recipients);
        out.insert(QStringLiteral("subject"), subject);
    }

    QJsonArray files;
    {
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
        // The files of one task differ in a few members. Each file's object is a copy of the first file's, with only
        // the members that differ set (setting a value costs about half of inserting a key, an equal one nothing);
        // likewise each envelope starts as the first record's. Always the first, never the one before: a replaced
        // value leaves its old bytes in the object, and a chain of copies would carry them all along.
        const QString textKeys[] = {QStringLiteral("fileId"), QStringLiteral("name"), QStringLiteral("sha256")};
        const QString sizeKey = QStringLiteral("size");
        const QString chunkSizeKey = QStringLiteral("chunkSize");
        const QString chunkCntKey = QStringLiteral("chunkCnt");
        const QString envelopeVersionKey = QStringLiteral("cryptoEnvelopeVersion");
        const QString envelopeKey = QStringLiteral("cryptoEnvelope");
        const QString cipherRelPathKey = QStringLiteral("cipherRelPath");
        QJsonObject plainBase;
        QJsonObject cryptoBase;  // plainBase with the envelope's two members
        QString baseTexts[3];
        qint64 baseSize = 0;
        qint64 baseChunkSize = 0;
        int baseChunkCnt = 0;
        bool first = true;
        QJsonObject baseEnvelope;
        VyrnCryptoFileMeta baseMeta;
        QString baseRelPath;
        bool haveEnvelope = false;
        while (q.next()) {
            const qint64 filePk = q.int64(0);
            QString scanErr;
            int scanStatus = 0;
            if (!scannedClean.contains(filePk) && !antivirus.checkTaskFileScanAllowed(filePk, &scanErr, &scanStatus)) {
                setErr(err, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr);
                return {};
            }
            const QString sha256 = q.text(4);
            if (!isSha256Hex(sha256)) {
                setErr(err, QStringLiteral("xfer_payload_file_sha256_missing"));
                return {};
            }
            const QString texts[] = {q.text(1), q.text(2), sha256};
            const qint64 size = q.int64(3);
            const qint64 chunkSize = q.int64(5);
            const int chunkCnt = int(q.int64(6));
            if (first) {
                for (int i = 0; i < 3; ++i) {
                    plainBase.insert(textKeys[i], texts[i]);
                    baseTexts[i] = texts[i];
                }
                plainBase.insert(sizeKey, size);
                plainBase.insert(chunkSizeKey, chunkSize);
                plainBase.insert(chunkCntKey, chunkCnt);
                baseSize = size;
                baseChunkSize = chunkSize;
                baseChunkCnt = chunkCnt;
                cryptoBase = plainBase;
                cryptoBase.insert(envelopeVersionKey, 1);
                cryptoBase.insert(envelopeKey, QJsonObject());
                first = false;
            }
            // A file without a record goes without an envelope; the receiver then treats it as plain.
            const bool hasRecord = q.int64(7) != 0;
            QJsonObject file = hasRecord ? cryptoBase : plainBase;
            for (int i = 0; i < 3; ++i) {
                if (texts[i] != baseTexts[i])
                    file[textKeys[i]] = texts[i];
            }
            if (size != baseSize)
                file[sizeKey] = size;
            if (chunkSize != baseChunkSize)
                file[chunkSizeKey] = chunkSize;
            if (chunkCnt != baseChunkCnt)
                file[chunkCntKey] = chunkCnt;
            if (hasRecord) {
                VyrnCryptoFileMeta meta;
                QString cipherRelPath;
                readCryptoMetaRow(q, 8, &meta, &cipherRelPath);
                if (!haveEnvelope) {
                    baseEnvelope = cryptoFileMetaToJson(meta);
                    baseEnvelope.insert(cipherRelPathKey, cipherRelPath);
                    baseMeta = meta;
                    baseRelPath = cipherRelPath;
                    haveEnvelope = true;
                }
                QJsonObject envelope = baseEnvelope;
                updateCryptoFileMetaJson(&envelope, baseMeta, meta);
                if (cipherRelPath != baseRelPath)
                    envelope[cipherRelPathKey] = cipherRelPath;
                file[envelopeKey] = envelope;
            }
            files.append(file);
        }
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("xfer_payload_file_query_failed:%1").arg(q.lastError().text()));
            return {};
        }
    }
    out.insert(QStringLiteral("fileList"), files);

    {
        VyrnPointRead q(db, "SELECT file_id, permission_mode, extract_code_hash, extract_code_display, "
                            "extract_count_limit, valid_from, valid_until, recipient_scope, encryption_required, "
                            "revoked_at, approval_status, approved_at, rejected_at FROM file_outbound_policy "
                            "WHERE tenant_id=? AND task_id=? ORDER BY id");
        q.bind(1, tenantId);
        q.bind(2, taskId);
        // Members 0-5 always, the others only when set. As with the files, a policy's object is a copy of the first
        // one with the same members, with only the values that differ set.
        const QString keys[] = {QStringLiteral("fileId"),
                                QStringLiteral("permissionMode"),
                                QStringLiteral("extractCountLimit"),
                                QStringLiteral("recipientScope"),
                                QStringLiteral("encryptionRequired"),
                                QStringLiteral("approvalStatus"),
                                QStringLiteral("extractCodeHashHex"),
                                QStringLiteral("extractCodeDisplay"),
                                QStringLiteral("validFrom"),
                                QStringLiteral("validUntil"),
                                QStringLiteral("revokedAt"),
                                QStringLiteral("approvedAt"),
                                QStringLiteral("rejectedAt")};
        constexpr int kMembers = 13;
        const int timeColumns[] = {5, 6, 9, 11, 12};
        QJsonObject base;
        QJsonValue baseValues[kMembers];
        quint32 baseMask = 0;
        bool haveBase = false;
        QJsonArray policies;
        while (q.next()) {
            QJsonValue values[kMembers];
            values[0] = q.text(0);
            values[1] = q.text(1);
            values[2] = q.int64(4);
            values[3] = q.isNull(7) ? QStringLiteral("{}") : q.text(7);
            values[4] = q.int64(8) != 0;
            values[5] = q.text(10);
            quint32 mask = 0x3f;
            const QByteArray hash = q.blob(2);
            if (!hash.isEmpty()) {
                values[6] = QString::fromLatin1(hash.toHex());
                mask |= 1u << 6;
            }
            const QString display = q.text(3);
            if (!display.isEmpty()) {
                values[7] = display;
                mask |= 1u << 7;
            }
            // Times travel as decimal text; the receiver reads either form.
            for (int i = 0; i < 5; ++i) {
                if (!q.isNull(timeColumns[i])) {
                    values[8 + i] = QString::number(q.int64(timeColumns[i]));
                    mask |= 1u << (8 + i);
                }
            }
            QJsonObject p;
            if (haveBase && mask == baseMask) {
                p = base;
                for (int i = 0; i < kMembers; ++i) {
                    if ((mask >> i & 1u) && values[i] != baseValues[i])
                        p[keys[i]] = values[i];
                }
            } else {
                for (int i = 0; i < kMembers; ++i) {
                    if (mask >> i & 1u)
                        p.insert(keys[i], values[i]);
                }
                if (!haveBase) {
                    base = p;
                    std::copy(std::begin(values), std::end(values), std::begin(baseValues));
                    baseMask = mask;
                    haveBase = true;
                }
            }
            policies.append(p);
        }
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("xfer_payload_policy_query_failed:%1").arg(q.lastError().text()));
            return {};
        }
        if (!policies.isEmpty())
            out.insert(QStringLiteral("fileOutboundPolicies"), policies);
    }
    return out;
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
    return result;
}
