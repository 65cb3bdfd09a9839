// Request metadata, client address, request identity, the neutral request and the JSON body readers.
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_request.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// The method is given in lower case on purpose: tests that expect "POST" thereby also check that
// it is upper-cased. With no headers passed, the request carries none.
VyrnDrogonRequestInput requestFrom(const QString& peer, QList<QPair<QByteArray, QByteArray>> headers = {}) {
    VyrnDrogonRequestInput request;
    request.method = QStringLiteral("post");
    request.path = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
    request.peerAddress = peer;
    request.headers = std::move(headers);
    return request;
}

// One row of the address table: the connecting peer, the X-Real-IP value it sends and the address
// that must come out.
struct ClientIpCase {
    const char* peer;
    const char* realIp; // nullptr: header absent
    const char* expected;
};

TEST(RequestClientIp, TrustsXRealIpOnlyFromTheLocalProxy) {
    const ClientIpCase cases[] = {
        {"127.0.0.1", "  10.1.2.3 ", "10.1.2.3"},
        {"::1", "10.1.2.3", "10.1.2.3"},
        {"::ffff:127.0.0.1", "10.1.2.3", "10.1.2.3"},   // dual-stack listener view of the proxy
        {"127.0.0.1", "2001:DB8:0:0::1", "2001:db8::1"}, // normalised text form
        {"127.0.0.1", "not-an-address", "127.0.0.1"},
        {"127.0.0.1", "10.1.2.3, 10.9.9.9", "127.0.0.1"},
        {"127.0.0.1", nullptr, "127.0.0.1"},
        {"127.0.0.2", "10.1.2.3", "127.0.0.2"},
        {"192.168.7.9", "10.1.2.3", "192.168.7.9"},
        {"::ffff:192.168.7.9", nullptr, "192.168.7.9"},
        {"2001:db8::5", "10.1.2.3", "2001:db8::5"},
        {"", "10.1.2.3", "unknown"},
    };
    for (const ClientIpCase& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + (c.realIp ? c.realIp : "(none)"));
        QList<QPair<QByteArray, QByteArray>> headers{{"X-Forwarded-For", "172.16.0.1"}};
        if (c.realIp)
            headers.emplaceBack("x-real-ip", c.realIp);
        const VyrnDrogonRequestInput request = requestFrom(QString::fromLatin1(c.peer), headers);
        // The direct lookup, the request metadata and the neutral request must agree, since code
        // that works from any one of them would otherwise see a different client.
        EXPECT_EQ(vyrnDrogonClientIp(request), QString::fromLatin1(c.expected));
        EXPECT_EQ(vyrnDrogonRequestMeta(request).clientIp, QString::fromLatin1(c.expected));
        EXPECT_EQ(vyrnDrogonHttpRequest(request).clientIp, QString::fromLatin1(c.expected));
    }
}

TEST(RequestIdentity, KeepsUpTo128CharactersElseDrawsALowerCaseUuid) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    // The two values lie on either side of the limit: 128 characters are kept as they are, while
    // 129 are replaced as a whole and not cut down to 128.
    const QByteArray keep128(128, 'r');
    const QByteArray drop129(129, 'r');

    // A null pointer leaves the header out, which is a different case from a header that is
    // present but blank.
    auto identityOf = [](const QByteArray* header) {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (header)
            headers.emplaceBack("X-Vyr-Request-Identity", *header);
        return vyrnDrogonRequestMeta(requestFrom(QStringLiteral("10.0.0.1"), headers)).requestIdentity;
    };
    EXPECT_EQ(identityOf(&keep128), QString::fromLatin1(keep128));
    const QByteArray padded = "  req-1\t";
    // Blanks and tabs around the value are removed: "  req-1\t" becomes "req-1".
    EXPECT_EQ(identityOf(&padded), QStringLiteral("req-1"));

    const QByteArray blank = "   ";
    // Too long, blank and absent all lead to a drawn identity. The cast gives the list one common
    // element type, which a bare nullptr would prevent.
    for (const QByteArray* replaced : {&drop129, &blank, static_cast<const QByteArray*>(nullptr)}) {
        const QString drawn = identityOf(replaced);
        EXPECT_TRUE(uuid.match(drawn).hasMatch()) << drawn.toStdString();
    }
    // Each call without a header draws anew, so two such requests must not share an identity.
    EXPECT_NE(identityOf(nullptr), identityOf(nullptr));
}

TEST(RequestMeta, TakesTheProxysOriginalMethodAndRawHeaders) {
    VyrnDrogonRequestInput request = requestFrom(QStringLiteral("10.0.0.1"),
                                                 {{"X-Original-Method", " put "},
                                                  {"X-Original-URI", " /file-channel/v1/x?y=1"},
                                                  {"authorization", "Bearer abc "}});
    // The original method and URI are read on auth sub-request paths, so the helper's API path
    // would not do for this test.
    request.path = QStringLiteral("/internal/nginx/v1/auth/file-channel");
    request.body = "{\"a\":1}";
    const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(request);
    EXPECT_EQ(meta.path, request.path);
    // The proxy's " put " is trimmed and upper-cased and takes the place of the request's own
    // "post". The URI and the authorization value below keep their blanks.
    EXPECT_EQ(meta.method, QStringLiteral("PUT"));
    EXPECT_EQ(meta.originalUri, QStringLiteral(" /file-channel/v1/x?y=1")); // as received
    EXPECT_EQ(meta.authorization, QByteArray("Bearer abc "));
    EXPECT_EQ(meta.body, request.body);

    // A blank original method counts as absent, so the request's own method comes back as "POST".
    // The new list also drops the URI header, which leaves originalUri empty.
    request.headers = {{"X-Original-Method", "  "}};
    EXPECT_EQ(vyrnDrogonRequestMeta(request).method, QStringLiteral("POST"));
    EXPECT_TRUE(vyrnDrogonRequestMeta(request).originalUri.isEmpty());
}

// Only the proxy's auth sub-requests carry an original request line; on every other path a client could use the
// headers to pick the action and path the access policies judge.
TEST(RequestMeta, OriginalRequestLineIsReadOnlyOnAuthSubRequests) {
    // The rows mark the bounds of the path match. "/internal/nginx/v1/authx" shows that the prefix
    // must end at a slash, and the row starting with "/api/v2/internal" shows that it must stand
    // at the beginning of the path.
    struct Case {
        const char* path;
        bool honoured;
    } cases[] = {
        {"/internal/nginx/v1/auth/file-channel", true},
        {"/internal/nginx/v1/auth/node-transfer", true},
        {"/api/v2/org-access/roles/create", false},
        {"/internal/nginx/v1/events/task-download-complete", false},
        {"/internal/nginx/v1/authx", false},
        {"/api/v2/internal/nginx/v1/auth/file-channel", false},
    };
    for (const Case& c : cases) {
        VyrnDrogonRequestInput request =
            requestFrom(QStringLiteral("127.0.0.1"),
                        {{"X-Original-Method", "GET"}, {"X-Original-URI", "/file-channel/v1/task-upload/x"}});
        request.path = QString::fromLatin1(c.path);
        const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(request);
        // The request itself is a "post" and the header says GET, so the resulting method tells
        // which of the two was used.
        EXPECT_EQ(meta.method, c.honoured ? QStringLiteral("GET") : QStringLiteral("POST")) << c.path;
        EXPECT_EQ(meta.originalUri, c.honoured ? QStringLiteral("/file-channel/v1/task-upload/x") : QString())
            << c.path;
        EXPECT_EQ(vyrnDrogonIsInternalAuthPath(request.path), c.honoured) << c.path;
        // The access-policy action follows: an API call cannot pass itself off as an upload.
        EXPECT_EQ(policyActionForRequest(meta) == QLatin1String("file.upload"), c.honoured) << c.path;
    }
}

TEST(RequestHeaders, LookupIgnoresCaseAndTakesTheFirstValue) {
    const VyrnDrogonRequestInput request =
        requestFrom(QStringLiteral("10.0.0.1"), {{"x-vyr-range", "bytes=1-2"}, {"X-VYR-RANGE", "bytes=3-4"}});
    // The two spellings are one header to the lookup. The first in list order is taken, and the
    // values are not joined.
    EXPECT_EQ(vyrnDrogonHeaderBytes(request, "X-Vyr-Range"), QByteArray("bytes=1-2"));
    EXPECT_EQ(vyrnDrogonHeaderText(request, "x-vyr-range"), QStringLiteral("bytes=1-2"));
    // The whole name has to match: "Range" does not find "X-Vyr-Range", and an absent header gives
    // an empty value.
    EXPECT_TRUE(vyrnDrogonHeaderBytes(request, "Range").isEmpty());
}

// The neutral request carries a fixed selection of headers. Of the nine sent, User-Agent and
// X-Custom are not in the selection, and X-Vyr-Content-Length is left out because its value is
// empty.
TEST(RequestNeutral, CopiesOnlyTheSixteenNamesThatArePresent) {
    VyrnDrogonRequestInput request = requestFrom(QStringLiteral("127.0.0.1"),
                                                 {{"cookie", "vyr_download_token=t1; a=b"},
                                                  {"Range", "bytes=0-99"},
                                                  {"X-Original-Method", "get "},
                                                  {"X-Original-URI", "/file-channel/v1/task-download/C/T/F"},
                                                  {"X-Real-IP", "10.2.3.4"},
                                                  {"X-Vyr-Storage-Admission", "1"},
                                                  {"X-Vyr-Content-Length", ""},
                                                  {"User-Agent", "curl"},
                                                  {"X-Custom", "no"}});
    request.body = "raw";
    const VyrnHttpRequest neutral = vyrnDrogonHttpRequest(request);
    // The request's own method stays in place here. Unlike the metadata, the neutral request holds
    // the original method and URI in fields of their own, and it fills them even on this API path.
    EXPECT_EQ(neutral.method, QStringLiteral("POST"));
    EXPECT_EQ(neutral.originalMethod, QStringLiteral("GET ")); // upper-cased, not trimmed
    EXPECT_EQ(neutral.originalUri, QStringLiteral("/file-channel/v1/task-download/C/T/F"));
    EXPECT_EQ(neutral.body, QByteArray("raw"));
    EXPECT_EQ(neutral.clientIp, QStringLiteral("10.2.3.4"));
    // The keys have one fixed spelling whatever the client sent, so "cookie" is stored as
    // "Cookie". The lookup below still finds it in lower case.
    EXPECT_EQ(neutral.headers.keys(),
              (QList<QByteArray>{"Cookie", "Range", "X-Original-Method", "X-Original-URI", "X-Real-IP",
                                 "X-Vyr-Storage-Admission"}));
    EXPECT_EQ(neutral.header("cookie"), QByteArray("vyr_download_token=t1; a=b"));
}

TEST(RequestNodeIdentity, TrimsTheProxyHeadersAndKeepsTheTlsPeer) {
    VyrnDrogonRequestInput request = requestFrom(QStringLiteral("::ffff:127.0.0.2"),
                                                 {{"X-Vyr-Node-Client-Subject", " CN=node-b "},
                                                  {"X-Vyr-Node-Client-Verify", "SUCCESS\t"},
                                                  {"X-Vyr-Node-Client-Fingerprint", " ab:cd "}});
    // This fingerprint belongs to the connection and not to a header. It is trimmed but keeps its
    // upper case, and it stays in a field apart from the fingerprint the proxy header names.
    request.tlsPeerFingerprint = QStringLiteral(" 0A:1B ");
    const VyrnNodeClientIdentity identity = vyrnDrogonNodeClientIdentity(request);
    EXPECT_EQ(identity.subject, QStringLiteral("CN=node-b"));
    EXPECT_EQ(identity.verify, QStringLiteral("SUCCESS"));
    EXPECT_EQ(identity.fingerprint, QStringLiteral("ab:cd"));
    EXPECT_EQ(identity.tlsPeerFingerprint, QStringLiteral("0A:1B"));
    EXPECT_EQ(identity.peerAddress, QHostAddress(QStringLiteral("127.0.0.2")));
}

struct BodyCase {
    const char* name;
    QByteArray body;
    QByteArray query;
    const char* error;    // expected error code of vyrnDrogonRequestJson
    const char* expected; // compact JSON of the result
};

TEST(RequestBody, OptionalBodyMergesQueryItemsBodyFirst) {
    // Query values arrive as strings, so a=1 becomes "1", while a member of the body keeps its
    // type, as with the number 5. In "q=a+b&r=%2B%20c&e" the plus stays, the escapes give "+ c",
    // and the name without a value becomes an empty string.
    const BodyCase cases[] = {
        {"query fills empty object", "{}", "a=1&b=2", "", R"({"a":"1","b":"2"})"},
        {"body member wins", R"({"a":5})", "a=1", "", R"({"a":5})"},
        {"first repeated key wins", "", "a=1&a=2", "", R"({"a":"1"})"},
        {"blank body is empty object", " \r\n\t ", "", "", "{}"},
        {"array body", "[]", "a=1", "bad_json", "{}"},
        {"broken body", "{\"a\":", "a=1", "bad_json", "{}"},
        {"plus stays plus, escapes decode", "", "q=a+b&r=%2B%20c&e", "", R"({"e":"","q":"a+b","r":"+ c"})"},
        {"body with blanks around", "  {\"x\":true}  ", "x=no&y=1", "", R"({"x":true,"y":"1"})"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnDrogonRequestInput request = requestFrom(QStringLiteral("10.0.0.1"));
        request.body = c.body;
        request.query = c.query;
        // The error starts out filled, so the successful rows also prove that the function clears
        // it and does not leave an earlier code behind.
        QString error = QStringLiteral("stale");
        const QJsonObject object = vyrnDrogonRequestJson(request, &error);
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        // A QJsonObject writes its keys in sorted order, hence "e" before "q" in the expected
        // text. After bad_json the object is empty, so the query is not merged into a failed
        // result.
        EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), QByteArray(c.expected));
        vyrnDrogonRequestJson(request, nullptr); // a null error output is allowed
    }
}

TEST(RequestBody, RequiredBodyMustBeAnObjectAndIgnoresTheQuery) {
    // Blank bodies are refused here, while the optional reader takes them as an empty object. Text
    // after a complete object, as in {"a":1} x, is refused too.
    const std::pair<QByteArray, const char*> cases[] = {
        {"", "bad_json"}, {"  ", "bad_json"}, {"[]", "bad_json"}, {"\"s\"", "bad_json"},
        {"{\"a\":1} x", "bad_json"}, {"{\"a\":1}", ""},
    };
    for (const auto& [body, code] : cases) {
        SCOPED_TRACE(body.toStdString());
        VyrnDrogonRequestInput request = requestFrom(QStringLiteral("10.0.0.1"));
        request.body = body;
        request.query = "q=1";
        QString error = QStringLiteral("stale");
        const QJsonObject object = vyrnDrogonParseRequiredJsonBody(request, &error);
        EXPECT_EQ(error, QString::fromLatin1(code));
        EXPECT_FALSE(object.contains(QStringLiteral("q")));
        // The table holds no valid but empty object, so in these rows an empty result and an error
        // must go together.
        EXPECT_EQ(object.isEmpty(), error == QLatin1String("bad_json"));
    }
}

// This reader has no error output: an empty body, an array and broken JSON each come back as an
// empty object, which a caller cannot tell from a sent "{}".
TEST(RequestBody, LenientBodyNeverFails) {
    for (const QByteArray& body : {QByteArray(), QByteArray("[1]"), QByteArray("{oops")}) {
        VyrnDrogonRequestInput request = requestFrom(QStringLiteral("10.0.0.1"));
        request.body = body;
        EXPECT_TRUE(vyrnDrogonParseJsonBodyLenient(request).isEmpty());
    }
    VyrnDrogonRequestInput request = requestFrom(QStringLiteral("10.0.0.1"));
    request.body = R"({"username":"u"})";
    EXPECT_EQ(vyrnDrogonParseJsonBodyLenient(request).value(QStringLiteral("username")).toString(),
              QStringLiteral("u"));
}

} // namespace
