// The file-channel decision behind the front proxy's auth sub-request: chunk uploads of the task's creator and
// downloads of a finished task file. It writes nothing to the task tables; what it takes (a renewed reservation,
// a content lease, a rate lease, an extract grant use) goes through the neighbours.
#include "task/vyrn_file_channel.h"

#include "core/vyrn_http_reply.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "policy/vyrn_file_policy.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"
#include "upload/vyrn_chunk_verify.h"

#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cstring>

namespace {

// The front's chunk PUT and download decisions: admitted, or refused with the refusal's code (the code alone,
// never its detail, so the label set is the code vocabulary).
void noteFileChannelDecision(const QString& kind, const FileChannelAuthResult& result)
{
    // Folds an unlisted kind into "other", so the label stays within four values whatever text the
    // request carried.
    const char* k = kind == QLatin1String("upload")     ? "upload"
                    : kind == QLatin1String("download") ? "download"
                    : kind == QLatin1String("xfer")     ? "xfer"
                                                        : "other";
    static constexpr char kHelp[] = "Chunk PUT and download decisions of the front's sub-request, by kind and outcome.";
    // An empty error is what marks an admission, which is why both grant paths clear it and why
    // the refusals above supply a fallback code when a neighbour gives none.
    if (result.error.isEmpty()) {
        // Admissions are the common case: their handles are resolved once.
        static const VyrnCounter admitted[] = {
            vyrnMetricCounter("zulvas_file_channel_decisions_total", kHelp,
                              {{"kind", "upload"}, {"decision", "admitted"}, {"code", ""}}),
            vyrnMetricCounter("zulvas_file_channel_decisions_total", kHelp,
                              {{"kind", "download"}, {"decision", "admitted"}, {"code", ""}}),
            vyrnMetricCounter("zulvas_file_channel_decisions_total", kHelp,
                              {{"kind", "xfer"}, {"decision", "admitted"}, {"code", ""}}),
            vyrnMetricCounter("zulvas_file_channel_decisions_total", kHelp,
                              {{"kind", "other"}, {"decision", "admitted"}, {"code", ""}})};
        // The index must follow the order of the array above: upload 0, download 1, xfer 2, other
        // 3. The first letter is enough because k is one of those four literals.
        const int i = k[0] == 'u' ? 0 : k[0] == 'd' ? 1 : k[0] == 'x' ? 2 : 3;
        admitted[i].add();
        return;
    }
    // Keeps the text before the first colon: "chunk_length_mismatch:Content-Length must be 500"
    // counts as "chunk_length_mismatch", and "state_conflict:task_closed" counts together with
    // plain "state_conflict". The byte array is a named local because the label takes a raw
    // pointer into it.
    const QByteArray code = result.error.section(QLatin1Char(':'), 0, 0).toUtf8();
    vyrnMetricCounter("zulvas_file_channel_decisions_total", kHelp,
                      {{"kind", k}, {"decision", "refused"}, {"code", code.constData()}})
        .add();
}

// Guards the hook set, which requests read while setFileChannelTestHooks may be replacing it.
QMutex hooksMutex;
// Hands out a bare reference to the shared hooks, so the caller must hold hooksMutex for as long
// as it uses it.
FileChannelTestHooks& testHooks()
{
    static FileChannelTestHooks hooks;
    return hooks;
}
// Returns a copy made under the lock. Callers run the hook from that copy with the mutex free, so
// a slow hook does not block others and one that sets hooks itself does not deadlock.
FileChannelTestHooks currentHooks()
{
    QMutexLocker lock(&hooksMutex);
    return testHooks();
}

// Gives 32 hex digits without braces or dashes. The lease keys include it so that two requests for
// the same chunk or file do not end up with the same key.
QString freshUuidHex()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QByteArray decimal(qint64 v)
{
    return QByteArray::number(v);
}

// The task and file row the decision reads, by the caller's tenant.
struct ChannelRow {
    // The database key of the task row, not the public task id that the request carries; filePk
    // below is the same for the file.
    qint64 taskPk = 0;
    QString srcNode;
    qint64 creatorUserId = 0;
    QString dstUser;
    QString taskStatus;
    bool cancelled = false;
    // A null in the database reads as "approved", so a task without an approval step passes the
    // download check.
    QString approvalStatus;
    qint64 filePk = 0;
    QString name;
    int chunkCnt = 0;
    // Uploads need W or R and downloads need F. E is refused with errorCode, and C makes the file
    // dead for both directions.
    QString fileStatus;
    QString errorCode;
    qint64 size = 0;
    // Empty when the task has no reservation; with storage admission on, that refuses the upload.
    QString reservationId;
    // The length of each chunk but the last, which may be shorter; checkChunkUpload works out the
    // exact figure.
    qint64 chunkSize = 0;
    QString dstNode;
    bool chunkVerified = false;  // uploads: the chunk's hash is verified (chunk-merkle-v1 only)
};

// The rate lease's refusal: 429 with the wait for a deferral, 500 otherwise.
void refuseRateLease(FileChannelAuthResult* result, const QString& leaseErr, qint64 waitMs, const QString& reason)
{
    const QString code = errorCodeOf(leaseErr);
    if (!isRateLimitedError(code)) {
        // A failure that is no deferral keeps its full text. The fallback matters because an empty
        // error would be counted as an admission.
        result->refuse(500, leaseErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : leaseErr);
        return;
    }
    // The error carries the wait in milliseconds after the code, raised to at least 1 so that a
    // client reading it does not retry with no pause.
    result->refuse(429, QStringLiteral("%1:%2").arg(code).arg(waitMs < 1 ? 1 : waitMs));
    // Retry-After takes whole seconds, so the wait is rounded up and never falls below 1: 1500 ms
    // gives (1500 + 999) / 1000 = 2, and 0 ms gives 1. Rounding down would send clients back too
    // early. The next header keeps the raw milliseconds.
    result->add("Retry-After", decimal(waitMs <= 1000 ? 1 : (waitMs + 999) / 1000));
    result->add("X-Vyr-Rate-Limit-Retry-After-Ms", decimal(waitMs));
    result->add("X-Vyr-Rate-Limit-Reason", reason.toUtf8());
}

// Opens the rate lease for either direction, through the test hook when one is set and the limiter
// otherwise. On false the caller passes err, waitMs and reason to refuseRateLease; on true it
// still has to allow for an empty lease id.
bool openLease(VyrnRateLimitService& limiter, const AuthUser& user, const QString& direction, qint64 expected,
               const QString& ownerType, const QString& key, qint64 ownerPid, QString* leaseId, qint64* rate,
               QString* err, qint64* waitMs, QString* reason)
{
    const FileChannelTestHooks hooks = currentHooks();
    if (hooks.openTransferLease)
        return hooks.openTransferLease(direction, expected, leaseId, rate, err, waitMs, reason);
    return limiter.openUserTransferLease(user, direction, expected, ownerType, key, ownerPid, leaseId, rate, err,
                                         waitMs, reason);
}

// Ends a lease key with the front's request id, as in ":RQ42" for id 42. Without an id it adds
// nothing, so the key ends at the random part.
QString requestIdSuffix(const VyrnDataPlaneAuthRequest& request)
{
    return request.rateLimitRequestId.isEmpty() ? QString() : QStringLiteral(":RQ%1").arg(request.rateLimitRequestId);
}

}  // namespace

// Replaces the whole set at once. A hook left unset in the new set sends its call back to the real
// service, and a request that has already copied the hooks finishes that step with the old ones.
void setFileChannelTestHooks(const FileChannelTestHooks& hooks)
{
    QMutexLocker lock(&hooksMutex);
    testHooks() = hooks;
}

// Turns a storage error into a 507 whose headers tell the client which volume is short, by how
// much and whether to retry. A null result is ignored.
void addStorageErrorHeaders(FileChannelAuthResult* result, const StorageError& error)
{
    if (!result)
        return;
    result->refuse(507, error.code);
    result->add("X-Vyr-Storage-Volume-Role", error.volumeRole.toUtf8());
    result->add("X-Vyr-Storage-Required-Bytes", decimal(error.requiredBytes));
    result->add("X-Vyr-Storage-Available-Bytes", decimal(error.availableBytes));
    result->add("X-Vyr-Storage-Retryable", error.retryable ? "true" : "false");
    result->add("X-Vyr-Storage-Retry-After", QByteArray::number(error.retryAfterSeconds));
}

// Gives the time a download may hold its content: 900 seconds plus one for each 65536 bytes, kept
// between an hour and a day. A 1 GiB file gets 1073741824 / 65536 + 900 = 17284 seconds. The lower
// bound applies up to 176947200 bytes. Clamping comes before the cast, so a huge size cannot
// overflow the int. A HEAD sends no body and needs only 300 seconds.
int downloadContentLeaseSeconds(const QString& method, qint64 size)
{
    if (method == QLatin1String("HEAD"))
        return 300;
    return int(qBound<qint64>(qint64(3600), size / 65536 + 900, qint64(86400)));
}

// Entry point for the sub-request: it parses the request, lets authorizeChunkGateway decide and
// counts the outcome. Uploads pass through here too, despite the name. The count is made here, so
// a direct call of authorizeChunkGateway leaves no trace in the metric.
FileChannelAuthResult VyrnTaskService::probeDownloadReady(const AuthUser& user, const VyrnHttpRequest& request)
{
    const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(request);
    // Only the value "1" marks a probe; a missing header or any other value spends the share use.
    // A probe that is granted still takes the content lease and, for a GET with a direction, the
    // rate lease.
    const bool consume = QString::fromLatin1(request.header("X-Vyr-Download-Probe")).trimmed() != QLatin1String("1");
    FileChannelAuthResult result = authorizeChunkGateway(user, parsed, consume, fileChannelRateLimitDirection(request));
    noteFileChannelDecision(parsed.kind, result);
    return result;
}

namespace {

// The caller may use the file channel of this organisation at all: a well-formed request of its own organisation.
bool callerMayUseChannel(const VyrnConfig& config, const AuthUser& user, const VyrnDataPlaneAuthRequest& request,
                         FileChannelAuthResult* result)
{
    // The request's organisation must match the user's in every mode, and in single mode the
    // configured one as well. Each failing condition gives the same bare "forbidden", so the
    // caller does not learn which one it was.
    const bool refused = !request.error.isEmpty() || request.corpId.isEmpty() ||
                         (config.tenant.mode == QLatin1String("single") && request.corpId != config.tenant.corpId) ||
                         request.corpId != user.corpId || user.tenantId < 1;
    if (refused)
        result->refuse(403, QStringLiteral("forbidden"));
    return !refused;
}

// Fills row with the task and file joined by their public ids. The tenant is part of the WHERE
// clause, so another tenant's task looks just like a missing one and gives 404.
bool readChannelRow(QSqlDatabase db, const AuthUser& user, const VyrnDataPlaneAuthRequest& request, ChannelRow* row,
                    FileChannelAuthResult* result)
{
    // A raw kept statement: every sub-request makes this read, and a QSqlQuery rebuilds its column record on
    // each run.
    static const char kChannelRowSql[] =
        "SELECT t.id, t.src_node, t.creator_user_id, t.dst_user, t.status, t.cancelled_at IS NOT NULL, "
        "COALESCE(t.approval_status, 'approved'), tf.id, tf.name, tf.chunk_cnt, tf.status, "
        "COALESCE(tf.error_code, ''), tf.size, COALESCE(t.storage_reservation_id, ''), tf.chunk_size, "
        "COALESCE(t.dst_node, ''), tf.hash_scheme = 'chunk-merkle-v1' AND EXISTS(SELECT 1 FROM "
        "task_file_chunk_hash h WHERE h.file_pk=tf.id AND h.chunk_idx=? AND h.verified_sha256 IS NOT NULL) "
        "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND "
        "tf.file_id=?";
    VyrnPointRead q(db, kChannelRowSql);
    // The chunk's verified hash comes with the row (an upload's own question; no chunk -1 exists).
    q.bind(1, request.kind == QLatin1String("upload") ? request.chunkIndex : -1);
    // Positions follow the question marks in the SQL text. The chunk index comes first because its
    // mark stands in the select list, ahead of the WHERE clause.
    q.bind(2, user.tenantId);
    q.bind(3, request.taskId);
    q.bind(4, request.fileId);
    // A false here means either no row or a failed read. The failure test must come first, or a
    // database error would be reported as 404 and a client could take the file for gone.
    const bool found = q.next();
    if (!q.isPrepared() || q.failed()) {
        result->refuse(409, QStringLiteral("state_conflict"));
        return false;
    }
    if (!found) {
        result->refuse(404, QStringLiteral("not_found"));
        return false;
    }
    // Column numbers follow the select list, so a column inserted in the middle shifts every read
    // after it.
    row->taskPk = q.int64(0);
    row->srcNode = q.text(1);
    row->creatorUserId = q.int64(2);
    row->dstUser = q.text(3);
    row->taskStatus = q.text(4);
    row->cancelled = q.int64(5) != 0;
    row->approvalStatus = q.text(6);
    row->filePk = q.int64(7);
    row->name = q.text(8);
    row->chunkCnt = int(q.int64(9));
    row->fileStatus = q.text(10);
    row->errorCode = q.text(11);
    row->size = q.int64(12);
    row->reservationId = q.text(13);
    row->chunkSize = q.int64(14);
    row->dstNode = q.text(15);
    row->chunkVerified = q.int64(16) == 1;
    return true;
}

// A chunk PUT by the task's sender (or an administrator) to a live file of this node, with the chunk's exact
// length. *expected gets that length.
bool checkChunkUpload(const VyrnConfig& config, const AuthUser& user, const VyrnDataPlaneAuthRequest& request,
                      const ChannelRow& row, bool dead, qint64* expected, FileChannelAuthResult* result)
{
    if (request.method != QLatin1String("PUT")) {
        result->refuse(403, QStringLiteral("forbidden"));
        return false;
    }
    // Only the task's source node accepts its chunks; on another node the file counts as not
    // found.
    if (row.srcNode != config.nodeId) {
        result->refuse(404, QStringLiteral("not_found"));
        return false;
    }
    if (row.creatorUserId != user.userId && user.role != QLatin1String("admin")) {
        result->refuse(403, QStringLiteral("forbidden"));
        return false;
    }
    // Only files in W or R still take chunks. A finished or failed file, or a dead task, is a
    // conflict, so its content cannot be changed by a late PUT.
    if (dead || (row.fileStatus != QLatin1String("W") && row.fileStatus != QLatin1String("R"))) {
        result->refuse(409, QStringLiteral("state_conflict"));
        return false;
    }
    const int index = request.chunkIndex;
    // This range check also protects the length calculation below, where an index past the end
    // could give a negative remainder.
    if (index < 0 || index >= row.chunkCnt) {
        result->refuse(404, QStringLiteral("not_found"));
        return false;
    }
    // A negative length stands for a request that gave none; it gets its own code so that the
    // client can tell it from a wrong length.
    if (request.contentLength < 0) {
        result->refuse(400, QStringLiteral("content_length_required"));
        return false;
    }
    *expected = qMin(row.chunkSize, row.size - qint64(index) * row.chunkSize);
    // The expected length is a full chunk, or what remains for the last one: with size 2500 and
    // chunkSize 1000, index 2 expects min(1000, 2500 - 2000) = 500. The index is widened to 64
    // bits before multiplying, so large files do not overflow.
    if (request.contentLength != *expected) {
        result->refuse(400, QStringLiteral("chunk_length_mismatch:Content-Length must be %1").arg(*expected));
        return false;
    }
    return true;
}

// Builds the storage refusal for cases decided here without asking the storage service. No volume
// has been measured, so the available bytes are given as 0. The error is recorded before it goes
// into the reply.
void refuseChunkStorage(FileChannelAuthResult* result, const QString& code, bool retryable, qint64 expected)
{
    StorageError error;
    error.code = code;
    error.message = storageErrorUserMessage(code);
    error.volumeRole = QStringLiteral("data");
    error.requiredBytes = expected;
    error.availableBytes = 0;
    error.retryable = retryable;
    error.retryAfterSeconds = 0;
    recordStorageError(error);
    addStorageErrorHeaders(result, error);
}

// The task's storage reservation holds the chunk: named by the caller as the task's own, valid, or renewed (the
// renewed id goes back in a header).
bool admitChunkStorage(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                       const VyrnDataPlaneAuthRequest& request, const ChannelRow& row, qint64 expected,
                       FileChannelAuthResult* result)
{
    // The reservation checks may renew it: a caller's read snapshot ends here.
    VyrnReadSnapshot::endOn(db);
    // Both sides must name a reservation: the task must have one and the caller must send one.
    if (row.reservationId.isEmpty() || request.storageReservationId.isEmpty()) {
        refuseChunkStorage(result, QStringLiteral("storage_metadata_unavailable"), true, expected);
        return false;
    }
    // A caller may name an id other than the task's current one, such as one it held before a
    // renewal, if that reservation belongs to the same tenant and task. A failed query refuses
    // just as a missing row does.
    if (request.storageReservationId != row.reservationId) {
        VyrnStatement owner(db, QStringLiteral(
            "SELECT 1 FROM storage_reservation WHERE reservation_id=? AND tenant_id=? AND owner_key=? LIMIT 1"));
        QSqlQuery& q = owner.query();
        q.addBindValue(request.storageReservationId);
        q.addBindValue(user.tenantId);
        q.addBindValue(request.taskId);
        if (!q.exec() || !q.next()) {
            refuseChunkStorage(result, QStringLiteral("storage_reservation_owner_mismatch"), false, expected);
            return false;
        }
    }
    VyrnStorageControlService storage(config, db);
    StorageError validation;
    // Set before the check, so a check that fails without touching this flag is reported as
    // retryable.
    validation.retryable = true;
    const FileChannelTestHooks hooks = currentHooks();
    // It is the task's current reservation that gets checked, not the id the caller sent, which by
    // now has only proved that it belongs to the task.
    const bool valid = hooks.validateReservation
                           ? hooks.validateReservation(row.reservationId, &validation)
                           : storage.validateReservation(row.reservationId, user.tenantId, request.taskId,
                                                         QStringLiteral("data"), expected, &validation);
    if (valid)
        return true;
    // Only some failures can be cured by a renewal; the others go back to the client as they are.
    if (!isStorageReservationRenewable(validation.code)) {
        addStorageErrorHeaders(result, validation);
        return false;
    }
    // The renewal is asked to cover this chunk alone, its bytes and one inode, not the rest of the
    // file.
    StorageRequirements needs;
    needs.bytesByRole.insert(QStringLiteral("data"), expected);
    needs.inodesByRole.insert(QStringLiteral("data"), 1);
    const StorageReservationResult renewed = storage.refreshTaskReservation(row.taskPk, needs, 86400);
    // Success needs both an id and no error code; either one missing counts as a refusal.
    if (renewed.reservationId.isEmpty() || !renewed.error.code.isEmpty()) {
        addStorageErrorHeaders(result, renewed.error);
        return false;
    }
    result->add("X-Vyr-Storage-Reservation-Id", renewed.reservationId.toUtf8());
    return true;
}

// Decides a chunk PUT in rising order of cost: the request against the row, the storage
// reservation, the verified mark, then the rate lease. The lease is last because nothing after it
// can refuse, so this path never has to give one back.
FileChannelAuthResult authorizeChunkUpload(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                                           const VyrnDataPlaneAuthRequest& request, const ChannelRow& row, bool dead,
                                           FileChannelAuthResult result)
{
    qint64 expected = 0;
    if (!checkChunkUpload(config, user, request, row, dead, &expected, &result))
        return result;
    if (config.storage.admissionEnabled && !admitChunkStorage(config, db, user, request, row, expected, &result))
        return result;
    // A chunk whose hash is already verified must not be overwritten. The flag came with the row,
    // so no second query is needed.
    if (row.chunkVerified) {
        result.refuse(409, QStringLiteral("chunk_already_verified"));
        return result;
    }
    const int index = request.chunkIndex;
    VyrnRateLimitService limiter(config, db);
    // The key reads task:file:index:random, then the request id if there is one. Passing all the
    // strings in one arg call keeps a percent sign inside an id from being taken as a placeholder.
    const QString key = QStringLiteral("%1:%2:%3:%4%5")
                            .arg(request.taskId, request.fileId, QString::number(index), freshUuidHex(),
                                 requestIdSuffix(request));
    QString leaseId, leaseErr, reason;
    qint64 rate = 0, waitMs = 0;
    if (!openLease(limiter, user, QStringLiteral("upload"), expected, QStringLiteral("nginx_upload"), key,
                   request.rateLimitOwnerPid, &leaseId, &rate, &leaseErr, &waitMs, &reason)) {
        refuseRateLease(&result, leaseErr, waitMs, reason);
        return result;
    }
    // A 2xx status lets the front go ahead with the PUT, and the cleared error makes the decision
    // count as admitted.
    result.status = 204;
    result.error.clear();
    // Opening can succeed without a lease id; the header is then left out instead of being sent
    // empty.
    if (!leaseId.isEmpty())
        result.add("X-Vyr-Rate-Limit-Lease", leaseId.toUtf8());
    result.add("X-Vyr-Rate-Limit-Bytes-Per-Second", decimal(qMax<qint64>(rate, 0)));
    // The front is told where to put the chunk. The node comes from the row and the tenant from
    // the signed-in user, while the task and file ids have matched a row, so the request cannot
    // choose a place of its own.
    result.add("X-Vyr-Upload-Rel", QStringLiteral("/task/%1/%2/%3/%4/chunk/%5")
                                       .arg(row.srcNode, tenantKey(user.tenantId), request.taskId, request.fileId,
                                            chunkIndexName(index))
                                       .toUtf8());
    return result;
}

// A task that can never be downloaded (cancelled, failed, or its approval refused or withdrawn) says so after the
// code, so that a client stops asking; one still awaiting approval keeps the bare code.
bool checkDownloadState(const ChannelRow& row, bool dead, FileChannelAuthResult* result)
{
    // Tested before the plain approval check, since a rejected or canceled approval is also not
    // "approved" and would otherwise get the bare code that invites another try.
    const bool closed = dead || row.taskStatus == QLatin1String("E") ||
                        row.approvalStatus == QLatin1String("rejected") ||
                        row.approvalStatus == QLatin1String("canceled");
    if (closed) {
        result->refuse(409, QStringLiteral("state_conflict:task_closed"));
        return false;
    }
    if (row.approvalStatus != QLatin1String("approved")) {
        result->refuse(409, QStringLiteral("state_conflict"));
        return false;
    }
    // A failed file reports the error stored with it, so the client sees the cause instead of a
    // general "not ready".
    if (row.fileStatus == QLatin1String("E")) {
        result->refuse(409, row.errorCode.isEmpty() ? QStringLiteral("file_error") : row.errorCode);
        return false;
    }
    if (row.fileStatus != QLatin1String("F")) {
        result->refuse(409, QStringLiteral("file_not_ready"));
        return false;
    }
    return true;
}

// A GET or HEAD of a visible, approved, finished file whose cache has not expired, whose scan allows it and whose
// share policy lets the caller have it (asked without spending a use).
bool checkDownload(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                   const VyrnDataPlaneAuthRequest& request, const ChannelRow& row, bool dead,
                   FileChannelAuthResult* result)
{
    const QString forbidden = QStringLiteral("forbidden");
    const bool head = request.method == QLatin1String("HEAD");
    if (request.method != QLatin1String("GET") && !head) {
        result->refuse(403, forbidden);
        return false;
    }
    // Visibility is asked before any state, so a caller who may not see the task gets "forbidden"
    // whatever condition it is in.
    if (!isTaskVisibleToUser(db, row.taskPk, user.tenantId, row.creatorUserId, row.dstUser, row.dstNode, config.nodeId,
                             user)) {
        result->refuse(403, forbidden);
        return false;
    }
    if (!checkDownloadState(row, dead, result))
        return false;
    {
        QString cacheErr;
        const bool expired = taskFileCacheExpired(db, row.filePk, &cacheErr);
        // The error is read before the answer: the bool alone cannot tell a failed lookup from a
        // cache that is still good.
        if (!cacheErr.isEmpty()) {
            result->refuse(500, cacheErr);
            return false;
        }
        if (expired) {
            result->refuse(410, QStringLiteral("download_cache_expired"));
            return false;
        }
    }
    {
        QString scanErr;
        int scanStatus = 200;
        if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(row.filePk, &scanErr, &scanStatus)) {
            result->refuse(scanStatus, scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr);
            return false;
        }
    }
    // The probe form spends nothing: a refusal further on must not have used up an extract grant.
    QString policyErr;
    // Starts at 403, so a policy refusal that sets no status of its own is still a refusal.
    int policyStatus = 403;
    if (!checkShareDownloadAllowed(config, db, user, request.corpId, request.taskId, request.fileId, false,
                                   &policyErr, &policyStatus)) {
        result->refuse(policyStatus, policyErr.isEmpty() ? forbidden : policyErr);
        return false;
    }
    return true;
}

// What a granted download serves: the file and its content object.
struct DownloadContent {
    // The file on disk to read: the stored copy, or the cipher file when streamed is set.
    QString absolutePath;
    // The path handed to the front; empty for a streamed download.
    QString relativePath;
    qint64 artifactId = 0;
    bool streamed = false;
    // The number of bytes the client receives for the whole file, from which the rate lease works
    // out a range.
    qint64 deliveredSize = 0;
    // Stays 0 until it is read from task_file; a value below 1 refuses the download, because the
    // content lease needs an object to hold.
    qint64 contentObjectId = 0;
};

// The stored copy to serve, ready now. An encrypted file is sent by the server itself, decrypted from its cipher
// file as it goes out: the proxy finds no granted path and passes the request on (X-Vyr-Download-Rel is left
// out).
bool locateDownloadContent(VyrnTaskService& service, const AuthUser& user, const VyrnDataPlaneAuthRequest& request,
                           const ChannelRow& row, DownloadContent* content, FileChannelAuthResult* result)
{
    const VyrnConfig& config = service.configuration();
    QSqlDatabase db = service.connection();
    const QString tenant = tenantKey(user.tenantId);
    {
        // The stored copy is resolved first, with the task's usual final path passed along; the
        // preparation step below may still replace it with a cipher file.
        QString pathErr;
        if (!service.resolveFileContentPath(db, row.filePk, {QStringLiteral("final")},
                                            taskFinalPath(config, row.srcNode, tenant, request.taskId, request.fileId),
                                            taskFinalRelPath(row.srcNode, tenant, request.taskId, request.fileId),
                                            &content->absolutePath, &content->relativePath, &content->artifactId,
                                            &pathErr)) {
            result->refuse(500, pathErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : pathErr);
            return false;
        }
    }
    {
        // The preparation has three outcomes: a false return is a failure, true without ready
        // means the client should ask again later, and ready lets the download go on.
        bool ready = false;
        bool needsPreparation = false;
        QString reason;
        VyrnFilePreparationState prepared;
        if (!service.downloadPreparationFor(row.filePk, row.srcNode, user.tenantId, request.corpId, request.taskId,
                                            request.fileId, &ready, &reason, &needsPreparation, &prepared, true)) {
            result->refuse(409, reason.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : reason);
            return false;
        }
        if (!ready) {
            result->refuse(409, reason.isEmpty() ? QStringLiteral("decrypt_pending") : reason);
            return false;
        }
        if (prepared.streamFromCipher) {
            content->streamed = true;
            content->absolutePath = prepared.cipherPath;
            content->relativePath.clear();
            // The lease holds the content object, not the cipher copy: the completion report reclaims the artifact
            // a download lease names, and the cipher copy is no download copy.
            content->artifactId = 0;
        }
    }
    // The paths come from records, so the file itself is checked before any lease is taken on it.
    const QFileInfo file(content->absolutePath);
    if (!file.exists()) {
        result->refuse(409, QStringLiteral("file_not_ready"));
        return false;
    }
    // For a streamed file the size on disk is that of the cipher copy, so the size in the task's
    // file row is used instead.
    content->deliveredSize = content->streamed ? row.size : file.size();
    // The name goes into a reply header, where a line break could start a header of its own, and a
    // slash or backslash could make the client read it as a path.
    if (row.name.isEmpty() || row.name.contains(QLatin1Char('\r')) || row.name.contains(QLatin1Char('\n')) ||
        row.name.contains(QLatin1Char('/')) || row.name.contains(QLatin1Char('\\'))) {
        result->refuse(409, QStringLiteral("file_error"));
        return false;
    }
    {
        VyrnStatement q(db, QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"));
        q->addBindValue(row.filePk);
        if (q->exec() && q->next())
            content->contentObjectId = q->value(0).toLongLong();
    }
    if (content->contentObjectId < 1) {
        result->refuse(500, QStringLiteral("storage_metadata_unavailable"));
        return false;
    }
    return true;
}

// The grant itself spends the extract use, once nothing else can refuse. A refusal gives both leases back.
bool spendShareUse(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                   const VyrnDataPlaneAuthRequest& request, VyrnContentLedgerService* ledger,
                   const QString& contentLease, const QString& rateLease, FileChannelAuthResult* result)
{
    // Asks the policy again, this time spending the use. The earlier answer may no longer hold,
    // for instance when another download took the last use in between.
    QString policyErr;
    int policyStatus = 403;
    if (checkShareDownloadAllowed(config, db, user, request.corpId, request.taskId, request.fileId, true, &policyErr,
                                  &policyStatus))
        return true;
    ledger->releaseLease(contentLease, QStringLiteral("policy_refused"));
    // No bytes will move: the rate lease goes back at once, or it would hold the tenant's direction until its
    // owner ends or it runs overdue.
    if (!rateLease.isEmpty()) {
        // A failed release is only logged: the caller is refused for the policy reason either way.
        QString releaseErr;
        if (!VyrnRateLimitService(config, db)
                 .releaseTransferLease(rateLease, QStringLiteral("policy_refused"), &releaseErr, -1))
            qWarning("rate lease release failed lease=%s err=%s", qUtf8Printable(rateLease),
                     qUtf8Printable(releaseErr));
    }
    result->refuse(policyStatus, policyErr.isEmpty() ? QStringLiteral("forbidden") : policyErr);
    return false;
}

// The content lease that keeps the copy while it is read, the rate lease of the transfer and the spent share use;
// then the grant's headers.
FileChannelAuthResult grantDownload(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                                    const VyrnDataPlaneAuthRequest& request, const ChannelRow& row,
                                    const DownloadContent& content, bool consume, const QString& direction,
                                    FileChannelAuthResult result)
{
    const bool head = request.method == QLatin1String("HEAD");
    VyrnContentLedgerService ledger(config, db);
    // The random part keeps repeated downloads by one session apart. A user without a session gets
    // the "no-session" marker, so the key keeps the same number of parts.
    const QString leaseKey = QStringLiteral("user-%1:%2:%3:%4:%5:%6")
                                 .arg(QString::number(user.userId),
                                      user.sessionId.isEmpty() ? QStringLiteral("no-session") : user.sessionId,
                                      request.taskId, request.fileId, request.method, freshUuidHex());
    QString contentLeaseErr;
    const QString contentLease =
        ledger.acquireLease(content.contentObjectId, content.artifactId, user.tenantId, request.corpId,
                            QStringLiteral("download"), QStringLiteral("nginx_download"), leaseKey,
                            downloadContentLeaseSeconds(request.method, row.size), &contentLeaseErr);
    if (contentLease.isEmpty()) {
        result.refuse(500, contentLeaseErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                     : contentLeaseErr);
        return result;
    }
    // Stays empty for a HEAD or when no direction was given; the release and the header below both
    // test for that.
    QString rateLease;
    qint64 rate = 0;
    if (!head && !direction.isEmpty()) {
        VyrnRateLimitService limiter(config, db);
        const QString key = QStringLiteral("%1:%2:%3:%4%5")
                                .arg(request.taskId, request.fileId, user.sessionId, freshUuidHex(),
                                     requestIdSuffix(request));
        QString leaseErr, reason;
        qint64 waitMs = 0;
        // Only the requested range is charged, so a client resuming near the end of a large file
        // does not pay for all of it.
        if (!openLease(limiter, user, direction, rangeRequestBytes(content.deliveredSize, request.range),
                       QStringLiteral("nginx_download"), key, request.rateLimitOwnerPid, &rateLease, &rate,
                       &leaseErr, &waitMs, &reason)) {
            // The content lease was taken first and must go back here, or a client that keeps
            // being deferred would pile up leases on the same object.
            ledger.releaseLease(contentLease, QStringLiteral("rate_limit_wait"));
            refuseRateLease(&result, leaseErr, waitMs, reason);
            return result;
        }
    }
    // Neither a probe nor a HEAD spends a use, as neither delivers the file.
    if (consume && !head && !spendShareUse(config, db, user, request, &ledger, contentLease, rateLease, &result))
        return result;
    result.status = 204;
    result.error.clear();
    result.add("X-Vyr-Rate-Limit-Bytes-Per-Second", decimal(qMax<qint64>(rate, 0)));
    result.add("X-Vyr-Src-Node", row.srcNode.toUtf8());
    result.nameDownload(row.name);
    if (!content.streamed)
        result.add("X-Vyr-Download-Rel", content.relativePath.toUtf8());
    // The lease id travels with the grant, so that the completion report can name the lease it
    // ends.
    result.add("X-Vyr-Download-Lease", contentLease.toUtf8());
    if (!rateLease.isEmpty())
        result.add("X-Vyr-Rate-Limit-Lease", rateLease.toUtf8());
    return result;
}

}  // namespace

// Runs the checks every request shares, then splits by kind. Uploads go to authorizeChunkUpload;
// downloads are checked, located and granted in that order, so leases and share uses are taken
// only for a file that can be served. A step that returns false has already written its refusal
// into result.
FileChannelAuthResult VyrnTaskService::authorizeChunkGateway(const AuthUser& user,
                                                             const VyrnDataPlaneAuthRequest& request, bool consume,
                                                             const QString& direction)
{
    FileChannelAuthResult result;
    ChannelRow row;
    // The row is read only for a caller who passed the first check, so a request for a foreign
    // organisation costs no query.
    if (!callerMayUseChannel(config, user, request, &result) || !readChannelRow(db, user, request, &row, &result))
        return result;
    // Any one of three marks makes the file dead: a cancel time on the task, task status C or file
    // status C. Both directions get the same flag, so they agree on what is closed.
    const bool dead = row.cancelled || row.taskStatus == QLatin1String("C") || row.fileStatus == QLatin1String("C");
    if (request.kind == QLatin1String("upload"))
        return authorizeChunkUpload(config, db, user, request, row, dead, result);
    // Any other kind, xfer included, is refused here. The row has been read by then, so an unknown
    // file gives 404 first.
    if (request.kind != QLatin1String("download")) {
        result.refuse(403, QStringLiteral("forbidden"));
        return result;
    }
    // A download takes leases, grant uses and jobs: a caller's read snapshot ends here.
    VyrnReadSnapshot::endOn(db);
    DownloadContent content;
    if (!checkDownload(config, db, user, request, row, dead, &result) ||
        !locateDownloadContent(*this, user, request, row, &content, &result))
        return result;
    return grantDownload(config, db, user, request, row, content, consume, direction, result);
}
