// The front proxy's two auth sub-requests: chunk uploads and task file downloads of signed-in users, and peer
// nodes pulling chunks. A 2xx answer with an empty body lets the proxy move the bytes; every refusal carries a
// JSON error body with X-Vyr-Error and X-Vyr-Status, plus the decision's own headers.
#include "gateway/vyrn_drogon_batch11_gate_routes.h"
#include "gateway/vyrn_drogon_neighbour_registrars.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_audit.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "storage/vyrn_storage_error.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"
#include "xfer/vyrn_node_auth.h"

#include <QList>
#include <QPair>

namespace {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

const QString kFileChannelPath = QStringLiteral("/internal/nginx/v1/auth/file-channel");
const QString kNodeTransferPath = QStringLiteral("/internal/nginx/v1/auth/node-transfer");

// This file's own audit writer, with its own log texts.
namespace batch11 {
// Opens its own connection, and a failed open or write ends in a log line. Nothing is returned, so
// the caller's answer cannot depend on whether the event was stored.
void auditBestEffort(const VyrnConfig& config, const AuditEvent& event)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("drogon batch11 audit db err %s", qUtf8Printable(err));
        return;
    }
    VyrnAuditService audit(config, db.database());
    if (!audit.writeEvent(event, &err))
        qWarning("drogon batch11 audit write err %s", qUtf8Printable(err));
}
}  // namespace batch11

// Compares the method case-sensitively, so the caller passes it in upper case. Only the start of
// the path is tested, so a query string left on the original URI does not matter.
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
        // Skips pieces without "=" and pieces with an empty name, such as "=abc".
        if (eq <= 0)
            continue;
        if (piece.left(eq).trimmed() != "vyr_download_token")
            continue;
        // Cuts at the first "=" only, so later ones stay in the value: "vyr_download_token=ab%3D="
        // yields "ab==". The first piece of that name decides, even when its value is empty.
        return QString::fromUtf8(QByteArray::fromPercentEncoding(piece.mid(eq + 1).trimmed()));
    }
    return {};
}

}  // namespace

// Used for refusals decided in this file as well as for those of the task service. The code is cut
// from the text first, so "not_found: file 7" is reported as "not_found".
VyrnHttpResponse fileChannelAuthErrorReply(const QString& errorText, int status, const HeaderList& headers,
                                           bool authRequestMode)
{
    QString code = errorText.section(QLatin1Char(':'), 0, 0);
    if (errorText.isEmpty())
        code = QStringLiteral("forbidden");
    VyrnHttpResponse reply = httpErrorResponse(code, status);
    // nginx's auth_request passes on only 401 and 403 as refusals and treats other non-2xx answers
    // as an error, so the real status has to travel in X-Vyr-Status. A 404 goes out as 403 with
    // X-Vyr-Status 404. The storage test comes first, so a storage code with status 503 gives 401,
    // not 500.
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
    reply.headers.insert("X-Vyr-Error", code.toUtf8());
    reply.headers.insert("X-Vyr-Status", QByteArray::number(status));
    for (const auto& header : headers)
        reply.headers.insert(header.first, header.second);
    return reply;
}

namespace {

// Turns the task service's decision into the reply. For a 2xx decision the headers pass through a
// map, so of two with the same name the later one stays.
VyrnHttpResponse decisionReply(const FileChannelAuthResult& decision, bool authRequestMode)
{
    if (decision.status >= 200 && decision.status <= 299) {
        QMap<QByteArray, QByteArray> headers;
        for (const auto& header : decision.headers)
            headers.insert(header.first, header.second);
        return httpHeaderResponse(decision.status, headers);
    }
    return fileChannelAuthErrorReply(decision.error, decision.status, decision.headers, authRequestMode);
}

// Works out which request the proxy is asking about, authenticates the user, lets the task service
// decide, records downloads in the audit log and then replies. Each early return sends its own
// reply first, so every path answers exactly once.
void fileChannelGate(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    const bool transportMarker =
        vyrnDrogonHeaderText(*request, "X-Vyr-Auth-Transport").trimmed().compare(
            QLatin1String("nginx-auth-request"), Qt::CaseInsensitive) == 0;
    // Two views of the same request: meta is what the user check reads, dataPlane is what the task
    // service and the audit fields read. A change to the credentials has to reach both.
    VyrnHttpRequest dataPlane = vyrnDrogonHttpRequest(*request);
    VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(*request);
    const QString originalMethod = vyrnDrogonHeaderText(*request, "X-Original-Method").trimmed();
    // The original method and URI describe the user's request, while the sub-request has its own.
    // Without those headers the request's own method and path are used.
    const QString method =
        (originalMethod.isEmpty() ? QString::fromLatin1(request->method()) : originalMethod).toUpper();
    const QString originalPath = vyrnDrogonHeaderText(*request, "X-Original-URI").trimmed();
    const QString path = originalPath.isEmpty() ? QString::fromUtf8(request->path()) : originalPath;
    const bool download = isDownloadRequest(method, path);
    // Downloads keep their real status even with the transport marker: a 404 decision stays 404
    // instead of becoming 403.
    const bool authRequestMode = transportMarker && !download;

    // The cookie is only a fallback for downloads; an Authorization header that is present wins.
    if (download && meta.authorization.isEmpty()) {
        const QString token = downloadCookieToken(vyrnDrogonHeaderBytes(*request, "Cookie"));
        if (!token.isEmpty()) {
            const QByteArray bearer = "Bearer " + token.toUtf8();
            meta.authorization = bearer;
            dataPlane.headers.insert("Authorization", bearer);
        }
    }

    AuthUser user;
    int status = 200;
    QString err;
    if (!authorizeDeclaredRequest(config, meta, &user, &err, &status)) {
        reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(
            err.isEmpty() ? QStringLiteral("unauthorized") : err, status, {}, authRequestMode)));
        return;
    }
    VyrnDb db(config);
    if (!db.open(&err)) {
        reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(err, 500, {}, authRequestMode)));
        return;
    }
    FileChannelAuthResult decision;
    {
        VyrnTaskService service(config, db.database());
        decision = service.probeDownloadReady(user, dataPlane);
    }
    // Only downloads are audited here, granted or refused. Requests that failed the user check or
    // the database open have already returned and leave no event from this function.
    if (download) {
        const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(dataPlane);
        // The same 2xx range as in decisionReply; keep the two alike, or the audit would disagree
        // with the answer sent.
        const bool granted = decision.status >= 200 && decision.status <= 299;
        AuditEvent event;
        event.eventType = granted ? QStringLiteral("download.authorize") : QStringLiteral("download.denied");
        event.severity = granted ? QStringLiteral("info") : QStringLiteral("warning");
        event.corpId = parsed.corpId.isEmpty() ? user.corpId : parsed.corpId;
        event.nodeId = config.nodeId;
        event.userId = user.userId;
        event.username = user.username;
        event.sourceIp = meta.clientIp;
        event.taskId = parsed.taskId;
        event.fileId = parsed.fileId;
        event.status = granted ? QStringLiteral("success") : QStringLiteral("failure");
        event.errorCode = decision.error;
        batch11::auditBestEffort(config, event);
    }
    reply(vyrnDrogonToResponse(decisionReply(decision, authRequestMode)));
}

// Refusals here keep their own status, since auth-request mode is off throughout. The database is
// opened first, so a failed open answers 500 before the peer is authenticated.
void nodeTransferGate(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(err, 500, {}, false)));
        return;
    }
    const VyrnNodeAuthResult peer = authenticateNodeRequest(vyrnDrogonNodeClientIdentity(*request), config);
    // Success is signalled by an empty error text, not by the status.
    if (!peer.error.isEmpty()) {
        reply(vyrnDrogonToResponse(fileChannelAuthErrorReply(peer.error, peer.status, {}, false)));
        return;
    }
    FileChannelAuthResult decision;
    {
        VyrnTaskService service(config, db.database());
        // The node id comes from the authentication result, so the chunk decision is made for the
        // peer that was just verified.
        decision = service.authorizeXferChunkGateway(peer.peerNodeId, vyrnDrogonHttpRequest(*request));
    }
    reply(vyrnDrogonToResponse(decisionReply(decision, false)));
}

}  // namespace

// Each handler captures its own copy of the configuration, so it does not depend on how long the
// caller's object lives.
void registerVyrnDrogonBatch11GateRoutes(const VyrnConfig& config)
{
    vyrnDrogonRegisterDeclaredHandler(
        kFileChannelPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            fileChannelGate(config, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
    vyrnDrogonRegisterDeclaredHandler(
        kNodeTransferPath,
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            nodeTransferGate(config, request, std::move(reply));
        },
        vyrnDrogonGetPostMethods());
}
