// Turns what the transport knows of one request into the values the server works with: the
// request metadata of the gate and the audits, the framework-neutral request of the front-proxy
// handlers, the peer-node identity, the client address and the JSON body. Stateless; no I/O.
#pragma once

#include "core/vyrn_http_meta.h"
#include "core/vyrn_http_reply.h"
#include "xfer/vyrn_node_auth.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// What these functions read of a transport request. The HTTP layer's adapter fills one per request
// (bodies and header values are implicitly shared, so the derived values copy nothing big).
struct VyrnDrogonRequestInput {
    QString method;     // as received
    QString path;       // percent-decoded, without the query
    QByteArray query;   // raw query string, without '?'
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as received
    QString peerAddress;        // the connection's peer address as text
    QString tlsPeerFingerprint; // "AA:BB:..." of a verified client certificate; empty otherwise
    QByteArray body;

    // The first header whose name matches ignoring ASCII case; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

QByteArray vyrnDrogonHeaderBytes(const VyrnDrogonRequestInput& request, const QByteArray& name);
QString vyrnDrogonHeaderText(const VyrnDrogonRequestInput& request, const QByteArray& name);

// The peer address; for a peer on 127.0.0.1 or ::1 (the front proxy) a parsable X-Real-IP instead;
// "unknown" when empty. X-Forwarded-For is never used.
QString vyrnDrogonClientIp(const VyrnDrogonRequestInput& request);

// The front proxy's auth sub-request paths ("/internal/nginx/v1/auth/...").
bool vyrnDrogonIsInternalAuthPath(const QString& path);
// Whether a connection from peerAddress may use the front proxy's internal routes ("/internal/nginx/v1/..."):
// a loopback address (IPv4-mapped included), or one of trustedProxyIps (each entry trimmed and parsed as an
// address; entries that do not parse are skipped). Those routes trust headers any client could send (the
// transport marker, X-Original-URI, the lease ids), so only the proxy's own connections may reach them.
bool vyrnDrogonIsTrustedInternalPeer(const QString& peerAddress, const QStringList& trustedProxyIps);
// X-Original-URI and X-Original-Method are read only on the auth sub-request paths; elsewhere the method is the
// request's own and the original URI is empty.
VyrnHttpRequestMeta vyrnDrogonRequestMeta(const VyrnDrogonRequestInput& request);
VyrnNodeClientIdentity vyrnDrogonNodeClientIdentity(const VyrnDrogonRequestInput& request);
VyrnHttpRequest vyrnDrogonHttpRequest(const VyrnDrogonRequestInput& request);

// The body must be a JSON object; anything else (the empty body included) is "bad_json".
QJsonObject vyrnDrogonParseRequiredJsonBody(const VyrnDrogonRequestInput& request, QString* error);
// Any body that is not a JSON object gives an empty object, never an error.
QJsonObject vyrnDrogonParseJsonBodyLenient(const VyrnDrogonRequestInput& request);
// Optional body object (blank gives {}), then URL query items fill keys the body lacks; the first
// of a repeated query key wins. "bad_json" for a non-blank body that is not an object.
QJsonObject vyrnDrogonRequestJson(const VyrnDrogonRequestInput& request, QString* error);
