// Send-task creation through the task service (no HTTP): 2000 creations, each with one local recipient and ten
// files, against a reference that writes the same rows with statements prepared once, in one BEGIN IMMEDIATE per
// task, on a database file with the same settings, in the same run. Prints reference time / service time.
//
// A second run creates 2000 tasks from 8 threads at once and counts: display numbers of the tenant must be 1..2000
// without gap or repeat, and fewer than 1 % of the creations may need a busy retry of their BEGIN IMMEDIATE.
// Also prints the query plans of the recipient and account lookups.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "approval/vyrn_approval_gate_service.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

namespace {

// Must divide evenly by kThreads: the threaded run gives each thread 2000 / 8 = 250 creations and
// expects their sum to be exactly kTasks, so a remainder would make the program exit with 1.
constexpr int kTasks = 2000;
constexpr int kFiles = 10;
constexpr int kThreads = 8;
// Declared as the client's digest of every file; creating a task needs only the declaration, and
// no file content exists in this benchmark.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Returns the first column of the first row, or the new row's id when the statement yields no row,
// which is how the inserts in prepare() get their ids. A failed statement is printed and gives -1,
// so callers test for > 0.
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
    // next() is false after an INSERT, so the value then comes from lastInsertId().
    return q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
}

// What one run needs: its own database settings and the ids of its two users. Each run has a Setup
// of its own, so no run sees another's tasks or continues its display numbers.
struct Setup {
    VyrnConfig config;
    AuthUser sender;
    qint64 bobId = 0;
};

// Creates the database file and the rows a send depends on: a tenant, sender alice, recipient bob
// and an approval policy. The handle here is local; the measured functions open their own from
// s->config.
bool prepare(const QString& dir, Setup* s)
{
    s->config.nodeId = QStringLiteral("bench");
    s->config.dataRoot = dir + QStringLiteral("/data");
    s->config.dbPath = dir + QStringLiteral("/bench.db");
    s->config.tenant.mode = QStringLiteral("single");
    s->config.tenant.corpId = QStringLiteral("corp-bench");
    // Fixes the chunk layout that createReference writes as constants: a 10000-byte file in
    // 4096-byte chunks makes 4096 + 4096 + 1808, so 3 chunks. Change one and the other must
    // follow.
    s->config.transfer.chunkSize = 4096;
    // Has to come before initFreshSchema() below, so that the tables are built from the
    // benchmark's choice of schema file.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(s->config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return false;
    }
    QSqlDatabase c = db.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 tenant = scalar(c, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                   "updated_at) VALUES('corp-bench','Bench',0,?,?)"),
                                 {now, now});
    // Both users are stored under the tenant's id with status 0, which the account lookup whose
    // plan is printed in main() also filters on.
    auto user = [&](const QString& name) {
        return scalar(c, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                        "updated_at) VALUES('corp-bench',?,?,'user',0,?,?)"),
                      {tenant, name, now, now});
    };
    // The tenant's fallback approval policy (one administrators' level), so that sends naming no approver resolve.
    scalar(c, QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                             "scenario_key, levels_json, updated_at) VALUES('corp-bench',?,'default','enterprise',"
                             "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',?)"),
           {tenant, now});
    // The sender is filled in by hand to match alice's row, since there is no login here to
    // produce it.
    s->sender.userId = user(QStringLiteral("alice"));
    s->bobId = user(QStringLiteral("bob"));
    s->sender.tenantId = tenant;
    s->sender.corpId = QStringLiteral("corp-bench");
    s->sender.username = QStringLiteral("alice");
    s->sender.role = QStringLiteral("user");
    // Ids that scalar() could not obtain are -1, so a failed tenant or user insert ends the set-up
    // here.
    return tenant > 0 && s->sender.userId > 0 && s->bobId > 0;
}

// The totals agree with the list: ten entries of 10000 bytes each, so fileCnt is 10 and totalSize
// 100000. The reference stores this same body as its approval payload.
QJsonObject requestBody()
{
    QJsonArray files;
    for (int i = 0; i < kFiles; ++i)
        files.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("file-%1.bin").arg(i)},
                                 {QStringLiteral("size"), 10000},
                                 {QStringLiteral("sha256"), kSha}});
    return QJsonObject{{QStringLiteral("recipients"), QJsonArray{QStringLiteral("bob")}},
                       {QStringLiteral("subject"), QStringLiteral("bench")},
                       {QStringLiteral("fileList"), QJsonObject{{QStringLiteral("fileCnt"), kFiles},
                                                                {QStringLiteral("totalSize"), kFiles * 10000},
                                                                {QStringLiteral("fileList"), files}}}};
}

// Returns how many creations succeeded, 0 when the database does not open. It opens its own handle
// because a Qt SQL connection belongs to the thread that created it, and main() also calls this
// from several threads at once.
int createThroughService(const Setup& s, int count)
{
    VyrnDb db(s.config);
    QString err;
    if (!db.open(&err))
        return 0;
    // Built once, outside the loop, so that the cost of assembling the JSON is not counted for
    // each task.
    const QJsonObject body = requestBody();
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        // A new service object for each creation, so its construction is part of the measured
        // time.
        VyrnTaskService service(s.config, db.database());
        QString e;
        int status = 0;
        // An empty result means failure. Only a failure of the very first creation is printed,
        // which keeps a general fault from filling the output; later ones show up only as a lower
        // count.
        if (!service.sendAdd(s.sender, body, &e, &status).isEmpty())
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
    QSqlQuery seqInit(c), seqUpdate(c), seqRead(c), task(c), visibility(c), recipient(c), file(c), commit(c);
    // The three sequence statements work together: the row starts at 1, the update raises it, and
    // the read takes one off. The first task goes 1, 2 and reads 1; for the second the insert is
    // ignored, the counter goes to 3 and it reads 2.
    seqInit.prepare(QStringLiteral("INSERT OR IGNORE INTO task_display_seq(src_node, tenant_id, next_seq, updated_at) "
                                   "VALUES(?, ?, 1, strftime('%s','now'))"));
    seqUpdate.prepare(QStringLiteral("UPDATE task_display_seq SET next_seq=next_seq+1, updated_at=strftime('%s','now') "
                                     "WHERE src_node=? AND tenant_id=?"));
    seqRead.prepare(QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"));
    task.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, creator_user_id, "
        "src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, "
        "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
        "retention_snapshot_at, storage_reservation_id, account_quota_reservation_id, object_storage_recipient_id, "
        "object_storage_recipient_version, object_storage_recipient_snapshot_json, approval_status, approval_level, "
        "approval_payload_json, filing_id, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'U','W',?,?,1,7,7,7,?,NULL,?,NULL,NULL,NULL,'awaiting_files','level1',?,NULL,?,?)"));
    visibility.prepare(QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, "
                                      "visible, created_at, updated_at) VALUES(?,?,?,?,?,1,?,?) "
                                      "ON CONFLICT(task_pk, user_id, side) DO NOTHING"));
    recipient.prepare(QStringLiteral(
        "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, dst_address, "
        "display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, created_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,'snapshot',?,?)"));
    file.prepare(QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
        "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,0,zeroblob(?),?,?,'U','W',?,?)"));
    // Serialised once and bound for every task, as the body does not change between them.
    const QString payload = jsonCompactString(requestBody());
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString taskId = newTimeOrderedId();
        QString e;
        // BEGIN IMMEDIATE takes SQLite's write lock at the start, so no other writer can get
        // between raising the sequence and reading it. A task whose transaction does not begin is
        // skipped and missing from the count.
        if (!beginImmediateTransaction(c, &e, QStringLiteral("b"), 3))
            continue;
        // Both statements take the node first and the tenant second, which lets one loop bind
        // them.
        for (QSqlQuery* q : {&seqInit, &seqUpdate}) {
            q->addBindValue(s.config.nodeId);
            q->addBindValue(s.sender.tenantId);
            q->exec();
        }
        seqRead.addBindValue(s.config.nodeId);
        seqRead.addBindValue(s.sender.tenantId);
        seqRead.exec();
        const qint64 number = seqRead.next() ? seqRead.value(0).toLongLong() : 0;
        // Resets the statement once its number has been copied, so that no open cursor holds a
        // read lock beyond the commit.
        seqRead.finish();
        // Binding is by position: these twenty values must keep the order of the placeholders in
        // the task statement, whose literals and NULLs take no value. The node id comes three
        // times because local, source and destination node are the same for a local recipient.
        for (const QVariant& v :
             QVariantList{s.config.nodeId, s.config.nodeId, s.config.nodeId, s.sender.corpId, s.sender.tenantId,
                          taskId, sixDigitId(number), s.sender.userId, s.sender.username, QStringLiteral("bob"),
                          QStringLiteral("user"), QStringLiteral("bob@bench"), QStringLiteral("bench"), kFiles,
                          kFiles * 10000, now, QStringLiteral("AQR"), payload, now, now})
            task.addBindValue(v);
        task.exec();
        // Has to be read before the next insert: SQLite keeps one last row id per connection, and
        // the rows below refer to the task by it.
        const qint64 taskPk = task.lastInsertId().toLongLong();
        // Two rows per task, one letting alice see it as sender and one letting bob see it as
        // receiver.
        for (const auto& [userId, side] : {std::pair<qint64, const char*>{s.sender.userId, "sender"},
                                            std::pair<qint64, const char*>{s.bobId, "receiver"}}) {
            for (const QVariant& v : QVariantList{s.sender.corpId, s.sender.tenantId, taskPk, userId,
                                                  QString::fromLatin1(side), now, now})
                visibility.addBindValue(v);
            visibility.exec();
        }
        // The two null strings are the department and title snapshots, stored as NULL because bob
        // has neither; the 0 is his ordinal as the only recipient.
        for (const QVariant& v : QVariantList{taskPk, s.sender.corpId, s.sender.tenantId, taskId,
                                              QStringLiteral("bob"), s.config.nodeId, QStringLiteral("user"),
                                              QStringLiteral("bob@bench"), QStringLiteral("bob"), QString(), QString(),
                                              0, now})
            recipient.addBindValue(v);
        recipient.exec();
        // File ids count from 1 while names count from 0, so file-0.bin gets the id made from 1.
        // The values 4096, 3, 1 are chunk size, chunk count and bitmap length in bytes; three bits
        // fit in one byte.
        for (int f = 0; f < kFiles; ++f) {
            for (const QVariant& v : QVariantList{taskPk, fileDisplayId(f + 1), QStringLiteral("file-%1.bin").arg(f),
                                                  10000, kSha, 4096, 3, 1, QStringLiteral("whole-sha256-v0"),
                                                  QStringLiteral("legacy"), now, now})
                file.addBindValue(v);
            file.exec();
        }
        if (c.commit())
            ++ok;
    }
    return ok;
}

// Wall time on the steady clock, which a change of the system time does not disturb. Each measured
// run includes opening its database handle.
double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// For statements with exactly two placeholders, an integer and then a text. EXPLAIN QUERY PLAN
// does not run the query, so the bound values need not match a row; column 3 holds the readable
// step.
void printPlan(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    q.addBindValue(1);
    q.addBindValue(QStringLiteral("x"));
    if (!q.exec())
        return;
    while (q.next())
        std::printf("  plan: %s\n", qPrintable(q.value(3).toString()));
}

}  // namespace

// The exit status rests on the set-up and on the threaded run: all tasks created and numbers
// gap-free. The speed ratio and the share of retries are printed but do not change it.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Sends are submitted for approval as on the server, which installs the approval service at start-up.
    installApprovalGate(&openApprovalServiceGate);
    QTemporaryDir serviceDir, referenceDir, threadedDir;
    Setup service, reference, threaded;
    if (!prepare(serviceDir.path(), &service) || !prepare(referenceDir.path(), &reference) ||
        !prepare(threadedDir.path(), &threaded))
        return 1;

    int serviceOk = 0, referenceOk = 0;
    // The ratio printed below is reference time over service time, so higher is better for the
    // service: 2 s against 5 s gives 0.40, just on the target.
    const double referenceSeconds = seconds([&] { referenceOk = createReference(reference, kTasks); });
    const double serviceSeconds = seconds([&] { serviceOk = createThroughService(service, kTasks); });
    std::printf("send creation, %d tasks x %d files: reference %.2f s (%d ok), service %.2f s (%d ok), "
                "ratio reference/service %.2f (target >= 0.4)\n",
                kTasks, kFiles, referenceSeconds, referenceOk, serviceSeconds, serviceOk,
                referenceSeconds / serviceSeconds);

    // The counter keeps running from the single-threaded service run above, so only the difference
    // across the threaded run is used.
    const qint64 retriesBefore = sendAddBeginRetryCount();
    std::atomic<int> threadedOk{0};
    std::vector<std::thread> workers;
    // The threads share the Setup, which they only read, and add to an atomic counter; each opens
    // its own connection inside createThroughService.
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] { threadedOk += createThroughService(threaded, kTasks / kThreads); });
    // All threads must have ended before the count, the retry total and the task rows are read.
    for (std::thread& w : workers)
        w.join();
    const qint64 retried = sendAddBeginRetryCount() - retriesBefore;
    VyrnDb check(threaded.config);
    QString err;
    if (!check.open(&err))
        return 1;
    std::set<qint64> numbers;
    QSqlQuery q(check.database());
    q.exec(QStringLiteral("SELECT display_no FROM task"));
    qint64 rows = 0;
    while (q.next()) {
        ++rows;
        // Read as text and then parsed, so leading zeros do not matter: "000012" counts as 12.
        // Text that is not a number becomes 0 and fails the test for a lowest number of 1.
        numbers.insert(q.value(0).toString().toLongLong());
    }
    // The set drops repeats, so equal sizes mean none occurred; a lowest number of 1 and a highest
    // equal to the row count then leave no room for a gap. Numbers 1, 2, 2, 3 give 3 against 4
    // rows, and 1, 2, 4, 5 end at 5 rather than 4.
    const bool gapFree = static_cast<qint64>(numbers.size()) == rows && !numbers.empty() && *numbers.begin() == 1 &&
                         *numbers.rbegin() == rows;
    // The percentage is taken of the planned 2000 creations, so 20 retried begins are exactly 1 %.
    std::printf("%d threads: %d of %d created, display numbers unique and gap-free: %s, begins retried %lld "
                "(%.2f %%, limit 1 %%)\n",
                kThreads, threadedOk.load(), kTasks, gapFree ? "yes" : "NO", static_cast<long long>(retried),
                100.0 * static_cast<double>(retried) / kTasks);

    std::printf("recipient lookup:\n");
    printPlan(check.database(),
              QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1"));
    std::printf("peer lookup:\n");
    {
        // Explained here and not through printPlan, which binds two values, while this lookup has
        // one placeholder.
        QSqlQuery p(check.database());
        p.prepare(QStringLiteral("EXPLAIN QUERY PLAN SELECT enabled FROM node_peer WHERE node_id=? LIMIT 1"));
        p.addBindValue(QStringLiteral("x"));
        if (p.exec())
            while (p.next())
                std::printf("  plan: %s\n", qPrintable(p.value(3).toString()));
    }
    // gapFree alone compares the numbers with the rows that exist; the count is needed too, since
    // 1990 tasks numbered 1 to 1990 would also be gap-free.
    return gapFree && threadedOk.load() == kTasks ? 0 : 1;
}
