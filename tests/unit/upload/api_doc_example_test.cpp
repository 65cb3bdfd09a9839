// The chunk-merkle-v1 worked example of docs/api.md: every value the page prints between its merkle-example
// markers is recomputed with the server's own hashing, so the page cannot drift from what the server checks.
#include "upload/vyrn_upload_hash.h"

#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <string>

namespace {

QByteArray sha(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Hex text, so that a mismatch prints as the page shows it.
std::string hex(const QByteArray& bytes)
{
    return bytes.toHex().toStdString();
}

struct DocExample {
    QString failure;  // empty when the page held a complete example
    qint64 fileSize = 0;
    qint64 chunkSize = 0;
    QList<QByteArray> chunks;
    QMap<QString, QByteArray> values;  // "leaf[0]" -> 32 raw bytes
};

// The example block: the marker line names the file ("fileSize=3 chunkSize=1 chunks=a,b,c"); each following line
// "<name> = <64 hex digits> ..." up to the closing marker is one printed value.
DocExample readDocExample()
{
    DocExample out;
    QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/api.md"));
    if (!file.open(QIODevice::ReadOnly)) {
        out.failure = QStringLiteral("docs/api.md cannot be read");
        return out;
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpression begin(
        QStringLiteral(R"(<!-- merkle-example: fileSize=(\d+) chunkSize=(\d+) chunks=([^ ]+) -->)"));
    const QRegularExpressionMatch head = begin.match(text);
    const int end = text.indexOf(QStringLiteral("<!-- /merkle-example -->"));
    if (!head.hasMatch() || end < head.capturedEnd()) {
        out.failure = QStringLiteral("docs/api.md has no merkle-example block");
        return out;
    }
    out.fileSize = head.captured(1).toLongLong();
    out.chunkSize = head.captured(2).toLongLong();
    for (const QString& chunk : head.captured(3).split(QLatin1Char(',')))
        out.chunks.append(chunk.toUtf8());
    const QRegularExpression line(QStringLiteral(R"(^(\S+)\s+=\s+([0-9a-f]{64})\b)"),
                                  QRegularExpression::MultilineOption);
    auto it = line.globalMatch(text.mid(head.capturedEnd(), end - head.capturedEnd()));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.values.insert(m.captured(1), QByteArray::fromHex(m.captured(2).toLatin1()));
    }
    return out;
}

TEST(ApiDocMerkleExample, EveryPrintedValueIsWhatTheServerComputes)
{
    const DocExample doc = readDocExample();
    ASSERT_TRUE(doc.failure.isEmpty()) << doc.failure.toStdString();
    ASSERT_EQ(doc.chunks.size(), 3) << "the page's example is a tree of three leaves (one odd node)";
    qint64 total = 0;
    for (const QByteArray& chunk : doc.chunks) {
        ASSERT_LE(chunk.size(), doc.chunkSize);
        total += chunk.size();
    }
    ASSERT_EQ(total, doc.fileSize);

    QStringList missing;
    const auto printed = [&](const QString& name) {
        if (!doc.values.contains(name))
            missing << name;
        return doc.values.value(name);
    };

    QList<UploadMerkleChunk> leaves;
    QList<QByteArray> leafHashes;
    for (int i = 0; i < doc.chunks.size(); ++i) {
        const QString index = QString::number(i);
        UploadMerkleChunk chunk{i, doc.chunks[i].size(), sha(doc.chunks[i])};
        EXPECT_EQ(hex(printed(QStringLiteral("d[") + index + QLatin1Char(']'))), hex(chunk.sha256)) << i;
        QString err;
        const QByteArray leaf = uploadMerkleLeafHash(chunk, &err);
        ASSERT_EQ(leaf.size(), 32) << err.toStdString();
        EXPECT_EQ(hex(printed(QStringLiteral("leaf[") + index + QLatin1Char(']'))), hex(leaf)) << i;
        leaves.append(chunk);
        leafHashes.append(leaf);
    }

    // The inner nodes the page shows: the pair, then the odd leaf paired with itself, then the tree over both.
    const QByteArray node = QByteArray(1, '\x01');
    const QByteArray node0 = sha(node + leafHashes[0] + leafHashes[1]);
    const QByteArray node1 = sha(node + leafHashes[2] + leafHashes[2]);
    const QByteArray tree = sha(node + node0 + node1);
    EXPECT_EQ(hex(printed(QStringLiteral("node[0]"))), hex(node0));
    EXPECT_EQ(hex(printed(QStringLiteral("node[1]"))), hex(node1));
    EXPECT_EQ(hex(printed(QStringLiteral("tree"))), hex(tree));

    // The root: the server's function, and the 77-byte message the page spells out over the printed tree.
    QString err;
    const QString root = uploadMerkleRoot(doc.fileSize, doc.chunkSize, leaves, &err);
    ASSERT_FALSE(root.isEmpty()) << err.toStdString();
    EXPECT_EQ(hex(printed(QStringLiteral("root"))), root.toStdString());
    const QByteArray message = QByteArray(1, '\x02') + QByteArrayLiteral("VYR-UPLOAD-MERKLE-V1") +
                               bigEndianU64Bytes(doc.fileSize) + bigEndianU64Bytes(doc.chunkSize) +
                               bigEndianU64Bytes(leaves.size()) + printed(QStringLiteral("tree"));
    EXPECT_EQ(message.size(), 77);
    EXPECT_EQ(hex(sha(message)), root.toStdString());
    EXPECT_TRUE(missing.isEmpty()) << "docs/api.md lacks " << missing.join(QStringLiteral(", ")).toStdString();
}

}  // namespace
