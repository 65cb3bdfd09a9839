// The module states of one tenant through VyrnModuleCapabilityService::resolveModuleCapability (no HTTP) with
// 10,000 health records and 50 provider rows per module and a tenant override on every module. The reference runs
// the same 16 statements (one corp lookup, then override, newest provider row and newest health record per module),
// prepared once on a raw sqlite3 handle of the same database, reading their columns and building nothing: the
// statement floor. Prints reference time / service time (target >= 0.5) and each statement's plan; the program fails
// when a statement sorts a module's whole health history or when the two disagree on the health states.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "modules/vyrn_module_capability.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 300;
constexpr int kHealthPerModule = 10000;
constexpr int kProvidersPerModule = 50;

// Reference prepares these four texts and showPlans explains the same ones, so the printed plans
// belong to the measured statements. A change to the service's SQL has to be repeated here, or the
// floor no longer matches it.
const char* const kCorpSql = "SELECT corp_id FROM tenant_corp WHERE id=? LIMIT 1";
const char* const kOverrideSql = "SELECT COALESCE(config_json,'{}') FROM tenant_module_capability "
                                 "WHERE tenant_id=? AND module_key=? LIMIT 1";
// The id breaks ties between rows with the same time, so the newest row is well defined.
const char* const kProviderSql = "SELECT provider_key, status, COALESCE(config_summary_json,'{}') "
                                 "FROM module_provider_config WHERE tenant_id=? AND module_key=? "
                                 "ORDER BY updated_at DESC, id DESC LIMIT 1";
const char* const kHealthSql = "SELECT health_status, COALESCE(reason_code,''), COALESCE(message,''), "
                               "checked_at FROM module_health_record WHERE tenant_id=? AND module_key=? "
                               "ORDER BY checked_at DESC, id DESC LIMIT 1";

// Prints the error together with the full statement, so callers only need to pass the false on.
bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 (and a second tenant whose rows the reads must skip). Health records cycle through the stored values;
// the newest of each module is "degraded" for every second module.
bool populate(QSqlDatabase db)
{
    // A counter from 1 to %1; the inserts join it with the module list to multiply the rows.
    const QString series = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ");
    // The number `o` picks the modules whose newest record is degraded: 0, 2 and 4, which are
    // antivirus, blockchain_log and watermark_preview. Both sides should therefore count 3.
    const QString modules = QStringLiteral("(SELECT 'antivirus' AS k, 0 AS o UNION ALL SELECT 'quantum_crypto', 1 "
                                           "UNION ALL SELECT 'blockchain_log', 2 UNION ALL SELECT 'archive', 3 "
                                           "UNION ALL SELECT 'watermark_preview', 4) m");
    // checked_at grows with i, so the row with i = 10000 is the newest of its module. Only that
    // row can be 'degraded', so a lookup that picked an older one would lower the count. For the
    // other two modules, 10000 % 3 = 1 makes it 'healthy'.
    const QString newest = QString::number(kHealthPerModule);
    // The health insert writes 10000 x 5 modules x 2 tenants = 100000 rows, while the provider
    // insert writes 50 x 5 = 250 for tenant 1 alone. The override statement is an UPDATE: it
    // changes rows that exist by then and adds none.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1), (2,'corp-other','O',0,1,1)"),
        QStringLiteral("UPDATE tenant_module_capability SET config_json='{\"endpoint\":\"https://e\",\"orgKey\":\"k\"}'"),
        series.arg(kHealthPerModule) +
            QStringLiteral("INSERT INTO module_health_record(corp_id, tenant_id, module_key, provider_key, "
                           "health_status, reason_code, message, details_json, checked_at, created_at) "
                           "SELECT 'corp-bench', t.t, m.k, 'p', CASE WHEN i=") + newest +
            QStringLiteral(" AND m.o%2=0 THEN 'degraded' WHEN i%3=0 THEN 'unknown' ELSE 'healthy' END, "
                           "CASE WHEN i%2=0 THEN 'module_degraded' END, "
                           "CASE WHEN i%4=0 THEN '服务缓慢' ELSE 'connect refused' END, '{}', 1700000000+i, 1 "
                           "FROM n, ") + modules + QStringLiteral(", (SELECT 1 AS t UNION ALL SELECT 2) t"),
        series.arg(kProvidersPerModule) +
            QStringLiteral("INSERT INTO module_provider_config(corp_id, tenant_id, module_key, provider_key, status, "
                           "config_summary_json, created_at, updated_at) SELECT 'corp-bench', 1, m.k, 'provider-'||i, "
                           "'active', '{\"region\":\"r'||i||'\",\"apiKey\":\"z\"}', 1, 1700000000+i FROM n, ") +
            modules};
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE comes after the rows are in, so the query planner works from the real table sizes.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Owns the raw handle and its statements. Their position in `statements_` is the order of the list
// in open(): corp, override, provider, health. read() relies on those indexes.
class Reference {
public:
    bool open(const QString& path)
    {
        // Without the create flag a wrong path fails here instead of producing an empty database.
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        for (const char* sql : {kCorpSql, kOverrideSql, kProviderSql, kHealthSql}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
                std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
                return false;
            }
            statements_.push_back(st);
        }
        return true;
    }
    ~Reference()
    {
        // Statements go before the handle, because sqlite3_close refuses to close while any is
        // left unfinalized. This also cleans up after an open() that stopped halfway.
        for (sqlite3_stmt* st : statements_)
            sqlite3_finalize(st);
        sqlite3_close(db_);
    }

    // The 16 reads; returns how many modules' newest health record is "degraded".
    int read()
    {
        // One corp lookup plus three statements per module: with five modules, 1 + 3 x 5 = 16.
        int degraded = 0;
        // The corp lookup has a single placeholder, so no key is passed.
        step(statements_[0], nullptr);
        for (const ModuleDefinition& d : moduleRegistry()) {
            const QByteArray key = d.moduleKey.toUtf8();
            step(statements_[1], key.constData());
            step(statements_[2], key.constData());
            // Done by hand rather than through step(), since the status text must be compared
            // before the reset makes its pointer invalid.
            sqlite3_stmt* health = statements_[3];
            sqlite3_bind_int64(health, 1, 1);
            // SQLITE_STATIC means SQLite keeps the pointer without copying, so `key` has to
            // outlive the stepping. It does: the next pass binds its own key before it steps the
            // statement again.
            sqlite3_bind_text(health, 2, key.constData(), -1, SQLITE_STATIC);
            if (sqlite3_step(health) == SQLITE_ROW &&
                qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(health, 0)), "degraded") == 0)
                ++degraded;
            for (int c = 1; c < 4; ++c)
                sqlite3_column_value(health, c);
            // A statement that is still running cannot be bound again, so each read ends with a
            // reset.
            sqlite3_reset(health);
        }
        return degraded;
    }

private:
    // Binds tenant 1 and, if given, the module key, then fetches every column of every row and
    // drops the values, so the cost of reading them is part of the floor.
    static void step(sqlite3_stmt* st, const char* key)
    {
        sqlite3_bind_int64(st, 1, 1);
        if (key)
            sqlite3_bind_text(st, 2, key, -1, SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                sqlite3_column_text(st, c);
        }
        sqlite3_reset(st);
    }

    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// Builds a new service on each call, so its construction is part of the measured time. The result
// is reduced to a number that can be compared with Reference::read().
int serviceRead(const VyrnConfig& config, QSqlDatabase db)
{
    const VyrnModuleCapabilityService service(config, db);
    const QHash<QString, QJsonObject> states = service.resolveModuleCapability(1);
    int degraded = 0;
    for (const QJsonObject& s : states)
        degraded += s.value(QStringLiteral("healthStatus")).toString() == QLatin1String("degraded");
    return degraded;
}

// Prints each statement's plan; false when the health lookup sorts a module's whole history.
bool showPlans(QSqlDatabase db)
{
    bool ok = true;
    for (const char* sql : {kCorpSql, kOverrideSql, kProviderSql, kHealthSql}) {
        // The query runs without bound values, so literals take the place of the question marks:
        // the health lookup is explained for tenant_id=1 and module_key='archive'.
        QSqlQuery q(db);
        QString bound = QString::fromLatin1(sql);
        bound.replace(QStringLiteral("tenant_id=?"), QStringLiteral("tenant_id=1"))
            .replace(QStringLiteral("id=?"), QStringLiteral("id=1"))
            .replace(QStringLiteral("module_key=?"), QStringLiteral("module_key='archive'"));
        if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + bound)) {
            std::printf("plan failed: %s\n", qPrintable(q.lastError().text()));
            return false;
        }
        std::printf("%s\n", qPrintable(bound.left(110)));
        while (q.next()) {
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
            const QString detail = q.value(3).toString();
            std::printf("    %s\n", qPrintable(detail));
            // Comparing pointers is enough, as the loop walks the constants themselves. SQLite
            // reports this text when no index delivers the order: it would then go through all
            // 10000 records of a module to return one. The provider lookup may sort its 50 rows
            // without failing the run.
            if (sql == kHealthSql && detail.contains(QStringLiteral("USE TEMP B-TREE FOR ORDER BY")))
                ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database objects, so it is destroyed after them and the directory is
    // removed once they are gone.
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = dir.path() + QStringLiteral("/master.key");
    config.archive.rootDir = dir.path() + QStringLiteral("/archive");
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    Reference reference;
    // Opened after populate() because preparing needs the tables, and so that this connection
    // loads the statistics ANALYZE has stored.
    if (!reference.open(config.dbPath))
        return 1;
    // Despite its name, true means that the health lookup needed no separate sort.
    const bool sorted = showPlans(db);

    // These untimed reads supply the two counts to compare and also warm the caches before the
    // measured rounds.
    const int expected = serviceRead(config, db);
    const int floorDegraded = reference.read();
    std::chrono::steady_clock::duration service{}, floor{};
    // The two sides alternate within each round, so a change in machine load falls on both sums.
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        serviceRead(config, db);
        auto t1 = std::chrono::steady_clock::now();
        reference.read();
        auto t2 = std::chrono::steady_clock::now();
        service += t1 - t0;
        floor += t2 - t1;
    }
    std::printf("module states of one tenant (%d health records and %d provider rows per module, %d degraded): "
                "service %.3f ms, statement floor %.3f ms per read\n",
                kHealthPerModule, kProvidersPerModule, expected, seconds(service) * 1000 / kRounds,
                seconds(floor) * 1000 / kRounds);
    // Both sums cover the same number of rounds, so the round count cancels out: a 0.6 ms floor
    // against a 1.0 ms service read gives 0.6.
    std::printf("bench_module_capability ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(floor) / seconds(service));
    if (expected != floorDegraded)
        std::printf("health states differ: service %d, reference %d\n", expected, floorDegraded);
    // The exit code reflects the plan and the matching counts; a ratio below the target is printed
    // but does not fail the run.
    return sorted && expected == floorDegraded ? 0 : 1;
}
