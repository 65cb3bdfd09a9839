/*
 * Delivers one file of a leased job to an S3 object store, and brings a job with a requested
 * cancellation to its end. Files of at least pass.multipartThreshold bytes go up in parts, whose
 * state sits in object_delivery_part so that a later pass can resume them; smaller ones go through
 * a single put. A multipart run probes the key, finds or creates the upload, sends the missing
 * parts, completes the upload and lets a second probe decide the result. Before each part it
 * renews the lease and checks for a cancellation, which confirms doubtful files, aborts open
 * uploads and then ends the job in one transaction.
 */
#include "objstore/vyrn_object_storage_transfer.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QFile>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QXmlStreamReader>

#include <algorithm>
#include <memory>
#include <optional>

namespace
{

// Bounds for the part size recorded with a file. 5242880 is 5 MiB, the least S3 accepts for a part
// that is not the last.
constexpr qint64 kMinPartBytes = 5242880;
// 64 MiB. Each part is read whole into memory before it is sent, so this also caps the buffer of
// one transfer.
constexpr qint64 kMaxPartBytes = 67108864;
// S3 numbers parts from 1 to 10000. With 5 MiB parts that allows a file of at most 52428800000
// bytes.
constexpr qint64 kMaxParts = 10000;

// Kind 0 is success, 1 asks for a later retry and 2 is final. The unknown flag marks cases where
// the store may have acted although no clear answer came back.
ObjectStorageOutcome outcome(int kind, const QString& code, bool unknown = false)
{
    ObjectStorageOutcome o;
    o.kind = kind;
    o.errorCode = code;
    o.outcomeUnknown = unknown;
    return o;
}

// Used when the lease could not be kept. The kind is 2 as well, so callers must test stopped
// before kind, or a lost lease would look like a failed file.
ObjectStorageOutcome stoppedOutcome()
{
    ObjectStorageOutcome o;
    o.kind = 2;
    o.stopped = true;
    return o;
}

bool is2xx(const S3Response& r)
{
    return r.httpStatus >= 200 && r.httpStatus <= 299;
}

// An abort that leaves no upload behind: done, or the upload was already gone.
bool abortDone(const S3Response& r)
{
    return is2xx(r) || r.httpStatus == 404 || r.errorCode == QLatin1String("NoSuchUpload");
}

// Turns a failed answer into a retry or a final failure. It does not look for success, so callers
// test the answer first.
ObjectStorageOutcome classified(const S3Response& r)
{
    return outcome(isRetryableS3Error(r) ? 1 : 2, classifyS3Error(r));
}

// The store refused because something else is, or is being, written under the key.
bool conflictAnswer(const S3Response& r)
{
    return r.httpStatus == 409 || r.httpStatus == 412 || r.errorCode == QLatin1String("PreconditionFailed");
}

// Tells the caller that the whole pass is over, not just this file; result is what the pass then
// returns.
DeliveryTransfer ended(bool result)
{
    DeliveryTransfer t;
    t.passEnded = true;
    t.passResult = result;
    return t;
}

// The multipart upload of one file, resumed from its recorded parts.
class MultipartTransfer
{
  public:
    // Keeps references to pass, steps and file, so these must outlive the call to run(). The
    // upload id is copied because it changes during the run while file stays const.
    MultipartTransfer(DeliveryPass& pass, DeliveryFileSteps& steps, const DeliveryFileRecord& file,
                      const QString& plainPath)
        : pass(pass), steps(steps), file(file), plainPath(plainPath), ctx(pass.request),
          db(pass.leased.service().database()), err(pass.leased.errorOutput()), uploadId(file.uploadId)
    {
    }

    DeliveryTransfer run();

  private:
    // Results built here carry the current uploadId, so the caller learns of an upload that was
    // adopted, created or dropped during the run.
    DeliveryTransfer done(const ObjectStorageOutcome& o)
    {
        DeliveryTransfer t;
        t.outcome = o;
        t.uploadId = uploadId;
        return t;
    }
    // For failed database steps and a lost lease: the pass ends with false and the file gets no
    // outcome of its own.
    DeliveryTransfer stop()
    {
        DeliveryTransfer t = ended(false);
        t.uploadId = uploadId;
        return t;
    }
    DeliveryTransfer stopWith(const QString& code)
    {
        fail(err, code);
        return stop();
    }
    // Runs the full check of an object whose probe already matched. The caller picks the code for
    // a mismatch, since its meaning depends on who wrote the object. On success the etag from the
    // probe is the one reported.
    DeliveryTransfer verified(const QString& mismatchCode, const QString& etag)
    {
        ObjectStorageOutcome o = verifyRemoteObject(
            ctx, file.objectKey, file.expectedSize, file.expectedSha256, mismatchCode,
            [this] { return steps.markFileVerifying(); }, pass.verificationPacing);
        if (o.kind == 0)
            o.remoteEtag = etag;
        return done(o);
    }
    // Aborts the upload in use after a conflict.
    DeliveryTransfer abortForConflict()
    {
        // The conflict is reported only once no upload is left under the known id. If the abort
        // fails, its own code is returned instead, with kind 1 when another try may help.
        if (!uploadId.isEmpty()) {
            const S3Response a = abortMultipartUpload(ctx, file.objectKey, uploadId);
            if (!abortDone(a))
                return done(isRetryableS3Error(a)
                                ? outcome(1, QStringLiteral("object_storage_multipart_abort_retry"))
                                : outcome(2, QStringLiteral("object_storage_multipart_abort_failed")));
        }
        return done(outcome(2, QStringLiteral("object_storage_object_conflict")));
    }
    // Returns true with uploadId set. On false, *early holds the transfer that run() must return.
    bool ensureUploadId(DeliveryTransfer* early);
    DeliveryTransfer complete();

    DeliveryPass& pass;
    DeliveryFileSteps& steps;
    const DeliveryFileRecord& file;
    QString plainPath;
    const ObjectStorageRequestContext& ctx;
    QSqlDatabase db;
    QString* err;
    QString uploadId;
};

// Prefers the recorded id, then an upload the store already lists for the key, and creates a new
// one last. An upload whose id was never stored, because the pass died after creating it, is found
// again this way.
bool MultipartTransfer::ensureUploadId(DeliveryTransfer* early)
{
    if (!uploadId.isEmpty())
        return true;
    const S3Response list = listMultipartUploads(ctx, file.objectKey);
    // The error code is checked beside the status, because an answer can have a 2xx status and
    // still carry an error.
    if (!is2xx(list) || !list.errorCode.isEmpty()) {
        *early = done(classified(list));
        return false;
    }
    QStringList listed;
    bool truncated = false;
    // A truncated listing could hide an open upload, so nothing is adopted or created from it and
    // the file is tried again later.
    if (!parseMultipartUploadListing(list.body, file.objectKey, &listed, &truncated) || truncated) {
        *early = done(outcome(1, QStringLiteral("object_storage_multipart_listing_incomplete")));
        return false;
    }
    if (!listed.isEmpty()) {
        // The first listed upload is stored before the others are aborted, so a failure in the
        // loop below still leaves a recorded id to resume with.
        if (!steps.recordMultipartUpload(listed.first())) {
            *early = stop();
            return false;
        }
        uploadId = listed.first();
        // Starts at 1 to spare the adopted upload. With ids A, B and C listed, A is kept and B and
        // C are aborted.
        for (int i = 1; i < listed.size(); ++i) {
            const S3Response a = abortMultipartUpload(ctx, file.objectKey, listed.at(i));
            if (!abortDone(a)) {
                *early = done(classified(a));
                return false;
            }
        }
        return true;
    }
    const S3Response created = createMultipartUpload(ctx, file.objectKey, file.expectedSha256, file.expectedSize);
    if (!is2xx(created) || !created.errorCode.isEmpty()) {
        *early = done(classified(created));
        return false;
    }
    const QString id = parseInitiateMultipartUploadId(created.body);
    if (id.isEmpty()) {
        *early = done(outcome(1, QStringLiteral("object_storage_multipart_upload_id_missing")));
        return false;
    }
    // Stored before any part is sent. If this fails, uploadId stays empty and a later pass can
    // find the new upload through the listing.
    if (!steps.recordMultipartUpload(id)) {
        *early = stop();
        return false;
    }
    uploadId = id;
    return true;
}

// Every route out returns a transfer: a verified or failed outcome for the file, or the end of the
// pass.
DeliveryTransfer MultipartTransfer::run()
{
    QString etag;
    QString checksum;
    // Probes before sending anything, since an earlier pass may have finished the object. Match 0
    // is the expected object, 1 no object, 2 a different object, 3 a probe error worth retrying
    // and 4 a final one.
    const S3Response probe = headObject(ctx, file.objectKey);
    const int match = matchHeadObject(probe, file.expectedSize, file.expectedSha256, &etag, &checksum);
    if (match == 0)
        return verified(QStringLiteral("object_storage_object_conflict"), etag);
    if (match == 2)
        return abortForConflict();
    if (match == 3 || match == 4)
        return done(outcome(match == 3 ? 1 : 2, classifyS3Error(probe)));
    if (!steps.markFileRemoteAbsent())
        return stop();

    DeliveryTransfer early;
    if (!ensureUploadId(&early))
        return early;

    QFile plain(plainPath);
    if (!plain.open(QIODevice::ReadOnly))
        return done(outcome(1, QStringLiteral("object_storage_plain_file_unavailable")));
    // The size recorded with the file is used, not a current setting, so part numbers keep the
    // same byte ranges from one pass to the next.
    const qint64 partSize = file.partSize;
    if (partSize < kMinPartBytes || partSize > kMaxPartBytes)
        return done(outcome(2, QStringLiteral("object_storage_multipart_part_size_invalid")));
    // Rounds up. 12582912 bytes in parts of 5242880 give 17825791 / 5242880 = 3 parts, the last
    // one 2097152 bytes long. An empty file gives 0 and is refused below.
    const qint64 partCount = (file.expectedSize + partSize - 1) / partSize;
    if (partCount < 1 || partCount > kMaxParts)
        return done(outcome(2, QStringLiteral("object_storage_multipart_part_count_invalid")));

    const VyrnConfig& config = pass.leased.service().configuration();
    // The four statements are prepared once and bound again for each part. Binding is by position,
    // so the order of the addBindValue calls must follow the placeholders.
    QSqlQuery lookup(db);
    lookup.prepare(QStringLiteral("SELECT status, COALESCE(remote_etag, ''), byte_offset, byte_length "
                                  "FROM object_delivery_part WHERE delivery_file_id = ? AND part_number = ?"));
    QSqlQuery write(db);
    // A repeated part keeps its created_at and raises attempt_count. Its status goes back to
    // 'uploading', so an etag left from an earlier try is ignored until the part completes again.
    write.prepare(QStringLiteral(
        "INSERT INTO object_delivery_part (delivery_file_id, part_number, byte_offset, byte_length, sha256, status, "
        "attempt_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'uploading', 1, ?, ?) "
        "ON CONFLICT(delivery_file_id, part_number) DO UPDATE SET byte_offset = excluded.byte_offset, "
        "byte_length = excluded.byte_length, sha256 = excluded.sha256, status = 'uploading', "
        "attempt_count = attempt_count + 1, updated_at = excluded.updated_at"));
    QSqlQuery completed(db);
    completed.prepare(
        QStringLiteral("UPDATE object_delivery_part SET status = 'completed', remote_etag = ?, "
                       "updated_at = ?, completed_at = ? WHERE delivery_file_id = ? AND part_number = ?"));
    QSqlQuery progress(db);
    // The total is summed afresh from the completed parts instead of being increased, so a part
    // sent twice is counted once.
    progress.prepare(
        QStringLiteral("UPDATE object_delivery_file SET uploaded_bytes = (SELECT COALESCE(SUM(byte_length), "
                       "0) FROM object_delivery_part WHERE delivery_file_id = ? AND status = 'completed'), "
                       "updated_at = ? WHERE id = ?"));

    qint64 offset = 0;
    // The offset moves in the loop header, so it also advances when a finished part is skipped
    // with continue.
    for (qint64 n = 1; n <= partCount; ++n, offset += partSize) {
        bool cancelRequested = false;
        if (!readDeliveryCancelRequested(db, pass.leased.jobPk(), &cancelRequested, err))
            return stop();
        // Cancellation is taken up between parts, never in the middle of one. It finishes the
        // whole job here, and its result becomes that of the pass.
        if (cancelRequested) {
            DeliveryTransfer t = ended(completeCancellation(pass));
            t.uploadId = uploadId;
            return t;
        }
        // Without a renewed lease another pass could take the job, so no part is begun when the
        // renewal fails.
        if (!pass.leased.service().renewLease(db, pass.leased.jobPk(), pass.leased.leaseToken(),
                                              config.objectStorageRecipients.leaseSeconds, err))
            return stop();
        // Full size for all parts but the last, which gets what is left of the file.
        const qint64 length = std::min(partSize, file.expectedSize - offset);

        lookup.addBindValue(file.id);
        lookup.addBindValue(n);
        if (!lookup.exec())
            return stopWith(
                QStringLiteral("object_storage_multipart_part_lookup_failed:%1").arg(lookup.lastError().text()));
        // A part is skipped only if it completed with an etag and covers exactly this range. A row
        // for part 2 at offset 5242880 does not count when parts are now 8388608 bytes and part 2
        // begins at 8388608.
        const bool present = lookup.next() && lookup.value(0).toString() == QLatin1String("completed") &&
                             !lookup.value(1).toString().isEmpty() && lookup.value(2).toLongLong() == offset &&
                             lookup.value(3).toLongLong() == length;
        // Releases the read statement before the writes and the slow upload that follow.
        lookup.finish();
        if (present)
            continue;

        // Skipped parts do not move the file position, so it is set for each part that is sent.
        if (!plain.seek(offset))
            return done(outcome(1, QStringLiteral("object_storage_plain_file_read_failed")));
        const QByteArray bytes = plain.read(length);
        // A short read means the local file is no longer as long as recorded. Sending it would
        // give a part that does not fit its row.
        if (bytes.size() != length)
            return done(outcome(1, QStringLiteral("object_storage_plain_file_read_failed")));

        // The row is written as 'uploading' before the request. If the process dies during the
        // upload, the next pass finds no completed part and sends it again.
        const qint64 now = objectStorageNow();
        write.addBindValue(file.id);
        write.addBindValue(n);
        write.addBindValue(offset);
        write.addBindValue(length);
        write.addBindValue(QString::fromLatin1(sha256Bytes(bytes).toHex()));
        write.addBindValue(now);
        write.addBindValue(now);
        if (!write.exec())
            return stopWith(
                QStringLiteral("object_storage_multipart_part_state_failed:%1").arg(write.lastError().text()));

        const S3Response r = uploadPart(ctx, file.objectKey, uploadId, static_cast<int>(n), bytes, pass.uploadPacing);
        // The pacing callback ended the body, not the store. Part of the data may have gone out,
        // so the outcome is marked unknown, and a stop caused by a lost lease is passed on as
        // stopped.
        if (r.bodySourceFailed) {
            ObjectStorageOutcome o =
                outcome(2,
                        r.bodySourceErrorCode.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable")
                                                        : r.bodySourceErrorCode,
                        true);
            o.stopped = r.bodySourceStopped;
            return done(o);
        }
        const QString partEtag = normalizeS3Etag(s3ResponseHeader(r, "etag"));
        // The store no longer knows the upload. The recorded id is cleared so that the next
        // attempt looks for or creates another instead of failing on the same id.
        if (r.errorCode == QLatin1String("NoSuchUpload")) {
            if (!steps.recordMultipartUpload(QString()))
                return stop();
            uploadId.clear();
            return done(outcome(1, QStringLiteral("object_storage_multipart_upload_missing")));
        }
        // A missing etag header normalizes to two bare quotes, size 2. Such an answer counts as
        // failed even with a 2xx status, since completion needs the etag of each part.
        if (!is2xx(r) || !r.errorCode.isEmpty() || partEtag.size() <= 2)
            return done(classified(r));
        const qint64 at = objectStorageNow();
        completed.addBindValue(partEtag);
        completed.addBindValue(at);
        completed.addBindValue(at);
        completed.addBindValue(file.id);
        completed.addBindValue(n);
        if (!completed.exec())
            return stopWith(
                QStringLiteral("object_storage_multipart_part_complete_failed:%1").arg(completed.lastError().text()));
        progress.addBindValue(file.id);
        progress.addBindValue(at);
        progress.addBindValue(file.id);
        if (!progress.exec())
            return stopWith(
                QStringLiteral("object_storage_multipart_progress_failed:%1").arg(progress.lastError().text()));
    }
    return complete();
}

// Asks the store to join the parts, then judges by a fresh probe as well as by the answer, because
// a request whose answer was lost may still have created the object.
DeliveryTransfer MultipartTransfer::complete()
{
    // Taken from the table and not gathered in run(), so parts finished by earlier passes are
    // included. S3 requires ascending part numbers, hence the ORDER BY.
    QList<QPair<int, QString>> parts;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT part_number, remote_etag FROM object_delivery_part "
                                 "WHERE delivery_file_id = ? AND status = 'completed' ORDER BY part_number"));
        q.addBindValue(file.id);
        if (!q.exec())
            return stopWith(
                QStringLiteral("object_storage_multipart_complete_parts_failed:%1").arg(q.lastError().text()));
        while (q.next())
            parts.append({q.value(0).toInt(), q.value(1).toString()});
    }
    // Set before the request goes out: from then on the object may exist whatever answer arrives,
    // and a cancellation must confirm it before ending the job.
    if (!steps.markFileVerifying())
        return stop();
    const S3Response c = completeMultipartUpload(ctx, file.objectKey, uploadId, parts);
    QString etag;
    QString checksum;
    const S3Response probe = headObject(ctx, file.objectKey);
    const int match = matchHeadObject(probe, file.expectedSize, file.expectedSha256, &etag, &checksum);
    const bool ok = is2xx(c);
    const bool noUpload = c.errorCode == QLatin1String("NoSuchUpload");
    const bool retryable = !ok && isRetryableS3Error(c);

    // The expected object is there, even if the completion answer was an error. The answer only
    // picks the code used should the full check then find a mismatch.
    if (match == 0)
        return verified(ok ? QStringLiteral("object_storage_remote_verification_failed")
                           : QStringLiteral("object_storage_object_conflict"),
                        etag);
    // Neither object nor upload exists, so nothing can be completed. The id is dropped and the
    // file starts over on a later try.
    if (match == 1 && noUpload) {
        if (!steps.recordMultipartUpload(QString()))
            return stop();
        uploadId.clear();
        if (!steps.markFileRemoteAbsent())
            return stop();
        return done(outcome(1, QStringLiteral("object_storage_multipart_upload_missing")));
    }
    // The completion reported a conflict but the probe failed for now, so whose object is there
    // cannot be told yet. The upload is kept and the file retried.
    if (match == 3 && conflictAnswer(c))
        return done(outcome(1, QStringLiteral("object_storage_remote_outcome_unknown"), true));
    // Either the probe saw a different object, or the completion reported a conflict that the
    // probe did not disprove.
    if (match == 2 || ((match == 1 || match == 4) && conflictAnswer(c)))
        return abortForConflict();
    // Always a retry. For example, a retryable completion error with no object visible gives kind
    // 1 with unknown set, while a final error with no object gives kind 1 without it.
    const auto pending = [&]() {
        const bool unknown = retryable || ok || (noUpload && match == 3);
        return done(outcome(1, ok ? QStringLiteral("object_storage_remote_verification_pending") : classifyS3Error(c),
                            unknown));
    };
    if (match == 1 || match == 3)
        return pending();
    // match == 4
    if (retryable || noUpload)
        return pending();
    // Both the completion and the probe failed for good, so another try would not help.
    if (!ok)
        return done(outcome(2, classifyS3Error(c)));
    // The completion was accepted but the probe is refused, so the object probably exists and
    // stays unconfirmed.
    return done(outcome(1, QStringLiteral("object_storage_remote_verification_pending"), true));
}

// One entry of the cancellation's file list.
struct DeliveryCancelFile {
    qint64 id = 0;
    qint64 filePk = 0;
    QString objectKey;
    qint64 expectedSize = 0;
    QString expectedSha256;
    // Changed in memory to "succeeded" once confirmed, so that abortOpenUploads sees the new state
    // without reading the table again.
    QString status;
    QString uploadId;
    bool multipartCleanupPending = false;
};

}  // namespace

// Gives etags one quoted form: abc and "abc" both become "abc", and an empty header becomes two
// quotes.
QString normalizeS3Etag(const QByteArray& headerValue)
{
    QString v = QString::fromLatin1(headerValue).trimmed();
    if (!v.startsWith(QLatin1Char('"')))
        v.prepend(QLatin1Char('"'));
    // The size test catches a lone quote, which would otherwise count as both the opening and the
    // closing one.
    if (v.size() < 2 || !v.endsWith(QLatin1Char('"')))
        v.append(QLatin1Char('"'));
    return v;
}

// Compares the local element name, so a namespace in the answer does not matter. Returns an empty
// string when the element is absent, which ensureUploadId treats as a retry.
QString parseInitiateMultipartUploadId(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("UploadId"))
            return reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
    }
    return {};
}

// Aborts every upload listed for the key plus the known one. Failures get kind 1 even when the
// store's error is final, so that an open upload is tried again rather than forgotten. Success is
// a default outcome.
ObjectStorageOutcome abortMultipartUploadsForKey(LeasedDeliveryJob& lease, const ObjectStorageRequestContext& context,
                                                 const QString& objectKey, const QString& knownUploadId)
{
    if (!lease.deliveryLeaseRenewCallback())
        return stoppedOutcome();
    const S3Response list = listMultipartUploads(context, objectKey);
    if (!is2xx(list) || !list.errorCode.isEmpty())
        return outcome(1, isRetryableS3Error(list) ? QStringLiteral("object_storage_multipart_cleanup_retry")
                                                   : classifyS3Error(list));
    QStringList ids;
    bool truncated = false;
    if (!parseMultipartUploadListing(list.body, objectKey, &ids, &truncated) || truncated)
        return outcome(1, QStringLiteral("object_storage_multipart_listing_incomplete"));
    // The recorded upload is tried even if the listing lacks it; an answer that it is already gone
    // counts as done.
    if (!knownUploadId.isEmpty() && !ids.contains(knownUploadId))
        ids.prepend(knownUploadId);
    for (const QString& id : ids) {
        if (!lease.deliveryLeaseRenewCallback())
            return stoppedOutcome();
        const S3Response a = abortMultipartUpload(context, objectKey, id);
        if (abortDone(a))
            continue;
        return outcome(1, isRetryableS3Error(a) ? QStringLiteral("object_storage_multipart_cleanup_retry")
                                                : QStringLiteral("object_storage_multipart_cleanup_failed"));
    }
    return {};
}

// Wraps a pacing callback so that the lease is also renewed while one long body is being sent. The
// returned callback keeps a plain pointer to the lease, which must outlive it.
ObjectStoragePacing leaseKeepingUploadPacing(LeasedDeliveryJob& lease, ObjectStoragePacing pacing)
{
    // A third of the lease time leaves room for a late renewal: 90 gives 30. Settings below 30 are
    // taken as 30, so the interval is at least 10.
    const qint64 every = std::max(lease.service().configuration().objectStorageRecipients.leaseSeconds, 30) / 3;
    // Held through a shared pointer because the lambda cannot change its own captured copies, and
    // because copies of the callback must agree on the last renewal.
    auto lastRenewal = std::make_shared<qint64>(objectStorageNow());
    LeasedDeliveryJob* job = &lease;
    return [job, pacing, every, lastRenewal](qint64 bytes) {
        const qint64 now = objectStorageNow();
        if (now - *lastRenewal >= every) {
            if (!job->deliveryLeaseRenewCallback()) {
                ObjectStorageOutcome o = stoppedOutcome();
                // Passes on the error text of the lease, so the reason for the stop is not lost on
                // its way through the upload.
                o.errorCode = *job->errorOutput();
                return o;
            }
            *lastRenewal = now;
        }
        // The wrapped pacing may be empty; then there is no limit and the default outcome lets the
        // upload go on.
        return pacing ? pacing(bytes) : ObjectStorageOutcome();
    };
}

// The caller's choice of path depends only on size, and readCancelFiles uses the same >= test. A
// file exactly as large as the threshold goes up in parts.
DeliveryTransfer transferDeliveryFile(DeliveryPass& pass, DeliveryFileSteps& steps, const DeliveryFileRecord& file,
                                      const QString& plainPath)
{
    if (file.expectedSize >= pass.multipartThreshold)
        return MultipartTransfer(pass, steps, file, plainPath).run();
    DeliveryTransfer t;
    t.outcome = putObjectOnce(
        pass.request, plainPath, file.objectKey, file.expectedSize, file.expectedSha256,
        [&steps] { return steps.markFileRemoteAbsent(); }, [&steps] { return steps.markFileVerifying(); },
        pass.uploadPacing, pass.verificationPacing);
    return t;
}

namespace
{

// The job's files a cancellation must look at: those being verified, those with a multipart upload that may be
// open, and the delivered ones whose cleanup is pending.
bool readCancelFiles(const QSqlDatabase& db, const DeliveryPass& pass, QList<DeliveryCancelFile>* files, QString* err)
{
    QSqlQuery q(db);
    // Large undelivered files are included even without an upload id, since an upload may have
    // been created whose id was never stored. Small files that were never being verified need no
    // request and are left to the final update.
    q.prepare(QStringLiteral(
        "SELECT id, file_pk, object_key, expected_size, expected_sha256, status, COALESCE(upload_id, ''), "
        "multipart_cleanup_pending FROM object_delivery_file WHERE delivery_job_id = ? AND (status = 'verifying' "
        "OR (status <> 'succeeded' AND (COALESCE(upload_id, '') <> '' OR expected_size >= ?)) OR "
        "(status = 'succeeded' AND multipart_cleanup_pending = 1)) ORDER BY id"));
    q.addBindValue(pass.leased.jobPk());
    q.addBindValue(pass.multipartThreshold);
    if (!q.exec())
        return fail(err,
                    QStringLiteral("object_storage_delivery_cancel_parts_lookup_failed:%1").arg(q.lastError().text()));
    while (q.next()) {
        DeliveryCancelFile f;
        f.id = q.value(0).toLongLong();
        f.filePk = q.value(1).toLongLong();
        f.objectKey = q.value(2).toString();
        f.expectedSize = q.value(3).toLongLong();
        f.expectedSha256 = q.value(4).toString();
        f.status = q.value(5).toString();
        f.uploadId = q.value(6).toString();
        f.multipartCleanupPending = q.value(7).toLongLong() != 0;
        files->append(f);
    }
    return true;
}

// Files whose upload may have reached the store are confirmed, or the cancellation waits for them: then the answer
// that ends it.
std::optional<bool> confirmVerifyingFiles(DeliveryPass& pass, QList<DeliveryCancelFile>& files)
{
    LeasedDeliveryJob& leased = pass.leased;
    VyrnObjectStorageService& svc = leased.service();
    QSqlDatabase db = svc.database();
    QString* err = leased.errorOutput();
    const int leaseSeconds = svc.configuration().objectStorageRecipients.leaseSeconds;
    // Runs before any abort, since whether a file counts as delivered decides how its rows and the
    // job end. An empty optional means go on; a value is what completeCancellation returns.
    for (DeliveryCancelFile& f : files) {
        if (f.status != QLatin1String("verifying"))
            continue;
        if (!svc.renewLease(db, leased.jobPk(), leased.leaseToken(), leaseSeconds, err))
            return false;
        QString etag;
        QString checksum;
        const S3Response head = headObject(pass.request, f.objectKey);
        // Starts as unknown and is replaced only when the probe matches. A missing object is not
        // taken as proof that nothing arrived, so the cancellation waits in that case too.
        ObjectStorageOutcome o = outcome(1, QStringLiteral("object_storage_remote_outcome_unknown"));
        if (matchHeadObject(head, f.expectedSize, f.expectedSha256, &etag, &checksum) == 0)
            o = verifyRemoteObject(
                pass.request, f.objectKey, f.expectedSize, f.expectedSha256,
                QStringLiteral("object_storage_remote_outcome_unknown"),
                [&leased] { return leased.deliveryLeaseRenewCallback(); }, pass.quietVerificationPacing);
        if (o.stopped)
            return false;
        if (o.kind != 0)
            return leased.scheduleRetryWait(f.id, QStringLiteral("object_storage_remote_outcome_unknown"), true);
        // A file large enough for multipart may still have stray uploads under its key. The flag
        // makes abortOpenUploads look at it although it is now delivered.
        const bool cleanup = f.expectedSize >= pass.multipartThreshold;
        // Prefers the hash found by the full check and falls back to the checksum from the probe.
        if (!leased.finishFileDelivered(f.id, f.filePk, f.objectKey, f.expectedSize, f.expectedSha256, etag,
                                        o.verifiedSha256.isEmpty() ? checksum : o.verifiedSha256, cleanup))
            return false;
        f.status = QStringLiteral("succeeded");
        f.multipartCleanupPending = cleanup;
    }
    return std::nullopt;
}

// No multipart upload is left open under a key of the job; else the answer that ends the cancellation.
std::optional<bool> abortOpenUploads(DeliveryPass& pass, QList<DeliveryCancelFile>& files)
{
    LeasedDeliveryJob& leased = pass.leased;
    for (DeliveryCancelFile& f : files) {
        // Delivered files with no cleanup pending have nothing to abort.
        if (f.status == QLatin1String("succeeded") && !f.multipartCleanupPending)
            continue;
        const ObjectStorageOutcome o = abortMultipartUploadsForKey(leased, pass.request, f.objectKey, f.uploadId);
        if (o.stopped)
            return false;
        if (o.kind != 0)
            return leased.scheduleRetryWait(
                f.id, o.errorCode.isEmpty() ? QStringLiteral("object_storage_multipart_cleanup_retry") : o.errorCode,
                false);
        // Only delivered files record the cleanup here. The rows of the others are reset later by
        // cancelUndeliveredFiles.
        if (f.status == QLatin1String("succeeded")) {
            if (!leased.finishMultipartCleanup(f.id))
                return false;
            f.multipartCleanupPending = false;
        }
    }
    return std::nullopt;
}

// Binds values in the order of the placeholders and writes *text only on failure, leaving the
// caller to put its own code in front.
bool runCancelStatement(const QSqlDatabase& db, const QString& sql, const QVariantList& values, QString* text)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    *text = q.lastError().text();
    return false;
}

// The files not delivered lose their parts and end cancelled; the delivered ones keep no pending cleanup. False
// with the code in *code.
bool cancelUndeliveredFiles(const QSqlDatabase& db, qint64 jobPk, qint64 now, QString* code)
{
    QString text;
    if (!runCancelStatement(db,
                            QStringLiteral("DELETE FROM object_delivery_part WHERE delivery_file_id IN (SELECT id FROM "
                                           "object_delivery_file WHERE delivery_job_id = ? AND status <> 'succeeded')"),
                            {jobPk}, &text)) {
        *code = QStringLiteral("object_storage_delivery_cancel_parts_clear_failed:%1").arg(text);
        return false;
    }
    if (!runCancelStatement(
            db,
            QStringLiteral("UPDATE object_delivery_file SET multipart_cleanup_pending = 0, updated_at = ? "
                           "WHERE delivery_job_id = ? AND status = 'succeeded' AND multipart_cleanup_pending = 1"),
            {now, jobPk}, &text)) {
        *code = QStringLiteral("object_storage_delivery_cancel_cleanup_state_failed:%1").arg(text);
        return false;
    }
    if (!runCancelStatement(
            db,
            QStringLiteral("UPDATE object_delivery_file SET status = 'cancelled', "
                           "error_code = 'object_storage_delivery_cancelled', upload_id = NULL, uploaded_bytes = 0, "
                           "multipart_cleanup_pending = 0, next_retry_at = NULL, updated_at = ?, finished_at = ? "
                           "WHERE delivery_job_id = ? AND status <> 'succeeded'"),
            {now, now, jobPk}, &text)) {
        *code = QStringLiteral("object_storage_delivery_cancel_files_failed:%1").arg(text);
        return false;
    }
    return true;
}

// Whether any file of the job was delivered; false with the code in *code when the count cannot be read.
bool readAnyDelivered(const QSqlDatabase& db, qint64 jobPk, bool* delivered, QString* code)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT COUNT(*) FROM object_delivery_file WHERE delivery_job_id = ? AND status = 'succeeded'"));
    q.addBindValue(jobPk);
    if (!q.exec() || !q.next()) {
        *code = QStringLiteral("object_storage_delivery_cancel_count_failed:%1").arg(q.lastError().text());
        return false;
    }
    *delivered = q.value(0).toLongLong() > 0;
    return true;
}

// The job ends "partial" or "cancelled" under this pass's lease, the task cancelled, with its event and audit.
bool endCancelledJob(const QSqlDatabase& db, LeasedDeliveryJob& leased, qint64 now, bool delivered)
{
    VyrnObjectStorageService& svc = leased.service();
    QString* err = leased.errorOutput();
    QString text;
    bool ok = false;
    {
        QSqlQuery q(db);
        // The token and status in the WHERE clause guard against a lost lease: if another pass
        // holds the job, no row changes, ok becomes false and the caller rolls everything back.
        q.prepare(QStringLiteral("UPDATE object_delivery_job SET status = ?, "
                                 "error_code = 'object_storage_delivery_cancelled', next_retry_at = NULL, "
                                 "lease_owner = NULL, lease_token = NULL, lease_expires_at = NULL, updated_at = ?, "
                                 "finished_at = ? WHERE id = ? AND lease_token = ? AND status = 'running'"));
        q.addBindValue(delivered ? QStringLiteral("partial") : QStringLiteral("cancelled"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(leased.jobPk());
        q.addBindValue(leased.leaseToken());
        ok = q.exec() && q.numRowsAffected() == 1;
    }
    // Each step runs only if all before it succeeded. The task is cancelled even when the job ends
    // "partial"; deliveredFilesRemain in the event and the audit tells the two apart. An earlier
    // cancelled_at is kept.
    ok = ok && runCancelStatement(db,
                                  QStringLiteral("UPDATE task SET stage = 'O', status = 'C', "
                                                 "error_code = 'object_storage_delivery_cancelled', "
                                                 "cancelled_at = COALESCE(cancelled_at, ?), updated_at = ?, "
                                                 "finished_at = ? WHERE id = ?"),
                                  {now, now, now, leased.job().taskPk}, &text);
    const QString action = delivered ? QStringLiteral("object_storage.delivery_partial_cancelled")
                                     : QStringLiteral("object_storage.delivery_cancelled");
    ok = ok && writeObjectDeliveryTaskEvent(db, leased.job().taskPk, 0, action, QStringLiteral("O/C"),
                                            QStringLiteral("object_storage_delivery_cancelled"),
                                            QJsonObject{{QStringLiteral("jobId"), leased.job().jobId},
                                                        {QStringLiteral("deliveredFilesRemain"), delivered}},
                                            err);
    ok = ok && svc.writeObjectDeliveryAudit(db, leased.job().taskPk, leased.job().jobId, leased.job().recipientId,
                                            action, delivered ? QStringLiteral("partial") : QStringLiteral("cancelled"),
                                            QStringLiteral("object_storage_delivery_cancelled"),
                                            QJsonObject{{QStringLiteral("deliveredFilesRemain"), delivered}}, err);
    return ok;
}

}  // namespace

// Returns true only after the commit. Otherwise the job is left for a later pass, or the result is
// that of scheduling a retry wait.
bool completeCancellation(DeliveryPass& pass)
{
    LeasedDeliveryJob& leased = pass.leased;
    QSqlDatabase db = leased.service().database();
    QString* err = leased.errorOutput();

    QList<DeliveryCancelFile> files;
    if (!readCancelFiles(db, pass, &files, err))
        return false;
    // All requests to the store come before the transaction, so the database is not locked while
    // waiting for the network.
    if (const std::optional<bool> ended = confirmVerifyingFiles(pass, files))
        return *ended;
    if (const std::optional<bool> ended = abortOpenUploads(pass, files))
        return *ended;

    // Takes the write lock at the start, so the count of delivered files cannot change between
    // reading it and ending the job.
    if (!beginImmediateTransaction(db, err, QStringLiteral("object_storage_delivery_cancel_finish_begin_failed"), 3))
        return false;
    // One time for all rows, so files, job and task finish at the same moment.
    const qint64 now = objectStorageNow();
    QString code;
    bool delivered = false;
    const bool cleared = cancelUndeliveredFiles(db, leased.jobPk(), now, &code) &&
                         readAnyDelivered(db, leased.jobPk(), &delivered, &code);
    if (!cleared) {
        db.rollback();
        return fail(err, code);
    }
    if (endCancelledJob(db, leased, now, delivered) && db.commit())
        return true;
    // Read before the rollback, which may replace the last error.
    const QString last = db.lastError().text();
    db.rollback();
    // A step that has already set its own error keeps it; the general code fills in only when none
    // was given.
    if (err && err->isEmpty())
        *err = QStringLiteral("object_storage_delivery_cancel_finish_failed:%1").arg(last);
    return false;
}
