#include "gateway/vyrn_drogon_neighbour_registrars.h"

#include "admin/vyrn_admin_service.h"
#include "approval/vyrn_drogon_approval_directory_routes.h"
#include "archive/vyrn_archive_routes.h"
#include "auth/vyrn_account_security_routes.h"
#include "auth/vyrn_identity_session_routes.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "gateway/vyrn_drogon_supervision_audit_routes.h"
#include "modules/vyrn_module_capability_routes.h"
#include "objstore/vyrn_object_storage_routes.h"
#include "org/vyrn_org_access_routes.h"
#include "security/vyrn_antivirus_routes.h"

// The groups whose route files exist call them (the transfer-control group, the tenant and node group and the
// download group are defined in their own route files, the outbound draft group in the draft route file); the
// others are not part of this build yet and register nothing.

void registerVyrnDrogonIdentitySessionRoutes(const VyrnConfig& config)
{
    registerIdentitySessionRoutes(config);
}

void registerVyrnDrogonDashboardRoutes(const VyrnConfig& config)
{
    Q_UNUSED(config);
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

void registerVyrnDrogonFileMetadataPolicyRoutes(const VyrnConfig& config)
{
    registerAntivirusDiagnosticsRoutes(config);
    registerArchiveRoutes(config);
    // The tenant administrator's search over the files of the tenant's send tasks: a required body, GET and POST.
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/files/library-files/search-vyrn-admin-service-file-srh"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<VyrnAdminService>(
                config, request, std::move(reply),
                [](VyrnAdminService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return service.fileSrh(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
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
