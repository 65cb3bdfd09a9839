// What becomes of a file's stored content once the finalize worker committed it, or its task was cancelled: the
// download window, which copies stay, and which go at once or at the next convergence.
#include "finalize_fixture.h"

#include "storage/vyrn_content_ledger.h"

#include <QDir>
#include <QFileInfo>

using namespace finalize_test;

TEST_F(FinalizeTest, CommittedFileGetsItsWindowAndItsPlainChunksGoAtOnce)
{
    const SeededTask task = seed({FileSpec{patternBytes(3000, 7), 4096, QStringLiteral("whole-sha256-v0")}});
    ASSERT_EQ(task.files.size(), 1);
    const qint64 filePk = task.files.at(0).filePk;
    const QString chunkDir = fileDir(task, 0) + QStringLiteral("/chunk");
    ASSERT_TRUE(QFileInfo(chunkDir).isDir());
    QString err;
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    ASSERT_EQ(fileState(filePk), QStringLiteral("F/E/"));

    // The window: counted from the first downloadable moment, and the sender's reference follows the file.
    const qint64 first =
        value(QStringLiteral("SELECT first_downloadable_at FROM task_file WHERE id=?"), {filePk}).toLongLong();
    EXPECT_GT(first, 0);
    EXPECT_EQ(value(QStringLiteral("SELECT expires_at - first_downloadable_at - completed_file_days*86400 "
                                   "FROM task_file WHERE id=?"),
                    {filePk})
                  .toLongLong(),
              0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference r JOIN task_file f ON f.id=r.file_pk "
                                   "WHERE r.file_pk=? AND r.reference_type='sender' AND r.active=1 "
                                   "AND r.expires_at=f.expires_at"),
                    {filePk})
                  .toInt(),
              1);

    // The encrypted copy is verified: finalize released the plain chunks and, its own lease given up, reclaimed
    // them without waiting for a later convergence.
    EXPECT_FALSE(QFileInfo::exists(chunkDir));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT state || ' ' || physical_size FROM content_artifact "
                                   "WHERE file_pk=? AND artifact_type='chunk'"),
                    {filePk})
                  .toString(),
              QStringLiteral("deleted 0"));
    VyrnContentLedgerService ledger(config_, db());
    ASSERT_TRUE(ledger.convergeFile(filePk, &err)) << err.toStdString();
    // The encrypted copy is what the live references still need.
    EXPECT_TRUE(QFileInfo(cipherPath(task, 0)).isFile());
    EXPECT_EQ(
        value(QStringLiteral("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='cipher'"), {filePk})
            .toString(),
        QStringLiteral("durable"));
}

TEST_F(FinalizeTest, CancelledTaskChunksWaitForConvergence)
{
    const SeededTask task = seed({FileSpec{patternBytes(3000, 8), 4096, QStringLiteral("whole-sha256-v0"), false}});
    ASSERT_EQ(task.files.size(), 1);
    const qint64 filePk = task.files.at(0).filePk;
    const QString chunkDir = fileDir(task, 0) + QStringLiteral("/chunk");
    ASSERT_TRUE(QFileInfo(chunkDir).isDir());
    ASSERT_EQ(
        exec(QStringLiteral("UPDATE task SET status='C', cancelled_at=strftime('%s','now') WHERE id=?"), {task.taskPk}),
        QString());
    QString err;
    ASSERT_EQ(tasks().cleanupCancelledTask(task.taskPk, 0, &err), 1) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact "
                                   "WHERE file_pk=? AND artifact_type='chunk'"),
                    {filePk})
                  .toString(),
              QStringLiteral("reclaimable/abandoned"));
    EXPECT_TRUE(QFileInfo(chunkDir).isDir());

    VyrnContentLedgerService ledger(config_, db());
    ASSERT_TRUE(ledger.convergeFile(filePk, &err)) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(chunkDir));
    EXPECT_EQ(
        value(QStringLiteral("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"), {filePk})
            .toString(),
        QStringLiteral("deleted"));
}
