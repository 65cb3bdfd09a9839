// What every archive operation stands on: the record state changes that are single statements, the layout of the
// archive root, the two fixed answers of the plan view, the savepoint, lease and reservation guards, the lease
// heartbeat and pacing of a long copy, and the path helpers. Writes only file_archive_record (and, through the
// guards, the lease and reservation rows they were given); runs on the caller's connection inside whatever
// transaction the caller holds.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db_write_step.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnContentLedgerService;
class VyrnStorageControlService;

// One finalized file of a task (status 'F'), in task-file id order.
struct ArchiveTaskFile {
    qint64 id = 0;
    qint64 contentObjectId = 0;  // 0 when none
    QString fileId;
    QString name;
    qint64 size = 0;
    QString sha256Server;  // only the archive run fills it
};
using ArchiveTaskFileList = QList<ArchiveTaskFile>;

struct ArchiveCaptureSource {
    bool found = false;
    QString captureRelPath;
    QString captureSha256;
    qint64 captureArtifactId = 0;
    qint64 capturedAt = 0;
    QString errorCode;
};

// --- Record state changes (single statements; a row in another state, or none, is left alone and is no error).

// captured/queued/running/failed -> skipped, error and trigger set, start and completion cleared.
// "archive_record_mark_file_skipped_failed:%1".
bool markArchiveRecordSkipped(QSqlDatabase db, qint64 tenantId, qint64 taskPk, qint64 filePk,
                              const QString& triggerReason, const QString& errorCode, const QString& errorMessage,
                              QString* err);
// The same for several files of the task in one statement, each with its own error.
struct ArchiveRecordSkip {
    qint64 filePk = 0;
    QString errorCode;
    QString errorMessage;
};
bool markArchiveRecordsSkipped(QSqlDatabase db, qint64 tenantId, qint64 taskPk, const QList<ArchiveRecordSkip>& files,
                               const QString& triggerReason, QString* err);
// queued/failed -> running, any tenant. "archive_record_mark_file_running_failed:%1".
bool markArchiveRecordRunning(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString& triggerReason,
                              QString* err);
// No row: true with found false. "archive_record_source_query_failed:%1".
bool loadArchiveCaptureSource(QSqlDatabase db, qint64 tenantId, const QString& taskId, const QString& fileId,
                              ArchiveCaptureSource* out, QString* err);

// --- Layout under the archive root (arguments inserted as given).
QString archiveRelativePath(const QString& srcNode, const QString& tenantKey, const QString& taskId,
                            const QString& fileId);
// A fresh random name per call.
QString archiveRecoveryRelativePath(const QString& srcNode, const QString& tenantKey, const QString& taskId,
                                    const QString& fileId);

// --- The fixed answers of the plan view.
QJsonObject archivePlanQueryError(const QString& errorCode);
QJsonObject archivePlanInapplicable(bool frozen, const QJsonObject& configuration);

// --- Helpers.
// Whether an error text reports a full disk or an exhausted quota (any letter case).
bool archiveDiskFullError(const QString& text);
// Both paths cleaned; case-sensitive (Linux file systems tell "Archive" from "archive"); the root itself is not
// inside it.
bool archivePathInsideRoot(const QString& root, const QString& path);
// Creates the file's directory with its parents when missing. "archive_dir_create_failed:<absolute dir>".
bool ensureArchiveParentDir(const QString& filePath, QString* err);

// --- Guards.

// A named savepoint on the connection, inside the caller's transaction or, when there is none, in a write
// transaction of its own begun with the write lock taken (db/vyrn_db_write_step.h). Destroyed while still active it
// rolls back to the savepoint and releases it (or rolls its own transaction back). Errors: "<name>_begin_failed:%1",
// "<name>_commit_failed:%1" (a failed release is rolled back).
class ArchiveSavepoint
{
  public:
    ArchiveSavepoint(QSqlDatabase db, const QString& name);
    ~ArchiveSavepoint();
    ArchiveSavepoint(const ArchiveSavepoint&) = delete;
    ArchiveSavepoint& operator=(const ArchiveSavepoint&) = delete;

    bool begin(QString* err);
    bool release(QString* err);
    bool isActive() const
    {
        return step.isActive();
    }

  private:
    QSqlDatabase db;
    QString name;
    VyrnWriteStep step;
};

// Releases the processing lease with "archive_operation_finished" on every path out; failures are ignored.
class ArchiveLeaseGuard
{
  public:
    ArchiveLeaseGuard(VyrnContentLedgerService* ledger, const QString& leaseId) : ledger(ledger), leaseId(leaseId)
    {
    }
    ~ArchiveLeaseGuard();
    ArchiveLeaseGuard(const ArchiveLeaseGuard&) = delete;
    ArchiveLeaseGuard& operator=(const ArchiveLeaseGuard&) = delete;

  private:
    VyrnContentLedgerService* ledger;
    QString leaseId;
};

// Releases the "archive" role of the reservation with "archive_operation_finished" unless dismissed; failures
// are ignored.
class ArchiveReservationGuard
{
  public:
    ArchiveReservationGuard(VyrnStorageControlService* storage, const QString& reservationId)
        : storage(storage), reservationId(reservationId)
    {
    }
    ~ArchiveReservationGuard();
    ArchiveReservationGuard(const ArchiveReservationGuard&) = delete;
    ArchiveReservationGuard& operator=(const ArchiveReservationGuard&) = delete;

    void dismiss()
    {
        dismissed = true;
    }

  private:
    VyrnStorageControlService* storage;
    QString reservationId;
    bool dismissed = false;
};

// --- Lease heartbeat and pacing of a long copy.

enum class ArchiveCopyKind { Copy, Capture };

// Keeps the copy's processing lease alive: touches the database at most once every 30 s, extending the lease by
// 7200 s. A failed renewal puts the ledger's text (or "archive_copy_lease_renew_failed" /
// "archive_capture_lease_renew_failed") into the error output and answers false, which stops the copy. The
// count starts when the heartbeat is made.
class ArchiveLeaseHeartbeat
{
  public:
    using Clock = std::function<qint64()>;  // Unix seconds; empty: the system clock

    ArchiveLeaseHeartbeat(VyrnContentLedgerService* ledger, const QString& leaseId, ArchiveCopyKind kind, QString* err,
                          Clock nowSecs = {});
    bool operator()();
    void setErrorOutput(QString* output)
    {
        err = output;
    }

  private:
    qint64 now() const;

    VyrnContentLedgerService* ledger;
    QString leaseId;
    ArchiveCopyKind kind;
    QString* err;
    Clock nowSecs;
    qint64 lastRenewal = 0;
};

// The per-chunk pacing of an archive copy or capture: the tenant's "upload" byte rules for the subject "system"
// under the owner key "archive:<task>:<file>" / "archive-capture:<task>:<file>", with the lease heartbeat as
// keep-alive ("rate_limit_transfer_cancelled" when the heartbeat refuses). True when `bytes` more may be copied.
class ArchivePacing
{
  public:
    ArchivePacing(const VyrnConfig& config, QSqlDatabase db, qint64 tenantId, const QString& corpId, qint64 taskPk,
                  qint64 filePk, VyrnContentLedgerService* ledger, const QString& leaseId, ArchiveCopyKind kind,
                  ArchiveLeaseHeartbeat::Clock nowSecs = {});
    ArchivePacing(const VyrnConfig&&, QSqlDatabase, qint64, const QString&, qint64, qint64, VyrnContentLedgerService*,
                  const QString&, ArchiveCopyKind, ArchiveLeaseHeartbeat::Clock = {}) = delete;
    bool operator()(qint64 bytes, QString* err);

    QString ownerKey() const;

    // Tests, process-wide: a non-empty function answers every pacing call of archive copies and captures in place
    // of the rate limiter (the lease heartbeat is not called); empty restores the limiter.
    static void setPacerForTesting(std::function<bool(qint64 bytes, QString* err)> pacer);

  private:
    const VyrnConfig& config;
    QSqlDatabase db;
    qint64 tenantId;
    QString corpId;
    qint64 taskPk;
    qint64 filePk;
    ArchiveCopyKind kind;
    ArchiveLeaseHeartbeat heartbeat;
};
