// The tenant list of a node with 20 000 tenants: one page of 25 for a keyword, through the administration service
// in process, against the same COUNT and page SELECT run as raw prepared statements on the same file in the same
// run. Both scan `tenant_corp` twice (a leading-% LIKE cannot use an index); the service adds the JSON rows only,
// so the printed ratio reference / ours should stay at 0.8 or above.
#include "bench_median_reporter.h"
#include "bench_schema.h"
#include "admin/vyrn_admin_service.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// With this count 2000 names hold the keyword (one in ten) and 400 of those tenants have status 1,
// which leaves 1600 that the reference filter accepts. A page at offset 75 is therefore well
// inside the result.
constexpr int kTenants = 20000;
// The underscore is a LIKE wildcard, so the keyword tests the escaping too: unescaped, 7_3 would
// also match "Tenant 703" or "corp-00713" and change the count and the page.
const QString kKeyword = QStringLiteral("7_3");

// Filled by prepare() before the first benchmark runs and only read after that.
VyrnConfig g_config;
// prepare() leaves this database open for both benchmarks, so they work on the same file; main()
// resets it before the thread's connections are released.
std::unique_ptr<VyrnDb> g_db;

// The caller is put together by hand, without a login, so that the timing covers the listing
// alone.
AuthUser platformAdmin()
{
    AuthUser u;
    u.userId = 1;
    u.role = QStringLiteral("admin");
    u.plane = QStringLiteral("platform");
    return u;
}

// 20 000 tenants through the service itself, so every seed trigger has run; every tenth name holds "7_3".
bool prepare(const QString& dir, QString* err)
{
    g_config.nodeId = QStringLiteral("node-bench");
    g_config.dataRoot = dir + QStringLiteral("/data");
    g_config.dbPath = dir + QStringLiteral("/tenants.db");
    g_config.tenant.mode = QStringLiteral("multi");
    g_config.supervision.role = QStringLiteral("none");
    {
        // The inner scope ends this instance before g_db opens the same file, so the schema is
        // complete and its creator gone by then.
        VyrnDb init(g_config);
        if (!init.initFreshSchema(err))
            return false;
    }
    g_db = std::make_unique<VyrnDb>(g_config);
    if (!g_db->open(err))
        return false;
    QSqlDatabase db = g_db->database();
    // One transaction spans all the inserts; otherwise each of the 20 000 rows would be committed
    // on its own and setup would take far longer.
    if (!db.transaction()) {
        *err = db.lastError().text();
        return false;
    }
    // Prepared once and executed again for each tenant. Qt starts positional binding over after
    // exec(), so the three addBindValue() calls must follow the order of the placeholders.
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES(?, ?, ?, 1, 1)"));
    for (int i = 0; i < kTenants; ++i) {
        // Padding to five digits makes text order equal number order: 42 becomes corp-00042. ORDER
        // BY corp_id then gives a predictable page.
        insert.addBindValue(QStringLiteral("corp-%1").arg(i, 5, 10, QLatin1Char('0')));
        insert.addBindValue(i % 10 == 0 ? QStringLiteral("Tenant 7_3 no %1").arg(i) : QStringLiteral("Tenant %1").arg(i));
        // Each fiftieth tenant gets status 1. Since 50 is a multiple of 10, these all carry the
        // keyword in their name, so the status condition really removes matches.
        insert.addBindValue(i % 50 == 0 ? 1 : 0);
        if (!insert.exec()) {
            *err = insert.lastError().text();
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *err = db.lastError().text();
        return false;
    }
    return true;
}

void BM_TenantSearchService(benchmark::State& state)
{
    // Page 3 of 25 rows must stay the counterpart of LIMIT 25 OFFSET 75 in the reference (3 * 25 =
    // 75); change both together.
    const QJsonObject body{{QStringLiteral("kw"), kKeyword}, {QStringLiteral("pageIdx"), 3},
                           {QStringLiteral("pageRow"), 25}};
    const AuthUser caller = platformAdmin();
    for (auto _ : state) {
        // The service is constructed inside the loop, so its construction counts towards our time.
        VyrnAdminService service(g_config, g_db->database());
        QString err;
        int status = 200;
        const QJsonObject page = service.tenantSrh(caller, body, &err, &status);
        // A short or empty page would be cheaper to build and flatter the figure, so anything but
        // 25 rows ends the run as an error.
        if (!err.isEmpty() || page.value(QStringLiteral("rows")).toArray().size() != 25) {
            // SkipWithError() does not leave the loop itself, hence the break. When only the row
            // count is wrong, err is empty and the message ends after the colon.
            state.SkipWithError(qPrintable(QStringLiteral("service search failed: ") + err));
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}

// The same two statements and bind values, prepared once, read into plain values.
void BM_TenantSearchReference(benchmark::State& state)
{
    QSqlDatabase db = g_db->database();
    // The doubled backslash is C++ escaping; SQL sees a single one as the escape character. The
    // condition has two placeholders, so the pattern is bound twice per statement.
    const QString where =
        QStringLiteral("tc.status=0 AND (tc.corp_id LIKE ? ESCAPE '\\' OR tc.name LIKE ? ESCAPE '\\')");
    QSqlQuery count(db);
    QSqlQuery page(db);
    // Forward-only results spare Qt from caching rows for backward navigation; it is set before
    // the statements are executed.
    count.setForwardOnly(true);
    page.setForwardOnly(true);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM tenant_corp tc WHERE ") + where);
    // The LEFT JOIN keeps tenants without a storage policy, and COALESCE reports their quota as 0.
    page.prepare(QStringLiteral("SELECT tc.id, tc.corp_id, tc.name, tc.status, tc.created_at, tc.updated_at, "
                                "COALESCE(tsp.quota_bytes, 0) FROM tenant_corp tc "
                                "LEFT JOIN tenant_storage_policy tsp ON tsp.tenant_id=tc.id WHERE ") +
                 where + QStringLiteral(" ORDER BY tc.corp_id LIMIT ? OFFSET ?"));
    // The SQL text is %7\_3%, which matches the underscore literally. It is g_keyword's value
    // kKeyword escaped by hand and has to follow any change to it.
    const QString pattern = QStringLiteral("%7\\_3%");
    for (auto _ : state) {
        count.addBindValue(pattern);
        count.addBindValue(pattern);
        if (!count.exec() || !count.next()) {
            state.SkipWithError("reference count failed");
            break;
        }
        qint64 total = count.value(0).toLongLong();
        // finish() ends the active read but keeps the statement prepared for the next iteration.
        count.finish();
        page.addBindValue(pattern);
        page.addBindValue(pattern);
        page.addBindValue(25);
        page.addBindValue(75);
        if (!page.exec()) {
            state.SkipWithError("reference page failed");
            break;
        }
        int rows = 0;
        while (page.next()) {
            // The sum of ids and quotas has no meaning; it forces the values to be read and feeds
            // DoNotOptimize() below.
            total += page.value(0).toLongLong() + page.value(6).toLongLong();
            benchmark::DoNotOptimize(page.value(1).toString());
            benchmark::DoNotOptimize(page.value(2).toString());
            ++rows;
        }
        page.finish();
        if (rows != 25) {
            state.SkipWithError("reference page short");
            break;
        }
        benchmark::DoNotOptimize(total);
    }
}

// Fixed counts give both sides the same work: 40 iterations in each of 5 repetitions, from which
// the reporter supplies the median.
BENCHMARK(BM_TenantSearchReference)->Iterations(40)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenantSearchService)->Iterations(40)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the median real time of each benchmark (nanoseconds per iteration).
}  // namespace

int main(int argc, char** argv)
{
    // Declared first in main(), so the directory is removed when main() returns, after the
    // database in it has been closed.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_tenant_search: no temporary directory\n");
        return 1;
    }
    // Has to come before prepare(), which creates the schema.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_tenant_search: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_TenantSearchService"];
    const double reference = reporter.median["BM_TenantSearchReference"];
    // Both medians must be positive, so a benchmark that gave no figure leads to no division. For
    // example, reference 8 ms and ours 10 ms give 0.8, just on target.
    if (ours > 0 && reference > 0)
        std::printf("tenant search over %d tenants, page of 25: reference %.3f ms, ours %.3f ms, "
                    "ratio reference / ours %.3f (target >= 0.8)\n",
                    kTenants, reference, ours, reference / ours);
    // Drop the database object first, then the connections of this thread, while the temporary
    // directory still exists.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}
