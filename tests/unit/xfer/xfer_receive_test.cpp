// Receiving a peer's transfer request: the receive task it creates, the refusals that leave nothing behind, the
// repeated request, and the reservations that a failure gives back and a success (or a request that lost the
// race to an identical one) keeps.
#include "core/vyrn_config.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "support/small_volume.h"
#include "support/template_db.h"
#include "xfer/vyrn_xfer_service.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace xfer_receive_test {

namespace
{

// Serves as the digest of each file and envelope. No file content arrives in these tests, so it is
// checked for its form and stored, but not compared with data.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The settings shared by the template database and the tests' own databases. All paths hang below
// root, so tests with different folders do not meet. SetUp adds the tenant and admission settings
// afterwards.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-b");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

// The static object is made on first use and lives until the process ends, so the tests of one run
// share a single template. SetUp copies the file and does not open it in place.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

// Rounds the chunk count up: 10 bytes in chunks of 4 give (10 - 1) / 4 + 1 = 3, and 36 bytes give
// 35 / 4 + 1 = 9, with no extra chunk for an exact multiple. A case that needs a wrong count
// overwrites the member.
QJsonObject fileEntry(const QString& id, qint64 size = 10, qint64 chunkSize = 4)
{
    return QJsonObject{{"fileId", id},           {"name", id + QStringLiteral(".bin")},
                       {"size", size},           {"sha256", kSha},
                       {"chunkSize", chunkSize}, {"chunkCnt", int((size - 1) / chunkSize + 1)}};
}

// An envelope whose key is wrapped only by the sending node, "node-a". The wrap bytes are filler,
// which is enough because taking the request stores them without opening them.
QJsonObject localEnvelope()
{
    return QJsonObject{{"version", 1},
                       {"provider", "yvok"},
                       {"fallbackProvider", "yvok"},
                       {"providerStatus", "local"},
                       {"mode", "localSoftwareKey"},
                       {"algorithm", "SM4-CBC-PKCS7+SM3-HMAC"},
                       {"frameSize", 4096},
                       {"plainSha256", kSha},
                       {"cipherSha256", kSha},
                       {"wrapIv", QString::fromLatin1(QByteArray(16, 'i').toBase64())},
                       {"wrappedKey", QString::fromLatin1(QByteArray(64, 'k').toBase64())},
                       {"wrappedKeyMac", QString::fromLatin1(QByteArray(32, 'm').toBase64())},
                       {"localWrapNodeId", "node-a"},
                       {"cipherRelPath", "/task/node-a/tenant-1/T/F1/cipher/final.yvok"}};
}

// The local envelope turned into a key-service one. The local wrap members stay, so it still fits
// its fallback provider "yvok"; a case that sets the fallback to "none" has to remove them itself.
QJsonObject keyServiceEnvelope()
{
    QJsonObject e = localEnvelope();
    e.insert("provider", "xqm-client");
    e.insert("providerStatus", "xqm");
    e.insert("xqmKeyId", "key-1");
    e.insert("xqmEnvelope", QJsonObject{{"c", "abc"}});
    return e;
}

// A request that is accepted as it stands. It fits the fixture: the source equals the peer that
// receive() uses, the corporation is the node's single tenant, "bob" has an account, and one
// recipient entry names him on this node. Change one of these alone and another rule may refuse
// the request first.
QJsonObject validRequest(const QString& taskId = QStringLiteral("TASK0000001"))
{
    return QJsonObject{
        {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
        {"srcNode", "node-a"},
        {"corpId", "corp-a"},
        {"taskId", taskId},
        {"srcUser", "alice"},
        {"dstUser", "bob"},
        {"dstType", "user"},
        {"srcDisplayText", "Alice"},
        {"subject", "quarterly"},
        {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                              {"dstNode", "node-b"},
                                              {"displayText", "Bob B"},
                                              {"organizationInfo", QJsonObject{{"department", "R&D"},
                                                                               {"title", "Engineer"},
                                                                               {"source", "snapshot"},
                                                                               {"status", "available"}}}}}},
        {"fileList", QJsonArray{fileEntry("F1")}}};
}

// Replaces the whole recipient list with this one entry, so no other entry can match in its place.
QJsonObject withFirstRecipient(QJsonObject body, const QJsonObject& recipient)
{
    body.insert("recipients", QJsonArray{recipient});
    return body;
}

// Gives each test its own copy of the database and a service wired to it. Storage reservations are
// answered by a hook, which the fields below steer, while account quota reservations go through
// the real code. The tests then read the tables to see what a request left behind.
class XferReceive : public ::testing::Test
{
  protected:
    // A failed ASSERT in here keeps the test body from running, so tests may rely on an open
    // database, the tenant and the user "bob".
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("corp-a");
        config.storage.admissionEnabled = true;
        // QFile::copy does not create folders, so the target folder must exist before the copy.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        db = handle->database();
        // sql() returns the new row id for an INSERT, and the rows that follow refer to the tenant
        // by it.
        tenantId = sql("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('corp-a', 'A', 1, 1)")
                       .toLongLong();
        bobId = sql("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                    "VALUES('corp-a', ?, 'bob', 1, 1)",
                    {tenantId})
                    .toLongLong();
        // Sets the waiting time to 3 days whether or not the tenant already has a policy row. The
        // reservation's lifetime is derived from it: the hook is expected to see 3 * 86400
        // seconds.
        sql("INSERT INTO tenant_storage_policy(corp_id, tenant_id, cross_node_capacity_wait_days, created_at, "
            "updated_at) VALUES('corp-a', ?, 3, 1, 1) ON CONFLICT(tenant_id) DO UPDATE SET "
            "cross_node_capacity_wait_days=3",
            {tenantId});
        // The hook is set through a static function and captures this fixture, so TearDown has to
        // remove it again.
        VyrnStorageControlService::setReserveHookForTesting(
            [this](qint64 tenant, const QString& corp, const QString&, const QString&, const QString& ownerKey,
                   const QString& key, const StorageRequirements&, qint64 ttl) {
                // Counted before the refusal is looked at, so the count tells how often storage
                // was asked for and not how often it was granted.
                ++storageCalls;
                lastTtl = ttl;
                StorageReservationResult r;
                // A refusal returns before onReserve runs and before a row is written, so it
                // leaves nothing in storage_reservation.
                if (!storageRefusal.code.isEmpty()) {
                    r.error = storageRefusal;
                    return r;
                }
                // Runs while the request is between its look for a stored task and its own insert,
                // which is where a competing request can slip in.
                if (onReserve)
                    onReserve();
                r.reservationId =
                    sharedStorageId.isEmpty() ? QStringLiteral("SR-%1").arg(storageCalls) : sharedStorageId;
                // Writes a real row, so a later release has something to change and the tests can
                // read its state. OR IGNORE allows a shared id to be granted more than once, and
                // the far expiry keeps the row from running out.
                sql("INSERT OR IGNORE INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, "
                    "owner_type, owner_key, idempotency_key, volume_key, volume_role, granted_bytes, reserved_bytes, "
                    "reserved_inodes, state, created_at, updated_at, expires_at) VALUES(?, ?, ?, 'cross_node_receive', "
                    "'node_transfer', ?, ?, 'data', 'data', 10, 10, 1, 'active', 1, 1, 9999999999)",
                    {r.reservationId, corp, tenant, ownerKey, key});
                return r;
            });
    }

    // The hook goes first because it points into this fixture. Afterwards the handle is destroyed,
    // before the temporary folder that holds the database file.
    void TearDown() override
    {
        VyrnStorageControlService::setReserveHookForTesting({});
        handle.reset();
    }

    // Runs one statement with its binds in the order of the question marks. It returns the first
    // column of the first row, or the last insert id if there is no row. A SELECT that finds
    // nothing therefore does not give a null value, so ask for something that returns a row, such
    // as a COUNT.
    QVariant sql(const QString& text, const QVariantList& binds = {})
    {
        QSqlQuery q(db);
        EXPECT_TRUE(q.prepare(text)) << q.lastError().text().toStdString() << " " << text.toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << " " << text.toStdString();
        if (q.next())
            return q.value(0);
        return q.lastInsertId();
    }
    QVariant sql(const char* text, const QVariantList& binds = {})
    {
        return sql(QString::fromUtf8(text), binds);
    }
    qint64 count(const char* table)
    {
        // A table name cannot be bound as a parameter, so it is put into the text. The callers
        // pass literals.
        return sql(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
    }

    // Clears the error and the status first, so an old result cannot satisfy a check. The service
    // is new for each request and reads config as it is now: a repeated request is answered from
    // the database, and a change made to config after SetUp takes effect.
    QJsonObject receive(const QJsonObject& body, const QString& peer = QStringLiteral("node-a"))
    {
        err.clear();
        status = 0;
        VyrnXferService service(config, db);
        return service.xferReq(peer, body, &err, &status);
    }

    // Reservations still held (storage rows active, account rows active).
    qint64 activeAccountReservations()
    {
        // Looks at the account table alone; the tests query the state of the storage rows
        // themselves.
        return sql("SELECT COUNT(*) FROM account_storage_reservation WHERE state='active'").toLongLong();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    // The connection of handle, which the service uses too, so temporary triggers and tables made
    // through sql() are visible to it.
    QSqlDatabase db;
    qint64 tenantId = 0;
    qint64 bobId = 0;
    // Stays 0 when a request is refused before storage is asked for.
    int storageCalls = 0;
    // Lifetime in seconds that the service asked for in its last reservation.
    qint64 lastTtl = 0;
    // A non-empty code makes the hook refuse with this error.
    StorageError storageRefusal;
    // When set, each reservation gets this id in place of "SR-1", "SR-2" and so on, as two
    // requests with the same idempotency key would.
    QString sharedStorageId;
    // Optional action inside the reservation, used to let another request win.
    std::function<void()> onReserve;
    QString err;
    int status = 0;
};

TEST_F(XferReceive, ValidRequestCreatesTheReceiveTask)
{
    QJsonObject body = validRequest();
    // The second file has 36 bytes in 9 chunks, one more than fit into a single bitmap byte.
    // Together the files have 10 + 36 = 46 bytes, the total expected in the task row.
    body.insert("fileList", QJsonArray{fileEntry("F1"), fileEntry("F2", 9 * 4, 4)});
    const QJsonObject reply = receive(body);
    ASSERT_EQ(err, QString());
    EXPECT_EQ(status, 200);
    // The default is true, so a reply that lacks the member fails the check as well.
    EXPECT_EQ(reply.value("existing").toBool(true), false);
    EXPECT_EQ(reply.value("taskId").toString(), QStringLiteral("TASK0000001"));
    // The request has no display number, so the last six characters of "TASK0000001" are used.
    EXPECT_EQ(reply.value("displayNo").toString(), QStringLiteral("000001"));
    EXPECT_EQ(reply.value("capabilities").toArray(), (QJsonArray{"storage_admission_v1", "account_quota_v1"}));
    const QString storageId = reply.value("storageReservationId").toString();
    const QString accountId = reply.value("accountQuotaReservationId").toString();
    EXPECT_FALSE(storageId.isEmpty());
    EXPECT_FALSE(accountId.isEmpty());
    // Three days from the tenant's policy, 259200 seconds.
    EXPECT_EQ(lastTtl, 3 * 86400);

    QSqlQuery t(db);
    // The checks below address the columns by position, so a new column belongs at the end of the
    // list.
    ASSERT_TRUE(t.exec("SELECT id, local_node, src_node, dst_node, stage, status, dst_address, creator_user_id, "
                       "storage_reservation_id, account_quota_reservation_id, file_cnt, total_size, "
                       "cross_node_capacity_wait_days, retention_snapshot_at, created_at FROM task"));
    ASSERT_TRUE(t.next());
    const qint64 taskPk = t.value(0).toLongLong();
    EXPECT_EQ(t.value(1).toString(), QStringLiteral("node-b"));
    EXPECT_EQ(t.value(2).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(t.value(3).toString(), QStringLiteral("node-b"));
    EXPECT_EQ(t.value(4).toString(), QStringLiteral("X"));
    EXPECT_EQ(t.value(5).toString(), QStringLiteral("W"));
    EXPECT_EQ(t.value(6).toString(), QStringLiteral("bob@node-b"));
    // The task belongs to the receiving user on this node, not to the sender "alice".
    EXPECT_EQ(t.value(7).toLongLong(), bobId);
    EXPECT_EQ(t.value(8).toString(), storageId);
    EXPECT_EQ(t.value(9).toString(), accountId);
    EXPECT_EQ(t.value(10).toInt(), 2);
    EXPECT_EQ(t.value(11).toLongLong(), 46);
    EXPECT_EQ(t.value(12).toInt(), 3);
    EXPECT_EQ(t.value(13).toLongLong(), t.value(14).toLongLong());  // one "now"
    EXPECT_FALSE(t.next());

    EXPECT_EQ(count("task_recipient"), 1);
    // In SQL a NULL in a concatenation makes the whole result NULL, so this comparison also proves
    // that none of the four columns is NULL.
    EXPECT_EQ(sql("SELECT display_text || '|' || department_snapshot || '|' || title_snapshot || '|' || "
                  "organization_info_source FROM task_recipient")
                  .toString(),
              QStringLiteral("Bob B|R&D|Engineer|snapshot"));
    // Bitmaps of one bit per chunk: 3 chunks in 1 byte, 9 chunks in 2.
    QSqlQuery f(db);
    // The values as stored (quote() tells a number from its text and NULL from ''), times from the one "now".
    ASSERT_TRUE(f.exec("SELECT file_id, stage, status, chunk_fin_cnt, chunk_cnt, chunk_bitmap, quote(name) || '|' || "
                       "quote(size) || '|' || quote(sha256_client) || '|' || quote(chunk_size) || '|' || "
                       "quote(chunk_cnt) || '|' || typeof(chunk_bitmap), created_at - updated_at, created_at - "
                       "(SELECT created_at FROM task) FROM task_file ORDER BY id"));
    // quote() returns a text with its single quotes, so the expected digest needs them too.
    const QString sha = QStringLiteral("'%1'").arg(kSha);
    const QList<std::tuple<QString, QByteArray, QString>> expected{
        {"F1", QByteArray(1, '\0'), "'F1.bin'|10|" + sha + "|4|3|blob"},
        {"F2", QByteArray(2, '\0'), "'F2.bin'|36|" + sha + "|4|9|blob"}};
    for (const auto& [fileId, bitmap, stored] : expected) {
        ASSERT_TRUE(f.next());
        EXPECT_EQ(f.value(0).toString(), fileId);
        EXPECT_EQ(f.value(1).toString() + f.value(2).toString(), QStringLiteral("XW"));
        EXPECT_EQ(f.value(3).toInt(), 0);
        EXPECT_EQ(f.value(5).toByteArray(), bitmap) << fileId.toStdString();
        EXPECT_EQ(f.value(6).toString(), stored);
        EXPECT_EQ(f.value(7).toLongLong(), 0);
        EXPECT_EQ(f.value(8).toLongLong(), 0);
        // The chunk folder of each file exists once the request is answered. Its path is made of
        // the source node, the tenant's row id, the task id and the file id.
        EXPECT_TRUE(QFileInfo(QStringLiteral("%1/data/task/node-a/tenant-%2/TASK0000001/%3/chunk")
                                  .arg(dir.path())
                                  .arg(tenantId)
                                  .arg(fileId))
                        .isDir())
            << fileId.toStdString();
    }
    // A request that is simply accepted writes no diagnostic row.
    EXPECT_EQ(count("xfer_diagnostic"), 0);
    // The account reservation is bound to the task and both reservations stay held.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND task_pk=? AND "
                  "state='active'",
                  {accountId, taskPk})
                  .toLongLong(),
              1);
    EXPECT_EQ(sql("SELECT state FROM storage_reservation WHERE reservation_id=?", {storageId}).toString(),
              QStringLiteral("active"));
    // Every file is registered in the content ledger.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM task_file WHERE content_object_id IS NOT NULL").toLongLong(), 2);
}

TEST_F(XferReceive, FilesTakeNewRowIdsNamedByTheirContentObjectsEvenAfterTheNewestFilesWereDeleted)
{
    // The newest file rows deleted: their row ids are never given again, so the next task's files follow them.
    QJsonObject first = validRequest("TASK-FIRST");
    // Three files, so the highest id belongs to the last one. If they took ids 1 to 3, the next
    // task must get 4 and 5 even though the table is empty by then.
    first.insert("fileList", QJsonArray{fileEntry("F1"), fileEntry("F2"), fileEntry("F3")});
    receive(first);
    ASSERT_EQ(err, QString());
    const qint64 newestDeleted = sql("SELECT MAX(id) FROM task_file").toLongLong();
    // Deleting the task takes its file rows along, which the next check confirms before the second
    // request relies on it.
    sql("DELETE FROM task WHERE task_id='TASK-FIRST'");
    ASSERT_EQ(count("task_file"), 0);

    QJsonObject second = validRequest("TASK-SECOND");
    second.insert("fileList", QJsonArray{fileEntry("G1"), fileEntry("G2")});
    receive(second);
    ASSERT_EQ(err, QString());
    QSqlQuery f(db);
    // The inner join drops a file that has no content object, so such a file shows up below as a
    // missing row.
    ASSERT_TRUE(f.exec("SELECT f.id, f.file_id, o.origin_kind, o.origin_key, o.created_at - f.created_at, "
                       "(SELECT COUNT(*) FROM file_security_processing_plan p WHERE p.file_pk=f.id), "
                       "(SELECT COUNT(*) FROM content_artifact a WHERE a.file_pk=f.id AND "
                       "a.content_object_id=f.content_object_id) FROM task_file f "
                       "JOIN content_object o ON o.id=f.content_object_id ORDER BY f.id"));
    for (const char* fileId : {"G1", "G2"}) {
        ASSERT_TRUE(f.next()) << fileId;
        const qint64 filePk = f.value(0).toLongLong();
        // The digit in the file id gives the distance: "G1" is expected at newestDeleted + 1 and
        // "G2" at newestDeleted + 2.
        EXPECT_EQ(filePk, newestDeleted + (fileId[1] - '0')) << fileId;
        EXPECT_EQ(f.value(1).toString(), QString::fromLatin1(fileId));
        // The content object is named after the row id of its file, for example "task_file:5". An
        // id predicted wrongly when the rows are written would show here.
        EXPECT_EQ(f.value(2).toString() + ':' + f.value(3).toString(), QStringLiteral("task_file:%1").arg(filePk));
        EXPECT_EQ(f.value(4).toLongLong(), 0) << fileId;
        EXPECT_EQ(f.value(5).toLongLong(), 1) << fileId;
        EXPECT_EQ(f.value(6).toLongLong(), 1) << fileId;
    }
    EXPECT_FALSE(f.next());
    // SQLite keeps the highest id given out in this table. It must have moved by exactly the two
    // new files, with no id skipped or left unrecorded.
    EXPECT_EQ(sql("SELECT seq FROM sqlite_sequence WHERE name='task_file'").toLongLong(), newestDeleted + 2);
}

// A number in the request is used as it is. Without one, the last six characters of the task id
// are taken, so "ABCDEFGHIJK" gives "FGHIJK", and an id of six or fewer characters is used whole.
TEST_F(XferReceive, DisplayNumberComesFromTheRequestOrTheTaskId)
{
    const struct {
        const char* taskId;
        const char* displayNo;
        const char* stored;
    } cases[] = {
        {"ABCDEFGHIJK", "", "FGHIJK"}, {"ABCDEF", "", "ABCDEF"}, {"ABC", "", "ABC"}, {"ABCDEFGHIJK", "77", "77"}};
    for (const auto& c : cases) {
        QJsonObject body = validRequest(QString::fromLatin1(c.taskId));
        // An empty number in the table means that the member is not sent at all.
        if (*c.displayNo)
            body.insert("displayNo", c.displayNo);
        const QJsonObject reply = receive(body);
        ASSERT_EQ(err, QString()) << c.taskId;
        EXPECT_EQ(reply.value("displayNo").toString(), QString::fromLatin1(c.stored)) << c.taskId;
        EXPECT_EQ(sql("SELECT display_no FROM task WHERE task_id=?", {QString::fromLatin1(c.taskId)}).toString(),
                  QString::fromLatin1(c.stored));
        // The first and the last case share a task id. If the task stayed, the last request would
        // be answered as a repeat and its "77" ignored.
        sql("DELETE FROM task");
    }
}

TEST_F(XferReceive, RepeatedRequestIsAnsweredFromTheStoredTask)
{
    const QJsonObject first = receive(validRequest());
    ASSERT_EQ(err, QString());
    QJsonObject again = validRequest();
    // The file list differs on purpose. The stored task is found without regard to the files, its
    // own file row stays, and the new list is not stored.
    again.insert("fileList", QJsonArray{fileEntry("OTHER", 99, 10)});
    const QJsonObject second = receive(again);
    ASSERT_EQ(err, QString());
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(second.value("existing").toBool());
    EXPECT_EQ(second.value("storageReservationId"), first.value("storageReservationId"));
    EXPECT_EQ(second.value("accountQuotaReservationId"), first.value("accountQuotaReservationId"));
    EXPECT_EQ(second.value("displayNo").toString(), QStringLiteral("000001"));
    EXPECT_EQ(count("task"), 1);
    EXPECT_EQ(count("task_file"), 1);
    // The repeat was answered without asking for storage again.
    EXPECT_EQ(storageCalls, 1);

    // A stored task without a storage reservation cannot be resumed from here.
    sql("UPDATE task SET storage_reservation_id=NULL");
    // Refused with the same code as a peer without the storage capability.
    receive(again);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("peer_storage_admission_unsupported"));
}

// A transfer this node gave up: a question about it ("stateCheck") is answered with where it stands and changes
// nothing; the offer itself (the sender's retry) starts the pull again where it stopped.
TEST_F(XferReceive, AnOfferOfAGivenUpTransferStartsThePullAgainAQuestionDoesNot)
{
    receive(validRequest());
    ASSERT_EQ(err, QString());
    // Each of these columns gets a value that a restart has to change, so a reset that misses one
    // of them shows in the joined text below.
    sql("UPDATE task SET status='E', retry_count=5, error_code='chunk_pull_timeout', next_retry_at=7");
    // One bit of the three is set, as if one chunk had arrived.
    sql("UPDATE task_file SET chunk_bitmap=x'01', status='W'");
    // Joins the task and its single file into one text, so one comparison covers all five values.
    // COALESCE is needed because a NULL would make the whole text NULL.
    const auto state = [&] {
        return sql("SELECT t.status || '|' || t.retry_count || '|' || COALESCE(t.error_code,'') || '|' || "
                   "COALESCE(t.next_retry_at,0) || '|' || hex(f.chunk_bitmap) FROM task t JOIN task_file f ON "
                   "f.task_pk=t.id")
            .toString();
    };

    QJsonObject question = validRequest();
    // The only difference from the offer sent further down.
    question.insert("stateCheck", true);
    QJsonObject reply = receive(question);
    ASSERT_EQ(err, QString());
    EXPECT_TRUE(reply.value("existing").toBool());
    EXPECT_EQ(reply.value("receiveStatus").toString(), QStringLiteral("E"));
    EXPECT_EQ(reply.value("receiveErrorCode").toString(), QStringLiteral("chunk_pull_timeout"));
    // Not one of the five values moved.
    EXPECT_EQ(state(), QStringLiteral("E|5|chunk_pull_timeout|7|01"));

    reply = receive(validRequest());
    ASSERT_EQ(err, QString());
    EXPECT_TRUE(reply.value("existing").toBool());
    EXPECT_EQ(reply.value("receiveStatus").toString(), QStringLiteral("W"));
    // Status, retry count, error and next retry are reset, while the bitmap 01 stays, so the chunk
    // already there is not lost.
    EXPECT_EQ(state(), QStringLiteral("W|0||0|01"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM task_event WHERE event_type='task.xfer_resumed'").toInt(), 1);
    // The condition selects the diagnostic row of the task as a whole, not that of a file.
    EXPECT_EQ(sql("SELECT worker_state FROM xfer_diagnostic WHERE file_pk IS NULL").toString(),
              QStringLiteral("xfer_resumed"));
    EXPECT_EQ(count("task"), 1);

    // A cancelled task stays cancelled.
    sql("UPDATE task SET status='E', cancelled_at=9");
    reply = receive(validRequest());
    // The reply reports "C" because of cancelled_at, although the stored status is "E". That
    // status stays untouched, so the offer did not restart the task.
    EXPECT_EQ(reply.value("receiveStatus").toString(), QStringLiteral("C"));
    EXPECT_EQ(sql("SELECT status FROM task").toString(), QStringLiteral("E"));
}

TEST_F(XferReceive, RequestThatLostTheRaceAnswersTheWinnersTaskAndKeepsItsReservations)
{
    // An identical request commits while this one holds its reservations (same idempotency key, so the same ids).
    sharedStorageId = QStringLiteral("SR-SHARED");
    // The account reservation is already active when storage is asked for, so the winner's row can
    // be given the same id. After this insert the request's own insert meets a task with the same
    // id.
    onReserve = [this] {
        const QString accountId =
            sql("SELECT reservation_id FROM account_storage_reservation WHERE state='active' LIMIT 1").toString();
        // The display number differs from the "000001" that the request itself would get, so the
        // reply shows whose task it describes.
        sql("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, display_no, stage, status, "
            "storage_reservation_id, account_quota_reservation_id, created_at, updated_at) "
            "VALUES('TASK0000001', 'node-b', 'node-a', 'node-b', 'corp-a', ?, 'WIN001', 'X', 'W', 'SR-SHARED', ?, 1, "
            "1)",
            {tenantId, accountId});
    };
    const QJsonObject reply = receive(validRequest());
    ASSERT_EQ(err, QString());
    EXPECT_TRUE(reply.value("existing").toBool());
    EXPECT_EQ(reply.value("displayNo").toString(), QStringLiteral("WIN001"));
    EXPECT_EQ(reply.value("storageReservationId").toString(), QStringLiteral("SR-SHARED"));
    EXPECT_EQ(count("task"), 1);
    // The winner was inserted without files, so a file row could only come from the losing
    // request, whose writes must all be undone.
    EXPECT_EQ(count("task_file"), 0);
    // Both reservations now belong to the winner's task. Releasing them as after an ordinary
    // failure would take away room that the task still counts on.
    EXPECT_EQ(sql("SELECT state FROM storage_reservation WHERE reservation_id='SR-SHARED'").toString(),
              QStringLiteral("active"));
    EXPECT_EQ(activeAccountReservations(), 1);
}

// One refused request: how it differs from validRequest(), and the status and error code it must
// give.
struct Refusal {
    const char* name;
    // Gets the node's settings as well as the request, because some refusals depend on this node,
    // such as admission being switched off.
    std::function<void(QJsonObject&, VyrnConfig&)> change;
    int status;
    const char* code;
};

// QJsonObject::value() and QJsonArray::at() give copies, so the changed file has to be put back
// into the list and the list into the body. The list must not be empty.
QJsonObject& firstFile(QJsonObject& body, const std::function<void(QJsonObject&)>& change)
{
    QJsonArray files = body.value("fileList").toArray();
    QJsonObject f = files.at(0).toObject();
    change(f);
    files.replace(0, f);
    body.insert("fileList", files);
    return body;
}

void setPolicies(QJsonObject& body, const QJsonArray& policies)
{
    body.insert("fileOutboundPolicies", policies);
}

// Sets the version that stands next to the envelope in the file entry. It is separate from the
// "version" member inside the envelope, which stays 1 here.
void setEnvelope(QJsonObject& body, const QJsonObject& envelope, int version = 1)
{
    firstFile(body, [&](QJsonObject& f) {
        f.insert("cryptoEnvelopeVersion", version);
        f.insert("cryptoEnvelope", envelope);
    });
}

// The envelope is taken by value, so the change stays in the returned copy. Without a third
// argument it starts from the local envelope.
QJsonObject envelopeWith(const QString& key, const QJsonValue& value, QJsonObject e = localEnvelope())
{
    e.insert(key, value);
    return e;
}

// Each row starts from a valid request. Where one change would break a second rule too, the row
// adjusts the rest to match, so the expected code belongs to the rule in its name.
const Refusal kRefusals[] = {
    {"source differs in letter case", [](QJsonObject& b, VyrnConfig&) { b.insert("srcNode", "Node-a"); }, 400,
     "bad_xfer_req"},
    {"task id not a token", [](QJsonObject& b, VyrnConfig&) { b.insert("taskId", "T 1"); }, 400, "bad_xfer_req"},
    {"empty receiving user", [](QJsonObject& b, VyrnConfig&) { b.insert("dstUser", ""); }, 400, "bad_xfer_req"},
    {"empty file list", [](QJsonObject& b, VyrnConfig&) { b.insert("fileList", QJsonArray{}); }, 400, "bad_xfer_req"},
    {"no account quota capability",
     [](QJsonObject& b, VyrnConfig&) { b.insert("capabilities", QJsonArray{"storage_admission_v1"}); }, 409,
     "peer_account_quota_unsupported"},
    {"no storage capability",
     [](QJsonObject& b, VyrnConfig&) { b.insert("capabilities", QJsonArray{"account_quota_v1"}); }, 409,
     "peer_storage_admission_unsupported"},
    {"admission off here", [](QJsonObject&, VyrnConfig& c) { c.storage.admissionEnabled = false; }, 409,
     "peer_storage_admission_unsupported"},
    {"other corporation in single-tenant mode", [](QJsonObject& b, VyrnConfig&) { b.insert("corpId", "corp-z"); }, 403,
     "forbidden"},
    {"destination not a user", [](QJsonObject& b, VyrnConfig&) { b.insert("dstType", "group"); }, 409,
     "unsupported_dst_type"},
    {"unknown user",
     [](QJsonObject& b, VyrnConfig&) {
         // The recipient entry is renamed along with the user. Otherwise the request would also
         // lack a recipient that matches its destination.
         b.insert("dstUser", "carol");
         b = withFirstRecipient(b, QJsonObject{{"username", "carol"}, {"dstNode", "node-b"}, {"displayText", "C"}});
     },
     404, "dst_user_not_found"},
    {"no recipient on this node",
     [](QJsonObject& b, VyrnConfig&) {
         // The entry names the right user but another node, so it does not count as this node's
         // recipient.
         b = withFirstRecipient(b, QJsonObject{{"username", "bob"}, {"dstNode", "node-c"}, {"displayText", "B"}});
     },
     409, "xfer_recipient_snapshot_required"},
    {"snapshot without a title key",
     [](QJsonObject& b, VyrnConfig&) {
         // No title is given here under any name. The empty department is not the reason, since an
         // empty text counts as given.
         b = withFirstRecipient(b, QJsonObject{{"username", "bob"},
                                               {"dstNode", "node-b"},
                                               {"displayText", "B"},
                                               {"organizationInfo", QJsonObject{{"department", ""}}}});
     },
     409, "xfer_recipient_snapshot_required"},
    {"unknown snapshot source",
     [](QJsonObject& b, VyrnConfig&) {
         // Department and title are missing too, yet the code names the source, so the source is
         // judged before these two.
         b = withFirstRecipient(b, QJsonObject{{"username", "bob"},
                                               {"dstNode", "node-b"},
                                               {"displayText", "B"},
                                               {"organizationInfo", QJsonObject{{"source", "ldap"}}}});
     },
     409, "xfer_recipient_snapshot_source_invalid"},
    {"upper-case digest",
     [](QJsonObject& b, VyrnConfig&) { firstFile(b, [](QJsonObject& f) { f.insert("sha256", kSha.toUpper()); }); }, 400,
     "bad_xfer_file"},
    {"size 0",
     [](QJsonObject& b, VyrnConfig&) {
         // The count 1 is what fileEntry() would work out for 0 bytes, because -1 / 4 is 0 in C++.
         // The size itself has to be refused.
         firstFile(b, [](QJsonObject& f) {
             f.insert("size", 0);
             f.insert("chunkCnt", 1);
         });
     },
     400, "bad_xfer_file"},
    {"file name with a right-to-left override",
     [](QJsonObject& b, VyrnConfig&) {
         // U+202E shows the text after it from right to left, so this name would appear as
         // "invoiceexe.pdf" although it ends in ".exe".
         firstFile(b, [](QJsonObject& f) { f.insert("name", QStringLiteral("invoice") + QChar(0x202E) + "fdp.exe"); });
     },
     400, "bad_xfer_file_name"},
    {"file name with a zero-width space",
     [](QJsonObject& b, VyrnConfig&) {
         // The space cannot be seen, so the name looks the same as "report.pdf" while being a
         // different text.
         firstFile(b, [](QJsonObject& f) { f.insert("name", QStringLiteral("report") + QChar(0x200B) + ".pdf"); });
     },
     400, "bad_xfer_file_name"},
    {"file name that climbs out",
     [](QJsonObject& b, VyrnConfig&) { firstFile(b, [](QJsonObject& f) { f.insert("name", "../x.txt"); }); }, 400,
     "bad_xfer_file_name"},
    {"file id not a token",
     [](QJsonObject& b, VyrnConfig&) { firstFile(b, [](QJsonObject& f) { f.insert("fileId", "../F1"); }); }, 400,
     "bad_xfer_file"},
    {"repeated file id",
     [](QJsonObject& b, VyrnConfig&) {
         // The file id names the chunk folder, so two files with one id would share it.
         b.insert("fileList", QJsonArray{fileEntry("F1"), fileEntry("F1")});
     },
     400, "bad_xfer_file"},
    {"chunk count too large for the size",
     [](QJsonObject& b, VyrnConfig&) { firstFile(b, [](QJsonObject& f) { f.insert("chunkCnt", 2147483647); }); }, 400,
     "bad_xfer_file"},
    {"chunk count too small for the size",
     [](QJsonObject& b, VyrnConfig&) { firstFile(b, [](QJsonObject& f) { f.insert("chunkCnt", 2); }); }, 400,
     "bad_xfer_file"},
    {"chunk count above the node's limit", [](QJsonObject&, VyrnConfig& c) { c.transfer.maxChunkCount = 2; }, 400,
     "bad_xfer_file"},
    {"201 policies",
     [](QJsonObject& b, VyrnConfig&) {
         // Each entry names a file of the request, so the refusal does not come from an unknown
         // file id.
         QJsonArray many;
         for (int i = 0; i < 201; ++i)
             many.append(QJsonObject{{"fileId", "F1"}});
         setPolicies(b, many);
     },
     400, "bad_xfer_policy"},
    {"odd extract hash",
     [](QJsonObject& b, VyrnConfig&) {
         // Three hex digits do not make whole bytes.
         setPolicies(b, {QJsonObject{{"extractCodeHashHex", "abc"}}});
     },
     400, "bad_xfer_policy"},
    {"upper-case extract hash",
     [](QJsonObject& b, VyrnConfig&) {
         // Even in length and valid as hex, so only the letter case is left to refuse.
         setPolicies(b, {QJsonObject{{"extractCodeHashHex", "ABCD"}}});
     },
     400, "bad_xfer_policy"},
    {"negative time",
     [](QJsonObject& b, VyrnConfig&) {
         // A time may come as text, and "-5" reads as a number and is refused. A text that is no
         // number, such as "soon", is accepted and stored as no time.
         setPolicies(b, {QJsonObject{{"validUntil", "-5"}}});
     },
     400, "bad_xfer_policy"},
    {"policy of an unknown file",
     [](QJsonObject& b, VyrnConfig&) {
         // The request's only file is "F1".
         setPolicies(b, {QJsonObject{{"fileId", "F9"}}});
     },
     400, "bad_xfer_policy"},
    {"bad permission mode",
     [](QJsonObject& b, VyrnConfig&) {
         setPolicies(b, {QJsonObject{{"permissionMode", "print"}}});
     },
     400, "bad_xfer_policy"},
    {"envelope version 2", [](QJsonObject& b, VyrnConfig&) { setEnvelope(b, localEnvelope(), 2); }, 400,
     "bad_xfer_crypto_envelope"},
    {"provider xqmRequired",
     [](QJsonObject& b, VyrnConfig&) { setEnvelope(b, envelopeWith("provider", "xqmRequired")); }, 400,
     "bad_xfer_crypto_envelope"},
    {"31-byte MAC",
     [](QJsonObject& b, VyrnConfig&) {
         // The Base64 text is well formed, so the length must be checked after decoding: 31 bytes
         // where 32 are needed.
         setEnvelope(b, envelopeWith("wrappedKeyMac", QString::fromLatin1(QByteArray(31, 'm').toBase64())));
     },
     400, "bad_xfer_crypto_envelope"},
    {"no fallback but a local wrap node",
     [](QJsonObject& b, VyrnConfig&) {
         // The three wrap members go but "localWrapNodeId" stays, which "none" does not allow. The
         // answer is 400 although the module is off here too, so the form of the envelope is
         // judged before the 409 of the last row.
         QJsonObject e = keyServiceEnvelope();
         for (const char* k : {"wrapIv", "wrappedKey", "wrappedKeyMac"})
             e.remove(k);
         e.insert("fallbackProvider", "none");
         setEnvelope(b, e);
     },
     400, "bad_xfer_crypto_envelope"},
    {"upper-case plain digest",
     [](QJsonObject& b, VyrnConfig&) { setEnvelope(b, envelopeWith("plainSha256", kSha.toUpper())); }, 400,
     "bad_xfer_crypto_envelope"},
    {"key-service envelope with the module off",
     [](QJsonObject& b, VyrnConfig&) { setEnvelope(b, keyServiceEnvelope()); }, 409,
     "receiver_quantum_crypto_not_authorized"},
};

// Adds the table row as a parameter to the same fixture, so a refused request runs against the
// same database as an accepted one.
class XferReceiveRefusal : public XferReceive, public ::testing::WithParamInterface<Refusal>
{
};

// A refusal must come before the first side effect: no rows, no reservation of either kind and no
// folder.
TEST_P(XferReceiveRefusal, WritesNothingAndReservesNothing)
{
    const Refusal& c = GetParam();
    QJsonObject body = validRequest();
    // Runs before the service is built in receive(), so changes to config count as well.
    c.change(body, config);
    const QJsonObject reply = receive(body);
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(count("task"), 0);
    EXPECT_EQ(count("task_recipient"), 0);
    EXPECT_EQ(count("task_file"), 0);
    EXPECT_EQ(count("file_outbound_policy"), 0);
    // Counts rows in any state. A reservation that was made and then released would still fail
    // this check.
    EXPECT_EQ(count("account_storage_reservation"), 0);
    EXPECT_EQ(storageCalls, 0);
    // Accepted tasks keep their chunk folders below this one, so its absence shows that none was
    // created.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/data/task")));
}

INSTANTIATE_TEST_SUITE_P(Rows, XferReceiveRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "31-byte MAC" becomes "31_byte_MAC". Two rows whose names differ
                             // only in punctuation would collide.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Shows where each stored value may come from. "BOB" on "Node-B" matches bob on node-b, " Bob " is
// trimmed, and a missing source is stored as "snapshot". With the source "not_retained" even a
// department given in the entry is dropped.
TEST_F(XferReceive, RecipientIsMatchedIgnoringCaseThroughItsFallbacks)
{
    const struct {
        const char* name;
        QJsonObject entry;
        const char* stored;  // display|department|title|source
    } cases[] = {
        {"fallback members and letter case",
         QJsonObject{{"dstUser", "BOB"},
                     {"node", "Node-B"},
                     {"dstDisplayText", " Bob "},
                     {"departmentPath", "Ops/Net"},
                     {"titleName", "Lead"}},
         "Bob|Ops/Net|Lead|snapshot"},
        {"not retained drops what the entry carries",
         QJsonObject{{"username", "bob"},
                     {"dstNode", "node-b"},
                     {"displayText", "B"},
                     {"department", "R&D"},
                     {"organizationInfo", QJsonObject{{"source", "not_retained"}}}},
         "B|||not_retained"},
        {"an empty department key counts as given",
         QJsonObject{{"username", "bob"},
                     {"dstNode", "node-b"},
                     {"displayText", "B"},
                     {"titleName", "T"},
                     {"organizationInfo", QJsonObject{{"department", ""}}}},
         "B||T|snapshot"},
    };
    for (const auto& c : cases) {
        receive(withFirstRecipient(validRequest(), c.entry));
        ASSERT_EQ(err, QString()) << c.name;
        EXPECT_EQ(sql("SELECT display_text || '|' || department_snapshot || '|' || title_snapshot || '|' || "
                      "organization_info_source FROM task_recipient")
                      .toString(),
                  QString::fromUtf8(c.stored))
            << c.name;
        // The display text is also kept in the task's approval payload and must be the same one.
        // section('|', 0, 0) cuts the first field from the expected text, "Bob" in the first case.
        EXPECT_EQ(QJsonDocument::fromJson(sql("SELECT approval_payload_json FROM task").toString().toUtf8())
                      .object()
                      .value("dstDisplayText")
                      .toString(),
                  QString::fromUtf8(c.stored).section('|', 0, 0))
            << c.name;
        // The cases share one task id, so a task left here would turn the next request into a
        // repeat.
        sql("DELETE FROM task");
    }
}

TEST_F(XferReceive, PoliciesAreStoredWithTheirTimesAndDefaults)
{
    QJsonObject body = validRequest();
    // The first policy gives its times in three forms: a number as text with spaces around it, a
    // text that is no number, and a plain number. The second names no file and leaves out all but
    // two members, which shows the defaults.
    setPolicies(body, {QJsonObject{{"fileId", "F1"},
                                   {"extractCodeHashHex", "00ff10"},
                                   {"extractCodeDisplay", "12**"},
                                   {"extractCountLimit", 3},
                                   {"validFrom", " 1700000000 "},
                                   {"validUntil", "soon"},
                                   {"revokedAt", 1700000500},
                                   {"encryptionRequired", true}},
                       QJsonObject{{"permissionMode", "previewOnly"}, {"approvalStatus", "pending"}}});
    receive(body);
    ASSERT_EQ(err, QString());
    QSqlQuery q(db);
    ASSERT_TRUE(
        q.exec("SELECT policy_id, file_id, permission_mode, hex(extract_code_hash), extract_code_display, "
               "extract_count_limit, valid_from, valid_until, revoked_at, encryption_required, "
               "approval_status, recipient_scope, created_by, extract_code_hash IS NULL FROM file_outbound_policy "
               "ORDER BY id"));
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.value(0).toString().startsWith("FOP"));
    // The prefix and 26 more characters.
    EXPECT_EQ(q.value(0).toString().size(), 29);
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("F1"));
    // The first policy sends no permission mode, so this is the default.
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("download"));
    // The hex text was decoded to three bytes, with the leading zero byte kept. hex() prints them
    // in upper case.
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("00FF10"));
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("12**"));
    EXPECT_EQ(q.value(5).toInt(), 3);
    EXPECT_EQ(q.value(6).toLongLong(), 1700000000);
    // "soon" reads as 0, which is stored as NULL and not as the time 0.
    EXPECT_TRUE(q.value(7).isNull());
    EXPECT_EQ(q.value(8).toLongLong(), 1700000500);
    EXPECT_EQ(q.value(9).toInt(), 1);
    EXPECT_EQ(q.value(10).toString(), QStringLiteral("approved"));
    EXPECT_EQ(q.value(11).toString(), QStringLiteral("{}"));
    // The policy is recorded under the receiving user's id on this node.
    EXPECT_EQ(q.value(12).toLongLong(), bobId);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(1).toString(), QString());
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("previewOnly"));
    // hex() gives an empty text for NULL and for an empty blob alike, so the query asks for NULL
    // separately.
    EXPECT_EQ(q.value(13).toInt(), 1);
    EXPECT_EQ(q.value(10).toString(), QStringLiteral("pending"));
}

// The wrap still belongs to "node-a" when the request is stored. The provider and status are kept
// as sent, and the reason marks that this node's own wrap is yet to be made.
TEST_F(XferReceive, LocalKeyEnvelopeIsStoredAsPending)
{
    QJsonObject body = validRequest();
    setEnvelope(body, localEnvelope());
    receive(body);
    ASSERT_EQ(err, QString());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT provider, provider_status, fallback_reason, cipher_rel_path, local_wrap_node_id "
                       "FROM task_file_crypto"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("yvok"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("local"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("receiver_fallback_envelope_pending"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("/task/node-a/tenant-1/T/F1/cipher/final.yvok"));
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("node-a"));
}

TEST_F(XferReceive, StorageRefusalReachesTheSenderAsTargetSpaceAndReleasesTheQuota)
{
    // Names the source because the reservation code speaks of the node it runs on. To the sender
    // this node is the target, so the code must be changed on the way out.
    storageRefusal = makeStorageError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"), 5000,
                                      100, true, 1200);
    takeLastStorageError(QStringLiteral("source_storage_space_insufficient"));
    receive(validRequest());
    EXPECT_EQ(status, 507);
    EXPECT_EQ(err, QStringLiteral("target_storage_space_insufficient"));
    // Asks under the code the sender gets, which shows that the details were kept under the new
    // code and not only under the old one.
    const std::optional<StorageError> last = takeLastStorageError(err);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->volumeRole, QStringLiteral("data"));
    EXPECT_EQ(last->requiredBytes, 5000);
    EXPECT_EQ(last->retryAfterSeconds, 1200);
    // The message must belong to the new code as well; the old text would speak of the wrong node.
    EXPECT_EQ(last->message, storageErrorUserMessage(QStringLiteral("target_storage_space_insufficient")));
    EXPECT_EQ(count("task"), 0);
    // The quota was reserved before storage was refused. The row therefore exists, but released
    // with a reason.
    EXPECT_EQ(activeAccountReservations(), 0);
    EXPECT_EQ(sql("SELECT release_reason FROM account_storage_reservation").toString(),
              QStringLiteral("operation_aborted"));
}

// The chunk folders cannot be made for want of room on this node's data volume (here: not one file node left): the
// sender is answered with the storage refusal it waits on, no server path, nothing stays; once space returns the
// same request is taken.
TEST_F(XferReceive, NoRoomForTheChunkFoldersReachesTheSenderAsTargetSpace)
{
    ASSERT_TRUE(QDir().mkpath(config.dataRoot));
    {
        // The inner block limits the life of the small volume, so the second request below runs
        // after it is gone.
        SmallVolume volume(config.dataRoot, 1024 * 1024, 1);
        SKIP_WITHOUT_SMALL_VOLUME(volume);
        // The result is dropped on purpose. What counts is the error found under this code after
        // the request.
        takeLastStorageError(QStringLiteral("target_storage_space_insufficient"));
        receive(validRequest());
        EXPECT_EQ(status, 507);
        EXPECT_EQ(err, QStringLiteral("target_storage_space_insufficient"));
        const std::optional<StorageError> last = takeLastStorageError(err);
        ASSERT_TRUE(last.has_value());
        EXPECT_TRUE(last->retryable);
        EXPECT_EQ(last->volumeRole, QStringLiteral("data"));
        // The hook granted the storage here, so the request fails after both reservations were
        // made and has to undo more than in a refused reservation.
        EXPECT_EQ(count("task"), 0);
        EXPECT_EQ(activeAccountReservations(), 0);
    }
    // The same task id is used again. A task left over from the failure would now stand in the
    // way.
    const QJsonObject reply = receive(validRequest());
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(reply.value("taskId").toString(), QStringLiteral("TASK0000001"));
}

TEST_F(XferReceive, FailureInsideTheTransactionLeavesNothingAndReleasesBothReservations)
{
    // Lets the first file pass and stops at the second, in the middle of the task's rows. ABORT
    // undoes only the failing statement and leaves the transaction open, so the rest goes away
    // only if the service rolls back. The trigger is temporary and works because the service uses
    // this same connection.
    sql("CREATE TEMP TRIGGER fail_second_file BEFORE INSERT ON task_file WHEN NEW.file_id='F2' "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    QJsonObject body = validRequest();
    body.insert("fileList", QJsonArray{fileEntry("F1"), fileEntry("F2")});
    // A policy is part of the request so that its table is covered by the check for leftovers too.
    setPolicies(body, {QJsonObject{{"fileId", "F1"}}});
    receive(body);
    EXPECT_EQ(status, 500);
    // The database's own message follows the prefix, so only the start is compared.
    EXPECT_TRUE(err.startsWith("xfer_file_insert_failed:")) << err.toStdString();
    for (const char* table : {"task", "task_recipient", "task_file", "file_outbound_policy", "task_file_crypto"})
        EXPECT_EQ(count(table), 0) << table;
    // The two reservations are released separately and with different reasons, so each table is
    // checked by itself.
    EXPECT_EQ(sql("SELECT state || '/' || release_reason FROM storage_reservation").toString(),
              QStringLiteral("released/cross_node_request_not_committed"));
    EXPECT_EQ(sql("SELECT state || '/' || release_reason FROM account_storage_reservation").toString(),
              QStringLiteral("released/operation_aborted"));
}

// The rows of a task's files and of their ledger entries, in row-id order, each column as "name=type:value": row
// ids become positions among the task's rows of that table, the task id text "<task>", generated ledger ids are
// dropped and times from `from` on "<now>".
QStringList fileAndLedgerRows(const QSqlDatabase& db, qint64 taskPk, qint64 from)
{
    QSqlQuery t(db);
    t.prepare("SELECT task_id FROM task WHERE id=?");
    t.addBindValue(taskPk);
    EXPECT_TRUE(t.exec() && t.next());
    const QString taskId = t.value(0).toString();
    const QString files = QStringLiteral("SELECT id FROM task_file WHERE task_pk=%1").arg(taskPk);
    // task_file must come first: the rows of the other tables are described by file positions,
    // which are known only after the files have been read.
    const std::pair<const char*, QString> tables[] = {
        {"task_file", QStringLiteral("task_pk=%1").arg(taskPk)},
        {"content_object",
         QStringLiteral("id IN (SELECT content_object_id FROM task_file WHERE task_pk=%1)").arg(taskPk)},
        {"content_artifact", QStringLiteral("file_pk IN (%1)").arg(files)},
        {"content_reference", QStringLiteral("task_pk=%1 OR file_pk IN (%2)").arg(taskPk).arg(files)},
        {"task_file_crypto", QStringLiteral("file_pk IN (%1)").arg(files)}};
    QMap<QString, QMap<qint64, int>> position;  // table -> row id -> position
    QStringList out;
    for (const auto& [table, where] : tables) {
        QSqlQuery q(db);
        EXPECT_TRUE(
            q.exec(QStringLiteral("SELECT * FROM %1 WHERE %2 ORDER BY id").arg(QString::fromLatin1(table), where)))
            << q.lastError().text().toStdString();
        QMap<qint64, int>& ids = position[table];
        while (q.next()) {
            const QSqlRecord r = q.record();
            // The size is read before the insert, so positions count from 0. The label below uses
            // size - 1 to give the same number.
            ids.insert(q.value("id").toLongLong(), int(ids.size()));
            QStringList columns{QStringLiteral("%1 #%2").arg(table).arg(ids.size() - 1)};
            for (int i = 0; i < r.count(); ++i) {
                const QString column = r.fieldName(i);
                const QVariant v = q.value(i);
                // These ids differ between any two tasks, so they say nothing about whether the
                // rows are alike.
                if (column == "id" || column == "object_id" || column == "artifact_id" || column == "reference_id")
                    continue;
                // The type is part of the text, so the number 4 and the text "4" do not pass as
                // equal.
                QString text =
                    v.isNull() ? QStringLiteral("NULL") : QStringLiteral("%1:%2").arg(v.typeName(), v.toString());
                // A NULL keeps its own text and skips the replacements, so a link that is missing
                // on one side only is seen as a difference.
                if (v.isNull()) {
                } else if (column == "task_pk") {
                    // A row that belongs to another task keeps its number and so stands out.
                    text = v.toLongLong() == taskPk ? QStringLiteral("<task pk>") : text;
                } else if (column == "file_pk") {
                    // A file that is not one of this task's files gives -1.
                    text = QStringLiteral("file #%1").arg(position["task_file"].value(v.toLongLong(), -1));
                } else if (column == "origin_key") {
                    // The key is the file's row id stored as text, so it is turned into a number
                    // before the lookup.
                    text = QStringLiteral("file #%1").arg(position["task_file"].value(v.toString().toLongLong(), -1));
                } else if (column == "content_object_id" || column == "cipher_artifact_id") {
                    text = QStringLiteral("set");
                } else if (v.typeId() == QMetaType::LongLong && v.toLongLong() >= from) {
                    // A whole number at or after the start of the test is taken for a time. The
                    // file sizes end at 198404, far below it, and so stay visible. A time further
                    // in the future is replaced too, which means its exact value is not compared.
                    text = QStringLiteral("<now>");
                }
                // The task id also occurs inside longer texts, so it is replaced wherever it
                // appears.
                text.replace(taskId, QStringLiteral("<task>"));
                columns << column + QLatin1Char('=') + text;
            }
            out << columns.join(QStringLiteral(", "));
        }
    }
    return out;
}

TEST_F(XferReceive, ManyFilesGetTheLedgerRowsOfRegistrationFileAfterFile)
{
    // Files of many sizes, every third one encrypted; the request also names a recipient on another node.
    const qint64 from = QDateTime::currentSecsSinceEpoch();
    // Builds the same request for both tasks, so any difference between their rows comes from the
    // way they were registered.
    auto request = [](const QString& taskId) {
        QJsonObject body = validRequest(taskId);
        QJsonArray recipients = body.value("recipients").toArray();
        recipients.append(QJsonObject{{"username", "carol"}, {"dstNode", "node-c"}, {"displayText", "Carol"}});
        body.insert("recipients", recipients);
        QJsonArray list;
        for (int i = 0; i < 200; ++i) {
            // The sizes run from 1 byte to 1 + 199 * 997 = 198404 bytes. With chunks of 64 bytes
            // that is from 1 to 3101 chunks, so the bitmaps differ in length as well.
            QJsonObject f = fileEntry(QStringLiteral("F%1").arg(i), 1 + i * 997, 64);
            // True for 0, 3 and so on up to 198, which makes 67 files.
            if (i % 3 == 0) {
                f.insert("cryptoEnvelopeVersion", 1);
                f.insert("cryptoEnvelope", localEnvelope());
            }
            list.append(f);
        }
        body.insert("fileList", list);
        return body;
    };
    // Read before both requests, so growth can be seen after them.
    const qint64 fileBefore = QFileInfo(config.dbPath).size();
    receive(request("TASK-ONE"));
    ASSERT_EQ(err, QString());
    receive(request("TASK-TWO"));
    ASSERT_EQ(err, QString());
    // Together the two commits fill the log past the threshold: it was copied into the database file, and the
    // connection checkpoints by itself again.
    EXPECT_GT(QFileInfo(config.dbPath).size(), fileBefore);
    // SQLite keeps this setting for each connection, so it is read on the connection the service
    // wrote with.
    EXPECT_EQ(sql("PRAGMA wal_autocheckpoint").toInt(), kVyrnWalAutocheckpointPages);
    const qint64 one = sql("SELECT id FROM task WHERE task_id='TASK-ONE'").toLongLong();
    const qint64 two = sql("SELECT id FROM task WHERE task_id='TASK-TWO'").toLongLong();

    // The second task's ledger rows again, written file after file by the ledger service.
    sql("CREATE TEMP TABLE old_objects AS SELECT content_object_id AS id FROM task_file WHERE task_pk=?", {two});
    // References and artifacts go before the objects, while the file rows stay. The object ids
    // were saved in the temporary table because the links to them are cleared in the next steps.
    sql("DELETE FROM content_reference WHERE task_pk=?", {two});
    sql("DELETE FROM content_artifact WHERE file_pk IN (SELECT id FROM task_file WHERE task_pk=?)", {two});
    // Besides the link, the retention and activity columns are overwritten, so registration has to
    // fill them again. Values left from the request would match without proving anything.
    sql("UPDATE task_file SET content_object_id=NULL, incomplete_upload_days=1, pending_approval_file_days=7, "
        "completed_file_days=7, retention_snapshot_at=NULL, last_chunk_activity_at=NULL WHERE task_pk=?",
        {two});
    // Uses the saved ids, since the file rows no longer point to their objects.
    sql("DELETE FROM content_object WHERE id IN (SELECT id FROM old_objects)");
    QSqlQuery files(db);
    // Registers in row-id order, because the comparison matches rows by their position.
    ASSERT_TRUE(files.exec(QStringLiteral("SELECT id FROM task_file WHERE task_pk=%1 ORDER BY id").arg(two)));
    VyrnContentLedgerService ledger(config, db);
    while (files.next())
        ASSERT_TRUE(ledger.registerTaskFileContent(two, files.value(0).toLongLong(), &err)) << err.toStdString();

    // The first task still has the rows its request wrote, the second has those of the ledger
    // service.
    const QStringList atOnce = fileAndLedgerRows(db, one, from);
    const QStringList fileByFile = fileAndLedgerRows(db, two, from);
    // 200 files with their objects, chunk artifacts and receiver references, and 67 crypto rows.
    ASSERT_EQ(atOnce.size(), 200 * 4 + 67);
    // The loop below reads both lists with one index, so unequal lengths must stop the test here.
    ASSERT_EQ(fileByFile.size(), atOnce.size());
    for (qsizetype i = 0; i < atOnce.size(); ++i)
        EXPECT_EQ(atOnce.at(i), fileByFile.at(i));
}

TEST(XferRequestFormat, ReadersOfTheWireForms)
{
    // Spaces around a number in a text are ignored; a text that is no number and a boolean both
    // give 0. Negative numbers pass through, so the caller has to check the range.
    EXPECT_EQ(jsonInt64(QJsonValue(QStringLiteral(" 1700000000 "))), 1700000000);
    EXPECT_EQ(jsonInt64(QJsonValue(QStringLiteral("soon"))), 0);
    EXPECT_EQ(jsonInt64(QJsonValue(-3)), -3);
    EXPECT_EQ(jsonInt64(QJsonValue(true)), 0);
    // "AAEC" decodes to the bytes 00 01 02. A member that is not a text gives an empty array and
    // no error, so the caller has to check the length.
    EXPECT_EQ(base64Field(QJsonObject{{"k", "AAEC"}}, "k"), QByteArray::fromHex("000102"));
    EXPECT_EQ(base64Field(QJsonObject{{"k", 5}}, "k"), QByteArray());

    // The digest covers the identity and the file list, keys sorted.
    const QJsonArray files{QJsonObject{{"fileId", "F1"}}};
    const QString digest = xferRequestDigest("node-a", "corp-a", 7, "T1", 9, files);
    EXPECT_EQ(digest.size(), 64);
    // Spells out the exact text that is hashed: compact JSON with the tenant and user ids as
    // texts, "7" and "9". Another spacing, order or number form would give the same request a
    // different digest.
    EXPECT_EQ(digest, QString::fromLatin1(QCryptographicHash::hash(
                                              "{\"corpId\":\"corp-a\",\"dstUserId\":\"9\",\"files\":[{\"fileId\":"
                                              "\"F1\"}],\"operation\":\"cross_node_receive\",\"srcNode\":\"node-a\","
                                              "\"taskId\":\"T1\",\"tenantId\":\"7\"}",
                                              QCryptographicHash::Sha256)
                                              .toHex()));
    // Only the receiving user differs, and that alone must change the digest.
    EXPECT_NE(xferRequestDigest("node-a", "corp-a", 7, "T1", 10, files), digest);

    StorageError source;
    source.code = QStringLiteral("source_storage_space_insufficient");
    source.volumeRole = QStringLiteral("data");
    // Only a code that names the source side is turned into its target form. The inode code names
    // neither side and passes unchanged.
    EXPECT_EQ(receiverStorageError(source).code, QStringLiteral("target_storage_space_insufficient"));
    source.code = QStringLiteral("storage_inode_space_insufficient");
    EXPECT_EQ(receiverStorageError(source).code, QStringLiteral("storage_inode_space_insufficient"));
}

}  // namespace

}  // namespace xfer_receive_test
