// The capture of a plain final file before finalize replaces it by its encrypted form: a hashed copy into the
// archive root's capture area, registered as a "capture" artifact of the file and in the file's archive record
// ("captured"), so that the later archive run still has a verified plain source. Runs on the finalize thread and
// its connection, outside any transaction (the reservation opens its own write transaction).
#include "archive/vyrn_archive.h"
#include "archive/vyrn_archive_record_upserts.h"

#include "archive/vyrn_archive_copy.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <optional>

namespace
{

// An empty text binds as a typed SQL NULL, so the column tells "no value" from a stored empty
// string. Used for what may be absent here: the receiver's node, the hashes and the error fields.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Ids and times use 0 for "none" in the code and NULL in the record: 42 binds as 42, while 0 and
// negative values bind as NULL.
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

// One capture as it goes: the task and file it copies, where the copy goes, and how it ended.
struct Capture {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString sourcePath;
    // The hash the copy is checked against. It also goes into the key of the capture's own
    // reservation, so other content of the same file gives another key.
    QString sourceSha256;
    // The task's row.
    QString srcNode, dstNode, corpId, taskId, displayNo, srcUser, dstUser, taskReservationId;
    qint64 tenantId = 0;
    // The file's row.
    QString fileId, fileName;
    qint64 fileSize = 0;
    // Where the copy goes.
    QString archiveId, archiveRel, captureRel, capturePath;
    // Taken once in placeCapture, in seconds, so every time column of one record write carries the
    // same moment, however often the write is repeated.
    qint64 capturedAt = 0;
    // How it ended.
    QString status = QStringLiteral("captured");
    // computedSha256 is filled by the copy and cleared again when the copy or a later step fails,
    // so the record holds a hash only for a capture that succeeded.
    QString errorCode, errorMessage, computedSha256;
    // Stays 0 until the ledger has registered the artifact. copyCapture takes a value above 0 on a
    // failed capture as the sign that there is something to clean up.
    qint64 artifactId = 0;

    // Keeps the failure in the capture instead of an error output, because a failed copy must
    // still reach the record. The status starts as "captured", so each step that gives up has to
    // come through here. The constant false lets a step end with one return statement.
    bool failWith(const QString& code, const QString& message)
    {
        status = QStringLiteral("failed");
        errorCode = code;
        errorMessage = message;
        return false;
    }
    bool captured() const
    {
        return status == QLatin1String("captured");
    }
};

// The task's row when it is this node's and not cancelled (*found false otherwise).
bool loadCaptureTask(const VyrnConfig& config, const QSqlDatabase& db, Capture& c, bool* found, QString* err)
{
    // The node condition limits the capture to tasks this node holds. The optional columns are
    // read as empty text, which later means "no receiver node" or "no reservation of the task".
    VyrnStatement q(db, QStringLiteral("SELECT src_node, COALESCE(dst_node,''), corp_id, tenant_id, task_id, "
                                       "COALESCE(display_no,''), src_user, dst_user, "
                                       "COALESCE(storage_reservation_id,'') FROM task WHERE id=? AND "
                                       "local_node=? AND cancelled_at IS NULL"));
    // The comma expression binds the values only after a successful prepare, and its last operand,
    // the execution, decides the result. A failed prepare and a failed execution therefore share
    // one error code.
    if (!q.isPrepared() || (q->addBindValue(c.taskPk), q->addBindValue(config.nodeId), !q->exec()))
        return fail(err, QStringLiteral("archive_capture_task_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    *found = q->next();
    // No row is a normal outcome, not an error: the caller then reports success and writes
    // nothing.
    if (!*found)
        return true;
    c.srcNode = q->value(0).toString();
    c.dstNode = q->value(1).toString();
    c.corpId = q->value(2).toString();
    c.tenantId = q->value(3).toLongLong();
    c.taskId = q->value(4).toString();
    c.displayNo = q->value(5).toString();
    c.srcUser = q->value(6).toString();
    c.dstUser = q->value(7).toString();
    c.taskReservationId = q->value(8).toString();
    return true;
}

bool loadCaptureFile(const QSqlDatabase& db, Capture& c, QString* err)
{
    // Both keys must match, so a file id that belongs to another task is not found. Unlike a
    // missing task, a missing file is an error, since the task was just read.
    VyrnStatement q(db, QStringLiteral("SELECT file_id, name, size FROM task_file WHERE id=? AND task_pk=?"));
    if (!q.isPrepared() || (q->addBindValue(c.filePk), q->addBindValue(c.taskPk), !q->exec()))
        return fail(err, QStringLiteral("archive_capture_file_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    if (!q->next())
        return fail(err, QStringLiteral("archive_capture_file_missing"));
    c.fileId = q->value(0).toString();
    c.fileName = q->value(1).toString();
    c.fileSize = q->value(2).toLongLong();
    return true;
}

// Whether the file's archive plan wants a capture; a plan blocked by its module records the skip once, while it is
// not frozen yet.
bool captureWanted(const VyrnConfig& config, const QSqlDatabase& db, const QJsonObject& plan, const Capture& c,
                   bool* wanted, QString* err)
{
    *wanted = false;
    const QString state = plan.value(QStringLiteral("state")).toString();
    // A plan that could not be read fails the call with the plan's own code. Treating it as "not
    // wanted" would report success for a file that may need its capture.
    if (state == QLatin1String("query_error"))
        return fail(err, plan.value(QStringLiteral("errorCode")).toString());
    if (state != QLatin1String("applicable"))
        return true;
    if (plan.value(QStringLiteral("moduleBlocked")).toBool()) {
        if (!plan.value(QStringLiteral("frozen")).toBool()) {
            const QString reason = plan.value(QStringLiteral("moduleReason")).toString();
            VyrnModuleCapabilityService(config, db)
                .recordModuleEvent(c.tenantId, c.corpId, QStringLiteral("archive"),
                                   QStringLiteral("archive.capture.skipped"), QStringLiteral("success"), reason,
                                   QJsonObject{{QStringLiteral("taskId"), c.taskId},
                                               {QStringLiteral("filePk"), QString::number(c.filePk)},
                                               {QStringLiteral("reason"), reason}});
        }
        // A blocked module ends with *wanted still false, so the caller succeeds without a copy
        // and without a record.
        return true;
    }
    *wanted = true;
    return true;
}

// Only computes names and touches no disk. It has to run before the copy, because the record needs
// the archive id and paths even when the copy fails. Task "T1" with file "F2" gets the archive id
// "T1-F2".
void placeCapture(const VyrnConfig& config, Capture& c)
{
    c.archiveId = QStringLiteral("%1-%2").arg(c.taskId, c.fileId);
    c.archiveRel = archiveRelativePath(c.srcNode, tenantKey(c.tenantId), c.taskId, c.fileId);
    // The same relative path under its own prefix, so a capture never takes the place of the final
    // archived copy. The record stores both paths relative to the root.
    c.captureRel = QStringLiteral("_capture/") + c.archiveRel;
    c.capturePath = QDir(config.archive.rootDir).filePath(c.captureRel);
    c.capturedAt = QDateTime::currentSecsSinceEpoch();
}

// Storage for the copy: the task's reservation when it still serves (*taskReservation), else one of the capture's own.
bool reserveCaptureStorage(VyrnStorageControlService& storage, Capture& c, StorageReservationResult* reservation,
                           bool* taskReservation)
{
    StorageAdmissionRequest admission;
    admission.operationType = QStringLiteral("archive");
    admission.payloadBytes = c.fileSize;
    admission.fileCount = 1;
    admission.chunkCount = 1;
    const StorageRequirements requirements = storageRequirementsFor(admission);
    *taskReservation = false;
    if (!c.taskReservationId.isEmpty()) {
        // Three ways out of a refused task reservation: a renewable one is refreshed,
        // "storage_metadata_unavailable" leaves the result blank so that a reservation of the
        // capture's own is tried below, and any other code becomes the error that ends the
        // capture.
        StorageError invalid;
        if (storage.validateReservation(c.taskReservationId, c.tenantId, c.taskId, QStringLiteral("archive"),
                                        c.fileSize, &invalid)) {
            reservation->reservationId = c.taskReservationId;
            *taskReservation = true;
        } else if (isStorageReservationRenewable(invalid.code)) {
            *reservation = storage.refreshTaskReservation(c.taskPk, requirements, 7200);
            *taskReservation = reservation->ok();
        } else if (invalid.code != QLatin1String("storage_metadata_unavailable")) {
            reservation->error = invalid;
        }
    }
    // Runs only when there is neither an id nor an error so far: the task has no reservation, or
    // its check ended without a verdict. A task reservation refused with an error is not replaced
    // by a new one.
    if (reservation->reservationId.isEmpty() && reservation->error.code.isEmpty())
        *reservation = storage.reserve(
            c.tenantId, c.corpId, QStringLiteral("archive_capture"), QStringLiteral("task_file"),
            QString::number(c.filePk),
            QStringLiteral("archive-capture:%1:%2:%3").arg(c.taskPk).arg(c.filePk).arg(c.sourceSha256), requirements,
            7200);
    // An id that comes with an error code counts as a failure too. A result with neither is
    // reported as "storage_metadata_unavailable".
    if (reservation->reservationId.isEmpty() || !reservation->error.code.isEmpty()) {
        recordStorageError(reservation->error);
        return c.failWith(reservation->error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                            : reservation->error.code,
                          reservation->error.message);
    }
    return true;
}

// The staged capture artifact, the lease on its content object and the paced hashed copy, verified and paid for
// from the reservation; a reservation of the capture's own is released once the copy is durable.
bool copyUnderLease(const VyrnConfig& config, const QSqlDatabase& db, VyrnStorageControlService& storage,
                    VyrnContentLedgerService& ledger, const StorageReservationResult& reservation,
                    bool taskReservation, ArchiveReservationGuard& reservationGuard, Capture& c)
{
    const QString unavailable = QStringLiteral("storage_metadata_unavailable");
    QString stepErr;
    // The artifact is registered as "building" with size 0 before the first byte is copied. If a
    // later step fails, c.artifactId lets copyCapture mark that row abandoned.
    if (!ledger.upsertArtifact(c.filePk, QStringLiteral("capture"), QString(), c.capturePath,
                               QStringLiteral("archive"), 0, c.sourceSha256, QStringLiteral("building"),
                               QStringLiteral("staging"), true, &c.artifactId, &stepErr))
        return c.failWith(unavailable, stepErr);
    qint64 contentObjectId = 0;
    {
        // The lease is taken on the content object, not on the artifact, so the object's id is
        // read back from the row just registered.
        VyrnStatement q(db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"));
        if (!q.isPrepared() || (q->addBindValue(c.artifactId), !q->exec()))
            return c.failWith(unavailable, sqliteErrorText(q->lastError()));
        if (!q->next())
            return c.failWith(unavailable, QStringLiteral("content artifact missing"));
        contentObjectId = q->value(0).toLongLong();
    }
    const QString leaseId = ledger.acquireLease(contentObjectId, 0, c.tenantId, c.corpId, QStringLiteral("archive"),
                                                QStringLiteral("archive_capture"),
                                                QStringLiteral("%1:%2").arg(c.taskPk).arg(c.filePk), 7200, &stepErr);
    if (leaseId.isEmpty())
        return c.failWith(unavailable, stepErr);
    // Gives the lease back on each return below. It stands after the check for an empty id, so it
    // always guards a real lease.
    ArchiveLeaseGuard leaseGuard(&ledger, leaseId);

    ArchivePacing pacing(config, db, c.tenantId, c.corpId, c.taskPk, c.filePk, &ledger, leaseId,
                         ArchiveCopyKind::Capture);
    // The pacer holds pacing by reference, so pacing must live until the copy has returned.
    const ArchiveCopyPacer pacer = [&pacing](qint64 bytes, QString* paceErr) { return pacing(bytes, paceErr); };
    QString copyErr;
    if (!copyArchiveFileWithHash(c.sourcePath, c.capturePath, c.sourceSha256, &c.computedSha256, nullptr, &pacer,
                                 &copyErr)) {
        c.computedSha256.clear();
        // The record gets the short code, the message the whole text:
        // "archive_dir_create_failed:/x" is stored under the code "archive_dir_create_failed". A
        // full disk is also reported to the storage control.
        const QString code = archiveCopyErrorCode(copyErr, QStringLiteral("archive_capture_failed"));
        if (code == QLatin1String("archive_storage_space_insufficient"))
            storage.reportSpaceFailure(QStringLiteral("archive"), code);
        return c.failWith(code, copyErr.isEmpty() ? c.capturePath : copyErr);
    }
    // The order matters: the bytes are charged to the reservation first, and only then does the
    // artifact become "verified". If the charge fails, the ledger update is not tried. Either
    // failure removes the finished copy, so no file stays that the ledger does not call verified.
    if (!storage.consumeReservation(reservation.reservationId, QStringLiteral("archive"), c.fileSize, &stepErr) ||
        !ledger.updateArtifact(c.artifactId, c.fileSize, c.computedSha256, QStringLiteral("verified"),
                               QStringLiteral("verified"), true, &stepErr)) {
        QFile::remove(c.capturePath);
        c.computedSha256.clear();
        return c.failWith(unavailable, stepErr);
    }
    // The guard is dismissed only when this release succeeded; otherwise it stays armed and tries
    // again when copyCapture returns. A task's reservation is left alone here.
    if (!taskReservation && storage.releaseReservationRole(reservation.reservationId, QStringLiteral("archive"),
                                                           QStringLiteral("capture_durable")))
        reservationGuard.dismiss();
    return true;
}

void copyCapture(const VyrnConfig& config, const QSqlDatabase& db, VyrnStorageControlService& storage,
                 VyrnContentLedgerService& ledger, Capture& c)
{
    // Checked before anything is reserved or registered, so a missing source leaves only the
    // "failed" record behind.
    if (!QFileInfo(c.sourcePath).isFile()) {
        c.failWith(QStringLiteral("archive_source_missing"), c.sourcePath);
        return;
    }
    StorageReservationResult reservation;
    bool taskReservation = false;
    if (!reserveCaptureStorage(storage, c, &reservation, &taskReservation))
        return;
    // An undismissed reservation of the capture's own is released when this returns.
    ArchiveReservationGuard reservationGuard(&storage, reservation.reservationId);
    // The task's reservation serves more than this capture, so the guard must not release it when
    // the function returns.
    if (taskReservation)
        reservationGuard.dismiss();
    // The lease is released inside, before the clean-up below.
    copyUnderLease(config, db, storage, ledger, reservation, taskReservation, reservationGuard, c);
    // Failures before the artifact was registered have nothing to undo. Later ones remove the
    // file, which may be gone already, and turn the artifact "abandoned" and "reclaimable". The
    // result of this update is not checked; the capture has failed either way.
    if (c.status == QLatin1String("failed") && c.artifactId > 0) {
        QFile::remove(c.capturePath);
        ledger.updateArtifact(c.artifactId, 0, QString(), QStringLiteral("abandoned"), QStringLiteral("reclaimable"),
                              false);
    }
}

// The file's archive record says "captured" with the copy, or how the capture failed; a record that is already
// "success" keeps its outcome.
bool writeCaptureRecord(const VyrnConfig& config, const QSqlDatabase& db, const Capture& c, QString* writeErr)
{
    const bool captured = c.captured();
    VyrnStatement q(db, QString::fromLatin1(kArchiveCaptureUpsert));
    if (q.isPrepared()) {
        // The values are bound by position, so these 27 must keep the order of the placeholders in
        // kArchiveCaptureUpsert. A failed capture binds NULL for both hashes, the capture path,
        // the artifact and the capture time, but still keeps the source path. The last two times
        // are set in both cases.
        for (const QVariant& v : {QVariant(c.archiveId),
                                  QVariant(c.corpId),
                                  QVariant(c.tenantId),
                                  QVariant(c.taskPk),
                                  QVariant(c.filePk),
                                  QVariant(c.taskId),
                                  QVariant(c.displayNo),
                                  QVariant(c.fileId),
                                  QVariant(c.fileName),
                                  QVariant(c.fileSize),
                                  QVariant(c.srcNode),
                                  textOrNull(c.dstNode),
                                  QVariant(c.srcUser),
                                  QVariant(c.dstUser),
                                  QVariant(config.archive.rootDir),
                                  QVariant(c.archiveRel),
                                  QVariant(c.sourcePath),
                                  textOrNull(c.computedSha256),
                                  captured ? QVariant(c.captureRel) : textOrNull(QString()),
                                  textOrNull(c.computedSha256),
                                  captured ? positiveOrNull(c.artifactId) : positiveOrNull(0),
                                  captured ? QVariant(c.capturedAt) : positiveOrNull(0),
                                  QVariant(c.status),
                                  textOrNull(c.errorCode),
                                  textOrNull(c.errorMessage),
                                  QVariant(c.capturedAt),
                                  QVariant(c.capturedAt)})
            q->addBindValue(v);
        if (q->exec())
            return true;
    }
    // Reached when the prepare or the execution failed. The text before the colon is the same code
    // the caller gives to retryArchiveWriteOnBusy; keep the two equal.
    return fail(writeErr,
                QStringLiteral("archive_capture_record_upsert_failed:%1").arg(sqliteErrorText(q->lastError())));
}

}  // namespace

bool archiveConnectionInTransaction(const QSqlDatabase& db)
{
    return vyrnConnectionInTransaction(db);
}

QString archiveCopyErrorCode(const QString& text, const QString& emptyCode)
{
    // A text without a colon is its own code. The disk-full test below reads the whole text
    // instead, and comes before the plain code is returned so that its common code wins.
    const QString code = text.section(QLatin1Char(':'), 0, 0);
    if (isRateLimitedError(code))
        return code;
    if (archiveDiskFullError(text))
        return QStringLiteral("archive_storage_space_insufficient");
    if (text.isEmpty())
        return emptyCode;
    return code;
}

// Loads the task and file, asks the plan, copies, then writes the record. Up to the root check an
// early return leaves no copy and no record. From placeCapture on, success and failure of the copy
// are both recorded before the result is returned.
bool VyrnArchiveService::captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk,
                                                                     const QString& sourcePath,
                                                                     const QString& sourceSha256, QString* err)
{
    // The busy retry below may sleep for minutes; inside a transaction it would hold every writer of the server.
    Q_ASSERT_X(!archiveConnectionInTransaction(db), "captureArchiveSourceBeforePlainFinalRemoval",
               "must be entered outside any transaction");

    Capture c;
    c.taskPk = taskPk;
    c.filePk = filePk;
    c.sourcePath = sourcePath;
    c.sourceSha256 = sourceSha256;
    bool taskFound = false;
    if (!loadCaptureTask(config, db, c, &taskFound, err))
        return false;
    if (!taskFound)
        return true;
    if (!loadCaptureFile(db, c, err))
        return false;
    bool wanted = false;
    // The plan view needs the tenant id, which comes from the task's row, so the task must be
    // loaded first.
    if (!captureWanted(config, db, archivePlanView(taskPk, filePk, c.tenantId), c, &wanted, err))
        return false;
    if (!wanted)
        return true;
    // Tested only once a capture is wanted, so a server without an archive root fails just for
    // files that need one.
    if (config.archive.rootDir.isEmpty())
        return fail(err, QStringLiteral("archive_root_not_configured"));

    placeCapture(config, c);
    VyrnStorageControlService storage(config, db);
    VyrnContentLedgerService ledger(config, db);
    // Returns nothing: the outcome is in c.status, and the write below must run for both outcomes.
    copyCapture(config, db, storage, ledger, c);
    // Each attempt writes the same values from c, so a repeat after a busy database changes
    // nothing in the outcome. When the write fails for good the call fails with that error, even
    // if the copy itself succeeded.
    if (!retryArchiveWriteOnBusy(
            QStringLiteral("archive_capture_record_upsert_failed"),
            [&](QString* writeErr) { return writeCaptureRecord(config, db, c, writeErr); }, err))
        return false;
    if (c.captured())
        return true;
    // The record already holds the failure here; the caller gets the same code, without the longer
    // message.
    return fail(err, c.errorCode.isEmpty() ? QStringLiteral("archive_capture_failed") : c.errorCode);
}
