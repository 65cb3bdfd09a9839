// The runtime side of the tenant's rate-limit rules: which rules apply to a subject now, fixed-window request and
// byte counters, the front proxy's transfer leases with their reserved pacing time, pacing of the server's own byte
// streams, the completion markers and the expiry that end stale leases, and the cleanup of all of it.
// Reads `rate_limit_policy`, `user_role`, `role`, `project_workspace_member` and `tenant_corp`; writes
// `rate_limit_bucket`, `rate_limit_schedule`, `rate_limit_transfer_lease` and `rate_limit_transfer_reservation`,
// and deletes the proxy's marker files under <dataRoot>/rate-transfer-completions. Never touches the rules.
#pragma once

#include "core/vyrn_config.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct VyrnHttpRequest;

// True when the text before the first ":" is "policy_rate_limited".
bool isRateLimitedError(const QString& error);

// "download"/"recv" -> "download"; "upload"/"send"/"xfer"/"crossNode" -> "upload"; else empty (trimmed, exact case).
QString pacingDirection(const QString& direction);

// The rate-limited direction of a front-proxy auth sub-request ("upload", "download", "crossNode") or empty.
QString fileChannelRateLimitDirection(const VyrnHttpRequest& request);
// The bytes a download with this Range header moves: the single range asked for, else the whole size.
qint64 rangeRequestBytes(qint64 fileSize, const QString& rangeHeader);

// "RQ" followed by 32 lower-case hexadecimal digits.
bool isRateLimitRequestId(const QString& text);

enum class VyrnProcessStatus { Alive, Gone, Unknown };
struct VyrnProcessIdentity {
    VyrnProcessStatus status = VyrnProcessStatus::Unknown;
    QString identity;  // empty unless alive
};
// Whether a process of this host and pid namespace still runs, with an identity that changes when its pid is
// reused. Never waits. A process this user may not inspect is unknown, never gone. The server instance registry
// uses it for its own host; no transfer lease is judged by it.
VyrnProcessIdentity processIdentity(qint64 pid);

// <dataRoot>/rate-transfer-completions
QString rateTransferCompletionDir(const VyrnConfig& config);
// The marker "<id>.log" in markerDir: a non-empty regular file (not a symbolic link) modified at or after
// notBeforeSecs. *path receives its path when present.
bool completionMarkerPresent(const QString& markerDir, const QString& id, qint64 notBeforeSecs, QString* path);
// Deletes the path when it names an existing regular file that is not a symbolic link.
void removeCompletionMarker(const QString& path);

// One rule that applies to the subject now, with the bucket its uses are counted in.
struct EffectiveRateLimitPolicy {
    QString policyId;
    QString direction;  // as stored
    QString subjectType;
    QString subjectKey;
    QString metric;
    QString mode;
    qint64 limitValue = 0;  // at least 1
    int windowSeconds = 0;  // at least 1
    QString bucketKey;      // "shared" for mode "shared", else the subject key
};

class VyrnRateLimitService {
public:
    using Cancel = std::function<bool()>;  // true: go on; false: stop

    // Keeps the corp id and data root of the configuration and the caller's connection; lives for one call.
    VyrnRateLimitService(const VyrnConfig& config, QSqlDatabase db);

    // Tests: a clock in Unix milliseconds and a sleeper in place of the system's. Either may be empty.
    void setClock(std::function<qint64()> nowMs, std::function<void(int ms)> sleepMs);

    // ---- Effective policies and byte rates
    bool loadEffectivePolicies(qint64 tenantId, const QString& direction, const QString& metric,
                               const QString& subjectType, const QString& subjectKey, qint64 userId,
                               const QString& userName, QList<EffectiveRateLimitPolicy>* out, QString* err);
    bool userBytesPerSecond(const AuthUser& user, const QString& direction, qint64* bytesPerSecond, QString* err);
    bool systemBytesPerSecond(qint64 tenantId, const QString& corpId, const QString& direction,
                              const QString& ownerKey, qint64* bytesPerSecond, QString* err);
    bool nodeBytesPerSecond(const QString& corpId, const QString& nodeId, qint64* bytesPerSecond, QString* err);
    // The chunk size of a new upload: the requested size, cut to max(65536, 4 x the upload byte rate) when a byte
    // rule applies. "upload_chunk_size_invalid" for a requested size below 1.
    bool uploadChunkBytes(const AuthUser& user, qint64 requestedBytes, qint64* chunkBytes, QString* err);
    // The active tenant of the corp id: "corp_not_found", "tenant_lookup_failed:%1".
    bool resolveRateLimitTenantId(const QString& corpId, qint64* tenantId, QString* err);

    // ---- Fixed-window counters
    // Counts the amount in every applicable bucket, or in none: "policy_rate_limited" with the wait in
    // *retryAfterMs (at least 1) when one is full.
    bool consumeWindow(qint64 tenantId, const QString& corpId, const QString& direction, const QString& metric,
                       const QString& subjectType, const QString& subjectBucket, qint64 userId,
                       const QString& username, qint64 amount, QString* err, qint64* retryAfterMs);
    bool consumeUserRequest(const AuthUser& user, const QString& direction, QString* err, qint64* retryAfterMs);
    bool consumeUserBytes(const AuthUser& user, const QString& direction, qint64 amount, QString* err,
                          qint64* retryAfterMs);
    bool consumeSystemBytes(qint64 tenantId, const QString& corpId, const QString& direction, qint64 amount,
                            const QString& ownerKey, QString* err, qint64* retryAfterMs);
    bool consumeNodeBytes(const QString& corpId, const QString& nodeId, qint64 amount, QString* err,
                          qint64* retryAfterMs);

    // ---- Transfer leases
    // At most one active lease per tenant and pacing direction. Without an applicable byte rule the transfer is
    // unlimited: true with rate 0 and a fresh id, and nothing is written. ownerProcessId (the front worker's pid,
    // at least 1) is recorded for the operator and never looked up: the front may live in another pid namespace
    // or on another host.
    bool openTransferLease(qint64 tenantId, const QString& corpId, const QString& direction,
                           const QString& subjectType, const QString& subjectBucket, qint64 userId,
                           const QString& username, qint64 expectedBytes, const QString& ownerType,
                           const QString& ownerKey, qint64 ownerProcessId, QString* leaseId, qint64* bytesPerSecond,
                           QString* err, qint64* retryAfterMs, QString* reason);
    bool openUserTransferLease(const AuthUser& user, const QString& direction, qint64 expectedBytes,
                               const QString& ownerType, const QString& ownerKey, qint64 ownerProcessId,
                               QString* leaseId, qint64* bytesPerSecond, QString* err, qint64* retryAfterMs,
                               QString* reason);
    bool openNodeTransferLease(const QString& corpId, const QString& nodeId, qint64 expectedBytes,
                               const QString& ownerKey, qint64 ownerProcessId, QString* leaseId,
                               qint64* bytesPerSecond, QString* err, qint64* retryAfterMs, QString* reason);
    // deliveredBytes -1: unknown, the reservation stays used. Releasing a lease that is not active is a success.
    bool releaseTransferLease(const QString& leaseId, const QString& reason, QString* err, qint64 deliveredBytes);
    // Inside the caller's write transaction: ends the tenant's active lease of the pacing direction when a marker
    // shows its request ended ("released") or its end at the granted rate lies more than 300 s past ("expired",
    // "lease_overdue"); *blocked while it still stands. *markerPath: the marker to delete after the caller's
    // commit. False only on a database error.
    bool endStaleTransferLease(QSqlDatabase db, qint64 tenantId, const QString& pacingDirection, qint64 nowSecs,
                               bool* blocked, QString* markerPath, QString* err);

    // ---- Pacing (quantum 1..8388608 bytes)
    bool pace(qint64 tenantId, const QString& corpId, const QString& direction, const QString& subjectType,
              const QString& subjectBucket, qint64 userId, const QString& username, qint64 quantumBytes,
              const Cancel& cancel, QString* err);
    bool paceUser(const AuthUser& user, const QString& direction, qint64 quantumBytes, const Cancel& cancel,
                  QString* err);
    bool paceSystem(qint64 tenantId, const QString& corpId, const QString& direction, qint64 quantumBytes,
                    const QString& ownerKey, const Cancel& cancel, QString* err);
    bool paceNode(const QString& corpId, const QString& nodeId, qint64 quantumBytes, const Cancel& cancel,
                  QString* err);

    // ---- Maintenance: expired buckets, idle schedules, finished leases and markers, each at most batchSize
    // (clamped to 1..5000). *removed: rows plus files deleted.
    bool cleanup(int batchSize, int* removed, QString* err);

    // Tests of the callers: a non-empty rule answers every chunk-size question of the process (after the input
    // check); an empty one restores the rules.
    using ChunkBytesRule = std::function<bool(const AuthUser& user, qint64 requestedBytes, qint64* chunkBytes,
                                              QString* err)>;
    static void setChunkBytesRuleForTesting(ChunkBytesRule rule);
    using Consumer = std::function<bool(const AuthUser& user, const QString& direction, QString* err,
                                        qint64* retryAfterMs)>;
    // Tests of the gate: a non-empty consumer decides every request count of the process (after the tenant
    // check); an empty one restores the counting.
    static void setConsumerForTesting(Consumer consumer);

private:
    qint64 nowMs() const;
    void sleepMs(int ms) const;
    QString markerDir() const;
    QString userCorpId(const AuthUser& user) const;
    bool bytesPerSecond(qint64 tenantId, const QString& direction, const QString& subjectType,
                        const QString& subjectKey, qint64 userId, const QString& userName, qint64* rate,
                        QString* err);

    QString configCorpId;
    QString dataRoot;
    QSqlDatabase db;
    std::function<qint64()> clock;
    std::function<void(int)> sleeper;
};
