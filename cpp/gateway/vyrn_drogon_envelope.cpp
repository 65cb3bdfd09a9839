#include "gateway/vyrn_drogon_envelope.h"

#include <QHash>
#include <QJsonDocument>

VyrnHttpResponse vyrnDrogonJsonResponse(const QJsonObject& object, int status) {
    VyrnHttpResponse response;
    response.status = status;
    response.contentType = QStringLiteral("application/json; charset=utf-8");
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return response;
}

VyrnHttpResponse vyrnDrogonDataResponse(const QJsonObject& result, int status) {
    return vyrnDrogonJsonResponse(QJsonObject{{QStringLiteral("data"), result}}, status);
}

VyrnHttpResponse vyrnDrogonErrorResponse(const QString& errorText, int status) {
    VyrnHttpResponse response = vyrnDrogonJsonResponse(httpErrorBody(errorText, status), status);
    addRateLimitedWaitHeaders(&response, errorText, status);
    return response;
}

QList<QPair<QByteArray, QByteArray>> vyrnDrogonResponseHeaders(const VyrnHttpResponse& response) {
    QList<QPair<QByteArray, QByteArray>> headers;
    const bool typeSet = !response.contentType.isEmpty();
    for (const auto& header : response.headers) {
        if (typeSet && header.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            continue;
        headers.append(header);
    }
    return headers;
}
