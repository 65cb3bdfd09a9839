// The tenant scope every approval route starts from, and the administrator check of policy changes and of an
// administrator's actions on other users' requests. Neither touches the database.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

#include "core/vyrn_error_kit.h"
#include "org/vyrn_tenant_scope.h"

bool VyrnApprovalService::resolveApprovalScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                               qint64* tenantId, QString* err, int* status) const
{
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, caller, body, &scope, err, status))
        return false;
    if (corpId)
        *corpId = scope.corpId;
    if (tenantId)
        *tenantId = scope.tenantId;
    return true;
}

bool VyrnApprovalService::requireApprovalAdmin(const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                               QString* err, int* status) const
{
    QJsonObject body;
    body.insert(QStringLiteral("corpId"), corpId);
    VyrnTenantScope scope;
    if (!tenantAdminScopeFromBody(config, caller, body, &scope, err, status))
        return false;
    if (scope.tenantId != tenantId)
        return refuse(err, status, QStringLiteral("missing_tenant_id"), 403);
    return true;
}
