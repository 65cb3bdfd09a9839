// Delivery cloning: gives the stored files of a finished, approved send task to further local users. Every new
// recipient gets a send task that is finished from the start and names the source's content objects, a copy of its
// encryption rows, outbound policies and frozen processing plan; no stored byte is read or copied. Repeats of a
// carried-out request are recognised by the account-quota reservation's idempotency key and answered from the
// stored tasks.
#include "task/vyrn_task_clone.h"

#include "task/vyrn_task.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_file_name.h"
#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_statement_journal.h"
#include "modules/vyrn_module_capability.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_content_references.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace
{

struct CloneSourceTask {
    qint64 id = 0;
    qint64 creatorUserId = 0;
    QString srcUser;
    QString dstUser;
    QString subject;
    int fileCnt = 0;
    qint64 totalSize = 0;
    QString status;
    QString approvalStatus;
    QString corpId;
    qint64 tenantId = 0;
    int incompleteUploadDays = 1;
    int pendingApprovalFileDays = 7;
    int completedFileDays = 7;
    int crossNodeCapacityWaitDays = 7;
};

struct CloneSourceFile {
    qint64 id = 0;
    QString fileId;
    QString name;
    qint64 size = 0;
    QVariant sha256Client;
    QString sha256Server;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
    int chunkFinCnt = 0;
    QString status;
    qint64 contentObjectId = 0;
    QString hashScheme;
    QString manifestState;
    bool hasCrypto = false;
};

struct CloneSourcePolicy {
    QString fileId;
    QString permissionMode;
    QVariant extractCodeHash;
    QString extractCodeDisplay;
    int extractCountLimit = 0;
    QVariant validFrom, validUntil;
    QString recipientScope;
    int encryptionRequired = 0;
    QVariant createdBy, createdAt, updatedAt, revokedAt, approvalStatus, approvalRequestId, approvedAt, rejectedAt;
};

struct CloneDeliveryRecipient {
    QString dst;
    QString username;
    QString dstNode;
    QString dstType;
    QString dstAddress;
    QString displayText;
    QString department;
    QString title;
    qint64 userId = 0;
};

// The ledger module's state, read once per request: nothing in the write transaction changes it.
struct CloneLedgerModule {
    bool known = false;
    bool enabled = false;
    QString reason;
};

// The first delivery written by a request: the later ones copy its plan rows.
struct CloneFirstDelivery {
    qint64 taskPk = 0;
    QList<qint64> filePks;  // in the order of the source's files
};

// Everything one write-out reads; the services and what they share between recipients are the request's.
struct CloneDeliveryWrite {
    const CloneSourceTask* source = nullptr;
    const QList<CloneSourceFile>* files = nullptr;
    const QList<CloneSourcePolicy>* policies = nullptr;
    QJsonObject senderProfile;
    const CloneDeliveryRecipient* recipient = nullptr;
    QString reservationId;
    qint64 now = 0;
    VyrnSecurityPipelineService* pipeline = nullptr;
    VyrnAntivirusService* antivirus = nullptr;
    VyrnContentLedgerService* ledger = nullptr;
    ClonePlanShared* planShared = nullptr;
    CloneLedgerModule* ledgerModule = nullptr;
    CloneFirstDelivery* firstDelivery = nullptr;
};

QJsonObject fail(QString* err, int* status, const QString& code, int codeStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = codeStatus;
    return {};
}

QString dbError(const char* prefix, const QSqlQuery& q)
{
    return QStringLiteral("%1:%2").arg(QLatin1String(prefix), sqliteErrorText(q.lastError()));
}

QVariant nullable(const QSqlQuery& q, int column)
{
    const QVariant v = q.value(column);
    return v.isNull() ? QVariant() : v;
}

QJsonObject deliveryJson(const QString& taskId, const QString& displayNo, const QString& dst, const QString& dstUser,
                         const QString& dstAddress)
{
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("displayNo"), displayNo},
                       {QStringLiteral("dst"), dst},
                       {QStringLiteral("dstUser"), dstUser},
                       {QStringLiteral("dstAddress"), dstAddress}};
}

}  // namespace

QByteArray allChunksBitmap(int chunkCount)
{
    if (chunkCount <= 0)
        return {};
    QByteArray bits((chunkCount + 7) / 8, static_cast<char>(0xFF));
    if (chunkCount % 8 != 0)
        bits[bits.size() - 1] = static_cast<char>((1 << (chunkCount % 8)) - 1);
    return bits;
}

QString newOutboundPolicyId()
{
    return QStringLiteral("FOP%1").arg(newTimeOrderedId());
}

QString cloneDeliveryDigest(const QJsonObject& admissionPayload)
{
    return QString::fromLatin1(QCryptographicHash::hash(QJsonDocument(admissionPayload).toJson(QJsonDocument::Compact),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

namespace
{

// The rows of one cloned delivery inside the request's write transaction. On failure the transaction is rolled back
// and *err and *status are set.
bool writeClonedDelivery(const VyrnTaskService& service, const CloneDeliveryWrite& in, QJsonObject* delivery,
                         QString* err, int* status)
{
    const VyrnConfig& config = service.configuration();
    QSqlDatabase db = service.connection();
    const CloneSourceTask& source = *in.source;
    const CloneDeliveryRecipient& r = *in.recipient;
    const qint64 now = in.now;
    const QString nodeId = config.nodeId;
    auto failWith = [&](const QString& code, int codeStatus = 500) {
        rollbackTransaction(db);
        if (err)
            *err = code;
        if (status)
            *status = codeStatus;
        return false;
    };

    const QString taskId = newTimeOrderedId();
    QString seqErr;
    const qint64 displayNumber = service.nextTaskDisplayNumber(nodeId, source.tenantId, &seqErr);
    if (displayNumber < 1)
        return failWith(seqErr);
    const QString displayNo = sixDigitId(displayNumber);
    const QString displayText = r.displayText.isEmpty() ? r.dstAddress : r.displayText;
    const qint64 expiry = now + static_cast<qint64>(source.completedFileDays) * 86400;

    const QJsonObject recipientEntry{{QStringLiteral("dst"), r.dst},
                                     {QStringLiteral("username"), r.username},
                                     {QStringLiteral("dstUser"), r.username},
                                     {QStringLiteral("dstNode"), r.dstNode},
                                     {QStringLiteral("dstType"), r.dstType},
                                     {QStringLiteral("dstAddress"), r.dstAddress},
                                     {QStringLiteral("displayText"), displayText},
                                     {QStringLiteral("department"), r.department},
                                     {QStringLiteral("title"), r.title},
                                     {QStringLiteral("ordinal"), 0}};
    const QJsonObject& sender = in.senderProfile;
    const QJsonObject payload{
        {QStringLiteral("srcDisplayText"), sender.value(QStringLiteral("displayText")).toString()},
        {QStringLiteral("srcUsername"), sender.value(QStringLiteral("username")).toString()},
        {QStringLiteral("srcName"), sender.value(QStringLiteral("name")).toString()},
        {QStringLiteral("srcDepartment"), sender.value(QStringLiteral("department")).toString()},
        {QStringLiteral("srcTitle"), sender.value(QStringLiteral("title")).toString()},
        {QStringLiteral("dstDisplayText"), displayText},
        {QStringLiteral("recipients"), QJsonArray{recipientEntry}}};

    // Every statement below is prepared once per connection and reused by each recipient of each request.
    qint64 taskPk = 0;
    {
        VyrnStatement st(
            db,
            QStringLiteral(
                "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
                "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, "
                "total_size, incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                "cross_node_capacity_wait_days, retention_snapshot_at, account_quota_reservation_id, approval_status, "
                "approval_level, approval_payload_json, filing_id, activated_at, created_at, updated_at, finished_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'U','F',?,?,?,?,?,?,?,?,'approved',NULL,?,NULL,?,?,?,?)"));
        QSqlQuery& q = st.query();
        for (const QVariant& v : QVariantList{nodeId,
                                              nodeId,
                                              r.dstNode,
                                              source.corpId,
                                              source.tenantId,
                                              taskId,
                                              displayNo,
                                              source.creatorUserId,
                                              source.srcUser,
                                              r.username,
                                              r.dstType,
                                              r.dstAddress,
                                              source.subject,
                                              source.fileCnt,
                                              source.totalSize,
                                              source.incompleteUploadDays,
                                              source.pendingApprovalFileDays,
                                              source.completedFileDays,
                                              source.crossNodeCapacityWaitDays,
                                              now,
                                              in.reservationId,
                                              jsonCompactString(payload),
                                              now,
                                              now,
                                              now,
                                              now})
            q.addBindValue(v);
        if (!q.exec())
            return failWith(dbError("clone_delivery_task_insert_failed", q));
        taskPk = q.lastInsertId().toLongLong();
    }
    // The copied plan answers for the files whose plan this request copied; the stored plan for any other.
    auto stageApplies = [&](qint64 filePk, const QString& stepKey) {
        const std::optional<bool> known = in.planShared->stageApplicable(filePk, stepKey);
        return known ? *known : in.pipeline->isStageApplicable(taskPk, filePk, stepKey);
    };

    {
        QString visErr;
        if (!insertTaskUserVisibility(db, source.corpId, source.tenantId, taskPk, source.creatorUserId,
                                      QStringLiteral("sender"), now, &visErr))
            return failWith(visErr);
    }
    {
        VyrnStatement st(
            db,
            QStringLiteral(
                "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
                "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
                "first_downloadable_at, file_expires_at, created_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,'snapshot',0,?,?,?)"));
        QSqlQuery& q = st.query();
        for (const QVariant& v :
             QVariantList{taskPk, source.corpId, source.tenantId, taskId, r.username, r.dstNode, r.dstType,
                          r.dstAddress, displayText, r.department, r.title, now, expiry, now})
            q.addBindValue(v);
        if (!q.exec())
            return failWith(dbError("clone_delivery_recipient_insert_failed", q));
    }
    qint64 receiverId = 0;
    {
        // No status condition: an account disabled since the checks still gets the delivery it was admitted for.
        VyrnStatement st(db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"));
        QSqlQuery& q = st.query();
        q.addBindValue(source.tenantId);
        q.addBindValue(r.username);
        if (!q.exec())
            return failWith(dbError("clone_delivery_receiver_lookup_failed", q));
        if (!q.next())
            return failWith(QStringLiteral("clone_delivery_receiver_missing"));
        receiverId = q.value(0).toLongLong();
        q.finish();
        QString visErr;
        if (!insertTaskUserVisibility(db, source.corpId, source.tenantId, taskPk, receiverId,
                                      QStringLiteral("receiver"), now, &visErr))
            return failWith(visErr);
    }

    struct ClonedFile {
        qint64 pk;
        QString sha256;
    };
    QList<ClonedFile> cloned;
    // The content references of each file, from the rows written here: this task on this node, approved, with the
    // one recipient as its receiver when it is a user.
    VyrnContentLedgerService::TaskFileContent content;
    content.taskPk = taskPk;
    content.corpId = source.corpId;
    content.tenantId = source.tenantId;
    content.srcNode = nodeId;
    content.taskId = taskId;
    content.creatorUserId = source.creatorUserId;
    content.approved = true;
    content.incompleteDays = source.incompleteUploadDays;
    content.pendingDays = source.pendingApprovalFileDays;
    content.completedDays = source.completedFileDays;
    content.dstType = r.dstType;
    content.fileCreatedAt = now;
    if (r.dstType == QLatin1String("user"))
        content.receivers.append({r.username, r.dstNode, receiverId});
    {
        VyrnStatement fileInsertStatement(
            db,
            QStringLiteral(
                "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, "
                "chunk_cnt, "
                "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, content_object_id, incomplete_upload_days, "
                "pending_approval_file_days, completed_file_days, retention_snapshot_at, first_downloadable_at, "
                "expires_at, stage, status, created_at, updated_at, finished_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,COALESCE(?,X''),?,?,?,?,?,?,?,?,?,'U','F',?,?,?)"));
        QSqlQuery& fileInsert = fileInsertStatement.query();
        VyrnStatement cryptoCopyStatement(
            db, QStringLiteral(
                    "INSERT INTO task_file_crypto(file_pk, provider, preferred_provider, actual_provider, "
                    "fallback_provider, "
                    "fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                    "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, local_wrap_node_id, xqm_key_id, "
                    "xqm_envelope_json, provider_node_id, provider_task_id, provider_file_id, cipher_artifact_id, "
                    "created_at, updated_at) "
                    "SELECT m.value->>1, provider, preferred_provider, actual_provider, fallback_provider, "
                    "fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                    "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, local_wrap_node_id, xqm_key_id, "
                    "xqm_envelope_json, provider_node_id, provider_task_id, provider_file_id, cipher_artifact_id, ?, ? "
                    "FROM json_each(?) m CROSS JOIN task_file_crypto c ON c.file_pk=m.value->>0 ORDER BY m.key"));
        QSqlQuery& cryptoCopy = cryptoCopyStatement.query();
        // The files first, then their plans, then their references: each table's rows of this delivery come in
        // the order of the source's files. A later delivery's file rows hold the values the first delivery's hold
        // (the request's time and expiry, the source's files) but for the task: one statement copies them.
        const bool copyFiles = in.firstDelivery->taskPk > 0 && in.firstDelivery->filePks.size() == in.files->size();
        if (copyFiles) {
            VyrnStatement copy(
                db, QStringLiteral(
                        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, "
                        "chunk_cnt, chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, content_object_id, "
                        "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                        "retention_snapshot_at, first_downloadable_at, expires_at, stage, status, created_at, "
                        "updated_at, finished_at) "
                        "SELECT ?, file_id, name, size, sha256_client, sha256_server, chunk_size, chunk_cnt, "
                        "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, content_object_id, "
                        "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                        "retention_snapshot_at, first_downloadable_at, expires_at, stage, status, created_at, "
                        "updated_at, finished_at FROM task_file WHERE task_pk=? ORDER BY id"));
            QSqlQuery& q = copy.query();
            q.addBindValue(taskPk);
            q.addBindValue(in.firstDelivery->taskPk);
            if (!q.exec())
                return failWith(dbError("clone_delivery_file_insert_failed", q));
            if (q.numRowsAffected() != in.files->size())
                return failWith(QStringLiteral("clone_delivery_file_insert_failed:row_count"));
            // One statement inserted them in the first delivery's order, so their ids ascend in that order.
            VyrnStatement ids(db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
            QSqlQuery& idQuery = ids.query();
            idQuery.addBindValue(taskPk);
            if (!idQuery.exec())
                return failWith(dbError("clone_delivery_file_insert_failed", idQuery));
            for (const CloneSourceFile& f : *in.files) {
                if (!idQuery.next())
                    return failWith(QStringLiteral("clone_delivery_file_insert_failed:row_count"));
                cloned.append({idQuery.value(0).toLongLong(), f.sha256Server});
            }
            idQuery.finish();
        }
        for (qsizetype i = 0; i < in.files->size() && !copyFiles; ++i) {
            const CloneSourceFile& f = in.files->at(i);
            const QByteArray bitmap = allChunksBitmap(f.chunkCnt);
            for (const QVariant& v : QVariantList{taskPk,
                                                  f.fileId,
                                                  f.name,
                                                  f.size,
                                                  f.sha256Client,
                                                  f.sha256Server,
                                                  f.chunkSize,
                                                  f.chunkCnt,
                                                  f.chunkCnt,
                                                  bitmap.isEmpty() ? QVariant() : QVariant(bitmap),
                                                  f.hashScheme,
                                                  f.manifestState,
                                                  f.contentObjectId,
                                                  source.incompleteUploadDays,
                                                  source.pendingApprovalFileDays,
                                                  source.completedFileDays,
                                                  now,
                                                  now,
                                                  expiry,
                                                  now,
                                                  now,
                                                  now})
                fileInsert.addBindValue(v);
            if (!fileInsert.exec())
                return failWith(dbError("clone_delivery_file_insert_failed", fileInsert));
            cloned.append({fileInsert.lastInsertId().toLongLong(), f.sha256Server});
        }

        // An earlier delivery of this request holds the same plans: copied from it in three statements when it can
        // stand in, else file by file from the source.
        bool copied = false;
        if (in.firstDelivery->taskPk > 0) {
            CloneTemplateFiles templateFiles;
            templateFiles.sourceTaskPk = source.id;
            for (qsizetype i = 0; i < in.files->size(); ++i) {
                templateFiles.sourceFilePks.append(in.files->at(i).id);
                templateFiles.targetFilePks.append(cloned.at(i).pk);
            }
            templateFiles.templateFilePks = in.firstDelivery->filePks;
            QString stepErr;
            if (!in.pipeline->copyClonePlansFromTemplate(templateFiles, in.firstDelivery->taskPk, taskPk, in.planShared,
                                                         &copied, &stepErr))
                return failWith(stepErr.isEmpty() ? QStringLiteral("clone_delivery_security_plan_inherit_failed")
                                                  : stepErr);
        }
        // File by file from the source: the plan rows and facts are collected and written together, before any
        // scan reuse (which writes facts of its own) and after the last file.
        if (!copied)
            in.pipeline->beginClonePlanBatch(in.planShared, taskPk);
        for (qsizetype i = 0; i < in.files->size() && !copied; ++i) {
            const CloneSourceFile& f = in.files->at(i);
            const qint64 filePk = cloned.at(i).pk;
            QString stepErr;
            if (!in.pipeline->clonePlanToDelivery(source.id, f.id, taskPk, filePk, in.planShared, &stepErr))
                return failWith(stepErr.isEmpty() ? QStringLiteral("clone_delivery_security_plan_inherit_failed")
                                                  : stepErr);
            if (stageApplies(filePk, QStringLiteral("virus"))) {
                if (!in.pipeline->flushClonePlanBatch(in.planShared, &stepErr))
                    return failWith(stepErr);
                in.pipeline->beginClonePlanBatch(in.planShared, taskPk);
                QString scanErr;
                if (!in.antivirus->reuseCloneScan(source.id, f.id, taskPk, filePk, &scanErr)) {
                    const QString code = errorCodeOf(scanErr);
                    if (code == QLatin1String("clone_scan_reuse_source_missing") ||
                        code == QLatin1String("clone_scan_reuse_source_evidence_incomplete") ||
                        code == QLatin1String("clone_scan_reuse_plan_missing"))
                        return failWith(QStringLiteral("history_unscanned"), 409);
                    if (code == QLatin1String("clone_scan_reuse_content_identity_mismatch") ||
                        code == QLatin1String("clone_scan_reuse_virus_policy_incompatible") ||
                        code == QLatin1String("clone_scan_reuse_provider_incompatible"))
                        return failWith(QStringLiteral("virus_scan_error"), 409);
                    return failWith(QStringLiteral("virus_scan_error"), 500);
                }
            }
        }
        {
            QString stepErr;
            if (!in.pipeline->flushClonePlanBatch(in.planShared, &stepErr))
                return failWith(stepErr);
        }

        // The references of every file, written with the delivery's expiry and time, and the encryption rows of
        // the encrypted ones copied from their source files: one statement each.
        QList<VyrnContentLedgerService::TaskFileContent> contents;
        QJsonArray cryptoFiles;
        for (qsizetype i = 0; i < in.files->size(); ++i) {
            const CloneSourceFile& f = in.files->at(i);
            content.filePk = cloned.at(i).pk;
            content.contentObjectId = f.contentObjectId;
            content.fileId = f.fileId;
            contents.append(content);
            if (f.hasCrypto)
                cryptoFiles.append(QJsonArray{f.id, cloned.at(i).pk});
        }
        {
            QString stepErr;
            if (!registerTaskFilesReferences(db, nodeId, contents, expiry, now, &stepErr))
                return failWith(stepErr);
        }
        if (!cryptoFiles.isEmpty()) {
            for (const QVariant& v :
                 QVariantList{now, now, QString::fromUtf8(QJsonDocument(cryptoFiles).toJson(QJsonDocument::Compact))})
                cryptoCopy.addBindValue(v);
            if (!cryptoCopy.exec())
                return failWith(dbError("clone_delivery_crypto_reference_failed", cryptoCopy));
            // One row per encrypted file: the target's file key is unique, and so is the source's.
            if (cryptoCopy.numRowsAffected() != cryptoFiles.size())
                return failWith(QStringLiteral("clone_delivery_crypto_reference_missing"));
        }
    }
    {
        VyrnStatement st(
            db,
            QStringLiteral(
                "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
                "extract_code_hash, extract_code_display, extract_count_limit, extract_count_used, valid_from, "
                "valid_until, recipient_scope, watermark_required, encryption_required, created_by, created_at, "
                "updated_at, revoked_at, approval_status, approval_request_id, approved_at, rejected_at) "
                "VALUES(?,?,?,?,COALESCE(?,''),?,?,COALESCE(?,''),?,0,?,?,?,0,?,?,?,?,?,?,?,?,?)"));
        QSqlQuery& q = st.query();
        for (const CloneSourcePolicy& p : *in.policies) {
            const QString approval = p.approvalStatus.toString();
            for (const QVariant& v : QVariantList{source.corpId,
                                                  source.tenantId,
                                                  newOutboundPolicyId(),
                                                  taskId,
                                                  p.fileId,
                                                  p.permissionMode,
                                                  p.extractCodeHash,
                                                  p.extractCodeDisplay,
                                                  p.extractCountLimit,
                                                  p.validFrom,
                                                  p.validUntil,
                                                  p.recipientScope.isEmpty() ? QStringLiteral("{}") : p.recipientScope,
                                                  p.encryptionRequired,
                                                  p.createdBy,
                                                  p.createdAt.isNull() ? QVariant(now) : p.createdAt,
                                                  p.updatedAt.isNull() ? QVariant(now) : p.updatedAt,
                                                  p.revokedAt,
                                                  approval.isEmpty() ? QStringLiteral("approved") : approval,
                                                  p.approvalRequestId,
                                                  p.approvedAt,
                                                  p.rejectedAt})
                q.addBindValue(v);
            if (!q.exec())
                return failWith(dbError("clone_delivery_policy_insert_failed", q));
        }
    }
    // The ledger step of every file whose plan applies it: recorded in one statement while the module is on, else
    // failed file by file.
    QList<VyrnSecurityPipelineService::LedgerFactFile> ledgerFiles;
    for (const ClonedFile& f : cloned)
        if (stageApplies(f.pk, QStringLiteral("ledger")))
            ledgerFiles.append({f.pk, f.sha256});
    if (!ledgerFiles.isEmpty()) {
        CloneLedgerModule& module = *in.ledgerModule;
        if (!module.known) {
            module.enabled = VyrnModuleCapabilityService(config, db)
                                 .isModuleEnabled(source.tenantId, QStringLiteral("blockchain_log"), &module.reason);
            module.known = true;
        }
        bool recorded = !module.enabled || in.pipeline->recordLocalLedgerFacts(taskPk, ledgerFiles, *in.planShared);
        for (qsizetype i = 0; i < ledgerFiles.size() && recorded && !module.enabled; ++i)
            recorded = in.pipeline->markStepFailed(
                taskPk, ledgerFiles.at(i).filePk, QStringLiteral("ledger"), module.reason,
                QJsonObject{{QStringLiteral("authorizationRechecked"), true}}, *in.planShared);
        if (!recorded)
            return failWith(QStringLiteral("clone_delivery_ledger_record_failed"));
    }
    {
        VyrnArchiveService archive(config, db);
        QString archiveErr;
        if (!archive.enqueueArchiveTask(taskPk, QStringLiteral("clone_delivery"), &archiveErr, false))
            return failWith(archiveErr.isEmpty() ? QStringLiteral("clone_delivery_archive_enqueue_failed")
                                                 : archiveErr);
    }
    if (in.firstDelivery->taskPk == 0) {
        in.firstDelivery->taskPk = taskPk;
        for (const ClonedFile& f : cloned)
            in.firstDelivery->filePks.append(f.pk);
    }
    if (delivery)
        *delivery = deliveryJson(taskId, displayNo, r.dst, r.username, r.dstAddress);
    return true;
}

}  // namespace

QJsonObject VyrnTaskService::sendCloneDeliveries(const AuthUser& user, const QJsonObject& body, QString* err,
                                                 int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    {
        QString scopeErr;
        int scopeStatus = 200;
        if (!tenantScopeFromBody(config, user, body, &scope, &scopeErr, &scopeStatus))
            return fail(err, status, scopeErr, scopeStatus);
    }

    QString sourceTaskId = jsonStringValue(body, QStringLiteral("sourceTaskId"), QString());
    const QJsonValue sourceValue = body.value(QStringLiteral("sourceTaskId"));
    if (!sourceValue.isString() && !sourceValue.isDouble())
        sourceTaskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    sourceTaskId = sourceTaskId.trimmed();
    const QJsonArray recipientTexts = jsonStringArray(body, QStringLiteral("recipients"));
    if (sourceTaskId.isEmpty() || recipientTexts.isEmpty())
        return fail(err, status, QStringLiteral("bad_clone_delivery_request"), 400);

    const QString nodeId = config.nodeId;

    // Recipients. A later name that differs only in letter case is dropped before its account is looked up: account
    // names are exact, so "CAROL" beside "carol" must not fail as a missing account.
    QList<CloneDeliveryRecipient> recipients;
    {
        QSet<QString> taken;
        QSqlQuery account(db);
        account.prepare(
            QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1"));
        for (const QJsonValue& value : recipientTexts) {
            const QString text = value.toString().trimmed();
            const VyrnUserAddress address = parseUserAddress(text);
            QString kind = address.kind;
            QString subKind = address.subKind;
            if (kind == QLatin1String("email") && isIdentifierToken(address.name) && address.node == nodeId) {
                kind = QStringLiteral("xferUser");
                subKind = QStringLiteral("user");
            }
            if (kind == QLatin1String("xferUser") && address.node == nodeId)
                kind = QStringLiteral("user");
            if (kind != QLatin1String("user"))
                return fail(err, status, QStringLiteral("clone_delivery_local_user_only"), 409);
            const QString folded = address.name.toLower();
            if (taken.contains(folded))
                continue;
            account.addBindValue(user.tenantId);
            account.addBindValue(address.name);
            if (!account.exec())
                return fail(err, status, dbError("clone_delivery_receiver_lookup_failed", account), 500);
            if (!account.next())
                return fail(err, status, QStringLiteral("clone_delivery_receiver_missing"), 404);
            const qint64 accountId = account.value(0).toLongLong();
            account.finish();
            taken.insert(folded);

            const QJsonObject profile = lookupUserOrgProfile(db, user.tenantId, address.name);
            CloneDeliveryRecipient r;
            r.dst = text;
            r.username = address.name;
            r.dstNode = nodeId;
            r.dstType = subKind.isEmpty() ? QStringLiteral("user") : subKind;
            r.dstAddress = partyAddressText(r.dstType, QString(), r.username, r.dstNode);
            r.displayText = profile.value(QStringLiteral("displayText")).toString();
            r.department = profile.value(QStringLiteral("department")).toString();
            r.title = profile.value(QStringLiteral("title")).toString();
            r.userId = accountId;
            recipients.append(r);
        }
    }

    // The source task: only a task this node sent in the caller's tenant.
    CloneSourceTask source;
    {
        QSqlQuery q(db);
        q.prepare(
            QStringLiteral("SELECT id, creator_user_id, src_user, dst_user, subject, file_cnt, total_size, status, "
                           "COALESCE(approval_status,'approved'), corp_id, tenant_id, incomplete_upload_days, "
                           "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days FROM task "
                           "WHERE local_node=? AND src_node=? AND tenant_id=? AND task_id=? LIMIT 1"));
        q.addBindValue(nodeId);
        q.addBindValue(nodeId);
        q.addBindValue(scope.tenantId);
        q.addBindValue(sourceTaskId);
        if (!q.exec())
            return fail(err, status, dbError("clone_source_task_query_failed", q), 500);
        if (!q.next())
            return fail(err, status, QStringLiteral("clone_source_task_not_found"), 404);
        source.id = q.value(0).toLongLong();
        source.creatorUserId = q.value(1).toLongLong();
        source.srcUser = q.value(2).toString();
        source.dstUser = q.value(3).toString();
        source.subject = q.value(4).toString();
        source.fileCnt = q.value(5).toInt();
        source.totalSize = q.value(6).toLongLong();
        source.status = q.value(7).toString();
        source.approvalStatus = q.value(8).toString();
        source.corpId = q.value(9).toString();
        source.tenantId = q.value(10).toLongLong();
        source.incompleteUploadDays = q.value(11).toInt();
        source.pendingApprovalFileDays = q.value(12).toInt();
        source.completedFileDays = q.value(13).toInt();
        source.crossNodeCapacityWaitDays = q.value(14).toInt();
    }
    if (source.creatorUserId != user.userId && user.role != QLatin1String("admin"))
        return fail(err, status, QStringLiteral("forbidden"), 403);
    if (source.status != QLatin1String("F") || source.approvalStatus != QLatin1String("approved"))
        return fail(err, status, QStringLiteral("clone_source_task_not_ready"), 409);

    QList<CloneSourceFile> files;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "SELECT f.id, f.file_id, f.name, f.size, f.sha256_client, f.sha256_server, f.chunk_size, f.chunk_cnt, "
            "f.chunk_fin_cnt, f.status, COALESCE(f.content_object_id,0), f.hash_scheme, f.manifest_state, "
            "c.provider IS NOT NULL FROM task_file f LEFT JOIN task_file_crypto c ON c.file_pk=f.id "
            "WHERE f.task_pk=? ORDER BY f.id"));
        q.addBindValue(source.id);
        if (!q.exec())
            return fail(err, status, dbError("clone_source_file_query_failed", q), 500);
        while (q.next()) {
            CloneSourceFile f;
            f.id = q.value(0).toLongLong();
            f.fileId = q.value(1).toString();
            f.name = q.value(2).toString();
            f.size = q.value(3).toLongLong();
            f.sha256Client = nullable(q, 4);
            f.sha256Server = q.value(5).toString();
            f.chunkSize = q.value(6).toLongLong();
            f.chunkCnt = q.value(7).toInt();
            f.chunkFinCnt = q.value(8).toInt();
            f.status = q.value(9).toString();
            f.contentObjectId = q.value(10).toLongLong();
            f.hashScheme = q.value(11).toString();
            f.manifestState = q.value(12).toString();
            f.hasCrypto = q.value(13).toLongLong() != 0;
            files.append(f);
        }
    }
    for (const CloneSourceFile& f : files) {
        if (f.status != QLatin1String("F") || f.chunkFinCnt != f.chunkCnt || f.sha256Server.isEmpty())
            return fail(err, status, QStringLiteral("clone_source_file_not_ready"), 409);
    }
    if (files.size() != source.fileCnt)
        return fail(err, status, QStringLiteral("clone_source_file_count_mismatch"), 409);
    // Every clone writes the source's names anew; a source stored before names were held to the rule may carry
    // one that no new task may take.
    for (const CloneSourceFile& f : files) {
        if (!isAcceptableFileName(f.name))
            return fail(err, status, refuseFileName(f.name), 400);
    }

    QList<CloneSourcePolicy> policies;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "SELECT file_id, permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
            "valid_from, valid_until, recipient_scope, encryption_required, created_by, created_at, updated_at, "
            "revoked_at, approval_status, approval_request_id, approved_at, rejected_at FROM file_outbound_policy "
            "WHERE tenant_id=? AND task_id=? ORDER BY id"));
        q.addBindValue(source.tenantId);
        q.addBindValue(sourceTaskId);
        if (!q.exec())
            return fail(err, status, dbError("clone_source_policy_query_failed", q), 500);
        while (q.next()) {
            CloneSourcePolicy p;
            p.fileId = q.value(0).toString();
            p.permissionMode = q.value(1).toString();
            p.extractCodeHash = q.value(2).isNull() ? QVariant() : QVariant(q.value(2).toByteArray());
            p.extractCodeDisplay = q.value(3).toString();
            p.extractCountLimit = q.value(4).toInt();
            p.validFrom = nullable(q, 5);
            p.validUntil = nullable(q, 6);
            p.recipientScope = q.value(7).toString();
            p.encryptionRequired = q.value(8).toInt();
            p.createdBy = nullable(q, 9);
            p.createdAt = nullable(q, 10);
            p.updatedAt = nullable(q, 11);
            p.revokedAt = nullable(q, 12);
            p.approvalStatus = nullable(q, 13);
            p.approvalRequestId = nullable(q, 14);
            p.approvedAt = nullable(q, 15);
            p.rejectedAt = nullable(q, 16);
            policies.append(p);
        }
    }
    {
        VyrnModuleCapabilityService modules(config, db);
        for (const CloneSourcePolicy& p : policies) {
            if (p.encryptionRequired == 0)
                continue;
            QString reason;
            if (!modules.isModuleEnabled(source.tenantId, QStringLiteral("quantum_crypto"), &reason))
                return fail(err, status, reason.isEmpty() ? QStringLiteral("module_disabled") : reason, 409);
        }
    }

    const QJsonObject senderProfile = lookupUserOrgProfile(db, source.tenantId, source.srcUser);

    VyrnSecurityPipelineService pipeline(config, db);
    VyrnAntivirusService antivirus(config, db);
    VyrnContentLedgerService ledger(config, db);

    // The stored content must be there; only paths are resolved and tested, no byte is read.
    const QString sourceTenantKey = tenantKey(source.tenantId);
    for (const CloneSourceFile& f : files) {
        if (f.contentObjectId < 1)
            return fail(err, status, QStringLiteral("clone_source_content_object_missing"), 409);
        const QString fallback = f.hasCrypto ? taskCipherPath(config, nodeId, sourceTenantKey, sourceTaskId, f.fileId)
                                             : taskFinalPath(config, nodeId, sourceTenantKey, sourceTaskId, f.fileId);
        QString path, resolveErr;
        if (!resolveFileContentPath(db, f.id, {f.hasCrypto ? QStringLiteral("cipher") : QStringLiteral("final")},
                                    fallback, QString(), &path, nullptr, nullptr, &resolveErr)) {
            qWarning().noquote() << "clone source artifact resolution failed" << sourceTaskId << f.fileId << resolveErr;
            return fail(err, status, QStringLiteral("clone_source_artifact_unavailable"), 500);
        }
        if (!QFileInfo::exists(path))
            return fail(err, status,
                        f.hasCrypto ? QStringLiteral("clone_source_cipher_missing")
                                    : QStringLiteral("clone_source_final_missing"),
                        409);
        if (pipeline.isStageApplicable(source.id, f.id, QStringLiteral("virus"))) {
            QString scanErr;
            int scanStatus = 200;
            if (!antivirus.checkTaskFileScanAllowed(f.id, &scanErr, &scanStatus))
                return fail(err, status, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr,
                            scanStatus == 200 ? 500 : scanStatus);
        }
    }

    // Admission. The recipients left out are exactly those the write-out skips (the same exact comparison), so
    // nobody receives content that was not charged to their account.
    QJsonArray admittedRecipients;
    QList<qint64> users{source.creatorUserId};
    for (const CloneDeliveryRecipient& r : recipients) {
        if (r.username == source.dstUser)
            continue;
        admittedRecipients.append(QJsonObject{{QStringLiteral("userId"), QString::number(r.userId)},
                                              {QStringLiteral("username"), r.username}});
        users.append(r.userId);
    }
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    QJsonArray contents;
    QList<qint64> contentObjects;
    for (const CloneSourceFile& f : files) {
        contents.append(QJsonObject{{QStringLiteral("contentObjectId"), QString::number(f.contentObjectId)},
                                    {QStringLiteral("sha256"), f.sha256Server},
                                    {QStringLiteral("size"), static_cast<double>(f.size)}});
        contentObjects.append(f.contentObjectId);
    }
    const QString digest =
        cloneDeliveryDigest(QJsonObject{{QStringLiteral("operation"), QStringLiteral("clone_delivery")},
                                        {QStringLiteral("tenantId"), QString::number(source.tenantId)},
                                        {QStringLiteral("sourceTaskId"), sourceTaskId},
                                        {QStringLiteral("recipients"), admittedRecipients},
                                        {QStringLiteral("contents"), contents}});
    VyrnAccountStorageService accountStorage(config, db);
    const AccountQuotaAdmission admission = accountStorage.reserveObjects(
        source.tenantId, source.corpId, users, contentObjects, QStringLiteral("clone_delivery"),
        QStringLiteral("clone_delivery"), QStringLiteral("%1:%2").arg(sourceTaskId, digest),
        QStringLiteral("clone-delivery:%1:%2").arg(sourceTaskId, digest), digest, 3600);
    if (!admission.errorCode.isEmpty() || admission.reservationId.isEmpty()) {
        const QString code =
            admission.errorCode.isEmpty() ? QStringLiteral("account_quota_admission_failed") : admission.errorCode;
        const int codeStatus = code == QLatin1String("account_quota_exceeded") ? 507
                               : isAccountQuotaRefusal(code)                   ? 409
                                                                               : 500;
        return fail(err, status, code, codeStatus);
    }

    if (admission.reused) {
        if (admission.state != QLatin1String("committed"))
            return fail(err, status, QStringLiteral("account_quota_reservation_conflict"), 409);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT task_id, display_no, dst_user, COALESCE(dst_address,''), "
                                 "COALESCE(approval_payload_json,'') FROM task "
                                 "WHERE tenant_id=? AND account_quota_reservation_id=? ORDER BY id"));
        q.addBindValue(source.tenantId);
        q.addBindValue(admission.reservationId);
        if (!q.exec())
            return fail(err, status, dbError("clone_delivery_replay_lookup_failed", q), 500);
        QJsonArray deliveries;
        while (q.next()) {
            const QString dstUser = q.value(2).toString();
            QString dst = dstUser;
            const QJsonArray stored =
                parseJsonObjectText(q.value(4).toString()).value(QStringLiteral("recipients")).toArray();
            if (!stored.isEmpty()) {
                const QJsonValue first = stored.at(0).toObject().value(QStringLiteral("dst"));
                if (first.isString() && !first.toString().isEmpty())
                    dst = first.toString();
            }
            deliveries.append(
                deliveryJson(q.value(0).toString(), q.value(1).toString(), dst, dstUser, q.value(3).toString()));
        }
        if (deliveries.size() != admittedRecipients.size())
            return fail(err, status, QStringLiteral("account_quota_reservation_conflict"), 409);
        return QJsonObject{{QStringLiteral("sourceTaskId"), sourceTaskId},
                           {QStringLiteral("deliveries"), deliveries},
                           {QStringLiteral("deliveryCount"), deliveries.size()},
                           {QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(admission)}};
    }

    AccountQuotaReservationGuard guard(&accountStorage, admission.reservationId);
    const VyrnStatementJournalInMemory journalInMemory(db);
    {
        QString beginErr;
        if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("clone_delivery_tx_begin_failed"), 3))
            return fail(err, status, beginErr, 500);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    CloneDeliveryWrite write;
    write.source = &source;
    write.files = &files;
    write.policies = &policies;
    write.senderProfile = senderProfile;
    write.reservationId = admission.reservationId;
    write.now = now;
    write.pipeline = &pipeline;
    write.antivirus = &antivirus;
    write.ledger = &ledger;
    ClonePlanShared planShared;
    write.planShared = &planShared;
    CloneLedgerModule ledgerModule;
    write.ledgerModule = &ledgerModule;
    CloneFirstDelivery firstDelivery;
    write.firstDelivery = &firstDelivery;
    QJsonArray deliveries;
    for (const CloneDeliveryRecipient& r : recipients) {
        if (r.username == source.dstUser)
            continue;
        write.recipient = &r;
        QJsonObject delivery;
        QString writeErr;
        int writeStatus = 500;
        if (!writeClonedDelivery(*this, write, &delivery, &writeErr, &writeStatus))
            return fail(err, status, writeErr, writeStatus);
        deliveries.append(delivery);
    }
    {
        QString commitErr;
        if (!accountStorage.commitReservation(admission.reservationId, QStringLiteral("clone_delivery_committed"),
                                              &commitErr)) {
            rollbackTransaction(db);
            return fail(err, status, commitErr, 500);
        }
    }
    // The commit waits for the disk as ever. A clone of many files to many recipients writes thousands of pages and
    // its commit leaves the log at the checkpoint threshold: copying the log into the database file is then left to
    // the background flusher instead of the reply waiting for it. The connection checkpoints by itself again after.
    bool checkpointDue = false;
    {
        VyrnCheckpointHold hold(db);
        if (!db.commit()) {
            const QString commitErr = sqliteErrorText(db.lastError());
            rollbackTransaction(db);
            return fail(err, status, QStringLiteral("clone_delivery_tx_commit_failed:%1").arg(commitErr), 500);
        }
        checkpointDue = hold.release();
    }
    guard.dismiss();
    if (checkpointDue)
        vyrnScheduleLogSync(db.databaseName(), true);
    return QJsonObject{{QStringLiteral("sourceTaskId"), sourceTaskId},
                       {QStringLiteral("deliveries"), deliveries},
                       {QStringLiteral("deliveryCount"), deliveries.size()},
                       {QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(admission)}};
}
