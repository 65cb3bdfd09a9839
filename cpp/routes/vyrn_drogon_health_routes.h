// The routes that need no caller and no database: "/", the liveness routes "/health" and
// "/api/health", and the front proxy's error bridge, which renders a refusal of the proxy's own as the
// JSON error envelope or the download-refused page. Keeps no state.
#pragma once

#include "gateway/vyrn_drogon_registrar.h"

#include <QJsonObject>
#include <QString>

struct VyrnConfig;

// Registers the pre-routing hook, "/", "/health", "/api/health" and the error bridge, in that order,
// each for GET, HEAD, POST and OPTIONS. The error bridge goes through the declared registration.
void registerVyrnDrogonHealthStaticErrorRoutes(const VyrnConfig& config);

// Marks OPTIONS requests on the four paths so that their own handlers answer them.
void vyrnDrogonCorsMarkingAdvice(zhttp::HttpRequest& request);

void vyrnDrogonRootHandler(const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply);
void vyrnDrogonHealthMethodHandler(const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply);
void vyrnDrogonErrorBridge(const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply);

// The header value as UTF-8 text, trimmed; empty when absent.
QString vyrnDrogonHeaderTrimmed(const zhttp::HttpRequest& request, const QByteArray& name);
// The decoded URL query item ("+" stays "+"), trimmed; empty when absent.
QString vyrnDrogonQueryItem(const zhttp::HttpRequest& request, const QString& name);
// The liveness answer: data envelope, 200, no-store, nosniff, the protocol header. Without the body it
// still announces the body's length, as the answer to HEAD does.
zhttp::HttpResponse vyrnDrogonLivenessResponse(bool withBody);
// The liveness payload; while the database's volume refuses writes it also holds "writable": false and
// "storageBlocked" (code, volumeRole, requiredBytes, availableBytes, since), and the reply the header
// "X-Vyr-Storage-Writable: false". Memory only.
QJsonObject vyrnDrogonLivenessBody();
