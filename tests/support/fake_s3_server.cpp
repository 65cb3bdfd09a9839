/*
 * Parses HTTP/1.1 requests from TLS sockets and answers them as a small in-memory S3 bucket would.
 * onConnection() adopts each socket, onData() gathers its bytes in pending_ until a whole request
 * is there, records it in requests, and asks handler, or store() when none is set, for a reply
 * that answer() writes. store() keeps finished objects in objects and open multipart uploads in
 * uploads; both are public, so a test can prepare or inspect them between requests. It all runs on
 * signals and timers of one thread, without locks.
 */
#include "fake_s3_server.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

namespace zulvas_test
{

namespace
{

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 412:
        return "Precondition Failed";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Status";
    }
}

QByteArray etagOf(const QByteArray& data)
{
    return '"' + QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex() + '"';
}

}  // namespace

// Names are stored in lower case, so lowerName must be too; a missing header and an empty one both
// give an empty result.
QByteArray FakeS3Request::header(const QByteArray& lowerName) const
{
    for (const auto& h : rawHeaders) {
        if (h.first == lowerName)
            return h.second;
    }
    return {};
}

// present tells a bare name from an absent one. For "uploads&prefix=a%2Fb", "uploads" gives an
// empty value with present true, and "prefix" gives "a/b".
QByteArray FakeS3Request::queryValue(const QByteArray& name, bool* present) const
{
    if (present)
        *present = false;
    for (const QByteArray& item : query.split('&')) {
        const int eq = item.indexOf('=');
        const QByteArray n = eq < 0 ? item : item.left(eq);
        if (n == name) {
            if (present)
                *present = true;
            return QByteArray::fromPercentEncoding(eq < 0 ? QByteArray() : item.mid(eq + 1));
        }
    }
    return {};
}

FakeS3Reply FakeS3Reply::error(int status, const QByteArray& code)
{
    FakeS3Reply r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml")));
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>m</Message></Error>";
    return r;
}

FakeS3Server::FakeS3Server() = default;
FakeS3Server::~FakeS3Server() = default;

// err must not be null. The key has to be an EC key; one of another kind reads as null and is
// refused. Port 0 lets the system choose, and port() then tells which.
bool FakeS3Server::start(const QByteArray& certPem, const QByteArray& keyPem, QString* err)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certPem, QSsl::Pem);
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *err = QStringLiteral("certificate or key unreadable");
        return false;
    }
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_ = std::make_unique<QSslServer>();
    server_->setSslConfiguration(tls);
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { onConnection(); });
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        *err = server_->errorString();
        return false;
    }
    return true;
}

quint16 FakeS3Server::port() const
{
    return server_ ? server_->serverPort() : 0;
}

void FakeS3Server::onConnection()
{
    while (server_->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(this);
        // The TLS server hands a connection over once its handshake is done.
        ++handshakes;
        QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { onData(socket); });
        QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            // Drops the entry before the socket, its key, is deleted; deletion is deferred because
            // the socket is still emitting this signal.
            pending_.remove(socket);
            socket->deleteLater();
        });
        // Data may have arrived before readyRead was connected, and no new signal would come for
        // it.
        if (socket->bytesAvailable() > 0)
            onData(socket);
    }
}

// A request may come in several reads and one read may hold several requests, so the loop takes
// complete ones off the front and leaves the rest in pending_.
void FakeS3Server::onData(QSslSocket* socket)
{
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    for (;;) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        FakeS3Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        const QByteArray target = first.value(1);
        const int q = target.indexOf('?');
        request.path = q < 0 ? target : target.left(q);
        request.query = q < 0 ? QByteArray() : target.mid(q + 1);
        qint64 length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.rawHeaders.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        // With the blank line found at 100 and a length of 20, 124 bytes are needed. Until then
        // nothing is consumed, and the head is parsed again on the next read.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        // Recorded before it is answered, so stalled and refused requests count too.
        requests.append(request);
        // The handler must not run an event loop: buffer still refers into pending_, and a
        // disconnect would remove that entry.
        answer(socket, handler ? handler(request) : store(request));
    }
}

void FakeS3Server::answer(QSslSocket* socket, const FakeS3Reply& reply)
{
    if (reply.stall)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status) + "\r\n";
    for (const auto& h : reply.headers)
        head += h.first + ": " + h.second + "\r\n";
    // A declared length of 0 is honoured as such; one above the body's size leaves the client
    // waiting for more bytes.
    head +=
        "Content-Length: " + QByteArray::number(reply.declaredLength >= 0 ? reply.declaredLength : reply.body.size()) +
        "\r\n\r\n";
    if (reply.dribbleChunks <= 0) {
        socket->write(head + reply.body);
        return;
    }
    socket->write(head);
    // The timers can outlive the socket; the guard turns null when it is deleted.
    QPointer<QSslSocket> guard(socket);
    const int pieces = reply.dribbleChunks;
    const qint64 size = reply.body.size();
    // Cutting at size * i / pieces spreads the rounding: 10 bytes in 3 pieces are 0-3, 3-6 and
    // 6-10, sent after one, two and three pauses.
    for (int i = 0; i < pieces; ++i) {
        const qint64 from = size * i / pieces;
        const qint64 to = size * (i + 1) / pieces;
        const QByteArray piece = reply.body.mid(from, to - from);
        QTimer::singleShot(reply.dribbleEveryMs * (i + 1), this, [guard, piece] {
            if (guard)
                guard->write(piece);
        });
    }
}

// The order of the branches matters: multipart requests use the same methods as plain ones, so a
// part's PUT must be caught before the plain PUT would store it as an object.
FakeS3Reply FakeS3Server::store(const FakeS3Request& request)
{
    // "/<bucket>/<key>"
    const QByteArray path = request.path.mid(1);
    // Split before decoding, so "/b1/a%2Fb" gives the key "a/b". The bucket's name is ignored, and
    // a path without a key gives an empty one.
    const int slash = path.indexOf('/');
    const QString key =
        QString::fromUtf8(QByteArray::fromPercentEncoding(slash < 0 ? QByteArray() : path.mid(slash + 1)));
    bool uploadsQuery = false;
    request.queryValue("uploads", &uploadsQuery);
    bool hasUploadId = false;
    const QString uploadId = QString::fromUtf8(request.queryValue("uploadId", &hasUploadId));
    FakeS3Reply reply;

    if (request.method == "GET" && uploadsQuery) {
        const QString prefix = QString::fromUtf8(request.queryValue("prefix"));
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult>";
        for (auto it = uploads.cbegin(); it != uploads.cend(); ++it) {
            if (it->key.startsWith(prefix))
                xml += "<Upload><Key>" + it->key.toHtmlEscaped().toUtf8() + "</Key><UploadId>" + it.key().toUtf8() +
                       "</UploadId></Upload>";
        }
        xml += "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>";
        reply.body = xml;
        return reply;
    }
    if (request.method == "POST" && uploadsQuery) {
        const QString id = QStringLiteral("upload-%1").arg(nextUpload_++);
        Upload up;
        up.key = key;
        // The metadata is taken from this request and kept until completion, which reads none.
        for (const auto& h : request.rawHeaders) {
            if (h.first.startsWith("x-amz-meta-"))
                up.meta.insert(h.first, h.second);
        }
        uploads.insert(id, up);
        reply.body = "<InitiateMultipartUploadResult><Key>" + key.toHtmlEscaped().toUtf8() + "</Key><UploadId>" +
                     id.toUtf8() + "</UploadId></InitiateMultipartUploadResult>";
        return reply;
    }
    if (hasUploadId) {
        // Checked first, because uploads[uploadId] would create a missing entry. A completed or
        // aborted id is gone, so using it again gives this 404 too.
        if (!uploads.contains(uploadId))
            return FakeS3Reply::error(404, "NoSuchUpload");
        Upload& up = uploads[uploadId];
        if (request.method == "PUT") {
            const int number = request.queryValue("partNumber").toInt();
            up.parts.insert(number, request.body);
            reply.headers.append(qMakePair(QByteArray("ETag"), etagOf(request.body)));
            return reply;
        }
        if (request.method == "DELETE") {
            uploads.remove(uploadId);
            reply.status = 204;
            return reply;
        }
        if (request.method == "POST") {
            // The condition is tested at completion, not at the start; a refusal keeps the upload,
            // which can still be aborted.
            if (request.header("if-none-match") == "*" && objects.contains(up.key))
                return FakeS3Reply::error(412, "PreconditionFailed");
            QByteArray data;
            QXmlStreamReader xml(request.body);
            // Joins parts in the order the request lists them, so a list of 2 then 1 gives part
            // 2's bytes first; parts sent but not listed are dropped.
            while (!xml.atEnd()) {
                if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("PartNumber")) {
                    const int n = xml.readElementText().toInt();
                    if (!up.parts.contains(n))
                        return FakeS3Reply::error(400, "InvalidPart");
                    data += up.parts.value(n);
                }
            }
            FakeS3Object object{data, up.meta};
            objects.insert(up.key, object);
            // The last use of up has to come before this: it refers into uploads and ends with the
            // removal.
            uploads.remove(uploadId);
            reply.body =
                "<CompleteMultipartUploadResult><ETag>" + etagOf(data) + "</ETag></CompleteMultipartUploadResult>";
            return reply;
        }
    }
    if (request.method == "PUT") {
        // Only the value * is honoured; without it a PUT replaces the object, its metadata and its
        // ETag.
        if (request.header("if-none-match") == "*" && objects.contains(key))
            return FakeS3Reply::error(412, "PreconditionFailed");
        FakeS3Object object;
        object.data = request.body;
        for (const auto& h : request.rawHeaders) {
            if (h.first.startsWith("x-amz-meta-"))
                object.meta.insert(h.first, h.second);
        }
        objects.insert(key, object);
        reply.headers.append(qMakePair(QByteArray("ETag"), etagOf(request.body)));
        return reply;
    }
    if (request.method == "HEAD" || request.method == "GET") {
        if (!objects.contains(key)) {
            FakeS3Reply missing = FakeS3Reply::error(404, "NoSuchKey");
            // A HEAD answer carries no body: the client would read those bytes as the start of the
            // next answer.
            if (request.method == "HEAD")
                missing.body.clear();
            return missing;
        }
        FakeS3Object& object = objects[key];
        if (object.etag.isEmpty())
            object.etag = etagOf(object.data);
        reply.headers.append(qMakePair(QByteArray("ETag"), object.etag));
        for (auto it = object.meta.cbegin(); it != object.meta.cend(); ++it)
            reply.headers.append({it.key(), it.value()});
        if (request.method == "HEAD") {
            reply.declaredLength = object.data.size();
            return reply;
        }
        const QByteArray range = request.header("range");
        if (range.startsWith("bytes=") && !ignoreRange) {
            // Expects both ends. Of 10 bytes, "2-5" gives 4 with "bytes 2-5/10", "8-20" is cut to
            // 8-9, and a start at 10 or more gives 416.
            const QList<QByteArray> ends = range.mid(6).split('-');
            const qint64 from = ends.value(0).toLongLong();
            const qint64 to = std::min<qint64>(ends.value(1).toLongLong(), object.data.size() - 1);
            if (from >= object.data.size())
                return FakeS3Reply::error(416, "InvalidRange");
            reply.status = 206;
            reply.body = object.data.mid(from, to - from + 1);
            reply.headers.append(qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + '-' +
                                                                            QByteArray::number(to) + '/' +
                                                                            QByteArray::number(object.data.size())));
            return reply;
        }
        reply.body = object.data;
        return reply;
    }
    if (request.method == "DELETE") {
        // A key that does not exist gives 204 as well.
        objects.remove(key);
        reply.status = 204;
        return reply;
    }
    return FakeS3Reply::error(405, "MethodNotAllowed");
}

}  // namespace zulvas_test
