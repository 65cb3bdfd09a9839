// The signed-in check of a library-share download in its authorize form (nothing counted) through
// VyrnFileStoreService::fileExtractDownload, for one file of a code-protected share of 100 library files, on a
// database with 50,000 library shares. The check reads the share, parses its 100 file ids, checks the caller's grant,
// reads the library row and its scan record, and stats the stored file (the source task, joined through the content
// object, is looked up only when the stored file is gone). The reference, in the same process, issues the indexed
// point SELECTs the check was specified with, the source-task join included, on its own prepared statements and the
// same stat (the scan record with the columns the antivirus evidence reads). Prints reference time / service time
// (target >= 0.3); fails when the service refuses the download.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_store_service.h"
#include "security/vyrn_antivirus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

// The seeding SQL spreads the shares over the files with the literal 1 + i % 100, so share 1
// points at FL2 and share 100 at FL1. That literal has to follow kFiles if the file count changes.
constexpr int kShares = 50000;
// Must be at least 50, since both sides look up FL50.
constexpr int kFiles = 100;
// Checks are timed in blocks of this size, because a single one is too short to time well on its
// own.
constexpr int kChecks = 2000;
// Odd, so the median is one real round: index 3 of the 7 sorted ratios.
constexpr int kRounds = 7;
// The same id is used in the seeded grant row, in the reference's lookup and in the request body;
// the three must match.
const char* const kGrant = "FEG1700000000000bench";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 with user 2 ("bob"); library files FL1..FL100 with their content objects, each the final file of a
// hidden library task, and clean scans; 50,000 library shares of one file each, and EX1 over all 100 files with an
// extract code and bob's grant.
bool populate(QSqlDatabase db)
{
    // Returns the start of a statement that supplies a table n with the rows 1 to count. A WITH
    // clause lasts for one statement only, so each bulk insert gets its own copy.
    const auto n = [](int count) {
        return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(count);
    };
    // Builds the inside of a JSON array, "FL1","FL2" and so on, with a comma before each entry but
    // the first.
    QString ids;
    for (int i = 1; i <= kFiles; ++i)
        ids += QStringLiteral("%1\"FL%2\"").arg(i > 1 ? QStringLiteral(",") : QString()).arg(i);
    // The order matters, as later statements read rows written by earlier ones. For file 7, task
    // TL7 has the address library:FL7; substr from position 9 gives the file id FL7, and substr
    // from position 3 of TL7 gives content object 7, the one the library row uses. EX1 first gets
    // a single file like the other shares, then the update gives it the whole list. The share
    // codes are random hashes, so bob's request relies on the grant row, whose user_id is 2.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
                       "VALUES(2, 'corp-bench', 1, 'bob', 1, 1)"),
        n(kFiles) + QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                   "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-bench', 1, 'library', "
                                   "'FL'||i, 1, 1 FROM n"),
        n(kFiles) +
            QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                           "owner_username, name, size, mime_type, storage_key, status, created_at, updated_at, "
                           "content_object_id) SELECT 'corp-bench', 1, 'FL'||i, 1, 'admin', 'f'||i||'.txt', 5, "
                           "'text/plain', 'library/FL'||i, 'ready', 1, 1, i FROM n"),
        n(kFiles) + QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, dst_type, dst_address, "
                                   "status, created_at, updated_at) SELECT 'TL'||i, 'corp-bench', 1, 'bench', "
                                   "'library', 'library:FL'||i, 'F', 1, 1 FROM n"),
        QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                       "stage, status, content_object_id, created_at, updated_at) SELECT t.id, "
                       "substr(t.dst_address, 9), 'f', 5, 1048576, 1, x'01', 'F', 'F', "
                       "CAST(substr(t.task_id, 3) AS INTEGER), 1, 1 FROM task t"),
        QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, status, "
                       "engine_version, signature_version, signature_db_updated_at, updated_at) "
                       "SELECT 'corp-bench', 1, 'library_file', file_id, 'clean', 'e1', 's1', 1, 1 FROM file_library"),
        n(kShares) +
            QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_code_hash, extract_count_limit, recipient_scope, "
                           "created_by, created_at, updated_at, approval_status) SELECT 'corp-bench', 1, "
                           "'EX'||i, '__library__', 'FL'||(1 + i % 100), 'download', randomblob(32), 0, "
                           "'{\"sourceType\":\"fileLibrary\",\"libraryFileIds\":[\"FL'||(1 + i % 100)||'\"]}', "
                           "1, 1, 1, 'approved' FROM n"),
        QStringLiteral("UPDATE file_outbound_policy SET recipient_scope='{\"sourceType\":\"fileLibrary\","
                       "\"libraryFileIds\":[%1]}' WHERE policy_id='EX1'")
            .arg(ids),
        QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                       "file_id, remaining_count, created_at) VALUES('corp-bench', 1, '%1', 'EX1', 2, '__library__', "
                       "'', -1, 1)")
            .arg(QLatin1String(kGrant))};
    // One transaction around all the inserts avoids a commit for each statement.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    // The first failing statement ends the seeding before the commit, and main then exits with 1.
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE comes after the data is in, so the query planner's statistics describe the filled
    // tables.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

// Owns a second SQLite connection to the same database file and five statements that are prepared
// once and reused by each check. open() has to succeed before check() is called.
class Reference
{
  public:
    // Call it after the seeding has committed, since this connection cannot see another
    // connection's uncommitted rows. The flags leave out SQLITE_OPEN_CREATE, so a wrong path fails
    // instead of producing an empty database.
    bool open(const QString& path, const QString& filePath)
    {
        // Kept as UTF-8 so that the timed stat needs no conversion.
        path_ = filePath.toUtf8();
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        // The chain stops at the first statement that fails to prepare and leaves the later
        // pointers null. In the scan query the highest id decides between records with the same
        // updated_at, so the newest row is well defined.
        return prepare("SELECT corp_id, permission_mode, recipient_scope, valid_until, revoked_at, approval_status, "
                       "extract_code_hash, extract_count_limit FROM file_outbound_policy WHERE tenant_id=1 AND "
                       "policy_id=? AND task_id='__library__'",
                       &share_) &&
               prepare("SELECT 1 FROM file_extract_grant WHERE tenant_id=1 AND grant_id=?", &grant_) &&
               prepare("SELECT name, size, mime_type, storage_key, status, content_object_id, corp_id FROM "
                       "file_library WHERE tenant_id=1 AND file_id=?",
                       &file_) &&
               prepare(QStringLiteral("SELECT %1, COALESCE(details_json,'{}'), COALESCE(tenant_id,0) FROM "
                                      "antivirus_scan_record WHERE tenant_id=1 AND target_type='library_file' AND "
                                      "target_id=? ORDER BY updated_at DESC, id DESC LIMIT 1")
                           .arg(QLatin1String(kScanEvidenceColumns))
                           .toUtf8()
                           .constData(),
                       &scan_) &&
               prepare("SELECT t.src_node, t.task_id, tf.file_id, tf.id FROM file_library fl JOIN task_file tf ON "
                       "tf.content_object_id=fl.content_object_id AND tf.status='F' JOIN task t ON t.id=tf.task_pk "
                       "WHERE fl.tenant_id=1 AND fl.file_id=? ORDER BY t.id DESC LIMIT 1",
                       &source_);
    }
    // Statements are finalized before the connection, because sqlite3_close refuses to close while
    // any remain. Finalizing a null statement does nothing, so this also works after a partly
    // failed open().
    ~Reference()
    {
        for (sqlite3_stmt* s : {share_, grant_, file_, scan_, source_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    bool check()
    {
        // SQLITE_STATIC tells SQLite not to copy the text; that holds here because the literals
        // and kGrant live as long as the program.
        sqlite3_bind_text(share_, 1, "EX1", -1, SQLITE_STATIC);
        sqlite3_bind_text(grant_, 1, kGrant, -1, SQLITE_STATIC);
        // These three statements are keyed by file id in their first parameter, so one loop binds
        // them all.
        for (sqlite3_stmt* s : {file_, scan_, source_})
            sqlite3_bind_text(s, 1, "FL50", -1, SQLITE_STATIC);
        bool ok = true;
        // Each statement is stepped once and must yield a row. After a miss, the remaining ones
        // are skipped.
        for (sqlite3_stmt* s : {share_, grant_, file_, scan_, source_})
            ok = ok && sqlite3_step(s) == SQLITE_ROW;
        // The reset runs after a miss too: a statement that has been stepped cannot be bound again
        // until it is reset, and an open read would otherwise stay active.
        for (sqlite3_stmt* s : {share_, grant_, file_, scan_, source_})
            sqlite3_reset(s);
        struct stat st;
        // The file is looked at only when all the rows were found. The leading :: picks the global
        // function, which shares its name with the struct.
        return ok && ::stat(path_.constData(), &st) == 0;
    }

  private:
    // Length -1 makes SQLite read the SQL up to its terminating zero. The message is taken from
    // the connection at once, before another call can replace it.
    bool prepare(const char* sql, sqlite3_stmt** out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK)
            return true;
        std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
        return false;
    }
    QByteArray path_;
    // The null defaults let the destructor run on an object whose open() was never called or
    // stopped early.
    sqlite3* db_ = nullptr;
    sqlite3_stmt* share_ = nullptr;
    sqlite3_stmt* grant_ = nullptr;
    sqlite3_stmt* file_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
    sqlite3_stmt* source_ = nullptr;
};

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.auth.sessionPepper = QByteArrayLiteral("bench-pepper");
    VyrnDb handle(config);
    // The tables have to exist before populate() fills them.
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // This is the data root joined with the storage_key seeded for FL50, so the stat finds a real
    // file. Only this one of the 100 files is written to disk.
    const QString stored = config.dataRoot + QStringLiteral("/library/FL50");
    QDir().mkpath(QFileInfo(stored).path());
    QFile f(stored);
    // The five bytes equal the size of 5 stored in the library row.
    if (!f.open(QIODevice::WriteOnly) || f.write("hello") != 5)
        return 1;
    f.close();
    Reference reference;
    // Opened last, once the rows, the planner statistics and the stored file are in place.
    if (!reference.open(config.dbPath, stored))
        return 1;

    // User id and tenant must match the seeded user and the grant for EX1.
    AuthUser bob;
    bob.userId = 2;
    bob.tenantId = 1;
    bob.corpId = QStringLiteral("corp-bench");
    bob.username = QStringLiteral("bob");
    bob.role = QStringLiteral("user");
    // FL50 is one of the 100 ids listed in EX1. The body carries the grant id and no extract code.
    const QJsonObject body{{"policyId", "EX1"}, {"fileId", "FL50"}, {"grantId", QString::fromLatin1(kGrant)}};
    // One service object serves all rounds, so its construction is not part of the timing.
    VyrnFileStoreService service(config, db);
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        // Both blocks run in the same round, so a slow spell of the machine tends to affect both
        // sides of that round's ratio.
        const auto r0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChecks; ++i) {
            if (!reference.check()) {
                std::printf("reference lookup failed\n");
                return 1;
            }
        }
        const auto r1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChecks; ++i) {
            QString err;
            int status = 0;
            // An empty object means the download was refused. That ends the program with 1, since
            // the time of a refusal would say nothing about an allowed download.
            if (service.fileExtractDownload(bob, body, &err, &status).isEmpty()) {
                std::printf("check refused: %d %s\n", status, qPrintable(err));
                return 1;
            }
        }
        const auto s1 = std::chrono::steady_clock::now();
        // r1 ends the reference block and starts the service block. A block of 10 ms against one
        // of 25 ms gives 0.4, so a higher ratio means a faster service.
        ratios.push_back(seconds(r1 - r0) / seconds(s1 - r1));
        std::printf("round %d: reference %.1f us, service %.1f us per check\n", round, seconds(r1 - r0) * 1e6 / kChecks,
                    seconds(s1 - r1) * 1e6 / kChecks);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("library download check: reference/service = %.3f (median of %d; target >= 0.3)\n",
                ratios[ratios.size() / 2], kRounds);
    // The target is only printed; a ratio below it does not change the exit status.
    return 0;
}
