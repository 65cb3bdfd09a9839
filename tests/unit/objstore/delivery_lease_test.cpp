// The transitions of a leased delivery job over seeded rows: waits and their backoff, reconciliation of files
// whose remote outcome is unknown, failure and delivery of files, the multipart and read-back steps, lease
// renewal, and the pacing gate with its heartbeat.
#include "delivery_fixture.h"

#include "objstore/vyrn_object_storage_lease.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <optional>

namespace
{

// The token that run() stores in the job row and that tests hand to LeasedDeliveryJob; a lease
// operation is expected to succeed while the two match.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// Prepares one task with four files and its job, already running under kToken, so a test can call
// lease transitions directly without a worker claiming the job.
class LeaseTest : public DeliveryTest
{
  protected:
    void SetUp() override
    {
        DeliveryTest::SetUp();
        if (HasFatalFailure())
            return;
        task = addTask(QStringLiteral("T-L"), 4);
        QString err;
        ASSERT_TRUE(create(task, &err)) << err.toStdString();
        job = jobOf(task);
        // Both lists are filled in one pass, so index i names the same file in each: its delivery
        // row in fileIds, its task file in filePks.
        for (const QVariantMap& f : filesOf(job)) {
            fileIds << f.value("id").toLongLong();
            filePks << f.value("file_pk").toLongLong();
        }
        run(1, 5);
    }
    void TearDown() override
    {
        // Test pacers capture locals of a test by reference, so none may stay installed after the
        // test body returns.
        DeliveryPacingGate::setSystemPacerForTesting({});
        DeliveryTest::TearDown();
    }
    // The job running under kToken after its attempt-th claim.
    void run(qint64 attempt, qint64 maxAttempts)
    {
        // Also clears the retry time, error code and finish time that an earlier transition left,
        // so a loop can reuse the one job. File rows, the task and cancel_requested_at are not
        // reset here.
        setRow(QStringLiteral("object_delivery_job"), job,
               {{"status", "running"},
                {"attempt_count", attempt},
                {"max_attempts", maxAttempts},
                {"lease_owner", "worker-1"},
                {"lease_token", kToken},
                {"lease_expires_at", now + 120},
                {"next_retry_at", QVariant()},
                {"error_code", QVariant()},
                {"finished_at", QVariant()}});
    }
    DeliveryJobRecord record()
    {
        // Rebuilt from the stored row on each call, so the attempt numbers set by the latest run()
        // reach the leased job.
        const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
        DeliveryJobRecord r;
        r.jobId = j.value("job_id").toString();
        r.taskPk = task;
        r.recipientId = recipientId;
        r.attemptCount = j.value("attempt_count").toLongLong();
        r.maxAttempts = j.value("max_attempts").toLongLong();
        return r;
    }
    QVariantMap jobRow()
    {
        return row(QStringLiteral("object_delivery_job"), job);
    }
    QVariantMap fileRow(int i)
    {
        return row(QStringLiteral("object_delivery_file"), fileIds[i]);
    }
    void setFile(int i, const QVariantMap& fields)
    {
        setRow(QStringLiteral("object_delivery_file"), fileIds[i], fields);
    }
    qint64 events(const QString& type)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type=?"), {task, type});
    }

    VyrnObjectStorageService svc() const
    {
        // Uses the config as it stands at the call, so a test changes its settings first and asks
        // for the service afterwards.
        return VyrnObjectStorageService(config, db());
    }

    qint64 task = 0;
    qint64 job = 0;
    QList<qint64> fileIds;
    QList<qint64> filePks;
};

TEST_F(LeaseTest, CountedWaitsBackOffAndDeferredWaitsHandTheAttemptBack)
{
    // A counted wait is base * 2^(attempt-1), with the exponent held between 0 and 10 and the
    // result capped at 3600 seconds. So 2/4 gives 2*8 = 16, 2/30 stays at 2*1024 = 2048, and 4/11
    // would be 4096 but is cut to 3600. A deferred wait is the base but at least 2 seconds, and it
    // takes one attempt back without going below 0.
    const struct {
        int base;
        qint64 attempt;
        bool deferred;
        qint64 wait;
        qint64 attemptAfter;
    } cases[] = {
        {2, 1, false, 2, 1},     {2, 2, false, 4, 2},      {2, 3, false, 8, 3},       {2, 4, false, 16, 4},
        {2, 6, false, 64, 6},    {2, 11, false, 2048, 11}, {2, 30, false, 2048, 30},  {1, 1, false, 1, 1},
        {1, 10, false, 512, 10}, {4, 11, false, 3600, 11}, {10, 10, false, 3600, 10}, {5000, 1, false, 3600, 1},
        {2, 0, false, 2, 0},     {1, 1, true, 2, 0},       {7, 3, true, 7, 2},        {2, 0, true, 2, 0},
    };
    for (const auto& c : cases) {
        config.objectStorageRecipients.retryBaseSeconds = c.base;
        // The limit of 99 lies above the largest attempt in the table, 30, so no case ends the job
        // instead of waiting.
        run(c.attempt, 99);
        VyrnObjectStorageService s = svc();
        QString err;
        LeasedDeliveryJob leased(s, job, kToken, record(), &err);
        // From the second round on, file 0 is already failed from the round before, and the wait
        // has to accept it in that state too.
        ASSERT_TRUE(leased.scheduleRetryWait(fileIds[0], QStringLiteral("object_storage_put_failed"), c.deferred))
            << err.toStdString();
        const QVariantMap j = jobRow();
        // Names the case in failure output as base/attempt with a d for deferred, for example
        // 7/3d.
        const std::string label = std::to_string(c.base) + "/" + std::to_string(c.attempt) + (c.deferred ? "d" : "");
        EXPECT_EQ(j.value("status").toString(), QStringLiteral("retry_wait")) << label;
        EXPECT_EQ(j.value("next_retry_at").toLongLong() - now, c.wait) << label;
        EXPECT_EQ(j.value("attempt_count").toLongLong(), c.attemptAfter) << label;
        EXPECT_EQ(j.value("error_code").toString(), QStringLiteral("object_storage_put_failed")) << label;
        // A waiting job must hold no lease, otherwise the old token would still match the row
        // while nobody is working on it.
        for (const char* lease : {"lease_owner", "lease_token", "lease_expires_at"})
            EXPECT_TRUE(j.value(lease).isNull()) << label << lease;
        const QVariantMap f = fileRow(0);
        EXPECT_EQ(f.value("status").toString(), QStringLiteral("failed")) << label;
        // The file carries the same retry time as its job, so the two rows agree on when work
        // resumes.
        EXPECT_EQ(f.value("next_retry_at").toLongLong(), now + c.wait) << label;
    }
}

TEST_F(LeaseTest, AtTheAttemptLimitACountedWaitEndsTheJob)
{
    // One delivered file is what makes the job end as partial; with none delivered, the end state
    // is failed.
    setFile(0, {{"status", "succeeded"}});
    // Attempt 3 of 3: the next counted wait has no attempt left to wait for.
    run(3, 3);
    {
        VyrnObjectStorageService s = svc();
        QString err;
        LeasedDeliveryJob leased(s, job, kToken, record(), &err);
        // The call answers true although no wait was scheduled, because ending the job is the
        // transition that was stored. True means saved, not that a retry will follow.
        ASSERT_TRUE(leased.scheduleRetryWait(fileIds[1], QStringLiteral("object_storage_put_failed"), false))
            << err.toStdString();
    }
    QVariantMap j = jobRow();
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("partial"));
    EXPECT_EQ(j.value("error_code").toString(), QStringLiteral("object_storage_put_failed"));
    EXPECT_EQ(j.value("finished_at").toLongLong(), now);
    EXPECT_TRUE(j.value("next_retry_at").isNull());
    EXPECT_EQ(fileRow(1).value("error_code").toString(), QStringLiteral("object_storage_put_failed"));
    // The end of the job reaches the task as well, which moves to status E.
    EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString(), QStringLiteral("E"));

    // A deferred wait at the limit still waits, one attempt handed back.
    setFile(1, {{"status", "queued"}});
    // Brings the ended job back to running at the limit. The deferred flag is now the difference
    // that matters: 3 attempts become 2 and the job waits.
    run(3, 3);
    VyrnObjectStorageService s = svc();
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    ASSERT_TRUE(leased.scheduleRetryWait(fileIds[1], QStringLiteral("object_storage_approval_pending"), true))
        << err.toStdString();
    j = jobRow();
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("retry_wait"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 2);
}

TEST_F(LeaseTest, AnyWaitWithAVerifyingFileReconcilesInstead)
{
    // With a base of 1 a plain first backoff would be 1 second, so the 2 seconds expected below
    // show the floor used for reconciliation.
    config.objectStorageRecipients.retryBaseSeconds = 1;
    for (const bool deferred : {false, true}) {
        // A finish time is planted so that its removal can be seen; a file whose outcome is still
        // open must not look finished.
        setFile(1, {{"status", "verifying"}, {"error_code", QVariant()}, {"finished_at", 5}});
        setFile(2, {{"status", "uploading"}, {"error_code", QVariant()}, {"next_retry_at", QVariant()}});
        run(3, 3);  // at the limit: reconciliation still wins over the end of the job
        VyrnObjectStorageService s = svc();
        QString err;
        LeasedDeliveryJob leased(s, job, kToken, record(), &err);
        // The wait names file 2, while file 1 is the one being verified. A verifying file anywhere
        // in the job is enough to change the outcome.
        ASSERT_TRUE(leased.scheduleRetryWait(fileIds[2], QStringLiteral("object_storage_put_failed"), deferred))
            << err.toStdString();
        const QVariantMap j = jobRow();
        EXPECT_EQ(j.value("status").toString(), QStringLiteral("retry_wait")) << deferred;
        EXPECT_EQ(j.value("error_code").toString(), QStringLiteral("object_storage_remote_outcome_unknown"));
        // The attempt is handed back for counted waits too, since finding out what happened
        // remotely is not a new try at delivery: 3 becomes 2 in both rounds.
        EXPECT_EQ(j.value("attempt_count").toInt(), 2) << deferred;
        EXPECT_EQ(j.value("next_retry_at").toLongLong(), now + 2) << deferred;
        EXPECT_TRUE(j.value("lease_token").isNull());
        const QVariantMap verifying = fileRow(1);
        EXPECT_EQ(verifying.value("status").toString(), QStringLiteral("verifying"));
        EXPECT_EQ(verifying.value("error_code").toString(), QStringLiteral("object_storage_remote_outcome_unknown"));
        EXPECT_EQ(verifying.value("next_retry_at").toLongLong(), now + 2);
        EXPECT_TRUE(verifying.value("finished_at").isNull());
        // The named file is not touched, and the wait's own code is stored nowhere.
        const QVariantMap named = fileRow(2);
        EXPECT_EQ(named.value("status").toString(), QStringLiteral("uploading")) << deferred;
        EXPECT_TRUE(named.value("error_code").isNull()) << deferred;
    }
}

TEST_F(LeaseTest, FinishJobFailedNamesTheFailedFileAndStopsTheOthers)
{
    // The finish time 3 differs from now, so an overwritten row would show up in the check below.
    setFile(0, {{"status", "succeeded"}, {"finished_at", 3}});
    setFile(2, {{"status", "uploading"}});
    {
        VyrnObjectStorageService s = svc();
        QString err;
        LeasedDeliveryJob leased(s, job, kToken, record(), &err);
        // The first argument is the key of the delivery file, whereas the event written by this
        // call carries the task file's key.
        ASSERT_TRUE(leased.finishJobFailed(fileIds[1], QStringLiteral("object_storage_access_denied")))
            << err.toStdString();
    }
    EXPECT_EQ(fileRow(0).value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(fileRow(0).value("finished_at").toLongLong(), 3);
    EXPECT_EQ(fileRow(1).value("error_code").toString(), QStringLiteral("object_storage_access_denied"));
    // File 1 failed itself; file 2 was uploading and file 3 had not been touched by the test. The
    // three end as failed together, so no unfinished file remains under a finished job.
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(fileRow(i).value("status").toString(), QStringLiteral("failed")) << i;
        EXPECT_EQ(fileRow(i).value("finished_at").toLongLong(), now) << i;
    }
    // Files stopped because of another one get their own code, which lets a reader tell the cause
    // from its consequences.
    for (int i : {2, 3})
        EXPECT_EQ(fileRow(i).value("error_code").toString(),
                  QStringLiteral("object_storage_delivery_stopped_after_failure"))
            << i;
    const QVariantMap j = jobRow();
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("partial"));
    EXPECT_TRUE(j.value("lease_token").isNull());
    const QVariantMap t = row(QStringLiteral("task"), task);
    // Stage and status are joined for one comparison: O and E give OE.
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OE"));
    EXPECT_EQ(t.value("error_code").toString(), QStringLiteral("object_storage_access_denied"));
    EXPECT_EQ(t.value("finished_at").toLongLong(), now);
    // value() finds the event's key and row() loads it. If the event were absent the key would be
    // 0 and the map empty, so the comparisons below would fail.
    const QVariantMap event =
        row(QStringLiteral("task_event"),
            value(QStringLiteral("SELECT id FROM task_event WHERE event_type='object_storage.delivery_partial'"))
                .toLongLong());
    EXPECT_EQ(event.value("file_pk").toLongLong(), filePks[1]);
    EXPECT_EQ(event.value("to_state").toString(), QStringLiteral("O/E"));
    EXPECT_EQ(event.value("reason_code").toString(), QStringLiteral("object_storage_access_denied"));
    EXPECT_TRUE(
        QJsonDocument::fromJson(event.value("details_json").toString().toUtf8()).object().value("partial").toBool());
    // The audit entry repeats the job's partial state here; when nothing was delivered, it says
    // failure, not failed.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM audit_event WHERE action_key='object_storage.delivery_partial'"))
                  .toString(),
              QStringLiteral("partial"));
}

TEST_F(LeaseTest, FinishJobFailedWithoutAFileKeepsACancelledTask)
{
    // The task was cancelled before the job ended, with a finish time that can be told from now.
    setRow(QStringLiteral("task"), task, {{"status", "C"}, {"finished_at", 4}});
    VyrnObjectStorageService s = svc();
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    // Key 0 means that no single file is to blame. The code then goes to the four files as it is,
    // in place of the stopped-after-failure code used when one file is named.
    ASSERT_TRUE(leased.finishJobFailed(0, QStringLiteral("boom"))) << err.toStdString();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fileRow(i).value("error_code").toString(), QStringLiteral("boom")) << i;
    EXPECT_EQ(jobRow().value("status").toString(), QStringLiteral("failed"));
    // A cancelled task is already in an end state, so the failing job must not turn C into E or
    // move the finish time.
    EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString(), QStringLiteral("C"));
    EXPECT_EQ(row(QStringLiteral("task"), task).value("finished_at").toLongLong(), 4);
    EXPECT_TRUE(
        value(QStringLiteral("SELECT file_pk FROM task_event WHERE event_type='object_storage.delivery_failed'"))
            .isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM audit_event WHERE action_key='object_storage.delivery_failed'"))
                  .toString(),
              QStringLiteral("failure"));
}

TEST_F(LeaseTest, ALostLeaseChangesNothing)
{
    // File 0 is ready for the clean-up step in every other way, so the token is the reason that
    // step is refused.
    setFile(0, {{"status", "succeeded"}, {"multipart_cleanup_pending", 1}});
    // The wait reports its own commit code, while the other operations report the lost lease.
    // Callers that look for a lost lease by code have to know this difference.
    const struct {
        const char* name;
        std::function<bool(LeasedDeliveryJob&)> op;
        const char* code;
    } cases[] = {
        {"counted wait", [this](LeasedDeliveryJob& l) { return l.scheduleRetryWait(fileIds[1], "e", false); },
         "object_storage_delivery_retry_wait_commit_failed"},
        {"finish failed", [this](LeasedDeliveryJob& l) { return l.finishJobFailed(fileIds[1], "e"); },
         "object_storage_delivery_lease_lost"},
        {"file delivered",
         [this](LeasedDeliveryJob& l) {
             return l.finishFileDelivered(fileIds[1], filePks[1], "k", 200, "s", "E", "", false);
         },
         "object_storage_delivery_lease_lost"},
        {"cleanup finished", [this](LeasedDeliveryJob& l) { return l.finishMultipartCleanup(fileIds[0]); },
         "object_storage_delivery_lease_lost"},
        {"renewal", [](LeasedDeliveryJob& l) { return l.deliveryLeaseRenewCallback(); },
         "object_storage_delivery_lease_lost"},
    };
    // Another worker took the job over.
    setRow(QStringLiteral("object_delivery_job"), job, {{"lease_token", QStringLiteral("f").repeated(32)}});
    // Whole rows are compared, not single columns, so a stray write to a column nobody thought of
    // is caught as well.
    const QVariantMap jobBefore = jobRow();
    const QVariantMap fileBefore = fileRow(1);
    const QVariantMap taskBefore = row(QStringLiteral("task"), task);
    const qint64 eventsBefore = count(QStringLiteral("SELECT COUNT(*) FROM task_event"));
    // The cases share one set of rows taken before the loop, so a change made by one operation
    // also shows in the cases after it.
    for (const auto& c : cases) {
        VyrnObjectStorageService s = svc();
        QString err;
        // The leased job still holds kToken, as a worker would that has not yet noticed the
        // takeover.
        LeasedDeliveryJob leased(s, job, kToken, record(), &err);
        EXPECT_FALSE(c.op(leased)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(jobRow(), jobBefore) << c.name;
        EXPECT_EQ(fileRow(1), fileBefore) << c.name;
        EXPECT_EQ(fileRow(0).value("multipart_cleanup_pending").toInt(), 1) << c.name;
        EXPECT_EQ(row(QStringLiteral("task"), task), taskBefore) << c.name;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), eventsBefore) << c.name;
    }
}

TEST_F(LeaseTest, FileDeliveredOnceWithItsChecksumAndEvent)
{
    VyrnObjectStorageService s = svc();
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    // Size, hash and key are taken from what creation stored. Index 1 is the second seeded file,
    // hence the 200 bytes (2*100) passed below.
    const QString sha = fileRow(1).value("expected_sha256").toString();
    const QString key = fileRow(1).value("object_key").toString();
    // The remote checksum is empty here, and the file's own hash is stored in its place. The last
    // argument marks multipart remains for later removal, which sets multipart_cleanup_pending.
    ASSERT_TRUE(
        leased.finishFileDelivered(fileIds[1], filePks[1], key, 200, sha, QStringLiteral("\"E1\""), QString(), true))
        << err.toStdString();
    const QVariantMap f = fileRow(1);
    EXPECT_EQ(f.value("status").toString(), QStringLiteral("succeeded"));
    // Delivery sets the progress to the full expected size, whatever had been recorded during the
    // upload.
    EXPECT_EQ(f.value("uploaded_bytes").toLongLong(), f.value("expected_size").toLongLong());
    EXPECT_EQ(f.value("remote_checksum_sha256").toString(), sha);
    EXPECT_EQ(f.value("remote_etag").toString(), QStringLiteral("\"E1\""));
    EXPECT_EQ(f.value("multipart_cleanup_pending").toInt(), 1);
    EXPECT_EQ(f.value("finished_at").toLongLong(), now);
    const QVariantMap e =
        row(QStringLiteral("task_event"),
            value(QStringLiteral("SELECT id FROM task_event WHERE event_type='object_storage.file_delivered'"))
                .toLongLong());
    // One delivered file does not finish the task: it stays at O/W while others are outstanding.
    EXPECT_EQ(e.value("to_state").toString(), QStringLiteral("O/W"));
    EXPECT_EQ(e.value("file_pk").toLongLong(), filePks[1]);
    const QJsonObject details = QJsonDocument::fromJson(e.value("details_json").toString().toUtf8()).object();
    EXPECT_EQ(details.value("objectKey").toString(), key);
    EXPECT_EQ(details.value("size").toInteger(), 200);
    EXPECT_EQ(details.value("jobId").toString(), record().jobId);

    // A remote checksum is kept as given; a second delivery of the same file is refused.
    ASSERT_TRUE(leased.finishFileDelivered(fileIds[2], filePks[2], key, 300, sha, "E", "remote-sum", false));
    EXPECT_EQ(fileRow(2).value("remote_checksum_sha256").toString(), QStringLiteral("remote-sum"));
    // Emptied so that the code checked next must come from this call.
    err.clear();
    // The lease is still held here; the file is refused because it has already succeeded. The
    // lost-lease code therefore also stands for a file in the wrong state.
    EXPECT_FALSE(leased.finishFileDelivered(fileIds[1], filePks[1], key, 200, sha, "E2", "", false));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_lease_lost"));
    EXPECT_EQ(fileRow(1).value("remote_etag").toString(), QStringLiteral("\"E1\""));
    // Files 1 and 2 gave one event each, and the refused repeat added none.
    EXPECT_EQ(events(QStringLiteral("object_storage.file_delivered")), 2);

    // The clean-up flag goes once.
    ASSERT_TRUE(leased.finishMultipartCleanup(fileIds[1])) << err.toStdString();
    EXPECT_EQ(fileRow(1).value("multipart_cleanup_pending").toInt(), 0);
    // With the flag already gone there is nothing left to clear, and the second call is refused in
    // the same way as a lost lease.
    EXPECT_FALSE(leased.finishMultipartCleanup(fileIds[1]));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_lease_lost"));
}

TEST_F(LeaseTest, MultipartAndReadBackStepsOfOneFile)
{
    VyrnObjectStorageService s = svc();
    QString err;
    LeasedDeliveryJob leased(s, job, kToken, record(), &err);
    // Leaves the file as an interrupted upload would: an old upload id, 150 bytes counted and,
    // below, two completed parts.
    setFile(1, {{"status", "uploading"}, {"uploaded_bytes", 150}, {"upload_id", "OLD"}});
    for (int part = 1; part <= 2; ++part)
        seed.exec(
            QStringLiteral("INSERT INTO object_delivery_part(delivery_file_id, part_number, byte_offset, "
                           "byte_length, sha256, status, created_at, updated_at) VALUES(?,?,0,1,'s','completed',1,1)"),
            {fileIds[1], part});
    DeliveryFileSteps steps(leased, fileIds[1]);
    // Parts belong to the upload id they were sent under, so a new id must drop them and set the
    // progress to 0. Otherwise a resumed transfer would skip parts the new upload does not have.
    ASSERT_TRUE(steps.recordMultipartUpload(QStringLiteral("NEW"))) << err.toStdString();
    EXPECT_EQ(fileRow(1).value("upload_id").toString(), QStringLiteral("NEW"));
    EXPECT_EQ(fileRow(1).value("uploaded_bytes").toLongLong(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=?"), {fileIds[1]}),
              0);

    // A failed file records no upload, and its parts stay.
    setFile(2, {{"status", "failed"}});
    seed.exec(
        QStringLiteral("INSERT INTO object_delivery_part(delivery_file_id, part_number, byte_offset, byte_length, "
                       "sha256, status, created_at, updated_at) VALUES(?,1,0,1,'s','completed',1,1)"),
        {fileIds[2]});
    DeliveryFileSteps failed(leased, fileIds[2]);
    // Refusal must come before the parts are deleted or be undone with them; the part row counted
    // below proves that it survived.
    EXPECT_FALSE(failed.recordMultipartUpload(QStringLiteral("X")));
    EXPECT_EQ(err, QStringLiteral("object_storage_multipart_state_failed:"));
    EXPECT_TRUE(fileRow(2).value("upload_id").isNull());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_part WHERE delivery_file_id=?"), {fileIds[2]}),
              1);

    // A read-back of 200 KiB: the start and four ranges. One file write, five renewals.
    seed.exec(QStringLiteral("CREATE TABLE write_log(what TEXT)"));
    // The triggers are created after the set-up writes above, so the log holds just what the
    // read-back causes.
    seed.exec(QStringLiteral("CREATE TRIGGER file_written AFTER UPDATE ON object_delivery_file BEGIN "
                             "INSERT INTO write_log VALUES('file'); END"));
    // UPDATE OF fires when the statement sets that column, even to the same value, so it counts
    // renewals and not changes.
    seed.exec(QStringLiteral("CREATE TRIGGER lease_renewed AFTER UPDATE OF lease_expires_at ON object_delivery_job "
                             "BEGIN INSERT INTO write_log VALUES('lease'); END"));
    // Ten seconds is below the shortest lease; the expiry checked at the end is now + 30.
    config.objectStorageRecipients.leaseSeconds = 10;
    VyrnObjectStorageService renewing(config, db());
    LeasedDeliveryJob again(renewing, job, kToken, record(), &err);
    DeliveryFileSteps readBack(again, fileIds[1]);
    // The first call moves the file to verifying and renews the lease; the four later ones just
    // renew it. Reusing one DeliveryFileSteps object matches how a single read-back runs through
    // its ranges.
    for (int call = 0; call < 5; ++call) {
        // Moving the clock at each step makes the final expiry prove that the fifth call renewed,
        // since an earlier renewal would have ended sooner.
        ++now;
        ASSERT_TRUE(readBack.markFileVerifying()) << err.toStdString();
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM write_log WHERE what='file'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM write_log WHERE what='lease'")), 5);
    EXPECT_EQ(fileRow(1).value("status").toString(), QStringLiteral("verifying"));
    EXPECT_EQ(jobRow().value("lease_expires_at").toLongLong(), now + 30);

    // The object is absent: back to uploading; a delivered file refuses both steps.
    ASSERT_TRUE(readBack.markFileRemoteAbsent()) << err.toStdString();
    // The file can be sent again from here, because a confirmed absence settles the unknown
    // outcome.
    EXPECT_EQ(fileRow(1).value("status").toString(), QStringLiteral("uploading"));
    setFile(3, {{"status", "succeeded"}});
    DeliveryFileSteps delivered(again, fileIds[3]);
    // The lease is valid in both refusals, so the code names the state of the file and not the
    // lease.
    EXPECT_FALSE(delivered.markFileRemoteAbsent());
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_file_state_conflict"));
    EXPECT_FALSE(delivered.markFileVerifying());
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_file_state_conflict"));
    EXPECT_EQ(fileRow(3).value("status").toString(), QStringLiteral("succeeded"));
}

TEST_F(LeaseTest, RenewLeaseAndTheCancellationRead)
{
    // Lease lengths under 30 seconds, negative ones included, are raised to 30, and longer ones
    // are used as given. An empty code marks a case that must succeed.
    const struct {
        int seconds;
        QString token;
        qint64 expiresIn;
        const char* code;
    } cases[] = {{10, kToken, 30, ""},
                 {120, kToken, 120, ""},
                 {-5, kToken, 30, ""},
                 {120, QStringLiteral("other"), 0, "object_storage_delivery_lease_lost"}};
    for (const auto& c : cases) {
        run(1, 5);
        // run() has just set the expiry to now + 120. Moving the clock by 7 makes a renewal to the
        // new now + 120 differ from that old value.
        now += 7;
        QString err;
        const bool ok = svc().renewLease(db(), job, c.token, c.seconds, &err);
        EXPECT_EQ(ok, QByteArray(c.code).isEmpty()) << c.seconds;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.seconds;
        if (ok) {
            EXPECT_EQ(jobRow().value("lease_expires_at").toLongLong(), now + c.expiresIn) << c.seconds;
        }
    }
    // The token still matches, but the job is no longer running, and that alone is enough to
    // refuse the renewal.
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "retry_wait"}});
    QString err;
    EXPECT_FALSE(svc().renewLease(db(), job, kToken, 120, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_lease_lost"));

    // Starts as true so that the false expected below must have been written by the call.
    bool requested = true;
    ASSERT_TRUE(readDeliveryCancelRequested(db(), job, &requested, &err));
    EXPECT_FALSE(requested);
    // The request is stored as a time, and a value in that column counts as requested.
    setRow(QStringLiteral("object_delivery_job"), job, {{"cancel_requested_at", 5}});
    ASSERT_TRUE(readDeliveryCancelRequested(db(), job, &requested, &err));
    EXPECT_TRUE(requested);
    // A missing job is reported as an error and not as "no cancellation", so a worker cannot carry
    // on with a job that is gone.
    EXPECT_FALSE(readDeliveryCancelRequested(db(), 999999, &requested, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_job_missing"));
}

TEST_F(LeaseTest, PacingGateOutcomes)
{
    const QString jobId = record().jobId;
    struct Case {
        const char* name;
        bool cancelRequested;
        QString token;
        bool checkCancel;
        int heartbeats;                    // how often the pacer asks the heartbeat before it decides
        std::optional<QString> paceError;  // nullopt: the pacer grants
        // Expected result: 0 lets the bytes go, 1 is a cancellation, 2 stops the gate with an
        // error.
        int kind;
        bool stopped;
        bool unknown;
        const char* code;
    };
    // In the cancellation and renewal cases the heartbeat answers false before paceError is
    // reached, and the gate must report its own reason in place of the pacer's
    // rate_limit_cancelled. A null paceError is a pacer that fails without text, for which the
    // gate supplies rate_limit_runtime_unavailable; a text that is given passes through unchanged.
    const Case cases[] = {
        {"granted without a heartbeat", false, kToken, true, 0, std::nullopt, 0, false, false, ""},
        {"granted after heartbeats", false, kToken, true, 3, std::nullopt, 0, false, false, ""},
        {"cancellation seen", true, kToken, true, 1, QString(), 1, false, true, "object_storage_delivery_cancelled"},
        {"quiet gate ignores it", true, kToken, false, 2, std::nullopt, 0, false, false, ""},
        {"renewal failed", false, QStringLiteral("other"), true, 1, QString(), 2, true, false,
         "object_storage_delivery_lease_lost"},
        {"pacing failed silently", false, kToken, true, 0, QString(), 2, true, false, "rate_limit_runtime_unavailable"},
        {"pacing failed", false, kToken, true, 0, QStringLiteral("rate_limit_schedule_tx_begin_failed:busy"), 2, true,
         false, "rate_limit_schedule_tx_begin_failed:busy"},
    };
    for (const Case& c : cases) {
        run(1, 5);
        // The expiry is set to one second ahead, so a renewal to now + 120 is easy to tell from no
        // renewal.
        setRow(
            QStringLiteral("object_delivery_job"), job,
            {{"cancel_requested_at", c.cancelRequested ? QVariant(now) : QVariant()}, {"lease_expires_at", now + 1}});
        QString seenKey;
        qint64 seenBytes = 0;
        // The pacer stands in for the rate limiter and captures this round's case and locals by
        // reference, so it is replaced in each round.
        DeliveryPacingGate::setSystemPacerForTesting([&](qint64 tenant, const QString& corp, const QString&,
                                                         qint64 bytes, const QString& key,
                                                         const DeliveryPacingGate::Cancel& keepAlive, QString* err) {
            EXPECT_EQ(tenant, tenantId);
            EXPECT_EQ(corp, QStringLiteral("C1"));
            seenKey = key;
            seenBytes = bytes;
            // A false heartbeat obliges the pacer to give up at once, before it decides on the
            // bytes.
            for (int i = 0; i < c.heartbeats; ++i)
                if (!keepAlive()) {
                    *err = QStringLiteral("rate_limit_cancelled");
                    return false;
                }
            if (!c.paceError)
                return true;
            *err = *c.paceError;
            return false;
        });
        VyrnObjectStorageService s = svc();
        DeliveryPacingGate gate(s, tenantId, QStringLiteral("C1"), jobId, job, c.token);
        // The quiet variant ignores a cancellation request but still runs its heartbeats, which
        // keeps the lease alive while a verification is brought to its end.
        const ObjectStorageOutcome o =
            c.checkCancel ? gate.uploadPacing()(65536) : gate.quietVerificationPacing()(65536);
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_EQ(o.stopped, c.stopped) << c.name;
        EXPECT_EQ(o.outcomeUnknown, c.unknown) << c.name;
        EXPECT_EQ(o.errorCode, QLatin1String(c.code)) << c.name;
        // Pacing is keyed by the job's text id, not its row key, so the two must not be swapped
        // when a gate is built.
        EXPECT_EQ(seenKey, QStringLiteral("object-storage:%1").arg(jobId)) << c.name;
        EXPECT_EQ(seenBytes, 65536) << c.name;
        // Every heartbeat that went on renewed the lease.
        if (c.kind == 0 && c.heartbeats > 0) {
            EXPECT_EQ(jobRow().value("lease_expires_at").toLongLong(), now + 120) << c.name;
        }
    }

    // A heartbeat whose job is gone stops the gate with the read's error.
    DeliveryPacingGate::setSystemPacerForTesting([](qint64, const QString&, const QString&, qint64, const QString&,
                                                    const DeliveryPacingGate::Cancel& keepAlive,
                                                    QString*) { return keepAlive(); });
    VyrnObjectStorageService s = svc();
    DeliveryPacingGate gone(s, tenantId, QStringLiteral("C1"), jobId, 999999, kToken);
    // Ordinary verification pacing reads the cancellation flag, and with no row for key 999999
    // that read fails and stops the gate.
    const ObjectStorageOutcome o = gone.verificationPacing()(1);
    EXPECT_EQ(o.kind, 2);
    EXPECT_TRUE(o.stopped);
    EXPECT_EQ(o.errorCode, QStringLiteral("object_storage_delivery_job_missing"));

    // The rate limiter itself, with no byte rule for the tenant, lets the bytes go at once.
    DeliveryPacingGate::setSystemPacerForTesting({});
    DeliveryPacingGate real(s, tenantId, QStringLiteral("C1"), jobId, job, kToken);
    EXPECT_EQ(real.uploadPacing()(8192).kind, 0);
    // Tenant 0 counts as no tenant: the gate answers with an error instead of letting the bytes
    // through unpaced.
    DeliveryPacingGate noTenant(s, 0, QString(), jobId, job, kToken);
    const ObjectStorageOutcome missing = noTenant.uploadPacing()(8192);
    EXPECT_EQ(missing.kind, 2);
    EXPECT_EQ(missing.errorCode, QStringLiteral("missing_tenant_id"));
}

}  // namespace
