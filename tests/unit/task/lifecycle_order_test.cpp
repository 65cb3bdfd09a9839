// The statements every transition runs, in order: guard first, then its further rows, side effects and events
// exactly in the documented sequence, a fixed number of them; and which transitions retry a busy database.
#include "lifecycle_fixture.h"

#include <functional>

namespace lifecycle_order_test {

namespace {

// The time handed to those transitions that take one; the order checks do not depend on its value.
constexpr qint64 kNow = 1800000000;

// "UPDATE task", "INSERT task_event", "SELECT task_file", ... or the savepoint statement itself.
QString signature(const QString& statement)
{
    // Collapses line breaks and runs of spaces, so that a statement written over several lines
    // splits into the same words as one written on a single line.
    const QString s = statement.simplified();
    const QStringList w = s.split(u' ');
    // Cuts a column list that directly follows the name: "task_event(task_id," becomes
    // "task_event".
    const auto table = [](const QString& word) { return word.section(u'(', 0, 0); };
    if (s.startsWith(QLatin1String("UPDATE ")))
        return QStringLiteral("UPDATE ") + table(w.value(1));
    // Tested before the plain INSERT form because the table name stands further back here: the
    // words are INSERT, OR, IGNORE, INTO, table, so it is word 4 and not word 2.
    if (s.startsWith(QLatin1String("INSERT OR IGNORE INTO ")))
        return QStringLiteral("INSERT ") + table(w.value(4));
    if (s.startsWith(QLatin1String("INSERT INTO ")))
        return QStringLiteral("INSERT ") + table(w.value(2));
    if (s.startsWith(QLatin1String("DELETE FROM ")))
        return QStringLiteral("DELETE ") + table(w.value(2));
    // Takes the word after the first FROM: in "SELECT status FROM task WHERE ..." FROM is word 2
    // and the result is "SELECT task". Tables in later joins or subqueries do not show up in the
    // signature.
    if (s.startsWith(QLatin1String("SELECT ")))
        return QStringLiteral("SELECT ") + table(w.value(w.indexOf(QStringLiteral("FROM")) + 1));
    // Transaction statements are kept whole, so that SAVEPOINT, RELEASE, ROLLBACK TO and COMMIT
    // stay distinct.
    return s;
}

const QString kBegin = QStringLiteral("SAVEPOINT vyrn_lifecycle");
const QString kRelease = QStringLiteral("RELEASE SAVEPOINT vyrn_lifecycle");
// Rolling back to a savepoint undoes its work but leaves it on the stack. That is why a failing
// case lists a release after the rollback.
const QString kRollback = QStringLiteral("ROLLBACK TO SAVEPOINT vyrn_lifecycle");
// The account-quota reconciliation of a task whose reservations were given back: the task, the tenant's mark
// (none yet), its four statements, the new mark and the cleared change list, then the task's active
// reservations (none left).
const QStringList kReconcile{QStringLiteral("SELECT task"),
                             QStringLiteral("SELECT account_holding_tenant_reconciled"),
                             QStringLiteral("INSERT account_storage_policy"),
                             QStringLiteral("UPDATE account_storage_reservation"),
                             QStringLiteral("UPDATE account_content_holding"),
                             QStringLiteral("INSERT account_content_holding"),
                             QStringLiteral("INSERT account_holding_tenant_reconciled"),
                             QStringLiteral("DELETE account_holding_change"),
                             QStringLiteral("SELECT account_storage_reservation")};

using Call = std::function<bool(QString*)>;

struct OrderCase {
    const char* name;
    // Works in two stages. The rows are built first and the returned call runs later, under the
    // statement counter, so the inserts of the set-up do not appear among the recorded statements.
    std::function<Call()> arrange;  // builds the rows, returns the call
    // Starts at the savepoint. The outer transaction is added by the test loop, which keeps the
    // lists valid for a call made inside a caller's transaction too.
    QStringList expected;
};

// Adds a task on which every release step has something to act on. A transition that forgets to
// give something back is then seen in its statement list, and one that gives back too much is seen
// there as well.
class LifecycleOrderTest : public LifecycleTest {
protected:
    // A task that holds one of everything the ending transitions give back.
    qint64 holdingTask(const QVariantMap& fields)
    {
        // One test builds many such tasks in the same database, so each needs its own reservation
        // id: hold-1, hold-2 and so on.
        const QString res = QStringLiteral("hold-%1").arg(++n_);
        QVariantMap f = fields;
        f.insert(QStringLiteral("storage_reservation_id"), res);
        const qint64 task = addTask(f);
        addFile(task, {{"status", "R"}});
        addStorageReservation(res);
        addAccountReservation(task);
        addContentReference(task, QStringLiteral("sender"), QStringLiteral("k%1").arg(n_));
        addDeliveryJob(task, QStringLiteral("queued"));
        return task;
    }
    // Also numbers the content reference keys. The framework creates a new fixture object for each
    // test, so the count starts again at 0.
    int n_ = 0;
};

// Runs each transition once on rows that suit it and compares the whole list of statements. A
// missing, additional or reordered statement fails the case, so a deliberate change to a
// transition means editing its list here.
TEST_F(LifecycleOrderTest, EveryTransitionRunsItsStatementsInOrder)
{
    const VyrnLifecycleService s = service();
    const qint64 tenant = tenantId;
    const QString node = QStringLiteral("node-a");
    // What a transition gives back when it frees only the space it had reserved, without touching
    // delivery jobs or content references.
    const QStringList releaseAll{QStringLiteral("UPDATE storage_reservation"),
                                 QStringLiteral("UPDATE account_storage_reservation")};
    // What an ending transition gives back, in order: the delivery job, both reservations, the
    // content references and then the account reconciliation, 13 statements in all. The
    // reconciliation comes last because it derives the holdings from what the earlier updates
    // left.
    const QStringList endHoldings = QStringList{QStringLiteral("UPDATE object_delivery_job")} + releaseAll +
                                    QStringList{QStringLiteral("UPDATE content_reference")} + kReconcile;

    // The outer lambdas capture by reference and run while the locals of the test are alive. The
    // calls they return capture by copy, because t and f are gone by the time the call is made.
    const std::vector<OrderCase> cases = {
        {"markChunkReceived_not_last",
         [&] {
             const qint64 t = addTask();
             const qint64 f = addFile(t);
             // One of the file's chunks arrives and it is not the last: the progress is stored,
             // but no event is written and the task row is left alone.
             return Call([=](QString* e) { return s.markChunkReceived(t, f, QByteArray(1, '\x01'), 1, false, e); });
         },
         {kBegin, "SELECT task_file", "UPDATE task_file", kRelease}},
        {"markChunkReceived_last",
         [&] {
             const qint64 t = addTask();
             // Two chunks are already counted, and the bitmap 0x07 has the three low bits set to
             // match the new count of 3. As the last chunk it completes the file, after which the
             // files are read again to decide whether the task may move on.
             const qint64 f = addFile(t, {{"chunk_fin_cnt", 2}});
             return Call([=](QString* e) { return s.markChunkReceived(t, f, QByteArray(1, '\x07'), 3, true, e); });
         },
         {kBegin, "SELECT task_file", "UPDATE task_file", "INSERT task_event", "SELECT task_file", "UPDATE task",
          "INSERT task_event", kRelease}},
        {"markChunkReceived_manifest_pending",
         [&] {
             const qint64 t = addTask();
             // All chunks are in but the manifest is still being built. The file gets its update
             // and its event, and the sequence stops before the task is touched.
             const qint64 f = addFile(t, {{"hash_scheme", "chunk-merkle-v1"}, {"manifest_state", "building"}});
             return Call([=](QString* e) { return s.markChunkReceived(t, f, QByteArray(1, '\x07'), 3, true, e); });
         },
         {kBegin, "SELECT task_file", "UPDATE task_file", "INSERT task_event", kRelease}},
        {"markManifestCommitted",
         [&] {
             const qint64 t = addTask();
             // The counterpart of the previous case: the chunks came first and the manifest is now
             // committed. It takes the same path as a last chunk, so the task advances whichever
             // of the two finishes later.
             const qint64 f = addFile(t, {{"chunk_fin_cnt", 3},
                                          {"hash_scheme", "chunk-merkle-v1"},
                                          {"manifest_state", "committed"}});
             return Call([=](QString* e) { return s.markManifestCommitted(t, f, e); });
         },
         {kBegin, "SELECT task_file", "UPDATE task_file", "INSERT task_event", "SELECT task_file", "UPDATE task",
          "INSERT task_event", kRelease}},
        {"claimFileFinalize",
         [&] {
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) {
                 bool claimed = false;
                 // Success and a won claim are separate results, and the case needs both: a call
                 // that returned true without claiming the file would fail here.
                 return s.claimFileFinalize(f, QString(), &claimed, e) && claimed;
             });
         },
         {kBegin, "UPDATE task_file", "SELECT task_file", "INSERT task_event", kRelease}},
        {"markFileCryptoStarted",
         [&] {
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileCryptoStarted(f, e); });
         },
         {kBegin, "UPDATE task_file", "SELECT task_file", "INSERT task_event", kRelease}},
        {"markFileFinalized",
         [&] {
             // The UPDATE runs before the SELECT: the guarded write decides whether the transition
             // is allowed, and only then is the row read for its event.
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileFinalized(f, "E", "ab", e); });
         },
         {kBegin, "UPDATE task_file", "SELECT task_file", "INSERT task_event", kRelease}},
        {"markTaskAfterAllFilesFinalized_to_peer",
         [&] {
             const qint64 t = addTask({{"status", "R"}});
             return Call([=](QString* e) {
                 // Approved and bound for another node, so the task goes on and nothing it holds
                 // is given back.
                 return s.markTaskAfterAllFilesFinalized(t, node, node, "node-b", "user", "U", "approved", "E", e);
             });
         },
         {kBegin, "UPDATE task", "INSERT task_event", kRelease}},
        {"markTaskAfterAllFilesFinalized_rejected",
         [&] {
             // The same transition with a rejected approval ends the task. It therefore runs the
             // full list of releases between the task update and the event.
             const qint64 t = holdingTask({{"status", "R"}});
             return Call([=](QString* e) {
                 return s.markTaskAfterAllFilesFinalized(t, node, node, "", "user", "U", "rejected", "E", e);
             });
         },
         QStringList{kBegin, "UPDATE task"} + endHoldings + QStringList{"INSERT task_event", kRelease}},
        {"markFileAndTaskError",
         [&] {
             // An error frees the two reservations only. The delivery job and the content
             // references stay in place and no reconciliation follows, although the task holds all
             // of them.
             const qint64 t = holdingTask({{"status", "R"}});
             const qint64 f = addFile(t, {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileAndTaskError(t, f, "boom", e); });
         },
         QStringList{kBegin, "UPDATE task_file", "UPDATE task", "INSERT task_event"} + releaseAll +
             QStringList{kRelease}},
        {"markXferRequestAccepted",
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markXferRequestAccepted(t, e); });
         },
         {kBegin, "UPDATE task", "INSERT task_event", kRelease}},
        {"markXferAcknowledged",
         [&] {
             const qint64 t = addTask({{"status", "R"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markXferAcknowledged(t, e); });
         },
         {kBegin, "UPDATE task", "INSERT task_event", kRelease}},
        {"markReceiveAcknowledged",
         [&] {
             // Writes no event, unlike the two acknowledgement steps before it.
             const qint64 t = addTask({{"status", "F"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markReceiveAcknowledged(t, e); });
         },
         {kBegin, "UPDATE task", kRelease}},
        {"scheduleXferRetry_below_max",
         [&] {
             // With one retry counted and a maximum of 5, this attempt makes 2, so the task keeps
             // its reservations while it waits.
             const qint64 t = holdingTask({{"status", "W"}, {"retry_count", 1}});
             return Call([=](QString* e) { return s.scheduleXferRetry(t, 99, "x", 5, e); });
         },
         {kBegin, "UPDATE task", "SELECT task", "INSERT task_event", kRelease}},
        {"scheduleXferRetry_at_max",
         [&] {
             // Four retries counted plus this one reach the maximum of 5. The task row is read
             // after the update, and the new count then leads to the release of both reservations;
             // the references stay.
             const qint64 t = holdingTask({{"status", "W"}, {"retry_count", 4}});
             return Call([=](QString* e) { return s.scheduleXferRetry(t, 99, "x", 5, e); });
         },
         QStringList{kBegin, "UPDATE task", "SELECT task", "INSERT task_event"} + releaseAll + QStringList{kRelease}},
        {"clearXferRetry",
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.clearXferRetry(t, e); });
         },
         {kBegin, "UPDATE task", "INSERT task_event", kRelease}},
        {"markTaskDeliveryFailed",
         [&] {
             // The event is written before the releases here, and the delivery job is not updated.
             // Compare the ending transitions further down, which put their event last.
             const qint64 t = holdingTask({{"status", "W"}});
             return Call([=](QString* e) { return s.markTaskDeliveryFailed(t, "refused", e); });
         },
         QStringList{kBegin, "UPDATE task", "INSERT task_event"} + releaseAll +
             QStringList{"UPDATE content_reference"} + kReconcile + QStringList{kRelease}},
        {"activateSendTask",
         [&] {
             const qint64 t = addTask({{"status", "W"}});
             return Call([=](QString* e) {
                 return s.activateSendTask(t, node, node, "node-b", "user", "U", "U", kNow, e);
             });
         },
         {kBegin, "UPDATE task", "INSERT task_event", kRelease}},
        {"rejectSendTask",
         [&] {
             // Files are updated before the task, whereas cancelTask and deleteTask update the
             // task first. In each of them the releases follow both updates.
             const qint64 t = holdingTask({{"status", "W"}});
             return Call([=](QString* e) { return s.rejectSendTask(t, kNow, e); });
         },
         QStringList{kBegin, "UPDATE task_file", "UPDATE task"} + endHoldings +
             QStringList{"INSERT task_event", kRelease}},
        {"cancelSendTaskApproval",
         [&] {
             const qint64 t = holdingTask({{"status", "W"}});
             return Call([=](QString* e) { return s.cancelSendTaskApproval(t, kNow, e); });
         },
         QStringList{kBegin, "UPDATE task_file", "UPDATE task"} + endHoldings +
             QStringList{"INSERT task_event", kRelease}},
        {"cancelTaskAfterApprovalFailure",
         [&] {
             // Works on the task row alone; the files keep their status, unlike with a rejection
             // or a cancelled approval.
             const qint64 t = holdingTask({{"status", "W"}});
             return Call([=](QString* e) { return s.cancelTaskAfterApprovalFailure(t, e); });
         },
         QStringList{kBegin, "UPDATE task"} + endHoldings + QStringList{"INSERT task_event", kRelease}},
        {"cancelTask",
         [&] {
             const qint64 t = holdingTask({{"status", "R"}});
             return Call([=](QString* e) { return s.cancelTask(t, e); });
         },
         QStringList{kBegin, "UPDATE task", "UPDATE task_file"} + endHoldings +
             QStringList{"INSERT task_event", kRelease}},
        {"cancelTask_conflict_writes_no_event",
         [&] {
             // A finished task cannot be cancelled, so the guarded UPDATE matches no row. The
             // transition must stop there, undo its savepoint and write neither releases nor an
             // event. The call is negated so that the expected failure counts as a pass.
             const qint64 t = holdingTask({{"status", "F"}});
             return Call([=](QString* e) { return !s.cancelTask(t, e) && *e == "task_cancel_state_conflict"; });
         },
         {kBegin, "UPDATE task", kRollback, kRelease}},
        {"deleteTask",
         [&] {
             const qint64 t = holdingTask({{"status", "F"}});
             return Call([=](QString* e) { return s.deleteTask(t, e); });
         },
         QStringList{kBegin, "UPDATE task", "UPDATE task_file"} + endHoldings +
             QStringList{"INSERT task_event", kRelease}},
        {"retryTask_attaching_a_reservation",
         [&] {
             // The new reservation waits as retry_pending under the key pk, which the call has to
             // present. Both storage_reservation updates come before the task update, so the task
             // is changed only once the reservations are settled.
             const qint64 t = addTask({{"status", "E"}, {"storage_reservation_id", "old-o"}});
             addStorageReservation("old-o");
             addStorageReservation("new-o", {{"owner_type", "retry_pending"}, {"owner_key", "pk"}});
             return Call([=](QString* e) { return s.retryTask(t, "old-o", "new-o", "pk", 500, e); });
         },
         {kBegin, "SELECT task_file", "UPDATE storage_reservation", "UPDATE storage_reservation", "UPDATE task",
          "UPDATE task_file", "INSERT task_event", kRelease}},
        {"retryTask_invalid_request_writes_nothing",
         [&] {
             // A new reservation without its pending key is refused before any row is read or
             // written. The savepoint is already open by then and has to be undone and released
             // all the same.
             const qint64 t = addTask({{"status", "E"}});
             return Call([=](QString* e) {
                 return !s.retryTask(t, "", "new-x", "", 500, e) && *e == "task_retry_pending_reservation_invalid";
             });
         },
         {kBegin, kRollback, kRelease}},
        {"activateFileExtract",
         [&] {
             addPolicy("PO1");
             return Call([=](QString* e) { return s.activateFileExtract(tenant, "PO1", kNow, e); });
         },
         {kBegin, "UPDATE file_outbound_policy", kRelease}},
        {"rejectFileExtract",
         [&] {
             // A rejected extract also revokes content references, which an activated one does
             // not.
             addPolicy("PO2");
             return Call([=](QString* e) { return s.rejectFileExtract(tenant, "PO2", kNow, e); });
         },
         {kBegin, "UPDATE file_outbound_policy", "UPDATE content_reference", kRelease}},
        {"activateWorkspace",
         [&] {
             addWorkspace("WO1", "pendingApproval");
             return Call([=](QString* e) { return s.activateWorkspace(tenant, "WO1", kNow, e); });
         },
         {kBegin, "UPDATE project_workspace", "UPDATE project_workspace_member", kRelease}},
        // The entry keys are read inside the savepoint before the workspace row changes.
        {"closeWorkspace",
         [&] {
             // The workspace has a resource, so there is an entry key to read. Only references are
             // revoked here; the resource row itself is not deleted.
             addWorkspace("WO2", "active");
             addResource("WO2");
             return Call([=](QString* e) { return s.closeWorkspace(tenant, "WO2", kNow, e); });
         },
         {kBegin, "SELECT project_workspace_resource", "UPDATE project_workspace", "UPDATE project_workspace_member",
          "UPDATE content_reference", kRelease}},
        {"removeWorkspaceMember",
         [&] { return Call([=](QString* e) { return s.removeWorkspaceMember(tenant, "WO3", 1, kNow, e); }); },
         {kBegin, "UPDATE project_workspace_member", kRelease}},
        {"deleteLibraryFile",
         [&] {
             // With a content object the full sequence runs: references are revoked before
             // artifacts are released, because a reference that is still active would hold them.
             addLibraryFile("LO1", {{"content_object_id", addContentObject()}});
             return Call([=](QString* e) { return s.deleteLibraryFile(tenant, "LO1", kNow, nullptr, e); });
         },
         {kBegin, "SELECT file_library", "UPDATE file_library", "UPDATE file_outbound_policy",
          "UPDATE content_reference", "UPDATE content_artifact", "DELETE project_workspace_resource",
          "INSERT file_library_event", kRelease}},
        {"deleteLibraryFile_without_content",
         [&] {
             // Without a content object the reference and artifact updates are left out, two
             // statements fewer, and the order of the rest stays the same.
             addLibraryFile("LO2");
             return Call([=](QString* e) { return s.deleteLibraryFile(tenant, "LO2", kNow, nullptr, e); });
         },
         {kBegin, "SELECT file_library", "UPDATE file_library", "UPDATE file_outbound_policy",
          "DELETE project_workspace_resource", "INSERT file_library_event", kRelease}},
        {"deleteLibraryFile_missing",
         [&] { return Call([=](QString* e) { return s.deleteLibraryFile(tenant, "LO3", kNow, nullptr, e); }); },
         {kBegin, "SELECT file_library", kRelease}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Arranged before the reconciliation mark is removed and before the counter is attached,
        // so neither the set-up rows nor that DELETE are counted.
        const Call run = c.arrange();
        // Every case meets a tenant whose account holdings are to be derived again.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled")), QString());
        StatementCounter counter(conn());
        QString err;
        // Checked together with the list below: the list shows which statements ran, this shows
        // that the transition gave the result the case wants.
        EXPECT_TRUE(run(&err)) << err.toStdString();
        QStringList got;
        for (const QString& st : counter.statements)
            got << signature(st);
        // Called outside any transaction, a transition owns one: it takes the write lock first and commits last, or
        // rolls the whole transaction back instead of its savepoint.
        QStringList expected = QStringList{QStringLiteral("BEGIN IMMEDIATE")} + c.expected;
        // Example for the cancel conflict: the list ends in ROLLBACK TO and RELEASE. Dropping the
        // release and replacing the other leaves BEGIN IMMEDIATE, SAVEPOINT, UPDATE task,
        // ROLLBACK. A plain ROLLBACK ends the whole transaction, its savepoint included.
        if (expected.size() >= 2 && expected.last() == kRelease && expected.at(expected.size() - 2) == kRollback) {
            expected.removeLast();
            expected.last() = QStringLiteral("ROLLBACK");
        } else {
            expected << QStringLiteral("COMMIT");
        }
        EXPECT_EQ(got, expected) << "got:\n" << got.join(u'\n').toStdString();
    }
}

// ---- the event each task transition records ------------------------------------------------------------------

struct EventCase {
    const char* name;
    std::function<Call()> arrange;
    // Whether the event names the file; where it does not, its file key must read 0.
    bool withFile;
    const char* type;
    const char* from;  // "<null>" for none
    const char* to;
    const char* reason;
    const char* message;
};

// Checks the content of the events that the order test only counts. Each case creates its own
// task, so the one event found for it can come from nowhere but the transition under test.
TEST_F(LifecycleOrderTest, TransitionsRecordTheirEventWhole)
{
    const VyrnLifecycleService s = service();
    // Mixed case, a space and a colon: the reason has to be stored exactly as the caller passed
    // it, without being trimmed, lowered or split.
    const QString code = QStringLiteral("Peer Busy:x");
    // Filled in by the arrange step and read again after the call, to look up the event and
    // compare its file key. That is why they live outside the cases.
    qint64 task = 0, file = 0;
    const std::vector<EventCase> cases = {
        {"markXferAcknowledged",
         [&] {
             task = addTask({{"status", "R"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markXferAcknowledged(task, e); });
         },
         false, "task.xfer_ack_finished", "<null>", "F", "xfer_ack", "<null>"},
        {"scheduleXferRetry",
         [&] {
             task = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.scheduleXferRetry(task, 99, code, 5, e); });
         },
         false, "task.xfer_retry_scheduled", "<null>", "retry_wait", "Peer Busy:x", "<null>"},
        {"clearXferRetry",
         [&] {
             task = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.clearXferRetry(task, e); });
         },
         false, "task.xfer_retry_cleared", "<null>", "R", "retry_cleared", "<null>"},
        {"markTaskDeliveryFailed",
         [&] {
             task = addTask({{"status", "W"}, {"stage", "X"}});
             // The reason comes from the caller, but the message is a fixed text of the
             // transition.
             return Call([=](QString* e) { return s.markTaskDeliveryFailed(task, code, e); });
         },
         false, "task.delivery_failed", "<null>", "E", "Peer Busy:x", "delivery rejected by destination"},
        {"markFileAndTaskError",
         [&] {
             task = addTask({{"status", "R"}});
             file = addFile(task, {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileAndTaskError(task, file, code, e); });
         },
         true, "task.error", "<null>", "E", "Peer Busy:x", "<null>"},
        {"cancelTask",
         [&] {
             // Cancelling works from the error state too; a finished task is refused, as the order
             // test shows.
             task = addTask({{"status", "E"}});
             return Call([=](QString* e) { return s.cancelTask(task, e); });
         },
         false, "task.cancelled", "<null>", "C", "user_cancel", "task cancelled"},
        {"deleteTask",
         [&] {
             task = addTask({{"status", "F"}});
             return Call([=](QString* e) { return s.deleteTask(task, e); });
         },
         false, "task.deleted", "<null>", "C", "user_delete", "task deleted"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a file key left by an earlier case cannot be compared by mistake.
        file = 0;
        const Call call = c.arrange();
        QString err;
        ASSERT_TRUE(call(&err)) << err.toStdString();
        const std::vector<TaskEventRow> ev = events(task);
        // Asserted, not just expected, because the checks below index the first event.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].filePk, c.withFile ? file : 0);
        EXPECT_EQ(ev[0].eventType.toStdString(), c.type);
        EXPECT_EQ(ev[0].fromState.toStdString(), c.from);
        EXPECT_EQ(ev[0].toState.toStdString(), c.to);
        EXPECT_EQ(ev[0].reason.toStdString(), c.reason);
        EXPECT_EQ(ev[0].message.toStdString(), c.message);
    }
}

// ---- busy retry ---------------------------------------------------------------------------------------------

struct BusyOp {
    const char* name;
    // True where the transition runs again as a whole after its begin has failed for good; false
    // where the busy error goes straight back to the caller.
    bool retries;
    std::function<Call()> arrange;
};

// A second connection holds the write lock. Each transition is run twice on the same rows: first
// the lock stays and the call must fail, then the lock is dropped during the first wait and the
// call must succeed. The second run also shows that the failed one changed nothing.
TEST_F(LifecycleOrderTest, EveryTransitionWaitsForAnotherWriterAndOnlyTheLabelledOnesRetryTheWhole)
{
    const VyrnLifecycleService s = service();
    const qint64 tenant = tenantId;
    const QString node = QStringLiteral("node-a");
    const std::vector<BusyOp> ops = {
        // The six that retry.
        {"markManifestCommitted", true,
         [&] {
             const qint64 t = addTask();
             const qint64 f = addFile(t, {{"chunk_fin_cnt", 3},
                                          {"hash_scheme", "chunk-merkle-v1"},
                                          {"manifest_state", "committed"}});
             return Call([=](QString* e) { return s.markManifestCommitted(t, f, e); });
         }},
        {"markFileFinalized", true,
         [&] {
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileFinalized(f, "U", "ab", e); });
         }},
        {"markTaskAfterAllFilesFinalized", true,
         [&] {
             const qint64 t = addTask({{"status", "R"}});
             return Call([=](QString* e) {
                 return s.markTaskAfterAllFilesFinalized(t, node, node, "", "user", "U", "approved", "U", e);
             });
         }},
        {"markFileAndTaskError", true,
         [&] {
             const qint64 t = addTask({{"status", "R"}});
             const qint64 f = addFile(t, {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileAndTaskError(t, f, "boom", e); });
         }},
        {"clearXferRetry", true,
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.clearXferRetry(t, e); });
         }},
        {"markTaskDeliveryFailed", true,
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markTaskDeliveryFailed(t, "refused", e); });
         }},
        // The others hand the busy error back to their caller.
        {"markChunkReceived", false,
         [&] {
             const qint64 t = addTask();
             const qint64 f = addFile(t);
             return Call([=](QString* e) { return s.markChunkReceived(t, f, QByteArray(1, '\x01'), 1, false, e); });
         }},
        {"claimFileFinalize", false,
         [&] {
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) {
                 // Starts at true, so a call that fails has to reset it. A caller that looked only
                 // at the flag would otherwise believe it owns the file.
                 bool claimed = true;
                 const bool ok = s.claimFileFinalize(f, QString(), &claimed, e);
                 EXPECT_EQ(claimed, ok);
                 return ok;
             });
         }},
        {"markFileCryptoStarted", false,
         [&] {
             const qint64 f = addFile(addTask({{"status", "R"}}), {{"status", "R"}});
             return Call([=](QString* e) { return s.markFileCryptoStarted(f, e); });
         }},
        {"markXferRequestAccepted", false,
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markXferRequestAccepted(t, e); });
         }},
        {"markReceiveAcknowledged", false,
         [&] {
             const qint64 t = addTask({{"status", "F"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.markReceiveAcknowledged(t, e); });
         }},
        {"scheduleXferRetry", false,
         [&] {
             const qint64 t = addTask({{"status", "W"}, {"stage", "X"}});
             return Call([=](QString* e) { return s.scheduleXferRetry(t, 99, "x", 5, e); });
         }},
        {"activateSendTask", false,
         [&] {
             const qint64 t = addTask({{"status", "W"}});
             return Call([=](QString* e) {
                 return s.activateSendTask(t, node, node, "node-b", "user", "U", "U", kNow, e);
             });
         }},
        {"rejectSendTask", false,
         [&] {
             const qint64 t = addTask({{"status", "W"}});
             return Call([=](QString* e) { return s.rejectSendTask(t, kNow, e); });
         }},
        {"cancelTask", false,
         [&] {
             const qint64 t = addTask({{"status", "W"}});
             return Call([=](QString* e) { return s.cancelTask(t, e); });
         }},
        {"retryTask", false,
         [&] {
             const qint64 t = addTask({{"status", "E"}});
             return Call([=](QString* e) { return s.retryTask(t, e); });
         }},
        {"cancelFileExtract", false,
         [&] {
             addPolicy("PB1");
             return Call([=](QString* e) { return s.cancelFileExtract(tenant, "PB1", kNow, e); });
         }},
        {"closeWorkspace", false,
         [&] {
             addWorkspace("WB1", "active");
             return Call([=](QString* e) { return s.closeWorkspace(tenant, "WB1", kNow, e); });
         }},
        {"deleteLibraryFile", false,
         [&] {
             addLibraryFile("LB1");
             return Call([=](QString* e) { return s.deleteLibraryFile(tenant, "LB1", kNow, nullptr, e); });
         }},
    };

    // Opened with the same configuration and therefore on the same database, but as a connection
    // of its own, since a connection is not blocked by its own lock.
    VyrnDb holder(config());
    ASSERT_TRUE(holder.open());
    QSqlDatabase holderDb = holder.database();
    // Fail at once instead of waiting out the configured busy timeout on every attempt.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());
    // A writer that never finishes: each attempt's begin is tried as the write-transaction opener tries it, and
    // only the labelled transitions try the whole again, six times with their own sleeps in between.
    std::vector<int> unlabelledSleeps{50, 100, 150, 200};
    std::vector<int> labelledSleeps;
    // Each of the six rounds is a full set of begin waits followed by the pause of the round, so
    // the first reads 50, 100, 150, 200, 50 and the last 50, 100, 150, 200, 300. That makes 30
    // sleeps.
    for (int k = 1; k <= 6; ++k) {
        labelledSleeps.insert(labelledSleeps.end(), unlabelledSleeps.begin(), unlabelledSleeps.end());
        labelledSleeps.push_back(50 * k);
    }
    for (const BusyOp& op : ops) {
        SCOPED_TRACE(op.name);
        // Arranged before the other connection takes the lock, because these inserts would be
        // turned away too.
        const Call run = op.arrange();
        {
            QSqlQuery hq(holderDb);
            ASSERT_TRUE(hq.exec(QStringLiteral("BEGIN IMMEDIATE")));
        }
        std::vector<int> sleeps;
        // Replaces the real sleep with a record of its length, so the 4050 ms that a labelled
        // transition would wait pass at once and can be compared exactly.
        setLifecycleBusySleepForTesting([&](int ms) { sleeps.push_back(ms); });
        QString err;
        EXPECT_FALSE(run(&err));
        // The failure must come from opening the transaction. A busy error from a later statement
        // would mean that the write lock was not taken first.
        EXPECT_TRUE(err.contains(QStringLiteral("_tx_begin_failed:"))) << err.toStdString();
        EXPECT_TRUE(err.toLower().contains(QStringLiteral("database is locked"))) << err.toStdString();
        // Compares the whole sequence, so it checks the number and the length of the waits as well
        // as which transitions repeat themselves.
        EXPECT_EQ(sleeps, op.retries ? labelledSleeps : unlabelledSleeps);
        {
            QSqlQuery q(holderDb);
            // Frees the lock, so that the second half starts from a known state and takes it anew.
            q.exec(QStringLiteral("ROLLBACK"));
        }

        // A writer that finishes while the transition waits for it: every transition then goes through.
        {
            QSqlQuery hq(holderDb);
            ASSERT_TRUE(hq.exec(QStringLiteral("BEGIN IMMEDIATE")));
        }
        sleeps.clear();
        // Letting go of the lock inside the sleep makes the timing exact: the first attempt always
        // meets the lock and the next one always finds it free, with no second thread.
        setLifecycleBusySleepForTesting([&](int ms) {
            sleeps.push_back(ms);
            QSqlQuery q(holderDb);
            q.exec(QStringLiteral("ROLLBACK"));  // the other writer finishes while we sleep
        });
        err.clear();
        EXPECT_TRUE(run(&err)) << err.toStdString();
        // One wait is enough for the labelled transitions too: the begin itself tries again first,
        // and the outer repeat is never reached.
        EXPECT_EQ(sleeps, std::vector<int>{50});
        // The hook above refers to sleeps, which ends with this round of the loop, so it has to be
        // replaced before a later transition can call it.
        setLifecycleBusySleepForTesting([](int) {});
        // Nothing of ours is left open behind either outcome.
        EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
        // The BEGIN before this line succeeds only if our connection has no open transaction and
        // the other one has let go of its lock; this ends that probe.
        EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    }
}

} // namespace

}  // namespace lifecycle_order_test
