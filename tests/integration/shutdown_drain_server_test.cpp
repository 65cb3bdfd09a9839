// The real zulvas-drogon stopped with SIGTERM in the middle of a large download that a client takes from it
// directly (no front proxy to drain it first): new connections are refused at once, the download goes on to its
// last byte, and the process then ends with exit code 0.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <csignal>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace shutdown_drain_server_test {

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Seeds a 256 MiB file and its archive record straight into storage and the database, starts the
// server on them, and pulls the file over a raw socket. One byte function both writes the file and
// checks what arrives, so no reference copy is held in memory. The seeding needs an initialised
// database and has to finish before the server starts. After at least 16 MiB the test sends
// SIGTERM and waits for the server's own line about requests in flight before it tries a second
// connection. Then it reads to the end and lets the process finish by itself.
constexpr qint64 kFileSize = qint64(256) * 1024 * 1024;
// The writer emits whole blocks, so kFileSize has to stay a multiple of this; 256 MiB gives 256
// blocks. The size must also stay far above the 16 blocks read before the signal, so that the rest
// cannot simply sit in socket buffers.
constexpr qint64 kBlock = 1024 * 1024;

// The byte at `offset` of the file: every block differs from the others, so a lost or repeated block shows.
char fileByte(qint64 offset) { return char((offset * 31 + offset / kBlock) % 251); }

bool writePatternFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(kBlock), '\0');
    for (qint64 at = 0; at < kFileSize; at += kBlock) {
        // Within a block the byte advances by 31 modulo 251 per position, and the block number
        // shifts the run: block 0 starts with 0, block 1 with (1048576 * 31 + 1) % 251 = 102.
        for (qint64 i = 0; i < kBlock; ++i)
            block[int(i)] = fileByte(at + i);
        if (f.write(block) != block.size())
            return false;
    }
    // Pushes QFile's buffered bytes out while a failure can still be returned; the close in the
    // destructor could not report one.
    return f.flush();
}

// Inserts a row with only the columns the table has (the list is read from the table itself).
QString insertKnownColumns(TestSql& conn, const QString& table, const QVariantMap& wanted)
{
    QSqlQuery info(conn.db());
    // A table name cannot be a bound parameter, so it is put into the text; the callers here pass
    // fixed names.
    if (!info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        return QStringLiteral("no table info");
    QStringList columns;
    QVariantList values;
    while (info.next()) {
        const QString name = info.value(1).toString();
        // Name and value are appended together, which keeps each placeholder in step with its
        // column. A wanted key without a matching column is dropped without an error.
        if (wanted.contains(name)) {
            columns << name;
            values << wanted.value(name);
        }
    }
    QString err;
    // Two matching columns a and b give "(a,b) VALUES(?,?)": the list of question marks is built
    // to the same length as the column list.
    conn.exec(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                  .arg(table, columns.join(QLatin1Char(',')),
                       QStringList(columns.size(), QStringLiteral("?")).join(QLatin1Char(','))),
              values, &err);
    return err;
}

// A delivered task file of kFileSize bytes from alice to bob and its archived copy (a hard link to the same
// bytes, so the disk holds them once); the archive's byte route serves it from the server itself. Returns the
// failure, empty on success.
std::string seedArchivedFile(ServerProcess& proc, const zulvas_test::InitializedConfig& init,
                             const QString& archiveRoot, QString* bobToken)
{
    // The path helper and the ledger service run inside the test process, so they need a
    // configuration that agrees with the server's on node, data root and archive root.
    VyrnConfig config;
    config.nodeId = init.nodeId;
    config.dataRoot = proc.dataRoot();
    config.dbPath = init.dbPath;
    config.archive.rootDir = archiveRoot;
    TestSql conn(init.dbPath);
    OrgSeeder org(conn.db(), init.sessionPepper);
    const QString corp = init.corpId;
    const qint64 tenant = org.tenant(corp);
    const qint64 alice = org.user(tenant, corp, QStringLiteral("alice"));
    const qint64 bob = org.user(tenant, corp, QStringLiteral("bob"));
    *bobToken = org.tenantSession(bob, tenant, corp);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 taskPk =
        org.exec(QStringLiteral(
                     "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, creator_user_id, "
                     "src_user, dst_user, status, approval_status, incomplete_upload_days, "
                     "pending_approval_file_days, completed_file_days, created_at, updated_at) VALUES('T-BIG', ?, ?, "
                     "?, ?, ?, ?, 'alice', 'bob', 'F', 'approved', 1, 7, 7, ?, ?)"),
                 {corp, tenant, init.nodeId, init.nodeId, init.nodeId, alice, now, now})
            .toLongLong();
    // The chunk columns have to agree with kFileSize: 4 chunks of 67108864 bytes are 268435456
    // bytes, and the bitmap x'0f' has four bits set, one per chunk. A different file size needs
    // new literals here.
    const qint64 filePk =
        org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F1', "
                                "'big.bin', ?, '', 67108864, 4, x'0f', 'U', 'F', ?, ?)"),
                 {taskPk, kFileSize, now, now})
            .toLongLong();
    org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                            "ordinal, created_at) VALUES(?, ?, ?, 'T-BIG', 'bob', ?, 0, ?)"),
             {taskPk, corp, tenant, init.nodeId, now});
    const QString finalPath = taskFinalPath(config, init.nodeId, tenantKey(tenant), "T-BIG", "F1");
    QDir().mkpath(QFileInfo(finalPath).path());
    if (!writePatternFile(finalPath))
        return "could not write the task file";
    QString err;
    if (!VyrnContentLedgerService(config, conn.db()).registerTaskFileContent(taskPk, filePk, &err))
        return "content registration failed: " + err.toStdString();
    const QString copyPath = archiveRoot + QStringLiteral("/big.bin");
    // A hard link works only within one file system and fails if the target name already exists,
    // so the archive folder must share a file system with the data root and start without big.bin.
    if (::link(QFile::encodeName(finalPath).constData(), QFile::encodeName(copyPath).constData()) != 0)
        return "could not link the archived copy";
    // The registration above links the task file to its content object; the id is read back
    // because the artifact row refers to it.
    const qint64 objectId =
        conn.exec(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).toLongLong();
    err = insertKnownColumns(conn, QStringLiteral("content_artifact"),
                             {{"artifact_id", "archive:BIG"}, {"content_object_id", objectId}, {"corp_id", corp},
                              {"tenant_id", tenant}, {"file_pk", filePk}, {"artifact_type", "archive"},
                              {"external_path", copyPath}, {"state", "durable"}, {"created_at", now},
                              {"updated_at", now}});
    const qint64 artifactId =
        conn.exec(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='archive:BIG'")).toLongLong();
    // The archive record carries the artifact's numeric id, so the artifact goes in first. If that
    // insert failed, this one is skipped and the first error is kept.
    if (err.isEmpty())
        err = insertKnownColumns(conn, QStringLiteral("file_archive_record"),
                                 {{"archive_id", "BIG"}, {"corp_id", corp}, {"tenant_id", tenant},
                                  {"task_pk", taskPk}, {"file_pk", filePk}, {"task_id", "T-BIG"}, {"file_id", "F1"},
                                  {"file_name", "big.bin"}, {"file_size", kFileSize}, {"src_node", init.nodeId},
                                  {"src_user", "alice"}, {"dst_user", "bob"}, {"archive_root", archiveRoot},
                                  {"archive_rel_path", "big.bin"}, {"archive_artifact_id", artifactId},
                                  {"status", "success"}, {"created_at", now}, {"updated_at", now}});
    // Errors come through two channels: err for the inserts built here, and the seeder's own text
    // for the organisation and task rows.
    if (!err.isEmpty() || !org.error().isEmpty())
        return "seeding failed: " + err.toStdString() + org.error().toStdString();
    return {};
}

TEST(ShutdownDrainServer, SigtermMidDownloadStillDeliversEveryByteAndExitsZero)
{
    httptest::ensureQtApp();
    ServerProcess proc;
    ASSERT_TRUE(proc.isValid());
    const QString archiveRoot = proc.workDir() + QStringLiteral("/archive");
    ASSERT_TRUE(QDir().mkpath(archiveRoot));
    // The archive root goes into the server's configuration here and into the seeded record below;
    // both must name the same folder.
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(proc, [&](QJsonObject& json) {
        zulvas_test::setConfigValue(json, QStringLiteral("archive.rootDir"), archiveRoot);
    });
    ASSERT_TRUE(init.failure.empty()) << init.failure;
    QString bobToken;
    const std::string seeded = seedArchivedFile(proc, init, archiveRoot, &bobToken);
    ASSERT_TRUE(seeded.empty()) << seeded;
    std::string failure;
    ASSERT_TRUE(zulvas_test::startListening(proc, init.configPath, &failure)) << failure;

    httptest::Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", proc.port()));
    ASSERT_TRUE(client.send("GET /api/v2/files/archive-records/download/BIG HTTP/1.1\r\nHost: t\r\n"
                            "Authorization: Bearer " +
                            bobToken.toStdString() + "\r\n\r\n"));
    // The head and the first blocks; then the client reads no further until the server has begun to stop.
    std::string head;
    std::vector<char> buffer(1 << 20);
    // A single read may end inside the header or run past it into the body, so bytes are collected
    // until the blank line shows up.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client.fd(), buffer.data(), 4096, 0);
        ASSERT_GT(n, 0) << head;
        head.append(buffer.data(), std::size_t(n));
    }
    const std::size_t bodyStart = head.find("\r\n\r\n") + 4;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, bodyStart);
    ASSERT_NE(head.find("Content-Length: " + std::to_string(kFileSize)), std::string::npos)
        << head.substr(0, bodyStart);
    qint64 received = 0;
    qint64 mismatches = 0;
    // The running total doubles as the file offset of the next byte, so the pieces must be passed
    // in arrival order, and the total moves only after the piece is compared.
    auto check = [&](const char* data, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            mismatches += data[i] != fileByte(received + i) ? 1 : 0;
        received += n;
    };
    // Body bytes that arrived together with the header are counted first; leaving them out would
    // shift each later comparison.
    check(head.data() + bodyStart, qint64(head.size() - bodyStart));
    while (received < 16 * kBlock) {
        const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        check(buffer.data(), n);
    }

    ASSERT_EQ(::kill(pid_t(proc.processId()), SIGTERM), 0);
    // A signal is handled some time after kill returns. Waiting for this message keeps the
    // connection attempt below from racing with a listener that is still open.
    ASSERT_TRUE(proc.waitForStderr("requests in flight: 1"));
    httptest::Client late;
    EXPECT_FALSE(late.connect("127.0.0.1", proc.port()));
    EXPECT_TRUE(proc.isRunning());  // the download still holds it

    // Ends when the connection closes or fails. A cut-off download is not told apart here; it
    // shows as a byte count below kFileSize.
    for (;;) {
        const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        check(buffer.data(), n);
    }
    EXPECT_EQ(received, kFileSize);
    EXPECT_EQ(mismatches, 0);

    // The process ends by itself; a second SIGTERM from stop() would be a different test.
    QElapsedTimer waited;
    waited.start();
    // The wait is capped at 120000 ms, so a server that never exits fails the test instead of
    // holding it up.
    while (proc.isRunning() && waited.elapsed() < 120000)
        proc.readOutput(200);
    const zulvas_test::ProcessResult result = proc.stop();
    EXPECT_TRUE(result.finished);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.exitCode, 0) << result.err.right(4000).toStdString();
    EXPECT_EQ(result.stderrCount("HTTP server drained: every request in flight finished"), 1)
        << result.err.right(4000).toStdString();
}

}  // namespace

}  // namespace shutdown_drain_server_test
