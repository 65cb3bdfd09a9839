// The peer node registry's four changes: what a create, update, delete and retirement leave in the table, the two
// certificate slots and the managed trust material, and that every refusal or failed rewrite leaves all three as
// they were.
#include "peer_nodes_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSqlQuery>

namespace
{

using namespace admin_test;
using tls_test::readFile;

// One create is followed through the answer, the row, the certificate slot, the trust file and the
// managed state. The input is untidy on purpose, so the expected values also show what is
// normalised on the way in.
TEST_F(PeerNodeTest, CreateStoresTheRowTheSlotAndTheMaterial)
{
    QJsonObject body = createBody("node-b", leafB, true, "HTTPS://node-b.test:8443/");
    // Blank space around the PEM text must neither fail the create nor reach the slot, which is
    // compared with the trimmed bundle below.
    body.insert(QStringLiteral("tlsCertificatePem"), QStringLiteral("\n  ") + pem(leafB) + QStringLiteral("  \n"));
    body.insert(QStringLiteral("overseas"), true);
    const Result r = run(&VyrnAdminService::nodeAdd, platformAdmin(), body);
    ASSERT_EQ(r.err, QString());
    // The whole object is compared, so an added or missing key fails as well. The single
    // "overseas" input comes back under two names, and a ready route carries no readiness reason.
    EXPECT_EQ(compact(r.data), compact(QJsonObject{{"id", "node-b"},
                                                   {"addr", "https://node-b.test:8443"},
                                                   {"enabled", true},
                                                   {"tlsConfigured", true},
                                                   {"tlsPeerName", "node-b.test"},
                                                   {"certFingerprint", leafB.sha256},
                                                   {"overseas", true},
                                                   {"targetNodeOverseas", true},
                                                   {"routeReady", true}}));
    // The order in the list is the two base addresses, the TLS peer name, the pinned fingerprint,
    // enabled, overseas. The other tests index into this order, so a change to it reaches them
    // too. One "addr" fills both base addresses.
    EXPECT_EQ(row("node-b"), (QVariantList{"https://node-b.test:8443", "https://node-b.test:8443", "node-b.test",
                                           leafB.sha256, 1, 1}));
    EXPECT_EQ(readFile(slot("node-b")), bundle(leafB).trimmed());
    // Only the owner may read or write the slot file. The cast gives both sides of the comparison
    // the same type.
    EXPECT_EQ(tls_test::modeOf(slot("node-b")), mode_t(0600));
    // The comparison is byte for byte, so the local root must come first and neither certificate
    // may appear twice.
    EXPECT_EQ(readFile(config.nodeAuth.trustedCaPath), localRoot.certPem + root.certPem);
    const QJsonArray entries = stateEntries();
    // One certificate gives one entry, with the role "current". During a rotation there are two,
    // as RotationKeepsTheFormerCertificateUntilRetired shows.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0)[QStringLiteral("nodeId")].toString(), QStringLiteral("node-b"));
    EXPECT_EQ(entries.at(0)[QStringLiteral("transitionRole")].toString(), QStringLiteral("current"));
    EXPECT_EQ(applyRuns(), 1);
}

// A new peer is enabled only when the request says so. "status" is read when "enabled" is missing,
// and "enabled" decides when both are given.
TEST_F(PeerNodeTest, CreateReadsEnabledStatusAndAddressFallbacks)
{
    struct Case {
        const char* label;
        const char* source;
        QJsonObject extra;
        bool enabled;
    } cases[] = {
        {"no flag: disabled", "managedState", {}, false},
        {"no flag under configuration", "configuration", {}, false},
        {"status disabled", "managedState", {{"status", "disabled"}}, false},
        {"status true", "managedState", {{"status", true}}, true},
        {"enabled wins over status", "managedState", {{"enabled", false}, {"status", true}}, false},
    };
    // Rows of earlier cases stay in the table, so each case takes its own id, peer-1 to peer-5. A
    // repeated id would be refused as node_exists.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A create that does not ask for enabling passes under "configuration" too; asking for it
        // there is refused with 409, as CreateRefusalsChangeNothing checks.
        config.nodeAuth.peerAuthorizationSource = QString::fromLatin1(c.source);
        const QString id = QStringLiteral("peer-%1").arg(++n);
        // Both address keys are present with different hosts, so the answer shows that "addr" wins
        // over "address".
        QJsonObject body{{"id", id},
                         {"address", "https://ignored.test:1"},
                         {"addr", "https://node-b.test:8443"},
                         {"tlsCertificatePem", pem(leafB)}};
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            body.insert(it.key(), it.value());
        const Result r = run(&VyrnAdminService::nodeAdd, platformAdmin(), body);
        ASSERT_EQ(r.err, QString());
        EXPECT_EQ(r.data[QStringLiteral("addr")].toString(), QStringLiteral("https://node-b.test:8443"));
        EXPECT_EQ(r.data[QStringLiteral("enabled")].toBool(), c.enabled);
        EXPECT_EQ(r.data[QStringLiteral("routeReady")].toBool(), c.enabled);
        // A key that is absent reads as an empty string here, so an enabled peer passes whether
        // the reason is empty or left out.
        EXPECT_EQ(r.data[QStringLiteral("routeReadinessReason")].toString(),
                  c.enabled ? QString() : QStringLiteral("node_disabled"));
        // The flag is part of the condition, so a count of 1 proves both that the row exists and
        // that it holds the expected value.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id=? AND enabled=?"),
                        {id, c.enabled ? 1 : 0}),
                  1);
    }
}

TEST_F(PeerNodeTest, CreateRefusalsChangeNothing)
{
    // Made without an issuer, unlike leafB3 further down. Its DNS name covers node-b.test, so the
    // host check cannot be what refuses it and the missing chain is.
    const zulvas_test::TlsCert selfSigned =
        zulvas_test::makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:node-b.test")}});
    // The codes also pin the order of the checks. The row enabled under configuration carries an
    // http address and a junk PEM as well, yet must answer node_auth_not_provisioned, so that
    // check has to come before those of the endpoint and the certificate.
    struct Case {
        const char* label;
        AuthUser caller;
        QJsonObject body;
        const char* mode;
        const char* source;
        const char* code;
        int status;
    } cases[] = {
        {"tenant caller on a multi node", tenantCaller(1, "corp-a"), createBody("node-b", leafB), "disabled",
         "managedState", "permission_denied", 403},
        {"no id", platformAdmin(), createBody("", leafB), "disabled", "managedState", "bad_node_request", 400},
        {"no address", platformAdmin(), createBody("node-b", leafB, true, ""), "disabled", "managedState",
         "bad_node_request", 400},
        {"no certificate", platformAdmin(), QJsonObject{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}},
         "disabled", "managedState", "bad_node_request", 400},
        {"enabled under configuration, before the certificate", platformAdmin(),
         QJsonObject{{"id", "node-b"}, {"addr", "http://x"}, {"tlsCertificatePem", "junk"}, {"enabled", true}},
         "disabled", "configuration", "node_auth_not_provisioned", 409},
        {"http", platformAdmin(), createBody("node-b", leafB, true, "http://node-b.test:8443"), "disabled",
         "managedState", "bad_node_https_endpoint", 400},
        {"path /api", platformAdmin(), createBody("node-b", leafB, true, "https://node-b.test:8443/api"), "disabled",
         "managedState", "bad_node_https_endpoint", 400},
        {"query", platformAdmin(), createBody("node-b", leafB, true, "https://node-b.test:8443/?a=1"), "disabled",
         "managedState", "bad_node_https_endpoint", 400},
        {"fragment", platformAdmin(), createBody("node-b", leafB, true, "https://node-b.test:8443/#f"), "disabled",
         "managedState", "bad_node_https_endpoint", 400},
        {"user info", platformAdmin(), createBody("node-b", leafB, true, "https://u:p@node-b.test:8443"), "disabled",
         "managedState", "bad_node_https_endpoint", 400},
        {"host not covered", platformAdmin(), createBody("node-b", leafB, true, "https://node-c.test:8443"), "disabled",
         "managedState", "tls_certificate_host_mismatch", 400},
        {"leaf without chain under managed trust", platformAdmin(),
         QJsonObject{{"id", "node-b"},
                     {"addr", "https://node-b.test:8443"},
                     {"tlsCertificatePem", QString::fromUtf8(selfSigned.certPem)}},
         "disabled", "managedState", "node_mtls_bundle_chain_or_crl_required", 400},
        {"mtls without a port", platformAdmin(), createBody("node-b", leafB, true, "https://node-b.test"), "mtls",
         "managedState", "node_mtls_listener_port_required", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Mode and source are set anew for every case because the config outlives the iteration;
        // otherwise "configuration" would leak into the rows after it.
        config.nodeAuth.mode = QString::fromLatin1(c.mode);
        config.nodeAuth.peerAuthorizationSource = QString::fromLatin1(c.source);
        const Result r = run(&VyrnAdminService::nodeAdd, c.caller, c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
        // Nothing is created before or between the cases, so plain zeros are enough and no earlier
        // state has to be saved.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM node_peer")), 0);
        EXPECT_FALSE(QFileInfo::exists(slot("node-b")));
        EXPECT_EQ(applyRuns(), 0);
    }
}

// The second create brings another certificate for the same id. With the same one, an overwritten
// slot would look unchanged and the test would prove nothing.
TEST_F(PeerNodeTest, DuplicateCreateKeepsTheFirstCertificate)
{
    createB();
    const QByteArray before = readFile(slot("node-b"));
    const Result r = run(&VyrnAdminService::nodeAdd, platformAdmin(), createBody("node-b", leafB2));
    EXPECT_EQ(r.err, QStringLiteral("node_exists"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(readFile(slot("node-b")), before);
    // The one run belongs to the first create; the duplicate is refused before the apply program
    // is started.
    EXPECT_EQ(applyRuns(), 1);
}

TEST_F(PeerNodeTest, FailedApplyOnCreateLeavesNoRowNoSlotAndTheOldMaterial)
{
    // A first peer is registered while the apply program still works, so there is earlier material
    // that the failed create has to bring back.
    createB();
    const QByteArray materialBefore = material();
    // Switched on only after the snapshot. From here the apply program fails, so the second create
    // gets as far as the rewrite and must then undo its row and slot.
    failApply(true);
    const Result r =
        run(&VyrnAdminService::nodeAdd, platformAdmin(), createBody("node-c", leafC, true, "https://node-c.test:9443"));
    EXPECT_EQ(r.err, QStringLiteral("node_mtls_apply_failed"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(row("node-c").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(slot("node-c")));
    EXPECT_EQ(material(), materialBefore);
}

// A flag missing from an update keeps its stored value; it does not fall back to a default.
TEST_F(PeerNodeTest, UpdateKeepsUnnamedFlagsAndStoresNamedOnes)
{
    // The peer starts with both flags at 1, so a flag wrongly reset to 0 shows.
    // "targetNodeOverseas" is a second name for "overseas", and the text "no" counts as false.
    struct Case {
        const char* label;
        QJsonObject extra;
        int enabled;
        int overseas;
    } cases[] = {
        {"neither flag named", {}, 1, 1},
        {"overseas false", {{"overseas", false}}, 1, 0},
        {"targetNodeOverseas no", {{"targetNodeOverseas", "no"}}, 1, 0},
        {"status disabled", {{"status", "disabled"}}, 0, 1},
        {"enabled false", {{"enabled", false}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row and the slot are removed directly, not through nodeDel, so that createB can
        // register node-b again for the next case.
        seed.exec(QStringLiteral("DELETE FROM node_peer"));
        removePeerCertificate(config, QStringLiteral("node-b"));
        createB(true);
        QJsonObject body{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}};
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            body.insert(it.key(), it.value());
        const Result r = run(&VyrnAdminService::nodeMod, platformAdmin(), body);
        ASSERT_EQ(r.err, QString());
        const QVariantList stored = row("node-b");
        // An unknown node gives an empty list, so the size must be settled before indexing.
        ASSERT_EQ(stored.size(), 6);
        EXPECT_EQ(stored.at(4).toInt(), c.enabled);
        EXPECT_EQ(stored.at(5).toInt(), c.overseas);
        EXPECT_EQ(r.data[QStringLiteral("overseas")].toBool(), c.overseas == 1);
        // The body names no certificate, so the pin from the create has to survive the update.
        EXPECT_EQ(r.data[QStringLiteral("certFingerprint")].toString(), leafB.sha256);
    }
}

// Without a new certificate an update may repeat the stored address or change the port of a pinned
// host. A new host, or https for a peer that has no pin, needs a certificate.
TEST_F(PeerNodeTest, UpdateEndpointRulesWithoutACertificate)
{
    createB();
    // Written straight into the table because nodeAdd refuses http addresses. The row has no pin,
    // and its file_base differs from its api_base.
    seed.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, created_at, updated_at) "
                             "VALUES('legacy', 'http://legacy.test:80', 'http://files.legacy.test', 0, 1, 1)"));
    // The cases run in order on the same two rows. The changed host expects port 9443 to be stored
    // because the port-only case before it put it there, so reordering the rows breaks the
    // expectations. A null storedBase means there is no row to look at.
    struct Case {
        const char* label;
        const char* id;
        const char* addr;
        const char* code;
        const char* storedBase;
    } cases[] = {
        {"legacy row, same address", "legacy", " http://legacy.test:80 ", "", "http://legacy.test:80"},
        {"legacy row, changed http address", "legacy", "http://legacy2.test", "bad_node_https_endpoint",
         "http://legacy.test:80"},
        {"legacy row, https address without a pin", "legacy", "https://legacy.test", "peer_tls_certificate_required",
         "http://legacy.test:80"},
        {"pinned node, port only", "node-b", "https://NODE-B.test:9443/", "", "https://node-b.test:9443"},
        {"pinned node, host changed", "node-b", "https://node-c.test:9443", "peer_tls_certificate_required",
         "https://node-b.test:9443"},
        {"unknown node", "node-x", "https://node-b.test:9443", "not_found", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result r = run(&VyrnAdminService::nodeMod, platformAdmin(), QJsonObject{{"id", c.id}, {"addr", c.addr}});
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        if (!c.storedBase)
            continue;
        const QVariantList stored = row(c.id);
        ASSERT_EQ(stored.size(), 6);
        EXPECT_EQ(stored.at(0).toString(), QString::fromLatin1(c.storedBase));
        EXPECT_EQ(stored.at(1).toString(), QString::fromLatin1(c.storedBase));
    }
    // Moving node-b to another port left its pin alone, and the accepted legacy update did not
    // invent one; a NULL column reads as an empty string.
    EXPECT_EQ(row("node-b").at(3).toString(), leafB.sha256);
    EXPECT_EQ(row("legacy").at(3).toString(), QString());
}

// A rotation moves the current certificate to the previous slot and keeps both in the managed
// state, until the retirement drops the older one.
TEST_F(PeerNodeTest, RotationKeepsTheFormerCertificateUntilRetired)
{
    createB();
    const QByteArray first = readFile(slot("node-b"));
    QJsonObject body{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}, {"tlsCertificatePem", pem(leafB2)}};
    Result r = run(&VyrnAdminService::nodeMod, platformAdmin(), body);
    ASSERT_EQ(r.err, QString());
    EXPECT_TRUE(r.data[QStringLiteral("hasPreviousCertificate")].toBool());
    EXPECT_EQ(r.data[QStringLiteral("previousCertFingerprint")].toString(), leafB.sha256);
    EXPECT_EQ(r.data[QStringLiteral("certFingerprint")].toString(), leafB2.sha256);
    EXPECT_EQ(readFile(previousSlot("node-b")), first);
    EXPECT_EQ(readFile(slot("node-b")), bundle(leafB2).trimmed());
    EXPECT_EQ(stateEntries().size(), 2);

    // The same certificate again: the previous slot stays as it is.
    r = run(&VyrnAdminService::nodeMod, platformAdmin(), body);
    ASSERT_EQ(r.err, QString());
    // Had the repeated update shifted the slots again, leafB2 would now fill both and the former
    // certificate would be lost in the middle of the transition.
    EXPECT_EQ(readFile(previousSlot("node-b")), first);

    r = run(&VyrnAdminService::nodeRetirePreviousCertificate, platformAdmin(), QJsonObject{{"id", "node-b"}});
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(compact(r.data),
              compact(QJsonObject{{"id", "node-b"}, {"hasPreviousCertificate", false}, {"transitionRetired", true}}));
    EXPECT_FALSE(QFileInfo::exists(previousSlot("node-b")));
    const QJsonArray entries = stateEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0)[QStringLiteral("fingerprintSha256")].toString(), leafB2.sha256);

    // A second retirement finds nothing to retire and is answered with a conflict, not with a
    // silent success.
    r = run(&VyrnAdminService::nodeRetirePreviousCertificate, platformAdmin(), QJsonObject{{"id", "node-b"}});
    EXPECT_EQ(r.err, QStringLiteral("node_mtls_peer_transition_not_found"));
    EXPECT_EQ(r.status, 409);
}

TEST_F(PeerNodeTest, FailedRewriteOnUpdatePutsEverythingBack)
{
    // The peer is rotated once first, so that both slots are filled. With an empty previous slot
    // the test could not tell whether it is restored.
    createB(true);
    ASSERT_EQ(
        run(&VyrnAdminService::nodeMod, platformAdmin(),
            QJsonObject{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}, {"tlsCertificatePem", pem(leafB2)}})
            .err,
        QString());
    const QVariantList rowBefore = row("node-b");
    const QByteArray currentBefore = readFile(slot("node-b"));
    const QByteArray previousBefore = readFile(previousSlot("node-b"));
    const QByteArray materialBefore = material();
    const int runsBefore = applyRuns();
    // A third certificate from the same root. Accepting it would push leafB out of the previous
    // slot, so the failed update has both slots to put back.
    const zulvas_test::TlsCert leafB3 =
        zulvas_test::makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:node-b.test")}}, &root);
    failApply(true);
    // Port, certificate and overseas flag all change in one request, so each part of the row that
    // was left unrestored would show in the comparison with rowBefore.
    const Result r = run(&VyrnAdminService::nodeMod, platformAdmin(),
                         QJsonObject{{"id", "node-b"},
                                     {"addr", "https://node-b.test:7443"},
                                     {"tlsCertificatePem", pem(leafB3)},
                                     {"overseas", false}});
    EXPECT_EQ(r.err, QStringLiteral("node_mtls_apply_failed"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(row("node-b"), rowBefore);
    EXPECT_EQ(readFile(slot("node-b")), currentBefore);
    EXPECT_EQ(readFile(previousSlot("node-b")), previousBefore);
    EXPECT_EQ(material(), materialBefore);
    // The failed rewrite with its own restore run, then the rewrite after the rollback (failing again, restored).
    EXPECT_EQ(applyRuns(), runsBefore + 4);
}

TEST_F(PeerNodeTest, RetirementRefusals)
{
    createB();
    // The first case names an existing peer, so only the source can be the reason for its 400. The
    // last one names the same peer under managed trust and fails only because no previous
    // certificate is there.
    struct Case {
        const char* label;
        const char* source;
        const char* id;
        const char* code;
        int status;
    } cases[] = {
        {"configuration source", "configuration", "node-b", "bad_node_request", 400},
        {"no id", "managedState", "", "bad_node_request", 400},
        {"unknown node", "managedState", "node-x", "not_found", 404},
        {"no rotation under way", "managedState", "node-b", "node_mtls_peer_transition_not_found", 409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        config.nodeAuth.peerAuthorizationSource = QString::fromLatin1(c.source);
        const Result r =
            run(&VyrnAdminService::nodeRetirePreviousCertificate, platformAdmin(), QJsonObject{{"id", c.id}});
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
    }
    // The single run is that of createB; no refused retirement reaches the apply program.
    EXPECT_EQ(applyRuns(), 1);
}

// The order matters: an unknown id, then a delete whose rewrite fails, then the real one. The
// first two must leave the peer complete, or the last would have nothing to remove.
TEST_F(PeerNodeTest, DeleteRemovesRowSlotsAndMaterialButNotBindings)
{
    createB();
    // The rotation fills the previous slot, so the delete has two files to remove and not just
    // one.
    ASSERT_EQ(
        run(&VyrnAdminService::nodeMod, platformAdmin(),
            QJsonObject{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}, {"tlsCertificatePem", pem(leafB2)}})
            .err,
        QString());
    const qint64 tenant = seed.tenant(QStringLiteral("corp-a"));
    seed.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, visible, created_at, "
                             "updated_at) VALUES('corp-a', ?, 'node-b', 1, 1, 1)"),
              {tenant});

    Result r = run(&VyrnAdminService::nodeDel, platformAdmin(), QJsonObject{{"id", "node-x"}});
    EXPECT_EQ(r.err, QStringLiteral("not_found"));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(QFileInfo::exists(slot("node-b")));
    EXPECT_TRUE(QFileInfo::exists(previousSlot("node-b")));

    // A failing rewrite puts the row and both slots back.
    failApply(true);
    const QByteArray previousBefore = readFile(previousSlot("node-b"));
    r = run(&VyrnAdminService::nodeDel, platformAdmin(), QJsonObject{{"id", "node-b"}});
    EXPECT_EQ(r.err, QStringLiteral("node_mtls_apply_failed"));
    EXPECT_FALSE(row("node-b").isEmpty());
    EXPECT_EQ(readFile(previousSlot("node-b")), previousBefore);
    // The apply program has to work again before the real delete, which would otherwise be rolled
    // back like the one above.
    failApply(false);

    r = run(&VyrnAdminService::nodeDel, platformAdmin(), QJsonObject{{"id", "node-b"}});
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(compact(r.data), compact(QJsonObject{{"id", "node-b"}}));
    EXPECT_TRUE(row("node-b").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(slot("node-b")));
    EXPECT_FALSE(QFileInfo::exists(previousSlot("node-b")));
    EXPECT_EQ(stateEntries().size(), 0);
    // The tenant's visibility row outlives the peer. A cascade or a clean-up added to the delete
    // would turn this count to 0.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_node_visibility WHERE node_id='node-b'")), 1);
}

TEST_F(PeerNodeTest, UnreadableSlotRefusesBeforeAnyChange)
{
    createB();
    // A directory in place of the slot file: it exists but cannot be read, whatever the rights of the test.
    ASSERT_TRUE(QFile::remove(slot("node-b")));
    // The path now names a directory, so a check for existence passes while reading it as a file
    // fails. Taking away file permissions would not do, since root can read anyway.
    ASSERT_TRUE(QDir().mkpath(slot("node-b")));
    const Result del = run(&VyrnAdminService::nodeDel, platformAdmin(), QJsonObject{{"id", "node-b"}});
    EXPECT_EQ(del.err, QStringLiteral("peer_tls_certificate_unavailable"));
    const Result mod =
        run(&VyrnAdminService::nodeMod, platformAdmin(),
            QJsonObject{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}, {"tlsCertificatePem", pem(leafB2)}});
    EXPECT_EQ(mod.err, QStringLiteral("peer_tls_certificate_unavailable"));
    // The update brought leafB2, so the old fingerprint in the row shows that the refusal came
    // before the row was written.
    EXPECT_EQ(row("node-b").at(3).toString(), leafB.sha256);
    EXPECT_EQ(applyRuns(), 1);
}

// These statements go past the service straight to the table, so it is the schema itself that has
// to supply the defaults and refuse bad rows.
TEST_F(PeerNodeTest, TableConstraints)
{
    QString err;
    // Leaves out enabled and overseas on purpose; the count below then shows that both default to
    // 0.
    zulvas_test::orgExec(db(),
                         QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, created_at, "
                                        "updated_at) VALUES('n1', 'a', 'a', 1, 1)"),
                         {}, &err);
    ASSERT_EQ(err, QString());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id='n1' AND enabled=0 AND overseas=0")),
              1);
    struct Case {
        const char* label;
        const char* sql;
    } refused[] = {
        {"duplicate node id", "INSERT INTO node_peer(node_id, api_base, file_base, created_at, updated_at) "
                              "VALUES('n1', 'b', 'b', 1, 1)"},
        {"overseas 2", "INSERT INTO node_peer(node_id, api_base, file_base, overseas, created_at, updated_at) "
                       "VALUES('n2', 'b', 'b', 2, 1, 1)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        QSqlQuery q(db());
        EXPECT_FALSE(q.exec(QString::fromLatin1(c.sql)));
    }
    // Only n1 is left, so neither refused insert wrote anything.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM node_peer")), 1);
}

}  // namespace

namespace
{

// The apply program may run for its whole time limit; while it runs, a peer change holds no write lock, so every
// other writer goes on. The program itself tries to take the database's write lock without waiting.
TEST_F(PeerNodeTest, TheApplyProgramRunsWhileNoWriteLockIsHeld)
{
    const QString lockLog = dir.path() + QStringLiteral("/lock.log");
    // Replaces the fixture's apply program but still writes a line to applyLog, so applyRuns keeps
    // counting. sqlite3 opens its own connection, and with a timeout of 0 BEGIN IMMEDIATE fails at
    // once if another connection holds the write lock. The script exits with 0 either way, so the
    // change succeeds and the finding is read from the log. If the sqlite3 command cannot be
    // started, the log says "locked" too.
    ASSERT_TRUE(tls_test::writeScript(
        config.nodeAuth.applyProgram,
        "echo run >> '" + applyLog.toUtf8() + "'\nif sqlite3 -cmd '.timeout 0' '" + config.dbPath.toUtf8() +
            "' 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1; then echo free >> '" + lockLog.toUtf8() +
            "'; else echo locked >> '" + lockLog.toUtf8() + "'; fi\nexit 0\n"));
    struct Step {
        const char* label;
        Op op;
        QJsonObject body;
    };
    // Each step needs the one before it: the update rotates the certificate of the peer just
    // created, and the delete removes that same peer.
    const Step steps[] = {
        {"create", &VyrnAdminService::nodeAdd, createBody("node-b", leafB)},
        {"update", &VyrnAdminService::nodeMod,
         QJsonObject{{"id", "node-b"}, {"addr", "https://node-b.test:8443"}, {"tlsCertificatePem", pem(leafB2)}}},
        {"delete", &VyrnAdminService::nodeDel, QJsonObject{{"id", "node-b"}}},
    };
    int runs = 0;
    for (const Step& step : steps) {
        const Result r = run(step.op, platformAdmin(), step.body);
        ASSERT_EQ(r.err, QString()) << step.label;
        ++runs;
        // Exactly one run per step keeps the two logs in line. After the update runs is 2, and its
        // finding is the entry at index 1 of the lock log.
        ASSERT_EQ(applyRuns(), runs) << step.label;
        // value() gives an empty array when the line is missing, so a script that logged nothing
        // fails the comparison and does not crash the test.
        EXPECT_EQ(readFile(lockLog).split('\n').value(runs - 1), QByteArray("free"))
            << step.label << ": the write lock was held while the apply program ran";
    }
    EXPECT_TRUE(row("node-b").isEmpty());
    EXPECT_TRUE(stateEntries().isEmpty());
}

}  // namespace
