// What the rules of a share count: extract grants (earned by presenting the share's code, spent by downloads), the
// per-file download counters against the share's limit, the public extract rate limit of anonymous requests and
// the limits on guessing a share's code (per signed-in caller, the rising wait per address, and wrong codes per
// share from everybody); with the
// share gate and the counter reads. Free functions over the caller's connection. Writes file_extract_grant,
// file_extract_download_usage and the "public_extract:" and "extract_code:" rows of rate_limit_runtime only.
// Every writer is one conditional statement whose changed-row count is checked, or (grant consumption) one
// transaction of its own, so concurrent requests never count past a limit.
#pragma once

#include <QSqlDatabase>
#include <QString>

// The share gate: "policy_revoked" when revoked; "" or "approved" passes; "extract_pending_approval",
// "extract_rejected"; any other approval state (also "Approved") counts as revoked. Status 403 on refusal.
bool checkExtractPolicyAccess(bool revoked, const QString& approvalStatus, QString* err, int* status);

// A share is outside its validity before valid_from and, when valid_until is set (above 0), after it.
bool shareValidityExpired(qint64 now, qint64 validFrom, qint64 validUntil);

// Downloads left for the file under a share limit (below 1: unlimited); writes nothing. "extract_count_exhausted"
// 403, "extract_count_query_failed:%1" 500.
bool checkExtractDownloadRemaining(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                   const QString& fileId, qint64 limit, QString* err, int* status);
// The file's used count under the share; 0 without a row or when the read fails.
qint64 extractDownloadUsedCount(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                const QString& fileId);
// Takes one download of the file under the share limit; limit below 1: true at once, nothing written, no ids
// needed. Runs in the caller's transaction when one is open. "missing_extract_download_id" 400,
// "extract_count_exhausted" 403, "extract_count_insert_failed:%1" / "extract_count_update_failed:%1" 500.
bool consumeExtractDownloadCount(const QSqlDatabase& db, const QString& corpId, qint64 tenantId,
                                 const QString& policyId, const QString& fileId, qint64 limit, qint64 now, QString* err,
                                 int* status);
// One download under the oldest usable grant of the user (any of the user's grants when grantId is empty; a
// given grant id is looked up by the grant index first) and the file count, committed together in a transaction
// of its own: the connection must not be inside one. The file count comes first, so an exhausted file leaves the
// grant untouched. "missing_extract_download_id" 400, "extract_code_required" 403, "extract_count_exhausted" 403,
// "extract_grant_tx_begin_failed:%1", "extract_grant_consume_failed:%1", "extract_grant_tx_commit_failed:%1" 500.
bool consumeExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                         qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                         int* status);
// How often the transaction of consumeExtractGrant had to be begun again since start-up (the database was busy
// past its own wait); for benchmarks and tests.
quint64 extractGrantBeginRetryCount();
// A usable grant with exactly this id exists; writes nothing; status 204 on success. "missing_extract_download_id"
// 400, "extract_code_required" 403, "extract_grant_validate_failed:%1" 500.
bool validateExtractGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                          qint64 userId, const QString& taskId, const QString& fileId, qint64 now, QString* err,
                          int* status);

// Whether the grant with exactly this id is a usable grant of the share for the user (any file, count left, within
// its validity); writes nothing. An empty id is false without an error; a failed read is false with
// "extract_grant_validate_failed:%1".
bool extractGrantUsableForShare(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                const QString& grantId, qint64 userId, qint64 now, QString* err);

// True at once when limit < 1. Otherwise needs a tenant, corp and policy ("missing_public_grant_context", 403) and
// counts one request for the policy "public_extract:<event>" and the subject
// "extract:<policy>|ip:<ip or unknown>|session:<session or none>|event:<event or access>" (each part trimmed) in the
// window that starts at now - now mod window (60 s when not positive). A full window: "rate_limited", 429; a failed
// statement: "public_extract_rate_upsert_failed:%1", 500. nowSeconds 0: the clock.
bool checkPublicExtractRateLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                 const QString& policyId, const QString& clientIp, const QString& session,
                                 const QString& event, int limit, int windowSeconds, QString* err, int* status,
                                 qint64 nowSeconds = 0);
// The session an anonymous request is counted under. A grant id the caller made up must not buy a fresh budget:
// only a grant id that was validated for this request counts; everything else (verification, which holds no grant
// yet, and downloads of shares without a code) is counted under the empty session ("none").
QString publicExtractRateSession(const QString& event, const QString& grantId, bool grantValidated);
// Deletes at most `batch` (1 to 1000) public extract and extract code windows that started before now - 3600 (an
// address's run of wrong codes only once its last wrong code is that old), in its own transaction. The number
// deleted, or -1 with "public_extract_rate_prune_failed:%1".
int prunePublicExtractRateWindows(const QSqlDatabase& db, qint64 now, int batch, QString* err);

// The clock of the code-guessing limits below as verification reads it; tests fix it (0 returns to the system
// clock).
qint64 extractGuessClockNow();
void setExtractGuessClockForTesting(qint64 unixSeconds);

// The signed-in counterpart of the anonymous verification limit: counts one verification of the share by the user
// (right or wrong) under "extract_code:verify_user" and the subject "extract:<policy>|user:<user id>", in the window
// that starts at now - now mod window (60 s when not positive). limit < 1: true at once. A full window:
// "rate_limited:<ms until the window ends>", 429; a failed statement: "extract_verify_rate_upsert_failed:%1", 500.
bool checkSignedInExtractVerifyLimit(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                     const QString& policyId, qint64 userId, int limit, int windowSeconds, qint64 now,
                                     QString* err, int* status);
// Whether the share still takes codes: refused for every caller once `wrongCodeLimit` wrong codes were counted for
// it in the current window (3600 s when not positive), until that window ends: "extract_code_locked:<ms until
// then>", 429. Reads only; "extract_code_lock_read_failed:%1", 500. wrongCodeLimit < 1: true at once.
bool checkExtractShareUnlocked(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                               int wrongCodeLimit, int windowSeconds, qint64 now, QString* err, int* status);
// Counts one wrong code for the share ("extract_code:wrong", subject "extract:<policy>|tenant:<tenant id>") in the
// window of checkExtractShareUnlocked, without a cap, in its own statement (never inside the verification's
// transaction, whose rollback must not undo it). The share's count in this window after this one, or -1 with
// "extract_code_wrong_count_failed:%1".
qint64 countExtractWrongCode(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                             int windowSeconds, qint64 now, QString* err);

// One address guessing a share's code is held back long before the share-wide lock: its first
// kExtractAddressFreeWrongCodes - 1 wrong codes cost nothing, from the kExtractAddressFreeWrongCodes-th on each one
// makes the address wait before its next attempt (kExtractAddressBaseWaitSeconds, doubling with every wrong code, at
// most kExtractAddressMaxWaitSeconds), and from then on every attempt of the address must carry a solved captcha. So
// one address alone cannot bring the share to its lock within the hour, and the other addresses keep their attempts.
// The address's wrong codes are counted as one run that ends only once kExtractAddressWindowSeconds passed without a
// wrong code from it (not at the turn of the clock's hour): the wait it was told and its captcha always hold.
constexpr int kExtractAddressFreeWrongCodes = 3;
constexpr int kExtractAddressBaseWaitSeconds = 5;
constexpr int kExtractAddressMaxWaitSeconds = 900;
constexpr int kExtractAddressWindowSeconds = 3600;
// The wait an address owes after its n-th wrong code of the window: 0 up to kExtractAddressFreeWrongCodes - 1,
// then kExtractAddressBaseWaitSeconds * 2^(n - kExtractAddressFreeWrongCodes), capped.
qint64 extractAddressWaitSeconds(qint64 wrongCodes);
// Where one address stands with one share in its current run ("extract_code:wrong_address", subject
// "extract:<policy>|tenant:<tenant id>|ip:<ip or unknown>"; an IPv6 address counts by its /64, "<prefix>::/64"; the
// row's window_start is the run's first wrong code, its updated_at the last one).
struct ExtractAddressGuesses {
    qint64 wrongCodes = 0;
    qint64 lastWrongAt = 0;  // Unix seconds of the last wrong code; 0 without one
    bool captchaRequired() const
    {
        return wrongCodes >= kExtractAddressFreeWrongCodes;
    }
};
// Reads the address's standing (never writes) and refuses while it owes a wait: "rate_limited:<ms until the wait
// ends>", 429; "extract_code_address_read_failed:%1", 500. The standing is filled either way.
bool checkExtractAddressPace(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& policyId,
                             const QString& clientIp, qint64 now, ExtractAddressGuesses* out, QString* err,
                             int* status);
// Counts one wrong code of the address for the share (its own statement, like countExtractWrongCode), in its run
// or, when its last wrong code is an hour old or more, as the first of a new run: the address's count in the run
// after this one, or -1 with "extract_code_address_count_failed:%1".
qint64 countExtractAddressWrongCode(const QSqlDatabase& db, qint64 tenantId, const QString& corpId,
                                    const QString& policyId, const QString& clientIp, qint64 now, QString* err);
