// A finalize that finds no room on the data volume waits for it instead of failing the file: a volume at its stop
// line from the start, and a real full disk (a small tmpfs as the data folder) met by the merge, the encryption or
// the sidecar. Each wait is shown on the task and the file, logged once as it begins and once as it ends, leaves no
// output and no claim behind, and ends by itself when space returns, with the file byte-identical.
#include "finalize_fixture.h"

#include "app/vyrn_startup_warnings.h"
#include "core/vyrn_database_storage.h"
#include "storage/vyrn_storage_control.h"
#include "support/log_capture.h"
#include "support/small_volume.h"
#include "support/temp_config.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_task_finalize.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <memory>

using namespace finalize_test;

namespace {

constexpr qint64 kMiB = 1048576;

// The files under dir whose names mark a run's output or its temporaries (chunks are the file's own and stay).
QStringList runOutputs(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name.startsWith(QLatin1String("final")) || name.contains(QLatin1String(".tmp")))
            out << path;
    }
    return out;
}

}  // namespace

class FinalizeStorageWaitTest : public FinalizeTest {
protected:
    void TearDown() override
    {
        setFinalizeStepHookForTesting({});
        FinalizeTest::TearDown();
    }

    // The wait columns of the task as the task lists read them, and its file's pipeline fact.
    QString taskWait(qint64 taskPk) const
    {
        return value(QStringLiteral("SELECT COALESCE(storage_block_code,'') || '/' || "
                                    "COALESCE(storage_block_volume_role,'') || '/' || "
                                    "(COALESCE(storage_first_blocked_at,0)>0) || '/' || "
                                    "COALESCE(storage_wait_deadline_at,0) FROM task WHERE id=?"),
                     {taskPk})
            .toString();
    }
    bool claimed(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT finalize_started_at IS NOT NULL FROM task_file WHERE id=?"), {filePk})
            .toBool();
    }
    int activeLeases() const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt();
    }
    // The row of the sender's task list for the task.
    QJsonObject listRow(const QString& taskId)
    {
        AuthUser alice;
        alice.userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
        alice.tenantId = tenantId_;
        alice.corpId = config_.tenant.corpId;
        alice.username = QStringLiteral("alice");
        alice.role = QStringLiteral("user");
        QString err;
        int status = 0;
        const QJsonObject out =
            tasks().searchTasks(alice, {}, VyrnTaskService::SearchView::Sender, &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
        for (const QJsonValue& row : out.value(QStringLiteral("rows")).toArray())
            if (row.toObject().value(QStringLiteral("taskId")).toString() == taskId)
                return row.toObject();
        ADD_FAILURE() << "task not listed";
        return {};
    }
    // The file's step waits for storage, and the task list's file says so with the words and since when.
    void expectWaitingForStorage(const SeededTask& task, const QString& step)
    {
        const qint64 filePk = task.files.at(0).filePk;
        EXPECT_EQ(fact(filePk, step), QStringLiteral("waiting/waiting_for_storage"));
        EXPECT_GT(factDetails(filePk, step).value(QStringLiteral("waitSince")).toInteger(), 0);
        const QJsonObject file =
            listRow(task.taskId).value(QStringLiteral("fileList")).toArray().at(0).toObject();
        EXPECT_EQ(file.value(QStringLiteral("waitReason")).toString(), QStringLiteral("waiting_for_storage"));
        EXPECT_EQ(file.value(QStringLiteral("waitMessage")).toString(), QStringLiteral("Waiting for storage space"));
        EXPECT_EQ(file.value(QStringLiteral("waitStep")).toString(), step);
        EXPECT_GT(file.value(QStringLiteral("waitSince")).toInteger(), 0);
    }
    bool fileListShowsAWait(const QString& taskId)
    {
        return listRow(taskId).value(QStringLiteral("fileList")).toArray().at(0).toObject().contains(
            QStringLiteral("waitReason"));
    }
    void pass()
    {
        QString err;
        EXPECT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    }
    void expectReadyAndIdentical(const SeededTask& task)
    {
        const SeededFile& f = task.files.at(0);
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
        EXPECT_EQ(taskWait(task.taskPk), QStringLiteral("//0/0"));
        EXPECT_EQ(fact(f.filePk, QStringLiteral("integrity")), QStringLiteral("done/finalized"));
    }
    // A run of the task's first file while every insert into `table` is refused as a full database refuses it: the
    // file is left waiting for the database's volume at `step`, unclaimed and without a failure, with no output of
    // the run.
    void expectAFullDatabaseMakesTheFileWait(const SeededTask& task, const QString& table, const QString& step)
    {
        const qint64 filePk = task.files.at(0).filePk;
        ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER refused_as_full BEFORE INSERT ON %1 "
                                      "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END")
                           .arg(table)),
                  QString());
        QString err;
        EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
        ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.refused_as_full")), QString());
        EXPECT_EQ(fileState(filePk).left(2), QStringLiteral("R/"))
            << fileState(filePk).toStdString() << " " << err.toStdString();
        EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
        EXPECT_FALSE(claimed(filePk));
        EXPECT_EQ(activeLeases(), 0);
        expectWaitingForStorage(task, step);
        EXPECT_TRUE(taskWait(task.taskPk).contains(QStringLiteral("/database/1/")))
            << taskWait(task.taskPk).toStdString();
        EXPECT_EQ(runOutputs(fileDir(task, 0)), QStringList());
    }
};

// A data volume at or below its stop line: the file is accepted and waits, shown and logged once, and is
// finalized by the first pass after the line is below the free space.
class StopLineWaitTest : public FinalizeStorageWaitTest {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        // More than any disk here has free: the volume is write-blocked from the start.
        zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"),
                                    static_cast<double>(1LL << 53));
    }
};

TEST_F(StopLineWaitTest, TheFileWaitsVisiblyAndIsFinalizedWhenTheVolumeIsAboveItsStopLineAgain)
{
    const QStringList warnings = vyrnStartupWarnings(config_);
    EXPECT_TRUE(warnings.filter(QStringLiteral("data volume ")).filter(QStringLiteral("below its stop line")).size() ==
                1)
        << warnings.join(QLatin1Char('\n')).toStdString();

    const SeededTask task = seed({FileSpec{patternBytes(3 * 4096 + 7, 41), 4096, QStringLiteral("chunk-merkle-v1")}});
    const qint64 filePk = task.files.at(0).filePk;
    zulvas_test::LogCapture log;
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_EQ(fileState(filePk).left(2), QStringLiteral("R/"));
    EXPECT_FALSE(claimed(filePk));
    EXPECT_EQ(taskWait(task.taskPk), QStringLiteral("source_storage_space_insufficient/data/1/0"));
    expectWaitingForStorage(task, QStringLiteral("hash"));
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize waits for storage")), 1) << log.all().toStdString();
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize deferred")), 0) << log.all().toStdString();
    // The passes that found the same wait left it as the first one wrote it.
    EXPECT_EQ(value(QStringLiteral("SELECT storage_wait_attempt FROM task WHERE id=?"), {task.taskPk}).toInt(), 1);
    {
        const QJsonObject row = listRow(task.taskId);
        EXPECT_TRUE(row.value(QStringLiteral("storageBlocked")).toBool());
        EXPECT_EQ(row.value(QStringLiteral("storageBlockCode")).toString(),
                  QStringLiteral("source_storage_space_insufficient"));
        EXPECT_GT(row.value(QStringLiteral("storageFirstBlockedAt")).toInteger(), 0);
        EXPECT_GT(row.value(QStringLiteral("storageRequiredBytes")).toInteger(),
                  row.value(QStringLiteral("storageAvailableBytes")).toInteger());
    }

    config_.storage.dataStopLineBytes = kMiB;
    pass();
    expectReadyAndIdentical(task);
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize storage wait ended")), 1) << log.all().toStdString();
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize waits for storage")), 1) << log.all().toStdString();
    EXPECT_FALSE(listRow(task.taskId).contains(QStringLiteral("storageBlocked")));
    EXPECT_FALSE(fileListShowsAWait(task.taskId));
}

// A retried failed task whose space is not there defers like a first run: it waits, it does not fail again.
TEST_F(StopLineWaitTest, ARetryWhileTheSpaceIsShortWaitsInsteadOfFailing)
{
    const SeededTask task = seed({FileSpec{patternBytes(5000, 42), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    // As a run that failed the file left it.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET status='E', error_code='crypto_cipher_write_failed' "
                                  "WHERE id=?"),
                   {filePk}),
              QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='E', error_code='crypto_cipher_write_failed' WHERE id=?"),
                   {task.taskPk}),
              QString());
    QString err;
    ASSERT_TRUE(VyrnLifecycleService(db()).retryTask(task.taskPk, &err)) << err.toStdString();
    pass();
    pass();
    EXPECT_EQ(fileState(filePk).left(2), QStringLiteral("R/"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("W"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
    EXPECT_EQ(taskWait(task.taskPk), QStringLiteral("source_storage_space_insufficient/data/1/0"));

    config_.storage.dataStopLineBytes = kMiB;
    pass();
    expectReadyAndIdentical(task);
}

// The data folder on a tmpfs of its own, which a test fills at an exact step of the run.
class FullDiskWaitTest : public FinalizeStorageWaitTest {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        volume_ = std::make_unique<SmallVolume>(QDir(server_.workDir()).filePath(QStringLiteral("data-volume")),
                                                32 * kMiB);
        if (!volume_->mounted()) {
            skipWhy_ = volume_->reason();
            return;
        }
        // The database stays on the work folder's disk: only the files' volume fills.
        zulvas_test::setConfigValue(json, QStringLiteral("dataRoot"), volume_->path());
        zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    }
    void SetUp() override
    {
        FinalizeTest::SetUp();
        if (!skipWhy_.isEmpty())
            GTEST_SKIP() << skipWhy_.toStdString();
    }
    void TearDown() override
    {
        FinalizeStorageWaitTest::TearDown();
        volume_.reset();
    }

    // Fills the volume until `leave` bytes are free (0: until a write fails for lack of room).
    void fill(qint64 leave) { volume_->fill(leave); }
    // Frees what fill took.
    bool releaseBallast()
    {
        const bool was = QFileInfo::exists(volume_->fillerPath());
        volume_->release();
        return was && !QFileInfo::exists(volume_->fillerPath());
    }

    std::unique_ptr<SmallVolume> volume_;
    QString skipWhy_;
};

struct FullDiskCase {
    const char* name;
    const char* hook;   // the step before which the disk fills (the encryption starts before the whole-file check)
    qint64 leaveBytes;  // what it leaves free
    const char* waitStep;
};

class FullDiskAtStepTest : public FullDiskWaitTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskAtStepTest, TheRunGivesBackItsOutputAndClaimAndTheFileFinishesWhenSpaceReturns)
{
    const FullDiskCase& c = GetParam();
    // Small enough for the test clamd's stream limit, in chunks so that the final file is merged.
    const SeededTask task =
        seed({FileSpec{patternBytes(3 * kMiB / 2 + 123, 43), kMiB / 4, QStringLiteral("chunk-merkle-v1")}});
    const qint64 filePk = task.files.at(0).filePk;
    int filled = 0;
    setFinalizeStepHookForTesting([&](const QString& step) {
        if (step == QLatin1String(c.hook) && filled++ == 0)
            fill(c.leaveBytes);
        return true;
    });
    zulvas_test::LogCapture log;
    pass();
    ASSERT_EQ(filled, 1) << "the run did not reach " << c.hook;

    // A wait, not a failure.
    EXPECT_EQ(fileState(filePk).left(2), QStringLiteral("R/"));
    EXPECT_NE(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(error_code,'') FROM task_file WHERE id=?"), {filePk}).toString(),
              QString());
    expectWaitingForStorage(task, QLatin1String(c.waitStep));
    EXPECT_EQ(taskWait(task.taskPk), QStringLiteral("source_storage_space_insufficient/data/1/0"));
    EXPECT_TRUE(listRow(task.taskId).value(QStringLiteral("storageBlocked")).toBool());
    // Nothing of the run is left: no claim, no lease, no final file, no encrypted output, no temporary; the chunks
    // are the only plain bytes.
    EXPECT_FALSE(claimed(filePk));
    EXPECT_EQ(activeLeases(), 0);
    EXPECT_EQ(runOutputs(fileDir(task, 0)), QStringList());
    EXPECT_FALSE(QFile::exists(cipherPath(task, 0)));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk}).toInt(), 0);
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize waits for storage")), 1) << log.all().toStdString();

    // Still full: the next passes do not start a run that cannot fit.
    setFinalizeStepHookForTesting({});
    pass();
    pass();
    EXPECT_FALSE(claimed(filePk));
    EXPECT_EQ(fileState(filePk).left(2), QStringLiteral("R/"));
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize write met a full disk")), 1) << log.all().toStdString();
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize waits for storage")), 1) << log.all().toStdString();

    // Space returns: the next pass finalizes the file, with no retry.
    ASSERT_TRUE(releaseBallast());
    pass();
    expectReadyAndIdentical(task);
    EXPECT_EQ(log.countContaining(QStringLiteral("finalize storage wait ended")), 1) << log.all().toStdString();
    EXPECT_EQ(runOutputs(fileDir(task, 0)), QStringList{cipherPath(task, 0)});
    EXPECT_FALSE(fileListShowsAWait(task.taskId));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FullDiskAtStepTest,
    ::testing::Values(FullDiskCase{"Merge", "before_assembly", kMiB / 2, "hash"},
                      FullDiskCase{"Encryption", "before_check", kMiB, "crypto"},
                      FullDiskCase{"Sidecar", "before_sidecar", 0, "crypto"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

// A file that fails for good gives back the plain copy its run made at once; it keeps its chunks, which its retry
// starts from.
TEST_F(FinalizeStorageWaitTest, AFileThatFailsKeepsItsChunksButNotThePlainFinalItsRunMade)
{
    const SeededTask task = seed({FileSpec{patternBytes(9000, 44), 4096, QStringLiteral("whole-sha256-v0"), true,
                                           sha256Hex(QByteArray("something else"))}});
    const qint64 filePk = task.files.at(0).filePk;
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_EQ(err, QStringLiteral("hash_mismatch"));
    EXPECT_EQ(fileState(filePk), QStringLiteral("E/U/hash_mismatch"));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    EXPECT_EQ(runOutputs(fileDir(task, 0)), QStringList());
    for (int chunk = 0; chunk < 3; ++chunk)
        EXPECT_TRUE(QFile::exists(chunkPath(task, 0, chunk))) << chunk;
}

// Files too large for the room there is wait behind the files that fit: a full window of large ones does not keep
// a small one out of the pending pass for good.
TEST_F(FullDiskWaitTest, AFileThatFitsIsNotKeptOutByFilesThatDoNot)
{
    QList<SeededTask> large;
    for (int i = 0; i < 10; ++i)
        large << seed({FileSpec{patternBytes(3 * kMiB / 2, 50 + i), kMiB / 2, QStringLiteral("whole-sha256-v0")}});
    const SeededTask small = seed({FileSpec{patternBytes(5000, 60), 4096, QStringLiteral("whole-sha256-v0")}});
    // The large ones have waited longest.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET updated_at=1000+id")), QString());
    // Room for the small file's run, not for a large one's.
    fill(3 * kMiB);
    pass();
    pass();
    EXPECT_EQ(fileState(small.files.at(0).filePk), QStringLiteral("F/E/"));
    for (const SeededTask& t : large)
        EXPECT_EQ(fileState(t.files.at(0).filePk).left(2), QStringLiteral("R/"));
}

// The scan's records refused by a full database decide nothing about the file: it waits for the database's volume
// like any other write of the run that met a full disk, instead of failing with the record's error.
TEST_F(FinalizeStorageWaitTest, AScanWhoseRecordTheFullDatabaseRefusesWaitsForTheDatabaseVolume)
{
    const SeededTask task = seed({FileSpec{patternBytes(90000, 45), 65536, QStringLiteral("whole-sha256-v0")}});
    expectAFullDatabaseMakesTheFileWait(task, QStringLiteral("antivirus_scan_record"), QStringLiteral("virus"));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
}

// The encrypted copy is written, but the database's full volume refuses its record: the file waits for the
// database's volume instead of ending failed, leaves no output, and is finalized once the record can be written.
TEST_F(FinalizeStorageWaitTest, AnEncryptedFileWhoseRecordTheFullDatabaseRefusesWaitsForTheDatabaseVolume)
{
    const SeededTask task = seed({FileSpec{patternBytes(90000, 46), 65536, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    expectAFullDatabaseMakesTheFileWait(task, QStringLiteral("task_file_crypto"), QStringLiteral("crypto"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk}).toInt(), 0);

    // Room again: the need the run left and the database volume's block are gone, as the recovery pass leaves them.
    setFinalizeSpaceGrowthNeed(config_, filePk, QString(), 0);
    resetDatabaseWriteStateForTesting();
    QString err;
    EXPECT_TRUE(tasks().finalizePendingFile(task.taskPk, filePk, &err)) << err.toStdString();
    expectReadyAndIdentical(task);
}
