// Declared-route registration (the declaration table decides which paths may be registered, one owner
// per path) and the guard that runs every declared handler on the guarded-request pool.
#include "core/vyrn_config.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_health_routes.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A fresh server object and an empty path -> owner registry for each test.
class Registration : public ::testing::Test {
protected:
    // The route registry and the current app pointer are reached through free functions and
    // outlive a test object, so both are set afresh here. A path still claimed by an earlier test
    // would count as owned, and registering it again would add no handler to this test's app.
    void SetUp() override
    {
        httptest::ensureQtApp();
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        // A guarded request may still be unwinding after its answer reached the client.
        vyrnDrogonGuardedRequestPool().waitForDone();
        // The server stops before the app pointer is cleared and before the fixture's members are
        // destroyed, so no new request arrives while the app is being taken down.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    // Sends one bodyless request on a new connection and waits for its answer. An empty result
    // stands for a failed connection or a missing answer, so callers assert on the optional before
    // reading the status.
    std::optional<httptest::Response> get(const std::string& target, const std::string& method = "GET")
    {
        httptest::Client client;
        if (!client.connect("127.0.0.1", server.port()))
            return std::nullopt;
        client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
        // An answer to HEAD may announce a length without sending a body, so the reader is told
        // not to wait for one.
        return client.read(method == "HEAD");
    }

    // The server is built from this app, so the app is declared first: members are constructed in
    // this order and destroyed in reverse.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
};

// Builds a handler that answers 200 with a fixed text. The text is captured by value, but the
// counter is captured as a pointer and must outlive every request that can reach the handler.
// Without a counter nothing is counted.
VyrnDrogonRouteHandler answering(const QByteArray& text, std::atomic<int>* calls = nullptr)
{
    return [text, calls](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
        if (calls)
            ++*calls;
        zhttp::HttpResponse response(200);
        response.setBody(text);
        reply(std::move(response));
    };
}

using RegistrationDeathTest = Registration;

TEST_F(RegistrationDeathTest, PathWithoutDeclarationRowEndsTheProcess)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // in a plain fork, which matters in a program that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Near misses of declared rows: case, trailing slash, and a path the table never names.
    for (const char* path : {"/api/v2/unknown/thing", "/API/v2/transfers/outbound-transfers/search",
                             "/api/v2/transfers/outbound-transfers/search/", "/health"}) {
        const std::string expected = std::string("undeclared drogon API route path=") + path;
        // The statement runs in a child process, so the parent's registry is untouched and the
        // loop can go on to the next path. The expected text is matched against the child's error
        // output and includes the path, so a death for another reason does not pass.
        EXPECT_DEATH(vyrnDrogonRegisterDeclaredHandler(QString::fromLatin1(path), answering("x"),
                                                       vyrnDrogonGetPostMethods()),
                     expected)
            << path;
    }
}

TEST_F(RegistrationDeathTest, SecondOwnerOfAPathEndsTheProcessNamingBoth)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString path = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
    // The first claim returns true. The threadsafe child runs this test from its start, so it
    // makes this claim too before it reaches the conflicting one.
    ASSERT_TRUE(vyrnDrogonClaimRoute(path, QStringLiteral("VyrnFirstService::op")));
    EXPECT_DEATH(vyrnDrogonClaimRoute(path, QStringLiteral("VyrnSecondService::op")),
                 "drogon route registration conflict path=/api/v2/transfers/outbound-transfers/search "
                 "existing_owner=VyrnFirstService::op owner=VyrnSecondService::op");
    // False means that no new claim was made, not that something failed. The second owner existed
    // in the child alone, so here the first one still holds the path.
    EXPECT_FALSE(vyrnDrogonClaimRoute(path, QStringLiteral("VyrnFirstService::op"))) << "same owner: nothing to do";
}

TEST_F(Registration, SameOwnerTwiceRegistersOnceAndTheFirstHandlerServes)
{
    const VyrnApiDeclaration* row = findApiDeclaration("/api/v2/transfers/outbound-transfers/search");
    ASSERT_NE(row, nullptr);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    const QString path = QString::fromUtf8(row->path);
    // Both calls take their owner from the same declaration row, so the second finds the path
    // already claimed by that owner and returns without handing its handler to the framework.
    vyrnDrogonRegisterDeclaredHandler(path, answering("first", &first), vyrnDrogonGetPostMethods());
    // A second framework registration of the same path and methods would be refused (and fatal).
    vyrnDrogonRegisterDeclaredHandler(path, answering("second", &second), vyrnDrogonGetPostMethods());
    ASSERT_TRUE(server.start());

    const auto r = get(row->path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "first");
    // The two counters show which handler ran: one request gives first = 1 and second = 0, so the
    // later registration did not replace the earlier one.
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0);
}

TEST_F(Registration, PatternRowRegistersAsAPatternAndPassesItsSegments)
{
    QByteArray seen;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/extract/library/{policyId}/{fileId}"),
        [&seen](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // The names in the braces are the keys of the path parameters: for
            // /extract/library/P-1/F000042 policyId is "P-1" and fileId is "F000042". The value is
            // stored before the reply, so it is set by the time get() returns.
            seen = request->pathParameter("policyId") + "|" + request->pathParameter("fileId");
            reply(zhttp::HttpResponse(200));
        },
        vyrnDrogonGetMethods());
    ASSERT_TRUE(server.start());

    const auto hit = get("/extract/library/P-1/F000042");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
    EXPECT_EQ(seen, "P-1|F000042");
    // One segment per brace: a deeper path is not this route.
    const auto deeper = get("/extract/library/P-1/F000042/extra");
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->status, 404);
}

TEST_F(Registration, GuardAnswersInternalErrorWhenTheHandlerThrowsAndServesOn)
{
    std::atomic<int> calls{0};
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/transfers/outbound-transfers/search"),
        [&](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // Counting comes before the throw, so the failing request is counted as well and the
            // three requests below end at 3.
            ++calls;
            if (request->query() == "throw")
                throw std::runtime_error("handler failure");
            reply(zhttp::HttpResponse(200));
        },
        vyrnDrogonGetPostMethods());
    ASSERT_TRUE(server.start());

    const auto ok = get("/api/v2/transfers/outbound-transfers/search");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    const auto thrown = get("/api/v2/transfers/outbound-transfers/search?throw");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    // The client gets a fixed JSON error; the exception's own text, "handler failure", does not
    // appear in the answer.
    EXPECT_EQ(thrown->body, R"({"err":"internal_error"})");

    const auto after = get("/api/v2/transfers/outbound-transfers/search");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the guard serves on after a handler threw";
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(Registration, LivenessAnswersWhileGuardedHandlersAreBusy)
{
    // The liveness paths come from this separate route group. "/health" has no declaration row, so
    // it could not be registered through the declared-route call used below.
    registerVyrnDrogonHealthStaticErrorRoutes(VyrnConfig());
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    int entered = 0;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/transfers/outbound-transfers/search"),
        [&](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                ++entered;
                gateChanged.notify_all();
                // Waiting releases the mutex, so the other handlers can enter and be counted while
                // this one is blocked. The predicate also covers a handler that arrives after the
                // gate has opened: it passes straight through.
                gateChanged.wait(lock, [&] { return open; });
            }
            reply(zhttp::HttpResponse(204));
        },
        vyrnDrogonGetPostMethods());
    ASSERT_TRUE(server.start(2));

    // Four times as many busy guarded requests as the server has I/O threads: they wait on the guarded-request
    // pool, so every I/O thread stays free for the liveness routes.
    constexpr int kWaiting = 8;
    // The clients are kept here so that their connections stay open until the answers are read at
    // the end; a client local to the loop would be destroyed after each pass.
    std::vector<std::unique_ptr<httptest::Client>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        auto client = std::make_unique<httptest::Client>();
        ASSERT_TRUE(client->connect("127.0.0.1", server.port()));
        ASSERT_TRUE(client->send("GET /api/v2/transfers/outbound-transfers/search HTTP/1.1\r\nHost: t\r\n\r\n"));
        waiting.push_back(std::move(client));
    }
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        // Not an ASSERT: the handlers that did start must still be let go below.
        EXPECT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return entered == kWaiting; }))
            << "the busy handlers never all started";
    }
    // Statuses are collected now and compared after the gate is open, so a failed liveness request
    // cannot leave the handlers blocked. A request without an answer counts as 0.
    std::vector<int> statuses;
    // Sixteen requests alternate between "/" for even and "/health" for odd numbers.
    for (int i = 0; i < 2 * kWaiting; ++i) {
        const auto health = get(i % 2 ? "/health" : "/");
        statuses.push_back(health ? health->status : 0);
    }
    {
        const std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    EXPECT_EQ(statuses, std::vector<int>(2 * kWaiting, 200)) << "liveness answered while the handlers were busy";

    for (auto& client : waiting) {
        const auto answered = client->read();
        ASSERT_TRUE(answered) << "the guarded request completes once its handler goes on";
        // 204 differs from the 200 of the liveness routes, so this answer can only be the one the
        // released handler gave.
        EXPECT_EQ(answered->status, 204);
    }
}

TEST_F(Registration, GuardedHandlersRunOffTheIoThreads)
{
    std::mutex mutex;
    std::vector<std::string> threads;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/transfers/outbound-transfers/search"),
        [&](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                // Handlers may run on several pool threads at once, so the shared list is locked.
                // The lock ends before the reply is sent.
                const std::lock_guard lock(mutex);
                threads.emplace_back(name);
            }
            reply(zhttp::HttpResponse(200));
        },
        vyrnDrogonGetPostMethods());
    ASSERT_TRUE(server.start(2));

    for (int i = 0; i < 4; ++i) {
        const auto r = get("/api/v2/transfers/outbound-transfers/search");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Once the pool is idle no handler can still be adding a name, and the count below is final.
    vyrnDrogonGuardedRequestPool().waitForDone();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), 4u);
    // Searching backwards from position 0 tests the start of the name alone: "http-io-1" would
    // give 0 and fail, while npos means that the name has another prefix.
    for (const std::string& name : threads)
        EXPECT_EQ(name.rfind("http-io-", 0), std::string::npos) << name;
}

}  // namespace
