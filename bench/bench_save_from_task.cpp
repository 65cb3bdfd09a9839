// Save from task through the file store service (no HTTP): one recipient saves 2000 distinct task files, against a
// reference that writes the same rows (library row, content reference, event) with statements prepared once, in one
// BEGIN IMMEDIATE per save, on a database file with the same settings and the same sources, in the same run. Prints
// reference time / service time (target >= 0.4).
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_upload.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

// Times two ways of recording the same 2000 saves, each in its own temporary database. prepare
// fills both databases with the same kind of task rows and leaves in a Setup the configuration and
// recipient that the timed run needs. saveThroughService then calls the service once per task,
// while saveReference binds and runs its own statements; each opens its own connection and returns
// how many saves succeeded. main runs the reference first, prints the ratio of the two times and
// accepts the run only when both counts equal kSaves.
constexpr int kSaves = 2000;
// The same hash goes into every task_file row and every library row of the reference. prepare
// writes database rows and no file bytes, so the files differ by their content_object row, not by
// hash or size.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Returns the first column if the statement yields a row, otherwise the id of the row just
// inserted; prepare relies on the second case to get the keys that link its rows. A failed
// statement prints its error and gives -1. db is a handle passed by value, and the copy refers to
// the same connection, so a transaction opened by the caller covers these statements too.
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

// Links the untimed set-up to the timed run: config lets the run reopen the database that prepare
// filled, and recipient holds the ids that database assigned, so a Setup belongs to one directory.
struct Setup {
    VyrnConfig config;
    AuthUser recipient;
};

// A tenant with a sender and a recipient, and kSaves finished, approved tasks of the sender to the recipient, each
// with one clean file of its own content ("T<i>", file "F000001").
bool prepare(const QString& dir, Setup* s)
{
    benchDatabaseConfig(&s->config, dir, QStringLiteral("single"));
    VyrnDb db(s->config);
    if (!benchInitFreshSchema(db))
        return false;
    QSqlDatabase c = db.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 tenant = scalar(c,
                                 QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                "updated_at) VALUES('corp-bench','Bench',0,?,?)"),
                                 {now, now});
    const qint64 sender = scalar(c,
                                 QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                                "created_at, updated_at) VALUES('corp-bench',?,'sam','user',0,?,?)"),
                                 {tenant, now, now});
    s->recipient.userId = scalar(c,
                                 QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                                "created_at, updated_at) VALUES('corp-bench',?,'bob','user',0,?,?)"),
                                 {tenant, now, now});
    s->recipient.tenantId = tenant;
    s->recipient.corpId = QStringLiteral("corp-bench");
    s->recipient.username = QStringLiteral("bob");
    s->recipient.role = QStringLiteral("user");
    // Every task below refers to these ids, so a -1 from scalar must end the set-up here.
    if (tenant <= 0 || sender <= 0 || s->recipient.userId <= 0)
        return false;
    // One transaction spans the five inserts of each task, 10 000 in all, so the set-up pays for a
    // single commit instead of one per row.
    c.transaction();
    for (int i = 0; i < kSaves; ++i) {
        const QString taskId = QStringLiteral("T%1").arg(i);
        const qint64 task = scalar(c,
                                   QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, display_no, "
                                                  "creator_user_id, status, approval_status, created_at, updated_at) "
                                                  "VALUES(?, 'corp-bench', ?, 'bench', ?, ?, 'F', 'approved', ?, ?)"),
                                   {taskId, tenant, sixDigitId(i + 1), sender, now, now});
        const qint64 object = scalar(c,
                                     QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                    "logical_size, origin_kind, origin_key, created_at, updated_at) "
                                                    "VALUES(?, 'corp-bench', ?, 1024, 'task_file', ?, ?, ?)"),
                                     {QStringLiteral("CO%1").arg(i), tenant, taskId, now, now});
        // The row ties the task to its content object through the two keys just returned, which is
        // why it comes after both inserts.
        const qint64 file =
            scalar(c,
                   QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                  "chunk_cnt, chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                                  "VALUES(?, 'F000001', 'report.bin', 1024, ?, 1048576, 1, x'01', 'F', 'F', ?, ?, ?)"),
                   {task, kSha, object, now, now});
        // The username written here must stay equal to s->recipient.username, since this row is
        // what ties the task to the user who saves.
        scalar(c,
               QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                              "created_at) VALUES(?, 'corp-bench', ?, ?, 'bob', 'bench', ?)"),
               {task, tenant, taskId, now});
        // The scan record names its file twice, as text in target_id and as a number in file_pk,
        // so both must come from the same inserted row.
        scalar(c,
               QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                              "file_pk, status, reason_code, engine_version, signature_version, "
                              "signature_db_updated_at, updated_at) VALUES('corp-bench', ?, 'task_file', ?, ?, ?, "
                              "'clean', 'virus_scan_clean', '1.4.6', '4242', 1700000000, ?)"),
               {tenant, QString::number(file), task, file, now});
    }
    return c.commit();
}

// Runs the saves one after another on one connection and returns how many created something new.
// The service object is built anew for each save, so its construction is part of the measured
// time.
int saveThroughService(const Setup& s)
{
    VyrnDb db(s.config);
    QString err;
    if (!db.open(&err))
        return 0;
    int ok = 0;
    for (int i = 0; i < kSaves; ++i) {
        VyrnFileStoreService service(s.config, db.database());
        QString e;
        int status = 0;
        const QJsonObject body{{QStringLiteral("taskId"), QStringLiteral("T%1").arg(i)},
                               {QStringLiteral("fileId"), QStringLiteral("F000001")}};
        const QJsonObject reply = service.fileSaveFromTask(s.recipient, body, &e, &status);
        // A reply marked existing is not counted, so ok reaches 2000 only if each call gave a
        // non-empty reply without that mark. Only a failure of the very first save is printed,
        // which keeps a general failure from filling the output with 2000 lines.
        if (!reply.isEmpty() && !reply.value(QStringLiteral("existing")).toBool())
            ++ok;
        else if (ok == 0 && i == 0)
            std::printf("save failed: %s\n", qPrintable(e));
    }
    return ok;
}

// The same three rows written directly, over the same task files.
int saveReference(const Setup& s)
{
    VyrnDb db(s.config);
    QString err;
    if (!db.open(&err))
        return 0;
    QSqlDatabase c = db.database();
    QSqlQuery library(c), reference(c), event(c);
    // Literals in the SQL, such as NULL for mime_type and 'reference' for the backend, take no
    // bound value; the 12 question marks must match the 12 values bound in the loop, in the same
    // order.
    library.prepare(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                   "owner_username, name, size, sha256, mime_type, storage_backend, storage_key, "
                                   "content_object_id, status, created_at, updated_at) "
                                   "VALUES(?,?,?,?,?,?,?,?,NULL,'reference',?,?,'ready',?,?)"));
    reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                     "tenant_id, reference_type, reference_key, owner_user_id, task_pk, file_pk, "
                                     "active, created_at, updated_at, policy_snapshot_json) "
                                     "VALUES(?,?,?,?,'library',?,?,?,?,1,?,?,?)"));
    event.prepare(QStringLiteral("INSERT INTO file_library_event(tenant_id, corp_id, file_id, actor_type, actor_id, "
                                 "event_type, from_state, to_state, reason_code, message, details_json, created_at) "
                                 "VALUES(?,?,?,'user',?,'file.saved_from_task',NULL,'ready','task_reference_created',"
                                 "'saved from task without copying content',?,?)"));
    int ok = 0;
    for (int i = 0; i < kSaves; ++i) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString taskId = QStringLiteral("T%1").arg(i);
        // The keys are computed instead of looked up: prepare inserts one task, one content object
        // and one file per round into a fresh database, so T0 has key 1 and T1999 has key 2000.
        // Another row inserted into one of these tables before or between them would break this.
        const qint64 taskPk = i + 1, filePk = i + 1, object = i + 1;
        const QString fileId = newPrefixedRandomId(QStringLiteral("FL"));
        QString e;
        // A save that cannot start its transaction is skipped and not counted, which makes main
        // return 1.
        if (!beginImmediateTransaction(c, &e, QStringLiteral("b"), 3))
            continue;
        for (const QVariant& v : QVariantList{
                 s.recipient.corpId, s.recipient.tenantId, fileId, s.recipient.userId, s.recipient.username,
                 QStringLiteral("report.bin"), 1024, kSha,
                 libraryFinalStorageKey(s.config.nodeId, s.recipient.tenantId, taskId, QStringLiteral("F000001")),
                 object, now, now})
            library.addBindValue(v);
        bool done = library.exec();
        // Both JSON documents are built inside the loop, so the reference also pays for
        // serialising them in each save.
        const QJsonObject snapshot{{QStringLiteral("retention"), QStringLiteral("persistent")},
                                   {QStringLiteral("sourceTaskId"), taskId},
                                   {QStringLiteral("sourceFileId"), QStringLiteral("F000001")}};
        for (const QVariant& v : QVariantList{newPrefixedRandomId(QStringLiteral("CR")), object, s.recipient.corpId,
                                              s.recipient.tenantId, fileId, s.recipient.userId, taskPk, filePk, now,
                                              now, QJsonDocument(snapshot).toJson(QJsonDocument::Compact)})
            reference.addBindValue(v);
        // exec stands before done on purpose. It runs even after an earlier failure, and running
        // it resets the bind position; if it were skipped, the next round would append its values
        // after the ones left over.
        done = reference.exec() && done;
        const QJsonObject details{{QStringLiteral("sourceTaskPk"), QString::number(taskPk)},
                                  {QStringLiteral("sourceTaskId"), taskId},
                                  {QStringLiteral("sourceFileId"), QStringLiteral("F000001")},
                                  {QStringLiteral("contentObjectId"), QString::number(object)}};
        for (const QVariant& v : QVariantList{s.recipient.tenantId, s.recipient.corpId, fileId, s.recipient.userId,
                                              QJsonDocument(details).toJson(QJsonDocument::Compact), now})
            event.addBindValue(v);
        done = event.exec() && done;
        // The rollback covers a failed insert as well as a failed commit, so no transaction stays
        // open to block the next round's BEGIN.
        if (done && c.commit())
            ++ok;
        else
            c.rollback();
    }
    return ok;
}

// Measures the whole call by the steady clock, which clock adjustments do not affect. Opening the
// database, and preparing the statements in the reference, therefore count as part of the 2000
// saves.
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
    QTemporaryDir serviceDir, referenceDir;
    Setup service, reference;
    // Two directories keep the runs apart: the service must not find library rows that the
    // reference has already written for the same tasks.
    if (!prepare(serviceDir.path(), &service) || !prepare(referenceDir.path(), &reference))
        return 1;

    int serviceOk = 0, referenceOk = 0;
    const double referenceSeconds = seconds([&] { referenceOk = saveReference(reference); });
    const double serviceSeconds = seconds([&] { serviceOk = saveThroughService(service); });
    // The reference time is the numerator, so higher is better for the service: 0.5 s against 1.0
    // s prints 0.50 and meets the target, and 0.4 means the service takes 2.5 times as long.
    std::printf("saves from task, %d: reference %.2f s (%d ok), service %.2f s (%d ok), "
                "ratio reference/service %.2f (target >= 0.4)\n",
                kSaves, referenceSeconds, referenceOk, serviceSeconds, serviceOk, referenceSeconds / serviceSeconds);
    // The exit code depends on the counts alone; a ratio below the target is printed but does not
    // fail the run.
    return serviceOk == kSaves && referenceOk == kSaves ? 0 : 1;
}
