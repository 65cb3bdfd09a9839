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
#include "db/vyrn_sql_forms.h"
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
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, NULL, 'reference', ?, ?, 'ready', ?, ?) RETURNING id";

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

namespace
{

bool refused(QString* err, int* status, const QString& code, int httpStatus)
{
    refuseJson(err, status, code, httpStatus);
    return false;
}

// The task file, by its text id first; only when that names no visible file, by the display number.
bool findSourceFile(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller, const QString& corpId,
                    const QString& taskRef, const QString& fileRef, SourceFile* src, QString* err, int* status)
{
    const QVariantList binds{fileRef, caller.username, config.nodeId, caller.tenantId, corpId, caller.userId, taskRef};
    QString dbError;
    int found = readSourceFile(db, kTaskIdLookupSql, binds, caller.userId, src, &dbError);
    if (found == 0)
        found = readSourceFile(db, kDisplayNoLookupSql, binds, caller.userId, src, &dbError);
    if (found < 0)
        return refused(err, status, QStringLiteral("task_file_save_lookup_failed:%1").arg(dbError), 500);
    if (found == 0)
        return refused(err, status, QStringLiteral("file_not_found"), 404);
    return true;
}

// Whether the caller may save the file now: a party of a finished, approved task whose copy has not expired (a
// recipient also held to the task's share), and a file its scan let through.
bool checkSourceFile(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller, const QString& corpId,
                     const SourceFile& src, qint64 now, QString* err, int* status)
{
    if (!src.creator && !src.recipient)
        return refused(err, status, QStringLiteral("forbidden"), 403);
    if (src.taskStatus != QLatin1String("F") || src.fileStatus != QLatin1String("F") ||
        src.approvalStatus != QLatin1String("approved") || src.contentObjectId <= 0)
        return refused(err, status, QStringLiteral("file_not_ready"), 409);
    // The creator role wins; only a recipient is held to the task's share.
    if (src.creator) {
        if (src.fileExpiresAt > 0 && src.fileExpiresAt <= now)
            return refused(err, status, QStringLiteral("download_cache_expired"), 410);
    } else {
        if (src.recipientExpiresAt > 0 && src.recipientExpiresAt <= now)
            return refused(err, status, QStringLiteral("download_cache_expired"), 410);
        QString shareErr;
        int shareStatus = 200;
        if (!checkShareDownloadAllowed(config, db, caller, corpId, src.taskId, src.fileId, false, &shareErr,
                                       &shareStatus))
            return refused(err, status, shareErr, shareStatus);
    }
    QString scanErr;
    int scanStatus = 200;
    if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(src.filePk, &scanErr, &scanStatus))
        return refused(err, status, scanErr.isEmpty() ? QStringLiteral("virus_scan_error") : scanErr,
                       scanStatus >= 400 ? scanStatus : 409);
    return true;
}

// The digest the account reservation is idempotent on.
QString saveDigest(qint64 tenantId, const AuthUser& caller, const SourceFile& src)
{
    const QJsonObject digestSource{{QStringLiteral("operation"), QStringLiteral("save_from_task")},
                                   {QStringLiteral("tenantId"), QString::number(tenantId)},
                                   {QStringLiteral("userId"), QString::number(caller.userId)},
                                   {QStringLiteral("sourceTaskPk"), QString::number(src.taskPk)},
                                   {QStringLiteral("sourceFilePk"), QString::number(src.filePk)},
                                   {QStringLiteral("contentObjectId"), QString::number(src.contentObjectId)}};
    // QJsonObject keeps its members ordered by key, so the compact text is the canonical one.
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(digestSource).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

// The account reservation of the saved content. An earlier save of this file that failed after its reservation
// gave the reservation back; a given-back key is never taken again, so the retry goes under the next attempt's key
// instead of being refused.
AccountQuotaAdmission reserveSaveQuota(VyrnAccountStorageService& accountStorage, const QSqlDatabase& db,
                                       qint64 tenantId, const QString& corpId, const AuthUser& caller,
                                       const SourceFile& src)
{
    const QString userText = QString::number(caller.userId);
    const QString taskPkText = QString::number(src.taskPk);
    const QString filePkText = QString::number(src.filePk);
    const QString payloadDigest = saveDigest(tenantId, caller, src);
    const QString idempotencyKey = QStringLiteral("save-from-task:%1:%2:%3").arg(userText, taskPkText, filePkText);
    AccountQuotaAdmission quota;
    for (int attempt = 0;; ++attempt) {
        const QString key = attempt == 0 ? idempotencyKey : idempotencyKey + QStringLiteral(":%1").arg(attempt);
        quota = accountStorage.reserveObjects(tenantId, corpId, {caller.userId}, {src.contentObjectId},
                                              QStringLiteral("save_from_task"), QStringLiteral("library_reference"),
                                              QStringLiteral("%1:%2:%3").arg(userText, taskPkText, filePkText), key,
                                              payloadDigest, 3600);
        if (quota.errorCode != QLatin1String("account_quota_reservation_conflict") || attempt >= kMaxQuotaAttempts ||
            !quotaKeyGivenBack(db, tenantId, key))
            break;
    }
    return quota;
}

// An admission without a code must still refuse: an empty id admits nothing.
QJsonObject refuseSaveQuota(const AccountQuotaAdmission& quota, QString* err, int* status)
{
    const QString code =
        quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
    return refuseJson(err, status, code,
                code == QLatin1String("account_quota_exceeded") ? 507
                : isAccountQuotaRefusal(code)                   ? 409
                                                                : 500);
}

// The library row of the saved file. The storage key is made from ids this node stored; it is only ever read back
// through the data root check.
bool insertSavedRow(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, const SourceFile& src,
                    const QString& libraryFileId, qint64 now, qint64* libraryPk, QString* code)
{
    const QString storageKey = libraryFinalStorageKey(src.srcNode, caller.tenantId, src.taskId, src.fileId);
    VyrnStatement q(db, QString::fromLatin1(kInsertSql));
    q->addBindValue(corpId);
    q->addBindValue(caller.tenantId);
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
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("task_file_save_insert_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    *libraryPk = vyrnInsertReturningId(q.query());
    return true;
}

bool addSavedReference(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                       const SourceFile& src, const QString& libraryFileId, QString* code)
{
    QString refErr;
    const QJsonObject snapshot{{QStringLiteral("retention"), QStringLiteral("persistent")},
                               {QStringLiteral("sourceTaskId"), src.taskId},
                               {QStringLiteral("sourceFileId"), src.fileId}};
    if (!VyrnContentLedgerService(config, db)
             .addFileReference(src.filePk, QStringLiteral("library"), libraryFileId, caller.userId, 0, snapshot,
                               &refErr)) {
        *code = refErr.isEmpty() ? QStringLiteral("content_reference_failed") : refErr;
        return false;
    }
    return true;
}

bool insertSaveEvent(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, const SourceFile& src,
                     const QString& libraryFileId, qint64 now, QString* code)
{
    const QJsonObject details{{QStringLiteral("sourceTaskPk"), QString::number(src.taskPk)},
                              {QStringLiteral("sourceTaskId"), src.taskId},
                              {QStringLiteral("sourceFileId"), src.fileId},
                              {QStringLiteral("contentObjectId"), QString::number(src.contentObjectId)}};
    VyrnStatement q(db, QString::fromLatin1(kEventSql));
    q->addBindValue(caller.tenantId);
    q->addBindValue(corpId);
    q->addBindValue(libraryFileId);
    q->addBindValue(caller.userId);
    q->addBindValue(QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact)));
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("task_file_save_event_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    return true;
}

bool commitSaveQuota(VyrnAccountStorageService& accountStorage, const QString& reservationId, QString* code)
{
    QString commitErr;
    if (!accountStorage.commitReservation(reservationId, QStringLiteral("library_reference_committed"), &commitErr)) {
        *code = commitErr.isEmpty() ? QStringLiteral("account_quota_reservation_commit_failed") : commitErr;
        return false;
    }
    return true;
}

// The library row answered, saying which task file it came from and whether it was there before.
QJsonObject savedReply(VyrnFileStoreService& store, qint64 rowId, const SourceFile& src, bool existing,
                       const AccountQuotaAdmission* quota, QString* err, int* status)
{
    QString rowErr;
    int rowStatus = 200;
    QJsonObject reply = store.libraryFileRow(rowId, &rowErr, &rowStatus);
    if (!rowErr.isEmpty())
        return refuseJson(err, status, rowErr, rowStatus);
    reply.insert(QStringLiteral("saved"), true);
    reply.insert(QStringLiteral("existing"), existing);
    reply.insert(QStringLiteral("sourceTaskId"), src.taskId);
    reply.insert(QStringLiteral("sourceFileId"), src.fileId);
    if (quota)
        reply.insert(QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(*quota));
    if (existing && status)
        *status = 200;
    return reply;
}

}  // namespace

QJsonObject VyrnFileStoreService::fileSaveFromTask(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                   int* status)
{
    if (status)
        *status = 200;
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const qint64 tenantId = caller.tenantId;
    const QString taskRef =
        jsonStringValue(body, QStringLiteral("taskId"), jsonStringValue(body, QStringLiteral("task_id"), QString()));
    const QString fileRef =
        jsonStringValue(body, QStringLiteral("fileId"), jsonStringValue(body, QStringLiteral("file_id"), QString()));
    if (taskRef.isEmpty() || fileRef.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_task_file_id"), 400);
    SourceFile src;
    if (!findSourceFile(config_, db_, caller, corpId, taskRef, fileRef, &src, err, status))
        return {};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!checkSourceFile(config_, db_, caller, corpId, src, now, err, status))
        return {};

    // Content the caller's library already holds: that row, nothing written, no reservation.
    {
        QString dbError;
        const qint64 existing = existingLibraryRow(db_, tenantId, caller.userId, src.contentObjectId, &dbError);
        if (existing < 0)
            return refuseJson(err, status, QStringLiteral("task_file_save_existing_lookup_failed:%1").arg(dbError), 500);
        if (existing > 0)
            return savedReply(*this, existing, src, true, nullptr, err, status);
    }
    // A new row takes the task file's name, so it must keep to the rule every new name keeps to; a task stored
    // before the rule may hold a name that does not.
    if (!isAcceptableFileName(src.name))
        return refuseJson(err, status, refuseFileName(src.name), 400);

    // The account quota, in its own transaction. The reservation commits without waiting for the disk; the save's
    // own commit makes it durable with it.
    VyrnAccountStorageService accountStorage(config_, db_);
    VyrnDeferredSync deferredSync(db_);
    const AccountQuotaAdmission quota = reserveSaveQuota(accountStorage, db_, tenantId, corpId, caller, src);
    deferredSync.end();  // the save's commit waits for the disk, for the reservation too
    if (!quota.errorCode.isEmpty() || quota.reservationId.isEmpty())
        return refuseSaveQuota(quota, err, status);
    // From here on a save that does not commit gives the reservation back ("operation_aborted").
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);

    SaveTransaction tx(db_);
    {
        QString beginErr;
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("task_file_save_tx_begin_failed"), 8))
            return refuseJson(err, status, beginErr, 500);
    }
    tx.begun();
    // Two saves of the same content may both have passed the check above; the second to get here answers the
    // first's row.
    {
        QString dbError;
        const qint64 existing = existingLibraryRow(db_, tenantId, caller.userId, src.contentObjectId, &dbError);
        if (existing < 0) {
            tx.rollback();
            return refuseJson(err, status, QStringLiteral("task_file_save_existing_lookup_failed:%1").arg(dbError), 500);
        }
        if (existing > 0) {
            tx.rollback();
            return savedReply(*this, existing, src, true, nullptr, err, status);
        }
    }

    // The row, its content reference, its event and the committed reservation, then the commit.
    const QString libraryFileId = newPrefixedRandomId(QStringLiteral("FL"));
    qint64 libraryPk = 0;
    QString code;
    if (!insertSavedRow(db_, caller, corpId, src, libraryFileId, now, &libraryPk, &code) ||
        !addSavedReference(config_, db_, caller, src, libraryFileId, &code) ||
        !insertSaveEvent(db_, caller, corpId, src, libraryFileId, now, &code) ||
        !commitSaveQuota(accountStorage, quota.reservationId, &code)) {
        tx.rollback();
        return refuseJson(err, status, code, 500);
    }
    {
        QString dbError;
        if (!tx.commit(&dbError)) {
            tx.rollback();
            return refuseJson(err, status, QStringLiteral("task_file_save_commit_failed:%1").arg(dbError), 500);
        }
    }
    // The reservation stays committed.
    quotaGuard.dismiss();
    return savedReply(*this, libraryPk, src, false, &quota, err, status);
}
