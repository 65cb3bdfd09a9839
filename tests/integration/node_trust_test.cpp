// The real server's inbound node authentication on its node listener (127.0.0.2, client certificates of the
// trusted authority required). The test plays the front proxy: it connects with this node's own certificate and
// forges the forwarded headers, or connects the wrong way (a peer's certificate, the plain listener, an untrusted
// source address). Managed peer state files are rewritten while the server runs.
#include "support/server_process.h"
#include "support/node_front.h"
#include "support/temp_config.h"
#include "support/test_pki.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

namespace node_trust_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::writeBytes;

// Assertions stream this text, so a server run that fails shows its exit code and stderr in the
// test log.
std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.toStdString();
}

// A default Answer, status 0 and no error, means that no HTTP answer was read. isNodeAuthRefusal
// does not take such a value for a refusal.
struct Answer {
    int status = 0;
    QString error;  // "err" of the envelope
};

// Each test gets a fresh fixture and so its own server process, work directory and certificates.
// The order is fixed: SetUp issues the certificates, mtlsConfig refers to them, useManagedState
// may then alter that configuration, startServer writes it out and launches the server, and ask
// sends requests to it.
class NodeTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(proc.isValid());
        // The authority lives inside the work directory of proc, which is why proc is checked
        // first.
        pki = std::make_unique<TestPki>(QDir(proc.workDir()).filePath(QStringLiteral("pki")));
        // This node is "node-test"; its certificate is also the one the front proxy presents to it.
        const QStringList san{QStringLiteral("DNS:node-test"), QStringLiteral("IP:127.0.0.2")};
        // Each certificate has its own part. node-a is the accepted peer, node-c is mapped but not
        // allowed, node-r and node-s are revoked by fingerprint, and stranger comes from the
        // trusted authority with the name node-x that no configuration maps. The chain stops at
        // the first failure, so the error streamed below belongs to that step.
        ASSERT_TRUE(pki->ok() && pki->issue(QStringLiteral("self"), QStringLiteral("node-test"), san, TestPki::Key::Ec) &&
                    pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                               TestPki::Key::Ec) &&
                    pki->issue(QStringLiteral("node-c"), QStringLiteral("node-c"), {QStringLiteral("DNS:node-c")},
                               TestPki::Key::Ec) &&
                    pki->issue(QStringLiteral("node-r"), QStringLiteral("node-r"), {QStringLiteral("DNS:node-r")},
                               TestPki::Key::Ec) &&
                    pki->issue(QStringLiteral("node-s"), QStringLiteral("node-s"), {QStringLiteral("DNS:node-s")},
                               TestPki::Key::Ec) &&
                    pki->issue(QStringLiteral("stranger"), QStringLiteral("node-x"), {QStringLiteral("DNS:node-x")},
                               TestPki::Key::Ec))
            << pki->error().toStdString();
        // mtlsConfig puts this path into the configuration, so the list has to be written before
        // any test body runs.
        crlPath = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
        ASSERT_FALSE(crlPath.isEmpty()) << pki->error().toStdString();
    }

    // Starts from the minimal valid configuration and adds peers that differ in exactly the ways
    // the tests need. node-c has a subject but is left out of allowedPeers, so it is recognised
    // and then refused with 403, while a certificate without a subject entry gets 401. Needs the
    // certificates and the CRL path from SetUp.
    QJsonObject mtlsConfig()
    {
        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        const auto set = [&config](const char* key, const QJsonValue& value) {
            zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
        };
        set("nodeAuth.mode", QStringLiteral("mtls"));
        set("nodeAuth.trustedCaPath", pki->certPath(QStringLiteral("ca")));
        set("nodeAuth.clientCertificatePath", pki->certPath(QStringLiteral("self")));
        set("nodeAuth.clientPrivateKeyPath", pki->keyPath(QStringLiteral("self")));
        set("nodeAuth.clientCrlPath", crlPath);
        set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
        set("nodeAuth.allowedPeers",
            QJsonArray{QStringLiteral("node-a"), QStringLiteral("node-r"), QStringLiteral("node-s")});
        set("nodeAuth.peerCertificateSubjects", QJsonObject{{"node-a", "CN=node-a"},
                                                            {"node-c", "CN=node-c"},
                                                            {"node-r", "CN=node-r"},
                                                            {"node-s", "CN=node-s"}});
        // Written as an administrator might: upper case with colons.
        QString revoked;
        // The loop takes two hex digits at a time and puts a colon before each pair but the first,
        // so ab12cd becomes AB:12:CD. Requests carry the fingerprint as TestPki returns it, so the
        // refusal of node-r also shows that the server matches the two notations.
        const QString sha1 = pki->sha1(QStringLiteral("node-r")).toUpper();
        for (int i = 0; i < sha1.size(); i += 2)
            revoked += (i ? QStringLiteral(":") : QString()) + sha1.mid(i, 2);
        // node-s is revoked by its SHA-256, which only a forwarded certificate reveals.
        set("nodeAuth.revokedPeerFingerprints", QJsonArray{revoked, pki->sha256(QStringLiteral("node-s"))});
        return config;
    }

    // Turns a configuration from mtlsConfig into one whose peers come from the state file. The
    // allowed peers and subjects are emptied, so an accepted request can owe its acceptance only
    // to that file. The revoked fingerprints stay as they were. Assertions in here return from
    // this helper alone, so the caller has to look at HasFatalFailure.
    void useManagedState(QJsonObject& config)
    {
        const auto set = [&config](const char* key, const QJsonValue& value) {
            zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
        };
        // writeState writes to this path, so it must be set before the call below.
        statePath = QDir(proc.workDir()).filePath(QStringLiteral("peer-state.json"));
        writeState(1);
        // The administration's other files only have to exist for the server to start.
        const QString stub = QDir(proc.workDir()).filePath(QStringLiteral("stub"));
        // One empty file serves all four settings that follow.
        ASSERT_TRUE(writeBytes(stub, QByteArray()));
        set("nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
        set("nodeAuth.peerStatePath", statePath);
        set("nodeAuth.localCaPath", stub);
        set("nodeAuth.localCrlPath", stub);
        set("nodeAuth.identityBundlePath", stub);
        set("nodeAuth.applyProgram", stub);
        set("nodeAuth.allowedPeers", QJsonArray());
        set("nodeAuth.peerCertificateSubjects", QJsonObject());
    }

    // Replaces the whole state file, also under a running server. The tests expect schema 1 to be
    // accepted and schema 2 to be refused as invalid, with the peers the same in both cases, so
    // the schema number alone makes the difference. useManagedState must have set statePath.
    void writeState(int schema)
    {
        QJsonArray peers;
        // node-a comes second, so accepting it takes a lookup that goes past the first entry.
        // node-c is listed so that its SHA-1 is a known one when a test pairs it with the subject
        // of node-a.
        for (const char* name : {"node-c", "node-a"}) {
            const QString n = QString::fromLatin1(name);
            peers.append(QJsonObject{{"nodeId", n},
                                     {"subject", QStringLiteral("CN=") + n},
                                     {"fingerprintSha1", pki->sha1(n)},
                                     {"fingerprintSha256", pki->sha256(n)},
                                     {"transitionRole", "current"}});
        }
        ASSERT_TRUE(writeBytes(statePath, QJsonDocument(QJsonObject{{"schema", schema},
                                                                    {"updatedAt", 1700000000},
                                                                    {"peers", peers}})
                                              .toJson()));
    }

    // Runs the program twice with the same configuration file: once to create the database and
    // exit, then as the server under test. A failed assertion only leaves this helper, so each
    // test checks HasFatalFailure before it sends requests.
    void startServer(const QJsonObject& config)
    {
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(configPath.isEmpty());
        // This run has to end with exit code 0 before the server starts, because the server relies
        // on the database it prepares.
        const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        // The host and port given here are those of the plain listener. ask reaches the node
        // listener under the same port number at 127.0.0.2.
        ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"),
                                QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(proc.port())}));
        // The streamed part is evaluated only when the wait fails, so stop ends the process just
        // in that case and yields its stderr for the message.
        ASSERT_TRUE(proc.waitForListening()) << describe(proc.stop());
    }

    // One POST of the node directory search. `client` names the certificate presented on the TLS connection
    // (empty: the plain listener); `as` the peer whose headers are forged.
    Answer ask(const QString& client, const QString& as, const QStringList& extra = {},
               const QString& sourceAddress = QStringLiteral("127.0.0.1"))
    {
        const QString port = QString::number(proc.port());
        const QString url = (client.isEmpty() ? QStringLiteral("http://127.0.0.1:") : QStringLiteral("https://127.0.0.2:")) +
                            port + QStringLiteral("/api/v2/nodes-routing/node-directory/search");
        QStringList args{QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("--max-time"),
                         QStringLiteral("20"), QStringLiteral("--interface"), sourceAddress,
                         QStringLiteral("-w"), QStringLiteral("\n%{http_code}"), QStringLiteral("-X"),
                         QStringLiteral("POST"), QStringLiteral("-H"),
                         QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"),
                         QStringLiteral(R"({"corpId":"corp-test","keyword":"x"})")};
        if (!client.isEmpty())
            args << QStringLiteral("--cert") << pki->certPath(client) << QStringLiteral("--key") << pki->keyPath(client);
        // Only the subject and the SHA-1 are forged here. The verify header comes in through
        // extra, so that a case can change it or leave it out, and an empty name lets the caller
        // supply a mismatched pair of its own.
        if (!as.isEmpty())
            args << QStringLiteral("-H") << QStringLiteral("X-Vyr-Node-Client-Subject: CN=") + as << QStringLiteral("-H")
                 << QStringLiteral("X-Vyr-Node-Client-Fingerprint: ") + pki->sha1(as);
        args << extra << url;
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        Answer out;
        // Without a --fail option curl exits with 0 for a 401 or 503 too, so a nonzero code means
        // that the exchange itself broke. It must be reported here, since the default Answer would
        // pass a check that expects no refusal.
        if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
            ADD_FAILURE() << "curl failed: " << curl.readAllStandardError().toStdString();
            return out;
        }
        const QByteArray all = curl.readAllStandardOutput();
        // The last line break separates the body from the status, even if the body has line breaks
        // of its own. For {"err":"e"} followed by a line break and 403, cut is 11, the text from
        // 12 on gives 403 and the first 11 bytes are the JSON.
        const int cut = all.lastIndexOf('\n');
        out.status = all.mid(cut + 1).toInt();
        // A body that is not a JSON object, or has no err, gives an empty string.
        out.error = QJsonDocument::fromJson(all.left(cut)).object().value(QStringLiteral("err")).toString();
        return out;
    }

    // Returns a new list each time, so callers can append further headers to the result without
    // affecting other requests.
    static QStringList verified() { return {QStringLiteral("-H"), QStringLiteral("X-Vyr-Node-Client-Verify: SUCCESS")}; }

    // Declared first and therefore destroyed last, after pki, whose directory lies inside the work
    // directory of this process.
    ServerProcess proc;
    std::unique_ptr<TestPki> pki;
    QString crlPath;
    // Empty until useManagedState sets it; tests with peers from the configuration do not use it.
    QString statePath;
};

// Accepting cases assert that this is false, because they test authentication and not the outcome
// of the search: any other status without a node_ error counts as let through. The prefix catches
// refusals under other statuses, such as a 400 with node_client_certificate_required.
bool isNodeAuthRefusal(const Answer& a)
{
    return a.status == 401 || a.status == 403 || a.status == 503 || a.error.startsWith(QStringLiteral("node_"));
}

TEST_F(NodeTrust, ConfigurationSourceDecidesOnTheNodeListener)
{
    startServer(mtlsConfig());
    // A fatal failure inside startServer returns only from that helper, so without this check the
    // test would go on to query a server that is not there.
    if (HasFatalFailure())
        return;
    const QString self = QStringLiteral("self");
    const QString nodeA = QStringLiteral("node-a");

    // This is the request that every refusal below varies: the node's own certificate on the
    // connection, the headers of node-a, a successful verify and a trusted source address.
    Answer a = ask(self, nodeA, verified());
    EXPECT_FALSE(isNodeAuthRefusal(a)) << a.status << " " << a.error.toStdString();

    a = ask(self, nodeA, {QStringLiteral("-H"), QStringLiteral("X-Vyr-Node-Client-Verify: success")});
    EXPECT_FALSE(isNodeAuthRefusal(a)) << "verify is compared ignoring case";

    // Each row departs from the accepted request in one respect only, so the error names the check
    // that this change trips. Both status and error are compared, since several rows share a
    // status. The forwarded certificate is percent-encoded because the line breaks of PEM cannot
    // stand in a header line.
    const struct {
        const char* name;
        QString client;
        QString as;
        QStringList extra;
        QString source;
        int status;
        const char* error;
    } refusals[] = {
        {"mapped but not allowed", self, QStringLiteral("node-c"), verified(), QStringLiteral("127.0.0.1"), 403,
         "node_peer_not_allowed"},
        {"another certificate of the authority, not mapped", self, QStringLiteral("self"), verified(),
         QStringLiteral("127.0.0.1"), 401, "node_client_certificate_not_allowed"},
        {"revoked by its SHA-1", self, QStringLiteral("node-r"), verified(), QStringLiteral("127.0.0.1"), 403,
         "node_client_certificate_revoked"},
        {"peer certificate instead of the proxy's own", nodeA, nodeA, verified(), QStringLiteral("127.0.0.1"), 403,
         "node_proxy_tls_certificate_mismatch"},
        {"plain listener", QString(), nodeA, verified(), QStringLiteral("127.0.0.1"), 403,
         "node_proxy_tls_certificate_required"},
        {"untrusted source address", self, nodeA, verified(), QStringLiteral("127.0.0.5"), 403,
         "node_proxy_not_trusted"},
        {"verify failed", self, nodeA, {QStringLiteral("-H"), QStringLiteral("X-Vyr-Node-Client-Verify: FAILED")},
         QStringLiteral("127.0.0.1"), 401, "node_client_certificate_not_verified"},
        {"verify missing", self, nodeA, {}, QStringLiteral("127.0.0.1"), 401, "node_client_certificate_not_verified"},
        {"forwarded certificate of another peer", self, nodeA,
         verified() << QStringLiteral("-H")
                    << QStringLiteral("X-Vyr-Node-Client-Certificate: ") +
                           QString::fromLatin1(pki->certPem(QStringLiteral("node-c")).toPercentEncoding()),
         QStringLiteral("127.0.0.1"), 401, "node_client_certificate_not_verified"},
    };
    for (const auto& r : refusals) {
        const Answer got = ask(r.client, r.as, r.extra, r.source);
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_EQ(got.error.toStdString(), r.error) << r.name;
    }

    // The forwarded certificate that matches the fingerprint passes.
    a = ask(self, nodeA,
            verified() << QStringLiteral("-H")
                       << QStringLiteral("X-Vyr-Node-Client-Certificate: ") +
                              QString::fromLatin1(pki->certPem(nodeA).toPercentEncoding()));
    EXPECT_FALSE(isNodeAuthRefusal(a)) << a.status << " " << a.error.toStdString();
    // The server must still shut down normally after the whole series of refusals.
    const ProcessResult r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

TEST_F(NodeTrust, ManagedStateIsReadAtEveryRequest)
{
    QJsonObject config = mtlsConfig();
    // Has to come before startServer, which writes the configuration to disk and needs the state
    // file in place.
    useManagedState(config);
    if (HasFatalFailure())
        return;
    startServer(config);
    if (HasFatalFailure())
        return;
    const QString self = QStringLiteral("self");
    const QString nodeA = QStringLiteral("node-a");
    Answer a = ask(self, nodeA, verified());
    EXPECT_FALSE(isNodeAuthRefusal(a)) << a.status << " " << a.error.toStdString();

    // The right subject with the SHA-1 of another certificate.
    Answer wrong = ask(self, QString(),
                       verified() << QStringLiteral("-H") << QStringLiteral("X-Vyr-Node-Client-Subject: CN=node-a")
                                  << QStringLiteral("-H")
                                  << QStringLiteral("X-Vyr-Node-Client-Fingerprint: ") +
                                         pki->sha1(QStringLiteral("node-c")));
    // Both the subject and the fingerprint occur in the state file, but in different entries, so
    // the refusal shows that they have to match within one entry.
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.error, QStringLiteral("node_client_certificate_not_allowed"));

    // The server is already running and has just accepted node-a, so a changed answer can only
    // come from reading the file again.
    writeState(2);
    a = ask(self, nodeA, verified());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error, QStringLiteral("node_mtls_peer_state_invalid"));

    // This is one byte more than 1 MiB (1048576). The expected error is the one for an unavailable
    // file, as for a missing one below, and not the one for invalid content.
    ASSERT_TRUE(writeBytes(statePath, QByteArray(1048577, ' ')));
    a = ask(self, nodeA, verified());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error, QStringLiteral("node_mtls_peer_state_unavailable"));

    writeState(1);  // repaired: no restart needed
    a = ask(self, nodeA, verified());
    EXPECT_FALSE(isNodeAuthRefusal(a)) << a.status << " " << a.error.toStdString();

    // With the file gone the server must refuse, although it accepted the same peer a moment ago:
    // the last good state does not stay in force.
    ASSERT_TRUE(QFile::remove(statePath));
    a = ask(self, nodeA, verified());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error, QStringLiteral("node_mtls_peer_state_unavailable"));
    const ProcessResult r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

// Through a real nginx front: peers present their own certificates to it; whatever they put in the forwarded headers
// is replaced by what the front saw.
TEST_F(NodeTrust, PeersThroughTheFront)
{
    startServer(mtlsConfig());
    if (HasFatalFailure())
        return;
    zulvas_test::NodeFrontProxy front;
    // The front gets the same certificate and key that ask presents as self, so the server can
    // recognise it as this node's own proxy. The authority is what it checks the peers against.
    ASSERT_TRUE(front.start(proc.port(), pki->certPath(QStringLiteral("ca")), pki->certPath(QStringLiteral("self")),
                            pki->keyPath(QStringLiteral("self"))))
        << front.error().toStdString();
    // A certificate of an authority this node does not trust, with the name of a trusted peer.
    TestPki outside(QDir(proc.workDir()).filePath(QStringLiteral("outside-pki")));
    // The subject equals that of the allowed node-a, so only the issuing authority can be the
    // reason for the refusal.
    ASSERT_TRUE(outside.ok() && outside.issue(QStringLiteral("outsider"), QStringLiteral("node-a"),
                                              {QStringLiteral("DNS:node-a")}, TestPki::Key::Ec))
        << outside.error().toStdString();
    // The counterpart of ask for requests through the front: it presents the peer's own
    // certificate and adds no forwarded headers unless extra has some. The output is split in the
    // same way. The name outsider selects the second authority, and an empty name sends no
    // certificate.
    const auto through = [&](const QString& client, const QStringList& extra = {}) {
        QStringList args{QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("--max-time"), QStringLiteral("20"),
                         QStringLiteral("-w"), QStringLiteral("\n%{http_code}"), QStringLiteral("-X"),
                         QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                         QStringLiteral("--data"), QStringLiteral(R"({"corpId":"corp-test","keyword":"x"})")};
        if (client == QLatin1String("outsider"))
            args << QStringLiteral("--cert") << outside.certPath(client) << QStringLiteral("--key")
                 << outside.keyPath(client);
        else if (!client.isEmpty())
            args << QStringLiteral("--cert") << pki->certPath(client) << QStringLiteral("--key") << pki->keyPath(client);
        args << extra
             << QStringLiteral("https://127.0.0.1:%1/api/v2/nodes-routing/node-directory/search").arg(front.port());
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        Answer out;
        if (!curl.waitForFinished(60000))
            return out;
        const QByteArray all = curl.readAllStandardOutput();
        const int cut = all.lastIndexOf('\n');
        out.status = all.mid(cut + 1).toInt();
        out.error = QJsonDocument::fromJson(all.left(cut)).object().value(QStringLiteral("err")).toString();
        return out;
    };

    // Shows that the front and the server work together for an allowed peer, without which the
    // refusals below would prove little.
    Answer a = through(QStringLiteral("node-a"));
    EXPECT_FALSE(isNodeAuthRefusal(a)) << a.status << " " << a.error.toStdString();

    // These peers hold certificates of the trusted authority, so the front lets them pass and the
    // server decides. In the second row node-c claims to be node-a; had the forged headers got
    // through, it would have been accepted. node-s is covered only here, since ask sends no more
    // than a SHA-1 for a peer.
    const struct {
        const char* client;
        QStringList extra;
        int status;
        const char* error;
    } refusals[] = {
        {"node-c", {}, 403, "node_peer_not_allowed"},
        // Forged headers do not survive the front.
        {"node-c",
         {QStringLiteral("-H"), QStringLiteral("X-Vyr-Node-Client-Subject: CN=node-a"), QStringLiteral("-H"),
          QStringLiteral("X-Vyr-Node-Client-Fingerprint: ") + pki->sha1(QStringLiteral("node-a"))},
         403, "node_peer_not_allowed"},
        {"stranger", {}, 401, "node_client_certificate_not_allowed"},
        {"node-r", {}, 403, "node_client_certificate_revoked"},
        {"node-s", {}, 403, "node_client_certificate_revoked"},
    };
    for (const auto& r : refusals) {
        const Answer got = through(QString::fromLatin1(r.client), r.extra);
        EXPECT_EQ(got.status, r.status) << r.client;
        EXPECT_EQ(got.error.toStdString(), r.error) << r.client;
    }
    // Without a client certificate, or with one of another authority, the front itself refuses, in the node API's
    // envelope under the status of a bad request; nothing reaches the server.
    const struct {
        // The empty name stands for a connection without a client certificate.
        const char* client;
        const char* error;
    } atTheFront[] = {
        {"", "node_client_certificate_required"},
        {"outsider", "node_client_certificate_not_verified"},
    };
    for (const auto& f : atTheFront) {
        const Answer got = through(QString::fromLatin1(f.client));
        EXPECT_EQ(got.status, 400) << f.client;
        EXPECT_EQ(got.error.toStdString(), f.error) << f.client;
    }
    const ProcessResult r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

}  // namespace

}  // namespace node_trust_test
