/*
 * Runs RSA, SM2 and SM3 operations through OpenSSL on keys given as big-endian byte strings. No
 * key object outlives a call: the components are loaded into an EVP_PKEY by rsaKey() or sm2Key(),
 * both ending in fromData(), and used through a fresh context. OpenSSL takes and returns SM2
 * signatures and cipher texts as DER, so the der helpers translate between that and the separate
 * parts the callers hold. The bool functions report failure as false, and their outputs may have
 * been changed by then.
 */
#include "ukey_sim_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace ukeysim {

namespace {

// One deleter with an overload for each OpenSSL type, so that Own<T> picks the matching free
// function by itself.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
    void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

// Pads with zeros on the left: 0x0102 at width 4 becomes 00 00 01 02. The width must be large
// enough for the number.
Bytes bnBytes(const BIGNUM *bn, size_t width) {
    Bytes b(width);
    BN_bn2binpad(bn, b.data(), int(width));
    return b;
}

Bytes param(EVP_PKEY *key, const char *name, size_t width) {
    // A null pointer makes OpenSSL allocate the number, which is then ours to free; it is wiped as
    // well because it may be a private component. An empty result means the key has no such
    // parameter.
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes b = bnBytes(bn, width);
    BN_clear_free(bn);
    return b;
}

// The selection tells OpenSSL whether to expect a public key or a whole pair. The caller keeps the
// builder and the values pushed into it alive until this returns.
Own<EVP_PKEY> fromData(const char *type, int selection, OSSL_PARAM_BLD *bld) {
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return Own<EVP_PKEY>();
    return Own<EVP_PKEY>(key);
}

// Pushes a big-endian integer; the BIGNUM lives as long as the builder needs it.
void pushBn(OSSL_PARAM_BLD *bld, const char *name, const Bytes &v, std::vector<Own<BIGNUM>> *keep) {
    // The builder stores only a pointer to the number. When the vector grows it moves the owners,
    // not the numbers, so pointers pushed earlier stay valid.
    keep->emplace_back(BN_bin2bn(v.data(), int(v.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, name, keep->back().get());
}

// A null priv gives a public key. Otherwise both primes and the CRT values go in beside d.
Own<EVP_PKEY> rsaKey(const Bytes &n, const Bytes &e, const RsaKey *priv) {
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    std::vector<Own<BIGNUM>> keep;
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, &keep);
    pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, &keep);
    if (priv) {
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_D, priv->d, &keep);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, priv->p, &keep);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, priv->q, &keep);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->dp, &keep);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->dq, &keep);
        pushBn(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->qinv, &keep);
    }
    return fromData("RSA", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

bool rsaComponents(EVP_PKEY *key, RsaKey *out) {
    int bits = EVP_PKEY_get_bits(key);
    // A 2048-bit key has kb 256 and kh 128. The exponent has a fixed width of 4, so 65537 is
    // stored as 00 01 00 01.
    size_t kb = size_t(bits) / 8, kh = kb / 2;
    out->n = param(key, OSSL_PKEY_PARAM_RSA_N, kb);
    out->e = param(key, OSSL_PKEY_PARAM_RSA_E, 4);
    out->d = param(key, OSSL_PKEY_PARAM_RSA_D, kb);
    out->p = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, kh);
    out->q = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, kh);
    out->dp = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, kh);
    out->dq = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, kh);
    out->qinv = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, kh);
    // With a null pointer i2d_PrivateKey allocates the buffer itself, hence the OPENSSL_free after
    // the copy.
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    if (n <= 0) return false;
    out->der.assign(der, der + n);
    OPENSSL_free(der);
    // A key of another type has no n or d and is refused here.
    return !out->n.empty() && !out->d.empty();
}

// Runs an encrypt- or decrypt-like operation with a padding mode.
bool rsaRun(EVP_PKEY *key, bool encrypt, int padding, const Bytes &in, Bytes *out) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return false;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return false;
    // The first run, without an output buffer, gives an upper bound; the second gives the true
    // length. Unwrapping a 16-byte key with RSA-2048 may reserve 256 bytes and then shrink to 16.
    size_t n = 0;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (run(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return false;
    out->resize(n);
    if (run(ctx.get(), out->data(), &n, in.data(), in.size()) != 1) return false;
    out->resize(n);
    return true;
}

Own<EVP_PKEY> sm2Key(const Bytes &d, const Bytes &x, const Bytes &y) {
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    std::vector<Own<BIGNUM>> keep;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // 0x04 marks an uncompressed point, so x and y must be 32 bytes each, 65 in all. The builder
    // refers to pub without copying it, so pub has to live until fromData() has run.
    Bytes pub = {0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (!d.empty()) pushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d, &keep);
    return fromData("SM2", d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, bld.get());
}

bool publicPoint(const Bytes &d, Bytes *x, Bytes *y) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT *point = group ? EC_POINT_new(group) : nullptr;
    Own<BIGNUM> k(BN_bin2bn(d.data(), int(d.size()), nullptr));
    uint8_t buf[65];
    // Computes d times the curve's generator. The encoded point is 0x04, then x in bytes 1 to 32
    // and y in bytes 33 to 64.
    bool ok = point && EC_POINT_mul(group, point, k.get(), nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) == 65;
    // Both are freed before the result is tested, so the failure path does not leak; the free
    // functions accept null.
    EC_POINT_free(point);
    EC_GROUP_free(group);
    if (!ok) return false;
    x->assign(buf + 1, buf + 33);
    y->assign(buf + 33, buf + 65);
    return true;
}

// --- the DER of an SM2 cipher text: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c } ---
void derLength(Bytes &out, size_t n) {
    // Lengths below 128 take one byte, larger ones a prefix with the count of length bytes: 100 is
    // 64, 200 is 81 C8, 300 is 82 01 2C in hex. The content must be shorter than 65536 bytes.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }
}

void derItem(Bytes &out, uint8_t tag, const Bytes &v) {
    out.push_back(tag);
    derLength(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

Bytes derInteger(const Bytes &v) {
    // DER wants the shortest form, and a set top bit would mean a negative number. So 00 00 7F
    // becomes 7F, 00 00 80 becomes 00 80, and an empty value becomes a single 00.
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    Bytes b(v.begin() + long(i), v.end());
    if (b.empty() || (b[0] & 0x80)) b.insert(b.begin(), 0x00);
    return b;
}

// Reads one item with the expected tag, copies its content and leaves p behind it, so that calls
// in a row walk through a sequence. After a failure p may already have moved.
bool derRead(const uint8_t *&p, const uint8_t *end, uint8_t tag, Bytes *value) {
    if (end - p < 2 || p[0] != tag) return false;
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7F;
        // Refuses the indefinite form (no length bytes) and more than two length bytes, the most
        // derLength() writes.
        if (bytes == 0 || bytes > 2 || size_t(end - p) < bytes) return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *p++;
    }
    // Compares with what is left, so a length that is too large cannot lead the copy past the end.
    if (size_t(end - p) < n) return false;
    value->assign(p, p + n);
    p += n;
    return true;
}

// Undoes derInteger(): a 33-byte integer loses its leading sign byte, and a 31-byte one gains a
// zero in front.
Bytes fixed32(const Bytes &integer) {
    Bytes b(32, 0);
    size_t skip = integer.size() > 32 ? integer.size() - 32 : 0;
    std::memcpy(b.data() + 32 - (integer.size() - skip), integer.data() + skip, integer.size() - skip);
    return b;
}

}  // namespace

bool rsaGenerate(int bits, RsaKey *out) {
    // The size is a variable argument that OpenSSL reads as size_t, so passing the int without the
    // cast would be undefined.
    Own<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    return key && rsaComponents(key.get(), out);
}

bool rsaFromDer(const Bytes &der, RsaKey *out) {
    // The decoder advances the pointer it is given, hence a separate variable. It detects PKCS#1
    // and PKCS#8 by itself.
    const unsigned char *p = der.data();
    Own<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
    return key && rsaComponents(key.get(), out);
}

bool rsaPublicRaw(const Bytes &n, const Bytes &e, const Bytes &in, Bytes *out) {
    Own<EVP_PKEY> key = rsaKey(n, e, nullptr);
    // Encryption without padding is the bare public operation. The input, read as a number, must
    // be smaller than n.
    return key && rsaRun(key.get(), true, RSA_NO_PADDING, in, out);
}

bool rsaPrivateRaw(const RsaKey &k, const Bytes &in, Bytes *out) {
    Own<EVP_PKEY> key = rsaKey(k.n, k.e, &k);
    return key && rsaRun(key.get(), false, RSA_NO_PADDING, in, out);
}

bool rsaWrap(const Bytes &n, const Bytes &e, const Bytes &plain, Bytes *out) {
    Own<EVP_PKEY> key = rsaKey(n, e, nullptr);
    // The padding takes at least 11 bytes, so a 2048-bit key wraps at most 245 bytes.
    return key && rsaRun(key.get(), true, RSA_PKCS1_PADDING, plain, out);
}

bool rsaUnwrap(const RsaKey &k, const Bytes &wrapped, Bytes *plain) {
    Own<EVP_PKEY> key = rsaKey(k.n, k.e, &k);
    return key && rsaRun(key.get(), false, RSA_PKCS1_PADDING, wrapped, plain);
}

bool sm2PublicOf(const Bytes &d, Bytes *x, Bytes *y) { return publicPoint(d, x, y); }

bool sm2Generate(Sm2Key *out) {
    Own<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) return false;
    // Only d is taken from the generated key; x and y are computed from it, the same way
    // sm2PublicOf() does.
    out->d = param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    return !out->d.empty() && publicPoint(out->d, &out->x, &out->y);
}

bool sm2Sign(const Bytes &d, const uint8_t digest[32], Bytes *r, Bytes *s) {
    Bytes x, y;
    if (!publicPoint(d, &x, &y)) return false;
    Own<EVP_PKEY> key = sm2Key(d, x, y);
    if (!key) return false;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    // No digest is set on the context, so the 32 bytes are signed as they are; any hashing,
    // including that of the SM2 signer identity, is up to the caller.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &n, digest, 32) != 1)
        return false;
    Bytes der(n);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &n, digest, 32) != 1) return false;
    const unsigned char *p = der.data();
    // The signature is a SEQUENCE of two INTEGERs, the same layout as for ECDSA, so that decoder
    // splits it. r and s still belong to sig and are copied out before it is freed.
    Own<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, long(n)));
    if (!sig) return false;
    *r = bnBytes(ECDSA_SIG_get0_r(sig.get()), 32);
    *s = bnBytes(ECDSA_SIG_get0_s(sig.get()), 32);
    return true;
}

bool sm2Verify(const Bytes &x, const Bytes &y, const uint8_t digest[32], const Bytes &r, const Bytes &s) {
    Own<EVP_PKEY> key = sm2Key({}, x, y);
    if (!key) return false;
    Bytes der;
    Bytes body;
    // The body is built first because the outer SEQUENCE needs its length. With 32-byte r and s
    // whose top bits are set, each item takes 35 bytes, the body 70 and the whole 72.
    derItem(body, 0x02, derInteger(r));
    derItem(body, 0x02, derInteger(s));
    derItem(der, 0x30, body);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, 32) == 1;
}

bool sm2Encrypt(const Bytes &x, const Bytes &y, const Bytes &plain, Sm2Cipher *out) {
    Own<EVP_PKEY> key = sm2Key({}, x, y);
    if (!key) return false;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1)
        return false;
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) != 1) return false;
    // n now holds the length actually written, which can be less than the buffer's size.
    const uint8_t *p = der.data(), *end = der.data() + n;
    Bytes seq, ix, iy;
    if (!derRead(p, end, 0x30, &seq)) return false;
    // Continues inside the sequence's content; p points into seq from here on, so seq must stay
    // unchanged until the four parts are read.
    p = seq.data();
    end = seq.data() + seq.size();
    if (!derRead(p, end, 0x02, &ix) || !derRead(p, end, 0x02, &iy) || !derRead(p, end, 0x04, &out->hash) ||
        !derRead(p, end, 0x04, &out->c))
        return false;
    // DER integers vary in length with their leading bits, so both coordinates are brought back to
    // 32 bytes.
    out->x = fixed32(ix);
    out->y = fixed32(iy);
    return true;
}

bool sm2Decrypt(const Bytes &d, const Sm2Cipher &in, Bytes *plain) {
    Bytes x, y;
    if (!publicPoint(d, &x, &y)) return false;
    Own<EVP_PKEY> key = sm2Key(d, x, y);
    if (!key) return false;
    Bytes body, der;
    // The parts must go in the order in which sm2Encrypt() reads them: x, y, hash, cipher text.
    // Decryption recomputes the hash and fails when it differs.
    derItem(body, 0x02, derInteger(in.x));
    derItem(body, 0x02, derInteger(in.y));
    derItem(body, 0x04, in.hash);
    derItem(body, 0x04, in.c);
    derItem(der, 0x30, body);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
        return false;
    plain->resize(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &n, der.data(), der.size()) != 1) return false;
    plain->resize(n);
    return true;
}

Bytes sm3Of(const Bytes &data) {
    // An SM3 digest has 32 bytes, so it fills the buffer exactly; empty data gives the digest of
    // the empty message.
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

}  // namespace ukeysim
