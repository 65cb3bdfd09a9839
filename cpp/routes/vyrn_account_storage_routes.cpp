/*
 * Registers the account storage operations from a table that pairs each path with a member
 * function. The rows share one signature, a required body and the POST method list, so another
 * operation of that kind needs just one more row.
 */
#include "routes/vyrn_account_storage_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "storage/vyrn_account_storage.h"

void registerAccountStorageRoutes(const VyrnConfig& config)
{
    using S = VyrnAccountStorageService;
    static const struct {
        const char* path;
        QJsonObject (S::*call)(const AuthUser&, const QJsonObject&, QString*, int*);
    } routes[] = {
        {"/api/v2/organization-access/account-storage/read-self", &S::readSelf},
        {"/api/v2/organization-access/account-storage/search", &S::search},
        {"/api/v2/organization-access/account-storage/update", &S::update},
    };
    for (const auto& route : routes)
        vyrnDrogonRegisterBodyRoute<S>(config, QString::fromLatin1(route.path), route.call,
                                       VyrnDrogonBodyRule::Required, vyrnDrogonPostMethods());
}
