// One menu-count read through the notification service (no HTTP) for a user with 20,000 sent tasks (2 files each),
// 20,000 received tasks, 5,000 library files, 300 workspaces, 2,000 approval requests and 500 alert events in the
// tenant. The reference runs the same count statements, the alert watermark and the two held-task statements,
// prepared once on a raw sqlite3 handle of the same database, in the same run: the statement floor. Prints
// reference time / service time (target >= 0.7) and the plan of every statement; the program fails when one of
// them scans task, task_file, file_library, approval_request or approval_step, or when the two disagree.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "workspace/vyrn_notification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 30;
// Lies in the middle of most generated time ranges. Tasks use 1700000000+i, so i = 10000 of 20,000
// falls on it; library files step by 4 and reach it at i = 2500 of 5,000, approval requests step
// by 10 and reach it at i = 1000 of 2,000. Changing a step or a row count below moves that split.
constexpr qint64 kCursor = 1700010000;

// The database object is passed by value, but copies refer to the same connection, so BEGIN, the
// inserts and COMMIT from separate calls belong to one transaction.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Returns the prefix of a statement that can select i = 1 to n from a table named n. The number is
// filled in before the caller appends its own SQL, so an operator such as i%13 in that SQL is not
// mistaken for a place marker. Even for n below 1 the first row, i = 1, is produced.
QString series(int n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Tenant 1 with alice (user 1, the reader) and bob (user 2). Update times spread around the cursor so that every
// count has rows on both sides of it.
bool populate(QSqlDatabase db)
{
    // The order matters, because later statements select from earlier ones: files and recipients
    // from task, members from project_workspace, steps from approval_request. In each CASE the
    // first match wins, so task S550, divisible by both 50 and 11, is held as 'W' and not failed
    // as 'E'; 20000 / 50 gives 400 held tasks. The audit-alerts cursor is on the scale of audit
    // event ids, not times: alerts point at events 1 to 500, and 250 splits them in half.
    const QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'alice','admin',0,1,1), (2,'corp-bench',1,'bob','user',0,1,1)",
        // Sent by alice: every 50th waits for storage, every 7th waits for approval, every 11th failed.
        series(20000) +
            "INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, creator_user_id, src_user, "
            "dst_user, dst_type, status, approval_status, error_code, finished_at, storage_block_code, "
            "storage_first_blocked_at, created_at, updated_at) SELECT 'S'||i, 'bench', 'bench', 'bench', 'corp-bench', "
            "1, 1, 'alice', 'bob', CASE WHEN i%13=0 THEN 'library' ELSE 'user' END, "
            "CASE WHEN i%50=0 THEN 'W' WHEN i%11=0 THEN 'E' ELSE 'F' END, "
            "CASE WHEN i%7=0 THEN 'pending' ELSE 'approved' END, NULL, "
            "CASE WHEN i%50=0 THEN NULL ELSE 1700000000+i END, "
            "CASE WHEN i%50=0 THEN 'source_storage_space_insufficient' END, CASE WHEN i%50=0 THEN 1700000000+i END, "
            "1700000000, 1700000000+i FROM n",
        "INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, "
        "stage, status, created_at, updated_at) SELECT t.id, 'F'||k.k, 'f.bin', 1000, 1024, 4, "
        "CASE WHEN t.id%17=0 THEN 2 ELSE 4 END, x'0f', 'U', CASE WHEN t.id%17=0 THEN 'U' ELSE 'F' END, 1, 1 "
        "FROM task t, (SELECT 1 AS k UNION ALL SELECT 2) k WHERE t.creator_user_id=1",
        // Received by alice from bob.
        series(20000) +
            "INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, creator_user_id, src_user, "
            "dst_user, dst_type, status, approval_status, activated_at, created_at, updated_at) SELECT 'R'||i, "
            "'bench', 'bench', 'bench', 'corp-bench', 1, 2, 'bob', 'alice', 'user', "
            "CASE WHEN i%19=0 THEN 'E' ELSE 'F' END, 'approved', 1700000000+i, 1700000000, 1700000000+i FROM n",
        "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, created_at) "
        "SELECT id, corp_id, tenant_id, task_id, 'alice', 'bench', 1 FROM task WHERE creator_user_id=2",
        series(5000) +
            "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, status, "
            "created_at, updated_at) SELECT 'corp-bench', 1, 'L'||i, 1, 'alice', 'n', 1, "
            "CASE WHEN i%23=0 THEN 'blocked' ELSE 'ready' END, 1, 1700000000+i*4 FROM n",
        series(400) +
            "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, created_by, approval_status, "
            "created_at, updated_at) SELECT 'corp-bench', 1, 'P'||i, '__library__', 1, "
            "CASE WHEN i%5=0 THEN 'pending' END, 1, 1700000000+i*50 FROM n",
        series(300) +
            "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, status, created_at, "
            "updated_at) SELECT 'corp-bench', 1, 'W'||i, 'w', CASE WHEN i<=100 THEN 1 ELSE 2 END, "
            "CASE WHEN i%10=0 THEN 'pendingApproval' ELSE 'active' END, 1, 1700000000+i*60 FROM n",
        "INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, status, created_at, "
        "updated_at) SELECT corp_id, tenant_id, workspace_id, 1, 'active', 1, updated_at FROM project_workspace",
        series(2000) +
            "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
            "requester_user_id, status, created_at, updated_at) SELECT 'corp-bench', 1, 'Q'||i, "
            "CASE WHEN i%9=0 THEN 'group.member.add' ELSE 'send' END, 'task', 'S'||i, CASE WHEN i%9=0 THEN 1 ELSE 2 "
            "END, CASE WHEN i%4=0 THEN 'pending' WHEN i%4=1 THEN 'approved' ELSE 'rejected' END, 1, "
            "1700000000+i*10 FROM n",
        "INSERT INTO approval_step(request_id, level, actor_type, actor_ref, actor_user_id, status, decided_by) "
        "SELECT request_id, 1, CASE WHEN id%3=0 THEN 'role' ELSE 'user' END, CASE WHEN id%3=0 THEN 'admin' END, "
        "CASE WHEN id%3=0 THEN NULL ELSE 1 + id%2 END, CASE WHEN status='pending' THEN 'pending' ELSE status END, "
        "CASE WHEN status='pending' THEN NULL ELSE 1 + id%2 END FROM approval_request",
        series(500) +
            "INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, created_at) "
            "SELECT i, 'x', 'info', 'corp-bench', 1, 'bench', 1 FROM n",
        series(500) +
            "INSERT INTO audit_alert_event(alert_id, corp_id, tenant_id, rule_key, first_seen_at, last_seen_at, "
            "cooldown_until, last_audit_event_id, created_at, updated_at) SELECT 'A'||i, 'corp-bench', 1, "
            "'repeated_operation', 1, 1, 1, i, 1, 1 FROM n",
        QStringLiteral("INSERT INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, cleared_at, "
                       "created_at, updated_at) SELECT 'corp-bench', 1, 1, k, CASE WHEN k='audit-alerts' THEN 250 "
                       "ELSE %1 END, 1, 1 FROM (SELECT 'send' AS k UNION ALL SELECT 'receive' UNION ALL SELECT "
                       "'drafts' UNION ALL SELECT 'files' UNION ALL SELECT 'extract' UNION ALL SELECT 'groups' UNION "
                       "ALL SELECT 'review' UNION ALL SELECT 'audit-alerts')")
            .arg(kCursor)};
    // One transaction spares a commit per statement and keeps a half-filled database from being
    // committed. On a failed statement the function returns without COMMIT, and main then ends the
    // run.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // The commit has to come before the reference opens its own connection, which sees only
    // committed rows.
    return run(db, QStringLiteral("COMMIT"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Statement {
    // Owned by the Reference that prepared it. Copies of this struct share the pointer, and only
    // the Reference destructor finalizes it.
    sqlite3_stmt* stmt = nullptr;
    bool counts = true;  // a COUNT whose value goes into the total
};

// The floor: the same statements on a raw handle, prepared once; one read binds, steps and resets each.
class Reference {
public:
    bool open(const QString& path)
    {
        // Opened without the create flag, so a wrong path fails here and does not yield an empty
        // new database. SQLite can hand back a handle even when opening fails; the destructor
        // closes it in that case too.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        // The order of the add calls is part of the contract with read(), which finds the alert
        // count by its distance from the end of the list.
        for (const QString& key : VyrnNotificationService::menuKeys()) {
            if (!add(notificationNormalCountSql(key), true))
                return false;
            // An empty abnormal statement means the menu has only a normal count, so nothing is
            // prepared for it.
            if (!notificationAbnormalCountSql(key).isEmpty() && !add(notificationAbnormalCountSql(key), true))
                return false;
        }
        // These three take part in the timing but not in the total, hence false for each. A
        // statement added here also changes the offset used in read().
        return add(QStringLiteral("SELECT COALESCE(MAX(last_audit_event_id),0) FROM audit_alert_event WHERE "
                                  "tenant_id=?1"),
                   false) &&
               add(notificationStorageBlockCountSql(), false) && add(notificationStorageBlockPageSql(), false);
    }
    ~Reference()
    {
        // Statements are finalized before the connection is closed, because sqlite3_close refuses
        // to close a connection that still has prepared statements.
        for (Statement& s : statements_)
            sqlite3_finalize(s.stmt);
        sqlite3_close(db_);
    }
    int statementCount() const { return static_cast<int>(statements_.size()); }

    // The sum of the counts, with the alert menu at its stored cursor.
    qint64 read(qint64 cursor, qint64 alertCursor)
    {
        qint64 total = 0;
        for (size_t i = 0; i < statements_.size(); ++i) {
            sqlite3_stmt* st = statements_[i].stmt;
            // SQLite reports the highest parameter number, not how many are used: a statement with
            // just ?1 and ?4 yields 4. The chain of tests below then binds 1 to 4, and binding an
            // unused number in that range does no harm.
            const int params = sqlite3_bind_parameter_count(st);
            // The watermark and the two held-task statements fill the last three places, so the
            // alert count is fourth from the end: with 14 statements it is index 10, before 11, 12
            // and 13. This holds only while audit-alerts is the last menu key and has no abnormal
            // statement.
            const bool alert = i == statements_.size() - 4;  // the alert count comes right before the watermark
            // The numbered parameters mean the same in each statement, and the values must match
            // the rows from populate() and the literals in showPlans(): tenant 1, user 1, the
            // cursor, alice, node bench, role admin.
            if (params >= 1)
                sqlite3_bind_int64(st, 1, 1);
            if (params >= 2)
                sqlite3_bind_int64(st, 2, 1);
            if (params >= 3)
                sqlite3_bind_int64(st, 3, alert ? alertCursor : cursor);
            // SQLITE_STATIC lets SQLite keep the pointer without copying, which is right for
            // string literals because they outlive the statement.
            if (params >= 4)
                sqlite3_bind_text(st, 4, "alice", -1, SQLITE_STATIC);
            if (params >= 5)
                sqlite3_bind_text(st, 5, "bench", -1, SQLITE_STATIC);
            if (params >= 6)
                sqlite3_bind_text(st, 6, "admin", -1, SQLITE_STATIC);
            while (sqlite3_step(st) == SQLITE_ROW) {
                // A count adds its first column to the total. For the other statements each column
                // is merely fetched, so the cost of walking their rows is part of the floor.
                if (statements_[i].counts)
                    total += sqlite3_column_int64(st, 0);
                else
                    for (int c = 0; c < sqlite3_column_count(st); ++c)
                        sqlite3_column_value(st, c);
            }
            // Needed before the statement can be bound and stepped again in the next read, and it
            // ends the statement's hold on the database so that no read stays open between rounds.
            sqlite3_reset(st);
        }
        return total;
    }

private:
    bool add(const QString& sql, bool counts)
    {
        Statement s;
        s.counts = counts;
        // On failure SQLite leaves the statement pointer null and nothing is stored, so the
        // destructor only meets statements that were prepared.
        if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &s.stmt, nullptr) != SQLITE_OK) {
            std::printf("prepare failed: %s\n%s\n", sqlite3_errmsg(db_), qPrintable(sql));
            return false;
        }
        statements_.push_back(s);
        return true;
    }
    // Owned by this object along with the statements. A copy would finalize and close the same
    // handles twice, so the object has to stay in one place, as it does in main.
    sqlite3* db_ = nullptr;
    std::vector<Statement> statements_;
};

qint64 serviceRead(const VyrnConfig& config, QSqlDatabase db, const AuthUser& alice, int* held)
{
    // Constructed on every read, so the measured service time includes setting it up, while the
    // reference prepares its statements once, before timing starts.
    VyrnNotificationService service(config, db);
    QString err;
    int status = 0;
    const QJsonObject out = service.notificationCounts(alice, QJsonObject(), &err, &status);
    // A failed read is printed but does not stop the run. A missing total turns into 0, and main
    // compares the total of the first read with the reference.
    if (status != 200)
        std::printf("read failed: %d %s\n", status, qPrintable(err));
    *held = out.value(QStringLiteral("storageBlocks")).toArray().size();
    return out.value(QStringLiteral("total")).toInteger();
}

// Prints every statement's plan; false when one reads a guarded table without an index.
bool showPlans(QSqlDatabase db)
{
    QStringList statements;
    for (const QString& key : VyrnNotificationService::menuKeys()) {
        statements << notificationNormalCountSql(key);
        if (!notificationAbnormalCountSql(key).isEmpty())
            statements << notificationAbnormalCountSql(key);
    }
    // The watermark statement is left out of this list; it reads audit_alert_event, which is not
    // one of the guarded tables.
    statements << notificationStorageBlockCountSql() << notificationStorageBlockPageSql();
    bool ok = true;
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        // The parameters are replaced by literals in a copy, so the text printed below still shows
        // the ?N markers. Each replace changes every occurrence, and plain text matching works
        // only while the numbers stay in one digit: ?1 would also match the start of ?10.
        QString bound = sql;
        bound.replace(QStringLiteral("?1"), QStringLiteral("1"))
            .replace(QStringLiteral("?2"), QStringLiteral("1"))
            .replace(QStringLiteral("?3"), QString::number(kCursor))
            .replace(QStringLiteral("?4"), QStringLiteral("'alice'"))
            .replace(QStringLiteral("?5"), QStringLiteral("'bench'"))
            .replace(QStringLiteral("?6"), QStringLiteral("'admin'"));
        if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + bound)) {
            std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
        std::printf("%s\n", qPrintable(sql.left(110)));
        while (q.next()) {
            // EXPLAIN QUERY PLAN returns id, parent, an unused column and the readable detail, so
            // the text is at index 3.
            const QString detail = q.value(3).toString();
            std::printf("    %s\n", qPrintable(detail));
            // SQLite names a table by its alias in the plan when the query gives it one, so the
            // list holds short aliases next to the full table names.
            for (const char* name : {"task", "task_file", "file_library", "approval_request", "approval_step", "t",
                                     "f", "r", "s"}) {
                const QString scan = QStringLiteral("SCAN %1").arg(QLatin1String(name));
                // The exact match or a following blank keeps 'SCAN task_recipient' from counting
                // as a scan of task. 'SEARCH task USING INDEX' passes, while 'SCAN task USING
                // COVERING INDEX' fails, since it still walks the whole index. The loop goes on
                // after a hit, so all the plans get printed.
                if (detail == scan || detail.startsWith(scan + QLatin1Char(' ')))
                    ok = false;
            }
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // Has to agree with user 1 as inserted by populate(), because the reference binds the same
    // tenant, user, name and role as fixed values.
    AuthUser alice;
    alice.userId = 1;
    alice.tenantId = 1;
    alice.corpId = QStringLiteral("corp-bench");
    alice.username = QStringLiteral("alice");
    alice.role = QStringLiteral("admin");

    // Opened after populate(), as preparing needs the schema in place. Being declared after the
    // handle and the temporary directory, it is destroyed first, so its connection is closed
    // before the directory is removed.
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;
    const bool indexed = showPlans(db);

    int held = 0;
    // This first pair of reads is not timed. It supplies the two totals for the comparison and
    // lets both connections warm up. The 250 must equal the audit-alerts cursor stored by
    // populate(), or the totals would differ.
    const qint64 expected = serviceRead(config, db, alice, &held);
    const qint64 floorTotal = reference.read(kCursor, 250);
    std::chrono::steady_clock::duration service{}, floor{};
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        // Service and reference alternate within a round, so drift in machine speed spreads over
        // both sums. The middle time stamp ends one interval and starts the other.
        serviceRead(config, db, alice, &held);
        auto t1 = std::chrono::steady_clock::now();
        reference.read(kCursor, 250);
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    std::printf("menu-count read (total %lld, %d held notices), %d reference statements: service %.2f ms, statement "
                "floor %.2f ms per read\n",
                static_cast<long long>(expected), held, reference.statementCount(), seconds(service) * 1000 / kRounds,
                seconds(floor) * 1000 / kRounds);
    // Both sums cover the same number of rounds, so they divide directly. A floor of 7 ms against
    // a service time of 10 ms gives 0.7, so the target leaves the service about 1.43 times the
    // floor.
    std::printf("bench_notification_counts ratio (reference / service, target >= 0.7): %.3f\n",
                seconds(floor) / seconds(service));
    std::printf("statements use indexes on the guarded tables: %s\n", indexed ? "yes" : "NO");
    if (expected != floorTotal)
        std::printf("totals differ: service %lld, reference %lld\n", static_cast<long long>(expected),
                    static_cast<long long>(floorTotal));
    // The exit code reflects the plans and the totals but not the ratio, so a slow run on a busy
    // machine does not fail by itself.
    return indexed && expected == floorTotal ? 0 : 1;
}
