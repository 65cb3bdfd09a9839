// Small helpers of the key-service client that never call the service: software SM4 (ECB, with
// optional PKCS#7 padding), hexadecimal decoding, the key-service URL check, and the Sapphire II
// stream cipher that keeps the built-in default PIN out of the binary in clear.
#pragma once

#include <array>
#include <cstddef>
#include <string>

// Encrypts (decrypt 0) or decrypts `length` bytes from input to output in SM4-ECB. A non-zero setKey
// makes `key` the key of this and of every later call that passes setKey 0. With padding on
// encryption, input must have room for 16 more bytes: the PKCS#7 bytes are appended to it. Returns
// the output length, or 0xFFFFFFFF for bad padding on decryption.
unsigned sm4EcbPkcs7Encrypt(const unsigned char* key, int decrypt, int setKey, unsigned length, unsigned char* input,
                            unsigned char* output, int padding);

// Strips PKCS#7 padding in place (the padding bytes become zero). 0xFFFFFFFF when it is malformed.
unsigned pkcs7Unpad(unsigned char* data, unsigned length);

// Enciphers a challenge of up to 16 bytes (zero-filled to one block) under the 16-byte key given
// as 32 hexadecimal characters. Output receives 16 bytes.
bool sm4EncryptWithHexKey(const std::string& challenge, const char* hexKey, unsigned char* output, int* outputLength);

// Decodes `count` hexadecimal characters (either case) into count / 2 bytes; nothing is validated.
int hexToBytes(const char* text, unsigned char* output, int count);

// "http://" or "https://", a dotted IPv4 address or a host name, then ":" and a port 1-65535 that
// ends the text.
bool checkMorvUrl(const char* url);

// Recovers a text made by sdkStringObfuscate with the built-in key.
std::string sdkStringDeobfuscate(const char* text);

// Zeroes a PIN field and fills it with the PIN recovered from `obfuscated`; false (and the field
// left zero) when that PIN is empty, so that no login ever runs with an empty default.
bool sdkApplyDefaultPin(char* field, size_t fieldSize, const char* obfuscated);

// Sapphire II, keyed with a short text; constexpr so that the build turns the default PIN into its
// obfuscated form at compile time and only that form reaches the binary.
class SapphireCipher {
public:
    constexpr SapphireCipher(const char* key, size_t keyLength) {
        for (int i = 0; i < 256; ++i)
            cards_[size_t(i)] = static_cast<unsigned char>(i);
        unsigned char sum = 0;
        size_t position = 0;
        for (int i = 255; i >= 1; --i) {
            const unsigned u = keyRandom(unsigned(i), key, keyLength, sum, position);
            const unsigned char t = cards_[size_t(i)];
            cards_[size_t(i)] = cards_[u];
            cards_[u] = t;
        }
        rotor_ = cards_[1];
        ratchet_ = cards_[3];
        avalanche_ = cards_[5];
        lastPlain_ = cards_[7];
        lastCipher_ = cards_[sum];
    }

    constexpr unsigned char encrypt(unsigned char b) {
        step();
        lastCipher_ = static_cast<unsigned char>(b ^ keyByte());
        lastPlain_ = b;
        return lastCipher_;
    }

    constexpr unsigned char decrypt(unsigned char c) {
        step();
        const unsigned char p = static_cast<unsigned char>(c ^ keyByte());
        lastPlain_ = p;
        lastCipher_ = c;
        return p;
    }

private:
    constexpr unsigned keyRandom(unsigned limit, const char* key, size_t keyLength, unsigned char& sum,
                                 size_t& position) const {
        unsigned mask = 1;
        while (mask < limit)
            mask = (mask << 1) + 1;
        unsigned tries = 0;
        unsigned u = 0;
        do {
            sum = static_cast<unsigned char>(cards_[sum] + static_cast<unsigned char>(key[position]));
            if (++position >= keyLength) {
                position = 0;
                sum = static_cast<unsigned char>(sum + keyLength);
            }
            u = mask & sum;
            if (++tries > 11)
                u %= limit;
        } while (u > limit);
        return u;
    }

    constexpr void step() {
        ratchet_ = static_cast<unsigned char>(ratchet_ + cards_[rotor_]);
        rotor_ = static_cast<unsigned char>(rotor_ + 1);
        const unsigned char t = cards_[lastCipher_];
        cards_[lastCipher_] = cards_[ratchet_];
        cards_[ratchet_] = cards_[lastPlain_];
        cards_[lastPlain_] = cards_[rotor_];
        cards_[rotor_] = t;
        avalanche_ = static_cast<unsigned char>(avalanche_ + cards_[t]);
    }

    constexpr unsigned char keyByte() const {
        return static_cast<unsigned char>(
            cards_[static_cast<unsigned char>(cards_[ratchet_] + cards_[rotor_])]
            ^ cards_[cards_[static_cast<unsigned char>(cards_[lastPlain_] + cards_[lastCipher_] + cards_[avalanche_])]]);
    }

    std::array<unsigned char, 256> cards_{};
    unsigned char rotor_ = 0, ratchet_ = 0, avalanche_ = 0, lastPlain_ = 0, lastCipher_ = 0;
};

// Obfuscated form of a text of N - 1 characters: a leading pad byte, then the text, each enciphered
// byte written as two characters ('@' + high nibble, 0x80 + low nibble); zero-ended.
template <size_t N, size_t K>
consteval std::array<char, 2 * N + 1> sdkStringObfuscate(const char (&text)[N], const char (&key)[K]) {
    std::array<char, 2 * N + 1> out{};
    SapphireCipher cipher(key, K - 1);
    for (size_t i = 0; i < N; ++i) {
        const unsigned char plain = i == 0 ? 0x5A : static_cast<unsigned char>(text[i - 1]);
        const unsigned char c = cipher.encrypt(plain);
        out[2 * i] = static_cast<char>(0x40 | (c >> 4));
        out[2 * i + 1] = static_cast<char>(0x80 + (c & 0x0F));
    }
    return out;
}
