// The stop of a serving HttpApp: the listeners close and idle connections with them, while the requests in flight
// finish with Connection: close (a streamed body to its last byte), until the drain time passes or a second
// termination signal comes, which cut what is left.
#include "http_test_client.h"
#include "unit/http/eventually.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

constexpr auto kForever = std::chrono::hours(1);

HttpResponse text(int status, const QByteArray& body) {
    HttpResponse r(status);
    r.setContentType("text/plain");
    r.setBody(body);
    return r;
}

bool connectionRefused(quint16 port) {
    Client c;
    return !c.connect("127.0.0.1", port);
}

// The byte at `offset` of the streamed body.
char patternByte(long long offset) { return char((offset * 7 + offset / 4096) % 253); }

// A server run on a thread of the test; run()'s result is kept for the test to wait on.
class DrainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        QString err;
        // Keeps the reply for the test to give when it wants.
        ASSERT_TRUE(app_.registerHandler(
            "/held",
            [this](const HttpRequestPtr&, ReplyCallback&& reply) {
                std::lock_guard lock(mutex_);
                held_ = std::move(reply);
                heldPromise_.set_value();
            },
            {HttpMethod::Get}, &err))
            << err.toStdString();
        ASSERT_TRUE(app_.registerHandler(
            "/quick", [](const HttpRequestPtr&, ReplyCallback&& reply) { reply(text(200, "quick")); },
            {HttpMethod::Get}, &err))
            << err.toStdString();
        ASSERT_TRUE(app_.addListener("127.0.0.1", 0, &err)) << err.toStdString();
        port_ = app_.listenerPort(0);
    }
    void TearDown() override {
        {
            // A test that failed half way leaves nothing for the drain to wait on.
            std::lock_guard lock(mutex_);
            if (held_.pending())
                held_(text(500, "left over"));
        }
        app_.stop();
        if (runner_.joinable())
            runner_.join();
    }

    void start() {
        app_.setThreadNum(2);
        runner_ = std::thread([this] { result_.set_value(app_.run()); });
        ran_ = result_.get_future();
    }
    // Whether run() has returned, waiting up to a minute (a loaded machine) for it.
    bool runEnded() { return ran_.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }
    bool runStillServing() { return ran_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

    // A client with one request on the held route, once its handler has it.
    bool holdOneRequest(Client& c) {
        if (!c.connect("127.0.0.1", port_) || !c.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n"))
            return false;
        heldPromise_.get_future().wait();
        return true;
    }
    // A client whose keep-alive connection has been answered once and now waits for nothing.
    bool idleKeepAlive(Client& c) {
        if (!c.connect("127.0.0.1", port_) || !c.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"))
            return false;
        const auto r = c.read();
        return r && r->status == 200 && r->header("Connection") != "close";
    }
    void answerHeld(const QByteArray& body) {
        std::lock_guard lock(mutex_);
        held_(text(200, body));
    }

    zhttp::HttpApp app_;
    quint16 port_ = 0;
    std::thread runner_;
    std::promise<int> result_;
    std::future<int> ran_;
    std::mutex mutex_;
    ReplyCallback held_;
    std::promise<void> heldPromise_;
};

// How the stop comes and what ends the request in flight.
struct StopCase {
    const char* name;
    bool bySignal;                         // SIGTERM; otherwise stop()
    std::chrono::milliseconds drainTime;
    bool answeredInTime;                   // the handler answers during the drain
    bool secondSignal;                     // a second SIGTERM while the request is in flight
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DrainStopTest : public DrainTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DrainStopTest, IdleConnectionsCloseAtOnceAndTheRequestInFlightEndsAsTheCaseSays) {
    const StopCase& c = GetParam();
    app_.setShutdownDrainTime(c.drainTime);
    start();
    Client inFlight;
    ASSERT_TRUE(holdOneRequest(inFlight));
    Client idle;
    ASSERT_TRUE(idleKeepAlive(idle));

    if (c.bySignal) {
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    } else {
        app_.stop();
    }
    // The listener goes first: a connection made after the stop is refused.
    EXPECT_TRUE(eventually([&] { return connectionRefused(port_); }));
    if (c.drainTime == kForever) {
        // Only the request in flight holds the server: the idle connection is closed while it still runs.
        EXPECT_TRUE(idle.closedByServer());
        EXPECT_TRUE(runStillServing());
    }

    if (c.secondSignal) {
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    }
    if (c.answeredInTime) {
        answerHeld("finished during the drain");
        const auto r = inFlight.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "finished during the drain");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(inFlight.closedByServer());
        inFlight.close();  // as a client does after Connection: close; the server lingers for it until then
        ASSERT_TRUE(runEnded());
    } else {
        // Cut: the connection ends with no answer, and run() returns although the handler never answered.
        ASSERT_TRUE(runEnded());
        EXPECT_TRUE(inFlight.closedByServer());
        answerHeld("after the cut");  // the loops are gone; this must neither run nor crash
    }
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(ran_.get(), 0);
}

const StopCase kStopCases[] = {
    {"StopLetsTheRequestFinish", false, kForever, true, false},
    {"SignalLetsTheRequestFinish", true, kForever, true, false},
    {"TheBoundCutsASlowerRequest", false, std::chrono::milliseconds(50), false, false},
    {"NoDrainTimeCutsAtOnce", true, std::chrono::milliseconds(0), false, false},
    {"ASecondSignalCutsTheDrainShort", true, kForever, false, true},
};

INSTANTIATE_TEST_SUITE_P(Stops, DrainStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(DrainTest, ARequestArrivingOnAnOpenConnectionDuringTheDrainIsAnsweredWithClose) {
    app_.setShutdownDrainTime(kForever);
    start();
    Client inFlight;
    ASSERT_TRUE(holdOneRequest(inFlight));
    // Half a request head: it has begun, so it counts as in flight and is not closed as idle.
    const std::uint64_t readBefore = app_.bytesReadCount();
    const std::string firstPart = "GET /quick HTTP/1.1\r\nHo";
    Client partial;
    ASSERT_TRUE(partial.connect("127.0.0.1", port_));
    ASSERT_TRUE(partial.send(firstPart));
    ASSERT_TRUE(eventually([&] { return app_.bytesReadCount() >= readBefore + firstPart.size(); }));
    app_.stop();
    ASSERT_TRUE(eventually([&] { return connectionRefused(port_); }));
    ASSERT_TRUE(partial.send("st: t\r\n\r\n"));
    const auto r = partial.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "quick");
    EXPECT_EQ(r->header("Connection"), "close");
    partial.close();
    EXPECT_TRUE(runStillServing());  // the held request still runs
    answerHeld("held");
    const auto held = inFlight.read();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->header("Connection"), "close");
    inFlight.close();
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(ran_.get(), 0);
}

TEST_F(DrainTest, AStreamedBodyLargerThanTheSocketBuffersIsDeliveredWholeDuringTheDrain) {
    constexpr long long kTotal = 64LL * 1024 * 1024;
    auto finalCalls = std::make_shared<std::atomic<int>>(0);
    QString err;
    ASSERT_TRUE(app_.registerHandler(
        "/stream",
        [finalCalls](const HttpRequestPtr&, ReplyCallback&& reply) {
            HttpResponse r(200);
            r.setStreamBody([finalCalls, sent = 0LL](char* buffer, std::size_t capacity) mutable -> std::size_t {
                if (!buffer) {
                    finalCalls->fetch_add(1);
                    return 0;
                }
                const std::size_t n = std::size_t(std::min<long long>(qint64(capacity), kTotal - sent));
                for (std::size_t i = 0; i < n; ++i)
                    buffer[i] = patternByte(sent + (long long)i);
                sent += (long long)n;
                return n;
            });
            r.addHeader("Content-Length", QByteArray::number(kTotal));
            reply(std::move(r));
        },
        {HttpMethod::Get}, &err))
        << err.toStdString();
    app_.setShutdownDrainTime(kForever);
    start();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", port_));
    // The head only, for now: the rest of the body waits in the socket buffers and in the server.
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string head;
    char byte = 0;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        ASSERT_EQ(::recv(c.fd(), &byte, 1, 0), 1);
        head += byte;
    }
    EXPECT_NE(head.find("Connection: close"), std::string::npos);

    app_.stop();
    ASSERT_TRUE(eventually([&] { return connectionRefused(port_); }));
    EXPECT_TRUE(runStillServing());
    long long received = 0;
    long long mismatches = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::recv(c.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            mismatches += buffer[std::size_t(i)] != patternByte(received + i) ? 1 : 0;
        received += n;
    }
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0);
    c.close();
    ASSERT_TRUE(runEnded());
    EXPECT_EQ(ran_.get(), 0);
    EXPECT_EQ(finalCalls->load(), 1);
}

}  // namespace
