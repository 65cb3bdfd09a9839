#include "auth/vyrn_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

VyrnAuth::VyrnAuth(const VyrnConfig& config, const QSqlDatabase& db) : config_(config), db_(db) {}

bool VyrnAuth::hashPassword(const QString& password, QByteArray* salt, QByteArray* hash, int* iterations,
                            QString* err) const
{
    if (password.isEmpty()) {
        if (err)
            *err = QStringLiteral("empty_password");
        return false;
    }
    QByteArray s(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), kSaltBytes) != 1) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    // The pepper and the password meet in one private buffer that is wiped before it is released.
    QByteArray secret;
    secret.reserve(config_.auth.passwordPepper.size() + password.size() * 3);
    secret.append(config_.auth.passwordPepper);
    QByteArray utf8 = password.toUtf8();
    secret.append(utf8);
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));

    QByteArray out(kHashBytes, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                                     reinterpret_cast<const unsigned char*>(s.constData()), int(s.size()),
                                     kPasswordIterations, EVP_sha256(), kHashBytes,
                                     reinterpret_cast<unsigned char*>(out.data()));
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    if (ok != 1 || out.size() != kHashBytes) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    if (salt)
        *salt = s;
    if (hash)
        *hash = out;
    if (iterations)
        *iterations = kPasswordIterations;
    return true;
}
