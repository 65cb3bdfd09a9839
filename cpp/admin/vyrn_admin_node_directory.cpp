// The directory of a target node, for choosing recipients there: this node's own directory when it is the target,
// otherwise the answer of a known, enabled peer the tenant may see, asked over the node channel (mutual TLS, the
// peer's pinned certificate, no proxy). A peer answer is used only after the channel has verified the peer.
#include "admin/vyrn_admin_peer_nodes.h"
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_tenant_scope.h"
#include "xfer/vyrn_node_channel.h"
#include "xfer/vyrn_peer_certificates.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSqlError>
#include <QTimer>

#include <atomic>

namespace
{

// Ten seconds, counted from the moment the request is posted to the end of the reply; the wait
// blocks the calling code for that long at worst.
constexpr int kTargetDirectoryTimeoutMs = 10000;
// Zero or less means the constant above applies. It is atomic so that one thread may set it while
// another is in askPeer.
std::atomic<int> g_timeoutOverrideMs{0};

const QString kDirectoryPath = QStringLiteral("/api/v2/nodes-routing/node-directory/search");

// A peer answer: verified peer, 2xx, a JSON object without "err".
QJsonObject askPeer(const VyrnConfig& config, const PeerNodeConfig& peer, const QUrl& url, const QByteArray& payload,
                    QString* code)
{
    // The caller tells failure from success by *code alone, because a peer may validly answer with
    // an empty object. Each early return therefore relies on *code having been filled.
    const VyrnNodeChannel channel(config);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!channel.prepareRequest(peer, &request, code))
        return QJsonObject();

    QNetworkAccessManager manager;
    // The proxy setting and the pinning belong to the manager and must be in place before post(),
    // which starts the connection.
    useNoProxy(&manager);
    channel.attachPeerPinning(peer, &manager);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&]() {
        timedOut = true;
        loop.quit();
    });
    QNetworkReply* reply = manager.post(request, payload);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    const int override = g_timeoutOverrideMs.load();
    timer.start(override > 0 ? override : kTargetDirectoryTimeoutMs);
    // A quit() that comes before exec() has no effect, so the loop is entered only while the reply
    // is still open. Other events of this thread, such as timers and sockets, are still handled
    // during the wait.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    // Both conditions count: if the timer fires but the reply has finished as well, the answer is
    // still used. The reply is disconnected first because abort() emits finished().
    if (timedOut && !reply->isFinished()) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
        delete reply;
        *code = QStringLiteral("target_directory_timeout");
        return QJsonObject();
    }
    timer.stop();
    // Status, error and body are copied out here because the reply is deleted before they are
    // judged. None of them is looked at until verifyPeerReply has accepted the peer.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QByteArray body = reply->readAll();
    const bool verified = channel.verifyPeerReply(peer, reply, code);
    delete reply;
    if (!verified)
        return QJsonObject();
    // A 2xx status is not enough, since a connection that breaks in mid-body can carry 200
    // together with a network error. Without any HTTP status the value is 0, which gives
    // "target_directory_http_0".
    if (httpStatus < 200 || httpStatus > 299 || networkError != QNetworkReply::NoError) {
        *code = QStringLiteral("target_directory_http_%1").arg(httpStatus);
        return QJsonObject();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject() || doc.object().contains(QStringLiteral("err"))) {
        *code = QStringLiteral("target_directory_bad_response");
        return QJsonObject();
    }
    const QJsonObject answer = doc.object();
    // An answer may be wrapped or bare: {"data":{"departments":[]}} yields the inner object, while
    // {"departments":[]} is returned as it is. A "data" that is not an object also leaves the
    // whole answer in place.
    const QJsonValue data = answer.value(QStringLiteral("data"));
    return data.isObject() ? data.toObject() : answer;
}

}  // namespace

// The value holds for the whole process until it is set again: 50 makes askPeer give up after 50
// ms, and 0 brings back the default.
void setTargetDirectoryTimeoutForTests(int ms)
{
    g_timeoutOverrideMs.store(ms);
}

// Reduces whatever form of API base is stored to the node's root and appends the directory path. A
// base ending in "/api/xferReq/" loses the slash, then "/xferReq", then "/api". A base that
// already ends in the directory path is returned without the path being added twice.
QString targetDirectoryUrl(const QString& apiBase)
{
    QString base = apiBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.endsWith(kDirectoryPath))
        return base;
    for (const char* suffix : {"/xferReq", "/xferAck", "/nodeAuth"}) {
        if (base.endsWith(QLatin1String(suffix))) {
            base.chop(int(qstrlen(suffix)));
            break;
        }
    }
    // Must follow the loop: "/api/xferReq" ends in "/api" only after its last part has been cut
    // off.
    if (base.endsWith(QLatin1String("/api")))
        base.chop(4);
    return QStringLiteral("%1%2").arg(base, kDirectoryPath);
}

// Settles the tenant and the target first, answers locally when the target is this node, and
// otherwise passes the registry checks, builds the peer's connection data and asks it. Refusals
// made here have their own status codes; anything askPeer reports becomes 502.
QJsonObject VyrnAdminService::targetNodeDirectoryUserSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                         int* status)
{
    if (status)
        *status = 200;
    QString corpId = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId);
    // In single mode the configured tenant replaces whatever the body names, and the check against
    // the caller's own corpId below then runs on that value.
    if (config_.tenant.mode == QLatin1String("single"))
        corpId = config_.tenant.corpId;
    if (corpId.isEmpty())
        return adminFail(err, status, QStringLiteral("missing_corp_id"), 400);
    if (!isPlatformAdmin(config_, caller) && corpId != caller.corpId)
        return adminFail(err, status, QStringLiteral("forbidden"), 403);
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();
    const QString target = jsonStringValue(
        body, QStringLiteral("targetNodeId"),
        jsonStringValue(body, QStringLiteral("nodeId"), jsonStringValue(body, QStringLiteral("node"), QString())));
    if (target.isEmpty())
        return adminFail(err, status, QStringLiteral("missing_target_node"), 400);

    if (target == config_.nodeId) {
        QJsonObject request = body;
        // The body is passed on, but corpId and tenantId are overwritten with the values checked
        // above, so members of the same name in the request cannot select another tenant. A double
        // holds whole numbers exactly up to 2^53.
        request.insert(QStringLiteral("corpId"), corpId);
        request.insert(QStringLiteral("tenantId"), double(tenantId));
        VyrnOrgService org(config_, db_);
        return org.remoteDirectorySearch(config_.nodeId, request, err, status);
    }

    {
        // The left join keeps a peer that has no visibility row and COALESCE turns that into 0, so
        // in multi mode a peer is hidden until it is made visible. The join's placeholder comes
        // first, hence the tenant is bound before the node.
        VyrnStatement check(db_, QStringLiteral("SELECT p.enabled, COALESCE(v.visible, 0) FROM node_peer p "
                                                "LEFT JOIN tenant_node_visibility v ON v.node_id=p.node_id "
                                                "AND v.tenant_id=? WHERE p.node_id=? LIMIT 1"));
        check->addBindValue(tenantId);
        check->addBindValue(target);
        if (!check.isPrepared() || !check->exec())
            return adminFail(err, status, QStringLiteral("target_node_lookup_failed:%1").arg(check->lastError().text()),
                             500);
        if (!check->next())
            return adminFail(err, status, QStringLiteral("target_node_not_found"), 404);
        if (check->value(0).toLongLong() != 1)
            return adminFail(err, status, QStringLiteral("target_node_disabled"), 409);
        if (config_.tenant.mode == QLatin1String("multi") && check->value(1).toLongLong() != 1)
            return adminFail(err, status, QStringLiteral("target_node_not_visible"), 403);
    }

    PeerNodeConfig peer;
    bool havePeer = false;
    for (const PeerNodeConfig& configured : config_.peers) {
        if (configured.nodeId == target) {
            peer = configured;
            havePeer = true;
            break;
        }
    }
    {
        VyrnStatement record(db_, QStringLiteral("SELECT api_base, file_base, tls_peer_name, cert_fingerprint, enabled "
                                                 "FROM node_peer WHERE node_id=?"));
        record->addBindValue(target);
        if (record.isPrepared() && record->exec() && record->next()) {
            if (record->value(4).toLongLong() != 1)
                return adminFail(err, status, QStringLiteral("peer_disabled"), 502);
            // The stored row overrides the configured entry field by field. certificatePath is not
            // among the stored columns, so it can come only from the configuration or from the
            // slot chosen below.
            peer.nodeId = target;
            peer.apiBase = record->value(0).toString();
            peer.fileBase = record->value(1).toString();
            peer.tlsPeerName = record->value(2).toString();
            peer.certFingerprint = record->value(3).toString();
            peer.enabled = true;
            havePeer = true;
        }
    }
    if (!havePeer)
        return adminFail(err, status, QStringLiteral("peer_not_found"), 502);
    if (!peer.certFingerprint.trimmed().isEmpty()) {
        const QString slot = peerCertificatePath(config_, target);
        // With a stored fingerprint the managed slot file is preferred when it exists. If it does
        // not, a configured certificate path stays in use, and the slot path is filled in only
        // when there is none.
        if (QFileInfo::exists(slot) || peer.certificatePath.trimmed().isEmpty())
            peer.certificatePath = slot;
    }

    // The request is built anew instead of forwarding the body: the peer gets corpId, keyword,
    // paging and, if given, a username, and no other member the caller sent.
    const QJsonObject base{
        {QStringLiteral("corpId"), corpId},
        {QStringLiteral("kw"),
         jsonStringValue(body, QStringLiteral("kw"), jsonStringValue(body, QStringLiteral("keyword"), QString()))},
        {QStringLiteral("pageIdx"), jsonIntValue(body, QStringLiteral("pageIdx"), 0)},
        {QStringLiteral("pageRow"), jsonIntValue(body, QStringLiteral("pageRow"), 25)},
    };
    const QString exactUsername = jsonStringValue(body, QStringLiteral("username"), QString()).trimmed();
    QJsonObject request = base;
    if (!exactUsername.isEmpty())
        request.insert(QStringLiteral("username"), exactUsername);
    QString code;
    QJsonObject directory = askPeer(config_, peer, QUrl(targetDirectoryUrl(peer.apiBase)),
                                    QJsonDocument(request).toJson(QJsonDocument::Compact), &code);
    if (!code.isEmpty())
        return adminFail(err, status, code, 502);
    // Gives the result a "departments" array in every case; a missing member or one of another
    // type becomes an empty array.
    if (!directory.value(QStringLiteral("departments")).isArray())
        directory.insert(QStringLiteral("departments"), QJsonArray());
    return directory;
}
