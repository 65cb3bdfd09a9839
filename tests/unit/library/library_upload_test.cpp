// Library upload sessions on a project-schema database: creation with its rows, reservations, display numbers,
// refusals and clean-up, then acknowledgement, resume and cancellation of the session it made.
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_upload.h"
#include "library_fixture.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace library_test;

namespace
{

// toHex writes lower-case digits, and that matters here: the service refuses an upper-case digest
// with bad_file_sha256, as the refusal table shows. The result is 64 characters long.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A well-formed digest to declare at creation. It belongs to the six bytes "report" and not to the
// content of a session, which works because no test here runs an upload to the point where the
// whole file is hashed; the declared sizes (10, 2097153 and so on) need not fit it either.
const QString kHash = sha256Hex("report");

// The two ids are what the service hands to a client; the three keys are the row ids behind them,
// so a test can read or change the rows directly. It must stay an aggregate with the ids first,
// because ResumeRefusals builds Session{taskId, "FL0"} and leaves the keys at 0.
struct Session {
    QString taskId;
    QString fileId;
    qint64 libraryPk = 0;
    qint64 taskPk = 0;
    qint64 filePk = 0;
};

// Base of all tests below. Requests go through call() into the service, and the results are then
// checked with SQL on the same database and by looking at the directories under config.dataRoot.
class LibraryUploadTest : public LibraryDbTest
{
  protected:
    // The base must run first, since the chunk size is set on top of the configuration it
    // prepares. With 1048576 bytes a chunk, 2097152 bytes make exactly two chunks and 2097153
    // bytes make three, which many tests below count on.
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        config.transfer.chunkSize = 1048576;
    }
    // The three hooks are set through free or static functions and not on the fixture, so they
    // would outlive it. Some of them capture this or locals of a test, so they are emptied here,
    // before the base takes its state down; otherwise the next test could run a lambda whose
    // captures are gone.
    void TearDown() override
    {
        setLibraryUploadBeforeDirsHookForTesting({});
        setLibraryUploadCommitHookForTesting({});
        VyrnStorageControlService::setReserveHookForTesting({});
        LibraryDbTest::TearDown();
    }

    // Runs one service operation through a member pointer, so creation, acknowledgement, resume
    // and cancellation share one path. The service is built anew for each call from the current
    // config, which lets a test change a limit or a switch between two calls.
    Reply call(QJsonObject (VyrnFileStoreService::*op)(const AuthUser&, const QJsonObject&, QString*, int*),
               const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        // Starts at 0, which is no HTTP status, so an operation that does not set the status is
        // told apart from one that answers 200.
        r.status = 0;
        VyrnFileStoreService service(config, db());
        r.data = (service.*op)(who, body, &r.err, &r.status);
        return r;
    }
    // A null caller means the tenant's administrator. Other callers are passed by address and have
    // to live until the call returns.
    Reply create(const QJsonObject& body, const AuthUser* who = nullptr)
    {
        return call(&VyrnFileStoreService::fileAdd, who ? *who : admin(), body);
    }

    // A created session (fails the test when creation is refused).
    Session open(const QJsonObject& body, const AuthUser& who)
    {
        const Reply r = create(body, &who);
        // This is EXPECT and not ASSERT because the ASSERT macros return without a value and so
        // need a void function. After a refusal the code runs on with empty ids and keys of 0, so
        // later failures in the same test may just follow from this one.
        EXPECT_EQ(r.err, QString()) << r.err.toStdString();
        Session s;
        s.taskId = r.data.value(QStringLiteral("taskId")).toString();
        s.fileId = r.data.value(QStringLiteral("fileId")).toString();
        s.libraryPk = sql(QStringLiteral("SELECT id FROM file_library WHERE file_id=?"), {s.fileId}).toLongLong();
        s.taskPk = sql(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {s.taskId}).toLongLong();
        // The task key must be read before this line, as the file row is found through its task
        // and not through the public file id.
        s.filePk = sql(QStringLiteral("SELECT id FROM task_file WHERE task_pk=?"), {s.taskPk}).toLongLong();
        return s;
    }
    // Sends no hashScheme, which the service takes as whole-sha256-v0; that scheme needs the
    // sha256. The size travels as a JSON number, and a double holds whole numbers exactly up to
    // 2^53, far above the sizes used here.
    Session wholeSession(qint64 size, const AuthUser& who)
    {
        return open(QJsonObject{{"name", "report.bin"}, {"size", double(size)}, {"sha256", kHash}}, who);
    }
    // Sends no sha256 on purpose: with chunk-merkle-v1 the mere presence of that key is refused as
    // hash_scheme_fields_conflict.
    Session merkleSession(qint64 size, const AuthUser& who)
    {
        return open(QJsonObject{{"name", "report.bin"}, {"size", double(size)}, {"hashScheme", "chunk-merkle-v1"}},
                    who);
    }

    // Builds the path with taskChunkPath from the configured node, the tenant and both ids, so a
    // chunk written by a test lies in the session's own chunk directory.
    QString chunkPath(const Session& s, int index) const
    {
        return taskChunkPath(config, config.nodeId, tenantKey(tenant), s.taskId, s.fileId, index);
    }
    // Puts the bytes where the upload server would have left them, so an acknowledgement can find
    // them. The chunk directory must exist already, because QFile does not create directories;
    // creating the session makes it. The file is closed when f goes out of scope, so the bytes are
    // written out before the caller goes on.
    void writeChunk(const Session& s, int index, const QByteArray& bytes)
    {
        QFile f(chunkPath(s, index));
        // On failure this leaves the helper but not the test that called it, so the test goes on
        // without the chunk.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.fileName().toStdString();
        f.write(bytes);
    }

    qint64 count(const QString& text, const QVariantList& values = {})
    {
        return seed.count(text, values);
    }
    // Rows every creation writes: nothing of them may stay after a refusal.
    qint64 sessionRows()
    {
        // Adds the counts of four tables into one number. It is a total and not a difference, so
        // comparing it with 0 makes sense just in tests where no earlier session was committed.
        return count(QStringLiteral("SELECT (SELECT COUNT(*) FROM file_library) + (SELECT COUNT(*) FROM task) + "
                                    "(SELECT COUNT(*) FROM task_file) + (SELECT COUNT(*) FROM content_reference)"));
    }
    // Released reservations stay in the table with another state, so a refused creation may leave
    // a row behind. What must be gone is the active one, which would go on using up the account's
    // quota.
    qint64 activeAccountReservations()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE state='active'"));
    }
    // An empty counter table reads as 1, the same as a counter whose next number is 1. A test can
    // therefore compare with 1 to show that no number was used up, whether the row was never
    // written or was rolled back.
    qint64 displaySeq()
    {
        return sql(QStringLiteral("SELECT COALESCE(MAX(next_seq),1) FROM task_display_seq")).toLongLong();
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Creation

TEST_F(LibraryUploadTest, CreationWritesTheSessionAndAnswersItsUploadKeys)
{
    // The size is two full chunks and one byte, so three chunks are expected, numbered 0 to 2. The
    // blanks around the name must be trimmed before it is stored and answered.
    const Reply r = create(QJsonObject{{"name", " report.bin "}, {"size", 2097153}, {"sha256", kHash}});
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    const QJsonObject& d = r.data;
    const QString fileId = d.value("fileId").toString();
    const QString taskId = d.value("taskId").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^FL[0-9]{13}[0-9a-f]{1,16}$")).match(fileId).hasMatch())
        << fileId.toStdString();
    // 26 characters from the digits and capitals without I, L, O and U.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{26}$")).match(taskId).hasMatch());
    EXPECT_EQ(d.value("status").toString(), "uploading");
    EXPECT_EQ(d.value("name").toString(), "report.bin");
    EXPECT_EQ(d.value("storageBackend").toString(), "local");
    EXPECT_EQ(d.value("uploadKind").toString(), "chunked");
    EXPECT_EQ(d.value("uploadBasePath").toString(), "/upload");
    EXPECT_EQ(d.value("uploadAckPath").toString(),
              "/api/v2/file-access/library-upload-sessions/acknowledge-library-upload");
    EXPECT_EQ(d.value("chunkSize").toDouble(), 1048576);
    EXPECT_EQ(d.value("chunkCnt").toDouble(), 3);
    EXPECT_EQ(d.value("chunkFinCnt").toDouble(), 0);
    // toString() gives an empty string for a missing key or another type too, so the next check
    // would pass without a bitmap in the answer. The type check is what proves the key is there.
    ASSERT_TRUE(d.value("chunkBitmap").isString());
    EXPECT_EQ(d.value("chunkBitmap").toString(), "");
    EXPECT_EQ(d.value("hashScheme").toString(), "whole-sha256-v0");
    EXPECT_EQ(d.value("manifestState").toString(), "legacy");
    EXPECT_EQ(compact(d.value("missingChunks")), "[0,1,2]");
    EXPECT_TRUE(d.value("uploadResumable").toBool());
    const QJsonObject account = d.value("accountStorageReservation").toObject();
    EXPECT_FALSE(account.value("reservationId").toString().isEmpty());
    EXPECT_EQ(account.value("requestedBytes").toDouble(), 2097153);
    // Only the type is checked: the answer has to say whether the reservation was reused, and this
    // test does not fix which.
    EXPECT_TRUE(account.value("reused").isBool());
    // This fixture leaves storage admission as the base configures it, and just the account quota
    // is reserved. LibraryUploadAdmissionTest turns admission on and expects this key. The task
    // row agrees: its storage_reservation_id is NULL.
    EXPECT_FALSE(d.contains("storageReservation"));

    // The library row.
    QSqlQuery f(db());
    // The request had no mimeType, and the column must then be NULL and not an empty string, hence
    // the IS NULL in the select list.
    ASSERT_TRUE(f.exec(QStringLiteral("SELECT storage_key, mime_type IS NULL, content_object_id, sha256, size, "
                                      "owner_user_id, corp_id FROM file_library")));
    ASSERT_TRUE(f.next());
    EXPECT_EQ(f.value(0).toString(),
              QStringLiteral("task/node-a/tenant-%1/%2/%3/final").arg(tenant).arg(taskId, fileId));
    EXPECT_EQ(f.value(1).toInt(), 1);
    EXPECT_EQ(f.value(3).toString(), kHash);
    EXPECT_EQ(f.value(4).toLongLong(), 2097153);
    EXPECT_EQ(f.value(5).toLongLong(), adminId);
    EXPECT_EQ(f.value(6).toString(), "1001");
    // Kept as a QVariant so that it can be compared with the content object of the task file
    // further down, and so that NULL stays distinct from 0.
    const QVariant libraryObject = f.value(2);

    // The hidden task.
    QSqlQuery t(db());
    // The checks below go by column position. Columns 9 to 12 are the four day values, 14 to 16
    // the three nodes and 21 the task's key, so a column added in the middle shifts the indexes
    // and both loops.
    ASSERT_TRUE(t.exec(QStringLiteral(
        "SELECT dst_type, dst_address, subject, stage, status, approval_status, display_no, storage_reservation_id "
        "IS NULL, account_quota_reservation_id, incomplete_upload_days, pending_approval_file_days, "
        "completed_file_days, cross_node_capacity_wait_days, retention_snapshot_at, local_node, src_node, dst_node, "
        "src_user, dst_user, file_cnt, total_size, id FROM task")));
    ASSERT_TRUE(t.next());
    EXPECT_EQ(t.value(0).toString(), "library");
    EXPECT_EQ(t.value(1).toString(), "library:" + fileId);
    EXPECT_EQ(t.value(2).toString(), "file-library:report.bin");
    EXPECT_EQ(t.value(3).toString(), "U");
    EXPECT_EQ(t.value(4).toString(), "W");
    EXPECT_EQ(t.value(5).toString(), "approved");
    EXPECT_EQ(t.value(6).toString(), "000001");
    EXPECT_EQ(t.value(7).toInt(), 1);
    EXPECT_EQ(t.value(8).toString(), account.value("reservationId").toString());
    QSqlQuery p(db());
    // The expected days are read from the tenant's policy and not written as constants. The four
    // columns stand in the same order as columns 9 to 12 of the task query, since the loop pairs
    // them by position: p.value(0) with t.value(9), up to p.value(3) with t.value(12).
    ASSERT_TRUE(p.exec(QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                      "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=%1")
                           .arg(tenant)));
    ASSERT_TRUE(p.next());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(t.value(9 + i).toLongLong(), p.value(i).toLongLong()) << "policy day value " << i;
    EXPECT_GT(t.value(13).toLongLong(), 0);
    // A library upload does not travel between nodes, so local, source and destination node are
    // the same, just as sender and receiver are the same user.
    for (int i = 14; i < 17; ++i)
        EXPECT_EQ(t.value(i).toString(), "node-a");
    EXPECT_EQ(t.value(17).toString(), "admin");
    EXPECT_EQ(t.value(18).toString(), "admin");
    EXPECT_EQ(t.value(19).toInt(), 1);
    EXPECT_EQ(t.value(20).toLongLong(), 2097153);
    const qint64 taskPk = t.value(21).toLongLong();

    // The task file, its content and the library's reference.
    QSqlQuery tf(db());
    ASSERT_TRUE(tf.exec(QStringLiteral("SELECT hex(chunk_bitmap), sha256_client, chunk_size, chunk_cnt, "
                                       "chunk_fin_cnt, hash_scheme, manifest_state, stage, status, content_object_id, "
                                       "file_id, name FROM task_file WHERE task_pk=%1")
                            .arg(taskPk)));
    ASSERT_TRUE(tf.next());
    // The stored bitmap is allocated in full at creation: three chunks need (3 + 7) / 8 = 1 byte,
    // with no bit set yet. The answer to the client shows the same state as an empty string.
    EXPECT_EQ(tf.value(0).toString(), "00");
    EXPECT_EQ(tf.value(1).toString(), kHash);
    EXPECT_EQ(tf.value(3).toInt(), 3);
    EXPECT_EQ(tf.value(4).toInt(), 0);
    EXPECT_EQ(tf.value(7).toString(), "U");
    EXPECT_EQ(tf.value(8).toString(), "W");
    EXPECT_EQ(tf.value(10).toString(), fileId);
    EXPECT_EQ(tf.value(11).toString(), "report.bin");
    EXPECT_EQ(libraryObject, tf.value(9));
    // The reservation must point to this task as well as being active; the task in turn holds the
    // reservation's id, so the link can be followed from both sides.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                   "state='active' AND task_pk=?"),
                    {account.value("reservationId").toString(), taskPk}),
              1);
    // Needed besides the comparison above, because two NULL columns could compare equal there and
    // hide a session without a content object.
    ASSERT_FALSE(libraryObject.isNull());
    {
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND "
                                       "reference_type='library' AND reference_key=? AND owner_user_id=? AND "
                                       "active=1 AND expires_at IS NULL"),
                        {libraryObject, fileId, adminId}),
                  1);
    }

    // The chunk directory exists and is empty.
    const QDir chunks(config.dataRoot +
                      QStringLiteral("/task/node-a/tenant-%1/%2/%3/chunk").arg(tenant).arg(taskId, fileId));
    // A fatal check, as isEmpty() also returns true for a directory that does not exist.
    ASSERT_TRUE(chunks.exists());
    EXPECT_TRUE(chunks.isEmpty());
}

TEST_F(LibraryUploadTest, LibraryUploadsAndSendTasksDrawOneDisplayCounter)
{
    // The two sessions belong to different users of one tenant, which shows that the counter is
    // not kept per user.
    const Session a = wholeSession(10, admin());
    const Session b = wholeSession(10, bob());
    EXPECT_EQ(sql(QStringLiteral("SELECT display_no FROM task WHERE id=?"), {a.taskPk}).toString(), "000001");
    EXPECT_EQ(sql(QStringLiteral("SELECT display_no FROM task WHERE id=?"), {b.taskPk}).toString(), "000002");

    // A creation that fails inside its transaction gives its number back.
    sql(QStringLiteral("CREATE TRIGGER fail_task_file BEFORE INSERT ON task_file BEGIN SELECT RAISE(ABORT,'x'); END"));
    // The trigger fires on the file row, which refers to the task row that already carries its
    // display number. Number 3 has thus been drawn when the insert fails, and the rollback has to
    // return it.
    EXPECT_EQ(create(QJsonObject{{"name", "c"}, {"size", 1}, {"sha256", kHash}}).status, 500);
    sql(QStringLiteral("DROP TRIGGER fail_task_file"));

    // The send side's counter is the same row.
    ASSERT_TRUE(db().transaction());
    QString err;
    // Sessions a and b took 1 and 2, and the failed creation drew 3 and gave it back. Getting 3
    // here proves both that the rollback undid the draw and that the send side reads the counter
    // the library uses; a gap would give 4.
    EXPECT_EQ(nextTaskDisplayNumber(db(), config.nodeId, tenant, &err), 3) << err.toStdString();
    ASSERT_TRUE(db().commit());
    // An empty node is refused. 0 works as the failure value because numbers start at 1.
    EXPECT_EQ(nextTaskDisplayNumber(db(), QString(), tenant, &err), 0);
    EXPECT_EQ(err, "bad_display_scope");
}

TEST_F(LibraryUploadTest, RefusalsComeInOrderAndLeaveNothing)
{
    // Lowers the limit so that the 2097153-byte row, which needs three chunks, is one over it. No
    // huge size is needed to reach the limit.
    config.transfer.maxChunkCount = 2;
    const QString upper = kHash.toUpper();
    // Some rows carry more than one fault to pin the order of the checks: inline content without a
    // name answers bad_file_name, a negative size with an unknown scheme answers
    // bad_file_metadata, and inline content without size and hash answers the data-plane code. For
    // the merkle scheme an empty or null sha256 still conflicts, so presence counts and not the
    // value.
    struct Case {
        const char* label;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"empty name", {{"name", ""}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"blank name", {{"name", "  "}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"slash", {{"name", "a/b"}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"backslash", {{"name", "a\\b"}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"carriage return", {{"name", "a\rb"}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"line feed", {{"name", "a\nb"}, {"size", 1}, {"sha256", kHash}}, "bad_file_name", 400},
        {"content before name", {{"contentB64", "AA=="}, {"size", 1}}, "bad_file_name", 400},
        {"inline content",
         {{"name", "a"}, {"size", 1}, {"contentB64", "AA=="}},
         "file_content_must_use_data_plane",
         400},
        {"inline content alias", {{"name", "a"}, {"contentBase64", ""}}, "file_content_must_use_data_plane", 400},
        {"size text", {{"name", "a"}, {"size", "abc"}, {"sha256", kHash}}, "bad_file_metadata", 400},
        {"size zero", {{"name", "a"}, {"size", 0}, {"sha256", kHash}}, "bad_file_metadata", 400},
        {"size negative", {{"name", "a"}, {"size", -1}, {"hashScheme", "sha1"}}, "bad_file_metadata", 400},
        {"scheme",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "sha1"}, {"sha256", kHash}},
         "hash_scheme_unsupported",
         400},
        {"scheme case",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "Whole-sha256-v0"}},
         "hash_scheme_unsupported",
         400},
        {"merkle with empty sha256",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "chunk-merkle-v1"}, {"sha256", ""}},
         "hash_scheme_fields_conflict",
         400},
        {"merkle with null sha256",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "chunk-merkle-v1"}, {"sha256", QJsonValue()}},
         "hash_scheme_fields_conflict",
         400},
        {"whole with merkle root",
         {{"name", "a"}, {"size", 1}, {"sha256", kHash}, {"merkleRoot", kHash}},
         "hash_scheme_fields_conflict",
         400},
        {"whole with expected hash",
         {{"name", "a"}, {"size", 1}, {"sha256", kHash}, {"expectedContentSha256", kHash}},
         "hash_scheme_fields_conflict",
         400},
        {"merkle with chunk hash",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "chunk-merkle-v1"}, {"chunkSha256", kHash}},
         "hash_scheme_fields_conflict",
         400},
        {"whole without hash", {{"name", "a"}, {"size", 1}}, "bad_file_sha256", 400},
        {"upper-case hash", {{"name", "a"}, {"size", 1}, {"sha256", upper}}, "bad_file_sha256", 400},
        {"short merkle hash",
         {{"name", "a"}, {"size", 1}, {"hashScheme", "chunk-merkle-v1"}, {"expectedContentSha256", "abc"}},
         "bad_file_sha256",
         400},
        {"three chunks over a limit of two",
         {{"name", "a"}, {"size", 2097153}, {"sha256", kHash}},
         "bad_chunk_count",
         400},
        {"huge size", {{"name", "a"}, {"size", 9.2e18}, {"sha256", kHash}}, "bad_chunk_count", 400},
    };
    // All rows run on one database, which works because none of them may leave anything. The last
    // row, 9.2e18 bytes, would need about 8.8e12 chunks; that does not fit in 32 bits, so the
    // count has to be compared with the limit before it is narrowed.
    for (const Case& c : cases) {
        const Reply r = create(c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code)) << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_TRUE(r.data.isEmpty()) << c.label;
    }
    EXPECT_EQ(sessionRows(), 0);
    // Counts rows in all states and not just active ones. Zero means these refusals come before
    // the account quota is touched at all, not that a reservation was made and released.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")), 0);
    EXPECT_EQ(displaySeq(), 1);
    // Not even the top directory of the task tree may exist, so no refusal got as far as making
    // directories.
    EXPECT_FALSE(QFileInfo::exists(config.dataRoot + QStringLiteral("/task")));
}

TEST_F(LibraryUploadTest, SizeReaderAndChunkCountEdges)
{
    // The size may come as text ("1024") or as a fraction, which is rounded (10.6 becomes 11). The
    // last two rows sit on the chunk border: 1048576 bytes fill one chunk, and one byte more needs
    // a second.
    struct Case {
        QJsonValue size;
        qint64 storedSize;
        int chunks;
    } cases[] = {
        {"1024", 1024, 1},
        {10.6, 11, 1},
        {1048576, 1048576, 1},
        {1048577, 1048577, 2},
    };
    for (const Case& c : cases) {
        const Session s = open(QJsonObject{{"name", "a"}, {"size", c.size}, {"sha256", kHash}}, admin());
        EXPECT_EQ(sql(QStringLiteral("SELECT size FROM file_library WHERE id=?"), {s.libraryPk}).toLongLong(),
                  c.storedSize);
        EXPECT_EQ(sql(QStringLiteral("SELECT chunk_cnt FROM task_file WHERE id=?"), {s.filePk}).toInt(), c.chunks);
        // One bit per chunk, rounded up to whole bytes. For one chunk this is (1 + 7) / 8 = 1 and
        // for two (2 + 7) / 8 = 1, so one byte in these cases.
        EXPECT_EQ(sql(QStringLiteral("SELECT length(chunk_bitmap) FROM task_file WHERE id=?"), {s.filePk}).toInt(),
                  (c.chunks + 7) / 8);
    }
}

TEST_F(LibraryUploadTest, MerkleSessionWithoutExpectedHashKeepsBothHashesEmpty)
{
    const Reply r = create(
        QJsonObject{{"name", "m.bin"}, {"size", 5}, {"hashScheme", "chunk-merkle-v1"}, {"mimeType", " text/plain "}});
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    // A merkle session starts as "building", unlike the "legacy" of a whole-file session, and
    // ResumeRefusals shows that it cannot be resumed in that state.
    EXPECT_EQ(r.data.value("manifestState").toString(), "building");
    EXPECT_EQ(r.data.value("mimeType").toString(), "text/plain");
    // The hash is unknown at this point and has to be NULL in the library row and in the task
    // file. An empty string would look like a declared value.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_library WHERE sha256 IS NULL")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE sha256_client IS NULL AND "
                                   "hash_scheme='chunk-merkle-v1' AND manifest_state='building'")),
              1);
}

TEST_F(LibraryUploadTest, PolicyAndQuotaRefusals)
{
    // Written as an upsert, so it works whether or not the user already has a policy row. The
    // limit of 10 bytes against a request of 11 is the smallest possible excess.
    sql(QStringLiteral("INSERT INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, created_at, "
                       "updated_at) VALUES('1001', ?, ?, 10, 1, 1) "
                       "ON CONFLICT(tenant_id, user_id) DO UPDATE SET limit_bytes=10"),
        {tenant, bobId});
    const AuthUser user = bob();
    const Reply over = create(QJsonObject{{"name", "a"}, {"size", 11}, {"sha256", kHash}}, &user);
    EXPECT_EQ(over.err, "account_quota_exceeded");
    EXPECT_EQ(over.status, 507);

    // A tenant without a policy row answers 500 and not 507: this is a fault in the server's data,
    // not a full quota. The administrator makes this request, so the limit set for the other user
    // plays no part.
    sql(QStringLiteral("DELETE FROM tenant_storage_policy WHERE tenant_id=?"), {tenant});
    const Reply missing = create(QJsonObject{{"name", "a"}, {"size", 1}, {"sha256", kHash}});
    EXPECT_EQ(missing.err, "storage_policy_missing");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(sessionRows(), 0);
    EXPECT_EQ(activeAccountReservations(), 0);
}

// A storage reservation row the test owns, so its release is visible.
class LibraryUploadAdmissionTest : public LibraryUploadTest
{
  protected:
    void SetUp() override
    {
        LibraryUploadTest::SetUp();
        config.storage.admissionEnabled = true;
        // Stands in for the real reservation. The lambda reads refuse and issued through this when
        // it is called, so a test can set refuse after SetUp has run. The inherited TearDown
        // removes the hook before the fixture goes away.
        VyrnStorageControlService::setReserveHookForTesting(
            [this](qint64 tenantId, const QString& corpId, const QString& op, const QString& ownerType,
                   const QString& ownerKey, const QString& key, const StorageRequirements&, qint64) {
                StorageReservationResult result;
                if (refuse) {
                    result.error = makeStorageError(QStringLiteral("storage_tenant_quota_exceeded"),
                                                    QStringLiteral("data"), 100, 0, false, 0);
                    return result;
                }
                // Ids run SR-1, SR-2 and so on, one for each granted call, so SR-<issued> is the
                // reservation of the latest creation.
                result.reservationId = QStringLiteral("SR-%1").arg(++issued);
                result.grantedBytes = 5;
                // The service later releases by id, so a real row is needed for that change to be
                // seen. The far expiry time keeps the row from looking expired, and the granted 5
                // bytes match the size used by the tests of this class.
                seed.exec(QStringLiteral("INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, "
                                         "operation_type, owner_type, owner_key, idempotency_key, volume_key, "
                                         "volume_role, granted_bytes, reserved_bytes, state, created_at, updated_at, "
                                         "expires_at) VALUES(?,?,?,?,?,?,?,'v','data',5,5,'active',1,1,9999999999)"),
                          {result.reservationId, corpId, tenantId, op, ownerType, ownerKey, key});
                return result;
            });
    }
    // Joins state and release reason in one text, so one comparison checks both. In SQL, joining
    // with NULL gives NULL, hence the COALESCE; a reservation still held reads "active:" with
    // nothing after the colon.
    QString storageState(const QString& id)
    {
        return sql(QStringLiteral("SELECT state || ':' || COALESCE(release_reason,'') FROM storage_reservation "
                                  "WHERE reservation_id=?"),
                   {id})
            .toString();
    }
    // Looks at the newest row alone, since a test that creates several sessions in a row leaves
    // older released rows behind.
    QString accountState()
    {
        return sql(QStringLiteral("SELECT state || ':' || COALESCE(release_reason,'') FROM "
                                  "account_storage_reservation ORDER BY id DESC LIMIT 1"))
            .toString();
    }
    bool refuse = false;
    int issued = 0;
};

TEST_F(LibraryUploadAdmissionTest, CommittedSessionKeepsBothReservations)
{
    // A successful creation must not run the release that the failure tests below look for. The
    // same id has to appear in the answer, in the task row and in the reservation table, and both
    // reservations must still be active afterwards.
    const Reply r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("storageReservation").toObject().value("reservationId").toString(), "SR-1");
    EXPECT_EQ(sql(QStringLiteral("SELECT storage_reservation_id FROM task")).toString(), "SR-1");
    EXPECT_EQ(storageState("SR-1"), "active:");
    EXPECT_EQ(accountState(), "active:");
}

// The reservations commit without waiting for the disk (the session's own commit makes them durable with it); the
// connection waits for the disk again from the session's transaction on, whether the creation commits or is refused.
TEST_F(LibraryUploadAdmissionTest, OnlyTheReservationsSkipTheDiskWaitAndTheSettingComesBack)
{
    // In SQLite, 2 is FULL and 1 is NORMAL. The setting belongs to a connection and not to the
    // database file, so it has to be read on the connection that the service works with.
    const auto synchronous = [this] { return sql(QStringLiteral("PRAGMA synchronous")).toInt(); };
    ASSERT_EQ(synchronous(), 2);
    // -1 is no valid value of the setting, so the check further down also fails when the hook was
    // not called.
    int seenDuringReservation = -1;
    // Replaces the fixture's hook to look at the setting while the reservation is being made, and
    // refuses at once. One call thus covers both the lowered value during the reservation and its
    // return on the refusal path.
    VyrnStorageControlService::setReserveHookForTesting([&](qint64, const QString&, const QString&, const QString&,
                                                            const QString&, const QString&, const StorageRequirements&,
                                                            qint64) {
        seenDuringReservation = synchronous();
        StorageReservationResult result;
        result.error =
            makeStorageError(QStringLiteral("storage_tenant_quota_exceeded"), QStringLiteral("data"), 100, 0, false, 0);
        return result;
    });
    EXPECT_EQ(create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}}).status, 507);
    EXPECT_EQ(seenDuringReservation, 1);
    EXPECT_EQ(synchronous(), 2) << "a refused creation left the connection without disk waits";

    // The hook above captures a local of this test and refuses each call, so it is removed; with
    // admission off as well, the second creation goes on to the session's commit.
    VyrnStorageControlService::setReserveHookForTesting({});
    config.storage.admissionEnabled = false;
    int seenAtCommit = -1;
    // The hook takes the place of the commit, so it has to commit itself and pass the database's
    // message back. It reads the setting before committing, since that value decides whether this
    // commit waits for the disk.
    setLibraryUploadCommitHookForTesting([&](QSqlDatabase& db, QString* dbError) {
        seenAtCommit = synchronous();
        const bool ok = db.commit();
        if (!ok)
            *dbError = db.lastError().text();
        return ok;
    });
    EXPECT_EQ(create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}}).err, QString());
    EXPECT_EQ(seenAtCommit, 2) << "the session's commit must wait for the disk";
    EXPECT_EQ(synchronous(), 2);
}

TEST_F(LibraryUploadAdmissionTest, StorageRefusalAnswers507AndReleasesTheAccountReservation)
{
    refuse = true;
    const Reply r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    EXPECT_EQ(r.err, "storage_tenant_quota_exceeded");
    EXPECT_EQ(r.status, 507);
    // The row exists and is released, so the account quota was reserved before storage was asked.
    // A refusal in the second step therefore has to undo the first.
    EXPECT_EQ(accountState(), "released:operation_aborted");
    EXPECT_EQ(sessionRows(), 0);
}

TEST_F(LibraryUploadAdmissionTest, FailuresInsideTheTransactionReleaseBothReservations)
{
    // Each trigger makes one write of the creation fail. The code ends in a colon with the
    // database's text behind it, so just the prefix is compared.
    struct Case {
        const char* trigger;
        const char* codePrefix;
    } cases[] = {
        {"BEFORE INSERT ON file_library", "file_library_insert_failed:"},
        {"BEFORE UPDATE ON task_display_seq", "display_seq_update_failed:"},
        {"BEFORE INSERT ON task", "file_library_task_insert_failed:"},
        {"BEFORE INSERT ON task_file", "file_library_task_file_insert_failed:"},
        {"BEFORE UPDATE OF content_object_id ON file_library", "file_library_content_bind_failed:"},
    };
    for (const Case& c : cases) {
        // RAISE(ABORT) undoes the failing statement but leaves the transaction open. The earlier
        // writes go away only if the service rolls back, and that is what the row and counter
        // checks below show.
        sql(QStringLiteral("CREATE TRIGGER inject %1 BEGIN SELECT RAISE(ABORT,'injected'); END").arg(c.trigger));
        const Reply r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
        // Dropped straight after the call, because the next case creates a trigger with the same
        // name.
        sql(QStringLiteral("DROP TRIGGER inject"));
        EXPECT_TRUE(r.err.startsWith(QLatin1String(c.codePrefix))) << c.trigger << ": " << r.err.toStdString();
        EXPECT_EQ(r.status, 500) << c.trigger;
        // The hook runs once per case, so issued names this case's reservation, SR-1 to SR-5. The
        // two kinds carry different release reasons: library_upload_not_committed for storage and
        // operation_aborted for the account.
        EXPECT_EQ(storageState(QStringLiteral("SR-%1").arg(issued)), "released:library_upload_not_committed")
            << c.trigger;
        EXPECT_EQ(accountState(), "released:operation_aborted") << c.trigger;
        EXPECT_EQ(sessionRows(), 0) << c.trigger;
        // The counter is back at 1 even in the cases that fail after a number was drawn, so failed
        // uploads leave no gaps.
        EXPECT_EQ(displaySeq(), 1) << c.trigger;
    }
}

TEST_F(LibraryUploadAdmissionTest, ExceptionInsideTheTransactionRollsBackAndReleasesBoth)
{
    setLibraryUploadCommitHookForTesting([](QSqlDatabase&, QString*) -> bool { throw std::runtime_error("boom"); });
    // The exception has to reach the caller and must not be turned into an error code, but the
    // clean-up has to run on the way out.
    EXPECT_THROW(create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}}), std::runtime_error);
    // Without this the last creation of the test would throw as well.
    setLibraryUploadCommitHookForTesting({});
    EXPECT_EQ(storageState("SR-1"), "released:library_upload_not_committed");
    EXPECT_EQ(accountState(), "released:operation_aborted");
    EXPECT_EQ(sessionRows(), 0);
    // The connection is usable again: the next session commits.
    EXPECT_EQ(create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}}).err, QString());
}

TEST_F(LibraryUploadTest, FailedCommitRemovesOnlyTheDirectoriesThisSessionMade)
{
    // Returns false without committing or rolling back, so the transaction is still open when the
    // service handles the failure. The text set here comes back to the caller after the code's
    // colon.
    setLibraryUploadCommitHookForTesting([](QSqlDatabase&, QString* dbError) {
        *dbError = QStringLiteral("disk I/O error");
        return false;
    });

    // Nothing existed: task, file and chunk directories all go.
    LibraryUploadDirs seen;
    // A refused creation returns no ids, so the hook is the way to learn which directories it was
    // about to make.
    setLibraryUploadBeforeDirsHookForTesting([&seen](const LibraryUploadDirs& d) { seen = d; });
    Reply r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    EXPECT_EQ(r.err, "file_library_commit_failed:disk I/O error");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(seen.taskDir.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(seen.taskDir));
    // Clean-up stops at the session's own levels. The tenant directory stays although it is new
    // too, since other sessions of the tenant share it.
    EXPECT_TRUE(QFileInfo::exists(config.dataRoot + QStringLiteral("/task/node-a/tenant-%1").arg(tenant)));
    EXPECT_EQ(sessionRows(), 0);

    // The file directory was there before (with a file of its own): only the new chunk directory goes.
    setLibraryUploadBeforeDirsHookForTesting([&seen](const LibraryUploadDirs& d) {
        seen = d;
        // The path contains ids made during this very call, so a directory that exists beforehand
        // can be set up just from inside the hook. This also makes the task directory, the parent.
        QDir().mkpath(d.fileDir);
        QFile marker(d.fileDir + QStringLiteral("/keep"));
        (void)marker.open(QIODevice::WriteOnly);
    });
    r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    EXPECT_TRUE(r.err.startsWith(QLatin1String("file_library_commit_failed:")));
    // The chunk directory is the one level the session made itself. The file directory and its
    // marker were there before, and the task directory above them has to stay with them.
    EXPECT_FALSE(QFileInfo::exists(seen.chunkDir));
    EXPECT_TRUE(QFileInfo::exists(seen.fileDir + QStringLiteral("/keep")));
    EXPECT_TRUE(QFileInfo::exists(seen.taskDir));

    // A chunk directory that was already there stays too.
    setLibraryUploadBeforeDirsHookForTesting([&seen](const LibraryUploadDirs& d) {
        seen = d;
        // mkpath makes all three levels, so nothing is left that the session made itself and
        // nothing may be removed, even though the chunk directory is empty.
        QDir().mkpath(d.chunkDir);
    });
    r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    EXPECT_TRUE(r.err.startsWith(QLatin1String("file_library_commit_failed:")));
    EXPECT_TRUE(QFileInfo::exists(seen.chunkDir));
}

TEST_F(LibraryUploadTest, ChunkDirectoryThatCannotBeMadeRollsBack)
{
    QDir().mkpath(config.dataRoot);
    // A plain file named "task" stands where the directory tree has to go, so making the chunk
    // directory below it fails on every platform, without playing with permissions.
    QFile blocker(config.dataRoot + QStringLiteral("/task"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Reply r = create(QJsonObject{{"name", "a"}, {"size", 5}, {"sha256", kHash}});
    // The code carries the full path of the chunk directory. The ids in the middle are new for
    // this call, so just the start and the end are compared.
    EXPECT_TRUE(r.err.startsWith(QLatin1String("chunk_dir_create_failed:") + config.dataRoot + "/task/"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QLatin1String("/chunk")));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(sessionRows(), 0);
    EXPECT_EQ(activeAccountReservations(), 0);
}

TEST_F(LibraryUploadTest, ScopeRefusalsComeFirst)
{
    // The bodies here lack size and hash and would be refused for that alone. Getting the scope
    // codes shows that tenant and corp are checked before the file's data. Tenant 0 stands for a
    // caller without a tenant, and "2002" is not the corp "1001" that the tenant's rows carry.
    AuthUser platform = admin();
    platform.tenantId = 0;
    EXPECT_EQ(create(QJsonObject{{"name", "a"}}, &platform).err, "missing_tenant_id");
    EXPECT_EQ(create(QJsonObject{{"corpId", "2002"}, {"name", "a"}}).err, "forbidden");
}

// ---------------------------------------------------------------------------------------------------------------
// Acknowledgement

TEST_F(LibraryUploadTest, AcknowledgedChunkIsRecordedAndAnswered)
{
    // 100 bytes fit in one chunk, so a single acknowledgement completes the chunk list. The merkle
    // scheme is needed because length and hash of a chunk are declared here; a whole-file session
    // refuses that with hash_scheme_fields_conflict.
    const Session s = merkleSession(100, bob());
    const QByteArray bytes(100, 'x');
    writeChunk(s, 0, bytes);
    const QJsonObject body{{"taskId", s.taskId},
                           {"fileId", s.fileId},
                           {"chunkIdx", 0},
                           {"chunkLength", 100},
                           {"chunkSha256", sha256Hex(bytes)}};
    const Reply r = call(&VyrnFileStoreService::fileUploadAck, bob(), body);
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.data.value("taskId").toString(), s.taskId);
    EXPECT_EQ(r.data.value("fileId").toString(), s.fileId);
    EXPECT_EQ(r.data.value("status").toString(), "uploading");
    EXPECT_EQ(r.data.value("chunkIdx").toDouble(), 0);
    EXPECT_EQ(r.data.value("chunkLength").toDouble(), 100);
    EXPECT_EQ(r.data.value("chunkSha256").toString(), sha256Hex(bytes));
    EXPECT_EQ(r.data.value("chunkFinCnt").toDouble(), 1);
    EXPECT_EQ(r.data.value("chunkCnt").toDouble(), 1);
    EXPECT_TRUE(r.data.value("chunksVerified").toBool());
    EXPECT_FALSE(r.data.value("fileDone").toBool());  // finalize has not run
    EXPECT_EQ(compact(r.data.value("missingChunks")), "[]");
    // Chunk 0 is the lowest bit of the first byte, so the bitmap goes from 00 to 01.
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) FROM task_file WHERE id=?"), {s.filePk}).toString(), "01");

    // Once the file is finished the answer says so.
    sql(QStringLiteral("UPDATE task_file SET status='F' WHERE id=?"), {s.filePk});
    // Sends the same acknowledgement again. The chunk is already recorded and the repeat is still
    // answered; fileDone follows the status of the file row, which the test sets by hand as no
    // finalize runs here.
    EXPECT_TRUE(call(&VyrnFileStoreService::fileUploadAck, bob(), body).data.value("fileDone").toBool());
}

TEST_F(LibraryUploadTest, AcknowledgementWithoutLengthAnswersNeitherLengthNorHash)
{
    // Exactly two chunks. The second one is acknowledged first, which shows that order does not
    // matter: chunk 0 stays in the missing list.
    const Session s = wholeSession(2097152, bob());
    writeChunk(s, 1, QByteArray(1048576, 'y'));
    // The administrator of the tenant may act on another user's session.
    const Reply r = call(&VyrnFileStoreService::fileUploadAck, admin(),
                         QJsonObject{{"task_id", s.taskId}, {"file_id", s.fileId}, {"chunkIdx", 1}});
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    // The body declared no length and no hash, so the answer leaves both keys out instead of
    // filling them with 0 or an empty string. It also used task_id and file_id, which are accepted
    // beside the camel-case names.
    EXPECT_FALSE(r.data.contains("chunkLength"));
    EXPECT_FALSE(r.data.contains("chunkSha256"));
    EXPECT_EQ(r.data.value("chunkFinCnt").toDouble(), 1);
    EXPECT_FALSE(r.data.value("chunksVerified").toBool());
    EXPECT_EQ(compact(r.data.value("missingChunks")), "[0]");
}

TEST_F(LibraryUploadTest, AcknowledgementRefusals)
{
    const Session s = wholeSession(2097152, bob());
    const Session other = wholeSession(10, admin());
    // The chunk is on disk, so the later refusals on this session cannot come from missing bytes.
    writeChunk(other, 0, QByteArray(10, 'z'));
    const QJsonValue task(s.taskId), file(s.fileId);
    // The order of the rows matters: the last one puts the file in error, and later
    // acknowledgements of it would be refused for that reason. 4294967296 is 2^32 and would turn
    // into index 0, a valid one, if it were cut to 32 bits before the check. Index 2 is one past
    // the end, as the file has chunks 0 and 1.
    struct Case {
        const char* label;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"index as text", {{"taskId", task}, {"fileId", file}, {"chunkIdx", "1"}}, "bad_file_library_ack_request", 400},
        {"fractional index",
         {{"taskId", task}, {"fileId", file}, {"chunkIdx", 0.5}},
         "bad_file_library_ack_request",
         400},
        {"negative index", {{"taskId", task}, {"fileId", file}, {"chunkIdx", -1}}, "bad_file_library_ack_request", 400},
        {"index beyond 32 bits",
         {{"taskId", task}, {"fileId", file}, {"chunkIdx", 4294967296.0}},
         "bad_file_library_ack_request",
         400},
        {"no index", {{"taskId", task}, {"fileId", file}}, "bad_file_library_ack_request", 400},
        {"empty task id", {{"taskId", " "}, {"fileId", file}, {"chunkIdx", 0}}, "bad_file_library_ack_request", 400},
        {"empty file id", {{"taskId", task}, {"chunkIdx", 0}}, "bad_file_library_ack_request", 400},
        {"index equal to the count", {{"taskId", task}, {"fileId", file}, {"chunkIdx", 2}}, "not_found", 404},
        {"unknown task", {{"taskId", "T0"}, {"fileId", file}, {"chunkIdx", 0}}, "file_not_found", 404},
        {"task of another file", {{"taskId", other.taskId}, {"fileId", file}, {"chunkIdx", 0}}, "file_not_found", 404},
        // The recorder's own refusal: the bytes of the chunk are missing, which fails the file.
        {"chunk never written",
         {{"taskId", task}, {"fileId", file}, {"chunkIdx", 0}},
         "virus_scan_pre_scan_content_unavailable",
         409},
    };
    for (const Case& c : cases) {
        const Reply r = call(&VyrnFileStoreService::fileUploadAck, bob(), c.body);
        // Compared by prefix because a refusal by the recorder may carry more text behind its
        // code.
        EXPECT_TRUE(r.err.startsWith(QLatin1String(c.code))) << c.label << ": " << r.err.toStdString();
        EXPECT_EQ(r.status, c.status) << c.label;
    }
    // Another user's session.
    const Reply forbidden = call(&VyrnFileStoreService::fileUploadAck, bob(),
                                 QJsonObject{{"taskId", other.taskId}, {"fileId", other.fileId}, {"chunkIdx", 0}});
    EXPECT_EQ(forbidden.err, "forbidden");
    EXPECT_EQ(forbidden.status, 403);
    // A recorder refusal that is no "not_found": 409 with its code.
    const Reply declared =
        call(&VyrnFileStoreService::fileUploadAck, admin(),
             QJsonObject{{"taskId", other.taskId}, {"fileId", other.fileId}, {"chunkIdx", 0}, {"chunkLength", 10}});
    // The declared length of 10 is right, so the refusal is about declaring it at all: a
    // whole-file session takes no details for single chunks.
    EXPECT_EQ(declared.err, "hash_scheme_fields_conflict");
    EXPECT_EQ(declared.status, 409);
    // A file in error.
    sql(QStringLiteral("UPDATE task_file SET status='E' WHERE id=?"), {other.filePk});
    const Reply failed = call(&VyrnFileStoreService::fileUploadAck, admin(),
                              QJsonObject{{"taskId", other.taskId}, {"fileId", other.fileId}, {"chunkIdx", 0}});
    EXPECT_EQ(failed.err, "file_error");
    EXPECT_EQ(failed.status, 409);
    // The chunk was on disk all along, yet none of the refused acknowledgements may have counted
    // it.
    EXPECT_EQ(sql(QStringLiteral("SELECT chunk_fin_cnt FROM task_file WHERE id=?"), {other.filePk}).toInt(), 0);
}

TEST_F(LibraryUploadTest, SessionLookupIsThreeIndexSearches)
{
    QSqlQuery q(db());
    // The statement is written out here, so the test checks the indexes of the schema against this
    // join. It does not follow a change to the SQL in the service; the two have to be kept in step
    // by hand.
    ASSERT_TRUE(q.exec(QStringLiteral(
        "EXPLAIN QUERY PLAN SELECT f.id FROM file_library f JOIN task t ON t.tenant_id=f.tenant_id AND t.task_id='T' "
        "JOIN task_file tf ON tf.task_pk=t.id AND tf.file_id=f.file_id "
        "WHERE f.tenant_id=1 AND f.corp_id='1001' AND f.file_id='FL1' AND t.dst_type='library' LIMIT 1")));
    QStringList plan;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, one row per step.
    while (q.next())
        plan << q.value(3).toString();
    ASSERT_EQ(plan.size(), 3) << plan.join(" | ").toStdString();
    // SQLite writes SEARCH when it looks rows up through an index or key and SCAN when it reads a
    // whole table. A SCAN here would make each acknowledgement slower as the tables grow.
    for (const QString& step : plan)
        EXPECT_TRUE(step.startsWith(QLatin1String("SEARCH"))) << step.toStdString();
    // Both columns have to be named: with tenant_id alone the step would still be a SEARCH but
    // would read all tasks of the tenant.
    EXPECT_TRUE(plan.join(' ').contains(QLatin1String("idx_task_tenant_task_id (tenant_id=? AND task_id=?)")))
        << plan.join(" | ").toStdString();
}

// ---------------------------------------------------------------------------------------------------------------
// Resume

TEST_F(LibraryUploadTest, WholeFileResumeAnswersTheUploadKeysAndChangesNothing)
{
    const Session s = wholeSession(10, bob());
    // Puts status and update time of the task, the file and the library row, and the chunk bitmap,
    // into one text. The same query runs again after both resumes, so a change to one of these
    // values shows as a difference.
    const QString before =
        sql(QStringLiteral(
                "SELECT group_concat(x, '|') FROM (SELECT t.status || t.updated_at || tf.status || tf.updated_at || "
                "hex(tf.chunk_bitmap) || f.status || f.updated_at AS x FROM task t JOIN task_file tf ON "
                "tf.task_pk=t.id "
                "JOIN file_library f ON f.file_id=tf.file_id)"))
            .toString();
    // Two shapes of the same request. The flat one uses id for the file and gives the size as
    // text; the nested one keeps the file's data in a list inside fileList and gives the size as a
    // number. Both must match the stored file.
    const QJsonObject flat{
        {"taskId", s.taskId}, {"id", s.fileId}, {"name", "report.bin"}, {"size", "10"}, {"sha256", kHash}};
    const QJsonObject nested{
        {"taskId", s.taskId},
        {"fileId", s.fileId},
        {"fileList",
         QJsonObject{{"fileList", QJsonArray{QJsonObject{{"name", "report.bin"}, {"size", 10}, {"sha256", kHash}}}}}}};
    for (const QJsonObject& body : {flat, nested}) {
        const Reply r = call(&VyrnFileStoreService::fileUploadResume, bob(), body);
        ASSERT_EQ(r.err, QString()) << r.err.toStdString();
        EXPECT_EQ(r.data.value("uploadKind").toString(), "chunked");
        EXPECT_EQ(r.data.value("uploadBasePath").toString(), "/upload");
        EXPECT_EQ(r.data.value("uploadAckPath").toString(),
                  "/api/v2/file-access/library-upload-sessions/acknowledge-library-upload");
        EXPECT_EQ(r.data.value("taskId").toString(), s.taskId);
        EXPECT_EQ(r.data.value("fileId").toString(), s.fileId);
        EXPECT_EQ(r.data.value("hashScheme").toString(), "whole-sha256-v0");
        EXPECT_EQ(r.data.value("manifestState").toString(), "legacy");
        // The reservation is internal to the server and is not told to the client on resume.
        EXPECT_FALSE(r.data.contains("storageReservationId"));
    }
    const QString after =
        sql(QStringLiteral(
                "SELECT group_concat(x, '|') FROM (SELECT t.status || t.updated_at || tf.status || tf.updated_at || "
                "hex(tf.chunk_bitmap) || f.status || f.updated_at AS x FROM task t JOIN task_file tf ON "
                "tf.task_pk=t.id "
                "JOIN file_library f ON f.file_id=tf.file_id)"))
            .toString();
    EXPECT_EQ(before, after);
}

TEST_F(LibraryUploadTest, ResumeRefusals)
{
    const Session s = wholeSession(10, bob());
    const Session m = merkleSession(10, bob());
    // Builds a resume request from four parts. An undefined sha leaves the key out altogether,
    // which the service answers differently from a wrong hash.
    const auto body = [](const Session& at, const QJsonValue& name, const QJsonValue& size, const QJsonValue& sha) {
        QJsonObject b{{"taskId", at.taskId}, {"fileId", at.fileId}, {"name", name}, {"size", size}};
        if (!sha.isUndefined())
            b.insert("sha256", sha);
        return b;
    };
    // Faulty values and values that differ from the stored ones get the same code,
    // resume_file_mismatch. A missing hash has a code of its own, and so has a merkle session
    // whose manifest is not yet committed. The stored file is 10 bytes long, so 11 is the nearest
    // wrong size.
    struct Case {
        const char* label;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"no ids", {{"name", "report.bin"}}, "bad_file_library_resume_request", 400},
        {"empty name", body(s, "", 10, kHash), "resume_file_mismatch", 409},
        {"size zero", body(s, "report.bin", 0, kHash), "resume_file_mismatch", 409},
        {"upper-case hash", body(s, "report.bin", 10, kHash.toUpper()), "resume_file_mismatch", 409},
        {"other name", body(s, "other.bin", 10, kHash), "resume_file_mismatch", 409},
        {"other size", body(s, "report.bin", 11, kHash), "resume_file_mismatch", 409},
        {"other hash", body(s, "report.bin", 10, sha256Hex("other")), "resume_file_mismatch", 409},
        {"no hash", body(s, "report.bin", 10, QJsonValue::Undefined), "resume_content_sha256_required", 409},
        {"manifest still building", body(m, "report.bin", 10, QJsonValue::Undefined), "resume_manifest_not_committed",
         409},
        {"unknown file", body(Session{s.taskId, "FL0"}, "report.bin", 10, kHash), "file_not_found", 404},
    };
    for (const Case& c : cases) {
        const Reply r = call(&VyrnFileStoreService::fileUploadResume, bob(), c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code)) << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
    }
    // The administrator's user id with the plain role "user". This caller neither owns the session
    // nor has the role that allows acting on another user's session, so the role decides and not
    // the id.
    const Reply forbidden =
        call(&VyrnFileStoreService::fileUploadResume, caller(adminId, "user"), body(s, "report.bin", 10, kHash));
    EXPECT_EQ(forbidden.err, "forbidden");

    // A cancelled task whose row is still there.
    sql(QStringLiteral("UPDATE task SET status='C' WHERE id=?"), {s.taskPk});
    EXPECT_EQ(call(&VyrnFileStoreService::fileUploadResume, bob(), body(s, "report.bin", 10, kHash)).err,
              "state_conflict");
    // The task is set back to W so that the next refusal can come from the status of the file row
    // alone.
    sql(QStringLiteral("UPDATE task SET status='W' WHERE id=?"), {s.taskPk});
    sql(QStringLiteral("UPDATE task_file SET status='C' WHERE id=?"), {s.filePk});
    EXPECT_EQ(call(&VyrnFileStoreService::fileUploadResume, bob(), body(s, "report.bin", 10, kHash)).err,
              "state_conflict");
}

// ---------------------------------------------------------------------------------------------------------------
// Cancellation

TEST_F(LibraryUploadTest, CancellationCancelsTheTaskAndDeletesTheRowOnce)
{
    const Session s = wholeSession(10, bob());
    const QJsonObject ids{{"taskId", s.taskId}, {"fileId", s.fileId}};
    const Reply r = call(&VyrnFileStoreService::fileUploadCancel, bob(), ids);
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    // The whole answer is compared as text, so an extra key would fail the test too. This works
    // because QJsonObject writes its keys in sorted order.
    EXPECT_EQ(compact(r.data),
              QStringLiteral("{\"canceled\":true,\"deleted\":true,\"fileId\":\"%1\",\"taskId\":\"%2\"}")
                  .arg(s.fileId, s.taskId)
                  .toStdString());
    EXPECT_EQ(sql(QStringLiteral("SELECT status FROM task WHERE id=?"), {s.taskPk}).toString(), "C");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.cancelled'"),
                    {s.taskPk}),
              1);
    // The row is kept and marked as deleted. The lookups below nevertheless answer file_not_found,
    // so a deleted row counts as absent.
    EXPECT_EQ(sql(QStringLiteral("SELECT status FROM file_library WHERE id=?"), {s.libraryPk}).toString(), "deleted");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_library_event WHERE event_type='file_library.deleted'")),
              1);
    // Cancelling has to give the reserved bytes back to the account, or abandoned uploads would
    // use up its quota.
    EXPECT_EQ(activeAccountReservations(), 0);

    // A second cancellation is refused with 404 and not answered as a success, so a client that
    // repeats the request has to expect that code.
    const Reply again = call(&VyrnFileStoreService::fileUploadCancel, bob(), ids);
    EXPECT_EQ(again.err, "file_not_found");
    EXPECT_EQ(again.status, 404);
    // Apart from the deleted row this request is valid: name, size and hash all match the session.
    // The refusal can therefore come just from the cancellation.
    QJsonObject resume = ids;
    resume.insert("name", "report.bin");
    resume.insert("size", 10);
    resume.insert("sha256", kHash);
    EXPECT_EQ(call(&VyrnFileStoreService::fileUploadResume, bob(), resume).err, "file_not_found");
    EXPECT_EQ(call(&VyrnFileStoreService::fileUploadAck, bob(),
                   QJsonObject{{"taskId", s.taskId}, {"fileId", s.fileId}, {"chunkIdx", 0}})
                  .err,
              "file_not_found");
}

TEST_F(LibraryUploadTest, CancellationRefusalsAndAnAlreadyCancelledTask)
{
    // Each of the first two sessions gets one obstacle: here the library row is ready while the
    // task is still waiting, and in the next one the task is finished while the library row is
    // still uploading. Both must block the cancellation by themselves.
    const Session ready = wholeSession(10, bob());
    sql(QStringLiteral("UPDATE file_library SET status='ready' WHERE id=?"), {ready.libraryPk});
    const Session finished = wholeSession(10, bob());
    sql(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {finished.taskPk});
    const Session mine = wholeSession(10, admin());
    struct Case {
        const char* label;
        AuthUser who;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"no ids", bob(), {{"taskId", ready.taskId}}, "bad_file_library_cancel_request", 400},
        {"ready row", bob(), {{"taskId", ready.taskId}, {"fileId", ready.fileId}}, "state_conflict", 409},
        {"finished task", bob(), {{"taskId", finished.taskId}, {"id", finished.fileId}}, "state_conflict", 409},
        {"another user's session", bob(), {{"taskId", mine.taskId}, {"fileId", mine.fileId}}, "forbidden", 403},
    };
    for (const Case& c : cases) {
        const Reply r = call(&VyrnFileStoreService::fileUploadCancel, c.who, c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code)) << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
    }
    // A refusal must not have deleted the library row before noticing the conflict.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_library WHERE status='deleted'")), 0);

    // The task is already cancelled but the row is not deleted: the task step is skipped.
    sql(QStringLiteral("UPDATE task SET status='C', cancelled_at=1 WHERE id=?"), {mine.taskPk});
    const Reply r = call(&VyrnFileStoreService::fileUploadCancel, admin(),
                         QJsonObject{{"task_id", mine.taskId}, {"file_id", mine.fileId}});
    ASSERT_EQ(r.err, QString()) << r.err.toStdString();
    // A cancellation that was cut short between the task and the library row can be completed by
    // sending it again: the row is deleted now.
    EXPECT_TRUE(r.data.value("deleted").toBool());
    // No task.cancelled event is written by this call. The test set the status with SQL, so one
    // event here would mean that the service cancelled the task a second time.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.cancelled'"),
                    {mine.taskPk}),
              0);
    EXPECT_EQ(sql(QStringLiteral("SELECT status FROM file_library WHERE id=?"), {mine.libraryPk}).toString(),
              "deleted");
}

}  // namespace
