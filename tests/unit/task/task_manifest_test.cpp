// Upload capabilities and the chunk-manifest handlers: the lookup's access and state rules, the request checks,
// the status codes of the manifest service's answers, and the move to "R" after the commit.
#include "task_ops_fixture.h"

#include "policy/vyrn_rate_limit.h"

#include <QCryptographicHash>
#include <QJsonArray>

namespace task_manifest_test {

namespace {

// Exercises the upload capability call and the two chunk-manifest calls on one waiting task whose
// ten-byte file is split into chunks of four. The helpers cut leaves and compute the Merkle root
// from the same content, so requests and expected answers share one source. A test sends leaves
// with chunkManifestBatch, writes acknowledgements straight into the tables with acknowledgeAll,
// and then calls chunkManifestCommit; a commit tried before the acknowledgements is refused.
// Results are checked in the returned answer and in the rows, because a refusal can still leave a
// changed manifest state behind.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Fills the eight bytes from the last to the first, taking the low byte and shifting by eight, so
// 10 becomes seven zero bytes and 0x0a. The fixed width and big-endian order are part of the
// hashed input, so changing either changes the root.
QByteArray be64(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[i] = char(v & 0xff);
    return out;
}

// Keeps the 32 digest bytes instead of hex text. The tree hashes digests inside other digests, and
// feeding hex into a parent would give a different root.
QByteArray rawSha(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

class TaskManifestTest : public TaskOpsTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first: it fills cfg and the users, and sendTask writes rows
        // that refer to them.
        TaskOpsTest::SetUp();
        taskPk = sendTask(QStringLiteral("T-M"), {{"status", "W"}});
        // Size 10 with chunk size 4 gives three chunks of 4, 4 and 2 bytes. These numbers must
        // agree with the content field and with the literals in leaves() and root(), which do not
        // read them from the row.
        filePk = addFile(taskPk, {{"file_id", "F000001"},
                                  {"size", 10},
                                  {"chunk_size", 4},
                                  {"chunk_cnt", 3},
                                  {"hash_scheme", "chunk-merkle-v1"},
                                  {"manifest_state", "building"}});
    }
    void TearDown() override
    {
        // The rule is set through a static call and so outlives the fixture object. Clearing it
        // here, and not at the end of a test, also covers a test that stops early on a failed
        // assertion.
        VyrnRateLimitService::setChunkBytesRuleForTesting({});
        TaskOpsTest::TearDown();
    }

    // Both ends are inclusive, so leaves(0, 2) gives all three chunks. mid() stops at the end of
    // the content, which makes the part of chunk 2 "89" with length 2.
    QJsonArray leaves(int first, int last) const
    {
        QJsonArray out;
        for (int i = first; i <= last; ++i) {
            const QByteArray part = content.mid(i * 4, 4);
            out.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", part.size()}, {"chunkSha256", sha(part)}});
        }
        return out;
    }
    // The root of the content's three leaves, from the scheme's description.
    QString root() const
    {
        QList<QByteArray> level;
        for (int i = 0; i < 3; ++i) {
            const QByteArray part = content.mid(i * 4, 4);
            // The leading byte separates the kinds of hash: 0 for a leaf, 1 for an inner node, 2
            // for the root, so that one kind cannot pass for another. Leaf 2, for example, covers
            // the byte 0, index 2, length 2 and the digest of "89".
            level << rawSha(QByteArray(1, '\0') + be64(i) + be64(part.size()) + rawSha(part));
        }
        const QByteArray left = rawSha(QByteArray(1, '\x01') + level[0] + level[1]);
        // Three leaves leave the last one without a partner, so it is paired with itself. Passing
        // it up unhashed would give another tree.
        const QByteArray right = rawSha(QByteArray(1, '\x01') + level[2] + level[2]);
        const QByteArray tree = rawSha(QByteArray(1, '\x01') + left + right);
        // The final hash ties the file size, chunk size and chunk count to the tree, so equal
        // leaves under another layout give another root. Hex is used here because this value
        // travels in the JSON request.
        return QString::fromLatin1(
            rawSha(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + be64(10) + be64(4) + be64(3) + tree).toHex());
    }
    // What the three acknowledgements leave: verified leaves, a full bitmap and count.
    void acknowledgeAll(bool allBits = true)
    {
        // Works whether or not a batch has already stored the leaves: a new row gets both hashes,
        // an existing one keeps its client hash and gains the verified one. The commit test
        // depends on this, as it calls the helper twice. A failed assertion leaves only this
        // helper, not the calling test.
        for (int i = 0; i < 3; ++i) {
            const QByteArray part = content.mid(i * 4, 4);
            ASSERT_EQ(exec("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, "
                           "verified_sha256, verified_at, created_at, updated_at) VALUES(?,?,?,?,?,1,1,1) "
                           "ON CONFLICT(file_pk, chunk_idx) DO UPDATE SET verified_sha256=excluded.verified_sha256",
                           {filePk, i, part.size(), sha(part), sha(part)}),
                      QString());
        }
        // The lowest bit stands for chunk 0, so 0x07 marks chunks 0, 1 and 2, while 0x03 leaves
        // out chunk 2. The count has to move with the bitmap, 3 or 2.
        ASSERT_EQ(exec("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=? WHERE id=?",
                       {QByteArray(1, allBits ? '\x07' : '\x03'), allBits ? 3 : 2, filePk}),
                  QString());
    }
    // The blanks and the tab around the ids are deliberate test input: the batch must still find
    // the task and file, and it answers with the trimmed ids.
    QJsonObject batchBody(const QJsonArray& chunks) const
    {
        return {{"taskId", " T-M "}, {"fileId", "F000001\t"}, {"chunks", chunks}};
    }
    // The count is a JSON value and not an int so that a case can send text, a fraction or a
    // negative number.
    QJsonObject commitBody(const QJsonValue& count, const QString& merkleRoot) const
    {
        return {{"taskId", "T-M"}, {"fileId", "F000001"}, {"manifestLeafCount", count}, {"merkleRoot", merkleRoot}};
    }
    // Joins file status, task status and manifest state in that order, so "WWbuilding" means both
    // rows are waiting and the manifest is open. A null in one column would make the whole text
    // null and fail the comparison.
    QString fileAndTaskStatus()
    {
        return value("SELECT f.status || t.status || f.manifest_state FROM task_file f JOIN task t ON t.id=f.task_pk "
                     "WHERE f.id=?",
                     {filePk})
            .toString();
    }

    QByteArray content = QByteArrayLiteral("0123456789");
    qint64 taskPk = 0;
    qint64 filePk = 0;
};

TEST_F(TaskManifestTest, CapabilitiesNameTheSchemesAndTheGrantedChunkSize)
{
    // call() builds a new service from cfg for each request, so a change made here applies to the
    // next call.
    cfg.transfer.chunkSize = 8 * 1024 * 1024;
    Answer a = call(&VyrnTaskService::uploadCapabilities, alice, {});
    EXPECT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"supportedHashSchemes", QJsonArray{"whole-sha256-v0", "chunk-merkle-v1"}},
                                   {"preferredHashScheme", "chunk-merkle-v1"},
                                   {"chunkSize", 8 * 1024 * 1024},
                                   {"manifestBatchLimit", 128}}));

    // The rule grants half of what is asked, so 8 MiB becomes 4 MiB. The answer must carry the
    // granted size, not the configured one, since clients cut their files by it.
    VyrnRateLimitService::setChunkBytesRuleForTesting([](const AuthUser&, qint64 requested, qint64* bytes, QString*) {
        *bytes = requested / 2;
        return true;
    });
    a = call(&VyrnTaskService::uploadCapabilities, alice, {});
    EXPECT_EQ(a.body.value("chunkSize").toInteger(), 4 * 1024 * 1024);

    // A rule that fails gives no size at all. Its code must reach the caller unchanged, with
    // status 503 and an empty body, instead of falling back to the configured size.
    VyrnRateLimitService::setChunkBytesRuleForTesting([](const AuthUser&, qint64, qint64*, QString* e) {
        *e = QStringLiteral("rate_limit_runtime_unavailable");
        return false;
    });
    a = call(&VyrnTaskService::uploadCapabilities, alice, {});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.err, QStringLiteral("rate_limit_runtime_unavailable"));
    EXPECT_TRUE(a.body.isEmpty());

    // The failing rule is still installed, yet the answer is 403 and not 503, so the enterprise in
    // the request is compared before the rule's failure can decide the answer.
    a = call(&VyrnTaskService::uploadCapabilities, alice, {{"corpId", "corp-other"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("forbidden"));
}

struct LookupCase {
    const char* name;
    const char* sql;  // applied first, bound to the task and file keys in that order when it has two marks
    const char* who;  // "alice", "bob", "bob-admin", "bob-Admin", "stranger"
    int status;
    // Not compared when status is 200, because the success branch returns before the code is
    // checked.
    const char* code;
};

class UploadFileLookup : public TaskManifestTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(UploadFileLookup, AppliesToBothHandlers)
{
    const LookupCase& c = GetParam();
    if (c.sql[0]) {
        const QString sql = QString::fromLatin1(c.sql);
        // The number of question marks picks the bindings. A statement with one mark gets the task
        // key, so one that needs the file key must name the task key first, as the FileCancelled
        // case does.
        ASSERT_EQ(exec(sql, sql.count('?') == 2 ? QVariantList{taskPk, filePk} : QVariantList{taskPk}), QString());
    }
    AuthUser who = alice;
    const QString name = QString::fromLatin1(c.who);
    // The part after the dash becomes the role as written: "bob-admin" gives "admin", "bob-Admin"
    // keeps its capital, and plain "bob" falls back to "user".
    if (name.startsWith("bob"))
        who = caller(bobId, "bob", name.section('-', 1).isEmpty() ? QStringLiteral("user") : name.section('-', 1));
    // Alice's user id and name stay as they are; only tenant and enterprise change. The refusal
    // therefore cannot come from the creator check.
    if (name == "stranger") {
        who.tenantId = tenantId + 100;
        who.corpId = QStringLiteral("corp-other");
    }
    // Taken after the case's own statement, so that the later comparison shows only what the two
    // handlers changed.
    const QString before = snapshot();
    Answer batch = call(&VyrnTaskService::chunkManifestBatch, who, batchBody(leaves(0, 0)));
    Answer commit = call(&VyrnTaskService::chunkManifestCommit, who, commitBody(3, root()));
    // Only the batch is judged for callers who are let in. No chunk has been acknowledged at this
    // point, so the commit has nothing it could complete.
    if (c.status == 200) {
        EXPECT_EQ(batch.status, 200) << batch.err.toStdString();
        EXPECT_EQ(batch.body.value("manifestLeafCount").toInt(), 1);
        return;
    }
    // Both handlers have to refuse with the same status and code, so a lookup rule changed for one
    // of them shows up here.
    for (const Answer& a : {batch, commit}) {
        EXPECT_EQ(a.status, c.status) << a.err.toStdString();
        EXPECT_EQ(a.err, QString::fromLatin1(c.code));
        EXPECT_TRUE(a.body.isEmpty());
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(value("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?", {filePk}).toInt(), 0);
}

// UnknownFile renames the stored file instead of the requested one, so every case can send the
// same bodies. TaskCancelTime sets the time alone and leaves the status at "W", which shows that
// either mark is enough for a conflict. Names hold letters only because they become part of the
// test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFileLookup,
    ::testing::Values(
        LookupCase{"Creator", "", "alice", 200, ""},
        LookupCase{"Administrator", "", "bob-admin", 200, ""},
        LookupCase{"AdministratorInOtherCase", "", "bob-Admin", 403, "forbidden"},
        LookupCase{"NotTheCreator", "", "bob", 403, "forbidden"},
        LookupCase{"OtherEnterprise", "", "stranger", 403, "forbidden"},
        LookupCase{"UnknownFile", "UPDATE task_file SET file_id='F000009' WHERE task_pk=?", "alice", 404, "not_found"},
        LookupCase{"TaskCancelled", "UPDATE task SET status='C' WHERE id=?", "alice", 409, "state_conflict"},
        LookupCase{"TaskCancelTime", "UPDATE task SET cancelled_at=5 WHERE id=?", "alice", 409, "state_conflict"},
        LookupCase{"FileCancelled", "UPDATE task_file SET status='C' WHERE task_pk=? AND id=?", "alice", 409,
                   "state_conflict"},
        LookupCase{"FileFailed", "UPDATE task_file SET status='E' WHERE task_pk=? AND id=?", "alice", 409,
                   "state_conflict"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST_F(TaskManifestTest, BatchChecksItsRequestAndMapsTheStoreAnswers)
{
    struct Case {
        const char* name;
        QJsonObject body;
        int status;
        const char* code;
    };
    // Builds 129 entries, one more than the limit of 128 that the capabilities announce. Going
    // over it is answered with 409, whereas an empty or malformed list gets 400 with the same
    // code.
    QJsonArray tooMany;
    for (int i = 0; i < 129; ++i)
        tooMany.append(leaves(0, 0).at(0));
    // Puts an acceptable leaf before the conflicting one. Chunk 0 then comes with its proper
    // length but another hash, so the hash alone causes the conflict.
    QJsonArray conflicting = leaves(1, 1);
    conflicting.append(QJsonObject{{"chunkIdx", 0}, {"chunkLength", 4}, {"chunkSha256", sha("x")}});
    // None of these requests may store a leaf, as the first valid batch below expects a count of
    // 1. For the last case the length follows from the file: 10 minus two chunks of 4 leaves 2, so
    // a length of 4 is refused.
    for (const Case& c :
         {Case{"NoTaskId", {{"fileId", "F000001"}, {"chunks", leaves(0, 0)}}, 400, "bad_manifest_batch"},
          Case{"BlankFileId", {{"taskId", "T-M"}, {"fileId", "  "}, {"chunks", leaves(0, 0)}}, 400, "bad_manifest_batch"},
          Case{"EmptyChunks", batchBody({}), 400, "bad_manifest_batch"},
          Case{"ChunksNotAnArray", {{"taskId", "T-M"}, {"fileId", "F000001"}, {"chunks", "x"}}, 400, "bad_manifest_batch"},
          Case{"TooManyChunks", batchBody(tooMany), 409, "bad_manifest_batch"},
          Case{"LastChunkAtFullSize",
               batchBody({QJsonObject{{"chunkIdx", 2}, {"chunkLength", 4}, {"chunkSha256", sha("89")}}}), 409,
               "chunk_length_mismatch:chunkLength of chunk 2 must be 2"}}) {
        const Answer a = call(&VyrnTaskService::chunkManifestBatch, alice, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.err.toStdString();
        EXPECT_EQ(a.err, QString::fromLatin1(c.code)) << c.name;
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }

    // Stores the leaf of chunk 0 that the conflicting batch needs. The leaf count in the answer is
    // what is stored so far, 1 of 3.
    Answer a = call(&VyrnTaskService::chunkManifestBatch, alice, batchBody(leaves(0, 0)));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"manifestState", "building"},
                                   {"manifestLeafCount", 1},
                                   {"chunkCnt", 3},
                                   {"taskId", "T-M"},
                                   {"fileId", "F000001"}}));
    a = call(&VyrnTaskService::chunkManifestBatch, alice, batchBody(conflicting));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("chunk_hash_conflict"));
    // Still 1, although chunk 1 in the refused batch was valid and came first: a batch is stored
    // as a whole or not at all.
    EXPECT_EQ(value("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?", {filePk}).toInt(), 1);

    // A database failure carries its driver text and is a server error.
    ASSERT_EQ(exec("CREATE TEMP TRIGGER leaf_refused BEFORE INSERT ON task_file_chunk_hash "
                   "BEGIN SELECT RAISE(ABORT, 'leaf refused'); END"),
              QString());
    // Chunk 1 has no row yet, so the insert is really tried and the trigger fires. Prefix and
    // trigger text are checked separately because the driver may add wording of its own.
    a = call(&VyrnTaskService::chunkManifestBatch, alice, batchBody(leaves(1, 1)));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.err.startsWith("manifest_chunk_insert_failed:")) << a.err.toStdString();
    EXPECT_TRUE(a.err.contains("leaf refused")) << a.err.toStdString();
}

TEST_F(TaskManifestTest, CommitChecksItsRequestAndMovesTheFileOnWhenEverythingIsIn)
{
    struct Case {
        const char* name;
        QJsonObject body;
    };
    // These run before any leaf is sent, so a 400 here comes from the request's shape and not from
    // the manifest's state. The count must be a whole JSON number: "3" is not converted and 2.5 is
    // not rounded.
    for (const Case& c : {Case{"CountAsText", commitBody("3", root())},
                          Case{"CountFractional", commitBody(2.5, root())},
                          Case{"CountNegative", commitBody(-1, root())},
                          Case{"CountMissing", QJsonObject{{"taskId", "T-M"}, {"fileId", "F000001"}, {"merkleRoot", root()}}},
                          Case{"RootBlank", commitBody(3, "   ")},
                          Case{"NoFileId", QJsonObject{{"taskId", "T-M"}, {"manifestLeafCount", 3}, {"merkleRoot", root()}}}}) {
        const Answer a = call(&VyrnTaskService::chunkManifestCommit, alice, c.body);
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(a.err, QStringLiteral("bad_manifest_commit")) << c.name;
    }

    // Stores the client's hashes for all three chunks but no verified ones. The count and root of
    // the next commit are right, so the missing acknowledgements are what stops it.
    ASSERT_EQ(call(&VyrnTaskService::chunkManifestBatch, alice, batchBody(leaves(0, 2))).status, 200);
    Answer a = call(&VyrnTaskService::chunkManifestCommit, alice, commitBody(3, root()));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err.toStdString(), "manifest_incomplete:chunks not acknowledged 0,1,2");
    // A refused commit must leave all three states as they were, or a repeat would start from a
    // half-made change.
    EXPECT_EQ(fileAndTaskStatus(), QStringLiteral("WWbuilding"));

    // Every leaf verified but one chunk's bit not set: the manifest commits, the move to "R" is refused, and the
    // manifest stays committed for the repeat.
    acknowledgeAll(false);
    // The root is sent with a space at each end and is still accepted for the commit. The
    // remaining obstacle is the bitmap, 0x03 with a count of 2.
    a = call(&VyrnTaskService::chunkManifestCommit, alice, commitBody(3, " " + root() + " "));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("manifest_ready_state_conflict"));
    EXPECT_EQ(fileAndTaskStatus(), QStringLiteral("WWcommitted"));

    acknowledgeAll(true);
    // The other root is a well-formed hash, so only a comparison can refuse it. It also shows that
    // a committed manifest does not let a repeat through unchecked.
    a = call(&VyrnTaskService::chunkManifestCommit, alice, commitBody(3, sha("other root")));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("merkle_root_mismatch"));
    // Repeats the commit on a manifest that is already committed. With the bitmap now full, the
    // repeat finishes the move that was refused before, for the file and the task together.
    a = call(&VyrnTaskService::chunkManifestCommit, alice, commitBody(3, root()));
    EXPECT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"manifestState", "committed"},
                                   {"manifestLeafCount", 3},
                                   {"merkleRoot", root()},
                                   {"taskId", "T-M"},
                                   {"fileId", "F000001"}}));
    EXPECT_EQ(fileAndTaskStatus(), QStringLiteral("RRcommitted"));

    // Puts the manifest in a later state by hand. A repeated commit must still succeed and report
    // the stored "verified", not set it back to "committed".
    ASSERT_EQ(exec("UPDATE task_file SET manifest_state='verified' WHERE id=?", {filePk}), QString());
    a = call(&VyrnTaskService::chunkManifestCommit, alice, commitBody(3, root()));
    EXPECT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body.value("manifestState").toString(), QStringLiteral("verified"));
}

}  // namespace

}  // namespace task_manifest_test
