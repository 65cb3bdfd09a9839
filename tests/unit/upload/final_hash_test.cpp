// The whole-file check of an assembled final file against its row and its committed roots, compared with a
// Merkle tree built here from the description of the scheme.
#include "upload_fixture.h"

#include "upload/vyrn_final_hash.h"

#include <QFile>

using namespace upload_test;

namespace {

// Pins the reference tree to fixed digests, because the other tests here take its roots as the
// expected answer. Three one-byte chunks give an odd number of leaves, and the empty tree has its
// own root.
TEST(ReferenceMerkleTree, ReproducesTheWorkedExamples)
{
    EXPECT_EQ(referenceMerkleRoot("abc", 1), QStringLiteral("25e8216edce9d20d4f01095d28f1270036a107721bfcfe397639380ff516b5b9"));
    EXPECT_EQ(referenceEmptyRoot(1), QStringLiteral("f15fe33febfcf88b692f5bb2b8408c0f64d456aeb5871e9248d233ff5bb7a262"));
}

class FinalHashTest : public UploadDbTest {
protected:
    // A file row for the content, committed with the reference root when it is a Merkle file.
    qint64 fileFor(const QByteArray& content, qint64 chunkSize, const QString& scheme)
    {
        // The first call makes the task and later calls reuse it, so the Merkle and whole-file
        // rows of one test hang under the same task.
        if (!taskPk)
            taskPk = addTask();
        QVariantMap fields;
        if (scheme == kMerkle) {
            // The client and server roots get the same value because the check refuses a row when
            // either one differs from the root of the file on disk.
            const QString root = referenceMerkleRoot(content, chunkSize);
            fields = {{"manifest_state", "committed"},
                      {"merkle_root_client", root},
                      {"merkle_root_server", root}};
        }
        return addFile(taskPk, content.size(), chunkSize, scheme, fields);
    }
    QString write(const QByteArray& bytes)
    {
        // The counter gives each call its own path (final1, final2), so a case table can write
        // several files up front without one replacing another.
        const QString path = dir_.filePath(QStringLiteral("final%1").arg(++files_));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(f.write(bytes), bytes.size());
        return path;
    }
    // Both outputs start as "stale", so an empty string afterwards proves that the call cleared it
    // and did not merely leave it alone.
    bool verify(qint64 filePk, const QString& path, QString* sha, QString* root, QString* err)
    {
        *sha = QStringLiteral("stale");
        *root = QStringLiteral("stale");
        return verifyFinalFileHash(conn(), filePk, path, sha, root, err);
    }

    // Zero until fileFor makes the task. A test that passes it straight to addFile must call
    // fileFor first.
    qint64 taskPk = 0;
    int files_ = 0;
};

// One way to cut a file into chunks; the last chunk may be short, as with 4097 bytes in chunks of
// 4096, where it holds one byte.
struct Layout {
    qint64 size;
    qint64 chunkSize;
};

class FinalHashLayouts : public FinalHashTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(FinalHashLayouts, AgreesWithTheReferenceForBothSchemes)
{
    const Layout l = GetParam();
    const QByteArray content = patternBytes(l.size, quint32(l.size + l.chunkSize));
    const QString path = write(content);
    QString sha, root, err;
    ASSERT_TRUE(verify(fileFor(content, l.chunkSize, kMerkle), path, &sha, &root, &err)) << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(content));
    EXPECT_EQ(root, referenceMerkleRoot(content, l.chunkSize));
    // The same file under the whole-file scheme: the hash is unchanged, but there is no tree, so
    // the root left by the Merkle call must not survive.
    ASSERT_TRUE(verify(fileFor(content, l.chunkSize, kWhole), path, &sha, &root, &err)) << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(content));
    EXPECT_TRUE(root.isEmpty());
}

// The layouts cover three one-byte chunks, a lone short chunk, a lone full one, one byte past a
// boundary, chunks of several MiB with and without a short tail, and 100 chunks of which the last
// has 9 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, FinalHashLayouts,
                         ::testing::Values(Layout{3, 1}, Layout{1, 4096}, Layout{4096, 4096}, Layout{4097, 4096},
                                           Layout{7 * 1024 * 1024 + 5, 3 * 1024 * 1024},
                                           Layout{3 * 1024 * 1024, 1024 * 1024}, Layout{999, 10}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             // Test names must be unique and free of punctuation, so the two
                             // numbers are joined by words, as in Size4097Chunk4096.
                             return "Size" + std::to_string(info.param.size) + "Chunk" +
                                    std::to_string(info.param.chunkSize);
                         });

TEST_F(FinalHashTest, SizeContentAndStateRefusals)
{
    const QByteArray content = patternBytes(40, 5);  // five chunks of 8
    const qint64 merkle = fileFor(content, 8, kMerkle);
    const qint64 whole = fileFor(content, 8, kWhole);
    QString sha, root, err;
    struct Case {
        const char* name;
        qint64 filePk;
        QString path;
        const char* code;
    };
    // Chunk 1 (bytes 8 to 15) and chunk 3 (bytes 24 to 31) trade places. Both copies are read from
    // content, so the first replace cannot spoil the second. The size stays 40, which leaves only
    // the root to notice the change.
    QByteArray swapped = content;
    swapped.replace(8, 8, content.mid(24, 8));
    swapped.replace(24, 8, content.mid(8, 8));
    const qint64 building = addFile(taskPk, 40, 8, kMerkle);
    // The server root fits the content, while the client root is built over chunks of 4 instead of
    // 8. A matching server root alone must not be enough.
    const qint64 otherClientRoot = addFile(taskPk, 40, 8, kMerkle,
                                           {{"manifest_state", "verified"},
                                            {"merkle_root_client", referenceMerkleRoot(content, 4)},
                                            {"merkle_root_server", referenceMerkleRoot(content, 8)}});
    // The files are all written while this list is built, before the first check runs.
    // BuildingBeforeOpening names a file that does not exist, so getting manifest_not_committed
    // and not hash_open_failed shows that the manifest state is tested before the file is opened.
    for (const Case& c : {Case{"OneByteLonger", merkle, write(content + 'x'), "final_size_mismatch"},
                          Case{"OneByteShorter", merkle, write(content.left(39)), "final_size_mismatch"},
                          Case{"WholeOneByteLonger", whole, write(content + 'x'), "final_size_mismatch"},
                          Case{"SwappedChunks", merkle, write(swapped), "merkle_root_mismatch"},
                          Case{"ClientRootDiffers", otherClientRoot, write(content), "merkle_root_mismatch"},
                          Case{"BuildingBeforeOpening", building, dir_.filePath("no-such-final"),
                               "manifest_not_committed"},
                          Case{"FinalMissing", merkle, dir_.filePath("no-such-final"), "hash_open_failed"},
                          Case{"NoRow", 987654, write(content), "not_found"}}) {
        EXPECT_FALSE(verify(c.filePk, c.path, &sha, &root, &err)) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.name;
        EXPECT_TRUE(sha.isEmpty() && root.isEmpty()) << c.name;
    }
    // The same swap passes the whole-file check here; finalize compares the hash with the declared one.
    ASSERT_TRUE(verify(whole, write(swapped), &sha, &root, &err)) << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(swapped));
    EXPECT_TRUE(root.isEmpty());
}

TEST_F(FinalHashTest, AnEmptyFileHashesToTheEmptyInputAndTheEmptyTree)
{
    const qint64 merkle = fileFor(QByteArray(), 4, kMerkle);
    const qint64 whole = fileFor(QByteArray(), 4, kWhole);
    const QString path = write(QByteArray());
    QString sha, root, err;
    ASSERT_TRUE(verify(merkle, path, &sha, &root, &err)) << err.toStdString();
    // The SHA-256 of no input at all. The tree root beside it is taken for chunk size 4, as in the
    // row.
    EXPECT_EQ(sha, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(root, referenceEmptyRoot(4));
    ASSERT_TRUE(verify(whole, path, &sha, &root, &err)) << err.toStdString();
    EXPECT_TRUE(root.isEmpty());
    // A row of size zero still enforces its size: a single byte is refused.
    EXPECT_FALSE(verify(merkle, write("x"), &sha, &root, &err));
    EXPECT_EQ(err, QStringLiteral("final_size_mismatch"));
}

// The file is as long as its row says, so the size check passes and only the reading can fail.
// With chunk_cnt 4 the third chunk is not the last and must bring 4 bytes, but after 8 only 2 are
// left.
TEST_F(FinalHashTest, ARowWhoseChunksNeedMoreBytesThanItsSizeIsAShortRead)
{
    const QByteArray content = patternBytes(10, 2);
    // Four chunks of 4 bytes cannot come out of 10 bytes: the third read comes back short.
    const qint64 longLayout = addFile(addTask(), 10, 4, kWhole, {{"chunk_cnt", 4}});
    QString sha, root, err;
    EXPECT_FALSE(verify(longLayout, write(content), &sha, &root, &err));
    EXPECT_EQ(err, QStringLiteral("hash_read_failed"));
}

}  // namespace
