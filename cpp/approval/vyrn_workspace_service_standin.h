// Stand-in for the workspace service until it is built: every workspace operation the approval route file binds
// answers "not_implemented" (500) and touches nothing. Replace it with the real service (same class name and
// signatures); the route file needs no change.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnWorkspaceService {
public:
    VyrnWorkspaceService(const VyrnConfig& config, QSqlDatabase db);

    QJsonObject workspaceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceApply(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceDetail(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceClose(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceShare(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceTransferSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

