// Task cancel, delete and manual retry.
#include "lifecycle_fixture.h"

namespace {

// ---- cancel ---------------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, CancelTaskAcceptsWaitingRunningOrFailed)
{
    // Cancel works only from "W", "R" and "E". A finished or already cancelled task is refused.
    const struct {
        const char* status;
        bool ok;
    } cases[] = {{"W", true}, {"R", true}, {"E", true}, {"F", false}, {"C", false}};
    for (const auto& c : cases) {
        // The old cancelled_at of 5 does not block the cancel, since the status decides. It is
        // there to be overwritten, in contrast to delete, which keeps an earlier time.
        const qint64 task = addTask({{"status", c.status}, {"cancelled_at", 5}, {"storage_reservation_id", "res-c"}});
        const qint64 fileW = addFile(task, {{"status", "W"}});
        const qint64 fileR = addFile(task, {{"status", "R"}});
        const qint64 fileE = addFile(task, {{"status", "E"}});
        const qint64 fileF = addFile(task, {{"status", "F"}});
        // The rounds share the identifier "res-c" but get their own idempotency key, such as
        // "c-W". The check below reads the row by its primary key, so a row released in an earlier
        // round cannot satisfy it.
        const qint64 res = addStorageReservation(QStringLiteral("res-c"),
                                                 {{"idempotency_key", QStringLiteral("c-") + c.status}});
        const qint64 ref = addContentReference(task, QStringLiteral("receiver"), QStringLiteral("k"));
        const qint64 job = addDeliveryJob(task, QStringLiteral("queued"));
        // Repeated in each round, because the reconciliation of an accepted cancel leaves policies
        // behind that would make the later count meaningless.
        dropQuotaPolicies();
        // Used only by the refused rounds, which must leave the database as it was after seeding.
        const QString before = snapshot();
        QString err;
        EXPECT_EQ(service().cancelTask(task, &err), c.ok) << c.status << " " << err.toStdString();
        if (!c.ok) {
            EXPECT_EQ(err, QStringLiteral("task_cancel_state_conflict")) << c.status;
            EXPECT_EQ(snapshot(), before) << c.status;
            continue;
        }
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("status").toString(), QStringLiteral("C"));
        EXPECT_NE(t.value("cancelled_at").toLongLong(), 5);  // always the current time
        // Unfinished files follow the task, while a finished file keeps "F". Rejecting an approval
        // differs: it cancels finished files too.
        for (qint64 f : {fileW, fileR, fileE})
            EXPECT_EQ(row(QStringLiteral("task_file"), f).value("status").toString(), QStringLiteral("C"));
        EXPECT_EQ(row(QStringLiteral("task_file"), fileF).value("status").toString(), QStringLiteral("F"));
        // Reservations and references carry different words for the same cancel: "user_cancel"
        // here and "task_cancelled" on the reference.
        EXPECT_EQ(row(QStringLiteral("storage_reservation"), res).value("release_reason").toString(),
                  QStringLiteral("user_cancel"));
        EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("revoke_reason").toString(),
                  QStringLiteral("task_cancelled"));
        EXPECT_FALSE(row(QStringLiteral("object_delivery_job"), job).value("cancel_requested_at").isNull());
        EXPECT_GT(quotaPolicies(), 0) << "the task's quota reconciliation ran";
        const auto ev = events(task);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].eventType, QStringLiteral("task.cancelled"));
        EXPECT_EQ(ev[0].toState, QStringLiteral("C"));
        EXPECT_EQ(ev[0].reason, QStringLiteral("user_cancel"));
        EXPECT_EQ(ev[0].message, QStringLiteral("task cancelled"));
    }
}

TEST_F(LifecycleTest, CancelledDuringEncryptionStaysCancelled)
{
    // The finalize of a file races a user's cancel: the cancel wins and the commit must not revive the file.
    const qint64 task = addTask({{"status", "R"}});
    const qint64 file = addFile(task, {{"status", "R"}, {"stage", "E"}});
    // A second running file shows that the refused finalize does not disturb the other files of
    // the task either.
    const qint64 sibling = addFile(task, {{"status", "R"}});
    // The race is played out in sequence: the cancel is complete before the finalize reports,
    // which is the order in which the finalize has to lose.
    ASSERT_TRUE(service().cancelTask(task));
    QString err;
    // The file is already "C", so the finalize must check the file's state as it writes. An
    // unconditional update would bring a cancelled file back to life.
    EXPECT_FALSE(service().markFileFinalized(file, QStringLiteral("E"), QStringLiteral("aa"), &err));
    EXPECT_EQ(err, QStringLiteral("finalize_state_conflict"));
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("C"));
    EXPECT_EQ(row(QStringLiteral("task_file"), sibling).value("status").toString(), QStringLiteral("C"));
}

TEST_F(LifecycleTest, FileUpdatesAreOneStatementWhateverTheFileCount)
{
    // The statement count of a transition does not grow with the task's files.
    int counts[2] = {0, 0};
    // One file against six: with one statement per file, the second count would be five higher.
    const int fileCounts[2] = {1, 6};
    for (int i = 0; i < 2; ++i) {
        const qint64 task = addTask({{"status", "R"}});
        for (int f = 0; f < fileCounts[i]; ++f)
            addFile(task, {{"status", "R"}});
        // Both cancels meet a tenant whose account holdings are to be derived again.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled")), QString());
        // Created after the task and files are inserted, so the count covers the cancel alone.
        StatementCounter counter(conn());
        ASSERT_TRUE(service().cancelTask(task));
        counts[i] = counter.count();
    }
    EXPECT_EQ(counts[0], counts[1]);
    // begin, savepoint, task, files, delivery, two releases, references, the quota reconciliation's nine (task, the
    // tenant's mark, policy seed, expiry, holding release and upsert, the new mark, the cleared change list, the
    // task's active reservations), event, release, commit
    EXPECT_EQ(counts[0], 20);
}

// ---- delete ---------------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, DeleteTaskFromAnyStateKeepsFinishedFiles)
{
    // An invalid QVariant seeds NULL. Only the "C" row has a cancellation time, so it alone can
    // show that the first time is kept.
    const struct {
        const char* status;
        QVariant cancelledAt;
    } cases[] = {{"W", QVariant()}, {"F", QVariant()}, {"E", QVariant()}, {"C", QVariant(31)}};
    for (const auto& c : cases) {
        const qint64 task = addTask({{"status", c.status}, {"cancelled_at", c.cancelledAt}});
        const qint64 fileF = addFile(task, {{"status", "F"}});
        const qint64 fileE = addFile(task, {{"status", "E"}});
        const qint64 ref = addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
        QString err;
        // Succeeds for finished and cancelled tasks as well, where cancelTask would report a
        // conflict.
        ASSERT_TRUE(service().deleteTask(task, &err)) << c.status << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("status").toString(), QStringLiteral("C"));
        if (c.cancelledAt.isValid()) {
            EXPECT_EQ(t.value("cancelled_at").toLongLong(), 31);  // first cancellation time kept
        } else {
            EXPECT_FALSE(t.value("cancelled_at").isNull());
        }
        EXPECT_EQ(row(QStringLiteral("task_file"), fileF).value("status").toString(), QStringLiteral("F"));
        EXPECT_EQ(row(QStringLiteral("task_file"), fileE).value("status").toString(), QStringLiteral("C"));
        EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("revoke_reason").toString(),
                  QStringLiteral("task_deleted"));
        // A delete is logged even when the task was cancelled before, because it is an event of
        // its own and not a change of status.
        const auto ev = events(task);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].eventType, QStringLiteral("task.deleted"));
        EXPECT_EQ(ev[0].reason, QStringLiteral("user_delete"));
        EXPECT_EQ(ev[0].message, QStringLiteral("task deleted"));
    }
}

TEST_F(LifecycleTest, DeleteMissingTaskFailsAtTheQuotaReconciliation)
{
    const QString before = snapshot();
    QString err;
    // Delete accepts every status tried above, so it has no state conflict to report for a missing
    // row. The error comes from a later step.
    EXPECT_FALSE(service().deleteTask(777777, &err));
    // The task's quota reconciliation, which runs before the event, finds no task.
    EXPECT_EQ(err, QStringLiteral("account_quota_task_not_found"));
    EXPECT_EQ(snapshot(), before);
    int status = 0;
    // The error is not a state conflict, so the fallback of 500 stays instead of 409.
    setStateConflictStatus(&err, &status, 500);
    EXPECT_EQ(status, 500);
}

// ---- retry ----------------------------------------------------------------------------------------------------

TEST_F(LifecycleTest, RetryRestartsFailedTaskAndItsFailedFiles)
{
    // Every column that the retry must reset starts with a value: the count goes from 4 to 0, and
    // the next retry time and the error go to NULL.
    const qint64 task = addTask({{"status", "E"}, {"retry_count", 4}, {"next_retry_at", 9}, {"error_code", "x"}});
    // A file before the retry and the status it must have after it. The chunk counts decide
    // between finalizing again and uploading again.
    struct FileCase {
        const char* status;
        int chunkCount;
        int finCount;
        const char* after;
    };
    // A failed file goes to "R" only if chunks are expected and all have arrived: 3 of 3 gives
    // "R", 2 of 3 gives "W". With 0 expected and 1 counted, comparing the two numbers alone would
    // look complete, so zero has to be handled separately.
    const FileCase files[] = {
        {"E", 3, 3, "R"},  // all chunks in: only finalize again
        {"E", 3, 2, "W"},
        {"E", 0, 1, "W"},  // no chunks expected: back to upload
        {"F", 3, 3, "F"},
        {"C", 3, 1, "C"},
    };
    // Filled in the order of files, so index i names the same file in both.
    std::vector<qint64> ids;
    // The error and the finalize time are set on all five files, even the finished and cancelled
    // ones, to show that the retry clears them only on failed files.
    for (const FileCase& f : files)
        ids.push_back(addFile(task, {{"status", f.status},
                                     {"chunk_cnt", f.chunkCount},
                                     {"chunk_fin_cnt", f.finCount},
                                     {"error_code", "e"},
                                     {"finalize_started_at", 50}}));
    QString err;
    ASSERT_TRUE(service().retryTask(task, &err)) << err.toStdString();
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(t.value("retry_count").toInt(), 0);
    EXPECT_TRUE(t.value("next_retry_at").isNull());
    EXPECT_TRUE(t.value("error_code").isNull());
    for (size_t i = 0; i < ids.size(); ++i) {
        const QVariantMap f = row(QStringLiteral("task_file"), ids[i]);
        EXPECT_EQ(f.value("status").toString().toStdString(), files[i].after) << i;
        // Taken from the status before the retry. Both columns must be NULL exactly where this is
        // true, whichever of "R" or "W" the file went to.
        const bool retried = QString::fromUtf8(files[i].status) == QLatin1String("E");
        EXPECT_EQ(f.value("finalize_started_at").isNull(), retried) << i;
        EXPECT_EQ(f.value("error_code").isNull(), retried) << i;
    }
    const auto ev = events(task);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].eventType, QStringLiteral("task.manual_retry"));
    EXPECT_EQ(ev[0].fromState, QStringLiteral("E"));
    EXPECT_EQ(ev[0].toState, QStringLiteral("W"));
    EXPECT_EQ(ev[0].reason, QStringLiteral("manual_retry"));
    EXPECT_EQ(ev[0].message, QStringLiteral("task retry requested"));
}

TEST_F(LifecycleTest, RetryOfATaskNotInErrorConflicts)
{
    // Covers the other four statuses, so "E" is the only one that can be retried by hand.
    for (const char* status : {"W", "R", "F", "C"}) {
        const qint64 task = addTask({{"status", status}});
        QString err;
        EXPECT_FALSE(service().retryTask(task, &err)) << status;
        EXPECT_EQ(err, QStringLiteral("task_retry_state_conflict")) << status;
    }
}

// Adds what is needed to test a retry that brings its own reservation, which spans two volumes and
// so two rows with one identifier.
class RetryReservationTest : public LifecycleTest {
protected:
    // A reservation made for the retry: one row per volume, all pending under the owner key.
    void addPending(const QString& id, const QVariantMap& secondRow = {})
    {
        addStorageReservation(id, {{"owner_type", "retry_pending"}, {"owner_key", "pend-1"}, {"expires_at", 10}});
        QVariantMap second{{"owner_type", "retry_pending"},
                           {"owner_key", "pend-1"},
                           {"expires_at", 10},
                           {"volume_key", "arch"},
                           {"volume_role", "archive"}};
        // Overrides go to the second row only. The first stays a proper pending row, so a test can
        // break one volume and check that the reservation is refused as a whole.
        for (auto it = secondRow.constBegin(); it != secondRow.constEnd(); ++it)
            second.insert(it.key(), it.value());
        addStorageReservation(id, second);
    }
    // Gives one line per row, such as "task/TASK-9/active/86400", in the order of insertion. In
    // SQL a NULL in any of the joined columns makes the whole line NULL, which arrives here as an
    // empty string.
    QStringList owners(const QString& id)
    {
        QStringList out;
        QSqlQuery q(conn());
        q.prepare(QStringLiteral("SELECT owner_type || '/' || owner_key || '/' || state || '/' || expires_at "
                                 "FROM storage_reservation WHERE reservation_id=? ORDER BY id"));
        q.addBindValue(id);
        q.exec();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
};

TEST_F(RetryReservationTest, AttachesTheNewReservationAndReleasesTheReplacedOne)
{
    // The task_id text is set because it becomes the owner key of the new reservation; the numeric
    // row key is not used for that.
    const qint64 task = addTask({{"status", "E"}, {"storage_reservation_id", "old-res"}, {"task_id", "TASK-9"}});
    const qint64 old = addStorageReservation(QStringLiteral("old-res"), {{"owner_key", "TASK-9"}});
    addPending(QStringLiteral("new-res"));
    QString err;
    // The arguments after the task are the reservation expected on it, the new one, the owner key
    // under which the new one is pending, and the expiry it gets once attached.
    ASSERT_TRUE(service().retryTask(task, QStringLiteral("old-res"), QStringLiteral("new-res"),
                                    QStringLiteral("pend-1"), 86400, &err))
        << err.toStdString();
    // Both volumes must change hands together: each goes from "retry_pending/pend-1" to the task,
    // turns active and has its expiry of 10 replaced by 86400.
    EXPECT_EQ(owners(QStringLiteral("new-res")),
              (QStringList{QStringLiteral("task/TASK-9/active/86400"), QStringLiteral("task/TASK-9/active/86400")}));
    EXPECT_EQ(row(QStringLiteral("task"), task).value("storage_reservation_id").toString(), QStringLiteral("new-res"));
    const QVariantMap o = row(QStringLiteral("storage_reservation"), old);
    // The replaced reservation is released in the same call, so the task does not go on holding
    // space under two identifiers.
    EXPECT_EQ(o.value("state").toString(), QStringLiteral("released"));
    EXPECT_EQ(o.value("release_reason").toString(), QStringLiteral("task_retry_replaced"));
}

TEST_F(RetryReservationTest, RefusedAttachOrUpdateLeavesEverythingAsItWas)
{
    // taskReservation is stored on the task and expected is passed to the call; they differ only
    // in the case that tests this comparison.
    struct Case {
        const char* name;
        const char* taskStatus;
        const char* taskReservation;
        const char* expected;
        const char* ownerKey;
        qint64 expiry;
        QVariantMap secondRow;
        const char* error;
    };
    // The first three rows fail on their arguments: an empty owner key, or an expiry that is not
    // above zero. The next three fail because not every row of the reservation is pending under
    // the given key; one good volume of two is not enough.
    const Case cases[] = {
        {"no_owner_key", "E", "old-res", "old-res", "", 100, {}, "task_retry_pending_reservation_invalid"},
        {"no_expiry", "E", "old-res", "old-res", "pend-1", 0, {}, "task_retry_pending_reservation_invalid"},
        {"negative_expiry", "E", "old-res", "old-res", "pend-1", -5, {}, "task_retry_pending_reservation_invalid"},
        {"one_volume_released", "E", "old-res", "old-res", "pend-1", 100, {{"state", "released"}},
         "task_retry_reservation_state_conflict"},
        {"one_volume_handed_over", "E", "old-res", "old-res", "pend-1", 100, {{"owner_type", "task"}},
         "task_retry_reservation_state_conflict"},
        {"other_owner_key", "E", "old-res", "old-res", "pend-2", 100, {}, "task_retry_reservation_state_conflict"},
        // The attach ran first; the task update refuses and takes the attach back with it.
        {"expected_differs", "E", "old-res", "another-res", "pend-1", 100, {}, "task_retry_state_conflict"},
        {"task_not_failed", "W", "old-res", "old-res", "pend-1", 100, {}, "task_retry_state_conflict"},
    };
    for (const Case& c : cases) {
        // Each case gets its own identifier, so pending rows left by an earlier refusal cannot be
        // picked up by the next one.
        const QString newId = QStringLiteral("new-") + QString::fromUtf8(c.name);
        const qint64 task = addTask({{"status", c.taskStatus}, {"storage_reservation_id", c.taskReservation}});
        // The same old identifier returns in each round, so the idempotency key carries the case
        // name to keep the rows apart.
        addStorageReservation(QString::fromUtf8(c.taskReservation),
                              {{"idempotency_key", QStringLiteral("old-") + c.name}});
        addPending(newId, c.secondRow);
        const QString before = snapshot();
        QString err;
        EXPECT_FALSE(service().retryTask(task, QString::fromUtf8(c.expected), newId, QString::fromUtf8(c.ownerKey),
                                         c.expiry, &err))
            << c.name;
        EXPECT_EQ(err.toStdString(), c.error) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(RetryReservationTest, RetryOfAMissingTaskOrAnotherReservationLeavesThePendingOneAlone)
{
    // No task: the reservation is not handed to a task that does not exist (its owner key would be empty).
    addPending(QStringLiteral("orphan"));
    QString before = snapshot();
    QString err;
    // The attach comes before the task update, so a missing task shows up as a reservation
    // conflict and not as a task conflict.
    EXPECT_FALSE(service().retryTask(424242, QString(), QStringLiteral("orphan"), QStringLiteral("pend-1"), 99, &err));
    EXPECT_EQ(err, QStringLiteral("task_retry_reservation_state_conflict"));
    EXPECT_EQ(stateConflictStatus(err, 500), 409);
    EXPECT_EQ(snapshot(), before);

    // A task without reservation does not match an expected one: NULL reads as empty, not as anything.
    const qint64 bare = addTask({{"status", "E"}});
    before = snapshot();
    // No new reservation is given, so the empty owner key and the expiry of 0 are not rejected as
    // invalid. The call gets as far as the comparison, where the task's NULL does not equal
    // "res-9".
    EXPECT_FALSE(service().retryTask(bare, QStringLiteral("res-9"), QString(), QString(), 0, &err));
    EXPECT_EQ(err, QStringLiteral("task_retry_state_conflict"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(RetryReservationTest, EmptyExpectedReservationIsNotCompared)
{
    const qint64 task = addTask({{"status", "E"}, {"storage_reservation_id", "whatever"}});
    addPending(QStringLiteral("fresh"));
    QString err;
    // An empty expected identifier switches the comparison off, so the task is retried although it
    // holds "whatever", and "fresh" takes its place.
    ASSERT_TRUE(service().retryTask(task, QString(), QStringLiteral("fresh"), QStringLiteral("pend-1"), 99, &err))
        << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("task"), task).value("storage_reservation_id").toString(), QStringLiteral("fresh"));

    // A task without any reservation matches an empty expected identifier, NULL read as empty.
    const qint64 bare = addTask({{"status", "E"}});
    // Here the expected identifier is empty but not null, whereas the call above passes a null
    // QString. Both must be accepted.
    ASSERT_TRUE(service().retryTask(bare, QStringLiteral(""), QString(), QString(), 0, &err)) << err.toStdString();
    // Without a new reservation the column stays NULL and is not filled with an empty string.
    EXPECT_TRUE(row(QStringLiteral("task"), bare).value("storage_reservation_id").isNull());
}

} // namespace
