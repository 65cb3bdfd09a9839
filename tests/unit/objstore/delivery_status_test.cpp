// The delivery status object, and the read, retry and cancel operations over created jobs; the task events and
// audit records of a delivery; the cancel request that task cancellation sends.
#include "delivery_fixture.h"

#include "support/statement_plans.h"
#include "task/vyrn_lifecycle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace
{

// Every test starts with one created delivery for task T-S with three files. The tests then write
// the row states they need straight into the tables and call the service on them, so no worker has
// to run.
class DeliveryStatusTest : public DeliveryTest
{
  protected:
    void SetUp() override
    {
        DeliveryTest::SetUp();
        // A fatal failure inside the base SetUp returns from that function alone, so it has to be
        // checked here. Without the check the code below would go on with a half-prepared fixture.
        if (HasFatalFailure())
            return;
        task = addTask(QStringLiteral("T-S"), 3);
        QString err;
        // When this assertion fails, SetUp returns early and googletest skips the test body, so no
        // test runs with the row keys still at 0.
        ASSERT_TRUE(create(task, &err)) << err.toStdString();
        job = jobOf(task);
        // The numeric row key in job addresses table rows in setRow and row, while this text id is
        // what requests and replies carry. The two are not interchangeable.
        jobId = row(QStringLiteral("object_delivery_job"), job).value("job_id").toString();
        files = filesOf(job);
    }
    // Calls the service below the request level: no user is passed, and the outcome is the
    // returned object plus err instead of a status code.
    QJsonObject status(QString* err)
    {
        return service().deliveryStatusForTask(tenantId, task, err);
    }
    // Runs one of the service's operations, given as a member pointer, the way a request would. A
    // null caller stands for the sender, who created the task.
    Answer op(Operation o, const QJsonObject& body, const AuthUser* as = nullptr)
    {
        return call(o, body, as ? as : &sender);
    }
    // Counts over the whole audit table without filtering by task or job, so an expected number is
    // the total for that action in the running test.
    qint64 audits(const QString& action)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key=?"), {action});
    }
    qint64 task = 0;
    qint64 job = 0;
    QString jobId;
    // The rows as SetUp read them. They do not follow later changes, so they serve for ids and
    // names, and a test that checks a change reads the rows again with filesOf(job).
    QList<QVariantMap> files;
};

// Gives the job and its files distinct values, reads the status object back, and then swaps the
// stored snapshot to see how the target and the multipart flag react.
TEST_F(DeliveryStatusTest, StatusObjectOfAJobAndItsFiles)
{
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"status", "retry_wait"}, {"attempt_count", 2}, {"next_retry_at", 1234}, {"error_code", "e1"}});
    setRow(
        QStringLiteral("object_delivery_file"), files[0].value("id").toLongLong(),
        {{"status", "succeeded"}, {"remote_etag", "\"etag\""}, {"finished_at", 99}, {"multipart_cleanup_pending", 1}});
    // A file of exactly the threshold is multipart before any upload; a smaller one only with an upload id.
    config.objectStorageRecipients.multipartThresholdBytes = 1;  // the snapshot's own threshold wins
    // Replaces the stored snapshot with one whose threshold is 200, against the 1 configured
    // above. The different values show below which of the two decided.
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"target_snapshot_json", snapshotText({{"multipartThresholdBytes", 200}})}});
    setRow(QStringLiteral("object_delivery_file"), files[2].value("id").toLongLong(), {{"upload_id", "U1"}});
    QString err;
    const QJsonObject s = status(&err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(s.value("jobId").toString(), jobId);
    EXPECT_EQ(s.value("recipientId").toString(), recipientId);
    EXPECT_EQ(s.value("recipientVersion").toInt(), recipientVersion);
    EXPECT_EQ(s.value("status").toString(), QStringLiteral("retry_wait"));
    EXPECT_EQ(s.value("attemptCount").toInt(), 2);
    EXPECT_EQ(s.value("maxAttempts").toInt(), config.objectStorageRecipients.maxRetryCount);
    EXPECT_EQ(s.value("nextRetryAt").toInteger(), 1234);
    // toBool also gives false for an absent key, so this check accepts either form.
    EXPECT_FALSE(s.value("cancelRequested").toBool());
    EXPECT_EQ(s.value("errorCode").toString(), QStringLiteral("e1"));
    EXPECT_EQ(s.value("createdAt").toInteger(), now);
    // An unset end time is left out of the object. The key itself is tested, because toInteger
    // would give 0 for an absent key and for a stored 0 alike.
    EXPECT_FALSE(s.contains("finishedAt"));
    const QJsonObject target = s.value("target").toObject();
    EXPECT_EQ(target.value("bucket").toString(), QStringLiteral("exchange.out"));
    EXPECT_EQ(target.value("prefix").toString(), QStringLiteral("in"));
    EXPECT_EQ(target.value("recipientType").toString(), QStringLiteral("object_storage"));
    // The reader learns the bucket and prefix, but the status must reveal neither the endpoint nor
    // the addresses it resolved to.
    EXPECT_FALSE(target.contains("endpoint"));
    EXPECT_FALSE(target.contains("resolvedAddresses"));
    EXPECT_EQ(s.value("fileCount").toInt(), 3);
    const QJsonArray list = s.value("files").toArray();
    // Has to be fatal, because the checks below index the list up to 2.
    ASSERT_EQ(list.size(), 3);
    const QJsonObject f0 = list[0].toObject();
    EXPECT_EQ(f0.value("fileId").toString(), files[0].value("file_id").toString());
    EXPECT_EQ(f0.value("objectKey").toString(), files[0].value("object_key").toString());
    EXPECT_EQ(f0.value("fileName").toString(), QStringLiteral("file-1.txt"));
    EXPECT_EQ(f0.value("expectedSize").toInteger(), 100);
    EXPECT_EQ(f0.value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(f0.value("remoteEtag").toString(), QStringLiteral("\"etag\""));
    EXPECT_EQ(f0.value("remoteChecksumSha256").toString(), QString());
    // The file has no retry time, and the reading is 0 whether the key is missing or holds 0.
    EXPECT_EQ(f0.value("nextRetryAt").toInteger(), 0);
    EXPECT_EQ(f0.value("finishedAt").toInteger(), 99);
    EXPECT_TRUE(f0.value("multipartCleanupPending").toBool());
    // With the configured threshold of 1 this file of 100 would count as multipart, so false
    // proves that the 200 from the snapshot was applied.
    EXPECT_FALSE(f0.value("multipart").toBool());                 // 100 < 200
    EXPECT_TRUE(list[1].toObject().value("multipart").toBool());  // 200 == threshold
    EXPECT_FALSE(list[1].toObject().contains("finishedAt"));
    EXPECT_TRUE(list[2].toObject().value("multipart").toBool());  // upload id

    // A snapshot that is not JSON: empty target, the configured threshold.
    setRow(QStringLiteral("object_delivery_job"), job, {{"target_snapshot_json", "not json"}, {"finished_at", 7}});
    const QJsonObject plain = status(&err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_TRUE(plain.value("target").toObject().isEmpty());
    // The same file that was below 200 is now measured against the configured 1, and 100 >= 1
    // turns the flag to true.
    EXPECT_TRUE(plain.value("files").toArray().at(0).toObject().value("multipart").toBool());
    EXPECT_EQ(plain.value("finishedAt").toInteger(), 7);

    // A present but invalid threshold is an error, not a default.
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"target_snapshot_json", snapshotText({{"multipartThresholdBytes", "8388608"}})}});
    // The threshold is a JSON string here, not a number. The whole status is then withheld, and
    // err is what tells this empty object from the one for a task without a delivery.
    EXPECT_TRUE(status(&err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_snapshot_invalid"));

    // Another tenant's view, and a task without a job: nothing, no error.
    err.clear();
    // The calls below must leave err untouched, which can be seen only because the message of the
    // failed call before them was cleared.
    EXPECT_TRUE(service().deliveryStatusForTask(tenantId + 1, task, &err).isEmpty());
    EXPECT_TRUE(service().deliveryStatusForTask(tenantId, addTask(QStringLiteral("T-NOJOB"), 1), &err).isEmpty());
    EXPECT_TRUE(err.isEmpty());
}

// Runs a table of read requests against two deliveries, covering how the ids are cleaned and
// combined and who may read, then moves one task to another tenant.
TEST_F(DeliveryStatusTest, ReadFindsTheDeliveryByEitherNameForTheRightCaller)
{
    const qint64 other = addTask(QStringLiteral("T-OTHER"), 1);
    QString err;
    // The second delivery supplies a valid job id that does not belong to T-S, for the mixed
    // request below and for the tenant check at the end.
    ASSERT_TRUE(create(other, &err)) << err.toStdString();
    const QString otherJob = row(QStringLiteral("object_delivery_job"), jobOf(other)).value("job_id").toString();
    const qint64 noJob = addTask(QStringLiteral("T-NOJOB"), 1);
    Q_UNUSED(noJob);

    // An empty code stands for success, since the loop compares it with the error text in every
    // case. The successful cases all have to lead to the delivery of T-S.
    const struct {
        const char* name;
        QJsonObject body;
        const AuthUser* as;
        int status;
        const char* code;
    } cases[] = {
        {"by task, creator", {{"taskId", " T-S "}}, &sender, 200, ""},
        {"by job, manager", {{"jobId", jobId}}, &admin, 200, ""},
        {"both matching", {{"taskId", "T-S"}, {"jobId", jobId}}, &sender, 200, ""},
        {"blanks only", {{"taskId", "  "}, {"jobId", ""}}, &sender, 400, "object_storage_delivery_identity_missing"},
        {"nothing", {}, &sender, 400, "object_storage_delivery_identity_missing"},
        {"task without job", {{"taskId", "T-NOJOB"}}, &sender, 404, "object_storage_delivery_not_found"},
        {"unknown job", {{"jobId", "ODJX"}}, &sender, 404, "object_storage_delivery_not_found"},
        {"ids of two deliveries",
         {{"taskId", "T-S"}, {"jobId", otherJob}},
         &sender,
         404,
         "object_storage_delivery_not_found"},
        {"neither creator nor manager", {{"taskId", "T-S"}}, &plain, 403, "permission_denied"},
    };
    for (const auto& c : cases) {
        // The ids are trimmed before use: " T-S " finds the task, and a request of blanks is
        // answered 400 as if no id had been given, not 404. When both ids are given they must name
        // the same delivery, so two valid ids of different deliveries end in 404.
        const Answer a = op(&VyrnObjectStorageService::deliveryRead, c.body, c.as);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.err.toStdString();
        EXPECT_EQ(a.err, QLatin1String(c.code)) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(a.reply.value("jobId").toString(), jobId) << c.name;
            // The reply names the task and its corp also when the request held just the job id.
            EXPECT_EQ(a.reply.value("taskId").toString(), QStringLiteral("T-S")) << c.name;
            EXPECT_EQ(a.reply.value("corpId").toString(), QStringLiteral("C1")) << c.name;
        } else {
            EXPECT_TRUE(a.reply.isEmpty()) << c.name;
        }
    }

    // A task that belongs to another tenant is not found from this one.
    const qint64 t2 = seed.tenant(QStringLiteral("C2"));
    // Only the task row moves; the job row keeps what creation stored. A lookup by job id must
    // therefore consult the task as well, or it would still find the delivery.
    setRow(QStringLiteral("task"), other, {{"corp_id", "C2"}, {"tenant_id", t2}});
    for (const QJsonObject& body : {QJsonObject{{"taskId", "T-OTHER"}}, QJsonObject{{"jobId", otherJob}}}) {
        const Answer a = op(&VyrnObjectStorageService::deliveryRead, body, &admin);
        // Even the manager gets 404 and not 403, so the answer does not disclose that the delivery
        // exists elsewhere.
        EXPECT_EQ(a.status, 404) << a.err.toStdString();
        EXPECT_EQ(a.err, QStringLiteral("object_storage_delivery_not_found"));
    }
}

// Prepares a partly delivered job with one succeeded, one failed and one cancelled file, retries
// it, and checks job, files, task and audit together.
TEST_F(DeliveryStatusTest, RetryRequeuesOnlyUndeliveredFilesWithAFreshBudget)
{
    // Fills the fields a retry has to reset, so that a field it forgot would show up with its old
    // value.
    setRow(QStringLiteral("object_delivery_job"), job,
           {{"status", "partial"},
            {"attempt_count", 5},
            {"error_code", "x"},
            {"finished_at", 10},
            {"cancel_requested_at", 9},
            {"next_retry_at", 8}});
    // This file is already at the recipient. If the retry requeued it, it would be sent a second
    // time.
    setRow(QStringLiteral("object_delivery_file"), files[0].value("id").toLongLong(),
           {{"status", "succeeded"}, {"finished_at", 10}, {"remote_etag", "E"}});
    setRow(QStringLiteral("object_delivery_file"), files[1].value("id").toLongLong(),
           {{"status", "failed"}, {"error_code", "boom"}, {"finished_at", 10}, {"next_retry_at", 50}});
    setRow(QStringLiteral("object_delivery_file"), files[2].value("id").toLongLong(),
           {{"status", "cancelled"}, {"error_code", "object_storage_delivery_cancelled"}, {"finished_at", 10}});
    setRow(QStringLiteral("task"), task,
           {{"status", "E"}, {"error_code", "x"}, {"finished_at", 10}, {"cancelled_at", 9}});
    // Changed after the job was created, so the 7 expected in the reply shows that a retry works
    // with the limit configured at that moment.
    config.objectStorageRecipients.maxRetryCount = 7;
    // Moves the fixture's clock on, so that updated_at can equal now only if the retry wrote it.
    now += 100;

    const Answer a = op(&VyrnObjectStorageService::deliveryRetry, {{"taskId", "T-S"}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.reply.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(a.reply.value("maxAttempts").toInt(), 7);
    const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    // The 5 used attempts are forgotten, which leaves the full 7 for the new round.
    EXPECT_EQ(j.value("attempt_count").toInt(), 0);
    for (const char* cleared : {"error_code", "finished_at", "cancel_requested_at", "next_retry_at", "lease_token"})
        EXPECT_TRUE(j.value(cleared).isNull()) << cleared;
    EXPECT_EQ(j.value("updated_at").toLongLong(), now);
    const QList<QVariantMap> after = filesOf(job);
    EXPECT_EQ(after[0].value("status").toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(after[0].value("finished_at").toLongLong(), 10);
    // Failed and cancelled files are treated alike: both go back to queued without their old error
    // and times.
    for (int i : {1, 2}) {
        EXPECT_EQ(after[i].value("status").toString(), QStringLiteral("queued"));
        EXPECT_TRUE(after[i].value("error_code").isNull());
        EXPECT_TRUE(after[i].value("finished_at").isNull());
        EXPECT_TRUE(after[i].value("next_retry_at").isNull());
    }
    const QVariantMap t = row(QStringLiteral("task"), task);
    // Joins two columns into one check: stage must be O and status W, after the status was set to
    // E above.
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OW"));
    EXPECT_TRUE(t.value("error_code").isNull());
    EXPECT_TRUE(t.value("finished_at").isNull());
    EXPECT_TRUE(t.value("cancelled_at").isNull());
    EXPECT_EQ(audits(QStringLiteral("object_storage_delivery.retry_requested")), 1);
    const QJsonObject details =
        QJsonDocument::fromJson(value(QStringLiteral("SELECT details_json FROM audit_event WHERE action_key=?"),
                                      {QStringLiteral("object_storage_delivery.retry_requested")})
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_EQ(details.value("jobId").toString(), jobId);
}

// Tries a retry in each state that forbids it and compares the rows before and after, then makes
// the audit insert fail to see that the updates are undone with it.
TEST_F(DeliveryStatusTest, RetryRefusalsChangeNothing)
{
    const struct {
        const char* name;
        QVariantMap job;
        QVariantMap task;
        int status;
        const char* code;
    } cases[] = {
        {"queued", {{"status", "queued"}}, {}, 409, "object_storage_delivery_retry_state_conflict"},
        {"running", {{"status", "running"}}, {}, 409, "object_storage_delivery_retry_state_conflict"},
        {"retry_wait", {{"status", "retry_wait"}}, {}, 409, "object_storage_delivery_retry_state_conflict"},
        {"succeeded", {{"status", "succeeded"}}, {}, 409, "object_storage_delivery_retry_state_conflict"},
        {"task no longer approved",
         {{"status", "failed"}},
         {{"approval_status", "rejected"}},
         409,
         "object_storage_delivery_retry_task_state_conflict"},
    };
    for (const auto& c : cases) {
        setRow(QStringLiteral("object_delivery_job"), job, c.job);
        // Rows keep their values from one case to the next, so a case without task changes
        // explicitly puts the approval back.
        setRow(QStringLiteral("task"), task, c.task.isEmpty() ? QVariantMap{{"approval_status", "approved"}} : c.task);
        // Leaves one file that a retry would requeue. If a refused retry touched the files after
        // all, this one would turn to queued.
        setRow(QStringLiteral("object_delivery_file"), files[1].value("id").toLongLong(), {{"status", "failed"}});
        // The whole row is compared, so a refusal that merely moved updated_at would be noticed
        // too.
        const QVariantMap before = row(QStringLiteral("object_delivery_job"), job);
        const Answer a = op(&VyrnObjectStorageService::deliveryRetry, {{"jobId", jobId}});
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job), before) << c.name;
        EXPECT_EQ(filesOf(job)[1].value("status").toString(), QStringLiteral("failed")) << c.name;
    }
    EXPECT_EQ(audits(QStringLiteral("object_storage_delivery.retry_requested")), 0);

    // An audit that cannot be written rolls the retry back.
    setRow(QStringLiteral("task"), task, {{"approval_status", "approved"}});
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "failed"}});
    // The trigger aborts every insert into audit_event, which makes the audit fail while the other
    // statements of the retry still work.
    seed.exec(
        QStringLiteral("CREATE TRIGGER no_audit BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, 'x'); END"));
    const Answer a = op(&VyrnObjectStorageService::deliveryRetry, {{"jobId", jobId}});
    EXPECT_EQ(a.status, 500);
    EXPECT_FALSE(a.err.isEmpty());
    // Job and file are both still failed, so their updates and the audit stand or fall as one
    // transaction.
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(filesOf(job)[1].value("status").toString(), QStringLiteral("failed"));
    seed.exec(QStringLiteral("DROP TRIGGER no_audit"));
}

TEST_F(DeliveryStatusTest, AJobThatChangedMeanwhileIsNotRetriedAndAFailedAuditUndoesTheCancel)
{
    // A worker's change between the check and the guarded update: the file update moves the job on first.
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "failed"}});
    setRow(QStringLiteral("object_delivery_file"), files[1].value("id").toLongLong(), {{"status", "failed"}});
    // The job is failed when the retry checks it. Requeuing the file fires this trigger, the job
    // becomes queued, and the update that expects the checked state no longer matches the row.
    seed.exec(QStringLiteral("CREATE TRIGGER meanwhile AFTER UPDATE OF status ON object_delivery_file "
                             "BEGIN UPDATE object_delivery_job SET status='queued' WHERE id=NEW.delivery_job_id; END"));
    // If the trigger were not created, the retry would simply succeed, and the failures below
    // would hide the real cause.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    Answer a = op(&VyrnObjectStorageService::deliveryRetry, {{"jobId", jobId}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("object_storage_delivery_retry_state_conflict"));
    // The value is failed and not the trigger's queued, because the rollback also takes back what
    // the trigger wrote within the transaction.
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(filesOf(job)[1].value("status").toString(), QStringLiteral("failed"));
    seed.exec(QStringLiteral("DROP TRIGGER meanwhile"));

    // A cancel whose audit cannot be stored leaves no mark.
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "retry_wait"}});
    seed.exec(
        QStringLiteral("CREATE TRIGGER no_audit BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, 'x'); END"));
    // A job in retry_wait may be cancelled, so the 500 comes from the audit and not from a state
    // check.
    a = op(&VyrnObjectStorageService::deliveryCancel, {{"jobId", jobId}});
    EXPECT_EQ(a.status, 500);
    EXPECT_FALSE(a.err.isEmpty());
    EXPECT_TRUE(row(QStringLiteral("object_delivery_job"), job).value("cancel_requested_at").isNull());
    seed.exec(QStringLiteral("DROP TRIGGER no_audit"));
    EXPECT_EQ(audits(QStringLiteral("object_storage_delivery.cancel_requested")), 0);
}

// Cancels a running job twice at different times, first as the creator and then as the manager,
// and then tries the states in which a cancel is refused.
TEST_F(DeliveryStatusTest, CancelMarksTheJobOnceAndLeavesItsStatus)
{
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "running"}, {"next_retry_at", 999999}});
    now += 50;
    Answer a = op(&VyrnObjectStorageService::deliveryCancel, {{"taskId", "T-S"}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_TRUE(a.reply.value("cancelRequested").toBool());
    // The cancel records a request and leaves the status alone; the job still reads as running.
    EXPECT_EQ(a.reply.value("status").toString(), QStringLiteral("running"));
    QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    EXPECT_EQ(j.value("cancel_requested_at").toLongLong(), now);
    // The planned 999999 is replaced by the current time, so the job does not wait for its old
    // retry time before the request can be seen.
    EXPECT_EQ(j.value("next_retry_at").toLongLong(), now);
    const qint64 first = now;

    now += 50;
    a = op(&VyrnObjectStorageService::deliveryCancel, {{"jobId", jobId}}, &admin);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    j = row(QStringLiteral("object_delivery_job"), job);
    // A repeated cancel keeps the time of the first request but moves next_retry_at again. With a
    // first cancel at T and a second at T+50, the columns hold T and T+50.
    EXPECT_EQ(j.value("cancel_requested_at").toLongLong(), first);
    EXPECT_EQ(j.value("next_retry_at").toLongLong(), now);
    // The second request succeeds and is recorded as well, although the mark was already there.
    EXPECT_EQ(audits(QStringLiteral("object_storage_delivery.cancel_requested")), 2);
    // Two records carry this action by now, so the query picks the older one explicitly.
    const QJsonObject details =
        QJsonDocument::fromJson(value(QStringLiteral("SELECT details_json FROM audit_event WHERE action_key=? "
                                                     "ORDER BY id LIMIT 1"),
                                      {QStringLiteral("object_storage_delivery.cancel_requested")})
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_EQ(details.value("jobId").toString(), jobId);
    EXPECT_TRUE(details.value("deliveredFilesRemain").toBool());

    // Partial and failed count as ended here, although a retry can still revive them. The refused
    // calls change nothing in the row.
    for (const char* ended : {"partial", "failed", "succeeded", "cancelled"}) {
        setRow(QStringLiteral("object_delivery_job"), job, {{"status", ended}});
        const QVariantMap before = row(QStringLiteral("object_delivery_job"), job);
        a = op(&VyrnObjectStorageService::deliveryCancel, {{"jobId", jobId}});
        EXPECT_EQ(a.status, 409) << ended;
        EXPECT_EQ(a.err, QStringLiteral("object_storage_delivery_cancel_state_conflict")) << ended;
        EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job), before) << ended;
    }
    // Still the two records from above: a refused cancel is not audited.
    EXPECT_EQ(audits(QStringLiteral("object_storage_delivery.cancel_requested")), 2);
}

// Exercises the function that task cancellation uses. It differs from the user's cancel on a
// failed job: that operation answers 409, while this one sets the mark.
TEST_F(DeliveryStatusTest, TaskCancellationMarksTheJobUnlessItEnded)
{
    for (const char* state : {"queued", "retry_wait", "failed", "succeeded", "cancelled"}) {
        // The null QVariant stores NULL and so removes the mark of the previous round. Otherwise
        // succeeded would still carry the one set for failed.
        setRow(QStringLiteral("object_delivery_job"), job,
               {{"status", state}, {"cancel_requested_at", QVariant()}, {"next_retry_at", QVariant()}});
        QString err;
        // Reports success for an ended job too. Finding nothing to mark is no error, so it does
        // not stop the cancellation of the task.
        ASSERT_TRUE(requestObjectDeliveryCancel(db(), task, &err)) << err.toStdString();
        const bool marked = !row(QStringLiteral("object_delivery_job"), job).value("cancel_requested_at").isNull();
        // Wrapped in QByteArray to compare the text, as comparing the bare char pointers would
        // compare addresses.
        const bool expected = QByteArray(state) != "succeeded" && QByteArray(state) != "cancelled";
        EXPECT_EQ(marked, expected) << state;
        // The read shows the request as the user's cancel would.
        const Answer a = op(&VyrnObjectStorageService::deliveryRead, {{"jobId", jobId}});
        EXPECT_EQ(a.reply.value("cancelRequested").toBool(), expected) << state;
    }
}

// Records the statements of the status, read, retry, cancel and create calls and requires that
// none of them scans the three delivery tables.
TEST_F(DeliveryStatusTest, DeliveryCallsSearchTheirTablesByIndex)
{
    // Other tasks and jobs beside the measured one, so that the planner has something to choose between.
    for (int i = 0; i < 30; ++i) {
        QString err;
        ASSERT_TRUE(create(addTask(QStringLiteral("T-MORE-%1").arg(i), 2), &err)) << err.toStdString();
    }
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "failed"}});
    // Created after the rows above are in place, so the trace covers just the calls that follow.
    zulvas_test::StatementTrace trace(db());
    QString err;
    EXPECT_FALSE(service().deliveryStatusForTask(tenantId, task, &err).isEmpty()) << err.toStdString();
    ASSERT_EQ(op(&VyrnObjectStorageService::deliveryRead, {{"taskId", "T-S"}, {"jobId", jobId}}).status, 200);
    // The order matters: the retry needs the failed state set above and leaves the job queued, and
    // the cancel after it would be refused on a failed job.
    ASSERT_EQ(op(&VyrnObjectStorageService::deliveryRetry, {{"taskId", "T-S"}}).status, 200);
    ASSERT_EQ(op(&VyrnObjectStorageService::deliveryCancel, {{"jobId", jobId}}).status, 200);
    // The task already has its delivery, so this measures the repeated creation, which must report
    // success as well.
    ASSERT_TRUE(create(task, &err)) << err.toStdString();

    const QStringList tables{"task", "object_delivery_job", "object_delivery_file"};
    // Guards the scan check below, since an empty list of scans would also result if the trace had
    // recorded nothing for a table.
    for (const QString& table : tables)
        EXPECT_TRUE(trace.touched(table)) << table.toStdString() << " was never looked up";
    const QStringList scans = trace.scanning(tables);
    EXPECT_TRUE(scans.isEmpty()) << scans.join(QStringLiteral("\n\n")).toStdString();
}

// Calls the two writers directly and reads the stored rows back, including how empty arguments are
// stored and what happens for an unknown task.
TEST_F(DeliveryStatusTest, TaskEventAndAuditWriters)
{
    const qint64 filePk = files[1].value("file_pk").toLongLong();
    QString err;
    ASSERT_TRUE(writeObjectDeliveryTaskEvent(db(), task, filePk, QStringLiteral("object_storage.file_delivered"),
                                             QStringLiteral("O/W"), QString(), QJsonObject{{"a", 1}}, &err))
        << err.toStdString();
    // A file key of 0 means that the event concerns the whole task.
    ASSERT_TRUE(writeObjectDeliveryTaskEvent(db(), task, 0, QStringLiteral("object_storage.delivery_failed"), QString(),
                                             QStringLiteral("boom"), QJsonObject(), &err))
        << err.toStdString();
    // Takes the oldest event of the task as the first one written here, and the next id as the
    // second. This holds as long as creating the delivery writes no task events and nothing is
    // inserted between the two calls.
    const qint64 fileEvent =
        value(QStringLiteral("SELECT MIN(id) FROM task_event WHERE task_pk=?"), {task}).toLongLong();
    QVariantMap e = row(QStringLiteral("task_event"), fileEvent);
    EXPECT_EQ(e.value("file_pk").toLongLong(), filePk);
    // The caller passed just the numeric keys; the text ids and the tenant are looked up by the
    // writer.
    EXPECT_EQ(e.value("file_id").toString(), files[1].value("file_id").toString());
    EXPECT_EQ(e.value("task_id").toString(), QStringLiteral("T-S"));
    EXPECT_EQ(e.value("tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(e.value("actor_type").toString(), QStringLiteral("system"));
    EXPECT_EQ(e.value("to_state").toString(), QStringLiteral("O/W"));
    // Empty strings are stored as NULL, here the reason code and in the second event the target
    // state.
    EXPECT_TRUE(e.value("reason_code").isNull());
    EXPECT_TRUE(e.value("from_state").isNull());
    EXPECT_EQ(e.value("details_json").toString(), QStringLiteral("{\"a\":1}"));
    e = row(QStringLiteral("task_event"), fileEvent + 1);
    EXPECT_TRUE(e.value("file_pk").isNull());
    EXPECT_TRUE(e.value("file_id").isNull());
    EXPECT_TRUE(e.value("to_state").isNull());
    EXPECT_EQ(e.value("reason_code").toString(), QStringLiteral("boom"));
    EXPECT_FALSE(writeObjectDeliveryTaskEvent(db(), 999999, 0, QStringLiteral("x"), QString(), QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_event_task_missing"));

    // Audit: transfer category, a warning with an error code, one fingerprint per recipient.
    const qint64 second = addTask(QStringLiteral("T-S2"), 1);
    // The details carry a jobId that contradicts the argument, to see which of the two ends up in
    // the record.
    ASSERT_TRUE(service().writeObjectDeliveryAudit(
        db(), task, jobId, recipientId, QStringLiteral("object_storage.delivery_failed"), QStringLiteral("failure"),
        QStringLiteral("boom"), QJsonObject{{"jobId", "spoofed"}}, &err))
        << err.toStdString();
    ASSERT_TRUE(service().writeObjectDeliveryAudit(db(), second, QStringLiteral("ODJ2"), recipientId,
                                                   QStringLiteral("object_storage.delivery_succeeded"),
                                                   QStringLiteral("success"), QString(), QJsonObject(), &err))
        << err.toStdString();
    QSqlQuery q(db());
    // In LIKE the dot is literal and the underscore matches any character. The pattern thus
    // selects the two records written here and passes over actions that begin with
    // object_storage_delivery, such as a retry request.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT event_category, severity, target_fingerprint, details_json, task_id, "
                                      "user_id, username, error_code FROM audit_event WHERE action_key LIKE "
                                      "'object_storage.delivery_%' ORDER BY id")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("transfer"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("warning"));
    const QString fingerprint = q.value(2).toString();
    EXPECT_EQ(fingerprint.size(), 64);
    const QJsonObject details = QJsonDocument::fromJson(q.value(3).toString().toUtf8()).object();
    // The argument wins over the caller's "spoofed" entry, so details cannot redirect a record to
    // another job.
    EXPECT_EQ(details.value("jobId").toString(), jobId);
    EXPECT_EQ(details.value("recipientId").toString(), recipientId);
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("T-S"));
    // No user was passed to the writer; it takes the one who created the task.
    EXPECT_EQ(q.value(5).toLongLong(), sender.userId);
    EXPECT_EQ(q.value(6).toString(), sender.username);
    EXPECT_EQ(q.value(7).toString(), QStringLiteral("boom"));
    ASSERT_TRUE(q.next());
    // The second record was written without an error code, which lowers the severity from warning
    // to info.
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("info"));
    // Equal although task and job differ, so neither goes into the fingerprint and records for one
    // recipient can be grouped by it.
    EXPECT_EQ(q.value(2).toString(), fingerprint);
    // The audit takes its user and task id from the task row, so an unknown task is an error and
    // not a record with gaps.
    EXPECT_FALSE(service().writeObjectDeliveryAudit(db(), 999999, jobId, recipientId, QStringLiteral("x"),
                                                    QStringLiteral("success"), QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_audit_task_missing"));
}

}  // namespace
