// The six preview operations: open, status and resource for signed-in callers and for public share links. Status
// and resource resolve the source again from the identifier's payload, so every access check is repeated and a
// revoked access takes effect on the next call.
#include "preview/vyrn_preview_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "library/vyrn_file_policy.h"
#include "policy/vyrn_extract_grant.h"
#include "preview/vyrn_preview_served_type.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// Guards g_openHook between the setter and the two open calls. Those copy the hook under the lock
// and run the copy after releasing it, so a slow hook blocks nobody and a hook may itself call the
// setter without a deadlock.
QMutex g_hookMutex;
VyrnPreviewService::OpenHook g_openHook;

VyrnPreviewResource resourceFailure(const QString& code, int status)
{
    VyrnPreviewResource out;
    out.error = code;
    out.httpStatus = status;
    return out;
}

// A ready source that would reach the viewer as an image although its bytes are no raster image (an SVG, or a
// page under an image's name or declared type) is not shown at all: served as an image it could run script.
void settleActiveImage(VyrnPreviewSource* source)
{
    if (!source->ready || source->viewerKind != QLatin1String("image"))
        return;
    if (!previewServedContentTypeOfPath(source->viewerKind, source->path).isEmpty())
        return;
    // Pending is cleared as well, so a later resource call answers 409 and not 202, and the viewer
    // does not wait for a result that will not come.
    source->ready = false;
    source->pending = false;
    source->reason = QStringLiteral("unsupported_preview");
}

}  // namespace

void VyrnPreviewService::setOpenHookForTesting(const OpenHook& hook)
{
    QMutexLocker lock(&g_hookMutex);
    g_openHook = hook;
}

// Picks the resolver by source type, for the body of an open request and equally for the payload
// of a preview identifier. The sourceType key wins over type, and two of the kinds have a second
// spelling. The chosen resolver makes the access checks and fills in err and status when it
// refuses.
bool VyrnPreviewService::resolveSource(const AuthUser& caller, const QJsonObject& body, VyrnPreviewSource* source,
                                       QString* err, int* status)
{
    // Set before the resolvers run, since a conversion job records this user as its owner.
    source->userId = caller.userId;
    QString type = previewJsonText(body, QStringLiteral("sourceType"), QString());
    if (type.isEmpty())
        type = previewJsonText(body, QStringLiteral("type"), QString());
    bool resolved = false;
    if (type == QLatin1String("task") || type == QLatin1String("taskFile"))
        resolved = resolveTaskFileSource(caller, body, source, err, status);
    else if (type == QLatin1String("library") || type == QLatin1String("fileLibrary"))
        resolved = resolveLibraryFileSource(caller, body, source, err, status);
    else if (type == QLatin1String("approval_material"))
        resolved = resolveApprovalMaterialSource(caller, body, source, err, status);
    else
        return refuse(err, status,
                      QStringLiteral("missing_preview_source:sourceType must be task, library or approval_material"),
                      400);
    // Applied in this one place, so the signed-in open, status and resource calls judge images
    // alike.
    if (resolved)
        settleActiveImage(source);
    return resolved;
}

QJsonObject VyrnPreviewService::open(const AuthUser& caller, const QJsonObject& request, QString* err, int* status)
{
    OpenHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_openHook;
    }
    if (hook)
        return hook(caller, request, err, status);
    VyrnPreviewSource source;
    if (!resolveSource(caller, request, &source, err, status))
        return QJsonObject();
    return openReply(source);
}

// The same as open, but with the reply as finished JSON text. An empty result means failure, with
// the cause in *err.
QByteArray VyrnPreviewService::openText(const AuthUser& caller, const QJsonObject& request, QString* err, int* status)
{
    OpenHook hook;
    {
        QMutexLocker lock(&g_hookMutex);
        hook = g_openHook;
    }
    if (hook) {
        const QJsonObject reply = hook(caller, request, err, status);
        // A hook reports failure just through *err, so the caller must pass it in empty; text left
        // from an earlier call would turn a good reply into an empty one.
        if (err && !err->isEmpty())
            return QByteArray();
        // A hook returns the bare object, so it is wrapped here in "data" to form the reply text.
        return QJsonDocument(QJsonObject{{QStringLiteral("data"), reply}}).toJson(QJsonDocument::Compact);
    }
    VyrnPreviewSource source;
    if (!resolveSource(caller, request, &source, err, status))
        return QByteArray();
    return openReplyText(source);
}

// The identifier is verified first, and its payload then serves as the request body for a full
// resolve. A conversion that was pending at open therefore shows its current state here, and a
// caller who has lost access is refused.
QJsonObject VyrnPreviewService::status(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    const QString previewId = previewJsonText(body, QStringLiteral("previewId"), QString());
    if (previewId.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_preview_id"), 400);
        return QJsonObject();
    }
    QJsonObject payload;
    QString verifyErr;
    if (!verifyPreviewId(previewId, &payload, &verifyErr)) {
        refuse(err, status, verifyErr, 400);
        return QJsonObject();
    }
    VyrnPreviewSource source;
    if (!resolveSource(caller, payload, &source, err, status))
        return QJsonObject();
    return openReply(source);
}

// Turns a resolved source into an open file or a failure, shared by the signed-in and the public
// resource calls. The checks go from readiness through file, size and type to the optional
// beforeRead, so that callback runs just for content that could be served.
void VyrnPreviewService::finishResource(const VyrnPreviewSource& source, VyrnPreviewResource* out,
                                        const std::function<bool(QString*, int*)>& beforeRead)
{
    // 202 tells the viewer to ask again, as the conversion is still running; 409 means that asking
    // again does not help by itself.
    if (!source.ready) {
        *out = resourceFailure(source.reason.isEmpty() ? QStringLiteral("preview_not_ready") : source.reason,
                               source.pending ? 202 : 409);
        return;
    }
    // The handle opened here is the one handed to the caller. Size and type are therefore read
    // from the same file that is later sent, even if the path is replaced in the meantime.
    auto file = std::make_shared<QFile>(source.path);
    if (source.path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        *out = resourceFailure(QStringLiteral("file_content_unavailable"), 409);
        return;
    }
    const qint64 size = file->size();
    const qint64 limit = maxPreviewBytes(source.viewerKind);
    // A limit of 0 or below means no limit. A file of exactly the limit passes, and one byte more
    // is refused with 413.
    if (limit > 0 && size > limit) {
        *out = resourceFailure(QStringLiteral("preview_too_large"), 413);
        return;
    }
    // The type comes from the bytes actually opened, whatever the source was resolved from.
    const QString contentType = previewServedContentType(source.viewerKind, file.get());
    if (contentType.isEmpty()) {
        *out = resourceFailure(QStringLiteral("unsupported_preview"), 409);
        return;
    }
    // An empty function means that no further check is wanted, as with signed-in callers. On
    // refusal the callback has to set both the code and the status, since the status starts at
    // 200.
    if (beforeRead) {
        QString err;
        int status = 200;
        if (!beforeRead(&err, &status)) {
            *out = resourceFailure(err, status);
            return;
        }
    }
    out->ok = true;
    out->contentType = contentType;
    out->fileName = source.fileName;
    out->corpId = source.corpId;
    out->tenantId = source.tenantId;
    out->file = std::move(file);
    out->size = size;
    out->error.clear();
    out->httpStatus = 200;
}

// Serves signed-in callers. The source is resolved from the identifier's payload with this
// caller's rights, so an identifier made for one user gives another no access beyond their own.
VyrnPreviewResource VyrnPreviewService::resource(const AuthUser& caller, const QString& previewId)
{
    QJsonObject payload;
    QString err;
    if (!verifyPreviewId(previewId, &payload, &err))
        return resourceFailure(err.isEmpty() ? QStringLiteral("invalid_preview_id") : err, 400);
    // Identifiers of share links belong to publicResource, which checks the policy and the grant.
    // Here they are refused as invalid.
    if (payload.value(QStringLiteral("public")).toBool(false))
        return resourceFailure(QStringLiteral("invalid_preview_id"), 400);
    VyrnPreviewSource source;
    int status = 200;
    if (!resolveSource(caller, payload, &source, &err, &status))
        return resourceFailure(err, status);
    VyrnPreviewResource out;
    finishResource(source, &out, {});
    return out;
}

// Resolves a share link's file in a fixed order: policy row, revocation and approval, time window,
// permission mode, visitor access, file, grant, and last the conversion job. A refusal at one step
// keeps the later ones from running. The opening flag is true for publicOpen and false for status
// and resource, and is handed to the access check and the grant step.
bool VyrnPreviewService::resolvePublicShareSource(const QJsonObject& body, VyrnPreviewSource* source, QString* err,
                                                  int* status, bool opening)
{
    const QString policyId = previewJsonText(body, QStringLiteral("policyId"), QString());
    const QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (policyId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_preview_params"), 400);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT COALESCE(tenant_id,0), corp_id, task_id, COALESCE(file_id,''), permission_mode, extract_code_hash, "
        "valid_from, valid_until, revoked_at, approval_status, recipient_scope FROM file_outbound_policy "
        "WHERE policy_id=? LIMIT 1"));
    q.addBindValue(policyId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("preview_public_policy_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("policy_not_found"), 404);
    const QString approvalStatus = q.value(9).toString();
    // The row is copied into a JSON object so that the query can be finished before the helpers
    // below use the connection. Empty times become 0, which stands for no bound, and the code hash
    // is carried as hex text.
    const QJsonObject policy{
        {QStringLiteral("policyId"), policyId},
        {QStringLiteral("tenantId"), q.value(0).toLongLong()},
        {QStringLiteral("corpId"), q.value(1).toString()},
        {QStringLiteral("taskId"), q.value(2).toString()},
        {QStringLiteral("policyFileId"), q.value(3).toString()},
        {QStringLiteral("permissionMode"), q.value(4).toString()},
        {QStringLiteral("codeHashHex"), QString::fromLatin1(q.value(5).toByteArray().toHex())},
        {QStringLiteral("validFrom"), q.value(6).isNull() ? 0 : q.value(6).toLongLong()},
        {QStringLiteral("validUntil"), q.value(7).isNull() ? 0 : q.value(7).toLongLong()},
        {QStringLiteral("revoked"), !q.value(8).isNull()},
        {QStringLiteral("approvalStatus"), approvalStatus.isEmpty() ? QStringLiteral("approved") : approvalStatus},
        {QStringLiteral("recipientScope"), q.value(10).toString()}};
    q.finish();

    if (!checkExtractPolicyAccess(policy.value(QStringLiteral("revoked")).toBool(),
                                  policy.value(QStringLiteral("approvalStatus")).toString(), err, status))
        return false;
    const qint64 now = previewNowSeconds();
    const qint64 validFrom = qint64(policy.value(QStringLiteral("validFrom")).toDouble());
    const qint64 validUntil = qint64(policy.value(QStringLiteral("validUntil")).toDouble());
    // Both ends are inclusive. With validUntil 1000 the link works at second 1000 and is refused
    // at 1001; with validFrom 1000 it is refused at 999. A link whose time has not begun gets the
    // same policy_expired code as one that has ended.
    if ((validFrom >= 1 && validFrom > now) || (validUntil >= 1 && validUntil < now))
        return refuse(err, status, QStringLiteral("policy_expired"), 403);
    const QString mode = policy.value(QStringLiteral("permissionMode")).toString();
    // Both modes allow viewing, and just "download" sets downloadAllowed further down. Other
    // values, an empty one included, are refused.
    if (mode != QLatin1String("download") && mode != QLatin1String("previewOnly"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (!checkPublicPreviewAccess(body, policy, err, status, opening))
        return false;
    // The policy's task id holds a fixed marker for library files, and the rest of the values are
    // task ids. This chooses the resolver, and the visitor's request has no say in it.
    const bool library = policy.value(QStringLiteral("taskId")).toString() == QLatin1String("__library__");
    const bool resolved = library ? resolvePublicLibraryFileSource(body, policy, source, err, status)
                                  : resolvePublicTaskFileSource(body, policy, source, err, status);
    if (!resolved)
        return false;
    settleActiveImage(source);
    // These fields are filled in before the grant is issued, because issuePublicPreviewGrant
    // receives the source and may read them.
    source->isPublic = true;
    source->policyId = policyId;
    source->publicClientIp = previewJsonText(body, QStringLiteral("_publicClientIp"), QString());
    source->downloadAllowed = mode == QLatin1String("download");
    if (!issuePublicPreviewGrant(body, policy, source, err, status, opening))
        return false;
    // The job comes after the grant, so a visitor who is refused cannot start a conversion or take
    // up storage.
    if (source->officeConversionWanted) {
        QString jobErr;
        if (!ensureOfficePreviewJob(source, &jobErr)) {
            // A storage error fails the whole call. Other job errors become the source's reason
            // and the call still succeeds, so the viewer gets a reply that says why there is no
            // preview.
            if (reportStorageErrorCode(jobErr, err, status))
                return false;
            source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
        }
    }
    return true;
}

QJsonObject VyrnPreviewService::publicOpen(const QJsonObject& body, QString* err, int* status)
{
    VyrnPreviewSource source;
    if (!resolvePublicShareSource(body, &source, err, status, true))
        return QJsonObject();
    return openReply(source);
}

// Polls a shared preview without opening it anew: the same resolve as publicOpen, with opening set
// to false.
QJsonObject VyrnPreviewService::publicStatus(const QJsonObject& body, QString* err, int* status)
{
    const QString previewId = previewJsonText(body, QStringLiteral("previewId"), QString());
    if (previewId.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_preview_id"), 400);
        return QJsonObject();
    }
    QJsonObject payload;
    QString verifyErr;
    if (!verifyPreviewId(previewId, &payload, &verifyErr)) {
        refuse(err, status, verifyErr, 400);
        return QJsonObject();
    }
    // Compared with a JSON true and not converted, so a missing value, a number or the text "true"
    // is refused.
    if (payload.value(QStringLiteral("public")) != QJsonValue(true)) {
        refuse(err, status, QStringLiteral("invalid_preview_id"), 400);
        return QJsonObject();
    }
    // The address of the present request replaces one that the identifier may carry, so the checks
    // see who is asking now. If the body has none, inserting the undefined value removes the key.
    payload.insert(QStringLiteral("_publicClientIp"), body.value(QStringLiteral("_publicClientIp")));
    VyrnPreviewSource source;
    if (!resolvePublicShareSource(payload, &source, err, status, false))
        return QJsonObject();
    return openReply(source);
}

// Delivers a shared file by identifier alone. The policy is read again on this call, so a link
// revoked after opening stops here.
VyrnPreviewResource VyrnPreviewService::publicResource(const QString& previewId, const QString& clientIp)
{
    QJsonObject payload;
    QString err;
    if (!verifyPreviewId(previewId, &payload, &err))
        return resourceFailure(err.isEmpty() ? QStringLiteral("invalid_preview_id") : err, 400);
    if (payload.value(QStringLiteral("public")) != QJsonValue(true))
        return resourceFailure(QStringLiteral("invalid_preview_id"), 400);
    payload.insert(QStringLiteral("_publicClientIp"), clientIp);
    VyrnPreviewSource source;
    int status = 200;
    if (!resolvePublicShareSource(payload, &source, &err, &status, false))
        return resourceFailure(err, status);
    VyrnPreviewResource out;
    // The grant is checked last, once the file is open and its type is known, so a preview that is
    // still pending or cannot be served does not reach the check. The lambda refers to the local
    // source, which is sound because finishResource calls it before returning and does not store
    // it.
    finishResource(source, &out,
                   [this, &source](QString* e, int* s) { return checkPublicResourceGrant(source, e, s); });
    return out;
}
