// Streamed response bodies: fixed length, close-delimited, HEAD, early end and abort by the client; the body
// source always gets exactly one final call with a null buffer.
#include "http_test_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

struct StreamProbe {
    std::atomic<int> finalCalls{0};
    std::atomic<long long> produced{0};
    std::atomic<size_t> largestAsk{0};  // the most the source was asked for in one call
    std::promise<void> finished;
    void asked(size_t capacity) {
        size_t seen = largestAsk.load();
        while (capacity > seen && !largestAsk.compare_exchange_weak(seen, capacity)) {
        }
    }
};

// A body source producing `total` bytes (negative: without end) of a known pattern, pausing before each piece.
zhttp::HttpStreamReader patternSource(std::shared_ptr<StreamProbe> probe, long long total, size_t maxPiece,
                                      std::chrono::microseconds pause = {}) {
    return [probe, total, maxPiece, pause, sent = 0LL](char* buffer, size_t capacity) mutable -> size_t {
        if (!buffer) {
            if (probe->finalCalls.fetch_add(1) == 0)
                probe->finished.set_value();
            return 0;
        }
        probe->asked(capacity);
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        size_t n = std::min(capacity, maxPiece);
        if (total >= 0)
            n = size_t(std::min<long long>(n, total - sent));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = char((sent + static_cast<long long>(i)) % 251);
        sent += static_cast<long long>(n);
        probe->produced = sent;
        return n;
    };
}

std::string pattern(long long n) {
    std::string s(size_t(n), '\0');
    for (long long i = 0; i < n; ++i)
        s[size_t(i)] = char(i % 251);
    return s;
}

class StreamTest : public ::testing::Test {
protected:
    void add(const char* path, long long total, long long declared, size_t piece, std::shared_ptr<StreamProbe> probe,
             std::chrono::microseconds pause = {}) {
        QString err;
        ASSERT_TRUE(app_.registerHandler(
            path,
            [=](const HttpRequestPtr&, ReplyCallback&& reply) {
                HttpResponse r(200);
                r.setStreamBody(patternSource(probe, total, piece, pause));
                r.setAttachmentName(QStringLiteral("季度 report.pdf"));
                if (declared >= 0)
                    r.addHeader("Content-Length", QByteArray::number(declared));
                reply(std::move(r));
            },
            {HttpMethod::Get}, &err))
            << err.toStdString();
    }
    zhttp::HttpApp app_;
    RunningServer server_{app_};
};

TEST_F(StreamTest, BodiesEndAsDeclaredAndTheSourceAlwaysGetsItsFinalCall) {
    const long long size = 300000;
    auto sized = std::make_shared<StreamProbe>();
    auto unsized = std::make_shared<StreamProbe>();
    auto headProbe = std::make_shared<StreamProbe>();
    auto shortProbe = std::make_shared<StreamProbe>();
    add("/sized", size, size, 70000, sized);
    add("/unsized", 5000, -1, 1000, unsized);
    add("/head", size, size, 70000, headProbe);
    add("/short", 4, 10, 100, shortProbe);
    ASSERT_TRUE(server_.start());

    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /sized HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Length"), std::to_string(size));
        EXPECT_EQ(r->header("Content-Type"), "application/pdf");
        EXPECT_EQ(r->header("Content-Disposition"),
                  "attachment; filename=\"report.pdf\"; filename*=UTF-8''%E5%AD%A3%E5%BA%A6%20report.pdf");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(r->body == pattern(size));
        EXPECT_TRUE(c.closedByServer());
    }
    {
        auto r = roundTrip(server_.port(), "GET /unsized HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has("Content-Length"));
        EXPECT_TRUE(r->body == pattern(5000));  // delimited by the close
    }
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto r = c.read(true);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->header("Content-Length"), std::to_string(size));
        EXPECT_TRUE(c.closedByServer());
        EXPECT_EQ(headProbe->produced.load(), 0);
    }
    {
        // The source ends before the declared length: the client gets what there was, then the close.
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_FALSE(c.read().has_value());
        EXPECT_EQ(c.pending().size(), 4u);
    }
    for (auto* p : {sized.get(), unsized.get(), headProbe.get(), shortProbe.get()}) {
        p->finished.get_future().wait();
        EXPECT_EQ(p->finalCalls.load(), 1);
    }
}

// The next chunk is read while the previous one is written, a chunk gathering several reads of the source; whichever
// side is slower, the body must arrive whole and in order (the pattern's period, 251, divides no read or chunk
// size, so a swapped, repeated or misplaced piece shows), the source is never asked for more than 64 KiB at once,
// and a client that stops reading must stop the source too, not let it run ahead into memory. Bodies around the
// chunk size (256 KiB) cover the last piece of a chunk and a chunk cut short by the body's end.
TEST_F(StreamTest, BodyArrivesWholeAndInOrderWhicheverSideIsSlower) {
    struct Case {
        const char* path;
        long long total;
        size_t piece;
        std::chrono::microseconds producerPause;
        bool slowClient;
    };
    const Case cases[] = {
        {"/slow-producer", 40LL * 65536 + 123, 65536, std::chrono::microseconds(3000), false},
        {"/slow-producer-small-pieces", 300000, 7000, std::chrono::microseconds(500), false},
        {"/slow-client", 48LL * 1024 * 1024 + 5, 65536, {}, true},
        {"/slow-client-odd-pieces", 3LL * 1024 * 1024, 50000, {}, true},
        {"/fast", 8LL * 1024 * 1024 + 3, 65536, {}, false},
        {"/fast-small-pieces", 2LL * 1024 * 1024 + 1, 1000, {}, false},
        {"/one-chunk-less-one", 256 * 1024 - 1, 65536, {}, false},
        {"/one-chunk", 256 * 1024, 30000, std::chrono::microseconds(200), false},
        {"/one-chunk-and-one", 256 * 1024 + 1, 65536, {}, false},
        {"/two-chunks-and-one-slow", 512 * 1024 + 1, 65536, std::chrono::microseconds(2000), false},
    };
    std::vector<std::shared_ptr<StreamProbe>> probes;
    for (const Case& k : cases) {
        probes.push_back(std::make_shared<StreamProbe>());
        add(k.path, k.total, k.total, k.piece, probes.back(), k.producerPause);
    }
    ASSERT_TRUE(server_.start());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.path);
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        if (k.slowClient) {
            // A fixed receive buffer: no autotuning (up to tcp_rmem's maximum) soaks up what the pause should hold.
            const int size = 64 * 1024;
            ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        }
        ASSERT_TRUE(c.send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::string received;
        std::vector<char> buf(k.slowClient ? 4096 : 65536);
        bool paused = false;
        size_t sinceNap = 0;
        while (true) {
            const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            received.append(buf.data(), size_t(n));
            if (!k.slowClient)
                continue;
            if (!paused && k.total > 16LL * 1024 * 1024 && received.size() > 65536) {
                // Stopped reading: only the socket buffers and the two chunks may fill meanwhile.
                paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_LT(probes[i]->produced.load(), k.total / 2);
            }
            sinceNap += size_t(n);
            if (sinceNap >= 256 * 1024) {
                sinceNap = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const size_t headEnd = received.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_NE(received.find("Content-Length: " + std::to_string(k.total)), std::string::npos);
        const std::string body = received.substr(headEnd + 4);
        EXPECT_EQ(body.size(), size_t(k.total));
        EXPECT_TRUE(body == pattern(k.total));
        probes[i]->finished.get_future().wait();
        EXPECT_EQ(probes[i]->finalCalls.load(), 1);
        EXPECT_EQ(probes[i]->produced.load(), k.total);
        EXPECT_LE(probes[i]->largestAsk.load(), 65536u);
    }
}

// Many bodies at once: those beyond the memory budget for large chunks are sent in small ones, and every body still
// arrives whole and in order.
TEST_F(StreamTest, ManyBodiesAtOnceEachArriveWhole) {
    const long long total = 1024LL * 1024 + 7;
    constexpr int kClients = 20;  // more than the budget for large chunks holds
    std::vector<std::shared_ptr<StreamProbe>> probes;
    for (int i = 0; i < kClients; ++i) {
        probes.push_back(std::make_shared<StreamProbe>());
        add(("/many-" + std::to_string(i)).c_str(), total, total, 65536, probes.back());
    }
    ASSERT_TRUE(server_.start());
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([this, i, &bodies] {
            Client c;
            if (!c.connect("127.0.0.1", server_.port()) ||
                !c.send("GET /many-" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"))
                return;
            std::string received;
            std::vector<char> buf(16384);
            for (ssize_t n; (n = ::recv(c.fd(), buf.data(), buf.size(), 0)) > 0;) {
                received.append(buf.data(), size_t(n));
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // keeps them all open at once
            }
            const size_t headEnd = received.find("\r\n\r\n");
            if (headEnd != std::string::npos)
                bodies[size_t(i)] = received.substr(headEnd + 4);
        });
    for (std::thread& t : clients)
        t.join();
    const std::string expected = pattern(total);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bodies[size_t(i)].size(), size_t(total));
        EXPECT_TRUE(bodies[size_t(i)] == expected);
        probes[size_t(i)]->finished.get_future().wait();
        EXPECT_EQ(probes[size_t(i)]->finalCalls.load(), 1);
        EXPECT_LE(probes[size_t(i)]->largestAsk.load(), 65536u);
    }
}

// A source slower than the socket (a paced download) must not have its bytes held back until a whole chunk has
// gathered: here its second read waits until the client has the first piece, which only a chunk sent as soon as
// the socket is idle delivers.
TEST_F(StreamTest, SlowSourceBytesGoOutWithoutWaitingForAFullChunk) {
    const long long total = 4LL * 1024 * 1024;
    auto probe = std::make_shared<StreamProbe>();
    auto firstPieceArrived = std::make_shared<std::promise<void>>();
    auto released = firstPieceArrived->get_future().share();
    auto source = patternSource(probe, total, 65536);
    QString err;
    ASSERT_TRUE(app_.registerHandler(
        "/paced",
        [=](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r(200);
            r.setStreamBody([source, released, calls = 0](char* buffer, size_t capacity) mutable {
                if (buffer && ++calls == 2)
                    released.wait();
                return source(buffer, capacity);
            });
            r.addHeader("Content-Length", QByteArray::number(total));
            reply(std::move(r));
        },
        {HttpMethod::Get}, &err))
        << err.toStdString();
    ASSERT_TRUE(server_.start());
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    // A generous bound only so that a held-back piece fails the test instead of hanging it.
    const timeval wait{30, 0};
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    ASSERT_TRUE(c.send("GET /paced HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string received;
    std::vector<char> buf(65536);
    bool gateOpened = false;
    while (true) {
        const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        received.append(buf.data(), size_t(n));
        const size_t headEnd = received.find("\r\n\r\n");
        if (!gateOpened && headEnd != std::string::npos && received.size() > headEnd + 4) {
            gateOpened = true;
            firstPieceArrived->set_value();
        }
    }
    if (!gateOpened)
        firstPieceArrived->set_value();  // let the source finish
    EXPECT_TRUE(gateOpened) << "no body byte arrived while the source waited";
    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(received.substr(headEnd + 4) == pattern(total));
    probe->finished.get_future().wait();
    EXPECT_EQ(probe->finalCalls.load(), 1);
}

TEST_F(StreamTest, ClientLeavingMidBodyEndsTheSource) {
    auto endless = std::make_shared<StreamProbe>();
    add("/endless", -1, 1LL << 40, 65536, endless);
    ASSERT_TRUE(server_.start());
    {
        Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c.send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"));
        char buf[4096];
        ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
        // Closing with unread data resets the connection; the server's next write fails.
    }
    endless->finished.get_future().wait();
    EXPECT_EQ(endless->finalCalls.load(), 1);
}

TEST_F(StreamTest, ServerStopEndsARunningStream) {
    // An endless body never finishes during a drain; with no drain time the stop ends it at once.
    app_.setShutdownDrainTime(std::chrono::milliseconds(0));
    auto endless = std::make_shared<StreamProbe>();
    add("/endless", -1, 1LL << 40, 65536, endless);
    ASSERT_TRUE(server_.start());
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(c.send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    // The client stops reading; the stream stalls on a full socket until the server stops.
    EXPECT_EQ(server_.stop(), 0);
    EXPECT_EQ(endless->finalCalls.load(), 1);
}

}  // namespace
