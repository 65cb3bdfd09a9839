// The organisation-access routes (permissions, roles, user roles, source-IP whitelists, department leaders and
// user administration), bound to their service operations through the declared-route registration and the
// standard per-request dispatch. The directory routes are registered by the approval route file.
#pragma once

#include "admin/vyrn_admin_service.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_permission.h"

#include <QJsonObject>
#include <QString>

struct AuthUser;
struct VyrnConfig;

using IdentityPermissionBodyCall = QJsonObject (VyrnPermissionService::*)(const AuthUser&, const QJsonObject&, QString*,
                                                                          int*) const;
using IdentityNoBodyCall = QJsonObject (VyrnPermissionService::*)(const AuthUser&, QString*, int*) const;
using IdentityOrgBodyCall = QJsonObject (VyrnOrgService::*)(const AuthUser&, const QJsonObject&, QString*, int*) const;
using IdentityAdminBodyCall = QJsonObject (VyrnAdminService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// The thirteen "/api/v2/organization-access/..." routes, in their fixed order. Fatal at start-up on an undeclared
// path or an owner conflict.
void registerVyrnDrogonOrganizationAccessRoutes(const VyrnConfig& config);

// The binding family: optional body (GET, POST), required body (POST only), the directory service with a required
// body (POST only), user administration with a required body (GET, POST), and no body at all (GET, POST; no
// user-operation audit).
void registerIdentityBodyRoute(const VyrnConfig& config, const QString& path, IdentityPermissionBodyCall call);
void registerIdentityPostBodyRoute(const VyrnConfig& config, const QString& path, IdentityPermissionBodyCall call);
void registerIdentityOrgRequiredBodyRoute(const VyrnConfig& config, const QString& path, IdentityOrgBodyCall call);
void registerIdentityRequiredBodyRoute(const VyrnConfig& config, const QString& path, IdentityAdminBodyCall call);
void registerIdentityNoBodyRoute(const VyrnConfig& config, const QString& path, IdentityNoBodyCall call);
