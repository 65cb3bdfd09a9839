// Antivirus scanning through clamd and the scan records that keep every outcome: the vocabulary of statuses and
// reason codes, the clamd conversation, the leased attempts in antivirus_scan_record, the task-file, attachment
// and pre-scan writers, clone reuse, the evidence checks every byte-serving path asks, and the administrators'
// diagnostics search. Owns antivirus_scan_record; reads task, task_file, file_library, tenant_corp and the frozen
// security plans; writes step facts, module events and audit events only through their own services.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QIODevice;
class QSqlQuery;
QT_END_NAMESPACE

struct AuthUser;

// One scan outcome as it travels from clamd into a record and back out as evidence.
struct VyrnAntivirusScanResult {
    QString status;
    QString provider = QStringLiteral("clamav");
    QString mode;
    QString signature;
    QString reasonCode;
    QString safeUserReason;
    QString publicReasonCode;
    QString adminReasonCode;
    QString engineVersion;
    QString signatureVersion;
    qint64 signatureDbUpdatedAt = 0;
    QString policyFingerprint;
    QString executorProcessId;
    QString actorType = QStringLiteral("system");
    QString actorId;
    qint64 reusedFromScanId = 0;
    QJsonObject details;
};

// An attachment outcome the approval engine kept across a rolled-back transaction.
struct DeferredApprovalMaterialScan {
    QString materialId;
    QString fileName;
    qint64 size = 0;
    VyrnAntivirusScanResult outcome;
};

// The clamd verdict of one approval attachment's bytes, taken before the caller's write transaction begins and
// recorded inside it, so that no write lock is held while clamd reads.
struct VyrnApprovalAttachmentScan {
    QString contentSha256;
    qint64 size = 0;
    QString policyFingerprint;
    bool probeOk = false;
    QString engineVersion;
    QString signatureVersion;
    qint64 signatureDbUpdatedAt = 0;
    VyrnAntivirusScanResult result;  // normalised as a recorded scan's
};

// The versions a VERSION reply reported: ok only when engine version, signature version and database time are all
// known (a reply without the date gives the first two and not ok).
struct VyrnClamdVersion {
    bool ok = false;
    QString engineVersion;
    QString signatureVersion;
    qint64 signatureDbUpdatedAt = 0;
    friend bool operator==(const VyrnClamdVersion&, const VyrnClamdVersion&) = default;
};

// The VERSION probe in two steps: the request goes out when the probe is made, and the reply is read later, so
// that the caller can get on with other work while clamd answers. The wait for the reply is bounded by timeoutMs
// from the moment the request was sent, as the probe in one step waits.
class VyrnClamdVersionProbe
{
  public:
    explicit VyrnClamdVersionProbe(const VyrnAntivirusConfig& settings);  // connects and sends VERSION
    ~VyrnClamdVersionProbe();
    VyrnClamdVersionProbe(const VyrnClamdVersionProbe&) = delete;
    VyrnClamdVersionProbe& operator=(const VyrnClamdVersionProbe&) = delete;

    // Whether VERSION went out: not when scanning is off or bypassed, or clamd could not be reached (result() then
    // reports nothing, without waiting).
    bool sent() const;
    // Whether the reply can be read without waiting: it is complete, the connection has ended, or there was
    // never a request to answer. Never waits.
    bool answered();
    // The reply's versions, waiting for them as long as the probe's time allows (the same answer on every call).
    VyrnClamdVersion result();
    // The same into the caller's variables, as probeClamdVersion writes them.
    bool result(QString* engineVersion, QString* signatureVersion, qint64* signatureDbUpdatedAt);
    // What the last reply this process read from the same daemon reported, if any.
    static std::optional<VyrnClamdVersion> lastReported(const VyrnAntivirusConfig& settings);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Called by the stream scan between chunks; false ends the scan as "antivirus_scan_lease_lost". May be empty.
using VyrnScanLeaseCheck = std::function<bool()>;

// --- Vocabulary: pure, thread-safe.
const QSet<QString>& canonicalScanStatuses();
QString canonicalScanStatus(const QString& status);
QString defaultReasonCode(const QString& status);
QString publicReasonCode(const QString& status, const QString& reasonCode);
QString safeUserReasonCode(const QString& status, const QString& reasonCode);
// The blocking code of an antivirus reason code, or "" when the code does not block.
QString isVirusScanBlockReasonCode(const QString& code);
// Whether an outcome only says that clamd could not be asked or did not finish: unreachable or refusing the
// connection, gone or silent in the middle of a stream, its own error on a stream it did not finish, or a verdict
// without the versions it was made with. No verdict on the content: asking again later may give one. Verdicts,
// refusals of the content (its size, clamd's limits or its format), the settings and the source's own faults are not.
bool isScannerUnavailableOutcome(const VyrnAntivirusScanResult& result);
// The part of those where clamd could not be reached at all, or went away in the middle of a stream: its socket
// missing or refusing, the connection timing out or broken while the command or the stream was written. Not clamd
// answering with its own error or a reply that is none, nor clamd silent after it took the stream (a file too large
// for the time limit would be silent every time), nor a verdict without its versions.
bool isScannerUnreachableOutcome(const VyrnAntivirusScanResult& result);
// The pause between the attempts made after the counted ones are spent while clamd cannot be reached: the
// schedule's longest, scanRetryMaxDelaySec, and never less than the first pause (a ceiling of 0 must not turn the
// wait into a scan on every pass).
int scannerUnreachableRetryDelaySeconds(const VyrnAntivirusConfig& settings);
// The pause after failed attempt n (from 1) before the next: 5 s, doubling, at most scanRetryMaxDelaySec.
int scannerRetryDelaySeconds(const VyrnAntivirusConfig& settings, int failedAttempt);
// 64 lower-case hex digits over provider, mode, timeout, chunk size and size limit; not over where clamd listens.
QString antivirusPolicyFingerprint(const VyrnAntivirusConfig& settings);

// "nodeId:pid:startSeconds:uuid", built once per process; without a node id the part after it alone.
QString scanLeaseOwner(const QString& nodeId);
// True when the owner is of this node but not this process, and its process has ended (killed, crashed, restarted).
bool scanLeaseOwnerGone(const QString& owner, const QString& nodeId);
// 300 s, or 2 × ceil(timeoutMs / 1000) + 120 s when that is longer.
qint64 scanLeaseSeconds(int timeoutMs);

// The attempts of this process whose run has not ended yet, per database file. A claim adds its attempt; the run that
// made it takes it out when it returns, whatever it wrote: an attempt of this process that is live in the records
// but not here was left by a run whose last write failed (a full disk), and nobody would end it before its lease.
// The end is taken only from the connection that claimed the attempt: the id of a claim rolled back is given again
// to the next claim, possibly another connection's, before the first run says its attempt has ended.
void noteScanAttemptRunning(const QSqlDatabase& db, qint64 scanId);
void noteScanAttemptEnded(const QSqlDatabase& db, qint64 scanId);
// True when a live attempt's owner will not end it: an ended process of this node, or this process with no run of
// the attempt going on.
bool scanAttemptAbandoned(const QSqlDatabase& db, qint64 scanId, const QString& owner, const QString& nodeId);

// --- Evidence helpers (free so that other readers of the records can share them).
// Record evidence from the current row of a query over the 35 evidence columns (kScanEvidenceColumns).
QJsonObject scanEvidenceFromRow(const QSqlQuery& query);
// The evidence with its record's details and any terminal conflict applied.
QJsonObject completeScanEvidence(const QSqlDatabase& db, const QJsonObject& evidence);
bool isScanEvidenceSettled(const QJsonObject& evidence);
extern const char kScanEvidenceColumns[];

// Decimal Unix seconds when positive, else ISO 8601 with or without milliseconds (no zone: local time).
qint64 parseTimeParam(const QString& text, bool* ok);

class VyrnAntivirusService;

// An INSTREAM scan of a file begun on a thread of its own before its caller has checked the file's bytes, so that
// the check and clamd read the file at the same time. It writes nothing and touches no database. scanTaskFile takes
// its outcome in place of a stream of its own, after its claim of the attempt: so no verdict is recorded before the
// caller has checked the bytes and handed it on. A caller that does not hand it on (its check failed, the run
// stopped) destroys it, which stops the stream within a moment, however long clamd's timeout, and joins its thread.
class VyrnScanAhead {
public:
    VyrnScanAhead(const VyrnAntivirusConfig& settings, const QString& path);
    // A stream of the file at `path` read from its parts in order (the chunk files it is being assembled from), so
    // that clamd reads while the file is put together: the same bytes, begun sooner. Each part must have its
    // expected length (partBytes, one a part); a part that is missing or of another length fails the stream
    // ("scan_source_read_failed"), as a short file would. take() without a thread streams `path` itself.
    VyrnScanAhead(const VyrnAntivirusConfig& settings, const QString& path, const QStringList& parts,
                  const QList<qint64>& partBytes);
    ~VyrnScanAhead();
    VyrnScanAhead(const VyrnScanAhead&) = delete;
    VyrnScanAhead& operator=(const VyrnScanAhead&) = delete;

    const QString& path() const { return path_; }
    // Whether the stream's outcome is in: take() would not wait for it.
    bool finished() const;
    // finished(), waiting up to `wait` for the outcome first.
    bool finishedWithin(std::chrono::milliseconds wait) const;
    // Waits for the stream's outcome, calling keepAlive at once and about every 30 s meanwhile, as a stream of the
    // caller's own would between its chunks; false from it stops the stream and gives "antivirus_scan_lease_lost".
    // Once only.
    VyrnAntivirusScanResult take(const VyrnScanLeaseCheck& keepAlive);
    // After take(): the versions the stream's kept clamd session reported before and after it, when it went on
    // one (ok only when both reported the same, complete versions). Empty when the daemon keeps no sessions or the
    // stream never reached it: the versions are then to be asked of clamd apart.
    const std::optional<VyrnClamdVersion>& sessionVersions() const;

private:
    struct State;
    QString path_;
    std::shared_ptr<State> state_;
};

class VyrnAntivirusService {
public:
    VyrnAntivirusService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnAntivirusService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // --- clamd client. Use only the settings given; never the database.
    static VyrnAntivirusScanResult scanStreamWithClamd(const VyrnAntivirusConfig& settings, QIODevice* source,
                                                       qint64 bytes, const QString& fileName,
                                                       const VyrnScanLeaseCheck& leaseCheck = {});
    // True only when engine version, signature version and database time are all known.
    static bool probeClamdVersion(const VyrnAntivirusConfig& settings, QString* engineVersion,
                                  QString* signatureVersion, qint64* signatureDbUpdatedAt);
    static VyrnAntivirusScanResult unavailableResult(const VyrnAntivirusConfig& settings, const QString& reason);
    static VyrnAntivirusScanResult bypassResult(qint64 bytes, const QString& fileName);
    static VyrnAntivirusScanResult scanFile(const VyrnAntivirusConfig& settings, const QString& path,
                                            const VyrnScanLeaseCheck& leaseCheck = {});
    static VyrnAntivirusScanResult scanBytes(const VyrnAntivirusConfig& settings, const QByteArray& bytes,
                                             const QString& fileName, const VyrnScanLeaseCheck& leaseCheck = {});

    // --- Scan record attempts. They run inside whatever transaction the caller holds and never open one.
    bool claimScanAttempt(const QString& corpId, qint64 tenantId, const QString& targetType, const QString& targetId,
                          qint64 taskPk, qint64 filePk, const QString& materialId, const QString& storageKey,
                          const QString& fileName, qint64 fileSize, const QString& sha256,
                          const VyrnAntivirusScanResult& templ, qint64* scanIdOut, QString* err,
                          const QString& actorType = QString(), const QString& actorId = QString(),
                          VyrnAntivirusScanResult* claimedOut = nullptr);
    bool markScanScanning(qint64 scanId, QString* err);
    // Ends every pending or scanning attempt of this node whose owner process has ended, as error
    // "antivirus_scan_owner_gone"; *expired gets those attempts. For start-up, before any scan of this process runs.
    struct ExpiredScanAttempt {
        qint64 scanId = 0;
        qint64 taskPk = 0;
        qint64 filePk = 0;
    };
    bool expireScansOfEndedProcesses(QList<ExpiredScanAttempt>* expired, QString* err);
    // The claimed, unfinished task files whose newest scan attempt an ended process of this node began after the
    // claim: the finalize run holding the claim was that process's, whatever step it died in after its scan.
    bool claimedFilesScannedByEndedProcesses(QList<qint64>* filePks, QString* err);
    // Whether an unexpired attempt of a process that still runs (this one included) holds the task file's scan
    // target; attempts of ended processes of this node met on the way end as a claim would end them.
    bool taskFileScanHeld(qint64 taskPk, qint64 filePk, bool* held, QString* err);
    bool renewScanLease(qint64 scanId, QString* err);
    // Called with every renewal of a task file scan's lease while its content streams (at most every 30 s): the
    // caller keeps its own leases of the file alive through a long scan.
    void setLeaseHeartbeat(std::function<void()> heartbeat) { leaseHeartbeat_ = std::move(heartbeat); }
    bool finishScan(qint64 scanId, const VyrnAntivirusScanResult& outcome, QString* err,
                    VyrnAntivirusScanResult* storedOut = nullptr);
    // Claim, mark and finish for an outcome that needed no live scan.
    bool recordScanOutcome(const QString& corpId, qint64 tenantId, const QString& targetType, const QString& targetId,
                           qint64 taskPk, qint64 filePk, const QString& materialId, const QString& storageKey,
                           const QString& fileName, qint64 fileSize, const QString& sha256,
                           const VyrnAntivirusScanResult& outcome, QString* err, const QString& actorType = QString(),
                           const QString& actorId = QString(), VyrnAntivirusScanResult* storedOut = nullptr);
    // True when another record of the same tenant, target, content, policy and node gave the opposite verdict;
    // *err gets the database's error text when the lookup failed.
    static bool findTerminalConflict(const QSqlDatabase& db, qint64 excludeId, qint64 tenantId,
                                     const QString& targetType, const QString& targetId, qint64 fileSize,
                                     const QString& sha256, const QString& policyFingerprint,
                                     const QString& executorNodeId, const QString& status, qint64* otherId,
                                     QString* otherStatus, QString* err);
    static void applyTerminalConflict(VyrnAntivirusScanResult& result, qint64 otherId, const QString& otherStatus);
    // A clean or infected verdict without a successful version probe becomes an error.
    static void applyVersionEvidenceRule(VyrnAntivirusScanResult& result, bool probeOk, const QString& engineVersion,
                                         const QString& signatureVersion, qint64 signatureDbUpdatedAt);

    // --- Clone reuse: the target gets a new clean record naming the source's, and its virus step is done.
    bool reuseCloneScan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk, qint64 targetFilePk,
                        QString* err = nullptr);

    // --- Evidence and checks. Checks: true = allowed (status 200); false refuses with err and status.
    QJsonObject taskFileScanEvidence(qint64 filePk, QString* err) const;
    QJsonObject storageKeyScanEvidence(qint64 tenantId, const QString& storageKey, QString* err) const;
    QJsonObject approvalMaterialScanEvidence(qint64 tenantId, const QString& materialId, QString* err) const;
    QJsonObject libraryFileScanEvidence(qint64 tenantId, const QString& fileId, QString* err) const;
    bool evaluateScanEvidence(const QJsonObject& evidence, QString* err, int* status) const;
    bool checkTaskFileScanAllowed(qint64 filePk, QString* err, int* status, QJsonObject* evidence = nullptr);
    bool checkStorageKeyScanAllowed(qint64 tenantId, const QString& storageKey, QString* err, int* status,
                                    QJsonObject* evidence = nullptr);
    bool checkApprovalMaterialScanAllowed(qint64 tenantId, const QString& materialId, QString* err, int* status,
                                          QJsonObject* evidence = nullptr);
    bool checkLibraryFileScanAllowed(qint64 tenantId, const QString& fileId, QString* err, int* status,
                                     QJsonObject* evidence = nullptr);

    // --- Diagnostics search of one tenant's records (route "/api/v2/files/virus-scan-diagnostics/search").
    QJsonObject adminScanDiagnostics(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // --- Scan writers.
    // Whether scanTaskFile's verdict (a live scan's or a reuse's) waits for the disk before it returns (the
    // default). Off, it commits visibly and the log flusher syncs it a moment later: only for a caller that syncs
    // the log itself (vyrnSyncLogNow) or passes a commit that waits before anything outside the database rests on
    // the verdict it is handed. The log is written in order, so that later sync covers the verdict too.
    void setVerdictWaitsForDisk(bool waits)
    {
        verdictWaitsForDisk_ = waits;
    }
    // Whether scanTaskFile waits out a scanner that is not there instead of failing the file (off by default). On, a
    // live scan whose outcome isScannerUnavailableOutcome, while attempts of scanRetryAttempts remain, is kept as
    // its record and marks the virus step waiting ("waiting_for_virus_scanner", details `attempt`, `attempts`,
    // `nextAttemptAt`, `scanId`), writes no audit event and answers false, 503, "waiting_for_virus_scanner"; the
    // caller scans the file again from nextAttemptAt on. The attempt that uses up the last one fails as before,
    // unless clamd could not be reached at all (isScannerUnreachableOutcome): the file is committed, and it goes on
    // waiting, at the schedule's longest pause, as long as its upload may live (the task not ended or cancelled, and
    // the file's incomplete-upload days since its last chunk not over); details `beyondCount` true.
    void setWaitsForScanner(bool waits)
    {
        waitsForScanner_ = waits;
    }
    // `ahead`, a stream of plainPath begun under these settings before contentSha256 was checked, stands in for the
    // live scan's own stream; it is left untaken (for its owner to stop) when no live scan is made.
    bool scanTaskFile(qint64 taskPk, qint64 filePk, const QString& plainPath, const QString& storageKey,
                      const QString& contentSha256, QString* err, int* status, VyrnScanAhead* ahead = nullptr);
    // `ahead`, when it holds the verdict of these very bytes under the current policy, is recorded in place of a
    // scan of its own.
    bool scanApprovalAttachment(const AuthUser& user, const QString& materialId, const QString& approvalType,
                                const QString& targetType, const QString& targetId, const QString& fileName,
                                const QByteArray& bytes, QString* err, int* status,
                                VyrnAntivirusScanResult* outcome = nullptr,
                                const VyrnApprovalAttachmentScan* ahead = nullptr);
    // The clamd part of scanApprovalAttachment, writing nothing; false (and nothing to record ahead) when the
    // tenant's antivirus module is off or its state cannot be read.
    bool scanApprovalAttachmentAhead(qint64 tenantId, const QString& fileName, const QByteArray& bytes,
                                     VyrnApprovalAttachmentScan* out);
    bool persistDeferredApprovalMaterialScan(const AuthUser& user, const QString& approvalType,
                                             const QString& targetType, const QString& targetId,
                                             const DeferredApprovalMaterialScan& item, QString* err, int* status);
    bool recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, int chunkIdx, qint64 chunkLength,
                                         const QString& chunkSha256, QString* err = nullptr);
    bool writeScanAudit(const QString& eventType, const QString& severity, const QString& corpId, qint64 tenantId,
                        const QString& taskId, const QString& fileId, const QString& status,
                        const QString& errorCode, const QJsonObject& details, QString* err = nullptr);

private:
    friend class VyrnScanAhead;
    // scanFile, with its stream counted in the scan metrics or not (a stream begun ahead is counted when taken).
    // With sessionVersions, the stream goes on a kept clamd session (IDSESSION) and *sessionVersions gets the
    // versions the session reported on both sides of it (ok false when they differ or are incomplete); it stays
    // empty when the stream went on a connection of its own (the daemon keeps no sessions) or never reached clamd.
    static VyrnAntivirusScanResult scanFileStream(const VyrnAntivirusConfig& settings, const QString& path,
                                                  const VyrnScanLeaseCheck& leaseCheck, bool counted,
                                                  std::optional<VyrnClamdVersion>* sessionVersions = nullptr);
    // scanFileStream of an opened source of `size` bytes named `name`.
    static VyrnAntivirusScanResult scanOpenedStream(const VyrnAntivirusConfig& settings, QIODevice* source,
                                                    qint64 size, const QString& name,
                                                    const VyrnScanLeaseCheck& leaseCheck, bool counted,
                                                    std::optional<VyrnClamdVersion>* sessionVersions);
    static VyrnAntivirusScanResult scanStreamUncounted(const VyrnAntivirusConfig& settings, QIODevice* source,
                                                       qint64 bytes, const QString& fileName,
                                                       const VyrnScanLeaseCheck& leaseCheck,
                                                       std::optional<VyrnClamdVersion>* sessionVersions = nullptr);

  // What the verdict's conflict lookup needs of an attempt, as its row holds it.
  struct ClaimedIdentity {
      qint64 scanId = 0;
      qint64 tenantId = 0;
      QString targetType;
      QString targetId;
      qint64 fileSize = 0;
      QString sha256;
      QString policyFingerprint;
      QString executorNodeId;
  };

    std::function<void()> leaseHeartbeat_;
    bool verdictWaitsForDisk_ = true;
    bool waitsForScanner_ = false;
    // The attempt this service claimed last: its verdict need not read back what the claim has just written.
    ClaimedIdentity lastClaim_;
    // decisionOnly: the evidence of the file's own record holds only what evaluateScanEvidence reads.
    QJsonObject taskFileScanEvidence(qint64 filePk, QString* err, bool decisionOnly) const;
    void normaliseOutcome(VyrnAntivirusScanResult& result) const;
    QJsonObject lookupNewest(const QString& sql, const QVariantList& binds, const QString& errorPrefix,
                             QString* err) const;
    bool checkWith(const QJsonObject& evidence, const QString& lookupErr, QString* err, int* status,
                   QJsonObject* evidenceOut) const;

    const VyrnConfig& config;
    QSqlDatabase db;
};

// The result as the test driver and the diagnostics print it.
QJsonObject scanResultJson(const VyrnAntivirusScanResult& result);
VyrnAntivirusScanResult scanResultFromJson(const QJsonObject& object);
