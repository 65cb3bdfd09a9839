/*
 * Issues the savepoint statements and records, per connection name, which savepoint had to open a
 * PostgreSQL transaction first. Taking a savepoint writes that record; releasing or rolling back
 * the same name consumes it and ends the transaction. Savepoints nested under other names do not
 * match the record and leave the transaction alone.
 */
#include "db/vyrn_savepoint.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_sql_forms.h"

#include <QSqlQuery>

#include <map>

namespace {

// By connection name: the savepoint that began the connection's transaction on PostgreSQL. Connections never cross
// threads, so the calling thread's own record is the connection's.
std::map<QString, QString>& outerSavepoints()
{
    thread_local std::map<QString, QString> names;
    return names;
}

bool run(const QSqlDatabase& db, const QString& sql, QSqlError* error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = q.lastError();
    return false;
}

// Ends the transaction when `name` began it: the commit after a release, a rollback otherwise.
bool endIfOuter(const QSqlDatabase& db, const QString& name, bool commit, QSqlError* error)
{
    auto& outer = outerSavepoints();
    const auto it = outer.find(db.connectionName());
    if (it == outer.end() || it->second != name)
        return true;
    outer.erase(it);
    return run(db, commit ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"), error);
}

bool savepointBeginning(const QSqlDatabase& db, const QString& name, bool write, QSqlError* error)
{
    // The transaction check keeps a nested savepoint from sending a second BEGIN and from
    // overwriting the outer savepoint's record.
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql && !vyrnConnectionInTransaction(db)) {
        QSqlDatabase conn = db;
        if (write ? !vyrnExecWriteBegin(conn, error) : !run(db, QStringLiteral("BEGIN"), error))
            return false;
        outerSavepoints()[db.connectionName()] = name;
    }
    if (run(db, QStringLiteral("SAVEPOINT ") + name, error))
        return true;
    // Ends the transaction begun just above, if there was one; the null keeps the SAVEPOINT error
    // in *error.
    endIfOuter(db, name, false, nullptr);
    return false;
}

}  // namespace

bool vyrnSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error)
{
    return savepointBeginning(db, name, false, error);
}

bool vyrnWriteSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error)
{
    return savepointBeginning(db, name, true, error);
}

bool vyrnReleaseSavepoint(const QSqlDatabase& db, const QString& name, QSqlError* error)
{
    // When RELEASE fails, the record stays, so vyrnRollbackToSavepoint can still end the
    // transaction.
    if (!run(db, QStringLiteral("RELEASE ") + name, error))
        return false;
    return endIfOuter(db, name, true, error);
}

void vyrnRollbackToSavepoint(const QSqlDatabase& db, const QString& name)
{
    run(db, QStringLiteral("ROLLBACK TO ") + name, nullptr);
    // ROLLBACK TO undoes the work but keeps the savepoint itself, so it has to be released as
    // well.
    run(db, QStringLiteral("RELEASE ") + name, nullptr);
    endIfOuter(db, name, false, nullptr);
}
