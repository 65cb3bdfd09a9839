// The "policy.preview" audit event a successful preview of the policy rules records beside the user-operation
// audit, and its write on a connection of its own. Writes only audit_event.
#pragma once

#include "audit/vyrn_audit.h"

#include <QJsonObject>
#include <QString>

struct AuthUser;
struct VyrnConfig;

// The event of a preview: an empty eventType after a failure; a deny or an audit-only rule is a warning.
AuditEvent policyPreviewAuditEvent(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                                   const QJsonObject& result, const QString& err);
// Writes that event, if any, after the request's transaction has ended (auditBestEffort); never fails the request.
void recordPolicyPreviewAudit(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                              const QJsonObject& result, const QString& err);
