/*
 * Builds JSON replies by taking what the neutral builders return and replacing only the content
 * type, so status and body stay as those builders made them. Separately, it filters the extra
 * headers of any neutral reply for the transport, keeping their order.
 */
#include "gateway/vyrn_drogon_envelope.h"

#include <QHash>

namespace {

// The API's envelopes are the neutral replies with the character set named.
VyrnHttpResponse withCharset(VyrnHttpResponse response) {
    response.contentType = QStringLiteral("application/json; charset=utf-8");
    return response;
}

}  // namespace

VyrnHttpResponse vyrnDrogonJsonResponse(const QJsonObject& object, int status) {
    return withCharset(httpJsonResponse(object, status));
}

VyrnHttpResponse vyrnDrogonDataResponse(const QJsonObject& result, int status) {
    return withCharset(httpDataResponse(result, status));
}

VyrnHttpResponse vyrnDrogonErrorResponse(const QString& errorText, int status) {
    return withCharset(httpErrorResponse(errorText, status));
}

QList<QPair<QByteArray, QByteArray>> vyrnDrogonResponseHeaders(const VyrnHttpResponse& response) {
    QList<QPair<QByteArray, QByteArray>> headers;
    const bool typeSet = !response.contentType.isEmpty();
    for (const auto& header : response.headers) {
        // Without this skip, a reply with its own type could go out with two Content-Type headers.
        if (typeSet && header.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            continue;
        headers.append(header);
    }
    return headers;
}
