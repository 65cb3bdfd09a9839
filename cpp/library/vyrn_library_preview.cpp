// VyrnFileStoreService::filePreview: a small text file as text, a small image as a data URL, anything else
// reported unavailable. Never reads more of the stored file than the limit of its kind plus one byte, so a stored
// file longer than its row says is refused instead of read whole.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_mime_info.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"

#include <QFile>
#include <QSqlError>

namespace
{

// Both limits are inclusive and are checked twice: first against the size column, then against the
// bytes actually read. A text of exactly 1048576 bytes is shown, one of 1048577 is not.
constexpr qint64 kTextPreviewLimit = 1048576;
constexpr qint64 kImagePreviewLimit = 2097152;

// An unavailable preview is an ordinary answer: err and status are left alone, and the caller
// learns the cause from the reason key. Only refuse() in filePreview reports an error.
QJsonObject unavailable(const QString& reason)
{
    return QJsonObject{{QStringLiteral("state"), QStringLiteral("unavailable")}, {QStringLiteral("reason"), reason}};
}

bool isPreviewImageType(const QString& mimeType)
{
    return mimeType == QLatin1String("image/png") || mimeType == QLatin1String("image/jpeg") ||
           mimeType == QLatin1String("image/gif") || mimeType == QLatin1String("image/svg+xml");
}

}  // namespace

QJsonObject VyrnFileStoreService::filePreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    QString corpId;
    if (!tenantCorpFromBody(caller, body, &corpId, err, status))
        return {};
    // The fileId member wins; id is the fallback.
    const QString fileId =
        jsonStringValue(body, QStringLiteral("fileId"), jsonStringValue(body, QStringLiteral("id"), QString()));

    VyrnStatement q(db_, QStringLiteral("SELECT id, owner_user_id, name, size, COALESCE(mime_type,''), "
                                        "COALESCE(storage_key,''), status FROM file_library "
                                        "WHERE tenant_id=? AND file_id=?"));
    q->addBindValue(caller.tenantId);
    q->addBindValue(fileId);
    // Both out pointers may be null. The empty object returned here means nothing without the
    // error code beside it.
    auto refuse = [&](const QString& code, int httpStatus) {
        if (err)
            *err = code;
        if (status)
            *status = httpStatus;
        return QJsonObject();
    };
    if (!q.isPrepared() || !q->exec())
        return refuse(QStringLiteral("file_preview_lookup_failed:") + sqliteErrorText(q->lastError()), 500);
    if (!q->next())
        return refuse(QStringLiteral("file_not_found"), 404);
    const qint64 rowId = q->value(0).toLongLong();
    const qint64 ownerUserId = q->value(1).toLongLong();
    const QString name = q->value(2).toString();
    const qint64 size = q->value(3).toLongLong();
    const QString mimeType = q->value(4).toString();
    const QString storageKey = q->value(5).toString();
    const QString fileStatus = q->value(6).toString();
    // The columns are copied into locals first, because finish() gives up the result row. It also
    // ends the read before the scan gate uses the same connection.
    q->finish();

    // Ownership is tested before the deleted status, so a stranger to a deleted file gets 403
    // while its owner or an admin gets 404.
    if (caller.role != QLatin1String("admin") && caller.userId != ownerUserId)
        return refuse(QStringLiteral("forbidden"), 403);
    if (fileStatus == QLatin1String("deleted"))
        return refuse(QStringLiteral("file_not_found"), 404);

    QString gateErr;
    int gateStatus = 200;
    // The gate runs before the ready check, so its reason takes precedence over
    // file_content_unavailable. Its own status is not passed on: a blocked file is still answered
    // as an unavailable preview.
    if (!checkLibraryFileScanGate(config_, db_, caller.tenantId, fileId, fileStatus, storageKey, &gateErr, &gateStatus))
        return unavailable(gateErr.isEmpty() ? QStringLiteral("virus_scan_error") : gateErr);
    if (storageKey.isEmpty() || fileStatus != QLatin1String("ready"))
        return unavailable(QStringLiteral("file_content_unavailable"));

    const QString path = libraryContentFilePath(config_, storageKey);
    if (path.isEmpty()) {
        qWarning("library preview: stored content not found inside the data root tenant=%lld row=%lld file=%s",
                 caller.tenantId, rowId, qUtf8Printable(fileId));
        return unavailable(QStringLiteral("file_content_unavailable"));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unavailable(QStringLiteral("file_content_unavailable"));

    // The kind comes from name and stored type together, and text is tried first. An image type
    // that the lookup calls text is therefore shown as text while it fits the text limit.
    const bool text = mimeInfoForFileName(name, mimeType).viewerKind == QLatin1String("text");
    if (text && size <= kTextPreviewLimit) {
        const QByteArray bytes = readPreviewBytes(file, kTextPreviewLimit + 1);
        // The extra byte requested above makes an overlong file visible: 1048577 bytes read means
        // there is more than the limit, and no cut-off text is returned.
        if (bytes.size() > kTextPreviewLimit)
            return unavailable(QStringLiteral("unsupported_preview"));
        return QJsonObject{{QStringLiteral("state"), QStringLiteral("ready")},
                           {QStringLiteral("previewType"), QStringLiteral("text")},
                           {QStringLiteral("mimeType"), mimeType},
                           {QStringLiteral("content"), QString::fromUtf8(bytes)}};
    }
    // Here the stored type alone decides, compared exactly, so the file name has no influence on
    // the image branch.
    if (isPreviewImageType(mimeType) && size <= kImagePreviewLimit) {
        const QByteArray bytes = readPreviewBytes(file, kImagePreviewLimit + 1);
        if (bytes.size() > kImagePreviewLimit)
            return unavailable(QStringLiteral("unsupported_preview"));
        // Base64 turns every 3 bytes into 4 characters, so a full 2097152-byte image becomes
        // 2796204 characters plus the prefix.
        const QString dataUrl =
            QStringLiteral("data:%1;base64,%2").arg(mimeType, QString::fromLatin1(bytes.toBase64()));
        return QJsonObject{{QStringLiteral("state"), QStringLiteral("ready")},
                           {QStringLiteral("previewType"), QStringLiteral("image")},
                           {QStringLiteral("mimeType"), mimeType},
                           {QStringLiteral("content"), dataUrl},
                           {QStringLiteral("dataUrl"), dataUrl}};
    }
    // Reached by types with no preview and by files whose size column already exceeds the limit of
    // their kind.
    return unavailable(QStringLiteral("unsupported_preview"));
}
