// The task service: the operations behind the send-task and task-upload routes, and the small helpers the task and
// upload code shares (error texts, JSON conversions, the busy retry around SQLite writes, the visibility rule,
// party and display texts, date-time texts, a SQL filter fragment and the storage reservation guard).
//
// The service is a plain value built per request, per worker tick or per call from another service: a copy of the
// configuration and of the caller's connection handle. It never opens, closes or removes the connection, and keeps
// no state between calls.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "storage/vyrn_storage_control.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class VyrnSecurityPipelineService;
class VyrnFinalizeExpansionShare;
struct VyrnFinalizeCandidate;
struct FinalizeCommitInput;
struct FinalizeCommitOutcome;
struct CommittedUploadReopen;
class VyrnFileCryptoService;
struct VyrnCryptoFileMeta;
struct VyrnDownloadFileFacts;
struct VyrnFilePreparationState;
struct FileChannelAuthResult;
struct VyrnHttpRequest;
struct VyrnDataPlaneAuthRequest;
struct VyrnDownloadOperationIdentity;
struct VyrnFileDownloadOperation;
struct VyrnTenantScope;

// One resolved recipient of a send request.
struct SendRecipient {
    QString dst;
    QString username;
    QString dstNode;
    QString dstType;  // "user" or "object_storage"
    QString dstAddress;
    QString displayText;
    QString department;
    QString title;
    qint64 userId = 0;  // the local account; 0 for peer-node users and object storage
    // Where the display text, department and title come from: "snapshot" (this node's directory), "peer_directory"
    // (the peer's directory, asked when the send was created) or "sender" (the sender's own snapshot of a peer user,
    // kept only when the peer could not be asked; shown as given by the sender).
    QString infoSource = QStringLiteral("snapshot");
};

// One validated file of a send request.
struct SendFileSpec {
    QString fileId;
    QString name;
    qint64 size = 0;
    QString declaredSha256;
    QString hashScheme;
    QString manifestState;
    int chunkCount = 0;
    int bitmapBytes = 0;
};

class FinalFileEncryption;

class VyrnTaskService {
public:
    VyrnTaskService(const VyrnConfig& config, const QSqlDatabase& db);

    // Route operations: the reply's data on success; on failure an empty object with *err and *httpStatus set.
    // Creates a send task with its recipients and declared files, ready for chunked upload.
    QJsonObject sendAdd(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    // The caller's inbound and outbound task lists (searchTasks with the receiver or the sender view).
    QJsonObject recvSrh(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject sendSrh(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    enum class SearchView { Sender, Receiver };
    // One filtered page of a task list; read only.
    QJsonObject searchTasks(const AuthUser& user, const QJsonObject& body, SearchView view, QString* err,
                            int* httpStatus);
    // Records one acknowledged chunk of a task file (see markChunkDoneAndMaybeFinalize) and answers its progress.
    QJsonObject sendAck(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject uploadCapabilities(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject chunkManifestBatch(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject chunkManifestCommit(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    // Operations whose services are not part of this build answer "not_implemented" (500).
    QJsonObject securityPipelineSkeleton(const AuthUser& user, const QJsonObject& body, QString* err,
                                         int* httpStatus);
    QJsonObject sendCloneDeliveries(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject sendResume(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject taskCancel(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject taskRetry(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);

    // Worker steps of the finalize tick, on the tick's connection.
    // Releases the storage and the content a cancelled task still holds once it has been cancelled at least
    // minAgeSeconds (database clock): the task's file count, 0 when the task does not qualify, -1 with *err.
    int cleanupCancelledTask(qint64 taskPk, qint64 minAgeSeconds, QString* err);
    // Cleans up to 100 tasks cancelled more than an hour ago that still hold storage: the sum of the clean-ups,
    // or -1 at the first failure.
    int processCancelledTaskCleanup(QString* err);
    // Submits up to 10 tasks waiting for their approval submission; false only when the selection or a marking
    // fails.
    bool processPendingSendApprovals(QString* err);
    // Puts a task whose approval cannot be resolved into approvers into the error state and releases its
    // storage reservation; retried while the database is busy.
    bool markTaskApprovalSubmissionError(qint64 taskPk, const QString& submissionError, QString* err);

    // Chunk acknowledgement core, shared with the library upload and the node-to-node receiver: checks the stored
    // chunk against what was declared (length -1 and an empty hash: nothing declared), then records it in one
    // transaction under the manifest mutex. True also when the chunk was recorded before. A chunk whose bytes are
    // missing fails the file and its task.
    bool markChunkDoneAndMaybeFinalize(qint64 taskPk, qint64 filePk, int chunkIdx, QString* err,
                                       qint64 chunkLength = -1, const QString& chunkSha256 = QString());

    // File finalize, on a finalize worker's thread (several run side by side, each on a connection of its own; the
    // claim keeps two runs off one file). True: finalized, or nothing to do in this run (another
    // run holds the claim, a storage expansion is busy) with *err untouched. False: *err holds the code; whether
    // the file failed for good or waits for a retry depends on the step.
    bool finalizeFile(qint64 taskPk, qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& corpId,
                      const QString& taskId, const QString& fileId, QString* err = nullptr);
    // Up to 10 ready, unclaimed files, oldest first. A file refused before its claim is logged and passed over; the
    // first failure after a claim ends the pass.
    bool processPendingFinalizations(QString* err);
    // The pending selection alone: up to `limit` ready, unclaimed files whose retry and scanner wait are due, oldest
    // first. Reads only.
    bool pendingFinalizeCandidates(int limit, std::vector<VyrnFinalizeCandidate>* out, QString* err);
    // One file of that selection, when it is still ready and unclaimed (another run may have taken it since it was
    // selected: true with nothing done). False with *err when its run failed; *deferred (may be null) then tells
    // whether the file was left unclaimed for a later pass, as processPendingFinalizations passes such a file over.
    bool finalizeCandidate(const VyrnFinalizeCandidate& candidate, bool* deferred, QString* err);
    // The claims whose lease is free (its run returned without giving it back, or its holder ended), taken over and
    // run now; the end of every pending pass.
    bool takeUpReturnedClaims(QString* err) { return takeUpClaimedFiles(true, err); }
    // The runs of this service register with the running-expansion table through the share (not each on its own)
    // and check their room against the bytes of every run inside it; null (the default) registers each run alone.
    void setFinalizeExpansionShare(VyrnFinalizeExpansionShare* share) { expansionShare_ = share; }
    // Up to 10 files whose claim is free: a lease that expired or whose holder instance ended, or a claim without a
    // lease older than xfer.finalizeStaleSec. Bad chunks fail the file, otherwise the interrupted run's outputs are
    // cleaned (an encrypted output with its sidecar is kept) and it runs again.
    bool processStaleFinalizations(QString* err);
    // The pending pass's conditions for one file, claim and retry time aside; a file that is not ready is true.
    bool finalizePendingFile(qint64 taskPk, qint64 filePk, QString* err);
    // The stale pass's take-over, without the run, for claims known to be held by a process that has ended: of the
    // given files, those claimed, ready and not finished are failed for bad chunks or cleaned and let go for the
    // pending pass. *released (may be null) gets the files let go.
    bool releaseInterruptedFinalizeClaims(const QList<qint64>& filePks, QList<qint64>* released, QString* err);
    // The files, in id order, whose finalize claim is held by an instance the registry counts as ended, or, for a
    // claim without a lease, by an earlier process of this node: one that has ended, or whose pid a process younger
    // than the claim holds now. Reads only.
    bool claimedFilesOfEndedProcesses(QList<qint64>* filePks, QString* err);
    // The encryption of a plain final in two halves, so that it runs beside the file's scan. The start reads the
    // file's crypto row here and hands the rest to a thread of its own, which writes the encrypted file under a
    // temporary name and touches neither the database nor the encrypted file's place: with the sender's content key
    // for a file received with a key-service envelope of its sender, by checking a complete earlier output (sidecar
    // and both digests matching) for adoption, or afresh.
    std::unique_ptr<FinalFileEncryption> startFinalFileEncryption(qint64 filePk, const QString& srcNode,
                                                                  const QString& tenantKey, const QString& taskId,
                                                                  const QString& fileId, const QString& plainPath,
                                                                  const QString& plainSha256);
    // After the clean verdict: waits for the thread, then replaces the plain final by the encrypted file and stores
    // its metadata. *adopted (may be null) tells finalize whether the sender's key or an earlier output was used.
    bool completeFinalFileEncryption(FinalFileEncryption* encryption, qint64 filePk, const QString& plainPath,
                                     bool* adopted, QString* err);
    // Finalize support. The claimed flag tells whether this caller now owns the file's finalize.
    bool claimFileFinalize(qint64 filePk, bool* claimed, QString* err);
    // File and task to "E" with the code, then the file's failed outputs abandoned.
    bool markFileAndTaskError(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err);
    // One "file.finalize_failed" event. "finalize_failure_event_state_conflict" when the file is not the task's.
    bool recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString& reasonCode, QString* err);
    // Reopens a committed "chunk-merkle-v1" upload whose chunks went missing: true when chunks were missing and the
    // file is back in "W" (the merged final file deleted). Never reports an error; a failed probe only logs.
    bool reopenCommittedUpload(const CommittedUploadReopen& upload, const QString& reason);
    // The one transaction that records a finalized file and, after the task's last file, moves the task on.
    // Re-runnable: nothing outside the transaction happens before its commit.
    bool finalizeCommitTransaction(const FinalizeCommitInput& input, FinalizeCommitOutcome* outcome, QString* err);
    // The commit transaction's writes, inside a transaction the caller holds open on this service's connection.
    bool finalizeCommitWrites(const FinalizeCommitInput& input, FinalizeCommitOutcome* outcome, QString* err);
    // The commit of a finalize run, shared with the commits of other runs that reach theirs at the same moment: one
    // transaction and one wait for the disk for all of them (each under a savepoint of its own), or the commit
    // transaction alone, tried again while the database is busy. True once the file's records are on the disk.
    bool commitFinalizedFile(const FinalizeCommitInput& input, FinalizeCommitOutcome* outcome, QString* err);
    // Download preparation and the decrypt worker (vyrn_download_preparation.h).
    // The file's task_file_crypto row: no row is true with *found false and the outputs untouched;
    // "crypto_meta_query_failed:%1".
    bool queryCryptoMeta(qint64 filePk, VyrnCryptoFileMeta* meta, QString* cipherRelPath, bool* found,
                         QString* err) const;
    // queryCryptoMeta, with "crypto_meta_not_found" when the file has no row.
    bool loadCryptoMeta(qint64 filePk, VyrnCryptoFileMeta* meta, QString* cipherRelPath, QString* err) const;
    // Stores the file's crypto row (one savepoint, retried while the database is busy). With bindArtifact the
    // cipher file under the data root is registered as the file's cipher artifact and bound to the row, and its
    // growth over the newest earlier cipher artifact is consumed from the task's storage reservation. Nothing of
    // a failed call remains. A key-service record is audited (its key identifier only as a SHA-256).
    bool insertCryptoMeta(qint64 filePk, const QString& cipherRelPath, const VyrnCryptoFileMeta& meta, QString* err,
                          bool bindArtifact);
    // The content version key of a task file: SHA-256 of the compact "task-file-content-v1" document over the file
    // row, its crypto row and the size of its stored content file. Read only; outputs may be null. With `known`
    // (read in the same snapshot) the file row and the content copy are taken from it instead of read again, and
    // *meta holds only what the version is made of: provider, algorithm, frame size and both digests.
    bool fileContentVersion(qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& taskId,
                            const QString& fileId, QString* versionKey, VyrnCryptoFileMeta* meta,
                            QString* cipherRelPath, qint64* size, QString* err,
                            const VyrnDownloadFileFacts* known = nullptr) const;
    // The check a publication runs: the version computed anew must still give the held key, size and plain
    // digest ("prepared_artifact_version_stale"). Refers to this service: use it while the service lives.
    std::function<bool(QString*)> contentVersionCheck(qint64 filePk, const QString& srcNode, qint64 tenantId,
                                                      const QString& taskId, const QString& fileId,
                                                      const QString& versionKey, qint64 size,
                                                      const QString& plainSha256) const;
    // Whether the file can be delivered now; for an encrypted file enqueues or reuses its decrypt job. False only
    // for an error; a file that cannot be delivered is an outcome. `known`: as for fileContentVersion, read in
    // the snapshot the caller's connection is in now.
    bool prepareDownloadPlain(qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& corpId,
                              const QString& taskId, const QString& fileId, bool allowRetry,
                              VyrnFilePreparationState* state, QString* err,
                              const VyrnDownloadFileFacts* known = nullptr);
    // Whether the file can be downloaded now without a plain copy: a plain file as prepareDownloadPlain answers
    // it; an encrypted one is ready at once (streamFromCipher) when its cipher file is there with the size and
    // magic its frames must give ("file_content_unavailable" when missing, "crypto_integrity_failed" otherwise).
    // Queues no job and writes nothing.
    bool prepareDownloadStream(qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& corpId,
                               const QString& taskId, const QString& fileId, bool allowRetry,
                               VyrnFilePreparationState* state, QString* err,
                               const VyrnDownloadFileFacts* known = nullptr);
    // prepareDownloadStream for the download routes. False: cannot be delivered (an error, or a terminal outcome;
    // *reason says which). True with *ready false: pending, ask again.
    bool downloadPreparationFor(qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& corpId,
                                const QString& taskId, const QString& fileId, bool* ready, QString* reason,
                                bool* needsPreparation, VyrnFilePreparationState* state, bool allowRetry,
                                const VyrnDownloadFileFacts* known = nullptr);
    // Finalize-worker step: runs up to `limit` due decrypt jobs. The number handled, or -1 with *err when an error
    // ended the call before any was handled.
    int processPendingDownloadDecryptJobs(const QString& owner, int limit, QString* err);
    // True when the file's content key can be unwrapped on this node: the stored metadata unchanged, or, for a
    // file whose key only another node's key service wraps, with a local envelope added. While the key service
    // cannot unwrap it the row is marked "receiver_fallback_pending" and the call fails "key_service_unavailable".
    // meta and cipherRelPath (may be null) receive the metadata and the stored relative path.
    bool ensureReceiverFallbackEnvelope(qint64 filePk, const QString& taskId, const QString& fileId,
                                        VyrnCryptoFileMeta* meta, QString* cipherRelPath, QString* err);
    // Records that the local fallback key served a key-service envelope during the last decryption.
    void recordReceiverCryptoFallback(QSqlDatabase db, qint64 filePk, qint64 tenantId, const QString& taskId,
                                      const QString& fileId, const VyrnCryptoFileMeta& meta,
                                      const VyrnFileCryptoService& crypto);

    // The front proxy's file-channel sub-request: parses it, reads the probe flag ("X-Vyr-Download-Probe" "1"
    // spends nothing) and the rate-limit direction, and decides.
    FileChannelAuthResult probeDownloadReady(const AuthUser& user, const VyrnHttpRequest& request);
    // May the caller put this chunk or get this file now, and where and at which rate. Every refusal is a status
    // and a code in the result; headers added before a refusal stay.
    FileChannelAuthResult authorizeChunkGateway(const AuthUser& user, const VyrnDataPlaneAuthRequest& request,
                                                bool consume, const QString& direction);

    // The transfer request body of a task for its destination node: parties, recipients, files with their
    // digests, chunking and crypto envelopes, and the files' outbound policies. Read only; on failure an empty
    // object with *err set, and no partial payload.
    QJsonObject buildXferPayload(qint64 taskPk, QString* err);
    // The front proxy's sub-request for a peer node pulling a chunk of a task sent from here: may this
    // authenticated peer read the chunk now, where does it lie and at which rate. Every refusal is a status and a
    // code in the result.
    FileChannelAuthResult authorizeXferChunkGateway(const QString& peerNodeId, const VyrnHttpRequest& request);

    // Task-file downloads (vyrn_task_download_access.cpp, vyrn_task_download_operations.cpp). Readiness is an
    // answer: the state routes report a file that cannot be downloaded with status 200 and a reason, while the
    // authorization routes refuse it with the file-channel decision's code and status.
    QJsonObject taskFileDownloadState(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    // The same answer as the reply text the route sends ({"data":{...}}, compact), written directly; empty on a
    // refusal (then *err and *httpStatus say why).
    QByteArray taskFileDownloadStateText(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus);
    QJsonObject taskFileDownloadAuthorize(const AuthUser& user, const QJsonObject& body, QString* err,
                                          int* httpStatus);
    // The checks of a download operation's file: true with a verdict in *state (ready, pending or failed); false
    // with *err on an internal failure.
    bool downloadOperationFileCheck(const AuthUser& user, const VyrnDownloadOperationIdentity& identity,
                                    bool allowRetry, VyrnFilePreparationState* state, QString* err);
    // Whether the identity's task file exists in its tenant and its task is visible to the caller; false with *err
    // when the lookup failed.
    bool downloadOperationFileVisible(const AuthUser& user, const VyrnDownloadOperationIdentity& identity,
                                      bool* visible, QString* err);
    QJsonObject taskFileDownloadOperationCreate(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* httpStatus);
    QJsonObject taskFileDownloadOperationState(const AuthUser& user, const QJsonObject& body, QString* err,
                                               int* httpStatus);
    QJsonObject taskFileDownloadOperationCancel(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* httpStatus);
    QJsonObject taskFileDownloadOperationAuthorize(const AuthUser& user, const QJsonObject& body, QString* err,
                                                   int* httpStatus);
    // False after writing a code and status 400.
    bool parseDownloadOperationRequest(const VyrnTenantScope& scope, const QJsonObject& body, bool withOperation,
                                       VyrnDownloadOperationIdentity* identity, QString* operationId,
                                       qint64* generation, QString* err, int* httpStatus) const;
    static QJsonObject downloadOperationJson(const VyrnFileDownloadOperation& operation, bool reused,
                                             const VyrnFilePreparationState* state);

    const VyrnConfig& configuration() const { return config; }
    QSqlDatabase connection() const { return db; }

    // Whether the node is an enabled peer: a configured peer with enabled true, else node_peer.enabled = 1.
    // "peer_lookup_failed:%1".
    bool isPeerEnabled(QSqlDatabase db, const QString& nodeId, QString* err) const;
    // The overseas filing rule of a send to targetNode; *filingId is read and rewritten (cleared unless the target
    // is overseas).
    bool checkOverseasFiling(QSqlDatabase db, qint64 tenantId, const QString& targetNode, QString* filingId,
                             QString* err, int* status) const;
    // The next display number of (sourceNode, tenantId) inside the caller's write transaction; 0 on failure.
    qint64 nextTaskDisplayNumber(const QString& sourceNode, qint64 tenantId, QString* err) const;
    // The stored content of a task file: the ledger's durable artifact of the first matching type, else the legacy
    // paths with artifact id 0. A ledger failure is passed through and never falls back.
    bool resolveFileContentPath(QSqlDatabase db, qint64 filePk, const QStringList& artifactTypes,
                                const QString& legacyAbsolutePath, const QString& legacyRelativePath,
                                QString* absolutePath, QString* relativePath, qint64* artifactId, QString* err) const;

private:
    void logRepeatedStaleRetry(qint64 taskPk, qint64 filePk, const QString& taskId, const QString& fileId);
    // Clears the file's finalize claim while it is ready and not finished, when the token is the claim's (empty for
    // a claim without a lease).
    bool releaseFinalizeClaim(qint64 filePk, const QString& token, QString* err);
    // The take-over and run of the free claims: of the free leases only, or also of the claims without a lease past
    // the stale age.
    bool takeUpClaimedFiles(bool leasesOnly, QString* err);
    // The claim passes to this instance when it is still free (*released false with nothing done when it is not);
    // then bad chunks fail the file (*released false); otherwise the interrupted run's outputs are removed (an
    // encrypted output with its sidecar is kept) and the claim cleared (*released true).
    bool takeOverFinalizeClaim(qint64 taskPk, qint64 filePk, const QString& srcNode, qint64 tenantId,
                               const QString& taskId, const QString& fileId, qint64 size, qint64 chunkSize,
                               int chunkCnt, bool* released, QString* err);
    bool failMissingChunkContent(qint64 taskPk, qint64 filePk, int chunkIdx, qint64 expectedLength,
                                 const QString& chunkSha256, QString* err);

    // The steps of finalizeFile, in the order it takes them, on the state of its run. A step that ends the run
    // answers finalizeFile's result; one that lets the run go on answers nothing.
    struct FinalizeRun;
    std::optional<bool> finalizeAdmitStorage(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeEnterExpansion(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeCheckRoom(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeStageArtifact(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeClaim(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeAssemble(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeCheckHash(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeScan(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeEncrypt(FinalizeRun& run, QString* err);
    std::optional<bool> finalizeCommit(FinalizeRun& run, QString* err);
    bool finalizeFollowUps(FinalizeRun& run, QString* err);
    // The roads out of a run that does not finalize its file: a storage wait before the claim, and after it a
    // failure for good, a wait for room after a full disk, a committed upload reopened.
    void finalizeWaitBeforeClaim(FinalizeRun& run, const StorageError& refusal, const QString& cause);
    void finalizeMarkFailed(FinalizeRun& run, const QString& code);
    bool finalizeFailFile(FinalizeRun& run, const QString& step, const QString& stepCode, const QString& eventCode,
                          const QString& markCode, const QString& returned, QString* err);
    bool finalizeWaitForSpace(FinalizeRun& run, const QString& step, const QString& failedCode,
                              const QString& volumeRole, QString* err);
    bool finalizeReopenUpload(FinalizeRun& run, const QString& code);

    VyrnConfig config;
    QSqlDatabase db;
    VyrnFinalizeExpansionShare* expansionShare_ = nullptr;
};

// The next display number of (sourceNode, tenantId) on the caller's connection inside its write transaction: one
// counter per source node and tenant, shared by send tasks, delivery clones and library uploads. 0 on failure with
// "bad_display_scope", "display_seq_init_failed:%1", "display_seq_update_failed:%1", "display_seq_update_conflict"
// or "display_seq_read_failed:%1".
qint64 nextTaskDisplayNumber(const QSqlDatabase& db, const QString& sourceNode, qint64 tenantId, QString* err);

// Creations whose write begin needed at least one busy retry since the process started (a load figure).
qint64 sendAddBeginRetryCount();

// ---------------------------------------------------------------------------------------------------------------
// Shared helpers

// Sets *err to the text; a null text clears it to a null string. A null err is ignored.
void assignErrorText(QString* err, const char* text);
QString jsonCompactString(const QJsonObject& object);
// The object of the text; empty for blank text, a parse failure or another JSON type. One definition, in the
// database layer (the migration steps use it too).
QJsonObject parseJsonObjectText(const QString& text);
// The member's string elements trimmed, empty ones and non-strings dropped, order kept.
QJsonArray jsonStringArray(const QJsonObject& object, const QString& key);
// A decimal string or an integral number within 64 bits; the fallback for anything else.
qint64 jsonInt64Value(const QJsonValue& value, qint64 fallback);
// The part before the first colon of the trimmed text (a colon at the start does not count).
QString errorCodeOf(const QString& err);
void rollbackTransaction(QSqlDatabase db);

// Runs a re-runnable write step while it fails with a busy error: at most 14 attempts, sleeping min(50k, 500) ms
// after the k-th busy failure, bounded by the deadline (ms since the epoch, 0 for none). Failure leaves the last
// attempt's error text, or "<label>:database is locked" when the deadline left no attempt.
bool retryOnSqliteBusy(const QString& label, const std::function<bool(QString*)>& step, QString* err,
                       qint64 deadlineMs);
// The same with the sleep and the clock supplied (tests).
bool retryOnSqliteBusy(const QString& label, const std::function<bool(QString*)>& step, QString* err,
                       qint64 deadlineMs, const std::function<void(int)>& sleepMs,
                       const std::function<qint64()>& nowMs);

// The caller's task file for an upload call, found by tenant, task id and file id: "upload_file_query_failed:%1"
// (500), "not_found" (404), "forbidden" (403) unless the role is exactly "admin" or the caller created the task,
// "state_conflict" (409) for a cancelled task or a cancelled or failed file. taskPk may be null.
bool findUploadFile(const QSqlDatabase& db, const AuthUser& user, const QString& taskId, const QString& fileId,
                    qint64* taskPk, qint64* filePk, QString* err, int* status);

// Whether the caller may see the task: the exact role "admin", its creator, the destination user when the task's
// destination node is this node, or a recipient row of the caller's name on this node. A failed query is no row.
bool isTaskVisibleToUser(QSqlDatabase db, qint64 taskPk, qint64 tenantId, qint64 creatorUserId, const QString& dstUser,
                         const QString& dstNode, const QString& nodeId, const AuthUser& user);

// The task id of a download request: "taskId" as text or number, else "id" (an empty "taskId" text stays empty).
QString downloadRequestTaskId(const QJsonObject& body);

// "yyyy-MM-dd HH:mm:ss" in local time.
QString formatEpochSeconds(qint64 seconds);
// Four local formats, then ISO 8601; 0 for anything else.
qint64 parseDateTimeText(const QString& text);
QString userAtNode(const QString& user, const QString& node);
QString partyAddressText(const QString& partyType, const QString& explicitText, const QString& address,
                         const QString& node);
// "display（username）" with full-width parentheses; one of them when the other is empty or both are equal.
QString displayNameWithUsername(const QString& username, const QString& displayName);
QString userDisplayText(QSqlDatabase db, qint64 tenantId, const QString& username);
QString taskReceiverParty(const QString& dstType, const QString& dstAddress, const QString& dstDisplayText);
QString recipientsDisplaySummary(const QJsonArray& recipients);
// "(first=? AND second=?)" for a value user@node, else "first=?"; the binds follow.
void sqlColumnPairFilter(QStringList* clauses, QList<QVariant>* binds, const QString& firstColumn,
                         const QString& secondColumn, const QString& value);

// Send-request helpers shared with delivery cloning.
bool checkTenantNodeVisible(QSqlDatabase db, const VyrnConfig& config, qint64 tenantId, const QString& nodeId,
                            QString* err);
QJsonObject lookupUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString& username);
QJsonObject recipientSnapshotsFromPayload(const QJsonObject& body, const QString& username, const QString& node);
// The answer's name for a recipient's stored information source: "directory" (this node's), "peer_directory",
// "sender" (given by the sender, the peer not asked); empty when not recorded.
QString recipientDisplayTextSource(const QString& storedSource);
QJsonArray recipientSnapshotJson(const QList<SendRecipient>& recipients);
QJsonArray recipientEntryJson(const QList<SendRecipient>& recipients);
QJsonArray approverUsernamesJson(const QJsonObject& body);
// One visibility row (ON CONFLICT DO NOTHING); a user id <= 0 or another side writes nothing and succeeds.
bool insertTaskUserVisibility(QSqlDatabase db, const QString& corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                              const QString& side, qint64 now, QString* err);

// ---------------------------------------------------------------------------------------------------------------
// Task views shared by the lists and the transfer payload. Read only; a non-empty *err means the result is unusable.

QJsonArray taskRecipientsJson(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString* err);
QJsonArray taskFileListJson(const VyrnTaskService& service, qint64 taskPk, QString* err);
// The same with a pipeline service the caller keeps across the rows of a list.
QJsonArray taskFileListJson(const VyrnTaskService& service, qint64 taskPk, QString* err,
                            const VyrnSecurityPipelineService& pipeline);
// The file's own policy row before the task-wide one, newest first; {} when there is none.
QJsonObject taskFileOutboundPolicyJson(QSqlDatabase db, qint64 taskPk, const QString& fileId, QString* err);
QJsonObject uploadProgressSummary(const QJsonArray& fileList, bool senderView, const QString& taskStage,
                                  const QString& taskStatus);
// Condenses the files' security pipeline summaries into one completion object; never fails.
QJsonObject taskSecurityFlowJson(const QJsonArray& fileList, qint64 declaredFileCount);
// The task's retry fields with its newest task-level transfer diagnostic row; a failed read is no row.
QJsonObject xferDiagnosticJson(QSqlDatabase db, qint64 taskPk, int retryCount, const QVariant& nextRetryAt,
                               const QString& errorCode);
// Hides error codes about key services, content keys and encryption behind "file_processing_unavailable".
QJsonObject taskFailureReason(const QJsonObject& diagnostic);

// True when the code before the first ':' is one of the seven approval configuration codes.
bool isApprovalConfigurationError(const QString& errorText);
// Withdraws a pending approval request for a cancelled task inside the caller's transaction.
bool cancelTaskApprovalRequest(QSqlDatabase db, qint64 tenantId, const QString& requestId, qint64 actorUserId,
                               qint64 now, QString* err);

// The reservation a failed task's retry takes, worked out from the reservation the task holds.
struct TaskRetryReservation {
    QString reservationId;
    QString operationType;  // shared by every row of the held reservation
    bool releaseOld = false;  // a row of the held reservation is still active
    bool crossNodeReceive = false;
    StorageRequirements requirements;
};
// Checks that the held reservation's rows agree with the task and its files and derives the new requirements:
// per held role its remaining bytes, inodes at least the fresh figure and the role's floor. Every refusal is
// "storage_metadata_unavailable", with ":<db text>" when a query failed.
bool prepareTaskRetryReservation(QSqlDatabase db, qint64 taskPk, qint64 tenantId, const QString& taskId,
                                 qint64 totalSize, int fileCnt, bool uploadDaysValid, TaskRetryReservation* plan,
                                 QString* err);

// Releases its storage reservation with "operation_rolled_back" when destroyed uncommitted.
class StorageReservationGuard {
public:
    StorageReservationGuard(VyrnStorageControlService* service, QString reservationId)
        : service_(service), reservationId_(std::move(reservationId))
    {
    }
    ~StorageReservationGuard();
    StorageReservationGuard(const StorageReservationGuard&) = delete;
    StorageReservationGuard& operator=(const StorageReservationGuard&) = delete;
    void markCommitted() { committed_ = true; }

private:
    VyrnStorageControlService* service_;
    QString reservationId_;
    bool committed_ = false;
};
