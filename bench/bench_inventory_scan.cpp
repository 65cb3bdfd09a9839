// Storage inventory scan of one tenant among ten, each with 20,000 task files whose merged files lie on disk
// (about 200,000 files), against a reference recursive readdir + stat walk of the same roots in the same run.
// Prints reference time / scan time for the whole scan (target >= 0.2) and for the untracked-file walk alone
// (target >= 0.5), best of three rounds, and the peak RSS growth of the first scan per file of the scanned tenant
// (target <= 300 B). The tree and the database are made by a child run of this binary ("--seed"), so the seeding's
// memory does not count. Arguments: [tenants] [files per tenant].
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

// Seeding groups files into tasks of this size. It is also the lower limit for the
// files-per-tenant argument in main, so a tenant always has at least one full task directory.
constexpr int kFilesPerTask = 200;
constexpr int kRounds = 3;

// The parent and the "--seed" child both call this with the same root, which is how the scanning
// run finds the database and the trees that the child wrote. The node id "bench" also appears in
// the seeded rows and directory names, so change them together.
VyrnConfig benchConfig(const QString& root)
{
    VyrnConfig config;
    config.nodeId = QStringLiteral("bench");
    config.dataRoot = root + QStringLiteral("/data");
    config.archive.rootDir = root + QStringLiteral("/archive");
    config.dbPath = root + QStringLiteral("/bench.db");
    return config;
}

// Prints the error and returns false on failure, so that seed can chain its steps with && and stop
// at the first one that fails.
bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// steady_clock is monotonic, so a change of the system time during a run cannot distort the
// figure.
double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives the WITH prefix for an INSERT ... SELECT over a table n of the integers 1 to the argument,
// so SQLite generates the rows itself and no values are bound from Qt. For 3 the recursion yields
// 1, 2, 3 and ends because 3<3 is false. The row 1 comes before that test, so the argument must be
// at least 1.
QString counter(qint64 n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Fills the tables with set-based inserts, then writes the files. Both halves derive task and
// tenant from the file number by the same integer divisions, so they must change together. The
// result is the exit code of the child process.
int seed(const QString& root, int tenants, int filesPerTenant)
{
    const VyrnConfig config = benchConfig(root);
    // Set before initFreshSchema, which has to build the tables from this schema file.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();
    const qint64 files = qint64(tenants) * filesPerTenant;
    // 20,000 files give 100 tasks per tenant, hence 1,000 tasks for ten tenants. The lower limit
    // of 1 also keeps the divisor in the tenant formula from being zero.
    const int tasksPerTenant = std::max(1, filesPerTenant / kFilesPerTask);
    const qint64 tasks = qint64(tenants) * tasksPerTenant;
    // Task i belongs to tenant (i-1)/tasksPerTenant+1; file i to task (i-1)/kFilesPerTask+1.
    const QString taskOfFile = QStringLiteral("((i-1)/%1+1)").arg(kFilesPerTask);
    // Reads t rather than i, so the statements that use it select from a subquery that first
    // computes the task number as t. With 100 tasks per tenant, file 20001 belongs to task 101 and
    // so to tenant 2.
    const QString tenantOfTask = QStringLiteral("((t-1)/%1+1)").arg(tasksPerTenant);
    // One transaction covers all inserts, which spares a commit per statement. ANALYZE follows the
    // COMMIT so that the query planner has statistics on the full tables. The arg calls bind
    // tighter than +, so they fill in only the literal and leave the text from counter alone.
    bool ok = exec(c, QStringLiteral("BEGIN IMMEDIATE")) &&
              exec(c, counter(tenants) + QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, created_at, "
                                                        "updated_at) SELECT i, 'corp-'||i, 'T'||i, 1, 1 FROM n")) &&
              exec(c, counter(tasks) + QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, "
                                                      "src_node, status, created_at, updated_at) SELECT i, 'T'||i, "
                                                      "'corp-'||((i-1)/%1+1), (i-1)/%1+1, 'bench', 'bench', 'F', 1, "
                                                      "1 FROM n")
                                           .arg(tasksPerTenant)) &&
              exec(c, counter(files) +
                          QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                         "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-'||%1, %1, "
                                         "'task_file', i, 1, 1 FROM (SELECT i, %2 AS t FROM n)")
                              .arg(tenantOfTask, taskOfFile)) &&
              exec(c, counter(files) + QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, "
                                                      "chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
                                                      "content_object_id, created_at, updated_at) SELECT i, %1, "
                                                      "'F'||i, 'f', 100, 100, 1, x'00', 'U', 'F', i, 1, 1 FROM n")
                                           .arg(taskOfFile)) &&
              exec(c, counter(files) +
                          QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, "
                                         "tenant_id, file_pk, artifact_type, relative_path, physical_size, "
                                         "manifest_state, state, created_at, updated_at) SELECT i, 'CA'||i, i, "
                                         "'corp-'||%1, %1, i, 'final', 'task/bench/tenant-'||%1||'/T'||t||'/F'||i||"
                                         "'/final', 100, 'committed', 'durable', 1, 1 FROM (SELECT i, %2 AS t FROM n)")
                              .arg(tenantOfTask, taskOfFile)) &&
              exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE"));
    if (!ok)
        return 1;
    const QByteArray bytes(100, 'x');
    for (qint64 i = 1; i <= files; ++i) {
        // The same two divisions as in the SQL above, done here in C++.
        const qint64 t = (i - 1) / kFilesPerTask + 1;
        const qint64 tenant = (t - 1) / tasksPerTenant + 1;
        // With "/final" added, this is the data root plus the relative_path stored in
        // content_artifact, and the 100 bytes written match its physical_size.
        const QString dir = config.dataRoot + QStringLiteral("/task/bench/tenant-%1/T%2/F%3").arg(tenant).arg(t).arg(i);
        QDir().mkpath(dir);
        const QByteArray path = QFile::encodeName(dir + QStringLiteral("/final"));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            return 1;
        ::close(fd);
        // One stray file in every task directory.
        if ((i - 1) % kFilesPerTask == 0) {
            // The ".." climbs from the file's directory to its task directory, so files 1, 201 and
            // 401 put a stray into T1, T2 and T3. No row is inserted for it, which leaves the scan
            // something untracked to count.
            QFile stray(dir + QStringLiteral("/../stray.tmp"));
            if (!stray.open(QIODevice::WriteOnly))
                return 1;
            stray.write(bytes);
        }
    }
    QDir().mkpath(config.archive.rootDir);
    return 0;
}

// The reference: every entry below the root, each one stat'ed.
void walk(const QByteArray& dir, qint64* files, qint64* bytes)
{
    // The handle stays open while the subdirectories are walked, so the recursion holds one
    // descriptor per level. A directory that cannot be opened adds nothing to the totals.
    DIR* d = ::opendir(dir.constData());
    if (!d)
        return;
    while (struct dirent* e = ::readdir(d)) {
        // Skips "." and ".."; following either would make the recursion endless. Other names that
        // start with a dot are counted.
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        const QByteArray path = dir + '/' + e->d_name;
        struct stat st;
        // lstat does not follow symbolic links, so a link counts as one entry with its own size
        // and cannot lead the walk out of the tree.
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk(path, files, bytes);
        } else {
            ++*files;
            *bytes += st.st_size;
        }
    }
    ::closedir(d);
}

// A high-water mark in kilobytes on Linux. It never falls during the life of the process, so only
// growth between two readings says anything.
long maxRssKb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    // Handled first, because the child has to seed and exit rather than start a benchmark of its
    // own. Five arguments are the program name, the flag, the root and the two counts.
    if (argc >= 5 && QByteArray(argv[1]) == "--seed")
        return seed(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]));
    QCoreApplication app(argc, argv);
    const int tenants = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int filesPerTenant = argc > 2 ? std::max(kFilesPerTask, atoi(argv[2])) : 20000;
    QTemporaryDir dir;
    // The child writes into the parent's temporary directory, which is removed when dir goes out
    // of scope at the end of main.
    const double seedTime = seconds([&] {
        QProcess::execute(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--seed"), dir.path(), QString::number(tenants), QString::number(filesPerTenant)});
    });
    const VyrnConfig config = benchConfig(dir.path());
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    // Temporary tables and triggers exist only on the connection that made them, so the scan has
    // to run through this same c for the trigger below to see its updates.
    QSqlDatabase c = db.database();
    // Phase times from the scan's own cursor writes.
    if (!exec(c, QStringLiteral("CREATE TEMP TABLE phase_log(cursor TEXT, at REAL)")) ||
        !exec(c, QStringLiteral("CREATE TEMP TRIGGER phase_log_t AFTER UPDATE OF data_cursor ON storage_inventory_scan "
                                "BEGIN INSERT INTO phase_log VALUES(NEW.data_cursor, julianday('now')*86400.0); END")))
        return 1;

    // Picks a tenant from the middle: 5 of 10, or 1 when there is only one.
    const qint64 scanned = (tenants + 1) / 2;
    double bestReference = 1e9, bestScan = 1e9, bestWalk = 1e9;
    qint64 referenceFiles = 0, referenceBytes = 0;
    long rssBefore = 0, rssAfter = 0;
    QJsonObject summary;
    for (int round = 0; round < kRounds; ++round) {
        // The walk covers the directories of all tenants, while the scan is asked for one.
        bestReference = std::min(bestReference, seconds([&] {
                                     // walk only adds to the totals, so they start from zero in
                                     // each round.
                                     referenceFiles = referenceBytes = 0;
                                     walk(QFile::encodeName(config.archive.rootDir), &referenceFiles, &referenceBytes);
                                     walk(QFile::encodeName(config.dataRoot), &referenceFiles, &referenceBytes);
                                 }));
        // Clears the previous round's times, since the subselects below would otherwise find
        // several rows for one cursor value.
        exec(c, QStringLiteral("DELETE FROM phase_log"));
        // Read after the reference walk, so memory that the walk needed is already in the peak and
        // is not charged to the scan. Later rounds reuse that memory and would show little growth.
        if (round == 0)
            rssBefore = maxRssKb();
        bestScan = std::min(bestScan, seconds([&] {
                                VyrnContentLedgerService ledger(config, c);
                                summary = ledger.runInventoryScan(scanned, QStringLiteral("corp-%1").arg(scanned),
                                                                  QStringLiteral("bench"), &err);
                            }));
        if (round == 0)
            rssAfter = maxRssKb();
        // An empty summary is how a failed scan shows itself here; err holds the reason.
        if (summary.isEmpty()) {
            std::printf("scan failed: %s\n", qPrintable(err));
            return 1;
        }
        QSqlQuery q(c);
        // The time between the update that sets the cursor to untracked_files:0 and the one that
        // sets it to complete. The trigger stores Julian days times 86400, so the difference is in
        // seconds.
        if (q.exec(QStringLiteral("SELECT (SELECT at FROM phase_log WHERE cursor='complete') - "
                                  "(SELECT at FROM phase_log WHERE cursor='untracked_files:0')")) &&
            q.next())
            bestWalk = std::min(bestWalk, q.value(0).toDouble());
    }
    // Divided by the files of the scanned tenant, not by all files on disk. A growth of 4,000 KB
    // over 20,000 files gives 4,000 * 1024 / 20,000 = 204.8 B per file.
    const double perFile = double(rssAfter - rssBefore) * 1024.0 / double(filesPerTenant);
    std::printf("inventory scan of tenant %lld of %d (%d task files each, %lld files on disk; seeded in %.1f s): "
                "reference walk %.3f s, scan %.3f s (%lld entries, %s tracked bytes, %s untracked), untracked-file "
                "walk %.3f s\n",
                scanned, tenants, filesPerTenant, referenceFiles, seedTime, bestReference, bestScan,
                qint64(summary.value(QStringLiteral("rowsScanned")).toDouble()),
                qPrintable(summary.value(QStringLiteral("trackedBytes")).toString()),
                qPrintable(summary.value(QStringLiteral("untrackedProtectedBytes")).toString()), bestWalk);
    // Both ratios are reference time over measured time, so higher is better, and 0.2 means the
    // scan took five times as long as the walk. The targets are only printed; missing one does not
    // change the exit code.
    std::printf("ratio reference/scan %.2f (target >= 0.2); reference/untracked walk %.2f (target >= 0.5); peak RSS "
                "growth of the first scan %.0f B per file of the tenant (target <= 300)\n",
                bestReference / bestScan, bestReference / bestWalk, perFile);
    return 0;
}
