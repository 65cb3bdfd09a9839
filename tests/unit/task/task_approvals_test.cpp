// The finalize tick's approval step: which tasks it submits, the error state of a task whose approval policy
// names no approvers, and a task that keeps failing for other reasons not holding up the rest.
#include "task_ops_fixture.h"

#include "approval/vyrn_approval.h"
#include "support/approval_hooks.h"
#include "support/log_capture.h"
#include "task/vyrn_approval_gate.h"

#include <QDateTime>
#include <QSqlDriver>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// Runs single passes of the approval step against a stubbed submission. A test creates tasks with
// waiting(), sets the outcome with answerWith(), calls pass(), and then compares submitted and the
// database rows with what it expects.
class PendingApprovalsTest : public TaskOpsTest {
protected:
    // Submissions reach the approval service (and its seams) as in the server.
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        zulvas_test::installApprovalHooks();
    }

    void TearDown() override
    {
        // The hook set by answerWith() captures this, so it must be gone before the fixture object
        // is destroyed.
        VyrnApprovalService::setHooksForTesting({});
        TaskOpsTest::TearDown();
    }

    // Answers every submission with `answer` (an empty text succeeds) and records the order of the calls.
    void answerWith(std::function<QString(qint64 taskPk)> answer)
    {
        // Starts from an empty set of hooks, so this replaces everything installed in SetUp, not
        // just the submission hook.
        VyrnApprovalService::Hooks hooks;
        hooks.submitTaskSendApproval = [this, answer](qint64 taskPk, QString*, QString* err, int* status) {
            // Recorded before the outcome is known, so refused submissions appear in submitted as
            // well.
            submitted.push_back(taskPk);
            const QString text = answer(taskPk);
            if (text.isEmpty())
                return true;
            *err = text;
            *status = 409;
            return false;
        };
        VyrnApprovalService::setHooksForTesting(hooks);
    }

    // Builds a new service for each pass, so whatever one pass leaves for the next is in the
    // database. The result tells whether the pass as a whole went through; a refused submission
    // alone can still give true.
    bool pass(QString* err = nullptr)
    {
        VyrnTaskService service(cfg, conn());
        QString local;
        const bool ok = service.processPendingSendApprovals(err ? err : &local);
        return ok;
    }

    // Creates a task that waits for its submission and returns its key. updatedAt sets its place
    // in the queue, oldest first. Entries in extra replace the defaults of the same name, which is
    // how tests set another approval_status.
    qint64 waiting(const QString& taskId, qint64 updatedAt, const QVariantMap& extra = {})
    {
        QVariantMap f{{"approval_status", "awaiting_files"}, {"updated_at", updatedAt}};
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return sendTask(taskId, f);
    }

    std::vector<qint64> submitted;
};

// Each task differs from a selectable one in a single respect, and its updated_at fixes the
// expected order. A task without files counts as having all files final.
TEST_F(PendingApprovalsTest, SelectsTasksWhoseFilesAreFinalAndWhoseApprovalIsNotOpen)
{
    const qint64 notFinal = waiting("NOT-FINAL", 100);
    addFile(notFinal, {{"status", "F"}});
    addFile(notFinal, {{"status", "R"}});
    const qint64 final = waiting("FINAL", 101);
    addFile(final, {{"status", "F"}});
    const qint64 noFiles = waiting("NO-FILES", 102);
    // OPEN and STALE both have a pending request; only the step rows below tell them apart.
    const qint64 open = waiting("OPEN", 103, {{"approval_status", "pending"}, {"approval_request_id", "R-OPEN"}});
    const qint64 stale = waiting("STALE", 104, {{"approval_status", "pending"}, {"approval_request_id", "R-STALE"}});
    waiting("CANCELLED", 105, {{"status", "C"}, {"cancelled_at", 50}});
    waiting("MARKED-CANCELLED", 106, {{"cancelled_at", 50}});
    waiting("FAILED", 107, {{"status", "E"}});
    waiting("APPROVED", 108, {{"approval_status", QVariant()}});
    for (const char* id : {"R-OPEN", "R-STALE"})
        insert("approval_request", {{"tenant_id", tenantId}, {"request_id", id}, {"approval_type", "task.send"},
                                    {"target_type", "task"}, {"status", "pending"}});
    // A waiting step means someone can still decide, so OPEN is left alone. STALE has no waiting
    // step left, so its pending request does not keep it from being submitted again.
    insertRow("approval_step", {{"request_id", "R-OPEN"}, {"status", "waiting"}});
    insertRow("approval_step", {{"request_id", "R-STALE"}, {"status", "approved"}});

    answerWith([](qint64) { return QString(); });
    ASSERT_TRUE(pass());
    EXPECT_EQ(submitted, (std::vector<qint64>{final, noFiles, stale}));
    Q_UNUSED(open);

    // Once the last file is final, the next pass takes the task.
    exec("UPDATE task_file SET status='F' WHERE task_pk=?", {notFinal});
    submitted.clear();
    ASSERT_TRUE(pass());
    // The stub reports success without changing any rows, so the tasks of the first pass qualify
    // again. NOT-FINAL comes first with updated_at 100.
    EXPECT_EQ(submitted, (std::vector<qint64>{notFinal, final, noFiles, stale}));
}

// Twelve tasks qualify and ten are taken: the eight with distinct times, then two of the four that
// share the time 500. T2 and T3 stay behind for a later pass.
TEST_F(PendingApprovalsTest, OnePassTakesTheTenOldestTiesByLowerId)
{
    std::vector<qint64> tasks;
    for (int i = 0; i < 12; ++i)
        tasks.push_back(waiting(QStringLiteral("T%1").arg(i), i < 4 ? 500 : 400 - i));
    answerWith([](qint64) { return QString(); });
    ASSERT_TRUE(pass());
    // updated_at 389..396 for T11..T4, then 500 for T0..T3 by id.
    std::vector<qint64> expected;
    for (int i = 11; i >= 4; --i)
        expected.push_back(tasks[i]);
    expected.push_back(tasks[0]);
    expected.push_back(tasks[1]);
    EXPECT_EQ(submitted, expected);
}

TEST_F(PendingApprovalsTest, ConfigurationErrorPutsTheTaskIntoErrorAndReleasesItsReservation)
{
    // This task is already "pending" but names no request, so it is still selected.
    const qint64 bad = waiting("BAD", 100, {{"storage_reservation_id", "SR-BAD"}, {"approval_status", "pending"}});
    const qint64 good = waiting("GOOD", 101);
    // Three rows share one reservation id to show what a release touches: a plain row, one that
    // already has a release reason, and one already committed.
    addStorageReservation("SR-BAD", {{"owner_key", "BAD"}, {"volume_role", "data"}});
    addStorageReservation("SR-BAD", {{"owner_key", "BAD"}, {"volume_role", "database"}, {"volume_key", "db"},
                                     {"release_reason", "earlier_reason"}});
    addStorageReservation("SR-BAD", {{"owner_key", "BAD"}, {"volume_role", "archive"}, {"volume_key", "ar"},
                                     {"state", "committed"}});
    // The text after the colon is detail. Only the part before it is expected as error code, event
    // reason and release reason.
    answerWith([bad](qint64 pk) {
        return pk == bad ? QStringLiteral("approval_department_leader_missing:department 7") : QString();
    });
    QString err;
    ASSERT_TRUE(pass(&err)) << err.toStdString();
    EXPECT_EQ(submitted, (std::vector<qint64>{bad, good}));
    // Only status and error_code change; approval_status stays "pending".
    EXPECT_EQ(value("SELECT status || '|' || error_code || '|' || approval_status FROM task WHERE id=?", {bad}).toString(),
              QStringLiteral("E|approval_department_leader_missing|pending"));
    const auto ev = events(bad);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].eventType, QStringLiteral("task.approval_submission_failed"));
    EXPECT_EQ(ev[0].fromState, QStringLiteral("<null>"));
    EXPECT_EQ(ev[0].toState, QStringLiteral("E"));
    EXPECT_EQ(ev[0].reason, QStringLiteral("approval_department_leader_missing"));
    EXPECT_EQ(ev[0].message, QStringLiteral("approval submission failed"));
    // The inner query sorts by id so that the joined text follows the order of insertion. The two
    // open rows drop to 0 reserved bytes, the earlier reason is kept, and the committed row keeps
    // its 4096 bytes and gets no reason.
    EXPECT_EQ(value("SELECT group_concat(volume_role || ':' || state || ':' || COALESCE(release_reason, '-') || ':' || "
                    "reserved_bytes, ',') FROM (SELECT * FROM storage_reservation ORDER BY id)")
                  .toString(),
              QStringLiteral("data:released:approval_department_leader_missing:0,"
                             "database:released:earlier_reason:0,archive:committed:-:4096"));
    // A task in error is not selected again.
    submitted.clear();
    ASSERT_TRUE(pass());
    EXPECT_EQ(submitted, (std::vector<qint64>{good}));
}

// A failure that is not a configuration error leaves the task in "W" and gives it a newer
// updated_at. Without that, a task that keeps failing would stay at the head of every pass and use
// up one of its ten places.
TEST_F(PendingApprovalsTest, OtherFailuresMoveTheTaskToTheBackAndThePassGoesOn)
{
    const qint64 stuck = waiting("STUCK", 100);
    const qint64 next = waiting("NEXT", 101);
    answerWith([stuck](qint64 pk) { return pk == stuck ? QStringLiteral("approval_service_unavailable") : QString(); });
    QString err;
    ASSERT_TRUE(pass(&err));
    // The refused submission is not reported as a failure of the pass.
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(submitted, (std::vector<qint64>{stuck, next}));
    // Anything above 101 puts STUCK behind NEXT, which the second pass confirms by its order.
    EXPECT_GT(value("SELECT updated_at FROM task WHERE id=?", {stuck}).toLongLong(), 101);
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {stuck}).toString(), QStringLiteral("W"));
    submitted.clear();
    ASSERT_TRUE(pass());
    EXPECT_EQ(submitted, (std::vector<qint64>{next, stuck}));
}

TEST_F(PendingApprovalsTest, WithoutAnApprovalServiceNoTaskGoesAheadAndTheRefusalIsLogged)
{
    const qint64 pk = waiting("T", 100);
    addFile(pk, {{"status", "F"}});
    answerWith([](qint64) { return QString(); });
    // Removes the gate but leaves the stub hook in place. The stub would record a call, so an
    // empty submitted proves that the refusal comes before the hook.
    installApprovalGate({});
    zulvas_test::LogCapture log;
    QString err;
    ASSERT_TRUE(pass(&err)) << err.toStdString();
    // The approval service is never reached; the task keeps waiting for its submission, out of the error state.
    EXPECT_TRUE(submitted.empty());
    // The refusal is not one of the configuration codes, so the task must not be marked and no
    // event may be written. It can be submitted once a service is installed.
    EXPECT_EQ(value("SELECT status || '|' || approval_status FROM task WHERE id=?", {pk}).toString(),
              QStringLiteral("W|awaiting_files"));
    EXPECT_TRUE(events(pk).empty());
    EXPECT_TRUE(log.contains(QStringLiteral("no approval service is installed")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "pending send approval submit failed task=%1 err=approval_insert_failed:approval_service_not_installed")
                                 .arg(pk)));
}

// The task changes between its selection and its marking. The marking must not overwrite the
// cancellation with an error, so it reports a conflict and the pass stops before SECOND.
TEST_F(PendingApprovalsTest, TaskCancelledBeforeItsMarkingEndsThePass)
{
    const qint64 first = waiting("FIRST", 100);
    const qint64 second = waiting("SECOND", 101);
    answerWith([this, first](qint64 pk) {
        if (pk != first)
            return QString();
        // Running this inside the hook places the cancellation after the pass has chosen the task
        // and before it handles the returned error.
        exec("UPDATE task SET status='C', cancelled_at=5 WHERE id=?", {pk});
        return QStringLiteral("missing_approver");
    });
    QString err;
    EXPECT_FALSE(pass(&err));
    EXPECT_EQ(err, QStringLiteral("approval_submission_error_state_conflict"));
    EXPECT_EQ(submitted, (std::vector<qint64>{first}));
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {first}).toString(), QStringLiteral("C"));
    EXPECT_TRUE(events(first).empty());
    Q_UNUSED(second);
}

// The marking changes the task, its event and its reservation in one transaction. When the release
// fails, the other changes must be rolled back with it.
TEST_F(PendingApprovalsTest, FailedMarkingLeavesTheTaskAsItWas)
{
    const qint64 pk = waiting("T", 100, {{"storage_reservation_id", "SR"}});
    addStorageReservation("SR", {{"owner_key", "T"}});
    // The trigger aborts each update of a reservation row, which makes the release fail while the
    // other tables stay writable.
    exec("CREATE TRIGGER fail_release BEFORE UPDATE ON storage_reservation BEGIN SELECT RAISE(ABORT, 'no'); END");
    answerWith([](qint64) { return QStringLiteral("bad_approval_policy_level"); });
    // Taken after the trigger and the rows are in place, so any difference later comes from the
    // pass.
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(pass(&err));
    // Compares the prefix only, because the database's own error text follows the colon.
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_submission_error_reservation_release_failed:")))
        << err.toStdString();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {pk}).toString(), QStringLiteral("W"));
}

// Another connection holds the write lock when the marking begins; the first busy answer gives the lock back, and
// the marking's busy retry runs the whole transaction again.
struct LockHolder {
    QSqlDatabase db;
    int busyCalls = 0;
};

// SQLite calls this when the service's connection meets the lock. It ends the holder's transaction
// first, so that the next attempt can get the lock.
int releaseOnBusy(void* ctx, int)
{
    auto* holder = static_cast<LockHolder*>(ctx);
    ++holder->busyCalls;
    holder->db.commit();
    // A nonzero result would make SQLite try the lock again by itself, and the marking's own retry
    // would never run.
    return 0;  // report the busy state to the caller
}

TEST_F(PendingApprovalsTest, BusyDatabaseDuringTheMarkingIsRetried)
{
    const qint64 pk = waiting("T", 100);
    LockHolder holder;
    {
        holder.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock-holder"));
        holder.db.setDatabaseName(dbPath());
        ASSERT_TRUE(holder.db.open());
        const QVariant handle = conn().driver()->handle();
        // The variant holds a sqlite3*, so data() points to that pointer and has to be
        // dereferenced once.
        sqlite3* own = *static_cast<sqlite3* const*>(handle.data());
        // The lock is taken inside the hook, after the pass has read its tasks and before the
        // marking writes. Taken earlier, it could meet other work than the marking.
        answerWith([&holder, own](qint64) {
            QSqlQuery lock(holder.db);
            // BEGIN IMMEDIATE takes the write lock at once, without having to change a row.
            EXPECT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
            // A connection has one busy handler, so this displaces its timeout, which would
            // otherwise wait for a lock that nobody releases.
            sqlite3_busy_handler(own, releaseOnBusy, &holder);
            return QStringLiteral("missing_approver");
        });
        QString err;
        EXPECT_TRUE(pass(&err)) << err.toStdString();
        // The handler points to the local holder, so it must be removed before that goes out of
        // scope.
        sqlite3_busy_handler(own, nullptr, nullptr);
        sqlite3_busy_timeout(own, 15000);  // the connection's own setting
        holder.db.close();
    }
    // removeDatabase() expects that no QSqlDatabase object still uses the connection, so the
    // holder's copy is replaced first. The scope above has already ended the other uses.
    holder.db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("lock-holder"));
    // One busy answer means the first attempt failed and the second went through without meeting
    // the lock.
    EXPECT_EQ(holder.busyCalls, 1);
    EXPECT_EQ(value("SELECT status || '|' || error_code FROM task WHERE id=?", {pk}).toString(),
              QStringLiteral("E|missing_approver"));
    // A single event shows that the failed attempt left nothing behind for the retry to double.
    EXPECT_EQ(eventTypes(pk), QStringList{"task.approval_submission_failed"});
}

// These codes decide whether a task goes into error or merely to the back of the queue. A code
// counts alone or followed by a colon and any detail, which may itself contain colons.
TEST(ApprovalConfigurationError, TheSevenCodesWithAnyDetail)
{
    for (const char* code : {"approval_ambiguous_approver", "approval_approver_count_mismatch",
                             "approval_department_leader_missing", "approval_duplicate_approver",
                             "approval_invalid_approver", "bad_approval_policy_level", "missing_approver"}) {
        EXPECT_TRUE(isApprovalConfigurationError(QLatin1String(code))) << code;
        EXPECT_TRUE(isApprovalConfigurationError(QLatin1String(code) + QStringLiteral(":some detail: more"))) << code;
    }
    // The near misses fix the comparison: "missing_approvers" rules out a plain prefix match, and
    // "x:missing_approver" shows that the code must come before the first colon. An empty text is
    // not a configuration error.
    for (const char* other : {"approval_exists", "approval_service_unavailable", "send_task_file_hash_missing",
                              "missing_approvers", "x:missing_approver", ""})
        EXPECT_FALSE(isApprovalConfigurationError(QLatin1String(other))) << other;
}

}  // namespace
