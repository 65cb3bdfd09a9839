// Send task creation: the request and its recipients, the declared files and the reservations that admit them,
// then one write transaction for every row, the chunk directories and the reply. The steps run in a fixed order
// because that order decides which refusal a request gets.
#include "task/vyrn_task.h"

#include "core/vyrn_file_name.h"
#include "objstore/vyrn_object_storage.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_approval_levels.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_peer_recipient_lookup.h"
#include "upload/vyrn_upload_hash.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>

namespace {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
std::atomic<qint64> g_beginRetries{0};

QJsonObject fail(QString* err, int* status, const QString& code, int codeStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = codeStatus;
    return {};
}

// The first key's text when it yields one, else the alternative key's.
QString textWithAlternative(const QJsonObject& body, const QString& key, const QString& alternative)
{
    const QString first = jsonStringValue(body, key, QString());
    return first.isEmpty() ? jsonStringValue(body, alternative, QString()) : first;
}

QString stringMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

QString sha256HexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString attachmentBase64(const QJsonObject& attachment)
{
    const QJsonValue primary = attachment.value(QStringLiteral("contentBase64"));
    return primary.isString() ? primary.toString() : stringMember(attachment, QStringLiteral("contentB64"));
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    return a > kInt64Max - b ? kInt64Max : a + b;
}

QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

}  // namespace

qint64 sendAddBeginRetryCount()
{
    return g_beginRetries.load(std::memory_order_relaxed);
}

QJsonObject VyrnTaskService::sendAdd(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus)
{
    if (httpStatus)
        *httpStatus = 200;
    const QString nodeId = config.nodeId;

    // 1. Scope.
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, httpStatus))
        return {};
    const qint64 tenantId = user.tenantId;

    // 2. Recipient type.
    QString recipientType = textWithAlternative(body, QStringLiteral("recipientType"), QStringLiteral("recipient_type"))
                                .toLower()
                                .replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString objectStorageId =
        textWithAlternative(body, QStringLiteral("objectStorageRecipientId"),
                            QStringLiteral("object_storage_recipient_id"))
            .trimmed();
    const bool objectStorageSend =
        recipientType == QLatin1String("object_storage") || recipientType == QLatin1String("objectstorage");
    if (!objectStorageSend && !objectStorageId.isEmpty())
        return fail(err, httpStatus, QStringLiteral("object_storage_recipient_type_required"), 400);

    // 3. Recipients.
    QStringList texts;
    for (const QJsonValue& v : jsonStringArray(body, QStringLiteral("recipients")))
        texts.append(v.toString());
    const bool namedByDst = texts.isEmpty();
    if (texts.isEmpty()) {
        const QString dst = stringMember(body, QStringLiteral("dst")).trimmed();
        if (!dst.isEmpty())
            texts.append(dst);
    }

    QList<SendRecipient> recipients;
    std::optional<VyrnObjectStorageRecipient> objectRecipient;
    if (objectStorageSend) {
        if (!texts.isEmpty())
            return fail(err, httpStatus, QStringLiteral("object_storage_recipient_mixing_forbidden"), 409);
        if (objectStorageId.isEmpty())
            return fail(err, httpStatus, QStringLiteral("object_storage_recipient_invalid"), 400);
        VyrnObjectStorageService objectStorage(config, db);
        VyrnObjectStorageRecipient validated;
        if (!objectStorage.validateRecipientForSend(user, objectStorageId, &validated, err, httpStatus))
            return {};
        objectRecipient = validated;
        SendRecipient r;
        r.dst = objectStorageId;
        r.username = objectStorageId;
        r.dstNode = nodeId;
        r.dstType = QStringLiteral("object_storage");
        r.dstAddress = objectStorageTargetSummary(validated);
        r.displayText = validated.name;
        recipients.append(r);
    } else {
        if (texts.isEmpty())
            return fail(err, httpStatus,
                        QStringLiteral("bad_dst:recipients (or dst) names nobody; give user names, user@node or "
                                       "e-mail addresses"),
                        400);
        QSet<QString> taken;
        for (qsizetype at = 0; at < texts.size(); ++at) {
            const QString& text = texts.at(at);
            const VyrnUserAddress address = parseUserAddress(text);
            QString kind = address.kind;
            QString subKind = address.subKind;
            QString node = address.node;
            const bool local = node == nodeId;
            bool enabledPeer = false;
            if (!node.isEmpty() && !local) {
                QString peerErr;
                enabledPeer = isPeerEnabled(db, node, &peerErr);
                if (!peerErr.isEmpty())
                    return fail(err, httpStatus, peerErr, 500);
            }
            const bool reachable = local || enabledPeer;
            if (kind == QLatin1String("email") && isIdentifierToken(address.name) && reachable) {
                kind = QStringLiteral("xferUser");
                subKind = QStringLiteral("user");
            }
            if (kind == QLatin1String("invalid"))
                return fail(err, httpStatus,
                            QStringLiteral("bad_dst:%1 is not a user name, user@node or e-mail address")
                                .arg(namedByDst ? QStringLiteral("dst")
                                                : QStringLiteral("recipients[%1]").arg(at)),
                            400);
            if (kind == QLatin1String("xferUser") && local) {
                kind = QStringLiteral("user");
                node.clear();
            }
            if (kind == QLatin1String("email"))
                return fail(err, httpStatus, QStringLiteral("email_dst_not_supported"), 409);
            if (texts.size() > 1 && kind != QLatin1String("user"))
                return fail(err, httpStatus, QStringLiteral("multi_recipient_local_user_only"), 409);
            const bool xferUser = kind == QLatin1String("xferUser");
            if (xferUser) {
                QString visibleErr;
                if (!checkTenantNodeVisible(db, config, tenantId, node, &visibleErr)) {
                    const int code = visibleErr.startsWith(QLatin1String("tenant_node_visibility_lookup_failed"))
                                         ? 500
                                         : 403;
                    return fail(err, httpStatus, visibleErr, code);
                }
                if (!reachable)
                    return fail(err, httpStatus, QStringLiteral("peer_not_found"), 404);
            }
            const QString recipientNode = xferUser ? node : nodeId;
            const QString recipientTypeText = subKind.isEmpty() ? QStringLiteral("user") : subKind;
            // Duplicates collapse before any account lookup: user names are matched exactly by the schema, so
            // "bob" and "BOB" must not fail as an unknown second account.
            const QString key = address.name.toLower() + QLatin1Char('@') + recipientNode.toLower();
            if (taken.contains(key))
                continue;
            taken.insert(key);

            qint64 accountId = 0;
            if (kind == QLatin1String("user")) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 "
                                         "LIMIT 1"));
                q.addBindValue(tenantId);
                q.addBindValue(address.name);
                if (!q.exec())
                    return fail(err, httpStatus,
                                QStringLiteral("user_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 404);
                if (!q.next())
                    return fail(err, httpStatus, QStringLiteral("dst_user_not_found"), 404);
                accountId = q.value(0).toLongLong();
            }
            const bool localUser = recipientNode == nodeId && recipientTypeText == QLatin1String("user");
            const QJsonObject profile = localUser
                                            ? lookupUserOrgProfile(db, tenantId, address.name)
                                            : recipientSnapshotsFromPayload(body, address.name, recipientNode);
            QString display = jsonStringValue(profile, QStringLiteral("displayText"), QString()).trimmed();
            if (display.isEmpty())
                display = jsonStringValue(profile, QStringLiteral("dstDisplayText"), QString()).trimmed();
            QString department = jsonStringValue(profile, QStringLiteral("department"), QString());
            if (department.isEmpty())
                department = jsonStringValue(profile, QStringLiteral("departmentPath"), QString());
            QString title = jsonStringValue(profile, QStringLiteral("title"), QString());
            if (title.isEmpty())
                title = jsonStringValue(profile, QStringLiteral("titleName"), QString());
            QString infoSource = QStringLiteral("snapshot");
            if (xferUser) {
                // The peer's own directory names its user; the sender's snapshot is kept only when it cannot be
                // asked, and then shows as the sender's.
                VyrnPeerRecipientProfile peer;
                QString lookupErr;
                if (lookupPeerRecipient(config, db, user, node, address.name, &peer, &lookupErr)) {
                    if (!peer.found)
                        return fail(err, httpStatus, QStringLiteral("dst_user_not_found"), 404);
                    // The address beside it names the user: the text is the peer's display name alone.
                    display = peer.displayName.trimmed().isEmpty() ? peer.username : peer.displayName.trimmed();
                    department = peer.department;
                    title = peer.title;
                    infoSource = QStringLiteral("peer_directory");
                } else {
                    if (lookupErr != QLatin1String("peer_directory_not_installed"))
                        qWarning("send: the directory of %s was not asked for %s: %s", qUtf8Printable(node),
                                 qUtf8Printable(address.name), qUtf8Printable(lookupErr));
                    infoSource = QStringLiteral("sender");
                }
            }
            if (xferUser && infoSource == QLatin1String("sender")) {
                const bool complete =
                    (profile.contains(QStringLiteral("displayText")) ||
                     profile.contains(QStringLiteral("dstDisplayText"))) &&
                    !display.isEmpty() &&
                    (profile.contains(QStringLiteral("department")) ||
                     profile.contains(QStringLiteral("departmentPath"))) &&
                    (profile.contains(QStringLiteral("title")) || profile.contains(QStringLiteral("titleName")));
                if (!complete)
                    return fail(err, httpStatus, QStringLiteral("xfer_recipient_snapshot_required"), 409);
            }
            SendRecipient r;
            r.dst = text.trimmed();
            r.username = address.name;
            r.dstNode = recipientNode;
            r.dstType = recipientTypeText;
            r.dstAddress = partyAddressText(r.dstType, QString(), r.username, r.dstNode);
            r.displayText = display.isEmpty() ? address.name : display;
            r.department = department;
            r.title = title;
            r.userId = localUser ? accountId : 0;
            r.infoSource = infoSource;
            recipients.append(r);
        }
        if (recipients.isEmpty())
            return fail(err, httpStatus,
                        QStringLiteral("bad_dst:recipients (or dst) names nobody; give user names, user@node or "
                                       "e-mail addresses"),
                        400);
    }

    // 4. Primary recipient, subject, workspace.
    const SendRecipient primary = recipients.first();
    const QString subject = stringMember(body, QStringLiteral("subject"));
    QString workspaceId = stringMember(body, QStringLiteral("groupId")).trimmed();
    if (workspaceId.isEmpty())
        workspaceId = stringMember(body, QStringLiteral("group_id")).trimmed();

    // 5a. File list.
    const QJsonObject fileListObject = body.value(QStringLiteral("fileList")).toObject();
    const int fileCnt = fileListObject.value(QStringLiteral("fileCnt")).toInt(-1);
    const qint64 totalSize = jsonInt64Value(fileListObject.value(QStringLiteral("totalSize")), -1);
    const QJsonArray entries = fileListObject.value(QStringLiteral("fileList")).toArray();
    if (fileCnt < 1 || entries.isEmpty())
        return fail(err, httpStatus,
                    QStringLiteral("empty_file_list:fileList.fileList must hold the files and fileList.fileCnt "
                                   "count them"),
                    400);
    if (fileCnt != entries.size())
        return fail(err, httpStatus,
                    QStringLiteral("bad_file_count:fileList.fileCnt is %1, fileList.fileList holds %2")
                        .arg(fileCnt)
                        .arg(entries.size()),
                    400);

    // 5b. Chunk size.
    qint64 chunkSize = 0;
    {
        VyrnRateLimitService rateLimit(config, db);
        QString chunkErr;
        if (!rateLimit.uploadChunkBytes(user, config.transfer.chunkSize, &chunkSize, &chunkErr))
            return fail(err, httpStatus, chunkErr, 503);
    }

    // 5c, 5d. Files.
    QList<SendFileSpec> files;
    qint64 fileTotal = 0;
    qint64 chunkTotal = 0;
    for (int i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        SendFileSpec spec;
        spec.name = stringMember(entry, QStringLiteral("name"));
        spec.size = jsonInt64Value(entry.value(QStringLiteral("size")), 0);
        const QJsonValue schemeValue = entry.value(QStringLiteral("hashScheme"));
        spec.hashScheme = schemeValue.isString() ? schemeValue.toString().trimmed() : QStringLiteral("whole-sha256-v0");
        if (!isAcceptableFileName(spec.name))
            return fail(err, httpStatus, refuseFileName(spec.name), 400);
        // The refusals of one file name it by its place in the list.
        const QString field = QStringLiteral("fileList.fileList[%1]").arg(i);
        if (spec.size < 1)
            return fail(err, httpStatus, QStringLiteral("bad_file_size:%1.size must be at least 1").arg(field), 400);
        const bool hasChunkFields =
            entry.contains(QStringLiteral("chunkSha256")) || entry.contains(QStringLiteral("merkleRoot"));
        if (spec.hashScheme == QLatin1String("whole-sha256-v0")) {
            if (hasChunkFields || entry.contains(QStringLiteral("expectedContentSha256")))
                return fail(err, httpStatus,
                            QStringLiteral("hash_scheme_fields_conflict:%1 of whole-sha256-v0 takes sha256 only, "
                                           "no expectedContentSha256, chunkSha256 or merkleRoot")
                                .arg(field),
                            400);
            spec.declaredSha256 = stringMember(entry, QStringLiteral("sha256")).trimmed();
            spec.manifestState = QStringLiteral("legacy");
            if (!isLowerSha256Hex(spec.declaredSha256))
                return fail(err, httpStatus,
                            QStringLiteral("bad_file_sha256:%1.sha256 must be 64 lower-case hex digits").arg(field),
                            400);
        } else if (spec.hashScheme == QLatin1String("chunk-merkle-v1")) {
            if (hasChunkFields || entry.contains(QStringLiteral("sha256")))
                return fail(err, httpStatus,
                            QStringLiteral("hash_scheme_fields_conflict:%1 of chunk-merkle-v1 takes "
                                           "expectedContentSha256 only, no sha256, chunkSha256 or merkleRoot")
                                .arg(field),
                            400);
            spec.declaredSha256 = stringMember(entry, QStringLiteral("expectedContentSha256")).trimmed();
            spec.manifestState = QStringLiteral("building");
            if (!spec.declaredSha256.isEmpty() && !isLowerSha256Hex(spec.declaredSha256))
                return fail(err, httpStatus,
                            QStringLiteral("bad_file_sha256:%1.expectedContentSha256 must be 64 lower-case hex digits")
                                .arg(field),
                            400);
        } else {
            return fail(err, httpStatus, QStringLiteral("hash_scheme_unsupported"), 400);
        }
        const qint64 chunks = uploadChunkCount(spec.size, chunkSize);
        if (chunks < 1 || chunks > config.transfer.maxChunkCount)
            return fail(err, httpStatus, QStringLiteral("bad_chunk_count"), 400);
        spec.chunkCount = static_cast<int>(chunks);
        spec.bitmapBytes = (spec.chunkCount + 7) / 8;
        if (fileTotal > kInt64Max - spec.size)
            return fail(err, httpStatus, QStringLiteral("bad_total_size"), 400);
        fileTotal += spec.size;
        chunkTotal += chunks;
        files.append(spec);
    }
    if (fileTotal != totalSize)
        return fail(err, httpStatus,
                    QStringLiteral("bad_total_size:fileList.totalSize is %1, the files' sizes add up to %2")
                        .arg(totalSize)
                        .arg(fileTotal),
                    400);

    // 6. Identifiers.
    const QString taskId = newTimeOrderedId();
    for (int i = 0; i < files.size(); ++i)
        files[i].fileId = fileDisplayId(i + 1);

    // 7. A named approval attachment reservation.
    const std::unique_ptr<VyrnApprovalGate> approval = openApprovalGate(config, db);
    const QString namedAttachmentReservation =
        stringMember(body, QStringLiteral("approvalStorageReservationId")).trimmed();
    QString attachmentReservationId;
    if (!namedAttachmentReservation.isEmpty()) {
        const QJsonObject input{
            {QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")).toArray()},
            {QStringLiteral("approvalStorageReservationId"), namedAttachmentReservation}};
        if (!approval->ensureAttachmentReservation(user, QStringLiteral("task"), taskId,
                                                   QStringLiteral("task.send:%1").arg(taskId), input,
                                                   &attachmentReservationId, err, httpStatus))
            return {};
    }

    // 8. Texts of the task; one clock reading for every timestamp.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject senderProfile = lookupUserOrgProfile(db, tenantId, user.username);
    QString srcDisplayText = senderProfile.value(QStringLiteral("displayText")).toString();
    if (srcDisplayText.isEmpty())
        srcDisplayText = userDisplayText(db, tenantId, user.username);
    QString dstDisplayText =
        textWithAlternative(body, QStringLiteral("dstDisplayText"), QStringLiteral("dst_display_text")).trimmed();
    if (dstDisplayText.isEmpty()) {
        dstDisplayText = recipients.size() == 1 ? recipients.first().displayText
                                                : recipientsDisplaySummary(recipientSnapshotJson(recipients));
    }
    QString filingId = textWithAlternative(body, QStringLiteral("filingId"), QStringLiteral("filing_id"));
    const QString approvalNote =
        textWithAlternative(body, QStringLiteral("approvalNote"), QStringLiteral("approval_note")).trimmed();
    const QJsonArray approvers = approverUsernamesJson(body);

    // 9. Scenario and level.
    QString scenario;
    if (objectStorageSend) {
        filingId.clear();
        scenario = QStringLiteral("send.object_storage");
    } else if (primary.dstNode == nodeId && primary.dstType != QLatin1String("xferUser")) {
        filingId.clear();
        scenario = QStringLiteral("send.local_directory");
    } else {
        if (!checkOverseasFiling(db, tenantId, primary.dstNode, &filingId, err, httpStatus))
            return {};
        scenario = filingId.isEmpty() ? QStringLiteral("send.cross_node") : QStringLiteral("send.cross_node.overseas");
    }
    const bool localSend = scenario == QLatin1String("send.local_directory");
    const int levels = approvalLevelsForKey(scenario);
    const QString levelText = QStringLiteral("level%1").arg(levels);

    // 10. Workspace.
    if (!workspaceId.isEmpty()) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT status, owner_user_id, COALESCE(leader_user_id, 0) FROM project_workspace "
                                 "WHERE tenant_id=? AND workspace_id=? LIMIT 1"));
        q.addBindValue(tenantId);
        q.addBindValue(workspaceId);
        if (!q.exec())
            return fail(err, httpStatus,
                        QStringLiteral("workspace_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
        if (!q.next())
            return fail(err, httpStatus, QStringLiteral("workspace_not_found"), 404);
        const QString workspaceStatus = q.value(0).toString();
        if (workspaceStatus != QLatin1String("active")) {
            return fail(err, httpStatus,
                        workspaceStatus == QLatin1String("closed") ? QStringLiteral("workspace_closed")
                                                                   : QStringLiteral("workspace_not_active"),
                        409);
        }
        if (user.userId != q.value(1).toLongLong() && user.userId != q.value(2).toLongLong())
            return fail(err, httpStatus, QStringLiteral("permission_denied"), 403);
    }

    // 11a. Storage policy.
    int incompleteUploadDays = 0, pendingApprovalFileDays = 0, completedFileDays = 0, crossNodeWaitDays = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                 "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=?"));
        q.addBindValue(tenantId);
        if (!q.exec())
            return fail(err, httpStatus,
                        QStringLiteral("storage_policy_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
        if (!q.next())
            return fail(err, httpStatus, QStringLiteral("storage_policy_missing"), 500);
        incompleteUploadDays = q.value(0).toInt();
        pendingApprovalFileDays = q.value(1).toInt();
        completedFileDays = q.value(2).toInt();
        crossNodeWaitDays = q.value(3).toInt();
    }
    const qint64 retentionSeconds = static_cast<qint64>(incompleteUploadDays) * 86400;

    // 11b. Archive policy.
    bool archiveEnabled = false;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT enabled FROM file_archive_policy WHERE tenant_id=?"));
        q.addBindValue(tenantId);
        if (!q.exec())
            return fail(err, httpStatus,
                        QStringLiteral("archive_policy_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
        archiveEnabled = q.next() && q.value(0).toLongLong() != 0;
    }

    // 11c. Attachment digests.
    const QJsonArray attachments = body.value(QStringLiteral("approvalAttachments")).toArray();
    QJsonArray attachmentDigests;
    qint64 attachmentBytes = 0;
    qint64 attachmentMetadata = 0;
    for (const QJsonValue& v : attachments) {
        const QJsonObject a = v.toObject();
        const qint64 size = jsonInt64Value(a.value(QStringLiteral("size")), 0);
        if (size > 0) {
            if (attachmentBytes > kInt64Max - size)
                return fail(err, httpStatus, QStringLiteral("bad_approval_material_payload"), 400);
            attachmentBytes += size;
        }
        const QByteArray base64 = attachmentBase64(a).toUtf8();
        attachmentDigests.append(QJsonObject{{QStringLiteral("name"), jsonStringValue(a, QStringLiteral("name"), {})},
                                             {QStringLiteral("size"), static_cast<double>(size)},
                                             {QStringLiteral("contentSha256"), sha256HexOf(base64)}});
        if (!base64.isEmpty())
            attachmentMetadata = saturatingAdd(attachmentMetadata, saturatingAdd(saturatingAdd(base64.size(),
                                                                                               base64.size()),
                                                                                 4096));
    }
    if (fileTotal > kInt64Max - attachmentBytes)
        return fail(err, httpStatus, QStringLiteral("bad_total_size"), 400);

    // 11d. Account quota.
    QMap<qint64, qint64> targets;
    targets.insert(user.userId, fileTotal);
    if (localSend) {
        for (const SendRecipient& r : recipients) {
            if (r.userId > 0 && !targets.contains(r.userId))
                targets.insert(r.userId, fileTotal);
        }
    }
    QJsonArray quotaRecipients;
    for (const SendRecipient& r : recipients) {
        quotaRecipients.append(QJsonObject{{QStringLiteral("username"), r.username},
                                           {QStringLiteral("node"), r.dstNode},
                                           {QStringLiteral("type"), r.dstType}});
    }
    QJsonArray quotaFiles;
    for (const SendFileSpec& f : files) {
        quotaFiles.append(QJsonObject{{QStringLiteral("name"), f.name},
                                      {QStringLiteral("size"), static_cast<double>(f.size)},
                                      {QStringLiteral("hashScheme"), f.hashScheme},
                                      {QStringLiteral("declaredSha256"), f.declaredSha256}});
    }
    const QJsonObject quotaPayload{{QStringLiteral("tenantId"), QString::number(tenantId)},
                                   {QStringLiteral("sender"), user.username},
                                   {QStringLiteral("recipients"), quotaRecipients},
                                   {QStringLiteral("files"), quotaFiles},
                                   {QStringLiteral("approvalAttachments"), attachmentDigests}};
    const QString idempotencyKey = QStringLiteral("send:%1").arg(taskId);
    VyrnAccountStorageService accountStorage(config, db);
    const AccountQuotaAdmission quota =
        accountStorage.reserve(tenantId, scope.corpId, targets, QStringLiteral("send"), QStringLiteral("task"), taskId,
                               idempotencyKey, sha256HexOf(jsonCompactString(quotaPayload).toUtf8()),
                               retentionSeconds);
    if (!quota.errorCode.isEmpty() || quota.reservationId.isEmpty()) {
        // A refusal without a code must still fail: an empty id admits nothing.
        const QString code =
            quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
        const int codeStatus = code == QLatin1String("account_quota_exceeded") ? 507
                               : isAccountQuotaRefusal(code)                  ? 409
                                                                              : 500;
        return fail(err, httpStatus, code, codeStatus);
    }
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);

    // 11e. Storage admission.
    const qint64 metadataBytes = attachmentMetadata > 0 && attachmentReservationId.isEmpty()
                                     ? saturatingAdd(qMin(attachmentMetadata, kInt64Max - 1048576), 1048576)
                                     : 0;
    StorageAdmissionRequest admission;
    admission.operationType = QStringLiteral("send");
    admission.payloadBytes = fileTotal;
    admission.metadataBytes = metadataBytes;
    admission.fileCount = files.size();
    admission.chunkCount = static_cast<int>(qMin<qint64>(chunkTotal, std::numeric_limits<int>::max()));
    admission.extraDataCopy = config.crypto.enabled;
    admission.includeArchive = archiveEnabled;
    admission.archiveExtraCopy = archiveEnabled && config.crypto.enabled;
    VyrnStorageControlService storage(config, db);
    StorageReservationGuard attachmentGuard(&storage, attachmentReservationId);
    const StorageReservationResult reservation =
        storage.reserve(tenantId, scope.corpId, QStringLiteral("send"), QStringLiteral("task"), taskId, idempotencyKey,
                        storageRequirementsFor(admission), retentionSeconds);
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
        const QString code =
            reservation.error.code.isEmpty() ? QStringLiteral("storage_reservation_failed") : reservation.error.code;
        return fail(err, httpStatus, code, 507);
    }
    StorageReservationGuard taskStorageGuard(&storage, reservation.reservationId);
    const bool admissionOn = storageAdmissionEnabled(config);

    // clamd reads the attachments now, so that the transaction only records its verdicts.
    approval->scanAttachmentsAhead(user, body);

    // 12a. The task transaction: the write lock is held from here to the commit only.
    QString txErr;
    bool beginRetried = false;
    const bool begun = beginImmediateTransaction(db, &txErr, QStringLiteral("task_tx_begin_failed"), 3,
                                                 [&beginRetried](int ms) {
                                                     beginRetried = true;
                                                     QThread::msleep(static_cast<unsigned long>(ms));
                                                 });
    if (beginRetried)
        g_beginRetries.fetch_add(1, std::memory_order_relaxed);
    if (!begun)
        return fail(err, httpStatus, txErr, 500);
    auto rollbackWith = [&](const QString& code, int codeStatus) {
        rollbackTransaction(db);
        return fail(err, httpStatus, code, codeStatus);
    };
    QList<DeferredApprovalMaterialScan> deferredScans;
    // After a rollback in the material, workspace, reconcile and commit steps the attachment scans are written
    // again; their own failure replaces the step's error.
    auto rollbackPersistingScans = [&](const QString& code, int codeStatus) {
        rollbackTransaction(db);
        QString scanErr;
        int scanStatus = 200;
        if (!approval->persistDeferredScans(user, QStringLiteral("task.send"), QStringLiteral("task"), taskId,
                                            deferredScans, &scanErr, &scanStatus))
            return fail(err, httpStatus, scanErr, scanStatus);
        return fail(err, httpStatus, code, codeStatus);
    };

    // 12b. Display number.
    QString seqErr;
    const qint64 displayNumber = nextTaskDisplayNumber(nodeId, tenantId, &seqErr);
    if (displayNumber <= 0)
        return rollbackWith(seqErr, 500);
    const QString displayNo = sixDigitId(displayNumber);

    // 12c. Approval payload.
    const QJsonArray recipientEntries = recipientEntryJson(recipients);
    QJsonArray payloadFiles;
    for (const SendFileSpec& f : files) {
        QJsonObject o{{QStringLiteral("fileId"), f.fileId},
                      {QStringLiteral("name"), f.name},
                      {QStringLiteral("size"), static_cast<double>(f.size)},
                      {QStringLiteral("hashScheme"), f.hashScheme}};
        if (!f.declaredSha256.isEmpty())
            o.insert(QStringLiteral("sha256"), f.declaredSha256);
        payloadFiles.append(o);
    }
    QJsonObject payload{{QStringLiteral("operation"), QStringLiteral("send.create")},
                        {QStringLiteral("approvalScenario"), scenario},
                        {QStringLiteral("requiredApprovalLevel"), levels},
                        {QStringLiteral("approvalLevel"), levelText},
                        {QStringLiteral("auditLevel"), levels},
                        {QStringLiteral("dst"), primary.dst},
                        {QStringLiteral("dstType"), primary.dstType},
                        {QStringLiteral("dstAddress"), primary.dstAddress},
                        {QStringLiteral("srcDisplayText"), srcDisplayText},
                        {QStringLiteral("srcUsername"), senderProfile.value(QStringLiteral("username")).toString()},
                        {QStringLiteral("srcName"), senderProfile.value(QStringLiteral("name")).toString()},
                        {QStringLiteral("srcDepartment"), senderProfile.value(QStringLiteral("department")).toString()},
                        {QStringLiteral("srcTitle"), senderProfile.value(QStringLiteral("title")).toString()},
                        {QStringLiteral("dstDisplayText"), dstDisplayText},
                        {QStringLiteral("recipients"), recipientEntries},
                        {QStringLiteral("subject"), subject},
                        {QStringLiteral("taskId"), taskId},
                        {QStringLiteral("displayNo"), displayNo},
                        {QStringLiteral("files"), payloadFiles}};
    if (!filingId.isEmpty())
        payload.insert(QStringLiteral("filingId"), filingId);
    if (!approvers.isEmpty())
        payload.insert(QStringLiteral("approverUsernames"), approvers);
    if (!approvalNote.isEmpty())
        payload.insert(QStringLiteral("approvalNote"), approvalNote);
    if (body.value(QStringLiteral("collaboration")).isObject())
        payload.insert(QStringLiteral("collaboration"), body.value(QStringLiteral("collaboration")));
    if (objectRecipient)
        payload.insert(QStringLiteral("objectStorageRecipient"), objectStorageRecipientOptionJson(*objectRecipient));

    // 12d. Collaboration input.
    {
        QString collabErr;
        int collabStatus = 200;
        if (!approval->validateTaskSendCollaboration(scope.corpId, tenantId, user.userId, payload, &collabErr,
                                                     &collabStatus))
            return rollbackWith(collabErr, collabStatus);
    }

    // 12e. Object-storage target snapshot.
    QVariant objectSnapshot;
    if (objectRecipient) {
        QJsonObject snapshot = objectStorageEndpointSnapshotJson(*objectRecipient);
        snapshot.insert(QStringLiteral("multipartThresholdBytes"),
                        static_cast<double>(config.objectStorageRecipients.multipartThresholdBytes));
        snapshot.insert(QStringLiteral("multipartPartBytes"),
                        static_cast<double>(config.objectStorageRecipients.multipartPartBytes));
        objectSnapshot = jsonCompactString(snapshot);
    }

    // 12f. The task row.
    qint64 taskPk = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
            "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, "
            "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
            "retention_snapshot_at, storage_reservation_id, account_quota_reservation_id, object_storage_recipient_id, "
            "object_storage_recipient_version, object_storage_recipient_snapshot_json, approval_status, "
            "approval_level, approval_payload_json, filing_id, created_at, updated_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'U','W',?,?,?,?,?,?,?,?,?,?,?,?,'awaiting_files',?,?,?,?,?)"));
        q.addBindValue(nodeId);
        q.addBindValue(nodeId);
        q.addBindValue(primary.dstNode);
        q.addBindValue(scope.corpId);
        q.addBindValue(tenantId);
        q.addBindValue(taskId);
        q.addBindValue(displayNo);
        q.addBindValue(user.userId);
        q.addBindValue(user.username);
        q.addBindValue(primary.username);
        q.addBindValue(primary.dstType);
        q.addBindValue(primary.dstAddress);
        q.addBindValue(subject);
        q.addBindValue(static_cast<qint64>(files.size()));
        q.addBindValue(fileTotal);
        q.addBindValue(incompleteUploadDays);
        q.addBindValue(pendingApprovalFileDays);
        q.addBindValue(completedFileDays);
        q.addBindValue(crossNodeWaitDays);
        q.addBindValue(now);
        q.addBindValue(admissionOn ? QVariant(reservation.reservationId) : QVariant());
        q.addBindValue(quota.reservationId);
        q.addBindValue(objectRecipient ? QVariant(objectRecipient->recipientId) : QVariant());
        q.addBindValue(objectRecipient ? QVariant(objectRecipient->configVersion) : QVariant());
        q.addBindValue(objectSnapshot);
        q.addBindValue(levelText);
        q.addBindValue(jsonCompactString(payload));
        q.addBindValue(textOrNull(filingId));
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec())
            return rollbackWith(QStringLiteral("task_insert_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
        taskPk = q.lastInsertId().toLongLong();
    }

    // 12g. Account reservation binding and the sender's visibility.
    {
        QString stepErr;
        if (!accountStorage.bindReservationToTask(quota.reservationId, taskPk, &stepErr) ||
            !insertTaskUserVisibility(db, scope.corpId, tenantId, taskPk, user.userId, QStringLiteral("sender"), now,
                                      &stepErr))
            return rollbackWith(stepErr, 500);
    }

    // 12h. Recipients and their visibility.
    {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
            "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
            "created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
        QSqlQuery account(db);
        account.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"));
        for (int i = 0; i < recipients.size(); ++i) {
            const SendRecipient& r = recipients.at(i);
            insert.addBindValue(taskPk);
            insert.addBindValue(scope.corpId);
            insert.addBindValue(tenantId);
            insert.addBindValue(taskId);
            insert.addBindValue(r.username);
            insert.addBindValue(r.dstNode);
            insert.addBindValue(r.dstType);
            insert.addBindValue(r.dstAddress);
            insert.addBindValue(r.displayText.isEmpty() ? r.dstAddress : r.displayText);
            insert.addBindValue(r.department);
            insert.addBindValue(r.title);
            insert.addBindValue(r.infoSource);
            insert.addBindValue(i);
            insert.addBindValue(now);
            if (!insert.exec())
                return rollbackWith(
                    QStringLiteral("task_recipient_insert_failed:%1").arg(sqliteErrorText(insert.lastError())), 500);
            // A peer node's addressee is another person than a local account of the same name.
            if (r.dstType != QLatin1String("user") || r.dstNode != nodeId)
                continue;
            account.addBindValue(tenantId);
            account.addBindValue(r.username);
            if (!account.exec())
                return rollbackWith(QStringLiteral("task_visibility_receiver_lookup_failed:%1")
                                        .arg(sqliteErrorText(account.lastError())),
                                    500);
            const qint64 accountId = account.next() ? account.value(0).toLongLong() : 0;
            account.finish();
            if (accountId > 0) {
                QString visErr;
                if (!insertTaskUserVisibility(db, scope.corpId, tenantId, taskPk, accountId,
                                              QStringLiteral("receiver"), now, &visErr))
                    return rollbackWith(visErr, 500);
            }
        }
    }

    // 12i. Files, their plans and content records.
    QStringList chunkDirs;
    QJsonArray replyFiles;
    {
        VyrnSecurityPipelineService pipeline(config, db);
        VyrnContentLedgerService ledger(config, db);
        TaskPlanTemplate taskPlan;  // every file of the task freezes the same plan
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
            "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
            "VALUES(?,?,?,?,?,?,?,0,zeroblob(?),?,?,'U','W',?,?)"));
        const QString tenantDir = tenantKey(tenantId);
        for (const SendFileSpec& f : files) {
            insert.addBindValue(taskPk);
            insert.addBindValue(f.fileId);
            insert.addBindValue(f.name);
            insert.addBindValue(f.size);
            insert.addBindValue(textOrNull(f.declaredSha256));
            insert.addBindValue(chunkSize);
            insert.addBindValue(f.chunkCount);
            insert.addBindValue(f.bitmapBytes);
            insert.addBindValue(f.hashScheme);
            insert.addBindValue(f.manifestState);
            insert.addBindValue(now);
            insert.addBindValue(now);
            if (!insert.exec())
                return rollbackWith(
                    QStringLiteral("task_file_insert_failed:%1").arg(sqliteErrorText(insert.lastError())), 500);
            const qint64 filePk = insert.lastInsertId().toLongLong();
            QString stepErr;
            if (!pipeline.freezeFilePlan(taskPk, filePk, tenantId, &taskPlan, &stepErr))
                return rollbackWith(stepErr.isEmpty() ? QStringLiteral("security_plan_materialization_failed")
                                                      : stepErr,
                                    500);
            chunkDirs.append(taskFileStorageDir(config, nodeId, tenantDir, taskId, f.fileId) +
                             QStringLiteral("/chunk"));
            if (!ledger.registerTaskFileContent(taskPk, filePk, &stepErr))
                return rollbackWith(stepErr, 500);
            replyFiles.append(QJsonObject{{QStringLiteral("name"), f.name},
                                          {QStringLiteral("fileId"), f.fileId},
                                          {QStringLiteral("size"), static_cast<double>(f.size)},
                                          {QStringLiteral("chunkSize"), static_cast<double>(chunkSize)},
                                          {QStringLiteral("chunkCnt"), f.chunkCount},
                                          {QStringLiteral("hashScheme"), f.hashScheme},
                                          {QStringLiteral("manifestState"), f.manifestState}});
        }
    }

    // 12j. Approval materials.
    {
        QJsonObject materials = payload;
        if (body.contains(QStringLiteral("approvalAttachments")))
            materials.insert(QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")));
        if (!attachmentReservationId.isEmpty())
            materials.insert(QStringLiteral("approvalStorageReservationId"), attachmentReservationId);
        QString materialErr;
        int materialStatus = 200;
        const QString consume =
            attachmentReservationId.isEmpty() ? reservation.reservationId : attachmentReservationId;
        if (!approval->commitMaterials(user, QStringLiteral("task.send"), QStringLiteral("task"), taskId, QString(),
                                       materials, consume, &materialErr, &materialStatus, &deferredScans))
            return rollbackPersistingScans(materialErr, materialStatus);
    }

    // 12k. Workspace link.
    if (!workspaceId.isEmpty()) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                 "resource_type, task_id, permission_mode, created_by, created_at) "
                                 "VALUES(?,?,?,'task',?,'read',?,?)"));
        q.addBindValue(scope.corpId);
        q.addBindValue(tenantId);
        q.addBindValue(workspaceId);
        q.addBindValue(taskId);
        q.addBindValue(user.userId);
        q.addBindValue(now);
        if (!q.exec())
            return rollbackPersistingScans(
                QStringLiteral("workspace_resource_insert_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    }

    // 12l. Account reservations against the task's rows.
    {
        QString reconcileErr;
        if (!accountStorage.reconcileTaskInTransaction(taskPk, &reconcileErr))
            return rollbackPersistingScans(reconcileErr, 500);
    }

    // 12m. Commit.
    if (!db.commit())
        return rollbackPersistingScans(
            QStringLiteral("task_tx_commit_failed:%1").arg(sqliteErrorText(db.lastError())), 500);

    // 12n. The task owns its reservations from here on.
    attachmentGuard.markCommitted();
    taskStorageGuard.markCommitted();
    quotaGuard.dismiss();

    // 13. Chunk directories.
    for (const QString& dir : chunkDirs) {
        if (QDir().mkpath(dir))
            continue;
        storage.releaseReservation(reservation.reservationId, QStringLiteral("chunk_dir_create_failed"));
        VyrnLifecycleService lifecycle(db);
        QString cancelErr;
        if (!lifecycle.cancelTask(taskPk, &cancelErr))
            qWarning("task cancellation after chunk directory failure failed task=%s err=%s", qUtf8Printable(taskId),
                     qUtf8Printable(cancelErr));
        return fail(err, httpStatus, QStringLiteral("chunk_dir_create_failed:%1").arg(dir), 500);
    }

    // 14. Reply.
    QJsonObject reply{{QStringLiteral("taskId"), taskId},
                      {QStringLiteral("displayNo"), displayNo},
                      {QStringLiteral("chunkSize"), static_cast<double>(chunkSize)},
                      {QStringLiteral("files"), replyFiles},
                      {QStringLiteral("approvalStatus"), QStringLiteral("awaiting_files")},
                      {QStringLiteral("approvalLevel"), levelText},
                      {QStringLiteral("approvalScenario"), scenario},
                      {QStringLiteral("recipients"), recipientEntries},
                      {QStringLiteral("recipientCount"), static_cast<double>(recipients.size())},
                      {QStringLiteral("recipientType"), primary.dstType},
                      {QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(quota)}};
    if (objectRecipient)
        reply.insert(QStringLiteral("objectStorageRecipient"), objectStorageRecipientOptionJson(*objectRecipient));
    if (admissionOn)
        reply.insert(QStringLiteral("storageReservation"), storageReservationJson(reservation));
    if (!filingId.isEmpty())
        reply.insert(QStringLiteral("filingId"), filingId);
    if (!workspaceId.isEmpty())
        reply.insert(QStringLiteral("groupId"), workspaceId);
    return reply;
}
