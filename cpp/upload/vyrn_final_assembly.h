// Assembly of a task file's final file from its numbered chunk files (the storage layout's chunk paths): a copy
// for a one-chunk file, a copy-on-write clone of every chunk (FICLONERANGE) where the data root supports it, and
// a streamed concatenation otherwise. Runs on the caller's thread and keeps no state; touches only the file's
// chunk files (read) and its final file.
#pragma once

#include <QString>
#include <QtGlobal>

struct VyrnConfig;

// Concatenates chunks 0..chunkCount-1 into finalPath through a save file (removed first; a failure leaves no
// final file). Each chunk must have its expected length (chunkSize, the last one the rest of fileSize; a negative
// expected length skips the check). Errors: "merge_open_final_failed:%1", "merge_commit_final_failed:%1",
// "merge_write_final_failed:%1" (final path), "merge_open_chunk_failed:%1", "merge_chunk_size_mismatch:%1",
// "merge_read_chunk_failed:%1" (chunk path). err must be given; it is not cleared on success. durable syncs the
// final file before its rename.
bool mergeChunksIntoFinal(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                          const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                          int chunkCount, const QString& finalPath, QString* err, bool durable = true);

// Clones every chunk into its place of a final file opened with O_TRUNC, checking each call, then checks the
// size. Any clone failure (the file system cannot share extents, or a chunk size that is not a multiple of its
// block size) is "reflink_failed"; a final of another size is "reflink_result_size_mismatch". A failure may leave
// a partial final file, which the caller removes before it merges. No external program is run, so
// "finalize_reflink_timeout" never comes from here.
bool reflinkChunksIntoFinal(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                            const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                            int chunkCount, const QString& finalPath, QString* err);

// How assembleFinalFile made the final file.
struct FinalAssembly {
    QString method;        // "copy", "reflink" or "merge"
    QString reflinkError;  // why the clone was not used, when the merge ran
    int writeErrno = 0;    // the errno of the failed write of the final file (ENOSPC for a full disk); 0 otherwise
};

// The assembly step of finalize: one chunk is copied; more are cloned, and when that fails the final file is
// removed and the chunks merged. The error is the copy's, else the merge's, else the clone's; a failed write of the
// final file also leaves its errno in result->writeErrno.
bool assembleFinalFile(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                       int chunkCount, const QString& finalPath, bool durable, FinalAssembly* result, QString* err);
