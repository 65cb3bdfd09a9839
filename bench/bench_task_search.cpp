// The outbound task list through the task service (no HTTP): pages of 200 rows on a tenant with 100,000 tasks, each
// with 3 files, 2 recipients and a limited download policy per file. The reference runs the same statements (count,
// page, then per row the recipient, diagnostic, file, policy and usage queries) prepared once, in a tight loop, on
// the same database in the same run: the statement floor. Prints reference time / service time (target >= 0.5).
//
// A second database of 1,000,000 tasks shows the query plans of the sender view, the receiver view, the cancelled
// task clean-up and the pending-approval selections; the program fails when one of them scans task in full.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QDir>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// kTasks / kPageRow gives 500 full pages, the range main picks its page indexes from. Changing
// either constant changes which pages are measured, and the expected row totals in the final check
// follow from kPageRow * kRounds, here 3000 for each side.
constexpr int kTasks = 100000;
constexpr int kPageRow = 200;
constexpr int kRounds = 15;

// Prints the failing statement along with the error, so callers just pass the false on and need no
// message of their own.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Data and database both live under the given directory, so the two fixtures in main stay apart
// although everything else in their configurations is equal. The node id "bench" has to match the
// src_node and dst_node values populate writes, or the node filters find nothing.
VyrnConfig configIn(const QString& dir)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("bench");
    c.dataRoot = dir + QStringLiteral("/data");
    c.dbPath = dir + QStringLiteral("/bench.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("corp-bench");
    return c;
}

// Tenant 1 with alice (user 1) and bob (user 2); `tasks` tasks sent by alice to bob, optionally with their files,
// recipients, policies and usage rows.
bool populate(QSqlDatabase db, int tasks, bool withDetails)
{
    // Order matters: the tenant and users come first, and the detail statements appended later
    // select from the task rows made here. In the generated tasks, i%10=0 sets both status C and
    // cancelled_at, so a cancelled task has the two together. created_at uses integer division, so
    // i=3, 4 and 5 all get 1700000001; such ties make the id DESC part of the page order count.
    QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'alice','user',0,1,1), (2,'corp-bench',1,'bob','user',0,1,1)",
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<") +
            QString::number(tasks) +
            QStringLiteral(") "
                       "INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, display_no, "
                       "creator_user_id, src_user, dst_user, dst_type, subject, stage, status, file_cnt, total_size, "
                       "approval_status, created_at, updated_at, cancelled_at) SELECT 'T'||i, 'bench', 'bench', "
                       "'bench', 'corp-bench', 1, i, 1, 'alice', 'bob', 'user', 'subject '||i, 'U', "
                       "CASE WHEN i%10=0 THEN 'C' ELSE 'W' END, 3, 3000, "
                       "CASE WHEN i%7=0 THEN 'awaiting_files' ELSE NULL END, 1700000000+i/3, 1700000000+i, "
                       "CASE WHEN i%10=0 THEN 1700000000 ELSE NULL END FROM n")};
    // The large fixture passes false and holds tasks alone. That is enough there, because
    // showPlans asks for plans and does not run the selections.
    if (withDetails) {
        // The file statement crosses each task with k = 1..3, so file ids F1 to F3 repeat in every
        // task and identify a file only together with its task. The policy statement reads
        // task_file and the usage statement reads file_outbound_policy, so this order must stay.
        // Usage rows exist just for policies with an even id and diagnostics for tasks whose id
        // divides by 5, which makes the lookups meet both found and absent rows.
        sql << "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, ordinal, "
               "created_at) SELECT id, corp_id, tenant_id, task_id, 'bob', 'bench', 0, 1 FROM task"
            << "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, ordinal, "
               "created_at) SELECT id, corp_id, tenant_id, task_id, 'carol', 'bench', 1, 1 FROM task"
            << "INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, "
               "chunk_bitmap, stage, status, sha256_client, created_at, updated_at) SELECT t.id, 'F'||k.k, 'f.bin', "
               "1000, 1024, 1, 1, x'01', 'U', 'F', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', "
               "1, 1 FROM task t, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) k"
            << "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
               "extract_count_limit, created_at, updated_at) SELECT t.corp_id, t.tenant_id, 'P'||f.id, t.task_id, "
               "f.file_id, 3, 1, 1 FROM task_file f JOIN task t ON t.id=f.task_pk"
            << "INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, "
               "created_at, updated_at) SELECT corp_id, tenant_id, policy_id, file_id, 1, 1, 1 "
               "FROM file_outbound_policy WHERE id%2=0"
            << "INSERT INTO xfer_diagnostic(task_pk, worker_state, updated_at) SELECT id, 'idle', 1 FROM task "
               "WHERE id%5=0";
    }
    // One transaction around the whole list spares a commit per statement and makes the fixture
    // appear in one piece.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    return run(db, QStringLiteral("COMMIT"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The statement floor: the same statements, prepared once, every row read.
int referencePage(QSqlDatabase db, int pageIdx)
{
    // The four placeholders stand for tenant, creator, source node and the user of the visibility
    // check, in that order. The count and the page query both embed this text, so the binds list
    // further down must keep the same order and length.
    static const QString filter = QStringLiteral(
        "tenant_id=? AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' AND creator_user_id=? AND src_node=? AND "
        "NOT EXISTS (SELECT 1 FROM task_user_visibility tuv WHERE tuv.task_pk=task.id AND tuv.user_id=? AND "
        "tuv.side='sender' AND tuv.visible=0)");
    // Being static, these queries are built on the connection of the first call and keep it; the
    // db argument of later calls has no effect on them. The function therefore serves one database
    // per process, which holds because main calls it for the smaller fixture only.
    static QSqlQuery count(db), page(db), recipients(db), diagnostic(db), files(db), policy(db), usage(db);
    static bool prepared = false;
    if (!prepared) {
        // The count has no limit, so it goes over every matching task and not just one page. In
        // this fixture all tasks come from user 1 on node bench with dst_type user, so its cost
        // grows with kTasks.
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM task WHERE ") + filter);
        page.prepare(QStringLiteral("SELECT id, task_id, display_no, created_at, stage, status, src_user, dst_user, "
                                    "subject, file_cnt, total_size, src_node, dst_node, corp_id, "
                                    "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), retry_count, "
                                    "next_retry_at, COALESCE(error_code, ''), COALESCE(approval_status, 'approved'), "
                                    "COALESCE(approval_payload_json, ''), COALESCE(storage_block_code, '') FROM task "
                                    "WHERE ") +
                     filter + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"));
        recipients.prepare(QStringLiteral(
            "SELECT username, dst_node, COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), "
            "COALESCE(display_text, ''), COALESCE(department_snapshot, ''), COALESCE(title_snapshot, ''), "
            "COALESCE(organization_info_source, 'not_retained'), ordinal FROM task_recipient "
            "WHERE task_pk=? AND tenant_id=? ORDER BY ordinal, id"));
        diagnostic.prepare(QStringLiteral(
            "SELECT COALESCE(peer_node, ''), worker_state, COALESCE(last_error_code, ''), COALESCE(last_error_at, 0), "
            "retry_count, COALESCE(next_retry_at, 0), updated_at FROM xfer_diagnostic WHERE task_pk=? AND "
            "file_pk IS NULL ORDER BY updated_at DESC, id DESC LIMIT 1"));
        files.prepare(QStringLiteral(
            "SELECT tf.id, tf.file_id, tf.name, tf.size, tf.chunk_size, tf.chunk_cnt, tf.chunk_fin_cnt, tf.stage, "
            "tf.status, COALESCE(tf.sha256_server, ''), COALESCE(tf.sha256_client, ''), tf.hash_scheme, "
            "tf.manifest_state, tf.first_downloadable_at, tf.expires_at, COALESCE(c.provider, ''), "
            "COALESCE(c.cipher_rel_path, ''), COALESCE(c.updated_at, 0) FROM task_file tf LEFT JOIN task_file_crypto c "
            "ON c.file_pk=tf.id WHERE tf.task_pk=? ORDER BY tf.id"));
        // The ORDER BY ranks a policy naming the file (0) ahead of one with a blank file_id (1),
        // and only then looks at age. A policy for F2 thus wins over a task-wide one that was
        // updated later.
        policy.prepare(QStringLiteral(
            "SELECT p.policy_id, t.tenant_id, p.permission_mode, p.extract_count_limit, p.extract_count_used, "
            "p.valid_from, p.valid_until, p.encryption_required, p.revoked_at, COALESCE(p.approval_status, 'approved') "
            "FROM task t JOIN file_outbound_policy p ON p.tenant_id=t.tenant_id AND p.task_id=t.task_id "
            "WHERE t.id=? AND (p.file_id=? OR COALESCE(p.file_id, '')='') "
            "ORDER BY CASE WHEN p.file_id=? THEN 0 ELSE 1 END, p.updated_at DESC, p.id DESC LIMIT 1"));
        usage.prepare(QStringLiteral("SELECT used_count FROM file_extract_download_usage "
                                     "WHERE tenant_id=? AND policy_id=? AND file_id=? LIMIT 1"));
        // Set after the last prepare, so the warm-up call in main pays for the preparation and the
        // timed rounds do not.
        prepared = true;
    }
    // Tenant 1, creator 1, node bench, viewer 1: the same identity main gives alice, so both sides
    // select the same tasks.
    const QVariantList binds{1, 1, QStringLiteral("bench"), 1};
    // addBindValue fills placeholders from left to right, and exec starts the position over, so
    // the kept queries can be bound afresh on each call without clearing them.
    for (const QVariant& v : binds)
        count.addBindValue(v);
    count.exec();
    count.next();
    // The total is read but not used. finish() resets the statement, so the read does not stay
    // open until the next round.
    count.finish();
    for (const QVariant& v : binds)
        page.addBindValue(v);
    page.addBindValue(kPageRow);
    // The offset is counted in rows: page 37 skips 37 * 200 = 7400 tasks.
    page.addBindValue(pageIdx * kPageRow);
    page.exec();
    // The ids are gathered first, so the page query has been read to its end before the per-task
    // queries start.
    std::vector<qint64> ids;
    while (page.next())
        ids.push_back(page.value(0).toLongLong());
    int rows = 0;
    // Each task costs one recipient, one diagnostic and one file query plus a policy and a usage
    // query for each of its 3 files: 9 statements. A full page runs 200 * 9 = 1800 of them, plus
    // the count and the page query.
    for (qint64 id : ids) {
        recipients.addBindValue(id);
        recipients.addBindValue(1);
        recipients.exec();
        while (recipients.next())
            recipients.value(0);
        diagnostic.addBindValue(id);
        diagnostic.exec();
        // The result is not checked, because a task without a diagnostic row is a normal case and
        // merely yields no row.
        diagnostic.next();
        files.addBindValue(id);
        files.exec();
        // Column 1, the file_id text, is kept and not the row id, since policies and usage rows
        // are keyed by that text.
        QStringList fileIds;
        while (files.next())
            fileIds << files.value(1).toString();
        for (const QString& fileId : fileIds) {
            policy.addBindValue(id);
            // Bound twice on purpose: once for the WHERE match and once for the ranking in ORDER
            // BY.
            policy.addBindValue(fileId);
            policy.addBindValue(fileId);
            policy.exec();
            // Column 3 is extract_count_limit. Usage is looked up only where a limit applies;
            // populate sets the limit to 3 on every policy, so here the lookup runs for each file.
            if (policy.next() && policy.value(3).toInt() > 0) {
                usage.addBindValue(1);
                usage.addBindValue(policy.value(0));
                usage.addBindValue(fileId);
                usage.exec();
                usage.next();
            }
        }
        ++rows;
    }
    return rows;
}

// The service is built anew on each call, so its construction is part of the measured time. A
// status other than 200 is printed but does not stop the run; missing rows then leave the service
// total below the reference total, and main ends with 1.
int servicePage(const VyrnConfig& config, QSqlDatabase db, const AuthUser& alice, int pageIdx)
{
    VyrnTaskService service(config, db);
    QString err;
    int status = 0;
    const QJsonObject out = service.sendSrh(alice, QJsonObject{{"pageIdx", pageIdx}, {"pageRow", kPageRow}}, &err,
                                            &status);
    if (status != 200)
        std::printf("search failed: %d %s\n", status, qPrintable(err));
    return out.value(QStringLiteral("rows")).toArray().size();
}

// The plan of each selection; true when none reads task without an index.
bool showPlans(QSqlDatabase db)
{
    struct Selection {
        const char* name;
        QString sql;
    };
    // Values are written into the statements as literals, so each can be explained without
    // binding. The verdict covers the texts held here: a selection that changes elsewhere has to
    // be changed here too, or its plan is no longer the one shown.
    const Selection selections[] = {
        {"sender view",
         QStringLiteral("SELECT id FROM task WHERE tenant_id=1 AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' "
                        "AND creator_user_id=1 AND src_node='bench' AND NOT EXISTS (SELECT 1 FROM task_user_visibility "
                        "tuv WHERE tuv.task_pk=task.id AND tuv.user_id=1 AND tuv.side='sender' AND tuv.visible=0) "
                        "ORDER BY created_at DESC, id DESC LIMIT 200 OFFSET 0")},
        {"receiver view",
         QStringLiteral("SELECT id FROM task WHERE tenant_id=1 AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' "
                        "AND EXISTS (SELECT 1 FROM task_recipient tr WHERE tr.task_pk=task.id AND "
                        "tr.tenant_id=task.tenant_id AND tr.username='bob' AND tr.dst_node='bench') AND NOT EXISTS "
                        "(SELECT 1 FROM task_user_visibility tuv WHERE tuv.task_pk=task.id AND tuv.user_id=2 AND "
                        "tuv.side='receiver' AND tuv.visible=0) AND (COALESCE(approval_status, '')='rejected' OR "
                        "(status!='C' AND cancelled_at IS NULL)) ORDER BY created_at DESC, id DESC LIMIT 200")},
        {"cancelled clean-up",
         QStringLiteral("SELECT t.id FROM task t WHERE t.status='C' AND t.cancelled_at IS NOT NULL AND "
                        "t.cancelled_at < strftime('%s','now') - 3600 AND (EXISTS (SELECT 1 FROM content_reference cr "
                        "WHERE cr.task_pk=t.id AND cr.reference_type IN ('sender','receiver') AND cr.active=1) OR "
                        "EXISTS (SELECT 1 FROM task_file tf JOIN content_artifact ca ON ca.file_pk=tf.id WHERE "
                        "tf.task_pk=t.id AND ca.artifact_type IN ('chunk','prepared','plain') AND ca.state NOT IN "
                        "('deleted','deleting')) OR EXISTS (SELECT 1 FROM storage_reservation sr WHERE "
                        "sr.reservation_id=t.storage_reservation_id AND sr.state='active')) ORDER BY t.id LIMIT 100")},
        {"pending approvals",
         QStringLiteral("SELECT t.id FROM task t WHERE t.approval_status IN ('awaiting_files','pending') AND "
                        "(t.approval_request_id IS NULL OR NOT EXISTS (SELECT 1 FROM approval_request ar JOIN "
                        "approval_step s ON s.request_id=ar.request_id AND s.status IN ('pending','waiting') WHERE "
                        "ar.tenant_id=t.tenant_id AND ar.request_id=t.approval_request_id AND ar.status='pending')) "
                        "AND t.status NOT IN ('C','E') AND t.cancelled_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                        "task_file tf WHERE tf.task_pk=t.id AND tf.status!='F') ORDER BY t.updated_at, t.id LIMIT 10")},
    };
    bool ok = true;
    for (const Selection& s : selections) {
        QSqlQuery q(db);
        // EXPLAIN QUERY PLAN returns the plan without running the selection, so a million tasks
        // cost no time here. A statement that cannot be explained ends the check at once as a
        // failure.
        if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + s.sql)) {
            std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
        std::printf("plan of the %s:\n", s.name);
        while (q.next()) {
            // Column 3 of the plan rows is the readable detail; the columns before it are SQLite's
            // node numbers and an unused field.
            const QString detail = q.value(3).toString();
            std::printf("  %s\n", qPrintable(detail));
            // SQLite writes SCAN for a walk over the whole table or index and SEARCH for a seek.
            // The first prefix also catches a full walk along an index, as in "SCAN task USING
            // INDEX ...". The space in "SCAN t " keeps aliases such as tf and tr out, and the
            // equality covers the bare alias, which has nothing after it.
            if (detail.startsWith(QStringLiteral("SCAN task")) || detail.startsWith(QStringLiteral("SCAN t ")) ||
                detail == QStringLiteral("SCAN t"))
                ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs an application object before it loads its SQL driver plugins.
    QCoreApplication app(argc, argv);
    // Set before the first database is created, so both fixtures come from the same schema file.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());

    // Declared ahead of the database handle, so it is destroyed after it and the directory is
    // removed once the handle is gone.
    QTemporaryDir dir;
    const VyrnConfig config = configIn(dir.path());
    VyrnDb handle(config);
    QString err;
    if (!handle.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    if (!populate(db, kTasks, true))
        return 1;
    // These values must agree with user 1 in populate and with the fixed binds in referencePage;
    // otherwise the two sides would list different tasks.
    AuthUser alice;
    alice.userId = 1;
    alice.tenantId = 1;
    alice.corpId = QStringLiteral("corp-bench");
    alice.username = QStringLiteral("alice");
    alice.role = QStringLiteral("user");

    // Warm both paths (page cache, kept statements), then alternate them over pages spread across the list.
    servicePage(config, db, alice, 0);
    referencePage(db, 0);
    std::chrono::steady_clock::duration service{}, reference{};
    int serviceRows = 0, referenceRows = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Steps of 37 through 500 pages: rounds 0, 1 and 2 take pages 0, 37 and 74, and round 14
        // wraps to 518 % 500 = 18. As 37 and 500 share no factor, no page repeats within 15
        // rounds, and the offsets range from small to large.
        const int pageIdx = (round * 37) % (kTasks / kPageRow);
        auto t0 = std::chrono::steady_clock::now();
        serviceRows += servicePage(config, db, alice, pageIdx);
        // One reading ends the service time and starts the reference time, so nothing between the
        // two goes uncounted.
        auto t1 = std::chrono::steady_clock::now();
        referenceRows += referencePage(db, pageIdx);
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        reference += t2 - t1;
    }
    std::printf("outbound page of %d rows, %d tasks x 3 files x 2 recipients: service %.2f ms, statement floor "
                "%.2f ms per page (%d / %d rows)\n",
                kPageRow, kTasks, seconds(service) * 1000 / kRounds, seconds(reference) * 1000 / kRounds, serviceRows,
                referenceRows);
    // Built from the summed times, not from an average of per-round ratios. With 6 ms for the
    // reference and 10 ms for the service it prints 0.600. The value is only reported and does not
    // affect the exit code.
    std::printf("bench_task_search ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(reference) / seconds(service));

    // The plans on a tenant of 1,000,000 tasks.
    QTemporaryDir bigDir;
    const VyrnConfig bigConfig = configIn(bigDir.path());
    VyrnDb big(bigConfig);
    // err is filled by the schema step only. When populate fails, run has already printed the
    // statement, and the text after "large fixture failed" may be empty.
    if (!big.initFreshSchema(&err) || !populate(big.database(), 1000000, false)) {
        std::printf("large fixture failed: %s\n", qPrintable(err));
        return 1;
    }
    const bool indexed = showPlans(big.database());
    std::printf("selections on 1,000,000 tasks use indexes: %s\n", indexed ? "yes" : "NO");
    // Success needs both indexed plans and equal row totals over all rounds. The second condition
    // guards the comparison: a service that returned fewer rows would otherwise look faster than
    // it is.
    return indexed && serviceRows == referenceRows ? 0 : 1;
}
