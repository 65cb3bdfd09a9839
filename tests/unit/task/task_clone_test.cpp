// Delivery cloning over a real database: source tasks created through the send operation and finished by hand
// (status, server hash, stored final or encrypted file), the real account-quota reservations, and faults injected
// with temporary triggers on the request's connection.
#include "task_ops_fixture.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_log_sync.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "support/approval_hooks.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_clone.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace task_clone_test {

namespace
{

// The hash each file declares in the send request. It differs from the server hash below, so a
// check that finds the server hash on a clone or in a digest cannot be met by the declared one.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
// The hash written by hand as the result of a finished upload. It also serves as the plain hash of
// the crypto row, the hash in the scan record and the content hash inside the request digest, and
// those have to agree for the tests that use them.
const QString kServerSha = QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

// Keeps order, blanks and duplicates as given, because the recipient tests depend on the operation
// itself doing the trimming and folding.
QJsonArray texts(const QStringList& list)
{
    QJsonArray out;
    for (const QString& s : list)
        out.append(s);
    return out;
}

// Every test follows the same path: finishedSource makes a task that can be cloned, a test may
// then alter rows or files, clone sends the request, and the checks read the database directly.
// Connection, configuration, tenant and the users alice and bob come from the base fixture; userId
// is alice's id, as the sender checks show.
class CloneTest : public TaskOpsTest
{
  protected:
    // The base set-up has to run first, since the users and the policy row below need its database
    // and tenant.
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        zulvas_test::installApprovalHooks();
        // This size fixes the chunk counts the tests expect: 5000 bytes need two chunks of 4096,
        // 10 bytes need one. The bitmaps in the first clone test, 03 and 01, follow from it, so
        // another size here changes them.
        cfg.transfer.chunkSize = 4096;
        carolId = addUser(QStringLiteral("carol"));
        daveId = addUser(QStringLiteral("dave"));
        // One approval level, held by the admin role, applies to the tenant's sends. The sources
        // never pass through that level; finishedSource sets their approval status directly.
        insertRow(QStringLiteral("approval_workflow_policy"),
                  {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                   {QStringLiteral("tenant_id"), tenantId},
                   {QStringLiteral("policy_id"), QStringLiteral("default")},
                   {QStringLiteral("scope_type"), QStringLiteral("enterprise")},
                   {QStringLiteral("scenario_key"), QStringLiteral("default")},
                   {QStringLiteral("levels_json"), QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])")},
                   {QStringLiteral("updated_at"), 1}});
    }

    // A task alice sends to bob with files of the given sizes, then finished by hand with its final files on disk.
    QString finishedSource(const QList<qint64>& sizes = {5000, 10})
    {
        // The declared totals are computed from the same list as the file entries, so they cannot
        // disagree. The default sizes 5000 and 10 declare two files and 5010 bytes, which are the
        // file count and total size the clones are later expected to carry.
        QJsonArray files;
        qint64 total = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            files.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("f%1.bin").arg(i)},
                                     {QStringLiteral("size"), static_cast<double>(sizes.at(i))},
                                     {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                                     {QStringLiteral("sha256"), kSha}});
            total += sizes.at(i);
        }
        const QJsonObject body{
            {QStringLiteral("recipients"), QJsonArray{QStringLiteral("bob")}},
            {QStringLiteral("subject"), QStringLiteral("Quarterly")},
            {QStringLiteral("fileList"), QJsonObject{{QStringLiteral("fileCnt"), files.size()},
                                                     {QStringLiteral("totalSize"), static_cast<double>(total)},
                                                     {QStringLiteral("fileList"), files}}}};
        const Answer sent = call(&VyrnTaskService::sendAdd, alice, body);
        // EXPECT is used here because ASSERT returns from the function without a value, which
        // compiles only in a function returning void. After a failed send the helper therefore
        // runs on to its end, and the later checks fail as well.
        EXPECT_TRUE(sent.err.isEmpty()) << sent.err.toStdString();
        const QString taskId = sent.body.value(QStringLiteral("taskId")).toString();
        // Approval and completion are separate conditions for cloning: the refusal cases set
        // approval_status back to pending, or status to C, and get clone_source_task_not_ready for
        // either one.
        EXPECT_EQ(
            exec(QStringLiteral("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?"), {taskId}),
            QString());
        // A file counts as finished when its chunk count is reached and a server hash is stored.
        // The refusal cases undo one of the two at a time and expect clone_source_file_not_ready.
        EXPECT_EQ(exec(QStringLiteral("UPDATE task_file SET status='F', chunk_fin_cnt=chunk_cnt, sha256_server=? "
                                      "WHERE task_pk=(SELECT id FROM task WHERE task_id=?)"),
                       {kServerSha, taskId}),
                  QString());
        // The sources here carry no scan record: their frozen plans skip the virus stage, and the clones inherit that.
        EXPECT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE "
                                      "step_key='virus' AND plan_pk IN (SELECT id FROM file_security_processing_plan "
                                      "WHERE task_pk=(SELECT id FROM task WHERE task_id=?))"),
                       {taskId}),
                  QString());
        // Opening a file for writing creates it but not its directories, hence the mkpath. The
        // files stay empty although their rows say 5000 and 10 bytes: the clones here succeed on
        // the presence of the file, so no test may count on its content.
        for (const QString& fileId : fileIds(taskId)) {
            const QString path = finalPath(taskId, fileId);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        }
        return taskId;
    }

    // The order by row id makes the list follow the order of the files in the task, so value(0) is
    // F000001 and positions can be compared between a source and its clones.
    QStringList fileIds(const QString& taskId)
    {
        QStringList out;
        QSqlQuery q(conn());
        q.prepare(QStringLiteral("SELECT f.file_id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? "
                                 "ORDER BY f.id"));
        q.addBindValue(taskId);
        q.exec();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // The path contains the task id. A test that changes a task's id must therefore move the file
    // too, or the clone no longer finds it.
    QString finalPath(const QString& taskId, const QString& fileId) const
    {
        return taskFinalPath(cfg, cfg.nodeId, tenantKey(tenantId), taskId, fileId);
    }

    // Works for any task id, clones included, despite its name; several tests use it to get from a
    // delivery's taskId to its rows.
    qint64 sourcePk(const QString& taskId)
    {
        return value(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    }

    // A crypto row for the source's first file; its final file goes and the encrypted one takes its place.
    void encryptFirstFile(const QString& taskId)
    {
        // The row is found through both the task key and the file id, because file ids such as
        // F000001 repeat in every task.
        const QString fileId = fileIds(taskId).value(0);
        const qint64 filePk =
            value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? AND file_id=?"), {sourcePk(taskId), fileId})
                .toLongLong();
        // The wrapped key holds a zero byte and a byte above 7F, so a copy that went through text
        // would not compare equal. The creation time 5 is far from any real time, which lets the
        // clone's own time be told apart. A failed ASSERT leaves this helper only; the calling
        // test continues.
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, mode, algorithm, frame_size, "
                                      "cipher_rel_path, plain_sha256, wrap_iv, wrapped_key, created_at, updated_at) "
                                      "VALUES(?,'yvok','frame','AES-256-GCM',65536,'rel/cipher',?,X'0102',X'00FF10',"
                                      "5,5)"),
                       {filePk, kServerSha}),
                  QString());
        // With the final file gone, a clone can succeed only by accepting the encrypted file in
        // its place. It also means that deleting the encrypted file afterwards has to be reported
        // as a missing cipher and not as a missing final file.
        QFile::remove(finalPath(taskId, fileId));
        const QString cipher = taskCipherPath(cfg, cfg.nodeId, tenantKey(tenantId), taskId, fileId);
        QDir().mkpath(QFileInfo(cipher).path());
        QFile f(cipher);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    // The form taking a whole body is for malformed requests and other callers; the form below
    // builds a plain request and sends it as alice, the creator of the sources.
    Answer clone(const QJsonObject& body, const AuthUser& who)
    {
        return call(&VyrnTaskService::sendCloneDeliveries, who, body);
    }
    Answer clone(const QString& source, const QStringList& to)
    {
        return clone(QJsonObject{{QStringLiteral("sourceTaskId"), source}, {QStringLiteral("recipients"), texts(to)}},
                     alice);
    }

    // The rows a request may write.
    QString written()
    {
        // Joins nine row counts with commas: positions 0 to 7 are the tables in the order listed,
        // position 8 the clone reservations. The scan test cuts out positions 0 to 7, so the order
        // matters. Counts show added and removed rows; a row changed in place leaves the string as
        // it is.
        QStringList parts;
        for (const char* table : {"task", "task_file", "task_recipient", "task_user_visibility", "task_file_crypto",
                                  "file_outbound_policy", "content_reference", "task_event"})
            parts << QString::number(count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))));
        // Restricted to clone_delivery so that reservations of other operations, such as the send
        // that made the source, stay out of the comparison.
        parts << QString::number(count(
            QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE operation_type='clone_delivery'")));
        return parts.join(u',');
    }

    // Account ids of the two usual recipients, set afresh in SetUp for each test.
    qint64 carolId = 0, daveId = 0;
};

// Chunk 0 is the lowest bit of the first byte and unused high bits stay zero. Nine chunks fill one
// byte and one bit of the next, ff 01; fifteen leave the top bit clear, ff 7f. A count of zero or
// below gives an empty array.
TEST(CloneHelpers, AllChunksBitmapSetsExactlyTheChunksPresent)
{
    const struct {
        int chunks;
        QByteArray bytes;
    } cases[] = {
        {9, QByteArray::fromHex("ff01")},
        {8, QByteArray::fromHex("ff")},
        {16, QByteArray::fromHex("ffff")},
        {1, QByteArray::fromHex("01")},
        {15, QByteArray::fromHex("ff7f")},
        {0, QByteArray()},
        {-3, QByteArray()},
    };
    // The hex form makes a failure readable, and the chunk count printed with it names the case.
    for (const auto& c : cases)
        EXPECT_EQ(allChunksBitmap(c.chunks).toHex(), c.bytes.toHex()) << c.chunks;
}

// The length of 29 includes the three letters of the prefix. The first clone test relies on it to
// recognise a new id in a stored row, since the ids it inserts for the source, FOPsrc1 and
// FOPsrc2, have 7 characters.
TEST(CloneHelpers, PolicyIdsAreNewAndCarryThePrefix)
{
    const QString a = newOutboundPolicyId();
    const QString b = newOutboundPolicyId();
    EXPECT_EQ(a.size(), 29);
    EXPECT_TRUE(a.startsWith(QStringLiteral("FOP")));
    EXPECT_NE(a, b);
}

// Covers in one request what a clone copies, what it sets anew and what it leaves out. The source
// has an encrypted and a plain file, and two policies chosen so that each copied, reset or
// defaulted column has a value that shows which happened.
TEST_F(CloneTest, ClonesAreFinishedTasksOverTheSameStoredContent)
{
    const QString source = finishedSource({5000, 10});
    encryptFirstFile(source);
    const qint64 srcPk = sourcePk(source);
    // This policy carries the values a clone must not take over unchanged: two extractions used,
    // the watermark on, an empty scope and no approval status. Its file_id is NULL, so it belongs
    // to the task as a whole, and its code hash contains zero bytes.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                  "permission_mode, extract_code_hash, extract_count_limit, extract_count_used, "
                                  "recipient_scope, watermark_required, created_at, updated_at, approval_status) "
                                  "VALUES('corp-lc',?,'FOPsrc1',?,NULL,'download',X'00AB00',3,2,'',1,7,8,NULL)"),
                   {tenantId, source}),
              QString());
    // The counterpart with values that are to be kept: a file of its own, a filled scope, a
    // pending approval and an end of validity. Together the two show that the defaults are applied
    // to empty values and do not overwrite given ones.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                  "permission_mode, extract_count_limit, recipient_scope, created_at, updated_at, "
                                  "approval_status, valid_until) "
                                  "VALUES('corp-lc',?,'FOPsrc2',?,'F000002','previewOnly',0,'{\"a\":1}',7,8,"
                                  "'pending',99)"),
                   {tenantId, source}),
              QString());
    // Counted before the clone, because the send that made the source may have logged events of
    // its own; the clones must add none.
    const qint64 eventsBefore = count(QStringLiteral("SELECT COUNT(*) FROM task_event"));

    const Answer a = clone(source, {"carol", " dave@node-a "});
    // An ASSERT, since the deliveries read below would be empty after an error and the loop over
    // them would then check nothing.
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value(QStringLiteral("sourceTaskId")).toString(), source);
    EXPECT_EQ(a.body.value(QStringLiteral("deliveryCount")).toInt(), 2);
    const QJsonArray deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
    ASSERT_EQ(deliveries.size(), 2);
    EXPECT_EQ(deliveries.at(0).toObject().value(QStringLiteral("dst")).toString(), QStringLiteral("carol"));
    // The surrounding blanks are trimmed but the node part stays in dst and dstAddress, while
    // dstUser is the bare account name. Here node-a is the local node; the refusal test shows
    // node-b being turned down.
    EXPECT_EQ(deliveries.at(1).toObject().value(QStringLiteral("dst")).toString(), QStringLiteral("dave@node-a"));
    EXPECT_EQ(deliveries.at(1).toObject().value(QStringLiteral("dstUser")).toString(), QStringLiteral("dave"));
    EXPECT_EQ(deliveries.at(1).toObject().value(QStringLiteral("dstAddress")).toString(),
              QStringLiteral("dave@node-a"));
    const QJsonObject admission = a.body.value(QStringLiteral("accountStorageReservation")).toObject();
    const QString reservation = admission.value(QStringLiteral("reservationId")).toString();
    EXPECT_FALSE(reservation.isEmpty());
    // A first request takes a new reservation. The repeat test expects true at the same place.
    EXPECT_FALSE(admission.value(QStringLiteral("reused")).toBool());

    // The same checks run for both recipients, so the copy for the second must be as complete as
    // that for the first. The trace names the recipient in a failure message.
    for (const QJsonValue& d : deliveries) {
        const QString taskId = d.toObject().value(QStringLiteral("taskId")).toString();
        const QString user = d.toObject().value(QStringLiteral("dstUser")).toString();
        SCOPED_TRACE(user.toStdString());
        const qint64 pk = sourcePk(taskId);
        ASSERT_GT(pk, 0);
        const QVariantMap t = row(QStringLiteral("task"), pk);
        // Stage and status are compared as one text: U and F together say that the upload is
        // finished.
        EXPECT_EQ(t.value("stage").toString() + t.value("status").toString(), QStringLiteral("UF"));
        EXPECT_EQ(t.value("approval_status").toString(), QStringLiteral("approved"));
        // The approved status comes without a level or a filing id, so the clone has gone through
        // no approval run of its own.
        EXPECT_TRUE(t.value("approval_level").isNull());
        EXPECT_TRUE(t.value("filing_id").isNull());
        EXPECT_EQ(t.value("creator_user_id").toLongLong(), userId);
        EXPECT_EQ(t.value("src_user").toString(), QStringLiteral("alice"));
        EXPECT_EQ(t.value("dst_user").toString(), user);
        EXPECT_EQ(t.value("display_no").toString(), d.toObject().value(QStringLiteral("displayNo")).toString());
        // Every clone of the request carries the id of the one reservation. Other tests use this
        // column to find the tasks a request wrote.
        EXPECT_EQ(t.value("account_quota_reservation_id").toString(), reservation);
        EXPECT_EQ(t.value("file_cnt").toInt(), 2);
        EXPECT_EQ(t.value("total_size").toLongLong(), 5010);
        // Creation, activation and completion share one time. It is read from the row and not from
        // the clock, so the expiry checks below are exact even if the second changes while the
        // test runs.
        const qint64 now = t.value("created_at").toLongLong();
        EXPECT_EQ(t.value("activated_at").toLongLong(), now);
        EXPECT_EQ(t.value("finished_at").toLongLong(), now);
        const QJsonObject payload = parseJsonObjectText(t.value("approval_payload_json").toString());
        // The exact number of keys is checked, so an entry added to the payload shows here.
        EXPECT_EQ(payload.size(), 7);
        const QJsonArray payloadRecipients = payload.value(QStringLiteral("recipients")).toArray();
        ASSERT_EQ(payloadRecipients.size(), 1);
        // The default of -1 keeps a missing ordinal from being read as 0.
        EXPECT_EQ(payloadRecipients.at(0).toObject().value(QStringLiteral("ordinal")).toInt(-1), 0);
        // The display text is the account name even where the request gave an address: for
        // dave@node-a it is dave.
        EXPECT_EQ(payload.value(QStringLiteral("dstDisplayText")).toString(), user);

        // Seven days after the creation of the clone, 604800 seconds. The recipient row, the files
        // and the content references all have to end at this same time.
        const qint64 expiry = now + 7 * 86400;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_recipient WHERE task_pk=? AND ordinal=0 AND "
                                       "first_downloadable_at=? AND file_expires_at=? AND display_text=?"),
                        {pk, now, expiry, user}),
                  1);
        // Ordering by side puts receiver before sender, which gives the joined text a fixed form.
        // The exact text also excludes a third entry, for instance one for bob, who received the
        // source.
        EXPECT_EQ(
            value(QStringLiteral("SELECT group_concat(side || ':' || user_id, ',') FROM (SELECT side, user_id "
                                 "FROM task_user_visibility WHERE task_pk=? ORDER BY side)"),
                  {pk})
                .toString(),
            QStringLiteral("receiver:%1,sender:%2").arg(user == QLatin1String("carol") ? carolId : daveId).arg(userId));
        // Files: the source's identity, content objects and hashes; finished with every chunk present.
        EXPECT_EQ(count(QStringLiteral(
                            "SELECT COUNT(*) FROM task_file c JOIN task_file s ON s.task_pk=? AND s.file_id=c.file_id "
                            "WHERE c.task_pk=? AND c.content_object_id=s.content_object_id AND "
                            "c.sha256_server=s.sha256_server AND c.chunk_fin_cnt=c.chunk_cnt AND c.status='F' AND "
                            "c.stage='U' AND c.expires_at=? AND c.first_downloadable_at=? AND c.finished_at=?"),
                        {srcPk, pk, expiry, now, now}),
                  2);
        // One bit for each chunk: 5000 bytes make two chunks, 03, and 10 bytes make one, 01.
        EXPECT_EQ(value(QStringLiteral("SELECT group_concat(hex(chunk_bitmap), ',') FROM (SELECT chunk_bitmap FROM "
                                       "task_file WHERE task_pk=? ORDER BY id)"),
                        {pk})
                      .toString(),
                  QStringLiteral("03,01"));
        // The encrypted file's record is copied byte for byte; the plain file has none.
        EXPECT_EQ(
            count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto c JOIN task_file f ON f.id=c.file_pk WHERE "
                                 "f.task_pk=? AND f.file_id='F000001' AND c.wrapped_key=X'00FF10' AND "
                                 "c.cipher_rel_path='rel/cipher' AND c.created_at=?"),
                  {pk, now}),
            1);
        // The check above finds the record of the encrypted file; this one shows that there is no
        // other, so the plain file did not get one.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto c JOIN task_file f ON f.id=c.file_pk "
                                       "WHERE f.task_pk=?"),
                        {pk}),
                  1);
        // Two files with a sender and a receiver reference each make four rows, all ending with
        // the delivery.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE task_pk=? AND expires_at=? AND "
                                       "reference_type IN ('sender','receiver')"),
                        {pk, expiry}),
                  4);
        // Policies: new ids, counters and watermark reset, defaults for the empty scope and approval.
        EXPECT_EQ(value(QStringLiteral(
                            "SELECT group_concat(length(policy_id) || '|' || COALESCE(file_id,'NULL') || '|' || "
                            "hex(COALESCE(extract_code_hash,'')) || '|' || extract_count_limit || '|' || "
                            "extract_count_used || '|' || recipient_scope || '|' || watermark_required || '|' || "
                            "approval_status || '|' || COALESCE(valid_until,'NULL') || '|' || created_at, ';') FROM "
                            "(SELECT * FROM file_outbound_policy WHERE task_id=? ORDER BY id)"),
                        {taskId})
                      .toString()
                      .toStdString(),
                  std::string("29||00AB00|3|0|{}|0|approved|NULL|7;29|F000002||0|0|{\"a\":1}|0|pending|99|7"));
    }
    // Compared as JSON values; the loop has already matched each number with the one stored on its
    // task.
    EXPECT_NE(deliveries.at(0).toObject().value(QStringLiteral("displayNo")),
              deliveries.at(1).toObject().value(QStringLiteral("displayNo")));
    // Two policies of the source and two for each of the two clones make six ids, all different.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(DISTINCT policy_id) FROM file_outbound_policy")), 6);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), eventsBefore);
    // No row outside the committed state is allowed. That would hold for no rows at all as well,
    // so the next check asks for at least one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                   "state<>'committed'"),
                    {reservation}),
              0);
    EXPECT_GT(
        count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=?"), {reservation}),
        0);
}

// Each case changes one condition of a request that would otherwise succeed, and expects its own
// code and status, an empty body and unchanged row counts.
TEST_F(CloneTest, RefusalsWriteNothing)
{
    const QString source = finishedSource();
    addUser(QStringLiteral("erin"));
    // Status 1 is a disabled account. The operation answers for it exactly as for a name that does
    // not exist.
    ASSERT_EQ(exec(QStringLiteral("UPDATE app_user SET status=1 WHERE username='erin'")), QString());
    // Bob in the admin role. With his plain identity he is refused as not the creator, although he
    // is the recipient of the source; as an administrator he passes that check and still cannot
    // clone a cancelled task.
    const AuthUser admin = caller(bobId, QStringLiteral("bob"), QStringLiteral("admin"));
    const QJsonObject good{{QStringLiteral("sourceTaskId"), source},
                           {QStringLiteral("recipients"), QJsonArray{QStringLiteral("carol")}}};
    // Copies the good request and replaces one key, so the case list shows just what differs.
    auto with = [&](const QString& key, const QJsonValue& v) {
        QJsonObject b = good;
        b.insert(key, v);
        return b;
    };
    // Read before any case runs; the setups capture it and the source id by reference and are
    // called later, inside the loop, while both still exist.
    const QString firstFile = fileIds(source).value(0);
    // The setup runs inside the case's savepoint and may be null. Two cases need care: a
    // sourceTaskId that is blank text is an error and does not give way to taskId, and a recipient
    // list of a blank and a number counts as empty, since neither is a usable name.
    const struct Case {
        const char* name;
        QJsonObject body;
        std::function<void()> setup;
        QString code;
        int status;
        AuthUser who;
    } cases[] = {
        {"no source", QJsonObject{{QStringLiteral("recipients"), QJsonArray{QStringLiteral("carol")}}}, nullptr,
         "bad_clone_delivery_request", 400, alice},
        {"blank source beside taskId",
         QJsonObject{{QStringLiteral("sourceTaskId"), QStringLiteral("  ")},
                     {QStringLiteral("taskId"), source},
                     {QStringLiteral("recipients"), QJsonArray{QStringLiteral("carol")}}},
         nullptr, "bad_clone_delivery_request", 400, alice},
        {"no recipient", with(QStringLiteral("recipients"), QJsonArray{QStringLiteral(" "), 5}), nullptr,
         "bad_clone_delivery_request", 400, alice},
        {"other node", with(QStringLiteral("recipients"), QJsonArray{QStringLiteral("carol@node-b")}), nullptr,
         "clone_delivery_local_user_only", 409, alice},
        {"mail domain", with(QStringLiteral("recipients"), QJsonArray{QStringLiteral("carol@mail.example.com")}),
         nullptr, "clone_delivery_local_user_only", 409, alice},
        {"unknown user", with(QStringLiteral("recipients"), QJsonArray{QStringLiteral("zed")}), nullptr,
         "clone_delivery_receiver_missing", 404, alice},
        {"disabled user", with(QStringLiteral("recipients"), QJsonArray{QStringLiteral("erin")}), nullptr,
         "clone_delivery_receiver_missing", 404, alice},
        {"unknown source", with(QStringLiteral("sourceTaskId"), QStringLiteral("nope")), nullptr,
         "clone_source_task_not_found", 404, alice},
        {"received, not sent here", good,
         [&] { exec(QStringLiteral("UPDATE task SET src_node='node-b' WHERE task_id=?"), {source}); },
         "clone_source_task_not_found", 404, alice},
        {"not the creator", good, nullptr, "forbidden", 403, bob},
        {"awaiting approval", good,
         [&] { exec(QStringLiteral("UPDATE task SET approval_status='pending' WHERE task_id=?"), {source}); },
         "clone_source_task_not_ready", 409, alice},
        {"cancelled", good, [&] { exec(QStringLiteral("UPDATE task SET status='C' WHERE task_id=?"), {source}); },
         "clone_source_task_not_ready", 409, admin},
        {"file incomplete", good,
         [&] {
             // One incomplete file out of two is enough to refuse the whole request.
             exec(QStringLiteral("UPDATE task_file SET chunk_fin_cnt=0 WHERE file_id=? AND task_pk=?"),
                  {firstFile, sourcePk(source)});
         },
         "clone_source_file_not_ready", 409, alice},
        {"file without server hash", good,
         [&] { exec(QStringLiteral("UPDATE task_file SET sha256_server='' WHERE task_pk=?"), {sourcePk(source)}); },
         "clone_source_file_not_ready", 409, alice},
        {"file count", good, [&] { exec(QStringLiteral("UPDATE task SET file_cnt=3 WHERE task_id=?"), {source}); },
         "clone_source_file_count_mismatch", 409, alice},
        {"no content object", good,
         [&] {
             // Without a content object there is nothing for the clone to share, although the
             // final file itself is still on disk.
             exec(QStringLiteral("UPDATE task_file SET content_object_id=NULL WHERE task_pk=?"), {sourcePk(source)});
         },
         "clone_source_content_object_missing", 409, alice},
        {"final file gone", good, [&] { QFile::remove(finalPath(source, firstFile)); }, "clone_source_final_missing",
         409, alice},
        {"encrypted file gone", good,
         [&] {
             // Encrypting first makes the encrypted file the one that has to exist. The final file
             // is gone as well by then, so the expected code shows which of the two is looked for.
             encryptFirstFile(source);
             QFile::remove(taskCipherPath(cfg, cfg.nodeId, tenantKey(tenantId), source, firstFile));
         },
         "clone_source_cipher_missing", 409, alice},
    };
    // All cases use the one source. Whatever a case changes must be undone before the next, in the
    // database by the savepoint and on disk by the loop at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the finished source.
        ASSERT_EQ(exec(QStringLiteral("SAVEPOINT refusal")), QString());
        if (c.setup)
            c.setup();
        // Taken after the setup, so that rows the setup itself writes, such as the crypto row, are
        // not counted against the request.
        const QString before = written();
        const Answer a = clone(c.body, c.who);
        EXPECT_EQ(a.err, c.code);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.body.isEmpty());
        EXPECT_EQ(written(), before);
        // Rolling back to a savepoint undoes the changes but leaves the savepoint open; the
        // release closes it, so the next case can start its own under the same name.
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO refusal")), QString());
        ASSERT_EQ(exec(QStringLiteral("RELEASE refusal")), QString());
        // The savepoint does not cover the disk. Two cases delete a final file and one replaces
        // it, so all final files are created again here; for those that still exist this merely
        // empties them.
        for (const QString& fileId : fileIds(source)) {
            QFile f(finalPath(source, fileId));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }
}

// Shows which forms of the source id lead to the same task and that an administrator who is not
// the creator may clone it.
TEST_F(CloneTest, SourceIdFormsAndAdministrators)
{
    const QString source = finishedSource({10});
    // A numeric id is looked up as its decimal text; taskId serves only when sourceTaskId is absent or no text.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET task_id='42' WHERE task_id=?"), {source}), QString());
    // The id is part of the storage path, so the file has to follow the renamed task. Renaming a
    // file does not create the target directory, hence the mkpath first.
    QDir().mkpath(QFileInfo(finalPath(QStringLiteral("42"), QStringLiteral("F000001"))).path());
    ASSERT_TRUE(QFile::rename(finalPath(source, QStringLiteral("F000001")),
                              finalPath(QStringLiteral("42"), QStringLiteral("F000001"))));
    const AuthUser admin = caller(bobId, QStringLiteral("bob"), QStringLiteral("admin"));
    // The three ways in are a JSON number, an array that is no text and so lets the trimmed taskId
    // take over, and the plain text. Each case has another set of recipients, which makes each a
    // new request and not a repeat of an earlier one.
    const struct {
        const char* name;
        QJsonObject body;
        AuthUser who;
    } cases[] = {
        {"number", QJsonObject{{QStringLiteral("sourceTaskId"), 42}, {QStringLiteral("recipients"), texts({"carol"})}},
         alice},
        {"taskId fallback",
         QJsonObject{{QStringLiteral("sourceTaskId"), QJsonArray{}},
                     {QStringLiteral("taskId"), QStringLiteral(" 42 ")},
                     {QStringLiteral("recipients"), texts({"dave"})}},
         alice},
        {"administrator",
         QJsonObject{{QStringLiteral("sourceTaskId"), QStringLiteral("42")},
                     {QStringLiteral("recipients"), texts({"carol", "dave"})}},
         admin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = clone(c.body, c.who);
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        // The answer gives the id as text, also when the request gave a number.
        EXPECT_EQ(a.body.value(QStringLiteral("sourceTaskId")).toString(), QStringLiteral("42"));
        for (const QJsonValue& d : a.body.value(QStringLiteral("deliveries")).toArray()) {
            // The clone's sender stays the source's sender, also when an administrator clones.
            const QString taskId = d.toObject().value(QStringLiteral("taskId")).toString();
            EXPECT_EQ(
                value(QStringLiteral("SELECT creator_user_id || ':' || src_user FROM task WHERE task_id=?"), {taskId})
                    .toString(),
                QStringLiteral("%1:alice").arg(userId));
        }
    }
    // One delivery for each of the first two cases and two for the third make four. A case
    // answered from tasks already stored would leave fewer.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id<>'42'")), 4);
}

// Two comparisons with different rules meet here: names within one request are folded without
// regard to case, while the recipient of the source is recognised by the exact account.
TEST_F(CloneTest, RecipientsFoldByLetterCaseAndTheSourceRecipientIsSkipped)
{
    const QString source = finishedSource({10});
    // A second account whose name differs from the source's recipient in case alone.
    const qint64 bigBob = addUser(QStringLiteral("Bob"));
    // "CAROL" has no account of its own, yet folds into "carol" without being looked up.
    Answer a = clone(source, {"carol", "CAROL", "bob"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    QJsonArray deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
    // Three names give one delivery: CAROL folds into carol, and bob already has the source. The
    // spelling that came first is the one in the answer.
    ASSERT_EQ(deliveries.size(), 1);
    EXPECT_EQ(deliveries.at(0).toObject().value(QStringLiteral("dst")).toString(), QStringLiteral("carol"));

    // Only the source's recipient: nothing is written, but the reservation is still committed.
    a = clone(source, {"bob"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    // Zero has to be present in the answer; the default of -1 would show if the field were
    // missing.
    EXPECT_EQ(a.body.value(QStringLiteral("deliveryCount")).toInt(-1), 0);
    const QString emptyReservation = a.body.value(QStringLiteral("accountStorageReservation"))
                                         .toObject()
                                         .value(QStringLiteral("reservationId"))
                                         .toString();
    // Both counts cover the same reservation, once for committed rows and once for all, so their
    // being equal says that no row of it was left in another state.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                   "state='committed'"),
                    {emptyReservation}),
              count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=?"),
                    {emptyReservation}));
    // The reservation is committed without any task pointing to it.
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) FROM task WHERE account_quota_reservation_id=?"), {emptyReservation}), 0);

    // "Bob" is another account than the source's "bob": it gets a delivery and is charged for it.
    a = clone(source, {"Bob"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
    ASSERT_EQ(deliveries.size(), 1);
    // The name is stored as the account spells it, so the delivery belongs to Bob and not to bob.
    EXPECT_EQ(deliveries.at(0).toObject().value(QStringLiteral("dstUser")).toString(), QStringLiteral("Bob"));
    const QString reservation = a.body.value(QStringLiteral("accountStorageReservation"))
                                    .toObject()
                                    .value(QStringLiteral("reservationId"))
                                    .toString();
    // The charge is looked up under Bob's own account id; a search without regard to case could
    // have charged bob instead.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                   "user_id=?"),
                    {reservation, bigBob}),
              1);
    // Its repeat is answered from the stored task.
    const Answer again = clone(source, {"Bob"});
    ASSERT_TRUE(again.err.isEmpty()) << again.err.toStdString();
    // Whole arrays are compared, so the task ids and display numbers must be those of the first
    // answer.
    EXPECT_EQ(again.body.value(QStringLiteral("deliveries")).toArray(), deliveries);
}

// The same request sent twice must give the same answer and write nothing the second time. What
// counts as the same includes the order of the recipients.
TEST_F(CloneTest, ARepeatIsAnsweredFromTheStoredTasks)
{
    const QString source = finishedSource();
    const Answer first = clone(source, {"carol", "dave@node-a"});
    ASSERT_TRUE(first.err.isEmpty()) << first.err.toStdString();
    // The snapshot includes the number of clone reservations, so a repeat that took a second one
    // would show even if it wrote no task.
    const QString after = written();

    const Answer again = clone(source, {"carol", "dave@node-a"});
    ASSERT_TRUE(again.err.isEmpty()) << again.err.toStdString();
    EXPECT_EQ(again.body.value(QStringLiteral("deliveries")), first.body.value(QStringLiteral("deliveries")));
    EXPECT_EQ(again.body.value(QStringLiteral("deliveryCount")).toInt(), 2);
    const QJsonObject admission = again.body.value(QStringLiteral("accountStorageReservation")).toObject();
    // The repeat reports the reservation of the first request and marks it as reused.
    EXPECT_TRUE(admission.value(QStringLiteral("reused")).toBool());
    EXPECT_EQ(admission.value(QStringLiteral("reservationId")),
              first.body.value(QStringLiteral("accountStorageReservation"))
                  .toObject()
                  .value(QStringLiteral("reservationId")));
    EXPECT_EQ(written(), after);

    // Another order is another request.
    const Answer reordered = clone(source, {"dave", "carol"});
    ASSERT_TRUE(reordered.err.isEmpty()) << reordered.err.toStdString();
    // Two tasks from the first request and two from the reordered one. The repeat between them
    // added none.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE dst_user IN ('carol','dave')")), 4);
}

// Simulates a first request that has taken its reservation and not yet finished. A second one with
// the same content must be refused, since there are no stored tasks to answer it from and carrying
// it out would write them twice.
TEST_F(CloneTest, ARequestStillRunningIsRefused)
{
    const QString source = finishedSource({10});
    // The reservation the request would take, held active as while the first request is being carried out. The
    // digest is written out here in its stored form, so a change of form shows.
    const qint64 coId =
        value(QStringLiteral("SELECT content_object_id FROM task_file WHERE task_pk=?"), {sourcePk(source)})
            .toLongLong();
    // The keys stand in alphabetical order without spaces, ids are written as text and the size as
    // a number. Each byte counts: a different form gives another digest, the held reservation
    // would not be met, and the clone below would succeed instead of being refused.
    const QString json =
        QStringLiteral(R"({"contents":[{"contentObjectId":"%1","sha256":"%2","size":10}],"operation":"clone_delivery",)"
                       R"("recipients":[{"userId":"%3","username":"carol"}],"sourceTaskId":"%4","tenantId":"%5"})")
            .arg(coId)
            .arg(kServerSha)
            .arg(carolId)
            .arg(source)
            .arg(tenantId);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(json.toUtf8(), QCryptographicHash::Sha256).toHex());
    // Both the sender and the receiver are charged for the object. The operation name, the source
    // id joined with the digest, and the longer key built from the same two have to match what the
    // clone passes, or the two would be taken for different requests.
    VyrnAccountStorageService accounts(cfg, conn());
    const AccountQuotaAdmission held = accounts.reserveObjects(
        tenantId, QStringLiteral("corp-lc"), {userId, carolId}, {coId}, QStringLiteral("clone_delivery"),
        QStringLiteral("clone_delivery"), source + QStringLiteral(":") + digest,
        QStringLiteral("clone-delivery:%1:%2").arg(source, digest), digest, 3600);
    ASSERT_TRUE(held.errorCode.isEmpty()) << held.errorCode.toStdString();

    // Taken after the reservation was made, so its rows belong to the starting count.
    const QString before = written();
    const Answer a = clone(source, {"carol"});
    EXPECT_EQ(a.err, QStringLiteral("account_quota_reservation_conflict"));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(written(), before);
}

// Two failures after the reservation has been taken: an insert refused in the middle of the
// recipients, and a row that disappears between its check and its copy. In both the request must
// leave no clone behind.
TEST_F(CloneTest, AFailedWriteOutKeepsNoCloneAndReleasesTheReservation)
{
    const QString source = finishedSource();
    addUser(QStringLiteral("erin"));
    // The trigger fires for dave, the second of three recipients, so the request fails with carol
    // before him and erin still to come. Being temporary, it exists on this connection alone.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER clone_boom BEFORE INSERT ON task WHEN NEW.dst_user='dave' "
                                  "BEGIN SELECT RAISE(ABORT,'boom'); END")),
              QString());
    const Answer a = clone(source, {"carol", "dave", "erin"});
    // Dropped before the results are checked, so that it cannot disturb the second request of this
    // test.
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER clone_boom")), QString());
    // The code is followed by a text after the colon, so only its beginning is compared.
    EXPECT_TRUE(a.err.startsWith(QStringLiteral("clone_delivery_task_insert_failed:"))) << a.err.toStdString();
    EXPECT_EQ(a.status, 500);
    // The source goes to bob, so any task with another recipient would be a clone that was kept.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE dst_user<>'bob'")), 0);
    // Every clone reservation row has to be released, with the reason that the operation was
    // aborted. The next check makes sure that such rows exist at all.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE "
                                   "operation_type='clone_delivery' AND (state<>'released' OR "
                                   "release_reason<>'operation_aborted')")),
              0);
    EXPECT_GT(
        count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE operation_type='clone_delivery'")),
        0);

    // A crypto row that goes between the checks and the copy.
    encryptFirstFile(source);
    // Fires when the first file row of a clone is written, after the source has been checked, and
    // deletes the crypto rows of the source. The condition on task_pk restricts it to rows of
    // other tasks.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER crypto_gone AFTER INSERT ON task_file WHEN NEW.task_pk<>%1 "
                                  "BEGIN DELETE FROM task_file_crypto WHERE file_pk IN (SELECT id FROM task_file "
                                  "WHERE task_pk=%1); END")
                       .arg(sourcePk(source))),
              QString());
    const Answer b = clone(source, {"carol"});
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER crypto_gone")), QString());
    EXPECT_EQ(b.err, QStringLiteral("clone_delivery_crypto_reference_missing"));
    EXPECT_EQ(b.status, 500);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE dst_user<>'bob'")), 0);
    // The deletion by the trigger belongs to the failed write-out and is undone with it, so the
    // source has its crypto row again.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto")), 1);
}

// The write-out keeps its statement journal in memory for the request alone: the connection's own setting is back
// afterwards, after a failed write-out too, and a connection holding temporary objects keeps them.
TEST_F(CloneTest, TheConnectionKeepsItsTemporaryStorageSettingAndObjects)
{
    const QString source = finishedSource();
    // The stored number is how SQLite reports the setting: 0 for DEFAULT, 1 for FILE and 2 for
    // MEMORY.
    struct Case {
        const char* setting;
        int stored;
        QStringList to;  // each case another request
        bool fail;
    };
    // The last two cases name the same recipients in another order, which makes them separate
    // requests. The setting must survive success from all three values and failure from one.
    for (const Case& c : {Case{"DEFAULT", 0, {"carol"}, false}, Case{"FILE", 1, {"dave"}, false},
                          Case{"MEMORY", 2, {"carol", "dave"}, false}, Case{"DEFAULT", 0, {"dave", "carol"}, true}}) {
        SCOPED_TRACE(c.setting);
        ASSERT_EQ(exec(QStringLiteral("PRAGMA temp_store=%1").arg(QLatin1String(c.setting))), QString());
        // An ordinary trigger and not a temporary one: SQLite drops a connection's temporary
        // objects when temp_store changes, and a connection that holds any is the separate case at
        // the end of this test.
        if (c.fail) {
            ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER clone_fail BEFORE INSERT ON task WHEN NEW.dst_user='dave' "
                                          "BEGIN SELECT RAISE(ABORT,'boom'); END")),
                      QString());
        }
        const Answer a = clone(source, c.to);
        if (c.fail) {
            ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER clone_fail")), QString());
            EXPECT_EQ(a.status, 500);
        } else {
            EXPECT_TRUE(a.err.isEmpty()) << a.err.toStdString();
            // A reused reservation would mean an answer from stored tasks, without the write-out
            // whose effect on the setting is tested here.
            EXPECT_FALSE(a.body.value(QStringLiteral("accountStorageReservation")).toObject().value("reused").toBool());
        }
        EXPECT_EQ(count(QStringLiteral("SELECT temp_store FROM pragma_temp_store")), c.stored);
    }

    // SQLite deletes all temporary tables when temp_store is changed. If the request switched the
    // setting on this connection, the table and its row would be gone; finding the row shows that
    // it did not.
    addUser(QStringLiteral("erin"));
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE kept(a)")), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO kept VALUES(1)")), QString());
    ASSERT_TRUE(clone(source, {QStringLiteral("erin")}).err.isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM temp.kept")), 1);
}

// A clone whose commit leaves the log at the checkpoint threshold (here a log filled beforehand with the connection's
// automatic checkpoint off, so that the reservation's own commit does not copy it either) does not lose the
// checkpoint: the log is in the database file once the background flusher is idle, and the connection checkpoints
// by itself afterwards.
TEST_F(CloneTest, ACloneLeavingTheLogAtTheThresholdStillHasItCheckpointed)
{
    const QString source = finishedSource();
    // Copies the log into the database file and empties it, so the size measured below starts from
    // a known state.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")), QString());
    // With the automatic checkpoint off, the large insert stays in the log and the file does not
    // grow before the clone runs.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA wal_autocheckpoint=0")), QString());
    ASSERT_EQ(exec(QStringLiteral("CREATE TABLE filler(body TEXT)")), QString());
    // Each row holds 3500 characters, so a page of 4096 bytes takes no more than one. The
    // threshold plus 50 rows therefore put more pages into the log than the threshold asks for.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO filler WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                  "WHERE i<?) SELECT printf('%.3500c', 'x') FROM n"),
                   {kVyrnWalAutocheckpointPages + 50}),
              QString());
    // The size before the filler reaches the file. If the log had been copied already, the growth
    // checked below would not appear.
    const qint64 before = QFileInfo(dbPath()).size();

    const Answer a = clone(source, {"carol", "dave"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    // The checkpoint is left to the background flusher; reading the size without waiting could
    // come too early.
    vyrnWaitForLogSyncs();
    // The file must have grown by at least the threshold in pages of 4096 bytes, which the rows of
    // the clone alone would not reach.
    EXPECT_GE(QFileInfo(dbPath()).size(), before + qint64(kVyrnWalAutocheckpointPages) * 4096);
    // The test set this to 0. The request leaves the connection with the regular threshold, so
    // later commits checkpoint again.
    EXPECT_EQ(value(QStringLiteral("PRAGMA wal_autocheckpoint")).toInt(), kVyrnWalAutocheckpointPages);
    // Both deliveries are there, so the checkpoint has not come at the cost of the request.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE dst_user IN ('carol','dave')")), 2);
}

// A clone of a tenant marked reconciled leaves the mark and the listed changes as the references' own listing would:
// the mark back with its reconciliation time and its recheck time moved to the clones' earliest reference expiry when
// that comes first, nothing left listed, and holdings that a full recount leaves as they are. A failed write-out
// leaves the mark as it was.
TEST_F(CloneTest, TheTenantMarkAndHoldingsEndAsAFullRecountLeavesThem)
{
    // Two files make two content objects, which is the number of holdings expected for carol at
    // the end.
    const QString source = finishedSource();
    addUser(QStringLiteral("erin"));
    VyrnAccountStorageService quota(cfg, conn());
    ASSERT_TRUE(quota.reconcileTenant(tenantId));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Each holding as one text, including its update time and its source summary, so that even a
    // recount that rewrites a row with equal sums would show. quote turns a NULL release time into
    // the word NULL; joined directly, it would make the whole row NULL.
    auto holdings = [&] {
        QStringList out;
        QSqlQuery q(conn());
        q.exec(
            QStringLiteral("SELECT user_id || '|' || content_object_id || '|' || state || '|' || logical_size || '|' "
                           "|| source_summary_json || '|' || quote(released_at) || '|' || updated_at FROM "
                           "account_content_holding ORDER BY id"));
        while (q.next())
            out << q.value(0).toString();
        return out;
    };
    struct Case {
        const char* what;
        QVariant recheck;
        QStringList to;  // each case another request
        bool fail;
    };
    // The expiry lies seven days ahead. A missing time and one 400 days ahead must move to it, one
    // an hour ahead comes first and must stay, and the failed request must leave its time alone.
    // The typed null value is bound as an SQL NULL.
    const Case cases[] = {
        {"no recheck time", QVariant(QMetaType::fromType<qint64>()), {"carol"}, false},
        {"a later recheck time", now + 400 * 86400, {"dave"}, false},
        {"an earlier recheck time", now + 3600, {"dave", "carol"}, false},
        {"a failed write-out", now + 3600, {"carol", "erin"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 12345 cannot be a current time, so finding it afterwards shows that the old
        // reconciliation time was kept and not replaced by a new one.
        ASSERT_EQ(exec(QStringLiteral("UPDATE account_holding_tenant_reconciled SET reconciled_at=12345, recheck_at=? "
                                      "WHERE tenant_id=?"),
                       {c.recheck, tenantId}),
                  QString());
        // The failing request names carol before erin, so it breaks off after the first recipient.
        if (c.fail) {
            ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER clone_boom BEFORE INSERT ON task WHEN "
                                          "NEW.dst_user='erin' BEGIN SELECT RAISE(ABORT,'boom'); END")),
                      QString());
        }
        const Answer a = clone(source, c.to);
        if (c.fail) {
            ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER clone_boom")), QString());
            EXPECT_EQ(a.status, 500);
        } else {
            ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        }
        // The earliest end among the references of this request alone, found through the
        // reservation id on its tasks. After a failed request there are no such tasks, and the
        // value is not used.
        const QVariant expiry = value(QStringLiteral("SELECT MIN(expires_at) FROM content_reference WHERE task_pk IN "
                                                     "(SELECT id FROM task WHERE account_quota_reservation_id=?)"),
                                      {a.body.value(QStringLiteral("accountStorageReservation"))
                                           .toObject()
                                           .value(QStringLiteral("reservationId"))
                                           .toString()});
        // Works out the rule by hand: the recheck time moves when it was missing or lies after the
        // expiry. With now plus 3600 against now plus 604800 it does not.
        QVariant expected = c.recheck;
        if (!c.fail && (c.recheck.isNull() || c.recheck.toLongLong() > expiry.toLongLong()))
            expected = expiry;
        EXPECT_EQ(count(QStringLiteral("SELECT reconciled_at FROM account_holding_tenant_reconciled WHERE tenant_id=?"),
                        {tenantId}),
                  12345);
        const QVariant recheck = value(
            QStringLiteral("SELECT recheck_at FROM account_holding_tenant_reconciled WHERE tenant_id=?"), {tenantId});
        // Null is compared on its own, because a null value converts to 0 and would pass for a
        // stored 0.
        EXPECT_EQ(recheck.isNull(), expected.isNull());
        EXPECT_EQ(recheck.toLongLong(), expected.toLongLong());
        // A row here would be a change still waiting to be counted, although the mark says that
        // the tenant is settled.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_holding_change WHERE tenant_id=?"), {tenantId}),
                  0);
        const QStringList held = holdings();
        // Every holding has a source summary with a reference count in it, so none was left in
        // another form by the clone.
        EXPECT_EQ(held.filter(QStringLiteral("\"referenceCount\":")).size(), held.size());
        // The mark is removed first so that the recount starts from an unmarked tenant; the
        // holdings it arrives at must be the ones the clone left, and the mark is there again for
        // the next case.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled WHERE tenant_id=?"), {tenantId}),
                  QString());
        ASSERT_TRUE(quota.reconcileTenant(tenantId));
        EXPECT_EQ(holdings(), held);
    }
    // Carol received two deliveries of the same two files but holds each content object once, so
    // the number is two and not four.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE user_id=? AND state='active'"),
                    {carolId}),
              2);
}

// Refusals that come late, after every source check: the recipient's quota, and an encryption-required policy while
// the tenant's encryption module is off. Neither writes anything; with the module on the policy is copied as it is.
TEST_F(CloneTest, QuotaAndEncryptionModuleRefusals)
{
    const QString source = finishedSource({10});
    // One byte less than the single file, so carol has no room for it.
    ASSERT_EQ(exec(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=9 WHERE user_id=?"), {carolId}),
              QString());
    QString before = written();
    // Dave comes first and is within his limit, yet nothing is written for him either: one
    // recipient over quota refuses the whole request.
    Answer a = clone(source, {"dave", "carol"});
    EXPECT_EQ(a.err, QStringLiteral("account_quota_exceeded"));
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(written(), before);

    // The policy asks for encryption for the task as a whole. It is added after the quota part, so
    // the first refusal cannot come from it.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                  "permission_mode, encryption_required, created_at, updated_at) "
                                  "VALUES('corp-lc',?,'FOPenc',?,'','download',1,7,8)"),
                   {tenantId, source}),
              QString());
    // The reason is taken from the capability service itself and expected unchanged as the error
    // of the clone, so the test does not depend on its wording.
    QString reason;
    ASSERT_FALSE(
        VyrnModuleCapabilityService(cfg, conn()).isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"), &reason));
    ASSERT_FALSE(reason.isEmpty());
    // Counted again because the policy row just added changes the numbers.
    before = written();
    a = clone(source, {"dave"});
    EXPECT_EQ(a.err, reason);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(written(), before);

    // Turns the module on in the configuration shared by the fixture, and the check below confirms
    // that these three settings are enough for it.
    cfg.crypto.enabled = true;
    cfg.crypto.bulkProvider = QStringLiteral("openssl");
    cfg.crypto.masterKeyPath = QStringLiteral("/unused/master.key");
    ASSERT_TRUE(
        VyrnModuleCapabilityService(cfg, conn()).isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"), &reason))
        << reason.toStdString();
    // The same request as before. Its refusal left no reservation, as the unchanged counts show,
    // so this is a first run and not a repeat.
    a = clone(source, {"dave"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QString taskId =
        a.body.value(QStringLiteral("deliveries")).toArray().at(0).toObject().value("taskId").toString();
    // The requirement stays on the copied policy, so it holds for the clone as it did for the
    // source.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_outbound_policy WHERE task_id=? AND "
                                   "encryption_required=1"),
                    {taskId}),
              1);
}

// The steps each cloned file goes through after its rows: the ledger fact and the archive enqueue of the clone.
TEST_F(CloneTest, LedgerFactAndArchiveOfEachClone)
{
    const QString source = finishedSource({5000, 10});
    // Turns the two stages on in the plans of the source, which are what the clones' plans are
    // made from.
    for (const char* step : {"ledger", "archive"})
        ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=1 WHERE step_key=? "
                                      "AND plan_pk IN (SELECT id FROM file_security_processing_plan WHERE task_pk=?)"),
                       {QString::fromLatin1(step), sourcePk(source)}),
                  QString());
    // The directory is removed when the test ends, and with it whatever was archived there.
    QTemporaryDir archiveRoot;
    cfg.archive.rootDir = archiveRoot.path();
    // Clears every policy that could apply to the tenant, so that the one inserted next decides
    // alone.
    ASSERT_EQ(
        exec(QStringLiteral("DELETE FROM file_archive_policy WHERE tenant_id=? OR corp_id='corp-lc'"), {tenantId}),
        QString());
    ASSERT_EQ(
        exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, archive_local_sends, "
                            "archive_cross_node_sends, created_at, updated_at) VALUES('corp-lc', ?, 1, 1, 1, 5, 5)"),
             {tenantId}),
        QString());

    const Answer a = clone(source, {"carol", "dave"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    for (const QJsonValue& d : a.body.value(QStringLiteral("deliveries")).toArray()) {
        const qint64 pk = sourcePk(d.toObject().value(QStringLiteral("taskId")).toString());
        SCOPED_TRACE(pk);
        QSqlQuery q(conn());
        q.prepare(QStringLiteral("SELECT p.status, COALESCE(p.reason_code,''), COALESCE(p.details_json,''), "
                                 "f.sha256_server FROM task_security_processing p JOIN task_file f ON f.id=p.file_pk "
                                 "WHERE p.task_pk=? AND p.step_key='ledger' ORDER BY p.file_pk"));
        q.addBindValue(pk);
        ASSERT_TRUE(q.exec());
        // The loop would pass without a single row, so the facts are counted and compared
        // afterwards.
        int facts = 0;
        while (q.next()) {
            ++facts;
            EXPECT_EQ(q.value(0).toString(), QStringLiteral("done"));
            EXPECT_EQ(q.value(1).toString(), QStringLiteral("local_ledger_recorded"));
            // The recorded hash must be the server hash on the clone's own file row, which the
            // query reads alongside the fact.
            EXPECT_EQ(parseJsonObjectText(q.value(2).toString()).value(QStringLiteral("fileSha256")).toString(),
                      q.value(3).toString());
        }
        EXPECT_EQ(facts, 2);
        // Each cloned file gets its own archive fact, once.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file f WHERE f.task_pk=? AND (SELECT COUNT(*) FROM "
                                       "task_security_processing p WHERE p.task_pk=f.task_pk AND p.file_pk=f.id AND "
                                       "p.step_key='archive')=1"),
                        {pk}),
                  2);
        // One queued record for each file of this clone, with the reason that names cloning as its
        // cause.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE task_pk=? AND "
                                       "trigger_reason='clone_delivery' AND status='queued'"),
                        {pk}),
                  2);
    }
    // The jobs are counted for the whole request: two, one for each clone, against four archive
    // records, one for each file.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='archive_task' AND "
                                   "status='queued'")),
              2);
}

// Source files with different plans and facts, cloned to two recipients: every cloned file gets the stages and
// the inherited facts of its own source file, and the ledger step only where its own plan applies it; the
// references of every clone carry the delivery's time and expiry.
TEST_F(CloneTest, EachClonedFileTakesThePlanAndFactsOfItsOwnSourceFile)
{
    // Three files, so that a plan or fact taken from a neighbouring file can be told from the
    // right one.
    const QString source = finishedSource({5000, 10, 20});
    const qint64 srcPk = sourcePk(source);
    // In SQLite a comparison yields 1 or 0, so the subquery turns the ledger stage on for F000002
    // and off for the other two in a single statement.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=(SELECT f.file_id="
                                  "'F000002' FROM file_security_processing_plan p JOIN task_file f ON f.id=p.file_pk "
                                  "WHERE p.id=plan_pk) WHERE step_key='ledger' AND plan_pk IN (SELECT id FROM "
                                  "file_security_processing_plan WHERE task_pk=?)"),
                   {srcPk}),
              QString());
    // Marks the facts of the third file alone. Ledger, archive and virus are left out, as they are
    // in the comparison below.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status='done', message='third only' WHERE "
                                  "task_pk=? AND step_key NOT IN ('ledger','archive','virus') AND file_pk=(SELECT id "
                                  "FROM task_file WHERE task_pk=? AND file_id='F000003')"),
                   {srcPk, srcPk}),
              QString());
    // Makes sure that the update met some rows; otherwise the comparison of inherited facts would
    // have nothing to tell apart.
    ASSERT_GT(count(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE message='third only'")), 0);

    const Answer a = clone(source, {"carol", "dave"});
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QJsonArray deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
    ASSERT_EQ(deliveries.size(), 2);
    // Stage flags other than the recomputed archive one, and the facts an applicable stage inherits.
    const QString stages =
        QStringLiteral("SELECT group_concat(s.step_key || ':' || s.applicable, ' ') FROM "
                       "(SELECT s.* FROM file_security_processing_plan p JOIN file_security_processing_plan_stage s ON "
                       "s.plan_pk=p.id WHERE p.file_pk=? AND s.step_key<>'archive' ORDER BY s.ordinal) s");
    // The join keeps facts whose stage applies in the file's own plan. The outer COALESCE gives an
    // empty text for a file without such facts, so both sides stay comparable.
    const QString facts = QStringLiteral(
        "SELECT COALESCE(group_concat(t.step_key || ':' || t.status || ':' || COALESCE(t.message,''), ' '),'') FROM "
        "(SELECT t.* FROM task_security_processing t JOIN file_security_processing_plan p ON p.file_pk=t.file_pk "
        "JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id AND s.step_key=t.step_key AND s.applicable=1 "
        "WHERE t.file_pk=? AND t.step_key NOT IN ('ledger','archive','virus') ORDER BY t.step_key) t");
    for (const QJsonValue& d : deliveries) {
        const qint64 pk = sourcePk(d.toObject().value(QStringLiteral("taskId")).toString());
        // The time of the delivery, against which the update time and expiry of its references are
        // checked.
        const qint64 created = value(QStringLiteral("SELECT created_at FROM task WHERE id=?"), {pk}).toLongLong();
        // File ids are the same in the source and its clones, so each pair of rows is found by the
        // id and not by position.
        for (const QString& fileId : fileIds(source)) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(pk).arg(fileId).toStdString());
            const qint64 from =
                value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? AND file_id=?"), {srcPk, fileId})
                    .toLongLong();
            const qint64 to =
                value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? AND file_id=?"), {pk, fileId})
                    .toLongLong();
            EXPECT_EQ(value(stages, {to}).toString(), value(stages, {from}).toString());
            EXPECT_EQ(value(facts, {to}).toString(), value(facts, {from}).toString());
            // The mark must appear on the copy of the third file and be absent from the others.
            // Comparing two truth values checks both at once.
            EXPECT_EQ(value(facts, {to}).toString().contains(QStringLiteral("third only")),
                      fileId == QStringLiteral("F000003"));
            // The ledger step runs for the file whose plan applies it: one fact for F000002, none
            // for the other two.
            EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND "
                                           "step_key='ledger'"),
                            {to}),
                      fileId == QStringLiteral("F000002") ? 1 : 0);
            // One sender and one receiver reference, written at the time of the delivery and
            // ending seven days later.
            EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND "
                                           "reference_type IN ('sender','receiver') AND updated_at=? AND "
                                           "expires_at=?+7*86400"),
                            {to, created, created}),
                      2);
        }
    }
}

// The verdict of the source is taken over for the clone only from complete evidence: a bare clean record lets the
// source be checked but not reused, and a virus stage whose settings cannot be compared is a scan error.
TEST_F(CloneTest, ScanReuseFailuresMapToTheirCodes)
{
    const QString source = finishedSource({10});
    const qint64 srcPk = sourcePk(source);
    const qint64 filePk = value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=?"), {srcPk}).toLongLong();
    // finishedSource turns the virus stage off; this test needs it on, so that the clone has a
    // verdict to take over.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=1 WHERE step_key='virus' "
                                  "AND plan_pk IN (SELECT id FROM file_security_processing_plan WHERE task_pk=?)"),
                   {srcPk}),
              QString());
    // The record matches the file by key, size 10 and server hash, so it belongs to the content
    // being cloned and what is lacking is further evidence beside it.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                  "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                  "VALUES('corp-lc', ?, 'task_file', ?, ?, ?, 10, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                   {tenantId, QString::number(filePk), srcPk, filePk, kServerSha}),
              QString());
    // The setup is one statement with the source's key as its parameter, or an empty text where
    // the case needs no change.
    const struct {
        const char* name;
        const char* setup;
        const char* code;
        int status;
        const char* recipient;
    } cases[] = {
        {"evidence incomplete", "", "history_unscanned", 409, "carol"},
        {"virus settings not comparable",
         "UPDATE file_security_processing_plan_stage SET stage_configuration_json='{}' WHERE step_key='virus' AND "
         "plan_pk IN (SELECT id FROM file_security_processing_plan WHERE task_pk=?)",
         "virus_scan_error", 409, "dave"},
    };
    // The cases build on each other: the second keeps the first's incomplete record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looks at the first character, which for an empty text is the terminating zero.
        if (*c.setup) {
            ASSERT_EQ(exec(QString::fromLatin1(c.setup), {srcPk}), QString());
        }
        // Another recipient each time: a repeat of a failed request would meet its released reservation.
        const QString before = written().section(u',', 0, 7);
        const Answer a = clone(source, {QString::fromLatin1(c.recipient)});
        // Each failure keeps its own code: missing evidence is reported as history_unscanned,
        // settings that cannot be compared as virus_scan_error.
        EXPECT_EQ(a.err, QString::fromLatin1(c.code));
        EXPECT_EQ(a.status, c.status);
        // Positions 0 to 7 are the counts of the tables. The ninth, the number of reservations, is
        // left out because the request did take one.
        EXPECT_EQ(written().section(u',', 0, 7), before);
        // That reservation must have been released again, so the refused request holds no space
        // for either account.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE "
                                       "operation_type='clone_delivery' AND state<>'released'")),
                  0);
    }
}

// A receiver disabled after the checks still gets the delivery it was admitted and charged for; one whose account is
// gone by the write-out fails the request, and nothing of it stays.
TEST_F(CloneTest, AReceiverChangedBetweenTheChecksAndTheWriteOut)
{
    // Both parts use the insert of the reservation as the moment of change: the recipients have
    // been resolved by then and the tasks are not yet written.
    const QString source = finishedSource({10});
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER carol_off AFTER INSERT ON account_storage_reservation "
                                  "BEGIN UPDATE app_user SET status=1 WHERE username='carol'; END")),
              QString());
    const Answer a = clone(source, {"carol"});
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER carol_off")), QString());
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QString taskId =
        a.body.value(QStringLiteral("deliveries")).toArray().at(0).toObject().value("taskId").toString();
    // The delivery is tied to carol's account id, and her being disabled in between does not
    // remove it.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND side='receiver' AND "
                                   "user_id=?"),
                    {sourcePk(taskId), carolId}),
              1);

    // Renaming the account makes the name dave lead nowhere, as if the account were gone, while
    // its id stays usable for the check of the reservation below.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER dave_gone AFTER INSERT ON account_storage_reservation "
                                  "BEGIN UPDATE app_user SET username='dave-renamed' WHERE username='dave'; END")),
              QString());
    const Answer b = clone(source, {"dave"});
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER dave_gone")), QString());
    EXPECT_EQ(b.err, QStringLiteral("clone_delivery_receiver_missing"));
    EXPECT_NE(b.status, 200);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task WHERE dst_user='dave'")), 0);
    // Looked up by the id, which the renaming did not change. Any row for dave must have been
    // released.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE operation_type="
                                   "'clone_delivery' AND user_id=? AND state<>'released'"),
                    {daveId}),
              0);
}

}  // namespace

// The clone writes its content references from the rows it has just written instead of reading them back: they
// must be exactly the references the ledger writes when it reads those rows.
// A delivery of many files writes its references in several statements; the rows are still those its rows give.
TEST_F(CloneTest, TheReferencesOfAClonedFileAreThoseItsRowsGive)
{
    // The second case has 101 files, enough for the references to be split over several
    // statements, so the seams between them are covered too.
    const struct {
        QList<qint64> sizes;
        QStringList recipients;
    } cases[] = {
        {{5000, 10}, {QStringLiteral("carol"), QStringLiteral("dave@node-a")}},
        {QList<qint64>(101, 10), {QStringLiteral("carol")}},
    };
    for (const auto& c : cases) {
        // A new source for each case, so carol's second delivery is no repeat of her first.
        const QString source = finishedSource(c.sizes);
        const Answer a = clone(source, c.recipients);
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        ASSERT_EQ(a.body.value(QStringLiteral("deliveries")).toArray().size(), c.recipients.size());
        for (const QJsonValue& d : a.body.value(QStringLiteral("deliveries")).toArray()) {
            const QString taskId = d.toObject().value(QStringLiteral("taskId")).toString();
            SCOPED_TRACE(taskId.toStdString());
            const qint64 pk = value(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
            const qint64 now = value(QStringLiteral("SELECT created_at FROM task WHERE id=?"), {pk}).toLongLong();
            // The expiry is read from the recipient row, because the ledger has to be given the
            // same time the clone used.
            const qint64 expiry =
                value(QStringLiteral("SELECT file_expires_at FROM task_recipient WHERE task_pk=?"), {pk}).toLongLong();
            // The whole row as text, without its own id, which differs after it has been written
            // again. Owner and expiry can be missing, and a NULL joined with || would make the
            // entire row disappear from the list, hence the COALESCE. The order by file and type
            // does not depend on the order of writing.
            const auto references = [&] {
                return value(QStringLiteral("SELECT group_concat(content_object_id || '|' || corp_id || '|' || "
                                            "tenant_id || '|' || reference_type || '|' || reference_key || '|' || "
                                            "COALESCE(owner_user_id, '-') || '|' || task_pk || '|' || file_pk || '|' "
                                            "|| active || '|' || updated_at || '|' || COALESCE(expires_at, '-') || "
                                            "'|' || policy_snapshot_json, ';') FROM (SELECT * FROM content_reference "
                                            "WHERE task_pk=? ORDER BY file_pk, reference_type)"),
                             {pk})
                    .toString();
            };
            const QString written = references();
            // One of each kind for every file. This is checked before the comparison, which on its
            // own would also accept two empty lists.
            EXPECT_EQ(written.count(QStringLiteral("|receiver|")), c.sizes.size()) << written.toStdString();
            EXPECT_EQ(written.count(QStringLiteral("|sender|")), c.sizes.size()) << written.toStdString();
            // Removes what the clone wrote, so that the rows found afterwards can only come from
            // the ledger.
            ASSERT_EQ(exec(QStringLiteral("DELETE FROM content_reference WHERE task_pk=?"), {pk}), QString());
            VyrnContentLedgerService ledger(cfg, conn());
            QSqlQuery files(conn());
            files.prepare(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
            files.addBindValue(pk);
            ASSERT_TRUE(files.exec());
            while (files.next()) {
                QString err;
                // Given the same expiry and time as the delivery, the ledger reads the stored task
                // and file rows and writes the references from them.
                ASSERT_TRUE(ledger.registerTaskFileContent(pk, files.value(0).toLongLong(), expiry, now, &err))
                    << err.toStdString();
            }
            // Equal texts mean that the clone's shortcut and the reading of the rows agree in each
            // column listed above.
            EXPECT_EQ(references(), written);
        }
    }
}

namespace
{

// What a delivery stores of its files' plans and facts, by the file's place in the delivery and in the order of the
// rows' ids: everything but the delivery's own ids, with the times written now and the ledger evidence (which
// names the delivery's ids) by kind only.
// A task's file rows with every column quoted but the row's id and task, in id order.
QStringList fileRowsOf(QSqlDatabase db, qint64 taskPk)
{
    // The column names come from the schema, so a column added to the table later is compared
    // without a change here. quote keeps NULL apart from an empty text and shows binary values as
    // hex.
    QStringList columns;
    QSqlQuery info(db);
    info.exec(QStringLiteral("SELECT name FROM pragma_table_info('task_file') WHERE name NOT IN ('id','task_pk')"));
    while (info.next())
        columns << QStringLiteral("quote(%1)").arg(info.value(0).toString());
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM task_file WHERE task_pk=? ORDER BY id")
                  .arg(columns.join(QStringLiteral(" || '|' || "))));
    q.addBindValue(taskPk);
    QStringList out;
    // A failed query returns its error as the only row, so it surfaces in the comparison or in the
    // check of the number of rows.
    if (!q.exec())
        return {q.lastError().text()};
    while (q.next())
        out << q.value(0).toString();
    return out;
}

// Runs three queries, for plans, stages and facts, and joins the columns of each row into one
// text. Two deliveries can then be compared as lists.
QStringList planRowsOf(QSqlDatabase db, qint64 taskPk)
{
    // Replaces the file key by its position: of three files with the ids 41, 42 and 43 the second
    // gives 2, since two ids of its task are not above 42. The placeholder takes the alias of the
    // table that holds the keys.
    const QString place = QStringLiteral("(SELECT COUNT(*) FROM task_file x WHERE x.task_pk=%1.task_pk AND "
                                         "x.id<=%1.file_pk)");
    // Times of writing are reduced to their type, which still shows a missing one. Of the facts,
    // ledger and archive are written for each delivery and so have times of their own; the
    // inherited ones must keep the times of the source exactly. The ledger details contain ids of
    // the delivery and are compared by type as well.
    const QString queries[] = {
        QStringLiteral("SELECT %1, plan_version, configuration_epoch, configuration_snapshot_json, "
                       "typeof(created_at) FROM file_security_processing_plan p WHERE task_pk=? ORDER BY id")
            .arg(place.arg(QStringLiteral("p"))),
        QStringLiteral("SELECT %1, s.step_key, s.ordinal, s.applicable, s.dependencies_json, "
                       "s.stage_configuration_json, typeof(s.created_at) FROM file_security_processing_plan_stage s "
                       "JOIN file_security_processing_plan p ON p.id=s.plan_pk WHERE p.task_pk=? ORDER BY s.id")
            .arg(place.arg(QStringLiteral("p"))),
        QStringLiteral("SELECT %1, step_key, status, quote(provider), quote(reason_code), quote(message), CASE WHEN "
                       "step_key='ledger' THEN typeof(details_json) ELSE details_json END, CASE WHEN step_key IN "
                       "('ledger','archive') THEN typeof(started_at) ELSE quote(started_at) END, "
                       "CASE WHEN step_key IN ('ledger','archive') THEN typeof(finished_at) ELSE "
                       "quote(finished_at) END, CASE WHEN step_key IN ('ledger','archive') THEN typeof(updated_at) "
                       "ELSE updated_at END FROM task_security_processing f WHERE task_pk=? ORDER BY id")
            .arg(place.arg(QStringLiteral("f"))),
    };
    QStringList out;
    for (const QString& text : queries) {
        QSqlQuery q(db);
        q.prepare(text);
        q.addBindValue(taskPk);
        if (!q.exec()) {
            // The error takes the place of the rows, so a query that no longer fits the schema
            // does not pass unnoticed as an empty result.
            out << q.lastError().text();
            continue;
        }
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << q.value(i).toString();
            out << row.join(u'|');
        }
    }
    return out;
}

// Counts the statements seen by the trace callback below. It outlives a single test, so whoever
// uses it must reset it first.
int g_stageInserts = 0;

// SQLite calls this as a statement begins to run and passes the prepared statement as the third
// argument. The text is read from the statement itself, with its parameters unexpanded. It counts
// runs and not rows, so one insert of many stages counts once.
int countStageInserts(unsigned, void*, void* statement, void*)
{
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && QByteArray(sql).startsWith("INSERT INTO file_security_processing_plan_stage"))
        ++g_stageInserts;
    return 0;
}

}  // namespace

// The later deliveries of a request copy the first one's plan rows with one statement per table; every delivery
// still stores exactly what the copy file by file stores for the first: source files with plans and facts of their
// own, one of them encrypted, with the archive stage applying (its facts change when each delivery is queued).
TEST_F(CloneTest, LaterDeliveriesStoreThePlanRowsTheFirstOneStores)
{
    addUser(QStringLiteral("erin"));
    const QString source = finishedSource({5000, 10, 20});
    encryptFirstFile(source);
    const qint64 srcPk = sourcePk(source);
    // Turns the ledger stage on for the first and third file and off for the second, which
    // accounts for the two ledger facts in the sum below.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=(SELECT f.file_id<>"
                                  "'F000002' FROM file_security_processing_plan p JOIN task_file f ON f.id=p.file_pk "
                                  "WHERE p.id=plan_pk) WHERE step_key='ledger' AND plan_pk IN (SELECT "
                                  "id FROM file_security_processing_plan WHERE task_pk=?)"),
                   {srcPk}),
              QString());
    // Gives the third file facts with a provider, a message and times that no other file has, so a
    // copy that mixed up the files would differ.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status='done', provider='p', message='third', "
                                  "started_at=11, finished_at=12, updated_at=13 WHERE task_pk=? AND step_key IN "
                                  "('hash','transfer') AND file_pk=(SELECT id FROM task_file WHERE task_pk=? AND "
                                  "file_id='F000003')"),
                   {srcPk, srcPk}),
              QString());
    QTemporaryDir archiveRoot;
    cfg.archive.rootDir = archiveRoot.path();
    ASSERT_EQ(
        exec(QStringLiteral("DELETE FROM file_archive_policy WHERE tenant_id=? OR corp_id='corp-lc'"), {tenantId}),
        QString());
    ASSERT_EQ(
        exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, archive_local_sends, "
                            "archive_cross_node_sends, created_at, updated_at) VALUES('corp-lc', ?, 1, 1, 1, 5, 5)"),
             {tenantId}),
        QString());

    // The trace belongs to one connection, so it has to be set on the handle the request itself
    // uses.
    sqlite3* handle = vyrnSqliteHandle(conn());
    g_stageInserts = 0;
    // Switched on just around the request; the send that made the source writes stages as well and
    // must not be counted.
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, countStageInserts, nullptr);
    const Answer a = clone(source, {"carol", "dave", "erin"});
    // An empty mask and no callback end the trace, before the checks run their own statements.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QJsonArray deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
    ASSERT_EQ(deliveries.size(), 3);
    // One statement for each delivery: the first collects its files' stages, the later ones copy the first's.
    EXPECT_EQ(g_stageInserts, 3);

    QList<QStringList> rows;
    QList<QStringList> fileRows;
    for (const QJsonValue& d : deliveries) {
        const qint64 pk = sourcePk(d.toObject().value(QStringLiteral("taskId")).toString());
        // Read after the whole request has finished, so the facts changed by queueing the archive
        // are included for every delivery.
        rows << planRowsOf(conn(), pk);
        fileRows << fileRowsOf(conn(), pk);
    }
    // The file rows, every column but the keys, in id order: the same for every delivery.
    ASSERT_EQ(fileRows.at(0).size(), 3) << fileRows.at(0).join(u'\n').toStdString();
    // The first quoted column is the file id, so the rows begin with the first file and the
    // comparison is of real rows and not of error texts.
    EXPECT_TRUE(fileRows.at(0).at(0).startsWith(QStringLiteral("'F000001'|"))) << fileRows.at(0).at(0).toStdString();
    EXPECT_EQ(fileRows.at(1), fileRows.at(0));
    EXPECT_EQ(fileRows.at(2), fileRows.at(0));
    // Per file a plan, seven stages, four inherited facts and an archive fact; two files record a ledger fact.
    ASSERT_EQ(rows.at(0).size(), 3 + 3 * 7 + 3 * 4 + 3 + 2) << rows.at(0).join(u'\n').toStdString();
    // The two facts marked on the third file, hash and transfer, arrive once each.
    EXPECT_EQ(rows.at(0).filter(QStringLiteral("|'third'|")).size(), 2);
    // The first delivery is the measure for the later two: all rows, in the same order and under
    // the same file positions.
    EXPECT_EQ(rows.at(1), rows.at(0));
    EXPECT_EQ(rows.at(2), rows.at(0));
}

namespace
{

// Every column of a task's plans, stages and facts, quoted, in id order: the keys as the file's place in the task
// and the times written now by type only.
QStringList storedPlanRowsOf(QSqlDatabase db, qint64 taskPk)
{
    // As in planRowsOf, a file is given by its position within its task, so the rows of two
    // deliveries can be equal although their keys differ.
    const QString place = QStringLiteral("(SELECT COUNT(*) FROM task_file x WHERE x.task_pk=%1.task_pk AND "
                                         "x.id<=%1.file_pk)");
    // Describes how to read one table: its source with a join where the task key is held
    // elsewhere, the filter, the expression for the file's position and the columns compared by
    // type.
    struct Table {
        QString name;
        QString from;
        QString where;
        QString keys;
        QStringList byType;
    };
    // In every entry the alias t is the table being listed, because the column names are put after
    // t below. The stages have no task key of their own and reach it through their plan.
    const Table tables[] = {
        {QStringLiteral("file_security_processing_plan"),
         QStringLiteral("file_security_processing_plan t"),
         QStringLiteral("t.task_pk=?"),
         place.arg(QStringLiteral("t")),
         {QStringLiteral("created_at")}},
        {QStringLiteral("file_security_processing_plan_stage"),
         QStringLiteral("file_security_processing_plan_stage t JOIN file_security_processing_plan p ON p.id=t.plan_pk"),
         QStringLiteral("p.task_pk=?"),
         place.arg(QStringLiteral("p")),
         {QStringLiteral("created_at")}},
        {QStringLiteral("task_security_processing"),
         QStringLiteral("task_security_processing t"),
         QStringLiteral("t.task_pk=?"),
         place.arg(QStringLiteral("t")),
         {}},
    };
    QStringList out;
    for (const Table& table : tables) {
        QStringList columns{table.keys};
        // Reads the columns from the schema, so a new one is compared at once. The key columns are
        // left out, since the position in front stands for them.
        QSqlQuery info(db);
        info.exec(QStringLiteral("SELECT name FROM pragma_table_info('%1') WHERE name NOT IN "
                                 "('id','task_pk','file_pk','plan_pk')")
                      .arg(table.name));
        while (info.next()) {
            const QString c = info.value(0).toString();
            // The update time of a fact is compared by type as well, while its start and finish
            // times stay exact.
            const bool byType = table.byType.contains(c) || (table.name == QLatin1String("task_security_processing") &&
                                                             c == QLatin1String("updated_at"));
            columns << QStringLiteral("%1(t.%2)").arg(byType ? QStringLiteral("typeof") : QStringLiteral("quote"), c);
        }
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY t.id")
                      .arg(columns.join(QStringLiteral(" || '|' || ")), table.from, table.where));
        q.addBindValue(taskPk);
        if (!q.exec()) {
            out << q.lastError().text();
            continue;
        }
        // The table name and a bar come before each row. The bar lets a filter for plans leave out
        // the stages, whose table name begins with the same words.
        while (q.next())
            out << table.name + QLatin1Char('|') + q.value(0).toString();
    }
    return out;
}

}  // namespace

// The plan rows and facts a delivery's copies collect and write together are, column by column, those the copies
// written one file at a time store: for files sharing a plan, files whose plans differ in turn, facts with empty and
// missing texts, a source file without a plan, with and without an applying archive stage.
TEST_F(CloneTest, CollectedPlanCopiesStoreWhatCopiesFileByFileStore)
{
    addUser(QStringLiteral("erin"));
    QTemporaryDir archiveRoot;
    cfg.archive.rootDir = archiveRoot.path();
    // Each flag changes the source in one respect. Sharing a plan and changing it from file to
    // file are both covered, because collected rows may be grouped by plan.
    struct Case {
        const char* name;
        bool differentPlans;
        bool oddTexts;
        bool fileWithoutPlan;
        bool archive;
    };
    // The case without a plan comes with the odd texts and the archive stage but leaves the other
    // plans alike, so the missing one is the only difference among them.
    const Case cases[] = {
        {"shared plan", false, false, false, false},
        {"plans differing in turn, empty and missing texts", true, true, false, false},
        {"archive stage applies", true, true, false, true},
        {"a source file without a plan", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The policy of an earlier case would still apply to the next, so it is removed on every
        // pass and put back where the case wants it.
        ASSERT_EQ(
            exec(QStringLiteral("DELETE FROM file_archive_policy WHERE tenant_id=? OR corp_id='corp-lc'"), {tenantId}),
            QString());
        if (c.archive) {
            ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, "
                                          "archive_local_sends, archive_cross_node_sends, created_at, updated_at) "
                                          "VALUES('corp-lc', ?, 1, 1, 1, 5, 5)"),
                           {tenantId}),
                      QString());
        }
        // Four files, so that plans which alternate do so twice. Every pass sends a new source, so
        // its requests are never repeats.
        const QString source = finishedSource({5000, 10, 20, 30});
        encryptFirstFile(source);
        const qint64 srcPk = sourcePk(source);
        if (c.differentPlans) {
            // The first and third file get the ledger stage, the second and fourth do not, so no
            // two neighbouring files have the same plan.
            ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=(SELECT "
                                          "f.file_id IN ('F000001','F000003') FROM file_security_processing_plan p "
                                          "JOIN task_file f ON f.id=p.file_pk WHERE p.id=plan_pk) WHERE "
                                          "step_key='ledger' AND plan_pk IN (SELECT id FROM "
                                          "file_security_processing_plan WHERE task_pk=?)"),
                           {srcPk}),
                      QString());
        }
        if (c.oddTexts) {
            // The file key decides by being even or odd. Even keys get an empty provider and a
            // message with a quotation mark, backslashes, an accented letter and a line break; odd
            // keys get no provider, as a CASE without ELSE gives NULL, and an empty message. Empty
            // and missing texts thus stand side by side.
            ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET provider=CASE WHEN file_pk%2=0 THEN '' "
                                          "END, message=CASE WHEN file_pk%2=1 THEN '' ELSE 'a\"b\\\\c\u00e9\n' END, "
                                          "reason_code=NULL, started_at=11, finished_at=NULL, updated_at=13 WHERE "
                                          "task_pk=?"),
                           {srcPk}),
                      QString());
        }
        // The first delivery is kept as the request wrote it; the second and third serve as
        // targets for the copies made by hand.
        const Answer a = clone(source, {"carol", "dave", "erin"});
        ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
        const QJsonArray deliveries = a.body.value(QStringLiteral("deliveries")).toArray();
        ASSERT_EQ(deliveries.size(), 3);

        // A source file without a plan is refused by a request (its fresh plan scans); its copy freezes one.
        if (c.fileWithoutPlan) {
            // The text contains two parameters, so each statement that uses it binds the task key
            // twice. The stages have to go first, because this subquery finds them through the
            // plan row deleted next.
            const QString which = QStringLiteral("(SELECT id FROM file_security_processing_plan WHERE task_pk=? AND "
                                                 "file_pk=(SELECT id FROM task_file WHERE task_pk=? AND "
                                                 "file_id='F000003'))");
            ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_security_processing_plan_stage WHERE plan_pk=") + which,
                           {srcPk, srcPk}),
                      QString());
            ASSERT_EQ(
                exec(QStringLiteral("DELETE FROM file_security_processing_plan WHERE id=") + which, {srcPk, srcPk}),
                QString());
        }
        // Two deliveries of the same shape, cleared of their plans and facts, get them again: one file by file,
        // the other collected.
        auto filesOf = [&](qint64 taskPk) {
            // Ordered by id, as the copying below pairs the files of the source and the target by
            // their place in these lists.
            QList<qint64> pks;
            QSqlQuery q(conn());
            q.prepare(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
            q.addBindValue(taskPk);
            q.exec();
            while (q.next())
                pks << q.value(0).toLongLong();
            return pks;
        };
        const QList<qint64> sourceFiles = filesOf(srcPk);
        ASSERT_EQ(sourceFiles.size(), 4);
        qint64 targets[2];
        for (int i = 0; i < 2; ++i) {
            targets[i] = sourcePk(deliveries.at(i + 1).toObject().value(QStringLiteral("taskId")).toString());
            // Facts, stages and plans go in this order; the stages are found through the plans and
            // could not be reached once those were deleted. The task and its file rows stay, so
            // there is something to copy the plans to.
            for (const char* sql : {"DELETE FROM task_security_processing WHERE task_pk=?",
                                    "DELETE FROM file_security_processing_plan_stage WHERE plan_pk IN (SELECT id FROM "
                                    "file_security_processing_plan WHERE task_pk=?)",
                                    "DELETE FROM file_security_processing_plan WHERE task_pk=?"})
                ASSERT_EQ(exec(QString::fromLatin1(sql), {targets[i]}), QString());
            ASSERT_EQ(filesOf(targets[i]).size(), 4);
        }
        VyrnSecurityPipelineService pipeline(cfg, conn());
        for (int i = 0; i < 2; ++i) {
            // The same calls serve both targets. Without beginClonePlanBatch each copy writes its
            // rows at once; with it the rows are collected in the shared object. That object is
            // new for each target, so nothing carries over from one to the other.
            ClonePlanShared shared;
            if (i == 1)
                pipeline.beginClonePlanBatch(&shared, targets[i]);
            const QList<qint64> files = filesOf(targets[i]);
            for (qsizetype f = 0; f < files.size(); ++f) {
                QString err;
                ASSERT_TRUE(
                    pipeline.clonePlanToDelivery(srcPk, sourceFiles.at(f), targets[i], files.at(f), &shared, &err))
                    << err.toStdString();
            }
            QString err;
            // Collected rows reach the database here, so the target must not be read before. For
            // the first target nothing was collected, and the call must succeed all the same.
            ASSERT_TRUE(pipeline.flushClonePlanBatch(&shared, &err)) << err.toStdString();
        }
        const QStringList byFile = storedPlanRowsOf(conn(), targets[0]);
        const QStringList collected = storedPlanRowsOf(conn(), targets[1]);
        // Per file a plan of seven stages and its inherited facts.
        EXPECT_EQ(byFile.filter(QStringLiteral("file_security_processing_plan|")).size(), 4);
        // Seven stages for each of the four files, also for the file whose plan was deleted and
        // frozen anew.
        EXPECT_EQ(byFile.filter(QStringLiteral("file_security_processing_plan_stage|")).size(), 4 * 7);
        // A lower bound, since how many facts a file inherits depends on the stages its plan
        // applies.
        EXPECT_GE(byFile.filter(QStringLiteral("task_security_processing|")).size(), 4 * 3);
        // With an archive policy each file has an archive fact that is waiting; without one there
        // must be none.
        EXPECT_EQ(byFile.filter(QStringLiteral("'archive'|'waiting'")).size(), c.archive ? 4 : 0)
            << byFile.join(u'\n').toStdString();
        if (c.oddTexts) {
            // Confirms that empty texts did reach the stored rows; otherwise the comparison would
            // not show whether they are kept apart from missing ones.
            EXPECT_FALSE(byFile.filter(QStringLiteral("|''|")).isEmpty());
        }
        // The central check: the same rows, values and order for both ways of writing.
        EXPECT_EQ(collected, byFile);
        // The first delivery written by the request stores the same plans.
        if (!c.fileWithoutPlan) {
            // Without a bar in the filter both plans and stages are taken and the facts are left
            // out; the request goes on to add archive and ledger facts of its own, which the
            // copies made here do not have.
            EXPECT_EQ(storedPlanRowsOf(conn(),
                                       sourcePk(deliveries.at(0).toObject().value(QStringLiteral("taskId")).toString()))
                          .filter(QStringLiteral("file_security_processing_plan")),
                      byFile.filter(QStringLiteral("file_security_processing_plan")));
        }
    }
}

}  // namespace task_clone_test
