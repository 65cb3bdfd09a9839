/*
 * Works out which chunks of a committed "chunk-merkle-v1" upload must be sent again and reopens
 * the file for them. The file row and its manifest leaves are read first, outside a transaction,
 * and the received leaves are hashed against the chunk files on disk. Only when some are missing
 * does a write transaction start: it checks the state again, returns the bytes of lost chunks to
 * the storage accounting, clears their bits and verified hashes, resets the file row and finally
 * calls the caller's task reopen. If one of those steps fails, all are rolled back together. With
 * nothing missing, no row is written and the answer lists no chunks.
 */
#include "upload/vyrn_manifest_resume.h"

#include "db/vyrn_db_statement.h"
#include "storage/vyrn_storage_control.h"
#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_upload_hash.h"
#include "upload/vyrn_upload_internal.h"
#include "upload/vyrn_upload_manifest.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonArray>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

using namespace upload_detail;

namespace {

// Empty unless a test sets it; reopenMissingChunks then runs it between the disk check and BEGIN
// IMMEDIATE, the window in which another connection can still change the rows. Returned by
// reference so that the setter replaces the stored function.
std::function<void()>& beforeTransactionHook()
{
    static std::function<void()> hook;
    return hook;
}

// Also carries the leaves that turn out to be intact: readManifestLeaves fills one per manifest
// row and missingLeaves filters them. wasReceived decides whether the length counts as bytes to
// give back.
struct MissingChunk {
    qint64 index = 0;
    qint64 length = 0;
    QString clientHash;
    bool wasReceived = false;
};

// Asked twice, by checkResumable on the first read and by reopenInTransaction under the write
// lock. Example: status "R" with finalization started is refused for finalizeReopen 0 and admitted
// for 1; once finished is set, nothing opens the gate.
bool statusGateOpen(const QString& status, bool finalizeStarted, bool finished, int finalizeReopen)
{
    if (finished)
        return false;
    // A failed file passes even though its finalization had started. If none of its chunks is
    // missing, resumeCommittedManifest refuses it later.
    if (status == QLatin1String("E"))
        return true;
    return (status == QLatin1String("W") || status == QLatin1String("R")) && (!finalizeStarted || finalizeReopen == 1);
}

// Existence and size are compared first, so a truncated chunk is reported missing without being
// read. A chunk of the right size is read and hashed, which catches changed content of equal
// length.
bool intactOnDisk(const QString& path, qint64 length, const QString& clientHash)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.size() != length)
        return false;
    QString ignored;  // an unreadable chunk is simply missing
    const QString computed = readChunkFile(path, &ignored);
    return !computed.isEmpty() && computed == clientHash;
}

// Exactly one row changed, else the error or the conflict code.
bool oneRowChanged(VyrnStatement& q, const QString& failedPrefix, const QString& conflictCode, QString* err)
{
    if (!q->exec()) {
        setErr(err, failedPrefix + queryError(q.query()));
        return false;
    }
    // The callers put their expectations into the WHERE clause, so 0 rows means that the row is
    // gone or no longer in the expected state. That is no driver error, hence the bare conflict
    // code.
    if (q->numRowsAffected() != 1) {
        setErr(err, conflictCode);
        return false;
    }
    return true;
}

// Needs the transaction of reopenMissingChunks around it: a false return can leave earlier updates
// done, and the caller's rollback is what undoes them.
bool reopenInTransaction(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, qint64 taskPk,
                         qint64 chunkCnt, const QList<MissingChunk>& missing, qint64 giveBack, int finalizeReopen,
                         const VyrnResumeTaskReopen& reopenTask, QString* err)
{
    QByteArray bitmap;
    {
        // Read again because the first read held no lock. A finalization that began in between
        // closes the gate here, unless the status is "E" or finalizeReopen is 1. The bitmap
        // written back below starts from this fresh copy.
        VyrnStatement q(db, QStringLiteral(
            "SELECT chunk_bitmap, manifest_state, status, finalize_started_at, finished_at FROM task_file WHERE id=?"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("resume_manifest_state_query_failed:") + queryError(q.query()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("state_conflict"));
            return false;
        }
        bitmap = q->value(0).toByteArray();
        const bool committed = q->value(1).toString() == QLatin1String("committed");
        if (!committed || !statusGateOpen(q->value(2).toString(), !q->value(3).isNull(), !q->value(4).isNull(),
                                          finalizeReopen) ||
            bitmap.size() < (chunkCnt + 7) / 8) {
            setErr(err, QStringLiteral("state_conflict"));
            return false;
        }
    }

    // giveBack is 0 when the missing chunks had not been received; no bytes were counted for them,
    // so reservation and artifact stay as they are.
    if (giveBack > 0) {
        QString reservationId;
        {
            VyrnStatement q(db, QStringLiteral("SELECT COALESCE(storage_reservation_id,'') FROM task WHERE id=?"));
            q->addBindValue(taskPk);
            if (!q->exec()) {
                setErr(err, QStringLiteral("resume_manifest_reservation_query_failed:") + queryError(q.query()));
                return false;
            }
            if (!q->next()) {
                setErr(err, QStringLiteral("storage_metadata_unavailable"));
                return false;
            }
            reservationId = q->value(0).toString();
        }
        // Task creation stores no reservation id while admission is off; such a task has nothing reserved.
        if (reservationId.isEmpty() && !storageAdmissionEnabled(config))
            reservationId = QStringLiteral("admission-disabled");
        // With admission on, a task without any reservation cannot take a chunk again (the upload route has
        // nothing to renew): reopening it would only lead the client into refusals. That is the task's state, not
        // the storage's, and retrying does not change it.
        if (reservationId.isEmpty()) {
            setErr(err, QStringLiteral("resume_task_reservation_missing"));
            return false;
        }
        // The id is compared here, not the setting: a task with a real reservation gets its bytes
        // back even while admission is off.
        if (reservationId != QLatin1String("admission-disabled")) {
            // Moves bytes from consumed to reserved and leaves their sum unchanged. With granted
            // 12, consumed 10, reserved 2 and giveBack 4, both end at 6. The conditions keep
            // consumed from going below 0 and reserved from exceeding the grant.
            VyrnStatement q(db, QStringLiteral(
                "UPDATE storage_reservation SET consumed_bytes=consumed_bytes-?, reserved_bytes=reserved_bytes+?, "
                "updated_at={now} WHERE reservation_id=? AND volume_role='data' AND state='active' "
                "AND consumed_bytes>=? AND reserved_bytes+?<=granted_bytes"));
            for (const QVariant& v : QVariantList{giveBack, giveBack, reservationId, giveBack, giveBack})
                q->addBindValue(v);
            if (!q->exec()) {
                setErr(err, QStringLiteral("resume_manifest_reservation_restore_failed:") + queryError(q.query()));
                return false;
            }
            if (q->numRowsAffected() != 1) {
                // A reservation that has ended (released with a failed task, or expired) holds nothing to give the
                // bytes back to; the upload route renews it for the chunks sent again. One still active that
                // cannot take them back, or an id without any data row, is refused.
                VyrnStatement rows(db, QStringLiteral(
                    "SELECT COUNT(*), TOTAL(state='active') FROM storage_reservation WHERE reservation_id=? "
                    "AND volume_role='data'"));
                rows->addBindValue(reservationId);
                if (!rows->exec() || !rows->next()) {
                    setErr(err,
                             QStringLiteral("resume_manifest_reservation_query_failed:") + queryError(rows.query()));
                    return false;
                }
                if (rows->value(0).toLongLong() == 0) {
                    setErr(err, QStringLiteral("resume_task_reservation_missing"));
                    return false;
                }
                if (rows->value(1).toDouble() > 0) {
                    setErr(err, QStringLiteral("storage_reservation_insufficient"));
                    return false;
                }
            }
        }
        // The acknowledgement grows the chunk artifact whatever the admission setting. Without admission an
        // upload acknowledged before it did so (or a file without the artifact) has less to give back: the size
        // stops at 0 and the artifact is not insisted on.
        if (storageAdmissionEnabled(config)) {
            VyrnStatement q(db, QStringLiteral(
                "UPDATE content_artifact SET physical_size=physical_size-?, manifest_state='building', "
                "version=version+1, updated_at={now} "
                "WHERE file_pk=? AND artifact_type='chunk' AND state<>'deleted' AND physical_size>=?"));
            q->addBindValue(giveBack);
            q->addBindValue(filePk);
            q->addBindValue(giveBack);
            if (!oneRowChanged(q, QStringLiteral("resume_manifest_artifact_restore_failed:"),
                               QStringLiteral("storage_metadata_unavailable"), err))
                return false;
        } else {
            // With physical_size 3 and giveBack 4 the size ends at 0 here, where the branch above
            // refuses the resume. The row count is not looked at, so no matching row is no error.
            VyrnStatement q(db, QStringLiteral(
                "UPDATE content_artifact SET physical_size={max(physical_size-?, 0)}, manifest_state='building', "
                "version=version+1, updated_at={now} WHERE file_pk=? AND artifact_type='chunk' "
                "AND state<>'deleted'"));
            q->addBindValue(giveBack);
            q->addBindValue(filePk);
            if (!q->exec()) {
                setErr(err, QStringLiteral("resume_manifest_artifact_restore_failed:") + queryError(q.query()));
                return false;
            }
        }
    }

    // Bit and verified hash are cleared together, because readManifestLeaves rejects a manifest in
    // which they disagree. The client hash stays as what the new upload must match, and having it
    // in the WHERE clause turns a leaf replaced since the first read into a conflict. A chunk that
    // was not received before passes too, as its row still matches.
    for (const MissingChunk& chunk : missing) {
        clearBitmapBit(&bitmap, chunk.index);
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task_file_chunk_hash SET verified_sha256=NULL, verified_at=NULL, updated_at={now} "
            "WHERE file_pk=? AND chunk_idx=? AND client_sha256=?"));
        q->addBindValue(filePk);
        q->addBindValue(chunk.index);
        q->addBindValue(chunk.clientHash);
        if (!oneRowChanged(q, QStringLiteral("resume_manifest_hash_reset_failed:"), QStringLiteral("state_conflict"),
                           err))
            return false;
    }
    {
        // Clearing finalize_started_at lets the next resume pass statusGateOpen without
        // finalizeReopen. The missing list holds unreceived and lost chunks alike, so 10 chunks
        // with 3 missing give a chunk_fin_cnt of 7.
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=?, status='W', error_code=NULL, "
            "finalize_started_at=NULL, finalize_instance_id=NULL, finalize_token=NULL, finalize_expires_at=NULL, "
            "updated_at={now} WHERE id=? AND manifest_state='committed' AND finished_at IS NULL"));
        q->addBindValue(bitmap);
        q->addBindValue(chunkCnt - missing.size());
        q->addBindValue(filePk);
        if (!oneRowChanged(q, QStringLiteral("resume_manifest_file_reset_failed:"), QStringLiteral("state_conflict"),
                           err))
            return false;
    }
    // Runs on the same connection inside the open transaction, so the task changes together with
    // the file or not at all. The callback must not commit or roll back itself.
    return reopenTask(db, taskPk, err);
}

}  // namespace

// The hook stays set for later calls until it is replaced; an empty function switches it off.
void setResumeBeforeTransactionHookForTesting(const std::function<void()>& hook)
{
    beforeTransactionHook() = hook;
}

namespace {

// The file row a resume works from.
struct ResumeFile {
    qint64 taskPk = 0, size = 0, chunkSize = 0, chunkCnt = 0;
    QByteArray bitmap;
    QString scheme, state, status;
    bool finalizeStarted = false, finished = false;
};

// Gives a snapshot that may be out of date by the time of the write, which is why
// reopenInTransaction checks state and bitmap once more.
bool readResumeFile(const QSqlDatabase& db, qint64 filePk, ResumeFile* file, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT task_pk, size, chunk_size, chunk_cnt, chunk_bitmap, hash_scheme, manifest_state, status, "
        "finalize_started_at, finished_at FROM task_file WHERE id=?"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("resume_manifest_file_query_failed:") + queryError(q.query()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("not_found"));
        return false;
    }
    file->taskPk = q->value(0).toLongLong();
    file->size = q->value(1).toLongLong();
    file->chunkSize = q->value(2).toLongLong();
    file->chunkCnt = q->value(3).toLongLong();
    file->bitmap = q->value(4).toByteArray();
    file->scheme = q->value(5).toString();
    file->state = q->value(6).toString();
    file->status = q->value(7).toString();
    file->finalizeStarted = !q->value(8).isNull();
    file->finished = !q->value(9).isNull();
    return true;
}

// Only a committed chunk manifest whose chunks the caller names, of a file whose state lets it resume.
bool checkResumable(const ResumeFile& file, const QStringList& chunkPaths, int finalizeReopen, QString* err)
{
    if (file.scheme != QLatin1String("chunk-merkle-v1")) {
        setErr(err, QStringLiteral("hash_scheme_fields_conflict"));
        return false;
    }
    if (file.state == QLatin1String("building")) {
        setErr(err, QStringLiteral("resume_manifest_not_committed"));
        return false;
    }
    if (file.state != QLatin1String("committed")) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    // missingLeaves looks up each path by leaf index, so there must be one per chunk. The bitmap
    // needs one bit per chunk, rounded up to bytes: 9 chunks take (9 + 7) / 8 = 2.
    if (chunkPaths.size() != file.chunkCnt || file.bitmap.size() < (file.chunkCnt + 7) / 8) {
        setErr(err, QStringLiteral("bad_chunk_bitmap"));
        return false;
    }
    if (!statusGateOpen(file.status, file.finalizeStarted, file.finished, finalizeReopen)) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    return true;
}

// Every leaf of the manifest in order, each of its stored length with a client hash and a bitmap bit that agrees
// with its verified hash; anything else is an incomplete manifest.
bool readManifestLeaves(const QSqlDatabase& db, qint64 filePk, const ResumeFile& file, QList<MissingChunk>* leaves,
                        QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT chunk_idx, chunk_length, client_sha256, verified_sha256 FROM task_file_chunk_hash "
        "WHERE file_pk=? ORDER BY chunk_idx"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("resume_manifest_chunks_query_failed:") + queryError(q.query()));
        return false;
    }
    // Rows arrive ordered by index, so each index must equal this counter. Indexes 0, 1, 3 fail at
    // position 2, and a duplicate fails likewise; a missing tail shows only in the count after the
    // loop.
    qint64 position = 0;
    while (q->next()) {
        MissingChunk leaf;
        leaf.index = q->value(0).toLongLong();
        leaf.length = q->value(1).toLongLong();
        leaf.clientHash = q->value(2).toString();
        const QVariant verified = q->value(3);
        const bool bit = bitmapBit(file.bitmap, leaf.index);
        // These two are not opposites. A set bit without a matching verified hash, or a clear bit
        // with one, is neither, and the manifest is refused.
        const bool received = bit && !verified.isNull() && verified.toString() == leaf.clientHash;
        const bool notReceived = !bit && (verified.isNull() || verified.toString().isEmpty());
        if (leaf.index != position ||
            leaf.length != storedChunkLength(file.size, file.chunkSize, file.chunkCnt, position) ||
            !isSha256Hex(leaf.clientHash) || (!received && !notReceived)) {
            setErr(err, QStringLiteral("manifest_incomplete"));
            return false;
        }
        leaf.wasReceived = received;
        leaves->append(leaf);
        ++position;
    }
    if (leaves->size() != file.chunkCnt) {
        setErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }
    return true;
}

// The leaves not received or no longer intact on disk; *giveBack the bytes of the received ones among them.
QList<MissingChunk> missingLeaves(const QList<MissingChunk>& leaves, const QStringList& chunkPaths, qint64* giveBack)
{
    QList<MissingChunk> missing;
    for (const MissingChunk& leaf : leaves) {
        // Only received leaves cost a disk read. The hashing happens before the transaction
        // begins, so other writers are not held up by it.
        if (leaf.wasReceived && intactOnDisk(chunkPaths.at(leaf.index), leaf.length, leaf.clientHash))
            continue;
        missing.append(leaf);
        // Adds to the caller's value, which must start at 0. If one 4-byte chunk was not received
        // and another was received but lost, two are missing and giveBack is 4.
        if (leaf.wasReceived)
            *giveBack += leaf.length;
    }
    return missing;
}

// Reopens the missing chunks, the file and its task in one transaction.
bool reopenMissingChunks(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, const ResumeFile& file,
                         const QList<MissingChunk>& missing, qint64 giveBack, int finalizeReopen,
                         const VyrnResumeTaskReopen& reopenTask, QString* err)
{
    if (const std::function<void()>& hook = beforeTransactionHook())
        hook();
    // BEGIN IMMEDIATE rather than a deferred BEGIN: a concurrent writer cannot turn the read-to-write upgrade into
    // an immediate busy error.
    QString driver;
    {
        QSqlQuery begin(db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            driver = queryError(begin);
    }
    if (!driver.isEmpty()) {
        setErr(err, QStringLiteral("resume_manifest_tx_begin_failed:") + driver);
        return false;
    }
    if (!reopenInTransaction(config, db, filePk, file.taskPk, file.chunkCnt, missing, giveBack, finalizeReopen,
                             reopenTask, err)) {
        // The failing step has already set err, and the rollback leaves its code in place.
        manifestRollback(db);
        return false;
    }
    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("COMMIT"))) {
        // A failed COMMIT can leave the SQLite transaction open, so it is rolled back to free the
        // connection. The error text is taken before that.
        setErr(err, QStringLiteral("resume_manifest_tx_commit_failed:") + queryError(commit));
        manifestRollback(db);
        return false;
    }
    return true;
}

// Both arrays keep the ascending order of the leaves and are empty when nothing is missing.
// chunkFinCnt uses the same subtraction as the stored chunk_fin_cnt, so answer and row agree after
// a reopen.
QJsonObject resumeAnswer(const ResumeFile& file, const QList<MissingChunk>& missing)
{
    QJsonArray missingChunks;
    QJsonArray expectedChunks;
    for (const MissingChunk& chunk : missing) {
        missingChunks.append(chunk.index);
        expectedChunks.append(QJsonObject{{QStringLiteral("chunkIdx"), chunk.index},
                                          {QStringLiteral("chunkLength"), chunk.length},
                                          {QStringLiteral("chunkSha256"), chunk.clientHash}});
    }
    return QJsonObject{{QStringLiteral("hashScheme"), QStringLiteral("chunk-merkle-v1")},
                       {QStringLiteral("manifestState"), QStringLiteral("committed")},
                       {QStringLiteral("chunkSize"), file.chunkSize},
                       {QStringLiteral("chunkCnt"), file.chunkCnt},
                       {QStringLiteral("chunkFinCnt"), file.chunkCnt - missing.size()},
                       {QStringLiteral("missingChunks"), missingChunks},
                       {QStringLiteral("expectedChunks"), expectedChunks}};
}

}  // namespace

// *out is emptied first and filled only on success, so a refused resume leaves an empty object. A
// null out is allowed and the reopening still takes place.
bool resumeCommittedManifest(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk,
                             const QStringList& chunkPaths, QJsonObject* out, QString* err, int finalizeReopen,
                             const VyrnResumeTaskReopen& reopenTask)
{
    if (out)
        *out = QJsonObject();
    // Checked before the database is touched, since calling an empty std::function inside the
    // transaction would throw past the rollback.
    if (!reopenTask) {
        qCritical("manifest resume of file %lld called without the task reopen", static_cast<long long>(filePk));
        setErr(err, QStringLiteral("resume_task_reopen_missing"));
        return false;
    }
    ResumeFile file;
    QList<MissingChunk> leaves;
    // The order matters: checkResumable needs the row, and the leaves are compared with a bitmap
    // whose length it has checked. The first failure stops the chain and leaves its own code in
    // err.
    if (!readResumeFile(db, filePk, &file, err) || !checkResumable(file, chunkPaths, finalizeReopen, err) ||
        !readManifestLeaves(db, filePk, file, &leaves, err))
        return false;
    qint64 giveBack = 0;
    const QList<MissingChunk> missing = missingLeaves(leaves, chunkPaths, &giveBack);
    if (!missing.isEmpty()) {
        if (!reopenMissingChunks(config, db, filePk, file, missing, giveBack, finalizeReopen, reopenTask, err))
            return false;
    } else if (file.status == QLatin1String("E")) {
        // The file failed for a reason that a re-upload cannot repair.
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (out)
        *out = resumeAnswer(file, missing);
    return true;
}
