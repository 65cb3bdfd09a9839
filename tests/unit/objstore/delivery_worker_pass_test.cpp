// A delivery job worked from end to end by one worker pass against the TLS fake store: the task's files read from
// their final place, one small file by a single upload and one by a multipart upload, every stored object read back,
// the job and task ended as delivered; a job abandoned in the middle of its multipart upload is taken over by
// another worker once its lease has expired, which sends only the parts the store does not hold.
#include "delivery_fixture.h"

#include "core/vyrn_common.h"
#include "support/fake_s3_server.h"
#include "support/tls_material.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace delivery_worker_pass_test {

using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;

namespace
{

constexpr qint64 kMiB = 1048576;

// The seed shifts the whole sequence, so files in one test differ from their first byte: 7 for
// seed 1 and 14 for seed 2. The i / 977 term makes 5 MiB parts differ too: for seed 3, part 1
// begins with 21 and part 2 with (21 + 5366) & 0xff = 11.
QByteArray pattern(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed * 7 + i / 977) & 0xff);
    return out;
}

QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

class WorkerPassTest : public DeliveryTest
{
  protected:
    // One application object per process is allowed, so an existing one is kept. The arguments are
    // static because the application refers to them throughout its life.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_objstore";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }

    void SetUp() override
    {
        // A fatal failure in the base SetUp does not stop this function by itself, hence the check
        // that follows.
        DeliveryTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(certs.isValid());
        const zulvas_test::TlsCert ca = zulvas_test::makeTlsCert({QStringLiteral("Worker Test Root"), {}, {}, true});
        const zulvas_test::TlsCert site = zulvas_test::makeTlsCert(
            {QStringLiteral("s3.example.com"), {}, {QStringLiteral("DNS:s3.example.com")}}, &ca);
        const QString caPath = certs.filePath(QStringLiteral("ca.pem"));
        QFile f(caPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ca.certPem);
        // The worker reads the root by path during the pass, so its bytes have to be on disk by
        // then.
        f.close();
        QString err;
        ASSERT_TRUE(server.start(site.certPem, site.keyPem, &err)) << err.toStdString();

        // The recipient's endpoint is the fake store, reached on loopback.
        const QString origin = QStringLiteral("https://s3.example.com:%1").arg(server.port());
        // The origin contains the port the server was given, so these settings can only follow its
        // start. The same origin has to stand in the allowed list and in the recipient's row
        // below.
        config.objectStorageRecipients.trustedCaPath = caPath;
        config.objectStorageRecipients.allowedEndpointOrigins << origin;
        config.objectStorageRecipients.allowedPrivateIps << QStringLiteral("127.0.0.1");
        // With these limits a file of 1000 bytes goes in a single PUT, while 12 MiB is cut into 5
        // + 5 + 2 MiB and 16 MiB into 5 + 5 + 5 + 1 MiB. The part counts expected in both tests
        // follow from this.
        config.objectStorageRecipients.multipartThresholdBytes = 8 * kMiB;
        config.objectStorageRecipients.multipartPartBytes = 5 * kMiB;
        // The host name is answered with loopback, so no DNS query is needed. The lambda captures
        // nothing, so it does not depend on the life of the fixture. The address matches the
        // allowed private address above and the resolved address stored with the recipient.
        setObjectStorageHostResolverForTesting([](const QString&, QList<QHostAddress>* out) {
            out->append(QHostAddress(QStringLiteral("127.0.0.1")));
            return true;
        });
        setRow(QStringLiteral("object_storage_recipient"),
               value(QStringLiteral("SELECT id FROM object_storage_recipient")).toLongLong(),
               {{"endpoint", origin},
                {"endpoint_origin", origin},
                {"resolved_addresses_json", "[\"127.0.0.1\"]"},
                {"bucket", "exchange"},
                {"enabled", 1}});
    }

    // A finalized task file whose plain bytes lie at its final place with a clean scan; answers the file key.
    qint64 addStoredFile(qint64 taskPk, const QString& taskId, const QString& fileId, const QByteArray& data)
    {
        // The size and digest in the task file's row, the bytes on disk and the scan record are
        // all derived from the same data. A change to one of them has to be made in all three, or
        // they no longer describe the same file.
        const qint64 filePk = addTaskFile(taskPk, fileId, fileId + QStringLiteral(".bin"),
                                          {{"size", data.size()}, {"sha256_server", hexSha(data)}});
        // The task must have been added under this same taskId, because the worker looks for the
        // plain file at a path built from the node, tenant, task and file ids.
        const QString path = taskFinalPath(config, QStringLiteral("node-a"), tenantKey(tenantId), taskId, fileId);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(data);
        out.close();
        value(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                             "file_pk, file_size, sha256, status, engine_version, signature_version, "
                             "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                             "VALUES('C1', ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
              {tenantId, QString::number(filePk), taskPk, filePk, data.size(), hexSha(data)});
        return filePk;
    }

    QTemporaryDir certs;
    FakeS3Server server;
};

// One pass takes the job through claim, upload, read-back and completion, with no lease or file
// status set by the test. The task is created with no files of its own, so the two added here are
// the whole delivery.
TEST_F(WorkerPassTest, APassDeliversEveryFileAndEndsTheJob)
{
    const QByteArray small = pattern(1000, 1);
    const QByteArray large = pattern(12 * kMiB, 2);
    const qint64 task = addTask(QStringLiteral("T-E2E"), 0);
    addStoredFile(task, QStringLiteral("T-E2E"), QStringLiteral("F-small"), small);
    addStoredFile(task, QStringLiteral("T-E2E"), QStringLiteral("F-large"), large);
    QString err;
    ASSERT_TRUE(create(task, &err)) << err.toStdString();
    const qint64 job = jobOf(task);

    VyrnObjectStorageService s(config, db());
    // The return value is the number of jobs worked, not the number that succeeded, so the job's
    // status has to be checked separately.
    ASSERT_EQ(s.runOnce(QString(), 1, &err), 1) << err.toStdString();

    const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("succeeded"))
        << j.value("error_code").toString().toStdString();
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OF"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='object_storage.file_delivered'"),
                    {task}),
              2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='object_storage.delivery_succeeded'"),
                    {task}),
              1);
    ASSERT_EQ(server.objects.size(), 2);
    for (const QByteArray* data : {&small, &large}) {
        bool found = false;
        // The object keys are chosen by the service, so the test looks for each object by its
        // content and then checks the headers stored with it.
        for (auto it = server.objects.cbegin(); it != server.objects.cend(); ++it) {
            if (it->data == *data) {
                found = true;
                EXPECT_EQ(it->meta.value("x-amz-meta-zulva-sha256"), hexSha(*data).toLatin1());
                EXPECT_EQ(it->meta.value("x-amz-meta-zulva-size"), QByteArray::number(data->size()));
            }
        }
        EXPECT_TRUE(found) << data->size();
    }
    // All three part requests belong to the 12 MiB file. The small file's PUT carries no part
    // number and is not counted.
    int parts = 0;
    for (const FakeS3Request& r : server.requests)
        parts += r.method == "PUT" && r.query.contains("partNumber=") ? 1 : 0;
    EXPECT_EQ(parts, 3);
    EXPECT_TRUE(server.uploads.isEmpty());
    for (const QVariantMap& f : filesOf(job)) {
        EXPECT_EQ(f.value("status").toString(), QStringLiteral("succeeded"));
        EXPECT_EQ(f.value("multipart_cleanup_pending").toLongLong(), 0);
    }
    // The whole job used one connection for its short requests: far fewer handshakes than requests.
    EXPECT_LT(server.handshakes, server.requests.size() / 4);
}

// The 16 MiB file has four parts. Worker A stores the first two and is refused the third; worker B
// continues the same upload with parts 3 and 4 and completes it.
TEST_F(WorkerPassTest, AnotherWorkerTakesOverAnAbandonedUploadAndSendsOnlyTheMissingParts)
{
    // The first pass stops after two of four parts (the store refuses the third once); the job is then left as a
    // worker that died at that moment leaves it: running, under a lease that has expired.
    bool refused = false;
    // The flag makes the refusal happen once. Later requests for part 3 reach the store, so the
    // second worker can finish without the handler being changed.
    server.handler = [this, &refused](const FakeS3Request& request) {
        if (!refused && request.method == "PUT" && request.query.startsWith("partNumber=3&")) {
            refused = true;
            return zulvas_test::FakeS3Reply::error(500, "InternalError");
        }
        return server.store(request);
    };
    const QByteArray data = pattern(16 * kMiB, 3);
    const qint64 task = addTask(QStringLiteral("T-TAKE"), 0);
    addStoredFile(task, QStringLiteral("T-TAKE"), QStringLiteral("F-big"), data);
    QString err;
    ASSERT_TRUE(create(task, &err)) << err.toStdString();
    const qint64 job = jobOf(task);
    VyrnObjectStorageService s(config, db());
    // The pass counts as one job worked although the upload broke off. The next check makes sure
    // that it was the refusal of part 3 that stopped it.
    ASSERT_EQ(s.runOnce(QStringLiteral("worker-a"), 1, &err), 1) << err.toStdString();
    ASSERT_TRUE(refused);
    const qint64 file = filesOf(job).first().value("id").toLongLong();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=? AND "
                                   "status='completed'"),
                    {file}),
              2);
    // The refused pass has already released the job for a later retry, so that is undone here: the
    // status goes back to running and the retry time is removed. An expiry equal to the current
    // time already counts as expired.
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"status", "running"},
            {"lease_owner", "worker-a"},
            {"lease_token", "00000000000000000000000000000000"},
            {"lease_expires_at", now},
            {"next_retry_at", QVariant()}});
    setRow(QStringLiteral("object_delivery_file"), file, {{"status", "uploading"}, {"next_retry_at", QVariant()}});

    ASSERT_EQ(s.runOnce(QStringLiteral("worker-b"), 1, &err), 1) << err.toStdString();
    const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("succeeded"))
        << j.value("error_code").toString().toStdString();
    // Two workers have worked the job, yet its count ends at 1 and not 2.
    EXPECT_EQ(j.value("attempt_count").toLongLong(), 1);
    // The request list is not cleared between the passes, so the counts cover both workers. Part 3
    // appears twice, once refused and once stored, and the others once each. A restart from the
    // beginning would show parts 1 and 2 twice.
    const auto puts = [this](int part) {
        int n = 0;
        for (const FakeS3Request& r : server.requests)
            n += r.method == "PUT" && r.query.startsWith("partNumber=" + QByteArray::number(part) + "&") ? 1 : 0;
        return n;
    };
    EXPECT_EQ(puts(1), 1);
    EXPECT_EQ(puts(2), 1);
    EXPECT_EQ(puts(3), 2);
    EXPECT_EQ(puts(4), 1);
    ASSERT_EQ(server.objects.size(), 1);
    // Equal bytes show that the parts sent by the two workers were joined in the right order.
    EXPECT_TRUE(server.objects.first().data == data);
    EXPECT_TRUE(server.uploads.isEmpty());
}

}  // namespace

}  // namespace delivery_worker_pass_test
