// An encrypted task file downloaded through the real front proxy in front of the real zulvas-drogon with
// encryption on (OpenSSL bulk provider): the proxy runs its auth sub-request, finds no granted path and passes the
// request to the server, which decrypts the file from its cipher file as it sends it, whole (200) and as single
// ranges (206), with no decrypt job and no plain copy on disk; a tampered frame ends the body before its bytes and
// is audited, and the granted rate still holds the body.
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/byte_range_cases.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"
#include "task/vyrn_task.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/socket.h>

#include <string>
#include <vector>

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Builds, for each test, a database and data folder holding one encrypted file, then starts the
// server and nginx over them and downloads the file through sockets. The bytes in plain are the
// reference that bodies are compared with, and config repeats the server's settings so that the
// test can encrypt, find paths and open the database by itself. Requests go either through nginx,
// which asks for a lease itself, or straight to the server's stream route with a lease row written
// by the test. The order in SetUp matters: config, marker file, rows and cipher file, server, then
// nginx.
const QString kTaskId = QStringLiteral("T-ENC-1");
const QString kFileId = QStringLiteral("F000001");
// 1573641 bytes: 384 full frames, which are three batches of 128, and a last frame of 777 bytes.
constexpr int kPlainSize = 3 * 128 * 4096 + 777;
// Must equal the frame size given to encryptFile, since the range edges and the tampered position
// are counted in it.
constexpr qint64 kFrame = 4096;
constexpr qint64 kRate = 67108864;  // a rule's bytes per second; the file takes some 20 ms at it

// The server and nginx are members, not shared statics, so each test has its own pair and may
// tamper with the file, add a policy or stop the server without touching the next test.
class EncryptedDownloadFront : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(server.isValid());
        ASSERT_TRUE(nginx.isValid());
        const QString work = server.workDir();
        // The callback edits the config before the server reads it. The crypto values here and
        // those set on config below must stay the same, or the server could not open what the test
        // encrypted.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [&](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"),
                                        work + QStringLiteral("/keys/m.json"));
            zulvas_test::setConfigValue(c, QStringLiteral("xfer.pollIntervalMs"), 200);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                        work + QStringLiteral("/state/control.json"));
            // One maintenance pass, the first: a later one could remove a completion marker before the test reads it.
            zulvas_test::setConfigValue(c, QStringLiteral("maintenance.intervalSeconds"), 86400);
        });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        // A marker of no lease, which that first pass removes: its absence says the pass is over.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(firstPassSentinel()).path()));
        // Written before the server starts, so that the file is already there when the first
        // maintenance pass looks. The 8 is the length of the line with its newline.
        QFile sentinel(firstPassSentinel());
        ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly) && sentinel.write("200 1 1\n") == 8);
        configPath = init.configPath;
        // This object is the test's own view of the server's setup: the same node, data root,
        // database and master key. The control state path differs on purpose of use: the server
        // has control.json and this process test-control.json, so the two don't share that file.
        config.nodeId = init.nodeId;
        config.dataRoot = server.dataRoot();
        config.dbPath = init.dbPath;
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = init.corpId;
        config.crypto.enabled = true;
        config.crypto.bulkProvider = QStringLiteral("openssl");
        config.crypto.masterKeyPath = work + QStringLiteral("/keys/m.json");
        config.storage.controlStatePath = work + QStringLiteral("/state/test-control.json");

        qint64 alice = 0;
        {
            // The seeding connection is closed at the end of this block, before VyrnDb opens the
            // same database.
            TestSql conn(config.dbPath);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            tenant = seed.tenant(init.corpId);
            alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
            token = seed.tenantSession(alice, tenant, init.corpId);
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        {
            VyrnDb handle(config);
            QString err;
            ASSERT_TRUE(handle.open(&err)) << err.toStdString();
            addEncryptedFile(handle, alice);
        }
        // Drops this thread's database connections before the server process opens the file. It
        // comes ahead of the failure check so that it also happens when adding the file went
        // wrong.
        VyrnDb::releaseThreadConnections(config.dbPath);
        // An ASSERT inside addEncryptedFile returns from that helper alone, so without this check
        // SetUp would go on and start the processes over half-made rows.
        if (HasFatalFailure())
            return;

        std::string failure;
        // The server comes up before nginx, which forwards to its port.
        ASSERT_TRUE(zulvas_test::startListening(server, configPath, &failure)) << failure;
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx.port();
        site.serverPort = server.port();
        // nginx gets the same data root as the server because its completion markers are written
        // below it, where the rate test reads them.
        site.dataRoot = server.dataRoot();
        site.errorBridge = true;
        QString err;
        ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    }

    // gtest calls this even after a fatal failure in SetUp, and before the fixture's members are
    // destroyed, so the connections go while the processes and their folders still exist.
    void TearDown() override
    {
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    // Stores the file encrypted the way the upload side does: the cipher file, its crypto row, its registered
    // content and a clean scan, in a finished and approved task that alice created.
    void addEncryptedFile(VyrnDb& handle, qint64 creator)
    {
        // Several of the reader's batches of 128 frames, and a short last frame.
        plain.resize(kPlainSize);
        // The 31 steps through all byte values, and the division shifts the pattern by one every
        // 977 bytes. Without that shift all full frames would be equal, as 4096 is a multiple of
        // 256, and a frame sent in the wrong place would go unnoticed. Byte 0 is 0, while byte
        // 4096 is (126976 + 4) & 0xff = 4.
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
        QSqlDatabase db = handle.database();
        QString err;
        // local_node and src_node are both this server's node, which is also the node in the
        // cipher path built below.
        const qint64 taskPk =
            zulvas_test::insertTestRow(db, QStringLiteral("task"),
                                       {{QStringLiteral("task_id"), kTaskId},
                                        {QStringLiteral("corp_id"), config.tenant.corpId},
                                        {QStringLiteral("tenant_id"), tenant},
                                        {QStringLiteral("local_node"), config.nodeId},
                                        {QStringLiteral("src_node"), config.nodeId},
                                        {QStringLiteral("creator_user_id"), creator},
                                        {QStringLiteral("status"), QStringLiteral("F")},
                                        {QStringLiteral("approval_status"), QStringLiteral("approved")},
                                        {QStringLiteral("created_at"), 1},
                                        {QStringLiteral("updated_at"), 1}},
                                       &err);
        ASSERT_GT(taskPk, 0) << err.toStdString();
        // encryptFile reads from a file, so the plain bytes go to disk for a moment, outside the
        // task's directory. The file is closed before encryption so that buffered bytes are
        // written out.
        const QString source = server.workDir() + QStringLiteral("/plain.bin");
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(plain);
        out.close();
        // The path is built from the same node, tenant key, task and file id that the rows carry;
        // the tampering test builds it again to find this file.
        const QString cipher = taskCipherPath(config, config.nodeId, tenantKey(tenant), kTaskId, kFileId);
        QDir().mkpath(QFileInfo(cipher).absolutePath());
        VyrnBulkCryptoProvider bulk;
        ASSERT_TRUE(bulk.load(config.crypto, &err)) << err.toStdString();
        // The key store and the crypto service are handed pointers to the provider, the store and
        // config.crypto, so these must outlive the service. The declaration order sees to that,
        // since locals are destroyed in reverse.
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        VyrnCryptoFileMeta meta;
        // Runs before the file rows are inserted because meta supplies their hashes and key
        // fields. The 4096 is the frame size that kFrame repeats.
        ASSERT_TRUE(crypto.encryptFile(source, cipher, config.crypto.masterKeyPath, 4096, &meta, &err))
            << err.toStdString();
        // From here on the plain bytes exist just in memory, in plain, so a download can't be
        // served from a leftover of the setup.
        QFile::remove(source);
        // The id is kept in the fixture: the rename test updates this row, and grantLease finds
        // the file's content through it.
        filePk = zulvas_test::insertTestRow(db, QStringLiteral("task_file"),
                                            {{QStringLiteral("task_pk"), taskPk},
                                             {QStringLiteral("file_id"), kFileId},
                                             {QStringLiteral("name"), QStringLiteral("plans.bin")},
                                             {QStringLiteral("size"), plain.size()},
                                             {QStringLiteral("sha256_server"), meta.plainSha256},
                                             {QStringLiteral("chunk_size"), 1048576},
                                             {QStringLiteral("chunk_cnt"), 1},
                                             {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')},
                                             {QStringLiteral("stage"), QStringLiteral("E")},
                                             {QStringLiteral("status"), QStringLiteral("F")},
                                             {QStringLiteral("created_at"), 1},
                                             {QStringLiteral("updated_at"), 1}},
                                            &err);
        ASSERT_GT(filePk, 0) << err.toStdString();
        // The server is another process and shares nothing with the encryption above but files and
        // database, so the wrapped key, its IV and its MAC have to reach it through this row. It
        // needs filePk, hence the order.
        ASSERT_GT(zulvas_test::insertTestRow(db, QStringLiteral("task_file_crypto"),
                                             {{QStringLiteral("file_pk"), filePk},
                                              {QStringLiteral("provider"), meta.provider},
                                              {QStringLiteral("mode"), meta.mode},
                                              {QStringLiteral("algorithm"), meta.algorithm},
                                              {QStringLiteral("frame_size"), meta.frameSize},
                                              {QStringLiteral("cipher_rel_path"), QStringLiteral("/cipher")},
                                              {QStringLiteral("plain_sha256"), meta.plainSha256},
                                              {QStringLiteral("cipher_sha256"), meta.cipherSha256},
                                              {QStringLiteral("wrap_iv"), meta.wrapIv},
                                              {QStringLiteral("wrapped_key"), meta.wrappedKey},
                                              {QStringLiteral("wrapped_key_mac"), meta.wrappedKeyMac},
                                              {QStringLiteral("local_wrap_node_id"), meta.localWrapNodeId},
                                              {QStringLiteral("created_at"), 1},
                                              {QStringLiteral("updated_at"), 1}},
                                             &err),
                  0)
            << err.toStdString();
        // Needs the task and file rows to exist. The file row was inserted without a
        // content_object_id, and grantLease later reads that column to tie its lease to the
        // content.
        ASSERT_TRUE(VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, filePk, &err))
            << err.toStdString();
        // The record points at the file in two ways: as text in target_id, read together with
        // target_type, and as a number in file_pk.
        ASSERT_GT(zulvas_test::insertTestRow(db, QStringLiteral("antivirus_scan_record"),
                                             {{QStringLiteral("corp_id"), config.tenant.corpId},
                                              {QStringLiteral("tenant_id"), tenant},
                                              {QStringLiteral("target_type"), QStringLiteral("task_file")},
                                              {QStringLiteral("target_id"), QString::number(filePk)},
                                              {QStringLiteral("task_pk"), taskPk},
                                              {QStringLiteral("file_pk"), filePk},
                                              {QStringLiteral("file_size"), plain.size()},
                                              {QStringLiteral("sha256"), QString()},
                                              {QStringLiteral("status"), QStringLiteral("clean")},
                                              {QStringLiteral("engine_version"), QStringLiteral("e1")},
                                              {QStringLiteral("signature_version"), QStringLiteral("s1")},
                                              {QStringLiteral("signature_db_updated_at"), 1},
                                              {QStringLiteral("scan_started_at"), 1},
                                              {QStringLiteral("scan_finished_at"), 1},
                                              {QStringLiteral("updated_at"), 1}},
                                             &err),
                  0)
            << err.toStdString();
    }

    // The public path of the file. fromStreamRoute sends the same path as X-Original-URI, so both
    // roads name the file alike.
    std::string target() const
    {
        return "/file-channel/v1/task-download/" + config.tenant.corpId.toStdString() + "/" + kTaskId.toStdString() +
               "/" + kFileId.toStdString();
    }

    // Sends one request and reads one complete response. Each line in extraHeaders must end in its
    // own CRLF, because the blank line that closes the head is added right behind it. A failed
    // connect, send or read gives a default Response, which the caller's status check then
    // reports. Use rawViaProxy where the body may end short of its Content-Length.
    httptest::Response viaProxy(const std::string& extraHeaders, const std::string& method = "GET")
    {
        httptest::Client c;
        const std::string head = method + " " + target() + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" +
                                 "Authorization: Bearer " + token.toStdString() + "\r\n" + extraHeaders + "\r\n";
        if (!c.connect("127.0.0.1", nginx.port()) || !c.send(head))
            return {};
        // A HEAD answer announces the length of a body that never follows, so the client has to be
        // told not to wait for one.
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }

    // Everything the proxy sends until it closes the connection: the head, and the body however short it is.
    struct RawAnswer {
        std::string head;
        QByteArray body;
        // Stays -1 when there is no head or no such header, which keeps that apart from an
        // announced length of 0.
        qint64 announced = -1;  // Content-Length
    };
    // Reads the socket itself instead of using the client's parser, so that a body shorter than
    // announced can still be looked at. It relies on "Connection: close": the loop ends when the
    // peer closes or the socket fails, not at a byte count.
    RawAnswer rawViaProxy(const std::string& extraHeaders)
    {
        RawAnswer out;
        httptest::Client c;
        const std::string head = "GET " + target() + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" +
                                 "Authorization: Bearer " + token.toStdString() + "\r\n" + extraHeaders + "\r\n";
        if (!c.connect("127.0.0.1", nginx.port()) || !c.send(head))
            return out;
        QByteArray all;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            all.append(buf, n);
        }
        const qsizetype end = all.indexOf("\r\n\r\n");
        // Without a complete head nothing is split, and the caller gets an empty head and body.
        if (end < 0)
            return out;
        out.head = all.left(end).toStdString();
        out.body = all.mid(end + 4);
        // Header names ignore case, so the search runs on a lowercased copy. Lowercasing keeps the
        // length, so the position also fits the untouched bytes.
        const qsizetype at = all.left(end).toLower().indexOf("content-length:");
        // 15 is the length of "content-length:". The line end is searched in all and not in the
        // cut head, because the last header's CRLF is no longer part of that cut. "Content-Length:
        // 21" gives " 21", trimmed to 21.
        if (at >= 0)
            out.announced = all.mid(at + 15, all.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        return out;
    }

    // A download lease of the decision's kind on the file's content, as the auth sub-request takes one.
    std::string grantLease(const QString& id)
    {
        TestSql conn(config.dbPath);
        const qint64 object =
            conn.exec(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).toLongLong();
        QString err;
        // Created now and valid for 600 seconds, far longer than a test's requests, so a refusal
        // is not caused by expiry.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 row = zulvas_test::insertTestRow(conn.db(), QStringLiteral("processing_lease"),
                                                      {{QStringLiteral("lease_id"), id},
                                                       {QStringLiteral("content_object_id"), object},
                                                       {QStringLiteral("corp_id"), config.tenant.corpId},
                                                       {QStringLiteral("tenant_id"), tenant},
                                                       {QStringLiteral("lease_type"), QStringLiteral("download")},
                                                       {QStringLiteral("owner_type"), QStringLiteral("nginx_download")},
                                                       {QStringLiteral("owner_key"), QStringLiteral("user-1:s:") + id},
                                                       {QStringLiteral("state"), QStringLiteral("active")},
                                                       {QStringLiteral("created_at"), now},
                                                       {QStringLiteral("updated_at"), now},
                                                       {QStringLiteral("heartbeat_at"), now},
                                                       {QStringLiteral("expires_at"), now + 600}},
                                                      &err);
        // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and can't be
        // used in a function that returns one.
        EXPECT_GT(row, 0) << err.toStdString();
        return id.toStdString();
    }

    // The stream route asked directly, as the proxy passes a granted download to it.
    httptest::Response fromStreamRoute(const std::string& lease, const std::string& extraHeaders)
    {
        httptest::Client c;
        if (!c.connect("127.0.0.1", server.port()) ||
            !c.send("GET /internal/nginx/v1/streams/task-download HTTP/1.1\r\nHost: s\r\nConnection: close\r\n"
                    "X-Vyr-Auth-Transport: nginx-download-stream\r\nX-Original-Method: GET\r\nX-Original-URI: " +
                    target() + "\r\nX-Vyr-Download-Lease: " + lease + "\r\n" + extraHeaders + "\r\n"))
            return {};
        const auto r = c.read();
        return r ? *r : httptest::Response{};
    }

    QString taskDir() const
    {
        return QStringLiteral("%1/task/%2/%3/%4").arg(server.dataRoot(), config.nodeId, tenantKey(tenant), kTaskId);
    }
    // Every file below the task's directory, with its size.
    QStringList filesBelowTask() const
    {
        QStringList found;
        QDirIterator it(taskDir(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found << QDir(taskDir()).relativeFilePath(path) + QLatin1Char(':') + QString::number(QFileInfo(path).size());
        }
        found.sort();
        return found;
    }
    // Waits (bounded, not measured) until no download lease of the decision is active any more: the proxy's
    // completion events have all arrived.
    void waitForCompletions()
    {
        QElapsedTimer waited;
        waited.start();
        while (scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                     "state='active'")) != QLatin1String("0") &&
               waited.elapsed() < 15000)
            QThread::msleep(20);
    }

    // Lies in the same folder and has the same .log ending as the markers that the rate test finds
    // by lease id, which is what brings it to the maintenance pass's notice.
    QString firstPassSentinel() const
    {
        return server.dataRoot() + QStringLiteral("/rate-transfer-completions/RL") + QString(32, QLatin1Char('0')) +
               QStringLiteral(".log");
    }

    // Opens the database for each call, so it sees what the server has committed by then. A NULL
    // and a missing row both come back as empty text. Tests also use it for UPDATE and INSERT and
    // ignore the result.
    QString scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(config.dbPath);
        return conn.exec(sql, values).toString();
    }

    // Declared before nginx, so nginx is destroyed first and does not outlive the server it
    // forwards to.
    ServerProcess server;
    NginxProcess nginx;
    QString configPath;
    VyrnConfig config;
    qint64 tenant = 0;
    qint64 filePk = 0;
    QString token;
    QByteArray plain;
};

TEST_F(EncryptedDownloadFront, ServedAtOnceFromTheCipherFileWholeAndAsRangesWithNoPlainCopy)
{
    const QString jobs = QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'");
    // Taken before the first request, as the end of the test compares the directory with it.
    const QStringList before = filesBelowTask();
    ASSERT_FALSE(before.isEmpty());

    // A client that polls sees the file ready on its first poll.
    {
        httptest::Client c;
        const std::string body = QJsonDocument(QJsonObject{{QStringLiteral("taskId"), kTaskId},
                                                           {QStringLiteral("fileId"), kFileId}})
                                     .toJson(QJsonDocument::Compact)
                                     .toStdString();
        const std::string request = "POST /api/v2/file-access/task-download/state HTTP/1.1\r\nHost: front\r\n"
                                    "Connection: close\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                                    token.toStdString() + "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        ASSERT_TRUE(c.connect("127.0.0.1", nginx.port()) && c.send(request));
        const auto r = c.read();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, 200) << r->body;
        const QJsonObject data =
            QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object().value("data").toObject();
        // No download has been made yet, so ready here means that nothing had to be prepared
        // first. workTotal is the plain size, not the larger size of the cipher file.
        EXPECT_TRUE(data.value("ready").toBool()) << r->body;
        EXPECT_EQ(data.value("state").toString(), QStringLiteral("ready"));
        EXPECT_EQ(data.value("workTotal").toInteger(), plain.size());
    }

    httptest::Response r = viaProxy("");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.size(), size_t(plain.size()));
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte and a half of bytes.
    // The size check above tells a short body from a wrong one.
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain);
    // The plain bytes go out as opaque bytes, never under a type their name implies, and sandboxed (once each).
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.count("X-Content-Type-Options"), 1);
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(r.count("Content-Security-Policy"), 1);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    // Saved under its own name, named once (by the server: the front names only the files it serves itself).
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"plans.bin\"; filename*=UTF-8''plans.bin");
    EXPECT_EQ(r.count("Content-Disposition"), 1);
    // An empty error_code alone could also mean that there is no such event, since scalar gives
    // empty text for both. The next check, on the event type, rules that out.
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE event_type LIKE 'download.%' ORDER BY "
                                    "id DESC LIMIT 1")),
              QString());
    EXPECT_EQ(scalar(QStringLiteral("SELECT event_type FROM audit_event WHERE event_type LIKE 'download.%' ORDER BY "
                                    "id DESC LIMIT 1")),
              QStringLiteral("download.authorize"));

    const qint64 size = plain.size();
    // first and last are the inclusive positions expected in the answer, which may differ from
    // those asked for: 1000000-99999999 comes back as 1000000-1573640. The batch edge lies at 128
    // * 4096 = 524288, so 524287-524288 takes one byte from each side. The long stretch runs from
    // frame 73 to frame 268 and so touches all three full batches.
    const struct {
        const char* name;
        std::string range;
        qint64 first;
        qint64 last;
    } ranges[] = {
        {"inside a frame", "bytes=100-199", 100, 199},
        {"first byte", "bytes=0-0", 0, 0},
        {"last byte", "bytes=" + std::to_string(size - 1) + "-", size - 1, size - 1},
        {"last byte as a suffix", "bytes=-1", size - 1, size - 1},
        {"one whole frame", "bytes=4096-8191", kFrame, 2 * kFrame - 1},
        {"across a frame edge", "bytes=4095-4096", kFrame - 1, kFrame},
        {"across a batch edge", "bytes=524287-524288", 128 * kFrame - 1, 128 * kFrame},
        {"the short last frame", "bytes=" + std::to_string(3 * 128 * kFrame) + "-", 3 * 128 * kFrame, size - 1},
        {"past the end, cut to it", "bytes=1000000-99999999", 1000000, size - 1},
        {"a long middle stretch", "bytes=300000-1100000", 300000, 1100000},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.name);
        r = viaProxy("Range: " + c.range + "\r\n");
        ASSERT_EQ(r.status, 206) << r.body;
        EXPECT_EQ(r.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
        // Both ends are inclusive, hence the + 1: 100-199 is 100 bytes.
        EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.mid(c.first, c.last - c.first + 1));
    }
    // Unsatisfiable, as the other byte proxies answer it.
    r = viaProxy("Range: bytes=" + std::to_string(size) + "-\r\n");
    // The range starts at the file's size, one past the last byte, so none of the file's bytes
    // fall in it.
    EXPECT_EQ(r.status, 416) << r.body;
    EXPECT_EQ(r.header("Content-Range"), "bytes */" + std::to_string(size));
    // HEAD: the head only.
    r = viaProxy("", "HEAD");
    EXPECT_EQ(r.status, 200);
    // The length is that of the whole plain file, as a GET would announce it.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(r.body.empty());

    // No decrypt job, no prepared copy, and nothing new below the task once every download has ended.
    waitForCompletions();
    EXPECT_EQ(scalar(jobs), QStringLiteral("0"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='prepared'")),
              QStringLiteral("0"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM prepared_file_artifact")), QStringLiteral("0"));
    // Covers copies that no table mentions: a plain or partial file left below the task would add
    // an entry.
    EXPECT_EQ(filesBelowTask(), before);
    // waitForCompletions does not report its own timeout, so a lease that was never completed is
    // caught here.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                    "state='active'")),
              QStringLiteral("0"));

    // Stopped by the test, so that a crash or an unclean exit after the downloads fails it.
    const zulvas_test::ProcessResult stopped = server.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

// The name the streamed road gives is the one nginx gives a file it serves itself: both forms, nothing in it that
// could break out of the header.
TEST_F(EncryptedDownloadFront, AStreamedFileGoesOutUnderItsOwnName)
{
    // The name holds characters outside ASCII, quotes and a semicolon, each of which matters
    // inside a quoted header value. It is changed in the database while the server runs.
    scalar(QStringLiteral("UPDATE task_file SET name=? WHERE id=?"), {QString::fromUtf8("季度 \"Q1\"; x.bin"), filePk});
    const httptest::Response r = viaProxy("Range: bytes=0-9\r\n");
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.left(10));
    // The plain form is reduced to ASCII with no inner quote or semicolon, leaving "Q1_ x.bin".
    // The filename* form keeps the full name as percent-encoded UTF-8: the two Chinese characters
    // become three bytes each, the quote %22 and the semicolon %3B.
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"Q1_ x.bin\"; filename*=UTF-8''%E5%AD%A3%E5%BA%A6%20%22Q1%22%3B%20x.bin");
    EXPECT_EQ(r.count("Content-Disposition"), 1);
    waitForCompletions();
}

TEST_F(EncryptedDownloadFront, TheStreamRouteServesOnlyTheProxyWithTheDecisionsLease)
{
    // Not reachable through the proxy.
    httptest::Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", nginx.port()));
    ASSERT_TRUE(c.send("GET /internal/nginx/v1/streams/task-download HTTP/1.1\r\nHost: front\r\nConnection: "
                       "close\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);

    // From loopback with the marker but a lease the decision never gave: refused, nothing sent.
    for (const std::string& lease : {std::string(), std::string("0123456789abcdef0123456789abcdef")}) {
        SCOPED_TRACE(lease);
        httptest::Client direct;
        ASSERT_TRUE(direct.connect("127.0.0.1", server.port()));
        // The other headers are the same as in fromStreamRoute, so the lease is the one thing
        // wrong with the request.
        ASSERT_TRUE(direct.send("GET /internal/nginx/v1/streams/task-download HTTP/1.1\r\nHost: s\r\n"
                                "Connection: close\r\nX-Vyr-Auth-Transport: nginx-download-stream\r\n"
                                "X-Original-Method: GET\r\nX-Original-URI: " +
                                target() + "\r\nX-Vyr-Download-Lease: " + lease + "\r\n\r\n"));
        r = direct.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 403) << r->body;
        // The refusal may have a body of its own, so the check looks for the file's first 64 bytes
        // in it instead of asking for an empty one.
        EXPECT_EQ(r->body.find(plain.left(64).toStdString()), std::string::npos);
    }
}

TEST_F(EncryptedDownloadFront, TheStreamRouteReadsARangeAsEveryByteRoadAndCutsALastBytePastTheEnd)
{
    const qint64 size = plain.size();
    const std::string n = std::to_string(size);
    constexpr int kRefused = 416;
    struct Case {
        std::string range;
        int status;
        qint64 first;
        qint64 last;
    };
    // first and last matter for the 206 rows; refused rows carry zeros there. The limit lies at
    // the largest signed 64-bit number: 9223372036854775807 as last byte is accepted and cut to
    // the file's end, and one more is refused. "bytes=-5" asks for the last five bytes, size - 5
    // to size - 1.
    std::vector<Case> cases = {
        // One range: sent, a last byte past the end cut to it; blanks and a sign around a position are allowed.
        {"bytes=10-19", 206, 10, 19},
        {"BYTES=10-19", 206, 10, 19},
        {"bytes=1 -2", 206, 1, 2},
        {"bytes=+1-2", 206, 1, 2},
        {"bytes=1-+2", 206, 1, 2},
        {"bytes=10-9223372036854775807", 206, 10, size - 1},
        {"bytes=-5", 206, size - 5, size - 1},
        // Not one range, or none of the file's bytes: refused as on every byte road.
        {"bytes=0-99,200-299", kRefused, 0, 0},
        {"bytes=0x10-20", kRefused, 0, 0},
        {"bytes=-", kRefused, 0, 0},
        {"bytes=abc", kRefused, 0, 0},
        {"bytes=10-9223372036854775808", kRefused, 0, 0},
        {"bytes=10-99999999999999999999999", kRefused, 0, 0},
        {"bytes=-99999999999999999999999", kRefused, 0, 0},
        {"bytes=99999999999999999999999-", kRefused, 0, 0},
        {"bytes=99999999999999999999999-99999999999999999999999", kRefused, 0, 0},
    };
    // Adds the shared list of headers that are not one range for a file of this size; each of them
    // has to be refused here as well.
    for (const std::string& range : notOneByteRange(size))
        cases.push_back({range, kRefused, 0, 0});
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        // Each case gets a lease with a new id, because a lease carries one transfer and a second
        // use would answer 403 instead of the range result.
        const httptest::Response r =
            fromStreamRoute(grantLease(QStringLiteral("range-case-%1").arg(++i)), "Range: " + c.range + "\r\n");
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == kRefused) {
            // The refusal names the file's size, so a client can ask again with a range that fits,
            // and it sends no body.
            EXPECT_EQ(r.header("Content-Range"), "bytes */" + n);
            EXPECT_TRUE(r.body.empty());
        } else {
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + n);
            EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.mid(c.first, c.last - c.first + 1));
        }
    }
    // Through the proxy, which passes the client's header on: the same.
    for (const char* range : {"bytes=0-99,200-299", "bytes=0x10-20"}) {
        SCOPED_TRACE(range);
        const httptest::Response r = viaProxy(std::string("Range: ") + range + "\r\n");
        // nginx takes its own lease here, so the test needs none, and a 416 shows that nginx
        // neither answered the range itself nor dropped the header.
        ASSERT_EQ(r.status, 416) << r.body;
        EXPECT_EQ(r.header("Content-Range"), "bytes */" + n);
    }
}

TEST_F(EncryptedDownloadFront, ADownloadLeaseCarriesOneTransfer)
{
    // This lease goes straight to the server, so nginx sends no completion event that would
    // release it between the calls below.
    const std::string lease = grantLease(QStringLiteral("one-use-lease"));
    httptest::Response r = fromStreamRoute(lease, "Range: bytes=0-99\r\n");
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.left(100));
    // The same lease again, whole or as another range, while it is still active: refused, nothing sent.
    for (const std::string& range : {std::string(), std::string("Range: bytes=0-99\r\n"),
                                    std::string("Range: bytes=100-199\r\n")}) {
        SCOPED_TRACE(range);
        r = fromStreamRoute(lease, range);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.body.find(plain.left(64).toStdString()), std::string::npos);
    }
    // The lease was neither released nor expired by the refused calls, so the 403 answers come
    // from its earlier use and not from its state.
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM processing_lease WHERE lease_id='one-use-lease'")),
              QStringLiteral("active"));
    // Every download through the proxy takes its own lease: two in a row are both served.
    for (int k = 0; k < 2; ++k) {
        // Same user, file and range both times: the one-transfer rule binds the lease, not the
        // client.
        r = viaProxy("Range: bytes=0-99\r\n");
        EXPECT_EQ(r.status, 206) << r.body;
        EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.left(100));
    }
}

TEST_F(EncryptedDownloadFront, ATamperedFrameEndsTheBodyBeforeItsBytesAndIsAudited)
{
    // One cipher byte of frame 200 (in the middle, in the reader's second batch) changed.
    constexpr qint64 kBad = 200;
    const QString cipher = taskCipherPath(config, config.nodeId, tenantKey(tenant), kTaskId, kFileId);
    {
        QFile f(cipher);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Skips 11 bytes, then 200 records of 60 + 4112 = 4172 bytes, then the first 60 bytes of
        // frame 200's record, and goes 500 bytes on: 11 + 834400 + 560 = 834971. A change to the
        // cipher file's layout or frame size has to be followed here, or another part of the file
        // gets damaged.
        const qint64 at = 11 + kBad * (60 + 4112) + 60 + 500;
        ASSERT_TRUE(f.seek(at));
        const char was = f.read(1).at(0);
        // Reading moved the position by one, so it is set back to overwrite the same byte.
        ASSERT_TRUE(f.seek(at));
        // Flipping one bit yields a different byte whatever was there. The file is closed at the
        // end of this block, so the change is on disk before the download starts.
        ASSERT_EQ(f.write(QByteArray(1, char(was ^ 0x20))), 1);
    }

    const RawAnswer whole = rawViaProxy("");
    // The status and length went out before the server reached the bad frame, so the client still
    // sees 200 and the full size. The missing bytes are its sign of the failure.
    EXPECT_EQ(whole.head.rfind("HTTP/1.1 200", 0), 0u) << whole.head;
    EXPECT_EQ(whole.announced, plain.size());
    // Short, and only the bytes before the bad frame: never a byte of it, never a wrong byte.
    EXPECT_LE(whole.body.size(), kBad * kFrame);
    EXPECT_TRUE(whole.body == plain.left(whole.body.size()));

    // A range before the frame is whole; one over it ends before it.
    httptest::Response r = viaProxy("Range: bytes=0-" + std::to_string(kBad * kFrame - 1) + "\r\n");
    // Bytes 0 to 819199 end exactly where frame 200 starts, so the damaged frame is not needed and
    // the body is complete.
    ASSERT_EQ(r.status, 206);
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.left(kBad * kFrame));
    const RawAnswer over = rawViaProxy("Range: bytes=" + std::to_string(kBad * kFrame - 10) + "-" +
                                       std::to_string(kBad * kFrame + 10) + "\r\n");
    EXPECT_EQ(over.head.rfind("HTTP/1.1 206", 0), 0u) << over.head;
    // The range is 819190 to 819210, 21 bytes, of which the first 10 belong to frame 199. Those
    // are the most that may arrive.
    EXPECT_EQ(over.announced, 21);
    EXPECT_LE(over.body.size(), 10);
    EXPECT_TRUE(over.body == plain.mid(kBad * kFrame - 10, over.body.size()));

    // Audited as the failed decryption of a prepared copy is refused: the integrity reason, with the frame.
    QElapsedTimer waited;
    waited.start();
    const QString audited = QStringLiteral(
        "SELECT COUNT(*) FROM audit_event WHERE event_type='download.denied' AND error_code='crypto_integrity_failed'");
    // Two events are due, one for the whole download and one for the range over the bad frame; the
    // range that stopped before it adds none. The wait allows for events written after the client
    // has its answer, and the check below still fails on a third one found by then.
    while (scalar(audited).toInt() < 2 && waited.elapsed() < 15000)
        QThread::msleep(20);
    EXPECT_EQ(scalar(audited), QStringLiteral("2"));
    const QJsonObject details =
        QJsonDocument::fromJson(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                      "error_code='crypto_integrity_failed' ORDER BY id LIMIT 1"))
                                    .toUtf8())
            .object();
    // Both fields give the frame's number in the file. Numbered within its batch it would be 200 -
    // 128 = 72, so this also pins how the reader counts past its first batch.
    EXPECT_EQ(details.value("failure").toString(), QStringLiteral("crypto_frame_hmac_mismatch:%1").arg(kBad));
    EXPECT_EQ(details.value("frame").toInteger(), kBad);
    EXPECT_EQ(scalar(QStringLiteral("SELECT task_id || '/' || file_id FROM audit_event WHERE "
                                    "error_code='crypto_integrity_failed' LIMIT 1")),
              kTaskId + QLatin1Char('/') + kFileId);
    // And logged.
    const zulvas_test::ProcessResult stopped = server.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    // Error output and log file are joined, so the line is found whichever of the two it went to.
    const QByteArray log = stopped.err + zulvas_test::readWholeFile(server.logDir() + QStringLiteral("/zulvas-drogon.log"));
    EXPECT_NE(log.indexOf("crypto_frame_hmac_mismatch:200"), -1);
}

TEST_F(EncryptedDownloadFront, AStreamedDownloadIsHeldToTheGrantedRate)
{
    // A byte rule on downloads: the decision grants its rate, and nginx holds the streamed body to it.
    scalar(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, "
                          "limit_value, window_seconds, limit_bytes_per_sec, created_at, updated_at) "
                          "VALUES(?, ?, 'B1', 'B1', 'download', 'bytes', ?, 1, ?, 1, 1)"),
           {config.tenant.corpId, tenant, kRate, kRate});
    QElapsedTimer waited;
    waited.start();
    // The pass removes old markers, so downloading before it is over could cost the test its own
    // marker.
    while (QFileInfo::exists(firstPassSentinel()) && waited.elapsed() < 60000)
        QThread::msleep(20);
    ASSERT_FALSE(QFileInfo::exists(firstPassSentinel())) << "the first maintenance pass did not end";
    // Read until nginx closes: a client that left after the last byte could catch nginx still pacing the
    // transfer, which nginx then ends as a closed request, not a completed one.
    const RawAnswer r = rawViaProxy("");
    ASSERT_EQ(r.head.substr(0, 12), "HTTP/1.1 200") << r.head;
    EXPECT_TRUE(r.body == plain);
    // The newest row belongs to the download just made; its id also names the marker file.
    const QString lease =
        scalar(QStringLiteral("SELECT lease_id FROM rate_limit_transfer_lease ORDER BY id DESC LIMIT 1"));
    ASSERT_FALSE(lease.isEmpty());
    // Expected "67108864|1573641": the granted rate and the plain size, not the size of the cipher
    // file.
    EXPECT_EQ(scalar(QStringLiteral("SELECT bytes_per_second || '|' || expected_bytes FROM rate_limit_transfer_lease "
                                    "WHERE lease_id=?"),
                     {lease}),
              QStringLiteral("%1|%2").arg(kRate).arg(plain.size()));
    // nginx's completion marker: "<status> <body bytes sent> <the rate it held the body to>".
    const QString marker = server.dataRoot() + QStringLiteral("/rate-transfer-completions/") + lease +
                           QStringLiteral(".log");
    waited.start();
    QString state;
    while (waited.elapsed() < 60000) {
        // COALESCE is needed because joining text with NULL gives NULL in SQL, which scalar would
        // return as empty text. A lease still held now reads as "active|".
        state = scalar(QStringLiteral("SELECT state || '|' || COALESCE(release_reason, '') FROM "
                                      "rate_limit_transfer_lease WHERE lease_id=?"),
                       {lease});
        // Leaves on any other value, so a lease released for another reason fails the check below
        // at once with that reason shown, instead of after the full minute.
        if (state != QLatin1String("active|"))
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(state.toStdString(), "released|nginx_transfer_complete");
    // nginx logs the completion request after the server has answered it, so the marker may follow the release.
    while (QFileInfo(marker).size() < 1 && waited.elapsed() < 75000)
        QThread::msleep(20);
    const QByteArray line = zulvas_test::readWholeFile(marker).trimmed();
    // The line has to end in " 1573641 67108864": all plain bytes sent, at the granted rate. The
    // newline is trimmed first so that the end can be compared. The status in front is not looked
    // at here, as the response's own status was checked above.
    EXPECT_TRUE(line.endsWith(" " + QByteArray::number(plain.size()) + " " + QByteArray::number(kRate)))
        << line.toStdString()
        << "\nnginx's error log:\n" << nginx.errorLog().toStdString() << "\naccess log:\n"
        << nginx.accessLog().toStdString();
}

}  // namespace
