// Object-storage delivery jobs: one `object_delivery_job` per object-storage task with one `object_delivery_file`
// per task file, the rules that name each file's object (safe file name, object key), the export-policy check the
// worker applies to each file, the two small JSON readers the delivery shares, and the writers of a delivery's
// task events. The job's creation, status, retry and cancel are operations of VyrnObjectStorageService.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// The result of every object-storage step and of the pacing callbacks; a default value is a success.
struct ObjectStorageOutcome {
    int kind = 0;  // 0 success, 1 retryable failure, 2 failure
    QString errorCode;
    QString remoteEtag;
    QString verifiedSha256;
    bool stopped = false;         // a continue check said stop, or the job lease could not be renewed
    bool outcomeUnknown = false;  // the remote write may have happened; verify before writing again
};

// The outbound policy that applies to one task file; empty when none applies or the file is refused.
struct ObjectStorageExportPolicy {
    QString corpId;
    QString policyId;
    int extractCountLimit = 0;
};

// The current Unix time of the delivery operations (the process clock unless a test sets another).
qint64 objectStorageNow();
// Tests: every delivery operation of the process reads this clock from now on; an empty function restores it.
void setObjectStorageClockForTesting(std::function<qint64()> clock);

// An optional positive whole JSON number (fitting 64 bits). Missing: the default. Present but not such a
// number (a string, a fraction, 0, negative, null): false and `out` unchanged. A default below 1: false.
bool jsonPositiveInt64OrDefault(const QJsonObject& object, const QString& key, qint64 defaultValue, qint64* out);

// The last path component of a task file's name, NFC, control characters as "_", trimmed, "file" for nothing;
// a name longer than 240 UTF-8 bytes is cut to 180 UTF-16 units (never inside a surrogate pair) and keeps its
// suffix.
QString safeObjectStorageFileName(const QString& name);
// "<prefix>/<taskId>/<fileId>/<safe name>", the prefix trimmed and left out when empty.
QString objectStorageObjectKey(const QString& prefix, const QString& taskId, const QString& fileId,
                               const QString& fileName);

// Whether a task file may leave as a plain object: the file's own outbound policy row, else the newest task-wide
// one. A refusal goes to `refusal` (the policy stays empty); only a failed lookup returns false.
bool checkObjectStorageExportPolicy(QSqlDatabase db, qint64 tenantId, const QString& taskId, const QString& fileId,
                                    ObjectStorageExportPolicy* policy, QString* refusal, QString* err);

// One task event of a delivery, built from the task row in one statement; taskFilePk 0 for a job-level event.
// Empty toState and reasonCode are stored as NULL; created_at is the database's clock.
bool writeObjectDeliveryTaskEvent(QSqlDatabase db, qint64 taskPk, qint64 taskFilePk, const QString& eventType,
                                  const QString& toState, const QString& reasonCode, const QJsonObject& details,
                                  QString* err);

// Tests of the task list: the number of statements the status reader has run in this process.
qint64 objectStorageStatusStatementsForTesting();
