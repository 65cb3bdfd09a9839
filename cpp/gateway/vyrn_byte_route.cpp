/*
 * Runs the admission of a byte request in a fixed order: the peer and mark check for the front
 * proxy, then the database object, then either the gate or a plain open. A failing step passes its
 * code and status to the refusal callback given at construction, which builds the route's own form
 * of answer. What succeeds stays in the object, so caller() and db() are meaningful only after
 * admit has returned true.
 */
#include "gateway/vyrn_byte_route.h"

#include "core/vyrn_config.h"
#include "core/vyrn_http_meta.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_request.h"
#include "gateway/vyrn_stored_bytes_headers.h"

// Config and request are kept as references, so both must outlive this object.
VyrnByteRoute::VyrnByteRoute(const VyrnConfig& config, const zhttp::HttpRequest& request, VyrnByteRefusal refusal,
                             VyrnDeclaredRequestAuthorizer authorize)
    : config_(config), request_(request), refusal_(std::move(refusal)), authorize_(authorize)
{
}

zhttp::HttpResponse VyrnByteRoute::refusal(const QString& code, int status, const char* fallback) const
{
    return refusal_(code.isEmpty() ? QString::fromLatin1(fallback) : code, status);
}

bool VyrnByteRoute::admit(const VyrnByteRule& rule, zhttp::HttpResponse* answer)
{
    if (rule.caller == VyrnByteCaller::FrontProxy) {
        // Only the proxy's own connections reach these routes: they trust the proxy's headers.
        const bool trusted = vyrnDrogonIsTrustedInternalPeer(request_.peerAddress(), config_.nodeAuth.trustedProxyIps);
        const QString transport = vyrnDrogonHeaderText(request_, "X-Vyr-Auth-Transport").trimmed();
        const bool marked =
            !rule.transport || transport.compare(QLatin1String(rule.transport), Qt::CaseInsensitive) == 0;
        if (!trusted || !marked) {
            *answer = refusal(QStringLiteral("permission_denied"), 403);
            return false;
        }
    }
    // db_ stays empty on this path, so db() then returns a default-constructed, invalid
    // QSqlDatabase.
    if (!rule.connection)
        return true;
    // The request's connection is set up before the gate opens its own, and opened only once the caller is admitted.
    db_.emplace(config_);
    // status starts at 500, so a gate that fails without setting it is answered as a server error.
    QString err;
    int status = 500;
    if (rule.caller == VyrnByteCaller::Session || rule.caller == VyrnByteCaller::SessionOrDownloadCookie) {
        // Without a cookie reader the cookie never stands in: the plain gate, then the connection.
        std::function<QByteArray()> cookieHeader;
        if (rule.caller == VyrnByteCaller::SessionOrDownloadCookie)
            cookieHeader = [this] { return request_.cookieHeader(); };
        if (!authorizeDownloadAndOpenDb(config_, vyrnDrogonRequestMeta(request_), cookieHeader, &caller_, &*db_, &err,
                                        &status, authorize_)) {
            *answer = refusal(err, status, "unauthorized");
            return false;
        }
        return true;
    }
    // Reached for Anyone and FrontProxy, which have no session: caller_ keeps its default value.
    if (!db_->open(&err)) {
        *answer = refusal(err, 500);
        return false;
    }
    return true;
}

bool VyrnByteRoute::admit(const VyrnByteRule& rule, zhttp::ReplyCallback& reply)
{
    zhttp::HttpResponse refused;
    if (admit(rule, &refused))
        return true;
    // The refusal has been sent once this returns false, so the route must stop without replying
    // again.
    reply(std::move(refused));
    return false;
}

zhttp::HttpResponse byteRouteJsonRefusal(const QString& code, int status)
{
    zhttp::HttpResponse response = vyrnDrogonToResponse(vyrnDrogonErrorResponse(code, status));
    addStoredBytesHeaders(&response);
    return response;
}
