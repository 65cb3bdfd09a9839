#include "routes/vyrn_drogon_remote_draft_routes.h"

#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

namespace {

QJsonObject invoke(VyrnRemoteDraftService& service, RemoteDraftCall call, const AuthUser& caller,
                   const QJsonObject& body, QString* err, int* status)
{
    return (service.*call)(caller, body, err, status);
}

}  // namespace

void registerRemoteDraftBodyRoute(const VyrnConfig& configIn, const QString& path, RemoteDraftCall call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnRemoteDraftService>(
                config, request, std::move(reply),
                [call](VyrnRemoteDraftService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) { return invoke(service, call, caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

void registerRemoteDraftRequiredBodyRoute(const VyrnConfig& configIn, const QString& path, RemoteDraftCall call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<VyrnRemoteDraftService>(
                config, request, std::move(reply),
                [call](VyrnRemoteDraftService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) { return invoke(service, call, caller, body, err, status); });
        },
        vyrnDrogonPostMethods());
}

void registerVyrnDrogonRemoteDraftRoutes(const VyrnConfig& config)
{
    const auto path = [](const char* tail) {
        return QStringLiteral("/api/v2/transfers/outbound-drafts/") + QLatin1String(tail);
    };
    registerRemoteDraftBodyRoute(config, path("list"), &VyrnRemoteDraftService::listDrafts);
    registerRemoteDraftRequiredBodyRoute(config, path("read"), &VyrnRemoteDraftService::readDraft);
    registerRemoteDraftRequiredBodyRoute(config, path("save"), &VyrnRemoteDraftService::saveDraft);
    registerRemoteDraftRequiredBodyRoute(config, path("delete"), &VyrnRemoteDraftService::deleteDraft);
}
