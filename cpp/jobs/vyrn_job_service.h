// The backend job queue and the registry of prepared plain copies.
//
// A job is identified for its whole life by (scope type, scope key, job type, idempotency key). Workers pick their
// own candidates and claim one by identity; the claim (owner, random token, content version, lease end) is the only
// lock, and every write after it repeats the whole claim in its own single statement, so a worker that lost its
// lease can change nothing any more. A "..._state_conflict" code means: stop and discard the work.
//
// A claim taken through a service that knows this node also records this node and this server process as its
// holder, so that the start-up of a later process can end at once the claims an earlier one held when it died.
//
// VyrnJobService is a value object around the caller's connection; it reads no configuration and keeps no state.
// Every operation returns true when done and writes an error code into the optional err on failure.
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

struct VyrnBackendJobClaim {
    bool claimed = false;
    QString jobId;
    QString scopeKey;
    QString claimOwner;
    QString claimToken;
    QString contentVersion;
    qint64 claimExpiresAt = 0;
    int attemptCount = 0;
};

struct VyrnBackendJobProgress {
    QString jobId;  // empty: no such job
    QString status;
    QString progressMode = QStringLiteral("indeterminate");
    QString phase = QStringLiteral("queued");
    QString reasonCode;  // the reason, else the last error
    QString contentVersion;
    qint64 progressCurrent = 0;
    qint64 progressTotal = 0;
    bool failureRetryable = false;
    bool terminal = false;  // succeeded or dead
};

struct VyrnPreparedFileArtifact {
    bool found = false;
    QString artifactId;
    qint64 contentArtifactId = 0;
    qint64 contentObjectId = 0;
    QString contentVersion;
    QString claimToken;
    QString relativePath;
    QString sha256;
    qint64 size = 0;
};

// Whose download operation is meant: one login session's attempt at one task file on one client platform. Valid
// when the texts are non-empty, both ids are above 0 and the platform is exactly "web" or "electron".
struct VyrnDownloadOperationIdentity {
    QString sessionId;
    qint64 tenantId = 0;
    QString corpId;
    QString nodeId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    QString platform;

    bool isValid() const;
};

// One file_download_operation row as read back.
struct VyrnFileDownloadOperation {
    bool found = false;
    QString operationId;
    QString sessionId;
    qint64 tenantId = 0;
    QString corpId;
    QString nodeId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    QString platform;
    qint64 generation = 0;
    QString state;
    bool active = false;
    bool terminal = false;
    bool retryable = false;
    QString reasonCode;
    QString contentVersion;
    QString sharedJobId;  // empty when none
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
};

class VyrnJobService {
public:
    explicit VyrnJobService(const QSqlDatabase& db);
    // Claims taken through this service record nodeId and this process as their holder.
    VyrnJobService(const QSqlDatabase& db, const QString& nodeId);

    // One upsert on the identity. A repeated key refreshes run time, subject, payload and content version only
    // while the job is queued or failed; updated_at always. An empty scope type means "tenant".
    bool enqueueJob(const QString& scopeType, const QString& jobType, qint64 tenantId, const QString& corpId,
                    const QString& idempotencyKey, qint64 nextRunAt, int maxAttempts, const QString& payloadJson,
                    const QString& subjectType, const QString& subjectId, const QString& contentVersion,
                    QString* err = nullptr);
    bool enqueueJobSimple(const QString& scopeType, const QString& jobType, qint64 tenantId, const QString& corpId,
                          const QString& idempotencyKey, qint64 nextRunAt, int maxAttempts,
                          const QString& payloadJson, const QString& subjectType, const QString& subjectId,
                          QString* err = nullptr);

    // Claims the identified job when it is due, has attempts left and is queued, failed, or running under an
    // ended lease. Nothing claimable is no error: true with claim->claimed false.
    bool claimJob(const QString& scopeType, const QString& jobType, qint64 tenantId, const QString& idempotencyKey,
                  const QString& owner, int leaseSeconds, VyrnBackendJobClaim* claim, QString* err = nullptr);
    // An unknown job is no error: true with an empty jobId.
    bool readJobProgress(const QString& scopeType, const QString& jobType, qint64 tenantId,
                         const QString& idempotencyKey, VyrnBackendJobProgress* progress,
                         QString* err = nullptr) const;

    // Under the claim: progress never goes back, and the lease end moves forward to now + lease, never back.
    bool updateJobProgress(const VyrnBackendJobClaim& claim, qint64 current, qint64 total, const QString& mode,
                           const QString& phase, const QString& reasonCode, int leaseSeconds,
                           QString* err = nullptr);
    bool reportJobProgress(const VyrnBackendJobClaim& claim, qint64 current, qint64 total, QString* err = nullptr);
    // Whether the claim still holds for exactly this content version; changes nothing.
    bool validateJobClaim(const VyrnBackendJobClaim& claim, const QString& contentVersion,
                          QString* err = nullptr) const;
    bool completeJob(const VyrnBackendJobClaim& claim, const QString& resultJson, QString* err = nullptr);
    // Dead when not retryable or when the attempts are used up, else failed until nextRunAt.
    bool failJob(const VyrnBackendJobClaim& claim, const QString& reasonCode, bool retryable, qint64 nextRunAt,
                 QString* err = nullptr);
    bool failJobRetryable(const VyrnBackendJobClaim& claim, const QString& reasonCode, qint64 nextRunAt,
                          QString* err = nullptr);
    // Under the claim: the run could not do its work for a reason outside the job (no room on a volume, a rate
    // limit) and the job waits instead of failing. It goes back to "queued" with the phase and reason given, runs
    // again at nextRunAt, and gets back the attempt its claim took, so that however long the wait lasts it never
    // ends the job; its progress starts again from nothing.
    bool waitJob(const VyrnBackendJobClaim& claim, const QString& phase, const QString& reasonCode, qint64 nextRunAt,
                 QString* err = nullptr);

    // A job whose lease ended on its last allowed attempt matches no claim condition and would stay "running" for
    // ever. Ends up to `limit` such jobs of the type as dead and retryable with "backend_job_lease_expired", each
    // with one update that repeats the selection's condition. The number ended, or -1 with
    // "backend_job_lease_sweep_failed:%1".
    int endExpiredFinalAttempts(const QString& jobType, int limit, QString* err = nullptr);

    // Ends at once the unexpired leases of the running jobs whose holder is an earlier process of this service's
    // node (one that has ended, or whose pid a younger process holds now), as if they had run out: the job's next
    // claim takes it up, or the sweep of final attempts ends it. Claims of live processes, of other nodes and
    // those that record no process are left. *released gets the job ids ended; a service without a node ends
    // nothing. "backend_job_owner_lookup_failed:%1", "backend_job_owner_release_failed:%1".
    bool releaseClaimsOfEndedProcesses(QStringList* released, QString* err = nullptr);

    // The ready copy of the file's version. A found copy gets its access time refreshed; under write contention
    // that touch is skipped with a warning. *otherVersionReady, when given: whether a ready copy of another version
    // of the file exists (read with the copy, in the same statement, when there is one).
    bool findPreparedArtifact(qint64 filePk, const QString& contentVersion, VyrnPreparedFileArtifact* artifact,
                              QString* err = nullptr, bool* otherVersionReady = nullptr) const;
    // In one immediate write transaction: the claim still holds for this version, the version is still current
    // (versionCheck), the copy is registered as ready and the job is succeeded; or nothing happens.
    bool publishPreparedArtifact(const VyrnBackendJobClaim& claim, qint64 tenantId, const QString& corpId,
                                 qint64 filePk, const QString& contentVersion, const QString& relativePath,
                                 const QString& sha256, qint64 size, qint64 contentArtifactId,
                                 const QString& resultJson, const std::function<bool(QString*)>& versionCheck,
                                 QString* err = nullptr);
    // The ready copy of exactly this version goes stale: its content artifact becomes reclaimable, and the file
    // version's decrypt jobs get the reason. No transaction of its own.
    bool markPreparedArtifactsStale(qint64 filePk, const QString& contentVersion, const QString& reasonCode,
                                    QString* err = nullptr);

    // Download operations. The group of an operation is (session, tenant, node, task, file, platform): at most one
    // of its rows is active, and every change applies only to the active row of the group's newest generation, in
    // one conditional statement, so a lost race reads as "download_operation_stale" (or "..._stale_or_not_ready").
    //
    // generation 0 matches any generation. "bad_download_operation_identity", "download_operation_not_found",
    // "download_operation_lookup_failed:%1".
    bool findDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                               qint64 generation, VyrnFileDownloadOperation* operation, QString* err = nullptr) const;
    // The identity's active operation (*reused true), else a new one of the group's next generation in "checking".
    // Cleans old inactive rows of every group first. A uniqueness conflict with a concurrent create is settled by
    // running again, at most three rounds.
    bool createDownloadOperation(const VyrnDownloadOperationIdentity& identity, VyrnFileDownloadOperation* operation,
                                 bool* reused, QString* err = nullptr);
    // Writes a preparation outcome into the active operation; an inactive one is returned unchanged. The first
    // non-empty content version is kept: a different one later makes the operation "stale".
    bool syncDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                               qint64 generation, const QString& contentVersion, const QString& state, bool terminal,
                               bool retryable, const QString& reasonCode, const QString& sharedJobId,
                               VyrnFileDownloadOperation* operation, QString* err = nullptr);
    // Repeating a cancel is harmless; "download_operation_terminal" for an operation that ended otherwise.
    bool cancelDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                                 qint64 generation, VyrnFileDownloadOperation* operation, QString* err = nullptr);
    // Ready, active, newest and bound to exactly this content version, or "download_operation_stale_or_not_ready".
    bool authorizeDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                                    qint64 generation, const QString& contentVersion,
                                    VyrnFileDownloadOperation* operation, QString* err = nullptr);
    // Deletes inactive rows that are not the newest of their group: those updated before the cutoff, then those
    // with at least generationsKept newer rows in their group (below 1 counts as 1).
    bool cleanupDownloadOperations(qint64 cutoff, int generationsKept, QString* err = nullptr);

private:
    bool runClaimUpdate(const QString& sql, const VyrnBackendJobClaim& claim, const QList<QVariant>& leading,
                        const QString& failedCode, const QString& conflictCode, QString* err);

    QSqlDatabase db;
    QString nodeId;  // empty: claims record no holder process
};

// The phase of a job that waits for room on a volume (waitJob), and how long it waits before it looks again: short,
// so that the work goes on soon after space returns, and a claim a minute costs nothing while it waits.
inline QString storageWaitJobPhase()
{
    return QStringLiteral("waiting_for_storage");
}
constexpr int kStorageWaitRetrySeconds = 60;

// The job type of the decryptions that prepare plain download copies.
inline QString decryptOnDownloadJobType()
{
    return QStringLiteral("decrypt_on_download");
}
