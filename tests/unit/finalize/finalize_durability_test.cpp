// Which of a finalize run's commits wait for the disk. Progress that the next run would write again may commit
// without waiting; but whenever something outside the database rests on the database (the plain file and the
// sidecar removed once the encrypted file's record is stored, a reopened upload's final file removed, a failure
// recorded for callers, the file finalized), every commit before it has reached the disk. The connection is back at
// synchronous FULL after every run.
#include "finalize_fixture.h"

#include "db/vyrn_db_native.h"
#include "db/vyrn_deferred_sync.h"
#include "support/sqlite_sync_counter.h"
#include "task/vyrn_task_finalize.h"

#include <QFile>

#include <functional>

using namespace finalize_test;
using zulvas_test::sqliteUnsyncedLogs;

namespace
{

class FinalizeDurabilityTest : public FinalizeTest
{
  protected:
    void SetUp() override
    {
        // Before the fixture opens its connection, so that the run's commits go through the counting layer.
        ASSERT_TRUE(zulvas_test::installSqliteSyncCounter());
        FinalizeTest::SetUp();
    }
    void TearDown() override
    {
        setFinalizeStepHookForTesting({});
        FinalizeTest::TearDown();
    }
};

TEST_F(FinalizeDurabilityTest, NothingRestsOnACommitThatHasNotReachedTheDisk)
{
    struct Case {
        const char* what;
        FileSpec file;
        std::function<void(const SeededTask&)> prepare;
        bool ok;
        QString fileStatus;
    };
    const std::vector<Case> cases{
        {"finalized",
         FileSpec{patternBytes(3 * 4096 - 100, 11), 4096, QStringLiteral("chunk-merkle-v1")},
         {},
         true,
         QStringLiteral("F")},
        {"infected",
         FileSpec{zulvas_test::ClamdDaemon::eicar(), 4096, QStringLiteral("whole-sha256-v0")},
         {},
         false,
         QStringLiteral("E")},
        {"declared hash differs",
         FileSpec{patternBytes(3000, 12), 4096, QStringLiteral("whole-sha256-v0"), true, sha256Hex("other")},
         {},
         false,
         QStringLiteral("E")},
        {"upload reopened", FileSpec{patternBytes(3 * 4096, 13), 4096, QStringLiteral("chunk-merkle-v1")},
         [this](const SeededTask& task) {
             QByteArray altered = task.files.at(0).content.mid(4096, 4096);
             altered[5] = char(altered[5] ^ 0x11);
             ASSERT_TRUE(writeAll(chunkPath(task, 0, 1), altered));
         },
         false, QStringLiteral("W")},
    };
    for (const Case& c : cases) {
        const SeededTask task = seed({c.file});
        if (c.prepare)
            c.prepare(task);
        const qint64 filePk = task.files.at(0).filePk;
        long unsyncedBeforeRemoval = -1;
        setFinalizeStepHookForTesting([&](const QString& step) {
            // The plain file and the sidecar go next, on the strength of the stored record.
            if (step == QLatin1String("crypto_meta_stored"))
                unsyncedBeforeRemoval = sqliteUnsyncedLogs();
            return true;
        });
        QString err;
        EXPECT_EQ(tasks().finalizePendingFile(task.taskPk, filePk, &err), c.ok) << c.what << " " << err.toStdString();
        setFinalizeStepHookForTesting({});
        EXPECT_EQ(sqliteUnsyncedLogs(), 0) << c.what << ": the run ended on a commit that may not be on the disk";
        EXPECT_EQ(vyrnSynchronousLevel(db()), 2) << c.what;
        EXPECT_FALSE(vyrnConnectionInTransaction(db())) << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), c.fileStatus)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(unsyncedBeforeRemoval, 0) << c.what << ": the plain file went before its record reached the disk";
        }
    }
}

}  // namespace
