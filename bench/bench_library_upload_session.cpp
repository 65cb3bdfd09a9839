// Library upload session creation through the file store service (no HTTP): 2000 sessions, against a reference that
// writes the same rows (library row, hidden task, task file, and the display counter's insert-or-ignore, update and
// read) with statements prepared once, in one BEGIN IMMEDIATE per session, on a database file with the same
// settings, in the same run. Prints reference time / service time (target >= 0.4).
//
// A second run creates 2000 sessions from 8 threads at once and counts: the display numbers of the node and tenant
// must be 1..2000 without gap or repeat, and fewer than 1 % of the creations may need a busy retry of their
// BEGIN IMMEDIATE.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_upload.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace
{

constexpr int kSessions = 2000;
constexpr int kThreads = 8;
// Both creation paths store this one digest as the declared hash. No file content is sent anywhere
// in this benchmark, so it is a plain value here.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Returns the first column of the first row when the statement yields one, otherwise the id of the
// inserted row, so one helper serves both queries and inserts. A failed statement prints its error
// and gives -1, which callers detect by requiring an id above 0.
qint64 scalar(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n", qPrintable(q.lastError().text()));
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
}

// One seeded database plus the user who owns the sessions created in it. main keeps three of
// these, so the rows of one run never slow down or number the rows of another.
struct Setup {
    VyrnConfig config;
    AuthUser owner;
};

// Creates the schema and seeds one tenant and one user. The handle lives only inside this
// function; the measured functions open their own from the stored config. An insert that failed
// with -1 is caught by the final check on both ids.
bool prepare(const QString& dir, Setup* s)
{
    benchDatabaseConfig(&s->config, dir, QStringLiteral("single"));
    // Must agree with the chunk size and chunk count that the reference binds by hand: 3 * 1048576
    // + 1 bytes in chunks of 1048576 make 4 chunks, the last holding one byte.
    s->config.transfer.chunkSize = 1048576;
    VyrnDb db(s->config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return false;
    }
    QSqlDatabase c = db.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 tenant = scalar(c,
                                 QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                "updated_at) VALUES('corp-bench','Bench',0,?,?)"),
                                 {now, now});
    s->owner.userId = scalar(c,
                             QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                            "created_at, updated_at) VALUES('corp-bench',?,'alice','user',0,?,?)"),
                             {tenant, now, now});
    s->owner.tenantId = tenant;
    s->owner.corpId = QStringLiteral("corp-bench");
    s->owner.username = QStringLiteral("alice");
    s->owner.role = QStringLiteral("user");
    return tenant > 0 && s->owner.userId > 0;
}

// Built once and then only read. Initialisation of a function-local static is thread-safe in C++,
// so the eight workers can share the object without a lock.
const QJsonObject& requestBody()
{
    static const QJsonObject body{{QStringLiteral("name"), QStringLiteral("report.bin")},
                                  {QStringLiteral("size"), 3 * 1048576 + 1},
                                  {QStringLiteral("sha256"), kSha}};
    return body;
}

// Runs the measured path and returns how many sessions were created. Each call opens its own
// handle, because a Qt SQL connection may only be used by the thread that made it; this is what
// lets main run the function in several threads at once.
int createThroughService(const Setup& s, int count)
{
    VyrnDb db(s.config);
    QString err;
    if (!db.open(&err))
        return 0;
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        // A new service object per session, so its construction counts in the measured time.
        VyrnFileStoreService service(s.config, db.database());
        QString e;
        int status = 0;
        // An empty result means failure. Only a failure of the very first creation is printed,
        // which keeps a broken setup from filling the output with 2000 equal lines.
        if (!service.fileAdd(s.owner, requestBody(), &e, &status).isEmpty())
            ++ok;
        else if (ok == 0 && i == 0)
            std::printf("creation failed: %s\n", qPrintable(e));
    }
    return ok;
}

// The same rows written directly.
int createReference(const Setup& s, int count)
{
    VyrnDb db(s.config);
    QString err;
    if (!db.open(&err))
        return 0;
    QSqlDatabase c = db.database();
    // Prepared once on this connection and reused, so each session pays only for binding and
    // execution. Opening the database and preparing still fall inside the timed span.
    QSqlQuery seqInit(c), seqUpdate(c), seqRead(c), library(c), task(c), file(c);
    // The counter holds the next free number. In the first session the insert stores 1, the update
    // makes it 2 and the read returns 2 - 1 = 1; in the second the insert is ignored, the update
    // gives 3 and the read returns 2.
    seqInit.prepare(QStringLiteral("INSERT OR IGNORE INTO task_display_seq(src_node, tenant_id, next_seq, updated_at) "
                                   "VALUES(?, ?, 1, strftime('%s','now'))"));
    seqUpdate.prepare(QStringLiteral("UPDATE task_display_seq SET next_seq=next_seq+1, updated_at=strftime('%s','now') "
                                     "WHERE src_node=? AND tenant_id=?"));
    seqRead.prepare(QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"));
    library.prepare(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                   "owner_username, name, size, sha256, mime_type, storage_backend, storage_key, "
                                   "status, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,NULL,'local',?,"
                                   "'uploading',?,?)"));
    task.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, creator_user_id, "
        "src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, "
        "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
        "retention_snapshot_at, storage_reservation_id, account_quota_reservation_id, approval_status, created_at, "
        "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,'library',?,?,'U','W',1,?,1,7,7,7,?,NULL,'AQR','approved',?,?)"));
    // The bitmap length is bound as 1: one byte has room for the bits of all 4 chunks.
    file.prepare(QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
        "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,0,zeroblob(?),'whole-sha256-v0','legacy','U','W',?,?)"));
    const qint64 size = 3 * 1048576 + 1;
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString taskId = newTimeOrderedId();
        const QString fileId = newPrefixedRandomId(QStringLiteral("FL"));
        QString e;
        // Taking the write lock before touching the counter keeps the update and the read that
        // follows it together. A session whose begin fails is skipped and not counted as ok.
        if (!beginImmediateTransaction(c, &e, QStringLiteral("b"), 3))
            continue;
        // Both statements take node and tenant in the same order. The insert has to run first, as
        // the update needs an existing row.
        for (QSqlQuery* q : {&seqInit, &seqUpdate}) {
            q->addBindValue(s.config.nodeId);
            q->addBindValue(s.owner.tenantId);
            q->exec();
        }
        seqRead.addBindValue(s.config.nodeId);
        seqRead.addBindValue(s.owner.tenantId);
        seqRead.exec();
        const qint64 number = seqRead.next() ? seqRead.value(0).toLongLong() : 0;
        // Resets the SELECT so that it is not left active across the commit.
        seqRead.finish();
        for (const QVariant& v :
             QVariantList{s.owner.corpId, s.owner.tenantId, fileId, s.owner.userId, s.owner.username,
                          QStringLiteral("report.bin"), size, kSha,
                          libraryFinalStorageKey(s.config.nodeId, s.owner.tenantId, taskId, fileId), now, now})
            library.addBindValue(v);
        library.exec();
        for (const QVariant& v : QVariantList{s.config.nodeId, s.config.nodeId, s.config.nodeId, s.owner.corpId,
                                              s.owner.tenantId, taskId, sixDigitId(number), s.owner.userId,
                                              s.owner.username, s.owner.username, QStringLiteral("library:") + fileId,
                                              QStringLiteral("file-library:report.bin"), size, now, now, now})
            task.addBindValue(v);
        task.exec();
        // SQLite keeps the last row id per connection, so it must be read before the next insert
        // replaces it.
        const qint64 taskPk = task.lastInsertId().toLongLong();
        for (const QVariant& v :
             QVariantList{taskPk, fileId, QStringLiteral("report.bin"), size, kSha, 1048576, 4, 1, now, now})
            file.addBindValue(v);
        file.exec();
        if (c.commit())
            ++ok;
    }
    return ok;
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir serviceDir, referenceDir, threadedDir;
    Setup service, reference, threaded;
    // Seeding happens before any clock starts.
    if (!prepare(serviceDir.path(), &service) || !prepare(referenceDir.path(), &reference) ||
        !prepare(threadedDir.path(), &threaded))
        return 1;

    int serviceOk = 0, referenceOk = 0;
    const double referenceSeconds = seconds([&] { referenceOk = createReference(reference, kSessions); });
    const double serviceSeconds = seconds([&] { serviceOk = createThroughService(service, kSessions); });
    // With a reference of 2 s and a service time of 4 s the ratio is 0.50, which meets the target.
    // The ratio is only printed and does not affect the exit code.
    std::printf("library upload sessions, %d: reference %.2f s (%d ok), service %.2f s (%d ok), "
                "ratio reference/service %.2f (target >= 0.4)\n",
                kSessions, referenceSeconds, referenceOk, serviceSeconds, serviceOk, referenceSeconds / serviceSeconds);

    // The counter is compared as a difference, so retries from the single-threaded run before it
    // are left out.
    const qint64 retriesBefore = libraryUploadBeginRetryCount();
    std::atomic<int> threadedOk{0};
    std::vector<std::thread> workers;
    // 2000 / 8 gives 250 sessions per thread. The division must leave no remainder, or fewer than
    // kSessions would be created and the final check would fail.
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] { threadedOk += createThroughService(threaded, kSessions / kThreads); });
    for (std::thread& w : workers)
        w.join();
    const qint64 retried = libraryUploadBeginRetryCount() - retriesBefore;
    VyrnDb check(threaded.config);
    QString err;
    if (!check.open(&err))
        return 1;
    // Numbers rather than text, so that the first and last elements are the true minimum and
    // maximum. Text that is not a number converts to 0 and fails the check for 1.
    std::set<qint64> numbers;
    QSqlQuery q(check.database());
    q.exec(QStringLiteral("SELECT display_no FROM task WHERE src_node='bench'"));
    qint64 rows = 0;
    while (q.next()) {
        ++rows;
        numbers.insert(q.value(0).toString().toLongLong());
    }
    // As many distinct integers as rows, starting at 1 and ending at the row count, can only be
    // 1..rows. The values 1, 2, 2 fail on the size (2 against 3 rows), and 1, 2, 4 fail on the
    // last value.
    const bool gapFree = static_cast<qint64>(numbers.size()) == rows && !numbers.empty() && *numbers.begin() == 1 &&
                         *numbers.rbegin() == rows;
    std::printf("%d threads: %d of %d created, display numbers unique and gap-free: %s, begins retried %lld "
                "(%.2f %%, limit 1 %%)\n",
                kThreads, threadedOk.load(), kSessions, gapFree ? "yes" : "NO", static_cast<long long>(retried),
                100.0 * static_cast<double>(retried) / kSessions);
    // The exit code covers the numbering and the number of creations; the retry share is printed
    // for the reader alone.
    return gapFree && threadedOk.load() == kSessions ? 0 : 1;
}
