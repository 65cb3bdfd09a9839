/*
 * Registers the account-storage routes and then the object-storage routes, which come from a table
 * of path, operation and lookup kind. All the object-storage requests end in one dispatch
 * function; the lookup kind decides which thread runs it. An operation that may resolve host names
 * asks the authentication work pool for admission and runs there if admitted, while the others run
 * directly on the thread that received the request.
 */
#include "routes/vyrn_object_storage_routes.h"

#include "auth/vyrn_auth_work_pool.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "objstore/vyrn_object_storage.h"
#include "routes/vyrn_account_storage_routes.h"

#include <memory>
#include <string>
#include <utility>

namespace
{

using ObjectStorageCall = QJsonObject (VyrnObjectStorageService::*)(const AuthUser&, const QJsonObject&, QString*,
                                                                    int*);

// Whether the operation resolves host names, which can block for seconds.
enum class Lookup { None, Blocking };

// Wraps the member pointer in a lambda, because the shared dispatcher supplies the service, the
// caller and the parsed body itself and expects something it can call with them.
void dispatch(const VyrnConfig& config, ObjectStorageCall call, const VyrnDrogonRequestPtr& request,
              VyrnDrogonCallback&& reply)
{
    vyrnDrogonCallRequiredBodyService<VyrnObjectStorageService>(
        config, request, std::move(reply),
        [call](VyrnObjectStorageService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
               int* status) { return (service.*call)(caller, body, err, status); });
}

// Owns all that a pooled job needs, since the handler may have returned, and its locals be gone,
// by the time the job runs.
struct PooledCall {
    VyrnConfig config;
    ObjectStorageCall call;
    VyrnDrogonRequestPtr request;
    VyrnDrogonCallback reply;
};

void registerObjectStorageRoute(const VyrnConfig& configIn, const std::string& path, ObjectStorageCall call,
                                Lookup lookup)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call, lookup](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // For Lookup::None the test below stops before tryAdmitFrom, so a request that runs
            // here takes no admission from the pool.
            AuthenticationWorkPool& pool = authenticationWorkPool();
            const QString client = vyrnDrogonClientIp(*request);
            // Host lookups wait on the blocking-work pool, so they never hold a request thread; when that pool is
            // full the request runs here as any other would.
            if (lookup == Lookup::None || !pool.tryAdmitFrom(client)) {
                dispatch(config, call, request, std::move(reply));
                return;
            }
            // The reply is moved only once admission is granted; until then the direct path above
            // still needs it.
            auto item = std::make_shared<PooledCall>(PooledCall{config, call, request, std::move(reply)});
            // Starts under the admission just taken, so it must name the same client address as
            // tryAdmitFrom did.
            pool.startAdmittedFrom(client, [item]() {
                try {
                    dispatch(item->config, item->call, item->request, std::move(item->reply));
                } catch (...) {
                    // The client must not wait for an answer that will never come; the pool logs the exception.
                    if (item->reply.pending())
                        item->reply(
                            vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("internal_error"), 500)));
                    throw;
                }
            });
        },
        vyrnDrogonPostMethods());
}

}  // namespace

void registerObjectStorageRouteGroup(const VyrnConfig& config)
{
    registerAccountStorageRoutes(config);

    using S = VyrnObjectStorageService;
    // Create, update and set-enabled are marked Blocking. A new operation that resolves host names
    // needs the same mark, or it would hold a request thread during the lookup.
    static const struct {
        const char* path;
        ObjectStorageCall call;
        Lookup lookup;
    } routes[] = {
        {"/api/v2/files/object-storage-recipients/search", &S::search, Lookup::None},
        {"/api/v2/files/object-storage-recipients/read", &S::read, Lookup::None},
        {"/api/v2/files/object-storage-recipients/create", &S::create, Lookup::Blocking},
        {"/api/v2/files/object-storage-recipients/update", &S::update, Lookup::Blocking},
        {"/api/v2/files/object-storage-recipients/set-enabled", &S::setEnabled, Lookup::Blocking},
        {"/api/v2/files/object-storage-recipients/replace-credentials", &S::replaceCredentials, Lookup::None},
        {"/api/v2/files/object-storage-recipients/enabled-options", &S::enabledOptions, Lookup::None},
        {"/api/v2/files/object-storage-deliveries/read", &S::deliveryRead, Lookup::None},
        {"/api/v2/files/object-storage-deliveries/retry", &S::deliveryRetry, Lookup::None},
        {"/api/v2/files/object-storage-deliveries/cancel", &S::deliveryCancel, Lookup::None},
    };
    for (const auto& route : routes)
        registerObjectStorageRoute(config, route.path, route.call, route.lookup);
}
