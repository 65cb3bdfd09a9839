/*
 * Wraps libcrypto's EVP calls for SM4 encryption, SM3 and SHA-1, and adds a hand-written SM4 key
 * expansion and a hex encoder. Both SM4 entry points check their arguments and share sm4Run, which
 * owns the cipher context for one call. SM3 can run in one step through sm3Digest or as sm3Init,
 * any number of sm3Update calls and sm3Final, in that order; the context is allocated by the first
 * and freed by the last. The SM4 functions return a status, whereas the one-step digests return
 * nothing and zero their output before they start.
 */
#include "host_crypto.h"

#include <openssl/evp.h>

#include <cstring>

#include "skf.h"

namespace pelko {

namespace {

// The standard's key expansion, kept only because callers may ask for the round keys; the
// ciphers themselves run through libcrypto.
constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05, 0x2b, 0x67, 0x9a,
    0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef,
    0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62, 0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80,
    0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6, 0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19,
    0xe6, 0x85, 0x4f, 0xa8, 0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d,
    0x35, 0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87, 0xd4, 0x00,
    0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e, 0xea, 0xbf, 0x8a, 0xd2, 0x40,
    0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1, 0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55,
    0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3, 0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23,
    0xab, 0x0d, 0x53, 0x4e, 0x6f, 0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c,
    0x5b, 0x51, 0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8, 0x0a,
    0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0, 0x89, 0x69, 0x97, 0x4a,
    0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84, 0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d,
    0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// n must lie between 1 and 31, since n = 0 would shift by 32, which is undefined; the callers here
// pass 13 and 23.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads big-endian: 01 23 45 67 becomes 0x01234567. The casts come before the shifts because a
// byte would otherwise be promoted to signed int.
uint32_t load32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Encrypts whole blocks without padding; ECB when iv is null, CBC otherwise.
bool sm4Run(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t len,
            uint8_t *out) {
    // An empty input succeeds without a context and leaves out untouched.
    if (len == 0) return true;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n1 = 0, n2 = 0;
    // Padding has to be off before the data goes in: with it on, 16 input bytes would produce 32
    // and overrun an output buffer sized like the input. The final comparison confirms that as
    // many bytes came out as went in.
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n1, in, int(len)) == 1 && EVP_EncryptFinal_ex(ctx, out + n1, &n2) == 1 &&
              size_t(n1 + n2) == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

uint32_t sm4KeySchedule(const uint8_t key[16], uint32_t roundKeys[32]) {
    // Four seed words followed by the 32 round keys; each new word depends on the four before it.
    uint32_t k[36];
    for (int i = 0; i < 4; ++i) k[i] = load32(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        uint32_t ck = 0;
        // Builds the round constant from bytes (4i + j) * 7 mod 256: round 0 gives 0x00070e15,
        // round 1 gives 0x1c232a31.
        for (int j = 0; j < 4; ++j) ck = (ck << 8) | uint32_t(((4 * i + j) * 7) & 0xFF);
        uint32_t t = k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck;
        uint32_t b = (uint32_t(kSbox[t >> 24]) << 24) | (uint32_t(kSbox[(t >> 16) & 0xFF]) << 16) |
                     (uint32_t(kSbox[(t >> 8) & 0xFF]) << 8) | kSbox[t & 0xFF];
        // Rotations 13 and 23 belong to the key expansion; SM4's data rounds use a different set.
        k[i + 4] = k[i] ^ b ^ rotl(b, 13) ^ rotl(b, 23);
        roundKeys[i] = k[i + 4];
    }
    return 0;
}

// Encrypts only, despite the neutral name. A length of 20 is refused since 20 % 16 is 4, while 0
// passes and writes nothing.
uint32_t sm4EcbCrypt(const uint8_t *key, const uint8_t *input, size_t length, uint8_t *output) {
    if (!key || !input || !output || length % 16 != 0) return SAR_INVALIDPARAMERR;
    return sm4Run(EVP_sm4_ecb(), key, nullptr, input, length, output) ? 0 : SAR_FAIL;
}

// The key comes last here but first in sm4EcbCrypt. The iv isn't updated, so a caller continuing
// the chain passes the last 16 output bytes as the next iv.
uint32_t sm4CbcEncrypt(const uint8_t *iv, const uint8_t *input, size_t length, uint8_t *output, const uint8_t *key) {
    if (!iv || !input || !output || !key || length % 16 != 0) return SAR_INVALIDPARAMERR;
    return sm4Run(EVP_sm4_cbc(), key, iv, input, length, output) ? 0 : SAR_FAIL;
}

// Overwrites ctx->md, so ctx must not hold a digest still in progress. On failure md is null,
// which turns sm3Update into a no-op and makes sm3Final leave its output alone.
bool sm3Init(Sm3Context *ctx) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sm3(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        ctx->md = nullptr;
        return false;
    }
    ctx->md = md;
    return true;
}

void sm3Update(Sm3Context *ctx, const uint8_t *input, size_t length) {
    if (ctx->md && length) EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->md), input, length);
}

void sm3Final(Sm3Context *ctx, uint8_t out[32]) {
    unsigned int n = 0;
    if (ctx->md) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx->md), out, &n);
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx->md));
    // Clearing the pointer makes a second sm3Final harmless: it writes nothing and frees null.
    ctx->md = nullptr;
}

void sm3Digest(const uint8_t *input, size_t length, uint8_t out[32]) {
    Sm3Context ctx;
    // Gives out defined bytes even when no context can be made and the function returns early.
    std::memset(out, 0, 32);
    if (!sm3Init(&ctx)) return;
    sm3Update(&ctx, input, length);
    sm3Final(&ctx, out);
}

void sha1Digest(const uint8_t *input, size_t length, uint8_t out[20]) {
    unsigned int n = 0;
    std::memset(out, 0, 20);
    EVP_Digest(input, length, out, &n, EVP_sha1(), nullptr);
}

// out needs 2 * len + 1 bytes. The high half of each byte comes first, so 0xA7 becomes "a7"; a len
// of 0 gives an empty string.
void hexEncodeLower(const uint8_t *in, size_t len, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0F];
    }
    out[2 * len] = '\0';
}

}  // namespace pelko
