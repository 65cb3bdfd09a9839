// Hashes and random numbers on the token: frames, chunking and results against OpenSSL's digests of
// the same data.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_cmd.h"
#include "ukey_fixture.h"

using namespace ukeytest;

namespace {

// The reference side of the comparisons: EVP_Digest hashes the whole string in one call and
// reports the digest's length in n, so SHA-1 yields 40 hex digits and SM3 or SHA-256 yield 64.
std::string opensslDigest(const EVP_MD *md, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return hex(out, n);
}

class Hashes : public TokenDeviceTest {
protected:
    // Runs the one-shot call on an open hash handle. `length` goes in as the buffer's capacity and
    // comes back as the digest's length, which decides how much is turned into hex. Failures use
    // EXPECT because gtest's ASSERT macros need a function returning void.
    std::string digest(HANDLE hash, const std::string &data) {
        BYTE out[64];
        ULONG length = sizeof out;
        EXPECT_EQ(SKF_Digest(hash, reinterpret_cast<BYTE *>(const_cast<char *>(data.data())), ULONG(data.size()), out,
                             &length),
                  ULONG(SAR_OK));
        return hex(out, length);
    }
};

}  // namespace

TEST_F(Hashes, OneShotDigestsMatchOpenSsl) {
    struct Case {
        ULONG alg;
        const char *p2;
        const EVP_MD *md;
    } cases[] = {{SGD_SM3, "01", EVP_sm3()}, {SGD_SHA1, "02", EVP_sha1()}, {SGD_SHA256, "03", EVP_sha256()}};
    for (const auto &c : cases) {
        // Cleared before the init, so the two frames counted below are exactly the init and the
        // digest of this algorithm.
        sim_.clearFrames("tok");
        HANDLE hash = nullptr;
        ASSERT_EQ(SKF_DigestInit(dev_, c.alg, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
        EXPECT_EQ(digest(hash, "abc"), opensslDigest(c.md, "abc")) << c.alg;
        auto frames = requests();
        ASSERT_EQ(frames.size(), 2u);
        // The algorithm travels in P2 and the data length is zero, because no key or id is given:
        // SM3 gives 80B40001000000.
        EXPECT_EQ(frames[0], std::string("80B400") + c.p2 + "000000");
        // 000003 is the data length and 616263 is "abc" in ASCII. The last two bytes are the
        // digest length expected back: 0x14 = 20 for SHA-1, 0x20 = 32 for the other two.
        EXPECT_EQ(frames[1], std::string("80B60000000003616263") + (c.alg == SGD_SHA1 ? "0014" : "0020"));
        EXPECT_EQ(SKF_CloseHandle(hash), ULONG(SAR_OK));
    }
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    // A literal digest, so that SM3 is also pinned without relying on OpenSSL.
    EXPECT_EQ(digest(hash, "abc"), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    SKF_CloseHandle(hash);
}

TEST_F(Hashes, LongDataGoesInChunksThroughUpdateAndFinal) {
    // One command holds at most 2000 data bytes (0x7D0), so 2001 is the shortest input that needs
    // a second one.
    std::string data(2001, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    // Exactly 2000 bytes still fit the one-shot command B6; no update or final is sent.
    EXPECT_EQ(digest(hash, data.substr(0, 2000)), opensslDigest(EVP_sha256(), data.substr(0, 2000)));
    auto frames = requests();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].substr(0, 14), "80B600000007D0");

    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    EXPECT_EQ(digest(hash, data), opensslDigest(EVP_sha256(), data));
    frames = requests();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].substr(0, 14), "80B800000007D0");
    // 14 header digits and two digits for each of 2000 bytes. Nothing follows the data, since an
    // update expects no digest back.
    EXPECT_EQ(frames[0].size(), 14u + 4000u);
    EXPECT_EQ(frames[1], "80B80000000001" + hex(reinterpret_cast<const uint8_t *>(data.data()) + 2000, 1));
    // The final carries no data of its own, even after a short last chunk; it asks for the 32
    // digest bytes.
    EXPECT_EQ(frames[2], "80BA00000000000020");

    // Update and final in parts give the same digest.
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DigestUpdate(hash, reinterpret_cast<BYTE *>(data.data()), 700), ULONG(SAR_OK));
    // 700 + 1301 = 2001, so the split lies elsewhere than the library's own 2000-byte boundary and
    // the digest must still match.
    ASSERT_EQ(SKF_DigestUpdate(hash, reinterpret_cast<BYTE *>(data.data()) + 700, 1301), ULONG(SAR_OK));
    BYTE out[32];
    ULONG length = 0;
    // A null output asks for the length and must not finish the hash: the calls below go on with
    // the same handle.
    EXPECT_EQ(SKF_DigestFinal(hash, nullptr, &length), ULONG(SAR_OK));
    EXPECT_EQ(length, 32u);
    // One byte short. The call fails but writes the needed 32 into `length`, which the next call
    // then passes as its capacity.
    length = 31;
    EXPECT_EQ(SKF_DigestFinal(hash, out, &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 32u);
    ASSERT_EQ(SKF_DigestFinal(hash, out, &length), ULONG(SAR_OK));
    EXPECT_EQ(hex(out, length), opensslDigest(EVP_sm3(), data));
}

TEST_F(Hashes, WithAPublicKeyAndAnIdTheTokenStartsFromTheSignersValue) {
    ECCPUBLICKEYBLOB key;
    std::memset(&key, 0, sizeof key);
    key.BitLen = 256;
    // A 256-bit coordinate sits in the last 32 bytes of its field; the leading 32 stay zero from
    // the memset.
    for (int i = 0; i < 32; ++i) {
        key.XCoordinate[32 + i] = BYTE(0xA0 + i);
        key.YCoordinate[32 + i] = BYTE(0x40 + i);
    }
    unsigned char id[] = "1234567812345678";
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, id, 16, &hash), ULONG(SAR_OK));
    auto frames = requests();
    ASSERT_EQ(frames.size(), 1u);
    std::string x = hex(key.XCoordinate + 32, 32), y = hex(key.YCoordinate + 32, 32);
    // 0x58 = 88 data bytes: 4 for the bit length (0x100 = 256), 32 for each coordinate, 4 for the
    // id length and 16 for the id. The array's closing NUL is not counted or sent.
    EXPECT_EQ(frames[0], "80B4000100005800000100" + x + y + "00000010" + hex(id, 16));
    std::string withZ = digest(hash, "abc");
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    // The same message without key and id must hash differently, which shows that the token took
    // them into its starting state.
    EXPECT_NE(withZ, digest(hash, "abc"));
    // An id length without the key or the id is refused for SM3 before any command.
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, id, 16, &hash), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, nullptr, 16, &hash), ULONG(SAR_INVALIDPARAMERR));
    // The fixed fields take 4 + 32 + 32 + 4 = 72 bytes, so an id of 1929 makes 2001 and is one
    // byte past the limit of a command.
    std::vector<unsigned char> longId(2000 - 72 + 1, 'i');
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, longId.data(), ULONG(longId.size()), &hash), ULONG(SAR_INDATALENERR));
    EXPECT_TRUE(requests().empty());
}

TEST_F(Hashes, ArgumentChecksAndHandleLifetime) {
    HANDLE hash = nullptr;
    BYTE buf[64] = {};
    ULONG length = sizeof buf;
    // Its address serves as a non-null handle that no call ever returned.
    char bogus[8];
    // The calls run while the array is being initialised, in the order listed; the loop afterwards
    // just compares. The table also pins that an unknown handle gets a different code from final
    // and close than from digest and update.
    struct Case {
        const char *what;
        ULONG got;
        ULONG expected;
    } before[] = {
        {"init: algorithm 3", SKF_DigestInit(dev_, 3, nullptr, nullptr, 0, &hash), SAR_INVALIDPARAMERR},
        {"init: null device", SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR},
        {"init: unknown device", SKF_DigestInit(bogus, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_INVALIDHANDLEERR},
        {"digest: unknown handle", SKF_Digest(bogus, buf, 3, buf, &length), SAR_INVALIDHANDLEERR},
        {"update: unknown handle", SKF_DigestUpdate(bogus, buf, 3), SAR_INVALIDHANDLEERR},
        {"final: unknown handle", SKF_DigestFinal(bogus, buf, &length), SAR_INVALIDPARAMERR},
        {"close: no handle", SKF_CloseHandle(bogus), SAR_INVALIDPARAMERR},
        {"close: null", SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR},
    };
    for (const auto &c : before) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(requests().empty());

    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA1, nullptr, nullptr, 0, &hash), ULONG(SAR_OK));
    sim_.clearFrames("tok");
    Case live[] = {
        {"digest: no data", SKF_Digest(hash, nullptr, 3, buf, &length), SAR_INVALIDPARAMERR},
        {"digest: length 0", SKF_Digest(hash, buf, 0, buf, &length), SAR_INDATALENERR},
        {"update: length 0", SKF_DigestUpdate(hash, buf, 0), SAR_INVALIDPARAMERR},
        {"update: no data", SKF_DigestUpdate(hash, nullptr, 3), SAR_INVALIDPARAMERR},
    };
    for (const auto &c : live) EXPECT_EQ(c.got, c.expected) << c.what;
    length = 0;
    // The length comes from the algorithm chosen at init, so neither this question nor the short
    // buffer below costs a command.
    EXPECT_EQ(SKF_Digest(hash, buf, 3, nullptr, &length), ULONG(SAR_OK));
    EXPECT_EQ(length, 20u);
    length = 19;
    EXPECT_EQ(SKF_Digest(hash, buf, 3, buf, &length), ULONG(SAR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, 20u);
    EXPECT_TRUE(requests().empty());
    // Closing a hash tells the token nothing; the handle is gone afterwards.
    EXPECT_EQ(SKF_CloseHandle(hash), ULONG(SAR_OK));
    EXPECT_TRUE(requests().empty());
    // A closed handle is answered with the same codes as one that never existed.
    EXPECT_EQ(SKF_CloseHandle(hash), ULONG(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_DigestUpdate(hash, buf, 3), ULONG(SAR_INVALIDHANDLEERR));
}

TEST_F(Hashes, ClosingASessionKeyAsksTheTokenToDropIt) {
    pelko::KeyHandleNode *key = nullptr;
    ASSERT_EQ(pelko::skfKeyListAdd(dev_, dev_->transport, SGD_SM4_ECB, 0x12345, nullptr, nullptr, 0, &key), 0u);
    EXPECT_EQ(SKF_CloseHandle(key), ULONG(SAR_OK));
    // Six data bytes: four zeros, then the low 16 bits of the key id, so 0x12345 is sent as 2345.
    // The frames were not cleared before, so adding the key to the list sent nothing either.
    EXPECT_EQ(requests(), (std::vector<std::string>{"80C40000000006" "00000000" "2345"}));
    pelko::KeyHandleNode *unnamed = nullptr;
    // The id 0xFFFFFFFF marks a key that closes without a command.
    ASSERT_EQ(pelko::skfKeyListAdd(dev_, dev_->transport, SGD_SM4_ECB, 0xFFFFFFFF, nullptr, nullptr, 0, &unnamed), 0u);
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_CloseHandle(unnamed), ULONG(SAR_OK));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(SKF_CloseHandle(key), ULONG(SAR_INVALIDPARAMERR));
}

class RandomNumbers : public Hashes {};

TEST_F(RandomNumbers, RandomBytesComeInChunksOfTheDeviceLimit) {
    // 4001 = 2000 + 2000 + 1, giving two full requests and one for a single byte.
    std::vector<BYTE> out(4001, 0);
    ASSERT_EQ(SKF_GenRandom(dev_, out.data(), ULONG(out.size())), ULONG(SAR_OK));
    EXPECT_EQ(requests(), (std::vector<std::string>{"80500000" "0007D0", "80500000" "0007D0", "80500000" "000001"}));
    // The last chunk's byte lands at the end: the whole buffer was written, not only the front.
    size_t zeros = size_t(std::count(out.begin(), out.end(), BYTE(0)));
    // Random data should hold about 4001 / 256, or 16, zero bytes. A full chunk left unwritten
    // would add some 2000.
    EXPECT_LT(zeros, 100u);
    sim_.clearFrames("tok");
    char bogus[8];
    struct Case {
        const char *what;
        ULONG got;
        ULONG expected;
    } cases[] = {
        {"null device", SKF_GenRandom(nullptr, out.data(), 8), SAR_INVALIDHANDLEERR},
        {"null buffer", SKF_GenRandom(dev_, nullptr, 8), SAR_INVALIDPARAMERR},
        {"length 0", SKF_GenRandom(dev_, out.data(), 0), SAR_INVALIDPARAMERR},
        {"unknown device", SKF_GenRandom(bogus, out.data(), 8), SAR_INVALIDPARAMERR},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(requests().empty());
    // A token that answers fewer bytes than asked fails the call; more than asked is a too small buffer.
    sim_.cannedAnswers("tok", 0x50, {"01029000"});
    // Two data bytes before the status word 9000, where eight were asked for.
    EXPECT_EQ(SKF_GenRandom(dev_, out.data(), 8), ULONG(SAR_FAIL));
    // Nine data bytes for a request of eight; the good status word does not save the call.
    sim_.cannedAnswers("tok", 0x50, {"0102030405060708099000"});
    EXPECT_EQ(SKF_GenRandom(dev_, out.data(), 8), ULONG(SAR_BUFFER_TOO_SMALL));
}
