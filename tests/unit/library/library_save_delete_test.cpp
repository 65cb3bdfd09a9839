// Saving a task file into the library and deleting library files, over a real schema: the reference row, its content
// reference, event and committed quota reservation; reuse of content already saved; every refusal leaving nothing
// behind (also after the reservation); deletion with its shares, workspace resources, access revocations in order and
// the content's convergence.
#include "library_fixture.h"

#include "library/vyrn_file_store_service.h"
#include "storage/vyrn_content_access.h"
#include "support/log_capture.h"
#include "support/statement_plans.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>

namespace
{

using library_test::json;
using library_test::LibraryDbTest;
using library_test::Reply;

// source() stores this as the server hash unless a test changes it. Nothing here hashes any
// content, so the tests can check only that a save copies the value.
const QString kSha = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

// A task file the fixture makes: its task, the file with content, recipients and a scan record.
struct Source {
    // This has no default, and each source needs an id of its own, since the saves look the task
    // up by it.
    QString taskId;
    qint64 creator = 0;  // 0: admin
    QString displayNo;
    // "F" is the finished state for both task and file; the refusal cases use "R" for the task and
    // "U" for the file.
    QString taskStatus = QStringLiteral("F");
    QVariant approval = QStringLiteral("approved");
    QString fileId = QStringLiteral("F000001");
    QString fileStatus = QStringLiteral("F");
    qint64 contentId = 0;  // 0: a new content object; -1: none
    // A null value means no expiry. This limit binds the task's creator, while recipientExpiresAt
    // below binds the recipient.
    QVariant fileExpiresAt;
    QString shaServer = kSha;
    QString shaClient;
    QStringList recipients{QStringLiteral("bob")};
    // This must equal config.nodeId for the recipient to count; SetUp sets that to "node-a" as
    // well.
    QString recipientNode = QStringLiteral("node-a");
    QVariant recipientExpiresAt;
    // An empty text makes no scan record at all, which is a different case from a record with a
    // bad result.
    QString scan = QStringLiteral("clean");
    QString srcNode = QStringLiteral("node-a");
};

// The tests write tasks, files and shares straight into the schema and then call the service, so
// each starts from an exactly known state. SetUp leaves one savable file: task T6, display number
// 000001, created by the admin, with bob as recipient and content object 20.
class LibrarySaveTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        config.nodeId = QStringLiteral("node-a");
        // Carol is neither the creator nor a recipient of any task here, which makes her the
        // caller who must not even learn that a file exists.
        carolId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("carol"), QStringLiteral("user"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        // Expiry is compared with the real clock, so the tests derive their past times from the
        // current second and not from a fixed number.
        now = QDateTime::currentSecsSinceEpoch();
        Source t6;
        t6.taskId = QStringLiteral("T6");
        t6.displayNo = QStringLiteral("000001");
        // A fixed content id lets other tests refer to it, such as a second task file of the same
        // content or a trigger that inserts a row for it.
        t6.contentId = 20;
        t6Pk = source(t6, &f6Pk);
    }
    void TearDown() override
    {
        // The hook may capture the fixture, so it has to go before the fixture does.
        setLibraryDeleteBeforeWriteHookForTesting({});
        LibraryDbTest::TearDown();
    }

    AuthUser carol() const
    {
        AuthUser u = caller(carolId, QStringLiteral("user"));
        // Recipient rows name their users by username, so the name has to be set as well as the
        // id.
        u.username = QStringLiteral("carol");
        return u;
    }

    // Answers the task pk; *filePk gets the task file's pk.
    qint64 source(const Source& s, qint64* filePk = nullptr)
    {
        // sql() answers the new row's id for an INSERT, and that becomes the pk the file and
        // recipient rows refer to. An empty display number is bound as NULL, so the task has none.
        const qint64 taskPk =
            sql(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, display_no, creator_user_id, "
                               "status, approval_status, created_at, updated_at) VALUES(?,'1001',?,?,?,?,?,?,1,1)"),
                {s.taskId, tenant, s.srcNode,
                 s.displayNo.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(s.displayNo),
                 s.creator ? s.creator : adminId, s.taskStatus, s.approval})
                .toLongLong();
        // With contentId -1 this typed null is bound as it stands, and the file has no content
        // object.
        QVariant content(QMetaType(QMetaType::LongLong));
        if (s.contentId >= 0) {
            // Generated ids start at 101 and go up by one for each source, well away from the
            // fixed ids such as 20 and 31 that tests choose. Two sources share content only when a
            // test gives both the same id.
            const qint64 id = s.contentId ? s.contentId : 100 + (++contentSeq);
            // OR IGNORE lets a second task file name a content object that is already there, as T8
            // does with object 20.
            sql(QStringLiteral("INSERT OR IGNORE INTO content_object(id, corp_id, tenant_id, object_id, logical_size, "
                               "origin_kind, origin_key, created_at, updated_at) "
                               "VALUES(?, '1001', ?, ?, 5, 'task_file', ?, 1, 1)"),
                {id, tenant, QStringLiteral("CO%1").arg(id), QStringLiteral("k%1").arg(id)});
            content = id;
        }
        // Each file has size 5. The quota test depends on it, with a limit of 4 bytes.
        const qint64 file =
            sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, sha256_client, "
                               "chunk_size, chunk_cnt, chunk_bitmap, stage, status, content_object_id, expires_at, "
                               "created_at, updated_at) VALUES(?,?,'F',5,?,?,1048576,1,x'01','F',?,?,?,1,1)"),
                {taskPk, s.fileId, s.shaServer, s.shaClient, s.fileStatus, content, s.fileExpiresAt})
                .toLongLong();
        for (const QString& name : s.recipients)
            sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                               "created_at, file_expires_at) VALUES(?,'1001',?,?,?,?,1,?)"),
                {taskPk, tenant, s.taskId, name, s.recipientNode, s.recipientExpiresAt});
        // Without this record the gate answers history_unscanned, as the "never scanned" case
        // expects. The record is found by the file's pk, which target_id holds as text.
        if (!s.scan.isEmpty())
            sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                               "file_pk, status, reason_code, engine_version, signature_version, "
                               "signature_db_updated_at, updated_at) "
                               "VALUES('1001', ?, 'task_file', ?, ?, ?, ?, ?, '1.4.6', '4242', 1700000000, 5)"),
                {tenant, QString::number(file), taskPk, file, s.scan, QStringLiteral("virus_scan_") + s.scan});
        if (filePk)
            *filePk = file;
        return taskPk;
    }

    void share(const QString& policyId, const QString& taskId, const QString& mode)
    {
        // The policy names the task and no single file. It is already approved, so only its
        // permission mode decides what a recipient may do.
        sql(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, permission_mode, "
                           "extract_count_limit, recipient_scope, created_by, created_at, updated_at, "
                           "approval_status) VALUES('1001', ?, ?, ?, ?, 0, '{}', ?, 1, 1, 'approved')"),
            {tenant, policyId, taskId, mode, adminId});
    }

    Reply save(const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        // Starting at 200 lets the tests check that a success leaves the status alone. The service
        // is built anew for each call, so no state can carry over between saves except through the
        // database.
        r.status = 200;
        r.data = VyrnFileStoreService(config, db()).fileSaveFromTask(who, body, &r.err, &r.status);
        return r;
    }
    Reply del(const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        r.status = 200;
        r.data = VyrnFileStoreService(config, db()).fileDel(who, body, &r.err, &r.status);
        return r;
    }
    qint64 count(const QString& table, const QString& where = QStringLiteral("1"), const QVariantList& values = {})
    {
        // The table and the condition become part of the statement text; only the listed values
        // are bound.
        return sql(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values).toLongLong();
    }
    // What a save writes, as one text: library rows, library references, their events, reservations by state.
    QString written()
    {
        // A new fixture gives "0/0/0/", and one successful save gives
        // "1/1/1/committed:library_reference_committed". The outer COALESCE is needed because
        // group_concat over no rows is NULL, and joining NULL with || would turn the whole text
        // into NULL. A reservation without a release reason shows "-".
        return sql(QStringLiteral(
                       "SELECT (SELECT COUNT(*) FROM file_library) || '/' || (SELECT COUNT(*) FROM content_reference "
                       "WHERE reference_type='library') || '/' || (SELECT COUNT(*) FROM file_library_event) || '/' || "
                       "(SELECT COALESCE(group_concat(state || ':' || COALESCE(release_reason, '-'), ','), '') "
                       "FROM account_storage_reservation)"))
            .toString();
    }

    qint64 carolId = 0, now = 0, t6Pk = 0, f6Pk = 0;
    // Counts the content objects that source() generates; a new fixture starts again at 0.
    int contentSeq = 0;
};

// One successful save is followed through everything it writes: the answer, the library row, the
// content reference, the event and the quota reservation. Each table is read to its end, so a
// second row would fail the test too.
TEST_F(LibrarySaveTest, ARecipientSavesAReferenceToTheTaskFile)
{
    const Reply r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    const QJsonObject& d = r.data;
    const QString id = d.value("fileId").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^FL[0-9]{13}[0-9a-f]{1,16}$")).match(id).hasMatch())
        << id.toStdString();
    EXPECT_EQ(d.value("status").toString(), "ready");
    EXPECT_EQ(d.value("storageBackend").toString(), "reference");
    // The key is the path of the task file's final copy. Saving points to that content and makes
    // no copy of its own, hence the "reference" backend.
    EXPECT_EQ(d.value("storageKey").toString(), QStringLiteral("task/node-a/tenant-%1/T6/F000001/final").arg(tenant));
    // The default "x" would show if the field were missing or null. The answer must carry an empty
    // string here, although the row itself holds NULL.
    EXPECT_EQ(d.value("mimeType").toString("x"), "");
    EXPECT_EQ(d.value("sha256").toString(), kSha);
    EXPECT_EQ(d.value("name").toString(), "F");
    EXPECT_EQ(d.value("ownerUsername").toString(), "bob");
    EXPECT_TRUE(d.value("saved").toBool());
    // The default true makes a missing field fail, where a plain toBool() would read it as false
    // and pass.
    EXPECT_FALSE(d.value("existing").toBool(true));
    EXPECT_EQ(d.value("sourceTaskId").toString(), "T6");
    EXPECT_EQ(d.value("sourceFileId").toString(), "F000001");
    const QJsonObject reservation = d.value("accountStorageReservation").toObject();
    // The reserved amount is the size of the content, 5 bytes, even though no bytes are copied.
    // The user is charged for the reference.
    EXPECT_EQ(reservation.value("requestedBytes").toInt(-1), 5);
    EXPECT_FALSE(reservation.value("reused").toBool(true));

    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(
        QStringLiteral("SELECT owner_user_id, size, content_object_id, mime_type IS NULL, corp_id FROM file_library")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), bobId);
    EXPECT_EQ(q.value(1).toLongLong(), 5);
    EXPECT_EQ(q.value(2).toLongLong(), 20);
    EXPECT_EQ(q.value(3).toInt(), 1);
    EXPECT_EQ(q.value(4).toString(), "1001");

    // The reference keeps the content alive for the library. It has no expiry, so it lasts until
    // the library file is deleted, whatever happens to the download windows of the task.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT content_object_id, reference_key, owner_user_id, active, expires_at, "
                                      "policy_snapshot_json FROM content_reference WHERE reference_type='library'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 20);
    EXPECT_EQ(q.value(1).toString(), id);
    EXPECT_EQ(q.value(2).toLongLong(), bobId);
    EXPECT_EQ(q.value(3).toInt(), 1);
    EXPECT_TRUE(q.value(4).isNull());
    // Both sides are parsed before they are compared, so the order of the keys in the stored text
    // does not matter.
    EXPECT_EQ(json(q.value(5).toByteArray().constData()),
              json(R"({"retention":"persistent","sourceTaskId":"T6","sourceFileId":"F000001"})"));
    EXPECT_FALSE(q.next());

    // from_state is NULL because the library row did not exist before this event.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT file_id, actor_type, actor_id, event_type, from_state IS NULL, to_state, "
                                      "reason_code, details_json FROM file_library_event")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), id);
    EXPECT_EQ(q.value(1).toString(), "user");
    EXPECT_EQ(q.value(2).toLongLong(), bobId);
    EXPECT_EQ(q.value(3).toString(), "file.saved_from_task");
    EXPECT_EQ(q.value(4).toInt(), 1);
    EXPECT_EQ(q.value(5).toString(), "ready");
    EXPECT_EQ(q.value(6).toString(), "task_reference_created");
    // The pk and the content object id are written as JSON strings, not as numbers, so readers of
    // the event must parse them as text.
    EXPECT_EQ(json(q.value(7).toByteArray().constData()), QJsonObject({{"sourceTaskPk", QString::number(t6Pk)},
                                                                       {"sourceTaskId", "T6"},
                                                                       {"sourceFileId", "F000001"},
                                                                       {"contentObjectId", "20"}}));
    EXPECT_FALSE(q.next());

    // The reservation, keyed and fingerprinted as the quota service's repeat rules expect.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT reservation_id, user_id, operation_type, owner_type, owner_key, "
                                      "idempotency_key, payload_digest, state, release_reason "
                                      "FROM account_storage_reservation")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), reservation.value("reservationId").toString());
    EXPECT_EQ(q.value(1).toLongLong(), bobId);
    EXPECT_EQ(q.value(2).toString(), "save_from_task");
    EXPECT_EQ(q.value(3).toString(), "library_reference");
    // User, task pk and file pk identify the operation. The same text is the owner key and, with
    // its prefix, the idempotency key, so a repeat of this save by the same user meets the same
    // reservation.
    const QString keyTail = QStringLiteral("%1:%2:%3").arg(bobId).arg(t6Pk).arg(f6Pk);
    EXPECT_EQ(q.value(4).toString(), keyTail);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("save-from-task:") + keyTail);
    // The digest is taken over this exact text: compact, the keys in alphabetical order, every
    // value a string. Changing the order, the spacing or a type gives another hash, and a repeated
    // save would then be refused as a conflict with the reservation already stored under its key.
    const QByteArray digestText = QStringLiteral("{\"contentObjectId\":\"20\",\"operation\":\"save_from_task\","
                                                 "\"sourceFilePk\":\"%1\",\"sourceTaskPk\":\"%2\",\"tenantId\":\"%3\","
                                                 "\"userId\":\"%4\"}")
                                      .arg(f6Pk)
                                      .arg(t6Pk)
                                      .arg(tenant)
                                      .arg(bobId)
                                      .toUtf8();
    // The hash is computed here from the spelled-out text and not through the service, so a change
    // of the text in the service cannot go unnoticed.
    EXPECT_EQ(q.value(6).toString(),
              QString::fromLatin1(QCryptographicHash::hash(digestText, QCryptographicHash::Sha256).toHex()));
    // The reservation must not stay active after a successful save; it ends as committed, with a
    // reason that names the library reference.
    EXPECT_EQ(q.value(7).toString(), "committed");
    EXPECT_EQ(q.value(8).toString(), "library_reference_committed");
    EXPECT_FALSE(q.next());
}

// Reuse depends on the owner and the content object, not on the task the save names. A repeated
// save answers the row that is already there and writes nothing, neither an event nor a
// reservation.
TEST_F(LibrarySaveTest, ContentAlreadyInTheLibraryAnswersTheFirstRow)
{
    const Reply first = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(first.err.isEmpty()) << first.err.toStdString();
    const QString id = first.data.value("fileId").toString();
    // This text is compared after every repeat, so a row added and left behind by any of them
    // would show.
    const QString before = written();

    // Again, by text id or display number, or another task file of the same content.
    Source t8;
    t8.taskId = QStringLiteral("T8");
    t8.fileId = QStringLiteral("F000002");
    // T8 is another task with another file id, but its file has the same content object 20 as T6.
    t8.contentId = 20;
    source(t8);
    // The bodies use both spellings of the keys, and "000001" is T6's display number. The expected
    // source is the task of the current request: T8 is answered with T8, although the row was
    // first saved from T6.
    const struct {
        const char* body;
        const char* sourceTaskId;
        const char* sourceFileId;
    } again[] = {
        {R"({"taskId":"T6","fileId":"F000001"})", "T6", "F000001"},
        {R"({"task_id":"000001","file_id":"F000001"})", "T6", "F000001"},
        {R"({"taskId":"T8","fileId":"F000002"})", "T8", "F000002"},
    };
    for (const auto& c : again) {
        const Reply r = save(bob(), json(c.body));
        ASSERT_TRUE(r.err.isEmpty()) << c.body << ": " << r.err.toStdString();
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.data.value("fileId").toString(), id) << c.body;
        EXPECT_TRUE(r.data.value("saved").toBool()) << c.body;
        EXPECT_TRUE(r.data.value("existing").toBool()) << c.body;
        // Nothing was reserved, so the field is left out and not sent empty.
        EXPECT_FALSE(r.data.contains("accountStorageReservation")) << c.body;
        EXPECT_EQ(r.data.value("sourceTaskId").toString(), c.sourceTaskId) << c.body;
        EXPECT_EQ(r.data.value("sourceFileId").toString(), c.sourceFileId) << c.body;
        EXPECT_EQ(written(), before) << c.body;
    }

    // Any status but "deleted" is reused; a deleted row is not.
    sql(QStringLiteral("UPDATE file_library SET status='error'"));
    // Even a row in error state still counts as present for this user and content.
    EXPECT_EQ(save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})")).data.value("fileId").toString(), id);
    sql(QStringLiteral("UPDATE file_library SET status='deleted'"));
    // Saving through T8 gives a reservation key of its own, since the key holds the task and file
    // pks. The earlier reservation for T6 plays no part here.
    const Reply fresh = save(bob(), json(R"({"taskId":"T8","fileId":"F000002"})"));
    ASSERT_TRUE(fresh.err.isEmpty()) << fresh.err.toStdString();
    EXPECT_FALSE(fresh.data.value("existing").toBool(true));
    EXPECT_NE(fresh.data.value("fileId").toString(), id);
    // The deleted row stays in the table, so the new one is the second.
    EXPECT_EQ(count("file_library"), 2);
}

TEST_F(LibrarySaveTest, EmptyHashesGiveANullHash)
{
    Source s;
    s.taskId = QStringLiteral("T9");
    s.shaServer.clear();
    source(s);
    const Reply r = save(bob(), json(R"({"taskId":"T9","fileId":"F000001"})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    // As with the type above, the default "x" proves that both hash fields are there and empty,
    // while the row stores NULL.
    EXPECT_EQ(r.data.value("sha256").toString("x"), "");
    EXPECT_EQ(r.data.value("hash").toString("x"), "");
    EXPECT_EQ(count("file_library", QStringLiteral("sha256 IS NULL")), 1);

    // The client hash stands in for a missing server hash.
    s.taskId = QStringLiteral("T10");
    s.shaClient = QStringLiteral("b").repeated(64);
    // s still has contentId 0, so source() makes a new content object for T10. Without that, the
    // save would answer the T9 row and its empty hash.
    source(s);
    EXPECT_EQ(save(bob(), json(R"({"taskId":"T10","fileId":"F000001"})")).data.value("sha256").toString(), s.shaClient);
}

// Each case changes one thing in a source that could otherwise be saved, so the expected error can
// be traced to that change. The text from written() must be the same before and after, which also
// rules out a reservation that was taken and then released.
TEST_F(LibrarySaveTest, RefusalsWriteNothing)
{
    // Returns a default source with one change applied, which keeps each case down to the field
    // that matters.
    const auto with = [](std::function<void(Source&)> change) {
        Source s;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        Source source;  // its task id is the case's; empty: T6 as set up
        int caller;     // 0 bob, 1 admin, 2 carol
        const char* err;
        int status;
    };
    // Ten seconds back is clearly past, even when the test runs within the same second as SetUp.
    const qint64 past = now - 10;
    // A stranger and a recipient on another node both get file_not_found, the answer for a file
    // that does not exist. States that may still change give 409, a closed window gives 410, and
    // an infected file gives 403. The expired file is asked for by the admin, since that limit
    // binds the creator.
    const Case cases[] = {
        {"neither creator nor recipient", {}, 2, "file_not_found", 404},
        {"recipient on another node", with([](Source& s) { s.recipientNode = QStringLiteral("node-b"); }), 0,
         "file_not_found", 404},
        {"task not finished", with([](Source& s) { s.taskStatus = QStringLiteral("R"); }), 0, "file_not_ready", 409},
        {"file not finished", with([](Source& s) { s.fileStatus = QStringLiteral("U"); }), 0, "file_not_ready", 409},
        {"task not approved", with([](Source& s) { s.approval = QStringLiteral("pending"); }), 0, "file_not_ready",
         409},
        {"no content object", with([](Source& s) { s.contentId = -1; }), 0, "file_not_ready", 409},
        {"recipient's download window closed", with([past](Source& s) { s.recipientExpiresAt = past; }), 0,
         "download_cache_expired", 410},
        {"creator's file expired", with([past](Source& s) { s.fileExpiresAt = past; }), 1, "download_cache_expired",
         410},
        {"infected", with([](Source& s) { s.scan = QStringLiteral("infected"); }), 0, "virus_scan_blocked", 403},
        {"never scanned", with([](Source& s) { s.scan.clear(); }), 0, "history_unscanned", 409},
    };
    int n = 0;
    for (const Case& c : cases) {
        Source s = c.source;
        // Every case has its own task, TR1, TR2 and so on, so earlier cases cannot affect a later
        // one.
        s.taskId = QStringLiteral("TR%1").arg(++n);
        source(s);
        const QString before = written();
        // The admin is the creator of these tasks, because the cases leave creator at 0.
        const AuthUser who = c.caller == 0 ? bob() : c.caller == 1 ? admin() : carol();
        const Reply r = save(who, QJsonObject{{"taskId", s.taskId}, {"fileId", "F000001"}});
        EXPECT_EQ(r.err.toStdString(), c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.data.isEmpty()) << c.name;
        EXPECT_EQ(written(), before) << c.name;
    }
    // A file's expiry binds its creator only; a recipient's own window binds the recipient only.
    Source expired;
    expired.taskId = QStringLiteral("TX");
    expired.fileExpiresAt = past;
    source(expired);
    // The file's own expiry has passed, yet bob's save succeeds: he is a recipient, and his row
    // has no closing time.
    EXPECT_TRUE(save(bob(), json(R"({"taskId":"TX","fileId":"F000001"})")).err.isEmpty());
    // Only the caller's row for this node counts, even when a row for another node came first; a task without an
    // approval status counts as approved.
    Source twoNodes;
    twoNodes.taskId = QStringLiteral("TY");
    twoNodes.approval = QVariant(QMetaType(QMetaType::QString));
    twoNodes.recipientNode = QStringLiteral("node-b");
    // The first recipient row is for node-b and its window has closed. A lookup that took the
    // first row for the username would refuse this save.
    twoNodes.recipientExpiresAt = past;
    const qint64 ty = source(twoNodes);
    // The second row is for this node and has no window, so it is the one that must be found.
    sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                       "created_at) VALUES(?, '1001', ?, 'TY', 'bob', 'node-a', 1)"),
        {ty, tenant});
    const Reply other = save(bob(), json(R"({"taskId":"TY","fileId":"F000001"})"));
    EXPECT_TRUE(other.err.isEmpty()) << other.err.toStdString();

    // Both ids are required, and a blank one counts as missing. This is a 400, distinct from the
    // 404 for ids that find nothing.
    for (const char* body : {R"({"taskId":"T6"})", R"({"fileId":"F000001"})", R"({"taskId":" ","fileId":"F000001"})"}) {
        const Reply r = save(bob(), json(body));
        EXPECT_EQ(r.err, "missing_task_file_id") << body;
        EXPECT_EQ(r.status, 400) << body;
    }
}

// Saving counts as a download for a recipient, so a share that permits only previews, or nothing,
// blocks it. The creator is not bound by the share of the own task.
TEST_F(LibrarySaveTest, ARecipientIsHeldToTheTaskShareAndTheCreatorIsNot)
{
    Source t7;
    t7.taskId = QStringLiteral("T7");
    source(t7);
    share(QStringLiteral("FOP-T7"), QStringLiteral("T7"), QStringLiteral("previewOnly"));
    Source t11;
    t11.taskId = QStringLiteral("T11");
    source(t11);
    share(QStringLiteral("FOP-T11"), QStringLiteral("T11"), QStringLiteral("disabled"));

    for (const char* task : {"T7", "T11"}) {
        const Reply r = save(bob(), QJsonObject{{"taskId", task}, {"fileId", "F000001"}});
        // The two modes give different errors under the same 403, so a client can tell a file that
        // may still be previewed from one that is closed altogether.
        EXPECT_EQ(r.err, QString::fromLatin1(task) == "T7" ? "preview_only_download_denied" : "permission_denied")
            << task;
        EXPECT_EQ(r.status, 403) << task;
    }
    EXPECT_EQ(count("file_library"), 0);
    // The share check only looks: nothing was counted against the share.
    EXPECT_EQ(count("file_extract_download_usage"), 0);

    const Reply creator = save(admin(), json(R"({"taskId":"T7","fileId":"F000001"})"));
    ASSERT_TRUE(creator.err.isEmpty()) << creator.err.toStdString();
    EXPECT_EQ(creator.status, 200);
    EXPECT_EQ(creator.data.value("ownerUsername").toString(), "admin");

    // A creator who is also a recipient is saved as the creator.
    Source own;
    own.taskId = QStringLiteral("T14");
    // Bob is the creator here and, through the default recipients, also a recipient. The
    // previewOnly share would stop him as a recipient, so the save succeeds only if the creator's
    // role is looked at first.
    own.creator = bobId;
    source(own);
    share(QStringLiteral("FOP-T14"), QStringLiteral("T14"), QStringLiteral("previewOnly"));
    const Reply both = save(bob(), json(R"({"taskId":"T14","fileId":"F000001"})"));
    EXPECT_TRUE(both.err.isEmpty()) << both.err.toStdString();
}

// A task id from the caller can match a task's text id or its display number, and display numbers
// can repeat across nodes. The text id is preferred; among display matches the newest task is
// taken.
TEST_F(LibrarySaveTest, ATextIdWinsOverADisplayNumberAndTheNewestDisplayMatchOtherwise)
{
    // Task "000001" (text id) was made before T6 whose display number is the same text.
    Source textual;
    textual.taskId = QStringLiteral("000001");
    // This content differs from T6's object 20, so the reuse of a saved row cannot hide which task
    // was found.
    textual.contentId = 31;
    source(textual);
    const Reply r = save(bob(), json(R"({"taskId":"000001","fileId":"F000001"})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("sourceTaskId").toString(), "000001");

    // Two display matches, one from a peer node: the newest task wins.
    Source older;
    older.taskId = QStringLiteral("T12");
    older.displayNo = QStringLiteral("000007");
    older.srcNode = QStringLiteral("node-b");
    older.contentId = 32;
    source(older);
    // The copy keeps display number 000007 and bob's recipient row for this node. Either task
    // could be saved, so only the choice between them is tested.
    Source newer = older;
    newer.taskId = QStringLiteral("T13");
    newer.srcNode = QStringLiteral("node-c");
    newer.contentId = 33;
    source(newer);
    // The trace has to start before the save, so that the statements of the lookups are in it.
    zulvas_test::StatementTrace trace(db());
    const Reply display = save(bob(), json(R"({"taskId":"000007","fileId":"F000001"})"));
    ASSERT_TRUE(display.err.isEmpty()) << display.err.toStdString();
    EXPECT_EQ(display.data.value("sourceTaskId").toString(), "T13");
    // The path names the node the task came from, node-c, and not this node.
    EXPECT_EQ(display.data.value("storageKey").toString(),
              QStringLiteral("task/node-c/tenant-%1/T13/F000001/final").arg(tenant));
    // Both lookups and the reuse check go through indexes.
    EXPECT_EQ(trace.scanning({QStringLiteral("task"), QStringLiteral("task_file"), QStringLiteral("task_recipient"),
                              QStringLiteral("file_library")}),
              QStringList());
}

TEST_F(LibrarySaveTest, QuotaRefusalsAndFailures)
{
    // The limit of 4 bytes is one short of the file's 5. The upsert works whether or not bob
    // already has a policy row.
    sql(QStringLiteral("INSERT INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, created_at, "
                       "updated_at) VALUES('1001', ?, ?, 4, 1, 1) "
                       "ON CONFLICT(tenant_id, user_id) DO UPDATE SET limit_bytes=4"),
        {tenant, bobId});
    Reply r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    EXPECT_EQ(r.err, "account_quota_exceeded");
    EXPECT_EQ(r.status, 507);
    // A NULL limit lifts the quota, so the failures below cannot be caused by it.
    sql(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=NULL"));

    // A reservation under the same key with another fingerprint.
    sql(QStringLiteral("INSERT INTO account_storage_reservation(reservation_id, corp_id, tenant_id, user_id, "
                       "operation_type, owner_type, owner_key, idempotency_key, payload_digest, granted_bytes, "
                       "reserved_bytes, state, created_at, updated_at, expires_at) VALUES('AQR-X', '1001', ?, ?, "
                       "'save_from_task', 'library_reference', 'k', ?, 'other', 5, 5, 'active', 1, 1, 9999999999)"),
        {tenant, bobId, QStringLiteral("save-from-task:%1:%2:%3").arg(bobId).arg(t6Pk).arg(f6Pk)});
    r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    EXPECT_EQ(r.err, "account_quota_reservation_conflict");
    EXPECT_EQ(r.status, 409);
    // The foreign reservation has to go, or the next save would meet the conflict again and never
    // reach the insert.
    sql(QStringLiteral("DELETE FROM account_storage_reservation"));

    // A temporary trigger belongs to this connection alone. It makes the insert fail inside
    // SQLite, with a text that must turn up in the error.
    sql(QStringLiteral("CREATE TEMP TRIGGER no_reservation BEFORE INSERT ON account_storage_reservation "
                       "BEGIN SELECT RAISE(ABORT, 'reservations off'); END"));
    r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    EXPECT_TRUE(r.err.startsWith("account_quota_")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("reservations off")) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    // The text ends after the last slash: no reservation row is left, not even a released one.
    EXPECT_EQ(written(), "0/0/0/");
}

// The event insert fails when the reservation has already been made. The library row and the
// reference are gone afterwards, but the reservation row remains as released. It is therefore kept
// apart from the transaction that is rolled back, and it has to be given back explicitly.
TEST_F(LibrarySaveTest, AFailureAfterTheReservationGivesItBack)
{
    sql(QStringLiteral("CREATE TEMP TRIGGER no_event BEFORE INSERT ON file_library_event "
                       "BEGIN SELECT RAISE(ABORT, 'event refused'); END"));
    const Reply r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    EXPECT_TRUE(r.err.startsWith("task_file_save_event_failed:")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("event refused")) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(written(), "0/0/0/released:operation_aborted");

    // A retry is not refused for the reservation the failed save gave back, also after a second failure.
    const QString key = QStringLiteral("save-from-task:%1:%2:%3").arg(bobId).arg(t6Pk).arg(f6Pk);
    // A second failure leaves a second released reservation, so the retry below has to get past
    // two used keys and not just one.
    EXPECT_EQ(save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})")).status, 500);
    sql(QStringLiteral("DROP TRIGGER no_event"));
    const Reply retry = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(retry.err.isEmpty()) << retry.err.toStdString();
    EXPECT_FALSE(retry.data.value("existing").toBool(true));
    // Two released attempts and one committed one. The successful save adds exactly one library
    // row, one reference and one event.
    EXPECT_EQ(written(), "1/1/1/released:operation_aborted,released:operation_aborted,committed:library_reference_"
                         "committed");
    // A released key is not used again; each new attempt adds a number to it, giving the key
    // itself, then ":1", then ":2". The inner SELECT sorts by id so that the keys are joined in
    // the order of the attempts.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(idempotency_key, ' ') FROM (SELECT idempotency_key FROM "
                                 "account_storage_reservation ORDER BY id)"))
                  .toString(),
              QStringList({key, key + ":1", key + ":2"}).join(' '));

    // Deleted and saved again: the committed reservation of the last attempt is replayed, nothing new is reserved.
    ASSERT_TRUE(del(bob(), QJsonObject{{"id", retry.data.value("fileId")}}).err.isEmpty());
    // The library row is deleted, so this is a real new save and not a reuse of the row. Its
    // reservation is the committed one under the key ending in ":2", and the count stays at 3.
    const Reply again = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(again.err.isEmpty()) << again.err.toStdString();
    EXPECT_TRUE(again.data.value("accountStorageReservation").toObject().value("reused").toBool());
    EXPECT_EQ(count("account_storage_reservation"), 3);
}

// The reuse check runs twice, once before the reservation and once inside the transaction. Only
// the second can see a row that appears in between, and without it the same content would be in
// the library twice.
TEST_F(LibrarySaveTest, AConcurrentSaveOfTheSameContentIsAnsweredInsideTheTransaction)
{
    // Another save of the same content commits between this save's reuse check and its transaction: the
    // reservation is taken when the row appears.
    sql(QStringLiteral("CREATE TEMP TRIGGER racer AFTER INSERT ON account_storage_reservation BEGIN "
                       "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                       "size, storage_backend, content_object_id, status, created_at, updated_at) "
                       "VALUES('1001', NEW.tenant_id, 'FL-RACER', NEW.user_id, 'bob', 'F', 5, 'reference', 20, "
                       "'ready', 1, 1); END"));
    const Reply r = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("fileId").toString(), "FL-RACER");
    EXPECT_TRUE(r.data.value("existing").toBool());
    // The one library row is the rival's. This save added no reference and no event, and it gave
    // its own reservation back.
    EXPECT_EQ(written(), "1/0/0/released:operation_aborted");
}

// ---------------------------------------------------------------------------------------------------------------
// Deletion

class LibraryDeleteTest : public LibrarySaveTest
{
  protected:
    void SetUp() override
    {
        // The file to delete comes from a real save, so it has the reference, the event and the
        // reservation that a deletion meets in use.
        LibrarySaveTest::SetUp();
        const Reply saved = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
        ASSERT_TRUE(saved.err.isEmpty()) << saved.err.toStdString();
        fileId = saved.data.value("fileId").toString();
    }
    void TearDown() override
    {
        // The callbacks capture the fixture, so they are unregistered here with the same split of
        // the keys that watch() used to register them.
        for (const QString& key : keys)
            unregisterAccessRevocationCallback(tenant, key.startsWith("file:") ? key.mid(5) : QString(),
                                               key.startsWith("file:") ? QString() : key, QStringLiteral("test"));
        LibrarySaveTest::TearDown();
    }

    // Records, in order, which of the keys were revoked ("file:<id>" for the file key, else an entry key).
    void watch(const QStringList& watched)
    {
        // The keys are kept so that TearDown can unregister exactly these callbacks.
        keys = watched;
        for (const QString& key : watched) {
            // A file key and an entry key go into different arguments, with the other left empty.
            // "file:FL1" registers the file id "FL1", while "share:EX-LISTED" is registered whole
            // as an entry key.
            const bool file = key.startsWith("file:");
            // The key is captured by value because the loop variable ends with each pass.
            // Appending to one list keeps the order in which the revocations arrive.
            registerAccessRevocationCallback(tenant, file ? key.mid(5) : QString(), file ? QString() : key,
                                             QStringLiteral("test"), [this, key] { revoked << key; });
        }
    }
    void libraryShare(const QString& policyId, const QVariant& file, const QString& scope,
                      const QVariant& revokedAt = QVariant())
    {
        // Library shares carry the task id '__library__'. file_id holds one file only, and the
        // scope text can list more, so a file may belong to a share whose file_id names another. A
        // null revokedAt makes a share that is still live.
        sql(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_count_limit, recipient_scope, created_by, created_at, updated_at, "
                           "revoked_at, approval_status) "
                           "VALUES('1001', ?, ?, '__library__', ?, 'download', 0, ?, ?, 1, 1, ?, 'approved')"),
            {tenant, policyId, file, scope, bobId, revokedAt});
    }
    qint64 resource(const QString& workspace, const QString& file)
    {
        // The answered row id is needed because it is part of the resource's revocation key.
        return sql(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                  "resource_type, file_id, created_at) VALUES('1001', ?, ?, 'libraryFile', ?, 1)"),
                   {tenant, workspace, file})
            .toLongLong();
    }

    QString fileId;
    QStringList keys;
    QStringList revoked;
};

// Deletion marks the row and keeps it, switches the content reference off with a reason, and
// writes an event. It also signals the file key, so that downloads in progress are cut.
TEST_F(LibraryDeleteTest, TheOwnerDeletesAFileAndItsDownloadsAreCut)
{
    watch({QStringLiteral("file:") + fileId});
    zulvas_test::StatementTrace trace(db());
    const Reply r = del(bob(), QJsonObject{{"id", fileId}});
    // The file's lookups and the search for the task files of its content go through indexes.
    EXPECT_EQ(trace.scanning({QStringLiteral("file_library"), QStringLiteral("task_file")}), QStringList());
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    // The whole object is compared, so an extra or missing field fails as well. With no shares and
    // no resources, both counters must be present as 0.
    EXPECT_EQ(r.data, QJsonObject({{"fileId", fileId},
                                   {"deleted", true},
                                   {"shareLinksRevoked", 0},
                                   {"groupReferencesRemoved", 0},
                                   {"cleanupStatus", "done"}}));
    EXPECT_EQ(count("file_library", "status='deleted'"), 1);
    EXPECT_EQ(count("file_library_event", "event_type='file_library.deleted' AND reason_code='user_delete'"), 1);
    // The reference row remains, inactive and with its reason; it is not removed.
    EXPECT_EQ(count("content_reference", "reference_type='library' AND active=0 AND revoke_reason=?",
                    {QStringLiteral("library_file_deleted")}),
              1);
    EXPECT_EQ(revoked, QStringList{QStringLiteral("file:") + fileId});

    // Already deleted.
    const Reply again = del(bob(), QJsonObject{{"fileId", fileId}});
    EXPECT_EQ(again.err, "file_not_found");
    EXPECT_EQ(again.status, 404);
    // The refused second deletion must not send the signal again.
    EXPECT_EQ(revoked.size(), 1);
}

TEST_F(LibraryDeleteTest, OwnershipAndTheFileIdKeys)
{
    libraryRow({QStringLiteral("FL-ADMIN"), adminId, QStringLiteral("admin")});
    libraryRow({QStringLiteral("FL-BOB2"), bobId, QStringLiteral("bob")});
    const struct {
        const char* name;
        int caller;  // 0 bob, 1 admin
        QJsonObject body;
        const char* err;
        int status;
    } cases[] = {
        {"another user's file", 0, {{"id", "FL-ADMIN"}}, "forbidden", 403},
        {"blank fileId beside a valid id", 0, {{"fileId", " "}, {"id", "FL-BOB2"}}, "missing_file_id", 400},
        {"no id", 0, {{"fileId", QJsonValue::Null}}, "missing_file_id", 400},
        {"unknown file", 0, {{"id", "FL-NONE"}}, "file_not_found", 404},
        {"another tenant's view", 0, {{"id", "FL-OTHER"}}, "file_not_found", 404},
        {"a non-string fileId falls back to id", 0, {{"fileId", true}, {"id", "FL-BOB2"}}, "", 200},
        {"an admin deletes another user's file", 1, {{"fileId", "FL-ADMIN"}, {"id", "FL-BOB2"}}, "", 200},
    };
    // This row belongs to bob's own user id but lies in another tenant. Ownership alone would let
    // him delete it, so the 404 must come from the tenant.
    libraryRow({QStringLiteral("FL-OTHER"),
                bobId,
                QStringLiteral("bob"),
                QStringLiteral("f"),
                3,
                {},
                {},
                {},
                QStringLiteral("ready"),
                100,
                otherTenant});
    for (const auto& c : cases) {
        const Reply r = del(c.caller == 0 ? bob() : admin(), c.body);
        EXPECT_EQ(r.err.toStdString(), c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // The pattern with the hyphen leaves out the file that SetUp saved, since generated ids have a
    // digit right after "FL".
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(file_id || '=' || status, ' ') FROM (SELECT file_id, status "
                                 "FROM file_library WHERE file_id LIKE 'FL-%' ORDER BY file_id)"))
                  .toString(),
              "FL-ADMIN=deleted FL-BOB2=deleted FL-OTHER=ready");
}

TEST_F(LibraryDeleteTest, SharesAndWorkspaceResourcesAreWithdrawnAndTheirDownloadsCut)
{
    // EX-LISTED has another file in file_id and names this one only in its list, so the scope must
    // be read to find it.
    libraryShare(QStringLiteral("EX-LISTED"), QStringLiteral("FL-FIRST"),
                 QStringLiteral(R"({"sourceType":"fileLibrary","libraryFileIds":["FL-FIRST","%1"]})").arg(fileId));
    // This share was already revoked at 7, so it must be neither counted nor signalled again.
    libraryShare(QStringLiteral("EX-REVOKED"), fileId, QStringLiteral("{}"), 7);
    // The scope is not valid JSON, but file_id names the file, and that is enough to revoke the
    // share.
    libraryShare(QStringLiteral("EX-BROKEN"), fileId, QStringLiteral("not json ") + fileId);
    // The file's id does occur in this text, but it is broken JSON and file_id names another file.
    // Finding the id as mere text must not revoke the share, and the broken scope must not make
    // the deletion fail.
    libraryShare(QStringLiteral("EX-BROKEN-OTHER"), QStringLiteral("FL-FIRST"), QStringLiteral("[\"") + fileId);
    libraryShare(QStringLiteral("EX-OTHER"), QStringLiteral("FL-FIRST"),
                 QStringLiteral(R"({"libraryFileIds":["FL-FIRST"]})"));
    const qint64 res = resource(QStringLiteral("WS1"), fileId);
    resource(QStringLiteral("WS1"), QStringLiteral("FL-FIRST"));
    const QString groupKey = QStringLiteral("group:WS1:%1").arg(res);
    // The last two keys are watched although they must stay silent; a wrong signal for them would
    // then appear in the recorded list.
    watch({QStringLiteral("file:") + fileId, QStringLiteral("share:EX-LISTED"), QStringLiteral("share:EX-BROKEN"),
           groupKey, QStringLiteral("share:EX-OTHER"), QStringLiteral("share:EX-REVOKED")});

    // The access query walks the tenant's library shares by index.
    const QStringList plan = [&] {
        zulvas_test::StatementTrace trace(db());
        const Reply r = del(bob(), QJsonObject{{"fileId", fileId}});
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        // The two are EX-LISTED and EX-BROKEN.
        EXPECT_EQ(r.data.value("shareLinksRevoked").toInt(), 2);
        EXPECT_EQ(r.data.value("groupReferencesRemoved").toInt(), 1);
        QStringList details;
        for (const QString& statement : trace.statements()) {
            // The statement with UNION ALL is the one that gathers the shares and workspace
            // resources of the file.
            if (!statement.contains("UNION ALL"))
                continue;
            QSqlQuery q(db());
            EXPECT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
            // The values follow the order of the placeholders in that statement, so this list has
            // to change whenever the statement's parameters do.
            for (const QVariant& v : QVariantList{tenant, fileId, fileId, tenant, fileId})
                q.addBindValue(v);
            EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
            // Column 3 of SQLite's EXPLAIN QUERY PLAN is the readable description of the step,
            // where the name of an index appears.
            while (q.next())
                details << q.value(3).toString();
        }
        return details;
    }();
    EXPECT_TRUE(plan.filter("idx_file_outbound_policy_task").size() == 1) << plan.join('\n').toStdString();

    // The file first, then the list in the query's order; nothing else.
    EXPECT_EQ(revoked, QStringList({QStringLiteral("file:") + fileId, QStringLiteral("share:EX-LISTED"),
                                    QStringLiteral("share:EX-BROKEN"), groupKey}));
    // EX-REVOKED shows 1 because of its earlier revocation, not because of this deletion.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(policy_id || '=' || (revoked_at IS NOT NULL), ' ') FROM "
                                 "(SELECT policy_id, revoked_at FROM file_outbound_policy ORDER BY policy_id)"))
                  .toString(),
              "EX-BROKEN=1 EX-BROKEN-OTHER=0 EX-LISTED=1 EX-OTHER=0 EX-REVOKED=1");
    EXPECT_EQ(count("project_workspace_resource"), 1);
    // The resource for FL-FIRST in the same workspace stays; unlike shares, the resource of the
    // deleted file is removed as a row.
    EXPECT_EQ(count("project_workspace_resource", "file_id='FL-FIRST'"), 1);
}

// The first look at the file finds it live, and then the hook marks it deleted before the write.
// The write has to check the status again, and the signals may go out only after it has succeeded.
TEST_F(LibraryDeleteTest, AFileDeletedMeanwhileIsNotFoundAndNothingIsSignalled)
{
    watch({QStringLiteral("file:") + fileId});
    // The hook changes the row directly, which writes no event. Any deletion event found below
    // would have come from the refused call.
    setLibraryDeleteBeforeWriteHookForTesting(
        [this] { sql(QStringLiteral("UPDATE file_library SET status='deleted' WHERE file_id=?"), {fileId}); });
    const Reply r = del(bob(), QJsonObject{{"id", fileId}});
    EXPECT_EQ(r.err, "file_not_found");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(revoked.isEmpty());
    EXPECT_EQ(count("file_library_event", "event_type='file_library.deleted'"), 0);
}

TEST_F(LibraryDeleteTest, TheContentIsReclaimedOrLeftPendingWithAWarning)
{
    // The task file's final copy, held by nothing but the saved file's reference. A directory in its place cannot
    // be removed as a file.
    const auto artifact = [&](const QString& relative, bool blocked) {
        // When blocked is set, a directory with a file inside stands where the final copy should
        // be. It exists, but removing it as a file fails.
        const QString path = config.dataRoot + QLatin1Char('/') + relative;
        EXPECT_TRUE(QDir().mkpath(blocked ? path : QFileInfo(path).path()));
        QFile f(blocked ? path + QStringLiteral("/inside") : path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write("hello") == 5);
        f.close();
        // The artifact id takes the second-last part of the path, so ".../T6/F000001/final" gives
        // CA-F000001 and the later path gives CA-F000001b. Both rows belong to content object 20,
        // which the saved library file refers to.
        sql(QStringLiteral(
                "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
                "artifact_type, relative_path, physical_size, manifest_state, state, created_at, updated_at) "
                "VALUES(?, 20, '1001', ?, ?, 'final', ?, 5, 'committed', 'durable', 1, 1)"),
            {QStringLiteral("CA-") + relative.section('/', -2, -2), tenant, f6Pk, relative});
        return path;
    };
    const QString path = artifact(QStringLiteral("task/node-a/tenant-%1/T6/F000001/final").arg(tenant), false);
    const Reply r = del(bob(), QJsonObject{{"id", fileId}});
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data.value("cleanupStatus").toString(), "done");
    // Deleting the library file ended the last reference to the content, so the file on disk goes
    // within the same call.
    EXPECT_FALSE(QFileInfo::exists(path));

    // The second time the removal fails: the deletion stands, the clean-up is pending and logged.
    sql(QStringLiteral("UPDATE file_library SET status='deleted'"));
    const Reply again = save(bob(), json(R"({"taskId":"T6","fileId":"F000001"})"));
    ASSERT_TRUE(again.err.isEmpty()) << again.err.toStdString();
    const QString second = again.data.value("fileId").toString();
    const QString path2 = artifact(QStringLiteral("task/node-a/tenant-%1/T6/F000001b/final").arg(tenant), true);
    // The capture starts after the second save, so only the lines of the deletion are examined.
    zulvas_test::LogCapture log;
    const Reply pending = del(bob(), QJsonObject{{"id", second}});
    ASSERT_TRUE(pending.err.isEmpty()) << pending.err.toStdString();
    // A failed removal does not undo the deletion or turn it into an error. The user's file is
    // gone, and only cleanupStatus tells that content is left over.
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.data.value("cleanupStatus").toString(), "pending");
    EXPECT_TRUE(pending.data.value("deleted").toBool());
    EXPECT_EQ(count("file_library", "file_id=? AND status='deleted'", {second}), 1);
    EXPECT_TRUE(QFileInfo::exists(path2));
    const QStringList warnings = log.lines().filter("library file deletion convergence deferred");
    ASSERT_EQ(warnings.size(), 1) << log.lines().join('\n').toStdString();
    // The spaces on both sides make this match the tenant and the file id as whole words and not
    // as parts of longer values.
    EXPECT_TRUE(warnings.first().contains(QStringLiteral(" %1 %2 ").arg(tenant).arg(second)))
        << warnings.first().toStdString();
    // The line ends with the cause, so a maintainer can see from the log why the content was left.
    EXPECT_TRUE(warnings.first().endsWith(" artifact_file_delete_failed")) << warnings.first().toStdString();
}

}  // namespace
