// The adapters between the HTTP layer's request and response and the neutral values: what a handler's
// request turns into (cookies, peer, TLS identity, proxy headers), and how a neutral reply is sent.
#include "gateway/vyrn_drogon_adapters.h"

#include <gtest/gtest.h>

namespace {

// Builds the request used by the tests that need only one set of values: method, path, query, body
// and TLS identity are fixed, and a case varies just the headers and the peer. The default peer is
// loopback, and the client address tests depend on that, because X-Real-IP is ignored for a peer
// such as 192.0.2.7.
zhttp::HttpRequest makeRequest(zhttp::HttpHeaderList headers, const QString& peer = QStringLiteral("127.0.0.1"))
{
    zhttp::HttpRequest::Parts parts;
    // Given in lower case while the tests expect "POST", so an adapter that passed the method
    // through unchanged would fail.
    parts.method = "post";
    parts.path = "/api/v2/files/search";
    // The repeated key and the bare plus sign are there for the JSON reader: a must come out as
    // "1", the first value, and b as "+x", with the plus not turned into a space.
    parts.query = "a=1&a=2&b=+x";
    parts.headers = std::move(headers);
    // Blank but not empty: the JSON reader must treat two spaces as no body and fall back to the
    // query without reporting an error.
    parts.body = "  ";
    parts.peerAddress = peer;
    parts.tls = true;
    parts.peerFingerprint = QStringLiteral("AA:BB:CC");
    return zhttp::HttpRequest(std::move(parts));
}

TEST(Adapters, RequestValuesComeFromTheLayersRequest)
{
    // Two Cookie lines in different case, and padding around the address and the subject: the
    // expected values further down are joined and trimmed.
    const zhttp::HttpRequest request = makeRequest({
        {"Cookie", "a=1"},
        {"x-original-method", "get"},
        {"X-Real-IP", " 10.0.0.5 "},
        {"X-Vyr-Request-Identity", "req-1"},
        {"cookie", "b=2"},
        {"X-Vyr-Node-Client-Subject", " CN=peer "},
    });

    const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(request);
    EXPECT_EQ(meta.path, QStringLiteral("/api/v2/files/search"));
    EXPECT_EQ(meta.method, QStringLiteral("POST")) << "an API path takes no original method from a header";
    EXPECT_EQ(meta.clientIp, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(meta.requestIdentity, QStringLiteral("req-1"));

    // Unlike the meta above, the neutral request does carry x-original-method, upper-cased and in
    // a field of its own, while method stays the one the request was sent with.
    const VyrnHttpRequest neutral = vyrnDrogonHttpRequest(request);
    EXPECT_EQ(neutral.method, QStringLiteral("POST"));
    EXPECT_EQ(neutral.originalMethod, QStringLiteral("GET"));
    EXPECT_EQ(neutral.header("Cookie"), request.cookieHeader()) << "every Cookie line, as the layer joins them";
    EXPECT_TRUE(neutral.header("Cookie").contains("a=1") && neutral.header("Cookie").contains("b=2"));

    // The fingerprint comes from the TLS connection, since no fingerprint header is sent here; the
    // subject comes from the proxy's header.
    const VyrnNodeClientIdentity node = vyrnDrogonNodeClientIdentity(request);
    EXPECT_EQ(node.tlsPeerFingerprint, QStringLiteral("AA:BB:CC"));
    EXPECT_EQ(node.subject, QStringLiteral("CN=peer"));

    QString err;
    const QJsonObject body = vyrnDrogonRequestJson(request, &err);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(body, (QJsonObject{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("+x")}}));

    // X-Real-IP counts only from the front proxy on loopback.
    EXPECT_EQ(vyrnDrogonClientIp(makeRequest({{"X-Real-IP", "10.0.0.5"}}, QStringLiteral("192.0.2.7"))),
              QStringLiteral("192.0.2.7"));
}

// Each reader takes only the headers it needs from the layer's request; what it answers must be what it answers
// for the whole request, for requests that hold the headers it reads in other cases, twice, empty, or not at all.
TEST(Adapters, ReadersOfPartOfTheRequestAnswerAsForTheWholeRequest)
{
    // Peer and body vary along with the headers, because the client address depends on the peer
    // and the JSON readers on the body.
    struct Case {
        const char* name;
        QByteArray path;
        zhttp::HttpHeaderList headers;
        QString peer;
        QByteArray body;
    };
    const Case cases[] = {
        {"bare API request", "/api/v2/files/search", {}, QStringLiteral("192.0.2.7"), ""},
        {"front proxy sub-request",
         "/internal/nginx/v1/auth/file-channel",
         {{"x-original-method", "get"},
          {"X-Original-URI", "/files/a?b=c"},
          {"authorization", "Bearer abc"},
          {"Authorization", "Bearer second"},
          {"X-REAL-IP", " 10.0.0.5 "},
          {"X-Vyr-Request-Identity", " req-9 "}},
         QStringLiteral("127.0.0.1"),
         R"({"a":1})"},
        {"mapped loopback peer, empty forwarded address",
         "/api/v2/x",
         {{"X-Real-IP", ""}, {"X-Real-IP", "10.0.0.6"}, {"Cookie", "a=1"}, {"cookie", "b=2"}},
         QStringLiteral("::ffff:127.0.0.1"),
         "not json"},
        {"node request",
         "/api/v2/internal/xfer/ack",
         {{"X-Vyr-Node-Client-Subject", " CN=node-a "},
          {"x-vyr-node-client-verify", "SUCCESS"},
          {"X-Vyr-Node-Client-Fingerprint", " AA:BB "},
          {"X-Vyr-Node-Client-Fingerprint", "CC:DD"},
          {"X-Vyr-Node-Client-Certificate", "%2D%2D%2D"},
          {"X-Real-IP", "198.51.100.1"}},
         QStringLiteral("127.0.0.2"),
         R"({"taskId":"T1"})"},
    };
    // Each reader is run twice, once on the layer's request and once on the full neutral input,
    // and the two answers are compared. No expected value is written down, so a new case needs
    // only a new row.
    for (const Case& c : cases) {
        // Built anew in each round, because the parts are moved into the request.
        zhttp::HttpRequest::Parts parts;
        parts.method = "post";
        parts.path = c.path;
        parts.query = "q=1";
        parts.headers = c.headers;
        parts.body = c.body;
        parts.peerAddress = c.peer;
        // The same connection identity for every row, so the node request has a TLS fingerprint
        // beside the ones in its headers and the two must stay in their own fields.
        parts.tls = true;
        parts.peerFingerprint = QStringLiteral("AA:BB:CC");
        const zhttp::HttpRequest request(std::move(parts));
        const VyrnDrogonRequestInput whole = vyrnDrogonRequestInput(request);

        const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(request);
        const VyrnHttpRequestMeta wholeMeta = vyrnDrogonRequestMeta(whole);
        EXPECT_EQ(meta.path, wholeMeta.path) << c.name;
        EXPECT_EQ(meta.method, wholeMeta.method) << c.name;
        EXPECT_EQ(meta.originalUri, wholeMeta.originalUri) << c.name;
        EXPECT_EQ(meta.authorization, wholeMeta.authorization) << c.name;
        EXPECT_EQ(meta.clientIp, wholeMeta.clientIp) << c.name;
        EXPECT_EQ(meta.body, wholeMeta.body) << c.name;
        // Without the header each call makes up its own identity, so two calls cannot agree on the
        // text and only the length can be compared.
        if (request.hasHeader("X-Vyr-Request-Identity"))
            EXPECT_EQ(meta.requestIdentity, wholeMeta.requestIdentity) << c.name;
        else
            EXPECT_EQ(meta.requestIdentity.size(), wholeMeta.requestIdentity.size()) << c.name << ": a fresh identity";

        const VyrnNodeClientIdentity node = vyrnDrogonNodeClientIdentity(request);
        const VyrnNodeClientIdentity wholeNode = vyrnDrogonNodeClientIdentity(whole);
        EXPECT_EQ(node.subject, wholeNode.subject) << c.name;
        EXPECT_EQ(node.verify, wholeNode.verify) << c.name;
        EXPECT_EQ(node.fingerprint, wholeNode.fingerprint) << c.name;
        EXPECT_EQ(node.tlsPeerFingerprint, wholeNode.tlsPeerFingerprint) << c.name;
        EXPECT_EQ(node.peerAddress, wholeNode.peerAddress) << c.name;
        EXPECT_EQ(node.certificate, wholeNode.certificate) << c.name;

        EXPECT_EQ(vyrnDrogonClientIp(request), vyrnDrogonClientIp(whole)) << c.name;
        // Separate error strings, so the error texts are compared as well as the parsed values;
        // the rows with an empty body and with "not json" are the ones where a required body
        // cannot be parsed.
        QString err, wholeErr;
        EXPECT_EQ(vyrnDrogonParseRequiredJsonBody(request, &err), vyrnDrogonParseRequiredJsonBody(whole, &wholeErr))
            << c.name;
        EXPECT_EQ(err, wholeErr) << c.name;
        EXPECT_EQ(vyrnDrogonParseJsonBodyLenient(request), vyrnDrogonParseJsonBodyLenient(whole)) << c.name;
        EXPECT_EQ(vyrnDrogonRequestJson(request, &err), vyrnDrogonRequestJson(whole, &wholeErr)) << c.name;
        EXPECT_EQ(err, wholeErr) << c.name;
    }
}

TEST(Adapters, NeutralReplyKeepsStatusBodyAndHeadersWithOneContentType)
{
    // The content type is given twice, as the reply's field and as a header. The field must win
    // and the header must disappear from the list, or the client could get two Content-Type lines.
    // The status 599 must pass through unchanged.
    VyrnHttpResponse typed;
    typed.status = 599;
    typed.contentType = QStringLiteral("text/html; charset=utf-8");
    typed.body = "<p>x</p>";
    typed.headers.insert("Content-Type", "application/json");
    typed.headers.insert("X-Vyr-Error", "file_not_ready");
    const zhttp::HttpResponse a = vyrnDrogonToResponse(typed);
    EXPECT_EQ(a.status(), 599);
    EXPECT_EQ(a.contentType(), QByteArray("text/html; charset=utf-8"));
    EXPECT_EQ(a.body(), QByteArray("<p>x</p>"));
    EXPECT_TRUE(a.header("Content-Type").isEmpty()) << "the reply's own content type wins";
    EXPECT_EQ(a.header("X-Vyr-Error"), QByteArray("file_not_ready"));

    // The opposite case: the field is left unset, so the header is kept in the list and
    // contentType() stays empty. It is inserted in lower case and read back as "Content-Type", so
    // the lookup must not depend on case.
    VyrnHttpResponse headerOnly;
    headerOnly.status = 204;
    headerOnly.headers.insert("content-type", "application/json");
    const zhttp::HttpResponse b = vyrnDrogonToResponse(headerOnly);
    EXPECT_EQ(b.status(), 204);
    EXPECT_TRUE(b.contentType().isEmpty());
    EXPECT_EQ(b.header("Content-Type"), QByteArray("application/json")) << "kept when the reply names no type";
}

}  // namespace
