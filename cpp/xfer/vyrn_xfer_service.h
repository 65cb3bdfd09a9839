// Node-to-node transfer: the service value object and the bookkeeping every transfer step shares.
//
// xfer_diagnostic holds one task-level row per transfer task (file_pk NULL) and one row per file of a received
// transfer: the last visible state and error for administrators, and the claim (owner, start, expiry) that keeps
// two workers, or two server processes on one database, off the same task or file. Claims last 180 s, are taken in
// a transaction of their own and renewed at most every 30 s while a long download runs.
//
// Retries come in three kinds: the counted retry (a failed attempt; the task fails after xfer.maxRetryCount), the
// prerequisite wait (a rate-limit refusal pauses the task's chunk pulls; counts nothing) and the storage wait (a
// growing back-off while capacity is short, ending the transfer at the task's capacity-wait deadline).
//
// Operations return false with a code in *err (nothing written when err is null); a code ending in ":<text>"
// carries the database driver's text.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_crypto_file_meta.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
class QObject;
QT_END_NAMESPACE

struct StorageError;
class SecureBytes;

// The transfer worker's connections to peers' file channels, kept across ticks (chunk downloads reuse them).
class VyrnPeerConnectionPool;

// One chunk the receiving node has to pull.
struct VyrnChunkPullJob {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    int chunkIdx = 0;
    qint64 chunkLength = 0;
    // The file's next missing chunk after this one, -1 when none: its request may go out as soon as this chunk's
    // body is in, so that the peer sends it while this one is recorded.
    int nextChunkIdx = -1;
};

// How long a claim lasts without renewal, and how often a running download renews it.
inline constexpr qint64 kXferClaimSeconds = 180;
inline constexpr qint64 kXferClaimRenewSeconds = 30;
// The longest delay of a counted retry.
inline constexpr qint64 kXferRetryDelayCapSeconds = 86400;
// Error codes are stored with at most this many characters.
inline constexpr int kXferErrorCodeMaxChars = 128;

// Route paths on a peer, appended to its API base.
inline constexpr char kXferRequestPath[] = "/api/v2/nodes-routing/node-transfer-requests/mutate";
inline constexpr char kXferAckPath[] = "/api/v2/nodes-routing/node-transfer-requests/acknowledge";
// What a transfer request and its acceptance must both list.
inline constexpr char kStorageAdmissionCapability[] = "storage_admission_v1";
inline constexpr char kAccountQuotaCapability[] = "account_quota_v1";
// Due tasks offered per sending pass, and how long one post may take.
inline constexpr int kXferSendBatch = 20;
inline constexpr int kXferPostTimeoutMs = 10000;
// Outbound policy entries one request may carry.
inline constexpr int kXferMaxPolicies = 200;

class VyrnXferService {
public:
  // The worker passes its connection pool; request handlers pass none (a download then opens its own connection).
  VyrnXferService(const VyrnConfig& config, const QSqlDatabase& db, VyrnPeerConnectionPool* peerConnections = nullptr);

  // ---- Receiving a transfer request ---------------------------------------------------------------------------

  // Checks a peer's transfer request, reserves account quota and storage for the whole task, and creates the
  // receive task (task, recipient, files with empty bitmaps, frozen plans, crypto rows, ledger entries,
  // policies, chunk directories) in one write transaction. A repeated request for a known transfer is answered
  // from the stored task. Nothing of a refused request remains, and its reservations are released.
  QJsonObject xferReq(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status);
  // The sending side of a peer's acknowledgement: the send task addressed to that peer finished ("F" with its
  // acknowledgement time), its recipients' download window on the peer opened, its content converged and its
  // archive queued. A repeat changes no state ("existing" true) but opens the window again.
  QJsonObject xferAck(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status);

  // The active user of the tenant with that name: its id, or 0 with "dst_user_not_found" or
  // "user_lookup_failed:%1".
  qint64 destinationUserId(qint64 tenantId, const QString& username, QString* err = nullptr) const;
  // The chunk directory of every file entry, with missing parents; "xfer_chunk_dir_create_failed" (the path only
  // in the log), or "target_storage_space_insufficient" (this thread's last storage error) when the data volume
  // had no room.
  bool createReceiveChunkDirs(const QString& srcNode, qint64 tenantId, const QString& taskId,
                              const QJsonArray& fileList, QString* err = nullptr) const;

  // A file entry's crypto envelope turned into crypto metadata and the sender's cipher path; false (outputs
  // untouched, no code) when any rule of the envelope is broken.
  static bool parseCryptoEnvelope(const QJsonObject& envelope, VyrnCryptoFileMeta* meta, QString* cipherRelPath);
  // How this node will come by the file's content key later: the key-service envelope alone, a local wrap under
  // this node's master key, or a pending state. False only when the bulk provider, the master key or the local
  // wrap fails (their code in *err).
  bool resolveReceiverCrypto(const QString& taskId, const QString& fileId, VyrnCryptoFileMeta* meta,
                             QString* err) const;

  // ---- Sending transfer requests -------------------------------------------------------------------------------

  // Offers up to 20 due send tasks, by id, to their peer nodes and records each answer on the task. A task whose
  // request cannot be built gets its own retry (or, for an infected file, its delivery failure) and the pass goes
  // on. The number of accepted requests, or -1 when a database, claim or lifecycle error stopped the pass.
  int sendPendingTransferRequests(QString* err);
  // The first enabled configured peer of that id, overridden by its node_peer row (a row that is not enabled
  // hides the peer). A pinned peer's certificate path is the managed peer certificate file when that exists.
  bool lookupPeer(const QString& nodeId, PeerNodeConfig* out) const;
  // Posts the body to the peer over the node channel with a fresh manager and a 10 s limit. *reply gets the
  // reply object once the reply passed the peer check, whatever its status. True for an accepted 2xx reply.
  bool postJsonToPeer(const PeerNodeConfig& peer, const QJsonObject& body, QJsonObject* reply, QString* err) const;
  // The same with the body's JSON text.
  bool postJsonToPeer(const PeerNodeConfig& peer, const QByteArray& body, QJsonObject* reply, QString* err) const;

  // ---- Chunk pulls and acknowledgements of received transfers ---------------------------------------------------

  // Claims up to 20 due receive files that miss chunks, by task then file, and answers at most `limit` (below 1:
  // 1) of their missing chunks in pull order. A failed claim step answers an empty list with its code.
  QList<VyrnChunkPullJob> claimMissingChunks(int limit, QString* err);
  // Checks the chunk against the task's storage reservation (refreshing it, or putting the task into a storage
  // wait: "storage_wait_scheduled"), downloads it from the sending node and records it: retries cleared, bit
  // set, the file row "chunk_pulled".
  bool pullClaimedChunk(const VyrnChunkPullJob& job, QString* err);
  // Fetches one chunk from the peer's file channel into targetPath, paced by the tenant's byte rate. The bytes go
  // to a temporary file beside the target that replaces it only when exactly chunkLength bytes arrived; every
  // failure leaves the target as it was and no temporary file. With a kept connection, no byte policy and
  // nextChunkIdx set, the request for that chunk goes out on the connection once this one arrived whole; the
  // download that asks for exactly that chunk next reads its answer, any other closes the connection.
  bool downloadChunkFromPeer(const PeerNodeConfig& peer, qint64 tenantId, qint64 taskPk, qint64 filePk,
                             const QString& corpId, const QString& taskId, const QString& fileId, int chunkIdx,
                             qint64 chunkLength, const QString& targetPath, QString* err, int nextChunkIdx = -1);
  // Posts the acknowledgement of up to 20 finished, unacknowledged receive tasks to their sending nodes; a refusal
  // or failure is a counted retry of the task. The number acknowledged, or -1 when a step failed.
  int ackFinishedReceiveTasks(QString* err);

  // ---- A peer that cannot be reached ----------------------------------------------------------------------------

  // Whether a failed pull says that the sending node could not be reached (no answer, a time-out, a connection
  // that broke, a front whose server is away) rather than that it refused.
  static bool isPeerUnreachableError(const QString& code);
  // A pull that could not reach its peer. While the task has waited for the peer less than xfer.peerWaitSec the
  // try counts nothing: the task keeps its status, is tried again after xfer.retryDelaySec, and its task and file
  // rows show "waiting_for_peer" (the wait's start logged once, and kept as the task's event
  // "task.xfer_peer_wait"). After that the failures are the counted retries they always were.
  bool schedulePeerWait(const VyrnChunkPullJob& job, const QString& errorCode, QString* err = nullptr) const;
  // When the task's present wait for its peer began (Unix seconds), 0 when it is not waiting: the last start of a
  // wait that no pulled chunk, retry or resumption has ended since.
  qint64 peerWaitSince(qint64 taskPk, QString* err = nullptr) const;

  // The receiving side: tells the sending node of each received task that has failed ("E") and not been reported
  // yet, over the acknowledgement route with the status "E" and the task's code. A node that cannot be reached is
  // told later; an answer of any kind settles it. The number reported, or -1 when a step failed.
  int reportFailedReceiveTasks(QString* err);
  // The sending side: asks the receiving node, every xfer.peerCheckSec, about each offer it accepted and has not
  // finished. A receiver that gave the task up fails the send task; one that finished it finishes it here too (its
  // acknowledgement may have run out of tries); one that cannot be reached shows as "waiting_for_peer". The
  // number of offers asked about, or -1 when a step failed.
  int checkAcceptedOffers(QString* err);
  // A sending task's receiver gave it up with `receiverCode`: the task "E" with "peer_receive_failed:<code>", its
  // offer forgotten so that a retry offers it anew, its row "failed".
  bool recordPeerFailure(qint64 taskPk, const QString& peerNode, const QString& receiverCode,
                         QString* err = nullptr) const;
  // The sending side of an acknowledged transfer: the task finished, its recipients' window on the peer opened,
  // its content converged and (when this finished it) its archive queued. *existing: it was finished already.
  bool finishSendTask(qint64 taskPk, const QString& taskId, const QString& peerNodeId, bool* existing, QString* err,
                      int* status);
  // The sending task's row once the peer acknowledged: "ack_finished", no error, nothing to try again.
  bool noteDelivered(qint64 taskPk, const QString& peerNodeId, QString* err = nullptr) const;
  // *delivered: the task is finished and its acknowledgement recorded, so no attempt that was still out may write
  // its outcome over it. False only when the lookup failed.
  bool isDelivered(qint64 taskPk, bool* delivered, QString* err = nullptr) const;

  // Tests, process-wide: the silence after which a chunk download gives up (0: the built-in minute).
  static void setPullSilenceMsForTesting(qint64 ms);

  // The arithmetic and texts of a chunk download, on their own.
  // Bytes paced per step, at most the chunk: half a second of the rate within 64 KiB..8 MiB, or 1 MiB without a rate.
  static qint64 chunkPullSliceBytes(qint64 bytesPerSecond, qint64 chunkLength);
  // Time limit of one chunk download. With a byte rate: the whole download, the chunk at that rate plus a minute
  // (at most 7 days). Without one: a minute. Either way a download also ends after a minute without a byte from
  // the peer (time spent pacing not counted).
  static qint64 chunkPullTimerMs(qint64 bytesPerSecond, qint64 chunkLength);
  // "<fileBase>/file-channel/v1/node-transfer/<corp>/<task>/<file>/chunk/<NNNNNN>", one trailing "/" of the base
  // dropped.
  static QString chunkPullUrl(const QString& fileBase, const QString& corpId, const QString& taskId,
                              const QString& fileId, int chunkIdx);
  // The code of an unsuccessful answer: "policy_rate_limited:<ms>", "chunk_pull_http_500:<rate_limit_..._failed>"
  // or "chunk_pull_http_<status>".
  static QString chunkPullRefusalCode(int httpStatus, const QByteArray& body, const QByteArray& retryAfterHeader);

  // This process's claim owner: its server instance id.
  QString claimOwner() const;
  // Whether the holder of a claim taken at claimedAt (Unix seconds) has ended: an instance the registry calls ended,
  // or, for a claim of this node that still names "<nodeId>:<pid>", the process under that pid.
  bool claimOwnerGone(const QString& owner, qint64 claimedAt) const;
  // Lets go, in one transaction, every unexpired claim whose owner is an earlier process of this node that has
  // ended. *released gets "task:<pk>" or "task:<pk>/file:<pk>" for each. For start-up, before any worker runs.
  bool releaseClaimsOfEndedProcesses(QStringList* released, QString* err = nullptr);

  // Writes the visible state of the task-level row (filePk below 1) or of a file row; leaves the claim alone.
  // Not a transaction of its own: callers that need it atomic with other writes call it inside theirs.
  static bool upsertXferDiagnostic(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& peerNode,
                                   const QString& workerState, const QString& lastErrorCode, int retryCount,
                                   qint64 nextRetryAt, QString* err = nullptr);

  // Takes the claim on the task-level row (filePk below 1) or a file row in a transaction of its own, creating
  // the row when absent. *claimed: whether the caller holds the claim now (free, lapsed or already its own, and
  // the task, and the file, not cancelled). The connection must not be inside a transaction.
  static bool claimXferDiagnostic(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& peerNode,
                                  const QString& workerState, const QString& claimOwner, bool* claimed,
                                  QString* err = nullptr);

  // The keep-going check of a long chunk download: renews the file claim when more than 29 s have passed since
  // *lastRenewedAt, only while the task and file are live and the claim is the owner's and unexpired. False:
  // stop the download (the claim is lost or the work was cancelled).
  bool renewFileClaim(qint64 taskPk, qint64 filePk, qint64* lastRenewedAt, QString* err = nullptr) const;

  // One failed attempt: the task's count, next try and error through the lifecycle, and the task-level row
  // ("retry_wait", or "failed" on the last attempt), in one transaction; nothing for a task delivered meanwhile.
  bool scheduleXferRetry(qint64 taskPk, const QString& errorCode, QString* err = nullptr) const;

  // A rate-limit refusal of a chunk pull: the task waits (uncounted) and the file's claim is released.
  bool beginPrerequisiteWait(const VyrnChunkPullJob& job, const QString& errorCode, qint64 retryAfterMs,
                             QString* err = nullptr) const;

  // A storage refusal: the next storage check, or at the deadline the task's end ("E") and the release of its
  // files' delivered content; nothing for a task delivered meanwhile.
  bool scheduleStorageWait(qint64 taskPk, const StorageError& error, QString* err = nullptr) const;

  // After a pulled chunk: the task's retry state cleared, the task row "retry_cleared".
  bool clearRetryAfterPull(qint64 taskPk, QString* err = nullptr) const;
  // After an accepted acknowledgement: the received task marked acknowledged, the task row "ack_finished".
  bool recordReceiveAcknowledged(qint64 taskPk, QString* err = nullptr) const;

  // "database is locked", "database table is locked" or "sqlite_busy" in any letter case.
  static bool isSqliteBusyText(const QString& text);

  // The arithmetic of the waits, on its own.
  // Seconds of a counted retry after `retryCount` earlier attempts.
  static qint64 retryDelaySeconds(const XferConfig& xfer, int retryCount, const QString& errorCode);
  // Seconds of a prerequisite wait: 1 up to 1000 ms, else the milliseconds rounded up to whole seconds.
  static qint64 prerequisiteWaitSeconds(qint64 retryAfterMs);
  // The capacity-wait deadline: first blocked + the days (taken within 1..30) in seconds.
  static qint64 storageWaitDeadline(qint64 firstBlockedAt, qint64 capacityWaitDays);
  // Seconds to the next storage check of attempt n (before the deadline cap): 300/900/1800/3600, raised to
  // retryAfterSeconds, spread by a fixed -10..+10 % of the task and attempt, at least 60.
  static qint64 storageWaitDelay(qint64 taskPk, qint64 attempt, qint64 retryAfterSeconds);

  const VyrnConfig& configuration() const
  {
      return config;
  }
    QSqlDatabase database() const { return db; }

private:
  // The part of the receiving step that runs once the reservations are held.
  QJsonObject commitReceiveTask(const struct XferReceivePlan& plan, QString* err, int* status);
  // Records a payload that could not be built on its task; false only when recording failed.
  bool recordPayloadFailure(qint64 taskPk, const QString& payloadErr, QString* err) const;
  // Ends a delivery for good: the task "E" with the reason, the task-level row "failed", in one transaction; a task
  // delivered meanwhile is left delivered.
  bool endDelivery(qint64 taskPk, const QString& dstNode, const QString& reason, QString* err) const;
  // The peer's acknowledgement: the task finished and its row delivered in one transaction.
  bool markDelivered(qint64 taskPk, const QString& peerNodeId, QString* err) const;
  // Begins the write transaction of an attempt's outcome (failure code `<codePrefix>_tx_begin_failed`), unless the
  // task was delivered meanwhile: then *delivered, nothing is left open and the log says the outcome (`what`,
  // `code`) was dropped. False only when the begin or the lookup failed.
  bool beginUnlessDelivered(qint64 taskPk, const char* codePrefix, const char* what, const QString& code,
                            bool* delivered, QString* err) const;
  // A received task that was given up, offered again: back to waiting with its retries cleared, its account
  // quota reserved again (its storage is reserved again chunk by chunk), its row "xfer_resumed".
  bool resumeGivenUpReceive(qint64 taskPk, QString* err) const;
  // After a chunk came from a peer the task was waiting for: the end of the wait logged.
  void notePeerReached(const VyrnChunkPullJob& job) const;
  // One accepted offer asked about (checkAcceptedOffers); false only when recording the answer failed.
  bool checkAcceptedOffer(qint64 taskPk, const QString& dstNode, const QString& taskId, const QString& rowState,
                          QString* err);

  VyrnConfig config;
  QSqlDatabase db;
  VyrnPeerConnectionPool* peerConnections = nullptr;
};

// ---- Helpers of the request format ------------------------------------------------------------------------------

// The full URL of a route on a peer from its API base: trailing "/" removed; a base that already ends with the
// route is used as is; else one trailing "/xferReq" or "/xferAck", then one "/api", is dropped.
QString normalizePeerApiBase(const QString& apiBase, const QString& routePath);
// Whether the value is an array holding the exact string.
bool hasStorageAdmissionCapability(const QJsonValue& capabilities);
bool hasAccountQuotaCapability(const QJsonValue& capabilities);
// A trimmed decimal text or a number as a 64-bit integer; anything else 0.
qint64 jsonInt64(const QJsonValue& value);
// The member's text decoded as standard Base64; no bytes for an absent or non-text member.
QByteArray base64Field(const QJsonObject& object, const QString& key);
// "FOP" followed by a new time-ordered id.
QString newOutboundPolicyId();
bool isOutboundPermissionMode(const QString& mode);
// The receiving node's view of a storage refusal: the space that is short is the target's.
StorageError receiverStorageError(const StorageError& error);
// The id of the active tenant of the corporation; 0 with "tenant_not_found" or "tenant_lookup_failed:%1".
qint64 tenantIdForCorp(const QSqlDatabase& db, const QString& corpId, QString* err = nullptr);
// Whether the tenant may exchange with the node (always outside multi-tenant mode, and for this node itself).
bool isNodeVisibleToTenant(const QSqlDatabase& db, const VyrnConfig& config, qint64 tenantId, const QString& nodeId,
                           QString* err = nullptr);
// Lower-case hex SHA-256 of the compact JSON of the receive request's identity and file list.
QString xferRequestDigest(const QString& srcNode, const QString& corpId, qint64 tenantId, const QString& taskId,
                          qint64 dstUserId, const QJsonArray& files);

// ---- The receiving node's key decision, with its key-service access replaceable in tests -----------------------

class VyrnReceiverKeyAccess
{
  public:
    explicit VyrnReceiverKeyAccess(const VyrnConfig& config);
    virtual ~VyrnReceiverKeyAccess();
    // Loads the bulk provider and, unless the key service is required, this node's master key.
    bool prepare(bool required, QString* err);
    // Opens the content key of the metadata: key-service envelope first, the local envelope where allowed.
    virtual bool unwrap(const QString& taskId, const QString& fileId, const VyrnCryptoFileMeta& meta,
                        SecureBytes* contentKey, QString* err);
    // Replaces the metadata's local wrap with one under this node's master key.
    bool wrapLocalFallback(const QString& taskId, const QString& fileId, const SecureBytes& contentKey,
                           VyrnCryptoFileMeta* meta, QString* err);

  protected:
    struct State;
    const VyrnConfig& config;
    std::unique_ptr<State> state;
};

bool resolveReceiverCryptoWith(VyrnReceiverKeyAccess& keys, const VyrnConfig& config, const QString& taskId,
                               const QString& fileId, VyrnCryptoFileMeta* meta, QString* err);
