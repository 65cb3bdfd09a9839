#include "routes/vyrn_drogon_health_routes.h"

#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_storage_error.h"
#include "gateway/vyrn_download_denied_page.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "modules/vyrn_health.h"

#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

namespace {

constexpr char kErrorBridgePath[] = "/internal/nginx/v1/errors/file-channel";
constexpr char kHealthAllow[] = "GET, HEAD, OPTIONS";

const VyrnDrogonMethods& allFourMethods()
{
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get, zhttp::HttpMethod::Head, zhttp::HttpMethod::Post,
                                           zhttp::HttpMethod::Options};
    return methods;
}

void registerDirect(const QString& path, zhttp::HttpHandler handler)
{
    QString err;
    if (!vyrnDrogonHttpApp().registerHandler(path, std::move(handler), allFourMethods(), &err))
        qFatal("drogon route registration failed path=%s err=%s", qUtf8Printable(path), qUtf8Printable(err));
}

QString codeOf(const QString& errorText)
{
    const qsizetype colon = errorText.indexOf(QLatin1Char(':'));
    return colon < 0 ? errorText : errorText.left(colon);
}

// The refusal status to answer with: only 400..599 pass, anything else (2xx and 3xx included) is 403.
int bridgeStatus(const QString& statusText)
{
    bool ok = false;
    const int status = statusText.toInt(&ok, 10);
    if (!ok || status < 400 || status > 599)
        return 403;
    return status;
}

StorageError bridgeStorageError(const zhttp::HttpRequest& request, const QString& err)
{
    StorageError error;
    error.code = codeOf(err);
    error.message = storageErrorUserMessage(error.code);
    error.volumeRole = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Storage-Volume-Role");
    error.requiredBytes = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Storage-Required-Bytes").toLongLong();
    error.availableBytes = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Storage-Available-Bytes").toLongLong();
    // The auth sub-request replies write "true" or "false"; only an explicit no is not retryable.
    const QString retryable = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Storage-Retryable");
    error.retryable = !(retryable == QLatin1String("false") || retryable == QLatin1String("0"));
    error.retryAfterSeconds = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Storage-Retry-After").toInt();
    return error;
}

// The error envelope both bridges answer a JSON client with: a storage refusal carries the members the auth
// sub-request named in its X-Vyr-Storage-* headers. Recorded on this thread, consumed by the envelope on the same
// thread.
zhttp::HttpResponse bridgeJsonRefusal(const zhttp::HttpRequest& request, const QString& err, const QString& shown,
                                      int status)
{
    if (status == 507 || isStorageErrorCode(err))
        recordStorageError(bridgeStorageError(request, err));
    return vyrnDrogonToResponse(vyrnDrogonErrorResponse(shown, status));
}

// The refusal as a header value: a code that came in the query string may carry decoded control characters, and a
// value with them would not be sent at all.
QByteArray headerSafe(const QString& text)
{
    QByteArray value = text.toUtf8();
    value.removeIf([](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return value;
}

}  // namespace

QString vyrnDrogonHeaderTrimmed(const zhttp::HttpRequest& request, const QByteArray& name)
{
    return vyrnDrogonHeaderText(request, name).trimmed();
}

QString vyrnDrogonQueryItem(const zhttp::HttpRequest& request, const QString& name)
{
    const QUrlQuery query(QString::fromUtf8(request.query()));
    return query.queryItemValue(name, QUrl::FullyDecoded).trimmed();
}

QJsonObject vyrnDrogonLivenessBody()
{
    QJsonObject payload = vyrnLivenessPayload();
    // Alive but unable to write: still 200 (restarting the process frees no space), with the refusal that writes
    // get now, so that a probe or an operator sees it before a user does; a volume already below the floor counts
    // before the first write meets it.
    if (const std::optional<DatabaseWriteBlock> block = databaseLivenessBlock()) {
        payload.insert(QStringLiteral("writable"), false);
        payload.insert(QStringLiteral("storageBlocked"),
                       QJsonObject{{QStringLiteral("code"), QStringLiteral("storage_metadata_unavailable")},
                                   {QStringLiteral("volumeRole"), QStringLiteral("database")},
                                   {QStringLiteral("requiredBytes"), block->requiredBytes},
                                   {QStringLiteral("availableBytes"), block->availableBytes},
                                   {QStringLiteral("since"), block->sinceEpochSeconds}});
    }
    return payload;
}

zhttp::HttpResponse vyrnDrogonLivenessResponse(bool withBody)
{
    const QJsonObject payload = vyrnDrogonLivenessBody();
    zhttp::HttpResponse response = vyrnDrogonToResponse(vyrnDrogonDataResponse(payload, 200));
    if (payload.contains(QStringLiteral("writable")))
        response.addHeader("X-Vyr-Storage-Writable", "false");
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Vyr-Liveness-Protocol", "vyr-liveness-v2");
    if (!withBody) {
        response.addHeader("Content-Length", QByteArray::number(response.body().size()));
        response.setBody(QByteArray());
    }
    return response;
}

void vyrnDrogonCorsMarkingAdvice(zhttp::HttpRequest& request)
{
    if (request.method() != "OPTIONS")
        return;
    const QByteArray& path = request.path();
    if (path == "/" || path == "/health" || path == "/api/health" || path == kErrorBridgePath)
        request.setAttribute(QString::fromLatin1(zhttp::kCustomCorsHandlingAttribute), true);
}

void vyrnDrogonRootHandler(const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply)
{
    zhttp::HttpResponse response(200);
    response.setContentType("application/x-zerosize");
    reply(std::move(response));
}

void vyrnDrogonHealthMethodHandler(const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    const QByteArray& method = request->method();
    if (method == "GET") {
        reply(vyrnDrogonLivenessResponse(true));
        return;
    }
    if (method == "HEAD") {
        reply(vyrnDrogonLivenessResponse(false));
        return;
    }
    if (method == "OPTIONS") {
        zhttp::HttpResponse response(204);
        response.addHeader("Allow", kHealthAllow);
        response.addHeader("Cache-Control", "no-store");
        reply(std::move(response));
        return;
    }
    zhttp::HttpResponse response =
        vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("method_not_allowed"), 405));
    response.addHeader("Allow", kHealthAllow);
    response.addHeader("Cache-Control", "no-store");
    reply(std::move(response));
}

void vyrnDrogonErrorBridge(const VyrnDrogonRequestPtr& requestPtr, VyrnDrogonCallback&& reply)
{
    const zhttp::HttpRequest& request = *requestPtr;
    QString err = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Error");
    if (err.isEmpty())
        err = vyrnDrogonQueryItem(request, QStringLiteral("err"));
    QString statusText = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Status");
    if (statusText.isEmpty())
        statusText = vyrnDrogonQueryItem(request, QStringLiteral("status"));
    const QString format = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Response-Format");
    const int status = bridgeStatus(statusText);
    // The page and the headers below show the refusal to the client: never a server path.
    const QString shown = err.isEmpty() ? QStringLiteral("forbidden") : withoutServerPaths(err);

    if (format == QLatin1String("json")) {
        zhttp::HttpResponse response = bridgeJsonRefusal(request, err, shown, status);
        response.setHeader("X-Vyr-Error", headerSafe(shown));
        reply(std::move(response));
        return;
    }

    // A download refusal names itself to scripts in X-Vyr-Error, a "not ready yet" or closed one with its cause and
    // whether asking again helps. The front says which form its client asked for ("download-json" or "page", from
    // the client's Accept); a caller that does not say is answered by its own Accept header. Browsers keep the page.
    const bool wantsJson = format == QLatin1String("download-json") ||
                           (format != QLatin1String("page") && downloadRefusalWantsJson(request.header("Accept")));
    if (wantsJson && (status == 507 || isStorageErrorCode(err)))
        recordStorageError(bridgeStorageError(request, err));
    zhttp::HttpResponse response = downloadRefusalResponse(shown, status, wantsJson);
    if (status == 429) {
        const QString retryAfter = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Rate-Limit-Retry-After");
        if (!retryAfter.isEmpty())
            response.setHeader("Retry-After", retryAfter.toUtf8());
        const QString retryAfterMs = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Rate-Limit-Retry-After-Ms");
        if (!retryAfterMs.isEmpty())
            response.setHeader("X-Vyr-Rate-Limit-Retry-After-Ms", retryAfterMs.toUtf8());
        const QString reason = vyrnDrogonHeaderTrimmed(request, "X-Vyr-Rate-Limit-Reason");
        if (reason == QLatin1String("active_lease") || reason == QLatin1String("administrator_schedule"))
            response.setHeader("X-Vyr-Rate-Limit-Reason", reason.toUtf8());
    }
    reply(std::move(response));
}

void registerVyrnDrogonHealthStaticErrorRoutes(const VyrnConfig& config)
{
    vyrnDrogonHttpApp().addPreRoutingHook(vyrnDrogonCorsMarkingAdvice);
    registerDirect(QStringLiteral("/"), vyrnDrogonRootHandler);
    registerDirect(QStringLiteral("/health"), vyrnDrogonHealthMethodHandler);
    registerDirect(QStringLiteral("/api/health"), vyrnDrogonHealthMethodHandler);
    // The bridge renders whatever refusal its headers name, so only the front proxy may call it.
    const QStringList trustedProxyIps = config.nodeAuth.trustedProxyIps;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(kErrorBridgePath),
        [trustedProxyIps](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            if (!vyrnDrogonIsTrustedInternalPeer(request->peerAddress(), trustedProxyIps)) {
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("permission_denied"), 403)));
                return;
            }
            vyrnDrogonErrorBridge(request, std::move(reply));
        },
        allFourMethods());
}
