// The connection time limits over a keep-alive connection's whole life: idle time between requests, the request
// head deadline, the minimum body rate and the idle time of a write the peer does not read. Each limit is first
// kept on one connection for several of its periods (each request moving it on), then broken on that same
// connection, which must be closed. What is checked is counted (exchanges answered, steps taken before the close),
// never how long something took.
#include "http_test_client.h"

#include <functional>

using namespace httptest;
using zhttp::HttpMethod;
using zhttp::HttpRequestPtr;
using zhttp::HttpResponse;
using zhttp::ReplyCallback;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBigAnswer = 32 * 1024 * 1024;  // far more than the socket buffers hold
constexpr std::size_t kMidAnswer = 1024 * 1024;
constexpr auto kStep = 40ms;
constexpr int kMaxSteps = 500;  // 20 s of steps against limits of 1.5-2 s
// Traffic that keeps a limit leaves it well over a second at every step: on two busy cores a client or loop thread
// can be held off for half a second or more, and a stall longer than the room left would break a kept limit.

struct LimitCase {
    const char* name;
    std::chrono::milliseconds idle, head, bodyWindow;
    // Traffic within the limit, spread over at least two of its periods on one connection; true when all of it
    // was answered.
    std::function<bool(Client&)> keep;
    // Step `step` of traffic that breaks the limit; false once the server has closed the connection.
    std::function<bool(Client&, int step)> offend;
};

// A request sent in `pieces` parts `gap` apart; true when it is answered 200 with `body`.
bool exchange(Client& client, const std::string& request, const std::string& body, int pieces = 1,
              std::chrono::milliseconds gap = 0ms) {
    const std::size_t part = (request.size() + std::size_t(pieces) - 1) / std::size_t(pieces);
    for (std::size_t at = 0; at < request.size(); at += part) {
        if (at > 0)
            std::this_thread::sleep_for(gap);
        if (!client.send(request.substr(at, part)))
            return false;
    }
    const auto r = client.read();
    return r && r->status == 200 && r->body == body;
}

std::string post(std::size_t bodySize) {
    return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
           std::string(bodySize, 'b');
}

const LimitCase kCases[] = {
    {"idle time between requests", 2s, 30s, 30s,
     [](Client& c) {
         // Forty-five requests 100 ms apart, over two idle periods, each moving the limit on.
         for (int i = 0; i < 45; ++i) {
             if (!exchange(c, "GET /size HTTP/1.1\r\nHost: t\r\n\r\n", "0"))
                 return false;
             std::this_thread::sleep_for(100ms);
         }
         return true;
     },
     [](Client& c, int) { return !c.closedNow(); }},
    {"request head deadline", 60s, 2s, 30s,
     [](Client& c) {
         // Heads of 0.64 s each (five parts 160 ms apart), back to back over three head deadlines, then a pause
         // longer than the deadline, then more: the deadline runs per head and not in between.
         for (int i = 0; i < 10; ++i) {
             if (!exchange(c, "GET /size HTTP/1.1\r\nHost: t\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "0", 5, 160ms))
                 return false;
             if (i == 4)
                 std::this_thread::sleep_for(2300ms);
         }
         return true;
     },
     [](Client& c, int step) {
         if (step == 0)
             return c.send("GET /size HTTP/1.1\r\n");
         return !c.closedNow() && c.send("X-Line: 1\r\n");  // a head that never ends
     }},
    {"minimum body rate", 60s, 30s, 1500ms,
     [](Client& c) {
         // Bodies of 4 KiB in five parts 30 ms apart, well above 1 KiB a second, back to back over several rate
         // windows, then a pause longer than a window, then more: no window is measured while no body is being
         // received.
         for (int i = 0; i < 24; ++i) {
             if (!exchange(c, post(4096), "4096", 5, 30ms))
                 return false;
             if (i == 11)
                 std::this_thread::sleep_for(1800ms);
         }
         return true;
     },
     [](Client& c, int step) {
         if (step == 0)
             return c.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
         return !c.closedNow() && c.send(std::string(8, 's'));  // 200 bytes a second
     }},
    {"idle time of a write the peer does not read", 2s, 30s, 30s,
     [](Client& c) {
         // Answers of 1 MiB read at once, 200 ms apart, over two idle periods.
         for (int i = 0; i < 24; ++i) {
             if (!exchange(c, "GET /mid HTTP/1.1\r\nHost: t\r\n\r\n", std::string(kMidAnswer, 'x')))
                 return false;
             std::this_thread::sleep_for(200ms);
         }
         return true;
     },
     [](Client& c, int step) {
         if (step == 0)
             return c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");  // and never read
         return true;
     }},
};

class TimeLimitTest : public ::testing::TestWithParam<LimitCase> {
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
        for (const auto& [path, size] : {std::pair{"/big", kBigAnswer}, std::pair{"/mid", kMidAnswer}}) {
            ASSERT_TRUE(app_.registerHandler(
                path,
                [size = size](const HttpRequestPtr&, ReplyCallback&& reply) {
                    HttpResponse r(200);
                    r.setBody(QByteArray(qsizetype(size), 'x'));
                    reply(std::move(r));
                },
                {HttpMethod::Get}, &err))
                << err.toStdString();
        }
    }
    void TearDown() override { server_.stop(); }

    zhttp::HttpApp app_;
    RunningServer server_{app_};
};

TEST_P(TimeLimitTest, KeptForSeveralPeriodsThenBrokenAndClosed) {
    const LimitCase& limit = GetParam();
    app_.setIdleTimeout(limit.idle);
    app_.setRequestDeadlines(limit.head, limit.bodyWindow, 1024);
    ASSERT_TRUE(server_.start());
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", server_.port()));
    // A fixed receive buffer: left to itself the kernel grows it while the reader keeps up (up to 32 MiB here), and
    // after megabytes of answers read at once the unread answer could fit in it whole and arrive complete.
    const int receiveBuffer = 256 * 1024;
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);

    ASSERT_TRUE(limit.keep(client)) << "traffic within the limit was not answered";
    EXPECT_EQ(app_.openConnectionCount(), 1u);

    int steps = 0;
    while (steps < kMaxSteps && app_.openConnectionCount() > 0 && limit.offend(client, steps)) {
        ++steps;
        std::this_thread::sleep_for(kStep);
    }
    EXPECT_LT(steps, kMaxSteps) << "the connection outlived its limit more than ten times over";
    for (int i = 0; i < kMaxSteps && app_.openConnectionCount() > 0; ++i)
        std::this_thread::sleep_for(kStep);
    EXPECT_EQ(app_.openConnectionCount(), 0u);
    // Closed without an answer to the offending request, or with only part of the unread one.
    EXPECT_FALSE(client.read().has_value());
}

INSTANTIATE_TEST_SUITE_P(Limits, TimeLimitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             }
                             return name;
                         });

}  // namespace
