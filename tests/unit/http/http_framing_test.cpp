// Message framing against a hostile client: how a body is delimited (Transfer-Encoding, chunk-size lines,
// trailer sections), the Host rule, and that unparsed input stays bounded while the parser waits for more.
#include "http_test_client.h"

#include <atomic>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

// Each test gets a fresh app, server and counter. The one route, /echo, answers with what the
// handler saw of the request, so a test can tell from the reply how the message was cut up, and
// from handled_ whether it was dispatched at all.
class FramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        QString err;
        ASSERT_TRUE(app_.registerHandler(
            "/echo",
            [this](const HttpRequestPtr& req, ReplyCallback&& reply) {
                // Counted before the reply goes out, so a client that has read its answer is sure
                // to find the call included. The handler does not run on the test's thread, hence
                // the atomic.
                handled_++;
                HttpResponse r(200);
                r.setContentType("text/plain");
                // The reply reads query|body|status=...|fields=N. POST /echo?q with the body "ab",
                // a Host field and a Transfer-Encoding field gives "q|ab|status=|fields=2"; a
                // field that slipped in from elsewhere shows up in the status part or in the
                // count.
                r.setBody(req->query() + "|" + req->body() + "|status=" + req->header("X-Vyr-Status") +
                          "|fields=" + QByteArray::number(qsizetype(req->headers().size())));
                reply(std::move(r));
            },
            {HttpMethod::Get, HttpMethod::Post}, &err))
            << err.toStdString();
        ASSERT_TRUE(server_.start());
    }

    zhttp::HttpApp app_;
    // Must stay below app_: members are built in the order they are declared and destroyed in
    // reverse, so the server is set up from a finished app and goes away before it.
    RunningServer server_{app_};
    std::atomic<int> handled_{0};
};

// A request that a lenient reading would end after its head, followed by a second request hidden in its body.
constexpr char kHiddenRequest[] = "GET /echo?hidden HTTP/1.1\r\nHost: t\r\n\r\n";

// The folded case would end in "chunked" if its two lines were joined, and the two-field case has
// chunked first rather than last; both must be refused just like an unknown coding.
TEST_F(FramingTest, TransferEncodingNotEndingInChunkedIsRefusedAndNothingBehindItIsServed) {
    const struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"xchunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n"},
        {"chunked then gzip", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n"},
        {"identity", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n"},
        {"folded", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip,\r\n chunked\r\n"},
        {"second field last", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                              "Transfer-Encoding: gzip\r\n"},
        {"on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked with a parameter", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked;x=1\r\n"},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
        // Each head stops after its last field, so the "\r\n" added here ends the header section
        // and the hidden GET starts at the first byte of the body. A server that took the POST as
        // having no body would answer that GET next.
        ASSERT_TRUE(client.send(c.head + "\r\n" + kHiddenRequest));
        const auto r = client.read();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, 400) << c.name;
        EXPECT_EQ(r->header("Connection"), "close") << c.name;
        // The 400 alone does not prove the point: the bytes behind the refused head must be
        // dropped with the connection, not parsed as a new request.
        EXPECT_TRUE(client.closedByServer()) << c.name << ": a second answer came: " << client.pending();
    }
    // Covers all the cases at once: neither a refused POST nor a hidden GET got as far as the
    // handler.
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(FramingTest, ChunkedLastIsReadAsTheBody) {
    const struct {
        const char* name;
        std::string te;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n"},
        {"upper case", "Transfer-Encoding: CHUNKED\r\n"},
        {"list ending in chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        // Two chunks of 5 and 6 bytes make "hello world", and the extension after the second size
        // is skipped. The text is plain even where gzip is listed, so the 200 also shows that the
        // server does not try to undo that coding.
        const auto r = roundTrip(server_.port(), "POST /echo?q HTTP/1.1\r\nHost: t\r\n" + c.te +
                                                     "\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, 200) << c.name;
        // Fifteen characters are "q|" (2), the body (11) and "|s" (2). The comparison stops before
        // the field count, which need not be the same when Transfer-Encoding comes as two fields.
        EXPECT_EQ(r->body.substr(0, 15), "q|hello world|s") << c.name;
    }
}

TEST_F(FramingTest, Http11NeedsExactlyOneHost) {
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"none", "GET /echo HTTP/1.1\r\n\r\n", 400},
        {"two", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"one", "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 200},
        {"empty value counts as one", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 200},
        {"HTTP/1.0 without", "GET /echo HTTP/1.0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const auto r = roundTrip(server_.port(), c.request);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
    }
}

TEST_F(FramingTest, FoldedHeaderLinesAreRefused) {
    // The continuation line starts with a tab here, while the folded Transfer-Encoding case above
    // uses a space; folding is refused in any field, not just in those that frame the message.
    const auto r = roundTrip(server_.port(), "GET /echo HTTP/1.1\r\nHost: t\r\nX-A: one\r\n\ttwo\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(FramingTest, TrailerFieldsNeverReachTheHandler) {
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
    // Both requests go out in one send, so the GET sits right behind the trailer section. Unless
    // the parser consumes exactly up to the empty line that ends the trailers, the second request
    // is misread.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "2\r\nab\r\n0\r\nX-Vyr-Status: 200\r\nX-Vyr-Error: x\r\n\r\n"
                            "GET /echo?next HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto r = client.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // Host and Transfer-Encoding only.
    EXPECT_EQ(r->body, "|ab|status=|fields=2");
    const auto next = client.read();
    ASSERT_TRUE(next.has_value()) << "the connection carries on after a trailer section";
    // One field, its own Host: nothing from the first request's trailers was carried over into
    // this one.
    EXPECT_EQ(next->body, "next||status=|fields=1");
}

// Sends `total` bytes of `fill` in pieces, ignoring a refusal on the way (the server may stop reading).
void sendFill(Client& client, char fill, std::size_t total) {
    const std::string piece(64 * 1024, fill);
    // Counts in whole pieces, so a total that is no multiple of 64 KiB is rounded up; 24 MiB is
    // 384 pieces.
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
        if (!client.send(piece))
            return;
    }
}

// Unparsed input while the parser waits: a chunk-size line that never ends and a trailer section that never
// ends are refused once they pass their bound, and the server's peak memory stays where it was.
TEST_F(FramingTest, EndlessChunkLineAndTrailerAreRefusedWithFlatMemory) {
    // Six times the 4 MiB of growth allowed below, so a server that kept all its input could not
    // pass.
    constexpr std::size_t kSent = 24 * 1024 * 1024;
    const struct {
        const char* name;
        std::string prefix;
        char fill;
        std::string fieldEnd;  // fills whole trailer fields when not empty
        int status;
    } cases[] = {
        {"chunk extension", "1;x=", 'a', "", 400},
        {"chunk size digits", "0000", '0', "", 400},
        {"trailer section", "1\r\nz\r\n0\r\n", 'x', "X-T: v\r\n", 431},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
        // The prefix leaves the parser in the state under test: inside a chunk extension, inside
        // the size digits, or past the last chunk among the trailers. With zeros as digits the
        // size stays 0 however many arrive, so a check for numeric overflow would not stop them;
        // only a bound on the line's length does.
        ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + c.prefix));
        // The peak is reset for each case, or a high mark left by an earlier one would hide growth
        // in this one.
        ASSERT_TRUE(resetPeakRss());
        const long before = peakRssKib();
        if (c.fieldEnd.empty()) {
            sendFill(client, c.fill, kSent);
        } else {
            std::string fields;
            // "X-T: v\r\n" is 8 bytes, so the block holds 8192 whole fields in 64 KiB. Every line
            // is short and well formed, which leaves the size of the section as the reason for the
            // refusal.
            while (fields.size() < 64 * 1024)
                fields += c.fieldEnd;
            for (std::size_t sent = 0; sent < kSent && client.send(fields); sent += fields.size()) {
            }
        }
        // A send that failed above is no error: the answer is still expected to be readable after
        // the server has stopped taking input.
        const auto r = client.read();
        const long grown = peakRssKib() - before;
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_LT(grown, 4 * 1024) << c.name << ": peak memory grew by " << grown << " KiB";
    }
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(FramingTest, LongButBoundedChunkLinesAndTrailersPass) {
    // The counterpart to the endless lines: a 3003-byte extension and a 30007-byte trailer line
    // have to pass, so the parser's bounds cannot be lowered beneath these sizes.
    const std::string ext = ";e=" + std::string(3000, 'a');
    const std::string trailer = "X-T: " + std::string(30000, 'b') + "\r\n";
    const auto r = roundTrip(server_.port(), "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "3" + ext + "\r\nabc\r\n0\r\n" + trailer + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // Still two fields, Host and Transfer-Encoding: a trailer that is accepted is dropped all the
    // same.
    EXPECT_EQ(r->body, "|abc|status=|fields=2");
}

}  // namespace

// The answers' own safety headers: every answer says nosniff; a JSON answer is not cached; an HTML page runs and
// loads nothing and sends no referrer; what a handler sets itself is kept and never doubled.
TEST(ReplySafetyHeaders, EveryAnswerCarriesThemUnlessItsHandlerChoseItsOwn) {
    ensureQtApp();
    struct Case {
        const char* path;
        QByteArray type;
        std::vector<std::pair<QByteArray, QByteArray>> own;
        std::vector<std::pair<std::string, std::string>> expected;  // name, value ("" = absent)
    };
    // The two framing headers are not treated alike. A handler's own Content-Security-Policy keeps
    // the default X-Frame-Options away, but a handler's own X-Frame-Options leaves the default
    // policy in place.
    const std::vector<Case> cases{
        {"/json", "application/json; charset=utf-8", {},
         {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}, {"Referrer-Policy", ""},
          {"Content-Security-Policy", ""}, {"X-Frame-Options", ""}}},
        {"/json-cached", "application/json", {{"Cache-Control", "max-age=60"}},
         {{"Cache-Control", "max-age=60"}, {"X-Content-Type-Options", "nosniff"}}},
        {"/html", "text/html; charset=utf-8", {},
         {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; sandbox"},
          {"X-Frame-Options", "DENY"}, {"Cache-Control", ""}}},
        {"/html-own", "text/html", {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}},
         {{"Content-Security-Policy", "sandbox"}, {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", ""}}},
        {"/html-framed", "text/html", {{"X-Frame-Options", "SAMEORIGIN"}},
         {{"X-Frame-Options", "SAMEORIGIN"},
          {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; sandbox"}}},
        {"/bytes", "application/octet-stream", {},
         {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", ""}, {"Referrer-Policy", ""}}},
        {"/empty", "", {}, {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", ""}}},
    };
    zhttp::HttpApp app;
    for (const Case& c : cases) {
        QString err;
        ASSERT_TRUE(app.registerHandler(
            c.path,
            [c](const HttpRequestPtr&, ReplyCallback&& reply) {
                HttpResponse r(200);
                // The /empty case sets no type at all, rather than setting an empty one.
                if (!c.type.isEmpty())
                    r.setContentType(c.type);
                for (const auto& [name, value] : c.own)
                    r.addHeader(name, value);
                r.setBody("x");
                reply(std::move(r));
            },
            {HttpMethod::Get}, &err))
            << err.toStdString();
    }
    RunningServer server(app);
    ASSERT_TRUE(server.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
        ASSERT_TRUE(client.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        const auto r = client.read();
        ASSERT_TRUE(r.has_value());
        for (const auto& [name, value] : c.expected) {
            // Looking a header up by name would not reveal a second copy, so matching names are
            // counted, ignoring case. /html-own sets nosniff itself, the very value the server
            // adds, and must still show it once.
            int seen = 0;
            for (const auto& [n, v] : r->headers)
                seen += QByteArray::fromStdString(n).compare(QByteArray::fromStdString(name), Qt::CaseInsensitive) == 0;
            EXPECT_EQ(seen, value.empty() ? 0 : 1) << name;
            EXPECT_EQ(r->header(name), value) << name;
        }
    }
}
