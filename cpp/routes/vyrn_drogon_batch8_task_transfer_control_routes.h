// The transfer-control route file: the outbound and inbound transfer routes of the task service and the
// policy-rule routes, registered through five route helpers that fix each route's methods, body rule, service and
// audit records.
#pragma once

#include "audit/vyrn_audit.h"

#include <QJsonObject>
#include <QString>

struct AuthUser;
struct VyrnConfig;

// The extra audit event a task route writes after its operation.
enum class Batch8AuditKind { None = 0, SendAck = 1, SendAdd = 2, SendCloneDeliveries = 3, TaskCancel = 4, TaskRetry = 5 };

// The extra event of a task route for this request; an empty eventType when the kind writes none for it.
// `clientIp` is the request's client address; `err` the operation's whole error text (empty on success).
AuditEvent batch8TaskAuditEvent(const VyrnConfig& config, Batch8AuditKind kind, const AuthUser& caller,
                                const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                                const QString& err);
// The "policy.preview" event of a successful preview (empty eventType after a failure).
AuditEvent batch8PolicyPreviewAuditEvent(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                                         const QJsonObject& result, const QString& err);

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonBatch8TaskTransferControlRoutes(const VyrnConfig& config);
