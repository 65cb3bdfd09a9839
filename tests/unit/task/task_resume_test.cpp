// Upload resume: the nested request shape and its refusals, the task lookup limited to tasks created on this
// node, missing chunks from the bitmap of a whole-file upload, the reopen of a committed manifest whose chunk went
// missing (and its re-acknowledgement), and two stored files of the same name and size.
#include "task_ops_fixture.h"

#include "core/vyrn_common.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <functional>

namespace task_resume_test {

namespace {

// Gives the digest as lower-case hex. The case matters: the "upper-case hash" refusal below sends
// the same digest through toUpper() and gets 409, so stored values and request values both come
// from this helper.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Digest of a made-up text, not of any file's bytes. The whole-file tests put no chunks on disk,
// so the value only has to agree between the stored row and the request entry.
const QString kWholeSha = sha(QByteArrayLiteral("whole"));

// Each test adds file rows to one task, T-R, builds a request with entry() and body(), and sends
// it with call(), which hands back status, error code and body as an Answer. Whole-file rows take
// their missing chunks from the bitmap; the manifest test also needs chunk files on disk and uses
// store() for them.
class TaskResumeTest : public TaskOpsTest {
protected:
    // The base class is set up first because sendTask() needs what it prepares. The reservation
    // SR-1 is there to be read back once admission is switched on; the manifest test sets it to
    // NULL again.
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        taskPk = sendTask(QStringLiteral("T-R"), {{"status", "W"}, {"storage_reservation_id", "SR-1"}});
    }
    // Adds a 10-byte file cut into chunks of 4, which makes three chunks of 4, 4 and 2 bytes. Bit
    // i of the bitmap, counted from the lowest, says that chunk i has arrived. An entry has to
    // give the size 10 to match such a row.
    qint64 wholeFile(const QString& fileId, const QString& name, const QByteArray& bitmap, int chunkCnt = 3)
    {
        return addFile(taskPk, {{"file_id", fileId},
                                {"name", name},
                                {"size", 10},
                                {"chunk_size", 4},
                                {"chunk_cnt", chunkCnt},
                                {"chunk_bitmap", bitmap},
                                {"sha256_client", kWholeSha},
                                {"hash_scheme", "whole-sha256-v0"},
                                {"manifest_state", "legacy"}});
    }
    // The size is a QJsonValue so that a case can send a number or a decimal string. A null
    // QString() leaves the sha256 key out altogether, while an empty but non-null string would
    // still be sent.
    static QJsonObject entry(const QString& name, const QJsonValue& size, const QString& sha256 = kWholeSha)
    {
        QJsonObject e{{"name", name}, {"size", size}};
        if (!sha256.isNull())
            e.insert("sha256", sha256);
        return e;
    }
    // Builds the nested shape: the outer fileList is an object with the counts, and the inner one
    // is the array. With no fileCnt given, the default is a null value and the number of entries
    // is used. The total is not worked out here, so each caller passes the sum itself, right or
    // deliberately wrong.
    static QJsonObject body(const QJsonArray& entries, const QJsonValue& totalSize, const QJsonValue& fileCnt = {})
    {
        return {{"taskId", "T-R"},
                {"fileList",
                 QJsonObject{{"fileCnt", fileCnt.isNull() ? QJsonValue(entries.size()) : fileCnt},
                             {"totalSize", totalSize},
                             {"fileList", entries}}}};
    }
    // The parts must be those the service uses to look for a chunk: node-a, the tenant key, the
    // task id rather than the row id, then file and index. With one of them different, a stored
    // chunk would count as missing.
    QString chunkPath(const QString& fileId, int i) const
    {
        return taskChunkPath(cfg, QStringLiteral("node-a"), tenantKey(tenantId), QStringLiteral("T-R"), fileId, i);
    }
    // The directory is made first, because opening a file for writing does not create it. The
    // QFile closes when the helper returns, which flushes the bytes before the next service call
    // reads them. A failed ASSERT leaves only this helper, not the calling test.
    void store(const QString& fileId, int i, const QByteArray& bytes)
    {
        const QString path = chunkPath(fileId, i);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // Row id of the task, used for file rows and bound into setup SQL. Requests name the task by
    // its text id T-R instead.
    qint64 taskPk = 0;
};

TEST_F(TaskResumeTest, WholeFileEntriesListTheChunksTheBitmapLacks)
{
    // 0x05 is binary 101: chunks 0 and 2 are present and chunk 1 is missing.
    wholeFile(QStringLiteral("F1"), QStringLiteral("a.bin"), QByteArray(1, '\x05'));
    // A bitmap one byte short of twelve chunks: everything beyond it is missing.
    addFile(taskPk, {{"file_id", "F2"},
                     {"name", "b.bin"},
                     {"size", 45},
                     {"chunk_size", 4},
                     {"chunk_cnt", 12},
                     {"chunk_bitmap", QByteArray(1, '\xff')},
                     {"sha256_client", kWholeSha},
                     {"hash_scheme", "whole-sha256-v0"},
                     {"manifest_state", "legacy"}});
    // 0x07 sets all three bits. The file is still listed in the answer, with nothing missing.
    wholeFile(QStringLiteral("F3"), QStringLiteral("c.bin"), QByteArray(1, '\x07'));
    // Sizes may come as numbers or as decimal strings, mixed within one request; the total "65" is
    // 10 + 45 + 10.
    const Answer a = call(&VyrnTaskService::sendResume, alice,
                          body({entry("a.bin", 10), entry("b.bin", "45"), entry("c.bin", 10)}, "65"));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_FALSE(a.body.contains("storageReservationId"));
    const QJsonArray files = a.body.value("files").toArray();
    ASSERT_EQ(files.size(), 3);
    // The whole object is compared, so an extra key in a whole-file entry fails here too.
    EXPECT_EQ(files[0].toObject(), (QJsonObject{{"fileId", "F1"},
                                                {"name", "a.bin"},
                                                {"size", 10},
                                                {"chunkSize", 4},
                                                {"chunkCnt", 3},
                                                {"sha256", kWholeSha},
                                                {"hashScheme", "whole-sha256-v0"},
                                                {"manifestState", "legacy"},
                                                {"missingChunks", QJsonArray{1}}}));
    // The one bitmap byte covers chunks 0 to 7, so 8 to 11 of the twelve are reported, in
    // ascending order.
    EXPECT_EQ(files[1].toObject().value("missingChunks").toArray(), (QJsonArray{8, 9, 10, 11}));
    EXPECT_EQ(files[2].toObject().value("missingChunks").toArray(), QJsonArray());

    // The same task now gives its reservation id, which shows that the config switch decides, not
    // the task row. The request names one of the three stored files, so a resume may cover part of
    // a task.
    cfg.storage.admissionEnabled = true;
    const Answer on = call(&VyrnTaskService::sendResume, alice, body({entry("a.bin", 10)}, 10));
    EXPECT_EQ(on.body.value("storageReservationId").toString(), QStringLiteral("SR-1"));
}

// Name, size and hash are equal, so only the file id order can pair entries with rows. The
// different bitmaps then prove that the second entry really got the second row.
TEST_F(TaskResumeTest, EqualNameAndSizeEntriesTakeDistinctFilesInIdOrder)
{
    wholeFile(QStringLiteral("F1"), QStringLiteral("same.bin"), QByteArray(1, '\x07'));
    wholeFile(QStringLiteral("F2"), QStringLiteral("same.bin"), QByteArray(1, '\x01'));
    const Answer a = call(&VyrnTaskService::sendResume, alice,
                          body({entry("same.bin", 10), entry("same.bin", 10)}, 20));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QJsonArray files = a.body.value("files").toArray();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].toObject().value("fileId").toString(), QStringLiteral("F1"));
    EXPECT_EQ(files[1].toObject().value("fileId").toString(), QStringLiteral("F2"));
    EXPECT_EQ(files[1].toObject().value("missingChunks").toArray(), (QJsonArray{1, 2}));

    // A third entry finds no file left.
    const Answer third = call(&VyrnTaskService::sendResume, alice,
                              body({entry("same.bin", 10), entry("same.bin", 10), entry("same.bin", 10)}, 30));
    // The count 3 and the total 30 are both correct for this request, so the refusal comes from
    // the missing third file and not from the sums.
    EXPECT_EQ(third.status, 409);
    EXPECT_EQ(third.err, QStringLiteral("resume_file_mismatch"));
}

struct ResumeRefusal {
    const char* name;
    // Called inside the loop, not when the table is built. Lambdas that capture by reference use
    // `good`, which outlives the table.
    std::function<QJsonObject()> request;
    bool asBob;
    QString setupSql;  // run with the task pk bound
    int status;
    const char* code;
};

TEST_F(TaskResumeTest, RequestAndTaskRefusals)
{
    // One stored file with no chunk present, which `good` describes correctly. Each case then
    // departs from that request, from the caller or from the task's state.
    wholeFile(QStringLiteral("F1"), QStringLiteral("a.bin"), QByteArray(1, '\0'));
    const QJsonObject good = body({entry("a.bin", 10)}, 10);
    const std::vector<ResumeRefusal> cases = {
        {"counts at the top level", [] {
             return QJsonObject{{"taskId", "T-R"}, {"fileCnt", 1}, {"totalSize", 10},
                                {"fileList", QJsonObject{{"fileList", QJsonArray{entry("a.bin", 10)}}}}};
         }, false, {}, 400, "empty_file_list"},
        {"no task id", [&] { QJsonObject b = good; b.remove("taskId"); return b; }, false, {}, 400,
         "bad_send_resume_request"},
        {"count as text", [] { return body({entry("a.bin", 10)}, 10, "1"); }, false, {}, 400, "empty_file_list"},
        {"empty array", [] { return body({}, 0, 1); }, false, {}, 400, "empty_file_list"},
        {"count differs", [] { return body({entry("a.bin", 10)}, 10, 2); }, false, {}, 409,
         "resume_file_mismatch"},
        {"empty name", [] { return body({entry("", 10)}, 10); }, false, {}, 409, "resume_file_mismatch"},
        {"size zero", [] { return body({entry("a.bin", 0)}, 0); }, false, {}, 409, "resume_file_mismatch"},
        {"upper-case hash", [] { return body({entry("a.bin", 10, kWholeSha.toUpper())}, 10); }, false, {}, 409,
         "resume_file_mismatch"},
        {"sum differs", [] { return body({entry("a.bin", 10)}, 11); }, false, {}, 409, "resume_file_mismatch"},
        {"sum overflows", [] {
             // The first size is the largest signed 64-bit value, so adding the 10 of the second
             // entry no longer fits. The answer is the ordinary mismatch code.
             return body({entry("a.bin", "9223372036854775807"), entry("b.bin", 10)}, 10);
         }, false, {}, 409, "resume_file_mismatch"},
        {"no such file", [] { return body({entry("a.bin", 11)}, 11); }, false, {}, 409, "resume_file_mismatch"},
        {"whole file without hash", [] { return body({entry("a.bin", 10, QString())}, 10); }, false, {}, 409,
         "resume_content_sha256_required"},
        {"whole file other hash", [] { return body({entry("a.bin", 10, sha("other"))}, 10); }, false, {}, 409,
         "resume_file_mismatch"},
        {"task of another node", [&] { return good; }, false, "UPDATE task SET src_node='node-b' WHERE id=?", 404,
         "not_found"},
        {"not the creator", [&] { return good; }, true, {}, 403, "forbidden"},
        {"cancelled task", [&] { return good; }, false, "UPDATE task SET status='C' WHERE id=?", 409,
         "state_conflict"},
    };
    for (const ResumeRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A case's setup SQL stays in the database, so the task is put back before every round.
        // Without this, the move to node-b would make the cases after it answer 404 as well.
        ASSERT_EQ(exec("UPDATE task SET status='W', src_node='node-a' WHERE id=?", {taskPk}), QString());
        if (!c.setupSql.isEmpty()) {
            ASSERT_EQ(exec(c.setupSql, {taskPk}), QString());
        }
        const Answer a = call(&VyrnTaskService::sendResume, c.asBob ? bob : alice, c.request());
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.err, QString::fromLatin1(c.code));
        EXPECT_TRUE(a.body.isEmpty());
    }
    // A cancel mark on a task not (yet) cancelled does not stop the resume; an administrator may resume.
    ASSERT_EQ(exec("UPDATE task SET status='W', src_node='node-a', cancelled_at=7 WHERE id=?", {taskPk}), QString());
    // The caller is bob's user id with the admin role. The same user got 403 above as an ordinary
    // user, so the role alone makes the difference.
    const Answer admin = call(&VyrnTaskService::sendResume, caller(bobId, "bob", "admin"), good);
    EXPECT_EQ(admin.status, 200) << admin.err.toStdString();
}

TEST_F(TaskResumeTest, ACommittedManifestWithAMissingChunkReopensAndItsAcknowledgementMakesTheFileReadyAgain)
{
    const QByteArray content = QByteArrayLiteral("0123456789");
    const qint64 filePk = addFile(taskPk, {{"file_id", "F1"},
                                           {"name", "m.bin"},
                                           {"size", 10},
                                           {"chunk_size", 4},
                                           {"chunk_cnt", 3},
                                           {"chunk_bitmap", QByteArray(1, '\x07')},
                                           {"chunk_fin_cnt", 3},
                                           {"status", "R"},
                                           {"hash_scheme", "chunk-merkle-v1"},
                                           {"manifest_state", "building"}});
    // Admission is off: the task holds no reservation whose bytes the reopen would give back.
    ASSERT_EQ(exec("UPDATE task SET status='R', storage_reservation_id=NULL WHERE id=?", {taskPk}), QString());
    // No hash is sent: the code resume_content_sha256_required concerns whole-file rows, and this
    // file is checked by its chunk hashes.
    const QJsonObject request = body({entry("m.bin", 10, QString())}, 10);

    // Bitmap and counter already say that all chunks arrived, yet a manifest still in "building"
    // is refused.
    Answer a = call(&VyrnTaskService::sendResume, alice, request);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("resume_manifest_not_committed"));

    for (int i = 0; i < 3; ++i) {
        // mid() stops at the end of the content, so the parts are "0123", "4567" and "89", and the
        // last length is 2.
        const QByteArray part = content.mid(i * 4, 4);
        ASSERT_EQ(exec("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, "
                       "verified_sha256, verified_at, created_at, updated_at) VALUES(?,?,?,?,?,1,1,1)",
                       {filePk, i, part.size(), sha(part), sha(part)}),
                  QString());
        // Chunk 1 gets its verified hash row but no file on disk, which is the loss the resume has
        // to notice.
        if (i != 1)
            store(QStringLiteral("F1"), i, part);
    }
    ASSERT_EQ(exec("UPDATE task_file SET manifest_state='committed', manifest_leaf_count=3 WHERE id=?", {filePk}),
              QString());
    a = call(&VyrnTaskService::sendResume, alice, request);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QJsonObject file = a.body.value("files").toArray().at(0).toObject();
    EXPECT_EQ(file.value("fileId").toString(), QStringLiteral("F1"));
    EXPECT_EQ(file.value("name").toString(), QStringLiteral("m.bin"));
    EXPECT_EQ(file.value("hashScheme").toString(), QStringLiteral("chunk-merkle-v1"));
    EXPECT_EQ(file.value("manifestState").toString(), QStringLiteral("committed"));
    // The row still said 3 finished chunks; the answer counts the two found on disk.
    EXPECT_EQ(file.value("chunkFinCnt").toInt(), 2);
    EXPECT_EQ(file.value("missingChunks").toArray(), QJsonArray{1});
    EXPECT_EQ(file.value("expectedChunks").toArray().at(0).toObject().value("chunkSha256").toString(),
              sha(content.mid(4, 4)));
    // File status and task status joined in one string: both were R before the call and are back
    // at W.
    EXPECT_EQ(value("SELECT f.status || t.status FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                    {filePk})
                  .toString(),
              QStringLiteral("WW"));

    store(QStringLiteral("F1"), 1, content.mid(4, 4));
    const Answer ack = call(&VyrnTaskService::sendAck, alice,
                            {{"taskId", "T-R"},
                             {"fileId", "F1"},
                             {"chunkIdx", 1},
                             {"chunkLength", 4},
                             {"chunkSha256", sha(content.mid(4, 4))}});
    ASSERT_EQ(ack.status, 200) << ack.err.toStdString();
    // One acknowledgement is enough, since chunks 0 and 2 never left the disk; file and task are
    // ready together.
    EXPECT_EQ(value("SELECT f.status || t.status FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                    {filePk})
                  .toString(),
              QStringLiteral("RR"));
}

}  // namespace

}  // namespace task_resume_test
