// The real zulvas-drogon's delivery worker against the TLS fake S3 store of the tests, which serves from this test's
// thread while the test waits: an approved object-storage task with a small file and a 12 MiB file (threshold 8 MiB,
// parts of 5 MiB) ends delivered, every object byte for byte with its metadata.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "objstore/vyrn_object_storage.h"
#include "objstore/vyrn_object_storage_recipient.h"
#include "storage/vyrn_content_ledger.h"
#include "support/fake_s3_server.h"
#include "support/login_support.h"
#include "support/tls_material.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace
{

using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;
using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

constexpr qint64 kMiB = 1048576;
constexpr char kLogin[] = "/api/public/v2/identity-session/sessions/login";

QByteArray pattern(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 29 + seed * 11 + i / 1009) & 0xff);
    return out;
}

QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

bool exec(QSqlDatabase db, const QString& sql, const QVariantList& values, QVariant* id = nullptr)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    const bool ok = q.exec();
    EXPECT_TRUE(ok) << q.lastError().text().toStdString() << " " << sql.toStdString();
    if (id)
        *id = q.lastInsertId();
    return ok;
}

// The fake store on loopback, the server configured for it with a recipient created and enabled through the routes.
class ObjectStorageDeliveryServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(certs.isValid());
        const zulvas_test::TlsCert ca =
            zulvas_test::makeTlsCert({QStringLiteral("Delivery Server Root"), {}, {}, true});
        const zulvas_test::TlsCert site = zulvas_test::makeTlsCert(
            {QStringLiteral("localhost"), {}, {QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1")}}, &ca);
        const QString caPath = certs.filePath(QStringLiteral("ca.pem"));
        {
            QFile f(caPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ca.certPem);
        }
        QString err;
        ASSERT_TRUE(store.start(site.certPem, site.keyPem, &err)) << err.toStdString();
        const QString origin = QStringLiteral("https://localhost:%1").arg(store.port());

        std::string failure;
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        {
            QFile file(server.configPath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            config.insert(QStringLiteral("objectStorageRecipients"),
                          QJsonObject{{QStringLiteral("allowedEndpointOrigins"), QJsonArray{origin}},
                                      {QStringLiteral("allowedPrivateIps"),
                                       QJsonArray{QStringLiteral("127.0.0.1"), QStringLiteral("::1")}},
                                      {QStringLiteral("trustedCaPath"), caPath},
                                      {QStringLiteral("pollIntervalMs"), 250},
                                      // The shortest lease; it must outlast three request time-outs.
                                      {QStringLiteral("leaseSeconds"), 30},
                                      {QStringLiteral("requestTimeoutMs"), 8000},
                                      {QStringLiteral("multipartThresholdBytes"), 8 * kMiB},
                                      {QStringLiteral("multipartPartBytes"), 5 * kMiB}});
            // The content lifecycle passes run every second, so a delivery always races them: content they may
            // reclaim would vanish under the worker.
            config.insert(QStringLiteral("maintenance"), QJsonObject{{QStringLiteral("intervalSeconds"), 1}});
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(config).toJson());
        }
        sam = server.addUser(QStringLiteral("sam"), QStringLiteral("Sam-pass1"));
        ASSERT_GT(sam, 0);
        ASSERT_TRUE(server.start(&failure)) << failure;

        const auto r0 =
            httptest::apiCall(server.port(), "POST", kLogin,
                              std::string(R"({"username":"boot-admin","passwd":")") + LoginServer::kBootstrapPassword +
                                  R"(","corpId":")" + server.corpId().toStdString() + "\"}",
                              QString());
        const QString admin = r0.body.value("data").toObject().value("token").toString();
        ASSERT_FALSE(admin.isEmpty());
        const auto call = [&](const std::string& op, const QJsonObject& body) {
            return httptest::apiCall(server.port(), "POST", "/api/v2/files/object-storage-recipients/" + op,
                                     QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), admin);
        };
        auto r = call("create", {{"name", "Store"},
                                 {"endpoint", origin},
                                 {"region", "us-east-1"},
                                 {"bucket", "exchange"},
                                 {"prefix", "out"},
                                 {"accessKeyId", "AKIDWORKER"},
                                 {"secretAccessKey", "worker-secret"}});
        ASSERT_EQ(r.status, 201) << r.raw;
        recipientId = r.body.value("data").toObject().value("recipientId").toString();
        r = call("set-enabled", {{"recipientId", recipientId}, {"enabled", true}, {"expectedVersion", 1}});
        ASSERT_EQ(r.status, 200) << r.raw;
    }

    // An approved object-storage task whose files lie finalized and scanned clean at their final place, their content
    // registered and referenced by the sender as an upload leaves it, with its delivery job created as approval
    // creates it; answers the task key.
    qint64 seedTask(const QList<QByteArray>& contents)
    {
        QString err;
        const VyrnConfig cfg = loadConfig(server.configPath(), &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        VyrnDb handle(cfg);
        EXPECT_TRUE(handle.open(&err)) << err.toStdString();
        QSqlDatabase db = handle.database();
        QSqlQuery t(db);
        EXPECT_TRUE(t.exec(QStringLiteral("SELECT tenant_id FROM app_user WHERE id=%1").arg(sam)) && t.next());
        const qint64 tenantId = t.value(0).toLongLong();
        // An open read would pin this connection's snapshot: the write transaction below could then never begin.
        t.finish();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        VyrnObjectStorageService svc(cfg, db);
        VyrnObjectStorageRecipient recipient;
        EXPECT_TRUE(svc.loadRecipient(tenantId, recipientId, &recipient, nullptr, &err)) << err.toStdString();
        QJsonObject snapshot = objectStorageEndpointSnapshotJson(recipient);
        snapshot.insert(QStringLiteral("multipartThresholdBytes"), 8 * kMiB);
        snapshot.insert(QStringLiteral("multipartPartBytes"), 5 * kMiB);
        // One write transaction beside the running server's workers.
        if (!beginImmediateTransaction(db, &err, QStringLiteral("seed"), 50)) {
            ADD_FAILURE() << err.toStdString();
            return 0;
        }
        QVariant id;
        exec(db,
             QStringLiteral("INSERT INTO task(task_id, local_node, src_node, corp_id, tenant_id, creator_user_id, "
                            "src_user, dst_type, stage, status, approval_status, object_storage_recipient_id, "
                            "object_storage_recipient_version, object_storage_recipient_snapshot_json, created_at, "
                            "updated_at) VALUES('T-DELIVER', ?, ?, ?, ?, ?, 'sam', 'object_storage', 'O', 'W', "
                            "'approved', ?, ?, ?, ?, ?)"),
             {cfg.nodeId, cfg.nodeId, server.corpId(), tenantId, sam, recipientId, recipient.configVersion,
              QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact)), now, now},
             &id);
        const qint64 taskPk = id.toLongLong();
        int n = 0;
        for (const QByteArray& data : contents) {
            const QString fileId = QStringLiteral("F-%1").arg(++n);
            exec(db,
                 QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?, ?, ?, ?, ?, 4096, 1, 1, X'01', 'O', 'F', ?, ?)"),
                 {taskPk, fileId, fileId + QStringLiteral(".bin"), data.size(), hexSha(data), now, now}, &id);
            const qint64 filePk = id.toLongLong();
            EXPECT_TRUE(VyrnContentLedgerService(cfg, db).registerTaskFileContent(taskPk, filePk, &err))
                << err.toStdString();
            exec(db,
                 QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {server.corpId(), tenantId, QString::number(filePk), taskPk, filePk, data.size(), hexSha(data)});
            const QString path =
                taskFinalPath(cfg, cfg.nodeId, tenantKey(tenantId), QStringLiteral("T-DELIVER"), fileId);
            EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile plain(path);
            EXPECT_TRUE(plain.open(QIODevice::WriteOnly));
            plain.write(data);
        }
        EXPECT_TRUE(svc.createObjectStorageDelivery(taskPk, &err)) << err.toStdString();
        EXPECT_TRUE(db.commit());
        return taskPk;
    }

    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb probe(server.dbPath());
        QString err;
        return probe.exec(sql, values, &err);
    }

    // The store answers from this thread: waits in an event loop until `done` holds or three minutes have passed.
    void waitFor(const std::function<bool()>& done)
    {
        const QDeadlineTimer giveUp(180000);
        while (!giveUp.hasExpired() && !done()) {
            QEventLoop loop;
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    QString jobStatus(qint64 taskPk)
    {
        return scalar(QStringLiteral("SELECT status FROM object_delivery_job WHERE task_pk=?"), {taskPk}).toString();
    }
    bool ended(qint64 taskPk)
    {
        const QString s = jobStatus(taskPk);
        return s == QLatin1String("succeeded") || s == QLatin1String("failed") || s == QLatin1String("partial") ||
               s == QLatin1String("cancelled");
    }
    int partPuts(int part) const
    {
        int n = 0;
        for (const FakeS3Request& request : store.requests)
            n += request.method == "PUT" && request.query.startsWith("partNumber=" + QByteArray::number(part) + "&")
                     ? 1
                     : 0;
        return n;
    }

    QTemporaryDir certs;
    FakeS3Server store;
    LoginServer server;
    qint64 sam = 0;
    QString recipientId;
};

TEST_F(ObjectStorageDeliveryServer, TheWorkerDeliversAnApprovedTaskToTheStore)
{
    const QByteArray small = pattern(1000, 1);
    const QByteArray large = pattern(12 * kMiB, 2);
    const qint64 taskPk = seedTask({small, large});
    ASSERT_GT(taskPk, 0);
    waitFor([&] { return ended(taskPk); });
    ASSERT_EQ(jobStatus(taskPk), QStringLiteral("succeeded"))
        << scalar(QStringLiteral("SELECT COALESCE(error_code,'') FROM object_delivery_job WHERE task_pk=?"), {taskPk})
               .toString()
               .toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {taskPk}).toString(),
              QStringLiteral("OF"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                    "event_type='object_storage.file_delivered'"),
                     {taskPk})
                  .toLongLong(),
              2);
    ASSERT_EQ(store.objects.size(), 2);
    for (const QByteArray* data : {&small, &large}) {
        int found = 0;
        for (auto it = store.objects.cbegin(); it != store.objects.cend(); ++it) {
            if (it->data != *data)
                continue;
            ++found;
            EXPECT_TRUE(it.key().startsWith(QStringLiteral("out/T-DELIVER/"))) << it.key().toStdString();
            EXPECT_EQ(it->meta.value("x-amz-meta-zulva-sha256"), hexSha(*data).toLatin1());
            EXPECT_EQ(it->meta.value("x-amz-meta-zulva-size"), QByteArray::number(data->size()));
        }
        EXPECT_EQ(found, 1) << data->size();
    }
    EXPECT_EQ(partPuts(1) + partPuts(2) + partPuts(3), 3);
    EXPECT_TRUE(store.uploads.isEmpty());
}

}  // namespace
