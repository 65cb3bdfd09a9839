/*
 * Binds three audit paths to VyrnAuditService. The event-type list has its own handler, which
 * authorizes the caller, runs the read, records the operation and then replies, all on one
 * connection. The search and diagnostics routes leave those steps to the shared body-service
 * dispatcher and give it only the service call to make.
 */
#include "gateway/vyrn_audit_routes.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_audit.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "gateway/vyrn_user_operation_audit.h"

namespace {

// Replies exactly once on each path. A caller refused by authorizeAndOpenDb gets the error at
// once, and this function writes no operation record for it.
void replyEventTypes(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    AuthUser caller;
    VyrnDb db(config);
    QString err;
    int status = 200;
    if (!authorizeAndOpenDb(config, *request, &caller, &db, &err, &status)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }
    const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(*request);
    QJsonObject result;
    {
        VyrnAuditService audit(config, db.database());
        result = audit.auditEventTypes(caller, &err, &status);
    }
    // The service may set an error and leave the status at its initial 200; the log line makes
    // that mismatch visible.
    if (!err.isEmpty() && status < 400)
        qWarning("operation error with status %d path=%s err=%s", status, qUtf8Printable(meta.path),
                 qUtf8Printable(err));
    QString auditErr;
    // Such an error is recorded as 400, so an error with status 200 does not enter the audit as a
    // success. A record that cannot be written is only logged: the caller still gets the result.
    if (!auditUserOperation(config, db.database(), caller, meta, meta.clientIp, meta.requestIdentity, QJsonObject(),
                            result, !err.isEmpty() && status < 400 ? 400 : status, err, &auditErr))
        qWarning("user operation audit failed path=%s err=%s", qUtf8Printable(meta.path), qUtf8Printable(auditErr));
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

}  // namespace

void registerVyrnDrogonAuditLogRoutes(const VyrnConfig& configIn)
{
    // The handlers run after this function has returned, so each captures a copy of the
    // configuration by value; capturing the parameter by reference could leave them with a
    // dangling one.
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/audit-logs/read"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            replyEventTypes(config, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/audit-logs/search"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // The lambda captures nothing: the dispatcher passes in the service, the caller and
            // the body, and the error and status come back through the pointers.
            vyrnDrogonCallBodyService<VyrnAuditService>(
                config, request, std::move(reply),
                [](VyrnAuditService& audit, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return audit.auditSrh(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/admin/crypto/provider-diagnostics/search"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnAuditService>(
                config, request, std::move(reply),
                [](VyrnAuditService& audit, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return audit.cryptoProviderDiagnostics(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}
