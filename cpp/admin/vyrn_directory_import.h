// The directory import of the contacts administration: many accounts of one tenant from the rows of a filled-in
// directory file, all or nothing. Writes app_user, user_org_profile, user_role, department leaderships and source-IP
// whitelists; the passwords go through the identity service's policy and hash, the scope and the grant checks
// through the organisation's.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnDirectoryImportService {
public:
    VyrnDirectoryImportService(const VyrnConfig& config, QSqlDatabase db);

    // Creates every row's account, profile, roles, leaderships and whitelist in one write transaction, or nothing.
    // The scope is VyrnOrgService::resolveManageScope's; passwords are checked and hashed before the transaction
    // opens.
    QJsonObject directoryImport(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

private:
    VyrnConfig config;
    QSqlDatabase db;
};
