#include "task/vyrn_download_preparation.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>

bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err)
{
    auto failed = [&](const QSqlQuery& q) {
        if (err)
            *err = QStringLiteral("file_cache_expiry_lookup_failed:") + sqliteErrorText(q.lastError());
        return false;
    };
    if (err)
        err->clear();
    VyrnStatement row(db, QStringLiteral("SELECT expires_at IS NOT NULL, COALESCE(expires_at <= unixepoch(), 0) "
                                         "FROM task_file WHERE id=?"));
    QSqlQuery& q = row.query();
    q.addBindValue(filePk);
    if (!q.exec())
        return failed(q);
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("file_not_found");
        return false;
    }
    if (q.value(0).toInt() != 0)
        return q.value(1).toInt() != 0;
    VyrnStatement event(db, QStringLiteral("SELECT 1 FROM task_event WHERE file_pk=? "
                                           "AND event_type='file.cache.download_expired' LIMIT 1"));
    QSqlQuery& e = event.query();
    e.addBindValue(filePk);
    if (!e.exec())
        return failed(e);
    return e.next();
}
