// The query gauges of the metrics sampler on a real database: the task-level waits (an approval still pending, a
// transfer to a peer between two attempts) are counted by reason with the age of the oldest, the tasks that wait
// for nothing are left out, and a reason with no task left drops to 0; the files whose download preparation waits
// on its backend job (for the key service, for a worker), and the tasks whose archive job no worker took, are counted
// the same way; transfers with a peer are counted by worker state.
#include "gateway/vyrn_metrics_sampler.h"

#include "core/vyrn_metrics.h"
#include "support/metrics_series.h"

#include "unit/auth/session_fixture.h"

#include <QDateTime>
#include <QSqlQuery>

namespace {

class MetricsSampler : public IdentityDbTest {
protected:
    qint64 addTask(const char* taskId, const char* status, const char* approvalStatus, qint64 submittedAt)
    {
        QSqlQuery q(handle->database());
        q.prepare(QStringLiteral("INSERT INTO task(task_id, created_at, updated_at, status, approval_status, "
                                 "approval_submitted_at) VALUES(?,?,?,?,?,?)"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        q.addBindValue(QString::fromLatin1(taskId));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(QString::fromLatin1(status));
        q.addBindValue(QString::fromLatin1(approvalStatus));
        q.addBindValue(submittedAt);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.lastInsertId().toLongLong();
    }
    void addDiagnostic(qint64 taskPk, const char* workerState, qint64 lastErrorAt)
    {
        QSqlQuery q(handle->database());
        q.prepare(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, last_error_at, "
                                 "updated_at) VALUES(?,'node-b',?,?,?)"));
        q.addBindValue(taskPk);
        q.addBindValue(QString::fromLatin1(workerState));
        q.addBindValue(lastErrorAt);
        q.addBindValue(lastErrorAt);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    void addJob(const char* jobId, qint64 filePk, const char* status, const char* reason, const QVariant& nextRunAt,
                qint64 createdAt, qint64 updatedAt)
    {
        QSqlQuery q(handle->database());
        q.prepare(QStringLiteral(
            "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "status, subject_type, subject_id, payload_json, reason_code, failure_retryable, attempt_count, "
            "max_attempts, next_run_at, created_at, updated_at) "
            "VALUES(?, 'tenant', '1', 'decrypt_on_download', 1, 'c', ?, ?, 'task_file', ?, ?, ?, 1, 1, 3, ?, ?, ?)"));
        q.addBindValue(QString::fromLatin1(jobId));
        q.addBindValue(QString::fromLatin1(jobId));
        q.addBindValue(QString::fromLatin1(status));
        q.addBindValue(QStringLiteral("T:%1").arg(filePk));
        q.addBindValue(QStringLiteral(R"({"filePk":"%1"})").arg(filePk));
        q.addBindValue(QString::fromLatin1(reason));
        q.addBindValue(nextRunAt);
        q.addBindValue(createdAt);
        q.addBindValue(updatedAt);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    // The value of one series of the exposition, or -1 when it is not there.
    static double series(const std::string& text, const std::string& name)
    {
        return zulvas_test::metricSeries(text, name, -1);
    }
};

TEST_F(MetricsSampler, TaskWaitsAreCountedByReasonWithTheOldestAge)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    addTask("T-approval-old", "W", "pending", now - 600);
    addTask("T-approval-new", "W", "pending", now - 60);
    addTask("T-approved", "F", "approved", now - 900);     // done: waits for nothing
    addTask("T-cancelled", "C", "pending", now - 1200);    // cancelled while pending: waits for nothing
    addDiagnostic(addTask("T-peer", "W", "approved", 0), "retry_wait", now - 120);
    addDiagnostic(addTask("T-running", "R", "approved", 0), "running", now - 3000); // not between attempts

    QString err;
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    std::string text = "\n" + vyrnMetricsText();
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_approval\"}"), 2);
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_peer\"}"), 1);
    const double approvalAge = series(text, "zulvas_tasks_waiting_oldest_age_seconds{reason=\"waiting_for_approval\"}");
    EXPECT_GE(approvalAge, 600);
    EXPECT_LT(approvalAge, 700);
    const double peerAge = series(text, "zulvas_tasks_waiting_oldest_age_seconds{reason=\"waiting_for_peer\"}");
    EXPECT_GE(peerAge, 120);
    EXPECT_LT(peerAge, 220);

    // Decided and delivered: the next round says nobody waits any more.
    QSqlQuery q(handle->database());
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET status='F', approval_status='approved'")));
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    text = "\n" + vyrnMetricsText();
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_approval\"}"), 0);
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_peer\"}"), 0);
    EXPECT_EQ(series(text, "zulvas_tasks_waiting_oldest_age_seconds{reason=\"waiting_for_approval\"}"), 0);
}

TEST_F(MetricsSampler, FilesAndTasksWaitingOnTheirBackendJobAreCountedByReasonWithTheOldestAge)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QVariant none(QMetaType(QMetaType::LongLong));
    addJob("key-old", 11, "failed", "key_service_unavailable", now + 30, now - 900, now - 300);
    addJob("key-new", 12, "failed", "key_service_unavailable", now + 50, now - 900, now - 10);
    addJob("key-same-file", 12, "failed", "key_service_unavailable", now + 50, now - 900, now - 20);
    addJob("other-retry", 13, "failed", "storage_metadata_unavailable", now + 30, now - 900, now - 30);
    addJob("queued-long", 14, "queued", "", none, now - 200, now - 200);
    addJob("queued-short", 15, "queued", "", none, now - 5, now - 5);
    addJob("done", 16, "succeeded", "", none, now - 5000, now - 5000);
    // Two tasks' archive jobs: one queued long, one just now.
    QSqlQuery archive(handle->database());
    ASSERT_TRUE(archive.exec(QStringLiteral(
        "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, status, "
        "subject_type, subject_id, created_at, updated_at) VALUES "
        "('a1','tenant','1','archive_task',1,'c','a1','queued','task','T-A1',%1,%1), "
        "('a2','tenant','1','archive_task',1,'c','a2','queued','task','T-A2',%2,%2)").arg(now - 500).arg(now - 3)))
        << archive.lastError().text().toStdString();

    QString err;
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    std::string text = "\n" + vyrnMetricsText();
    const std::string key = "{reason=\"waiting_for_key_service\",stage=\"download_preparation\"}";
    const std::string worker = "{reason=\"waiting_for_worker\",stage=\"download_preparation\"}";
    EXPECT_EQ(series(text, "zulvas_files_waiting" + key), 2);
    EXPECT_EQ(series(text, "zulvas_files_waiting" + worker), 1);
    const double keyAge = series(text, "zulvas_files_waiting_oldest_age_seconds" + key);
    EXPECT_GE(keyAge, 300);
    EXPECT_LT(keyAge, 400);
    const double workerAge = series(text, "zulvas_files_waiting_oldest_age_seconds" + worker);
    EXPECT_GE(workerAge, 200);
    EXPECT_LT(workerAge, 300);
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_worker\"}"), 1);
    const double taskWorkerAge = series(text, "zulvas_tasks_waiting_oldest_age_seconds{reason=\"waiting_for_worker\"}");
    EXPECT_GE(taskWorkerAge, 500);
    EXPECT_LT(taskWorkerAge, 600);

    // Taken up and finished: the next round drops both to 0.
    QSqlQuery q(handle->database());
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE backend_job SET status='succeeded'")));
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    text = "\n" + vyrnMetricsText();
    EXPECT_EQ(series(text, "zulvas_files_waiting" + key), 0);
    EXPECT_EQ(series(text, "zulvas_files_waiting" + worker), 0);
    EXPECT_EQ(series(text, "zulvas_files_waiting_oldest_age_seconds" + worker), 0);
    EXPECT_EQ(series(text, "zulvas_tasks_waiting{reason=\"waiting_for_worker\"}"), 0);
}

// Transfers by the state their worker last recorded: one per task (the rows of its files are not counted again),
// none for a task that is done or cancelled, a state outside the workers' words as "other", and a state no
// transfer is in any more back at 0.
TEST_F(MetricsSampler, TransfersAreCountedByWorkerStateOncePerTask)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct {
        const char* taskId;
        const char* status;
        const char* state;
    } rows[] = {
        {"T-x1", "W", "retry_wait"}, {"T-x2", "W", "retry_wait"}, {"T-x3", "R", "peer_receiving"},
        {"T-x4", "W", "failed"},     {"T-x5", "F", "retry_wait"}, {"T-x6", "C", "failed"},
        {"T-x7", "W", "Bad State!"},
    };
    qint64 firstTask = 0;
    for (const auto& r : rows) {
        const qint64 task = addTask(r.taskId, r.status, "approved", 0);
        firstTask = firstTask ? firstTask : task;
        addDiagnostic(task, r.state, now - 30);
    }
    {
        // A file row of the first transfer: the task is counted once, under its task row's state.
        QSqlQuery q(handle->database());
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, worker_state, updated_at) "
                                          "VALUES(%1, 7, 'chunk_pull_claimed', %2)").arg(firstTask).arg(now)));
    }
    QString err;
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    std::string text = "\n" + vyrnMetricsText();
    const std::pair<const char*, double> expected[] = {
        {"zulvas_transfers{state=\"retry_wait\"}", 2}, {"zulvas_transfers{state=\"peer_receiving\"}", 1},
        {"zulvas_transfers{state=\"failed\"}", 1},     {"zulvas_transfers{state=\"other\"}", 1},
        {"zulvas_transfers{state=\"chunk_pull_claimed\"}", -1},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(series(text, name), value) << name;

    QSqlQuery q(handle->database());
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET status='F' WHERE task_id<>'T-x4'")));
    ASSERT_TRUE(vyrnSampleMetricsOnce(config, &err)) << err.toStdString();
    text = "\n" + vyrnMetricsText();
    EXPECT_EQ(series(text, "zulvas_transfers{state=\"retry_wait\"}"), 0);
    EXPECT_EQ(series(text, "zulvas_transfers{state=\"other\"}"), 0);
    EXPECT_EQ(series(text, "zulvas_transfers{state=\"failed\"}"), 1);
}

} // namespace
