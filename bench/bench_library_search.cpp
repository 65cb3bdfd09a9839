// One page of 200 rows of the library search of a tenant with 20,000 library files, half of them with a hidden
// library task of 1,000 chunks, through VyrnFileMetadataService::fileSrh (no HTTP; scope check included). The
// reference, in the same process, reads the same page with one prepared SELECT of the row columns and one prepared
// SELECT of each file's newest library task (with its newest scan record), and builds the same JSON by hand. Both
// sides ask the same pipeline summary for each task file. Prints reference time / service time (target >= 0.4);
// the program fails when the two pages differ.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_metadata_service.h"
#include "library/vyrn_library_records.h"
#include "security/vyrn_security_pipeline.h"
#include "upload/vyrn_upload_hash.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace
{

// Times are summed over the rounds and divided by this count, so the result is a mean.
constexpr int kRounds = 10;
// Also the total that both pages must report, so the seeded row count and the check in main stay
// in step.
constexpr int kFiles = 20000;
// Used as the request's pageRow and as the reference's LIMIT. Creation times grow with the file
// number, so the page runs from FL20000 down to FL19801, of which the 100 even ones have a task.
constexpr int kPageRow = 200;

// Prints the failing SQL along with the error, because the seeding statements all pass through
// here.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1: 20,000 files of 50 owners; every second one is still uploading over a hidden task of 1,000 chunks
// (all received but the first and the last), with one scan record. Tenant 2 has send tasks of its own, so the
// task table is not only the library's.
bool populate(QSqlDatabase db)
{
    // Supplies the rows 1 to 20,000 to the insert it is put in front of.
    const QString n =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(kFiles);
    // The order matters: task_file rows are selected from the library tasks, and scan records from
    // the task_file rows. For LT2 the address library:FL2 gives file id FL2 through substr from
    // position 9. The bitmap is FE, 123 bytes of FF and 7F, that is 125 bytes or 1,000 bits. FE
    // clears the lowest bit of the first byte (chunk 0) and 7F the highest bit of the last (chunk
    // 999), which leaves the 998 received chunks stored in chunk_fin_cnt.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1), (2,'corp-other','O',0,1,1)"),
        n + QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                           "size, sha256, mime_type, storage_key, status, created_at, updated_at) "
                           "SELECT 'corp-bench', 1, 'FL'||i, 1+i%50, 'user'||(i%50), 'file'||i||'.bin', i*1000, "
                           "lower(hex(randomblob(32))), 'application/octet-stream', 'lib/FL'||i, "
                           "CASE WHEN i%2=0 THEN 'uploading' ELSE 'ready' END, 1700000000+i, 1700000000+i FROM n"),
        n + QStringLiteral(
                "INSERT INTO task(task_id, corp_id, tenant_id, dst_type, dst_address, created_at, updated_at) "
                "SELECT 'LT'||i, 'corp-bench', 1, 'library', 'library:FL'||i, 1700000000+i, 1700000000+i "
                "FROM n WHERE i%2=0"),
        n + QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, dst_type, dst_user, created_at, updated_at) "
                           "SELECT 'ST'||i, 'corp-other', 2, 'user', 'u', 1700000000+i, 1700000000+i FROM n"),
        QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, "
                       "chunk_bitmap, stage, status, created_at, updated_at) "
                       "SELECT id, substr(dst_address, 9), 'f', 1000, 1048576, 1000, 998, x'%1', 'U', "
                       "'W', created_at, created_at FROM task WHERE dst_type='library'")
            .arg(QStringLiteral("FE") + QString(246, QLatin1Char('F')) + QStringLiteral("7F")),
        QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, file_pk, status, "
                       "reason_code, safe_user_reason, updated_at) SELECT 'corp-bench', 1, 'task_file', tf.id, tf.id, "
                       "'pending', 'virus_scan_pending', 'waiting', tf.created_at FROM task_file tf "
                       "JOIN task t ON t.id=tf.task_pk WHERE t.tenant_id=1")};
    // All inserts share one transaction, so there is one commit instead of one per statement.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // The statistics are gathered once the rows are committed, so plans on both sides are chosen
    // for the full tables.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// An SQL NULL becomes an empty string. The text pointer is fetched before the byte count, since
// the call for the text may convert the value and so settle its length.
QString text(sqlite3_stmt* s, int column)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(s, column)) : QString("");
}

// The page by hand: the statements prepared once, the JSON built directly.
class Reference
{
  public:
    // The configuration is held by reference and must outlive this object. The Qt handle serves
    // only the pipeline summary; the rows are read over a separate SQLite connection made in
    // open().
    Reference(const VyrnConfig& config, QSqlDatabase db) : config_(config), qdb_(db)
    {
    }
    // Needs the seeding to be committed first, as this is another connection to the same file.
    bool open(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        // read() and addTask() fetch columns by position, so a change in a select list means
        // renumbering there. The id in each ORDER BY settles equal times. In SQLite, CROSS JOIN
        // fixes the join order, so the task lookup starts from the task_file rows of one file. The
        // scan subquery packs three values into one column with char(31) between them, using an
        // empty string for a NULL so that there are always three parts when a record exists.
        return prepare("SELECT COUNT(*) FROM file_library WHERE tenant_id=? AND status!='deleted'", &count_) &&
               prepare("SELECT id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
                       "COALESCE(sha256,''), COALESCE(mime_type,''), storage_backend, COALESCE(storage_key,''), "
                       "status, created_at, updated_at FROM file_library WHERE tenant_id=? AND status!='deleted' "
                       "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                       &page_) &&
               prepare("SELECT t.task_id, tf.id, tf.status, COALESCE(tf.error_code,''), tf.chunk_fin_cnt, "
                       "tf.chunk_cnt, tf.chunk_size, tf.chunk_bitmap, tf.hash_scheme, tf.manifest_state, t.id, "
                       "(SELECT COALESCE(status,'')||char(31)||COALESCE(reason_code,'')||char(31)||"
                       "COALESCE(safe_user_reason,'') FROM antivirus_scan_record WHERE tenant_id=t.tenant_id AND "
                       "target_type='task_file' AND file_pk=tf.id ORDER BY updated_at DESC, id DESC LIMIT 1) "
                       "FROM task_file tf CROSS JOIN task t ON t.id=tf.task_pk WHERE tf.file_id=? AND t.tenant_id=? "
                       "AND t.dst_type='library' ORDER BY t.created_at DESC, t.id DESC LIMIT 1",
                       &task_);
    }
    // The statements go first, because a connection with live statements is not closed. Null
    // pointers from a failed open() are harmless to both calls.
    ~Reference()
    {
        for (sqlite3_stmt* s : {count_, page_, task_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // Builds the page for tenant 1 from offset 0 and resets its statements, so it can be called
    // again in every round.
    QJsonObject read()
    {
        sqlite3_bind_int64(count_, 1, 1);
        // If the count yields no row the total becomes -1, which cannot equal the expected number
        // of files.
        const qint64 total = sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : -1;
        sqlite3_reset(count_);
        sqlite3_bind_int64(page_, 1, 1);
        sqlite3_bind_int(page_, 2, kPageRow);
        sqlite3_bind_int64(page_, 3, 0);
        QJsonArray rows;
        // addTask() steps its own statement inside this loop, so the position in the page query is
        // not disturbed.
        while (sqlite3_step(page_) == SQLITE_ROW) {
            const QString fileId = text(page_, 3);
            const QString sha256 = text(page_, 8);
            const QString status = text(page_, 12);
            // Value types count as much as values, because main compares the whole objects: the
            // owner id is a string, while size and times are numbers. Both id and fileId carry the
            // text id; the numeric row id in column 0 is not output.
            QJsonObject row{{"id", fileId},
                            {"fileId", fileId},
                            {"corpId", text(page_, 1)},
                            {"ownerUserId", QString::number(sqlite3_column_int64(page_, 4))},
                            {"ownerUsername", text(page_, 5)},
                            {"name", text(page_, 6)},
                            {"size", QJsonValue(qint64(sqlite3_column_int64(page_, 7)))},
                            {"sha256", sha256},
                            {"hash", base58FromSha256Hex(sha256)},
                            {"mimeType", text(page_, 9)},
                            {"storageBackend", text(page_, 10)},
                            {"storageKey", text(page_, 11)},
                            {"status", status},
                            {"createdAt", QJsonValue(qint64(sqlite3_column_int64(page_, 13)))},
                            {"updatedAt", QJsonValue(qint64(sqlite3_column_int64(page_, 14)))}};
            addTask(fileId, status, row);
            rows.append(row);
        }
        sqlite3_reset(page_);
        return makePageInfo(int(total), 0, kPageRow, rows);
    }

  private:
    // Adds the upload and scan keys of the file's newest library task. A file without such a task,
    // like the odd-numbered ready ones, keeps its row unchanged.
    void addTask(const QString& fileId, const QString& status, QJsonObject& row)
    {
        // This local holds the bytes bound with SQLITE_STATIC, so it must stay alive while the
        // statement is stepped.
        const QByteArray id = fileId.toUtf8();
        sqlite3_bind_text(task_, 1, id.constData(), id.size(), SQLITE_STATIC);
        sqlite3_bind_int64(task_, 2, 1);
        if (sqlite3_step(task_) == SQLITE_ROW) {
            const qint64 chunkFin = sqlite3_column_int64(task_, 4);
            const qint64 chunkCnt = sqlite3_column_int64(task_, 5);
            // The bytes are copied out here, since SQLite's pointer is valid only until the
            // statement is stepped or reset.
            const QByteArray bitmap(static_cast<const char*>(sqlite3_column_blob(task_, 7)),
                                    sqlite3_column_bytes(task_, 7));
            // For the seeded bitmap this is [0, 999], so missingChunkCnt is 2.
            const QJsonArray missing = missingChunkIndexes(bitmap, chunkCnt);
            const QString scheme = text(task_, 8);
            const QString manifest = text(task_, 9);
            // Splits the packed scan column back into status, reason code and reason.
            const QStringList scan = text(task_, 11).split(QChar(31));
            // Restart and resumable both depend on this and exclude each other: an upload with
            // missing chunks must restart if its chunk-merkle-v1 manifest is still building, and
            // can resume otherwise. When nothing is missing, or the file is not uploading, both
            // are false.
            const bool open = status == QLatin1String("uploading") && !missing.isEmpty();
            const bool restart =
                open && scheme == QLatin1String("chunk-merkle-v1") && manifest == QLatin1String("building");
            // Needed in two forms: as a string in the row and as a number for the pipeline
            // summary.
            const qint64 taskFilePk = sqlite3_column_int64(task_, 1);
            row.insert("taskId", text(task_, 0));
            row.insert("taskFilePk", QString::number(taskFilePk));
            row.insert("fileTaskStatus", text(task_, 2));
            row.insert("fileErrorCode", text(task_, 3));
            row.insert("chunkFinCnt", QJsonValue(chunkFin));
            row.insert("chunkCnt", QJsonValue(chunkCnt));
            row.insert("chunkSize", QJsonValue(qint64(sqlite3_column_int64(task_, 6))));
            row.insert("hashScheme", scheme);
            row.insert("manifestState", manifest);
            row.insert("missingChunks", missing);
            row.insert("missingChunkCnt", QJsonValue(qint64(missing.size())));
            // The test for a positive count keeps a task with zero chunks from being reported as
            // complete. The seeded tasks give 998 of 1,000, so false.
            row.insert("uploadComplete", chunkCnt > 0 && chunkFin >= chunkCnt);
            row.insert("uploadRestartRequired", restart);
            row.insert("uploadResumable", open && !restart);
            // value() returns an empty string for a missing part, so a task without a scan record
            // gets three empty fields.
            row.insert("securityStatus", scan.value(0));
            row.insert("securityReasonCode", scan.value(1));
            row.insert("securityReason", scan.value(2));
            row.insert("contentReady", status == QLatin1String("ready"));
            // The summary takes the task's key (column 10) and the task file's key, and reads
            // through the Qt connection.
            row.insert("securityPipeline", VyrnSecurityPipelineService(config_, qdb_)
                                               .pipelineSummary(sqlite3_column_int64(task_, 10), taskFilePk));
        }
        // Reached with or without a row, so the next file can bind its own id.
        sqlite3_reset(task_);
    }

    // Prints SQLite's reason on failure; the false result ends the chain in open().
    bool prepare(const char* sql, sqlite3_stmt** out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK)
            return true;
        std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
        return false;
    }

    const VyrnConfig& config_;
    QSqlDatabase qdb_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* page_ = nullptr;
    sqlite3_stmt* task_ = nullptr;
};

// Asks for the page size only, with no filter or page number, which must match the reference's
// unfiltered first page. An error is printed and the page is returned anyway, so the comparison in
// main shows the difference.
QJsonObject serviceRead(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller)
{
    QString err;
    int status = 0;
    const QJsonObject page =
        VyrnFileMetadataService(config, db).fileSrh(caller, QJsonObject{{"pageRow", kPageRow}}, &err, &status);
    if (!err.isEmpty())
        std::printf("search failed: %d %s\n", status, qPrintable(err));
    return page;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // Built after the seeding, so its statements are prepared against the filled and analysed
    // tables.
    Reference reference(config, db);
    if (!reference.open(config.dbPath))
        return 1;

    // The page must cover the whole tenant: owner 1 has only the 400 files whose number is a
    // multiple of 50, while the check below expects all 20,000.
    AuthUser admin;
    admin.userId = 1;
    admin.tenantId = 1;
    admin.corpId = QStringLiteral("corp-bench");
    admin.username = QStringLiteral("admin");
    admin.role = QStringLiteral("admin");

    // Both pages are read once before the timing, which also means that neither side's first,
    // colder read is measured.
    const QJsonObject ours = serviceRead(config, db, admin);
    const QJsonObject theirs = reference.read();
    // Equality alone would also hold for two empty pages, so the row count and the total are
    // checked as well.
    const bool agree =
        ours == theirs && ours.value("rows").toArray().size() == kPageRow && ours.value("total").toInt() == kFiles;
    if (!agree) {
        // Only the first 600 bytes of each page are printed, to keep the output short.
        std::printf("pages differ:\nservice   %s\nreference %s\n",
                    QJsonDocument(ours).toJson(QJsonDocument::Compact).left(600).constData(),
                    QJsonDocument(theirs).toJson(QJsonDocument::Compact).left(600).constData());
    }
    // The braces set both sums to zero; without them the durations would start with undefined
    // values.
    std::chrono::steady_clock::duration service{}, floor{};
    // The two sides alternate within each round, so slow drift of the machine is spread over both
    // sums.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        serviceRead(config, db, admin);
        auto t1 = std::chrono::steady_clock::now();
        reference.read();
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    // Each sum is in seconds over all rounds; times 1000 and divided by kRounds gives milliseconds
    // per page.
    std::printf("library search page of %d rows over %d files: service %.2f ms, reference %.2f ms per page\n", kPageRow,
                kFiles, seconds(service) * 1000 / kRounds, seconds(floor) * 1000 / kRounds);
    std::printf("bench_library_search ratio (reference / service, target >= 0.4): %.3f\n",
                seconds(floor) / seconds(service));
    // The exit status reflects only whether the pages agreed. The timings are printed in either
    // case, and missing the target does not make the program fail.
    return agree ? 0 : 1;
}
