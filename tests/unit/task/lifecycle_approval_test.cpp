// Approval outcomes of send tasks: activation rules, and the three ways the decision ends a task.
#include "lifecycle_fixture.h"

namespace {

// Time handed to the service wherever it takes one. It lies far above the small stamps seeded
// below (3, 11, 12, 42, 100), so a failed comparison shows whether a column was kept or written.
constexpr qint64 kNow = 1800000000;

// One activation: the route and stages passed in, then the task row expected. The test passes
// "node-a" as the local node, so srcNode and dstNode decide whether a row is received, local or
// bound for a peer.
struct ActivateCase {
    const char* name;
    const char* srcNode;
    const char* dstNode;
    const char* dstType;
    const char* stage;
    // Becomes the stage of a local task unless it is empty: "E" replaces "U", while "" leaves "U"
    // in place.
    const char* firstFileStage;
    const char* stageAfter;
    const char* statusAfter;
    // False does not mean NULL. The to_peer row has false here and still keeps the seeded 12,
    // because only the object storage route clears the column.
    bool finished;       // finished_at set afterwards
    bool xferReqCleared; // xfer_req_at NULL afterwards
};

TEST_F(LifecycleTest, ActivateSendTaskRules)
{
    const ActivateCase cases[] = {
        // A received task comes first, even towards object storage.
        {"received", "node-b", "node-a", "object_storage", "X", "X", "X", "F", true, false},
        {"object_storage_to_peer", "node-a", "node-b", "object_storage", "U", "E", "O", "W", false, false},
        {"local_with_file_stage", "node-a", "", "user", "U", "E", "E", "F", true, false},
        {"local_empty_file_stage", "node-a", "node-a", "user", "U", "", "U", "F", true, false},
        {"to_peer", "node-a", "node-b", "user", "U", "E", "X", "W", false, true},
    };
    for (const ActivateCase& c : cases) {
        // Both stamps start non-null, so that keeping, clearing and overwriting give three
        // different results. With a NULL start, a route that clears xfer_req_at would look the
        // same as one that ignores it.
        const qint64 task = addTask({{"status", "W"}, {"stage", c.stage}, {"xfer_req_at", 11}, {"finished_at", 12}});
        QString err;
        ASSERT_TRUE(service().activateSendTask(task, QStringLiteral("node-a"), QString::fromUtf8(c.srcNode),
                                               QString::fromUtf8(c.dstNode), QString::fromUtf8(c.dstType),
                                               QString::fromUtf8(c.stage), QString::fromUtf8(c.firstFileStage), kNow,
                                               &err))
            << c.name << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("stage").toString().toStdString(), c.stageAfter) << c.name;
        EXPECT_EQ(t.value("status").toString().toStdString(), c.statusAfter) << c.name;
        // finished_at keeps an earlier value when it is set; object storage clears it.
        EXPECT_EQ(t.value("finished_at").isNull(), !c.finished && QString::fromUtf8(c.stageAfter) == "O") << c.name;
        // The exact value matters here: 12 proves that finishing did not replace the earlier time
        // with kNow.
        if (c.finished) {
            EXPECT_EQ(t.value("finished_at").toLongLong(), 12) << c.name;
        }
        EXPECT_EQ(t.value("xfer_req_at").isNull(), c.xferReqCleared) << c.name;
        EXPECT_EQ(t.value("activated_at").toLongLong(), kNow) << c.name;
        EXPECT_EQ(t.value("updated_at").toLongLong(), kNow) << c.name;
        const auto ev = events(task);
        // Has to be an ASSERT, since the lines after it index ev[0]. It also pins one event per
        // activation.
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0].eventType, QStringLiteral("task.approval_activated"));
        EXPECT_EQ(ev[0].fromState, QStringLiteral("pending"));
        EXPECT_EQ(ev[0].toState, QStringLiteral("active"));
        EXPECT_EQ(ev[0].reason, QStringLiteral("approval_approved"));
        EXPECT_EQ(ev[0].message, QStringLiteral("send task activated"));
    }
}

TEST_F(LifecycleTest, ActivateKeepsFirstActivationAndSetsFinishedWhenEmpty)
{
    // Seeded with an activation time but no finish time, so one task shows both halves of the
    // rule: 100 survives, and the empty finished_at is filled.
    const qint64 task = addTask({{"status", "W"}, {"activated_at", 100}});
    ASSERT_TRUE(service().activateSendTask(task, QStringLiteral("node-a"), QStringLiteral("node-a"), QString(),
                                           QStringLiteral("user"), QStringLiteral("U"), QStringLiteral("U"), kNow));
    // Repeats the activation 50 later on a task that the first call already finished. The call
    // still succeeds, but only updated_at moves to kNow + 50; finished_at stays at kNow from the
    // first call.
    ASSERT_TRUE(service().activateSendTask(task, QStringLiteral("node-a"), QStringLiteral("node-a"), QString(),
                                           QStringLiteral("user"), QStringLiteral("U"), QStringLiteral("U"),
                                           kNow + 50));
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("activated_at").toLongLong(), 100);
    EXPECT_EQ(t.value("finished_at").toLongLong(), kNow);
    EXPECT_EQ(t.value("updated_at").toLongLong(), kNow + 50);
}

TEST_F(LifecycleTest, ActivateCancelledTaskConflicts)
{
    // Either sign of cancellation is enough to refuse. The second task still has status "W", and
    // its cancelled_at alone causes the conflict.
    for (const QVariantMap& fields : {QVariantMap{{"status", "C"}}, QVariantMap{{"status", "W"}, {"cancelled_at", 3}}}) {
        const qint64 task = addTask(fields);
        // Taken after the seeding, so any difference later can only come from the refused call.
        const QString before = snapshot();
        QString err;
        EXPECT_FALSE(service().activateSendTask(task, QStringLiteral("node-a"), QStringLiteral("node-a"),
                                                QStringLiteral("node-b"), QStringLiteral("user"), QStringLiteral("U"),
                                                QStringLiteral("U"), kNow, &err));
        EXPECT_EQ(err, QStringLiteral("send_task_activate_state_conflict"));
        EXPECT_EQ(snapshot(), before);
    }
}

// ---- reject, cancel approval, cancel after approval failure ---------------------------------------------------

enum class End { Reject, CancelApproval, ApprovalFailure };

// One way of ending a task, with the values it must leave behind. The rows at the end of the file
// fill it by position, so a field added in the middle shifts everything after it.
struct EndCase {
    const char* name;
    End op;
    const char* approvalAfter;
    bool rejectedAtSet;
    // True cancels the finished file as well as the waiting one; false leaves both as they were.
    bool filesCancelled;
    const char* reason;     // reservations and references
    const char* eventType;
    // The approval failure row expects the text "<null>" here, where the other two expect
    // "pending".
    const char* eventFrom;
    // Kept apart from reason because the two can differ in spelling: cancelling an approval
    // releases with "approval_cancelled" but logs "approval_canceled".
    const char* eventReason;
    const char* eventMessage;
    // Compared in full, so the approval failure text must end at its colon with nothing after it.
    const char* conflict;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EndCase.
// Without it, failures would print the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs each TEST_P body once per EndCase. WithParamInterface adds only GetParam(); the test base
// itself comes from LifecycleTest.
class ApprovalEndTest : public LifecycleTest, public ::testing::WithParamInterface<EndCase> {
protected:
    // Picks the service call for the current row. The approval failure call takes no time
    // argument, which is why its stamps cannot be compared with kNow.
    bool run(qint64 task, QString* err)
    {
        switch (GetParam().op) {
        case End::Reject:
            return service().rejectSendTask(task, kNow, err);
        case End::CancelApproval:
            return service().cancelSendTaskApproval(task, kNow, err);
        case End::ApprovalFailure:
            return service().cancelTaskAfterApprovalFailure(task, err);
        }
        return false;
    }
};

TEST_P(ApprovalEndTest, EndsTaskAndGivesBackWhatItHolds)
{
    const EndCase& c = GetParam();
    // The task has a cancelled_at but status "W". Unlike activation, these three calls go by the
    // status and accept it, and the 42 shows who keeps the first stamp.
    const qint64 task = addTask({{"status", "W"},
                                 {"approval_status", "pending"},
                                 {"cancelled_at", 42},
                                 {"storage_reservation_id", "res-a"}});
    const qint64 finished = addFile(task, {{"status", "F"}});
    const qint64 waiting = addFile(task, {{"status", "W"}});
    const qint64 storage = addStorageReservation(QStringLiteral("res-a"));
    const qint64 account = addAccountReservation(task);
    const qint64 ref = addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
    const qint64 job = addDeliveryJob(task, QStringLiteral("retry_wait"));
    // Emptied before the call, so that a count above zero afterwards shows that the reconciliation
    // filled the policies again.
    dropQuotaPolicies();

    QString err;
    ASSERT_TRUE(run(task, &err)) << err.toStdString();
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("status").toString(), QStringLiteral("C"));
    EXPECT_EQ(t.value("approval_status").toString().toStdString(), c.approvalAfter);
    EXPECT_EQ(t.value("rejected_at").isNull(), !c.rejectedAtSet);
    if (c.op == End::ApprovalFailure) {
        EXPECT_NE(t.value("cancelled_at").toLongLong(), 42);  // both stamps overwritten from the database clock
    } else {
        EXPECT_EQ(t.value("cancelled_at").toLongLong(), 42);
        EXPECT_EQ(t.value("updated_at").toLongLong(), kNow);
    }
    // nullptr stands for untouched files: the finished one must then still read "F" and the
    // waiting one "W".
    const char* fileAfter = c.filesCancelled ? "C" : nullptr;
    EXPECT_EQ(row(QStringLiteral("task_file"), finished).value("status").toString().toStdString(),
              fileAfter ? fileAfter : "F");
    EXPECT_EQ(row(QStringLiteral("task_file"), waiting).value("status").toString().toStdString(),
              fileAfter ? fileAfter : "W");
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), storage).value("release_reason").toString().toStdString(),
              c.reason);
    EXPECT_EQ(
        row(QStringLiteral("account_storage_reservation"), account).value("release_reason").toString().toStdString(),
        c.reason);
    EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("revoke_reason").toString().toStdString(), c.reason);
    // The job is only asked to stop: the check is on the request stamp, not on the job's state.
    EXPECT_FALSE(row(QStringLiteral("object_delivery_job"), job).value("cancel_requested_at").isNull());
    EXPECT_GT(quotaPolicies(), 0) << "the task's quota reconciliation ran";
    const auto ev = events(task);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].eventType.toStdString(), c.eventType);
    EXPECT_EQ(ev[0].fromState.toStdString(), c.eventFrom);
    EXPECT_EQ(ev[0].toState, QStringLiteral("C"));
    EXPECT_EQ(ev[0].reason.toStdString(), c.eventReason);
    EXPECT_EQ(ev[0].message.toStdString(), c.eventMessage);
    EXPECT_EQ(ev[0].filePk, 0);
}

TEST_P(ApprovalEndTest, SecondDecisionOnACancelledTaskChangesNothing)
{
    const EndCase& c = GetParam();
    const qint64 task = addTask({{"status", "C"}});
    // A finished file is the sensitive one here, since rejecting or cancelling an approval would
    // turn it into "C" if the file update ran despite the conflict.
    const qint64 file = addFile(task, {{"status", "F"}});
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(run(task, &err));
    EXPECT_EQ(err.toStdString(), c.conflict);
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("F"));
    EXPECT_EQ(snapshot(), before);
    int status = 0;
    // 500 is the fallback. The two state conflict errors replace it with 409, while the approval
    // failure error is not recognised as a conflict and keeps 500.
    setStateConflictStatus(&err, &status, 500);
    EXPECT_EQ(status, c.op == End::ApprovalFailure ? 500 : 409);
}

TEST_P(ApprovalEndTest, FailingSideEffectUndoesEverything)
{
    const qint64 task = addTask({{"status", "W"}});
    addFile(task, {{"status", "W"}});
    addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
    // Done before the snapshot, so the breakage itself is not counted as a change. The call then
    // fails after its own updates have begun, and all of them must be rolled back.
    breakQuotaReconciliation();
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(run(task, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("account_quota_policy_seed_failed:"))) << err.toStdString();
    EXPECT_EQ(snapshot(), before);
}

// The lambda turns the name field into the test suffix, such as
// EndsTaskAndGivesBackWhatItHolds/reject. Names must therefore be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ApprovalEndTest,
    ::testing::Values(EndCase{"reject", End::Reject, "rejected", true, true, "approval_rejected",
                              "task.approval_rejected", "pending", "approval_rejected", "send task rejected",
                              "send_task_reject_state_conflict"},
                      EndCase{"cancel_approval", End::CancelApproval, "canceled", false, true, "approval_cancelled",
                              "task.approval_canceled", "pending", "approval_canceled", "send task canceled",
                              "send_task_cancel_state_conflict"},
                      EndCase{"approval_failure", End::ApprovalFailure, "rejected", true, false, "approval_failure",
                              "task.approval_failure_cancelled", "<null>", "approval_failure",
                              "task cancelled after approval failure", "approval_failure_cancel_failed:"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
