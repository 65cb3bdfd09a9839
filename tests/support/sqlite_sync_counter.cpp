/*
 * Registers a forwarding SQLite VFS over the default one and takes its place as the default, so
 * files opened later pass through it. An open file is a small header with the base file system's
 * own file behind it; calls unwrap the header and go on to the base, while writes and syncs also
 * update the tallies. The per-log tallies share one map under one mutex, keyed by path. The sync
 * counters are never reset, so a test compares values taken before and after its work.
 */
#include "support/sqlite_sync_counter.h"

#include "db/vyrn_vfs_forward.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zulvas_test
{
namespace
{

std::atomic<long> g_syncs{0};
thread_local long t_syncs = 0;
std::atomic<long> g_databaseSyncs{0};
thread_local long t_databaseSyncs = 0;
sqlite3_vfs* g_base = nullptr;
// SQLite links the registered object itself into its list, so it needs static storage.
sqlite3_vfs g_counting;

// The writes to each write-ahead log (by path) and how many of them a finished sync covers: a sync through any handle
// on a file takes to the disk what was written to the file before it began, whichever handle wrote it.
struct LogState {
    long written = 0;
    long synced = 0;
};
std::mutex g_logsMutex;
std::map<std::string, LogState> g_logs;

// A file of the layer: the base file system's own file follows this header in the same allocation.
struct CountedFile {
    // Must stay the first member: SQLite passes a pointer to it, which is cast back to the whole
    // CountedFile.
    sqlite3_file header;
    sqlite3_file* base;
    const char* logPath;  // a write-ahead log's name (valid while the file is open); null for other files
    bool database;        // a main database file
};

sqlite3_file* baseOf(sqlite3_file* f)
{
    return reinterpret_cast<CountedFile*>(f)->base;
}

void noteLogWrite(sqlite3_file* f)
{
    const CountedFile* counted = reinterpret_cast<CountedFile*>(f);
    if (!counted->logPath)
        return;
    std::lock_guard<std::mutex> lock(g_logsMutex);
    ++g_logs[counted->logPath].written;
}

// The writes a sync starting now will cover; -1 for a file that is not a log.
long logWritesBeforeSync(sqlite3_file* f)
{
    const CountedFile* counted = reinterpret_cast<CountedFile*>(f);
    if (!counted->logPath)
        return -1;
    std::lock_guard<std::mutex> lock(g_logsMutex);
    return g_logs[counted->logPath].written;
}

void noteLogSynced(sqlite3_file* f, long covered)
{
    const CountedFile* counted = reinterpret_cast<CountedFile*>(f);
    if (!counted->logPath || covered < 0)
        return;
    std::lock_guard<std::mutex> lock(g_logsMutex);
    LogState& state = g_logs[counted->logPath];
    // Syncs may overlap. If one began at 3 writes and another at 5, and the later one finishes
    // first, the earlier must not pull synced back from 5 to 3.
    if (covered > state.synced)
        state.synced = covered;
}

int fileClose(sqlite3_file* f)
{
    sqlite3_file* base = baseOf(f);
    const int rc = base->pMethods ? base->pMethods->xClose(base) : SQLITE_OK;
    // Null methods tell SQLite the file is closed. The log's tally stays in the map, so writes
    // left unsynced still count after the handle is gone.
    f->pMethods = nullptr;
    return rc;
}
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off)
{
    return baseOf(f)->pMethods->xRead(baseOf(f), buf, n, off);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    // Counted once written: a sync that began before cannot cover it.
    const int rc = baseOf(f)->pMethods->xWrite(baseOf(f), buf, n, off);
    // The result is not looked at, so a failed write also leaves the log unsynced until a later
    // sync succeeds.
    noteLogWrite(f);
    return rc;
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    return baseOf(f)->pMethods->xTruncate(baseOf(f), size);
}
int fileSync(sqlite3_file* f, int flags)
{
    g_syncs.fetch_add(1);
    ++t_syncs;
    if (reinterpret_cast<CountedFile*>(f)->database) {
        g_databaseSyncs.fetch_add(1);
        ++t_databaseSyncs;
    }
    // Read before xSync: with 4 writes now and a fifth landing during the sync, only 4 become
    // covered and the log still counts as unsynced.
    const long covered = logWritesBeforeSync(f);
    const int rc = baseOf(f)->pMethods->xSync(baseOf(f), flags);
    if (rc == SQLITE_OK)
        noteLogSynced(f, covered);
    return rc;
}
int fileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return baseOf(f)->pMethods->xFileSize(baseOf(f), size);
}
int fileLock(sqlite3_file* f, int level)
{
    return baseOf(f)->pMethods->xLock(baseOf(f), level);
}
int fileUnlock(sqlite3_file* f, int level)
{
    return baseOf(f)->pMethods->xUnlock(baseOf(f), level);
}
int fileCheckReserved(sqlite3_file* f, int* out)
{
    return baseOf(f)->pMethods->xCheckReservedLock(baseOf(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg)
{
    return baseOf(f)->pMethods->xFileControl(baseOf(f), op, arg);
}
int fileSectorSize(sqlite3_file* f)
{
    return baseOf(f)->pMethods->xSectorSize(baseOf(f));
}
int fileCharacteristics(sqlite3_file* f)
{
    return baseOf(f)->pMethods->xDeviceCharacteristics(baseOf(f));
}
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return baseOf(f)->pMethods->xShmMap(baseOf(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return baseOf(f)->pMethods->xShmLock(baseOf(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f)
{
    baseOf(f)->pMethods->xShmBarrier(baseOf(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    return baseOf(f)->pMethods->xShmUnmap(baseOf(f), deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out)
{
    return baseOf(f)->pMethods->xFetch(baseOf(f), off, n, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p)
{
    return baseOf(f)->pMethods->xUnfetch(baseOf(f), off, p);
}

// Every method of the layer's files; each file gets the table of its base file's version.
VyrnLayerIoMethods g_methods;

void fillMethods()
{
    // Positional, in the order of sqlite3_io_methods; 3 is the table version that includes xFetch
    // and xUnfetch.
    g_methods.fill({3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
                    fileCheckReserved, fileControl, fileSectorSize, fileCharacteristics, fileShmMap, fileShmLock,
                    fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch});
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    CountedFile* counted = reinterpret_cast<CountedFile*>(f);
    counted->base = reinterpret_cast<sqlite3_file*>(counted + 1);
    counted->base->pMethods = nullptr;
    counted->logPath = (flags & SQLITE_OPEN_WAL) != 0 && name ? name : nullptr;
    counted->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = g_base->xOpen(g_base, name, counted->base, flags, outFlags);
    // Follows the base even when the open failed: SQLite calls xClose whenever methods are set,
    // and the base must then get its close.
    f->pMethods = counted->base->pMethods ? g_methods.forBase(counted->base) : nullptr;
    return rc;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    {
        // A log made again at the same path starts from zero. Names without a tally are ignored,
        // and the lock is released before the disk work.
        std::lock_guard<std::mutex> lock(g_logsMutex);
        g_logs.erase(name);
    }
    return g_base->xDelete(g_base, name, syncDir);
}

}  // namespace

bool installSqliteSyncCounter()
{
    static std::once_flag once;
    static bool installed = false;
    // An early return still uses up the flag, so a failed install is final and later calls return
    // false again.
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return;
        // Looked up before registering; afterwards the default would be this layer, and it would
        // forward to itself.
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base || g_base->iVersion < 2)
            return;
        fillMethods();
        vyrnFillForwardingVfs(&g_counting, g_base, "zulvas-sync-counter", int(sizeof(CountedFile)), vfsOpen);
        g_counting.xDelete = vfsDelete;
        installed = sqlite3_vfs_register(&g_counting, 1) == SQLITE_OK;
    });
    return installed;
}

long sqliteSyncCount()
{
    return g_syncs.load();
}

long sqliteSyncCountOnThisThread()
{
    return t_syncs;
}

long sqliteDatabaseFileSyncCount()
{
    return g_databaseSyncs.load();
}

long sqliteDatabaseFileSyncCountOnThisThread()
{
    return t_databaseSyncs;
}

long sqliteUnsyncedLogs()
{
    std::lock_guard<std::mutex> lock(g_logsMutex);
    long count = 0;
    // Counts logs, not writes: one with 5 written and 2 synced adds one, the same as one with a
    // single unsynced write.
    for (const auto& log : g_logs)
        count += log.second.written > log.second.synced ? 1 : 0;
    return count;
}

}  // namespace zulvas_test
