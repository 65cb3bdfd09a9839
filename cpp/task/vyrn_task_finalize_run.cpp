// The finalize run of one task file whose chunks are all in: storage admission, the claim, assembly, the whole-file
// check with clamd's stream and the encryption beside it, the scan's verdict, the archive capture and the crypto
// step, then the one commit transaction and its follow-ups.
// Runs on a finalize worker's thread, beside the runs of the pool's other workers on connections of their own; every
// step fact goes through the security pipeline service and its result is deliberately ignored (a fact is a record,
// not a gate).
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_metrics.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_step.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_lifecycle.h"
#include "upload/vyrn_final_assembly.h"
#include "upload/vyrn_final_hash.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlError>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// After a run that met a full disk the file waits until the volume has at least this much more free than that run
// left: a pass that found the same space would only fill the disk again.
constexpr qint64 kSpaceGrowthBytes = 1048576;

QMutex g_hookMutex;
std::function<bool(const QString&)> g_stepHook;
std::function<void(const char*, qint64)> g_stageSink;
std::atomic<int> g_leaseTtlOverride{0};

// The duration of each step of a run, as a histogram per step (the steps are the fixed names below).
VyrnHistogram stepHistogram(const char* stage)
{
    static const char* const kSteps[] = {"prepare", "assemble", "hash", "scan", "encrypt", "commit", "follow_up"};
    static const std::vector<VyrnHistogram> histograms = [] {
        std::vector<VyrnHistogram> out;
        for (const char* step : kSteps)
            out.push_back(vyrnMetricHistogram("zulvas_finalize_step_duration_seconds",
                                              "Time of each step of a finalize run.", vyrnMetricSecondsBuckets(),
                                              {{"step", step}}));
        return out;
    }();
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        if (std::strcmp(kSteps[i], stage) == 0)
            return histograms[i];
    }
    return VyrnHistogram();
}

// Laps of one run: into the step histograms, and to the stage timer when one is set.
class StageClock {
public:
    StageClock()
    {
        static const VyrnCounter runs = vyrnMetricCounter("zulvas_finalize_runs_total", "Finalize runs started.");
        runs.add();
        QMutexLocker lock(&g_hookMutex);
        sink_ = g_stageSink;
        clock_.start();
    }
    void lap(const char* stage)
    {
        const qint64 elapsed = clock_.nsecsElapsed();
        stepHistogram(stage).observe(double(elapsed) / 1e9);
        if (sink_)
            sink_(stage, elapsed);
        clock_.restart();
    }

private:
    std::function<void(const char*, qint64)> sink_;
    QElapsedTimer clock_;
};

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

// The file row finalize starts from.
struct FinalizeRow {
    qint64 size = 0;
    QString clientSha256;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
    QString hashScheme;
    qint64 contentObjectId = 0;
    QString reservationId;
};

bool readFinalizeRow(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, FinalizeRow* row, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT tf.size, COALESCE(tf.sha256_client, ''), tf.chunk_size, tf.chunk_cnt, COALESCE(tf.hash_scheme, ''), "
        "COALESCE(tf.content_object_id, 0), COALESCE(t.storage_reservation_id, ''), tf.name "
        "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=? AND t.id=?"));
    q->addBindValue(filePk);
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("finalize_query_failed:") + sqliteErrorText(q->lastError()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("finalize_query_failed:"));
        return false;
    }
    row->size = q->value(0).toLongLong();
    row->clientSha256 = q->value(1).toString();
    row->chunkSize = q->value(2).toLongLong();
    row->chunkCnt = q->value(3).toInt();
    row->hashScheme = q->value(4).toString();
    row->contentObjectId = q->value(5).toLongLong();
    row->reservationId = q->value(6).toString();
    return true;
}

// The processing lease of the run, renewed between steps once half of its time to live has passed: a run that
// scans and encrypts a very large file must not lose its lease half way through. A step that outlasts the whole
// lease gets a new one at the next renewal; the lease the run holds at its end is the one released.
class RunLease {
public:
    RunLease(VyrnContentLedgerService* ledger, qint64 objectId, qint64 tenantId, QString corpId, QString ownerKey,
             int ttlSeconds)
        : ledger_(ledger), objectId_(objectId), tenantId_(tenantId), corpId_(std::move(corpId)),
          ownerKey_(std::move(ownerKey)), ttlSeconds_(ttlSeconds)
    {
    }
    ~RunLease()
    {
        if (!leaseId_.isEmpty())
            ledger_->releaseLease(leaseId_, QStringLiteral("scope_finished"));
    }
    RunLease(const RunLease&) = delete;
    RunLease& operator=(const RunLease&) = delete;

    bool acquire(QString* err)
    {
        clock_.start();
        leaseId_ = take(err);
        return !leaseId_.isEmpty();
    }
    // Gives the lease up before the run ends, for follow-ups that must not find the content held by the run.
    void release()
    {
        if (!leaseId_.isEmpty())
            ledger_->releaseLease(leaseId_, QStringLiteral("scope_finished"));
        leaseId_.clear();
    }
    void renewWhenHalfSpent()
    {
        if (clock_.elapsed() < qint64(ttlSeconds_) * 500)
            return;
        QString err;
        const QString held = take(&err);
        if (held.isEmpty()) {
            qWarning("finalize lease renewal failed %s %s", qPrintable(ownerKey_), qPrintable(err));
            return;
        }
        if (held != leaseId_) {
            // The old lease ran out before this renewal; it protects nothing any more.
            ledger_->releaseLease(leaseId_, QStringLiteral("superseded"));
            leaseId_ = held;
        }
        clock_.start();
    }

private:
  QString take(QString* err)
  {
      return ledger_->acquireLease(objectId_, 0, tenantId_, corpId_, QStringLiteral("finalize"),
                                   QStringLiteral("task_file"), ownerKey_, ttlSeconds_, err);
  }

    VyrnContentLedgerService* ledger_;
    qint64 objectId_;
    qint64 tenantId_;
    QString corpId_;
    QString ownerKey_;
    int ttlSeconds_;
    QString leaseId_;
    QElapsedTimer clock_;
};

// The refusal of a registration in the running-expansion table, without registering: each role's volume must be
// "normal" or "pressure". Codes as the registration's.
bool sharedExpansionVolumesWritable(VyrnStorageControlService& storage, QString* err)
{
    for (const QString& role : {QStringLiteral("data"), QStringLiteral("archive")}) {
        const VolumeState v = storage.probeVolume(role);
        if (v.volumeKey.isEmpty() || v.state == QLatin1String("unavailable")) {
            setErr(err, QStringLiteral("storage_volume_unavailable"));
            return false;
        }
        if (v.state == QLatin1String("normal") || v.state == QLatin1String("pressure"))
            continue;
        setErr(err, v.state == QLatin1String("recovery_only") ? QStringLiteral("storage_metadata_unavailable")
                                                             : QStringLiteral("source_storage_space_insufficient"));
        return false;
    }
    return true;
}

}  // namespace

void setFinalizeStepHookForTesting(std::function<bool(const QString& step)> hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_stepHook = std::move(hook);
}

void setFinalizeStageTimerForTesting(std::function<void(const char* stage, qint64 nanoseconds)> sink)
{
    QMutexLocker lock(&g_hookMutex);
    g_stageSink = std::move(sink);
}

void setFinalizeLeaseTtlForTesting(int seconds)
{
    g_leaseTtlOverride.store(std::max(0, seconds));
}

bool finalizeStepHookAllows(const char* step)
{
    std::function<bool(const QString&)> hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_stepHook;
    }
    return !hook || hook(QLatin1String(step));
}

bool VyrnTaskService::finalizeFile(qint64 taskPk, qint64 filePk, const QString& srcNode, qint64 tenantId,
                                   const QString& corpId, const QString& taskId, const QString& fileId, QString* err)
{
    StageClock stages;
    // 1-2. The file row and its places.
    FinalizeRow row;
    if (!readFinalizeRow(db, taskPk, filePk, &row, err))
        return false;
    const QString tenant = tenantKey(tenantId);
    const QString finalPath = taskFinalPath(config, srcNode, tenant, taskId, fileId);
    const QString finalRelPath = taskFinalRelPath(srcNode, tenant, taskId, fileId);

    // 3. Storage admission.
    VyrnStorageControlService storage(config, db);
    // A file refused for storage before its claim waits, unclaimed, for a later pass, and says so.
    // On the node that received the file from a peer, the space that is short is the target's.
    const auto spaceCode = [&](const QString& code) {
        return srcNode != config.nodeId && code == QLatin1String("source_storage_space_insufficient")
                   ? QStringLiteral("target_storage_space_insufficient")
                   : code;
    };
    // A refusal as the wait records it; not the thread's last storage error, which is a reply's.
    const auto shortOf = [](const QString& code, const QString& role, qint64 required, qint64 available) {
        StorageError e;
        e.code = code;
        e.volumeRole = role;
        e.requiredBytes = std::max<qint64>(required, 0);
        e.availableBytes = std::max<qint64>(available, 0);
        return e;
    };
    const auto waitForStorageBeforeClaim = [&](const StorageError& refusal, const QString& cause) {
        FinalizeStorageShortage shortage;
        shortage.code = spaceCode(refusal.code);
        if (!refusal.volumeRole.isEmpty())
            shortage.volumeRole = refusal.volumeRole;
        shortage.requiredBytes = refusal.requiredBytes;
        shortage.availableBytes = refusal.availableBytes;
        shortage.step = QStringLiteral("hash");
        shortage.cause = cause;
        recordFinalizeStorageWait(config, db, taskPk, filePk, taskId, fileId, shortage);
    };
    const bool admission = storageAdmissionEnabled(config);
    if (admission) {
        StorageError validation;
        if (!storage.validateReservation(row.reservationId, tenantId, taskId, QStringLiteral("data"), row.size,
                                         &validation)) {
            if (!isStorageReservationRenewable(validation.code)) {
                if (isStorageErrorCode(validation.code))
                    waitForStorageBeforeClaim(validation, QStringLiteral("reservation"));
                setErr(err, validation.code);
                return false;
            }
            StorageAdmissionRequest request;
            request.operationType = QStringLiteral("finalize");
            request.payloadBytes = row.size;
            request.fileCount = 1;
            request.chunkCount = 1;
            const StorageReservationResult refreshed = storage.refreshTaskReservation(taskPk, storageRequirementsFor(request), 86400);
            if (refreshed.reservationId.isEmpty() || !refreshed.error.code.isEmpty()) {
                setErr(err, refreshed.error.code.isEmpty() ? QStringLiteral("storage_reservation_refresh_failed")
                                                           : refreshed.error.code);
                return false;
            }
            row.reservationId = refreshed.reservationId;
        }
    }

    // 4. Content object.
    if (row.contentObjectId < 1) {
        setErr(err, QStringLiteral("content_object_missing"));
        return false;
    }

    VyrnSecurityPipelineService pipeline(config, db);
    // The plain final is transient when it will be encrypted; only a final that stays needs to be synced.
    const bool cryptoStage = pipeline.isStageApplicable(taskPk, filePk, QStringLiteral("crypto"));
    const qint64 spaceNeeded = finalizeSpaceNeeded(config, row.size, cryptoStage && config.crypto.enabled);

    // 5. The volumes this run fills: a run of a pool goes under the pool's registration, with the volumes' states
    // checked as a registration of its own would check them, and counts its bytes with the pool's other runs.
    StorageExpansionGuard expansion;
    qint64 poolBytesBeside = 0;
    const auto leavePool = qScopeGuard([this, spaceNeeded] {
        if (expansionShare_)
            expansionShare_->leave(spaceNeeded);
    });
    if (expansionShare_)
        poolBytesBeside = expansionShare_->enter(spaceNeeded);
    {
        QString expansionErr;
        const bool registered =
            expansionShare_ ? sharedExpansionVolumesWritable(storage, &expansionErr)
                            : storage.beginExpansion({QStringLiteral("data"), QStringLiteral("archive")}, &expansion,
                                                     &expansionErr);
        if (!registered) {
            if (expansionErr == QLatin1String("storage_expansion_busy"))
                return true;
            const QString code =
                expansionErr.isEmpty() ? QStringLiteral("source_storage_space_insufficient") : expansionErr;
            if (isStorageErrorCode(code)) {
                // A volume at its stop line (or in recovery): the file waits until the volume is above it again
                // with room for this run.
                VolumeState blocked = storage.probeVolume(QStringLiteral("data"));
                if (blocked.state == QLatin1String("normal") || blocked.state == QLatin1String("pressure"))
                    blocked = storage.probeVolume(QStringLiteral("archive"));
                waitForStorageBeforeClaim(shortOf(code, blocked.volumeRole, blocked.stopLineBytes + spaceNeeded,
                                                  blocked.bytesAvailable),
                                          QStringLiteral("stop_line"));
            }
            setErr(err, code);
            return false;
        }
    }
    // The room this run writes, above the stop line: a run that cannot fit would fill the disk half way and leave
    // the same file to fail again. After a run that met a full disk, the free space must also have grown past what
    // that run had.
    {
        QString growthRole;
        const qint64 growthNeed = finalizeSpaceGrowthNeed(config, filePk, &growthRole);
        const VolumeState data = storage.probeVolume(QStringLiteral("data"));
        qint64 required = data.stopLineBytes + spaceNeeded + poolBytesBeside;
        VolumeState checked = data;
        if (growthRole.isEmpty() || growthRole == QLatin1String("data")) {
            required = std::max(required, growthNeed);
        } else if (growthNeed > 0) {
            // A run whose commit met a full database waits for the database's volume.
            const VolumeState other = storage.probeVolume(growthRole);
            if (other.bytesAvailable < growthNeed) {
                checked = other;
                required = growthNeed;
            }
        }
        if (checked.bytesAvailable < required) {
            waitForStorageBeforeClaim(shortOf(QStringLiteral("source_storage_space_insufficient"), checked.volumeRole,
                                              required, checked.bytesAvailable),
                                      QStringLiteral("space_check"));
            // Behind the files that fit: the pending pass takes the files it has waited longest for first, and one
            // that cannot fit must not keep a smaller one out of that window for good.
            VyrnStatement later(db, QStringLiteral("UPDATE task_file SET updated_at=? WHERE id=? AND status='R' "
                                                   "AND finalize_started_at IS NULL"));
            later->addBindValue(QDateTime::currentSecsSinceEpoch());
            later->addBindValue(filePk);
            if (!later.isPrepared() || !later->exec())
                qWarning("finalize wait reorder failed task=%s file=%s", qPrintable(taskId), qPrintable(fileId));
            setErr(err, QStringLiteral("source_storage_space_insufficient"));
            return false;
        }
        setFinalizeSpaceGrowthNeed(config, filePk, QString(), 0);
    }

    // Which commits wait for the disk. Until the commit of step 16 the file is not finalized, and whatever this run
    // wrote before it is written again by the next run after a crash (the pending pass for an unclaimed file, the
    // stale pass for a claimed one). So the progress of the stretches below (the staging artifact, the claim, the
    // lease, the step facts, the start of encryption) commits without waiting: a power cut that takes it away leaves
    // the file as a crash before it would have, and the next run finalizes it. A stretch is settled (its writes made
    // to wait again) before anything outside the database rests on them:
    // - before the scan. Its verdict commits without waiting too, and the run syncs the log before anything outside
    //   the database rests on it (a failure recorded, the archive capture), or reaches the finalize commit first;
    // - before a failure is recorded (the file and task in error are what callers are shown) and before an upload is
    //   reopened (its final file is removed);
    // - before the encrypted file's record is stored (the plain file and the sidecar are removed on its strength);
    // - before the finalize commit (the file counts as finalized from then on).
    // The follow-ups after the commit are not done again by anybody, so they wait as before.
    std::optional<VyrnDeferredSync> progress(std::in_place, db);
    const auto settle = [&progress] { progress.reset(); };

    // 6. The final file's staging artifact, in one transaction with a check of the file: a run that selected the
    // file before another run (of this process or another) finished it, or took it past its staging artifact, must
    // not set that run's final artifact back to staging.
    VyrnContentLedgerService ledger(config, db);
    qint64 finalArtifactId = 0;
    {
        QSqlDatabase conn = db;
        if (!beginImmediateTransaction(conn, err, QStringLiteral("finalize_artifact_tx_begin_failed"),
                                       VyrnWriteStep::kBeginAttempts))
            return false;
        VyrnStatement open(db, QStringLiteral(
            "SELECT tf.finished_at IS NULL AND tf.status NOT IN ('F','E','C') AND NOT (tf.finalize_started_at IS NOT "
            "NULL AND EXISTS (SELECT 1 FROM content_artifact a WHERE a.file_pk=tf.id AND a.artifact_type='final' "
            "AND a.state<>'staging')) FROM task_file tf WHERE tf.id=?"));
        open->addBindValue(filePk);
        if (!open.isPrepared() || !open->exec()) {
            setErr(err, QStringLiteral("finalize_query_failed:") + sqliteErrorText(open->lastError()));
            conn.rollback();
            return false;
        }
        const bool stillOpen = open->next() && open->value(0).toInt() != 0;
        open->finish();
        if (!stillOpen) {
            conn.rollback();
            return true;
        }
        if (!ledger.upsertArtifact(filePk, QStringLiteral("final"), finalRelPath, QString(), QStringLiteral("data"), 0,
                                   QString(), QStringLiteral("building"), QStringLiteral("staging"), false,
                                   &finalArtifactId, err)) {
            conn.rollback();
            return false;
        }
        if (!conn.commit()) {
            setErr(err, QStringLiteral("finalize_artifact_tx_commit_failed:") + sqliteErrorText(conn.lastError()));
            conn.rollback();
            return false;
        }
    }

    // A live scan attempt on the file (another process finalizing it, or one of this process not ended yet) is
    // waited for: a run now would assemble over the bytes it reads, and its own scan would be refused. The file
    // stays unclaimed for a later tick.
    {
        bool scanHeld = false;
        if (!VyrnAntivirusService(config, db).taskFileScanHeld(taskPk, filePk, &scanHeld, err))
            return false;
        if (scanHeld) {
            setErr(err, QStringLiteral("antivirus_scan_active_attempt"));
            return false;
        }
    }

    // 7. The claim. The run counts as going on before its claim is written, so that no pass of this process takes
    // the claim for one a returned run left. The claim and the run's first records after it (the end of a storage
    // wait, the steps the run redoes opened again, the lease, the facts of the received chunks and the start of the
    // hash step) commit in one transaction, in that order: nothing outside the database happens between them.
    noteFinalizeRunBegins(db, filePk);
    const auto runEnds = qScopeGuard([this, filePk] { noteFinalizeRunEnds(db, filePk); });
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("finalize_guard_tx_begin_failed"),
                                   VyrnWriteStep::kBeginAttempts))
        return false;
    const auto commitClaim = [&] {
        if (conn.commit())
            return true;
        setErr(err, QStringLiteral("finalize_guard_tx_commit_failed:") + sqliteErrorText(conn.lastError()));
        conn.rollback();
        return false;
    };
    bool claimed = false;
    if (!claimFileFinalize(filePk, &claimed, err)) {
        conn.rollback();
        return false;
    }
    if (!claimed) {
        conn.rollback();
        return true;
    }
    endFinalizeStorageWait(db, taskPk, filePk, taskId);
    // This run redoes the file's processing from its hash on: what an earlier run ended (before a crash, a wait or
    // the sender's retry) opens again, so that this run's facts are the ones recorded.
    pipeline.reopenStepsForRerun(taskPk, filePk, QStringLiteral("hash"));

    // 8. The processing lease; released by the guard on every return from here on. A lease that cannot be had
    // leaves the claim taken, for the pass that takes up claims a returned run left.
    const int ttlOverride = g_leaseTtlOverride.load();
    RunLease lease(&ledger, row.contentObjectId, tenantId, corpId, QString::number(filePk),
                   ttlOverride > 0 ? ttlOverride : std::max(60, config.xfer.finalizeStaleSec));
    if (!lease.acquire(err)) {
        commitClaim();
        return false;
    }

    // 9. Facts of the received chunks and the start of the hash step.
    pipeline.markStepDone(taskPk, filePk, QStringLiteral("transfer"), QStringLiteral("all_chunks_received"),
                          {{QStringLiteral("source"), QStringLiteral("finalize_worker")}});
    pipeline.markStepActive(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("hash_started"), {});
    if (!commitClaim())
        return false;

    // A file that fails for good fails its task, and a library upload's row says so too: it must not stay
    // "processing" for ever. What its run wrote is given back now rather than at the next cleanup pass: a failed
    // file keeps its chunks (its retry starts from them), not a plain copy of its whole content.
    auto markFailed = [&](const QString& code) {
        markFileAndTaskError(taskPk, filePk, code, nullptr);
        endFinalizeStorageWait(db, taskPk, filePk, taskId, true);
        QFile::remove(finalPath);
        QFile::remove(taskPlainFinalPath(config, srcNode, tenant, taskId, fileId));
        QString libraryErr;
        if (!updateLibraryFileStatus(db, taskPk, fileId, libraryStatusForFinalizeError(code), QString(), QString(),
                                     &libraryErr))
            qWarning("library failure status update failed %s %s", qPrintable(fileId), qPrintable(libraryErr));
    };
    auto failFile = [&](const QString& step, const QString& stepCode, const QString& eventCode, const QString& markCode,
                        const QString& returned) {
        settle();
        if (!eventCode.isEmpty())
            recordFinalizeFailure(taskPk, filePk, eventCode, nullptr);
        if (!step.isEmpty())
            pipeline.markStepFailed(taskPk, filePk, step, stepCode, {});
        if (!markCode.isEmpty())
            markFailed(markCode);
        setErr(err, returned);
        return false;
    };
    // A write of this run that met a full disk is a wait, not a failure: what the run wrote goes, the claim is let
    // go, and the file waits unclaimed in `step` until the data volume has room again; the pending pass then takes
    // it up from its chunks. The encryption (when one was started) is stopped first, so that nothing writes beside
    // the removal.
    std::unique_ptr<FinalFileEncryption> encryption;
    const QString cipherPath = taskCipherPath(config, srcNode, tenant, taskId, fileId);
    auto waitForSpace = [&](const QString& step, const QString& failedCode, const QString& volumeRole = QString()) {
        settle();
        encryption.reset();
        QFile::remove(finalPath);
        QFile::remove(taskPlainFinalPath(config, srcNode, tenant, taskId, fileId));
        bool cryptoRecorded = true;
        {
            VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"));
            q->addBindValue(filePk);
            cryptoRecorded = !q.isPrepared() || !q->exec() || !q->next() || q->value(0).toLongLong() > 0;
        }
        if (!cryptoRecorded) {
            QFile::remove(cipherPath);
            QFile::remove(cipherPath + QStringLiteral(".meta.json"));
        }
        removeEncryptionLeftovers(cipherPath);
        lease.release();
        QString releaseErr;
        if (!releaseFinalizeClaim(filePk, &releaseErr)) {
            // Still claimed: the stale pass takes the file up after its period, as after a crash.
            qWarning("finalize claim release after a full disk failed task=%s file=%s %s", qPrintable(taskId),
                     qPrintable(fileId), qPrintable(releaseErr));
        }
        const QString role = !volumeRole.isEmpty()                  ? volumeRole
                             : step == QLatin1String("integrity") ? QStringLiteral("database")
                                                                  : QStringLiteral("data");
        const VolumeState volume = storage.probeVolume(role);
        FinalizeStorageShortage shortage;
        shortage.code = spaceCode(shortage.code);
        shortage.volumeRole = role;
        // The next pass needs more room than this run found, and on the data volume at least what the run writes.
        shortage.requiredBytes = volume.bytesAvailable + kSpaceGrowthBytes;
        if (role == QLatin1String("data"))
            shortage.requiredBytes = std::max(shortage.requiredBytes, volume.stopLineBytes + spaceNeeded);
        shortage.availableBytes = volume.bytesAvailable;
        setFinalizeSpaceGrowthNeed(config, filePk, role, volume.bytesAvailable + kSpaceGrowthBytes);
        shortage.step = step;
        shortage.cause = QStringLiteral("write_failed");
        qWarning("finalize write met a full disk task=%s file=%s step=%s error=%s", qPrintable(taskId),
                 qPrintable(fileId), qPrintable(step), qPrintable(errorCodeOf(failedCode)));
        recordFinalizeStorageWait(config, db, taskPk, filePk, taskId, fileId, shortage);
        setErr(err, shortage.code);
        return false;
    };
    const CommittedUploadReopen reopen{row.hashScheme, row.chunkCnt, srcNode, tenant, taskId, fileId, filePk,
                                       finalPath};
    const auto reopenUpload = [&](const QString& code) {
        settle();
        return reopenCommittedUpload(reopen, code);
    };

    stages.lap("prepare");
    if (!finalizeStepHookAllows("before_assembly")) {
        settle();
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    // 10. Assembly.
    {
        FinalAssembly assembly;
        QString assemblyErr;
        if (!assembleFinalFile(config, srcNode, tenant, taskId, fileId, row.size, row.chunkSize, row.chunkCnt,
                               finalPath, !cryptoStage, &assembly, &assemblyErr)) {
            const QString code = assemblyErr.isEmpty() ? QStringLiteral("finalize_merge_failed") : assemblyErr;
            if (isOutOfSpaceErrno(assembly.writeErrno))
                return waitForSpace(QStringLiteral("hash"), code);
            if (reopenUpload(code)) {
                setErr(err, code);
                return false;
            }
            return failFile(QStringLiteral("integrity"), code, code, code, code);
        }
    }
    lease.renewWhenHalfSpent();
    stages.lap("assemble");

    // 11. Read permissions of the final file.
    {
        QString chmodErr;
        if (!grantFileReadPermissions(finalPath, &chmodErr)) {
            const QString code = QStringLiteral("download_chmod_failed");
            return failFile(QStringLiteral("integrity"), code, code, code, chmodErr);
        }
    }

    if (!finalizeStepHookAllows("before_check")) {
        settle();
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    // 12. The whole-file check, with clamd's stream of the file and its encryption already going beside it: the
    // three read the same assembled bytes at the same time, and what they find counts only once the check has passed.
    // The stream records nothing until the scan below takes it, after the check's fact; the encryption writes only
    // under a temporary name until the clean verdict. A failed check stops both and fails the file with the check's
    // code, whatever clamd would have said: the bytes are not the ones that were uploaded.
    pipeline.markStepActive(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("hash_started"), {});
    std::unique_ptr<VyrnScanAhead> scanAhead;
    if (config.antivirus.enabled && config.antivirus.mode != QLatin1String("bypass") &&
        pipeline.isStageApplicable(taskPk, filePk, QStringLiteral("virus")) &&
        VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("antivirus")))
        scanAhead = std::make_unique<VyrnScanAhead>(config.antivirus, finalPath);
    const bool encrypts =
        cryptoStage && config.crypto.enabled &&
        VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"));
    // An earlier run's complete output is adopted only for the checked digest, so that encryption waits for it.
    if (encrypts && !cipherAndSidecarExist(cipherPath))
        encryption = startFinalFileEncryption(filePk, srcNode, tenant, taskId, fileId, finalPath, QString());
    const auto stopBeside = [&] {
        scanAhead.reset();
        encryption.reset();
    };
    QString sha256;
    QString merkleRoot;
    {
        QString hashErr;
        if (!verifyFinalFileHash(db, filePk, finalPath, &sha256, &merkleRoot, &hashErr)) {
            stopBeside();
            const QString code = hashErr.isEmpty() ? QStringLiteral("hash_failed") : hashErr;
            if (reopenUpload(code)) {
                setErr(err, code);
                return false;
            }
            return failFile(QStringLiteral("hash"), code, QStringLiteral("hash_failed"), code, code);
        }
    }
    if (!row.clientSha256.isEmpty() && row.clientSha256 != sha256) {
        stopBeside();
        const QString code = QStringLiteral("hash_mismatch");
        return failFile(QStringLiteral("hash"), code, code, code, code);
    }
    if (encryption)
        encryption->checkedPlainSha256 = sha256;
    {
        QJsonObject details{{QStringLiteral("sha256"), sha256}, {QStringLiteral("hashScheme"), row.hashScheme}};
        if (!merkleRoot.isEmpty())
            details.insert(QStringLiteral("merkleRoot"), merkleRoot);
        pipeline.markStepDone(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("hash_verified"), details);
    }
    lease.renewWhenHalfSpent();
    stages.lap("hash");

    // 13. Library mirror: a record for the library view only.
    {
        QString libraryErr;
        if (!updateLibraryFileStatus(db, taskPk, fileId, QStringLiteral("processing"), QString(), QString(),
                                     &libraryErr))
            qWarning("library processing status update failed %s", qPrintable(libraryErr));
    }

    // 14. Virus scan, with the encryption beside it. The encryption thread writes the encrypted file under a
    // temporary name and nothing else: the crypto step, the file's crypto row, the encrypted file in its place and
    // the removal of the plain final all wait for the clean verdict below, in the order of a run that encrypts after
    // its scan. On every other road out of the run the encryption is stopped and its output removed.
    if (!finalizeStepHookAllows("before_scan")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    settle();
    if (encrypts && !encryption)
        encryption = startFinalFileEncryption(filePk, srcNode, tenant, taskId, fileId, finalPath, sha256);
    {
        QString scanErr;
        int scanStatus = 200;
        VyrnAntivirusService antivirus(config, db);
        antivirus.setLeaseHeartbeat([&lease] { lease.renewWhenHalfSpent(); });
        antivirus.setVerdictWaitsForDisk(false);
        antivirus.setWaitsForScanner(true);
        const bool scannedClean = antivirus.scanTaskFile(taskPk, filePk, finalPath, finalRelPath, sha256, &scanErr,
                                                         &scanStatus, scanAhead.get());
        // Taken, or not needed (a reused verdict, a scan that did not apply): either way it is over now.
        scanAhead.reset();
        // The verdict is visible but may not be on the disk yet. A clean file that is not encrypted goes on to the
        // finalize commit, which waits, with nothing outside the database done before it; every other road syncs
        // the log first (the log is written in order: the sync covers the verdict and everything before it).
        if (!scannedClean || cryptoStage) {
            QString syncErr;
            if (!vyrnSyncLogNow(db, &syncErr)) {
                setErr(err, QStringLiteral("finalize_scan_sync_failed:") + syncErr);
                return false;
            }
        }
        if (!scannedClean) {
            const QString code = scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr;
            if (errorCodeOf(code) == QLatin1String("antivirus_scan_active_attempt")) {
                // A live attempt of another process holds these bytes: its verdict is waited for, not taken for a
                // failure. The claim is let go, and the pending pass takes the file up again on a later tick.
                settle();
                if (!releaseFinalizeClaim(filePk, err))
                    return false;
                setErr(err, code);
                return false;
            }
            if (code == QLatin1String(kWaitingForVirusScanner)) {
                // clamd was not there to decide. The run gives back what it made (the encryption beside the scan,
                // the merged final; the chunks stay until the commit) and its claim, and the pending pass takes the
                // file up again when the wait's next attempt is due.
                settle();
                encryption.reset();
                QFile::remove(finalPath);
                if (!releaseFinalizeClaim(filePk, err))
                    return false;
                setErr(err, code);
                return false;
            }
            // The scan's claim could not be written because the database's volume is full: nothing was decided
            // about the file, which waits for room like any other write of the run that met a full disk. (A verdict
            // the database refused leaves its attempt live, and the next pass ends it and scans again.)
            const QString scanCode = errorCodeOf(code);
            const bool claimNotKept = scanCode == QLatin1String("antivirus_scan_claim_release_failed") ||
                                      scanCode == QLatin1String("antivirus_scan_record_failed");
            if (claimNotKept && takeDatabaseStorageRefusal(code, std::max(scanStatus, 400))) {
                // A failure fact the scan wrote about its own records is no verdict: the step opens again.
                pipeline.reopenStepsForRerun(taskPk, filePk, QStringLiteral("virus"));
                return waitForSpace(QStringLiteral("virus"), code, QStringLiteral("database"));
            }
            // Every other code is the scan's decision, after the waits for clamd are spent: the antivirus switched
            // off in the configuration, content clamd refuses, clamd's own trouble that lasted through its attempts.
            // Run again it would decide the same, so the file ends here with the code, a library upload as any other
            // (its library row takes the status the code gives); the sender's retry runs it again once the cause
            // is mended.
            recordFinalizeFailure(taskPk, filePk, code, nullptr);
            return failFile(QString(), QString(), QString(), code, code);
        }
    }
    lease.renewWhenHalfSpent();
    stages.lap("scan");

    // 15. Archive capture and encryption.
    bool encrypted = false;
    if (cryptoStage) {
        if (!finalizeStepHookAllows("before_archive_capture")) {
            setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
            return false;
        }
        {
            QString captureErr;
            if (!VyrnArchiveService(config, db)
                     .captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, finalPath, sha256, &captureErr)) {
                const QString code = captureErr.isEmpty() ? QStringLiteral("archive_capture_failed") : captureErr;
                pipeline.markStepFailed(taskPk, filePk, QStringLiteral("archive"), code, {});
                setErr(err, code);
                return false;
            }
        }
        encrypted = true;
        {
            QString reason;
            if (!VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"),
                                                                          &reason)) {
                const QString code = reason.isEmpty() ? QStringLiteral("module_config_missing") : reason;
                return failFile(QStringLiteral("crypto"), code, code, code, code);
            }
        }
        if (!config.crypto.enabled) {
            const QString code = QStringLiteral("crypto_runtime_disabled");
            return failFile(QStringLiteral("crypto"), code, code, code, code);
        }
        progress.emplace(db);
        {
            QString stateErr;
            if (!VyrnLifecycleService(db).markFileCryptoStarted(filePk, &stateErr)) {
                settle();
                pipeline.markStepFailed(taskPk, filePk, QStringLiteral("crypto"),
                                        QStringLiteral("crypto_state_start_failed"), {});
                setErr(err, stateErr);
                return false;
            }
        }
        pipeline.markStepActive(taskPk, filePk, QStringLiteral("crypto"), QStringLiteral("crypto_started"), {});
        settle();
        // Started now when the encryption could not start beside the scan (the module was off then).
        if (!encryption)
            encryption = startFinalFileEncryption(filePk, srcNode, tenant, taskId, fileId, finalPath, sha256);
        bool adopted = false;
        QString cryptoErr;
        if (!completeFinalFileEncryption(encryption.get(), filePk, finalPath, &adopted, &cryptoErr)) {
            if (cryptoErr == QLatin1String("finalize_interrupted_for_testing")) {
                setErr(err, cryptoErr);
                return false;
            }
            const QString code = cryptoErr.isEmpty() ? QStringLiteral("crypto_encrypt_failed") : cryptoErr;
            if (isOutOfSpaceErrno(encryption->failedWriteErrno))
                return waitForSpace(QStringLiteral("crypto"), code);
            recordFinalizeFailure(taskPk, filePk, code, nullptr);
            pipeline.markStepFailed(taskPk, filePk, QStringLiteral("crypto"), code,
                                    {{QStringLiteral("preferredProvider"), config.crypto.provider},
                                     {QStringLiteral("fallbackProvider"), config.crypto.fallbackProvider}});
            markFailed(code);
            setErr(err, code);
            return false;
        }
        if (!adopted) {
            static const VyrnCounter encrypted = vyrnMetricCounter(
                "zulvas_encrypted_bytes_total", "Plain bytes of task files encrypted by finalize runs.");
            encrypted.add(double(row.size));
        }
        progress.emplace(db);
        pipeline.markStepDone(taskPk, filePk, QStringLiteral("crypto"),
                              adopted ? QStringLiteral("crypto_meta_recovered") : QStringLiteral("crypto_encrypted"),
                              {});
        lease.renewWhenHalfSpent();
    }
    stages.lap("encrypt");
    if (!finalizeStepHookAllows("before_commit")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }

    // 16. The commit, with the integrity step's records, the download window and the ledger step in its
    // transaction. It waits for the disk (every commit of the run before it reaches the disk with it), shared with
    // the commits of the runs beside this one.
    settle();
    FinalizeCommitInput input;
    input.taskPk = taskPk;
    input.filePk = filePk;
    input.fileId = fileId;
    input.sourceNode = srcNode;
    input.contentEncrypted = encrypted;
    input.serverSha256 = sha256;
    input.merkleRoot = merkleRoot;
    input.finalArtifactId = finalArtifactId;
    input.finalSize = row.size;
    input.reservationId = row.reservationId;
    input.storageKey = finalRelPath;
    input.withRunRecords = true;
    input.ledgerApplicable = pipeline.isStageApplicable(taskPk, filePk, QStringLiteral("ledger"));
    if (input.ledgerApplicable) {
        QString reason;
        if (!VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("blockchain_log"),
                                                                      &reason))
            input.ledgerRefusal = reason.isEmpty() ? QStringLiteral("module_config_missing") : reason;
    }
    FinalizeCommitOutcome outcome;
    {
        QString commitErr;
        if (!commitFinalizedFile(input, &outcome, &commitErr)) {
            const QString code = commitErr.isEmpty() ? QStringLiteral("finalize_db_update_failed") : commitErr;
            if (outcome.databaseFull)
                return waitForSpace(QStringLiteral("integrity"), code);
            recordFinalizeFailure(taskPk, filePk, code, nullptr);
            pipeline.markStepFailed(taskPk, filePk, QStringLiteral("integrity"), code, {});
            markFailed(code);
            setErr(err, commitErr);
            return false;
        }
    }
    stages.lap("commit");

    // 17. Follow-ups: each only warns.
    {
        QString stepErr;
        if (!ledger.convergeFile(filePk, &stepErr))
            qWarning("content convergence after finalize failed %s %s %s", qPrintable(taskId), qPrintable(fileId),
                     qPrintable(stepErr));
        stepErr.clear();
        if (outcome.allFilesFinal && admission &&
            !storage.releaseReservationRole(row.reservationId, QStringLiteral("data"),
                                            QStringLiteral("pipeline_durable"), &stepErr))
            qWarning("storage reservation release after finalize failed %s %s", qPrintable(taskId),
                     qPrintable(stepErr));
    }

    // 18. The approval submission after the task's last file.
    if (outcome.allFilesFinal && outcome.awaitingFiles) {
        QString approvalErr;
        int approvalStatus = 200;
        if (!openApprovalGate(config, db)->submitTaskSendApproval(taskPk, nullptr, &approvalErr, &approvalStatus)) {
            if (isApprovalConfigurationError(approvalErr)) {
                QString markErr;
                if (!markTaskApprovalSubmissionError(taskPk, approvalErr, &markErr)) {
                    setErr(err, markErr);
                    return false;
                }
            }
            setErr(err, approvalErr);
            return false;
        }
    }

    // 19. Archive trigger: made in the commit, except for a task whose approval was submitted just now.
    if (outcome.allFilesFinal && outcome.awaitingFiles) {
        QString archiveErr;
        if (!retryOnSqliteBusy(
                QStringLiteral("archive_task_enqueue_failed"),
                [&](QString* e) {
                    return VyrnArchiveService(config, db).enqueueArchiveTask(taskPk, QStringLiteral("finalize"), e,
                                                                             false);
                },
                &archiveErr, 0))
            qWarning("archive finalize trigger failed %s", qPrintable(archiveErr));
    }

    // 20. The plain chunks the commit released go now rather than at the next cleanup pass; the run's own lease
    // held them so far.
    if (encrypted) {
        lease.release();
        QString chunkErr;
        if (!ledger.convergeChunks(filePk, &chunkErr))
            qWarning("chunk reclaim after finalize failed %s %s %s", qPrintable(taskId), qPrintable(fileId),
                     qPrintable(chunkErr));
    }
    stages.lap("follow_up");
    return true;
}
