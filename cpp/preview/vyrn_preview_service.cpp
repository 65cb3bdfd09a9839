// The preview service object, its signed identifiers, the open reply, plain-content preparation of task files and
// the small shared helpers of the preview.
#include "preview/vyrn_preview_service.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <cmath>

namespace
{

std::atomic<qint64> g_clock{0};

constexpr qint64 kPreviewIdSeconds = 3600;

QString base64UrlText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

VyrnPreviewService::VyrnPreviewService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnPreviewService::setClockForTesting(qint64 nowSeconds)
{
    g_clock.store(nowSeconds);
}

qint64 previewNowSeconds()
{
    const qint64 fixed = g_clock.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

// ---- Identifiers ---------------------------------------------------------------------------------------------

QString VyrnPreviewService::signPreviewId(const VyrnPreviewSource& source) const
{
    QJsonObject payload{{QStringLiteral("sourceType"), source.sourceType},
                        {QStringLiteral("corpId"), source.corpId},
                        {QStringLiteral("fileId"), source.fileId},
                        {QStringLiteral("iat"), double(previewNowSeconds())},
                        {QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const auto addIfSet = [&payload](const char* key, const QString& value) {
        if (!value.isEmpty())
            payload.insert(QLatin1String(key), value);
    };
    addIfSet("taskId", source.taskId);
    addIfSet("groupId", source.groupId);
    addIfSet("resourceId", source.resourceId);
    addIfSet("approvalRequestId", source.approvalRequestId);
    addIfSet("srcNode", source.srcNode);
    if (source.isPublic) {
        payload.insert(QStringLiteral("public"), true);
        payload.insert(QStringLiteral("policyId"), source.policyId);
        payload.insert(QStringLiteral("grantId"), source.grantId);
    }
    const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QByteArray mac = hmacSha256(config.auth.sessionPepper, bytes);
    return base64UrlText(bytes) + QLatin1Char('.') + base64UrlText(mac);
}

bool VyrnPreviewService::verifyPreviewId(const QString& previewId, QJsonObject* payload, QString* err) const
{
    const auto fail = [err](const char* code) {
        if (err)
            *err = QString::fromLatin1(code);
        return false;
    };
    const QStringList parts = previewId.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return fail("invalid_preview_id");
    bool ok = false;
    const QByteArray bytes = decodeBase64Url(parts.at(0), &ok);
    if (!ok)
        return fail("invalid_preview_id");
    const QByteArray signature = decodeBase64Url(parts.at(1), &ok);
    if (!ok)
        return fail("invalid_preview_signature");
    // The signature covers the bytes as received; the payload is never written out again to be checked.
    if (!constantTimeEquals(signature, hmacSha256(config.auth.sessionPepper, bytes)))
        return fail("invalid_preview_signature");
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return fail("invalid_preview_payload");
    const QJsonObject object = doc.object();
    const double rawIat = object.value(QStringLiteral("iat")).toDouble(0);
    const qint64 iat = std::isfinite(rawIat) ? qint64(std::trunc(rawIat)) : 0;
    if (iat <= 0 || iat + kPreviewIdSeconds < previewNowSeconds())
        return fail("preview_id_expired");
    if (payload)
        *payload = object;
    return true;
}

QByteArray decodeBase64Url(const QString& text, bool* ok)
{
    QByteArray bytes = text.toLatin1();
    while (bytes.size() % 4 != 0)
        bytes.append('=');
    const QByteArray out = QByteArray::fromBase64(bytes, QByteArray::Base64UrlEncoding);
    if (ok)
        *ok = !out.isEmpty() || text.isEmpty();
    return out;
}

// ---- The open reply ------------------------------------------------------------------------------------------

QString previewPercentEncoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QJsonObject VyrnPreviewService::openReply(const VyrnPreviewSource& source) const
{
    QString state = QStringLiteral("unavailable");
    if (source.ready)
        state = QStringLiteral("ready");
    else if (source.pending)
        state = QStringLiteral("processing");
    // The keys every answer has are laid out once; each answer fills in their values.
    static const QJsonObject keys{{QStringLiteral("sourceType"), QString()},
                                  {QStringLiteral("corpId"), QString()},
                                  {QStringLiteral("fileId"), QString()},
                                  {QStringLiteral("fileName"), QString()},
                                  {QStringLiteral("name"), QString()},
                                  {QStringLiteral("fileSize"), 0},
                                  {QStringLiteral("size"), 0},
                                  {QStringLiteral("mimeType"), QString()},
                                  {QStringLiteral("viewerType"), QString()},
                                  {QStringLiteral("previewType"), QString()},
                                  {QStringLiteral("downloadAllowed"), false},
                                  {QStringLiteral("state"), QString()}};
    QJsonObject reply = keys;
    reply[QLatin1String("sourceType")] = source.sourceType;
    reply[QLatin1String("corpId")] = source.corpId;
    reply[QLatin1String("fileId")] = source.fileId;
    reply[QLatin1String("fileName")] = source.fileName;
    reply[QLatin1String("name")] = source.fileName;
    reply[QLatin1String("fileSize")] = source.size;
    reply[QLatin1String("size")] = source.size;
    reply[QLatin1String("mimeType")] = source.mimeType;
    reply[QLatin1String("viewerType")] = source.viewerKind;
    reply[QLatin1String("previewType")] = source.viewerKind;
    reply[QLatin1String("downloadAllowed")] = source.downloadAllowed;
    reply[QLatin1String("state")] = state;
    if (source.tenantId > 0 &&
        VyrnModuleCapabilityService(config, db).isModuleEnabled(source.tenantId, QStringLiteral("watermark_preview")))
        reply.insert(QStringLiteral("watermark"), QJsonObject{{QStringLiteral("text"), QStringLiteral("VYR")}});
    const auto addIfSet = [&reply](const char* key, const QString& value) {
        if (!value.isEmpty())
            reply.insert(QLatin1String(key), value);
    };
    addIfSet("policyId", source.policyId);
    addIfSet("grantId", source.grantId);
    addIfSet("taskId", source.taskId);
    addIfSet("groupId", source.groupId);
    addIfSet("resourceId", source.resourceId);
    addIfSet("srcNode", source.srcNode);
    addIfSet("previewJobKey", source.sourceKey);
    if (!source.groupId.isEmpty() && !source.resourceId.isEmpty() && source.downloadAllowed)
        reply.insert(QStringLiteral("downloadUrl"),
                     QStringLiteral("/group-resource/download/%1/%2/%3")
                         .arg(previewPercentEncoded(source.groupId), previewPercentEncoded(source.resourceId),
                              previewPercentEncoded(source.fileId)));
    if (!source.sha256.isEmpty()) {
        reply.insert(QStringLiteral("sha256"), source.sha256);
        reply.insert(QStringLiteral("hashBase58"), base58FromSha256Hex(source.sha256));
    }
    if (source.ready || source.pending) {
        const QString previewId = signPreviewId(source);
        reply.insert(QStringLiteral("previewId"), previewId);
        reply.insert(QStringLiteral("expiresInSec"), int(kPreviewIdSeconds));
        if (source.ready) {
            const QString prefix = source.isPublic ? QStringLiteral("/api/public/v2/file-access/preview/resource/")
                                                   : QStringLiteral("/api/v2/file-access/preview/resource/");
            reply.insert(QStringLiteral("resourceUrl"), prefix + previewPercentEncoded(previewId));
        }
    }
    if (!source.ready) {
        QString reason = source.reason;
        if (reason.isEmpty())
            reason = source.pending ? QStringLiteral("conversion_pending") : QStringLiteral("unsupported_preview");
        reply.insert(QStringLiteral("reason"), reason);
    }
    return reply;
}

// ---- Plain content of task files -----------------------------------------------------------------------------

bool VyrnPreviewService::prepareTaskFilePlain(VyrnPreviewSource* source, QString* err)
{
    if (!source) {
        if (err)
            *err = QStringLiteral("bad_preview_source");
        return false;
    }
    VyrnTaskService tasks(config, db);
    VyrnFilePreparationState state;
    if (!tasks.prepareDownloadPlain(source->taskFilePk, source->srcNode, source->tenantId, source->corpId,
                                    source->taskId, source->fileId, true, &state, err))
        return false;
    if (state.ready) {
        source->path = state.plainPath;
        return true;
    }
    if (err)
        *err = state.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : state.reasonCode;
    return false;
}

bool VyrnPreviewService::prepareWorkerTaskFilePlain(qint64 taskFilePk, const QString& srcNode, qint64 tenantId,
                                                    const QString& taskId, const QString& fileId, bool* decryptedCopy,
                                                    QString* plainPath, QString* err)
{
    if (decryptedCopy)
        *decryptedCopy = false;
    if (plainPath)
        plainPath->clear();
    VyrnStatement stmt(db, QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"));
    QSqlQuery& q = stmt.query();
    q.addBindValue(tenantId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("tenant_not_found");
        return false;
    }
    const QString corpId = q.value(0).toString();
    q.finish();
    VyrnTaskService tasks(config, db);
    VyrnFilePreparationState state;
    if (!tasks.prepareDownloadPlain(taskFilePk, srcNode, tenantId, corpId, taskId, fileId, true, &state, err))
        return false;
    if (decryptedCopy)
        *decryptedCopy = state.needsPreparation;
    if (plainPath)
        *plainPath = state.plainPath;
    if (state.ready)
        return true;
    if (err)
        *err = state.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : state.reasonCode;
    return false;
}

// ---- Helpers ---------------------------------------------------------------------------------------------------

qint64 maxPreviewBytes(const QString& viewerKind)
{
    if (viewerKind == QLatin1String("text"))
        return 1048576;
    if (viewerKind == QLatin1String("image"))
        return 2097152;
    if (viewerKind == QLatin1String("pdf"))
        return 52428800;
    return 0;
}

QString previewMimeType(const QString& fileName, const QString& storedMime)
{
    const QString stored = storedMime.trimmed();
    if (!stored.isEmpty())
        return stored;
    // The database's answer by name alone, kept per name: opens and status polls of one file ask again and again.
    static const QMimeDatabase mimeDb;
    static QMutex knownMutex;
    static QHash<QString, QString> known;
    QString byName;
    {
        QMutexLocker lock(&knownMutex);
        const auto it = known.constFind(fileName);
        if (it != known.constEnd())
            byName = it.value();
    }
    if (byName.isNull()) {
        byName = mimeDb.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
        if (byName.isNull())
            byName = QLatin1String("");
        QMutexLocker lock(&knownMutex);
        if (known.size() >= 4096)
            known.clear();
        known.insert(fileName, byName);
    }
    if (!byName.isEmpty() && byName != QLatin1String("application/octet-stream"))
        return byName;
    const QString lower = fileName.toLower();
    struct Ending {
        const char* suffix;
        const char* mime;
    };
    static const Ending kEndings[] = {
        {".txt", "text/plain"},        {".log", "text/plain"},      {".md", "text/plain"},    {".csv", "text/plain"},
        {".json", "application/json"}, {".pdf", "application/pdf"}, {".png", "image/png"},    {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},       {".svg", "image/svg+xml"}};
    for (const Ending& e : kEndings) {
        if (lower.endsWith(QLatin1String(e.suffix)))
            return QString::fromLatin1(e.mime);
    }
    return QStringLiteral("application/octet-stream");
}

bool canAccessPreviewCorp(const VyrnConfig& config, const AuthUser& caller, const QString& corpId)
{
    if (config.tenant.mode == QLatin1String("single"))
        return corpId == config.tenant.corpId;
    if (caller.plane == QLatin1String("platform") && caller.role == QLatin1String("admin"))
        return true;
    return !caller.corpId.isEmpty() && corpId == caller.corpId;
}

QString previewCorpId(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body)
{
    const QString corpId = previewJsonText(body, QStringLiteral("corpId"), caller.corpId);
    if (corpId.isEmpty() && config.tenant.mode == QLatin1String("single"))
        return config.tenant.corpId;
    return corpId;
}

QString previewJsonText(const QJsonObject& body, const QString& key, const QString& fallback)
{
    const QJsonValue value = body.value(key);
    if (value.isString())
        return value.toString().trimmed();
    if (value.isDouble()) {
        const double d = std::trunc(value.toDouble());
        if (std::fabs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d, 'f', 0);
    }
    return fallback;
}

bool isLocalPartyNode(const QString& partyNode, const QString& nodeId)
{
    return partyNode.isEmpty() || partyNode == nodeId;
}
