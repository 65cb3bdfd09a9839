// JSON reply envelopes of the API ({"data": ...} and the error forms) as neutral reply values.
// A storage refusal recorded on the same thread turns into the storage form of the error envelope.
#pragma once

#include "core/vyrn_http_reply.h"
#include "core/vyrn_storage_error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>


// Status, "application/json; charset=utf-8", compact JSON body, no extra headers.
VyrnHttpResponse vyrnDrogonJsonResponse(const QJsonObject& object, int status);
VyrnHttpResponse vyrnDrogonDataResponse(const QJsonObject& result, int status);
// Never changes the status; see httpErrorBody for the body.
VyrnHttpResponse vyrnDrogonErrorResponse(const QString& errorText, int status);

// The headers a transport adds when it sends a neutral reply: every extra header, except a
// "Content-Type" one (any case) when the reply names its content type itself.
QList<QPair<QByteArray, QByteArray>> vyrnDrogonResponseHeaders(const VyrnHttpResponse& response);
