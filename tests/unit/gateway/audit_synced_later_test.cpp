// Audit records written without waiting for the disk: each is committed and visible to another connection when
// its writer returns, no commit of the writers syncs anything on their own threads (nor checkpoints a long log), the
// writer's connection keeps its own synchronous level, and the log flusher takes every such record to the disk
// shortly after.
#include "audit/vyrn_audit_shared.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_write_group.h"
#include "db/vyrn_deferred_sync.h"
#include "support/sqlite_sync_counter.h"

#include "unit/auth/session_fixture.h"

#include <QFileInfo>
#include <QSqlQuery>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using zulvas_test::sqliteDatabaseFileSyncCount;
using zulvas_test::sqliteDatabaseFileSyncCountOnThisThread;
using zulvas_test::sqliteSyncCount;
using zulvas_test::sqliteSyncCountOnThisThread;
using zulvas_test::sqliteUnsyncedLogs;

class AuditSyncedLaterTest : public IdentityDbTest
{
  protected:
    void SetUp() override
    {
        // Before the fixture opens any connection: only connections opened from now on are counted.
        ASSERT_TRUE(zulvas_test::installSqliteSyncCounter());
        IdentityDbTest::SetUp();
        addTenant(QStringLiteral("C1"));
        // Start from an empty log: the first commit into a log that starts over syncs the log's new header at any
        // level, and a long log is checkpointed by a commit, which syncs too. The warm-up write takes that first
        // commit; the writes measured after it only append.
        run(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        VyrnDb warm(config);
        QString err;
        ASSERT_TRUE(warm.open(&err)) << err.toStdString();
        ASSERT_TRUE(writeAuditEventSyncedLater(config, warm.database(), event(QStringLiteral("warm-up")), &err))
            << err.toStdString();
        ASSERT_TRUE(allLogsReachTheDisk());
    }

    static AuditEvent event(const QString& username)
    {
        AuditEvent e;
        e.eventType = QStringLiteral("download.denied");
        e.corpId = QStringLiteral("C1");
        e.username = username;
        e.taskId = QStringLiteral("T-") + username;
        e.errorCode = QStringLiteral("file_not_ready");
        return e;
    }

    // Waits (at most 30 s, far beyond the flusher's window, for a loaded machine) until no log holds frames that
    // have not been synced.
    static bool allLogsReachTheDisk()
    {
        for (int i = 0; i < 3000 && sqliteUnsyncedLogs() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sqliteUnsyncedLogs() == 0;
    }

    static bool visible(const QSqlDatabase& db, const QString& username)
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT count(*) FROM audit_event WHERE username=? AND task_id=?"));
        q.addBindValue(username);
        q.addBindValue(QStringLiteral("T-") + username);
        return q.exec() && q.next() && q.value(0).toInt() == 1;
    }

    // The syncs asked by the threads that lead batches (wherever the group runs them), noted at the start of each
    // batch: syncsByLeaders() is what those threads asked between their first and their last batch so far.
    void watchLeaders()
    {
        VyrnWriteGroup::setBatchSizeRecorderForTesting([this](std::size_t) {
            const std::lock_guard<std::mutex> lock(leadersMutex_);
            Leader& leader = leaders_[std::this_thread::get_id()];
            const long syncs = sqliteSyncCountOnThisThread();
            const long fileSyncs = sqliteDatabaseFileSyncCountOnThisThread();
            if (leader.batches++ == 0) {
                leader.firstSyncs = syncs;
                leader.firstFileSyncs = fileSyncs;
            }
            leader.lastSyncs = syncs;
            leader.lastFileSyncs = fileSyncs;
        });
    }
    // A last record closes the batches measured before it (its batch notes what the one before it asked).
    void closeWatch()
    {
        VyrnDb own(config);
        QString err;
        ASSERT_TRUE(own.open(&err)) << err.toStdString();
        ASSERT_TRUE(writeAuditEventSyncedLater(config, own.database(), event(QStringLiteral("closing")), &err))
            << err.toStdString();
        VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);
    }
    long syncsByLeaders(bool databaseFileOnly = false)
    {
        const std::lock_guard<std::mutex> lock(leadersMutex_);
        long total = 0;
        for (const auto& [id, leader] : leaders_)
            total +=
                databaseFileOnly ? leader.lastFileSyncs - leader.firstFileSyncs : leader.lastSyncs - leader.firstSyncs;
        return total;
    }
    long leaderBatches()
    {
        const std::lock_guard<std::mutex> lock(leadersMutex_);
        long total = 0;
        for (const auto& [id, leader] : leaders_)
            total += leader.batches;
        return total;
    }
    void TearDown() override
    {
        VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);
        IdentityDbTest::TearDown();
    }

    // One writer thread's outcome.
    struct Writer {
        int stored = 0;
        int visibleOnReturn = 0;
        long syncsOnThread = -1;
        int levelAfter = -1;
        QString err;
    };

    // Writes `rows` records from a thread of its own, each checked from a second connection as soon as it returns.
    std::thread writeFrom(const QString& name, int rows, Writer* out)
    {
        return std::thread([this, name, rows, out] {
            VyrnDb own(config);
            VyrnDb other(config);
            QString err;
            if (!own.open(&err) || !other.open(&err)) {
                out->err = err;
                return;
            }
            const long before = sqliteSyncCountOnThisThread();
            for (int i = 0; i < rows; ++i) {
                const QString username = QStringLiteral("%1-%2").arg(name).arg(i);
                if (!writeAuditEventSyncedLater(config, own.database(), event(username), &err)) {
                    out->err = err;
                    continue;
                }
                ++out->stored;
                out->visibleOnReturn += visible(other.database(), username) ? 1 : 0;
            }
            out->syncsOnThread = sqliteSyncCountOnThisThread() - before;
            out->levelAfter = vyrnSynchronousLevel(own.database());
        });
    }

  private:
    struct Leader {
        long batches = 0;
        long firstSyncs = 0, lastSyncs = 0;
        long firstFileSyncs = 0, lastFileSyncs = 0;
    };
    std::mutex leadersMutex_;
    std::map<std::thread::id, Leader> leaders_;
};

TEST_F(AuditSyncedLaterTest, VisibleOnReturnWithoutASyncThenOnTheDiskSoonAfter)
{
    const long syncsBefore = sqliteSyncCount();
    struct Case {
        const char* name;
        int threads;
        int rowsEach;
    } cases[] = {
        {"one writer alone", 1, 3},
        // Writers at the same moment share commits: the leading thread commits the others' records too.
        {"six writers at once", 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watchLeaders();
        std::vector<Writer> writers(c.threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.push_back(writeFrom(QStringLiteral("%1-w%2").arg(c.threads).arg(t), c.rowsEach, &writers[t]));
        for (std::thread& t : threads)
            t.join();
        for (const Writer& w : writers) {
            EXPECT_EQ(w.stored, c.rowsEach) << w.err.toStdString();
            EXPECT_EQ(w.visibleOnReturn, c.rowsEach);
            EXPECT_EQ(w.syncsOnThread, 0) << "a writer waited for the disk";
            EXPECT_EQ(w.levelAfter, 2) << "the writer's connection did not get its own level back";
        }
        closeWatch();
        EXPECT_GT(leaderBatches(), 1);
        EXPECT_EQ(syncsByLeaders(), 0) << "a batch's commit waited for the disk";
        EXPECT_TRUE(allLogsReachTheDisk()) << "records never reached the disk";
    }
    EXPECT_GT(sqliteSyncCount(), syncsBefore);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM audit_event WHERE event_type='download.denied'")).toInt(),
              1 + 3 + 6 * 4 + 2);
}

// A long log is checkpointed by the flusher, never inside a writer's commit (a checkpoint syncs the database file).
TEST_F(AuditSyncedLaterTest, ALongLogIsCheckpointedByTheFlusherNotByAWriter)
{
    const QString log = config.dbPath + QStringLiteral("-wal");
    const qint64 frameBytes = scalar(QStringLiteral("PRAGMA page_size")).toLongLong() + 24;
    const qint64 pastThreshold = (kVyrnWalAutocheckpointPages + 100) * frameBytes;
    const long checkpointsBefore = sqliteDatabaseFileSyncCount();
    long checkpointsOnWriter = -1;
    int rows = 0;
    QString err;
    watchLeaders();
    std::thread([&] {
        VyrnDb own(config);
        if (!own.open(&err))
            return;
        const long before = sqliteDatabaseFileSyncCountOnThisThread();
        while (rows < 5000 && QFileInfo(log).size() < pastThreshold) {
            if (!writeAuditEventSyncedLater(config, own.database(), event(QStringLiteral("r%1").arg(rows)), &err))
                return;
            ++rows;
        }
        checkpointsOnWriter = sqliteDatabaseFileSyncCountOnThisThread() - before;
    }).join();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_GE(QFileInfo(log).size(), pastThreshold) << rows << " records did not fill the log";
    closeWatch();
    EXPECT_EQ(checkpointsOnWriter, 0) << "a writer's commit checkpointed the log";
    EXPECT_EQ(syncsByLeaders(true), 0) << "a batch's commit checkpointed the log";
    for (int i = 0; i < 3000 && sqliteDatabaseFileSyncCount() == checkpointsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(sqliteDatabaseFileSyncCount(), checkpointsBefore) << "the long log was never checkpointed";
    EXPECT_TRUE(allLogsReachTheDisk());
}

// A record the database refuses fails only its own writer, with the database's text; the connection still gets its
// level back, and the records around it are stored.
TEST_F(AuditSyncedLaterTest, ARefusedRecordFailsAloneAndTheLevelComesBack)
{
    run(QStringLiteral("CREATE TRIGGER audit_refuse_for_test BEFORE INSERT ON audit_event WHEN NEW.username='refused' "
                       "BEGIN SELECT RAISE(ABORT, 'refused for test'); END"));
    VyrnDb own(config);
    QString err;
    ASSERT_TRUE(own.open(&err)) << err.toStdString();
    const struct {
        const char* username;
        bool stored;
    } cases[] = {{"before", true}, {"refused", false}, {"after", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        const QString username = QString::fromLatin1(c.username);
        EXPECT_EQ(writeAuditEventSyncedLater(config, own.database(), event(username), &err), c.stored);
        if (!c.stored) {
            EXPECT_TRUE(err.startsWith(QLatin1String("audit_insert_failed:"))) << err.toStdString();
            EXPECT_TRUE(err.contains(QLatin1String("refused for test"))) << err.toStdString();
        }
        EXPECT_EQ(visible(db(), username), c.stored);
        EXPECT_EQ(vyrnSynchronousLevel(own.database()), 2);
    }
    EXPECT_TRUE(allLogsReachTheDisk());
}

}  // namespace
