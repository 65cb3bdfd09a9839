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
#include "core/vyrn_error_kit.h"
#include "core/vyrn_metrics.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_step.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_server_instance.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_lifecycle_sql.h"
#include "upload/vyrn_final_assembly.h"
#include "upload/vyrn_final_hash.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSqlError>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// The run's lease on its finalize claim, as long as the instance timeout and renewed from a thread of its own every
// third of that, so that a step of any length (the scan or the encryption of a very large file) keeps it. The run
// asks held() before each step and its commit repeats the token: a server that was paused or cut off from the
// database past the lease's length finds its claim another's and stops before its next write. A run that ends
// without its commit or its release ends the lease on its way out, so that the next pass takes the file up.
class FinalizeClaimLease {
public:
    FinalizeClaimLease(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, QString taskId, QString fileId)
        : config_(config), db_(db), filePk_(filePk), taskId_(std::move(taskId)), fileId_(std::move(fileId)),
          token_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          seconds_(std::max(1, config.cluster.instanceTimeoutSec))
    {
    }
    ~FinalizeClaimLease()
    {
        stopRenewing();
        if (settled_ || lost_.load())
            return;
        VyrnStatement q(db_, QString::fromLatin1(lifecycle_sql::kEndFinalizeLease));
        q->addBindValue(filePk_);
        q->addBindValue(token_);
        // Not ended, it runs out at its expiry all the same.
        if (!q.isPrepared() || !q->exec())
            qWarning("finalize lease end failed task=%s file=%s %s", qPrintable(taskId_), qPrintable(fileId_),
                     qPrintable(sqliteErrorText(q->lastError())));
    }
    FinalizeClaimLease(const FinalizeClaimLease&) = delete;
    FinalizeClaimLease& operator=(const FinalizeClaimLease&) = delete;

    const QString& token() const { return token_; }
    // The claim was committed with the file or given back: nothing is left to end.
    void settle() { settled_ = true; }

    // Writes the lease onto the claim just taken, in the claim's transaction on db.
    bool take(const QSqlDatabase& db, QString* err) const
    {
        VyrnStatement q(db, QString::fromLatin1(lifecycle_sql::kTakeFinalizeLease));
        q->addBindValue(vyrnThisProcess().instanceId);
        q->addBindValue(token_);
        q->addBindValue(seconds_);
        q->addBindValue(filePk_);
        if (q.isPrepared() && q->exec() && q->numRowsAffected() == 1)
            return true;
        setErr(err, QStringLiteral("finalize_lease_write_failed:") + sqliteErrorText(q->lastError()));
        return false;
    }
    // Once the claim's transaction has committed.
    void startRenewing()
    {
        renewer_ = std::thread([this] { renewUntilStopped(); });
    }
    // Before the run gives its claim back, so that the renewal does not take the release for a take-over.
    void stopRenewing()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (renewer_.joinable())
            renewer_.join();
    }
    // Whether the claim is still this run's. "finalize_lease_lost" when it is not, logged once.
    bool held(const QSqlDatabase& db, QString* err)
    {
        if (!lost_.load()) {
            VyrnStatement q(db, QString::fromLatin1(lifecycle_sql::kFinalizeLeaseHeld));
            q->addBindValue(filePk_);
            q->addBindValue(token_);
            // A read that fails tells nothing about the lease; the run's next write finds out.
            if (!q.isPrepared() || !q->exec() || q->next())
                return true;
            markLost();
        }
        setErr(err, QStringLiteral("finalize_lease_lost"));
        return false;
    }

private:
    void markLost()
    {
        if (!lost_.exchange(true))
            qWarning("finalize run lost its lease to another server and stops before its next write task=%s file=%s",
                     qPrintable(taskId_), qPrintable(fileId_));
    }
    void renewUntilStopped()
    {
        const auto period = std::chrono::milliseconds(std::max(1000, seconds_ * 1000 / 3));
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
            lock.unlock();
            renewOnce();
            lock.lock();
            if (lost_.load())
                return;
        }
    }
    void renewOnce()
    {
        // A handle per renewal, as the heartbeat takes one per beat; its connection stays idle on this thread.
        VyrnDb handle(config_);
        QString err;
        if (!handle.open(&err)) {
            qWarning("finalize lease renewal failed task=%s file=%s %s", qPrintable(taskId_), qPrintable(fileId_),
                     qPrintable(err));
            return;
        }
        VyrnStatement q(handle.database(), QString::fromLatin1(lifecycle_sql::kRenewFinalizeLease));
        q->addBindValue(seconds_);
        q->addBindValue(filePk_);
        q->addBindValue(token_);
        if (!q.isPrepared() || !q->exec()) {
            qWarning("finalize lease renewal failed task=%s file=%s %s", qPrintable(taskId_), qPrintable(fileId_),
                     qPrintable(sqliteErrorText(q->lastError())));
            return;
        }
        if (q->numRowsAffected() == 0)
            markLost();
    }

    const VyrnConfig& config_;
    const QSqlDatabase db_;
    const qint64 filePk_;
    const QString taskId_;
    const QString fileId_;
    const QString token_;
    const int seconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool settled_ = false;
    std::atomic<bool> lost_{false};
    std::thread renewer_;
};

// Commits the connection's transaction; else rolls it back, with "<code>:<database text>" in *err.
bool commitOrRollBack(QSqlDatabase& conn, const QString& code, QString* err)
{
    if (conn.commit())
        return true;
    setErr(err, code + QLatin1Char(':') + sqliteErrorText(conn.lastError()));
    conn.rollback();
    return false;
}

// Whether the run still holds its claim; a run before its claim has none to lose.
bool claimStillHeld(std::optional<FinalizeClaimLease>& lease, const QSqlDatabase& db, QString* err)
{
    return !lease || lease->held(db, err);
}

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

namespace {

// On the node that received the file from a peer, the space that is short is the target's.
QString runSpaceCode(const VyrnConfig& config, const QString& srcNode, const QString& code)
{
    return srcNode != config.nodeId && code == QLatin1String("source_storage_space_insufficient")
               ? QStringLiteral("target_storage_space_insufficient")
               : code;
}

// A refusal as the wait records it; not the thread's last storage error, which is a reply's.
StorageError shortOf(const QString& code, const QString& role, qint64 required, qint64 available)
{
    StorageError e;
    e.code = code;
    e.volumeRole = role;
    e.requiredBytes = std::max<qint64>(required, 0);
    e.availableBytes = std::max<qint64>(available, 0);
    return e;
}

}  // namespace

// What one finalize run holds from step to step. The members are in the order the run takes them up, so that they
// are given back in the reverse order on every road out: the encryption and the processing lease first, the claim's
// lease, the deferred sync, the pool's share and the expansion last.
struct VyrnTaskService::FinalizeRun {
    FinalizeRun(qint64 task, qint64 file, const QString& source, qint64 tenantNumber, const QString& corp,
                const QString& taskText, const QString& fileText)
        : taskPk(task), filePk(file), srcNode(source), tenantId(tenantNumber), corpId(corp), taskId(taskText),
          fileId(fileText)
    {
    }
    FinalizeRun(const FinalizeRun&) = delete;
    FinalizeRun& operator=(const FinalizeRun&) = delete;

    qint64 taskPk = 0;
    qint64 filePk = 0;
    const QString& srcNode;
    qint64 tenantId = 0;
    const QString& corpId;
    const QString& taskId;
    const QString& fileId;

    StageClock stages;
    FinalizeRow row;
    QString tenant;
    QString finalPath;
    QString finalRelPath;
    std::optional<VyrnStorageControlService> storage;
    bool admission = false;
    std::optional<VyrnSecurityPipelineService> pipeline;
    // The plain final is transient when it will be encrypted; only a final that stays needs to be synced.
    bool cryptoStage = false;
    qint64 spaceNeeded = 0;
    StorageExpansionGuard expansion;
    qint64 poolBytesBeside = 0;
    std::optional<QScopeGuard<std::function<void()>>> leavePool;
    std::optional<VyrnDeferredSync> progress;
    std::optional<VyrnContentLedgerService> ledger;
    qint64 finalArtifactId = 0;
    std::optional<FinalizeClaimLease> claimLease;
    std::optional<RunLease> lease;
    std::unique_ptr<FinalFileEncryption> encryption;
    QString cipherPath;
    CommittedUploadReopen reopen;
    std::unique_ptr<VyrnScanAhead> scanAhead;
    bool encrypts = false;
    QString sha256;
    QString merkleRoot;
    bool encrypted = false;
    QString cryptoDoneReason;  // the crypto step's end, written with the finalize commit
    FinalizeCommitOutcome outcome;

    // Settles the stretch so far: its writes wait for the disk again.
    void settle() { progress.reset(); }
};

// 3. Storage admission: the task's reservation must still hold the file, or be renewed for it.
std::optional<bool> VyrnTaskService::finalizeAdmitStorage(FinalizeRun& run, QString* err)
{
    run.storage.emplace(config, db);
    run.admission = storageAdmissionEnabled(config);
    if (!run.admission)
        return std::nullopt;
    StorageError validation;
    if (!run.storage->validateReservation(run.row.reservationId, run.tenantId, run.taskId, QStringLiteral("data"),
                                          run.row.size, &validation)) {
        if (!isStorageReservationRenewable(validation.code)) {
            if (isStorageErrorCode(validation.code))
                finalizeWaitBeforeClaim(run, validation, QStringLiteral("reservation"));
            setErr(err, validation.code);
            return false;
        }
        StorageAdmissionRequest request;
        request.operationType = QStringLiteral("finalize");
        request.payloadBytes = run.row.size;
        request.fileCount = 1;
        request.chunkCount = 1;
        const StorageReservationResult refreshed =
            run.storage->refreshTaskReservation(run.taskPk, storageRequirementsFor(request), 86400);
        if (refreshed.reservationId.isEmpty() || !refreshed.error.code.isEmpty()) {
            setErr(err, refreshed.error.code.isEmpty() ? QStringLiteral("storage_reservation_refresh_failed")
                                                       : refreshed.error.code);
            return false;
        }
        run.row.reservationId = refreshed.reservationId;
    }
    return std::nullopt;
}

// A file refused for storage before its claim waits, unclaimed, for a later pass, and says so.
void VyrnTaskService::finalizeWaitBeforeClaim(FinalizeRun& run, const StorageError& refusal, const QString& cause)
{
    FinalizeStorageShortage shortage;
    shortage.code = runSpaceCode(config, run.srcNode, refusal.code);
    if (!refusal.volumeRole.isEmpty())
        shortage.volumeRole = refusal.volumeRole;
    shortage.requiredBytes = refusal.requiredBytes;
    shortage.availableBytes = refusal.availableBytes;
    shortage.step = QStringLiteral("hash");
    shortage.cause = cause;
    recordFinalizeStorageWait(config, db, run.taskPk, run.filePk, run.taskId, run.fileId, shortage);
}

// 5. The volumes this run fills: a run of a pool goes under the pool's registration, with the volumes' states
// checked as a registration of its own would check them, and counts its bytes with the pool's other runs.
std::optional<bool> VyrnTaskService::finalizeEnterExpansion(FinalizeRun& run, QString* err)
{
    const qint64 spaceNeeded = run.spaceNeeded;
    run.leavePool.emplace([this, spaceNeeded] {
        if (expansionShare_)
            expansionShare_->leave(spaceNeeded);
    });
    if (expansionShare_)
        run.poolBytesBeside = expansionShare_->enter(spaceNeeded);
    QString expansionErr;
    const bool registered =
        expansionShare_ ? sharedExpansionVolumesWritable(*run.storage, &expansionErr)
                        : run.storage->beginExpansion({QStringLiteral("data"), QStringLiteral("archive")},
                                                      &run.expansion, &expansionErr);
    if (registered)
        return std::nullopt;
    if (expansionErr == QLatin1String("storage_expansion_busy"))
        return true;
    const QString code = expansionErr.isEmpty() ? QStringLiteral("source_storage_space_insufficient") : expansionErr;
    if (isStorageErrorCode(code)) {
        // A volume at its stop line (or in recovery): the file waits until the volume is above it again with room
        // for this run.
        VolumeState blocked = run.storage->probeVolume(QStringLiteral("data"));
        if (blocked.state == QLatin1String("normal") || blocked.state == QLatin1String("pressure"))
            blocked = run.storage->probeVolume(QStringLiteral("archive"));
        finalizeWaitBeforeClaim(
            run, shortOf(code, blocked.volumeRole, blocked.stopLineBytes + spaceNeeded, blocked.bytesAvailable),
            QStringLiteral("stop_line"));
    }
    setErr(err, code);
    return false;
}

// The room this run writes, above the stop line: a run that cannot fit would fill the disk half way and leave the
// same file to fail again. After a run that met a full disk, the free space must also have grown past what that run
// had.
std::optional<bool> VyrnTaskService::finalizeCheckRoom(FinalizeRun& run, QString* err)
{
    QString growthRole;
    const qint64 growthNeed = finalizeSpaceGrowthNeed(config, run.filePk, &growthRole);
    const VolumeState data = run.storage->probeVolume(QStringLiteral("data"));
    qint64 required = data.stopLineBytes + run.spaceNeeded + run.poolBytesBeside;
    VolumeState checked = data;
    if (growthRole.isEmpty() || growthRole == QLatin1String("data")) {
        required = std::max(required, growthNeed);
    } else if (growthNeed > 0 && !(growthRole == QLatin1String("database") && config.database.isPostgresql())) {
        // A run whose commit met a full database waits for the database's volume. A PostgreSQL server's volume is
        // not measured here: the next run tries the commit again, and a server still full refuses it again.
        const VolumeState other = run.storage->probeVolume(growthRole);
        if (other.bytesAvailable < growthNeed) {
            checked = other;
            required = growthNeed;
        }
    }
    if (checked.bytesAvailable < required) {
        finalizeWaitBeforeClaim(run,
                                shortOf(QStringLiteral("source_storage_space_insufficient"), checked.volumeRole,
                                        required, checked.bytesAvailable),
                                QStringLiteral("space_check"));
        // Behind the files that fit: the pending pass takes the files it has waited longest for first, and one that
        // cannot fit must not keep a smaller one out of that window for good.
        VyrnStatement later(db, QStringLiteral("UPDATE task_file SET updated_at=? WHERE id=? AND status='R' "
                                               "AND finalize_started_at IS NULL"));
        later->addBindValue(QDateTime::currentSecsSinceEpoch());
        later->addBindValue(run.filePk);
        if (!later.isPrepared() || !later->exec())
            qWarning("finalize wait reorder failed task=%s file=%s", qPrintable(run.taskId), qPrintable(run.fileId));
        setErr(err, QStringLiteral("source_storage_space_insufficient"));
        return false;
    }
    setFinalizeSpaceGrowthNeed(config, run.filePk, QString(), 0);
    return std::nullopt;
}

// 6. The final file's staging artifact, in one transaction with a check of the file: a run that selected the file
// before another run (of this process or another) finished it, or took it past its staging artifact, must not set
// that run's final artifact back to staging. The transaction stays open for the claim (step 7): nothing outside the
// database happens between the two, so they take the write lock once. On a return without the claim the artifact is
// committed alone.
std::optional<bool> VyrnTaskService::finalizeStageArtifact(FinalizeRun& run, QString* err)
{
    run.ledger.emplace(config, db);
    QSqlDatabase conn = db;
    if (!beginImmediateTransaction(conn, err, QStringLiteral("finalize_artifact_tx_begin_failed"),
                                   VyrnWriteStep::kBeginAttempts))
        return false;
    const auto commitArtifact = [&] {
        return commitOrRollBack(conn, QStringLiteral("finalize_artifact_tx_commit_failed"), err);
    };
    VyrnStatement open(db, QStringLiteral(
        "SELECT tf.finished_at IS NULL AND tf.status NOT IN ('F','E','C') AND NOT (tf.finalize_started_at IS NOT "
        "NULL AND EXISTS (SELECT 1 FROM content_artifact a WHERE a.file_pk=tf.id AND a.artifact_type='final' "
        "AND a.state<>'staging')) FROM task_file tf WHERE tf.id=?"));
    open->addBindValue(run.filePk);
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
    if (!run.ledger->upsertArtifact(run.filePk, QStringLiteral("final"), run.finalRelPath, QString(),
                                    QStringLiteral("data"), 0, QString(), QStringLiteral("building"),
                                    QStringLiteral("staging"), false, &run.finalArtifactId, err)) {
        conn.rollback();
        return false;
    }

    // A live scan attempt on the file (another process finalizing it, or one of this process not ended yet) is
    // waited for: a run now would assemble over the bytes it reads, and its own scan would be refused. The file
    // stays unclaimed for a later tick. The check reads (and ends the attempts of ended owners) inside the open
    // transaction.
    bool scanHeld = false;
    QString heldErr;
    if (!VyrnAntivirusService(config, db).taskFileScanHeld(run.taskPk, run.filePk, &scanHeld, &heldErr)) {
        // The artifact is kept, as the check's own failure leaves nothing to undo.
        if (VyrnWriteGroup::insideTransaction(db) && !commitArtifact())
            return false;
        setErr(err, heldErr);
        return false;
    }
    if (scanHeld) {
        if (!commitArtifact())
            return false;
        setErr(err, QStringLiteral("antivirus_scan_active_attempt"));
        return false;
    }
    return std::nullopt;
}

// 7. The claim, with its lease, in the staging artifact's transaction. The claim and the run's first records after it
// (the lease of the claim, the end of a storage wait, the steps the run redoes opened again, the processing lease,
// the facts of the received chunks and the start of the hash step) commit with the artifact, in that order: nothing
// outside the database happens between them. A claim not won or not written is undone to its savepoint and the
// artifact commits alone. The claim's lease is renewed from then on until the run ends.
std::optional<bool> VyrnTaskService::finalizeClaim(FinalizeRun& run, QString* err)
{
    const qint64 taskPk = run.taskPk;
    const qint64 filePk = run.filePk;
    QSqlDatabase conn = db;
    const auto commitClaim = [&] {
        return commitOrRollBack(conn, QStringLiteral("finalize_guard_tx_commit_failed"), err);
    };
    {
        QSqlQuery savepoint(db);
        if (!savepoint.exec(QStringLiteral("SAVEPOINT finalize_claim"))) {
            setErr(err, QStringLiteral("finalize_guard_tx_begin_failed:") + sqliteErrorText(savepoint.lastError()));
            conn.rollback();
            return false;
        }
    }
    // Undoes the claim's writes and commits the artifact alone.
    const auto artifactAlone = [&] {
        QSqlQuery undo(db);
        if (!undo.exec(QStringLiteral("ROLLBACK TO SAVEPOINT finalize_claim")) ||
            !undo.exec(QStringLiteral("RELEASE SAVEPOINT finalize_claim"))) {
            conn.rollback();
            return;
        }
        if (!conn.commit()) {
            qWarning("finalize staging artifact commit failed task=%s file=%s %s", qPrintable(run.taskId),
                     qPrintable(run.fileId), qPrintable(sqliteErrorText(conn.lastError())));
            conn.rollback();
        }
    };
    bool claimed = false;
    if (!claimFileFinalize(filePk, &claimed, err)) {
        artifactAlone();
        return false;
    }
    if (!claimed) {
        artifactAlone();
        return true;
    }
    run.claimLease.emplace(config, db, filePk, run.taskId, run.fileId);
    if (!run.claimLease->take(db, err)) {
        run.claimLease->settle();
        run.claimLease.reset();
        artifactAlone();
        return false;
    }
    endFinalizeStorageWait(db, taskPk, filePk, run.taskId);
    // This run redoes the file's processing from its hash on: what an earlier run ended (before a crash, a wait or
    // the sender's retry) opens again, so that this run's facts are the ones recorded.
    run.pipeline->reopenStepsForRerun(taskPk, filePk, QStringLiteral("hash"));

    // 8. The processing lease; released by the guard on every return from here on. A lease that cannot be had
    // leaves the claim taken; the claim's lease ends with the run, and the next pending pass takes the file up.
    const int ttlOverride = g_leaseTtlOverride.load();
    run.lease.emplace(&*run.ledger, run.row.contentObjectId, run.tenantId, run.corpId, QString::number(filePk),
                      ttlOverride > 0 ? ttlOverride : std::max(60, config.xfer.finalizeStaleSec));
    if (!run.lease->acquire(err)) {
        commitClaim();
        return false;
    }

    // 9. Facts of the received chunks and the start of the hash step.
    run.pipeline->markStepDone(taskPk, filePk, QStringLiteral("transfer"), QStringLiteral("all_chunks_received"),
                               {{QStringLiteral("source"), QStringLiteral("finalize_worker")}});
    run.pipeline->markStepActive(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("hash_started"), {});
    if (!commitClaim())
        return false;
    run.claimLease->startRenewing();
    return std::nullopt;
}

// A file that fails for good fails its task, and a library upload's row says so too: it must not stay "processing"
// for ever. What its run wrote is given back now rather than at the next cleanup pass: a failed file keeps its
// chunks (its retry starts from them), not a plain copy of its whole content.
void VyrnTaskService::finalizeMarkFailed(FinalizeRun& run, const QString& code)
{
    markFileAndTaskError(run.taskPk, run.filePk, code, nullptr);
    endFinalizeStorageWait(db, run.taskPk, run.filePk, run.taskId, true);
    QFile::remove(run.finalPath);
    QFile::remove(taskPlainFinalPath(config, run.srcNode, run.tenant, run.taskId, run.fileId));
    QString libraryErr;
    if (!updateLibraryFileStatus(db, run.taskPk, run.fileId, libraryStatusForFinalizeError(code), QString(),
                                 QString(), &libraryErr))
        qWarning("library failure status update failed %s %s", qPrintable(run.fileId), qPrintable(libraryErr));
}

bool VyrnTaskService::finalizeFailFile(FinalizeRun& run, const QString& step, const QString& stepCode,
                                       const QString& eventCode, const QString& markCode, const QString& returned,
                                       QString* err)
{
    run.settle();
    // A run that lost its claim leaves the file to the run that holds it now, whatever this one met.
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    if (!eventCode.isEmpty())
        recordFinalizeFailure(run.taskPk, run.filePk, eventCode, nullptr);
    if (!step.isEmpty())
        run.pipeline->markStepFailed(run.taskPk, run.filePk, step, stepCode, {});
    if (!markCode.isEmpty())
        finalizeMarkFailed(run, markCode);
    setErr(err, returned);
    return false;
}

// A write of this run that met a full disk is a wait, not a failure: what the run wrote goes, the claim is let go,
// and the file waits unclaimed in `step` until the data volume has room again; the pending pass then takes it up
// from its chunks. The encryption (when one was started) is stopped first, so that nothing writes beside the
// removal.
bool VyrnTaskService::finalizeWaitForSpace(FinalizeRun& run, const QString& step, const QString& failedCode,
                                           const QString& volumeRole, QString* err)
{
    run.settle();
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    run.encryption.reset();
    QFile::remove(run.finalPath);
    QFile::remove(taskPlainFinalPath(config, run.srcNode, run.tenant, run.taskId, run.fileId));
    bool cryptoRecorded = true;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"));
        q->addBindValue(run.filePk);
        cryptoRecorded = !q.isPrepared() || !q->exec() || !q->next() || q->value(0).toLongLong() > 0;
    }
    if (!cryptoRecorded) {
        QFile::remove(run.cipherPath);
        QFile::remove(run.cipherPath + QStringLiteral(".meta.json"));
    }
    removeEncryptionLeftovers(run.cipherPath);
    run.lease->release();
    run.claimLease->stopRenewing();
    QString releaseErr;
    if (releaseFinalizeClaim(run.filePk, run.claimLease->token(), &releaseErr)) {
        run.claimLease->settle();
    } else {
        // Still claimed: its lease ends with the run, and the next pending pass takes the file up.
        qWarning("finalize claim release after a full disk failed task=%s file=%s %s", qPrintable(run.taskId),
                 qPrintable(run.fileId), qPrintable(releaseErr));
    }
    const QString role = !volumeRole.isEmpty()                  ? volumeRole
                         : step == QLatin1String("integrity") ? QStringLiteral("database")
                                                              : QStringLiteral("data");
    const VolumeState volume = run.storage->probeVolume(role);
    FinalizeStorageShortage shortage;
    shortage.code = runSpaceCode(config, run.srcNode, shortage.code);
    shortage.volumeRole = role;
    // The next pass needs more room than this run found, and on the data volume at least what the run writes.
    shortage.requiredBytes = volume.bytesAvailable + kSpaceGrowthBytes;
    if (role == QLatin1String("data"))
        shortage.requiredBytes = std::max(shortage.requiredBytes, volume.stopLineBytes + run.spaceNeeded);
    shortage.availableBytes = volume.bytesAvailable;
    setFinalizeSpaceGrowthNeed(config, run.filePk, role, volume.bytesAvailable + kSpaceGrowthBytes);
    shortage.step = step;
    shortage.cause = QStringLiteral("write_failed");
    qWarning("finalize write met a full disk task=%s file=%s step=%s error=%s", qPrintable(run.taskId),
             qPrintable(run.fileId), qPrintable(step), qPrintable(errorCodeOf(failedCode)));
    recordFinalizeStorageWait(config, db, run.taskPk, run.filePk, run.taskId, run.fileId, shortage);
    setErr(err, shortage.code);
    return false;
}

bool VyrnTaskService::finalizeReopenUpload(FinalizeRun& run, const QString& code)
{
    run.settle();
    return claimStillHeld(run.claimLease, db, nullptr) && reopenCommittedUpload(run.reopen, code);
}

namespace {

// Whether the run's file is scanned by clamd: the antivirus on, not bypassed, its step applicable to the file and
// the tenant's module on.
bool runScansWithClamd(const VyrnConfig& config, const QSqlDatabase& db, VyrnSecurityPipelineService& pipeline,
                       qint64 taskPk, qint64 filePk, qint64 tenantId)
{
    return config.antivirus.enabled && config.antivirus.mode != QLatin1String("bypass") &&
           pipeline.isStageApplicable(taskPk, filePk, QStringLiteral("virus")) &&
           VyrnModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("antivirus"));
}

}  // namespace

// 10. Assembly, and 11. the read permissions of the final file. clamd's stream of the file begins with the assembly,
// from the chunks it is put together from: the same bytes, which the whole-file check then vouches for.
std::optional<bool> VyrnTaskService::finalizeAssemble(FinalizeRun& run, QString* err)
{
    if (run.row.chunkCnt > 0 && run.row.chunkSize > 0 &&
        runScansWithClamd(config, db, *run.pipeline, run.taskPk, run.filePk, run.tenantId)) {
        QStringList parts;
        QList<qint64> partBytes;
        for (int i = 0; i < run.row.chunkCnt; ++i) {
            parts << taskChunkPath(config, run.srcNode, run.tenant, run.taskId, run.fileId, i);
            partBytes << (i + 1 < run.row.chunkCnt ? run.row.chunkSize
                                                   : run.row.size - run.row.chunkSize * qint64(run.row.chunkCnt - 1));
        }
        if (partBytes.last() > 0)
            run.scanAhead = std::make_unique<VyrnScanAhead>(config.antivirus, run.finalPath, parts, partBytes);
    }
    {
        FinalAssembly assembly;
        QString assemblyErr;
        if (!assembleFinalFile(config, run.srcNode, run.tenant, run.taskId, run.fileId, run.row.size,
                               run.row.chunkSize, run.row.chunkCnt, run.finalPath, !run.cryptoStage, &assembly,
                               &assemblyErr)) {
            const QString code = assemblyErr.isEmpty() ? QStringLiteral("finalize_merge_failed") : assemblyErr;
            if (isOutOfSpaceErrno(assembly.writeErrno))
                return finalizeWaitForSpace(run, QStringLiteral("hash"), code, QString(), err);
            if (finalizeReopenUpload(run, code)) {
                setErr(err, code);
                return false;
            }
            return finalizeFailFile(run, QStringLiteral("integrity"), code, code, code, code, err);
        }
    }
    run.lease->renewWhenHalfSpent();
    run.stages.lap("assemble");

    QString chmodErr;
    if (!grantFileReadPermissions(run.finalPath, &chmodErr)) {
        const QString code = QStringLiteral("download_chmod_failed");
        return finalizeFailFile(run, QStringLiteral("integrity"), code, code, code, chmodErr, err);
    }
    return std::nullopt;
}

// 12. The whole-file check, with clamd's stream of the file (begun with the assembly, from its chunks) and its
// encryption already going beside it: the three read the same bytes at the same time, and what they find counts
// only once the check has passed. The
// stream records nothing until the scan takes it, after the check's fact; the encryption writes only under a
// temporary name until the clean verdict. A failed check stops both and fails the file with the check's code,
// whatever clamd would have said: the bytes are not the ones that were uploaded.
std::optional<bool> VyrnTaskService::finalizeCheckHash(FinalizeRun& run, QString* err)
{
    const qint64 taskPk = run.taskPk;
    const qint64 filePk = run.filePk;
    // The step's start was written with the claim.
    if (!run.scanAhead && runScansWithClamd(config, db, *run.pipeline, taskPk, filePk, run.tenantId))
        run.scanAhead = std::make_unique<VyrnScanAhead>(config.antivirus, run.finalPath);
    run.encrypts =
        run.cryptoStage && config.crypto.enabled &&
        VyrnModuleCapabilityService(config, db).isModuleEnabled(run.tenantId, QStringLiteral("quantum_crypto"));
    // An earlier run's complete output is adopted only for the checked digest, so that encryption waits for it.
    if (run.encrypts && !cipherAndSidecarExist(run.cipherPath))
        run.encryption = startFinalFileEncryption(filePk, run.srcNode, run.tenant, run.taskId, run.fileId,
                                                  run.finalPath, QString());
    const auto stopBeside = [&run] {
        run.scanAhead.reset();
        run.encryption.reset();
    };
    {
        QString hashErr;
        if (!verifyFinalFileHash(db, filePk, run.finalPath, &run.sha256, &run.merkleRoot, &hashErr)) {
            stopBeside();
            const QString code = hashErr.isEmpty() ? QStringLiteral("hash_failed") : hashErr;
            if (finalizeReopenUpload(run, code)) {
                setErr(err, code);
                return false;
            }
            return finalizeFailFile(run, QStringLiteral("hash"), code, QStringLiteral("hash_failed"), code, code,
                                    err);
        }
    }
    if (!run.row.clientSha256.isEmpty() && run.row.clientSha256 != run.sha256) {
        stopBeside();
        const QString code = QStringLiteral("hash_mismatch");
        return finalizeFailFile(run, QStringLiteral("hash"), code, code, code, code, err);
    }
    if (run.encryption)
        run.encryption->checkedPlainSha256 = run.sha256;
    QJsonObject details{{QStringLiteral("sha256"), run.sha256}, {QStringLiteral("hashScheme"), run.row.hashScheme}};
    if (!run.merkleRoot.isEmpty())
        details.insert(QStringLiteral("merkleRoot"), run.merkleRoot);
    run.pipeline->markStepDone(taskPk, filePk, QStringLiteral("hash"), QStringLiteral("hash_verified"), details);
    return std::nullopt;
}

// 14. Virus scan, with the encryption beside it. The encryption thread writes the encrypted file under a temporary
// name and nothing else: the crypto step, the file's crypto row, the encrypted file in its place and the removal of
// the plain final all wait for the clean verdict, in the order of a run that encrypts after its scan. On every other
// road out of the run the encryption is stopped and its output removed.
std::optional<bool> VyrnTaskService::finalizeScan(FinalizeRun& run, QString* err)
{
    if (!finalizeStepHookAllows("before_scan")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    run.settle();
    if (run.encrypts && !run.encryption)
        run.encryption = startFinalFileEncryption(run.filePk, run.srcNode, run.tenant, run.taskId, run.fileId,
                                                  run.finalPath, run.sha256);
    QString scanErr;
    int scanStatus = 200;
    VyrnAntivirusService antivirus(config, db);
    RunLease& lease = *run.lease;
    antivirus.setLeaseHeartbeat([&lease] { lease.renewWhenHalfSpent(); });
    antivirus.setVerdictWaitsForDisk(false);
    antivirus.setWaitsForScanner(true);
    const bool scannedClean = antivirus.scanTaskFile(run.taskPk, run.filePk, run.finalPath, run.finalRelPath,
                                                     run.sha256, &scanErr, &scanStatus, run.scanAhead.get());
    // Taken, or not needed (a reused verdict, a scan that did not apply): either way it is over now.
    run.scanAhead.reset();
    // The verdict is visible but may not be on the disk yet. A clean file that is not encrypted goes on to the
    // finalize commit, which waits, with nothing outside the database done before it; every other road syncs the
    // log first (the log is written in order: the sync covers the verdict and everything before it).
    if (!scannedClean || run.cryptoStage) {
        QString syncErr;
        if (!vyrnSyncLogNow(db, &syncErr)) {
            setErr(err, QStringLiteral("finalize_scan_sync_failed:") + syncErr);
            return false;
        }
    }
    if (scannedClean)
        return std::nullopt;
    const QString code = scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr;
    if (errorCodeOf(code) == QLatin1String("antivirus_scan_active_attempt")) {
        // A live attempt of another process holds these bytes: its verdict is waited for, not taken for a failure.
        // The claim is let go, and the pending pass takes the file up again on a later tick.
        run.settle();
        run.claimLease->stopRenewing();
        if (!releaseFinalizeClaim(run.filePk, run.claimLease->token(), err))
            return false;
        run.claimLease->settle();
        setErr(err, code);
        return false;
    }
    if (code == QLatin1String(kWaitingForVirusScanner)) {
        // clamd was not there to decide. The run gives back what it made (the encryption beside the scan, the
        // merged final; the chunks stay until the commit) and its claim, and the pending pass takes the file up
        // again when the wait's next attempt is due.
        run.settle();
        run.encryption.reset();
        QFile::remove(run.finalPath);
        run.claimLease->stopRenewing();
        if (!releaseFinalizeClaim(run.filePk, run.claimLease->token(), err))
            return false;
        run.claimLease->settle();
        setErr(err, code);
        return false;
    }
    // The scan's claim could not be written because the database's volume is full: nothing was decided about the
    // file, which waits for room like any other write of the run that met a full disk. (A verdict the database
    // refused leaves its attempt live, and the next pass ends it and scans again.)
    const QString scanCode = errorCodeOf(code);
    const bool claimNotKept = scanCode == QLatin1String("antivirus_scan_claim_release_failed") ||
                              scanCode == QLatin1String("antivirus_scan_record_failed");
    if (claimNotKept && takeDatabaseStorageRefusal(code, std::max(scanStatus, 400))) {
        // A failure fact the scan wrote about its own records is no verdict: the step opens again.
        run.pipeline->reopenStepsForRerun(run.taskPk, run.filePk, QStringLiteral("virus"));
        return finalizeWaitForSpace(run, QStringLiteral("virus"), code, QStringLiteral("database"), err);
    }
    // Every other code is the scan's decision, after the waits for clamd are spent: the antivirus switched off in
    // the configuration, content clamd refuses, clamd's own trouble that lasted through its attempts. Run again it
    // would decide the same, so the file ends here with the code, a library upload as any other (its library row
    // takes the status the code gives); the sender's retry runs it again once the cause is mended.
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    recordFinalizeFailure(run.taskPk, run.filePk, code, nullptr);
    return finalizeFailFile(run, QString(), QString(), QString(), code, code, err);
}

// 15. Archive capture and encryption.
std::optional<bool> VyrnTaskService::finalizeEncrypt(FinalizeRun& run, QString* err)
{
    const qint64 taskPk = run.taskPk;
    const qint64 filePk = run.filePk;
    if (!finalizeStepHookAllows("before_archive_capture")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    {
        QString captureErr;
        if (!VyrnArchiveService(config, db)
                 .captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, run.finalPath, run.sha256,
                                                              &captureErr)) {
            const QString code = captureErr.isEmpty() ? QStringLiteral("archive_capture_failed") : captureErr;
            run.pipeline->markStepFailed(taskPk, filePk, QStringLiteral("archive"), code, {});
            setErr(err, code);
            return false;
        }
    }
    run.encrypted = true;
    {
        QString reason;
        if (!VyrnModuleCapabilityService(config, db).isModuleEnabled(run.tenantId, QStringLiteral("quantum_crypto"),
                                                                      &reason)) {
            const QString code = reason.isEmpty() ? QStringLiteral("module_config_missing") : reason;
            return finalizeFailFile(run, QStringLiteral("crypto"), code, code, code, code, err);
        }
    }
    if (!config.crypto.enabled) {
        const QString code = QStringLiteral("crypto_runtime_disabled");
        return finalizeFailFile(run, QStringLiteral("crypto"), code, code, code, code, err);
    }
    // Started now when the encryption could not start beside the scan (the module was off then).
    if (!run.encryption)
        run.encryption = startFinalFileEncryption(filePk, run.srcNode, run.tenant, run.taskId, run.fileId,
                                                  run.finalPath, run.sha256);
    // The file's move to encryption and the step's start commit in the transaction of the encrypted file's record:
    // nothing outside the database rests on them alone (a run after a crash redoes the file from its hash whatever
    // stage it shows). On a road out before that record they are written alone first, so that the run leaves the
    // records it always did.
    run.encryption->recordsBeforeMeta = [this, &run](QString* e) {
        if (!VyrnLifecycleService(db).markFileCryptoStarted(run.filePk, e))
            return false;
        run.pipeline->markStepActive(run.taskPk, run.filePk, QStringLiteral("crypto"),
                                     QStringLiteral("crypto_started"), {});
        return true;
    };
    // The start on its own, for a run that leaves before the record carried it.
    const auto recordStartAlone = [&] {
        if (!run.encryption->recordsBeforeMeta)
            return true;
        QSqlDatabase conn = db;
        QString stateErr;
        bool started = beginImmediateTransaction(conn, &stateErr, QStringLiteral("crypto_stage_tx_begin_failed"),
                                                 VyrnWriteStep::kBeginAttempts);
        if (started) {
            started = run.encryption->recordsBeforeMeta(&stateErr);
            if (started) {
                started = conn.commit();
                if (!started)
                    stateErr = QStringLiteral("crypto_stage_tx_commit_failed:") + sqliteErrorText(conn.lastError());
            }
            if (!started)
                conn.rollback();
        }
        run.encryption->recordsBeforeMeta = {};
        if (started)
            return true;
        run.settle();
        run.pipeline->markStepFailed(taskPk, filePk, QStringLiteral("crypto"),
                                     QStringLiteral("crypto_state_start_failed"), {});
        setErr(err, stateErr);
        return false;
    };
    bool adopted = false;
    QString cryptoErr;
    if (!completeFinalFileEncryption(run.encryption.get(), filePk, run.finalPath, &adopted, &cryptoErr)) {
        if (!run.encryption->recordsBeforeMetaErr.isEmpty()) {
            // The start itself was refused (the file left finalizing meanwhile).
            run.settle();
            run.pipeline->markStepFailed(taskPk, filePk, QStringLiteral("crypto"),
                                         QStringLiteral("crypto_state_start_failed"), {});
            setErr(err, run.encryption->recordsBeforeMetaErr);
            return false;
        }
        // The encrypted file's record could not be written because the database's volume is full: the encryption
        // is not lost with it (the next run adopts the output or encrypts again) and waits for room like every other
        // write of the run that met a full disk. Its start is not written on its own either: that would meet the
        // same full volume.
        if (takeDatabaseStorageRefusal(cryptoErr, 500)) {
            run.encryption->recordsBeforeMeta = {};
            return finalizeWaitForSpace(run, QStringLiteral("crypto"), cryptoErr, QStringLiteral("database"), err);
        }
        if (!recordStartAlone())
            return false;
        if (cryptoErr == QLatin1String("finalize_interrupted_for_testing")) {
            setErr(err, cryptoErr);
            return false;
        }
        const QString code = cryptoErr.isEmpty() ? QStringLiteral("crypto_encrypt_failed") : cryptoErr;
        if (isOutOfSpaceErrno(run.encryption->failedWriteErrno))
            return finalizeWaitForSpace(run, QStringLiteral("crypto"), code, QString(), err);
        if (!claimStillHeld(run.claimLease, db, err))
            return false;
        recordFinalizeFailure(taskPk, filePk, code, nullptr);
        run.pipeline->markStepFailed(taskPk, filePk, QStringLiteral("crypto"), code,
                                     {{QStringLiteral("preferredProvider"), config.crypto.provider},
                                      {QStringLiteral("fallbackProvider"), config.crypto.fallbackProvider}});
        finalizeMarkFailed(run, code);
        setErr(err, code);
        return false;
    }
    if (!adopted) {
        static const VyrnCounter encrypted =
            vyrnMetricCounter("zulvas_encrypted_bytes_total", "Plain bytes of task files encrypted by finalize runs.");
        encrypted.add(double(run.row.size));
    }
    // The step's end is the first record of the finalize commit's transaction.
    run.cryptoDoneReason = adopted ? QStringLiteral("crypto_meta_recovered") : QStringLiteral("crypto_encrypted");
    run.lease->renewWhenHalfSpent();
    return std::nullopt;
}

// 16. The commit, with the crypto step's end, the integrity step's records, the download window and the ledger step
// in its transaction. It waits for the disk (every commit of the run before it reaches the disk with it), shared with
// the commits of the runs beside this one.
std::optional<bool> VyrnTaskService::finalizeCommit(FinalizeRun& run, QString* err)
{
    run.settle();
    FinalizeCommitInput input;
    input.taskPk = run.taskPk;
    input.filePk = run.filePk;
    input.fileId = run.fileId;
    input.sourceNode = run.srcNode;
    input.contentEncrypted = run.encrypted;
    input.serverSha256 = run.sha256;
    input.merkleRoot = run.merkleRoot;
    input.finalArtifactId = run.finalArtifactId;
    input.finalSize = run.row.size;
    input.reservationId = run.row.reservationId;
    input.storageKey = run.finalRelPath;
    input.leaseToken = run.claimLease->token();
    input.withRunRecords = true;
    input.cryptoDoneReason = run.cryptoDoneReason;
    input.ledgerApplicable = run.pipeline->isStageApplicable(run.taskPk, run.filePk, QStringLiteral("ledger"));
    if (input.ledgerApplicable) {
        QString reason;
        if (!VyrnModuleCapabilityService(config, db).isModuleEnabled(run.tenantId, QStringLiteral("blockchain_log"),
                                                                      &reason))
            input.ledgerRefusal = reason.isEmpty() ? QStringLiteral("module_config_missing") : reason;
    }
    QString commitErr;
    if (!commitFinalizedFile(input, &run.outcome, &commitErr)) {
        const QString code = commitErr.isEmpty() ? QStringLiteral("finalize_db_update_failed") : commitErr;
        if (run.outcome.databaseFull)
            return finalizeWaitForSpace(run, QStringLiteral("integrity"), code, QString(), err);
        if (!claimStillHeld(run.claimLease, db, err))
            return false;
        // The encryption was done; only the commit that carried its record failed.
        if (!run.cryptoDoneReason.isEmpty())
            run.pipeline->markStepDone(run.taskPk, run.filePk, QStringLiteral("crypto"), run.cryptoDoneReason, {});
        recordFinalizeFailure(run.taskPk, run.filePk, code, nullptr);
        run.pipeline->markStepFailed(run.taskPk, run.filePk, QStringLiteral("integrity"), code, {});
        finalizeMarkFailed(run, code);
        setErr(err, commitErr);
        return false;
    }
    run.claimLease->settle();
    return std::nullopt;
}

// 17-20. The follow-ups of the commit. The content's convergence and the run's lease commit without waiting for the
// disk, and the run syncs the log once before it returns, so that no writer holds the write lock through a sync for
// them. Nothing rests on those records alone: the chunks they remove were released by the finalize commit, which is
// on the disk, and a power cut that takes them away leaves the file as a crash just after that commit leaves it (its
// lease runs out, its released chunks go at the next cleanup pass). The reservation's release and the approval
// submission, which nobody does again, wait for the disk as before.
bool VyrnTaskService::finalizeFollowUps(FinalizeRun& run, QString* err)
{
    const FinalizeCommitOutcome& outcome = run.outcome;
    const auto syncAtEnd = qScopeGuard([&run, this] {
        run.settle();
        QString syncErr;
        if (!vyrnSyncLogNow(db, &syncErr))
            qWarning("finalize follow-up log sync failed %s %s %s", qPrintable(run.taskId), qPrintable(run.fileId),
                     qPrintable(syncErr));
    });
    // 17. Each only warns.
    {
        QString stepErr;
        run.progress.emplace(db);
        if (!run.ledger->convergeFile(run.filePk, &stepErr))
            qWarning("content convergence after finalize failed %s %s %s", qPrintable(run.taskId),
                     qPrintable(run.fileId), qPrintable(stepErr));
        run.settle();
        stepErr.clear();
        if (outcome.allFilesFinal && run.admission &&
            !run.storage->releaseReservationRole(run.row.reservationId, QStringLiteral("data"),
                                                 QStringLiteral("pipeline_durable"), &stepErr))
            qWarning("storage reservation release after finalize failed %s %s", qPrintable(run.taskId),
                     qPrintable(stepErr));
    }

    // 18. The approval submission after the task's last file.
    if (outcome.allFilesFinal && outcome.awaitingFiles) {
        QString approvalErr;
        int approvalStatus = 200;
        if (!openApprovalGate(config, db)->submitTaskSendApproval(run.taskPk, nullptr, &approvalErr,
                                                                  &approvalStatus)) {
            if (isApprovalConfigurationError(approvalErr)) {
                QString markErr;
                if (!markTaskApprovalSubmissionError(run.taskPk, approvalErr, &markErr)) {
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
                    return VyrnArchiveService(config, db).enqueueArchiveTask(run.taskPk, QStringLiteral("finalize"),
                                                                             e, false);
                },
                &archiveErr, 0))
            qWarning("archive finalize trigger failed %s", qPrintable(archiveErr));
    }

    // 20. The plain chunks the commit released go now rather than at the next cleanup pass; the run's own lease
    // held them so far.
    if (run.encrypted) {
        run.progress.emplace(db);
        run.lease->release();
        QString chunkErr;
        if (!run.ledger->convergeChunks(run.filePk, &chunkErr))
            qWarning("chunk reclaim after finalize failed %s %s %s", qPrintable(run.taskId), qPrintable(run.fileId),
                     qPrintable(chunkErr));
    }
    return true;
}

bool VyrnTaskService::finalizeFile(qint64 taskPk, qint64 filePk, const QString& srcNode, qint64 tenantId,
                                   const QString& corpId, const QString& taskId, const QString& fileId, QString* err)
{
    FinalizeRun run(taskPk, filePk, srcNode, tenantId, corpId, taskId, fileId);
    // 1-2. The file row and its places.
    if (!readFinalizeRow(db, taskPk, filePk, &run.row, err))
        return false;
    run.tenant = tenantKey(tenantId);
    run.finalPath = taskFinalPath(config, srcNode, run.tenant, taskId, fileId);
    run.finalRelPath = taskFinalRelPath(srcNode, run.tenant, taskId, fileId);
    if (const auto done = finalizeAdmitStorage(run, err))
        return *done;

    // 4. Content object.
    if (run.row.contentObjectId < 1) {
        setErr(err, QStringLiteral("content_object_missing"));
        return false;
    }
    run.pipeline.emplace(config, db);
    run.cryptoStage = run.pipeline->isStageApplicable(taskPk, filePk, QStringLiteral("crypto"));
    run.spaceNeeded = finalizeSpaceNeeded(config, run.row.size, run.cryptoStage && config.crypto.enabled);
    if (const auto done = finalizeEnterExpansion(run, err))
        return *done;
    if (const auto done = finalizeCheckRoom(run, err))
        return *done;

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
    // The follow-ups after the commit sync the log once at their end (finalizeFollowUps says which of them wait).
    run.progress.emplace(db);
    if (const auto done = finalizeStageArtifact(run, err))
        return *done;
    if (const auto done = finalizeClaim(run, err))
        return *done;
    run.cipherPath = taskCipherPath(config, srcNode, run.tenant, taskId, fileId);
    run.reopen = CommittedUploadReopen{run.row.hashScheme, run.row.chunkCnt, srcNode, run.tenant, taskId, fileId,
                                       filePk, run.finalPath};

    run.stages.lap("prepare");
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    if (!finalizeStepHookAllows("before_assembly")) {
        run.settle();
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    if (const auto done = finalizeAssemble(run, err))
        return *done;
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    if (!finalizeStepHookAllows("before_check")) {
        run.settle();
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    if (const auto done = finalizeCheckHash(run, err))
        return *done;
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    run.lease->renewWhenHalfSpent();
    run.stages.lap("hash");

    // 13. Library mirror: a record for the library view only.
    {
        QString libraryErr;
        if (!updateLibraryFileStatus(db, taskPk, fileId, QStringLiteral("processing"), QString(), QString(),
                                     &libraryErr))
            qWarning("library processing status update failed %s", qPrintable(libraryErr));
    }

    if (const auto done = finalizeScan(run, err))
        return *done;
    if (!claimStillHeld(run.claimLease, db, err))
        return false;
    run.lease->renewWhenHalfSpent();
    run.stages.lap("scan");
    if (run.cryptoStage) {
        if (const auto done = finalizeEncrypt(run, err))
            return *done;
    }
    run.stages.lap("encrypt");
    if (!finalizeStepHookAllows("before_commit")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    if (const auto done = finalizeCommit(run, err))
        return *done;
    run.stages.lap("commit");
    if (!finalizeFollowUps(run, err))
        return false;
    run.stages.lap("follow_up");
    return true;
}
