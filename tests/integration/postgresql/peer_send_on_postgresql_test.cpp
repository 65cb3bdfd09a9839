// A file leaving a node whose database is PostgreSQL for a peer node: node-a, on a throw-away cluster, offers a
// finalized send of alice to bob@node-b over mutual TLS through both nginx node fronts; node-b (SQLite) takes the
// offer, pulls every chunk from node-a's front, finalizes the received file and acknowledges; node-a finishes its
// send. bob downloads the file from node-b byte for byte, and alice's row of the send ends delivered, without error.
#include "support/clamd_fixture.h"
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/peer_nodes.h"
#include "support/postgres_suite.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>

#include <memory>
#include <string>

namespace peer_send_on_postgresql_test {

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;
using zulvas_test::waitUntil;

constexpr qint64 kChunk = 1048576;

std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

struct Node {
    QString id;
    ServerProcess proc;
    QString configPath;
    QJsonObject config;
    quint16 frontPort = 0;
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    qint64 tenant = 0;

    QByteArray sessionPepper() const
    {
        return config.value("auth").toObject().value("sessionPepper").toString().toUtf8();
    }
};

class PeerSendOnPostgresql : public zulvas_test::PostgresFixture<> {
protected:
    void SetUp() override
    {
        zulvas_test::PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        httptest::ensureQtApp();
        if (zulvas_test::NodeFrontProxy::binary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(a.proc.isValid() && b.proc.isValid());
        ASSERT_TRUE(clamd.start()) << clamd.failure().toStdString();
        pki = std::make_unique<TestPki>(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
        for (const char* name : {"node-a", "node-b"}) {
            const QString n = QString::fromLatin1(name);
            ASSERT_TRUE(pki->ok() && pki->issue(n, n, {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1")},
                                                TestPki::Key::Ec))
                << pki->error().toStdString();
        }
        crl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        ASSERT_FALSE(crl.isEmpty()) << pki->error().toStdString();
        a.id = QStringLiteral("node-a");
        b.id = QStringLiteral("node-b");
        a.frontPort = zulvas_test::pickFreePort();
        b.frontPort = zulvas_test::pickFreePort();
        configure(a, b);
        configure(b, a);
        if (HasFatalFailure())
            return;
        initSender();
        initReceiver();
    }

    void TearDown() override
    {
        for (Node* n : {&a, &b}) {
            n->front.reset();
            if (n->proc.isRunning())
                n->proc.stop();
        }
        zulvas_test::PostgresFixture<>::TearDown();
    }

    // node-a runs on the test's PostgreSQL database; node-b keeps its SQLite file. Each trusts the other over
    // mutual TLS through the other's front.
    void configure(Node& n, const Node& peer)
    {
        n.config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        const QString work = n.proc.workDir();
        const bool receiver = &n == &b;
        if (!receiver)
            useTestDatabase(n.config);
        // The receiver admits the offer against its quotas; the sender's task is seeded without the reservation a
        // finalize of its own would ask for.
        zulvas_test::setPeerNodeConfig(n.config,
                                       {n.id, peer.id, peer.frontPort, pki->sha256(peer.id),
                                        pki->certPath(QStringLiteral("ca")), pki->certPath(n.id), pki->keyPath(n.id),
                                        crl},
                                       work, clamd.socketPath(), kChunk, receiver);
        n.configPath = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << n.id.toStdString() << ": " << init.err.toStdString();
    }

    QString receiverDb() const { return b.config.value("dbPath").toString(); }

    // The receiver's file: a statement on it while its server runs (a busy answer is tried again).
    QVariant receiverSql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(receiverDb(), text, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return value;
    }

    // The sending tenant and alice, each row's id read back with RETURNING.
    void initSender()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        a.tenant = scalar(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                         "VALUES('corp-x', 'corp-x', 0, ?, ?) RETURNING id"),
                          {now, now})
                       .toLongLong();
        ASSERT_GT(a.tenant, 0);
        alice = scalar(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                      "updated_at) VALUES('corp-x', ?, 'alice', 'user', 0, ?, ?) RETURNING id"),
                       {a.tenant, now, now})
                    .toLongLong();
        ASSERT_GT(alice, 0);
    }

    void initReceiver()
    {
        TestSql conn(receiverDb());
        OrgSeeder seed(conn.db(), QByteArray("x"));
        b.tenant = seed.tenant(QStringLiteral("corp-x"));
        bob = seed.user(b.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    void start(Node& n)
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        ASSERT_TRUE(n.proc.waitForListening()) << n.proc.stop().err.right(4000).toStdString();
        n.front = std::make_unique<zulvas_test::NodeFrontProxy>();
        // The sender's front serves its chunks itself, as a node's front does.
        if (&n == &a)
            n.front->serveChunks(n.proc.dataRoot());
        ASSERT_TRUE(n.front->start(n.proc.port(), pki->certPath(QStringLiteral("ca")), pki->certPath(n.id),
                                   pki->keyPath(n.id), n.frontPort))
            << n.front->error().toStdString();
    }

    // A send of alice to bob@node-b with one file of `content`, handed to node-a's finalize worker as an uploaded
    // and approved task; seeded before node-a starts, so that its worker never sees the file half written. Its rows
    // are written on node-a's PostgreSQL database.
    void seedSend(const QByteArray& content)
    {
        const QString path = QDir(a.proc.workDir()).filePath(QStringLiteral("content.bin"));
        ASSERT_TRUE(zulvas_test::writeBytes(path, content));
        QSqlDatabase db = pg;
        const zulvas_test::SenderSql onPostgresql = [db](const QString& sql, const QVariantList& values) {
            QSqlQuery q(db);
            if (!q.prepare(sql))
                return q.lastError().text();
            for (const QVariant& v : values)
                q.addBindValue(v);
            return q.exec() ? QString() : q.lastError().text();
        };
        const zulvas_test::SeededTask seeded = zulvas_test::seedSendToBob(
            a.configPath, onPostgresql, a.tenant, path, QStringLiteral("leaves.bin"), kChunk);
        ASSERT_GT(seeded.taskPk, 0) << seeded.error;
        sendPk = seeded.taskPk;
        taskId = seeded.taskId;
    }

    QString receiveState()
    {
        return receiverSql(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code, '') || '|' || "
                                          "t.retry_count || '|' || COALESCE(d.worker_state, '') FROM task t LEFT "
                                          "JOIN xfer_diagnostic d ON d.task_pk = t.id AND d.file_pk IS NULL WHERE "
                                          "t.task_id = ?"),
                           {taskId})
            .toString();
    }
    QString sendState()
    {
        return scalar(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || "
                                     "COALESCE(d.worker_state,'') FROM task t LEFT JOIN xfer_diagnostic d ON "
                                     "d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                      {sendPk})
            .toString();
    }
    bool bothAcknowledged()
    {
        return receiverSql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ? AND status = 'F' AND "
                                          "xfer_ack_at > 0"),
                           {taskId})
                       .toInt() == 1 &&
               scalar(QStringLiteral("SELECT COUNT(*) FROM task WHERE id=? AND status='F' AND xfer_ack_at>0"),
                      {sendPk})
                       .toInt() == 1;
    }

    // For a failure's message: both servers' logs (they are stopped for it) and the end of PostgreSQL's, which
    // names the statement that failed first.
    std::string logs()
    {
        return "receive: " + receiveState().toStdString() + "\nsend: " + sendState().toStdString() +
               "\nnode-a:\n" + a.proc.stop().err.right(5000).toStdString() + "\nnode-b:\n" +
               b.proc.stop().err.right(3000).toStdString() + "\nPostgreSQL's log:\n" +
               cluster().serverLog().right(4000).toStdString();
    }

    // bob takes the received file through node-b's own front: its plain copy is prepared, then served by nginx.
    QByteArray bobDownloads(const QString& fileId)
    {
        TestSql conn(receiverDb());
        OrgSeeder seed(conn.db(), b.sessionPepper());
        const QString token = seed.tenantSession(bob, b.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        std::string failure;
        const QByteArray downloaded = zulvas_test::downloadTaskFileThroughFront(
            b.proc.port(), b.proc.dataRoot(), token, taskId, fileId,
            QDir(b.proc.workDir()).filePath(QStringLiteral("downloaded.bin")), &failure);
        EXPECT_TRUE(failure.empty()) << failure;
        return downloaded;
    }

    // alice's row of the send on node-a, as her own search of her sends answers it.
    QJsonObject aliceRow()
    {
        OrgSeeder seed(pg, a.sessionPepper());
        const QString token = seed.tenantSession(alice, a.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        const httptest::ApiReply listed =
            httptest::apiCall(a.proc.port(), "POST", "/api/v2/transfers/outbound-transfers/search",
                              compact({{"kw", taskId}}), token);
        EXPECT_EQ(listed.status, 200) << listed.raw;
        for (const QJsonValue& v : listed.body.value("data").toObject().value("rows").toArray())
            if (v.toObject().value("taskId").toString() == taskId)
                return v.toObject();
        ADD_FAILURE() << "no row of the task: " << listed.raw;
        return QJsonObject();
    }

    // The file is scanned whole, above the fixture's default stream length.
    zulvas_test::ClamdDaemon clamd{QStringList{QStringLiteral("StreamMaxLength 16M")}};
    std::unique_ptr<TestPki> pki;
    QString crl;
    Node a, b;
    qint64 alice = 0;
    qint64 bob = 0;
    QString taskId;
    qint64 sendPk = 0;
};

TEST_F(PeerSendOnPostgresql, AFileLeavesWholeForThePeerAndTheSendEndsDelivered)
{
    const QByteArray content = zulvas_test::patternBytes(4 * kChunk + 321, 3);
    start(b);
    seedSend(content);
    start(a);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return bothAcknowledged(); })) << logs();

    // One received task with its one file, every chunk pulled, the file finalized with the sender's digest.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QString chunks = QString::number((content.size() + kChunk - 1) / kChunk);
    EXPECT_EQ(receiverSql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ?"), {taskId}).toInt(), 1);
    const qint64 receivePk = receiverSql(QStringLiteral("SELECT id FROM task WHERE task_id = ?"), {taskId}).toLongLong();
    EXPECT_EQ(receiverSql(QStringLiteral("SELECT src_node || '|' || dst_user FROM task WHERE id = ?"), {receivePk})
                  .toString(),
              QStringLiteral("node-a|bob"));
    EXPECT_EQ(receiverSql(QStringLiteral("SELECT COUNT(*) || '|' || MAX(chunk_fin_cnt) || '|' || MAX(chunk_cnt) || "
                                         "'|' || MAX(sha256_server) || '|' || MAX(status) FROM task_file WHERE "
                                         "task_pk = ?"),
                          {receivePk})
                  .toString(),
              QStringLiteral("1|%1|%1|%2|F").arg(chunks, digest));
    EXPECT_EQ(receiveState(), QStringLiteral("F||0|ack_finished"));

    // bob downloads it there byte for byte.
    const QString fileId =
        receiverSql(QStringLiteral("SELECT file_id FROM task_file WHERE task_pk = ?"), {receivePk}).toString();
    const QByteArray downloaded = bobDownloads(fileId);
    EXPECT_EQ(downloaded.size(), content.size());
    EXPECT_TRUE(downloaded == content) << "the downloaded bytes differ from the original";

    // The sender's row on PostgreSQL: delivered, with nothing of an error.
    const QJsonObject row = aliceRow();
    const std::string rowText = compact(row);
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("F")) << rowText;
    EXPECT_EQ(row.value("errorCode").toString(), QString()) << rowText;
    EXPECT_EQ(row.value("failureReason").toString(), QString()) << rowText;
    EXPECT_FALSE(row.contains("waitReason")) << rowText;
    EXPECT_EQ(row.value("diagnostic").toObject().value("workerState").toString(), QStringLiteral("ack_finished"))
        << rowText;
    EXPECT_EQ(row.value("diagnostic").toObject().value("lastErrorCode").toString(), QString()) << rowText;
    EXPECT_EQ(sendState(), QStringLiteral("F||ack_finished"));
    // Nothing on the sender's road failed on its way (a failure tried again would still end delivered).
    EXPECT_EQ(scalar(QStringLiteral("SELECT retry_count FROM task WHERE id=?"), {sendPk}).toInt(), 0)
        << logs();
}

}  // namespace

}  // namespace peer_send_on_postgresql_test
