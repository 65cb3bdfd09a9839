// What the request guard knows about one HTTP request, independent of the transport: the
// authentication gate and the services read this, never the transport's own request type.
#pragma once

#include <QByteArray>
#include <QString>

struct VyrnHttpRequestMeta {
    QString path;             // request path without the query
    QString method;           // the front proxy's original method when it forwarded one
    QString originalUri;      // the front proxy's X-Original-URI as received; empty when absent
    QByteArray authorization; // the Authorization header value as received
    QByteArray sessionTokenHash; // without an Authorization value: the session of a redeemed download ticket
    QString clientIp;         // the client's address as seen by (or forwarded to) the server
    QString requestIdentity;  // the request's identity for auditing and idempotency
    QByteArray body;          // the request body
};
