#include "SdkHelpers.h"
#include "SdkSettings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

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

constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr uint32_t kCk[32] = {
    0x00070e15, 0x1c232a31, 0x383f464d, 0x545b6269, 0x70777e85, 0x8c939aa1, 0xa8afb6bd, 0xc4cbd2d9,
    0xe0e7eef5, 0xfc030a11, 0x181f262d, 0x343b4249, 0x50575e65, 0x6c737a81, 0x888f969d, 0xa4abb2b9,
    0xc0c7ced5, 0xdce3eaf1, 0xf8ff060d, 0x141b2229, 0x30373e45, 0x4c535a61, 0x686f767d, 0x848b9299,
    0xa0a7aeb5, 0xbcc3cad1, 0xd8dfe6ed, 0xf4fb0209, 0x10171e25, 0x2c333a41, 0x484f565d, 0x646b7279};

// n must lie between 1 and 31: with 0 the right shift would be by 32 bits, which is undefined.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Substitutes each byte and puts it back at its own position. The casts come before the shifts
// because a uint8_t is promoted to int, where a shift by 24 could run into the sign bit.
uint32_t tau(uint32_t a) {
    return uint32_t(kSbox[a >> 24]) << 24 | uint32_t(kSbox[(a >> 16) & 0xff]) << 16
           | uint32_t(kSbox[(a >> 8) & 0xff]) << 8 | kSbox[a & 0xff];
}

// Reads big-endian whatever the byte order of the host; store is its exact counterpart.
uint32_t load(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void store(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Slides a window of four words over the key: each round key is also the next word of the window.
// The mixing rotations here are 13 and 23, unlike the four used on data in cryptBlock, so the two
// cannot share one function.
void expandKey(const unsigned char* key, uint32_t rk[32]) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = load(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        const uint32_t t = tau(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
        rk[i] = k[0] ^ t ^ rotl(t, 13) ^ rotl(t, 23);
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = rk[i];
    }
}

void cryptBlock(const uint32_t rk[32], bool decrypt, const unsigned char* in, unsigned char* out) {
    uint32_t x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = load(in + 4 * i);
    for (int i = 0; i < 32; ++i) {
        // Decryption is the same 32 rounds with the round keys taken from last to first.
        const uint32_t t = tau(x[1] ^ x[2] ^ x[3] ^ rk[decrypt ? 31 - i : i]);
        const uint32_t n = x[0] ^ t ^ rotl(t, 2) ^ rotl(t, 10) ^ rotl(t, 18) ^ rotl(t, 24);
        x[0] = x[1];
        x[1] = x[2];
        x[2] = x[3];
        x[3] = n;
    }
    // The four words leave in reverse order, which is what lets the same rounds undo themselves.
    // The input was read completely before this point, so in and out may be the same block.
    for (int i = 0; i < 4; ++i)
        store(x[3 - i], out + 4 * i);
}

// The key of the last call that asked for a key to be set. Round keys are derived per call from
// it, so concurrent callers never see each other's half-written schedule.
std::mutex gKeyMutex;
unsigned char gLastKey[16] = {};

}  // namespace

unsigned sm4EcbPkcs7Encrypt(const unsigned char* key, int decrypt, int setKey, unsigned length, unsigned char* input,
                            unsigned char* output, int padding) {
    unsigned char k[16];
    {
        // Setting and copying happen under one lock, so a caller that sets a key works with that
        // key even if another thread sets a different one right after.
        std::lock_guard lock(gKeyMutex);
        if (setKey)
            std::memcpy(gLastKey, key, 16);
        std::memcpy(k, gLastKey, 16);
    }
    uint32_t rk[32];
    expandKey(k, rk);
    std::memset(k, 0, sizeof k);

    if (!decrypt && padding) {
        // n runs from 1 to 16 and is never 0: 5 bytes get 11 more, while 16 bytes get a whole
        // extra block and become 32. Unpadding can therefore rely on a padding byte being last.
        const unsigned n = 16 - length % 16;
        std::memset(input + length, int(n), n);
        length += n;
    }
    // Rounds up to whole blocks. Without padding, a length of 20 processes 32 bytes in both
    // buffers though 20 is returned, so both must cover full blocks.
    const unsigned blocks = (length + 15) / 16;
    for (unsigned b = 0; b < blocks; ++b)
        cryptBlock(rk, decrypt != 0, input + 16 * b, output + 16 * b);
    std::memset(rk, 0, sizeof rk);
    if (decrypt && padding)
        return pkcs7Unpad(output, length);
    return length;
}

unsigned pkcs7Unpad(unsigned char* data, unsigned length) {
    if (length == 0)
        return 0xFFFFFFFF;
    const unsigned n = data[length - 1];
    // A last byte of zero counts as no padding, and the data is returned at full length.
    if (n == 0)
        return length;
    // Must come before the subtraction below, which would wrap around for an unsigned length.
    if (n > length)
        return 0xFFFFFFFF;
    unsigned count = 0;
    // Counts matching bytes from the start of the supposed padding. An ending of 03 03 03 gives 3
    // and is stripped; 01 03 03 stops at once with 0 and is refused.
    for (unsigned i = length - n; i < length && data[i] == n; ++i)
        ++count;
    if (count != n)
        return 0xFFFFFFFF;
    std::memset(data + length - n, 0, n);
    return length - n;
}

bool sm4EncryptWithHexKey(const std::string& challenge, const char* hexKey, unsigned char* output, int* outputLength) {
    unsigned char key[32] = {};
    hexToBytes(hexKey, key, 32);
    unsigned char block[32] = {};
    std::memcpy(block, challenge.data(), challenge.size() < 16 ? challenge.size() : 16);
    // Passing setKey 1 also replaces the remembered key, which affects later callers that pass 0.
    // One unpadded block goes in, so 16 comes back.
    const unsigned n = sm4EcbPkcs7Encrypt(key, 0, 1, 16, block, output, 0);
    std::memset(key, 0, sizeof key);
    *outputLength = int(n);
    return n > 0;
}

int hexToBytes(const char* text, unsigned char* output, int count) {
    auto digit = [](char ch) {
        // Lower case is folded to upper case first, then 'A' (65) less 55 gives 10. The pair "1f"
        // becomes 1 and 15, hence 0x1F.
        const int c = (ch >= 'a' && ch <= 'z') ? ch - 32 : static_cast<unsigned char>(ch);
        return c <= '9' ? c - '0' : c - 55;
    };
    // A zero byte does not stop the loop, so text must have count readable characters. With an odd
    // count the last character is left out.
    for (int i = 0; i + 1 < count; i += 2)
        output[i / 2] = static_cast<unsigned char>((digit(text[i]) << 4) | (digit(text[i + 1]) & 0x0F));
    return count / 2;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isDigit(c) || isAlpha(c) || c == '-' || c == '.'; }

// 1 when p starts a dotted IPv4 address that ends the digit-and-dot run, 0 when it is no address,
// -1 when four good parts are followed by a fifth dot.
int readIpv4(const char* p, const char** end) {
    const char* q = p;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*q != '.')
                return 0;
            ++q;
        }
        const char* start = q;
        // Stops at the fourth digit, which is enough for the length test below to refuse the part.
        while (isDigit(*q) && q - start < 4)
            ++q;
        const long len = q - start;
        if (len < 1 || len > 3)
            return 0;
        // A single "0" is a valid part, but "01" is not.
        if (len > 1 && start[0] == '0')
            return 0;
        int value = 0;
        for (const char* d = start; d < q; ++d)
            value = value * 10 + (*d - '0');
        if (value > 255)
            return 0;
    }
    // The separate value makes checkMorvUrl refuse at once: "1.2.3.4.com" is not given a second
    // chance as a host name.
    if (*q == '.')
        return -1;
    if (isDigit(*q) || isAlpha(*q) || *q == '-')
        return 0;
    *end = q;
    return 1;
}

bool readName(const char* p, const char** end) {
    const char* q = p;
    while (isNameChar(*q))
        ++q;
    const long total = q - p;
    if (total < 1 || total > 253)
        return false;
    const char* label = p;
    bool lastHasNonDigit = false;
    // The bound includes q so that a trailing dot yields one more, empty label, which the length
    // test refuses.
    while (label <= q) {
        const char* dot = label;
        while (dot < q && *dot != '.')
            ++dot;
        const long len = dot - label;
        if (len < 1 || len > 63 || label[0] == '-' || label[len - 1] == '-')
            return false;
        lastHasNonDigit = false;
        for (const char* c = label; c < dot; ++c)
            if (!isDigit(*c))
                lastHasNonDigit = true;
        label = dot + 1;
    }
    if (!lastHasNonDigit)
        return false;
    *end = q;
    return true;
}

}  // namespace

bool checkMorvUrl(const char* url) {
    if (!url)
        return false;
    const char* p = nullptr;
    if (std::strncmp(url, "http://", 7) == 0)
        p = url + 7;
    else if (std::strncmp(url, "https://", 8) == 0)
        p = url + 8;
    else
        return false;
    const char* hostEnd = nullptr;
    const int ip = readIpv4(p, &hostEnd);
    if (ip < 0)
        return false;
    if (ip == 0 && !readName(p, &hostEnd))
        return false;
    if (*hostEnd != ':')
        return false;
    const char* port = hostEnd + 1;
    if (!isDigit(*port))
        return false;
    unsigned long value = 0;
    for (; *port; ++port) {
        if (!isDigit(*port))
            return false;
        // The limit is tested after each digit, so value never grows past 655359 and cannot
        // overflow however long the text is.
        value = value * 10 + unsigned(*port - '0');
        if (value > 65535)
            return false;
    }
    return value >= 1;
}

std::string sdkStringDeobfuscate(const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    // One pair of characters holds only the leading pad byte, so there is no text to recover.
    if (length <= 2)
        return std::string();
    if (length % 2 != 0) {
        // Standard output belongs to the host (a report line may follow).
        std::fputs("0\n", stderr);
        return std::string(text);
    }
    SapphireCipher cipher(kSdkDeobfuscationKey, sizeof kSdkDeobfuscationKey - 1);
    std::string out;
    for (size_t i = 0; i < length; i += 2) {
        const unsigned a = static_cast<unsigned char>(text[i]);
        const unsigned b = static_cast<unsigned char>(text[i + 1]);
        // The shift pushes the marker bits of the first character out of the byte: 0x45 and 0x83
        // give 0x453, cut to 0x53.
        const unsigned char c = static_cast<unsigned char>((a << 4) | ((b - 0x80) & 0xFF));
        const unsigned char p = cipher.decrypt(c);
        // The first byte is padding and is dropped, but it still has to pass through the cipher,
        // whose state depends on every byte before.
        if (i > 0)
            out.push_back(static_cast<char>(p));
    }
    return out;
}

bool sdkApplyDefaultPin(char* field, size_t fieldSize, const char* obfuscated) {
    std::memset(field, 0, fieldSize);
    std::string pin = sdkStringDeobfuscate(obfuscated);
    if (pin.empty())
        return false;
    std::memcpy(field, pin.data(), pin.size() < fieldSize ? pin.size() : fieldSize);
    // Clears the local copy of the PIN before the string gives its memory back.
    std::fill(pin.begin(), pin.end(), '\0');
    return true;
}
