// Sealing and opening recipient credentials as the service does it (key file read and unwrapped on every use, the
// plaintext built, AES-256-GCM seal, then open and parse) against raw AES-256-GCM seal-and-open cycles of the same
// plaintext with a key held in memory, in the same run. Prints ratio = t_raw / t_service (target >= 0.05): far
// below it, something slow (a key derivation, a disk sync) crept into every call. --cycles N changes the count.
#include "objstore/vyrn_object_storage_credentials.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

// One seal followed by one open, each with its own context, as two separate uses would need. True
// only if the tag verifies and the opened bytes equal the plaintext.
bool rawCycle(const unsigned char* key, const QByteArray& plaintext, const QByteArray& aad)
{
    unsigned char nonce[12];
    unsigned char tag[16];
    QByteArray cipher(plaintext.size(), Qt::Uninitialized);
    QByteArray opened(plaintext.size(), Qt::Uninitialized);
    int len = 0;
    RAND_bytes(nonce, sizeof nonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is set first without key or nonce, because the nonce length has to be settled
    // before the nonce itself is passed in.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    // A null output buffer marks the input as additional data: it is covered by the tag but not
    // encrypted, and must go in before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()));
    // GCM ciphertext is as long as the plaintext, so the final call writes no bytes; it completes
    // the tag, which can be fetched only afterwards.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);

    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(opened.data()), &len,
                      reinterpret_cast<const unsigned char*>(cipher.constData()), int(cipher.size()));
    // The expected tag must be set before the final call, which is where a changed ciphertext,
    // nonce or additional data is detected.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(opened.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && opened == plaintext;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int cycles = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        // A value that is no number becomes 0 through atoi and is raised to 1, so at least one
        // cycle runs. A last --cycles without a value is ignored.
        if (std::strcmp(argv[i], "--cycles") == 0)
            cycles = std::max(1, std::atoi(argv[i + 1]));
    }
    QTemporaryDir dir;
    const QString keyPath = dir.path() + QStringLiteral("/node-a/secrets/object-storage-recipient.key");
    QJsonObject credentials;
    QString err;
    parseObjectStorageCredentials(
        QJsonObject{{QStringLiteral("accessKeyId"), QStringLiteral("AKIABENCHMARK01")},
                    {QStringLiteral("secretAccessKey"), QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")}},
        &credentials, &err);
    const QByteArray aad = objectStorageCredentialAad(1, QStringLiteral("node-a"),
                                                      QStringLiteral("OSR0123456789ABCDEF0123456789ABCDEF"), 1)
                               .toUtf8();
    // This first load is outside the timing, so whatever it takes to set up the key in the fresh
    // directory does not count. AES-256 needs exactly 32 bytes.
    if (loadObjectStorageLocalKey(keyPath, &err).size() != 32) {
        std::fprintf(stderr, "key file: %s\n", qPrintable(err));
        return 1;
    }

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < cycles; ++i) {
        const SecureBytes key = loadObjectStorageLocalKey(keyPath, &err);
        const SecureBytes plaintext = objectStorageCredentialPlaintext(credentials);
        QByteArray nonce, cipher, tag;
        ObjectStorageCredentials opened;
        // The key is loaded a second time for the open, so both uses pay for it. The temporary
        // lives until the whole condition is evaluated, so its bytes stay valid during the call.
        if (!encryptObjectStorageCredentials(key.bytes(), plaintext.bytes(), aad, &nonce, &cipher, &tag, &err) ||
            !openObjectStorageCredentials(loadObjectStorageLocalKey(keyPath, &err).bytes(), aad, nonce, cipher, tag,
                                          &opened, &err)) {
            std::fprintf(stderr, "cycle failed: %s\n", qPrintable(err));
            return 1;
        }
    }
    const double serviceSeconds = double(t.nsecsElapsed()) / 1e9;

    // The raw side uses the same plaintext and cycle count, so the totals can be divided directly:
    // 0.05 s raw against 1 s gives 0.05.
    const SecureBytes plaintext = objectStorageCredentialPlaintext(credentials);
    unsigned char rawKey[32];
    RAND_bytes(rawKey, sizeof rawKey);
    t.restart();
    for (int i = 0; i < cycles; ++i) {
        if (!rawCycle(rawKey, plaintext.bytes(), aad)) {
            std::fprintf(stderr, "raw cycle failed\n");
            return 1;
        }
    }
    const double rawSeconds = double(t.nsecsElapsed()) / 1e9;

    std::printf("cycles=%d service=%.3fs raw=%.3fs ratio=%.3f (target >= 0.05)\n", cycles, serviceSeconds, rawSeconds,
                rawSeconds / serviceSeconds);
    return 0;
}
