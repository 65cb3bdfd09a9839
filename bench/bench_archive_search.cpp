// The first page (20 rows) of the archive record search of a tenant with 200,000 records, for the tenant
// administrator and for a user who is a party to 10 % of them, through VyrnArchiveService::archiveRecordSrh (no
// HTTP; scope and module checks included). The reference is the same COUNT and page query on a raw sqlite3 handle
// of the same file, prepared once. Prints reference time / service time for each (target >= 0.7) and the page
// query's plan; the program fails when the page sorts the tenant's records or when the two disagree.
#include "archive/vyrn_archive.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace
{

// The rounds alternate service and reference, and each summed time is divided by this count to
// give milliseconds per search.
constexpr int kRounds = 20;
// Tenant 1's size. The expected totals in main derive from it: all records for the administrator,
// a tenth for alice.
constexpr int kRecords = 200000;

// 29 expressions, the count that the column loop in Reference::read relies on. Change both
// together.
const char* const kColumns =
    "archive_id, task_id, COALESCE(display_no,''), file_id, file_name, file_size, src_node, COALESCE(dst_node,''), "
    "COALESCE(src_user,''), COALESCE(dst_user,''), archive_root, COALESCE(archive_rel_path,''), "
    "COALESCE(source_sha256,''), COALESCE(archive_sha256,''), COALESCE(capture_rel_path,''), "
    "COALESCE(capture_sha256,''), COALESCE(captured_at,0), status, COALESCE(error_code,''), "
    "COALESCE(error_message,''), retry_count, COALESCE(trigger_reason,''), created_at, updated_at, "
    "COALESCE(archived_at,0), COALESCE(recovered_at,0), COALESCE(deleted_at,0), COALESCE(deleted_by,0), "
    "COALESCE(delete_reason,'')";
// Starts with AND because it is appended to a WHERE that already holds the tenant condition. Its
// four placeholders are sender, sender node, recipient, recipient node, which become parameters 2
// to 5. A recipient whose row has no node matches by name alone.
const char* const kParty = " AND ((src_user=? AND src_node=?) OR (dst_user=? AND (dst_node IS NULL OR "
                           "dst_node='' OR dst_node=?)))";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 with 200,000 records (every tenth sent by alice on this node), tenant 2 with 2,000.
bool populate(QSqlDatabase db)
{
    // The generator runs to 200,000 + 2,000 = 202,000. Every 101st row goes to tenant 2, which
    // makes 2,000 and leaves exactly 200,000 for tenant 1. Alice sends the 20,200 rows divisible
    // by 10, of which 200 (those divisible by 1010) fall to tenant 2, so she is party to 20,000.
    // Recipients are named user0 to user88, so she never matches as one. Because of i/3, up to
    // three neighbours share a time (i = 3, 4, 5 give 1700000001), which makes the id tie-break in
    // the page order matter.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1), (2,'corp-other','O',0,1,1)"),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<") +
            QString::number(kRecords + kRecords / 100) +
            QStringLiteral(") INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, display_no, "
                           "file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, "
                           "archive_rel_path, status, retry_count, trigger_reason, created_at, updated_at) "
                           "SELECT 'T'||i||'-F1', CASE WHEN i%101=0 THEN 'corp-other' ELSE 'corp-bench' END, "
                           "CASE WHEN i%101=0 THEN 2 ELSE 1 END, 'T'||i, 'D'||i, 'F1', 'file'||i||'.bin', i, "
                           "'bench', CASE WHEN i%3=0 THEN 'node-b' END, "
                           "CASE WHEN i%10=0 THEN 'alice' ELSE 'user'||(i%97) END, 'user'||(i%89), '/archive', "
                           "'task/bench/tenant-1/T'||i||'/F1/final', CASE WHEN i%7=0 THEN 'failed' ELSE 'success' END, "
                           "0, 'finalize', 1700000000+i/3, 1700000000+i/3 FROM n")};
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE comes after the rows are in, so that the planner's statistics describe the filled
    // table when the plans are made.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Has its own connection to the database file and keeps its four statements prepared, so a timed
// read pays only for binding, stepping and resetting.
class Reference
{
  public:
    bool open(const QString& path)
    {
        // Without the CREATE flag a missing file is an error instead of a new empty database. The
        // destructor closes the handle after a failed open too, as SQLite asks.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        const QByteArray party = QByteArray(kParty);
        const QByteArray countSql = "SELECT COUNT(*) FROM file_archive_record WHERE tenant_id=?";
        const QByteArray pageSql = QByteArray("SELECT ") + kColumns + " FROM file_archive_record WHERE tenant_id=?";
        // LIMIT and OFFSET take the two parameters after the conditions, whose index bind()
        // returns. The id makes the order total among equal times, so both sides cut the page at
        // the same row.
        const QByteArray order = " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?";
        // Stops at the first statement that does not prepare; the pointers after it stay null,
        // which sqlite3_finalize accepts.
        return prepare(countSql, &adminCount_) && prepare(pageSql + order, &adminPage_) &&
               prepare(countSql + party, &userCount_) && prepare(pageSql + party + order, &userPage_);
    }
    ~Reference()
    {
        // Finalize before closing: sqlite3_close refuses a connection that still has prepared
        // statements.
        for (sqlite3_stmt* s : {adminCount_, adminPage_, userCount_, userPage_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    // The total; *rows gets the page's row count.
    qint64 read(bool user, int* rows)
    {
        sqlite3_stmt* count = user ? userCount_ : adminCount_;
        sqlite3_stmt* page = user ? userPage_ : adminPage_;
        int n = bind(count, user);
        // A failed count gives -1, which cannot equal an expected total, so main reports it as a
        // difference.
        qint64 total = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
        // The reset ends the statement's read and lets bind() set its parameters again next round;
        // SQLite rejects binding on a statement that is still being stepped.
        sqlite3_reset(count);
        n = bind(page, user);
        // For the administrator n is 2, so the limit is parameter 2 and the offset 3; for the user
        // they are 6 and 7.
        sqlite3_bind_int(page, n, 20);
        sqlite3_bind_int64(page, n + 1, 0);
        *rows = 0;
        while (sqlite3_step(page) == SQLITE_ROW) {
            // Fetches every column as text, numbers included, so that the reference also pays for
            // reading the values and not just for finding the rows.
            for (int c = 0; c < 29; ++c)
                sqlite3_column_text(page, c);
            ++*rows;
        }
        sqlite3_reset(page);
        return total;
    }

  private:
    bool prepare(const QByteArray& sql, sqlite3_stmt** out)
    {
        return sqlite3_prepare_v2(db_, sql.constData(), -1, out, nullptr) == SQLITE_OK;
    }
    // Binds the conditions; answers the next parameter index.
    static int bind(sqlite3_stmt* s, bool user)
    {
        // Tenant 1 is parameter 1 in all four statements.
        sqlite3_bind_int64(s, 1, 1);
        if (!user)
            return 2;
        // Parameters 2 and 4 are the two user names, 3 and 5 the two nodes. SQLITE_STATIC lets
        // SQLite use the literals without copying them, which holds because literals live as long
        // as the program.
        for (int i : {2, 4})
            sqlite3_bind_text(s, i, "alice", -1, SQLITE_STATIC);
        for (int i : {3, 5})
            sqlite3_bind_text(s, i, "bench", -1, SQLITE_STATIC);
        return 6;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* adminCount_ = nullptr;
    sqlite3_stmt* adminPage_ = nullptr;
    sqlite3_stmt* userCount_ = nullptr;
    sqlite3_stmt* userPage_ = nullptr;
};

qint64 serviceRead(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller, int* rows)
{
    // The service object is built for each search, so its construction counts in the service time.
    VyrnArchiveService service(config, db);
    QString err;
    int status = 0;
    // The empty request sets no filter and no page size; main then insists on 20 rows.
    const QJsonObject page = service.archiveRecordSrh(caller, QJsonObject(), &err, &status);
    if (status != 200)
        std::printf("search failed: %d %s\n", status, qPrintable(err));
    *rows = page.value(QStringLiteral("rows")).toArray().size();
    // A reply without these fields yields 0 rows and total 0, which main's comparison catches.
    return page.value(QStringLiteral("total")).toInteger();
}

bool showPlan(QSqlDatabase db, bool user)
{
    // The conditions are written as literals because nothing is bound here: each "=?" of the party
    // condition becomes "='x'". Column list, conditions and order must stay those of the
    // reference's page query for the plan to speak for it.
    QString sql =
        QStringLiteral("EXPLAIN QUERY PLAN SELECT %1 FROM file_archive_record WHERE tenant_id=1%2 "
                       "ORDER BY updated_at DESC, id DESC LIMIT 20 OFFSET 0")
            .arg(QLatin1String(kColumns),
                 user ? QString::fromLatin1(kParty).replace(QStringLiteral("=?"), QStringLiteral("='x'")) : QString());
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    bool ok = true;
    std::printf("%s page query plan:\n", user ? "user" : "administrator");
    while (q.next()) {
        // Column 3 of EXPLAIN QUERY PLAN output is the readable detail text.
        const QString detail = q.value(3).toString();
        std::printf("    %s\n", qPrintable(detail));
        // SQLite names a temporary b-tree when it has to sort rows itself instead of reading them
        // in index order.
        if (detail.contains(QStringLiteral("TEMP B-TREE")))
            ok = false;
    }
    return ok;
}

}  // namespace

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
    if (!populate(db))
        return 1;
    Reference reference;
    // Opened only after populate(), since preparing needs the tables and planning uses the
    // statistics.
    if (!reference.open(config.dbPath))
        return 1;
    // If the administrator's plan fails, the user's plan is not printed. The timings still run,
    // and the result counts only in the exit code.
    const bool indexed = showPlan(db, false) && showPlan(db, true);

    AuthUser admin;
    admin.userId = 1;
    admin.tenantId = 1;
    admin.corpId = QStringLiteral("corp-bench");
    admin.username = QStringLiteral("admin");
    admin.role = QStringLiteral("admin");
    // A copy of the administrator, so tenant and corporation stay the same and only identity and
    // role differ.
    AuthUser alice = admin;
    alice.userId = 2;
    alice.username = QStringLiteral("alice");
    alice.role = QStringLiteral("user");

    bool agree = true;
    for (const bool user : {false, true}) {
        const AuthUser& caller = user ? alice : admin;
        int serviceRows = 0;
        int floorRows = 0;
        // One untimed read on each side gives the totals to compare and warms the caches before
        // the clock starts.
        const qint64 expected = serviceRead(config, db, caller, &serviceRows);
        const qint64 floorTotal = reference.read(user, &floorRows);
        std::chrono::steady_clock::duration service{}, floor{};
        for (int round = 0; round < kRounds; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            serviceRead(config, db, caller, &serviceRows);
            auto t1 = std::chrono::steady_clock::now();
            reference.read(user, &floorRows);
            auto t2 = std::chrono::steady_clock::now();
            service += t1 - t0;
            floor += t2 - t1;
        }
        const char* who = user ? "user" : "administrator";
        std::printf("%s first page of %lld records (%d rows): service %.2f ms, reference %.2f ms per search\n", who,
                    static_cast<long long>(expected), serviceRows, seconds(service) * 1000 / kRounds,
                    seconds(floor) * 1000 / kRounds);
        // The round count cancels out here. For example 7 ms of reference against 10 ms of service
        // gives 0.7, just on target.
        std::printf("bench_archive_search %s ratio (reference / service, target >= 0.7): %.3f\n", who,
                    seconds(floor) / seconds(service));
        // Besides agreeing with each other, both sides must match the known data: 200,000 for the
        // administrator, 200,000 / 10 = 20,000 for alice, and a full page of 20.
        if (expected != floorTotal || serviceRows != floorRows || serviceRows != 20 ||
            expected != (user ? kRecords / 10 : kRecords)) {
            std::printf("results differ: service %lld/%d, reference %lld/%d\n", static_cast<long long>(expected),
                        serviceRows, static_cast<long long>(floorTotal), floorRows);
            agree = false;
        }
    }
    // The ratios are only printed; a slow service does not change the exit code.
    return indexed && agree ? 0 : 1;
}
