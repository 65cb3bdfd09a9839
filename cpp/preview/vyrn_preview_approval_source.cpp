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
    // The size comparison comes first because it is cheap and spares hashing a file that cannot
    // match. A missing file fails here too, at the latest when it is opened.
    if (QFileInfo(path).size() != size || !file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read error makes addData return false, so the hash of a partly read file is never
    // compared.
    return hash.addData(&file) && hash.result() == sha256;
}

// How a step of the resolution ends: on to the next step, the source settled (its reason says why it is not shown),
// or the request refused with the code and status set.
enum class Resolved { Next, Settled, Refused };

// The attachment's row and its request's corp.
struct ApprovalMaterialRow {
    QString requestId, name, storedMime, contentB64, requestCorpId;
    qint64 storedSize = 0;
};

// The lookup is bound to the tenant and to rows of kind 'attachment'. The inner join means that a
// row whose request does not exist counts as not found as well. A failed query gives 500, an
// absent row 404, and m is filled only on success.
bool loadApprovalMaterial(const QSqlDatabase& db, qint64 tenantId, const QString& materialId,
                          ApprovalMaterialRow* m, QString* err, int* status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT m.request_id, COALESCE(m.name,''), COALESCE(m.mime_type,''), m.size, "
                             "COALESCE(m.content_b64,''), ar.corp_id FROM approval_material m "
                             "JOIN approval_request ar ON ar.tenant_id=m.tenant_id AND ar.request_id=m.request_id "
                             "WHERE m.tenant_id=? AND m.material_id=? AND m.material_kind='attachment' LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(materialId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("approval_material_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("approval_material_not_found"), 404);
    m->requestId = q.value(0).toString();
    m->name = q.value(1).toString();
    m->storedMime = q.value(2).toString();
    m->storedSize = q.value(3).toLongLong();
    m->contentB64 = q.value(4).toString();
    m->requestCorpId = q.value(5).toString();
    return true;
}

// The caller sees the attachment when it may see the request's detail.
bool checkDetailAccess(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                       const ApprovalMaterialRow& m, QString* err, int* status)
{
    // Access is not decided here but by asking for the request's detail with the corp from the
    // row, so the preview follows the same rule as the detail. An empty detail without an error
    // counts as a denial, since the row itself has already been found.
    QString detailErr;
    int detailStatus = 200;
    const QJsonObject detail = VyrnApprovalService(config, db)
                                   .approvalDetail(caller,
                                                   QJsonObject{{QStringLiteral("corpId"), m.requestCorpId},
                                                               {QStringLiteral("requestId"), m.requestId}},
                                                   &detailErr, &detailStatus);
    if (!detailErr.isEmpty())
        return refuse(err, status, detailErr, detailStatus);
    if (detail.isEmpty())
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

// Runs after the access check and before the scan and content checks, so that a source that
// settles with a reason still carries its name, type and ids. The size is the stored one until
// decodeContent replaces it with the decoded length.
void describeSource(const AuthUser& caller, const QString& materialId, const ApprovalMaterialRow& m,
                    VyrnPreviewSource* source)
{
    source->sourceType = QStringLiteral("approval_material");
    source->corpId = m.requestCorpId;
    source->tenantId = caller.tenantId;
    // An approval attachment has no task, so the request id fills the task field too;
    // officePreviewCacheKey and the grant checks read that field.
    source->taskId = m.requestId;
    source->approvalRequestId = m.requestId;
    source->fileId = materialId;
    source->fileName = m.name;
    source->mimeType = previewMimeType(m.name, m.storedMime);
    source->size = m.storedSize;
}

// The attachment's bytes with their SHA-256; false when it has none.
bool decodeContent(const ApprovalMaterialRow& m, VyrnPreviewSource* source, QByteArray* bytes, QByteArray* digest)
{
    *bytes = QByteArray::fromBase64(m.contentB64.toLatin1(), QByteArray::Base64Encoding);  // skips foreign characters
    // Content that is missing or decodes to nothing settles the source with a reason. Past this
    // point the bytes are not empty.
    if (bytes->isEmpty()) {
        source->reason = QStringLiteral("approval_attachment_content_unavailable");
        return false;
    }
    *digest = QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256);
    // Size and hash now describe the decoded bytes, which are what the copy holds; the reservation
    // and the source key below depend on them.
    source->size = bytes->size();
    source->sha256 = QString::fromLatin1(digest->toHex());
    return true;
}

// The copy's path, one folder per content, and the source's key; false when the folder cannot be made.
bool placeCopy(const VyrnConfig& config, const AuthUser& caller, const QString& materialId,
               VyrnPreviewSource* source, QString* copyPath)
{
    // The folder name takes only the first 24 of the hash's 64 hex digits, so it does not prove
    // the content by itself; isCurrentCopy compares the full hash before a copy is reused.
    const QString copyDir = QDir(config.dataRoot)
                                .filePath(QStringLiteral("approval-preview-source/%1/%2")
                                              .arg(tenantKey(caller.tenantId), source->sha256.left(24)));
    if (!QDir().mkpath(copyDir)) {
        source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
        return false;
    }
    // Tenant, material and full hash together form the key, so changed content gets a new key and,
    // through officePreviewCachePath, a new place for its PDF. It must be set before
    // reservePreviewStorage, which refuses an empty key.
    source->sourceKey = sha256HexOfUtf8(QStringLiteral("approval-source|%1|%2|%3")
                                            .arg(QString::number(caller.tenantId), materialId, source->sha256));
    *copyPath = QDir(copyDir).filePath(QStringLiteral("%1-%2").arg(materialId, safePreviewFileName(source->fileName)));
    return true;
}

// A new copy of the bytes, paid for from a reservation of its own, and registered as the source's artifact.
Resolved writeCopy(VyrnPreviewService& service, VyrnPreviewSource* source, const QString& copyPath,
                   const QByteArray& bytes, QString* err, int* status)
{
    // Declared before the reservation on purpose: locals are destroyed in reverse order, so the
    // reservation's destructor still finds a live storage service when an early return makes it
    // release the space.
    VyrnStorageControlService storage(service.configuration(), service.database());
    PreviewStorageReservation reservation;
    reservation.storage = &storage;
    QString reserveErr;
    reservation.reservationId = service.reservePreviewStorage(*source, &reserveErr);
    if (reservation.reservationId.isEmpty()) {
        // A storage code is passed on with status 507; any other text, or none, becomes a 500
        // below.
        if (reportStorageErrorCode(reserveErr, err, status))
            return Resolved::Refused;
        refuse(err, status, reserveErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : reserveErr, 500);
        return Resolved::Refused;
    }
    // The bytes go to a temporary file that takes the final name only at the commit, so a reader
    // of copyPath does not meet a half-written copy.
    QSaveFile file(copyPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !commitSaveFile(file)) {
        // No room for the copy is a storage refusal the caller may try again, not a source that is missing.
        const int writeErrno = errno;
        // The error number is saved before this call, because cancelling does file work of its own
        // and may overwrite errno.
        file.cancelWriting();
        if (writeFailedForSpace(writeErrno, copyPath, bytes.size())) {
            const QString code = QStringLiteral("download_preparation_storage_insufficient");
            makeStorageError(code, QStringLiteral("data"), bytes.size(), 0, true, 60);
            reportStorageErrorCode(code, err, status);
            return Resolved::Refused;
        }
        // Any other write failure settles the source with a reason, and the request itself still
        // succeeds.
        source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
        return Resolved::Settled;
    }
    QString stepErr;
    // The copy must exist by now, since the registration checks for a regular file. If it fails,
    // the copy is removed so that no file stays behind without its ledger record; the artifact id
    // is not needed, hence the null pointer.
    if (!service.registerPreviewArtifact(*source, copyPath, nullptr, &stepErr)) {
        QFile::remove(copyPath);
        refuse(err, status, stepErr, 500);
        return Resolved::Refused;
    }
    // The written file now takes up the space itself, so the "data" part of the reservation is
    // given back; kept, it would count the same bytes twice.
    if (!storage.releaseReservationRole(reservation.reservationId, QStringLiteral("data"),
                                        QStringLiteral("approval_preview_source_committed"), &stepErr)) {
        refuse(err, status, stepErr, 500);
        return Resolved::Refused;
    }
    // Set only after every step has succeeded. Until then each return lets the destructor release
    // the whole reservation.
    reservation.committed = true;
    return Resolved::Next;
}

// The viewer of the copy: an office document converts to PDF by a job, anything else is shown as it is when it
// is small enough.
bool chooseViewer(VyrnPreviewService& service, const MimeInfo& info, qint64 size, VyrnPreviewSource* source,
                  QString* err, int* status)
{
    // False from this method means the request is refused, true that the source is settled, ready
    // or not. For an office document only a storage code refuses the request; any other job error
    // becomes the reason.
    if (info.viewerKind == QLatin1String("office")) {
        QString jobErr;
        if (!service.ensureOfficePreviewJob(source, &jobErr)) {
            if (reportStorageErrorCode(jobErr, err, status))
                return false;
            source->viewerKind = QStringLiteral("pdf");
            source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
        }
        return true;
    }
    source->viewerKind = info.viewerKind;
    const qint64 limit = maxPreviewBytes(info.viewerKind);
    // A limit of zero or less means no limit, and a file of exactly the limit passes: with a limit
    // of 100, size 100 is shown and 101 is too large.
    if (limit > 0 && limit < size) {
        source->reason = QStringLiteral("preview_too_large");
        return true;
    }
    source->ready = true;
    return true;
}

}  // namespace

// The checks run from the request to the content: row, corp, access, virus scan, bytes, type,
// copy, viewer. True only says that the source is settled, so a caller must look at its ready flag
// and reason; false comes with err and status set.
bool VyrnPreviewService::resolveApprovalMaterialSource(const AuthUser& caller, const QJsonObject& body,
                                                       VyrnPreviewSource* source, QString* err, int* status)
{
    QString materialId = previewJsonText(body, QStringLiteral("materialId"), QString());
    if (materialId.isEmpty())
        materialId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (materialId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_material_id"), 400);
    ApprovalMaterialRow m;
    if (!loadApprovalMaterial(db, caller.tenantId, materialId, &m, err, status))
        return false;
    // The corp in the body is optional, but one that is given must match the request's; the row's
    // corp is what the later steps use.
    const QString bodyCorp = previewJsonText(body, QStringLiteral("corpId"), QString());
    if (!bodyCorp.isEmpty() && bodyCorp != m.requestCorpId)
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    if (!checkDetailAccess(config, db, caller, m, err, status))
        return false;
    describeSource(caller, materialId, m, source);

    QString scanErr;
    int scanStatus = 200;
    // A scan refusal leaves the request successful and puts the code into the reason. Returning
    // here also keeps undecoded content from being written to disk.
    if (!VyrnAntivirusService(config, db)
             .checkApprovalMaterialScanAllowed(caller.tenantId, materialId, &scanErr, &scanStatus)) {
        source->reason = scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr;
        return true;
    }
    QByteArray bytes;
    QByteArray digest;
    if (!decodeContent(m, source, &bytes, &digest))
        return true;
    const MimeInfo info = mimeInfoForFileName(m.name, source->mimeType);
    // The type is tested before placeCopy, so a file that cannot be previewed gets neither a
    // folder nor a copy.
    if (!info.previewable) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }
    QString copyPath;
    if (!placeCopy(config, caller, materialId, source, &copyPath))
        return true;
    // An unchanged copy is not written or reserved again, but it is registered again, which
    // refreshes its ledger row and takes a lease for this source.
    if (isCurrentCopy(copyPath, bytes.size(), digest)) {
        QString registerErr;
        if (!registerPreviewArtifact(*source, copyPath, nullptr, &registerErr))
            return refuse(err, status, registerErr, 500);
    } else {
        const Resolved written = writeCopy(*this, source, copyPath, bytes, err, status);
        // Settled maps to true because the reason is already on the source; Refused maps to false
        // with err and status set.
        if (written != Resolved::Next)
            return written == Resolved::Settled;
    }
    // The path is set only once the copy is on disk and registered, and before the viewer is
    // chosen, since an office conversion reads the source's bytes from it.
    source->path = copyPath;
    return chooseViewer(*this, info, bytes.size(), source, err, status);
}
