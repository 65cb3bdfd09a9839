// The archive enqueue of one task with 2,000 finalized files whose frozen plans ask for the archive, through
// VyrnArchiveService::enqueueArchiveTask inside an open transaction (as the approval activation calls it; rolled
// back after each round). The reference runs the statements the enqueue cannot do without on a raw sqlite3 handle
// of the same file, each prepared once, in one savepoint: the file list, the plan and stage read per file, the
// record upsert per file and one job upsert. Prints reference time / service time (target >= 0.5); the program
// fails when the service does not queue every file.
#include "archive/vyrn_archive.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace
{

// Both sides are timed once per round, so the averages at the end divide by this number.
constexpr int kRounds = 5;
constexpr int kFiles = 2000;
// Must equal the id of the task row that populate inserts.
constexpr qint64 kTaskPk = 1;

// The column order matters: enqueue reads the id, file_id, name and size by the positions 0, 2, 3
// and 4.
const char* const kFilesSql = "SELECT id, COALESCE(content_object_id,0), file_id, name, size FROM task_file "
                              "WHERE task_pk=? AND status='F' ORDER BY id";
// The join to task adds the tenant check, so a plan is found only if its task belongs to the
// tenant given as the third value.
const char* const kPlanSql = "SELECT p.id, p.plan_version FROM file_security_processing_plan p JOIN task t ON "
                             "t.id=p.task_pk WHERE p.task_pk=? AND p.file_pk=? AND t.tenant_id=?";
const char* const kStageSql = "SELECT applicable, COALESCE(stage_configuration_json,'{}') FROM "
                              "file_security_processing_plan_stage WHERE plan_pk=? AND step_key='archive' "
                              "ORDER BY ordinal, id LIMIT 1";
// The ten ? marks are, in order, archive_id, task_pk, file_pk, file_id, file_name, file_size,
// archive_rel_path, source_final_path, created_at and updated_at. On a conflict a 'success' record
// keeps its status, a 'deleted' one is left untouched, and others return to 'queued'.
const char* const kRecordSql =
    "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, display_no, file_id, "
    "file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, archive_rel_path, "
    "source_final_path, status, error_code, error_message, trigger_reason, created_at, updated_at, archived_at) "
    "VALUES(?,'corp-bench',1,?,?,'T1','D1',?,?,?,'bench',NULL,'alice','bob','/archive',?,?,'queued',NULL,NULL,"
    "'approval',?,?,NULL) ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET "
    "trigger_reason=excluded.trigger_reason, updated_at=excluded.updated_at, "
    "status=CASE WHEN status='success' THEN status ELSE 'queued' END WHERE file_archive_record.status<>'deleted'";
// The five ? marks are job_id, payload_json, next_run_at, created_at and updated_at. The
// idempotency key is fixed, so a second enqueue of the task would only touch updated_at of the
// existing job.
const char* const kJobSql =
    "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, status, "
    "subject_type, subject_id, payload_json, max_attempts, next_run_at, created_at, updated_at) "
    "VALUES(?,'tenant','1','archive_task',1,'corp-bench','archive-task:1','queued','task','T1',?,5,?,?,?) "
    "ON CONFLICT(scope_type, scope_key, job_type, idempotency_key) DO UPDATE SET updated_at=excluded.updated_at";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// One tenant with archiving on, one finished local task with kFiles finalized files, each plan frozen.
bool populate(const VyrnConfig& config, QSqlDatabase db)
{
    // The file rows come from a recursive counter from 1 to kFiles. printf pads the number, so i =
    // 7 gives 'F000007', 'file7.bin' and size 7. Status 'F' is what kFilesSql selects on.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, updated_at) "
                       "VALUES('corp-bench',1,1,1,1)"),
        QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, src_user, dst_user, "
                       "dst_type, display_no, status, stage, created_at, updated_at) "
                       "VALUES(1,'T1','corp-bench',1,'bench','bench','alice','bob','user','D1','F','D',1,1)"),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<") +
            QString::number(kFiles) +
            QStringLiteral(") INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, created_at, updated_at) SELECT 1, printf('F%06d', i), 'file'||i||'.bin', "
                           "i, 4096, 1, x'01', 'D', 'F', 1, 1 FROM n")};
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // The plans are made by the pipeline service itself rather than by hand-written inserts, so
    // the archive service and the reference read the same frozen rows.
    VyrnSecurityPipelineService pipeline(config, db);
    QSqlQuery files(db);
    if (!files.exec(QStringLiteral("SELECT id FROM task_file ORDER BY id")))
        return false;
    while (files.next()) {
        QString err;
        if (!pipeline.freezeFilePlan(kTaskPk, files.value(0).toLongLong(), 1, &err)) {
            std::printf("freeze failed: %s\n", qPrintable(err));
            return false;
        }
    }
    // The commit has to come before Reference is used: it has its own connection and sees only
    // committed rows.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Holds a second connection to the same database file and the five statements. SQLite allows one
// writer at a time, so enqueue and serviceEnqueue must run one after the other, each ending its
// transaction before the other begins.
class Reference
{
  public:
    bool open(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        // If another connection holds the lock, SQLite retries for up to 5 seconds before it
        // reports busy.
        sqlite3_busy_timeout(db_, 5000);
        // Each SQL text is paired with the address of the member that receives its statement. If
        // one fails to prepare, the members not yet reached stay null and the destructor can still
        // finalize all five.
        for (auto [sql, out] :
             {std::pair{kFilesSql, &files_}, std::pair{kPlanSql, &plan_}, std::pair{kStageSql, &stage_},
              std::pair{kRecordSql, &record_}, std::pair{kJobSql, &job_}}) {
            if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) != SQLITE_OK) {
                std::printf("reference prepare failed: %s\n", sqlite3_errmsg(db_));
                return false;
            }
        }
        return true;
    }
    ~Reference()
    {
        // The statements go before the connection, because sqlite3_close fails while any of them
        // remains.
        for (sqlite3_stmt* s : {files_, plan_, stage_, record_, job_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // One enqueue's statements inside a transaction that is rolled back; the number of records written.
    int enqueue()
    {
        // IMMEDIATE takes the write lock at the start, as serviceEnqueue does, so both sides pay
        // for the same kind of transaction.
        exec("BEGIN IMMEDIATE");
        exec("SAVEPOINT archive_task_enqueue");
        // Keeps copies of the texts: the pointers from sqlite3_column_text are valid only until
        // the next step or reset of the statement, while the list is used by two later loops.
        struct File {
            qint64 id;
            QByteArray fileId;
            QByteArray name;
            qint64 size;
        };
        QList<File> files;
        sqlite3_bind_int64(files_, 1, kTaskPk);
        while (sqlite3_step(files_) == SQLITE_ROW)
            files.append(
                {sqlite3_column_int64(files_, 0), reinterpret_cast<const char*>(sqlite3_column_text(files_, 2)),
                 reinterpret_cast<const char*>(sqlite3_column_text(files_, 3)), sqlite3_column_int64(files_, 4)});
        sqlite3_reset(files_);
        int applicable = 0;
        for (const File& f : files) {
            sqlite3_bind_int64(plan_, 1, kTaskPk);
            sqlite3_bind_int64(plan_, 2, f.id);
            sqlite3_bind_int64(plan_, 3, 1);
            // Without a plan row planPk stays 0, and the stage query is run with that value.
            qint64 planPk = 0;
            if (sqlite3_step(plan_) == SQLITE_ROW)
                planPk = sqlite3_column_int64(plan_, 0);
            sqlite3_reset(plan_);
            sqlite3_bind_int64(stage_, 1, planPk);
            if (sqlite3_step(stage_) == SQLITE_ROW) {
                // Sums the applicable flags. The sum goes only into the job payload; the record
                // loop below writes a row for each listed file regardless of it.
                applicable += sqlite3_column_int(stage_, 0);
                sqlite3_column_text(stage_, 1);
            }
            sqlite3_reset(stage_);
        }
        // One timestamp is taken for the whole enqueue, so the records and the job carry the same
        // time.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        int written = 0;
        for (const File& f : files) {
            // For file F000007 this gives the archive id T1-F000007 and the relative path
            // task/bench/tenant-1/T1/F000007/final, which follow the tenant and task that populate
            // seeds.
            const QByteArray archiveId = "T1-" + f.fileId;
            const QByteArray rel = "task/bench/tenant-1/T1/" + f.fileId + "/final";
            const QByteArray source = "/data/bench/tenant-1/T1/" + f.fileId + "/final";
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so the binding does not depend
            // on byte arrays that end with this loop pass.
            sqlite3_bind_text(record_, 1, archiveId.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(record_, 2, kTaskPk);
            sqlite3_bind_int64(record_, 3, f.id);
            sqlite3_bind_text(record_, 4, f.fileId.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(record_, 5, f.name.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(record_, 6, f.size);
            sqlite3_bind_text(record_, 7, rel.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(record_, 8, source.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(record_, 9, now);
            sqlite3_bind_int64(record_, 10, now);
            // SQLITE_DONE means that the statement ran to its end. The rollback removes the rows
            // after each call, so the next one inserts them afresh instead of taking the conflict
            // branch.
            if (sqlite3_step(record_) == SQLITE_DONE)
                ++written;
            // A statement must be reset before new values can be bound, so this has to come before
            // the next file.
            sqlite3_reset(record_);
        }
        // With 2,000 applicable files the payload begins {"fileCount":2000,"taskId":"T1".
        const QByteArray payload = QByteArray(R"({"fileCount":)") + QByteArray::number(applicable) +
                                   R"(,"taskId":"T1","taskPk":"1","triggerReason":"approval"})";
        const QByteArray jobId = newTimeOrderedId().toUtf8();
        sqlite3_bind_text(job_, 1, jobId.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job_, 2, payload.constData(), -1, SQLITE_TRANSIENT);
        // Parameters 3 to 5 are next_run_at, created_at and updated_at, all set to now, so the job
        // would be due at once.
        for (int i = 3; i <= 5; ++i)
            sqlite3_bind_int64(job_, i, now);
        sqlite3_step(job_);
        sqlite3_reset(job_);
        // Releasing the savepoint only merges its changes into the outer transaction. The ROLLBACK
        // after it discards them, so each round meets the same database.
        exec("RELEASE SAVEPOINT archive_task_enqueue");
        exec("ROLLBACK");
        return written;
    }

  private:
    // A failure is printed but does not stop enqueue; the message is read straight away because a
    // later call on the connection would replace it.
    void exec(const char* sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::printf("reference %s failed: %s\n", sql, sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* files_ = nullptr;
    sqlite3_stmt* plan_ = nullptr;
    sqlite3_stmt* stage_ = nullptr;
    sqlite3_stmt* record_ = nullptr;
    sqlite3_stmt* job_ = nullptr;
};

// The service inside a transaction of its caller, rolled back; the number of queued records it left.
int serviceEnqueue(const VyrnConfig& config, QSqlDatabase db)
{
    // enqueueArchiveTask is called inside this transaction, so the final ROLLBACK can undo its
    // work. If the transaction cannot begin, -1 is returned, which can never equal kFiles.
    if (!run(db, QStringLiteral("BEGIN IMMEDIATE")))
        return -1;
    QString err;
    // A failed enqueue is printed, but the function goes on to count and roll back, so the
    // transaction is closed in either case.
    if (!VyrnArchiveService(config, db).enqueueArchiveTask(kTaskPk, QStringLiteral("approval"), &err))
        std::printf("enqueue failed: %s\n", qPrintable(err));
    // The count must be taken before the rollback and on the same connection, since the new
    // records are not committed and no other connection would see them.
    QSqlQuery q(db);
    const int queued =
        q.exec(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE status='queued'")) && q.next()
            ? q.value(0).toInt()
            : -1;
    // The query still stands on its one result row; finishing it ends the read before the
    // ROLLBACK.
    q.finish();
    run(db, QStringLiteral("ROLLBACK"));
    return queued;
}

}  // namespace

// Seeds the database, checks one run of each side and then times both. The temporary directory is
// declared before the handle and the reference, so it is removed after both have been destroyed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.archive.rootDir = dir.path() + QStringLiteral("/archive");
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(config, db))
        return 1;
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;

    // These two untimed runs supply the counts compared at the end and keep first-use costs out of
    // the rounds. The results of the timed runs are not looked at again.
    const int queued = serviceEnqueue(config, db);
    const int written = reference.enqueue();
    std::chrono::steady_clock::duration service{}, floor{};
    // Both intervals include beginning and rolling back the transaction; the service's interval
    // also holds the COUNT query in serviceEnqueue.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        serviceEnqueue(config, db);
        auto t1 = std::chrono::steady_clock::now();
        reference.enqueue();
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    // Total seconds times 1000 over the rounds gives milliseconds per task: 0.25 s over 5 rounds
    // prints as 50.00 ms.
    std::printf("enqueue of %d files: service %.2f ms, reference %.2f ms per task\n", kFiles,
                seconds(service) * 1000 / kRounds, seconds(floor) * 1000 / kRounds);
    std::printf("bench_archive_enqueue ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(floor) / seconds(service));
    // Checked after printing, so the timings appear even when the counts differ. Only a wrong
    // count makes the program fail here; a ratio under the target does not.
    if (queued != kFiles || written != kFiles) {
        std::printf("results differ: service queued %d, reference wrote %d of %d\n", queued, written, kFiles);
        return 1;
    }
    return 0;
}
