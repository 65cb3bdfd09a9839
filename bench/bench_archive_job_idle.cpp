// An idle tick of the archive job step (nothing due) over a queue that holds 100,000 succeeded archive jobs and
// 100,000 jobs of other types, against the same idle step over an empty queue, in one run. Archive jobs are never
// deleted (one per archived task), so the step must search the claim index and never scan the table. Prints the
// query plans of the step's statements and full-queue time / empty-queue time (target <= 1.5).
#include "archive/vyrn_archive.h"
#include "archive/vyrn_archive_worker.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

constexpr int kTicks = 2000;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

bool fill(QSqlDatabase db)
{
    return run(db, QStringLiteral("BEGIN")) &&
           run(db, QStringLiteral(
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) "
                       "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                       "idempotency_key, status, payload_json, attempt_count, max_attempts, next_run_at, created_at, "
                       "updated_at, finished_at) SELECT printf('J%08d', i), 'tenant', '1', CASE WHEN i%2=0 THEN "
                       "'archive_task' ELSE 'decrypt_on_download' END, 1, 'corp-bench', printf('k-%d', i), "
                       "CASE WHEN i%2=0 THEN 'succeeded' WHEN i%4=1 THEN 'succeeded' ELSE 'dead' END, "
                       "printf('{\"taskPk\":\"%d\"}', i), 1, 5, 1, 1, 1, 1 FROM n")) &&
           run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double idleTicks(const VyrnConfig& config, QSqlDatabase db)
{
    VyrnArchiveService service(config, db);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTicks; ++i) {
        QString err;
        if (runArchiveJobStep(service, QStringLiteral("archive-worker"), 1, &err) != 0) {
            std::printf("idle step did work or failed: %s\n", qPrintable(err));
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir emptyDir, fullDir;
    VyrnConfig emptyConfig, fullConfig;
    benchDatabaseConfig(&emptyConfig, emptyDir.path(), QStringLiteral("multi"));
    benchDatabaseConfig(&fullConfig, fullDir.path(), QStringLiteral("multi"));
    VyrnDb emptyHandle(emptyConfig), fullHandle(fullConfig);
    if (!benchInitFreshSchema(emptyHandle) || !benchInitFreshSchema(fullHandle))
        return 1;
    if (!fill(fullHandle.database()))
        return 1;

    for (const QString& sql : archiveJobStepStatements()) {
        QSqlQuery q(fullHandle.database());
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        q.addBindValue(1);
        if (sql.count(QLatin1Char('?')) > 1)
            q.addBindValue(1);
        q.exec();
        std::printf("plan of: %s\n", qPrintable(sql.left(90)));
        while (q.next())
            std::printf("    %s\n", qPrintable(q.value(3).toString()));
    }

    idleTicks(emptyConfig, emptyHandle.database());
    idleTicks(fullConfig, fullHandle.database());
    double empty = 0, full = 0;
    for (int round = 0; round < 3; ++round) {
        empty += idleTicks(emptyConfig, emptyHandle.database());
        full += idleTicks(fullConfig, fullHandle.database());
    }
    std::printf("idle tick: empty queue %.1f us, 200,000 finished jobs %.1f us\n", empty / (3.0 * kTicks) * 1e6,
                full / (3.0 * kTicks) * 1e6);
    std::printf("bench_archive_job_idle ratio (full / empty, target <= 1.5): %.3f\n", full / empty);
    return 0;
}
