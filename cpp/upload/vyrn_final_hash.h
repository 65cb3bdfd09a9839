// The whole-file check of an assembled final file before it is scanned and encrypted: its size against the file
// row, its SHA-256, and for "chunk-merkle-v1" the Merkle root recomputed over the final file's own chunk
// boundaries against both committed roots. Reads in blocks of at most 1 MiB; a large "chunk-merkle-v1" file is
// read by two threads at once (leaf digests, whole-file digest). Writes nothing.
#pragma once

#include <QString>
#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

// Both outputs are emptied first. On success *sha256 holds 64 lower-case hex digits and *merkleRoot the
// recomputed root ("chunk-merkle-v1") or stays empty ("whole-sha256-v0").
bool verifyFinalFileHash(const QSqlDatabase& db, qint64 filePk, const QString& finalPath, QString* sha256,
                         QString* merkleRoot, QString* err);
