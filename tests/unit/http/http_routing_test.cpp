// Routing of the HTTP layer against a real server: exact case-sensitive paths on the decoded path, {name}
// patterns, the 404/405 answers, HEAD and OPTIONS.
#include "http_test_client.h"

#include <atomic>

using namespace httptest;
using zhttp::HttpMethod;

namespace {

// Sends raw requests over a loopback socket and checks which route answers, with which status,
// body and headers. One app and one server are shared by the fixture's tests; suite setup
// registers the routes and the pre-routing hook first and starts the server last, because a
// running app refuses new routes. The handler echoes the method, decoded path, raw query and path
// parameters into the body, so a response shows what the handler received. The last test builds an
// app of its own to check which registrations are refused.
class RoutingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app_ = new zhttp::HttpApp;
        auto echo = [](const zhttp::HttpRequestPtr& req, zhttp::ReplyCallback&& reply) {
            // The bar after the path is written even for an empty query. So
            // /extract/library/p1/f%202 gives "GET /extract/library/p1/f 2||policyId=p1|fileId=f
            // 2": the second bar already belongs to the first parameter.
            QByteArray body = req->method() + " " + req->path() + "|" + req->query();
            for (const auto& [name, value] : req->pathParameters())
                body += "|" + name + "=" + value;
            zhttp::HttpResponse r(200);
            r.setContentType("text/plain");
            r.setBody(body);
            reply(std::move(r));
        };
        QString err;
        const std::vector<HttpMethod> liveness{HttpMethod::Get, HttpMethod::Head, HttpMethod::Post,
                                               HttpMethod::Options};
        ASSERT_TRUE(app_->registerHandler("/health", echo, liveness, &err)) << err.toStdString();
        ASSERT_TRUE(app_->registerHandler("/api/v2/things/list", echo, {HttpMethod::Post}, &err));
        ASSERT_TRUE(app_->registerHandler("/extract/library/{policyId}/{fileId}", echo, {HttpMethod::Get}, &err));
        // A plus sign in a path is a literal character. /a%2Bb decodes to this route, while /a%20b
        // decodes to a space and finds nothing.
        ASSERT_TRUE(app_->registerHandler("/a+b", echo, {HttpMethod::Get}, &err));
        ASSERT_TRUE(app_->registerHandler("/getonly", echo, {HttpMethod::Get}, &err));
        ASSERT_TRUE(app_->registerHandler("/marked", echo, {HttpMethod::Get, HttpMethod::Options}, &err));
        // Registered exactly like /marked, so the only difference between the two is the attribute
        // set by the hook below.
        ASSERT_TRUE(app_->registerHandler("/unmarked", echo, {HttpMethod::Get, HttpMethod::Options}, &err));
        // Same path, another method, another registration.
        ASSERT_TRUE(app_->registerHandler("/getonly", echo, {HttpMethod::Put}, &err));
        // Without this attribute the server answers OPTIONS by itself, even where a handler is
        // registered for that method. With it, the request goes on to the handler.
        app_->addPreRoutingHook([](zhttp::HttpRequest& req) {
            if (req.method() == "OPTIONS" && req.path() == "/marked")
                req.setAttribute(QString::fromLatin1(zhttp::kCustomCorsHandlingAttribute), true);
        });
        server_ = new RunningServer(*app_);
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() {
        // The server was built on the app, so it has to go first.
        delete server_;
        delete app_;
    }
    // gtest builds a new fixture object for each test, so what the whole suite shares has to be
    // static.
    static zhttp::HttpApp* app_;
    static RunningServer* server_;
};

zhttp::HttpApp* RoutingTest::app_ = nullptr;
RunningServer* RoutingTest::server_ = nullptr;

struct RouteCase {
    const char* method;
    // Sent as written in the request line, so escapes and absolute URLs reach the server
    // undecoded.
    const char* target;
    int status;
    const char* body;   // exact body, or nullptr to skip
    const char* allow;  // expected Allow header, or nullptr when none
};

TEST_F(RoutingTest, TableOfRequests) {
    // A 404 has two bodies: unknown paths under lower-case /api/ get api_not_declared, others,
    // /API/ included, get not_found. A known path with a wrong method gives 405, even for an
    // invented method such as BREW. Allow merges the registrations of a path and adds HEAD to GET,
    // so /getonly with GET and PUT lists "GET, HEAD, PUT". A parameter may match an empty segment,
    // but one segment too few or too many is a 404.
    const RouteCase cases[] = {
        {"GET", "/health", 200, "GET /health|", nullptr},
        {"POST", "/health?x=1&y=a+b", 200, "POST /health|x=1&y=a+b", nullptr},
        {"GET", "/API/health", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/health/", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/Health", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/api/v2/unknown/thing", 404, R"({"err":"api_not_declared"})", nullptr},
        {"POST", "/api/public/v2/anything", 404, R"({"err":"api_not_declared"})", nullptr},
        {"POST", "/API/v2/things/list", 404, R"({"err":"not_found"})", nullptr},
        {"POST", "/api/v2/things/list/", 404, R"({"err":"api_not_declared"})", nullptr},
        {"GET", "/api/v2/things/list", 405, R"({"err":"method_not_allowed"})", "POST"},
        {"OPTIONS", "/api/v2/things/list", 405, R"({"err":"method_not_allowed"})", "POST"},
        {"PUT", "/health", 405, R"({"err":"method_not_allowed"})", "GET, HEAD, POST, OPTIONS"},
        {"DELETE", "/getonly", 405, R"({"err":"method_not_allowed"})", "GET, HEAD, PUT"},
        {"PUT", "/getonly", 200, "PUT /getonly|", nullptr},
        {"BREW", "/health", 405, R"({"err":"method_not_allowed"})", "GET, HEAD, POST, OPTIONS"},
        {"GET", "/extract/library/p1/f%202", 200, "GET /extract/library/p1/f 2||policyId=p1|fileId=f 2", nullptr},
        {"GET", "/extract/library//f", 200, "GET /extract/library//f||policyId=|fileId=f", nullptr},
        {"GET", "/extract/library/p1", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/extract/library/p1/f2/x", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/a+b", 200, "GET /a+b|", nullptr},
        {"GET", "/a%2Bb", 200, "GET /a+b|", nullptr},
        {"GET", "/a%20b", 404, R"({"err":"not_found"})", nullptr},
        {"GET", "/%68ealth", 200, "GET /health|", nullptr},
        {"GET", "http://example.test/health?q", 200, "GET /health|q", nullptr},
        {"OPTIONS", "/marked", 200, "OPTIONS /marked|", nullptr},
    };
    Client c;
    // The rows share one connection, so the error answers must leave it open and in step for the
    // next row.
    ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
    for (const RouteCase& tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
        ASSERT_TRUE(c.send(std::string(tc.method) + " " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, tc.status);
        if (tc.body) {
            EXPECT_EQ(r->body, tc.body);
        }
        if (tc.status == 404 || tc.status == 405) {
            EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        }
        // Unlike a null body, a null allow is not skipped: the header must then be absent.
        if (tc.allow) {
            EXPECT_EQ(r->header("Allow"), tc.allow);
        } else {
            EXPECT_FALSE(r->has("Allow"));
        }
        EXPECT_FALSE(r->has("Server"));
        EXPECT_FALSE(r->has("Content-Encoding"));
    }
}

TEST_F(RoutingTest, OptionsWithoutMarkGetsTheBuiltInAnswerNotTheHandler) {
    auto r = roundTrip(server_->port(),
                       "OPTIONS /unmarked HTTP/1.1\r\nHost: t\r\nOrigin: https://ui.test\r\n"
                       "Access-Control-Request-Headers: X-A\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // The echo handler would have written "OPTIONS /unmarked|", so an empty body proves that it
    // did not run.
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "https://ui.test");
    EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "X-A");
}

TEST_F(RoutingTest, HeadKeepsStatusHeadersAndLengthButSendsNoBody) {
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
    // The handler sees HEAD; a GET-only route serves it; an unknown path answers 404 without a body. The GET
    // after each HEAD on the same connection shows that no body bytes were sent.
    const struct {
        const char* target;
        int status;
        // Length of the body that was held back. The handler sees HEAD, so /health gives the 13
        // characters of "HEAD /health|", not the 12 of "GET /health|".
        std::string length;
    } cases[] = {
        {"/health", 200, std::to_string(std::string("HEAD /health|").size())},
        {"/getonly", 200, std::to_string(std::string("HEAD /getonly|").size())},
        {"/nothing", 404, std::to_string(std::string(R"({"err":"not_found"})").size())},
        {"/api/v2/things/list", 405, std::to_string(std::string(R"({"err":"method_not_allowed"})").size())},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        ASSERT_TRUE(c.send(std::string("HEAD ") + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        // Content-Length describes a body that is never sent, so this read must not wait for it.
        auto head = c.read(true);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, tc.status);
        EXPECT_EQ(head->header("Content-Length"), tc.length);
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto next = c.read();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->body, "GET /health|");
    }
}

TEST(RoutingRegistration, RefusesConflictsAndBadPatternsAndLateRoutes) {
    zhttp::HttpApp app;
    auto noop = [](const zhttp::HttpRequestPtr&, zhttp::ReplyCallback&& reply) { reply(zhttp::HttpResponse(204)); };
    QString err;
    EXPECT_TRUE(app.registerHandler("/x", noop, {HttpMethod::Get}, &err));
    // POST is still free here but GET is taken, and one conflict must refuse the whole call.
    EXPECT_FALSE(app.registerHandler("/x", noop, {HttpMethod::Post, HttpMethod::Get}, &err));
    EXPECT_TRUE(err.contains("method=GET")) << err.toStdString();
    // A parameter has to fill its whole segment; literal text in front of the brace is refused.
    EXPECT_FALSE(app.registerHandler("/y/a{b}", noop, {HttpMethod::Get}, &err));
    EXPECT_FALSE(app.registerHandler("relative", noop, {HttpMethod::Get}, &err));
    // An empty method list is refused too.
    EXPECT_FALSE(app.registerHandler("/z", noop, {}, &err));
    // The refused POST of "/x" was not half-registered.
    EXPECT_TRUE(app.registerHandler("/x", noop, {HttpMethod::Post}, &err));

    RunningServer server(app);
    ASSERT_TRUE(server.start(1));
    auto r = roundTrip(server.port(), "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 204);
    // A 204 answer never has a body, so it must not announce a length, not even zero.
    EXPECT_FALSE(r->has("Content-Length"));
    EXPECT_FALSE(app.registerHandler("/late", noop, {HttpMethod::Get}, &err));
}

}  // namespace
