// Row counts of the supervision log cache per park, enterprise, corp and day, kept by triggers on the cache, so that
// the cached log search counts a scope by summing a few hundred figures instead of reading every cached row.
#include "db/vyrn_db_schema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace
{

// The day of a creation time, rounded down also for times before 1970.
QString dayOf(const QString& column)
{
    return QStringLiteral("((%1 - ((%1 % 86400) + 86400) % 86400) / 86400)").arg(column);
}

// The key columns of the figure a cache row counts in; `row` is NEW or OLD.
QString keyValues(const QString& row)
{
    return QStringLiteral("COALESCE(%1.source_park_node_id, ''), %1.source_park_node_id IS NULL, "
                          "%1.source_enterprise_node_id, %1.corp_id, ")
               .arg(row) +
           dayOf(row + QStringLiteral(".created_at"));
}

QString addOne(const QString& row)
{
    return QStringLiteral("INSERT INTO supervision_log_cache_count(park_node_id, park_missing, enterprise_node_id, "
                          "corp_id, day, row_count) VALUES(") +
           keyValues(row) +
           QStringLiteral(", 1) ON CONFLICT(park_node_id, park_missing, enterprise_node_id, corp_id, day) DO UPDATE "
                          "SET row_count=row_count+1; ");
}

QString removeOne(const QString& row)
{
    return QStringLiteral("UPDATE supervision_log_cache_count SET row_count=row_count-1 WHERE park_node_id=COALESCE(") +
           row + QStringLiteral(".source_park_node_id, '') AND park_missing=(") + row +
           QStringLiteral(".source_park_node_id IS NULL) AND enterprise_node_id=") + row +
           QStringLiteral(".source_enterprise_node_id AND corp_id=") + row + QStringLiteral(".corp_id AND day=") +
           dayOf(row + QStringLiteral(".created_at")) + QStringLiteral("; ");
}

// The figures counted anew from the cache, in words both engines take.
const QStringList& recountStatements()
{
    static const QStringList statements{
        QStringLiteral("DELETE FROM supervision_log_cache_count"),
        QStringLiteral("INSERT INTO supervision_log_cache_count(park_node_id, park_missing, enterprise_node_id, "
                       "corp_id, day, row_count) SELECT COALESCE(source_park_node_id, ''), CASE WHEN "
                       "source_park_node_id IS NULL THEN 1 ELSE 0 END, source_enterprise_node_id, corp_id, ") +
            dayOf(QStringLiteral("created_at")) +
            QStringLiteral(", COUNT(*) FROM supervision_log_cache GROUP BY 1, 2, 3, 4, 5"),
    };
    return statements;
}

}  // namespace

bool recountSupervisionCache(const QSqlDatabase& db, QString* err)
{
    for (const QString& sql : recountStatements()) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            if (err)
                *err = QStringLiteral("supervision_cache_count_schema_failed:") + q.lastError().text();
            return false;
        }
    }
    return true;
}

bool applySupervisionCacheCounts(const QSqlDatabase& db, QString* err)
{
    const auto failed = [&](const QSqlQuery& q) {
        if (err)
            *err = QStringLiteral("supervision_cache_count_schema_failed:") + q.lastError().text();
        return false;
    };
    {
        // The update trigger is created last: once it exists, the figures are complete.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='trigger' AND "
                                   "name='trg_supervision_log_cache_count_upd'")))
            return failed(q);
        if (q.next())
            return true;
    }
    const QString keyChanged = QStringLiteral(
        "OLD.created_at IS NOT NEW.created_at OR OLD.source_park_node_id IS NOT NEW.source_park_node_id OR "
        "OLD.source_enterprise_node_id IS NOT NEW.source_enterprise_node_id OR OLD.corp_id IS NOT NEW.corp_id");
    // Creating the figures and their triggers is one unit (a savepoint works inside or outside a transaction): a
    // database either has both, complete, or neither.
    const QStringList statements{
        QStringLiteral("SAVEPOINT supervision_cache_counts"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS supervision_log_cache_count (park_node_id TEXT NOT NULL, "
                       "park_missing INTEGER NOT NULL, enterprise_node_id TEXT NOT NULL, corp_id TEXT NOT NULL, day "
                       "INTEGER NOT NULL, row_count INTEGER NOT NULL, PRIMARY KEY(park_node_id, park_missing, "
                       "enterprise_node_id, corp_id, day)) WITHOUT ROWID"),
        recountStatements()[0],
        recountStatements()[1],
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_supervision_log_cache_count_ins AFTER INSERT ON "
                       "supervision_log_cache FOR EACH ROW BEGIN ") +
            addOne(QStringLiteral("NEW")) + QStringLiteral("END"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_supervision_log_cache_count_del AFTER DELETE ON "
                       "supervision_log_cache FOR EACH ROW BEGIN ") +
            removeOne(QStringLiteral("OLD")) + QStringLiteral("END"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_supervision_log_cache_count_upd AFTER UPDATE OF created_at, "
                       "source_park_node_id, source_enterprise_node_id, corp_id ON supervision_log_cache FOR EACH ROW "
                       "WHEN ") +
            keyChanged + QStringLiteral(" BEGIN ") + removeOne(QStringLiteral("OLD")) + addOne(QStringLiteral("NEW")) +
            QStringLiteral("END"),
        QStringLiteral("RELEASE supervision_cache_counts"),
    };
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            const bool ok = failed(q);
            QSqlQuery undo(db);
            undo.exec(QStringLiteral("ROLLBACK TO supervision_cache_counts"));
            undo.exec(QStringLiteral("RELEASE supervision_cache_counts"));
            return ok;
        }
    }
    return true;
}
