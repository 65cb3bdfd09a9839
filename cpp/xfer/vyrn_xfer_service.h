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

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct StorageError;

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
};

// How long a claim lasts without renewal, and how often a running download renews it.
inline constexpr qint64 kXferClaimSeconds = 180;
inline constexpr qint64 kXferClaimRenewSeconds = 30;
// The longest delay of a counted retry.
inline constexpr qint64 kXferRetryDelayCapSeconds = 86400;
// Error codes are stored with at most this many characters.
inline constexpr int kXferErrorCodeMaxChars = 128;

class VyrnXferService {
public:
    VyrnXferService(const VyrnConfig& config, const QSqlDatabase& db);

    // The receiving side of a peer's transfer request and the sending side of its acknowledgement, called by the
    // node-authenticated request routes. Not part of this build yet: both answer "not_implemented" (501) and
    // touch nothing; the routes, their node authentication and their audit are final.
    QJsonObject xferReq(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status);
    QJsonObject xferAck(const QString& peerNodeId, const QJsonObject& body, QString* err, int* status);

    // This process's claim owner: "<nodeId>:<pid>".
    QString claimOwner() const;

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

    // One failed attempt: the task's count, next try and error through the lifecycle, then the task-level row
    // ("retry_wait", or "failed" on the last attempt).
    bool scheduleXferRetry(qint64 taskPk, const QString& errorCode, QString* err = nullptr) const;

    // A rate-limit refusal of a chunk pull: the task waits (uncounted) and the file's claim is released.
    bool beginPrerequisiteWait(const VyrnChunkPullJob& job, const QString& errorCode, qint64 retryAfterMs,
                               QString* err = nullptr) const;

    // A storage refusal: the next storage check, or at the deadline the task's end ("E") and the release of its
    // files' delivered content.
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

    const VyrnConfig& configuration() const { return config; }
    QSqlDatabase database() const { return db; }

private:
    VyrnConfig config;
    QSqlDatabase db;
};
