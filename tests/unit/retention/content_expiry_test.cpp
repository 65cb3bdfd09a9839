// The content lifecycle expiry pass on fixture rows: the set-based moves of leases, references and artifacts, the
// three expiry reasons of send tasks with what each does to files, approvals, events and reservations, a second
// pass, the wrap-around cursor, the busy retry, and the file cache predicate of the download routes.
#include "lifecycle_fixture.h"

#include "task/vyrn_download_preparation.h"

#include <QDateTime>

// Places rows just before, at and after the moment they run out, runs the expiry pass and compares
// the tables with expected text. Helpers join columns with '|' so that one string covers state,
// reason and time together. The passes use a settable clock that starts at kNow, which the
// expected strings spell out as 1800000000. Rows must be in place before expiryPass() is called,
// and a case that has to tell two passes apart moves the clock between them. The retry, file cache
// and query plan cases call their functions directly instead of going through a plain pass.
class ContentExpiry : public LifecycleTest
{
  protected:
    // A task stuck in upload: one unfinished file whose last chunk came `idleDays` ago.
    qint64 stalledUpload(int idleDays, int windowDays, const QVariantMap& task = {})
    {
        // The window is written on the task as well as on its file, so both rows agree on how long
        // an idle upload may last. Extra task columns, such as a reservation id or an approval
        // status, come in through `task`.
        const qint64 t = addTask(merged({{"incomplete_upload_days", windowDays}}, task));
        // With idleDays 2 and windowDays 1 the last chunk lies a day beyond the window; with 2 and
        // 3 there is still a day to spare.
        addFile(t, {{"incomplete_upload_days", windowDays}, {"last_chunk_activity_at", kNow - idleDays * kDay}});
        return t;
    }
    QString taskState(qint64 t)
    {
        // In SQL a NULL operand makes the whole `||` result NULL, so the nullable columns are
        // coalesced. An untouched task without approval therefore reads "W||" and not an empty
        // value.
        return scalar("SELECT status || '|' || COALESCE(error_code,'') || '|' || COALESCE(approval_status,'') FROM "
                      "task WHERE id=?",
                      {t})
            .toString();
    }
    QStringList events(qint64 t)
    {
        // Ordering by id gives the events in the order they were written, and an empty list means
        // that the task was never expired. Created_at is part of the text so that an event also
        // proves which pass wrote it.
        return column("SELECT actor_type || '|' || from_state || '>' || to_state || '|' || reason_code || '|' || "
                      "created_at FROM task_event WHERE task_pk=? AND event_type='task.retention_expired' ORDER BY id",
                      {t});
    }
};

TEST_F(ContentExpiry, BulkStatementsMoveOnlyWhatRanOut)
{
    const qint64 o = addObject();
    // An expiry equal to the clock already counts as run out: this lease goes at kNow, while the
    // next one, 60 seconds later, stays active.
    const qint64 staleLease = addLease(o, QVariant(), kNow);
    const qint64 liveLease = addLease(o, QVariant(), kNow + 60);
    // Its expiry is long past, but it has left the active state. It must keep "released" and its
    // empty reason, which shows that the statement picks leases by state and not by time alone.
    const qint64 released = addLease(o, QVariant(), kNow - 100, "job:x", "download", "released");
    const qint64 expiredRef = addReference(o, "receiver", true, kNow - 1);
    // A reason recorded earlier must survive the expiry: active drops to 0, but "earlier" is not
    // replaced by "retention_expired".
    const qint64 reasonKept = addReference(o, "sender", true, kNow - 1, {{"revoke_reason", "earlier"}});
    // A reference without an expiry never runs out by time, so NULL must not compare as past.
    const qint64 openRef = addReference(o, "receiver", true, QVariant());

    // Approval attachments: one free to go, one under a legal hold however old.
    const auto attachment = [&](int legalHold, qint64* object, qint64* artifact, qint64* reference) {
        *object = addObject();
        // The material id is also the key of the approval reference below, and that is the tie
        // between the two rows. The counter keeps it different for the two calls.
        const QString material = QStringLiteral("AM%1").arg(++seq);
        insert("approval_material", {{"corp_id", "C1"},
                                     {"tenant_id", tenant1},
                                     {"material_id", material},
                                     {"approval_type", "send"},
                                     {"target_type", "task"},
                                     {"target_id", "T"},
                                     {"material_kind", "attachment"},
                                     {"created_by", adminId},
                                     {"created_at", 1},
                                     {"updated_at", 1},
                                     {"content_object_id", *object},
                                     {"material_expires_at", kNow - 1000 * kDay},
                                     {"legal_hold", legalHold}});
        *reference = addReference(*object, "approval", true, QVariant(), {{"reference_key", material}});
        *artifact = addArtifact(*object, "approval_attachment");
    };
    // The lambda fills these through pointers, because each call yields three ids that are checked
    // later.
    qint64 freeObject, freeArtifact, freeRef, heldObject, heldArtifact, heldRef;
    attachment(0, &freeObject, &freeArtifact, &freeRef);
    attachment(1, &heldObject, &heldArtifact, &heldRef);

    // File artifacts: kept only by an archive reference, or by a live sender reference as well.
    const qint64 archived = addObject();
    // With no sender or receiver left, an archive reference alone does not hold a final artifact,
    // so this one becomes reclaimable.
    addReference(archived, "archive", true, QVariant());
    const qint64 archivedFinal = addArtifact(archived, "final");
    const qint64 sent = addObject();
    addReference(sent, "archive", true, QVariant());
    // The sender reference has a day left, which is enough to keep the final artifact durable next
    // to the archive reference.
    addReference(sent, "sender", true, kNow + kDay);
    const qint64 sentFinal = addArtifact(sent, "final");
    // Derived copies: references never keep them, a live lease does (object-wide or on the artifact).
    const qint64 previewed = addObject();
    addReference(previewed, "sender", true, QVariant());
    // Both previews belong to the same object and share its open sender reference. They differ
    // only in the lease on the second, so the lease alone decides which one stays.
    const qint64 loosePreview = addArtifact(previewed, "preview");
    const qint64 leasedPreview = addArtifact(previewed, "preview");
    addLease(previewed, leasedPreview, kNow + 60);
    // An artifact already deleted must not go back to reclaimable, nor have its version stepped.
    const qint64 deletedPlain = addArtifact(previewed, "plain", "deleted");

    // A single pass has to revoke freeRef and also make freeArtifact reclaimable. That fits the
    // order of the bulk statements, in which leases and references come first and artifacts last.
    expiryPass();

    // Each row names a table, an id, an SQL expression and its expected text. Artifacts start at
    // version 3, as the untouched ones still show, so "reclaimable|4" means exactly one step.
    const struct {
        const char* table;
        qint64 id;
        const char* columns;
        const char* expected;
    } rows[] = {
        {"processing_lease", staleLease, "state||'|'||released_at||'|'||release_reason",
         "expired|1800000000|lease_expired"},
        {"processing_lease", liveLease, "state", "active"},
        {"processing_lease", released, "state||'|'||COALESCE(release_reason,'-')", "released|-"},
        {"content_reference", expiredRef, "active||'|'||revoked_at||'|'||revoke_reason",
         "0|1800000000|retention_expired"},
        {"content_reference", reasonKept, "active||'|'||revoke_reason", "0|earlier"},
        {"content_reference", openRef, "active", "1"},
        {"content_reference", freeRef, "active||'|'||revoke_reason", "0|approval_material_expired"},
        {"content_reference", heldRef, "active||'|'||COALESCE(revoke_reason,'-')", "1|-"},
        {"content_artifact", freeArtifact, "state||'|'||version", "reclaimable|4"},
        {"content_artifact", heldArtifact, "state||'|'||version", "durable|3"},
        {"content_artifact", archivedFinal, "state||'|'||version", "reclaimable|4"},
        {"content_artifact", sentFinal, "state", "durable"},
        {"content_artifact", loosePreview, "state||'|'||version", "reclaimable|4"},
        {"content_artifact", leasedPreview, "state", "durable"},
        {"content_artifact", deletedPlain, "state||'|'||version", "deleted|3"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(field(r.table, r.id, r.columns), QLatin1String(r.expected)) << r.table << " " << r.id;

    // A second pass moves nothing that already moved (no second version step).
    VyrnRetentionService::setClockForTesting(kNow + 10);
    expiryPass();
    EXPECT_EQ(field("content_artifact", archivedFinal, "version"), QStringLiteral("4"));
    // The clock stood at kNow + 10 for the second pass, so a lease expired twice would show
    // 1800000010 here.
    EXPECT_EQ(field("processing_lease", staleLease, "released_at"), QStringLiteral("1800000000"));
}

TEST_F(ContentExpiry, StalledUploadsAreCancelledWithTheirReservation)
{
    const qint64 stale = stalledUpload(2, 1, {{"storage_reservation_id", "R1"}});
    // The reservation itself would run for another day. Its release can therefore be put down to
    // the cancelled task that names R1, not to its own expiry.
    insert("storage_reservation", {{"reservation_id", "R1"},
                                   {"corp_id", "C1"},
                                   {"tenant_id", tenant1},
                                   {"operation_type", "upload"},
                                   {"owner_type", "task"},
                                   {"owner_key", "T"},
                                   {"idempotency_key", "k"},
                                   {"volume_key", "v"},
                                   {"volume_role", "data"},
                                   {"reserved_bytes", 5000},
                                   {"reserved_inodes", 2},
                                   {"state", "active"},
                                   {"created_at", 1},
                                   {"updated_at", 1},
                                   {"expires_at", kNow + kDay}});
    // Idle for two days with a window of three: the same idle time as the stale task, so only the
    // window makes the difference.
    const qint64 withinWindow = stalledUpload(2, 3);
    // One file has been idle for five days, the other got a chunk a minute ago. Recent activity on
    // one unfinished file keeps the whole task, so the idle file must not decide alone.
    const qint64 oneActive = addTask();
    addFile(oneActive, {{"last_chunk_activity_at", kNow - 5 * kDay}});
    addFile(oneActive, {{"last_chunk_activity_at", kNow - 60}});
    // An unfinished file with no chunk activity falls back to its update time.
    const qint64 fallback = addTask();
    addFile(fallback, {{"updated_at", kNow - 2 * kDay}});

    expiryPass();

    EXPECT_EQ(taskState(stale), QStringLiteral("C|upload_retention_expired|"));
    // A cancelled task gets cancelled_at and leaves finished_at empty. field() shows a NULL column
    // as the text "NULL".
    EXPECT_EQ(field("task", stale, "cancelled_at"), QString::number(kNow));
    EXPECT_EQ(field("task", stale, "finished_at"), QStringLiteral("NULL"));
    EXPECT_EQ(column("SELECT status || '|' || error_code FROM task_file WHERE task_pk=?", {stale}),
              QStringList{"C|upload_retention_expired"});
    EXPECT_EQ(events(stale), QStringList{"system|W>C|upload_retention_expired|1800000000"});
    // Releasing must also bring the reserved amounts down, here from 5000 bytes and 2 inodes to 0,
    // and not merely change the state.
    EXPECT_EQ(scalar("SELECT state || '|' || reserved_bytes || '|' || reserved_inodes || '|' || release_reason || '|' "
                     "|| released_at FROM storage_reservation WHERE reservation_id='R1'")
                  .toString(),
              QStringLiteral("released|0|0|upload_retention_expired|1800000000"));
    EXPECT_EQ(taskState(fallback), QStringLiteral("C|upload_retention_expired|"));
    // Tasks that stay must also leave no event behind, since an event without a state change would
    // misreport an expiry.
    for (const qint64 t : {withinWindow, oneActive}) {
        EXPECT_EQ(taskState(t), QStringLiteral("W||")) << t;
        EXPECT_TRUE(events(t).isEmpty()) << t;
    }
}

TEST_F(ContentExpiry, ExpiredApprovalsCancelRequestStepsAndTheTaskDespiteALease)
{
    const auto request = [&](const QString& id) {
        insert("approval_request", {{"corp_id", "C1"},
                                    {"tenant_id", tenant1},
                                    {"request_id", id},
                                    {"approval_type", "send"},
                                    {"target_type", "task"},
                                    {"target_id", "T"},
                                    {"status", "pending"},
                                    {"created_at", 1},
                                    {"updated_at", 1}});
        // Two open steps and one already decided: the cancellation has to reach the first two and
        // leave the decision of the third as it was.
        for (const char* status : {"pending", "waiting", "approved"})
            insert("approval_step", {{"request_id", id}, {"status", QString::fromLatin1(status)}});
    };
    request("AR1");
    // The approval ran out one second ago. The request id links the task to AR1, through which the
    // request and its steps are found.
    const qint64 pending = addTask({{"stage", "A"},
                                    {"approval_status", "pending"},
                                    {"approval_expires_at", kNow - 1},
                                    {"approval_request_id", "AR1"}});
    const qint64 o = addObject();
    addFile(pending, {{"status", "F"}, {"chunk_fin_cnt", 2}, {"content_object_id", o}});
    // The lease on the task's content runs for another ten minutes. It does not hold back an
    // expired approval, in contrast to the stalled upload further down.
    addLease(o, QVariant(), kNow + 600);
    // Not yet expired, and the same but with content under a live lease and no expired approval: both stay.
    const qint64 notYet = addTask({{"stage", "A"}, {"approval_status", "pending"}, {"approval_expires_at", kNow + 1}});
    // The first file has been idle for three days against a window of one, so the upload would be
    // due. The live lease on the content of the second, finished file is what keeps the task.
    const qint64 leased = stalledUpload(3, 1);
    const qint64 lo = addObject();
    addFile(leased, {{"status", "F"}, {"chunk_fin_cnt", 2}, {"content_object_id", lo}});
    addLease(lo, QVariant(), kNow + 600);
    // Awaiting its files with a stalled upload: the approval reason whatever its expiry says.
    const qint64 awaiting =
        stalledUpload(2, 1, {{"approval_status", "awaiting_files"}, {"approval_expires_at", kNow + 30 * kDay}});

    expiryPass();

    EXPECT_EQ(taskState(pending), QStringLiteral("C|pending_approval_retention_expired|canceled"));
    // The finished file keeps its status F although the task is cancelled, so only the task tells
    // that it will not be sent.
    EXPECT_EQ(column("SELECT status FROM task_file WHERE task_pk=?", {pending}), QStringList{"F"});
    EXPECT_EQ(scalar("SELECT status || '|' || updated_at FROM approval_request WHERE request_id='AR1'").toString(),
              QStringLiteral("canceled|1800000000"));
    // A '-' stands for NULL. Ordering by id returns the steps as inserted: pending and waiting are
    // closed with time and reason, approved still has neither.
    EXPECT_EQ(column("SELECT status || '|' || COALESCE(decided_at,'-') || '|' || COALESCE(comment,'-') FROM "
                     "approval_step WHERE request_id='AR1' ORDER BY id"),
              (QStringList{"canceled|1800000000|pending_approval_retention_expired",
                           "canceled|1800000000|pending_approval_retention_expired", "approved|-|-"}));
    // Its approval had 30 days left, so the stalled upload made it due. The reason is still the
    // approval's, and the approval is closed as well.
    EXPECT_EQ(taskState(awaiting), QStringLiteral("C|pending_approval_retention_expired|canceled"));
    EXPECT_EQ(taskState(notYet), QStringLiteral("W||pending"));
    EXPECT_EQ(taskState(leased), QStringLiteral("W||"));
}

TEST_F(ContentExpiry, StorageWaitEndsInErrorAndIsRevisitedWithoutSecondEvent)
{
    // Two limits have passed here, the approval's by one second and the storage wait's by five.
    // The result has to follow the storage wait: the task ends in E, not C, and its approval stays
    // pending.
    const qint64 blocked = addTask({{"stage", "X"},
                                    {"approval_status", "pending"},
                                    {"approval_expires_at", kNow - 1},
                                    {"storage_block_code", "storage_capacity_wait"},
                                    {"storage_wait_deadline_at", kNow - 5}});
    addFile(blocked, {{"status", "F"}, {"chunk_fin_cnt", 2}});
    // This file had a chunk at this very moment, so idleness cannot be the cause of what happens
    // to it.
    addFile(blocked, {{"status", "R"}, {"chunk_fin_cnt", 1}, {"last_chunk_activity_at", kNow}});
    // A failed task whose failed file has been idle past its window is cancelled.
    const qint64 failed = addTask({{"stage", "X"}, {"status", "E"}});
    // The window comes from the fixture's default, and two idle days exceed it.
    addFile(failed, {{"status", "E"}, {"last_chunk_activity_at", kNow - 2 * kDay}});

    expiryPass();

    EXPECT_EQ(taskState(blocked), QStringLiteral("E|storage_wait_expired|pending"));
    // An error end sets finished_at and leaves cancelled_at empty, the reverse of a cancellation.
    EXPECT_EQ(field("task", blocked, "finished_at"), QString::number(kNow));
    EXPECT_EQ(field("task", blocked, "cancelled_at"), QStringLiteral("NULL"));
    // Only the unfinished file takes the error; the one in F keeps its status and has no error
    // code.
    EXPECT_EQ(
        column("SELECT status || '|' || COALESCE(error_code,'') FROM task_file WHERE task_pk=? ORDER BY id", {blocked}),
        (QStringList{"F|", "E|storage_wait_expired"}));
    EXPECT_EQ(events(blocked), QStringList{"system|W>E|storage_wait_expired|1800000000"});
    EXPECT_EQ(taskState(failed), QStringLiteral("C|upload_retention_expired|"));
    EXPECT_EQ(events(failed), QStringList{"system|E>C|upload_retention_expired|1800000000"});

    // The next pass touches the task in E again and changes nothing else.
    VyrnRetentionService::setClockForTesting(kNow + 100);
    expiryPass();
    // The later updated_at proves that the second pass really visited the task. Without it, the
    // unchanged finished_at and the single event could also mean that the task was skipped.
    EXPECT_EQ(field("task", blocked, "updated_at"), QString::number(kNow + 100));
    EXPECT_EQ(taskState(blocked), QStringLiteral("E|storage_wait_expired|pending"));
    EXPECT_EQ(field("task", blocked, "finished_at"), QString::number(kNow));
    EXPECT_EQ(events(blocked).size(), 1);
    EXPECT_EQ(events(failed).size(), 1);
    // A task in C is no longer a candidate, so its updated_at stays at the time of the first pass.
    EXPECT_EQ(field("task", failed, "updated_at"), QString::number(kNow));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_event").toInt(), 2);
}

TEST_F(ContentExpiry, ReleasesTheContentOfEveryExpiredTask)
{
    const qint64 t = stalledUpload(2, 1);
    const qint64 o = addObject();
    // Content is linked to the file after the fact, because stalledUpload() creates the file
    // without an object.
    run("UPDATE task_file SET content_object_id=? WHERE task_pk=?", {o, t});
    const qint64 chunk =
        addArtifact(o, "chunk", "durable", {{"file_pk", scalar("SELECT id FROM task_file WHERE task_pk=?", {t})}});
    // The reference has no expiry, so the bulk statement cannot revoke it by time. It can only end
    // through its task, which it names in task_pk.
    const qint64 sender = addReference(o, "sender", true, QVariant(), {{"task_pk", t}});

    expiryPass();

    EXPECT_EQ(field("content_artifact", chunk, "state"), QStringLiteral("reclaimable"));
    EXPECT_EQ(field("content_reference", sender, "active"), QStringLiteral("0"));
}

// A release that fails leaves its task as it was, and the tasks before and after it in the same commit group are
// expired all the same; when the cursor comes round, the failed task is expired and released together.
TEST_F(ContentExpiry, AFailedReleaseIsRetriedWithItsTask)
{
    QList<qint64> tasks;
    QList<qint64> senders;
    // Three equal tasks, of which the middle one will fail. That shows both that the work before
    // it is kept and that the work after it still goes on.
    for (int i = 0; i < 3; ++i) {
        const qint64 t = stalledUpload(2, 1);
        const qint64 o = addObject();
        run("UPDATE task_file SET content_object_id=? WHERE task_pk=?", {o, t});
        tasks << t;
        senders << addReference(o, "sender", true, QVariant(), {{"task_pk", t}});
    }
    // The trigger aborts any change of `active` on the middle task's reference, so its release
    // fails while the others go through. The id is put into the text because SQLite allows no
    // bound parameters inside a trigger.
    run(QStringLiteral("CREATE TRIGGER refuse_revoke BEFORE UPDATE OF active ON content_reference WHEN "
                       "OLD.task_pk=%1 BEGIN SELECT RAISE(ABORT, 'revoke refused'); END")
            .arg(tasks.at(1)));

    QString err;
    // A failed release does not fail the pass, which still returns true.
    EXPECT_TRUE(expiryPass(&err)) << err.toStdString();
    for (const int i : {0, 2}) {
        EXPECT_EQ(taskState(tasks.at(i)), QStringLiteral("C|upload_retention_expired|"));
        EXPECT_EQ(field("content_reference", senders.at(i), "active"), QStringLiteral("0"));
        EXPECT_EQ(events(tasks.at(i)).size(), 1);
    }
    // Nothing of the middle task may remain half done: status, event, file error codes and
    // reference all read as before the pass. A task in C with a live reference would no longer be
    // a candidate for expiry, and its content would stay held.
    EXPECT_EQ(taskState(tasks.at(1)), QStringLiteral("W||"));
    EXPECT_TRUE(events(tasks.at(1)).isEmpty());
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND error_code IS NOT NULL", {tasks.at(1)}).toInt(), 0);
    EXPECT_EQ(field("content_reference", senders.at(1), "active"), QStringLiteral("1"));
    // The pass left no transaction open on its connection.
    EXPECT_TRUE(db().transaction());
    db().rollback();

    run("DROP TRIGGER refuse_revoke");
    // The first pass ran out of candidates, so this one reaches the middle task again. The single
    // event on each task shows that the outer two are not expired twice.
    expiryPass();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(taskState(tasks.at(i)), QStringLiteral("C|upload_retention_expired|"));
        EXPECT_EQ(field("content_reference", senders.at(i), "active"), QStringLiteral("0"));
        EXPECT_EQ(events(tasks.at(i)).size(), 1);
    }
}

TEST_F(ContentExpiry, CursorWalksBatchesAndWraps)
{
    // Reads as "last task id/number of wraps" and comes back empty as long as the job has no
    // cursor row.
    const auto cursor = [&] {
        return scalar("SELECT task_pk || '/' || wrapped_count FROM maintenance_scan_cursor "
                      "WHERE job_key='content_lifecycle_expired_tasks'")
            .toString();
    };
    // With no tasks at all, the pass still creates the cursor row, and starting at 0 does not
    // count as a wrap.
    expiryPass();
    EXPECT_EQ(cursor(), QStringLiteral("0/0"));

    // No task lies beyond 42, so the pass finds nothing, puts the cursor back to 0 and counts one
    // wrap.
    run("UPDATE maintenance_scan_cursor SET task_pk=42");
    expiryPass();
    EXPECT_EQ(cursor(), QStringLiteral("0/1"));

    // 1500 candidates in the error state, revisited on every pass (storage wait).
    ASSERT_TRUE(db().transaction());
    QList<qint64> ids;
    for (int i = 0; i < 1500; ++i)
        ids << addTask({{"status", "E"}, {"storage_block_code", "b"}, {"storage_wait_deadline_at", kNow - 1}});
    ASSERT_TRUE(db().commit());

    VyrnRetentionService::setClockForTesting(kNow + 1);
    expiryPass();
    // A pass takes at most 1000 tasks, so the cursor stops at the thousandth, index 999. The wrap
    // count remains 1 from the step before.
    EXPECT_EQ(cursor(), QStringLiteral("%1/1").arg(ids.at(999)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task WHERE updated_at=?", {kNow + 1}).toInt(), 1000);
    EXPECT_EQ(field("task", ids.at(999), "updated_at"), QString::number(kNow + 1));
    // The first task outside the batch keeps the updated_at that the fixture gave it. This 1000 is
    // a time, not the size of the batch.
    EXPECT_EQ(field("task", ids.at(1000), "updated_at"), QStringLiteral("1000"));

    // The next pass takes the other 500 first, then fills its batch from the start.
    VyrnRetentionService::setClockForTesting(kNow + 2);
    expiryPass();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task WHERE updated_at=? AND id>?", {kNow + 2, ids.at(999)}).toInt(), 500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task WHERE updated_at=? AND id<=?", {kNow + 2, ids.at(999)}).toInt(), 500);
    // After indexes 1000 to 1499 the batch still has room for 500, so it goes on with 0 to 499 and
    // the cursor ends at index 499. Starting over within a pass leaves the wrap count at 1.
    EXPECT_EQ(cursor(), QStringLiteral("%1/1").arg(ids.at(499)));
}

TEST_F(ContentExpiry, AFailingStatementStopsThePassAndKeepsWhatRan)
{
    const qint64 o = addObject();
    const qint64 stale = addLease(o, QVariant(), kNow - 1);
    // The lease and reference statements do not need this table, so the pass gets past them before
    // it fails.
    run("DROP TABLE approval_material");
    QString err;
    EXPECT_FALSE(expiryPass(&err));
    // The 2 is the position of the failing statement counted from zero, the one after leases and
    // references. The index test below lists the statements in the same order.
    EXPECT_TRUE(err.startsWith(QLatin1String("content_lifecycle_prepare_failed:2:"))) << err.toStdString();
    // Work done before the failure is not rolled back. The empty cursor table on the next line
    // shows that the walk over the tasks never began.
    EXPECT_EQ(field("processing_lease", stale, "state"), QStringLiteral("expired"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM maintenance_scan_cursor").toInt(), 0);
}

TEST_F(ContentExpiry, RetryWaitsOutBusyErrorsOnly)
{
    struct Case {
        const char* name;
        QStringList failures;  // the attempts' errors in order; past the list an attempt runs the pass
        bool ok;
        QList<int> sleeps;
        const char* err;
    };
    // The wait grows by 50 ms with each try. Four busy errors cost 50, 100, 150 and 200 ms, then
    // the fifth attempt succeeds. The last case lists seven errors, more than the limit of six
    // attempts, so it ends in failure after five waits.
    const Case cases[] = {
        {"busy four times",
         {"database is locked", "x: Database table is locked", "SQLITE_BUSY", "database is locked"},
         true,
         {50, 100, 150, 200},
         ""},
        {"other error",
         {"content_lifecycle_task_classify_failed:disk I/O error"},
         false,
         {},
         "content_lifecycle_task_classify_failed:disk I/O error"},
        {"busy for ever",
         {"database is locked", "database is locked", "database is locked", "database is locked", "database is locked",
          "database is locked", "database is locked"},
         false,
         {50, 100, 150, 200, 250},
         "database is locked"},
    };
    for (const Case& c : cases) {
        int attempts = 0;
        QList<int> sleeps;
        // Both hooks refer to locals of this round, so they are set anew for each case. The second
        // one records the waits instead of sleeping.
        VyrnRetentionService::setContentLifecycleExpiryRetryForTesting(
            [&](int attempt, QString* err) {
                attempts = attempt;
                // Attempts count from 1, so attempt 1 takes the error at index 0, and the first
                // attempt past the list reports none.
                if (attempt > c.failures.size())
                    return true;
                *err = c.failures.at(attempt - 1);
                return false;
            },
            [&](int ms) { sleeps << ms; });
        // Starts with text so that a success has to clear it, including what the earlier busy
        // attempts wrote.
        QString err = QStringLiteral("stale");
        EXPECT_EQ(service().runContentLifecycleExpiryWithRetry(db(), &err), c.ok) << c.name;
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_LE(attempts, 6) << c.name;
    }
}

TEST_F(ContentExpiry, FileCacheExpiry)
{
    // The predicate is given no time and goes by the system clock, so these rows are set around
    // the real time and not around kNow.
    const qint64 wallNow = QDateTime::currentSecsSinceEpoch();
    const qint64 t = addTask({{"status", "F"}});
    // Due at the second just read: the limit itself already counts as expired, and the clock can
    // only have moved on by the time of the call.
    const qint64 dueNow = addFile(t, {{"expires_at", wallNow}});
    const qint64 later = addFile(t, {{"expires_at", wallNow + 3600}});
    const qint64 noExpiry = addFile(t);
    // This file has no expiry of its own; the event inserted below is the only sign that its
    // cached copy is gone.
    const qint64 byEvent = addFile(t);
    insert("task_event",
           {{"task_pk", t}, {"file_pk", byEvent}, {"event_type", "file.cache.download_expired"}, {"created_at", 1}});
    const struct {
        qint64 file;
        bool expired;
        const char* err;
    } cases[] = {
        {dueNow, true, ""},
        {later, false, ""},
        {noExpiry, false, ""},
        {byEvent, true, ""},
        {999999, false, "file_not_found"},
    };
    for (const auto& c : cases) {
        QString err;
        EXPECT_EQ(taskFileCacheExpired(db(), c.file, &err), c.expired) << c.file;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.file;
    }
    // The event lookup of a file without expiry goes through its index.
    QSqlQuery plan(db());
    ASSERT_TRUE(plan.exec("EXPLAIN QUERY PLAN SELECT 1 FROM task_event WHERE file_pk=1 AND "
                          "event_type='file.cache.download_expired' LIMIT 1"));
    ASSERT_TRUE(plan.next());
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail, which names the index in use.
    EXPECT_TRUE(plan.value(3).toString().contains(QLatin1String("idx_task_event_file_type")))
        << plan.value(3).toString().toStdString();
}

// Each bulk statement reads the live rows through a partial index instead of every row ever written.
TEST_F(ContentExpiry, BulkStatementsReadThroughTheirLiveIndexes)
{
    const QStringList statements = contentLifecycleExpiryStatements();
    // The list of expected names below goes by position, so a statement added or moved has to be
    // matched there. An empty name means that no particular index is required.
    ASSERT_EQ(statements.size(), 6);
    const char* const expected[] = {
        "idx_processing_lease_active_expiry",
        "idx_content_reference_active_expiry",
        "",
        "idx_content_artifact_live_type_object",
        "idx_content_artifact_live_type_object",
        "idx_content_artifact_live_type_object",
    };
    for (int i = 0; i < statements.size(); ++i) {
        QSqlQuery q(db());
        // SQLite uses a partial index only when the query's own conditions imply those of the
        // index. Rewording a state condition in a statement can therefore lose the index without
        // changing its result.
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statements.at(i))) << i;
        q.bindValue(":now", kNow);
        ASSERT_TRUE(q.exec()) << i << q.lastError().text().toStdString();
        QStringList plan;
        // The plan has one row for each table or step, so the rows are joined and searched as a
        // single text.
        while (q.next())
            plan << q.value(3).toString();
        const QString text = plan.join(QLatin1String(" / "));
        // The outer loop of every statement is a search, never a scan of its table.
        EXPECT_FALSE(text.contains(QLatin1String("SCAN processing_lease")) ||
                     text.contains(QLatin1String("SCAN content_artifact")))
            << i << ": " << text.toStdString();
        if (*expected[i]) {
            EXPECT_TRUE(text.contains(QLatin1String(expected[i]))) << i << ": " << text.toStdString();
        }
    }
}
