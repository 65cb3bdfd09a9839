// The supervision, audit-reporting, retention and storage route group: its forty paths bound to their service
// operations in table order, with the handler kinds the group needs beyond the plain service road (no body, export
// query, node caller, work queued on a one-thread pool).
#pragma once

struct VyrnConfig;

// Registers the group's routes (registerVyrnDrogonSupervisionAuditRoutes calls it).
void registerSupervisionAuditRouteGroup(const VyrnConfig& config);
