// An idle pass of the object-storage delivery worker (VyrnObjectStorageService::runOnce finding nothing due) over a
// job table holding 100,000 succeeded jobs, against the same pass over an empty table in the same run. Prints both
// times and the ratio full/empty (target <= 1.5), and fails unless the plan of the claim's candidate query reads
// every branch (queued with and without a time, retry_wait, running) through
// idx_object_delivery_job_pending.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_sql_forms.h"
#include "objstore/vyrn_object_storage.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

// Row count of the full table. The report label further down spells out 100,000 as literal text,
// so a different value here needs that label changed too.
constexpr int kJobs = 100000;
constexpr int kPasses = 2000;

// Executes one statement and prints the database's error with the SQL when it fails. QSqlDatabase
// is a handle, so passing it by value still uses the caller's connection.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Fills one fresh database. The order matters: job i refers to task i, and both refer to the
// tenant, user and recipient with id 1. ANALYZE comes last so that the planner's statistics
// describe the filled tables.
bool populate(QSqlDatabase db, int jobs)
{
    // Common prefix for the bulk inserts: a recursive counter that yields one row per number. With
    // jobs = 3 it produces 1, 2 and 3, since the step stops once i is no longer below 3.
    const QString n =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(jobs);
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
                       "VALUES(1,'corp-bench',1,'u',1,1)"),
        QStringLiteral("INSERT INTO object_storage_recipient(id, recipient_id, corp_id, tenant_id, node_id, name, "
                       "endpoint, endpoint_origin, region, bucket, created_by, updated_by, created_at, updated_at) "
                       "VALUES(1,'OSR1','corp-bench',1,'bench','Exports','https://s3.example.com',"
                       "'https://s3.example.com','eu-west-1','exchange',1,1,1,1)"),
        n + QStringLiteral("INSERT INTO task(id, task_id, src_node, corp_id, tenant_id, creator_user_id, src_user, "
                           "dst_type, stage, status, approval_status, created_at, updated_at) SELECT i, 'T'||i, "
                           "'bench', 'corp-bench', 1, 1, 'u', 'object_storage', 'O', 'F', 'approved', 1, 1 FROM n"),
        n + QStringLiteral("INSERT INTO object_delivery_job(job_id, corp_id, tenant_id, task_pk, recipient_pk, "
                           "recipient_id, recipient_version, target_snapshot_json, status, attempt_count, "
                           "max_attempts, created_at, updated_at, finished_at) SELECT 'ODJ'||i, 'corp-bench', 1, i, "
                           "1, 'OSR1', 1, '{}', 'succeeded', 1, 5, 1, 1, 1 FROM n"),
        QStringLiteral("ANALYZE"),
    };
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    return true;
}

// Seconds for kPasses idle passes; negative when a pass did not come back empty.
double idlePasses(const VyrnConfig& config, QSqlDatabase db)
{
    // Built before the clock starts, so the figure covers the passes alone and not the
    // construction of the service.
    VyrnObjectStorageService service(config, db);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        QString err;
        // Any result other than 0 ends the measurement, because a pass that found work or failed
        // would not be an idle one.
        if (service.runOnce(QString(), 1, &err) != 0) {
            std::printf("pass %d was not idle: %s\n", i, qPrintable(err));
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir emptyDir;
    QTemporaryDir fullDir;
    VyrnConfig emptyConfig;
    VyrnConfig fullConfig;
    // Each configuration gets its own temporary directory, which keeps the two databases apart
    // while everything else about them is set up alike.
    benchDatabaseConfig(&emptyConfig, emptyDir.path(), QStringLiteral("single"));
    benchDatabaseConfig(&fullConfig, fullDir.path(), QStringLiteral("single"));
    VyrnDb empty(emptyConfig);
    VyrnDb full(fullConfig);
    if (!benchInitFreshSchema(empty) || !benchInitFreshSchema(full))
        return 1;
    if (!empty.open() || !full.open())
        return 1;
    if (!populate(full.database(), kJobs))
        return 1;

    // The plan of the candidate query: every branch through the pending index.
    QSqlQuery plan(full.database());
    // Explains the text returned by objectStorageClaimCandidateSql instead of a copy of it, so the
    // check follows later edits to that query.
    plan.prepare(vyrnSql(full.database(), QStringLiteral("EXPLAIN QUERY PLAN ") + objectStorageClaimCandidateSql()));
    // One value for each of three placeholders. If the candidate query gains or loses a parameter,
    // this count has to change with it.
    for (int i = 0; i < 3; ++i)
        plan.addBindValue(1);
    if (!plan.exec()) {
        std::printf("plan: %s\n", qPrintable(plan.lastError().text()));
        return 1;
    }
    int scans = 0;
    int indexed = 0;
    while (plan.next()) {
        // SQLite's plan rows are id, parent, an unused column and detail, so index 3 is the
        // readable text.
        const QString detail = plan.value(3).toString();
        std::printf("plan: %s\n", qPrintable(detail));
        // Plan lines that don't mention the job table, such as those for the union itself, are
        // left out of both counts.
        if (detail.contains(QLatin1String("object_delivery_job"))) {
            ++scans;
            if (detail.contains(QLatin1String("idx_object_delivery_job_pending")))
                ++indexed;
        }
    }

    // Start value far above any real time, so the first round replaces it.
    double emptyBest = 1e9;
    double fullBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        // Both tables are timed within each round, so a slow spell of the machine tends to touch
        // both. The fastest of three rounds is kept for each.
        const double e = idlePasses(emptyConfig, empty.database());
        const double f = idlePasses(fullConfig, full.database());
        if (e < 0 || f < 0)
            return 1;
        emptyBest = std::min(emptyBest, e);
        fullBest = std::min(fullBest, f);
    }
    // Converts a whole run to one pass: 0.1 s over 2000 passes prints as 50.0 us.
    std::printf("idle pass, empty table        %8.1f us\n", emptyBest / kPasses * 1e6);
    std::printf("idle pass, 100,000 succeeded  %8.1f us\n", fullBest / kPasses * 1e6);
    std::printf("ratio full/empty %.3f (target <= 1.5)\n", fullBest / emptyBest);
    std::printf("candidate branches through idx_object_delivery_job_pending: %d of %d (target 4 of 4)\n", indexed,
                scans);
    // Only the plan decides the exit code; the ratio is printed for the reader. Exactly four
    // job-table lines are required, so adding a branch to the query fails here even if it uses the
    // index.
    return scans == 4 && indexed == 4 ? 0 : 1;
}
