// Chunk acknowledgement: the client's request and the core shared with the library upload and the node-to-node
// receiver. The stored chunk is read and hashed before the manifest mutex is taken; the mutex covers only the
// write transaction (bitmap, count, reservation, chunk artifact, and the transfer step fact under a savepoint of its
// own, so that one commit makes them durable).
// Acknowledgements that reach the mutex at the same moment are recorded in one transaction with one commit, each
// under its own savepoint, and each call returns once its own writes are durable.
#include "core/vyrn_error_kit.h"
#include "core/vyrn_finalize_wake.h"
#include "core/vyrn_metrics.h"
#include "task/vyrn_road_metrics.h"
#include "task/vyrn_task.h"

#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_group.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_lifecycle.h"
#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_incoming_chunks.h"
#include "upload/vyrn_upload_manifest.h"

#include <QScopeGuard>
#include <QDateTime>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const QString kPreScanUnavailable = QStringLiteral("virus_scan_pre_scan_content_unavailable");

// What the core reads of the task and the file before it checks the stored chunk.
struct AckTarget {
    QString srcNode;
    qint64 tenantId = 0;
    QString taskId;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
    QString reservationId;
};

bool isLiveTaskAndFile(const QString& taskStatus, bool cancelled, const QString& fileStatus)
{
    return taskStatus != QLatin1String("C") && !cancelled && fileStatus != QLatin1String("C");
}

// What one acknowledgement records, and what it learnt while recording.
struct ChunkRecord {
    const VyrnConfig* config = nullptr;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    int chunkIdx = 0;
    int chunkCnt = 0;
    QString reservationId;
    const ChunkHashCheck* check = nullptr;
    int finCnt = 0;
    bool spaceFailure = false;  // the data reservation refused the bytes
};

// The writes of one acknowledgement inside the open transaction: bitmap, count, reservation and artifact. On a
// failure the caller rolls back, so they change together or not at all.
bool writeChunkRecord(QSqlDatabase db, ChunkRecord& record, QString* err)
{
    const VyrnConfig& config = *record.config;
    const qint64 taskPk = record.taskPk;
    const qint64 filePk = record.filePk;
    const int chunkIdx = record.chunkIdx;
    const ChunkHashCheck& check = *record.check;
    record.spaceFailure = false;
    auto fail = [&](const QString& text) {
        setErr(err, text);
        return false;
    };

    QByteArray bitmap;
    int finCnt = 0;
    QString fileStatus;
    {
        VyrnStatement current(db, QStringLiteral(
            "SELECT tf.chunk_fin_cnt, tf.chunk_bitmap, tf.status, t.status, t.cancelled_at IS NOT NULL "
            "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?"));
        QSqlQuery& q = current.query();
        q.addBindValue(filePk);
        if (!q.exec())
            return fail(QStringLiteral("mark_chunk_current_query_failed:") + sqliteErrorText(q.lastError()));
        if (!q.next())
            return fail(QStringLiteral("mark_chunk_current_query_failed:no row"));
        finCnt = q.value(0).toInt();
        bitmap = q.value(1).toByteArray();
        fileStatus = q.value(2).toString();
        const QString taskStatus = q.value(3).toString();
        const bool cancelled = q.value(4).toInt() != 0;
        const int byteIndex = chunkIdx / 8;
        if (byteIndex >= bitmap.size())
            return fail(QStringLiteral("bad_chunk_bitmap"));
        if (!isLiveTaskAndFile(taskStatus, cancelled, fileStatus))
            return fail(QStringLiteral("state_conflict"));
        if (fileStatus == QLatin1String("E"))
            return fail(QStringLiteral("file_error"));
    }

    const int byteIndex = chunkIdx / 8;
    const char mask = char(1 << (chunkIdx % 8));
    QString stepErr;
    if (bitmap.at(byteIndex) & mask) {
        // A repeated acknowledgement: the stored chunk must still agree; nothing changes.
        if (!verifyChunkAgainstManifest(db, filePk, chunkIdx, check, &stepErr))
            return fail(stepErr);
    } else {
        if (fileStatus == QLatin1String("F"))
            return fail(QStringLiteral("state_conflict"));
        if (!verifyChunkAgainstManifest(db, filePk, chunkIdx, check, &stepErr))
            return fail(stepErr);
        bitmap[byteIndex] = char(bitmap.at(byteIndex) | mask);
        ++finCnt;
        const bool allReceived = finCnt == record.chunkCnt;
        if (!VyrnLifecycleService(db).markChunkReceived(taskPk, filePk, bitmap, finCnt, allReceived, &stepErr))
            return fail(stepErr);
        if (config.storage.admissionEnabled) {
            VyrnStorageControlService storage(config, db);
            if (!storage.consumeReservation(record.reservationId, QStringLiteral("data"), check.length, &stepErr)) {
                record.spaceFailure = true;
                return fail(stepErr);
            }
        }
        // The bytes are on disk whether or not admission reserved room for them, and the ledger's accounting and
        // reclaim read them from the artifact. Only admission insists that the artifact is there to take them.
        {
            VyrnStatement artifact(db, QStringLiteral(
                "UPDATE content_artifact SET physical_size=physical_size + ?, "
                "manifest_state=CASE WHEN ?=1 THEN 'committed' ELSE manifest_state END, version=version + 1, "
                "updated_at=?, last_used_at=? WHERE file_pk=? AND artifact_type='chunk' AND state<>'deleted'"));
            QSqlQuery& q = artifact.query();
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            q.addBindValue(check.length);
            q.addBindValue(allReceived ? 1 : 0);
            q.addBindValue(now);
            q.addBindValue(now);
            q.addBindValue(filePk);
            if (!q.exec())
                return fail(QStringLiteral("chunk_artifact_update_failed:") + sqliteErrorText(q.lastError()));
            if (q.numRowsAffected() < 1 && config.storage.admissionEnabled)
                return fail(QStringLiteral("chunk_artifact_missing"));
        }
    }

    record.finCnt = finCnt;
    return true;
}

void reportDataSpaceFailure(const ChunkRecord& record, QSqlDatabase db)
{
    VyrnStorageControlService(*record.config, db)
        .reportSpaceFailure(QStringLiteral("data"), QStringLiteral("storage_metadata_unavailable"));
}

// The pipeline's record of the transfer step after a recorded chunk; its failure leaves the acknowledgement as it
// is.
void recordTransferStep(QSqlDatabase db, const ChunkRecord& record)
{
    const QJsonObject details{{QStringLiteral("chunkIdx"), record.chunkIdx},
                              {QStringLiteral("chunkFinCnt"), record.finCnt},
                              {QStringLiteral("chunkCnt"), record.chunkCnt}};
    VyrnSecurityPipelineService pipeline(*record.config, db);
    if (record.finCnt == record.chunkCnt)
        pipeline.markStepDone(record.taskPk, record.filePk, QStringLiteral("transfer"),
                              QStringLiteral("all_chunks_received"), details);
    else
        pipeline.markStepActive(record.taskPk, record.filePk, QStringLiteral("transfer"),
                                QStringLiteral("chunk_received"), details);
}

bool execute(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    return q.exec(sql);
}

// The chunk's writes and then, under a nested savepoint, the step record, inside an open transaction. False when
// the chunk's writes failed, or when the transaction ended while the step was being recorded (SQLite ends it by
// itself after some failures); then *stepEndedTransaction is set and nothing of the acknowledgement remains.
bool writeChunkAndStep(QSqlDatabase db, ChunkRecord& record, QString* err, bool* stepEndedTransaction = nullptr)
{
    if (!writeChunkRecord(db, record, err))
        return false;
    if (execute(db, QStringLiteral("SAVEPOINT vyrn_ack_step"))) {
        recordTransferStep(db, record);
        if (!VyrnWriteGroup::insideTransaction(db)) {
            if (stepEndedTransaction)
                *stepEndedTransaction = true;
            setErr(err, QStringLiteral("tx_aborted"));
            return false;
        }
        execute(db, QStringLiteral("RELEASE vyrn_ack_step"));
    }
    return true;
}

// One run of the chunk transaction alone; the caller holds the manifest mutex and repeats the run while the
// database is busy. With withStep, the step record is written in the same transaction, so one commit (one wait for
// the disk) makes both durable.
bool runChunkTransaction(QSqlDatabase db, ChunkRecord& record, QString* err, bool withStep, bool* stepEndedTransaction)
{
    if (!beginImmediateTransaction(db, err, QStringLiteral("tx_begin_immediate_failed"), 1))
        return false;
    const bool written =
        withStep ? writeChunkAndStep(db, record, err, stepEndedTransaction) : writeChunkRecord(db, record, err);
    if (!written) {
        rollbackTransaction(db);
        if (record.spaceFailure)
            reportDataSpaceFailure(record, db);
        return false;
    }
    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("COMMIT"))) {
        const QString text = QStringLiteral("tx_commit_failed:") + sqliteErrorText(commit.lastError());
        rollbackTransaction(db);
        setErr(err, text);
        return false;
    }
    return true;
}

// Acknowledgements of several threads recorded in one transaction (each under its own savepoint, with its step
// record under a nested one) and one commit, under the manifest mutex. A batch of one runs exactly as an
// acknowledgement alone. When the shared transaction cannot begin or commit for a reason other than a busy
// database, every acknowledgement of the batch runs alone instead.
void runAckBatch(QSqlDatabase db, const VyrnWriteGroup::Batch& batch)
{
    QMutexLocker lock(&uploadManifestMutex());
    if (batch.size() == 1) {
        VyrnWriteGroup::runAlone(db, *batch.front());
        return;
    }
    QString txErr;
    bool fallBack = false;
    const bool ok = retryOnSqliteBusy(
        QStringLiteral("mark_chunk_db_write_failed"),
        [&](QString* e) {
            if (!beginImmediateTransaction(db, e, QStringLiteral("tx_begin_immediate_failed"), 1))
                return false;
            for (VyrnWriteGroup::Job* job : batch) {
                VyrnWriteGroup::runUnderSavepoint(db, *job);
                if (!VyrnWriteGroup::insideTransaction(db) || (!job->ok && isSqliteBusyText(job->err))) {
                    const QString text = job->ok ? QStringLiteral("tx_aborted") : job->err;
                    rollbackTransaction(db);
                    setErr(e, text);
                    fallBack = !isSqliteBusyText(text);
                    return false;
                }
            }
            QSqlQuery commit(db);
            if (!commit.exec(QStringLiteral("COMMIT"))) {
                const QString text = QStringLiteral("tx_commit_failed:") + sqliteErrorText(commit.lastError());
                rollbackTransaction(db);
                setErr(e, text);
                fallBack = !isSqliteBusyText(text);
                return false;
            }
            return true;
        },
        &txErr, 0);
    if (ok)
        return;
    for (VyrnWriteGroup::Job* job : batch) {
        if (fallBack) {
            VyrnWriteGroup::runAlone(db, *job);
        } else {
            job->ok = false;
            job->err = txErr;
        }
    }
}

// Never destroyed: pool threads may still be acknowledging while the process exits.
VyrnWriteGroup& ackWriteGroup()
{
    static VyrnWriteGroup* group = new VyrnWriteGroup(runAckBatch);
    return *group;
}

}  // namespace

bool VyrnTaskService::markChunkDoneAndMaybeFinalize(qint64 taskPk, qint64 filePk, int chunkIdx, QString* err,
                                                    qint64 chunkLength, const QString& chunkSha256)
{
    AckTarget target;
    {
        VyrnStatement lookup(db, QStringLiteral(
            "SELECT t.src_node, t.tenant_id, t.corp_id, t.task_id, t.status, t.cancelled_at IS NOT NULL, tf.file_id, "
            "tf.size, tf.chunk_size, tf.chunk_cnt, tf.status, COALESCE(t.storage_reservation_id, '') "
            "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.id=? AND tf.id=?"));
        QSqlQuery& q = lookup.query();
        q.addBindValue(taskPk);
        q.addBindValue(filePk);
        if (!q.exec()) {
            setErr(err, QStringLiteral("mark_chunk_query_failed:") + sqliteErrorText(q.lastError()));
            return false;
        }
        if (!q.next()) {
            setErr(err, QStringLiteral("mark_chunk_query_failed:no row"));
            return false;
        }
        target.srcNode = q.value(0).toString();
        target.tenantId = q.value(1).toLongLong();
        target.taskId = q.value(3).toString();
        const QString taskStatus = q.value(4).toString();
        const bool cancelled = q.value(5).toInt() != 0;
        target.fileId = q.value(6).toString();
        target.size = q.value(7).toLongLong();
        target.chunkSize = q.value(8).toLongLong();
        target.chunkCnt = q.value(9).toInt();
        const QString fileStatus = q.value(10).toString();
        target.reservationId = q.value(11).toString();
        if (!isLiveTaskAndFile(taskStatus, cancelled, fileStatus)) {
            setErr(err, QStringLiteral("state_conflict"));
            return false;
        }
        if (chunkIdx < 0 || chunkIdx >= target.chunkCnt) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        if (fileStatus == QLatin1String("E")) {
            setErr(err, QStringLiteral("file_error"));
            return false;
        }
    }

    // From now on the bodies the front proxy receives are hashed as they arrive (the server starts that at its
    // start; a tool that acknowledges without it starts it here; this chunk is read here as before).
    VyrnIncomingChunks::followDataRoot(config.dataRoot);
    const QString path = taskChunkPath(config, target.srcNode, tenantKey(target.tenantId), target.taskId,
                                       target.fileId, chunkIdx);
    const qint64 expectedLength = chunkIdx + 1 >= target.chunkCnt
                                      ? target.size - target.chunkSize * (target.chunkCnt - 1)
                                      : target.chunkSize;

    ChunkHashCheck check;
    QString checkErr;
    if (!checkChunkHash(db, filePk, chunkIdx, chunkLength, chunkSha256, path, &check, &checkErr)) {
        const QString code = errorCodeOf(checkErr);
        if ((code == QLatin1String("not_found") || code == QLatin1String("chunk_not_found")) && expectedLength > 0)
            return failMissingChunkContent(taskPk, filePk, chunkIdx, expectedLength, chunkSha256, err);
        setErr(err, checkErr);
        return false;
    }

    ChunkRecord record;
    record.config = &config;
    record.taskPk = taskPk;
    record.filePk = filePk;
    record.chunkIdx = chunkIdx;
    record.chunkCnt = target.chunkCnt;
    record.reservationId = target.reservationId;
    record.check = &check;
    bool ranAlone = false;
    // Recorded together with other threads' acknowledgements: the chunk's writes under a savepoint, then the step
    // record under a nested one.
    const VyrnWriteGroup::Work grouped = [&record](QSqlDatabase conn, QString* e) {
        return writeChunkAndStep(conn, record, e);
    };
    // Alone: the transaction with the step record, repeated while the database is busy. When recording the step
    // ended the transaction, the chunk is recorded on its own and the step after the commit.
    const VyrnWriteGroup::Work alone = [&record, &ranAlone](QSqlDatabase conn, QString* e) {
        ranAlone = true;
        bool stepEndedTransaction = false;
        bool withStep = true;
        auto run = [&] {
            return retryOnSqliteBusy(
                QStringLiteral("mark_chunk_db_write_failed"),
                [&](QString* attemptErr) {
                    return runChunkTransaction(conn, record, attemptErr, withStep, &stepEndedTransaction);
                },
                e, 0);
        };
        bool ok = run();
        if (!ok && stepEndedTransaction) {
            withStep = false;
            ok = run();
            if (ok)
                recordTransferStep(conn, record);
        }
        if (!ok)
            return false;
        if (record.finCnt == record.chunkCnt)
            requestFinalizeWake();
        return true;
    };
    QString txErr;
    if (!ackWriteGroup().submit(db, grouped, &txErr, alone)) {
        if (!ranAlone && record.spaceFailure)
            reportDataSpaceFailure(record, db);
        setErr(err, txErr);
        return false;
    }
    // The last chunk is in: the finalize worker need not wait for its timer.
    if (!ranAlone && record.finCnt == record.chunkCnt)
        requestFinalizeWake();
    return true;
}

bool VyrnTaskService::failMissingChunkContent(qint64 taskPk, qint64 filePk, int chunkIdx, qint64 expectedLength,
                                              const QString& chunkSha256, QString* err)
{
    const QJsonObject details{{QStringLiteral("phase"), QStringLiteral("ack_before_scan")},
                              {QStringLiteral("contentAvailable"), false},
                              {QStringLiteral("scanExecuted"), false},
                              {QStringLiteral("chunkIdx"), chunkIdx},
                              {QStringLiteral("expectedChunkLength"), expectedLength},
                              {QStringLiteral("publicReasonCode"), kPreScanUnavailable},
                              {QStringLiteral("adminReasonCode"), QStringLiteral("pre_scan_content_unavailable")}};
    VyrnAntivirusService antivirus(config, db);
    VyrnSecurityPipelineService pipeline(config, db);
    QString recordErr;
    if (antivirus.recordPreScanContentUnavailable(taskPk, filePk, chunkIdx, expectedLength, chunkSha256,
                                                  &recordErr)) {
        pipeline.markStepFailed(taskPk, filePk, QStringLiteral("virus"), kPreScanUnavailable, details);
        QString markErr;
        if (markFileAndTaskError(taskPk, filePk, kPreScanUnavailable, &markErr))
            setErr(err, kPreScanUnavailable);
        else
            setErr(err, markErr);
        return false;
    }
    QString code = errorCodeOf(recordErr);
    if (code.isEmpty())
        code = QStringLiteral("antivirus_scan_record_failed");
    pipeline.markStepFailed(taskPk, filePk, QStringLiteral("virus"), code, details);
    markFileAndTaskError(taskPk, filePk, code, nullptr);
    setErr(err, code);
    return false;
}

QJsonObject VyrnTaskService::sendAck(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    int ownStatus = 200;
    if (!status)
        status = &ownStatus;
    const auto counted = qScopeGuard([status] { vyrnNoteRoadAnswer("ack", *status); });
    *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const QJsonValue taskValue = body.value(QStringLiteral("taskId"));
    const QJsonValue fileValue = body.value(QStringLiteral("fileId"));
    const QString taskId = taskValue.isString() ? taskValue.toString() : QString();
    const QString fileId = fileValue.isString() ? fileValue.toString() : QString();
    const QJsonValue indexValue = body.value(QStringLiteral("chunkIdx"));
    int chunkIdx = -1;
    if (indexValue.isDouble()) {
        const double d = indexValue.toDouble();
        if (d == double(qint64(d)) && d >= 0 && d <= 2147483647.0)
            chunkIdx = int(d);
    }
    const qint64 chunkLength = body.contains(QStringLiteral("chunkLength"))
                                   ? jsonInt64Value(body.value(QStringLiteral("chunkLength")), -1)
                                   : -1;
    const QJsonValue shaValue = body.value(QStringLiteral("chunkSha256"));
    const QString chunkSha256 = shaValue.isString() ? shaValue.toString().trimmed() : QString();
    if (taskId.isEmpty() || fileId.isEmpty() || chunkIdx < 0)
        return refuseJson(err, status, QStringLiteral("bad_send_ack_request"), 400);

    qint64 taskPk = 0;
    qint64 filePk = 0;
    {
        VyrnStatement lookup(db, QStringLiteral(
            "SELECT t.id, t.creator_user_id, tf.id, tf.chunk_cnt, tf.status, COALESCE(tf.error_code, '') FROM task t "
            "JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=? LIMIT 1"));
        QSqlQuery& q = lookup.query();
        q.addBindValue(user.tenantId);
        q.addBindValue(taskId);
        q.addBindValue(fileId);
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("send_ack_query_failed:") + sqliteErrorText(q.lastError()),
                              500);
        if (!q.next())
            return refuseJson(err, status, QStringLiteral("not_found"), 404);
        if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId)
            return refuseJson(err, status, QStringLiteral("forbidden"), 403);
        if (chunkIdx >= q.value(3).toInt())
            return refuseJson(err, status, QStringLiteral("not_found"), 404);
        if (q.value(4).toString() == QLatin1String("E")) {
            const QString code = q.value(5).toString();
            return refuseJson(err, status, code.isEmpty() ? QStringLiteral("file_error") : code, 409);
        }
        taskPk = q.value(0).toLongLong();
        filePk = q.value(2).toLongLong();
    }

    QString markErr;
    if (!markChunkDoneAndMaybeFinalize(taskPk, filePk, chunkIdx, &markErr, chunkLength, chunkSha256))
        return refuseJson(err, status, markErr, markErr.contains(QLatin1String("not_found")) ? 404 : 409);

    VyrnStatement reread(db, QStringLiteral(
        "SELECT chunk_fin_cnt, chunk_cnt, status, hash_scheme, manifest_state FROM task_file WHERE id=?"));
    QSqlQuery& q = reread.query();
    q.addBindValue(filePk);
    if (!q.exec())
        return refuseJson(err, status, QStringLiteral("send_ack_state_query_failed:") + sqliteErrorText(q.lastError()),
                          500);
    if (!q.next())
        return refuseJson(err, status, QStringLiteral("send_ack_state_query_failed:no row"), 500);
    const int finCnt = q.value(0).toInt();
    const int chunkCnt = q.value(1).toInt();
    const QString fileStatus = q.value(2).toString();
    const QString scheme = q.value(3).toString();
    const bool verified = finCnt == chunkCnt;
    QJsonObject reply{{QStringLiteral("taskId"), taskId},
                      {QStringLiteral("fileId"), fileId},
                      {QStringLiteral("chunkIdx"), chunkIdx}};
    if (chunkLength >= 0) {
        reply.insert(QStringLiteral("chunkLength"), chunkLength);
        reply.insert(QStringLiteral("chunkSha256"), chunkSha256);
    }
    reply.insert(QStringLiteral("chunkFinCnt"), finCnt);
    reply.insert(QStringLiteral("chunkCnt"), chunkCnt);
    reply.insert(QStringLiteral("chunksVerified"), verified);
    reply.insert(QStringLiteral("hashScheme"), scheme);
    reply.insert(QStringLiteral("manifestState"), q.value(4).toString());
    reply.insert(QStringLiteral("fileDone"),
                 fileStatus == QLatin1String("F") || (scheme == QLatin1String("whole-sha256-v0") && verified));
    if (chunkLength > 0) {
        static const VyrnCounter uploaded = vyrnMetricCounter(
            "zulvas_uploaded_bytes_total", "Chunk bytes acknowledged by uploaders (as each acknowledgement states).");
        uploaded.add(double(chunkLength));
    }
    return reply;
}
