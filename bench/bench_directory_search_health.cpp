// Liveness latency while target-node directory searches wait on a peer that never answers. The real server (node
// mutual TLS configured, one pinned peer) is asked for the directory of that peer four times at once; the peer, a
// TLS listener of this program, takes each request and holds it, so every search waits out its 10 s limit. While
// the four wait, /health is called from 4 keep-alive connections. The reference is /health alone on the same server
// in the same run; medians over the rounds of p50 and p99 are printed with the p99 ratio (target at most 2): the
// searches wait on a pool of their own, not on the I/O threads.
#include "support/login_support.h"
#include "support/temp_config.h"
#include "support/test_pki.h"

#include "bench_http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int kSearches = 4;  // as many as the search pool has threads
constexpr int kConnections = 4;
constexpr int kRequests = 8000;  // per measurement, over all connections
// An odd number, so that median() returns a true middle value.
constexpr int kRounds = 5;

// Builds the raw request text. Content-Length is the byte count of the body, and an empty token
// leaves the Authorization header out, as the login needs. HTTP/1.1 without a Connection header
// keeps the connection open.
std::string post(const std::string& path, const std::string& body, const QString& token)
{
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: b\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token.toStdString() + "\r\n";
    return request + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A peer that completes the mutual-TLS handshake, reads each request and never answers it. Runs its own event loop
// on a thread of its own; `received` counts the requests read in full (headers).
class HeldPeer
{
  public:
    // Ends the event loop and waits for the thread, because its code uses this object and holds
    // the listener on its own stack. A peer that was never started has no thread to stop.
    ~HeldPeer()
    {
        if (thread_) {
            thread_->quit();
            thread_->wait();
        }
    }

    // Returns the port once the listener is up, or 0 if it could not listen. The thread borrows
    // pki by reference, which holds because it reads the files before it publishes the port, while
    // this call is still waiting.
    quint16 start(const zulvas_test::TestPki& pki)
    {
        std::promise<quint16> listening;
        thread_.reset(QThread::create([this, &pki, &listening] {
            // Created inside the thread so that it and its sockets belong to that thread, whose
            // event loop delivers their signals.
            QSslServer server;
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            QFile key(pki.keyPath(QStringLiteral("peer")));
            key.open(QIODevice::ReadOnly);
            tls.setLocalCertificateChain(QSslCertificate::fromPath(pki.certPath(QStringLiteral("peer"))));
            tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
            tls.setCaCertificates(QSslCertificate::fromPath(pki.certPath(QStringLiteral("ca"))));
            // Makes the handshake mutual: the connecting node must show a certificate that chains
            // to the test CA, which the "self" certificate does.
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
            server.setSslConfiguration(tls);
            QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [this, &server] {
                // One signal may stand for several waiting connections, so the queue is drained
                // each time.
                while (QTcpSocket* s = server.nextPendingConnection()) {
                    // One buffer per connection, owned by the handler that captures it, so it
                    // lives as long as that handler stays connected.
                    auto buffer = std::make_shared<QByteArray>();
                    QObject::connect(s, &QIODevice::readyRead, s, [this, s, buffer] {
                        // The whole buffer is searched, since the blank line that ends the headers
                        // may arrive split over two reads. Comparing before and after counts a
                        // connection once, however much body follows.
                        const bool before = buffer->contains("\r\n\r\n");
                        *buffer += s->readAll();
                        if (!before && buffer->contains("\r\n\r\n"))
                            received.fetch_add(1);
                    });
                    QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
                }
            });
            // Port 0 lets the system choose a free port. Connections that arrive before the loop
            // below runs wait in the listen queue.
            listening.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
            QEventLoop loop;
            loop.exec();
        }));
        auto port = listening.get_future();
        thread_->start();
        return port.get();
    }

    // Raised on the peer's thread and read by main, hence atomic. It is never reset, so main works
    // with differences.
    std::atomic<int> received{0};

  private:
    std::unique_ptr<QThread> thread_;
};

// Sorts its own copy, so the caller's list keeps the order of the rounds. The list must not be
// empty; with an even count the upper of the two middle values is returned.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    zulvas_test::LoginServer server;
    std::string failure;
    // Initialising and starting are separate steps because the configuration file has to be
    // changed in between.
    if (!server.initialise(QStringLiteral("single"), &failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const QString work = server.process().workDir();
    zulvas_test::TestPki pki(work + QStringLiteral("/pki"));
    if (!pki.ok() ||
        !pki.issue(QStringLiteral("self"), QStringLiteral("node-test"), {QStringLiteral("DNS:node-test")},
                   zulvas_test::TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("peer"), QStringLiteral("node-b"),
                   {QStringLiteral("DNS:node-b"), QStringLiteral("IP:127.0.0.1")}, zulvas_test::TestPki::Key::Ec)) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    HeldPeer peer;
    // Started before the configuration is written, because the port chosen here goes into the
    // peer's base addresses.
    const quint16 peerPort = peer.start(pki);
    if (crl.isEmpty() || peerPort == 0) {
        std::fprintf(stderr, "revocation list or held peer failed\n");
        return 1;
    }

    QFile configFile(server.configPath());
    configFile.open(QIODevice::ReadOnly);
    // The existing configuration is loaded and only some keys are replaced, so whatever else
    // initialise wrote stays in force.
    QJsonObject config = QJsonDocument::fromJson(configFile.readAll()).object();
    configFile.close();
    const auto set = [&config](const char* key, const QJsonValue& value) {
        zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.clientCertificatePath", pki.certPath(QStringLiteral("self")));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(QStringLiteral("self")));
    set("nodeAuth.clientCrlPath", crl);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{QStringLiteral("node-b")});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{"node-b", "CN=node-b"}});
    // The peer is reached by address, while the entry below gives the name expected in its
    // certificate and the fingerprint that pins it.
    const QString peerBase = QStringLiteral("https://127.0.0.1:%1").arg(peerPort);
    set("peers", QJsonArray{QJsonObject{{"nodeId", "node-b"},
                                        {"apiBase", peerBase + QStringLiteral("/api")},
                                        {"fileBase", peerBase},
                                        {"tlsPeerName", "node-b"},
                                        {"certFingerprint", pki.sha256(QStringLiteral("peer"))},
                                        {"enabled", true}}});
    if (zulvas_test::writeConfigJson(server.configPath(), config).isEmpty() || !server.start(&failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const quint16 port = server.port();

    benchhttp::Connection admin(port);
    const std::string login =
        R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" + server.corpId().toStdString() + R"("})";
    if (admin.exchange(post("/api/public/v2/identity-session/sessions/login", login, QString())) != 200) {
        std::fprintf(stderr, "login failed: %s\n", admin.lastBody().c_str());
        return 1;
    }
    // The token sits at data.token in the reply; toObject and toString give empty values for
    // missing parts instead of failing.
    const QString token = QJsonDocument::fromJson(QByteArray::fromStdString(admin.lastBody()))
                              .object()
                              .value("data")
                              .toObject()
                              .value("token")
                              .toString();
    // Built once and then only read, so the four search threads can share it without a lock.
    const std::string search =
        post("/api/v2/nodes-routing/target-node-directory/search", R"({"targetNodeId":"node-b","kw":"x"})", token);

    // The result is dropped: this run only keeps first-use costs out of the first round's figures.
    benchhttp::measureHealthLatency(port, kConnections, kRequests);  // warm-up
    std::vector<double> aloneP50, aloneP99, busyP50, busyP99;
    int failures = 0;
    int unexpected = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The reference is taken anew in each round, right before the loaded measurement, so slow
        // drift of the machine affects both sides alike.
        const benchhttp::Latency alone = benchhttp::measureHealthLatency(port, kConnections, kRequests);
        // The peer's count runs on over the rounds: the second round starts at 4 when all came
        // through, and waits for 8.
        const int receivedBefore = peer.received.load();
        std::atomic<int> finished{0};
        std::vector<std::thread> searches;
        // Sized before the threads start. Each thread writes only its own slot, and the slots are
        // read after the join, so no lock is needed.
        std::vector<int> statuses(kSearches, 0);
        std::vector<std::string> bodies(kSearches);
        for (int i = 0; i < kSearches; ++i) {
            // i is captured by value because the loop goes on changing it. Each search has its own
            // connection, since an exchange occupies it until the answer comes.
            searches.emplace_back([&, i] {
                benchhttp::Connection c(port);
                statuses[i] = c.exchange(search);
                bodies[i] = c.lastBody();
                finished.fetch_add(1);
            });
        }
        // Every search is with the peer before the measurement starts.
        const auto deadline = Clock::now() + std::chrono::seconds(8);
        // Gives up after 8 s, below the 10 s a search waits, so a search that never reaches the
        // peer cannot block the round for good.
        while (peer.received.load() - receivedBefore < kSearches && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int held = peer.received.load() - receivedBefore;
        const benchhttp::Latency busy = benchhttp::measureHealthLatency(port, kConnections, kRequests);
        // Read right after the measurement and before the joins: all four requests were with the
        // peer at the start and none had ended by now, so the whole measurement ran under load.
        const bool measuredWhileHeld = held == kSearches && finished.load() == 0;
        for (auto& t : searches)
            t.join();
        for (int i = 0; i < kSearches; ++i) {
            // The timeout is the expected outcome. Another status or body means the search ended
            // for a different reason and may not have waited as intended.
            if (statuses[i] != 502 || bodies[i].find("target_directory_timeout") == std::string::npos) {
                ++unexpected;
                std::fprintf(stderr, "round %d: search answered %d %s\n", round, statuses[i], bodies[i].c_str());
            }
        }
        if (!measuredWhileHeld)
            std::fprintf(stderr, "round %d: %d of %d searches reached the peer, %d ended during the measurement\n",
                         round, held, kSearches, finished.load());
        aloneP50.push_back(alone.p50);
        aloneP99.push_back(alone.p99);
        busyP50.push_back(busy.p50);
        busyP99.push_back(busy.p99);
        failures += alone.failures + busy.failures;
    }
    std::printf("/health, %d requests over %d connections per measurement, %d rounds (medians)\n", kRequests,
                kConnections, kRounds);
    std::printf("alone:                          p50 %8.1f us  p99 %8.1f us\n", median(aloneP50), median(aloneP99));
    std::printf("while %d searches wait on peer:  p50 %8.1f us  p99 %8.1f us\n", kSearches, median(busyP50),
                median(busyP99));
    // The ratio of the two medians, not the median of each round's ratio: 300 us busy against 200
    // us alone prints 1.50.
    std::printf("p99 ratio busy/alone: %.2f (target at most 2); failed /health requests: %d; searches not ending in "
                "target_directory_timeout: %d\n",
                median(busyP99) / median(aloneP99), failures, unexpected);
    // Reaching this point means that the rounds were run; the ratio and the two failure counts are
    // reported in the text and do not change the exit code.
    return 0;
}
