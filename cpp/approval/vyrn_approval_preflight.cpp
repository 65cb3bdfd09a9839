// Room on the database volume for approval attachments, set aside before the operation that carries them is
// written: the preflight a client asks with the names, types and sizes it is about to send, and the check a
// submitting service runs before its own transaction. Both only talk to the storage reservation service; neither
// writes a table of its own nor opens a transaction (taking a reservation runs the reservation service's own).

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_mime_info.h"
#include "storage/vyrn_storage_control.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace
{

constexpr int kPreflightKeyMaxChars = 160;
constexpr qint64 kPreflightLifetimeSeconds = 900;
constexpr qint64 kTargetLifetimeSeconds = 3600;

StorageRequirements attachmentRequirements(qint64 estimate)
{
    StorageAdmissionRequest request;
    request.operationType = QStringLiteral("approval_attachment");
    request.payloadBytes = 0;
    request.metadataBytes = estimate;
    request.fileCount = 1;
    request.chunkCount = 1;
    return storageRequirementsFor(request);
}

// A refused or failed reservation as the 507 reply: the refusal travels to the error envelope on this thread.
bool refuseStorage(StorageError error, QString* err, int* status)
{
    if (error.code.isEmpty())
        error.code = QStringLiteral("storage_metadata_unavailable");
    recordStorageError(error);
    return refuse(err, status, error.code, 507);
}

// The reservation a body names: approvalStorageReservationId when that is a string (even an empty one, which hides
// the other key), else storageReservationId when that is a string; empty when it names none.
QString namedReservation(const QJsonObject& body)
{
    for (const char* key : {"approvalStorageReservationId", "storageReservationId"}) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString())
            return v.toString().trimmed();
    }
    return QString();
}

}  // namespace

QJsonObject VyrnApprovalService::approvalMaterialStoragePreflight(const AuthUser& caller, const QJsonObject& body,
                                                                  QString* err, int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalMaterialStoragePreflight"), body, err, status);
    if (status)
        *status = 200;
    const QString corpId = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId).trimmed();
    if (corpId.isEmpty() || corpId != caller.corpId || caller.tenantId <= 0) {
        refuse(err, status, QStringLiteral("tenant_mismatch"), 403);
        return {};
    }
    const QString key =
        jsonStringValue(body, QStringLiteral("idempotencyKey"), jsonStringValue(body, QStringLiteral("requestId"), {}))
            .trimmed();
    if (key.isEmpty() || key.size() > kPreflightKeyMaxChars) {
        refuse(err, status, QStringLiteral("bad_storage_preflight_idempotency_key"), 400);
        return {};
    }
    const QJsonArray items = approvalAttachmentItems(body);
    const QJsonObject list{{QStringLiteral("approvalAttachments"), items}};
    if (items.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_approval_attachments"), 400);
        return {};
    }
    if (items.size() > kApprovalAttachmentMaxCount) {
        refuse(err, status, QStringLiteral("approval_attachment_count_exceeded"), 400);
        return {};
    }
    qint64 total = 0;
    for (const QJsonValue& v : items) {
        if (!v.isObject()) {
            refuse(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return {};
        }
        const QJsonObject item = v.toObject();
        const QString name = approvalAttachmentFileName(item);
        const qint64 size = approvalAttachmentSize(item);
        if (name.isEmpty() || size < 1) {
            refuse(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return {};
        }
        if (size > kApprovalAttachmentMaxBytes) {
            refuse(err, status, QStringLiteral("approval_attachment_too_large"), 413);
            return {};
        }
        total += size;  // each size is at most the per-item limit, so six of them cannot overflow
        if (total > kApprovalAttachmentMaxTotalBytes) {
            refuse(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
            return {};
        }
        if (!mimeInfoForFileName(name, approvalAttachmentMimeType(item)).previewable) {
            refuse(err, status, QStringLiteral("approval_attachment_not_previewable"), 400);
            return {};
        }
    }
    const qint64 estimate = approvalAttachmentStorageBytes(list);
    const QString digest = approvalAttachmentDigest(list);
    if (estimate < 1 || digest.isEmpty()) {
        refuse(err, status, QStringLiteral("bad_approval_attachment"), 400);
        return {};
    }
    VyrnStorageControlService storage(config, db);
    const StorageReservationResult reservation =
        storage.reserve(caller.tenantId, caller.corpId, QStringLiteral("approval_attachment"),
                        QStringLiteral("approval_attachment_batch"), digest,
                        QStringLiteral("approval-preflight:%1:%2").arg(key, digest), attachmentRequirements(estimate),
                        kPreflightLifetimeSeconds);
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty()) {
        refuseStorage(reservation.error, err, status);
        return {};
    }
    QJsonObject reply = storageReservationJson(reservation);
    reply.insert(QStringLiteral("storageReservationId"), reservation.reservationId);
    reply.insert(QStringLiteral("attachmentBatchId"), digest);
    reply.insert(QStringLiteral("requiredBytes"), estimate);
    return reply;
}

bool VyrnApprovalService::ensureApprovalAttachmentReservation(const AuthUser& caller, const QString& targetType,
                                                              const QString& targetId, const QString& operationKey,
                                                              const QJsonObject& body, QString* reservationId,
                                                              QString* err, int* status)
{
    if (reservationId)
        reservationId->clear();
    const Hooks hooks = hooksForTesting();
    if (hooks.ensureAttachmentReservation)
        return hooks.ensureAttachmentReservation(body, reservationId, err, status);
    const qint64 estimate = approvalAttachmentStorageBytes(body);
    if (estimate < 1)
        return true;
    if (targetType.isEmpty() || targetId.isEmpty() || operationKey.isEmpty())
        return refuse(err, status, QStringLiteral("storage_metadata_unavailable"), 507);
    VyrnStorageControlService storage(config, db);
    const QString named = namedReservation(body);
    if (!named.isEmpty()) {
        StorageError refusal;
        if (!storage.validateReservation(named, caller.tenantId, approvalAttachmentDigest(body),
                                         QStringLiteral("database"), estimate, &refusal))
            return refuseStorage(refusal, err, status);
        if (reservationId)
            *reservationId = named;
        return true;
    }
    // The content digest covers the approvalAttachments array exactly as sent, contents included.
    const QByteArray sent =
        QJsonDocument(body.value(QStringLiteral("approvalAttachments")).toArray()).toJson(QJsonDocument::Compact);
    const QString contentDigest =
        QString::fromLatin1(QCryptographicHash::hash(sent, QCryptographicHash::Sha256).toHex());
    const StorageReservationResult reservation =
        storage.reserve(caller.tenantId, caller.corpId, QStringLiteral("approval_attachment"), targetType, targetId,
                        QStringLiteral("%1:%2").arg(operationKey, contentDigest), attachmentRequirements(estimate),
                        kTargetLifetimeSeconds);
    if (reservation.reservationId.isEmpty() || !reservation.error.code.isEmpty())
        return refuseStorage(reservation.error, err, status);
    if (reservationId)
        *reservationId = reservation.reservationId;
    return true;
}
