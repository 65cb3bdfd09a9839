#include "db/vyrn_log_write_batch.h"

#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_vfs_forward.h"

#include "core/vyrn_database_storage.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

// The log file's layout: a 32-byte file header, then frames of a 24-byte header and one page each. Bytes 4-7 of a
// frame header hold the database size in pages after a commit in the commit's last frame, and zero in every other.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// At most this much is held, about thirty frames of 4 KiB pages (more than a usual commit writes): the base file
// system writes fewer than 128 KiB per call (it masks a larger count to its low 17 bits).
constexpr int kMaxHeldBytes = 124 * 1024;
constexpr int kFirstHeldCapacity = 32 * 1024;

std::atomic<long long> g_writesIssued{0};
std::atomic<long long> g_writesAsked{0};
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_layer;

enum class LastWrite : unsigned char { Other, FrameHeader, CommitFrameHeader };

// A file of the layer: the base file system's own file follows this header in the same allocation (SQLite hands the
// layer raw storage of the size it asked for; nothing here is constructed).
struct BatchFile {
    sqlite3_file header;
    sqlite3_file* base;
    BatchFile* log;         // a database file: its open write-ahead log, when the layer holds that log's writes
    BatchFile* database;    // a write-ahead log: its database file
    unsigned char* held;    // frames appended one after the other, not yet written
    sqlite3_int64 heldAt;   // their offset in the file
    sqlite3_int64 lastEnd;  // where the last write asked of the layer ended
    int heldBytes;
    int heldCapacity;
    VyrnWriteLockWaiters* waiters;  // a database file: who waits for its write lock in this process
    int deferredError;  // a write of held frames that failed where no error could be returned
    bool holds;         // a write-ahead log whose frames are held
    bool writeLocked;   // a database file whose connection holds the write lock
    LastWrite last;
};
static_assert(sizeof(BatchFile) % 8 == 0, "the base file must stay aligned");

// Every write of a database file reaches the file system here, so this is where the node learns that the database's
// volume is full and when it takes writes again. SQLite answers a write that ran out of space (short or ENOSPC) with
// SQLITE_FULL; a quota's EDQUOT comes as an I/O error with errno still set.
int baseWrite(sqlite3_file* base, const void* data, int amount, sqlite3_int64 offset)
{
    const int rc = base->pMethods->xWrite(base, data, amount, offset);
    if (rc == SQLITE_OK)
        noteDatabaseWriteAccepted();
    else if (rc == SQLITE_FULL)
        noteDatabaseWriteRefused(amount, ENOSPC);
    else if ((rc & 0xff) == SQLITE_IOERR)
        noteDatabaseWriteRefused(amount, errno);
    return rc;
}

BatchFile* batchOf(sqlite3_file* f)
{
    return reinterpret_cast<BatchFile*>(f);
}

sqlite3_file* baseOf(sqlite3_file* f)
{
    return batchOf(f)->base;
}

int writeHeld(BatchFile* b)
{
    if (b->deferredError != SQLITE_OK) {
        const int rc = b->deferredError;
        b->deferredError = SQLITE_OK;
        b->heldBytes = 0;
        return rc;
    }
    if (b->heldBytes == 0)
        return SQLITE_OK;
    const int bytes = b->heldBytes;
    b->heldBytes = 0;
    g_writesIssued.fetch_add(1, std::memory_order_relaxed);
    return baseWrite(b->base, b->held, bytes, b->heldAt);
}

int writeHeldOf(sqlite3_file* f)
{
    return writeHeld(batchOf(f));
}

// The database file's shared-memory calls are where SQLite publishes a commit to other connections (the barrier
// between the two copies of the log index header), takes and gives up its locks, and maps the index: the log's held
// frames are written before any of them.
int writeLogHeldOf(sqlite3_file* f)
{
    BatchFile* log = batchOf(f)->log;
    return log ? writeHeld(log) : SQLITE_OK;
}

// Appends to what is held; false when the memory for it is not there.
bool hold(BatchFile* b, const void* data, int amount, sqlite3_int64 offset)
{
    const int needed = b->heldBytes + amount;
    if (needed > b->heldCapacity) {
        int capacity = b->heldCapacity > 0 ? b->heldCapacity : kFirstHeldCapacity;
        while (capacity < needed)
            capacity *= 2;
        void* grown = std::realloc(b->held, size_t(capacity));
        if (!grown)
            return false;
        b->held = static_cast<unsigned char*>(grown);
        b->heldCapacity = capacity;
    }
    if (b->heldBytes == 0)
        b->heldAt = offset;
    std::memcpy(b->held + b->heldBytes, data, size_t(amount));
    b->heldBytes = needed;
    return true;
}

int logWrite(BatchFile* b, const void* data, int amount, sqlite3_int64 offset)
{
    g_writesAsked.fetch_add(1, std::memory_order_relaxed);
    const LastWrite before = offset == b->lastEnd ? b->last : LastWrite::Other;
    const bool forward = b->lastEnd < 0 || offset >= b->lastEnd;
    b->lastEnd = offset + amount;
    b->last = LastWrite::Other;

    // Held: the header of a frame appended past everything written so far, and the page of a frame that does not
    // end a commit. A header written over an earlier frame (checksums rewritten at a commit) is not held.
    bool keep = false;
    if (amount == kFrameHeaderBytes && offset >= kLogHeaderBytes && forward) {
        const unsigned char* h = static_cast<const unsigned char*>(data);
        b->last = (h[4] | h[5] | h[6] | h[7]) != 0 ? LastWrite::CommitFrameHeader : LastWrite::FrameHeader;
        keep = true;
    } else if (before == LastWrite::FrameHeader) {
        keep = true;
    }
    // Held bytes go out first when this write does not continue them or would take them past the bound.
    if (b->heldBytes > 0 && (offset != b->heldAt + b->heldBytes || b->heldBytes + amount > kMaxHeldBytes)) {
        if (const int rc = writeHeld(b); rc != SQLITE_OK) {
            b->last = LastWrite::Other;
            return rc;
        }
    }
    // A commit's last page, or a write of another kind that continues held frames, goes out with them at once.
    if (amount <= kMaxHeldBytes && (keep || b->heldBytes > 0) && hold(b, data, amount, offset))
        return keep ? SQLITE_OK : writeHeld(b);
    if (const int rc = writeHeld(b); rc != SQLITE_OK) {
        b->last = LastWrite::Other;
        return rc;
    }
    g_writesIssued.fetch_add(1, std::memory_order_relaxed);
    return baseWrite(b->base, data, amount, offset);
}

int fileClose(sqlite3_file* f)
{
    BatchFile* b = batchOf(f);
    const int held = writeHeld(b);
    if (b->database && b->database->log == b)
        b->database->log = nullptr;
    if (b->log && b->log->database == b)
        b->log->database = nullptr;
    b->database = nullptr;
    b->log = nullptr;
    sqlite3_file* base = b->base;
    const int rc = base->pMethods ? base->pMethods->xClose(base) : SQLITE_OK;
    std::free(b->held);
    b->held = nullptr;
    b->heldCapacity = 0;
    f->pMethods = nullptr;
    return held != SQLITE_OK ? held : rc;
}
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xRead(baseOf(f), buf, n, off);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    BatchFile* b = batchOf(f);
    if (b->holds)
        return logWrite(b, buf, n, off);
    return baseWrite(b->base, buf, n, off);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    batchOf(f)->last = LastWrite::Other;
    batchOf(f)->lastEnd = -1;
    return baseOf(f)->pMethods->xTruncate(baseOf(f), size);
}
int fileSync(sqlite3_file* f, int flags)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xSync(baseOf(f), flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xFileSize(baseOf(f), size);
}
int fileLock(sqlite3_file* f, int level)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xLock(baseOf(f), level);
}
int fileUnlock(sqlite3_file* f, int level)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xUnlock(baseOf(f), level);
}
int fileCheckReserved(sqlite3_file* f, int* out)
{
    return baseOf(f)->pMethods->xCheckReservedLock(baseOf(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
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
    if (const int rc = writeLogHeldOf(f); rc != SQLITE_OK)
        return rc;
    return baseOf(f)->pMethods->xShmMap(baseOf(f), region, size, extend, out);
}
// The log's write lock is the first of the shared-memory locks: its takes and releases tell the connections of this
// process waiting for it when to try again (vyrn_db_busy_wait.h).
constexpr int kWriteLockSlot = 0;
constexpr int kTakeExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
constexpr int kReleaseExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;

void noteWriteLockReleased(BatchFile* b)
{
    if (!b->writeLocked)
        return;
    b->writeLocked = false;
    vyrnWriteLockReleased(b->waiters);
}

int fileShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    if (const int rc = writeLogHeldOf(f); rc != SQLITE_OK)
        return rc;
    BatchFile* b = batchOf(f);
    sqlite3_file* base = b->base;
    if (offset != kWriteLockSlot || !b->waiters)
        return base->pMethods->xShmLock(base, offset, n, flags);
    if (flags == kTakeExclusive) {
        // Read before the attempt: a release after it moves the count the waiter compares.
        const unsigned long long before = vyrnWriteLockReleaseCount(b->waiters);
        const int rc = base->pMethods->xShmLock(base, offset, n, flags);
        if (rc == SQLITE_OK && !b->writeLocked) {
            b->writeLocked = true;
            vyrnWriteLockAttempted(b->waiters, before, true);
        } else if (rc == SQLITE_BUSY) {
            vyrnWriteLockAttempted(b->waiters, before, false);
        }
        return rc;
    }
    const int rc = base->pMethods->xShmLock(base, offset, n, flags);
    if (flags == kReleaseExclusive)
        noteWriteLockReleased(b);
    return rc;
}
void fileShmBarrier(sqlite3_file* f)
{
    // No error can be returned here: a failed write is kept for the log's next write, sync or read.
    if (BatchFile* log = batchOf(f)->log; log && log->heldBytes > 0) {
        if (const int rc = writeHeld(log); rc != SQLITE_OK)
            log->deferredError = rc;
    }
    baseOf(f)->pMethods->xShmBarrier(baseOf(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    if (const int rc = writeLogHeldOf(f); rc != SQLITE_OK)
        return rc;
    // Unmapping gives up every lock the connection still held on the index.
    const int rc = baseOf(f)->pMethods->xShmUnmap(baseOf(f), deleteFlag);
    noteWriteLockReleased(batchOf(f));
    return rc;
}
int fileFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out)
{
    if (const int rc = writeHeldOf(f); rc != SQLITE_OK)
        return rc;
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
    g_methods.fill({3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
                    fileCheckReserved, fileControl, fileSectorSize, fileCharacteristics, fileShmMap, fileShmLock,
                    fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch});
}

bool isLayerFile(const sqlite3_file* f)
{
    return f && g_methods.holds(f->pMethods);
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    BatchFile* b = batchOf(f);
    b->base = reinterpret_cast<sqlite3_file*>(b + 1);
    b->base->pMethods = nullptr;
    b->log = nullptr;
    b->database = nullptr;
    b->held = nullptr;
    b->heldAt = 0;
    b->lastEnd = -1;
    b->heldBytes = 0;
    b->heldCapacity = 0;
    b->waiters = nullptr;
    b->deferredError = SQLITE_OK;
    b->holds = false;
    b->writeLocked = false;
    b->last = LastWrite::Other;
    const int rc = g_base->xOpen(g_base, name, b->base, flags, outFlags);
    if (!b->base->pMethods) {
        f->pMethods = nullptr;
        return rc;
    }
    f->pMethods = g_methods.forBase(b->base);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name)
        b->waiters = vyrnWriteLockWaitersOf(name);
    // A log's writes are held only when its database file is one of the layer's, whose shared-memory calls then
    // write them out.
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && name) {
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (isLayerFile(database) && !batchOf(database)->log) {
            b->database = batchOf(database);
            b->database->log = b;
            b->holds = true;
        }
    }
    return rc;
}
}  // namespace

bool vyrnInstallLogWriteBatching()
{
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return;
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base || g_base->iVersion < 2 || !g_base->xCurrentTimeInt64)
            return;
        fillMethods();
        vyrnFillForwardingVfs(&g_layer, g_base, "vyrn-log-batch", int(sizeof(BatchFile)), vfsOpen);
        installed = sqlite3_vfs_register(&g_layer, 1) == SQLITE_OK;
    });
    return installed;
}

long long vyrnLogWritesIssuedForTesting()
{
    return g_writesIssued.load();
}

long long vyrnLogWritesAskedForTesting()
{
    return g_writesAsked.load();
}
