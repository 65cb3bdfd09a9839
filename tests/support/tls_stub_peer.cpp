/*
 * Accepts mutual-TLS connections, cuts HTTP/1.1 requests out of the byte stream and writes back
 * what `respond` returns. start() creates the server and, for Thread::Own, moves it to the stub's
 * thread before listen() connects the socket signals to read(). read() records a request, obtains
 * its reply and passes it to writeReply(), which sends it whole, in pieces or cut short. The
 * request list is guarded by a mutex and the counters are atomic, so a test can poll them from
 * another thread.
 */
#include "support/tls_stub_peer.h"

#include "support/test_pki.h"

#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace zulvas_test
{

QByteArray httpReply(const QByteArray& statusLine, const QByteArray& body, const QByteArray& contentType,
                     const QByteArray& extraHeaders, qsizetype declaredLength)
{
    // The lines of extraHeaders are inserted as they are, so one without its own "\r\n" would run
    // into Content-Length. A body "hello" with declaredLength 100 announces 95 bytes that never
    // come; a negative value announces 5.
    QByteArray out = "HTTP/1.1 " + statusLine + "\r\n";
    if (!contentType.isEmpty())
        out += "Content-Type: " + contentType + "\r\n";
    return out + extraHeaders + "Content-Length: " +
           QByteArray::number(declaredLength < 0 ? body.size() : declaredLength) + "\r\n\r\n" + body;
}

namespace
{

// The answer written in pieces, one per turn of the socket's event loop.
void writePieces(QTcpSocket* s, const QByteArray& rest, qsizetype pieceBytes)
{
    // Ten bytes with pieceBytes 4 go out as 4, 4 and 2; the last call finds nothing beyond its
    // piece and sets no timer.
    s->write(rest.left(pieceBytes));
    if (rest.size() <= pieceBytes)
        return;
    QPointer<QTcpSocket> socket(s);
    // The socket is the timer's context, so a piece still waiting is dropped when the socket is
    // destroyed.
    QTimer::singleShot(1, s, [socket, rest, pieceBytes] {
        if (socket)
            writePieces(socket, rest.mid(pieceBytes), pieceBytes);
    });
}

void writeReply(QTcpSocket* s, const StubReply& reply)
{
    // A cut takes precedence over pieces. Zero counts as a cut too: the connection closes without
    // one byte of the reply.
    if (reply.cutAfter >= 0) {
        s->write(reply.raw.left(reply.cutAfter));
        s->flush();
        if (reply.closeAfterMs > 0) {
            QPointer<QTcpSocket> socket(s);
            QTimer::singleShot(reply.closeAfterMs, s, [socket] {
                if (socket)
                    socket->disconnectFromHost();
            });
            return;
        }
        // disconnectFromHost() lets data still waiting in the socket go out before it closes, so
        // the cut falls at cutAfter bytes.
        s->disconnectFromHost();
        return;
    }
    if (reply.pieceBytes > 0) {
        writePieces(s, reply.raw, reply.pieceBytes);
        return;
    }
    if (!reply.raw.isEmpty())
        s->write(reply.raw);
}

}  // namespace

// The server is a plain pointer because the destructor must choose the thread it is deleted on.
// `mutex` guards `seen` alone.
struct TlsStubPeer::State {
    TlsStubPeer* owner = nullptr;
    Thread mode = Thread::Caller;
    QThread thread;
    QSslServer* server = nullptr;
    quint16 port = 0;
    mutable QMutex mutex;
    QList<StubRequest> seen;
    std::atomic<int> accepted{0};
    std::atomic<qint64> bytes{0};

    bool listen(const TestPki& pki, const QString& certName)
    {
        QFile key(pki.keyPath(certName));
        if (!key.open(QIODevice::ReadOnly))
            return false;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(pki.certPath(certName)));
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        tls.setCaCertificates(QSslCertificate::fromPath(pki.certPath(QStringLiteral("ca"))));
        // On a server socket the default mode only asks for a certificate; VerifyPeer makes the
        // handshake fail without a valid one.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        server->setSslConfiguration(tls);
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this] {
            // Takes all waiting connections, since several may have queued up by the time this
            // runs.
            while (QTcpSocket* s = server->nextPendingConnection()) {
                ++accepted;
                // Each connection has its own buffer, kept alive by the readyRead handler, so half
                // a request survives until its remaining bytes arrive.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QIODevice::readyRead, s, [this, s, buffer] { read(s, *buffer); });
                QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system choose a free port, which is read back below.
        if (!server->listen(QHostAddress::LocalHost, 0))
            return false;
        port = server->serverPort();
        return true;
    }

    // Every complete request in the buffer, kept and answered in order.
    void read(QTcpSocket* s, QByteArray& buffer)
    {
        const QByteArray data = s->readAll();
        bytes += data.size();
        buffer += data;
        // One read may bring part of a request or several at once, so the loop runs until no
        // complete request is left.
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QByteArray head = buffer.left(headerEnd);
            qsizetype length = 0;
            // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. Without the
            // header the length stays 0 and the body is empty.
            for (const QByteArray& line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            // With headerEnd 50 and a length of 10 the request is complete at 64 bytes; until then
            // the buffer is left untouched.
            if (buffer.size() < headerEnd + 4 + length)
                return;
            const QList<QByteArray> first = head.left(head.indexOf('\r')).split(' ');
            const StubRequest request{first.value(0), first.value(1), head, buffer.mid(headerEnd + 4, length)};
            buffer.remove(0, headerEnd + 4 + length);
            {
                // The lock ends before `respond` runs, so the callback can call requests() without
                // deadlocking.
                QMutexLocker lock(&mutex);
                seen << request;
            }
            const StubReply reply = owner->respond ? owner->respond(request)
                                                   : StubReply{httpReply("404 Not Found", QByteArray())};
            writeReply(s, reply);
            // Stops so that the next answer is not written between pieces still to come or after a
            // cut. Requests left in the buffer wait for the next readyRead.
            if (reply.cutAfter >= 0 || reply.pieceBytes > 0)
                return;
        }
    }
};

TlsStubPeer::TlsStubPeer(Thread thread) : state_(std::make_unique<State>())
{
    state_->owner = this;
    state_->mode = thread;
}

TlsStubPeer::~TlsStubPeer()
{
    if (state_->mode == Thread::Own && state_->thread.isRunning()) {
        // The server and its sockets belong to the stub's thread and are deleted there, while its
        // event loop still runs; quit() must come after.
        if (state_->server)
            QMetaObject::invokeMethod(
                state_->server, [this] { delete state_->server; }, Qt::BlockingQueuedConnection);
        state_->thread.quit();
        state_->thread.wait();
    } else {
        delete state_->server;
    }
}

bool TlsStubPeer::start(const TestPki& pki, const QString& certName)
{
    state_->server = new QSslServer;
    if (state_->mode == Thread::Caller)
        return state_->listen(pki, certName);
    // The blocking call below returns only once the thread's event loop has run it, so the thread
    // must be started first. Blocking also keeps the captured references valid.
    state_->thread.start();
    state_->server->moveToThread(&state_->thread);
    bool listening = false;
    QMetaObject::invokeMethod(
        state_->server, [&] { listening = state_->listen(pki, certName); }, Qt::BlockingQueuedConnection);
    return listening;
}

quint16 TlsStubPeer::port() const
{
    return state_->port;
}

QList<StubRequest> TlsStubPeer::requests() const
{
    QMutexLocker lock(&state_->mutex);
    return state_->seen;
}

int TlsStubPeer::connections() const
{
    return state_->accepted.load();
}

qint64 TlsStubPeer::bytesReceived() const
{
    return state_->bytes.load();
}

JsonStubPeer::JsonStubPeer()
{
    // The members are read at each request, so a test can change them between calls. A body that
    // is not a JSON object adds an empty object, which keeps one entry per request.
    respond = [this](const StubRequest& request) {
        bodies << QJsonDocument::fromJson(request.body).object();
        return hold ? StubReply{} : StubReply{httpReply(statusLine, reply)};
    };
}

}  // namespace zulvas_test
