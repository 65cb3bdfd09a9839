// Peer nodes between two real servers: node-a administers its peers under managed peer trust (the material files it
// writes are the trust its node channel uses), node-b sits behind its nginx node front and trusts node-a by
// configuration. node-a's administrator registers node-b with its certificate bundle, rotates the certificate,
// retires the old one, disables and deletes the peer; a tenant user of node-a browses node-b's directory through
// node-b's front after each step. On a multi-tenant node-a the peer is the platform administrator's and a tenant
// sees it only through a visible binding. A held or absent node-b ends the search with 502 and a code.
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <memory>

#include <signal.h>

namespace peer_node_directory_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;

constexpr char kNodes[] = "/api/v2/nodes-routing/nodes/";
constexpr char kDirectory[] = "/api/v2/nodes-routing/target-node-directory/search";

std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.right(4000).toStdString();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string compact(const QJsonObject& body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

struct Node {
    QString id;
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    QJsonObject config;
    qint64 tenant = 0;
    QString token;      // the peer administrator's session: the tenant's administrator, or the platform's
    QString userToken;  // a session of alice, a user of the tenant
    QString tenantAdminToken;

    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }
    QString out(const char* name) const
    {
        return QDir(proc.workDir()).filePath(QStringLiteral("out/") + QString::fromLatin1(name));
    }
};

class PeerNodeDirectory : public ::testing::Test
{
  protected:
    // node-a's tenant mode; node-b serves one tenant either way.
    virtual bool multiTenant() const
    {
        return false;
    }

    void SetUp() override
    {
        httptest::ensureQtApp();
        if (zulvas_test::NodeFrontProxy::binary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(a.proc.isValid() && b.proc.isValid());
        pki = std::make_unique<TestPki>(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
        const QStringList addresses{QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")};
        // node-b2 is a second certificate of node-b (same name, another key) that node-b's front never shows.
        for (const char* name : {"node-a", "node-b", "node-b2"}) {
            const QString cn = QString::fromLatin1(name).left(6);
            ASSERT_TRUE(pki->ok() && pki->issue(QString::fromLatin1(name), cn,
                                                QStringList{QStringLiteral("DNS:") + cn} + addresses, TestPki::Key::Ec))
                << pki->error().toStdString();
        }
        crl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        ASSERT_FALSE(crl.isEmpty()) << pki->error().toStdString();
        a.id = QStringLiteral("node-a");
        b.id = QStringLiteral("node-b");
        frontPort = zulvas_test::pickFreePort();

        configureB();
        configureA();
        for (Node* n : {&a, &b}) {
            initDb(*n);
            start(*n);
        }
        if (HasFatalFailure())
            return;
        front = std::make_unique<zulvas_test::NodeFrontProxy>();
        ASSERT_TRUE(front->start(b.proc.port(), pki->certPath(QStringLiteral("ca")),
                                 pki->certPath(QStringLiteral("node-b")), pki->keyPath(QStringLiteral("node-b")),
                                 frontPort))
            << front->error().toStdString();
    }

    void TearDown() override
    {
        front.reset();
        for (Node* n : {&a, &b}) {
            if (n->proc.isRunning())
                n->proc.stop();
        }
    }

    void set(Node& n, const char* key, const QJsonValue& value)
    {
        zulvas_test::setConfigValue(n.config, QString::fromLatin1(key), value);
    }
    void baseConfig(Node& n)
    {
        n.config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        set(n, "nodeId", n.id);
        set(n, "tenant.corpId", QStringLiteral("corp-x"));
        set(n, "nodeAuth.mode", QStringLiteral("mtls"));
        set(n, "nodeAuth.clientCertificatePath", pki->certPath(n.id));
        set(n, "nodeAuth.clientPrivateKeyPath", pki->keyPath(n.id));
        set(n, "nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
        // The peers of this test listen on loopback.
        set(n, "nodeAuth.allowedPrivatePeerAddresses", QJsonArray{QStringLiteral("127.0.0.1")});
    }
    void writeConfig(Node& n)
    {
        n.dbPath = n.config.value("dbPath").toString();
        n.configPath =
            zulvas_test::writeConfigJson(QDir(n.proc.workDir()).filePath(QStringLiteral("config.json")), n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
    }

    // node-b trusts node-a by its configuration and calls nobody.
    void configureB()
    {
        baseConfig(b);
        set(b, "nodeAuth.trustedCaPath", pki->certPath(QStringLiteral("ca")));
        set(b, "nodeAuth.clientCrlPath", crl);
        set(b, "nodeAuth.allowedPeers", QJsonArray{a.id});
        set(b, "nodeAuth.peerCertificateSubjects", QJsonObject{{a.id, QStringLiteral("CN=node-a")}});
        writeConfig(b);
    }

    // node-a keeps its peers in the table and the managed material: its trusted authorities and revocation list
    // start as the local ones, its peer state empty; the apply program only logs its runs.
    void configureA()
    {
        baseConfig(a);
        QDir().mkpath(a.out(""));
        ASSERT_TRUE(QFile::copy(pki->certPath(QStringLiteral("ca")), a.out("trusted-ca.pem")));
        ASSERT_TRUE(QFile::copy(crl, a.out("peers.crl")));
        ASSERT_TRUE(zulvas_test::writeBytes(a.out("peer-state.json"), R"({"schema":1,"updatedAt":1,"peers":[]})"));
        ASSERT_TRUE(zulvas_test::writeBytes(a.out("identity.pem"), readAll(pki->certPath(a.id))));
        applyLog = a.out("apply.log");
        const QString apply = a.out("apply.sh");
        ASSERT_TRUE(zulvas_test::writeBytes(apply, "#!/bin/sh\necho run >> '" + applyLog.toUtf8() + "'\n"));
        ASSERT_TRUE(QFile::setPermissions(apply, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        set(a, "nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
        set(a, "nodeAuth.trustedCaPath", a.out("trusted-ca.pem"));
        set(a, "nodeAuth.clientCrlPath", a.out("peers.crl"));
        set(a, "nodeAuth.peerStatePath", a.out("peer-state.json"));
        set(a, "nodeAuth.localCaPath", pki->certPath(QStringLiteral("ca")));
        set(a, "nodeAuth.localCrlPath", crl);
        set(a, "nodeAuth.identityBundlePath", a.out("identity.pem"));
        set(a, "nodeAuth.applyProgram", apply);
        if (multiTenant())
            set(a, "tenant.mode", QStringLiteral("multi"));
        writeConfig(a);
    }

    // The tenant corp-x with its administrator and alice on both nodes (a platform administrator on a multi-tenant
    // node-a); node-b's directory has Sales and two people of that name.
    void initDb(Node& n)
    {
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        TestSql conn(n.dbPath);
        OrgSeeder seed(conn.db(), n.config.value("auth").toObject().value("sessionPepper").toString().toUtf8());
        n.tenant = seed.tenant(QStringLiteral("corp-x"));
        const qint64 admin =
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("admin"), QStringLiteral("admin"));
        n.tenantAdminToken = seed.tenantSession(admin, n.tenant, QStringLiteral("corp-x"));
        n.token = n.id == QLatin1String("node-a") && multiTenant()
                      ? seed.platformSession(seed.platformAccount(QStringLiteral("root")))
                      : n.tenantAdminToken;
        n.userToken = seed.tenantSession(seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("alice")),
                                         n.tenant, QStringLiteral("corp-x"));
        if (n.id == QLatin1String("node-b")) {
            seed.department(n.tenant, QStringLiteral("corp-x"), QStringLiteral("sales"), QStringLiteral("Sales"));
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bobby"));
        }
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    void start(Node& n)
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        ASSERT_TRUE(n.proc.waitForListening()) << describe(n.proc.stop());
    }

    // node-a's administrator.
    httptest::ApiReply node(const char* op, const QJsonObject& body)
    {
        return httptest::apiCall(a.proc.port(), "POST", std::string(kNodes) + op, compact(body), a.token);
    }
    // node-b's directory as alice on node-a sees it.
    httptest::ApiReply directory(const QString& keyword = QStringLiteral("bob"))
    {
        return httptest::apiCall(a.proc.port(), "POST", kDirectory,
                                 compact(QJsonObject{{"targetNodeId", b.id}, {"kw", keyword}}), a.userToken);
    }
    static QString errOf(const httptest::ApiReply& r)
    {
        return r.body.value("err").toString();
    }
    static QJsonObject dataOf(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject();
    }

    QString bundle(const char* leaf) const
    {
        return QString::fromUtf8(pki->certPem(QString::fromLatin1(leaf)) +
                                 readAll(pki->certPath(QStringLiteral("ca"))) + readAll(crl));
    }
    QString frontAddress() const
    {
        return QStringLiteral("https://127.0.0.1:%1").arg(frontPort);
    }
    // The node-b entries of node-a's managed peer state: "<transitionRole>:<sha256>".
    QStringList stateOfB()
    {
        QStringList out;
        const QJsonArray peers =
            QJsonDocument::fromJson(readAll(a.out("peer-state.json"))).object().value("peers").toArray();
        for (const QJsonValue& v : peers) {
            const QJsonObject e = v.toObject();
            if (e.value("nodeId").toString() == b.id)
                out << e.value("transitionRole").toString() + QLatin1Char(':') +
                           e.value("fingerprintSha256").toString();
        }
        out.sort();
        return out;
    }
    std::string logs()
    {
        return "node-a:\n" + a.proc.stop().err.right(3000).toStdString() + "\nnode-b:\n" +
               b.proc.stop().err.right(3000).toStdString();
    }

    std::unique_ptr<TestPki> pki;
    QString crl;
    Node a, b;
    quint16 frontPort = 0;
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    QString applyLog;
};

// node-b's answer as node-a passes it on: node-b's people for the keyword, marked as node-b's, and its departments.
void expectDirectoryOfB(const httptest::ApiReply& r)
{
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    QStringList keys;
    for (const QJsonValue& row : data.value("rows").toArray())
        keys << row.toObject().value("recipientKey").toString();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("bob@node-b"), QStringLiteral("bobby@node-b")})) << r.raw;
    const QJsonArray departments = data.value("departments").toArray();
    ASSERT_EQ(departments.size(), 1) << r.raw;
    EXPECT_EQ(departments.at(0).toObject().value("name").toString(), QStringLiteral("Sales"));
}

TEST_F(PeerNodeDirectory, RegisteredRotatedRetiredDisabledAndDeletedPeerAnswersAsItsTrustSays)
{
    httptest::ApiReply r = directory();
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_node_not_found"));

    // Registration writes node-b's certificate into node-a's trust; the search goes through node-b's front.
    QJsonObject create{{"id", b.id},
                       {"addr", frontAddress() + QStringLiteral("/")},
                       {"tlsCertificatePem", bundle("node-b")},
                       {"enabled", true},
                       {"overseas", true}};
    r = node("create", create);
    ASSERT_EQ(r.status, 200) << r.raw << logs();
    const QString fingerprintB = pki->sha256(QStringLiteral("node-b"));
    EXPECT_EQ(dataOf(r).value("addr").toString(), frontAddress());
    EXPECT_EQ(dataOf(r).value("certFingerprint").toString(), fingerprintB);
    EXPECT_EQ(dataOf(r).value("tlsPeerName").toString(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(dataOf(r).value("routeReady").toBool()) << r.raw;
    EXPECT_EQ(stateOfB(), QStringList{QStringLiteral("current:") + fingerprintB});
    EXPECT_EQ(readAll(applyLog).count('\n'), 1);
    r = node("search-node-srh", QJsonObject{{"kw", b.id}});
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(dataOf(r).value("rows").toArray().size(), 1) << r.raw;
    EXPECT_TRUE(dataOf(r).value("rows").toArray().at(0).toObject().value("routeReady").toBool()) << r.raw;
    expectDirectoryOfB(directory());
    r = node("create", create);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("node_exists"));

    // A new certificate: node-b's front still shows the old one, which stays trusted as the previous one.
    QJsonObject update{{"id", b.id}, {"addr", frontAddress()}, {"tlsCertificatePem", bundle("node-b2")}};
    r = node("update", update);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString fingerprintB2 = pki->sha256(QStringLiteral("node-b2"));
    EXPECT_TRUE(dataOf(r).value("hasPreviousCertificate").toBool()) << r.raw;
    EXPECT_EQ(dataOf(r).value("previousCertFingerprint").toString(), fingerprintB);
    EXPECT_EQ(stateOfB(),
              (QStringList{QStringLiteral("current:") + fingerprintB2, QStringLiteral("previous:") + fingerprintB}));
    expectDirectoryOfB(directory());

    // Retired, the old certificate is refused before a request is written.
    r = node("retire-previous-certificate", QJsonObject{{"id", b.id}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(stateOfB(), QStringList{QStringLiteral("current:") + fingerprintB2});
    r = directory();
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("peer_tls_certificate_mismatch"));

    // The certificate node-b really shows, again; the overseas flag survives changes that do not name it.
    update.insert("tlsCertificatePem", bundle("node-b"));
    r = node("update", update);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(dataOf(r).value("routeReady").toBool()) << r.raw;
    expectDirectoryOfB(directory());
    EXPECT_EQ(a.sql(QStringLiteral("SELECT overseas || '|' || cert_fingerprint FROM node_peer WHERE node_id='node-b'"))
                  .toString(),
              QStringLiteral("1|") + fingerprintB);

    r = node("update", QJsonObject{{"id", b.id}, {"addr", frontAddress()}, {"status", "disabled"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(dataOf(r).value("routeReady").toBool(true)) << r.raw;
    EXPECT_EQ(dataOf(r).value("routeReadinessReason").toString(), QStringLiteral("node_disabled"));
    r = directory();
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_node_disabled"));

    r = node("update", QJsonObject{{"id", b.id}, {"addr", frontAddress()}, {"enabled", true}});
    ASSERT_EQ(r.status, 200) << r.raw;
    expectDirectoryOfB(directory());

    r = node("delete", QJsonObject{{"id", b.id}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(stateOfB().isEmpty());
    r = directory();
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_node_not_found"));
}

TEST_F(PeerNodeDirectory, AHeldOrAbsentPeerEndsTheSearchWithItsCode)
{
    httptest::ApiReply r =
        node("create",
             QJsonObject{
                 {"id", b.id}, {"addr", frontAddress()}, {"tlsCertificatePem", bundle("node-b")}, {"enabled", true}});
    ASSERT_EQ(r.status, 200) << r.raw << logs();
    expectDirectoryOfB(directory());

    // node-b stopped in its tracks: its front holds the request, node-a gives up after its 10 s.
    ASSERT_EQ(::kill(pid_t(b.proc.processId()), SIGSTOP), 0);
    r = directory();
    ASSERT_EQ(::kill(pid_t(b.proc.processId()), SIGCONT), 0);
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_directory_timeout"));
    expectDirectoryOfB(directory());

    // node-b gone: its front answers 502 itself, and node-a passes the status on in its code.
    b.proc.stop();
    r = directory();
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_directory_http_502"));
}

class PeerNodeDirectoryMultiTenant : public PeerNodeDirectory
{
  protected:
    bool multiTenant() const override
    {
        return true;
    }
    httptest::ApiReply bind(bool visible)
    {
        return httptest::apiCall(a.proc.port(), "POST", "/api/v2/nodes-routing/tenant-node-bindings/update",
                                 compact(QJsonObject{{"corpId", "corp-x"}, {"nodeId", b.id}, {"visible", visible}}),
                                 a.token);
    }
};

TEST_F(PeerNodeDirectoryMultiTenant, ThePlatformAdministratorsPeerIsSearchedOnlyThroughAVisibleBinding)
{
    // Peers are the platform administrator's; a tenant administrator of corp-x may not register one.
    const QJsonObject create{
        {"id", b.id}, {"addr", frontAddress()}, {"tlsCertificatePem", bundle("node-b")}, {"enabled", true}};
    httptest::ApiReply r =
        httptest::apiCall(a.proc.port(), "POST", std::string(kNodes) + "create", compact(create), a.tenantAdminToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(a.sql(QStringLiteral("SELECT COUNT(*) FROM node_peer")).toInt(), 0);
    r = node("create", create);
    ASSERT_EQ(r.status, 200) << r.raw << logs();
    EXPECT_TRUE(dataOf(r).value("routeReady").toBool()) << r.raw;

    r = directory();
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_node_not_visible"));
    r = bind(true);
    ASSERT_EQ(r.status, 200) << r.raw;
    expectDirectoryOfB(directory());
    r = httptest::apiCall(a.proc.port(), "POST", "/api/v2/nodes-routing/nodes/search-destination-node-srh", "{}",
                          a.userToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(dataOf(r).value("rows").toArray().size(), 1) << r.raw;

    r = bind(false);
    ASSERT_EQ(r.status, 200) << r.raw;
    r = directory();
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("target_node_not_visible"));
}

}  // namespace

}  // namespace peer_node_directory_test
