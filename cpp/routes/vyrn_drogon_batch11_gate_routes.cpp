// The front proxy's two auth sub-requests: chunk uploads and task file downloads of signed-in users, and peer
// nodes pulling chunks. A 2xx answer with an empty body lets the proxy move the bytes; every refusal carries a
// JSON error body with X-Vyr-Error and X-Vyr-Status, plus the decision's own headers.
#include "routes/vyrn_drogon_batch11_gate_routes.h"

#include "admin/vyrn_admin_service.h"
#include "audit/vyrn_audit.h"
#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "gateway/vyrn_transfer_completion.h"
#include "http/http_message.h"
#include "library/vyrn_file_store_service.h"
#include "policy/vyrn_rate_limit.h"
#include "task/vyrn_download_decision_audit.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"
#include "xfer/vyrn_node_auth.h"
#include "xfer/vyrn_xfer_service.h"

#include <QList>
#include <QPair>

namespace {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

const QString kFileChannelPath = QStringLiteral("/internal/nginx/v1/auth/file-channel");
const QString kNodeTransferPath = QStringLiteral("/internal/nginx/v1/auth/node-transfer");
const QString kDownloadCompletionPath = QStringLiteral("/internal/nginx/v1/events/task-download-complete");
const QString kRateCompletionPath = QStringLiteral("/internal/nginx/v1/events/rate-transfer-complete");

bool isDownloadRequest(const QString& method, const QString& path)
{
    return (method == QLatin1String("GET") || method == QLatin1String("HEAD")) &&
           (path.startsWith(QLatin1String("/file-channel/v1/task-download/")) ||
            path.startsWith(QLatin1String("/group-resource/download/")));
}

// The first "vyr_download_token" piece of the Cookie header, percent-decoded; empty when there is none.
QString downloadCookieToken(const QByteArray& cookieHeader)
{
    for (const QByteArray& raw : cookieHeader.split(';')) {
        const QByteArray piece = raw.trimmed();
        const int eq = piece.indexOf('=');
        if (eq <= 0)
            continue;
        if (piece.left(eq).trimmed() != "vyr_download_token")
            continue;
        return QString::fromUtf8(QByteArray::fromPercentEncoding(piece.mid(eq + 1).trimmed()));
    }
    return {};
}

// The wait headers of the gate's own request-count refusal ("policy_rate_limited:<ms>", status 429), the same as
// a transfer decision's, so that the proxy passes the wait on to the client for both.
HeaderList gateRateLimitHeaders(const QString& err, int status)
{
    if (status != 429 || !isRateLimitedError(err.section(QLatin1Char(':'), 0, 0)))
        return {};
    bool ok = false;
    qint64 waitMs = err.section(QLatin1Char(':'), 1, 1).toLongLong(&ok, 10);
    if (!ok || waitMs < 1)
        waitMs = 1;
    const qint64 seconds = waitMs <= 1000 ? 1 : waitMs / 1000 + (waitMs % 1000 != 0);
    return {{"Retry-After", QByteArray::number(seconds)},
            {"X-Vyr-Rate-Limit-Retry-After-Ms", QByteArray::number(waitMs)}};
}

}  // namespace

VyrnHttpResponse fileChannelAuthErrorReply(const QString& errorText, int status, const HeaderList& headers,
                                           bool authRequestMode)
{
    QString code = errorText.section(QLatin1Char(':'), 0, 0);
    if (errorText.isEmpty())
        code = QStringLiteral("forbidden");
    // A decision that failed because the database's volume is full is that storage refusal, also for nginx, which
    // hands its figures to the error bridge.
    HeaderList storageHeaders;
    if (const std::optional<StorageError> full = takeDatabaseStorageRefusal(errorText, status)) {
        recordStorageError(*full);
        code = full->code;
        status = 507;
        storageHeaders = {{"X-Vyr-Storage-Volume-Role", full->volumeRole.toUtf8()},
                          {"X-Vyr-Storage-Required-Bytes", QByteArray::number(full->requiredBytes)},
                          {"X-Vyr-Storage-Available-Bytes", QByteArray::number(full->availableBytes)},
                          {"X-Vyr-Storage-Retryable", full->retryable ? "true" : "false"},
                          {"X-Vyr-Storage-Retry-After", QByteArray::number(full->retryAfterSeconds)}};
    }
    // The code alone, but for the details a client acts on: a closed task's "state_conflict:task_closed" tells it
    // to stop asking (the bare code means "not approved yet"), a chunk of the wrong length hears the right one.
    const bool detailShown = code == errorText.section(QLatin1Char(':'), 0, 0) &&
                             (errorText == QLatin1String("state_conflict:task_closed") ||
                              code == QLatin1String("chunk_length_mismatch"));
    // A rate-limit refusal's body carries the wait that follows the code ("policy_rate_limited:<ms>"); without it
    // the envelope would report its default wait instead of the real one.
    VyrnHttpResponse reply =
        httpErrorResponse(isRateLimitedError(code) || detailShown ? errorText : code, status);
    if (authRequestMode) {
        if (status == 507 || isStorageErrorCode(code))
            reply.status = 401;
        else if (status == 503)
            reply.status = 500;
        else
            reply.status = 403;
    }
    reply.contentType = QStringLiteral("application/json");
    reply.headers.insert("Cache-Control", "no-store");
    reply.headers.insert("X-Vyr-Error", detailShown ? errorText.toUtf8() : code.toUtf8());
    reply.headers.insert("X-Vyr-Status", QByteArray::number(status));
    for (const auto& header : headers)
        reply.headers.insert(header.first, header.second);
    for (const auto& header : storageHeaders)
        reply.headers.insert(header.first, header.second);
    return reply;
}

namespace {

// A body or result member that is not a JSON string counts as absent.
QString stringMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

}  // namespace

AuditEvent batch11TransferAuditEvent(const VyrnConfig& config, Batch11XferAuditKind kind, const QString& peerNodeId,
                                     const QString& sourceIp, const QJsonObject& body, const QJsonObject& result,
                                     const QString& err)
{
    const bool failed = !err.isEmpty();
    AuditEvent event;
    event.severity = failed ? QStringLiteral("warning") : QStringLiteral("info");
    const QString corpId = stringMember(body, QStringLiteral("corpId"));
    event.corpId = corpId.isEmpty() ? config.tenant.corpId : corpId;
    event.nodeId = config.nodeId;
    event.sourceIp = sourceIp;
    event.taskId = stringMember(body, QStringLiteral("taskId"));
    event.status = failed ? QStringLiteral("failure") : QStringLiteral("success");
    event.errorCode = err;
    if (kind == Batch11XferAuditRequest) {
        event.eventType = failed ? QStringLiteral("xfer.request.failure") : QStringLiteral("xfer.request");
        const QString srcUser = stringMember(body, QStringLiteral("srcUser"));
        const QString srcNode = stringMember(body, QStringLiteral("srcNode"));
        event.username = srcUser;
        event.srcNode = srcNode.isEmpty() ? peerNodeId : srcNode;
        event.dstNode = config.nodeId;
        event.srcAddress = QStringLiteral("%1@%2").arg(srcUser, event.srcNode);
        event.dstAddress = stringMember(body, QStringLiteral("dstAddress"));
        const QJsonValue existing = result.value(QStringLiteral("existing"));
        event.details = QJsonObject{{QStringLiteral("peerNodeId"), peerNodeId},
                                    {QStringLiteral("displayNo"), stringMember(result, QStringLiteral("displayNo"))},
                                    {QStringLiteral("existing"), existing.isBool() && existing.toBool()}};
    } else {
        event.eventType = failed ? QStringLiteral("xfer.failure") : QStringLiteral("xfer.ack");
        event.srcNode = config.nodeId;
        event.dstNode = peerNodeId;
        event.details = QJsonObject{{QStringLiteral("peerNodeId"), peerNodeId},
                                    {QStringLiteral("remoteStatus"), stringMember(body, QStringLiteral("status"))}};
        // The acknowledgement's result names no task status today; the member appears once it does.
        const QJsonValue taskStatus = result.value(QStringLiteral("status"));
        if (taskStatus.isString())
            event.details.insert(QStringLiteral("taskStatus"), taskStatus.toString());
    }
    return event;
}

namespace {

// The decision's headers with the granted file's name written where the decision handed it over: as RFC 8187
// attribute characters in X-Vyr-Filename and its plain ASCII stand-in in X-Vyr-Filename-Ascii.
HeaderList decisionHeaders(const FileChannelAuthResult& decision)
{
    HeaderList headers = decision.headers;
    if (decision.downloadNameAt >= 0) {
        const qsizetype at = qMin(decision.downloadNameAt, headers.size());
        headers.insert(at, {"X-Vyr-Filename-Ascii", zhttp::attachmentNameAscii(decision.downloadName)});
        headers.insert(at, {"X-Vyr-Filename", zhttp::attachmentNameEncoded(decision.downloadName)});
    }
    return headers;
}

}  // namespace

VyrnHttpResponse fileChannelDecisionReply(const FileChannelAuthResult& decision, bool authRequestMode)
{
    if (decision.status >= 200 && decision.status <= 299)
        return httpHeaderResponse(decision.status, VyrnReplyHeaders(decisionHeaders(decision)));
    return fileChannelAuthErrorReply(decision.error, decision.status, decisionHeaders(decision), authRequestMode);
}

namespace {

// Only the front proxy's own connections reach the internal routes: they trust the proxy's headers.
bool refuseUntrustedPeer(const VyrnConfig& config, const zhttp::HttpRequest& request)
{
    return !vyrnDrogonIsTrustedInternalPeer(request.peerAddress(), config.nodeAuth.trustedProxyIps);
}

// The two auth sub-requests admit the proxy's own connections and open the request's database connection; they
// refuse with the proxy's error reply (an untrusted peer's 403 reads the same in either mode).
const VyrnByteRule kProxySubrequestRule{VyrnByteCaller::FrontProxy};

VyrnByteRefusal proxyRefusal(bool authRequestMode)
{
    return [authRequestMode](const QString& code, int status) {
        return vyrnDrogonToResponse(fileChannelAuthErrorReply(code, status, {}, authRequestMode));
    };
}

void fileChannelGate(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    const bool transportMarker =
        vyrnDrogonHeaderText(*request, "X-Vyr-Auth-Transport").trimmed().compare(
            QLatin1String("nginx-auth-request"), Qt::CaseInsensitive) == 0;
    VyrnHttpRequest dataPlane = vyrnDrogonHttpRequest(*request);
    VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(*request);
    const QString originalMethod = vyrnDrogonHeaderText(*request, "X-Original-Method").trimmed();
    const QString method =
        (originalMethod.isEmpty() ? QString::fromLatin1(request->method()) : originalMethod).toUpper();
    const QString originalPath = vyrnDrogonHeaderText(*request, "X-Original-URI").trimmed();
    const QString path = originalPath.isEmpty() ? QString::fromUtf8(request->path()) : originalPath;
    const bool download = isDownloadRequest(method, path);
    const bool authRequestMode = transportMarker && !download;

    // One connection for the ticket, the authentication step, the decision and the download audit.
    VyrnByteRoute route(config, *request, proxyRefusal(authRequestMode));
    if (!route.admit(kProxySubrequestRule, reply))
        return;
    const QSqlDatabase db = route.db();
    QString err;

    // A browser's navigation carries a single-use ticket for this file instead of a token; a request with an
    // Authorization header never looks at one.
    const QString ticket = download && meta.authorization.isEmpty() ? downloadTicketFromTarget(path) : QString();
    if (!ticket.isEmpty()) {
        const VyrnDataPlaneAuthRequest target = parseDataPlaneAuthRequest(dataPlane);
        QString code;
        int ticketStatus = 200;
        VyrnDownloadTicketGrant grant;
        // Refused before the ticket is used: another site (or another port of this host) started the navigation.
        if (!downloadTicketFetchSiteAllowed(vyrnDrogonHeaderBytes(*request, "Sec-Fetch-Site"))) {
            code = QStringLiteral("download_ticket_cross_site");
            ticketStatus = 403;
        } else {
            redeemDownloadTicket(db, ticket, QStringLiteral("task"), target.corpId, target.taskId,
                                 target.fileId, &grant, &code, &ticketStatus);
        }
        if (!code.isEmpty()) {
            recordDownloadDecisionAudit(config, db,
                                        downloadTicketRefusalAuditEvent(config, target, meta.clientIp, code));
            reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(code, ticketStatus, {}, authRequestMode)));
            return;
        }
        // The session that asked for the ticket, with every check of a bearer (a signed-out session is refused).
        meta.sessionTokenHash = grant.sessionTokenHash.isEmpty() ? QByteArray("-") : grant.sessionTokenHash;
    } else if (download && meta.authorization.isEmpty()) {
        const QString token = downloadCookieToken(vyrnDrogonHeaderBytes(*request, "Cookie"));
        if (!token.isEmpty()) {
            const QByteArray bearer = "Bearer " + token.toUtf8();
            meta.authorization = bearer;
            dataPlane.headers.insert("Authorization", bearer);
        }
    }
    AuthUser user;
    int status = 200;
    // The policy and rate-rule reads of the authentication and the decision's own reads share one read snapshot;
    // each writer on the connection ends it first.
    std::optional<VyrnReadSnapshot> reading;
    if (!authorizeDeclaredRequest(config, db, meta, &user, &err, &status, &reading)) {
        reply(
            vyrnDrogonToResponse(fileChannelAuthErrorReply(err.isEmpty() ? QStringLiteral("unauthorized") : err, status,
                                                           gateRateLimitHeaders(err, status), authRequestMode)));
        return;
    }
    FileChannelAuthResult decision;
    {
        VyrnTaskService service(config, db);
        decision = service.probeDownloadReady(user, dataPlane);
    }
    reading.reset();
    if (download) {
        const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(dataPlane);
        recordDownloadDecisionAudit(config, db,
                                    downloadDecisionAuditEvent(config, parsed, user, meta.clientIp, decision));
    }
    reply(vyrnDrogonToResponse(fileChannelDecisionReply(decision, authRequestMode)));
}

void nodeTransferGate(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    VyrnByteRoute route(config, *request, proxyRefusal(false));
    if (!route.admit(kProxySubrequestRule, reply))
        return;
    const QSqlDatabase db = route.db();
    const VyrnNodeAuthResult peer = authenticateNodeRequest(vyrnDrogonNodeClientIdentity(*request), config);
    if (!peer.error.isEmpty()) {
        reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(peer.error, peer.status, {}, false)));
        return;
    }
    FileChannelAuthResult decision;
    {
        VyrnTaskService service(config, db);
        decision = service.authorizeXferChunkGateway(peer.peerNodeId, vyrnDrogonHttpRequest(*request));
    }
    reply(vyrnDrogonToResponse(fileChannelDecisionReply(decision, false)));
}

// ---- Completion events

void completionEvent(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
                     VyrnHttpResponse (*event)(const VyrnConfig&, const VyrnDrogonRequestInput&))
{
    if (refuseUntrustedPeer(config, *request)) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("permission_denied"), 403)));
        return;
    }
    reply(vyrnDrogonToResponse(event(config, vyrnDrogonRequestInput(*request))));
}

// ---- Node-authenticated transfer requests

using Batch11XferBodyCall = QJsonObject (VyrnXferService::*)(const QString&, const QJsonObject&, QString*, int*);

void nodeRequiredBodyRequest(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                             VyrnDrogonCallback&& reply, Batch11XferBodyCall call, Batch11XferAuditKind kind)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(refusal.error, refusal.status)));
        return;
    }
    const VyrnNodeAuthResult peer = authenticateNodeRequest(vyrnDrogonNodeClientIdentity(*request), config);
    if (!peer.error.isEmpty()) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(peer.error, peer.status)));
        return;
    }
    const QJsonObject body = vyrnDrogonParseRequiredJsonBody(*request, &err);
    if (!err.isEmpty()) {
        reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
        return;
    }
    int status = 200;
    QJsonObject result;
    {
        VyrnXferService service(config, db.database());
        result = (service.*call)(peer.peerNodeId, body, &err, &status);
    }
    auditBestEffort(config, batch11TransferAuditEvent(config, kind, peer.peerNodeId,
                                                               vyrnDrogonClientIp(*request), body, result, err));
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

// ---- Registration helpers

void registerBatch11TenantNginxAuthRoute(const VyrnConfig& config)
{
    vyrnDrogonRegisterDeclaredHandler(
        kFileChannelPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            fileChannelGate(config, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
}

void registerBatch11DownloadCompletionRoute(const VyrnConfig& config)
{
    vyrnDrogonRegisterDeclaredHandler(
        kDownloadCompletionPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            completionEvent(config, request, std::move(reply), taskDownloadCompletion);
        },
        vyrnDrogonPostMethods());
}

void registerBatch11RateCompletionRoute(const VyrnConfig& config)
{
    vyrnDrogonRegisterDeclaredHandler(
        kRateCompletionPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            completionEvent(config, request, std::move(reply), rateTransferCompletion);
        },
        vyrnDrogonPostMethods());
}

void registerBatch11NodeNginxAuthRoute(const VyrnConfig& config)
{
    vyrnDrogonRegisterDeclaredHandler(
        kNodeTransferPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            nodeTransferGate(config, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
}

void registerBatch11NodeRequiredBodyRoute(const VyrnConfig& config, const QString& path, Batch11XferBodyCall call,
                                          Batch11XferAuditKind kind)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call, kind](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            nodeRequiredBodyRequest(config, request, std::move(reply), call, kind);
        },
        vyrnDrogonGetPostMethods());
}

}  // namespace

void registerVyrnDrogonBatch11GateRoutes(const VyrnConfig& config)
{
    const QString library = QStringLiteral("/api/v2/file-access/library-upload-sessions/");
    const QString transfers = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/");
    registerBatch11TenantNginxAuthRoute(config);
    registerBatch11DownloadCompletionRoute(config);
    registerBatch11RateCompletionRoute(config);
    registerBatch11NodeNginxAuthRoute(config);
    using FileStore = VyrnFileStoreService;
    const VyrnDrogonBodyRule required = VyrnDrogonBodyRule::Required;
    vyrnDrogonRegisterBodyRoute<FileStore>(config, library + QStringLiteral("create-library-upload-session"),
                                           &FileStore::fileAdd);
    vyrnDrogonRegisterBodyRoute<FileStore>(config, library + QStringLiteral("acknowledge-library-upload"),
                                           &FileStore::fileUploadAck, required);
    vyrnDrogonRegisterBodyRoute<FileStore>(config, library + QStringLiteral("resume-library-upload"),
                                           &FileStore::fileUploadResume, required);
    vyrnDrogonRegisterBodyRoute<FileStore>(config, library + QStringLiteral("cancel-library-upload"),
                                           &FileStore::fileUploadCancel, required);
    registerBatch11NodeRequiredBodyRoute(config, transfers + QStringLiteral("acknowledge"), &VyrnXferService::xferAck,
                                         Batch11XferAuditAcknowledgement);
    registerBatch11NodeRequiredBodyRoute(config, transfers + QStringLiteral("mutate"), &VyrnXferService::xferReq,
                                         Batch11XferAuditRequest);
    vyrnDrogonRegisterBodyRoute<VyrnAdminService>(config, transfers + QStringLiteral("delete"),
                                                  &VyrnAdminService::xferDel, required);
    vyrnDrogonRegisterBodyRoute<VyrnAdminService>(config, transfers + QStringLiteral("search"),
                                                  &VyrnAdminService::xferSrh, required);
}
