// Office preview jobs: the request side makes sure one "preview_office_pdf" backend job exists for a document (or
// finds its cached PDF), and the preview worker runs those jobs one at a time through the conversion spool,
// accounting each cached PDF against the storage reservation taken for its job.
#include "preview/vyrn_preview_office_job.h"

#include "core/vyrn_storage_error.h"
#include "jobs/vyrn_job_service.h"
#include "modules/vyrn_module_text.h"
#include "preview/vyrn_office_spool.h"
#include "preview/vyrn_preview_service.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// One backend_job row stands for one converted document: scope type, tenant id as scope key, this
// job type and the source key as idempotency key. The request side looks rows up and requeues them
// by these four values, and the worker claims by the same four, so a change to one side must be
// made on the other.
const QString kJobType = QStringLiteral("preview_office_pdf");
const QString kScopeType = QStringLiteral("tenant");
// A claim holds its job for 180 seconds. Once claim_expires_at has passed, nextClaimableJob offers
// the running row again if it has attempts left, and the sweep in the worker loop ends the rows on
// their final attempt.
constexpr int kLeaseSeconds = 180;
// A job that fails at second 1000 is due again at 1060, unless it waits for storage, which has its
// own delay.
constexpr qint64 kRetrySeconds = 60;
constexpr int kClaimRestarts = 3;
constexpr int kExpiredSweepLimit = 16;

qint64 jobNow()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The payload is what the worker rebuilds its source from, so the keys here must match those read
// in sourceFromPayload. Integers go in as doubles because JSON numbers are doubles in Qt; ids and
// sizes come back exact up to 2^53. The reservation id travels with the job so that the worker can
// spend the space the request side set aside.
QJsonObject jobPayload(const VyrnPreviewSource& s, const QString& reservationId)
{
    return QJsonObject{{QStringLiteral("sourceType"), s.sourceType},
                       {QStringLiteral("corpId"), s.corpId},
                       {QStringLiteral("tenantId"), double(s.tenantId)},
                       {QStringLiteral("srcNode"), s.srcNode},
                       {QStringLiteral("taskId"), s.taskId},
                       {QStringLiteral("fileId"), s.fileId},
                       {QStringLiteral("filePk"), double(s.taskFilePk)},
                       {QStringLiteral("fileName"), s.fileName},
                       {QStringLiteral("fileSize"), double(s.size)},
                       {QStringLiteral("sha256"), s.sha256},
                       {QStringLiteral("filePath"), s.path},
                       {QStringLiteral("ownerUserId"), double(s.userId)},
                       {QStringLiteral("storageReservationId"), reservationId}};
}

// Pending and ready are set together because finishResource answers 202 for a source that is
// pending and 409 for one that is merely not ready.
void markPending(VyrnPreviewSource* source)
{
    source->pending = true;
    source->ready = false;
    source->reason = QStringLiteral("conversion_pending");
}

// A missing or non-numeric value reads as 0, so a payload without a key does not stop the job at
// this point.
qint64 payloadInt(const QJsonObject& payload, const char* key)
{
    return qint64(payload.value(QLatin1String(key)).toDouble(0));
}

QString payloadText(const QJsonObject& payload, const char* key)
{
    return payload.value(QLatin1String(key)).toString();
}

// The codes of a run that found no room for its copies: the job waits for storage rather than failing.
bool previewWaitsForStorage(const QString& code)
{
    // Errors carry a code and often a detail after the first colon, and just the code is compared.
    // For example "storage_metadata_unavailable:locked" is cut to "storage_metadata_unavailable"
    // and matches.
    const QString head = code.section(QLatin1Char(':'), 0, 0);
    return head == QLatin1String("download_preparation_storage_insufficient") ||
           head == QLatin1String("source_storage_space_insufficient") ||
           head == QLatin1String("storage_inode_space_insufficient") ||
           head == QLatin1String("storage_metadata_unavailable");
}

}  // namespace

// Puts an existing row back to queued with a fresh storage reservation. The update matches the row
// by key and by its expected status, so of two requests that race to requeue it, the second finds
// it already queued and changes nothing. conflictIsPending decides how that loser answers: as
// pending, or with preview_job_retry_conflict.
bool VyrnPreviewService::requeueOfficePreviewJob(VyrnPreviewSource* source, const QString& payloadJson,
                                                 const QStringList& fromStatuses, bool conflictIsPending, QString* err)
{
    VyrnStorageControlService storage(config, db);
    // The guard keeps a pointer to storage, so it has to be declared after it and be destroyed
    // first. Until committed is set, the reservation belongs to this call and not to the job.
    PreviewStorageReservation guard;
    guard.storage = &storage;
    guard.reservationId = reservePreviewStorage(*source, err);
    if (guard.reservationId.isEmpty())
        return false;
    // Text that is not a JSON object parses to an empty object, and the payload is then built anew
    // from the source. Otherwise the stored one is kept and three fields are replaced.
    QJsonObject payload = QJsonDocument::fromJson(payloadJson.toUtf8()).object();
    if (payload.isEmpty())
        payload = jobPayload(*source, guard.reservationId);
    // These three can differ from the earlier run: where the file lies now, who asks this time,
    // and the reservation just taken. Leaving the old reservation id would point the worker at
    // space that is no longer this job's.
    payload.insert(QStringLiteral("filePath"), source->path);
    payload.insert(QStringLiteral("ownerUserId"), double(source->userId));
    payload.insert(QStringLiteral("storageReservationId"), guard.reservationId);
    const qint64 now = jobNow();
    QSqlQuery q(db);
    // attempt_count has to return to 0 because nextClaimableJob skips rows whose attempts are used
    // up. Setting next_run_at to now makes the job due at once, and clearing the claim columns
    // drops the previous owner and its lease. The statuses are joined into the SQL text and not
    // bound, so callers must pass fixed literals; failed and dead give IN ('failed','dead').
    q.prepare(QStringLiteral("UPDATE backend_job SET status='queued', attempt_count=0, next_run_at=?, "
                             "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, "
                             "finished_at=NULL, last_error=NULL, reason_code='', phase='queued', failure_retryable=0, "
                             "payload_json=?, updated_at=? WHERE scope_type=? AND scope_key=? AND job_type=? "
                             "AND idempotency_key=? AND status IN ('") +
              fromStatuses.join(QStringLiteral("','")) + QStringLiteral("')"));
    q.addBindValue(now);
    q.addBindValue(compactJsonText(payload));
    q.addBindValue(now);
    q.addBindValue(kScopeType);
    q.addBindValue(QString::number(source->tenantId));
    q.addBindValue(kJobType);
    q.addBindValue(source->sourceKey);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("preview_job_retry_failed:%1").arg(q.lastError().text());
        return false;
    }
    // The row now carries the reservation id, so the reservation passes to the job and must
    // outlive this call.
    if (q.numRowsAffected() == 1) {
        guard.committed = true;
        markPending(source);
        return true;
    }
    // Another request changed the row first. The reservation taken above stays uncommitted, since
    // the payload in the row does not name it.
    if (conflictIsPending) {
        markPending(source);
        return true;
    }
    if (err)
        *err = QStringLiteral("preview_job_retry_conflict");
    return false;
}

// Settles what an opening request may show: a cached PDF, a pending conversion, or the reason the
// last one failed. True means that the source was settled, not that it is ready; a document whose
// conversion failed also returns true, with its reason. False means that the lookup, the
// reservation, the registration or the queueing itself failed.
bool VyrnPreviewService::ensureOfficePreviewJob(VyrnPreviewSource* source, QString* err)
{
    // The viewer gets the converted PDF, so kind and type are set before the outcome is known. The
    // key has to be set here too, as the job lookup, the enqueue and the reservation checks use
    // it.
    source->viewerKind = QStringLiteral("pdf");
    source->mimeType = QStringLiteral("application/pdf");
    source->sourceKey = officePreviewCacheKey(*source);
    const QString cachePath = officePreviewCachePath(*source);

    QString status;
    QString lastError;
    QString payloadJson;
    // The scope ends the query before the writes that may follow on the same connection.
    bool found = false;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT status, COALESCE(last_error,''), COALESCE(payload_json,'') FROM backend_job "
                                 "WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=? LIMIT 1"));
        q.addBindValue(kScopeType);
        q.addBindValue(QString::number(source->tenantId));
        q.addBindValue(kJobType);
        q.addBindValue(source->sourceKey);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("preview_job_lookup_failed:%1").arg(q.lastError().text());
            return false;
        }
        found = q.next();
        if (found) {
            status = q.value(0).toString();
            lastError = q.value(1).toString();
            payloadJson = q.value(2).toString();
        }
    }

    // A usable PDF is registered again on each use that finds the source ready, so a file in the
    // cache also has its artifact record. A result of -1 turns into false for the caller, while 0
    // lets the code go on to queue a conversion.
    const auto useCache = [&]() -> int {  // 1 settled, 0 no usable PDF, -1 failed
        if (!useCachedOfficePdf(cachePath, source))
            return 0;
        if (source->ready && !registerPreviewArtifact(*source, cachePath, nullptr, err))
            return -1;
        return 1;
    };

    // A PDF can be in the cache with no job row for its key. Looking there first spares both a
    // reservation and a conversion.
    if (!found) {
        const int cached = useCache();
        if (cached != 0)
            return cached > 0;
        VyrnStorageControlService storage(config, db);
        PreviewStorageReservation guard;
        guard.storage = &storage;
        guard.reservationId = reservePreviewStorage(*source, err);
        if (guard.reservationId.isEmpty())
            return false;
        // The source key is the idempotency key of the new row, which is what the lookup above
        // searches for on the next open. If the enqueue fails, committed stays false and the
        // reservation does not pass to a job.
        if (!VyrnJobService(db).enqueueJobSimple(kScopeType, kJobType, source->tenantId, source->corpId,
                                                 source->sourceKey, jobNow(), 1,
                                                 compactJsonText(jobPayload(*source, guard.reservationId)),
                                                 QStringLiteral("preview"), source->sourceKey, err))
            return false;
        // From here the queued job owns the reservation, and the worker finds its id in the
        // payload.
        guard.committed = true;
        markPending(source);
        return true;
    }

    if (status == QLatin1String("succeeded")) {
        const int cached = useCache();
        if (cached != 0)
            return cached > 0;
        // The cached PDF was reclaimed since: the same key would never convert again, so the job runs once more.
        return requeueOfficePreviewJob(source, payloadJson, {QStringLiteral("succeeded")}, true, err);
    }

    if (status == QLatin1String("failed") || status == QLatin1String("dead")) {
        // Just the part before the first colon names the cause: "preview_job_payload_failed:disk
        // error" gives "preview_job_payload_failed".
        const QString code = lastError.section(QLatin1Char(':'), 0, 0);
        // A storage refusal, or a lease that ended with the server during the only attempt, says nothing about
        // the document: the next open tries again.
        if (isStorageErrorCode(code) || code == QLatin1String("backend_job_lease_expired"))
            return requeueOfficePreviewJob(source, payloadJson, {QStringLiteral("failed"), QStringLiteral("dead")},
                                           false, err);
        // The document itself did not convert, so the stored error becomes the reason shown and no
        // new job is queued. Reopening the same content gives the same answer without another
        // conversion.
        source->pending = false;
        source->ready = false;
        source->reason = lastError.isEmpty() ? QStringLiteral("conversion_failed") : lastError;
        return true;
    }

    // What remains is a job that is queued, running or waiting; this request joins it and takes no
    // reservation of its own.
    markPending(source);
    return true;
}

namespace
{

// The next job any worker may claim now (*found false when there is none); false with *text when the lookup failed.
bool nextClaimableJob(const QSqlDatabase& db, qint64 now, qint64* tenantId, QString* key, bool* found, QString* text)
{
    // Only rows whose scope key is their tenant's can ever be claimed, so no other row is a candidate.
    QSqlQuery q(db);
    // A row is due when next_run_at is empty or reached, and an empty time sorts as 0, ahead of
    // the others; ties go by id. A running row qualifies once its lease has ended, so a job whose
    // worker stopped is taken up again. The attempt limit applies to those rows too, which leaves
    // an expired final attempt to the sweep in the worker loop.
    q.prepare(QStringLiteral(
        "SELECT tenant_id, idempotency_key FROM backend_job WHERE scope_type='tenant' AND job_type=? "
        "AND scope_key=CAST(tenant_id AS TEXT) AND (next_run_at IS NULL OR next_run_at<=?) "
        "AND attempt_count<max_attempts AND (status IN ('queued','failed') OR (status='running' AND "
        "claim_expires_at IS NOT NULL AND claim_expires_at<=?)) ORDER BY COALESCE(next_run_at,0), id LIMIT 1"));
    q.addBindValue(kJobType);
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec()) {
        *text = QStringLiteral("preview_job_next_failed:%1").arg(q.lastError().text());
        return false;
    }
    *found = q.next();
    if (*found) {
        *tenantId = q.value(0).toLongLong();
        *key = q.value(1).toString();
    }
    return true;
}

// A claimed job that did not convert: one that found no room on the data volume (or the volume in recovery after
// a space failure) says nothing about the document, so it waits for storage without spending its only attempt and
// converts once space returns, without another open; any other failure is retried later.
void settleFailedJob(VyrnJobService& jobs, const VyrnBackendJobClaim& claim, const QString& code)
{
    // The wait reason is cut to its bare code, while the retry path keeps the full text with its
    // detail. ensureOfficePreviewJob later shows a stored error as the reason or splits it at the
    // colon.
    if (previewWaitsForStorage(code))
        jobs.waitJob(claim, storageWaitJobPhase(), code.section(QLatin1Char(':'), 0, 0),
                     jobNow() + kStorageWaitRetrySeconds);
    else
        jobs.failJobRetryable(claim, code.isEmpty() ? QStringLiteral("conversion_failed") : code,
                              jobNow() + kRetrySeconds);
}

// The claimed job's payload and corp; on failure *code says why.
bool loadJobPayload(const QSqlDatabase& db, const QString& jobId, QJsonObject* payload, QString* jobCorpId,
                    QString* code)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT payload_json, COALESCE(corp_id,'') FROM backend_job WHERE job_id=?"));
    q.addBindValue(jobId);
    if (!q.exec()) {
        *code = QStringLiteral("preview_job_payload_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        *code = QStringLiteral("preview_job_payload_missing");
        return false;
    }
    // Parsing broken or empty text yields a null document, which is not an object and ends as
    // preview_job_payload_invalid.
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8());
    *jobCorpId = q.value(1).toString();
    if (!doc.isObject()) {
        *code = QStringLiteral("preview_job_payload_invalid");
        return false;
    }
    *payload = doc.object();
    return true;
}

// The reverse of jobPayload. The corp of the job row stands in just when the payload lacks the
// key; a corpId present but empty stays empty. The key comes from the claimed row, so the
// reservation checks and the artifact use the same key as the job.
VyrnPreviewSource sourceFromPayload(const QJsonObject& payload, const QString& jobCorpId, const QString& key)
{
    VyrnPreviewSource source;
    source.sourceType = payloadText(payload, "sourceType");
    source.corpId = payload.contains(QStringLiteral("corpId")) ? payloadText(payload, "corpId") : jobCorpId;
    source.tenantId = payloadInt(payload, "tenantId");
    source.srcNode = payloadText(payload, "srcNode");
    source.taskId = payloadText(payload, "taskId");
    source.fileId = payloadText(payload, "fileId");
    source.taskFilePk = payloadInt(payload, "filePk");
    source.fileName = payloadText(payload, "fileName");
    source.size = payloadInt(payload, "fileSize");
    source.userId = payloadInt(payload, "ownerUserId");
    source.sha256 = payloadText(payload, "sha256");
    source.path = payloadText(payload, "filePath");
    source.sourceKey = key;
    source.mimeType = QStringLiteral("application/pdf");
    source.viewerKind = QStringLiteral("pdf");
    return source;
}

// The reservation the request side took for the job while it still covers the PDF, else a new one.
bool reserveForJob(VyrnPreviewService& service, VyrnStorageControlService& storage, const VyrnPreviewSource& source,
                   const QJsonObject& payload, PreviewStorageReservation* reservation, QString* code)
{
    // The space needed is derived from the size of the original, as the PDF does not exist yet.
    // convertAndAccount checks the reservation again with the real size of the PDF.
    StorageAdmissionRequest request;
    request.operationType = QStringLiteral("preview");
    request.payloadBytes = source.size;
    request.fileCount = 1;
    request.chunkCount = 1;
    const qint64 required = storageRequirementsFor(request).bytesByRole.value(QStringLiteral("data"), 0);
    reservation->storage = &storage;
    const QString payloadReservation = payloadText(payload, "storageReservationId");
    // The job may have waited a long time since the request, so its reservation is checked for
    // tenant, key, role and amount before it is used. If it no longer holds, a new one is taken
    // below and the payload keeps the old id.
    if (!payloadReservation.isEmpty() &&
        storage.validateReservation(payloadReservation, source.tenantId, source.sourceKey, QStringLiteral("data"),
                                    required, nullptr)) {
        reservation->reservationId = payloadReservation;
        return true;
    }
    QString reserveErr;
    // An empty id means refusal. Its code is cut at the colon so that previewWaitsForStorage can
    // recognise it and let the job wait.
    reservation->reservationId = service.reservePreviewStorage(source, &reserveErr);
    if (!reservation->reservationId.isEmpty())
        return true;
    *code = reserveErr.isEmpty() ? QStringLiteral("source_storage_space_insufficient")
                                 : reserveErr.section(QLatin1Char(':'), 0, 0);
    return false;
}

// A task file converts from its plain copy, decrypted first when it is stored encrypted; "" or the failure's code.
QString preparePlainSource(VyrnPreviewService& service, VyrnPreviewSource& source)
{
    // Library files and approval material are converted from the path in the payload.
    if (source.sourceType != QLatin1String("task"))
        return QString();
    bool decrypted = false;
    QString plainPath;
    QString plainErr;
    if (service.prepareWorkerTaskFilePlain(source.taskFilePk, source.srcNode, source.tenantId, source.taskId,
                                           source.fileId, &decrypted, &plainPath, &plainErr)) {
        // An empty plain path leaves the path from the payload in place.
        if (!plainPath.isEmpty())
            source.path = plainPath;
        return QString();
    }
    return plainErr;
}

// The conversion through the spool, and the PDF registered and paid for from the reservation; "" or the code.
QString convertAndAccount(VyrnPreviewService& service, VyrnStorageControlService& storage, VyrnPreviewSource& source,
                          PreviewStorageReservation& reservation)
{
    QString submitErr;
    // On success source.path names the converted PDF and no longer the original. The size, the
    // removals and the registration below rely on that.
    if (!submitOfficePreviewSpoolJob(service, &source, &submitErr))
        return submitErr;
    const qint64 size = QFileInfo(source.path).size();
    StorageError validation;
    QString step;
    // The reservation was sized by the original, and a PDF can be larger: a 2 MB document may
    // become a 5 MB PDF. It is therefore checked against the real size before the file is
    // registered, and the PDF is removed if the reservation does not cover it.
    if (!storage.validateReservation(reservation.reservationId, source.tenantId, source.sourceKey,
                                     QStringLiteral("data"), size, &validation)) {
        QFile::remove(source.path);
        return validation.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : validation.code;
    }
    // Without its artifact record the file must not stay in the cache, so it is removed when
    // registration fails.
    if (!service.registerPreviewArtifact(source, source.path, nullptr, &step)) {
        QFile::remove(source.path);
        return step;
    }
    // The PDF's size is consumed first and then the rest of the role is released; the other way
    // round there would be nothing left to consume. A failed consume skips the release.
    if (!storage.consumeReservation(reservation.reservationId, QStringLiteral("data"), size, &step) ||
        !storage.releaseReservationRole(reservation.reservationId, QStringLiteral("data"),
                                        QStringLiteral("preview_cache_committed"), &step))
        return step.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : step;
    // Set last, once the reservation is fully accounted for, so that the guard has nothing more to
    // give back.
    reservation.committed = true;
    return QString();
}

// One claimed job from its payload to its PDF; "" when *source is converted, else the failure's code. The
// reservation is the caller's, so that what it still holds is given back after the job's outcome is written.
QString convertClaimedJob(VyrnPreviewService& service, VyrnJobService& jobs, VyrnStorageControlService& storage,
                          const VyrnBackendJobClaim& claim, const QString& key, VyrnPreviewSource* source,
                          PreviewStorageReservation& reservation)
{
    QJsonObject payload;
    QString jobCorpId;
    QString code;
    // The steps run in this order because each needs the one before: the payload names the source,
    // the source sizes the reservation, and the plain copy is made just when there is room for the
    // result. The first failure ends the run with its code, which settleFailedJob turns into a
    // wait or a retry.
    if (!loadJobPayload(service.database(), claim.jobId, &payload, &jobCorpId, &code))
        return code;
    *source = sourceFromPayload(payload, jobCorpId, key);
    jobs.reportJobProgress(claim, 0, 1);
    if (!reserveForJob(service, storage, *source, payload, &reservation, &code))
        return code;
    code = preparePlainSource(service, *source);
    if (code.isEmpty())
        code = convertAndAccount(service, storage, *source, reservation);
    return code;
}

}  // namespace

// Each round sweeps expired jobs, picks the next due one, asks for storage, claims the job,
// converts it and writes its outcome. A job that fails to convert still counts as handled; errors
// of the queue itself end the run through stop.
int runPreviewOfficeJob(VyrnPreviewService& service, const QString& owner, int maxJobs, QString* err)
{
    const QString claimOwner = owner.isEmpty() ? QStringLiteral("preview-worker") : owner;
    const int limit = maxJobs < 1 ? 1 : maxJobs;
    const VyrnConfig& config = service.configuration();
    QSqlDatabase db = service.database();
    VyrnJobService jobs(db, config.nodeId);
    int handled = 0;
    int restarts = 0;
    // After two handled jobs an error returns 2, and with none it returns -1. *err is set in both
    // cases, so a positive result can come with an error text.
    const auto stop = [&](const QString& text) {
        if (err)
            *err = text;
        return handled > 0 ? handled : -1;
    };

    while (handled < limit) {
        const qint64 now = jobNow();
        // A job whose lease ended on its only attempt would stay "running" for ever: end it so that the next open
        // of the document queues it again.
        QString sweepErr;
        // The sweep has to run before the search, because nextClaimableJob leaves out rows without
        // attempts left. The ended row then carries a status that ensureOfficePreviewJob can
        // requeue from.
        if (jobs.endExpiredFinalAttempts(kJobType, kExpiredSweepLimit, &sweepErr) < 0)
            return stop(QStringLiteral("preview_job_next_failed:%1").arg(sweepErr));
        qint64 tenantId = 0;
        QString key;
        bool found = false;
        QString nextErr;
        if (!nextClaimableJob(db, now, &tenantId, &key, &found, &nextErr))
            return stop(nextErr);
        if (!found)
            return handled;

        VyrnStorageControlService storage(config, db);
        StorageExpansionGuard expansion;
        QString refusal;
        // Storage is asked before the claim. If another expansion is busy, the run ends with the
        // job still unclaimed, so no attempt is spent on waiting. Other refusals are kept, and the
        // job is claimed so that the reason can be written to it.
        if (!storage.beginExpansion({QStringLiteral("data")}, &expansion, &refusal)) {
            if (refusal == QLatin1String("storage_expansion_busy"))
                return handled;
            if (refusal.isEmpty())
                refusal = QStringLiteral("storage_metadata_unavailable");
        } else {
            refusal.clear();
        }

        VyrnBackendJobClaim claim;
        QString claimErr;
        if (!jobs.claimJob(kScopeType, kJobType, tenantId, key, claimOwner, kLeaseSeconds, &claim, &claimErr))
            return stop(claimErr);
        // Another worker may have taken the job between the search and the claim. The search then
        // starts over, and the count covers the whole run: two lost claims continue, the third
        // ends the run.
        if (!claim.claimed) {
            if (++restarts >= kClaimRestarts) {
                qWarning("preview worker job failed: %s", "preview_job_claim_not_taken");
                return handled;
            }
            continue;
        }

        VyrnPreviewSource source;
        // Declared after storage, to which it points, and inside the loop, so it is destroyed at
        // the end of the round, after completeJob or settleFailedJob has run.
        PreviewStorageReservation reservation;
        // A refusal skips the conversion altogether. The two codes about the volume are passed on
        // as they are, and the rest become the one code that previewWaitsForStorage treats as lack
        // of room.
        const QString code = !refusal.isEmpty() ? (refusal == QLatin1String("storage_volume_unavailable") ||
                                                           refusal == QLatin1String("storage_metadata_unavailable")
                                                       ? refusal
                                                       : QStringLiteral("download_preparation_storage_insufficient"))
                                                : convertClaimedJob(service, jobs, storage, claim, key, &source,
                                                                    reservation);
        // Both conditions are needed: an empty code with a source that is not ready goes to
        // settleFailedJob, which records it as conversion_failed.
        if (code.isEmpty() && source.ready) {
            const QJsonObject result{{QStringLiteral("previewJobKey"), key},
                                     {QStringLiteral("cachePath"), source.path},
                                     {QStringLiteral("fileId"), source.fileId},
                                     {QStringLiteral("fileName"), source.fileName}};
            QString completeErr;
            if (!jobs.completeJob(claim, compactJsonText(result), &completeErr))
                return stop(completeErr);
        } else {
            settleFailedJob(jobs, claim, code);
        }
        ++handled;
    }
    return handled;
}
