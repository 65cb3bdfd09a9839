/*
 * Turns a password into its stored form in one pass: an empty password is refused, a random salt
 * is drawn, and PBKDF2 runs over the pepper followed by the password. The outputs are written only
 * after every step has succeeded, so a failed call leaves them untouched.
 */
#include "crypto/vyrn_password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

bool hashPepperedPassword(const QByteArray& pepper, const QString& password, QByteArray* salt, QByteArray* hash,
                          int* iterations, QString* err)
{
    if (password.isEmpty()) {
        if (err)
            *err = QStringLiteral("empty_password");
        return false;
    }
    QByteArray s(kPasswordSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), kPasswordSaltBytes) != 1) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    // The pepper and the password meet in one private buffer that is wiped before it is released.
    QByteArray secret;
    // A UTF-16 unit becomes at most three UTF-8 bytes, so this reserve holds any password; growing
    // later would free a block that still contains the pepper.
    secret.reserve(pepper.size() + password.size() * 3);
    secret.append(pepper);
    QByteArray utf8 = password.toUtf8();
    secret.append(utf8);
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));

    QByteArray out(kPasswordHashBytes, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                                     reinterpret_cast<const unsigned char*>(s.constData()), int(s.size()),
                                     kPasswordHashIterations, EVP_sha256(), kPasswordHashBytes,
                                     reinterpret_cast<unsigned char*>(out.data()));
    // Wiped before the result is tested, so the failure return passes through the wipe too.
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    if (ok != 1 || out.size() != kPasswordHashBytes) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    if (salt)
        *salt = s;
    if (hash)
        *hash = out;
    if (iterations)
        *iterations = kPasswordHashIterations;
    return true;
}
