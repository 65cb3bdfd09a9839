/*
 * Provides random bytes, SM3 hashes and HMACs, and SM4-CBC with PKCS#7 padding from the back end
 * that load selects: a TEE library resolved at run time, or OpenSSL, with libgcrypt taking over
 * hashing, HMAC and decryption when usesVectorPrimitives() holds. Operations check readiness and
 * argument sizes before any library call, and a QByteArray result is assigned only on success. The
 * HMAC and decrypt paths outside the TEE library keep a handle for the last key and rebuild it
 * when the key changes. That state is changed without a lock, so one instance must not serve two
 * threads at once.
 */
#include "crypto/vyrn_bulk_crypto_provider.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_vector_crypto.h"

#include <gcrypt.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace {

constexpr int kSm4KeySize = 16;
constexpr int kSm4BlockSize = 16;
constexpr int kSm3Size = 32;
constexpr int kHmacKeySize = 32;

// Inputs above this cannot be described to the TEE library's 32-bit lengths (with room for a
// padding block), so they are refused before any call.
constexpr qsizetype kMaxInputSize = qsizetype(std::numeric_limits<std::uint32_t>::max()) - 2 * kSm4BlockSize;

// The algorithms are fetched once per process and shared by every provider and thread: fetching
// by name on every frame would cost a lookup in the provider store each time. The legacy getters
// (EVP_sm4_cbc, EVP_sm3) are not used to decide availability because they return a non-null
// pointer even when no loaded provider implements the algorithm.
struct OpenSslAlgorithms {
    // A null member means that no loaded OpenSSL provider implements the algorithm; load tests all
    // three before it accepts this back end.
    EVP_CIPHER* sm4Cbc = nullptr;
    EVP_MD* sm3 = nullptr;
    EVP_MAC* hmac = nullptr;

    OpenSslAlgorithms()
    {
        sm4Cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
        sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    }
    // Deliberately never freed: providers may still be used by threads while statics are torn down.
};

const OpenSslAlgorithms& algorithms()
{
    // The first caller does the fetching and later callers share the result. A failed fetch is
    // therefore final for the process, even if an OpenSSL provider that has the algorithm is
    // loaded afterwards.
    static const OpenSslAlgorithms* algs = new OpenSslAlgorithms();
    return *algs;
}

// A private copy of caller bytes for the TEE library, which takes non-const pointers and may
// write through them (an IV updated in place, for example).
QByteArray privateCopy(const QByteArray& in)
{
    // Building from pointer and size copies the bytes at once, so wiping the copy later cannot
    // touch the caller's buffer.
    return QByteArray(in.constData(), in.size());
}

auto* u8(QByteArray& a)
{
    // The non-const data() detaches a shared array, so writes stay in this one. The pointer is
    // valid only until the array is resized or reassigned.
    return reinterpret_cast<unsigned char*>(a.data());
}

std::uint32_t u32(qsizetype n)
{
    // The cast does not check its range; callers must have held n to kMaxInputSize or a smaller
    // bound first.
    return static_cast<std::uint32_t>(n);
}

// Padding adds 1 to 16 bytes, so a plain text of whole blocks still grows by one block: 20 bytes
// give (1 + 1) * 16 = 32, and 32 bytes give (2 + 1) * 16 = 48.
std::uint32_t pkcs7CipherLength(qsizetype plainLength)
{
    return u32((plainLength / kSm4BlockSize + 1) * kSm4BlockSize);
}

}  // namespace

// gcry_md_close and gcry_cipher_close wipe the handle's memory (the key schedule and the HMAC pads) before
// freeing it, as EVP_*_free does for OpenSSL's.
struct VyrnBulkCryptoProvider::KeyedMac {
    // The key the handle was set up with, kept so that the next call can tell whether the handle
    // still fits.
    unsigned char key[kHmacKeySize];
    // opensslHmac fills ctx and vectorMacFor fills md, each in a fresh KeyedMac, so at most one of
    // the two is set. Each path tests its own handle for null before reusing the object.
    EVP_MAC_CTX* ctx = nullptr;
    gcry_md_hd_t md = nullptr;

    ~KeyedMac()
    {
        EVP_MAC_CTX_free(ctx);
        if (md)
            gcry_md_close(md);
        // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
        // optimised away.
        OPENSSL_cleanse(key, sizeof key);
    }
};

// The decrypt counterpart of KeyedMac: opensslDecrypt fills ctx, vectorDecrypt fills cipher.
// Encryption keeps no keyed state.
struct VyrnBulkCryptoProvider::KeyedDecrypt {
    unsigned char key[kSm4KeySize];
    EVP_CIPHER_CTX* ctx = nullptr;
    gcry_cipher_hd_t cipher = nullptr;

    ~KeyedDecrypt()
    {
        EVP_CIPHER_CTX_free(ctx);
        if (cipher)
            gcry_cipher_close(cipher);
        OPENSSL_cleanse(key, sizeof key);
    }
};

VyrnBulkCryptoProvider::VyrnBulkCryptoProvider() = default;

VyrnBulkCryptoProvider::~VyrnBulkCryptoProvider()
{
    delete keyedMac_;
    delete keyedDecrypt_;
    // Drops this provider's reference; the library stays mapped while other providers hold it.
    if (library_.isLoaded())
        library_.unload();
}

// The pointers are set to null after the delete, so the next HMAC or decrypt builds a new handle
// instead of using a freed one.
void VyrnBulkCryptoProvider::dropKeyedState()
{
    delete keyedMac_;
    keyedMac_ = nullptr;
    delete keyedDecrypt_;
    keyedDecrypt_ = nullptr;
}

void VyrnBulkCryptoProvider::setOpenSslPrimitivesOnly(bool on)
{
    if (on != openSslOnly_)
        dropKeyedState();  // the keyed handles belong to the library that served so far
    openSslOnly_ = on;
}

// The function pointers lead into the TEE library's mapped code and must not outlive it, so each
// load path calls this after unloading the old library.
void VyrnBulkCryptoProvider::clearEntryPoints()
{
    dropKeyedState();
    getRandom_ = nullptr;
    sm4Encrypt_ = nullptr;
    sm4Decrypt_ = nullptr;
    sm3HmacFn_ = nullptr;
    sm3HashFn_ = nullptr;
}

// An unknown provider name leaves the current back end as it was, whereas a failed switch to a
// known one leaves the provider not ready. The library path matters only for the TEE library.
bool VyrnBulkCryptoProvider::load(const CryptoConfig& crypto, QString* err)
{
    if (crypto.bulkProvider == QLatin1String("yvok"))
        return loadTeeLibrary(crypto.libPath, err);
    if (crypto.bulkProvider == QLatin1String("openssl")) {
        if (library_.isLoaded())
            library_.unload();
        clearEntryPoints();
        // Cleared before the availability check, so that a failure there cannot leave the provider
        // looking ready.
        useOpenSsl_ = false;
        vectorReady_ = false;
        // OpenSSL stays the judge of availability: it serves the primitives libgcrypt does not (or all of them
        // when libgcrypt is unusable), so a back end without it would be half a back end.
        const OpenSslAlgorithms& algs = algorithms();
        if (!algs.sm4Cbc || !algs.sm3 || !algs.hmac) {
            setErr(err, QStringLiteral("openssl_sm4_sm3_unavailable"));
            return false;
        }
        useOpenSsl_ = true;
        // The answer is kept until the next load, so operations do not ask again.
        vectorReady_ = vectorCryptoReady();
        return true;
    }
    setErr(err, QStringLiteral("crypto_bulk_provider_unsupported"));
    return false;
}

bool VyrnBulkCryptoProvider::loadTeeLibrary(const QString& path, QString* err)
{
    // The old back end is given up before the new one is tried; if the load or a symbol lookup
    // fails, isReady() returns false.
    useOpenSsl_ = false;
    vectorReady_ = false;
    if (library_.isLoaded())
        library_.unload();
    clearEntryPoints();
    library_.setFileName(path);
    if (!library_.load()) {
        setErr(err, QStringLiteral("yvok_load_failed:%1").arg(library_.errorString()));
        return false;
    }
    return resolveSymbols(err);
}

// Copies the choice of back end from a provider that is ready, not its keys or handles: this
// instance builds its own keyed state on first use.
bool VyrnBulkCryptoProvider::loadLike(const VyrnBulkCryptoProvider& other, QString* err)
{
    if (!other.isReady()) {
        setErr(err, QStringLiteral("crypto_bulk_provider_unsupported"));
        return false;
    }
    if (other.useOpenSsl_) {
        // The switch is copied as well, so both instances choose between OpenSSL and libgcrypt by
        // the same setting.
        setOpenSslPrimitivesOnly(other.openSslOnly_);
        CryptoConfig config;
        config.bulkProvider = QStringLiteral("openssl");
        return load(config, err);
    }
    return loadTeeLibrary(other.library_.fileName(), err);
}

bool VyrnBulkCryptoProvider::resolveSymbols(QString* err)
{
    clearEntryPoints();
    if (!library_.isLoaded()) {
        setErr(err, QStringLiteral("yvok_missing_symbol"));
        return false;
    }
    // resolve returns an untyped pointer, so the compiler cannot check these casts: the function
    // types must match the library's C signatures exactly. The results stay in locals until all
    // five are found, so the members are never partly filled.
    auto* getRandom = reinterpret_cast<GetRandomFn>(library_.resolve("get_random"));
    auto* enc = reinterpret_cast<Sm4CbcFn>(library_.resolve("sm4_cbc_enc_func_inter_pkcs7"));
    auto* dec = reinterpret_cast<Sm4CbcFn>(library_.resolve("sm4_cbc_dec_func_inter_pkcs7"));
    auto* hmac = reinterpret_cast<Sm3HmacFn>(library_.resolve("sm3_hmac_func_inter"));
    auto* hash = reinterpret_cast<Sm3HashFn>(library_.resolve("sm3_hash_func_inter"));
    if (!getRandom || !enc || !dec || !hmac || !hash) {
        // A half-resolved library is no library: unload it so the provider is not ready.
        library_.unload();
        setErr(err, QStringLiteral("yvok_missing_symbol"));
        return false;
    }
    getRandom_ = getRandom;
    sm4Encrypt_ = enc;
    sm4Decrypt_ = dec;
    sm3HmacFn_ = hmac;
    sm3HashFn_ = hash;
    return true;
}

bool VyrnBulkCryptoProvider::isReady() const
{
    // useOpenSsl_ is set only after the three OpenSSL algorithms were found, so it is enough by
    // itself; the TEE library needs to be loaded with every entry point present.
    return useOpenSsl_ || (library_.isLoaded() && getRandom_ && sm4Encrypt_ && sm4Decrypt_ && sm3HmacFn_ && sm3HashFn_);
}

// The bytes go into a local buffer first, so a failure leaves *out as it was. A count below 1 is
// refused.
bool VyrnBulkCryptoProvider::random(int n, QByteArray* out, QString* err)
{
    if (!isReady() || n < 1 || !out) {
        setErr(err, QStringLiteral("yvok_bad_random_request"));
        return false;
    }
    QByteArray buf(n, '\0');
    if (useOpenSsl_) {
        // The success values differ: RAND_bytes returns 1, while the TEE library's functions
        // report success with 0.
        if (RAND_bytes(u8(buf), n) != 1) {
            setErr(err, QStringLiteral("openssl_random_failed"));
            return false;
        }
    } else {
        const int r = getRandom_(u8(buf), u32(n));
        if (r != 0) {
            OPENSSL_cleanse(buf.data(), size_t(n));
            setErr(err, QStringLiteral("yvok_random_failed:%1").arg(r));
            return false;
        }
    }
    *out = std::move(buf);
    return true;
}

// Takes exactly 32 key bytes and refuses empty data, although HMAC itself would allow other key
// lengths and an empty message. The checks here also cover opensslHmac and vectorHmac, which do
// not repeat them.
bool VyrnBulkCryptoProvider::sm3Hmac(const QByteArray& data, const QByteArray& key, QByteArray* mac, QString* err)
{
    if (!isReady() || data.isEmpty() || data.size() > kMaxInputSize || key.size() != kHmacKeySize || !mac) {
        setErr(err, QStringLiteral("yvok_bad_hmac_request"));
        return false;
    }
    // Must have its full size before the call: the helpers write straight into it, and opensslHmac
    // passes its size as the capacity.
    QByteArray out(kSm3Size, '\0');
    if (useOpenSsl_) {
        if (!(usesVectorPrimitives() ? vectorHmac(data, key, &out) : opensslHmac(data, key, &out))) {
            setErr(err, QStringLiteral("openssl_sm3_hmac_failed"));
            return false;
        }
    } else {
        QByteArray dataCopy = privateCopy(data);
        QByteArray keyCopy = privateCopy(key);
        const int r = sm3HmacFn_(u8(dataCopy), u32(dataCopy.size()), u8(keyCopy), u32(keyCopy.size()), u8(out));
        // Both copies are wiped before the result is looked at, so the failure path leaves neither
        // the key nor the message behind.
        OPENSSL_cleanse(keyCopy.data(), size_t(keyCopy.size()));
        OPENSSL_cleanse(dataCopy.data(), size_t(dataCopy.size()));
        if (r != 0) {
            setErr(err, QStringLiteral("yvok_hmac_failed:%1").arg(r));
            return false;
        }
    }
    *mac = std::move(out);
    return true;
}

// Keeps one context that is keyed but has seen no data, and runs each message on a duplicate of
// it. Under an unchanged key this saves setting up the key again.
bool VyrnBulkCryptoProvider::opensslHmac(const QByteArray& data, const QByteArray& key, QByteArray* mac)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    // The ctx test catches a KeyedMac built by vectorMacFor for the same key, which holds no
    // OpenSSL context. CRYPTO_memcmp takes the same time wherever the keys differ.
    if (!keyedMac_ || !keyedMac_->ctx || CRYPTO_memcmp(keyedMac_->key, k, kHmacKeySize) != 0) {
        // The old state goes before the new one is built, so a failed setup leaves nothing cached
        // and the next call starts over.
        delete keyedMac_;
        keyedMac_ = nullptr;
        auto* keyed = new KeyedMac;
        memcpy(keyed->key, k, kHmacKeySize);
        keyed->ctx = EVP_MAC_CTX_new(algorithms().hmac);
        // A writable array because the parameter constructor takes a non-const char pointer; the
        // length 0 passed with it makes OpenSSL measure the string itself.
        char digestName[] = "SM3";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end(),
        };
        if (!keyed->ctx || EVP_MAC_init(keyed->ctx, k, kHmacKeySize, params) != 1) {
            delete keyed;
            return false;
        }
        keyedMac_ = keyed;
    }
    // Finalising uses up a context, so the kept one must never be updated itself. If the duplicate
    // is null, the chain below stops at once, and freeing null does nothing.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyedMac_->ctx);
    size_t outLen = 0;
    const bool ok = ctx
        && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) == 1
        && EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(mac->data()), &outLen, size_t(mac->size())) == 1
        && outLen == size_t(kSm3Size);
    EVP_MAC_CTX_free(ctx);
    return ok;
}

// Makes sure keyedMac_ holds a libgcrypt handle set to this key, reusing the present one if it
// fits. The key must already have been checked for 32 bytes, since that many are read.
bool VyrnBulkCryptoProvider::vectorMacFor(const QByteArray& key)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (keyedMac_ && keyedMac_->md && CRYPTO_memcmp(keyedMac_->key, k, kHmacKeySize) == 0)
        return true;
    delete keyedMac_;
    keyedMac_ = nullptr;
    auto* keyed = new KeyedMac;
    memcpy(keyed->key, k, kHmacKeySize);
    // The HMAC flag makes the handle compute a keyed MAC instead of a plain hash. If a step fails,
    // the delete below also closes a handle that was opened.
    if (gcry_md_open(&keyed->md, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC) != 0 || !keyed->md
        || gcry_md_setkey(keyed->md, k, kHmacKeySize) != 0) {
        delete keyed;
        return false;
    }
    keyedMac_ = keyed;
    return true;
}

// Unlike opensslHmac, this runs the message on the kept handle itself, so the handle has to be
// reset before the next message.
bool VyrnBulkCryptoProvider::vectorHmac(const QByteArray& data, const QByteArray& key, QByteArray* mac)
{
    if (!vectorMacFor(key))
        return false;
    gcry_md_hd_t md = keyedMac_->md;
    gcry_md_write(md, data.constData(), size_t(data.size()));
    // The digest lies in memory owned by the handle, so it must be copied out before the reset.
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SM3);
    const bool ok = digest != nullptr;
    if (ok)
        memcpy(mac->data(), digest, kSm3Size);
    // Back to the state right after the key was set: the next frame starts from the keyed pads.
    gcry_md_reset(md);
    return ok;
}

// Computes the HMAC of the pieces as if they were joined in order; their boundaries do not affect
// the result. The caller's mac buffer must hold 32 bytes.
bool VyrnBulkCryptoProvider::sm3HmacOf(std::initializer_list<QByteArrayView> pieces, const QByteArray& key,
                                       unsigned char* mac, QString* err)
{
    qsizetype total = 0;
    for (const QByteArrayView piece : pieces) {
        // Comparing with the room left avoids overflowing the sum. With 10 bytes left, a piece of
        // 11 sets total to one above the limit, which the check after the loop refuses.
        if (piece.size() > kMaxInputSize - total) {
            total = kMaxInputSize + 1;
            break;
        }
        total += piece.size();
    }
    // A total of 0 covers both an empty list and a list of empty pieces.
    if (!isReady() || total == 0 || total > kMaxInputSize || key.size() != kHmacKeySize || !mac) {
        setErr(err, QStringLiteral("yvok_bad_hmac_request"));
        return false;
    }
    if (!usesVectorPrimitives()) {
        // The TEE library and the OpenSSL code take one buffer: they get the pieces joined.
        QByteArray joined;
        joined.reserve(total);
        for (const QByteArrayView piece : pieces)
            joined.append(piece);
        QByteArray out;
        if (!sm3Hmac(joined, key, &out, err))
            return false;
        memcpy(mac, out.constData(), kSm3Size);
        return true;
    }
    if (!vectorMacFor(key)) {
        setErr(err, QStringLiteral("openssl_sm3_hmac_failed"));
        return false;
    }
    // The pieces are fed to the handle one after another, which saves the joined copy.
    gcry_md_hd_t md = keyedMac_->md;
    for (const QByteArrayView piece : pieces)
        gcry_md_write(md, piece.data(), size_t(piece.size()));
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SM3);
    if (digest)
        memcpy(mac, digest, kSm3Size);
    // Also done when no digest came back; otherwise the next message would continue this one.
    gcry_md_reset(md);
    if (!digest) {
        setErr(err, QStringLiteral("openssl_sm3_hmac_failed"));
        return false;
    }
    return true;
}

// An unkeyed hash, so it leaves the kept handles alone. Empty data is refused, as in sm3Hmac.
bool VyrnBulkCryptoProvider::sm3Hash(const QByteArray& data, QByteArray* digest, QString* err)
{
    if (!isReady() || data.isEmpty() || data.size() > kMaxInputSize || !digest) {
        setErr(err, QStringLiteral("yvok_bad_hash_request"));
        return false;
    }
    QByteArray out(kSm3Size, '\0');
    if (usesVectorPrimitives()) {
        // This libgcrypt call returns no status, so the branch has no failure path.
        gcry_md_hash_buffer(GCRY_MD_SM3, u8(out), data.constData(), size_t(data.size()));
    } else if (useOpenSsl_) {
        unsigned int outLen = 0;
        if (EVP_Digest(data.constData(), size_t(data.size()), u8(out), &outLen, algorithms().sm3, nullptr) != 1
            || outLen != unsigned(kSm3Size)) {
            setErr(err, QStringLiteral("openssl_sm3_hash_failed"));
            return false;
        }
    } else {
        QByteArray dataCopy = privateCopy(data);
        const int r = sm3HashFn_(u8(dataCopy), u32(dataCopy.size()), u8(out));
        OPENSSL_cleanse(dataCopy.data(), size_t(dataCopy.size()));
        if (r != 0) {
            setErr(err, QStringLiteral("yvok_hash_failed:%1").arg(r));
            return false;
        }
    }
    *digest = std::move(out);
    return true;
}

// Has no libgcrypt branch: OpenSSL encrypts even when usesVectorPrimitives() holds. The output
// does not contain the IV, so the caller must keep it for decryption.
bool VyrnBulkCryptoProvider::sm4CbcEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv,
                                           QByteArray* cipher, QString* err)
{
    if (!isReady() || plain.isEmpty() || plain.size() > kMaxInputSize || key.size() != kSm4KeySize
        || iv.size() != kSm4BlockSize || !cipher) {
        setErr(err, QStringLiteral("yvok_bad_encrypt_request"));
        return false;
    }
    if (useOpenSsl_) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (!ctx) {
            setErr(err, QStringLiteral("openssl_encrypt_context_failed"));
            return false;
        }
        // Leaves more room than the padding needs; the resize after the call cuts it to what was
        // written. For 20 plain bytes the update writes 16 and the final step 16, so 52 bytes
        // shrink to 32.
        QByteArray out(plain.size() + 2 * kSm4BlockSize, '\0');
        int updateLen = 0;
        int finalLen = 0;
        const bool ok = EVP_EncryptInit_ex2(ctx, algorithms().sm4Cbc, reinterpret_cast<const unsigned char*>(key.constData()),
                                            reinterpret_cast<const unsigned char*>(iv.constData()), nullptr) == 1
            && EVP_EncryptUpdate(ctx, u8(out), &updateLen, reinterpret_cast<const unsigned char*>(plain.constData()),
                                 int(plain.size())) == 1
            && EVP_EncryptFinal_ex(ctx, u8(out) + updateLen, &finalLen) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            setErr(err, QStringLiteral("openssl_sm4_encrypt_failed"));
            return false;
        }
        out.resize(updateLen + finalLen);
        *cipher = std::move(out);
        return true;
    }

    QByteArray plainCopy = privateCopy(plain);
    QByteArray keyCopy = privateCopy(key);
    QByteArray ivCopy = privateCopy(iv);
    // One extra block is the most that PKCS#7 can add: 32 plain bytes need exactly these 48.
    QByteArray out(plain.size() + kSm4BlockSize, '\0');
    std::uint32_t outLen = 0;
    sm4Encrypt_(u8(plainCopy), u32(plainCopy.size()), u8(keyCopy), u8(ivCopy), u8(out), &outLen);
    // Key and plain text copies are wiped before the length check, so both outcomes are covered.
    // The IV is not secret.
    OPENSSL_cleanse(keyCopy.data(), size_t(keyCopy.size()));
    OPENSSL_cleanse(plainCopy.data(), size_t(plainCopy.size()));
    // The library's result value says nothing reliable, so its reported length is the verdict.
    // CBC with PKCS#7 always yields exactly one more block boundary than the plain text: any
    // other length means the output is not a cipher text and must never be stored.
    if (outLen != pkcs7CipherLength(plain.size())) {
        setErr(err, QStringLiteral("yvok_encrypt_bad_length"));
        return false;
    }
    out.resize(outLen);
    *cipher = std::move(out);
    return true;
}

// Chooses between libgcrypt, OpenSSL and the TEE library after one common check. Padded CBC output
// is a non-zero number of whole blocks, so any other length is refused before a library sees it.
bool VyrnBulkCryptoProvider::sm4CbcDecrypt(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv,
                                           QByteArray* plain, QString* err)
{
    if (!isReady() || cipher.isEmpty() || cipher.size() % kSm4BlockSize != 0 || cipher.size() > kMaxInputSize
        || key.size() != kSm4KeySize || iv.size() != kSm4BlockSize || !plain) {
        setErr(err, QStringLiteral("yvok_bad_decrypt_request"));
        return false;
    }
    if (usesVectorPrimitives()) {
        // May start uninitialised because vectorDecrypt fills it on success and wipes it on
        // failure.
        QByteArray out(cipher.size(), Qt::Uninitialized);
        qsizetype length = 0;
        if (!vectorDecrypt(cipher, key, iv, out.data(), &length, err))
            return false;
        out.resize(length);
        *plain = std::move(out);
        return true;
    }
    if (useOpenSsl_)
        return opensslDecrypt(cipher, key, iv, plain, err);

    QByteArray cipherCopy = privateCopy(cipher);
    QByteArray keyCopy = privateCopy(key);
    QByteArray ivCopy = privateCopy(iv);
    QByteArray out(cipher.size(), '\0');
    std::uint32_t outLen = 0;
    sm4Decrypt_(u8(cipherCopy), u32(cipherCopy.size()), u8(keyCopy), u8(ivCopy), u8(out), &outLen);
    OPENSSL_cleanse(keyCopy.data(), size_t(keyCopy.size()));
    // The plain text cannot be longer than the cipher text, so a larger reported length is refused
    // and the whole buffer wiped. It must not reach the resize, which would grow the array past
    // what the library was given.
    if (outLen > u32(out.size())) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        setErr(err, QStringLiteral("yvok_decrypt_bad_length"));
        return false;
    }
    out.resize(outLen);
    *plain = std::move(out);
    return true;
}

// Keeps the context between calls, so frames under the same key set only a new IV. Lengths are
// checked by sm4CbcDecrypt before it comes here.
bool VyrnBulkCryptoProvider::opensslDecrypt(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv,
                                            QByteArray* plain, QString* err)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (!keyedDecrypt_ || !keyedDecrypt_->ctx || CRYPTO_memcmp(keyedDecrypt_->key, k, kSm4KeySize) != 0) {
        delete keyedDecrypt_;
        keyedDecrypt_ = nullptr;
        auto* keyed = new KeyedDecrypt;
        memcpy(keyed->key, k, kSm4KeySize);
        keyed->ctx = EVP_CIPHER_CTX_new();
        // Only cipher and key are set at this point; the IV is null because it is given anew for
        // each message.
        if (!keyed->ctx || EVP_DecryptInit_ex2(keyed->ctx, algorithms().sm4Cbc, k, nullptr, nullptr) != 1) {
            delete keyed;
            setErr(err, QStringLiteral("openssl_decrypt_context_failed"));
            return false;
        }
        keyedDecrypt_ = keyed;
    }
    EVP_CIPHER_CTX* ctx = keyedDecrypt_->ctx;
    // EVP_DecryptUpdate with padding on may write up to one block more than its input.
    QByteArray out(cipher.size() + kSm4BlockSize, Qt::Uninitialized);
    int updateLen = 0;
    int finalLen = 0;
    // A new IV with no key keeps the key schedule and starts a fresh message.
    const bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.constData()),
                            nullptr) == 1 &&
        EVP_DecryptUpdate(ctx, u8(out), &updateLen, reinterpret_cast<const unsigned char*>(cipher.constData()),
                          int(cipher.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, u8(out) + updateLen, &finalLen) == 1;
    // Bad padding shows only in the final step, after the update has already written plain bytes,
    // so the whole buffer is wiped.
    if (!ok) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        setErr(err, QStringLiteral("openssl_sm4_decrypt_failed"));
        return false;
    }
    out.resize(updateLen + finalLen);
    *plain = std::move(out);
    return true;
}

// Decrypts into the caller's buffer. That buffer must hold the whole cipher text length, not just
// the plain text, because the libgcrypt path writes the padding there too: 48 cipher bytes need 48
// bytes of room even if 40 remain.
bool VyrnBulkCryptoProvider::sm4CbcDecryptInto(QByteArrayView cipher, const QByteArray& key, QByteArrayView iv,
                                               char* plain, qsizetype capacity, qsizetype* plainLength, QString* err)
{
    if (!isReady() || cipher.isEmpty() || cipher.size() % kSm4BlockSize != 0 || cipher.size() > kMaxInputSize
        || key.size() != kSm4KeySize || iv.size() != kSm4BlockSize || !plain || capacity < cipher.size()
        || !plainLength) {
        setErr(err, QStringLiteral("yvok_bad_decrypt_request"));
        return false;
    }
    if (usesVectorPrimitives())
        return vectorDecrypt(cipher, key, iv, plain, plainLength, err);
    // The other code paths write a buffer of their own: the plain text is copied over and that buffer wiped.
    QByteArray out;
    // fromRawData wraps the views without copying, which works because the caller's bytes outlive
    // this call.
    if (!sm4CbcDecrypt(QByteArray::fromRawData(cipher.data(), cipher.size()), key,
                       QByteArray::fromRawData(iv.data(), iv.size()), &out, err))
        return false;
    if (out.size() > capacity) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        setErr(err, QStringLiteral("yvok_decrypt_bad_length"));
        return false;
    }
    memcpy(plain, out.constData(), size_t(out.size()));
    *plainLength = out.size();
    OPENSSL_cleanse(out.data(), size_t(out.size()));
    return true;
}

// Expects checked arguments and an out buffer of at least cipher.size() bytes; *plainLength is set
// only on success.
bool VyrnBulkCryptoProvider::vectorDecrypt(QByteArrayView cipher, const QByteArray& key, QByteArrayView iv,
                                           char* out, qsizetype* plainLength, QString* err)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    // The cipher test rejects a KeyedDecrypt built by opensslDecrypt, which has no libgcrypt
    // handle even when its key matches.
    if (!keyedDecrypt_ || !keyedDecrypt_->cipher || CRYPTO_memcmp(keyedDecrypt_->key, k, kSm4KeySize) != 0) {
        delete keyedDecrypt_;
        keyedDecrypt_ = nullptr;
        auto* keyed = new KeyedDecrypt;
        memcpy(keyed->key, k, kSm4KeySize);
        if (gcry_cipher_open(&keyed->cipher, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) != 0 || !keyed->cipher
            || gcry_cipher_setkey(keyed->cipher, k, kSm4KeySize) != 0) {
            delete keyed;
            setErr(err, QStringLiteral("openssl_decrypt_context_failed"));
            return false;
        }
        keyedDecrypt_ = keyed;
    }
    const qsizetype n = cipher.size();
    // Setting the IV starts a fresh message on the kept key schedule.
    bool ok = gcry_cipher_setiv(keyedDecrypt_->cipher, iv.data(), kSm4BlockSize) == 0
        && gcry_cipher_decrypt(keyedDecrypt_->cipher, out, size_t(n), cipher.data(), size_t(n)) == 0;
    // libgcrypt leaves the padding to the caller: the same PKCS#7 rule as OpenSSL's (a last byte of 1..16 and
    // that many bytes of its value), read without branching on the plain bytes.
    unsigned pad = 0;
    if (ok) {
        // Points at the last block, which holds all the padding: with n = 48 it covers bytes 32 to
        // 47.
        const auto* tail = reinterpret_cast<const unsigned char*>(out) + n - kSm4BlockSize;
        pad = tail[kSm4BlockSize - 1];
        // The failures are gathered in bad instead of returning early: a pad of 0 or 20 sets it
        // here, and the loop still runs over all 16 bytes.
        unsigned bad = unsigned(pad == 0) | unsigned(pad > unsigned(kSm4BlockSize));
        for (int i = 0; i < kSm4BlockSize; ++i) {
            // With pad = 3 this is 1 for i = 13, 14 and 15, since 16 - 13 = 3, and 0 before that.
            // The mask on the next line therefore lets only those three bytes count as mismatches.
            const unsigned inPad = unsigned(kSm4BlockSize - i) <= pad;
            bad |= inPad & unsigned(tail[i] != pad);
        }
        ok = bad == 0;
    }
    // The decrypt has already written to the caller's buffer, so all n bytes are wiped. A failed
    // library call and bad padding report the same code.
    if (!ok) {
        OPENSSL_cleanse(out, size_t(n));
        setErr(err, QStringLiteral("openssl_sm4_decrypt_failed"));
        return false;
    }
    *plainLength = n - qsizetype(pad);
    // The length may be 0: a single block made up of 16 padding bytes gives 16 - 16 and still
    // succeeds.
    return true;
}
