#include "routes/vyrn_account_storage_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "storage/vyrn_account_storage.h"

namespace {

using AccountStorageCall = QJsonObject (VyrnAccountStorageService::*)(const AuthUser&, const QJsonObject&, QString*,
                                                                      int*);

VyrnDrogonRouteHandler accountStorageHandler(const VyrnConfig& configIn, AccountStorageCall call)
{
    const VyrnConfig config = configIn;
    return [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        vyrnDrogonCallRequiredBodyService<VyrnAccountStorageService>(
            config, request, std::move(reply),
            [call](VyrnAccountStorageService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return (service.*call)(caller, body, err, status); });
    };
}

}  // namespace

void registerAccountStorageRoutes(const VyrnConfig& config)
{
    using S = VyrnAccountStorageService;
    static const struct {
        const char* path;
        AccountStorageCall call;
    } routes[] = {
        {"/api/v2/organization-access/account-storage/read-self", &S::readSelf},
        {"/api/v2/organization-access/account-storage/search", &S::search},
        {"/api/v2/organization-access/account-storage/update", &S::update},
    };
    for (const auto& route : routes)
        vyrnDrogonRegisterDeclaredHandler(QString::fromLatin1(route.path), accountStorageHandler(config, route.call),
                                          vyrnDrogonPostMethods());
}
