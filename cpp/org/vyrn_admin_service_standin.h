// Stand-in for the user administration service until it is built: the four user operations the
// organisation-access routes bind and the task list deletion of the transfer routes answer "not_implemented"
// (500) and touch nothing. Replace this pair with the
// real service (same class name and signatures); the route file needs no change.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnAdminService {
public:
    VyrnAdminService(const VyrnConfig& config, QSqlDatabase db);

    QJsonObject userAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Hides one task from the caller's outbound ("send") or inbound ("recv") list.
    QJsonObject taskDelete(const AuthUser& caller, const QJsonObject& body, const QString& side, QString* err,
                           int* status);

private:
    VyrnConfig config;
    QSqlDatabase db;
};
