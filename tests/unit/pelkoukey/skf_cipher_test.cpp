// Session keys, block ciphers and MACs: the frames that reach the token, the host's buffering and
// padding, SM4-OFB on this side, and results against OpenSSL's SM4 under the same key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "skf_cmd.h"
#include "ukey_fixture.h"

using namespace ukeytest;

namespace {

using Bytes = std::vector<uint8_t>;

// Both sides use this key: setKey loads it through SKF_SetSymmKey and openssl() computes with it,
// so their results can be compared byte for byte.
const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The step of 31 is odd, so the bytes repeat only after 256, and neighbouring 16-byte blocks
// differ. The 2000-byte chunks also start at different points of the cycle (2000 % 256 = 208), so
// blocks or chunks sent in the wrong order change the expected ciphertext.
Bytes pattern(size_t n, int seed = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
    return b;
}

// OpenSSL's SM4 without padding over whole data (OFB: any length).
Bytes openssl(const EVP_CIPHER *cipher, const Bytes &in, bool encrypt = true, const uint8_t *iv = kIv) {
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, iv, encrypt ? 1 : 0);
    // With padding off, the output is as long as the input, and callers that want padding apply
    // pkcs5() first. ECB and CBC input must therefore be whole blocks, since a tail would be
    // missing from the result.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &a, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(a + b));
    return out;
}

// Adds n bytes of value n, with n from 1 to block and never 0. For example 20 bytes get 12 bytes
// of 0x0C, while 64 bytes get a whole extra block of 0x10.
Bytes pkcs5(Bytes b, size_t block = 16) {
    size_t n = block - b.size() % block;
    b.insert(b.end(), n, uint8_t(n));
    return b;
}

// The IV bytes are the same whatever ivLength says, so a test can state a wrong length such as 8
// or 33 without preparing other data. The memset keeps the remaining fields zero, which the
// expected init frames rely on.
BLOCKCIPHERPARAM param(ULONG padding, ULONG ivLength = 16) {
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.IV, kIv, sizeof kIv);
    p.IVLen = ivLength;
    p.PaddingType = padding;
    return p;
}

std::string hexOf(const Bytes &b) { return hex(b.data(), b.size()); }

class Ciphers : public TokenDeviceTest {
protected:
    // The algorithm id belongs to the key handle, so a test picks ECB, CBC, OFB or MAC here and
    // not at init. A failure is reported but does not stop the test, and the handle may then be
    // null.
    HANDLE setKey(ULONG alg) {
        HANDLE key = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE *>(kKey), alg, &key), ULONG(SAR_OK)) << alg;
        return key;
    }
    // One-shot encryption; the result code goes to rc.
    Bytes encrypt(HANDLE key, const Bytes &in, ULONG *rc) {
        // The 32 spare bytes cover the largest padding, one block of 16, so the helper itself does
        // not run into the buffer check.
        Bytes out(in.size() + 32);
        ULONG length = ULONG(out.size());
        *rc = SKF_Encrypt(key, const_cast<BYTE *>(in.data()), ULONG(in.size()), out.data(), &length);
        // The result is empty after a failure, so an output size of 0 in a case table goes with an
        // error code.
        out.resize(*rc == SAR_OK ? length : 0);
        return out;
    }
    // Mirrors encrypt(). The output has to be sized from the ciphertext and not from the expected
    // plaintext, because stripping the padding happens after the blocks are decrypted.
    Bytes decrypt(HANDLE key, const Bytes &in, ULONG *rc) {
        Bytes out(in.size() + 32);
        ULONG length = ULONG(out.size());
        *rc = SKF_Decrypt(key, const_cast<BYTE *>(in.data()), ULONG(in.size()), out.data(), &length);
        out.resize(*rc == SAR_OK ? length : 0);
        return out;
    }
    // The instruction bytes and data lengths of the requests since the last clear.
    std::vector<std::string> commands() {
        // A request is a hex string: characters 2-3 are the instruction and 10-13 the extended
        // data length, printed here in decimal. "80A40000000014..." becomes "A4:20".
        std::vector<std::string> out;
        for (const auto &r : requests()) out.push_back(r.substr(2, 2) + ":" + std::to_string(std::stoi(r.substr(10, 4), nullptr, 16)));
        return out;
    }
};

}  // namespace

TEST_F(Ciphers, SetSymmKeySendsTheKeyLengthOfItsAlgorithm) {
    struct Case {
        ULONG alg;
        size_t keyLength;
        ULONG rc;  // the stand-in keeps SM4 keys only and answers 6A99 to the others
    } cases[] = {{0x401, 16, SAR_OK},  {0x2001, 24, SAR_NOTSUPPORTYETERR}, {0x8010, 24, SAR_NOTSUPPORTYETERR},
                 {0x10002, 32, SAR_NOTSUPPORTYETERR}, {0x2003, 16, SAR_NOTSUPPORTYETERR}, {0x408, 16, SAR_OK}};
    // The longest key in the table has 32 bytes; the shorter ones are prefixes of this buffer.
    Bytes key = pattern(32, 3);
    for (const auto &c : cases) {
        sim_.clearFrames("tok");
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), c.alg, &h), c.rc) << c.alg;
        char head[64];
        // The data is four zero bytes, the algorithm id in four bytes, the key length in two and
        // then the key, hence 10 + keyLength. A 16-byte key gives 26, written 001A. The closing
        // 0002 asks for the two-byte key id.
        snprintf(head, sizeof head, "80A2000000%04X00000000%08X%04X", unsigned(10 + c.keyLength), unsigned(c.alg),
                 unsigned(c.keyLength));
        EXPECT_EQ(requests(), (std::vector<std::string>{head + hex(key.data(), c.keyLength) + "0002"})) << c.alg;
        // Only the algorithms that the token accepts yield a handle; for the others h stays null
        // and there is nothing to close.
        if (h) {
            EXPECT_EQ(SKF_CloseHandle(h), ULONG(SAR_OK));
        }
    }
    sim_.clearFrames("tok");
    // The address of a local array was never given out as a device handle. It gets a different
    // code from null: SAR_INVALIDPARAMERR instead of SAR_INVALIDHANDLEERR.
    char bogus[8];
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(nullptr, key.data(), 0x401, &h), ULONG(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_SetSymmKey(bogus, key.data(), 0x401, &h), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_SetSymmKey(dev_, nullptr, 0x401, &h), ULONG(SAR_INVALIDPARAMERR));
    // An answer that is not exactly the 2-byte key id makes no handle.
    sim_.cannedAnswers("tok", 0xA2, {"0102039000"});
    // The canned answer reports success with 9000 but carries three bytes, 010203, so the status
    // word alone does not decide.
    EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), 0x401, &h), ULONG(SAR_FAIL));
    EXPECT_EQ(h, nullptr);
}

TEST_F(Ciphers, EcbAndCbcOnTheTokenMatchOpenSslUnderTheKeySet) {
    Bytes plain = pattern(64);
    struct Case {
        ULONG alg;
        const EVP_CIPHER *cipher;
        // After the four zero bytes come the key id, the algorithm id and the IV length. The ids
        // are 0101 and then 0102, because each pass sets a new key. The data length is 20 (0x14)
        // for ECB and 36 (0x24) for CBC, the difference being the 16 IV bytes.
        const char *initHead;  // the init frame up to the IV
    } cases[] = {{SGD_SM4_ECB, EVP_sm4_ecb(), "80A40000000014000000000101000004010000"},
                 {SGD_SM4_CBC, EVP_sm4_cbc(), "80A40000000024000000000102000004020010"}};
    for (const auto &c : cases) {
        HANDLE key = setKey(c.alg);
        sim_.clearFrames("tok");
        ASSERT_EQ(SKF_EncryptInit(key, param(0)), ULONG(SAR_OK));
        // ECB states IV length 0000 and sends no IV, although param() always fills one in.
        std::string iv = c.alg == SGD_SM4_CBC ? hex(kIv, 16) : "";
        EXPECT_EQ(requests(), (std::vector<std::string>{c.initHead + iv + "00000000" "00000000"}));
        ULONG rc = 0;
        Bytes cipher = encrypt(key, plain, &rc);
        ASSERT_EQ(rc, ULONG(SAR_OK));
        EXPECT_EQ(hexOf(cipher), hexOf(openssl(c.cipher, plain))) << c.alg;
        // The same handle now changes direction, and padding 1 makes the host strip the last
        // block: 64 bytes were padded to 80, and 64 must come back.
        ASSERT_EQ(SKF_DecryptInit(key, param(1)), ULONG(SAR_OK));
        Bytes padded = openssl(c.cipher, pkcs5(plain));
        EXPECT_EQ(hexOf(decrypt(key, padded, &rc)), hexOf(plain));
        EXPECT_EQ(rc, ULONG(SAR_OK));
        // A one-shot operation ends the token's operation: without a new init the token refuses.
        encrypt(key, plain, &rc);
        // The refusal comes from the token's state: the host still sends the data, and the token's
        // status is turned into this code.
        EXPECT_EQ(rc, ULONG(SAR_NOTINITIALIZEERR));
        SKF_CloseHandle(key);
    }
}

TEST_F(Ciphers, LengthsPaddingAndChunks) {
    HANDLE key = setKey(SGD_SM4_ECB);
    struct Case {
        ULONG padding;
        size_t length;
        ULONG rc;
        size_t outLength;
        // A data command carries at most 2000 bytes plus 6 for the four zero bytes and the key id.
        // Up to one chunk goes as a single A6: 32 bytes padded to 48 give 54. Longer data goes as
        // A8 chunks with AA for the last: 4000 padded to 4016 splits into 2000, 2000 and 16. The
        // unpadded 33 bytes fail on the host, so only the init appears.
        std::vector<std::string> commands;
    } cases[] = {
        {1, 32, SAR_OK, 48, {"A4:20", "A6:54"}},
        {0, 33, SAR_INDATALENERR, 0, {"A4:20"}},
        {0, 2000, SAR_OK, 2000, {"A4:20", "A6:2006"}},
        {0, 4000, SAR_OK, 4000, {"A4:20", "A8:2006", "AA:2006"}},
        {1, 4000, SAR_OK, 4016, {"A4:20", "A8:2006", "A8:2006", "AA:22"}},
    };
    for (const auto &c : cases) {
        sim_.clearFrames("tok");
        ASSERT_EQ(SKF_EncryptInit(key, param(c.padding)), ULONG(SAR_OK));
        Bytes plain = pattern(c.length);
        ULONG rc = 0;
        Bytes out = encrypt(key, plain, &rc);
        EXPECT_EQ(rc, c.rc) << c.length;
        EXPECT_EQ(out.size(), c.outLength) << c.length;
        if (rc == SAR_OK) {
            EXPECT_EQ(hexOf(out), hexOf(openssl(EVP_sm4_ecb(), c.padding ? pkcs5(plain) : plain)));
        }
        EXPECT_EQ(commands(), c.commands) << c.length;
    }
    // Output convention before any traffic: null output asks, a short one gets the length.
    ASSERT_EQ(SKF_EncryptInit(key, param(1)), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    Bytes plain = pattern(32), out(64);
    ULONG length = 0;
    // The size query goes to the internal command directly. The length it reports includes the
    // padding: 32 bytes need 48.
    EXPECT_EQ(pelko::skfCmdEncrypt(static_cast<pelko::KeyHandleNode *>(key), plain.data(), 32, nullptr, &length),
              ULONG(SAR_OK));
    EXPECT_EQ(length, 48u);
    // One byte short of the 48 needed: the call fails but writes the required length back, so a
    // caller can allocate and repeat.
    length = 47;
    EXPECT_EQ(SKF_Encrypt(key, plain.data(), 32, out.data(), &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 48u);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ciphers, EveryReplyMustBeAsLongAsItsChunk) {
    HANDLE key = setKey(SGD_SM4_ECB);
    Bytes plain = pattern(16);
    struct Case {
        // Each reply ends in its two status bytes. The first carries 17 data bytes for a 16-byte
        // chunk and the second 15. Too long gives SAR_BUFFER_TOO_SMALL even though the caller's
        // buffer has 48 bytes, because the limit is the chunk; too short gives SAR_FAIL. The rest
        // are bare error statuses.
        const char *reply;
        ULONG rc;
    } cases[] = {{"00112233445566778899AABBCCDDEEFF009000", SAR_BUFFER_TOO_SMALL},
                 {"00112233445566778899AABBCCDDEE9000", SAR_FAIL},
                 {"6A8C", SAR_KEYNOTFOUNTERR},
                 {"6A88", SAR_APPLICATION_NOT_EXISTS},
                 {"6985", SAR_NOTINITIALIZEERR},
                 {"6F00", SAR_FAIL}};
    for (const auto &c : cases) {
        ASSERT_EQ(SKF_EncryptInit(key, param(0)), ULONG(SAR_OK));
        // A6 is the command for data that fits in one chunk, so the canned reply replaces the
        // answer to the encryption and leaves the init alone.
        sim_.cannedAnswers("tok", 0xA6, {c.reply});
        ULONG rc = 0;
        encrypt(key, plain, &rc);
        EXPECT_EQ(rc, c.rc) << c.reply;
    }
}

TEST_F(Ciphers, MultiPartEncryptionKeepsThePartialBlock) {
    HANDLE key = setKey(SGD_SM4_ECB);
    Bytes plain = pattern(20);
    // The padded pass comes first because its final uses up the held bytes. The unpadded pass
    // would leave 4 bytes behind for whatever follows.
    for (ULONG padding : {1u, 0u}) {
        ASSERT_EQ(SKF_EncryptInit(key, param(padding)), ULONG(SAR_OK));
        sim_.clearFrames("tok");
        Bytes out(64);
        ULONG length = ULONG(out.size());
        ASSERT_EQ(SKF_EncryptUpdate(key, plain.data(), 20, out.data(), &length), ULONG(SAR_OK));
        EXPECT_EQ(length, 16u);
        // Of the 20 bytes only the whole block travels, 16 + 6 = 22; the other 4 wait in the key
        // record.
        EXPECT_EQ(commands(), (std::vector<std::string>{"A8:22"}));
        Bytes last(32);
        ULONG lastLength = ULONG(last.size());
        ULONG rc = SKF_EncryptFinal(key, last.data(), &lastLength);
        // The final pads the 4 held bytes with 12 bytes of 0x0C to one block. Joined to the
        // update's block, this must equal encrypting the padded 20 bytes in one go.
        if (padding == 1) {
            ASSERT_EQ(rc, ULONG(SAR_OK));
            ASSERT_EQ(lastLength, 16u);
            Bytes whole(out.begin(), out.begin() + 16);
            whole.insert(whole.end(), last.begin(), last.begin() + 16);
            EXPECT_EQ(hexOf(whole), hexOf(openssl(EVP_sm4_ecb(), pkcs5(plain))));
        } else {
            EXPECT_EQ(rc, ULONG(SAR_INDATALENERR));
            // The 4 bytes stay: a new init does not clear them, and a padded final takes them.
            ASSERT_EQ(SKF_EncryptInit(key, param(1)), ULONG(SAR_OK));
            // The length is both input and output, so it must be set back to the buffer size after
            // the failed call.
            lastLength = ULONG(last.size());
            ASSERT_EQ(SKF_EncryptFinal(key, last.data(), &lastLength), ULONG(SAR_OK));
            Bytes tail(plain.begin() + 16, plain.end());
            EXPECT_EQ(hex(last.data(), lastLength), hexOf(openssl(EVP_sm4_ecb(), pkcs5(tail))));
        }
    }
    // The remainder is recorded before the blocks go: a failed command loses that call's blocks.
    ASSERT_EQ(SKF_EncryptInit(key, param(1)), ULONG(SAR_OK));
    auto *rec = static_cast<pelko::KeyHandleNode *>(key);
    Bytes failed(64);
    ULONG failedLength = ULONG(failed.size());
    sim_.cannedAnswers("tok", 0xA8, {"6A8C"});
    EXPECT_EQ(SKF_EncryptUpdate(key, plain.data(), 20, failed.data(), &failedLength), ULONG(SAR_KEYNOTFOUNTERR));
    // The 4 tail bytes are already stored although the token refused the block before them, so
    // repeating the same update would put them in front of the data a second time.
    EXPECT_EQ(rec->remainderLength, 4u);
    EXPECT_EQ(hex(rec->remainder, 4), hex(plain.data() + 16, 4));
    // Emptied by hand, since an init does not clear the remainder and the length checks below
    // count on starting with nothing held.
    pelko::skfKeySetRemainder(rec, nullptr, 0);
    // A null output asks for the whole blocks and changes nothing; length 0 is refused.
    ASSERT_EQ(SKF_EncryptInit(key, param(1)), ULONG(SAR_OK));
    ULONG length = 99;
    EXPECT_EQ(pelko::skfCmdEncryptUpdate(static_cast<pelko::KeyHandleNode *>(key), plain.data(), 20, nullptr, &length),
              ULONG(SAR_OK));
    EXPECT_EQ(length, 16u);
    Bytes out(64);
    length = 99;
    EXPECT_EQ(SKF_EncryptUpdate(key, plain.data(), 0, out.data(), &length), ULONG(SAR_INVALIDPARAMERR));
    // The refused call also overwrites the length, from 99 to 0, so a caller sees no output.
    EXPECT_EQ(length, 0u);
    length = 0;
    EXPECT_EQ(SKF_EncryptFinal(key, nullptr, &length), ULONG(SAR_OK));
    // With padding on, the final yields a block even when nothing is held, because whole-block
    // data gets 16 bytes of padding.
    EXPECT_EQ(length, 16u);
}

TEST_F(Ciphers, MultiPartDecryptionHoldsBackThePaddingBlock) {
    HANDLE key = setKey(SGD_SM4_CBC);
    Bytes plain = pattern(20);
    Bytes cipher = openssl(EVP_sm4_cbc(), pkcs5(plain));
    ASSERT_EQ(cipher.size(), 32u);
    struct Case {
        // In both cases the update gives out 16 bytes. With 32 bytes in, the second block is whole
        // but is held because it may contain the padding. With 31 in, 15 bytes are held, and the
        // final cannot decrypt a partial block.
        size_t inLength;
        ULONG updateLength;
        ULONG finalRc;
    } cases[] = {{32, 16, SAR_OK}, {31, 16, SAR_INDATAERR}};
    for (const auto &c : cases) {
        ASSERT_EQ(SKF_DecryptInit(key, param(1)), ULONG(SAR_OK));
        sim_.clearFrames("tok");
        Bytes out(64);
        ULONG length = ULONG(out.size());
        ASSERT_EQ(SKF_DecryptUpdate(key, cipher.data(), ULONG(c.inLength), out.data(), &length), ULONG(SAR_OK));
        EXPECT_EQ(length, c.updateLength);
        EXPECT_EQ(hex(out.data(), 16), hex(plain.data(), 16));
        // The chunk's expected length is the chunk's own.
        EXPECT_EQ(requests(), (std::vector<std::string>{"80B00000000016" "00000000" "0101" + hex(cipher.data(), 16) + "0010"}));
        Bytes last(32);
        ULONG lastLength = ULONG(last.size());
        EXPECT_EQ(SKF_DecryptFinal(key, last.data(), &lastLength), c.finalRc) << c.inLength;
        if (c.finalRc == SAR_OK) {
            // The held block decrypts to 4 data bytes and 12 of padding, and only the 4 are
            // returned.
            EXPECT_EQ(hex(last.data(), lastLength), hex(plain.data() + 16, 4));
        }
        // A failed final leaves the remainder: a clean start needs a final that succeeds.
        if (c.finalRc != SAR_OK) pelko::skfKeySetRemainder(static_cast<pelko::KeyHandleNode *>(key), nullptr, 0);
    }
    // The export refuses an output shorter than the input before any traffic.
    sim_.clearFrames("tok");
    Bytes out(64);
    // The check compares against the input's 32 bytes, not against the 16 that such a padded
    // update would give out.
    ULONG length = 31;
    EXPECT_EQ(SKF_DecryptUpdate(key, cipher.data(), 32, out.data(), &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ciphers, BadPaddingOfTheLastBlockIsRefused) {
    HANDLE key = setKey(SGD_SM4_ECB);
    struct Case {
        // This is the padding count in the last plaintext byte; the bytes before it are all 0x10.
        // 0x11 is 17, more than a block, and is refused. 0x10 removes 16 of the 32 bytes, and 0x01
        // removes one and leaves 31.
        uint8_t last;
        ULONG rc;
        size_t plainLength;
    } cases[] = {{0x11, SAR_INDATAERR, 0}, {0x10, SAR_OK, 16}, {0x01, SAR_OK, 31}};
    for (const auto &c : cases) {
        Bytes plain(32, 0x10);
        plain[31] = c.last;
        Bytes cipher = openssl(EVP_sm4_ecb(), plain);
        ASSERT_EQ(SKF_DecryptInit(key, param(1)), ULONG(SAR_OK));
        ULONG rc = 0;
        Bytes out = decrypt(key, cipher, &rc);
        EXPECT_EQ(rc, c.rc) << int(c.last);
        EXPECT_EQ(out.size(), c.plainLength) << int(c.last);
    }
}

TEST_F(Ciphers, InitChecksIvLengthsAndPadding) {
    HANDLE ecb = setKey(SGD_SM4_ECB), cbc = setKey(SGD_SM4_CBC);
    // A key with a 64-bit block cipher's CBC id on the token's SM4 key: only its IV rule matters.
    pelko::KeyHandleNode *rec = static_cast<pelko::KeyHandleNode *>(cbc);
    pelko::KeyHandleNode *k2002 = nullptr;
    // The record is added on the host only and borrows the key id of the CBC key, so no key is
    // loaded for it and its frames name that id.
    ASSERT_EQ(pelko::skfKeyListAdd(dev_, rec->transport, 0x2002, rec->keyId, nullptr, nullptr, 0, &k2002), 0u);
    sim_.clearFrames("tok");
    struct Case {
        // Every case runs against both init calls. ECB uses no IV, yet a stated length of 33 is
        // still refused, while the usual 16 passes.
        const char *what;
        HANDLE key;
        BLOCKCIPHERPARAM p;
        ULONG rc;
    } cases[] = {
        {"padding 2", ecb, param(2), SAR_INVALIDPARAMERR},
        {"SM4-CBC with IV 8", cbc, param(0, 8), SAR_INVALIDPARAMERR},
        {"0x2002 with IV 16", k2002, param(0, 16), SAR_INVALIDPARAMERR},
        {"ECB with IV 33", ecb, param(0, 33), SAR_INVALIDPARAMERR},
        {"null key", nullptr, param(0), SAR_INVALIDHANDLEERR},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SKF_EncryptInit(c.key, c.p), c.rc) << c.what;
        EXPECT_EQ(SKF_DecryptInit(c.key, c.p), c.rc) << c.what;
    }
    // The refusals are decided on the host, before a frame is built.
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(SKF_EncryptInit(k2002, param(0, 8)), ULONG(SAR_OK));
    // ECB sends no IV; decryption's init carries no algorithm id.
    EXPECT_EQ(SKF_DecryptInit(ecb, param(1)), ULONG(SAR_OK));
    auto frames = requests();
    ASSERT_EQ(frames.size(), 2u);
    // The key id is 0102, borrowed from the CBC key, and the data is 28 bytes (0x1C) with the
    // 8-byte IV. The decryption frame below has no algorithm id, and its 00000001 is the padding
    // type.
    EXPECT_EQ(frames[0], "80A4000000001C" "00000000" "0102" "00002002" "0008" + hex(kIv, 8) + "00000000" "00000000");
    EXPECT_EQ(frames[1], "80AC0000000010" "00000000" "0101" "0000" "00000001" "00000000");
}

TEST_F(Ciphers, OfbRunsOnTheHostWithOpenSslsKeystream) {
    HANDLE key = setKey(SGD_SM4_OFB);
    // Cleared after setKey, because loading the key does reach the token; from here on the test
    // expects no frames at all.
    sim_.clearFrames("tok");
    Bytes plain = pattern(100);
    ASSERT_EQ(SKF_EncryptInit(key, param(0)), ULONG(SAR_OK));
    ULONG rc = 0;
    // 32 bytes end on a block boundary, so the second call goes on with the third keystream block.
    // Its 68 bytes end in a partial block, which does no harm as nothing follows.
    Bytes first = encrypt(key, Bytes(plain.begin(), plain.begin() + 32), &rc);
    ASSERT_EQ(rc, ULONG(SAR_OK));
    Bytes second = encrypt(key, Bytes(plain.begin() + 32, plain.end()), &rc);
    ASSERT_EQ(rc, ULONG(SAR_OK));
    first.insert(first.end(), second.begin(), second.end());
    // Calls on block boundaries continue one keystream.
    EXPECT_EQ(hexOf(first), hexOf(openssl(EVP_sm4_ofb(), plain)));
    EXPECT_TRUE(requests().empty());

    // A short last step throws the rest of its keystream block away: the next call starts fresh.
    Bytes stream = openssl(EVP_sm4_ofb(), Bytes(96, 0));
    ASSERT_EQ(SKF_EncryptInit(key, param(0)), ULONG(SAR_OK));
    // Zero plaintext makes the output the keystream itself. 20 bytes use all of block one and 4
    // bytes of block two; the other 12 are dropped, so the next call starts at offset 32 and not
    // 20.
    Bytes a = encrypt(key, Bytes(20, 0), &rc);
    Bytes b = encrypt(key, Bytes(20, 0), &rc);
    EXPECT_EQ(hexOf(a), hex(stream.data(), 20));
    EXPECT_EQ(hexOf(b), hex(stream.data() + 32, 20));

    // Updates hold the partial block; the final uses one more block without storing it.
    ASSERT_EQ(SKF_EncryptInit(key, param(1)), ULONG(SAR_OK));
    Bytes out(64);
    ULONG length = ULONG(out.size());
    ASSERT_EQ(SKF_EncryptUpdate(key, plain.data(), 20, out.data(), &length), ULONG(SAR_OK));
    ASSERT_EQ(length, 16u);
    // Exactly one block is enough room: the 4 held bytes and 12 of padding.
    ULONG lastLength = 16;
    ASSERT_EQ(SKF_EncryptFinal(key, out.data() + 16, &lastLength), ULONG(SAR_OK));
    ASSERT_EQ(lastLength, 16u);
    Bytes padded = pkcs5(Bytes(plain.begin(), plain.begin() + 20));
    EXPECT_EQ(hex(out.data(), 32), hexOf(openssl(EVP_sm4_ofb(), padded)));
    // Decryption is the same XOR and strips the padding.
    ASSERT_EQ(SKF_DecryptInit(key, param(1)), ULONG(SAR_OK));
    Bytes back = decrypt(key, Bytes(out.begin(), out.begin() + 32), &rc);
    EXPECT_EQ(rc, ULONG(SAR_OK));
    EXPECT_EQ(hexOf(back), hex(plain.data(), 20));
    ASSERT_EQ(SKF_DecryptInit(key, param(1)), ULONG(SAR_OK));
    length = ULONG(out.size());
    Bytes plainOut(64);
    // Decryption with padding holds back the last block here too, even though the XOR could be
    // done at once: 16 bytes now, then 4 from the final.
    ASSERT_EQ(SKF_DecryptUpdate(key, out.data(), 32, plainOut.data(), &length), ULONG(SAR_OK));
    ASSERT_EQ(length, 16u);
    lastLength = 32;
    ASSERT_EQ(SKF_DecryptFinal(key, plainOut.data() + 16, &lastLength), ULONG(SAR_OK));
    EXPECT_EQ(hex(plainOut.data(), 16 + lastLength), hex(plain.data(), 20));
    EXPECT_TRUE(requests().empty());
}

TEST_F(Ciphers, OfbNeedsAKeyValueOnThisSide) {
    // A key the token made holds no value here: OFB is refused and nothing is stored.
    HANDLE made = setKey(SGD_SM4_ECB);
    pelko::KeyHandleNode *rec = static_cast<pelko::KeyHandleNode *>(made);
    pelko::KeyHandleNode *k = nullptr;
    // The new record shares the token's key id but is given no key bytes, and the host cannot
    // compute a keystream without them.
    ASSERT_EQ(pelko::skfKeyListAdd(dev_, rec->transport, SGD_SM4_OFB, rec->keyId, nullptr, nullptr, 0, &k), 0u);
    EXPECT_EQ(SKF_EncryptInit(k, param(1)), ULONG(SAR_NOTSUPPORTYETERR));
    EXPECT_EQ(SKF_DecryptInit(k, param(1)), ULONG(SAR_NOTSUPPORTYETERR));
    // The refused inits asked for padding 1 and a 16-byte IV. Both fields still being 0 shows that
    // the check comes before the record is changed.
    EXPECT_EQ(k->padding, 0u);
    EXPECT_EQ(k->ivLength, 0u);
    HANDLE key = setKey(SGD_SM4_OFB);
    EXPECT_EQ(SKF_EncryptInit(key, param(0, 8)), ULONG(SAR_INVALIDPARAMERR));
}

TEST_F(Ciphers, BoundKeysFailOnceTheirContainerIsGone) {
    HANDLE made = setKey(SGD_SM4_ECB);
    pelko::KeyHandleNode *rec = static_cast<pelko::KeyHandleNode *>(made);
    char app[8], con[8];
    pelko::KeyHandleNode *bound = nullptr;
    // The two arrays supply only addresses that were never opened as an application or a
    // container, so the key looks like one whose container has been closed. They hold no valid
    // records and must not be read as such.
    ASSERT_EQ(pelko::skfKeyListAdd(dev_, rec->transport, SGD_SM4_ECB, rec->keyId, reinterpret_cast<pelko::AppHandleNode *>(app),
                                   reinterpret_cast<pelko::ConHandleNode *>(con), 1, &bound),
              0u);
    sim_.clearFrames("tok");
    Bytes data = pattern(16), out(32);
    ULONG length = ULONG(out.size());
    // The calls run in order while this table is being built, and the loop below only compares the
    // stored results. The two finals report SAR_INVALIDPARAMERR where the others report
    // SAR_INVALIDHANDLEERR.
    struct Case {
        const char *what;
        ULONG got;
        ULONG rc;
    } cases[] = {
        {"encrypt init", SKF_EncryptInit(bound, param(0)), SAR_INVALIDHANDLEERR},
        {"decrypt init", SKF_DecryptInit(bound, param(0)), SAR_INVALIDHANDLEERR},
        {"encrypt", SKF_Encrypt(bound, data.data(), 16, out.data(), &length), SAR_INVALIDHANDLEERR},
        {"encrypt update", SKF_EncryptUpdate(bound, data.data(), 16, out.data(), &length), SAR_INVALIDHANDLEERR},
        {"decrypt update", SKF_DecryptUpdate(bound, data.data(), 16, out.data(), &length), SAR_INVALIDHANDLEERR},
        {"encrypt final", SKF_EncryptFinal(bound, out.data(), &length), SAR_INVALIDPARAMERR},
        {"decrypt final", SKF_DecryptFinal(bound, out.data(), &length), SAR_INVALIDPARAMERR},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.rc) << c.what;
    EXPECT_TRUE(requests().empty());
    // Closing still drops the key on the token.
    EXPECT_EQ(SKF_CloseHandle(bound), ULONG(SAR_OK));
    // The bound key shares its id with the first key, so this one frame also takes away the token
    // key behind that handle, which must not be used afterwards.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Ciphers, MacsMatchSm4CbcAndRefuseAHeldTail) {
    // Maps an algorithm id to the CBC id of its family, here 0x410 to 0x402, and gives 0 for an id
    // that cannot make a MAC. The table shows that a CBC id maps to itself, and that the ids
    // ending in 1 or 8 give 0.
    EXPECT_EQ(pelko::skfMacFamily(0x410), 0x402u);
    struct Family {
        uint32_t alg, cbc, macLength;
    } families[] = {{0x102, 0x102, 16}, {0x110, 0x102, 16}, {0x210, 0x202, 16}, {0x2002, 0x2002, 8},
                    {0x2010, 0x2002, 8}, {0x4010, 0x4002, 16}, {0x8010, 0x8002, 16}, {0x10010, 0x10002, 16},
                    {0x401, 0, 16},     {0x408, 0, 16},       {0x2001, 0, 16}};
    for (const auto &f : families) {
        EXPECT_EQ(pelko::skfMacFamily(f.alg), f.cbc) << f.alg;
        // The MAC length is checked only where a family exists. It is one cipher block: 8 bytes
        // for the 0x20xx ids and 16 for the others.
        if (f.cbc) {
            EXPECT_EQ(pelko::skfMacLength(f.alg), f.macLength) << f.alg;
        }
    }

    HANDLE ecb = setKey(SGD_SM4_ECB), key = setKey(SGD_SM4_MAC);
    BLOCKCIPHERPARAM p = param(1);
    HANDLE mac = nullptr;
    // The ECB id 0x401 has no MAC family, so its key cannot start a MAC.
    EXPECT_EQ(SKF_MacInit(ecb, &p, &mac), ULONG(SAR_INVALIDPARAMERR));
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_MacInit(key, &p, &mac), ULONG(SAR_OK));
    // The family's CBC id, the IV and no padding whatever the parameter says.
    EXPECT_EQ(requests(), (std::vector<std::string>{"80BC0000000024" "00000000" "0102" "00000402" "0010" + hex(kIv, 16) +
                                                    "00000000" "00000000"}));
    Bytes data = pattern(4000);
    // A CBC-MAC is the last ciphertext block of a CBC encryption. n must be a non-zero multiple of
    // 16, since nothing is padded here.
    auto cbcMac = [&](size_t n) {
        Bytes c = openssl(EVP_sm4_cbc(), Bytes(data.begin(), data.begin() + long(n)));
        return hex(c.data() + c.size() - 16, 16);
    };
    BYTE out[16];
    ULONG length = sizeof out;
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_Mac(mac, data.data(), 32, out, &length), ULONG(SAR_OK));
    EXPECT_EQ(hex(out, length), cbcMac(32));
    EXPECT_EQ(commands(), (std::vector<std::string>{"BE:38"}));

    // Long data goes with the encryption chunk commands; the MAC is the end of the last reply.
    ASSERT_EQ(SKF_MacInit(key, &p, &mac), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    length = sizeof out;
    ASSERT_EQ(SKF_Mac(mac, data.data(), 4000, out, &length), ULONG(SAR_OK));
    EXPECT_EQ(hex(out, length), cbcMac(4000));
    EXPECT_EQ(commands(), (std::vector<std::string>{"A8:2006", "AA:2006"}));

    // Update and final: a held tail is refused, sends nothing and stays; completing it gives the MAC.
    ASSERT_EQ(SKF_MacInit(key, &p, &mac), ULONG(SAR_OK));
    // One block is sent at once and 4 bytes are held. The frames are cleared after this call, so
    // the list checked at the end starts with the second update.
    ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 20), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    length = sizeof out;
    EXPECT_EQ(SKF_MacFinal(mac, out, &length), ULONG(SAR_INDATALENERR));
    EXPECT_TRUE(requests().empty());
    ASSERT_EQ(SKF_MacUpdate(mac, data.data() + 20, 12), ULONG(SAR_OK));
    length = sizeof out;
    ASSERT_EQ(SKF_MacFinal(mac, out, &length), ULONG(SAR_OK));
    EXPECT_EQ(hex(out, length), cbcMac(32));
    // The 4 held bytes and the 12 new ones make one block, 16 + 6 = 22. The final then carries no
    // data, only the four zero bytes and the key id.
    EXPECT_EQ(commands(), (std::vector<std::string>{"C0:22", "C2:6"}));
    length = 15;
    EXPECT_EQ(SKF_MacFinal(mac, out, &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 16u);
}

TEST_F(Ciphers, CloseHandleFindsEveryKindOfHandle) {
    HANDLE key = setKey(SGD_SM4_MAC);
    BLOCKCIPHERPARAM p = param(0);
    HANDLE mac = nullptr, hash = nullptr;
    ASSERT_EQ(SKF_MacInit(key, &p, &mac), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    // The agreement record is built by hand, with the transport that its close command travels on
    // and an id chosen so that its bytes can be told apart in the frame.
    pelko::AgreementHandleNode agreement = {};
    agreement.container.appCopy.transport = dev_->transport;
    agreement.agreementId = 0x12345678;
    pelko::AgreementHandleNode *ah = nullptr;
    ASSERT_EQ(pelko::skfAgreementListAdd(agreement, &ah), 0u);
    sim_.clearFrames("tok");
    struct Case {
        const char *what;
        HANDLE h;
        // Closing a MAC or hash handle frees host state only, while a key and an agreement also
        // exist on the token and need a frame. The agreement's frame carries just the low byte of
        // its id, 78 out of 0x12345678.
        std::vector<std::string> frames;
    } cases[] = {
        {"mac", mac, {}},
        {"key", key, {"80C40000000006" "00000000" "0101"}},
        {"agreement", ah, {"8005047800"}},
        {"hash", hash, {}},
    };
    for (const auto &c : cases) {
        sim_.clearFrames("tok");
        EXPECT_EQ(SKF_CloseHandle(c.h), ULONG(SAR_OK)) << c.what;
        EXPECT_EQ(requests(), c.frames) << c.what;
        // The first close takes the handle off its list, so a second one is answered like an
        // unknown address and sends nothing.
        EXPECT_EQ(SKF_CloseHandle(c.h), ULONG(SAR_INVALIDPARAMERR)) << c.what;
    }
    char bogus[8];
    EXPECT_EQ(SKF_CloseHandle(bogus), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_CloseHandle(nullptr), ULONG(SAR_INVALIDHANDLEERR));
}

TEST_F(Ciphers, TwoThreadsWithTheirOwnKeysShareOneToken) {
    // Each thread's operation lives on the token under its own key id; the key records, the
    // chunked commands and the exchanges must not disturb each other.
    HANDLE keys[2] = {setKey(SGD_SM4_CBC), setKey(SGD_SM4_CBC)};
    // 2400 bytes exceed one 2000-byte chunk, so each encryption takes two data commands and the
    // other thread's commands can fall between them. The length is also a multiple of 16, as
    // padding 0 requires.
    Bytes plain = pattern(2400);
    std::string expected = hexOf(openssl(EVP_sm4_cbc(), plain));
    std::atomic<int> right{0};
    auto work = [&](HANDLE key) {
        for (int i = 0; i < 15; ++i) {
            Bytes out(plain.size());
            ULONG length = ULONG(out.size());
            // A new init is needed on every pass because the one-shot call ends the token's
            // operation. A wrong code or wrong bytes simply leaves the counter behind.
            if (SKF_EncryptInit(key, param(0)) == SAR_OK &&
                SKF_Encrypt(key, const_cast<BYTE *>(plain.data()), ULONG(plain.size()), out.data(), &length) == SAR_OK &&
                hexOf(out) == expected)
                ++right;
        }
    };
    std::thread a(work, keys[0]), b(work, keys[1]);
    a.join();
    b.join();
    // Two threads with 15 passes each give 30. The joins come first, so the count is final and the
    // locals captured by reference outlive the threads.
    EXPECT_EQ(right.load(), 30);
}
