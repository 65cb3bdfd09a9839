/*
 * Connects the supervision, audit, alert, retention, storage and export paths to service members,
 * each passed as a member pointer to a helper that fits its signature. The no-body and export
 * helpers authorize the caller, open the database, run the member and reply on the request thread.
 * Long operations are instead wrapped in a queued object and answered from one of two
 * single-thread pools, which are the state the handlers share. Handlers keep their own copy of the
 * configuration, since they run after registration has returned.
 */
#include "routes/vyrn_drogon_supervision_audit_routes.h"

#include "admin/vyrn_admin_service.h"
#include "admin/vyrn_server_instances_read.h"
#include "alerts/vyrn_alert_service.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "modules/vyrn_health.h"
#include "retention/vyrn_audit_reads.h"
#include "retention/vyrn_retention_service.h"
#include "routes/vyrn_export_download_routes.h"
#include "routes/vyrn_node_body_route.h"

#include <QRunnable>
#include <QThreadPool>

#include <exception>

namespace {

template <typename Service>
using SupervisionAuditBodyCall = QJsonObject (Service::*)(const AuthUser&, const QJsonObject&, QString*, int*);
// Failure is reported through the two out-parameters: a non-empty QString is the error code, the
// int its HTTP status. The returned object counts only while the error stays empty.
template <typename Service>
using SupervisionAuditNoBodyCall = QJsonObject (Service::*)(const AuthUser&, QString*, int*);
using SupervisionAuditNodeBodyCall = QJsonObject (VyrnSupervisionService::*)(const QString&, const QJsonObject&,
                                                                            QString*, int*);
using SupervisionAuditExportCall = VyrnHttpResponse (VyrnRetentionService::*)(const AuthUser&, const QUrlQuery&);

// The pool of the content-cleanup dry runs and executions: one thread, so they run one at a time in arrival order.
class ContentLifecycleControlPool : public QThreadPool {};
// A second one-thread pool for the other long requests of the group (the retention dry run, the manual supervision
// synchronisation), so they never hold a request thread while they work.
class SupervisionAuditLongWorkPool : public QThreadPool {};

// Created on first use and never destroyed: joining its thread during static destruction would run after Qt's own
// globals are gone.
template <typename Pool>
QThreadPool& singleThreadPool()
{
    // Each template instantiation has its own static, so the two empty pool classes are what keeps
    // the pools apart; one class for both would make cleanups and the other long requests wait for
    // each other. The initialiser runs once even when several request threads arrive together.
    static Pool* pool = [] {
        auto* p = new Pool;
        p->setMaxThreadCount(1);
        // A negative timeout keeps the idle worker from expiring, so the same thread goes on
        // serving the queue.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// The fallback answer for a queued request that got no reply. The client sees only the code; the
// text of an exception stays in the log.
zhttp::HttpResponse internalError()
{
    return vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("internal_error"), 500));
}

// One queued request: the body-kind steps, answered from the pool's thread.
class QueuedBodyRequest : public QRunnable {
public:
    using Work = std::function<void(const VyrnDrogonRequestPtr&, VyrnDrogonCallback&&)>;
    // Takes over what the work needs after the HTTP handler has returned: a copy of the work, its
    // own request pointer and the reply callback.
    QueuedBodyRequest(Work work, VyrnDrogonRequestPtr request, VyrnDrogonCallback&& reply)
        : work_(std::move(work)), request_(std::move(request)), reply_(std::move(reply))
    {
        // The pool deletes the object once run returns, so it must be created with new and not
        // touched after it is started.
        setAutoDelete(true);
    }
    void run() override
    {
        // Nothing may escape from here: an exception leaving a pool thread would end the process.
        try {
            // The callback is passed on as a reference, so reply_ can still be asked afterwards.
            // If the work throws before answering, pending() is true and the 500 goes out; if it
            // throws after answering, no second reply is sent.
            work_(request_, std::move(reply_));
        } catch (const std::exception& e) {
            qWarning("queued handler for %s threw: %s", request_->path().constData(), e.what());
        } catch (...) {
            qWarning("queued handler for %s threw a non-standard exception", request_->path().constData());
        }
        // The dispatch answers through this very callback; one it never reached is answered here.
        if (reply_.pending())
            reply_(internalError());
    }

private:
    Work work_;
    VyrnDrogonRequestPtr request_;
    VyrnDrogonCallback reply_;
};

// Adapts a member pointer to the callable that vyrnDrogonCallBodyService takes. That call supplies
// the service, the caller, the body and both out-parameters, and the reply is handed on to it, so
// nothing here answers.
template <typename Service>
void bodyCall(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
              SupervisionAuditBodyCall<Service> member)
{
    vyrnDrogonCallBodyService<Service>(
        config, request, std::move(reply),
        [member](Service& service, const AuthUser& caller, const QJsonObject& body, QString* err, int* status) {
            return (service.*member)(caller, body, err, status);
        });
}

// For members that take no body; one sent with a POST is not looked at here. Authorizing and
// opening the database are one step, so the service is built only for an accepted caller on an
// open connection.
template <typename Service>
void registerSupervisionAuditNoBodyRoute(const VyrnConfig& configIn, const char* path,
                                         SupervisionAuditNoBodyCall<Service> member)
{
    // The handler captures this copy by value, because it is called after the registering call has
    // returned and a reference to configIn could dangle by then.
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(path),
        [config, member](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            AuthUser caller;
            // Starts as 200, so a member that succeeds need not touch it. A member that fails must
            // set status as well as err, or the error reply is built with 200.
            int status = 200;
            QString err;
            VyrnDb db(config);
            if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
                return;
            }
            QJsonObject result;
            {
                // The inner block ends the service before the reply is built, while db, declared
                // earlier, still holds the connection the service was given.
                Service service(config, db.database());
                result = (service.*member)(caller, &err, &status);
            }
            // Only err chooses the envelope, not status: an empty err with status 201 gives a data
            // reply with 201, while a non-empty err discards the result even if the member filled
            // it.
            reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                                     : vyrnDrogonErrorResponse(err, status)));
        },
        vyrnDrogonGetPostMethods());
}

// The handler holds its request thread only long enough to queue the work on the pool.
template <typename Pool, typename Service>
void registerQueuedBodyRoute(const VyrnConfig& configIn, const char* path, SupervisionAuditBodyCall<Service> member)
{
    const VyrnConfig config = configIn;
    // Built once per route and copied into each queued request. It holds the configuration and the
    // member but no request state, so the copies do not affect each other.
    const QueuedBodyRequest::Work work = [config, member](const VyrnDrogonRequestPtr& request,
                                                          VyrnDrogonCallback&& reply) {
        bodyCall<Service>(config, request, std::move(reply), member);
    };
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(path),
        [work](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // The pool takes ownership. If its one worker is busy, the object waits in the queue
            // and start returns at once, so the caller is resolved when the request's turn comes,
            // not when it arrives.
            singleThreadPool<Pool>().start(new QueuedBodyRequest(work, request, std::move(reply)));
        },
        vyrnDrogonGetPostMethods());
}

// Ties the cleanup routes to one pool, so an execution that arrives during a dry run waits until
// the dry run is done. A further cleanup route that must not overlap them has to use this helper
// too.
void registerSupervisionAuditMaintenanceBodyRoute(const VyrnConfig& config, const char* path,
                                                  SupervisionAuditBodyCall<VyrnRetentionService> member)
{
    registerQueuedBodyRoute<ContentLifecycleControlPool, VyrnRetentionService>(config, path, member);
}

// Routes registered here share one worker across services: a retention dry run sent during a log
// synchronisation waits for it, while cleanups go on in their own pool.
template <typename Service>
void registerSupervisionAuditLongBodyRoute(const VyrnConfig& config, const char* path,
                                           SupervisionAuditBodyCall<Service> member)
{
    registerQueuedBodyRoute<SupervisionAuditLongWorkPool, Service>(config, path, member);
}

// For the member shape that takes a QString where the others take the signed-in AuthUser.
// Everything from reading the request to replying is left to vyrnAnswerNodeBodyRoute.
void registerSupervisionAuditNodeBodyRoute(const VyrnConfig& configIn, const char* path,
                                           SupervisionAuditNodeBodyCall member)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(path),
        [config, member](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnAnswerNodeBodyRoute<VyrnSupervisionService>(config, request, reply, member);
        },
        vyrnDrogonGetPostMethods());
}

// For members that build the complete response themselves, so no data or error envelope is added
// to it here. The err and status locals serve the authorization step only; a failed export has to
// be expressed in the returned response. Parameters come from the URL query, for POST as well as
// GET.
void registerSupervisionAuditExportRoute(const VyrnConfig& configIn, const char* path,
                                         SupervisionAuditExportCall member)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(path),
        [config, member](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            AuthUser caller;
            int status = 200;
            QString err;
            VyrnDb db(config);
            if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
                return;
            }
            VyrnHttpResponse response;
            {
                VyrnRetentionService service(config, db.database());
                response = (service.*member)(caller, requestUrlQuery(*request));
            }
            reply(vyrnDrogonToResponse(response));
        },
        vyrnDrogonGetPostMethods());
}

// The export download answers GET and HEAD only; its handler checks the permission itself.
void registerExportDownloadRoute(const VyrnConfig& configIn, const char* path)
{
    const VyrnConfig config = configIn;
    static const VyrnDrogonMethods getHead{zhttp::HttpMethod::Get, zhttp::HttpMethod::Head};
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromLatin1(path),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            exportDownloadHandler(config, request, std::move(reply));
        },
        getHead);
}

}  // namespace

// Picks the helper for each path by the member's signature and by how long it works. Calls to
// vyrnDrogonRegisterBodyRoute that name no rule take the registrar's defaults, an optional body on
// GET and POST. A member whose signature does not fit the chosen helper is rejected at compile
// time, but a long operation placed on a direct helper compiles and then holds its request thread.
void registerSupervisionAuditRouteGroup(const VyrnConfig& config)
{
    using Audit = VyrnAuditReadService;
    using Alert = VyrnAlertService;
    using Retention = VyrnRetentionService;
    using Supervision = VyrnSupervisionService;

    vyrnDrogonRegisterBodyRoute<VyrnSystemDiagnosticsService>(config, "/api/v2/admin/system/diagnostics/read",
                                                              &VyrnSystemDiagnosticsService::read);
    registerSupervisionAuditNoBodyRoute<VyrnServerInstancesService>(config, "/api/v2/admin/system/instances",
                                                                    &VyrnServerInstancesService::list);
    vyrnDrogonRegisterBodyRoute<Supervision>(config, "/api/v2/supervision/supervision-nodes/create",
                                             &Supervision::nodeAdd);
    vyrnDrogonRegisterBodyRoute<Supervision>(config, "/api/v2/supervision/supervision-nodes/delete",
                                             &Supervision::nodeDel);
    vyrnDrogonRegisterBodyRoute<Supervision>(config, "/api/v2/supervision/supervision-nodes/update",
                                             &Supervision::nodeMod);
    vyrnDrogonRegisterBodyRoute<Supervision>(config, "/api/v2/supervision/supervision-nodes/search",
                                             &Supervision::nodeSrh);
    vyrnDrogonRegisterBodyRoute<Supervision>(config, "/api/v2/supervision/supervision-logs/search",
                                             &Supervision::logSrh);
    registerSupervisionAuditLongBodyRoute<Supervision>(
        config, "/api/v2/supervision/supervision-logs/supervision-log-sync", &Supervision::logSync);
    registerSupervisionAuditNodeBodyRoute(config, "/api/v2/supervision/supervision-logs/supervision-log-pull",
                                          &Supervision::logPull);
    vyrnDrogonRegisterBodyRoute<Audit>(config, "/api/v2/audit-reporting/audit-logs/search", &Audit::auditSrh);
    registerSupervisionAuditNoBodyRoute<Audit>(config, "/api/v2/audit-reporting/audit-logs/read",
                                               &Audit::auditEventTypes);
    vyrnDrogonRegisterBodyRoute<Alert>(config, "/api/v2/audit-reporting/alert-policies/read",
                                       &Alert::policiesRead);
    vyrnDrogonRegisterBodyRoute<Alert>(config, "/api/v2/audit-reporting/alert-policies/update",
                                       &Alert::policiesUpdate);
    vyrnDrogonRegisterBodyRoute<Alert>(config, "/api/v2/audit-reporting/alert-events/search",
                                       &Alert::eventsSearch);
    vyrnDrogonRegisterBodyRoute<Audit>(config, "/api/v2/admin/crypto/provider-diagnostics/search",
                                       &Audit::cryptoProviderDiagnostics);
    registerSupervisionAuditNoBodyRoute<Retention>(config, "/api/v2/audit-reporting/retention-policies/read",
                                                   &Retention::retentionPolicy);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/retention-policies/update",
                                           &Retention::retentionPolicyMod);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/legal-holds/create",
                                           &Retention::auditLegalHoldCreate);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/legal-holds/release",
                                           &Retention::auditLegalHoldRelease);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/legal-holds/search",
                                           &Retention::auditLegalHoldSearch);
    registerSupervisionAuditLongBodyRoute<Retention>(config, "/api/v2/audit-reporting/retention-runs/dry-run",
                                                     &Retention::auditRetentionDryRun);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/retention-runs/status",
                                           &Retention::auditRetentionStatus);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/files/storage-policy/read",
                                           &Retention::storagePolicy);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/files/storage-policy/update",
                                           &Retention::storagePolicyMod);
    registerSupervisionAuditNoBodyRoute<Retention>(config, "/api/v2/files/storage-status/read",
                                                   &Retention::storageStatus);
    registerSupervisionAuditMaintenanceBodyRoute(config, "/api/v2/files/content-cleanup/dry-run",
                                                 &Retention::contentCleanupDryRun);
    registerSupervisionAuditMaintenanceBodyRoute(config, "/api/v2/files/content-cleanup/execute",
                                                 &Retention::contentCleanupExecute);
    // Not queued, so it can be asked during an execution; on the cleanup pool it would wait until
    // the run it asks about had finished. The retention run status above is direct for the same
    // effect.
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/files/content-cleanup/status",
                                           &Retention::contentCleanupStatus);
    registerSupervisionAuditNoBodyRoute<Retention>(config, "/api/v2/files/user-cache/summary",
                                                   &Retention::userCacheSummary);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/files/user-cache/clear",
                                           &Retention::userCacheClear);
    // This member returns a whole VyrnHttpResponse, hence the export helper; the export job
    // members below return JSON objects and go through the body route.
    registerSupervisionAuditExportRoute(config, "/api/v2/audit-reporting/export-jobs/export-audit-export",
                                        &Retention::auditExport);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/export-jobs/audit-export-job",
                                           &Retention::auditExportJob);
    vyrnDrogonRegisterBodyRoute<Retention>(
        config, "/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", &Retention::auditExportJobMod);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/export-jobs/run-audit-export-run",
                                           &Retention::auditExportRun);
    // The one vyrnDrogonRegisterBodyRoute call in this group that passes Required instead of
    // leaving the body optional.
    vyrnDrogonRegisterBodyRoute<VyrnAdminService>(config, "/api/v2/audit-reporting/operation-logs/search",
                                                  &VyrnAdminService::logSrh, VyrnDrogonBodyRule::Required);
    registerSupervisionAuditExportRoute(config, "/api/v2/audit-reporting/export-jobs/export-log-export",
                                        &Retention::logExport);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/export-jobs/result/read",
                                           &Retention::exportJobResult);
    registerExportDownloadRoute(config, "/api/v2/audit-reporting/export-jobs/download");
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/export-jobs/log-export-job",
                                           &Retention::logExportJob);
    vyrnDrogonRegisterBodyRoute<Retention>(
        config, "/api/v2/audit-reporting/export-jobs/update-log-export-job-mod", &Retention::logExportJobMod);
    vyrnDrogonRegisterBodyRoute<Retention>(config, "/api/v2/audit-reporting/export-jobs/run-log-export-run",
                                           &Retention::logExportRun);
}
