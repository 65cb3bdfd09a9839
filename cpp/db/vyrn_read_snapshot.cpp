#include "db/vyrn_read_snapshot.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <vector>

namespace
{

Q_LOGGING_CATEGORY(lcReadSnapshot, "zulvas.db.snapshot")

// The snapshots this thread runs, by the connection's driver (one per connection; a few at most).
struct RunningSnapshot {
    const void* connection;
    VyrnReadSnapshot* snapshot;
};
thread_local std::vector<RunningSnapshot> running;

const void* connectionKey(const QSqlDatabase& db)
{
    return db.isValid() ? static_cast<const void*>(db.driver()) : nullptr;
}

bool runsOn(const void* connection)
{
    return std::any_of(running.begin(), running.end(),
                       [connection](const RunningSnapshot& r) { return r.connection == connection; });
}

void forget(VyrnReadSnapshot* snapshot)
{
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [snapshot](const RunningSnapshot& r) { return r.snapshot == snapshot; }),
                  running.end());
}

// PostgreSQL: a read-only transaction whose statements all see the state of its first one. The text goes as a
// simple query (one round trip, nothing prepared): the driver refuses to prepare a transaction statement.
QString postgresqlBegin()
{
    return QStringLiteral("BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

bool beginPostgresql(const QSqlDatabase& db)
{
    QSqlQuery begin(db);
    if (begin.exec(postgresqlBegin()))
        return true;
    qCWarning(lcReadSnapshot) << "read snapshot not begun:" << sqliteErrorText(begin.lastError());
    return false;
}

// True when the transaction committed. A failed transaction's COMMIT rolls it back without an error: it is told by
// libpq's state beforehand.
bool endPostgresql(const QSqlDatabase& db)
{
    const VyrnPostgresTransaction state = vyrnPostgresTransactionState(db);
    QSqlQuery commit(db);
    if (commit.exec(QStringLiteral("COMMIT")))
        return state == VyrnPostgresTransaction::Open || state == VyrnPostgresTransaction::Unknown;
    QSqlQuery rollback(db);
    if (rollback.exec(QStringLiteral("ROLLBACK")))
        return false;
    qCWarning(lcReadSnapshot) << "read snapshot end failed:" << sqliteErrorText(commit.lastError());
    return false;
}

}  // namespace

VyrnReadSnapshot::VyrnReadSnapshot(const QSqlDatabase& db) : db_(db)
{
    begin();
}

VyrnReadSnapshot::VyrnReadSnapshot(VyrnDb& db)
{
    carriesReset_ = db.beginWithPendingReset(postgresqlBegin());
    db_ = db.database();
    if (!carriesReset_) {
        begin();
        return;
    }
    began_ = true;
    running.push_back({connectionKey(db_), this});
}

void VyrnReadSnapshot::begin()
{
    if (began_)
        return;
    if (vyrnSqlEngineOf(db_) == VyrnSqlEngine::Postgresql) {
        // A snapshot of this thread already runs on the connection: it holds. Asked first, since libpq cannot
        // tell the transaction while an earlier read's rows are still unfetched, and asking the server costs a
        // round trip.
        if (runsOn(connectionKey(db_)) || vyrnConnectionInTransaction(db_))
            return;
        began_ = beginPostgresql(db_);
    } else {
        if (vyrnConnectionInTransaction(db_))
            return;
        VyrnPointRead begin(db_, "BEGIN");
        begin.next();
        began_ = begin.isPrepared() && !begin.failed();
    }
    if (began_)
        running.push_back({connectionKey(db_), this});
}

void VyrnReadSnapshot::endOn(const QSqlDatabase& db)
{
    if (running.empty())
        return;
    const void* connection = connectionKey(db);
    for (std::size_t i = running.size(); i-- > 0;) {
        if (i < running.size() && running[i].connection == connection)
            running[i].snapshot->end();
    }
}

VyrnReadSnapshot::~VyrnReadSnapshot()
{
    end();
}

void VyrnReadSnapshot::end()
{
    if (!began_)
        return;
    began_ = false;
    forget(this);
    if (vyrnSqlEngineOf(db_) == VyrnSqlEngine::Postgresql) {
        // A reset that went with the BEGIN is undone when the transaction is: then it is sent again, before the
        // connection serves anything else.
        if (!endPostgresql(db_) && carriesReset_ && !vyrnResetPostgresSession(db_))
            qCWarning(lcReadSnapshot) << "connection reset after a read snapshot that did not commit failed";
        carriesReset_ = false;
        return;
    }
    {
        VyrnPointRead commit(db_, "COMMIT");
        commit.next();
        if (commit.isPrepared() && !commit.failed())
            return;
    }
    VyrnStatement rollback(db_, QStringLiteral("ROLLBACK"));
    if (!rollback.isPrepared() || !rollback->exec())
        qCWarning(lcReadSnapshot) << "read snapshot end failed:" << sqliteErrorText(rollback->lastError());
}
