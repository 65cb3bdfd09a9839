/*
 * Binds four admin paths to service methods that take the caller and a JSON body and return a JSON
 * object, with an error text and a status beside it. The three module paths share one helper that
 * is given a pointer to the service method; diagnostics belongs to another service class and so
 * has its own registration. Nothing is served here: the functions only register handlers, and the
 * services run when a request arrives.
 */
#include "modules/vyrn_module_capability_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "modules/vyrn_health.h"
#include "modules/vyrn_module_capability.h"

// The handler keeps the member pointer and applies it to the service instance that
// vyrnDrogonCallBodyService hands over, so a further module method with the same signature needs
// only a path.
void registerModuleCapabilityRoute(const VyrnConfig& configIn, const QString& path, ModuleCapabilityCall call)
{
    // The caller's object may be gone when a request comes, so the handler captures a copy; later
    // changes to configIn do not reach it.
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

void registerSystemDiagnosticsRoute(const VyrnConfig& configIn)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/admin/system/diagnostics/read"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnSystemDiagnosticsService>(
                config, request, std::move(reply),
                [](VyrnSystemDiagnosticsService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return service.read(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}
