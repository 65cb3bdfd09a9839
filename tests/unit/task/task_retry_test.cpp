// Manual retry: who may, the storage wake of a task held back for storage, and the failed-task retry with and
// without storage admission (the new reservation worked out from the one the task holds).
#include "task_ops_fixture.h"

#include "core/vyrn_storage_error.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Runs the manual retry through taskRetry against a seeded failed task. failedTaskWithReservation
// writes the task with its files, plans and the reservation it holds; admitWithRows switches
// storage admission on and puts a granting hook in place of the real reservation. The hook leaves
// what it was asked for in the fields below, so a test can check both the request and the rows the
// retry made of it.
class TaskRetryTest : public TaskOpsTest {
protected:
    // The hook is set through a static call and outlives the test object, while the lambdas of
    // admitWithRows capture this. It is cleared before the base class tears down, otherwise a
    // later test would call into a destroyed fixture.
    void TearDown() override
    {
        VyrnStorageControlService::setReserveHookForTesting({});
        TaskOpsTest::TearDown();
    }

    Answer retry(const AuthUser& who, const QJsonObject& body) { return call(&VyrnTaskService::taskRetry, who, body); }
    // Short form for the usual caller: alice is the sender of the seeded tasks, so the sender
    // check passes and the answer depends on the task's state.
    Answer retry(const QString& taskId) { return retry(alice, {{"taskId", taskId}}); }

    // A failed task of two files (3 and 2 chunks, one complete) holding reservation "OLD" with an active data row
    // (100 granted, 40 consumed) and a committed database row (10/10); both files have a plan with a crypto stage.
    qint64 failedTaskWithReservation(const QString& taskId = QStringLiteral("TE"), const QVariantMap& extra = {})
    {
        // The totals have to agree with the file rows below: two files, and 5 * 1024 bytes of
        // which the second file has 2 * 1024. The retry plan refuses a task whose file count or
        // size differs from its rows, so change both places together.
        QVariantMap fields{{"status", "E"}, {"error_code", "peer_timeout"}, {"storage_reservation_id", "OLD"},
                           {"file_cnt", 2}, {"total_size", 5 * 1024}, {"incomplete_upload_days", 2}};
        // insert replaces a key that is already there, so a field in extra overrides the default
        // above.
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            fields.insert(it.key(), it.value());
        const qint64 pk = sendTask(taskId, fields);
        const qint64 co = addContentObject();
        // The two files cover both ways a retry can go on. The first has 3 of 3 chunks and a
        // content object, the second 1 of 2 chunks and no content object. Tests rely on this order
        // through files[0] and files[1].
        files = {addFile(pk, {{"status", "E"}, {"chunk_cnt", 3}, {"chunk_fin_cnt", 3}, {"content_object_id", co}}),
                 addFile(pk, {{"status", "E"}, {"size", 2 * 1024}, {"chunk_cnt", 2}, {"chunk_fin_cnt", 1}})};
        contentObject = co;
        for (qint64 file : files) {
            // Each file needs its own plan with a "crypto" stage, or the retry plan is refused.
            // The stage is applicable for the first file only, and the fixture still passes, so
            // the stage has to be present but need not apply.
            const qint64 plan = insertRow("file_security_processing_plan", {{"task_pk", pk}, {"file_pk", file},
                                                                            {"plan_version", 1},
                                                                            {"configuration_epoch", "e"},
                                                                            {"created_at", 1000}});
            insertRow("file_security_processing_plan_stage", {{"plan_pk", plan}, {"step_key", "crypto"}, {"ordinal", 1},
                                                             {"applicable", file == files[0] ? 1 : 0},
                                                             {"created_at", 1000}});
        }
        // Both rows share the id "OLD" and differ by volume role. What is still to be stored is
        // granted minus consumed: 100 - 40 = 60 for data here, and 10 - 10 = 0 for the database
        // row below.
        addStorageReservation("OLD", {{"owner_key", taskId}, {"granted_bytes", 100}, {"consumed_bytes", 40},
                                      {"reserved_bytes", 60}});
        addStorageReservation("OLD", {{"owner_key", taskId}, {"volume_role", "database"}, {"volume_key", "db"},
                                      {"granted_bytes", 10}, {"consumed_bytes", 10}, {"reserved_bytes", 0},
                                      {"state", "committed"}});
        return pk;
    }

    // Storage admission on, every reservation granted with one active "retry_pending" row per role.
    void admitWithRows()
    {
        cfg.storage.admissionEnabled = true;
        VyrnStorageControlService::setReserveHookForTesting(
            [this](qint64 tenant, const QString& corp, const QString& operation, const QString& ownerType,
                   const QString& ownerKey, const QString& idempotencyKey, const StorageRequirements& req, qint64 ttl) {
                // Kept for the test to check. A later call overwrites it, so after several retries
                // it holds the last request only.
                asked = req;
                askedOperation = operation;
                askedTtl = ttl;
                StorageReservationResult r;
                // A fresh id for each call, NEW1, NEW2 and so on, keeps the rows of repeated
                // retries apart and lets a test rebuild the last id from the counter.
                r.reservationId = QStringLiteral("NEW") + QString::number(++reservations);
                // A role asked for with 0 bytes gets a row too. The expiry is set far in the
                // future, so a test can tell that the retry replaced it with its own.
                for (auto it = req.bytesByRole.constBegin(); it != req.bytesByRole.constEnd(); ++it)
                    insert("storage_reservation", {{"reservation_id", r.reservationId}, {"corp_id", corp},
                                                   {"tenant_id", tenant}, {"operation_type", operation},
                                                   {"owner_type", ownerType}, {"owner_key", ownerKey},
                                                   {"idempotency_key", idempotencyKey}, {"volume_key", it.key()},
                                                   {"volume_role", it.key()}, {"granted_bytes", it.value()},
                                                   {"reserved_bytes", it.value()}, {"expires_at", 9999999999LL}});
                return r;
            });
    }

    // Row ids of the two files made by failedTaskWithReservation: index 0 has all its chunks,
    // index 1 is still uploading.
    std::vector<qint64> files;
    // The content object of files[0]; a lease on it blocks the retry.
    qint64 contentObject = 0;
    // Stays empty until the hook runs, which is how a test proves that a refusal came before any
    // reservation was requested.
    std::optional<StorageRequirements> asked;
    QString askedOperation;
    qint64 askedTtl = 0;
    // Number of hook calls so far, and so also the suffix of the newest reservation id.
    int reservations = 0;
};

// Each case is stopped by a different check, and together they pin the order: request shape,
// existence, visibility, sender or admin, then the task's state.
TEST_F(TaskRetryTest, Refusals)
{
    sendTask("TW");
    sendTask("TF", {{"status", "F"}});
    sendTask("TR", {{"status", "R"}});
    // Carol is neither sender nor recipient, so she may not even see the task. Bob, its recipient,
    // may see it and gets the more exact refusal.
    const AuthUser carol = caller(userId + 100, "carol");
    // The admin is not the sender either. Getting 409 instead of 403 shows that the role passed
    // the owner check and that only the state stopped the retry.
    const AuthUser admin = caller(userId + 200, "root", "admin");
    struct Case {
        const char* name;
        AuthUser who;
        QJsonObject body;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"missingId", alice, {}, 400, "bad_task_retry_request"},
        {"unknown", alice, {{"taskId", "NOPE"}}, 404, "not_found"},
        {"notVisible", carol, {{"taskId", "TW"}}, 403, "forbidden"},
        {"recipient", bob, {{"taskId", "TW"}}, 403, "only_sender_can_retry"},
        {"adminPassesTheOwnerCheck", admin, {{"taskId", "TW"}}, 409, "state_conflict"},
        {"waitingWithoutBlock", alice, {{"taskId", "TW"}}, 409, "state_conflict"},
        {"running", alice, {{"taskId", "TR"}}, 409, "state_conflict"},
        {"finished", alice, {{"taskId", "TF"}}, 409, "state_conflict"},
    };
    // One snapshot spans all cases, so a write by any refused call shows up at the end, though not
    // which case made it.
    const QString before = snapshot();
    for (const Case& c : cases) {
        const Answer a = retry(c.who, c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.name;
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }
    EXPECT_EQ(snapshot(), before);
}

// Each case seeds a task with a storage block and retries it as alice. A task that may be woken
// gets a new attempt time in three places and one event; a refused one keeps its old time.
TEST_F(TaskRetryTest, StorageWakeMakesTheNextAttemptDueNow)
{
    // Taken before the retries, so the stored time can only be equal or later. An exact comparison
    // would fail whenever the second changes in between.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* taskId;
        const char* status;
        const char* code;
        QVariant deadline;
        int httpStatus;
        const char* err;
    };
    // A null deadline and a 0 both mean that the wait has no end. With a storage code that can be
    // retried, a deadline five seconds past and a task that already failed both answer as expired.
    // A peer's missing support, a code that is not about storage and a running task are not
    // retryable at all.
    const Case cases[] = {
        {"NO-DEADLINE", "W", "source_storage_space_insufficient", QVariant(), 200, ""},
        {"ZERO-DEADLINE", "W", "storage_volume_unavailable", 0, 200, ""},
        {"FUTURE", "W", "tenant_quota_exceeded", now + 3600, 200, ""},
        {"FAILED", "E", "source_storage_space_insufficient", QVariant(), 409, "storage_wait_expired"},
        {"PAST", "W", "source_storage_space_insufficient", now - 5, 409, "storage_wait_expired"},
        {"PEER", "W", "peer_storage_admission_unsupported", QVariant(), 409, "storage_wait_not_retryable"},
        {"NOT-STORAGE", "W", "peer_timeout", QVariant(), 409, "storage_wait_not_retryable"},
        {"RUNNING", "R", "source_storage_space_insufficient", QVariant(), 409, "storage_wait_not_retryable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskId);
        // Both retry times start at 1, a value no wake can produce, so an untouched row is easy to
        // tell from an awakened one.
        const qint64 pk = sendTask(c.taskId, {{"status", c.status}, {"storage_block_code", c.code},
                                              {"storage_wait_deadline_at", c.deadline}, {"next_retry_at", 1},
                                              {"storage_next_retry_at", 1}});
        insertRow("xfer_diagnostic", {{"task_pk", pk}, {"worker_state", "waiting"}, {"updated_at", 1}});
        const Answer a = retry(QLatin1String(c.taskId));
        EXPECT_EQ(a.status, c.httpStatus) << a.err.toStdString();
        EXPECT_EQ(a.err, QLatin1String(c.err));
        // A refusal must neither move the attempt time nor leave an event behind.
        if (c.httpStatus != 200) {
            EXPECT_EQ(value("SELECT next_retry_at FROM task WHERE id=?", {pk}).toLongLong(), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE task_pk=?", {pk}), 0);
            continue;
        }
        const qint64 stored = value("SELECT next_retry_at FROM task WHERE id=?", {pk}).toLongLong();
        EXPECT_GE(stored, now);
        // The time in the answer is compared with the one stored on the task, and the next checks
        // compare the other places with the same value: a wake uses one timestamp throughout. The
        // cast is needed because JSON numbers are doubles.
        EXPECT_EQ(a.body, (QJsonObject{{"taskId", QLatin1String(c.taskId)}, {"status", "W"},
                                       {"storageWaitState", "waiting_for_storage"}, {"storageBlockCode", c.code},
                                       {"storageNextRetryAt", static_cast<double>(stored)}}));
        EXPECT_EQ(value("SELECT storage_next_retry_at FROM task WHERE id=?", {pk}).toLongLong(), stored);
        // In SQL, joining text with NULL gives NULL, so this also fails if the diagnostic has no
        // attempt time.
        EXPECT_EQ(value("SELECT worker_state || '|' || next_retry_at FROM xfer_diagnostic WHERE task_pk=?", {pk}).toString(),
                  QStringLiteral("manual_storage_retry|%1").arg(stored));
        // group_concat gathers all events of the task, so a second event would lengthen the text
        // and fail the comparison. The "WW" is from_state followed by to_state: waking does not
        // change the task's status.
        EXPECT_EQ(value("SELECT group_concat(actor_type || '|' || event_type || '|' || from_state || to_state || '|' || "
                        "reason_code || '|' || message || '|' || tenant_id || '|' || task_id) FROM task_event "
                        "WHERE task_pk=?",
                        {pk})
                      .toString(),
                  QStringLiteral("user|task.storage_manual_retry|WW|%1|storage wait manually awakened|%2|%3")
                      .arg(QLatin1String(c.code))
                      .arg(tenantId)
                      .arg(QLatin1String(c.taskId)));
    }
}

TEST_F(TaskRetryTest, FailedTaskWithoutAdmissionKeepsItsReservation)
{
    const qint64 pk = failedTaskWithReservation();
    // The diagnostic starts with an error, five retries and a due time, so that each of these can
    // be seen to be cleared.
    insertRow("xfer_diagnostic", {{"task_pk", pk}, {"worker_state", "failed"}, {"last_error_code", "peer_timeout"},
                                  {"retry_count", 5}, {"next_retry_at", 77}, {"updated_at", 1}});
    const Answer a = retry(QStringLiteral("TE"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"taskId", "TE"}, {"status", "W"}}));
    // COALESCE turns a cleared error code into "-"; without it the NULL would make the whole text
    // NULL. The task still names "OLD", since no new reservation was asked for.
    EXPECT_EQ(value("SELECT status || '|' || retry_count || '|' || COALESCE(error_code, '-') || '|' || "
                    "storage_reservation_id FROM task WHERE id=?",
                    {pk})
                  .toString(),
              QStringLiteral("W|0|-|OLD"));
    // With 3 of 3 chunks there is nothing left to upload, so the first file goes on running, while
    // the second, with 1 of 2, waits for its missing chunk.
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {files[0]}).toString(), QStringLiteral("R"));
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {files[1]}).toString(), QStringLiteral("W"));
    EXPECT_EQ(value("SELECT worker_state || '|' || COALESCE(last_error_code, '-') || '|' || retry_count || '|' || "
                    "COALESCE(next_retry_at, '-') FROM xfer_diagnostic WHERE task_pk=?",
                    {pk})
                  .toString(),
              QStringLiteral("manual_retry|-|0|-"));
    EXPECT_EQ(eventTypes(pk), QStringList{"task.manual_retry"});
    // One row, not two: the database row of "OLD" was committed from the start, so only the data
    // row can be active.
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id='OLD' AND state='active'"), 1);

    // The first retry left the task waiting without a storage block, and that is no state to retry
    // from. Calling twice therefore does not restart the task twice.
    const Answer again = retry(QStringLiteral("TE"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.err, QStringLiteral("state_conflict"));
}

// The failed files run again: what their earlier run ended opens again, from the finalize for a file that has all its
// chunks and from the transfer for one that is still uploading, so that a finished file never shows an old failure.
TEST_F(TaskRetryTest, TheRetriedFilesStepsOfTheEarlierRunOpenAgain)
{
    const qint64 pk = failedTaskWithReservation();
    struct Fact {
        int file;
        const char* step;
        const char* stored;
        const char* after;  // status after the retry
    };
    // File 0 keeps its finished transfer, but its hash opens again although it was done, and so
    // does the failed integrity step. File 1 opens from the transfer on; its hash had not run and
    // stays waiting.
    const Fact facts[] = {{0, "transfer", "done", "done"},      {0, "hash", "done", "waiting"},
                          {0, "integrity", "failed", "waiting"}, {1, "transfer", "failed", "waiting"},
                          {1, "hash", "waiting", "waiting"}};
    for (const Fact& f : facts)
        insertRow("task_security_processing",
                  {{"task_pk", pk}, {"file_pk", files[f.file]}, {"step_key", f.step}, {"status", f.stored},
                   {"reason_code", QStringLiteral("merge_write_final_failed:/srv/data/x/final")},
                   {"details_json", "{}"}, {"started_at", 10}, {"updated_at", 10}});
    const Answer a = retry(QStringLiteral("TE"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // Read after a single retry of the whole task, so each file must have been reopened from its
    // own point.
    for (const Fact& f : facts)
        EXPECT_EQ(value("SELECT status FROM task_security_processing WHERE file_pk=? AND step_key=?",
                        {files[f.file], f.step})
                      .toString(),
                  QString::fromLatin1(f.after))
            << f.file << " " << f.step;
}

TEST_F(TaskRetryTest, AdmissionReservesWhatIsStillToBeStored)
{
    const qint64 pk = failedTaskWithReservation();
    admitWithRows();
    const Answer a = retry(QStringLiteral("TE"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(askedOperation, QStringLiteral("send"));
    // The request itself is made with a short time to live. The long expiry checked at the end is
    // set once the reservation belongs to the task.
    EXPECT_EQ(askedTtl, 300);
    // Only the remainder is asked for: 100 granted less 40 consumed.
    EXPECT_EQ(asked->bytesByRole.value("data"), 60);
    EXPECT_EQ(asked->bytesByRole.value("database"), 0);
    // That makes 13. The chunks are counted in full, including the four already uploaded, unlike
    // the bytes above.
    EXPECT_EQ(asked->inodesByRole.value("data"), 5 + 4 * 2);  // chunks plus four per file
    EXPECT_EQ(asked->inodesByRole.value("database"), 4);
    // contains is needed here, because value would return 0 for an absent role just as for one
    // asked for with 0 bytes.
    EXPECT_FALSE(asked->bytesByRole.contains("archive"));

    EXPECT_EQ(value("SELECT storage_reservation_id FROM task WHERE id=?", {pk}).toString(), QStringLiteral("NEW1"));
    // DISTINCT over all rows of the new reservation: a single text means that each role's row is
    // active and bound to the task.
    EXPECT_EQ(value("SELECT group_concat(DISTINCT owner_type || ':' || owner_key || ':' || state) FROM storage_reservation "
                    "WHERE reservation_id='NEW1'")
                  .toString(),
              QStringLiteral("task:TE:active"));
    // The query names the data row because the database row was already committed; the data row
    // was the one still holding space.
    EXPECT_EQ(value("SELECT state || ':' || release_reason FROM storage_reservation WHERE reservation_id='OLD' AND "
                    "volume_role='data'")
                  .toString(),
              QStringLiteral("released:task_retry_replaced"));
    // The final expiry: now plus the task's upload days.
    const qint64 expiry = value("SELECT MIN(expires_at) FROM storage_reservation WHERE reservation_id='NEW1'").toLongLong();
    // Two upload days are 172800 seconds. The lower bound allows five seconds for the time passed
    // since the retry; the upper one needs none, as the clock is read after it.
    EXPECT_GE(expiry, QDateTime::currentSecsSinceEpoch() + 2 * 86400 - 5);
    EXPECT_LE(expiry, QDateTime::currentSecsSinceEpoch() + 2 * 86400);
}

TEST_F(TaskRetryTest, LeasedContentKeepsTheOldReservation)
{
    failedTaskWithReservation();
    admitWithRows();
    // The lease covers the content of the first file only; one leased file is enough to refuse the
    // whole task.
    addLease(contentObject, QVariant(), "active", 9999999999LL);
    const Answer a = retry(QStringLiteral("TE"));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("task_retry_active_processing_lease"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id='OLD' AND state='active'"), 1);
    // The lease is checked before storage is requested, so there is no new reservation to give
    // back.
    EXPECT_FALSE(asked.has_value());

    // An expired lease no longer holds the content.
    exec("UPDATE processing_lease SET expires_at=1");
    // The refusal left the task failed, so the same call works as soon as the lease has run out.
    EXPECT_EQ(retry(QStringLiteral("TE")).status, 200);
}

TEST_F(TaskRetryTest, QuotaRefusalRollsBackAndGivesTheNewReservationBack)
{
    const qint64 pk = failedTaskWithReservation();
    admitWithRows();
    // Real refusals of the quota upkeep, each set up on top of the one before: the task names a reservation that
    // is not bound to it; then alice is bound to the task but her limit leaves no room for the file she lacks;
    // then the reservation table is gone.
    exec("UPDATE content_object SET logical_size=100");
    // The setups build on each other, so their order matters. Dropping the table has to come last,
    // since the quota upkeep cannot work after it.
    const struct {
        const char* setup;
        const char* code;
        int status;
    } cases[] = {
        {"UPDATE task SET account_quota_reservation_id='AQRX'", "account_quota_reservation_conflict", 409},
        {"UPDATE account_storage_policy SET limit_bytes=50", "account_quota_exceeded", 507},
        {"DROP TABLE account_storage_reservation", "account_quota_task_reservation_query_failed:", 500},
    };
    for (const auto& c : cases) {
        // This row binds the account reservation to the task, which removes the conflict of the
        // first case. It grants 0 bytes, so the content of 100 bytes must still be found within a
        // limit of 50, and that fails.
        if (c.status == 507)
            addAccountReservation(pk, {{"state", "committed"}, {"granted_bytes", 0}, {"reserved_bytes", 0}});
        exec(QString::fromLatin1(c.setup));
        const Answer a = retry(QStringLiteral("TE"));
        EXPECT_EQ(a.status, c.status) << c.code;
        // A prefix is compared because the query failure carries further text after its colon.
        EXPECT_TRUE(a.err.startsWith(QLatin1String(c.code))) << a.err.toStdString();
        // The hook has counted this attempt already, so the id is that of the reservation just
        // refused.
        const QString id = QStringLiteral("NEW%1").arg(reservations);
        // The new rows survive the rollback and are marked released, so the reservation is handed
        // back as a step of its own and does not just vanish with the transaction.
        EXPECT_EQ(value("SELECT group_concat(DISTINCT state || ':' || release_reason) FROM storage_reservation "
                        "WHERE reservation_id=?",
                        {id})
                      .toString(),
                  QStringLiteral("released:operation_rolled_back"))
            << c.code;
        // The text joins status "E" and reservation id "OLD". The task is as it was before the
        // attempt, which also lets the next case retry it.
        EXPECT_EQ(value("SELECT status || storage_reservation_id FROM task WHERE id=?", {pk}).toString(),
                  QStringLiteral("EOLD"));
    }
    // The old reservation released before the new one stays released.
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id='OLD' AND state='active'"), 0);
}

TEST_F(TaskRetryTest, RefusedReservationAnswers507AndReceivedTasksSpeakOfTheTarget)
{
    // The extra fields turn the task into one received on this node: it comes from node-b, and
    // node-a is both the local node and the destination.
    failedTaskWithReservation("TX", {{"stage", "X"}, {"local_node", "node-a"}, {"dst_node", "node-a"},
                                     {"src_node", "node-b"}});
    // There is no WHERE, so both rows of "OLD" change together. Changing one alone would be
    // refused as a mix of operations.
    exec("UPDATE storage_reservation SET operation_type='cross_node_receive', owner_type='node_transfer'");
    cfg.storage.admissionEnabled = true;
    // This hook grants nothing and returns only an error, worded for the source side.
    VyrnStorageControlService::setReserveHookForTesting(
        [](qint64, const QString&, const QString&, const QString&, const QString&, const QString&,
           const StorageRequirements&, qint64) {
            StorageReservationResult r;
            r.error.code = QStringLiteral("source_storage_space_insufficient");
            r.error.requiredBytes = 60;
            return r;
        });
    const Answer a = retry(alice, {{"taskId", "TX"}});
    EXPECT_EQ(a.status, 507);
    // The code is reworded from source to target, because on a receiving node it is the target's
    // storage that is short.
    EXPECT_EQ(a.err, QStringLiteral("target_storage_space_insufficient"));
    // The recorded error is looked up by the code of the answer, so it must have been stored under
    // the reworded code, with the message of that code and the 60 bytes unchanged.
    const auto recorded = takeLastStorageError(a.err);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->message, storageErrorUserMessage(QStringLiteral("target_storage_space_insufficient")));
    EXPECT_EQ(recorded->requiredBytes, 60);
}

// Calls prepareTaskRetryReservation directly, with one thing wrong per case. They all end in the
// same error code, so SCOPED_TRACE is what names the failing case.
TEST_F(TaskRetryTest, RetryPlanRefusesInconsistentReservations)
{
    // The case "otherTenant" looks up this tenant's id in its SQL, so the row must exist first.
    insert("tenant_corp", {{"corp_id", "corp-other"}, {"name", "Other"}});
    struct Case {
        const char* name;
        const char* sql;  // applied to the consistent fixture
        bool daysValid;
    };
    // Each statement breaks one rule of a fixture that otherwise passes. For example, 200 consumed
    // of 100 granted leaves a negative remainder, and renaming the database role to "data" gives
    // two rows for one role. The first case changes no row and only passes daysValid as false.
    const Case cases[] = {
        {"daysOutOfRange", "", false},
        {"consumedAboveGranted", "UPDATE storage_reservation SET consumed_bytes=200 WHERE volume_role='data'", true},
        {"otherTasksReservation", "UPDATE storage_reservation SET owner_key='OTHER' WHERE volume_role='database'", true},
        {"mixedOperations", "UPDATE storage_reservation SET operation_type='library_upload' WHERE volume_role='data'", true},
        {"repeatedRole", "UPDATE storage_reservation SET volume_role='data' WHERE volume_role='database'", true},
        {"unknownState", "UPDATE storage_reservation SET state='pending' WHERE volume_role='data'", true},
        {"unknownRole", "UPDATE storage_reservation SET volume_role='system' WHERE volume_role='database'", true},
        {"otherTenant", "UPDATE storage_reservation SET corp_id='corp-other', tenant_id=(SELECT id FROM tenant_corp "
                        "WHERE corp_id='corp-other') WHERE volume_role='data'", true},
        {"fileWithoutPlan", "DELETE FROM file_security_processing_plan WHERE id=(SELECT MIN(id) FROM "
                            "file_security_processing_plan)", true},
        {"planWithoutCrypto", "UPDATE file_security_processing_plan_stage SET step_key='virus'", true},
        {"fileCountDiffers", "UPDATE task SET file_cnt=3", true},
        {"sizeDiffers", "UPDATE task SET total_size=1", true},
        {"noRows", "DELETE FROM storage_reservation", true},
        {"admissionDisabledId", "UPDATE task SET storage_reservation_id='admission-disabled'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture uses the same task id and reservation id each time, so the rows of the case
        // before must go first.
        exec("DELETE FROM storage_reservation");
        exec("DELETE FROM task");
        const qint64 pk = failedTaskWithReservation();
        if (*c.sql) {
            // exec returns the error text, empty on success. A statement that failed would leave
            // the fixture consistent and the refusal below would be missed for the wrong reason.
            ASSERT_EQ(exec(QLatin1String(c.sql)), QString());
        }
        // Read back after the case's SQL, so that the changed size or file count reaches the call
        // as the task's own value and is compared with the file rows.
        const qint64 total = value("SELECT total_size FROM task WHERE id=?", {pk}).toLongLong();
        const int fileCnt = value("SELECT file_cnt FROM task WHERE id=?", {pk}).toInt();
        TaskRetryReservation plan;
        QString err;
        EXPECT_FALSE(prepareTaskRetryReservation(conn(), pk, tenantId, "TE", total, fileCnt, c.daysValid, &plan, &err));
        EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
    }

    // The consistent fixture itself passes, with the worked figures.
    exec("DELETE FROM storage_reservation");
    exec("DELETE FROM task");
    const qint64 pk = failedTaskWithReservation();
    TaskRetryReservation plan;
    QString err;
    ASSERT_TRUE(prepareTaskRetryReservation(conn(), pk, tenantId, "TE", 5 * 1024, 2, true, &plan, &err))
        << err.toStdString();
    // The same rows unbroken: the active data row makes the old reservation one to release, and an
    // ordinary send is not a cross-node receive.
    EXPECT_EQ(plan.reservationId, QStringLiteral("OLD"));
    EXPECT_TRUE(plan.releaseOld);
    EXPECT_FALSE(plan.crossNodeReceive);
    EXPECT_EQ(plan.requirements.bytesByRole.value("data"), 60);
    EXPECT_EQ(plan.requirements.bytesByRole.value("database"), 0);

    // With admission on, the refusal answers 503.
    cfg.storage.admissionEnabled = true;
    // Breaks the data row as in "consumedAboveGranted", but now goes through taskRetry, to show
    // which status the caller sees.
    exec("UPDATE storage_reservation SET consumed_bytes=200 WHERE volume_role='data'");
    const Answer a = retry(QStringLiteral("TE"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.err, QStringLiteral("storage_metadata_unavailable"));
}

}  // namespace
