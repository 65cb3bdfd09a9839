// The capture of a plain final file before finalize replaces it by its encrypted form: a hashed copy into the
// archive root's capture area, registered as a "capture" artifact of the file and in the file's archive record
// ("captured"), so that the later archive run still has a verified plain source. Runs on the finalize thread and
// its connection, outside any transaction (the reservation opens its own write transaction).
#include "archive/vyrn_archive.h"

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

QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

}  // namespace

bool archiveConnectionInTransaction(const QSqlDatabase& db)
{
    return vyrnConnectionInTransaction(db);
}

QString archiveCopyErrorCode(const QString& text, const QString& emptyCode)
{
    const QString code = text.section(QLatin1Char(':'), 0, 0);
    if (isRateLimitedError(code))
        return code;
    if (archiveDiskFullError(text))
        return QStringLiteral("archive_storage_space_insufficient");
    if (text.isEmpty())
        return emptyCode;
    return code;
}

bool VyrnArchiveService::captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk,
                                                                     const QString& sourcePath,
                                                                     const QString& sourceSha256, QString* err)
{
    // The busy retry below may sleep for minutes; inside a transaction it would hold every writer of the server.
    Q_ASSERT_X(!archiveConnectionInTransaction(db), "captureArchiveSourceBeforePlainFinalRemoval",
               "must be entered outside any transaction");

    QString srcNode, dstNode, corpId, taskId, displayNo, srcUser, dstUser, taskReservationId;
    qint64 tenantId = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT src_node, COALESCE(dst_node,''), corp_id, tenant_id, task_id, "
                                           "COALESCE(display_no,''), src_user, dst_user, "
                                           "COALESCE(storage_reservation_id,'') FROM task WHERE id=? AND "
                                           "local_node=? AND cancelled_at IS NULL"));
        if (!q.isPrepared() || (q->addBindValue(taskPk), q->addBindValue(config.nodeId), !q->exec()))
            return fail(err,
                        QStringLiteral("archive_capture_task_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return true;
        srcNode = q->value(0).toString();
        dstNode = q->value(1).toString();
        corpId = q->value(2).toString();
        tenantId = q->value(3).toLongLong();
        taskId = q->value(4).toString();
        displayNo = q->value(5).toString();
        srcUser = q->value(6).toString();
        dstUser = q->value(7).toString();
        taskReservationId = q->value(8).toString();
    }
    QString fileId, fileName;
    qint64 fileSize = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT file_id, name, size FROM task_file WHERE id=? AND task_pk=?"));
        if (!q.isPrepared() || (q->addBindValue(filePk), q->addBindValue(taskPk), !q->exec()))
            return fail(err,
                        QStringLiteral("archive_capture_file_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("archive_capture_file_missing"));
        fileId = q->value(0).toString();
        fileName = q->value(1).toString();
        fileSize = q->value(2).toLongLong();
    }

    const QJsonObject plan = archivePlanView(taskPk, filePk, tenantId);
    const QString state = plan.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("query_error"))
        return fail(err, plan.value(QStringLiteral("errorCode")).toString());
    if (state != QLatin1String("applicable"))
        return true;
    if (plan.value(QStringLiteral("moduleBlocked")).toBool()) {
        if (!plan.value(QStringLiteral("frozen")).toBool()) {
            const QString reason = plan.value(QStringLiteral("moduleReason")).toString();
            VyrnModuleCapabilityService(config, db)
                .recordModuleEvent(tenantId, corpId, QStringLiteral("archive"),
                                   QStringLiteral("archive.capture.skipped"), QStringLiteral("success"), reason,
                                   QJsonObject{{QStringLiteral("taskId"), taskId},
                                               {QStringLiteral("filePk"), QString::number(filePk)},
                                               {QStringLiteral("reason"), reason}});
        }
        return true;
    }
    if (config.archive.rootDir.isEmpty())
        return fail(err, QStringLiteral("archive_root_not_configured"));

    const QString tenant = tenantKey(tenantId);
    const QString archiveId = QStringLiteral("%1-%2").arg(taskId, fileId);
    const QString archiveRel = archiveRelativePath(srcNode, tenant, taskId, fileId);
    const QString captureRel = QStringLiteral("_capture/") + archiveRel;
    const QString capturePath = QDir(config.archive.rootDir).filePath(captureRel);
    const qint64 capturedAt = QDateTime::currentSecsSinceEpoch();

    QString status = QStringLiteral("captured");
    QString errorCode, errorMessage, computedSha256;
    qint64 artifactId = 0;
    const auto failWith = [&](const QString& code, const QString& message) {
        status = QStringLiteral("failed");
        errorCode = code;
        errorMessage = message;
        return false;
    };

    VyrnStorageControlService storage(config, db);
    VyrnContentLedgerService ledger(config, db);
    [&] {
        if (!QFileInfo(sourcePath).isFile())
            return failWith(QStringLiteral("archive_source_missing"), sourcePath);

        StorageAdmissionRequest admission;
        admission.operationType = QStringLiteral("archive");
        admission.payloadBytes = fileSize;
        admission.fileCount = 1;
        admission.chunkCount = 1;
        const StorageRequirements requirements = storageRequirementsFor(admission);
        StorageReservationResult reservation;
        bool taskReservation = false;
        if (!taskReservationId.isEmpty()) {
            StorageError invalid;
            if (storage.validateReservation(taskReservationId, tenantId, taskId, QStringLiteral("archive"), fileSize,
                                            &invalid)) {
                reservation.reservationId = taskReservationId;
                taskReservation = true;
            } else if (isStorageReservationRenewable(invalid.code)) {
                reservation = storage.refreshTaskReservation(taskPk, requirements, 7200);
                taskReservation = reservation.ok();
            } else if (invalid.code != QLatin1String("storage_metadata_unavailable")) {
                reservation.error = invalid;
            }
        }
        if (reservation.reservationId.isEmpty() && reservation.error.code.isEmpty())
            reservation =
                storage.reserve(tenantId, corpId, QStringLiteral("archive_capture"), QStringLiteral("task_file"),
                                QString::number(filePk),
                                QStringLiteral("archive-capture:%1:%2:%3").arg(taskPk).arg(filePk).arg(sourceSha256),
                                requirements, 7200);
        if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
            recordStorageError(reservation.error);
            return failWith(reservation.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                             : reservation.error.code,
                            reservation.error.message);
        }
        ArchiveReservationGuard reservationGuard(&storage, reservation.reservationId);
        if (taskReservation)
            reservationGuard.dismiss();

        const QString unavailable = QStringLiteral("storage_metadata_unavailable");
        [&] {
            QString stepErr;
            if (!ledger.upsertArtifact(filePk, QStringLiteral("capture"), QString(), capturePath,
                                       QStringLiteral("archive"), 0, sourceSha256, QStringLiteral("building"),
                                       QStringLiteral("staging"), true, &artifactId, &stepErr))
                return failWith(unavailable, stepErr);
            qint64 contentObjectId = 0;
            {
                VyrnStatement q(db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"));
                if (!q.isPrepared() || (q->addBindValue(artifactId), !q->exec()))
                    return failWith(unavailable, sqliteErrorText(q->lastError()));
                if (!q->next())
                    return failWith(unavailable, QStringLiteral("content artifact missing"));
                contentObjectId = q->value(0).toLongLong();
            }
            const QString leaseId = ledger.acquireLease(
                contentObjectId, 0, tenantId, corpId, QStringLiteral("archive"), QStringLiteral("archive_capture"),
                QStringLiteral("%1:%2").arg(taskPk).arg(filePk), 7200, &stepErr);
            if (leaseId.isEmpty())
                return failWith(unavailable, stepErr);
            ArchiveLeaseGuard leaseGuard(&ledger, leaseId);

            ArchivePacing pacing(config, db, tenantId, corpId, taskPk, filePk, &ledger, leaseId,
                                 ArchiveCopyKind::Capture);
            const ArchiveCopyPacer pacer = [&pacing](qint64 bytes, QString* paceErr) { return pacing(bytes, paceErr); };
            QString copyErr;
            if (!copyArchiveFileWithHash(sourcePath, capturePath, sourceSha256, &computedSha256, nullptr, &pacer,
                                         &copyErr)) {
                computedSha256.clear();
                const QString code = archiveCopyErrorCode(copyErr, QStringLiteral("archive_capture_failed"));
                if (code == QLatin1String("archive_storage_space_insufficient"))
                    storage.reportSpaceFailure(QStringLiteral("archive"), code);
                return failWith(code, copyErr.isEmpty() ? capturePath : copyErr);
            }
            if (!storage.consumeReservation(reservation.reservationId, QStringLiteral("archive"), fileSize, &stepErr) ||
                !ledger.updateArtifact(artifactId, fileSize, computedSha256, QStringLiteral("verified"),
                                       QStringLiteral("verified"), true, &stepErr)) {
                QFile::remove(capturePath);
                computedSha256.clear();
                return failWith(unavailable, stepErr);
            }
            if (!taskReservation && storage.releaseReservationRole(reservation.reservationId, QStringLiteral("archive"),
                                                                   QStringLiteral("capture_durable")))
                reservationGuard.dismiss();
            return true;
        }();  // the lease is released here, before the clean-up below
        if (status == QLatin1String("failed") && artifactId > 0) {
            QFile::remove(capturePath);
            ledger.updateArtifact(artifactId, 0, QString(), QStringLiteral("abandoned"), QStringLiteral("reclaimable"),
                                  false);
        }
        return true;
    }();  // an undismissed reservation of the capture's own is released here

    const bool captured = status == QLatin1String("captured");
    const auto write = [&](QString* writeErr) {
        VyrnStatement q(
            db, QStringLiteral(
                    "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                    "display_no, "
                    "file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, "
                    "archive_rel_path, "
                    "source_final_path, source_sha256, archive_sha256, capture_rel_path, capture_sha256, "
                    "capture_artifact_id, captured_at, status, error_code, error_message, trigger_reason, created_at, "
                    "updated_at, archived_at, recovered_at) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?,?,'capture',?,?,NULL,NULL) "
                    "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET archive_id=excluded.archive_id, "
                    "corp_id=excluded.corp_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
                    "display_no=excluded.display_no, file_name=excluded.file_name, file_size=excluded.file_size, "
                    "src_node=excluded.src_node, dst_node=excluded.dst_node, src_user=excluded.src_user, "
                    "dst_user=excluded.dst_user, archive_root=excluded.archive_root, "
                    "archive_rel_path=excluded.archive_rel_path, source_final_path=excluded.source_final_path, "
                    "trigger_reason=excluded.trigger_reason, updated_at=excluded.updated_at, "
                    "source_sha256=COALESCE(excluded.source_sha256, source_sha256), "
                    "capture_sha256=COALESCE(excluded.capture_sha256, capture_sha256), "
                    "capture_rel_path=COALESCE(excluded.capture_rel_path, capture_rel_path), "
                    "capture_artifact_id=COALESCE(excluded.capture_artifact_id, capture_artifact_id), "
                    "captured_at=COALESCE(excluded.captured_at, captured_at), "
                    "status=CASE WHEN status='success' THEN status ELSE excluded.status END, "
                    "error_code=CASE WHEN status='success' THEN error_code ELSE excluded.error_code END, "
                    "error_message=CASE WHEN status='success' THEN error_message ELSE excluded.error_message END, "
                    "archive_started_at=CASE WHEN status='success' THEN archive_started_at ELSE NULL END, "
                    "archived_at=CASE WHEN status='success' THEN archived_at ELSE NULL END "
                    "WHERE file_archive_record.status<>'deleted'"));
        if (q.isPrepared()) {
            for (const QVariant& v : {QVariant(archiveId),
                                      QVariant(corpId),
                                      QVariant(tenantId),
                                      QVariant(taskPk),
                                      QVariant(filePk),
                                      QVariant(taskId),
                                      QVariant(displayNo),
                                      QVariant(fileId),
                                      QVariant(fileName),
                                      QVariant(fileSize),
                                      QVariant(srcNode),
                                      textOrNull(dstNode),
                                      QVariant(srcUser),
                                      QVariant(dstUser),
                                      QVariant(config.archive.rootDir),
                                      QVariant(archiveRel),
                                      QVariant(sourcePath),
                                      textOrNull(computedSha256),
                                      captured ? QVariant(captureRel) : textOrNull(QString()),
                                      textOrNull(computedSha256),
                                      captured ? positiveOrNull(artifactId) : positiveOrNull(0),
                                      captured ? QVariant(capturedAt) : positiveOrNull(0),
                                      QVariant(status),
                                      textOrNull(errorCode),
                                      textOrNull(errorMessage),
                                      QVariant(capturedAt),
                                      QVariant(capturedAt)})
                q->addBindValue(v);
            if (q->exec())
                return true;
        }
        return fail(writeErr,
                    QStringLiteral("archive_capture_record_upsert_failed:%1").arg(sqliteErrorText(q->lastError())));
    };
    if (!retryArchiveWriteOnBusy(QStringLiteral("archive_capture_record_upsert_failed"), write, err))
        return false;
    if (captured)
        return true;
    return fail(err, errorCode.isEmpty() ? QStringLiteral("archive_capture_failed") : errorCode);
}
