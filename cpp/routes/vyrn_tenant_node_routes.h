// The tenant and node route group: the administration routes for tenants, tenant-node bindings, peer nodes, the
// target-node directory and the node's TLS identities, each bound to its VyrnAdminService operation through the
// declared-route registration and the standard per-request dispatch. No row of this group is audited as a user
// operation.
#pragma once

#include "admin/vyrn_admin_service.h"
#include "gateway/vyrn_drogon_registrar.h"

struct VyrnConfig;

using TenantNodeBodyCall = QJsonObject (VyrnAdminService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// The request handler of one route: gate, the request's connection, the body (a required JSON object, or an
// optional one that the URL query items fill in), the bound operation and one reply.
VyrnDrogonRouteHandler makeTenantNodeBodyHandler(const VyrnConfig& config, TenantNodeBodyCall call, bool requireBody);

// Registers the group's 22 routes in their fixed order (fatal at start-up on an undeclared path or an owner
// conflict). Declared with the other route groups in routes/vyrn_drogon_server_routes.h, which the server runner
// calls; repeated here so that the group rests on no other route file.
void registerVyrnDrogonTenantNodeRoutes(const VyrnConfig& config);
