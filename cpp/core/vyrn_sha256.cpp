/*
 * Hashes through OpenSSL and falls back to Qt's own SHA-256 when the OpenSSL call fails.
 */
#include "core/vyrn_sha256.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

QByteArray vyrnSha256Hex(const QByteArray& data)
{
    // A failed fetch stays null for the life of the process, and EVP_sha256() serves instead.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), md, &length, fetched ? fetched : EVP_sha256(), nullptr) != 1)
        return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    return QByteArray(reinterpret_cast<const char*>(md), int(length)).toHex();
}
