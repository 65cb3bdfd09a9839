// User administration: not part of this build yet; every operation answers "not_implemented" (500) and touches
// nothing.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"

QJsonObject VyrnAdminService::userAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::userDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::userMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::userSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}
