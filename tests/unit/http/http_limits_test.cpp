// Slow and numerous clients: the request head deadline, the minimum body rate, the connection caps (in all and
// per peer address), the budget for bodies being received, refusal before a body is read, and the throttle on
// repeated log lines. Deadlines are set short through the server's settings; what is checked is counted
// (messages sent before the close, answers, peak memory), never how long something took.
#include "http_test_client.h"

#include "http/http_internal.h"

#include <atomic>
#include <iostream>
#include <memory>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

using namespace std::chrono_literals;

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        QString err;
        ASSERT_TRUE(app_.registerHandler(
            "/size",
            [](const HttpRequestPtr& req, ReplyCallback&& reply) {
                HttpResponse r(200);
                r.setBody(QByteArray::number(req->body().size()));
                reply(std::move(r));
            },
            {HttpMethod::Get, HttpMethod::Post}, &err))
            << err.toStdString();
        ASSERT_TRUE(app_.registerHandler(
            "/getonly", [](const HttpRequestPtr&, ReplyCallback&& reply) { reply(HttpResponse(200)); },
            {HttpMethod::Get}, &err));
    }
    void TearDown() override { server_.stop(); }

    zhttp::HttpApp app_;
    RunningServer server_{app_};
};

// Sends one piece every `gap` until the server has closed or `pieces` are out; returns how many went out.
int trickle(Client& client, const std::string& piece, int pieces, std::chrono::milliseconds gap) {
    for (int i = 0; i < pieces; ++i) {
        if (client.closedNow() || !client.send(piece))
            return i;
        std::this_thread::sleep_for(gap);
    }
    return pieces;
}

TEST_F(LimitsTest, TricklingHeadIsClosedAtTheHeadDeadlineThoughEveryLineResetsIdleTime) {
    app_.setIdleTimeout(60s);
    app_.setRequestDeadlines(300ms, 30s, 1024);
    ASSERT_TRUE(server_.start());
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(client.send("GET /size HTTP/1.1\r\n"));
    // 150 lines, 40 ms apart: about 6 s of a head that never ends, when the deadline is 0.3 s.
    const int sent = trickle(client, "X-Line: 1\r\n", 150, 40ms);
    EXPECT_LT(sent, 150) << "the connection stayed open for the whole trickle";
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(client.pending().empty()) << "no answer to a head that never ended";
}

TEST_F(LimitsTest, BodyBelowTheMinimumRateIsClosedAndOneAboveItCompletes) {
    // 1536 bytes per 1.5 s window at least. The window is far longer than the steady sender's 40 ms pauses: on two
    // busy cores a stall of half a second between two of its pieces is not rare, and must not pass for a slow body.
    app_.setRequestDeadlines(30s, 1500ms, 1024);
    ASSERT_TRUE(server_.start());

    Client slow;
    ASSERT_TRUE(slow.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(slow.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    const int slowSent = trickle(slow, std::string(8, 's'), 150, 40ms);  // 200 bytes a second
    EXPECT_LT(slowSent, 150) << "a body at 200 bytes a second was kept";

    Client steady;
    ASSERT_TRUE(steady.connect("127.0.0.1", server_.port()));
    ASSERT_TRUE(steady.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 102400\r\n\r\n"));
    ASSERT_EQ(trickle(steady, std::string(1024, 'f'), 100, 40ms), 100);  // 25 KiB a second, over two windows
    const auto r = steady.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "102400");
}

std::optional<Response> exchangeOn(Client& client, const std::string& target = "/size") {
    if (!client.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"))
        return std::nullopt;
    return client.read();
}

TEST_F(LimitsTest, ConnectionCapsRefuseAtOnceAndLeaveRoomForOtherAddresses) {
    app_.setConnectionLimits(8, 3);
    ASSERT_TRUE(server_.start());
    EXPECT_EQ(app_.connectionLimit(), 8u);
    EXPECT_EQ(app_.connectionLimitPerPeer(), 3u);

    // Each held connection has been answered once, so the server has admitted it before the next one comes.
    auto open = [this](const char* from) {
        auto c = std::make_unique<Client>();
        EXPECT_TRUE(c->connect("127.0.0.1", server_.port(), from));
        return c;
    };
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(open("127.0.0.1"));
        const auto r = exchangeOn(*held.back());
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->status, 200);
    }
    auto overPeer = open("127.0.0.1");
    EXPECT_FALSE(exchangeOn(*overPeer).has_value()) << "a fourth connection from one address";
    EXPECT_TRUE(overPeer->closedByServer());

    // Another address still gets in, up to the total.
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
        held.push_back(open(from));
        const auto r = exchangeOn(*held.back());
        ASSERT_TRUE(r.has_value()) << from;
        EXPECT_EQ(r->status, 200) << from;
    }
    auto overTotal = open("127.0.0.5");
    EXPECT_FALSE(exchangeOn(*overTotal).has_value()) << "a ninth connection in all";

    // A closed connection gives its place back to its address (once its loop has carried out the close).
    held.front()->close();
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        auto again = open("127.0.0.1");
        const auto r = exchangeOn(*again);
        admitted = r && r->status == 200;
        if (admitted)
            held.push_back(std::move(again));
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(LimitsTest, BodiesBeingReceivedStayWithinTheBudgetAndItsShareComesBack) {
    constexpr qint64 kBudget = 8 * 1024 * 1024;
    app_.setBodyBufferBudget(kBudget);
    ASSERT_TRUE(server_.start(4));
    const std::string part(1024 * 1024, 'b');

    ASSERT_TRUE(resetPeakRss());
    const long before = peakRssKib();
    const std::uint64_t readBefore = app_.bytesReadCount();
    std::uint64_t sent = 0;
    // 64 bodies of 16 MiB, each sent 1 MiB far and left there: 64 MiB would be held without the budget.
    std::vector<std::unique_ptr<Client>> halfSent;
    for (int i = 0; i < 64; ++i) {
        const std::string head = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 16777216\r\n\r\n";
        auto c = std::make_unique<Client>();
        ASSERT_TRUE(c->connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(c->send(head));
        sent += head.size();
        if (c->send(part))  // a refused one may be closed before all of it is taken
            sent += part.size();
        halfSent.push_back(std::move(c));
    }
    // Memory is read once the server has taken every byte the clients sent (kept or dropped).
    for (int i = 0; i < 2000 && app_.bytesReadCount() - readBefore < sent; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(app_.bytesReadCount() - readBefore, sent);
    const long grownKib = peakRssKib() - before;
    // The budget, plus room for the connections' own buffers and the allocator (up to 17 MiB seen in all).
    EXPECT_LT(grownKib, (kBudget + 16 * 1024 * 1024) / 1024) << "peak memory grew by " << grownKib << " KiB";
    std::cout << "64 half-sent bodies, budget " << kBudget / 1024 << " KiB: peak memory grew by " << grownKib
              << " KiB\n";

    // Closing them gives the budget back: a body of a quarter of it is taken again.
    halfSent.clear();
    const std::string body(kBudget / 4, 'q');
    bool accepted = false;
    for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
        const auto r = roundTrip(server_.port(), "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        accepted = r && r->status == 200 && r->body == std::to_string(body.size());
        if (!accepted)
            std::this_thread::sleep_for(10ms);  // the closes are carried out on the loops' threads
    }
    EXPECT_TRUE(accepted);
}

TEST_F(LimitsTest, RefusedRouteOrMethodIsAnsweredBeforeTheBody) {
    ASSERT_TRUE(server_.start());
    const struct {
        const char* name;
        std::string head;
        int status;
        const char* allow;
    } cases[] = {
        {"undeclared API path", "POST /api/v2/none HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 404, ""},
        {"unknown path", "POST /none HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 404, ""},
        {"method not served", "POST /getonly HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 405,
         "GET, HEAD"},
        {"chunked to an unknown path", "POST /none HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 404,
         ""},
    };
    for (const auto& c : cases) {
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
        ASSERT_TRUE(client.send(c.head));  // and not a byte of the body
        const auto r = client.read();
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->header("Allow"), c.allow) << c.name;
        EXPECT_EQ(r->header("Connection"), "close") << c.name;
    }
    // Without a body the connection is kept as before.
    Client keep;
    ASSERT_TRUE(keep.connect("127.0.0.1", server_.port()));
    for (int i = 0; i < 2; ++i) {
        const auto r = exchangeOn(keep, "/none");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 404);
    }
}

TEST(LogThrottle, ReportsOnceAnIntervalWithTheCountSinceTheLastReport) {
    zhttp::detail::LogThrottle throttle(1s);
    const auto t0 = zhttp::detail::LogThrottle::Clock::now();
    const struct {
        std::chrono::milliseconds at;
        std::size_t reported;
    } events[] = {
        {0ms, 1}, {1ms, 0}, {500ms, 0}, {999ms, 0}, {1000ms, 4}, {1001ms, 0}, {5000ms, 2}, {5000ms, 0}, {6000ms, 2},
    };
    for (const auto& e : events)
        EXPECT_EQ(throttle.note(t0 + e.at), e.reported) << e.at.count() << " ms";
}

}  // namespace
