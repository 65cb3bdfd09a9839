// The pieces of the task service that a file's finalize calls: inputs and outputs of the commit transaction and of
// the reopen of a committed upload, and the library mirror and file helpers around them.
#pragma once

#include "core/vyrn_out_of_space.h"

#include "crypto/vyrn_crypto_file_meta.h"
#include "task/vyrn_task.h"

#include <QMutex>

#include <atomic>
#include <functional>
#include <thread>

// Everything the commit transaction records for one finalized file.
struct FinalizeCommitInput {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString fileId;            // the public id, for the library mirror
    QString sourceNode;        // the task's src_node
    bool contentEncrypted = false;  // the encryption step replaced the plaintext final file
    QString serverSha256;      // lower-case hex of the final file
    QString merkleRoot;        // "chunk-merkle-v1" only
    qint64 finalArtifactId = 0;  // the "final" artifact registered before the merge
    qint64 finalSize = 0;
    QString reservationId;     // the task's storage_reservation_id
    QString storageKey;        // for the library mirror
    QString leaseToken;        // the run's claim: the commit is refused ("finalize_lease_lost") once it is another's
    // A finalize run's step records, written in the same transaction around the commit's own records and in the
    // order a run writes them: the crypto step's end (when cryptoDoneReason is set) and the integrity step's start
    // before them; its end, the download window after the task's last file and the ledger step after them. A bare
    // commit leaves them off.
    bool withRunRecords = false;
    QString cryptoDoneReason;       // "crypto_encrypted" or "crypto_meta_recovered"; empty: no crypto step ran
    bool ledgerApplicable = false;  // the ledger stage applies to the file
    QString ledgerRefusal;          // empty: the ledger step is done; else it fails with this reason
};

struct FinalizeCommitOutcome {
    bool allFilesFinal = false;  // no file of the task is left outside "F"
    bool awaitingFiles = false;  // the task waited for its files before its approval submission
    bool databaseFull = false;   // the transaction failed because the database's disk is full (SQLITE_FULL)
};

// What a failed merge or hash check knows of the file whose committed upload may be reopened.
struct CommittedUploadReopen {
    QString hashScheme;
    int chunkCnt = 0;
    QString sourceNode;
    QString tenantKey;
    QString taskId;
    QString fileId;
    qint64 filePk = 0;
    QString finalPath;  // the (partly) merged final file, deleted when the upload is reopened
};

// One final file's encryption on a thread of its own, started by VyrnTaskService::startFinalFileEncryption before
// the file's scan and completed by completeFinalFileEncryption after a clean verdict. Until then its output is a
// synced file under a temporary name beside the encrypted file's place ("final.yvok.<random>.tmp"), which nothing
// registers or adopts. Destroyed on any other road (a scan that failed or found a signature, a later step that
// failed, an exception), it stops the write, joins the thread and removes whatever output it still holds.
class FinalFileEncryption {
public:
    FinalFileEncryption() = default;
    ~FinalFileEncryption();
    FinalFileEncryption(const FinalFileEncryption&) = delete;
    FinalFileEncryption& operator=(const FinalFileEncryption&) = delete;

    // How the thread's work ended; read only after wait().
    enum class Route {
        Fresh,      // a new content key, staged
        SenderKey,  // the sender's content key, staged
        Adopt,      // the complete output of an earlier run, already in place with its sidecar
    };
    struct Outcome {
        bool ok = false;
        QString err;
        Route route = Route::Fresh;
        VyrnCryptoFileMeta meta;
        QString stagedPath;       // Fresh and SenderKey
        bool staleSidecar = false;  // an earlier output was there but could not be adopted
        int writeErrno = 0;         // the errno of the encrypted output's failed write
    };

    // Runs body on the thread; once.
    void start(std::function<void(const std::atomic<bool>& cancel, Outcome* out)> body);
    // Joins the thread; the outcome is then final.
    Outcome& wait();
    // The staged output has been renamed into place (or was never one): the destructor leaves it.
    void markPublished() { outcome_.stagedPath.clear(); }

    QString cipherPath;
    QString relPath;
    // The digest the whole-file check found, for an encryption begun before it: a fresh output is taken only when
    // the bytes it encrypted are the checked ones. Empty for one begun after the check.
    QString checkedPlainSha256;
    // The errno of the write that made completeFinalFileEncryption fail (the encrypted output or its sidecar):
    // ENOSPC or EDQUOT when the disk was full. 0 for any other failure.
    int failedWriteErrno = 0;
    // Records written first in the transaction of the encrypted file's record (the step's start): nothing outside the
    // database rests on them alone, so they take the write lock with the record. Cleared once committed; still set
    // when the record was not stored. Empty for none.
    std::function<bool(QString* err)> recordsBeforeMeta;
    // The text of recordsBeforeMeta's failure, when that was what stopped the record.
    QString recordsBeforeMetaErr;

private:
    std::thread thread_;
    std::atomic<bool> cancel_{false};
    Outcome outcome_;
};

// The task's dst_type is exactly "library". *isLibrary starts false. "task_not_found",
// "library_task_type_lookup_failed:%1".
bool isLibraryTask(const QSqlDatabase& db, qint64 taskPk, bool* isLibrary, QString* err);
// "blocked" for a blocked scan or a signature, "scan_failed" for the other antivirus reason codes, else "error".
QString libraryStatusForFinalizeError(const QString& code);
// Mirrors the finalize state into the library row of a library-upload task; other tasks succeed without a write.
// Empty sha256 and storageKey keep the stored ones. "task_not_found", "library_task_status_lookup_failed:%1",
// "library_file_status_update_failed:%1", "library_file_status_update_conflict" (not exactly one row).
bool updateLibraryFileStatus(const QSqlDatabase& db, qint64 taskPk, const QString& fileId, const QString& status,
                             const QString& sha256, const QString& storageKey, QString* err);
// Adds owner read and write and group read to the file's mode, keeping its other bits. "download_chmod_failed:%1".
bool grantFileReadPermissions(const QString& path, QString* err);
// The same for a file the caller has just stat-ed, with the st_mode it found: no second stat.
bool grantFileReadPermissions(const QString& path, unsigned statMode, QString* err);
// Removes the encrypted outputs an ended run left under temporary names beside the file's cipher place: complete or
// not, nothing adopts them (the next run encrypts afresh), and with their writer gone nobody else writes there.
void removeEncryptionLeftovers(const QString& cipherPath);
// Removes the name at once; the blocks of a large file are freed on a helper thread after it (the kernel frees them
// when the last descriptor closes). An empty path or a file that is already gone is success.
// "crypto_plain_remove_failed:%1".
bool removePlaintextFile(const QString& path, QString* err);

// Tests, process-wide: asked by finalize at its interruption points ("before_assembly" after the claim and before
// the final file is made, "before_scan" after the whole-file check, "before_sidecar" after a fresh encrypted file is
// in place and before its sidecar is written, "crypto_meta_committed" after the metadata row is committed and before
// the log sync that takes it to the disk, "crypto_meta_stored" after the metadata row is written and on the disk and
// before the plain file and the sidecar are removed, "before_commit" after encryption); false stops the run there with
// "finalize_interrupted_for_testing", as a crash would, leaving everything as it is. Empty restores.
void setFinalizeStepHookForTesting(std::function<bool(const QString& step)> hook);
bool finalizeStepHookAllows(const char* step);
// Benchmarks, process-wide: receives the wall time in nanoseconds of each stage of every finalize run that ends in a
// commit ("prepare", "assemble", "hash", "scan", "encrypt", "commit", "follow_up"). Empty removes it.
void setFinalizeStageTimerForTesting(std::function<void(const char* stage, qint64 nanoseconds)> sink);
// Tests, process-wide: the time to live in seconds of every run's processing lease in place of the usual one (at
// least a minute); 0 restores the usual one.
void setFinalizeLeaseTtlForTesting(int seconds);

// --- Finalize runs side by side (vyrn_task_finalize_passes.cpp, vyrn_task_finalize_pool.cpp).

// A file the pending or the stale selection offers.
struct VyrnFinalizeCandidate {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    qint64 size = 0;       // the stale selection only
    qint64 chunkSize = 0;  // the stale selection only
    int chunkCnt = 0;      // the stale selection only
};

// The one registration in the running-expansion table that the runs of a finalize pool share: the pool takes it for
// its pass, and each run inside counts the bytes it writes at its fullest, so that its room check covers every run
// of the pool at once (one registration per run would let only two runs of any size go at a time).
class VyrnFinalizeExpansionShare {
public:
    // A run enters with its bytes; the bytes of the runs already inside.
    qint64 enter(qint64 bytes)
    {
        const QMutexLocker lock(&mutex_);
        const qint64 others = inside_;
        inside_ += bytes;
        return others;
    }
    void leave(qint64 bytes)
    {
        const QMutexLocker lock(&mutex_);
        inside_ -= bytes;
    }

private:
    QMutex mutex_;
    qint64 inside_ = 0;
};

// --- The storage wait of a finalize (vyrn_task_finalize_wait.cpp).

// What a finalize found short, as the task's storage wait records it.
struct FinalizeStorageShortage {
    QString code = QStringLiteral("source_storage_space_insufficient");
    QString volumeRole = QStringLiteral("data");
    qint64 requiredBytes = 0;   // the free bytes the volume must have before the file is taken up again
    qint64 availableBytes = 0;  // the free bytes it had
    QString step;               // the pipeline step the file waits in
    QString cause;              // for the log: "stop_line", "space_check", "reservation" or "write_failed"
};

// The bytes a finalize run of a file of `size` writes on the data volume at its fullest: the plain final file and,
// when it encrypts, the encrypted one beside it, with a margin for the sidecar and the file system.
qint64 finalizeSpaceNeeded(const VyrnConfig& config, qint64 size, bool encrypts);
// After a run of the file met a full disk, the free bytes the volume of that role must have before the file is taken
// up again (more than that run found: a pass that found the same room would only fill the disk again); 0 and an
// empty role when none. Process-wide; a required count of 0 forgets the file.
void setFinalizeSpaceGrowthNeed(const VyrnConfig& config, qint64 filePk, const QString& volumeRole,
                                qint64 requiredBytes);
qint64 finalizeSpaceGrowthNeed(const VyrnConfig& config, qint64 filePk, QString* volumeRole);
// Records that the file waits for storage: the task's storage-wait columns (begun on a task without a wait, kept
// with its first time while it goes on), the file's step waiting with "waiting_for_storage", and one log line when
// the task's wait begins. Failures only warn: the file stays unclaimed either way and the next pass looks again.
void recordFinalizeStorageWait(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, qint64 filePk,
                               const QString& taskId, const QString& fileId, const FinalizeStorageShortage& shortage);
// Ends the task's finalize storage wait, with one log line, once no other file of the task waits for storage, or at
// once when the task has failed (a failed task that still showed a storage wait would read as one that ran out, and
// its retry would be refused). A transfer's storage wait (one with a deadline) is left alone.
void endFinalizeStorageWait(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& taskId,
                            bool taskFailed = false);
