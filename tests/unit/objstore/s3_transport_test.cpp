// The S3 client against a TLS store on loopback: what goes on the wire, the local failures, the answers it hands
// back as they are, the idle time-out, and the classification of failures into delivery codes.
#include "objstore/vyrn_s3_client.h"

#include "support/fake_s3_server.h"
#include "support/tls_material.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

using zulvas_test::FakeS3Reply;
using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;
using zulvas_test::makeTlsCert;
using zulvas_test::TlsCert;

namespace
{

class S3Transport : public ::testing::Test
{
  protected:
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
        ASSERT_TRUE(dir.isValid());
        ca = makeTlsCert({QStringLiteral("S3 Test Root"), {}, {}, true});
        site = makeTlsCert(
            {QStringLiteral("s3.test"), {}, {QStringLiteral("DNS:s3.test"), QStringLiteral("IP:127.0.0.1")}}, &ca);
        ASSERT_FALSE(site.certPem.isEmpty());
        caPath = dir.filePath(QStringLiteral("ca.pem"));
        QFile f(caPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ca.certPem);
        f.close();
        QString err;
        ASSERT_TRUE(server.start(site.certPem, site.keyPem, &err)) << err.toStdString();
    }

    ObjectStorageRequestContext context(const QString& host = QStringLiteral("s3.test")) const
    {
        ObjectStorageRequestContext c;
        c.settings.trustedCaPath = caPath;
        c.settings.connectTimeoutMs = 2000;
        c.settings.requestTimeoutMs = 5000;
        c.target.endpointOrigin = QStringLiteral("https://%1:%2").arg(host).arg(server.port());
        c.target.bucket = QStringLiteral("bkt");
        c.target.region = QStringLiteral("us-east-1");
        c.accessKeyId = "AKIDTEST";
        c.secretAccessKey = "secret";
        c.pinnedAddress = QStringLiteral("127.0.0.1");
        return c;
    }

    void putObject(const QString& key, const QByteArray& data, const QByteArray& sha256Hex)
    {
        server.objects.insert(key, {data,
                                    {{"x-amz-meta-zulva-sha256", sha256Hex},
                                     {"x-amz-meta-zulva-size", QByteArray::number(data.size())}}});
    }

    QTemporaryDir dir;
    TlsCert ca;
    TlsCert site;
    QString caPath;
    FakeS3Server server;
};

QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(sha256Bytes(data).toHex());
}

TEST_F(S3Transport, EverySignedHeaderLeavesAsSigned)
{
    ObjectStorageRequestContext c = context();
    c.sessionToken = "session-token";
    const struct {
        QByteArray method;
        QByteArray body;
    } cases[] = {{"HEAD", {}}, {"GET", {}}, {"DELETE", {}}, {"PUT", "payload"}, {"POST", "<x/>"}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.method.toStdString());
        server.requests.clear();
        server.handler = [](const FakeS3Request&) { return FakeS3Reply(); };
        QBuffer body;
        body.setData(cs.body);
        body.open(QIODevice::ReadOnly);
        const S3Response r =
            buildS3SignedRequest(c, cs.method, QStringLiteral("dir/a b.txt"), {{"uploads", {}}},
                                 {{"x-amz-meta-zulva-size", " 7 "}}, &body, sha256Bytes(cs.body), 1048576);
        ASSERT_EQ(r.httpStatus, 200) << r.networkError;
        ASSERT_EQ(server.requests.size(), 1);
        const FakeS3Request& got = server.requests.first();
        EXPECT_EQ(got.method, cs.method);
        EXPECT_EQ(got.path, "/bkt/dir/a%20b.txt");
        EXPECT_EQ(got.query, "uploads=");
        EXPECT_EQ(got.header("host"), "s3.test:" + QByteArray::number(server.port()));
        EXPECT_EQ(got.header("accept-encoding"), "identity");
        EXPECT_EQ(got.header("x-amz-security-token"), "session-token");
        EXPECT_EQ(got.body, cs.body);
        const QByteArray auth = got.header("authorization");
        ASSERT_TRUE(auth.startsWith("AWS4-HMAC-SHA256 Credential=AKIDTEST/")) << auth.toStdString();
        const int from = auth.indexOf("SignedHeaders=") + 14;
        const QList<QByteArray> signedNames = auth.mid(from, auth.indexOf(',', from) - from).split(';');
        EXPECT_TRUE(signedNames.contains("content-length"));
        for (const QByteArray& name : signedNames) {
            bool present = false;
            for (const auto& h : got.rawHeaders)
                present = present || h.first == name;
            EXPECT_TRUE(present) << "signed but not sent: " << name.toStdString();
        }
        EXPECT_EQ(got.header("content-length"), QByteArray::number(cs.body.size()));
        EXPECT_EQ(got.header("x-amz-meta-zulva-size"), "7");
    }
}

TEST_F(S3Transport, AnswersComeBackAsTheyAre)
{
    const struct {
        const char* name;
        FakeS3Reply reply;
        qint64 limit;
        int status;
        const char* code;
        qint64 bodySize;
    } cases[] = {
        {"301 not followed",
         [] {
             FakeS3Reply r;
             r.status = 301;
             r.headers.append(qMakePair(QByteArray("Location"), QByteArray("https://elsewhere.test/")));
             return r;
         }(),
         1048576, 301, "", 0},
        {"307 not followed",
         [] {
             FakeS3Reply r;
             r.status = 307;
             r.headers.append(qMakePair(QByteArray("Location"), QByteArray("/bkt/other")));
             return r;
         }(),
         1048576, 307, "", 0},
        {"one byte over the limit",
         [] {
             FakeS3Reply r;
             r.body = QByteArray(101, 'x');
             return r;
         }(),
         100, 200, "ResponseTooLarge", 100},
        {"exactly the limit",
         [] {
             FakeS3Reply r;
             r.body = QByteArray(100, 'x');
             return r;
         }(),
         100, 200, "", 100},
        {"long first code skipped",
         [] {
             FakeS3Reply r = FakeS3Reply::error(503, "");
             r.body = "<Error><Code>" + QByteArray(129, 'A') + "</Code><Inner><Code>SlowDown</Code></Inner></Error>";
             return r;
         }(),
         1048576, 503, "SlowDown", -1},
        {"error code on a 2xx", FakeS3Reply::error(200, "InternalError"), 1048576, 200, "InternalError", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.handler = [&](const FakeS3Request&) { return c.reply; };
        const S3Response r =
            buildS3SignedRequest(context(), "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), c.limit);
        EXPECT_EQ(r.httpStatus, c.status);
        EXPECT_EQ(r.errorCode, QString::fromUtf8(c.code));
        if (c.bodySize >= 0)
            EXPECT_EQ(r.body.size(), c.bodySize);
    }
    EXPECT_EQ(server.requests.size(), 6);
}

TEST_F(S3Transport, LocalAndTransportFailures)
{
    server.handler = [](const FakeS3Request&) { return FakeS3Reply(); };
    const QString emptyCa = dir.filePath(QStringLiteral("empty.pem"));
    QFile f(emptyCa);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a certificate\n");
    f.close();
    const TlsCert otherCa = makeTlsCert({QStringLiteral("Other Root"), {}, {}, true});
    const QString otherCaPath = dir.filePath(QStringLiteral("other.pem"));
    QFile g(otherCaPath);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write(otherCa.certPem);
    g.close();

    struct Case {
        const char* name;
        std::function<void(ObjectStorageRequestContext&)> change;
        const char* code;  // empty: a transport failure
    };
    const Case cases[] = {
        {"pinned address is a name", [](auto& c) { c.pinnedAddress = QStringLiteral("s3.test"); },
         "PinnedEndpointInvalid"},
        {"CA file without certificate", [&](auto& c) { c.settings.trustedCaPath = emptyCa; }, "TrustedCaInvalid"},
        {"CA file missing", [&](auto& c) { c.settings.trustedCaPath = dir.filePath(QStringLiteral("none.pem")); },
         "TrustedCaInvalid"},
        {"certificate not for this name",
         [&](auto& c) { c.target.endpointOrigin = QStringLiteral("https://other.test:%1").arg(server.port()); }, ""},
        {"certificate from another authority", [&](auto& c) { c.settings.trustedCaPath = otherCaPath; }, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        server.requests.clear();
        ObjectStorageRequestContext c = context();
        cs.change(c);
        const S3Response r =
            buildS3SignedRequest(c, "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), 1048576);
        EXPECT_EQ(r.httpStatus, 0);
        EXPECT_EQ(r.errorCode, QString::fromUtf8(cs.code));
        if (!*cs.code)
            EXPECT_NE(r.networkError, 0);
        EXPECT_TRUE(server.requests.isEmpty());
        EXPECT_TRUE(isRetryableS3Error(r));
    }
}

TEST_F(S3Transport, IdleTimeoutOnlyWithoutProgress)
{
    ObjectStorageRequestContext c = context();
    c.settings.connectTimeoutMs = 100;
    c.settings.requestTimeoutMs = 400;

    server.handler = [](const FakeS3Request&) {
        FakeS3Reply r;
        r.stall = true;
        return r;
    };
    S3Response r = buildS3SignedRequest(c, "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), 1048576);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(classifyS3Error(r), QStringLiteral("object_storage_request_timeout"));

    // Ten pieces 150 ms apart: 1.5 s in all, far past the 400 ms interval, but never idle that long.
    const QByteArray body(10000, 'b');
    server.handler = [&](const FakeS3Request&) {
        FakeS3Reply reply;
        reply.body = body;
        reply.dribbleChunks = 10;
        reply.dribbleEveryMs = 150;
        return reply;
    };
    r = buildS3SignedRequest(c, "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), 1048576);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body, body);
}

TEST(S3Classification, RetryAndDeliveryCodes)
{
    const struct {
        int status;
        const char* code;
        bool timedOut;
        bool retryable;
        const char* delivery;
    } cases[] = {
        {0, "", false, true, "object_storage_network_unavailable"},
        {0, "TrustedCaInvalid", false, true, "object_storage_network_unavailable"},
        {0, "", true, true, "object_storage_request_timeout"},
        {408, "", false, true, "object_storage_network_unavailable"},
        {425, "", false, true, "object_storage_network_unavailable"},
        {429, "", false, true, "object_storage_network_unavailable"},
        {500, "", false, true, "object_storage_network_unavailable"},
        {400, "SlowDown", false, true, "object_storage_network_unavailable"},
        {400, "slowdown", false, false, "object_storage_request_rejected"},
        {400, "RequestTimeout", false, true, "object_storage_network_unavailable"},
        {403, "", false, false, "object_storage_credentials_or_permission_denied"},
        {401, "", false, false, "object_storage_credentials_or_permission_denied"},
        {400, "ExpiredToken", false, false, "object_storage_credentials_or_permission_denied"},
        {503, "SignatureDoesNotMatch", false, true, "object_storage_credentials_or_permission_denied"},
        {301, "", false, false, "object_storage_redirect_forbidden"},
        {308, "", false, false, "object_storage_redirect_forbidden"},
        {409, "", false, false, "object_storage_object_conflict"},
        {412, "", false, false, "object_storage_object_conflict"},
        {400, "PreconditionFailed", false, false, "object_storage_object_conflict"},
        {404, "NoSuchBucket", false, false, "object_storage_bucket_not_found"},
        {404, "", false, false, "object_storage_request_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        S3Response r;
        r.httpStatus = c.status;
        r.errorCode = QString::fromUtf8(c.code);
        r.timedOut = c.timedOut;
        EXPECT_EQ(isRetryableS3Error(r), c.retryable);
        EXPECT_EQ(classifyS3Error(r), QString::fromUtf8(c.delivery));
    }
}

TEST(S3Classification, HeadProbe)
{
    const QString sha = QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    const struct {
        const char* name;
        int status;
        const char* code;
        QMap<QByteArray, QByteArray> headers;
        int result;
    } cases[] = {
        {"404", 404, "", {}, 1},
        {"NoSuchKey", 400, "NoSuchKey", {}, 1},
        {"403", 403, "", {}, 4},
        {"503", 503, "", {}, 3},
        {"no digest header", 200, "", {{"content-length", "5"}}, 2},
        {"other size", 200, "", {{"content-length", "6"}, {"x-amz-meta-zulva-sha256", sha.toLatin1()}}, 2},
        {"bad length", 200, "", {{"content-length", "5x"}, {"x-amz-meta-zulva-sha256", sha.toLatin1()}}, 2},
        {"match, digest upper case",
         200,
         "",
         {{"content-length", " 5 "}, {"x-amz-meta-zulva-sha256", sha.toUpper().toLatin1()}, {"etag", "\"e1\""}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3Response r;
        r.httpStatus = c.status;
        r.errorCode = QString::fromUtf8(c.code);
        r.headers = c.headers;
        QString etag = QStringLiteral("untouched");
        QString checksum;
        EXPECT_EQ(matchHeadObject(r, 5, sha, &etag, &checksum), c.result);
        if (c.result == 0) {
            EXPECT_EQ(etag, QStringLiteral("\"e1\""));
            EXPECT_EQ(checksum, sha);
        } else {
            EXPECT_EQ(etag, QStringLiteral("untouched"));
        }
    }
}

TEST(S3Classification, MultipartListing)
{
    QStringList ids;
    bool truncated = true;
    const QByteArray listing =
        "<ListMultipartUploadsResult><Upload><Key>a/b.txt</Key><UploadId> u1 </UploadId></Upload>"
        "<Upload><Key>a/b.txt.old</Key><UploadId>u2</UploadId></Upload>"
        "<Upload><Key>a/b.txt</Key><UploadId>u1</UploadId></Upload>"
        "<Upload><Key>a/b.txt</Key><UploadId>u3</UploadId></Upload>"
        "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>";
    ASSERT_TRUE(parseMultipartUploadListing(listing, QStringLiteral("a/b.txt"), &ids, &truncated));
    EXPECT_EQ(ids, QStringList({QStringLiteral("u1"), QStringLiteral("u3")}));
    EXPECT_FALSE(truncated);

    ASSERT_TRUE(
        parseMultipartUploadListing("<R><IsTruncated> True </IsTruncated></R>", QStringLiteral("k"), &ids, &truncated));
    EXPECT_TRUE(truncated);
    EXPECT_FALSE(parseMultipartUploadListing("<R><Upload>", QStringLiteral("k"), &ids, &truncated));
}

TEST(S3PacedRead, RefusalAndShortSourceFailForGood)
{
    QBuffer source;
    source.setData(QByteArray(200000, 'z'));
    source.open(QIODevice::ReadOnly);
    QList<qint64> asked;
    int allow = 1;
    PacedReadDevice device(&source, [&](qint64 n) {
        asked.append(n);
        ObjectStorageOutcome o;
        if (allow-- <= 0) {
            o.kind = 1;
            o.errorCode = QStringLiteral("rate_limited");
        }
        return o;
    });
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_EQ(device.size(), 200000);
    char buf[100000];
    EXPECT_EQ(device.read(buf, sizeof buf), 65536);
    EXPECT_EQ(device.read(buf, sizeof buf), -1);
    EXPECT_TRUE(device.failed);
    EXPECT_EQ(device.failure.errorCode, QStringLiteral("rate_limited"));
    EXPECT_EQ(source.pos(), 65536);  // the refused read did not touch the source
    EXPECT_EQ(device.read(buf, sizeof buf), -1);
    EXPECT_EQ(asked, QList<qint64>({65536, 65536}));

    QBuffer shortSource;
    shortSource.setData(QByteArray(10, 'q'));
    shortSource.open(QIODevice::ReadOnly);
    PacedReadDevice shortDevice(&shortSource, {});
    shortDevice.open(QIODevice::ReadOnly);
    shortSource.buffer().truncate(4);  // the file shrank after the device was made
    EXPECT_EQ(shortDevice.read(buf, sizeof buf), -1);
    EXPECT_EQ(shortDevice.failure.kind, 1);
    EXPECT_EQ(shortDevice.failure.errorCode, QStringLiteral("object_storage_plain_file_read_failed"));
}

}  // namespace
