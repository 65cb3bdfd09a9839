// The stored password hash of tenant users and platform administrators: PBKDF2-HMAC-SHA256 over (password pepper +
// UTF-8 password) with a fresh 16-byte salt and 310000 iterations, 32 bytes out, stored with algo "pbkdf2_sha256"
// and pepper_version 1. A pure function of its arguments and the system random source.
#pragma once

#include <QByteArray>
#include <QString>

inline constexpr int kPasswordHashIterations = 310000;
inline constexpr int kPasswordSaltBytes = 16;
inline constexpr int kPasswordHashBytes = 32;

// Errors: "empty_password", "password_hash_failed".
bool hashPepperedPassword(const QByteArray& pepper, const QString& password, QByteArray* salt, QByteArray* hash,
                          int* iterations, QString* err);
