// The seam between the HTTP layer's request and response objects and the transport-neutral values
// the rest of the gateway works with. Everything here only converts: the rules themselves (client
// address, request identity, body readers, envelopes) live in vyrn_drogon_request and
// vyrn_drogon_envelope and are tested there.
#pragma once

#include "core/vyrn_http_meta.h"
#include "core/vyrn_http_reply.h"
#include "gateway/vyrn_drogon_request.h"
#include "http/http_message.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrlQuery>

// What the neutral readers need of one request; header and body bytes are shared, not copied.
VyrnDrogonRequestInput vyrnDrogonRequestInput(const zhttp::HttpRequest& request);

QByteArray vyrnDrogonHeaderBytes(const zhttp::HttpRequest& request, const QByteArray& name);
QString vyrnDrogonHeaderText(const zhttp::HttpRequest& request, const QByteArray& name);
QString vyrnDrogonClientIp(const zhttp::HttpRequest& request);

VyrnHttpRequestMeta vyrnDrogonRequestMeta(const zhttp::HttpRequest& request);
VyrnNodeClientIdentity vyrnDrogonNodeClientIdentity(const zhttp::HttpRequest& request);
VyrnHttpRequest vyrnDrogonHttpRequest(const zhttp::HttpRequest& request);

QJsonObject vyrnDrogonParseRequiredJsonBody(const zhttp::HttpRequest& request, QString* error);
QJsonObject vyrnDrogonParseJsonBodyLenient(const zhttp::HttpRequest& request);
QJsonObject vyrnDrogonRequestJson(const zhttp::HttpRequest& request, QString* error);
// The request's raw query decoded as UTF-8, a "+" read as a blank and "%2B" as a plus sign.
QUrlQuery requestUrlQuery(const zhttp::HttpRequest& request);

// The neutral reply as the HTTP layer sends it: status, content type when set, body, then the extra
// headers (a "Content-Type" header only when the reply names no content type itself).
zhttp::HttpResponse vyrnDrogonToResponse(const VyrnHttpResponse& response);
