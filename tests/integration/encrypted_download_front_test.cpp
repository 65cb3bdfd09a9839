// An encrypted task file downloaded through the real front proxy in front of the real zulvas-drogon with
// encryption on (OpenSSL bulk provider): the first request is refused with 409 through the error bridge and
// queues exactly one decrypt job; once the server's finalize worker has published the plain copy, nginx serves
// the original bytes from it, as a range (206) and whole (200).
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "task/vyrn_task.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <string>

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const QString kTaskId = QStringLiteral("T-ENC-1");
const QString kFileId = QStringLiteral("F000001");

class EncryptedDownloadFront : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(server.isValid());
        ASSERT_TRUE(nginx.isValid());
        const QString work = server.workDir();
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [&](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"),
                                        work + QStringLiteral("/keys/m.json"));
            zulvas_test::setConfigValue(c, QStringLiteral("xfer.pollIntervalMs"), 200);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                        work + QStringLiteral("/state/control.json"));
        });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        configPath = init.configPath;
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
        VyrnDb::releaseThreadConnections(config.dbPath);
        if (HasFatalFailure())
            return;

        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(server, configPath, &failure)) << failure;
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx.port();
        site.serverPort = server.port();
        site.dataRoot = server.dataRoot();
        site.errorBridge = true;
        QString err;
        ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    }

    void TearDown() override
    {
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    // Stores the file encrypted the way the upload side does: the cipher file, its crypto row, its registered
    // content and a clean scan, in a finished and approved task that alice created.
    void addEncryptedFile(VyrnDb& handle, qint64 creator)
    {
        plain.resize(300000);
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
        QSqlDatabase db = handle.database();
        QString err;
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
        const QString source = server.workDir() + QStringLiteral("/plain.bin");
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(plain);
        out.close();
        const QString cipher = taskCipherPath(config, config.nodeId, tenantKey(tenant), kTaskId, kFileId);
        QDir().mkpath(QFileInfo(cipher).absolutePath());
        VyrnBulkCryptoProvider bulk;
        ASSERT_TRUE(bulk.load(config.crypto, &err)) << err.toStdString();
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        VyrnCryptoFileMeta meta;
        ASSERT_TRUE(crypto.encryptFile(source, cipher, config.crypto.masterKeyPath, 4096, &meta, &err))
            << err.toStdString();
        QFile::remove(source);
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
        ASSERT_TRUE(VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, filePk, &err))
            << err.toStdString();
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

    httptest::Response viaProxy(const std::string& extraHeaders)
    {
        const std::string target = "/file-channel/v1/task-download/" + config.tenant.corpId.toStdString() + "/" +
                                   kTaskId.toStdString() + "/" + kFileId.toStdString();
        httptest::Client c;
        const std::string head = "GET " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" +
                                 "Authorization: Bearer " + token.toStdString() + "\r\n" + extraHeaders + "\r\n";
        if (!c.connect("127.0.0.1", nginx.port()) || !c.send(head))
            return {};
        const auto r = c.read();
        return r ? *r : httptest::Response{};
    }

    QString scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(config.dbPath);
        return conn.exec(sql, values).toString();
    }

    ServerProcess server;
    NginxProcess nginx;
    QString configPath;
    VyrnConfig config;
    qint64 tenant = 0;
    qint64 filePk = 0;
    QString token;
    QByteArray plain;
};

TEST_F(EncryptedDownloadFront, RefusedWhilePreparedThenServedAsARangeAndWhole)
{
    const QString jobs = QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'");
    ASSERT_EQ(scalar(jobs), QStringLiteral("0"));

    // No plain copy yet: the decision refuses with 409 "decrypt_pending" (nginx sees a failed sub-request; the
    // error bridge renders the refusal page with the decision's own status) and queues the decrypt job.
    httptest::Response r = viaProxy("");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_NE(r.body.find("<html"), std::string::npos) << r.body;
    EXPECT_EQ(scalar(jobs), QStringLiteral("1"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE event_type='download.denied' ORDER BY id "
                                    "DESC LIMIT 1")),
              QStringLiteral("decrypt_pending"));
    const QString key = scalar(QStringLiteral("SELECT idempotency_key FROM backend_job"));
    EXPECT_TRUE(key.startsWith(
        QStringLiteral("download-decrypt:%1:%2:%3:%4:").arg(QString::number(tenant), config.nodeId, kTaskId, kFileId)))
        << key.toStdString();

    // The finalize worker's tick publishes the copy (bounded wait, not measured).
    QString status;
    QElapsedTimer waited;
    waited.start();
    do {
        status = scalar(QStringLiteral("SELECT status FROM backend_job"));
        if (status == QLatin1String("succeeded") || status == QLatin1String("dead"))
            break;
        QThread::msleep(50);
    } while (waited.elapsed() < 60000);
    ASSERT_EQ(status, QStringLiteral("succeeded"))
        << scalar(QStringLiteral("SELECT last_error FROM backend_job")).toStdString();

    // A range first: only a whole-file GET hands the copy back to the ledger for reclaiming.
    r = viaProxy("Range: bytes=100-199\r\n");
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_EQ(r.header("Content-Range"), "bytes 100-199/" + std::to_string(plain.size()));
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain.mid(100, 100));

    r = viaProxy("");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.size(), size_t(plain.size()));
    // The plain copy goes out as opaque bytes, never under a type its name implies, and sandboxed.
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == plain);

    // Still one job: the served requests found the copy ready.
    EXPECT_EQ(scalar(jobs), QStringLiteral("1"));
    const zulvas_test::ProcessResult stopped = server.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

}  // namespace
