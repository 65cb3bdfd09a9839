// Processing of one leased delivery job: the job is re-read under its lease token, its frozen target checked against
// the live recipient, endpoint addresses and credentials, then its files are worked in id order until one waits,
// fails or the last is delivered.
#include "objstore/vyrn_object_storage.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "objstore/vyrn_object_storage_plain_source.h"
#include "objstore/vyrn_object_storage_transfer.h"
#include "policy/vyrn_extract_grant.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_ledger.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace
{

// Cuts an error such as "lookup_failed:disk full" down to "lookup_failed". Text without a colon
// comes back whole and empty text stays empty, which the callers test for to put in their own
// fallback code.
QString beforeColon(const QString& text)
{
    return text.section(QLatin1Char(':'), 0, 0);
}

// The job row and its task as one pass reads them.
struct JobContext {
    QString jobId;
    QString corpId;
    qint64 tenantId = 0;
    qint64 taskPk = 0;
    qint64 recipientPk = 0;
    QString recipientId;
    QString snapshotText;
    qint64 attemptCount = 0;
    qint64 maxAttempts = 0;
    QString taskId;
    QString srcNode;
    QString approvalStatus;
    bool taskCancelled = false;
};

// Reads a target snapshot; false when it is not usable.
bool readSnapshot(const QString& text, const ObjectStorageRecipientsConfig& defaults, qint64 recipientPk,
                  ObjectStorageDeliveryTarget* target, qint64* threshold, qint64* partBytes)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    // The configured sizes are handed in as defaults, and a refusal of either value makes the
    // whole snapshot unusable.
    if (!jsonPositiveInt64OrDefault(o, QStringLiteral("multipartThresholdBytes"), defaults.multipartThresholdBytes,
                                    threshold) ||
        !jsonPositiveInt64OrDefault(o, QStringLiteral("multipartPartBytes"), defaults.multipartPartBytes, partBytes))
        return false;
    // The part size must lie between 5 MiB (5 * 1024 * 1024 = 5242880) and 64 MiB (64 * 1024 *
    // 1024 = 67108864), both ends included; 5242879 already makes the snapshot unusable.
    if (*partBytes < 5242880 || *partBytes > 67108864)
        return false;
    // A missing or non-string field becomes an empty string without an error here; run() asks the
    // target itself whether it is complete.
    const auto str = [&o](const char* key) { return o.value(QLatin1String(key)).toString(); };
    // The key comes from the job row, while the ids below come from the snapshot, so run() can
    // compare them with the job and this node.
    target->recipientKey = recipientPk;
    target->recipientId = str("recipientId");
    target->nodeId = str("nodeId");
    target->name = str("name");
    target->endpoint = str("endpoint");
    target->endpointOrigin = str("endpointOrigin");
    target->region = str("region");
    target->bucket = str("bucket");
    target->prefix = str("prefix");
    target->configVersion = o.value(QStringLiteral("configVersion")).toInteger();
    // The helper takes JSON text, so the array is written back to text first; a missing field
    // turns into an empty array.
    target->resolvedAddresses = objectStorageStringListFromJson(
        QString::fromUtf8(QJsonDocument(o.value(QStringLiteral("resolvedAddresses")).toArray()).toJson()));
    return true;
}

// The result of a recipient check: 1 enabled, 0 disabled, -1 no row, -2 the query failed.
int recipientEnabled(QSqlDatabase db, const JobContext& job, const QString& nodeId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT enabled FROM object_storage_recipient WHERE id = ? AND tenant_id = ? AND "
                             "node_id = ? AND recipient_id = ?"));
    // All four values must match, so a recipient row under another tenant, node or recipient id
    // counts as no row (-1), not as disabled.
    q.addBindValue(job.recipientPk);
    q.addBindValue(job.tenantId);
    q.addBindValue(nodeId);
    q.addBindValue(job.recipientId);
    if (!q.exec())
        return -2;
    if (!q.next())
        return -1;
    return q.value(0).toLongLong() != 0 ? 1 : 0;
}

// Decides whether a refused scan is waited out (true) or fails the job (false). The status is
// trimmed, lower-cased and compared whole, while the reason is searched as it stands: " Pending "
// matches as a status and "scan_timeout" as a reason, but "Scan_Timeout" as a reason does not.
bool temporaryScanRefusal(const QString& status, const QString& reason)
{
    const QString s = status.trimmed().toLower();
    if (s == QLatin1String("pending") || s == QLatin1String("scanning") || s == QLatin1String("unavailable") ||
        s == QLatin1String("timeout"))
        return true;
    return reason.contains(QLatin1String("pending")) || reason.contains(QLatin1String("unavailable")) ||
           reason.contains(QLatin1String("timeout"));
}

// Carries one pass over one job; an object is used for a single run(). The file steps return true
// when the pass is over and put the pass's answer in *result; false means go on with the next step
// or file. The other methods return the answer directly, so the two kinds of bool must not be
// mixed up.
class JobProcessor
{
  public:
    JobProcessor(VyrnObjectStorageService& svc, qint64 jobPk, const QString& token, QString* err)
        : svc(svc), db(svc.database()), config(svc.configuration()), jobPk(jobPk), token(token), err(err)
    {
    }

    bool run();

  private:
    bool readJob();
    // Each file step answers whether the file ended the pass; *result is then what processing returns.
    bool workFile(DeliveryFileRecord& file, bool* result);
    // The steps of workFile, in its order.
    bool checkRecipientAndLease(const DeliveryFileRecord& file, bool* result);
    bool cleanUpDeliveredFile(DeliveryFileRecord& file, bool* result);
    bool checkSourceFile(const DeliveryFileRecord& file, bool* result);
    bool preparePlainFile(const DeliveryFileRecord& file, VyrnDeliveryPlainFile* state, bool* result);
    bool markFileUploading(const DeliveryFileRecord& file, bool* result);
    bool transferFile(DeliveryFileRecord& file, const VyrnDeliveryPlainFile& state, bool* result);
    bool finishDeliveredFile(DeliveryFileRecord& file, const VyrnDeliveryPlainFile& state,
                             const ObjectStorageOutcome& o, const QString& uploadId, bool* result);
    // A cancellation asked for meanwhile ends the pass with its completion.
    bool cancellationEndsPass(bool* result);
    // Returns true whatever the value is, so a step can store the answer and leave in one
    // statement.
    static bool endPass(bool* result, bool value)
    {
        *result = value;
        return true;
    }
    bool exportPolicy(DeliveryFileRecord& file, bool* result);
    bool finishSuccess();
    bool cancelRead(bool* requested)
    {
        return readDeliveryCancelRequested(db, jobPk, requested, err);
    }
    bool failJob(qint64 fileId, const QString& code)
    {
        return leased->finishJobFailed(fileId, code);
    }
    bool wait(qint64 fileId, const QString& code, bool deferred)
    {
        return leased->scheduleRetryWait(fileId, code, deferred);
    }
    // A problem with the target: while a verifying file waits for its cancellation, the unknown-outcome wait;
    // else the job fails.
    bool targetProblem(const QString& code)
    {
        if (verifyingFileKey >= 1)
            return leased->scheduleRemoteOutcomeUnknownRetry(verifyingFileKey);
        return failJob(0, code);
    }

    VyrnObjectStorageService& svc;
    QSqlDatabase db;
    const VyrnConfig& config;
    qint64 jobPk;
    QString token;
    // Never null here, because processOneJob puts in a local string when its caller passes none;
    // finishSuccess reads the text back to see whether a helper has already set it.
    QString* err;

    JobContext job;
    bool cancelRequested = false;
    // Stays 0 unless a cancellation was asked for and a file of this job is in 'verifying';
    // targetProblem picks its answer by it.
    qint64 verifyingFileKey = 0;
    // Created in run() right after readJob. failJob, wait and targetProblem dereference it, so
    // none of them may be called earlier. Being declared before the gate and the pass, it is also
    // destroyed after them, which matters because the pass is built on it.
    std::unique_ptr<LeasedDeliveryJob> leased;
    std::unique_ptr<DeliveryPacingGate> gate;
    std::unique_ptr<DeliveryPass> pass;
};

// Loads the job and then its task into the context. Both reads report failure through err and
// leave the rows untouched, since there is no leased job object yet to fail or reschedule the job
// with.
bool JobProcessor::readJob()
{
    {
        QSqlQuery q(db);
        // The token and the 'running' status are part of the lookup, so a job that was finished or
        // leased again under another token gives no row, and that is reported as a lost lease.
        q.prepare(QStringLiteral("SELECT job_id, corp_id, tenant_id, task_pk, recipient_pk, recipient_id, "
                                 "target_snapshot_json, attempt_count, max_attempts FROM object_delivery_job "
                                 "WHERE id = ? AND lease_token = ? AND status = 'running'"));
        q.addBindValue(jobPk);
        q.addBindValue(token);
        if (!q.exec())
            return fail(err, QStringLiteral("object_storage_delivery_job_lookup_failed:%1").arg(q.lastError().text()));
        if (!q.next())
            return fail(err, QStringLiteral("object_storage_delivery_lease_lost"));
        job.jobId = q.value(0).toString();
        job.corpId = q.value(1).toString();
        job.tenantId = q.value(2).toLongLong();
        job.taskPk = q.value(3).toLongLong();
        job.recipientPk = q.value(4).toLongLong();
        job.recipientId = q.value(5).toString();
        job.snapshotText = q.value(6).toString();
        job.attemptCount = q.value(7).toLongLong();
        job.maxAttempts = q.value(8).toLongLong();
    }
    QSqlQuery q(db);
    // The tenant and corp of the job must match the task too, or the task counts as missing. A
    // NULL approval status is read as empty text, which run() treats as not approved.
    q.prepare(QStringLiteral("SELECT task_id, src_node, COALESCE(approval_status, ''), cancelled_at IS NOT NULL "
                             "FROM task WHERE id = ? AND tenant_id = ? AND corp_id = ?"));
    q.addBindValue(job.taskPk);
    q.addBindValue(job.tenantId);
    q.addBindValue(job.corpId);
    if (!q.exec())
        return fail(err, QStringLiteral("object_storage_delivery_task_lookup_failed:%1").arg(q.lastError().text()));
    if (!q.next())
        return fail(err, QStringLiteral("object_storage_delivery_task_missing"));
    job.taskId = q.value(0).toString();
    job.srcNode = q.value(1).toString();
    job.approvalStatus = q.value(2).toString();
    job.taskCancelled = q.value(3).toLongLong() != 0;
    return true;
}

// The target checks come before the cancellation is completed, because completeCancellation needs
// a pass with a checked target and credentials. Only then do approval and the files matter.
bool JobProcessor::run()
{
    // One connection manager for the pass: the short requests of every file share a kept-alive connection.
    S3ConnectionScope connections;
    if (!readJob())
        return false;
    DeliveryJobRecord record;
    record.jobId = job.jobId;
    record.taskPk = job.taskPk;
    record.recipientId = job.recipientId;
    record.attemptCount = job.attemptCount;
    record.maxAttempts = job.maxAttempts;
    leased = std::make_unique<LeasedDeliveryJob>(svc, jobPk, token, record, err);

    // A cancelled task cancels its deliveries as well; in that case the job's own cancel request
    // need not be read.
    cancelRequested = job.taskCancelled;
    if (!cancelRequested && !cancelRead(&cancelRequested))
        return false;
    if (cancelRequested) {
        QSqlQuery q(db);
        // Looks for a file whose remote outcome may still be open. With one present, the target
        // checks below schedule another attempt instead of failing the job; the lowest id is
        // enough for that.
        q.prepare(QStringLiteral("SELECT id FROM object_delivery_file WHERE delivery_job_id = ? AND "
                                 "status = 'verifying' ORDER BY id LIMIT 1"));
        q.addBindValue(jobPk);
        if (!q.exec())
            return fail(
                err,
                QStringLiteral("object_storage_delivery_cancel_verify_lookup_failed:%1").arg(q.lastError().text()));
        verifyingFileKey = q.next() ? q.value(0).toLongLong() : 0;
    }

    const QString invalidSnapshot = QStringLiteral("object_storage_delivery_snapshot_invalid");
    ObjectStorageDeliveryTarget target;
    qint64 threshold = 0;
    qint64 partBytes = 0;
    if (!readSnapshot(job.snapshotText, config.objectStorageRecipients, job.recipientPk, &target, &threshold,
                      &partBytes))
        return targetProblem(invalidSnapshot);
    // The frozen target must still name the job's recipient and this node; a snapshot made for
    // another node is refused even if it is complete.
    if (!target.isCompleteDeliveryTarget() || target.recipientId != job.recipientId || target.nodeId != config.nodeId)
        return targetProblem(invalidSnapshot);

    const int enabled = recipientEnabled(db, job, config.nodeId);
    if (enabled < 0)
        return targetProblem(enabled == -2 ? QStringLiteral("object_storage_recipient_lookup_failed")
                                           : QStringLiteral("object_storage_recipient_not_found"));
    // A disabled recipient puts normal delivery off, but a cancellation goes on, as it has to be
    // completed even when nothing new may be sent.
    if (enabled == 0 && !cancelRequested)
        return wait(0, QStringLiteral("object_storage_recipient_disabled"), true);

    QString origin;
    QStringList addresses;
    QString endpointErr;
    if (!svc.validateObjectStorageEndpointAddresses(target.endpoint, &origin, &addresses, &endpointErr))
        return targetProblem(endpointErr.isEmpty() ? QStringLiteral("object_storage_endpoint_dns_changed")
                                                   : endpointErr);
    // The lists are compared element by element, so an added, removed or differently placed
    // address counts as a change: "a, b" does not equal "b, a".
    if (origin != target.endpointOrigin || addresses != target.resolvedAddresses)
        return targetProblem(QStringLiteral("object_storage_endpoint_dns_changed"));

    ObjectStorageCredentials credentials;
    QString credentialErr;
    if (!svc.loadObjectStorageCredentials(db, job.tenantId, job.recipientPk, job.recipientId, &credentials,
                                          &credentialErr)) {
        // Only the code before the colon is passed on to the job; any detail after it is dropped.
        const QString code = beforeColon(credentialErr);
        return targetProblem(code.isEmpty() ? QStringLiteral("object_storage_credentials_unavailable") : code);
    }

    gate = std::make_unique<DeliveryPacingGate>(svc, job.tenantId, job.corpId, job.jobId, jobPk, token);
    pass = std::make_unique<DeliveryPass>(*leased);
    pass->request.settings = config.objectStorageRecipients;
    pass->request.target = target;
    pass->request.accessKeyId = credentials.accessKeyId.bytes();
    pass->request.secretAccessKey = credentials.secretAccessKey.bytes();
    pass->request.sessionToken = credentials.sessionToken.bytes();
    // The pass is tied to one address out of the list that has just been found equal to the
    // snapshot's, so the requests go by the checked resolution and not by a later one.
    pass->request.pinnedAddress = addresses.first();
    pass->multipartThreshold = threshold;
    // The pacing functions come from the gate, which is why the gate is a member that lives as
    // long as the pass. Only the upload pacing is additionally wrapped with the leased job.
    pass->uploadPacing = leaseKeepingUploadPacing(*leased, gate->uploadPacing());
    pass->verificationPacing = gate->verificationPacing();
    pass->quietVerificationPacing = gate->quietVerificationPacing();

    // Comes before the approval check, so a cancelled job does not sit waiting for an approval.
    if (cancelRequested)
        return completeCancellation(*pass);
    // Read again because resolving the endpoint and loading the credentials take time in which a
    // cancellation can arrive.
    if (!cancelRead(&cancelRequested))
        return false;
    if (cancelRequested)
        return completeCancellation(*pass);
    if (job.approvalStatus != QLatin1String("approved"))
        return wait(0, QStringLiteral("object_storage_approval_pending"), true);

    QList<DeliveryFileRecord> files;
    {
        QSqlQuery q(db);
        // NULLs are turned into an empty upload id, an empty policy id and a consumption time of
        // 0; exportPolicy reads the last two as "not counted yet". The order by id makes every
        // pass take the files in the same sequence.
        q.prepare(QStringLiteral(
            "SELECT id, file_pk, file_id, object_key, expected_size, expected_sha256, status, COALESCE(upload_id, ''), "
            "part_size, COALESCE(export_policy_id, ''), COALESCE(export_count_consumed_at, 0), "
            "multipart_cleanup_pending FROM object_delivery_file WHERE delivery_job_id = ? ORDER BY id"));
        q.addBindValue(jobPk);
        if (!q.exec())
            return fail(err,
                        QStringLiteral("object_storage_delivery_files_lookup_failed:%1").arg(q.lastError().text()));
        // The rows are read completely before any work starts, so this SELECT is not still open
        // while the file steps update the same table.
        while (q.next()) {
            DeliveryFileRecord f;
            f.id = q.value(0).toLongLong();
            f.filePk = q.value(1).toLongLong();
            f.fileId = q.value(2).toString();
            f.objectKey = q.value(3).toString();
            f.expectedSize = q.value(4).toLongLong();
            f.expectedSha256 = q.value(5).toString();
            f.status = q.value(6).toString();
            f.uploadId = q.value(7).toString();
            f.partSize = q.value(8).toLongLong();
            f.exportPolicyId = q.value(9).toString();
            f.exportCountConsumedAt = q.value(10).toLongLong();
            f.multipartCleanupPending = q.value(11).toLongLong() != 0;
            files.append(f);
        }
    }
    // Has to be caught here: the NOT EXISTS test in finishSuccess also holds for a job with no
    // file rows, so such a job would end as succeeded.
    if (files.isEmpty())
        return failJob(0, QStringLiteral("object_storage_delivery_files_missing"));

    // Taken by reference because the steps keep the record in line with its row (policy, status,
    // cleanup flag). The result means something only when workFile returns true.
    for (DeliveryFileRecord& file : files) {
        bool result = false;
        if (workFile(file, &result))
            return result;
    }
    return finishSuccess();
}

// Repeats the recipient check of run() for each file, since a transfer of an earlier file can take
// long enough for the recipient to be disabled or removed. A disabled one waits; a missing row or
// failed query fails the job.
bool JobProcessor::checkRecipientAndLease(const DeliveryFileRecord& file, bool* result)
{
    const int enabled = recipientEnabled(db, job, config.nodeId);
    if (enabled == -2)
        return endPass(result, failJob(file.id, QStringLiteral("object_storage_recipient_lookup_failed")));
    if (enabled == -1)
        return endPass(result, failJob(file.id, QStringLiteral("object_storage_recipient_not_found")));
    if (enabled == 0)
        return endPass(result, wait(file.id, QStringLiteral("object_storage_recipient_disabled"), true));
    // Renewed before each file that still needs work, so its steps start with a fresh lease
    // period; a refused renewal ends the pass without touching the file.
    if (!svc.renewLease(db, jobPk, token, config.objectStorageRecipients.leaseSeconds, err))
        return endPass(result, false);
    return cancellationEndsPass(result);
}

// True has two causes: a cancellation that was carried out here, or a failed read of the request,
// which ends the pass with false. Needs the pass to exist already.
bool JobProcessor::cancellationEndsPass(bool* result)
{
    bool requested = false;
    if (!cancelRead(&requested))
        return endPass(result, false);
    if (requested)
        return endPass(result, completeCancellation(*pass));
    return false;
}

// For a file delivered in an earlier pass whose multipart leftovers were not yet cleared. Nothing
// is sent again; only the uploads open for its key are aborted, and a failure to do so schedules a
// retry.
bool JobProcessor::cleanUpDeliveredFile(DeliveryFileRecord& file, bool* result)
{
    const ObjectStorageOutcome o = abortMultipartUploadsForKey(*leased, pass->request, file.objectKey, file.uploadId);
    if (o.stopped)
        return endPass(result, false);
    if (o.kind != 0)
        return endPass(result, wait(file.id,
                                    o.errorCode.isEmpty() ? QStringLiteral("object_storage_multipart_cleanup_retry")
                                                          : o.errorCode,
                                    false));
    // The row is updated first and the record after it, as finishSuccess judges by the row: a flag
    // left set there keeps the job from succeeding.
    if (!leased->finishMultipartCleanup(file.id))
        return endPass(result, false);
    file.multipartCleanupPending = false;
    return false;
}

// Two conditions on the source: the task file belongs to this task and has status "F", and its
// virus scan allows it. Another status is waited out, but a missing row fails the job.
bool JobProcessor::checkSourceFile(const DeliveryFileRecord& file, bool* result)
{
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT status FROM task_file WHERE id = ? AND task_pk = ?"));
        q.addBindValue(file.filePk);
        q.addBindValue(job.taskPk);
        if (!q.exec())
            return endPass(result, failJob(file.id, QStringLiteral("object_storage_task_file_lookup_failed")));
        if (!q.next())
            return endPass(result, failJob(file.id, QStringLiteral("object_storage_task_file_missing")));
        if (q.value(0).toString() != QLatin1String("F"))
            return endPass(result, wait(file.id, QStringLiteral("object_storage_file_not_ready"), true));
    }
    VyrnAntivirusService antivirus(config, db);
    QString scanErr;
    int scanStatus = 0;
    QJsonObject evidence;
    // An allowed scan returns false, meaning the pass goes on; everything below deals with a
    // refusal.
    if (antivirus.checkTaskFileScanAllowed(file.filePk, &scanErr, &scanStatus, &evidence))
        return false;
    // The first non-empty text wins: the public reason, the internal reason, the code in front of
    // the colon in scanErr, then a fixed code. The chosen one also takes part in the choice
    // between waiting and failing.
    QString reason = evidence.value(QStringLiteral("publicReasonCode")).toString().trimmed();
    if (reason.isEmpty())
        reason = evidence.value(QStringLiteral("reasonCode")).toString().trimmed();
    if (reason.isEmpty())
        reason = beforeColon(scanErr);
    if (reason.isEmpty())
        reason = QStringLiteral("object_storage_antivirus_not_clean");
    if (temporaryScanRefusal(evidence.value(QStringLiteral("status")).toString(), reason))
        return endPass(result, wait(file.id, reason, true));
    return endPass(result, failJob(file.id, reason));
}

// Gets the plain copy and proves that it is the file the job was created for, by size and then
// SHA-256. Returns false only when both match.
bool JobProcessor::preparePlainFile(const DeliveryFileRecord& file, VyrnDeliveryPlainFile* state, bool* result)
{
    QString prepErr;
    if (!prepareDeliveryPlainFile(config, db, file.filePk, job.srcNode, job.tenantId, job.corpId, job.taskId,
                                  file.fileId, state, &prepErr)) {
        const QString code = beforeColon(prepErr);
        // The wait is deferred unless the state is terminal and not retryable. With no source
        // installed the state keeps its defaults, so !(false && true) is true and the wait is
        // deferred.
        return endPass(result,
                       wait(file.id, code.isEmpty() ? QStringLiteral("object_storage_plain_preparation_failed") : code,
                            !(state->terminal && !state->retryable)));
    }
    if (!state->ready) {
        // Only a final answer without a retry fails the job. A state that is both terminal and
        // retryable waits like one still being prepared.
        if (state->terminal && !state->retryable)
            return endPass(result, failJob(file.id, state->reasonCode.isEmpty()
                                                        ? QStringLiteral("object_storage_plain_preparation_failed")
                                                        : state->reasonCode));
        return endPass(result,
                       wait(file.id,
                            state->reasonCode.isEmpty() ? QStringLiteral("object_storage_plain_preparation_pending")
                                                        : state->reasonCode,
                            true));
    }
    // The size is compared first because it costs no reading; a missing copy or a different size
    // is waited out, not failed.
    const QFileInfo plainInfo(state->plainPath);
    if (!plainInfo.isFile() || plainInfo.size() != file.expectedSize)
        return endPass(result, wait(file.id, QStringLiteral("object_storage_plain_file_identity_mismatch"), true));
    QByteArray digest;
    QString hashErr;
    if (!objectStoragePlainFileSha256(state->plainPath, &digest, &hashErr))
        return endPass(result, wait(file.id, hashErr, true));
    // toHex gives lower-case digits, so the stored value is lowered before comparing. A copy of
    // the right size with other content fails the job, unlike the wait for a wrong size.
    if (QString::fromLatin1(digest.toHex()) != file.expectedSha256.toLower())
        return endPass(result, failJob(file.id, QStringLiteral("object_storage_plain_file_hash_mismatch")));
    return false;
}

// Counts an attempt and marks the file as started. It runs after every check that can make the
// file wait, so those waits do not raise attempt_count here.
bool JobProcessor::markFileUploading(const DeliveryFileRecord& file, bool* result)
{
    QSqlQuery q(db);
    // Both CASE tests see the status from before the update. A file in 'verifying' therefore keeps
    // that status and its error code, while a failed or new one becomes 'uploading' with the error
    // cleared. Losing 'verifying' would hide it from the lookup that run() makes for a
    // cancellation.
    q.prepare(QStringLiteral(
        "UPDATE object_delivery_file SET status = CASE WHEN status = 'verifying' THEN 'verifying' ELSE "
        "'uploading' END, attempt_count = attempt_count + 1, error_code = CASE WHEN status = 'verifying' THEN "
        "error_code ELSE NULL END, next_retry_at = NULL, updated_at = ? WHERE id = ? AND delivery_job_id = ? AND "
        "status <> 'succeeded'"));
    q.addBindValue(objectStorageNow());
    q.addBindValue(file.id);
    q.addBindValue(jobPk);
    if (!q.exec())
        return endPass(result, fail(err, QStringLiteral("object_storage_delivery_file_start_failed:%1")
                                             .arg(q.lastError().text())));
    // No row matches when the file has meanwhile succeeded or is gone, and the transfer must not
    // start then.
    if (q.numRowsAffected() != 1)
        return endPass(result, fail(err, QStringLiteral("object_storage_delivery_file_state_conflict")));
    return false;
}

// Runs the transfer and turns its outcome into the next state. The order of the tests matters: an
// ended or stopped pass first, then a cancellation, then an unknown outcome, and only then the
// kind, where 1 means retry, 2 means fail and the rest counts as delivered.
bool JobProcessor::transferFile(DeliveryFileRecord& file, const VyrnDeliveryPlainFile& state, bool* result)
{
    DeliveryFileSteps steps(*leased, file.id);
    const DeliveryTransfer transfer = transferDeliveryFile(*pass, steps, file, state.plainPath);
    const bool markedVerifying = steps.markedVerifying();
    if (transfer.passEnded)
        return endPass(result, transfer.passResult);
    const ObjectStorageOutcome& o = transfer.outcome;
    if (o.stopped)
        return endPass(result, false);
    // The file was marked as verifying during this transfer, but the outcome is known after all
    // and it is a retry. That is recorded before the cancellation check, so a cancellation does
    // not meet a verification mark that no longer holds.
    if (o.kind == 1 && markedVerifying && !o.outcomeUnknown && !steps.markFileRemoteAbsent())
        return endPass(result, false);
    // Stands before the outcome is used, so a cancellation also takes precedence over a transfer
    // that has just succeeded.
    if (cancellationEndsPass(result))
        return true;
    // Tested before the kind, so an outcome that is unknown is retried even if its kind is 2,
    // which would otherwise fail the job.
    if (o.outcomeUnknown)
        return endPass(result, wait(file.id, QStringLiteral("object_storage_remote_outcome_unknown"), false));
    if (o.kind == 1) {
        const QString code = o.errorCode.isEmpty() ? QStringLiteral("object_storage_network_unavailable") : o.errorCode;
        // Only a rate-limit code makes this wait a deferred one; a network error, for example,
        // waits with deferred false.
        return endPass(result, wait(file.id, code, isRateLimitedError(code)));
    }
    if (o.kind == 2)
        return endPass(result, failJob(file.id, o.errorCode.isEmpty() ? QStringLiteral("object_storage_delivery_failed")
                                                                      : o.errorCode));
    return finishDeliveredFile(file, state, o, transfer.uploadId, result);
}

// Records the delivery first, then gives back the prepared copy and clears multipart leftovers. If
// the cleanup fails, the file is already recorded as delivered and a later pass only repeats the
// cleanup.
bool JobProcessor::finishDeliveredFile(DeliveryFileRecord& file, const VyrnDeliveryPlainFile& state,
                                       const ObjectStorageOutcome& o, const QString& uploadId, bool* result)
{
    // The threshold itself counts as multipart: with a threshold of 100 bytes, a file of 100 needs
    // the cleanup and one of 99 does not.
    const bool multipart = file.expectedSize >= pass->multipartThreshold;
    if (!leased->finishFileDelivered(file.id, file.filePk, file.objectKey, file.expectedSize, file.expectedSha256,
                                     o.remoteEtag, o.verifiedSha256, multipart))
        return endPass(result, false);
    file.status = QStringLiteral("succeeded");
    file.multipartCleanupPending = multipart;
    if (state.needsPreparation) {
        VyrnContentLedgerService ledger(config, db);
        // Only a prepared copy has a lease to give back. The owner key joins file key and content
        // version, for example "42:v3", so leases on another version of the same file stay.
        ledger.releaseOwnerLeases(QStringLiteral("prepared_ready"),
                                  QStringLiteral("%1:%2").arg(file.filePk).arg(state.contentVersion),
                                  QStringLiteral("object_storage_delivery_finished"));
    }
    if (!multipart)
        return false;
    // Uses the upload id the transfer ended with, as the record may still hold an older one or
    // none.
    const ObjectStorageOutcome c = abortMultipartUploadsForKey(*leased, pass->request, file.objectKey, uploadId);
    if (c.stopped)
        return endPass(result, false);
    if (c.kind != 0) {
        // Looked at only when the cleanup did not succeed, so a cancellation is completed instead
        // of scheduling a retry.
        if (cancellationEndsPass(result))
            return true;
        return endPass(result, wait(file.id,
                                    c.errorCode.isEmpty() ? QStringLiteral("object_storage_multipart_cleanup_retry")
                                                          : c.errorCode,
                                    false));
    }
    if (!leased->finishMultipartCleanup(file.id))
        return endPass(result, false);
    file.multipartCleanupPending = false;
    return false;
}

// Takes one file through its steps, cheapest refusals first: source, scan and export policy are
// settled before a plain copy is prepared, so a refused file does not start that work. A file
// delivered earlier skips all of it and at most has its cleanup finished.
bool JobProcessor::workFile(DeliveryFileRecord& file, bool* result)
{
    const bool succeeded = file.status == QLatin1String("succeeded");
    if (succeeded && !file.multipartCleanupPending)
        return false;
    if (checkRecipientAndLease(file, result))
        return true;
    if (succeeded)
        return cleanUpDeliveredFile(file, result);
    if (checkSourceFile(file, result) || exportPolicy(file, result))
        return true;
    VyrnDeliveryPlainFile state;
    if (preparePlainFile(file, &state, result) || markFileUploading(file, result))
        return true;
    return transferFile(file, state, result);
}

// Checks the export policy on every pass but uses up its count once per file, however often the
// delivery is retried. A refusal fails the job, while a database error ends the pass with false.
bool JobProcessor::exportPolicy(DeliveryFileRecord& file, bool* result)
{
    const auto end = [result](bool value) {
        *result = value;
        return true;
    };
    ObjectStorageExportPolicy policy;
    QString refusal;
    if (!checkObjectStorageExportPolicy(db, job.tenantId, job.taskId, file.fileId, &policy, &refusal, err))
        return end(false);
    if (!refusal.isEmpty())
        return end(failJob(file.id, refusal));
    // Both the time and the policy id must be stored for the file to count as consumed. A limit
    // below 1 means there is nothing to count, so no transaction is opened.
    const bool consumed = file.exportCountConsumedAt >= 1 && !file.exportPolicyId.isEmpty();
    if (policy.extractCountLimit < 1 || consumed)
        return false;

    if (!beginImmediateTransaction(db, err, QStringLiteral("object_storage_export_count_begin_failed"), 3))
        return end(false);
    // The first check ran outside the transaction, so the policy may have changed since. It is
    // read again from an empty value under the write transaction, and this second answer decides.
    policy = ObjectStorageExportPolicy();
    refusal.clear();
    if (!checkObjectStorageExportPolicy(db, job.tenantId, job.taskId, file.fileId, &policy, &refusal, err)) {
        db.rollback();
        return end(false);
    }
    if (!refusal.isEmpty()) {
        db.rollback();
        return end(failJob(file.id, refusal));
    }
    // The policy or its limit has gone since the first check; the file goes on without using up a
    // count.
    if (policy.policyId.isEmpty() || policy.extractCountLimit < 1) {
        db.rollback();
        return false;
    }
    const qint64 now = objectStorageNow();
    QString consumeErr;
    int consumeStatus = 0;
    if (!consumeExtractDownloadCount(db, policy.corpId, job.tenantId, policy.policyId, file.fileId,
                                     policy.extractCountLimit, now, &consumeErr, &consumeStatus)) {
        db.rollback();
        // Only an exhausted count fails the job. Other errors end the pass with err set and leave
        // the job's state alone.
        if (consumeErr == QLatin1String("extract_count_exhausted"))
            return end(failJob(file.id, QStringLiteral("object_storage_export_count_exhausted")));
        return end(fail(err, consumeErr.isEmpty() ? QStringLiteral("object_storage_export_count_consume_failed")
                                                  : consumeErr));
    }
    QSqlQuery q(db);
    // Stored in the same transaction as the count. If they were committed apart, an interruption
    // between them could charge a retried file twice or leave the mark without a count.
    q.prepare(QStringLiteral("UPDATE object_delivery_file SET export_policy_id = ?, export_count_consumed_at = ?, "
                             "updated_at = ? WHERE id = ? AND delivery_job_id = ?"));
    q.addBindValue(policy.policyId);
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(file.id);
    q.addBindValue(jobPk);
    const bool ran = q.exec();
    if (ran && q.numRowsAffected() == 1 && db.commit()) {
        // The record is changed only after the commit, so it does not claim a count that was
        // rolled back.
        file.exportPolicyId = policy.policyId;
        file.exportCountConsumedAt = now;
        return false;
    }
    // The text is taken before the rollback and only for a failed statement. An update that hit no
    // row and a failed commit both give the commit code.
    const QString text = ran ? QString() : q.lastError().text();
    db.rollback();
    return end(fail(err, text.isEmpty() ? QStringLiteral("object_storage_export_count_commit_failed")
                                        : QStringLiteral("object_storage_export_count_state_failed:%1").arg(text)));
}

// Closes the job, its task, the task event and the audit entry in one transaction, so either all
// of them show the success or none does.
bool JobProcessor::finishSuccess()
{
    // The last look for a cancellation, made before the transaction because completing one needs
    // the pass and its remote requests.
    bool requested = false;
    if (!cancelRead(&requested))
        return false;
    if (requested)
        return completeCancellation(*pass);
    if (!beginImmediateTransaction(db, err, QStringLiteral("object_storage_delivery_success_begin_failed"), 3))
        return false;
    const qint64 now = objectStorageNow();
    QString jobText;
    bool ok = false;
    {
        QSqlQuery q(db);
        // Lets the job succeed only while this token still holds it and its files are all
        // delivered with no cleanup pending. Otherwise no row changes, ok stays false and
        // everything is rolled back. The lease fields are cleared in the same step.
        q.prepare(QStringLiteral(
            "UPDATE object_delivery_job SET status = 'succeeded', error_code = NULL, next_retry_at = NULL, "
            "lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = ?, finished_at = ? "
            "WHERE id = ? AND lease_token = ? AND status = 'running' AND NOT EXISTS (SELECT 1 FROM "
            "object_delivery_file f WHERE f.delivery_job_id = ? AND (f.status <> 'succeeded' OR "
            "f.multipart_cleanup_pending <> 0))"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(jobPk);
        q.addBindValue(token);
        q.addBindValue(jobPk);
        if (!q.exec())
            jobText = q.lastError().text();
        else
            ok = q.numRowsAffected() == 1;
    }
    if (ok) {
        QSqlQuery q(db);
        // A task with status 'C' is left as it is, and since only the execution is tested, not the
        // row count, the job still succeeds. An earlier finished_at is kept, for example when
        // another delivery of the same task ended first.
        q.prepare(QStringLiteral("UPDATE task SET stage = 'O', status = 'F', error_code = NULL, updated_at = ?, "
                                 "finished_at = COALESCE(finished_at, ?) WHERE id = ? AND status <> 'C'"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(job.taskPk);
        ok = q.exec();
    }
    const QString action = QStringLiteral("object_storage.delivery_succeeded");
    // Each step runs only if the one before it succeeded, so the commit is reached only with the
    // event and the audit entry written.
    ok = ok && writeObjectDeliveryTaskEvent(db, job.taskPk, 0, action, QStringLiteral("O/F"), QString(),
                                            QJsonObject{{QStringLiteral("jobId"), job.jobId}}, err);
    ok = ok && svc.writeObjectDeliveryAudit(db, job.taskPk, job.jobId, job.recipientId, action,
                                            QStringLiteral("success"), QString(), QJsonObject(), err);
    ok = ok && db.commit();
    if (ok)
        return true;
    db.rollback();
    // A text already set by a helper is kept. jobText is filled only when the job update itself
    // failed to run, so an update that matched no row gives the commit code.
    if (err && err->isEmpty())
        *err = jobText.isEmpty() ? QStringLiteral("object_storage_delivery_success_commit_failed")
                                 : QStringLiteral("object_storage_delivery_success_failed:%1").arg(jobText);
    return false;
}

}  // namespace

bool VyrnObjectStorageService::processOneJob(qint64 jobPk, const QString& leaseToken, QString* err)
{
    QString local;
    // The local string takes the place of a null err, so the processor can write and read the
    // error without testing the pointer.
    return JobProcessor(*this, jobPk, leaseToken, err ? err : &local).run();
}
