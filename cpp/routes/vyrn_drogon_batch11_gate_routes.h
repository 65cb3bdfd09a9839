// The front proxy's auth sub-request routes (registered by registerVyrnDrogonBatch11GateRoutes) and their refusal.
#pragma once

#include "audit/vyrn_audit.h"
#include "core/vyrn_http_reply.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

// The refusal of an auth sub-request: {"err": code} (the text before the first ':', "forbidden" when empty),
// X-Vyr-Error, X-Vyr-Status (the status as given) and the decision's headers. In auth-request mode the reply
// status becomes 401 for 507 or a storage code, 500 for 503, else 403. A failure of 500 or above that was the
// database's volume refusing a write is answered as that refusal (507 "storage_metadata_unavailable" with the
// storage headers), see vyrn_database_storage.h.
VyrnHttpResponse fileChannelAuthErrorReply(const QString& errorText, int status,
                                           const QList<QPair<QByteArray, QByteArray>>& headers, bool authRequestMode);

struct FileChannelAuthResult;
// The proxy's answer to a decision: a status from 200 to 299 goes out with the decision's headers in the order
// the decision added them and no body; any other status becomes fileChannelAuthErrorReply of its code, status
// and headers. The granted file's name goes out where the decision handed it over, as X-Vyr-Filename (RFC 8187
// attribute characters) and X-Vyr-Filename-Ascii (the plain ASCII stand-in).
VyrnHttpResponse fileChannelDecisionReply(const FileChannelAuthResult& decision, bool authRequestMode);

struct VyrnConfig;

// Which record the node-authenticated transfer request handler writes.
enum Batch11XferAuditKind { Batch11XferAuditRequest = 0, Batch11XferAuditAcknowledgement = 1 };

// The audit record of one node transfer request or acknowledgement, for success and failure alike ("failed" =
// err is set): "xfer.request"/"xfer.request.failure" with the sender's user, source node (the peer when the body
// names none) and addresses, or "xfer.ack"/"xfer.failure" from this node to the peer. Body and result members
// that are not JSON strings count as absent.
AuditEvent batch11TransferAuditEvent(const VyrnConfig& config, Batch11XferAuditKind kind, const QString& peerNodeId,
                                     const QString& sourceIp, const QJsonObject& body, const QJsonObject& result,
                                     const QString& err);

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonBatch11GateRoutes(const VyrnConfig& config);
