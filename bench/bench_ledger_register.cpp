// Content ledger registration: 2000 task files (200 tasks of 10 files, one sender and three local receivers each)
// registered through VyrnContentLedgerService, one BEGIN IMMEDIATE per task, against a reference that runs the same
// reads, inserts and updates as statements prepared once, on the same kind of database, in the same run. Prints
// reference time / service time (target >= 0.5), best of three rounds each.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// Tasks, files per task and the order in which addTasks lists them together fix the index t *
// kFiles + i that both registration loops use.
constexpr int kTasks = 200;
constexpr int kFiles = 10;
constexpr int kRounds = 3;
// main creates an app_user for each name and addTasks makes each a recipient of every task. The
// loop there runs to a literal 3, so it must change along with this list.
const char* const kReceivers[] = {"bob", "carol", "dave"};

// Returns the first column of the first row, or the last insert id when there is no row, or -1
// after printing the error. The same helper therefore serves both the inserts whose id is needed
// and the COUNT at the end of main.
qint64 exec(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
}

// What both sides share. main sets the paths and node id before opening the database, and tenant
// and alice once their rows exist; addTasks needs all of them.
struct Fixture {
    VyrnConfig config;
    qint64 tenant = 0;
    qint64 alice = 0;
};

// Tasks, files and recipients of one round; returns the (task, file) pairs in task order.
QVector<QPair<qint64, qint64>> addTasks(QSqlDatabase c, const Fixture& f, const QString& prefix)
{
    // Files of one task lie next to each other, ten per task, so file 4 of task 3, both counted
    // from zero, is at index 34.
    QVector<QPair<qint64, qint64>> out;
    exec(c, QStringLiteral("BEGIN"));
    for (int t = 0; t < kTasks; ++t) {
        // The prefix differs per side and round, as in S0-0 and R2-199, so task ids do not repeat
        // across calls.
        const QString taskId = QStringLiteral("%1-%2").arg(prefix).arg(t);
        const qint64 task = exec(c, QStringLiteral("INSERT INTO task(task_id, local_node, src_node, corp_id, tenant_id, "
                                                   "creator_user_id, approval_status, created_at, updated_at) "
                                                   "VALUES(?,'bench','bench','corp-bench',?,?,'awaiting_files',1,1)"),
                                 {taskId, f.tenant, f.alice});
        // dst_node is the configured node id, which makes each recipient a local one. The loop
        // counter doubles as the ordinal that the recipient lookup sorts by.
        for (int r = 0; r < 3; ++r)
            exec(c, QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                   "ordinal, created_at) VALUES(?,'corp-bench',?,?,?,'bench',?,1)"),
                 {task, f.tenant, taskId, QString::fromLatin1(kReceivers[r]), r});
        for (int i = 0; i < kFiles; ++i) {
            // 10,000 bytes in chunks of 4,096 make two full chunks and one of 1,808, hence a
            // chunk_cnt of 3. One zero byte has bits enough for their bitmap.
            const qint64 file = exec(c, QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, "
                                                       "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                                       "VALUES(?,?,'f.bin',10000,4096,3,zeroblob(1),'U','W',2,2)"),
                                     {task, QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0'))});
            out.append({task, file});
        }
    }
    exec(c, QStringLiteral("COMMIT"));
    return out;
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns how many files were registered. Each task has its own transaction and its own service
// object, shared by the ten files of that task.
int registerThroughService(QSqlDatabase c, const Fixture& f, const QVector<QPair<qint64, qint64>>& files)
{
    int ok = 0;
    for (int t = 0; t < kTasks; ++t) {
        QString err;
        exec(c, QStringLiteral("BEGIN IMMEDIATE"));
        VyrnContentLedgerService ledger(f.config, c);
        for (int i = 0; i < kFiles; ++i) {
            // The pair is (task, file), the order in which registerTaskFileContent takes its
            // arguments.
            const auto& p = files[t * kFiles + i];
            if (ledger.registerTaskFileContent(p.first, p.second, &err))
                ++ok;
            else if (ok == 0)
                std::printf("registration failed: %s\n", qPrintable(err));
        }
        exec(c, QStringLiteral("COMMIT"));
    }
    return ok;
}

// Prefix plus 32 uppercase hex digits, because the Id128 format leaves out braces and hyphens. An
// id made with "CO" is thus 34 characters long.
QString newId(const char* prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// The rows registration writes, by hand: one lookup, the object, the file binding, the chunk artifact, the sender
// reference, the recipient lookup and one insert per receiver.
int registerReference(QSqlDatabase c, const Fixture& f, const QVector<QPair<qint64, qint64>>& files)
{
    // Each statement is prepared once per call and then only bound again. One file costs nine
    // executions: two lookups, the object, the file update, the artifact and four references, that
    // is 90 per transaction of ten files.
    QSqlQuery lookup(c), object(c), bind(c), artifact(c), reference(c), recipients(c);
    lookup.prepare(QStringLiteral("SELECT t.corp_id, t.tenant_id, t.src_node, t.task_id, t.creator_user_id, "
                                  "t.pending_approval_file_days, t.completed_file_days, t.incomplete_upload_days, "
                                  "f.file_id, f.size, f.hash_scheme, f.created_at "
                                  "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=? AND f.task_pk=?"));
    object.prepare(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, "
                                  "hash_scheme, origin_kind, origin_key, state, created_at, updated_at) "
                                  "VALUES(?,?,?,?,?,?,'task_file',?,'active',?,?)"));
    // Copies the retention days onto the file row, so that later changes to the task do not alter
    // them there.
    bind.prepare(QStringLiteral("UPDATE task_file SET content_object_id=?, incomplete_upload_days=?, "
                                "pending_approval_file_days=?, completed_file_days=?, retention_snapshot_at=created_at, "
                                "last_chunk_activity_at=COALESCE(last_chunk_activity_at, updated_at, created_at) "
                                "WHERE id=? AND task_pk=?"));
    artifact.prepare(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, "
                                    "file_pk, artifact_type, relative_path, external_path, volume_role, physical_size, "
                                    "manifest_state, state, sole_retry_source, created_at, updated_at, last_used_at) "
                                    "VALUES(?,?,?,?,?,'chunk',?,'','data',0,'building','staging',0,?,?,?)"));
    reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                     "reference_type, reference_key, owner_user_id, task_pk, file_pk, active, created_at, "
                                     "updated_at, expires_at, policy_snapshot_json) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    // The inner SELECT turns the username into a user id within the same tenant. It yields NULL
    // for a name without an account, so the recipient row is kept either way.
    recipients.prepare(QStringLiteral("SELECT r.username, r.dst_node, (SELECT u.id FROM app_user u WHERE "
                                      "u.tenant_id=r.tenant_id AND u.username=r.username LIMIT 1) FROM task_recipient r "
                                      "WHERE r.tenant_id=? AND r.task_id=? AND r.task_pk=? ORDER BY r.ordinal, r.id"));
    int ok = 0;
    for (int t = 0; t < kTasks; ++t) {
        // The same transaction size as on the service side, so commit costs weigh equally on both.
        exec(c, QStringLiteral("BEGIN IMMEDIATE"));
        for (int i = 0; i < kFiles; ++i) {
            const auto& p = files[t * kFiles + i];
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            // The file is bound before the task, the reverse of the pair's order, because the
            // WHERE clause tests f.id first.
            lookup.addBindValue(p.second);
            lookup.addBindValue(p.first);
            // A file that is not found is left out of ok, which makes main return 1.
            if (!lookup.exec() || !lookup.next())
                continue;
            // Everything needed later is read or bound before lookup.finish() below, since the
            // row's values are gone after that call.
            const QString corp = lookup.value(0).toString();
            const qint64 tenant = lookup.value(1).toLongLong();
            const QString taskId = lookup.value(3).toString();
            const qint64 creator = lookup.value(4).toLongLong();
            const int pending = lookup.value(5).toInt(), completed = lookup.value(6).toInt(),
                      incomplete = lookup.value(7).toInt();
            const QString fileId = lookup.value(8).toString();
            // Taken from the file row, where addTasks sets it to 2. It dates the object and starts
            // the sender's expiry, while the artifact and reference rows are stamped with the
            // current time.
            const qint64 created = lookup.value(11).toLongLong();
            object.addBindValue(newId("CO"));
            object.addBindValue(corp);
            object.addBindValue(tenant);
            object.addBindValue(f.config.nodeId);
            object.addBindValue(lookup.value(9));
            object.addBindValue(lookup.value(10));
            object.addBindValue(QString::number(p.second));
            object.addBindValue(created);
            object.addBindValue(created);
            lookup.finish();
            if (!object.exec())
                continue;
            // The row id of the object just inserted; the file, the artifact and all four
            // references point to it.
            const qint64 co = object.lastInsertId().toLongLong();
            // Follows the order of the UPDATE's question marks: incomplete before pending, and the
            // file before the task in its WHERE clause.
            for (const QVariant& v : QVariantList{co, incomplete, pending, completed, p.second, p.first})
                bind.addBindValue(v);
            bind.exec();
            artifact.addBindValue(newId("CA"));
            artifact.addBindValue(co);
            artifact.addBindValue(corp);
            artifact.addBindValue(tenant);
            artifact.addBindValue(p.second);
            // For tenant 1, for example, task/bench/tenant-1/R0-0/F000001/chunk. The path is only
            // stored; no file is created.
            artifact.addBindValue(QStringLiteral("task/bench/tenant-%1/%2/%3/chunk").arg(tenant).arg(taskId, fileId));
            artifact.addBindValue(now);
            artifact.addBindValue(now);
            artifact.addBindValue(now);
            artifact.exec();
            const QString senderSnapshot = QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("incompleteUploadDays"), incomplete},
                                          {QStringLiteral("pendingApprovalFileDays"), pending},
                                          {QStringLiteral("completedFileDays"), completed}})
                    .toJson(QJsonDocument::Compact));
            // Fourteen values in the column order of the INSERT. The sender's reference is active
            // at once and expires pending days after the file's creation: created at 2 with 7 days
            // gives 2 + 7 * 86400 = 604802. The cast to qint64 keeps the product from overflowing
            // an int.
            for (const QVariant& v : QVariantList{newId("CR"), co, corp, tenant, QStringLiteral("sender"),
                                                  taskId + QLatin1Char(':') + fileId, creator, p.first, p.second, 1, now,
                                                  now, created + qint64(pending) * 86400, senderSnapshot})
                reference.addBindValue(v);
            reference.exec();
            recipients.addBindValue(tenant);
            recipients.addBindValue(taskId);
            recipients.addBindValue(p.first);
            recipients.exec();
            // The recipients are read into memory and the query is finished before the inserts
            // start, so no read cursor stays open over the writes.
            QVector<QVariantList> receivers;
            while (recipients.next())
                receivers.append({recipients.value(0), recipients.value(1), recipients.value(2)});
            recipients.finish();
            const QString receiverSnapshot = QString::fromUtf8(
                QJsonDocument(QJsonObject{{QStringLiteral("completedFileDays"), completed}}).toJson(QJsonDocument::Compact));
            // The same prepared INSERT as for the sender, but with active 0 and a null QVariant as
            // expiry, which is stored as NULL. The key adds user and node, as in
            // R0-0:F000001:bob@bench, so the three receivers of one file stay distinct.
            for (const QVariantList& r : receivers) {
                for (const QVariant& v :
                     QVariantList{newId("CR"), co, corp, tenant, QStringLiteral("receiver"),
                                  taskId + QLatin1Char(':') + fileId + QLatin1Char(':') + r[0].toString() +
                                      QLatin1Char('@') + r[1].toString(),
                                  r[2], p.first, p.second, 0, now, now, QVariant(), receiverSnapshot})
                    reference.addBindValue(v);
                reference.exec();
            }
            ++ok;
        }
        exec(c, QStringLiteral("COMMIT"));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Fixture f;
    f.config.nodeId = QStringLiteral("bench");
    f.config.dataRoot = dir.path() + QStringLiteral("/data");
    f.config.dbPath = dir.path() + QStringLiteral("/bench.db");
    QDir().mkpath(f.config.dataRoot);
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(f.config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();
    // The tenant comes first because the user rows, and later the tasks, carry its id.
    f.tenant = exec(c, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                                      "VALUES('corp-bench','Bench',1,1)"));
    f.alice = exec(c, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                     "VALUES('corp-bench',?,'alice',1,1)"),
                   {f.tenant});
    // The recipient lookup finds these rows by username to fill in the owner of each receiver
    // reference.
    for (const char* name : kReceivers)
        exec(c, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                               "VALUES('corp-bench',?,?,1,1)"),
             {f.tenant, QString::fromLatin1(name)});

    double bestService = 1e9, bestReference = 1e9;
    int serviceOk = 0, referenceOk = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each side gets fresh tasks in every round, because registration binds a file to its
        // content object and a second run over the same files would not be the same work. Both
        // sets are made before the clocks start, so building them is not timed.
        const auto serviceFiles = addTasks(c, f, QStringLiteral("S%1").arg(round));
        const auto referenceFiles = addTasks(c, f, QStringLiteral("R%1").arg(round));
        // The reference runs first in every round. The counts are overwritten each time, so the
        // figures printed are those of the last round.
        bestReference = std::min(bestReference, seconds([&] { referenceOk = registerReference(c, f, referenceFiles); }));
        bestService = std::min(bestService, seconds([&] { serviceOk = registerThroughService(c, f, serviceFiles); }));
    }
    // Counts the rows of both sides over all rounds. The reference adds four per file, which is
    // 8,000 a round and 24,000 over three.
    const qint64 references = exec(c, QStringLiteral("SELECT COUNT(*) FROM content_reference"));
    std::printf("ledger registration, %d files (%d tasks x %d files, 1 sender + 3 receivers): reference %.3f s "
                "(%d ok), service %.3f s (%d ok), %lld references in all; ratio reference/service %.2f "
                "(target >= 0.5)\n",
                kTasks * kFiles, kTasks, kFiles, bestReference, referenceOk, bestService, serviceOk,
                static_cast<long long>(references), bestReference / bestService);
    // Success means that all 2,000 files were registered on both sides in the last round; the
    // ratio is printed but does not affect the exit code.
    return serviceOk == kTasks * kFiles && referenceOk == kTasks * kFiles ? 0 : 1;
}
