/*
 * Ties each module administration path to a member function of VyrnModuleCapabilityService and
 * passes the pair to the shared body-route template, which is told the service type to call it on.
 * An operation bound here must match ModuleCapabilityCall exactly, its const included.
 */
#include "routes/vyrn_module_capability_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "modules/vyrn_module_capability.h"

void registerModuleCapabilityRoute(const VyrnConfig& config, const QString& path, ModuleCapabilityCall call)
{
    vyrnDrogonRegisterBodyRoute<VyrnModuleCapabilityService>(config, path, call);
}

void registerModuleCapabilityRoutes(const VyrnConfig& config)
{
    registerModuleCapabilityRoute(config, QStringLiteral("/api/v2/admin/modules/capabilities"),
                                  &VyrnModuleCapabilityService::capabilities);
    registerModuleCapabilityRoute(config, QStringLiteral("/api/v2/admin/modules/events/search"),
                                  &VyrnModuleCapabilityService::eventsSearch);
    registerModuleCapabilityRoute(config, QStringLiteral("/api/v2/admin/modules/health-check"),
                                  &VyrnModuleCapabilityService::healthCheck);
}
