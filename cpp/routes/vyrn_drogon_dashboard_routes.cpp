/*
 * Serves six dashboard queries through one handler, the routes differing only in path and member
 * pointer. Registration stores the pointer in a lambda; a request then passes authorization, gets
 * a connection, runs the pointed-to method and receives one envelope.
 */
#include "routes/vyrn_drogon_dashboard_routes.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

void dashboardRouteHandler(const VyrnConfig& config, DashboardCall call, const VyrnDrogonRequestPtr& request,
                           VyrnDrogonCallback&& reply)
{
    AuthUser caller;
    int status = 200;
    QString err;
    VyrnDb db(config);
    // A refusal replies and returns here, so reply is called once on either path and no service is
    // built without an authorized caller.
    if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }
    QJsonObject result;
    {
        // The service ends with this block, before the reply and before the connection it uses.
        VyrnDashboardService service(config, db.database());
        result = (service.*call)(caller, &err, &status);
    }
    // The error text decides, not the status: empty err yields a data envelope with whatever
    // status the method left.
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

void registerDashboardRoute(const VyrnConfig& configIn, const std::string& path, DashboardCall call)
{
    // The handler outlives this call and so keeps its own copy.
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            dashboardRouteHandler(config, call, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
}

void registerDashboardRoutes(const VyrnConfig& config)
{
    using D = VyrnDashboardService;
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-summary", &D::summary);
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-flow", &D::flow);
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-risk", &D::risk);
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-compliance", &D::compliance);
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-remediation", &D::remediation);
    registerDashboardRoute(config, "/api/v2/audit-reporting/dashboards/dashboard-reports", &D::reports);
}
