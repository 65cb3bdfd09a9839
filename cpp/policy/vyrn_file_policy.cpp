#include "policy/vyrn_file_policy.h"

#include "db/vyrn_db_statement.h"

#include <limits>

int extractDownloadUsedCount(QSqlDatabase db, qint64 tenantId, const QString& policyId, const QString& fileId)
{
    VyrnStatement q(db, QStringLiteral("SELECT used_count FROM file_extract_download_usage "
                                       "WHERE tenant_id=? AND policy_id=? AND file_id=? LIMIT 1"));
    if (!q.isPrepared())
        return 0;
    q->addBindValue(tenantId);
    q->addBindValue(policyId);
    q->addBindValue(fileId);
    if (!q->exec() || !q->next())
        return 0;
    const qint64 used = q->value(0).toLongLong();
    return used < 0 ? 0 : static_cast<int>(qMin<qint64>(used, std::numeric_limits<int>::max()));
}
