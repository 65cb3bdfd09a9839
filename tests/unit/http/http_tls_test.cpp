// The mutual-TLS listener on 127.0.0.2 beside the plain one on 127.0.0.1 (same port): a client certificate
// issued by the trusted CA is required, TLS 1.2 is the floor, and the handler sees the certificate's fingerprint.
// Certificates are minted for each run with the openssl tool; curl and openssl s_client are the clients.
#include "http_test_client.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

// exitCode stays -1 when the tool did not start, ran out of time or crashed, so 0 can only come
// from a normal, successful exit.
struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a tool to its end in `dir`, which lets callers name key and certificate files without a
// path.
ProcessResult runTool(const QString& program, const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    // With its input closed, a tool that reads standard input, as s_client does, sees the end of
    // it and does not sit waiting for more until the time limit.
    p.closeWriteChannel();
    ProcessResult r;
    // waitForFinished is also false when the program could not be started. The second wait
    // collects the killed process before QProcess is destroyed; the result then keeps -1 and empty
    // output.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // QProcess's exit code means nothing after a crash, so a crash is turned into -1 here.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The certificates, the app and the running server are made once and shared by all tests of the
// suite through static members. Because handled_ keeps counting from test to test, a test compares
// it with a value taken at its own start, not with a fixed number.
class TlsListenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensureQtApp();
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        const QString d = dir_->path();
        auto ok = [&](const QStringList& args) {
            ProcessResult r = runTool("openssl", args, d);
            ASSERT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << "\n" << r.err.toStdString();
        };
        // These arguments make a new P-256 key with each request; -nodes leaves the key file
        // unencrypted, so no tool stops to ask for a passphrase.
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("foreign-ca")})
            ok(QStringList{"req", "-x509"} + ec +
               QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=" + ca});
        // Leaf certificates without extended key usage, as node certificates are minted.
        const struct {
            const char* name;
            const char* ca;
        } leaves[] = {{"node", "ca"}, {"peer", "ca"}, {"stranger", "foreign-ca"}};
        // The issuing CA's files must exist by now. "stranger" differs from "peer" only in its
        // name and its CA, so a refusal of it comes from the issuer.
        for (const auto& leaf : leaves) {
            const QString n = leaf.name;
            const QString ca = leaf.ca;
            ok(QStringList{"req"} + ec +
               QStringList{"-keyout", n + ".key", "-out", n + ".csr", "-subj", "/CN=" + n + "-anything"});
            // Signing is a second step after the request, since the leaf needs another key's
            // signature; -CAcreateserial makes the CA's serial number file when there is none yet.
            ok({"x509", "-req", "-in", n + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                "-out", n + ".pem", "-days", "2"});
        }
        ProcessResult fp = runTool("openssl", {"x509", "-in", "peer.pem", "-noout", "-fingerprint", "-sha256"}, d);
        ASSERT_EQ(fp.exitCode, 0);
        // The tool prints a label, "=" and the hex pairs; what follows the "=" is kept, so
        // "label=AA:BB" becomes "AA:BB". The output starts without white space, so a position
        // found in the untrimmed text also fits the trimmed one.
        peerFingerprint_ = new QByteArray(fp.out.trimmed().mid(fp.out.indexOf('=') + 1));

        app_ = new zhttp::HttpApp;
        app_->registerHandler("/whoami", [](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // Counts the requests that got as far as the handler; a refused handshake must leave
            // it unchanged.
            handled_++;
            HttpResponse r(200);
            // Fingerprint, transport and local address go into one body, so a single comparison
            // shows which listener took the request and whom it saw.
            r.setBody(req->peerCertificateFingerprint().toUtf8() + "|" + (req->isTls() ? "tls" : "plain") + "|" +
                      req->localAddress().toUtf8());
            reply(std::move(r));
        }, {HttpMethod::Get});
        QString err;
        // Port 0 lets the system pick a free port. It has to be read back before the TLS listener
        // is added, because that one takes the same number on the other loopback address.
        ASSERT_TRUE(app_->addListener("127.0.0.1", 0, &err)) << err.toStdString();
        port_ = app_->listenerPort(0);
        ASSERT_TRUE(app_->addTlsListener("127.0.0.2", port_, d + "/node.pem", d + "/node.key", d + "/ca.pem", &err))
            << err.toStdString();
        server_ = new RunningServer(*app_);
        ASSERT_TRUE(server_->start());
    }
    // The server was built on a reference to the app and goes first. Pointers still null after a
    // setup that stopped early are harmless to delete.
    static void TearDownTestSuite() {
        delete server_;
        delete app_;
        delete peerFingerprint_;
        delete dir_;
    }

    // -k skips curl's check of the server's certificate, whose name and CA curl does not know, so
    // a failure points to the client's side of the handshake. The 20 s limit ends curl well before
    // runTool would kill it.
    static ProcessResult curl(const QStringList& extra) {
        return runTool("curl", QStringList{"-sS", "-k", "--max-time", "20"} + extra +
                                   QStringList{QStringLiteral("https://127.0.0.2:%1/whoami").arg(port_)},
                       dir_->path());
    }

    static QTemporaryDir* dir_;
    static QByteArray* peerFingerprint_;
    static zhttp::HttpApp* app_;
    static RunningServer* server_;
    static quint16 port_;
    static std::atomic<int> handled_;
};

QTemporaryDir* TlsListenerTest::dir_ = nullptr;
QByteArray* TlsListenerTest::peerFingerprint_ = nullptr;
zhttp::HttpApp* TlsListenerTest::app_ = nullptr;
RunningServer* TlsListenerTest::server_ = nullptr;
quint16 TlsListenerTest::port_ = 0;
std::atomic<int> TlsListenerTest::handled_{0};

TEST_F(TlsListenerTest, ClientCertificateFromTheTrustedCaIsServedWithItsFingerprint) {
    for (const char* version : {"--tlsv1.3", "--tlsv1.2"}) {
        SCOPED_TRACE(version);
        QStringList args{"--cert", "peer.pem", "--key", "peer.key", version};
        // curl takes --tlsv1.2 as the lowest version allowed, so without the upper bound this
        // round could settle on TLS 1.3 and repeat the first one.
        if (QByteArray(version) == "--tlsv1.2")
            args << "--tls-max" << "1.2";
        ProcessResult r = curl(args);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, *peerFingerprint_ + "|tls|127.0.0.2");
    }
    // Upper-case hex pairs joined by ":".
    EXPECT_EQ(peerFingerprint_->size(), 32 * 3 - 1);
    EXPECT_EQ(*peerFingerprint_, peerFingerprint_->toUpper());
    // Thirty-two bytes of SHA-256 give 64 hex digits and 31 separators, 95 characters together.
    EXPECT_EQ(peerFingerprint_->count(':'), 31);

    // The same handler behind the plain listener: with no peer certificate the fingerprint is
    // empty and the body starts with the bar.
    auto plain = roundTrip(port_, "GET /whoami HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->body, "|plain|127.0.0.1");
}

TEST_F(TlsListenerTest, HandshakeFailsWithoutATrustedClientCertificateOrBelowTls12) {
    const int before = handled_.load();
    EXPECT_NE(curl({}).exitCode, 0);
    EXPECT_NE(curl({"--cert", "stranger.pem", "--key", "stranger.key"}).exitCode, 0);
    // Let the client offer TLS 1.1 (its own security level would forbid it); the server must refuse.
    ProcessResult old = runTool("openssl",
                                {"s_client", "-connect", QStringLiteral("127.0.0.2:%1").arg(port_), "-tls1_1",
                                 "-cipher", "DEFAULT:@SECLEVEL=0", "-cert", "peer.pem", "-key", "peer.key"},
                                dir_->path());
    // A tool that never ran would also leave a non-zero code, but with empty output; the cipher
    // line shows that s_client did connect and no cipher was agreed.
    EXPECT_NE(old.exitCode, 0);
    EXPECT_TRUE(old.out.contains("Cipher is (NONE)")) << old.out.toStdString();
    EXPECT_EQ(handled_.load(), before);

    // Plain HTTP on the TLS port gets no HTTP answer.
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.2", port_));
    ASSERT_TRUE(c.send("GET /whoami HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_FALSE(c.read().has_value());
    // A partial answer would also make read() come back empty, so the bytes left over are searched
    // for the start of a status line.
    EXPECT_EQ(c.pending().find("HTTP/"), std::string::npos);
}

// Verification depth 2: at most two intermediate CAs between the client certificate and the trusted root.
TEST_F(TlsListenerTest, ClientChainsAreVerifiedToDepthTwo) {
    const QString d = dir_->path();
    // Returns an error text, empty on success, so that the ASSERT_EQ at each call ends the test
    // itself and not just this lambda.
    auto ok = [&](const QStringList& args) {
        ProcessResult r = runTool("openssl", args, d);
        return r.exitCode == 0 ? std::string() : args.join(' ').toStdString() + "\n" + r.err.toStdString();
    };
    // The extensions mark a certificate as a CA that may sign others. Without them the
    // intermediates would be refused as issuers whatever the chain's length.
    QFile ext(d + "/ca.ext");
    ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
    ext.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    ext.close();
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // ca -> int1 -> int2 -> int3; "two" is issued by int2, "three" by int3.
    const struct {
        const char* name;
        const char* issuer;
        bool ca;
    } certs[] = {{"int1", "ca", true}, {"int2", "int1", true}, {"int3", "int2", true},
                 {"two", "int2", false}, {"three", "int3", false}};
    // The order of the table matters: each issuer's certificate and key must have been written
    // before the next entry is signed with them.
    for (const auto& c : certs) {
        const QString n = c.name;
        const QString issuer = c.issuer;
        ASSERT_EQ(ok(QStringList{"req"} + ec + QStringList{"-keyout", n + ".key", "-out", n + ".csr", "-subj", "/CN=" + n}),
                  "");
        QStringList sign{"x509", "-req", "-in", n + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                         "-CAcreateserial", "-out", n + ".pem", "-days", "2"};
        if (c.ca)
            sign << "-extfile" << "ca.ext";
        ASSERT_EQ(ok(sign), "");
    }
    // Joins PEM files in the order given: the client's own certificate first, then each issuer in
    // turn. The root is left out, as the server already holds it.
    auto bundle = [&](const QString& out, const QStringList& parts) {
        QFile f(d + "/" + out);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        for (const QString& part : parts) {
            QFile in(d + "/" + part + ".pem");
            if (!in.open(QIODevice::ReadOnly))
                return false;
            f.write(in.readAll());
        }
        return true;
    };
    ASSERT_TRUE(bundle("two-chain.pem", {"two", "int2", "int1"}));
    ASSERT_TRUE(bundle("three-chain.pem", {"three", "int3", "int2", "int1"}));

    const int before = handled_.load();
    ProcessResult two = curl({"--cert", "two-chain.pem", "--key", "two.key"});
    EXPECT_EQ(two.exitCode, 0) << two.err.toStdString();
    // The refused chain below must leave the count at this same value, so only the chain with two
    // intermediates reached the handler.
    EXPECT_EQ(handled_.load(), before + 1);
    ProcessResult three = curl({"--cert", "three-chain.pem", "--key", "three.key"});
    EXPECT_NE(three.exitCode, 0) << "three intermediates exceed the verification depth";
    EXPECT_EQ(handled_.load(), before + 1);
}

// No server is started here: both calls must fail while registering, the first with an error
// naming the missing certificate, and neither may leave a listener behind.
TEST(TlsListenerSetup, UnusableFilesAreReportedAtRegistration) {
    zhttp::HttpApp app;
    QString err;
    EXPECT_FALSE(app.addTlsListener("127.0.0.2", 0, "/nonexistent/node.pem", "/nonexistent/node.key",
                                    "/nonexistent/ca.pem", &err));
    EXPECT_TRUE(err.contains("/nonexistent/node.pem")) << err.toStdString();
    EXPECT_FALSE(app.addTlsListener("127.0.0.2", 0, "", "", "", &err));
    EXPECT_EQ(app.listenerCount(), 0u);
    EXPECT_EQ(zhttp::HttpApp::tlsBackendName(), "OpenSSL");
}

}  // namespace
