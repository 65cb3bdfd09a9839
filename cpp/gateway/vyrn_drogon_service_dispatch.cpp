#include "gateway/vyrn_drogon_service_dispatch.h"

#include "audit/vyrn_user_operation_audit.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db_open_refusal.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"

#include <QJsonDocument>

#include <optional>

namespace {

bool gateThenOpen(const VyrnConfig& config, const VyrnHttpRequestMeta& meta, AuthUser* caller, VyrnDb* db,
                  QString* err, int* status, VyrnDeclaredRequestAuthorizer authorize)
{
    if (!authorize(config, meta, caller, err, status)) {
        if (err && err->isEmpty())
            *err = QStringLiteral("unauthorized");
        return false;
    }
    return vyrnOpenDbForRequest(*db, err, status);
}

}  // namespace

bool authorizeAndOpenDb(const VyrnConfig& config, const zhttp::HttpRequest& request, AuthUser* caller, VyrnDb* db,
                        QString* err, int* status)
{
    return gateThenOpen(config, vyrnDrogonRequestMeta(request), caller, db, err, status, authorizeDeclaredRequest);
}

namespace
{

// The dispatch road with the operation step passed in: run(db, caller, body, &err, &status) sets the reply body
// and returns the result object the user-operation audit reads (needed only when `audited`, the route's audit).
template <typename Run>
void dispatchWith(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
                  VyrnDrogonBodyRule bodyRule, VyrnDeclaredRequestAuthorizer authorize, Run&& run,
                  VyrnDrogonGateReads reads = VyrnDrogonGateReads::Separate)
{
    int status = 200;
    QString err;
    AuthUser caller;
    VyrnDb db(config);
    // One metadata value for the gate and the audit, so both name the request by the same identity even
    // when the client sent none and a fresh one is made up.
    const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(*request);

    // The gate's snapshot: carried on into the operation when shared, else ended as the gate is done; either way
    // ended before the audit writes.
    std::optional<VyrnReadSnapshot> reading;
    if (authorize == static_cast<VyrnDeclaredRequestAuthorizer>(&authorizeDeclaredRequest)) {
        // The gate works on the request's own connection, so the request takes one database handle, not two. The
        // gate opens a connection before anything else too: a failed open answers the same either way.
        if (!vyrnOpenDbForRequest(db, &err, &status)) {
            reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
            return;
        }
        if (!authorizeDeclaredRequest(config, db, meta, &caller, &err, &status, &reading)) {
            if (err.isEmpty())
                err = QStringLiteral("unauthorized");
            reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
            return;
        }
        if (reads == VyrnDrogonGateReads::Separate)
            reading.reset();
    } else if (!gateThenOpen(config, meta, &caller, &db, &err, &status, authorize)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }

    const QJsonObject body = bodyRule == VyrnDrogonBodyRule::Required ? vyrnDrogonParseRequiredJsonBody(*request, &err)
                                                                      : vyrnDrogonRequestJson(*request, &err);
    if (!err.isEmpty()) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
        return;
    }

    const VyrnApiDeclaration* row = findApiDeclaration(meta.path);
    const bool audited = row && row->auditAction && *row->auditAction;
    VyrnHttpResponse response;
    const QJsonObject auditResult = run(db.database(), caller, body, &err, &status, &response, audited);
    reading.reset();
    // The reply is settled before anything is said about it: a failure the database met for want of space goes
    // out as that storage refusal (507), and the log line and the audit name the status the client got.
    if (!err.isEmpty())
        response = vyrnDrogonErrorResponse(err, status);
    const int sentStatus = err.isEmpty() ? status : response.status;
    if (!err.isEmpty() && sentStatus < 400) {
        // Answered with that status and the error envelope, as the operation asked; worth a line for whoever
        // has to find the operation that reports an error as success.
        qWarning("operation error with status %d path=%s err=%s", sentStatus, qUtf8Printable(meta.path),
                 qUtf8Printable(err));
    } else if (!err.isEmpty() && sentStatus >= 500) {
        // The reply leaves the detail's server paths and SQLite's texts out; the log and the audit keep them.
        qWarning("operation failed with status %d path=%s err=%s", sentStatus, qUtf8Printable(meta.path),
                 qUtf8Printable(err));
    }

    const int auditStatus = !err.isEmpty() && sentStatus < 400 ? 400 : sentStatus;
    QString auditErr;
    if (!auditUserOperation(config, db.database(), caller, meta, meta.clientIp, meta.requestIdentity, body, auditResult,
                            auditStatus, err, &auditErr)) {
        qWarning("user operation audit failed path=%s err=%s", qUtf8Printable(meta.path), qUtf8Printable(auditErr));
    }

    reply(vyrnDrogonToResponse(response));
}

}  // namespace

void vyrnDrogonDispatchService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                               VyrnDrogonCallback&& reply, VyrnDrogonBodyRule bodyRule,
                               const VyrnDrogonServiceInvoke& invoke, VyrnDeclaredRequestAuthorizer authorize)
{
    dispatchWith(config, request, std::move(reply), bodyRule, authorize,
                 [&invoke](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err, int* status,
                           VyrnHttpResponse* response, bool) {
                     const QJsonObject result = invoke(db, caller, body, err, status);
                     if (err->isEmpty())
                         *response = vyrnDrogonDataResponse(result, *status);
                     return result;
                 });
}

void vyrnDrogonDispatchServiceText(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                   VyrnDrogonCallback&& reply, VyrnDrogonBodyRule bodyRule,
                                   const VyrnDrogonServiceTextInvoke& invoke, VyrnDeclaredRequestAuthorizer authorize,
                                   VyrnDrogonGateReads reads)
{
    dispatchWith(
        config, request, std::move(reply), bodyRule, authorize,
        [&invoke](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err, int* status,
                  VyrnHttpResponse* response, bool audited) {
            QByteArray text = invoke(db, caller, body, err, status);
            if (err->isEmpty()) {
                response->status = *status;
                response->contentType = QStringLiteral("application/json; charset=utf-8");
                response->body = text.isEmpty() ? QByteArrayLiteral("{\"data\":{}}") : text;
            }
            // The audit reads the result object: read back from the text only for an audited route.
            if (!audited || text.isEmpty())
                return QJsonObject();
            return QJsonDocument::fromJson(text).object().value(QStringLiteral("data")).toObject();
        },
        reads);
}

bool vyrnDrogonOptionalBodyOrReply(const zhttp::HttpRequest& request, QJsonObject* body, VyrnDrogonCallback& reply)
{
    QString err;
    *body = vyrnDrogonRequestJson(request, &err);
    if (err.isEmpty())
        return true;
    reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
    return false;
}

void vyrnDrogonDispatchPublicService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                     VyrnDrogonCallback&& reply, const VyrnDrogonPublicServiceInvoke& invoke)
{
    QJsonObject body;
    if (!vyrnDrogonOptionalBodyOrReply(*request, &body, reply))
        return;
    body.insert(QStringLiteral("_publicClientIp"), vyrnDrogonClientIp(*request));

    QString err;
    int status = 200;
    VyrnDb db(config);
    if (!vyrnOpenDbForRequest(db, &err, &status)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
        return;
    }
    const QJsonObject result = invoke(db.database(), body, &err, &status);
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}
