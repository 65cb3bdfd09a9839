// Chunk checks before an acknowledgement: the codes of checkChunkHash, the recording half inside the write
// transaction, and the verified flag the chunk gateway asks for.
#include "upload_fixture.h"

#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_upload_manifest.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>

#include <functional>

using namespace upload_test;

namespace {

// Ten bytes in chunks of 4, 4 and 2, for each scheme.
class ChunkCheckTest : public UploadDbTest {
public:
    // The base class prepares the database and directories first, because addTask, addFile and
    // writeChunks work on them. Both files hold the same bytes, so shaOf gives the right chunk
    // hash for either one.
    void SetUp() override
    {
        UploadDbTest::SetUp();
        content = patternBytes(10, 3);
        taskPk = addTask();
        merkleFile = addFile(taskPk, 10, 4, kMerkle);
        wholeFile = addFile(taskPk, 10, 4, kWhole);
        writeChunks(merkleFile, content);
        writeChunks(wholeFile, content);
    }
    // The cut stops at the end of the content: index 2 asks for bytes 8 to 11 and gets the two
    // that exist, so the short last chunk hashes correctly without a special case.
    QString shaOf(int index) const { return sha256Hex(content.mid(index * 4, 4)); }
    // Takes one byte off a stored chunk, so that a 4-byte chunk holds 3. A failed assertion here
    // leaves only this helper, not the test that called it.
    void shorten(const QString& path)
    {
        QFile f(path);
        ASSERT_TRUE(f.resize(f.size() - 1));
    }

    // These members are public because the set-up lambdas of the case table stand outside the
    // class and reach them through a ChunkCheckTest pointer.
    QByteArray content;
    qint64 taskPk = 0;
    qint64 merkleFile = 0;
    qint64 wholeFile = 0;
};

// One refused call: what the caller declares, how the stored state is damaged beforehand, and the
// error it must give.
struct CheckCase {
    const char* name;
    // Chooses the fixture file the call is made for, and with it the hash scheme.
    bool merkle;
    int index;
    // The declared length. For a whole-hash file -1 means that none is declared; 0 already counts
    // as a declaration, as WholeWithLengthZero shows.
    qint64 length;
    // The declared hash from the chunk hashes of the fixture.
    std::function<QString(const std::function<QString(int)>&)> sha;
    // Prepares the file or its rows; may change the file key to use.
    std::function<void(ChunkCheckTest*, qint64* filePk)> setup;
    // The complete error text, including any detail after the colon. It is compared for equality,
    // so rewording a message breaks its case.
    const char* code;
};

class ChunkCheckCodes : public ChunkCheckTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ChunkCheckCodes, RefusesWithTheExactCodeAndAnEmptyRecord)
{
    const CheckCase& c = GetParam();
    qint64 filePk = c.merkle ? merkleFile : wholeFile;
    // Cases without a set-up pass nullptr, which gives an empty std::function; calling that would
    // throw.
    if (c.setup)
        c.setup(this, &filePk);
    // Taken after the set-up, so that only changes made by the check itself would show.
    const QString before = snapshot(filePk);
    // Every field starts with a value no refusal may leave behind, so the expectations below prove
    // that the record was cleared and not just left alone.
    ChunkHashCheck check{true, 99, QStringLiteral("stale")};
    QString err;
    // The path stays that of the fixture's own file even when the set-up has changed the key.
    // NoFileRow thus passes a chunk file that exists, and its not_found has to come from the
    // missing row.
    EXPECT_FALSE(checkChunkHash(conn(), filePk, c.index, c.length,
                                c.sha([this](int i) { return shaOf(i); }), chunkPath(c.merkle ? merkleFile : wholeFile, c.index),
                                &check, &err));
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_FALSE(check.recordLeaf);
    EXPECT_EQ(check.length, 0);
    EXPECT_TRUE(check.sha256.isEmpty());
    EXPECT_EQ(snapshot(filePk), before);
}

// Stands in the table where no hash is declared; it ignores the hash source and returns a null
// string.
QString none(const std::function<QString(int)>&)
{
    return QString();
}

// Arguments that a case does not aim at are mostly valid, so that the expected code has one cause.
// LastChunkDeclaredAsChunkSize, for example, passes the true hash of chunk 2 and errs only in
// saying 4 for its 2 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkCheckCodes,
    ::testing::Values(
        CheckCase{"NoFileRow", true, 0, 4, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest*, qint64* pk) { *pk = 987654; }, "not_found"},
        CheckCase{"IndexPastTheLastChunk", true, 3, 2, [](auto sha) { return sha(0); }, nullptr, "not_found"},
        CheckCase{"NegativeIndex", true, -1, 4, [](auto sha) { return sha(0); }, nullptr, "not_found"},
        CheckCase{"MerkleChunkFileMissing", true, 1, 4, [](auto sha) { return sha(1); },
                  [](ChunkCheckTest* t, qint64* pk) { QFile::remove(t->chunkPath(*pk, 1)); }, "not_found"},
        CheckCase{"WholeChunkFileMissing", false, 1, -1, none,
                  [](ChunkCheckTest* t, qint64* pk) { QFile::remove(t->chunkPath(*pk, 1)); }, "not_found"},
        CheckCase{"ChunkPathIsADirectory", true, 1, 4, [](auto sha) { return sha(1); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      // The file has to go first, since mkpath cannot make a directory where a
                      // file of that name stands. Afterwards the path exists but is no regular
                      // file, which must read the same as a missing chunk.
                      QFile::remove(t->chunkPath(*pk, 1));
                      QDir().mkpath(t->chunkPath(*pk, 1));
                  },
                  "not_found"},
        CheckCase{"DeclaredLengthDiffers", true, 0, 3, [](auto sha) { return sha(0); }, nullptr,
                  "chunk_length_mismatch:chunkLength must be 4"},
        CheckCase{"LastChunkDeclaredAsChunkSize", true, 2, 4, [](auto sha) { return sha(2); }, nullptr,
                  "chunk_length_mismatch:chunkLength must be 2"},
        CheckCase{"MerkleFileOneByteShort", true, 1, 4, [](auto sha) { return sha(1); },
                  [](ChunkCheckTest* t, qint64* pk) { t->shorten(t->chunkPath(*pk, 1)); },
                  "chunk_length_mismatch:the stored chunk holds 3 bytes, not 4; PUT it again"},
        CheckCase{"ExpectedLengthBelowOne", true, 0, 0, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      *pk = t->addFile(t->taskPk, 0, 4, kMerkle, {{"chunk_cnt", 1}});
                  },
                  "chunk_length_mismatch"},
        CheckCase{"WholeFileOneByteShort", false, 1, -1, none,
                  [](ChunkCheckTest* t, qint64* pk) { t->shorten(t->chunkPath(*pk, 1)); }, "bad_chunk_size"},
        CheckCase{"MerkleWithLegacyManifest", true, 0, 4, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      // Only the manifest state changes. The scheme, length and hash still fit a
                      // merkle chunk, so the conflict comes from the state alone.
                      ASSERT_EQ(t->exec("UPDATE task_file SET manifest_state='legacy' WHERE id=?", {*pk}), QString());
                  },
                  "hash_scheme_fields_conflict"},
        CheckCase{"WholeWithALength", false, 0, 4, none, nullptr, "hash_scheme_fields_conflict"},
        CheckCase{"WholeWithLengthZero", false, 0, 0, none, nullptr, "hash_scheme_fields_conflict"},
        CheckCase{"WholeWithAHash", false, 0, -1, [](auto sha) { return sha(0); }, nullptr,
                  "hash_scheme_fields_conflict"},
        CheckCase{"UpperCaseHashThatMatches", true, 0, 4, [](auto sha) { return sha(0).toUpper(); }, nullptr,
                  "bad_chunk_sha256"},
        CheckCase{"HashMissing", true, 0, 4, none, nullptr, "bad_chunk_sha256"},
        CheckCase{"HashOfOtherBytes", true, 0, 4, [](auto sha) { return sha(1); }, nullptr, "chunk_hash_mismatch"},
        CheckCase{"LeafDeclaresAnotherHash", true, 0, 4, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      QJsonObject out;
                      QString err;
                      // The leaf declares the hash of other bytes, while the call under test
                      // declares the true hash of the stored chunk. The bytes therefore match the
                      // call, and only the comparison with the leaf can refuse it.
                      ASSERT_TRUE(applyManifestBatch(
                          t->conn(), *pk,
                          QJsonArray{QJsonObject{{"chunkIdx", 0}, {"chunkLength", 4}, {"chunkSha256", sha256Hex("x")}}},
                          &out, &err))
                          << err.toStdString();
                  },
                  "chunk_hash_conflict"},
        CheckCase{"LeafVerifiedWithAnotherHash", true, 0, 4, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      // The row is inserted directly so that its two hashes can differ: the
                      // client's hash agrees with the chunk and only the verified one does not, so
                      // comparing the client's column alone would miss it.
                      t->insert("task_file_chunk_hash", {{"file_pk", *pk},
                                                         {"chunk_idx", 0},
                                                         {"chunk_length", 4},
                                                         {"client_sha256", t->shaOf(0)},
                                                         {"verified_sha256", sha256Hex("x")}});
                  },
                  "chunk_hash_conflict"},
        CheckCase{"UnknownScheme", true, 0, 4, [](auto sha) { return sha(0); },
                  [](ChunkCheckTest* t, qint64* pk) {
                      // The schema's CHECK keeps such rows out; an older or damaged row is what this guards.
                      ASSERT_TRUE(QSqlQuery(t->conn()).exec("PRAGMA ignore_check_constraints=1"));
                      ASSERT_EQ(t->exec("UPDATE task_file SET hash_scheme='sha512-v9' WHERE id=?", {*pk}), QString());
                      // Constraint checks go back on, so that the rest of the test runs under the
                      // schema's rules again.
                      ASSERT_TRUE(QSqlQuery(t->conn()).exec("PRAGMA ignore_check_constraints=0"));
                  },
                  "hash_scheme_unsupported"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(ChunkCheckTest, PassingChecksFillTheRecord)
{
    ChunkHashCheck check;
    QString err = QStringLiteral("stale");
    // Chunk 2 is the short last one: 10 - 2 * 4 leaves 2 bytes, which is the length to declare.
    ASSERT_TRUE(checkChunkHash(conn(), merkleFile, 2, 2, shaOf(2), chunkPath(merkleFile, 2), &check, &err))
        << err.toStdString();
    EXPECT_TRUE(check.recordLeaf);
    EXPECT_EQ(check.length, 2);
    EXPECT_EQ(check.sha256, shaOf(2));

    // The record of the previous check is reused on purpose: its set recordLeaf flag and its hash
    // must both be gone afterwards. The length is filled in although none was declared.
    ASSERT_TRUE(checkChunkHash(conn(), wholeFile, 1, -1, QString(), chunkPath(wholeFile, 1), &check, &err))
        << err.toStdString();
    EXPECT_FALSE(check.recordLeaf);
    EXPECT_EQ(check.length, 4);
    EXPECT_TRUE(check.sha256.isEmpty());
    // Nothing to record for a whole-file chunk: no read, no write.
    const QString before = snapshot(wholeFile);
    EXPECT_TRUE(verifyChunkAgainstManifest(conn(), wholeFile, 1, check, &err));
    EXPECT_EQ(snapshot(wholeFile), before);
}

TEST_F(ChunkCheckTest, AnAcknowledgementBeforeAnyBatchRecordsAVerifiedLeafThatBatchesMustMatch)
{
    QString err;
    ASSERT_TRUE(ack(merkleFile, 1, 4, shaOf(1), &err)) << err.toStdString();
    // Four facts in one string: the length 4, then a 1 for each comparison that holds. A wrong
    // hash would turn its digit to 0, and a NULL hash would make the whole result NULL.
    EXPECT_EQ(value("SELECT chunk_length || (client_sha256=?) || (verified_sha256=?) || (verified_at IS NOT NULL) "
                    "FROM task_file_chunk_hash WHERE file_pk=? AND chunk_idx=1",
                    {shaOf(1), shaOf(1), merkleFile})
                  .toString(),
              QStringLiteral("4111"));
    // The count covers leaves declared by manifest batches; a leaf that exists only through an
    // acknowledgement does not raise it.
    EXPECT_EQ(value("SELECT manifest_leaf_count FROM task_file WHERE id=?", {merkleFile}).toInt(), 0);

    // A repeated acknowledgement passes both halves and writes nothing.
    const QString before = snapshot(merkleFile);
    ASSERT_TRUE(ack(merkleFile, 1, 4, shaOf(1), &err)) << err.toStdString();
    EXPECT_EQ(snapshot(merkleFile), before);

    QJsonObject out;
    // The batch claims chunk 0's hash for chunk 1, which contradicts the leaf the acknowledgement
    // recorded.
    EXPECT_FALSE(applyManifestBatch(
        conn(), merkleFile,
        QJsonArray{QJsonObject{{"chunkIdx", 1}, {"chunkLength", 4}, {"chunkSha256", shaOf(0)}}}, &out, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
    // With the true hash the batch is accepted, and the count rises from 0 to 1 although the
    // leaf's row was already there.
    ASSERT_TRUE(applyManifestBatch(conn(), merkleFile, entries(content, 4, 1, 1), &out, &err)) << err.toStdString();
    EXPECT_EQ(out.value("manifestLeafCount").toInt(), 1);
}

TEST_F(ChunkCheckTest, TheRecordingHalfRepeatsTheLeafComparison)
{
    ChunkHashCheck check;
    QString err;
    // No leaf exists yet, so the first half passes, and the record now carries chunk 0's true hash
    // into the second half.
    ASSERT_TRUE(checkChunkHash(conn(), merkleFile, 0, 4, shaOf(0), chunkPath(merkleFile, 0), &check, &err));
    // Between the two halves a batch declares another hash for the chunk.
    QJsonObject out;
    ASSERT_TRUE(applyManifestBatch(
        conn(), merkleFile,
        QJsonArray{QJsonObject{{"chunkIdx", 0}, {"chunkLength", 4}, {"chunkSha256", sha256Hex("x")}}}, &out, &err));
    const QString before = snapshot(merkleFile);
    // The recording half has to read the leaf again: trusting the earlier pass would mark as
    // verified a chunk whose declared hash has changed since.
    EXPECT_FALSE(verifyChunkAgainstManifest(conn(), merkleFile, 0, check, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
    EXPECT_EQ(snapshot(merkleFile), before);

    // A leaf verified meanwhile with another hash is a conflict too.
    ASSERT_TRUE(checkChunkHash(conn(), merkleFile, 1, 4, shaOf(1), chunkPath(merkleFile, 1), &check, &err));
    // The client's hash agrees with the record here, so the refusal below rests on the verified
    // column alone.
    insert("task_file_chunk_hash", {{"file_pk", merkleFile},
                                    {"chunk_idx", 1},
                                    {"chunk_length", 4},
                                    {"client_sha256", shaOf(1)},
                                    {"verified_sha256", sha256Hex("y")}});
    EXPECT_FALSE(verifyChunkAgainstManifest(conn(), merkleFile, 1, check, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
}

TEST_F(ChunkCheckTest, VerifiedOnlyForAMerkleLeafWithItsVerification)
{
    // Starts as true so that a call that forgets to set the flag is noticed.
    bool verified = true;
    QString err;
    // The return value only says that the question could be answered. A chunk without a leaf is a
    // successful call with the flag false.
    ASSERT_TRUE(isChunkVerified(conn(), merkleFile, 0, &verified, &err));
    EXPECT_FALSE(verified);
    QJsonObject out;
    ASSERT_TRUE(applyManifestBatch(conn(), merkleFile, entries(content, 4, 0, 0), &out, &err));
    ASSERT_TRUE(isChunkVerified(conn(), merkleFile, 0, &verified, &err));
    EXPECT_FALSE(verified);  // declared, not verified
    ASSERT_TRUE(ack(merkleFile, 0, 4, shaOf(0), &err)) << err.toStdString();
    ASSERT_TRUE(isChunkVerified(conn(), merkleFile, 0, &verified, &err));
    EXPECT_TRUE(verified);
    // Chunk 0's verification must not carry over to its neighbour.
    ASSERT_TRUE(isChunkVerified(conn(), merkleFile, 1, &verified, &err));
    EXPECT_FALSE(verified);

    // The acknowledgement of a whole-hash chunk succeeds, but it records no leaf, so the flag
    // stays false.
    ASSERT_TRUE(ack(wholeFile, 0, -1, QString(), &err)) << err.toStdString();
    ASSERT_TRUE(isChunkVerified(conn(), wholeFile, 0, &verified, &err));
    EXPECT_FALSE(verified);

    verified = true;
    // An unknown file is an error, unlike an unverified chunk, and the flag set to true just above
    // must still come back false.
    EXPECT_FALSE(isChunkVerified(conn(), 987654, 0, &verified, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
    EXPECT_FALSE(verified);
}

TEST_F(ChunkCheckTest, ReadChunkFileHashesWholeFilesAcrossBlockBoundaries)
{
    QString err;
    const QString path = dir_.filePath("c");
    // Small files are read and hashed in turns; from 8 MiB on, the reading runs ahead on a thread of its own.
    constexpr qint64 kMiB = 1024 * 1024;
    // The sizes sit on and beside the limits: 8 MiB - 1 is the largest file read in turns, 8 MiB
    // the smallest read ahead, and the last size ends in a partial block.
    for (const qint64 size : {qint64(0), qint64(1), kMiB, kMiB + 1, 3 * kMiB - 7, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1,
                              13 * kMiB + 12345}) {
        const QByteArray data = patternBytes(size, quint32(size));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
        // Closing writes out what QFile still buffers; without it the reader could see a shorter
        // file.
        f.close();
        EXPECT_EQ(readChunkFile(path, &err), sha256Hex(data)) << size;
    }
    QFile(path).resize(0);
    // The digest is written out instead of taken from sha256Hex, so this check does not depend on
    // the helper. An empty file also yields a hash, which keeps it apart from the empty string of
    // a failure.
    EXPECT_EQ(readChunkFile(path, &err), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_TRUE(readChunkFile(dir_.filePath("missing"), &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("chunk_not_found"));
    EXPECT_TRUE(readChunkFile(dir_.path(), &err).isEmpty());  // a directory opens but cannot be read
    EXPECT_EQ(err, QStringLiteral("chunk_read_failed"));
}

}  // namespace
