// The persistent forms of a task file's encryption metadata outside the database: its JSON object (the sidecar
// beside the cipher file, and the envelope a peer node receives) and the sidecar file itself. The sidecar bridges
// the gap between a complete cipher file and its `task_file_crypto` row: a cipher file without one is never
// trusted.
#pragma once

#include "crypto/vyrn_crypto_file_meta.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Every sidecar key, with `version` 1, the byte fields as standard Base64 and the envelope as an object.
QJsonObject cryptoFileMetaToJson(const VyrnCryptoFileMeta& meta);
// Turns *json, the object cryptoFileMetaToJson made of `before` (members added after it stay), into the object of
// `after` by setting only the members whose values differ: the records of one task's files differ in a few. Start
// each from a copy of the same object: every replaced value leaves its old bytes in the object.
void updateCryptoFileMetaJson(QJsonObject* json, const VyrnCryptoFileMeta& before, const VyrnCryptoFileMeta& after);
// Parses and validates a sidecar object. On success *out is replaced whole; on failure it is left untouched and
// *err is "crypto_meta_sidecar_invalid".
bool cryptoFileMetaFromJson(const QJsonObject& object, VyrnCryptoFileMeta* out, QString* err);

// The decoded bytes of a string member; characters outside the Base64 alphabet are skipped.
QByteArray jsonBase64Field(const QJsonObject& object, const QString& key);
// Standard Base64 with padding.
QString base64Text(const QByteArray& bytes);
// The first 512 UTF-16 code units; a null text gives an empty, non-null one.
QString cutText512(const QString& text);
// Lower-case hex SHA-256 of the UTF-8 key identifier; empty for an empty identifier. What audit records carry in
// place of the identifier itself.
QString keyIdSha256Hex(const QString& keyId);

// The sidecar of a cipher file: the same path with ".meta.json" appended.
QString cryptoSidecarFilePath(const QString& cipherPath);
// True when the cipher file exists and its sidecar does too (looked up only when the cipher file exists).
bool cipherAndSidecarExist(const QString& cipherPath);
// Writes the sidecar of cipherPath atomically (temporary file, rename; not synced) as compact JSON, readable and
// writable by the owner only. "crypto_meta_sidecar_open_failed:%1" (the sidecar path),
// "crypto_meta_sidecar_write_failed:%1", "crypto_meta_sidecar_commit_failed:%1". A failed create, write or rename
// also sets *writeErrno (when given) to its errno, ENOSPC for a full disk.
bool writeCryptoMetaSidecar(const QString& cipherPath, const VyrnCryptoFileMeta& meta, QString* err,
                            int* writeErrno = nullptr);
// Reads and validates the sidecar of cipherPath. "crypto_meta_sidecar_open_failed:%1",
// "crypto_meta_sidecar_json_failed:%1", or the parser's "crypto_meta_sidecar_invalid"; *out untouched on failure.
bool readCryptoMetaSidecar(const QString& cipherPath, VyrnCryptoFileMeta* out, QString* err);
