#include "routes/vyrn_module_capability_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "modules/vyrn_module_capability.h"

void registerModuleCapabilityRoute(const VyrnConfig& configIn, const QString& path, ModuleCapabilityCall call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnModuleCapabilityService>(
                config, request, std::move(reply),
                [call](VyrnModuleCapabilityService& service, const AuthUser& caller, const QJsonObject& body,
                       QString* err, int* status) { return (service.*call)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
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
