#include "db/vyrn_access_revision.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_sql_forms.h"

#include <QSqlDatabase>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace {

std::atomic<bool> g_accessCacheEnabled{true};

const char kTriggerStateByName[] =
    "(SELECT CAST(sum(CAST(CAST(g.xmin AS TEXT) AS BIGINT)) AS BIGINT) FROM pg_trigger g "
    "WHERE (g.tgrelid, g.tgname) IN (" VYRN_POSTGRES_REVISION_TRIGGER_PAIRS ") "
    "AND g.tgenabled <> 'D' HAVING count(*) = 24)";

// The ids and names of the triggers as they are now, in one row, whether all are enabled, and the first and last
// page of the catalog their rows are on.
const char kLearnTriggerIds[] =
    "SELECT string_agg(CAST(g.oid AS TEXT), ',' ORDER BY g.oid), "
    "string_agg(CAST(g.tgname AS TEXT), ',' ORDER BY g.oid), count(*), CAST(bool_and(g.tgenabled <> 'D') AS INTEGER), "
    "min(CAST((CAST(CAST(g.ctid AS TEXT) AS point))[0] AS BIGINT)), "
    "max(CAST((CAST(CAST(g.ctid AS TEXT) AS point))[0] AS BIGINT)) FROM pg_trigger g "
    "WHERE (g.tgrelid, g.tgname) IN (" VYRN_POSTGRES_REVISION_TRIGGER_PAIRS ")";

// Ids learned again at most this often while not every trigger is there and enabled (meanwhile reads are answered
// in full, the column being NULL, and each look would cost a statement). Ids learned while all were are learned
// again at the first read that finds them wanting (a trigger dropped and made again).
constexpr std::chrono::seconds kRelearnAfter{1};
// And this often in any case, so that rows written again since are found on their new pages.
constexpr std::chrono::seconds kRelearnPages{60};

struct LearnedTriggers {
    std::string sql = kTriggerStateByName;
    bool complete = false;  // sql finds the rows by their ids
    bool healthy = false;   // and all of them were enabled
    bool stale = false;     // a read found them wanting: learn again
    std::chrono::steady_clock::time_point learnedAt{};
};

struct TriggerStore {
    std::mutex mutex;
    std::unordered_map<std::string, LearnedTriggers> byDatabase;
};

TriggerStore& triggerStore()
{
    static TriggerStore* store = new TriggerStore;  // used by connections until the process's very end
    return *store;
}

std::atomic<qint64> g_triggerIdLearns{0};

// The ids belong to a database: every connection to the same one shares them.
std::string databaseKeyOf(const QSqlDatabase& db)
{
    return (db.hostName() + QLatin1Char('\n') + QString::number(db.port()) + QLatin1Char('\n') + db.databaseName() +
            QLatin1Char('\n') + db.userName() + QLatin1Char('\n') + db.connectOptions())
        .toStdString();
}

// The subquery by ids, or the one by name when not every trigger is there (then it answers NULL, as it must).
LearnedTriggers learnTriggers(const QSqlDatabase& db)
{
    LearnedTriggers out;
    out.learnedAt = std::chrono::steady_clock::now();
    g_triggerIdLearns.fetch_add(1, std::memory_order_relaxed);
    VyrnPointRead q(db, kLearnTriggerIds);
    if (!q.next() || q.isNull(0) || q.int64(2) != kVyrnRevisionTriggerCount)
        return out;
    out.healthy = q.int64(3) != 0;
    // Ids, names and pages are digits, letters and underscores only (the names are the pairs' own), so they go into
    // the text as they are. The rows are looked for on their pages first; a row written again since (a trigger
    // disabled, enabled or replaced) may be elsewhere, and then by the ids, which a row keeps. A trigger dropped
    // and made again has a new id: then the column is NULL until the ids are learned again. The name check keeps
    // an id that a later trigger took over from counting.
    const std::string tail = " AND g.oid = ANY(CAST('{" + q.text(0).toStdString() +
                             "}' AS oid[])) AND g.tgenabled <> 'D' HAVING count(*) = 24 AND "
                             "bool_and(g.tgname = ANY(CAST('{" + q.text(1).toStdString() + "}' AS name[]))))";
    const std::string head = "(SELECT CAST(sum(CAST(CAST(g.xmin AS TEXT) AS BIGINT)) AS BIGINT) FROM pg_trigger g WHERE ";
    out.sql = "COALESCE(" + head + "g.ctid >= CAST('(" + std::to_string(q.int64(4)) + ",0)' AS tid) AND g.ctid < CAST('(" +
              std::to_string(q.int64(5) + 1) + ",0)' AS tid)" + tail + ", " + head + "TRUE" + tail + ")";
    out.complete = true;
    return out;
}

}  // namespace

std::string vyrnRevisionTriggerStateSql(const QSqlDatabase& db)
{
    TriggerStore& store = triggerStore();
    const std::string key = databaseKeyOf(db);
    {
        const std::lock_guard<std::mutex> lock(store.mutex);
        const auto it = store.byDatabase.find(key);
        if (it != store.byDatabase.end()) {
            // Kept ids that a read found wanting are tried again after a while only: until then the subquery
            // answers NULL or the truth, never a state the triggers are not in.
            LearnedTriggers& known = it->second;
            const auto now = std::chrono::steady_clock::now();
            const auto age = now - known.learnedAt;
            const bool fresh = known.stale ? !known.healthy && age < kRelearnAfter : age < kRelearnPages;
            if (fresh)
                return known.sql;
            // This thread learns them; the others go on with the kept text meanwhile.
            known.learnedAt = now;
            known.stale = false;
            known.healthy = false;
        }
    }
    // Learned outside the lock (a read on db); two threads that learn at once write the same answer.
    LearnedTriggers learned = learnTriggers(db);
    const std::lock_guard<std::mutex> lock(store.mutex);
    LearnedTriggers& kept = store.byDatabase[key];
    kept = std::move(learned);
    return kept.sql;
}

void vyrnRevisionTriggerStateMissed(const QSqlDatabase& db)
{
    TriggerStore& store = triggerStore();
    const std::string key = databaseKeyOf(db);
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.byDatabase.find(key);
    if (it != store.byDatabase.end())
        it->second.stale = true;
}

qint64 vyrnRevisionTriggerIdLearnsForTesting()
{
    return g_triggerIdLearns.load(std::memory_order_relaxed);
}

std::optional<VyrnAccessRevision> readAccessRevision(const QSqlDatabase& db, qint64 tenantId)
{
    if (tenantId < 1 || vyrnSqlEngineOf(db) != VyrnSqlEngine::Postgresql)
        return std::nullopt;
    const std::string sql =
        "SELECT a.revision, " + vyrnRevisionTriggerStateSql(db) + " FROM tenant_access_revision a WHERE a.tenant_id=?";
    VyrnPointRead q(db, sql.c_str());
    q.bind(1, tenantId);
    if (!q.next() || q.isNull(0))
        return std::nullopt;
    if (q.isNull(1)) {
        vyrnRevisionTriggerStateMissed(db);
        return std::nullopt;
    }
    return VyrnAccessRevision{tenantId, q.int64(0), q.int64(1)};
}

QString vyrnRevisionCacheDatabaseKey(const VyrnConfig& config)
{
    return config.database.isPostgresql() ? QStringLiteral("postgresql:") + config.database.postgresql.connection
                                          : config.dbPath;
}

void setAccessCacheEnabledForTesting(bool enabled)
{
    g_accessCacheEnabled.store(enabled);
}

bool accessCacheEnabled()
{
    return g_accessCacheEnabled.load(std::memory_order_relaxed);
}
