// Project workspaces ("groups" in the API): the call scope, the workspace id of a request, the view and manage
// rules, paging, the people and approval views, the detail object, close, searches, rename and the seeding of the
// "group.create" approval policy. A value service built on the stack for one request on that request's connection.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QHash>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <memory>

// The statements of one request, each prepared on first use and re-bound afterwards, so that a page of workspace
// details prepares every statement once instead of once per workspace and per member.
class WorkspaceStatements
{
  public:
    explicit WorkspaceStatements(const QSqlDatabase& db);
    // The prepared statement for `sql` (a literal kept by the caller), or nullptr with the database's text in err.
    QSqlQuery* get(const char* sql, QString* err);

  private:
    QSqlDatabase db;
    QHash<const char*, std::shared_ptr<QSqlQuery>> statements;
};

// "%1 (%2)" of name and user name (ASCII blank and parentheses); one of them when the other is empty or equal; the
// id in decimal when both are empty; "" when the id is not positive either.
QString personDisplayText(qint64 userId, const QString& username, const QString& name);

QString readGroupId(const QJsonObject& body);
int parsePageIdx(const QJsonObject& body, QString* err);
int parsePageRow(const QJsonObject& body, QString* err);

bool beginWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status);
bool commitWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status);
void rollbackWorkspaceTransaction(QSqlDatabase db);

// People as the workspace API shows them.
QJsonObject organizationInfoObject(const QString& department, const QString& title, const QString& mode);
QJsonObject organizationInfoFromSnapshot(const QJsonObject& snapshot, const QString& infoKey,
                                         const QString& departmentKey, const QString& titleKey);
QJsonObject personFromPayload(const QJsonObject& payload, const QString& prefix, qint64 fallbackUserId);
QJsonObject currentPersonSnapshot(QSqlDatabase db, qint64 tenantId, qint64 userId, QString* err, int* status);
QJsonObject currentPersonSnapshot(WorkspaceStatements& statements, qint64 tenantId, qint64 userId, QString* err,
                                  int* status);
QJsonObject memberFromSnapshot(const QJsonObject& snapshot, qint64 fallbackUserId, const QString& memberRole,
                               const QString& memberStatus);

// The latest group approval request of a workspace with its steps; {} when there is none.
QJsonObject workspaceApprovalState(QSqlDatabase db, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status);
QJsonObject workspaceApprovalState(WorkspaceStatements& statements, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status);

class VyrnWorkspaceService
{
  public:
    VyrnWorkspaceService(const VyrnConfig& config, QSqlDatabase db);

    bool resolveScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId, QString* err,
                      int* status) const;
    bool checkWorkspaceManage(const AuthUser& caller, qint64 tenantId, const QString& workspaceId, QString* err,
                              int* status);
    bool canViewWorkspace(const AuthUser& caller, qint64 tenantId, const QString& workspaceId, QString* err,
                          int* status);
    QJsonObject buildWorkspaceDetail(const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                     const QString& workspaceId, QString* err, int* status);

    QJsonObject workspaceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceDetail(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceClose(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceTransferSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    bool ensureGroupCreateApprovalPolicy(const QString& corpId, qint64 tenantId, QString* err, int* status);

    // Not available yet on this server: each answers "not_implemented" (500) and touches nothing.
    QJsonObject workspaceApply(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceShare(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

  private:
    VyrnConfig config;
    QSqlDatabase db;
    std::shared_ptr<WorkspaceStatements> statements;
};
