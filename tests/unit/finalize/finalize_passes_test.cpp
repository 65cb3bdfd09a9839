// The worker's two finalize passes and the one-file entry point: which files each pass picks, how many per tick,
// what the stale pass cleans or keeps of an interrupted run, and how a run interrupted around the metadata row is
// picked up again (adopted when its output is complete, encrypted afresh otherwise).
#include "finalize_fixture.h"

#include "support/ended_process.h"
#include "task/vyrn_task_finalize.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

using namespace finalize_test;

namespace {


}  // namespace

class FinalizePassesTest : public FinalizeTest {
protected:
    void TearDown() override
    {
        setFinalizeStepHookForTesting({});
        FinalizeTest::TearDown();
    }
    int finalizedFiles(qint64 taskPk) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status='F'"), {taskPk}).toInt();
    }
    // Makes the file's claim older than the stale period.
    void ageClaim(qint64 filePk, qint64 secondsAgo = 700)
    {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"),
                       {QDateTime::currentSecsSinceEpoch() - secondsAgo, filePk}),
                  QString());
    }
    // A run stopped at the given interruption point, as a crash there would leave it.
    void interruptedRun(const SeededTask& task, const char* step)
    {
        const QString stop = QLatin1String(step);
        setFinalizeStepHookForTesting([stop](const QString& s) { return s != stop; });
        QString err;
        EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, task.files.at(0).filePk, &err));
        EXPECT_EQ(err, QStringLiteral("finalize_interrupted_for_testing"));
        setFinalizeStepHookForTesting({});
    }
    void expectDecrypts(const SeededFile& f)
    {
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
    }
};

TEST_F(FinalizePassesTest, TwelveReadyFilesTakeTwoPendingPasses)
{
    QList<FileSpec> specs;
    for (int i = 0; i < 12; ++i)
        specs.append(FileSpec{patternBytes(700 + i, 100 + i), 4096, QStringLiteral("whole-sha256-v0")});
    const SeededTask task = seed(specs);
    QString err;
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(finalizedFiles(task.taskPk), 10);
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(finalizedFiles(task.taskPk), 12);
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F"));
}

TEST_F(FinalizePassesTest, APendingPassWaitsForTheTasksRetryTime)
{
    const SeededTask task = seed({FileSpec{patternBytes(900, 11), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET next_retry_at=? WHERE id=?"), {now + 3600, task.taskPk}), QString());
    QString err;
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status || (finalize_started_at IS NULL) FROM task_file WHERE id=?"),
                    {task.files.at(0).filePk})
                  .toString(),
              QStringLiteral("R1"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET next_retry_at=? WHERE id=?"), {now - 1, task.taskPk}), QString());
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(finalizedFiles(task.taskPk), 1);
}

TEST_F(FinalizePassesTest, FinalizePendingFileOnAFileThatIsNotReadyDoesNothing)
{
    const SeededTask task =
        seed({FileSpec{patternBytes(5000, 12), 4096, QStringLiteral("chunk-merkle-v1"), /*ready=*/false}});
    QString err = QStringLiteral("untouched");
    EXPECT_TRUE(tasks().finalizePendingFile(task.taskPk, task.files.at(0).filePk, &err));
    EXPECT_EQ(err, QStringLiteral("untouched"));
    EXPECT_EQ(value(QStringLiteral("SELECT status || (finalize_started_at IS NULL) FROM task_file WHERE id=?"),
                    {task.files.at(0).filePk})
                  .toString(),
              QStringLiteral("W1"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='final'")).toInt(), 0);
}

TEST_F(FinalizePassesTest, AStaleClaimIsCleanedAndFinalizedAgain)
{
    const SeededTask task = seed({FileSpec{patternBytes(6000, 13), 4096, QStringLiteral("chunk-merkle-v1")}});
    const SeededFile& f = task.files.at(0);
    ageClaim(f.filePk, 500);
    const QString plainCopy = fileDir(task, 0) + QStringLiteral("/plain/final");
    ASSERT_TRUE(writeAll(finalPath(task, 0), "junk of an interrupted merge"));
    ASSERT_TRUE(writeAll(plainCopy, "junk plain copy"));
    QString err;
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("R/U/")) << "a claim younger than the stale period is kept";
    EXPECT_TRUE(QFile::exists(plainCopy));

    ageClaim(f.filePk);
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    EXPECT_FALSE(QFile::exists(plainCopy));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    expectDecrypts(f);
}

// A claimed file whose chunks went missing fails for good; the files after it in the pass are still taken.
TEST_F(FinalizePassesTest, BadChunksFailAStaleFileAndThePassGoesOn)
{
    const SeededTask task = seed({FileSpec{patternBytes(9000, 14), 4096, QStringLiteral("whole-sha256-v0")},
                                  FileSpec{patternBytes(3000, 15), 4096, QStringLiteral("whole-sha256-v0")}});
    ageClaim(task.files.at(0).filePk, 900);
    ageClaim(task.files.at(1).filePk, 800);
    ASSERT_TRUE(writeAll(chunkPath(task, 0, 2), "short"));
    QString err;
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status || ' ' || error_code FROM task_file WHERE id=?"),
                    {task.files.at(0).filePk})
                  .toString(),
              QStringLiteral("E stale_finalize_bad_chunks"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(fileState(task.files.at(1).filePk), QStringLiteral("F/E/"))
        << "a stale file of a task in E is still finalized";
}

// A crash after the metadata row was stored and before the plain file and the sidecar were removed: the stale pass
// keeps the encrypted output and its sidecar, and the run adopts them without encrypting again.
TEST_F(FinalizePassesTest, AnInterruptedRunWithCipherAndSidecarIsAdopted)
{
    const SeededTask task = seed({FileSpec{patternBytes(10000, 16), 4096, QStringLiteral("chunk-merkle-v1")}});
    const SeededFile& f = task.files.at(0);
    interruptedRun(task, "crypto_meta_stored");
    const QByteArray cipher = readAll(cipherPath(task, 0));
    ASSERT_FALSE(cipher.isEmpty());
    ASSERT_TRUE(QFile::exists(cipherPath(task, 0) + QStringLiteral(".meta.json")));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {f.filePk}).toInt(), 1);

    ageClaim(f.filePk);
    QString err;
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_meta_recovered"));
    EXPECT_EQ(readAll(cipherPath(task, 0)), cipher) << "the adopted output was encrypted again";
    EXPECT_FALSE(QFile::exists(cipherPath(task, 0) + QStringLiteral(".meta.json")));
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    expectDecrypts(f);
}

// A crash after the sidecar was removed and before the commit: the row is there but no sidecar vouches for the
// output, so the stale pass removes it and the run encrypts afresh, rewriting the row.
TEST_F(FinalizePassesTest, AnInterruptedRunWithoutSidecarIsEncryptedAfresh)
{
    const SeededTask task = seed({FileSpec{patternBytes(7000, 17), 4096, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    interruptedRun(task, "before_commit");
    const QByteArray cipher = readAll(cipherPath(task, 0));
    ASSERT_FALSE(cipher.isEmpty());
    ASSERT_FALSE(QFile::exists(cipherPath(task, 0) + QStringLiteral(".meta.json")));
    ASSERT_FALSE(QFile::exists(finalPath(task, 0)));

    ageClaim(f.filePk);
    QString err;
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_encrypted"));
    EXPECT_NE(readAll(cipherPath(task, 0)), cipher);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {f.filePk}).toInt(), 1);
    expectDecrypts(f);
}

// A sidecar that journals other plain content is not adopted: it is removed and the file encrypted afresh.
TEST_F(FinalizePassesTest, ASidecarOfOtherPlainContentIsDiscarded)
{
    const SeededTask task = seed({FileSpec{patternBytes(5000, 18), 4096, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    interruptedRun(task, "crypto_meta_stored");
    const QString sidecar = cipherPath(task, 0) + QStringLiteral(".meta.json");
    QJsonObject journal = QJsonDocument::fromJson(readAll(sidecar)).object();
    ASSERT_FALSE(journal.isEmpty());
    journal.insert(QStringLiteral("plainSha256"), sha256Hex("other content"));
    ASSERT_TRUE(writeAll(sidecar, QJsonDocument(journal).toJson(QJsonDocument::Compact)));
    const QByteArray cipher = readAll(cipherPath(task, 0));

    ageClaim(f.filePk);
    QString err;
    ASSERT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_encrypted"));
    EXPECT_NE(readAll(cipherPath(task, 0)), cipher);
    EXPECT_FALSE(QFile::exists(sidecar));
    expectDecrypts(f);
}

// At start-up the finalize claims whose holder is an earlier process of this node are found and let go, and the next
// pending pass finalizes the file; a live holder's claim, another node's and a claim that names no holder stay.
enum class ClaimHolder { Ended, This, LiveOlder, None };
struct HeldFinalizeCase {
    const char* name;
    bool thisNode;
    ClaimHolder pid;
    qint64 claimedAgo;  // seconds before now
    bool released;
};

class FinalizeClaimHolderTest : public FinalizePassesTest, public ::testing::WithParamInterface<HeldFinalizeCase> {};

TEST_P(FinalizeClaimHolderTest, OnlyClaimsOfEndedProcessesOfThisNodeAreLetGo)
{
    const HeldFinalizeCase& c = GetParam();
    QVariant pid;
    switch (c.pid) {
    case ClaimHolder::Ended:
        pid = zulvas_test::endedProcessId();
        break;
    case ClaimHolder::This:
        pid = QCoreApplication::applicationPid();
        break;
    case ClaimHolder::LiveOlder:
        pid = zulvas_test::liveOlderProcessId();
        break;
    case ClaimHolder::None:
        break;
    }
    ASSERT_TRUE(c.pid == ClaimHolder::None || pid.toLongLong() > 0);
    const SeededTask task = seed({FileSpec{patternBytes(5000, 21), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=?, finalize_node_id=?, "
                                  "finalize_process_id=? WHERE id=?"),
                   {QDateTime::currentSecsSinceEpoch() - c.claimedAgo,
                    c.thisNode ? config_.nodeId : QStringLiteral("node-elsewhere"), pid, filePk}),
              QString());

    QList<qint64> found;
    QString err;
    ASSERT_TRUE(tasks().claimedFilesOfEndedProcesses(&found, &err)) << err.toStdString();
    EXPECT_EQ(found, c.released ? QList<qint64>{filePk} : QList<qint64>{});
    QList<qint64> released;
    ASSERT_TRUE(tasks().releaseInterruptedFinalizeClaims(found, &released, &err)) << err.toStdString();
    EXPECT_EQ(released, found);
    // A claim without a lease that no start-up let go waits for the stale age, whoever holds it.
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    if (c.released) {
        EXPECT_EQ(fileState(filePk), QStringLiteral("F/E/"));
        expectDecrypts(task.files.at(0));
    } else {
        EXPECT_EQ(fileState(filePk), QStringLiteral("R/U/"));
        EXPECT_FALSE(value(QStringLiteral("SELECT finalize_started_at FROM task_file WHERE id=?"), {filePk}).isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, FinalizeClaimHolderTest,
    ::testing::Values(HeldFinalizeCase{"EndedProcess", true, ClaimHolder::Ended, 5, true},
                      HeldFinalizeCase{"EarlierProcessWithThisPid", true, ClaimHolder::This, 3600, true},
                      HeldFinalizeCase{"PidReusedByALiveProcess", true, ClaimHolder::LiveOlder, 1000000000, true},
                      HeldFinalizeCase{"LiveOtherProcess", true, ClaimHolder::LiveOlder, 0, false},
                      HeldFinalizeCase{"ThisProcess", true, ClaimHolder::This, 0, false},
                      HeldFinalizeCase{"AnotherNodesProcess", false, ClaimHolder::Ended, 5, false},
                      HeldFinalizeCase{"NoHolder", true, ClaimHolder::None, 5, false}),
    [](const ::testing::TestParamInfo<HeldFinalizeCase>& info) { return std::string(info.param.name); });

// The claim the pending pass takes names this node and this process.
TEST_F(FinalizePassesTest, AClaimNamesThisNodeAndProcess)
{
    const SeededTask task = seed({FileSpec{patternBytes(700, 22), 4096, QStringLiteral("whole-sha256-v0")}});
    bool claimed = false;
    QString err;
    ASSERT_TRUE(tasks().claimFileFinalize(task.files.at(0).filePk, &claimed, &err)) << err.toStdString();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(value(QStringLiteral("SELECT finalize_node_id || '/' || finalize_process_id FROM task_file WHERE id=?"),
                    {task.files.at(0).filePk})
                  .toString(),
              QStringLiteral("%1/%2").arg(config_.nodeId).arg(QCoreApplication::applicationPid()));
}
