// The one gateway to random bytes, SM3, SM3-HMAC and SM4-CBC/PKCS#7 for content encryption.
// Backed by the TEE crypto library loaded from crypto.libPath ("yvok") or by OpenSSL ("openssl").
// The "openssl" back end runs SM4-CBC decryption, SM3 and HMAC-SM3 on libgcrypt where that library
// is usable (its vector code is several times faster on one core) and everything else on OpenSSL;
// both give the same bytes, so what a file was written or read with is never recorded.
// Each caller builds its own provider on the stack and uses it from one thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLibrary>
#include <QString>

#include <cstdint>
#include <initializer_list>

struct CryptoConfig;

class VyrnBulkCryptoProvider {
public:
    VyrnBulkCryptoProvider();
    ~VyrnBulkCryptoProvider();
    VyrnBulkCryptoProvider(const VyrnBulkCryptoProvider&) = delete;
    VyrnBulkCryptoProvider& operator=(const VyrnBulkCryptoProvider&) = delete;

    // Selects the back end by crypto.bulkProvider (case-sensitive "yvok" or "openssl").
    bool load(const CryptoConfig& crypto, QString* err);
    bool loadTeeLibrary(const QString& path, QString* err);
    bool resolveSymbols(QString* err);
    // Makes this provider ready on the same back end (and the same TEE library file) as other,
    // for work spread over threads: each thread uses a provider of its own.
    bool loadLike(const VyrnBulkCryptoProvider& other, QString* err);

    bool isReady() const;
    bool usesOpenSsl() const { return useOpenSsl_; }

    // For tests and benchmarks only: keeps every primitive of the "openssl" back end on OpenSSL, as
    // it was before libgcrypt served some of them. Holds across loads; loadLike copies it.
    void setOpenSslPrimitivesOnly(bool on);
    bool openSslPrimitivesOnly() const { return openSslOnly_; }
    // Whether SM4-CBC decryption, SM3 and HMAC-SM3 run on libgcrypt right now.
    bool usesVectorPrimitives() const { return useOpenSsl_ && vectorReady_ && !openSslOnly_; }

    bool random(int n, QByteArray* out, QString* err);
    bool sm3Hmac(const QByteArray& data, const QByteArray& key, QByteArray* mac, QString* err);
    bool sm3Hash(const QByteArray& data, QByteArray* digest, QString* err);
    bool sm4CbcEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv,
                       QByteArray* cipher, QString* err);
    bool sm4CbcDecrypt(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv,
                       QByteArray* plain, QString* err);

    // For bulk readers that keep their own buffers: the same checks, error codes and bytes as the calls above,
    // without a buffer of the provider's own per call.
    // HMAC-SM3 of the pieces one after the other (as sm3Hmac of them joined) into mac[0, 32).
    bool sm3HmacOf(std::initializer_list<QByteArrayView> pieces, const QByteArray& key, unsigned char* mac,
                   QString* err);
    // SM4-CBC/PKCS#7 decryption into plain[0, capacity); capacity must hold the whole cipher text (its padding
    // block is decrypted there too). *plainLength is the plain text's length; after a failure nothing decrypted
    // is left in the buffer.
    bool sm4CbcDecryptInto(QByteArrayView cipher, const QByteArray& key, QByteArrayView iv, char* plain,
                           qsizetype capacity, qsizetype* plainLength, QString* err);

    // Entry points of the TEE crypto library (all lengths unsigned 32-bit).
    using GetRandomFn = int (*)(unsigned char* out, std::uint32_t n);
    using Sm4CbcFn = int (*)(unsigned char* in, std::uint32_t inLen, unsigned char* key,
                             unsigned char* iv, unsigned char* out, std::uint32_t* outLen);
    using Sm3HmacFn = int (*)(unsigned char* data, std::uint32_t dataLen, unsigned char* key,
                              std::uint32_t keyLen, unsigned char* mac);
    using Sm3HashFn = int (*)(unsigned char* data, std::uint32_t dataLen, unsigned char* digest);

private:
    void clearEntryPoints();
    void dropKeyedState();
    bool opensslHmac(const QByteArray& data, const QByteArray& key, QByteArray* mac);
    bool vectorHmac(const QByteArray& data, const QByteArray& key, QByteArray* mac);
    bool opensslDecrypt(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv, QByteArray* plain,
                        QString* err);
    // Decrypts cipher into out[0, cipher.size()) and gives the unpadded length; wipes out on a failure.
    bool vectorDecrypt(QByteArrayView cipher, const QByteArray& key, QByteArrayView iv, char* out,
                       qsizetype* plainLength, QString* err);
    // Makes the keyed libgcrypt HMAC state the one for key.
    bool vectorMacFor(const QByteArray& key);

    // HMAC-SM3 state keyed with the last key used, so that the frames of one file (all under the
    // same MAC key) do not repeat the key set-up; freed (and cleansed) when the key changes.
    struct KeyedMac;
    KeyedMac* keyedMac_ = nullptr;
    // SM4-CBC decryption state keyed the same way: each frame only sets its own IV. Each holds the
    // handle of the library that serves the primitive.
    struct KeyedDecrypt;
    KeyedDecrypt* keyedDecrypt_ = nullptr;

    QLibrary library_;
    bool useOpenSsl_ = false;
    bool vectorReady_ = false;
    bool openSslOnly_ = false;
    GetRandomFn getRandom_ = nullptr;
    Sm4CbcFn sm4Encrypt_ = nullptr;
    Sm4CbcFn sm4Decrypt_ = nullptr;
    Sm3HmacFn sm3HmacFn_ = nullptr;
    Sm3HashFn sm3HashFn_ = nullptr;
};
