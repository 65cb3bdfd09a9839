// What the finalize operation of a task file calls into: the claim and the failure marking, the failure event,
// the library mirror, two file operations, the reopen of a committed upload whose chunks went missing, and the one
// transaction that records a finalized file and moves its task on after the last file.
#include "task/vyrn_task_finalize.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_group.h"
#include "db/vyrn_db_write_step.h"
#include "objstore/vyrn_object_storage.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_lifecycle_sql.h"
#include "task/vyrn_lifecycle_status.h"
#include "task/vyrn_task_exec.h"
#include "upload/vyrn_manifest_resume.h"
#include "upload/vyrn_upload_manifest.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the failed transaction met a full database: SQLite's own result of the connection's last statement
// (SQLITE_FULL), or on PostgreSQL the disk_full SQLSTATE (53100) that the failure's text carries.
bool lastStatementFoundDiskFull(const QSqlDatabase& db, const QString* failure)
{
    if (sqlite3* handle = vyrnSqliteHandle(db))
        return (sqlite3_extended_errcode(handle) & 0xff) == SQLITE_FULL;
    return failure && failure->contains(QLatin1String("sqlstate=53100"));
}

}  // namespace

bool VyrnTaskService::claimFileFinalize(qint64 filePk, bool* claimed, QString* err)
{
    return VyrnLifecycleService(db).claimFileFinalize(filePk, config.nodeId, claimed, err);
}

bool VyrnTaskService::markFileAndTaskError(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err)
{
    if (!VyrnLifecycleService(db).markFileAndTaskError(taskPk, filePk, errorCode, err))
        return false;
    return VyrnContentLedgerService(config, db).abandonFailedOutput(taskPk, filePk, errorCode, err);
}

bool VyrnTaskService::recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString& reasonCode, QString* err)
{
    QSqlDatabase conn = db;
    return retryOnSqliteBusy(
        QStringLiteral("finalize_failure_event_failed"),
        [&](QString* e) {
            int rows = 0;
            if (!execTaskStatement(
                    conn,
                    QStringLiteral(
                        "INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, "
                        "event_type, from_state, to_state, reason_code, message, details_json, created_at) "
                        "SELECT t.id, tf.id, t.tenant_id, t.task_id, tf.file_id, 'system', 'file.finalize_failed', "
                        "NULL, 'E', ?, 'file finalize failed', '{}', ? FROM task t "
                        "JOIN task_file tf ON tf.id=? AND tf.task_pk=t.id WHERE t.id=?"),
                    {reasonCode, QDateTime::currentSecsSinceEpoch(), filePk, taskPk},
                    QStringLiteral("finalize_failure_event_failed"), e, &rows))
                return false;
            if (rows < 1) {
                setErr(e, QStringLiteral("finalize_failure_event_state_conflict"));
                return false;
            }
            return true;
        },
        err, 0);
}

bool isLibraryTask(const QSqlDatabase& db, qint64 taskPk, bool* isLibrary, QString* err)
{
    *isLibrary = false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT dst_type FROM task WHERE id=? LIMIT 1"));
    q.addBindValue(taskPk);
    if (!q.exec()) {
        setErr(err, QStringLiteral("library_task_type_lookup_failed:") + sqliteErrorText(q.lastError()));
        return false;
    }
    if (!q.next()) {
        setErr(err, QStringLiteral("task_not_found"));
        return false;
    }
    *isLibrary = q.value(0).toString() == QLatin1String("library");
    return true;
}

QString libraryStatusForFinalizeError(const QString& code)
{
    if (code == QLatin1String("virus_scan_blocked") || code == QLatin1String("virus_signature_detected"))
        return QStringLiteral("blocked");
    if (!isVirusScanBlockReasonCode(code).isEmpty())
        return QStringLiteral("scan_failed");
    return QStringLiteral("error");
}

bool updateLibraryFileStatus(const QSqlDatabase& db, qint64 taskPk, const QString& fileId, const QString& status,
                             const QString& sha256, const QString& storageKey, QString* err)
{
    qint64 tenantId = 0;
    {
        // Asked of every file inside the finalize commit: kept prepared with the connection.
        VyrnStatement q(db, QStringLiteral("SELECT tenant_id, dst_type FROM task WHERE id=? LIMIT 1"));
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("library_task_status_lookup_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("task_not_found"));
            return false;
        }
        if (q->value(1).toString() != QLatin1String("library"))
            return true;
        tenantId = q->value(0).toLongLong();
    }
    int rows = 0;
    if (!execTaskStatement(db,
                           QStringLiteral("UPDATE file_library SET status=?, "
                                          "sha256=CASE WHEN ?!='' THEN ? ELSE sha256 END, "
                                          "storage_key=CASE WHEN ?!='' THEN ? ELSE storage_key END, updated_at=? "
                                          "WHERE tenant_id=? AND file_id=? AND status!='deleted'"),
                           {status, sha256, sha256, storageKey, storageKey, QDateTime::currentSecsSinceEpoch(),
                            tenantId, fileId},
                           QStringLiteral("library_file_status_update_failed"), err, &rows))
        return false;
    if (rows != 1) {
        setErr(err, QStringLiteral("library_file_status_update_conflict"));
        return false;
    }
    return true;
}

namespace
{

bool grantReadBits(const QByteArray& native, mode_t mode)
{
    const mode_t wanted = (mode & 07777) | S_IRUSR | S_IWUSR | S_IRGRP;
    // A file that has the bits already is left alone: a chmod would still change its inode (the ctime) on every
    // download poll.
    return wanted == (mode & 07777) || ::chmod(native.constData(), wanted) == 0;
}

}  // namespace

bool grantFileReadPermissions(const QString& path, QString* err)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && grantReadBits(native, st.st_mode))
        return true;
    setErr(err, QStringLiteral("download_chmod_failed:%1").arg(path));
    return false;
}

bool grantFileReadPermissions(const QString& path, unsigned statMode, QString* err)
{
    if (grantReadBits(QFile::encodeName(path), mode_t(statMode)))
        return true;
    setErr(err, QStringLiteral("download_chmod_failed:%1").arg(path));
    return false;
}

namespace {

// From this size on, the blocks of a removed plain file are freed on a thread of its own.
constexpr qint64 kBackgroundFreeBytes = qint64(64) << 20;

// Closes the last descriptor of an unlinked file, which is where the kernel frees its pages and blocks (and waits for
// any write-back of them under way): a second or so for a plain final of a gigabyte that nobody will read again.
void closeUnlinkedLater(int fd)
{
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace

bool removePlaintextFile(const QString& path, QString* err)
{
    if (path.isEmpty())
        return true;
    const QByteArray native = QFile::encodeName(path);
    // The name goes now, as before; only the freeing of a large file's blocks is left to a helper, through a
    // descriptor held across the unlink. Nothing can reach the bytes by name any more, and a crash before the close
    // leaves an orphan inode that the file system frees when it is mounted again.
    const int held = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat heldStat {};
    const bool large = held >= 0 && ::fstat(held, &heldStat) == 0 && S_ISREG(heldStat.st_mode) &&
                       heldStat.st_size >= kBackgroundFreeBytes;
    if (held >= 0 && !large)
        ::close(held);
    if (::unlink(native.constData()) == 0 || errno == ENOENT) {
        if (large)
            closeUnlinkedLater(held);
        return true;
    }
    if (large)
        ::close(held);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 && errno == ENOENT)
        return true;
    setErr(err, QStringLiteral("crypto_plain_remove_failed:%1").arg(path));
    return false;
}

bool VyrnTaskService::reopenCommittedUpload(const CommittedUploadReopen& upload, const QString& reason)
{
    if (upload.hashScheme != QLatin1String("chunk-merkle-v1"))
        return false;
    QStringList paths;
    paths.reserve(upload.chunkCnt);
    for (int i = 0; i < upload.chunkCnt; ++i)
        paths << taskChunkPath(config, upload.sourceNode, upload.tenantKey, upload.taskId, upload.fileId, i);
    QJsonObject result;
    QString err;
    const QSqlDatabase conn = db;
    const bool ok = retryOnSqliteBusy(
        QStringLiteral("committed_upload_reopen_failed"),
        [&](QString* e) {
            return resumeCommittedManifest(config, conn, upload.filePk, paths, &result, e, 1, reopenTaskForResumedFile);
        },
        &err, 0);
    if (!ok) {
        if (err != QLatin1String("state_conflict"))
            qWarning("committed upload recovery probe failed task=%s file=%s reason=%s err=%s",
                     qPrintable(upload.taskId), qPrintable(upload.fileId), qPrintable(reason), qPrintable(err));
        return false;
    }
    const QJsonArray missing = result.value(QStringLiteral("missingChunks")).toArray();
    if (missing.isEmpty())
        return false;
    QFile::remove(upload.finalPath);
    QStringList indexes;
    for (const QJsonValue& v : missing)
        indexes << QString::number(v.toInteger());
    qWarning("committed upload reopened missing chunks task=%s file=%s reason=%s missing=%s",
             qPrintable(upload.taskId), qPrintable(upload.fileId), qPrintable(reason),
             qPrintable(indexes.join(QLatin1Char(','))));
    return true;
}

bool VyrnTaskService::finalizeCommitTransaction(const FinalizeCommitInput& in, FinalizeCommitOutcome* out,
                                                QString* err)
{
    out->allFilesFinal = false;
    out->awaitingFiles = false;
    out->databaseFull = false;
    // The commit reads before it writes (the reservation, the file's state): begun deferred, its first write could
    // not wait for another writer's lock and would fail at once under load.
    if (!beginImmediateTransaction(db, err, QStringLiteral("finalize_tx_begin_failed"),
                                   VyrnWriteStep::kBeginAttempts)) {
        out->databaseFull = lastStatementFoundDiskFull(db, err);
        return false;
    }
    if (!finalizeCommitWrites(in, out, err)) {
        // Read before the rollback, which resets the connection's last result.
        out->databaseFull = lastStatementFoundDiskFull(db, err);
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        setErr(err, QStringLiteral("finalize_tx_commit_failed:") + sqliteErrorText(db.lastError()));
        out->databaseFull = lastStatementFoundDiskFull(db, err);
        db.rollback();
        out->allFilesFinal = false;
        out->awaitingFiles = false;
        return false;
    }
    return true;
}

bool VyrnTaskService::finalizeCommitWrites(const FinalizeCommitInput& in, FinalizeCommitOutcome* out, QString* err)
{
    out->allFilesFinal = false;
    out->awaitingFiles = false;
    auto fail = [&](const QString& text) {
        setErr(err, text);
        out->allFilesFinal = false;
        out->awaitingFiles = false;
        return false;
    };
    // Step facts are records, not gates: one that is refused leaves the commit as it is, unless the database ended
    // the transaction with it (a full disk, an I/O error), which takes everything before it too.
    // A run that lost its claim to another server's commits nothing: the file is the other run's.
    if (!in.leaseToken.isEmpty()) {
        VyrnStatement held(db, QString::fromLatin1(lifecycle_sql::kFinalizeLeaseHeld));
        held->addBindValue(in.filePk);
        held->addBindValue(in.leaseToken);
        if (!held.isPrepared() || !held->exec())
            return fail(QStringLiteral("finalize_lease_check_failed:") + sqliteErrorText(held->lastError()));
        if (!held->next())
            return fail(QStringLiteral("finalize_lease_lost"));
    }
    VyrnSecurityPipelineService pipeline(config, db);
    const auto stillInside = [&] { return vyrnConnectionInTransaction(db); };
    if (in.withRunRecords) {
        if (!in.cryptoDoneReason.isEmpty())
            pipeline.markStepDone(in.taskPk, in.filePk, QStringLiteral("crypto"), in.cryptoDoneReason, {});
        pipeline.markStepActive(in.taskPk, in.filePk, QStringLiteral("integrity"),
                                QStringLiteral("finalize_commit_started"), {});
        if (!stillInside())
            return fail(QStringLiteral("finalize_tx_aborted"));
    }
    QString stepErr;
    const QString stage = in.contentEncrypted ? QStringLiteral("E")
                          : in.sourceNode == config.nodeId ? QStringLiteral("U")
                                                           : QStringLiteral("X");
    if (!VyrnAccountStorageService(config, db).ensureTaskReservation(in.taskPk, QStringLiteral("file_finalize"),
                                                                     &stepErr))
        return fail(stepErr);
    const VyrnLifecycleService lifecycle(db);
    if (!lifecycle.markFileFinalized(in.filePk, stage, in.serverSha256, &stepErr))
        return fail(stepErr);
    if (!markManifestVerified(db, in.filePk, in.merkleRoot, &stepErr))
        return fail(stepErr);
    if (!VyrnContentLedgerService(config, db)
             .updateArtifact(in.finalArtifactId, in.contentEncrypted ? 0 : in.finalSize, in.serverSha256,
                             QStringLiteral("verified"),
                             in.contentEncrypted ? QStringLiteral("deleted") : QStringLiteral("durable"), false,
                             &stepErr))
        return fail(stepErr);
    // The encrypted copy is verified: the plain chunks are no longer a retry source, and they are let go with the
    // commit. Let go after it, a crash in between would keep them in clear for the whole download window.
    if (in.contentEncrypted && !VyrnContentLedgerService(config, db).releaseChunkArtifact(in.filePk, &stepErr))
        return fail(stepErr);
    if (config.storage.admissionEnabled && !in.contentEncrypted &&
        !VyrnStorageControlService(config, db)
             .consumeReservation(in.reservationId, QStringLiteral("data"), in.finalSize, &stepErr))
        return fail(stepErr);
    if (!updateLibraryFileStatus(db, in.taskPk, in.fileId, QStringLiteral("ready"), in.serverSha256, in.storageKey,
                                 &stepErr))
        return fail(stepErr);

    // The task as its files now decide it: a file finalized while another one has failed is recorded and leaves
    // the task failed (its retry picks the failed file up); only the last file of a task without a failed one
    // moves it on.
    TaskFileStatus files;
    if (!settleFailedTask(db, in.taskPk, &files, &stepErr))
        return fail(stepErr);
    bool allFinal = false;
    bool awaiting = false;
    if (files.settlement == TaskSettlement::AllFinalized) {
        allFinal = true;
        VyrnStatement q(db, QStringLiteral("SELECT src_node, dst_node, COALESCE(NULLIF(dst_type, ''), 'user'), "
                                           "stage, COALESCE(approval_status, 'approved') FROM task WHERE id=?"));
        q->addBindValue(in.taskPk);
        if (!q.isPrepared() || !q->exec())
            return fail(QStringLiteral("finalize_task_query_failed:") + sqliteErrorText(q->lastError()));
        if (!q->next())
            return fail(QStringLiteral("finalize_task_query_failed:no row"));
        const QString srcNode = q->value(0).toString();
        const QString dstNode = q->value(1).toString();
        const QString dstType = q->value(2).toString();
        const QString taskStage = q->value(3).toString();
        const QString approval = q->value(4).toString();
        q->finish();
        awaiting = approval == QLatin1String("awaiting_files");
        if (!lifecycle.markTaskAfterAllFilesFinalized(in.taskPk, config.nodeId, srcNode, dstNode, dstType, taskStage,
                                                      approval, stage, &stepErr))
            return fail(stepErr);
        if (dstType == QLatin1String("object_storage") && approval == QLatin1String("approved") &&
            !VyrnObjectStorageService(config, db).createObjectStorageDelivery(in.taskPk, &stepErr))
            return fail(stepErr);
    }
    // The archive request commits with the file: a busy database then retries both together, where a request made
    // after the commit and only logged would leave the finished task unarchived for good. A task whose approval is
    // still to be submitted is not eligible yet; the run asks again once it is submitted.
    if (allFinal && !awaiting) {
        QString archiveErr;
        if (!VyrnArchiveService(config, db).enqueueArchiveTask(in.taskPk, QStringLiteral("finalize"), &archiveErr,
                                                                false)) {
            if (isSqliteBusyText(archiveErr))
                return fail(archiveErr);
            qWarning("archive finalize trigger failed %s", qPrintable(archiveErr));
        }
    }
    if (!VyrnAccountStorageService(config, db).reconcileTaskInTransaction(in.taskPk, &stepErr))
        return fail(stepErr);
    if (in.withRunRecords) {
        pipeline.markStepDone(in.taskPk, in.filePk, QStringLiteral("integrity"), QStringLiteral("finalized"),
                              {{QStringLiteral("sha256"), in.serverSha256}});
        if (!stillInside())
            return fail(QStringLiteral("finalize_tx_aborted"));
        // The window opens with the file that makes the task's files all final; a window that cannot open is only
        // logged, as it would be after the commit.
        if (allFinal) {
            QString windowErr;
            if (!VyrnContentLedgerService(config, db)
                     .openDownloadWindow(in.taskPk, QDateTime::currentSecsSinceEpoch(), &windowErr)) {
                if (!stillInside())
                    return fail(windowErr);
                qWarning("content retention activation after finalize failed task=%lld %s",
                         static_cast<long long>(in.taskPk), qPrintable(windowErr));
            }
        }
        if (in.ledgerApplicable) {
            if (in.ledgerRefusal.isEmpty())
                pipeline.recordLocalLedgerFact(in.taskPk, in.filePk, in.serverSha256);
            else
                pipeline.markStepFailed(in.taskPk, in.filePk, QStringLiteral("ledger"), in.ledgerRefusal, {});
            if (!stillInside())
                return fail(QStringLiteral("finalize_tx_aborted"));
        }
    }
    out->allFilesFinal = allFinal;
    out->awaitingFiles = awaiting;
    return true;
}

namespace
{

// Never destroyed: pool workers may still be committing while the process exits.
VyrnWriteGroup& finalizedFileWriteGroup()
{
    static VyrnWriteGroup* group = new VyrnWriteGroup(VyrnWriteGroup::runInOneTransaction);
    return *group;
}

}  // namespace

bool VyrnTaskService::commitFinalizedFile(const FinalizeCommitInput& in, FinalizeCommitOutcome* out, QString* err)
{
    // Run by whichever thread leads the batch, on its connection; the caller waits for it.
    const VyrnWriteGroup::Work grouped = [this, &in, out](QSqlDatabase conn, QString* e) {
        out->databaseFull = false;
        if (VyrnTaskService(config, conn).finalizeCommitWrites(in, out, e))
            return true;
        out->databaseFull = lastStatementFoundDiskFull(conn, e);
        return false;
    };
    const VyrnWriteGroup::Work alone = [this, &in, out](QSqlDatabase conn, QString* e) {
        VyrnTaskService own(config, conn);
        return retryOnSqliteBusy(
            QStringLiteral("finalize_db_update_failed"),
            [&](QString* attemptErr) { return own.finalizeCommitTransaction(in, out, attemptErr); }, e, 0);
    };
    return finalizedFileWriteGroup().submit(db, grouped, err, alone);
}
