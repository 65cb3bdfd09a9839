// Cancelling a send task: who may, what the one transaction changes, the clean-up after it, and the finalize
// tick's clean-up of cancelled tasks that still hold storage.
#include "task_ops_fixture.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

// Fixture for the cancel tests. On top of the shared task fixture it adds the cancel call, the
// database clock, and rows for approval requests and approval materials, so a test can build a
// task in a chosen state, cancel it and read the tables back. Writes that must not happen are
// caught by comparing snapshot() before and after the call.
class TaskCancelTest : public TaskOpsTest {
protected:
    // The body is passed on as given, so malformed requests can be sent too. The one-argument form
    // below cancels as alice, who is the sender of the tasks built here.
    Answer cancel(const AuthUser& who, const QJsonObject& body) { return call(&VyrnTaskService::taskCancel, who, body); }
    Answer cancel(const QString& taskId) { return cancel(alice, {{"taskId", taskId}}); }

    // Reads SQLite's clock rather than the process clock, because the worker step's one-hour limit
    // is measured on it. SQLite returns the seconds as text, hence the conversion.
    qint64 dbNow() { return value(QStringLiteral("SELECT strftime('%s','now')")).toLongLong(); }

    // Adds one approval material and returns its row id, by which the tests read it back. A null
    // expiresAt stores NULL, a material without an expiry. The target defaults to the task id
    // "TC"; passing another one gives a row that cancelling "TC" must leave alone.
    qint64 addMaterial(const QString& kind, qint64 createdAt, const QVariant& expiresAt, const QString& target = "TC")
    {
        // Shared by all calls in the process, so the ids run M1, M2, M3 and two materials of one
        // test cannot collide.
        static int n = 0;
        return insert(QStringLiteral("approval_material"), {{"corp_id", "corp-lc"},
                                                            {"tenant_id", tenantId},
                                                            {"material_id", QStringLiteral("M%1").arg(++n)},
                                                            {"approval_type", "task.send"},
                                                            {"target_type", "task"},
                                                            {"target_id", target},
                                                            {"material_kind", kind},
                                                            {"created_by", userId},
                                                            {"created_at", createdAt},
                                                            {"material_expires_at", expiresAt}});
    }

    // Adds a request and one step for each status in the list. The steps are inserted in list
    // order, so reading them back by id gives the statuses in that same order.
    void addRequest(const QString& requestId, const QString& status, const QStringList& stepStatuses)
    {
        insert(QStringLiteral("approval_request"), {{"tenant_id", tenantId}, {"request_id", requestId},
                                                    {"approval_type", "task.send"}, {"target_type", "task"},
                                                    {"status", status}});
        for (const QString& s : stepStatuses)
            insertRow(QStringLiteral("approval_step"), {{"request_id", requestId}, {"status", s}});
    }
};

TEST_F(TaskCancelTest, Refusals)
{
    // TW can be cancelled, so refusals on it come from the caller alone. TF and TX keep two
    // conflicts apart: a finished task answers state_conflict, a state the lifecycle rejects
    // answers task_cancel_state_conflict.
    sendTask("TW");
    sendTask("TF", {{"status", "F"}});
    sendTask("TX", {{"status", "X"}});  // a state the lifecycle does not cancel from
    addUser("carol");
    const AuthUser carol = caller(userId + 100, "carol");
    const AuthUser admin = caller(userId + 200, "root", "admin");
    struct Case {
        const char* name;
        AuthUser who;
        QJsonObject body;
        int status;
        const char* err;
    };
    // Carol has no part in TW and stops at the visibility check. Bob and the admin get past that
    // check and are refused for not being the sender, so the admin role gives no right to cancel.
    // A numeric taskId is malformed here; it is not turned into text.
    const Case cases[] = {
        {"numericId", alice, {{"taskId", 7}}, 400, "bad_task_cancel_request"},
        {"missingId", alice, {}, 400, "bad_task_cancel_request"},
        {"unknown", alice, {{"taskId", "NOPE"}}, 404, "not_found"},
        {"notVisible", carol, {{"taskId", "TW"}}, 403, "forbidden"},
        {"recipient", bob, {{"taskId", "TW"}}, 403, "only_sender_can_cancel"},
        {"admin", admin, {{"taskId", "TW"}}, 403, "only_sender_can_cancel"},
        {"finished", alice, {{"taskId", "TF"}}, 409, "state_conflict"},
        {"lifecycleConflict", alice, {{"taskId", "TX"}}, 409, "task_cancel_state_conflict"},
    };
    // Taken once for the whole table of cases: the comparison after the loop fails if any refusal
    // wrote something.
    const QString before = snapshot();
    for (const Case& c : cases) {
        const Answer a = cancel(c.who, c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.name;
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskCancelTest, CancelWithdrawsApprovalCapsAttachmentsAndCleansUp)
{
    // A running task with everything a cancel has to touch: an approval request still pending, a
    // storage reservation, and below it one file in each of the states W, R, E and F.
    const qint64 pk = sendTask("TC", {{"status", "R"}, {"approval_status", "pending"}, {"approval_request_id", "REQ1"},
                                      {"storage_reservation_id", "SR1"}});
    const qint64 w = addFile(pk, {{"status", "W"}});
    const qint64 r = addFile(pk, {{"status", "R"}});
    const qint64 e = addFile(pk, {{"status", "E"}});
    const qint64 f = addFile(pk, {{"status", "F"}});
    // One step of each kind: pending and waiting steps become skipped, while the step already
    // approved keeps its decision.
    addRequest("REQ1", "pending", {"pending", "waiting", "approved"});
    // Seven days in seconds. An attachment may live at most this long after its creation, so with
    // created_at 1000 the cap is 605800.
    const qint64 week = 604800;
    const qint64 open = addMaterial("attachment", 1000, QVariant());
    const qint64 longer = addMaterial("attachment", 1000, 1000 + week + 50);
    const qint64 shorter = addMaterial("attachment", 1000, 1000 + 60);
    const qint64 note = addMaterial("note", 1000, 1000 + week * 3);
    const qint64 foreign = addMaterial("attachment", 1000, QVariant(), "OTHER");
    // The reservation is tied to the task from both sides: the task row names SR1, and the
    // reservation's owner_key is the task id.
    addStorageReservation("SR1", {{"owner_key", "TC"}});
    const qint64 co = addContentObject();
    const qint64 ref = addContentReference(pk, "sender", "k1", {{"content_object_id", co}});
    const qint64 chunk = addArtifact(co, "chunk", "durable", {{"file_pk", w}, {"sole_retry_source", 1}});

    const Answer a = cancel(QStringLiteral("TC"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // The whole object is compared, so an extra key such as a clean-up error would fail too. The
    // count is of files, 4, and includes the finished one that keeps its status.
    EXPECT_EQ(a.body, (QJsonObject{{"taskId", "TC"}, {"status", "C"}, {"existing", false}, {"cleanupStatus", "done"},
                                   {"cleanupTaskCount", 4}}));

    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {pk}).toString(), QStringLiteral("C"));
    EXPECT_FALSE(value("SELECT cancelled_at FROM task WHERE id=?", {pk}).isNull());
    EXPECT_EQ(value("SELECT approval_status FROM task WHERE id=?", {pk}).toString(), QStringLiteral("canceled"));
    for (qint64 file : {w, r, e})
        EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {file}).toString(), QStringLiteral("C"));
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {f}).toString(), QStringLiteral("F"));
    EXPECT_EQ(value("SELECT status FROM approval_request WHERE request_id='REQ1'").toString(), QStringLiteral("canceled"));
    // The inner query puts the steps in id order before they are joined, so the text can be
    // compared with the order given to addRequest.
    EXPECT_EQ(value("SELECT group_concat(status, ',') FROM (SELECT status FROM approval_step WHERE "
                    "request_id='REQ1' ORDER BY id)")
                  .toString(),
              QStringLiteral("skipped,skipped,approved"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_event WHERE request_id='REQ1' AND event_type='canceled' AND "
                    "actor_user_id=? AND comment='task canceled'",
                    {userId}),
              1);
    // The cap only shortens. The open expiry becomes 1000 + 604800, and 605850 is cut to 605800,
    // but 1060 is already earlier and stays. The note keeps its three weeks because it is no
    // attachment, though its updated_at moves on. The material of the other target stays NULL.
    EXPECT_EQ(value("SELECT material_expires_at FROM approval_material WHERE id=?", {open}).toLongLong(), 1000 + week);
    EXPECT_EQ(value("SELECT material_expires_at FROM approval_material WHERE id=?", {longer}).toLongLong(), 1000 + week);
    EXPECT_EQ(value("SELECT material_expires_at FROM approval_material WHERE id=?", {shorter}).toLongLong(), 1060);
    EXPECT_EQ(value("SELECT material_expires_at FROM approval_material WHERE id=?", {note}).toLongLong(), 1000 + 3 * week);
    EXPECT_GT(value("SELECT updated_at FROM approval_material WHERE id=?", {note}).toLongLong(), 1000);
    EXPECT_TRUE(value("SELECT material_expires_at FROM approval_material WHERE id=?", {foreign}).isNull());

    // The clean-up: reservation released, references off, artifacts reclaimable, one event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id='SR1' AND state='active'"), 0);
    EXPECT_EQ(value("SELECT active FROM content_reference WHERE id=?", {ref}).toInt(), 0);
    // Joined with ||, which yields NULL as soon as one part is NULL, so a missing value fails the
    // comparison as well.
    EXPECT_EQ(value("SELECT state || '|' || manifest_state || '|' || sole_retry_source FROM content_artifact WHERE id=?",
                    {chunk})
                  .toString(),
              QStringLiteral("reclaimable|abandoned|0"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {pk}), 1);

    // Again: already cancelled, the clean-up repeats, the event stays single.
    const Answer again = cancel(QStringLiteral("TC"));
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(again.body.value("existing").toBool());
    EXPECT_EQ(again.body.value("cleanupTaskCount").toInt(), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {pk}), 1);
    // Counts events of any type, so the second cancel may not add another approval event under a
    // different name either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_event WHERE request_id='REQ1'"), 1);
}

TEST_F(TaskCancelTest, RepeatedCancelRepairsAStillPendingRequest)
{
    // A task already cancelled whose approval was left behind: the request is pending and its step
    // waiting. The cancel reports existing, yet still closes the request, the step and the task's
    // approval_status, and writes the one event that was missing.
    const qint64 pk = sendTask("TC", {{"status", "C"}, {"cancelled_at", 1500}, {"approval_status", "awaiting_files"},
                                      {"approval_request_id", "REQ2"}});
    addRequest("REQ2", "pending", {"waiting"});
    const Answer a = cancel(QStringLiteral("TC"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_TRUE(a.body.value("existing").toBool());
    EXPECT_EQ(a.body.value("cleanupTaskCount").toInt(), 0);  // a task without files
    EXPECT_EQ(value("SELECT status FROM approval_request WHERE request_id='REQ2'").toString(), QStringLiteral("canceled"));
    EXPECT_EQ(value("SELECT status FROM approval_step WHERE request_id='REQ2'").toString(), QStringLiteral("skipped"));
    EXPECT_EQ(value("SELECT approval_status FROM task WHERE id=?", {pk}).toString(), QStringLiteral("canceled"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_event WHERE request_id='REQ2'"), 1);
}

TEST_F(TaskCancelTest, FailureInsideTheTransactionUndoesEverything)
{
    const qint64 pk = sendTask("TC", {{"approval_status", "pending"}, {"approval_request_id", "REQ3"}});
    addFile(pk);
    addRequest("REQ3", "pending", {"pending"});
    addMaterial("attachment", 1000, QVariant());
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open. The rows
    // written before it therefore disappear only if the service rolls the transaction back, which
    // the snapshot comparison checks.
    ASSERT_EQ(exec("CREATE TRIGGER fail_event BEFORE INSERT ON approval_event BEGIN SELECT RAISE(ABORT, 'disk says no'); END"),
              QString());
    const QString before = snapshot();
    const Answer a = cancel(QStringLiteral("TC"));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.err.startsWith(QStringLiteral("approval_cancel_event_failed:"))) << a.err.toStdString();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(value("SELECT status FROM approval_request WHERE request_id='REQ3'").toString(), QStringLiteral("pending"));
    EXPECT_TRUE(value("SELECT material_expires_at FROM approval_material").isNull());

    // The same task is cancelled again with the fault moved to the material update. The first
    // snapshot still serves, as neither attempt may leave a trace, and the different code shows
    // which step failed.
    exec("DROP TRIGGER fail_event");
    exec("CREATE TRIGGER fail_material BEFORE UPDATE ON approval_material BEGIN SELECT RAISE(ABORT, 'no'); END");
    const Answer b = cancel(QStringLiteral("TC"));
    EXPECT_EQ(b.status, 500);
    EXPECT_TRUE(b.err.startsWith(QStringLiteral("task_cancel_approval_material_cleanup_failed:"))) << b.err.toStdString();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TaskCancelTest, FailedCleanUpStillAnswersTheCancel)
{
    const qint64 pk = sendTask("TC", {{"storage_reservation_id", "SR9"}});
    addStorageReservation("SR9", {{"owner_key", "TC"}});
    // The lifecycle releases the reservation itself (reason "user_cancel"); a trigger keeps it active so that the
    // clean-up's own release runs, and fails.
    exec("CREATE TRIGGER fail_release BEFORE UPDATE ON storage_reservation WHEN NEW.release_reason='task_cancelled' "
         "BEGIN SELECT RAISE(ABORT, 'volume gone'); END");
    // The inner UPDATE leaves release_reason at user_cancel. It does not set the trigger off
    // again, because SQLite triggers do not fire themselves unless recursive_triggers is on, and
    // it does not meet the condition of fail_release.
    exec("CREATE TRIGGER keep_active AFTER UPDATE ON storage_reservation WHEN NEW.release_reason='user_cancel' "
         "BEGIN UPDATE storage_reservation SET state='active' WHERE id=NEW.id; END");
    const Answer a = cancel(QStringLiteral("TC"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // The cancel is already in force when the clean-up runs, so a clean-up failure is reported
    // inside a 200 answer. The error text puts the clean-up's code before the storage error, and
    // the file count is left out.
    EXPECT_EQ(a.body.value("cleanupStatus").toString(), QStringLiteral("failed"));
    EXPECT_TRUE(a.body.value("cleanupError").toString().startsWith(
        QStringLiteral("cancel_cleanup_reservation_release_failed:storage_reservation_release_failed:")))
        << a.body.value("cleanupError").toString().toStdString();
    EXPECT_FALSE(a.body.contains("cleanupTaskCount"));
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {pk}).toString(), QStringLiteral("C"));
}

TEST_F(TaskCancelTest, WorkerStepSelectsOnlyOldCancelledTasksThatStillHoldStorage)
{
    // The one-hour boundary is read on the database clock; a second that ticks during the pass makes the round
    // inconclusive, so it is repeated.
    for (int round = 0; round < 3; ++round) {
        // Events and references of an earlier round would be counted again below, so a repeated
        // round starts from emptied tables.
        exec("DELETE FROM task_event");
        exec("DELETE FROM content_reference");
        exec("DELETE FROM task_recipient");
        exec("DELETE FROM task");
        const qint64 now = dbNow();
        // The limit is strict: an age of exactly 3600 seconds is not yet old enough, 3601 is. BARE
        // is old enough but has just a "share" reference, which does not count as held storage,
        // and LIVE is not cancelled.
        const qint64 exact = sendTask("EXACT", {{"status", "C"}, {"cancelled_at", now - 3600}});
        const qint64 older = sendTask("OLDER", {{"status", "C"}, {"cancelled_at", now - 3601}});
        const qint64 bare = sendTask("BARE", {{"status", "C"}, {"cancelled_at", now - 9000}});
        const qint64 live = sendTask("LIVE", {{"status", "W"}});
        for (qint64 pk : {exact, older, bare, live})
            addContentReference(pk, pk == bare ? "share" : "sender", QStringLiteral("k%1").arg(pk));
        addFile(older);
        addFile(older);

        VyrnTaskService service(cfg, conn());
        QString err;
        const int sum = service.processCancelledTaskCleanup(&err);
        // Had the clock moved on by one second, EXACT would be 3601 seconds old and rightly
        // selected, and the expected numbers would not hold.
        if (dbNow() != now)
            continue;
        // The sum is the number of files of the tasks handled: the two files of OLDER. Its
        // reference is the one of four that is switched off, leaving three active.
        EXPECT_EQ(sum, 2) << err.toStdString();
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE event_type='cleanup.requested'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE event_type='cleanup.requested' AND task_pk=?", {older}), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE active=1"), 3);
        return;
    }
    FAIL() << "the database clock kept moving during the pass";
}

TEST_F(TaskCancelTest, WorkerStepHandlesTheHundredLowestAndStopsAtTheFirstFailure)
{
    std::vector<qint64> tasks;
    for (int i = 0; i < 103; ++i) {
        // Zero-padded, C000 to C102. Each task has its own reservation and one file, so the
        // returned sum equals the number of tasks handled.
        const QString id = QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0'));
        tasks.push_back(sendTask(id, {{"status", "C"}, {"cancelled_at", 1000}, {"storage_reservation_id", "SR-" + id}}, {}));
        addStorageReservation("SR-" + id, {{"owner_key", id}});
        addFile(tasks.back());
    }
    VyrnTaskService service(cfg, conn());
    QString err;
    EXPECT_EQ(service.processCancelledTaskCleanup(&err), 100) << err.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE state='active'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE state='active' AND reservation_id IN "
                    "('SR-C100','SR-C101','SR-C102')"),
              3);

    // The first of the remaining three fails: the pass ends there and leaves the two after it alone.
    exec("CREATE TRIGGER fail_one BEFORE UPDATE ON storage_reservation WHEN OLD.reservation_id='SR-C100' "
         "BEGIN SELECT RAISE(ABORT, 'volume gone'); END");
    // The hundred tasks handled before no longer hold storage and are not selected again;
    // otherwise they would fill this pass and it would return 100. The result is -1, not a partial
    // sum.
    EXPECT_EQ(service.processCancelledTaskCleanup(&err), -1);
    EXPECT_TRUE(err.startsWith(QStringLiteral("cancel_cleanup_reservation_release_failed:"))) << err.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE state='active'"), 3);
}

}  // namespace
