// The exchange observer of the HTTP layer (what the metrics count): every request that reaches routing is started
// once and finished once with its route's tag, method, status and body sizes, whether a handler, the router's own
// 404/405 or the layer's 500 for a dropped callback answered it; a route's tag is asked for once.
#include "http_test_client.h"

#include <map>
#include <mutex>

using namespace httptest;
using zhttp::HttpMethod;

namespace {

// Keeps what the server reports so that the test can compare it after each reply. The callbacks
// and the test body may run on different threads, so both sides take the mutex before touching the
// fields.
class Recorder final : public zhttp::ExchangeObserver {
public:
    int routeTag(const QByteArray& path) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++tagAsks[path.toStdString()];
        // The argument is the path as registered, so "/items/{id}" arrives with its braces and
        // falls to 9, as would a path not named here.
        return path == "/echo" ? 7 : path == "/drop" ? 8 : 9;
    }
    void started() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++starts;
    }
    void finished(const zhttp::ExchangeFacts& facts) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(facts);
    }
    std::mutex mutex;
    std::map<std::string, int> tagAsks;
    int starts = 0;
    std::vector<zhttp::ExchangeFacts> done;
};

struct ExchangeCase {
    const char* name;
    std::string request;
    // -1 when no route matched; a 405 still carries the tag of the route whose path matched.
    int tag;
    const char* method;
    int status;
    qint64 bytesIn;
    qint64 bytesOut;  // -1: any above 0
};

TEST(HttpExchangeObserver, EachRoutedRequestIsStartedAndFinishedOnceWithItsFacts)
{
    zhttp::HttpApp app;
    Recorder recorder;
    app.setExchangeObserver(&recorder);
    QString err;
    ASSERT_TRUE(app.registerHandler(
        "/echo",
        [](const zhttp::HttpRequestPtr& req, zhttp::ReplyCallback&& reply) {
            zhttp::HttpResponse r(201);
            // One byte more than came in, so that swapped sizes would show: "hello" gives 5 in and
            // 6 out, "hi" 2 and 3.
            r.setBody(req->body() + "!");
            reply(std::move(r));
        },
        {HttpMethod::Post}, &err));
    ASSERT_TRUE(app.registerHandler(
        "/drop", [](const zhttp::HttpRequestPtr&, zhttp::ReplyCallback&&) {}, {HttpMethod::Get}, &err));
    ASSERT_TRUE(app.registerHandler(
        "/items/{id}",
        [](const zhttp::HttpRequestPtr&, zhttp::ReplyCallback&& reply) { reply(zhttp::HttpResponse(204)); },
        {HttpMethod::Get}, &err));
    RunningServer server(app);
    ASSERT_TRUE(server.start());

    const std::vector<ExchangeCase> cases{
        {"a handler's answer", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 7, "POST", 201, 5,
         6},
        {"the same route again", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", 7, "POST", 201, 2, 3},
        {"a pattern route", "GET /items/42 HTTP/1.1\r\nHost: t\r\n\r\n", 9, "GET", 204, 0, 0},
        {"no route", "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n", -1, "GET", 404, 0, -1},
        {"a method the route lacks", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", 7, "GET", 405, 0, -1},
        {"a handler that drops its callback", "GET /drop HTTP/1.1\r\nHost: t\r\n\r\n", 8, "GET", 500, 0, -1},
    };
    // The requests go one at a time, so after case i the totals must be i + 1 and the last record
    // belongs to this case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExchangeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto r = roundTrip(server.port(), c.request);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, c.status);
        // Taken only after the round trip and released at the end of the pass; held across the
        // next request, it would block the observer's callbacks.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Must stop the test on a mismatch, since back() below needs a record to exist.
        ASSERT_EQ(recorder.done.size(), i + 1);
        EXPECT_EQ(recorder.starts, int(i + 1));
        const zhttp::ExchangeFacts& f = recorder.done.back();
        EXPECT_EQ(f.routeTag, c.tag);
        EXPECT_EQ(f.method, QByteArray(c.method));
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.bytesIn, c.bytesIn);
        if (c.bytesOut < 0) {
            EXPECT_GT(f.bytesOut, 0);
        } else {
            EXPECT_EQ(f.bytesOut, c.bytesOut);
        }
        EXPECT_GE(f.elapsed.count(), 0);
    }
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Comparing the whole map also shows what was not asked: "/echo" has 1 despite three requests,
    // and neither "/nowhere" nor "/items/42" appears as a key.
    EXPECT_EQ(recorder.tagAsks, (std::map<std::string, int>{{"/echo", 1}, {"/drop", 1}, {"/items/{id}", 1}}));
}

}  // namespace
