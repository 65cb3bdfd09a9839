#include "db/vyrn_commit_checkpoint.h"

#include "db/vyrn_db_native.h"

#include <QtGlobal>

#include <sqlite3.h>

namespace
{

// Takes the place of the automatic checkpoint: notes how many pages the commit left in the log.
int notePagesInLog(void* pages, sqlite3*, const char*, int inLog)
{
    *static_cast<int*>(pages) = inLog;
    return SQLITE_OK;
}

}  // namespace

VyrnCheckpointHold::VyrnCheckpointHold(const QSqlDatabase& db) : handle(vyrnSqliteHandle(db))
{
    if (handle)
        sqlite3_wal_hook(handle, notePagesInLog, &pagesInLog);
}

VyrnCheckpointHold::~VyrnCheckpointHold()
{
    release();
}

bool VyrnCheckpointHold::release()
{
    if (!handle)
        return false;
    sqlite3_wal_autocheckpoint(handle, kVyrnWalAutocheckpointPages);
    handle = nullptr;
    return pagesInLog >= kVyrnWalAutocheckpointPages;
}

VyrnCheckpointAfterCommit::VyrnCheckpointAfterCommit(const QSqlDatabase& db) : handle(vyrnSqliteHandle(db)), hold(db)
{
}

VyrnCheckpointAfterCommit::~VyrnCheckpointAfterCommit()
{
    run();
}

void VyrnCheckpointAfterCommit::run()
{
    if (!handle)
        return;
    sqlite3* connection = handle;
    handle = nullptr;
    if (!hold.release())
        return;
    // As the automatic checkpoint: passive, and a checkpoint already at work elsewhere (busy) is left to it.
    const int rc = sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        qWarning("database checkpoint after commit failed: %s", sqlite3_errmsg(connection));
}
