// The six audit dashboard routes: GET and POST, no body read, no user-operation audit, the whole call on the
// request pool (the declared-route guard).
#pragma once

#include "alerts/vyrn_dashboard_service.h"
#include "gateway/vyrn_drogon_registrar.h"

#include <string>

struct VyrnConfig;

// One request: the gate, the request's connection, the dashboard, one reply.
void dashboardRouteHandler(const VyrnConfig& config, DashboardCall call, const VyrnDrogonRequestPtr& request,
                           VyrnDrogonCallback&& reply);
void registerDashboardRoute(const VyrnConfig& config, const std::string& path, DashboardCall call);
// The six paths in their order (registerVyrnDrogonDashboardRoutes calls it).
void registerDashboardRoutes(const VyrnConfig& config);
