// Content lifecycle expiry pass over a large ledger in its steady state: 1,000,000 released leases and 10,000 active
// ones (a tenth of them expired), 1,000,000 references of which 20,000 expire, 500,000 artifacts (half deleted, the
// derived copies mostly reclaimable already), 50,000 tasks of which 1 % expire.
// The pass is compared with a reference in the same run that only counts, with SELECTs of the same conditions, what
// each bulk statement and the task batch would touch (target: reference / pass >= 0.5). Also prints the longest
// single bulk statement (its write-lock hold), once with the partial indexes of the live rows and once on a copy of
// the same data without them.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_retention_service.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

// The single "now" of the whole run: the seeded expiry times are offsets from it, both test clocks
// are set to it and the :now parameters bind it. Which rows count as expired therefore does not
// depend on the real date.
constexpr qint64 kNow = 1'800'000'000;

// Prints the error and the first 300 characters of the SQL on failure. Callers that depend on the
// statement test the result; the index drops in main ignore it and leave only the printed message.
bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql.left(300)));
        return false;
    }
    return true;
}

// User plus system time used by the whole process so far, so only the difference between two calls
// means anything. Unlike wall time it leaves out waiting for the disk.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Uses the monotonic clock, so a change of the system time during a run can't distort the result.
double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prefix that gives the INSERT ... SELECT after it a table n with rows i = 1..n. The recursion
// adds i+1 only while i is below the limit, so counter(3) yields 1, 2, 3; the first row is there
// even for a limit of 0. The trailing space separates the appended statement.
QString counter(qint64 n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// The state of a row follows from its i by modulo, so the counts can be worked out. The 250,000
// even artifacts are deleted; of the 50,000 odd multiples of 5, the 500 with i%1000=5 stay durable
// and 49,500 are reclaimable. Expired references have i%50=1, which is odd and no multiple of 10,
// so they are all active sender references.
bool seed(QSqlDatabase c)
{
    // Spliced into the SQL as text and followed by an offset that SQLite evaluates: an expired
    // active lease gets 1800000000-5, a live one 1800000000+600.
    const QString now = QString::number(kNow);
    // The && chain stops at the first failure, and COMMIT is then not reached. ANALYZE comes last
    // so that the planner statistics describe the filled tables. Released leases also lie past
    // their expiry, by a day, so only their state sets them apart from the 1,000 active leases
    // that have run out.
    return exec(c, QStringLiteral("BEGIN IMMEDIATE")) &&
           exec(c, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, created_at, updated_at) "
                                  "VALUES(1,'corp-bench','Bench',1,1)")) &&
           // 50,000 tasks, each with one file and its own content object; every hundredth upload has stalled.
           exec(c, counter(50000) +
                       QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, stage, "
                                      "status, created_at, updated_at) SELECT i, 'T'||i, 'corp-bench', 1, 'bench', "
                                      "'bench', CASE WHEN i%100=0 THEN 'U' ELSE 'X' END, CASE WHEN i%100=0 THEN 'W' "
                                      "ELSE 'F' END, 1, 1 FROM n")) &&
           exec(c, counter(500000) +
                       QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                      "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-bench', 1, "
                                      "'task_file', i, 1, 1 FROM n")) &&
           exec(c, counter(50000) +
                       QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                      "chunk_fin_cnt, chunk_bitmap, stage, status, content_object_id, "
                                      "last_chunk_activity_at, created_at, updated_at) SELECT i, i, 'F'||i, 'f', 100, "
                                      "100, 2, CASE WHEN i%100=0 THEN 1 ELSE 2 END, x'00', 'U', CASE WHEN i%100=0 "
                                      "THEN 'W' ELSE 'F' END, i, ") +
                       now + QStringLiteral("-CASE WHEN i%100=0 THEN 3*86400 ELSE 60 END, 1, 1 FROM n")) &&
           // 500,000 artifacts: final copies kept by a live sender reference, and derived copies under leases.
           exec(c, counter(500000) +
                       QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, tenant_id, "
                                      "file_pk, artifact_type, relative_path, physical_size, manifest_state, state, "
                                      "version, created_at, updated_at) SELECT i, 'CA'||i, i, 1, (i-1)%50000+1, CASE WHEN i%5=0 THEN "
                                      "'preview' ELSE 'final' END, 'a/'||i, 100, 'committed', CASE WHEN i%2=0 THEN "
                                      "'deleted' WHEN i%5=0 AND i%1000<>5 THEN 'reclaimable' ELSE 'durable' END, 1, "
                                      "1, 1 FROM n")) &&
           // 1,000,000 references: two per object, 20,000 of them expired.
           exec(c, counter(1000000) +
                       QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                      "tenant_id, reference_type, reference_key, active, expires_at, created_at, "
                                      "updated_at) SELECT 'CR'||i, (i-1)/2+1, 'corp-bench', 1, CASE WHEN i%2=0 THEN "
                                      "'receiver' ELSE 'sender' END, 'k'||i, CASE WHEN i%10=0 THEN 0 ELSE 1 END, "
                                      "CASE WHEN i%50=1 THEN ") +
                       now + QStringLiteral("-10 ELSE ") + now + QStringLiteral("+86400 END, 1, 1 FROM n")) &&
           // 1,000,000 released leases and 10,000 active ones, every tenth of those past its expiry.
           exec(c, counter(1010000) +
                       QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, "
                                      "corp_id, tenant_id, lease_type, owner_type, owner_key, state, created_at, "
                                      "updated_at, heartbeat_at, expires_at) SELECT 'CL'||i, (i%500000)+1, "
                                      "(i%500000)+1, 'corp-bench', 1, 'download', 'user', 'user-1:'||i, CASE WHEN "
                                      "i>1000000 THEN 'active' ELSE 'released' END, 1, 1, 1, CASE WHEN i>1000000 "
                                      "AND i%10=0 THEN ") +
                       now + QStringLiteral("-5 WHEN i>1000000 THEN ") + now + QStringLiteral("+600 ELSE ") + now +
                       QStringLiteral("-86400 END FROM n")) &&
           exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE"));
}

// Each bulk statement as the count of the rows its conditions select.
QStringList countingStatements()
{
    QStringList out;
    for (const QString& update : contentLifecycleExpiryStatements()) {
        // The second space-separated word is the table: "UPDATE t SET a=1 WHERE b=2" gives t. This
        // needs statements that begin with the verb, one space and the table name.
        const QString table = update.section(QLatin1Char(' '), 1, 1);
        // Everything from the first " WHERE " on is reused, including :now, so the same example
        // becomes "SELECT COUNT(*) FROM t WHERE b=2". A subquery with its own WHERE in the SET
        // part would put the cut in the wrong place.
        out << QStringLiteral("SELECT COUNT(*) FROM ") + table + update.mid(update.indexOf(QLatin1String(" WHERE ")));
    }
    // The task count comes as a finished SELECT, so it skips the rewriting above; main binds :now
    // to it just as to the others.
    out << contentLifecycleExpiredTaskCountStatement();
    return out;
}

// Runs the real updates in list order and returns the longest time in seconds, with its zero-based
// position in *which. The statements change the rows they match, so each call needs its own
// unexpired copy of the data for the results to be comparable.
double longestStatement(QSqlDatabase c, QString* which)
{
    double longest = 0;
    const QStringList statements = contentLifecycleExpiryStatements();
    for (int i = 0; i < statements.size(); ++i) {
        int rows = 0;
        // No transaction is opened around the statement, so it commits by itself and the time
        // covers preparing, updating and committing.
        const double t = seconds([&] {
            QSqlQuery q(c);
            q.prepare(statements.at(i));
            q.bindValue(QStringLiteral(":now"), kNow);
            if (!q.exec())
                std::printf("statement %d failed: %s\n", i, qPrintable(q.lastError().text()));
            rows = q.numRowsAffected();
        });
        std::printf("  statement %d: %.1f ms, %d rows\n", i, t * 1000.0, rows);
        if (t > longest) {
            longest = t;
            *which = QString::number(i);
        }
    }
    return longest;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    QString err;
    QString copyPath = dir.path() + QStringLiteral("/without.db");
    {
        // The scope closes the seeding connection before the measured one is opened on the same
        // database.
        VyrnDb db(config);
        if (!benchInitFreshSchema(db))
            return 1;
        std::printf("seeding...\n");
        std::fflush(stdout);
        if (!seed(db.database()))
            return 1;
        // Taken before any expiry has run, so the copy keeps the seeded state for the statement
        // timings at the end. VACUUM can't run inside a transaction, so it has to follow the
        // COMMIT in seed.
        if (!exec(db.database(), QStringLiteral("VACUUM INTO '%1'").arg(copyPath)))
            return 1;
    }

    // The service and the ledger have separate clocks. Both are set before the pass so that the
    // seeded offsets are judged against the same instant.
    VyrnRetentionService::setClockForTesting(kNow);
    setContentLedgerClockForTesting(kNow);
    VyrnDb db(config);
    if (!db.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();

    qint64 counted = 0;
    double cpu = cpuSeconds();
    // The counts have to come before the pass: it changes the rows that these conditions select,
    // so counting afterwards would measure other data.
    const double reference = seconds([&] {
        for (const QString& sql : countingStatements()) {
            QSqlQuery q(c);
            q.prepare(sql);
            q.bindValue(QStringLiteral(":now"), kNow);
            if (q.exec() && q.next())
                counted += q.value(0).toLongLong();
            else
                std::printf("count failed: %s\n", qPrintable(q.lastError().text()));
        }
    });
    const double referenceCpu = cpuSeconds() - cpu;
    bool ok = false;
    VyrnRetentionService service(config, c);
    cpu = cpuSeconds();
    const double pass = seconds([&] { ok = service.runContentLifecycleExpiry(c, &err); });
    const double passCpu = cpuSeconds() - cpu;
    if (!ok) {
        std::printf("pass failed: %s\n", qPrintable(err));
        return 1;
    }
    QSqlQuery q(c);
    // The seed writes no error_code, so this looks for tasks marked since then. The 500 tasks with
    // i%100=0 are the stalled ones.
    q.exec(QStringLiteral("SELECT COUNT(*) FROM task WHERE error_code IS NOT NULL"));
    // A printed -1 means that the query failed, not that no task expired.
    const qint64 expiredTasks = q.next() ? q.value(0).toLongLong() : -1;
    // A ratio of 0.5 means the pass took twice as long as the counting: 1.0 s of counting against
    // 1.25 s for the pass gives 0.80.
    std::printf("expiry pass %.3f s (%lld tasks expired); reference (counting SELECTs, %lld rows) %.3f s; ratio "
                "reference/pass %.2f (target >= 0.5)\n",
                pass, expiredTasks, counted, reference, reference / pass);
    std::printf("in CPU time: pass %.3f s, reference %.3f s, ratio %.2f (the pass commits its expired tasks in groups "
                "of 50 and "
                "waits for the disk at each commit; the reference writes nothing)\n",
                passCpu, referenceCpu, referenceCpu / passCpu);

    // The next maintenance interval: the same pass with nothing new to expire.
    cpu = cpuSeconds();
    // Has to follow the first pass on the same database, since it measures what a pass costs once
    // the expired rows are dealt with. The reference is not timed again for its ratios.
    const double idle = seconds([&] { ok = service.runContentLifecycleExpiry(c, &err); });
    const double idleCpu = cpuSeconds() - cpu;
    std::printf("the next pass (nothing new) %.3f s, %.3f s CPU; ratio reference/next pass %.2f, in CPU time %.2f\n",
                idle, idleCpu, reference / idle, referenceCpu / idleCpu);

    // The longest statement, on fresh copies of the data: with the live-row indexes, then without them.
    QString which;
    {
        VyrnConfig withConfig = config;
        withConfig.dbPath = dir.path() + QStringLiteral("/with.db");
        // The copy must be made before the next block, which drops indexes and updates rows in the
        // file at copyPath itself.
        QFile::copy(copyPath, withConfig.dbPath);
        VyrnDb with(withConfig);
        if (!with.open(&err))
            return 1;
        const double t = longestStatement(with.database(), &which);
        std::printf("longest bulk statement with the live-row indexes: %.1f ms (statement %s)\n", t * 1000.0,
                    qPrintable(which));
    }
    {
        VyrnConfig withoutConfig = config;
        withoutConfig.dbPath = copyPath;
        VyrnDb without(withoutConfig);
        if (!without.open(&err))
            return 1;
        // Dropped after opening and before longestStatement prepares its statements, so those are
        // planned without the indexes. There is no IF EXISTS: a name that the schema lacks prints
        // an error and the run goes on.
        for (const char* index : {"idx_processing_lease_active_expiry", "idx_content_reference_active_expiry",
                                  "idx_content_artifact_live_type_object", "idx_task_event_file_type"})
            exec(without.database(), QStringLiteral("DROP INDEX %1").arg(QLatin1String(index)));
        const double t = longestStatement(without.database(), &which);
        std::printf("longest bulk statement without them: %.1f ms (statement %s)\n", t * 1000.0, qPrintable(which));
    }
    return 0;
}
