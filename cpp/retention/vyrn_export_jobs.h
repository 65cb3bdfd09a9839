// What the audit and task-log exports share: the default export directories and the confinement of a configured
// one, the settings rows of `audit_export_job` and `log_export_job` as answers, the export backend jobs read back
// as job-and-result objects, the payload readers, the end of an export run, and the integrity check of a finished
// export file. Reads `backend_job`; the settings writers are members of VyrnRetentionService.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnJobService;
struct VyrnBackendJobClaim;

// "<dataRoot>/audit-export" and "<dataRoot>/log-export"; a relative data root stays relative.
QString defaultAuditExportDir(const VyrnConfig& config);
QString defaultLogExportDir(const VyrnConfig& config);

// A requested export directory is accepted only inside the default directory of its kind (or that directory):
// a relative path is taken under it, the result is cleaned, the symbolic links of its existing part are resolved
// and the outcome compared with the resolved default directory (case-sensitive). On success *stored is the cleaned
// absolute path to store.
bool confineExportDir(const QString& defaultDir, const QString& requested, QString* stored);

// Every run of characters outside [A-Za-z0-9._-] becomes one "_"; an empty result is "default".
QString sanitizeExportNameToken(const QString& text);
// A string member as a base-10 integer (0 when it is not one; a negative string stays negative); any other member
// as a number truncated, 0 when negative, missing or not a number.
qint64 jsonInt64OrZero(const QJsonObject& object, const QString& key);
// The payload's boolean `force` when it has one (a non-boolean counts as false); otherwise whether the key holds
// ":manual:".
bool exportJobForced(const QString& payloadJson, const QString& idempotencyKey);

// One settings row (`corp_id`, `enabled`, `export_dir`, `interval_seconds`, `last_export_at`, `last_status`,
// `last_error`, `last_file`, `updated_at`) as the 11-member answer; the server paths are never shown.
struct VyrnExportSettingsRow {
    QString corpId;
    bool enabled = false;
    QString exportDir;
    qint64 intervalSeconds = 0;
    bool hasLastExportAt = false;
    qint64 lastExportAt = 0;
    QString lastStatus;
    QString lastError;
    QString lastFile;
    qint64 updatedAt = 0;
};
QJsonObject exportJobSettingsJson(const VyrnExportSettingsRow& row);

// The newest job of the type of the tenant as the 14 job members (`jobResult` as JSON text); {} when none.
QJsonObject latestExportJobJson(QSqlDatabase db, qint64 tenantId, const QString& jobType);
void mergeLatestExportJob(QJsonObject* target, QSqlDatabase db, qint64 tenantId, const QString& jobType);
// The result of the tenant's latest succeeded log export; {} when none.
QJsonObject latestSuccessfulLogExportResult(QSqlDatabase db, qint64 tenantId);
// The job-and-result object of the tenant's job of that type and key; {} when there is none.
QJsonObject exportJobResultJson(QSqlDatabase db, qint64 tenantId, const QString& jobType,
                                const QString& idempotencyKey);
// The same for the tenant's export job (audit or log) with that public id.
QJsonObject findExportJobById(QSqlDatabase db, qint64 tenantId, const QString& jobId);

// How an export run ended once its file was written (or not) and its audit event was tried.
struct VyrnExportRunEnd {
    bool audited = false;
    QString auditErr;
    bool written = false;
    QString jobErrorCode;  // what the job records when the write failed
    QString writeErr;      // what the caller is told when the write failed
    qint64 retryAt = 0;
    QJsonObject result;
};
// An audit or write failure leaves the job to run again at retryAt and answers false; a write that found no room
// (exportWaitsForStorage) leaves it waiting for storage in the queue instead, without spending its attempt, and
// answers false; otherwise the job is reported done and completes with the result.
bool finishExportJob(VyrnJobService& jobs, const VyrnBackendJobClaim& claim, const VyrnExportRunEnd& end, QString* err);

// What one kind of export brings to the run of a job; the runner walks the road every export takes: the claim and
// its first progress, the payload check, the file written under a renewed claim, the outcome on the settings row
// and in the audit trail, and the end of the job (finishExportJob).
struct VyrnExportJobKind {
    QString jobType;  // "audit_export": the settings table is "<jobType>_job", the events "audit.export.*"
    const char* name = "";  // "audit export", as the log lines name the kind
    // The writer holds a read transaction on the run's connection for the whole file: the renewal writes through
    // a connection of its own, since a write on that one would join the transaction and be seen by no one until
    // the file is done.
    bool renewOnOwnConnection = false;

    // Reads what the write needs from the job's payload; false fails the job with "<jobType>_snapshot_unavailable".
    std::function<bool()> readPayload;
    // Writes the file, calling renew now and then as it goes; a false from renew stops the write with its error.
    std::function<bool(const std::function<bool(QString*)>& renew, QString* filePath, QJsonObject* result,
                       QString* writeErr)>
        write;
    // What the settings row, the job and the audit event record for a failed write.
    std::function<QString(const QString& writeErr)> recordedError;
    // Records the run on the settings row.
    std::function<bool(bool written, const QString& recordedError, const QString& filePath, QString* err)> recordRun;
    // The details of the run's audit event.
    std::function<QJsonObject(bool written, const QString& filePath, const QJsonObject& result)> eventDetails;
};

// Runs the claimed-or-not job of the tenant with that key: true without a run when another runner holds it. An
// interval below one second counts as 300 for the retry of a failed run (at started + interval). A run whose claim
// was taken over while it wrote stops there and leaves the settings, the audit trail and the job to the new holder.
bool runExportJob(const VyrnConfig& config, QSqlDatabase db, const VyrnExportJobKind& kind, qint64 tenantId,
                  const QString& corpId, const QString& idempotencyKey, bool forced, const QString& workerId,
                  qint64 started, qint64 interval, QString* err);

// The error text of a failed write of an export file: "download_preparation_storage_insufficient:" before the
// write's own text when the write found no room (by the error number saved right after it, or by the room left on
// the export folder's volume against the bytes still to be written), else the text as it is.
QString exportWriteFailure(int errorNumber, const QString& exportDir, qint64 pendingBytes, const QString& text);
// Whether a write error of an export is one that waits for storage.
bool exportWaitsForStorage(const QString& writeErr);

// The file a download may send.
struct VyrnExportDownload {
    QString filePath;  // canonical absolute path, "/" separators
    QString fileName;
    QString corpId;
    qint64 tenantId = 0;
};

// What the database says about a finished export: where its file must be and what it must hold.
struct VyrnExportFileClaim {
    QString exportDir;
    QString fileName;
    QJsonObject result;
    QString corpId;
    qint64 tenantId = 0;
};

// The file checks of a download, without the database: the name is confined to the export directory (no link, a
// regular file), then its size and SHA-256 are compared with the result. A file already verified with the same
// path, size, times and inode is not hashed again. Codes: "export_file_unavailable" (410),
// "export_job_file_integrity_failed" (409).
bool verifyExportFile(const VyrnExportFileClaim& claim, VyrnExportDownload* out, QString* err, int* status);

// While an export file is written its job's lease is renewed this often (seconds of exportProgressNow), so a long
// export is not claimed a second time.
constexpr qint64 kExportLeaseRenewEverySeconds = 60;
// The clock the export writers pace their lease renewals by (Unix seconds; replaceable by tests).
qint64 exportProgressNow();

// Lower-case hex SHA-256 of a whole file read in 1 MiB pieces; false when it cannot be opened or read.
bool exportFileSha256(const QString& path, QString* hex, QString* err);

// Tests: how many files verifyExportFile hashed since the process started.
int exportFileHashCountForTesting();
