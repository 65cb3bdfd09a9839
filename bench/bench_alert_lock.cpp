// What the audit alert pass costs the guarded requests. The pass takes the exclusive side of the process-wide
// request lock for its whole run, once a second; every guarded handler takes the shared side. One in-process
// server with a guarded route (wrapped by the same guard as the declared routes) is driven by N client threads,
// each on a keep-alive connection of its own, for a fixed time per run; printed are throughput and latency
// percentiles of each run and their ratios against the run without a writer:
//   a   no writer (reference);
//   b   the job's real alert pass once a second over a backlog of 20 000 audit events, and for comparison a writer
//       that holds the exclusive side for 10 ms every second;
//   c0  one long guarded request (sleeping in its handler, so it holds the shared side) and no writer: the
//       other requests keep flowing (control for c);
//   c   the same long request, and a writer that starts waiting for the exclusive side while it runs: the lock
//       prefers writers, so every new guarded request queues behind the waiting writer until the long request
//       ends and the writer has run.
// The server has N+1 I/O threads and the N+1 connections of a run are accepted one after the other, so the
// round-robin hand-out puts the long request's connection on an I/O thread of its own: what c shows is the
// lock, not a blocked I/O loop (c0 checks that).
#include "bench_alert_backlog.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_jobs.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "http/http_app.h"

#include "bench_http_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QReadWriteLock>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int clients = 8;
    int seconds = 3;  // length of the a and b runs; c0 and c run for 2 s
    int longMs = 500; // how long the long guarded request holds the shared side
};

quint16 g_port = 0;
int g_longMs = 500;
std::atomic<bool> g_longEntered{false};

const std::string kGuardedRequest = "GET /bench/guarded HTTP/1.1\r\nHost: b\r\n\r\n";
const std::string kLongRequest = "GET /bench/long HTTP/1.1\r\nHost: b\r\n\r\n";
const std::string kFreeRequest = "GET /bench/free HTTP/1.1\r\nHost: b\r\n\r\n";

using benchhttp::Connection;

struct Sample {
    Clock::duration start;  // from the start of the run
    Clock::duration latency;
};

struct RunResult {
    std::string name;
    size_t requests = 0;
    size_t errors = 0;
    double seconds = 0;
    double perSecond = 0;
    double p50us = 0, p99us = 0, maxUs = 0;
    // Longest time in which no client got an answer, and the sum of all such pauses over 1 ms: a closed-loop
    // client has one request in flight, so a stall shows up here, not in the count of slow requests.
    double longestPauseMs = 0, pausedMs = 0;
    std::vector<Sample> samples;  // all clients, by start time
};

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentileUs(const std::vector<Clock::duration>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const size_t rank = size_t(std::ceil(p * double(sorted.size())));
    return micros(sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)]);
}

// Opens the clients' connections plus one spare (the long request's in c), one after the other, each answered
// once before the next is opened so the server accepts them in this order: N+1 consecutive accepts land on N+1
// different I/O loops. The spare is the first.
bool openConnections(int clients, std::vector<std::unique_ptr<Connection>>* out)
{
    out->clear();
    for (int i = 0; i <= clients; ++i) {
        auto c = std::make_unique<Connection>(g_port);
        if (c->exchange(kFreeRequest) != 200)
            return false;
        out->push_back(std::move(c));
    }
    return true;
}

// Drives the guarded route from every client connection for `length`; `side` runs on a thread of its own from
// the same start instant (the writer, the long request).
RunResult runLoad(const std::string& name, int clients, Clock::duration length,
                  const std::function<void(Clock::time_point start, Clock::time_point deadline, Connection& spare)>& side)
{
    RunResult result;
    result.name = name;
    std::vector<std::unique_ptr<Connection>> connections;
    if (!openConnections(clients, &connections)) {
        std::fprintf(stderr, "bench_alert_lock: could not open the connections\n");
        std::exit(1);
    }
    std::vector<std::vector<Sample>> perClient(static_cast<size_t>(clients));
    std::vector<size_t> errors(static_cast<size_t>(clients), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Connection& connection = *connections[size_t(i) + 1];
            std::vector<Sample>& samples = perClient[size_t(i)];
            samples.reserve(200000);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (;;) {
                const Clock::time_point t0 = Clock::now();
                if (t0 >= deadline)
                    break;
                const int status = connection.exchange(kGuardedRequest);
                const Clock::time_point t1 = Clock::now();
                if (status != 200) {
                    ++errors[size_t(i)];
                    if (status == 0)
                        break;
                    continue;
                }
                samples.push_back({t0 - start, t1 - t0});
            }
        });
    }
    while (ready.load() < clients)
        std::this_thread::yield();
    start = Clock::now();
    deadline = start + length;
    go.store(true, std::memory_order_release);
    std::thread sideThread;
    if (side)
        sideThread = std::thread([&] { side(start, deadline, *connections[0]); });
    for (std::thread& t : threads)
        t.join();
    const Clock::time_point end = Clock::now();
    if (sideThread.joinable())
        sideThread.join();

    std::vector<Clock::duration> latencies;
    for (size_t i = 0; i < perClient.size(); ++i) {
        result.errors += errors[i];
        for (const Sample& s : perClient[i]) {
            latencies.push_back(s.latency);
            result.samples.push_back(s);
        }
    }
    std::sort(result.samples.begin(), result.samples.end(),
              [](const Sample& x, const Sample& y) { return x.start < y.start; });
    std::sort(latencies.begin(), latencies.end());
    result.requests = latencies.size();
    result.seconds = std::chrono::duration<double>(end - start).count();
    result.perSecond = result.seconds > 0 ? double(result.requests) / result.seconds : 0;
    result.p50us = percentileUs(latencies, 0.50);
    result.p99us = percentileUs(latencies, 0.99);
    result.maxUs = latencies.empty() ? 0 : micros(latencies.back());
    std::vector<Clock::duration> done;
    done.reserve(result.samples.size());
    for (const Sample& s : result.samples)
        done.push_back(s.start + s.latency);
    std::sort(done.begin(), done.end());
    for (size_t i = 1; i < done.size(); ++i) {
        const double gapMs = micros(done[i] - done[i - 1]) / 1000.0;
        result.longestPauseMs = std::max(result.longestPauseMs, gapMs);
        if (gapMs > 1.0)
            result.pausedMs += gapMs;
    }
    return result;
}

void printRun(const RunResult& r)
{
    std::printf("%-34s %8zu req %7.0f req/s  p50 %6.1f us  p99 %7.1f us  max %9.1f us  longest pause %7.2f ms  "
                "paused %7.2f ms  errors %zu\n",
                r.name.c_str(), r.requests, r.perSecond, r.p50us, r.p99us, r.maxUs, r.longestPauseMs, r.pausedMs,
                r.errors);
}

void printRatio(const RunResult& r, const RunResult& ref)
{
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("ratio %-34s / a: throughput %.2f  p50 %.2f  p99 %.2f  max %.1f  longest pause %.1f\n",
                r.name.c_str(), ratio(r.perSecond, ref.perSecond), ratio(r.p50us, ref.p50us),
                ratio(r.p99us, ref.p99us), ratio(r.maxUs, ref.maxUs), ratio(r.longestPauseMs, ref.longestPauseMs));
}

// Requests whose answer came back within [from, to] (offsets from the run's start).
size_t completedBetween(const RunResult& r, Clock::duration from, Clock::duration to)
{
    size_t n = 0;
    for (const Sample& s : r.samples) {
        const Clock::duration done = s.start + s.latency;
        if (done >= from && done <= to)
            ++n;
    }
    return n;
}

// An alert pass once a second (first at 0.5 s) holding the exclusive side for `hold`.
RunResult runPeriodicWriter(int clients, Clock::duration length, Clock::duration hold, const std::string& name)
{
    std::vector<double> heldMs;
    std::vector<double> waitMs;
    RunResult r = runLoad(name, clients, length, [&](Clock::time_point start, Clock::time_point deadline, Connection&) {
        for (int k = 0;; ++k) {
            const Clock::time_point due = start + 500ms + k * 1s;
            if (due + hold >= deadline)
                break;
            std::this_thread::sleep_until(due);
            const Clock::time_point asked = Clock::now();
            vyrnDrogonRequestLock().lockForWrite();
            const Clock::time_point got = Clock::now();
            std::this_thread::sleep_for(hold);  // the pass's own work, which the requests wait out
            const Clock::time_point released = Clock::now();
            vyrnDrogonRequestLock().unlock();
            waitMs.push_back(std::chrono::duration<double, std::milli>(got - asked).count());
            heldMs.push_back(std::chrono::duration<double, std::milli>(released - got).count());
        }
    });
    printRun(r);
    double maxHeld = 0, maxWait = 0;
    for (double h : heldMs)
        maxHeld = std::max(maxHeld, h);
    for (double w : waitMs)
        maxWait = std::max(maxWait, w);
    std::printf("    writer passes %zu, held up to %.2f ms each, waited up to %.2f ms for the lock\n", heldMs.size(),
                maxHeld, maxWait);
    return r;
}

// The job's real alert pass once a second (first at 0.5 s) over a backlog of audit events, each tick draining what
// its catch-up passes reach; every pass takes the exclusive side itself. Printed with the passes' lock holds.
RunResult runPeriodicRealPass(int clients, Clock::duration length, const VyrnConfig& config, const std::string& name)
{
    std::vector<double> tickMs;
    RunResult r = runLoad(name, clients, length, [&](Clock::time_point start, Clock::time_point deadline, Connection&) {
        for (int k = 0;; ++k) {
            const Clock::time_point due = start + 500ms + k * 1s;
            if (due + 200ms >= deadline)
                break;
            std::this_thread::sleep_until(due);
            const Clock::time_point t0 = Clock::now();
            runDrogonJobPass(DrogonJobPass::AlertEvaluation, config);
            tickMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    });
    printRun(r);
    double maxTick = 0;
    for (double t : tickMs)
        maxTick = std::max(maxTick, t);
    std::printf("    alert ticks %zu, each up to %.2f ms of back-to-back passes\n", tickMs.size(), maxTick);
    return r;
}

// One long guarded request from 0.5 s; with `writer`, a writer starts waiting for the exclusive side 20 ms after
// the long handler has entered, holds it 1 ms once it has it.
RunResult runLongRequest(int clients, Clock::duration length, bool writer, const std::string& name)
{
    Clock::duration writerAsked{}, writerGot{}, longStarted{}, longDone{};
    int longStatus = 0;
    RunResult r = runLoad(name, clients, length, [&](Clock::time_point start, Clock::time_point, Connection& spare) {
        g_longEntered.store(false);
        std::this_thread::sleep_until(start + 500ms);
        std::thread longClient([&] {
            longStarted = Clock::now() - start;
            longStatus = spare.exchange(kLongRequest);
            longDone = Clock::now() - start;
        });
        const Clock::time_point giveUp = Clock::now() + 5s;
        while (!g_longEntered.load() && Clock::now() < giveUp)
            std::this_thread::sleep_for(100us);
        if (writer && g_longEntered.load()) {
            std::this_thread::sleep_for(20ms);
            writerAsked = Clock::now() - start;
            vyrnDrogonRequestLock().lockForWrite();
            writerGot = Clock::now() - start;
            std::this_thread::sleep_for(1ms);
            vyrnDrogonRequestLock().unlock();
        }
        longClient.join();
    });
    printRun(r);
    if (longStatus != 200)
        std::printf("    the long request failed (status %d)\n", longStatus);
    const Clock::duration window = writer ? writerGot - writerAsked : longDone - longStarted;
    const Clock::duration from = writer ? writerAsked : longStarted;
    // The 2 ms margin leaves out the requests that were already past the lock when the writer began to wait.
    std::printf("    long request %.0f ms; %s %.1f ms; requests answered meanwhile %zu\n",
                std::chrono::duration<double, std::milli>(longDone - longStarted).count(),
                writer ? "writer waited" : "window", std::chrono::duration<double, std::milli>(window).count(),
                completedBetween(r, from + 2ms, from + window));
    return r;
}

// How long the job thread's own alert pass holds the exclusive side on a fresh database with no events: the
// W of today's pass (its database connection is opened inside the lock). Passes run on one thread, as on the
// background job thread, so the first opens a new connection and the later ones reuse it.
void measureRealAlertPass()
{
    QTemporaryDir dir;
    VyrnConfig config;
    config.configPath = dir.path() + QStringLiteral("/zulvas.json");
    config.nodeId = QStringLiteral("node-bench");
    config.dataRoot = dir.path() + QStringLiteral("/data");
    config.dbPath = dir.path() + QStringLiteral("/zulvas.db");
    config.tenant.mode = QStringLiteral("single");
    config.tenant.corpId = QStringLiteral("C1");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    {
        VyrnDb init(config);
        if (!dir.isValid() || !init.initFreshSchema(&err)) {
            std::printf("d   real alert pass: skipped, no database (%s)\n", qPrintable(err));
            return;
        }
    }
    std::vector<double> heldMs;
    std::thread job([&] {
        for (int i = 0; i < 20; ++i) {
            const Clock::time_point t0 = Clock::now();
            runDrogonAlertEvaluation(config);
            heldMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    });
    job.join();
    std::vector<double> later(heldMs.begin() + 1, heldMs.end());
    std::sort(later.begin(), later.end());
    std::printf("d   real alert pass, empty database: first %.2f ms, later median %.3f ms, max %.3f ms "
                "(exclusive side held throughout)\n",
                heldMs.front(), later[later.size() / 2], later.back());
}

void registerRoutes(zhttp::HttpApp& server)
{
    QString err;
    auto ok = [](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
        zhttp::HttpResponse response(200);
        response.setContentType("text/plain");
        response.setBody(QByteArrayLiteral("ok"));
        reply(std::move(response));
    };
    auto slow = [](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
        g_longEntered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(g_longMs));
        zhttp::HttpResponse response(200);
        response.setContentType("text/plain");
        response.setBody(QByteArrayLiteral("slow"));
        reply(std::move(response));
    };
    const std::vector<zhttp::HttpMethod> get{zhttp::HttpMethod::Get};
    // The guarded routes use the wrapper every declared route is registered with (shared side of the lock).
    if (!server.registerHandler(QStringLiteral("/bench/guarded"), vyrnDrogonGuardDeclaredHandler(ok), get, &err) ||
        !server.registerHandler(QStringLiteral("/bench/long"), vyrnDrogonGuardDeclaredHandler(slow), get, &err) ||
        !server.registerHandler(QStringLiteral("/bench/free"), ok, get, &err)) {
        std::fprintf(stderr, "bench_alert_lock: %s\n", qPrintable(err));
        std::exit(1);
    }
}

int intArg(const char* value, int low, int high)
{
    const int v = std::atoi(value);
    return std::clamp(v, low, high);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--clients") && i + 1 < argc)
            options.clients = intArg(argv[++i], 1, 64);
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            options.seconds = intArg(argv[++i], 2, 10);
        else if (!std::strcmp(argv[i], "--long-ms") && i + 1 < argc)
            options.longMs = intArg(argv[++i], 50, 1000);
        else {
            std::fprintf(stderr, "usage: bench_alert_lock [--clients N (8)] [--seconds S (3)] [--long-ms M (500)]\n");
            return 2;
        }
    }
    g_longMs = options.longMs;

    zhttp::HttpApp server;
    server.setThreadNum(options.clients + 1);
    QString err;
    if (!server.addListener(QStringLiteral("127.0.0.1"), 0, &err)) {
        std::fprintf(stderr, "bench_alert_lock: %s\n", qPrintable(err));
        return 1;
    }
    registerRoutes(server);
    g_port = server.listenerPort(0);
    std::thread serving([&server] { server.run(); });

    std::printf("%d clients, %d I/O threads, %d s per run (2 s for c0/c), long request %d ms\n", options.clients,
                options.clients + 1, options.seconds, options.longMs);
    const Clock::duration length = std::chrono::seconds(options.seconds);
    // A short warm-up so the first measured run does not pay for cold caches and thread start-up.
    runLoad("warm-up", options.clients, 300ms, {});

    const RunResult a = runLoad("a   no writer", options.clients, length, {});
    printRun(a);
    // The real pass over a backlog of 20 000 events, in place of a writer that only sleeps.
    QTemporaryDir alertDir;
    VyrnConfig alertConfig;
    alertConfig.configPath = alertDir.path() + QStringLiteral("/zulvas.json");
    alertConfig.nodeId = QStringLiteral("node-bench");
    alertConfig.dataRoot = alertDir.path() + QStringLiteral("/data");
    alertConfig.dbPath = alertDir.path() + QStringLiteral("/zulvas.db");
    alertConfig.tenant.mode = QStringLiteral("single");
    alertConfig.tenant.corpId = QStringLiteral("corp-bench");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    {
        VyrnDb init(alertConfig);
        qint64 tenant = 0;
        if (!alertDir.isValid() || !init.initFreshSchema(&err) ||
            !buildAlertBacklog(init.database(), 500, 20000, QDateTime::currentSecsSinceEpoch(), &tenant)) {
            std::fprintf(stderr, "bench_alert_lock: backlog: %s\n", qPrintable(err));
            return 1;
        }
    }
    const RunResult b1 = runPeriodicRealPass(options.clients, length, alertConfig, "b   real alert pass every 1 s");
    const RunResult b10 = runPeriodicWriter(options.clients, length, 10ms, "b   writer 10 ms every 1 s");
    const RunResult c0 = runLongRequest(options.clients, 2s, false, "c0  long request, no writer");
    const RunResult c = runLongRequest(options.clients, 2s, true, "c   long request + waiting writer");
    for (const RunResult* r : {&b1, &b10, &c0, &c})
        printRatio(*r, a);
    measureRealAlertPass();

    server.stop();
    serving.join();
    return (a.errors + b1.errors + b10.errors + c0.errors + c.errors) == 0 ? 0 : 1;
}
