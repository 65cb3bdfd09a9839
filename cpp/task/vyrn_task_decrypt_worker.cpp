// The decrypt worker: takes due "decrypt_on_download" jobs one at a time, decrypts the stored cipher file into a
// prepared plain copy in a directory of the claim's own, registers it with the content ledger, protects it with a
// download lease and publishes it. Every write after the claim goes through the claim; a worker that lost it
// discards its copy and leaves the job alone.
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>

#include <cerrno>
#include <sys/stat.h>

#include <optional>

namespace {

QMutex g_faultMutex;
std::function<QString(const QString&)> g_fault;

// The injected failure of a storage or ledger step (tests), else empty.
QString injectedFault(const char* step)
{
    std::function<QString(const QString&)> fault;
    {
        QMutexLocker lock(&g_faultMutex);
        fault = g_fault;
    }
    return fault ? fault(QLatin1String(step)) : QString();
}

// A string member holding a decimal integer; anything else reads as 0.
qint64 decimalMember(const QJsonObject& payload, const char* key)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    if (!v.isString())
        return 0;
    const QString text = v.toString();
    if (text.isEmpty() || text.size() > 18)
        return 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    return text.toLongLong();
}

QString textMember(const QJsonObject& payload, const char* key)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

struct DecryptPayload {
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    qint64 fileSize = -1;
    QString contentVersion;
};

// Reads the job's payload; false for anything that breaks its rules.
bool readPayload(QSqlDatabase db, const VyrnBackendJobClaim& claim, DecryptPayload* out)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT payload_json, COALESCE(corp_id,''), content_version FROM backend_job WHERE job_id=?"));
    q->addBindValue(claim.jobId);
    if (!q.isPrepared() || !q->exec() || !q->next())
        return false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(q->value(0).toString().toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject p = doc.object();
    out->filePk = decimalMember(p, "filePk");
    out->srcNode = textMember(p, "srcNode");
    out->tenantId = decimalMember(p, "tenantId");
    out->corpId = p.value(QLatin1String("corpId")).isString() ? p.value(QLatin1String("corpId")).toString()
                                                             : q->value(1).toString();
    out->taskId = textMember(p, "taskId");
    out->fileId = textMember(p, "fileId");
    out->fileSize = decimalMember(p, "fileSize");
    out->contentVersion = textMember(p, "contentVersion");
    return out->filePk > 0 && !out->srcNode.isEmpty() && out->tenantId > 0 && !out->corpId.isEmpty() &&
           !out->taskId.isEmpty() && !out->fileId.isEmpty() && out->fileSize >= 0 &&
           !out->contentVersion.isEmpty() && out->contentVersion == q->value(2).toString();
}

// Ends a candidate row the claim keeps missing as dead, with the reason, when it is still the candidate it was.
bool endUnclaimableJob(QSqlDatabase db, qint64 rowId, qint64 now, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "UPDATE backend_job SET status='dead', phase='failed', reason_code='backend_job_claim_unavailable', "
        "last_error='backend_job_claim_unavailable', failure_retryable=0, claim_owner=NULL, claim_token=NULL, "
        "claim_started_at=NULL, claim_expires_at=NULL, finished_at=?, updated_at=? WHERE id=? "
        "AND (status='queued' OR (status='failed' AND failure_retryable=1) "
        "OR (status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=?))"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(rowId);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("download_decrypt_job_end_failed:%1").arg(q->lastError().text()));
        return false;
    }
    if (q->numRowsAffected() > 0)
        qWarning("decrypt job row %lld ended: the claim cannot take it", static_cast<long long>(rowId));
    return true;
}

void removeCopy(const QString& path)
{
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".tmp"));
}

// The codes a decryption reports when writing its plain copy failed (not reading, not the crypto itself).
bool plainWriteFailure(const QString& error)
{
    for (const char* code : {"crypto_plain_dir_failed", "crypto_plain_open_failed", "crypto_plain_tmp_open_failed",
                             "crypto_plain_write_failed", "crypto_plain_close_failed"}) {
        if (error == QLatin1String(code) || error.startsWith(QLatin1String(code) + QLatin1Char(':')))
            return true;
    }
    return false;
}

// The refusals that mean "no room on the data volume now": the job waits for space rather than using up its
// attempts on a disk that stays full.
bool spaceRefusal(const QString& code)
{
    return code == QLatin1String("download_preparation_storage_insufficient") ||
           code == QLatin1String("storage_inode_space_insufficient");
}

} // namespace

void setDecryptWorkerFaultForTesting(std::function<QString(const QString& step)> fault)
{
    QMutexLocker lock(&g_faultMutex);
    g_fault = std::move(fault);
}

namespace {

enum class Candidate { Found, None, Failed };

// The next due decrypt job row, searched through the status index whatever the statistics say, so that finished
// jobs, however many, cost nothing. Only rows whose scope the claim names from their tenant: any other row it
// could never take.
Candidate nextDecryptCandidate(QSqlDatabase db, qint64 now, qint64* rowId, qint64* tenantId, QString* jobKey,
                               QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT id, tenant_id, idempotency_key FROM backend_job {indexed_by(idx_backend_job_claim)} "
        "WHERE scope_type='tenant' AND tenant_id>=1 AND scope_key=CAST(tenant_id AS TEXT) "
        "AND job_type='decrypt_on_download' AND status IN ('queued','failed','running') "
        "AND (next_run_at IS NULL OR next_run_at<=?) "
        "AND attempt_count<max_attempts AND (status='queued' OR (status='failed' AND failure_retryable=1) "
        "OR (status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=?)) "
        "ORDER BY COALESCE(next_run_at, 0), id LIMIT 1"));
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("download_decrypt_job_next_failed:%1").arg(q->lastError().text()));
        return Candidate::Failed;
    }
    if (!q->next())
        return Candidate::None;
    *rowId = q->value(0).toLongLong();
    *tenantId = q->value(1).toLongLong();
    *jobKey = q->value(2).toString();
    return Candidate::Found;
}

// One claimed decrypt job, from its payload to the published copy. Every step that cannot go on ends the job's
// turn through the claim (failed, or back in the queue waiting for storage) and the next job follows; only a
// publication refused for another reason than a lost claim is the caller's error.
class DecryptJobRun {
public:
    DecryptJobRun(VyrnTaskService& service, VyrnJobService& jobs, VyrnContentLedgerService& ledger,
                  VyrnStorageControlService& storage, const VyrnBackendJobClaim& claim, qint64 now)
        : service(service), config(service.configuration()), db(service.connection()), jobs(jobs), ledger(ledger),
          storage(storage), claim(claim), now(now)
    {
    }

    // False: the publication failed with *err.
    bool run(const QString& expansionErr, QString* err)
    {
        if (!expansionErr.isEmpty()) {
            endForExpansion(expansionErr);
            return true;
        }
        if (!readJob() || !reserveStorage())
            return true;
        StorageReservationGuard reservationGuard(&storage, reservation.reservationId);
        if (!registerStagingCopy())
            return true;
        ProcessingLeaseGuard decryptLeaseGuard(&ledger, decryptLease);
        if (!decryptToPreparedCopy())
            return true;
        return publish(&reservationGuard, err);
    }

private:
    void fail(const QString& reason, bool retryable, qint64 nextRunAt)
    {
        jobs.failJob(claim, reason, retryable, nextRunAt, nullptr);
    }

    // No room for the copy: the job goes back to the queue without spending an attempt, and the preparation
    // reads it as queued with the storage reason until space returns.
    void waitForStorage(const QString& reason, int retryAfterSeconds)
    {
        jobs.waitJob(claim, storageWaitJobPhase(), reason, now + qMax(kStorageWaitRetrySeconds, retryAfterSeconds),
                     nullptr);
    }

    void failMapped(const QString& stepErr)
    {
        const VyrnPreparationErrorMapping m = mapDownloadPreparationError(stepErr);
        fail(m.reasonCode, m.retryable, now + 60);
    }

    // A volume in recovery after a space failure refuses with the metadata code until it has had room for a
    // while: that is a wait for storage as much as a full volume is. A volume that is gone is not.
    void endForExpansion(const QString& expansionErr)
    {
        if (expansionErr == QLatin1String("storage_volume_unavailable"))
            fail(expansionErr, true, now + 60);
        else if (expansionErr == QLatin1String("storage_metadata_unavailable"))
            waitForStorage(expansionErr, 0);
        else
            waitForStorage(QStringLiteral("download_preparation_storage_insufficient"), 0);
    }

    // The payload, the file's content version as the job was queued for, its key envelope, the cipher file and
    // the claim's own prepared path.
    bool readJob()
    {
        if (!readPayload(db, claim, &payload)) {
            fail(QStringLiteral("download_decrypt_payload_invalid"), false, now + 60);
            return false;
        }
        if (!jobs.updateJobProgress(claim, 0, 0, QStringLiteral("indeterminate"), QStringLiteral("initializing"),
                                    QString(), 300, nullptr))
            return false;
        if (!service.fileContentVersion(payload.filePk, payload.srcNode, payload.tenantId, payload.taskId,
                                        payload.fileId, &versionKey, &meta, &cipherRelPath, &plainSize, nullptr) ||
            versionKey != payload.contentVersion || plainSize != payload.fileSize) {
            fail(QStringLiteral("prepared_content_changed"), false, now + 60);
            return false;
        }
        heldPlainSha = meta.plainSha256;
        QString stepErr;
        if (!service.ensureReceiverFallbackEnvelope(payload.filePk, payload.taskId, payload.fileId, &meta,
                                                    &cipherRelPath, &stepErr)) {
            failMapped(stepErr);
            return false;
        }
        const QString tenant = tenantKey(payload.tenantId);
        if (!service.resolveFileContentPath(
                db, payload.filePk, {QStringLiteral("cipher")},
                taskCipherPath(config, payload.srcNode, tenant, payload.taskId, payload.fileId), QString(),
                &cipherPath, nullptr, nullptr, &stepErr)) {
            failMapped(stepErr);
            return false;
        }
        const QFileInfo cipherInfo(cipherPath);
        cipherSize = cipherInfo.exists() ? cipherInfo.size() : -1;
        preparedPath = taskPreparedPath(config, payload.srcNode, tenant, payload.taskId, payload.fileId,
                                        payload.contentVersion, claim.claimToken);
        preparedRel = taskPreparedRelPath(payload.srcNode, tenant, payload.taskId, payload.fileId,
                                          payload.contentVersion, claim.claimToken);
        return true;
    }

    // Room on the data volume for the plain copy.
    bool reserveStorage()
    {
        StorageAdmissionRequest admission;
        admission.operationType = QStringLiteral("decrypt");
        admission.payloadBytes = payload.fileSize;
        admission.fileCount = 1;
        admission.chunkCount = 1;
        reservation = storage.reserve(payload.tenantId, payload.corpId, QStringLiteral("decrypt_on_download"),
                                      QStringLiteral("backend_job"), claim.jobId,
                                      QStringLiteral("decrypt:%1:%2").arg(claim.jobId, payload.contentVersion),
                                      storageRequirementsFor(admission), 600);
        if (!reservation.reservationId.isEmpty() && reservation.error.code.isEmpty())
            return true;
        StorageError refusal = reservation.error;
        if (refusal.code == QLatin1String("source_storage_space_insufficient")) {
            refusal.code = QStringLiteral("download_preparation_storage_insufficient");
            refusal.message = storageErrorUserMessage(refusal.code);
        }
        recordStorageError(refusal);
        if (spaceRefusal(refusal.code))
            waitForStorage(refusal.code, refusal.retryAfterSeconds);
        else
            fail(refusal.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : refusal.code,
                 refusal.retryable, now + qMax(60, refusal.retryAfterSeconds));
        return false;
    }

    // The staging artifact of the copy, its content object and the decrypt lease that protects it.
    bool registerStagingCopy()
    {
        QString stepErr = injectedFault("artifact");
        if (!stepErr.isEmpty() ||
            !ledger.upsertArtifact(payload.filePk, QStringLiteral("prepared"), preparedRel, QString(),
                                   QStringLiteral("data"), 0, meta.plainSha256, QStringLiteral("building"),
                                   QStringLiteral("staging"), false, &artifactId, &stepErr)) {
            fail(metadataUnavailable, true, now + 60);
            return false;
        }
        if (injectedFault("object").isEmpty()) {
            VyrnStatement q(db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"));
            q->addBindValue(artifactId);
            if (q.isPrepared() && q->exec() && q->next())
                contentObjectId = q->value(0).toLongLong();
        }
        if (contentObjectId <= 0) {
            abandonArtifact();
            fail(metadataUnavailable, true, now + 60);
            return false;
        }
        decryptLease = injectedFault("decrypt_lease").isEmpty()
                           ? ledger.acquireLease(contentObjectId, artifactId, payload.tenantId, payload.corpId,
                                                 QStringLiteral("decrypt"), QStringLiteral("backend_job"),
                                                 claim.jobId, 300, nullptr)
                           : QString();
        if (decryptLease.isEmpty()) {
            abandonArtifact();
            fail(metadataUnavailable, true, now + 60);
            return false;
        }
        return true;
    }

    void abandonArtifact()
    {
        ledger.updateArtifact(artifactId, 0, meta.plainSha256, QStringLiteral("abandoned"),
                              QStringLiteral("reclaimable"), false, nullptr);
    }

    void discard()
    {
        removeCopy(preparedPath);
        abandonArtifact();
    }

    // The job's progress and the renewal of the staging copy's lease commit together, one sync per report; when
    // the transaction cannot begin they still go in one by one.
    bool reportProgress(qint64 done, qint64 total, const QString& stage)
    {
        const bool grouped =
            beginImmediateTransaction(db, nullptr, QStringLiteral("download_decrypt_progress_begin_failed"), 1);
        if (!jobs.updateJobProgress(claim, done, total,
                                    total >= 1 ? QStringLiteral("determinate") : QStringLiteral("indeterminate"),
                                    stage, QString(), 300, nullptr)) {
            if (grouped)
                db.rollback();
            return false;
        }
        // The staging copy stays protected for as long as the job's own lease is kept alive.
        ledger.renewLease(decryptLease, 300, nullptr);
        if (grouped && !db.commit()) {
            db.rollback();
            return false;
        }
        return true;
    }

    // The plain copy, decrypted into the claim's directory and made readable to the front's workers.
    bool decryptToPreparedCopy()
    {
        removeCopy(preparedPath);
        // Plain text at rest: the claim's directory admits the owner and the group (the front's workers) only.
        const QString claimDir = QFileInfo(preparedPath).absolutePath();
        QDir().mkpath(claimDir);
        ::chmod(QFile::encodeName(claimDir).constData(), S_IRWXU | S_IRGRP | S_IXGRP);

        QString stepErr;
        VyrnBulkCryptoProvider bulk;
        if (!bulk.load(config.crypto, &stepErr)) {
            discard();
            failMapped(stepErr);
            return false;
        }
        VyrnLocalKeyStore keyStore(&bulk);
        VyrnFileCryptoService crypto(&bulk, &keyStore, &config.crypto);
        crypto.setContext(config.nodeId, payload.taskId, payload.fileId);
        const VyrnCryptoProgressFn progress = [this](qint64 done, qint64 total, const QString& stage, QString*) {
            return reportProgress(done, total, stage);
        };
        const bool decrypted = crypto.decryptFileWithProgress(cipherPath, preparedPath, config.crypto.masterKeyPath,
                                                              meta, payload.fileSize, progress, &stepErr);
        const int decryptErrno = decrypted ? 0 : errno;
        bool readable = decrypted;
        if (decrypted) {
            // Owner read and write and group read, nothing for others, whatever the process umask gave.
            ::chmod(QFile::encodeName(preparedPath).constData(), S_IRUSR | S_IWUSR | S_IRGRP);
            readable = grantFileReadPermissions(preparedPath, &stepErr);
        }
        if (!readable) {
            endFailedDecryption(stepErr, decryptErrno, claimDir);
            return false;
        }
        service.recordReceiverCryptoFallback(db, payload.filePk, payload.tenantId, payload.taskId, payload.fileId,
                                             meta, crypto);
        return true;
    }

    void endFailedDecryption(const QString& stepErr, int decryptErrno, const QString& claimDir)
    {
        discard();
        VyrnPreparationErrorMapping m = mapDownloadPreparationError(stepErr);
        // The crypto layer names the write that failed, not why: the volume, read once the partial copy is gone,
        // tells whether the whole copy could have fitted.
        const bool outOfSpace =
            m.reasonCode == QLatin1String("download_preparation_storage_insufficient") ||
            (plainWriteFailure(stepErr) && writeFailedForSpace(decryptErrno, claimDir, payload.fileSize));
        if (outOfSpace) {
            m.reasonCode = QStringLiteral("download_preparation_storage_insufficient");
            QDir().rmdir(claimDir);
            storage.reportSpaceFailure(QStringLiteral("data"), m.reasonCode);
            qInfo("download preparation waits for storage task=%s file=%s err=%s", qUtf8Printable(payload.taskId),
                  qUtf8Printable(payload.fileId), qUtf8Printable(stepErr.section(QLatin1Char(':'), 0, 0)));
            waitForStorage(m.reasonCode, 0);
            return;
        }
        if (m.reasonCode != QLatin1String("preparation_claim_lost"))
            fail(m.reasonCode, m.retryable, now + 60);
    }

    void releaseReadyLeases(const QString& readyOwner)
    {
        ledger.releaseOwnerLeases(QStringLiteral("prepared_ready"), readyOwner,
                                  QStringLiteral("prepared_publish_failed"), nullptr);
    }

    // The copy's reservation consumed, its download lease taken and its artifact verified.
    bool readyPreparedCopy(const QString& readyOwner)
    {
        const qint64 cipherPart = qMax<qint64>(cipherSize, 0);
        if (!jobs.updateJobProgress(claim, payload.fileSize + cipherPart, payload.fileSize + cipherPart + 1,
                                    QStringLiteral("determinate"), QStringLiteral("publishing"), QString(), 300,
                                    nullptr)) {
            discard();
            return false;
        }
        QString stepErr = injectedFault("consume");
        if (!stepErr.isEmpty() ||
            !storage.consumeReservation(reservation.reservationId, QStringLiteral("data"), payload.fileSize,
                                        &stepErr)) {
            discard();
            fail(metadataUnavailable, true, now + 60);
            return false;
        }
        const QString downloadLease =
            injectedFault("download_lease").isEmpty()
                ? ledger.acquireLease(contentObjectId, artifactId, payload.tenantId, payload.corpId,
                                      QStringLiteral("download"), QStringLiteral("prepared_ready"), readyOwner, 900,
                                      nullptr)
                : QString();
        stepErr = downloadLease.isEmpty() ? metadataUnavailable : injectedFault("artifact_verified");
        if (stepErr.isEmpty() &&
            !ledger.updateArtifact(artifactId, payload.fileSize, meta.plainSha256, QStringLiteral("verified"),
                                   QStringLiteral("reclaimable"), false, &stepErr) &&
            stepErr.isEmpty())
            stepErr = metadataUnavailable;
        if (!stepErr.isEmpty()) {
            releaseReadyLeases(readyOwner);
            discard();
            fail(metadataUnavailable, true, now + 60);
            return false;
        }
        return true;
    }

    // The copy published as the job's result while the file's content is still the version it was made from.
    bool publish(StorageReservationGuard* reservationGuard, QString* err)
    {
        const QString readyOwner = QStringLiteral("%1:%2").arg(payload.filePk).arg(payload.contentVersion);
        if (!readyPreparedCopy(readyOwner))
            return true;
        const QJsonObject result{{QStringLiteral("taskId"), payload.taskId},
                                 {QStringLiteral("fileId"), payload.fileId},
                                 {QStringLiteral("plainRelPath"), preparedRel},
                                 {QStringLiteral("contentVersion"), payload.contentVersion},
                                 {QStringLiteral("sha256"), meta.plainSha256},
                                 {QStringLiteral("size"), payload.fileSize}};
        QString publishErr;
        const bool published = jobs.publishPreparedArtifact(
            claim, payload.tenantId, payload.corpId, payload.filePk, payload.contentVersion, preparedRel,
            meta.plainSha256, payload.fileSize, artifactId,
            QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)),
            service.contentVersionCheck(payload.filePk, payload.srcNode, payload.tenantId, payload.taskId,
                                        payload.fileId, versionKey, plainSize, heldPlainSha),
            &publishErr);
        if (published) {
            if (storage.releaseReservation(reservation.reservationId, QStringLiteral("prepared_published"), nullptr))
                reservationGuard->markCommitted();
            return true;
        }
        releaseReadyLeases(readyOwner);
        discard();
        if (publishErr.contains(QLatin1String("version_stale"))) {
            fail(QStringLiteral("prepared_content_changed"), false, QDateTime::currentSecsSinceEpoch());
            return true;
        }
        if (!publishErr.contains(QLatin1String("claim_invalid")) && !publishErr.contains(QLatin1String("claim_lost"))) {
            setErr(err, publishErr);
            return false;
        }
        return true;
    }

    VyrnTaskService& service;
    const VyrnConfig& config;
    QSqlDatabase db;
    VyrnJobService& jobs;
    VyrnContentLedgerService& ledger;
    VyrnStorageControlService& storage;
    const VyrnBackendJobClaim& claim;
    const qint64 now;
    const QString metadataUnavailable = QStringLiteral("storage_metadata_unavailable");

    DecryptPayload payload;
    QString versionKey;
    VyrnCryptoFileMeta meta;
    QString cipherRelPath;
    qint64 plainSize = 0;
    QString heldPlainSha;
    QString cipherPath;
    qint64 cipherSize = -1;
    QString preparedPath;
    QString preparedRel;
    StorageReservationResult reservation;
    qint64 artifactId = 0;
    qint64 contentObjectId = 0;
    QString decryptLease;
};

} // namespace

int VyrnTaskService::processPendingDownloadDecryptJobs(const QString& ownerName, int limit, QString* err)
{
    const QString owner = ownerName.isEmpty() ? QStringLiteral("download-decrypt-worker") : ownerName;
    const int maxJobs = qMax(limit, 1);
    VyrnJobService jobs(db, config.nodeId);
    VyrnContentLedgerService ledger(config, db);
    // Built once a job is due, so that an idle call copies no configuration.
    std::optional<VyrnStorageControlService> storageControl;

    // A job whose lease ended on its last attempt matches no claim any more; end it so that preparation can
    // report it and a retry can requeue it.
    {
        QString sweepErr;
        if (jobs.endExpiredFinalAttempts(decryptOnDownloadJobType(), maxJobs, &sweepErr) < 0) {
            setErr(err, sweepErr);
            return -1;
        }
    }

    // Rows the claim did not take in this call; one that keeps coming back is ended rather than selected for ever.
    QHash<qint64, int> missedClaims;
    int handled = 0;
    while (handled < maxJobs) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        qint64 rowId = 0;
        qint64 tenantId = 0;
        QString jobKey;
        const Candidate candidate = nextDecryptCandidate(db, now, &rowId, &tenantId, &jobKey, err);
        if (candidate == Candidate::Failed)
            return handled > 0 ? handled : -1;
        if (candidate == Candidate::None)
            return handled;

        if (!storageControl)
            storageControl.emplace(config, db);
        VyrnStorageControlService& storage = *storageControl;
        StorageExpansionGuard expansion;
        QString expansionErr = injectedFault("expansion");
        if (expansionErr.isEmpty())
            storage.beginExpansion({QStringLiteral("data")}, &expansion, &expansionErr);
        if (expansionErr == QLatin1String("storage_expansion_busy"))
            return handled;

        VyrnBackendJobClaim claim;
        if (!jobs.claimJob(QStringLiteral("tenant"), decryptOnDownloadJobType(), tenantId, jobKey, owner, 300, &claim,
                           err))
            return handled > 0 ? handled : -1;
        if (!claim.claimed) {
            // Another worker taking it makes it no candidate any more; a row still offered after three misses is
            // one the claim cannot take at all.
            if (++missedClaims[rowId] >= 3 && !endUnclaimableJob(db, rowId, now, err))
                return handled > 0 ? handled : -1;
            continue;
        }
        ++handled;
        DecryptJobRun job(*this, jobs, ledger, storage, claim, now);
        if (!job.run(expansionErr, err))
            return handled > 1 ? handled - 1 : -1;
    }
    return handled;
}
