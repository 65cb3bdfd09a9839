// A multi-tenant node under managed peer trust for the peer node registry tests: a peer root with its revocation
// list, leaves for a few peer hosts, the local authority files and a scripted apply program that logs each run and
// fails on demand.
#pragma once

#include "admin/vyrn_peer_address_policy.h"
#include "admin/vyrn_tls_control.h"
#include "admin_fixture.h"
#include "support/tls_material.h"
#include "tls_test_support.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace admin_test
{

// Prepares certificates, configuration paths and an apply script in the test's directory, so
// registry operations can run against real files without DNS. SetUp builds on the base fixture's
// directory and configuration, and TearDown removes the resolver hook again. Tests register peers
// through createBody and createB, then look at the outcome from several sides: the database row,
// the state file, the material files and the number of apply runs. The script and the helpers
// share two paths, the log and the failure flag.
class PeerNodeTest : public AdminDbTest
{
  protected:
    void SetUp() override
    {
        // Must come first: the steps below use the base fixture's dir and config.
        AdminDbTest::SetUp();
        // The peer host names of these tests resolve to a public address unless a test says otherwise.
        setPeerNodeHostResolverForTesting([this](const QString& host, QList<QHostAddress>* addresses) {
            *addresses = resolved.value(host, {QHostAddress(QStringLiteral("93.184.216.34"))});
            // Every lookup succeeds, and a host missing from resolved gets the default address.
            // The map is read at call time, so tests may fill it after SetUp.
            return true;
        });
        using zulvas_test::makeTlsCert;
        root = makeTlsCert({QStringLiteral("Peer Root"), {}, {}, true});
        // No leaf is signed by this root; it only supplies the local CA and its revocation list,
        // kept apart from the peer root.
        localRoot = makeTlsCert({QStringLiteral("Local Root"), {}, {}, true});
        leafB = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:node-b.test")}}, &root);
        // Same subject and host as leafB but a certificate of its own, for cases where the pin
        // differs while the name stays the same.
        leafB2 = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:node-b.test")}}, &root);
        leafC = makeTlsCert({QStringLiteral("node-c"), {}, {QStringLiteral("DNS:node-c.test")}}, &root);
        rootCrl = zulvas_test::makeTlsCrl(root);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // this certificate.
        ASSERT_FALSE(leafC.certPem.isEmpty());

        const QString d = dir.path();
        NodeAuthConfig& auth = config.nodeAuth;
        auth.mode = QStringLiteral("disabled");
        auth.peerAuthorizationSource = QStringLiteral("managedState");
        auth.localCaPath = d + QStringLiteral("/local-ca.pem");
        auth.localCrlPath = d + QStringLiteral("/local-crl.pem");
        // SetUp writes nothing to the three paths under out/; only the local CA, the local
        // revocation list and the script are created here.
        auth.trustedCaPath = d + QStringLiteral("/out/trusted-ca.pem");
        auth.clientCrlPath = d + QStringLiteral("/out/peers.crl");
        auth.peerStatePath = d + QStringLiteral("/out/peer-state.json");
        auth.applyProgram = d + QStringLiteral("/apply.sh");
        auth.applyTimeoutMs = 5000;
        applyLog = d + QStringLiteral("/apply.log");
        failFlag = d + QStringLiteral("/apply.fail");
        ASSERT_TRUE(tls_test::writeFile(auth.localCaPath, localRoot.certPem));
        ASSERT_TRUE(tls_test::writeFile(auth.localCrlPath, zulvas_test::makeTlsCrl(localRoot)));
        // The script logs before it looks at the flag, so a run that ends with exit code 3 is
        // counted as well.
        ASSERT_TRUE(tls_test::writeScript(auth.applyProgram, "echo run >> '" + applyLog.toUtf8() + "'\n[ -f '" +
                                                                 failFlag.toUtf8() + "' ] && exit 3\nexit 0\n"));
    }

    void TearDown() override
    {
        // The resolver lambda captures this fixture, so it has to be cleared before the object
        // goes away, or a later lookup would use a dangling pointer.
        setPeerNodeHostResolverForTesting({});
        AdminDbTest::TearDown();
    }

    // Joins leaf, issuing root and that root's revocation list into one PEM text, in that order.
    QByteArray bundle(const zulvas_test::TlsCert& leaf) const
    {
        return leaf.certPem + root.certPem + rootCrl;
    }
    QString pem(const zulvas_test::TlsCert& leaf) const
    {
        return QString::fromUtf8(bundle(leaf));
    }
    // Takes effect on the next script run and lasts until switched off. Only the flag file's
    // existence matters, and removing an absent one does no harm.
    void failApply(bool on)
    {
        if (on)
            ASSERT_TRUE(tls_test::writeFile(failFlag, "x"));
        else
            QFile::remove(failFlag);
    }
    // Counts failed runs too, and from the start of the test, so compare the values before and
    // after an operation.
    int applyRuns() const
    {
        return tls_test::lineCount(applyLog);
    }
    QString slot(const char* nodeId) const
    {
        return peerCertificatePath(config, QString::fromLatin1(nodeId));
    }
    QString previousSlot(const char* nodeId) const
    {
        return previousPeerCertificatePath(config, QString::fromLatin1(nodeId));
    }
    // Unparsable JSON or a missing peers member also gives an empty array, so an empty result
    // alone does not prove that a state file was written.
    QJsonArray stateEntries() const
    {
        return QJsonDocument::fromJson(tls_test::readFile(config.nodeAuth.peerStatePath))
            .object()
            .value(QStringLiteral("peers"))
            .toArray();
    }
    // The three material files, for "unchanged" comparisons.
    QByteArray material() const
    {
        // The separators keep the file boundaries visible: "ab" followed by an empty file differs
        // from "a" followed by "b".
        return tls_test::readFile(config.nodeAuth.trustedCaPath) + "|" +
               tls_test::readFile(config.nodeAuth.clientCrlPath) + "|" +
               tls_test::readFile(config.nodeAuth.peerStatePath);
    }
    // The default address fits leafB only; pass a matching one for other leaves. The fingerprint
    // is not sent, only the PEM bundle.
    QJsonObject createBody(const char* id, const zulvas_test::TlsCert& leaf, bool enabled = true,
                           const char* addr = "https://node-b.test:8443") const
    {
        return QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)},
                           {QStringLiteral("addr"), QString::fromLatin1(addr)},
                           {QStringLiteral("tlsCertificatePem"), pem(leaf)},
                           {QStringLiteral("enabled"), enabled}};
    }
    // Registers node-b through the create operation (enabled, port 8443).
    void createB(bool overseas = false)
    {
        QJsonObject body = createBody("node-b", leafB);
        body.insert(QStringLiteral("overseas"), overseas);
        const Result r = run(&VyrnAdminService::nodeAdd, platformAdmin(), body);
        // A failed ASSERT leaves this helper but not the calling test, which continues with its
        // next statement.
        ASSERT_EQ(r.err, QString());
    }
    // Values come in SELECT order, from api_base at 0 to overseas at 5. An unknown node or a
    // failed query gives an empty list, so check the size before indexing. NULL and empty text
    // look the same for the peer name and the fingerprint.
    QVariantList row(const char* nodeId)
    {
        QVariantList out;
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT api_base, file_base, COALESCE(tls_peer_name,''), "
                                 "COALESCE(cert_fingerprint,''), enabled, overseas FROM node_peer WHERE node_id=?"));
        q.addBindValue(QString::fromLatin1(nodeId));
        if (q.exec() && q.next())
            for (int i = 0; i < 6; ++i)
                out << q.value(i);
        return out;
    }

    QHash<QString, QList<QHostAddress>> resolved;  // what a host name stands for, by name
    zulvas_test::TlsCert root, localRoot, leafB, leafB2, leafC;
    QByteArray rootCrl;
    QString applyLog, failFlag;
};

}  // namespace admin_test
