// The network steps of a leased delivery job against the TLS fake store: the single and multipart transfer with
// its resume, adoption and completion decisions, the clean-up of open uploads, the completion of a cancellation,
// and the connection kept alive across the short requests of a pass.
#include "delivery_fixture.h"

#include "objstore/vyrn_object_storage_transfer.h"
#include "support/fake_s3_server.h"
#include "support/tls_material.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace delivery_transfer_test {

using zulvas_test::FakeS3Object;
using zulvas_test::FakeS3Reply;
using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;

namespace
{

// SetUp writes this token into the job row, and each LeasedDeliveryJob built in these tests
// presents it. The two must agree for the lease to hold, so a test takes the job away simply by
// writing another token into the row.
const QString kToken = QStringLiteral("fedcba9876543210fedcba9876543210");
constexpr qint64 kMiB = 1048576;

// The hexadecimal text is compared directly with the expected_sha256 column and with the digest
// header of a stored object, so these places must all use the same letter case.
QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(sha256Bytes(data).toHex());
}

// The i / 4099 term breaks the 256-byte period that i * 131 alone would have. Since 5 MiB is a
// multiple of 256, parts would otherwise hold identical bytes and swapped parts would go
// unnoticed. With it, byte 0 is 0, while the first byte of part 2, at offset 5242880, is 1279 &
// 0xff = 255.
QByteArray pattern(qint64 size)
{
    // Skipping the initial fill is fine because the loop below writes each byte, and a size of 0
    // gives an empty array.
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return out;
}

class TransferTest : public DeliveryTest
{
  protected:
    // Qt's networking needs an application object, and a process may have just one, so an instance
    // made by another suite is reused.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps a reference to argc and uses argv for as long as it lives.
            // All four objects are therefore static, and the arguments are declared first so that
            // they outlive the application.
            static int argc = 1;
            static char name[] = "unit_objstore";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }

    void SetUp() override
    {
        // A failed ASSERT in the base SetUp returns from that function alone. Without the check
        // after it, this SetUp would carry on with a fixture that is half built.
        DeliveryTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(files.isValid());
        // The root signs the site certificate, and the client is given just the root as its
        // trusted file. The certificate names s3.test because requests use that host name,
        // although the connection itself goes to loopback.
        const zulvas_test::TlsCert ca = zulvas_test::makeTlsCert({QStringLiteral("Delivery Test Root"), {}, {}, true});
        const zulvas_test::TlsCert site = zulvas_test::makeTlsCert(
            {QStringLiteral("s3.test"), {}, {QStringLiteral("DNS:s3.test"), QStringLiteral("IP:127.0.0.1")}}, &ca);
        caPath = files.filePath(QStringLiteral("ca.pem"));
        QFile f(caPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ca.certPem);
        // Closing flushes the certificate to disk. The client opens the file by path later, so
        // buffered bytes would leave it with an incomplete root.
        f.close();
        QString err;
        ASSERT_TRUE(server.start(site.certPem, site.keyPem, &err)) << err.toStdString();

        // The task has three files, and create() turns them into a delivery job with one row per
        // file. Tests address these rows by their index 0 to 2 in fileIds.
        task = addTask(QStringLiteral("T-X"), 3);
        ASSERT_TRUE(create(task, &err)) << err.toStdString();
        job = jobOf(task);
        for (const QVariantMap& r : filesOf(job))
            fileIds << r.value("id").toLongLong();
        // The lease is written straight into the row instead of being claimed through a worker
        // pass, so each test starts from the same point: attempt 1 of 5, running, with 120 seconds
        // left on the fixture's clock.
        setRow(QStringLiteral("object_delivery_job"), job,
               {{"status", "running"},
                {"attempt_count", 1},
                {"max_attempts", 5},
                {"lease_owner", "worker-1"},
                {"lease_token", kToken},
                {"lease_expires_at", now + 120}});
    }

    ObjectStorageRequestContext context() const
    {
        ObjectStorageRequestContext c;
        c.settings.trustedCaPath = caPath;
        c.settings.connectTimeoutMs = 5000;
        c.settings.requestTimeoutMs = 10000;
        // The port is known once the server has started, so context() is built on demand and must
        // not be called before SetUp has got that far.
        c.target.endpointOrigin = QStringLiteral("https://s3.test:%1").arg(server.port());
        c.target.bucket = QStringLiteral("bkt");
        c.target.region = QStringLiteral("us-east-1");
        c.accessKeyId = "AKIDTEST";
        c.secretAccessKey = "secret";
        // The pinned address sends the connection to loopback, so s3.test never has to resolve,
        // while the host name in the origin still has to match the certificate.
        c.pinnedAddress = QStringLiteral("127.0.0.1");
        return c;
    }

    DeliveryJobRecord record()
    {
        // The counters come from the row at the moment of the call. A test that changes
        // attempt_count or max_attempts must therefore do so before it calls transfer() or
        // cancel(), as the last-attempt test does.
        const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
        DeliveryJobRecord r;
        r.jobId = j.value("job_id").toString();
        r.taskPk = task;
        r.recipientId = recipientId;
        r.attemptCount = j.value("attempt_count").toLongLong();
        r.maxAttempts = j.value("max_attempts").toLongLong();
        return r;
    }

    // Delivery file i carries `data` under key "k/<i>" in status `status`; answers its record and its plain path.
    DeliveryFileRecord prepareFile(int i, const QByteArray& data, qint64 partSize = 5 * kMiB,
                                   const QString& status = QStringLiteral("uploading"))
    {
        const QString path = files.filePath(QStringLiteral("plain-%1").arg(i));
        QFile f(path);
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns a record.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        DeliveryFileRecord r;
        // Index i must be below the number of files made in SetUp. The record returned and the row
        // updated further down describe the same file, and tests that want the two to disagree
        // change one of them afterwards.
        r.id = fileIds[i];
        r.filePk = row(QStringLiteral("object_delivery_file"), r.id).value("file_pk").toLongLong();
        r.objectKey = QStringLiteral("k/%1").arg(i);
        r.expectedSize = data.size();
        r.expectedSha256 = hexSha(data);
        r.status = status;
        r.partSize = partSize;
        setRow(QStringLiteral("object_delivery_file"), r.id,
               {{"object_key", r.objectKey},
                {"expected_size", r.expectedSize},
                {"expected_sha256", r.expectedSha256},
                {"part_size", partSize},
                {"status", status}});
        // transfer() looks the path up by this index. A later call with the same i overwrites the
        // plain file and replaces the entry.
        plainPaths[i] = path;
        return r;
    }

    // The headers are computed from the bytes given, so an object stored this way is consistent
    // with itself. Inserting under a key that exists replaces the older object, which is how a
    // test swaps in conflicting content.
    void putObject(const QString& key, const QByteArray& data)
    {
        server.objects.insert(key, {data,
                                    {{"x-amz-meta-zulva-sha256", hexSha(data).toLatin1()},
                                     {"x-amz-meta-zulva-size", QByteArray::number(data.size())}},
                                    {}});
    }

    // One open upload of `key` in the fake store, created for `data`; answers its id.
    QString openUpload(const QString& key, const QString& id, const QByteArray& data = {})
    {
        // With the default empty data the upload carries the digest of zero bytes and a size of 0.
        // That is enough for uploads that are to be aborted, or whose transfer ends before
        // completion.
        FakeS3Server::Upload up;
        up.key = key;
        up.meta = {{"x-amz-meta-zulva-sha256", hexSha(data).toLatin1()},
                   {"x-amz-meta-zulva-size", QByteArray::number(data.size())}};
        server.uploads.insert(id, up);
        return id;
    }

    // The text is kept beside the result because a lost lease is reported through the
    // LeasedDeliveryJob's error pointer, whereas a refusal by the store appears as an error code
    // in the transfer's outcome.
    struct Run {
        DeliveryTransfer transfer;
        QString err;
    };
    // Builds the same chain a worker would use, from service to leased job to pass to file steps,
    // and runs one file through it. The default threshold of 1 MiB sends the larger test files by
    // multipart upload.
    Run transfer(const DeliveryFileRecord& file, qint64 threshold = kMiB)
    {
        VyrnObjectStorageService s(config, db());
        Run out;
        LeasedDeliveryJob leased(s, job, kToken, record(), &out.err);
        DeliveryPass pass(leased);
        pass.request = context();
        pass.multipartThreshold = threshold;
        DeliveryFileSteps steps(leased, file.id);
        // The file's index is recovered from its id, which requires the ids of the three rows to
        // be consecutive. If they start at 7, id 8 gives index 1 and the file plain-1. An index
        // without a prepared file yields an empty path.
        out.transfer =
            transferDeliveryFile(pass, steps, file, plainPaths.value(static_cast<int>(file.id - fileIds[0])));
        return out;
    }

    // True means that the pass settled the job, not that the job was cancelled: the tests below
    // also get true when it ends in retry_wait or failed. They must read the job row to learn
    // which it was.
    bool cancel(QString* err, qint64 threshold = kMiB)
    {
        VyrnObjectStorageService s(config, db());
        LeasedDeliveryJob leased(s, job, kToken, record(), err);
        DeliveryPass pass(leased);
        pass.request = context();
        pass.multipartThreshold = threshold;
        return completeCancellation(pass);
    }

    // The match is on a substring, so "uploads" finds creation and listing requests but not
    // "uploadId=", and an empty part matches any query. "partNumber=1" would also find part 10,
    // which is why tests with several parts append the ampersand. Counts run from the last
    // server.requests.clear().
    int requestsMatching(const QByteArray& method, const QByteArray& queryPart) const
    {
        int n = 0;
        for (const FakeS3Request& r : server.requests)
            n += r.method == method && r.query.contains(queryPart) ? 1 : 0;
        return n;
    }

    QVariantMap fileRow(int i)
    {
        return row(QStringLiteral("object_delivery_file"), fileIds[i]);
    }
    qint64 events(const QString& type)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type=?"), {task, type});
    }

    // The directory holds the root certificate and the plain files, and is removed with the
    // fixture. Both are read by path during a transfer, so it has to be a member and not a local
    // of SetUp.
    QTemporaryDir files;
    QString caPath;
    FakeS3Server server;
    qint64 task = 0;
    qint64 job = 0;
    QList<qint64> fileIds;
    QMap<int, QString> plainPaths;
};

// A 12 MiB file with 5 MiB parts is cut into 5 + 5 + 2 MiB, hence three part requests and a third
// row of 2 MiB. The transfer leaves the file in status verifying; marking it succeeded is a
// separate step that this test does not reach.
TEST_F(TransferTest, MultipartUploadStoresThePartsAndVerifiesTheObject)
{
    const QByteArray data = pattern(12 * kMiB);
    const DeliveryFileRecord file = prepareFile(0, data);
    const Run r = transfer(file);
    ASSERT_FALSE(r.transfer.passEnded) << r.err.toStdString();
    EXPECT_EQ(r.transfer.outcome.kind, 0) << r.transfer.outcome.errorCode.toStdString();
    EXPECT_EQ(r.transfer.outcome.verifiedSha256, file.expectedSha256);
    // The ASSERT has to come first, because operator[] on a missing key would insert an empty
    // object and hide the real failure.
    ASSERT_TRUE(server.objects.contains(QStringLiteral("k/0")));
    const FakeS3Object& stored = server.objects[QStringLiteral("k/0")];
    EXPECT_TRUE(stored.data == data);
    EXPECT_EQ(stored.meta.value("x-amz-meta-zulva-sha256"), file.expectedSha256.toLatin1());
    EXPECT_EQ(stored.meta.value("x-amz-meta-zulva-size"), QByteArray::number(data.size()));
    EXPECT_EQ(requestsMatching("PUT", "partNumber="), 3);
    EXPECT_FALSE(r.transfer.uploadId.isEmpty());
    // The ETag keeps its surrounding quotes, both in the outcome and in the part rows, which the
    // LIKE pattern below checks.
    EXPECT_EQ(r.transfer.outcome.remoteEtag.front(), QLatin1Char('"'));

    const QVariantMap f = fileRow(0);
    EXPECT_EQ(f.value("status").toString(), QStringLiteral("verifying"));
    EXPECT_EQ(f.value("upload_id").toString(), r.transfer.uploadId);
    EXPECT_EQ(f.value("uploaded_bytes").toLongLong(), data.size());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=? AND "
                                   "status='completed' AND remote_etag LIKE '\"%\"'"),
                    {file.id}),
              3);
    EXPECT_EQ(value(QStringLiteral("SELECT byte_length FROM object_delivery_part WHERE delivery_file_id=? AND "
                                   "part_number=3"),
                    {file.id})
                  .toLongLong(),
              2 * kMiB);
}

// The threshold is inclusive: with a limit of 1000, a file of 999 bytes goes in one PUT and a file
// of exactly 1000 bytes is sent by multipart. Such a small part is allowed because it is the last
// one of its upload.
TEST_F(TransferTest, TheThresholdChoosesBetweenOnePutAndMultipart)
{
    const struct {
        qint64 size;
        bool multipart;
    } cases[] = {{999, false}, {1000, true}, {1001, true}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        server.requests.clear();
        // Each case takes the next file and so a fresh key. Reusing a key would let the transfer
        // find the object of the previous case and send nothing.
        const DeliveryFileRecord file = prepareFile(i++, pattern(c.size));
        const Run r = transfer(file, 1000);
        ASSERT_EQ(r.transfer.outcome.kind, 0) << r.transfer.outcome.errorCode.toStdString() << r.err.toStdString();
        EXPECT_EQ(requestsMatching("POST", "uploads"), c.multipart ? 1 : 0);
        EXPECT_EQ(requestsMatching("PUT", "partNumber=1"), c.multipart ? 1 : 0);
        EXPECT_TRUE(server.objects.value(file.objectKey).data == pattern(c.size));
    }
}

// The accepted range is 5242880 to 67108864 bytes per part and at most 10000 parts. The cases lie
// on each limit and one step beyond: 5242880 * 10000 bytes need exactly 10000 parts and pass,
// while 5242880 * 10001 bytes need one too many.
TEST_F(TransferTest, ThePartPlanKeepsTheStoreLimits)
{
    const struct {
        qint64 partSize;
        qint64 size;
        QString code;
    } cases[] = {
        {5242879, 20 * kMiB, QStringLiteral("object_storage_multipart_part_size_invalid")},
        {67108865, 200 * kMiB, QStringLiteral("object_storage_multipart_part_size_invalid")},
        {5242880, 5242880LL * 10001, QStringLiteral("object_storage_multipart_part_count_invalid")},
        // Accepted plans go on to read the first part, which the short plain file does not hold.
        {5242880, 5242880LL * 10000, QStringLiteral("object_storage_plain_file_read_failed")},
        {67108864, 200 * kMiB, QStringLiteral("object_storage_plain_file_read_failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.toStdString() + " " + std::to_string(c.partSize));
        // An accepted plan opens an upload before it fails on reading. That upload is forgotten
        // here and its id is cleared from the row below, so that each case starts without one to
        // resume.
        server.uploads.clear();
        // The table itself refuses such part sizes; the plan must refuse them all the same.
        DeliveryFileRecord file = prepareFile(0, pattern(10));
        // Just the record is changed, while the row keeps its valid values. The plain file stays
        // at 10 bytes, so plans for up to about 50 GB are tested without writing such a file.
        file.partSize = c.partSize;
        file.expectedSize = c.size;
        setRow(QStringLiteral("object_delivery_file"), file.id, {{"upload_id", QVariant()}});
        const Run r = transfer(file);
        ASSERT_FALSE(r.transfer.passEnded) << r.err.toStdString();
        EXPECT_EQ(r.transfer.outcome.errorCode, c.code);
        // A refused plan has kind 2, whereas the failed read that shows a plan was accepted has
        // kind 1.
        EXPECT_EQ(r.transfer.outcome.kind, c.code.contains(QLatin1String("invalid")) ? 2 : 1);
    }
}

// The 16 MiB file makes four parts of 5 + 5 + 5 + 1 MiB. A part is skipped when the store lists it
// and its completed row agrees with the plan, so part 1 stays while parts 2, 3 and 4 are sent.
TEST_F(TransferTest, AResumedUploadSendsOnlyThePartsNotInTheStore)
{
    const QByteArray data = pattern(16 * kMiB);
    DeliveryFileRecord file = prepareFile(0, data);
    const QString id = openUpload(file.objectKey, QStringLiteral("up-1"), data);
    file.uploadId = id;
    setRow(QStringLiteral("object_delivery_file"), file.id, {{"upload_id", id}});
    // Parts 1 and 2 are in the store; the row of part 2 names another length, so it goes again.
    for (int n = 1; n <= 2; ++n) {
        // The bytes put into the store are the right ones for both parts, and so is the digest in
        // each row. The length of part 2, recorded as one byte short, is thus the sole reason for
        // sending it again.
        const QByteArray part = data.mid((n - 1) * 5 * kMiB, 5 * kMiB);
        server.uploads[id].parts.insert(n, part);
        value(QStringLiteral("INSERT INTO object_delivery_part(delivery_file_id, part_number, byte_offset, "
                             "byte_length, sha256, remote_etag, status, attempt_count, created_at, updated_at) "
                             "VALUES(?,?,?,?,?,?,'completed',1,?,?)"),
              {file.id, n, (n - 1) * 5 * kMiB, n == 2 ? 5 * kMiB - 1 : 5 * kMiB, hexSha(part), "\"etag\"", now, now});
    }
    const Run r = transfer(file);
    ASSERT_EQ(r.transfer.outcome.kind, 0) << r.transfer.outcome.errorCode.toStdString() << r.err.toStdString();
    EXPECT_EQ(requestsMatching("PUT", "partNumber=1&"), 0);
    EXPECT_EQ(requestsMatching("PUT", "partNumber=2&"), 1);
    EXPECT_EQ(requestsMatching("PUT", "partNumber=3&"), 1);
    EXPECT_EQ(requestsMatching("PUT", "partNumber=4&"), 1);
    // A recorded upload id is used directly, so the store is not asked for open uploads of the
    // key.
    EXPECT_EQ(requestsMatching("GET", "uploads"), 0);
    EXPECT_EQ(r.transfer.uploadId, id);
    // The row of part 2 was inserted with one attempt. Sending the part again updates that row and
    // raises the count to 2 instead of starting over at 1.
    EXPECT_EQ(value(QStringLiteral("SELECT attempt_count FROM object_delivery_part WHERE delivery_file_id=? AND "
                                   "part_number=2"),
                    {file.id})
                  .toLongLong(),
              2);
    EXPECT_TRUE(server.objects.value(file.objectKey).data == data);
}

// With no upload id in the record, the transfer lists the store's open uploads before it would
// create one. Continuing a-first spares the creation, and aborting b-second leaves no second
// upload open under the key.
TEST_F(TransferTest, AnOpenUploadOfTheKeyIsAdoptedAndTheOthersAborted)
{
    const QByteArray data = pattern(6 * kMiB);
    const DeliveryFileRecord file = prepareFile(0, data);
    openUpload(file.objectKey, QStringLiteral("a-first"), data);
    openUpload(file.objectKey, QStringLiteral("b-second"));
    // The key k/0-other begins with k/0, so a listing by prefix can return it too. The full key
    // has to be compared, or the upload of another object would be adopted or aborted.
    openUpload(file.objectKey + QStringLiteral("-other"), QStringLiteral("c-other"));
    const Run r = transfer(file);
    ASSERT_EQ(r.transfer.outcome.kind, 0) << r.transfer.outcome.errorCode.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.transfer.uploadId, QStringLiteral("a-first"));
    EXPECT_EQ(requestsMatching("POST", "uploads="), 0);
    EXPECT_EQ(requestsMatching("DELETE", "uploadId=b-second"), 1);
    EXPECT_EQ(requestsMatching("DELETE", "uploadId=c-other"), 0);
    EXPECT_TRUE(server.uploads.contains(QStringLiteral("c-other")));
}

// Each case answers the first part with something that cannot be recorded as a stored part. Kind 1
// goes with the missing upload and the busy store, kind 2 with the empty ETag and the denied
// permission. No part row may end up completed.
TEST_F(TransferTest, PartAnswersThatAreNotAcceptedEndTheTransfer)
{
    const struct {
        FakeS3Reply reply;
        int kind;
        QString code;
        bool uploadCleared;
    } cases[] = {
        {FakeS3Reply(), 2, QStringLiteral("object_storage_request_rejected"), false},  // 200 with an empty ETag
        {FakeS3Reply::error(404, "NoSuchUpload"), 1, QStringLiteral("object_storage_multipart_upload_missing"), true},
        {FakeS3Reply::error(503, "SlowDown"), 1, QStringLiteral("object_storage_network_unavailable"), false},
        {FakeS3Reply::error(403, "AccessDenied"), 2, QStringLiteral("object_storage_credentials_or_permission_denied"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        FakeS3Reply partReply = c.reply;
        if (c.reply.status == 200)
            partReply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"\"")));
        // Part uploads alone get the prepared answer, and other requests still reach the fake
        // store. The reply is captured by value because the handler stays installed after the loop
        // body that owns it has ended.
        server.handler = [this, partReply](const FakeS3Request& req) {
            if (req.method == "PUT" && req.query.contains("partNumber="))
                return partReply;
            return server.store(req);
        };
        DeliveryFileRecord file = prepareFile(0, pattern(6 * kMiB));
        file.uploadId = openUpload(file.objectKey, QStringLiteral("u-%1").arg(c.code));
        setRow(QStringLiteral("object_delivery_file"), file.id, {{"upload_id", file.uploadId}});
        const Run r = transfer(file);
        ASSERT_FALSE(r.transfer.passEnded) << r.err.toStdString();
        EXPECT_EQ(r.transfer.outcome.kind, c.kind);
        EXPECT_EQ(r.transfer.outcome.errorCode, c.code);
        // An upload the store no longer knows is removed from the row, so a later attempt does not
        // try to resume it. After the other failures the id stays, and the parts already sent can
        // still be used.
        EXPECT_EQ(fileRow(0).value("upload_id").toString().isEmpty(), c.uploadCleared);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=? AND "
                                       "status='completed'"),
                        {file.id}),
                  0);
    }
}

// The store is asked about the object before anything is uploaded. A matching object therefore
// costs no PUT, and the file reaches verifying just as it does after an upload.
TEST_F(TransferTest, AnObjectAlreadyInTheStoreIsVerifiedOrRefused)
{
    const QByteArray data = pattern(6 * kMiB);
    DeliveryFileRecord file = prepareFile(0, data);
    putObject(file.objectKey, data);
    Run r = transfer(file);
    ASSERT_EQ(r.transfer.outcome.kind, 0) << r.transfer.outcome.errorCode.toStdString();
    EXPECT_EQ(requestsMatching("PUT", ""), 0);
    EXPECT_EQ(fileRow(0).value("status").toString(), QStringLiteral("verifying"));

    // Other content under the key: the recorded upload is aborted and the file conflicts.
    server.requests.clear();
    // The new object is one byte shorter than the 6 MiB the record expects, so size and digest
    // both differ. The transfer must not overwrite it, and the upload that can no longer be
    // completed is aborted instead of being left open.
    putObject(file.objectKey, pattern(6 * kMiB - 1));
    file.uploadId = openUpload(file.objectKey, QStringLiteral("stale"));
    r = transfer(file);
    EXPECT_EQ(r.transfer.outcome.kind, 2);
    EXPECT_EQ(r.transfer.outcome.errorCode, QStringLiteral("object_storage_object_conflict"));
    EXPECT_EQ(requestsMatching("DELETE", "uploadId=stale"), 1);
    EXPECT_FALSE(server.uploads.contains(QStringLiteral("stale")));
}

// A completion can be refused because an object has appeared under the key since the first look.
// The refusal alone does not decide the outcome: the stored object is read back, and its bytes
// settle whether the file counts as transferred or as a conflict.
TEST_F(TransferTest, ACompletionRefusedWhileTheObjectMatchesIsVerifiedWithTheConflictCode)
{
    const QByteArray data = pattern(6 * kMiB);
    const DeliveryFileRecord file = prepareFile(0, data);
    const struct {
        QByteArray stored;
        int kind;
        QString code;
    } cases[] = {{data, 0, QString()},
                 // Same size and digest header, other bytes: the read-back finds the mismatch.
                 {pattern(6 * kMiB).replace(0, 1, "X"), 2, QStringLiteral("object_storage_object_conflict")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        server.handler = [this, &file, &c, &data](const FakeS3Request& req) {
            // A POST with uploadId= is the completion, while the creation carries uploads instead.
            // The object is inserted just before the 412 answer, so it was absent when the
            // transfer began.
            if (req.method == "POST" && req.query.contains("uploadId=")) {
                server.objects.insert(file.objectKey, {c.stored,
                                                       {{"x-amz-meta-zulva-sha256", hexSha(data).toLatin1()},
                                                        {"x-amz-meta-zulva-size", QByteArray::number(data.size())}},
                                                       {}});
                return FakeS3Reply::error(412, "PreconditionFailed");
            }
            return server.store(req);
        };
        // Without this the object left by the first case would be found at the start of the
        // second, and the completion would never be asked for.
        server.objects.clear();
        setRow(QStringLiteral("object_delivery_file"), file.id, {{"upload_id", QVariant()}, {"status", "uploading"}});
        const Run r = transfer(file);
        EXPECT_EQ(r.transfer.outcome.kind, c.kind);
        EXPECT_EQ(r.transfer.outcome.errorCode, c.code);
    }
}

// Three calls check the clean-up in turn: a full listing, a truncated one and a lost lease. The
// neighbour's key k/00 starts with k/0, so it shows that uploads are chosen by their whole key and
// not by prefix.
TEST_F(TransferTest, CleanupAbortsTheKeysUploadsOnly)
{
    VyrnObjectStorageService s(config, db());
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    openUpload(QStringLiteral("k/0"), QStringLiteral("one"));
    openUpload(QStringLiteral("k/0"), QStringLiteral("two"));
    openUpload(QStringLiteral("k/00"), QStringLiteral("neighbour"));
    // One second is left on the lease, so the value of now + 120 checked after the call can only
    // come from a renewal during the clean-up.
    setRow(QStringLiteral("object_delivery_job"), job, {{"lease_expires_at", now + 1}});
    // The known id is no longer listed; its abort answers NoSuchUpload and still counts as done.
    const ObjectStorageOutcome o =
        abortMultipartUploadsForKey(leased, context(), QStringLiteral("k/0"), QStringLiteral("gone"));
    EXPECT_EQ(o.kind, 0) << o.errorCode.toStdString();
    EXPECT_EQ(server.uploads.keys(), QStringList{QStringLiteral("neighbour")});
    // The order is the listing first, then the abort of the known id, then those of the two listed
    // uploads, four requests in all. The ASSERT also guards the index used on the next line.
    ASSERT_GE(server.requests.size(), 4);
    EXPECT_TRUE(server.requests[1].query.contains("uploadId=gone"));
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("lease_expires_at").toLongLong(), now + 120);

    // A truncated listing aborts nothing.
    server.requests.clear();
    openUpload(QStringLiteral("k/0"), QStringLiteral("three"));
    server.handler = [this](const FakeS3Request& req) {
        if (req.method == "GET") {
            FakeS3Reply reply;
            // The flag is written with spaces and a capital letter, and must still be read as
            // true. The listing does name an upload, so the absence of any DELETE comes from the
            // flag and not from an empty list.
            reply.body = "<ListMultipartUploadsResult><IsTruncated> True </IsTruncated><Upload><Key>k/0</Key>"
                         "<UploadId>three</UploadId></Upload></ListMultipartUploadsResult>";
            return reply;
        }
        return server.store(req);
    };
    const ObjectStorageOutcome t = abortMultipartUploadsForKey(leased, context(), QStringLiteral("k/0"), QString());
    EXPECT_EQ(t.kind, 1);
    EXPECT_EQ(t.errorCode, QStringLiteral("object_storage_multipart_listing_incomplete"));
    EXPECT_EQ(requestsMatching("DELETE", ""), 0);

    // Another holder took the job: nothing is asked of the store.
    server.requests.clear();
    // The leased object still holds the old token, so the mismatch shows when the lease is checked
    // before the first request. The result is marked as stopped and the reason goes to err.
    setRow(QStringLiteral("object_delivery_job"), job, {{"lease_token", "someone-else"}});
    const ObjectStorageOutcome lost = abortMultipartUploadsForKey(leased, context(), QStringLiteral("k/0"), QString());
    EXPECT_TRUE(lost.stopped);
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_lease_lost"));
    EXPECT_TRUE(server.requests.isEmpty());
}

// None of the three files has an upload or a stored object, so the cancellation is settled in the
// database alone. The job gives up its lease token, and the task shows stage O with status C.
TEST_F(TransferTest, CancellingAJobWhoseFilesNeverStartedAsksNothingOfTheStore)
{
    QString err;
    ASSERT_TRUE(cancel(&err)) << err.toStdString();
    EXPECT_TRUE(server.requests.isEmpty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fileRow(i).value("status").toString(), QStringLiteral("cancelled"));
        EXPECT_EQ(fileRow(i).value("error_code").toString(), QStringLiteral("object_storage_delivery_cancelled"));
    }
    const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("cancelled"));
    EXPECT_TRUE(j.value("lease_token").isNull());
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OC"));
    EXPECT_FALSE(t.value("cancelled_at").isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT details_json FROM task_event WHERE task_pk=? AND "
                                   "event_type='object_storage.delivery_cancelled'"),
                    {task})
                  .toString()
                  .contains(QLatin1String("\"deliveredFilesRemain\":false")),
              true);
}

// Three files in three states: the first is delivered, the second has an open upload and the third
// never started. One delivered file is enough to make the job end as partial instead of cancelled.
TEST_F(TransferTest, CancellingAbortsAnOpenUploadAndKeepsTheDeliveredFile)
{
    setRow(QStringLiteral("object_delivery_file"), fileIds[0], {{"status", "succeeded"}});
    DeliveryFileRecord open = prepareFile(1, pattern(10));
    const QString id = openUpload(open.objectKey, QStringLiteral("open-1"));
    // The byte count and the part row are given values so that their reset can be seen. Once the
    // upload is aborted its parts are gone from the store, and rows that still called them
    // completed would be wrong.
    setRow(QStringLiteral("object_delivery_file"), open.id, {{"upload_id", id}, {"uploaded_bytes", 5 * kMiB}});
    value(
        QStringLiteral("INSERT INTO object_delivery_part(delivery_file_id, part_number, byte_offset, byte_length, "
                       "sha256, status, attempt_count, created_at, updated_at) VALUES(?,1,0,10,'x','completed',1,?,?)"),
        {open.id, now, now});
    QString err;
    ASSERT_TRUE(cancel(&err)) << err.toStdString();
    EXPECT_EQ(requestsMatching("DELETE", "uploadId=open-1"), 1);
    EXPECT_TRUE(server.uploads.isEmpty());
    const QVariantMap f = fileRow(1);
    EXPECT_EQ(f.value("status").toString(), QStringLiteral("cancelled"));
    EXPECT_TRUE(f.value("upload_id").isNull());
    EXPECT_EQ(f.value("uploaded_bytes").toLongLong(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=?"), {open.id}),
              0);
    EXPECT_EQ(fileRow(0).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("status").toString(), QStringLiteral("partial"));
    EXPECT_EQ(events(QStringLiteral("object_storage.delivery_partial_cancelled")), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM audit_event WHERE "
                                   "action_key='object_storage.delivery_partial_cancelled'"))
                  .toString(),
              QStringLiteral("partial"));
}

// A file in verifying may already be in the store, so it cannot be marked cancelled until that is
// known. While it is unknown the whole job waits, and the two files that never started are left
// alone as well.
TEST_F(TransferTest, AVerifyingFileIsConfirmedBeforeTheCancellationOrMakesItWait)
{
    const QByteArray data = pattern(70000);
    const DeliveryFileRecord file = prepareFile(0, data, 5 * kMiB, QStringLiteral("verifying"));
    // Absent from the store: the outcome is unknown, the job waits with its attempt handed back.
    QString err;
    ASSERT_TRUE(cancel(&err)) << err.toStdString();
    QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("retry_wait"));
    EXPECT_EQ(j.value("error_code").toString(), QStringLiteral("object_storage_remote_outcome_unknown"));
    // The attempt count goes back from 1 to 0, so waiting for an answer does not use up the job's
    // attempts.
    EXPECT_EQ(j.value("attempt_count").toLongLong(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_file WHERE delivery_job_id=? AND "
                                   "status='cancelled'"),
                    {job}),
              0);

    // In the store with the expected bytes: delivered, then the job ends partially cancelled.
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"status", "running"}, {"attempt_count", 1}, {"lease_token", kToken}, {"lease_expires_at", now + 120}});
    putObject(file.objectKey, data);
    ASSERT_TRUE(cancel(&err)) << err.toStdString();
    EXPECT_EQ(fileRow(0).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(events(QStringLiteral("object_storage.file_delivered")), 1);
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("status").toString(), QStringLiteral("partial"));
    EXPECT_EQ(fileRow(1).value("status").toString(), QStringLiteral("cancelled"));
}

// With attempt 5 of 5 there is no retry left, so the failing abort ends the job as failed instead
// of putting it into retry_wait. The call still returns true, because the end of the job was
// recorded.
TEST_F(TransferTest, AFailingAbortOnTheLastAttemptEndsTheJobFailed)
{
    setRow(QStringLiteral("object_delivery_job"), job, {{"attempt_count", 5}, {"max_attempts", 5}});
    DeliveryFileRecord open = prepareFile(1, pattern(10));
    setRow(QStringLiteral("object_delivery_file"), open.id, {{"upload_id", openUpload(open.objectKey, "stuck")}});
    // Listings and other requests are served normally; the abort alone fails, so the error code on
    // the task comes from that step.
    server.handler = [this](const FakeS3Request& req) {
        if (req.method == "DELETE")
            return FakeS3Reply::error(503, "ServiceUnavailable");
        return server.store(req);
    };
    QString err;
    ASSERT_TRUE(cancel(&err)) << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("status").toString(), QStringLiteral("failed"));
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OE"));
    EXPECT_EQ(t.value("error_code").toString(), QStringLiteral("object_storage_multipart_cleanup_retry"));
}

// The fixture's clock is moved by hand from inside the upload, so a transfer lasting several
// leases runs without real waiting. No heartbeat exists here, which leaves the pacing callback as
// the one place where the lease is renewed.
TEST_F(TransferTest, ALongUploadKeepsItsLeaseWithoutAHeartbeat)
{
    config.objectStorageRecipients.leaseSeconds = 120;
    const DeliveryFileRecord file = prepareFile(0, pattern(2 * kMiB));
    VyrnObjectStorageService s(config, db());
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    DeliveryPass pass(leased);
    pass.request = context();
    pass.multipartThreshold = kMiB;
    // Every read of the one part's body takes 15 seconds, and pacing renews nothing itself: the upload outlasts the
    // lease of 120 seconds several times over.
    int reads = 0;
    // The start value lies above the 120 seconds a lease can have left, so the first reading
    // replaces it.
    qint64 leastLeft = 1000;
    pass.uploadPacing = leaseKeepingUploadPacing(leased, [&](qint64) {
        now += 15;
        ++reads;
        leastLeft = std::min(
            leastLeft, row(QStringLiteral("object_delivery_job"), job).value("lease_expires_at").toLongLong() - now);
        return ObjectStorageOutcome();
    });
    {
        // The block ends the first file steps before new ones are made for the same file further
        // down.
        DeliveryFileSteps steps(leased, file.id);
        const DeliveryTransfer t = transferDeliveryFile(pass, steps, file, plainPaths[0]);
        ASSERT_EQ(t.outcome.kind, 0) << t.outcome.errorCode.toStdString() << err.toStdString();
    }
    // At least 32 reads of 15 seconds are required, which is 480 seconds or four whole leases. The
    // smallest remainder must stay above 0, so the lease never ran out at any of those reads.
    EXPECT_GE(reads * 15, 4 * 120);
    EXPECT_GT(leastLeft, 0);

    // Another holder takes the job during the upload: the upload stops at the next renewal.
    server.objects.clear();
    setRow(QStringLiteral("object_delivery_file"), file.id, {{"status", "uploading"}, {"upload_id", QVariant()}});
    reads = 0;
    pass.uploadPacing = leaseKeepingUploadPacing(leased, [&](qint64) {
        now += 15;
        // The token changes at the third read, after 45 seconds. The upload goes on until the next
        // renewal finds the new holder, which has to happen before the tenth read and long before
        // the body is complete.
        if (++reads == 3)
            setRow(QStringLiteral("object_delivery_job"), job, {{"lease_token", "another-holder"}});
        return ObjectStorageOutcome();
    });
    DeliveryFileSteps steps(leased, file.id);
    const DeliveryTransfer t = transferDeliveryFile(pass, steps, file, plainPaths[0]);
    EXPECT_TRUE(t.outcome.stopped);
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_lease_lost"));
    EXPECT_LT(reads, 10);
    EXPECT_TRUE(server.objects.isEmpty());
}

// The object is 5 * 65536 + 17 = 327697 bytes long and is read in ranges of 64 KiB: five full ones
// and a last one of 17 bytes, hence six requests.
TEST_F(TransferTest, AReadBackInsideAScopeUsesOneConnection)
{
    const QByteArray data = pattern(5 * 65536 + 17);
    putObject(QStringLiteral("big"), data);
    {
        // The connection is shared for as long as this object lives, so the block limits it to the
        // first read-back.
        S3ConnectionScope scope;
        const ObjectStorageOutcome o = verifyRemoteObject(context(), QStringLiteral("big"), data.size(), hexSha(data),
                                                          QStringLiteral("mismatch"), {}, {});
        EXPECT_EQ(o.kind, 0) << o.errorCode.toStdString();
    }
    EXPECT_EQ(server.requests.size(), 6);
    EXPECT_EQ(server.handshakes, 1);

    // Without a scope every request opens its own connection.
    const int before = server.handshakes;
    const ObjectStorageOutcome o = verifyRemoteObject(context(), QStringLiteral("big"), data.size(), hexSha(data),
                                                      QStringLiteral("mismatch"), {}, {});
    EXPECT_EQ(o.kind, 0);
    EXPECT_EQ(server.handshakes - before, 6);
}

}  // namespace

}  // namespace delivery_transfer_test
