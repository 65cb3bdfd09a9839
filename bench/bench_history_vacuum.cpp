// Incremental vacuum of 16,384 free pages, two ways on two copies of the same file: one autocommit
// "PRAGMA incremental_vacuum(1)" per page (one commit each), against the history pruning's batches of 1,024 pages per
// transaction. Prints the ratio per-page time / batched time (expected >= 5) and the write-ahead log's size after
// each.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_retention_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

// Makes free pages by filling a ballast table and dropping it, then opens the file again and times
// how long giving those pages back takes. Set-up and timing sit in separate blocks, so one VyrnDb
// is destroyed before the next one opens the same path. Both timed blocks read the free-page count
// before and after the work, which shows how much each really freed. Only the two times and the
// two log sizes leave their blocks, for the ratio at the end.
constexpr int kPages = 16384;

bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// Gives -1 both when the statement fails and when it yields no row, so callers can compare against
// a value they expect without a separate error check.
qint64 scalar(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Must be called while the connection is still open, since SQLite normally deletes the log when
// the last connection closes; a missing file counts as 0 bytes.
qint64 walSize(const QString& dbPath)
{
    return QFileInfo(dbPath + QStringLiteral("-wal")).size();
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before it loads an SQL driver plugin.
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    {
        VyrnDb db(config);
        if (!benchInitFreshSchema(db))
            return 1;
        QSqlDatabase c = db.database();
        const int pageSize = int(scalar(c, QStringLiteral("PRAGMA page_size")));
        // Each blob is 100 bytes short of a page, so two rows never share one: the 16,484 rows
        // take at least 16,484 pages, which the DROP turns into free ones. The 100 spare rows keep
        // the free list from running dry during the 16,384 single-page calls. The truncating
        // checkpoint comes last so that the log sizes measured later don't include the ballast.
        const bool ok = exec(c, QStringLiteral("CREATE TABLE ballast(b BLOB)")) &&
                        exec(c, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                                               "i<%1) INSERT INTO ballast SELECT zeroblob(%2) FROM n")
                                    .arg(kPages + 100)
                                    .arg(pageSize - 100)) &&
                        exec(c, QStringLiteral("DROP TABLE ballast")) &&
                        exec(c, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        // Mode 2 is incremental auto-vacuum; in the other modes incremental_vacuum frees nothing.
        // A failed read gives -1 and stops here too.
        if (!ok || scalar(c, QStringLiteral("PRAGMA auto_vacuum")) != 2) {
            std::printf("set-up failed\n");
            return 1;
        }
        std::printf("free pages before: %lld\n", scalar(c, QStringLiteral("PRAGMA freelist_count")));
    }

    double perPage = 0;
    qint64 perPageWal = 0;
    {
        VyrnDb db(config);
        QString err;
        if (!db.open(&err))
            return 1;
        QSqlDatabase c = db.database();
        // The threshold belongs to the connection, not to the file, so each timed block sets it
        // again to start from the same value.
        exec(c, QStringLiteral("PRAGMA wal_autocheckpoint=1000"));
        const qint64 before = scalar(c, QStringLiteral("PRAGMA freelist_count"));
        // The query lives inside the timed function, so its last statement is finished before the
        // log and the free list are read.
        perPage = seconds([&] {
            QSqlQuery q(c);
            for (int i = 0; i < kPages; ++i)
                q.exec(QStringLiteral("PRAGMA incremental_vacuum(1)"));
        });
        perPageWal = walSize(config.dbPath);
        std::printf("per page: %.3f s, %lld pages freed, WAL %lld bytes\n", perPage,
                    before - scalar(c, QStringLiteral("PRAGMA freelist_count")), perPageWal);
    }
    // The batched run on a second file made the same way.
    VyrnConfig batchedConfig = config;
    batchedConfig.dbPath = dir.path() + QStringLiteral("/b2.db");
    {
        VyrnDb db(batchedConfig);
        if (!benchInitFreshSchema(db))
            return 1;
        QSqlDatabase c = db.database();
        const int pageSize = int(scalar(c, QStringLiteral("PRAGMA page_size")));
        if (!exec(c, QStringLiteral("CREATE TABLE ballast(b BLOB)")) ||
            !exec(c, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) "
                                    "INSERT INTO ballast SELECT zeroblob(%2) FROM n")
                         .arg(kPages + 100)
                         .arg(pageSize - 100)) ||
            !exec(c, QStringLiteral("DROP TABLE ballast")) ||
            !exec(c, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")))
            return 1;
    }
    double batched = 0;
    qint64 batchedWal = 0;
    {
        VyrnDb db(batchedConfig);
        QString err;
        if (!db.open(&err))
            return 1;
        QSqlDatabase c = db.database();
        exec(c, QStringLiteral("PRAGMA wal_autocheckpoint=1000"));
        const qint64 before = scalar(c, QStringLiteral("PRAGMA freelist_count"));
        bool ok = false;
        VyrnRetentionService service(batchedConfig, c);
        // The time covers the whole service call, not just its vacuum steps.
        batched = seconds([&] { ok = service.pruneContentLifecycleHistory(&err); });
        if (!ok) {
            std::printf("pruning failed: %s\n", qPrintable(err));
            return 1;
        }
        batchedWal = walSize(batchedConfig.dbPath);
        std::printf("batched: %.3f s, %lld pages freed, WAL %lld bytes\n", batched,
                    before - scalar(c, QStringLiteral("PRAGMA freelist_count")), batchedWal);
    }
    // The ratio is only printed: a value below 5 still exits with 0. For example, 10 s per page
    // against 2 s batched prints 5.00.
    std::printf("ratio per-page/batched %.2f (expected >= 5); WAL after per-page %lld bytes, after batched %lld "
                "bytes\n",
                perPage / batched, perPageWal, batchedWal);
    return 0;
}
