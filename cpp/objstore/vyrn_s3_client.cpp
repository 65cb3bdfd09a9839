/*
 * Talks to an S3-compatible store over HTTPS, signing with AWS Signature Version 4 and connecting
 * to an address pinned in the request context. The request helpers build query, headers and body
 * and end in buildS3SignedRequest, which has signS3Request sign them, sends the result and blocks
 * its thread in a local event loop until the reply ends. Helpers return the raw S3Response;
 * matchHeadObject, isRetryableS3Error and classifyS3Error turn it into decisions, and
 * putObjectOnce and verifyRemoteObject chain those into an ObjectStorageOutcome. Shared state is
 * the thread's connection manager, which lives as long as its S3ConnectionScope, and a
 * process-wide test clock.
 */
#include "objstore/vyrn_s3_client.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <memory>
#include <mutex>

namespace
{

// Default cap on a response body, and the most of an error body that is parsed for its code.
constexpr qint64 kControlLimit = 1048576;
// Upper bound of one paced upload read and of one range request during verification, so pacing and
// stop checks get a turn at least every 64 KiB.
constexpr qint64 kReadChunk = 65536;
// Reported as networkError when the reply object was destroyed while its result was awaited.
constexpr int kReplyGone = 99;

// One per thread, because a QNetworkAccessManager may only be used from the thread it lives in.
// Null outside an S3ConnectionScope.
thread_local QNetworkAccessManager* t_sharedManager = nullptr;

// Guards testClock, which any thread that signs a request reads.
std::mutex clockMutex;
std::function<QDateTime()> testClock;

// The test clock runs with clockMutex held, so it must not call setS3ClockForTesting itself: the
// mutex is not recursive.
QDateTime s3Now()
{
    std::lock_guard<std::mutex> lock(clockMutex);
    return testClock ? testClock() : QDateTime::currentDateTimeUtc();
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trimmed, with every inner run of blanks, tabs and line breaks as one blank.
QByteArray normaliseHeaderValue(const QByteArray& value)
{
    int begin = 0;
    int end = value.size();
    while (begin < end && isAsciiSpace(value[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(value[end - 1]))
        --end;
    QByteArray out;
    out.reserve(end - begin);
    bool inRun = false;
    for (int i = begin; i < end; ++i) {
        const char c = value[i];
        // Vertical tabs and form feeds are trimmed at the ends but kept inside the value. "  a \t
        // b " becomes "a b".
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!inRun)
                out.append(' ');
            inRun = true;
            continue;
        }
        inRun = false;
        out.append(c);
    }
    return out;
}

// The first "Code" element, at any depth, whose trimmed text is 1 to 128 characters long.
QString s3ErrorCodeOf(const QByteArray& body)
{
    if (body.isEmpty())
        return {};
    // Malformed XML ends the loop through atEnd(), so a body that is not XML simply yields no
    // code.
    QXmlStreamReader xml(body.left(kControlLimit));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("Code"))
            continue;
        // Reading the text moves the reader past this element, so an empty or overlong code is
        // skipped and the search goes on to the next one.
        const QString code = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        if (!code.isEmpty() && code.size() <= 128)
            return code;
    }
    return {};
}

QString lowerHex(const QByteArray& raw)
{
    return QString::fromLatin1(raw.toHex());
}

// Sends a body held in memory, hashing it here so that the signed digest matches the bytes.
// Because the device is a QBuffer, buildS3SignedRequest may use the thread's shared connection for
// it.
S3Response sendInMemory(const ObjectStorageRequestContext& context, const QByteArray& method, const QString& key,
                        const S3QueryItems& query, const S3HeaderMap& headers, const QByteArray& body,
                        qint64 maxResponseBytes = kControlLimit)
{
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    return buildS3SignedRequest(context, method, key, query, headers, &buffer, sha256Bytes(body), maxResponseBytes);
}

// Kind 0 is success, 1 a failure worth another attempt, 2 one that ends the operation. `unknown`
// marks a failure after which the remote state is not established.
ObjectStorageOutcome outcome(int kind, const QString& code, bool unknown = false)
{
    ObjectStorageOutcome o;
    o.kind = kind;
    o.errorCode = code;
    o.outcomeUnknown = unknown;
    return o;
}

// A stop asked for by a callback: kind 2 without an error code, told apart from a real failure by
// `stopped`.
ObjectStorageOutcome stoppedOutcome()
{
    ObjectStorageOutcome o;
    o.kind = 2;
    o.stopped = true;
    return o;
}

}  // namespace

// Tests presence only, not form: signS3Request still parses the origin and the pinned address
// itself and can refuse them.
bool ObjectStorageDeliveryTarget::isCompleteDeliveryTarget() const
{
    return recipientKey > 0 && !recipientId.isEmpty() && !name.isEmpty() && !endpoint.isEmpty() &&
           !endpointOrigin.isEmpty() && !region.isEmpty() && !bucket.isEmpty() && !resolvedAddresses.isEmpty() &&
           configVersion > 0;
}

// Opens the thread's shared manager for as long as the scope lives. A nested scope finds one in
// place and owns nothing, so only the outermost one ends it.
S3ConnectionScope::S3ConnectionScope()
{
    if (t_sharedManager)
        return;
    owned = new QNetworkAccessManager;
    owned->setProxy(QNetworkProxy::NoProxy);
    // buildS3SignedRequest reads status, headers and body after the reply has finished, and
    // deletes it itself.
    owned->setAutoDeleteReplies(false);
    t_sharedManager = owned;
}

// Must run on the thread that built the scope, since the pointer it clears is that thread's own.
// The pointer is cleared before the delete so that it never refers to a dead manager.
S3ConnectionScope::~S3ConnectionScope()
{
    if (!owned)
        return;
    t_sharedManager = nullptr;
    delete owned;
}

// ---- PacedReadDevice ----

PacedReadDevice::PacedReadDevice(QIODevice* source, ObjectStoragePacing pacing)
    : source(source), pacing(std::move(pacing))
{
    // Starts as a refusal, so `failure` means something only once `failed` is set.
    failure.kind = 2;
    // Fixed at construction and counted from the source's current position. This is the length
    // that gets signed, so the source must not be moved or resized afterwards.
    if (source)
        total = source->size() - source->pos();
}

qint64 PacedReadDevice::size() const
{
    return total;
}

// Hands out at most 64 KiB per call, after asking the pacing for exactly that many bytes. The
// first refusal or short read sets `failed` for good, and each later call answers -1; whoever sent
// the request looks at `failed` afterwards to learn the real cause.
qint64 PacedReadDevice::readData(char* data, qint64 maxSize)
{
    if (!source || maxSize <= 0 || failed)
        return failed ? -1 : 0;
    const qint64 remaining = total - pos();
    if (remaining <= 0)
        return 0;
    // With 100000 bytes left and a large buffer, the first call gives 65536 bytes and the next
    // 34464.
    const qint64 want = std::min({remaining, maxSize, kReadChunk});
    if (pacing) {
        const ObjectStorageOutcome paced = pacing(want);
        if (paced.kind != 0) {
            failed = true;
            failure = paced;
            return -1;
        }
    }
    qint64 got = 0;
    // A source may return fewer bytes than asked, so reading goes on until the paced amount is
    // complete. A file that shrank since the start ends the loop early and counts as a read
    // failure.
    while (got < want) {
        const qint64 n = source->read(data + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got != want) {
        failed = true;
        failure = outcome(1, QStringLiteral("object_storage_plain_file_read_failed"));
        return -1;
    }
    return want;
}

qint64 PacedReadDevice::writeData(const char*, qint64)
{
    return -1;
}

// ---- signing ----

QByteArray s3UriEncode(const QByteArray& bytes, bool keepSlash)
{
    // Upper-case digits are required: the signature covers the encoded text, and the store encodes
    // with upper case when it recomputes it.
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Only the unreserved characters stay as they are. The slash is kept for object keys,
        // where it separates path segments, and encoded in bucket names and query items: "a/b c"
        // gives "a/b%20c" with keepSlash and "a%2Fb%20c" without.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out.append(ch);
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0x0f]);
        }
    }
    return out;
}

QByteArray s3HmacSha256(const QByteArray& key, const QByteArray& data)
{
    // Qt takes the message first and the key second, the reverse of this function's own order.
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

QByteArray sha256Bytes(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Replaces the signing clock for all threads; an empty function brings the system clock back.
void setS3ClockForTesting(std::function<QDateTime()> clock)
{
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
}

// Builds the URL, the headers and the Authorization value without touching the network. The URL
// carries the pinned IP address while the signed Host carries the endpoint's name, so no name
// lookup takes place at send time. A failure sets errorCode and leaves authorization empty.
// payloadSha256 is the raw digest, not its hex form.
S3SignedRequest signS3Request(const ObjectStorageRequestContext& context, const QByteArray& method,
                              const QString& objectKey, const S3QueryItems& queryItems, const S3HeaderMap& headers,
                              qint64 contentLength, const QByteArray& payloadSha256, const QDateTime& nowUtc)
{
    S3SignedRequest out;
    const QUrl origin(context.target.endpointOrigin, QUrl::TolerantMode);
    const int port = origin.port(443);
    const QString host = origin.host(QUrl::FullyDecoded);
    QHostAddress pinned;
    // The pinned address has to be a literal IP address; a host name fails here instead of being
    // resolved.
    if (!pinned.setAddress(context.pinnedAddress) || host.isEmpty()) {
        out.errorCode = QStringLiteral("PinnedEndpointInvalid");
        return out;
    }
    QString authority = pinned.toString();
    // An IPv6 literal needs brackets in a URL, or its colons would be read as a port separator.
    if (pinned.protocol() == QAbstractSocket::IPv6Protocol)
        authority = QLatin1Char('[') + authority + QLatin1Char(']');
    // An international name is signed in its ASCII form; a name that has none falls back to its
    // lower-cased text.
    QByteArray hostValue = QUrl::toAce(host).toLower();
    if (hostValue.isEmpty())
        hostValue = host.toLower().toUtf8();
    // The default port is left out of both URL and Host, any other goes into both: port 9000 makes
    // the signed Host end in ":9000". The signed Host has to equal the one sent.
    if (port != 443) {
        authority += QLatin1Char(':') + QString::number(port);
        hostValue += ':' + QByteArray::number(port);
    }
    out.peerName = host;
    out.hostValue = hostValue;
    // Path-style addressing, with the bucket as first path segment. An empty object key leaves
    // "/bucket/", the form that bucket-level requests such as the upload listing need.
    out.canonicalUri =
        '/' + s3UriEncode(context.target.bucket.toUtf8(), false) + '/' + s3UriEncode(objectKey.toUtf8(), true);

    QList<QPair<QByteArray, QByteArray>> encoded;
    for (const auto& item : queryItems)
        encoded.append({s3UriEncode(item.first, false), s3UriEncode(item.second, false)});
    // Signature Version 4 orders query items by their encoded form, so sorting comes after
    // encoding. An item without a value still gets its equals sign: "uploads=".
    std::sort(encoded.begin(), encoded.end());
    QList<QByteArray> joined;
    for (const auto& item : encoded)
        joined.append(item.first + '=' + item.second);
    out.canonicalQuery = joined.join('&');

    QString urlText = QStringLiteral("https://") + authority + QString::fromLatin1(out.canonicalUri);
    if (!out.canonicalQuery.isEmpty())
        urlText += QLatin1Char('?') + QString::fromLatin1(out.canonicalQuery);
    // The text is already percent-encoded; strict parsing rejects a bad URL instead of repairing
    // it into something other than what gets signed.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid()) {
        out.errorCode = QStringLiteral("PinnedEndpointInvalid");
        return out;
    }
    out.url = urlText;

    const QDateTime utc = nowUtc.toUTC();
    const QByteArray requestDate = utc.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    const QByteArray dateStamp = utc.toString(QStringLiteral("yyyyMMdd")).toLatin1();

    // Negative when the body device stands beyond its own end.
    if (contentLength < 0) {
        out.errorCode = QStringLiteral("RequestBodySizeInvalid");
        return out;
    }
    S3HeaderMap all = headers;
    const QByteArray payloadHex = payloadSha256.toHex();
    // Inserted after the caller's headers, so under these spellings the computed values win.
    all.insert("content-length", QByteArray::number(contentLength));
    all.insert("host", hostValue);
    all.insert("x-amz-content-sha256", payloadHex);
    all.insert("x-amz-date", requestDate);
    // Temporary credentials carry a session token, which has to be among the signed headers.
    if (!context.sessionToken.isEmpty())
        all.insert("x-amz-security-token", context.sessionToken);

    S3HeaderMap canonical;
    // Names are lower-cased as they go into the second map, so two spellings of one name become a
    // single header.
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        canonical.insert(it.key().toLower(), normaliseHeaderValue(it.value()));
    QByteArray block;
    QList<QByteArray> names;
    for (auto it = canonical.cbegin(); it != canonical.cend(); ++it) {
        block += it.key() + ':' + it.value() + '\n';
        names.append(it.key());
    }
    out.signedHeaders = names.join(';');
    // The normalised headers are also the ones sent, which keeps the request identical to what was
    // signed.
    out.sentHeaders = canonical;
    // Each header line in `block` already ends in a line break; the extra one makes the blank line
    // that the canonical form wants before the list of signed names.
    out.canonicalRequest = method + '\n' + out.canonicalUri + '\n' + out.canonicalQuery + '\n' + block + '\n' +
                           out.signedHeaders + '\n' + payloadHex;

    // The scope ties the signature to day, region and service. It appears in the string to sign
    // and in the credential, and the key chain below uses the same parts in the same order.
    const QByteArray scope = dateStamp + '/' + context.target.region.toUtf8() + "/s3/aws4_request";
    const QByteArray stringToSign =
        "AWS4-HMAC-SHA256\n" + requestDate + '\n' + scope + '\n' + sha256Bytes(out.canonicalRequest).toHex();
    // Each HMAC result is the key of the next: date, region, service, then the fixed ending. The
    // raw bytes are passed on; only the final signature is hex.
    const QByteArray dateKey = s3HmacSha256("AWS4" + context.secretAccessKey, dateStamp);
    const QByteArray regionKey = s3HmacSha256(dateKey, context.target.region.toUtf8());
    const QByteArray serviceKey = s3HmacSha256(regionKey, "s3");
    const QByteArray signingKey = s3HmacSha256(serviceKey, "aws4_request");
    const QByteArray signature = s3HmacSha256(signingKey, stringToSign).toHex();
    if (signature.isEmpty()) {
        out.errorCode = QStringLiteral("SigningFailed");
        return out;
    }
    out.authorization = "AWS4-HMAC-SHA256 Credential=" + context.accessKeyId + '/' + scope +
                        ", SignedHeaders=" + out.signedHeaders + ", Signature=" + signature;
    return out;
}

// ---- transport ----

S3Response buildS3SignedRequest(const ObjectStorageRequestContext& context, const QByteArray& method,
                                const QString& objectKey, const S3QueryItems& queryItems, S3HeaderMap headers,
                                QIODevice* body, const QByteArray& payloadSha256, qint64 maxResponseBytes)
{
    S3Response response;
    // Only what lies after the current position is sent, so payloadSha256 has to cover exactly
    // those bytes.
    const qint64 contentLength = body ? body->size() - body->pos() : 0;
    const S3SignedRequest signedRequest =
        signS3Request(context, method, objectKey, queryItems, headers, contentLength, payloadSha256, s3Now());
    if (!signedRequest.errorCode.isEmpty()) {
        response.errorCode = signedRequest.errorCode;
        return response;
    }

    QNetworkRequest request{QUrl(signedRequest.url, QUrl::StrictMode)};
    // The URL names an IP address, so the certificate has to be checked against the endpoint's
    // host name instead.
    request.setPeerVerifyName(signedRequest.peerName);
    // The signature holds for this host and path only, so a redirect is returned as it is, and
    // classifyS3Error reports it as forbidden.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Over HTTP/2 the authority would come from the address URL, not the signed Host.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Without this Qt would read a streamed file into memory before sending it.
    if (body && !qobject_cast<QBuffer*>(body))
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!context.settings.trustedCaPath.isEmpty()) {
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(context.settings.trustedCaPath, QSsl::Pem,
                                                                     QSslCertificate::PatternSyntax::FixedString);
        if (cas.isEmpty()) {
            response.errorCode = QStringLiteral("TrustedCaInvalid");
            return response;
        }
        // Replaces the default authorities instead of adding to them, so with a configured file
        // only its certificates can vouch for the store.
        tls.setCaCertificates(cas);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    request.setRawHeader("Host", signedRequest.hostValue);
    for (auto it = signedRequest.sentHeaders.cbegin(); it != signedRequest.sentHeaders.cend(); ++it) {
        // Host was set above from the same signed value.
        if (it.key() != "host")
            request.setRawHeader(it.key(), it.value());
    }
    request.setRawHeader("Authorization", signedRequest.authorization);
    // Unsigned: no intermediary may compress an answer whose length is checked.
    request.setRawHeader("Accept-Encoding", "identity");

    // A streamed body never rides a kept-alive connection: Qt would send a half-read device again after a stale one.
    const bool streamed = body && !qobject_cast<QBuffer*>(body);
    // Declared before the reply pointer and the loop, so it is destroyed after them and takes a
    // reply it still owns with it.
    std::unique_ptr<QNetworkAccessManager> fresh;
    QNetworkAccessManager* manager = streamed ? nullptr : t_sharedManager;
    if (!manager) {
        fresh = std::make_unique<QNetworkAccessManager>();
        fresh->setProxy(QNetworkProxy::NoProxy);
        fresh->setAutoDeleteReplies(false);
        manager = fresh.get();
    }
    QPointer<QNetworkReply> reply =
        method == "HEAD" ? manager->head(request) : manager->sendCustomRequest(request, method, body);
    if (!reply) {
        response.errorCode = QStringLiteral("RequestCreationFailed");
        return response;
    }

    // Limits silence, not total time: the timer starts again whenever more bytes have gone out or
    // come in. With 10000 ms to connect and 30000 ms per request, a long upload may run for hours
    // but not stall for 30 seconds.
    const int idleMs = std::max(context.settings.connectTimeoutMs, context.settings.requestTimeoutMs);
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(std::max(idleMs, 1));
    bool timedOut = false;
    bool tooLarge = false;
    qint64 maxSent = 0;
    qint64 maxReceived = 0;
    // Queued, so that the quit is delivered inside the running loop; a direct quit before exec()
    // would have no effect.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        if (reply)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 sent, qint64) {
        // Only a new maximum counts as progress; a repeated signal with the same count must not
        // keep a stalled transfer alive.
        if (sent > maxSent) {
            maxSent = sent;
            idle.start();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > maxReceived) {
            maxReceived = received;
            idle.start();
        }
    });
    // What arrived is kept as it arrives: an abort closes the reply and drops what it still held.
    QByteArray received;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (!reply || tooLarge)
            return;
        received += reply->readAll();
        // Aborting here stops the download as soon as the limit is passed, which bounds memory
        // even when the store sends far more than was asked for.
        if (maxResponseBytes >= 0 && received.size() > maxResponseBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // A reply that finished at once would leave the loop waiting without need, so it is read
    // directly.
    if (!reply->isFinished()) {
        idle.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        idle.stop();
    }
    if (!reply) {
        response.networkError = kReplyGone;
        return response;
    }

    // Without a status line the attribute is missing and converts to 0, which isRetryableS3Error
    // takes as a network failure.
    response.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.networkError = reply->error();
    response.timedOut = timedOut || reply->error() == QNetworkReply::TimeoutError;
    // Picks up bytes that no readyRead handler has taken; an aborted reply is already closed and
    // has none to give.
    if (reply->isOpen())
        received += reply->readAll();
    response.body = received;
    // That last read can pass the limit too, so size is checked again and the caller never gets
    // more than it allowed.
    if (maxResponseBytes >= 0 && response.body.size() > maxResponseBytes) {
        tooLarge = true;
        response.body.truncate(maxResponseBytes);
    }
    // Lower-cased names are what s3ResponseHeader looks up.
    for (const auto& pair : reply->rawHeaderPairs())
        response.headers.insert(pair.first.toLower(), pair.second);
    // Looked for whatever the status, because S3 can answer a multipart completion with 200 and
    // still put an error document in the body.
    response.errorCode = tooLarge ? QStringLiteral("ResponseTooLarge") : s3ErrorCodeOf(response.body);
    reply->deleteLater();
    return response;
}

// ---- classification and parsing ----

bool isRetryableS3Error(const S3Response& r)
{
    if (r.timedOut || r.httpStatus == 0 || r.httpStatus == 408 || r.httpStatus == 425 || r.httpStatus == 429 ||
        r.httpStatus >= 500)
        return true;
    // Catches temporary errors whose status alone looks final, such as RequestTimeout, which S3
    // sends with 400.
    static const QStringList codes{QStringLiteral("RequestTimeout"), QStringLiteral("SlowDown"),
                                   QStringLiteral("InternalError"), QStringLiteral("ServiceUnavailable")};
    return codes.contains(r.errorCode);
}

// The order decides when several tests fit. A 403 is a permission problem whatever its code, 404
// with NoSuchBucket names the bucket, and any other 404 is a rejected request. What is left at the
// end is retryable: a timeout gets its own code, while a 503 or a lost connection reads as network
// unavailable.
QString classifyS3Error(const S3Response& r)
{
    static const QStringList denied{QStringLiteral("AccessDenied"), QStringLiteral("InvalidAccessKeyId"),
                                    QStringLiteral("SignatureDoesNotMatch"), QStringLiteral("ExpiredToken")};
    const int s = r.httpStatus;
    if (s == 401 || s == 403 || denied.contains(r.errorCode))
        return QStringLiteral("object_storage_credentials_or_permission_denied");
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
        return QStringLiteral("object_storage_redirect_forbidden");
    if (s == 409 || s == 412 || r.errorCode == QLatin1String("PreconditionFailed"))
        return QStringLiteral("object_storage_object_conflict");
    if (r.errorCode == QLatin1String("NoSuchBucket"))
        return QStringLiteral("object_storage_bucket_not_found");
    if (!isRetryableS3Error(r))
        return QStringLiteral("object_storage_request_rejected");
    if (r.timedOut)
        return QStringLiteral("object_storage_request_timeout");
    return QStringLiteral("object_storage_network_unavailable");
}

QByteArray s3ResponseHeader(const S3Response& response, const QByteArray& name)
{
    return response.headers.value(name.toLower());
}

// Answers 0 for a match, 1 for no such object, 2 for a different object, 3 for a retryable failure
// and 4 for any other. The out values are written only on 0 and either pointer may be null. A
// match rests on length and uploaded metadata, not on content; verifyRemoteObject reads the bytes.
int matchHeadObject(const S3Response& head, qint64 expectedSize, const QString& expectedSha256, QString* remoteEtag,
                    QString* remoteChecksum)
{
    if (head.httpStatus == 404 || head.errorCode == QLatin1String("NoSuchKey"))
        return 1;
    if (head.httpStatus < 200 || head.httpStatus > 299)
        return isRetryableS3Error(head) ? 3 : 4;
    bool ok = false;
    const qint64 length = s3ResponseHeader(head, "content-length").trimmed().toLongLong(&ok);
    const QString digest = QString::fromLatin1(s3ResponseHeader(head, "x-amz-meta-zulva-sha256")).trimmed().toLower();
    // An object without the digest metadata compares as an empty string and so counts as
    // different.
    if (!ok || length != expectedSize || expectedSha256.toLower() != digest)
        return 2;
    if (remoteEtag)
        *remoteEtag = QString::fromLatin1(s3ResponseHeader(head, "etag"));
    if (remoteChecksum) {
        // Falls back to the metadata digest when the store sends no checksum. That digest is hex,
        // while the S3 checksum header is base64, so the two forms are not comparable as text.
        const QString checksum = QString::fromLatin1(s3ResponseHeader(head, "x-amz-checksum-sha256"));
        *remoteChecksum = checksum.isEmpty() ? digest : checksum;
    }
    return 0;
}

// Collects the upload ids open under exactly objectKey. False means the XML was broken, though ids
// read before the error are still in the list. Both out pointers must be valid.
bool parseMultipartUploadListing(const QByteArray& body, const QString& objectKey, QStringList* uploadIds,
                                 bool* truncated)
{
    uploadIds->clear();
    *truncated = false;
    QXmlStreamReader xml(body);
    bool inUpload = false;
    QString key;
    QString uploadId;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const auto name = xml.name();
            if (name == QLatin1String("IsTruncated")) {
                *truncated = xml.readElementText().trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
            } else if (name == QLatin1String("Upload")) {
                inUpload = true;
                // Cleared for each upload, so that an entry lacking a field cannot inherit one
                // from the entry before.
                key.clear();
                uploadId.clear();
            } else if (inUpload && name == QLatin1String("Key")) {
                // Not trimmed, unlike the upload id, because blanks can be part of an object key.
                key = xml.readElementText();
            } else if (inUpload && name == QLatin1String("UploadId")) {
                uploadId = xml.readElementText().trimmed();
            }
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("Upload")) {
            // The listing filters by prefix, so a request for "a/b" also returns uploads of
            // "a/bc"; the exact comparison drops those.
            if (inUpload && key == objectKey && !uploadId.isEmpty() && !uploadIds->contains(uploadId))
                uploadIds->append(uploadId);
            inUpload = false;
        }
    }
    return !xml.hasError();
}

// Hashes the file in 1 MiB blocks, so its size does not matter for memory. The digest is raw bytes
// and is written only on success; both out pointers must be valid.
bool objectStoragePlainFileSha256(const QString& path, QByteArray* digest, QString* errorCode)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorCode = QStringLiteral("object_storage_plain_file_unavailable");
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1048576, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0) {
            *errorCode = QStringLiteral("object_storage_plain_file_read_failed");
            return false;
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), n));
    }
    *digest = hash.result();
    return true;
}

// ---- requests ----

S3Response headObject(const ObjectStorageRequestContext& context, const QString& objectKey)
{
    return sendInMemory(context, "HEAD", objectKey, {}, {}, {});
}

// Asks for a single page of up to 1000 uploads; parseMultipartUploadListing tells whether more
// remain.
S3Response listMultipartUploads(const ObjectStorageRequestContext& context, const QString& prefix)
{
    return sendInMemory(context, "GET", QString(),
                        {{"uploads", {}}, {"prefix", prefix.toUtf8()}, {"max-uploads", "1000"}}, {}, {});
}

// S3 takes an object's metadata when the upload is created, not with its parts or completion.
// Without the digest here, matchHeadObject would later call the finished object a different one.
S3Response createMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                 const QString& sha256Hex, qint64 size)
{
    return sendInMemory(
        context, "POST", objectKey, {{"uploads", {}}},
        {{"x-amz-meta-zulva-sha256", sha256Hex.toUtf8()}, {"x-amz-meta-zulva-size", QByteArray::number(size)}}, {});
}

S3Response uploadPart(const ObjectStorageRequestContext& context, const QString& objectKey, const QString& uploadId,
                      int partNumber, const QByteArray& partBytes, const ObjectStoragePacing& pacing)
{
    QBuffer buffer;
    buffer.setData(partBytes);
    buffer.open(QIODevice::ReadOnly);
    const S3QueryItems query{{"partNumber", QByteArray::number(partNumber)}, {"uploadId", uploadId.toUtf8()}};
    // Unpaced, the QBuffer goes out directly and can use the shared connection; the paced device
    // below counts as streamed and gets a connection of its own.
    if (!pacing)
        return buildS3SignedRequest(context, "PUT", objectKey, query, {}, &buffer, sha256Bytes(partBytes),
                                    kControlLimit);
    PacedReadDevice device(&buffer, pacing);
    device.open(QIODevice::ReadOnly);
    S3Response r =
        buildS3SignedRequest(context, "PUT", objectKey, query, {}, &device, sha256Bytes(partBytes), kControlLimit);
    // The device ends with this function, so its failure is copied into the response, where the
    // caller can tell a local stop or pacing refusal from an error of the store.
    if (device.failed) {
        r.bodySourceFailed = true;
        r.bodySourceErrorCode = device.failure.errorCode;
        r.bodySourceStopped = device.failure.stopped;
    }
    return r;
}

// Parts are written in the order given; S3 demands ascending part numbers, so the caller has to
// sort them. The if-none-match header makes the store refuse the completion when an object already
// exists under the key.
S3Response completeMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                   const QString& uploadId, const QList<QPair<int, QString>>& parts)
{
    QByteArray document;
    QXmlStreamWriter xml(&document);
    xml.writeStartDocument(QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("CompleteMultipartUpload"));
    for (const auto& part : parts) {
        xml.writeStartElement(QStringLiteral("Part"));
        xml.writeTextElement(QStringLiteral("PartNumber"), QString::number(part.first));
        xml.writeTextElement(QStringLiteral("ETag"), part.second);
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return sendInMemory(context, "POST", objectKey, {{"uploadId", uploadId.toUtf8()}},
                        {{"content-type", "application/xml"}, {"if-none-match", "*"}}, document);
}

S3Response abortMultipartUpload(const ObjectStorageRequestContext& context, const QString& objectKey,
                                const QString& uploadId)
{
    // The uploadId item is what makes this DELETE discard an open upload; without it the same
    // request would delete the object.
    return sendInMemory(context, "DELETE", objectKey, {{"uploadId", uploadId.toUtf8()}}, {}, {});
}

// ---- steps with decisions ----

ObjectStorageOutcome verifyRemoteObject(const ObjectStorageRequestContext& context, const QString& objectKey,
                                        qint64 expectedSize, const QString& expectedSha256, const QString& mismatchCode,
                                        const ObjectStorageContinueCheck& continueCheck,
                                        const ObjectStoragePacing& readPacing)
{
    if (expectedSize < 0 || expectedSha256.size() != 64)
        return outcome(2, QStringLiteral("object_storage_remote_verification_failed"));
    if (continueCheck && !continueCheck())
        return stoppedOutcome();
    const ObjectStorageOutcome mismatch = outcome(2, mismatchCode);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 offset = 0;
    while (offset < expectedSize) {
        if (continueCheck && !continueCheck())
            return stoppedOutcome();
        // A size of 150000 is read as bytes 0-65535, 65536-131071 and 131072-149999, the last
        // range being 18928 bytes long.
        const qint64 length = std::min(expectedSize - offset, kReadChunk);
        const qint64 last = offset + length - 1;
        if (readPacing) {
            const ObjectStorageOutcome paced = readPacing(length);
            if (paced.kind != 0)
                return paced;
        }
        const QByteArray range = QStringLiteral("bytes=%1-%2").arg(offset).arg(last).toLatin1();
        const S3Response r = sendInMemory(context, "GET", objectKey, {}, {{"range", range}}, {}, length);
        // A store may ignore the range and send 200 with the whole object, which is acceptable
        // only if the first range covers all of it.
        const bool whole = r.httpStatus == 200 && offset == 0 && length == expectedSize;
        // 416 means the range starts beyond the end, so the object is shorter than expected.
        if (r.httpStatus == 404 || r.httpStatus == 416)
            return mismatch;
        if (r.httpStatus != 206 && !whole) {
            if (r.errorCode == QLatin1String("NoSuchKey") || r.errorCode == QLatin1String("InvalidRange"))
                return mismatch;
            return outcome(isRetryableS3Error(r) ? 1 : 2, classifyS3Error(r), true);
        }
        bool ok = false;
        const qint64 declared = s3ResponseHeader(r, "content-length").trimmed().toLongLong(&ok);
        if (!ok || declared != length || r.body.size() != length)
            return mismatch;
        if (r.httpStatus == 206) {
            // The total after the slash shows the object's full size, which exposes a longer
            // object whose first bytes would otherwise fit.
            const QByteArray expected =
                QStringLiteral("bytes %1-%2/%3").arg(offset).arg(last).arg(expectedSize).toLatin1();
            if (s3ResponseHeader(r, "content-range").trimmed() != expected)
                return mismatch;
        }
        hash.addData(r.body);
        offset += length;
    }
    const QString expected = expectedSha256.toLower();
    if (lowerHex(hash.result()) != expected)
        return mismatch;
    ObjectStorageOutcome ok;
    ok.verifiedSha256 = expected;
    return ok;
}

// Uploads one file under a key without ever overwriting: look first, PUT on condition that the key
// is free, then look again and read the bytes back. Success therefore means the content was
// verified, not merely that the PUT was accepted.
ObjectStorageOutcome putObjectOnce(const ObjectStorageRequestContext& context, const QString& plainFilePath,
                                   const QString& objectKey, qint64 expectedSize, const QString& expectedSha256,
                                   const ObjectStorageContinueCheck& onAbsent,
                                   const ObjectStorageContinueCheck& continueCheck,
                                   const ObjectStoragePacing& uploadPacing, const ObjectStoragePacing& readPacing)
{
    QString etag;
    QString checksum;
    const S3Response probe = headObject(context, objectKey);
    const int first = matchHeadObject(probe, expectedSize, expectedSha256, &etag, &checksum);
    // The object may be there from an earlier attempt whose answer was lost, so it is verified
    // instead of uploaded again.
    if (first == 0) {
        ObjectStorageOutcome o =
            verifyRemoteObject(context, objectKey, expectedSize, expectedSha256,
                               QStringLiteral("object_storage_object_conflict"), continueCheck, readPacing);
        if (o.kind == 0)
            o.remoteEtag = etag;
        return o;
    }
    if (first == 2)
        return outcome(2, QStringLiteral("object_storage_object_conflict"));
    if (first == 4)
        return outcome(2, classifyS3Error(probe));
    if (first == 3)
        return outcome(1, QStringLiteral("object_storage_network_unavailable"));

    // Runs only when the key is known to be free and before any byte is sent; a false answer
    // leaves the store untouched.
    if (onAbsent && !onAbsent())
        return stoppedOutcome();
    QFile file(plainFilePath);
    if (!file.open(QIODevice::ReadOnly))
        return outcome(1, QStringLiteral("object_storage_plain_file_unavailable"));
    if (continueCheck && !continueCheck())
        return stoppedOutcome();

    // The condition closes the gap between the look above and the PUT: an object created in
    // between makes the store refuse this one.
    const S3HeaderMap headers{{"x-amz-meta-zulva-sha256", expectedSha256.toUtf8()},
                              {"x-amz-meta-zulva-size", QByteArray::number(expectedSize)},
                              {"if-none-match", "*"}};
    // The signed digest is the expected one, not one computed from the file, so S3 rejects a body
    // that differs from it.
    const QByteArray payloadHash = QByteArray::fromHex(expectedSha256.toLatin1());
    S3Response put;
    bool deviceFailed = false;
    ObjectStorageOutcome deviceFailure;
    if (uploadPacing) {
        PacedReadDevice device(&file, uploadPacing);
        device.open(QIODevice::ReadOnly);
        put = buildS3SignedRequest(context, "PUT", objectKey, {}, headers, &device, payloadHash, kControlLimit);
        deviceFailed = device.failed;
        deviceFailure = device.failure;
    } else {
        put = buildS3SignedRequest(context, "PUT", objectKey, {}, headers, &file, payloadHash, kControlLimit);
    }
    // The body broke off on this side, so its own reason is reported rather than the network error
    // it caused. The outcome is unknown because the request had already been started.
    if (deviceFailed) {
        ObjectStorageOutcome o =
            outcome(2,
                    deviceFailure.errorCode.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable")
                                                      : deviceFailure.errorCode,
                    true);
        o.stopped = deviceFailure.stopped;
        return o;
    }

    const bool put2xx = put.httpStatus >= 200 && put.httpStatus <= 299;
    // Asked whatever the PUT answered, since an upload can succeed although its reply was lost.
    const S3Response probe2 = headObject(context, objectKey);
    const int second = matchHeadObject(probe2, expectedSize, expectedSha256, &etag, &checksum);
    if (second == 0) {
        // After an accepted PUT differing bytes are a failed verification; after a refused or lost
        // one the object may be someone else's, hence a conflict.
        ObjectStorageOutcome o = verifyRemoteObject(context, objectKey, expectedSize, expectedSha256,
                                                    put2xx ? QStringLiteral("object_storage_remote_verification_failed")
                                                           : QStringLiteral("object_storage_object_conflict"),
                                                    continueCheck, readPacing);
        if (o.kind == 0)
            o.remoteEtag = etag;
        return o;
    }
    if (put.httpStatus == 409 || put.httpStatus == 412 || second == 2 ||
        put.errorCode == QLatin1String("PreconditionFailed"))
        return outcome(2, QStringLiteral("object_storage_object_conflict"));
    const bool putRetryable = !put2xx && isRetryableS3Error(put);
    // Example: the PUT timed out and the second look finds nothing. That gives kind 1 with the
    // timeout code and an unknown outcome, as the store might still finish the write.
    if (putRetryable || second == 1 || second == 3)
        return outcome(1, classifyS3Error(put), putRetryable || put2xx);
    if (!put2xx)
        return outcome(2, classifyS3Error(put));
    // Reached when the PUT was accepted but the second look was refused for good, for example with
    // 403: the object probably exists but could not be confirmed.
    return outcome(1, QStringLiteral("object_storage_remote_verification_pending"), true);
}
