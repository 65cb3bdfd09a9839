// Cost of the node channel client per peer call: prepareRequest (authority, certificate and key files, kept parsed
// while unchanged), a new network access manager with the pinning attached, the mutual-TLS handshake, the pinning
// check (revocation list and authority files, kept likewise; chain verified with CRL checks at every call), one small
// GET and verifyPeerReply (the same checks again).
// Reference in the same run: plain mutual-TLS handshakes of a QSslSocket with the same certificates, whose files are
// also read every time. Prints both times and ratio = reference / channel (target >= 0.5). --calls N (default 200).
#include "support/test_pki.h"
#include "xfer/vyrn_node_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

using zulvas_test::TestPki;

namespace {

// An unreadable file gives an empty array and no error. Nothing is cached, which is what makes the
// reference loop in main() pay for reading its files at every handshake.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A mutual-TLS server on its own thread that answers every request with 200 "ok" and then closes.
class Server : public QObject {
public:
    // Only sets up TLS and the handlers; main() starts listening after moving the object to its
    // thread. With the server as context object, the connection handler runs in that thread.
    Server(const TestPki& pki)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(pki.certPath(QStringLiteral("node-b"))));
        tls.setPrivateKey(QSslKey(readAll(pki.keyPath(QStringLiteral("node-b"))), QSsl::Ec));
        tls.setCaCertificates(QSslCertificate::fromPath(pki.certPath(QStringLiteral("ca"))));
        // By default a server socket merely asks for a client certificate; VerifyPeer demands a
        // valid one, which makes the handshake mutual.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        server.setSslConfiguration(tls);
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QIODevice::readyRead, socket, [socket] {
                    // The blank line marks the end of the request's headers, and a GET has no body
                    // to wait for. Content-Length tells the client that the reply is complete
                    // after the two bytes of "ok".
                    if (socket->readAll().contains("\r\n\r\n"))
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                });
                // Frees each socket once its connection ends; otherwise they would pile up as
                // children of the server over all calls.
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QSslServer server{this};  // a child, so that it moves to the server thread with its owner
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int calls = 200;
    // Stops before the last argument, so a trailing "--calls" without a number is ignored. A value
    // that is zero, negative or no number becomes 1, which keeps the divisions by calls valid.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(1, std::atoi(argv[i + 1]));
    }
    QTemporaryDir dir;
    TestPki pki(dir.path() + QStringLiteral("/pki"));
    const QStringList san{QStringLiteral("DNS:node-b"), QStringLiteral("IP:127.0.0.1")};
    if (!pki.ok() || !pki.issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                                TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("node-b"), QStringLiteral("node-b"), san, TestPki::Key::Ec)) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));

    QThread serverThread;
    auto* server = new Server(pki);
    // Moved before listen(), so that the listening socket and all accepted ones belong to the
    // server thread.
    server->moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    // Runs listen() in the server thread and blocks until it is done, so port is set when the next
    // line reads it. It stays 0 when listening failed.
    QMetaObject::invokeMethod(
        server, [&] { server->server.listen(QHostAddress::LocalHost, 0); port = server->server.serverPort(); },
        Qt::BlockingQueuedConnection);
    if (!port) {
        std::fprintf(stderr, "server did not listen\n");
        return 1;
    }

    // The channel acts as node-a: it presents node-a's certificate and accepts node-b alone, by
    // subject here and by the SHA-256 fingerprint in peer below.
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-a");
    config.nodeAuth.mode = QStringLiteral("mtls");
    config.nodeAuth.trustedCaPath = pki.certPath(QStringLiteral("ca"));
    config.nodeAuth.clientCertificatePath = pki.certPath(QStringLiteral("node-a"));
    config.nodeAuth.clientPrivateKeyPath = pki.keyPath(QStringLiteral("node-a"));
    config.nodeAuth.clientCrlPath = crl;
    config.nodeAuth.allowedPeers = {QStringLiteral("node-b")};
    config.nodeAuth.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}};
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("node-b");
    peer.tlsPeerName = QStringLiteral("node-b");
    peer.certFingerprint = pki.sha256(QStringLiteral("node-b"));

    const QUrl url(QStringLiteral("https://127.0.0.1:%1/ping").arg(port));
    // Shared by both loops; a single failed call of either kind makes the program exit with 1.
    int failures = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < calls; ++i) {
        QNetworkRequest request(url);
        VyrnNodeChannel channel(config);
        QString err;
        if (!channel.prepareRequest(peer, &request, &err)) {
            ++failures;
            continue;
        }
        // A manager keeps connections open for reuse, so a new one per call is what forces a
        // handshake every time.
        QNetworkAccessManager manager;
        useNoProxy(&manager);
        // Attached before get(), so that the check is in place when the handshake starts.
        channel.attachPeerPinning(peer, &manager);
        QNetworkReply* reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Ends the wait after 10 seconds. The loop is the timer's context object, so a timer still
        // pending disappears with it at the end of the call.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        // A reply that had already finished would not signal again, and the loop would then sit
        // out the full 10 seconds.
        if (!reply->isFinished())
            loop.exec();
        if (!channel.verifyPeerReply(peer, reply, &err) || reply->readAll() != "ok")
            ++failures;
        // The reply must go before the manager, its parent, is destroyed at the end of the
        // iteration.
        delete reply;
    }
    const qint64 channelNs = clock.nsecsElapsed();

    clock.restart();
    for (int i = 0; i < calls; ++i) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Authority, certificate and key are read and parsed again for each handshake.
        tls.setCaCertificates(QSslCertificate::fromData(readAll(config.nodeAuth.trustedCaPath)));
        tls.setLocalCertificateChain(QSslCertificate::fromData(readAll(config.nodeAuth.clientCertificatePath)));
        tls.setPrivateKey(QSslKey(readAll(config.nodeAuth.clientPrivateKeyPath), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        QSslSocket socket;
        socket.setSslConfiguration(tls);
        // The connection goes to an IP address, so the name expected in the certificate is given
        // separately.
        socket.setPeerVerifyName(QStringLiteral("node-b"));
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForEncrypted(10000)) {
            ++failures;
            continue;
        }
        socket.write("GET /ping HTTP/1.1\r\nHost: node-b\r\n\r\n");
        QByteArray answer;
        // The comparison is case-sensitive, so the "OK" of the status line does not end the loop
        // early; only the body matches. A 10-second silence ends it too and counts as a failure.
        while (!answer.contains("ok") && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        if (!answer.contains("ok"))
            ++failures;
        socket.disconnectFromHost();
    }
    const qint64 referenceNs = clock.nsecsElapsed();

    // The server is deleted in the thread that owns its sockets. Blocking until that is done keeps
    // the event loop running for it; the thread is then stopped and joined before its QThread
    // object goes out of scope.
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();

    std::printf("calls: %d, failures: %d\n", calls, failures);
    // Nanoseconds to milliseconds per call: 1,000,000,000 ns over 200 calls print 5.000 ms.
    std::printf("channel (prepare + handshake + pinning check + GET + verifyPeerReply): %.3f ms per call\n",
                channelNs / 1e6 / calls);
    std::printf("reference (plain mutual-TLS handshake + GET, files read): %.3f ms per call\n",
                referenceNs / 1e6 / calls);
    std::printf("ratio reference/channel: %.2f\n", double(referenceNs) / double(channelNs));
    return failures == 0 ? 0 : 1;
}
