// A file arriving from a peer node at a node whose database is PostgreSQL: node-a (SQLite) offers a finalized send
// of alice to bob@node-b over mutual TLS through both nginx node fronts; node-b, on a throw-away cluster, takes the
// offer, pulls every chunk from node-a's front, finalizes the received file and acknowledges; node-a finishes its
// send. bob downloads the file from node-b byte for byte, and alice's row of the send ends delivered, without error.
// node-b is also killed in the middle of its pull and started again.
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

#include <memory>
#include <string>

#include <signal.h>

namespace peer_receive_on_postgresql_test {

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

class PeerReceiveOnPostgresql : public zulvas_test::PostgresFixture<> {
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

    // node-a keeps its SQLite file; node-b runs on the test's PostgreSQL database. Each trusts the other over
    // mutual TLS through the other's front.
    void configure(Node& n, const Node& peer)
    {
        n.config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        const QString work = n.proc.workDir();
        const bool receiver = &n == &b;
        if (receiver)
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

    QString senderDb() const { return a.config.value("dbPath").toString(); }

    // The sender's file: a statement on it while its server runs (a busy answer is tried again).
    QVariant senderSql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(senderDb(), text, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return value;
    }

    void initSender()
    {
        TestSql conn(senderDb());
        OrgSeeder seed(conn.db(), QByteArray("x"));
        a.tenant = seed.tenant(QStringLiteral("corp-x"));
        seed.user(a.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // The receiving tenant and its users, each row's id read back with RETURNING.
    void initReceiver()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        b.tenant = scalar(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                         "VALUES('corp-x', 'corp-x', 0, ?, ?) RETURNING id"),
                          {now, now})
                       .toLongLong();
        ASSERT_GT(b.tenant, 0);
        bob = scalar(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                    "updated_at) VALUES('corp-x', ?, 'bob', 'user', 0, ?, ?) RETURNING id"),
                     {b.tenant, now, now})
                  .toLongLong();
        ASSERT_GT(bob, 0);
    }

    // `limitRate` paces the sender's chunks (nginx's notation), so that a test can act in the middle of a pull.
    void start(Node& n, const QString& limitRate = QString())
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        ASSERT_TRUE(n.proc.waitForListening()) << n.proc.stop().err.right(4000).toStdString();
        n.front = std::make_unique<zulvas_test::NodeFrontProxy>();
        // The sender's front serves its chunks itself, as a node's front does.
        if (&n == &a)
            n.front->serveChunks(n.proc.dataRoot(), limitRate);
        ASSERT_TRUE(n.front->start(n.proc.port(), pki->certPath(QStringLiteral("ca")), pki->certPath(n.id),
                                   pki->keyPath(n.id), n.frontPort))
            << n.front->error().toStdString();
    }

    // A send of alice to bob@node-b with one file of `content`, handed to node-a's finalize worker as an uploaded
    // and approved task; seeded before node-a starts, so that its worker never sees the file half written.
    void seedSend(const QByteArray& content)
    {
        const QString path = QDir(a.proc.workDir()).filePath(QStringLiteral("content.bin"));
        ASSERT_TRUE(zulvas_test::writeBytes(path, content));
        const zulvas_test::SeededTask seeded = zulvas_test::seedSendToBob(
            a.configPath, senderDb(), a.tenant, path, QStringLiteral("arrives.bin"), kChunk);
        ASSERT_GT(seeded.taskPk, 0) << seeded.error;
        sendPk = seeded.taskPk;
        taskId = seeded.taskId;
    }

    QString receiveState()
    {
        return scalar(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code, '') || '|' || t.retry_count "
                                     "|| '|' || COALESCE(d.worker_state, '') FROM task t LEFT JOIN xfer_diagnostic d "
                                     "ON d.task_pk = t.id AND d.file_pk IS NULL WHERE t.task_id = ?"),
                      {taskId})
            .toString();
    }
    QString sendState()
    {
        return senderSql(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || "
                                        "COALESCE(d.worker_state,'') FROM task t LEFT JOIN xfer_diagnostic d ON "
                                        "d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                         {sendPk})
            .toString();
    }
    bool bothAcknowledged()
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ? AND status = 'F' AND "
                                     "xfer_ack_at > 0"),
                      {taskId})
                       .toInt() == 1 &&
               senderSql(QStringLiteral("SELECT COUNT(*) FROM task WHERE id=? AND status='F' AND xfer_ack_at>0"),
                         {sendPk})
                       .toInt() == 1;
    }

    // For a failure's message: both servers' logs (they are stopped for it) and the end of PostgreSQL's, which
    // names the statement that failed first.
    std::string logs()
    {
        return "receive: " + receiveState().toStdString() + "\nsend: " + sendState().toStdString() +
               "\nnode-a:\n" + a.proc.stop().err.right(3000).toStdString() + "\nnode-b:\n" +
               b.proc.stop().err.right(5000).toStdString() + "\nPostgreSQL's log:\n" +
               cluster().serverLog().right(4000).toStdString();
    }

    // bob takes the received file through node-b's own front: its plain copy is prepared, then served by nginx.
    QByteArray bobDownloads(const QString& fileId)
    {
        OrgSeeder seed(pg, b.sessionPepper());
        const QString token = seed.tenantSession(bob, b.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        std::string failure;
        const QByteArray downloaded = zulvas_test::downloadTaskFileThroughFront(
            b.proc.port(), b.proc.dataRoot(), token, taskId, fileId,
            QDir(b.proc.workDir()).filePath(QStringLiteral("downloaded.bin")), &failure);
        EXPECT_TRUE(failure.empty()) << failure;
        return downloaded;
    }

    // alice's row of the send on node-a.
    QJsonObject aliceRow()
    {
        TestSql conn(senderDb());
        OrgSeeder seed(conn.db(), a.sessionPepper());
        const qint64 alice =
            senderSql(QStringLiteral("SELECT id FROM app_user WHERE username='alice' AND tenant_id=?"), {a.tenant})
                .toLongLong();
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

    // One received task with its one file of `content`, every chunk pulled and the file finalized with the
    // sender's digest; bob downloads it byte for byte, and alice's row of the send ends delivered without error.
    void expectArrivedWhole(const QByteArray& content)
    {
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        const QString chunks = QString::number((content.size() + kChunk - 1) / kChunk);
        // One received task with its one file, every chunk pulled, the file finalized with the sender's digest.
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ?"), {taskId}).toInt(), 1);
        const qint64 receivePk =
            scalar(QStringLiteral("SELECT id FROM task WHERE task_id = ?"), {taskId}).toLongLong();
        EXPECT_EQ(scalar(QStringLiteral("SELECT src_node || '|' || dst_user FROM task WHERE id = ?"), {receivePk})
                      .toString(),
                  QStringLiteral("node-a|bob"));
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) || '|' || MAX(chunk_fin_cnt) || '|' || MAX(chunk_cnt) || "
                                        "'|' || MAX(sha256_server) || '|' || MAX(status) FROM task_file WHERE "
                                        "task_pk = ?"),
                         {receivePk})
                      .toString(),
                  QStringLiteral("1|%1|%1|%2|F").arg(chunks, digest));
        EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM task_security_processing WHERE task_pk = ? AND "
                                        "step_key = 'transfer'"),
                         {receivePk})
                      .toString(),
                  QStringLiteral("done"));
        EXPECT_EQ(receiveState(), QStringLiteral("F||0|ack_finished"));

        const QString fileId =
            scalar(QStringLiteral("SELECT file_id FROM task_file WHERE task_pk = ?"), {receivePk}).toString();
        const QByteArray downloaded = bobDownloads(fileId);
        EXPECT_EQ(downloaded.size(), content.size());
        EXPECT_TRUE(downloaded == content) << "the downloaded bytes differ from the original";

        // The sender's row: delivered, with nothing of an error.
        const QJsonObject row = aliceRow();
        const std::string rowText = compact(row);
        EXPECT_EQ(row.value("status").toString(), QStringLiteral("F")) << rowText;
        EXPECT_EQ(row.value("errorCode").toString(), QString()) << rowText;
        EXPECT_EQ(row.value("failureReason").toString(), QString()) << rowText;
        EXPECT_FALSE(row.contains("waitReason")) << rowText;
        EXPECT_EQ(row.value("diagnostic").toObject().value("workerState").toString(),
                  QStringLiteral("ack_finished"))
            << rowText;
        EXPECT_EQ(row.value("diagnostic").toObject().value("lastErrorCode").toString(), QString()) << rowText;
        EXPECT_EQ(sendState(), QStringLiteral("F||ack_finished"));
    }

    // The file is scanned whole, above the fixture's default stream length.
    zulvas_test::ClamdDaemon clamd{QStringList{QStringLiteral("StreamMaxLength 16M")}};
    std::unique_ptr<TestPki> pki;
    QString crl;
    Node a, b;
    qint64 bob = 0;
    QString taskId;
    qint64 sendPk = 0;
};

TEST_F(PeerReceiveOnPostgresql, AFileFromAPeerArrivesWholeAndTheSendEndsDelivered)
{
    const QByteArray content = zulvas_test::patternBytes(3 * kChunk + 777, 1);
    start(b);
    seedSend(content);
    start(a);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return bothAcknowledged(); })) << logs();
    expectArrivedWhole(content);
    // Every step of the received file's finalize went through, its archive step too (which a received file skips).
    const ProcessResult receiver = b.proc.stop();
    EXPECT_EQ(receiver.stderrCount("archive finalize trigger failed"), 0) << receiver.err.right(4000).toStdString();
}

// The receiving server is killed in the middle of its pull, its PostgreSQL sessions cut with it, and started again on
// the same database: the claim its dead process held on the file is let go at the start, and the pull goes on to the
// whole file.
TEST_F(PeerReceiveOnPostgresql, AReceiverKilledInThePullGoesOnAfterItsRestart)
{
    const QByteArray content = zulvas_test::patternBytes(12 * kChunk + 99, 2);
    start(b);
    seedSend(content);
    start(a, QStringLiteral("2m"));
    if (HasFatalFailure())
        return;
    const auto pulled = [&] {
        return scalar(QStringLiteral("SELECT COALESCE(MAX(f.chunk_fin_cnt), 0) FROM task t JOIN task_file f ON "
                                     "f.task_pk = t.id WHERE t.task_id = ?"),
                      {taskId})
            .toLongLong();
    };
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 2; })) << logs();

    ASSERT_EQ(::kill(pid_t(b.proc.processId()), SIGKILL), 0);
    EXPECT_TRUE(b.proc.stop().crashed);
    b.front.reset();
    ASSERT_LT(pulled(), 13) << "the pull ended before the kill";
    // The dead process's claim on the file, far from its end.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic d JOIN task t ON t.id = d.task_pk WHERE "
                                    "t.task_id = ? AND d.file_pk IS NOT NULL AND d.claim_expires_at > ?"),
                     {taskId, QDateTime::currentSecsSinceEpoch() + 60})
                  .toInt(),
              1)
        << receiveState().toStdString();

    start(b);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return bothAcknowledged(); })) << logs();
    expectArrivedWhole(content);
    const ProcessResult restarted = b.proc.stop();
    EXPECT_EQ(restarted.stderrCount("released claims of ended processes"), 1)
        << restarted.err.right(4000).toStdString();
}

}  // namespace

}  // namespace peer_receive_on_postgresql_test
