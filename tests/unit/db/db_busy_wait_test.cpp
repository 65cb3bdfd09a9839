// A connection that finds the write lock taken waits for it to be released: by a connection of this process it is
// woken at the release, by another process it is tried again until that one lets go, and past its total it gives up
// with "database is locked". A read budget's connections still answer busy at once, and get the wait back after it.
#include "db_test_util.h"

#include "db/vyrn_db_budget.h"
#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_log_write_batch.h"

#include <sqlite3.h>

#include <QProcess>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// A bound for waiting on another thread or process in these tests, far past anything a run needs; reaching it
// fails the test instead of hanging it.
constexpr auto kGiveUp = std::chrono::seconds(60);

class BusyWaitTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        VyrnDb::configureSqliteProcess();
        ASSERT_TRUE(vyrnInstallLogWriteBatching());
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("wait.db")).toStdString();
        sqlite3* setup = open();
        ASSERT_NE(setup, nullptr);
        ASSERT_EQ(exec(setup, "PRAGMA journal_mode=WAL; CREATE TABLE t(x)"), SQLITE_OK);
        sqlite3_close_v2(setup);
    }

    sqlite3* open() const
    {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(h);
            return nullptr;
        }
        return h;
    }
    static int exec(sqlite3* h, const char* sql)
    {
        return sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    }
    // Until the process's waits were entered `calls` times since `from`; false at the bound.
    static bool waitForCalls(long long from, long long calls)
    {
        const Clock::time_point end = Clock::now() + kGiveUp;
        while (vyrnBusyWaitCallsForTesting() - from < calls) {
            if (Clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // Another process (Python's sqlite3 module over the system's SQLite) takes the write lock with an insert, says so,
    // and runs `afterGo` once it reads a line. True once it holds the lock.
    bool holdInAnotherProcess(QProcess& other, const char* afterGo) const
    {
        const QString script = QStringLiteral("import sqlite3, sys\n"
                                              "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                              "c.execute('BEGIN IMMEDIATE')\n"
                                              "c.execute(\"INSERT INTO t VALUES('other')\")\n"
                                              "print('held', flush=True)\n"
                                              "sys.stdin.readline()\n") +
                               QString::fromLatin1(afterGo);
        other.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"), script, QString::fromStdString(path)});
        return other.waitForStarted() && other.waitForReadyRead(60000) &&
               other.readLine().trimmed() == QByteArray("held");
    }

    // A writer on its own thread: BEGIN IMMEDIATE under the wait, then an insert and the commit.
    struct Writer {
        std::thread thread;
        std::atomic<int> beginRc{-1};
        std::atomic<bool> done{false};
        std::string message;
        long long callsAtStart = 0;
        long long callsAtEnd = 0;
        void start(sqlite3* h, int totalMs)
        {
            thread = std::thread([this, h, totalMs] {
                vyrnSetBusyWait(h, totalMs);
                callsAtStart = vyrnBusyWaitCallsForTesting();
                const int rc = exec(h, "BEGIN IMMEDIATE");
                callsAtEnd = vyrnBusyWaitCallsForTesting();
                message = sqlite3_errmsg(h);
                if (rc == SQLITE_OK)
                    exec(h, "INSERT INTO t VALUES('waited'); COMMIT");
                beginRc = rc;
                done = true;
            });
        }
        void join()
        {
            if (thread.joinable())
                thread.join();
        }
        ~Writer() { join(); }
    };

    QTemporaryDir dir;
    std::string path;
};

// Another connection of this process holds the lock; the waiter gets it as soon as that one commits.
TEST_F(BusyWaitTest, AWriterOfThisProcessWakesTheWaiterAtItsCommit)
{
    sqlite3* holder = open();
    sqlite3* waiter = open();
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(exec(holder, "BEGIN IMMEDIATE; INSERT INTO t VALUES('held')"), SQLITE_OK);
    const long long before = vyrnBusyWaitCallsForTesting();
    Writer w;
    w.start(waiter, 15000);
    // The waiter is inside its wait; the holder commits.
    ASSERT_TRUE(waitForCalls(before, 1));
    EXPECT_FALSE(w.done.load());
    ASSERT_EQ(exec(holder, "COMMIT"), SQLITE_OK);
    w.join();
    EXPECT_EQ(w.beginRc.load(), SQLITE_OK) << w.message;
    // Woken by the release, not by running down a schedule of sleeps: one wait, a second only when this thread was
    // kept from committing for longer than a wait's bound.
    EXPECT_LE(w.callsAtEnd - w.callsAtStart, 3);
    sqlite3* reader = open();
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT group_concat(x, ',') FROM t", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "held,waited");
    sqlite3_finalize(s);
    sqlite3_close_v2(reader);
    sqlite3_close_v2(holder);
    sqlite3_close_v2(waiter);
}

// A holder this process's file layer never sees: the waiter keeps trying and gets the lock once it commits.
TEST_F(BusyWaitTest, AHolderInAnotherProcessIsWaitedFor)
{
    QProcess other;
    ASSERT_TRUE(holdInAnotherProcess(other, "c.execute('COMMIT')\n"));

    sqlite3* waiter = open();
    ASSERT_NE(waiter, nullptr);
    const long long before = vyrnBusyWaitCallsForTesting();
    Writer w;
    w.start(waiter, 60000);
    // Tried again and again while the other process holds on.
    ASSERT_TRUE(waitForCalls(before, 5));
    EXPECT_FALSE(w.done.load());
    other.write("go\n");
    ASSERT_TRUE(other.waitForFinished(60000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    w.join();
    EXPECT_EQ(w.beginRc.load(), SQLITE_OK) << w.message;
    sqlite3_close_v2(waiter);
}

// A holder that never lets go: the waiter gives up after its total with SQLite's own answer.
TEST_F(BusyWaitTest, TheTotalEndsTheWaitWithDatabaseIsLocked)
{
    struct Case {
        const char* name;
        bool otherConnectionOfThisProcess;  // else the lock is held without this process's layer seeing the take
    } cases[] = {{"held by this process", true}, {"held elsewhere", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess other;
        sqlite3* holder = nullptr;
        if (c.otherConnectionOfThisProcess) {
            holder = open();
            ASSERT_EQ(exec(holder, "BEGIN IMMEDIATE"), SQLITE_OK);
        } else {
            ASSERT_TRUE(holdInAnotherProcess(other, ""));
        }
        sqlite3* waiter = open();
        Writer w;
        w.start(waiter, 150);
        w.join();
        EXPECT_EQ(w.beginRc.load(), SQLITE_BUSY);
        EXPECT_EQ(w.message, "database is locked");
        EXPECT_GE(w.callsAtEnd - w.callsAtStart, 1);
        if (holder) {
            exec(holder, "ROLLBACK");
            sqlite3_close_v2(holder);
        } else {
            other.write("go\n");
            EXPECT_TRUE(other.waitForFinished(60000));
        }
        sqlite3_close_v2(waiter);
    }
}

// The handle's connections wait; under a read budget they answer busy at once, and wait again once it ends.
TEST_F(BusyWaitTest, TheHandleWaitsExceptUnderAReadBudget)
{
    VyrnConfig config;
    config.dbPath = QString::fromStdString(path);
    sqlite3* h = nullptr;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        h = vyrnSqliteHandle(db.database());
        EXPECT_EQ(vyrnBusyWaitTotalMsForTesting(h), 15000);
    }
    sqlite3* holder = open();
    ASSERT_EQ(exec(holder, "BEGIN IMMEDIATE"), SQLITE_OK);
    {
        VyrnDbReadBudget budget(std::chrono::seconds(600));
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        ASSERT_EQ(vyrnSqliteHandle(db.database()), h);  // the same connection, from the thread's idle ones
        const long long before = vyrnBusyWaitCallsForTesting();
        EXPECT_EQ(exec(h, "BEGIN IMMEDIATE"), SQLITE_BUSY);
        EXPECT_EQ(vyrnBusyWaitCallsForTesting(), before);
        EXPECT_TRUE(budget.metBusy());
    }
    ASSERT_EQ(exec(holder, "ROLLBACK"), SQLITE_OK);
    sqlite3_close_v2(holder);
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        ASSERT_EQ(vyrnSqliteHandle(db.database()), h);
        EXPECT_EQ(vyrnBusyWaitTotalMsForTesting(h), 15000);
    }
    VyrnDb::releaseThreadConnections();
}

}  // namespace
