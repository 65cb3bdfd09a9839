#include "core/vyrn_database_storage.h"

#include "core/vyrn_finalize_wake.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cerrno>

#include <sys/statvfs.h>

namespace {

QMutex g_mutex;
QString g_root;                            // guarded by g_mutex
std::optional<DatabaseWriteBlock> g_block; // guarded by g_mutex
// Mirrors g_block being set: the accepted-write path reads it without the lock.
std::atomic<bool> g_blocked{false};
// A nearly full volume can take some writes (into pages a file already has) and refuse others, so the block may
// start and end many times a minute: its start is logged at most once a minute, and its end only after a logged
// start. Guarded by g_mutex.
qint64 g_lastLoggedStart = 0;
bool g_startLogged = false;
constexpr qint64 kLogEverySeconds = 60;

QMutex g_resumedMutex;
std::function<void()> g_resumedHandler; // guarded by g_resumedMutex

// This thread met a refused database write and has not written since.
thread_local bool t_refused = false;

std::atomic<qint64> g_freeFloor{kDatabaseFreeFloorBytes};

// -1 when the folder is unknown or cannot be measured.
qint64 measuredFreeBytesOf(const QString& dir)
{
    if (dir.isEmpty())
        return -1;
    struct statvfs s {};
    if (::statvfs(dir.toLocal8Bit().constData(), &s) != 0)
        return -1;
    return qint64(s.f_bavail) * qint64(s.f_frsize);
}

qint64 freeBytesOf(const QString& dir)
{
    return qMax<qint64>(measuredFreeBytesOf(dir), 0);
}

}  // namespace

void setDatabaseStorageRoot(const QString& dir)
{
    QMutexLocker lock(&g_mutex);
    if (g_root != dir)
        g_root = dir;
}

void noteDatabaseWriteRefused(qint64 bytes, int osErrorNumber)
{
    if (osErrorNumber != ENOSPC && osErrorNumber != EDQUOT)
        return;
    t_refused = true;
    QMutexLocker lock(&g_mutex);
    const qint64 available = freeBytesOf(g_root);
    if (g_block) {
        g_block->requiredBytes = qMax<qint64>(bytes, 0);
        g_block->availableBytes = available;
        return;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    g_block = DatabaseWriteBlock{now, qMax<qint64>(bytes, 0), available};
    g_blocked.store(true, std::memory_order_release);
    g_startLogged = now - g_lastLoggedStart >= kLogEverySeconds;
    if (!g_startLogged)
        return;
    g_lastLoggedStart = now;
    qWarning("database volume refuses writes: no space left in %s (%lld bytes free); the node answers writes with "
             "storage_metadata_unavailable until a write goes through",
             qUtf8Printable(g_root), static_cast<long long>(available));
}

void noteDatabaseWriteAccepted()
{
    t_refused = false;
    if (!g_blocked.load(std::memory_order_acquire))
        return;
    qint64 since = 0;
    bool logged = false;
    {
        QMutexLocker lock(&g_mutex);
        if (!g_block)
            return;
        since = g_block->sinceEpochSeconds;
        logged = g_startLogged;
        g_block.reset();
        g_blocked.store(false, std::memory_order_release);
    }
    if (logged)
        qInfo("database volume takes writes again after %lld s",
              static_cast<long long>(QDateTime::currentSecsSinceEpoch() - since));
    // Work that failed while the volume was full goes on now, not at the worker's next timer.
    requestFinalizeWake();
    QMutexLocker lock(&g_resumedMutex);
    if (g_resumedHandler)
        g_resumedHandler();
}

void setDatabaseWritesResumedHandler(std::function<void()> handler)
{
    QMutexLocker lock(&g_resumedMutex);
    g_resumedHandler = std::move(handler);
}

std::optional<DatabaseWriteBlock> databaseWriteBlock()
{
    if (!g_blocked.load(std::memory_order_acquire))
        return std::nullopt;
    QMutexLocker lock(&g_mutex);
    return g_block;
}

std::optional<DatabaseWriteBlock> databaseLivenessBlock()
{
    if (std::optional<DatabaseWriteBlock> block = databaseWriteBlock())
        return block;
    QString root;
    {
        QMutexLocker lock(&g_mutex);
        root = g_root;
    }
    const qint64 floor = g_freeFloor.load(std::memory_order_relaxed);
    const qint64 available = measuredFreeBytesOf(root);
    if (available < 0 || available >= floor)
        return std::nullopt;
    return DatabaseWriteBlock{QDateTime::currentSecsSinceEpoch(), floor, available};
}

void setDatabaseFreeFloorForTesting(qint64 bytes)
{
    g_freeFloor.store(bytes > 0 ? bytes : kDatabaseFreeFloorBytes, std::memory_order_relaxed);
}

std::optional<StorageError> takeDatabaseStorageRefusal(const QString& errorText, int status)
{
    if (status < 400 || status == 507 || isStorageErrorCode(errorText))
        return std::nullopt;
    // SQLite's own text names the cause, whatever status the operation chose for a failed step; the thread's mark
    // alone only says that some write of it was refused, so it stands only for a failure the operation did not
    // decide itself (500 or above).
    const bool sqliteFull = errorText.contains(QLatin1String("database or disk is full"), Qt::CaseInsensitive);
    if (!sqliteFull && (status < 500 || !t_refused))
        return std::nullopt;
    t_refused = false;
    qint64 required = 0;
    qint64 available = 0;
    if (const std::optional<DatabaseWriteBlock> block = databaseWriteBlock()) {
        required = block->requiredBytes;
        available = block->availableBytes;
    }
    StorageError error;
    error.code = QStringLiteral("storage_metadata_unavailable");
    error.message = storageErrorUserMessage(error.code);
    error.volumeRole = QStringLiteral("database");
    error.requiredBytes = required;
    error.availableBytes = available;
    error.retryable = true;
    error.retryAfterSeconds = 0;
    return error;
}

void resetDatabaseWriteStateForTesting()
{
    t_refused = false;
    QMutexLocker lock(&g_mutex);
    g_block.reset();
    g_blocked.store(false, std::memory_order_release);
    g_lastLoggedStart = 0;
    g_startLogged = false;
    g_freeFloor.store(kDatabaseFreeFloorBytes, std::memory_order_relaxed);
}
