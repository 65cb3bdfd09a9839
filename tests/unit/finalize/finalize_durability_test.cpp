// Which of a finalize run's commits wait for the disk. Progress that the next run would write again may commit
// without waiting; but whenever something outside the database rests on the database (the plain file and the
// sidecar removed once the encrypted file's record is stored, a reopened upload's final file removed, a failure
// recorded for callers, the file finalized), every commit before it has reached the disk. The connection is back at
// synchronous FULL after every run.
#include "finalize_fixture.h"

#include "db/vyrn_db_native.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "support/sqlite_sync_counter.h"
#include "task/vyrn_task_finalize.h"

#include <QDateTime>
#include <QDir>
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
        setFinalizeStageTimerForTesting({});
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

// The scan's verdict commits without waiting for the disk; the run takes it to the disk before the file moves on.
// An encrypted file's plain content is copied to the archive on the strength of the verdict: the run syncs the log
// on its own thread first. A file that stays plain goes straight on to the finalize commit, which waits, so its
// scan costs no sync of its own; only that commit makes the file count as finalized.
TEST_F(FinalizeDurabilityTest, TheScanVerdictIsOnTheDiskBeforeTheFileMovesOn)
{
    struct Case {
        const char* what;
        bool encrypted;
        const char* actionStep;  // the hook step just before the first thing done outside the database
        bool syncedBeforeAction;
    };
    const std::vector<Case> cases{
        {"encrypted", true, "before_archive_capture", true},
        {"plain", false, "before_commit", false},
    };
    quint32 pattern = 40;
    for (const Case& c : cases) {
        const SeededTask task =
            seed({FileSpec{patternBytes(5000, ++pattern), 4096, QStringLiteral("whole-sha256-v0")}});
        const qint64 filePk = task.files.at(0).filePk;
        if (!c.encrypted) {
            ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 "
                                          "WHERE step_key='crypto' AND plan_pk IN "
                                          "(SELECT id FROM file_security_processing_plan WHERE file_pk=?)"),
                           {filePk}),
                      QString())
                << c.what;
        }
        // This thread's syncs from the end of the hash step (just before the scan) to the action.
        long afterHash = -1, syncsBeforeAction = -1, unsyncedAtAction = -1;
        setFinalizeStageTimerForTesting([&](const char* stage, qint64) {
            if (QLatin1String(stage) == QLatin1String("hash"))
                afterHash = zulvas_test::sqliteSyncCountOnThisThread();
        });
        setFinalizeStepHookForTesting([&](const QString& step) {
            if (step == QLatin1String(c.actionStep) && afterHash >= 0) {
                syncsBeforeAction = zulvas_test::sqliteSyncCountOnThisThread() - afterHash;
                unsyncedAtAction = sqliteUnsyncedLogs();
            }
            return true;
        });
        QString err;
        EXPECT_TRUE(tasks().finalizePendingFile(task.taskPk, filePk, &err)) << c.what << " " << err.toStdString();
        setFinalizeStepHookForTesting({});
        setFinalizeStageTimerForTesting({});
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(),
                  QStringLiteral("F"))
            << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM antivirus_scan_record WHERE file_pk=? ORDER BY id DESC "
                                       "LIMIT 1"),
                        {filePk})
                      .toString(),
                  QStringLiteral("clean"))
            << c.what;
        ASSERT_GE(syncsBeforeAction, 0) << c.what << ": the run never reached " << c.actionStep;
        if (c.syncedBeforeAction) {
            EXPECT_GE(syncsBeforeAction, 1) << c.what << ": nothing on this thread synced the verdict";
            EXPECT_EQ(unsyncedAtAction, 0) << c.what << ": the file moved on before its verdict reached the disk";
        } else {
            EXPECT_EQ(syncsBeforeAction, 0) << c.what << ": the scan waited for the disk itself";
        }
        EXPECT_EQ(sqliteUnsyncedLogs(), 0) << c.what << ": finalized on a commit that may not be on the disk";
    }
}

}  // namespace

// A power cut takes every commit that had not reached the disk. The database is put back as it was at the last
// moment all of its commits were on the disk, with the files the run had written by the cut left in place, and the
// recovery of a restarted node (the pending pass for a file whose claim went with the cut, the stale pass for one
// whose claim stayed) must finish the file with all of its records.
class FinalizeLostCommitsTest : public FinalizeDurabilityTest
{
  protected:
    // The database's files as they are now; only valid while every commit is on the disk.
    void snapshot(const QString& dir)
    {
        QDir().mkpath(dir);
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            QFile::remove(dir + QStringLiteral("/db") + suffix);
            if (QFile::exists(config_.dbPath + suffix)) {
                ASSERT_TRUE(QFile::copy(config_.dbPath + suffix, dir + QStringLiteral("/db") + suffix));
            }
        }
    }
    // The node comes back on the snapshot: every connection closed, the database's files replaced.
    void restartOn(const QString& dir)
    {
        handle_.reset();
        VyrnDb::releaseThreadConnections(config_.dbPath);
        vyrnWaitForLogSyncs();
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(config_.dbPath + suffix);
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            if (QFile::exists(dir + QStringLiteral("/db") + suffix)) {
                ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/db") + suffix, config_.dbPath + suffix));
            }
        }
        handle_ = std::make_unique<VyrnDb>(config_);
        QString err;
        ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    }
};

TEST_F(FinalizeLostCommitsTest, AFileWhoseUnsyncedCommitsWereLostEndsFinalizedAfterRecovery)
{
    struct Case {
        const char* what;
        const char* snapshotAt;  // the hook step where the snapshot is taken; empty: before the run
        const char* cutAt;       // the hook step where the power goes
        bool claimSurvives;
    };
    const std::vector<Case> cases{
        {"claim and facts lost after the check", "", "before_scan", false},
        // The encryption's start commits with the encrypted file's record: both go, the file and its sidecar stay.
        {"crypto start and record lost with the encrypted file in place", "before_archive_capture",
         "crypto_meta_committed", true},
    };
    quint32 pattern = 70;
    for (const Case& c : cases) {
        const SeededTask task = seed({FileSpec{patternBytes(3 * 4096 + 77, ++pattern), 4096,
                                               QStringLiteral("chunk-merkle-v1")}});
        const SeededFile& f = task.files.at(0);
        const QString saved = QDir(config_.dataRoot).filePath(QStringLiteral("power-cut-snapshot"));
        long syncsAtSnapshot = -1;
        long unsyncedAtSnapshot = -1;
        long syncsAtCut = -1;
        long unsyncedAtCut = -1;
        const auto takeSnapshot = [&] {
            vyrnWaitForLogSyncs();  // whatever the flusher had to do is done before, not counted after
            unsyncedAtSnapshot = sqliteUnsyncedLogs();
            syncsAtSnapshot = zulvas_test::sqliteSyncCount();
            snapshot(saved);
        };
        if (QLatin1String(c.snapshotAt).isEmpty())
            takeSnapshot();
        setFinalizeStepHookForTesting([&](const QString& step) {
            if (step == QLatin1String(c.snapshotAt))
                takeSnapshot();
            if (step != QLatin1String(c.cutAt))
                return true;
            syncsAtCut = zulvas_test::sqliteSyncCount();
            unsyncedAtCut = sqliteUnsyncedLogs();
            return false;
        });
        QString err;
        EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, f.filePk, &err)) << c.what;
        setFinalizeStepHookForTesting({});
        // The snapshot is what a power cut at the cut leaves only when nothing reached the disk in between, and
        // the case is worth its while only when something had not.
        ASSERT_EQ(unsyncedAtSnapshot, 0) << c.what << ": the snapshot holds commits that were not on the disk";
        ASSERT_GE(syncsAtCut, 0) << c.what << ": the run never reached " << c.cutAt;
        ASSERT_EQ(syncsAtCut, syncsAtSnapshot) << c.what << ": something reached the disk between snapshot and cut";
        ASSERT_GT(unsyncedAtCut, 0) << c.what << ": the run had nothing that a power cut could take";

        restartOn(saved);
        EXPECT_EQ(value(QStringLiteral("SELECT finalize_started_at IS NOT NULL FROM task_file WHERE id=?"),
                        {f.filePk})
                      .toInt(),
                  c.claimSurvives ? 1 : 0)
            << c.what;
        if (c.claimSurvives) {
            // As the restarted node finds the claim: older than the stale period, its lease long run out.
            const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 3600;
            ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=?, finalize_expires_at=? "
                                          "WHERE id=?"),
                           {longAgo, longAgo, f.filePk}),
                      QString());
            ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << c.what << " " << err.toStdString();
        } else {
            ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << c.what << " " << err.toStdString();
        }
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/")) << c.what;
        EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F")) << c.what;
        for (const char* step : {"transfer", "hash", "virus", "crypto", "integrity", "ledger"})
            EXPECT_TRUE(fact(f.filePk, QLatin1String(step)).startsWith(QStringLiteral("done/")))
                << c.what << " " << step << ": " << fact(f.filePk, QLatin1String(step)).toStdString();
        // The run after the cut scans again: its verdict is the newest, whatever the cut left of the one before.
        EXPECT_EQ(value(QStringLiteral("SELECT status FROM antivirus_scan_record WHERE file_pk=? ORDER BY id DESC "
                                       "LIMIT 1"),
                        {f.filePk})
                      .toString(),
                  QStringLiteral("clean"))
            << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease l JOIN task_file tf ON "
                                       "tf.content_object_id=l.content_object_id WHERE tf.id=? AND l.state='active'"),
                        {f.filePk})
                      .toInt(),
                  0)
            << c.what << ": the finished run still holds its content";
        EXPECT_FALSE(QFile::exists(finalPath(task, 0))) << c.what << ": the plain final stayed";
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << c.what << " " << why.toStdString();
        EXPECT_EQ(sqliteUnsyncedLogs(), 0) << c.what;
        QDir(saved).removeRecursively();
    }
}
