/*
 * Checks how a task gets a new storage reservation in place of its old one, and how the
 * reservations of failed tasks are released. The tests plant tasks with old reservation rows in
 * the fixture's database, call the service and read the rows back with SQL. A refresh expires the
 * old rows, reserves what is still needed and then points the task at the new reservation with a
 * guarded update. The terminal pass releases a batch of reservations in one transaction, so one
 * conflict undoes the whole batch. Expiry is judged against the fixture's clock, which a test can
 * move forward.
 */
#include "admission_fixture.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

namespace {

// Builds the state a refresh starts from: a task, its reservation rows, and where needed its files
// and their processing plans.
class RefreshTest : public AdmissionTest {
protected:
    // A task of the fixture's tenant naming a reservation of the given rows (role -> granted, consumed, state).
    struct OldRow {
        QString role;
        qint64 granted;
        qint64 consumed;
        QString state;
        // Differs from the count a refresh works out from the files: the first test below ends
        // with 4 file nodes, not 3.
        qint64 inodes = 3;
    };
    // Ties task and rows together in both directions: the task names the reservation, and each row
    // names the task as its owner. An empty list of rows gives a task whose reservation has no
    // rows. The result is the numeric row id, not the textual task id.
    qint64 taskWith(const QString& reservationId, const QList<OldRow>& rows, const QVariantMap& taskFields = {})
    {
        QVariantMap f = taskFields;
        // Inserted after the caller's fields have been copied, so reservationId wins over a value
        // given in taskFields.
        f.insert(QStringLiteral("storage_reservation_id"), reservationId);
        const qint64 task = addTask(f);
        // The rows refer to their owner by the textual task id, so it has to be read back before
        // they can be written.
        const QString taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {task}).toString();
        for (const OldRow& r : rows) {
            // An active row holds what has been granted and not yet consumed, such as 1000 - 400 =
            // 600; a row in another state holds 0. The expiry lies one tick before the clock, so
            // the reservation has already run out when the test starts.
            insertRow(QStringLiteral("storage_reservation"),
                      {{QStringLiteral("reservation_id"), reservationId},
                       {QStringLiteral("corp_id"), corpId},
                       {QStringLiteral("tenant_id"), tenantId},
                       {QStringLiteral("operation_type"), QStringLiteral("send")},
                       {QStringLiteral("owner_type"), QStringLiteral("task")},
                       {QStringLiteral("owner_key"), taskId},
                       {QStringLiteral("idempotency_key"), QStringLiteral("send:") + taskId},
                       {QStringLiteral("volume_key"), volumeKeyOf(QString())},
                       {QStringLiteral("volume_role"), r.role},
                       {QStringLiteral("granted_bytes"), r.granted},
                       {QStringLiteral("consumed_bytes"), r.consumed},
                       {QStringLiteral("reserved_bytes"), r.state == "active" ? r.granted - r.consumed : 0},
                       {QStringLiteral("reserved_inodes"), r.inodes},
                       {QStringLiteral("state"), r.state},
                       {QStringLiteral("created_at"), clock - 100},
                       {QStringLiteral("updated_at"), clock - 100},
                       {QStringLiteral("expires_at"), clock - 1}});
        }
        return task;
    }
    // What the next step of the task asks for, on the data role alone. A refresh weighs it against
    // what is left of the old reservation.
    StorageRequirements chunkNeeds(qint64 bytes) { return needs({{QStringLiteral("data"), bytes}}, {{"data", 1}}); }
    QString taskReservation(qint64 task)
    {
        return value(QStringLiteral("SELECT storage_reservation_id FROM task WHERE id=?"), {task}).toString();
    }
    QString taskIdOf(qint64 task) { return value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {task}).toString(); }
    // Both stages get a row, and a stage that is not wanted is marked as not applicable rather
    // than left out. The archive stage is number 1 and the crypto stage number 2.
    void addPlan(qint64 task, qint64 file, bool archive, bool crypto)
    {
        const qint64 plan = insertRow(QStringLiteral("file_security_processing_plan"),
                                      {{QStringLiteral("task_pk"), task},
                                       {QStringLiteral("file_pk"), file},
                                       {QStringLiteral("plan_version"), 1},
                                       {QStringLiteral("configuration_epoch"), QStringLiteral("e")},
                                       {QStringLiteral("created_at"), 1000}});
        int ordinal = 0;
        for (const auto& [step, applicable] : {std::pair{"archive", archive}, std::pair{"crypto", crypto}})
            insertRow(QStringLiteral("file_security_processing_plan_stage"),
                      {{QStringLiteral("plan_pk"), plan},
                       {QStringLiteral("step_key"), QString::fromLatin1(step)},
                       {QStringLiteral("ordinal"), ++ordinal},
                       {QStringLiteral("applicable"), applicable ? 1 : 0},
                       {QStringLiteral("created_at"), 1000}});
    }
};

// The active data row has 1000 - 400 = 600 bytes left and the step asks for 100, so the larger
// number, 600, is granted. The released archive row is neither sized nor changed.
TEST_F(RefreshTest, TheNewReservationCoversWhatIsLeftAndTheTaskNamesIt)
{
    const qint64 task = taskWith(QStringLiteral("SRVOLD"), {{"data", 1000, 400, "active"}, {"archive", 900, 0, "released"}});
    addFile(task, {{QStringLiteral("chunk_cnt"), 2}, {QStringLiteral("chunk_fin_cnt"), 2}});
    const StorageReservationResult r = storage().refreshTaskReservation(task, chunkNeeds(100), 86400);
    ASSERT_TRUE(r.ok()) << r.error.code.toStdString();
    EXPECT_EQ(r.grantedBytes, 600);
    EXPECT_EQ(r.volumes.size(), 1);  // the released archive row is not sized again
    EXPECT_EQ(taskReservation(task), r.reservationId);
    EXPECT_EQ(value(QStringLiteral("SELECT storage_last_checked_at FROM task WHERE id=?"), {task}).toLongLong(), clock);
    const QVariantMap fresh = reservationRow(r.reservationId, QStringLiteral("data"));
    // The key joins the task's row id and the old reservation's id. Once the task names the new
    // reservation, a later refresh therefore gets a different key.
    EXPECT_EQ(fresh.value("idempotency_key").toString(),
              QStringLiteral("task-reservation-refresh:%1:SRVOLD").arg(task));
    EXPECT_EQ(fresh.value("owner_key").toString(), taskIdOf(task));
    EXPECT_EQ(fresh.value("operation_type").toString(), QStringLiteral("send"));
    EXPECT_EQ(fresh.value("reserved_inodes").toLongLong(), 4);  // one unfinished file, no chunk missing
    const QVariantMap old = reservationRow(QStringLiteral("SRVOLD"), QStringLiteral("data"));
    // The old row gives up its bytes when it is replaced; otherwise the same need would be held
    // twice.
    EXPECT_EQ(old.value("state").toString(), QStringLiteral("expired"));
    EXPECT_EQ(old.value("release_reason").toString(), QStringLiteral("reservation_expired_replaced"));
    EXPECT_EQ(old.value("reserved_bytes").toLongLong(), 0);
    EXPECT_EQ(reservationRow(QStringLiteral("SRVOLD"), QStringLiteral("archive")).value("state").toString(),
              QStringLiteral("released"));

    // A larger step than what is left asks for the step.
    const qint64 second = taskWith(QStringLiteral("SRVOLD2"), {{"data", 1000, 400, "expired"}});
    addFile(second);
    // 600 bytes are left here too, but the step needs 700. The larger of the two is granted, not
    // their sum. The row is already expired, which does not keep it from being sized.
    EXPECT_EQ(storage().refreshTaskReservation(second, chunkNeeds(700), 86400).grantedBytes, 700);
}

// Each case spoils one column of an otherwise good row. The refusal has to come before the first
// write: the snapshot must be the same, the old row not expired and the task still bound to it.
TEST_F(RefreshTest, RowsThatDoNotBelongRefuseAndChangeNothing)
{
    struct Case {
        const char* name;
        QString column;
        QVariant value;
    };
    const Case cases[] = {
        {"other owner", "owner_key", "T-OTHER"},
        {"consumed above granted", "consumed_bytes", 2000},
        {"unknown state", "state", "odd"},
        {"empty role", "volume_role", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString id = QStringLiteral("SRVBAD%1").arg(++n);
        const qint64 task = taskWith(id, {{"data", 1000, 0, "active"}});
        addFile(task);
        // Lets the update store values that a CHECK constraint of the table may refuse. The checks
        // are switched on again before the refresh, so the service runs under the normal rules.
        exec(QStringLiteral("PRAGMA ignore_check_constraints=1"));
        // A column name cannot be bound as a parameter, so it is put into the text, while the
        // value is bound. An empty result from exec means that the statement succeeded.
        ASSERT_EQ(exec(QStringLiteral("UPDATE storage_reservation SET %1=? WHERE reservation_id=?").arg(c.column),
                       {c.value, id}),
                  QString())
            << c.name;
        exec(QStringLiteral("PRAGMA ignore_check_constraints=0"));
        const QString before = snapshot();
        const StorageReservationResult r = storage().refreshTaskReservation(task, chunkNeeds(10), 86400);
        EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable")) << c.name;
        EXPECT_TRUE(r.reservationId.isEmpty()) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
        EXPECT_EQ(taskReservation(task), id) << c.name;
    }
    // No reservation, the pseudo id, or a reservation without rows.
    for (const QString& id : {QString(), QStringLiteral("admission-disabled"), QStringLiteral("SRVEMPTY")}) {
        // These tasks have files but no reservation rows, so there is nothing to size a new
        // reservation from.
        const qint64 task = taskWith(id, {});
        addFile(task);
        EXPECT_EQ(storage().refreshTaskReservation(task, chunkNeeds(10), 86400).error.code,
                  QStringLiteral("storage_metadata_unavailable"))
            << id.toStdString();
    }
    // No task has this row id; the refresh answers with the same code as for unusable rows.
    EXPECT_EQ(storage().refreshTaskReservation(424242, chunkNeeds(10), 86400).error.code,
              QStringLiteral("storage_metadata_unavailable"));
}

// For the data role the nodes are the missing chunks plus four for each unfinished file: f1 lacks
// 6 - 1 = 5 chunks and f2 lacks 5, so 10 + 4 * 2 = 18. The finished file f3 adds nothing.
TEST_F(RefreshTest, FileNodesCoverMissingChunksAndArchiveCopies)
{
    const qint64 task = taskWith(QStringLiteral("SRVN"), {{"data", 1000, 0, "active", 1}, {"archive", 500, 0, "active", 1}});
    const qint64 f1 = addFile(task, {{QStringLiteral("chunk_cnt"), 6}, {QStringLiteral("chunk_fin_cnt"), 1}});
    const qint64 f2 = addFile(task, {{QStringLiteral("chunk_cnt"), 5}, {QStringLiteral("chunk_fin_cnt"), 0}});
    const qint64 f3 = addFile(task, {{QStringLiteral("chunk_cnt"), 3}, {QStringLiteral("chunk_fin_cnt"), 3},
                                     {QStringLiteral("status"), QStringLiteral("F")}});
    addPlan(task, f1, true, true);
    addPlan(task, f2, true, false);
    addPlan(task, f3, true, false);
    const StorageReservationResult r = storage().refreshTaskReservation(task, chunkNeeds(10), 86400);
    ASSERT_TRUE(r.ok()) << r.error.code.toStdString();
    EXPECT_EQ(reservationRow(r.reservationId, "data").value("reserved_inodes").toLongLong(), 18);  // 10 + 4 * 2
    // At two nodes for a copy without a crypto stage, as in the next block, three copies come to 6
    // at most. The crypto stage of f1 accounts for the rest.
    EXPECT_EQ(reservationRow(r.reservationId, "archive").value("reserved_inodes").toLongLong(), 9);

    // Four archived files, without a crypto stage: two nodes each.
    const qint64 plain = taskWith(QStringLiteral("SRVP"), {{"archive", 500, 0, "active", 1}});
    for (int i = 0; i < 4; ++i)
        addPlan(plain, addFile(plain), true, false);
    // The empty requirements ask for nothing, so the bytes come from the 500 left in the archive
    // row. The four files need 4 * 2 = 8 nodes.
    const StorageReservationResult p = storage().refreshTaskReservation(plain, StorageRequirements(), 7200);
    ASSERT_TRUE(p.ok()) << p.error.code.toStdString();
    EXPECT_EQ(reservationRow(p.reservationId, "archive").value("reserved_inodes").toLongLong(), 8);

    // A file without a plan cannot be counted for the archive.
    const qint64 unplanned = taskWith(QStringLiteral("SRVU"), {{"archive", 500, 0, "active", 1}});
    addPlan(unplanned, addFile(unplanned), true, true);
    // This second file has no plan. The refresh refuses instead of reserving for the planned file
    // alone, and the error names the role that could not be counted.
    addFile(unplanned);
    const StorageReservationResult u = storage().refreshTaskReservation(unplanned, StorageRequirements(), 7200);
    EXPECT_EQ(u.error.code, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(u.error.volumeRole, QStringLiteral("archive"));
}

// The old rows all say send and task, so a different operation or owner type in the new row must
// come from the task's own fields. Stage X alone does not make it a receive: the local node must
// also be the destination, as the first two cases show.
TEST_F(RefreshTest, OperationFollowsTheTask)
{
    struct Case {
        const char* name;
        QVariantMap fields;
        const char* operation;
        const char* ownerType;
    };
    const Case cases[] = {
        {"received from a peer", {{"stage", "X"}, {"local_node", "node-a"}, {"dst_node", "node-a"}, {"src_node", "node-b"}},
         "cross_node_receive", "node_transfer"},
        {"stage X sent from here", {{"stage", "X"}, {"local_node", "node-a"}, {"dst_node", "node-b"}}, "send", "task"},
        {"library upload", {{"dst_type", "library"}}, "library_upload", "task"},
        {"plain send", {}, "send", "task"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const qint64 task = taskWith(QStringLiteral("SRVOP%1").arg(++n), {{"data", 100, 0, "active"}}, c.fields);
        addFile(task);
        const StorageReservationResult r = storage().refreshTaskReservation(task, chunkNeeds(10), 86400);
        ASSERT_TRUE(r.ok()) << c.name << " " << r.error.code.toStdString();
        const QVariantMap row = reservationRow(r.reservationId, QStringLiteral("data"));
        EXPECT_EQ(row.value("operation_type").toString(), QString::fromLatin1(c.operation)) << c.name;
        EXPECT_EQ(row.value("owner_type").toString(), QString::fromLatin1(c.ownerType)) << c.name;
    }
}

// 1000 bytes are still needed and the quota allows 500. The old row has been expired by then and
// stays so, while the task keeps naming it; that name is what lets a later refresh find the rows
// again.
TEST_F(RefreshTest, ARefusedReserveLeavesTheOldReservationExpiredAndNamed)
{
    const qint64 task = taskWith(QStringLiteral("SRVQ"), {{"data", 1000, 0, "active"}});
    addFile(task);
    setQuota(500);
    const StorageReservationResult r = storage().refreshTaskReservation(task, chunkNeeds(10), 86400);
    EXPECT_EQ(r.error.code, QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(taskReservation(task), QStringLiteral("SRVQ"));
    EXPECT_EQ(reservationRow(QStringLiteral("SRVQ"), "data").value("state").toString(), QStringLiteral("expired"));
    // The next refresh sizes from the expired rows the same way.
    setQuota(GiB);
    // The expired row still shows 1000 granted and nothing consumed, so the full 1000 are asked
    // for again, now within the quota.
    const StorageReservationResult again = storage().refreshTaskReservation(task, chunkNeeds(10), 86400);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.grantedBytes, 1000);
}

// A trigger plays the other writer: it changes the task inside the insert of the new reservation,
// which falls between the start of the refresh and its final update of the task.
TEST_F(RefreshTest, ARaceForTheTaskIsSettledByTheGuardedUpdate)
{
    // Someone else points the task elsewhere while the new reservation is taken: the new one is given back.
    const qint64 lost = taskWith(QStringLiteral("SRVR1"), {{"data", 100, 0, "active"}});
    addFile(lost);
    // Created after the old row was inserted, so the first insert it sees is that of the refresh.
    // A trigger body cannot hold bound parameters, so the task's row id is put into the text.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER steal AFTER INSERT ON storage_reservation BEGIN "
                                  "UPDATE task SET storage_reservation_id='SRVELSEWHERE' WHERE id=%1; END")
                       .arg(lost)),
              QString());
    const StorageReservationResult r = storage().refreshTaskReservation(lost, chunkNeeds(10), 86400);
    // Dropped before the next task is set up, because it would fire on that task's rows too and
    // change the first task again.
    exec(QStringLiteral("DROP TRIGGER steal"));
    EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(taskReservation(lost), QStringLiteral("SRVELSEWHERE"));
    // The concatenation covers all rows written by refreshes so far. A single entry shows that one
    // reservation was taken and that it was given back, not left active without a task.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(state || '/' || release_reason) FROM storage_reservation "
                                   "WHERE idempotency_key LIKE 'task-reservation-refresh:%'")).toString(),
              QStringLiteral("released/reservation_refresh_task_changed"));

    // The task already names the new reservation: success.
    const qint64 won = taskWith(QStringLiteral("SRVR2"), {{"data", 100, 0, "active"}});
    addFile(won);
    // Here the other writer has already done what the refresh wants. The guarded update no longer
    // finds the old id, but the task names the new reservation, so the refresh must succeed and
    // leave it active.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER adopt AFTER INSERT ON storage_reservation "
                                  "WHEN NEW.idempotency_key LIKE 'task-reservation-refresh:%' BEGIN "
                                  "UPDATE task SET storage_reservation_id=NEW.reservation_id WHERE id=%1; END")
                       .arg(won)),
              QString());
    const StorageReservationResult w = storage().refreshTaskReservation(won, chunkNeeds(10), 86400);
    exec(QStringLiteral("DROP TRIGGER adopt"));
    ASSERT_TRUE(w.ok()) << w.error.code.toStdString();
    EXPECT_EQ(taskReservation(won), w.reservationId);
    EXPECT_EQ(reservationRow(w.reservationId, "data").value("state").toString(), QStringLiteral("active"));
}

// ---- terminal release -------------------------------------------------------------------------------------------

class TerminalReleaseTest : public RefreshTest {
protected:
    // The error code is a QVariant so that a test can store a NULL as well as a text.
    qint64 failedTask(const QString& reservationId, const QVariant& errorCode, bool withRow = true)
    {
        return taskWith(reservationId, withRow ? QList<OldRow>{{"data", 100, 0, "active"}} : QList<OldRow>{},
                        {{QStringLiteral("status"), QStringLiteral("E")}, {QStringLiteral("error_code"), errorCode}});
    }
    // Gives one "state/reason" for the whole reservation; rows that differ would show as a list
    // with commas. Without COALESCE a missing reason would turn the text into NULL, which
    // group_concat skips, so an active row reads "active/".
    QString reason(const QString& reservationId)
    {
        return value(QStringLiteral("SELECT group_concat(DISTINCT state || '/' || COALESCE(release_reason, '')) FROM "
                                    "storage_reservation WHERE reservation_id=?"),
                     {reservationId})
            .toString();
    }
    // Returns the number of reservations released, not of tasks, or -1 when the pass fails.
    int pass(int limit = 100, QString* err = nullptr) { return storage().reconcileTerminalReservations(limit, err); }
};

TEST_F(TerminalReleaseTest, FailedTasksReleaseWithTheirNormalisedCode)
{
    failedTask(QStringLiteral("SRVE1"), QStringLiteral("Disk Full:at chunk 3"));
    // A null of string type is stored as NULL; the release reason then ends in "unspecified"
    // instead of being empty.
    failedTask(QStringLiteral("SRVE2"), QVariant(QMetaType::fromType<QString>()));
    taskWith(QStringLiteral("SRVLIVE"), {{"data", 100, 0, "active"}});  // not failed
    const qint64 other = taskWith(QStringLiteral("SRVOWN"), {{"data", 100, 0, "active"}},
                                  {{QStringLiteral("status"), QStringLiteral("E")}});
    // The task has failed and names this reservation, but the owner type no longer says task, so
    // the pass must leave it alone.
    exec(QStringLiteral("UPDATE storage_reservation SET owner_type='backend_job' WHERE reservation_id='SRVOWN'"));
    Q_UNUSED(other);
    QString err;
    EXPECT_EQ(pass(100, &err), 2) << err.toStdString();
    EXPECT_EQ(reason(QStringLiteral("SRVE1")), QStringLiteral("released/reconciled_terminal_error:disk_full"));
    EXPECT_EQ(reason(QStringLiteral("SRVE2")), QStringLiteral("released/reconciled_terminal_error:unspecified"));
    EXPECT_EQ(reason(QStringLiteral("SRVLIVE")), QStringLiteral("active/"));
    EXPECT_EQ(reason(QStringLiteral("SRVOWN")), QStringLiteral("active/"));
    // Released rows are no longer candidates, so a second pass finds nothing to do.
    EXPECT_EQ(pass(), 0);
}

// Codes are compared after normalisation: "Disk Full:one" and "disk full:two" both become
// disk_full and agree, while disk_full and timeout do not. Two tasks on one reservation still
// count as one release.
TEST_F(TerminalReleaseTest, TasksSharingAReservationMustAgreeOnTheirCode)
{
    const qint64 a = failedTask(QStringLiteral("SRVS"), QStringLiteral("Disk Full:one"));
    const QString taskId = taskIdOf(a);
    // A second failed task bound to the same reservation with the same task id (the same task on another node).
    addTask({{QStringLiteral("task_id"), taskId}, {QStringLiteral("local_node"), QStringLiteral("node-b")},
             {QStringLiteral("storage_reservation_id"), QStringLiteral("SRVS")},
             {QStringLiteral("status"), QStringLiteral("E")}, {QStringLiteral("error_code"), QStringLiteral("disk full:two")}});
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(reason(QStringLiteral("SRVS")), QStringLiteral("released/reconciled_terminal_error:disk_full"));

    // Inserted before the conflicting reservation, so its lower row id puts it first in the batch.
    // It has to be active again afterwards, which shows that the conflict undoes work already
    // done.
    failedTask(QStringLiteral("SRVC0"), QStringLiteral("fine"));
    const qint64 b = failedTask(QStringLiteral("SRVC"), QStringLiteral("disk_full:x"));
    addTask({{QStringLiteral("task_id"), taskIdOf(b)}, {QStringLiteral("local_node"), QStringLiteral("node-b")},
             {QStringLiteral("storage_reservation_id"), QStringLiteral("SRVC")},
             {QStringLiteral("status"), QStringLiteral("E")}, {QStringLiteral("error_code"), QStringLiteral("timeout:x")}});
    QString err;
    EXPECT_EQ(pass(100, &err), -1);
    EXPECT_EQ(err, QStringLiteral("terminal_reservation_reconcile_task_error_conflict"));
    // The whole pass rolled back, the candidate before the conflict too.
    EXPECT_EQ(reason(QStringLiteral("SRVC0")), QStringLiteral("active/"));
    EXPECT_EQ(reason(QStringLiteral("SRVC")), QStringLiteral("active/"));
}

// A failed task's reservation is kept while a lease on one of its content objects is active and
// expires after the current time. The object registered for the task's file is the link between
// the two.
TEST_F(TerminalReleaseTest, ALiveProcessingLeaseKeepsTheReservation)
{
    const qint64 task = failedTask(QStringLiteral("SRVL"), QStringLiteral("x"));
    const qint64 file = addFile(task);
    const qint64 object = registeredObject(task, file);
    auto lease = [&](const QString& state, qint64 expires) {
        // The counter gives each lease an id of its own, since all of them hang on the same
        // object.
        static int seq = 0;
        insertRow(QStringLiteral("processing_lease"), {{QStringLiteral("lease_id"), QStringLiteral("CL%1").arg(++seq)},
                                                       {QStringLiteral("content_object_id"), object},
                                                       {QStringLiteral("lease_type"), QStringLiteral("finalize")},
                                                       {QStringLiteral("owner_type"), QStringLiteral("w")},
                                                       {QStringLiteral("owner_key"), QStringLiteral("w")},
                                                       {QStringLiteral("state"), state},
                                                       {QStringLiteral("created_at"), 1},
                                                       {QStringLiteral("updated_at"), 1},
                                                       {QStringLiteral("heartbeat_at"), 1},
                                                       {QStringLiteral("expires_at"), expires}});
    };
    lease(QStringLiteral("released"), clock + 1000);
    // Expires exactly at the current time, which already counts as over. The released lease above
    // does not hold either, though its expiry lies ahead; the lease below is the one that keeps
    // the reservation.
    lease(QStringLiteral("active"), clock);  // run out
    lease(QStringLiteral("active"), clock + 50);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(reason(QStringLiteral("SRVL")), QStringLiteral("active/"));
    // Moves the clock to the expiry of the last lease. From that moment the lease no longer counts
    // and the pass releases the reservation.
    clock += 50;
    EXPECT_EQ(pass(), 1);
}

// 101 candidates are one more than a pass takes, whatever higher limit the caller gives. The first
// pass releases 100 in the order of their first row id and the second takes the one left over.
TEST_F(TerminalReleaseTest, LimitsAndThePlanOfTheCandidateQuery)
{
    for (int i = 0; i < 101; ++i)
        failedTask(QStringLiteral("SRVM%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("x"));
    // A limit of 0 is answered before the connection is looked at: this service has no valid
    // database and still returns 0. With a limit of 1 the same service fails.
    EXPECT_EQ(VyrnStorageControlService(config(), QSqlDatabase(), platform()).reconcileTerminalReservations(0, nullptr),
              0);
    QString err;
    EXPECT_EQ(VyrnStorageControlService(config(), QSqlDatabase(), platform()).reconcileTerminalReservations(1, &err),
              -1);
    EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(pass(500), 100);
    EXPECT_EQ(reason(QStringLiteral("SRVM100")), QStringLiteral("active/"));  // the last by first row id
    EXPECT_EQ(pass(500), 1);

    // The candidates are found from the active reservation rows; the task table is reached through its index only.
    QSqlQuery plan(conn());
    // The query is written out here, so a change to the service's own query must be carried over
    // for this check to keep its meaning. The unary plus in front of t.status keeps SQLite from
    // using an index for that condition.
    ASSERT_TRUE(plan.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT r.reservation_id, MIN(r.id) AS first_id FROM storage_reservation r "
        "WHERE r.state='active' AND r.reservation_id<>'' AND EXISTS(SELECT 1 FROM task t WHERE "
        "t.storage_reservation_id=r.reservation_id AND +t.status='E' AND t.task_id<>'' AND t.tenant_id=r.tenant_id "
        "AND r.owner_type='task' AND r.owner_key=t.task_id) GROUP BY r.reservation_id ORDER BY first_id LIMIT 100")));
    QStringList details;
    // Column 3 of EXPLAIN QUERY PLAN is the text that names the tables and indexes in use.
    while (plan.next())
        details << plan.value(3).toString();
    const QString joined = details.join(QStringLiteral(" | "));
    EXPECT_TRUE(joined.contains(QStringLiteral("idx_storage_reservation_active"))) << joined.toStdString();
    // Either index leads from a reservation row to its task, and the planner is free to choose
    // between them. A full scan of the tasks is ruled out by the check below.
    EXPECT_TRUE(joined.contains(QStringLiteral("idx_task_storage_reservation")) ||
                joined.contains(QStringLiteral("idx_task_tenant_task_id")))
        << joined.toStdString();
    EXPECT_FALSE(joined.contains(QStringLiteral("SCAN t"))) << joined.toStdString();
}

// The text before the first colon is trimmed and put in lower case. Letters, also those outside
// ASCII, hyphens and underscores stay, and other characters become an underscore. An empty result
// turns into "unspecified". The limit is 120 code points, not UTF-16 units: 119 letters and one
// surrogate pair fit although they take 121 units, and a symbol stored as a pair becomes one
// underscore, not two.
TEST(ReleaseCode, Normalisation)
{
    const std::pair<QString, QString> cases[] = {
        {"Disk Full:at chunk 3", "disk_full"},
        {"  TIMEOUT  ", "timeout"},
        {"", "unspecified"},
        {":detail only", "unspecified"},
        {"a.b/c-d_e", "a_b_c-d_e"},
        {QStringLiteral("Größe voll"), QStringLiteral("größe_voll")},
        {QString(130, QLatin1Char('x')), QString(120, QLatin1Char('x'))},
        // 119 letters and then a letter outside the basic plane: the pair is kept whole as the 120th code point.
        {QString(119, QLatin1Char('a')) + QString::fromUcs4(U"\U00010400zz"),
         QString(119, QLatin1Char('a')) + QString::fromUcs4(U"\U00010428")},
        {QString::fromUcs4(U"x\U0001F600y"), QStringLiteral("x_y")},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizedReleaseCode(input), expected) << input.toStdString();
}

}  // namespace
