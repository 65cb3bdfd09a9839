// The audit events the transfer operations of the task service record beside the user-operation audit: which
// event a send, an acknowledgement, a clone of deliveries, a cancel or a retry records, built from the request
// body and the operation's result, and their write on a connection of their own. Writes only audit_event.
#pragma once

#include "audit/vyrn_audit.h"

#include <QJsonObject>
#include <QString>

struct AuthUser;
struct VyrnConfig;

// The transfer operation whose extra event is recorded.
enum class VyrnTaskAuditKind { None = 0, SendAck = 1, SendAdd = 2, SendCloneDeliveries = 3, TaskCancel = 4, TaskRetry = 5 };

// The extra event of a transfer operation for this request; an empty eventType when the kind writes none for it
// (an acknowledgement writes one only once its file is done, or when it failed). `clientIp` is the request's
// client address; `err` the operation's whole error text (empty on success).
AuditEvent taskTransferAuditEvent(const VyrnConfig& config, VyrnTaskAuditKind kind, const AuthUser& caller,
                                  const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                                  const QString& err);
// Writes that event, if any, after the request's transaction has ended (auditBestEffort); never fails the request.
void recordTaskTransferAudit(const VyrnConfig& config, VyrnTaskAuditKind kind, const AuthUser& caller,
                             const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                             const QString& err);
