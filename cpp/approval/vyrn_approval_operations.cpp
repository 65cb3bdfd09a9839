// The approval route operations whose workflows (decisions and dynamic actions) are not part of this build: each
// answers 500 "not_implemented" and touches nothing, never a made-up success.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"

namespace {

QJsonObject notImplemented(const char* operation, const QJsonObject& body, QString* err, int* status)
{
    const VyrnApprovalService::Hooks hooks = VyrnApprovalService::hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QLatin1String(operation), body, err, status);
    approval_sql::fail(err, status, QStringLiteral("not_implemented"), 500);
    return QJsonObject();
}

}  // namespace

QJsonObject VyrnApprovalService::approvalApprove(const AuthUser&, const QJsonObject& body, QString* err, int* status)
{
    return notImplemented("approvalApprove", body, err, status);
}

QJsonObject VyrnApprovalService::approvalReject(const AuthUser&, const QJsonObject& body, QString* err, int* status)
{
    return notImplemented("approvalReject", body, err, status);
}

QJsonObject VyrnApprovalService::approvalCancel(const AuthUser&, const QJsonObject& body, QString* err, int* status)
{
    return notImplemented("approvalCancel", body, err, status);
}

QJsonObject VyrnApprovalService::approvalRouteAction(const AuthUser&, const QJsonObject& body, QString* err, int* status)
{
    return notImplemented("approvalRouteAction", body, err, status);
}
