// The worker's network side of one leased delivery job: the transfer of one file (a single conditional PUT, or a
// multipart upload that resumes from its recorded parts), the clean-up of multipart uploads left open under a key,
// and the completion of a requested cancellation, which settles what may already be in the store before it ends
// the job.
#pragma once

#include "objstore/vyrn_object_storage_lease.h"
#include "objstore/vyrn_s3_client.h"

#include <QString>

// One delivery file as processing reads it.
struct DeliveryFileRecord {
    qint64 id = 0;
    qint64 filePk = 0;
    QString fileId;
    QString objectKey;
    qint64 expectedSize = 0;
    QString expectedSha256;
    QString status;
    QString uploadId;  // empty: none recorded
    qint64 partSize = 0;
    QString exportPolicyId;
    qint64 exportCountConsumedAt = 0;
    bool multipartCleanupPending = false;
};

// What one processing pass holds for its job besides the lease: the request context of the job's target, its
// multipart threshold and the pacing callbacks bound over the job's gate.
struct DeliveryPass {
    DeliveryPass(LeasedDeliveryJob& job) : leased(job)
    {
    }
    LeasedDeliveryJob& leased;
    ObjectStorageRequestContext request;
    qint64 multipartThreshold = 8388608;
    ObjectStoragePacing uploadPacing;
    ObjectStoragePacing verificationPacing;
    ObjectStoragePacing quietVerificationPacing;
};

// The result of a transfer. passEnded: processing returns passResult at once, because bookkeeping failed (the
// error output holds why) or a requested cancellation was completed in its place.
struct DeliveryTransfer {
    ObjectStorageOutcome outcome;
    QString uploadId;  // the multipart upload in use; empty for a single PUT
    bool passEnded = false;
    bool passResult = false;
};

// The stored form of an ETag: trimmed, in double quotes.
QString normalizeS3Etag(const QByteArray& headerValue);
// The first UploadId of a CreateMultipartUpload answer, trimmed; empty when there is none.
QString parseInitiateMultipartUploadId(const QByteArray& xml);

// Aborts every multipart upload open under the key (one listing page) and the known one, renewing the job's lease
// before the listing and before each abort; a failed renewal answers kind 2 with stopped set (the reason in the
// job's error output).
ObjectStorageOutcome abortMultipartUploadsForKey(LeasedDeliveryJob& lease, const ObjectStorageRequestContext& context,
                                                 const QString& objectKey, const QString& knownUploadId);

// An upload pacing step that also keeps the job's lease: once a third of the lease time has passed since its last
// renewal it renews the lease before asking `pacing`, since pacing without a byte policy never runs its heartbeat
// and one slow part could outlast the lease. A failed renewal refuses with kind 2 and stopped set (the reason in the
// job's error output).
ObjectStoragePacing leaseKeepingUploadPacing(LeasedDeliveryJob& lease, ObjectStoragePacing pacing);

// Puts one checked plain file into the bucket: a single PUT below the pass's threshold, else a multipart upload.
DeliveryTransfer transferDeliveryFile(DeliveryPass& pass, DeliveryFileSteps& steps, const DeliveryFileRecord& file,
                                      const QString& plainPath);

// Ends a job whose cancellation was requested: files that may be in the store are confirmed or left for a later
// attempt, open uploads are aborted, then the job is "cancelled" (or "partial") with the task "O"/"C". True also
// when a wait was recorded instead.
bool completeCancellation(DeliveryPass& pass);
