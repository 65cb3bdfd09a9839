// A task's status as its files decide it: the rule over every combination that matters, and the transitions that
// move one file while another one of the same task has failed (a chunk acknowledged late, a manifest committed
// late, the start of an encryption that lost the file meanwhile), and the retry of a task such a late event left
// behind as ready.
#include "task_ops_fixture.h"

#include "task/vyrn_lifecycle_sql.h"
#include "task/vyrn_lifecycle_status.h"

#include <QSqlError>

#include <gtest/gtest.h>

namespace {

// ---- the rule -------------------------------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    const char* taskStatus;
    bool cancelled;
    TaskFileTally files;  // waiting, ready, finished, failed, cancelled
    TaskSettlement expected;
};

class TaskSettlementRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TaskSettlementRule, FollowsTheFilesOfTheTask)
{
    const RuleCase& c = GetParam();
    EXPECT_EQ(taskSettlement(QString::fromLatin1(c.taskStatus), c.cancelled, c.files), c.expected);
}

constexpr auto Keep = TaskSettlement::Keep;
constexpr auto InProgress = TaskSettlement::InProgress;
constexpr auto Failed = TaskSettlement::Failed;
constexpr auto AllFinalized = TaskSettlement::AllFinalized;

INSTANTIATE_TEST_SUITE_P(
    Combinations, TaskSettlementRule,
    ::testing::Values(
        RuleCase{"CancelledTaskWhateverItsFiles", "C", false, {0, 1, 1, 1, 0}, Keep},
        RuleCase{"CancelStampedTask", "R", true, {0, 1, 0, 0, 0}, Keep},
        RuleCase{"FinishedTaskIsNotReopenedByAFile", "F", false, {1, 0, 1, 1, 0}, Keep},
        RuleCase{"ReadyTaskWithAFailedFile", "R", false, {0, 0, 2, 1, 0}, Failed},
        RuleCase{"WaitingTaskWithAFailedFile", "W", false, {1, 0, 0, 1, 0}, Failed},
        RuleCase{"FailedTaskWhoseOtherFileFinished", "E", false, {0, 0, 2, 1, 0}, Failed},
        RuleCase{"FailedTaskWhoseOtherFileBecameReady", "E", false, {0, 1, 0, 1, 0}, Failed},
        RuleCase{"FailedFileAmongFinishedOnesIsNoLastFile", "R", false, {0, 0, 3, 1, 0}, Failed},
        RuleCase{"EveryFileFinalized", "R", false, {0, 0, 3, 0, 0}, AllFinalized},
        RuleCase{"EveryFileOfATaskFailedForItsOwnReasonFinalized", "E", false, {0, 0, 1, 0, 0}, AllFinalized},
        RuleCase{"FinishedAndCancelledFilesAreNotAllFinalized", "R", false, {0, 0, 2, 0, 1}, Keep},
        RuleCase{"FirstFileReady", "W", false, {1, 1, 0, 0, 0}, InProgress},
        RuleCase{"ChunksStillArriving", "W", false, {2, 0, 0, 0, 0}, InProgress},
        RuleCase{"OneFinishedOneWaiting", "R", false, {1, 0, 1, 0, 0}, InProgress},
        RuleCase{"RetriedTaskBackToWork", "W", false, {0, 1, 1, 0, 0}, InProgress},
        RuleCase{"TaskWithoutFiles", "W", false, {0, 0, 0, 0, 0}, Keep},
        RuleCase{"OnlyCancelledFiles", "R", false, {0, 0, 0, 0, 2}, Keep}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ---- late events of one file while another one has failed -----------------------------------------------------

class LateFileEventTest : public TaskOpsTest {
protected:
    // A task of two files: the first failed with `kScanCode`, the second waiting for its last chunk (or its
    // manifest), as the task was when its sibling failed; `taskStatus` is what the task row holds.
    void failedSibling(const char* taskStatus, const char* scheme = "whole-sha256-v0",
                       const char* manifest = "legacy", int received = 2)
    {
        task = sendTask(QStringLiteral("T-LATE"), {{"status", taskStatus}, {"error_code", "pre_scan_unavailable"}});
        failed = addFile(task, {{"status", "E"}, {"error_code", kScanCode}, {"chunk_cnt", 3}, {"chunk_fin_cnt", 3}});
        late = addFile(task, {{"status", "W"},
                              {"hash_scheme", scheme},
                              {"manifest_state", manifest},
                              {"chunk_cnt", 3},
                              {"chunk_fin_cnt", received},
                              {"chunk_bitmap", QByteArray(1, received == 3 ? '\x07' : '\x03')}});
    }
    QString taskStatus() { return value("SELECT status FROM task WHERE id=?", {task}).toString(); }
    QString fileStatus(qint64 file) { return value("SELECT status FROM task_file WHERE id=?", {file}).toString(); }

    static constexpr const char* kScanCode = "antivirus_scan_failed";
    qint64 task = 0;
    qint64 failed = 0;
    qint64 late = 0;
};

struct LateEventCase {
    const char* name;
    const char* scheme;
    const char* manifest;
    int received;  // chunks in before the event
    bool (*event)(const VyrnLifecycleService&, qint64 task, qint64 file, QString* err);
};

class LateEventCaseTest : public LateFileEventTest, public ::testing::WithParamInterface<LateEventCase> {};

bool lastChunk(const VyrnLifecycleService& s, qint64 task, qint64 file, QString* err)
{
    return s.markChunkReceived(task, file, QByteArray(1, '\x07'), 3, true, err);
}

bool manifestCommit(const VyrnLifecycleService& s, qint64 task, qint64 file, QString* err)
{
    return s.markManifestCommitted(task, file, err);
}

const LateEventCase kLateEvents[] = {
    {"LastChunkAcknowledged", "whole-sha256-v0", "legacy", 2, lastChunk},
    {"ManifestCommitted", "chunk-merkle-v1", "committed", 3, manifestCommit},
};

TEST_P(LateEventCaseTest, IsRecordedOnTheFileAndLeavesTheFailedTaskFailed)
{
    const LateEventCase& c = GetParam();
    failedSibling("E", c.scheme, c.manifest, c.received);
    QString err;
    ASSERT_TRUE(c.event(service(), task, late, &err)) << err.toStdString();
    EXPECT_EQ(fileStatus(late), QStringLiteral("R"));
    EXPECT_EQ(fileStatus(failed), QStringLiteral("E"));
    EXPECT_EQ(taskStatus(), QStringLiteral("E"));
    EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {task}).toString(),
              QStringLiteral("pre_scan_unavailable"));
    EXPECT_EQ(eventTypes(task), QStringList{"file.upload_complete"});
}

TEST_P(LateEventCaseTest, FailsATaskThatAnEarlierLateEventLeftReady)
{
    const LateEventCase& c = GetParam();
    failedSibling("R", c.scheme, c.manifest, c.received);
    QString err;
    ASSERT_TRUE(c.event(service(), task, late, &err)) << err.toStdString();
    EXPECT_EQ(fileStatus(late), QStringLiteral("R"));
    EXPECT_EQ(taskStatus(), QStringLiteral("E"));
    EXPECT_EQ(value("SELECT error_code FROM task WHERE id=?", {task}).toString(), QString::fromLatin1(kScanCode));
    const auto ev = events(task);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].eventType, QStringLiteral("task.error"));
    EXPECT_EQ(ev[1].filePk, failed);
    EXPECT_EQ(ev[1].toState, QStringLiteral("E"));
    EXPECT_EQ(ev[1].reason, QString::fromLatin1(kScanCode));
}

INSTANTIATE_TEST_SUITE_P(Events, LateEventCaseTest, ::testing::ValuesIn(kLateEvents),
                         [](const ::testing::TestParamInfo<LateEventCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LateFileEventTest, TheSameEventUnderAHealthyTaskStillMakesItReady)
{
    failedSibling("W");
    ASSERT_EQ(exec("UPDATE task_file SET status='F', error_code=NULL WHERE id=?", {failed}), QString());
    QString err;
    ASSERT_TRUE(lastChunk(service(), task, late, &err)) << err.toStdString();
    EXPECT_EQ(taskStatus(), QStringLiteral("R"));
    EXPECT_EQ(eventTypes(task), (QStringList{"file.upload_complete", "task.upload_ready"}));
}

TEST_F(LateFileEventTest, EncryptionStartedLateDoesNotReviveTheFailedFile)
{
    failedSibling("E");
    QString err;
    EXPECT_FALSE(service().markFileCryptoStarted(failed, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_stage_state_conflict"));
    EXPECT_EQ(fileStatus(failed), QStringLiteral("E"));
    EXPECT_TRUE(eventTypes(task).isEmpty());
}

// The task one late acknowledgement used to leave behind: ready, with one failed and two finished files. Its
// retry is accepted, records the failure, and takes the failed file up again.
TEST_F(LateFileEventTest, TheRetryOfATaskLeftReadyWithAFailedFilePicksThatFileUp)
{
    failedSibling("R");
    ASSERT_EQ(exec("UPDATE task_file SET status='F', chunk_fin_cnt=3 WHERE id=?", {late}), QString());
    const qint64 third = addFile(task, {{"status", "F"}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1}});
    const Answer a = call(&VyrnTaskService::taskRetry, alice, {{"taskId", "T-LATE"}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"taskId", "T-LATE"}, {"status", "W"}}));
    EXPECT_EQ(taskStatus(), QStringLiteral("W"));
    EXPECT_EQ(fileStatus(failed), QStringLiteral("R"));
    EXPECT_EQ(fileStatus(late), QStringLiteral("F"));
    EXPECT_EQ(fileStatus(third), QStringLiteral("F"));
    EXPECT_EQ(eventTypes(task), (QStringList{"task.error", "task.manual_retry"}));

    // A task that is merely ready, with no failed file, is still no task to retry.
    const Answer again = call(&VyrnTaskService::taskRetry, alice, {{"taskId", "T-LATE"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.err, QStringLiteral("state_conflict"));
}

// Read by every transition that moves a file: the task by its key, its files through an index led by the task.
TEST_F(LateFileEventTest, TheTaskAndItsFilesAreReadWithoutAScan)
{
    QSqlQuery q(conn());
    ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + QString::fromUtf8(lifecycle_sql::kTaskFileStatus)));
    q.addBindValue(1);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    QStringList lines;
    while (q.next())
        lines << q.value(3).toString();
    const QString plan = lines.join(u'\n');
    EXPECT_FALSE(plan.contains(QStringLiteral("SCAN "))) << plan.toStdString();
    EXPECT_EQ(plan.count(QStringLiteral("USING COVERING INDEX idx_notification_task_file_status")), 3)
        << plan.toStdString();
}

}  // namespace
