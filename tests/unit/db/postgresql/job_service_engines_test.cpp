// The backend job queue on both engines, through the job service itself: a repeated enqueue refreshes a waiting
// job and leaves a running one as it runs, progress never goes back, and a job sent back to wait gives its attempt
// back without going below none. PostgreSQL refuses a column of the upsert that names no table (the existing row
// and the proposed one both have it) and has no two-argument MAX.
#include "jobs/vyrn_job_service.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class JobServiceOnBothEngines : public ProjectSchemasFixture<> {
protected:
    struct Row {
        QString status;
        QString payload;
        qint64 nextRunAt = 0;
        qint64 attempts = 0;
        qint64 current = 0;
        qint64 total = 0;
    };
    static Row row(const QSqlDatabase& db, const QString& key)
    {
        QSqlQuery q(db);
        EXPECT_TRUE(q.prepare(QStringLiteral("SELECT status, payload_json, COALESCE(next_run_at, -1), attempt_count, "
                                             "progress_current, progress_total FROM backend_job WHERE "
                                             "idempotency_key=?")));
        q.addBindValue(key);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        Row r;
        if (!q.next()) {
            ADD_FAILURE() << "no job " << key.toStdString();
            return r;
        }
        r.status = q.value(0).toString();
        r.payload = q.value(1).toString();
        r.nextRunAt = q.value(2).toLongLong();
        r.attempts = q.value(3).toLongLong();
        r.current = q.value(4).toLongLong();
        r.total = q.value(5).toLongLong();
        return r;
    }
    static bool enqueue(VyrnJobService& jobs, const QString& key, qint64 nextRunAt, const QString& payload,
                        QString* err)
    {
        return jobs.enqueueJob(QStringLiteral("platform"), QStringLiteral("test_job"), 0, QString(), key, nextRunAt,
                               3, payload, QStringLiteral("thing"), key, QString(), err);
    }
};

TEST_F(JobServiceOnBothEngines, RepeatedEnqueueRefreshesOnlyAWaitingJob)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        VyrnJobService jobs(e.db(), QStringLiteral("node-a"));
        QString err;
        ASSERT_TRUE(enqueue(jobs, QStringLiteral("k1"), 0, QStringLiteral("{\"n\":1}"), &err)) << err.toStdString();
        // Still queued: the new run time and payload win.
        ASSERT_TRUE(enqueue(jobs, QStringLiteral("k1"), 5, QStringLiteral("{\"n\":2}"), &err)) << err.toStdString();
        Row r = row(e.db(), QStringLiteral("k1"));
        EXPECT_EQ(r.status.toStdString(), "queued");
        EXPECT_EQ(r.payload.toStdString(), "{\"n\":2}");
        EXPECT_EQ(r.nextRunAt, 5);

        VyrnBackendJobClaim claim;
        ASSERT_TRUE(jobs.claimJob(QStringLiteral("platform"), QStringLiteral("test_job"), 0, QStringLiteral("k1"),
                                  QStringLiteral("worker"), 60, &claim, &err))
            << err.toStdString();
        ASSERT_TRUE(claim.claimed);
        // Running: the job keeps what it runs with.
        ASSERT_TRUE(enqueue(jobs, QStringLiteral("k1"), 9, QStringLiteral("{\"n\":3}"), &err)) << err.toStdString();
        r = row(e.db(), QStringLiteral("k1"));
        EXPECT_EQ(r.status.toStdString(), "running");
        EXPECT_EQ(r.payload.toStdString(), "{\"n\":2}");
        EXPECT_EQ(r.nextRunAt, 5);

        // Progress only goes forward.
        ASSERT_TRUE(jobs.updateJobProgress(claim, 40, 100, QStringLiteral("determinate"), QString(), QString(), 60,
                                           &err))
            << err.toStdString();
        ASSERT_TRUE(jobs.updateJobProgress(claim, 10, 100, QStringLiteral("determinate"), QString(), QString(), 60,
                                           &err))
            << err.toStdString();
        r = row(e.db(), QStringLiteral("k1"));
        EXPECT_EQ(r.current, 40);
        EXPECT_EQ(r.total, 100);

        // Sent back to wait: the attempt it took is given back, once.
        ASSERT_EQ(r.attempts, 1);
        ASSERT_TRUE(jobs.waitJob(claim, QStringLiteral("waiting"), QStringLiteral("busy"), 7, &err))
            << err.toStdString();
        r = row(e.db(), QStringLiteral("k1"));
        EXPECT_EQ(r.status.toStdString(), "queued");
        EXPECT_EQ(r.attempts, 0);
        EXPECT_EQ(r.current, 0);
        // A job whose attempt count is already none stays at none.
        exec(e.db(), QStringLiteral("UPDATE backend_job SET attempt_count=0 WHERE idempotency_key='k1'"));
        ASSERT_TRUE(jobs.claimJob(QStringLiteral("platform"), QStringLiteral("test_job"), 0, QStringLiteral("k1"),
                                  QStringLiteral("worker"), 60, &claim, &err))
            << err.toStdString();
        exec(e.db(), QStringLiteral("UPDATE backend_job SET attempt_count=0 WHERE idempotency_key='k1'"));
        ASSERT_TRUE(jobs.waitJob(claim, QStringLiteral("waiting"), QStringLiteral("busy"), 7, &err))
            << err.toStdString();
        EXPECT_EQ(row(e.db(), QStringLiteral("k1")).attempts, 0);
    }
}

}  // namespace
