// Approval outcomes of file extract policies: which policies each decision accepts, what it leaves on the row,
// the share references it withdraws, and the downloads it ends only after its savepoint is released.
#include "lifecycle_fixture.h"

#include "storage/vyrn_content_access.h"

namespace lifecycle_policy_test {

namespace {

// Differs from the seeded times 55, 66 and 77 in the tables and rows below, so a timestamp read
// back shows whether the decision wrote it or an earlier value survived.
constexpr qint64 kNow = 1800000000;

enum class Op { Activate, Reject, Cancel };

// Sends a table row's operation to the matching service call with the same tenant, policy, time
// and error string, so one loop can run all three decisions. The service's own return value and
// error code come back unchanged.
bool decide(const VyrnLifecycleService& s, Op op, qint64 tenant, const QString& policy, QString* err)
{
    switch (op) {
    case Op::Activate:
        return s.activateFileExtract(tenant, policy, kNow, err);
    case Op::Reject:
        return s.rejectFileExtract(tenant, policy, kNow, err);
    case Op::Cancel:
        return s.cancelFileExtract(tenant, policy, kNow, err);
    }
    // Reached only if op holds a value outside the enum; without it that path would leave a bool
    // function with no return value.
    return false;
}

const char* opName(Op op)
{
    return op == Op::Activate ? "activate" : op == Op::Reject ? "reject" : "cancel";
}

// One row of the decision table: the state to seed, the decision to make and the state expected
// afterwards. When conflict is set, the loop compares whole snapshots and moves on, so the three
// After fields and reason are not read for such rows; there they only document the unchanged
// state.
struct DecisionCase {
    Op op;
    const char* status;  // approval_status before
    bool withdrawn;      // revoked_at set before (to 77)
    const char* conflict;  // nullptr: accepted
    const char* statusAfter;
    qint64 revokedAfter;   // 0: NULL
    qint64 rejectedAfter;  // 0: NULL
    const char* reason;    // revoke reason of the share references, nullptr: untouched
};

// Each case seeds a policy, a neighbour and three share references, makes one decision, then
// checks the policy row, the references, the ended downloads and the access generation. All cases
// run in one test body, so their rows pile up in the same database.
TEST_F(LifecycleTest, ExtractPolicyDecisions)
{
    // The revoked and rejected results follow from the seeds: each policy starts with rejected_at
    // 55, and with revoked_at 77 if withdrawn. Cancelling a pending, withdrawn policy therefore
    // expects 77 and 55, while cancelling one not withdrawn expects kNow and 55.
    const DecisionCase cases[] = {
        // Approval clears a rejection time an earlier state left behind and refuses a withdrawn policy.
        {Op::Activate, "pending", false, nullptr, "approved", 0, 0, nullptr},
        {Op::Activate, "pending", true, "file_extract_activate_state_conflict", "pending", 77, 55, nullptr},
        // Rejection accepts a withdrawn pending policy and leaves revoked_at alone.
        {Op::Reject, "pending", false, nullptr, "rejected", 0, kNow, "policy_rejected"},
        {Op::Reject, "pending", true, nullptr, "rejected", 77, kNow, "policy_rejected"},
        // Cancellation withdraws, keeping the first withdrawal time.
        {Op::Cancel, "pending", false, nullptr, "canceled", kNow, 55, "policy_canceled"},
        {Op::Cancel, "pending", true, nullptr, "canceled", 77, 55, "policy_canceled"},
        // A second decision is a conflict.
        {Op::Activate, "approved", false, "file_extract_activate_state_conflict", "approved", 0, 55, nullptr},
        {Op::Activate, "rejected", false, "file_extract_activate_state_conflict", "rejected", 0, 55, nullptr},
        {Op::Reject, "approved", false, "file_extract_reject_state_conflict", "approved", 0, 55, nullptr},
        {Op::Reject, "rejected", false, "file_extract_reject_state_conflict", "rejected", 0, 55, nullptr},
        {Op::Reject, "canceled", true, "file_extract_reject_state_conflict", "canceled", 77, 55, nullptr},
        {Op::Cancel, "approved", false, "file_extract_cancel_state_conflict", "approved", 0, 55, nullptr},
        {Op::Cancel, "canceled", true, "file_extract_cancel_state_conflict", "canceled", 77, 55, nullptr},
    };
    int n = 0;
    for (const DecisionCase& c : cases) {
        const QString label = QStringLiteral("%1 %2%3").arg(QString::fromUtf8(opName(c.op)),
                                                            QString::fromUtf8(c.status),
                                                            c.withdrawn ? QStringLiteral(" withdrawn") : QString());
        SCOPED_TRACE(label.toStdString());
        // Ids that share a prefix: only the decided policy's references may move.
        const QString policy = QStringLiteral("PD%1x").arg(++n);
        // The x inside the id keeps the cases apart. Without it, case 1 would use PD1 and the
        // neighbour PD10, which is also the id case 10 would seed; with it they are PD1x, PD1x0
        // and PD10x.
        const QString neighbour = policy + QStringLiteral("0");
        // An empty QVariant stores NULL, the state of a policy that was not withdrawn. The
        // rejected_at of 55 is seeded for every case, so a decision that clears it, overwrites it
        // or leaves it alone can be told apart.
        const qint64 pk = addPolicy(policy, {{"approval_status", c.status},
                                             {"revoked_at", c.withdrawn ? QVariant(77) : QVariant()},
                                             {"rejected_at", 55}});
        addPolicy(neighbour);
        const qint64 own = addContentReference(0, QStringLiteral("share"), policy + QStringLiteral(":F1"));
        // Still active although it already carries a revocation time and reason. This shows what a
        // decision does with values that are already there, which the plain reference above
        // cannot.
        const qint64 earlier = addContentReference(0, QStringLiteral("share"), policy + QStringLiteral(":F2"),
                                                   {{"revoked_at", 66}, {"revoke_reason", "older"}});
        const qint64 other = addContentReference(0, QStringLiteral("share"), neighbour + QStringLiteral(":F1"));

        StatementCounter counter(conn());
        RevocationProbe probe(counter);
        probe.watch(tenantId, QStringLiteral("share:") + policy);
        // Watching the neighbour as well gives the later hit count its meaning: a single hit
        // proves that the neighbour's downloads were not ended.
        probe.watch(tenantId, QStringLiteral("share:") + neighbour);
        // Read before the decision, because the checks compare against it: unchanged after a
        // conflict or an activation, exactly one higher after a rejection or cancellation.
        const qint64 generation = currentEntryAccessGeneration(tenantId, QStringLiteral("share:") + policy);
        const QString before = snapshot();

        QString err;
        const bool ok = decide(service(), c.op, tenantId, policy, &err);
        if (c.conflict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), c.conflict);
            // The second argument is the status for errors that are not state conflicts, as the
            // failure test below shows by getting 500 back. Receiving 409 here means the code was
            // recognised as a conflict.
            EXPECT_EQ(stateConflictStatus(err, 500), 409);
            EXPECT_EQ(snapshot(), before);
            EXPECT_TRUE(probe.hits.empty());
            EXPECT_EQ(currentEntryAccessGeneration(tenantId, QStringLiteral("share:") + policy), generation);
            continue;
        }
        // A failed ASSERT leaves the whole test function, so the remaining table rows are not run
        // either.
        ASSERT_TRUE(ok) << err.toStdString();
        const QVariantMap p = row(QStringLiteral("file_outbound_policy"), pk);
        EXPECT_EQ(p.value("approval_status").toString().toStdString(), c.statusAfter);
        // NULL is mapped to 0 to match the table's convention; a stored 0 would look the same as
        // NULL here.
        EXPECT_EQ(p.value("revoked_at").isNull() ? 0 : p.value("revoked_at").toLongLong(), c.revokedAfter);
        EXPECT_EQ(p.value("rejected_at").isNull() ? 0 : p.value("rejected_at").toLongLong(), c.rejectedAfter);
        EXPECT_EQ(p.value("updated_at").toLongLong(), kNow);
        if (c.op == Op::Activate) {
            EXPECT_EQ(p.value("approved_at").toLongLong(), kNow);
        } else {
            EXPECT_TRUE(p.value("approved_at").isNull());
        }

        const QVariantMap o = row(QStringLiteral("content_reference"), own);
        const QVariantMap e = row(QStringLiteral("content_reference"), earlier);
        // Placed before the branch on reason so that it also covers activation.
        EXPECT_EQ(row(QStringLiteral("content_reference"), other).value("active").toInt(), 1);
        if (!c.reason) {
            // Activation touches neither references nor open downloads.
            EXPECT_EQ(o.value("active").toInt(), 1);
            EXPECT_EQ(e.value("active").toInt(), 1);
            EXPECT_TRUE(probe.hits.empty());
            EXPECT_EQ(currentEntryAccessGeneration(tenantId, QStringLiteral("share:") + policy), generation);
            continue;
        }
        EXPECT_EQ(o.value("active").toInt(), 0);
        EXPECT_EQ(o.value("revoked_at").toLongLong(), kNow);
        EXPECT_EQ(o.value("revoke_reason").toString().toStdString(), c.reason);
        EXPECT_EQ(o.value("updated_at").toLongLong(), kNow);
        // The first revocation time stays; the reason is the decision's.
        EXPECT_EQ(e.value("active").toInt(), 0);
        EXPECT_EQ(e.value("revoked_at").toLongLong(), 66);
        EXPECT_EQ(e.value("revoke_reason").toString().toStdString(), c.reason);

        // Must be an ASSERT, since the next lines index the first hit.
        ASSERT_EQ(probe.hits.size(), 1u);
        EXPECT_EQ(probe.hits[0].key, QStringLiteral("share:") + policy);
        // No transaction is open around this call, so the last statement seen before the downloads
        // end is the service's own COMMIT. Ending them earlier would cut off downloads for a
        // decision that could still fail to commit.
        EXPECT_EQ(probe.hits[0].lastStatement, QStringLiteral("COMMIT"));
        EXPECT_EQ(currentEntryAccessGeneration(tenantId, QStringLiteral("share:") + policy), generation + 1);
        // Policies are no tasks: no task event.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), 0);
    }
}

// The only reference is already inactive, so the rejection has no active one to withdraw. The hit
// expected at the end shows that ending downloads does not depend on finding one.
TEST_F(LifecycleTest, RejectionWithoutActiveReferencesStillEndsDownloads)
{
    addPolicy(QStringLiteral("PX"));
    addContentReference(0, QStringLiteral("share"), QStringLiteral("PX:F1"), {{"active", 0}});
    StatementCounter counter(conn());
    RevocationProbe probe(counter);
    probe.watch(tenantId, QStringLiteral("share:PX"));
    QString err;
    ASSERT_TRUE(service().rejectFileExtract(tenantId, QStringLiteral("PX"), kNow, &err)) << err.toStdString();
    EXPECT_EQ(probe.keys(), QStringList{QStringLiteral("share:PX")});
}

// A policy id that exists only under another tenant gives the same kind of error as a wrong state.
// One policy serves all three decisions because none of them may change it.
TEST_F(LifecycleTest, PolicyOfAnotherTenantIsAConflict)
{
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-other"}});
    addPolicy(QStringLiteral("PT"));
    for (Op op : {Op::Activate, Op::Reject, Op::Cancel}) {
        QString err;
        EXPECT_FALSE(decide(service(), op, otherTenant, QStringLiteral("PT"), &err)) << opName(op);
        EXPECT_TRUE(err.endsWith(QStringLiteral("_state_conflict"))) << err.toStdString();
    }
    // Read once after the loop: a decision that had slipped through would have left approved,
    // rejected or canceled here.
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status FROM file_outbound_policy WHERE policy_id='PT'")),
              QVariant(QStringLiteral("pending")));
}

struct PolicyFailureCase {
    Op op;
    const char* trigger;  // a temporary trigger that makes one step fail
    const char* codePrefix;
};

// Makes each decision fail at a chosen step and expects the matching error prefix, an unchanged
// database, no ended download and no open transaction.
TEST_F(LifecycleTest, ExtractFailureRollsBackAndEndsNoDownload)
{
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
    // service must roll back itself for the snapshots to match. Activation has no reference case
    // because it does not touch references.
    const PolicyFailureCase cases[] = {
        {Op::Activate,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON file_outbound_policy BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_extract_activate_failed:"},
        {Op::Reject,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON file_outbound_policy BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_extract_reject_failed:"},
        {Op::Cancel,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON file_outbound_policy BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_extract_cancel_failed:"},
        {Op::Reject,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_extract_reference_revoke_failed:"},
        {Op::Cancel,
         "CREATE TEMP TRIGGER lc_fail BEFORE UPDATE ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); END",
         "file_extract_reference_revoke_failed:"},
        // A deferred foreign-key violation makes the committing release fail.
        {Op::Reject,
         "CREATE TEMP TRIGGER lc_fail AFTER UPDATE ON file_outbound_policy "
         "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END",
         "extract_reject_tx_commit_failed:"},
        {Op::Cancel,
         "CREATE TEMP TRIGGER lc_fail AFTER UPDATE ON file_outbound_policy "
         "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END",
         "extract_cancel_tx_commit_failed:"},
    };
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_parent(id INTEGER PRIMARY KEY)")), QString());
    // Deferring the check lets the trigger's insert succeed and moves the error to commit time.
    // The parent table stays empty, so 987654 can never match. This relies on foreign key
    // enforcement being on for the connection.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_child(pid INTEGER REFERENCES lc_parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)")),
              QString());
    int n = 0;
    for (const PolicyFailureCase& c : cases) {
        SCOPED_TRACE(std::string(opName(c.op)) + " " + c.codePrefix);
        const QString policy = QStringLiteral("PF%1").arg(++n);
        addPolicy(policy);
        addContentReference(0, QStringLiteral("share"), policy + QStringLiteral(":F1"));
        ASSERT_EQ(exec(QString::fromUtf8(c.trigger)), QString());
        StatementCounter counter(conn());
        RevocationProbe probe(counter);
        probe.watch(tenantId, QStringLiteral("share:") + policy);
        const QString before = snapshot();
        QString err;
        EXPECT_FALSE(decide(service(), c.op, tenantId, policy, &err));
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(c.codePrefix))) << err.toStdString();
        // These failures keep the fallback status of 500, unlike the state conflicts, which map to
        // 409.
        EXPECT_EQ(stateConflictStatus(err, 500), 500);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(probe.hits.empty());
        // All cases share one trigger name, so a trigger left behind would make the next CREATE
        // fail.
        ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER lc_fail")), QString());
        // Nothing is left open behind the failure.
        EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
        // SQLite refuses a BEGIN inside an open transaction, so the line above detects a leftover
        // one. This rollback closes the test's own transaction before the next case.
        EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    }
}

TEST_F(LifecycleTest, DecisionInsideTheApprovalTransactionEndsDownloadsBeforeTheCallerCommits)
{
    // The workflow decides inside its own write transaction: the savepoint nests there, the downloads are ended
    // right after its release, and the caller still owns the outcome of its transaction.
    addPolicy(QStringLiteral("PN"));
    const qint64 ref = addContentReference(0, QStringLiteral("share"), QStringLiteral("PN:F1"));
    // Opened after the seeding, so the rollback below undoes the decision but keeps the policy and
    // its reference.
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    StatementCounter counter(conn());
    RevocationProbe probe(counter);
    probe.watch(tenantId, QStringLiteral("share:PN"));
    QString err;
    ASSERT_TRUE(service().cancelFileExtract(tenantId, QStringLiteral("PN"), kNow, &err)) << err.toStdString();
    ASSERT_EQ(probe.hits.size(), 1u);
    // Inside the caller's transaction the release is the last statement, where the decision table
    // sees COMMIT.
    EXPECT_EQ(probe.hits[0].lastStatement, QStringLiteral("RELEASE SAVEPOINT vyrn_lifecycle"));
    // Plays a caller that gives up after the decision. The rows return to their earlier state,
    // though the downloads have already been ended.
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_EQ(value(QStringLiteral("SELECT approval_status FROM file_outbound_policy WHERE policy_id='PN'")),
              QVariant(QStringLiteral("pending")));
    EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("active").toInt(), 1);
}

} // namespace

}  // namespace lifecycle_policy_test
