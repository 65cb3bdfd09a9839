// The password hasher: PBKDF2-HMAC-SHA256 over pepper then password, checked against OpenSSL's KDF interface.
#include "auth/vyrn_auth.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

namespace {

// The same derivation through the EVP_KDF interface, independent of the code under test.
QByteArray referencePbkdf2(const QByteArray& secret, const QByteArray& salt, int iterations)
{
    // Null for the library context and for the property query selects OpenSSL's default providers.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    unsigned int iter = unsigned(iterations);
    char digest[] = "SHA256";
    // The parameter entries store pointers, not copies, so secret, salt, iter and digest must stay
    // alive until EVP_KDF_derive returns. The array has to finish with the end marker, because no
    // length is passed.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(secret.constData()),
                                          size_t(secret.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()), size_t(salt.size())),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(32, '\0');
    const int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // A failed derivation comes back empty, which cannot equal the 32-byte hash the test has
    // already checked for size, so the equality check fails.
    return rc == 1 ? out : QByteArray();
}

} // namespace

TEST(AuthPassword, HashIsPbkdf2OfPepperThenPassword)
{
    VyrnConfig cfg;
    cfg.auth.passwordPepper = QByteArrayLiteral("pep");
    const VyrnAuth auth(cfg, QSqlDatabase());
    // The two umlauts take two bytes each in UTF-8, so these 8 characters become 10 key bytes. A
    // Latin-1 conversion inside the hasher would give a different hash.
    const QString password = QString::fromUtf8("pässwörd");
    QByteArray salt, hash;
    int iterations = 0;
    QString err;
    ASSERT_TRUE(auth.hashPassword(password, &salt, &hash, &iterations, &err)) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(iterations, 310000);
    ASSERT_EQ(salt.size(), 16);
    ASSERT_EQ(hash.size(), 32);
    EXPECT_EQ(hash, referencePbkdf2(QByteArrayLiteral("pep") + password.toUtf8(), salt, 310000));
    // Pepper after the password would be a different key.
    EXPECT_NE(hash, referencePbkdf2(password.toUtf8() + QByteArrayLiteral("pep"), salt, 310000));

    // Hashing the same password again has to draw a new salt, which alone changes the derived
    // hash.
    QByteArray salt2, hash2;
    ASSERT_TRUE(auth.hashPassword(password, &salt2, &hash2, &iterations, &err));
    EXPECT_NE(salt2, salt);
    EXPECT_NE(hash2, hash);
}

TEST(AuthPassword, EmptyPasswordIsRefused)
{
    const VyrnConfig config;
    const VyrnAuth auth{config, QSqlDatabase()};
    // The outputs start with recognisable values, so the checks below show that a refusal leaves
    // salt and iterations as the caller had them.
    QByteArray salt("keep"), hash("keep");
    int iterations = 7;
    QString err;
    EXPECT_FALSE(auth.hashPassword(QString(), &salt, &hash, &iterations, &err));
    EXPECT_EQ(err, QStringLiteral("empty_password"));
    EXPECT_EQ(salt, QByteArray("keep"));
    EXPECT_EQ(iterations, 7);
}
