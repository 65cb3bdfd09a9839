// Cleanup plan over 50,000 artifacts of which one in ten may be reclaimed (their files on disk, each in a directory
// of its own as task files are): building the plan and executing it, against a reference loop in the same run of
// evaluateReclaim over every artifact plus the removal of the eligible files as the reclaim makes it (the file, then
// the directories it leaves empty). Prints reference time / plan time (target >= 0.8), the same in CPU time, and the
// longest single page of building (1,000 artifacts) and of execution (100 items), each one write transaction, to
// show that the write lock is held for one page at a time. The artifacts are node-wide (tenant 0) so that the
// platform-wide plan executes them.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

// Must stay a multiple of 100: the seeding makes one task per 100 artifacts, and a tenth of the
// artifacts must come out eligible.
constexpr int kArtifacts = 50000;

// Returns false after printing the error, so the && chain in main stops at the first statement
// that fails.
bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// User plus system time of the whole process, all threads included: 2 s + 1 s and 300000 us +
// 200000 us give 3.5.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prefix for an INSERT ... SELECT ... FROM n that yields the numbers 1 to n, so one statement
// seeds a whole table. The first row is unconditional, so n must be at least 1.
QString counter(qint64 n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Must give the same path as the relative_path seeded into content_artifact, 'task/<i>/final'
// below the data root, or the plan would look for other files than the reference removes.
QString pathOf(const VyrnConfig& config, int i)
{
    return config.dataRoot + QStringLiteral("/task/%1/final").arg(i);
}

// Writes files only for the eligible artifacts, 10, 20 and so on up to 50000, which makes 5,000
// files. Their 100 bytes match the seeded physical_size. It can be called again after the files
// and their directories are gone, since it makes both anew.
bool writeFiles(const VyrnConfig& config)
{
    const QByteArray bytes(100, 'x');
    for (int i = 10; i <= kArtifacts; i += 10) {
        const QString path = pathOf(config, i);
        QDir().mkpath(config.dataRoot + QStringLiteral("/task/%1").arg(i));
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            return false;
        ::close(fd);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    config.nodeId = QStringLiteral("bench");
    config.dataRoot = dir.path() + QStringLiteral("/data");
    config.dbPath = dir.path() + QStringLiteral("/bench.db");
    // Set before initFreshSchema, which creates the schema.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();
    // Every tenth artifact is eligible; the others keep an active reference.
    const bool seeded =
        exec(c, QStringLiteral("BEGIN IMMEDIATE")) &&
        exec(c, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, created_at, updated_at) "
                               "VALUES(1,'corp-bench','Bench',1,1)")) &&
        exec(c, counter(kArtifacts / 100) +
                    QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, status, "
                                   "created_at, updated_at) SELECT i, 'T'||i, 'corp-bench', 1, 'bench', 'bench', 'F', "
                                   "1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                   "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-bench', 1, "
                                   "'task_file', i, 1, 1 FROM n")) &&
        exec(c,
             counter(kArtifacts) +
                 QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                "chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                                "SELECT i, (i-1)/100+1, 'F'||i, 'f', 100, 100, 1, x'00', 'U', 'F', i, 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, tenant_id, "
                                   "file_pk, artifact_type, relative_path, physical_size, manifest_state, state, "
                                   "created_at, updated_at) SELECT i, 'CA'||i, i, 0, i, 'final', 'task/'||i||'/final', "
                                   "100, 'committed', 'durable', 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                   "reference_type, reference_key, active, created_at, updated_at) "
                                   "SELECT 'CR'||i, i, 'corp-bench', 1, 'receiver', 'k'||i, 1, 1, 1 FROM n "
                                   "WHERE i % 10 <> 0")) &&
        exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE")) && writeFiles(config);
    if (!seeded)
        return 1;

    int eligible = 0;
    double cpuStart = cpuSeconds();
    // The loop removes files but updates no rows itself, so the plan later meets the same
    // artifacts. The ledger service is made inside the timed part here and in the plan's run
    // alike.
    const double reference = seconds([&] {
        VyrnContentLedgerService ledger(config, c);
        for (int i = 1; i <= kArtifacts; ++i) {
            const ContentReclaimCheck check = ledger.evaluateReclaim(i);
            if (check.eligible) {
                ++eligible;
                // As the reclaim removes a file: the file, then the directories it leaves empty.
                QFile::remove(pathOf(config, i));
                pruneEmptyParentDirectories(pathOf(config, i), config.dataRoot);
            }
        }
    });
    const double referenceCpu = cpuSeconds() - cpuStart;
    // The plan must have the same work as the reference, so the count is checked and the removed
    // files are put back. This happens after both reference clocks have been read and before the
    // plan's start.
    if (eligible != kArtifacts / 10 || !writeFiles(config)) {
        std::printf("reference found %d eligible artifacts\n", eligible);
        return 1;
    }

    double longestBuildPage = 0, longestExecutePage = 0, buildTime = 0, executeTime = 0;
    int buildCalls = 0, executeCalls = 0;
    QJsonObject plan;
    cpuStart = cpuSeconds();
    const double planTime = seconds([&] {
        VyrnContentLedgerService ledger(config, c);
        const auto buildStart = std::chrono::steady_clock::now();
        // Each call builds one page and returns the plan as it stands, so 50,000 artifacts at
        // 1,000 a page need at least 50 calls. An empty plan has no state and ends the loop as
        // well.
        do {
            longestBuildPage = std::max(longestBuildPage, seconds([&] {
                                            plan = ledger.buildCleanupPlan(QStringLiteral("background"), 1000, 1,
                                                                           QStringLiteral("bench"), 0, QString(), &err);
                                        }));
            ++buildCalls;
        } while (plan.value(QStringLiteral("state")).toString() == QLatin1String("building"));
        // One time stamp ends the building and starts the execution, so the two parts together
        // make up nearly all of planTime.
        const auto executeStart = std::chrono::steady_clock::now();
        buildTime = std::chrono::duration<double>(executeStart - buildStart).count();
        // Kept apart because each execution call overwrites plan with its own reply.
        const QString planId = plan.value(QStringLiteral("planId")).toString();
        // Execution goes on until one of the two final states. An empty plan, whether from
        // building or from an execution call, also stops it and is reported after the timing. With
        // 5,000 items at 100 a call, at least 50 calls are needed.
        while (!plan.isEmpty() && plan.value(QStringLiteral("state")).toString() != QLatin1String("completed") &&
               plan.value(QStringLiteral("state")).toString() != QLatin1String("completed_with_failures")) {
            longestExecutePage = std::max(longestExecutePage, seconds([&] {
                                              plan = ledger.executeCleanupPlan(planId, 100, 1, QStringLiteral("bench"),
                                                                               0, QString(), &err);
                                          }));
            ++executeCalls;
        }
        executeTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - executeStart).count();
    });
    const double planCpu = cpuSeconds() - cpuStart;
    if (plan.isEmpty()) {
        std::printf("plan failed: %s\n", qPrintable(err));
        return 1;
    }
    std::printf("cleanup plan over %d artifacts (%d eligible): reference (evaluate each, remove the eligible files) "
                "%.3f s; plan %.3f s (building %.3f s in %d calls, executing %.3f s in %d calls; %s, %d released, "
                "%d stale, %d failed)\n",
                kArtifacts, eligible, reference, planTime, buildTime, buildCalls, executeTime, executeCalls,
                qPrintable(plan.value(QStringLiteral("state")).toString()),
                plan.value(QStringLiteral("releasedCount")).toInt(), plan.value(QStringLiteral("staleCount")).toInt(),
                plan.value(QStringLiteral("failedCount")).toInt());
    // The commit count takes one for each build call and two for each execution call: 50 and 50
    // calls give 150. A reference of 4.0 s against a plan of 5.0 s gives a ratio of 0.80, just on
    // target.
    std::printf("ratio reference/plan %.2f (target >= 0.8), in CPU time %.2f (%.3f s / %.3f s; the plan's %d page "
                "commits wait for the disk, the reference commits nothing); longest build page %.1f ms, longest "
                "execute page %.1f ms\n",
                reference / planTime, referenceCpu / planCpu, referenceCpu, planCpu, buildCalls + 2 * executeCalls,
                longestBuildPage * 1000.0, longestExecutePage * 1000.0);
    // Only the work decides the exit status: the plan must have released as many artifacts as the
    // reference found eligible. A missed time target does not fail the program.
    return plan.value(QStringLiteral("releasedCount")).toInt() == eligible ? 0 : 1;
}
