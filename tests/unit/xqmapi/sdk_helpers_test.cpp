#include "SafApi/CSafApiHelper.h"
#include "SdkHelpers.h"
#include "SdkSettings.h"
#include "xqm_test_settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// GB/T 32907-2016, example 1: the key and the plain text are the same block.
constexpr unsigned char kGbBlock[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                        0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr unsigned char kGbCipher[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                                         0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};

// The flags after the key select deciphering (1) and setting the key (1); the last argument turns
// padding on. With padding off, 16 bytes in give exactly 16 bytes out, and the return value is the
// output length.
TEST(Sm4, ReproducesTheStandardExampleBothWays) {
    unsigned char in[32] = {};
    std::memcpy(in, kGbBlock, 16);
    unsigned char out[32] = {};
    ASSERT_EQ(sm4EcbPkcs7Encrypt(kGbBlock, 0, 1, 16, in, out, 0), 16u);
    EXPECT_EQ(0, std::memcmp(out, kGbCipher, 16));

    unsigned char back[32] = {};
    ASSERT_EQ(sm4EcbPkcs7Encrypt(kGbBlock, 1, 1, 16, out, back, 0), 16u);
    EXPECT_EQ(0, std::memcmp(back, kGbBlock, 16));
}

TEST(Sm4, HexKeyHelperEnciphersOneBlockUnderTheDecodedKey) {
    unsigned char out[32] = {};
    int outLength = 0;
    const std::string challenge(reinterpret_cast<const char*>(kGbBlock), 16);
    // The 32 digits decode to kGbBlock in spite of their mixed case, so the result must equal the
    // standard's cipher block. A length of 16 also shows that no padding block is added.
    ASSERT_TRUE(sm4EncryptWithHexKey(challenge, "0123456789abcdefFEDCBA9876543210", out, &outLength));
    EXPECT_EQ(outLength, 16);
    EXPECT_EQ(0, std::memcmp(out, kGbCipher, 16));
}

// Padding is written into the caller's input buffer, which therefore needs room up to the next
// multiple of 16: 16 bytes grow to 32, and 15 grow to 16 with a single byte of value 1.
// Deciphering with padding on returns the length without it, here 15.
TEST(Sm4, PaddingAddsAWholeBlockToAFullBlockAndOneByteToFifteen) {
    unsigned char in[48] = {};
    unsigned char out[48] = {};
    EXPECT_EQ(sm4EcbPkcs7Encrypt(kGbBlock, 0, 1, 16, in, out, 1), 32u);
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(in[i], 16) << i;

    unsigned char in15[32] = {};
    std::memset(in15, 0xAA, 15);
    EXPECT_EQ(sm4EcbPkcs7Encrypt(kGbBlock, 0, 0, 15, in15, out, 1), 16u);
    EXPECT_EQ(in15[15], 1);

    unsigned char back[32] = {};
    EXPECT_EQ(sm4EcbPkcs7Encrypt(kGbBlock, 1, 0, 16, out, back, 1), 15u);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(back[i], 0xAA);
}

// The key set by one call stays for later calls that do not set one, while two threads that each
// set their own key on every call get exactly what they would get alone.
TEST(Sm4, ConcurrentCallersWithDifferentKeysDoNotDisturbEachOther) {
    unsigned char keyA[16], keyB[16];
    for (int i = 0; i < 16; ++i) {
        keyA[i] = static_cast<unsigned char>(i);
        keyB[i] = static_cast<unsigned char>(0xF0 - i);
    }
    // Both buffers are local to the call, so the only thing two threads could disturb for each
    // other is the key held inside the cipher.
    auto once = [](const unsigned char* key) {
        unsigned char in[32];
        std::memcpy(in, kGbBlock, 16);
        std::array<unsigned char, 16> out{};
        sm4EcbPkcs7Encrypt(key, 0, 1, 16, in, out.data(), 0);
        return out;
    };
    const auto expectedA = once(keyA);
    const auto expectedB = once(keyB);
    ASSERT_NE(expectedA, expectedB);

    // Plain integers suffice: each is changed by one thread and read only after both have been
    // joined.
    int mismatchA = 0, mismatchB = 0;
    std::thread a([&] {
        for (int i = 0; i < 10000; ++i)
            mismatchA += once(keyA) != expectedA;
    });
    std::thread b([&] {
        for (int i = 0; i < 10000; ++i)
            mismatchB += once(keyB) != expectedB;
    });
    a.join();
    b.join();
    EXPECT_EQ(mismatchA, 0);
    EXPECT_EQ(mismatchB, 0);

    unsigned char in[32];
    std::memcpy(in, kGbBlock, 16);
    unsigned char out[16];
    sm4EcbPkcs7Encrypt(kGbBlock, 0, 1, 16, in, out, 0);
    std::memcpy(in, kGbBlock, 16);
    unsigned char reused[16];
    // The null key is allowed here because the set-key flag is 0, so the key from the call above
    // is used again.
    sm4EcbPkcs7Encrypt(nullptr, 0, 0, 16, in, reused, 0);
    EXPECT_EQ(0, std::memcmp(reused, kGbCipher, 16));
}

struct UnpadCase {
    std::vector<unsigned char> data;
    unsigned expected;
    std::vector<unsigned char> after;

    friend std::ostream& operator<<(std::ostream& o, const UnpadCase& c) {
        for (unsigned char b : c.data)
            o << int(b) << ' ';
        return o;
    }
};

class Pkcs7Unpad : public testing::TestWithParam<UnpadCase> {};

TEST_P(Pkcs7Unpad, StripsOnlyWellFormedPadding) {
    // A copy, since the function clears padding in place and the parameter itself is const.
    UnpadCase c = GetParam();
    EXPECT_EQ(pkcs7Unpad(c.data.data(), unsigned(c.data.size())), c.expected);
    EXPECT_EQ(c.data, c.after);
}

// The last byte gives the number of padding bytes. {7,3,3,2} claims two but the byte before is 3,
// and {5,5} claims more bytes than there are; both return 0xFFFFFFFF and stay untouched. {7,9,2,2}
// shrinks to 2 with the padding zeroed. A final 0 means nothing to strip, so the length stays 3.
// {1,1,1,1} loses one byte only, although the others look the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pkcs7Unpad,
    testing::Values(UnpadCase{{7, 3, 3, 2}, 0xFFFFFFFF, {7, 3, 3, 2}},
                    UnpadCase{{7, 9, 2, 2}, 2, {7, 9, 0, 0}},
                    UnpadCase{{7, 9, 0}, 3, {7, 9, 0}},
                    UnpadCase{{5, 5}, 0xFFFFFFFF, {5, 5}},
                    UnpadCase{{1, 1, 1, 1}, 3, {1, 1, 1, 0}}));

TEST(HexToBytes, DecodesEitherCase) {
    // The last argument counts hex digits, the result counts bytes.
    unsigned char lower[16] = {}, upper[16] = {};
    EXPECT_EQ(hexToBytes("0123456789abcdeffedcba9876543210", lower, 32), 16);
    EXPECT_EQ(hexToBytes("0123456789ABCDEFFEDCBA9876543210", upper, 32), 16);
    EXPECT_EQ(0, std::memcmp(lower, kGbBlock, 16));
    EXPECT_EQ(0, std::memcmp(upper, kGbBlock, 16));
}

struct UrlCase {
    const char* url;
    bool ok;

    // Streaming a null char pointer is undefined, and one case has a null URL.
    friend std::ostream& operator<<(std::ostream& o, const UrlCase& c) { return o << (c.url ? c.url : "null"); }
};

class MorvUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(MorvUrl, AcceptsOnlySchemeHostAndPort) { EXPECT_EQ(checkMorvUrl(GetParam().url), GetParam().ok) << GetParam().url; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MorvUrl,
    testing::Values(UrlCase{"https://kms.example:8443", true}, UrlCase{"http://192.168.10.20:08443", true},
                    UrlCase{"http://a-b.c2.example:1", true}, UrlCase{"https://1.2.3.4:65535", true},
                    UrlCase{"https://kms.example", false}, UrlCase{"https://kms.example:8443/naming", false},
                    UrlCase{"http://10.0.0.256:80", false}, UrlCase{"http://01.2.3.4:80", false},
                    UrlCase{"http://1.2.3.4.5:80", false}, UrlCase{"http://kms.example:0", false},
                    UrlCase{"http://kms.example:65536", false}, UrlCase{"ftp://kms.example:21", false},
                    UrlCase{"HTTP://kms.example:80", false}, UrlCase{"http://-kms.example:80", false},
                    UrlCase{"http://kms-.example:80", false}, UrlCase{"http://kms..example:80", false},
                    UrlCase{"http://:80", false}, UrlCase{"http://kms.example:", false},
                    UrlCase{"http://kms.example:80a", false}, UrlCase{nullptr, false}));

TEST(MorvUrl, NameLimits) {
    const std::string label63(63, 'a');
    EXPECT_TRUE(checkMorvUrl(("http://" + label63 + ".example:80").c_str()));
    EXPECT_FALSE(checkMorvUrl(("http://" + label63 + "a.example:80").c_str()));
    std::string name;
    // Twenty-five rounds give 250 characters, and "com" makes 253, the longest name accepted. The
    // labels have nine characters, far below the limit of 63, so only the total length decides.
    while (name.size() < 250)
        name += "abcdefghi.";
    EXPECT_TRUE(checkMorvUrl(("http://" + name + "com:80").c_str()));  // 253 characters
    EXPECT_FALSE(checkMorvUrl(("http://" + name + "comx:80").c_str()));(checkMorvUrl(("http://" + name + "com:80").c_str()));
}

TEST(Deobfuscate, ShortAndOddTextsAndRoundTrip) {
    EXPECT_EQ(sdkStringDeobfuscate("ab"), "");
    EXPECT_EQ(sdkStringDeobfuscate(""), "");
    // Capturing has to start before the call, because "abc" makes the function write "0" to the
    // error stream; standard output must stay empty.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sdkStringDeobfuscate("abc"), "abc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "0\n");

    // Being constexpr, the text is transformed at compile time; the same key is needed to get it
    // back.
    static constexpr auto hidden = sdkStringObfuscate("s3cret-Text!", kSdkDeobfuscationKey);
    EXPECT_EQ(std::string(hidden.data()).find("s3cret"), std::string::npos);
    EXPECT_EQ(sdkStringDeobfuscate(hidden.data()), "s3cret-Text!");
    EXPECT_EQ(sdkStringDeobfuscate(kSdkDefaultPinObfuscated.data()), XQM_TEST_DEFAULT_PIN);
}

TEST(DefaultPin, AnEmptyBuiltInPinIsRefusedNotUsed) {
    char field[16];
    // Filled with a visible value so that the check below proves the field is wiped even when the
    // PIN is refused.
    std::memset(field, 'x', sizeof field);
    static constexpr auto none = sdkStringObfuscate("", kSdkDeobfuscationKey);
    EXPECT_FALSE(sdkApplyDefaultPin(field, sizeof field, none.data()));
    for (char c : field)
        EXPECT_EQ(c, 0);

    // Sixteen characters fill the field completely and leave no room for a terminator, so the
    // field must be read with its size and not as a C string.
    static constexpr auto full = sdkStringObfuscate("0123456789abcdef", kSdkDeobfuscationKey);
    EXPECT_TRUE(sdkApplyDefaultPin(field, sizeof field, full.data()));
    EXPECT_EQ(std::string(field, sizeof field), "0123456789abcdef");
}

struct CodeCase {
    int saf;
    int sdk;

    friend std::ostream& operator<<(std::ostream& o, const CodeCase& c) {
        // The cast prints -1 as 0xffffffff, and std::dec restores the stream for whatever is
        // written next.
        return o << std::hex << "0x" << unsigned(c.saf) << std::dec;
    }
};

class SafResultToSdk : public testing::TestWithParam<CodeCase> {};

TEST_P(SafResultToSdk, MapsTheServiceCode) {
    EXPECT_EQ(safResultToSdk(GetParam().saf), GetParam().sdk) << std::hex << GetParam().saf;
}

// Several service codes may share one SDK code, so the translation cannot be reversed. Values
// outside the service's range, such as 5 and -1, give 0x0D00FFFF. Translate a result only once:
// 0x0A00005E becomes 0x0A000010, which is itself a service code and would turn into 0x00A00006 on
// a second pass.
INSTANTIATE_TEST_SUITE_P(
    Table, SafResultToSdk,
    testing::Values(CodeCase{0, 0}, CodeCase{0x0A000001, 0x00A00001}, CodeCase{0x0A000002, 0x00A00002},
                    CodeCase{0x0A000003, 0x00A00003}, CodeCase{0x0A000004, 0x00A00004},
                    CodeCase{0x0A000007, 0x00A00004}, CodeCase{0x0A000008, 0x00A00004},
                    CodeCase{0x0A000005, 0x00A00005}, CodeCase{0x0A000006, 0x00A00006},
                    CodeCase{0x0A000010, 0x00A00006}, CodeCase{0x0A000011, 0x00A00006},
                    CodeCase{0x0A000027, 0x00A00006}, CodeCase{0x0A00000C, 0x00A00007},
                    CodeCase{0x0A000020, 0x00A00009}, CodeCase{0x0A000009, 0x00B0FFFF},
                    CodeCase{0x0A00000B, 0x00B0FFFF}, CodeCase{0x0A00000D, 0x00B0FFFF},
                    CodeCase{0x0A00000F, 0x00B0FFFF}, CodeCase{0x0A000012, 0x00B0FFFF},
                    CodeCase{0x0A000013, 0x00B0FFFF}, CodeCase{0x0A000015, 0x00B0FFFF},
                    CodeCase{0x0A00001F, 0x00B0FFFF}, CodeCase{0x0A000021, 0x00B0FFFF},
                    CodeCase{0x0A000022, 0x00B0FFFF}, CodeCase{0x0A000028, 0x00B0FFFF},
                    CodeCase{0x0A00002C, 0x00B0FFFF}, CodeCase{0x0A00002F, 0x00B0FFFF},
                    CodeCase{0x0A000036, 0x00B0FFFF}, CodeCase{0x0A000061, 0x00B00001},
                    CodeCase{0x0A00002E, 0x00B00002}, CodeCase{0x0A000024, 0x00B00003},
                    CodeCase{0x0A000025, 0x00B00004}, CodeCase{0x0A000026, 0x00B00005},
                    CodeCase{0x0A000023, 0x00B00006}, CodeCase{0x0A000059, 0x00C00001},
                    CodeCase{0x0A00005B, 0x00C00002}, CodeCase{0x0A00005A, 0x00C00003},
                    CodeCase{0x0A0000D0, 0x00D00001}, CodeCase{0x0A0000CE, 0x00D00002},
                    CodeCase{0x0A000045, 0x00D00003}, CodeCase{0x0A0000C8, 0x00D00003},
                    CodeCase{0x0A0000C9, 0x00D00003}, CodeCase{0x0A0000CB, 0x00D00004},
                    CodeCase{0x0A000048, 0x00D00005}, CodeCase{0x0A000049, 0x00D00006},
                    CodeCase{0x0A000079, 0x00D00006}, CodeCase{0x0A00007A, 0x00D00006},
                    CodeCase{0x0A000057, 0x00D00007}, CodeCase{0x0A0000BD, 0x00D00008},
                    CodeCase{0x0A0000AA, 0x00D00009}, CodeCase{0x0A00005E, 0x0A000010},
                    CodeCase{0x0A00005F, 0x0A000010}, CodeCase{0x0A0000D3, 0x0D000010},
                    CodeCase{0x0A0000CD, 0x0D000011}, CodeCase{0x0A0000D1, 0x0D000012},
                    CodeCase{0x0A000063, 0x0D000013}, CodeCase{0x0A0000CA, 0x0D000013},
                    CodeCase{0x0A0000A2, 0x0D000014}, CodeCase{0x0A0000BB, 0x0D000015},
                    CodeCase{0x0A0000BC, 0x0D000015}, CodeCase{0x0A0000C5, 0x0D000015},
                    CodeCase{0x0A000070, 0x0D000016}, CodeCase{0x0A000072, 0x0D000016},
                    CodeCase{0x0A000076, 0x0D000016}, CodeCase{0x0A0000C4, 0x0D000016},
                    CodeCase{0x0A000073, 0x0D000017}, CodeCase{0x0A000014, 0x0D00FFFF},
                    CodeCase{0x0A000060, 0x0D00FFFF}, CodeCase{0x0A0000D4, 0x0D00FFFF}, CodeCase{5, 0x0D00FFFF},
                    CodeCase{-1, 0x0D00FFFF}));

}  // namespace
