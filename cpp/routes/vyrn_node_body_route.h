// The road of a body route that a peer node calls over mutual TLS: the JSON body first (a malformed one is refused
// before the database or the peer is looked at), the request's connection, the peer's identity, then one service
// operation with the peer's node id and one JSON reply. No user gate and no user-operation audit: the operation
// applies its own rules to the peer.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "xfer/vyrn_node_auth.h"

#include <QJsonObject>
#include <QString>

// Operation: QJsonObject (Service::*)(const QString& peerNodeId, const QJsonObject& body, QString* err,
// int* status) [const]. The service is built per request from (const VyrnConfig&, QSqlDatabase).
template <typename Service, typename Operation>
void vyrnAnswerNodeBodyRoute(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                             VyrnDrogonCallback& reply, Operation operation)
{
    QString err;
    const QJsonObject body = vyrnDrogonRequestJson(*request, &err);
    if (!err.isEmpty()) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
        return;
    }
    VyrnDb db(config);
    if (!db.open(&err)) {
        const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(refusal.error, refusal.status)));
        return;
    }
    const VyrnNodeAuthResult peer = authenticateNodeRequest(vyrnDrogonNodeClientIdentity(*request), config);
    if (!peer.error.isEmpty()) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(peer.error, peer.status)));
        return;
    }
    int status = 200;
    QJsonObject result;
    {
        Service service(config, db.database());
        result = (service.*operation)(peer.peerNodeId, body, &err, &status);
    }
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}
