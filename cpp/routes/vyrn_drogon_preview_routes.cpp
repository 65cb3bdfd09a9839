/*
 * Answers the file preview calls in two families, one for a signed-in caller and one for anyone,
 * each with JSON open and status routes and a resource route that streams the previewed file. A
 * resource request is admitted, resolved by the preview service to an open file, given a download
 * rate and then turned into a response whose body is pulled piece by piece from a
 * PacedPreviewStream. The stream asks the rate limiter before each piece and closes the file at
 * the first end or failure. Signed-in refusals are JSON, while refusals of the public resource
 * route are a small HTML page. The streams share one replaceable pacing call, guarded by a mutex.
 */
#include "routes/vyrn_drogon_preview_routes.h"

#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_public_body_route.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "policy/vyrn_rate_limit.h"
#include "preview/vyrn_preview_service.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>
#include <string>

namespace
{

template <typename Service>
using PreviewBodyCall = QJsonObject (Service::*)(const AuthUser&, const QJsonObject&, QString*, int*);
template <typename Service> using PublicPreviewBodyCall = QJsonObject (Service::*)(const QJsonObject&, QString*, int*);

using PreviewTextCall = QByteArray (VyrnPreviewService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// One row per signed-in JSON route. A row with textCall never reaches its call, because
// registration tests textCall first and returns.
struct PreviewBodyRoute {
    const char* path;
    PreviewBodyCall<VyrnPreviewService> call;
    PreviewTextCall textCall;  // when set, answers in place of call with the reply text it writes itself
};
const PreviewBodyRoute kPreviewBodyRoutes[] = {
    {"/api/v2/file-access/preview/open", &VyrnPreviewService::open, &VyrnPreviewService::openText},
    {"/api/v2/file-access/preview/status", &VyrnPreviewService::status, nullptr},
};

struct PublicPreviewBodyRoute {
    const char* path;
    PublicPreviewBodyCall<VyrnPreviewService> call;
};
// These calls take no AuthUser, so the service has only the request body to decide access from.
const PublicPreviewBodyRoute kPublicPreviewBodyRoutes[] = {
    {"/api/public/v2/file-access/preview/open", &VyrnPreviewService::publicOpen},
    {"/api/public/v2/file-access/preview/status", &VyrnPreviewService::publicStatus},
};

// OPTIONS is not in the set, so these handlers are not registered for it. The set is built once
// and shared by both resource routes.
const VyrnDrogonMethods& resourceMethods()
{
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get, zhttp::HttpMethod::Head, zhttp::HttpMethod::Post};
    return methods;
}

// Guards g_pace, which a test may replace while streams on other threads read it.
QMutex g_paceMutex;
PacedPreviewStream::PaceCall g_pace;

// An id of blanks only becomes empty here and is passed on as such; the preview service has to
// refuse it.
QString previewIdOf(const zhttp::HttpRequest& request)
{
    return QString::fromUtf8(request.pathParameter("previewId")).trimmed();
}

// Registers one signed-in JSON route. The configuration is copied into a shared pointer that the
// handler captures, so the handler does not depend on the caller's object staying alive after
// registration.
void registerBatch12PreviewBodyRoute(const VyrnConfig& configuration, const std::string& path,
                                     PreviewBodyCall<VyrnPreviewService> call, PreviewTextCall textCall)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    if (textCall) {
        vyrnDrogonRegisterDeclaredHandler(
            QString::fromStdString(path),
            [config, textCall](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
                // The reference points into the shared copy the handler holds, which is why the
                // inner lambda can capture it without another shared pointer.
                const VyrnConfig& cfg = *config;
                vyrnDrogonDispatchServiceText(
                    cfg, request, std::move(reply), VyrnDrogonBodyRule::Optional,
                    [&cfg, textCall](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err,
                                     int* status) {
                        VyrnPreviewService service(cfg, db);
                        return (service.*textCall)(caller, body, err, status);
                    },
                    authorizeDeclaredRequest, VyrnDrogonGateReads::Shared);
            },
            vyrnDrogonGetPostMethods());
        return;
    }
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnPreviewService>(
                *config, request, std::move(reply),
                [call](VyrnPreviewService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) { return (service.*call)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

// Registers the signed-in file route. The order matters: admission first, since the caller and the
// database come from the route, then the resource, then the rate, and only then a response that
// starts streaming.
void registerBatch12PreviewResourceRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route(*config, *request, &byteRouteJsonRefusal);
            // The reply is handed to admit, so after a false the handler returns without answering
            // a second time.
            if (!route.admit(VyrnByteRule{VyrnByteCaller::Session}, reply))
                return;
            const AuthUser& caller = route.caller();
            const QString previewId = previewIdOf(*request);
            VyrnPreviewResource resource = VyrnPreviewService(*config, route.db()).resource(caller, previewId);
            if (!resource.ok) {
                reply(route.refusal(resource.error, resource.httpStatus, "preview_resource_failed"));
                return;
            }
            QString err;
            qint64 rate = 0;
            // Looked up before any body byte goes out, because a failure can still be answered
            // with a 500 here. The rate only feeds a response header; the stream paces itself
            // separately.
            if (!VyrnRateLimitService(*config, route.db())
                     .userBytesPerSecond(caller, QStringLiteral("download"), &rate, &err)) {
                reply(byteRouteJsonRefusal(err, 500));
                return;
            }
            // A caller without a corpId is counted under the configured tenant's one.
            const QString corpId = caller.corpId.isEmpty() ? config->tenant.corpId : caller.corpId;
            reply(vyrnDrogonPreviewResourceResponse(config, resource, caller.tenantId, corpId,
                                                    QStringLiteral("preview:%1").arg(previewId), &caller,
                                                    request->method() == "HEAD", rate));
        },
        resourceMethods());
}

// The counterpart for visitors without a session: the tenant and corpId come from the resolved
// resource instead of a caller, the client address is passed to the service, and refusals are
// HTML.
void registerBatch12PublicPreviewResourceRoute(const VyrnConfig& configuration, const std::string& path)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            VyrnByteRoute route(*config, *request, &vyrnDrogonPublicPreviewErrorPage);
            if (!route.admit(VyrnByteRule{VyrnByteCaller::Anyone}, reply))
                return;
            const QString previewId = previewIdOf(*request);
            const QString clientIp = vyrnDrogonRequestMeta(*request).clientIp;
            VyrnPreviewResource resource =
                VyrnPreviewService(*config, route.db()).publicResource(previewId, clientIp);
            if (!resource.ok) {
                reply(route.refusal(resource.error, resource.httpStatus, "preview_resource_failed"));
                return;
            }
            // The same label goes to the rate lookup and to the stream's pacing, so both name the
            // same preview to the limiter.
            const QString label = QStringLiteral("public-preview:%1").arg(previewId);
            QString err;
            qint64 rate = 0;
            if (!VyrnRateLimitService(*config, route.db())
                     .systemBytesPerSecond(resource.tenantId, resource.corpId, QStringLiteral("download"), label, &rate,
                                           &err)) {
                reply(vyrnDrogonPublicPreviewErrorPage(err, 500));
                return;
            }
            // The null user is what makes the stream pace by tenant, corpId and label.
            reply(vyrnDrogonPreviewResourceResponse(config, resource, resource.tenantId, resource.corpId, label,
                                                    nullptr, request->method() == "HEAD", rate));
        },
        resourceMethods());
}

QByteArray htmlEscaped(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

}  // namespace

void registerVyrnDrogonPreviewRoutes(const VyrnConfig& config)
{
    for (const PreviewBodyRoute& route : kPreviewBodyRoutes)
        registerBatch12PreviewBodyRoute(config, route.path, route.call, route.textCall);
    for (const PublicPreviewBodyRoute& route : kPublicPreviewBodyRoutes)
        vyrnDrogonRegisterPublicBodyRoute<VyrnPreviewService>(config, route.path, route.call);
    registerBatch12PreviewResourceRoute(config, "/api/v2/file-access/preview/resource/{previewId}");
    registerBatch12PublicPreviewResourceRoute(config, "/api/public/v2/file-access/preview/resource/{previewId}");
}

// ---- The streamed body -----------------------------------------------------------------------------------------

PacedPreviewStream::PacedPreviewStream(std::shared_ptr<const VyrnConfig> config, std::shared_ptr<QFile> file,
                                       qint64 size, qint64 tenantId, QString corpId, QString label,
                                       std::optional<AuthUser> user)
    : config_(std::move(config)), file_(std::move(file)), size_(size), tenantId_(tenantId), corpId_(std::move(corpId)),
      label_(std::move(label)), user_(std::move(user))
{
}

// Covers a client that leaves early: the body callback is dropped, the last reference to the
// stream goes, and the file is closed here.
PacedPreviewStream::~PacedPreviewStream()
{
    close();
}

// The replacement is process-wide and also reaches streams already running, from their next read
// on. An empty call brings the real limiter back.
void PacedPreviewStream::setPaceForTesting(PaceCall call)
{
    QMutexLocker lock(&g_paceMutex);
    g_pace = std::move(call);
}

void PacedPreviewStream::close()
{
    // The exchange lets only the first caller through, so the repeated closes from read and the
    // destructor touch the file once.
    if (closed_.exchange(true))
        return;
    if (file_ && file_->isOpen())
        file_->close();
}

// Waits until the limiter grants the bytes; false means the stream must end. It is also false when
// the database cannot be opened, so no byte goes out unpaced.
bool PacedPreviewStream::pace(qint64 bytes)
{
    // Lets a waiting limiter notice that the stream was closed meanwhile and give up.
    const std::function<bool()> goOn = [this] { return !closed_.load(); };
    PaceCall seam;
    {
        // Copied under the lock but called after it is released, so a slow pacing call neither
        // blocks other streams nor deadlocks if it sets a new one.
        QMutexLocker lock(&g_paceMutex);
        seam = g_pace;
    }
    if (seam)
        return seam(*this, bytes, goOn);
    VyrnDb db(*config_);
    if (!db.open(nullptr))
        return false;
    VyrnRateLimitService limiter(*config_, db.database());
    QString err;
    const QString direction = QStringLiteral("download");
    if (user_)
        return limiter.paceUser(*user_, direction, bytes, goOn, &err);
    return limiter.paceSystem(tenantId_, corpId_, direction, bytes, label_, goOn, &err);
}

// Returns the next piece of the body, or 0 for its end. Each path that returns 0 closes the stream
// first, so later calls return 0 as well.
std::size_t PacedPreviewStream::read(char* dst, std::size_t len)
{
    if (!dst || closed_.load() || !file_ || offset_ >= size_) {
        close();
        return 0;
    }
    // The smallest of what is left, the piece limit and the buffer. With size 100, offset 90 and a
    // buffer of 64, at most 10 bytes are asked for, so a file that grows never runs past the
    // announced length.
    const qint64 n = std::min({size_ - offset_, kMaxRead, qint64(len)});
    if (n <= 0) {
        close();
        return 0;
    }
    // Paced before the read, so the bytes are granted before they can leave.
    if (!pace(n)) {
        close();
        return 0;
    }
    const qint64 got = file_->read(dst, n);
    if (got <= 0) {
        close();
        return 0;
    }
    // Advances by what was really read, not by n: after a short read the next call continues at
    // the right place.
    offset_ += got;
    return std::size_t(got);
}

// Builds the 200 answer for both resource routes. HEAD gets the same headers, Content-Length
// included, but no stream is created.
zhttp::HttpResponse vyrnDrogonPreviewResourceResponse(const std::shared_ptr<const VyrnConfig>& config,
                                                      const VyrnPreviewResource& resource, qint64 tenantId,
                                                      const QString& corpId, const QString& label, const AuthUser* user,
                                                      bool head, qint64 bytesPerSecond)
{
    zhttp::HttpResponse response(200);
    if (!head) {
        // The callback shares ownership of the stream, which keeps the file open until the body is
        // done. The user is copied because the pointer refers to the handler's caller, while the
        // body may be read after the handler has returned.
        auto stream = std::make_shared<PacedPreviewStream>(config, resource.file, resource.size, tenantId, corpId,
                                                           label, user ? std::optional<AuthUser>(*user) : std::nullopt);
        response.setStreamBody([stream](char* dst, std::size_t len) { return stream->read(dst, len); });
        response.setCloseConnection(true);
    }
    const QString contentType =
        resource.contentType.isEmpty() ? QStringLiteral("application/octet-stream") : resource.contentType;
    response.setContentType(contentType.toUtf8());
    response.setHeader("Content-Type", contentType.toUtf8());
    // Percent-encoding keeps non-ASCII letters, quotes and line breaks out of the raw header: "a
    // b.pdf" is sent as a%20b.pdf.
    response.setHeader("Content-Disposition",
                       QByteArrayLiteral("inline; filename*=UTF-8''") + QUrl::toPercentEncoding(resource.fileName));
    response.setHeader("Content-Length", QByteArray::number(resource.size));
    response.setHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    // Tells nginx to pass the body on as it arrives instead of collecting it, so the pacing
    // reaches the client.
    response.setHeader("X-Accel-Buffering", "no");
    // A rate of 0 sends no limit header, leaving nginx without a rate from this response.
    if (bytesPerSecond > 0)
        response.setHeader("X-Accel-Limit-Rate", QByteArray::number(bytesPerSecond));
    return response;
}

// ---- The public refusal page -----------------------------------------------------------------------------------

QString publicPreviewErrorTitle(const QString& err)
{
    // Only the part before the first colon is matched: "file_not_ready:x" is looked up as
    // "file_not_ready". An empty error counts as "forbidden", which no row holds, so it gets the
    // general title.
    const QString code = (err.isEmpty() ? QStringLiteral("forbidden") : err).section(QLatin1Char(':'), 0, 0);
    struct Row {
        std::initializer_list<const char*> codes;
        const char* title;
    };
    // Each code stands in one row only, so the order of rows does not matter; a code added twice
    // would take the first row's title.
    static const Row kRows[] = {
        {{"policy_expired"}, "分享链接已过期"},
        {{"extract_count_exhausted"}, "提取次数已用尽"},
        {{"policy_revoked", "extract_pending_approval", "extract_rejected", "policy_not_found"},
         "分享链接已停止或不存在"},
        {{"extract_code_required", "missing_extract_download_id"}, "请返回提取页面输入正确的提取码"},
        {{"preview_only_download_denied"}, "当前策略仅允许预览，不能下载原文件"},
        {{"permission_denied", "policy_denied", "file_not_in_extract_policy", "state_conflict"},
         "当前策略或权限不允许提取该文件"},
        {{"file_not_ready", "file_content_unavailable", "file_error"}, "文件尚未准备完成，请稍后重试"},
        {{"conversion_pending", "preview_not_ready"}, "文件预览正在准备中，请稍后重试"},
        {{"preview_too_large"}, "文件过大，暂不支持在线预览"},
        {{"unsupported_preview"}, "该文件类型暂不支持在线预览"},
        {{"preview_resource_failed", "invalid_preview_id", "invalid_preview_signature", "invalid_preview_payload"},
         "预览链接已失效，请返回提取页面重新打开"},
    };
    for (const Row& row : kRows) {
        for (const char* c : row.codes) {
            if (code == QLatin1String(c))
                return QString::fromUtf8(row.title);
        }
    }
    // Unknown codes get this general sentence, so the raw error text does not reach the visitor.
    return QStringLiteral("提取请求暂时无法完成，请返回提取页面重试");
}

// The page shows only the title chosen for the error, never the error itself, and passes the
// status through unchanged. The no-store header keeps a refusal from being cached and shown after
// the link works again.
zhttp::HttpResponse vyrnDrogonPublicPreviewErrorPage(const QString& err, int status)
{
    QByteArray page;
    page += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += QStringLiteral("<title>文件分享不可用</title>\n").toUtf8();
    page += "<style>\n"
            "body{margin:0;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;background:#f6f8fb;"
            "color:#1f2937}\n"
            "main{max-width:560px;margin:12vh auto;padding:32px;border:1px solid #d9e2ec;border-radius:8px;"
            "background:#fff}\n"
            "h1{margin:0 0 12px;font-size:22px}\n"
            "p{margin:0;color:#536171;line-height:1.7}\n"
            "</style>\n</head>\n<body>\n<main>\n<h1>";
    page += htmlEscaped(publicPreviewErrorTitle(err));
    page += "</h1>\n<p>";
    page += QStringLiteral("请返回 VYR 文件分享页面检查链接、提取码或稍后重试。").toUtf8();
    page += "</p>\n</main>\n</body>\n</html>\n";
    zhttp::HttpResponse response(status);
    response.setContentType("text/html; charset=utf-8");
    response.setBody(page);
    response.addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    return response;
}
