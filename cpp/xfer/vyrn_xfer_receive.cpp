// The receiving node's half of a transfer request: the checks of the request, the two reservations, and the one
// write transaction that creates the receive task.
//
// Everything that can refuse the request runs before anything is written: the members, the tenant and the
// receiving user, the files and policies, and the crypto envelopes, whose key-service unwrap also happens here so
// that the write lock is never held across a key-service call. Then the account quota and the storage are
// reserved (each in its reserving service's own transaction), the chunk directories are made, and the task is
// written in one write transaction that repeats the look-up of an earlier receive task, so that two
// identical requests arriving together make one task. The guards give both reservations back on every failure
// after they were taken.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "core/vyrn_out_of_space.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_row_statements.h"
#include "db/vyrn_sql_forms.h"
#include "db/vyrn_statement_journal.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "storage/vyrn_task_content_registration.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_clone.h"
#include "task/vyrn_task_crypto.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cerrno>
#include <limits>
#include <optional>

namespace
{

constexpr char kLookupTask[] =
    "SELECT id, COALESCE(display_no,''), COALESCE(storage_reservation_id,''), "
    "COALESCE(account_quota_reservation_id,''), status, COALESCE(error_code,''), cancelled_at IS NOT NULL, "
    "COALESCE(storage_block_code,'') FROM task WHERE src_node=? AND tenant_id=? AND task_id=? ORDER BY id LIMIT 1";
constexpr char kTenantForCorp[] = "SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 ORDER BY id LIMIT 1";
constexpr char kNodeVisible[] =
    "SELECT 1 FROM tenant_node_visibility WHERE tenant_id=? AND node_id=? AND visible=1 LIMIT 1";
constexpr char kUserByName[] = "SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1";
constexpr char kStoragePolicy[] =
    "SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days "
    "FROM tenant_storage_policy WHERE tenant_id=? LIMIT 1";
// The tenant's own row first, else the corporation's row without a tenant.
constexpr char kArchivePolicy[] =
    "SELECT enabled, archive_cross_node_sends FROM file_archive_policy WHERE tenant_id=? OR "
    "(tenant_id IS NULL AND corp_id=?) ORDER BY CASE WHEN tenant_id=? THEN 0 ELSE 1 END LIMIT 1";
constexpr char kInsertTask[] =
    "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, creator_user_id, "
    "src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, approval_payload_json, "
    "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
    "retention_snapshot_at, storage_reservation_id, account_quota_reservation_id, created_at, updated_at) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'X', 'W', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";
constexpr char kInsertRecipient[] =
    "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, dst_address, "
    "display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, created_at) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)";
constexpr char kInsertFiles[] =
    "INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
    "chunk_bitmap, hash_scheme, stage, status, created_at, updated_at, " VYRN_TASK_FILE_LEDGER_COLUMNS ") VALUES";
constexpr char kFileRow[] = "(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 'X', 'W', ?, ?, ?, ?, ?, ?, ?, ?)";
// What every received file is hashed as.
constexpr char kReceivedHashScheme[] = "whole-sha256-v0";
constexpr char kInsertPolicy[] =
    "INSERT INTO file_outbound_policy(corp_id, tenant_id, task_id, policy_id, file_id, permission_mode, "
    "extract_code_hash, extract_code_display, extract_count_limit, extract_count_used, valid_from, valid_until, "
    "revoked_at, approved_at, rejected_at, recipient_scope, watermark_required, encryption_required, created_by, "
    "created_at, updated_at, approval_status, approval_request_id) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, NULL)";

// An INSERT of `rows` rows: the head ending in VALUES, then the row's placeholders that many times.
// Tries of the write begin for the receive transaction.
constexpr int kReceiveBeginAttempts = 8;

const QString kYvok = QStringLiteral("yvok");
const QString kXqmClient = QStringLiteral("xqm-client");
const QString kNone = QStringLiteral("none");

QString textMember(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

// size and chunkSize also accept a decimal text.
qint64 generalInt64(const QJsonValue& v)
{
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!(d >= -9.2e18 && d <= 9.2e18))
            return 0;
        return qint64(d);
    }
    return 0;
}

bool isLowerHex(const QString& text)
{
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

bool isLowerSha256(const QString& text)
{
    return text.size() == 64 && isLowerHex(text);
}

QVariant nullableTime(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType(QMetaType::LongLong));
}

QJsonArray capabilityList()
{
    return QJsonArray{QString::fromLatin1(kStorageAdmissionCapability), QString::fromLatin1(kAccountQuotaCapability)};
}

QString driverText(const QSqlQuery& q)
{
    return sqliteErrorText(q.lastError());
}

void rollbackQuietly(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// A null text as an empty text, not as NULL (as bindAll binds it).
QString wholeText(const QString& text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

// Binds in order; a null text is bound as an empty text, not as NULL.
void bindAll(VyrnStatement& q, const QVariantList& values)
{
    for (const QVariant& v : values) {
        if (v.typeId() == QMetaType::QString && v.toString().isNull())
            q->addBindValue(QString(QLatin1String("")));
        else
            q->addBindValue(v);
    }
}

// A stored receive task of the same transfer.
struct StoredReceiveTask {
    qint64 id = 0;
    QString displayNo;
    QString storageReservationId;
    QString accountQuotaReservationId;
    QString status;
    QString errorCode;
    bool cancelled = false;
    // Set when the task ended waiting for storage: its delivered content is gone, it cannot go on from here.
    QString storageBlockCode;
};

// The look-up of steps before and inside the transaction; nullopt with the code when the query failed.
bool findReceiveTask(const QSqlDatabase& db, const QString& srcNode, qint64 tenantId, const QString& taskId,
                     std::optional<StoredReceiveTask>* out, QString* err)
{
    VyrnStatement q(db, QString::fromLatin1(kLookupTask));
    q->addBindValue(srcNode);
    q->addBindValue(tenantId);
    q->addBindValue(taskId);
    if (!q.isPrepared() || !q->exec()) {
        *err = QStringLiteral("xfer_req_lookup_failed:") + driverText(q.query());
        return false;
    }
    out->reset();
    if (q->next()) {
        StoredReceiveTask t;
        t.id = q->value(0).toLongLong();
        t.displayNo = q->value(1).toString();
        t.storageReservationId = q->value(2).toString();
        t.accountQuotaReservationId = q->value(3).toString();
        t.status = q->value(4).toString();
        t.errorCode = q->value(5).toString();
        t.cancelled = q->value(6).toBool();
        t.storageBlockCode = q->value(7).toString();
        *out = t;
    }
    return true;
}

QJsonObject answerExisting(const StoredReceiveTask& t, const QString& taskId, QString* err, int* status)
{
    if (t.storageReservationId.isEmpty())
        return refuseJson(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    if (t.accountQuotaReservationId.isEmpty())
        return refuseJson(err, status, QStringLiteral("peer_account_quota_unsupported"), 409);
    return QJsonObject{{"taskId", taskId},
                       {"displayNo", t.displayNo},
                       {"existing", true},
                       {"capabilities", capabilityList()},
                       {"storageReservationId", t.storageReservationId},
                       {"accountQuotaReservationId", t.accountQuotaReservationId},
                       // Where the receiving side stands, for a sender that asks about an offer it made.
                       {"receiveStatus", t.cancelled ? QStringLiteral("C") : t.status},
                       {"receiveErrorCode", t.errorCode}};
}

// Releases the storage reservation unless the request committed (or the reservation is another request's).
class XferStorageReservationGuard
{
  public:
    XferStorageReservationGuard(VyrnStorageControlService* service, QString reservationId)
        : service(service), reservationId(std::move(reservationId))
    {
    }
    ~XferStorageReservationGuard()
    {
        if (!committed && !reservationId.isEmpty())
            service->releaseReservation(reservationId, QStringLiteral("cross_node_request_not_committed"));
    }
    XferStorageReservationGuard(const XferStorageReservationGuard&) = delete;
    XferStorageReservationGuard& operator=(const XferStorageReservationGuard&) = delete;
    bool committed = false;

  private:
    VyrnStorageControlService* service;
    QString reservationId;
};

}  // namespace

// Everything the transaction writes, worked out before it starts.
struct XferReceiveFile {
    QString fileId;
    QString name;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
    QString sha256;
    bool hasEnvelope = false;
    VyrnCryptoFileMeta meta;
    QString cipherRelPath;
};

struct XferReceivePolicy {
    QString fileId;
    QString permissionMode;
    QByteArray extractCodeHash;
    QString extractCodeDisplay;
    int extractCountLimit = 0;
    qint64 validFrom = 0, validUntil = 0, revokedAt = 0, approvedAt = 0, rejectedAt = 0;
    QString recipientScope;
    bool encryptionRequired = false;
    QString approvalStatus;
};

struct XferReceivePlan {
    QString srcNode, corpId, taskId, displayNo, srcUser, dstUser, dstType, dstAddress, subject;
    qint64 tenantId = 0;
    qint64 userId = 0;
    qint64 totalSize = 0;
    QString approvalPayloadJson;
    QString recipientDisplayText, recipientDepartment, recipientTitle, recipientSource;
    QList<XferReceiveFile> files;
    QList<XferReceivePolicy> policies;
    QJsonArray fileList;
    int incompleteDays = 1, pendingDays = 7, completedDays = 7, capacityWaitDays = 7;
    qint64 now = 0;
    QString storageReservationId, accountQuotaReservationId;
    QSet<QString> checkedChunkLocators;  // inside the data root, checked before the write transaction
};

bool isOutboundPermissionMode(const QString& mode)
{
    return mode == QLatin1String("download") || mode == QLatin1String("previewOnly") ||
           mode == QLatin1String("disabled");
}

qint64 jsonInt64(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    if (value.isDouble())
        return value.toInteger();
    return 0;
}

QByteArray base64Field(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return {};
    return QByteArray::fromBase64(v.toString().toLatin1());
}

StorageError receiverStorageError(const StorageError& error)
{
    StorageError out = error;
    if (out.code == QLatin1String("source_storage_space_insufficient")) {
        out.code = QStringLiteral("target_storage_space_insufficient");
        out.message = storageErrorUserMessage(out.code);
    }
    return out;
}

qint64 tenantIdForCorp(const QSqlDatabase& db, const QString& corpId, QString* err)
{
    VyrnStatement q(db, QString::fromLatin1(kTenantForCorp));
    q->addBindValue(corpId);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:") + driverText(q.query());
        return 0;
    }
    if (!q->next()) {
        if (err)
            *err = QStringLiteral("tenant_not_found");
        return 0;
    }
    return q->value(0).toLongLong();
}

bool isNodeVisibleToTenant(const QSqlDatabase& db, const VyrnConfig& config, qint64 tenantId, const QString& nodeId,
                           QString* err)
{
    if (config.tenant.mode != QLatin1String("multi") || nodeId == config.nodeId)
        return true;
    VyrnStatement q(db, QString::fromLatin1(kNodeVisible));
    q->addBindValue(tenantId);
    q->addBindValue(nodeId);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("tenant_node_visibility_lookup_failed:") + driverText(q.query());
        return false;
    }
    if (!q->next()) {
        if (err)
            *err = QStringLiteral("tenant_node_not_visible");
        return false;
    }
    return true;
}

QString xferRequestDigest(const QString& srcNode, const QString& corpId, qint64 tenantId, const QString& taskId,
                          qint64 dstUserId, const QJsonArray& files)
{
    // A JSON object serialises its keys in sorted order.
    const QJsonObject identity{{"operation", "cross_node_receive"},
                               {"srcNode", srcNode},
                               {"corpId", corpId},
                               {"tenantId", QString::number(tenantId)},
                               {"taskId", taskId},
                               {"dstUserId", QString::number(dstUserId)},
                               {"files", files}};
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(identity).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

qint64 VyrnXferService::destinationUserId(qint64 tenantId, const QString& username, QString* err) const
{
    VyrnStatement q(db, QString::fromLatin1(kUserByName));
    q->addBindValue(tenantId);
    q->addBindValue(username);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("user_lookup_failed:") + driverText(q.query());
        return 0;
    }
    if (!q->next()) {
        if (err)
            *err = QStringLiteral("dst_user_not_found");
        return 0;
    }
    return q->value(0).toLongLong();
}

bool VyrnXferService::createReceiveChunkDirs(const QString& srcNode, qint64 tenantId, const QString& taskId,
                                             const QJsonArray& fileList, QString* err) const
{
    const QString tenant = tenantKey(tenantId);
    for (const QJsonValue& entry : fileList) {
        const QString dir = QDir(taskFileStorageDir(config, srcNode, tenant, taskId,
                                                    textMember(entry.toObject(), QStringLiteral("fileId"))))
                                .filePath(QStringLiteral("chunk"));
        if (!QDir().mkpath(dir)) {
            // No room (or no file node) on this node's data volume is a storage refusal the sender waits on; any
            // other failure names no server path in the answer, only in the log.
            const int dirErrno = errno;
            if (writeFailedForSpace(dirErrno, dir, 1)) {
                const StorageError refusal = makeStorageError(QStringLiteral("target_storage_space_insufficient"),
                                                              QStringLiteral("data"), 0, 0, true, 0);
                if (err)
                    *err = refusal.code;
                return false;
            }
            qWarning("receive chunk folder not made for task %s: %s", qUtf8Printable(taskId), qUtf8Printable(dir));
            if (err)
                *err = QStringLiteral("xfer_chunk_dir_create_failed");
            return false;
        }
    }
    return true;
}

namespace
{

bool refused(QString* err, int* status, const QString& code, int codeStatus)
{
    refuseJson(err, status, code, codeStatus);
    return false;
}

// What the request's file list adds up to, beside the plan's files.
struct ReceiveFileTotals {
    qint64 totalChunks = 0;
    bool anyEnvelope = false;
    QSet<QString> fileIds;
};

void readXferRequestMembers(const QJsonObject& body, XferReceivePlan* plan)
{
    plan->srcNode = textMember(body, QStringLiteral("srcNode"));
    plan->corpId = textMember(body, QStringLiteral("corpId"));
    plan->taskId = textMember(body, QStringLiteral("taskId"));
    plan->displayNo = textMember(body, QStringLiteral("displayNo"));
    plan->srcUser = textMember(body, QStringLiteral("srcUser"));
    plan->dstUser = textMember(body, QStringLiteral("dstUser"));
    plan->dstType = textMember(body, QStringLiteral("dstType"));
    if (plan->dstType.isEmpty())
        plan->dstType = QStringLiteral("user");
    plan->dstAddress = textMember(body, QStringLiteral("dstAddress"));
    plan->subject = textMember(body, QStringLiteral("subject"));
    plan->fileList = body.value(QStringLiteral("fileList")).toArray();
}

// The request itself. The source must be the authenticated peer, letter case included.
bool checkXferRequest(const VyrnConfig& config, const QString& peerNodeId, const QJsonValue& capabilities,
                      XferReceivePlan* plan, QString* err, int* status)
{
    if (plan->srcNode.isEmpty() || plan->srcNode != peerNodeId || plan->corpId.isEmpty() || plan->taskId.isEmpty() ||
        plan->dstUser.isEmpty() || plan->fileList.isEmpty() || !isIdentifierToken(plan->srcNode) ||
        !isIdentifierToken(plan->corpId) || !isIdentifierToken(plan->taskId))
        return refused(err, status, QStringLiteral("bad_xfer_req"), 400);
    if (!hasStorageAdmissionCapability(capabilities))
        return refused(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    if (!hasAccountQuotaCapability(capabilities))
        return refused(err, status, QStringLiteral("peer_account_quota_unsupported"), 409);
    // A node without storage admission receives no transfers.
    if (!storageAdmissionEnabled(config))
        return refused(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    if (config.tenant.mode == QLatin1String("single") && plan->corpId != config.tenant.corpId)
        return refused(err, status, QStringLiteral("forbidden"), 403);
    if (plan->dstType != QLatin1String("user"))
        return refused(err, status, QStringLiteral("unsupported_dst_type"), 409);
    if (plan->dstAddress.isEmpty())
        plan->dstAddress = QStringLiteral("%1@%2").arg(plan->dstUser, config.nodeId);
    return true;
}

// The tenant of the corporation, whether the peer is visible to it, and the receiving user.
bool resolveReceivingUser(const VyrnXferService& service, const VyrnConfig& config, const QSqlDatabase& db,
                          const QString& peerNodeId, XferReceivePlan* plan, QString* err, int* status)
{
    QString code;
    plan->tenantId = tenantIdForCorp(db, plan->corpId, &code);
    if (plan->tenantId == 0)
        return refused(err, status, code, code == QLatin1String("tenant_not_found") ? 404 : 500);
    if (!isNodeVisibleToTenant(db, config, plan->tenantId, peerNodeId, &code))
        return refused(err, status, code,
                       code.startsWith(QLatin1String("tenant_node_visibility_lookup_failed")) ? 500 : 403);
    plan->userId = service.destinationUserId(plan->tenantId, plan->dstUser, &code);
    if (plan->userId == 0)
        return refused(err, status, code, 404);
    return true;
}

// The recipient entry of the receiving user on this node, with its organisation snapshot.
bool matchReceivingRecipient(const QJsonArray& recipients, const QString& nodeId, XferReceivePlan* plan,
                             QString* err, int* status)
{
    bool matched = false;
    bool departmentGiven = false, titleGiven = false;
    for (const QJsonValue& value : recipients) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        const QString user = (entry.contains(QStringLiteral("username")) ? textMember(entry, QStringLiteral("username"))
                                                                         : textMember(entry, QStringLiteral("dstUser")))
                                 .trimmed();
        const QString node = (entry.contains(QStringLiteral("dstNode")) ? textMember(entry, QStringLiteral("dstNode"))
                                                                        : textMember(entry, QStringLiteral("node")))
                                 .trimmed();
        if (user.compare(plan->dstUser, Qt::CaseInsensitive) != 0 || node.compare(nodeId, Qt::CaseInsensitive) != 0)
            continue;
        matched = true;
        const QJsonObject org = entry.value(QStringLiteral("organizationInfo")).toObject();
        plan->recipientDisplayText =
            (entry.contains(QStringLiteral("displayText")) ? textMember(entry, QStringLiteral("displayText"))
                                                           : textMember(entry, QStringLiteral("dstDisplayText")))
                .trimmed();
        plan->recipientSource = textMember(org, QStringLiteral("source")).trimmed();
        if (plan->recipientSource.isEmpty())
            plan->recipientSource = QStringLiteral("snapshot");
        if (org.contains(QStringLiteral("department")))
            plan->recipientDepartment = textMember(org, QStringLiteral("department"));
        else if (entry.contains(QStringLiteral("department")))
            plan->recipientDepartment = textMember(entry, QStringLiteral("department"));
        else
            plan->recipientDepartment = textMember(entry, QStringLiteral("departmentPath"));
        plan->recipientDepartment = plan->recipientDepartment.trimmed();
        if (org.contains(QStringLiteral("title")))
            plan->recipientTitle = textMember(org, QStringLiteral("title"));
        else if (entry.contains(QStringLiteral("title")))
            plan->recipientTitle = textMember(entry, QStringLiteral("title"));
        else
            plan->recipientTitle = textMember(entry, QStringLiteral("titleName"));
        plan->recipientTitle = plan->recipientTitle.trimmed();
        // Given means the key is there, whatever its value.
        departmentGiven = org.contains(QStringLiteral("department")) || entry.contains(QStringLiteral("department")) ||
                          entry.contains(QStringLiteral("departmentPath"));
        titleGiven = org.contains(QStringLiteral("title")) || entry.contains(QStringLiteral("title")) ||
                     entry.contains(QStringLiteral("titleName"));
        break;
    }
    const bool snapshot = plan->recipientSource == QLatin1String("snapshot");
    if (!matched || plan->recipientDisplayText.isEmpty() || (snapshot && (!departmentGiven || !titleGiven)))
        return refused(err, status, QStringLiteral("xfer_recipient_snapshot_required"), 409);
    if (!snapshot && plan->recipientSource != QLatin1String("not_retained"))
        return refused(err, status, QStringLiteral("xfer_recipient_snapshot_source_invalid"), 409);
    if (!snapshot) {
        plan->recipientDepartment.clear();
        plan->recipientTitle.clear();
    }
    return true;
}

// Files. A repeated id would share one storage directory, and a chunk count that does not follow from the size
// would make the bitmap and the last chunk's length meaningless: both are refused.
bool readReceiveFiles(const VyrnConfig& config, XferReceivePlan* plan, ReceiveFileTotals* totals, QString* err,
                      int* status)
{
    const qint64 maxChunkCount = qMax(1, config.transfer.maxChunkCount);
    for (const QJsonValue& value : std::as_const(plan->fileList)) {
        const QJsonObject entry = value.toObject();
        XferReceiveFile file;
        file.fileId = textMember(entry, QStringLiteral("fileId"));
        file.name = textMember(entry, QStringLiteral("name"));
        file.size = generalInt64(entry.value(QStringLiteral("size")));
        file.chunkSize = generalInt64(entry.value(QStringLiteral("chunkSize")));
        const QJsonValue cnt = entry.value(QStringLiteral("chunkCnt"));
        const double cntValue = cnt.isDouble() ? cnt.toDouble() : 0;
        file.chunkCnt = cntValue >= 1 && cntValue <= double(std::numeric_limits<int>::max()) ? int(cntValue) : 0;
        file.sha256 = textMember(entry, QStringLiteral("sha256"));
        bool ok = isIdentifierToken(file.fileId) && !file.name.isEmpty() && file.size >= 1 && file.chunkSize >= 1 &&
                  file.chunkCnt >= 1 && isLowerSha256(file.sha256) && !totals->fileIds.contains(file.fileId);
        if (ok) {
            const qint64 expectedChunks = (file.size - 1) / file.chunkSize + 1;
            ok = file.chunkCnt == expectedChunks && file.chunkCnt <= maxChunkCount;
        }
        if (ok)
            ok = plan->totalSize <= std::numeric_limits<qint64>::max() - file.size &&
                 totals->totalChunks <= std::numeric_limits<qint64>::max() - file.chunkCnt;
        if (!ok)
            return refused(err, status, QStringLiteral("bad_xfer_file"), 400);
        // A peer's names are held to this node's own rule: a name that would hide part of itself or read in
        // another order than it is stored never reaches a recipient here.
        if (!isAcceptableFileName(file.name))
            return refused(err, status, QStringLiteral("bad_xfer_file_name"), 400);
        plan->totalSize += file.size;
        totals->totalChunks += file.chunkCnt;
        totals->fileIds.insert(file.fileId);
        file.hasEnvelope = entry.contains(QStringLiteral("cryptoEnvelope"));
        totals->anyEnvelope = totals->anyEnvelope || file.hasEnvelope;
        plan->files << file;
    }
    return true;
}

// The sender's outbound policies, each naming no file or one of the request's.
bool readReceivePolicies(const QJsonArray& policies, const QSet<QString>& fileIds, XferReceivePlan* plan,
                         QString* err, int* status)
{
    if (policies.size() > kXferMaxPolicies)
        return refused(err, status, QStringLiteral("bad_xfer_policy"), 400);
    for (const QJsonValue& value : policies) {
        const QJsonObject entry = value.toObject();
        XferReceivePolicy policy;
        policy.fileId = textMember(entry, QStringLiteral("fileId"));
        policy.permissionMode = textMember(entry, QStringLiteral("permissionMode"));
        if (policy.permissionMode.isEmpty())
            policy.permissionMode = QStringLiteral("download");
        const QString hashHex = textMember(entry, QStringLiteral("extractCodeHashHex"));
        policy.validFrom = jsonInt64(entry.value(QStringLiteral("validFrom")));
        policy.validUntil = jsonInt64(entry.value(QStringLiteral("validUntil")));
        policy.revokedAt = jsonInt64(entry.value(QStringLiteral("revokedAt")));
        policy.approvedAt = jsonInt64(entry.value(QStringLiteral("approvedAt")));
        policy.rejectedAt = jsonInt64(entry.value(QStringLiteral("rejectedAt")));
        const bool ok =
            (policy.fileId.isEmpty() || (isIdentifierToken(policy.fileId) && fileIds.contains(policy.fileId))) &&
            isOutboundPermissionMode(policy.permissionMode) && hashHex.size() % 2 == 0 && isLowerHex(hashHex) &&
            policy.validFrom >= 0 && policy.validUntil >= 0 && policy.revokedAt >= 0 && policy.approvedAt >= 0 &&
            policy.rejectedAt >= 0;
        if (!ok)
            return refused(err, status, QStringLiteral("bad_xfer_policy"), 400);
        policy.extractCodeHash = QByteArray::fromHex(hashHex.toLatin1());
        policy.extractCodeDisplay = textMember(entry, QStringLiteral("extractCodeDisplay"));
        policy.extractCountLimit = entry.value(QStringLiteral("extractCountLimit")).toInt();
        policy.recipientScope = entry.contains(QStringLiteral("recipientScope"))
                                    ? textMember(entry, QStringLiteral("recipientScope"))
                                    : QStringLiteral("{}");
        policy.encryptionRequired = entry.value(QStringLiteral("encryptionRequired")).toBool();
        policy.approvalStatus = textMember(entry, QStringLiteral("approvalStatus"));
        if (policy.approvalStatus.isEmpty())
            policy.approvalStatus = QStringLiteral("approved");
        plan->policies << policy;
    }
    return true;
}

// The tenant's storage days, and whether its archive keeps the sends that cross nodes.
bool readReceiveTenantPolicies(const QSqlDatabase& db, XferReceivePlan* plan, bool* archiving, QString* err,
                               int* status)
{
    {
        VyrnStatement q(db, QString::fromLatin1(kStoragePolicy));
        q->addBindValue(plan->tenantId);
        if (!q.isPrepared() || !q->exec())
            return refused(err, status, QStringLiteral("storage_policy_lookup_failed:") + driverText(q.query()), 500);
        if (!q->next())
            return refused(err, status, QStringLiteral("storage_policy_missing"), 500);
        plan->incompleteDays = q->value(0).toInt();
        plan->pendingDays = q->value(1).toInt();
        plan->completedDays = q->value(2).toInt();
        plan->capacityWaitDays = q->value(3).toInt();
    }
    VyrnStatement q(db, QString::fromLatin1(kArchivePolicy));
    q->addBindValue(plan->tenantId);
    q->addBindValue(plan->corpId);
    q->addBindValue(plan->tenantId);
    if (!q.isPrepared() || !q->exec())
        return refused(err, status, QStringLiteral("archive_policy_query_failed:") + driverText(q.query()), 500);
    if (q->next())
        *archiving = q->value(0).toLongLong() != 0 && q->value(1).toLongLong() != 0;
    return true;
}

// Crypto envelopes, with any key-service unwrap, before the write lock is taken.
bool openReceiveEnvelopes(const VyrnXferService& service, const VyrnConfig& config, const QSqlDatabase& db,
                          XferReceivePlan* plan, QString* err, int* status)
{
    QString code;
    for (int i = 0; i < plan->files.size(); ++i) {
        XferReceiveFile& file = plan->files[i];
        if (!file.hasEnvelope)
            continue;
        const QJsonObject entry = plan->fileList.at(i).toObject();
        if (jsonInt64(entry.value(QStringLiteral("cryptoEnvelopeVersion"))) != 1 ||
            !VyrnXferService::parseCryptoEnvelope(entry.value(QStringLiteral("cryptoEnvelope")).toObject(),
                                                  &file.meta, &file.cipherRelPath))
            return refused(err, status, QStringLiteral("bad_xfer_crypto_envelope"), 400);
        if ((file.meta.actualProvider == kXqmClient || file.meta.provider == kXqmClient) &&
            !VyrnModuleCapabilityService(config, db).isModuleEnabled(plan->tenantId, QStringLiteral("quantum_crypto")))
            return refused(err, status, QStringLiteral("receiver_quantum_crypto_not_authorized"), 409);
        if (!service.resolveReceiverCrypto(plan->taskId, file.fileId, &file.meta, &code))
            return refused(err, status, code, 500);
        const QString expected =
            file.meta.fallbackProvider == kNone ? QStringLiteral("xqm") : QStringLiteral("receiver_fallback_envelope");
        if (file.meta.providerStatus != expected && file.meta.fallbackReason.isEmpty())
            file.meta.fallbackReason = QStringLiteral("receiver_fallback_envelope_pending");
    }
    return true;
}

// The approval payload keeps the sender's texts and the matched recipient's display text.
QString receiveApprovalPayload(const QJsonObject& body, const XferReceivePlan& plan, const QJsonArray& recipients)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"srcDisplayText", textMember(body, QStringLiteral("srcDisplayText"))},
                                  {"srcUsername", textMember(body, QStringLiteral("srcUsername"))},
                                  {"srcName", textMember(body, QStringLiteral("srcName"))},
                                  {"srcDepartment", textMember(body, QStringLiteral("srcDepartment"))},
                                  {"srcTitle", textMember(body, QStringLiteral("srcTitle"))},
                                  {"dstDisplayText", plan.recipientDisplayText},
                                  {"recipients", recipients}})
            .toJson(QJsonDocument::Compact));
}

// An account admission that did not reserve; one without a code still refuses, as an empty id admits nothing.
QJsonObject refuseReceiveQuota(const AccountQuotaAdmission& admission, QString* err, int* status)
{
    const QString quotaCode =
        admission.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : admission.errorCode;
    const int quotaStatus = quotaCode.section(QLatin1Char(':'), 0, 0) == QLatin1String("account_quota_exceeded")
                                ? 507
                                : (isAccountQuotaRefusal(quotaCode) ? 409 : 500);
    return refuseJson(err, status, quotaCode, quotaStatus);
}

StorageAdmissionRequest receiveAdmission(const XferReceivePlan& plan, const ReceiveFileTotals& totals,
                                         bool archiving)
{
    StorageAdmissionRequest request;
    request.operationType = QStringLiteral("cross_node_receive");
    request.payloadBytes = plan.totalSize;
    request.metadataBytes = 0;
    request.fileCount = int(qMin<qint64>(plan.files.size(), std::numeric_limits<int>::max()));
    request.chunkCount = int(qMin<qint64>(totals.totalChunks, std::numeric_limits<int>::max()));
    request.extraDataCopy = totals.anyEnvelope;
    request.includeArchive = archiving;
    request.archiveExtraCopy = totals.anyEnvelope && archiving;
    return request;
}

// The files' ledger locators checked against the data root outside the lock; the registration checks the text of
// each and looks at the file system again only for one missing here.
QSet<QString> checkedReceiveChunkLocators(const VyrnConfig& config, const XferReceivePlan& plan)
{
    QStringList fileIds;
    fileIds.reserve(plan.files.size());
    for (const XferReceiveFile& file : std::as_const(plan.files))
        fileIds.append(file.fileId);
    return insideChunkLocators(config, plan.srcNode, plan.tenantId, plan.taskId, fileIds);
}

}  // namespace

QJsonObject VyrnXferService::xferReq(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    XferReceivePlan plan;
    readXferRequestMembers(body, &plan);
    const QJsonArray recipients = body.value(QStringLiteral("recipients")).toArray();
    if (!checkXferRequest(config, peerNodeId, body.value(QStringLiteral("capabilities")), &plan, err, status) ||
        !resolveReceivingUser(*this, config, db, peerNodeId, &plan, err, status) ||
        !matchReceivingRecipient(recipients, config.nodeId, &plan, err, status))
        return {};

    // A transfer received before is answered from its task; the new request is not looked at any further.
    QString code;
    std::optional<StoredReceiveTask> stored;
    if (!findReceiveTask(db, plan.srcNode, plan.tenantId, plan.taskId, &stored, &code))
        return refuseJson(err, status, code, 500);
    if (stored) {
        // An offer of a transfer this node gave up is the sender's retry: the pull starts again where it stopped.
        // A sender that only asks where the transfer stands changes nothing.
        if (stored->status == QLatin1String("E") && !stored->cancelled && stored->storageBlockCode.isEmpty() &&
            !body.value(QStringLiteral("stateCheck")).toBool()) {
            if (!resumeGivenUpReceive(stored->id, &code))
                return refuseJson(err, status, code, isAccountQuotaRefusal(code) ? 409 : 500);
            stored->status = QStringLiteral("W");
            stored->errorCode.clear();
        }
        return answerExisting(*stored, plan.taskId, err, status);
    }

    ReceiveFileTotals totals;
    bool archiving = false;
    if (!readReceiveFiles(config, &plan, &totals, err, status) ||
        !readReceivePolicies(body.value(QStringLiteral("fileOutboundPolicies")).toArray(), totals.fileIds, &plan, err,
                             status))
        return {};
    // One "now" for every time column of the request.
    plan.now = QDateTime::currentSecsSinceEpoch();
    if (!readReceiveTenantPolicies(db, &plan, &archiving, err, status) ||
        !openReceiveEnvelopes(*this, config, db, &plan, err, status))
        return {};
    plan.approvalPayloadJson = receiveApprovalPayload(body, plan, recipients);
    if (plan.displayNo.isEmpty())
        plan.displayNo = plan.taskId.size() > 6 ? plan.taskId.right(6) : plan.taskId;

    // Account quota of the receiving user, then storage, each in its own transaction.
    const qint64 lifetime = qint64(plan.capacityWaitDays) * 86400;
    // An offer refused earlier (for storage, say) gave its reservation back; the sender's next offer of the same
    // task is a new attempt with a key of its own, while a repeated offer of a live attempt replays it.
    VyrnAccountStorageService accounts(config, db);
    QString idempotencyKey;
    if (!accounts.nextAttemptKey(plan.tenantId, QStringLiteral("cross_node_receive"),
                                 QStringLiteral("xfer-receive:%1:%2:%3").arg(peerNodeId, plan.corpId, plan.taskId),
                                 &idempotencyKey, &code))
        return refuseJson(err, status, code, 500);
    const AccountQuotaAdmission admission = accounts.reserve(
        plan.tenantId, plan.corpId, QMap<qint64, qint64>{{plan.userId, plan.totalSize}},
        QStringLiteral("cross_node_receive"), QStringLiteral("node_transfer"), plan.taskId, idempotencyKey,
        xferRequestDigest(plan.srcNode, plan.corpId, plan.tenantId, plan.taskId, plan.userId, plan.fileList), lifetime);
    if (!admission.errorCode.isEmpty() || admission.reservationId.isEmpty())
        return refuseReceiveQuota(admission, err, status);
    AccountQuotaReservationGuard quotaGuard(&accounts, admission.reservationId);

    VyrnStorageControlService storage(config, db);
    const StorageReservationResult reservation = storage.reserve(
        plan.tenantId, plan.corpId, QStringLiteral("cross_node_receive"), QStringLiteral("node_transfer"), plan.taskId,
        idempotencyKey, storageRequirementsFor(receiveAdmission(plan, totals, archiving)), lifetime);
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
        StorageError refusal = reservation.error;
        if (refusal.code.isEmpty())
            refusal.code = QStringLiteral("storage_metadata_unavailable");
        refusal = receiverStorageError(refusal);
        recordStorageError(refusal);
        return refuseJson(err, status, refusal.code, 507);
    }
    XferStorageReservationGuard storageGuard(&storage, reservation.reservationId);

    plan.accountQuotaReservationId = admission.reservationId;
    plan.storageReservationId = reservation.reservationId;
    // The chunk directories are made before the write lock is taken: they are hundreds of file-system writes for a
    // large task. A request that fails from here on leaves them empty, as a failed commit always did.
    if (!createReceiveChunkDirs(plan.srcNode, plan.tenantId, plan.taskId, plan.fileList, &code))
        return refuseJson(err, status, code, isStorageErrorCode(code) ? 507 : 500);
    plan.checkedChunkLocators = checkedReceiveChunkLocators(config, plan);
    const QJsonObject reply = commitReceiveTask(plan, err, status);
    if (reply.isEmpty())
        return {};
    // Committed, or answered from the task another request committed meanwhile: either way the reservations are
    // the task's now and must stay.
    storageGuard.committed = true;
    quotaGuard.dismiss();
    return reply;
}

namespace
{

// The task row, the account-quota reservation bound to it and its one recipient; the new row id in *taskPk.
bool insertReceiveTask(const VyrnConfig& config, const QSqlDatabase& db, const XferReceivePlan& plan, qint64* taskPk,
                       QString* code)
{
    {
        VyrnStatement q(db, QString::fromLatin1(kInsertTask));
        bindAll(q, QVariantList{config.nodeId,
                                plan.srcNode,
                                config.nodeId,
                                plan.corpId,
                                plan.tenantId,
                                plan.taskId,
                                plan.displayNo,
                                plan.userId,
                                plan.srcUser,
                                plan.dstUser,
                                plan.dstType,
                                plan.dstAddress,
                                plan.subject,
                                qint64(plan.files.size()),
                                plan.totalSize,
                                plan.approvalPayloadJson,
                                plan.incompleteDays,
                                plan.pendingDays,
                                plan.completedDays,
                                plan.capacityWaitDays,
                                plan.now,
                                plan.storageReservationId,
                                plan.accountQuotaReservationId,
                                plan.now,
                                plan.now});
        if (!q.isPrepared() || !q->exec()) {
            *code = QStringLiteral("xfer_task_insert_failed:") + driverText(q.query());
            return false;
        }
        *taskPk = vyrnInsertReturningId(q.query());
    }
    if (!VyrnAccountStorageService(config, db).bindReservationToTask(plan.accountQuotaReservationId, *taskPk, code))
        return false;
    VyrnStatement q(db, QString::fromLatin1(kInsertRecipient));
    bindAll(q, QVariantList{*taskPk, plan.corpId, plan.tenantId, plan.taskId, plan.dstUser, config.nodeId,
                            plan.dstType, plan.dstAddress, plan.recipientDisplayText, plan.recipientDepartment,
                            plan.recipientTitle, plan.recipientSource, plan.now});
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("xfer_recipient_insert_failed:") + driverText(q.query());
        return false;
    }
    return true;
}

// Every file's content-ledger rows: the objects go in before the file rows, which take the row ids the objects name
// and are written with their object already set; then the crypto records, the artifacts and the references.
bool writeReceiveFiles(const VyrnConfig& config, const QSqlDatabase& db, const XferReceivePlan& plan, qint64 taskPk,
                       TaskContentIds* contentIds, QString* code)
{
    // The row ids the files take, reserved from their table's numbering, in the files' order.
    QList<qint64> filePks;
    {
        QSqlError failure;
        if (!vyrnReserveRowIds(db, QStringLiteral("task_file"), plan.files.size(), &filePks, &failure)) {
            *code = QStringLiteral("xfer_file_insert_failed:") + sqliteErrorText(failure);
            return false;
        }
    }
    NewTaskFilesContent content(config, db, taskPk, contentIds, &plan.checkedChunkLocators);
    const QString hashScheme = QString::fromLatin1(kReceivedHashScheme);
    {
        QList<NewTaskFilesContent::File> files;
        files.reserve(plan.files.size());
        for (qsizetype i = 0; i < plan.files.size(); ++i) {
            const XferReceiveFile& file = plan.files.at(i);
            files.append({filePks.at(i), wholeText(file.fileId), file.size, file.sha256, hashScheme, plan.now});
        }
        if (!content.writeObjects(files, code))
            return false;
    }
    QList<ReceivedCryptoMeta> cryptoRecords;
    // The file rows are bound straight to SQLite: thousands of values for a large request, inside the write lock.
    static const VyrnRowStatements fileRows(kInsertFiles, kFileRow);
    QSqlError failure;
    const bool filesWritten = fileRows.write(
        db, plan.files.size(), true,
        [&](VyrnPointRead& q, int position, qsizetype i) {
            const XferReceiveFile& file = plan.files.at(i);
            q.bind(++position, filePks.at(i));
            q.bind(++position, taskPk);
            q.bind(++position, wholeText(file.fileId));
            q.bind(++position, wholeText(file.name));
            q.bind(++position, file.size);
            q.bind(++position, wholeText(file.sha256));
            q.bind(++position, file.chunkSize);
            q.bind(++position, qint64(file.chunkCnt));
            q.bind(++position, QByteArray((qint64(file.chunkCnt) + 7) / 8, '\0'));
            q.bind(++position, hashScheme);
            q.bind(++position, plan.now);
            q.bind(++position, plan.now);
            return content.bindLedgerColumns(q, position, i);
        },
        [&](qsizetype first, qsizetype rows) {
            for (qsizetype i = first; i < first + rows; ++i) {
                const XferReceiveFile& file = plan.files.at(i);
                if (file.hasEnvelope)
                    cryptoRecords.append(ReceivedCryptoMeta{filePks.at(i), file.cipherRelPath, &file.meta});
            }
        },
        &failure);
    if (!filesWritten) {
        *code = QStringLiteral("xfer_file_insert_failed:") + sqliteErrorText(failure);
        return false;
    }
    if (!insertReceivedCryptoMetas(config, db, cryptoRecords, code))
        return false;
    return content.writeArtifactsAndReferences(code);
}

bool insertReceivePolicies(const QSqlDatabase& db, const XferReceivePlan& plan, QString* code)
{
    for (const XferReceivePolicy& policy : plan.policies) {
        VyrnStatement q(db, QString::fromLatin1(kInsertPolicy));
        const QVariant hash = policy.extractCodeHash.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray))
                                                               : QVariant(policy.extractCodeHash);
        bindAll(q, QVariantList{plan.corpId,
                                plan.tenantId,
                                plan.taskId,
                                newOutboundPolicyId(),
                                policy.fileId,
                                policy.permissionMode,
                                hash,
                                policy.extractCodeDisplay,
                                policy.extractCountLimit,
                                nullableTime(policy.validFrom),
                                nullableTime(policy.validUntil),
                                nullableTime(policy.revokedAt),
                                nullableTime(policy.approvedAt),
                                nullableTime(policy.rejectedAt),
                                policy.recipientScope,
                                policy.encryptionRequired ? 1 : 0,
                                plan.userId,
                                plan.now,
                                plan.now,
                                policy.approvalStatus});
        if (!q.isPrepared() || !q->exec()) {
            *code = QStringLiteral("xfer_policy_insert_failed:") + driverText(q.query());
            return false;
        }
    }
    return true;
}

}  // namespace

QJsonObject VyrnXferService::commitReceiveTask(const XferReceivePlan& plan, QString* err, int* status)
{
    QSqlDatabase conn = db;
    QString code;
    // The ledger ids of the files' objects, chunk artifacts and their one receiver reference each, made before the
    // write lock is taken.
    TaskContentIds contentIds(plan.files.size(), plan.files.size());
    // Every file adds some twenty rows over tables with many indexes.
    const VyrnStatementJournalInMemory journalInMemory(conn);
    if (!beginImmediateTransaction(conn, &code, QStringLiteral("xfer_req_tx_begin_failed"), kReceiveBeginAttempts))
        return refuseJson(err, status, code, 500);
    QElapsedTimer lockHeld;
    lockHeld.start();
    auto abort = [&](const QString& failure, int failureStatus) {
        rollbackQuietly(db);
        return refuseJson(err, status, failure, failureStatus);
    };

    // Another request for the same transfer may have committed since the first look-up. Its reservations are the
    // same as ours (same idempotency key), so the caller keeps them.
    std::optional<StoredReceiveTask> stored;
    if (!findReceiveTask(db, plan.srcNode, plan.tenantId, plan.taskId, &stored, &code))
        return abort(code, 500);
    if (stored) {
        rollbackQuietly(db);
        return answerExisting(*stored, plan.taskId, err, status);
    }

    qint64 taskPk = 0;
    if (!insertReceiveTask(config, db, plan, &taskPk, &code))
        return abort(code, 500);
    VyrnSecurityPipelineService pipeline(config, db);
    if (!writeReceiveFiles(config, db, plan, taskPk, &contentIds, &code))
        return abort(code, 500);
    // Every file's frozen plan and waiting facts at once.
    code.clear();
    if (!pipeline.freezeNewTaskFilePlans(taskPk, plan.tenantId, &code))
        return abort(code.isEmpty() ? QStringLiteral("xfer_security_plan_failed") : code, 500);
    if (!insertReceivePolicies(db, plan, &code))
        return abort(code, 500);
    // A large request's commit often leaves the log at the checkpoint threshold. That checkpoint copies the log into
    // the database file after the write lock is given back, so it runs after the commit instead of inside it, and
    // outside the time logged as held.
    VyrnCheckpointAfterCommit checkpoint(db);
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("COMMIT"))) {
            const QString text = driverText(q);
            rollbackQuietly(db);
            return refuseJson(err, status, QStringLiteral("xfer_req_commit_failed:") + text, 500);
        }
    }
    const qint64 heldUs = lockHeld.nsecsElapsed() / 1000;
    checkpoint.run();
    qInfo("xfer request received task=%s src=%s files=%lld lock_held_us=%lld", qUtf8Printable(plan.taskId),
          qUtf8Printable(plan.srcNode), qint64(plan.files.size()), heldUs);
    return QJsonObject{{"taskId", plan.taskId},
                       {"displayNo", plan.displayNo},
                       {"existing", false},
                       {"capabilities", capabilityList()},
                       {"storageReservationId", plan.storageReservationId},
                       {"accountQuotaReservationId", plan.accountQuotaReservationId}};
}
