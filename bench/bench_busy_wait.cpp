// Writers taking turns at one database's write lock: every thread on a connection of its own commits short write
// transactions (BEGIN IMMEDIATE, one insert, COMMIT) as fast as it can, once with SQLite's own busy handler
// (sqlite3_busy_timeout, sleeping 1, 2, 5 ... 100 ms between tries) and once with the connections' wait
// (vyrnSetBusyWait, woken at the release), in turns, three rounds per case, in the same process on the same file.
// Printed per case: transactions/s of each, the longest wait of one transaction for its begin, the begins given up,
// and ratio = waits' transactions/s / SQLite handler's (median of the rounds; target >= 1.0).
#include "db/vyrn_db.h"
#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_log_write_batch.h"

#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Runs the same contended insert workload under two ways of waiting for the write lock and
// compares their throughput. main creates one WAL database and hands its path to runOnce, which
// opens a connection per thread, releases the threads together and condenses their work into an
// Outcome. A Case fixes the load, and the outcomes of each round become one ratio. Connections
// belong to a single run, while the database file and its growing table carry over from run to
// run.
struct Case {
    const char* name;
    int threads;
    int transactionsPerThread;
    const char* synchronous;
};

struct Outcome {
    double perSecond = 0;
    double worstBeginMs = 0;
    int givenUp = 0;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// For set-up statements only: a failure ends the process. The timed loop calls sqlite3_exec
// directly, because a refused begin there is a result to count.
void exec(sqlite3* h, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, message ? message : "");
        std::exit(1);
    }
}

// Opens and closes its own connections, so the wait chosen by ourWait never carries over into the
// next run. The file and table t must already exist, as the open flags do not create them.
Outcome runOnce(const std::string& path, const Case& c, bool ourWait)
{
    std::vector<sqlite3*> connections(size_t(c.threads), nullptr);
    const std::string synchronous = std::string("PRAGMA synchronous=") + c.synchronous;
    for (sqlite3*& h : connections) {
        if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "open failed: %s\n", sqlite3_errmsg(h));
            std::exit(1);
        }
        // synchronous is a setting of the connection and is not stored in the file, so each handle
        // needs it.
        exec(h, synchronous.c_str());
        if (ourWait)
            vyrnSetBusyWait(h, 15000);
        else
            sqlite3_busy_timeout(h, 15000);
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> givenUp{0};
    // Each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<double> worst(size_t(c.threads), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            sqlite3* h = connections[size_t(t)];
            sqlite3_stmt* insert = nullptr;
            sqlite3_prepare_v2(h, "INSERT INTO t(thread, v) VALUES(?, randomblob(200))", -1, &insert, nullptr);
            ready.fetch_add(1);
            // Threads hold here with their insert already prepared, so that none starts writing
            // while others are still being created.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < c.transactionsPerThread; ++i) {
                const Clock::time_point asked = Clock::now();
                if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
                    givenUp.fetch_add(1);
                    continue;
                }
                worst[size_t(t)] = std::max(worst[size_t(t)], seconds(Clock::now() - asked) * 1000);
                sqlite3_bind_int(insert, 1, t);
                sqlite3_step(insert);
                // Without the reset, the next turn's bind on the stepped statement would be
                // refused as misuse.
                sqlite3_reset(insert);
                // A failed COMMIT can leave the transaction open, and the next BEGIN on this
                // connection would then fail too.
                if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            sqlite3_finalize(insert);
        });
    }
    while (ready.load() < c.threads)
        std::this_thread::yield();
    // Taken before the gate opens, so opening, preparing and thread creation stay outside the
    // measured time.
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& t : threads)
        t.join();
    const double elapsed = seconds(Clock::now() - start);
    for (sqlite3* h : connections)
        sqlite3_close_v2(h);
    Outcome o;
    o.givenUp = givenUp.load();
    // With 64 threads of 40 transactions, 10 begins given up and 2 s elapsed, this is (2560 - 10)
    // / 2 = 1275.
    o.perSecond = (double(c.threads) * c.transactionsPerThread - o.givenUp) / elapsed;
    o.worstBeginMs = *std::max_element(worst.begin(), worst.end());
    return o;
}

std::string loadAverage()
{
    std::string text;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, f))
            text = buf;
        std::fclose(f);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Cuts at the third space: "0.52 0.58 0.59 1/467 12345" becomes "0.52 0.58 0.59". If the file
    // cannot be read, the result is empty.
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, third);
}

}  // namespace

int main()
{
    VyrnDb::configureSqliteProcess();
    if (!vyrnInstallLogWriteBatching()) {
        std::fprintf(stderr, "the file layer could not be installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("busy.db")).toStdString();
    {
        sqlite3* h = nullptr;
        sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // WAL mode is recorded in the database file, so the connections opened later by runOnce
        // use it without asking.
        exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, thread INTEGER, v BLOB)");
        sqlite3_close_v2(h);
    }
    // In WAL mode FULL syncs the log at every commit, while NORMAL leaves syncing to checkpoints,
    // so the second case commits faster and gets more transactions per thread: 6400 a run against
    // 2560.
    const Case cases[] = {
        {"64 writers, synchronous FULL", 64, 40, "FULL"},
        {"16 writers, synchronous NORMAL", 16, 400, "NORMAL"},
    };
    std::printf("load average at the start: %s\n", loadAverage().c_str());
    for (const Case& c : cases) {
        std::vector<double> ratios;
        for (int round = 1; round <= 3; ++round) {
            Outcome sqlite, ours;
            // Turns: SQLite's handler first in odd rounds, the wait first in even ones.
            if (round % 2 == 1) {
                sqlite = runOnce(path, c, false);
                ours = runOnce(path, c, true);
            } else {
                ours = runOnce(path, c, true);
                sqlite = runOnce(path, c, false);
            }
            ratios.push_back(ours.perSecond / sqlite.perSecond);
            std::printf("%s, round %d (load %s): SQLite's handler %.0f tx/s, longest begin %.1f ms, %d given up; "
                        "the wait %.0f tx/s, longest begin %.1f ms, %d given up; ratio %.2f\n",
                        c.name, round, loadAverage().c_str(), sqlite.perSecond, sqlite.worstBeginMs, sqlite.givenUp,
                        ours.perSecond, ours.worstBeginMs, ours.givenUp, ratios.back());
            std::fflush(stdout);
        }
        // Sorting puts the median at index 1: 1.20, 0.90, 1.10 gives 1.10, so one outlying round
        // does not decide the result.
        std::sort(ratios.begin(), ratios.end());
        std::printf("%s: ratio the wait / SQLite's handler %.2f (median of 3; target >= 1.0)\n", c.name, ratios[1]);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return 0;
}
