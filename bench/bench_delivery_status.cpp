// The delivery status of one object-storage task whose job has 1,000 files, through
// VyrnObjectStorageService::deliveryStatusForTask (as the task list and the delivery routes read it). The reference,
// in the same process, reads the same rows with two prepared SELECTs (the job by its task, the files by their job)
// and builds the same JSON by hand. Prints reference time / service time (target >= 0.6); the program fails when
// the two objects differ.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "objstore/vyrn_object_storage.h"
#include "objstore/vyrn_object_storage_delivery.h"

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

// Each round makes one service read and one reference read, so both averages divide by this
// number.
constexpr int kRounds = 200;
// Sets the rows generated by populate as well as the fileCount that main insists on.
constexpr int kFiles = 1000;
// Has to be one of the ids 1 to 10 that populate gives its tasks, or there is no job to read.
constexpr qint64 kTaskPk = 7;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Ten object-storage tasks with a job each; task 7's job has 1,000 files in every state, with part of them large
// enough for a multipart upload and part of them finished.
bool populate(QSqlDatabase db)
{
    // Prefix that provides the numbers 1 to kFiles to the INSERT appended to it. Its %1 is filled
    // in here, before the concatenation, so a later arg() on the appended text cannot touch it.
    const QString n =
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(kFiles);
    // The single quotes belong to the value, as it is spliced into the job INSERT as an SQL
    // literal. With a threshold of 8388608 and sizes of i*20000, files from i = 420 (8,400,000
    // bytes) are multipart by size, while i = 419 (8,380,000) is still below it.
    const QString snapshot = QStringLiteral(
        "'{\"recipientId\":\"OSR1\",\"name\":\"Exports\",\"endpoint\":\"https://s3.example.com\",\"region\":"
        "\"eu-west-1\",\"bucket\":\"exchange\",\"prefix\":\"out\",\"targetSummary\":\"exchange/out\",\"enabled\":true,"
        "\"configVersion\":1,\"recipientType\":\"object_storage\",\"nodeId\":\"bench\",\"endpointOrigin\":"
        "\"https://s3.example.com\",\"resolvedAddresses\":[\"8.8.8.8\"],\"endpointValidationVersion\":1,"
        "\"multipartThresholdBytes\":8388608,\"multipartPartBytes\":8388608}'");
    // The order matters: jobs are selected from task, and delivery files from task_file joined to
    // the jobs, so only task 7's job gets files. The last statement must not go through arg(),
    // which would take its f.id%4 and f.id%3 for place markers. There the remainder picks the
    // state: id 6 has 6%4 = 2, so it is 'uploading' with upload id U6 and, as 6%3 = 0, no
    // attempts.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) VALUES(1,'corp-bench',1,'u',1,1)"),
        QStringLiteral("INSERT INTO object_storage_recipient(id, recipient_id, corp_id, tenant_id, node_id, name, "
                       "endpoint, endpoint_origin, region, bucket, created_by, updated_by, created_at, updated_at) "
                       "VALUES(1,'OSR1','corp-bench',1,'bench','Exports','https://s3.example.com',"
                       "'https://s3.example.com','eu-west-1','exchange',1,1,1,1)"),
        QStringLiteral("WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM t WHERE i<10) "
                       "INSERT INTO task(id, task_id, corp_id, tenant_id, dst_type, created_at, updated_at) "
                       "SELECT i, 'T'||i, 'corp-bench', 1, 'object_storage', 1, 1 FROM t"),
        QStringLiteral("INSERT INTO object_delivery_job(job_id, corp_id, tenant_id, task_pk, recipient_pk, "
                       "recipient_id, recipient_version, target_snapshot_json, status, attempt_count, next_retry_at, "
                       "error_code, created_at, updated_at) SELECT 'ODJ'||id, 'corp-bench', 1, id, 1, 'OSR1', 1, %1, "
                       "'running', 1, NULL, NULL, 1, 2 FROM task")
            .arg(snapshot),
        n + QStringLiteral("INSERT INTO content_object(id, object_id, tenant_id, origin_kind, origin_key, created_at, "
                           "updated_at) SELECT i, 'CO'||i, 1, 'task_file', 'F'||i, 1, 1 FROM n"),
        n + QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "content_object_id, stage, status, created_at, updated_at) "
                           "SELECT %1, 'F'||i, 'file'||i||'.bin', i*20000, 1048576, 1, x'01', i, 'O', 'F', 1, 1 "
                           "FROM n")
                .arg(kTaskPk),
        QStringLiteral("INSERT INTO object_delivery_file(delivery_job_id, file_pk, file_id, object_key, "
                       "safe_file_name, content_object_id, expected_size, expected_sha256, status, upload_id, "
                       "uploaded_bytes, attempt_count, next_retry_at, remote_etag, remote_checksum_sha256, "
                       "error_code, finished_at, created_at, updated_at) "
                       "SELECT j.id, f.id, f.file_id, 'out/T7/'||f.file_id||'/'||f.name, f.name, f.content_object_id, "
                       "f.size, lower(hex(randomblob(32))), CASE f.id%4 WHEN 0 THEN 'succeeded' WHEN 1 THEN "
                       "'queued' WHEN 2 THEN 'uploading' ELSE 'failed' END, CASE WHEN f.id%4=2 THEN 'U'||f.id END, "
                       "0, f.id%3, CASE WHEN f.id%4=3 THEN 1700000000 END, CASE WHEN f.id%4=0 THEN '\"e'||f.id||'\"' "
                       "END, NULL, CASE WHEN f.id%4=3 THEN 'object_storage_put_failed' END, CASE WHEN f.id%4 IN (0,3) "
                       "THEN 1700000001 END, 1, 2 FROM task_file f JOIN object_delivery_job j ON j.task_pk=f.task_pk")};
    // Everything is inserted in one transaction. On a failure the function returns with it still
    // open, and main then exits.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // The COMMIT also makes the rows visible to the separate connection that Reference opens;
    // ANALYZE runs only if it succeeded.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// SQL NULL becomes an empty string, so a missing error code still appears in the JSON as "". The
// byte count is asked for after the text, which makes it the length of the UTF-8 form, and the
// text is copied because SQLite's pointer does not survive the next step or reset.
QString text(sqlite3_stmt* s, int column)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(s, column)) : QString("");
}

// SQLite returns 0 for NULL, so an unset next_retry_at is written as 0 rather than left out.
QJsonValue integer(sqlite3_stmt* s, int column)
{
    return QJsonValue(qint64(sqlite3_column_int64(s, column)));
}

// The status by hand: the two statements prepared once, the JSON built directly.
class Reference
{
  public:
    // Opens a connection of its own to the same file, so it has to be called after populate has
    // committed. Without the CREATE flag a missing file is an error instead of a new empty
    // database. After a failure the destructor still releases whatever was opened.
    bool open(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        // The column order of both SELECTs fixes the index numbers used in read(); adding or
        // moving a column means renumbering there.
        return prepare("SELECT id, job_id, recipient_id, recipient_version, target_snapshot_json, status, "
                       "attempt_count, max_attempts, next_retry_at, cancel_requested_at, error_code, created_at, "
                       "updated_at, finished_at FROM object_delivery_job WHERE task_pk=? AND tenant_id=? LIMIT 1",
                       &job_) &&
               prepare("SELECT file_id, object_key, safe_file_name, expected_size, expected_sha256, status, "
                       "uploaded_bytes, attempt_count, next_retry_at, remote_etag, remote_checksum_sha256, error_code, "
                       "finished_at, upload_id, multipart_cleanup_pending FROM object_delivery_file "
                       "WHERE delivery_job_id=? ORDER BY id",
                       &files_);
    }
    ~Reference()
    {
        // Statements go before the connection, as sqlite3_close refuses to close while one is
        // still alive. Null pointers are harmless to both calls, so a partly opened object can be
        // destroyed too.
        for (sqlite3_stmt* s : {job_, files_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // Can be called repeatedly after open() has succeeded: it binds, steps and resets the two
    // prepared statements each time. Returns an empty object when the task has no job.
    QJsonObject read()
    {
        // Parameters are numbered from 1, whereas the result columns below are numbered from 0.
        sqlite3_bind_int64(job_, 1, kTaskPk);
        sqlite3_bind_int64(job_, 2, 1);
        if (sqlite3_step(job_) != SQLITE_ROW) {
            sqlite3_reset(job_);
            return {};
        }
        const QJsonObject snapshot = QJsonDocument::fromJson(text(job_, 4).toUtf8()).object();
        // JSON numbers are read as doubles, which hold a size such as 8388608 exactly.
        const qint64 threshold = qint64(snapshot.value("multipartThresholdBytes").toDouble());
        QJsonObject target;
        // Copies chosen keys instead of the whole snapshot, so the endpoint, its resolved
        // addresses and the multipart settings do not reach the result.
        for (const char* key :
             {"recipientId", "name", "bucket", "prefix", "targetSummary", "enabled", "configVersion", "nodeId"})
            target.insert(key, snapshot.value(key));
        target.insert("recipientType", "object_storage");
        // All job columns have to be read before the reset below, which ends access to the current
        // row. The cancel time is reduced to whether it is set.
        QJsonObject out{{"jobId", text(job_, 1)},
                        {"recipientId", text(job_, 2)},
                        {"recipientVersion", integer(job_, 3)},
                        {"target", target},
                        {"status", text(job_, 5)},
                        {"attemptCount", integer(job_, 6)},
                        {"maxAttempts", integer(job_, 7)},
                        {"nextRetryAt", integer(job_, 8)},
                        {"cancelRequested", sqlite3_column_type(job_, 9) != SQLITE_NULL},
                        {"errorCode", text(job_, 10)},
                        {"createdAt", integer(job_, 11)},
                        {"updatedAt", integer(job_, 12)}};
        // Unlike nextRetryAt, which is 0 when unset, this key is left out entirely for an
        // unfinished job. The comparison in main sees the difference between an absent key and a
        // 0.
        if (sqlite3_column_type(job_, 13) != SQLITE_NULL)
            out.insert("finishedAt", integer(job_, 13));
        const qint64 jobPk = sqlite3_column_int64(job_, 0);
        // A statement that has been stepped cannot be bound again until it is reset, so without
        // this the next call's binds would fail.
        sqlite3_reset(job_);

        sqlite3_bind_int64(files_, 1, jobPk);
        QJsonArray list;
        // Rows arrive ordered by id. The order counts, since two JSON arrays are equal only when
        // their elements match position by position.
        while (sqlite3_step(files_) == SQLITE_ROW) {
            const qint64 size = sqlite3_column_int64(files_, 3);
            // A file is multipart if it has an upload id or reaches the threshold: the
            // 120,000-byte file with upload id U6 qualifies by the first rule, an 8,400,000-byte
            // file without one by the second.
            QJsonObject f{{"fileId", text(files_, 0)},
                          {"objectKey", text(files_, 1)},
                          {"fileName", text(files_, 2)},
                          {"expectedSize", QJsonValue(size)},
                          {"sha256", text(files_, 4)},
                          {"status", text(files_, 5)},
                          {"uploadedBytes", integer(files_, 6)},
                          {"attemptCount", integer(files_, 7)},
                          {"nextRetryAt", integer(files_, 8)},
                          {"remoteEtag", text(files_, 9)},
                          {"remoteChecksumSha256", text(files_, 10)},
                          {"errorCode", text(files_, 11)},
                          {"multipart", !text(files_, 13).isEmpty() || size >= threshold},
                          {"multipartCleanupPending", sqlite3_column_int64(files_, 14) != 0}};
            if (sqlite3_column_type(files_, 12) != SQLITE_NULL)
                f.insert("finishedAt", integer(files_, 12));
            list.append(f);
        }
        // Makes the statement ready for the next call and ends its read on the database.
        sqlite3_reset(files_);
        out.insert("files", list);
        out.insert("fileCount", list.size());
        return out;
    }

  private:
    bool prepare(const char* sql, sqlite3_stmt** out)
    {
        // The -1 tells SQLite to read the text up to its terminating zero. On failure the output
        // pointer is set to null, which the destructor accepts.
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK)
            return true;
        std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
        return false;
    }

    // Starts as null, like the statements, so the destructor also works when open() was never
    // called or stopped early.
    sqlite3* db_ = nullptr;
    sqlite3_stmt* job_ = nullptr;
    sqlite3_stmt* files_ = nullptr;
};

// Asks for tenant 1, the tenant used by populate and by the reference. An error is printed, but
// the object is returned all the same and left to the comparison in main.
QJsonObject serviceRead(VyrnObjectStorageService& service)
{
    QString err;
    const QJsonObject status = service.deliveryStatusForTask(1, kTaskPk, &err);
    if (!err.isEmpty())
        std::printf("status failed: %s\n", qPrintable(err));
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    // The configuration points into the temporary directory; dbPath is read from it again when the
    // reference opens its connection.
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;
    VyrnObjectStorageService service(config, db);

    // These first reads are not timed, so one-off costs such as filling caches stay out of the
    // averages.
    const QJsonObject ours = serviceRead(service);
    const QJsonObject theirs = reference.read();
    // Equality alone would also accept two empty objects; requiring 1000 files rules out agreement
    // on a job that was not found.
    const bool agree = ours == theirs && ours.value("fileCount").toInt() == kFiles;
    // A mismatch does not stop the run: the first 600 bytes of each object are printed, the
    // timings still follow, and the exit code reports it at the end.
    if (!agree) {
        std::printf("objects differ:\nservice   %s\nreference %s\n",
                    QJsonDocument(ours).toJson(QJsonDocument::Compact).left(600).constData(),
                    QJsonDocument(theirs).toJson(QJsonDocument::Compact).left(600).constData());
    }
    std::chrono::steady_clock::duration ownTime{}, floor{};
    // Alternating the two reads within a round spreads changes in machine speed over both sums
    // instead of favouring one side.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        // The returned object is destroyed at the end of this statement, so freeing the JSON
        // counts as part of the read; the same holds for the reference.
        serviceRead(service);
        auto t1 = std::chrono::steady_clock::now();
        reference.read();
        auto t2 = std::chrono::steady_clock::now();
        ownTime += t1 - t0;
        floor += t2 - t1;
    }
    // Total seconds times 1000 and divided by 200 rounds: a sum of 0.8 s is 4 ms per read.
    std::printf("delivery status of a job with %d files: service %.3f ms, reference %.3f ms per read\n", kFiles,
                seconds(ownTime) * 1000 / kRounds, seconds(floor) * 1000 / kRounds);
    // Higher is better for the service: 3 ms for the reference against 4 ms for the service gives
    // 0.750.
    std::printf("bench_delivery_status ratio (reference / service, target >= 0.6): %.3f\n",
                seconds(floor) / seconds(ownTime));
    // Only the agreement of the objects decides the exit code; a ratio below the target does not
    // fail the run.
    return agree ? 0 : 1;
}
