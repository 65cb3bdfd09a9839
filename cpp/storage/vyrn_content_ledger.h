// The content ledger: what stored content exists (content objects), where its copies are (artifacts), who still
// needs it (references) and who is using it right now (processing leases). A service is built on the stack for one
// request or tick, on the caller's connection and inside the caller's transaction; it opens none itself and rolls
// nothing back. Failures return false (or an empty text) with a code in the optional error output: a bare code, or
// a code, a colon and the database driver's text.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <utility>

struct ContentArtifactResolution {
    bool found = false;
    qint64 artifactId = 0;
    QString artifactType;
    QString absolutePath;
    QString relativeUri;  // "/" + the normalised relative locator; empty for an external locator
    qint64 physicalSize = 0;
    qint64 diskSize = -1;  // the copy's size on disk when it was resolved; -1 when not found
};

// Whether one artifact's bytes may be reclaimed now, and what protects them if not.
struct ContentReclaimCheck {
    qint64 artifactId = 0;
    int artifactVersion = 0;
    bool eligible = false;
    QString artifactType;
    qint64 candidateBytes = 0;
    QStringList protectedReasons;  // in the order found, each code once
    QString reclaimAction;         // "delete_tree", "delete_path", "clear_sqlite", "none", or empty

    // The seven fields under their camel-case names.
    QJsonObject toJson() const;
};

class VyrnContentLedgerService {
public:
    // Keeps the node id, the data root and the archive root (shared, not deep copies) and the connection.
    VyrnContentLedgerService(const VyrnConfig& config, const QSqlDatabase& db);

    // A new task file: its content object (once), its chunk artifact and its sender and receiver references. A
    // file that already has an object only gets its references rewritten.
    bool registerTaskFileContent(qint64 taskPk, qint64 filePk, QString* err = nullptr);
    // The same with the references' final times given: expiresAt above 0 is the expiry of every sender and receiver
    // reference written, updatedAt above 0 their update time, so a caller that sets both needs no second write.
    bool registerTaskFileContent(qint64 taskPk, qint64 filePk, qint64 expiresAt, qint64 updatedAt, QString* err);
    // What the references of a task file are written from: its task and file rows and the task's local receivers.
    struct TaskFileReceiver {
        QString username;
        QString dstNode;
        QVariant ownerUserId;  // the receiver's account on this node, else null
    };
    struct TaskFileContent {
        qint64 taskPk = 0;
        qint64 filePk = 0;
        qint64 contentObjectId = 0;  // above 0
        QString corpId;
        qint64 tenantId = 0;
        QString srcNode;
        QString taskId;
        QVariant creatorUserId;
        bool approved = false;  // approval status "approved" (NULL counts as approved)
        int incompleteDays = 0, pendingDays = 0, completedDays = 0;
        QString dstType;  // "user" when NULL or empty
        QString fileId;
        qint64 fileCreatedAt = 0;
        QList<TaskFileReceiver> receivers;  // the task's "user" recipients, in ordinal order
    };
    // The sender and receiver references of a file whose object exists, from rows the caller has just written
    // itself: the same references registerTaskFileContent writes for such a file, without reading them back.
    bool registerTaskFileReferences(const TaskFileContent& file, qint64 expiresAt, qint64 updatedAt, QString* err);

    // The file's artifact at (type, locator): inserted, or updated in place (version + 1); *artifactId gets its id.
    bool upsertArtifact(qint64 filePk, const QString& artifactType, const QString& relativePath,
                        const QString& externalPath, const QString& volumeRole, qint64 physicalSize,
                        const QString& sha256, const QString& manifestState, const QString& state,
                        bool soleRetrySource, qint64* artifactId = nullptr, QString* err = nullptr);
    // Size, hash and states of an artifact that is not deleted; an empty hash keeps the stored one.
    bool updateArtifact(qint64 artifactId, qint64 physicalSize, const QString& sha256, const QString& manifestState,
                        const QString& state, bool soleRetrySource, QString* err = nullptr);
    // One reference on (object, type, key). Null owner, task or file store NULL; expiresAt <= 0 stores no expiry.
    // Becoming active clears a revocation; staying inactive keeps it.
    bool upsertReference(qint64 contentObjectId, const QString& corpId, qint64 tenantId, const QString& referenceType,
                         const QString& referenceKey, const QVariant& ownerUserId, const QVariant& taskPk,
                         const QVariant& filePk, bool active, qint64 expiresAt, const QJsonObject& policySnapshot,
                         QString* err = nullptr);
    // An active reference on the content of a task file (owner 0 or below stores NULL).
    bool addFileReference(qint64 filePk, const QString& referenceType, const QString& referenceKey, qint64 ownerUserId,
                          qint64 expiresAt, const QJsonObject& policySnapshot, QString* err = nullptr);
    bool addUnownedFileReference(qint64 filePk, const QString& referenceType, const QString& referenceKey,
                                 qint64 expiresAt, const QJsonObject& policySnapshot, QString* err = nullptr);
    // Switches one reference on or off; no matching row is not an error.
    bool setReferenceActive(qint64 contentObjectId, const QString& referenceType, const QString& referenceKey,
                            bool active, const QString& revokeReason, QString* err = nullptr);
    // SHA-256 (lower-case hex) of the artifact's type, locators, volume role and accounting: it changes exactly when
    // the artifact starts to describe another place. Empty on failure ("artifact_missing").
    QString artifactLocatorDigest(qint64 artifactId, QString* err = nullptr);

    // Download windows and release. None opens a transaction; each stops at its first failing statement and leaves
    // the earlier ones to the caller's commit or rollback.
    //
    // Once the task is approved: finished files and this node's recipients get their expiry counted from their
    // first downloadable moment (fixed once), and the references take their expiries from those rows.
    bool openDownloadWindow(qint64 taskPk, qint64 nowSeconds, QString* err = nullptr);
    // The same for the recipients on `destinationNode` once that peer acknowledged; references are not activated.
    bool openDestinationDownloadWindow(qint64 taskPk, const QString& destinationNode, qint64 nowSeconds,
                                       QString* err = nullptr);
    // Ends what a cancelled or failed task holds: its sender and receiver references, its files' artifacts (made
    // reclaimable) and its active storage reservation row. Nothing is deleted here.
    bool releaseTerminalTaskContent(qint64 taskPk, const QString& reason, QString* err = nullptr);
    // A failed file's outputs that can never complete become reclaimable; chunks and complete outputs stay so that
    // a retry can resume. Task and file must both be failed.
    bool abandonFailedOutput(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err = nullptr);
    // The uploaded chunks of a file whose encrypted copy is durable are plain text that nothing needs any more (a
    // committed upload is resumed only when its final hash check failed): its live chunk artifact becomes
    // reclaimable, and the reclaim evaluation decides when its bytes go. Chunks that a peer node may still pull
    // (a task to another node not acknowledged yet) and those of a file without such a copy stay; neither is an
    // error.
    bool releaseChunkArtifact(qint64 filePk, QString* err = nullptr);
    // releaseChunkArtifact for every file of the task.
    bool releaseTaskChunkArtifacts(qint64 taskPk, QString* err = nullptr);
    // Reclaims, in id order, the file's chunk artifacts that are eligible now: convergeFile for the chunks alone.
    bool convergeChunks(qint64 filePk, QString* err = nullptr);
    // Ends what one delivered task file holds, marks its copies reclaimable unless something else still protects
    // the content, then converges the file.
    bool releaseDeliveredFileContent(qint64 filePk, const QString& reason, QString* err = nullptr);
    // Reclaims, one by one and in id order, the file's live artifacts (archive copies excepted) that are eligible.
    bool convergeFile(qint64 filePk, QString* err = nullptr);
    // convergeFile for each file of the task in id order; the first failure stops.
    bool convergeTask(qint64 taskPk, QString* err = nullptr);

    // Processing leases: "CL" + 32 upper-case hex digits. Acquire renews the owner's lease in force (never
    // shortening it) or inserts a new one; artifact 0 or below means the whole object. A new download lease of the
    // front proxy ("download", "nginx_download") is inserted by the synced-later write group (db/vyrn_log_sync.h):
    // there for every connection when the call returns, on the disk within the log-sync window.
    QString acquireLease(qint64 contentObjectId, qint64 artifactId, qint64 tenantId, const QString& corpId,
                         const QString& leaseType, const QString& ownerType, const QString& ownerKey, int ttlSeconds,
                         QString* err = nullptr);
    // Sets the expiry to now + ttl (may shorten); "processing_lease_not_active" unless the lease is still active.
    bool renewLease(const QString& leaseId, int ttlSeconds, QString* err = nullptr);
    // Releasing a lease that is not active, or unknown, succeeds and changes nothing. A lease on a whole object may
    // have kept back the reclaim of chunks released meanwhile: once it ends they go at once, unless something else
    // still protects them (the cleanup pass takes those); that reclaim only warns and never fails the release.
    bool releaseLease(const QString& leaseId, const QString& reason, QString* err = nullptr);
    // releaseLease for a download lease of the front proxy, written the way its row was (see acquireLease).
    bool releaseFrontDownloadLease(const QString& leaseId, const QString& reason, QString* err = nullptr);
    bool releaseOwnerLeases(const QString& ownerType, const QString& ownerKey, const QString& reason,
                            QString* err = nullptr);
    // A lease taken for work of this server process (a finalize run, a decryption job, an archive copy, a stream the
    // server writes itself) records this node and the process. At start-up: every active, unexpired lease whose
    // holder is an earlier process of this node (ended, or its pid held by a younger process now) becomes
    // "released" with the reason "owner_process_gone". Live holders, other nodes' and leases without a holder are
    // left. *released gets the lease ids; released chunks that such a lease kept back go as for releaseLease.
    // "processing_lease_owner_lookup_failed:%1", "processing_lease_owner_release_failed:%1".
    bool releaseLeasesOfEndedProcesses(QStringList* released, QString* err = nullptr);

    // Whether the artifact's bytes may be reclaimed now. A pure read on the service's connection: every failure
    // becomes a reason, a failed count never counts as zero. Its statements are prepared once per connection.
    ContentReclaimCheck evaluateReclaim(qint64 artifactId);
    // Frees the artifact's stored bytes when nothing protects them: evaluate (and compare with a plan when one is
    // given), mark "deleting" under the evaluated version, act outside any transaction, then "deleted" (or
    // "failed"). True when the call finished, whether or not it reclaimed (check->eligible says which); false
    // with the code in *err, the check untouched. A full plan (version, type and digest) also finishes or rolls
    // back a delete of that plan left "deleting" at plannedVersion + 1. tenantId <= 0: any tenant.
    bool reclaimArtifact(qint64 artifactId, const QString& runId, ContentReclaimCheck* check, QString* err,
                         qint64 tenantId, int plannedVersion, const QString& plannedType,
                         const QString& plannedLocatorDigest);
    // The physical step for check.artifactId: removes the file or the chunk tree, or clears the approval
    // attachment's stored content. A target outside the managed roots is never touched.
    bool executeReclaimAction(const ContentReclaimCheck& check, QString* err = nullptr);
    // The absolute path the artifact's bytes live at, inside its root; empty when there is none.
    QString resolveReclaimTarget(qint64 artifactId, QString* artifactType = nullptr, QString* reclaimAction = nullptr);
    // One maintenance_cleanup_item row per (run, artifact); a later record replaces all but the first created_at.
    bool recordCleanupItem(const QString& runId, const ContentReclaimCheck& check, const QString& executionStatus,
                           const QString& executionError, QString* err = nullptr);
    // A bounded, resumable cleanup pass over the live artifacts of a scope (tenant 0: the whole node), in mode
    // "dry_run" or "execute". Empty when the run could not start (*err says why); otherwise its result, also when
    // it ended "failed".
    QJsonObject runCleanup(const QString& mode, int pageSize, int maxPages, const QString& actor, qint64 tenantId,
                           const QString& corpId, QString* err);

    // A usable copy of the file's content: complete, inside its root and a regular file on disk now. The first of
    // the types that has one wins, the newest row within a type. True whenever the lookup ran; `found` says more.
    bool resolveArtifact(qint64 filePk, const QStringList& artifactTypes, ContentArtifactResolution* out,
                         QString* err = nullptr);
    // The same lookup for each of the types at once: (*out)[i] is the newest usable copy of artifactTypes[i]
    // (found false when it has none). True whenever the lookup ran.
    bool resolveArtifactsByType(qint64 filePk, const QStringList& artifactTypes, QList<ContentArtifactResolution>* out,
                                QString* err = nullptr);

    // Storage inventory of one tenant and corp: registers the task files' and archive records' copies found on
    // disk, checks every live artifact against the disk (correcting its size and error code) and records the
    // tenant's files that no artifact accounts for. The summary of the "ready" scan, or empty with the code in *err
    // (the scan row then ends "failed" when one was written). The actor is accepted and not recorded.
    QJsonObject runInventoryScan(qint64 tenantId, const QString& corpId, const QString& actor, QString* err = nullptr);
    // One entry of a scan, inserted; a second write at the same (scan, role, locator) merges into it: the same
    // artifact takes the new classification and reason, another one turns the entry into a shared-locator conflict.
    // An artifact id of 0 or below stores NULL; negative sizes and counts store 0, an mtime <= 0 stores NULL.
    bool upsertInventoryEntry(const QString& scanId, const QString& corpId, qint64 tenantId, const QString& volumeRole,
                              const QString& relativeLocator, const QString& locatorDigest, qint64 artifactId,
                              const QString& classification, qint64 physicalSize, qint64 fileCount,
                              const QString& protectedReason, qint64 observedMtime, QString* err = nullptr);

    // Cleanup plans: a frozen list of what could be reclaimed in a scope (tenant 0 with an empty corp: the whole
    // node), built in pages of artifact ids up to a high-water id fixed at creation, then executed item by item
    // against a revalidation. Every operation answers the plan's JSON, or empty with the code in *err.
    QJsonObject buildCleanupPlan(const QString& origin, int pageSize, int maxPages, const QString& actor,
                                 qint64 tenantId, const QString& corpId, QString* err = nullptr);
    // The plan of the scope with that id, or the scope's newest plan when the id is blank.
    QJsonObject readCleanupPlan(const QString& planId, qint64 tenantId, const QString& corpId, QString* err = nullptr);
    // Summarises a plan whose walk is complete: "ready" with candidates, "completed" without.
    bool markCleanupPlanReady(const QString& planId, QString* err = nullptr);
    // Deletes what a "ready" (or "executing") plan planned, in pages, each candidate revalidated first. Executions
    // in one process never overlap.
    QJsonObject executeCleanupPlan(const QString& planId, int pageSize, int maxPages, const QString& actor,
                                   qint64 tenantId, const QString& corpId, QString* err = nullptr);

    const QString& dataRoot() const { return dataRoot_; }

private:
    bool writeArtifact(qint64 contentObjectId, const QString& corpId, qint64 tenantId, qint64 filePk,
                       const QString& artifactType, const QString& relativePath, const QString& externalPath,
                       const QString& volumeRole, qint64 physicalSize, const QString& sha256,
                       const QString& manifestState, const QString& state, bool soleRetrySource, qint64* artifactId,
                       QString* err);
    bool checkedRelativeLocator(const QString& relativePath, const QString& externalPath, QString* normalized,
                                QString* err) const;
    bool writeSenderReference(const TaskFileContent& file, qint64 expiresAt, qint64 updatedAt, QString* err);
    bool writeReceiverReferences(const TaskFileContent& file, qint64 expiresAt, qint64 updatedAt, QString* err);
    bool writeReference(qint64 contentObjectId, const QString& corpId, qint64 tenantId, const QString& referenceType,
                        const QString& referenceKey, const QVariant& ownerUserId, const QVariant& taskPk,
                        const QVariant& filePk, bool active, qint64 expiresAt, const QJsonObject& policySnapshot,
                        qint64 updatedAt, QString* err);
    // Reclaims, one by one, the artifacts whose ids the selection (binding the one key: a file or an object)
    // lists.
    bool convergeArtifacts(qint64 key, const char* selection, QString* err);
    void reclaimReleasedChunks(qint64 contentObjectId);
    // The release itself; `syncedLater` writes it through the synced-later write group.
    bool releaseLeaseRow(const QString& leaseId, const QString& reason, bool syncedLater, QString* err);
    bool addReferenceToFile(qint64 filePk, const QString& referenceType, const QString& referenceKey,
                            const QVariant& owner, qint64 expiresAt, const QJsonObject& policySnapshot, QString* err);

    QString nodeId_;
    QString dataRoot_;
    QString archiveRoot_;
    QSqlDatabase db;
};

// Releases its processing lease with "scope_finished" when destroyed (an empty id releases nothing).
class ProcessingLeaseGuard {
public:
    ProcessingLeaseGuard(VyrnContentLedgerService* ledger, QString leaseId)
        : ledger_(ledger), leaseId_(std::move(leaseId))
    {
    }
    ~ProcessingLeaseGuard()
    {
        if (ledger_ && !leaseId_.isEmpty())
            ledger_->releaseLease(leaseId_, QStringLiteral("scope_finished"));
    }
    ProcessingLeaseGuard(const ProcessingLeaseGuard&) = delete;
    ProcessingLeaseGuard& operator=(const ProcessingLeaseGuard&) = delete;

private:
    VyrnContentLedgerService* ledger_;
    QString leaseId_;
};

// The comparison key of a locator: the external path when not blank, else the data root joined with the relative
// path; absolute, clean and case-folded, so two spellings of one file give one key. Empty when neither is given.
QString artifactLocatorKey(const VyrnContentLedgerService& service, const QString& relativePath,
                           const QString& externalPath);
// The final status of a cleanup plan item whose check is not eligible: "stale" when a reason says the artifact
// changed since the plan, else "protected".
QString cleanupItemStatusForCheck(const ContentReclaimCheck& check);
// Tests: called by a plan execution after a page's mark committed, before anything is deleted; answering false
// stops the call there as a crash would ("cleanup_plan_stopped_for_testing").
void setCleanupPlanStepHookForTesting(std::function<bool(const QString& planId)> hook);
// Compact JSON text of an array, or of the value's object for anything else ("{}" for a scalar).
QString compactJsonValueText(const QJsonValue& value);
// A fresh ledger identity: the prefix and the 32 upper-case hex digits of a random UUID.
QString newContentLedgerId(const QString& prefix);

// Removes the directories left empty above a deleted path, up to but never including the root.
void pruneEmptyParentDirectories(const QString& deletedPath, const QString& root);
// The shared writer's begin (beginImmediateTransaction), tried up to 6 times while the database is busy, sleeping
// 50 to 250 ms between attempts through `sleepMs`. On failure *err holds the formatted database error text.
bool beginLedgerTransaction(QSqlDatabase& db, QString* err);
bool beginLedgerTransaction(QSqlDatabase& db, QString* err, const std::function<void(int)>& sleepMs);
// The statements the reclaim evaluation runs, for checks of their query plans.
QStringList reclaimEvaluationStatements();

// The clock of the reclaim evaluation, the reclaim, the windows and the cleanup runs (Unix seconds).
qint64 contentLedgerNow();
// Tests: a non-zero value freezes the clock of the reclaim evaluation, the reclaim and the cleanup runs at that
// Unix time; 0 returns to the system clock.
void setContentLedgerClockForTesting(qint64 unixSeconds);
// Tests: called by a reclaim at "evaluated" (before the mark) and "marked" (before the physical step); answering
// false stops the reclaim there, as a crash would, and the call returns false with "reclaim_stopped_for_testing".
void setReclaimStepHookForTesting(std::function<bool(const QString& step, qint64 artifactId)> hook);
