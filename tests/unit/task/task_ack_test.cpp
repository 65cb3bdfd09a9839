// Chunk acknowledgement: the request checks and the lookup's refusals, both hash schemes against chunk files the
// test stores where the front proxy would, the one transaction that moves bitmap, count and chunk artifact
// together, the move to "R", repeated acknowledgements, and the file that fails when its bytes are missing.
#include "task_ops_fixture.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_write_group.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QSqlDriver>
#include <QSqlQuery>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace task_ack_test {

namespace {

// The digest comes out as 64 lower-case hex digits, because toHex writes lower case. The tests
// rely on that form: the same digest in upper case is refused with bad_chunk_sha256.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Shared ground of the tests below: one task T-A in status "W", helpers that insert files in
// either hash scheme, and helpers that place chunk bytes on disk and build the matching request.
// Rows, disk and request are set up separately, so a test can make one of them disagree with the
// others.
class TaskAckTest : public TaskOpsTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since sendTask already writes a row through the
        // connection and tenant it prepares.
        TaskOpsTest::SetUp();
        taskPk = sendTask(QStringLiteral("T-A"), {{"status", "W"}});
    }

    // With admission on, acknowledged chunk bytes are consumed from the task's reservation.
    void holdReservation()
    {
        // Task and reservation are linked from both sides: the task row names SRV-A, and SRV-A
        // names T-A as its owner. A failing ASSERT here returns from this helper and not from the
        // calling test.
        ASSERT_EQ(exec("UPDATE task SET storage_reservation_id='SRV-A' WHERE id=?", {taskPk}), QString());
        addStorageReservation(QStringLiteral("SRV-A"), {{"owner_key", "T-A"}, {"expires_at", 9999999999LL}});
    }
    // A file of ten bytes in three chunks of 4, 4 and 2 bytes.
    qint64 merkleFile(const QString& fileId, const QString& manifestState = QStringLiteral("building"))
    {
        // Ten bytes in chunks of 4 give three chunks, the last one holding 2. The bitmap is left
        // to addFile's default. The manifest state decides what the last chunk does: with
        // "building" the file stays in "W", with "committed" it moves to "R".
        return addFile(taskPk, {{"file_id", fileId},
                                {"size", 10},
                                {"chunk_size", 4},
                                {"chunk_cnt", 3},
                                {"hash_scheme", "chunk-merkle-v1"},
                                {"manifest_state", manifestState}});
    }
    // Same sizes as merkleFile, so store, part and chunkPath serve both schemes. Requests for such
    // a file must carry neither chunkLength nor chunkSha256, which is why they are built with
    // plainAck.
    qint64 wholeFile(const QString& fileId)
    {
        return addFile(taskPk, {{"file_id", fileId},
                                {"size", 10},
                                {"chunk_size", 4},
                                {"chunk_cnt", 3},
                                {"hash_scheme", "whole-sha256-v0"},
                                {"manifest_state", "legacy"}});
    }
    QString chunkPath(const QString& fileId, int i) const
    {
        // Node, tenant key, task id, file id and index together decide where the bytes lie. If one
        // of them differs from what the service computes, an acknowledgement finds no bytes, and
        // that fails the file instead of merely refusing the request.
        return taskChunkPath(cfg, QStringLiteral("node-a"), tenantKey(tenantId), QStringLiteral("T-A"), fileId, i);
    }
    // mid stops at the end of the content, so the short last chunk needs no special case: part(0)
    // is "0123", part(1) is "4567" and part(2) is "89".
    QByteArray part(int i) const { return content.mid(i * 4, 4); }
    // Truncate makes a second store of the same index replace the earlier bytes completely. The
    // function returns void because the ASSERT macros need that.
    void store(const QString& fileId, int i, const QByteArray& bytes)
    {
        const QString path = chunkPath(fileId, i);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The bytes may still sit in QFile's buffer at this point; they are flushed when f is
        // destroyed on return, so they are in the file before the caller acknowledges the chunk.
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    void storeAll(const QString& fileId)
    {
        for (int i = 0; i < 3; ++i)
            store(fileId, i, part(i));
    }
    // Length and hash are taken from `content`, not from the stored file. A test that stores other
    // bytes therefore sends a well-formed request that disagrees with the disk. For i = 2 the
    // declared length is 2.
    QJsonObject merkleAck(const QString& fileId, int i) const
    {
        return {{"taskId", "T-A"},
                {"fileId", fileId},
                {"chunkIdx", i},
                {"chunkLength", part(i).size()},
                {"chunkSha256", sha(part(i))}};
    }
    // The index is a QJsonValue, so a caller could also pass something that is no integer. Length
    // and hash are left out, as the whole-file scheme demands; the scheme test adds them one by
    // one.
    QJsonObject plainAck(const QString& fileId, const QJsonValue& index) const
    {
        return {{"taskId", "T-A"}, {"fileId", fileId}, {"chunkIdx", index}};
    }
    // The file's status comes first and the task's second, so "RW" would be a ready file in a
    // waiting task. If either status were NULL, SQL's || would yield NULL and the result would be
    // an empty string.
    QString states(qint64 filePk)
    {
        return value("SELECT f.status || t.status FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                     {filePk})
            .toString();
    }
    // Reads the row anew at each call, so two calls around an acknowledgement show the values
    // before and after it.
    QVariantMap fileRow(qint64 filePk) { return row(QStringLiteral("task_file"), filePk); }

    // Source of the chunk bytes for store, part and merkleAck. A test may replace it, as the one
    // with several threads does, but has to do so before it stores or acknowledges anything.
    QByteArray content = QByteArrayLiteral("0123456789");
    qint64 taskPk = 0;
};

// Completing the chunks and completing the file are separate steps: after the third chunk the
// reply says chunksVerified, yet the file remains in "W" because its manifest is still "building".
TEST_F(TaskAckTest, MerkleChunksCountUpAndTheFileWaitsForItsManifestCommit)
{
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    storeAll(QStringLiteral("F1"));
    // Out of order on purpose for the count: the first reply has chunkIdx 2 but chunkFinCnt 1, so
    // a count derived from the index would be noticed. The bitmap grows from 0x04 to 0x05 to 0x07.
    const int order[] = {2, 0, 1};
    int n = 0;
    for (int i : order) {
        const Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), i));
        ASSERT_EQ(a.status, 200) << a.err.toStdString();
        ++n;
        EXPECT_EQ(a.body.value("chunkIdx").toInt(), i);
        EXPECT_EQ(a.body.value("chunkLength").toInteger(), part(i).size());
        EXPECT_EQ(a.body.value("chunkSha256").toString(), sha(part(i)));
        EXPECT_EQ(a.body.value("chunkFinCnt").toInt(), n);
        EXPECT_EQ(a.body.value("chunkCnt").toInt(), 3);
        EXPECT_EQ(a.body.value("chunksVerified").toBool(), n == 3);
        EXPECT_EQ(a.body.value("hashScheme").toString(), QStringLiteral("chunk-merkle-v1"));
        EXPECT_EQ(a.body.value("manifestState").toString(), QStringLiteral("building"));
        EXPECT_FALSE(a.body.value("fileDone").toBool());
    }
    // Bit i of byte i/8, least significant first.
    EXPECT_EQ(fileRow(filePk).value("chunk_bitmap").toByteArray(), QByteArray(1, '\x07'));
    // All three bits are set and still neither file nor task has moved, which is the difference
    // from the committed manifest in the next test.
    EXPECT_EQ(states(filePk), QStringLiteral("WW"));
    EXPECT_TRUE(eventTypes(taskPk).contains(QStringLiteral("file.chunks_verified")));
    EXPECT_FALSE(fileRow(filePk).value("last_chunk_activity_at").isNull());
    // Every leaf the acknowledgements saw is recorded as verified.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=? AND verified_sha256 IS NOT NULL",
                    {filePk}),
              3);
}

// Both schemes reach "R" with their last chunk but report it differently: the merkle file in "R"
// still answers fileDone false, while the whole file in "R" answers true.
TEST_F(TaskAckTest, TheLastChunkOfACommittedManifestOrAWholeFileMovesFileAndTaskToReady)
{
    const qint64 committed = merkleFile(QStringLiteral("F1"), QStringLiteral("committed"));
    storeAll(QStringLiteral("F1"));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), i)).status, 200);
    // Two of three chunks leave everything waiting, which shows that the move belongs to the last
    // chunk and not to the committed manifest alone.
    EXPECT_EQ(states(committed), QStringLiteral("WW"));
    Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 2));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(states(committed), QStringLiteral("RR"));
    EXPECT_FALSE(a.body.value("fileDone").toBool());  // done means finalized for this scheme

    // The task is already in "R" through F1 when this second file is added, so acknowledgements
    // are accepted for a ready task as well. For the same reason the final check reads the file's
    // status alone.
    const qint64 whole = wholeFile(QStringLiteral("F2"));
    storeAll(QStringLiteral("F2"));
    for (int i = 0; i < 3; ++i) {
        a = call(&VyrnTaskService::sendAck, alice, plainAck(QStringLiteral("F2"), i));
        ASSERT_EQ(a.status, 200) << a.err.toStdString();
        EXPECT_FALSE(a.body.contains("chunkLength"));
        EXPECT_FALSE(a.body.contains("chunkSha256"));
        // For this scheme the third chunk completes the file at once, as there is no manifest
        // commit to wait for.
        EXPECT_EQ(a.body.value("fileDone").toBool(), i == 2);
        EXPECT_EQ(a.body.value("manifestState").toString(), QStringLiteral("legacy"));
    }
    EXPECT_TRUE(a.body.value("chunksVerified").toBool());
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {whole}).toString(), QStringLiteral("R"));
}

// A repeat must be recognised by the chunk's bit, because the artifact's size and the reservation
// are running totals that a second recording would raise again.
TEST_F(TaskAckTest, ARepeatedAcknowledgementChangesNothingAndIsAcceptedAfterFinish)
{
    cfg.storage.admissionEnabled = true;
    holdReservation();
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    // The artifact is tied to the file by file_pk and starts at 0 bytes, so its physical_size
    // afterwards is exactly the sum of the acknowledged chunk lengths.
    const qint64 artifact = addArtifact(addContentObject(), QStringLiteral("chunk"), QStringLiteral("staging"),
                                        {{"file_pk", filePk}, {"physical_size", 0}, {"manifest_state", "building"}});
    storeAll(QStringLiteral("F1"));
    ASSERT_EQ(call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 0)).status, 200);
    const QVariantMap afterFirst = row(QStringLiteral("content_artifact"), artifact);
    EXPECT_EQ(afterFirst.value("physical_size").toLongLong(), 4);
    // One recorded acknowledgement raises the version by one, so this row started at 3. A later
    // increase would betray a write even if the size stayed the same.
    EXPECT_EQ(afterFirst.value("version").toLongLong(), 4);
    EXPECT_EQ(afterFirst.value("manifest_state").toString(), QStringLiteral("building"));

    const Answer again = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 0));
    EXPECT_EQ(again.status, 200) << again.err.toStdString();
    EXPECT_EQ(again.body.value("chunkFinCnt").toInt(), 1);
    // Compares the whole row, version included, so a rewrite with equal size and state would also
    // be caught.
    EXPECT_EQ(row(QStringLiteral("content_artifact"), artifact), afterFirst);

    for (int i = 1; i < 3; ++i)
        ASSERT_EQ(call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), i)).status, 200);
    const QVariantMap full = row(QStringLiteral("content_artifact"), artifact);
    // 4 + 4 + 2 bytes. The repeat of chunk 0 has added nothing, otherwise the sum would be 14.
    EXPECT_EQ(full.value("physical_size").toLongLong(), 10);
    EXPECT_EQ(full.value("manifest_state").toString(), QStringLiteral("committed"));

    // A finished file still answers a repeat; a bit that is not set yet cannot be added to it.
    ASSERT_EQ(exec("UPDATE task_file SET status='F' WHERE id=?", {filePk}), QString());
    // Chunk 1 has its bit set, so the acknowledgement has nothing to write and the file's status
    // "F" does not stand in its way.
    const Answer late = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 1));
    EXPECT_EQ(late.status, 200) << late.err.toStdString();
    EXPECT_TRUE(late.body.value("fileDone").toBool());
    // 0x03 marks chunks 0 and 1, and the count is set to 2 to agree with it. Chunk 2 is now
    // unrecorded in a finished file, so acknowledging it would require a change.
    ASSERT_EQ(exec("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=2 WHERE id=?", {QByteArray(1, '\x03'), filePk}),
              QString());
    const Answer unset = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 2));
    EXPECT_EQ(unset.status, 409);
    EXPECT_EQ(unset.err, QStringLiteral("state_conflict"));
}

// The chunk bytes lie on disk whatever admission says, and the ledger reads them from the artifact: only the
// reservation depends on the setting.
class TaskAckAccountingTest : public TaskAckTest, public ::testing::WithParamInterface<bool> {};

// Runs once with admission off and once with it on. The artifact must go through the same three
// states in both runs, while the reservation row is created and charged in the second one alone.
TEST_P(TaskAckAccountingTest, TheChunkArtifactCountsTheBytesAndCommitsWithTheLastChunk)
{
    cfg.storage.admissionEnabled = GetParam();
    if (GetParam())
        holdReservation();
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    const qint64 artifact = addArtifact(addContentObject(), QStringLiteral("chunk"), QStringLiteral("staging"),
                                        {{"file_pk", filePk}, {"physical_size", 0}, {"manifest_state", "building"}});
    storeAll(QStringLiteral("F1"));
    // Joins size and state into one text, so a mismatch prints both values of the step that
    // failed.
    const auto artifactState = [&] {
        const QVariantMap r = row(QStringLiteral("content_artifact"), artifact);
        return QStringLiteral("%1/%2").arg(r.value("physical_size").toString(), r.value("manifest_state").toString());
    };
    // Running totals after each chunk: 4, then 4 + 4, then 8 + 2. The state changes with the
    // third, when the last bit is set.
    const char* const expected[] = {"4/building", "8/building", "10/committed"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), i)).status, 200);
        EXPECT_EQ(artifactState(), QString::fromLatin1(expected[i])) << i;
    }
    // With admission on, all ten bytes are consumed from SRV-A. With it off, no such row was
    // inserted and the count is 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id='SRV-A' AND consumed_bytes=10"),
              GetParam() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Admission, TaskAckAccountingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest builds the test's name from this text, so each parameter
                             // needs its own, made of characters allowed in a name.
                             return std::string(info.param ? "On" : "Off");
                         });

// Admission is on and a reservation is held, but no chunk artifact row exists. The failure turns
// up inside the transaction, so the bitmap, the count and the leaf hash must all disappear with
// it.
TEST_F(TaskAckTest, AMissingChunkArtifactRollsBackBitmapAndCount)
{
    cfg.storage.admissionEnabled = true;
    holdReservation();
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    storeAll(QStringLiteral("F1"));
    // Taken after the reservation, the file row and the chunk bytes are in place, so whatever
    // differs later comes from the acknowledgement itself.
    const QString before = snapshot();
    const Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 0));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("chunk_artifact_missing"));
    EXPECT_TRUE(a.body.isEmpty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), 0);
    // The leaf hash is looked up on its own, to show that no verified leaf remains for a chunk
    // that was never counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?", {filePk}), 0);
}

// One refused request: what is sent, who sends it, how the rows are altered first, and the exact
// status and error code expected.
struct AckRefusal {
    const char* name;
    // A function rather than a finished object, so the body is built when its case runs, from the
    // test's `good` request.
    std::function<QJsonObject()> body;
    // Bob did not create the task, so with his plain role he meets the ownership check.
    bool asBob;
    QString setupSql;  // run with the file pk bound, when not empty
    int status;
    const char* code;
};


// The cases share one file. Each must leave the count at 0, and the rows it altered are put back
// before the next one starts.
TEST_F(TaskAckTest, RequestAndLookupRefusals)
{
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    storeAll(QStringLiteral("F1"));
    const QJsonObject good = merkleAck(QStringLiteral("F1"), 0);
    // Copies the valid request and changes a single key, so the refusal can have just one cause.
    // An undefined value removes the key: with("taskId", Undefined) is the request without a task
    // id.
    auto with = [&](const char* key, const QJsonValue& v) {
        QJsonObject b = good;
        if (v.isUndefined())
            b.remove(QLatin1String(key));
        else
            b.insert(QLatin1String(key), v);
        return b;
    };
    // Malformed fields give 400, an unknown task, file or index 404, the wrong caller 403, and
    // conflicts with state or bytes 409. Three chunks allow the indexes 0 to 2, so 3 is
    // well-formed but not found. A failed file answers with its own error_code, or file_error when
    // that is NULL. An empty bitmap has no byte for bit 0 and is reported instead of extended.
    const std::vector<AckRefusal> cases = {
        {"index missing", [&] { return with("chunkIdx", QJsonValue::Undefined); }, false, {}, 400,
         "bad_send_ack_request"},
        {"index negative", [&] { return with("chunkIdx", -1); }, false, {}, 400, "bad_send_ack_request"},
        {"index as text", [&] { return with("chunkIdx", "0"); }, false, {}, 400, "bad_send_ack_request"},
        {"index fraction", [&] { return with("chunkIdx", 0.5); }, false, {}, 400, "bad_send_ack_request"},
        {"task id missing", [&] { return with("taskId", QJsonValue::Undefined); }, false, {}, 400,
         "bad_send_ack_request"},
        {"ids are not trimmed", [&] { return with("fileId", " F1"); }, false, {}, 404, "not_found"},
        {"unknown task", [&] { return with("taskId", "T-X"); }, false, {}, 404, "not_found"},
        {"index at the count", [&] { return with("chunkIdx", 3); }, false, {}, 404, "not_found"},
        {"not the creator", [&] { return good; }, true, {}, 403, "forbidden"},
        {"other corporation", [&] { return with("corpId", "corp-other"); }, false, {}, 403, "forbidden"},
        {"failed file", [&] { return good; }, false,
         "UPDATE task_file SET status='E', error_code='hash_mismatch' WHERE id=?", 409, "hash_mismatch"},
        {"failed file without code", [&] { return good; }, false,
         "UPDATE task_file SET status='E', error_code=NULL WHERE id=?", 409, "file_error"},
        {"cancelled file", [&] { return good; }, false, "UPDATE task_file SET status='C' WHERE id=?", 409,
         "state_conflict"},
        {"cancelled task", [&] { return good; }, false,
         "UPDATE task SET cancelled_at=5 WHERE id=(SELECT task_pk FROM task_file WHERE id=?)", 409,
         "state_conflict"},
        {"wrong hash", [&] { return with("chunkSha256", sha("xxxx")); }, false, {}, 409, "chunk_hash_mismatch"},
        {"hash not hex", [&] { return with("chunkSha256", "abc"); }, false, {}, 409, "bad_chunk_sha256"},
        {"no length declared", [&] { return with("chunkLength", QJsonValue::Undefined); }, false, {}, 409,
         "chunk_length_mismatch:chunkLength must be 4"},
        {"fractional length is no length", [&] { return with("chunkLength", 4.5); }, false, {}, 409,
         "chunk_length_mismatch:chunkLength must be 4"},
        {"bitmap too short", [&] { return good; }, false, "UPDATE task_file SET chunk_bitmap=x'' WHERE id=?", 409,
         "bad_chunk_bitmap"},
    };
    for (const AckRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what earlier cases may have set: the failed or cancelled status, the error code
        // and the empty bitmap. One zero byte is enough for three chunks.
        ASSERT_EQ(exec("UPDATE task_file SET status='W', error_code=NULL, chunk_bitmap=x'00' WHERE id=?", {filePk}),
                  QString());
        // Needed after the cancelled-task case; with cancelled_at still set, the cases behind it
        // would end in state_conflict instead of their own error.
        ASSERT_EQ(exec("UPDATE task SET cancelled_at=NULL WHERE id=?", {taskPk}), QString());
        if (!c.setupSql.isEmpty()) {
            // The file's key is the one value bound, so a statement that changes the task finds it
            // through a subquery on task_file.
            ASSERT_EQ(exec(c.setupSql, {filePk}), QString());
        }
        const Answer a = call(&VyrnTaskService::sendAck, c.asBob ? bob : alice, c.body());
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.err, QString::fromLatin1(c.code));
        EXPECT_TRUE(a.body.isEmpty());
        // The reset does not touch the count, so a single wrongly accepted case would show here in
        // each case after it as well.
        EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), 0);
    }
    // The role "admin" acknowledges another user's task.
    ASSERT_EQ(exec("UPDATE task_file SET chunk_bitmap=x'00' WHERE id=?", {filePk}), QString());
    // The bitmap was reset just before because the last case left it empty. The caller has bob's
    // id, who was refused above with the same request, so the role alone makes the difference.
    const Answer admin = call(&VyrnTaskService::sendAck, caller(bobId, "bob", "admin"), good);
    EXPECT_EQ(admin.status, 200) << admin.err.toStdString();
}

// One combination of scheme, declared fields and stored bytes for chunk 0, with the expected
// outcome.
struct SchemeCase {
    const char* name;
    bool merkle;
    QJsonValue length;  // undefined: key absent
    // Undefined leaves the key out, as for the length.
    QJsonValue hash;
    QByteArray stored;  // chunk 0's bytes on disk
    int status;
    const char* code;  // empty: accepted
    bool echoed;       // chunkLength and chunkSha256 in the reply
};

// A merkle file needs both fields and has them compared with the chunk and its bytes; a whole file
// refuses either field and has just the stored size checked.
TEST_F(TaskAckTest, SchemeRulesForDeclaredLengthAndHash)
{
    const QString good = sha(QByteArrayLiteral("0123"));
    // Chunk 0 must be 4 bytes long. A length given as the text "4" counts as 4, and for a whole
    // file it is refused just like the number. 4.5 counts as absent, which is accepted for a whole
    // file but not for a merkle one. A declared 2 fails against the chunk's planned size, and 3
    // stored bytes fail although the declared 4 is right.
    const std::vector<SchemeCase> cases = {
        {"merkle as number", true, 4, good, "0123", 200, "", true},
        {"merkle length as text", true, "4", good, "0123", 200, "", true},
        {"merkle hash in upper case is trimmed but not folded", true, 4, " " + good.toUpper() + " ", "0123", 409,
         "bad_chunk_sha256", false},
        {"merkle short file", true, 4, good, "012", 409,
         "chunk_length_mismatch:the stored chunk holds 3 bytes, not 4; PUT it again", false},
        {"merkle length of another chunk", true, 2, good, "0123", 409, "chunk_length_mismatch:chunkLength must be 4",
         false},
        {"whole nothing declared", false, QJsonValue::Undefined, QJsonValue::Undefined, "0123", 200, "", false},
        {"whole fractional length counts as absent", false, 4.5, QJsonValue::Undefined, "0123", 200, "", false},
        {"whole with length", false, 4, QJsonValue::Undefined, "0123", 409, "hash_scheme_fields_conflict", false},
        {"whole with length text", false, "4", QJsonValue::Undefined, "0123", 409, "hash_scheme_fields_conflict",
         false},
        {"whole with hash", false, QJsonValue::Undefined, good, "0123", 409, "hash_scheme_fields_conflict", false},
        {"whole wrong size", false, QJsonValue::Undefined, QJsonValue::Undefined, "01234", 409, "bad_chunk_size",
         false},
    };
    int n = 0;
    for (const SchemeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, S1, S2 and so on, so an accepted chunk leaves no bit
        // behind for the next case and no reset is needed.
        const QString fileId = QStringLiteral("S%1").arg(++n);
        const qint64 filePk = c.merkle ? merkleFile(fileId) : wholeFile(fileId);
        store(fileId, 0, c.stored);
        QJsonObject body = plainAck(fileId, 0);
        if (!c.length.isUndefined())
            body.insert("chunkLength", c.length);
        if (!c.hash.isUndefined())
            body.insert("chunkSha256", c.hash);
        const Answer a = call(&VyrnTaskService::sendAck, alice, body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.err, QString::fromLatin1(c.code));
        // Checked for refusals too: their body is empty, so neither key may appear there.
        EXPECT_EQ(a.body.contains("chunkLength"), c.echoed);
        EXPECT_EQ(a.body.contains("chunkSha256"), c.echoed);
        if (c.echoed) {
            // A number also when the request sent the text "4": the reply holds the length as
            // understood, not the value as received.
            EXPECT_EQ(a.body.value("chunkLength").toInteger(), 4);
        }
        EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), c.status == 200 ? 1 : 0);
        // Looks at the file's letter alone. One chunk of three cannot complete the file, and none
        // of these refusals may fail it.
        EXPECT_EQ(states(filePk).left(1), QStringLiteral("W"));
    }
}

// Absent bytes are treated differently from wrong ones: the acknowledgement fails the file and its
// task for good, under both schemes, and leaves one scan record.
TEST_F(TaskAckTest, MissingChunkBytesFailTheFileAndTheTask)
{
    for (const bool merkle : {true, false}) {
        SCOPED_TRACE(merkle ? "merkle" : "whole");
        const QString fileId = merkle ? QStringLiteral("F1") : QStringLiteral("F2");
        const qint64 filePk = merkle ? merkleFile(fileId) : wholeFile(fileId);
        // The first round ends with the shared task in "E", so it is put back to "W"; otherwise
        // the second round would not show that its own file failed the task.
        ASSERT_EQ(exec("UPDATE task SET status='W', error_code=NULL WHERE id=?", {taskPk}), QString());
        const QJsonObject body = merkle ? merkleAck(fileId, 1) : plainAck(fileId, 1);
        // Nothing was stored for this file, so there is no chunk 1 on disk to check.
        Answer a = call(&VyrnTaskService::sendAck, alice, body);
        EXPECT_EQ(a.status, 409);
        EXPECT_EQ(a.err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
        EXPECT_EQ(states(filePk), QStringLiteral("EE"));
        EXPECT_EQ(fileRow(filePk).value("error_code").toString(),
                  QStringLiteral("virus_scan_pre_scan_content_unavailable"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?", {filePk}), 1);
        // The bytes arrive late: the file has failed and says so.
        store(fileId, 1, part(1));
        // The same request would now find correct bytes, but the file's status "E" is met first
        // and its stored error_code is returned. Hence the count stays 0.
        a = call(&VyrnTaskService::sendAck, alice, body);
        EXPECT_EQ(a.status, 409);
        EXPECT_EQ(a.err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
        EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), 0);
    }
}

TEST_F(TaskAckTest, OtherCheckFailuresDoNotFailTheFile)
{
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    // Four bytes like the real chunk, so the length check passes and the hash is what fails. The
    // file stays in "W", so the chunk can be stored and acknowledged again.
    store(QStringLiteral("F1"), 0, QByteArrayLiteral("xxxx"));
    const Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 0));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("chunk_hash_mismatch"));
    EXPECT_EQ(states(filePk), QStringLiteral("WW"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?", {filePk}), 0);
}

// Calls markChunkDoneAndMaybeFinalize directly, past the request checks of sendAck, to show that
// it has refusals of its own.
TEST_F(TaskAckTest, TheCoreRefusesWhatTheRequestCannotReach)
{
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    storeAll(QStringLiteral("F1"));
    VyrnTaskService service(cfg, conn());
    QString err;
    // Through sendAck a negative index ends as a 400 before the chunk is looked up; here it comes
    // back as not_found.
    EXPECT_FALSE(service.markChunkDoneAndMaybeFinalize(taskPk, filePk, -1, &err, 4, sha(part(0))));
    EXPECT_EQ(err, QStringLiteral("not_found"));
    // The file exists but belongs to another task key, so the pair matches no row. The error is
    // compared by prefix because the text behind it is not fixed here.
    EXPECT_FALSE(service.markChunkDoneAndMaybeFinalize(taskPk + 1000, filePk, 0, &err, 4, sha(part(0))));
    EXPECT_TRUE(err.startsWith(QStringLiteral("mark_chunk_query_failed:"))) << err.toStdString();
    // Sets the status alone and leaves cancelled_at as it was, so this covers the status check,
    // whereas the cancelled-task case above covers cancelled_at.
    ASSERT_EQ(exec("UPDATE task SET status='C' WHERE id=?", {taskPk}), QString());
    EXPECT_FALSE(service.markChunkDoneAndMaybeFinalize(taskPk, filePk, 0, &err, 4, sha(part(0))));
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
}

// Six threads acknowledge all 24 chunks, 144 calls in all. The count must end at 24, and the event
// for the complete file must have been written once although every thread passes over the last
// missing bits.
TEST_F(TaskAckTest, ConcurrentAcknowledgementsOnSeparateConnectionsCountEveryChunkOnce)
{
    // 24 bits fill exactly three bytes, so the complete bitmap is three times 0xFF with no unused
    // bits.
    constexpr int kChunks = 24;
    constexpr int kThreads = 6;
    const QByteArray big(kChunks * 4, 'z');
    // Replaced before the threads start, because they all read it through part(); from then on it
    // is not written.
    content = big;
    const qint64 filePk = addFile(taskPk, {{"file_id", "FC"},
                                           {"size", big.size()},
                                           {"chunk_size", 4},
                                           {"chunk_cnt", kChunks},
                                           {"chunk_bitmap", QByteArray(3, '\0')},
                                           {"hash_scheme", "chunk-merkle-v1"},
                                           {"manifest_state", "building"}});
    for (int i = 0; i < kChunks; ++i)
        store(QStringLiteral("FC"), i, part(i));
    // Failures in the threads are counted in atomics and checked after the join, so the assertions
    // stay on the test's own thread.
    std::atomic<int> failures{0};
    std::atomic<int> unseen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A QSqlDatabase connection may be used only in the thread that created it, so each
            // thread opens its own.
            VyrnDb handle(cfg);
            QString err;
            if (!handle.open(&err)) {
                ++failures;
                return;
            }
            // A connection of its own that takes no part in the acknowledgements.
            const QString viewName = QStringLiteral("ack-view-%1").arg(t);
            {
                // The enclosing block ends the lives of view, service and queries before
                // removeDatabase is called; Qt requires that no copy or query of a connection is
                // left by then.
                QSqlDatabase view = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), viewName);
                view.setDatabaseName(cfg.dbPath);
                if (!view.open())
                    ++failures;
                VyrnTaskService service(cfg, handle.database());
                // Each thread acknowledges every chunk once, so every chunk is acknowledged by all of them.
                for (int k = 0; k < kChunks; ++k) {
                    // Each thread starts four chunks after the previous one and wraps around:
                    // thread 5 begins at 20 and reaches chunk 0 at k = 4. So the threads meet on
                    // the same chunks at different times, and each still covers all 24.
                    const int i = (k + t * 4) % kChunks;
                    if (!service.markChunkDoneAndMaybeFinalize(taskPk, filePk, i, &err, 4, sha(part(i)))) {
                        ++failures;
                        // A chunk that was not acknowledged has no bit to look for, so it is not
                        // counted as unseen as well.
                        continue;
                    }
                    // Answered only once committed: any other connection sees the chunk's bit at once.
                    QSqlQuery q(view);
                    q.prepare(QStringLiteral("SELECT chunk_bitmap FROM task_file WHERE id=?"));
                    q.addBindValue(filePk);
                    // Chunk 10 is bit 2 of byte 1, mask 0x04. A query that fails or returns no row
                    // also counts as unseen, and the order of the tests keeps the value from being
                    // read in that case.
                    if (!q.exec() || !q.next() || !(q.value(0).toByteArray().at(i / 8) & char(1 << (i % 8))))
                        ++unseen;
                }
                view.close();
            }
            QSqlDatabase::removeDatabase(viewName);
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unseen.load(), 0);
    EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), kChunks);
    // Count and bitmap are checked separately: a lost update could leave a correct count beside a
    // missing bit, or the reverse.
    EXPECT_EQ(fileRow(filePk).value("chunk_bitmap").toByteArray(), QByteArray(3, '\xff'));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE file_pk=? AND event_type='file.chunks_verified'", {filePk}),
              1);
}

// Acknowledgements of several threads that meet are recorded in one transaction: the first one's recording is held
// until four others have queued, so those four share the next. One of them cannot be recorded (its file's stored
// bitmap is damaged) and leaves nothing behind; a repeat of a recorded chunk changes nothing; the rest count.
TEST_F(TaskAckTest, AcknowledgementsRecordedTogetherKeepTheirOwnOutcome)
{
    const qint64 open = merkleFile(QStringLiteral("F1"));
    // A file whose stored bitmap is too short: only the recording transaction finds out.
    const qint64 broken = merkleFile(QStringLiteral("F2"));
    ASSERT_EQ(exec("UPDATE task_file SET chunk_bitmap=x'' WHERE id=?", {broken}), QString());
    storeAll(QStringLiteral("F1"));
    storeAll(QStringLiteral("F2"));

    // The recorder runs on whichever thread records a batch, so the list of sizes is guarded.
    std::mutex sizesMutex;
    std::vector<std::size_t> sizes;
    std::atomic<bool> firstLeading{false};
    // Called with the size of each batch before the first one is finished, which makes it the
    // place to hold that batch. The lock covers just the list and is released before the wait.
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&](std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(sizesMutex);
            sizes.push_back(size);
            // Batches after the first pass straight through; holding them too would wait for a
            // queue that no longer fills.
            if (sizes.size() != 1)
                return;
        }
        // Set before the wait, because the main thread starts the other four once it sees the
        // flag. The other way round, the wait would run through all its 20000 steps with nobody
        // queued.
        firstLeading = true;
        // Bounded, so that a fault fails the test instead of hanging it.
        for (int i = 0; i < 20000 && VyrnWriteGroup::queuedForTesting() < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // ok starts as false, so a thread that cannot open its database shows up as a failed
    // acknowledgement with the reason in err.
    struct Ack {
        qint64 filePk;
        QString fileId;
        int chunk;
        bool ok = false;
        QString err;
    };
    // The first entry is recorded alone. The fourth repeats its chunk 0, the third targets the
    // damaged file, and the other two are new chunks. The vector keeps its size from here on,
    // since the threads hold pointers into it.
    std::vector<Ack> acks = {{open, QStringLiteral("F1"), 0},
                             {open, QStringLiteral("F1"), 1},
                             {broken, QStringLiteral("F2"), 0},
                             {open, QStringLiteral("F1"), 0},
                             {open, QStringLiteral("F1"), 2}};
    // The pointer is copied into the thread's lambda, because the parameter is gone once run
    // returns. Each thread writes to its own entry alone, so the entries need no lock.
    auto run = [&](Ack* ack) {
        return std::thread([&, ack] {
            VyrnDb handle(cfg);
            if (!handle.open(&ack->err))
                return;
            VyrnTaskService service(cfg, handle.database());
            ack->ok = service.markChunkDoneAndMaybeFinalize(taskPk, ack->filePk, ack->chunk, &ack->err,
                                                            part(ack->chunk).size(), sha(part(ack->chunk)));
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(run(&acks[0]));
    // The other threads must not start before the first batch is being held, or one of them could
    // join it and the sizes would differ.
    while (!firstLeading)
        std::this_thread::yield();
    for (std::size_t i = 1; i < acks.size(); ++i)
        threads.push_back(run(&acks[i]));
    for (std::thread& t : threads)
        t.join();
    // The recorder refers to locals of this test, so it is removed after the last thread has ended
    // and before those locals go.
    VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);

    // One batch of one and one of four: proof that the outcomes below really come from a shared
    // transaction.
    ASSERT_EQ(sizes, (std::vector<std::size_t>{1, 4}));
    for (const Ack& ack : acks) {
        if (ack.filePk == broken) {
            EXPECT_FALSE(ack.ok);
            EXPECT_EQ(ack.err, QStringLiteral("bad_chunk_bitmap"));
        } else {
            EXPECT_TRUE(ack.ok) << ack.chunk << ": " << ack.err.toStdString();
        }
    }
    // Five acknowledgements, three counted: chunks 0, 1 and 2 of F1. The repeat of chunk 0
    // succeeds without adding to the count.
    EXPECT_EQ(fileRow(open).value("chunk_fin_cnt").toInt(), 3);
    EXPECT_EQ(fileRow(open).value("chunk_bitmap").toByteArray(), QByteArray(1, '\x07'));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE file_pk=? AND event_type='file.chunks_verified'", {open}),
              1);
    // The damaged file's part is gone although the batch it was in has been committed for the
    // others.
    EXPECT_EQ(fileRow(broken).value("chunk_fin_cnt").toInt(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_event WHERE file_pk=?", {broken}), 0);
}

// The chunk transaction runs whole again while another connection holds the write lock: a lock released after two
// busy runs lets the third record the chunk once; a cancel committed by the lock's holder is found by the third
// run's re-read; a lock never released ends the acknowledgement with the busy error after 14 runs, nothing written.
// The acknowledging connection waits for no lock itself (busy timeout 0), and the holder acts when the
// acknowledgement's third transaction is about to begin, so no step depends on timing.
struct BusyCase {
    const char* name;
    // The holder is told to finish just before this run's BEGIN IMMEDIATE, counted from 1; with 3,
    // two runs have met the lock.
    int releaseAtRun;  // 0: never
    bool cancel;
    int status;
    QString err;  // empty: the busy error
    int runs;     // runs of the transaction seen; 0: not checked
};

// GoogleTest finds this overload through the parameter's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const BusyCase& c, std::ostream* os)
{
    *os << c.name;
}

class TaskAckBusyTest : public TaskAckTest, public ::testing::WithParamInterface<BusyCase>
{
};

// Context handed to the SQLite trace callback: how many transactions have been started, and what
// to do when a given one is reached.
struct BeginTrace {
    std::atomic<int> begins{0};
    int releaseAt = 0;
    std::function<void()> release;
};

// SQLite calls this when a statement starts to run, before it tries for the lock. A release made
// here thus takes effect for that same BEGIN.
int countBegins(unsigned type, void* ctx, void*, void* x)
{
    const char* text = static_cast<const char*>(x);
    // The type is tested first, because x is the statement's text only for this kind of event. The
    // 15 characters compared are exactly "BEGIN IMMEDIATE", in any case.
    if (type != SQLITE_TRACE_STMT || !text || qstrnicmp(text, "BEGIN IMMEDIATE", 15) != 0)
        return 0;
    auto* trace = static_cast<BeginTrace*>(ctx);
    // Equality lets the release happen once, which the promise behind it needs. With releaseAt 0
    // it never matches, since the count is already 1 at the first comparison.
    if (++trace->begins == trace->releaseAt && trace->release)
        trace->release();
    return 0;
}

// Gives access to the native connection under Qt, needed for the trace and the commit hook. The
// type name is checked because another driver's handle would be a different pointer; the caller
// gets null then.
sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    // constData points at the pointer kept inside the variant, hence the extra dereference.
    return *static_cast<sqlite3* const*>(v.constData());
}

// A second connection holds the write lock while the chunk is acknowledged. Three signals order
// the two threads: held, once the lock is taken; release, when the holder is to finish; released,
// once it has committed.
TEST_P(TaskAckBusyTest, TheChunkTransactionRunsAgainWhileTheDatabaseIsBusy)
{
    const BusyCase& c = GetParam();
    cfg.storage.admissionEnabled = true;
    holdReservation();
    const qint64 filePk = merkleFile(QStringLiteral("F1"));
    const qint64 artifact = addArtifact(addContentObject(), QStringLiteral("chunk"), QStringLiteral("staging"),
                                        {{"file_pk", filePk}, {"physical_size", 0}, {"manifest_state", "building"}});
    storeAll(QStringLiteral("F1"));
    const QString before = snapshot();
    const QVariantMap artifactBefore = row(QStringLiteral("content_artifact"), artifact);
    // Without a wait inside SQLite, each BEGIN IMMEDIATE that meets the lock fails at once and
    // becomes one countable run.
    ASSERT_EQ(exec("PRAGMA busy_timeout = 0"), QString());

    std::promise<void> held, release, released;
    // The holder gets its own copy of this shared future, while the promise stays with the main
    // thread.
    std::shared_future<void> releaseSignal = release.get_future().share();
    std::future<void> releasedSignal = released.get_future();
    std::atomic<bool> holderFailed{false};
    const qint64 task = taskPk;
    const bool cancel = c.cancel;
    std::thread holder([&, releaseSignal] {
        VyrnDb handle(cfg);
        QString err;
        if (!handle.open(&err)) {
            holderFailed = true;
            // Both signals are given on this early exit too, so the main thread cannot wait
            // forever on a holder that never started.
            held.set_value();
            released.set_value();
            return;
        }
        {
            QSqlQuery q(handle.database());
            // Takes the write lock immediately and not at the first write. held is signalled
            // afterwards, so the acknowledgement cannot begin before the lock is in place.
            if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
                holderFailed = true;
            held.set_value();
            releaseSignal.wait();
            // Written inside the holder's transaction, so the acknowledging connection cannot see
            // the cancel until the COMMIT that also frees the lock.
            if (cancel) {
                q.prepare(QStringLiteral("UPDATE task SET status='C', cancelled_at=2000 WHERE id=?"));
                q.addBindValue(task);
                if (!q.exec())
                    holderFailed = true;
            }
            if (!q.exec(QStringLiteral("COMMIT")))
                holderFailed = true;
        }
        released.set_value();
    });
    held.get_future().wait();
    ASSERT_FALSE(holderFailed.load());

    bool releaseSent = false;
    BeginTrace trace;
    trace.releaseAt = c.releaseAtRun;
    // Runs inside the trace callback and waits until the holder has committed, so the BEGIN being
    // traced finds the lock free.
    trace.release = [&] {
        releaseSent = true;
        release.set_value();
        releasedSignal.wait();
    };
    sqlite3* h = sqliteHandle(conn());
    ASSERT_NE(h, nullptr);
    // Installed after the set-up statements, so the transactions counted are those of the
    // acknowledgement.
    sqlite3_trace_v2(h, SQLITE_TRACE_STMT, countBegins, &trace);
    const Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), 0));
    const int runs = trace.begins.load();
    // Removed before the checks below run more statements, and before `trace`, which it points to,
    // goes out of scope.
    sqlite3_trace_v2(h, 0, nullptr, nullptr);
    // When the lock was held throughout, the holder is still waiting and has to be let go before
    // the join. The flag prevents a second set_value, which would throw.
    if (!releaseSent)
        release.set_value();
    // Joined before the database is checked, because this connection still waits for no lock.
    holder.join();
    EXPECT_FALSE(holderFailed.load());

    EXPECT_EQ(a.status, c.status) << a.err.toStdString();
    // The busy error carries SQLite's own text, so it is checked by prefix and by kind; the other
    // cases compare the exact code.
    if (c.status != 200 && c.err.isEmpty())
        EXPECT_TRUE(a.err.startsWith(QStringLiteral("tx_begin_immediate_failed:")) && isSqliteBusyText(a.err))
            << a.err.toStdString();
    else
        EXPECT_EQ(a.err, c.err);
    if (c.runs > 0) {
        EXPECT_EQ(runs, c.runs);
    }
    if (c.status == 200) {
        EXPECT_EQ(a.body.value("chunkFinCnt").toInt(), 1);
        EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), 1);
        EXPECT_EQ(fileRow(filePk).value("chunk_bitmap").toByteArray(), QByteArray(1, '\x01'));
        EXPECT_EQ(value("SELECT consumed_bytes FROM storage_reservation WHERE reservation_id='SRV-A'").toLongLong(), 4);
        const QVariantMap after = row(QStringLiteral("content_artifact"), artifact);
        EXPECT_EQ(after.value("physical_size").toLongLong(), 4);
        // One step up from the version before, so just one run took effect, whatever number of
        // runs was needed. The 4 consumed bytes show the same for the reservation.
        EXPECT_EQ(after.value("version").toLongLong(), artifactBefore.value("version").toLongLong() + 1);
        return;
    }
    // Nothing of the chunk is written; a cancel by the holder is the only change.
    if (c.cancel) {
        // Puts back the two columns the holder changed, so that the snapshot can be compared with
        // the one taken before. Anything still different would come from the acknowledgement.
        ASSERT_EQ(exec("UPDATE task SET status='W', cancelled_at=NULL WHERE id=?", {taskPk}), QString());
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(row(QStringLiteral("content_artifact"), artifact), artifactBefore);
    EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), 0);
    EXPECT_EQ(value("SELECT consumed_bytes FROM storage_reservation WHERE reservation_id='SRV-A'").toLongLong(), 0);
}

// In the cancelled case the third run gets the lock, finds the cancel and stops there: a state
// conflict is an answer and not a reason to run again. In the last case the acknowledgement gives
// up by itself, and the lock is freed after that.
INSTANTIATE_TEST_SUITE_P(Busy, TaskAckBusyTest,
                         ::testing::Values(BusyCase{"ReleasedAfterTwoBusyRuns", 3, false, 200, QString(), 0},
                                           BusyCase{"CancelledWhileBusy", 3, true, 409,
                                                    QStringLiteral("state_conflict"), 3},
                                           BusyCase{"NeverReleased", 0, false, 409, QString(), 14}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

// The transfer step is recorded with the chunk, in the same transaction: one commit (one wait for the disk) per
// acknowledgement. A step record that fails leaves the acknowledgement as it is, also when its failure ends the
// transaction (a trigger's RAISE(ROLLBACK)): the chunk is then recorded on its own.
struct StepCase {
    const char* name;
    // Pasted into the SELECT of a trigger on task_security_processing; an empty text means that no
    // trigger is created.
    const char* trigger;  // what the step record's insert runs into; empty: nothing
    bool stepRecorded;
    int commits;  // commits of the acknowledging connection per acknowledgement
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class TaskAckStepTest : public TaskAckTest, public ::testing::WithParamInterface<StepCase>
{
};

// SQLite calls this as a transaction is about to commit. The 0 lets the commit go ahead; any other
// value would turn it into a rollback.
int countCommit(void* ctx)
{
    ++*static_cast<int*>(ctx);
    return 0;
}

// Acknowledges all three chunks in each case, so the step record is tried for a first, a middle
// and a last chunk, and the chunk itself must be counted each time.
TEST_P(TaskAckStepTest, TheStepIsRecordedWithTheChunkOrNotAtAll)
{
    const StepCase& c = GetParam();
    const qint64 filePk = merkleFile(QStringLiteral("F1"), QStringLiteral("committed"));
    storeAll(QStringLiteral("F1"));
    // The plan and its applicable "transfer" stage are what the step belongs to; they are in place
    // before the first acknowledgement.
    const qint64 plan = insertRow("file_security_processing_plan", {{"task_pk", taskPk},
                                                                    {"file_pk", filePk},
                                                                    {"plan_version", 1},
                                                                    {"configuration_epoch", "e"},
                                                                    {"created_at", 1000}});
    insertRow("file_security_processing_plan_stage",
              {{"plan_pk", plan}, {"step_key", "transfer"}, {"ordinal", 1}, {"applicable", 1}, {"created_at", 1000}});
    if (*c.trigger) {
        // RAISE(ABORT) undoes the refused insert and leaves the transaction open. RAISE(ROLLBACK)
        // ends the transaction and takes the chunk's changes with it, so these have to be written
        // again in a new one.
        ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER step_refused BEFORE INSERT ON task_security_processing BEGIN "
                                      "SELECT %1; END")
                           .arg(QLatin1String(c.trigger))),
                  QString());
    }
    sqlite3* h = sqliteHandle(conn());
    ASSERT_NE(h, nullptr);
    // Gives an empty string when no step row exists, which is what the refused cases expect.
    auto stepRow = [&] {
        return value("SELECT status || ':' || reason_code FROM task_security_processing WHERE file_pk=? AND "
                     "step_key='transfer'",
                     {filePk})
            .toString();
    };
    for (int i = 0; i < 3; ++i) {
        int commits = 0;
        // In place for this one call, with a counter that starts at 0 for each chunk, so the
        // checks that follow have no part in the number.
        sqlite3_commit_hook(h, countCommit, &commits);
        const Answer a = call(&VyrnTaskService::sendAck, alice, merkleAck(QStringLiteral("F1"), i));
        sqlite3_commit_hook(h, nullptr, nullptr);
        ASSERT_EQ(a.status, 200) << i << ": " << a.err.toStdString();
        EXPECT_EQ(a.body.value("chunkFinCnt").toInt(), i + 1);
        EXPECT_EQ(fileRow(filePk).value("chunk_fin_cnt").toInt(), i + 1);
        // Still 1 when the first transaction was rolled back by the trigger: a rollback does not
        // reach the commit hook, and the repeat without the step commits once.
        EXPECT_EQ(commits, c.commits) << i;
        // Chunks 0 and 1 leave the step active, and chunk 2 completes it. A refused step leaves no
        // row at all.
        const QString expected = !c.stepRecorded ? QString()
                                 : i < 2         ? QStringLiteral("active:chunk_received")
                                                 : QStringLiteral("done:all_chunks_received");
        EXPECT_EQ(stepRow(), expected) << i;
    }
    // The file and the task become ready in the refused cases too, so a missing step record does
    // not hold back the transfer.
    EXPECT_EQ(states(filePk), QStringLiteral("RR"));
    EXPECT_EQ(fileRow(filePk).value("chunk_bitmap").toByteArray(), QByteArray(1, '\x07'));
}

// One commit is expected in all three cases; they differ in whether the step row exists and in how
// its insert is refused.
INSTANTIATE_TEST_SUITE_P(Step, TaskAckStepTest,
                         ::testing::Values(StepCase{"Recorded", "", true, 1},
                                           StepCase{"RefusedStatement", "RAISE(ABORT, 'no')", false, 1},
                                           StepCase{"RefusedTransaction", "RAISE(ROLLBACK, 'no')", false, 1}),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace task_ack_test
