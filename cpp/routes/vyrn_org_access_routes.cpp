/*
 * Binds the organisation-access paths to operations of the permission, organisation and
 * administration services. Operations that take a body go through one template, which picks the
 * required-body or optional-body dispatcher by a flag; the permissions read takes none and has its
 * own dispatch function. The small register functions fix the service, the body rule and the HTTP
 * methods, so the list at the end chooses a policy by choosing a function. Handlers keep their own
 * copy of the configuration and build nothing else until a request arrives.
 */
#include "routes/vyrn_org_access_routes.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

namespace {

// The tail carries no leading slash: "roles/read" gives "/api/v2/organization-access/roles/read".
QString accessPath(const char* tail)
{
    return QStringLiteral("/api/v2/organization-access/") + QLatin1String(tail);
}

// The gate and the connection, then the operation with the caller only: no body is read and, the operation being a
// read, no user-operation record is written.
void dispatchNoBody(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
                    IdentityNoBodyCall call)
{
    // Stays 200 unless a callee changes it, so an operation that reports an error must set the
    // status along with the text.
    int status = 200;
    QString err;
    AuthUser caller;
    VyrnDb db(config);
    if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }
    // The inner scope destroys the service before the reply is sent, while the connection it was
    // built on is still alive.
    QJsonObject result;
    {
        VyrnPermissionService service(config, db.database());
        result = (service.*call)(caller, &err, &status);
    }
    // The error text, not the status, decides the form of the answer: once err is set, the result
    // is dropped.
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

// Service is named by the caller and Call is deduced, so one body serves three services. The
// lambda receives the service as a non-const reference, which lets it call const operations and
// the non-const ones of VyrnAdminService alike.
template <typename Service, typename Call>
void registerBody(const VyrnConfig& configIn, const QString& path, Call call, bool requiredBody,
                  const VyrnDrogonMethods& methods)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call, requiredBody](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            auto invoke = [call](Service& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                                 int* status) { return (service.*call)(caller, body, err, status); };
            // The flag is tested per request, so both dispatchers are instantiated for each
            // Service used.
            if (requiredBody)
                vyrnDrogonCallRequiredBodyService<Service>(config, request, std::move(reply), invoke);
            else
                vyrnDrogonCallBodyService<Service>(config, request, std::move(reply), invoke);
        },
        methods);
}

}  // namespace

void registerIdentityBodyRoute(const VyrnConfig& config, const QString& path, IdentityPermissionBodyCall call)
{
    registerBody<VyrnPermissionService>(config, path, call, false, vyrnDrogonGetPostMethods());
}

void registerIdentityPostBodyRoute(const VyrnConfig& config, const QString& path, IdentityPermissionBodyCall call)
{
    registerBody<VyrnPermissionService>(config, path, call, true, vyrnDrogonPostMethods());
}

void registerIdentityOrgRequiredBodyRoute(const VyrnConfig& config, const QString& path, IdentityOrgBodyCall call)
{
    registerBody<VyrnOrgService>(config, path, call, true, vyrnDrogonPostMethods());
}

void registerIdentityRequiredBodyRoute(const VyrnConfig& config, const QString& path, IdentityAdminBodyCall call)
{
    registerBody<VyrnAdminService>(config, path, call, true, vyrnDrogonGetPostMethods());
}

// Cannot share registerBody, whose lambda passes a body to the operation; IdentityNoBodyCall has
// no parameter for one.
void registerIdentityNoBodyRoute(const VyrnConfig& configIn, const QString& path, IdentityNoBodyCall call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            dispatchNoBody(config, request, std::move(reply), call);
        },
        vyrnDrogonGetPostMethods());
}

void registerVyrnDrogonOrganizationAccessRoutes(const VyrnConfig& config)
{
    registerIdentityNoBodyRoute(config, accessPath("permissions/read"), &VyrnPermissionService::permissions);
    registerIdentityBodyRoute(config, accessPath("roles/read"), &VyrnPermissionService::roles);
    registerIdentityBodyRoute(config, accessPath("roles/create"), &VyrnPermissionService::roleAdd);
    registerIdentityBodyRoute(config, accessPath("roles/update"), &VyrnPermissionService::roleMod);
    registerIdentityBodyRoute(config, accessPath("roles/delete"), &VyrnPermissionService::roleDel);
    registerIdentityBodyRoute(config, accessPath("roles/set"), &VyrnPermissionService::rolePermissionSet);
    registerIdentityBodyRoute(config, accessPath("users/set"), &VyrnPermissionService::userRoleSet);
    // Bound for POST alone and with a required body, unlike the role routes above, which also take
    // GET and may come without one.
    registerIdentityPostBodyRoute(config, accessPath("user-ip-whitelists/update"),
                                  &VyrnPermissionService::userIpWhitelistUpdate);
    registerIdentityOrgRequiredBodyRoute(config, accessPath("department-leaders/update"),
                                         &VyrnOrgService::departmentLeadersUpdate);
    // The user routes, the search included, need a body even when called with GET.
    registerIdentityRequiredBodyRoute(config, accessPath("users/create"), &VyrnAdminService::userAdd);
    registerIdentityRequiredBodyRoute(config, accessPath("users/delete"), &VyrnAdminService::userDel);
    registerIdentityRequiredBodyRoute(config, accessPath("users/update"), &VyrnAdminService::userMod);
    registerIdentityRequiredBodyRoute(config, accessPath("users/search"), &VyrnAdminService::userSrh);
}
