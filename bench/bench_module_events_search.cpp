// The first page (20 rows) of the module event search of a tenant with 1,000,000 events, without a module filter,
// through VyrnModuleCapabilityService::eventsSearch (no HTTP; the caller is the tenant administrator, so the
// permission check runs too). The reference is the hand-written COUNT plus page query on a raw sqlite3 handle of the
// same file, prepared once. Prints reference time / service time (target >= 0.7) and the page query's plan; the
// program fails when the page sorts the tenant's events or when the two disagree.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "modules/vyrn_module_capability.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace {

// Service and reference each run this many times in turn, and the printed milliseconds are the
// summed time divided by it.
constexpr int kRounds = 20;
// Must stay a multiple of 100: populate() makes kEvents + kEvents / 100 = 1,010,000 rows and gives
// each 101st, 10,000 in all, to tenant 2, which leaves tenant 1 exactly the kEvents that main()
// compares with.
constexpr int kEvents = 1000000;

const char* const kCountSql = "SELECT COUNT(*) FROM module_audit_event WHERE tenant_id=?";
// Several events share a second, so id breaks the tie and makes the page's order definite.
// showPlan() replaces "tenant_id=?" and "LIMIT ? OFFSET ?" by literal text, so those two spellings
// must stay as they are here.
const char* const kPageSql = "SELECT module_key, event_type, status, COALESCE(reason_code,''), "
                             "COALESCE(actor_username,''), COALESCE(details_json,'{}'), created_at "
                             "FROM module_audit_event WHERE tenant_id=? ORDER BY created_at DESC, id DESC "
                             "LIMIT ? OFFSET ?";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 with a million events over the five modules, three to a second; tenant 2 with ten thousand between them.
bool populate(QSqlDatabase db)
{
    // The recursive query counts i from 1 to 1,010,000 and derives each column from it. For i=101
    // that gives tenant 2, module 'quantum_crypto' (101%5=1), a NULL reason_code (101%3=2, and the
    // CASE has no ELSE) and created_at 1700000033, since i/3 is an integer division.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1), (2,'corp-other','O',0,1,1)"),
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<") +
            QString::number(kEvents + kEvents / 100) +
            QStringLiteral(") INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                           "reason_code, actor_user_id, actor_username, details_json, created_at) "
                           "SELECT CASE WHEN i%101=0 THEN 'corp-other' ELSE 'corp-bench' END, "
                           "CASE WHEN i%101=0 THEN 2 ELSE 1 END, "
                           "CASE i%5 WHEN 0 THEN 'antivirus' WHEN 1 THEN 'quantum_crypto' WHEN 2 THEN 'blockchain_log' "
                           "WHEN 3 THEN 'archive' ELSE 'watermark_preview' END, 'archive.task.skipped', 'success', "
                           "CASE WHEN i%3=0 THEN 'module_config_missing' END, 7, 'alice', "
                           "'{\"taskId\":\"T'||i||'\",\"reason\":\"skipped\"}', 1700000000+i/3 FROM n")};
    // One transaction around the inserts spares a commit for each statement and lets the second
    // connection in main() see the rows only once they are complete.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE comes after the commit so that the planner's statistics describe the filled table.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Holds its own connection and two statements that open() prepares once and read() reuses, so no
// round pays for parsing SQL. The pointers start as null, which the SQLite calls in the destructor
// accept, so an object whose open() failed can still be destroyed.
class Reference {
public:
    bool open(const QString& path)
    {
        // Without SQLITE_OPEN_CREATE a wrong path fails here instead of producing a new, empty
        // database.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        return sqlite3_prepare_v2(db_, kCountSql, -1, &count_, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db_, kPageSql, -1, &page_, nullptr) == SQLITE_OK;
    }
    // The statements go first, because sqlite3_close refuses with SQLITE_BUSY while a prepared
    // statement is still open.
    ~Reference()
    {
        sqlite3_finalize(count_);
        sqlite3_finalize(page_);
        sqlite3_close(db_);
    }

    // The total; *rows gets the page's row count.
    qint64 read(int* rows)
    {
        sqlite3_bind_int64(count_, 1, 1);
        // A count that yields no row becomes -1, which can never equal the expected total.
        qint64 total = sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int64(count_, 0) : -1;
        // A stepped statement has to be reset before it can be bound again in the next round.
        sqlite3_reset(count_);
        sqlite3_bind_int64(page_, 1, 1);
        sqlite3_bind_int(page_, 2, 20);
        sqlite3_bind_int64(page_, 3, 0);
        *rows = 0;
        while (sqlite3_step(page_) == SQLITE_ROW) {
            // Fetching the text of all seven selected columns makes the reference pay for reading
            // the values and not just for finding the rows.
            for (int c = 0; c < 7; ++c)
                sqlite3_column_text(page_, c);
            ++*rows;
        }
        sqlite3_reset(page_);
        return total;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* page_ = nullptr;
};

// Builds the service anew at each call, so its construction is part of the measured time. A reply
// without "rows" or "total" yields 0 for either, which fails the comparison in main().
qint64 serviceRead(const VyrnConfig& config, QSqlDatabase db, const AuthUser& admin, int* rows)
{
    const VyrnModuleCapabilityService service(config, db);
    QString err;
    int status = 0;
    // The empty filter object names no module, page or size, so the 20 rows that main() expects
    // come from the service's own defaults.
    const QJsonObject page = service.eventsSearch(admin, QJsonObject(), &err, &status);
    if (status != 200)
        std::printf("search failed: %d %s\n", status, qPrintable(err));
    *rows = page.value(QStringLiteral("rows")).toArray().size();
    return page.value(QStringLiteral("total")).toInteger();
}

// Asks SQLite how it would run the page query; false when that fails or when a step needs a sort.
bool showPlan(QSqlDatabase db)
{
    QSqlQuery q(db);
    QString bound = QString::fromLatin1(kPageSql);
    // Fills in the same values that Reference::read() binds: tenant 1, 20 rows, offset 0.
    bound.replace(QStringLiteral("tenant_id=?"), QStringLiteral("tenant_id=1"))
        .replace(QStringLiteral("LIMIT ? OFFSET ?"), QStringLiteral("LIMIT 20 OFFSET 0"));
    if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + bound)) {
        std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    bool ok = true;
    std::printf("page query plan:\n");
    while (q.next()) {
        // Column 3 of EXPLAIN QUERY PLAN is the readable description of the step.
        const QString detail = q.value(3).toString();
        std::printf("    %s\n", qPrintable(detail));
        // SQLite names a temporary B-tree when it must sort for ORDER BY; without one, the rows
        // already come out of an index in the wanted order.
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
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // Opened after populate() has committed, on the same file that the service's connection uses.
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;
    const bool indexed = showPlan(db);

    // The tenant and corp ids have to match the first row inserted into tenant_corp, as the search
    // counts that tenant's events.
    AuthUser admin;
    admin.userId = 1;
    admin.tenantId = 1;
    admin.corpId = QStringLiteral("corp-bench");
    admin.username = QStringLiteral("admin");
    admin.role = QStringLiteral("admin");

    int serviceRows = 0;
    int floorRows = 0;
    // One untimed call of each side warms the caches and supplies the totals that are compared at
    // the end.
    const qint64 expected = serviceRead(config, db, admin, &serviceRows);
    const qint64 floorTotal = reference.read(&floorRows);
    // The braces matter: a default-initialised duration would start with an indeterminate value.
    std::chrono::steady_clock::duration service{}, floor{};
    // Alternating the two sides within each round spreads a change of the machine's load over
    // both.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        serviceRead(config, db, admin, &serviceRows);
        auto t1 = std::chrono::steady_clock::now();
        reference.read(&floorRows);
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    std::printf("first event page of %lld events (%d rows): service %.2f ms, reference %.2f ms per search\n",
                static_cast<long long>(expected), serviceRows, seconds(service) * 1000 / kRounds,
                seconds(floor) * 1000 / kRounds);
    // A ratio of summed times: 0.40 s for the reference and 0.50 s for the service print 0.800.
    // The target is only printed and does not affect the exit code.
    std::printf("bench_module_events_search ratio (reference / service, target >= 0.7): %.3f\n",
                seconds(floor) / seconds(service));
    // Both totals must be the full million and both pages 20 rows, so two sides that agree on a
    // wrong result fail as well.
    const bool agree =
        expected == kEvents && expected == floorTotal && serviceRows == floorRows && serviceRows == 20;
    if (!agree)
        std::printf("results differ: service %lld/%d, reference %lld/%d\n", static_cast<long long>(expected),
                    serviceRows, static_cast<long long>(floorTotal), floorRows);
    return indexed && agree ? 0 : 1;
}
