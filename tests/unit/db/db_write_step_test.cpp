// Write steps: a savepoint inside the caller's transaction, else a transaction of the step's own begun with the write
// lock taken, so that a step which reads before it writes waits for another writer instead of failing at once.
#include "db_test_util.h"

#include "db/vyrn_db_native.h"
#include "db/vyrn_db_write_step.h"
#include "db/vyrn_read_snapshot.h"

#include <QThread>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

class WriteStepTest : public DbFixture
{
  protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        ASSERT_EQ(exec(QStringLiteral("CREATE TABLE item(name TEXT PRIMARY KEY)")), QString());
    }
    void TearDown() override
    {
        handle.reset();
        DbFixture::TearDown();
    }
    QSqlDatabase db() const { return handle->database(); }
    QString exec(const QString& sql)
    {
        QSqlQuery q(db());
        return q.exec(sql) ? QString() : q.lastError().text();
    }
    qint64 items()
    {
        DbInspector other(config.dbPath);
        return other.count(QStringLiteral("SELECT COUNT(*) FROM item"));
    }
    bool inTransaction() const { return vyrnConnectionInTransaction(db()); }

    std::unique_ptr<VyrnDb> handle;
};

TEST_F(WriteStepTest, OwnsATransactionOnlyWhenTheCallerHoldsNone)
{
    // How the step ends: kept, undone by rollback(), or undone by its destructor.
    enum class End { Release, Rollback, Destroy };
    const struct Case {
        const char* name;
        bool callerTransaction;
        End end;
        qint64 itemsAfter;  // as another connection sees them once the caller (if any) has committed
    } cases[] = {
        {"alone_released", false, End::Release, 1},
        {"alone_rolled_back", false, End::Rollback, 0},
        {"alone_destroyed", false, End::Destroy, 0},
        {"nested_released", true, End::Release, 2},
        {"nested_rolled_back", true, End::Rollback, 1},
        {"nested_destroyed", true, End::Destroy, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM item")), QString());
        if (c.callerTransaction) {
            ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
            ASSERT_EQ(exec(QStringLiteral("INSERT INTO item VALUES('caller')")), QString());
        }
        {
            VyrnWriteStep step;
            QString err;
            ASSERT_TRUE(step.begin(db(), QStringLiteral("step_test"), QStringLiteral("step_begin_failed"), &err))
                << err.toStdString();
            EXPECT_TRUE(step.isActive());
            EXPECT_EQ(step.ownsTransaction(), !c.callerTransaction);
            EXPECT_TRUE(inTransaction());
            ASSERT_EQ(exec(QStringLiteral("INSERT INTO item VALUES('step')")), QString());
            if (c.end == End::Release) {
                EXPECT_TRUE(step.release(QStringLiteral("step_commit_failed"), &err)) << err.toStdString();
                EXPECT_FALSE(step.isActive());
            } else if (c.end == End::Rollback) {
                step.rollback();
                EXPECT_FALSE(step.isActive());
            }
        }
        // The caller's transaction is still its own; a step's own one is over.
        EXPECT_EQ(inTransaction(), c.callerTransaction);
        if (c.callerTransaction) {
            ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
        }
        EXPECT_EQ(items(), c.itemsAfter);
    }
}

TEST_F(WriteStepTest, AReadSnapshotIsEndedRatherThanNestedIn)
{
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO item VALUES('before')")), QString());
    VyrnReadSnapshot snapshot(db());
    {
        QSqlQuery read(db());
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT COUNT(*) FROM item")) && read.next());
    }
    ASSERT_TRUE(inTransaction());
    VyrnWriteStep step;
    QString err;
    ASSERT_TRUE(step.begin(db(), QStringLiteral("step_snap"), QStringLiteral("step_begin_failed"), &err))
        << err.toStdString();
    // Its own transaction, with the write lock: nothing of the snapshot's read is left to upgrade.
    EXPECT_TRUE(step.ownsTransaction());
    EXPECT_EQ(sqlite3_txn_state(vyrnSqliteHandle(db()), nullptr), SQLITE_TXN_WRITE);
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO item VALUES('after')")), QString());
    ASSERT_TRUE(step.release(QStringLiteral("step_commit_failed"), &err)) << err.toStdString();
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(items(), 2);
}

TEST_F(WriteStepTest, AFailedReleaseUndoesTheStep)
{
    VyrnWriteStep step;
    QString err;
    ASSERT_TRUE(step.begin(db(), QStringLiteral("step_lost"), QStringLiteral("step_begin_failed"), &err));
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO item VALUES('lost')")), QString());
    ASSERT_EQ(exec(QStringLiteral("RELEASE SAVEPOINT step_lost")), QString());
    EXPECT_FALSE(step.release(QStringLiteral("step_commit_failed"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("step_commit_failed:"))) << err.toStdString();
    EXPECT_FALSE(step.isActive());
    EXPECT_FALSE(inTransaction());
    EXPECT_EQ(items(), 0);

    EXPECT_FALSE(step.begin(db(), QStringLiteral("no good"), QStringLiteral("step_begin_failed"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("step_begin_failed:"))) << err.toStdString();
    EXPECT_FALSE(inTransaction());
}

// Another connection holds the write lock, with a write of its own, and commits only once this connection has asked
// SQLite to wait for it. A step that reads before it writes then goes through: begun deferred, its write could not
// have waited (SQLite answers "database is locked" at once in a transaction that already reads).
TEST_F(WriteStepTest, AStepThatReadsFirstWaitsForAnotherWriter)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool release = false;
        int asked = 0;
        void open()
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            changed.notify_all();
        }
    } gate;
    const QByteArray path = config.dbPath.toUtf8();
    std::thread writer([&gate, path] {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(path.constData(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_exec(h, "BEGIN IMMEDIATE; INSERT INTO item VALUES('other');", nullptr, nullptr, nullptr);
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.holding = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.release; });
        lock.unlock();
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.holding; });
    }
    sqlite3* own = vyrnSqliteHandle(db());
    ASSERT_NE(own, nullptr);
    sqlite3_busy_handler(
        own,
        [](void* p, int tries) -> int {
            auto* g = static_cast<Gate*>(p);
            if (g->asked++ == 0)
                g->open();
            QThread::msleep(1);
            return tries < 10000 ? 1 : 0;
        },
        &gate);

    VyrnWriteStep step;
    QString err;
    bool ok = step.begin(db(), QStringLiteral("step_wait"), QStringLiteral("step_begin_failed"), &err);
    qint64 seen = -1;
    if (ok) {
        QSqlQuery read(db());
        ok = read.exec(QStringLiteral("SELECT COUNT(*) FROM item")) && read.next();
        seen = read.value(0).toLongLong();
        read.finish();
    }
    if (ok) {
        QSqlQuery write(db());
        ok = write.exec(QStringLiteral("INSERT INTO item VALUES('mine')"));
        if (!ok)
            err = write.lastError().text();
    }
    if (ok)
        ok = step.release(QStringLiteral("step_commit_failed"), &err);
    gate.open();  // when nothing asked, the writer still ends
    writer.join();
    sqlite3_busy_timeout(own, 15000);

    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_GT(gate.asked, 0);
    // The step began after the other writer's commit, so its read saw that write.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(items(), 2);
}

TEST_F(WriteStepTest, ABeginThatStaysBusyTriesAsTheOpenerDoes)
{
    DbInspector holder(config.dbPath);
    ASSERT_EQ(holder.exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());
    std::vector<int> sleeps;
    VyrnWriteStep step;
    QString err;
    EXPECT_FALSE(step.begin(db(), QStringLiteral("step_busy"), QStringLiteral("step_begin_failed"), &err,
                            [&](int ms) { sleeps.push_back(ms); }));
    EXPECT_TRUE(err.startsWith(QStringLiteral("step_begin_failed:sqlite_busy(native="))) << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200}));
    EXPECT_FALSE(step.isActive());
    EXPECT_FALSE(inTransaction());
    holder.exec(QStringLiteral("ROLLBACK"));
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=15000")), QString());
}

}  // namespace
