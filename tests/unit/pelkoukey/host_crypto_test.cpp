// Host ciphers against the published vectors and the openssl command line as an outside oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PelkoUKey.h"
#include "host_crypto.h"
#include "skf.h"
#include "ukey_fixture.h"

using namespace pelko;
using ukeytest::hex;

namespace {

// Checks SM4, SM3, SHA-1 and the device PIN against fixed vectors, against results rebuilt from
// simpler calls, and against the openssl tool. Bytes are compared as hex text, so a failure prints
// something readable. The tests that use openssl need the tool to be installed with SM3 support
// and /tmp to be writable.
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    // Takes two digits per byte. A single digit left at the end is dropped, so "ABC" gives just
    // 0xAB, and a pair such as "GG" makes std::stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Digest of the given bytes by the openssl tool, lower-case hex.
std::string opensslDigest(const std::string &algorithm, const std::string &data) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    std::string file = "/tmp/ukey-digest-" + std::to_string(getpid());
    ukeytest::writeFile(file, data);
    std::string out = ukeytest::run("openssl dgst -" + algorithm + " -r " + file);
    unlink(file.c_str());
    // With -r the tool prints the digest, a space and then the file name, so the text before the
    // first space is the digest. Empty output stays empty and fails the comparison.
    return out.substr(0, out.find(' '));
}

// hex() gives capital letters while openssl and the digest vectors use small ones, so digests pass
// through here before they are compared.
std::string lower(std::string s) {
    for (char &c : s) c = char(tolower(c));
    return s;
}

}  // namespace

TEST(HostCrypto, Sm4MatchesTheStandardsExampleAndItsKeySchedule) {
    auto key = unhex("0123456789ABCDEFFEDCBA9876543210");
    uint8_t out[16];
    // In the standard's example the key is also the plaintext, hence the same pointer twice.
    ASSERT_EQ(sm4EcbCrypt(key.data(), key.data(), 16, out), 0u);
    EXPECT_EQ(hex(out, 16), "681EDF34D206965E86B3E94F536E4246");
    uint32_t rk[32];
    EXPECT_EQ(sm4KeySchedule(key.data(), rk), 0u);
    EXPECT_EQ(rk[0], 0xF12186F9u);
    // Each round key is computed from earlier ones, so a correct last key also vouches for the
    // steps before it.
    EXPECT_EQ(rk[31], 0x9124A012u);
}

TEST(HostCrypto, CbcChainsEachBlockOverThePreviousCipherBlock) {
    auto key = unhex("00112233445566778899AABBCCDDEEFF");
    auto iv = unhex("0F0E0D0C0B0A09080706050403020100");
    std::vector<uint8_t> plain(32);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
    uint8_t cbc[32];
    // The argument order differs between the two functions: CBC takes the IV first and the key
    // last, while ECB takes the key first.
    ASSERT_EQ(sm4CbcEncrypt(iv.data(), plain.data(), 32, cbc, key.data()), 0u);
    uint8_t block[16], expected[16];
    // Rebuilds CBC by hand from single ECB blocks. The first block is mixed with the IV, the
    // second with the first cipher block.
    for (int i = 0; i < 16; ++i) block[i] = plain[size_t(i)] ^ iv[size_t(i)];
    sm4EcbCrypt(key.data(), block, 16, expected);
    EXPECT_EQ(hex(cbc, 16), hex(expected, 16));
    for (int i = 0; i < 16; ++i) block[i] = plain[size_t(16 + i)] ^ cbc[i];
    sm4EcbCrypt(key.data(), block, 16, expected);
    EXPECT_EQ(hex(cbc + 16, 16), hex(expected, 16));
}

// The parameter is a length together with the return code that both SM4 functions must give for
// it.
class Sm4LengthTest : public ::testing::TestWithParam<std::pair<size_t, uint32_t>> {};

TEST_P(Sm4LengthTest, OnlyWholeBlocksAreAcceptedAndARefusalWritesNothing) {
    auto [length, expected] = GetParam();
    uint8_t key[16] = {1}, iv[16] = {2}, in[48] = {3}, out[48];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(sm4EcbCrypt(key, in, length, out), expected);
    EXPECT_EQ(sm4CbcEncrypt(iv, in, length, out, key), expected);
    // After a success the first length bytes may differ from the fill; after a refusal all 48 must
    // still be 0xAA. Both ciphers write to the same buffer, so one loop covers them.
    size_t untouched = expected == 0 ? length : 0;
    for (size_t i = untouched; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xAA) << i;
}

// Zero counts as a whole number of blocks: it succeeds and writes nothing.
INSTANTIATE_TEST_SUITE_P(Lengths, Sm4LengthTest,
                         ::testing::Values(std::make_pair(size_t(0), 0u), std::make_pair(size_t(15), uint32_t(SAR_INVALIDPARAMERR)),
                                           std::make_pair(size_t(16), 0u), std::make_pair(size_t(17), uint32_t(SAR_INVALIDPARAMERR)),
                                           std::make_pair(size_t(32), 0u)));

TEST(HostCrypto, NullPointersAreRefused) {
    // One valid 16-byte buffer serves as each of the other arguments, so the null pointer is the
    // only reason for a refusal.
    uint8_t b[16] = {};
    EXPECT_EQ(sm4EcbCrypt(nullptr, b, 16, b), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(sm4EcbCrypt(b, nullptr, 16, b), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(sm4CbcEncrypt(nullptr, b, 16, b, b), uint32_t(SAR_INVALIDPARAMERR));
    EXPECT_EQ(sm4CbcEncrypt(b, b, 16, b, nullptr), uint32_t(SAR_INVALIDPARAMERR));
}

TEST(HostCrypto, DigestsAgreeWithTheStandardsVectors) {
    uint8_t d[32];
    sm3Digest(reinterpret_cast<const uint8_t *>("abc"), 3, d);
    EXPECT_EQ(lower(hex(d, 32)), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    std::string abcd;
    // 16 times "abcd" is 64 bytes, exactly one block, so the padding has to go into a second one.
    for (int i = 0; i < 16; ++i) abcd += "abcd";
    sm3Digest(reinterpret_cast<const uint8_t *>(abcd.data()), abcd.size(), d);
    EXPECT_EQ(lower(hex(d, 32)), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    uint8_t s[20];
    sha1Digest(reinterpret_cast<const uint8_t *>("abc"), 3, s);
    EXPECT_EQ(lower(hex(s, 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const char *m56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha1Digest(reinterpret_cast<const uint8_t *>(m56), 56, s);
    EXPECT_EQ(lower(hex(s, 20)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

class DigestBoundaryTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DigestBoundaryTest, PaddingBoundariesMatchTheOpensslTool) {
    std::string message;
    for (size_t i = 0; i < GetParam(); ++i) message += char('a' + i % 26);
    uint8_t d[32], s[20];
    sm3Digest(reinterpret_cast<const uint8_t *>(message.data()), message.size(), d);
    sha1Digest(reinterpret_cast<const uint8_t *>(message.data()), message.size(), s);
    EXPECT_EQ(lower(hex(d, 32)), opensslDigest("sm3", message));
    EXPECT_EQ(lower(hex(s, 20)), opensslDigest("sha1", message));
}

// Padding takes at least 9 bytes, one marker and an 8-byte length. 55 + 9 = 64 still fits one
// block while 56 needs a second, and 119 + 9 = 128 fits two while 120 needs a third.
INSTANTIATE_TEST_SUITE_P(Lengths, DigestBoundaryTest, ::testing::Values(0, 55, 56, 64, 119, 120));

TEST(HostCrypto, IncrementalSm3EqualsTheOneShotDigest) {
    std::string message(200, 'x');
    // The bytes run from 0 to 199, so the message contains a zero byte and values above 127.
    for (size_t i = 0; i < message.size(); ++i) message[i] = char(i);
    uint8_t whole[32], parts[32];
    sm3Digest(reinterpret_cast<const uint8_t *>(message.data()), message.size(), whole);
    Sm3Context ctx;
    ASSERT_TRUE(sm3Init(&ctx));
    // The pieces add up to 200 (1 + 64 + 135) and leave part of a block waiting between calls:
    // after 1 byte, the next 64 complete one block and leave 1 over.
    sm3Update(&ctx, reinterpret_cast<const uint8_t *>(message.data()), 1);
    sm3Update(&ctx, reinterpret_cast<const uint8_t *>(message.data()) + 1, 64);
    sm3Update(&ctx, reinterpret_cast<const uint8_t *>(message.data()) + 65, 135);
    sm3Final(&ctx, parts);
    EXPECT_EQ(hex(whole, 32), hex(parts, 32));
}

TEST(HostCrypto, DevicePinIsTheFirstFifteenHexDigitsOfSm3OverPrefixAndSerial) {
    // Room for 15 digits and the terminating zero.
    char pin[16];
    skfDevicePin("ABCDE", "SN12345", pin);
    // Prefix and serial are joined without a separator, and the digits are in lower case as
    // openssl prints them.
    std::string expected = opensslDigest("sm3", "ABCDESN12345").substr(0, 15);
    EXPECT_EQ(std::string(pin), expected);
    EXPECT_EQ(strlen(pin), 15u);
}
