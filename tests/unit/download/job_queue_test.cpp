/*
 * Checks the job queue kept in the backend_job table by calling VyrnJobService and then reading
 * the row back. A job goes from enqueue to claim, the claim it returns is passed to the progress,
 * wait, fail and complete calls, and the row shows what each of them wrote. Time is not waited
 * for: tests write lease ends, start times and statuses straight into the table, so their order
 * matters, as a claim must exist before its lease can be ended. One table of cases covers the
 * queue's rules, a second one the release of leases whose holder process has ended.
 */
#include "download_fixture.h"

#include "jobs/vyrn_job_service.h"
#include "support/ended_process.h"

#include <QCoreApplication>
#include <QDateTime>

#include <functional>

namespace {

// Type and key stay the same throughout, so a repeated enqueue meets the row of the first one
// instead of making another.
const QString kType = QStringLiteral("archive_task");
const QString kKey = QStringLiteral("job-key-1");

// Helpers around one job. They are public because the cases below are plain lambdas that reach
// them through a reference from outside the class.
class JobQueueTest : public DownloadTest {
public:
    // A new service for each call, made without a node name. Whatever one call leaves for the next
    // has therefore gone through the row, and claims made this way carry no node or process.
    VyrnJobService jobs() { return VyrnJobService(conn()); }

    // The defaults give a job that can be claimed at once: run time 0 lies in the past, and three
    // attempts are allowed. Several cases count on that three.
    bool enqueue(const QString& payload = QStringLiteral("{\"n\":1}"), const QString& version = QStringLiteral("v1"),
                 int maxAttempts = 3, qint64 nextRunAt = 0, QString* err = nullptr)
    {
        return jobs().enqueueJob(QStringLiteral("tenant"), kType, tenantId, corpId, kKey, nextRunAt, maxAttempts,
                                 payload, QStringLiteral("task"), QStringLiteral("T1"), version, err);
    }

    // Expects only that the call itself worked. Finding nothing to claim is no error, so callers
    // must look at `claimed` in the result before they use the token.
    VyrnBackendJobClaim claim(int lease = 60)
    {
        VyrnBackendJobClaim c;
        QString err;
        EXPECT_TRUE(jobs().claimJob(QStringLiteral("tenant"), kType, tenantId, kKey, QStringLiteral("w1"), lease, &c,
                                    &err))
            << err.toStdString();
        return c;
    }

    // Reads the row anew on each call. A test that compares before and after must keep its own
    // copy of the map.
    QVariantMap job() { return jobRow(QStringLiteral("idempotency_key=?"), {kKey}); }

    // Moves every time column back so that a later write shows as a change of updated_at.
    void ageJob() { EXPECT_EQ(exec(QStringLiteral("UPDATE backend_job SET updated_at=5, created_at=5")), QString()); }

    // One second in the past ends the lease without a wait. The update has no WHERE and so hits
    // every row, which is fine while a test holds a single job.
    void endLease() { EXPECT_EQ(exec(QStringLiteral("UPDATE backend_job SET claim_expires_at=?"),
                                     {QDateTime::currentSecsSinceEpoch() - 1}), QString()); }
};

// ---------------------------------------------------------------------------------------------------------------
// Edge cases of the queue, one row each.

struct QueueCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Gets the running test as its argument, and so works on that test's own fixture.
    std::function<void(JobQueueTest&)> run;
};

// Joins the fixture's helpers with the case parameter, so that one test body can serve the whole
// table.
class QueueCases : public JobQueueTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueCases, Holds)
{
    // A failed ASSERT inside the lambda returns from the lambda only, not from this body. Code
    // added after this call would still run.
    GetParam().run(*this);
}

// Each row becomes a test of its own with a new fixture object, so no case may build on what
// another did to its members.
const QueueCase kQueueCases[] = {
    {"SecondEnqueueWhileQueuedRefreshesTheRow",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const QVariantMap first = t.job();
         // Differs from the first enqueue in run time, attempts, payload, subject and version,
         // while scope, type, tenant and key stay the same.
         ASSERT_TRUE(t.jobs().enqueueJob(QStringLiteral("tenant"), kType, t.tenantId, t.corpId, kKey, 77, 5,
                                         QStringLiteral("{\"n\":2}"), QStringLiteral("task_file"),
                                         QStringLiteral("T9:F1"), QStringLiteral("v2")));
         const QVariantMap second = t.job();
         // One row with the same job_id shows that the waiting job was updated in place, not
         // deleted and queued again.
         EXPECT_EQ(t.count(QStringLiteral("SELECT COUNT(*) FROM backend_job")), 1);
         EXPECT_EQ(second["job_id"], first["job_id"]);
         EXPECT_EQ(second["payload_json"].toString(), QStringLiteral("{\"n\":2}"));
         EXPECT_EQ(second["subject_type"].toString(), QStringLiteral("task_file"));
         EXPECT_EQ(second["subject_id"].toString(), QStringLiteral("T9:F1"));
         EXPECT_EQ(second["next_run_at"].toLongLong(), 77);
         EXPECT_EQ(second["content_version"].toString(), QStringLiteral("v2"));
         EXPECT_EQ(second["max_attempts"].toInt(), 3) << "max_attempts never changes on a repeat";
     }},
    {"SecondEnqueueWhileRunningSucceededOrDeadChangesOnlyUpdatedAt",
     [](JobQueueTest& t) {
         for (const char* status : {"running", "succeeded", "dead"}) {
             SCOPED_TRACE(status);
             // Without this the enqueue would meet the row of the previous status, for example a
             // running one, and leave it as it is.
             ASSERT_EQ(t.exec(QStringLiteral("DELETE FROM backend_job")), QString());
             ASSERT_TRUE(t.enqueue());
             // Only the status is forced; the other columns still look like those of a queued job.
             // That is enough here, as the status is what the case varies.
             ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET status=?"), {QLatin1String(status)}), QString());
             t.ageJob();
             QVariantMap before = t.job();
             QString err;
             ASSERT_TRUE(t.jobs().enqueueJob(QStringLiteral("tenant"), kType, t.tenantId, t.corpId, kKey, 99, 1,
                                             QStringLiteral("{\"x\":1}"), QStringLiteral("s"), QStringLiteral("i"),
                                             QStringLiteral("v9"), &err))
                 << err.toStdString();
             QVariantMap after = t.job();
             // take() also removes the column from the map. With updated_at gone from both maps
             // they can be compared whole, so a change in any other column shows up.
             EXPECT_GT(after.take("updated_at").toLongLong(), 5);
             before.remove("updated_at");
             EXPECT_EQ(after, before);
         }
     }},
    {"EnqueueDefaultsAndPlatformScope",
     [](JobQueueTest& t) {
         // Tenant 0 and an empty corp are accepted in the platform scope. The 0 for max attempts
         // and the empty payload are there to bring out the defaults 3 and {}.
         ASSERT_TRUE(t.jobs().enqueueJob(QStringLiteral("platform"), kType, 0, QString(), kKey, 0, 0, QString(),
                                         QString(), QString(), QString()));
         const QVariantMap row = t.job();
         EXPECT_EQ(row["payload_json"].toString(), QStringLiteral("{}"));
         EXPECT_EQ(row["content_version"].toString(), QStringLiteral(""));
         // toString() of a NULL is empty as well, so the line before cannot tell the two apart.
         // The version is stored as an empty string, while an empty subject type becomes NULL.
         EXPECT_FALSE(row["content_version"].isNull());
         EXPECT_EQ(row["max_attempts"].toInt(), 3);
         EXPECT_EQ(row["scope_key"].toString(), QStringLiteral("platform"));
         EXPECT_TRUE(row["tenant_id"].isNull());
         EXPECT_TRUE(row["corp_id"].isNull());
         EXPECT_TRUE(row["subject_type"].isNull());
         EXPECT_EQ(row["job_id"].toString().size(), 26);
         EXPECT_EQ(row["status"].toString(), QStringLiteral("queued"));
         EXPECT_EQ(row["phase"].toString(), QStringLiteral("queued"));
     }},
    {"ScopeRuleRefusesWithBadBackendJob",
     [](JobQueueTest& t) {
         VyrnJobService jobs = t.jobs();
         struct Bad {
             QString scope;
             qint64 tenant;
             QString corp;
             QString type;
             QString key;
         };
         // Each row breaks one rule of an otherwise good request: no tenant, no corp, an unknown
         // scope, no type, no key.
         const Bad bad[] = {{QStringLiteral("tenant"), 0, t.corpId, kType, kKey},
                            {QStringLiteral("tenant"), t.tenantId, QString(), kType, kKey},
                            {QStringLiteral("world"), t.tenantId, t.corpId, kType, kKey},
                            {QStringLiteral("tenant"), t.tenantId, t.corpId, QString(), kKey},
                            {QStringLiteral("tenant"), t.tenantId, t.corpId, kType, QString()}};
         for (const Bad& b : bad) {
             QString err;
             EXPECT_FALSE(jobs.enqueueJob(b.scope, b.type, b.tenant, b.corp, b.key, 0, 3, QString(), QString(),
                                          QString(), QString(), &err));
             EXPECT_EQ(err, QStringLiteral("bad_backend_job"));
         }
         VyrnBackendJobClaim c;
         QString err;
         // An empty scope together with tenant 0 is refused. With a real tenant the progress read
         // accepts an empty scope, as later cases show.
         EXPECT_FALSE(jobs.claimJob(QString(), kType, 0, kKey, QStringLiteral("w"), 10, &c, &err));
         EXPECT_EQ(err, QStringLiteral("bad_backend_job"));
         VyrnBackendJobProgress p;
         EXPECT_FALSE(jobs.readJobProgress(QStringLiteral("x"), kType, t.tenantId, kKey, &p, &err));
         EXPECT_EQ(err, QStringLiteral("bad_backend_job"));
         // The refusals come before any write: not one of the bad requests left a row behind.
         EXPECT_EQ(t.count(QStringLiteral("SELECT COUNT(*) FROM backend_job")), 0);
     }},
    {"LeaseZeroGives300",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim(0);
         ASSERT_TRUE(c.claimed);
         const QVariantMap row = t.job();
         // Both times come from the same row, so the difference is exactly 300 however slowly the
         // test runs.
         EXPECT_EQ(row["claim_expires_at"].toLongLong() - row["claim_started_at"].toLongLong(), 300);
         EXPECT_EQ(c.claimExpiresAt, row["claim_expires_at"].toLongLong());
         EXPECT_EQ(c.attemptCount, 1);
         EXPECT_EQ(c.claimToken.size(), 36);
         EXPECT_EQ(c.contentVersion, QStringLiteral("v1"));
         EXPECT_EQ(row["phase"].toString(), QStringLiteral("initializing"));
         EXPECT_EQ(row["started_at"], row["claim_started_at"]);
     }},
    {"HeldClaimIsNotTakenUntilItsLeaseEnds",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         ASSERT_TRUE(t.claim().claimed);
         const qint64 started = t.job()["started_at"].toLongLong();
         // The first lease of 60 seconds is still running, so the call succeeds but takes nothing.
         EXPECT_FALSE(t.claim().claimed);
         t.endLease();
         // Both claims can fall within the same second, and then an overwritten start would look
         // unchanged. The odd value 3 makes any overwrite visible.
         ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET started_at=3")), QString());
         const VyrnBackendJobClaim again = t.claim();
         EXPECT_TRUE(again.claimed);
         EXPECT_EQ(again.attemptCount, 2);
         EXPECT_EQ(t.job()["started_at"].toLongLong(), 3) << "later claims keep the first start; was " << started;
     }},
    {"NotClaimedBeforeItsRunTime",
     [](JobQueueTest& t) {
         // Times are whole seconds, so a margin of two keeps the run time ahead of the clock even
         // if a second ticks over before the claim.
         ASSERT_TRUE(t.enqueue(QString(), QString(), 3, QDateTime::currentSecsSinceEpoch() + 2));
         EXPECT_FALSE(t.claim().claimed);
         EXPECT_EQ(t.job()["status"].toString(), QStringLiteral("queued"));
     }},
    {"ProgressIsClampedAndNeverGoesBack",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         VyrnJobService jobs = t.jobs();
         // 150 of 100 is stored as 100 of 100, and the empty phase is stored as running.
         ASSERT_TRUE(jobs.updateJobProgress(c, 150, 100, QStringLiteral("determinate"), QString(), QString(), 0));
         EXPECT_EQ(t.job()["progress_current"].toLongLong(), 100);
         EXPECT_EQ(t.job()["progress_total"].toLongLong(), 100);
         EXPECT_EQ(t.job()["phase"].toString(), QStringLiteral("running"));
         // A lower report is accepted without an error, but the stored 100 stays.
         ASSERT_TRUE(jobs.reportJobProgress(c, 40, 100));
         EXPECT_EQ(t.job()["progress_current"].toLongLong(), 100);
         // With a total of 0 there is nothing to measure against, so the mode becomes
         // indeterminate although determinate was asked for.
         ASSERT_TRUE(jobs.updateJobProgress(c, 5, 0, QStringLiteral("determinate"), QStringLiteral("x"), QString(), 0));
         EXPECT_EQ(t.job()["progress_mode"].toString(), QStringLiteral("indeterminate"));
     }},
    {"ProgressMovesTheLeaseForwardOnly",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim(1000);
         // Ten seconds from now would end well before the 1000 seconds already granted, so the
         // later end is kept.
         ASSERT_TRUE(t.jobs().updateJobProgress(c, 1, 2, QStringLiteral("determinate"), QString(), QString(), 10));
         EXPECT_EQ(t.job()["claim_expires_at"].toLongLong(), c.claimExpiresAt) << "a shorter lease never shortens";
         // Leaves about 5 of the 1000 seconds: the claim is still valid, but its end is now
         // earlier than the default lease would give.
         ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET claim_expires_at=claim_expires_at-995")), QString());
         // Taken before the call, so the lower bound holds even if the clock moves on meanwhile. A
         // lease of 0 stands for 300 seconds here too.
         const qint64 before = QDateTime::currentSecsSinceEpoch();
         ASSERT_TRUE(t.jobs().updateJobProgress(c, 1, 2, QStringLiteral("determinate"), QString(), QString(), 0));
         EXPECT_GE(t.job()["claim_expires_at"].toLongLong(), before + 300);
     }},
    {"LongReasonIsCutTo128And512",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         // Longer than both limits, so one text shows the cut in each of the two columns.
         const QString reason = QString(600, QLatin1Char('r'));
         ASSERT_TRUE(t.jobs().failJobRetryable(c, reason, 0));
         EXPECT_EQ(t.job()["reason_code"].toString().size(), 128);
         EXPECT_EQ(t.job()["last_error"].toString().size(), 512);
         EXPECT_EQ(t.job()["status"].toString(), QStringLiteral("failed"));
         // This was attempt 1 of 3. The job will run again, so it has no finish time yet.
         EXPECT_TRUE(t.job()["finished_at"].isNull());
     }},
    {"ThirdRetryableFailureMakesTheJobDead",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         for (int attempt = 1; attempt <= 3; ++attempt) {
             // A failed job can be claimed again as soon as its run time has come, and the 0
             // passed below makes that immediate. Each claim uses up one attempt.
             const VyrnBackendJobClaim c = t.claim();
             ASSERT_TRUE(c.claimed) << attempt;
             ASSERT_TRUE(t.jobs().failJobRetryable(c, QStringLiteral("boom"), 0));
             EXPECT_EQ(t.job()["status"].toString(),
                       attempt < 3 ? QStringLiteral("failed") : QStringLiteral("dead"));
         }
         EXPECT_FALSE(t.job()["finished_at"].isNull());
         // The flag records the kind of the last failure, not whether the job will run again: here
         // it is 1 on a dead job.
         EXPECT_EQ(t.job()["failure_retryable"].toInt(), 1);
         EXPECT_FALSE(t.claim().claimed) << "attempts used up";
     }},
    {"AWaitGivesTheAttemptBackHoweverOftenItComes",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         // Five rounds against three allowed attempts. Each claim raises the count to 1 and each
         // wait brings it back to 0; if waits were counted, the fourth claim would fail.
         for (int wait = 1; wait <= 5; ++wait) {
             const VyrnBackendJobClaim c = t.claim();
             ASSERT_TRUE(c.claimed) << wait;
             // Puts 4 into the progress so that the reset to 0 by the wait can be seen.
             ASSERT_TRUE(t.jobs().reportJobProgress(c, 4, 10));
             ASSERT_TRUE(t.jobs().waitJob(c, QStringLiteral("waiting_for_storage"),
                                          QStringLiteral("download_preparation_storage_insufficient"), 0));
             const QVariantMap row = t.job();
             EXPECT_EQ(row["status"].toString(), QStringLiteral("queued"));
             EXPECT_EQ(row["phase"].toString(), QStringLiteral("waiting_for_storage"));
             EXPECT_EQ(row["reason_code"].toString(), QStringLiteral("download_preparation_storage_insufficient"));
             EXPECT_EQ(row["attempt_count"].toInt(), 0);
             EXPECT_EQ(row["progress_current"].toLongLong(), 0);
             EXPECT_TRUE(row["claim_token"].isNull());
             EXPECT_TRUE(row["finished_at"].isNull());
         }
         VyrnBackendJobProgress p;
         ASSERT_TRUE(t.jobs().readJobProgress(QString(), kType, t.tenantId, kKey, &p));
         EXPECT_FALSE(p.terminal);
         EXPECT_TRUE(p.failureRetryable);
         const VyrnBackendJobClaim last = t.claim();
         ASSERT_TRUE(last.claimed) << "still claimable after more waits than attempts";
         // A wait needs a live lease like the other writes do. Once the lease has ended it is
         // refused, with a conflict code of its own.
         t.endLease();
         QString err;
         EXPECT_FALSE(t.jobs().waitJob(last, QStringLiteral("waiting_for_storage"), QStringLiteral("x"), 0, &err));
         EXPECT_EQ(err, QStringLiteral("backend_job_wait_state_conflict"));
     }},
    {"NotRetryableFailureIsDeadAtOnce",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         // Two attempts are left, but a failure marked as not retryable ends the job on the first
         // one. The run time 42 is stored all the same.
         ASSERT_TRUE(t.jobs().failJob(c, QStringLiteral("bad"), false, 42));
         const QVariantMap row = t.job();
         EXPECT_EQ(row["status"].toString(), QStringLiteral("dead"));
         EXPECT_EQ(row["next_run_at"].toLongLong(), 42);
         EXPECT_TRUE(row["claim_token"].isNull());
         EXPECT_EQ(row["phase"].toString(), QStringLiteral("failed"));
     }},
    {"CompletionAfterTheLeaseEndedIsRefused",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         t.endLease();
         QString err;
         EXPECT_FALSE(t.jobs().completeJob(c, QStringLiteral("{}"), &err));
         EXPECT_EQ(err, QStringLiteral("backend_job_success_state_conflict"));
         // The refused completion changed nothing: the row stays running until another claim takes
         // it.
         EXPECT_EQ(t.job()["status"].toString(), QStringLiteral("running"));
         EXPECT_FALSE(t.jobs().failJobRetryable(c, QStringLiteral("x"), 0, &err));
         EXPECT_EQ(err, QStringLiteral("backend_job_failure_state_conflict"));
         EXPECT_FALSE(t.jobs().reportJobProgress(c, 1, 2, &err));
         EXPECT_EQ(err, QStringLiteral("backend_job_progress_state_conflict"));
         EXPECT_TRUE(t.claim().claimed) << "claimable again while attempts remain";
     }},
    {"StaleTokenCannotWriteAfterAnotherClaim",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim first = t.claim();
         t.endLease();
         // The second claim works on the same job but carries a new token, which shuts out the
         // first holder.
         const VyrnBackendJobClaim second = t.claim();
         ASSERT_TRUE(second.claimed);
         QString err;
         EXPECT_FALSE(t.jobs().validateJobClaim(first, QStringLiteral("v1"), &err));
         EXPECT_EQ(err, QStringLiteral("backend_job_claim_invalid"));
         EXPECT_FALSE(t.jobs().validateJobClaim(second, QStringLiteral("v2"), &err)) << "another version";
         EXPECT_TRUE(t.jobs().validateJobClaim(second, QStringLiteral("v1"), &err));
         EXPECT_TRUE(t.jobs().completeJob(second, QString(), &err)) << err.toStdString();
     }},
    {"CompletionFillsTheSuccessColumns",
     [](JobQueueTest& t) {
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         // Stops at 3 of 10 in indeterminate mode, so that completion has something to correct: it
         // raises the current value to the total and makes the mode determinate.
         ASSERT_TRUE(t.jobs().updateJobProgress(c, 3, 10, QStringLiteral("indeterminate"), QString(), QString(), 0));
         ASSERT_TRUE(t.jobs().completeJob(c, QString()));
         const QVariantMap row = t.job();
         EXPECT_EQ(row["status"].toString(), QStringLiteral("succeeded"));
         EXPECT_EQ(row["progress_current"].toLongLong(), 10);
         EXPECT_EQ(row["progress_mode"].toString(), QStringLiteral("determinate"));
         EXPECT_EQ(row["phase"].toString(), QStringLiteral("ready"));
         EXPECT_EQ(row["result_json"].toString(), QStringLiteral("{}"));
         EXPECT_TRUE(row["claim_owner"].isNull());
         EXPECT_TRUE(row["last_error"].isNull());
         EXPECT_FALSE(row["finished_at"].isNull());
     }},
    {"ProgressReadOfAnUnknownJobAndOfAFailure",
     [](JobQueueTest& t) {
         VyrnBackendJobProgress p;
         // Old content in the result object must not survive. A missing job is no error, so the
         // empty jobId is how a caller tells that there is none.
         p.jobId = QStringLiteral("junk");
         ASSERT_TRUE(t.jobs().readJobProgress(QStringLiteral("tenant"), kType, t.tenantId, kKey, &p));
         EXPECT_TRUE(p.jobId.isEmpty());
         EXPECT_TRUE(p.status.isEmpty());
         EXPECT_EQ(p.phase, QStringLiteral("queued"));
         ASSERT_TRUE(t.enqueue());
         const VyrnBackendJobClaim c = t.claim();
         ASSERT_TRUE(t.jobs().failJob(c, QStringLiteral("why"), false, 0));
         // Failing fills both the reason and the last error. Emptying the reason by hand leaves
         // only the last error to be reported.
         ASSERT_EQ(t.exec(QStringLiteral("UPDATE backend_job SET reason_code=''")), QString());
         ASSERT_TRUE(t.jobs().readJobProgress(QString(), kType, t.tenantId, kKey, &p));
         EXPECT_EQ(p.reasonCode, QStringLiteral("why")) << "the last error stands in for an empty reason";
         EXPECT_TRUE(p.terminal);
     }},
    {"LeaseEndedOnTheLastAttemptIsSweptToDeadRetryable",
     [](JobQueueTest& t) {
         // With a single attempt allowed, the claim below is also the last one.
         ASSERT_TRUE(t.enqueue(QString(), QString(), 1));
         ASSERT_TRUE(t.claim().claimed);
         QString err;
         // Returns the number of jobs it ended. The next calls show that the lease must be over
         // and the type must match before one counts.
         EXPECT_EQ(t.jobs().endExpiredFinalAttempts(kType, 5, &err), 0) << "lease still running";
         t.endLease();
         EXPECT_EQ(t.jobs().endExpiredFinalAttempts(QStringLiteral("other"), 5, &err), 0);
         EXPECT_EQ(t.jobs().endExpiredFinalAttempts(kType, 5, &err), 1) << err.toStdString();
         const QVariantMap row = t.job();
         EXPECT_EQ(row["status"].toString(), QStringLiteral("dead"));
         EXPECT_EQ(row["reason_code"].toString(), QStringLiteral("backend_job_lease_expired"));
         EXPECT_EQ(row["last_error"].toString(), QStringLiteral("backend_job_lease_expired"));
         EXPECT_EQ(row["failure_retryable"].toInt(), 1);
         EXPECT_TRUE(row["claim_owner"].isNull());
         EXPECT_FALSE(row["finished_at"].isNull());
     }},
};

// The last argument names each test after its row, for example
// Queue/QueueCases.Holds/LeaseZeroGives300, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Queue, QueueCases, ::testing::ValuesIn(kQueueCases),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// A claim through a service that knows the node names this node and this process; one through a service without a
// node names none, also when an earlier claim of the row did.
TEST_F(JobQueueTest, AClaimNamesItsHolderProcessOnlyWhenTheServiceKnowsTheNode)
{
    ASSERT_TRUE(enqueue());
    VyrnBackendJobClaim c;
    QString err;
    ASSERT_TRUE(VyrnJobService(conn(), QStringLiteral("node-j"))
                    .claimJob(QStringLiteral("tenant"), kType, tenantId, kKey, QStringLiteral("w1"), 60, &c, &err))
        << err.toStdString();
    ASSERT_TRUE(c.claimed);
    EXPECT_EQ(job()["claim_node_id"].toString(), QStringLiteral("node-j"));
    EXPECT_EQ(job()["claim_process_id"].toLongLong(), QCoreApplication::applicationPid());
    // The second claim can only take the row once the first lease is over.
    endLease();
    ASSERT_TRUE(claim().claimed);
    // The claim has to clear both columns. A node and process left from before would make the
    // start-up release judge the new claim by its old holder.
    EXPECT_TRUE(job()["claim_node_id"].isNull());
    EXPECT_TRUE(job()["claim_process_id"].isNull());
}

// At start-up the leases of the running jobs whose holder is an earlier process of this node end at once: the next
// claim takes the job up. A live holder, another node's holder, a claim with no holder and a lease that ended
// already are left as they are.
using zulvas_test::HolderPid;
// One held job as start-up finds it, and whether its lease should be ended.
struct HeldJobCase {
    const char* name;
    // Compared with node-j, the node of the service that does the release.
    const char* node;
    HolderPid pid;
    qint64 claimedAgo;  // seconds before now
    // The expected outcome: true if the release ends the lease.
    bool released;
    // Sets the lease end 5 seconds into the past instead of 300 ahead. The last column must be
    // given only where this is wanted.
    bool expiredAlready = false;
};

class JobHolderRelease : public JobQueueTest, public ::testing::WithParamInterface<HeldJobCase> {};

// Claims the job in the normal way, rewrites its holder and times as the case asks, runs the
// release as node-j and compares the row with what was written.
TEST_P(JobHolderRelease, StartUpEndsOnlyTheLeasesOfEndedProcessesOfThisNode)
{
    const HeldJobCase& c = GetParam();
    const QVariant pid = zulvas_test::holderPidValue(c.pid);
    // A case that needs a process must have got a real pid; otherwise it would quietly test a
    // claim without a holder.
    ASSERT_TRUE(c.pid == HolderPid::None || pid.toLongLong() > 0);
    ASSERT_TRUE(enqueue());
    const VyrnBackendJobClaim held = claim(300);
    ASSERT_TRUE(held.claimed);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 expires = c.expiredAlready ? now - 5 : now + 300;
    // The claim came from a service without a node, so the holder is written in by hand. Token and
    // attempt count stay as the claim left them, and the checks below rely on both.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET claim_node_id=?, claim_process_id=?, claim_started_at=?, "
                                  "claim_expires_at=?"),
                   {QString::fromLatin1(c.node), pid, now - c.claimedAgo, expires}),
              QString());

    QStringList released;
    QString err;
    ASSERT_TRUE(VyrnJobService(conn(), QStringLiteral("node-j")).releaseClaimsOfEndedProcesses(&released, &err))
        << err.toStdString();
    const QVariantMap row = job();
    // The release ends only the lease. Status stays running in both outcomes, and it is the next
    // claim that moves the job on.
    EXPECT_EQ(row["status"].toString(), QStringLiteral("running"));
    if (c.released) {
        EXPECT_EQ(released, QStringList{held.jobId});
        EXPECT_LE(row["claim_expires_at"].toLongLong(), QDateTime::currentSecsSinceEpoch());
        // The old holder can write nothing any more, and the next claim takes the job at once.
        EXPECT_FALSE(jobs().reportJobProgress(held, 1, 2, &err));
        EXPECT_TRUE(claim().claimed);
        // The attempt of the ended process still counts, unlike one given back by a wait.
        EXPECT_EQ(job()["attempt_count"].toInt(), 2);
    } else {
        EXPECT_TRUE(released.isEmpty()) << released.join(' ').toStdString();
        // Must be the very value written above, so even a lease that was over already is not
        // moved.
        EXPECT_EQ(row["claim_expires_at"].toLongLong(), expires);
        EXPECT_EQ(row["claim_token"].toString(), held.claimToken);
    }
    // A service that knows no node ends nothing.
    EXPECT_TRUE(jobs().releaseClaimsOfEndedProcesses(&released, &err));
    // In the released cases the list still held the job's id from the first call, so this also
    // shows that each call starts the list afresh.
    EXPECT_TRUE(released.isEmpty());
}

// The pid alone does not decide. The test's own pid with a claim made now is kept, but with a
// claim 3600 seconds old it is released, as that claim was made before this process started. The
// 1000000000 seconds, some 31 years, do the same for another live process.
INSTANTIATE_TEST_SUITE_P(
    Holders, JobHolderRelease,
    ::testing::Values(HeldJobCase{"EndedProcess", "node-j", HolderPid::Ended, 5, true},
                      HeldJobCase{"EarlierProcessWithThisPid", "node-j", HolderPid::This, 3600, true},
                      HeldJobCase{"PidReusedByALiveProcess", "node-j", HolderPid::LiveOlder, 1000000000, true},
                      HeldJobCase{"LiveOtherProcess", "node-j", HolderPid::LiveOlder, 0, false},
                      HeldJobCase{"ThisProcess", "node-j", HolderPid::This, 0, false},
                      HeldJobCase{"AnotherNodesProcess", "node-k", HolderPid::Ended, 5, false},
                      HeldJobCase{"NoHolder", "node-j", HolderPid::None, 5, false},
                      HeldJobCase{"LeaseEndedAlready", "node-j", HolderPid::Ended, 400, false, true}),
    [](const ::testing::TestParamInfo<HeldJobCase>& info) { return std::string(info.param.name); });

} // namespace
