/*
 * Answers each administration operation through one shared helper that fills in the error and
 * status and returns an empty object. The caller, body and side arguments are ignored, and the
 * stored configuration and connection are not used by the operations.
 */
#include "org/vyrn_admin_service_standin.h"

namespace {

// The empty object alone does not mark the refusal, so a caller has to look at the error or
// status.
QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

}  // namespace

VyrnAdminService::VyrnAdminService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

QJsonObject VyrnAdminService::userAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAdminService::userDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAdminService::userMod(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAdminService::userSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnAdminService::taskDelete(const AuthUser&, const QJsonObject&, const QString&, QString* err,
                                         int* status)
{
    return notImplemented(err, status);
}
