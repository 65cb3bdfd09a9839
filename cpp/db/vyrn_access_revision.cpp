#include "db/vyrn_access_revision.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_sql_forms.h"

namespace {

std::atomic<bool> g_accessCacheEnabled{true};

}  // namespace

std::optional<VyrnAccessRevision> readAccessRevision(const QSqlDatabase& db, qint64 tenantId)
{
    if (tenantId < 1 || vyrnSqlEngineOf(db) != VyrnSqlEngine::Postgresql)
        return std::nullopt;
    VyrnPointRead q(db, "SELECT a.revision, " VYRN_POSTGRES_REVISION_TRIGGER_STATE
                        " FROM tenant_access_revision a WHERE a.tenant_id=?");
    q.bind(1, tenantId);
    if (!q.next() || q.isNull(0) || q.isNull(1))
        return std::nullopt;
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
