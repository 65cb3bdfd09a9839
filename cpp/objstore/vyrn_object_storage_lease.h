// The worker's side of a leased delivery job: the operations that end a file or an attempt (delivered, clean-up
// done, a new multipart upload, read-back state, a wait, a failure, the reconciliation of an unknown remote
// outcome), the cancellation read, and the pacing gate through which every upload and read-back of the job
// passes while its heartbeat keeps the lease alive.
//
// Every job update matches the job's id, its lease token and status "running"; a change that matches nothing
// means another worker holds the job now, and the operation fails with "object_storage_delivery_lease_lost".
// Each transition runs in one write transaction with its task update, task event and audit record.
#pragma once

#include "objstore/vyrn_object_storage.h"
#include "objstore/vyrn_object_storage_delivery.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

// The job as processing read it after its claim.
struct DeliveryJobRecord {
    QString jobId;
    qint64 taskPk = 0;
    QString recipientId;
    qint64 attemptCount = 0;
    qint64 maxAttempts = 0;
};

// J9/F9: moves a job whose files are "verifying" to "retry_wait" with "object_storage_remote_outcome_unknown" and
// its attempt handed back. Runs inside the caller's transaction. *reconciled false (and true returned) when no
// file was verifying.
bool reconcileRemoteOutcome(QSqlDatabase db, qint64 jobPk, const QString& leaseToken, qint64 nextRetryAt, qint64 now,
                            bool* reconciled, QString* err);

// Whether a cancellation was requested for the job.
bool readDeliveryCancelRequested(QSqlDatabase db, qint64 jobPk, bool* cancelRequested, QString* err);

class LeasedDeliveryJob
{
  public:
    // `err` receives the error of every failing operation; it may be null.
    LeasedDeliveryJob(VyrnObjectStorageService& service, qint64 jobPk, const QString& leaseToken,
                      const DeliveryJobRecord& job, QString* err);

    // The job waits in "retry_wait" (counted, or deferred with the attempt handed back), is reconciled when a
    // file is verifying, or ends through finishJobFailed at the attempt limit. deliveryFileId < 1 names no file.
    bool scheduleRetryWait(qint64 deliveryFileId, const QString& errorCode, bool deferred);
    bool scheduleRemoteOutcomeUnknownRetry(qint64 deliveryFileId);
    // The job ends "failed", or "partial" when some file was delivered; the task "O"/"E" unless cancelled.
    bool finishJobFailed(qint64 failedDeliveryFileId, const QString& errorCode);
    bool finishFileDelivered(qint64 deliveryFileId, qint64 taskFilePk, const QString& objectKey, qint64 size,
                             const QString& sha256, const QString& remoteEtag, const QString& remoteChecksum,
                             bool multipartCleanupPending);
    bool finishMultipartCleanup(qint64 deliveryFileId);
    // Renews this job's lease; the continue check of a read-back.
    bool deliveryLeaseRenewCallback();

    VyrnObjectStorageService& service()
    {
        return svc;
    }
    qint64 jobPk() const
    {
        return pk;
    }
    const QString& leaseToken() const
    {
        return token;
    }
    const DeliveryJobRecord& job() const
    {
        return record;
    }
    QString* errorOutput()
    {
        return err;
    }

  private:
    bool failWith(const QString& code);
    bool errorOutputEmpty() const;

    VyrnObjectStorageService& svc;
    QSqlDatabase db;
    qint64 pk;
    QString token;
    DeliveryJobRecord record;
    QString* err;
    QString localErr;
};

// The steps of one delivery file of a leased job. They carry no lease test: only the holder calls them.
class DeliveryFileSteps
{
  public:
    DeliveryFileSteps(LeasedDeliveryJob& job, qint64 deliveryFileId);

    // The file's multipart upload is now uploadId; its old part rows are gone.
    bool recordMultipartUpload(const QString& uploadId);
    // The first call of a pass marks the file "verifying"; every call renews the job's lease.
    bool markFileVerifying();
    // The file's object is not in the store: back to "uploading".
    bool markFileRemoteAbsent();
    // Whether markFileVerifying has marked the file in this pass.
    bool markedVerifying() const
    {
        return marked;
    }

  private:
    LeasedDeliveryJob& leased;
    qint64 fileId;
    bool marked = false;
};

// Paces the bytes of one job through system pacing (subject "object-storage:<jobId>") while a heartbeat reads
// the job's cancellation and renews its lease. The three callbacks refer to the gate, which must outlive them.
class DeliveryPacingGate
{
  public:
    using Callback = std::function<ObjectStorageOutcome(qint64 bytes)>;
    using Cancel = std::function<bool()>;
    // The system pacer: (tenant, corp, direction, bytes, subject key, keep-alive, err) -> may go now.
    using SystemPacer =
        std::function<bool(qint64, const QString&, const QString&, qint64, const QString&, const Cancel&, QString*)>;

    DeliveryPacingGate(VyrnObjectStorageService& service, qint64 tenantId, const QString& corpId, const QString& jobId,
                       qint64 jobPk, const QString& leaseToken);

    ObjectStorageOutcome objectStoragePacingGate(const QString& direction, qint64 bytes, bool checkCancel);
    Callback uploadPacing();
    Callback verificationPacing();
    // Does not refuse because a cancellation is requested.
    Callback quietVerificationPacing();
    const QString& pacingKey() const
    {
        return key;
    }

    // Tests: every gate of the process paces through this function from now on; an empty one restores the rate
    // limiter's system pacing.
    static void setSystemPacerForTesting(SystemPacer pacer);

  private:
    VyrnObjectStorageService& svc;
    qint64 tenantId;
    QString corpId;
    QString key;
    qint64 jobPk;
    QString token;
};
