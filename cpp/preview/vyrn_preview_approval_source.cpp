// Approval attachments as preview sources: access through the approval detail, the attachment's antivirus record,
// and one preview source copy per content under "approval-preview-source/" in the data root.
#include "preview/vyrn_preview_service.h"

#include "approval/vyrn_approval.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_mime_info.h"
#include "core/vyrn_out_of_space.h"
#include "core/vyrn_save_file.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_storage_control.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>

namespace
{

// Whether the file holds exactly these bytes (by size, then SHA-256).
bool isCurrentCopy(const QString& path, qint64 size, const QByteArray& sha256)
{
    QFile file(path);
    if (QFileInfo(path).size() != size || !file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&file) && hash.result() == sha256;
}

}  // namespace

bool VyrnPreviewService::resolveApprovalMaterialSource(const AuthUser& caller, const QJsonObject& body,
                                                       VyrnPreviewSource* source, QString* err, int* status)
{
    QString materialId = previewJsonText(body, QStringLiteral("materialId"), QString());
    if (materialId.isEmpty())
        materialId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (materialId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_material_id"), 400);

    QString requestId, name, storedMime, contentB64, requestCorpId;
    qint64 storedSize = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT m.request_id, COALESCE(m.name,''), COALESCE(m.mime_type,''), m.size, "
                                 "COALESCE(m.content_b64,''), ar.corp_id FROM approval_material m "
                                 "JOIN approval_request ar ON ar.tenant_id=m.tenant_id AND ar.request_id=m.request_id "
                                 "WHERE m.tenant_id=? AND m.material_id=? AND m.material_kind='attachment' LIMIT 1"));
        q.addBindValue(caller.tenantId);
        q.addBindValue(materialId);
        if (!q.exec())
            return refuse(err, status, QStringLiteral("approval_material_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("approval_material_not_found"), 404);
        requestId = q.value(0).toString();
        name = q.value(1).toString();
        storedMime = q.value(2).toString();
        storedSize = q.value(3).toLongLong();
        contentB64 = q.value(4).toString();
        requestCorpId = q.value(5).toString();
    }
    const QString bodyCorp = previewJsonText(body, QStringLiteral("corpId"), QString());
    if (!bodyCorp.isEmpty() && bodyCorp != requestCorpId)
        return refuse(err, status, QStringLiteral("forbidden"), 403);

    {
        QString detailErr;
        int detailStatus = 200;
        const QJsonObject detail = VyrnApprovalService(config, db)
                                       .approvalDetail(caller,
                                                       QJsonObject{{QStringLiteral("corpId"), requestCorpId},
                                                                   {QStringLiteral("requestId"), requestId}},
                                                       &detailErr, &detailStatus);
        if (!detailErr.isEmpty())
            return refuse(err, status, detailErr, detailStatus);
        if (detail.isEmpty())
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
    }

    source->sourceType = QStringLiteral("approval_material");
    source->corpId = requestCorpId;
    source->tenantId = caller.tenantId;
    source->taskId = requestId;
    source->approvalRequestId = requestId;
    source->fileId = materialId;
    source->fileName = name;
    source->mimeType = previewMimeType(name, storedMime);
    source->size = storedSize;

    {
        QString scanErr;
        int scanStatus = 200;
        if (!VyrnAntivirusService(config, db)
                 .checkApprovalMaterialScanAllowed(caller.tenantId, materialId, &scanErr, &scanStatus)) {
            source->reason = scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr;
            return true;
        }
    }

    const QByteArray bytes =
        QByteArray::fromBase64(contentB64.toLatin1(), QByteArray::Base64Encoding);  // skips foreign characters
    if (bytes.isEmpty()) {
        source->reason = QStringLiteral("approval_attachment_content_unavailable");
        return true;
    }
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    const QString contentSha256 = QString::fromLatin1(digest.toHex());
    source->size = bytes.size();
    source->sha256 = contentSha256;
    const MimeInfo info = mimeInfoForFileName(name, source->mimeType);
    if (!info.previewable) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }

    const QString copyDir = QDir(config.dataRoot)
                                .filePath(QStringLiteral("approval-preview-source/%1/%2")
                                              .arg(tenantKey(caller.tenantId), contentSha256.left(24)));
    if (!QDir().mkpath(copyDir)) {
        source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
        return true;
    }
    source->sourceKey = sha256HexOfUtf8(
        QStringLiteral("approval-source|%1|%2|%3").arg(QString::number(caller.tenantId), materialId, contentSha256));
    const QString copyPath = QDir(copyDir).filePath(QStringLiteral("%1-%2").arg(materialId, safePreviewFileName(name)));

    if (isCurrentCopy(copyPath, bytes.size(), digest)) {
        QString registerErr;
        if (!registerPreviewArtifact(*source, copyPath, nullptr, &registerErr))
            return refuse(err, status, registerErr, 500);
    } else {
        VyrnStorageControlService storage(config, db);
        PreviewStorageReservation reservation;
        reservation.storage = &storage;
        QString reserveErr;
        reservation.reservationId = reservePreviewStorage(*source, &reserveErr);
        if (reservation.reservationId.isEmpty()) {
            if (reportStorageErrorCode(reserveErr, err, status))
                return false;
            return refuse(err, status,
                          reserveErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : reserveErr, 500);
        }
        QSaveFile file(copyPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !commitSaveFile(file)) {
            // No room for the copy is a storage refusal the caller may try again, not a source that is missing.
            const int writeErrno = errno;
            file.cancelWriting();
            if (writeFailedForSpace(writeErrno, copyPath, bytes.size())) {
                const QString code = QStringLiteral("download_preparation_storage_insufficient");
                makeStorageError(code, QStringLiteral("data"), bytes.size(), 0, true, 60);
                reportStorageErrorCode(code, err, status);
                return false;
            }
            source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
            return true;
        }
        QString stepErr;
        if (!registerPreviewArtifact(*source, copyPath, nullptr, &stepErr)) {
            QFile::remove(copyPath);
            return refuse(err, status, stepErr, 500);
        }
        if (!storage.releaseReservationRole(reservation.reservationId, QStringLiteral("data"),
                                            QStringLiteral("approval_preview_source_committed"), &stepErr))
            return refuse(err, status, stepErr, 500);
        reservation.committed = true;
    }

    source->path = copyPath;
    if (info.viewerKind == QLatin1String("office")) {
        QString jobErr;
        if (!ensureOfficePreviewJob(source, &jobErr)) {
            if (reportStorageErrorCode(jobErr, err, status))
                return false;
            source->viewerKind = QStringLiteral("pdf");
            source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
        }
        return true;
    }
    source->viewerKind = info.viewerKind;
    const qint64 limit = maxPreviewBytes(info.viewerKind);
    if (limit > 0 && limit < bytes.size()) {
        source->reason = QStringLiteral("preview_too_large");
        return true;
    }
    source->ready = true;
    return true;
}
