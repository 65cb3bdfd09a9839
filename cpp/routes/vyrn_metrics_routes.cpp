/*
 * Answers GET on the metrics path with the process's metrics text when the caller's bearer token
 * matches. Registration hashes the configured token once and the handler captures that digest, so
 * requests are judged against the token as it stood at registration. A request meets the
 * configured check first, then the token check, and the text is built after both have passed.
 */
#include "routes/vyrn_metrics_routes.h"

#include "core/vyrn_config.h"
#include "core/vyrn_metrics.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>

namespace
{

QByteArray digestOf(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Compares digests, never the texts, so neither the time taken nor an early exit tells how much of a guess was
// right, whatever its length.
bool presentsToken(const zhttp::HttpRequest& request, const QByteArray& expectedDigest)
{
    const QByteArray header = request.header("Authorization").trimmed();
    // The literal is lower case because the header's prefix is lowered before the comparison;
    // sizeof counts the closing NUL, so the length is 8 - 1 = 7.
    constexpr char kScheme[] = "bearer ";
    const qsizetype schemeLength = qsizetype(sizeof kScheme - 1);
    if (header.size() <= schemeLength || header.left(schemeLength).toLower() != kScheme)
        return false;
    const QByteArray presented = digestOf(header.mid(schemeLength).trimmed());
    // The length comes from the expected digest: an empty one would compare zero bytes and match
    // everything, so the handler must rule that case out first.
    return CRYPTO_memcmp(presented.constData(), expectedDigest.constData(), size_t(expectedDigest.size())) == 0;
}

zhttp::HttpResponse refusal(const char* code, int status)
{
    zhttp::HttpResponse response = vyrnDrogonToResponse(vyrnDrogonErrorResponse(QString::fromLatin1(code), status));
    response.addHeader("Cache-Control", "no-store");
    return response;
}

} // namespace

void registerVyrnMetricsRoute(const VyrnConfig& config)
{
    // An empty token stays an empty array instead of being hashed, since SHA-256 of nothing is
    // still 32 bytes and would hide the unset state.
    const QByteArray expected = config.web.metricsToken.isEmpty() ? QByteArray()
                                                                   : digestOf(config.web.metricsToken.toUtf8());
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/metrics"),
        [expected](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            if (expected.isEmpty()) {
                reply(refusal("not_found", 404));
                return;
            }
            if (!presentsToken(*request, expected)) {
                zhttp::HttpResponse response = refusal("unauthorized", 401);
                response.addHeader("WWW-Authenticate", "Bearer realm=\"metrics\"");
                reply(std::move(response));
                return;
            }
            zhttp::HttpResponse response(200);
            response.setContentType("text/plain; version=0.0.4; charset=utf-8");
            response.addHeader("Cache-Control", "no-store");
            const std::string text = vyrnMetricsText();
            response.setBody(QByteArray(text.data(), qsizetype(text.size())));
            reply(std::move(response));
        },
        vyrnDrogonGetMethods());
}
