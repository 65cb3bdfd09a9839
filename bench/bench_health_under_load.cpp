// Liveness latency while guarded requests are stuck. An in-process server with the health routes and one guarded
// route whose handler writes to a SQLite database; 16 clients call the guarded route while another connection
// holds the database's write lock (BEGIN IMMEDIATE), so every guarded request waits in the busy timeout on a
// thread of the guarded-request pool, and meanwhile /health is called from 8 keep-alive connections (spread over
// the I/O loops). That case and /health alone on an idle server (the reference) take turns for several rounds;
// printed are the medians over the rounds of p50 and p99 of /health in each, and the ratio of the held case's p99
// to the reference's, same run, same clients. Target: p99 ratio <= 2.
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_health_routes.h"

#include "bench_http_client.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using benchhttp::Connection;

constexpr int kWaiting = 16;
constexpr int kHealthConnections = 8;
constexpr int kHealthRequests = 16000;  // per case and round, over all health connections
constexpr int kRounds = 5;              // the cases take turns; medians over the rounds are printed
// The holders give up after this long, so a server that blocks /health behind them still ends the run.
constexpr auto kHoldAtMost = std::chrono::seconds(20);

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
const std::string kGuarded = "POST /api/v2/transfers/outbound-transfers/search HTTP/1.1\r\nHost: b\r\n"
                             "Content-Length: 0\r\n\r\n";

QString g_dbPath;
std::atomic<int> g_entered{0};
std::atomic<int> g_connectionSerial{0};

// The guarded route: a single-row write on a connection of its own, waiting out a held write lock.
void guardedWrite(const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply)
{
    g_entered.fetch_add(1);
    const QString name = QStringLiteral("bench-guarded-%1").arg(g_connectionSerial.fetch_add(1));
    int status = 200;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(g_dbPath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        if (!db.open()) {
            status = 500;
        } else {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("INSERT INTO t(x) VALUES (1)")))
                status = 500;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    reply(zhttp::HttpResponse(status));
}

double percentileUs(std::vector<double>& us, double p)
{
    if (us.empty())
        return 0;
    std::sort(us.begin(), us.end());
    const size_t rank = size_t(std::ceil(p * double(us.size())));
    return us[std::min(us.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Latency {
    double p50 = 0, p99 = 0, max = 0;
    int failures = 0;
};

// /health from every health connection, one thread each, kHealthRequests in all.
Latency measureHealth(std::vector<std::unique_ptr<Connection>>& connections)
{
    std::vector<std::vector<double>> perThread(connections.size());
    std::vector<int> failures(connections.size(), 0);
    std::vector<std::thread> threads;
    const int each = kHealthRequests / int(connections.size());
    for (size_t i = 0; i < connections.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < each; ++n) {
                const auto t0 = Clock::now();
                const int status = connections[i]->exchange(kHealth);
                const auto t1 = Clock::now();
                if (status != 200) {
                    ++failures[i];
                    if (status == 0)
                        return;
                }
                perThread[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    Latency out;
    for (size_t i = 0; i < perThread.size(); ++i) {
        all.insert(all.end(), perThread[i].begin(), perThread[i].end());
        out.failures += failures[i];
    }
    out.p50 = percentileUs(all, 0.50);
    out.p99 = percentileUs(all, 0.99);
    out.max = all.empty() ? 0 : all.back();
    return out;
}

// Something that holds a lock on a thread of its own until released (or kHoldAtMost passes).
class Holder {
public:
    template <class Take, class Give>
    void start(Take take, Give give)
    {
        thread_ = std::thread([this, take, give] {
            take();
            {
                std::unique_lock lock(mutex_);
                taken_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, kHoldAtMost, [this] { return released_; });
            }
            give();
        });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return taken_; });
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool taken_ = false;
    bool released_ = false;
};

// Runs one case: the holder takes its lock, 16 guarded requests go out and are seen to be in their handlers,
// /health is measured, the holder lets go and every guarded request must then be answered 200.
Latency runCase(const char* name, quint16 port, std::vector<std::unique_ptr<Connection>>& health, Holder& holder,
                const std::function<void()>& take, const std::function<void()>& give)
{
    g_entered = 0;
    holder.start(take, give);
    std::vector<std::thread> waiting;
    std::atomic<int> answered{0};
    std::atomic<int> sent{0};
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&, port] {
            Connection c(port);
            sent.fetch_add(1);
            if (c.exchange(kGuarded) == 200)
                answered.fetch_add(1);
        });
    }
    // Every guarded request is in its handler before /health is measured.
    while (sent.load() < kWaiting || g_entered.load() < kWaiting)
        std::this_thread::yield();
    // Let SQLite's busy handler reach its steady 100 ms retries: what is measured is /health beside requests that
    // wait, not the first few milliseconds of their arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Latency l = measureHealth(health);
    holder.release();
    for (auto& t : waiting)
        t.join();
    if (answered.load() != kWaiting)
        std::fprintf(stderr, "%s: only %d of %d guarded requests answered 200\n", name, answered.load(), kWaiting);
    return l;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    QTemporaryDir dir;
    g_dbPath = dir.filePath(QStringLiteral("bench.db"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-setup"));
        db.setDatabaseName(g_dbPath);
        if (!db.open() || !QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t(x INTEGER)")) ||
            !QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=WAL"))) {
            std::fprintf(stderr, "bench_health_under_load: cannot create the database\n");
            return 1;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-setup"));

    zhttp::HttpApp app;
    vyrnDrogonSetHttpApp(&app);
    app.setThreadNum(4);
    registerVyrnDrogonHealthStaticErrorRoutes(VyrnConfig());
    vyrnDrogonRegisterDeclaredHandler(QStringLiteral("/api/v2/transfers/outbound-transfers/search"), guardedWrite,
                                      vyrnDrogonGetPostMethods());
    QString err;
    if (!app.addListener(QStringLiteral("127.0.0.1"), 0, &err)) {
        std::fprintf(stderr, "bench_health_under_load: %s\n", qPrintable(err));
        return 1;
    }
    const quint16 port = app.listenerPort(0);
    std::thread server([&app] { app.run(); });

    std::vector<std::unique_ptr<Connection>> health;
    for (int i = 0; i < kHealthConnections; ++i) {
        health.push_back(std::make_unique<Connection>(port));
        if (health.back()->exchange(kHealth) != 200) {
            std::fprintf(stderr, "bench_health_under_load: /health does not answer\n");
            return 1;
        }
    }

    measureHealth(health);  // warm-up

    auto holdDatabase = [] {
        QSqlDatabase h = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-holder"));
        h.setDatabaseName(g_dbPath);
        if (!h.open() || !QSqlQuery(h).exec(QStringLiteral("BEGIN IMMEDIATE")))
            std::fprintf(stderr, "db holder: %s\n", qPrintable(h.lastError().text()));
    };
    auto releaseDatabase = [] {
        {
            QSqlDatabase h = QSqlDatabase::database(QStringLiteral("bench-holder"));
            QSqlQuery(h).exec(QStringLiteral("ROLLBACK"));
            h.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-holder"));
    };
    std::vector<Latency> idle, db;
    for (int round = 0; round < kRounds; ++round) {
        idle.push_back(measureHealth(health));
        Holder dbHolder;
        db.push_back(runCase("db", port, health, dbHolder, holdDatabase, releaseDatabase));
    }
    auto median = [](const std::vector<Latency>& runs, double Latency::*field) {
        std::vector<double> v;
        for (const Latency& l : runs)
            v.push_back(l.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto failures = [](const std::vector<Latency>& runs) {
        int n = 0;
        for (const Latency& l : runs)
            n += l.failures;
        return n;
    };

    std::printf("/health latency, %d requests over %d connections per case and round, %d rounds, %d guarded "
                "requests waiting\n",
                kHealthRequests, kHealthConnections, kRounds, kWaiting);
    std::printf("%-34s %12s %12s %12s %6s %8s\n", "case (medians over the rounds)", "p50 us", "p99 us", "max us",
                "fail", "p99 x");
    const double reference = median(idle, &Latency::p99);
    auto line = [&](const char* name, const std::vector<Latency>& runs) {
        const double p99 = median(runs, &Latency::p99);
        std::printf("%-34s %12.1f %12.1f %12.1f %6d %8.2f\n", name, median(runs, &Latency::p50), p99,
                    median(runs, &Latency::max), failures(runs), reference > 0 ? p99 / reference : 0.0);
    };
    line("idle (reference)", idle);
    line("database write lock held", db);
    std::printf("target: p99 x <= 2\n");

    app.stop();
    server.join();
    vyrnDrogonSetHttpApp(nullptr);
    return 0;
}
