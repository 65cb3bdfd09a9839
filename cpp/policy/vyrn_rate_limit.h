// Request-rate limits of tenant users and the cleanup of the limiter's rows. This build carries no rate-limit
// policies yet: a request is never counted against a window and the cleanup finds nothing to delete, after the
// same input checks the limiter makes. A process-wide test seam replaces the request decision.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

// True when the text before the first ":" is "policy_rate_limited".
bool isRateLimitedError(const QString& error);

class VyrnRateLimitService {
public:
    VyrnRateLimitService(const VyrnConfig& config, QSqlDatabase db);

    // Counts one request of the caller for the action ("upload", "download", "crossNode"). True without counting
    // when neither the caller nor the configuration has a corp id; false with "missing_tenant_id" for a tenant id
    // below 1; "policy_rate_limited" with the wait in *waitMs when a window is full.
    bool consumeUserRequest(const AuthUser& caller, const QString& action, QString* error, qint64* waitMs);
    // Deletes expired buckets, past pacing rows and old finished leases in batches of at most limit rows.
    bool cleanup(int limit, int* count, QString* error);

    // The upload chunk size for the caller: "upload_chunk_size_invalid" for a requested size below 1. No upload
    // byte rule exists in this build, so the requested size is the answer (no rule applies).
    bool uploadChunkBytes(const AuthUser& caller, qint64 requestedBytes, qint64* chunkBytes, QString* error);
    using ChunkBytesRule = std::function<bool(const AuthUser& caller, qint64 requestedBytes, qint64* chunkBytes,
                                              QString* error)>;
    // Tests: a non-empty rule answers every chunk-size question of the process (after the input check); an empty
    // one restores the default.
    static void setChunkBytesRuleForTesting(ChunkBytesRule rule);

    using Consumer =
        std::function<bool(const AuthUser& caller, const QString& action, QString* error, qint64* waitMs)>;
    // Tests: a non-empty consumer decides every request count of the process (after the input checks); an empty
    // one restores the default.
    static void setConsumerForTesting(Consumer consumer);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
