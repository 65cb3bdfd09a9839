// The routes the server serves: the route groups of the service areas, which the server runner registers after
// the health routes in a fixed order, and the one call that registers them all. Each group registers its paths
// through vyrnDrogonRegisterDeclaredHandler. Groups (or parts of groups) whose services are not part of this build
// register nothing, so their declared paths answer 404.
#pragma once

struct VyrnConfig;

// Registers every route group with vyrnDrogonHttpApp(), health routes first; the runner calls it before serving.
// Registration only keeps the configuration: nothing is opened or started.
void registerVyrnDrogonRouteGroups(const VyrnConfig& config);

// Login, logout, session and second-factor routes.
void registerVyrnDrogonIdentitySessionRoutes(const VyrnConfig& config);
// Dashboard routes.
void registerVyrnDrogonDashboardRoutes(const VyrnConfig& config);
// Account security policy routes.
void registerVyrnDrogonAccountSecurityRoutes(const VyrnConfig& config);
// Permissions, roles, users, whitelists, department leaders.
void registerVyrnDrogonIdentityRoutes(const VyrnConfig& config);
// Tenants, nodes, web TLS and node mutual-TLS administration.
void registerVyrnDrogonTenantNodeRoutes(const VyrnConfig& config);
// Approvals, contacts directory, groups, notifications.
void registerVyrnDrogonApprovalDirectoryRoutes(const VyrnConfig& config);
// Task, transfer and policy-rule routes.
void registerVyrnDrogonBatch8TaskTransferControlRoutes(const VyrnConfig& config);
// Library files, file-access policies, extract links, filing and archive records.
void registerVyrnDrogonFileMetadataPolicyRoutes(const VyrnConfig& config);
// Byte-proxy and task download routes.
void registerVyrnDrogonDownloadRoutes(const VyrnConfig& config);
// Front-proxy gate routes, upload sessions, node transfer requests.
void registerVyrnDrogonBatch11GateRoutes(const VyrnConfig& config);
// Preview routes.
void registerVyrnDrogonPreviewRoutes(const VyrnConfig& config);
// Diagnostics, supervision, audit, alerts, retention, exports.
void registerVyrnDrogonSupervisionAuditRoutes(const VyrnConfig& config);
// Module capability routes.
void registerVyrnDrogonModuleCapabilityRoutes(const VyrnConfig& config);
// Outbound draft routes.
void registerVyrnDrogonRemoteDraftRoutes(const VyrnConfig& config);
// Account storage and object-storage delivery routes.
void registerVyrnDrogonAccountObjectStorageRoutes(const VyrnConfig& config);
