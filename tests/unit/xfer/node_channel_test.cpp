// The node channel client against a local TLS server that requires client certificates: Qt's real network access
// manager, certificates and revocation lists made by the test, the pinning check right after the handshake.
#include "core/vyrn_config.h"
#include "support/test_pki.h"
#include "support/tls_stub_peer.h"
#include "xfer/vyrn_node_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <memory>

namespace node_channel_test {

using zulvas_test::TestPki;
using zulvas_test::concatenateFiles;
using zulvas_test::writeBytes;

namespace {

// The authority "ca" with an intermediate "sub". node-a is this node (client); node-b is the peer with a second,
// unpinned certificate node-b2 for the same name, node-b-next its rotated certificate, node-b-sub one issued by the
// intermediate. Revocation lists: clean, revoking node-b, and the intermediate's.
struct Material {
    // Declared first and so destroyed last, which keeps the directory in place for as long as pki
    // exists.
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    QString failure;
    // Paths of the lists. An empty path means that writing the list failed; emptyCrl by contrast
    // is the path of a real file that contains no list.
    QString cleanCrl, revokedCrl, subCrl, emptyCrl, expiredCrl;

    // The order matters: the authority remembers revocations, so the clean list and the expired
    // one are written before node-b is revoked and the revoking list after it.
    Material()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        const QStringList sanB{QStringLiteral("DNS:node-b"), QStringLiteral("IP:127.0.0.1")};
        if (!pki->ok() || !pki->addAuthority(QStringLiteral("sub")) ||
            !pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")}) ||
            !pki->issue(QStringLiteral("node-a-ec"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                        TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b"), QStringLiteral("node-b"), sanB, TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b2"), QStringLiteral("node-b2"), sanB, TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b-next"), QStringLiteral("node-b"), sanB, TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b-sub"), QStringLiteral("node-b"), sanB, TestPki::Key::Ec,
                        QStringLiteral("sub"))) {
            failure = pki->error();
            // Leaves the list paths empty. SetUp looks at failure first, so no test goes on with
            // half-made material.
            return;
        }
        cleanCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        subCrl = pki->writeCrl(QStringLiteral("sub"), QStringLiteral("sub.crl"));
        // Revokes nothing, but its next update was due long ago.
        expiredCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("expired.crl"),
                                   {QStringLiteral("-crl_lastupdate"), QStringLiteral("20200101000000Z"),
                                    QStringLiteral("-crl_nextupdate"), QStringLiteral("20200102000000Z")});
        // Affects only lists written from here on. The certificate file itself is unchanged, so a
        // server can still present node-b.
        if (!pki->revoke(QStringLiteral("node-b")))
            failure = pki->error();
        revokedCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("revoked.crl"));
        // Holds text but no PEM block: the file can be read, yet no list can be found in it.
        emptyCrl = pki->dir() + QStringLiteral("/no-list.crl");
        if (cleanCrl.isEmpty() || subCrl.isEmpty() || revokedCrl.isEmpty() || expiredCrl.isEmpty() ||
            !writeBytes(emptyCrl, QByteArrayLiteral("no revocation list here\n")))
            failure = QStringLiteral("revocation lists: ") + pki->error();
    }
};

// Built at the first use and shared by the tests of the process. Tests that swap revocation lists
// work on their own copy and leave these files alone.
Material& material()
{
    static Material m;
    return m;
}

// Two digits at a time, with a colon before every pair except the first: "a1b2" becomes "A1:B2".
QString colonUpper(const QString& hex)
{
    QString out;
    for (int i = 0; i < hex.size(); i += 2)
        out += (i ? QStringLiteral(":") : QString()) + hex.mid(i, 2).toUpper();
    return out;
}

// A TLS server that requires a client certificate of the authority, answers every request with 200 "ok" and keeps
// the connection open. It counts the requests it received in full and the bytes it got at all.
class PeerServer : public zulvas_test::TlsStubPeer {
public:
    PeerServer()
    {
        // Set in the constructor, before start, so the handler is in place when the first
        // connection arrives.
        respond = [](const zulvas_test::StubRequest&) {
            return zulvas_test::StubReply{zulvas_test::httpReply("200 OK", "ok", "text/plain")};
        };
    }
    bool start(const QString& certName) { return TlsStubPeer::start(*material().pki, certName); }
};

// The caller is node-a and the peer is node-b. SetUp leaves everything such that a call to a
// server with node-b's certificate succeeds; each test changes one condition.
class NodeChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The event loop and the network access manager need an application object. One that
        // already exists is used as it is, since Qt allows only one per process.
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps a reference to argc and the pointer argv for its whole life,
            // so these must be static and not locals of this function.
            static int argc = 1;
            static char name[] = "unit_xfer";
            static char* argv[] = {name, nullptr};
            // Deliberately without an owner: the object serves all later tests and lives until the
            // process ends.
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(material().failure.isEmpty()) << material().failure.toStdString();
        ASSERT_TRUE(dir.isValid());
        TestPki& pki = *material().pki;
        config.nodeId = QStringLiteral("node-a");
        NodeAuthConfig& n = config.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = pki.certPath(QStringLiteral("ca"));
        n.clientCertificatePath = pki.certPath(QStringLiteral("node-a"));
        n.clientPrivateKeyPath = pki.keyPath(QStringLiteral("node-a"));
        n.clientCrlPath = dir.path() + QStringLiteral("/crl.pem");  // this test's own copy, swapped at will
        // QFile::copy does not overwrite, which is no problem here because the directory is new
        // for each test.
        ASSERT_TRUE(QFile::copy(material().cleanCrl, n.clientCrlPath));
        n.trustedProxyIps = {QStringLiteral("127.0.0.1")};
        n.allowedPeers = {QStringLiteral("node-b")};
        n.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}};
        n.peerStatePath = dir.path() + QStringLiteral("/peers.json");

        peer.nodeId = QStringLiteral("node-b");
        // The blanks must be trimmed before the name is used to verify the certificate; the test
        // of the prepared request checks that result.
        peer.tlsPeerName = QStringLiteral(" node-b ");
        // The pin in upper case with colons; other tests set it in the authority helper's form,
        // and both must work.
        peer.certFingerprint = colonUpper(pki.sha256(QStringLiteral("node-b")));
        peer.enabled = true;
    }

    static TestPki& pki() { return *material().pki; }

    // The old copy has to go first, because QFile::copy fails if the target exists. The path stays
    // the same and only the content changes, as when an administrator replaces the list.
    void useCrl(const QString& source)
    {
        QFile::remove(config.nodeAuth.clientCrlPath);
        ASSERT_TRUE(QFile::copy(source, config.nodeAuth.clientCrlPath));
    }

    // Writes one entry per certificate, all for node-b with the same subject, and then selects the
    // managed source. Several certificates for one node stand for a rotation in progress.
    void writeManagedState(const QStringList& certs)
    {
        QJsonArray peers;
        for (const QString& cert : certs)
            peers.append(QJsonObject{{"nodeId", "node-b"},
                                     {"subject", "CN=node-b"},
                                     {"fingerprintSha1", pki().sha1(cert)},
                                     {"fingerprintSha256", pki().sha256(cert)}});
        // If the write fails, the helper returns here and the source is not switched over.
        ASSERT_TRUE(writeBytes(config.nodeAuth.peerStatePath,
                               QJsonDocument(QJsonObject{{"schema", 1}, {"peers", peers}}).toJson()));
        config.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    }

    // What one call left behind. network keeps NoError and body stays empty if the preparation
    // failed, so prepareError must be looked at before them.
    struct Outcome {
        QString prepareError;
        QString verifyError;  // empty: verified
        QString checkError;   // what the pinning check left on the reply
        QNetworkReply::NetworkError network = QNetworkReply::NoError;
        QByteArray body;
    };

    // One call in the callers' order. A given manager is reused (and must already carry the pinning).
    Outcome call(quint16 port, QNetworkAccessManager* reused = nullptr)
    {
        Outcome out;
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api/v2/ping").arg(port)));
        VyrnNodeChannel channel(config);
        // A failed preparation ends the call before any connection is made.
        if (!channel.prepareRequest(peer, &request, &out.prepareError))
            return out;
        // Lives until the call returns, and its connections with it. Each call without a given
        // manager therefore makes a new connection with a full handshake.
        std::unique_ptr<QNetworkAccessManager> own;
        QNetworkAccessManager* manager = reused;
        if (!manager) {
            own = std::make_unique<QNetworkAccessManager>();
            manager = own.get();
            useNoProxy(manager);
            // Attached before the request is sent, because the check has to be in place when the
            // handshake ends.
            channel.attachPeerPinning(peer, manager);
        }
        QNetworkReply* reply = manager->get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Ends the loop after 20 seconds if the reply never finishes. The loop is the timer's
        // context object, so the timer is dropped once the loop is gone.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        // The finished signal may only be waited for if it is still to come; entering the loop
        // after it would wait for the whole time limit.
        if (!reply->isFinished())
            loop.exec();
        EXPECT_TRUE(reply->isFinished()) << "the call timed out";
        out.network = reply->error();
        // Set only if the check during the handshake refused. Comparing it with verifyError tells
        // whether a refusal came before the request was sent or only after the reply.
        out.checkError = reply->property(kOutboundTlsErrorProperty).toString();
        // The body is read only after the reply has been verified. After a refusal the cached
        // connections are dropped, because a later request could otherwise reuse one without a
        // handshake and so without the check that belongs to it.
        if (!VyrnNodeChannel(config).verifyPeerReply(peer, reply, &out.verifyError))
            manager->clearConnectionCache();
        else
            out.body = reply->readAll();
        // The reply may still be referred to by pending events, so it is deleted from the event
        // loop, or together with its manager if that goes first.
        reply->deleteLater();
        return out;
    }

    QTemporaryDir dir;
    VyrnConfig config;
    PeerNodeConfig peer;
};

// The baseline that gives the refusals below their meaning: with these settings a request does
// arrive and its body is returned.
TEST_F(NodeChannelTest, PinnedPeerIsCalledOverMutualTls)
{
    PeerServer server;
    ASSERT_TRUE(server.start(QStringLiteral("node-b")));
    const Outcome out = call(server.port());
    EXPECT_EQ(out.prepareError, QString());
    EXPECT_EQ(out.verifyError, QString());
    EXPECT_EQ(out.network, QNetworkReply::NoError);
    EXPECT_EQ(out.body, QByteArray("ok"));
    EXPECT_EQ(server.requests().size(), 1);

    // An EC client key works as well as RSA.
    config.nodeAuth.clientCertificatePath = pki().certPath(QStringLiteral("node-a-ec"));
    config.nodeAuth.clientPrivateKeyPath = pki().keyPath(QStringLiteral("node-a-ec"));
    // This call has a manager of its own, so there is a new handshake that really uses the EC key.
    // The server's count of 2 below includes the earlier RSA call.
    const Outcome ec = call(server.port());
    EXPECT_EQ(ec.prepareError, QString());
    EXPECT_EQ(ec.verifyError, QString());
    EXPECT_EQ(server.requests().size(), 2);
}

// CutOffCase names this class in its function type, while the class itself takes CutOffCase as its
// parameter type. The declaration breaks that circle.
class PeerCutOff;

struct CutOffCase {
    const char* name;
    const char* serverCert;
    std::function<void(PeerCutOff&)> setUp;
    const char* error;
};

// The functions in the table are not members and cannot reach the protected fields of the fixture,
// so these accessors open up what they need.
class PeerCutOff : public NodeChannelTest, public ::testing::WithParamInterface<CutOffCase> {
public:
    void replaceCrl(const QString& source) { useCrl(source); }
    VyrnConfig& cfg() { return config; }
    PeerNodeConfig& pinned() { return peer; }
};

// Each row expects the same error from the check at the handshake and from the one after the
// reply, and a server that completed the handshake but received nothing from the client.
TEST_P(PeerCutOff, AfterTheHandshakeBeforeTheRequest)
{
    const CutOffCase& c = GetParam();
    // The first row passes nullptr, which gives an empty std::function; calling that would throw.
    if (c.setUp)
        c.setUp(*this);
    PeerServer server;
    ASSERT_TRUE(server.start(QString::fromLatin1(c.serverCert)));
    const Outcome out = call(server.port());
    EXPECT_EQ(out.prepareError, QString());
    // A set checkError proves that the refusal happened at the handshake. verifyError alone could
    // also come from the check after the reply.
    EXPECT_EQ(out.checkError.toStdString(), c.error);
    EXPECT_EQ(out.verifyError.toStdString(), c.error);
    EXPECT_NE(out.network, QNetworkReply::NoError) << "the reply was aborted";
    EXPECT_EQ(server.requests().size(), 0) << "nothing of the request was sent";
    EXPECT_EQ(server.bytesReceived(), 0);
    EXPECT_EQ(out.body, QByteArray());
}

// Where a row is about revocation, the pin matches, so that the pin cannot be the reason for the
// refusal. A list that cannot be used, is out of date or does not cover an issuer refuses the peer
// just as a revocation does, but under its own error.
const CutOffCase kCutOffCases[] = {
    {"valid_but_unpinned_certificate", "node-b2", nullptr, "peer_tls_certificate_mismatch"},
    {"fingerprint_in_the_revoked_list", "node-b",
     [](PeerCutOff& t) {
         // The certificate is both pinned and listed as revoked; the revoked list has to win.
         t.cfg().nodeAuth.revokedPeerFingerprints = {colonUpper(material().pki->sha256(QStringLiteral("node-b")))};
     },
     "peer_tls_certificate_revoked"},
    {"revoked_by_the_revocation_list", "node-b", [](PeerCutOff& t) { t.replaceCrl(material().revokedCrl); },
     "peer_tls_certificate_revoked"},
    {"revocation_file_without_a_list", "node-b", [](PeerCutOff& t) { t.replaceCrl(material().emptyCrl); },
     "peer_tls_certificate_crl_validation_failed"},
    {"revocation_list_out_of_date", "node-b", [](PeerCutOff& t) { t.replaceCrl(material().expiredCrl); },
     "peer_tls_certificate_crl_validation_failed"},
    {"no_list_for_the_intermediate", "node-b-sub",
     [](PeerCutOff& t) { t.pinned().certFingerprint = material().pki->sha256(QStringLiteral("node-b-sub")); },
     "peer_tls_certificate_crl_validation_failed"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PeerCutOff, ::testing::ValuesIn(kCutOffCases),
                         [](const ::testing::TestParamInfo<CutOffCase>& info) { return std::string(info.param.name); });

TEST_F(NodeChannelTest, IntermediateIsCheckedWhenEveryAuthorityHasItsList)
{
    // Pins the certificate issued by the intermediate, so that only the revocation lists decide.
    peer.certFingerprint = pki().sha256(QStringLiteral("node-b-sub"));
    // Puts both lists into the one configured file. This is the counterpart of
    // no_list_for_the_intermediate, where the same certificate is refused because only the list of
    // "ca" is there.
    ASSERT_TRUE(concatenateFiles({material().cleanCrl, material().subCrl}, config.nodeAuth.clientCrlPath));
    PeerServer server;
    ASSERT_TRUE(server.start(QStringLiteral("node-b-sub")));
    const Outcome out = call(server.port());
    EXPECT_EQ(out.verifyError, QString());
    EXPECT_EQ(server.requests().size(), 1);
}

// The pin names the next certificate while the server still presents the previous one. The call
// succeeds only because the managed state lists both for node-b.
TEST_F(NodeChannelTest, RotationAcceptsThePreviousCertificateOfTheManagedState)
{
    writeManagedState({QStringLiteral("node-b-next"), QStringLiteral("node-b")});
    peer.certFingerprint = pki().sha256(QStringLiteral("node-b-next"));
    PeerServer server;
    ASSERT_TRUE(server.start(QStringLiteral("node-b")));
    // Three sources give two values: the configured pin and the first state entry are the same
    // fingerprint in a set, and the previous certificate is the second one.
    const QSet<QString> pinned = pinnedPeerFingerprints(config.nodeAuth, peer, peer.certFingerprint);
    EXPECT_EQ(pinned.size(), 2);
    Outcome out = call(server.port());
    EXPECT_EQ(out.verifyError, QString());
    EXPECT_EQ(server.requests().size(), 1);

    // The managed state no longer lists the previous certificate: the next call is cut off.
    writeManagedState({QStringLiteral("node-b-next")});
    out = call(server.port());
    EXPECT_EQ(out.verifyError, QStringLiteral("peer_tls_certificate_mismatch"));
    // Still 1: the refused call ended at the handshake and its request never reached the server.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(NodeChannelTest, ReplacedFilesTakeEffectAtTheNextCall)
{
    PeerServer server;
    ASSERT_TRUE(server.start(QStringLiteral("node-b")));
    // One manager for the first three calls, so that the second can reuse the connection of the
    // first.
    QNetworkAccessManager manager;
    useNoProxy(&manager);
    // call() does not attach the check to a manager that it is given, so this is done here, once.
    // The channel object is a temporary; the refusal at the third call shows that the check stays
    // with the manager.
    VyrnNodeChannel(config).attachPeerPinning(peer, &manager);
    Outcome out = call(server.port(), &manager);
    ASSERT_EQ(out.verifyError, QString());

    // The revocation list is replaced. The kept connection is reused without a new handshake, so only the check
    // after the reply can see it; the reply is refused and the connection cache cleared.
    useCrl(material().revokedCrl);
    out = call(server.port(), &manager);
    EXPECT_EQ(out.verifyError, QStringLiteral("peer_tls_certificate_revoked"));
    EXPECT_EQ(out.body, QByteArray());
    // Read after the second call, whose request did reach the server over the kept connection. The
    // third call must not add to this number.
    const int sent = server.requests().size();
    // The next call needs a new connection, whose handshake check refuses before sending.
    out = call(server.port(), &manager);
    EXPECT_EQ(out.checkError, QStringLiteral("peer_tls_certificate_revoked"));
    EXPECT_EQ(server.requests().size(), sent);

    // Back to a clean list, and a replaced client certificate that the peer does not trust.
    useCrl(material().cleanCrl);
    // From here on each call has its own manager, so nothing carries over from the connections
    // above.
    EXPECT_EQ(call(server.port()).verifyError, QString());
    // The certificate of node-b2 together with the private key of node-a: both files can be read,
    // but they do not belong together.
    config.nodeAuth.clientCertificatePath = pki().certPath(QStringLiteral("node-b2"));
    config.nodeAuth.clientPrivateKeyPath = pki().keyPath(QStringLiteral("node-a"));
    out = call(server.port());
    EXPECT_NE(out.network, QNetworkReply::NoError) << "a certificate that does not match its key cannot be used";
}

// The authority and revocation list files are kept parsed between calls, but the chain is verified at every call:
// a kept list whose next update passes refuses from then on.
TEST_F(NodeChannelTest, KeptRevocationListIsJudgedAtTheTimeOfEachCall)
{
    // node-b2 and not node-b, because the authority has already revoked node-b, and any list
    // written now would name it.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(pki().certPath(QStringLiteral("node-b2")));
    ASSERT_FALSE(chain.isEmpty());
    // Started before the list is made: the list's whole-second time is at most a second before the making, so the
    // list is due no sooner than two seconds after this start.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    // The list is due three seconds after its own time stamp. If it is made at 10.9 s, the stamp
    // says 10 and it is due at 13, only 2.1 seconds later; hence the limit of 2000 ms below.
    const QString shortLived =
        pki().writeCrl(QStringLiteral("ca"), QStringLiteral("short-lived.crl"), {QStringLiteral("-crlsec"), "3"});
    ASSERT_FALSE(shortLived.isEmpty()) << pki().error().toStdString();
    QElapsedTimer sinceWritten;
    sinceWritten.start();
    useCrl(shortLived);
    QString freshErr, againErr;
    const bool fresh = checkPeerCertificateRevocation(config.nodeAuth, chain, &freshErr);
    // The second call may use the list kept by the first. It must give the same answer while the
    // list is still valid.
    const bool again = checkPeerCertificateRevocation(config.nodeAuth, chain, &againErr);
    // Both calls judged before the list was due, unless the machine stalled that long; the time is read after them.
    if (sinceAsked.elapsed() < 2000) {
        EXPECT_TRUE(fresh) << freshErr.toStdString();
        EXPECT_TRUE(again) << againErr.toStdString();
    }
    // One more second for the whole-second times of the list.
    QThread::msleep(quint64(qMax<qint64>(0, 4200 - sinceWritten.elapsed())));
    QString err;
    // Neither the file nor the chain has changed since the accepted calls, only the time. A
    // verdict that had been kept instead of the parsed list would still say yes.
    EXPECT_FALSE(checkPeerCertificateRevocation(config.nodeAuth, chain, &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_crl_validation_failed"));
}

// Sets a proxy in the environment and makes Qt read the system settings, then expects the call to
// go to the peer directly.
TEST_F(NodeChannelTest, EnvironmentProxyIsIgnored)
{
    PeerServer server;
    ASSERT_TRUE(server.start(QStringLiteral("node-b")));
    // Stands in for the proxy. It only counts connections, so a call that went through it would
    // also fail for lack of an answer.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
    int proxied = 0;
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] { ++proxied; });
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    qputenv("https_proxy", proxyUrl);
    qputenv("HTTPS_PROXY", proxyUrl);
    // Without this, Qt would not look at the environment variables and the test would pass for the
    // wrong reason.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const Outcome out = call(server.port());
    // The setting and the variables apply to the whole process. They are put back before the first
    // expectation, so a failure below cannot leave them behind for other tests.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    qunsetenv("https_proxy");
    qunsetenv("HTTPS_PROXY");
    EXPECT_EQ(out.verifyError, QString());
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(proxied, 0);
}

// ---- prepareRequest, without a server ----------------------------------------------------------------------------

struct PrepareCase {
    const char* name;
    const char* url;
    // Gets the test's directory as well, so that a row can create files there or name one that
    // does not exist.
    std::function<void(VyrnConfig&, PeerNodeConfig&, TestPki&, const QString& dir)> change;
    const char* error;  // empty: prepared
};

class PrepareTable : public NodeChannelTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareTable, ChecksInOrder)
{
    const PrepareCase& c = GetParam();
    // Called without a check for an empty function, so every row has to supply one, even if it
    // does nothing.
    c.change(config, peer, pki(), dir.path());
    QNetworkRequest request{QUrl(QString::fromLatin1(c.url))};
    QString err;
    // Only prepares the request. Nothing is sent, so the host name in the URL need not exist.
    const bool ok = VyrnNodeChannel(config).prepareRequest(peer, &request, &err);
    EXPECT_EQ(ok, std::string(c.error).empty());
    EXPECT_EQ(err.toStdString(), c.error);
}

using C = VyrnConfig;
using P = PeerNodeConfig;
const char kUrl[] = "https://node-b.example:8443/api/v2/x";

const PrepareCase kPrepareCases[] = {
    {"complete", kUrl, [](C&, P&, TestPki&, const QString&) {}, ""},
    {"port_443_written_out", "https://node-b.example:443/x", [](C&, P&, TestPki&, const QString&) {}, ""},
    {"scheme_in_upper_case", "HTTPS://node-b.example:8443/x", [](C&, P&, TestPki&, const QString&) {}, ""},
    {"ec_key", kUrl, [](C& c, P&, TestPki& p, const QString&) {
         c.nodeAuth.clientCertificatePath = p.certPath(QStringLiteral("node-a-ec"));
         c.nodeAuth.clientPrivateKeyPath = p.keyPath(QStringLiteral("node-a-ec"));
     }, ""},
    {"https_without_port", "https://node-b.example/x", [](C&, P&, TestPki&, const QString&) {},
     "node_https_listener_required"},
    {"plain_http", "http://node-b.example:8080/x", [](C&, P&, TestPki&, const QString&) {},
     "node_https_listener_required"},
    {"peer_disabled", kUrl, [](C&, P& p, TestPki&, const QString&) { p.enabled = false; }, "peer_not_found"},
    {"peer_without_id", kUrl, [](C&, P& p, TestPki&, const QString&) { p.nodeId.clear(); }, "peer_not_found"},
    {"mode_disabled", kUrl, [](C& c, P&, TestPki&, const QString&) { c.nodeAuth.mode = QStringLiteral("disabled"); },
     "node_mtls_outbound_not_configured"},
    {"no_own_node_id", kUrl, [](C& c, P&, TestPki&, const QString&) { c.nodeId = QStringLiteral(" "); },
     "node_mtls_outbound_not_configured"},
    {"no_key_path", kUrl, [](C& c, P&, TestPki&, const QString&) { c.nodeAuth.clientPrivateKeyPath.clear(); },
     "node_mtls_outbound_not_configured"},
    {"empty_pin_even_with_managed_state", kUrl, [](C& c, P& p, TestPki& pki, const QString& dir) {
         // A pin of blanks counts as no pin. The state file written below is valid and lists
         // node-b, yet it cannot stand in for the configured pin; it can only add to it.
         p.certFingerprint = QStringLiteral("  ");
         const QJsonObject entry{{"nodeId", "node-b"}, {"subject", "CN=node-b"},
                                 {"fingerprintSha1", pki.sha1(QStringLiteral("node-b"))},
                                 {"fingerprintSha256", pki.sha256(QStringLiteral("node-b"))}};
         c.nodeAuth.peerStatePath = dir + QStringLiteral("/managed.json");
         writeBytes(c.nodeAuth.peerStatePath,
                    QJsonDocument(QJsonObject{{"schema", 1}, {"peers", QJsonArray{entry}}}).toJson());
         c.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
     }, "node_mtls_outbound_not_configured"},
    {"peer_not_allowed", kUrl, [](C& c, P&, TestPki&, const QString&) { c.nodeAuth.allowedPeers.clear(); },
     "node_peer_not_allowed"},
    {"managed_state_missing", kUrl, [](C& c, P&, TestPki&, const QString&) {
         // SetUp names the path but writes no file, so selecting the source is enough to cause
         // this refusal.
         c.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
     }, "node_mtls_peer_state_unavailable"},
    {"authority_file_missing", kUrl,
     [](C& c, P&, TestPki&, const QString& dir) { c.nodeAuth.trustedCaPath = dir + QStringLiteral("/none.pem"); },
     "node_mtls_trusted_ca_unavailable"},
    {"authority_file_without_certificate", kUrl,
     [](C& c, P&, TestPki&, const QString& dir) {
         // The file exists but is empty, and the error differs from the row above: an authority
         // file that cannot be read is "unavailable", one without a certificate makes the
         // credentials "invalid".
         c.nodeAuth.trustedCaPath = dir + QStringLiteral("/empty.pem");
         writeBytes(c.nodeAuth.trustedCaPath, QByteArray());
     },
     "node_mtls_client_credentials_invalid"},
    {"client_certificate_missing", kUrl,
     [](C& c, P&, TestPki&, const QString& dir) { c.nodeAuth.clientCertificatePath = dir + QStringLiteral("/x"); },
     "node_mtls_client_credentials_invalid"},
    {"encrypted_key", kUrl,
     [](C& c, P&, TestPki& p, const QString&) {
         // The key file is intact, but the row supplies no passphrase for it, so it counts as an
         // unusable credential.
         c.nodeAuth.clientPrivateKeyPath = p.encryptedKeyPath(QStringLiteral("node-a"));
     },
     "node_mtls_client_credentials_invalid"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PrepareTable, ::testing::ValuesIn(kPrepareCases),
                         [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

TEST_F(NodeChannelTest, PreparedRequestTrustsOnlyTheConfiguredAuthorities)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://10.0.0.7:8443/x")));
    ASSERT_TRUE(VyrnNodeChannel(config).prepareRequest(peer, &request));
    const QSslConfiguration tls = request.sslConfiguration();
    // Exactly one authority: the certificates of the system's own store must not be in the list,
    // or any public authority could vouch for a peer.
    ASSERT_EQ(tls.caCertificates().size(), 1);
    EXPECT_EQ(tls.caCertificates().first(), QSslCertificate::fromPath(pki().certPath(QStringLiteral("ca"))).first());
    EXPECT_EQ(tls.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_EQ(tls.localCertificate().subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("node-a")});
    EXPECT_FALSE(tls.privateKey().isNull());
    // SetUp gave the name with blanks around it. The URL holds only an address, so this name is
    // what the certificate is verified against.
    EXPECT_EQ(request.peerVerifyName(), QStringLiteral("node-b"));
    // A blank name falls back to the host of the URL. The same request object is prepared again,
    // so the name set before has to be replaced as well.
    peer.tlsPeerName = QStringLiteral("  ");
    ASSERT_TRUE(VyrnNodeChannel(config).prepareRequest(peer, &request));
    EXPECT_EQ(request.peerVerifyName(), QStringLiteral("10.0.0.7"));

    QString err;
    // A null request is refused with an error rather than being a precondition for the caller.
    EXPECT_FALSE(VyrnNodeChannel(config).prepareRequest(peer, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("bad_node_auth_request"));
}

TEST_F(NodeChannelTest, ReplyChecksWithoutAPeerConnection)
{
    QString err;
    VyrnNodeChannel channel(config);
    // With a pin configured, a null reply is treated like one that did not come over HTTPS.
    EXPECT_FALSE(channel.verifyPeerReply(peer, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("node_https_required"));
    PeerNodeConfig unpinned = peer;
    unpinned.certFingerprint.clear();
    // The reply is null here as well, so the different error shows that the pin is checked before
    // the reply.
    EXPECT_FALSE(channel.verifyPeerReply(unpinned, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("missing_peer_mtls_certificate_fingerprint"));

    EXPECT_FALSE(checkPeerCertificateRevocation(config.nodeAuth, {}, &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_missing"));
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(pki().certPath(QStringLiteral("node-b")));
    // node-b is revoked at the authority, but the configured file is a copy of the clean list from
    // before. Only that file counts, so the certificate passes.
    EXPECT_TRUE(checkPeerCertificateRevocation(config.nodeAuth, chain, &err)) << err.toStdString();
    NodeAuthConfig broken = config.nodeAuth;
    // Without an authority the chain cannot be verified at all. This gives the same error as a
    // list that cannot be read, below, so a check that cannot be carried out refuses and never
    // passes.
    broken.trustedCaPath.clear();
    EXPECT_FALSE(checkPeerCertificateRevocation(broken, chain, &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_crl_validation_failed"));
    broken = config.nodeAuth;
    broken.clientCrlPath = dir.path() + QStringLiteral("/missing.crl");
    EXPECT_FALSE(checkPeerCertificateRevocation(broken, chain, &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_crl_validation_failed"));
}

}  // namespace

}  // namespace node_channel_test
