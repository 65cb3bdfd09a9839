/*
 * Turns the raw input of a request (path, method, headers, body, query, peer address) into the
 * forms the rest of the gateway works with: request metadata, a node client's certificate
 * identity, a plain request copy and a JSON object of parameters. The builders read headers
 * through one lookup that ignores case, and compare peer addresses only after IPv4-mapped IPv6
 * text has been unwrapped. JSON failures come back as the text "bad_json" through an optional
 * error pointer. The only state kept between calls is a random generator per thread.
 */
#include "gateway/vyrn_drogon_request.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <array>

namespace {

// Counted in QString's UTF-16 units after trimming: 128 are accepted, 129 get a fresh identity.
constexpr qsizetype kMaxRequestIdentityLength = 128;

// Dual-stack listeners report IPv4 peers as "::ffff:a.b.c.d"; the loopback trust rule and the
// audit trail want the plain IPv4 text.
QString normalisedPeerText(const QString& peer) {
    // An IPv4 text has no colon: nothing to unwrap, and no parse on every request.
    if (!peer.contains(QLatin1Char(':')))
        return peer;
    QHostAddress address;
    if (!address.setAddress(peer) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return peer;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : peer;
}

// A random (version 4) UUID naming a request that came without an identity of its own. It only has to be unique,
// not unpredictable: drawn from a generator of the thread's own, seeded once from the system's, so that a request
// does not wait on the system generator (the processor's random instruction, slow and shared by every core on
// the machines the server runs on).
QString freshRequestIdentity() {
    thread_local QRandomGenerator64 generator = [] {
        std::array<quint32, 8> seed;
        QRandomGenerator::system()->fillRange(seed.data(), qsizetype(seed.size()));
        return QRandomGenerator64(seed.data(), qsizetype(seed.size()));
    }();
    quint64 high = generator.generate64();
    quint64 low = generator.generate64();
    // The version is the top four bits of the third UUID group, which is the low 16 bits of high:
    // 0xabcd there becomes 0x4bcd.
    high = (high & ~quint64(0xf000)) | quint64(0x4000);                   // version 4
    // The variant is the top two bits of low, set to binary 10: a top byte of 0xff becomes 0xbf.
    low = (low & ~(quint64(0xc0) << 56)) | (quint64(0x80) << 56);          // RFC 4122 variant
    const QUuid uuid(uint(high >> 32), ushort(high >> 16), ushort(high), uchar(low >> 56), uchar(low >> 48),
                     uchar(low >> 40), uchar(low >> 32), uchar(low >> 24), uchar(low >> 16), uchar(low >> 8),
                     uchar(low));
    return uuid.toString(QUuid::WithoutBraces);
}

// An overlong identity is replaced, not cut, so two long values with the same beginning can't end
// up sharing one.
QString requestIdentityFrom(const QString& header) {
    const QString identity = header.trimmed();
    if (identity.isEmpty() || identity.size() > kMaxRequestIdentityLength)
        return freshRequestIdentity();
    return identity;
}

// A blank X-Original-Method counts as absent and falls back to the request's own method.
QString methodFrom(const VyrnDrogonRequestInput& request) {
    const QString original = vyrnDrogonHeaderText(request, "X-Original-Method").trimmed().toUpper();
    return original.isEmpty() ? request.method.toUpper() : original;
}

// Callers may pass a null error. Clearing it first matters because success is recognised by an
// empty text, so an old error would read as a failure.
void clearError(QString* error) {
    if (error)
        error->clear();
}

void setBadJson(QString* error) {
    if (error)
        *error = QStringLiteral("bad_json");
}

} // namespace

// When a header is repeated, the first one in list order wins. An absent header gives a null
// array, which callers testing isEmpty() can't tell from an empty value.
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

// X-Real-IP counts only when the connection comes from one of the two loopback texts; from another
// peer it is ignored. A header that doesn't parse as an address leaves the peer's own text, and a
// missing peer gives "unknown", so the result is never empty.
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

// Compares addresses, not texts, with both sides unwrapped, so an IPv4 entry also matches a peer
// reported in mapped form. Loopback passes even with an empty list. An entry that isn't a single
// address, such as a host name or a range, matches nothing.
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
    // The connection's own peer, not the X-Real-IP address that vyrnDrogonClientIp may return;
    // text that doesn't parse gives a null address.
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
        // An empty header is left out, so a reader of the copy sees it as absent.
        if (!value.isEmpty())
            out.headers.insert(QByteArray(name), value);
    }
    out.clientIp = vyrnDrogonClientIp(request);
    return out;
}

// An empty body is an error here, as is valid JSON that isn't an object, such as an array.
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

// Merges body and query parameters. An empty or blank body is allowed, but a body that has content
// must be a JSON object.
QJsonObject vyrnDrogonRequestJson(const VyrnDrogonRequestInput& request, QString* error) {
    clearError(error);
    QJsonObject object;
    if (!request.body.trimmed().isEmpty()) {
        // A local text, because error may be null and the failure still has to be noticed.
        QString bodyError;
        object = vyrnDrogonParseRequiredJsonBody(request, &bodyError);
        if (!bodyError.isEmpty()) {
            setBadJson(error);
            return QJsonObject();
        }
    }
    const QUrlQuery query(QString::fromUtf8(request.query));
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        // The body wins over the query, and the first of repeated query keys wins over later ones.
        // Query values are inserted as strings: body {"page":2} with query page=5&size=10 gives
        // page 2 as a number and size "10" as text.
        if (!object.contains(key))
            object.insert(key, value);
    }
    return object;
}
