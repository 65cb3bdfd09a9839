// Connection behaviour of the HTTP layer against a real server: body and header limits, Expect: 100-continue,
// keep-alive and pipelining, replies from other threads and after the connection is gone, handler exceptions,
// streamed bodies, request fields, threads and shutdown.
#include "http_test_client.h"
#include "unit/http/eventually.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>

namespace http_server_test {

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

// Drives a running HTTP server over raw loopback connections, from size limits and keep-alive to
// replies that come late, twice or never. Each ServerTest case gets its own app and server: SetUp
// registers the handlers, and the test starts the server itself, so it can still change settings
// before that. Handlers run on the server's threads, so what they share with the test goes through
// a mutex and condition variable, a promise or atomics. TearDown releases waiting handlers before
// it stops the server. Tests of listeners, settings and lifecycle build their own app.
constexpr qint64 kLimit = 16 * 1024 * 1024;

HttpResponse text(int status, const QByteArray& body) {
    HttpResponse r(status);
    r.setContentType("text/plain");
    r.setBody(body);
    return r;
}

std::string currentThreadName() {
    // Linux limits a thread name to 16 bytes including the terminator, so this buffer has room to
    // spare.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        // Both limits get the same value, so a body of exactly 16777216 bytes is still within each
        // of them.
        app_.setClientMaxBodySize(kLimit);
        app_.setClientMaxMemoryBodySize(kLimit);
        auto on = [this](const char* path, std::vector<HttpMethod> methods, zhttp::HttpHandler h) {
            QString err;
            // The assertion returns from this lambda only: a failed registration is recorded as a
            // failure, but SetUp goes on.
            ASSERT_TRUE(app_.registerHandler(path, std::move(h), methods, &err)) << err.toStdString();
        };
        on("/size", {HttpMethod::Post}, [this](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // Counts the requests that reached the handler, which lets a test prove that a refused
            // one did not.
            handled_++;
            reply(text(200, QByteArray::number(req->body().size())));
        });
        on("/echo", {HttpMethod::Get, HttpMethod::Post}, [](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // The colon is always written, so a request with neither query nor body is answered
            // with ":".
            reply(text(200, req->query() + ":" + req->body()));
        });
        // Answers from a thread of its own once the test releases it.
        on("/deferred", {HttpMethod::Get}, [this](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // The handler returns at once and the thread owns the callback. Capturing req keeps
            // the request alive until its query is read below.
            std::thread([this, req, r = std::move(reply)]() mutable {
                std::unique_lock lock(mutex_);
                // The predicate covers a release that comes before this thread starts to wait:
                // released_ stays true, so the wait ends immediately.
                cv_.wait(lock, [this] { return released_; });
                // The reply calls into the server, so the fixture's mutex is given up first.
                lock.unlock();
                r(text(200, "deferred:" + req->query()));
            }).detach();
        });
        // Keeps the callback for the test to call later.
        on("/stash", {HttpMethod::Get}, [this](const HttpRequestPtr& req, ReplyCallback&& reply) {
            std::lock_guard lock(mutex_);
            stashed_ = std::move(reply);
            stashedRequest_ = req;
            // Set last, so a test that has waited on the future may use stashed_ and
            // stashedRequest_ without the lock. A promise takes a value only once, so a test may
            // send just one /stash request.
            stashedPromise_.set_value();
        });
        on("/twice", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) {
            reply(text(200, "first"));
            reply(text(200, "second"));
        });
        // The callback is destroyed without being called. The client must still get an answer, a
        // 500.
        on("/dropped", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&&) {});
        on("/throws", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&&) -> void {
            throw std::runtime_error("boom");
        });
        on("/throws-after-reply", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) -> void {
            // The answer is already given when the exception leaves the handler, so the 201 must
            // stand and no 500 may follow it.
            reply(text(201, "answered"));
            throw std::runtime_error("late boom");
        });
        on("/info", {HttpMethod::Get, HttpMethod::Post}, [](const HttpRequestPtr& req, ReplyCallback&& reply) {
            QByteArray b;
            b += "peer=" + req->peerAddress().toUtf8() + ";";
            b += "local=" + req->localAddress().toUtf8() + ":" + QByteArray::number(req->localPort()) + ";";
            b += "tls=" + QByteArray(req->isTls() ? "1" : "0") + ";";
            b += "version=" + QByteArray::number(req->version()) + ";";
            // Asked for in two spellings, to show that the lookup ignores case.
            b += "x=" + req->header("x-custom") + ";";
            b += "X=" + req->header("X-CUSTOM") + ";";
            b += "cookie=" + req->cookieHeader() + ";";
            // Kept at the end because the thread's number varies; the test compares only the text
            // up to "http-io-".
            b += "thread=" + QByteArray::fromStdString(currentThreadName());
            reply(text(200, b));
        });
        on("/headers", {HttpMethod::Get, HttpMethod::Head}, [](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // A status without a registered meaning must reach the client unchanged.
            HttpResponse r(599);
            r.addHeader("Set-Cookie", "a=1");
            r.addHeader("Set-Cookie", "b=2");
            // Sent as it is, the line break would start a second header line. The whole header
            // must be dropped, not just the part after the break.
            r.addHeader("X-Bad", "v\r\nInjected: yes");
            // A HEAD handler may state the length that GET would have. The server has to keep this
            // 1000 and not replace it with the size of the empty body.
            if (req->method() == "HEAD")
                r.addHeader("Content-Length", "1000");
            else
                r.setBody("body");
            reply(std::move(r));
        });
        on("/close", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r = text(200, "bye");
            r.setCloseConnection(true);
            reply(std::move(r));
        });
        on("/eventloop", {HttpMethod::Get}, [](const HttpRequestPtr&, ReplyCallback&& reply) {
            // Handlers may run a nested Qt event loop on the server's thread. If timers were not
            // served there, exec() would not return and the request would hang.
            QEventLoop loop;
            bool fired = false;
            QTimer::singleShot(0, &loop, [&] {
                fired = true;
                loop.quit();
            });
            loop.exec();
            reply(text(200, fired ? "fired" : "not fired"));
        });
        on("/close-from-thread", {HttpMethod::Get}, [this](const HttpRequestPtr& req, ReplyCallback&& reply) {
            // Takes the connection handle and the callback but not the request, so this thread
            // does not keep the request alive.
            std::thread([this, handle = req->connection(), r = std::move(reply)]() mutable {
                handle.close();
                // Queued after the close on the same loop: must find the connection gone and drop.
                r(text(200, "too late"));
                // Counted after both calls have returned, so a test that sees the number knows
                // that the close and the reply have been made.
                lateReplies_.fetch_add(1);
            }).detach();
        });
    }

    void release() {
        {
            // Changing the flag under the mutex keeps a waiter from missing the notification
            // between its check and its sleep. Calling this again is harmless, and TearDown does
            // so after a test that already released.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    void TearDown() override {
        // Has to come before the stop, so that no /deferred thread is left waiting for a release.
        // Some tests have already stopped the server themselves, so stop() runs a second time
        // then.
        release();
        server_.stop();
    }

    zhttp::HttpApp app_;
    // Built from app_, so it must be declared after it. The members below are destroyed before the
    // server, and handlers use them, so it has to be stopped by then, as TearDown does.
    RunningServer server_{app_};
    std::atomic<int> handled_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    // Written on a server thread; the test touches it only after stashedPromise_ has been set.
    ReplyCallback stashed_;
    HttpRequestPtr stashedRequest_;
    std::promise<void> stashedPromise_;
    std::atomic<int> lateReplies_{0};
};

// The extra text must be whole header lines, each with its own line end, because the blank line
// that closes the header follows directly.
std::string post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

// One body of exactly 16777216 bytes reaches the handler, then four requests above the limit are
// refused. handled_ staying at 1 shows that none of the four got through.
TEST_F(ServerTest, BodyLimitAcceptsExactlyTheLimitAndRefusesOneMoreBeforeRouting) {
    ASSERT_TRUE(server_.start());
    {
        auto r = roundTrip(server_.port(), post("/size", std::string(size_t(kLimit), 'a')));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, std::to_string(kLimit));
    }
    EXPECT_EQ(handled_.load(), 1);

    // Declared length over the limit, whether the body follows or not, and a chunked body that grows over it.
    std::string chunked = "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(1024 * 1024, 'b');
    // Each chunk is hex 100000, or 1048576 bytes, so 17 of them make 17825792 and pass the limit
    // with the last one. No length is declared, so the server can only notice this while reading.
    for (int i = 0; i < 17; ++i)
        chunked += "100000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string overBody(size_t(kLimit) + 1, 'c');
    const std::string cases[] = {
        post("/size", overBody),
        "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n",
        chunked,
        // An unknown path is refused for its size too: the limit comes before routing.
        "POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\nxx",
    };
    for (const std::string& request : cases) {
        // Only the header goes into the trace; the body can be 16 MiB long.
        SCOPED_TRACE(request.substr(0, request.find("\r\n\r\n")));
        // Each refusal ends its connection, so every case needs a new one.
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send(request));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, R"({"err":"request_body_too_large"})");
        // With part of the body possibly unread, the server could not tell where a next request
        // starts, so the connection has to end.
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(c.closedByServer());
    }
    EXPECT_EQ(handled_.load(), 1);

    // The refusals must not have harmed the server for later clients.
    auto after = roundTrip(server_.port(), post("/size", "abc"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "3");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyFits) {
    ASSERT_TRUE(server_.start());
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(kLimit + 1) + "\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 413);  // at once, no 100 first, no body sent
        EXPECT_EQ(r->body, R"({"err":"request_body_too_large"})");
        EXPECT_TRUE(c.closedByServer());
    }
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(kLimit) + "\r\n\r\n"));
        // The interim answer has to arrive before any body byte is sent; a client that waits for
        // it would otherwise be stuck.
        auto interim = c.read();
        ASSERT_TRUE(interim.has_value());
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(c.send(std::string(size_t(kLimit), 'z')));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, std::to_string(kLimit));
    }
    // Only the second request ran the handler; the refused one did not.
    EXPECT_EQ(handled_.load(), 1);
}

// The limit is 65536 bytes for the whole header block. A cookie of 60000 bytes fits together with
// the other lines, while one of 70000 exceeds it by itself.
TEST_F(ServerTest, HeaderBlockLimitIsSixtyFourKibibytes) {
    ASSERT_TRUE(server_.start());
    // Well above Beast's 8 KiB default, as front-proxy headers plus cookies can be.
    auto ok = roundTrip(server_.port(),
                        "GET /info HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(60000, 'k') + "\r\n\r\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);

    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(c.send("GET /info HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(70000, 'k') + "\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    // 431 is the status for header fields that are too large, as distinct from the 413 for a body.
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
    ASSERT_TRUE(server_.start());
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    // The first answer comes from another thread only when released; the two behind it must wait for it.
    ASSERT_TRUE(c.send("GET /deferred?1 HTTP/1.1\r\nHost: t\r\n\r\n"
                       "POST /echo?2 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody"
                       "GET /echo?3 HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The server may not have read the first request yet. Either order works, since the flag stays
    // set.
    release();
    const char* expected[] = {"deferred:1", "2:body", "3:"};
    for (const char* body : expected) {
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, body);
        // HTTP/1.1 connections stay open by default, so the answer need not say so.
        EXPECT_FALSE(r->has("Connection"));
    }
}

// HTTP/1.1 stays open unless either side asks to close, and HTTP/1.0 closes unless the client asks
// for keep-alive. The status line repeats the client's version.
TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
    ASSERT_TRUE(server_.start());
    const struct {
        std::string request;
        bool keepAlive;
        std::string connectionHeader;
        std::string statusLinePrefix;
    } cases[] = {
        {"GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", true, "", "HTTP/1.1 200"},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close", "HTTP/1.1 200"},
        {"GET /echo HTTP/1.0\r\n\r\n", false, "close", "HTTP/1.0 200"},
        {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive", "HTTP/1.0 200"},
        {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", false, "close", "HTTP/1.1 200"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send(tc.request));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(r->statusLine.rfind(tc.statusLinePrefix, 0), 0u) << r->statusLine;
        EXPECT_EQ(r->header("Connection"), tc.connectionHeader);
        if (tc.keepAlive) {
            // The header alone proves little; a second answer on the same socket shows that it
            // really stayed open.
            ASSERT_TRUE(c.send(tc.request));
            auto again = c.read();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->status, 200);
        } else {
            EXPECT_TRUE(c.closedByServer());
        }
    }
}

TEST_F(ServerTest, LateReplyAfterTheClientLeftIsDropped) {
    ASSERT_TRUE(server_.start());
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /stash HTTP/1.1\r\nHost: t\r\n\r\n"));
        // The client may leave only once the handler holds the callback, otherwise the request
        // might never have reached it.
        stashedPromise_.get_future().wait();
    }
    // The server notices the close while the handler still holds the callback, and forgets the connection.
    ASSERT_TRUE(eventually([&] { return app_.openConnectionCount() == 0; }));
    // Replies from a thread that belongs neither to the server nor to the test's own flow. The
    // join makes it safe to look at stashed_ afterwards.
    std::thread([&] { stashed_(text(200, "nobody listens")); }).join();
    // A dropped reply still uses up the callback.
    EXPECT_FALSE(stashed_.pending());
    stashedRequest_.reset();

    auto r = roundTrip(server_.port(), "GET /echo?alive HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "alive:");
}

// The close races the loop's lending of the connection to the answering thread, which may come just after it: many
// rounds, so that a reply let through in that window shows.
TEST_F(ServerTest, ConnectionClosedFromAnotherThreadDropsTheReply) {
    ASSERT_TRUE(server_.start());
    // Starts at 1 because lateReplies_ is never reset: after round n it must be exactly n.
    for (int round = 1; round <= 200; ++round) {
        SCOPED_TRACE(round);
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /close-from-thread HTTP/1.1\r\nHost: t\r\n\r\n"));
        // Waits until the reply has been attempted, so that the check below judges the close with
        // the reply already made.
        ASSERT_TRUE(eventually([&] { return lateReplies_.load() == round; }));
        ASSERT_TRUE(c.closedByServer()) << c.pending();
    }
    EXPECT_TRUE(eventually([&] { return app_.openConnectionCount() == 0; }));
}

TEST_F(ServerTest, ReplyIsDeliveredOnceAndNeverMissing) {
    ASSERT_TRUE(server_.start());
    Client c;
    // All rows share one connection. A surplus or missing answer would shift the ones after it,
    // which is why plain /echo requests stand between the odd cases.
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    const struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/twice", 200, "first"},  // the second call is ignored: the next answer belongs to the next request
        {"/echo?next", 200, "next:"},
        {"/dropped", 500, R"({"err":"internal_error"})"},
        {"/throws", 500, R"({"err":"internal_error"})"},
        {"/throws-after-reply", 201, "answered"},
        {"/echo?still", 200, "still:"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        ASSERT_TRUE(c.send(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, tc.status);
        EXPECT_EQ(r->body, tc.body);
    }
}

TEST_F(ServerTest, ResponseHeadersPassThroughAndInjectionIsDropped) {
    ASSERT_TRUE(server_.start());
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(c.send("GET /headers HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusLine.rfind("HTTP/1.1 599", 0), 0u);
    // Repeated headers must stay separate lines; cookies cannot be joined into one.
    EXPECT_EQ(r->count("Set-Cookie"), 2);
    EXPECT_FALSE(r->has("X-Bad"));
    EXPECT_FALSE(r->has("Injected"));
    EXPECT_EQ(r->body, "body");
    // HEAD with an explicit length: that length is sent, no body follows.
    ASSERT_TRUE(c.send("HEAD /headers HTTP/1.1\r\nHost: t\r\n\r\nGET /echo?after HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head.has_value());
    // The GET was sent in the same write, so if 1000 bytes or any others followed this header, the
    // next read would not find its answer.
    EXPECT_EQ(head->header("Content-Length"), "1000");
    auto after = c.read();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "after:");
}

TEST_F(ServerTest, RequestCarriesPeerHeadersAndRunsOnNamedIoThreads) {
    // The argument is the number of I/O threads, which is counted below.
    ASSERT_TRUE(server_.start(3));
    auto r = roundTrip(server_.port(),
                       "GET /info HTTP/1.0\r\nX-Custom: one\r\nx-custom: two\r\nCookie: a=1; b=2\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    // Version 10 stands for HTTP/1.0. X-Custom was sent twice, and the lookup returns the first
    // value, "one".
    const std::string expected = "peer=127.0.0.1;local=127.0.0.1:" + std::to_string(server_.port()) +
                                 ";tls=0;version=10;x=one;X=one;cookie=a=1; b=2;thread=http-io-";
    EXPECT_EQ(r->body.substr(0, expected.size()), expected);

    int ioThreads = 0;
    // Linux lists each thread of the process as a directory here, with its name in comm. The count
    // covers the whole process, so it also requires that servers of earlier tests have ended their
    // threads. If the directory cannot be opened, the count stays 0 and the check fails.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("http-io-", 0) == 0)
                ++ioThreads;
        }
        closedir(dir);
    }
    EXPECT_EQ(ioThreads, 3);

    auto loop = roundTrip(server_.port(), "GET /eventloop HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(loop.has_value());
    EXPECT_EQ(loop->body, "fired");
}

TEST(ServerAddress, DualStackListenerReportsMappedPeersAsIpv4) {
    zhttp::HttpApp app;
    QString err;
    // Port 0 lets the system choose a free port. A machine without IPv6 skips the test instead of
    // failing it.
    if (!app.addListener("::", 0, &err))
        GTEST_SKIP() << "no IPv6 here: " << err.toStdString();
    app.registerHandler("/peer", [](const HttpRequestPtr& req, ReplyCallback&& reply) {
        reply(text(200, req->peerAddress().toUtf8() + "|" + req->localAddress().toUtf8()));
    }, {HttpMethod::Get});
    RunningServer server(app);
    ASSERT_TRUE(server.start(1));
    auto r = roundTrip(server.port(), "GET /peer HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "127.0.0.1|127.0.0.1");
}

TEST(ServerListeners, BindFailureAndBadAddressAreReportedAtRegistration) {
    zhttp::HttpApp first;
    QString err;
    ASSERT_TRUE(first.addListener("127.0.0.1", 0, &err)) << err.toStdString();
    // The real port behind the 0 above. The first app keeps it bound, so the second cannot have
    // it.
    const quint16 port = first.listenerPort(0);
    zhttp::HttpApp second;
    EXPECT_FALSE(second.addListener("127.0.0.1", port, &err));
    // Only the end of the message is fixed here; whatever stands before it is not checked.
    EXPECT_TRUE(err.endsWith(QStringLiteral(", Bind address failed at 127.0.0.1:%1").arg(port)))
        << err.toStdString();
    EXPECT_EQ(second.listenerCount(), 0u);
    // Only numeric addresses are accepted, so even a host name that resolves is refused.
    EXPECT_FALSE(second.addListener("localhost", 0, &err));
    EXPECT_EQ(second.run(), 1);  // nothing to serve
}

TEST_F(ServerTest, ReplyAfterTheServerStoppedIsDropped) {
    // No drain time: the stop cuts the request in flight at once, and its answer comes after the end.
    app_.setShutdownDrainTime(std::chrono::milliseconds(0));
    ASSERT_TRUE(server_.start());
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(c.send("GET /stash HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Makes sure that the request is in flight when the stop comes.
    stashedPromise_.get_future().wait();
    EXPECT_EQ(server_.stop(), 0);
    EXPECT_TRUE(c.closedByServer());
    stashed_(text(200, "after the end"));  // the loops are gone; this must neither run nor crash
    EXPECT_FALSE(stashed_.pending());
}

TEST_F(ServerTest, IdleConnectionsCloseButAHandlerMayTakeItsTime) {
    // Three connections test this timeout: one silent after a finished request, one stuck in the
    // middle of its header and one whose handler has not answered yet. Only the first two may be
    // closed.
    app_.setIdleTimeout(std::chrono::milliseconds(200));
    ASSERT_TRUE(server_.start());
    Client idle;
    ASSERT_TRUE(idle.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(idle.read().has_value());
    Client partial;
    ASSERT_TRUE(partial.connect("127.0.0.1", server_.port()));
    // Ends inside a header line, so an unfinished request must not hold a connection open either.
    ASSERT_TRUE(partial.send("GET /echo HTTP/1.1\r\nHo"));
    Client waiting;
    ASSERT_TRUE(waiting.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(waiting.send("GET /stash HTTP/1.1\r\nHost: t\r\n\r\n"));
    stashedPromise_.get_future().wait();

    EXPECT_TRUE(idle.closedByServer());     // blocks until the server closes
    EXPECT_TRUE(partial.closedByServer());
    EXPECT_EQ(app_.openConnectionCount(), 1u);  // the one whose handler still holds the request
    // The connection outlived the timeout because the server was the one still owing something, so
    // the reply must get through.
    stashed_(text(200, "took a while"));
    auto r = waiting.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "took a while");
}

TEST(ServerSettings, UploadPathIsCreatedOrRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    zhttp::HttpApp app;
    QString err;
    // Neither of the two directories exists yet, so the parent has to be created as well.
    const QString nested = dir.path() + "/data/drogon-upload-tmp";
    EXPECT_TRUE(app.setUploadPath(nested, &err)) << err.toStdString();
    EXPECT_TRUE(QDir(nested).exists());
    QFile file(dir.path() + "/plain-file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A regular file stands where the parent directory should be, so creation must fail and the
    // message must name the path.
    EXPECT_FALSE(app.setUploadPath(dir.path() + "/plain-file/sub", &err));
    EXPECT_TRUE(err.contains("plain-file")) << err.toStdString();
}

TEST(ServerLifecycle, TerminationSignalEndsRunWithZero) {
    zhttp::HttpApp app;
    app.registerHandler("/ping", [](const HttpRequestPtr&, ReplyCallback&& reply) { reply(text(200, "pong")); },
                        {HttpMethod::Get});
    QString err;
    ASSERT_TRUE(app.addListener("127.0.0.1", 0, &err));
    std::promise<int> result;
    // run() blocks until the server ends, so it needs a thread of its own.
    std::thread runner([&] { result.set_value(app.run()); });
    // An answer proves run() has installed its signal handling (it does so before serving).
    auto r = roundTrip(app.listenerPort(0), "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    // Goes to the whole process. Without the app's signal handling it would end the test program
    // itself.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    runner.join();
    EXPECT_EQ(result.get_future().get(), 0);
}

TEST(ServerLifecycle, TerminationSignalBetweenListeningAndRunIsKeptForRun) {
    zhttp::HttpApp app;
    QString err;
    ASSERT_TRUE(app.addListener("127.0.0.1", 0, &err));
    // The port takes connections from here on; a signal now must not end the process but end run() at once.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Runs on the test's own thread: if the signal had been lost, this call would block instead of
    // returning.
    EXPECT_EQ(app.run(), 0);
}

TEST(ServerLifecycle, StopBeforeRunReturnsAtOnce) {
    zhttp::HttpApp app;
    QString err;
    ASSERT_TRUE(app.addListener("127.0.0.1", 0, &err));
    // The request to stop has to be remembered, since there is no running loop yet that could act
    // on it.
    app.stop();
    EXPECT_EQ(app.run(), 0);
}

}  // namespace

}  // namespace http_server_test
