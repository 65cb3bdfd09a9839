// Two real servers exchanging a file, one of them on a throw-away PostgreSQL database and the other on its SQLite
// file: node-a offers a finalized send of alice to bob@node-b over mutual TLS through both nginx node fronts; node-b
// takes the offer, pulls every chunk from node-a's front, finalizes the received file and acknowledges; node-a
// finishes its send. The fixture makes both nodes, their tenant "corp-x" and users, the seeded send, and reads both
// sides' rows, whichever engine each runs on.
#pragma once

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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>

#include <memory>
#include <string>

namespace zulvas_test {

// Which of the two nodes runs on PostgreSQL.
enum class PeerOnPostgresql { Sender, Receiver };

template <PeerOnPostgresql kOnPostgresql>
class PeerPairOnPostgresql : public PostgresFixture<> {
protected:
    static constexpr qint64 kChunk = 1048576;

    struct Node {
        QString id;
        ServerProcess proc;
        QString configPath;
        QJsonObject config;
        quint16 frontPort = 0;
        std::unique_ptr<NodeFrontProxy> front;
        bool postgresql = false;
        qint64 tenant = 0;

        QByteArray sessionPepper() const
        {
            return config.value("auth").toObject().value("sessionPepper").toString().toUtf8();
        }
        QString dbPath() const { return config.value("dbPath").toString(); }
    };

    static std::string compact(const QJsonObject& o)
    {
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    }

    void SetUp() override
    {
        PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        httptest::ensureQtApp();
        if (NodeFrontProxy::binary().isEmpty())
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
        a.postgresql = kOnPostgresql == PeerOnPostgresql::Sender;
        b.postgresql = kOnPostgresql == PeerOnPostgresql::Receiver;
        a.frontPort = pickFreePort();
        b.frontPort = pickFreePort();
        configure(a, b);
        configure(b, a);
        if (HasFatalFailure())
            return;
        a.tenant = addTenant(a);
        alice = addUser(a, a.tenant, QStringLiteral("alice"));
        b.tenant = addTenant(b);
        bob = addUser(b, b.tenant, QStringLiteral("bob"));
        ASSERT_TRUE(a.tenant > 0 && alice > 0 && b.tenant > 0 && bob > 0);
    }

    void TearDown() override
    {
        for (Node* n : {&a, &b}) {
            n->front.reset();
            if (n->proc.isRunning())
                n->proc.stop();
        }
        PostgresFixture<>::TearDown();
    }

    // One node on the test's PostgreSQL database, the other on its SQLite file. Each trusts the other over mutual
    // TLS through the other's front.
    void configure(Node& n, const Node& peer)
    {
        n.config = minimalValidConfig(n.proc.dataRoot());
        const QString work = n.proc.workDir();
        const bool receiver = &n == &b;
        if (n.postgresql)
            useTestDatabase(n.config);
        // The receiver admits the offer against its quotas; the sender's task is seeded without the reservation a
        // finalize of its own would ask for.
        setPeerNodeConfig(n.config,
                          {n.id, peer.id, peer.frontPort, pki->sha256(peer.id), pki->certPath(QStringLiteral("ca")),
                           pki->certPath(n.id), pki->keyPath(n.id), crl},
                          work, clamd.socketPath(), kChunk, receiver);
        n.configPath = writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << n.id.toStdString() << ": " << init.err.toStdString();
    }

    // One statement on the node's database while its server runs (on SQLite a busy answer is tried again): the
    // first column of its first row. A statement that fails fails the test.
    QVariant sql(const Node& n, const QString& text, const QVariantList& values = {})
    {
        if (n.postgresql)
            return scalar(text, values);
        QString err;
        const QVariant value = execWhileBusy(n.dbPath(), text, values, &err);
        EXPECT_TRUE(err.isEmpty()) << n.id.toStdString() << ": " << err.toStdString();
        return value;
    }

    qint64 addTenant(const Node& n)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return sql(n,
                   QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES('corp-x', 'corp-x', 0, ?, ?) RETURNING id"),
                   {now, now})
            .toLongLong();
    }
    qint64 addUser(const Node& n, qint64 tenant, const QString& username)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return sql(n,
                   QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                  "updated_at) VALUES('corp-x', ?, ?, 'user', 0, ?, ?) RETURNING id"),
                   {tenant, username, now, now})
            .toLongLong();
    }

    // A session of the node's user: its bearer token.
    QString session(const Node& n, qint64 user)
    {
        std::unique_ptr<TestSql> file;
        QSqlDatabase db = pg;
        if (!n.postgresql) {
            file = std::make_unique<TestSql>(n.dbPath());
            db = file->db();
        }
        OrgSeeder seed(db, n.sessionPepper());
        const QString token = seed.tenantSession(user, n.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return token;
    }

    // `limitRate` paces the sender's chunks (nginx's notation), so that a test can act in the middle of a pull.
    void start(Node& n, const QString& limitRate = QString())
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        ASSERT_TRUE(n.proc.waitForListening()) << n.proc.stop().err.right(4000).toStdString();
        n.front = std::make_unique<NodeFrontProxy>();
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
        ASSERT_TRUE(writeBytes(path, content));
        const SenderSql onSender = [this](const QString& text, const QVariantList& values) {
            if (!a.postgresql) {
                QString err;
                execWhileBusy(a.dbPath(), text, values, &err);
                return err;
            }
            QSqlQuery q(pg);
            if (!q.prepare(text))
                return q.lastError().text();
            for (const QVariant& v : values)
                q.addBindValue(v);
            return q.exec() ? QString() : q.lastError().text();
        };
        const SeededTask seeded =
            seedSendToBob(a.configPath, onSender, a.tenant, path, QStringLiteral("arrives.bin"), kChunk);
        ASSERT_GT(seeded.taskPk, 0) << seeded.error;
        sendPk = seeded.taskPk;
        taskId = seeded.taskId;
    }

    QString receiveState()
    {
        return sql(b, QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code, '') || '|' || t.retry_count "
                                     "|| '|' || COALESCE(d.worker_state, '') FROM task t LEFT JOIN xfer_diagnostic d "
                                     "ON d.task_pk = t.id AND d.file_pk IS NULL WHERE t.task_id = ?"),
                   {taskId})
            .toString();
    }
    QString sendState()
    {
        return sql(a, QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || "
                                     "COALESCE(d.worker_state,'') FROM task t LEFT JOIN xfer_diagnostic d ON "
                                     "d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                   {sendPk})
            .toString();
    }
    bool bothAcknowledged()
    {
        return sql(b, QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ? AND status = 'F' AND "
                                     "xfer_ack_at > 0"),
                   {taskId})
                       .toInt() == 1 &&
               sql(a, QStringLiteral("SELECT COUNT(*) FROM task WHERE id=? AND status='F' AND xfer_ack_at>0"),
                   {sendPk})
                       .toInt() == 1;
    }

    // For a failure's message: both servers' logs (they are stopped for it) and the end of PostgreSQL's, which
    // names the statement that failed first.
    std::string logs()
    {
        return "receive: " + receiveState().toStdString() + "\nsend: " + sendState().toStdString() +
               "\nnode-a:\n" + a.proc.stop().err.right(a.postgresql ? 5000 : 3000).toStdString() + "\nnode-b:\n" +
               b.proc.stop().err.right(b.postgresql ? 5000 : 3000).toStdString() + "\nPostgreSQL's log:\n" +
               cluster().serverLog().right(4000).toStdString();
    }

    // bob takes the received file through node-b's own front: its plain copy is prepared, then served by nginx.
    QByteArray bobDownloads(const QString& fileId)
    {
        const QString token = session(b, bob);
        std::string failure;
        const QByteArray downloaded = downloadTaskFileThroughFront(
            b.proc.port(), b.proc.dataRoot(), token, taskId, fileId,
            QDir(b.proc.workDir()).filePath(QStringLiteral("downloaded.bin")), &failure);
        EXPECT_TRUE(failure.empty()) << failure;
        return downloaded;
    }

    // alice's row of the send on node-a, as her search of her sends answers it.
    QJsonObject aliceRow()
    {
        const QString token = session(a, alice);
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
        EXPECT_EQ(sql(b, QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id = ?"), {taskId}).toInt(), 1);
        const qint64 receivePk = sql(b, QStringLiteral("SELECT id FROM task WHERE task_id = ?"), {taskId}).toLongLong();
        EXPECT_EQ(sql(b, QStringLiteral("SELECT src_node || '|' || dst_user FROM task WHERE id = ?"), {receivePk})
                      .toString(),
                  QStringLiteral("node-a|bob"));
        EXPECT_EQ(sql(b,
                      QStringLiteral("SELECT COUNT(*) || '|' || MAX(chunk_fin_cnt) || '|' || MAX(chunk_cnt) || "
                                     "'|' || MAX(sha256_server) || '|' || MAX(status) FROM task_file WHERE "
                                     "task_pk = ?"),
                      {receivePk})
                      .toString(),
                  QStringLiteral("1|%1|%1|%2|F").arg(chunks, digest));
        EXPECT_EQ(sql(b,
                      QStringLiteral("SELECT status FROM task_security_processing WHERE task_pk = ? AND "
                                     "step_key = 'transfer'"),
                      {receivePk})
                      .toString(),
                  QStringLiteral("done"));
        EXPECT_EQ(receiveState(), QStringLiteral("F||0|ack_finished"));

        const QString fileId =
            sql(b, QStringLiteral("SELECT file_id FROM task_file WHERE task_pk = ?"), {receivePk}).toString();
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

    // Both nodes started around a seeded send of `content`, which ends acknowledged on both and arrived whole.
    void sendAndExpectArrivedWhole(const QByteArray& content)
    {
        start(b);
        seedSend(content);
        start(a);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitUntil([&] { return bothAcknowledged(); })) << logs();
        expectArrivedWhole(content);
    }

    // The file is scanned whole, above the fixture's default stream length.
    ClamdDaemon clamd{QStringList{QStringLiteral("StreamMaxLength 16M")}};
    std::unique_ptr<TestPki> pki;
    QString crl;
    Node a, b;
    qint64 alice = 0;
    qint64 bob = 0;
    QString taskId;
    qint64 sendPk = 0;
};

}  // namespace zulvas_test
