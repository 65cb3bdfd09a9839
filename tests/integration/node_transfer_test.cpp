// A file travels between two real servers, each behind its nginx node front, with the per-run authority: node-a
// offers a finalized send task to bob@node-b, node-b pulls every chunk from node-a's front (which serves them
// itself after the server's node-transfer sub-request), finalizes the file and acknowledges, and node-a finishes
// its send task. The sending server is killed in the middle and started again on the same database; node-b pins
// another certificate for node-a; node-b's revocation list names node-a for a while; node-b's tenant has no room
// for the task when it is first offered.
#include "support/clamd_fixture.h"
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/peer_nodes.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>

#include <signal.h>

namespace node_transfer_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;
using zulvas_test::waitUntil;

// One MiB, used for both nodes' configuration, for the seeded task and for the content sizes, so
// the expected chunk counts follow from it: 24 * kChunk + 4321 bytes are 24 full chunks and one of
// 4321 bytes, 25 in all.
constexpr qint64 kChunk = 1048576;

// Only the last 4000 characters of stderr, since a server's log can be long and its end tells why
// it stopped.
std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.right(4000).toStdString();
}

// Repeatable content in which chunks differ. The product alone would repeat every 256 bytes and
// make all full chunks equal. The quotient adds a step every 4093 bytes, and as 1048576 = 256 *
// 4093 + 768, the steps fall 768 bytes earlier in each following chunk. A chunk stored in the
// wrong place therefore changes the digest.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

// One side of the transfer: the server process, the nginx front before it and the paths both work
// with. The front is declared after the process and so is destroyed before it.
struct Node {
    QString id;
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    QString crlPath;
    QJsonObject config;
    // Chosen before the front exists, because the peer's configuration has to name it, and kept
    // when a front is taken down and started again, so that the peer finds it at the same place.
    quint16 frontPort = 0;
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    // The tenant's row id in this node's own database. The two databases are seeded separately, so
    // an id belongs to one node only.
    qint64 tenant = 0;

    // The running server writes the same database: a busy answer is tried again, any other failure reported.
    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        // Runs in functions that return a value, where ASSERT cannot be used. The failure is
        // recorded with ADD_FAILURE and the call still returns, so a caller polling in waitUntil
        // goes on and the test ends as failed.
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }
};

// Two complete nodes on the loopback address. The order for each is configure, initDb, start,
// startFront; startBoth does this for both, and the storage test does it by hand because it has to
// change node-b's database before the first start. Tests then watch progress by reading the two
// databases directly and disturb one side by killing a server, dropping a front or replacing a
// file.
class NodeTransfer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        // A skip in SetUp leaves out the test body, but TearDown still runs and therefore has to
        // cope with nodes that were never started.
        if (zulvas_test::NodeFrontProxy::binary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(a.proc.isValid() && b.proc.isValid());
        ASSERT_TRUE(clamd.start()) << clamd.failure().toStdString();
        pki = std::make_unique<TestPki>(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
        // The certificates carry the node name and two loopback addresses, so a connection by
        // address also passes the name check. What distinguishes node-a from node-a2 for a peer is
        // then the name and the fingerprint, not the authority.
        const auto issue = [&](const char* name, const char* cn) {
            const QString n = QString::fromLatin1(cn);
            return pki->issue(
                QString::fromLatin1(name), n,
                {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")},
                TestPki::Key::Ec);
        };
        ASSERT_TRUE(pki->ok() && issue("node-a", "node-a") && issue("node-b", "node-b") && issue("node-a2", "node-a2"))
            << pki->error().toStdString();
        // The order matters: the clean list has to be written before node-a is revoked, the other
        // one after it. Both come from the same authority, so tests can exchange one for the other
        // while a server runs.
        cleanCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        ASSERT_TRUE(pki->revoke(QStringLiteral("node-a")));
        revokedCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("revoked-a.crl"));
        ASSERT_FALSE(cleanCrl.isEmpty() || revokedCrl.isEmpty()) << pki->error().toStdString();
        a.id = QStringLiteral("node-a");
        b.id = QStringLiteral("node-b");
        // Both ports are needed before either node is configured, since each configuration
        // contains the other's port.
        a.frontPort = zulvas_test::pickFreePort();
        b.frontPort = zulvas_test::pickFreePort();
    }

    void TearDown() override
    {
        for (Node* n : {&a, &b}) {
            // The front goes before the server it relays to. Either may already be gone: resetting
            // an empty pointer does nothing, and a stopped process is not stopped twice.
            n->front.reset();
            if (n->proc.isRunning())
                n->proc.stop();
        }
    }

    // Writes the node's configuration; `pinnedCert` is the certificate whose fingerprint it pins for its peer.
    void configure(Node& n, Node& peer, const QString& pinnedCert)
    {
        n.config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        const QString work = n.proc.workDir();
        n.crlPath = QDir(work).filePath(QStringLiteral("crl.pem"));
        // Each node gets its own copy of the list, so swapCrl changes what one node sees and
        // leaves the other alone. A copy that is already in place is kept.
        if (!QFileInfo::exists(n.crlPath)) {
            ASSERT_TRUE(QFile::copy(cleanCrl, n.crlPath));
        }
        // The receiver refuses transfers without admission; the sender's task here was seeded without the
        // reservation its finalize would ask for, so admission stays off there.
        zulvas_test::setPeerNodeConfig(n.config,
                                       {n.id, peer.id, peer.frontPort, pki->sha256(pinnedCert),
                                        pki->certPath(QStringLiteral("ca")), pki->certPath(n.id), pki->keyPath(n.id),
                                        n.crlPath},
                                       work, clamd.socketPath(), kChunk, n.id == QLatin1String("node-b"));
        // The path is read back from the finished configuration, so the tests open the same
        // database file as the server.
        n.dbPath = n.config.value("dbPath").toString();
        n.configPath = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
    }

    // One configuration value changed after configure().
    void retune(Node& n, const char* key, const QJsonValue& value)
    {
        // Changes the stored configuration and writes the file again. It has to come between
        // configure, which builds the configuration anew, and the start of the server; startBoth
        // calls its tune function at that point.
        zulvas_test::setConfigValue(n.config, QString::fromLatin1(key), value);
        n.configPath = zulvas_test::writeConfigJson(n.configPath, n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
    }

    // Creates the database with the server's own --init-db and adds the same tenant and users on
    // both nodes, since the sending side names bob and the receiving side has to find him.
    void initDb(Node& n)
    {
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        TestSql conn(n.dbPath);
        // Only a tenant and users are seeded here, no session, so a placeholder stands for the
        // pepper. The functions that make sessions pass the configured one.
        OrgSeeder seed(conn.db(), QByteArray("x"));
        n.tenant = seed.tenant(QStringLiteral("corp-x"));
        seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
        seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // An ASSERT in a helper returns from the helper only, not from the test. That is why the tests
    // ask HasFatalFailure() after calling it and leave by themselves.
    void start(Node& n)
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        ASSERT_TRUE(n.proc.waitForListening()) << describe(n.proc.stop());
    }

    // node-a's front serves its chunks itself, paced so that a test can act in the middle of a transfer.
    void startFront(Node& n, const QString& limitRate = QString())
    {
        // Makes a new front each time, so it also serves to bring one back after front.reset().
        // The listening port is the node's fixed frontPort.
        n.front = std::make_unique<zulvas_test::NodeFrontProxy>();
        // Only node-a sends in these tests, so only its front is given the data root to serve
        // chunks from. An empty rate, the default, is passed on as it is.
        if (n.id == QLatin1String("node-a"))
            n.front->serveChunks(n.proc.dataRoot(), limitRate);
        ASSERT_TRUE(n.front->start(n.proc.port(), pki->certPath(QStringLiteral("ca")), pki->certPath(n.id),
                                   pki->keyPath(n.id), n.frontPort))
            << n.front->error().toStdString();
    }

    // node-b up behind its front, pinning `pinForA` for node-a; node-a's database made, its task seeded before it
    // starts (a running finalize worker would take the file while its chunks are still being written).
    void startBoth(const QByteArray& content, const QString& pinForA, const QString& limitRate,
                   const std::function<void()>& tune = {})
    {
        // Both configurations are written first, then tuned, then the databases made. node-a
        // always pins node-b's real certificate here; a test chooses only what node-b pins for
        // node-a.
        configure(a, b, QStringLiteral("node-b"));
        configure(b, a, pinForA);
        if (tune)
            tune();
        initDb(a);
        initDb(b);
        // node-b is up with its front before node-a starts, so node-a's first offer already finds
        // somebody to answer it.
        start(b);
        startFront(b);
        // Without a tenant and users the seeding below would only add misleading failures, so the
        // helper stops here and leaves the rest to the caller's own check.
        if (HasFatalFailure())
            return;
        sendPk = seedSend(content);
        start(a);
        startFront(a, limitRate);
    }

    // A send task of alice to bob@node-b with one finalized-to-be file of `content`, handed to node-a's finalize
    // worker as an uploaded and approved task.
    qint64 seedSend(const QByteArray& content)
    {
        const QString path = QDir(a.proc.workDir()).filePath(QStringLiteral("content.bin"));
        {
            // The inner block closes the file, and so flushes it, before the seeding reads it by
            // its path.
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        }
        const zulvas_test::SeededTask seeded =
            zulvas_test::seedSendToBob(a.configPath, a.dbPath, a.tenant, path, QStringLiteral("big.bin"), kChunk);
        EXPECT_GT(seeded.taskPk, 0) << seeded.error;
        // The task id is the one name that both nodes know the task by. Queries on node-b look it
        // up by this id, while queries on node-a can use the returned row id.
        taskId = seeded.taskId;
        return seeded.taskPk;
    }

    // A snapshot as status|error|retries|chunks, for example "E|chunk_pull_http_0|2|5". COALESCE
    // is needed because joining a NULL with || would make the whole text NULL. Before node-b has
    // accepted the offer there is no row, and the result is empty.
    QString receiveState()
    {
        return b
            .sql(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || t.retry_count || "
                                "'|' || f.chunk_fin_cnt FROM task t JOIN task_file f ON f.task_pk=t.id WHERE "
                                "t.task_id=?"),
                 {taskId})
            .toString();
    }
    // MAX over no rows still yields one row, with NULL, which COALESCE turns into 0. The function
    // can therefore be polled before the task exists on node-b.
    qint64 pulled()
    {
        return b
            .sql(QStringLiteral("SELECT COALESCE(MAX(f.chunk_fin_cnt),0) FROM task t JOIN task_file f ON "
                                "f.task_pk=t.id WHERE t.task_id=?"),
                 {taskId})
            .toLongLong();
    }
    // Both conditions are required: status F alone does not show that the acknowledgement has been
    // recorded. A NULL in xfer_ack_at fails the comparison and counts as not yet.
    bool receiveAcknowledged()
    {
        return b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=? AND status='F' AND xfer_ack_at>0"),
                     {taskId})
                   .toInt() == 1;
    }
    // The sender's half of the same question, by row id. A test is finished when both hold, since
    // each node records the acknowledgement in its own database.
    bool sendAcknowledged(qint64 taskPk)
    {
        return a.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE id=? AND status='F' AND xfer_ack_at>0"), {taskPk})
                   .toInt() == 1;
    }
    // The folder on node-b where the pulled chunks lie: grouped by the sending node, then by
    // node-b's own tenant id, then by task and file. The file id is looked up on node-b, so the
    // task must already exist there.
    QString chunkDir()
    {
        const QString fileId = b.sql(QStringLiteral("SELECT f.file_id FROM task t JOIN task_file f ON f.task_pk=t.id "
                                                    "WHERE t.task_id=?"),
                                     {taskId})
                                   .toString();
        return QStringLiteral("%1/task/node-a/tenant-%2/%3/%4/chunk")
            .arg(b.proc.dataRoot())
            .arg(b.tenant)
            .arg(taskId, fileId);
    }
    // Replaces the list in one step: rename puts the new file in place of the old, so the running
    // server reads either the whole old list or the whole new one. The copy goes to a second name
    // first, and a leftover of that name is removed because QFile::copy does not overwrite. The C
    // function is used since QFile::rename refuses an existing target.
    void swapCrl(Node& n, const QString& source)
    {
        QFile::remove(n.crlPath + QStringLiteral(".new"));
        ASSERT_TRUE(QFile::copy(source, n.crlPath + QStringLiteral(".new")));
        ASSERT_EQ(::rename(QFile::encodeName(n.crlPath + QStringLiteral(".new")).constData(),
                           QFile::encodeName(n.crlPath).constData()),
                  0);
    }
    // A session of bob on node-b.
    QString bobToken()
    {
        // One session is kept for the test. Later calls return it and do not touch the database.
        if (!bobSession.isEmpty())
            return bobSession;
        TestSql conn(b.dbPath);
        // The session has to be made with the pepper from the configuration the server runs with,
        // so that the server can match the token.
        OrgSeeder seed(conn.db(), b.config.value("auth").toObject().value("sessionPepper").toString().toUtf8());
        const qint64 bob =
            b.sql(QStringLiteral("SELECT id FROM app_user WHERE username='bob' AND tenant_id=?"), {b.tenant})
                .toLongLong();
        bobSession = seed.tenantSession(bob, b.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return bobSession;
    }

    // A session of alice, the sender, on node-a.
    QString aliceToken()
    {
        // Adds a new session at each call, without keeping it; a test that asks several times as
        // alice holds on to the token.
        TestSql conn(a.dbPath);
        OrgSeeder seed(conn.db(), a.config.value("auth").toObject().value("sessionPepper").toString().toUtf8());
        const qint64 alice =
            a.sql(QStringLiteral("SELECT id FROM app_user WHERE username='alice' AND tenant_id=?"), {a.tenant})
                .toLongLong();
        const QString token = seed.tenantSession(alice, a.tenant, QStringLiteral("corp-x"));
        EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        return token;
    }
    // A snapshot as status|error|worker state, for example "F||ack_finished". The row with no
    // file_pk is the task's own diagnostic row, as opposed to a file's. The LEFT JOIN keeps the
    // task visible while it has no such row yet.
    QString sendState()
    {
        return a.sql(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || "
                                    "COALESCE(d.worker_state,'') FROM task t LEFT JOIN xfer_diagnostic d ON "
                                    "d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                     {sendPk})
            .toString();
    }
    // The same worker state on node-b. Here a missing task or a missing diagnostic row gives an
    // empty string, which a polling test takes as not yet.
    QString receiveRowState()
    {
        return b.sql(QStringLiteral("SELECT d.worker_state FROM task t JOIN xfer_diagnostic d ON d.task_pk=t.id AND "
                                    "d.file_pk IS NULL WHERE t.task_id=?"),
                     {taskId})
            .toString();
    }

    // bob takes the received file through node-b's own front: its plain copy is prepared, then served by nginx;
    // the bytes he gets are the original ones.
    void expectBobDownloads(qint64 receivePk, const QByteArray& content)
    {
        const QString fileId =
            b.sql(QStringLiteral("SELECT file_id FROM task_file WHERE task_pk=?"), {receivePk}).toString();
        std::string failure;
        const QByteArray downloaded = zulvas_test::downloadTaskFileThroughFront(
            b.proc.port(), b.proc.dataRoot(), bobToken(), taskId, fileId,
            QDir(b.proc.workDir()).filePath(QStringLiteral("downloaded.bin")), &failure);
        ASSERT_TRUE(failure.empty()) << failure;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print two contents of several
        // megabytes on a difference.
        EXPECT_TRUE(downloaded == content) << "the downloaded bytes differ from the original";
    }

    // Stops both servers to get at their output, so it belongs only in the message of a failing
    // ASSERT. GoogleTest evaluates the streamed text just on failure, and the test ends there;
    // anywhere else the call would take the nodes away from the rest of the test.
    std::string logs()
    {
        return "node-a:\n" + a.proc.stop().err.right(3000).toStdString() + "\nnode-b:\n" +
               b.proc.stop().err.right(3000).toStdString();
    }

    // Files of 24 MiB and more are scanned whole.
    zulvas_test::ClamdDaemon clamd{QStringList{QStringLiteral("StreamMaxLength 64M"), QStringLiteral("MaxFileSize 64M"),
                                               QStringLiteral("MaxScanSize 64M")}};
    // Created in SetUp, because its folder lies in node-a's work directory.
    std::unique_ptr<TestPki> pki;
    QString cleanCrl, revokedCrl;
    // Declared after the scanner, so both nodes are destroyed before it and the servers do not
    // lose it while they are still running.
    Node a, b;
    QString taskId;
    // Row id of the task in node-a's database; it says nothing about the row on node-b.
    qint64 sendPk = 0;
    QString bobSession;
};

TEST_F(NodeTransfer, SurvivesTheSendersCrashAndEndsAcknowledgedOnBothNodes)
{
    // 24 full chunks and a last one of 4321 bytes. The uneven end makes sure that a short final
    // chunk survives the interruption too.
    const QByteArray content = pattern(24 * kChunk + 4321);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    startBoth(content, QStringLiteral("node-a"), QStringLiteral("3m"));
    // A failure inside startBoth has ended only that helper. Without this check the test would go
    // on and wait for a transfer that cannot begin.
    if (HasFatalFailure())
        return;
    // Three chunks stored means that the pull is under way, and the paced front leaves most of the
    // 25 still to come.
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 3; })) << receiveState().toStdString() << logs();
    const QString beforeCrash = receiveState();

    // The sending server dies without a word, and its front goes away.
    ASSERT_EQ(::kill(pid_t(a.proc.processId()), SIGKILL), 0);
    // The process is already dead; stop() collects it, so that the same object can be started
    // again below. The front is dropped as well, so node-b gets no answer at all instead of an
    // error from nginx.
    a.proc.stop();
    a.front.reset();

    // The task waits for its sender with the pull's code, tried again every second without using its retries up.
    ASSERT_TRUE(waitUntil([&] {
        // Either status is accepted because the reading can fall into an attempt or between two.
        // What must hold is the pull's error code together with the waiting state.
        return b.sql(QStringLiteral("SELECT COUNT(*) FROM task t JOIN xfer_diagnostic d ON d.task_pk=t.id AND "
                                    "d.file_pk IS NULL WHERE t.task_id=? AND t.status IN ('W','R') AND "
                                    "t.error_code LIKE 'chunk_pull_%' AND d.worker_state='waiting_for_peer'"),
                     {taskId})
                   .toInt() == 1;
    })) << beforeCrash.toStdString()
        << " -> " << receiveState().toStdString();
    const qint64 receivePk = b.sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    const qint64 firstTry = b.sql(QStringLiteral("SELECT next_retry_at FROM task WHERE id=?"), {receivePk}).toLongLong();
    // next_retry_at moving on by at least two seconds proves that further attempts were made after
    // the first reading; only then does a retry count of 0 show that waiting costs no retries.
    ASSERT_TRUE(waitUntil([&] {
        return b.sql(QStringLiteral("SELECT next_retry_at FROM task WHERE id=?"), {receivePk}).toLongLong() >
               firstTry + 1;
    })) << receiveState().toStdString();
    EXPECT_EQ(b.sql(QStringLiteral("SELECT retry_count FROM task WHERE id=?"), {receivePk}).toInt(), 0)
        << "the receiving task's events: "
        << b.sql(QStringLiteral("SELECT group_concat(event_type || '/' || COALESCE(reason_code,''), ' ') FROM "
                                "task_event WHERE task_pk=?"),
                 {receivePk})
               .toString()
               .toStdString();

    // Between two attempts the chunk folder holds exactly the recorded chunks, whole, and nothing else.
    bool checked = false;
    // The database and the folder cannot be read in one step. So the state is read before and
    // after, and a reading during which it changed is thrown away and repeated, up to 50 times.
    // Only a reading between two equal states is compared.
    for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
        const QString before = receiveState();
        const QString bitmap =
            b.sql(QStringLiteral("SELECT f.chunk_bitmap FROM task_file f WHERE f.task_pk=?"), {receivePk})
                .toByteArray()
                .toHex();
        const QByteArray bits = QByteArray::fromHex(bitmap.toLatin1());
        // Hidden files are listed too, so a partly written chunk under a dotted name would show up
        // as an extra entry.
        const QStringList names = QDir(chunkDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        if (receiveState() != before) {
            QThread::msleep(100);
            continue;
        }
        checked = true;
        QStringList expected;
        // Bit i % 8 of byte i / 8 stands for chunk i, lowest bit first: chunk 10 is bit 2 of byte
        // 1, and its file is named 000010. The size check covers a bitmap shorter than 25 bits,
        // whose missing chunks count as not pulled.
        for (int i = 0; i < 25; ++i) {
            if (i / 8 < bits.size() && (uchar(bits.at(i / 8)) >> (i % 8)) & 1u)
                expected << QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
        }
        EXPECT_GE(expected.size(), 3);
        // The leading zeros make the order by name the same as the order by number, so the
        // folder's list can be compared directly with the one built from the bitmap.
        EXPECT_EQ(names, expected) << before.toStdString();
        for (const QString& name : names) {
            const int idx = name.toInt();
            // Full size for indexes 0 to 23, 4321 bytes for index 24: a recorded chunk must not be
            // a cut one.
            EXPECT_EQ(QFileInfo(chunkDir() + QLatin1Char('/') + name).size(), idx == 24 ? 4321 : kChunk) << idx;
        }
    }
    // Without this the test would pass when no quiet moment was found and nothing had been
    // compared.
    EXPECT_TRUE(checked);

    // node-a back on the same database: the pull resumes and the transfer ends on both sides.
    start(a);
    // The front returns on its old port, so node-b reaches it without any change to its
    // configuration.
    startFront(a, QStringLiteral("3m"));
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }, 180000))
        << receiveState().toStdString() << logs();

    // Still one task and one file on node-b: the restarted sender continues the existing transfer
    // and does not create a second one.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=?"), {taskId}).toInt(), 1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=?"), {receivePk}).toInt(), 1);
    // FFFFFF01 is the bitmap of 25 chunks: three full bytes for 0 to 23 and the lowest bit of the
    // fourth for 24. The digest was computed from the original content before the transfer.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT chunk_fin_cnt || '|' || chunk_cnt || '|' || hex(chunk_bitmap) || '|' || "
                                   "sha256_server || '|' || status FROM task_file WHERE task_pk=?"),
                    {receivePk})
                  .toString(),
              QStringLiteral("25|25|FFFFFF01|") + digest + QStringLiteral("|F"));
    // The retry count is still 0 at the end, so the whole outage was spent waiting.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT t.retry_count || '|' || d.worker_state FROM task t JOIN xfer_diagnostic d "
                                   "ON d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                    {receivePk})
                  .toString(),
              QStringLiteral("0|ack_finished"));
    // One event only, although the sender was started twice on this database.
    EXPECT_EQ(a.sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='task.xfer_ack_finished'"),
                    {sendPk})
                  .toInt(),
              1);

    expectBobDownloads(receivePk, content);
}

// The receiving server is killed in the middle of its pull and started again on the same state: the claim its dead
// process held on the file (three minutes long) is let go at the start, and the pull goes on at once.
TEST_F(NodeTransfer, TheReceiversPullGoesOnAtOnceAfterItIsKilled)
{
    const QByteArray content = pattern(24 * kChunk + 999);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    startBoth(content, QStringLiteral("node-a"), QStringLiteral("3m"));
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 3; })) << receiveState().toStdString() << logs();

    // Taken before the kill, because the dead process's server_instance row is looked up by this
    // pid below.
    const qint64 killedPid = b.proc.processId();
    ASSERT_EQ(::kill(pid_t(killedPid), SIGKILL), 0);
    // Reporting a crash confirms that the server had no chance to let go of its claims in an
    // orderly stop.
    EXPECT_TRUE(b.proc.stop().crashed);
    const qint64 receivePk = b.sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    // Read once the process is gone, so the number can no longer grow and any increase after the
    // restart comes from the new process.
    const qint64 atKill = pulled();
    ASSERT_LT(atKill, 25) << "the pull ended before the kill";
    // The dead process's claim on the file, far from its end; the claim names the process's server instance.
    const qint64 heldUntil =
        b.sql(QStringLiteral("SELECT MAX(claim_expires_at) FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NOT "
                             "NULL AND claim_owner=(SELECT instance_id FROM server_instance WHERE node_id='node-b' "
                             "AND pid=? ORDER BY started_at DESC LIMIT 1)"),
              {receivePk, killedPid})
            .toLongLong();
    // The claim has more than 60 seconds left, while the restarted pull is given 10. A pull that
    // merely waited for the claim to expire could not pass.
    ASSERT_GT(heldUntil, QDateTime::currentSecsSinceEpoch() + 60) << receiveState().toStdString();

    start(b);
    if (HasFatalFailure())
        return;
    QElapsedTimer sinceRestart;
    // Counted from the moment the server listens, so the time it takes to start is not included.
    sinceRestart.start();
    // More chunks than at the kill means that the pull itself is running again, not just that the
    // task has been taken up.
    ASSERT_TRUE(waitUntil([&] { return pulled() > atKill; }, 10000))
        << "no chunk pulled within 10 s of the restart: " << receiveState().toStdString() << logs();
    EXPECT_LT(QDateTime::currentSecsSinceEpoch(), heldUntil) << "the pull waited for the dead claim to run out";
    const qint64 resumedMs = sinceRestart.elapsed();

    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }, 120000))
        << receiveState().toStdString() << logs();
    EXPECT_EQ(b.sql(QStringLiteral("SELECT chunk_fin_cnt || '|' || sha256_server || '|' || status FROM task_file "
                                   "WHERE task_pk=?"),
                    {receivePk})
                  .toString(),
              QStringLiteral("25|") + digest + QStringLiteral("|F"));
    expectBobDownloads(receivePk, content);
    // Information for the test log; the limit itself was already enforced by the 10 seconds above.
    std::printf("pull resumed %lld ms after the restart\n", static_cast<long long>(resumedMs));

    // The start named the file's claim among those it let go.
    const qint64 receiveFilePk =
        b.sql(QStringLiteral("SELECT id FROM task_file WHERE task_pk=?"), {receivePk}).toLongLong();
    // Stopped only now, after the download, because the log text becomes available with the stop.
    const ProcessResult stopped = b.proc.stop();
    EXPECT_EQ(stopped.stderrCount(QStringLiteral("released claims of ended processes").toUtf8()), 1)
        << stopped.err.right(3000).toStdString();
    // The message must name exactly this task and file by their row ids on node-b, once.
    EXPECT_EQ(stopped.stderrCount(QStringLiteral("task:%1/file:%2").arg(receivePk).arg(receiveFilePk).toUtf8()), 1)
        << stopped.err.right(3000).toStdString();
}

TEST_F(NodeTransfer, AnOfferRefusedForStorageIsAcceptedOnceThereIsRoom)
{
    const QByteArray content = pattern(2 * kChunk + 777);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    // The steps of startBoth are written out here because the quota has to be set after node-b's
    // database exists and before its server runs.
    configure(a, b, QStringLiteral("node-b"));
    configure(b, a, QStringLiteral("node-a"));
    initDb(a);
    initDb(b);
    if (HasFatalFailure())
        return;
    // 1000 bytes are far below the content of a little over 2 MiB, so the first offer cannot fit.
    b.sql(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=1000 WHERE tenant_id=?"), {b.tenant});
    // An UPDATE that matches no row is not an error, so the value is read back to make sure that
    // the tenant has a policy row and the limit is in force.
    ASSERT_EQ(b.sql(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=?"), {b.tenant})
                  .toLongLong(),
              1000);
    start(b);
    startFront(b);
    if (HasFatalFailure())
        return;
    sendPk = seedSend(content);
    start(a);
    startFront(a);
    if (HasFatalFailure())
        return;

    // node-b refuses the offer for its tenant's storage and gives back what it reserved for bob; node-a waits.
    ASSERT_TRUE(waitUntil([&] {
        // The sender has to show the receiver's reason: still status W, not failed, with the block
        // code for the tenant's quota.
        return a.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE id=? AND status='W' AND "
                                    "storage_block_code='tenant_quota_exceeded'"),
                     {sendPk})
                   .toInt() == 1;
    })) << logs();
    // A refused offer leaves no task on node-b, and the reservation made for it is marked released
    // with its reason, not left holding space.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=?"), {taskId}).toInt(), 0);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT group_concat(state || '/' || release_reason) FROM "
                                   "account_storage_reservation WHERE operation_type='cross_node_receive'"))
                  .toString(),
              QStringLiteral("released/operation_aborted"));

    // Room is made and node-a's next offer is due at once: it is accepted, and the file arrives whole.
    b.sql(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=? WHERE tenant_id=?"),
          {qint64(1) << 40, b.tenant});
    // Sets both waiting times to the present, so the test does not have to sit out the pause
    // before the next offer. The new quota, 1 << 40 bytes, is one TiB.
    a.sql(QStringLiteral("UPDATE task SET next_retry_at=strftime('%s','now'), "
                         "storage_next_retry_at=strftime('%s','now') WHERE id=?"),
          {sendPk});
    ASSERT_TRUE(waitUntil(
        [&] {
            // Status E ends the wait too, so that a failed transfer is reported at once and not
            // after 180 seconds. The ASSERT that follows separates the two outcomes.
            return (receiveAcknowledged() && sendAcknowledged(sendPk)) ||
                   a.sql(QStringLiteral("SELECT status FROM task WHERE id=?"), {sendPk}).toString() ==
                       QLatin1String("E");
        },
        180000))
        << receiveState().toStdString() << logs();
    ASSERT_TRUE(sendAcknowledged(sendPk))
        << a.sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') FROM task WHERE id=?"), {sendPk})
               .toString()
               .toStdString();
    const qint64 receivePk = b.sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    EXPECT_EQ(b.sql(QStringLiteral("SELECT sha256_server || '|' || status FROM task_file WHERE task_pk=?"),
                    {receivePk})
                  .toString(),
              digest + QStringLiteral("|F"));
    // Exactly one live reservation belongs to the accepted task. The released one from the refused
    // offer has another state and is not counted.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE "
                                   "operation_type='cross_node_receive' AND task_pk=? AND state IN "
                                   "('active','committed')"),
                    {receivePk})
                  .toInt(),
              1);
    expectBobDownloads(receivePk, content);
}

TEST_F(NodeTransfer, PullsNeedThePinnedCertificateOfTheSender)
{
    // node-a2's certificate comes from the same authority as node-a's, so the chain is valid and
    // only the pinned fingerprint differs. The content makes three chunks: two full and one of 17
    // bytes.
    startBoth(pattern(2 * kChunk + 17), QStringLiteral("node-a2"), QString());
    if (HasFatalFailure())
        return;
    // node-a pins node-b rightly, so the offer is accepted; every pull meets node-a's real certificate.
    ASSERT_TRUE(waitUntil([&] {
        // Unlike an unreachable peer, a wrong certificate does use up retries: the count has to
        // reach 2 with this error code.
        return b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=? AND retry_count>=2 AND "
                                    "error_code='peer_tls_certificate_mismatch'"),
                     {taskId})
                   .toInt() == 1;
    })) << receiveState().toStdString()
        << logs();
    // The certificate is judged before any content is accepted, so there is neither a recorded
    // chunk nor a file in the folder.
    EXPECT_EQ(pulled(), 0);
    EXPECT_TRUE(QDir(chunkDir()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The administrator pins the right certificate in the peer's row: the transfer completes without a restart.
    b.sql(QStringLiteral("UPDATE node_peer SET cert_fingerprint=? WHERE node_id='node-a'"),
          {pki->sha256(QStringLiteral("node-a"))});
    // node-b was not restarted after the update, so completion shows that the running server uses
    // the peer row's new fingerprint for its next pulls.
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }))
        << receiveState().toStdString() << logs();
    EXPECT_EQ(pulled(), 3);
}

TEST_F(NodeTransfer, ARevocationListReplacedAtRunTimeStopsAndReleasesThePulls)
{
    // Six full chunks with no short one at the end, paced so slowly that the list can be exchanged
    // before the last.
    startBoth(pattern(6 * kChunk), QStringLiteral("node-a"), QStringLiteral("1m"));
    if (HasFatalFailure())
        return;
    // At least one chunk must have come through first, to show that the certificate was accepted
    // under the clean list.
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 1; })) << receiveState().toStdString() << logs();

    swapCrl(b, revokedCrl);
    // Two counted retries with the revocation code mean that the refusal is steady and not a
    // single failed connection during the exchange.
    ASSERT_TRUE(waitUntil([&] {
        return b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=? AND retry_count>=2 AND "
                                    "error_code='peer_tls_certificate_revoked'"),
                     {taskId})
                   .toInt() == 1;
    })) << receiveState().toStdString()
        << logs();
    const qint64 stuck = pulled();
    EXPECT_LT(stuck, 6);
    // The number of chunks must stand still over this pause; one reading alone could not tell a
    // stopped pull from a slow one.
    QThread::msleep(1500);
    EXPECT_EQ(pulled(), stuck);

    // With the clean list back, the same task completes, again without a restart, and the count
    // reaches all six chunks.
    swapCrl(b, cleanCrl);
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }))
        << receiveState().toStdString() << logs();
    EXPECT_EQ(pulled(), 6);
}


// node-a's front goes away for longer than node-b's retries last (two, a second apart): node-b waits for it
// without using them up, shows the wait, and the pull goes on when the front is back.
TEST_F(NodeTransfer, AnOutageLongerThanTheRetriesLastIsWaitedForAndThePullGoesOn)
{
    // 16 full chunks and one of 55 bytes, so 17 is the complete count that the check below
    // compares with.
    const QByteArray content = pattern(16 * kChunk + 55);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    startBoth(content, QStringLiteral("node-a"), QStringLiteral("1m"), [&] {
        // Two retries would be used up within seconds, while the allowed wait of 300 seconds is
        // much longer than the outage made here. If waiting counted as retrying, the task would
        // fail.
        retune(b, "xfer.maxRetryCount", 2);
        retune(b, "xfer.peerWaitSec", 300);
    });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 1; })) << receiveState().toStdString() << logs();
    // Only the front goes; node-a's server keeps running. node-b gets no HTTP answer at all, which
    // appears as code 0 in chunk_pull_http_0.
    a.front.reset();
    ASSERT_LT(pulled(), 17) << "the pull ended before the cut";
    ASSERT_TRUE(waitUntil([&] { return receiveRowState() == QLatin1String("waiting_for_peer"); }))
        << receiveState().toStdString() << logs();
    // Several times longer than the two retries would have lasted.
    QThread::msleep(6000);
    const QString waiting = receiveState();
    // R when the reading falls into an attempt, W when it falls between two. The third field must
    // be 0 in both cases: no retry has been spent.
    EXPECT_TRUE(waiting.startsWith(QStringLiteral("R|chunk_pull_http_0|0|")) ||
                waiting.startsWith(QStringLiteral("W|chunk_pull_http_0|0|")))
        << waiting.toStdString();
    EXPECT_EQ(receiveRowState(), QStringLiteral("waiting_for_peer"));
    // One event for the whole wait, although many attempts failed during it.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task t JOIN task_event e ON e.task_pk=t.id WHERE "
                                   "t.task_id=? AND e.event_type='task.xfer_peer_wait'"),
                    {taskId})
                  .toInt(),
              1);
    // The file says so too, and since when.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT p.status || '|' || p.reason_code || '|' || "
                                   "(json_extract(p.details_json,'$.waitSince') > 0) FROM task t JOIN "
                                   "task_security_processing p ON p.task_pk=t.id WHERE t.task_id=? AND "
                                   "p.step_key='transfer'"),
                    {taskId})
                  .toString(),
              QStringLiteral("waiting|waiting_for_peer|1"));
    // What bob sees must agree with the database: the same wait through the interface he uses,
    // asked on node-b while node-a's front is still away.
    const httptest::ApiReply listed =
        httptest::apiCall(b.proc.port(), "POST", "/api/v2/transfers/inbound-transfers/search",
                          QStringLiteral(R"({"taskId":"%1"})").arg(taskId).toStdString(), bobToken());
    ASSERT_EQ(listed.status, 200) << listed.raw;
    const QJsonObject row = listed.body.value("data").toObject().value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("diagnostic").toObject().value("workerState").toString(), QStringLiteral("waiting_for_peer"))
        << listed.raw;
    // A missing value converts to 0, so this also fails when the field is not there.
    EXPECT_GT(row.value("diagnostic").toObject().value("waitSince").toDouble(), 0) << listed.raw;
    EXPECT_EQ(row.value("errorCode").toString(), QStringLiteral("chunk_pull_http_0")) << listed.raw;
    EXPECT_EQ(row.value("fileList").toArray().at(0).toObject().value("waitMessage").toString(),
              QStringLiteral("Waiting for the sending node"))
        << listed.raw;

    // The rest may come faster than the first chunks, since nothing has to be caught in the middle
    // any more.
    startFront(a, QStringLiteral("4m"));
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }, 180000))
        << receiveState().toStdString() << logs();
    const qint64 receivePk = b.sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    EXPECT_EQ(b.sql(QStringLiteral("SELECT sha256_server || '|' || status FROM task_file WHERE task_pk=?"),
                    {receivePk})
                  .toString(),
              digest + QStringLiteral("|F"));
    // The transfer step must leave its waiting state; otherwise the file would still be shown as
    // waiting after it had arrived.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT status FROM task_security_processing WHERE task_pk=? AND "
                                   "step_key='transfer'"),
                    {receivePk})
                  .toString(),
              QStringLiteral("done"));
    expectBobDownloads(receivePk, content);
    // The wait was logged when it began and when it ended, not at every try.
    const ProcessResult stopped = b.proc.stop();
    // Both lines appear once over the whole run of node-b, however many attempts lay between them.
    EXPECT_EQ(stopped.stderrCount("xfer peer wait started"), 1) << stopped.err.right(3000).toStdString();
    EXPECT_EQ(stopped.stderrCount("xfer peer wait ended"), 1) << stopped.err.right(3000).toStdString();
}

// node-b gives the pull up while node-a's front is away; once node-a can be reached it is told, its task shows
// the failure, and alice's retry offers the task anew: node-b pulls the rest and the file arrives whole.
TEST_F(NodeTransfer, AReceiverThatGivesUpTellsTheSenderWhoseRetryOffersTheTaskAnew)
{
    const QByteArray content = pattern(16 * kChunk + 321);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    startBoth(content, QStringLiteral("node-a"), QStringLiteral("1m"), [&] {
        // The same two retries as in the test before, but a wait of only 2 seconds. Once that has
        // run out, the failures are counted, and the task ends as "E|chunk_pull_http_0|2|"
        // followed by its chunk count.
        retune(b, "xfer.maxRetryCount", 2);
        retune(b, "xfer.peerWaitSec", 2);
    });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 1; })) << receiveState().toStdString() << logs();
    // Without its front node-a can neither serve chunks nor be told that node-b has given up, so
    // the sender's row stays at R until the front returns.
    a.front.reset();
    ASSERT_LT(pulled(), 17) << "the pull ended before the cut";
    ASSERT_TRUE(waitUntil([&] { return receiveState().startsWith(QStringLiteral("E|chunk_pull_http_0|2|")); }))
        << receiveState().toStdString() << logs();
    // Nobody could tell node-a yet.
    EXPECT_TRUE(sendState().startsWith(QStringLiteral("R|"))) << sendState().toStdString();

    startFront(a, QStringLiteral("4m"));
    if (HasFatalFailure())
        return;
    // Waits for any failure first and compares the exact text afterwards, so that a different code
    // is shown in full and does not just time out.
    ASSERT_TRUE(waitUntil([&] { return sendState().startsWith(QStringLiteral("E|")); }))
        << sendState().toStdString() << logs();
    // The sender's code is the receiver's own code behind a fixed prefix, so alice's side keeps
    // the actual cause.
    EXPECT_EQ(sendState(), QStringLiteral("E|peer_receive_failed:chunk_pull_http_0|failed"));
    // No request time may be left on the failed task; COALESCE accepts NULL as well as 0.
    EXPECT_EQ(a.sql(QStringLiteral("SELECT COALESCE(xfer_req_at,0) FROM task WHERE id=?"), {sendPk}).toLongLong(), 0);
    // node-b notes that its report went through, a state of its own beside the task's E.
    ASSERT_TRUE(waitUntil([&] { return receiveRowState() == QLatin1String("failure_reported"); }))
        << receiveRowState().toStdString();

    // Asked on node-a with alice's session: the sender restarts the delivery, and nothing is done
    // on node-b by hand.
    const httptest::ApiReply retried =
        httptest::apiCall(a.proc.port(), "POST", "/api/v2/transfers/outbound-transfers/retry",
                          QStringLiteral(R"({"taskId":"%1"})").arg(taskId).toStdString(), aliceToken());
    ASSERT_EQ(retried.status, 200) << retried.raw;
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }, 180000))
        << receiveState().toStdString() << " / " << sendState().toStdString() << logs();
    const qint64 receivePk = b.sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    // The new offer takes up the existing task: one row, with a single resume event further down,
    // and all 17 chunks in the end.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id=?"), {taskId}).toInt(), 1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT chunk_fin_cnt || '|' || sha256_server || '|' || status FROM task_file "
                                   "WHERE task_pk=?"),
                    {receivePk})
                  .toString(),
              QStringLiteral("17|") + digest + QStringLiteral("|F"));
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='task.xfer_resumed'"),
                    {receivePk})
                  .toInt(),
              1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT status FROM task_security_processing WHERE task_pk=? AND "
                                   "step_key='transfer'"),
                    {receivePk})
                  .toString(),
              QStringLiteral("done"));
    expectBobDownloads(receivePk, content);
}

// node-b gave the task up and could not say so (here: its report is taken as made, and node-b is down for a
// while). node-a, asking about its offer every second, first shows that it waits for node-b, then learns from
// node-b's answer that the task was given up, and leaves "R" by itself.
TEST_F(NodeTransfer, ASenderWhoseOfferWasNeverFinishedLeavesRunningByItself)
{
    // node-a asks about its offer every second instead of at its configured default, so the test
    // sees the answer soon.
    startBoth(pattern(16 * kChunk), QStringLiteral("node-a"), QStringLiteral("1m"),
              [&] { retune(a, "xfer.peerCheckSec", 1); });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 1; })) << receiveState().toStdString() << logs();
    // node-b's server stops but its front stays, so node-a's question is answered by nginx with
    // 502. That is why the expected state below holds xfer_req_http_502 and not a code of 0.
    b.proc.stop();
    ASSERT_LT(pulled(), 16) << "the pull ended before node-b stopped";
    ASSERT_TRUE(waitUntil([&] { return sendState() == QLatin1String("R|xfer_req_http_502|waiting_for_peer"); }))
        << sendState().toStdString() << logs();
    // Written while node-b's server is down, so no worker of it can overwrite the row in between.
    b.sql(QStringLiteral("UPDATE task SET status='E', error_code='chunk_pull_timeout' WHERE task_id=?"), {taskId});
    // With the report marked as made, node-b will not send it again after its start. The sender
    // can then learn of the failure only by asking.
    b.sql(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='failure_reported' WHERE file_pk IS NULL AND "
                         "task_pk=(SELECT id FROM task WHERE task_id=?)"),
          {taskId});
    start(b);
    if (HasFatalFailure())
        return;
    // No retry and no call on node-a lead here; its periodic check alone has to move the task out
    // of R.
    ASSERT_TRUE(waitUntil([&] { return sendState().startsWith(QStringLiteral("E|")); }))
        << sendState().toStdString() << logs();
    EXPECT_EQ(sendState(), QStringLiteral("E|peer_receive_failed:chunk_pull_timeout|failed"));
    // The question changed nothing on node-b.
    EXPECT_TRUE(receiveState().startsWith(QStringLiteral("E|chunk_pull_timeout|"))) << receiveState().toStdString();
    // The log is read from the stopped sender: one wait with a beginning and an end, and one line
    // about the delivery being given up.
    const ProcessResult stopped = a.proc.stop();
    EXPECT_EQ(stopped.stderrCount("xfer peer wait started"), 1) << stopped.err.right(3000).toStdString();
    EXPECT_EQ(stopped.stderrCount("xfer peer wait ended"), 1) << stopped.err.right(3000).toStdString();
    EXPECT_EQ(stopped.stderrCount("xfer delivery given up by the receiving node"), 1)
        << stopped.err.right(3000).toStdString();
}

// node-b goes away in the middle of the pull and comes back. While node-a's check of its offer finds no answer,
// alice's list shows a wait for the receiving node and no error; once node-b has the file, her row shows the
// delivered task with nothing of the attempts before it.
TEST_F(NodeTransfer, TheSendersRowShowsTheWaitAndThenTheDeliveryWithoutItsFailures)
{
    // 16 full chunks; the receiver is stopped after the first ones, and the check that follows
    // makes sure that the file was not already complete.
    const QByteArray content = pattern(16 * kChunk);
    startBoth(content, QStringLiteral("node-a"), QStringLiteral("1m"), [&] { retune(a, "xfer.peerCheckSec", 1); });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 1; })) << receiveState().toStdString() << logs();
    b.proc.stop();
    ASSERT_LT(pulled(), 16) << "the pull ended before node-b stopped";
    ASSERT_TRUE(waitUntil([&] { return sendState().endsWith(QStringLiteral("|waiting_for_peer")); }))
        << sendState().toStdString() << logs();
    // Taken once and reused by the lambda below, since each call would add another session for
    // alice.
    const QString token = aliceToken();
    // Searches by keyword as alice would, then picks the row with the exact task id, because a
    // keyword search may return other rows. When there is none, the failure is recorded and an
    // empty object returned, so the checks that follow fail with their own messages.
    const auto aliceRow = [&] {
        const httptest::ApiReply listed =
            httptest::apiCall(a.proc.port(), "POST", "/api/v2/transfers/outbound-transfers/search",
                              QStringLiteral(R"({"kw":"%1"})").arg(taskId).toStdString(), token);
        EXPECT_EQ(listed.status, 200) << listed.raw;
        for (const QJsonValue& v : listed.body.value("data").toObject().value("rows").toArray())
            if (v.toObject().value("taskId").toString() == taskId)
                return v.toObject();
        ADD_FAILURE() << "no row of the task: " << listed.raw;
        return QJsonObject();
    };
    const QJsonObject waiting = aliceRow();
    const QString waitingText = QString::fromUtf8(QJsonDocument(waiting).toJson(QJsonDocument::Compact));
    // The row states the wait as a reason and leaves errorCode empty. The last failed attempt is
    // still found in the diagnostic part, so the detail is not lost.
    EXPECT_EQ(waiting.value("waitReason").toString(), QStringLiteral("waiting_for_peer")) << waitingText.toStdString();
    EXPECT_EQ(waiting.value("errorCode").toString(), QString()) << waitingText.toStdString();
    EXPECT_FALSE(waiting.value("diagnostic").toObject().value("lastErrorCode").toString().isEmpty())
        << waitingText.toStdString();
    // A worker that has claimed the next check of the offer asks node-b again: a step of the same wait.
    a.sql(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='peer_check_claimed' WHERE task_pk=? AND "
                         "file_pk IS NULL AND worker_state='waiting_for_peer'"),
          {sendPk});
    // The state set by hand holds the row in a moment too short to catch by polling. The row has
    // to look the same as before, so that alice's list does not flicker between waiting and
    // something else at each check.
    const QJsonObject asking = aliceRow();
    const QString askingText = QString::fromUtf8(QJsonDocument(asking).toJson(QJsonDocument::Compact));
    EXPECT_EQ(asking.value("waitReason").toString(), QStringLiteral("waiting_for_peer")) << askingText.toStdString();
    EXPECT_EQ(asking.value("errorCode").toString(), QString()) << askingText.toStdString();

    start(b);
    if (HasFatalFailure())
        return;
    // Only node-b is started again; node-a was running all the time and has to finish the delivery
    // from its waiting state.
    ASSERT_TRUE(waitUntil([&] { return receiveAcknowledged() && sendAcknowledged(sendPk); }, 180000))
        << receiveState().toStdString() << " / " << sendState().toStdString() << logs();
    // After the delivery the failed attempts must have left no trace in the row: no error, no
    // reason and an empty last error in the diagnostic part.
    const QJsonObject delivered = aliceRow();
    const QString deliveredText = QString::fromUtf8(QJsonDocument(delivered).toJson(QJsonDocument::Compact));
    EXPECT_EQ(delivered.value("status").toString(), QStringLiteral("F")) << deliveredText.toStdString();
    EXPECT_EQ(delivered.value("errorCode").toString(), QString()) << deliveredText.toStdString();
    EXPECT_EQ(delivered.value("failureReason").toString(), QString()) << deliveredText.toStdString();
    // The field has to be absent altogether; an empty value would not satisfy this check.
    EXPECT_FALSE(delivered.contains("waitReason")) << deliveredText.toStdString();
    const QJsonObject diagnostic = delivered.value("diagnostic").toObject();
    EXPECT_EQ(diagnostic.value("workerState").toString(), QStringLiteral("ack_finished"))
        << deliveredText.toStdString();
    EXPECT_EQ(diagnostic.value("lastErrorCode").toString(), QString()) << deliveredText.toStdString();
    // The same in the database: the empty middle field means that the task's error_code was
    // cleared as well, not just hidden in the answer.
    EXPECT_EQ(sendState(), QStringLiteral("F||ack_finished"));
}

}  // namespace

}  // namespace node_transfer_test
