// The token stand-in's public-key arithmetic, all through OpenSSL: RSA key pairs, raw RSA and
// PKCS#1 v1.5 key wrapping, SM2 key pairs, signatures over a given 32-byte digest and SM2
// encryption in the C1 C3 C2 parts the token's blobs carry. Integers are big-endian byte strings.
#pragma once

#include <cstdint>
#include <vector>

namespace ukeysim {

using Bytes = std::vector<uint8_t>;

struct RsaKey {
    Bytes n, e;                        // e: 4 bytes
    Bytes d, p, q, dp, dq, qinv;       // d: as long as n; the others half of it
    Bytes der;                         // the private key as OpenSSL writes it (PKCS#1 / PKCS#8 DER)
};
bool rsaGenerate(int bits, RsaKey *out);
bool rsaFromDer(const Bytes &der, RsaKey *out);
// x^e mod n and x^d mod n over exactly len(n) bytes, no padding.
bool rsaPublicRaw(const Bytes &n, const Bytes &e, const Bytes &in, Bytes *out);
bool rsaPrivateRaw(const RsaKey &key, const Bytes &in, Bytes *out);
// PKCS#1 v1.5 encryption padding (block type 2).
bool rsaWrap(const Bytes &n, const Bytes &e, const Bytes &plain, Bytes *out);
bool rsaUnwrap(const RsaKey &key, const Bytes &wrapped, Bytes *plain);

struct Sm2Key {
    Bytes d, x, y;  // 32 bytes each; d empty for a public key
};
bool sm2Generate(Sm2Key *out);
bool sm2PublicOf(const Bytes &d, Bytes *x, Bytes *y);
bool sm2Sign(const Bytes &d, const uint8_t digest[32], Bytes *r, Bytes *s);
bool sm2Verify(const Bytes &x, const Bytes &y, const uint8_t digest[32], const Bytes &r, const Bytes &s);

struct Sm2Cipher {
    Bytes x, y, hash, c;  // C1 (32 + 32), C3 (32), C2
};
bool sm2Encrypt(const Bytes &x, const Bytes &y, const Bytes &plain, Sm2Cipher *out);
bool sm2Decrypt(const Bytes &d, const Sm2Cipher &in, Bytes *plain);

Bytes sm3Of(const Bytes &data);

}  // namespace ukeysim
