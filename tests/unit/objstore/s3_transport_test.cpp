// The S3 client against a TLS store on loopback: what goes on the wire, the local failures, the answers it hands
// back as they are, the idle time-out, and the classification of failures into delivery codes.
#include "objstore/vyrn_s3_client.h"

#include "support/fake_s3_server.h"
#include "support/tls_material.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "zulvas_test_paths.h"
#include <QXmlStreamReader>

#include <tuple>

namespace s3_transport_test {

using zulvas_test::FakeS3Reply;
using zulvas_test::FakeS3Request;
using zulvas_test::FakeS3Server;
using zulvas_test::makeTlsCert;
using zulvas_test::TlsCert;

namespace
{

// Gives each test its own TLS store on loopback, a root certificate written to disk and a request
// context that trusts that root. The store keeps its handler, objects and recorded requests
// between calls, so a test that loops over cases resets what it relies on.
class S3Transport : public ::testing::Test
{
  protected:
    // Qt's networking needs an application object, and a process may have just one, so an existing
    // one is reused. Its argc and argv are static because QCoreApplication keeps referring to them
    // for its whole life.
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
        // The root comes first because the site certificate is issued by it. The site names cover
        // "s3.test", used by context(), and "localhost", needed by the test against the npm
        // server.
        ca = makeTlsCert({QStringLiteral("S3 Test Root"), {}, {}, true});
        site = makeTlsCert(
            {QStringLiteral("s3.test"),
             {},
             {QStringLiteral("DNS:s3.test"), QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1")}},
            &ca);
        ASSERT_FALSE(site.certPem.isEmpty());
        caPath = dir.filePath(QStringLiteral("ca.pem"));
        QFile f(caPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ca.certPem);
        // Closing flushes the certificate to disk before a client opens the file by its path.
        f.close();
        QString err;
        ASSERT_TRUE(server.start(site.certPem, site.keyPem, &err)) << err.toStdString();
    }

    // Reads the port of the running server, so it is usable only after SetUp. Each call returns a
    // fresh copy, which a test can change without touching other requests.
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
        // The connection goes to this address, while the host of the origin is used for the Host
        // header and the certificate check. That is why "s3.test" works here without any DNS
        // entry.
        c.pinnedAddress = QStringLiteral("127.0.0.1");
        return c;
    }

    // The digest is stored as given and not computed from the data, so a test can store an object
    // whose metadata claims other content than it has.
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

// Lower-case hex, the form in which digests are passed to the client and compared with
// verifiedSha256.
QString hexSha(const QByteArray& data)
{
    return QString::fromLatin1(sha256Bytes(data).toHex());
}

// A signature covers named headers with exact values, so a header that the network layer drops or
// rewrites after signing would make a real store refuse the request. The test reads the signed
// names back from the Authorization header and looks for each one in what arrived.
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
        // Cleared for each method, so that first() below is the request of this row.
        server.requests.clear();
        server.handler = [](const FakeS3Request&) { return FakeS3Reply(); };
        QBuffer body;
        // The data is set before opening, because QBuffer refuses setData on an open buffer.
        body.setData(cs.body);
        body.open(QIODevice::ReadOnly);
        // The key's blank must leave as %20 while its slash stays, the valueless "uploads" must
        // leave as "uploads=", and the value " 7 " must leave trimmed, since the signing scheme
        // signs trimmed values.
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
        // 14 is the length of "SignedHeaders=". From "SignedHeaders=host;x-amz-date,
        // Signature=..." the slice starts at "host", stops before the comma and splits into two
        // names.
        const int from = auth.indexOf("SignedHeaders=") + 14;
        const QList<QByteArray> signedNames = auth.mid(from, auth.indexOf(',', from) - from).split(';');
        // The length is part of the signature for each of the five methods, and an empty body
        // still has to announce 0.
        EXPECT_TRUE(signedNames.contains("content-length"));
        // The names are compared exactly, so this relies on the server recording header names in
        // lower case, as they stand in the signed list.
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

// The client reports what the store said and leaves the judgement to its callers: redirects are
// returned, an error body is searched for its code whatever the status, and an oversized body is
// cut and marked.
TEST_F(S3Transport, AnswersComeBackAsTheyAre)
{
    const struct {
        const char* name;
        FakeS3Reply reply;
        // The most body bytes the client may keep. A body of exactly this size is fine; with a
        // limit of 100, a body of 101 bytes comes back as 100 bytes with ResponseTooLarge, while
        // the status stays 200.
        qint64 limit;
        int status;
        const char* code;
        // -1 leaves the size unchecked, for rows where the error text matters and not its length.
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
             // A code of 129 characters is too long to be taken for one, so the search goes on and
             // finds the nested SlowDown. Stopping at the first Code element would lose the usable
             // code.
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
        // The last row expects a code on a 200 answer: S3 can report a failure inside a successful
        // status, for example when completing a multipart upload, so the status alone does not
        // prove success.
        EXPECT_EQ(r.errorCode, QString::fromUtf8(c.code));
        if (c.bodySize >= 0) {
            EXPECT_EQ(r.body.size(), c.bodySize);
        }
    }
    // The requests are not cleared between the six rows, so a followed redirect would show up here
    // as a seventh.
    EXPECT_EQ(server.requests.size(), 6);
}

// In all these cases no HTTP answer exists, so the status is 0. Problems found before connecting
// carry a code of their own; a failed TLS handshake has an empty code and a non-zero networkError
// instead.
TEST_F(S3Transport, LocalAndTransportFailures)
{
    // The store would answer anything that reached it, so a failure below must come from the
    // client's side.
    server.handler = [](const FakeS3Request&) { return FakeS3Reply(); };
    // This file exists but holds no certificate, which must be refused just like a missing file.
    // Falling back to the system's authorities would widen what the client trusts.
    const QString emptyCa = dir.filePath(QStringLiteral("empty.pem"));
    QFile f(emptyCa);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a certificate\n");
    f.close();
    // A proper root that did not issue the store's certificate: the file loads, and the handshake
    // is what fails.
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
        if (!*cs.code) {
            EXPECT_NE(r.networkError, 0);
        }
        // The store must have seen nothing: the signed headers may leave only after the
        // certificate has been accepted.
        EXPECT_TRUE(server.requests.isEmpty());
        // All five count as retryable, the local configuration problems included, so a delivery
        // can go on once the setting is corrected.
        EXPECT_TRUE(isRetryableS3Error(r));
    }
}

// The request time-out measures silence and not total time. A stalled answer must end with
// timedOut and status 0, while a slow one that keeps sending must come back whole.
TEST_F(S3Transport, IdleTimeoutOnlyWithoutProgress)
{
    ObjectStorageRequestContext c = context();
    // The interval is far longer than the pauses of the answer that makes progress below: on two busy cores the
    // fake server's thread or this one can be held off for half a second, which must not pass for an idle answer.
    c.settings.connectTimeoutMs = 100;
    // The connect limit of 100 ms is much shorter than the 3 s answer below, so that answer also
    // shows that the connect limit does not cut off a response.
    c.settings.requestTimeoutMs = 2000;

    // The store takes the request and then stays silent, so this call ends by the 2 s interval.
    server.handler = [](const FakeS3Request&) {
        FakeS3Reply r;
        r.stall = true;
        return r;
    };
    S3Response r = buildS3SignedRequest(c, "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), 1048576);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(classifyS3Error(r), QStringLiteral("object_storage_request_timeout"));

    // Twenty pieces 150 ms apart: 3 s in all, far past the 2 s interval, but never idle that long.
    const QByteArray body(20000, 'b');
    server.handler = [&](const FakeS3Request&) {
        FakeS3Reply reply;
        reply.body = body;
        reply.dribbleChunks = 20;
        reply.dribbleEveryMs = 150;
        return reply;
    };
    r = buildS3SignedRequest(c, "GET", QStringLiteral("k"), {}, {}, nullptr, sha256Bytes({}), 1048576);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.body, body);
}

// Whether to retry and which delivery code to report are separate decisions: a 503 with
// SignatureDoesNotMatch is retryable because of its status, yet is reported as a credentials
// problem because of its code.
TEST(S3Classification, RetryAndDeliveryCodes)
{
    const struct {
        int status;
        // Codes are compared case-sensitively: on a 400, "SlowDown" makes the answer retryable and
        // "slowdown" leaves it a plain rejection. A specific code can also sharpen the report, as
        // NoSuchBucket does for a 404.
        const char* code;
        // Turns the general network code into the time-out code; the answer is retryable either
        // way.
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

// matchHeadObject decides from status, code and headers whether the stored object is the expected
// one. It needs both the length and the digest metadata to say so.
TEST(S3Classification, HeadProbe)
{
    const QString sha = QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    const struct {
        const char* name;
        int status;
        const char* code;
        QMap<QByteArray, QByteArray> headers;
        // 0 is a match, 1 means absent, 2 present but not provably the same, 3 a failure worth
        // retrying and 4 a refusal. A missing digest or an unreadable length such as "5x" counts
        // as 2, so doubt is never taken for a match.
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
        // Starts with a marker, so the check below can tell that a result other than 0 leaves the
        // caller's value alone.
        QString etag = QStringLiteral("untouched");
        QString checksum;
        EXPECT_EQ(matchHeadObject(r, 5, sha, &etag, &checksum), c.result);
        if (c.result == 0) {
            EXPECT_EQ(etag, QStringLiteral("\"e1\""));
            // The header held the digest in upper case; what comes back is the lower-case form,
            // which callers can compare as text.
            EXPECT_EQ(checksum, sha);
        } else {
            EXPECT_EQ(etag, QStringLiteral("untouched"));
        }
    }
}

// A listing by prefix also returns longer keys, so the upload of "a/b.txt.old" has to be dropped
// when "a/b.txt" is asked for. The ids left are trimmed, repeats are removed and the order of the
// answer is kept.
TEST(S3Classification, MultipartListing)
{
    QStringList ids;
    // Starts as true, so the false checked below must have been written by the parser.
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

    // The flag is accepted with blanks around it and in another case, and the name of the root
    // element does not matter.
    ASSERT_TRUE(
        parseMultipartUploadListing("<R><IsTruncated> True </IsTruncated></R>", QStringLiteral("k"), &ids, &truncated));
    EXPECT_TRUE(truncated);
    // Broken XML has to fail, because a listing cut short could otherwise pass for a complete one
    // and hide uploads.
    EXPECT_FALSE(parseMultipartUploadListing("<R><Upload>", QStringLiteral("k"), &ids, &truncated));
}

// PacedReadDevice asks the pacing function before it reads from the source, and a failure sticks:
// later reads fail as well, without asking again.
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
        // The value is tested before it is lowered: the first call sees 1 and is granted, the
        // second sees 0 and is refused.
        if (allow-- <= 0) {
            o.kind = 1;
            o.errorCode = QStringLiteral("rate_limited");
        }
        return o;
    });
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_EQ(device.size(), 200000);
    char buf[100000];
    // The caller asks for 100000 bytes and gets 65536, the largest piece passed on at once, so a
    // large read cannot take more than one paced piece.
    EXPECT_EQ(device.read(buf, sizeof buf), 65536);
    // A refusal is reported as an error and not as the end of the data, so an upload reading from
    // the device breaks off instead of ending as if complete.
    EXPECT_EQ(device.read(buf, sizeof buf), -1);
    EXPECT_TRUE(device.failed);
    EXPECT_EQ(device.failure.errorCode, QStringLiteral("rate_limited"));
    EXPECT_EQ(source.pos(), 65536);  // the refused read did not touch the source
    EXPECT_EQ(device.read(buf, sizeof buf), -1);
    // The third read added no entry, which shows that the failed device no longer consults the
    // pacing function.
    EXPECT_EQ(asked, QList<qint64>({65536, 65536}));

    QBuffer shortSource;
    shortSource.setData(QByteArray(10, 'q'));
    shortSource.open(QIODevice::ReadOnly);
    // An empty pacing function means that reads are not held back.
    PacedReadDevice shortDevice(&shortSource, {});
    shortDevice.open(QIODevice::ReadOnly);
    shortSource.buffer().truncate(4);  // the file shrank after the device was made
    // The device was made for 10 bytes and 4 are left. It fails instead of handing out the 4,
    // because the body would fall short of the length already announced.
    EXPECT_EQ(shortDevice.read(buf, sizeof buf), -1);
    EXPECT_EQ(shortDevice.failure.kind, 1);
    EXPECT_EQ(shortDevice.failure.errorCode, QStringLiteral("object_storage_plain_file_read_failed"));
}

}  // namespace

namespace
{

using S3Operations = S3Transport;

// The file is closed, and so flushed, when the function returns; the directory removes it at the
// end of the test.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}

// HEAD and PUT requests are skipped, so the result is the exact sequence of pieces a read-back
// asked for.
QList<QByteArray> rangesAsked(const FakeS3Server& server)
{
    QList<QByteArray> out;
    for (const auto& r : server.requests) {
        if (r.method == "GET")
            out.append(r.header("range"));
    }
    return out;
}

// verifyRemoteObject fetches the object in ranges of 65536 bytes and hashes what arrives. Size,
// range headers and digest all have to agree before the object counts as verified.
TEST_F(S3Operations, ReadBackVerification)
{
    // One byte more than a range holds, so the second request asks for a single byte,
    // "bytes=65536-65536". This catches an off-by-one at the boundary.
    const QByteArray big(65537, 'v');
    const QByteArray small(100, 's');
    // The caller chooses the code reported for content that differs; a malformed expected digest
    // and transport failures keep codes of their own.
    const QString conflict = QStringLiteral("object_storage_object_conflict");
    struct Case {
        const char* name;
        QByteArray stored;
        // The size the caller expects, which need not be what is stored: the missing object is
        // still asked for as 100 bytes.
        qint64 size;
        QString sha;
        std::function<FakeS3Reply(FakeS3Server&, const FakeS3Request&)> handler;  // null: the store
        // Makes the store send the whole object for a range request. That is acceptable when the
        // range covers the whole object, as with 100 bytes, but not for 65537 bytes, where it is
        // more than was asked for.
        bool ignoreRange;
        // 0 is success, 1 a failure that may be tried again and 2 a final one.
        int kind;
        const char* code;
        // True where the content could not be judged, as with an unavailable store; false where
        // the verdict is certain, including a certain mismatch.
        bool unknown;
        // Empty where the answer is known without reading: an empty object is decided by the
        // digest of no data, and a malformed digest is refused before any download.
        QList<QByteArray> ranges;
    };
    const Case cases[] = {
        {"two ranges",
         big,
         big.size(),
         hexSha(big),
         nullptr,
         false,
         0,
         "",
         false,
         {"bytes=0-65535", "bytes=65536-65536"}},
        {"other content",
         big,
         big.size(),
         hexSha(small),
         nullptr,
         false,
         2,
         "object_storage_object_conflict",
         false,
         {"bytes=0-65535", "bytes=65536-65536"}},
        {"empty object, empty digest", {}, 0, hexSha({}), nullptr, false, 0, "", false, {}},
        {"empty object, other digest",
         {},
         0,
         hexSha(small),
         nullptr,
         false,
         2,
         "object_storage_object_conflict",
         false,
         {}},
        {"bad digest text",
         small,
         small.size(),
         QStringLiteral("abc"),
         nullptr,
         false,
         2,
         "object_storage_remote_verification_failed",
         false,
         {}},
        {"range ignored, small object",
         small,
         small.size(),
         hexSha(small),
         nullptr,
         true,
         0,
         "",
         false,
         {"bytes=0-99"}},
        {"range ignored, large object",
         big,
         big.size(),
         hexSha(big),
         nullptr,
         true,
         2,
         "object_storage_request_rejected",
         true,
         {"bytes=0-65535"}},
        {"content range with asterisk",
         small,
         small.size(),
         hexSha(small),
         [](FakeS3Server& s, const FakeS3Request& r) {
             FakeS3Reply reply = s.store(r);
             for (auto& h : reply.headers) {
                 if (h.first == "Content-Range")
                     h.second = "bytes 0-99/*";
             }
             return reply;
         },
         false,
         2,
         "object_storage_object_conflict",
         false,
         {"bytes=0-99"}},
        {"missing object",
         {},
         small.size(),
         hexSha(small),
         [](FakeS3Server&, const FakeS3Request&) { return FakeS3Reply::error(404, "NoSuchKey"); },
         false,
         2,
         "object_storage_object_conflict",
         false,
         {"bytes=0-99"}},
        {"store unavailable",
         small,
         small.size(),
         hexSha(small),
         [](FakeS3Server&, const FakeS3Request&) { return FakeS3Reply::error(503, "SlowDown"); },
         false,
         1,
         "object_storage_network_unavailable",
         true,
         {"bytes=0-99"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives the row, so its requests, objects and range switch are all set anew.
        server.requests.clear();
        server.objects.clear();
        server.ignoreRange = c.ignoreRange;
        if (!c.stored.isEmpty())
            putObject(QStringLiteral("obj"), c.stored, hexSha(c.stored).toLatin1());
        // Adds the server to the row's handler; without a handler the fake store answers by
        // itself. The wrapper refers to the current row, which is fine because the next row
        // replaces it before any request.
        server.handler = c.handler ? std::function<FakeS3Reply(const FakeS3Request&)>(
                                         [&](const FakeS3Request& r) { return c.handler(server, r); })
                                   : nullptr;
        const ObjectStorageOutcome o =
            verifyRemoteObject(context(), QStringLiteral("obj"), c.size, c.sha, conflict, nullptr, nullptr);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.errorCode, QString::fromUtf8(c.code));
        EXPECT_EQ(o.outcomeUnknown, c.unknown);
        EXPECT_EQ(rangesAsked(server), c.ranges);
        if (c.kind == 0) {
            EXPECT_EQ(o.verifiedSha256, c.sha);
        }
    }
}

// The upload looks first, sends its PUT on condition that nothing is there, then looks again and
// reads the content back. Every row has to end in a verified object or in a code that says whether
// trying again makes sense.
TEST_F(S3Operations, ConditionalSingleUpload)
{
    // More than 65536 bytes, so reading back takes two ranges. The other content has the same
    // length, which means that the size cannot tell the two apart.
    const QByteArray data(70000, 'd');
    const QByteArray other(70000, 'o');
    const QString sha = hexSha(data);
    const QString path = writeFile(dir, QStringLiteral("plain.bin"), data);
    enum Stored { Nothing, Same, Different };
    struct Case {
        const char* name;
        Stored before;
        int firstHeadStatus;  // 0: the store answers
        int putStatus;        // 0: the store answers; -1: no PUT expected
        Stored appearsAtPut;  // what the store holds once the PUT is refused
        // Applies to each HEAD after the first. A 403 here leaves an object that was stored but
        // cannot be confirmed, so the result is "pending" and retryable, not a failure.
        int secondHeadStatus;
        bool refusePacing;
        int kind;
        const char* code;
        bool unknown;
    };
    // In "appeared meanwhile, same" the first HEAD finds nothing, the PUT gets 412, and the second
    // look finds exactly our content, so the upload succeeds. A repeated delivery therefore does
    // not fail on its own earlier success.
    const Case cases[] = {
        {"already there", Same, 0, -1, Nothing, 0, false, 0, "", false},
        {"other content there", Different, 0, -1, Nothing, 0, false, 2, "object_storage_object_conflict", false},
        {"probe forbidden", Nothing, 403, -1, Nothing, 0, false, 2, "object_storage_credentials_or_permission_denied",
         false},
        {"probe unavailable", Nothing, 503, -1, Nothing, 0, false, 1, "object_storage_network_unavailable", false},
        {"absent, stored", Nothing, 0, 0, Nothing, 0, false, 0, "", false},
        {"appeared meanwhile, same", Nothing, 0, 412, Same, 0, false, 0, "", false},
        {"appeared meanwhile, other", Nothing, 0, 412, Different, 0, false, 2, "object_storage_object_conflict", false},
        {"PUT failed retryably, still absent", Nothing, 0, 503, Nothing, 0, false, 1,
         "object_storage_network_unavailable", true},
        {"PUT stored, probe forbidden", Nothing, 0, 0, Nothing, 403, false, 1,
         "object_storage_remote_verification_pending", true},
        {"pacing refused", Nothing, 0, 0, Nothing, 0, true, 2, "rate_limit_runtime_unavailable", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.requests.clear();
        server.objects.clear();
        server.ignoreRange = false;
        // The metadata names the digest of our data even when the other content is stored. A HEAD
        // then looks like a match, and just reading the content back reveals the conflict.
        if (c.before != Nothing)
            putObject(QStringLiteral("dir/plain.bin"), c.before == Same ? data : other, sha.toLatin1());
        int heads = 0;
        server.handler = [&](const FakeS3Request& r) {
            if (r.method == "HEAD") {
                // The first HEAD and the later ones follow separate columns; a status of 0 passes
                // the request on to the store.
                const int status = heads++ == 0 ? c.firstHeadStatus : c.secondHeadStatus;
                if (status) {
                    FakeS3Reply reply;
                    reply.status = status;
                    return reply;
                }
            }
            if (r.method == "PUT" && c.putStatus > 0) {
                // The object is inserted before the refusal goes out, just as if another writer
                // had won the race between our HEAD and our PUT.
                if (c.appearsAtPut != Nothing)
                    putObject(QStringLiteral("dir/plain.bin"), c.appearsAtPut == Same ? data : other, sha.toLatin1());
                return FakeS3Reply::error(c.putStatus, c.putStatus == 412 ? "PreconditionFailed" : "SlowDown");
            }
            return server.store(r);
        };
        int absent = 0;
        // Refuses with kind 2 and no code of its own; the upload has to fill in
        // "rate_limit_runtime_unavailable", so the failure still has a name.
        const ObjectStoragePacing refuse = [](qint64) {
            ObjectStorageOutcome o;
            o.kind = 2;
            return o;
        };
        // The callback counts its calls and answers true, which lets the upload proceed.
        const ObjectStorageOutcome o = putObjectOnce(
            context(), path, QStringLiteral("dir/plain.bin"), data.size(), sha, [&] { return ++absent > 0; }, nullptr,
            c.refusePacing ? refuse : ObjectStoragePacing(), nullptr);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.errorCode, QString::fromUtf8(c.code));
        EXPECT_EQ(o.outcomeUnknown, c.unknown);
        const FakeS3Request* put = nullptr;
        for (const auto& r : server.requests) {
            if (r.method == "PUT")
                put = &r;
        }
        // With pacing refused the body cannot be read, so no complete PUT may reach the store,
        // although that row has a putStatus of 0.
        EXPECT_EQ(put != nullptr, c.putStatus >= 0 && !c.refusePacing);
        // The callback runs exactly once, and only after the first HEAD has shown the object to be
        // absent; an existing object or a failed probe skips it.
        EXPECT_EQ(absent, c.before == Nothing && c.firstHeadStatus == 0 ? 1 : 0);
        if (put) {
            // With this header the store itself refuses to overwrite, which closes the gap between
            // the HEAD and the PUT.
            EXPECT_EQ(put->header("if-none-match"), "*");
            EXPECT_EQ(put->header("x-amz-meta-zulva-sha256"), sha.toLatin1());
            EXPECT_EQ(put->header("x-amz-meta-zulva-size"), "70000");
            // The signature covers the real digest of the body, so a store that checks it notices
            // a body changed on the way.
            EXPECT_EQ(put->header("x-amz-content-sha256"), sha.toLatin1());
        }
        if (c.kind == 0) {
            EXPECT_EQ(o.verifiedSha256, sha);
            // The ETag is kept with its quotes, as the store sent it; here it is the MD5 of the
            // content.
            EXPECT_EQ(o.remoteEtag.toLatin1(),
                      QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().prepend('"').append('"'));
            // Holds for all successful rows, including those in which our own PUT was not needed
            // or was refused.
            EXPECT_EQ(server.objects.value(QStringLiteral("dir/plain.bin")).data, data);
        }
    }
}

// Follows one upload from creation to completion, then lists and aborts a second. The id from the
// creation and the ETags from the parts have to be carried into the later requests.
TEST_F(S3Operations, MultipartRequests)
{
    // S3 demands at least 5 MiB for each part but the last, so 5242880 and 1000 bytes form a valid
    // pair; the total of 5243880 is what the size metadata must show.
    const QByteArray one(5 * 1024 * 1024, '1');
    const QByteArray two(1000, '2');
    S3Response created =
        createMultipartUpload(context(), QStringLiteral("m/obj"), hexSha(one + two), one.size() + 1000);
    ASSERT_EQ(created.httpStatus, 200);
    QString id;
    QXmlStreamReader xml(created.body);
    // readNextStartElement also gives false at a closing tag, so atEnd decides when to stop.
    // Broken XML ends the loop too, because the reader then counts as being at its end.
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (xml.name() == QLatin1String("UploadId"))
            id = xml.readElementText();
    }
    ASSERT_FALSE(id.isEmpty());
    qint64 paced = 0;
    // Adds up what the pacing function is asked for; a default outcome grants the read. The sum
    // must equal the part's size, so no byte is sent unpaced or counted twice.
    const S3Response p1 = uploadPart(context(), QStringLiteral("m/obj"), id, 1, one, [&](qint64 n) {
        paced += n;
        return ObjectStorageOutcome();
    });
    const S3Response p2 = uploadPart(context(), QStringLiteral("m/obj"), id, 2, two, nullptr);
    ASSERT_EQ(p1.httpStatus, 200);
    ASSERT_EQ(p2.httpStatus, 200);
    EXPECT_EQ(paced, one.size());
    // The two spellings of the header name show that the lookup ignores case.
    const S3Response done = completeMultipartUpload(context(), QStringLiteral("m/obj"), id,
                                                    {{1, QString::fromLatin1(s3ResponseHeader(p1, "ETag"))},
                                                     {2, QString::fromLatin1(s3ResponseHeader(p2, "etag"))}});
    ASSERT_EQ(done.httpStatus, 200) << done.errorCode.toStdString();
    EXPECT_EQ(server.objects.value(QStringLiteral("m/obj")).data, one + two);
    EXPECT_EQ(server.objects.value(QStringLiteral("m/obj")).meta.value("x-amz-meta-zulva-size"), "5243880");
    // The quotes belong to the ETag and have to be escaped inside the XML.
    EXPECT_TRUE(server.requests.last().body.startsWith(
        "<?xml version=\"1.0\" "
        "encoding=\"UTF-8\"?><CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;"))
        << server.requests.last().body.toStdString();

    // This upload is left open, so the listing has something to find.
    created = createMultipartUpload(context(), QStringLiteral("m/obj2"), hexSha(two), 1000);
    const S3Response listed = listMultipartUploads(context(), QStringLiteral("m/obj2"));
    QStringList ids;
    bool truncated = true;
    ASSERT_TRUE(parseMultipartUploadListing(listed.body, QStringLiteral("m/obj2"), &ids, &truncated));
    ASSERT_EQ(ids.size(), 1);
    // The parameters leave sorted by name and the slash as %2F, the form that the signature is
    // computed over.
    EXPECT_EQ(server.requests.last().query, "max-uploads=1000&prefix=m%2Fobj2&uploads=");
    EXPECT_EQ(abortMultipartUpload(context(), QStringLiteral("m/obj2"), ids.first()).httpStatus, 204);
    // The second abort finds no such upload, which proves that the first one removed it.
    const S3Response again = abortMultipartUpload(context(), QStringLiteral("m/obj2"), ids.first());
    EXPECT_EQ(again.errorCode, QStringLiteral("NoSuchUpload"));
}

}  // namespace

namespace
{

// Every request of the operations, as the store received it, checked by an independent signer written in Python
// from the published algorithm: keys and query values that need encoding, a session token, bodies of each kind.
TEST_F(S3Operations, ReceivedRequestsVerifyUnderAnIndependentSigner)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "python3 not found";
    ObjectStorageRequestContext c = context();
    c.target.bucket = QStringLiteral("bkt.with-dots");
    // Mixes characters that are easy to encode wrongly: non-ASCII letters as UTF-8 bytes, a blank
    // and a plus that must stay distinct, an asterisk that needs encoding, and a tilde that must
    // be left alone.
    const QString odd = QString::fromUtf8("dir/ünï cødé+plus=eq&amp;~tilde*star.txt");
    // No handler is set, so the store answers by itself. This result is ignored, because the test
    // is about the requests as received.
    headObject(c, odd);
    const QByteArray small(70000, 's');
    const QString path = writeFile(dir, QStringLiteral("small.bin"), small);
    EXPECT_EQ(putObjectOnce(c, path, odd, small.size(), hexSha(small), nullptr, nullptr, nullptr, nullptr).kind, 0);
    const QByteArray part(5 * 1024 * 1024, 'p');
    const S3Response created = createMultipartUpload(c, QStringLiteral("m p/obj"), hexSha(part), part.size());
    QString id;
    QXmlStreamReader xml(created.body);
    while (xml.readNextStartElement() || !xml.atEnd()) {
        if (xml.name() == QLatin1String("UploadId"))
            id = xml.readElementText();
    }
    ASSERT_FALSE(id.isEmpty());
    const S3Response p1 = uploadPart(c, QStringLiteral("m p/obj"), id, 1, part, nullptr);
    EXPECT_EQ(completeMultipartUpload(c, QStringLiteral("m p/obj"), id,
                                      {{1, QString::fromLatin1(s3ResponseHeader(p1, "etag"))}})
                  .httpStatus,
              200);
    listMultipartUploads(c, QStringLiteral("a b/~c+d"));
    // Such an upload does not exist; what counts is an id whose slash, plus and equals sign have
    // to be encoded in the query.
    abortMultipartUpload(c, QStringLiteral("m p/obj"), QStringLiteral("id/with+signs="));
    // Set after the other calls, so the run covers requests signed both without and with a session
    // token.
    c.sessionToken = "FQoGZXIvYXdzE//token+with/slashes==";
    // An empty key addresses the bucket itself. The parameters are not in sorted order and the
    // header value has inner runs of blanks, both of which have to be brought into canonical form
    // before signing.
    buildS3SignedRequest(c, "GET", QString(),
                         {{"list-type", "2"}, {"prefix", "a/b c"}, {"continuation-token", "x+y= z"}, {"empty", ""}},
                         {{"x-amz-meta-note", "  spaced \t  value  "}}, nullptr, sha256Bytes({}), -1);

    QJsonArray requests;
    for (const FakeS3Request& r : server.requests) {
        QJsonArray headers;
        for (const auto& h : r.rawHeaders)
            headers.append(QJsonArray{QString::fromLatin1(h.first), QString::fromUtf8(h.second)});
        // The body travels as base64, because raw bytes would not survive in JSON text.
        requests.append(QJsonObject{{QStringLiteral("method"), QString::fromLatin1(r.method)},
                                    {QStringLiteral("path"), QString::fromLatin1(r.path)},
                                    {QStringLiteral("query"), QString::fromLatin1(r.query)},
                                    {QStringLiteral("headers"), headers},
                                    {QStringLiteral("body"), QString::fromLatin1(r.body.toBase64())}});
    }
    // One HEAD, five requests for the single upload (HEAD, PUT, HEAD and two ranges for 70000
    // bytes), three for the multipart upload, then a listing, an abort and the last GET make 12.
    // Fewer would mean that something went unchecked.
    ASSERT_GE(requests.size(), 12);
    QProcess oracle;
    oracle.start(python, {QStringLiteral(ZULVAS_SOURCE_DIR "/tests/support/sigv4_oracle.py")});
    ASSERT_TRUE(oracle.waitForStarted(10000));
    oracle.write(QJsonDocument(QJsonObject{{QStringLiteral("secret"), QString::fromLatin1(c.secretAccessKey)},
                                           {QStringLiteral("requests"), requests}})
                     .toJson(QJsonDocument::Compact));
    // Ends the script's input, so a script that reads to the end can start work.
    oracle.closeWriteChannel();
    ASSERT_TRUE(oracle.waitForFinished(60000));
    // One line per request, in the order sent. Trimming removes the final line break, which would
    // otherwise add an empty verdict.
    const QList<QByteArray> verdicts = oracle.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(verdicts.size(), requests.size()) << oracle.readAllStandardError().toStdString();
    for (int i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i].toStdString(), "ok")
            << server.requests[i].method.toStdString() << " " << server.requests[i].path.toStdString() << "?"
            << server.requests[i].query.toStdString();
}

// The npm S3 server, which checks every signature, over HTTPS with the fixture's certificate.
TEST_F(S3Operations, RealServerAcceptsOurSignatures)
{
    const QString modules = QStringLiteral(ZULVAS_SOURCE_DIR "/node_modules");
    if (!QFile::exists(modules + QStringLiteral("/@20minutes/s3rver")))
        GTEST_SKIP() << "npm S3 server not installed (scripts/install-deps.sh installs it)";
    const QString certPath = writeFile(dir, QStringLiteral("site.pem"), site.certPem);
    const QString keyPath = writeFile(dir, QStringLiteral("site.key"), site.keyPem);
    QDir().mkpath(dir.filePath(QStringLiteral("s3data")));
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), modules);
    node.setProcessEnvironment(env);
    node.start(QStringLiteral("node"), {QStringLiteral(ZULVAS_SOURCE_DIR "/tests/support/s3rver/run-s3rver.js"),
                                        dir.filePath(QStringLiteral("s3data")), certPath, keyPath});
    ASSERT_TRUE(node.waitForStarted(10000));
    QByteArray out;
    // The line may arrive in pieces, so output is gathered up to the first line break. The loop
    // also ends when nothing comes for 20 s or the process exits, and the check below then reports
    // what it printed.
    while (!out.contains('\n') && node.waitForReadyRead(20000))
        out += node.readAllStandardOutput();
    ASSERT_TRUE(out.startsWith("listening ")) << out.toStdString() << node.readAllStandardError().toStdString();
    // "listening " has 10 characters; what follows is the port the server is using.
    const quint16 port = out.mid(10).trimmed().toUShort();
    ObjectStorageRequestContext c = context();
    // The npm server reads any other host name as a bucket (CNAME addressing).
    c.target.endpointOrigin = QStringLiteral("https://localhost:%1").arg(port);
    c.accessKeyId = "S3RVER";
    c.secretAccessKey = "S3RVER";

    // A 404 is the good answer here: with a bad signature the server would say 403, as the end of
    // this test shows. The second key repeats this for a path that needs encoding.
    EXPECT_EQ(headObject(c, QStringLiteral("absent")).httpStatus, 404);
    EXPECT_EQ(headObject(c, QStringLiteral("a b")).httpStatus, 404);
    const QByteArray data(100000, 'r');
    const QString path = writeFile(dir, QStringLiteral("plain.bin"), data);
    const ObjectStorageOutcome single = putObjectOnce(c, path, QStringLiteral("in/a b.bin"), data.size(), hexSha(data),
                                                      nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(single.kind, 0) << single.errorCode.toStdString();
    EXPECT_EQ(single.verifiedSha256, hexSha(data));
    const S3Response head = headObject(c, QStringLiteral("in/a b.bin"));
    EXPECT_EQ(s3ResponseHeader(head, "x-amz-meta-zulva-size"), "100000");

    // A multipart exchange: every request carries a query ("uploads=", "partNumber=&uploadId=") and the completion
    // an XML body, all checked against our signatures. The first part is the smallest S3 accepts.
    QByteArray multi(5 * 1048576 + 4321, Qt::Uninitialized);
    // The term i * 31 repeats every 256 bytes; adding i / 4093 shifts the pattern as it goes, so
    // misplaced pieces are likely to change the digest.
    for (qint64 i = 0; i < multi.size(); ++i)
        multi[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    const QString multiKey = QStringLiteral("in/multi part~1.bin");
    const S3Response created = createMultipartUpload(c, multiKey, hexSha(multi), multi.size());
    ASSERT_EQ(created.httpStatus, 200) << created.body.toStdString();
    // "<UploadId>" has 10 characters, hence the offsets in the slice below. A missing tag gives
    // -1, which the check catches before the slice is taken.
    const int idAt = created.body.indexOf("<UploadId>");
    const int idEnd = created.body.indexOf("</UploadId>");
    ASSERT_GT(idAt, 0);
    const QString uploadId = QString::fromUtf8(created.body.mid(idAt + 10, idEnd - idAt - 10));
    ASSERT_FALSE(uploadId.isEmpty());
    QList<QPair<int, QString>> etags;
    // Part 1 takes the bytes from 0 to 5242879 and part 2 the 4321 after them, so together they
    // cover the content without gap or overlap.
    for (const auto& [number, from, length] :
         {std::tuple<int, qint64, qint64>{1, 0, 5 * 1048576}, std::tuple<int, qint64, qint64>{2, 5 * 1048576, 4321}}) {
        const S3Response part = uploadPart(c, multiKey, uploadId, number, multi.mid(from, length), nullptr);
        ASSERT_EQ(part.httpStatus, 200) << number << part.body.toStdString();
        etags.append({number, QString::fromLatin1(s3ResponseHeader(part, "etag"))});
        // An ETag of two characters would be just its quotes.
        ASSERT_GT(etags.last().second.size(), 2);
    }
    const S3Response completed = completeMultipartUpload(c, multiKey, uploadId, etags);
    ASSERT_EQ(completed.httpStatus, 200) << completed.body.toStdString();
    const S3Response multiHead = headObject(c, multiKey);
    // The digest and size were sent when the upload was created; the finished object has to carry
    // them, since later HEAD checks rely on this metadata.
    EXPECT_EQ(s3ResponseHeader(multiHead, "x-amz-meta-zulva-sha256"), hexSha(multi).toLatin1());
    EXPECT_EQ(s3ResponseHeader(multiHead, "x-amz-meta-zulva-size"), QByteArray::number(multi.size()));
    // 5247201 bytes make 80 full ranges of 65536 and a last one of 4321, so this also puts 81
    // signed range requests before a real server.
    const ObjectStorageOutcome readBack =
        verifyRemoteObject(c, multiKey, multi.size(), hexSha(multi), QStringLiteral("mismatch"), nullptr, nullptr);
    EXPECT_EQ(readBack.kind, 0) << readBack.errorCode.toStdString();

    // The counter-check: if the server took this key as well, the successes above would say
    // nothing about our signatures.
    c.secretAccessKey = "wrong";
    const S3Response refused = headObject(c, QStringLiteral("in/a b.bin"));
    EXPECT_EQ(refused.httpStatus, 403);
    // An answer to HEAD has no body and so no error code; the status alone has to lead to the
    // credentials code.
    EXPECT_EQ(classifyS3Error(refused), QStringLiteral("object_storage_credentials_or_permission_denied"));
    const S3Response refusedCreate = createMultipartUpload(c, multiKey, hexSha(multi), multi.size());
    EXPECT_EQ(refusedCreate.httpStatus, 403) << refusedCreate.body.toStdString();
    // Asks the server to stop and waits at most 5 s. If the test ends earlier, the QProcess
    // destructor kills the process instead.
    node.terminate();
    node.waitForFinished(5000);
}

}  // namespace

}  // namespace s3_transport_test
