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
#include "support/server_process.h"
#include "support/tls_material.h"

#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include <signal.h>

namespace object_storage_delivery_server_test {

namespace
{

using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;
using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

// Runs the real server process against an S3 store on loopback and checks, in the database and in
// the store, that approved tasks arrive whole. The fixture starts the store first, because its
// origin goes into the server's configuration, then starts the server and creates the recipient
// over HTTP. A test writes a finished task with its delivery job straight into the database, where
// the server's worker finds it, and then polls the job's status. The polling keeps this thread's
// event loop turning, which the in-process store needs to answer. Later tests add a killed server,
// two servers on one database and a store in a Node process.
constexpr qint64 kMiB = 1048576;
using server_api::kLogin;

// The first two terms repeat every 256 bytes; i / 1009 shifts that cycle, so that swapped or
// repeated parts show in a comparison. With seed 2, byte 0 is 22, while the byte at 5 MiB, where
// part 2 begins, is (22 + 5196) & 0xff = 98.
QByteArray pattern(qint64 size, int seed)
{
    // Left uninitialised because the loop writes all of it.
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 29 + seed * 11 + i / 1009) & 0xff);
    return out;
}

// Lower-case hex, the one form used for the file row, the scan record and the metadata expected on
// the stored object.
QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Binds the values by position, so their order must follow the question marks. A failure is
// recorded without ending the test, since the callers return values and cannot use ASSERT. The
// QSqlDatabase passed by value is still the same connection, so statements stay inside the
// caller's transaction.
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

// Where the recipient delivers to.
struct DeliveryStore {
    // The same text goes into the server's list of allowed origins and into the recipient's
    // endpoint, so the two agree down to the port.
    QString origin;
    QString bucket;
    QString accessKeyId;
    QString secretAccessKey;
};

// The fake store on loopback, the server configured for it with a recipient created and enabled through the routes.
class ObjectStorageDeliveryServer : public ::testing::Test
{
  protected:
    // Starts the store with the site certificate (localhost, 127.0.0.1); an empty origin when it cannot run.
    virtual DeliveryStore startStore(const zulvas_test::TlsCert& site)
    {
        QString err;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
        // return one.
        EXPECT_TRUE(store.start(site.certPem, site.keyPem, &err)) << err.toStdString();
        // Built after the start because the origin carries the store's port. The host is the DNS
        // name in the site certificate, so host name verification can succeed.
        return {QStringLiteral("https://localhost:%1").arg(store.port()), QStringLiteral("exchange"),
                QStringLiteral("AKIDWORKER"), QStringLiteral("worker-secret")};
    }

    // The order matters: certificates, store, configuration with the store's origin, user, server,
    // and last the recipient, which needs a running server and an administrator's token.
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(certs.isValid());
        // A throw-away root signs the site certificate. The server is told to trust that root
        // through trustedCaPath, so the deliveries run with real certificate verification.
        const zulvas_test::TlsCert ca =
            zulvas_test::makeTlsCert({QStringLiteral("Delivery Server Root"), {}, {}, true});
        const zulvas_test::TlsCert site = zulvas_test::makeTlsCert(
            {QStringLiteral("localhost"), {}, {QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1")}}, &ca);
        const QString caPath = certs.filePath(QStringLiteral("ca.pem"));
        {
            // The block ends the file's life, so the PEM is flushed and closed before the server
            // reads it.
            QFile f(caPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ca.certPem);
        }
        const DeliveryStore target = startStore(site);
        // A fatal failure or a skip inside startStore leaves that method alone, so it has to be
        // asked for here; otherwise the set-up would go on without a store.
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_FALSE(target.origin.isEmpty());
        const QString origin = target.origin;

        std::string failure;
        // Creates the configuration file that is edited below, so it must come before the edit,
        // and the edit before start().
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        {
            QFile file(server.configPath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // The generated settings are read and kept; the two inserts below add to them.
            QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            // Both loopback addresses are listed because localhost may resolve to either. The
            // lease holds against three time-outs: 3 x 8 s = 24 s, less than 30 s. With these
            // sizes a 12 MiB file is over the threshold and goes as parts of 5, 5 and 2 MiB.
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
            // Truncated, so that no tail of the old text is left behind should the new one be
            // shorter.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(config).toJson());
        }
        sam = server.addUser(QStringLiteral("sam"), QStringLiteral("Sam-pass1"));
        ASSERT_GT(sam, 0);
        ASSERT_TRUE(server.start(&failure)) << failure;

        // Recipients are managed with the bootstrap administrator's token; sam is just the sender
        // of the tasks.
        const auto r0 =
            httptest::apiCall(server.port(), "POST", kLogin,
                              std::string(R"({"username":"boot-admin","passwd":")") + LoginServer::kBootstrapPassword +
                                  R"(","corpId":")" + server.corpId().toStdString() + "\"}",
                              QString());
        const QString admin = r0.body.value("data").toObject().value("token").toString();
        ASSERT_FALSE(admin.isEmpty()) << r0.status << " " << r0.raw;
        const auto call = [&](const std::string& op, const QJsonObject& body) {
            return httptest::apiCall(server.port(), "POST", "/api/v2/files/object-storage-recipients/" + op,
                                     QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), admin);
        };
        // A new recipient has version 1 and is not yet enabled, hence the second call, which names
        // that version as the one it expects to change.
        auto r = call("create", {{"name", "Store"},
                                 {"endpoint", origin},
                                 {"region", "us-east-1"},
                                 {"bucket", target.bucket},
                                 {"prefix", "out"},
                                 {"accessKeyId", target.accessKeyId},
                                 {"secretAccessKey", target.secretAccessKey}});
        ASSERT_EQ(r.status, 201) << r.raw;
        recipientId = r.body.value("data").toObject().value("recipientId").toString();
        r = call("set-enabled", {{"recipientId", recipientId}, {"enabled", true}, {"expectedVersion", 1}});
        ASSERT_EQ(r.status, 200) << r.raw;
    }

    // An approved object-storage task whose files lie finalized and scanned clean at their final place, their content
    // registered and referenced by the sender as an upload leaves it, with its delivery job created as approval
    // creates it; answers the task key.
    qint64 seedTask(const QString& taskId, const QList<QByteArray>& contents)
    {
        QString err;
        const VyrnConfig cfg = loadConfig(server.configPath(), &err);
        // As in startStore, failures are recorded with EXPECT because a value is returned; the
        // tests check the returned key with ASSERT_GT.
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        // A connection of the test's own to the database the server is using at the same time, so
        // locks between the two are real.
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
        // The task carries its own copy of the target as loaded through the service, with the
        // multipart sizes the server was configured with.
        QJsonObject snapshot = objectStorageEndpointSnapshotJson(recipient);
        snapshot.insert(QStringLiteral("multipartThresholdBytes"), 8 * kMiB);
        snapshot.insert(QStringLiteral("multipartPartBytes"), 5 * kMiB);
        // One write transaction beside the running server's workers.
        if (!beginImmediateTransaction(db, &err, QStringLiteral("seed"), 50)) {
            ADD_FAILURE() << err.toStdString();
            return 0;
        }
        QVariant id;
        // The task starts at stage 'O', status 'W'. A finished delivery turns this into 'O' and
        // 'F', which the tests read as "OF".
        exec(db,
             QStringLiteral("INSERT INTO task(task_id, local_node, src_node, corp_id, tenant_id, creator_user_id, "
                            "src_user, dst_type, stage, status, approval_status, object_storage_recipient_id, "
                            "object_storage_recipient_version, object_storage_recipient_snapshot_json, created_at, "
                            "updated_at) VALUES(?, ?, ?, ?, ?, ?, 'sam', 'object_storage', 'O', 'W', "
                            "'approved', ?, ?, ?, ?, ?)"),
             {taskId, cfg.nodeId, cfg.nodeId, server.corpId(), tenantId, sam, recipientId, recipient.configVersion,
              QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact)), now, now},
             &id);
        // Copied out now, because the loop below reuses id for the file rows.
        const qint64 taskPk = id.toLongLong();
        int n = 0;
        for (const QByteArray& data : contents) {
            const QString fileId = QStringLiteral("F-%1").arg(++n);
            // The chunk columns describe one chunk, received, whatever the real size: a 12 MiB
            // file also has chunk_cnt 1. The size and hash columns are the true ones.
            exec(db,
                 QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                "VALUES(?, ?, ?, ?, ?, 4096, 1, 1, X'01', 'O', 'F', ?, ?)"),
                 {taskPk, fileId, fileId + QStringLiteral(".bin"), data.size(), hexSha(data), now, now}, &id);
            const qint64 filePk = id.toLongLong();
            // Runs on the same connection and inside the open transaction, so it sees the file row
            // just inserted.
            EXPECT_TRUE(VyrnContentLedgerService(cfg, db).registerTaskFileContent(taskPk, filePk, &err))
                << err.toStdString();
            // The clean verdict names the same size and hash as the file row, so that it belongs
            // to exactly this content.
            exec(db,
                 QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {server.corpId(), tenantId, QString::number(filePk), taskPk, filePk, data.size(), hexSha(data)});
            // The path comes from the server's own configuration and the same ids as the rows. The
            // file object lives for one turn of the loop and is therefore closed, with its bytes
            // written out, before the commit.
            const QString path = taskFinalPath(cfg, cfg.nodeId, tenantKey(tenantId), taskId, fileId);
            EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile plain(path);
            EXPECT_TRUE(plain.open(QIODevice::WriteOnly));
            plain.write(data);
        }
        // Comes after the file rows, which belong to the same transaction. Nothing of the task can
        // be seen by a worker until the commit, and by then the files are on disk; a commit before
        // the writes would let a worker look for files not yet there.
        EXPECT_TRUE(svc.createObjectStorageDelivery(taskPk, &err)) << err.toStdString();
        EXPECT_TRUE(db.commit());
        return taskPk;
    }

    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        // A probe for this one query, gone on return, so no read stays open between two polls
        // while the server writes.
        LoginTestDb probe(server.dbPath());
        QString err;
        return probe.exec(sql, values, &err);
    }

    // The store answers from this thread: waits in an event loop until `done` holds or three minutes have passed.
    void waitFor(const std::function<bool()>& done)
    {
        // Running out of time is no failure here; the caller's check of the job status reports it.
        // The limit has to leave room for the take-over test, which sits out a lease of up to 30
        // s.
        const QDeadlineTimer giveUp(180000);
        while (!giveUp.hasExpired() && !done()) {
            // A plain sleep would block the store's sockets, and the worker's requests would run
            // into their time-outs. The condition is looked at about every 100 ms, between two
            // runs of the loop.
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
        // "retry_wait" is not among the final states, so a job waiting for another try keeps the
        // test waiting. The unsuccessful end states count, so that a test fails at once with the
        // job's error code.
        const QString s = jobStatus(taskPk);
        return s == QLatin1String("succeeded") || s == QLatin1String("failed") || s == QLatin1String("partial") ||
               s == QLatin1String("cancelled");
    }
    // A second server on the same configuration and database, on a port of its own.
    std::unique_ptr<zulvas_test::ServerProcess> startSecondServer()
    {
        // The command line gives the host and port, and the shared configuration file the rest, so
        // both processes look for jobs in one database. The caller owns the process.
        auto second = std::make_unique<zulvas_test::ServerProcess>();
        EXPECT_TRUE(
            second->start({QStringLiteral("-c"), server.configPath(), QStringLiteral("--host"),
                           QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(second->port())}));
        // The streamed text is evaluated on failure alone, so stop() is not called on a server
        // that came up.
        EXPECT_TRUE(second->waitForListening()) << second->stop().err.toStdString();
        return second;
    }
    // Counts requests as they arrived, including one that was never answered. The trailing "&"
    // keeps part 1 from also matching part 10.
    int partPuts(int part) const
    {
        int n = 0;
        for (const FakeS3Request& request : store.requests)
            n += request.method == "PUT" && request.query.startsWith("partNumber=" + QByteArray::number(part) + "&")
                     ? 1
                     : 0;
        return n;
    }

    // Members are destroyed in reverse order: the server goes before the store it talks to, and
    // the certificate directory goes last.
    QTemporaryDir certs;
    FakeS3Server store;
    LoginServer server;
    qint64 sam = 0;
    QString recipientId;
};

// One file on each side of the 8 MiB threshold, so both ways of uploading are covered by one job.
TEST_F(ObjectStorageDeliveryServer, TheWorkerDeliversAnApprovedTaskToTheStore)
{
    const QByteArray small = pattern(1000, 1);
    const QByteArray large = pattern(12 * kMiB, 2);
    const qint64 taskPk = seedTask(QStringLiteral("T-DELIVER"), {small, large});
    ASSERT_GT(taskPk, 0);
    waitFor([&] { return ended(taskPk); });
    // On failure the job's error code is printed, as the status by itself would not tell why the
    // delivery stopped.
    ASSERT_EQ(jobStatus(taskPk), QStringLiteral("succeeded"))
        << scalar(QStringLiteral("SELECT COALESCE(error_code,'') FROM object_delivery_job WHERE task_pk=?"), {taskPk})
               .toString()
               .toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {taskPk}).toString(),
              QStringLiteral("OF"));
    // One event for each of the two files.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                    "event_type='object_storage.file_delivered'"),
                     {taskPk})
                  .toLongLong(),
              2);
    ASSERT_EQ(store.objects.size(), 2);
    // Objects are found by content rather than by name; of the key just the recipient's prefix and
    // the task id are checked. Exactly one match means neither file is missing nor stored twice.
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
    // 12 MiB makes three parts; a part sent again would raise the sum to 4.
    EXPECT_EQ(partPuts(1) + partPuts(2) + partPuts(3), 3);
    // An upload left open would mean that the parts were never put together or that the upload was
    // not closed.
    EXPECT_TRUE(store.uploads.isEmpty());
}

TEST_F(ObjectStorageDeliveryServer, AServerKilledMidUploadIsTakenOverByAnotherOnceItsLeaseRunsOut)
{
    // The store holds the first server's third part unanswered: by then parts 1 and 2 are recorded complete.
    int partThreeArrivals = 0;
    // Time of the later arrival of part 3, to be held against the end of the dead server's lease.
    qint64 takeOverPartAt = 0;
    // The store calls this on the test's own thread, from within waitFor's event loop, so the
    // plain counters need no lock.
    store.handler = [&](const FakeS3Request& request) {
        if (request.method == "PUT" && request.query.startsWith("partNumber=3&")) {
            // The first arrival gets no answer, which keeps the worker waiting with its lease
            // held. The next one is stored like any other request.
            if (++partThreeArrivals == 1) {
                zulvas_test::FakeS3Reply held;
                held.stall = true;
                return held;
            }
            takeOverPartAt = QDateTime::currentSecsSinceEpoch();
        }
        return store.store(request);
    };
    const QByteArray data = pattern(18 * kMiB, 3);  // parts of 5, 5, 5 and 3 MiB
    const qint64 taskPk = seedTask(QStringLiteral("T-KILL"), {data});
    ASSERT_GT(taskPk, 0);
    // A job that ends early also stops the wait, so a wrong start fails at once instead of after
    // three minutes.
    waitFor([&] { return partThreeArrivals > 0 || ended(taskPk); });
    ASSERT_EQ(partThreeArrivals, 1) << jobStatus(taskPk).toStdString();

    // Killed while waiting for the answer, before its own request time-out could record anything.
    ASSERT_EQ(::kill(pid_t(server.process().processId()), SIGKILL), 0);
    server.process().stop();
    // Status and number of completed parts in one text: "running/2" shows a job still claimed,
    // with two parts that need not be sent again.
    const QString leaseState =
        scalar(QStringLiteral("SELECT j.status || '/' || (SELECT COUNT(*) FROM object_delivery_part p JOIN "
                              "object_delivery_file f ON f.id=p.delivery_file_id WHERE f.delivery_job_id=j.id AND "
                              "p.status='completed') FROM object_delivery_job j WHERE j.task_pk=?"),
               {taskPk})
            .toString();
    EXPECT_EQ(leaseState, QStringLiteral("running/2"));
    // Read before the second server starts, because a take-over may write a new lease into the
    // same column.
    const qint64 leaseEnd =
        scalar(QStringLiteral("SELECT lease_expires_at FROM object_delivery_job WHERE task_pk=?"), {taskPk})
            .toLongLong();
    ASSERT_GT(leaseEnd, 0);

    // It cannot claim the job at once; the wait below covers what is left of the lease and then
    // the upload.
    const auto second = startSecondServer();
    ASSERT_FALSE(HasFatalFailure());
    waitFor([&] { return ended(taskPk); });
    ASSERT_EQ(jobStatus(taskPk), QStringLiteral("succeeded"))
        << scalar(QStringLiteral("SELECT COALESCE(error_code,'') FROM object_delivery_job WHERE task_pk=?"), {taskPk})
               .toString()
               .toStdString();
    // The lease of the dead server was respected to its end, and the take-over is no new attempt.
    EXPECT_GE(takeOverPartAt, leaseEnd);
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT attempt_count FROM object_delivery_job WHERE task_pk=?"), {taskPk}).toLongLong(),
        1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {taskPk}).toString(),
              QStringLiteral("OF"));
    // Only the missing parts were sent again, into the upload the first server had opened.
    EXPECT_EQ(partPuts(1), 1);
    EXPECT_EQ(partPuts(2), 1);
    // The request that was held and the one sent again by the second server.
    EXPECT_EQ(partPuts(3), 2);
    EXPECT_EQ(partPuts(4), 1);
    // Opening an upload is a POST with the query "uploads"; the POST that completes it begins with
    // "uploadId" and is not counted.
    int creates = 0;
    for (const FakeS3Request& request : store.requests)
        creates += request.method == "POST" && request.query.startsWith("uploads") ? 1 : 0;
    EXPECT_EQ(creates, 1);
    ASSERT_EQ(store.objects.size(), 1);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 18 MiB of bytes.
    EXPECT_TRUE(store.objects.first().data == data);
    EXPECT_TRUE(store.uploads.isEmpty());
}

TEST_F(ObjectStorageDeliveryServer, TwoServersOnOneDatabaseDeliverEveryJobOnce)
{
    // Both servers are up before the first job exists, so they compete for the jobs from the
    // start.
    const auto second = startSecondServer();
    ASSERT_FALSE(HasFatalFailure());
    QList<qint64> tasks;
    QList<QByteArray> contents;
    for (int i = 0; i < 6; ++i) {
        // Sizes 3000 to 3005 with seeds 10 to 15 make all six contents different, so each can be
        // found again by its bytes. All are far below the threshold and go up by a single PUT.
        contents.append(pattern(3000 + i, 10 + i));
        tasks.append(seedTask(QStringLiteral("T-PAIR-%1").arg(i), {contents.last()}));
        ASSERT_GT(tasks.last(), 0);
    }
    // Each poll stops at the first job that has not ended; the wait is over when none is left.
    waitFor([&] {
        for (const qint64 taskPk : tasks)
            if (!ended(taskPk))
                return false;
        return true;
    });
    for (const qint64 taskPk : tasks) {
        EXPECT_EQ(jobStatus(taskPk), QStringLiteral("succeeded")) << taskPk;
        EXPECT_EQ(scalar(QStringLiteral("SELECT attempt_count FROM object_delivery_job WHERE task_pk=?"), {taskPk})
                      .toLongLong(),
                  1)
            << taskPk;
    }
    // A job claimed twice would show as a second upload of its object (or a refused one).
    QMap<QByteArray, int> puts;
    // Counted by path: six paths with one PUT each. The stored objects alone could not show a
    // second upload, as it might have replaced the first under the same key.
    for (const FakeS3Request& request : store.requests)
        if (request.method == "PUT")
            ++puts[request.path];
    EXPECT_EQ(puts.size(), 6);
    for (auto it = puts.cbegin(); it != puts.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    ASSERT_EQ(store.objects.size(), 6);
    for (const QByteArray& data : contents) {
        int found = 0;
        for (const zulvas_test::FakeS3Object& object : store.objects)
            found += object.data == data ? 1 : 0;
        EXPECT_EQ(found, 1) << data.size();
    }
}

// The same server delivering to the npm S3 server, which checks every signature: a small file goes by the single
// conditional PUT, its probes and its ranged read-back. (A multipart delivery needs the listing of open uploads,
// which that server does not offer.)
class ObjectStorageDeliveryNpmStore : public ObjectStorageDeliveryServer
{
  protected:
    // Replaces the in-process store with a Node process, so the requests are checked by an
    // implementation that is not part of these tests. The rest of the set-up is the base class's
    // and works with whatever origin is returned.
    DeliveryStore startStore(const zulvas_test::TlsCert& site) override
    {
        const QString modules = QStringLiteral(ZULVAS_SOURCE_DIR "/node_modules");
        if (!QFile::exists(modules + QStringLiteral("/@20minutes/s3rver"))) {
            // GTEST_SKIP returns without a value, which this method may not do, so it runs in a
            // lambda. SetUp then sees IsSkipped() and stops before the server is started.
            [] { GTEST_SKIP() << "npm S3 server not installed (scripts/install-deps.sh installs it)"; }();
            return {};
        }
        // The file is closed when the lambda returns, so its bytes are on disk before Node opens
        // it.
        const auto write = [this](const QString& name, const QByteArray& bytes) {
            QFile f(certs.filePath(name));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            return f.fileName();
        };
        const QString cert = write(QStringLiteral("site.pem"), site.certPem);
        const QString key = write(QStringLiteral("site.key"), site.keyPem);
        objectsDir = certs.filePath(QStringLiteral("s3data"));
        EXPECT_TRUE(QDir().mkpath(objectsDir));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The script lies outside the modules' directory; NODE_PATH lets its require calls find
        // them.
        env.insert(QStringLiteral("NODE_PATH"), modules);
        node.setProcessEnvironment(env);
        node.start(QStringLiteral("node"),
                   {QStringLiteral(ZULVAS_SOURCE_DIR "/tests/support/s3rver/run-s3rver.js"), objectsDir, cert, key});
        EXPECT_TRUE(node.waitForStarted(10000));
        // Output may come in pieces, so it is gathered up to the first line end. The loop also
        // ends when the process exits or stays silent for 20 s.
        QByteArray out;
        while (!out.contains('\n') && node.waitForReadyRead(20000))
            out += node.readAllStandardOutput();
        EXPECT_TRUE(out.startsWith("listening ")) << out.toStdString() << node.readAllStandardError().toStdString();
        // Skips the ten characters of "listening ": "listening 40123" gives 40123. Text without a
        // number gives 0, and the empty origin then returned stops SetUp.
        const int port = out.mid(10).trimmed().toInt();
        if (port <= 0)
            return {};
        // That server reads any host name but an address or "localhost" as a bucket name.
        return {QStringLiteral("https://localhost:%1").arg(port), QStringLiteral("bkt"), QStringLiteral("S3RVER"),
                QStringLiteral("S3RVER")};
    }
    // Runs after a skip as well, when no process was started; the calls then have nothing to do.
    // Otherwise Node gets 5 s to end by itself before it is killed, and it is gone before the
    // directory it writes to is removed.
    void TearDown() override
    {
        node.terminate();
        if (!node.waitForFinished(5000)) {
            node.kill();
            node.waitForFinished(5000);
        }
    }

    QProcess node;
    QString objectsDir;
};

TEST_F(ObjectStorageDeliveryNpmStore, TheWorkerDeliversASmallFileWithAcceptedSignatures)
{
    const QByteArray data = pattern(70000, 5);  // two ranges of the read-back
    const qint64 taskPk = seedTask(QStringLiteral("T-NPM"), {data});
    ASSERT_GT(taskPk, 0);
    // A job in "retry_wait" ends the wait too: here a first refused attempt is already the failure
    // to report.
    waitFor([&] { return ended(taskPk) || jobStatus(taskPk) == QLatin1String("retry_wait"); });
    ASSERT_EQ(jobStatus(taskPk), QStringLiteral("succeeded"))
        << scalar(QStringLiteral("SELECT COALESCE(error_code,'') FROM object_delivery_job WHERE task_pk=?"), {taskPk})
               .toString()
               .toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {taskPk}).toString(),
              QStringLiteral("OF"));
    // The server keeps each object as a plain file beside its metadata.
    QStringList stored;
    // Searched at any depth, because the object's key becomes a path of directories below the
    // bucket.
    QDirIterator it(objectsDir, {QStringLiteral("*._S3rver_object")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        stored << it.next();
    ASSERT_EQ(stored.size(), 1) << stored.join(u' ').toStdString();
    // The path shows bucket, recipient prefix and task id in this order.
    EXPECT_TRUE(stored.first().contains(QStringLiteral("/bkt/out/T-NPM/"))) << stored.first().toStdString();
    QFile object(stored.first());
    ASSERT_TRUE(object.open(QIODevice::ReadOnly));
    EXPECT_TRUE(object.readAll() == data);
    // replace() changes the list entry itself, so the object had to be opened under the old name
    // first.
    QFile meta(stored.first().replace(QStringLiteral("._S3rver_object"), QStringLiteral("._S3rver_metadata.json")));
    ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
    // The hash sent as metadata must have been stored with the object, so it is looked for in the
    // text of the metadata file.
    EXPECT_TRUE(meta.readAll().contains(hexSha(data).toLatin1()));
}

}  // namespace

}  // namespace object_storage_delivery_server_test
