/*
 * Registers handlers that turn a VyrnAuth member function into an HTTP route. Both register
 * functions wrap the member pointer in a common call shape and hand it to one handler, which
 * authorizes the caller, reads the body if asked to, runs the operation and replies. The two
 * variants differ just in whether the body is parsed and passed on.
 */
#include "routes/vyrn_account_security_routes.h"

#include "auth/vyrn_auth.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

#include <functional>

namespace {

using AccountSecurityInvoke =
    std::function<QJsonObject(VyrnAuth& auth, const AuthUser& caller, const QJsonObject& body, QString*, int*)>;

void handleAccountSecurity(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
                           bool readsBody, const AccountSecurityInvoke& invoke)
{
    int status = 200;
    QString err;
    AuthUser caller;
    // Declared outside the block that holds VyrnAuth, so the connection outlives the service that
    // uses it.
    VyrnDb db(config);
    if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }
    // Stays an empty object on routes that read no body; their wrapper ignores it.
    QJsonObject body;
    if (readsBody) {
        body = vyrnDrogonRequestJson(*request, &err);
        // A body that cannot be parsed is answered with 400, and the operation does not run.
        if (!err.isEmpty()) {
            reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
            return;
        }
    }
    QJsonObject result;
    {
        VyrnAuth auth(config, db.database());
        result = invoke(auth, caller, body, &err, &status);
    }
    // The error text, not the status, decides which kind of reply goes out. An operation that sets
    // a text but leaves the status at 200 therefore still gets an error reply, and the mismatch is
    // logged.
    if (!err.isEmpty() && status < 400)
        qWarning("operation error with status %d path=%s err=%s", status, request->path().constData(),
                 qUtf8Printable(err));
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

}  // namespace

void registerAccountSecurityNoBodyRoute(const VyrnConfig& configIn, const QString& path, AccountSecurityNoBodyCall call)
{
    // The lambda captures the config and the member pointer by value, since it runs for later
    // requests, after this function has returned.
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            handleAccountSecurity(config, request, std::move(reply), false,
                                  [call](VyrnAuth& auth, const AuthUser& caller, const QJsonObject&, QString* err,
                                         int* status) { return (auth.*call)(caller, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

void registerAccountSecurityBodyRoute(const VyrnConfig& configIn, const QString& path, AccountSecurityBodyCall call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            handleAccountSecurity(config, request, std::move(reply), true,
                                  [call](VyrnAuth& auth, const AuthUser& caller, const QJsonObject& body, QString* err,
                                         int* status) { return (auth.*call)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

void registerAccountSecurityPolicyRoutes(const VyrnConfig& config)
{
    registerAccountSecurityNoBodyRoute(config, QStringLiteral("/api/v2/organization-access/account-security-policy/read"),
                                       &VyrnAuth::accountPolicy);
    registerAccountSecurityBodyRoute(config, QStringLiteral("/api/v2/organization-access/account-security-policy/update"),
                                     &VyrnAuth::accountPolicyMod);
}
