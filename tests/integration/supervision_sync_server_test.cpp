// The supervision hierarchy across three real servers, each behind its nginx node front with the per-run authority:
// regulator R supervises park P, which supervises enterprise E. P registers E through its route, node
// administration enables the peer row, P pulls E's task log into its cache, and R pulls P's cache into its own.
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <map>
#include <memory>

namespace supervision_sync_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;

constexpr char kSync[] = "/api/v2/supervision/supervision-logs/supervision-log-sync";
constexpr char kSearch[] = "/api/v2/supervision/supervision-logs/search";

// Keeps the last 4000 characters of stderr, where the reason for an exit usually stands; shorter
// output is kept whole.
std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.right(4000).toStdString();
}

// One server of the hierarchy with what the test needs to drive it. Administrator calls go
// straight to the process port, while other nodes reach it through front on frontPort. front is
// declared after proc and so is destroyed before it.
struct Node {
    QString id;
    QString role;
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    quint16 frontPort = 0;
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    qint64 tenant = 0;
    QString adminToken;

    // Works on the database file while the server may be using it. It returns a value, so it
    // cannot use ASSERT: an error marks the test as failed but the caller goes on. For an INSERT,
    // seedEnterprise takes the value as the key of the new row.
    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }
    // Calls the node's own port as its tenant administrator, without the front and without a
    // client certificate.
    httptest::ApiReply call(const char* path, const QJsonObject& body)
    {
        return httptest::apiCall(proc.port(), "POST", path, QJsonDocument(body).toJson().toStdString(), adminToken);
    }
};

// Builds all three nodes anew for each test. The steps of SetUp depend on each other: ports and
// certificates go into the configurations, the configurations into the databases, and the servers
// start last on seeded data.
class SupervisionServers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        // The skip returns from SetUp and the test body does not run, but TearDown still does; it
        // copes with nodes that were never started.
        if (zulvas_test::NodeFrontProxy::binary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        r.id = "node-r";
        r.role = "regulator";
        p.id = "node-p";
        p.role = "park";
        e.id = "node-e";
        e.role = "enterprise";
        // All front ports are chosen before any configuration is written, because a node's peers
        // entries contain the ports of its neighbours.
        for (Node* n : {&r, &p, &e}) {
            ASSERT_TRUE(n->proc.isValid());
            n->frontPort = zulvas_test::pickFreePort();
        }
        // One authority signs for all nodes, with its files below R's work directory. configure
        // reads paths and fingerprints from it, so the certificates must be issued first.
        pki = std::make_unique<TestPki>(QDir(r.proc.workDir()).filePath(QStringLiteral("pki")));
        for (Node* n : {&r, &p, &e}) {
            ASSERT_TRUE(pki->ok() && pki->issue(n->id, n->id,
                                                {QStringLiteral("DNS:") + n->id, QStringLiteral("IP:127.0.0.1"),
                                                 QStringLiteral("IP:127.0.0.2")},
                                                TestPki::Key::Ec))
                << pki->error().toStdString();
        }
        // The same revocation list goes into all three configurations, so it has to exist before
        // configure runs.
        crl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        ASSERT_FALSE(crl.isEmpty()) << pki->error().toStdString();
        configure(r, {&p});
        configure(p, {&r, &e});
        // E admits R's certificate on its listener, but R is no peer of E.
        configure(e, {&p}, {&r});
        // An ASSERT inside a helper only leaves that helper. HasFatalFailure passes the stop on,
        // so SetUp does not go on with a half-made node.
        for (Node* n : {&r, &p, &e}) {
            initDb(*n);
            if (HasFatalFailure())
                return;
        }
        // Needs the tenant id that initDb stored in e, and runs before E's server starts, so the
        // tasks are there from its first moment.
        seedEnterprise();
        for (Node* n : {&r, &p, &e}) {
            start(*n);
            if (HasFatalFailure())
                return;
        }
    }

    void TearDown() override
    {
        // The front goes first, as it forwards to the process behind it. After an early end of
        // SetUp front may be null and the process not running; both cases are covered.
        for (Node* n : {&r, &p, &e}) {
            n->front.reset();
            if (n->proc.isRunning())
                n->proc.stop();
        }
    }

    // Neighbours are admitted by node authentication and, except for E, also get a peers entry.
    // Nodes in alsoAdmitted are admitted only, which gives E a caller it accepts on its listener
    // but does not know as a peer.
    void configure(Node& n, const QList<Node*>& neighbours, const QList<Node*>& alsoAdmitted = {})
    {
        QJsonObject config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        const auto set = [&config](const char* key, const QJsonValue& value) {
            zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
        };
        set("nodeId", n.id);
        set("tenant.corpId", QStringLiteral("corp-x"));
        set("supervision.role", n.role);
        set("nodeAuth.mode", QStringLiteral("mtls"));
        set("nodeAuth.trustedCaPath", pki->certPath(QStringLiteral("ca")));
        set("nodeAuth.clientCertificatePath", pki->certPath(n.id));
        set("nodeAuth.clientPrivateKeyPath", pki->keyPath(n.id));
        set("nodeAuth.clientCrlPath", crl);
        set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
        // The children of this test listen on loopback.
        set("nodeAuth.allowedPrivatePeerAddresses", QJsonArray{QStringLiteral("127.0.0.1")});
        // For P the loop gives allowed node-r and node-e, the subjects CN=node-r and CN=node-e,
        // but peers with node-r alone. Leaving E out is what makes the first sync of the test
        // fail.
        QJsonArray allowed;
        QJsonObject subjects;
        QJsonArray peers;
        for (Node* other : neighbours) {
            allowed.append(other->id);
            subjects.insert(other->id, QStringLiteral("CN=") + other->id);
            // The regulator knows its park through the configuration; the park's enterprise comes through the
            // registry and the peer table.
            if (other == &e)
                continue;
            // Both base addresses point to the other node's front, not to its process port, so
            // traffic between nodes passes through TLS. The fingerprint pins the certificate
            // issued in SetUp.
            peers.append(QJsonObject{{"nodeId", other->id},
                                     {"apiBase", QStringLiteral("https://127.0.0.1:%1/api/").arg(other->frontPort)},
                                     {"fileBase", QStringLiteral("https://127.0.0.1:%1/").arg(other->frontPort)},
                                     {"tlsPeerName", other->id},
                                     {"certFingerprint", pki->sha256(other->id)},
                                     {"enabled", true}});
        }
        for (Node* other : alsoAdmitted) {
            allowed.append(other->id);
            subjects.insert(other->id, QStringLiteral("CN=") + other->id);
        }
        set("nodeAuth.allowedPeers", allowed);
        set("nodeAuth.peerCertificateSubjects", subjects);
        set("peers", peers);
        n.dbPath = config.value("dbPath").toString();
        // Kept for initDb: the seeder must work with the pepper this server reads from its
        // configuration, or the seeded session would not fit.
        sessionPepper[n.id] = config.value("auth").toObject().value("sessionPepper").toString().toUtf8();
        // The helper returns the path of the written file, or an empty string on failure, which
        // the next check catches.
        n.configPath =
            zulvas_test::writeConfigJson(QDir(n.proc.workDir()).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(n.configPath.isEmpty());
    }

    void initDb(Node& n)
    {
        // The run has to end before seeding, since it creates the tables the seeder writes to.
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        // The seeder works on this connection, so conn is declared first and outlives it. Both are
        // gone when the function returns, before the server starts.
        TestSql conn(n.dbPath);
        OrgSeeder seed(conn.db(), sessionPepper[n.id]);
        n.tenant = seed.tenant(QStringLiteral("corp-x"));
        const qint64 admin =
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("root"), QStringLiteral("admin"));
        // The session is written straight to the database, so the tests need no login call.
        n.adminToken = seed.tenantSession(admin, n.tenant, QStringLiteral("corp-x"));
        // The seeder collects errors, so one check after the last step covers the tenant, the user
        // and the session.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Three tasks of E with two files each, created an hour apart within the last day.
    void seedEnterprise()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // TASK1 is one hour old, TASK2 two and TASK3 three, so the newest task has the lowest
        // number. The order expected from the search at the end rests on this.
        for (int i = 1; i <= 3; ++i) {
            const qint64 pk = e.sql(QStringLiteral("INSERT INTO task(task_id, display_no, src_node, dst_node, "
                                                   "corp_id, tenant_id, src_user, dst_user, dst_type, stage, status, "
                                                   "subject, file_cnt, total_size, created_at, updated_at) VALUES(?, "
                                                   "?, 'node-e', 'node-q', 'corp-x', ?, 'alice', 'bob', 'user', 'F', "
                                                   "'F', ?, 2, 30, ?, ?)"),
                                    {QStringLiteral("TASK%1").arg(i), QStringLiteral("No.%1").arg(i), e.tenant,
                                     QStringLiteral("report %1").arg(i), now - i * 3600, now - i * 3600})
                                  .toLongLong();
            // Two files of 15 bytes match the task's file_cnt of 2 and total_size of 30. The
            // digest is stored in upper case: i = 1 gives 64 times "B", which the regulator's
            // answer is later expected to show in lower case.
            for (int f = 1; f <= 2; ++f)
                e.sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                     "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                     "VALUES(?, ?, ?, 15, ?, 15, 1, 1, X'01', 'F', 'F', 1, 1)"),
                      {pk, QStringLiteral("F%1-%2").arg(i).arg(f), QStringLiteral("file-%1-%2.txt").arg(i).arg(f),
                       QString(64, QLatin1Char('a' + i)).toUpper()});
        }
    }

    void start(Node& n)
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        // The message is built only on failure, and stopping the process is what yields its
        // stderr. The front starts after this, once there is a server to forward to.
        ASSERT_TRUE(n.proc.waitForListening()) << describe(n.proc.stop());
        n.front = std::make_unique<zulvas_test::NodeFrontProxy>();
        // The front presents the node's own certificate and takes the port reserved in SetUp, the
        // one already written into the neighbours' configurations.
        ASSERT_TRUE(n.front->start(n.proc.port(), pki->certPath(QStringLiteral("ca")), pki->certPath(n.id),
                                   pki->keyPath(n.id), n.frontPort))
            << n.front->error().toStdString();
    }

    // Keeps the order of the rows. A row without the key adds an empty string, so a comparison
    // with an expected list still fails.
    static QStringList ids(const QJsonArray& rows, const char* key)
    {
        QStringList out;
        for (const QJsonValue& v : rows)
            out << v.toObject().value(QLatin1String(key)).toString();
        return out;
    }

    // Members are destroyed in reverse order, so pki goes before r, whose work directory holds its
    // files.
    Node r, p, e;
    std::unique_ptr<TestPki> pki;
    QString crl;
    std::map<QString, QByteArray> sessionPepper;
};

// The steps build on one another: R can only receive what P has cached before. Statuses are
// therefore asserted fatally, while single fields are only expected.
TEST_F(SupervisionServers, ParkAndRegulatorCacheTheEnterpriseLog)
{
    // P registers E through its route; the peer row is made disabled, so E cannot be reached yet.
    auto reply = p.call("/api/v2/supervision/supervision-nodes/create",
                        {{"nodeId", e.id},
                         {"corpId", "corp-x"},
                         {"displayName", "Enterprise E"},
                         {"addr", QStringLiteral("https://127.0.0.1:%1/api").arg(e.frontPort)}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    reply = p.call(kSync, {});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    QJsonObject data = reply.body.value("data").toObject();
    // A child that cannot be reached does not fail the request: the reply is 200 and the error
    // stands in that child's entry. If failed were empty, at(0) would give an undefined value and
    // the check would fail without a crash.
    EXPECT_EQ(data.value("failed").toArray().at(0).toObject().value("err"), QJsonValue("peer_not_available"));

    // Node administration enables and pins the peer; the pass now pulls E's three tasks.
    p.sql(QStringLiteral("UPDATE node_peer SET enabled=1, tls_peer_name=?, cert_fingerprint=? WHERE node_id=?"),
          {e.id, pki->sha256(e.id), e.id});
    // P's server keeps running, so the changed peer row takes effect without a restart.
    reply = p.call(kSync, {});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    data = reply.body.value("data").toObject();
    EXPECT_EQ(data.value("role"), QJsonValue("park"));
    EXPECT_EQ(data.value("childType"), QJsonValue("enterprise"));
    // Rows count tasks, not files: three tasks with two files each give 3 here and 6 in the file
    // cache below.
    EXPECT_EQ(data.value("syncedRows"), QJsonValue(3));
    EXPECT_EQ(data.value("success"),
              QJsonValue(QJsonArray{QJsonObject{{"nodeId", e.id}, {"displayName", "Enterprise E"}, {"rows", 3}}}));
    EXPECT_EQ(data.value("failed"), QJsonValue(QJsonArray()));
    EXPECT_EQ(data.value("rangeEnd"), QJsonValue(0));
    // In P's own cache the park column stays NULL, because the rows came directly from the
    // enterprise.
    EXPECT_EQ(p.sql("SELECT COUNT(*) FROM supervision_log_cache WHERE source_enterprise_node_id='node-e' AND "
                    "source_enterprise_name='Enterprise E' AND corp_id='corp-x' AND source_park_node_id IS NULL")
                  .toInt(),
              3);
    EXPECT_EQ(p.sql("SELECT COUNT(*) FROM supervision_log_file_cache").toInt(), 6);
    // The columns are joined into one string: not stale, no retries, empty last_error, 3 rows, and
    // 1 because last_sync_to is NULL. In SQLite a NULL operand makes the whole result NULL, so
    // this also shows that the first four are set. Nothing of the failed first pass remains.
    EXPECT_EQ(p.sql("SELECT stale || '|' || retry_count || '|' || last_error || '|' || last_row_count || '|' || "
                    "(last_sync_to IS NULL) FROM supervision_sync_status WHERE child_node_id='node-e'")
                  .toString(),
              "0|0||3|1");

    // P's own users see the cache; R has P registered and pulls P's cache.
    reply = p.call(kSearch, {{"kw", "file-2-1"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // The keyword is part of a file name, not of a subject, so the search has to look into the
    // cached files; only TASK2 has file-2-1.
    EXPECT_EQ(ids(reply.body.value("data").toObject().value("rows").toArray(), "taskId"), QStringList{"TASK2"});

    r.sql(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, display_name, "
                         "enabled, created_at, updated_at) VALUES('node-p', 'park', 'node-r', NULL, 'Park P', 1, 1, "
                         "1)"));
    // No peer row has to be enabled here: R's configuration already lists P with address and
    // fingerprint, so the supervision_node row was all it lacked.
    reply = r.call(kSync, {});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    data = reply.body.value("data").toObject();
    EXPECT_EQ(data.value("syncedRows"), QJsonValue(3)) << reply.raw;
    reply = r.call(kSearch, {{"nodeId", "node-p"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    data = reply.body.value("data").toObject();
    const QJsonArray rows = data.value("rows").toArray();
    // Newest first: the tasks were created one, two and three hours ago.
    EXPECT_EQ(ids(rows, "taskId"), (QStringList{"TASK1", "TASK2", "TASK3"}));
    // Each row names both levels, the park it was pulled from and the enterprise it began at,
    // although R itself never pulled from E.
    const QJsonObject first = rows.at(0).toObject();
    EXPECT_EQ(first.value("parkNodeId"), QJsonValue("node-p"));
    EXPECT_EQ(first.value("parkName"), QJsonValue("Park P"));
    EXPECT_EQ(first.value("enterpriseNodeId"), QJsonValue("node-e"));
    EXPECT_EQ(first.value("enterpriseName"), QJsonValue("Enterprise E"));
    // The address is dst_user and dst_node of the seeded task, joined by "@".
    EXPECT_EQ(first.value("dstAddress"), QJsonValue("bob@node-q"));
    EXPECT_EQ(first.value("fileList").toArray().size(), 2);
    // The digest was seeded as 64 upper case "B" and arrives as lower case "b", so its case is
    // changed on the way.
    EXPECT_EQ(first.value("fileList").toArray().at(0).toObject().value("sha256"),
              QJsonValue(QString(64, QLatin1Char('b'))));
    EXPECT_EQ(data.value("syncStatus").toObject().value("success").toArray().size(), 1);

    // The enterprise refuses a pull from a node that passes its listener but is not its peer.
    const QString url = QStringLiteral("https://127.0.0.1:%1/api/v2/supervision/supervision-logs/supervision-log-pull")
                            .arg(e.frontPort);
    QProcess curl;
    // R's certificate is used as the client identity. -k skips the check of E's certificate, since
    // only E's view of the caller matters here, and -sS keeps progress output away while errors
    // still go to stderr.
    curl.start("curl", {"-sS", "-k", "--max-time", "20", "--cert", pki->certPath(r.id), "--key", pki->keyPath(r.id),
                        "-X", "POST", "-H", "Content-Type: application/json", "--data", "{}", url});
    // curl gives up after 20 seconds by itself, well within this wait. The call also returns false
    // when curl could not be started.
    ASSERT_TRUE(curl.waitForFinished(60000));
    const QJsonObject refused = QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
    // A JSON error shows that the TLS handshake succeeded and the refusal came from a later step,
    // not from the listener dropping the connection.
    EXPECT_EQ(refused.value("err"), QJsonValue("node_not_allowed"));
    // Neither R's pull nor the refused request has added or removed a row in P's cache.
    EXPECT_EQ(p.sql("SELECT COUNT(*) FROM supervision_log_cache").toInt(), 3);
}

}  // namespace

}  // namespace supervision_sync_server_test
