// One pass of the delivery worker over seeded jobs: which job a claim takes and how it leases it, the recovery of a
// job whose processing could not record an outcome, and the checks processing makes before any request (the
// frozen target, the recipient, the endpoint, the approval and a requested cancellation).
#include "delivery_fixture.h"

#include "objstore/vyrn_object_storage_lease.h"
#include "objstore/vyrn_object_storage_worker.h"
#include "support/log_capture.h"

#include "db/vyrn_db.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// Adds to the delivery fixture an enabled recipient and short helpers for job rows. The tests put
// a job into a state by writing its columns directly, run one pass and read the row again.
class ClaimTest : public DeliveryTest
{
  protected:
    void SetUp() override
    {
        DeliveryTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the code below would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        recipientPk = value(QStringLiteral("SELECT id FROM object_storage_recipient")).toLongLong();
        setRow(QStringLiteral("object_storage_recipient"), recipientPk, {{"enabled", 1}});
    }
    // Creates a task and its job and returns the job's id. The task's key goes to the end of
    // tasks, so right after a call tasks.last() is the task of that job.
    qint64 addJob(const QString& taskId, int files = 1)
    {
        const qint64 t = addTask(taskId, files);
        QString err;
        // EXPECT instead of ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(create(t, &err)) << err.toStdString();
        tasks << t;
        return jobOf(t);
    }
    QVariantMap jobRow(qint64 j)
    {
        return row(QStringLiteral("object_delivery_job"), j);
    }
    void setJob(qint64 j, const QVariantMap& fields)
    {
        setRow(QStringLiteral("object_delivery_job"), j, fields);
    }
    // Builds a new service for each pass, so a change to config made just before the call takes
    // effect and nothing but the database carries over between passes.
    int runOnce(const QString& owner, int maxJobs, QString* err)
    {
        VyrnObjectStorageService s(config, db());
        return s.runOnce(owner, maxJobs, err);
    }
    // Makes the job's processing fail before it records anything: its task moved to another tenant, so it can no
    // longer be read under the job's.
    void breakTask(qint64 j)
    {
        // The second tenant is created at the first call and reused afterwards; 0 means it does
        // not exist yet.
        if (otherTenant == 0)
            otherTenant = seed.tenant(QStringLiteral("C2"));
        // Only the task row changes. The job still looks due, so the claim succeeds and the
        // failure comes afterwards, with the lease already taken.
        setRow(QStringLiteral("task"), jobRow(j).value("task_pk").toLongLong(),
               {{"tenant_id", otherTenant}, {"corp_id", "C2"}});
    }
    void disableRecipient()
    {
        // Jobs can still be created after this: create accepts a disabled recipient, and several
        // tests call this before addJob.
        setRow(QStringLiteral("object_storage_recipient"), recipientPk, {{"enabled", 0}});
    }

    QList<qint64> tasks;
    qint64 recipientPk = 0;
    qint64 otherTenant = 0;
};

TEST_F(ClaimTest, OnlyDueJobsAreClaimedInTheirOrder)
{
    // Processing answers at once: the recipient is disabled, a deferred wait that hands the attempt back.
    disableRecipient();
    const qint64 waitingNull = addJob(QStringLiteral("T-1"));
    const qint64 queuedLater = addJob(QStringLiteral("T-2"));
    const qint64 dueWait = addJob(QStringLiteral("T-3"));
    const qint64 expired = addJob(QStringLiteral("T-4"));
    const qint64 queuedNow = addJob(QStringLiteral("T-5"));
    const qint64 exhausted = addJob(QStringLiteral("T-6"));
    // A wait without a time is never due, unlike a queued job without a time, which is due at
    // once.
    setJob(waitingNull, {{"status", "retry_wait"}, {"next_retry_at", QVariant()}});
    setJob(queuedLater, {{"next_retry_at", now + 10}});
    setJob(dueWait, {{"status", "retry_wait"}, {"next_retry_at", now - 5}});
    // The lease ends exactly at now, which already counts as expired. The attempts are used up
    // too, so this job is eligible only as a take-over.
    setJob(expired, {{"status", "running"},
                     {"attempt_count", 5},
                     {"max_attempts", 5},
                     {"lease_owner", "gone"},
                     {"lease_token", "old"},
                     {"lease_expires_at", now}});
    // Queued with 5 of 5 attempts used: a new claim would need a sixth, so the job is passed over,
    // while the expired one with the same counts is taken.
    setJob(exhausted, {{"attempt_count", 5}, {"max_attempts", 5}});

    // Each pass works one job, which then waits (not due again under the fixed clock).
    const QList<qint64> all{waitingNull, queuedLater, dueWait, expired, queuedNow, exhausted};
    QList<qint64> order;
    for (int i = 0; i < 3; ++i) {
        QString err;
        // A limit of 0 still works one job, as the result of 1 shows.
        ASSERT_EQ(runOnce(QString(), 0, &err), 1) << err.toStdString();
        for (qint64 j : all) {
            // The pass does not say which job it took, so the test looks for the one that newly
            // carries the recipient's error code.
            if (jobRow(j).value("error_code").toString() == QLatin1String("object_storage_recipient_disabled") &&
                !order.contains(j))
                order << j;
        }
        ASSERT_EQ(order.size(), i + 1);
    }
    // Running with an expired lease and queued without a time come first (by id), then the ended wait.
    EXPECT_EQ(order, (QList<qint64>{expired, queuedNow, dueWait}));
    // A take-over keeps the count even at the limit (the deferred wait then hands one back).
    EXPECT_EQ(jobRow(expired).value("attempt_count").toLongLong(), 4);
    for (qint64 j : {waitingNull, queuedLater, exhausted})
        EXPECT_TRUE(jobRow(j).value("error_code").isNull()) << j;
    QString err = QStringLiteral("untouched");
    // With nothing due, the pass returns 0 and leaves the caller's error text alone.
    EXPECT_EQ(runOnce(QString(), 1, &err), 0);
    EXPECT_EQ(err, QStringLiteral("untouched"));
}

TEST_F(ClaimTest, AClaimLeasesTheJobForItsOwner)
{
    // The endpoint lookup runs inside processing, while the claim's lease is on the row.
    qint64 watched = 0;
    QVariantMap seen;
    // Stands in for the lookup and copies the job row on the way, since the lease is gone from the
    // row once the pass has recorded its outcome.
    setObjectStorageHostResolverForTesting([&](const QString&, QList<QHostAddress>* out) {
        seen = jobRow(watched);
        out->append(QHostAddress(QStringLiteral("8.8.8.8")));
        out->append(QHostAddress(QStringLiteral("1.1.1.1")));
        return true;
    });
    // An empty owner is stored under the default name, and a lease of 10 seconds is raised to 30,
    // while 45 and 120 are kept. A fresh claim counts 0 up to 1; the take-over stays at 5.
    const struct {
        QString owner;
        int leaseSeconds;
        bool takeOver;
        QString storedOwner;
        qint64 lease;
        qint64 attempts;
    } cases[] = {{QString(), 10, false, QStringLiteral("object-storage-worker"), 30, 1},
                 {QStringLiteral("w-2"), 120, false, QStringLiteral("w-2"), 120, 1},
                 {QStringLiteral("w-3"), 45, true, QStringLiteral("w-3"), 45, 5}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaseSeconds);
        config.objectStorageRecipients.leaseSeconds = c.leaseSeconds;
        watched = addJob(QStringLiteral("T-L%1").arg(++n));
        if (c.takeOver)
            setJob(watched, {{"status", "running"},
                             {"attempt_count", 5},
                             {"max_attempts", 5},
                             {"lease_owner", "gone"},
                             {"lease_token", "old"},
                             {"lease_expires_at", now - 1}});
        // The approval is checked after the endpoint, so the pass reaches the lookup and then
        // stops in a wait before it sends a request.
        setRow(QStringLiteral("task"), tasks.last(), {{"approval_status", "pending"}});
        // Without this, a pass that never reached the lookup would be judged by the row of the
        // case before.
        seen.clear();
        QString err;
        EXPECT_EQ(runOnce(c.owner, 1, &err), 1) << err.toStdString();
        EXPECT_EQ(seen.value("status").toString(), QStringLiteral("running"));
        EXPECT_EQ(seen.value("lease_owner").toString(), c.storedOwner);
        EXPECT_EQ(seen.value("lease_expires_at").toLongLong() - now, c.lease);
        // The token is new for each claim: the take-over starts with "old" in the row, which could
        // not match 32 hexadecimal digits.
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(seen.value("lease_token").toString()).hasMatch())
            << seen.value("lease_token").toString().toStdString();
        EXPECT_EQ(seen.value("attempt_count").toLongLong(), c.attempts);
        // A running job has no retry time; its lease end is what makes it due again.
        EXPECT_TRUE(seen.value("next_retry_at").isNull());
        // Takes the job out of the way, so the next case's pass can only claim its own.
        setJob(watched, {{"status", "succeeded"}, {"next_retry_at", QVariant()}});
    }
}

TEST_F(ClaimTest, RecoveryPutsAFailedJobBackOnTheRoad)
{
    // The wait is the base, but at least 2 seconds: base 1 gives 2 and base 7 gives 7. In the
    // third case the claim raises 4 to 5 of 5, so no retry is left and the job ends. In the
    // fourth, a file is still verifying, so the job waits and gets its attempt back, 4 to 5 to 4.
    // A wait of -1 means that no retry time is checked.
    const struct {
        int base;
        qint64 attempt;
        qint64 maxAttempts;
        bool verifying;
        QString status;
        QString code;
        qint64 wait;
        qint64 attemptAfter;
    } cases[] = {
        {1, 0, 5, false, QStringLiteral("retry_wait"), QStringLiteral("object_storage_worker_internal_error"), 2, 1},
        {7, 0, 5, false, QStringLiteral("retry_wait"), QStringLiteral("object_storage_worker_internal_error"), 7, 1},
        {2, 4, 5, false, QStringLiteral("partial"), QStringLiteral("object_storage_worker_internal_error"), -1, 5},
        {2, 4, 5, true, QStringLiteral("retry_wait"), QStringLiteral("object_storage_remote_outcome_unknown"), 2, 4},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.toStdString() + std::to_string(c.base));
        config.objectStorageRecipients.retryBaseSeconds = c.base;
        const qint64 j = addJob(QStringLiteral("T-R%1").arg(++n), 3);
        const QList<QVariantMap> files = filesOf(j);
        setJob(j, {{"attempt_count", c.attempt}, {"max_attempts", c.maxAttempts}});
        // One file is already delivered, which is why the job that runs out of attempts ends as
        // partial.
        setRow(QStringLiteral("object_delivery_file"), files[0].value("id").toLongLong(), {{"status", "succeeded"}});
        if (c.verifying)
            setRow(QStringLiteral("object_delivery_file"), files[1].value("id").toLongLong(),
                   {{"status", "verifying"}});
        breakTask(j);
        QString err;
        // The first job failed, so the pass returns -1. The caller gets the processing error,
        // while the job row gets the code chosen by the recovery; the two differ on purpose of
        // their readers: one names the cause, the other the job's state.
        EXPECT_EQ(runOnce(QString(), 1, &err), -1);
        EXPECT_EQ(err, QStringLiteral("object_storage_delivery_task_missing"));
        const QVariantMap r = jobRow(j);
        EXPECT_EQ(r.value("status").toString(), c.status);
        EXPECT_EQ(r.value("error_code").toString(), c.code);
        EXPECT_EQ(r.value("attempt_count").toLongLong(), c.attemptAfter);
        // The recovery also releases the lease, so the job does not have to wait for it to expire.
        EXPECT_TRUE(r.value("lease_token").isNull());
        if (c.wait > 0) {
            EXPECT_EQ(r.value("next_retry_at").toLongLong(), now + c.wait);
        }
        if (c.status == QLatin1String("partial")) {
            // The delivered file keeps its status; only the two unfinished ones take the job's
            // error code.
            const QList<QVariantMap> after = filesOf(j);
            EXPECT_EQ(after[0].value("status").toString(), QStringLiteral("succeeded"));
            for (int i = 1; i < 3; ++i)
                EXPECT_EQ(after[i].value("error_code").toString(),
                          QStringLiteral("object_storage_worker_internal_error"));
            const QVariantMap t = row(QStringLiteral("task"), tasks.last());
            // Stage and status are joined and compared as one text: stage O with status E.
            EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OE"));
            EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                           "event_type='object_storage.delivery_partial'"),
                            {tasks.last()}),
                      1);
        }
        setJob(j, {{"status", "succeeded"}, {"next_retry_at", QVariant()}});
    }
}

TEST_F(ClaimTest, APassEndsAtTheFirstJobThatFails)
{
    disableRecipient();
    const qint64 first = addJob(QStringLiteral("T-A"));
    const qint64 second = addJob(QStringLiteral("T-B"));
    const qint64 third = addJob(QStringLiteral("T-C"));
    breakTask(second);
    QString err;
    // The result counts the jobs worked before the failure, here 1, and the error is set as well.
    // A caller has to look at the error even when the result is positive; -1 is returned only when
    // the first job fails.
    EXPECT_EQ(runOnce(QStringLiteral("w"), 3, &err), 1);
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_task_missing"));
    EXPECT_EQ(jobRow(first).value("error_code").toString(), QStringLiteral("object_storage_recipient_disabled"));
    EXPECT_EQ(jobRow(second).value("error_code").toString(), QStringLiteral("object_storage_worker_internal_error"));
    // The third job was never claimed: it is still queued with no attempt used, so a later pass
    // can take it.
    EXPECT_EQ(jobRow(third).value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(jobRow(third).value("attempt_count").toLongLong(), 0);
}

TEST_F(ClaimTest, ProcessingChecksTheFrozenTargetFirst)
{
    const auto snapshotWith = [this](const QJsonObject& extra) { return snapshotText(extra); };
    // The first three cases resolve to the expected addresses, so only the snapshot can fail them.
    // In the last one the frozen list has a leading blank, a duplicate and another order, but
    // trimmed and without the duplicate it is the same pair that the resolver returns, so the
    // target passes.
    const struct {
        QString name;
        QString snapshot;
        std::optional<QStringList> resolves;
        QString status;
        QString code;
    } cases[] = {
        {QStringLiteral("part size"), snapshotWith({{QStringLiteral("multipartPartBytes"), 4194304}}),
         QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")}, QStringLiteral("failed"),
         QStringLiteral("object_storage_delivery_snapshot_invalid")},
        {QStringLiteral("node"), snapshotWith({{QStringLiteral("nodeId"), QStringLiteral("node-b")}}),
         QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")}, QStringLiteral("failed"),
         QStringLiteral("object_storage_delivery_snapshot_invalid")},
        {QStringLiteral("bucket"), snapshotWith({{QStringLiteral("bucket"), QString()}}),
         QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")}, QStringLiteral("failed"),
         QStringLiteral("object_storage_delivery_snapshot_invalid")},
        {QStringLiteral("dns"), snapshotWith({}), QStringList{QStringLiteral("8.8.4.4")}, QStringLiteral("failed"),
         QStringLiteral("object_storage_endpoint_dns_changed")},
        {QStringLiteral("addresses reordered"),
         snapshotWith({{QStringLiteral("resolvedAddresses"),
                        QJsonArray{QStringLiteral(" 8.8.8.8"), QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8")}}}),
         QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")}, QStringLiteral("retry_wait"),
         QStringLiteral("object_storage_approval_pending")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        resolvesTo(c.resolves);
        const qint64 j = addJob(QStringLiteral("T-S%1").arg(++n));
        // Written over the job's own snapshot after creation, so the values meet the checks made
        // in processing and not those made when a job is created.
        setJob(j, {{"target_snapshot_json", c.snapshot}});
        // Approval pending is the first check after the target: a target that passes shows it.
        setRow(QStringLiteral("task"), tasks.last(), {{"approval_status", "pending"}});
        QString err;
        // A failure that is recorded on the job still counts as a worked job, so the pass returns
        // 1 with status failed; -1 is for a job whose processing could not record its outcome.
        EXPECT_EQ(runOnce(QString(), 1, &err), 1) << err.toStdString();
        EXPECT_EQ(jobRow(j).value("status").toString(), c.status);
        EXPECT_EQ(jobRow(j).value("error_code").toString(), c.code);
        // Waiting for the approval costs no attempt: the claim raises the count to 1 and the wait
        // takes it back to 0.
        if (c.status == QLatin1String("retry_wait")) {
            EXPECT_EQ(jobRow(j).value("attempt_count").toLongLong(), 0);
        }
        setJob(j, {{"status", "succeeded"}, {"next_retry_at", QVariant()}});
    }
}

TEST_F(ClaimTest, UnderCancellationAVerifyingFileTurnsTargetFailuresIntoAnUnknownOutcomeWait)
{
    const qint64 j = addJob(QStringLiteral("T-V"), 2);
    const QList<QVariantMap> files = filesOf(j);
    // This file's remote result is still open, and that decides the outcome here: without it, the
    // same snapshot ends the job as failed.
    setRow(QStringLiteral("object_delivery_file"), files[1].value("id").toLongLong(), {{"status", "verifying"}});
    // The cancellation is set on the task here, not on the job as in the test that follows.
    setRow(QStringLiteral("task"), tasks.last(), {{"cancelled_at", now - 3}});
    setJob(j, {{"target_snapshot_json", snapshotText({{QStringLiteral("nodeId"), QStringLiteral("node-b")}})}});
    QString err;
    EXPECT_EQ(runOnce(QString(), 1, &err), 1) << err.toStdString();
    const QVariantMap r = jobRow(j);
    // A wait keeps the job claimable, so the verifying file can still be settled by a later pass;
    // a final status would leave it open.
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("retry_wait"));
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("object_storage_remote_outcome_unknown"));
    EXPECT_EQ(r.value("attempt_count").toLongLong(), 0);
}

TEST_F(ClaimTest, ARequestedCancellationOfUnstartedFilesEndsTheJobWithoutRequests)
{
    const qint64 j = addJob(QStringLiteral("T-C"), 3);
    // The request is set on the job itself. None of its three files has started, so nothing remote
    // has to be settled before the job can end.
    setJob(j, {{"cancel_requested_at", now - 1}});
    // A disabled recipient does not hold the cancellation up.
    disableRecipient();
    QString err;
    EXPECT_EQ(runOnce(QString(), 1, &err), 1) << err.toStdString();
    EXPECT_EQ(jobRow(j).value("status").toString(), QStringLiteral("cancelled"));
    // Each file is closed along with the job; a count below 3 would mean that one was left open
    // under a cancelled job.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_file WHERE delivery_job_id=? AND "
                                   "status='cancelled'"),
                    {j}),
              3);
    const QVariantMap t = row(QStringLiteral("task"), tasks.last());
    EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("OC"));
}

TEST_F(ClaimTest, TheWorkerLogsOnlyPassesThatCouldNotRecordAnOutcome)
{
    // A job whose outcome is recorded (a wait) logs nothing; a job that could not be put anywhere is logged with
    // its processing error; a database that cannot be opened is logged once per tick.
    disableRecipient();
    // The disabled recipient turns this job into a wait, and under the fixed clock it does not
    // come due again for the later ticks.
    addJob(QStringLiteral("T-W1"));
    {
        zulvas_test::LogCapture log;
        VyrnObjectStorageWorker worker(config);
        worker.tick();
        EXPECT_FALSE(log.contains(QStringLiteral("object storage delivery worker failed")))
            << log.lines().join(u'\n').toStdString();
    }
    // The only due job now, so the logged error has to come from it.
    breakTask(addJob(QStringLiteral("T-W2")));
    {
        zulvas_test::LogCapture log;
        VyrnObjectStorageWorker worker(config);
        worker.tick();
        EXPECT_TRUE(
            log.contains(QStringLiteral("object storage delivery worker failed: object_storage_delivery_task_missing")))
            << log.lines().join(u'\n').toStdString();
    }
    // A copy, so the fixture's own config keeps pointing at the working database.
    VyrnConfig broken = config;
    // A folder where the database file should be.
    broken.dbPath = dir.path() + QStringLiteral("/a-folder.db");
    ASSERT_TRUE(QDir().mkpath(broken.dbPath));
    zulvas_test::LogCapture log;
    VyrnObjectStorageWorker worker(broken);
    // The same worker ticks twice, so the expected count of 2 also shows that a repeated failure
    // is not silenced after its first warning.
    worker.tick();
    worker.tick();
    int warnings = 0;
    // Matches only the db_ prefix, so the test does not depend on which database error the folder
    // causes.
    for (const QString& line : log.lines())
        warnings += line.contains(QLatin1String("object storage delivery worker failed: db_")) ? 1 : 0;
    EXPECT_EQ(warnings, 2) << log.lines().join(u'\n').toStdString();
}

TEST_F(ClaimTest, TwoWorkersOnOneDatabaseNeverClaimTheSameJob)
{
    // Each job is worked once and then waits (the recipient is disabled); two workers on their own connections and
    // threads drain the due jobs together.
    disableRecipient();
    constexpr int kJobs = 24;
    for (int i = 0; i < kJobs; ++i)
        addJob(QStringLiteral("T-P%1").arg(i));
    // Atomic because both threads add to them; err and the database handle are local to each
    // thread.
    std::atomic<int> processed{0};
    std::atomic<int> failures{0};
    const auto worker = [&](const QString& owner) {
        VyrnDb handle(config);
        QString err;
        // A worker that cannot open the database counts as a failure and ends, so the check after
        // the joins reports it instead of the other worker hiding it by draining the jobs alone.
        if (!handle.open(&err)) {
            ++failures;
            return;
        }
        VyrnObjectStorageService s(config, handle.database());
        // Ends at 0, when nothing is due, and also at a negative result, so a lasting failure
        // cannot keep the thread looping. A worked job waits under the fixed clock, so the due
        // jobs run out.
        for (;;) {
            const int n = s.runOnce(owner, 1, &err);
            if (n < 0)
                ++failures;
            if (n <= 0)
                break;
            processed += n;
        }
    };
    std::thread a(worker, QStringLiteral("worker-a"));
    std::thread b(worker, QStringLiteral("worker-b"));
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // A job claimed twice would push the sum above 24, and one that was skipped would leave it
    // below.
    EXPECT_EQ(processed.load(), kJobs);
    // Counts the rows as well, since a double claim and a skipped job together could still add up
    // to 24.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job WHERE status='retry_wait' AND "
                                   "error_code='object_storage_recipient_disabled'")),
              kJobs);
}

}  // namespace
