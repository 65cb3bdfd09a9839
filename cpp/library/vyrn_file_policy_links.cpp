// The share set, search and update operations of the file metadata route group that are not part of this build
// yet: each answers "not_implemented" (500) and touches nothing, so the routes answer a clear code until they exist.
#include "library/vyrn_file_policy.h"

namespace
{

QJsonObject notBuilt(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return {};
}

}  // namespace

QJsonObject VyrnFilePolicyService::policySet(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notBuilt(err, status);
}

QJsonObject VyrnFilePolicyService::policySrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notBuilt(err, status);
}

QJsonObject VyrnFilePolicyService::policyMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notBuilt(err, status);
}
