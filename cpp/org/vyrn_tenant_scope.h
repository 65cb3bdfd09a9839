// The caller's reach: which enterprise and tenant one call may work on, and the small questions services ask
// about a caller (platform administrator, enterprise account, enterprise administrator). Pure functions of the
// configuration, the caller and the request body; no database, no logging.
#pragma once

#include "core/vyrn_common.h"

#include <QJsonObject>
#include <QString>

struct VyrnConfig;

// The resolved scope of one call. Read corpId and tenantId only after a scope function answered true.
struct VyrnTenantScope {
    AuthUser actor;
    QString kind;  // "tenant" or "platform"; empty until filled
    QString corpId;
    qint64 tenantId = 0;
};

// A platform administrator exists only on a multi-tenant node: plane "platform" and account role "admin".
bool isPlatformAdmin(const VyrnConfig& config, const AuthUser& caller);
bool isTenantUser(const AuthUser& caller);
bool isTenantAdmin(const AuthUser& caller);

// Every function below sets *status to 200 first and leaves it there on success; outputs may be null.

// The caller object of an anonymous extract link; "missing_public_grant_context" (403) without tenant or corp.
bool makePublicExtractActor(qint64 tenantId, const QString& corpId, AuthUser* out, QString* err, int* status);
// "permission_denied" (403) unless the caller is the platform administrator.
bool platformAdminScope(const VyrnConfig& config, const AuthUser& caller, VyrnTenantScope* out, QString* err,
                        int* status);
// The caller's own enterprise; a body corpId may only repeat it. "public_actor_forbidden" (403),
// "missing_tenant_id" (403), "missing_corp_id" (400), "forbidden" (403).
bool tenantScopeFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                         VyrnTenantScope* out, QString* err, int* status);
// tenantScopeFromBody, then "permission_denied" (403) unless the account role is "admin".
bool tenantAdminScopeFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                              VyrnTenantScope* out, QString* err, int* status);
