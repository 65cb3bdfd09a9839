// The chunk manifest: batches, the commit, the verified mark and the busy schedule, on a real database.
#include "upload_fixture.h"

#include "upload/vyrn_upload_manifest.h"

#include <QMutexLocker>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using namespace upload_test;

namespace {

// Starts each test with one task and one 10-byte file whose chunk files are on disk but which has
// no manifest leaf yet. The helpers read content and filePk at the time of the call, so a test can
// point them at another file by assigning these members.
class ManifestTest : public UploadDbTest {
protected:
    void SetUp() override
    {
        // The base opens the database and the temporary directory, which the rows and chunk files
        // below need.
        UploadDbTest::SetUp();
        content = patternBytes(10, 7);  // chunks of 4, 4 and 2 bytes
        taskPk = addTask();
        filePk = addFile(taskPk, content.size(), 4, kMerkle);
        writeChunks(filePk, content);
    }

    QJsonObject batch(const QJsonArray& chunks, QString* err, bool* ok = nullptr)
    {
        // The stale key makes both outcomes visible: a refusal must empty the object, and a
        // success must replace it, since the tests compare the whole object.
        QJsonObject out{{QStringLiteral("stale"), true}};
        const bool result = applyManifestBatch(conn(), filePk, chunks, &out, err);
        if (ok)
            *ok = result;
        return out;
    }

    QJsonObject commit(int leafCount, const QString& root, QString* err, bool* ok = nullptr)
    {
        QJsonObject out{{QStringLiteral("stale"), true}};
        // commitUploadManifest is called with the manifest mutex already held by the caller,
        // unlike applyManifestBatch, which the helper above calls without it.
        QMutexLocker lock(&uploadManifestMutex());
        const bool result = commitUploadManifest(conn(), filePk, leafCount, root, &out, err);
        if (ok)
            *ok = result;
        return out;
    }

    // Acknowledges the three chunks of the 10-byte content and works for that layout only. A
    // failed ASSERT returns from this helper, not from the calling test, which then continues.
    void ackAll()
    {
        for (int i = 0; i < 3; ++i) {
            // mid() stops at the end of the content, so for chunk 2 it yields the 2 remaining
            // bytes, and part.size() is the right length for the short last chunk too.
            const QByteArray part = content.mid(i * 4, 4);
            QString err;
            ASSERT_TRUE(ack(filePk, i, part.size(), sha256Hex(part), &err)) << err.toStdString();
        }
    }

    int leafRows() { return value(QStringLiteral("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?"), {filePk}).toInt(); }

    QByteArray content;
    qint64 taskPk = 0;
    // The file that batch, commit, ackAll and leafRows work on.
    qint64 filePk = 0;
};

TEST_F(ManifestTest, ABatchStoresItsLeavesAndARepeatChangesNothing)
{
    QString err;
    bool ok = false;
    QJsonObject out = batch(entries(content, 4, 0, 2), &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out, (QJsonObject{{"manifestState", "building"}, {"manifestLeafCount", 3}, {"chunkCnt", 3}}));
    EXPECT_EQ(value("SELECT manifest_leaf_count FROM task_file WHERE id=?", {filePk}).toInt(), 3);
    // Each leaf is printed as index, length, whether its hash is that of chunk 0, and whether it
    // is still unverified. Only leaf 0 matches the bound hash, hence "0:4:1:1" against "1:4:0:1".
    // The final 1 shows that a batch declares hashes but verifies none; that is left to the
    // acknowledgements.
    EXPECT_EQ(value("SELECT group_concat(chunk_idx || ':' || chunk_length || ':' || (client_sha256=?) || ':' || "
                    "(verified_sha256 IS NULL), ',') FROM task_file_chunk_hash WHERE file_pk=? ORDER BY chunk_idx",
                    {sha256Hex(content.mid(0, 4)), filePk})
                  .toString(),
              QStringLiteral("0:4:1:1,1:4:0:1,2:2:0:1"));

    const QString before = snapshot(filePk);
    out = batch(entries(content, 4, 0, 2), &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out.value("manifestState").toString(), QStringLiteral("building"));
    // The repeated batch is a success, yet the rows must stay exactly as they were, so a client
    // may resend a batch whose answer it lost.
    EXPECT_EQ(snapshot(filePk), before);
}

TEST_F(ManifestTest, AConflictAfterTwoNewLeavesStoresNoneOfTheBatch)
{
    // Twenty bytes give five chunks. Leaf 0 is stored first, so the next batch can bring two new
    // leaves and one contradiction. No chunk files are written, because nothing is acknowledged
    // here.
    content = patternBytes(20, 8);
    filePk = addFile(taskPk, content.size(), 4, kMerkle);
    QString err;
    bool ok = false;
    batch(entries(content, 4, 0, 0), &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    const QString before = snapshot(filePk);

    QJsonArray chunks = entries(content, 4, 1, 2);
    // The contradicting entry comes last on purpose: leaves 1 and 2 are valid by themselves, so
    // only a batch that is stored as a whole or not at all leaves the row count at 1.
    chunks.append(QJsonObject{{"chunkIdx", 0}, {"chunkLength", 4}, {"chunkSha256", sha256Hex("other")}});
    const QJsonObject out = batch(chunks, &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(leafRows(), 1);
    EXPECT_EQ(snapshot(filePk), before);
}

struct BatchRefusal {
    const char* name;
    // A function and not a ready array, because the cases are built outside the fixture object,
    // before its content exists.
    std::function<QJsonArray(const QByteArray&)> chunks;
    const char* code;
};

// Takes the parameter through WithParamInterface because ManifestTest already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class ManifestBatchRefusal : public ManifestTest, public ::testing::WithParamInterface<BatchRefusal> {};

TEST_P(ManifestBatchRefusal, RefusesWithItsCodeAndWritesNothing)
{
    QString err;
    bool ok = true;
    // The stored leaf 0 is what KnownLeafWithAnotherHash collides with, and it gives the snapshot
    // a row that a refusal could damage.
    batch(entries(content, 4, 0, 0), &err, &ok);  // a leaf already there
    ASSERT_TRUE(ok) << err.toStdString();
    const QString before = snapshot(filePk);
    const QJsonObject out = batch(GetParam().chunks(content), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QString::fromLatin1(GetParam().code));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(snapshot(filePk), before);
}

// Builds one batch entry. An undefined argument leaves its key out, which lets the cases tell a
// missing field from one with a wrong type.
QJsonObject leafEntry(const QJsonValue& index, const QJsonValue& length, const QJsonValue& sha)
{
    QJsonObject o;
    if (!index.isUndefined())
        o.insert("chunkIdx", index);
    if (!length.isUndefined())
        o.insert("chunkLength", length);
    if (!sha.isUndefined())
        o.insert("chunkSha256", sha);
    return o;
}

// Holds for files with chunk size 4. Some cases use it to get a well-formed hash that belongs to
// the wrong chunk.
QString shaOf(const QByteArray& content, int index)
{
    return sha256Hex(content.mid(index * 4, 4));
}

// What a batch hears for a bad entry at its first place, in a file of three chunks.
constexpr char kBadFirstEntry[] =
    "bad_manifest_chunk:chunks[0] needs chunkIdx 0..2 and chunkSha256 as 64 lower-case hex digits";

// Each case departs from a valid entry in one respect, so the code can be traced to a single rule.
// Valid indexes are 0 to 2, which makes 3 the first one out of range, and the length must be
// exact: chunk 2 covers bytes 8 and 9, so it must declare 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestBatchRefusal,
    ::testing::Values(
        BatchRefusal{"Empty", [](const QByteArray&) { return QJsonArray(); }, "bad_manifest_batch"},
        BatchRefusal{"Entries129",
                     [](const QByteArray& c) {
                         QJsonArray a;
                         // Every entry is valid and names the same leaf, so the number of entries
                         // is the only thing to refuse. The next test sends 128 of them
                         // successfully.
                         for (int i = 0; i < 129; ++i)
                             a.append(leafEntry(1, 4, shaOf(c, 1)));
                         return a;
                     },
                     "bad_manifest_batch"},
        BatchRefusal{"UpperCaseHash",
                     [](const QByteArray& c) { return QJsonArray{leafEntry(1, 4, shaOf(c, 1).toUpper())}; },
                     kBadFirstEntry},
        BatchRefusal{"ShortHash", [](const QByteArray& c) { return QJsonArray{leafEntry(1, 4, shaOf(c, 1).left(63))}; },
                     kBadFirstEntry},
        BatchRefusal{"HashNotAString", [](const QByteArray&) { return QJsonArray{leafEntry(1, 4, 12)}; },
                     kBadFirstEntry},
        BatchRefusal{"NegativeIndex", [](const QByteArray& c) { return QJsonArray{leafEntry(-1, 4, shaOf(c, 1))}; },
                     kBadFirstEntry},
        BatchRefusal{"IndexEqualToChunkCount",
                     [](const QByteArray& c) { return QJsonArray{leafEntry(3, 2, shaOf(c, 1))}; }, kBadFirstEntry},
        BatchRefusal{"IndexMissing",
                     [](const QByteArray& c) { return QJsonArray{leafEntry(QJsonValue::Undefined, 4, shaOf(c, 1))}; },
                     kBadFirstEntry},
        BatchRefusal{"IndexFractional", [](const QByteArray& c) { return QJsonArray{leafEntry(1.5, 4, shaOf(c, 1))}; },
                     kBadFirstEntry},
        BatchRefusal{"IndexAsText", [](const QByteArray& c) { return QJsonArray{leafEntry("1", 4, shaOf(c, 1))}; },
                     kBadFirstEntry},
        BatchRefusal{"LastChunkDeclaredFullSize",
                     [](const QByteArray& c) {
                         // The hash is the right one for the 2 bytes of chunk 2; only the declared
                         // length of 4 is wrong.
                         return QJsonArray{leafEntry(2, 4, sha256Hex(c.mid(8)))};
                     },
                     "chunk_length_mismatch:chunkLength of chunk 2 must be 2"},
        BatchRefusal{"LengthMissing",
                     [](const QByteArray& c) { return QJsonArray{leafEntry(1, QJsonValue::Undefined, shaOf(c, 1))}; },
                     "chunk_length_mismatch:chunkLength of chunk 1 must be 4"},
        BatchRefusal{"KnownLeafWithAnotherHash",
                     [](const QByteArray& c) {
                         // Leaf 1 is new and valid and comes before the conflict, so the unchanged
                         // snapshot also shows that it was not kept.
                         return QJsonArray{leafEntry(1, 4, shaOf(c, 1)), leafEntry(0, 4, shaOf(c, 1))};
                     },
                     "chunk_hash_conflict"},
        BatchRefusal{"SameIndexTwiceWithTwoHashes",
                     [](const QByteArray& c) {
                         // Neither hash is stored before the batch, so the conflict arises between
                         // two entries of the same batch.
                         return QJsonArray{leafEntry(1, 4, shaOf(c, 1)), leafEntry(1, 4, shaOf(c, 0))};
                     },
                     "chunk_hash_conflict"}),
    [](const ::testing::TestParamInfo<BatchRefusal>& info) { return std::string(info.param.name); });

TEST_F(ManifestTest, BatchLimitsTextsAndFileKinds)
{
    QString err;
    bool ok = false;
    // 128 entries are processed (all naming the same leaf).
    QJsonArray many;
    for (int i = 0; i < 128; ++i)
        many.append(leafEntry(1, 4, shaOf(content, 1)));
    QJsonObject out = batch(many, &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    // The leaf count is the number of distinct leaves, not of entries received.
    EXPECT_EQ(out.value("manifestLeafCount").toInt(), 1);

    // A numeric text length is read as a number; a hash with blanks around is trimmed before it is stored.
    out = batch(QJsonArray{leafEntry(2, QStringLiteral(" 2 "), QStringLiteral("  %1\n").arg(sha256Hex(content.mid(8))))},
                &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(value("SELECT client_sha256 FROM task_file_chunk_hash WHERE file_pk=? AND chunk_idx=2", {filePk}).toString(),
              sha256Hex(content.mid(8)));

    const qint64 whole = addFile(taskPk, 10, 4, kWhole);
    // These calls bypass the batch helper, which always uses filePk, so the stale key has to be
    // set again by hand.
    out = QJsonObject{{"stale", true}};
    EXPECT_FALSE(applyManifestBatch(conn(), whole, entries(content, 4, 0, 0), &out, &err));
    EXPECT_EQ(err, QStringLiteral("hash_scheme_fields_conflict"));
    EXPECT_TRUE(out.isEmpty());
    // No row of the fresh database has this id.
    EXPECT_FALSE(applyManifestBatch(conn(), 987654, entries(content, 4, 0, 0), &out, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST_F(ManifestTest, CommitNeedsEveryLeafVerifiedAndCountedAndTheRightRoot)
{
    const QString root = referenceMerkleRoot(content, 4);
    QString err;
    bool ok = true;
    // Two leaves declared, every chunk acknowledged: the third leaf came from its acknowledgement after the last
    // batch, so the stored count is short until a batch recounts.
    batch(entries(content, 4, 0, 1), &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    {
        // Only chunk 0 is acknowledged, which leaves chunk 1 declared but unverified and chunk 2
        // with no leaf at all.
        const QByteArray part = content.mid(0, 4);
        ASSERT_TRUE(ack(filePk, 0, 4, sha256Hex(part), &err)) << err.toStdString();
    }
    commit(3, root, &err, &ok);
    EXPECT_FALSE(ok);
    // Leaves 1 and 2 not verified, leaf 2 missing: the refusal names them.
    EXPECT_EQ(err.toStdString(), "manifest_incomplete:no manifest leaf for chunks 2; chunks not acknowledged 1,2");
    // Chunk 0 is acknowledged a second time here, and that must succeed. Chunk 2 gets its leaf
    // from the acknowledgement, so there are now three rows while the stored count stays at 2.
    ackAll();
    EXPECT_EQ(leafRows(), 3);
    const QString before = snapshot(filePk);
    commit(3, root, &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.toStdString(),
              "manifest_incomplete:the manifest counts 2 of 3 leaves; send a chunk-manifest batch to recount them");

    struct Case {
        int count;
        QString root;
        const char* code;
    };
    // The stored count is still 2 of 3, so these codes show that the form of the root and the
    // declared count are checked before completeness. A declared count of 2 equals the stored
    // count and is refused all the same, so it is not compared with that.
    for (const Case& c : {Case{3, root.toUpper(), "bad_merkle_root"}, Case{3, root.left(63), "bad_merkle_root"},
                          Case{2, root, "manifest_leaf_count_mismatch"}}) {
        const QJsonObject out = commit(c.count, c.root, &err, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        EXPECT_TRUE(out.isEmpty());
    }
    EXPECT_EQ(snapshot(filePk), before);

    batch(entries(content, 4, 0, 0), &err, &ok);  // a batch of a known leaf recounts
    ASSERT_TRUE(ok) << err.toStdString();
    // A well-formed hash, and the manifest is complete by now, so the commit gets as far as
    // comparing roots. The refusal leaves the manifest open, and the correct root succeeds right
    // after it.
    commit(3, sha256Hex("not the root"), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));

    QJsonObject out = commit(3, root, &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out, (QJsonObject{{"manifestState", "committed"}, {"manifestLeafCount", 3}, {"merkleRoot", root}}));
    // Both root columns are filled, the client's and the server's, and the concatenation checks
    // them together with state and count.
    EXPECT_EQ(value("SELECT manifest_state || merkle_root_client || merkle_root_server || manifest_leaf_count "
                    "FROM task_file WHERE id=?",
                    {filePk})
                  .toString(),
              QStringLiteral("committed") + root + root + QStringLiteral("3"));

    // Repeats: the same count and root is a check that writes nothing; another root is refused.
    const QString committed = snapshot(filePk);
    out = commit(3, root, &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out.value("manifestState").toString(), QStringLiteral("committed"));
    // The same bytes cut at chunk size 5 give a valid root of another layout, so it passes the
    // form check and fails the comparison.
    commit(3, referenceMerkleRoot(content, 5), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));
    EXPECT_EQ(snapshot(filePk), committed);

    // After commit a batch is a check: known leaves pass and report the state, nothing else gets in.
    out = batch(entries(content, 4, 0, 2), &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out, (QJsonObject{{"manifestState", "committed"}, {"manifestLeafCount", 3}, {"chunkCnt", 3}}));
    batch(QJsonArray{leafEntry(1, 4, shaOf(content, 0))}, &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
    EXPECT_EQ(snapshot(filePk), committed);

    // Verified: the commit repeat reports the stored state.
    ASSERT_EQ(exec("UPDATE task_file SET manifest_state='verified' WHERE id=?", {filePk}), QString());
    out = commit(3, root, &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out.value("manifestState").toString(), QStringLiteral("verified"));
}

TEST_F(ManifestTest, AfterCommitALeafThatIsNotThereCannotBeAdded)
{
    QString err;
    bool ok = false;
    // Stores leaf 0 alone, so leaf 1 can play the missing one in both states.
    batch(entries(content, 4, 0, 0), &err, &ok);
    ASSERT_TRUE(ok);
    for (const char* state : {"committed", "verified"}) {
        // A committed manifest with a leaf gone (not reachable through the code, so set up directly).
        ASSERT_EQ(exec("UPDATE task_file SET manifest_state=?, manifest_leaf_count=1 WHERE id=?",
                       {QString::fromLatin1(state), filePk}),
                  QString());
        // The stored count was set to 1 to agree with the single row, and leaf 0 is known, so the
        // refusal is due to leaf 1 alone. A missing leaf gets the same code as a differing hash.
        batch(entries(content, 4, 0, 1), &err, &ok);
        EXPECT_FALSE(ok) << state;
        EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict")) << state;
        EXPECT_EQ(leafRows(), 1) << state;
    }
    // A stored count that no longer matches the rows is refused after commit.
    ASSERT_EQ(exec("UPDATE task_file SET manifest_state='committed', manifest_leaf_count=2 WHERE id=?", {filePk}),
              QString());
    // The batch names only the known leaf 0, so it passes the conflict check and reaches the
    // comparison of the count 2 with the one row.
    batch(entries(content, 4, 0, 0), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("manifest_leaf_count_mismatch"));
}

TEST_F(ManifestTest, CommitRefusesAVerifiedHashThatDiffersAndAFileOfTheOtherScheme)
{
    QString err;
    bool ok = false;
    batch(entries(content, 4, 0, 2), &err, &ok);
    ackAll();
    // Leaves, count and acknowledgements are complete, and the root given below matches the
    // client's hashes. The only flaw is that chunk 1 now has a verified hash different from its
    // declared one.
    ASSERT_EQ(exec("UPDATE task_file_chunk_hash SET verified_sha256=? WHERE file_pk=? AND chunk_idx=1",
                   {sha256Hex("x"), filePk}),
              QString());
    commit(3, referenceMerkleRoot(content, 4), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, QStringLiteral("chunk_hash_mismatch"));

    const qint64 whole = addFile(taskPk, 10, 4, kWhole);
    QJsonObject out;
    // Held until the test ends because commitUploadManifest is called directly. The commit helper
    // locks the same mutex, so it must not be called after this point.
    QMutexLocker lock(&uploadManifestMutex());
    EXPECT_FALSE(commitUploadManifest(conn(), whole, 3, referenceMerkleRoot(content, 4), &out, &err));
    EXPECT_EQ(err, QStringLiteral("hash_scheme_fields_conflict"));
    EXPECT_FALSE(commitUploadManifest(conn(), 987654, 3, referenceMerkleRoot(content, 4), &out, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST_F(ManifestTest, AnEmptyFileCommitsTheEmptyTreeWithoutABatch)
{
    filePk = addFile(taskPk, 0, 4, kMerkle);
    ASSERT_EQ(value("SELECT chunk_cnt FROM task_file WHERE id=?", {filePk}).toInt(), 0);
    QString err;
    bool ok = false;
    // With zero chunks there is nothing to declare or acknowledge, so the commit is accepted at
    // once. The root still depends on the chunk size, which is why the expected value is computed
    // for 4.
    const QJsonObject out = commit(0, referenceEmptyRoot(4), &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out.value("manifestLeafCount").toInt(), 0);
    EXPECT_EQ(out.value("merkleRoot").toString(), referenceEmptyRoot(4));
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("committed"));
}

TEST_F(ManifestTest, VerifiedMarkFollowsTheServerRoot)
{
    const QString root = referenceMerkleRoot(content, 4);
    QString err;
    // Still building: the stored root is empty, so any root is a mismatch.
    EXPECT_FALSE(markManifestVerified(conn(), filePk, root, &err));
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));

    bool ok = false;
    batch(entries(content, 4, 0, 2), &err, &ok);
    ackAll();
    commit(3, root, &err, &ok);
    ASSERT_TRUE(ok) << err.toStdString();
    // A root that does not match the committed one must leave the state at "committed".
    EXPECT_FALSE(markManifestVerified(conn(), filePk, referenceMerkleRoot(content, 5), &err));
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("committed"));

    err.clear();
    EXPECT_TRUE(markManifestVerified(conn(), filePk, root, &err)) << err.toStdString();
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("verified"));
    const QString verified = snapshot(filePk);
    // Marking a verified manifest again succeeds and writes nothing.
    EXPECT_TRUE(markManifestVerified(conn(), filePk, root, &err)) << err.toStdString();
    EXPECT_EQ(snapshot(filePk), verified);

    const qint64 whole = addFile(taskPk, 10, 4, kWhole);
    const QString wholeBefore = snapshot(whole);
    // A file of the other scheme has no manifest to mark. The call reports success whatever the
    // root and changes no row, whereas an unknown file is an error.
    EXPECT_TRUE(markManifestVerified(conn(), whole, root, &err)) << err.toStdString();
    EXPECT_EQ(snapshot(whole), wholeBefore);
    EXPECT_FALSE(markManifestVerified(conn(), 987654, root, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST(ManifestBusyText, RecognisesTheLockedDatabaseTexts)
{
    // The test looks for a phrase anywhere in the text and ignores case, so a step prefix or
    // driver wording around it does not matter. Other database errors and an empty text are not
    // busy, and so must not be retried.
    EXPECT_TRUE(isManifestBusyError("manifest_batch_tx_begin_failed:database is locked Unable to begin"));
    EXPECT_TRUE(isManifestBusyError("x:Database Table Is Locked"));
    EXPECT_TRUE(isManifestBusyError("x:SQLITE_BUSY(native=5):y"));
    EXPECT_FALSE(isManifestBusyError("manifest_count_failed:no such table"));
    EXPECT_FALSE(isManifestBusyError(QString()));
}

// A second connection holds the write lock; this connection waits 0 ms inside SQLite so that every attempt fails
// at once and the schedule of sleeps shows.
class ManifestBusyTest : public ManifestTest {
protected:
    void SetUp() override
    {
        ManifestTest::SetUp();
        // The busy timeout belongs to a connection, so it is set on the one under test. With a
        // longer one SQLite would wait inside each attempt.
        ASSERT_TRUE(QSqlQuery(conn()).exec("PRAGMA busy_timeout=0"));
        // Replaces the real sleep, so the schedule is recorded without waiting. After the given
        // number of sleeps it drops the other connection and with it the lock, just before the
        // next attempt.
        setManifestBusySleepForTesting([this](int ms) {
            sleeps.push_back(ms);
            if (releaseAfter > 0 && int(sleeps.size()) == releaseAfter)
                locker.reset();
        });
    }
    void TearDown() override
    {
        // The second connection has the same database open, so it goes before the base cleans up.
        locker.reset();
        QSqlQuery(conn()).exec("PRAGMA busy_timeout=15000");
        ManifestTest::TearDown();
    }
    void lock()
    {
        // BEGIN IMMEDIATE takes the write lock at once, without a write; a plain BEGIN would not
        // block anyone yet. The lock lasts as long as this handle lives.
        locker = std::make_unique<VyrnDb>(config_);
        QString err;
        ASSERT_TRUE(locker->open(&err)) << err.toStdString();
        ASSERT_TRUE(QSqlQuery(locker->database()).exec("BEGIN IMMEDIATE"));
    }

    std::vector<int> sleeps;
    // Number of recorded sleeps after which the lock is dropped; 0 keeps it until the test
    // releases it.
    int releaseAfter = 0;
    std::unique_ptr<VyrnDb> locker;
};

TEST_F(ManifestBusyTest, BatchGivesUpAfterFourteenAttemptsAndCommitAfterThirteenSleeps)
{
    QString err;
    bool ok = true;
    batch(entries(content, 4, 0, 2), &err, &ok);  // before the lock: leaves for the commit below
    ASSERT_TRUE(ok) << err.toStdString();
    ackAll();
    const QString before = snapshot(filePk);

    lock();
    batch(entries(content, 4, 0, 2), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(err.startsWith("manifest_batch_tx_begin_failed:")) << err.toStdString();
    EXPECT_TRUE(isManifestBusyError(err)) << err.toStdString();
    // The wait grows by 50 ms per try and stays at 500 ms from the tenth on. These 14 sleeps add
    // up to 4750 ms; the commit below makes one fewer, 4250 ms in all, while its caller holds the
    // manifest mutex.
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500, 500, 500, 500}));

    sleeps.clear();
    commit(3, referenceMerkleRoot(content, 4), &err, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(err.startsWith("manifest_commit_tx_begin_failed:")) << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500, 500, 500}));
    locker.reset();
    EXPECT_EQ(snapshot(filePk), before);
}

TEST_F(ManifestBusyTest, ALockReleasedDuringTheRetriesLetsTheNextAttemptThrough)
{
    QString err;
    bool ok = false;
    lock();
    releaseAfter = 3;
    const QJsonObject out = batch(entries(content, 4, 0, 2), &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(out.value("manifestLeafCount").toInt(), 3);
    // Exactly three sleeps: the lock goes during the third, and the following attempt succeeds
    // without another wait.
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150}));

    ackAll();
    // The hook compares releaseAfter with the size of this list, so with the three old entries
    // left in it the value 2 would never be met and the lock would stay.
    sleeps.clear();
    lock();
    releaseAfter = 2;
    commit(3, referenceMerkleRoot(content, 4), &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100}));
}

// Batches and acknowledgements of one file from eight connections at once: the mutex keeps them from
// interleaving, so every leaf lands once and the last batch counts them all.
TEST_F(ManifestTest, ConcurrentBatchesAndAcknowledgementsLoseNothing)
{
    // 128 chunks of 4 bytes, 16 for each of the eight threads.
    content = patternBytes(128 * 4, 9);
    filePk = addFile(taskPk, content.size(), 4, kMerkle);
    writeChunks(filePk, content);
    // Collected before the threads start, because a Qt database connection may only be used in the
    // thread that created it. For the same reason each thread opens its own handle.
    const QStringList paths = chunkPaths(filePk);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it. The rest is captured
        // by reference and stays alive, since the threads are joined before the test goes on.
        threads.emplace_back([&, t] {
            VyrnDb handle(config_);
            QString err;
            if (!handle.open(&err)) {
                ++failures;
                return;
            }
            const QSqlDatabase db = handle.database();
            for (int round = 0; round < 4; ++round) {
                // Each thread declares its own 16 leaves in 4 batches and acknowledges the 16 of its neighbour.
                const int first = t * 16 + round * 4;
                QJsonObject out;
                if (!applyManifestBatch(db, filePk, entries(content, 4, first, first + 3), &out, &err))
                    ++failures;
                for (int i = 0; i < 4; ++i) {
                    // The neighbour of thread 7 is thread 0, so in round 1 its third
                    // acknowledgement is for chunk 6. A chunk may be acknowledged before or after
                    // its owner declares it, and both orders must end in the same leaf.
                    const int index = ((t + 1) % 8) * 16 + round * 4 + i;
                    ChunkHashCheck check;
                    const QByteArray part = content.mid(index * 4, 4);
                    // The first half runs outside the mutex and a transaction; its result is
                    // carried in check to the second half.
                    if (!checkChunkHash(db, filePk, index, 4, sha256Hex(part), paths.at(index), &check, &err)) {
                        ++failures;
                        continue;
                    }
                    // Taken before BEGIN IMMEDIATE and held to the end of this iteration, so the
                    // transaction is committed or rolled back before another thread can enter.
                    QMutexLocker lock(&uploadManifestMutex());
                    QSqlQuery(db).exec("BEGIN IMMEDIATE");
                    if (!verifyChunkAgainstManifest(db, filePk, index, check, &err)) {
                        ++failures;
                        // Without this the connection would keep its transaction, and with it the
                        // write lock, and its next BEGIN would fail.
                        manifestRollback(db);
                        continue;
                    }
                    if (!QSqlQuery(db).exec("COMMIT"))
                        ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(leafRows(), 128);
    // Every declared hash must also have been verified, so neither the batch nor the
    // acknowledgement of a chunk overwrote what the other had stored.
    EXPECT_EQ(value("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=? AND verified_sha256=client_sha256",
                    {filePk})
                  .toInt(),
              128);
    QString err;
    bool ok = false;
    // Acknowledgements may have added leaves after the last batch counted, and the commit refuses
    // a short count.
    batch(entries(content, 4, 0, 0), &err, &ok);  // recount
    ASSERT_TRUE(ok) << err.toStdString();
    commit(128, referenceMerkleRoot(content, 4), &err, &ok);
    EXPECT_TRUE(ok) << err.toStdString();
}

}  // namespace
