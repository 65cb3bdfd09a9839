// The managed trust material: what the three files hold for the enabled peers, the refusals that leave them alone,
// and the rollback when the apply program fails or overruns.
#include "admin/vyrn_tls_control.h"
#include "support/org_support.h"
#include "support/tls_material.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

using tls_test::lineCount;
using tls_test::readFile;
using tls_test::writeFile;
using zulvas_test::makeTlsCert;
using zulvas_test::makeTlsCrl;
using zulvas_test::TlsCert;

// Adds a certificate hierarchy, the node's own authority files and an apply script to the database
// fixture. Tests fill node_peer and the certificate slots, call rewrite() and then look at the
// three output files and the apply log.
class PeerMaterial : public zulvas_test::OrgDbTest
{
  protected:
    void SetUp() override
    {
        // An override replaces the base set-up, so it has to be called, and called first, because
        // the code below uses what the base fixture provides.
        OrgDbTest::SetUp();
        root = makeTlsCert({QStringLiteral("Peer Root"), {}, {}, true});
        inter = makeTlsCert({QStringLiteral("Peer Intermediate"), {}, {}, true}, &root);
        localRoot = makeTlsCert({QStringLiteral("Local Root"), {}, {}, true});
        nodeB = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:b.example")}}, &root);
        // Shares its subject with nodeB but covers another host, so it can serve as the previous
        // certificate of the same peer.
        nodeBNext = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:b-old.example")}}, &root);
        // Issued by the intermediate, so the bundle of node-c needs two issuers and two revocation
        // lists where node-b needs one of each.
        nodeC = makeTlsCert({QStringLiteral("node-c"), {}, {QStringLiteral("DNS:c.example")}}, &inter);
        rootCrl = makeTlsCrl(root);
        interCrl = makeTlsCrl(inter);
        localCrl = makeTlsCrl(localRoot);
        ASSERT_FALSE(nodeC.certPem.isEmpty());
        ASSERT_FALSE(interCrl.isEmpty());

        const QString d = dir.path();
        NodeAuthConfig& auth = config.nodeAuth;
        auth.mode = QStringLiteral("mtls");
        auth.peerAuthorizationSource = QStringLiteral("managedState");
        auth.localCaPath = d + QStringLiteral("/local-ca.pem");
        auth.localCrlPath = d + QStringLiteral("/local-crl.pem");
        // The three outputs go into a subdirectory that this fixture does not create, so a first
        // write has to make it.
        auth.trustedCaPath = d + QStringLiteral("/out/trusted-ca.pem");
        auth.clientCrlPath = d + QStringLiteral("/out/peers.crl");
        auth.peerStatePath = d + QStringLiteral("/out/peer-state.json");
        auth.applyProgram = d + QStringLiteral("/apply.sh");
        auth.applyTimeoutMs = 5000;
        applyLog = d + QStringLiteral("/apply.log");
        applyCode = d + QStringLiteral("/apply.code");
        // The local CA file names the peer root too, and one block twice.
        ASSERT_TRUE(writeFile(auth.localCaPath, localRoot.certPem + "\n" + root.certPem + localRoot.certPem));
        ASSERT_TRUE(writeFile(auth.localCrlPath, localCrl));
        // The script logs its run and then sources apply.code, so a test can inject any shell
        // text, and an exit in it ends the program. The file is not deleted afterwards, so every
        // later run behaves the same way.
        ASSERT_TRUE(tls_test::writeScript(auth.applyProgram, "echo run >> '" + applyLog.toUtf8() +
                                                                 "'\n"
                                                                 "[ -f '" +
                                                                 applyCode.toUtf8() + "' ] && . '" +
                                                                 applyCode.toUtf8() + "'\nexit 0\n"));
    }

    // Inserts the row as given, without any check on the address or the fingerprint, which lets
    // tests store values that the rewrite must refuse.
    void addPeer(const char* nodeId, const char* apiBase, const QString& fingerprint, int enabled = 1)
    {
        seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                                 "created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, 1)"),
                  {QString::fromLatin1(nodeId), QString::fromLatin1(apiBase), QString::fromLatin1(apiBase), fingerprint,
                   enabled});
    }
    void putBundle(const char* nodeId, const QByteArray& bundle, bool previous = false)
    {
        QString err;
        const QString id = QString::fromLatin1(nodeId);
        // Each peer has two slots, current and previous, and the flag picks the one to fill.
        // Storing takes no host and no pin, so those are compared only during the rewrite.
        ASSERT_TRUE(previous ? writePreviousPeerCertificate(config, id, bundle, &err)
                             : writePeerCertificate(config, id, bundle, &err));
    }
    QByteArray bundleB() const
    {
        return nodeB.certPem + root.certPem + rootCrl;
    }
    // The revocation list of the intermediate stands before that of the root. The order test below
    // depends on this.
    QByteArray bundleC() const
    {
        return nodeC.certPem + inter.certPem + root.certPem + interCrl + rootCrl;
    }
    // Fills the three outputs with recognisable old bytes.
    void seedOutputs()
    {
        ASSERT_TRUE(writeSecureFile(config.nodeAuth.trustedCaPath, "old-ca", nullptr));
        ASSERT_TRUE(writeSecureFile(config.nodeAuth.clientCrlPath, "old-crl", nullptr));
        ASSERT_TRUE(writeSecureFile(config.nodeAuth.peerStatePath, "old-state", nullptr));
    }
    // Compares bytes, so it holds both when nothing was written and when the old content was put
    // back; the apply log tells the two apart where it matters.
    void expectOldOutputs()
    {
        EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), QByteArray("old-ca"));
        EXPECT_EQ(readFile(config.nodeAuth.clientCrlPath), QByteArray("old-crl"));
        EXPECT_EQ(readFile(config.nodeAuth.peerStatePath), QByteArray("old-state"));
    }
    QJsonObject state() const
    {
        return QJsonDocument::fromJson(readFile(config.nodeAuth.peerStatePath)).object();
    }
    // Returns an empty string on success and otherwise the code, and ignores any text left in err
    // by a successful call.
    QString rewrite()
    {
        QString err;
        return writeNodePeerMaterial(config, db(), &err) ? QString() : err;
    }

    TlsCert root, inter, localRoot, nodeB, nodeBNext, nodeC;
    QByteArray rootCrl, interCrl, localCrl;
    QString applyLog, applyCode;
};

TEST_F(PeerMaterial, ConfigurationSourceTouchesNothing)
{
    config.nodeAuth.peerAuthorizationSource = QStringLiteral("configuration");
    // The peer is enabled but has no stored certificate, which the managed source would refuse.
    // Success therefore shows that the table was not acted on.
    addPeer("node-b", "https://b.example:8443", nodeB.sha256);
    EXPECT_EQ(rewrite(), QString());
    EXPECT_FALSE(QFileInfo::exists(config.nodeAuth.trustedCaPath));
    EXPECT_FALSE(QFileInfo::exists(config.nodeAuth.peerStatePath));
    EXPECT_EQ(lineCount(applyLog), 0);
}

TEST_F(PeerMaterial, WithoutPeersTheLocalAuthorityAlone)
{
    addPeer("node-b", "https://b.example:8443", nodeB.sha256, 0);  // disabled: not trusted
    EXPECT_EQ(rewrite(), QString());
    // The local file holds the local root, the peer root and the local root again. The repeated
    // block is dropped, and so is the blank line between the first two.
    EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), localRoot.certPem + root.certPem);
    EXPECT_EQ(readFile(config.nodeAuth.clientCrlPath), localCrl);
    const QJsonObject s = state();
    EXPECT_EQ(s.value(QStringLiteral("schema")).toInt(), 1);
    // The list must be present and empty; a missing key would give an undefined value and fail the
    // comparison.
    EXPECT_EQ(s.value(QStringLiteral("peers")), QJsonValue(QJsonArray()));
    EXPECT_GT(s.value(QStringLiteral("updatedAt")).toInteger(), 0);
    EXPECT_EQ(tls_test::modeOf(config.nodeAuth.peerStatePath), mode_t(0600));
    // The apply program runs even with no peers to trust, since the files were still rewritten.
    EXPECT_EQ(lineCount(applyLog), 1);
}

TEST_F(PeerMaterial, EnabledPeersInNodeIdOrderWithTheirPreviousSlot)
{
    // Inserted before node-b on purpose, so the order expected below cannot come from the order of
    // insertion.
    addPeer("node-c", "https://c.example", nodeC.sha256);
    // The pin is stored in capitals to show that its letter case does not matter in the
    // comparison.
    addPeer("node-b", "https://b.example:8443", nodeB.sha256.toUpper());
    putBundle("node-c", bundleC());
    putBundle("node-b", bundleB());
    // The previous certificate of node-b: same subject, another host; it need not cover the current API host.
    putBundle("node-b", nodeBNext.certPem + root.certPem + rootCrl, true);

    ASSERT_EQ(rewrite(), QString());
    const QJsonArray peers = state().value(QStringLiteral("peers")).toArray();
    // Two entries for node-b, current before previous, and one for node-c.
    ASSERT_EQ(peers.size(), 3);
    struct Entry {
        const char* nodeId;
        const TlsCert& cert;
        const char* role;
    } expected[] = {{"node-b", nodeB, "current"}, {"node-b", nodeBNext, "previous"}, {"node-c", nodeC, "current"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject e = peers.at(i).toObject();
        EXPECT_EQ(e.value(QStringLiteral("nodeId")).toString(), QString::fromLatin1(expected[i].nodeId));
        EXPECT_EQ(e.value(QStringLiteral("subject")).toString(),
                  QStringLiteral("CN=") + QString::fromLatin1(expected[i].nodeId));
        EXPECT_EQ(e.value(QStringLiteral("fingerprintSha1")).toString(), expected[i].cert.sha1);
        EXPECT_EQ(e.value(QStringLiteral("fingerprintSha256")).toString(), expected[i].cert.sha256);
        EXPECT_EQ(e.value(QStringLiteral("transitionRole")).toString(), QString::fromLatin1(expected[i].role));
    }
    // The peer root is in the local CA file already: it keeps its first position and comes once.
    EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), localRoot.certPem + root.certPem + inter.certPem);
    // Node-b comes first and brings the root's list after the local one. The bundle of node-c then
    // offers the intermediate's list and the root's again, and only the first of these is new.
    // Handling node-c first would have swapped the last two.
    EXPECT_EQ(readFile(config.nodeAuth.clientCrlPath), localCrl + rootCrl + interCrl);
    EXPECT_EQ(lineCount(applyLog), 1);
}

TEST_F(PeerMaterial, RefusalsLeaveTheFilesAlone)
{
    // A pin cut to 40 characters is reported as invalid material, while a complete pin of another
    // certificate is a mismatch. The host error is the only code here that does not name the peer.
    // A previous certificate equal to the current one is refused as well.
    struct Case {
        const char* label;
        const char* apiBase;
        QString fingerprint;
        bool sameAsPrevious;
        bool noFile;
        const char* code;
    } cases[] = {
        {"plain http", "http://b.example:8443", nodeB.sha256, false, false, "node_mtls_peer_material_invalid:node-b"},
        {"short pin", "https://b.example", nodeB.sha256.left(40), false, false,
         "node_mtls_peer_material_invalid:node-b"},
        {"no certificate file", "https://b.example", nodeB.sha256, false, true,
         "node_mtls_peer_material_invalid:node-b"},
        {"host not covered", "https://other.example", nodeB.sha256, false, false, "tls_certificate_host_mismatch"},
        {"pin of another certificate", "https://b.example", nodeC.sha256, false, false,
         "node_mtls_peer_fingerprint_mismatch:node-b"},
        {"previous equals current", "https://b.example", nodeB.sha256, true, false,
         "node_mtls_peer_previous_material_invalid:node-b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row and both certificate slots of the last case are cleared, since a left-over
        // previous bundle would change the result of the next one.
        seed.exec(QStringLiteral("DELETE FROM node_peer"));
        removePeerCertificate(config, QStringLiteral("node-b"));
        removePreviousPeerCertificate(config, QStringLiteral("node-b"));
        seedOutputs();
        addPeer("node-b", c.apiBase, c.fingerprint);
        if (!c.noFile)
            putBundle("node-b", bundleB());
        if (c.sameAsPrevious)
            putBundle("node-b", bundleB(), true);
        EXPECT_EQ(rewrite(), QString::fromLatin1(c.code));
        expectOldOutputs();
        // The log is not removed between cases, so 0 covers all the cases run so far.
        EXPECT_EQ(lineCount(applyLog), 0);
    }
}

TEST_F(PeerMaterial, StateTheNodeChannelCouldNotReadIsRefused)
{
    // 260 peers with 4000-character node ids make a state text above 1 MiB, which the node channel refuses to read.
    seedOutputs();
    // The ids alone take 260 times 4004 characters, or 1041040 bytes, just short of the 1048576 in
    // 1 MiB. The fingerprints and other fields of each entry carry the text over the limit.
    for (int i = 0; i < 260; ++i) {
        const QString host = QStringLiteral("p%1.example").arg(i);
        // Each peer gets its own certificate for its own host, so that every entry passes the host
        // and pin checks and only the total size is left to refuse. The common name stays short
        // because X.509 limits it to 64 characters.
        const TlsCert leaf = makeTlsCert({QStringLiteral("p%1").arg(i), {}, {QStringLiteral("DNS:") + host}}, &root);
        const QString nodeId = QStringLiteral("%1-").arg(i, 3, 10, QLatin1Char('0')) + QString(4000, QLatin1Char('n'));
        seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                                 "created_at, updated_at) VALUES(?, ?, ?, ?, 1, 1, 1)"),
                  {nodeId, QStringLiteral("https://") + host, QStringLiteral("https://") + host, leaf.sha256});
        QString err;
        ASSERT_TRUE(writePeerCertificate(config, nodeId, leaf.certPem + root.certPem + rootCrl, &err));
    }
    EXPECT_EQ(rewrite(), QStringLiteral("node_mtls_peer_state_too_large"));
    expectOldOutputs();
    EXPECT_EQ(lineCount(applyLog), 0);
}

TEST_F(PeerMaterial, FailedWriteRestoresTheFilesWrittenBeforeIt)
{
    seedOutputs();
    // The revocation list's directory cannot be made: its parent is a regular file.
    config.nodeAuth.clientCrlPath = config.nodeAuth.trustedCaPath + QStringLiteral("/sub/peers.crl");
    // A regular file cannot contain a directory, so this write fails whatever rights the test runs
    // with.
    EXPECT_EQ(rewrite(), QStringLiteral("tls_storage_unavailable"));
    EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), QByteArray("old-ca"));
    EXPECT_EQ(readFile(config.nodeAuth.peerStatePath), QByteArray("old-state"));
    // The apply program is not started for a set of files that could not be written completely.
    EXPECT_EQ(lineCount(applyLog), 0);
}

TEST_F(PeerMaterial, FailedApplyRestoresAndAppliesAgain)
{
    addPeer("node-b", "https://b.example", nodeB.sha256);
    putBundle("node-b", bundleB());
    ASSERT_TRUE(writeSecureFile(config.nodeAuth.trustedCaPath, "old-ca", nullptr));
    ASSERT_TRUE(writeSecureFile(config.nodeAuth.clientCrlPath, "old-crl", nullptr));
    // No state file before: the restore removes the one written.
    ASSERT_TRUE(writeFile(applyCode, "head -c 10000 /dev/zero | tr '\\0' x\nexit 3\n"));

    // The capture has to exist before the rewrite to see its warnings, and clearing it drops
    // messages from earlier code so that first() below is the one from the apply.
    tls_test::WarningCapture warnings;
    tls_test::WarningCapture::clear();
    EXPECT_EQ(rewrite(), QStringLiteral("node_mtls_apply_failed"));
    EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), QByteArray("old-ca"));
    EXPECT_EQ(readFile(config.nodeAuth.clientCrlPath), QByteArray("old-crl"));
    EXPECT_FALSE(QFileInfo::exists(config.nodeAuth.peerStatePath));
    // The first run saw the new files and the second followed the restore. Both exit with 3
    // because apply.code stays in place, and the caller still gets the plain apply error.
    EXPECT_EQ(lineCount(applyLog), 2);
    const QStringList messages = warnings.messages();
    ASSERT_FALSE(messages.isEmpty());
    const QString first = messages.first();
    // An exitStatus of 0 is QProcess::NormalExit: the program ended by itself, and the failure
    // lies in its exit code.
    EXPECT_TRUE(first.startsWith(QStringLiteral("node mTLS apply process failed exitStatus=0 exitCode=3 output=")))
        << first.toStdString();
    // The script prints 10000 characters and 4096 are kept. Including "output=" in the expected
    // ending pins the length exactly, since one more x would push it out of place.
    EXPECT_TRUE(first.endsWith(QStringLiteral("output=") + QString(4096, QLatin1Char('x')))) << first.size();
}

TEST_F(PeerMaterial, OverrunningApplyIsKilledAndRunAgainAfterTheRestore)
{
    seedOutputs();
    // Far below the 30 seconds of sleep, yet long enough for the shell to start and log its run,
    // which the count below needs. The sleep is entered with exec, so it takes the place of the
    // apply process itself.
    config.nodeAuth.applyTimeoutMs = 1500;
    ASSERT_TRUE(writeFile(applyCode, "exec sleep 30\n"));
    EXPECT_EQ(rewrite(), QStringLiteral("node_mtls_apply_timeout"));
    expectOldOutputs();
    // The run after the restore overruns as well, so this test waits for the limit twice.
    EXPECT_EQ(lineCount(applyLog), 2);
}

TEST_F(PeerMaterial, ApplyProgramMustExist)
{
    config.nodeAuth.applyProgram = dir.path() + QStringLiteral("/missing.sh");
    QString err;
    // Called directly first, to show that the code comes from the start of the program and that
    // the rewrite passes it on unchanged.
    EXPECT_FALSE(runNodeApply(config.nodeAuth, &err));
    EXPECT_EQ(err, QStringLiteral("node_mtls_control_unavailable"));
    seedOutputs();
    EXPECT_EQ(rewrite(), QStringLiteral("node_mtls_control_unavailable"));
    expectOldOutputs();
}

}  // namespace
