// Delivery cloning: gives the stored files of a finished, approved send task to further local users. Every new
// recipient gets a send task that is finished from the start and names the source's content objects, a copy of its
// encryption rows, outbound policies and frozen processing plan; no stored byte is read or copied. Repeats of a
// carried-out request are recognised by the account-quota reservation's idempotency key and answered from the
// stored tasks.
#include "task/vyrn_task_clone.h"

#include "task/vyrn_task.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_sql_forms.h"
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

// The source task's row as loadCloneSourceTask reads it. Each delivery takes its tenant, creator,
// sender, subject, sizes and retention days from here, so a clone is kept by the source's day
// counts. dstUser is the recipient the source already has; it decides who is left out of the quota
// and of the write-out. The numbers below are starting values that the load overwrites.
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

// One stored file of the source. The list stays in id order, and the new file keys, the plan keys
// and the encryption pairs are matched to it by position, so it must not be sorted or filtered
// after loading.
struct CloneSourceFile {
    qint64 id = 0;
    QString fileId;
    QString name;
    qint64 size = 0;
    // Held as a QVariant so that a null client hash stays null in the copied row instead of
    // becoming an empty text.
    QVariant sha256Client;
    QString sha256Server;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
    int chunkFinCnt = 0;
    QString status;
    // 0 stands for a file without a content object; checkCloneSourceContent refuses such a file
    // before any quota is reserved.
    qint64 contentObjectId = 0;
    QString hashScheme;
    QString manifestState;
    // True when the file has an encryption row with a provider. It selects the cipher artifact
    // instead of the final one and decides whether an encryption row is copied.
    bool hasCrypto = false;
};

// An outbound policy of the source as it is copied to each delivery. Columns where null has a
// meaning of its own are QVariants, so null and empty stay apart. The source's used-extraction
// count is not read, because each copy starts its own count at 0.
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

// A recipient after parsing and account lookup. The organisation texts are taken once, during the
// checks, and go into both the recipient row and the approval payload, so the two agree.
struct CloneDeliveryRecipient {
    QString dst;
    QString username;
    QString dstNode;
    QString dstType;
    QString dstAddress;
    QString displayText;
    QString department;
    QString title;
    // Serves the quota request only; the write-out looks the receiver's id up again by name inside
    // its transaction.
    qint64 userId = 0;
};

// The ledger module's state, read once per request: nothing in the write transaction changes it.
struct CloneLedgerModule {
    // False until the first file that needs the ledger step causes the module to be asked; from
    // then on enabled and reason are reused for the remaining recipients.
    bool known = false;
    bool enabled = false;
    QString reason;
};

// The first delivery written by a request: the later ones copy its plan rows.
struct CloneFirstDelivery {
    // 0 means that no delivery is complete yet. It is set at the end of a successful write-out, so
    // later recipients copy from whole deliveries and not from half-written ones.
    qint64 taskPk = 0;
    QList<qint64> filePks;  // in the order of the source's files
};

// Everything one write-out reads; the services and what they share between recipients are the request's.
struct CloneDeliveryWrite {
    // The pointers refer to locals of sendCloneDeliveries, which outlive the write-out; nothing
    // here owns them. Only recipient is reassigned between deliveries, while planShared,
    // ledgerModule and firstDelivery carry results from one recipient to the next.
    const CloneSourceTask* source = nullptr;
    const QList<CloneSourceFile>* files = nullptr;
    const QList<CloneSourcePolicy>* policies = nullptr;
    QJsonObject senderProfile;
    const CloneDeliveryRecipient* recipient = nullptr;
    QString reservationId;
    // One time for the whole request. Because of it the download start and the expiry are equal
    // for each recipient, and later deliveries can copy the first one's file rows unchanged.
    qint64 now = 0;
    VyrnSecurityPipelineService* pipeline = nullptr;
    VyrnAntivirusService* antivirus = nullptr;
    VyrnContentLedgerService* ledger = nullptr;
    ClonePlanShared* planShared = nullptr;
    CloneLedgerModule* ledgerModule = nullptr;
    CloneFirstDelivery* firstDelivery = nullptr;
};

// Used as an argument of failWith it is evaluated before the rollback runs, so the text is still
// that of the failed statement.
QString dbError(const char* prefix, const QSqlQuery& q)
{
    return QStringLiteral("%1:%2").arg(QLatin1String(prefix), sqliteErrorText(q.lastError()));
}

// Turns a typed null from the driver into an invalid QVariant, which is bound as SQL null when the
// value is written to the copy.
QVariant nullable(const QSqlQuery& q, int column)
{
    const QVariant v = q.value(column);
    return v.isNull() ? QVariant() : v;
}

// The write-out and the replay both build their entries here, so a repeated request is answered
// with the same fields as the first.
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

// Marks every chunk as present, one bit per chunk. Ten chunks need (10+7)/8 = 2 bytes: the first
// stays FF and the last becomes (1<<2)-1 = 3, so the bits past the last chunk are clear. Eight
// chunks fill one byte and skip the correction. A count of 0 or less gives an empty array.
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

// QJsonObject keeps its keys sorted, so the order in which fields are inserted does not affect the
// text. The order inside arrays does: the same recipients in another order give another digest.
// Adding or renaming a payload field changes the digest as well, and with it the key by which a
// repeat is recognised.
QString cloneDeliveryDigest(const QJsonObject& admissionPayload)
{
    return QString::fromLatin1(QCryptographicHash::hash(QJsonDocument(admissionPayload).toJson(QJsonDocument::Compact),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

namespace
{

// A failed step of a write-out: the request's transaction is rolled back and *err and *status are set.
struct CloneRollback {
    QSqlDatabase db;
    QString* err = nullptr;
    int* status = nullptr;

    // Returns false so that a step can end with return failWith(...). The status is 500 unless the
    // caller names another, as the scan refusals do with 409. Once it has run the transaction is
    // over, so the functions further up only pass the false on.
    bool operator()(const QString& code, int codeStatus = 500) const
    {
        rollbackTransaction(db);
        if (err)
            *err = code;
        if (status)
            *status = codeStatus;
        return false;
    }
};

// pk is the new task_file row and sha256 the source file's server hash; recordCloneLedgerSteps
// needs both together.
struct ClonedFile {
    qint64 pk;
    QString sha256;
};

// What one delivery's write-out has written so far.
struct CloneDeliveryRows {
    QString taskId;
    QString displayNo;
    QString displayText;
    qint64 expiry = 0;
    qint64 taskPk = 0;
    qint64 receiverId = 0;
    QList<ClonedFile> cloned;  // in the order of the source's files
};

// The copied plan answers for the files whose plan this request copied; the stored plan for any other.
bool cloneStageApplies(const CloneDeliveryWrite& in, qint64 taskPk, qint64 filePk, const QString& stepKey)
{
    // An empty optional means that the shared copy has no answer for this file, which differs from
    // a known no. Only then is the stored plan queried.
    const std::optional<bool> known = in.planShared->stageApplicable(filePk, stepKey);
    return known ? *known : in.pipeline->isStageApplicable(taskPk, filePk, stepKey);
}

// Builds a payload with exactly one recipient entry. replayCloneDeliveries later reads dst from
// that entry to return the address as the caller wrote it, so the recipients array and its dst key
// must keep their shape. username and dstUser carry the same name.
QJsonObject cloneApprovalPayload(const CloneDeliveryWrite& in, const QString& displayText)
{
    const CloneDeliveryRecipient& r = *in.recipient;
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
    return QJsonObject{{QStringLiteral("srcDisplayText"), sender.value(QStringLiteral("displayText")).toString()},
                       {QStringLiteral("srcUsername"), sender.value(QStringLiteral("username")).toString()},
                       {QStringLiteral("srcName"), sender.value(QStringLiteral("name")).toString()},
                       {QStringLiteral("srcDepartment"), sender.value(QStringLiteral("department")).toString()},
                       {QStringLiteral("srcTitle"), sender.value(QStringLiteral("title")).toString()},
                       {QStringLiteral("dstDisplayText"), displayText},
                       {QStringLiteral("recipients"), QJsonArray{recipientEntry}}};
}

// Every statement of a write-out is prepared once per connection and reused by each recipient of each request.
bool insertCloneTaskRow(QSqlDatabase db, const QString& nodeId, const CloneDeliveryWrite& in,
                        CloneDeliveryRows* rows, const CloneRollback& failWith)
{
    const CloneSourceTask& source = *in.source;
    const CloneDeliveryRecipient& r = *in.recipient;
    const qint64 now = in.now;
    const QJsonObject payload = cloneApprovalPayload(in, rows->displayText);
    // Stage U, status F and approval_status approved are fixed in the statement, so the task
    // starts out finished and has no approval request of its own. The node is bound twice, as
    // local and as source node. The reservation id stored in the row is the link by which a
    // repeated request finds its tasks.
    VyrnStatement st(
        db,
        QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
            "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, "
            "total_size, incomplete_upload_days, pending_approval_file_days, completed_file_days, "
            "cross_node_capacity_wait_days, retention_snapshot_at, account_quota_reservation_id, approval_status, "
            "approval_level, approval_payload_json, filing_id, activated_at, created_at, updated_at, finished_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'U','F',?,?,?,?,?,?,?,?,'approved',NULL,?,NULL,?,?,?,?) RETURNING id"));
    QSqlQuery& q = st.query();
    for (const QVariant& v : QVariantList{nodeId,
                                          nodeId,
                                          r.dstNode,
                                          source.corpId,
                                          source.tenantId,
                                          rows->taskId,
                                          rows->displayNo,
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
    // The key comes from the RETURNING clause. The visibility, recipient, file and reference rows
    // that follow refer to the task by it, which is why this insert runs first.
    rows->taskPk = vyrnInsertReturningId(q);
    return true;
}

// The sender's visibility, the one recipient's row and the receiver's visibility.
bool insertCloneRecipient(QSqlDatabase db, const CloneDeliveryWrite& in, CloneDeliveryRows* rows,
                          const CloneRollback& failWith)
{
    const CloneSourceTask& source = *in.source;
    const CloneDeliveryRecipient& r = *in.recipient;
    const qint64 now = in.now;
    {
        // The sender's visibility goes to the source's creator and not to the caller: when an
        // administrator clones another user's task, the delivery appears under that user.
        QString visErr;
        if (!insertTaskUserVisibility(db, source.corpId, source.tenantId, rows->taskPk, source.creatorUserId,
                                      QStringLiteral("sender"), now, &visErr))
            return failWith(visErr);
    }
    {
        // The download period starts at once: first_downloadable_at is the request's time and
        // file_expires_at the delivery's expiry, the same values that the file rows get.
        VyrnStatement st(
            db,
            QStringLiteral(
                "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
                "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
                "first_downloadable_at, file_expires_at, created_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,'snapshot',0,?,?,?)"));
        QSqlQuery& q = st.query();
        for (const QVariant& v :
             QVariantList{rows->taskPk, source.corpId, source.tenantId, rows->taskId, r.username, r.dstNode, r.dstType,
                          r.dstAddress, rows->displayText, r.department, r.title, now, rows->expiry, now})
            q.addBindValue(v);
        if (!q.exec())
            return failWith(dbError("clone_delivery_recipient_insert_failed", q));
    }
    // No status condition: an account disabled since the checks still gets the delivery it was admitted for.
    VyrnStatement st(db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"));
    QSqlQuery& q = st.query();
    q.addBindValue(source.tenantId);
    q.addBindValue(r.username);
    if (!q.exec())
        return failWith(dbError("clone_delivery_receiver_lookup_failed", q));
    // The account was found during the checks, but its row can be gone by the time the write lock
    // is held. Without an id there is nobody to give visibility to, so the whole request fails.
    if (!q.next())
        return failWith(QStringLiteral("clone_delivery_receiver_missing"));
    rows->receiverId = q.value(0).toLongLong();
    // Only one row is wanted, and the prepared statement is kept for the next recipient, so its
    // read is closed before the insert that follows.
    q.finish();
    QString visErr;
    if (!insertTaskUserVisibility(db, source.corpId, source.tenantId, rows->taskPk, rows->receiverId,
                                  QStringLiteral("receiver"), now, &visErr))
        return failWith(visErr);
    return true;
}

// A later delivery's file rows hold the values the first delivery's hold (the request's time and expiry, the
// source's files) but for the task: one statement copies them.
bool copyFirstDeliveryFileRows(QSqlDatabase db, const CloneDeliveryWrite& in, CloneDeliveryRows* rows,
                               const CloneRollback& failWith)
{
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
    // The new task's key comes first because its placeholder stands in the select list; the first
    // delivery's key selects the rows to copy.
    QSqlQuery& q = copy.query();
    q.addBindValue(rows->taskPk);
    q.addBindValue(in.firstDelivery->taskPk);
    if (!q.exec())
        return failWith(dbError("clone_delivery_file_insert_failed", q));
    // The count must equal the number of source files. With three files, two or four copied rows
    // would shift the pairing by position on which the plans, the references and the encryption
    // rows rest.
    if (q.numRowsAffected() != in.files->size())
        return failWith(QStringLiteral("clone_delivery_file_insert_failed:row_count"));
    // One statement inserted them in the first delivery's order, so their ids ascend in that order.
    VyrnStatement ids(db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
    QSqlQuery& idQuery = ids.query();
    idQuery.addBindValue(rows->taskPk);
    if (!idQuery.exec())
        return failWith(dbError("clone_delivery_file_insert_failed", idQuery));
    // Walks the new ids and the source's files side by side, so entry i of cloned belongs to
    // source file i. Running out of ids is an error in the same way as a wrong row count.
    for (const CloneSourceFile& f : *in.files) {
        if (!idQuery.next())
            return failWith(QStringLiteral("clone_delivery_file_insert_failed:row_count"));
        rows->cloned.append({idQuery.value(0).toLongLong(), f.sha256Server});
    }
    idQuery.finish();
    return true;
}

// The first delivery's file rows, one per source file, finished from the start.
bool insertSourceFileRows(QSqlDatabase db, const CloneDeliveryWrite& in, CloneDeliveryRows* rows,
                          const CloneRollback& failWith)
{
    const CloneSourceTask& source = *in.source;
    const qint64 now = in.now;
    VyrnStatement fileInsertStatement(
        db,
        QStringLiteral(
            "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, "
            "chunk_cnt, "
            "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, content_object_id, incomplete_upload_days, "
            "pending_approval_file_days, completed_file_days, retention_snapshot_at, first_downloadable_at, "
            "expires_at, stage, status, created_at, updated_at, finished_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,COALESCE(?,{zeroblob(0)}),?,?,?,?,?,?,?,?,?,'U','F',?,?,?) RETURNING id"));
    // After an exec, positional binding starts again at the first placeholder, so one prepared
    // query serves every file of the loop.
    QSqlQuery& fileInsert = fileInsertStatement.query();
    for (const CloneSourceFile& f : *in.files) {
        // The chunk count is bound a second time as chunk_fin_cnt, which agrees with a bitmap of
        // all chunks. A file without chunks has an empty bitmap; it is bound as null and the
        // COALESCE puts the statement's zero-length value in its place.
        const QByteArray bitmap = allChunksBitmap(f.chunkCnt);
        for (const QVariant& v : QVariantList{rows->taskPk,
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
                                              rows->expiry,
                                              now,
                                              now,
                                              now})
            fileInsert.addBindValue(v);
        if (!fileInsert.exec())
            return failWith(dbError("clone_delivery_file_insert_failed", fileInsert));
        // Appending in loop order keeps entry i of cloned the copy of source file i, as
        // copyFirstDeliveryFileRows does on the other path.
        rows->cloned.append({vyrnInsertReturningId(fileInsert), f.sha256Server});
    }
    return true;
}

// A scan that cannot be reused for the cloned file: the refusal the request answers.
bool refuseScanReuse(const QString& scanErr, const CloneRollback& failWith)
{
    // The comparison uses the code alone, since error texts here can carry a detail after a colon.
    // A missing source scan, incomplete evidence or a missing plan is answered as
    // history_unscanned with 409. A mismatch of content, virus policy or provider is
    // virus_scan_error with 409. Any other code gets the same name with 500, and the inner text is
    // not passed on.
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

// The plans of the delivery's files. An earlier delivery of this request holds the same plans: copied from it in
// three statements when it can stand in, else file by file from the source.
bool cloneFilePlans(const CloneDeliveryWrite& in, const CloneDeliveryRows& rows, const CloneRollback& failWith)
{
    const CloneSourceTask& source = *in.source;
    const qint64 taskPk = rows.taskPk;
    // Set by copyClonePlansFromTemplate. True means that the plans are in place and the loop below
    // is skipped, its scan reuse included. False without an error means that the first delivery
    // could not stand in, and each file's plan is taken from the source.
    bool copied = false;
    if (in.firstDelivery->taskPk > 0) {
        CloneTemplateFiles templateFiles;
        templateFiles.sourceTaskPk = source.id;
        // The key lists run in parallel: entry i names the source file, its copy in the first
        // delivery and its copy in this one. A list in another order would give a file the plan of
        // its neighbour.
        for (qsizetype i = 0; i < in.files->size(); ++i) {
            templateFiles.sourceFilePks.append(in.files->at(i).id);
            templateFiles.targetFilePks.append(rows.cloned.at(i).pk);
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
        const qint64 filePk = rows.cloned.at(i).pk;
        QString stepErr;
        if (!in.pipeline->clonePlanToDelivery(source.id, f.id, taskPk, filePk, in.planShared, &stepErr))
            return failWith(stepErr.isEmpty() ? QStringLiteral("clone_delivery_security_plan_inherit_failed")
                                              : stepErr);
        // Only a file whose plan has the virus step takes over the source's scan. The batch is
        // flushed first so that the plan rows are stored when reuseCloneScan runs, which has an
        // error code of its own for a missing plan. A new batch is then opened for the files still
        // to come.
        if (cloneStageApplies(in, taskPk, filePk, QStringLiteral("virus"))) {
            if (!in.pipeline->flushClonePlanBatch(in.planShared, &stepErr))
                return failWith(stepErr);
            in.pipeline->beginClonePlanBatch(in.planShared, taskPk);
            QString scanErr;
            if (!in.antivirus->reuseCloneScan(source.id, f.id, taskPk, filePk, &scanErr))
                return refuseScanReuse(scanErr, failWith);
        }
    }
    // In the file-by-file case this writes what the last batch still holds: the files after the
    // last scan reuse, or all of them when no file had the virus step.
    QString stepErr;
    if (!in.pipeline->flushClonePlanBatch(in.planShared, &stepErr))
        return failWith(stepErr);
    return true;
}

// The content references of each file, from the rows written here: this task on this node, approved, with the
// one recipient as its receiver when it is a user.
VyrnContentLedgerService::TaskFileContent cloneContentTemplate(const QString& nodeId, const CloneDeliveryWrite& in,
                                                               const CloneDeliveryRows& rows)
{
    const CloneSourceTask& source = *in.source;
    const CloneDeliveryRecipient& r = *in.recipient;
    // Holds what is equal for all files of the delivery. referenceCloneContent sets the file key,
    // the content object and the file id on it for each file and appends a copy, so those three
    // must be set anew every time.
    VyrnContentLedgerService::TaskFileContent content;
    content.taskPk = rows.taskPk;
    content.corpId = source.corpId;
    content.tenantId = source.tenantId;
    content.srcNode = nodeId;
    content.taskId = rows.taskId;
    content.creatorUserId = source.creatorUserId;
    // Agrees with the approval_status that insertCloneTaskRow wrote for the same task; the two
    // must be changed together.
    content.approved = true;
    content.incompleteDays = source.incompleteUploadDays;
    content.pendingDays = source.pendingApprovalFileDays;
    content.completedDays = source.completedFileDays;
    content.dstType = r.dstType;
    content.fileCreatedAt = in.now;
    // For a recipient of another dstType the receivers list stays empty, and the references are
    // registered without a named receiver.
    if (r.dstType == QLatin1String("user"))
        content.receivers.append({r.username, r.dstNode, rows.receiverId});
    return content;
}

// The references of every file, written with the delivery's expiry and time, and the encryption rows of the
// encrypted ones copied from their source files: one statement each.
bool referenceCloneContent(QSqlDatabase db, const QString& nodeId, const CloneDeliveryWrite& in,
                           const CloneDeliveryRows& rows, const CloneRollback& failWith)
{
    const qint64 now = in.now;
    VyrnContentLedgerService::TaskFileContent content = cloneContentTemplate(nodeId, in, rows);
    QList<VyrnContentLedgerService::TaskFileContent> contents;
    QJsonArray cryptoFiles;
    for (qsizetype i = 0; i < in.files->size(); ++i) {
        const CloneSourceFile& f = in.files->at(i);
        content.filePk = rows.cloned.at(i).pk;
        content.contentObjectId = f.contentObjectId;
        content.fileId = f.fileId;
        contents.append(content);
        // Each pair is the source key, then the new key. With [[11,21],[13,23]] the statement
        // reads the encryption rows of files 11 and 13 and inserts them for files 21 and 23. Files
        // without encryption are not listed and get no row.
        if (f.hasCrypto)
            cryptoFiles.append(QJsonArray{f.id, rows.cloned.at(i).pk});
    }
    {
        QString stepErr;
        if (!registerTaskFilesReferences(db, nodeId, contents, rows.expiry, now, &stepErr))
            return failWith(stepErr);
    }
    if (cryptoFiles.isEmpty())
        return true;
    // The wrapped keys, their check values and the cipher path are copied as they stand. The new
    // file names the same stored cipher content, so nothing is encrypted or wrapped again. Only
    // the file key and the two times differ from the source's row.
    VyrnStatement cryptoCopyStatement(
        db, QStringLiteral(
                "INSERT INTO task_file_crypto(file_pk, provider, preferred_provider, actual_provider, "
                "fallback_provider, "
                "fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, local_wrap_node_id, xqm_key_id, "
                "xqm_envelope_json, provider_node_id, provider_task_id, provider_file_id, cipher_artifact_id, "
                "created_at, updated_at) "
                "SELECT CAST(m.value->>1 AS BIGINT), provider, preferred_provider, actual_provider, fallback_provider, "
                "fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, local_wrap_node_id, xqm_key_id, "
                "xqm_envelope_json, provider_node_id, provider_task_id, provider_file_id, cipher_artifact_id, ?, ? "
                "FROM {json_rows(?, m)} {ordered_join} task_file_crypto c ON c.file_pk=CAST(m.value->>0 AS BIGINT) "
                "ORDER BY m.key"));
    // The two times are bound first because their placeholders stand in the select list, ahead of
    // the JSON text in the FROM clause.
    QSqlQuery& cryptoCopy = cryptoCopyStatement.query();
    for (const QVariant& v :
         QVariantList{now, now, QString::fromUtf8(QJsonDocument(cryptoFiles).toJson(QJsonDocument::Compact))})
        cryptoCopy.addBindValue(v);
    if (!cryptoCopy.exec())
        return failWith(dbError("clone_delivery_crypto_reference_failed", cryptoCopy));
    // One row per encrypted file: the target's file key is unique, and so is the source's.
    if (cryptoCopy.numRowsAffected() != cryptoFiles.size())
        return failWith(QStringLiteral("clone_delivery_crypto_reference_missing"));
    return true;
}

// The files first, then their plans, then their references: each table's rows of this delivery come in the order
// of the source's files.
bool writeCloneFiles(QSqlDatabase db, const QString& nodeId, const CloneDeliveryWrite& in, CloneDeliveryRows* rows,
                     const CloneRollback& failWith)
{
    // The first recipient finds no finished delivery and takes the insert path; later ones copy if
    // the file counts agree. The && chain below stops at the first step that fails, and that step
    // has already rolled back through failWith.
    const bool copyFiles = in.firstDelivery->taskPk > 0 && in.firstDelivery->filePks.size() == in.files->size();
    const bool filesWritten = copyFiles ? copyFirstDeliveryFileRows(db, in, rows, failWith)
                                        : insertSourceFileRows(db, in, rows, failWith);
    return filesWritten && cloneFilePlans(in, *rows, failWith) &&
           referenceCloneContent(db, nodeId, in, *rows, failWith);
}

// Gives each source policy a new row for this task under a new policy id. The validity dates, the
// revocation and the approval columns are carried over, so a policy revoked at the source is
// revoked in the clone too. extract_count_used is written as 0, so recipients do not use up one
// another's extractions. Without source policies nothing is written and the step succeeds.
bool insertClonePolicies(QSqlDatabase db, const CloneDeliveryWrite& in, const CloneDeliveryRows& rows,
                         const CloneRollback& failWith)
{
    const CloneSourceTask& source = *in.source;
    const qint64 now = in.now;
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
        // Missing values get a fixed form: an empty scope becomes {}, a missing creation or update
        // time becomes the request's time, and an empty approval status becomes approved. The
        // other nullable columns stay null.
        for (const QVariant& v : QVariantList{source.corpId,
                                              source.tenantId,
                                              newOutboundPolicyId(),
                                              rows.taskId,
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
    return true;
}

// The ledger step of every file whose plan applies it: recorded in one statement while the module is on, else
// failed file by file.
bool recordCloneLedgerSteps(const VyrnConfig& config, QSqlDatabase db, const CloneDeliveryWrite& in,
                            const CloneDeliveryRows& rows, const CloneRollback& failWith)
{
    QList<VyrnSecurityPipelineService::LedgerFactFile> ledgerFiles;
    // Asks for each new file whether its plan has the ledger step. If none does, the function
    // returns before the module is looked up at all.
    for (const ClonedFile& f : rows.cloned)
        if (cloneStageApplies(in, rows.taskPk, f.pk, QStringLiteral("ledger")))
            ledgerFiles.append({f.pk, f.sha256});
    if (ledgerFiles.isEmpty())
        return true;
    CloneLedgerModule& module = *in.ledgerModule;
    if (!module.known) {
        module.enabled = VyrnModuleCapabilityService(config, db)
                             .isModuleEnabled(in.source->tenantId, QStringLiteral("blockchain_log"), &module.reason);
        module.known = true;
    }
    // The two ways exclude each other. With the module on, recorded is the result of the single
    // call and the loop does not run. With it off, recorded starts as true and each file's step is
    // marked failed with the module's reason. Such a mark does not stop the delivery; only a write
    // that does not succeed does.
    bool recorded = !module.enabled || in.pipeline->recordLocalLedgerFacts(rows.taskPk, ledgerFiles, *in.planShared);
    for (qsizetype i = 0; i < ledgerFiles.size() && recorded && !module.enabled; ++i)
        recorded = in.pipeline->markStepFailed(
            rows.taskPk, ledgerFiles.at(i).filePk, QStringLiteral("ledger"), module.reason,
            QJsonObject{{QStringLiteral("authorizationRechecked"), true}}, *in.planShared);
    if (!recorded)
        return failWith(QStringLiteral("clone_delivery_ledger_record_failed"));
    return true;
}

// The rows of one cloned delivery inside the request's write transaction. On failure the transaction is rolled back
// and *err and *status are set.
bool writeClonedDelivery(const VyrnTaskService& service, const CloneDeliveryWrite& in, QJsonObject* delivery,
                         QString* err, int* status)
{
    const VyrnConfig& config = service.configuration();
    QSqlDatabase db = service.connection();
    const CloneSourceTask& source = *in.source;
    const CloneDeliveryRecipient& r = *in.recipient;
    const QString nodeId = config.nodeId;
    const CloneRollback failWith{db, err, status};

    CloneDeliveryRows rows;
    rows.taskId = newTimeOrderedId();
    QString seqErr;
    // A number below 1 is the sign of failure, with the reason in seqErr. The transaction is
    // already open here, so even this early exit has to go through failWith.
    const qint64 displayNumber = service.nextTaskDisplayNumber(nodeId, source.tenantId, &seqErr);
    if (displayNumber < 1)
        return failWith(seqErr);
    rows.displayNo = sixDigitId(displayNumber);
    // The address stands in when the organisation profile gave no display text. It is decided once
    // here, so the approval payload and the recipient row show the same text.
    rows.displayText = r.displayText.isEmpty() ? r.dstAddress : r.displayText;
    // Whole days after the request's time: 7 days add 604800 seconds. The cast comes before the
    // product, so a large day count is multiplied in 64 bits and does not overflow an int.
    rows.expiry = in.now + static_cast<qint64>(source.completedFileDays) * 86400;

    // The order follows the keys. The task row yields taskPk, the file rows need it, the plans and
    // references need the file keys, and the ledger step asks the plans written before it. The ||
    // chain ends at the first failure.
    if (!insertCloneTaskRow(db, nodeId, in, &rows, failWith) || !insertCloneRecipient(db, in, &rows, failWith) ||
        !writeCloneFiles(db, nodeId, in, &rows, failWith) || !insertClonePolicies(db, in, rows, failWith) ||
        !recordCloneLedgerSteps(config, db, in, rows, failWith))
        return false;
    {
        // The archive service is given the same connection, so its entry is written within the
        // request's transaction and goes with it on a rollback.
        VyrnArchiveService archive(config, db);
        QString archiveErr;
        if (!archive.enqueueArchiveTask(rows.taskPk, QStringLiteral("clone_delivery"), &archiveErr, false))
            return failWith(archiveErr.isEmpty() ? QStringLiteral("clone_delivery_archive_enqueue_failed")
                                                 : archiveErr);
    }
    // Only the first complete delivery becomes the template, and it is kept for the rest of the
    // request. Its file keys are stored in source order, as the copying steps expect.
    if (in.firstDelivery->taskPk == 0) {
        in.firstDelivery->taskPk = rows.taskPk;
        for (const ClonedFile& f : rows.cloned)
            in.firstDelivery->filePks.append(f.pk);
    }
    if (delivery)
        *delivery = deliveryJson(rows.taskId, rows.displayNo, r.dst, r.username, r.dstAddress);
    return true;
}

// The source task's id (sourceTaskId, else taskId) and the recipients' texts.
bool readCloneRequest(const QJsonObject& body, QString* sourceTaskId, QJsonArray* recipientTexts, QString* err,
                      int* status)
{
    *sourceTaskId = jsonStringValue(body, QStringLiteral("sourceTaskId"), QString());
    // taskId is consulted only when sourceTaskId is neither text nor a number. A sourceTaskId sent
    // as an empty text does not fall back to taskId and is refused below.
    const QJsonValue sourceValue = body.value(QStringLiteral("sourceTaskId"));
    if (!sourceValue.isString() && !sourceValue.isDouble())
        *sourceTaskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    *sourceTaskId = sourceTaskId->trimmed();
    *recipientTexts = jsonStringArray(body, QStringLiteral("recipients"));
    // The id is tested after trimming, so blanks alone count as missing.
    if (sourceTaskId->isEmpty() || recipientTexts->isEmpty())
        return refuse(err, status, QStringLiteral("bad_clone_delivery_request"), 400);
    return true;
}

// The recipients, local active users only. A later name that differs only in letter case is dropped before its
// account is looked up: account names are exact, so "CAROL" beside "carol" must not fail as a missing account.
bool resolveCloneRecipients(QSqlDatabase db, const AuthUser& user, const QString& nodeId,
                            const QJsonArray& recipientTexts, QList<CloneDeliveryRecipient>* recipients, QString* err,
                            int* status)
{
    QSet<QString> taken;
    QSqlQuery account(db);
    account.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1"));
    for (const QJsonValue& value : recipientTexts) {
        const QString text = value.toString().trimmed();
        const VyrnUserAddress address = parseUserAddress(text);
        QString kind = address.kind;
        QString subKind = address.subKind;
        // An address of kind email that names this node is taken as a local user, and so is one of
        // kind xferUser; both end up as kind user. With node n1, an email-kind address with name
        // carol and node n1 is accepted, while the same name at node n2 keeps its kind and is
        // refused with 409.
        if (kind == QLatin1String("email") && isIdentifierToken(address.name) && address.node == nodeId) {
            kind = QStringLiteral("xferUser");
            subKind = QStringLiteral("user");
        }
        if (kind == QLatin1String("xferUser") && address.node == nodeId)
            kind = QStringLiteral("user");
        if (kind != QLatin1String("user"))
            return refuse(err, status, QStringLiteral("clone_delivery_local_user_only"), 409);
        const QString folded = address.name.toLower();
        // A repeated name is skipped without an error, so it leads to one delivery and one quota
        // entry. Names enter the set only after their account was found.
        if (taken.contains(folded))
            continue;
        account.addBindValue(user.tenantId);
        account.addBindValue(address.name);
        if (!account.exec())
            return refuse(err, status, dbError("clone_delivery_receiver_lookup_failed", account), 500);
        // One unknown account refuses the whole request. Nothing has been reserved or written yet,
        // so there is nothing to undo.
        if (!account.next())
            return refuse(err, status, QStringLiteral("clone_delivery_receiver_missing"), 404);
        const qint64 accountId = account.value(0).toLongLong();
        account.finish();
        taken.insert(folded);

        const QJsonObject profile = lookupUserOrgProfile(db, user.tenantId, address.name);
        CloneDeliveryRecipient r;
        // The caller's own text is kept beside the resolved name, because the reply and the stored
        // payload return it as dst.
        r.dst = text;
        r.username = address.name;
        r.dstNode = nodeId;
        // A finer kind from the address is kept when there is one; otherwise the type is user.
        // cloneContentTemplate names a receiver only for the type user.
        r.dstType = subKind.isEmpty() ? QStringLiteral("user") : subKind;
        r.dstAddress = partyAddressText(r.dstType, QString(), r.username, r.dstNode);
        r.displayText = profile.value(QStringLiteral("displayText")).toString();
        r.department = profile.value(QStringLiteral("department")).toString();
        r.title = profile.value(QStringLiteral("title")).toString();
        r.userId = accountId;
        recipients->append(r);
    }
    return true;
}

// The source task: only a finished, approved task this node sent in the caller's tenant, of the caller or read by
// an administrator.
bool loadCloneSourceTask(QSqlDatabase db, const AuthUser& user, const QString& nodeId, qint64 tenantId,
                         const QString& sourceTaskId, CloneSourceTask* source, QString* err, int* status)
{
    {
        QSqlQuery q(db);
        // Both local_node and src_node must be this node, so a task that was sent from another
        // node is answered as not found.
        q.prepare(
            QStringLiteral("SELECT id, creator_user_id, src_user, dst_user, subject, file_cnt, total_size, status, "
                           "COALESCE(approval_status,'approved'), corp_id, tenant_id, incomplete_upload_days, "
                           "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days FROM task "
                           "WHERE local_node=? AND src_node=? AND tenant_id=? AND task_id=? LIMIT 1"));
        q.addBindValue(nodeId);
        q.addBindValue(nodeId);
        q.addBindValue(tenantId);
        q.addBindValue(sourceTaskId);
        if (!q.exec())
            return refuse(err, status, dbError("clone_source_task_query_failed", q), 500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("clone_source_task_not_found"), 404);
        source->id = q.value(0).toLongLong();
        source->creatorUserId = q.value(1).toLongLong();
        source->srcUser = q.value(2).toString();
        source->dstUser = q.value(3).toString();
        source->subject = q.value(4).toString();
        source->fileCnt = q.value(5).toInt();
        source->totalSize = q.value(6).toLongLong();
        source->status = q.value(7).toString();
        source->approvalStatus = q.value(8).toString();
        source->corpId = q.value(9).toString();
        source->tenantId = q.value(10).toLongLong();
        source->incompleteUploadDays = q.value(11).toInt();
        source->pendingApprovalFileDays = q.value(12).toInt();
        source->completedFileDays = q.value(13).toInt();
        source->crossNodeCapacityWaitDays = q.value(14).toInt();
    }
    // Ownership is tested before the state, so a user without rights gets forbidden whether or not
    // the task is finished.
    if (source->creatorUserId != user.userId && user.role != QLatin1String("admin"))
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    if (source->status != QLatin1String("F") || source->approvalStatus != QLatin1String("approved"))
        return refuse(err, status, QStringLiteral("clone_source_task_not_ready"), 409);
    return true;
}

// The source's files, every one finished, as many as the task counts, and each name one a new task may take.
bool loadCloneSourceFiles(QSqlDatabase db, const CloneSourceTask& source, QList<CloneSourceFile>* files,
                          QString* err, int* status)
{
    {
        QSqlQuery q(db);
        // The left join keeps files that have no encryption row; their provider is null and
        // hasCrypto becomes false. The ORDER BY sets the order on which all later pairing by
        // position rests.
        q.prepare(QStringLiteral(
            "SELECT f.id, f.file_id, f.name, f.size, f.sha256_client, f.sha256_server, f.chunk_size, f.chunk_cnt, "
            "f.chunk_fin_cnt, f.status, COALESCE(f.content_object_id,0), f.hash_scheme, f.manifest_state, "
            "c.provider IS NOT NULL FROM task_file f LEFT JOIN task_file_crypto c ON c.file_pk=f.id "
            "WHERE f.task_pk=? ORDER BY f.id"));
        q.addBindValue(source.id);
        if (!q.exec())
            return refuse(err, status, dbError("clone_source_file_query_failed", q), 500);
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
            files->append(f);
        }
    }
    // Status F alone is not enough. The finished chunks must equal the chunk count, because the
    // clone is written with a full bitmap, and the server hash must be present, because it is
    // copied, enters the digest and is handed to the ledger step.
    for (const CloneSourceFile& f : *files) {
        if (f.status != QLatin1String("F") || f.chunkFinCnt != f.chunkCnt || f.sha256Server.isEmpty())
            return refuse(err, status, QStringLiteral("clone_source_file_not_ready"), 409);
    }
    // Compares the rows read with the number the task states. A task that counts 3 files but has 2
    // rows is refused, since each clone copies file_cnt and total_size from the task and not from
    // the rows.
    if (files->size() != source.fileCnt)
        return refuse(err, status, QStringLiteral("clone_source_file_count_mismatch"), 409);
    // Every clone writes the source's names anew; a source stored before names were held to the rule may carry
    // one that no new task may take.
    for (const CloneSourceFile& f : *files) {
        if (!isAcceptableFileName(f.name))
            return refuse(err, status, refuseFileName(f.name), 400);
    }
    return true;
}

// Reads by task_id and tenant, not by the task's row key. Revoked policies are read too, since no
// condition leaves them out. A source without policies gives an empty list, which is no error.
bool loadCloneSourcePolicies(QSqlDatabase db, qint64 tenantId, const QString& sourceTaskId,
                             QList<CloneSourcePolicy>* policies, QString* err, int* status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT file_id, permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
        "valid_from, valid_until, recipient_scope, encryption_required, created_by, created_at, updated_at, "
        "revoked_at, approval_status, approval_request_id, approved_at, rejected_at FROM file_outbound_policy "
        "WHERE tenant_id=? AND task_id=? ORDER BY id"));
    q.addBindValue(tenantId);
    q.addBindValue(sourceTaskId);
    if (!q.exec())
        return refuse(err, status, dbError("clone_source_policy_query_failed", q), 500);
    while (q.next()) {
        CloneSourcePolicy p;
        p.fileId = q.value(0).toString();
        p.permissionMode = q.value(1).toString();
        // Read as bytes, and kept null when null, so a policy without an extract code does not
        // turn into one with an empty hash.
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
        policies->append(p);
    }
    return true;
}

// A policy that requires encryption needs the encryption module on for the tenant.
bool checkPolicyModules(const VyrnConfig& config, QSqlDatabase db, qint64 tenantId,
                        const QList<CloneSourcePolicy>& policies, QString* err, int* status)
{
    VyrnModuleCapabilityService modules(config, db);
    // The first policy that requires encryption while the module is off ends the check. The
    // module's reason is the error code, or module_disabled when it gives none.
    for (const CloneSourcePolicy& p : policies) {
        if (p.encryptionRequired == 0)
            continue;
        QString reason;
        if (!modules.isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"), &reason))
            return refuse(err, status, reason.isEmpty() ? QStringLiteral("module_disabled") : reason, 409);
    }
    return true;
}

// The stored content must be there; only paths are resolved and tested, no byte is read. A file whose plan scans
// needs the scanner to allow it.
bool checkCloneSourceContent(const VyrnTaskService& service, VyrnSecurityPipelineService* pipeline,
                             VyrnAntivirusService* antivirus, const CloneSourceTask& source,
                             const QList<CloneSourceFile>& files, const QString& sourceTaskId, QString* err,
                             int* status)
{
    const VyrnConfig& config = service.configuration();
    const QString nodeId = config.nodeId;
    const QString sourceTenantKey = tenantKey(source.tenantId);
    for (const CloneSourceFile& f : files) {
        // The clone names this content object instead of holding bytes of its own, so without one
        // there is nothing for its references to point at.
        if (f.contentObjectId < 1)
            return refuse(err, status, QStringLiteral("clone_source_content_object_missing"), 409);
        // An encrypted file is looked for as its cipher, a plain one as its final file, both under
        // the source's task and file id. The resolver below is asked for the same kind of
        // artifact.
        const QString fallback = f.hasCrypto ? taskCipherPath(config, nodeId, sourceTenantKey, sourceTaskId, f.fileId)
                                             : taskFinalPath(config, nodeId, sourceTenantKey, sourceTaskId, f.fileId);
        QString path, resolveErr;
        if (!service.resolveFileContentPath(service.connection(), f.id,
                                            {f.hasCrypto ? QStringLiteral("cipher") : QStringLiteral("final")},
                                            fallback, QString(), &path, nullptr, nullptr, &resolveErr)) {
            // The detail goes to the log only; the caller gets the bare code.
            qWarning().noquote() << "clone source artifact resolution failed" << sourceTaskId << f.fileId << resolveErr;
            return refuse(err, status, QStringLiteral("clone_source_artifact_unavailable"), 500);
        }
        // A resolved path does not prove that the file is there. A missing file is answered with
        // 409 and names which artifact is gone, while a failed resolution above is a 500.
        if (!QFileInfo::exists(path))
            return refuse(err, status,
                          f.hasCrypto ? QStringLiteral("clone_source_cipher_missing")
                                      : QStringLiteral("clone_source_final_missing"),
                          409);
        // The source's stored plan is asked here, because at this point no clone and no copied
        // plan exists.
        if (pipeline->isStageApplicable(source.id, f.id, QStringLiteral("virus"))) {
            QString scanErr;
            int scanStatus = 200;
            // A refusal that left the status at 200 is answered with 500, so that an error does
            // not go out with a success status. Any other status is passed on as it is.
            if (!antivirus->checkTaskFileScanAllowed(f.id, &scanErr, &scanStatus))
                return refuse(err, status, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr,
                              scanStatus == 200 ? 500 : scanStatus);
        }
    }
    return true;
}

// What the account quota admits: the users charged, the content objects, and the digest that makes a repeat of
// the request recognisable.
struct CloneAdmissionRequest {
    QJsonArray admittedRecipients;
    QList<qint64> users;
    QList<qint64> contentObjects;
    QString digest;
};

// The recipients left out are exactly those the write-out skips (the same exact comparison), so nobody receives
// content that was not charged to their account.
CloneAdmissionRequest cloneAdmissionRequest(const CloneSourceTask& source, const QList<CloneSourceFile>& files,
                                            const QList<CloneDeliveryRecipient>& recipients,
                                            const QString& sourceTaskId)
{
    CloneAdmissionRequest request;
    // The sender's account is part of the request too. With creator 7 and recipients 9 and 7 the
    // list is 7, 9, 7, sorted 7, 7, 9 and finally 7, 9. std::unique removes neighbouring
    // duplicates only, so the sort has to come before it.
    request.users.append(source.creatorUserId);
    for (const CloneDeliveryRecipient& r : recipients) {
        if (r.username == source.dstUser)
            continue;
        // The id goes into the digest as text, so its digits do not depend on how JSON numbers are
        // written.
        request.admittedRecipients.append(QJsonObject{{QStringLiteral("userId"), QString::number(r.userId)},
                                                      {QStringLiteral("username"), r.username}});
        request.users.append(r.userId);
    }
    std::sort(request.users.begin(), request.users.end());
    request.users.erase(std::unique(request.users.begin(), request.users.end()), request.users.end());
    QJsonArray contents;
    for (const CloneSourceFile& f : files) {
        contents.append(QJsonObject{{QStringLiteral("contentObjectId"), QString::number(f.contentObjectId)},
                                    {QStringLiteral("sha256"), f.sha256Server},
                                    {QStringLiteral("size"), static_cast<double>(f.size)}});
        // One entry per file, in file order. Two files with the same content object give two
        // entries; unlike the users, this list is not reduced here.
        request.contentObjects.append(f.contentObjectId);
    }
    // A file with another hash, or another set of admitted recipients, gives another digest and so
    // counts as a new request. The source's own recipient is not in the payload, so naming or
    // omitting that user gives the same digest.
    request.digest = cloneDeliveryDigest(QJsonObject{{QStringLiteral("operation"), QStringLiteral("clone_delivery")},
                                                     {QStringLiteral("tenantId"), QString::number(source.tenantId)},
                                                     {QStringLiteral("sourceTaskId"), sourceTaskId},
                                                     {QStringLiteral("recipients"), request.admittedRecipients},
                                                     {QStringLiteral("contents"), contents}});
    return request;
}

// Admission needs both an empty error code and a reservation id; a missing id without a code is
// reported as account_quota_admission_failed. An exceeded quota gives 507 and is tested first, so
// it does not fall under the 409 of the other quota refusals. Everything else is a 500.
bool cloneAdmitted(const AccountQuotaAdmission& admission, QString* err, int* status)
{
    if (admission.errorCode.isEmpty() && !admission.reservationId.isEmpty())
        return true;
    const QString code =
        admission.errorCode.isEmpty() ? QStringLiteral("account_quota_admission_failed") : admission.errorCode;
    const int codeStatus = code == QLatin1String("account_quota_exceeded") ? 507
                           : isAccountQuotaRefusal(code)                   ? 409
                                                                           : 500;
    return refuse(err, status, code, codeStatus);
}

// The first answer and the repeat share this form, and deliveryCount is taken from the array
// itself, so the number and the list agree.
QJsonObject cloneReply(const QString& sourceTaskId, const QJsonArray& deliveries,
                       const AccountQuotaAdmission& admission)
{
    return QJsonObject{{QStringLiteral("sourceTaskId"), sourceTaskId},
                       {QStringLiteral("deliveries"), deliveries},
                       {QStringLiteral("deliveryCount"), deliveries.size()},
                       {QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(admission)}};
}

// A repeat of a carried-out request: answered from the tasks its committed reservation names.
QJsonObject replayCloneDeliveries(QSqlDatabase db, const CloneSourceTask& source,
                                  const AccountQuotaAdmission& admission, const QString& sourceTaskId,
                                  qsizetype admittedCount, QString* err, int* status)
{
    // commitCloneDeliveries commits the reservation together with the tasks, so in any other state
    // there are no stored deliveries that belong to it, and the repeat is a conflict.
    if (admission.state != QLatin1String("committed"))
        return refuseJson(err, status, QStringLiteral("account_quota_reservation_conflict"), 409);
    QSqlQuery q(db);
    // The tasks are found by the reservation id that insertCloneTaskRow stored in them. Ordering
    // by id returns them as they were written, which is the recipient order of the first request.
    q.prepare(QStringLiteral("SELECT task_id, display_no, dst_user, COALESCE(dst_address,''), "
                             "COALESCE(approval_payload_json,'') FROM task "
                             "WHERE tenant_id=? AND account_quota_reservation_id=? ORDER BY id"));
    q.addBindValue(source.tenantId);
    q.addBindValue(admission.reservationId);
    if (!q.exec())
        return refuseJson(err, status, dbError("clone_delivery_replay_lookup_failed", q), 500);
    QJsonArray deliveries;
    while (q.next()) {
        const QString dstUser = q.value(2).toString();
        // Falls back to the user name when the stored payload has no usable recipient entry. With
        // one, dst is the text the caller sent at first, such as a full address instead of the
        // bare name.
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
    // The tasks found must be as many as the recipients admitted now. If one of three tasks is
    // gone, the two left would look like a full success, so the repeat is refused instead.
    if (deliveries.size() != admittedCount)
        return refuseJson(err, status, QStringLiteral("account_quota_reservation_conflict"), 409);
    return cloneReply(sourceTaskId, deliveries, admission);
}

// One delivery per recipient but the source's own, inside the begun transaction.
bool writeCloneDeliveries(const VyrnTaskService& service, CloneDeliveryWrite* write,
                          const QList<CloneDeliveryRecipient>& recipients, QJsonArray* deliveries, QString* err,
                          int* status)
{
    for (const CloneDeliveryRecipient& r : recipients) {
        if (r.username == write->source->dstUser)
            continue;
        // Points into the recipient list, which stays unchanged during the loop, so the pointer
        // holds for the whole write-out.
        write->recipient = &r;
        QJsonObject delivery;
        QString writeErr;
        int writeStatus = 500;
        // The failed write-out has already rolled back the deliveries written before it as well,
        // so a request yields all of its deliveries or none. The entries collected so far are
        // dropped by the caller.
        if (!writeClonedDelivery(service, *write, &delivery, &writeErr, &writeStatus))
            return refuse(err, status, writeErr, writeStatus);
        deliveries->append(delivery);
    }
    return true;
}

// The reservation is committed with the deliveries, then the transaction. The commit waits for the disk as ever. A
// clone of many files to many recipients writes thousands of pages and its commit leaves the log at the checkpoint
// threshold: copying the log into the database file is then left to the background flusher instead of the reply
// waiting for it (*checkpointDue). The connection checkpoints by itself again after.
bool commitCloneDeliveries(QSqlDatabase db, VyrnAccountStorageService* accountStorage, const QString& reservationId,
                           bool* checkpointDue, QString* err, int* status)
{
    {
        // Runs inside the open transaction, so the reservation's new state and the task rows are
        // stored together. replayCloneDeliveries depends on this when it takes committed as proof
        // that the deliveries exist.
        QString commitErr;
        if (!accountStorage->commitReservation(reservationId, QStringLiteral("clone_delivery_committed"),
                                               &commitErr)) {
            rollbackTransaction(db);
            return refuse(err, status, commitErr, 500);
        }
    }
    // Has to be in place before the commit, because it is the commit that would otherwise run the
    // checkpoint.
    VyrnCheckpointHold hold(db);
    if (!db.commit()) {
        // The message is fetched before the rollback, which could replace the connection's last
        // error.
        const QString commitErr = sqliteErrorText(db.lastError());
        rollbackTransaction(db);
        return refuse(err, status, QStringLiteral("clone_delivery_tx_commit_failed:%1").arg(commitErr), 500);
    }
    *checkpointDue = hold.release();
    return true;
}

}  // namespace

// Goes from checks that only read, to the quota reservation, to one write transaction for all
// deliveries. A request that fails a check therefore costs neither a reservation nor the write
// lock. On refusal the object is empty and err and status are set. If the source's own recipient
// is the only one named, no task is written and deliveryCount is 0.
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
            return refuseJson(err, status, scopeErr, scopeStatus);
    }
    QString sourceTaskId;
    QJsonArray recipientTexts;
    if (!readCloneRequest(body, &sourceTaskId, &recipientTexts, err, status))
        return {};
    const QString nodeId = config.nodeId;

    QList<CloneDeliveryRecipient> recipients;
    CloneSourceTask source;
    QList<CloneSourceFile> files;
    QList<CloneSourcePolicy> policies;
    // The order decides which refusal is reported when several apply: recipients, source task,
    // files, policies, then modules. It also matters for the data, since the files and policies
    // are loaded with the key and tenant that loadCloneSourceTask filled in.
    if (!resolveCloneRecipients(db, user, nodeId, recipientTexts, &recipients, err, status) ||
        !loadCloneSourceTask(db, user, nodeId, scope.tenantId, sourceTaskId, &source, err, status) ||
        !loadCloneSourceFiles(db, source, &files, err, status) ||
        !loadCloneSourcePolicies(db, source.tenantId, sourceTaskId, &policies, err, status) ||
        !checkPolicyModules(config, db, source.tenantId, policies, err, status))
        return {};

    // Taken for the source's sender and not for the caller, who may be an administrator cloning
    // another user's task.
    const QJsonObject senderProfile = lookupUserOrgProfile(db, source.tenantId, source.srcUser);
    VyrnSecurityPipelineService pipeline(config, db);
    VyrnAntivirusService antivirus(config, db);
    VyrnContentLedgerService ledger(config, db);
    if (!checkCloneSourceContent(*this, &pipeline, &antivirus, source, files, sourceTaskId, err, status))
        return {};

    const CloneAdmissionRequest request = cloneAdmissionRequest(source, files, recipients, sourceTaskId);
    VyrnAccountStorageService accountStorage(config, db);
    // The source task id and the digest are part of the key, so an identical request meets its
    // earlier reservation and comes back as reused, while other recipients or other contents get a
    // reservation of their own.
    const AccountQuotaAdmission admission = accountStorage.reserveObjects(
        source.tenantId, source.corpId, request.users, request.contentObjects, QStringLiteral("clone_delivery"),
        QStringLiteral("clone_delivery"), QStringLiteral("%1:%2").arg(sourceTaskId, request.digest),
        QStringLiteral("clone-delivery:%1:%2").arg(sourceTaskId, request.digest), request.digest, 3600);
    if (!cloneAdmitted(admission, err, status))
        return {};
    // Has to come before the guard and the transaction: a reused reservation belongs to an earlier
    // request, so this call must neither take charge of it nor write its tasks a second time.
    if (admission.reused)
        return replayCloneDeliveries(db, source, admission, sourceTaskId, request.admittedRecipients.size(), err,
                                     status);

    // Covers the returns between here and the dismiss. The failing steps below roll the
    // transaction back before they return, so the guard leaves its scope with no transaction open.
    AccountQuotaReservationGuard guard(&accountStorage, admission.reservationId);
    const VyrnStatementJournalInMemory journalInMemory(db);
    {
        QString beginErr;
        if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("clone_delivery_tx_begin_failed"), 3))
            return refuseJson(err, status, beginErr, 500);
    }
    CloneDeliveryWrite write;
    write.source = &source;
    write.files = &files;
    write.policies = &policies;
    write.senderProfile = senderProfile;
    write.reservationId = admission.reservationId;
    // Read after the write lock is held, so the time spent waiting for it does not shorten the
    // recipients' download period.
    write.now = QDateTime::currentSecsSinceEpoch();
    write.pipeline = &pipeline;
    write.antivirus = &antivirus;
    write.ledger = &ledger;
    // Lives for this request only. What it gathers belongs to this one source and is reused from
    // recipient to recipient, so it must not be carried into another request.
    ClonePlanShared planShared;
    write.planShared = &planShared;
    CloneLedgerModule ledgerModule;
    write.ledgerModule = &ledgerModule;
    CloneFirstDelivery firstDelivery;
    write.firstDelivery = &firstDelivery;
    QJsonArray deliveries;
    bool checkpointDue = false;
    if (!writeCloneDeliveries(*this, &write, recipients, &deliveries, err, status) ||
        !commitCloneDeliveries(db, &accountStorage, admission.reservationId, &checkpointDue, err, status))
        return {};
    // The reservation is now committed with the tasks that name it, so the guard must no longer
    // act on it. A dismiss before the commit would leave the failing paths uncovered.
    guard.dismiss();
    if (checkpointDue)
        vyrnScheduleLogSync(db.databaseName(), true);
    return cloneReply(sourceTaskId, deliveries, admission);
}
