// Peer nodes, the destination-node list and the target-node directory: not part of this build yet; every
// operation answers "not_implemented" (500) and touches nothing.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"

QJsonObject VyrnAdminService::nodeAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeRetirePreviousCertificate(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::destinationNodeSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::targetNodeDirectoryUserSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}
