// The hashed copy every archive and capture copy goes through, and the archive's busy retry for database writes.
// The copy reads its source once, hashing each block as it writes it into a save file beside the destination,
// forces the data to disk every 16 MiB, commits, and reads the committed copy back to prove it by its SHA-256.
// It touches only the two paths it is given (and the save file's temporary beside the destination).
#pragma once

#include <QString>

#include <functional>

// The pacing callback of a copy: may `bytes` more be copied now? False stops the copy with the text left in err.
using ArchiveCopyPacer = std::function<bool(qint64 bytes, QString* err)>;

// Lower-case hex SHA-256 of a file, read 1 MiB at a time; empty with "archive_source_open_failed:<path>" or
// "archive_source_read_failed:%1". err must not be null.
QString archiveFileSha256Hex(const QString& path, QString* err);

// Copies source to destination. expectedSha256 (may be empty) is compared as exact text with the lower-case hash
// of what was read; a difference drops the copy uncommitted ("archive_source_hash_mismatch"). Every failure
// before the commit leaves the destination as it was and no temporary file; a committed copy whose hash differs
// ("archive_hash_mismatch") or cannot be read back is left in place for the caller to remove. sourceSha256Out and
// err must not be null, destinationSha256Out may be; pacer must not be null but may hold no target. *committed
// (when given) says whether the copy replaced the destination, also when it then failed its verification. A write
// that failed for want of room on the destination's volume (by its error number or the room left) fails with
// "archive_storage_space_insufficient:" before the failed step's own text.
bool copyArchiveFileWithHash(const QString& sourcePath, const QString& destinationPath, const QString& expectedSha256,
                             QString* sourceSha256Out, QString* destinationSha256Out, const ArchiveCopyPacer* pacer,
                             QString* err, bool* committed = nullptr);

// Runs op until it succeeds, fails with an error that is not a locked or busy database, or 120 runs are used up
// (sleeping 100, 150, ... 1000 ms, then 1000 ms between runs). The final text is op's, else "<label>:database is
// locked" after the last run, or the label itself for another failure without a text. err may be null.
bool retryArchiveWriteOnBusy(const QString& label, const std::function<bool(QString* err)>& op, QString* err);

// Whether an error text says the database was locked or busy (any letter case).
bool archiveBusyError(const QString& text);

// Tests, process-wide: the platform calls of the copy and the busy retry. An empty member uses the real call.
struct ArchiveCopyPlatform {
    std::function<int(int fd)> sync;      // 0, or an errno value; real: fdatasync
    std::function<void(int ms)> sleepMs;  // real: QThread::msleep
    // Called before each block is written with the bytes already written; a non-empty answer fails that write as
    // a short write with this text.
    std::function<QString(qint64 written)> writeFault;
    // Replaces the verification read of the committed copy (same contract as archiveFileSha256Hex).
    std::function<QString(const QString& path, QString* err)> verifyHash;
};
void setArchiveCopyPlatformForTesting(const ArchiveCopyPlatform& platform);
