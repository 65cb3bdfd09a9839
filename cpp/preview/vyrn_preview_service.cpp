// The preview service object, its signed identifiers, the open reply, plain-content preparation of task files and
// the small shared helpers of the preview.
#include "preview/vyrn_preview_service.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "core/vyrn_json_writer.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "storage/vyrn_content_ledger.h"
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

#include <algorithm>
#include <atomic>
#include <cmath>

namespace
{

// Process-wide, shared by every service object. 0 or less means the system clock is used; a
// positive value replaces it. Atomic, so that setting it and reading it from different threads
// needs no lock.
std::atomic<qint64> g_clock{0};

// Lifetime of a signed identifier. verifyPreviewId enforces it and both open replies announce it
// as expiresInSec, so the value told to the client and the one checked stay the same.
constexpr qint64 kPreviewIdSeconds = 3600;

// The URL-safe alphabet has no '.', so signPreviewId can join two such texts with a dot and
// verifyPreviewId can split them again. Without padding the single byte 0xFF becomes "_w";
// decodeBase64Url puts the missing "==" back.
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
    // Loaded once, so the value tested is also the value returned even if another thread sets the
    // clock in between.
    const qint64 fixed = g_clock.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

// ---- Identifiers ---------------------------------------------------------------------------------------------

QByteArray VyrnPreviewService::previewIdPayload(const VyrnPreviewSource& source, qint64 issuedAt, const QString& nonce)
{
    // Compact JSON with the keys sorted, as a JSON document writes them; the optional members only when set.
    VyrnJsonWriter out(384);
    const auto addIfSet = [&out](const char* key, const QString& value) {
        if (!value.isEmpty())
            out.member(QLatin1StringView(key), value);
    };
    out.beginObject();
    // The writer is given the members one by one, so the sorted order comes only from the order of
    // these statements. A new member has to be added at its sorted place: "grantId" before
    // "groupId", "policyId" before "public".
    addIfSet("approvalRequestId", source.approvalRequestId);
    out.member(QLatin1StringView("corpId"), source.corpId);
    out.member(QLatin1StringView("fileId"), source.fileId);
    if (source.isPublic)
        out.member(QLatin1StringView("grantId"), source.grantId);
    addIfSet("groupId", source.groupId);
    // Written as a double because verifyPreviewId reads it back as one. Unix seconds lie far below
    // 2^53, so the value survives exactly.
    out.key(QLatin1StringView("iat")).number(double(issuedAt));
    out.member(QLatin1StringView("nonce"), nonce);
    if (source.isPublic) {
        out.member(QLatin1StringView("policyId"), source.policyId);
        out.member(QLatin1StringView("public"), true);
    }
    addIfSet("resourceId", source.resourceId);
    out.member(QLatin1StringView("sourceType"), source.sourceType);
    addIfSet("srcNode", source.srcNode);
    addIfSet("taskId", source.taskId);
    out.endObject();
    return out.take();
}

// The result is the encoded payload, a dot, and the encoded HMAC of the payload's raw bytes, keyed
// with the session pepper. A different pepper therefore invalidates the identifiers issued before.
// The random nonce makes two identifiers for the same source differ even within one second.
QString VyrnPreviewService::signPreviewId(const VyrnPreviewSource& source) const
{
    const QByteArray bytes =
        previewIdPayload(source, previewNowSeconds(), QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QByteArray mac = hmacSha256(config.auth.sessionPepper, bytes);
    return base64UrlText(bytes) + QLatin1Char('.') + base64UrlText(mac);
}

// The checks run from the outside in: shape, encoding, signature, JSON, age. The bytes are parsed
// only once the signature matches, so nothing in the payload is acted on before that. *payload is
// written only on success and *err only on refusal; either pointer may be null.
bool VyrnPreviewService::verifyPreviewId(const QString& previewId, QJsonObject* payload, QString* err) const
{
    const auto fail = [err](const char* code) {
        if (err)
            *err = QString::fromLatin1(code);
        return false;
    };
    // Empty parts are kept so that stray dots count: "a..b" gives three parts and is refused here.
    // "a." gives two; its empty second part decodes as valid empty input and is refused by the
    // signature comparison instead.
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
    // A missing or non-numeric "iat" reads as 0, and a non-finite one is turned into 0 below. Both
    // then end as "preview_id_expired" rather than as a payload error.
    const double rawIat = object.value(QStringLiteral("iat")).toDouble(0);
    const qint64 iat = std::isfinite(rawIat) ? qint64(std::trunc(rawIat)) : 0;
    // The last second still counts: issued at 1000, an identifier is accepted up to 4600 and
    // refused from 4601 on.
    if (iat <= 0 || iat + kPreviewIdSeconds < previewNowSeconds())
        return fail("preview_id_expired");
    if (payload)
        *payload = object;
    return true;
}

QByteArray decodeBase64Url(const QString& text, bool* ok)
{
    QByteArray bytes = text.toLatin1();
    // Brings the length to a multiple of four: two characters get "==", three get "=", and four
    // get nothing.
    while (bytes.size() % 4 != 0)
        bytes.append('=');
    const QByteArray out = QByteArray::fromBase64(bytes, QByteArray::Base64UrlEncoding);
    // Empty output is a failure only when there was input: "!!" holds no character of the
    // alphabet, decodes to nothing and gives false, while "" gives true. Since stray characters
    // are skipped, ok does not mean the text was well formed.
    if (ok)
        *ok = !out.isEmpty() || text.isEmpty();
    return out;
}

// ---- The open reply ------------------------------------------------------------------------------------------

QString previewPercentEncoded(const QString& text)
{
    // A signed identifier is all base64url and '.', which encode to themselves: such text is answered as it is.
    const auto unreserved = [](QChar c) {
        // Compares the UTF-16 unit itself, so a letter outside ASCII, such as an accented one, is
        // not taken as unreserved and the text goes through the full encoding.
        const char16_t u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
               u == '_' || u == '~';
    };
    if (std::all_of(text.cbegin(), text.cend(), unreserved))
        return text;
    // '/' is encoded as well, so "a/b c" becomes "a%2Fb%20c" and an identifier stays a single
    // segment of the paths built below.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

namespace
{

// ready is tested first, so it wins if both flags are set. A source with neither flag is
// "unavailable".
QString openState(const VyrnPreviewSource& source)
{
    if (source.ready)
        return QStringLiteral("ready");
    return source.pending ? QStringLiteral("processing") : QStringLiteral("unavailable");
}

// A reason recorded on the source goes first; the two defaults cover a source that was left
// pending or unavailable without one. Both reply forms ask for it only when the source is not
// ready.
QString openReason(const VyrnPreviewSource& source)
{
    if (!source.reason.isEmpty())
        return source.reason;
    return source.pending ? QStringLiteral("conversion_pending") : QStringLiteral("unsupported_preview");
}

// Only a file with both a group and a resource has this download route. In the other cases, and
// when downloading is not allowed, the empty result makes addIfSet leave the member out of the
// reply.
QString openDownloadUrl(const VyrnPreviewSource& source)
{
    if (source.groupId.isEmpty() || source.resourceId.isEmpty() || !source.downloadAllowed)
        return QString();
    return QStringLiteral("/group-resource/download/") + previewPercentEncoded(source.groupId) + QLatin1Char('/') +
           previewPercentEncoded(source.resourceId) + QLatin1Char('/') + previewPercentEncoded(source.fileId);
}

// The route has to match the kind of source, because public and signed-in previews are served
// under different prefixes. The identifier is the only variable part of the address.
QString openResourceUrl(const VyrnPreviewSource& source, const QString& previewId)
{
    const QString prefix = source.isPublic ? QStringLiteral("/api/public/v2/file-access/preview/resource/")
                                           : QStringLiteral("/api/v2/file-access/preview/resource/");
    return prefix + previewPercentEncoded(previewId);
}

}  // namespace

// A source without a tenant answers false before the capability service is even built, so no
// module lookup is made for it.
bool VyrnPreviewService::watermarkOn(const VyrnPreviewSource& source) const
{
    return source.tenantId > 0 && VyrnModuleCapabilityService(config, db)
                                      .isModuleEnabled(source.tenantId, QStringLiteral("watermark_preview"));
}

// A pending source gets an identifier too, so the client can ask for its status while the
// conversion runs. An unavailable one gets an empty text, and the replies then leave the member
// out.
QString VyrnPreviewService::openPreviewId(const VyrnPreviewSource& source) const
{
    return source.ready || source.pending ? signPreviewId(source) : QString();
}

// Signs a new identifier on each call, so two replies for one source carry different previewId
// values.
QJsonObject VyrnPreviewService::openReply(const VyrnPreviewSource& source) const
{
    return openReply(source, openPreviewId(source), watermarkOn(source));
}

// Works only from its arguments: no signing, clock or database. openReplyText writes the same
// members by hand, so a member added, renamed or made conditional here must be changed there too,
// or the two forms of one answer drift apart.
QJsonObject VyrnPreviewService::openReply(const VyrnPreviewSource& source, const QString& previewId, bool watermark)
{
    // The name, the size and the viewer kind each go out under two keys, always with the same
    // value: fileName and name, fileSize and size, viewerType and previewType.
    QJsonObject reply{{QStringLiteral("sourceType"), source.sourceType},
                      {QStringLiteral("corpId"), source.corpId},
                      {QStringLiteral("fileId"), source.fileId},
                      {QStringLiteral("fileName"), source.fileName},
                      {QStringLiteral("name"), source.fileName},
                      {QStringLiteral("fileSize"), source.size},
                      {QStringLiteral("size"), source.size},
                      {QStringLiteral("mimeType"), source.mimeType},
                      {QStringLiteral("viewerType"), source.viewerKind},
                      {QStringLiteral("previewType"), source.viewerKind},
                      {QStringLiteral("downloadAllowed"), source.downloadAllowed},
                      {QStringLiteral("state"), openState(source)}};
    if (watermark)
        reply.insert(QStringLiteral("watermark"), QJsonObject{{QStringLiteral("text"), QStringLiteral("VYR")}});
    // Texts that are not set are left out rather than sent empty, so a client can test for the
    // member's presence.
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
    addIfSet("downloadUrl", openDownloadUrl(source));
    // Both members are the same digest in two notations, so they appear together or not at all.
    if (!source.sha256.isEmpty()) {
        reply.insert(QStringLiteral("sha256"), source.sha256);
        reply.insert(QStringLiteral("hashBase58"), base58FromSha256Hex(source.sha256));
    }
    // Pending gives the identifier and its lifetime but no resourceUrl; that address appears only
    // once there are bytes to serve.
    if (source.ready || source.pending) {
        reply.insert(QStringLiteral("previewId"), previewId);
        reply.insert(QStringLiteral("expiresInSec"), int(kPreviewIdSeconds));
        if (source.ready)
            reply.insert(QStringLiteral("resourceUrl"), openResourceUrl(source, previewId));
    }
    if (!source.ready)
        reply.insert(QStringLiteral("reason"), openReason(source));
    return reply;
}

QByteArray VyrnPreviewService::openReplyText(const VyrnPreviewSource& source, const QString& previewId, bool watermark)
{
    // openReply's members in the order a JSON object keeps them, inside the {"data": ...} envelope.
    const bool issued = source.ready || source.pending;
    VyrnJsonWriter out(1024);
    const auto addIfSet = [&out](const char* key, const QString& value) {
        if (!value.isEmpty())
            out.member(QLatin1StringView(key), value);
    };
    // Each member below stands at its sorted place by character code, where capitals come before
    // small letters. Conditional members keep their slot, so leaving one out does not disturb the
    // order of the rest.
    out.beginObject().key(QLatin1StringView("data")).beginObject();
    out.member(QLatin1StringView("corpId"), source.corpId);
    out.member(QLatin1StringView("downloadAllowed"), source.downloadAllowed);
    addIfSet("downloadUrl", openDownloadUrl(source));
    if (issued)
        out.member(QLatin1StringView("expiresInSec"), int(kPreviewIdSeconds));
    out.member(QLatin1StringView("fileId"), source.fileId);
    out.member(QLatin1StringView("fileName"), source.fileName);
    out.member(QLatin1StringView("fileSize"), source.size);
    addIfSet("grantId", source.grantId);
    addIfSet("groupId", source.groupId);
    if (!source.sha256.isEmpty())
        out.member(QLatin1StringView("hashBase58"), base58FromSha256Hex(source.sha256));
    out.member(QLatin1StringView("mimeType"), source.mimeType);
    out.member(QLatin1StringView("name"), source.fileName);
    addIfSet("policyId", source.policyId);
    // previewId, previewJobKey and previewType share a prefix and are ordered by I, J, T. The
    // condition is the same as for expiresInSec, so the two appear together.
    if (issued)
        out.member(QLatin1StringView("previewId"), previewId);
    addIfSet("previewJobKey", source.sourceKey);
    out.member(QLatin1StringView("previewType"), source.viewerKind);
    if (!source.ready)
        out.member(QLatin1StringView("reason"), openReason(source));
    addIfSet("resourceId", source.resourceId);
    if (source.ready)
        out.member(QLatin1StringView("resourceUrl"), openResourceUrl(source, previewId));
    addIfSet("sha256", source.sha256);
    out.member(QLatin1StringView("size"), source.size);
    out.member(QLatin1StringView("sourceType"), source.sourceType);
    addIfSet("srcNode", source.srcNode);
    out.member(QLatin1StringView("state"), openState(source));
    addIfSet("taskId", source.taskId);
    out.member(QLatin1StringView("viewerType"), source.viewerKind);
    if (watermark) {
        out.key(QLatin1StringView("watermark")).beginObject();
        out.member(QLatin1StringView("text"), QStringLiteral("VYR"));
        out.endObject();
    }
    out.endObject().endObject();
    return out.take();
}

QByteArray VyrnPreviewService::openReplyText(const VyrnPreviewSource& source) const
{
    return openReplyText(source, openPreviewId(source), watermarkOn(source));
}

// ---- Plain content of task files -----------------------------------------------------------------------------

bool VyrnPreviewService::prepareTaskFilePlain(VyrnPreviewSource* source, QString* err)
{
    // On success the one change to the source is its path; on every false return the source is
    // left as it was. False covers both a real failure and a copy that is still being prepared,
    // and only the text in *err tells them apart.
    if (!source) {
        if (err)
            *err = QStringLiteral("bad_preview_source");
        return false;
    }
    // The source carries the file row's size and digest as its lookup read them; the file's stored copies are
    // resolved here in one lookup, so the preparation reads neither again.
    VyrnDownloadFileFacts facts;
    facts.size = source->size;
    facts.sha256 = source->sha256;
    {
        QList<ContentArtifactResolution> copies;
        QString copiesErr;
        // Asks for both stored copies at once. A failed lookup ends the preparation here, with a
        // general code when the ledger gave no text of its own.
        if (!VyrnContentLedgerService(config, db)
                 .resolveArtifactsByType(source->taskFilePk, {QStringLiteral("final"), QStringLiteral("cipher")},
                                         &copies, &copiesErr)) {
            if (err)
                *err = copiesErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : copiesErr;
            return false;
        }
        // The answers are read by position, in the order the types were asked for: "final" first,
        // "cipher" second. Reordering that list without changing these two lines would swap the
        // copies.
        facts.finalCopy = copies.at(0);
        facts.cipherCopy = copies.at(1);
    }
    VyrnTaskService tasks(config, db);
    VyrnFilePreparationState state;
    if (!tasks.prepareDownloadPlain(source->taskFilePk, source->srcNode, source->tenantId, source->corpId,
                                    source->taskId, source->fileId, true, &state, err, &facts))
        return false;
    // The call can succeed without a plain copy being there yet, so its return value alone is not
    // enough: the path is taken over only when the state says ready.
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
    // The outputs are cleared before anything can fail, so an early return leaves no value from a
    // previous call in the caller's variables.
    if (decryptedCopy)
        *decryptedCopy = false;
    if (plainPath)
        plainPath->clear();
    // A worker knows only the tenant's number, while the preparation also needs the corp id, so
    // that is looked up first. Unlike prepareTaskFilePlain, no size, digest or stored copies are
    // handed over.
    VyrnStatement stmt(db, QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"));
    QSqlQuery& q = stmt.query();
    q.addBindValue(tenantId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    // An unknown tenant gets its own code, apart from a failed query, whose code carries the
    // database's error text after a colon.
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("tenant_not_found");
        return false;
    }
    const QString corpId = q.value(0).toString();
    // The value has been copied out above, so the result set can be released before the
    // preparation works on the same connection.
    q.finish();
    VyrnTaskService tasks(config, db);
    VyrnFilePreparationState state;
    if (!tasks.prepareDownloadPlain(taskFilePk, srcNode, tenantId, corpId, taskId, fileId, true, &state, err))
        return false;
    // Both outputs are set before the ready test, so the caller also receives them when the answer
    // is false because the plain copy is still pending.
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
    // A caller must test for 0 before comparing sizes, or every non-empty file of another kind
    // would count as too large.
    return 0;
}

// Takes the first answer of four: the stored type, the MIME database, the table of endings, and
// finally application/octet-stream. Only the name is used and the file is never opened, so the
// result says what the name suggests, not what the bytes are.
QString previewMimeType(const QString& fileName, const QString& storedMime)
{
    const QString stored = storedMime.trimmed();
    if (!stored.isEmpty())
        return stored;
    // The database's answer by name alone, kept per name: opens and status polls of one file ask again and again.
    static const QMimeDatabase mimeDb;
    // Guards only the hash. The database is asked outside the lock, so a slow lookup does not hold
    // up other threads; two threads may look up the same new name at once, and both then store the
    // same answer.
    static QMutex knownMutex;
    static QHash<QString, QString> known;
    QString byName;
    {
        QMutexLocker lock(&knownMutex);
        const auto it = known.constFind(fileName);
        if (it != known.constEnd())
            byName = it.value();
    }
    // Null means the name is not in the cache yet; empty but not null means it was looked up
    // before without a result.
    if (byName.isNull()) {
        byName = mimeDb.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
        // Turns a null answer into an empty one, so that a name without a type is remembered too
        // and not looked up again each time.
        if (byName.isNull())
            byName = QLatin1String("");
        QMutexLocker lock(&knownMutex);
        // Keeps memory bounded whatever names arrive: the insert that finds 4096 entries empties
        // the cache first. A dropped entry costs only one more lookup.
        if (known.size() >= 4096)
            known.clear();
        known.insert(fileName, byName);
    }
    // application/octet-stream is the database's way of saying the type is unknown, so it counts
    // as no answer and the table below gets its turn.
    if (!byName.isEmpty() && byName != QLatin1String("application/octet-stream"))
        return byName;
    const QString lower = fileName.toLower();
    struct Ending {
        const char* suffix;
        const char* mime;
    };
    // Compared with the lower-cased name, so "REPORT.PDF" gives application/pdf. Each ending
    // includes its dot and none is the end of another, so the order of the rows does not matter.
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

// In single-tenant mode only the configured corp is accepted, and who is calling makes no
// difference. Otherwise a platform admin may reach any corp, and everyone else only their own.
// This decides about the corp alone, not about a particular file.
bool canAccessPreviewCorp(const VyrnConfig& config, const AuthUser& caller, const QString& corpId)
{
    if (config.tenant.mode == QLatin1String("single"))
        return corpId == config.tenant.corpId;
    if (caller.plane == QLatin1String("platform") && caller.role == QLatin1String("admin"))
        return true;
    // The emptiness test matters: without it, a caller with no corp would match a request whose
    // corp id is empty too.
    return !caller.corpId.isEmpty() && corpId == caller.corpId;
}

// The body's corpId comes first, then the caller's; the configured one is used only in
// single-tenant mode when the text is still empty. A body with a blank corpId does not fall back
// to the caller's: outside single-tenant mode the result is then empty.
QString previewCorpId(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body)
{
    const QString corpId = previewJsonText(body, QStringLiteral("corpId"), caller.corpId);
    if (corpId.isEmpty() && config.tenant.mode == QLatin1String("single"))
        return config.tenant.corpId;
    return corpId;
}

// A string wins even when trimming leaves nothing, so the fallback serves only a missing key or
// another JSON type such as null, true or an object.
QString previewJsonText(const QJsonObject& body, const QString& key, const QString& fallback)
{
    const QJsonValue value = body.value(key);
    if (value.isString())
        return value.toString().trimmed();
    if (value.isDouble()) {
        const double d = std::trunc(value.toDouble());
        // Below this bound a double holds whole numbers exactly and fits qint64: 42.9 gives "42"
        // and -3.7 gives "-3". Larger values are printed in fixed notation without decimals, so
        // 1e16 gives "10000000000000000" and not an exponent form.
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
