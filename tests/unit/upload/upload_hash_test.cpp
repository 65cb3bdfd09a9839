/*
 * Checks the chunk Merkle root, the chunk layout arithmetic and the SHA-256 text conversions
 * against fixed values and against hashes rebuilt here with QCryptographicHash. The tree tests
 * take leaf hashes from uploadMerkleLeafHash, fold them by hand with a 0x01 byte before each pair,
 * wrap the result in a message that starts with 0x02, and compare that with the hex text from
 * uploadMerkleRoot. Refused input must give an empty result, and the Merkle functions also name
 * the reason in the error string. The tests share constants and pure helpers only, so their order
 * does not matter.
 */
#include "upload/vyrn_upload_hash.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace {

// Returns the raw 32 bytes, not hex, because tree nodes are hashed over the concatenated bytes of
// their children.
QByteArray sha256Digest(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The file "abc" cut at chunk size 1: each entry is index, length and digest of one letter, so the
// file size that belongs to it is 3.
QList<UploadMerkleChunk> abcChunks()
{
    return {{0, 1, sha256Digest("a")}, {1, 1, sha256Digest("b")}, {2, 1, sha256Digest("c")}};
}

TEST(UploadMerkle, WorkedExampleAbcAtChunkSizeOne)
{
    const QList<UploadMerkleChunk> chunks = abcChunks();
    const QByteArray l0 = uploadMerkleLeafHash(chunks[0]);
    const QByteArray l1 = uploadMerkleLeafHash(chunks[1]);
    const QByteArray l2 = uploadMerkleLeafHash(chunks[2]);
    EXPECT_EQ(l0, hex("3ca636f0a640732afbe29a776cd0dcecda3491792fb513d0770bb0fd47bb87ed"));
    EXPECT_EQ(l1, hex("8fe0cdd1db7b6fd5d7eb07cc39902cf512c5cbc49c9c4cf7399f83919fc4d6ea"));
    EXPECT_EQ(l2, hex("67b443a5d887a0c3a43cff4219b3306bf23ba8a831be0f1ee274b99ff7ef8292"));

    // The odd leaf is paired with itself, and the odd node of the next level again.
    const QByteArray n01 = sha256Digest(QByteArray(1, '\x01') + l0 + l1);
    const QByteArray n22 = sha256Digest(QByteArray(1, '\x01') + l2 + l2);
    EXPECT_EQ(n01, hex("89d96385c7bfc07c99c3ba1cf5cdfd19c62d47e5ac27c9765c0a319d0d7a9d88"));
    EXPECT_EQ(n22, hex("042c2ac6a1ca87bf4a4b594da629892266f6299e81bd6b12055e6bfe7808b01b"));
    const QByteArray tree = sha256Digest(QByteArray(1, '\x01') + n01 + n22);
    EXPECT_EQ(tree, hex("4658311f6db030314e0446eddb28ee7847e458b458b3763628cc0e497e2e6b81"));

    // Filled beforehand so that the check below shows a success clearing the error text, not
    // merely leaving it alone.
    QString err = QStringLiteral("stale");
    EXPECT_EQ(uploadMerkleRoot(3, 1, chunks, &err),
              QStringLiteral("25e8216edce9d20d4f01095d28f1270036a107721bfcfe397639380ff516b5b9"));
    EXPECT_TRUE(err.isEmpty());
}

TEST(UploadMerkle, EmptyFileHasTheEmptyTreeRoot)
{
    QString err;
    EXPECT_EQ(uploadMerkleRoot(0, 1, {}, &err),
              QStringLiteral("f15fe33febfcf88b692f5bb2b8408c0f64d456aeb5871e9248d233ff5bb7a262"));
    // An empty file has no chunks at all. Describing it as one chunk of length 0 is a wrong count,
    // not another spelling of the same file.
    EXPECT_EQ(uploadMerkleRoot(0, 1, {{0, 0, sha256Digest("")}}, &err), QString());
    EXPECT_EQ(err, QStringLiteral("bad_upload_merkle_chunk_count"));
}

TEST(UploadMerkle, RootBindsSizesAndOddNodesRepeatAtEveryLevel)
{
    // Five leaves: level sizes 5 -> 3 -> 2 -> 1, so the odd node is duplicated on two levels.
    QList<UploadMerkleChunk> chunks;
    QList<QByteArray> leaves;
    for (int i = 0; i < 5; ++i) {
        // Four chunks of 4 bytes and a last one of 2 give the file size 18 used in the message
        // below.
        chunks.append({i, i < 4 ? 4 : 2, sha256Digest(QByteArray::number(i))});
        leaves.append(uploadMerkleLeafHash(chunks.last()));
    }
    auto node = [](const QByteArray& a, const QByteArray& b) { return sha256Digest(QByteArray(1, '\x01') + a + b); };
    const QByteArray a = node(leaves[0], leaves[1]), b = node(leaves[2], leaves[3]), c = node(leaves[4], leaves[4]);
    // The level a, b, c is odd again, so c is paired with itself just as leaf 4 was.
    const QByteArray d = node(a, b), e = node(c, c);
    const QByteArray tree = node(d, e);
    // The root is not the tree hash itself but a hash over 0x02, the tag, three 8-byte big-endian
    // numbers (file size 18, chunk size 4, chunk count 5) and the tree hash. Changing the order or
    // width of any part changes every root.
    const QByteArray message = QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + bigEndianU64Bytes(18) +
                               bigEndianU64Bytes(4) + bigEndianU64Bytes(5) + tree;
    EXPECT_EQ(uploadMerkleRoot(18, 4, chunks), QString::fromLatin1(sha256Digest(message).toHex()));

    // One leaf is its own tree root; the same leaf under another file size is another root.
    const QList<UploadMerkleChunk> one{{0, 3, sha256Digest("x")}};
    const QString r3 = uploadMerkleRoot(3, 4, one);
    EXPECT_EQ(r3, QString::fromLatin1(sha256Digest(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" +
                                                   bigEndianU64Bytes(3) + bigEndianU64Bytes(4) + bigEndianU64Bytes(1) +
                                                   uploadMerkleLeafHash(one[0]))
                                          .toHex()));
    // Only the chunk size differs here, 3 instead of 4. A 3-byte file is one chunk of 3 bytes
    // either way, so the leaf is the same and the difference comes from the chunk size in the
    // final message.
    EXPECT_NE(r3, uploadMerkleRoot(3, 3, one));
}

// Arguments of one refused call and the code it must give. The name becomes part of the test name,
// so it has to be unique and made of letters, digits and underscores.
struct RootErrorCase {
    const char* name;
    qint64 fileSize;
    qint64 chunkSize;
    QList<UploadMerkleChunk> chunks;
    const char* code;
};

class UploadMerkleErrors : public ::testing::TestWithParam<RootErrorCase> {};

TEST_P(UploadMerkleErrors, GiveTheirCodeAndNoRoot)
{
    const RootErrorCase& c = GetParam();
    QString err;
    EXPECT_TRUE(uploadMerkleRoot(c.fileSize, c.chunkSize, c.chunks, &err).isEmpty());
    EXPECT_EQ(err, QString::fromLatin1(c.code));
}

const QByteArray kDigest = sha256Digest("d");

// Each case shows which check answers. In "too_many" the extra chunk also has a wrong length, yet
// the count code comes back, so the count is checked before the layout. For size 5 at chunk size 4
// the second chunk must be 1 byte long, so both 0 and 4 are refused. "short_digest" has a correct
// layout and fails only at the leaf.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadMerkleErrors,
    ::testing::Values(
        RootErrorCase{"negative_size", -1, 4, {}, "bad_upload_merkle_layout"},
        RootErrorCase{"zero_chunk", 4, 0, {}, "bad_upload_merkle_layout"},
        RootErrorCase{"too_few", 8, 4, {{0, 4, kDigest}}, "bad_upload_merkle_chunk_count"},
        RootErrorCase{"too_many", 4, 4, {{0, 4, kDigest}, {1, 0, kDigest}}, "bad_upload_merkle_chunk_count"},
        RootErrorCase{"out_of_order", 8, 4, {{1, 4, kDigest}, {0, 4, kDigest}}, "bad_upload_merkle_chunk_layout"},
        RootErrorCase{"zero_length_inside", 5, 4, {{0, 4, kDigest}, {1, 0, kDigest}},
                      "bad_upload_merkle_chunk_layout"},
        RootErrorCase{"full_last_for_partial", 5, 4, {{0, 4, kDigest}, {1, 4, kDigest}},
                      "bad_upload_merkle_chunk_layout"},
        RootErrorCase{"short_digest", 4, 4, {{0, 4, QByteArray(31, 'x')}}, "bad_upload_merkle_leaf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadMerkle, LeafRefusesNegativeFieldsAndOtherDigestSizesButTakesZeroLength)
{
    for (const UploadMerkleChunk& bad : {UploadMerkleChunk{-1, 1, kDigest}, UploadMerkleChunk{0, -1, kDigest},
                                          UploadMerkleChunk{0, 1, QByteArray(33, 'x')}}) {
        QString err;
        EXPECT_TRUE(uploadMerkleLeafHash(bad, &err).isEmpty());
        EXPECT_EQ(err, QStringLiteral("bad_upload_merkle_leaf"));
    }
    // The leaf function does not know the file, so it accepts length 0; it is uploadMerkleRoot
    // that rejects such a chunk against the layout.
    EXPECT_EQ(uploadMerkleLeafHash({0, 0, kDigest}).size(), 32);
}

TEST(UploadMerkle, ChunkLayout)
{
    EXPECT_EQ(uploadChunkCount(0, 4), 0);
    EXPECT_EQ(uploadChunkCount(8, 4), 2);
    EXPECT_EQ(uploadChunkCount(9, 4), 3);
    EXPECT_EQ(uploadChunkLength(8, 4, 1), 4);
    // The last chunk holds the remainder: 9 - 2 * 4 = 1.
    EXPECT_EQ(uploadChunkLength(9, 4, 2), 1);
    // The rounded-up division must not overflow near the 64-bit limit.
    EXPECT_EQ(uploadChunkCount(std::numeric_limits<qint64>::max(), 1LL << 62), 2);
    // The maximum is odd, so halving drops a remainder and the count is one more than the
    // quotient. Adding chunkSize - 1 before dividing would overflow here.
    EXPECT_EQ(uploadChunkCount(std::numeric_limits<qint64>::max(), 2), (std::numeric_limits<qint64>::max() / 2) + 1);
    EXPECT_EQ(bigEndianU64Bytes(-1), QByteArray(8, '\xff'));
    EXPECT_EQ(bigEndianU64Bytes(0x0102030405060708LL), hex("0102030405060708"));
}

TEST(Sha256Text, HexTests)
{
    const QString lower = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(isSha256Hex(lower));
    // isSha256Hex tolerates surrounding blanks and upper case, while isLowerSha256Hex below
    // refuses both.
    EXPECT_TRUE(isSha256Hex(QStringLiteral("  ") + lower.toUpper() + QStringLiteral("\t")));
    EXPECT_FALSE(isSha256Hex(lower.left(63)));
    EXPECT_FALSE(isSha256Hex(lower.left(63) + QLatin1Char('g')));
    EXPECT_TRUE(isLowerSha256Hex(lower));
    EXPECT_FALSE(isLowerSha256Hex(lower.toUpper()));
    EXPECT_FALSE(isLowerSha256Hex(QLatin1Char(' ') + lower));
}

TEST(Sha256Text, Base58RoundTrip)
{
    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base58FromSha256Hex(abc), QStringLiteral("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY"));
    EXPECT_EQ(normalizeSha256Hex(QStringLiteral("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY")), abc);
    // In Base58 each leading zero byte is written as one '1', so 32 zero bytes become 32 ones.
    EXPECT_EQ(base58FromSha256Hex(QString(64, QLatin1Char('0'))), QString(32, QLatin1Char('1')));
    EXPECT_EQ(base58FromSha256Hex(QStringLiteral("xyz")), QString());
    // Leading zero bytes survive the round trip.
    const QString leadingZeros = QStringLiteral("0000") + abc.mid(4);
    EXPECT_EQ(normalizeSha256Hex(base58FromSha256Hex(leadingZeros)), leadingZeros);
    const QString ff(64, QLatin1Char('f'));
    EXPECT_EQ(normalizeSha256Hex(base58FromSha256Hex(ff.toUpper())), ff);
    // Values of every length of leading zero bytes, each with several patterns behind them.
    quint32 seed = 12345;
    // The bound is inclusive: at 32 the value is all zeros and the filling loop does not run.
    for (int zeros = 0; zeros <= 32; ++zeros) {
        for (int round = 0; round < 8; ++round) {
            QByteArray bytes(32, '\0');
            for (int i = zeros; i < 32; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Round 0 fills with 0xff, the largest value behind the zeros, and round 1 writes
                // 01 followed by zeros, the smallest. Later rounds take bytes from the fixed-seed
                // generator, whose first byte may itself be zero, so the prefix check below asks
                // for at least this many ones, not exactly.
                bytes[i] = char(round == 0 ? 0xff : round == 1 ? (i == zeros ? 1 : 0) : int(seed >> 16));
            }
            const QString hex = QString::fromLatin1(bytes.toHex());
            const QString base58 = base58FromSha256Hex(hex);
            EXPECT_EQ(normalizeSha256Hex(base58), hex) << base58.toStdString();
            EXPECT_TRUE(base58.startsWith(QString(zeros, QLatin1Char('1')))) << base58.toStdString();
        }
    }
}

TEST(Sha256Text, Normalize)
{
    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(normalizeSha256Hex(QLatin1Char(' ') + abc.toUpper()), abc);
    EXPECT_EQ(normalizeSha256Hex(QString(32, QLatin1Char('1'))), QString(64, QLatin1Char('0')));
    // 33 ones would decode to 33 zero bytes, one too many for a SHA-256.
    EXPECT_EQ(normalizeSha256Hex(QString(33, QLatin1Char('1'))), QString());
    EXPECT_EQ(normalizeSha256Hex(QString()), QString());
    const QString b58 = QStringLiteral("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY");
    // The Base58 alphabet leaves out these four characters because they are easily confused.
    for (const char bad : {'0', 'O', 'I', 'l'}) {
        QString text = b58;
        text[5] = QLatin1Char(bad);
        EXPECT_EQ(normalizeSha256Hex(text), QString()) << bad;
    }
    QString nonAscii = b58;
    nonAscii[3] = QChar(0x00e9);
    EXPECT_EQ(normalizeSha256Hex(nonAscii), QString());
    // A Base58 text of 33 bytes is no SHA-256.
    EXPECT_EQ(normalizeSha256Hex(b58 + QLatin1Char('z')), QString());
}

}  // namespace
