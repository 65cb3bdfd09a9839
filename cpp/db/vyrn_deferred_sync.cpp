#include "db/vyrn_deferred_sync.h"

#include "db/vyrn_db_native.h"
#include "db/vyrn_sql_forms.h"

#include <QByteArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QtGlobal>

#include <sqlite3.h>

namespace
{

constexpr int kNormal = 1;

// SQLite applies the level when the pragma is prepared, so it is prepared anew each time it runs (never kept). The
// scope puts the level back itself, so the connection stays fit for reuse; one left at another level is marked.
bool setLevel(const QSqlDatabase& db, int level)
{
    const QByteArray sql = "PRAGMA main.synchronous = " + QByteArray::number(level);
    char* message = nullptr;
    if (vyrnExecSettingPutBackLater(db, sql.constData(), &message) == SQLITE_OK) {
        vyrnNoteSynchronousLevel(db, level);
        return true;
    }
    qWarning("database synchronous setting %d not applied: %s", level, message ? message : "unknown error");
    sqlite3_free(message);
    return false;
}

}  // namespace

int vyrnSynchronousLevel(const QSqlDatabase& db)
{
    // A connection of this thread keeps its level once known; SQLite is asked only when it is not.
    if (const int known = vyrnKnownSynchronousLevel(db); known >= 0)
        return known;
    sqlite3* handle = vyrnSqliteHandle(db);
    if (!handle)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    int level = -1;
    if (sqlite3_prepare_v2(handle, "PRAGMA main.synchronous", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        level = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    if (level >= 0)
        vyrnNoteSynchronousLevel(db, level);
    return level;
}

namespace
{

// PostgreSQL's form of the same contract: synchronous_commit off for the session while the scope lives. A commit is
// visible at once and reaches the disk with the WAL writer's next flush or the next commit that waits, whichever
// comes first; the log is replayed in order, so what survives a crash is a prefix of the commits, as on SQLite. The
// scope begins outside a transaction and spans the transactions in it, so the setting is the session's, put back
// at end(); the reset before a connection is handed on clears it too.
bool setPostgresDeferred(const QSqlDatabase& db, bool deferred)
{
    QSqlQuery q(db);
    if (q.exec(deferred ? QStringLiteral("SET synchronous_commit = off") : QStringLiteral("RESET synchronous_commit")))
        return true;
    qWarning("database synchronous_commit setting not applied: %s", qUtf8Printable(q.lastError().text()));
    return false;
}

}  // namespace

VyrnDeferredSync::VyrnDeferredSync(const QSqlDatabase& db) : db_(db)
{
    if (vyrnSqlEngineOf(db_) == VyrnSqlEngine::Postgresql) {
        postgresql_ = true;
        if (!vyrnConnectionInTransaction(db_))
            deferred_ = setPostgresDeferred(db_, true);
        return;
    }
    sqlite3* handle = vyrnSqliteHandle(db_);
    if (!handle || sqlite3_get_autocommit(handle) == 0)
        return;
    previous_ = vyrnSynchronousLevel(db_);
    if (previous_ > kNormal)
        deferred_ = setLevel(db_, kNormal);
}

VyrnDeferredSync::~VyrnDeferredSync()
{
    end();
    if (deferred_)
        vyrnMarkConnectionChanged(db_);
}

void VyrnDeferredSync::end()
{
    if (!deferred_)
        return;
    if (postgresql_) {
        // A session setting applies inside a transaction too, and a failed transaction refuses every statement:
        // the scope's transactions end first, as on SQLite.
        if (vyrnConnectionInTransaction(db_)) {
            qCritical("database synchronous_commit setting not restored: a transaction is still open");
            return;
        }
        deferred_ = !setPostgresDeferred(db_, false);
        return;
    }
    sqlite3* handle = vyrnSqliteHandle(db_);
    if (!handle) {
        deferred_ = false;
        return;
    }
    if (sqlite3_get_autocommit(handle) == 0) {
        // Left at NORMAL, every later commit of the connection would skip the disk: said loudly, and tried again
        // when the scope goes.
        qCritical("database synchronous setting not restored: a transaction is still open");
        return;
    }
    deferred_ = false;
    if (!setLevel(db_, previous_))
        vyrnMarkConnectionChanged(db_);
}
