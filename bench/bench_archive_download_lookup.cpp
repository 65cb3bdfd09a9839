// 10,000 lookups of one "success" archive record through VyrnArchiveService::archiveRecordDownloadFile (scope and
// module checks, the record query, the two path resolutions and the file's size), as every archive download, HEAD
// and range request runs it, for the receiving user of a tenant with 20,000 records. The reference, in the same
// run, is one indexed SELECT of the same record on a raw sqlite3 handle (prepared once) and one stat of the file.
// Prints reference time / lookup time (target >= 0.3); the program fails when a lookup fails or names another file.
#include "archive/vyrn_archive.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

namespace
{

// kRounds has to divide kLookups evenly, because the loops run kLookups / kRounds times per round
// (2,000 here) while the averages divide by kLookups.
constexpr int kLookups = 10000;
constexpr int kRounds = 5;
constexpr int kRecords = 20000;
// This id and kRel below describe row i = 777 of populate. The three must change together, and
// kRecords must stay at 777 or more, or both lookups miss the record.
constexpr char kArchiveId[] = "T777-F1";
constexpr char kRel[] = "task/bench/tenant-1/T777/F1/final";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 with 20,000 "success" records from user<i%97> to bob, each with its verified archive artifact.
bool populate(QSqlDatabase db, const QString& root)
{
    // The recursion adds i+1 while i is below kRecords, so n holds 1 to 20,000 inclusive.
    const QString n =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(kRecords);
    // Artifact i and record i share the number i, and archive_artifact_id joins them. Row 777
    // becomes 'T777-F1' with artifact 777, sent by 'user1' since 777 % 97 = 1.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        n + QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, tenant_id, "
                           "artifact_type, external_path, volume_role, physical_size, state, created_at, updated_at) "
                           "SELECT i, 'CA'||i, 100000+i, 'corp-bench', 1, 'archive', '', 'archive', 4096, 'verified', "
                           "1, 1 FROM n"),
        n + QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, file_id, "
                           "file_name, file_size, src_node, src_user, dst_user, archive_root, archive_rel_path, "
                           "archive_artifact_id, status, created_at, updated_at) "
                           "SELECT 'T'||i||'-F1', 'corp-bench', 1, 'T'||i, 'F1', 'report'||i||'.pdf', 4096, 'bench', "
                           "'user'||(i%97), 'bob', ?, 'task/bench/tenant-1/T'||i||'/F1/final', i, 'success', "
                           "1700000000+i, 1700000000+i FROM n")};
    // One transaction spans the three inserts, so they are committed together.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        QSqlQuery q(db);
        q.prepare(s);
        // Only the record insert has a ? mark, for archive_root; the other statements must run
        // without a bound value.
        if (s.contains(QLatin1Char('?')))
            q.addBindValue(root);
        if (!q.exec()) {
            std::printf("sql failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
    }
    // ANALYZE comes after the rows are in, so the query planner's statistics describe the filled
    // tables.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Owns a database connection of its own and one prepared statement. open must succeed before
// lookup is called; after that a lookup costs only binding, stepping, reading the columns and one
// stat.
class Reference
{
  public:
    bool open(const QString& dbPath, const QString& filePath)
    {
        // The path is converted to bytes once here, which keeps the conversion out of the timed
        // lookups.
        file_ = filePath.toUtf8();
        return sqlite3_open_v2(dbPath.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db_,
                                  "SELECT r.status, r.archive_root, r.archive_rel_path, r.file_name, "
                                  "r.archive_artifact_id, r.archive_id, r.corp_id, a.content_object_id, a.state "
                                  "FROM file_archive_record r LEFT JOIN content_artifact a ON "
                                  "a.id=r.archive_artifact_id WHERE r.tenant_id=? AND r.archive_id=? LIMIT 1",
                                  -1, &select_, nullptr) == SQLITE_OK;
    }
    ~Reference()
    {
        // The statement is finalized first because sqlite3_close refuses to close a connection
        // that still has one. Both calls accept null, so a failed open is cleaned up here too.
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    // The file's size; -1 when the record or the file is missing.
    qint64 lookup()
    {
        sqlite3_bind_int64(select_, 1, 1);
        // SQLITE_STATIC lets SQLite use the text without copying it, which is valid because
        // kArchiveId lives as long as the program.
        sqlite3_bind_text(select_, 2, kArchiveId, -1, SQLITE_STATIC);
        bool found = false;
        if (sqlite3_step(select_) == SQLITE_ROW) {
            // Reads the nine selected columns as text although the values are dropped, so the
            // reference also pays for fetching them.
            for (int c = 0; c < 9; ++c)
                sqlite3_column_text(select_, c);
            found = true;
        }
        // The statement has to be reset before the next call can bind to it again; it also ends
        // the read that the step began.
        sqlite3_reset(select_);
        struct stat st;
        if (!found || ::stat(file_.constData(), &st) != 0)
            return -1;
        return st.st_size;
    }

  private:
    QByteArray file_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.nodeId = QStringLiteral("bench");
    config.archive.rootDir = dir.path() + QStringLiteral("/archive");
    const QString file = QDir(config.archive.rootDir).filePath(QLatin1String(kRel));
    if (!QDir().mkpath(QFileInfo(file).path()))
        return 1;
    {
        // The inner block closes the file, and so flushes its 4096 bytes, before anything asks for
        // its size. The same 4096 stands in the seeded rows and in both result checks.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray(4096, 'a')) != 4096)
            return 1;
    }
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db, config.archive.rootDir))
        return 1;
    Reference reference;
    if (!reference.open(config.dbPath, file))
        return 1;

    // bob is the dst_user of the seeded records and has the plain "user" role, so the lookups run
    // as the receiver.
    AuthUser bob;
    bob.userId = 2;
    bob.tenantId = 1;
    bob.corpId = QStringLiteral("corp-bench");
    bob.username = QStringLiteral("bob");
    bob.role = QStringLiteral("user");
    const QJsonObject body{{QStringLiteral("archiveId"), QLatin1String(kArchiveId)},
                           {QStringLiteral("corpId"), bob.corpId}};
    // The canonical path has symbolic links resolved, and the service's answer is compared with
    // it. It can be taken only once the file exists, since Qt returns an empty string for a
    // missing one.
    const QString canonical = QFileInfo(file).canonicalFilePath();

    bool agree = true;
    // Each call builds its own service object and outputs, so that cost is part of the measured
    // lookup. A wrong answer clears agree; as agree is tested before it is cleared, only the first
    // failure is printed.
    auto lookup = [&]() {
        VyrnArchiveDownload download;
        QString err;
        int status = 0;
        if (!VyrnArchiveService(config, db).archiveRecordDownloadFile(bob, body, &download, &err, &status) ||
            download.filePath != canonical || download.size != 4096) {
            if (agree)
                std::printf("lookup failed: %d %s %s\n", status, qPrintable(err), qPrintable(download.filePath));
            agree = false;
        }
    };
    // One untimed lookup on each side keeps first-use costs out of the timing and checks both
    // answers.
    lookup();
    if (reference.lookup() != 4096)
        agree = false;

    std::chrono::steady_clock::duration service{}, floor{};
    // The two sides take turns in short rounds, so a slow drift in the machine's speed affects
    // both sums alike.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups / kRounds; ++i)
            lookup();
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kLookups / kRounds; ++i) {
            if (reference.lookup() != 4096)
                agree = false;
        }
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    // Seconds times 1e6 over the number of lookups gives microseconds: 0.2 s in total would print
    // as 20.00 us.
    std::printf("%d lookups: service %.2f us, reference %.2f us per lookup\n", kLookups,
                seconds(service) * 1e6 / kLookups, seconds(floor) * 1e6 / kLookups);
    std::printf("bench_archive_download_lookup ratio (reference / service, target >= 0.3): %.3f\n",
                seconds(floor) / seconds(service));
    // The exit code depends on the answers alone; a ratio below the target still returns 0.
    return agree ? 0 : 1;
}
