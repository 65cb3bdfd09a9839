// Whether the database's own volume takes writes, as the writes to it find it. The database's file layer reports
// every write the file system refused for want of space and the first one that goes through again; the error reply
// turns a failed operation of a thread that met such a refusal into the storage refusal of the "database" volume,
// the liveness routes tell that the node cannot write, and the finalize worker is woken when writes go through
// again. Memory only: nothing here reads the database or a file, so a probe answers whatever the disk does.
#pragma once

#include "core/vyrn_storage_error.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// The folder that holds the database file, measured when a write is refused (the last one named wins).
void setDatabaseStorageRoot(const QString& dir);

// The file layer's reports. A write refused with ENOSPC or EDQUOT (SQLite's SQLITE_FULL, or an I/O error with
// either) blocks the node's writes and marks the calling thread; the first write that goes through afterwards ends
// the block, logs it and wakes the finalize worker. Cheap when nothing is blocked: the file layer calls
// noteDatabaseWriteAccepted after every write.
void noteDatabaseWriteRefused(qint64 bytes, int osErrorNumber);
void noteDatabaseWriteAccepted();

struct DatabaseWriteBlock {
    qint64 sinceEpochSeconds = 0;
    qint64 requiredBytes = 0;  // the refused write's size
    qint64 availableBytes = 0; // free bytes of the database's folder when it was refused
};
// Set while the database's volume refuses writes.
std::optional<DatabaseWriteBlock> databaseWriteBlock();

// The free space of the database's folder below which its volume counts as unable to take writes, before any write
// meets the refusal: SQLite needs room for its journal and a page or two for even a small commit.
constexpr qint64 kDatabaseFreeFloorBytes = 1024 * 1024;
// The block the liveness routes report: the one a refused write started, or else, when the database's folder (as
// measured now with statvfs, without touching the database) has less than the floor free, one that starts now and
// requires the floor. Nothing when the folder is unknown or cannot be measured.
std::optional<DatabaseWriteBlock> databaseLivenessBlock();
// Tests: the floor databaseLivenessBlock measures against; 0 or less restores kDatabaseFreeFloorBytes.
void setDatabaseFreeFloorForTesting(qint64 bytes);

// Called (on the writing thread, inside its write: it must only queue work) when a block ends, beside the finalize
// wake-up: the storage recovery thread takes its pass then, instead of at its next minute, so that the volumes leave
// their recovery as soon as they can. Empty clears it; replacing or clearing waits for a call that is running it.
void setDatabaseWritesResumedHandler(std::function<void()> handler);

// The storage refusal for an operation that failed with errorText, when that failure was the database's volume
// refusing a write: the text carries SQLite's "database or disk is full" (any status of 400 or above), or, at 500
// or above, this thread met a refused database write since its last write that went through. Code "storage_metadata_unavailable", volume
// role "database", retryable. Taking it clears the thread's mark.
std::optional<StorageError> takeDatabaseStorageRefusal(const QString& errorText, int status);

// Tests: forget the block and the calling thread's mark, as if the last write had gone through without a wake.
void resetDatabaseWriteStateForTesting();
