// The node's mutual-TLS identity with its rotation, and the web TLS identity: not part of this build yet; every
// operation answers "not_implemented" (500) and touches nothing.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"

QJsonObject VyrnAdminService::nodeMtlsRead(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityPrepare(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityActivate(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityFinalize(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityCancel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::nodeMtlsIdentityRollback(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::webTlsRead(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::webTlsImport(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}

QJsonObject VyrnAdminService::webTlsEnable(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return adminNotImplemented(err, status);
}
