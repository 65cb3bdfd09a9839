// The state transitions of send tasks and their files, extract policies, workspaces and library files, and the
// transaction frame they share: each transition runs in the savepoint "vyrn_lifecycle" on the caller's connection
// (nested in the caller's transaction, or inside a transaction of its own that takes the write lock first), moves
// rows only through guarded UPDATEs and records its events. Callers never write these state columns themselves.
#pragma once

#include "db/vyrn_db_write_step.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// ---------------------------------------------------------------------------------------------------------------
// The transaction frame

// Scope guard of one transition's savepoint. Destroying it while active rolls the savepoint back, so every early
// return undoes that transition's partial writes and nothing of the caller's. A transition called outside any
// transaction owns one, begun with the write lock taken (see db/vyrn_db_write_step.h).
struct SavepointGuard {
    VyrnWriteStep step;

    bool active() const { return step.isActive(); }
};

// "SAVEPOINT <name>", after the write begin (retried while busy) when the connection holds no transaction; on
// failure "<failureCode>:<db text>".
bool beginSavepoint(SavepointGuard& guard, const QSqlDatabase& db, const QString& name, const QString& failureCode,
                    QString* err = nullptr);
// "RELEASE SAVEPOINT <name>", and the commit of a transaction the guard began (true at once when not active); on
// failure "<failureCode>:<db text>" and the savepoint is rolled back.
bool releaseSavepoint(SavepointGuard& guard, const QString& failureCode, QString* err = nullptr);
// "ROLLBACK TO" then "RELEASE" when active (or the rollback of a transaction the guard began), results ignored.
void rollbackSavepoint(SavepointGuard& guard);

// One task_event row selected from the task row: "task_event_insert_failed:%1", or "task_event_missing_task" when
// the task does not exist. A file pk of 0 or less records no file; empty texts are stored as NULL.
bool insertLifecycleTaskEvent(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& eventType,
                              const QString& fromState, const QString& toState, const QString& reasonCode,
                              const QString& message, QString* err = nullptr);
// The task pk of a task_file row; 0 when there is none or the query fails.
qint64 taskPkOfFile(const QSqlDatabase& db, qint64 filePk);

// Shared side effects of the ending transitions, each in the caller's savepoint. Matching no row is no error.
// "object_storage_delivery_cancel_failed:%1"
bool requestObjectDeliveryCancel(const QSqlDatabase& db, qint64 taskPk, QString* err = nullptr);
// "task_reservation_release_failed:%1", "task_account_quota_reservation_release_failed:%1"
bool releaseTaskReservations(const QSqlDatabase& db, qint64 taskPk, const QString& reason, QString* err = nullptr);
// "task_content_reference_revoke_failed:%1", then whatever the task's account-quota reconciliation reports.
bool revokeTaskContentReferences(const QSqlDatabase& db, qint64 taskPk, const QString& reason,
                                 QString* err = nullptr);
// Active share references of the tenant whose key starts with "<keyPrefix>:" exactly.
// "file_extract_reference_revoke_failed:%1"
bool revokeShareReferences(const QSqlDatabase& db, qint64 tenantId, const QString& keyPrefix, const QString& reason,
                           qint64 now, QString* err = nullptr);
// Active group references of the tenant whose key starts with "<keyPrefix>:" exactly.
// "workspace_reference_revoke_failed:%1"
bool revokeWorkspaceReferences(const QSqlDatabase& db, qint64 tenantId, const QString& keyPrefix, qint64 now,
                               QString* err = nullptr);
// "task_terminal_error:" + the code trimmed, lower-cased, cut at its first ':', every character other than a
// letter, digit, '_' or '-' replaced by '_', "unspecified" when nothing is left, at most 120 characters.
QString terminalErrorReleaseReason(const QString& errorCode);

// Runs `operation` up to six times while it fails with a busy text ("database is locked", "database table is
// locked", "sqlite_busy" in any letter case), sleeping 50, 100, ... 300 ms after each busy failure. A non-busy
// failure returns at once. *err is left alone on success.
bool withSqliteBusyRetry(const QString& label, const std::function<bool(QString*)>& operation, QString* err);
bool withSqliteBusyRetry(const QString& label, const std::function<bool(QString*)>& operation, QString* err,
                         const std::function<void(int)>& sleepMs);
// Tests: replaces, process-wide, the sleep that the busy retry of the transitions uses; empty restores it.
void setLifecycleBusySleepForTesting(const std::function<void(int)>& sleepMs);

// The access entry keys "group:<workspace>:<resource id>" of every resource of the workspace, in ascending
// resource id; *keys is emptied first. "workspace_download_entry_lookup_failed:%1"
bool workspaceReferenceKeys(const QSqlDatabase& db, qint64 tenantId, const QString& workspaceId, QStringList* keys,
                            QString* err = nullptr);

// 409 when the text contains "_state_conflict" (case-sensitive, anywhere), else the fallback; an absent text gives
// the fallback.
void setStateConflictStatus(const QString* errorText, int* status, int fallback);
int stateConflictStatus(const QString& errorText, int fallback);

// ---------------------------------------------------------------------------------------------------------------
// The service

// Built on the stack from the caller's connection, used for one operation, dropped. Every operation returns
// false with one code in *err (may be null) and leaves nothing of its own writes behind when it fails.
class VyrnLifecycleService {
public:
    explicit VyrnLifecycleService(const QSqlDatabase& db);

    // Upload and finalize.
    bool markChunkReceived(qint64 taskPk, qint64 filePk, const QByteArray& chunkBitmap, int receivedCount,
                           bool allChunksReceived, QString* err = nullptr) const;
    bool markManifestCommitted(long long taskPk, long long filePk, QString* err = nullptr) const;
    // The claim records nodeId and this process as its holder (none when nodeId is empty).
    bool claimFileFinalize(qint64 filePk, const QString& nodeId, bool* claimed, QString* err = nullptr) const;
    bool markFileCryptoStarted(qint64 filePk, QString* err = nullptr) const;
    bool markFileFinalized(long long filePk, const QString& fileStage, const QString& serverSha256,
                           QString* err = nullptr) const;
    bool markTaskAfterAllFilesFinalized(long long taskPk, const QString& localNodeId, const QString& srcNode,
                                        const QString& dstNode, const QString& dstType, const QString& taskStage,
                                        const QString& approvalStatus, const QString& fileStage,
                                        QString* err = nullptr) const;
    bool markFileAndTaskError(long long taskPk, long long filePk, const QString& errorCode,
                              QString* err = nullptr) const;

    // Node-to-node transfer.
    bool markXferRequestAccepted(qint64 taskPk, QString* err = nullptr) const;
    bool markXferAcknowledged(qint64 taskPk, QString* err = nullptr) const;
    bool markReceiveAcknowledged(qint64 taskPk, QString* err = nullptr) const;
    bool scheduleXferRetry(qint64 taskPk, qint64 nextRetryAt, const QString& errorCode, int maxRetryCount,
                           QString* err = nullptr) const;
    bool clearXferRetry(long long taskPk, QString* err = nullptr) const;
    bool markTaskDeliveryFailed(long long taskPk, const QString& errorCode, QString* err = nullptr) const;
    // A pull held back while its peer cannot be reached: the next try and the error on a live "W"/"R" task, the
    // status and the retry count kept. `starts`: the wait begins now (event "task.xfer_peer_wait"). Codes
    // "xfer_peer_wait_update_failed:%1", "xfer_peer_wait_state_conflict" and the savepoint's.
    bool recordXferPeerWait(qint64 taskPk, qint64 nextRetryAt, const QString& errorCode, bool starts,
                            QString* err = nullptr) const;
    // The receiving node gave the transfer up: a live "W"/"R" send task becomes "E" with the code, its offer is
    // forgotten (a retry offers it anew) and its reservations are given back; its content stays. Event
    // "task.xfer_peer_failed". Codes "xfer_peer_failed_update_failed:%1", "xfer_peer_failed_state_conflict".
    bool markXferPeerFailed(qint64 taskPk, const QString& errorCode, QString* err = nullptr) const;
    // The sending node offers a received task again that was given up ("E", not cancelled): back to "W" with its
    // retries cleared and its failed files waiting again; the chunks it holds stay. Event "task.xfer_resumed".
    // Codes "xfer_resume_update_failed:%1", "xfer_resume_state_conflict".
    bool resumeXferReceive(qint64 taskPk, QString* err = nullptr) const;

    // Approval outcomes. `now` is the caller's clock (Unix seconds).
    bool activateSendTask(qint64 taskPk, const QString& localNodeId, const QString& srcNode, const QString& dstNode,
                          const QString& dstType, const QString& taskStage, const QString& firstFileStage,
                          qint64 now, QString* err = nullptr) const;
    bool rejectSendTask(qint64 taskPk, qint64 now, QString* err = nullptr) const;
    bool cancelSendTaskApproval(qint64 taskPk, qint64 now, QString* err = nullptr) const;
    bool cancelTaskAfterApprovalFailure(qint64 taskPk, QString* err = nullptr) const;

    // Cancel, delete and manual retry.
    bool cancelTask(qint64 taskPk, QString* err = nullptr) const;
    bool deleteTask(qint64 taskPk, QString* err = nullptr) const;
    bool retryTask(qint64 taskPk, const QString& expectedReservationId, const QString& newReservationId,
                   const QString& pendingOwnerKey, qint64 reservationExpiresAt, QString* err = nullptr) const;
    bool retryTask(qint64 taskPk, QString* err = nullptr) const;

    // Approval outcomes of file extract policies. Rejection and cancellation withdraw the policy's share
    // references and, once released, end the downloads open under "share:<policyId>". `now`: the caller's clock.
    bool activateFileExtract(qint64 tenantId, const QString& policyId, qint64 now, QString* err = nullptr) const;
    bool rejectFileExtract(qint64 tenantId, const QString& policyId, qint64 now, QString* err = nullptr) const;
    bool cancelFileExtract(qint64 tenantId, const QString& policyId, qint64 now, QString* err = nullptr) const;

    // Workspaces and their members. Rejection, cancellation and closing deactivate the workspace's group
    // references and, once released, end the downloads open under its resources' entry keys.
    bool activateWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now, QString* err = nullptr) const;
    bool rejectWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now, QString* err = nullptr) const;
    bool cancelWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now, QString* err = nullptr) const;
    bool closeWorkspace(qint64 tenantId, const QString& workspaceId, qint64 now, QString* err = nullptr) const;
    // Never a conflict: a user who is no active member is left as is.
    bool removeWorkspaceMember(qint64 tenantId, const QString& workspaceId, qint64 userId, qint64 now,
                               QString* err = nullptr) const;

    // Deletes a library file with its shares, references, reclaimable artifacts and workspace resources, and
    // records a file_library_event. A missing or already deleted file succeeds with *deletedCount 0. The count may
    // read 1 after a later step failed: act on it only after a successful return. Open downloads are not ended
    // here; the caller revokes their entry keys after its commit.
    bool deleteLibraryFile(qint64 tenantId, const QString& fileId, qint64 now, int* deletedCount = nullptr,
                           QString* err = nullptr) const;

private:
    QSqlDatabase db;
};
