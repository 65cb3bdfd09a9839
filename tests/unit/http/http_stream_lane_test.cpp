// Stream body readers run off the I/O loops: every call of one body, its final call included, on one thread that
// is not an I/O thread, so a reader that blocks holds up no other connection of its loop.
#include "http_test_client.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>

namespace http_stream_lane_test {

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

std::string threadName()
{
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
};

struct Calls {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    std::atomic<int> finals{0};
    std::promise<void> finished;
    std::promise<void> firstRead;
    std::atomic<bool> firstSeen{false};
    void note()
    {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        names.insert(threadName());
    }
};

TEST(StreamLanes, OneBodyRunsOnOneThreadOffTheLoopsAndABlockedReaderStallsNoOtherConnection)
{
    zhttp::HttpApp app;
    RunningServer server(app);
    auto calls = std::make_shared<Calls>();
    auto gate = std::make_shared<Gate>();
    QString err;
    ASSERT_TRUE(app.registerHandler(
        "/blocked",
        [calls, gate](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r(200);
            r.setStreamBody([calls, gate, sent = 0](char* buffer, std::size_t capacity) mutable -> std::size_t {
                calls->note();
                if (!buffer) {
                    if (calls->finals.fetch_add(1) == 0)
                        calls->finished.set_value();
                    return 0;
                }
                if (!calls->firstSeen.exchange(true))
                    calls->firstRead.set_value();
                gate->wait();  // blocks its thread until the test lets it go
                const std::size_t n = std::min<std::size_t>(capacity, std::size_t(3000 - sent));
                std::memset(buffer, 'x', n);
                sent += int(n);
                return n;
            });
            r.addHeader("Content-Length", "3000");
            reply(std::move(r));
        },
        {HttpMethod::Get}, &err))
        << err.toStdString();
    ASSERT_TRUE(app.registerHandler(
        "/plain",
        [](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r(200);
            r.setBody("ok");
            reply(std::move(r));
        },
        {HttpMethod::Get}, &err));
    ASSERT_TRUE(server.start(1));  // one I/O loop for both connections

    Client blocked;
    ASSERT_TRUE(blocked.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(blocked.send("GET /blocked HTTP/1.1\r\nHost: t\r\n\r\n"));
    calls->firstRead.get_future().wait();
    // The reader now blocks its thread; the only loop still answers another connection.
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
        auto r = roundTrip(server.port(), "GET /plain HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        if (r && r->status == 200 && r->body == "ok")
            ++answered;
    }
    EXPECT_EQ(answered, 3);
    gate->release();
    auto r = blocked.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, std::string(3000, 'x'));
    calls->finished.get_future().wait();
    EXPECT_EQ(calls->finals.load(), 1);
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->threads.size(), 1u);
    for (const std::string& name : calls->names)
        EXPECT_EQ(name.rfind("http-io-", 0), std::string::npos) << name;
}

}  // namespace

}  // namespace http_stream_lane_test
