// Host-side SM4 (encryption only, ECB and CBC), SM3 and SHA-1 for the PIN blocks, their MAC and
// the device PIN. The primitives come from OpenSSL's libcrypto; these entry points keep the
// library's own calling rules (round keys, 0x0A000006 for bad lengths).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko {

struct Sm3Context {
    void *md = nullptr;  // EVP_MD_CTX
};

uint32_t sm4KeySchedule(const uint8_t key[16], uint32_t roundKeys[32]);
uint32_t sm4EcbCrypt(const uint8_t *key, const uint8_t *input, size_t length, uint8_t *output);
uint32_t sm4CbcEncrypt(const uint8_t *iv, const uint8_t *input, size_t length, uint8_t *output, const uint8_t *key);

void sm3Digest(const uint8_t *input, size_t length, uint8_t out[32]);
bool sm3Init(Sm3Context *ctx);
void sm3Update(Sm3Context *ctx, const uint8_t *input, size_t length);
void sm3Final(Sm3Context *ctx, uint8_t out[32]);

void sha1Digest(const uint8_t *input, size_t length, uint8_t out[20]);

// Lower-case hex of len bytes into out (2 * len characters, NUL-terminated).
void hexEncodeLower(const uint8_t *in, size_t len, char *out);

}  // namespace pelko
