#include "policy/vyrn_access_policy.h"

#include "core/vyrn_common.h"

// The rule store of the policy-rule routes is not part of this build: every operation refuses with
// "not_implemented" rather than answer an empty catalogue or a decision no rule produced.

namespace {

QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

}  // namespace

QJsonObject VyrnPolicyService::policyCatalog(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policySrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyEnable(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyPreview(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnPolicyService::policyReorder(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
