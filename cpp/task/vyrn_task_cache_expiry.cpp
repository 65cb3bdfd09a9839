#include "task/vyrn_download_preparation.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_point_read.h"

#include <QSqlError>

bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err)
{
    // Asked on every preview open and download check: both reads on kept raw statements. The download checks'
    // file lookup (vyrn_task_download_access.cpp) computes the same answer in its own statement: change both.
    auto failed = [&](const VyrnPointRead& q) {
        if (err)
            *err = QStringLiteral("file_cache_expiry_lookup_failed:") + sqliteErrorText(q.lastError());
        return false;
    };
    if (err)
        err->clear();
    VyrnPointRead q(db, "SELECT expires_at IS NOT NULL, COALESCE(expires_at <= {now}, FALSE) FROM task_file "
                        "WHERE id=?");
    q.bind(1, filePk);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed())
        return failed(q);
    if (!found) {
        if (err)
            *err = QStringLiteral("file_not_found");
        return false;
    }
    if (q.int64(0) != 0)
        return q.int64(1) != 0;
    VyrnPointRead e(db, "SELECT 1 FROM task_event WHERE file_pk=? AND event_type='file.cache.download_expired' "
                        "LIMIT 1");
    e.bind(1, filePk);
    const bool expired = e.next();
    if (!e.isPrepared() || e.failed())
        return failed(e);
    return expired;
}
