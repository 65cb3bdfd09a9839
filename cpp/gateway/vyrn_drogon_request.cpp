#include "gateway/vyrn_drogon_request.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace {

constexpr qsizetype kMaxRequestIdentityLength = 128;

// Dual-stack listeners report IPv4 peers as "::ffff:a.b.c.d"; the loopback trust rule and the
// audit trail want the plain IPv4 text.
QString normalisedPeerText(const QString& peer) {
    QHostAddress address;
    if (!address.setAddress(peer) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return peer;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : peer;
}

QString requestIdentityFrom(const QString& header) {
    const QString identity = header.trimmed();
    if (identity.isEmpty() || identity.size() > kMaxRequestIdentityLength)
        return QUuid::createUuid().toString(QUuid::WithoutBraces);
    return identity;
}

QString methodFrom(const VyrnDrogonRequestInput& request) {
    const QString original = vyrnDrogonHeaderText(request, "X-Original-Method").trimmed().toUpper();
    return original.isEmpty() ? request.method.toUpper() : original;
}

void clearError(QString* error) {
    if (error)
        error->clear();
}

void setBadJson(QString* error) {
    if (error)
        *error = QStringLiteral("bad_json");
}

} // namespace

QByteArray VyrnDrogonRequestInput::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

QByteArray vyrnDrogonHeaderBytes(const VyrnDrogonRequestInput& request, const QByteArray& name) {
    QByteArray value = request.header(name);
    if (value.isEmpty()) {
        const QByteArray lower = name.toLower();
        if (lower != name)
            value = request.header(lower);
    }
    return value;
}

QString vyrnDrogonHeaderText(const VyrnDrogonRequestInput& request, const QByteArray& name) {
    return QString::fromUtf8(vyrnDrogonHeaderBytes(request, name));
}

QString vyrnDrogonClientIp(const VyrnDrogonRequestInput& request) {
    const QString peer = normalisedPeerText(request.peerAddress);
    if (peer == QLatin1String("127.0.0.1") || peer == QLatin1String("::1")) {
        QHostAddress forwarded;
        if (forwarded.setAddress(vyrnDrogonHeaderText(request, "X-Real-IP").trimmed()))
            return forwarded.toString();
    }
    return peer.isEmpty() ? QStringLiteral("unknown") : peer;
}

bool vyrnDrogonIsInternalAuthPath(const QString& path) {
    return path.startsWith(QLatin1String("/internal/nginx/v1/auth/"));
}

bool vyrnDrogonIsTrustedInternalPeer(const QString& peerAddress, const QStringList& trustedProxyIps) {
    const QHostAddress peer(normalisedPeerText(peerAddress.trimmed()));
    if (peer.isNull())
        return false;
    if (peer.isLoopback())
        return true;
    for (const QString& entry : trustedProxyIps) {
        const QHostAddress trusted(normalisedPeerText(entry.trimmed()));
        if (!trusted.isNull() && trusted == peer)
            return true;
    }
    return false;
}

VyrnHttpRequestMeta vyrnDrogonRequestMeta(const VyrnDrogonRequestInput& request) {
    VyrnHttpRequestMeta meta;
    meta.path = request.path;
    // The proxy's original request line matters only on its auth sub-requests. Anywhere else these headers come
    // from the client, and would let it choose the action and path the access policies judge.
    const bool subRequest = vyrnDrogonIsInternalAuthPath(request.path);
    meta.method = subRequest ? methodFrom(request) : request.method.toUpper();
    meta.originalUri = subRequest ? vyrnDrogonHeaderText(request, "X-Original-URI") : QString();
    meta.authorization = vyrnDrogonHeaderBytes(request, "Authorization");
    meta.clientIp = vyrnDrogonClientIp(request);
    meta.requestIdentity = requestIdentityFrom(vyrnDrogonHeaderText(request, "X-Vyr-Request-Identity"));
    meta.body = request.body;
    return meta;
}

VyrnNodeClientIdentity vyrnDrogonNodeClientIdentity(const VyrnDrogonRequestInput& request) {
    VyrnNodeClientIdentity identity;
    identity.subject = vyrnDrogonHeaderText(request, "X-Vyr-Node-Client-Subject").trimmed();
    identity.verify = vyrnDrogonHeaderText(request, "X-Vyr-Node-Client-Verify").trimmed();
    identity.fingerprint = vyrnDrogonHeaderText(request, "X-Vyr-Node-Client-Fingerprint").trimmed();
    identity.tlsPeerFingerprint = request.tlsPeerFingerprint.trimmed();
    identity.peerAddress = QHostAddress(normalisedPeerText(request.peerAddress));
    identity.certificate = vyrnDrogonHeaderBytes(request, "X-Vyr-Node-Client-Certificate").trimmed();
    return identity;
}

VyrnHttpRequest vyrnDrogonHttpRequest(const VyrnDrogonRequestInput& request) {
    static const char* const kCopiedHeaders[] = {
        "Authorization", "Cookie", "Host", "Range", "X-Original-URI", "X-Original-Method", "X-Real-IP",
        "X-Forwarded-For", "X-Vyr-Download-Probe", "X-Vyr-Storage-Reservation", "X-Vyr-Content-Length",
        "X-Vyr-Range", "X-Vyr-Rate-Limit-Owner-Pid", "X-Vyr-Rate-Limit-Request-Id", "X-Vyr-Request-Identity",
        "X-Vyr-Storage-Admission",
    };
    VyrnHttpRequest out;
    out.path = request.path;
    out.method = request.method.toUpper();
    out.originalUri = vyrnDrogonHeaderText(request, "X-Original-URI");
    out.originalMethod = vyrnDrogonHeaderText(request, "X-Original-Method").toUpper();
    out.body = request.body;
    for (const char* name : kCopiedHeaders) {
        const QByteArray value = vyrnDrogonHeaderBytes(request, name);
        if (!value.isEmpty())
            out.headers.insert(QByteArray(name), value);
    }
    out.clientIp = vyrnDrogonClientIp(request);
    return out;
}

QJsonObject vyrnDrogonParseRequiredJsonBody(const VyrnDrogonRequestInput& request, QString* error) {
    clearError(error);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        setBadJson(error);
        return QJsonObject();
    }
    return document.object();
}

QJsonObject vyrnDrogonParseJsonBodyLenient(const VyrnDrogonRequestInput& request) {
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    return document.isObject() ? document.object() : QJsonObject();
}

QJsonObject vyrnDrogonRequestJson(const VyrnDrogonRequestInput& request, QString* error) {
    clearError(error);
    QJsonObject object;
    if (!request.body.trimmed().isEmpty()) {
        QString bodyError;
        object = vyrnDrogonParseRequiredJsonBody(request, &bodyError);
        if (!bodyError.isEmpty()) {
            setBadJson(error);
            return QJsonObject();
        }
    }
    const QUrlQuery query(QString::fromUtf8(request.query));
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (!object.contains(key))
            object.insert(key, value);
    }
    return object;
}
