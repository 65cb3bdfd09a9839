// Grouped commits: writes of several threads that meet in one batch share a transaction, yet each keeps its own
// outcome (a failed write leaves nothing behind and does not take the others down), every write is in the file
// when its call returns, and a thread that holds a write transaction never waits for another thread's batch.
#include "db_test_util.h"

#include "db/vyrn_db_write_group.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{

class WriteGroupTest : public DbFixture, public ::testing::WithParamInterface<VyrnWriteGroup::Leader>
{
  protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        QSqlQuery q(db.database());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE item(name TEXT PRIMARY KEY)")));
    }
    void TearDown() override
    {
        VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);
        DbFixture::TearDown();
    }

    // Inserts the names in order; the first insert that fails ends the write with the driver's text.
    static VyrnWriteGroup::Work insertAll(const QStringList& names)
    {
        return [names](QSqlDatabase db, QString* err) {
            for (const QString& name : names) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("INSERT INTO item(name) VALUES(?)"));
                q.addBindValue(name);
                if (!q.exec()) {
                    *err = QStringLiteral("insert_failed:") + name;
                    return false;
                }
            }
            return true;
        };
    }

    struct Outcome {
        bool ok = false;
        QString err;
    };

    // Submits work from a thread of its own, on that thread's own connection.
    std::thread submitter(VyrnWriteGroup& group, VyrnWriteGroup::Work work, Outcome* out)
    {
        return std::thread([this, &group, work, out] {
            VyrnDb db(config);
            QString err;
            if (!db.open(&err)) {
                out->err = err;
                return;
            }
            out->ok = group.submit(db.database(), work, &out->err);
        });
    }

    QStringList names()
    {
        DbInspector inspect(config.dbPath);
        return inspect.column(QStringLiteral("SELECT name FROM item ORDER BY name"));
    }
};

using OwnThreadWriteGroupTest = WriteGroupTest;

// The first leader holds its batch of one until the others have queued, so they all meet in the second batch:
// one of them fails halfway (its first row must go too), one fails at once, the rest commit.
TEST_P(WriteGroupTest, WritesThatMeetShareOneCommitAndKeepTheirOwnOutcome)
{
    VyrnWriteGroup group(VyrnWriteGroup::runInOneTransaction, GetParam());
    std::mutex sizesMutex;
    std::vector<std::size_t> sizes;
    std::atomic<bool> firstLeading{false};
    constexpr std::size_t kOthers = 5;
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&](std::size_t size) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(sizesMutex);
            sizes.push_back(size);
            first = sizes.size() == 1;
        }
        if (!first)
            return;
        firstLeading = true;
        while (VyrnWriteGroup::queuedForTesting() < kOthers)
            std::this_thread::yield();
    });

    Outcome lead, a, b, halfway, duplicate, c;
    std::vector<std::thread> threads;
    threads.push_back(submitter(group, insertAll({QStringLiteral("lead")}), &lead));
    while (!firstLeading)
        std::this_thread::yield();
    threads.push_back(submitter(group, insertAll({QStringLiteral("a1"), QStringLiteral("a2")}), &a));
    threads.push_back(submitter(group, insertAll({QStringLiteral("b")}), &b));
    threads.push_back(submitter(group, insertAll({QStringLiteral("h1"), QStringLiteral("lead")}), &halfway));
    threads.push_back(submitter(group, insertAll({QStringLiteral("lead")}), &duplicate));
    threads.push_back(submitter(group, insertAll({QStringLiteral("c")}), &c));
    for (std::thread& t : threads)
        t.join();

    ASSERT_EQ(sizes, (std::vector<std::size_t>{1, kOthers}));
    EXPECT_TRUE(lead.ok) << lead.err.toStdString();
    EXPECT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_TRUE(b.ok) << b.err.toStdString();
    EXPECT_TRUE(c.ok) << c.err.toStdString();
    EXPECT_FALSE(halfway.ok);
    EXPECT_EQ(halfway.err, QStringLiteral("insert_failed:lead"));
    EXPECT_FALSE(duplicate.ok);
    EXPECT_EQ(duplicate.err, QStringLiteral("insert_failed:lead"));
    EXPECT_EQ(names(), (QStringList{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("b"),
                                    QStringLiteral("c"), QStringLiteral("lead")}));
}

// Many threads writing at once: every write is in the file when its call returns, none is lost or doubled.
TEST_P(WriteGroupTest, EveryWriteIsCommittedWhenItsCallReturns)
{
    VyrnWriteGroup group(VyrnWriteGroup::runInOneTransaction, GetParam());
    constexpr int kThreads = 8;
    constexpr int kWrites = 25;
    std::atomic<int> failures{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            VyrnDb db(config);
            QString err;
            if (!db.open(&err)) {
                ++failures;
                return;
            }
            DbInspector inspect(config.dbPath);
            for (int k = 0; k < kWrites; ++k) {
                const QString name = QStringLiteral("t%1-%2").arg(t).arg(k);
                if (!group.submit(db.database(), insertAll({name}), &err))
                    ++failures;
                // Another connection sees it at once: the shared transaction has committed.
                if (inspect.count(QStringLiteral("SELECT COUNT(*) FROM item WHERE name='%1'").arg(name)) != 1)
                    ++missing;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(names().size(), kThreads * kWrites);
}

// A thread inside its own write transaction runs its write at once on its own connection, inside that
// transaction, even while another thread leads a batch: waiting for that batch would wait for its own lock.
TEST_P(WriteGroupTest, AThreadHoldingAWriteTransactionRunsItsWriteAtOnce)
{
    VyrnWriteGroup group(VyrnWriteGroup::runInOneTransaction, GetParam());
    std::atomic<bool> leaderHeld{false};
    std::atomic<bool> holderDone{false};
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&](std::size_t) {
        if (leaderHeld.exchange(true))
            return;
        // The first leader waits (bounded, so a fault fails the test instead of hanging it).
        for (int i = 0; i < 20000 && !holderDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Outcome lead;
    std::thread leader = submitter(group, insertAll({QStringLiteral("lead")}), &lead);
    while (!leaderHeld)
        std::this_thread::yield();

    VyrnDb db(config);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    QSqlQuery begin(db.database());
    ASSERT_TRUE(begin.exec(QStringLiteral("BEGIN IMMEDIATE")));
    const bool ok = group.submit(db.database(), insertAll({QStringLiteral("held")}), &err);
    const bool leaderStillHeld = !holderDone;
    QSqlQuery rollback(db.database());
    ASSERT_TRUE(rollback.exec(QStringLiteral("ROLLBACK")));
    holderDone = true;
    leader.join();

    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_TRUE(leaderStillHeld);
    EXPECT_TRUE(lead.ok) << lead.err.toStdString();
    // The write was part of the holder's transaction, which rolled back.
    EXPECT_EQ(names(), QStringList{QStringLiteral("lead")});
}

// A group with a thread of its own runs every batch there, on one connection kept from batch to batch (its page
// cache stays valid across its own commits), whichever threads submitted the writes.
TEST_F(OwnThreadWriteGroupTest, EveryBatchRunsOnTheGroupsThreadOnOneConnection)
{
    VyrnWriteGroup group(VyrnWriteGroup::runInOneTransaction, VyrnWriteGroup::Leader::OwnThread);
    std::mutex seenMutex;
    std::set<std::thread::id> runners;
    std::set<QString> connections;
    std::set<std::thread::id> submitters;
    const auto noting = [&](const QString& name) -> VyrnWriteGroup::Work {
        const VyrnWriteGroup::Work insert = insertAll({name});
        return [&, insert](QSqlDatabase db, QString* err) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                runners.insert(std::this_thread::get_id());
                connections.insert(db.connectionName());
            }
            return insert(db, err);
        };
    };
    std::vector<Outcome> outcomes(12);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            Outcome* out = &outcomes[round * 4 + t];
            threads.emplace_back([&, out, round, t] {
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    submitters.insert(std::this_thread::get_id());
                }
                VyrnDb db(config);
                QString err;
                if (!db.open(&err)) {
                    out->err = err;
                    return;
                }
                out->ok = group.submit(db.database(), noting(QStringLiteral("r%1-t%2").arg(round).arg(t)), &out->err);
            });
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (const Outcome& out : outcomes)
        EXPECT_TRUE(out.ok) << out.err.toStdString();
    EXPECT_EQ(names().size(), 12);
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_EQ(submitters.count(*runners.begin()), 0u) << "a batch ran on a submitting thread";
    EXPECT_EQ(connections.size(), 1u) << "the group's thread opened a new connection for a later batch";
}

INSTANTIATE_TEST_SUITE_P(Leaders, WriteGroupTest,
                         ::testing::Values(VyrnWriteGroup::Leader::Submitter, VyrnWriteGroup::Leader::OwnThread),
                         [](const ::testing::TestParamInfo<VyrnWriteGroup::Leader>& info) {
                             return info.param == VyrnWriteGroup::Leader::Submitter ? "Submitter" : "OwnThread";
                         });

}  // namespace
