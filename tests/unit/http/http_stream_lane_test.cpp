// Stream body readers run off the I/O loops: every call of one body, its final call included, on one thread that
// is not an I/O thread, so a reader that blocks holds up no other connection of its loop.
#include "eventually.h"
#include "http_test_client.h"

#include "http/http_internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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
    void close()
    {
        std::lock_guard lock(mutex);
        open = false;
    }
};

// The next bytes of a body of `total` bytes of `c`, `*sent` of which went out before.
std::size_t fill(char* buffer, std::size_t capacity, char c, int total, int* sent)
{
    const std::size_t n = std::min<std::size_t>(capacity, std::size_t(total - *sent));
    std::memset(buffer, c, n);
    *sent += int(n);
    return n;
}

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
                return fill(buffer, capacity, 'x', 3000, &sent);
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


// Bodies sent at once each have a lane of their own: one whose reader blocks holds up no other body's reads, however
// many are under way (more than a fixed handful of shared lanes would give).
TEST(StreamLanes, BodiesUnderWayAtOnceNeverQueueBehindEachOthersReads)
{
    zhttp::HttpApp app;
    RunningServer server(app);
    constexpr int kBodies = 12;
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto finals = std::make_shared<std::atomic<int>>(0);
    QString err;
    ASSERT_TRUE(app.registerHandler(
        "/blocked",
        [gate, started, finals](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r(200);
            r.setStreamBody([gate, started, finals, first = true, sent = 0](char* buffer,
                                                                           std::size_t capacity) mutable
                            -> std::size_t {
                if (!buffer) {
                    finals->fetch_add(1);
                    return 0;
                }
                if (first) {
                    first = false;
                    started->fetch_add(1);
                    gate->wait();  // every body's first read blocks its lane until the test lets them go
                }
                return fill(buffer, capacity, 'y', 1000, &sent);
            });
            r.addHeader("Content-Length", "1000");
            reply(std::move(r));
        },
        {HttpMethod::Get}, &err))
        << err.toStdString();
    ASSERT_TRUE(server.start(2));

    // Twice: the second round finds the lanes the first gave back, and makes none.
    std::size_t lanesAfterFirstRound = 0;
    for (int round = 0; round < 2; ++round) {
        started->store(0);
        finals->store(0);
        gate->close();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kBodies; ++i) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_TRUE(clients.back()->connect("127.0.0.1", server.port()));
            ASSERT_TRUE(clients.back()->send("GET /blocked HTTP/1.1\r\nHost: t\r\n\r\n"));
        }
        // All of them read while every one of them blocks: none waits for another's lane.
        const bool allStarted = eventually([&] { return started->load() == kBodies; });
        EXPECT_TRUE(allStarted) << started->load() << " of " << kBodies << " bodies got their first read";
        EXPECT_GE(zhttp::detail::streamLaneCount(), std::size_t(kBodies));
        gate->release();
        for (auto& client : clients) {
            auto r = client->read();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->body, std::string(1000, 'y'));
        }
        EXPECT_TRUE(eventually([&] { return finals->load() == kBodies; })) << finals->load();
        EXPECT_TRUE(eventually([] { return zhttp::detail::streamLaneBodies() == 0; }))
            << zhttp::detail::streamLaneBodies() << " bodies still counted on lanes";
        if (round == 0)
            lanesAfterFirstRound = zhttp::detail::streamLaneCount();
        else
            EXPECT_EQ(zhttp::detail::streamLaneCount(), lanesAfterFirstRound);
    }
}

// What a body's reader wrote into the slots is gone from them before their memory is freed: a body of one slot, one
// that wraps the ring of slots several times, and one whose client goes in the middle.
TEST(StreamLanes, TheSlotsAreWipedBeforeTheyAreFreed)
{
    struct Gone {
        std::mutex mutex;
        std::size_t buffers = 0;
        std::size_t bytes = 0;
        std::size_t residue = 0;  // bytes of the body still there
    };
    auto gone = std::make_shared<Gone>();
    zhttp::detail::setStreamBufferGoneHookForTesting([gone](const char* bytes, std::size_t size) {
        std::lock_guard lock(gone->mutex);
        ++gone->buffers;
        gone->bytes += size;
        gone->residue += std::size_t(std::count(bytes, bytes + size, 'w'));
    });
    struct Case {
        const char* what;
        int length;
        bool clientLeaves;
    };
    const Case cases[] = {
        {"one slot", 3000, false},
        {"the ring several times over", 5 << 20, false},
        {"the client leaves after the first bytes", 5 << 20, true},
    };
    for (const Case& c : cases) {
        zhttp::HttpApp app;
        RunningServer server(app);
        auto finals = std::make_shared<std::atomic<int>>(0);
        auto reads = std::make_shared<std::atomic<int>>(0);
        QString err;
        ASSERT_TRUE(app.registerHandler(
            "/body",
            [finals, reads, length = c.length](const HttpRequestPtr&, ReplyCallback&& reply) {
                HttpResponse r(200);
                r.setStreamBody([finals, reads, length, sent = 0](char* buffer,
                                                                  std::size_t capacity) mutable -> std::size_t {
                    if (!buffer) {
                        finals->fetch_add(1);
                        return 0;
                    }
                    reads->fetch_add(1);
                    return fill(buffer, capacity, 'w', length, &sent);
                });
                r.addHeader("Content-Length", QByteArray::number(length));
                reply(std::move(r));
            },
            {HttpMethod::Get}, &err))
            << err.toStdString();
        ASSERT_TRUE(server.start(1));
        {
            std::lock_guard lock(gone->mutex);
            gone->buffers = gone->bytes = gone->residue = 0;
        }
        {
            Client client;
            ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
            ASSERT_TRUE(client.send("GET /body HTTP/1.1\r\nHost: t\r\n\r\n"));
            if (c.clientLeaves) {
                EXPECT_TRUE(eventually([&] { return reads->load() > 0; })) << c.what;
            } else {
                auto r = client.read();
                ASSERT_TRUE(r.has_value()) << c.what;
                EXPECT_EQ(r->body.size(), std::size_t(c.length)) << c.what;
            }
        }
        EXPECT_TRUE(eventually([&] { return finals->load() == 1; })) << c.what;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(gone->mutex);
            return gone->buffers == 1;
        })) << c.what;
        std::lock_guard lock(gone->mutex);
        EXPECT_GT(gone->bytes, 0u) << c.what;
        EXPECT_LE(gone->bytes, std::size_t(c.length)) << c.what;
        EXPECT_EQ(gone->residue, 0u) << c.what << ": " << gone->residue << " of " << gone->bytes << " bytes not wiped";
    }
    zhttp::detail::setStreamBufferGoneHookForTesting({});
}

// The lane a new body takes: a lane holding no body first, else a new one while under the cap, else the one holding
// the fewest (the first of them on a tie).
TEST(StreamLanes, ANewBodyTakesAnIdleLaneThenANewOneThenTheLeastLoaded)
{
    struct Case {
        const char* what;
        std::vector<std::size_t> bodies;
        std::size_t cap;
        std::size_t lane;
    };
    const Case cases[] = {
        {"no lane yet", {}, 4, 0},
        {"every lane busy, room for one more", {1, 1}, 4, 2},
        {"an idle lane before a new one", {1, 0, 1}, 4, 1},
        {"the first idle lane", {2, 0, 0}, 4, 1},
        {"at the cap: the fewest", {3, 1, 2, 1}, 4, 1},
        {"at the cap, all alike: the first", {2, 2}, 2, 0},
        {"at the cap, an idle one still first", {2, 2, 0}, 3, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zhttp::detail::chooseStreamLane(c.bodies, c.cap), c.lane) << c.what;
}

}  // namespace

}  // namespace http_stream_lane_test
