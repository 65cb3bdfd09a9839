/*
 * Opens a chunked upload of a new library file: no bytes are taken here, only the records,
 * reservations and chunk directory the upload will need. The request is checked and turned into
 * one plan, which the row writers then read. Account quota and storage are reserved first, in
 * transactions of their own; a single write transaction then stores the library row, a hidden task
 * with its file, and their content links, and makes the directory last. Guards undo whatever a
 * failed attempt left, in reverse order. Tests can step in through two process-wide hooks kept
 * under a mutex.
 */
#include "library/vyrn_library_upload.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_sql_forms.h"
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

// Shared by all threads of the process. Relaxed order is enough, because the number is only read
// as a statistic and no other data is published through it.
std::atomic<qint64> g_beginRetries{0};
// Guards both hooks below. The readers copy a hook under the lock and the caller runs the copy
// after the lock is released, so a hook may itself set or clear hooks without deadlock.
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
    // Does nothing when begun() was not called, or after a successful commit or an explicit
    // rollback, so a return before the transaction starts sends no stray rollback to the
    // connection.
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
    // Clears the flag, so the destructor does not roll back a second time. The refusal paths call
    // it explicitly to end the transaction before they build their answer or remove directories.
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
        // A hook replaces the database commit entirely. One that answers true must have ended the
        // transaction itself, since open_ is cleared on its word and no rollback follows.
        if (const auto hook = commitHook()) {
            ok = hook(db_, dbError);
        } else {
            ok = db_.commit();
            if (!ok && dbError)
                *dbError = sqliteErrorText(db_.lastError());
        }
        // After a failed commit open_ stays set, so the caller's rollback() still reaches the
        // database. SQLite can leave a transaction open when COMMIT fails, for example when it is
        // busy.
        if (ok)
            open_ = false;
        return ok;
    }

  private:
    QSqlDatabase& db_;
    bool open_ = false;
};

// These texts are compared with the request, stored in task_file and sent back to the client, so
// changing one breaks clients and rows that hold the old text.
const char kHashSchemeWhole[] = "whole-sha256-v0";
const char kHashSchemeMerkle[] = "chunk-merkle-v1";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers

qint64 jsonRoundedInt64OrZero(const QJsonObject& body, const QString& key)
{
    // Numbers round half away from zero: 2.5 gives 3 and -2.5 gives -3. A missing key, null,
    // boolean, array or object gives 0, which the size check in readLibraryUploadRequest then
    // refuses.
    const QJsonValue value = body.value(key);
    if (value.isDouble()) {
        const double d = std::round(value.toDouble());
        if (!std::isfinite(d))
            return 0;
        // The literal has no exact double and becomes 2^63, one more than qint64 can hold. Testing
        // with >= keeps that value away from the cast below, which would be undefined for it.
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        // Text must be a whole decimal number: " 42 " gives 42, while "4.5" gives 0. Text beyond
        // the qint64 range also gives 0, unlike a JSON number, which is clamped to the limit.
        const qint64 n = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// The key is relative and ends in the fixed name "final": node n1, task T and file F give
// task/n1/<tenant key>/T/F/final. Save from task builds its key here too, from the source task's
// ids, so a change of form must suit both kinds of library row.
QString libraryFinalStorageKey(const QString& nodeId, qint64 tenantId, const QString& taskId, const QString& fileId)
{
    return QStringLiteral("task/%1/%2/%3/%4/final").arg(nodeId, tenantKey(tenantId), taskId, fileId);
}

// Gives the storage reservation back unless markCommitted() was called. This runs on every early
// return after the reservation, and a destructor has no caller to report to, so the release error
// is dropped.
LibraryUploadReservationGuard::~LibraryUploadReservationGuard()
{
    if (committed_ || !service_ || reservationId_.isEmpty())
        return;
    QString ignored;
    service_->releaseReservation(reservationId_, QStringLiteral("library_upload_not_committed"), &ignored);
}

// Removes from the widest new level down, and leaves a directory that was there before. With an
// existing task directory and a new file directory, only the file directory goes; if the file
// directory existed too, only a new chunk directory goes. A removal that fails is logged and does
// not change the answer.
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
    // The file directory must be gone first. If its removal failed, or it existed before, the task
    // directory around it is kept.
    if (!dirs.taskDirExisted && !QFileInfo::exists(dirs.fileDir) && QFileInfo::exists(dirs.taskDir)) {
        if (!QDir(dirs.taskDir).removeRecursively())
            qWarning("file library commit rollback could not remove new task root %s", qUtf8Printable(dirs.taskDir));
    }
}

qint64 libraryUploadBeginRetryCount()
{
    return g_beginRetries.load(std::memory_order_relaxed);
}

// An empty function removes the hook, because the caller tests it before calling. The hook is
// process-wide, so a test that sets one has to clear it for the tests that follow.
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

namespace
{

// The new file as the request declares it.
struct LibraryUploadRequest {
    QString name;
    QString mimeType;
    // At least 1 once readLibraryUploadRequest has accepted the request, so an empty file cannot
    // be uploaded this way.
    qint64 size = 0;
    QString hashScheme;
    // Lower-case SHA-256 hex, or empty when a chunk-merkle-v1 request declares none. The row
    // writers store empty as NULL.
    QString declaredSha256;
    QString manifestState;
};

// How the file's bytes are cut: the account's chunk size and the count of chunks it makes.
struct ChunkLayout {
    qint64 chunkSize = 0;
    // The same count in 64 bits and as int. The wide one is checked against the limits before it
    // is narrowed, and it also sizes the chunk bitmap.
    qint64 chunkCount64 = 0;
    int chunkCount = 0;
};

// The tenant's storage policy the hidden task keeps a snapshot of.
struct TenantStorageDays {
    // Besides being copied into the task row, this value sets how long both reservations live.
    qint64 incompleteUpload = 0;
    qint64 pendingApprovalFile = 0;
    qint64 completedFile = 0;
    qint64 crossNodeWait = 0;
};

// Everything the creation's rows are written from.
struct LibraryUploadPlan {
    QString corpId;
    qint64 tenantId = 0;
    LibraryUploadRequest request;
    QString fileId;
    QString taskId;
    QString nodeId;
    // Relative key of the finished file, derived from the node, tenant, task and file ids above;
    // it has to be built after they are set.
    QString storageKey;
    ChunkLayout layout;
    TenantStorageDays days;
};

// The name, type, size and declared hash, refused with 400 when one of them is wrong.
bool readLibraryUploadRequest(const QJsonObject& body, LibraryUploadRequest* request, QString* err, int* status)
{
    request->name = jsonStringValue(body, QStringLiteral("name"), QString());
    request->mimeType = jsonStringValue(body, QStringLiteral("mimeType"),
                                        jsonStringValue(body, QStringLiteral("mime_type"), QString()));
    request->size = jsonRoundedInt64OrZero(body, QStringLiteral("size"));
    request->hashScheme = jsonStringValue(body, QStringLiteral("hashScheme"), QLatin1String(kHashSchemeWhole));
    if (!isAcceptableFileName(request->name))
        return refuse(err, status, refuseFileName(request->name), 400);
    // File bytes may not travel in this JSON body. They go through the upload path named in the
    // reply, so a body carrying content is refused rather than having it silently ignored.
    if (body.contains(QStringLiteral("contentB64")) || body.contains(QStringLiteral("contentBase64")))
        return refuse(err, status, QStringLiteral("file_content_must_use_data_plane"), 400);
    if (request->size < 1)
        return refuse(err, status, QStringLiteral("bad_file_metadata"), 400);

    // The scheme decides which field carries the hash: sha256 for whole-sha256-v0,
    // expectedContentSha256 for chunk-merkle-v1. A missing scheme means the first.
    const bool whole = request->hashScheme == QLatin1String(kHashSchemeWhole);
    if (!whole && request->hashScheme != QLatin1String(kHashSchemeMerkle))
        return refuse(err, status, QStringLiteral("hash_scheme_unsupported"), 400);
    const QString hashKey = whole ? QStringLiteral("sha256") : QStringLiteral("expectedContentSha256");
    const QString otherHashKey = whole ? QStringLiteral("expectedContentSha256") : QStringLiteral("sha256");
    // The other scheme's hash field is refused by mere presence, even with a null value, so a
    // request cannot be read two ways. chunkSha256 and merkleRoot are refused under both schemes.
    if (body.contains(otherHashKey) || body.contains(QStringLiteral("chunkSha256")) ||
        body.contains(QStringLiteral("merkleRoot")))
        return refuse(err, status, QStringLiteral("hash_scheme_fields_conflict"), 400);
    request->declaredSha256 = jsonStringValue(body, hashKey, QString());
    // The whole-file scheme requires a hash. The merkle scheme may leave it out, but one that is
    // given must still be well-formed.
    if ((whole && request->declaredSha256.isEmpty()) ||
        (!request->declaredSha256.isEmpty() && !isLowerSha256Hex(request->declaredSha256)))
        return refuse(err, status, QStringLiteral("bad_file_sha256"), 400);
    request->manifestState = whole ? QStringLiteral("legacy") : QStringLiteral("building");
    return true;
}

// The account's chunk size (503 when it has none) and the count of chunks, within the node's limit (400).
bool chooseChunkLayout(const VyrnConfig& config, QSqlDatabase& db, const AuthUser& caller, qint64 size,
                       ChunkLayout* layout, QString* err, int* status)
{
    {
        VyrnRateLimitService rateLimit(config, db);
        QString chunkErr;
        if (!rateLimit.uploadChunkBytes(caller, config.transfer.chunkSize, &layout->chunkSize, &chunkErr))
            return refuse(err, status, chunkErr.isEmpty() ? QStringLiteral("upload_chunk_size_invalid") : chunkErr,
                          503);
    }

    // The quotient and a remainder test, so no sum can overflow.
    const qint64 chunkSize = layout->chunkSize;
    // With 4000000-byte chunks, 10000001 bytes give 2 full chunks and a remainder of 2000001, so 3
    // chunks; 8000000 bytes give exactly 2. A chunk size of 0 or less gives 0, which the next test
    // refuses instead of dividing by it.
    layout->chunkCount64 = chunkSize > 0 ? size / chunkSize + (size % chunkSize != 0 ? 1 : 0) : 0;
    // The int limit is tested apart from the configured one, so the cast below cannot cut the
    // count even if the configured maximum is larger than an int.
    if (layout->chunkCount64 < 1 || layout->chunkCount64 > config.transfer.maxChunkCount ||
        layout->chunkCount64 > std::numeric_limits<int>::max())
        return refuse(err, status, QStringLiteral("bad_chunk_count"), 400);
    layout->chunkCount = static_cast<int>(layout->chunkCount64);
    return true;
}

bool readTenantStorageDays(QSqlDatabase& db, qint64 tenantId, TenantStorageDays* days, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, "
                                       "completed_file_days, cross_node_capacity_wait_days "
                                       "FROM tenant_storage_policy WHERE tenant_id=?"));
    q->addBindValue(tenantId);
    if (!q.isPrepared() || !q->exec())
        return refuse(err, status,
                      QStringLiteral("storage_policy_lookup_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    // There are no built-in defaults: a tenant without a policy row cannot create uploads, and the
    // answer is 500 because the client can do nothing about it.
    if (!q->next())
        return refuse(err, status, QStringLiteral("storage_policy_missing"), 500);
    days->incompleteUpload = q->value(0).toLongLong();
    days->pendingApprovalFile = q->value(1).toLongLong();
    days->completedFile = q->value(2).toLongLong();
    days->crossNodeWait = q->value(3).toLongLong();
    return true;
}

// The digest the account reservation is idempotent on: the same upload asked twice is the same reservation.
QString libraryUploadPayloadDigest(const AuthUser& caller, const LibraryUploadPlan& plan)
{
    // The task and file ids are part of the digest, and fileAdd makes both anew on each call, so
    // two requests for an identical file have different digests. The 64-bit ids of tenant and user
    // are written as text, which keeps them exact in JSON.
    const QJsonObject digestSource{{QStringLiteral("operation"), QStringLiteral("library_upload")},
                                   {QStringLiteral("tenantId"), QString::number(plan.tenantId)},
                                   {QStringLiteral("userId"), QString::number(caller.userId)},
                                   {QStringLiteral("taskId"), plan.taskId},
                                   {QStringLiteral("fileId"), plan.fileId},
                                   {QStringLiteral("name"), plan.request.name},
                                   {QStringLiteral("size"), QJsonValue(plan.request.size)},
                                   {QStringLiteral("hashScheme"), plan.request.hashScheme},
                                   {QStringLiteral("declaredSha256"), plan.request.declaredSha256}};
    // QJsonObject keeps its members ordered by key, so the compact text is the canonical one.
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(digestSource).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}

// An account admission that did not reserve: its code (one is made up when it has none, as an empty id admits
// nothing) and the status it answers.
void refuseAccountQuota(const AccountQuotaAdmission& quota, QString* err, int* status)
{
    const QString code =
        quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
    // The exceeded code is tested first, so it answers 507 whatever isAccountQuotaRefusal says of
    // it. Other refusals answer 409, and codes that are not refusals, such as the made-up one,
    // answer 500.
    refuseJson(err, status, code,
         code == QLatin1String("account_quota_exceeded") ? 507
         : isAccountQuotaRefusal(code)                   ? 409
                                                         : 500);
}

StorageAdmissionRequest libraryUploadAdmission(const LibraryUploadPlan& plan)
{
    // Describes one file of the declared size. The chunk count comes from the layout, so
    // chooseChunkLayout must have run before this.
    StorageAdmissionRequest admission;
    admission.operationType = QStringLiteral("library_upload");
    admission.payloadBytes = plan.request.size;
    admission.metadataBytes = 0;
    admission.fileCount = 1;
    admission.chunkCount = plan.layout.chunkCount;
    return admission;
}

// Begins the creation's write transaction, counting the calls that had to wait for it.
bool beginLibraryUploadTransaction(QSqlDatabase& db, QString* beginErr)
{
    // The flag is set by the wait callback, so a call that waits twice still adds 1 to the
    // counter. A call that waited and then failed to begin is counted as well.
    bool retried = false;
    const bool begun = beginImmediateTransaction(db, beginErr, QStringLiteral("file_library_tx_begin_failed"), 3,
                                                 [&retried](int ms) {
                                                     retried = true;
                                                     QThread::msleep(static_cast<unsigned long>(ms));
                                                 });
    if (retried)
        g_beginRetries.fetch_add(1, std::memory_order_relaxed);
    return begun;
}

// The row writers below run inside the creation's transaction; each answers false with the code to roll back with.

bool insertLibraryRow(QSqlDatabase& db, const AuthUser& caller, const LibraryUploadPlan& plan, qint64 now,
                      qint64* libraryPk, QString* code)
{
    // The row starts as 'uploading' and without a content object. The content does not exist yet
    // at this point; bindLibraryContent fills the column later in the same transaction, so no
    // reader sees the gap once it commits.
    VyrnStatement q(db, QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                       "owner_username, name, size, sha256, mime_type, storage_backend, storage_key, "
                                       "status, created_at, updated_at) "
                                       "VALUES(?,?,?,?,?,?,?,?,?,'local',?,'uploading',?,?) RETURNING id"));
    q->addBindValue(plan.corpId);
    q->addBindValue(plan.tenantId);
    q->addBindValue(plan.fileId);
    q->addBindValue(caller.userId);
    q->addBindValue(caller.username);
    q->addBindValue(plan.request.name);
    q->addBindValue(plan.request.size);
    // An absent hash or type is stored as NULL rather than as empty text, so queries can tell "not
    // declared" from a value.
    q->addBindValue(plan.request.declaredSha256.isEmpty() ? QVariant() : QVariant(plan.request.declaredSha256));
    q->addBindValue(plan.request.mimeType.isEmpty() ? QVariant() : QVariant(plan.request.mimeType));
    q->addBindValue(plan.storageKey);
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("file_library_insert_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    *libraryPk = vyrnInsertReturningId(q.query());
    return true;
}

// The hidden task that carries the upload, with its display number (a rollback gives the number back) and both
// reservations.
bool insertHiddenTask(QSqlDatabase& db, const AuthUser& caller, const LibraryUploadPlan& plan,
                      const QVariant& storageReservationId, const QString& quotaReservationId, qint64 now,
                      qint64* taskPk, QString* code)
{
    // Must be called inside the write transaction, or a failed creation would use the number up.
    // It writes its own error into code, which is why the refusal below adds none.
    const qint64 displayNumber = nextTaskDisplayNumber(db, plan.nodeId, plan.tenantId, code);
    if (displayNumber <= 0)
        return false;

    // File count, destination type, stage, status and approval are literals in the statement, so
    // the binds below skip those columns. They are positional: a column added to the list needs
    // its bind at the same place.
    VyrnStatement q(
        db, QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
                           "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, "
                           "file_cnt, total_size, incomplete_upload_days, pending_approval_file_days, "
                           "completed_file_days, cross_node_capacity_wait_days, retention_snapshot_at, "
                           "storage_reservation_id, account_quota_reservation_id, approval_status, created_at, "
                           "updated_at) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?,'library',?,?,'U','W',1,?,?,?,?,?,?,?,?,'approved',?,?) RETURNING id"));
    // Local, source and destination node are all this node, and further down the caller is both
    // sender and receiver: the upload stays where it was started.
    q->addBindValue(plan.nodeId);
    q->addBindValue(plan.nodeId);
    q->addBindValue(plan.nodeId);
    q->addBindValue(plan.corpId);
    q->addBindValue(plan.tenantId);
    q->addBindValue(plan.taskId);
    q->addBindValue(sixDigitId(displayNumber));
    q->addBindValue(caller.userId);
    q->addBindValue(caller.username);
    q->addBindValue(caller.username);
    q->addBindValue(QStringLiteral("library:%1").arg(plan.fileId));
    q->addBindValue(QStringLiteral("file-library:%1").arg(plan.request.name));
    q->addBindValue(plan.request.size);
    // The four day counts are copied into the row, with the time of the copy below. The row
    // therefore keeps the values read at creation when the tenant's policy is edited later.
    q->addBindValue(plan.days.incompleteUpload);
    q->addBindValue(plan.days.pendingApprovalFile);
    q->addBindValue(plan.days.completedFile);
    q->addBindValue(plan.days.crossNodeWait);
    q->addBindValue(now);
    // NULL when storage admission is off, although a reservation was still made; fileAdd decides
    // which of the two is passed.
    q->addBindValue(storageReservationId);
    q->addBindValue(quotaReservationId);
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("file_library_task_insert_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    *taskPk = vyrnInsertReturningId(q.query());
    return true;
}

bool insertLibraryTaskFile(QSqlDatabase& db, const LibraryUploadPlan& plan, qint64 taskPk, qint64 now,
                           qint64* filePk, QString* code)
{
    VyrnStatement q(db, QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, "
                                       "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, hash_scheme, "
                                       "manifest_state, stage, status, created_at, updated_at) "
                                       "VALUES(?,?,?,?,?,?,?,0,{zeroblob(?)},?,?,'U','W',?,?) RETURNING id"));
    q->addBindValue(taskPk);
    q->addBindValue(plan.fileId);
    q->addBindValue(plan.request.name);
    q->addBindValue(plan.request.size);
    q->addBindValue(plan.request.declaredSha256.isEmpty() ? QVariant() : QVariant(plan.request.declaredSha256));
    // Fixed for the whole upload. The client gets the same chunk size and count in the reply, so
    // both sides cut the file alike.
    q->addBindValue(plan.layout.chunkSize);
    q->addBindValue(plan.layout.chunkCount);
    // Length of the bitmap in bytes, one bit per chunk rounded up to whole bytes: 8 chunks need 1
    // byte and 9 chunks need 2.
    q->addBindValue((plan.layout.chunkCount64 + 7) / 8);
    q->addBindValue(plan.request.hashScheme);
    q->addBindValue(plan.request.manifestState);
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("file_library_task_file_insert_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    *filePk = vyrnInsertReturningId(q.query());
    return true;
}

// The account reservation belongs to the task.
bool bindQuotaReservation(VyrnAccountStorageService& accountStorage, const QString& reservationId, qint64 taskPk,
                          QString* code)
{
    QString bindErr;
    // Needs the task's primary key, so it can only follow insertHiddenTask. It runs on the
    // creation's connection within the open transaction, and its failure rolls the whole creation
    // back.
    if (!accountStorage.bindReservationToTask(reservationId, taskPk, &bindErr)) {
        *code = bindErr.isEmpty() ? QStringLiteral("account_quota_reservation_bind_failed") : bindErr;
        return false;
    }
    return true;
}

// The file's security plan, its content object with the task's references, and the library's own reference.
bool registerLibraryContent(const VyrnConfig& config, QSqlDatabase& db, const AuthUser& caller,
                            const LibraryUploadPlan& plan, qint64 taskPk, qint64 filePk, QString* code)
{
    QString planErr;
    // The plan is frozen before the content is registered, and both need the task_file row. Each
    // of the three steps supplies a fallback code, so a failure without text still answers with
    // something a caller can match.
    if (!VyrnSecurityPipelineService(config, db).freezeFilePlan(taskPk, filePk, plan.tenantId, &planErr)) {
        *code = planErr.isEmpty() ? QStringLiteral("file_library_security_plan_failed") : planErr;
        return false;
    }
    VyrnContentLedgerService ledger(config, db);
    QString ledgerErr;
    if (!ledger.registerTaskFileContent(taskPk, filePk, &ledgerErr)) {
        *code = ledgerErr.isEmpty() ? QStringLiteral("content_register_failed") : ledgerErr;
        return false;
    }
    // The reference is held under the library file's id, not the task's. It is the same kind of
    // reference that save from task adds, so uploaded and saved files keep their content in the
    // same way.
    if (!ledger.addFileReference(filePk, QStringLiteral("library"), plan.fileId, caller.userId, 0,
                                 QJsonObject{{QStringLiteral("retention"), QStringLiteral("persistent")}},
                                 &ledgerErr)) {
        *code = ledgerErr.isEmpty() ? QStringLiteral("content_reference_failed") : ledgerErr;
        return false;
    }
    return true;
}

// The library row points at the task file's content.
bool bindLibraryContent(QSqlDatabase& db, qint64 libraryPk, qint64 filePk, qint64 now, QString* code)
{
    // insertLibraryTaskFile does not set content_object_id, so this copy has to come after
    // registerLibraryContent. The save path later looks for this column to recognise content the
    // owner already holds.
    VyrnStatement q(db, QStringLiteral("UPDATE file_library SET content_object_id=(SELECT content_object_id "
                                       "FROM task_file WHERE id=?), updated_at=? WHERE id=?"));
    q->addBindValue(filePk);
    q->addBindValue(now);
    q->addBindValue(libraryPk);
    if (!q.isPrepared() || !q->exec()) {
        *code = QStringLiteral("file_library_content_bind_failed:%1").arg(sqliteErrorText(q->lastError()));
        return false;
    }
    // The row was inserted moments ago in this transaction, so anything but one updated row means
    // the key is wrong. An UPDATE that matches nothing is no SQL error and would otherwise pass
    // unnoticed.
    if (q->numRowsAffected() != 1) {
        *code = QStringLiteral("file_library_content_bind_state_conflict");
        return false;
    }
    return true;
}

// Makes the file's chunk directory. What existed before is noted, so that a failed commit removes only what this
// session made.
bool makeLibraryUploadDirs(const VyrnConfig& config, const LibraryUploadPlan& plan, LibraryUploadDirs* dirs,
                           QString* code)
{
    const QString tenantDir = tenantKey(plan.tenantId);
    dirs->taskDir = taskStorageDir(config, plan.nodeId, tenantDir, plan.taskId);
    dirs->fileDir = taskFileStorageDir(config, plan.nodeId, tenantDir, plan.taskId, plan.fileId);
    dirs->chunkDir = dirs->fileDir + QStringLiteral("/chunk");
    // The ids become path segments, so they are checked before the disk is touched. The paths
    // above are only text so far, and are built first because the error code names the chunk
    // directory.
    if (!isIdentifierToken(plan.nodeId) || !isIdentifierToken(plan.taskId) || !isIdentifierToken(plan.fileId)) {
        *code = QStringLiteral("chunk_dir_create_failed:%1").arg(dirs->chunkDir);
        return false;
    }
    // Runs before the existence checks, so directories a test creates in the hook are noted as
    // already present and are kept by removeLibraryUploadDirs.
    if (const auto hook = beforeDirsHook())
        hook(*dirs);
    // These three checks must come before mkpath, which creates the missing parents too.
    // Afterwards all three levels exist, and new ones could no longer be told from old ones.
    dirs->taskDirExisted = QFileInfo::exists(dirs->taskDir);
    dirs->fileDirExisted = QFileInfo::exists(dirs->fileDir);
    dirs->chunkDirExisted = QFileInfo::exists(dirs->chunkDir);
    if (!QDir().mkpath(dirs->chunkDir)) {
        *code = QStringLiteral("chunk_dir_create_failed:%1").arg(dirs->chunkDir);
        return false;
    }
    return true;
}

// What the client uploads with, beside the library row.
void addUploadSession(QJsonObject* reply, const LibraryUploadPlan& plan, bool admissionOn,
                      const StorageReservationResult& reservation, const AccountQuotaAdmission& quota)
{
    // Added to the library row's JSON, so a key here that the row also has replaces the row's
    // value. The progress fields are constants, because a session just created has received no
    // chunk.
    reply->insert(QStringLiteral("uploadKind"), QStringLiteral("chunked"));
    reply->insert(QStringLiteral("uploadBasePath"), QStringLiteral("/upload"));
    reply->insert(QStringLiteral("uploadAckPath"),
                  QStringLiteral("/api/v2/file-access/library-upload-sessions/acknowledge-library-upload"));
    reply->insert(QStringLiteral("taskId"), plan.taskId);
    reply->insert(QStringLiteral("fileId"), plan.fileId);
    reply->insert(QStringLiteral("chunkSize"), QJsonValue(plan.layout.chunkSize));
    reply->insert(QStringLiteral("chunkCnt"), plan.layout.chunkCount);
    reply->insert(QStringLiteral("chunkFinCnt"), 0);
    reply->insert(QStringLiteral("chunkBitmap"), QString(QLatin1String("")));
    reply->insert(QStringLiteral("hashScheme"), plan.request.hashScheme);
    reply->insert(QStringLiteral("manifestState"), plan.request.manifestState);
    // The storage reservation is reported only when admission is on, matching the task row, which
    // stores its id under the same condition. The account reservation is always reported.
    if (admissionOn)
        reply->insert(QStringLiteral("storageReservation"), storageReservationJson(reservation));
    reply->insert(QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(quota));
}

}  // namespace

// Checks come first and write nothing, then the two reservations, then the write transaction. A
// refusal at any stage returns at once and leaves the undoing to the guards made so far.
QJsonObject VyrnFileStoreService::fileAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (status)
        *status = 200;
    LibraryUploadPlan plan;
    if (!tenantCorpFromBody(caller, body, &plan.corpId, err, status))
        return {};
    plan.tenantId = caller.tenantId;
    if (!readLibraryUploadRequest(body, &plan.request, err, status))
        return {};
    // Both ids are made before anything is reserved, since the reservations, the storage key, the
    // rows and the directories are all named by them.
    plan.fileId = newPrefixedRandomId(QStringLiteral("FL"));
    plan.taskId = newTimeOrderedId();
    plan.nodeId = config_.nodeId;
    plan.storageKey = libraryFinalStorageKey(plan.nodeId, plan.tenantId, plan.taskId, plan.fileId);
    if (!chooseChunkLayout(config_, db_, caller, plan.request.size, &plan.layout, err, status) ||
        !readTenantStorageDays(db_, plan.tenantId, &plan.days, err, status))
        return {};
    // Days to seconds: a policy of 7 days gives 604800. The reservations last as long as an
    // incomplete upload may.
    const qint64 ttlSeconds = plan.days.incompleteUpload * 86400;

    // The account quota, in its own transaction.
    const QString idempotencyKey = QStringLiteral("library-upload:%1").arg(plan.taskId);
    VyrnAccountStorageService accountStorage(config_, db_);
    // Maps a user id to the bytes charged to that user. Only the caller is charged here, with the
    // declared size, since nothing has been received yet.
    QMap<qint64, qint64> quotaTargets;
    quotaTargets.insert(caller.userId, plan.request.size);
    // The reservations commit without waiting for the disk: under WAL the creation's own commit, which waits, makes
    // them durable with it, so the creation is never durable without them; a reservation whose creation never
    // commits is given back anyway.
    VyrnDeferredSync deferredSync(db_);
    const AccountQuotaAdmission quota = accountStorage.reserve(
        plan.tenantId, plan.corpId, quotaTargets, QStringLiteral("library_upload"), QStringLiteral("task"),
        plan.taskId, idempotencyKey, libraryUploadPayloadDigest(caller, plan), ttlSeconds);
    if (!quota.errorCode.isEmpty() || quota.reservationId.isEmpty()) {
        refuseAccountQuota(quota, err, status);
        return {};
    }
    // From here on a creation that does not commit gives the account reservation back ...
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);

    // ... and, once admitted, the storage reservation.
    VyrnStorageControlService storage(config_, db_);
    // Asked for even when storage admission is off; that setting decides only whether the id is
    // stored and reported. It shares the idempotency key with the account reservation.
    const StorageReservationResult reservation =
        storage.reserve(plan.tenantId, plan.corpId, QStringLiteral("library_upload"), QStringLiteral("task"),
                        plan.taskId, idempotencyKey, storageRequirementsFor(libraryUploadAdmission(plan)), ttlSeconds);
    deferredSync.end();  // the creation's commit waits for the disk, for both reservations too
    // Either sign is enough to refuse: no id, or an id together with an error code. The account
    // reservation is given back by quotaGuard as the method returns.
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
        StorageError refusal = reservation.error;
        if (refusal.code.isEmpty())
            refusal.code = QStringLiteral("storage_reservation_failed");
        recordStorageError(refusal);
        return refuseJson(err, status, refusal.code, 507);
    }
    // Locals are destroyed in reverse order: tx rolls back first, then this guard releases
    // storage, then quotaGuard releases the account quota. Moving a declaration changes that
    // order.
    LibraryUploadReservationGuard storageGuard(&storage, reservation.reservationId);
    const bool admissionOn = storageAdmissionEnabled(config_);

    // The write transaction: the library row, the hidden task, its file, their content, then the directories.
    CreationTransaction tx(db_);
    {
        QString beginErr;
        // begun() has not been called yet, so on this return tx does nothing and only the two
        // guards act.
        if (!beginLibraryUploadTransaction(db_, &beginErr))
            return refuseJson(err, status, beginErr, 500);
    }
    tx.begun();
    // One clock reading serves all rows, so the library row, the task and its file carry the same
    // creation time.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 libraryPk = 0, taskPk = 0, filePk = 0;
    QString rowErr;
    LibraryUploadDirs dirs;
    // The chain stops at the first failure, and its order matters: later steps use the keys that
    // earlier ones put into libraryPk, taskPk and filePk. Directories come last, because a
    // rollback cannot undo them and most failures should happen before the disk is touched.
    if (!insertLibraryRow(db_, caller, plan, now, &libraryPk, &rowErr) ||
        !insertHiddenTask(db_, caller, plan, admissionOn ? QVariant(reservation.reservationId) : QVariant(),
                          quota.reservationId, now, &taskPk, &rowErr) ||
        !bindQuotaReservation(accountStorage, quota.reservationId, taskPk, &rowErr) ||
        !insertLibraryTaskFile(db_, plan, taskPk, now, &filePk, &rowErr) ||
        !registerLibraryContent(config_, db_, caller, plan, taskPk, filePk, &rowErr) ||
        !bindLibraryContent(db_, libraryPk, filePk, now, &rowErr) ||
        !makeLibraryUploadDirs(config_, plan, &dirs, &rowErr)) {
        tx.rollback();
        return refuseJson(err, status, rowErr, 500);
    }
    {
        QString commitErr;
        if (!tx.commit(&commitErr)) {
            // The rollback comes before the removal, so no open transaction is left holding rows
            // for directories that are being deleted.
            tx.rollback();
            removeLibraryUploadDirs(dirs);
            return refuseJson(err, status, QStringLiteral("file_library_commit_failed:%1").arg(commitErr), 500);
        }
    }

    // The task owns both reservations now.
    storageGuard.markCommitted();
    quotaGuard.dismiss();
    QString replyErr;
    int replyStatus = 200;
    // Reads the row back after the commit. An error here is answered to the caller but undoes
    // nothing, so the created session and its reservations stay.
    QJsonObject reply = libraryFileRow(libraryPk, &replyErr, &replyStatus);
    if (!replyErr.isEmpty())
        return refuseJson(err, status, replyErr, replyStatus);
    addUploadSession(&reply, plan, admissionOn, reservation, quota);
    return reply;
}
