#include "routes/vyrn_drogon_server_routes.h"

#include "core/vyrn_config.h"
#include "routes/vyrn_account_security_routes.h"
#include "routes/vyrn_drogon_approval_directory_routes.h"
#include "routes/vyrn_drogon_dashboard_routes.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "routes/vyrn_drogon_supervision_audit_routes.h"
#include "routes/vyrn_identity_session_routes.h"
#include "routes/vyrn_metrics_routes.h"
#include "routes/vyrn_module_capability_routes.h"
#include "routes/vyrn_object_storage_routes.h"
#include "routes/vyrn_org_access_routes.h"

// The groups whose route files exist call them (the transfer-control group, the tenant and node group and the
// download group are defined in their own route files, the outbound draft group in the draft route file, the file
// metadata and policy group in routes/vyrn_file_metadata_policy_routes.cpp); the others are not part of this
// build yet and register nothing.

void registerVyrnDrogonIdentitySessionRoutes(const VyrnConfig& config)
{
    registerIdentitySessionRoutes(config);
}

void registerVyrnDrogonDashboardRoutes(const VyrnConfig& config)
{
    registerDashboardRoutes(config);
}

void registerVyrnDrogonAccountSecurityRoutes(const VyrnConfig& config)
{
    registerAccountSecurityPolicyRoutes(config);
}

void registerVyrnDrogonIdentityRoutes(const VyrnConfig& config)
{
    registerVyrnDrogonOrganizationAccessRoutes(config);
}

void registerVyrnDrogonApprovalDirectoryRoutes(const VyrnConfig& config)
{
    registerApprovalDirectoryRouteFile(config);
}

void registerVyrnDrogonSupervisionAuditRoutes(const VyrnConfig& config)
{
    registerSupervisionAuditRouteGroup(config);
}

void registerVyrnDrogonModuleCapabilityRoutes(const VyrnConfig& config)
{
    registerModuleCapabilityRoutes(config);
}

void registerVyrnDrogonAccountObjectStorageRoutes(const VyrnConfig& config)
{
    registerObjectStorageRouteGroup(config);
}

void registerVyrnDrogonRouteGroups(const VyrnConfig& config)
{
    // In this order: when two groups claim one path, the earlier one is named as the existing owner.
    registerVyrnDrogonHealthStaticErrorRoutes(config);
    registerVyrnDrogonIdentitySessionRoutes(config);
    registerVyrnDrogonDashboardRoutes(config);
    registerVyrnDrogonAccountSecurityRoutes(config);
    registerVyrnDrogonIdentityRoutes(config);
    registerVyrnDrogonTenantNodeRoutes(config);
    registerVyrnDrogonApprovalDirectoryRoutes(config);
    registerVyrnDrogonBatch8TaskTransferControlRoutes(config);
    registerVyrnDrogonFileMetadataPolicyRoutes(config);
    registerVyrnDrogonDownloadRoutes(config);
    registerVyrnDrogonBatch11GateRoutes(config);
    registerVyrnDrogonPreviewRoutes(config);
    registerVyrnDrogonSupervisionAuditRoutes(config);
    registerVyrnDrogonModuleCapabilityRoutes(config);
    registerVyrnDrogonRemoteDraftRoutes(config);
    registerVyrnDrogonAccountObjectStorageRoutes(config);
    registerVyrnMetricsRoute(config);
}
