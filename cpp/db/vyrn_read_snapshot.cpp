#include "db/vyrn_read_snapshot.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"

#include <QLoggingCategory>
#include <QSqlError>

#include <algorithm>
#include <vector>

namespace
{

Q_LOGGING_CATEGORY(lcReadSnapshot, "zulvas.db.snapshot")

// The snapshots this thread runs, by connection handle (a few at most).
struct RunningSnapshot {
    sqlite3* handle;
    VyrnReadSnapshot* snapshot;
};
thread_local std::vector<RunningSnapshot> running;

void forget(VyrnReadSnapshot* snapshot)
{
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [snapshot](const RunningSnapshot& r) { return r.snapshot == snapshot; }),
                  running.end());
}

}  // namespace

VyrnReadSnapshot::VyrnReadSnapshot(const QSqlDatabase& db) : db_(db)
{
    begin();
}

void VyrnReadSnapshot::begin()
{
    if (began_ || vyrnConnectionInTransaction(db_))
        return;
    VyrnPointRead begin(db_, "BEGIN");
    begin.next();
    began_ = begin.isPrepared() && !begin.failed();
    if (began_)
        running.push_back({vyrnSqliteHandle(db_), this});
}

void VyrnReadSnapshot::endOn(const QSqlDatabase& db)
{
    if (running.empty())
        return;
    sqlite3* const handle = vyrnSqliteHandle(db);
    for (std::size_t i = running.size(); i-- > 0;) {
        if (i < running.size() && running[i].handle == handle)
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
