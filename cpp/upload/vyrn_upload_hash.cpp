/*
 * Turns a file's size, chunk size and chunk digests into one root hash, and converts SHA-256
 * values between their text forms. The root is built bottom up: the layout functions fix how many
 * chunks there are and how long each is, leafDigest hashes index, length and digest, pairs are
 * hashed until one node is left, and a last hash binds that node to the layout. The Base58
 * functions are inverses, both setting leading zero bytes aside as '1' digits. Nothing here keeps
 * state between calls, so order of use is free.
 */
#include "upload/vyrn_upload_hash.h"

#include "core/vyrn_error_kit.h"

#include <QJsonValue>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// The first byte of a hashed message tells its kind, so a leaf, an inner node, a root and the
// empty tree cannot be mistaken for one another. Changing a prefix or a tag changes the roots
// computed from it, and stored roots would no longer match.
constexpr unsigned char kLeafPrefix = 0x00;
constexpr unsigned char kNodePrefix = 0x01;
constexpr unsigned char kRootPrefix = 0x02;
constexpr unsigned char kEmptyPrefix = 0x03;
constexpr char kRootTag[] = "VYR-UPLOAD-MERKLE-V1";
constexpr char kEmptyTag[] = "VYR-UPLOAD-MERKLE-V1-EMPTY";

void putU64(unsigned char* out, qint64 value)
{
    // Going through the unsigned type keeps the shifts well defined. The value 258 gives six zero
    // bytes, then 01 02; out must have room for 8 bytes.
    const quint64 v = static_cast<quint64>(value);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

// Leaf digest into out (32 bytes); the caller has checked the inputs.
void leafDigest(qint64 index, qint64 length, const char* digest, unsigned char* out)
{
    // 49 is 1 prefix byte, 8 for the index, 8 for the length and 32 for the digest.
    unsigned char message[49];
    message[0] = kLeafPrefix;
    putU64(message + 1, index);
    putU64(message + 9, length);
    std::memcpy(message + 17, digest, 32);
    SHA256(message, sizeof message, out);
}

bool isHexDigit(QChar c, bool lowerOnly)
{
    // Compares code units directly, so digits of other scripts, which QChar::isDigit accepts, are
    // refused.
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return true;
    if (u >= 'a' && u <= 'f')
        return true;
    return !lowerOnly && u >= 'A' && u <= 'F';
}

bool allHex(const QString& text, bool lowerOnly)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!isHexDigit(c, lowerOnly))
            return false;
    }
    return true;
}

}  // namespace

qint64 uploadChunkCount(qint64 fileSize, qint64 chunkSize)
{
    if (fileSize < 0 || chunkSize < 1)
        return -1;
    return fileSize / chunkSize + (fileSize % chunkSize != 0 ? 1 : 0);
}

qint64 uploadChunkLength(qint64 fileSize, qint64 chunkSize, qint64 index)
{
    const qint64 n = uploadChunkCount(fileSize, chunkSize);
    // Covers both the empty file (count 0) and a bad layout (count -1).
    if (n <= 0 || index < 0 || index >= n)
        return 0;
    if (index + 1 < n)
        return chunkSize;
    // The last chunk takes what is left: size 10 with chunks of 4 gives 10 - 4 * 2 = 2, and size 8
    // gives a full 4.
    return fileSize - chunkSize * (n - 1);
}

QByteArray bigEndianU64Bytes(qint64 value)
{
    QByteArray out(8, '\0');
    putU64(reinterpret_cast<unsigned char*>(out.data()), value);
    return out;
}

QByteArray uploadMerkleLeafHash(const UploadMerkleChunk& chunk, QString* err)
{
    if (chunk.index < 0 || chunk.length < 0 || chunk.sha256.size() != 32) {
        setErr(err, "bad_upload_merkle_leaf");
        return {};
    }
    QByteArray out(32, '\0');
    leafDigest(chunk.index, chunk.length, chunk.sha256.constData(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QString uploadMerkleRoot(qint64 fileSize, qint64 chunkSize, const QList<UploadMerkleChunk>& chunks, QString* err)
{
    if (err && !err->isEmpty())
        err->clear();
    if (fileSize < 0 || chunkSize <= 0) {
        setErr(err, "bad_upload_merkle_layout");
        return {};
    }
    const qint64 n = uploadChunkCount(fileSize, chunkSize);
    // Must come before the buffer is sized and the list is indexed: from here on n is bounded by a
    // list that really exists.
    if (chunks.size() != n) {
        setErr(err, "bad_upload_merkle_chunk_count");
        return {};
    }

    unsigned char treeRoot[32];
    if (n == 0) {
        unsigned char message[1 + sizeof kEmptyTag - 1];
        message[0] = kEmptyPrefix;
        std::memcpy(message + 1, kEmptyTag, sizeof kEmptyTag - 1);
        SHA256(message, sizeof message, treeRoot);
    } else {
        // One level buffer: each level is computed in place over the front of the previous one.
        std::vector<unsigned char> level(static_cast<size_t>(n) * 32);
        const qint64 lastLength = fileSize - chunkSize * (n - 1);
        for (qint64 i = 0; i < n; ++i) {
            const UploadMerkleChunk& chunk = chunks[i];
            const qint64 expected = i + 1 < n ? chunkSize : lastLength;
            // The index must equal the position, so a swapped, repeated or skipped chunk is
            // refused rather than hashed into a different root.
            if (chunk.index != i || chunk.length != expected) {
                setErr(err, "bad_upload_merkle_chunk_layout");
                return {};
            }
            if (chunk.sha256.size() != 32) {
                setErr(err, "bad_upload_merkle_leaf");
                return {};
            }
            leafDigest(chunk.index, chunk.length, chunk.sha256.constData(), level.data() + i * 32);
        }
        unsigned char message[65];
        message[0] = kNodePrefix;
        size_t count = static_cast<size_t>(n);
        // Parent j is written to slot j after its children in slots 2j and 2j+1 were copied into
        // message, so no unread node is overwritten. An odd last node is paired with itself: three
        // leaves give (0,1) and (2,2), then the root. A single leaf is the tree root unchanged.
        while (count > 1) {
            const size_t parents = (count + 1) / 2;
            for (size_t j = 0; j < parents; ++j) {
                const unsigned char* left = level.data() + 2 * j * 32;
                const unsigned char* right = 2 * j + 1 < count ? left + 32 : left;
                std::memcpy(message + 1, left, 32);
                std::memcpy(message + 33, right, 32);
                SHA256(message, sizeof message, level.data() + j * 32);
            }
            count = parents;
        }
        std::memcpy(treeRoot, level.data(), 32);
    }

    // The tag goes in without its terminating zero byte; the 24 bytes are file size, chunk size
    // and chunk count.
    unsigned char message[1 + sizeof kRootTag - 1 + 24 + 32];
    unsigned char* p = message;
    *p++ = kRootPrefix;
    std::memcpy(p, kRootTag, sizeof kRootTag - 1);
    p += sizeof kRootTag - 1;
    putU64(p, fileSize);
    putU64(p + 8, chunkSize);
    putU64(p + 16, n);
    p += 24;
    std::memcpy(p, treeRoot, 32);
    unsigned char root[32];
    SHA256(message, sizeof message, root);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(root), 32).toHex());
}

bool isSha256Hex(const QString& text)
{
    return allHex(text.trimmed(), false);
}

bool isLowerSha256Hex(const QString& text)
{
    return allHex(text, true);
}

QString base58FromSha256Hex(const QString& hex)
{
    const QString trimmed = hex.trimmed();
    // Needed before decoding, since QByteArray::fromHex skips invalid characters and the code
    // below reads 32 bytes.
    if (!isSha256Hex(trimmed))
        return {};
    const QByteArray decoded = QByteArray::fromHex(trimmed.toLatin1());
    const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.constData());
    int zeros = 0;
    while (zeros < 32 && bytes[zeros] == 0)
        ++zeros;
    // The number in limbs of five base-58 digits (58^5 < 2^32), least significant first, fed four bytes at a time
    // (a limb times 2^32 plus the carry stays below 2^64); the first group takes the bytes that do not fill four.
    constexpr std::uint64_t kLimb = 58ULL * 58 * 58 * 58 * 58;
    // 32 bytes need at most 44 base-58 digits, so nine limbs suffice and digits has room for ten
    // full ones.
    std::uint32_t limbs[10];
    int used = 0;
    int at = zeros;
    while (at < 32) {
        // With one leading zero byte, 31 remain: the first group takes 3 and the next seven take 4
        // each.
        const int take = at == zeros && (32 - zeros) % 4 ? (32 - zeros) % 4 : 4;
        std::uint64_t carry = 0;
        for (int i = 0; i < take; ++i)
            carry = carry << 8 | bytes[at + i];
        at += take;
        for (int i = 0; i < used; ++i) {
            const std::uint64_t v = (std::uint64_t(limbs[i]) << (8 * take)) + carry;
            limbs[i] = static_cast<std::uint32_t>(v % kLimb);
            carry = v / kLimb;
        }
        while (carry > 0) {
            limbs[used++] = static_cast<std::uint32_t>(carry % kLimb);
            carry /= kLimb;
        }
    }
    char digits[50];
    int n = 0;
    for (int i = 0; i < used; ++i) {
        std::uint32_t limb = limbs[i];
        const bool top = i == used - 1;
        // Lower limbs give five digits, zeros included, as they hold places inside the number; the
        // top limb stops at its highest non-zero digit.
        for (int d = 0; d < 5 && (!top || limb > 0); ++d) {
            digits[n++] = kBase58Alphabet[limb % 58];
            limb /= 58;
        }
    }
    QString out(zeros + n, QLatin1Char('1'));
    for (int i = 0; i < n; ++i)
        out[zeros + i] = QLatin1Char(digits[n - 1 - i]);
    return out;
}

QString normalizeSha256Hex(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Hex is tried first without ambiguity, as the Base58 form of 32 bytes never reaches 64
    // characters.
    if (isSha256Hex(trimmed))
        return trimmed.toLower();
    int zeros = 0;
    while (zeros < trimmed.size() && trimmed[zeros] == QLatin1Char('1'))
        ++zeros;
    // Bytes, least significant first.
    std::vector<unsigned char> bytes;
    for (int i = zeros; i < trimmed.size(); ++i) {
        const char16_t u = trimmed[i].unicode();
        if (u > 127)
            return {};
        // strchr would match a zero character against the alphabet's terminator, so it is excluded
        // first.
        const char* hit = u == 0 ? nullptr : std::strchr(kBase58Alphabet, static_cast<char>(u));
        if (!hit)
            return {};
        int carry = static_cast<int>(hit - kBase58Alphabet);
        // Multiplies the number so far by 58 and adds the new digit, carrying upwards byte by
        // byte.
        for (unsigned char& b : bytes) {
            carry += b * 58;
            b = static_cast<unsigned char>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<unsigned char>(carry & 0xff));
            carry >>= 8;
        }
        // Stops as soon as the value is too long, which also bounds the work on long input.
        if (bytes.size() + static_cast<size_t>(zeros) > 32)
            return {};
    }
    // Short values are refused, not padded: "2" decodes to one byte and gives an empty result.
    if (bytes.size() + static_cast<size_t>(zeros) != 32)
        return {};
    QByteArray out(zeros, '\0');
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        out.append(static_cast<char>(*it));
    return QString::fromLatin1(out.toHex());
}

QJsonArray missingChunkIndexes(const QByteArray& bitmap, qint64 chunkCount)
{
    QJsonArray missing;
    if (chunkCount <= 0)
        return missing;
    // Surplus bitmap bytes are ignored. With 10 chunks and a one-byte bitmap, one byte is covered
    // and the last loop reports 8 and 9 as missing.
    const qint64 coveredBytes = std::min<qint64>(bitmap.size(), (chunkCount + 7) / 8);
    const auto* bytes = reinterpret_cast<const unsigned char*>(bitmap.constData());
    // Whole received bytes are skipped without looking at their bits; a long upload is mostly such bytes.
    for (qint64 b = 0; b < coveredBytes; ++b) {
        const unsigned char byte = bytes[b];
        if (byte == 0xFF)
            continue;
        const qint64 first = b * 8;
        // Keeps unused bits of the last byte from being reported: with 10 chunks, only bits 0 and
        // 1 of the second byte count.
        const qint64 end = std::min<qint64>(first + 8, chunkCount);
        for (qint64 i = first; i < end; ++i) {
            if (!(byte & (1u << (i - first))))
                missing.append(QJsonValue(i));
        }
    }
    for (qint64 i = coveredBytes * 8; i < chunkCount; ++i)
        missing.append(QJsonValue(i));
    return missing;
}
