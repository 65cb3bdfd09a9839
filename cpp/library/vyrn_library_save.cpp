// Save from task: a file the caller sent or received through a send task becomes a file of the caller's library
// without its bytes being copied. The new library row points at the task file's final content ("reference"
// backend), a "library" content reference keeps that content alive after the task, and the caller's account quota is
// charged for the content. Saving content the caller's library already holds answers the row saved first.
#include "library/vyrn_file_store_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_deferred_sync.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_library_upload.h"
#include "policy/vyrn_file_policy.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>

namespace
{

// The columns and joins of the task file lookup. Binds: task file id, caller's user name, this node, tenant, corp,
// caller's user id, then the task id or display number. The caller's recipient row is the lowest id of the caller's
// rows for this node; the task is visible to its creator and to such a recipient.
#define VYRN_SAVE_LOOKUP_SELECT                                                                                        \
    "SELECT t.id, t.task_id, t.src_node, COALESCE(t.creator_user_id, 0), t.status, "                                   \
    "COALESCE(t.approval_status, 'approved'), tf.id, tf.file_id, tf.name, tf.size, "                                   \
    "COALESCE(NULLIF(tf.sha256_server, ''), tf.sha256_client, ''), tf.status, COALESCE(tf.content_object_id, 0), "     \
    "COALESCE(tf.expires_at, 0), tr.id IS NOT NULL, COALESCE(tr.file_expires_at, 0) "                                  \
    "FROM task t JOIN task_file tf ON tf.task_pk=t.id AND tf.file_id=? "                                               \
    "LEFT JOIN task_recipient tr ON tr.id=(SELECT MIN(r.id) FROM task_recipient r WHERE r.task_pk=t.id "               \
    "AND r.tenant_id=t.tenant_id AND r.username=? AND r.dst_node=?) "                                                  \
    "WHERE t.tenant_id=? AND t.corp_id=? AND (t.creator_user_id=? OR tr.id IS NOT NULL) AND "

// A task named by its text id: one point read through (tenant_id, task_id). A text id match always wins over a
// display number match, so this read goes first.
const char kTaskIdLookupSql[] = VYRN_SAVE_LOOKUP_SELECT "t.task_id=? ORDER BY t.id DESC LIMIT 1";

// A task named by its display number, newest first. Display numbers are counted per source node, so the read goes
// through (src_node, tenant_id, display_no) once per source node; the node list is walked along the same index one
// seek per node rather than by scanning the task table.
const char kDisplayNoLookupSql[] =
    "WITH RECURSIVE nodes(n) AS (SELECT MIN(src_node) FROM task UNION ALL "
    "SELECT (SELECT MIN(src_node) FROM task WHERE src_node>n) FROM nodes WHERE n IS NOT NULL) " VYRN_SAVE_LOOKUP_SELECT
    "t.src_node IN (SELECT n FROM nodes WHERE n IS NOT NULL) AND t.display_no=? ORDER BY t.id DESC LIMIT 1";

#undef VYRN_SAVE_LOOKUP_SELECT

// The caller's newest library row of the content that is not deleted. Binds: tenant, owner, content object.
const char kReuseSql[] = "SELECT id FROM file_library WHERE tenant_id=? AND owner_user_id=? AND "
                         "content_object_id=? AND status!='deleted' ORDER BY id DESC LIMIT 1";

const char kInsertSql[] =
    "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, sha256, "
    "mime_type, storage_backend, storage_key, content_object_id, status, created_at, updated_at) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, NULL, 'reference', ?, ?, 'ready', ?, ?)";

const char kEventSql[] =
    "INSERT INTO file_library_event(tenant_id, corp_id, file_id, actor_type, actor_id, event_type, from_state, "
    "to_state, reason_code, message, details_json, created_at) VALUES(?, ?, ?, 'user', ?, 'file.saved_from_task', "
    "NULL, 'ready', 'task_reference_created', 'saved from task without copying content', ?, ?)";

struct SourceFile {
    qint64 taskPk = 0;
    QString taskId;
    QString srcNode;
    bool creator = false;
    QString taskStatus;
    QString approvalStatus;
    qint64 filePk = 0;
    QString fileId;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString fileStatus;
    qint64 contentObjectId = 0;
    qint64 fileExpiresAt = 0;
    bool recipient = false;
    qint64 recipientExpiresAt = 0;
};

// One lookup form: 1 found, 0 none, -1 failed (with the database text).
int readSourceFile(const QSqlDatabase& db, const char* sql, const QVariantList& binds, qint64 userId, SourceFile* out,
                   QString* dbError)
{
    VyrnStatement q(db, QString::fromLatin1(sql));
    for (const QVariant& v : binds)
        q->addBindValue(v);
    if (!q.isPrepared() || !q->exec()) {
        *dbError = sqliteErrorText(q->lastError());
        return -1;
    }
    if (!q->next())
        return 0;
    out->taskPk = q->value(0).toLongLong();
    out->taskId = q->value(1).toString();
    out->srcNode = q->value(2).toString();
    out->creator = q->value(3).toLongLong() == userId;
    out->taskStatus = q->value(4).toString();
    out->approvalStatus = q->value(5).toString();
    out->filePk = q->value(6).toLongLong();
    out->fileId = q->value(7).toString();
    out->name = q->value(8).toString();
    out->size = q->value(9).toLongLong();
    out->sha256 = q->value(10).toString();
    out->fileStatus = q->value(11).toString();
    out->contentObjectId = q->value(12).toLongLong();
    out->fileExpiresAt = q->value(13).toLongLong();
    out->recipient = q->value(14).toLongLong() != 0;
    out->recipientExpiresAt = q->value(15).toLongLong();
    return 1;
}

// The caller's live library row of the content: its row id, 0 when none, -1 on failure (with the database text).
qint64 existingLibraryRow(const QSqlDatabase& db, qint64 tenantId, qint64 userId, qint64 contentObjectId,
                          QString* dbError)
{
    VyrnStatement q(db, QString::fromLatin1(kReuseSql));
    q->addBindValue(tenantId);
    q->addBindValue(userId);
    q->addBindValue(contentObjectId);
    if (!q.isPrepared() || !q->exec()) {
        *dbError = sqliteErrorText(q->lastError());
        return -1;
    }
    return q->next() ? q->value(0).toLongLong() : 0;
}

// How many given-back attempts of one save are stepped over before a conflict is answered.
constexpr int kMaxQuotaAttempts = 8;

// True when the save's reservation under the key exists and none of its rows is active or committed: the attempt
// that took it is over. A failed read counts as false, so the conflict is answered.
bool quotaKeyGivenBack(const QSqlDatabase& db, qint64 tenantId, const QString& key)
{
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(*), COALESCE(SUM(state IN ('active','committed')), 0) "
                                       "FROM account_storage_reservation WHERE tenant_id=? "
                                       "AND operation_type='save_from_task' AND idempotency_key=?"));
    q->addBindValue(tenantId);
    q->addBindValue(key);
    return q.isPrepared() && q->exec() && q->next() && q->value(0).toLongLong() > 0 && q->value(1).toLongLong() == 0;
}

// Rolls the save's write transaction back when the operation leaves it open. Declared after the quota guard, so
// the rollback comes before the reservation is given back.
class SaveTransaction
{
  public:
    explicit SaveTransaction(QSqlDatabase& db) : db_(db)
    {
    }
    ~SaveTransaction()
    {
        rollback();
    }
    SaveTransaction(const SaveTransaction&) = delete;
    SaveTransaction& operator=(const SaveTransaction&) = delete;
    void begun()
    {
        open_ = true;
    }
    void rollback()
    {
        if (open_)
            db_.rollback();
        open_ = false;
    }
    bool commit(QString* dbError)
    {
        if (!db_.commit()) {
            *dbError = sqliteErrorText(db_.lastError());
            return false;
        }
        open_ = false;
        return true;
    }

  private:
    QSqlDatabase& db_;
    bool open_ = false;
};

}  // namespace

QJsonObject VyrnFileStoreService::fileSaveFromTask(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    // 1.
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const qint64 tenantId = caller.tenantId;

    // 2.
    const QString taskRef =
        jsonStringValue(body, QStringLiteral("taskId"), jsonStringValue(body, QStringLiteral("task_id"), QString()));
    const QString fileRef =
        jsonStringValue(body, QStringLiteral("fileId"), jsonStringValue(body, QStringLiteral("file_id"), QString()));
    if (taskRef.isEmpty() || fileRef.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_task_file_id"), 400);

    // 3. The text id first; only when it names no visible file, the display number.
    SourceFile src;
    {
        const QVariantList binds{fileRef, caller.username, config_.nodeId, tenantId, corpId, caller.userId, taskRef};
        QString dbError;
        int found = readSourceFile(db_, kTaskIdLookupSql, binds, caller.userId, &src, &dbError);
        if (found == 0)
            found = readSourceFile(db_, kDisplayNoLookupSql, binds, caller.userId, &src, &dbError);
        if (found < 0)
            return refuseJson(err, status, QStringLiteral("task_file_save_lookup_failed:%1").arg(dbError), 500);
        if (found == 0)
            return refuseJson(err, status, QStringLiteral("file_not_found"), 404);
    }

    // 4.
    if (!src.creator && !src.recipient)
        return refuseJson(err, status, QStringLiteral("forbidden"), 403);

    // 5.
    if (src.taskStatus != QLatin1String("F") || src.fileStatus != QLatin1String("F") ||
        src.approvalStatus != QLatin1String("approved") || src.contentObjectId <= 0)
        return refuseJson(err, status, QStringLiteral("file_not_ready"), 409);

    // 6. The creator role wins; only a recipient is held to the task's share.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (src.creator) {
        if (src.fileExpiresAt > 0 && src.fileExpiresAt <= now)
            return refuseJson(err, status, QStringLiteral("download_cache_expired"), 410);
    } else {
        if (src.recipientExpiresAt > 0 && src.recipientExpiresAt <= now)
            return refuseJson(err, status, QStringLiteral("download_cache_expired"), 410);
        QString shareErr;
        int shareStatus = 200;
        if (!checkShareDownloadAllowed(config_, db_, caller, corpId, src.taskId, src.fileId, false, &shareErr,
                                       &shareStatus))
            return refuseJson(err, status, shareErr, shareStatus);
    }

    // 7.
    {
        QString scanErr;
        int scanStatus = 200;
        if (!VyrnAntivirusService(config_, db_).checkTaskFileScanAllowed(src.filePk, &scanErr, &scanStatus))
            return refuseJson(err, status, scanErr.isEmpty() ? QStringLiteral("virus_scan_error") : scanErr,
                              scanStatus >= 400 ? scanStatus : 409);
    }

    const auto reuseReply = [&](qint64 rowId) {
        QString rowErr;
        int rowStatus = 200;
        QJsonObject reply = libraryFileRow(rowId, &rowErr, &rowStatus);
        if (!rowErr.isEmpty())
            return refuseJson(err, status, rowErr, rowStatus);
        reply.insert(QStringLiteral("saved"), true);
        reply.insert(QStringLiteral("existing"), true);
        reply.insert(QStringLiteral("sourceTaskId"), src.taskId);
        reply.insert(QStringLiteral("sourceFileId"), src.fileId);
        if (status)
            *status = 200;
        return reply;
    };

    // 8. Content the caller's library already holds: that row, nothing written, no reservation.
    {
        QString dbError;
        const qint64 existing = existingLibraryRow(db_, tenantId, caller.userId, src.contentObjectId, &dbError);
        if (existing < 0)
            return refuseJson(err, status, QStringLiteral("task_file_save_existing_lookup_failed:%1").arg(dbError),
                              500);
        if (existing > 0)
            return reuseReply(existing);
    }

    // A new row takes the task file's name, so it must keep to the rule every new name keeps to; a task stored
    // before the rule may hold a name that does not.
    if (!isAcceptableFileName(src.name))
        return refuseJson(err, status, refuseFileName(src.name), 400);

    // 9. Account quota, in its own transaction.
    const QString userText = QString::number(caller.userId);
    const QString taskPkText = QString::number(src.taskPk);
    const QString filePkText = QString::number(src.filePk);
    const QJsonObject digestSource{{QStringLiteral("operation"), QStringLiteral("save_from_task")},
                                   {QStringLiteral("tenantId"), QString::number(tenantId)},
                                   {QStringLiteral("userId"), userText},
                                   {QStringLiteral("sourceTaskPk"), taskPkText},
                                   {QStringLiteral("sourceFilePk"), filePkText},
                                   {QStringLiteral("contentObjectId"), QString::number(src.contentObjectId)}};
    // QJsonObject keeps its members ordered by key, so the compact text is the canonical one.
    const QString payloadDigest = QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(digestSource).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
    VyrnAccountStorageService accountStorage(config_, db_);
    // The reservation commits without waiting for the disk; the save's own commit makes it durable with it.
    VyrnDeferredSync deferredSync(db_);
    const QString idempotencyKey = QStringLiteral("save-from-task:%1:%2:%3").arg(userText, taskPkText, filePkText);
    AccountQuotaAdmission quota;
    for (int attempt = 0;; ++attempt) {
        const QString key = attempt == 0 ? idempotencyKey : idempotencyKey + QStringLiteral(":%1").arg(attempt);
        quota = accountStorage.reserveObjects(tenantId, corpId, {caller.userId}, {src.contentObjectId},
                                              QStringLiteral("save_from_task"), QStringLiteral("library_reference"),
                                              QStringLiteral("%1:%2:%3").arg(userText, taskPkText, filePkText), key,
                                              payloadDigest, 3600);
        // An earlier save of this file that failed after its reservation gave the reservation back; a given-back
        // key is never taken again, so the retry goes under the next attempt's key instead of being refused.
        if (quota.errorCode != QLatin1String("account_quota_reservation_conflict") || attempt >= kMaxQuotaAttempts ||
            !quotaKeyGivenBack(db_, tenantId, key))
            break;
    }
    deferredSync.end();  // the save's commit waits for the disk, for the reservation too
    if (!quota.errorCode.isEmpty() || quota.reservationId.isEmpty()) {
        // An admission without a code must still refuse: an empty id admits nothing.
        const QString code =
            quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
        return refuseJson(err, status, code,
                          code == QLatin1String("account_quota_exceeded") ? 507
                          : isAccountQuotaRefusal(code)                   ? 409
                                                                          : 500);
    }
    // From here on a save that does not commit gives the reservation back ("operation_aborted").
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);

    // 10.
    SaveTransaction tx(db_);
    {
        QString beginErr;
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("task_file_save_tx_begin_failed"), 8))
            return refuseJson(err, status, beginErr, 500);
    }
    tx.begun();
    const auto rollbackWith = [&](const QString& code, int codeStatus) {
        tx.rollback();
        return refuseJson(err, status, code, codeStatus);
    };

    // Two saves of the same content may both have passed step 8; the second to get here answers the first's row.
    {
        QString dbError;
        const qint64 existing = existingLibraryRow(db_, tenantId, caller.userId, src.contentObjectId, &dbError);
        if (existing < 0)
            return rollbackWith(QStringLiteral("task_file_save_existing_lookup_failed:%1").arg(dbError), 500);
        if (existing > 0) {
            tx.rollback();
            return reuseReply(existing);
        }
    }

    // 11. The storage key is made from ids this node stored; it is only ever read back through the data root check.
    const QString libraryFileId = newPrefixedRandomId(QStringLiteral("FL"));
    const QString storageKey = libraryFinalStorageKey(src.srcNode, tenantId, src.taskId, src.fileId);
    qint64 libraryPk = 0;
    {
        VyrnStatement q(db_, QString::fromLatin1(kInsertSql));
        q->addBindValue(corpId);
        q->addBindValue(tenantId);
        q->addBindValue(libraryFileId);
        q->addBindValue(caller.userId);
        q->addBindValue(caller.username);
        q->addBindValue(src.name);
        q->addBindValue(src.size);
        q->addBindValue(src.sha256.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(src.sha256));
        q->addBindValue(storageKey);
        q->addBindValue(src.contentObjectId);
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(QStringLiteral("task_file_save_insert_failed:%1").arg(sqliteErrorText(q->lastError())),
                                500);
        libraryPk = q->lastInsertId().toLongLong();
    }

    // 12.
    {
        QString refErr;
        const QJsonObject snapshot{{QStringLiteral("retention"), QStringLiteral("persistent")},
                                   {QStringLiteral("sourceTaskId"), src.taskId},
                                   {QStringLiteral("sourceFileId"), src.fileId}};
        if (!VyrnContentLedgerService(config_, db_)
                 .addFileReference(src.filePk, QStringLiteral("library"), libraryFileId, caller.userId, 0, snapshot,
                                   &refErr))
            return rollbackWith(refErr.isEmpty() ? QStringLiteral("content_reference_failed") : refErr, 500);
    }

    // 13.
    {
        const QJsonObject details{{QStringLiteral("sourceTaskPk"), taskPkText},
                                  {QStringLiteral("sourceTaskId"), src.taskId},
                                  {QStringLiteral("sourceFileId"), src.fileId},
                                  {QStringLiteral("contentObjectId"), QString::number(src.contentObjectId)}};
        VyrnStatement q(db_, QString::fromLatin1(kEventSql));
        q->addBindValue(tenantId);
        q->addBindValue(corpId);
        q->addBindValue(libraryFileId);
        q->addBindValue(caller.userId);
        q->addBindValue(QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact)));
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(QStringLiteral("task_file_save_event_failed:%1").arg(sqliteErrorText(q->lastError())),
                                500);
    }

    // 14.
    {
        QString commitErr;
        if (!accountStorage.commitReservation(quota.reservationId, QStringLiteral("library_reference_committed"),
                                              &commitErr))
            return rollbackWith(
                commitErr.isEmpty() ? QStringLiteral("account_quota_reservation_commit_failed") : commitErr, 500);
    }

    // 15.
    {
        QString dbError;
        if (!tx.commit(&dbError))
            return rollbackWith(QStringLiteral("task_file_save_commit_failed:%1").arg(dbError), 500);
    }

    // 16. The reservation stays committed.
    quotaGuard.dismiss();

    // 17.
    QString rowErr;
    int rowStatus = 200;
    QJsonObject reply = libraryFileRow(libraryPk, &rowErr, &rowStatus);
    if (!rowErr.isEmpty())
        return refuseJson(err, status, rowErr, rowStatus);
    reply.insert(QStringLiteral("saved"), true);
    reply.insert(QStringLiteral("existing"), false);
    reply.insert(QStringLiteral("sourceTaskId"), src.taskId);
    reply.insert(QStringLiteral("sourceFileId"), src.fileId);
    reply.insert(QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(quota));
    return reply;
}
