// The archive run of one task, the body of an archive job: which files are to be archived and which are skipped
// (recorded on their records), and for each file to be archived the whole road: virus gate, source choice (plain
// final, capture copy, or a plain copy rebuilt from the encrypted file), storage, ledger artifact and lease, the
// paced hashed copy, the permanent reference, clean-up, and the record with its audit event. Written to be run
// again: records, artifacts, reservations and references are upserted or reused.
#include "archive/vyrn_archive.h"

#include "archive/vyrn_archive_copy.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>

namespace
{

// Only the first error of a run survives: once the target holds text, later calls leave it alone,
// so one failing file cannot hide the cause given by an earlier one. A null target is accepted,
// and an empty text leaves the place open for the next caller.
void keepFirst(QString* runErr, const QString& text)
{
    if (runErr && runErr->isEmpty())
        *runErr = text;
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// This code turns a failure into a wait: outcome() records the file as queued and
// showStorageWait() marks its step as waiting. archive() compares against the same text written
// out as a literal, so the two must be changed together.
const QString& archiveSpaceCode()
{
    static const QString code = QStringLiteral("archive_storage_space_insufficient");
    return code;
}

// Whether the plain copy rebuilt from the encrypted file could not be written for want of room: the decryption
// names the write that failed, the archive volume says whether the whole copy could have fitted.
bool recoveryOutOfSpace(const QString& error, const QString& recoveryPath, qint64 size)
{
    if (!error.startsWith(QLatin1String("crypto_plain_")))
        return false;
    // Only failures to create, open, write or close the plain file can come from a full volume.
    // Another error with the same prefix falls through to false and keeps its own code.
    for (const char* code : {"crypto_plain_dir_failed", "crypto_plain_open_failed", "crypto_plain_tmp_open_failed",
                             "crypto_plain_write_failed", "crypto_plain_close_failed"}) {
        // A code matches alone or followed by a colon and detail: "crypto_plain_write_failed:x"
        // matches, "crypto_plain_write_failed_x" does not. A file of size 0 is checked as 1 byte,
        // so the volume is never asked about an empty need.
        if (error == QLatin1String(code) || error.startsWith(QLatin1String(code) + QLatin1Char(':')))
            return volumeLacksRoom(recoveryPath, qMax<qint64>(size, 1));
    }
    return false;
}

// Key of the snapshot stored with the archive reference; referenceSnapshot() pairs it with the
// value "permanent".
const QString& retentionPermanentKey()
{
    static const QString key = QStringLiteral("retention");
    return key;
}

}  // namespace

// The task row as read at the start of the run. The procedures of its files share it by const
// reference, so a change to the row during the run is not seen here.
struct VyrnArchiveService::RunTask {
    qint64 pk = 0;
    QString localNode;
    QString srcNode;
    QString dstNode;
    QString corpId;
    qint64 tenantId = 0;
    // Stays empty until at least one file is to be archived; the archive, recovery and final paths
    // are built from it, so it has to be set before archiveTaskFile() is called.
    QString tenantKey;
    QString taskId;
    QString displayNo;
    QString srcUser;
    QString dstUser;
    QString approvalStatus;
    bool acknowledged = false;
    // Empty when the task has no reservation; reserveStorage() then makes one for each file that
    // needs it.
    QString reservationId;
};

// True means that nothing is left to do, which includes a task that does not qualify yet; false
// comes with an error text. The steps go from reading to writing: task, files, plans, skipped
// records, running records, then one file after another.
bool VyrnArchiveService::archiveSuccessfulTaskIfNeeded(qint64 taskPk, const QString& triggerReason, QString* err)
{
    RunTask task;
    {
        // Two kinds of task qualify: one with status F that was not cancelled, or an approved one
        // bound for object storage in status W, E or C. An empty or null dst_type counts as
        // "user", so it falls under the first kind only.
        VyrnStatement q(
            db, QStringLiteral("SELECT id, local_node, src_node, COALESCE(dst_node,''), corp_id, tenant_id, task_id, "
                               "COALESCE(display_no,''), src_user, dst_user, COALESCE(approval_status,'approved'), "
                               "xfer_ack_at IS NOT NULL, COALESCE(storage_reservation_id,'') FROM task "
                               "WHERE id=? AND local_node=? AND ((status='F' AND cancelled_at IS NULL) OR "
                               "(COALESCE(NULLIF(dst_type,''),'user')='object_storage' AND "
                               "COALESCE(approval_status,'approved')='approved' AND status IN ('W','E','C')))"));
        // The comma expressions run from left to right: both values are bound in the order of the
        // placeholders, and the result of exec() decides. A statement that was not prepared is
        // never bound or executed.
        if (!q.isPrepared() || (q->addBindValue(taskPk), q->addBindValue(config.nodeId), !q->exec()))
            return fail(err, QStringLiteral("archive_task_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        // No row means that the task does not qualify or belongs to another node, which is no
        // error for the job.
        if (!q->next())
            return true;
        task.pk = q->value(0).toLongLong();
        task.localNode = q->value(1).toString();
        task.srcNode = q->value(2).toString();
        task.dstNode = q->value(3).toString();
        task.corpId = q->value(4).toString();
        task.tenantId = q->value(5).toLongLong();
        task.taskId = q->value(6).toString();
        task.displayNo = q->value(7).toString();
        task.srcUser = q->value(8).toString();
        task.dstUser = q->value(9).toString();
        task.approvalStatus = q->value(10).toString();
        task.acknowledged = q->value(11).toBool();
        task.reservationId = q->value(12).toString();
    }
    // The first arm of the query does not look at approval, so a task with status F can still
    // arrive here unapproved. It is left without any record.
    if (task.approvalStatus != QLatin1String("approved"))
        return true;
    // True only on the sending node: with source A and destination B it holds on A, not on B, and
    // not when the destination is empty or also A.
    const bool crossNodeSend =
        task.srcNode == task.localNode && !task.dstNode.isEmpty() && task.dstNode != task.localNode;
    // Until the transfer is acknowledged nothing is written, neither skipped nor running, so a
    // later run finds the task as it was.
    if (crossNodeSend && !task.acknowledged)
        return true;

    ArchiveTaskFileList files;
    {
        // Only files with status F take part. A missing content object is read as 0, which
        // checkPreconditions() later turns into a failure of that file alone.
        VyrnStatement q(db, QStringLiteral("SELECT id, COALESCE(content_object_id,0), file_id, name, size, "
                                           "COALESCE(sha256_server,'') FROM task_file WHERE task_pk=? AND "
                                           "status='F' ORDER BY id"));
        if (!q.isPrepared() || (q->addBindValue(taskPk), !q->exec()))
            return fail(err, QStringLiteral("archive_file_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        while (q->next()) {
            ArchiveTaskFile f;
            f.id = q->value(0).toLongLong();
            f.contentObjectId = q->value(1).toLongLong();
            f.fileId = q->value(2).toString();
            f.name = q->value(3).toString();
            f.size = q->value(4).toLongLong();
            f.sha256Server = q->value(5).toString();
            files.append(f);
        }
    }

    // Every plan first: a plan that cannot be read stops the run before any record changes.
    QList<QJsonObject> plans;
    ModuleState module;
    for (const ArchiveTaskFile& f : files) {
        QJsonObject plan = planView(taskPk, f.id, task.tenantId, &module);
        if (plan.value(QStringLiteral("state")).toString() == QLatin1String("query_error"))
            return fail(err, plan.value(QStringLiteral("errorCode")).toString());
        // One plan is appended per file, in file order; the loop below pairs the two lists by
        // index.
        plans.append(plan);
    }

    // Sorts the files into those to archive and those to skip. A file is kept only if its plan is
    // applicable and the module does not block it; otherwise it gets a skip code from the module,
    // the frozen plan or the policy.
    ArchiveTaskFileList kept;
    for (int i = 0; i < files.size(); ++i) {
        const ArchiveTaskFile& f = files.at(i);
        const QJsonObject& plan = plans.at(i);
        const bool frozen = plan.value(QStringLiteral("frozen")).toBool();
        QString skipCode, skipMessage;
        if (plan.value(QStringLiteral("state")).toString() == QLatin1String("applicable")) {
            if (!plan.value(QStringLiteral("moduleBlocked")).toBool()) {
                kept.append(f);
                continue;
            }
            QString reason = plan.value(QStringLiteral("moduleReason")).toString();
            if (reason.isEmpty())
                reason = QStringLiteral("archive_module_disabled");
            // A frozen plan has an archive step of its own, which must be closed as skipped, and
            // failing to do so stops the run. Without a frozen plan the skip is only noted as a
            // module event, whose result does not affect the run.
            if (frozen) {
                const QJsonObject details{{QStringLiteral("source"), QStringLiteral("archive_process_gate")},
                                          {QStringLiteral("reasonCode"), reason}};
                if (!VyrnSecurityPipelineService(config, db)
                         .markStepDone(taskPk, f.id, QStringLiteral("archive"), QStringLiteral("archive_skipped"),
                                       details))
                    return fail(err, QStringLiteral("archive_security_fact_update_failed"));
            } else {
                VyrnModuleCapabilityService(config, db)
                    .recordModuleEvent(task.tenantId, task.corpId, QStringLiteral("archive"),
                                       QStringLiteral("archive.process.skipped"), QStringLiteral("success"), reason,
                                       QJsonObject{{QStringLiteral("taskId"), task.taskId},
                                                   {QStringLiteral("filePk"), QString::number(f.id)},
                                                   {QStringLiteral("triggerReason"), triggerReason},
                                                   {QStringLiteral("reason"), reason}});
            }
            // The module's reason doubles as the skip code on the record, so the record and the
            // step or event name the same cause.
            skipCode = reason;
            skipMessage = QStringLiteral("Archive module is not enabled for this enterprise");
        } else if (frozen) {
            skipCode = QStringLiteral("archive_frozen_not_applicable");
            skipMessage = QStringLiteral("Frozen processing plan does not require this file to be archived");
        } else {
            skipCode = QStringLiteral("archive_policy_disabled");
            skipMessage = QStringLiteral("Archive policy does not require this file to be archived");
        }
        // A skip that cannot be recorded ends the run before any file is copied. Skips already
        // written stay, and the next run goes through them again.
        if (!markArchiveRecordSkipped(db, task.tenantId, taskPk, f.id, triggerReason, skipCode, skipMessage, err))
            return false;
    }

    // With no file left to archive, the task's archive reservation has no use. Its release is a
    // best effort here: no error is collected and the run still counts as done.
    if (kept.isEmpty()) {
        releaseTaskArchiveReservation(db, taskPk, QStringLiteral("archive"), QStringLiteral("archive_not_applicable"),
                                      nullptr);
        return true;
    }
    // Marking a record running clears its error; whether an earlier attempt found no source decides the source
    // of this one, so it is read first.
    QHash<qint64, QString> previousErrors;
    for (const ArchiveTaskFile& f : kept) {
        ArchiveCaptureSource before;
        if (!loadArchiveCaptureSource(db, task.tenantId, task.taskId, f.fileId, &before, err))
            return false;
        // Kept by file id and handed to chooseSource(), where an earlier archive_source_missing
        // opens the road through the encrypted file.
        previousErrors.insert(f.id, before.errorCode);
    }
    // All kept files are marked running before the first one is copied, so a failure to mark stops
    // the run while no archive file has been touched.
    for (const ArchiveTaskFile& f : kept) {
        if (!markArchiveRecordRunning(db, taskPk, f.id, triggerReason, err))
            return false;
    }

    task.tenantKey = tenantKey(task.tenantId);
    VyrnContentLedgerService ledger(config, db);
    QString runErr;
    bool allArchived = true;
    // A failing file does not stop the ones after it; the run goes through the whole list and
    // reports the first error at the end.
    for (const ArchiveTaskFile& f : kept) {
        if (!archiveTaskFile(task, f, triggerReason, previousErrors.value(f.id), ledger, &runErr))
            allArchived = false;
    }
    // The task's reservation is not released when a file has failed, so the next run can still
    // validate or refresh it.
    if (!allArchived)
        return fail(err, runErr);
    // Here the release counts: if it fails, the run fails although every kept file is archived,
    // and the next run adopts or repeats the copies.
    return releaseTaskArchiveReservation(db, taskPk, QStringLiteral("archive"), QStringLiteral("archive_task_durable"),
                                         err);
}

namespace
{

// What the procedure of one file knows as it goes; most of it reaches the record at the end.
struct FileRun {
    // Starts as success and changes only through failWith(), so a step that merely returns early
    // leaves the file counted as archived. That is what the adoption of an existing copy relies
    // on.
    QString status = QStringLiteral("success");
    QString errorCode;
    QString errorMessage;
    QString finalPath;
    QString archiveRel;
    QString archivePath;
    QString sourcePath;
    QString sourceSha256;
    QString archiveSha256;
    // 0 means that no artifact was registered; the clean-up acts on either artifact only when its
    // id is above 0.
    qint64 archiveArtifactId = 0;
    qint64 plainArtifactId = 0;
    QString recoveryPath;
    QString ownReservationId;  // a reservation of this file alone, until released
    // Set by the copy itself. It separates a file this run put at the archive path from one that
    // lay there before, and only the former is deleted directly by the clean-up.
    bool copyCommitted = false;
    bool fromCapture = false;
    bool useRecovery = false;
    // Set by the clean-up when the archive file was removed or its artifact reclaimed; outcome()
    // passes it to the record.
    bool reclaimed = false;
    qint64 startedAt = 0;
    qint64 archivedAt = 0;
    qint64 recoveredAt = 0;

    // Returns false so that a step can fail and return in one statement. A second call would
    // replace the code and message of the first.
    bool failWith(const QString& code, const QString& message)
    {
        status = QStringLiteral("failed");
        errorCode = code;
        errorMessage = message;
        return false;
    }
    bool failed() const
    {
        return status != QLatin1String("success");
    }
};

// The clean-up of one file, on every path out of its procedure (the lease is released before this runs):
// abandon and reclaim a failed archive artifact, release a reservation of the file alone, delete the recovery
// copy, abandon the recovery artifact and converge.
class FileCleanup
{
  public:
    // Holds references only, so the run, ledger and storage objects must outlive it;
    // archiveTaskFile() declares them before the block that contains the clean-up.
    FileCleanup(FileRun& run, VyrnContentLedgerService& ledger, VyrnStorageControlService& storage, qint64 filePk)
        : run(run), ledger(ledger), storage(storage), filePk(filePk)
    {
    }
    // Runs for success and failure alike. The archive artifact is given up only on failure, while
    // the file's own reservation and the recovery copy go in both cases, because the recovery copy
    // is merely a source.
    ~FileCleanup()
    {
        if (run.failed() && run.archiveArtifactId > 0) {
            // A committed copy of a failed file must not stay at the archive path: a later run would adopt it as
            // the archive whenever the file has no expected hash.
            if (run.copyCommitted && QFile::remove(run.archivePath))
                run.reclaimed = true;
            // Measured after the removal, so the abandoned artifact is entered with what is really
            // left: 0 bytes when the file is gone, its actual size when it is still there.
            const QFileInfo info(run.archivePath);
            const qint64 onDisk = info.isFile() ? info.size() : 0;
            if (ledger.updateArtifact(run.archiveArtifactId, onDisk, run.archiveSha256, QStringLiteral("abandoned"),
                                      QStringLiteral("reclaimable"), false)) {
                ContentReclaimCheck check;
                QString reclaimErr;
                // A successful call is not enough: the check must also have found the artifact
                // eligible before it counts as reclaimed.
                if (ledger.reclaimArtifact(run.archiveArtifactId, QString(), &check, &reclaimErr, 0, 0, QString(),
                                           QString()) &&
                    check.eligible)
                    run.reclaimed = true;
            }
        }
        // Set only for a reservation made for this file. The task's shared one is never stored
        // here, since the remaining files still need it.
        if (!run.ownReservationId.isEmpty())
            storage.releaseReservationRole(run.ownReservationId, QStringLiteral("archive"),
                                           QStringLiteral("archive_operation_finished"));
        // The path is stored before the decryption starts, so a partial file left by a failed
        // recovery is removed as well.
        if (!run.recoveryPath.isEmpty())
            QFile::remove(run.recoveryPath);
        if (run.plainArtifactId > 0) {
            ledger.updateArtifact(run.plainArtifactId, 0, QString(), QStringLiteral("abandoned"),
                                  QStringLiteral("reclaimable"), false);
            ledger.convergeFile(filePk);
        }
    }
    // A copy would run the destructor twice and give up the same artifacts and reservation again.
    FileCleanup(const FileCleanup&) = delete;
    FileCleanup& operator=(const FileCleanup&) = delete;

  private:
    FileRun& run;
    VyrnContentLedgerService& ledger;
    VyrnStorageControlService& storage;
    qint64 filePk;
};

}  // namespace

// The steps of one file's procedure, from the source's choice to the convergence after its record. Each step ends
// the procedure with run.failWith() when the file cannot be archived; the error text of a failed call is kept
// across the steps.
class VyrnArchiveService::FileProcedure
{
  public:
    // Everything is bound by reference, including the archive id, so the caller has to keep all of
    // it alive as long as the procedure.
    FileProcedure(const VyrnArchiveService& service, const RunTask& task, const ArchiveTaskFile& file,
                  const QString& archiveId, VyrnContentLedgerService& ledger, VyrnStorageControlService& storage,
                  FileRun& run, ArchiveCaptureSource& capture)
        : service(service), config(service.config), db(service.db), task(task), file(file), archiveId(archiveId),
          ledger(ledger), storage(storage), run(run), capture(capture)
    {
    }

    // The final artifact's place, when the ledger knows it, and the archive's own; false when the ledger cannot
    // be read, which ends the file's run without a record.
    bool resolvePaths(QString* runErr)
    {
        ContentArtifactResolution final;
        if (!ledger.resolveArtifact(file.id, {QStringLiteral("final")}, &final, &stepErr)) {
            if (runErr)
                *runErr = stepErr;
            return false;
        }
        // If the ledger knows no final artifact, the path that archiveTaskFile() worked out from
        // the task stays in place.
        if (final.found)
            run.finalPath = final.absolutePath;
        // Built only from the source node, tenant key, task id and file id, so each run of the
        // same file arrives at the same path. That is how adoptExistingCopy() finds a copy made
        // earlier.
        run.archiveRel = archiveRelativePath(task.srcNode, task.tenantKey, task.taskId, file.fileId);
        run.archivePath = QDir(config.archive.rootDir).filePath(run.archiveRel);
        return true;
    }

    // Runs the steps in order and stops at the first that fails, leaving the reason in the run. An
    // adopted copy also stops it, but with the status still at success, and needs no storage,
    // lease or copying.
    void archive(const QString& triggerReason, const QString& previousError)
    {
        bool adopted = false;
        if (!checkPreconditions() || !adoptExistingCopy(&adopted) || adopted ||
            !chooseSource(triggerReason, previousError))
            return;
        StorageReservationResult reservation;
        if (!reserveStorage(&reservation) || !stageArchiveArtifact())
            return;
        // Taken after the artifact is staged and before the source is rebuilt or read. The owner
        // is the task and file pair, for example "12:34", and the content object id must be valid,
        // which checkPreconditions() has ensured.
        const QString leaseId = ledger.acquireLease(
            file.contentObjectId, 0, task.tenantId, task.corpId, QStringLiteral("archive"),
            QStringLiteral("archive_job"), QStringLiteral("%1:%2").arg(task.pk).arg(file.id), 7200, &stepErr);
        if (leaseId.isEmpty()) {
            run.failWith(unavailable, stepErr);
            return;
        }
        // Lives until this method returns, which covers both recovery and copy. The caller's
        // FileCleanup is destroyed later, so the artifacts are reclaimed without this lease still
        // standing on the content.
        ArchiveLeaseGuard leaseGuard(&ledger, leaseId);
        // A recovery has to succeed first, because it supplies the source path that the copy
        // reads.
        if (!run.useRecovery || recoverPlainSource())
            copyUnderLease(leaseId, reservation);
        // Covers a lack of space met while recovering or copying. A refused reservation has
        // returned above and was already recorded by reserveStorage().
        if (run.errorCode == QLatin1String("archive_storage_space_insufficient"))
            storage.reportSpaceFailure(QStringLiteral("archive"), run.errorCode);
    }

    // Gathers what the record and its audit event need. It has to be called after the clean-up has
    // run, since the clean-up may still set the reclaimed flag.
    ArchiveOutcome outcome(const QString& triggerReason) const
    {
        ArchiveOutcome outcome;
        outcome.archiveId = archiveId;
        outcome.corpId = task.corpId;
        outcome.tenantId = task.tenantId;
        outcome.taskPk = task.pk;
        outcome.file = file;
        outcome.taskId = task.taskId;
        outcome.displayNo = task.displayNo;
        outcome.srcNode = task.srcNode;
        outcome.dstNode = task.dstNode;
        outcome.srcUser = task.srcUser;
        outcome.dstUser = task.dstUser;
        outcome.archiveRelPath = run.archiveRel;
        outcome.sourceFinalPath = run.finalPath;
        outcome.sourceSha256 = run.sourceSha256;
        outcome.archiveSha256 = run.archiveSha256;
        outcome.archiveArtifactId = run.archiveArtifactId;
        // A file that found no room waits for the job's next run: its record says it is queued again, with the reason.
        outcome.status = run.errorCode == archiveSpaceCode() ? QStringLiteral("queued") : run.status;
        outcome.errorCode = run.errorCode;
        outcome.errorMessage = run.errorMessage;
        outcome.triggerReason = triggerReason;
        outcome.stampedAt = nowSeconds();
        outcome.archiveStartedAt = run.startedAt;
        outcome.archivedAt = run.archivedAt;
        outcome.recoveredAt = run.recoveredAt;
        outcome.artifactGivenUp = run.reclaimed;
        // Independent of the status text: a file waiting for space is written as queued and still
        // has success false.
        outcome.success = !run.failed();
        return outcome;
    }

    // After the record: an archived file's capture copy becomes reclaimable and the file's content converges.
    bool convergeAfterRecord(QString* runErr)
    {
        bool ok = !run.failed();
        // Applies even when the plain final was the source: once the archive is durable, a capture
        // copy is no longer needed. After a failure it is kept as a possible source for the next
        // run.
        if (ok && capture.captureArtifactId > 0) {
            const QFileInfo source(run.sourcePath);
            QString captureErr;
            // The size is read from the source used; if that file is gone, or no source was chosen
            // because a copy was adopted, the size from the task's file row is entered.
            if (!ledger.updateArtifact(capture.captureArtifactId, source.isFile() ? source.size() : file.size,
                                       capture.captureSha256, QStringLiteral("verified"), QStringLiteral("reclaimable"),
                                       false, &captureErr)) {
                qWarning("archive capture convergence failed task=%s file=%s err=%s", qPrintable(task.taskId),
                         qPrintable(file.fileId), qPrintable(captureErr));
                keepFirst(runErr, captureErr);
                ok = false;
            }
        }
        QString convergeErr;
        // Done for failed files too, so that the content state follows the artifacts the clean-up
        // has just given up.
        if (!ledger.convergeFile(file.id, &convergeErr)) {
            qWarning("content convergence after archive completion failed task=%s file=%s err=%s",
                     qPrintable(task.taskId), qPrintable(file.fileId), qPrintable(convergeErr));
            keepFirst(runErr, convergeErr);
            ok = false;
        }
        // The record is already written at this point; returning false is what makes the whole run
        // fail and keeps the task's reservation.
        if (run.failed()) {
            keepFirst(runErr, run.errorCode.isEmpty() ? QStringLiteral("archive_failed") : run.errorCode);
            ok = false;
        }
        return ok;
    }

  private:
    // The virus gate comes first, before any archive file is hashed, adopted or copied. The last
    // check also fills the capture data that chooseSource() and convergeAfterRecord() depend on.
    bool checkPreconditions()
    {
        int scanStatus = 200;
        if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(file.id, &stepErr, &scanStatus))
            return run.failWith(stepErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : stepErr,
                                QStringLiteral("Archive blocked because the source file has not passed virus "
                                               "scan"));
        if (config.archive.rootDir.isEmpty())
            return run.failWith(QStringLiteral("archive_root_not_configured"),
                                QStringLiteral("Archive root is not configured"));
        // The lease is taken on the content object, so a file without one cannot go through the
        // procedure.
        if (file.contentObjectId < 1)
            return run.failWith(unavailable, QStringLiteral("Content object is missing"));
        if (!loadArchiveCaptureSource(db, task.tenantId, task.taskId, file.fileId, &capture, &stepErr))
            return run.failWith(QStringLiteral("archive_record_source_query_failed"), stepErr);
        return true;
    }

    // An archive copy that is already there with the expected content is adopted as it is.
    bool adoptExistingCopy(bool* adopted)
    {
        if (!QFileInfo(run.archivePath).isFile())
            return true;
        QString hashErr;
        const QString existing = archiveFileSha256Hex(run.archivePath, &hashErr);
        // A mismatch or an unreadable file is no failure; the normal copy simply follows. Without
        // an expected hash any readable file at this path is adopted, and its own hash then stands
        // for the source as well.
        if (existing.isEmpty() || (!file.sha256Server.isEmpty() && file.sha256Server != existing))
            return true;
        run.archiveSha256 = existing;
        run.sourceSha256 = file.sha256Server.isEmpty() ? existing : file.sha256Server;
        // The artifact goes straight to verified, since its hash was just computed from the file
        // on disk, and the permanent reference follows. Both must succeed before the copy counts
        // as adopted.
        if (!ledger.upsertArtifact(file.id, QStringLiteral("archive"), QString(), run.archivePath,
                                   QStringLiteral("archive"), QFileInfo(run.archivePath).size(), existing,
                                   QStringLiteral("verified"), QStringLiteral("verified"), false,
                                   &run.archiveArtifactId, &stepErr) ||
            !ledger.addUnownedFileReference(file.id, QStringLiteral("archive"), archiveId, 0, referenceSnapshot(),
                                            &stepErr))
            return run.failWith(unavailable, stepErr);
        run.archivedAt = nowSeconds();
        *adopted = true;
        return true;
    }

    // The plain final, else the capture copy, else (on the roads that may rebuild it) a plain copy recovered
    // from the encrypted file.
    bool chooseSource(const QString& triggerReason, const QString& previousError)
    {
        if (QFileInfo(run.finalPath).isFile()) {
            run.sourcePath = run.finalPath;
        } else if (!capture.captureRelPath.isEmpty() &&
                   QFileInfo(QDir(config.archive.rootDir).filePath(capture.captureRelPath)).isFile()) {
            // The capture path is relative to the archive root. The flag makes copyUnderLease()
            // compare the copied bytes with the hash taken at capture.
            run.sourcePath = QDir(config.archive.rootDir).filePath(capture.captureRelPath);
            run.fromCapture = true;
        } else if (triggerReason == QLatin1String("retry") || triggerReason == QLatin1String("clone_delivery") ||
                   triggerReason == QLatin1String("history_recovery") ||
                   capture.errorCode == QLatin1String("archive_source_missing") ||
                   previousError == QLatin1String("archive_source_missing")) {
            run.useRecovery = true;
        } else {
            // An ordinary first run ends here with archive_source_missing on the record. The next
            // run reads that code as the previous error and takes the recovery branch above, so
            // the rebuild happens one run later.
            return run.failWith(QStringLiteral("archive_source_missing"), run.finalPath);
        }
        return true;
    }

    // Storage on the archive volume: the task's reservation when it still serves, else one of the file's own.
    // A recovery writes the plain copy too, so it needs twice the size.
    bool reserveStorage(StorageReservationResult* reservation)
    {
        StorageAdmissionRequest admission;
        admission.operationType = QStringLiteral("archive");
        admission.payloadBytes = file.size;
        admission.fileCount = 1;
        admission.chunkCount = 1;
        admission.archiveExtraCopy = run.useRecovery;
        const StorageRequirements requirements = storageRequirementsFor(admission);
        if (!task.reservationId.isEmpty()) {
            StorageError invalid;
            // For a file of 500 bytes this asks for 500, or 1000 when the plain copy is rebuilt on
            // the same volume. A renewable reservation is refreshed for the task instead of being
            // replaced by one for the file.
            if (storage.validateReservation(task.reservationId, task.tenantId, task.taskId, QStringLiteral("archive"),
                                            run.useRecovery ? 2 * file.size : file.size, &invalid))
                reservation->reservationId = task.reservationId;
            else if (isStorageReservationRenewable(invalid.code))
                *reservation = storage.refreshTaskReservation(task.pk, requirements, 7200);
            else if (invalid.code != QLatin1String("storage_metadata_unavailable"))
                reservation->error = invalid;
        }
        bool own = false;
        // Reached without a task reservation or after unreadable metadata. The key is made of
        // task, file and expected hash, so a repeated run presents the same one.
        if (reservation->reservationId.isEmpty() && reservation->error.code.isEmpty()) {
            *reservation =
                storage.reserve(task.tenantId, task.corpId, QStringLiteral("archive"), QStringLiteral("task_file"),
                                QString::number(file.id),
                                QStringLiteral("archive:%1:%2:%3").arg(task.pk).arg(file.id).arg(file.sha256Server),
                                requirements, 7200);
            own = true;
        }
        if (reservation->reservationId.isEmpty() || !reservation->error.code.isEmpty()) {
            recordStorageError(reservation->error);
            return run.failWith(reservation->error.code.isEmpty() ? unavailable : reservation->error.code,
                                reservation->error.message);
        }
        // Storing the id makes this file responsible for the release. A task reservation is used
        // without being stored, and the end of the whole run releases it.
        if (own)
            run.ownReservationId = reservation->reservationId;
        return true;
    }

    // Registers the archive file before any byte is written, with size 0 and the expected hash.
    // From here on the artifact id is set, so a later failure makes the clean-up abandon the
    // entry; copyUnderLease() raises it to verified.
    bool stageArchiveArtifact()
    {
        if (!ledger.upsertArtifact(file.id, QStringLiteral("archive"), QString(), run.archivePath,
                                   QStringLiteral("archive"), 0, file.sha256Server, QStringLiteral("building"),
                                   QStringLiteral("staging"), false, &run.archiveArtifactId, &stepErr))
            return run.failWith(unavailable, stepErr);
        return true;
    }

    // The plain copy rebuilt from the encrypted file, staged as the file's plain artifact.
    bool recoverPlainSource()
    {
        // Set before the artifact and the decryption, so that the clean-up knows the path however
        // far this step gets.
        run.recoveryPath = QDir(config.archive.rootDir)
                               .filePath(archiveRecoveryRelativePath(task.srcNode, task.tenantKey, task.taskId,
                                                                     file.fileId));
        if (!ledger.upsertArtifact(file.id, QStringLiteral("plain"), QString(), run.recoveryPath,
                                   QStringLiteral("archive"), 0, file.sha256Server, QStringLiteral("building"),
                                   QStringLiteral("staging"), false, &run.plainArtifactId, &stepErr))
            return run.failWith(unavailable, stepErr);
        QString recoverErr, recovered;
        if (!service.recoverArchiveSourceFromCipher(db, file.id, task.srcNode, task.tenantKey, task.taskId, file.fileId,
                                            run.recoveryPath, file.sha256Server, &recovered, &run.sourceSha256,
                                            &recoverErr)) {
            // Lack of room comes first, as it makes the file wait instead of fail. Otherwise an
            // empty error becomes archive_source_missing, and a text such as "some_code:detail" is
            // cut at the first colon to "some_code", with the full text kept as the message.
            const QString code = archiveDiskFullError(recoverErr) ||
                                         recoveryOutOfSpace(recoverErr, run.recoveryPath, file.size)
                                     ? archiveSpaceCode()
                                     : (recoverErr.isEmpty() ? QStringLiteral("archive_source_missing")
                                                             : recoverErr.section(QLatin1Char(':'), 0, 0));
            return run.failWith(code, recoverErr.isEmpty() ? run.finalPath : recoverErr);
        }
        run.sourcePath = recovered;
        run.recoveredAt = nowSeconds();
        // Enters the real size and hash but leaves the artifact in staging, because the plain copy
        // is deleted as soon as the archive copy is done.
        ledger.updateArtifact(run.plainArtifactId, QFileInfo(recovered).size(), run.sourceSha256,
                              QStringLiteral("verified"), QStringLiteral("staging"), false);
        return true;
    }

    // The paced hashed copy, its checks, the reservation's use, the verified artifact and the permanent reference.
    bool copyUnderLease(const QString& leaseId, const StorageReservationResult& reservation)
    {
        // The pacing gets the ledger and the lease id, so it has to be created while the lease is
        // held. The lambda below refers to it, and both live until this method ends.
        ArchivePacing pacing(config, db, task.tenantId, task.corpId, task.pk, file.id, &ledger, leaseId,
                             ArchiveCopyKind::Copy);
        const ArchiveCopyPacer pacer = [&pacing](qint64 bytes, QString* paceErr) { return pacing(bytes, paceErr); };
        QString copyErr;
        // Both hashes and the commit flag are filled by the copy. The flag is written straight
        // into the run, so a failure in a later check still lets the clean-up remove a file that
        // reached the archive path.
        if (!copyArchiveFileWithHash(run.sourcePath, run.archivePath, file.sha256Server, &run.sourceSha256,
                                     &run.archiveSha256, &pacer, &copyErr, &run.copyCommitted))
            return run.failWith(archiveCopyErrorCode(copyErr, QStringLiteral("archive_copy_failed")),
                                copyErr.isEmpty() ? run.archivePath : copyErr);
        // Can only be checked now, since the source hash comes out of the copy. A mismatch fails
        // the file after the copy, and the clean-up takes the committed file away again.
        if (run.fromCapture && !capture.captureSha256.isEmpty() && capture.captureSha256 != run.sourceSha256)
            return run.failWith(QStringLiteral("archive_capture_hash_mismatch"),
                                QStringLiteral("captured source sha256 does not match archive source "
                                               "sha256"));
        // The order matters, as the chain stops at the first failure: the storage is booked as
        // used, then the artifact becomes verified, and only then does the permanent reference
        // point at it.
        if (!storage.consumeReservation(reservation.reservationId, QStringLiteral("archive"), file.size, &stepErr) ||
            !ledger.updateArtifact(run.archiveArtifactId, file.size, run.archiveSha256, QStringLiteral("verified"),
                                   QStringLiteral("verified"), false, &stepErr) ||
            !ledger.addUnownedFileReference(file.id, QStringLiteral("archive"), archiveId, 0, referenceSnapshot(),
                                            &stepErr))
            return run.failWith(unavailable, stepErr);
        run.archivedAt = nowSeconds();
        // The id is cleared only when the release worked; otherwise it stays set and the clean-up
        // tries once more.
        if (!run.ownReservationId.isEmpty() &&
            storage.releaseReservationRole(run.ownReservationId, QStringLiteral("archive"),
                                           QStringLiteral("archive_durable")))
            run.ownReservationId.clear();
        return true;
    }

    // Shared by the adopted and the freshly copied archive, so both references carry the same
    // retention.
    static QJsonObject referenceSnapshot()
    {
        return QJsonObject{{retentionPermanentKey(), QStringLiteral("permanent")}};
    }

    const VyrnArchiveService& service;
    const VyrnConfig& config;
    const QSqlDatabase& db;
    const RunTask& task;
    const ArchiveTaskFile& file;
    const QString& archiveId;
    VyrnContentLedgerService& ledger;
    VyrnStorageControlService& storage;
    FileRun& run;
    ArchiveCaptureSource& capture;
    // The common failure code when a ledger, lease or reservation call cannot be carried out; the
    // detail goes into the message.
    const QString unavailable = QStringLiteral("storage_metadata_unavailable");
    QString stepErr;
};

// Returns true only if the file is archived, its record written and its content converged. Apart
// from an unreadable ledger, each way through the procedure, failed or not, ends in an attempt to
// write the record.
bool VyrnArchiveService::archiveTaskFile(const RunTask& task, const ArchiveTaskFile& file, const QString& triggerReason,
                                         const QString& previousError, VyrnContentLedgerService& ledger,
                                         QString* runErr)
{
    FileRun run;
    run.startedAt = nowSeconds();
    // The same in each run of the file, for example "T1-F2" for task T1 and file F2, so the
    // reference and the record find their earlier entry.
    const QString archiveId = QStringLiteral("%1-%2").arg(task.taskId, file.fileId);
    run.finalPath = taskFinalPath(config, task.srcNode, task.tenantKey, task.taskId, file.fileId);
    ArchiveCaptureSource capture;
    VyrnStorageControlService storage(config, db);
    FileProcedure procedure(*this, task, file, archiveId, ledger, storage, run, capture);
    {
        // The inner block ends the clean-up before the outcome is built. Without it the record
        // would miss the reclaimed flag and be written while the recovery copy still exists.
        FileCleanup cleanup(run, ledger, storage, file.id);
        if (!procedure.resolvePaths(runErr))
            return false;
        procedure.archive(triggerReason, previousError);
    }

    const ArchiveOutcome outcome = procedure.outcome(triggerReason);
    QString writeErr;
    // The outcome is fixed beforehand, so each attempt writes the same values and times. Only the
    // write is repeated when the database is busy, never the copy.
    if (!retryArchiveWriteOnBusy(
            QStringLiteral("archive_record_audit_commit_failed"),
            [&](QString* opErr) { return writeArchiveRecordOutcome(outcome, opErr); }, &writeErr)) {
        if (runErr)
            *runErr = writeErr;
        // Without a record the capture copy is not made reclaimable, and the file counts as failed
        // for the run.
        return false;
    }
    showStorageWait(task.pk, file.id, run.errorCode, run.failed());
    return procedure.convergeAfterRecord(runErr);
}

void VyrnArchiveService::showStorageWait(qint64 taskPk, qint64 filePk, const QString& errorCode, bool failed)
{
    // The file's archive step says that it waits for storage space, and since when, for as long as the job waits;
    // the run that ends the wait, either way, ends it on the step as well. A file whose frozen plan has no archive
    // stage has no step to show it on.
    VyrnSecurityPipelineService pipeline(config, db);
    // The wait is marked again on each run that finds no room. The results of the pipeline calls
    // are not passed on, so showing the wait cannot change the file's result.
    if (errorCode == archiveSpaceCode()) {
        pipeline.markStepWaiting(taskPk, filePk, QStringLiteral("archive"), QStringLiteral("waiting_for_storage"),
                                 QJsonObject{{QStringLiteral("reasonCode"), errorCode},
                                             {QStringLiteral("volumeRole"), QStringLiteral("archive")}});
        return;
    }
    QString readErr;
    const auto waits = pipeline.fileWaits(taskPk, &readErr);
    const auto wait = waits.constFind(filePk);
    // Only a wait on the archive step is ended here. A file that never waited, or waits on another
    // step, is left untouched.
    if (wait == waits.constEnd() || wait->stepKey != QLatin1String("archive"))
        return;
    // Reached with a failure only for a code other than lack of space, so the step ends with the
    // new cause and no longer shows a wait.
    if (failed)
        pipeline.markStepFailed(taskPk, filePk, QStringLiteral("archive"), errorCode, {});
    else
        pipeline.markStepDone(taskPk, filePk, QStringLiteral("archive"), QStringLiteral("archive_success"), {});
}
