/*
 * Ties password hashing to the configured pepper, which is read at each call.
 */
#include "auth/vyrn_auth.h"

#include "crypto/vyrn_password_hash.h"

// Copying a QSqlDatabase shares the caller's connection, so its transactions apply here too.
VyrnAuth::VyrnAuth(const VyrnConfig& config, const QSqlDatabase& db) : config_(config), db_(db) {}

bool VyrnAuth::hashPassword(const QString& password, QByteArray* salt, QByteArray* hash, int* iterations,
                            QString* err) const
{
    return hashPepperedPassword(config_.auth.passwordPepper, password, salt, hash, iterations, err);
}
