/*
 * Decides from the caller's plane, role, tenant and corp which tenant a call may work on. The
 * scope functions build on the small predicates: they refuse with an error and status, or fill the
 * scope and return true. The tenant id is always the caller's own or, for a platform
 * administrator, 0; the body can only repeat the caller's corp. Nothing is stored between calls.
 */
#include "org/vyrn_tenant_scope.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

bool isPlatformAdmin(const VyrnConfig& config, const AuthUser& caller)
{
    return config.tenant.mode == QLatin1String("multi") && caller.plane == QLatin1String("platform") &&
           caller.role == QLatin1String("admin");
}

bool isTenantUser(const AuthUser& caller)
{
    return caller.plane == QLatin1String("tenant") && caller.tenantId > 0 && !caller.corpId.isEmpty();
}

bool isTenantAdmin(const AuthUser& caller)
{
    return isTenantUser(caller) && caller.role == QLatin1String("admin");
}

bool makePublicExtractActor(qint64 tenantId, const QString& corpId, AuthUser* out, QString* err, int* status)
{
    if (status)
        *status = 200;
    // Both values are required, since the actor made here has user id 0 and is tied to its tenant
    // by them alone.
    if (tenantId <= 0 || corpId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_public_grant_context"), 403);
    if (out) {
        out->tenantId = tenantId;
        out->userId = 0;
        out->corpId = corpId;
        out->username = QStringLiteral("public-extract");
        out->role = QStringLiteral("public");
        out->plane = QStringLiteral("public");
        out->status = 0;
    }
    return true;
}

bool platformAdminScope(const VyrnConfig& config, const AuthUser& caller, VyrnTenantScope* out, QString* err,
                        int* status)
{
    if (status)
        *status = 200;
    if (!isPlatformAdmin(config, caller))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (out) {
        out->actor = caller;
        out->kind = QStringLiteral("platform");
        // A platform scope names no tenant: the corp is empty and the tenant id 0, even if out was
        // used before.
        out->corpId.clear();
        out->tenantId = 0;
    }
    return true;
}

bool tenantScopeFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                         VyrnTenantScope* out, QString* err, int* status)
{
    if (status)
        *status = 200;
    // Tested before isTenantUser, which would refuse a public actor too, but as missing_tenant_id.
    if (caller.plane == QLatin1String("public"))
        return refuse(err, status, QStringLiteral("public_actor_forbidden"), 403);
    if (!isTenantUser(caller))
        return refuse(err, status, QStringLiteral("missing_tenant_id"), 403);
    // Strings are trimmed and numbers cut toward zero; any other type (null included) means "not given".
    const QString corpId = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId);
    if (corpId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    // On a single-tenant node even a caller repeating their own corp is refused if it is not the
    // configured one.
    if (config.tenant.mode == QLatin1String("single") && corpId != config.tenant.corpId)
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    if (corpId != caller.corpId)
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    if (out) {
        out->actor = caller;
        out->kind = QStringLiteral("tenant");
        out->corpId = corpId;
        out->tenantId = caller.tenantId;
    }
    return true;
}

bool tenantAdminScopeFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                              VyrnTenantScope* out, QString* err, int* status)
{
    if (!tenantScopeFromBody(config, caller, body, out, err, status))
        return false;
    // The scope is already filled when the role is tested, so out may hold values although the
    // answer is false.
    if (caller.role != QLatin1String("admin"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}
