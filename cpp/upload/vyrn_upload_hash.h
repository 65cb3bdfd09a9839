// Hashing of uploaded files: the "chunk-merkle-v1" chunk layout, leaf and root hashing, and the SHA-256 text
// forms (hex tests, Base58 display form, normalisation). Pure functions: no database, no file system.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// One leaf of a chunk manifest.
struct UploadMerkleChunk {
    qint64 index = 0;
    qint64 length = 0;
    QByteArray sha256;  // raw digest, exactly 32 bytes
};

// Number of chunks of a file: 0 for an empty file, else the size divided by the chunk size rounded up. Computed
// without the (size + chunk - 1) sum so that sizes near the 64-bit limit do not overflow. -1 for a negative size
// or a chunk size below 1.
qint64 uploadChunkCount(qint64 fileSize, qint64 chunkSize);
// Expected length of chunk `index` (0 when the index is outside the layout).
qint64 uploadChunkLength(qint64 fileSize, qint64 chunkSize, qint64 index);

// The value's 64-bit two's-complement pattern, most significant byte first.
QByteArray bigEndianU64Bytes(qint64 value);

// SHA-256(0x00 || index || length || digest); empty with "bad_upload_merkle_leaf" for a negative index or length or
// a digest that is not 32 bytes.
QByteArray uploadMerkleLeafHash(const UploadMerkleChunk& chunk, QString* err = nullptr);

// The domain-separated root of the file's chunk manifest as 64 lower-case hex digits; empty on error with
// "bad_upload_merkle_layout", "bad_upload_merkle_chunk_count", "bad_upload_merkle_chunk_layout" or
// "bad_upload_merkle_leaf". The chunks must be in index order; nothing is re-ordered.
QString uploadMerkleRoot(qint64 fileSize, qint64 chunkSize, const QList<UploadMerkleChunk>& chunks,
                         QString* err = nullptr);

// Trimmed text of exactly 64 hex digits, either letter case.
bool isSha256Hex(const QString& text);
// Untrimmed text of exactly 64 lower-case hex digits.
bool isLowerSha256Hex(const QString& text);
// Bitcoin Base58 of the 32 bytes (leading zero bytes as '1'); empty when the input fails isSha256Hex.
QString base58FromSha256Hex(const QString& hex);
// 64 lower-case hex digits from hex (either case) or from the Base58 form; empty when neither gives 32 bytes.
QString normalizeSha256Hex(const QString& text);

// The indexes of the chunks not yet received, ascending: chunk i is received when byte i/8 of the bitmap exists
// and its bit i%8 (least significant first) is set. No cap; a chunk count of 0 or less gives [].
QJsonArray missingChunkIndexes(const QByteArray& bitmap, qint64 chunkCount);
