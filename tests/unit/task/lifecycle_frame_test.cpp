// The transaction frame and the shared steps: savepoint nesting and rollback, the event writer, the busy retry,
// the release and revocation steps, the 409 mapping, and the index use of the set-based statements.
#include "lifecycle_fixture.h"

#include "task/vyrn_lifecycle_sql.h"

#include <QSqlError>

#include <vector>

namespace {

// ---- frame ----------------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, SavepointIsTheTransactionWhenTheCallerHoldsNone)
{
    // No BEGIN precedes this, so the service's own savepoint is the outermost one. SQLite starts a
    // transaction for such a savepoint and commits when it is released, so the transition needs no
    // separate commit.
    const qint64 task = addTask();
    const qint64 file = addFile(task, {{"chunk_cnt", 2}});
    QString err;
    ASSERT_TRUE(service().markChunkReceived(task, file, QByteArray(1, '\x01'), 1, false, &err)) << err.toStdString();
    // Durable without any commit of ours: a second connection sees it.
    VyrnDb other(config());
    // The check has to go through another connection: the writing connection would see its own
    // uncommitted row and prove nothing about durability.
    ASSERT_TRUE(other.open());
    QSqlQuery q(other.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT chunk_fin_cnt FROM task_file WHERE id=%1").arg(file)) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
}

// A refused transition may roll back to its own savepoint but must not end the caller's
// transaction. A plain ROLLBACK in the service would discard the subject update and make the
// COMMIT below fail for want of an open transaction.
TEST_F(LifecycleTest, ConflictInsideCallerTransactionUndoesOnlyTheTransition)
{
    const qint64 task = addTask({{"status", "F"}});
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET subject='mine' WHERE id=?"), {task}), QString());
    QString err;
    // Status F is not one that can be cancelled, so the call reports the conflict code without a
    // database text after it.
    EXPECT_FALSE(service().cancelTask(task, &err));
    EXPECT_EQ(err, QStringLiteral("task_cancel_state_conflict"));
    // The caller's transaction is still open and keeps its own write.
    ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
    EXPECT_EQ(value(QStringLiteral("SELECT subject FROM task WHERE id=?"), {task}).toString(), QStringLiteral("mine"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), QStringLiteral("F"));
    EXPECT_TRUE(eventTypes(task).isEmpty());
}

// The counterpart of the conflict case: a transition that succeeds inside a caller's transaction
// is still provisional. Releasing a nested savepoint only merges its writes into the surrounding
// transaction, so the ROLLBACK must take back both the status change and the event row.
TEST_F(LifecycleTest, NestedSuccessIsUndoneByTheCallersRollback)
{
    const qint64 task = addTask({{"status", "R"}});
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    QString err;
    // The same call on a task in F is refused; from R it goes through, which gives the caller's
    // rollback something to undo.
    ASSERT_TRUE(service().cancelTask(task, &err)) << err.toStdString();
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), QStringLiteral("R"));
    EXPECT_TRUE(eventTypes(task).isEmpty());
}

// Leaving the scope without a release stands for every early return in a transition. The guard
// needs two steps: ROLLBACK TO undoes the writes but keeps the savepoint on SQLite's stack, and
// only the RELEASE after it ends the transaction.
TEST_F(LifecycleTest, GuardDestructorRollsBackAndReleases)
{
    const qint64 task = addTask();
    {
        // The inner block ends the guard's life before the checks, which therefore see the state
        // its destructor leaves behind.
        SavepointGuard guard;
        QString err;
        ASSERT_TRUE(beginSavepoint(guard, conn(), QStringLiteral("vyrn_lifecycle"), QStringLiteral("x_begin"), &err));
        ASSERT_EQ(exec(QStringLiteral("UPDATE task SET subject='partial' WHERE id=?"), {task}), QString());
    }
    // The subject was NULL before the update, so NULL here means that 'partial' was undone rather
    // than committed by the release.
    EXPECT_TRUE(value(QStringLiteral("SELECT subject FROM task WHERE id=?"), {task}).isNull());
    // Nothing is left open: a new transaction can begin.
    EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    // An empty result also shows that the BEGIN above really opened a transaction, since COMMIT
    // without one is an error.
    EXPECT_EQ(exec(QStringLiteral("COMMIT")), QString());
}

TEST_F(LifecycleTest, ReleaseFailureReportsCommitCodeAndRollsBack)
{
    // A deferred foreign-key violation makes the committing release fail; the transition's writes must go.
    const qint64 task = addTask({{"status", "R"}});
    // The parent table stays empty, so whatever lc_child refers to is missing. Both tables are
    // temporary because a SQLite foreign key resolves its parent within the same schema, and
    // because they then vanish with the connection.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_parent(id INTEGER PRIMARY KEY)")), QString());
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE lc_child(pid INTEGER REFERENCES lc_parent(id) "
                                  "DEFERRABLE INITIALLY DEFERRED)")),
              QString());
    // The trigger hooks the event insert, so the violation arises inside the transition. Being
    // deferred, it does not fail that insert; SQLite counts it and refuses only when the outermost
    // savepoint is released.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER lc_break AFTER INSERT ON task_event "
                                  "BEGIN INSERT INTO lc_child(pid) VALUES(987654); END")),
              QString());
    // Taken after the temporary objects exist and right before the call, so that a difference can
    // come only from the transition.
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(service().cancelTask(task, &err));
    // The code names the commit step, not the update or the event, and the database's own text
    // follows the colon. Callers can match the prefix while logs keep the cause.
    EXPECT_TRUE(err.startsWith(QStringLiteral("task_cancel_tx_commit_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("FOREIGN KEY"))) << err.toStdString();
    EXPECT_EQ(snapshot(), before);
    // A failed release leaves the savepoint open in SQLite. If the frame did not roll back and
    // release it afterwards, this BEGIN would fail as a transaction within a transaction.
    EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
}

// An error raised by the database during the status update is a different outcome from a state
// conflict: it gets the update code plus the database text, and it must not be turned into a 409.
TEST_F(LifecycleTest, StatementErrorCarriesUpdateCodeAndDatabaseText)
{
    const qint64 task = addTask({{"status", "W"}});
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so ending
    // the savepoint remains the job of the transition's frame.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER lc_refuse BEFORE UPDATE OF status ON task "
                                  "BEGIN SELECT RAISE(ABORT, 'refused_by_test'); END")),
              QString());
    QString err;
    EXPECT_FALSE(service().cancelTask(task, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("task_cancel_update_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("refused_by_test"))) << err.toStdString();
    int status = 0;
    // The text holds no state conflict marker, so the fallback given as the last argument, 500, is
    // what gets written.
    setStateConflictStatus(&err, &status, 500);
    EXPECT_EQ(status, 500);
}

TEST(LifecycleStatus, StateConflictMapsTo409)
{
    // A case with `present` false passes a null pointer instead of the text, which separates "no
    // error string" from "empty error string". Both end in the fallback.
    struct Case {
        const char* text;
        bool present;
        int expected;
    };
    // The marker is found anywhere in the text, with letter case counting: "x:y_state_conflict_z"
    // has it in the middle and gives 409, while the upper-case spelling does not match and keeps
    // 500.
    const Case cases[] = {
        {"finalize_state_conflict", true, 409},
        {"finalize_state_conflict:detail here", true, 409},
        {"x:y_state_conflict_z", true, 409},
        {"FINALIZE_STATE_CONFLICT", true, 500},
        {"finalize_update_failed:database is locked", true, 500},
        {"", true, 500},
        {"", false, 500},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        // Starting from 0 shows that the function writes the fallback too, instead of leaving the
        // output as it was when there is no conflict.
        int status = 0;
        setStateConflictStatus(c.present ? &text : nullptr, &status, 500);
        EXPECT_EQ(status, c.expected) << c.text;
        if (c.present) {
            EXPECT_EQ(stateConflictStatus(text, 500), c.expected) << c.text;
        }
    }
    setStateConflictStatus(nullptr, nullptr, 500);  // no output: nothing to write, no crash
}

// ---- task event -----------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, TaskEventCopiesTaskAndStoresEmptiesAsNull)
{
    const qint64 task = addTask();
    // The explicit file_id differs from anything the event call is given, so finding it in the
    // event proves that it was looked up through the file's key.
    const qint64 file = addFile(task, {{"file_id", "F-named"}});
    QString err;
    // File key 0 and empty strings are the "absent" values of this interface. They must be stored
    // as NULL, because readers distinguish a missing state or reason from an empty one.
    ASSERT_TRUE(insertLifecycleTaskEvent(conn(), task, 0, QStringLiteral("t.one"), QString(), QString(), QString(),
                                         QString(), &err));
    ASSERT_TRUE(insertLifecycleTaskEvent(conn(), task, file, QStringLiteral("t.two"), QStringLiteral("W"),
                                         QStringLiteral("R"), QStringLiteral("why"), QStringLiteral("msg"), &err));
    QSqlQuery q(conn());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT file_pk, file_id, from_state, to_state, reason_code, message, tenant_id, "
                                      "task_id, created_at FROM task_event WHERE task_pk=%1 ORDER BY id")
                           .arg(task)));
    ASSERT_TRUE(q.next());
    // Columns 0 to 5 are the optional ones, file_pk through message. The remaining three are
    // filled for every event, from the task row and the clock.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(q.value(i).isNull()) << "column " << i;
    EXPECT_EQ(q.value(6).toLongLong(), tenantId);
    EXPECT_EQ(q.value(7).toString(), row(QStringLiteral("task"), task).value("task_id").toString());
    EXPECT_GT(q.value(8).toLongLong(), 1700000000);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), file);
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("F-named"));
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("why"));
}

// The event takes tenant and task id from the task row, so without that row there is nothing to
// write. The writer must report this as a failure of its own; a silent insert of zero rows would
// let a transition go through without its event.
TEST_F(LifecycleTest, TaskEventForMissingTaskFailsAndRollsTheTransitionBack)
{
    QString err;
    EXPECT_FALSE(insertLifecycleTaskEvent(conn(), 424242, 0, QStringLiteral("t"), QString(), QString(), QString(),
                                          QString(), &err));
    EXPECT_EQ(err, QStringLiteral("task_event_missing_task"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), 0);
}

// ---- busy retry -----------------------------------------------------------------------------------------------

struct BusyCase {
    const char* name;
    int busyFailures;  // attempts that fail busy before one succeeds (or forever when >= 6)
    // Doubles as the error text of the case that is not busy, where it must stop the loop after
    // one attempt.
    const char* busyText;
    bool succeeds;
    int attempts;
    // Expected waits in milliseconds, in order: the wait after failed attempt n is n times 50, so
    // two failures give 50 and 100.
    std::vector<int> sleeps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BusyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BusyRetryTable : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyRetryTable, AttemptsAndSleeps)
{
    const BusyCase& c = GetParam();
    int attempts = 0;
    std::vector<int> sleeps;
    // A sentinel: after a success the caller's error string must be as it was, even when earlier
    // attempts failed and filled their own.
    QString err = QStringLiteral("untouched");
    // The last argument replaces the real sleep, so the table records the waits and runs without
    // any delay.
    const bool ok = withSqliteBusyRetry(
        QStringLiteral("lbl"),
        [&](QString* e) {
            ++attempts;
            // The attempt number goes into the error text, which lets the check at the end tell
            // the last attempt's error from an earlier one.
            if (attempts <= c.busyFailures) {
                *e = QStringLiteral("%1 #%2").arg(QString::fromUtf8(c.busyText)).arg(attempts);
                return false;
            }
            return true;
        },
        &err, [&](int ms) { sleeps.push_back(ms); });
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.succeeds) {
        EXPECT_EQ(err, QStringLiteral("untouched"));
    } else {
        // The error handed back is that of the last attempt: "database is locked #6" for
        // always_busy, "constraint failed #1" for not_busy.
        EXPECT_EQ(err, QStringLiteral("%1 #%2").arg(QString::fromUtf8(c.busyText)).arg(c.attempts));
    }
}

// The rows fix what counts as busy: the locked texts in any letter case and the SQLITE_BUSY
// marker, also in the middle of a longer error. The limit is six attempts. In always_busy a wait
// follows the sixth failure as well, so giving up takes 1050 ms of waiting; five failures before a
// success take 750 ms.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, BusyRetryTable,
    ::testing::Values(BusyCase{"first_try", 0, "database is locked", true, 1, {}},
                      BusyCase{"five_busy_then_ok", 5, "x:Database Is Locked", true, 6, {50, 100, 150, 200, 250}},
                      BusyCase{"table_locked", 2, "database table is locked", true, 3, {50, 100}},
                      BusyCase{"native_marker", 1, "x:SQLITE_BUSY(native=5):y", true, 2, {50}},
                      BusyCase{"always_busy", 99, "database is locked", false, 6, {50, 100, 150, 200, 250, 300}},
                      BusyCase{"not_busy", 99, "constraint failed", false, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the retry against a genuine lock instead of made-up error texts, which also checks that the
// errors of a real transition are recognised as busy.
TEST_F(LifecycleTest, BusyRetryRecoversFromARealWriterHoldingTheLock)
{
    const qint64 task = addTask({{"status", "W"}});
    VyrnDb holder(config());
    ASSERT_TRUE(holder.open());
    QSqlDatabase holderDb = holder.database();
    QSqlQuery hq(holderDb);
    // SQLite admits one writer at a time, and IMMEDIATE takes that place at once instead of at the
    // first write. The service's attempt therefore fails from its start.
    ASSERT_TRUE(hq.exec(QStringLiteral("BEGIN IMMEDIATE")));
    // Fail fast instead of waiting out the configured busy timeout on every attempt.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());

    std::vector<int> sleeps;
    // The hook gives up the lock at the point where the service would sleep, so the second attempt
    // succeeds without threads or timing. It refers to locals of this test and is valid only while
    // the body runs.
    setLifecycleBusySleepForTesting([&](int ms) {
        sleeps.push_back(ms);
        QSqlQuery q(holderDb);
        q.exec(QStringLiteral("ROLLBACK"));
    });
    QString err;
    ASSERT_TRUE(service().clearXferRetry(task, &err)) << err.toStdString();
    // One wait of 50 ms means one failed attempt and then success.
    EXPECT_EQ(sleeps, std::vector<int>{50});
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), QStringLiteral("R"));
    // Exactly one event: the failed first attempt must not have left one behind.
    EXPECT_EQ(eventTypes(task), QStringList{QStringLiteral("task.xfer_retry_cleared")});
}

// This transition is not wrapped in the retry of the previous test. Only the opening of its
// savepoint is tried repeatedly, and when the lock stays taken the begin error goes back to the
// caller.
TEST_F(LifecycleTest, UnlabelledTransitionWaitsForTheWriteLockThenReturnsTheBusyError)
{
    const qint64 task = addTask({{"status", "R"}});
    VyrnDb holder(config());
    ASSERT_TRUE(holder.open());
    QSqlQuery hq(holder.database());
    ASSERT_TRUE(hq.exec(QStringLiteral("BEGIN IMMEDIATE")));
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());
    std::vector<int> sleeps;
    // Unlike the hook above, this one only records, so the holder keeps the lock through all the
    // tries.
    setLifecycleBusySleepForTesting([&](int ms) { sleeps.push_back(ms); });
    QString err;
    EXPECT_FALSE(service().markXferAcknowledged(task, &err));
    // The begin is tried as the write-transaction opener tries it; the transition itself is not repeated.
    EXPECT_TRUE(err.startsWith(QStringLiteral("xfer_ack_tx_begin_failed:sqlite_busy(native="))) << err.toStdString();
    EXPECT_TRUE(err.toLower().contains(QStringLiteral("database is locked"))) << err.toStdString();
    // Four waits, 500 ms in all, against the six of always_busy in BusyRetryTable. A longer list
    // here would mean that the whole transition was being repeated as well.
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200}));
    // The holder has to let go first, otherwise the BEGIN below would fail because of its lock and
    // say nothing about a transaction left open by the service.
    hq.exec(QStringLiteral("ROLLBACK"));
    // The failed attempt left no transaction open behind it.
    EXPECT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    EXPECT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), QStringLiteral("R"));
}

// ---- shared steps ---------------------------------------------------------------------------------------------

TEST(LifecycleReleaseReason, CleansTheErrorCode)
{
    // The reason is built from the part before the first colon, trimmed and lowered, with
    // characters other than letters, digits, '_' and '-' turned into '_'. "Chunk Pull:timeout"
    // becomes "chunk_pull". Letters of any script survive, and a code with nothing left before the
    // colon becomes "unspecified".
    const struct {
        QString code;
        QString expected;
    } cases[] = {
        {QStringLiteral("Chunk Pull:timeout"), QStringLiteral("task_terminal_error:chunk_pull")},
        {QStringLiteral("Quota Full"), QStringLiteral("task_terminal_error:quota_full")},
        {QStringLiteral("  account_quota_target_invalid "), QStringLiteral("task_terminal_error:account_quota_target_invalid")},
        {QStringLiteral("Peer Busy:x"), QStringLiteral("task_terminal_error:peer_busy")},
        {QStringLiteral(""), QStringLiteral("task_terminal_error:unspecified")},
        {QStringLiteral("   "), QStringLiteral("task_terminal_error:unspecified")},
        {QStringLiteral(":after"), QStringLiteral("task_terminal_error:unspecified")},
        {QStringLiteral("a/b.c-d_e"), QStringLiteral("task_terminal_error:a_b_c-d_e")},
        {QStringLiteral("存储已满:x"), QStringLiteral("task_terminal_error:存储已满")},
        {QStringLiteral("Ärger Ωmega"), QStringLiteral("task_terminal_error:ärger_ωmega")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminalErrorReleaseReason(c.code), c.expected) << c.code.toStdString();

    // The limit of 120 applies to the cleaned code alone; the prefix comes on top of it.
    const QString longReason = terminalErrorReleaseReason(QString(200, u'x'));
    EXPECT_EQ(longReason, QStringLiteral("task_terminal_error:") + QString(120, u'x'));
    // 200 letters outside the basic plane: 120 whole letters, no half pair at the cut.
    QString wide;
    // Each of these letters takes two UTF-16 units in a QString, so the text is 400 units long. A
    // cut at 120 units would keep only 60 letters, and a cut at an odd unit would split a pair.
    for (int i = 0; i < 200; ++i)
        wide += QString::fromUcs4(U"\U00020000", 1);
    // The prefix "task_terminal_error:" is 20 characters long, so mid(20) leaves just the
    // shortened code.
    const QString cut = terminalErrorReleaseReason(wide).mid(20);
    EXPECT_EQ(cut.toUcs4().size(), 120);
    EXPECT_FALSE(cut.back().isHighSurrogate());
}

// Cancelling is a request, not a state change: it stamps unfinished jobs and moves their next
// retry to the present so that the request is not held up by a pending wait. Finished jobs keep
// their row as it is.
TEST_F(LifecycleTest, DeliveryCancelAsksOnlyUnfinishedJobsAndKeepsFirstRequest)
{
    struct Job {
        QString status;
        // An invalid QVariant is bound as NULL, meaning not asked yet; 777 stands for an earlier
        // request whose time must survive.
        QVariant cancelRequestedAt;
        bool touched;
    };
    const Job jobs[] = {{QStringLiteral("queued"), QVariant(), true},
                        {QStringLiteral("running"), QVariant(777), true},
                        {QStringLiteral("retry_wait"), QVariant(), true},
                        {QStringLiteral("succeeded"), QVariant(), false},
                        {QStringLiteral("cancelled"), QVariant(), false}};
    for (const Job& j : jobs) {
        // A task per job keeps the cases apart, because the call covers the jobs of the task it is
        // given.
        const qint64 task = addTask();
        const qint64 job = addDeliveryJob(task, j.status,
                                          {{"cancel_requested_at", j.cancelRequestedAt}, {"next_retry_at", 99999}});
        QString err;
        ASSERT_TRUE(requestObjectDeliveryCancel(conn(), task, &err)) << err.toStdString();
        const QVariantMap r = row(QStringLiteral("object_delivery_job"), job);
        if (!j.touched) {
            EXPECT_TRUE(r.value("cancel_requested_at").isNull()) << j.status.toStdString();
            EXPECT_EQ(r.value("next_retry_at").toLongLong(), 99999);
            continue;
        }
        EXPECT_NE(r.value("next_retry_at").toLongLong(), 99999) << j.status.toStdString();
        // Equality with updated_at shows that both columns come from the same clock reading,
        // without the test having to know the time.
        EXPECT_EQ(r.value("next_retry_at"), r.value("updated_at"));
        if (j.cancelRequestedAt.isValid()) {
            EXPECT_EQ(r.value("cancel_requested_at").toLongLong(), 777);
        } else {
            EXPECT_EQ(r.value("cancel_requested_at"), r.value("updated_at"));
        }
    }
}

// The two kinds of reservation are found differently: storage rows through the reservation id held
// in the task, account rows through the task's key. In both, only active rows are released.
TEST_F(LifecycleTest, ReservationReleaseOverwritesStorageReasonAndKeepsFirstAccountRelease)
{
    const qint64 task = addTask({{"storage_reservation_id", "res-1"}});
    const qint64 volumeData = addStorageReservation(QStringLiteral("res-1"));
    // A reservation id can span several volumes, one row each, so the release must cover every row
    // with the id and not stop at the first.
    const qint64 volumeArchive =
        addStorageReservation(QStringLiteral("res-1"), {{"volume_key", "arch"}, {"volume_role", "archive"}});
    const qint64 otherTasks = addStorageReservation(QStringLiteral("res-2"));
    // An active row that already has a reason is unusual but shows the rule for account rows: the
    // release fills the reason only where none is set.
    const qint64 activeAccount = addAccountReservation(task, {{"release_reason", "stale"}});
    // Committed space is in use and no longer merely held, so releasing it would make the
    // account's numbers wrong. The preset time and reason reveal any write to the row.
    const qint64 committedAccount =
        addAccountReservation(task, {{"state", "committed"}, {"released_at", 5}, {"release_reason", "first"}});

    QString err;
    ASSERT_TRUE(releaseTaskReservations(conn(), task, QStringLiteral("why"), &err)) << err.toStdString();
    for (qint64 id : {volumeData, volumeArchive}) {
        const QVariantMap r = row(QStringLiteral("storage_reservation"), id);
        EXPECT_EQ(r.value("state").toString(), QStringLiteral("released"));
        EXPECT_EQ(r.value("reserved_bytes").toLongLong(), 0);
        EXPECT_EQ(r.value("reserved_inodes").toLongLong(), 0);
        EXPECT_EQ(r.value("release_reason").toString(), QStringLiteral("why"));
        EXPECT_FALSE(r.value("released_at").isNull());
    }
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), otherTasks).value("state").toString(),
              QStringLiteral("active"));
    const QVariantMap a = row(QStringLiteral("account_storage_reservation"), activeAccount);
    EXPECT_EQ(a.value("state").toString(), QStringLiteral("released"));
    EXPECT_EQ(a.value("reserved_bytes").toLongLong(), 0);
    EXPECT_EQ(a.value("release_reason").toString(), QStringLiteral("stale"));  // first reason kept
    const QVariantMap c = row(QStringLiteral("account_storage_reservation"), committedAccount);
    EXPECT_EQ(c.value("state").toString(), QStringLiteral("committed"));
    EXPECT_EQ(c.value("release_reason").toString(), QStringLiteral("first"));
    EXPECT_EQ(c.value("released_at").toLongLong(), 5);

    // A second release with another reason finds nothing active: first time and reason stay.
    const QVariant firstAt = row(QStringLiteral("storage_reservation"), volumeData).value("released_at");
    ASSERT_TRUE(releaseTaskReservations(conn(), task, QStringLiteral("later"), &err));
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), volumeData).value("release_reason").toString(),
              QStringLiteral("why"));
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), volumeData).value("released_at"), firstAt);
}

TEST_F(LifecycleTest, ReservationReleaseWithNothingHeldChangesNothing)
{
    const qint64 task = addTask();
    addStorageReservation(QStringLiteral(""));  // an empty id must not match a task without reservation
    const QString before = snapshot();
    QString err;
    // Matching no row counts as success, so callers can release without first checking whether the
    // task holds anything.
    ASSERT_TRUE(releaseTaskReservations(conn(), task, QStringLiteral("why"), &err)) << err.toStdString();
    EXPECT_EQ(snapshot(), before);
}

// Revoking by task covers its sender and receiver references. The library reference outlives the
// task and stays active, as do the references of other tasks.
TEST_F(LifecycleTest, TaskReferenceRevocationThenReconcilesInTheSameSavepoint)
{
    const qint64 task = addTask();
    const qint64 other = addTask();
    const qint64 sender = addContentReference(task, QStringLiteral("sender"), QStringLiteral("s"));
    // Still active but with a time and reason already present: the revocation clears the active
    // flag and keeps the earlier values.
    const qint64 receiver = addContentReference(task, QStringLiteral("receiver"), QStringLiteral("r"),
                                                {{"revoke_reason", "earlier"}, {"revoked_at", 7}});
    const qint64 library = addContentReference(task, QStringLiteral("library"), QStringLiteral("l"));
    const qint64 otherSender = addContentReference(other, QStringLiteral("sender"), QStringLiteral("s2"));

    dropQuotaPolicies();
    QString err;
    ASSERT_TRUE(revokeTaskContentReferences(conn(), task, QStringLiteral("gone"), &err)) << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("content_reference"), sender).value("active").toInt(), 0);
    EXPECT_EQ(row(QStringLiteral("content_reference"), sender).value("revoke_reason").toString(),
              QStringLiteral("gone"));
    EXPECT_EQ(row(QStringLiteral("content_reference"), receiver).value("revoke_reason").toString(),
              QStringLiteral("earlier"));
    EXPECT_EQ(row(QStringLiteral("content_reference"), receiver).value("revoked_at").toLongLong(), 7);
    EXPECT_EQ(row(QStringLiteral("content_reference"), library).value("active").toInt(), 1);
    EXPECT_EQ(row(QStringLiteral("content_reference"), otherSender).value("active").toInt(), 1);
    EXPECT_GT(quotaPolicies(), 0) << "the task's quota reconciliation ran";

    // With the seeding broken, the second call has to fail and pass on the quota step's own error
    // code, so a caller learns that the reconciliation failed and not the revocation.
    breakQuotaReconciliation();
    EXPECT_FALSE(revokeTaskContentReferences(conn(), other, QStringLiteral("gone"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("account_quota_policy_seed_failed:"))) << err.toStdString();
}

// Keys begin with the share or workspace id and a colon, and the colon belongs to the match: P1
// must not reach P10:x. Type, tenant and letter case must agree as well. A LIKE pattern would
// break this, since '_' in W_1 would also accept WX1.
TEST_F(LifecycleTest, ShareAndWorkspacePrefixesMatchExactly)
{
    struct Ref {
        QString type;
        QString key;
        qint64 tenant;  // 0: the fixture's tenant
        bool revokedByShare;
        bool revokedByWorkspace;
    };
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-other"}});
    ASSERT_GT(otherTenant, 0);
    const Ref refs[] = {
        {QStringLiteral("share"), QStringLiteral("P1:x"), 0, true, false},
        {QStringLiteral("share"), QStringLiteral("P10:x"), 0, false, false},
        {QStringLiteral("share"), QStringLiteral("p1:x"), 0, false, false},
        {QStringLiteral("share"), QStringLiteral("P1"), 0, false, false},
        {QStringLiteral("share"), QStringLiteral("P1:y"), otherTenant, false, false},
        {QStringLiteral("group"), QStringLiteral("P1:x"), 0, false, false},
        {QStringLiteral("group"), QStringLiteral("W_1:5:f"), 0, false, true},
        {QStringLiteral("group"), QStringLiteral("WX1:5:f"), 0, false, false},   // '_' is no wildcard
        {QStringLiteral("group"), QStringLiteral("w_1:5:f"), 0, false, false},   // letter case counts
        {QStringLiteral("group"), QStringLiteral("W_1%:5:f"), 0, false, false},
    };
    std::vector<qint64> ids;
    for (const Ref& r : refs) {
        const qint64 tenant = r.tenant ? r.tenant : tenantId;
        // Task key 0 makes references that belong to no task, as these are found by tenant, type
        // and key alone. The corp id is set along with the tenant so that the two agree.
        ids.push_back(addContentReference(0, r.type, r.key,
                                          {{"tenant_id", tenant},
                                           {"corp_id", r.tenant ? QStringLiteral("corp-other")
                                                                : QStringLiteral("corp-lc")}}));
    }
    QString err;
    // Both calls run over the same rows, with different times, 4242 and 4343, so each revoked row
    // shows which call reached it.
    ASSERT_TRUE(revokeShareReferences(conn(), tenantId, QStringLiteral("P1"), QStringLiteral("policy_rejected"), 4242,
                                      &err))
        << err.toStdString();
    ASSERT_TRUE(revokeWorkspaceReferences(conn(), tenantId, QStringLiteral("W_1"), 4343, &err)) << err.toStdString();
    for (size_t i = 0; i < ids.size(); ++i) {
        const QVariantMap r = row(QStringLiteral("content_reference"), ids[i]);
        const bool revoked = refs[i].revokedByShare || refs[i].revokedByWorkspace;
        EXPECT_EQ(r.value("active").toInt(), revoked ? 0 : 1) << refs[i].key.toStdString();
        if (refs[i].revokedByShare) {
            EXPECT_EQ(r.value("revoked_at").toLongLong(), 4242);
            EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("policy_rejected"));
        }
        if (refs[i].revokedByWorkspace) {
            EXPECT_EQ(r.value("revoked_at").toLongLong(), 4343);
            // The workspace call takes no reason argument; this one is fixed inside it.
            EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("workspace_closed"));
        }
    }
}

// ---- query plans ----------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, SetBasedStatementsUseTheirIndexes)
{
    // Guards against a change of a statement or an index that would make a transition read a whole
    // table while it holds the write lock.
    struct Plan {
        const char* name;
        const char* sql;
        // Must equal the number of placeholders in the statement, because Qt's SQLite driver
        // refuses to execute when the counts differ. Adding a parameter to a statement means
        // raising it here.
        int binds;
        const char* table;
        const char* index;  // expected index name, or nullptr for any index of the table
    };
    const Plan plans[] = {
        {"delivery cancel", lifecycle_sql::kDeliveryCancel, 1, "object_delivery_job", nullptr},
        {"storage release", lifecycle_sql::kReleaseStorageReservation, 2, "storage_reservation",
         "idx_storage_reservation_active"},
        {"account release", lifecycle_sql::kReleaseAccountReservations, 2, "account_storage_reservation",
         "idx_account_storage_reservation_task"},
        {"task references", lifecycle_sql::kRevokeTaskReferences, 2, "content_reference",
         "idx_content_reference_task"},
        {"cancel files", lifecycle_sql::kCancelFiles, 1, "task_file", nullptr},
        {"delete files", lifecycle_sql::kDeleteFiles, 1, "task_file", nullptr},
        {"reject files", lifecycle_sql::kFilesCancelNotCancelled, 2, "task_file", nullptr},
        {"retry files", lifecycle_sql::kRetryFiles, 1, "task_file", nullptr},
        {"retry attach", lifecycle_sql::kRetryAttachReservation, 7, "storage_reservation",
         "idx_storage_reservation_id"},
        {"retry replaced", lifecycle_sql::kRetryReleaseReplaced, 2, "storage_reservation",
         "idx_storage_reservation_active"},
    };
    for (const Plan& p : plans) {
        QSqlQuery q(conn());
        // EXPLAIN QUERY PLAN describes the statement without running it, so the update changes no
        // rows and the value "1" can serve for every parameter.
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + QString::fromUtf8(p.sql))) << p.name;
        for (int i = 0; i < p.binds; ++i)
            q.addBindValue(QStringLiteral("1"));
        ASSERT_TRUE(q.exec()) << p.name << ": " << q.lastError().text().toStdString();
        QStringList lines;
        // Column 3 of the result is the readable description of a plan step; the columns before it
        // only link the steps together.
        while (q.next())
            lines << q.value(3).toString();
        const QString plan = lines.join(u'\n');
        const QString table = QString::fromUtf8(p.table);
        // Both checks rely on SQLite's wording, which is not a fixed format, so an upgrade of the
        // library may call for new search texts even when the plans are the same.
        EXPECT_FALSE(plan.contains(QStringLiteral("SCAN %1").arg(table))) << p.name << "\n" << plan.toStdString();
        EXPECT_TRUE(plan.contains(QStringLiteral("SEARCH %1 USING").arg(table)))
            << p.name << "\n" << plan.toStdString();
        // Named only where one particular index matters. For the others, the SEARCH check accepts
        // whatever index the planner picks.
        if (p.index) {
            EXPECT_TRUE(plan.contains(QString::fromUtf8(p.index))) << p.name << "\n" << plan.toStdString();
        }
    }
}

} // namespace
