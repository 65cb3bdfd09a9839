// The target-node directory against a peer over mutual TLS: a small HTTPS peer of the test answers as it is told,
// and the search passes on only what a verified peer said in the expected shape.
#include "admin/vyrn_admin_peer_nodes.h"
#include "admin_fixture.h"
#include "support/test_pki.h"
#include "support/tls_stub_peer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>

namespace
{

using namespace admin_test;
using zulvas_test::TestPki;

// Holds the certificates and revocation list the tests here share: node-a is the client identity
// and node-b the peer. A constructor cannot use fatal assertions, so a failed step leaves its text
// in failure, and SetUp turns a non-empty failure into a failed test.
struct Material {
    // Declared before pki because members are destroyed in reverse order: the TestPki object goes
    // first, and then the directory its files lie in.
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    QString crl;
    QString failure;

    Material()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        if (!pki->ok() ||
            !pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")}) ||
            !pki->issue(QStringLiteral("node-b"), QStringLiteral("node-b"),
                        {QStringLiteral("DNS:node-b"), QStringLiteral("IP:127.0.0.1")}, TestPki::Key::Ec)) {
            failure = pki->error();
            return;
        }
        // An empty path means the list could not be written. The reason goes to failure here as
        // well, so SetUp has one place to look.
        crl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        if (crl.isEmpty())
            failure = pki->error();
    }
};

// The function-local static is built on the first call and kept until the process ends, so keys
// and certificates are made once and not again for every test. Tests must therefore treat the
// material as read-only.
Material& material()
{
    static Material m;
    return m;
}

// A peer that answers every complete request with the status and body it is told (or holds it unanswered), and
// keeps the bodies it received.
class StubPeer : public zulvas_test::JsonStubPeer
{
  public:
    // Hides the base start() so that the stub presents the node-b certificate, the one whose
    // fingerprint SetUp stores in node_peer.
    bool start()
    {
        return JsonStubPeer::start(*material().pki, QStringLiteral("node-b"));
    }
};

class TargetDirectoryPeerTest : public AdminDbTest
{
  protected:
    // Qt networking needs an application object for its event handling. One that already exists is
    // kept, since Qt allows a single instance.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps references to argc and argv for as long as it lives, so they
            // are static. Plain locals would dangle once this function returns.
            static int argc = 1;
            static char name[] = "unit_admin";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // The order matters: the material is checked before its paths are used, and the peer is
    // started before its row is written, because the row's api_base contains the port. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override
    {
        AdminDbTest::SetUp();
        ASSERT_TRUE(material().failure.isEmpty()) << material().failure.toStdString();
        TestPki& pki = *material().pki;
        NodeAuthConfig& n = config.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = pki.certPath(QStringLiteral("ca"));
        n.clientCertificatePath = pki.certPath(QStringLiteral("node-a"));
        n.clientPrivateKeyPath = pki.keyPath(QStringLiteral("node-a"));
        n.clientCrlPath = material().crl;
        // The peer is named twice, as an allowed node id and with the subject its certificate must
        // have. Both have to agree with the node-b certificate issued in Material, or the cases
        // would fail before the peer's answer is looked at.
        n.allowedPeers = {QStringLiteral("node-b")};
        n.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}};
        ASSERT_TRUE(peer.start());
        tenant = seed.tenant(QStringLiteral("corp-a"));
        // cert_fingerprint is the SHA-256 of the very certificate the stub presents.
        // AnswerOfAnUnpinnedCertificateIsNotUsed overwrites just this column to break the match.
        seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                                 "enabled, created_at, updated_at) VALUES('node-b', ?, ?, 'node-b', ?, 1, 1, 1)"),
                  {QStringLiteral("https://127.0.0.1:%1/api").arg(peer.port()), QStringLiteral("-"),
                   pki.sha256(QStringLiteral("node-b"))});
        seed.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, visible, created_at, "
                                 "updated_at) VALUES('corp-a', ?, 'node-b', 1, 1, 1)"),
                  {tenant});
        ASSERT_EQ(seed.error(), QString());
    }
    // The timeout is set through a free function and not held in the fixture, so the 1500 of
    // HeldRequestTimesOut would outlast that test. It is put back to 0 here, which also runs when
    // a test has failed.
    void TearDown() override
    {
        setTargetDirectoryTimeoutForTests(0);
        AdminDbTest::TearDown();
    }
    // The values are chosen to show what happens on the way to the peer: the keyword has blanks
    // around it, corpId is left out so that it must come from the caller, and pageRow is 900 to
    // see that it is passed on unchanged.
    Result search()
    {
        return run(&VyrnAdminService::targetNodeDirectoryUserSrh, tenantCaller(tenant, "corp-a", "user"),
                   QJsonObject{{"targetNodeId", "node-b"}, {"keyword", " bo "}, {"pageIdx", 2}, {"pageRow", 900}});
    }

    StubPeer peer;
    qint64 tenant = 0;
};

TEST_F(TargetDirectoryPeerTest, PeerAnswers)
{
    // The first three rows show how the answer is shaped. An object under data is used as the
    // directory; if data is something else, as with 5, the whole answer is used; departments that
    // are missing or not an array become an empty array.
    struct Case {
        const char* label;
        QByteArray statusLine;
        QByteArray body;
        const char* code;
        // Null marks a refusal. The loop then expects status 502 and an empty object, so no part
        // of the peer's answer reaches the caller.
        const char* directory;
    } cases[] = {
        {"directory in data", "200 OK", R"({"data":{"total":1,"rows":[{"username":"bob"}],"departments":[{"n":1}]}})",
         "", R"({"departments":[{"n":1}],"rows":[{"username":"bob"}],"total":1})"},
        {"departments not an array", "200 OK", R"({"data":{"departments":"x"}})", "", R"({"departments":[]})"},
        {"data not an object: the whole answer", "200 OK", R"({"data":5,"total":0})", "",
         R"({"data":5,"departments":[],"total":0})"},
        {"not found at the peer", "404 Not Found", R"({"err":"not_found"})", "target_directory_http_404", nullptr},
        {"error envelope", "200 OK", R"({"err":"tenant_not_found"})", "target_directory_bad_response", nullptr},
        {"not JSON", "200 OK", "<html>", "target_directory_bad_response", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        peer.statusLine = c.statusLine;
        peer.reply = c.body;
        const Result r = search();
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.directory ? 200 : 502);
        // Both sides go through compact(), so spacing and key order in the table do not matter;
        // QJsonObject keeps its keys sorted.
        EXPECT_EQ(compact(r.data), c.directory ? compact(json(c.directory)) : std::string("{}"));
    }
    // Guards first(), which must not be called on an empty list. The search sends the same request
    // in each case, so looking at the first body is enough.
    ASSERT_FALSE(peer.bodies.isEmpty());
    EXPECT_EQ(compact(peer.bodies.first()),
              compact(QJsonObject{{"corpId", "corp-a"}, {"kw", "bo"}, {"pageIdx", 2}, {"pageRow", 900}}));
}

TEST_F(TargetDirectoryPeerTest, HeldRequestTimesOut)
{
    peer.hold = true;
    setTargetDirectoryTimeoutForTests(1500);  // a shorter wait than the 10 seconds; the peer never answers anyway
    const Result r = search();
    EXPECT_EQ(r.err, QStringLiteral("target_directory_timeout"));
    EXPECT_EQ(r.status, 502);
    // One body shows that the request did arrive, so the time ran out while waiting for the
    // answer, and that the search did not send it again.
    EXPECT_EQ(peer.bodies.size(), 1);
}

TEST_F(TargetDirectoryPeerTest, AnswerOfAnUnpinnedCertificateIsNotUsed)
{
    // The reply is a valid directory, so the changed fingerprint is the one thing that can make
    // this search fail.
    peer.reply = R"({"data":{"departments":[]}})";
    // Sixty-four characters is the length of a SHA-256 in hex, so the value has the right form and
    // fails by comparison, not by its shape. The certificate itself still comes from the shared CA
    // and has the expected subject.
    seed.exec(QStringLiteral("UPDATE node_peer SET cert_fingerprint=? WHERE node_id='node-b'"),
              {QString(64, QLatin1Char('c'))});
    const Result r = search();
    EXPECT_EQ(r.err, QStringLiteral("peer_tls_certificate_mismatch"));
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(peer.bodies.isEmpty()) << "the request was written to an unverified peer";
}

}  // namespace
