/*
 * Answers all workspace operations through one helper, which reports the error and hands back an
 * empty object. The caller and body parameters are unnamed because no method reads them, so a
 * malformed body gets the same answer as a valid one.
 */
#include "approval/vyrn_workspace_service_standin.h"

namespace {

// Either pointer may be null and is then skipped. The returned object is empty, so a caller
// recognises the refusal by the error text or the status, not by the result.
QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return QJsonObject();
}

}  // namespace

// The parameters are named differently from the members they fill. The QSqlDatabase copy is a
// handle to the same connection, not a new one.
VyrnWorkspaceService::VyrnWorkspaceService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(connection)
{
}

QJsonObject VyrnWorkspaceService::workspaceSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceApply(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceDetail(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceClose(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceMemberAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceMemberDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceResourceSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceResourceShare(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceResourceDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnWorkspaceService::workspaceTransferSrh(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
