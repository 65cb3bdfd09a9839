// The read operations of the audit-log routes: each needs a tenant caller holding "audit:read" (checked through
// the permission service) and reads `audit_event`, or for the diagnostics the files' crypto rows and failed crypto
// steps, of the caller's tenant only. Writes nothing.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnAuditReadService {
public:
    // Keeps the connection handle (never opens one of its own); the caller keeps it alive while this object lives.
    VyrnAuditReadService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives the service
    VyrnAuditReadService(const VyrnConfig&&, QSqlDatabase) = delete;

    // The distinct event types of the caller's tenant ({"rows", "total"}).
    QJsonObject auditEventTypes(const AuthUser& caller, QString* err, int* status);
    // One page of the tenant's system-category events matching the filter ("pageIdx" zero-based, "pageRow" 1-500).
    QJsonObject auditSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // One page of per-file crypto provider facts: the files' crypto rows, and failed crypto steps of files without one.
    QJsonObject cryptoProviderDiagnostics(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};
