#include "library/vyrn_library_upload.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_deferred_sync.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_file_store_service.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"
#include "upload/vyrn_upload_hash.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

#include <cmath>
#include <limits>

namespace
{

std::atomic<qint64> g_beginRetries{0};
QMutex g_hookMutex;
std::function<void(const LibraryUploadDirs&)> g_beforeDirsHook;
std::function<bool(QSqlDatabase&, QString*)> g_commitHook;

std::function<void(const LibraryUploadDirs&)> beforeDirsHook()
{
    QMutexLocker lock(&g_hookMutex);
    return g_beforeDirsHook;
}

std::function<bool(QSqlDatabase&, QString*)> commitHook()
{
    QMutexLocker lock(&g_hookMutex);
    return g_commitHook;
}

// Rolls the creation's write transaction back when the operation leaves it open, by a refusal or by an exception.
// Declared after the reservation guards, so the rollback comes before they give the reservations back.
class CreationTransaction
{
  public:
    explicit CreationTransaction(QSqlDatabase& db) : db_(db)
    {
    }
    ~CreationTransaction()
    {
        if (open_)
            db_.rollback();
    }
    CreationTransaction(const CreationTransaction&) = delete;
    CreationTransaction& operator=(const CreationTransaction&) = delete;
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
    // True on success; false with the database text in *dbError. The transaction is closed either way.
    bool commit(QString* dbError)
    {
        bool ok = false;
        if (const auto hook = commitHook()) {
            ok = hook(db_, dbError);
        } else {
            ok = db_.commit();
            if (!ok && dbError)
                *dbError = sqliteErrorText(db_.lastError());
        }
        if (ok)
            open_ = false;
        return ok;
    }

  private:
    QSqlDatabase& db_;
    bool open_ = false;
};

const char kHashSchemeWhole[] = "whole-sha256-v0";
const char kHashSchemeMerkle[] = "chunk-merkle-v1";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers

qint64 jsonRoundedInt64OrZero(const QJsonObject& body, const QString& key)
{
    const QJsonValue value = body.value(key);
    if (value.isDouble()) {
        const double d = std::round(value.toDouble());
        if (!std::isfinite(d))
            return 0;
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

QString libraryFinalStorageKey(const QString& nodeId, qint64 tenantId, const QString& taskId, const QString& fileId)
{
    return QStringLiteral("task/%1/%2/%3/%4/final").arg(nodeId, tenantKey(tenantId), taskId, fileId);
}

LibraryUploadReservationGuard::~LibraryUploadReservationGuard()
{
    if (committed_ || !service_ || reservationId_.isEmpty())
        return;
    QString ignored;
    service_->releaseReservation(reservationId_, QStringLiteral("library_upload_not_committed"), &ignored);
}

void removeLibraryUploadDirs(const LibraryUploadDirs& dirs)
{
    if (!dirs.fileDirExisted) {
        if (!QDir(dirs.fileDir).removeRecursively())
            qWarning("file library commit rollback could not remove new file root %s", qUtf8Printable(dirs.fileDir));
    } else if (!dirs.chunkDirExisted && QFileInfo::exists(dirs.chunkDir)) {
        if (!QDir(dirs.chunkDir).removeRecursively())
            qWarning("file library commit rollback could not remove new chunk directory %s",
                     qUtf8Printable(dirs.chunkDir));
    }
    if (!dirs.taskDirExisted && !QFileInfo::exists(dirs.fileDir) && QFileInfo::exists(dirs.taskDir)) {
        if (!QDir(dirs.taskDir).removeRecursively())
            qWarning("file library commit rollback could not remove new task root %s", qUtf8Printable(dirs.taskDir));
    }
}

qint64 libraryUploadBeginRetryCount()
{
    return g_beginRetries.load(std::memory_order_relaxed);
}

void setLibraryUploadBeforeDirsHookForTesting(std::function<void(const LibraryUploadDirs&)> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_beforeDirsHook = std::move(hook);
}

void setLibraryUploadCommitHookForTesting(std::function<bool(QSqlDatabase&, QString*)> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_commitHook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------------------------
// Session creation

QJsonObject VyrnFileStoreService::fileAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    // 1. Scope.
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    const qint64 tenantId = caller.tenantId;

    // 2.-6. The request.
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    const QString mimeType = jsonStringValue(body, QStringLiteral("mimeType"),
                                             jsonStringValue(body, QStringLiteral("mime_type"), QString()));
    const qint64 size = jsonRoundedInt64OrZero(body, QStringLiteral("size"));
    const QString hashScheme = jsonStringValue(body, QStringLiteral("hashScheme"), QLatin1String(kHashSchemeWhole));
    if (!isAcceptableFileName(name))
        return refuseJson(err, status, refuseFileName(name), 400);
    if (body.contains(QStringLiteral("contentB64")) || body.contains(QStringLiteral("contentBase64")))
        return refuseJson(err, status, QStringLiteral("file_content_must_use_data_plane"), 400);
    if (size < 1)
        return refuseJson(err, status, QStringLiteral("bad_file_metadata"), 400);

    const bool whole = hashScheme == QLatin1String(kHashSchemeWhole);
    if (!whole && hashScheme != QLatin1String(kHashSchemeMerkle))
        return refuseJson(err, status, QStringLiteral("hash_scheme_unsupported"), 400);
    const QString hashKey = whole ? QStringLiteral("sha256") : QStringLiteral("expectedContentSha256");
    const QString otherHashKey = whole ? QStringLiteral("expectedContentSha256") : QStringLiteral("sha256");
    if (body.contains(otherHashKey) || body.contains(QStringLiteral("chunkSha256")) ||
        body.contains(QStringLiteral("merkleRoot")))
        return refuseJson(err, status, QStringLiteral("hash_scheme_fields_conflict"), 400);
    const QString declaredSha256 = jsonStringValue(body, hashKey, QString());
    if ((whole && declaredSha256.isEmpty()) || (!declaredSha256.isEmpty() && !isLowerSha256Hex(declaredSha256)))
        return refuseJson(err, status, QStringLiteral("bad_file_sha256"), 400);
    const QString manifestState = whole ? QStringLiteral("legacy") : QStringLiteral("building");

    // 7. Identifiers.
    const QString fileId = newPrefixedRandomId(QStringLiteral("FL"));
    const QString taskId = newTimeOrderedId();
    const QString nodeId = config_.nodeId;
    const QString storageKey = libraryFinalStorageKey(nodeId, tenantId, taskId, fileId);

    // 8. Chunk size.
    qint64 chunkSize = 0;
    {
        VyrnRateLimitService rateLimit(config_, db_);
        QString chunkErr;
        if (!rateLimit.uploadChunkBytes(caller, config_.transfer.chunkSize, &chunkSize, &chunkErr))
            return refuseJson(err, status, chunkErr.isEmpty() ? QStringLiteral("upload_chunk_size_invalid") : chunkErr,
                              503);
    }

    // 9. Chunk count: the quotient and a remainder test, so no sum can overflow.
    const qint64 chunkCount64 = chunkSize > 0 ? size / chunkSize + (size % chunkSize != 0 ? 1 : 0) : 0;
    if (chunkCount64 < 1 || chunkCount64 > config_.transfer.maxChunkCount ||
        chunkCount64 > std::numeric_limits<int>::max())
        return refuseJson(err, status, QStringLiteral("bad_chunk_count"), 400);
    const int chunkCount = static_cast<int>(chunkCount64);

    // 10. Storage policy of the tenant.
    qint64 incompleteUploadDays = 0, pendingApprovalFileDays = 0, completedFileDays = 0, crossNodeWaitDays = 0;
    {
        VyrnStatement q(db_, QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, "
                                            "completed_file_days, cross_node_capacity_wait_days "
                                            "FROM tenant_storage_policy WHERE tenant_id=?"));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status,
                              QStringLiteral("storage_policy_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                              500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("storage_policy_missing"), 500);
        incompleteUploadDays = q->value(0).toLongLong();
        pendingApprovalFileDays = q->value(1).toLongLong();
        completedFileDays = q->value(2).toLongLong();
        crossNodeWaitDays = q->value(3).toLongLong();
    }
    const qint64 ttlSeconds = incompleteUploadDays * 86400;

    // 11. Account quota, in its own transaction.
    const QJsonObject digestSource{{QStringLiteral("operation"), QStringLiteral("library_upload")},
                                   {QStringLiteral("tenantId"), QString::number(tenantId)},
                                   {QStringLiteral("userId"), QString::number(caller.userId)},
                                   {QStringLiteral("taskId"), taskId},
                                   {QStringLiteral("fileId"), fileId},
                                   {QStringLiteral("name"), name},
                                   {QStringLiteral("size"), QJsonValue(size)},
                                   {QStringLiteral("hashScheme"), hashScheme},
                                   {QStringLiteral("declaredSha256"), declaredSha256}};
    // QJsonObject keeps its members ordered by key, so the compact text is the canonical one.
    const QString payloadDigest = QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(digestSource).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
    const QString idempotencyKey = QStringLiteral("library-upload:%1").arg(taskId);
    VyrnAccountStorageService accountStorage(config_, db_);
    QMap<qint64, qint64> quotaTargets;
    quotaTargets.insert(caller.userId, size);
    // The reservations commit without waiting for the disk: under WAL the creation's own commit, which waits, makes
    // them durable with it, so the creation is never durable without them; a reservation whose creation never
    // commits is given back anyway.
    VyrnDeferredSync deferredSync(db_);
    const AccountQuotaAdmission quota =
        accountStorage.reserve(tenantId, corpId, quotaTargets, QStringLiteral("library_upload"), QStringLiteral("task"),
                               taskId, idempotencyKey, payloadDigest, ttlSeconds);
    if (!quota.errorCode.isEmpty() || quota.reservationId.isEmpty()) {
        // An admission without a code must still refuse: an empty id admits nothing.
        const QString code =
            quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
        return refuseJson(err, status, code,
                          code == QLatin1String("account_quota_exceeded") ? 507
                          : isAccountQuotaRefusal(code)                   ? 409
                                                                          : 500);
    }
    // 12. From here on a creation that does not commit gives the account reservation back.
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);

    // 13. Storage admission.
    StorageAdmissionRequest admission;
    admission.operationType = QStringLiteral("library_upload");
    admission.payloadBytes = size;
    admission.metadataBytes = 0;
    admission.fileCount = 1;
    admission.chunkCount = chunkCount;
    VyrnStorageControlService storage(config_, db_);
    const StorageReservationResult reservation =
        storage.reserve(tenantId, corpId, QStringLiteral("library_upload"), QStringLiteral("task"), taskId,
                        idempotencyKey, storageRequirementsFor(admission), ttlSeconds);
    deferredSync.end();  // the creation's commit waits for the disk, for both reservations too
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
        StorageError refusal = reservation.error;
        if (refusal.code.isEmpty())
            refusal.code = QStringLiteral("storage_reservation_failed");
        recordStorageError(refusal);
        return refuseJson(err, status, refusal.code, 507);
    }
    // 14. ... and the storage reservation.
    LibraryUploadReservationGuard storageGuard(&storage, reservation.reservationId);
    const bool admissionOn = storageAdmissionEnabled(config_);

    // 15. The write transaction.
    CreationTransaction tx(db_);
    {
        QString beginErr;
        bool retried = false;
        const bool begun = beginImmediateTransaction(db_, &beginErr, QStringLiteral("file_library_tx_begin_failed"), 3,
                                                     [&retried](int ms) {
                                                         retried = true;
                                                         QThread::msleep(static_cast<unsigned long>(ms));
                                                     });
        if (retried)
            g_beginRetries.fetch_add(1, std::memory_order_relaxed);
        if (!begun)
            return refuseJson(err, status, beginErr, 500);
    }
    tx.begun();
    auto rollbackWith = [&](const QString& code, int codeStatus) {
        tx.rollback();
        return refuseJson(err, status, code, codeStatus);
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // 16. The library row.
    qint64 libraryPk = 0;
    {
        VyrnStatement q(
            db_, QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, "
                                "name, size, sha256, mime_type, storage_backend, storage_key, status, created_at, "
                                "updated_at) VALUES(?,?,?,?,?,?,?,?,?,'local',?,'uploading',?,?)"));
        q->addBindValue(corpId);
        q->addBindValue(tenantId);
        q->addBindValue(fileId);
        q->addBindValue(caller.userId);
        q->addBindValue(caller.username);
        q->addBindValue(name);
        q->addBindValue(size);
        q->addBindValue(declaredSha256.isEmpty() ? QVariant() : QVariant(declaredSha256));
        q->addBindValue(mimeType.isEmpty() ? QVariant() : QVariant(mimeType));
        q->addBindValue(storageKey);
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(QStringLiteral("file_library_insert_failed:%1").arg(sqliteErrorText(q->lastError())),
                                500);
        libraryPk = q->lastInsertId().toLongLong();
    }

    // 17. Display number (a rollback gives it back).
    QString seqErr;
    const qint64 displayNumber = nextTaskDisplayNumber(db_, nodeId, tenantId, &seqErr);
    if (displayNumber <= 0)
        return rollbackWith(seqErr, 500);

    // 18. The hidden task.
    qint64 taskPk = 0;
    {
        VyrnStatement q(
            db_, QStringLiteral(
                     "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
                     "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, "
                     "total_size, incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                     "cross_node_capacity_wait_days, retention_snapshot_at, storage_reservation_id, "
                     "account_quota_reservation_id, approval_status, created_at, updated_at) "
                     "VALUES(?,?,?,?,?,?,?,?,?,?,'library',?,?,'U','W',1,?,?,?,?,?,?,?,?,'approved',?,?)"));
        q->addBindValue(nodeId);
        q->addBindValue(nodeId);
        q->addBindValue(nodeId);
        q->addBindValue(corpId);
        q->addBindValue(tenantId);
        q->addBindValue(taskId);
        q->addBindValue(sixDigitId(displayNumber));
        q->addBindValue(caller.userId);
        q->addBindValue(caller.username);
        q->addBindValue(caller.username);
        q->addBindValue(QStringLiteral("library:%1").arg(fileId));
        q->addBindValue(QStringLiteral("file-library:%1").arg(name));
        q->addBindValue(size);
        q->addBindValue(incompleteUploadDays);
        q->addBindValue(pendingApprovalFileDays);
        q->addBindValue(completedFileDays);
        q->addBindValue(crossNodeWaitDays);
        q->addBindValue(now);
        q->addBindValue(admissionOn ? QVariant(reservation.reservationId) : QVariant());
        q->addBindValue(quota.reservationId);
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(
                QStringLiteral("file_library_task_insert_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        taskPk = q->lastInsertId().toLongLong();
    }

    // 19. The account reservation belongs to the task.
    {
        QString bindErr;
        if (!accountStorage.bindReservationToTask(quota.reservationId, taskPk, &bindErr))
            return rollbackWith(bindErr.isEmpty() ? QStringLiteral("account_quota_reservation_bind_failed") : bindErr,
                                500);
    }

    // 20. The task file.
    qint64 filePk = 0;
    {
        VyrnStatement q(db_, QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, "
                                            "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, hash_scheme, "
                                            "manifest_state, stage, status, created_at, updated_at) "
                                            "VALUES(?,?,?,?,?,?,?,0,zeroblob(?),?,?,'U','W',?,?)"));
        q->addBindValue(taskPk);
        q->addBindValue(fileId);
        q->addBindValue(name);
        q->addBindValue(size);
        q->addBindValue(declaredSha256.isEmpty() ? QVariant() : QVariant(declaredSha256));
        q->addBindValue(chunkSize);
        q->addBindValue(chunkCount);
        q->addBindValue((chunkCount64 + 7) / 8);
        q->addBindValue(hashScheme);
        q->addBindValue(manifestState);
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(
                QStringLiteral("file_library_task_file_insert_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        filePk = q->lastInsertId().toLongLong();
    }

    // 21. Security plan.
    {
        QString planErr;
        if (!VyrnSecurityPipelineService(config_, db_).freezeFilePlan(taskPk, filePk, tenantId, &planErr))
            return rollbackWith(planErr.isEmpty() ? QStringLiteral("file_library_security_plan_failed") : planErr, 500);
    }

    // 22., 23. Content object, its task references and the library's own reference.
    {
        VyrnContentLedgerService ledger(config_, db_);
        QString ledgerErr;
        if (!ledger.registerTaskFileContent(taskPk, filePk, &ledgerErr))
            return rollbackWith(ledgerErr.isEmpty() ? QStringLiteral("content_register_failed") : ledgerErr, 500);
        if (!ledger.addFileReference(filePk, QStringLiteral("library"), fileId, caller.userId, 0,
                                     QJsonObject{{QStringLiteral("retention"), QStringLiteral("persistent")}},
                                     &ledgerErr))
            return rollbackWith(ledgerErr.isEmpty() ? QStringLiteral("content_reference_failed") : ledgerErr, 500);
    }

    // 24. The library row points at the task file's content.
    {
        VyrnStatement q(db_, QStringLiteral("UPDATE file_library SET content_object_id=(SELECT content_object_id "
                                            "FROM task_file WHERE id=?), updated_at=? WHERE id=?"));
        q->addBindValue(filePk);
        q->addBindValue(now);
        q->addBindValue(libraryPk);
        if (!q.isPrepared() || !q->exec())
            return rollbackWith(
                QStringLiteral("file_library_content_bind_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        if (q->numRowsAffected() != 1)
            return rollbackWith(QStringLiteral("file_library_content_bind_state_conflict"), 500);
    }

    // 25. Directories: what existed before is noted, so that a failed commit removes only what this session made.
    LibraryUploadDirs dirs;
    const QString tenantDir = tenantKey(tenantId);
    dirs.taskDir = taskStorageDir(config_, nodeId, tenantDir, taskId);
    dirs.fileDir = taskFileStorageDir(config_, nodeId, tenantDir, taskId, fileId);
    dirs.chunkDir = dirs.fileDir + QStringLiteral("/chunk");
    if (!isIdentifierToken(nodeId) || !isIdentifierToken(taskId) || !isIdentifierToken(fileId))
        return rollbackWith(QStringLiteral("chunk_dir_create_failed:%1").arg(dirs.chunkDir), 500);
    if (const auto hook = beforeDirsHook())
        hook(dirs);
    dirs.taskDirExisted = QFileInfo::exists(dirs.taskDir);
    dirs.fileDirExisted = QFileInfo::exists(dirs.fileDir);
    dirs.chunkDirExisted = QFileInfo::exists(dirs.chunkDir);
    if (!QDir().mkpath(dirs.chunkDir))
        return rollbackWith(QStringLiteral("chunk_dir_create_failed:%1").arg(dirs.chunkDir), 500);

    // 26. Commit.
    {
        QString commitErr;
        if (!tx.commit(&commitErr)) {
            tx.rollback();
            removeLibraryUploadDirs(dirs);
            return refuseJson(err, status, QStringLiteral("file_library_commit_failed:%1").arg(commitErr), 500);
        }
    }

    // 27. The task owns both reservations now.
    storageGuard.markCommitted();
    quotaGuard.dismiss();
    QString rowErr;
    int rowStatus = 200;
    QJsonObject reply = libraryFileRow(libraryPk, &rowErr, &rowStatus);
    if (!rowErr.isEmpty())
        return refuseJson(err, status, rowErr, rowStatus);
    reply.insert(QStringLiteral("uploadKind"), QStringLiteral("chunked"));
    reply.insert(QStringLiteral("uploadBasePath"), QStringLiteral("/upload"));
    reply.insert(QStringLiteral("uploadAckPath"),
                 QStringLiteral("/api/v2/file-access/library-upload-sessions/acknowledge-library-upload"));
    reply.insert(QStringLiteral("taskId"), taskId);
    reply.insert(QStringLiteral("fileId"), fileId);
    reply.insert(QStringLiteral("chunkSize"), QJsonValue(chunkSize));
    reply.insert(QStringLiteral("chunkCnt"), chunkCount);
    reply.insert(QStringLiteral("chunkFinCnt"), 0);
    reply.insert(QStringLiteral("chunkBitmap"), QString(QLatin1String("")));
    reply.insert(QStringLiteral("hashScheme"), hashScheme);
    reply.insert(QStringLiteral("manifestState"), manifestState);
    if (admissionOn)
        reply.insert(QStringLiteral("storageReservation"), storageReservationJson(reservation));
    reply.insert(QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(quota));
    return reply;
}
