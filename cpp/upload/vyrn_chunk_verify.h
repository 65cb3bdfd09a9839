// Checks one stored chunk of a task file before its acknowledgement sets the chunk's bit: its index, its length
// and, under "chunk-merkle-v1", its SHA-256 against the declared hash and the manifest leaf. The check that reads
// and hashes the file runs outside any lock or transaction; the half that records the verification in
// task_file_chunk_hash runs later inside the acknowledgement's write transaction and repeats the leaf comparison.
// Writes only task_file_chunk_hash; reads task_file.
#pragma once

#include <QString>
#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

// What checkChunkHash found, handed unchanged to verifyChunkAgainstManifest.
struct ChunkHashCheck {
    bool recordLeaf = false;  // "chunk-merkle-v1": the chunk is recorded against the manifest
    qint64 length = 0;        // the chunk's expected length, which the stored file has
    QString sha256;           // "chunk-merkle-v1": the computed (and declared) hash in lower-case hex; else empty
};

// declaredLength < 0 and an empty declaredSha256 mean the acknowledgement carried none. The record is reset first,
// so a failed check never leaves a usable record. Reads the chunk file once, in 1 MiB blocks. A passing check has
// also waited until the chunk's bytes and its directory entry are on the disk ("chunk_sync_failed" when they
// cannot be), since the acknowledgement that follows tells the client it may drop its copy.
bool checkChunkHash(const QSqlDatabase& db, qint64 filePk, int chunkIdx, qint64 declaredLength,
                    const QString& declaredSha256, const QString& chunkPath, ChunkHashCheck* check, QString* err);

// Records the verification in the leaf (or the verified leaf itself when no batch declared it yet). Meant for the
// acknowledgement's write transaction under uploadManifestMutex(); a repeated acknowledgement writes
// nothing. The caller rolls back on false.
bool verifyChunkAgainstManifest(const QSqlDatabase& db, qint64 filePk, int chunkIdx, const ChunkHashCheck& check,
                                QString* err);

// *verified is set false first; true only for a "chunk-merkle-v1" file whose leaf of that index is verified.
// Returns false when the file row is missing ("not_found") or the query failed.
bool isChunkVerified(const QSqlDatabase& db, qint64 filePk, int chunkIdx, bool* verified, QString* err);

// Lower-case hex SHA-256 of the file's content; empty with "chunk_not_found" (cannot open) or "chunk_read_failed".
QString readChunkFile(const QString& path, QString* err);
