// The operation log through the administration service (no HTTP): pages of 100 rows on a tenant with 100,000 send
// tasks, each with 2 files, 3 security steps, an approval request with one step and one event, 2 task events, one
// archive record and 20 audit events (2,000,000 in all). Every row of a page carries its file list and its full-chain
// ledger. The reference runs the same ten per-row statements (file list and the nine ledger reads) prepared once, in
// a tight loop, reading every column, on the same database in the same run. Prints reference time / service time
// (target >= 0.5) and the peak RSS rise while the first page is built and held.
//
// Then the audit read without its (tenant, task) index, to show what it costs: the tenant's whole audit trail is
// walked for every row. That run is timed on a page of 2 rows only and reported per row.
#include "admin/vyrn_admin_service.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

// Sizes of the fixture. 100,000 tasks times 20 audit events give the 2,000,000 audit rows, and 100
// rows a page give 1000 pages to choose from.
constexpr int kTasks = 100000;
constexpr int kAuditPerTask = 20;
constexpr int kPageRow = 100;
constexpr int kRounds = 10;

// Runs one statement and reports its error together with the SQL, so a failing fixture step can be
// identified from the output.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Returns the text of a counter from 1 to n, named n with column i. It goes in front of an INSERT
// for the tasks and inside a subquery for the audit events, so it must end in a space and hold no
// complete statement.
QString series(int n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Builds the fixture in one transaction. The task rows have to come early, because the files,
// security steps, approvals, events, archive records and audit rows are all selected from them.
bool populate(QSqlDatabase db)
{
    // Times derive from the task number, so no two tasks share a creation time and the page order
    // is fixed. Task 1 is created at 1700000060, its approval is decided 4 s later, its files
    // finish after 5 s, its audit events fall 11 to 30 s after creation, and its archive record is
    // written at 40 s. Audit event 1 of each task is the object-storage delivery; the other 19 are
    // downloads.
    const QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'ta','admin',0,1,1)",
        series(kTasks) +
            "INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, display_no, "
            "creator_user_id, src_user, dst_user, dst_type, subject, stage, status, file_cnt, total_size, "
            "approval_request_id, created_at, updated_at, finished_at) SELECT 'T'||i, 'bench', 'bench', 'node-b', "
            "'corp-bench', 1, printf('%06d', i), 1, 'alice', 'bob', 'user', 'subject '||i, 'D', 'F', 2, 2000, "
            "'AR'||i, 1700000000+i*60, 1700000000+i*60, 1700000000+i*60+30 FROM n",
        "INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, "
        "stage, status, sha256_client, created_at, updated_at, finished_at) SELECT t.id, 'F'||k.k, 'f'||k.k||'.bin', "
        "1000, 1024, 1, 1, x'01', 'D', 'F', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', "
        "t.created_at, t.created_at, t.created_at+5 FROM task t, (SELECT 1 AS k UNION ALL SELECT 2) k",
        "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, started_at, finished_at, "
        "updated_at) SELECT t.id, 0, s.k, 'done', 'p', t.created_at+1, t.created_at+2, t.created_at+2 FROM task t, "
        "(SELECT 'hash' AS k UNION ALL SELECT 'virus' UNION ALL SELECT 'integrity') s",
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, status, "
        "approval_scenario, created_at, updated_at) SELECT 'corp-bench', 1, approval_request_id, 'send', 'task', "
        "'approved', 'send.local', created_at+3, created_at+4 FROM task",
        "INSERT INTO approval_step(request_id, level, actor_ref, status, decided_at, actor_name_snapshot, comment) "
        "SELECT approval_request_id, 1, 'u1', 'approved', created_at+4, 'Dora', 'ok' FROM task",
        "INSERT INTO approval_event(request_id, event_type, comment, created_at, actor_display_snapshot) "
        "SELECT approval_request_id, 'approve', 'ok', created_at+4, 'Dora' FROM task",
        "INSERT INTO task_event(corp_id, tenant_id, task_id, event_type, to_state, created_at) SELECT 'corp-bench', 1, "
        "t.task_id, e.k, NULL, t.created_at+e.o FROM task t, (SELECT 'task.created' AS k, 0 AS o UNION ALL "
        "SELECT 'task.finished', 30) e",
        "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, file_id, file_name, src_node, "
        "archive_root, status, created_at, updated_at, archived_at) SELECT 'A'||id, 'corp-bench', 1, task_id, 'F1', "
        "'f1.bin', 'bench', '/a', 'success', created_at+40, created_at+40, created_at+41 FROM task",
        "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, username, source_ip, task_id, file_id, "
        "status, details_json, created_at) SELECT CASE WHEN a.k=1 THEN 'object_storage.delivery_done' ELSE "
        "'file.download' END, 'info', 'corp-bench', 1, 'bob', '10.0.0.1', t.task_id, 'F1', 'success', "
        "'{\"jobId\":\"J'||t.id||'\"}', t.created_at+10+a.k FROM task t, (" +
            series(kAuditPerTask) + "SELECT i AS k FROM n) a",
    };
    // One explicit transaction covers all inserts, so SQLite syncs once at the commit and not
    // after each statement.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE runs after the commit, when the tables have their final size, so both measured paths
    // are planned from the same statistics.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The statement floor: the count, the page and the ten per-row statements, prepared once, every column read.
int referencePage(QSqlDatabase db, int pageIdx, int pageRow)
{
    struct Read {
        QString sql;
        int binds;  // 1: the task key; 2: tenant and task id; 3: the approval request id
    };
    // Entry i belongs to the prepared statement i below, so the two must stay in the same order.
    // The upper bound on id is the largest signed 64-bit number and excludes no row.
    static const Read reads[] = {
        {"SELECT file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, COALESCE(sha256_client, ''), "
         "COALESCE(sha256_server, '') FROM task_file WHERE task_pk=? ORDER BY id",
         1},
        {"SELECT created_at, COALESCE(updated_at, 0), COALESCE(finished_at, 0), stage, status, COALESCE(subject, ''), "
         "file_cnt, total_size, COALESCE(src_user, ''), COALESCE(src_node, ''), COALESCE(dst_user, ''), "
         "COALESCE(dst_node, ''), COALESCE(approval_request_id, '') FROM task WHERE id=? AND tenant_id=1 LIMIT 1",
         1},
        {"SELECT file_id, name, size, status, COALESCE(finished_at, updated_at, 0), chunk_fin_cnt, chunk_cnt FROM "
         "task_file WHERE task_pk=? AND id<=9223372036854775807 ORDER BY id",
         1},
        {"SELECT step_key, COUNT(*), SUM(status='done'), SUM(status='failed'), SUM(status='active'), "
         "MIN(COALESCE(started_at, updated_at, 0)), MAX(COALESCE(finished_at, updated_at, 0)), "
         "COALESCE(GROUP_CONCAT(DISTINCT provider), ''), COALESCE(GROUP_CONCAT(DISTINCT reason_code), '') FROM "
         "task_security_processing WHERE task_pk=? AND id<=9223372036854775807 GROUP BY step_key",
         1},
        {"SELECT approval_type, approval_scenario, status, created_at, updated_at FROM approval_request WHERE "
         "tenant_id=1 AND request_id=? AND id<=9223372036854775807 LIMIT 1",
         3},
        {"SELECT level, actor_type, actor_ref, status, COALESCE(decided_at, 0), COALESCE(actor_display_snapshot, "
         "actor_name_snapshot, actor_username_snapshot, actor_ref), COALESCE(comment, '') FROM approval_step WHERE "
         "request_id=? AND id<=9223372036854775807 ORDER BY level, id",
         3},
        {"SELECT event_type, COALESCE(comment, ''), created_at, COALESCE(actor_display_snapshot, actor_name_snapshot, "
         "actor_username_snapshot, '') FROM approval_event WHERE request_id=? AND id<=9223372036854775807 ORDER BY "
         "created_at, id",
         3},
        {"SELECT event_type, COALESCE(file_id, ''), COALESCE(reason_code, ''), COALESCE(message, ''), "
         "COALESCE(to_state, ''), created_at FROM task_event WHERE tenant_id=1 AND task_id=? AND "
         "id<=9223372036854775807 ORDER BY created_at, id",
         2},
        {"SELECT file_id, file_name, status, COALESCE(error_code, ''), COALESCE(error_message, ''), "
         "COALESCE(trigger_reason, ''), created_at, updated_at, COALESCE(archived_at, 0) FROM file_archive_record "
         "WHERE tenant_id=1 AND task_id=? AND id<=9223372036854775807 ORDER BY updated_at, id",
         2},
        {"SELECT event_type, severity, COALESCE(username, ''), COALESCE(source_ip, ''), COALESCE(file_id, ''), "
         "COALESCE(status, ''), COALESCE(error_code, ''), created_at, COALESCE(details_json, '') FROM audit_event "
         "WHERE tenant_id=1 AND task_id=? AND id<=9223372036854775807 ORDER BY created_at, id",
         2},
    };
    // Kept across calls, so that preparation is paid once, in the warm-up call. The statements
    // stay tied to the connection of the first call; later calls must pass the same one.
    static std::vector<QSqlQuery> prepared;
    static QSqlQuery count(db), page(db);
    // An empty vector marks the first call. The count and page statements are prepared under the
    // same test, because all of them live equally long.
    if (prepared.empty()) {
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM task t WHERE t.tenant_id=?"));
        page.prepare(
            QStringLiteral("SELECT t.id, t.task_id, t.display_no, t.created_at, t.stage, t.status, "
                           "t.src_user, t.dst_user, t.subject, t.file_cnt, t.total_size, t.src_node, "
                           "t.dst_node, t.corp_id, t.dst_type, t.dst_address, t.approval_request_id FROM task t "
                           "WHERE t.tenant_id=? ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?"));
        for (const Read& r : reads) {
            QSqlQuery q(db);
            // Forward-only results spare Qt from caching rows for backward movement, which keeps
            // the reference close to the bare cost of the statements.
            q.setForwardOnly(true);
            q.prepare(r.sql);
            prepared.push_back(q);
        }
    }
    // The total is read and thrown away. It is here because the reference is meant to bear the
    // cost of counting the list as well.
    count.addBindValue(1);
    count.exec();
    count.next();
    // Resets the statement while keeping it prepared, so the next call only has to bind and
    // execute.
    count.finish();
    page.addBindValue(1);
    page.addBindValue(pageRow);
    // The offset counts rows, not pages. Page 3 with 100 rows skips 300, so with the newest task
    // first it holds tasks 99700 down to 99601.
    page.addBindValue(pageIdx * pageRow);
    page.exec();
    struct Row {
        qint64 id;
        QString taskId;
        QString requestId;
    };
    // The keys are copied out so that the page statement can be finished before the per-row
    // statements begin.
    std::vector<Row> rows;
    while (page.next()) {
        // The page query selects 17 columns, and each is fetched so that its conversion is part of
        // the cost. Column 16, the last, is the approval request id used below.
        for (int c = 0; c < 17; ++c)
            page.value(c);
        rows.push_back(Row{page.value(0).toLongLong(), page.value(1).toString(), page.value(16).toString()});
    }
    page.finish();
    // Ten statements for each row: a page of 100 executes 1000 of them.
    for (const Row& row : rows) {
        for (size_t i = 0; i < prepared.size(); ++i) {
            QSqlQuery& q = prepared[i];
            const int kind = reads[i].binds;
            // Picks the key that the statement filters on. The file list takes the numeric task
            // id, the task events take the text id such as T42, and the approval steps take AR42.
            q.addBindValue(kind == 1 ? QVariant(row.id) : kind == 2 ? QVariant(row.taskId) : QVariant(row.requestId));
            if (!q.exec()) {
                std::printf("reference read failed: %s\n", qPrintable(q.lastError().text()));
                // A failed read gives -1 in place of the row count. The totals in main then differ
                // and the program exits with 1.
                return -1;
            }
            // The column count is taken once per execution, since it is the same for every row of
            // the result.
            const int columns = q.record().count();
            while (q.next()) {
                for (int c = 0; c < columns; ++c)
                    q.value(c);
            }
            q.finish();
        }
    }
    return int(rows.size());
}

// The identity for the search. Its id, tenant, corporation, name and role match the single
// app_user row that populate inserts, and the tenant is the one that owns all the tasks.
AuthUser tenantAdmin()
{
    AuthUser u;
    u.userId = 1;
    u.tenantId = 1;
    u.corpId = QStringLiteral("corp-bench");
    u.username = QStringLiteral("ta");
    u.role = QStringLiteral("admin");
    return u;
}

// Fetches one page through a newly built service, so construction is part of each measured page.
// An error is printed and the object is still returned; a result without rows counts as 0 for the
// caller, which shows up in the final comparison.
QJsonObject servicePage(const VyrnConfig& config, QSqlDatabase db, int pageIdx, int pageRow)
{
    VyrnAdminService service(config, db);
    QString err;
    int status = 200;
    const QJsonObject out =
        service.logSrh(tenantAdmin(), QJsonObject{{"pageIdx", pageIdx}, {"pageRow", pageRow}}, &err, &status);
    if (!err.isEmpty())
        std::printf("search failed: %d %s\n", status, qPrintable(err));
    return out;
}

// Reads one number from the Linux process status. The field name must include its colon: for
// "VmRSS:   12345 kB" the key is cut off, the rest trimmed, and the first word gives 12345.
// Returns -1 if the file can't be opened or the field is absent.
long statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key(field);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Writing 5 to clear_refs makes Linux lower the recorded peak (VmHWM) to the current resident
// size. Without it the peak would still include the filling of the database. If the file can't be
// opened, nothing is reset.
void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Has to come before initFreshSchema, which is the call that needs the schema file.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    QString err;
    if (!handle.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    const auto fill0 = std::chrono::steady_clock::now();
    if (!populate(db))
        return 1;
    std::printf("fixture: %d tasks, %d audit events (%.1f s)\n", kTasks, kTasks * kAuditPerTask,
                seconds(std::chrono::steady_clock::now() - fill0));

    // Memory: the first page of 100 ledgers built and held (before any other page has grown the heap).
    {
        // The reset comes first and the base is read right after it, so both the peak and the base
        // describe the moment before the page is built.
        resetPeakRss();
        const long base = statusKiB("VmRSS:");
        // The object stays in scope past the resident reading, so the memory it holds is counted
        // there.
        const QJsonObject held = servicePage(config, db, 3, kPageRow);
        const long peak = statusKiB("VmHWM:") - base;
        const long resident = statusKiB("VmRSS:") - base;
        // Serialised only after both memory readings, because the text buffer would otherwise add
        // to them.
        const qsizetype bytes = QJsonDocument(held).toJson(QJsonDocument::Compact).size();
        std::printf("page of %d rows: peak RSS rise %ld KiB, %ld KiB still resident while it is held (its JSON: "
                    "%lld bytes)\n",
                    kPageRow, peak, resident, static_cast<long long>(bytes));
    }

    // Warm both paths (page cache, kept statements), then alternate them over pages spread across the list.
    servicePage(config, db, 0, kPageRow);
    // Also prepares the reference statements, which keeps that one-time work out of the timed
    // rounds.
    referencePage(db, 0, kPageRow);
    std::chrono::steady_clock::duration service{}, reference{};
    int serviceRows = 0, referenceRows = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Steps of 97 pages through 1000: the ten rounds visit 0, 97, 194 and so on up to 873. The
        // remainder keeps the index inside the list if the number of rounds is raised.
        const int pageIdx = (round * 97) % (kTasks / kPageRow);
        auto t0 = std::chrono::steady_clock::now();
        serviceRows += servicePage(config, db, pageIdx, kPageRow).value(QStringLiteral("rows")).toArray().size();
        auto t1 = std::chrono::steady_clock::now();
        // Reads the same page directly after the service did, so both paths handle the same tasks
        // in every round.
        referenceRows += referencePage(db, pageIdx, kPageRow);
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        reference += t2 - t1;
    }
    std::printf("operation-log page of %d rows: service %.2f ms, statement floor %.2f ms per page (%d / %d rows)\n",
                kPageRow, seconds(service) * 1000 / kRounds, seconds(reference) * 1000 / kRounds, serviceRows,
                referenceRows);
    // Divides the reference total by the service total, so larger is better: 5 ms against 10 ms
    // gives 0.5, meaning the service takes twice as long as its statements alone.
    std::printf("bench_operation_log ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(reference) / seconds(service));

    // The trap: the audit read without the (tenant, task) index.
    if (!run(db, QStringLiteral("DROP INDEX idx_audit_event_tenant_task")))
        return 1;
    // Kept at two rows because each one may now have to walk the tenant's whole audit trail. Page
    // 7 of this size skips 14 rows and holds tasks 99986 and 99985. The index is not created
    // again, so nothing that relies on it may follow.
    constexpr int kTrapRows = 2;
    const auto t0 = std::chrono::steady_clock::now();
    const int trapRows = servicePage(config, db, 7, kTrapRows).value(QStringLiteral("rows")).toArray().size();
    const double trap = seconds(std::chrono::steady_clock::now() - t0);
    std::printf("without idx_audit_event_tenant_task: %.1f ms per row (page of %d rows), against %.2f ms per row with "
                "it\n",
                trap * 1000 / kTrapRows, trapRows, seconds(service) * 1000 / (kRounds * kPageRow));
    // The exit code compares row totals only, to show that both paths read equally many rows. A
    // ratio under the target is printed but does not fail the run.
    return serviceRows == referenceRows ? 0 : 1;
}
