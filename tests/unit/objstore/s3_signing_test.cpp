// Request signing: the canonical request, the signature, and the Host and URL the request is sent with.
#include "objstore/vyrn_s3_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

namespace
{

// A fixed time makes the signatures repeatable. Its UTC date appears in the credential scope as
// 20250102.
const QDateTime kSigningTime(QDate(2025, 1, 2), QTime(3, 4, 5), QTimeZone::utc());

// Gives a complete, valid context; the tests then change just the fields they are about.
ObjectStorageRequestContext signingContext()
{
    ObjectStorageRequestContext context;
    context.target.endpointOrigin = QStringLiteral("https://s3.example.test:9000");
    context.target.bucket = QStringLiteral("bkt");
    context.target.region = QStringLiteral("us-east-1");
    context.accessKeyId = "AKIDEXAMPLE";
    context.secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    // The connection goes to this address, while the Host header and the peer name keep the name
    // from the endpoint.
    context.pinnedAddress = QStringLiteral("203.0.113.7");
    return context;
}

TEST(S3Signing, WorkedPutVector)
{
    const QByteArray hello = "hello";
    // Three headers come from the caller. The signed list below has seven, because the signer adds
    // content-length, host, x-amz-content-sha256 and x-amz-date.
    const S3HeaderMap headers{
        {"if-none-match", "*"},
        {"x-amz-meta-zulva-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
        {"x-amz-meta-zulva-size", "5"}};
    // The signer gets the body's length and digest, not the body itself, so the caller must make
    // sure that both describe what is sent.
    const S3SignedRequest r = signS3Request(signingContext(), "PUT", QStringLiteral("a b/c.txt"), {}, headers,
                                            hello.size(), sha256Bytes(hello), kSigningTime);
    ASSERT_TRUE(r.errorCode.isEmpty()) << r.errorCode.toStdString();
    EXPECT_EQ(r.canonicalUri, "/bkt/a%20b/c.txt");
    // Signature Version 4 wants the header names in lower case, sorted and joined by semicolons. A
    // different order would give a different signature.
    EXPECT_EQ(r.signedHeaders, "content-length;host;if-none-match;x-amz-content-sha256;x-amz-date;"
                               "x-amz-meta-zulva-sha256;x-amz-meta-zulva-size");
    EXPECT_EQ(r.hostValue, "s3.example.test:9000");
    EXPECT_EQ(r.peerName, QStringLiteral("s3.example.test"));
    EXPECT_EQ(r.url, QStringLiteral("https://203.0.113.7:9000/bkt/a%20b/c.txt"));
    // The canonical request is checked by its own digest, apart from the signature. If this passes
    // and the next check fails, the fault lies in the later steps: the string to sign, the key or
    // the header text.
    EXPECT_EQ(sha256Bytes(r.canonicalRequest).toHex(),
              "f193cf2fcf00ca2193dca61bf01e96e9f2ba0b0ab306d25bdb8c1be1ed8c73d4");
    EXPECT_EQ(r.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250102/us-east-1/s3/aws4_request, SignedHeaders=" +
                  r.signedHeaders + ", Signature=cb664a18b4fa98aaa88a2c045c03f5ebd9484636fd4cac4b14901a75aa09d9aa");
}

// Each case gives one request and the expected URL, Host, query and header text, so the address
// connected to and the name signed can be compared side by side.
TEST(S3Signing, AddressingAndCanonicalForm)
{
    const struct {
        const char* name;
        const char* origin;
        const char* pinned;
        const char* bucket;
        const char* key;
        S3QueryItems query;
        S3HeaderMap headers;
        QByteArray token;
        const char* url;
        const char* host;
        const char* canonicalQuery;
        // An empty string checks nothing here, since every byte array contains the empty one.
        const char* headerLine;  // must appear in the canonical request
        const char* absent;      // must not appear in the signed header list
    } cases[] = {
        {"default port left out",
         "https://s3.example.test:443",
         "203.0.113.7",
         "bkt",
         "k",
         {},
         {},
         {},
         "https://203.0.113.7/bkt/k",
         "s3.example.test",
         "",
         "host:s3.example.test\n",
         ""},
        {"IPv6 in brackets in the URL only",
         "https://S3.Example.Test:9000",
         "2001:db8::5",
         "bkt",
         "k",
         {},
         {},
         {},
         "https://[2001:db8::5]:9000/bkt/k",
         "s3.example.test:9000",
         "",
         "host:s3.example.test:9000\n",
         ""},
        {"query sorted, empty value kept",
         "https://s3.example.test",
         "203.0.113.7",
         "bkt",
         "",
         {{"uploads", ""}, {"prefix", "x"}},
         {},
         {},
         "https://203.0.113.7/bkt/?prefix=x&uploads=",
         "s3.example.test",
         "prefix=x&uploads=",
         "",
         ""},
        {"slash encoded in bucket and query, tilde kept",
         "https://s3.example.test",
         "203.0.113.7",
         "b/k",
         "~a/b",
         {{"prefix", "d/e~"}},
         {},
         {},
         "https://203.0.113.7/b%2Fk/~a/b?prefix=d%2Fe~",
         "s3.example.test",
         "prefix=d%2Fe~",
         "",
         ""},
        {"header value trimmed and runs folded",
         "https://s3.example.test",
         "203.0.113.7",
         "bkt",
         "k",
         {},
         {{"X-Custom", " a  \t b "}},
         {},
         "https://203.0.113.7/bkt/k",
         "s3.example.test",
         "",
         "x-custom:a b\n",
         ""},
        {"no token, no token header",
         "https://s3.example.test",
         "203.0.113.7",
         "bkt",
         "k",
         {},
         {},
         {},
         "https://203.0.113.7/bkt/k",
         "s3.example.test",
         "",
         "content-length:0\n",
         "x-amz-security-token"},
        {"token signed",
         "https://s3.example.test",
         "203.0.113.7",
         "bkt",
         "k",
         {},
         {},
         "tok",
         "https://203.0.113.7/bkt/k",
         "s3.example.test",
         "",
         "x-amz-security-token:tok\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectStorageRequestContext context = signingContext();
        context.target.endpointOrigin = QString::fromUtf8(c.origin);
        context.pinnedAddress = QString::fromUtf8(c.pinned);
        context.target.bucket = QString::fromUtf8(c.bucket);
        context.sessionToken = c.token;
        // The body is empty, so the length is 0 and the digest is that of no bytes; the signer
        // still signs content-length:0.
        const S3SignedRequest r = signS3Request(context, "GET", QString::fromUtf8(c.key), c.query, c.headers, 0,
                                                sha256Bytes({}), kSigningTime);
        ASSERT_TRUE(r.errorCode.isEmpty()) << r.errorCode.toStdString();
        // The URL uses the encoded path and query that were signed. {uploads, ""} and {prefix, x}
        // become ?prefix=x&uploads=, sorted by name and with the "=" kept after the empty value.
        EXPECT_EQ(r.url, QString::fromUtf8(c.url));
        // Port 443 is the https default and is dropped, while 9000 stays. "S3.Example.Test" comes
        // out in lower case.
        EXPECT_EQ(r.hostValue, QByteArray(c.host));
        EXPECT_EQ(r.canonicalQuery, QByteArray(c.canonicalQuery));
        EXPECT_TRUE(r.canonicalRequest.contains(c.headerLine)) << r.canonicalRequest.toStdString();
        // An empty string means the case has no header to rule out. Without this test the
        // substring check would match and fail.
        if (*c.absent) {
            EXPECT_FALSE(r.signedHeaders.contains(c.absent));
            EXPECT_FALSE(r.sentHeaders.contains(c.absent));
        }
        EXPECT_EQ(r.sentHeaders.value("host"), QByteArray(c.host));
        EXPECT_TRUE(r.signedHeaders.contains("content-length;host;"));
    }
}

// Bad input comes back as an error code in the result, without an authorization that could be sent
// by mistake.
TEST(S3Signing, RefusedBeforeAnyRequest)
{
    const struct {
        const char* origin;
        // Must be a literal IP address. A host name is refused, even the endpoint's own, because
        // it would have to be resolved again when connecting.
        const char* pinned;
        qint64 length;
        const char* code;
    } cases[] = {
        {"https://s3.example.test", "s3.example.test", 0, "PinnedEndpointInvalid"},
        {"https://s3.example.test", "", 0, "PinnedEndpointInvalid"},
        {"https://", "203.0.113.7", 0, "PinnedEndpointInvalid"},
        {"not a url at all", "203.0.113.7", 0, "PinnedEndpointInvalid"},
        {"https://s3.example.test", "203.0.113.7", -1, "RequestBodySizeInvalid"},
    };
    for (const auto& c : cases) {
        // The std::string in the middle is needed because two C strings cannot be joined with +.
        SCOPED_TRACE(c.origin + std::string(" ") + c.pinned);
        ObjectStorageRequestContext context = signingContext();
        context.target.endpointOrigin = QString::fromUtf8(c.origin);
        context.pinnedAddress = QString::fromUtf8(c.pinned);
        const S3SignedRequest r =
            signS3Request(context, "GET", QStringLiteral("k"), {}, {}, c.length, sha256Bytes({}), kSigningTime);
        EXPECT_EQ(r.errorCode, QString::fromUtf8(c.code));
        EXPECT_TRUE(r.authorization.isEmpty());
    }
}

// The second argument says whether a slash is kept, as in an object key, or encoded, as in a
// bucket name or query value.
TEST(S3Signing, UriEncodingByByte)
{
    EXPECT_EQ(s3UriEncode("AZaz09-._~", false), "AZaz09-._~");
    EXPECT_EQ(s3UriEncode("a/b", true), "a/b");
    EXPECT_EQ(s3UriEncode("a/b", false), "a%2Fb");
    // A percent sign is encoded like any other reserved byte, so encoding a text twice changes it
    // again: "%" becomes "%25", then "%2525".
    EXPECT_EQ(s3UriEncode("a b+c=d&e%", true), "a%20b%2Bc%3Dd%26e%25");
    // Bytes are encoded one by one with upper-case hex digits. C3 A4 is a single letter in UTF-8
    // but gives two escapes, and 7F is ASCII but still not left as it is.
    EXPECT_EQ(s3UriEncode(QByteArray("\x7f\xc3\xa4", 3), true), "%7F%C3%A4");
}

}  // namespace
