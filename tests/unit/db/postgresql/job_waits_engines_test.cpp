// The waits of backend jobs that the task reads and the metrics show, read on both engines from the same rows: a
// file's decrypt job that no worker took up, a task's archive job whose claim ran out, and the counts of both.
// PostgreSQL wants a name for every subquery in FROM and reads JSON fields its own way; both must answer the same.
#include "jobs/vyrn_job_service.h"
#include "task/vyrn_task_job_waits.h"

#include "unit/db/postgresql/both_engines.h"

#include <gtest/gtest.h>

#include <string>

using namespace zulvas_test;

namespace {

class JobWaitsOnBothEngines : public BothEnginesFixture<> {
protected:
    std::vector<const char*> setupStatements() const override
    {
        return {
            "CREATE TABLE task (id BIGINT PRIMARY KEY, task_id TEXT NOT NULL)",
            "CREATE TABLE task_file (id BIGINT PRIMARY KEY, task_pk BIGINT NOT NULL)",
            "CREATE TABLE backend_job (id BIGINT PRIMARY KEY, job_type TEXT NOT NULL, subject_type TEXT NOT NULL,"
            " subject_id TEXT NOT NULL, status TEXT NOT NULL, reason_code TEXT, payload_json TEXT,"
            " attempt_count INTEGER NOT NULL, max_attempts INTEGER NOT NULL, failure_retryable INTEGER NOT NULL,"
            " next_run_at BIGINT, claim_expires_at BIGINT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL)",
            "INSERT INTO task VALUES (7, 'T7')",
            "INSERT INTO task VALUES (8, 'T8')",
            "INSERT INTO task_file VALUES (70, 7)",
            "INSERT INTO task_file VALUES (80, 8)",
            // Due since 100 and never taken up: the file waits for a worker.
            "INSERT INTO backend_job VALUES (1, 'decrypt_on_download', 'task_file', 'T7:F70', 'queued', NULL,"
            " '{\"filePk\":70}', 0, 5, 0, NULL, NULL, 100, 100)",
            // Another task's file: not a wait of task 7.
            "INSERT INTO backend_job VALUES (2, 'decrypt_on_download', 'task_file', 'T8:F80', 'queued', NULL,"
            " '{\"filePk\":80}', 0, 5, 0, NULL, NULL, 150, 150)",
            // The archive job's claim ran out at 200.
            "INSERT INTO backend_job VALUES (3, 'archive_task', 'task', 'T7', 'running', NULL, '{}', 1, 5, 0,"
            " NULL, 200, 120, 120)",
        };
    }
};

TEST_F(JobWaitsOnBothEngines, FileAndTaskWaitsAndTheirCountsAgree)
{
    ASSERT_EQ(decryptOnDownloadJobType().toStdString(), "decrypt_on_download");
    constexpr qint64 kNow = 1000;
    for (const QSqlDatabase& db : {sqlite, pg}) {
        SCOPED_TRACE(db.driverName().toStdString());
        QString err;
        const QHash<qint64, VyrnJobWait> files = taskFileJobWaits(db, 7, kNow, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_EQ(files.size(), 1);
        ASSERT_TRUE(files.contains(70));
        EXPECT_EQ(files.value(70).code.toStdString(), "waiting_for_worker");
        EXPECT_EQ(files.value(70).since, 100);

        VyrnJobWait task;
        ASSERT_TRUE(taskJobWait(db, QStringLiteral("T7"), kNow, &task, &err)) << err.toStdString();
        EXPECT_EQ(task.code.toStdString(), "waiting_for_worker");
        EXPECT_EQ(task.stage.toStdString(), "archive");
        EXPECT_EQ(task.since, 200);

        std::vector<VyrnJobWaitCount> counts;
        ASSERT_TRUE(countFileJobWaits(db, kNow, &counts, &err)) << err.toStdString();
        ASSERT_TRUE(countTaskJobWaits(db, kNow, &counts, &err)) << err.toStdString();
        ASSERT_EQ(counts.size(), 2u);
        EXPECT_EQ(counts[0].stage.toStdString(), "download_preparation");
        EXPECT_EQ(counts[0].waiting, 2);
        EXPECT_EQ(counts[0].oldestSince, 100);
        EXPECT_EQ(counts[1].stage.toStdString(), "archive");
        EXPECT_EQ(counts[1].waiting, 1);
        EXPECT_EQ(counts[1].oldestSince, 200);
    }
}

}  // namespace
