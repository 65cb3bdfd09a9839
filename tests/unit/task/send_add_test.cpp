/*
 * Creates tasks through VyrnTaskService::sendAdd and compares the reply, the stored rows, the
 * chunk directories and, for refused sends, the error code and status. SendAddTest sets up a
 * sender, a local recipient, a peer node and a fallback approval policy; body() gives a request
 * that is valid as it stands, which the tests then edit and pass to send(). Refusals are judged by
 * writtenState(), a list of row counts taken before and after the call. SendAddReservations adds
 * storage admission through a hook that writes real reservation rows, so that their release can be
 * read back. The hooks are installed through static or free functions and outlive a test unless
 * TearDown clears them.
 */
#include "lifecycle_fixture.h"

#include "approval/vyrn_approval.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"
#include "support/approval_hooks.h"
#include "support/log_capture.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_peer_recipient_lookup.h"
#include "task/vyrn_task.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Has the form the checks accept, 64 lower-case hex digits. The refusal cases derive their bad
// values from it, by changing the case or cutting it to 63 digits.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// The size goes in as a JSON number held in a double, which is exact for whole numbers up to 2^53,
// far above the sizes passed here.
QJsonObject wholeFile(const QString& name, qint64 size)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("size"), static_cast<double>(size)},
                       {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                       {QStringLiteral("sha256"), kSha}};
}

// Carries no hash at all, which this scheme allows: the worked example expects such a file to be
// stored with a NULL hash and the manifest state "building".
QJsonObject merkleFile(const QString& name, qint64 size)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("size"), static_cast<double>(size)},
                       {QStringLiteral("hashScheme"), QStringLiteral("chunk-merkle-v1")}};
}

QJsonObject fileList(const QJsonArray& files)
{
    qint64 total = 0;
    for (const QJsonValue& f : files)
        total += static_cast<qint64>(f.toObject().value(QStringLiteral("size")).toDouble());
    return QJsonObject{{QStringLiteral("fileCnt"), files.size()},
                       {QStringLiteral("totalSize"), static_cast<double>(total)},
                       {QStringLiteral("fileList"), files}};
}

// Every test gets a fresh caller, configuration and peer row from SetUp. The members stay open to
// the tests, which change cfg before a send to alter limits, peers or tenant mode.
class SendAddTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        // Must run first: userId, tenantId, config() and the insert helpers used below come from
        // the base fixture.
        LifecycleTest::SetUp();
        zulvas_test::installApprovalHooks();
        cfg = config();
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        // A small chunk keeps the arithmetic easy to follow: 5000 bytes need two chunks of 4096,
        // and exactly 4096 bytes need one.
        cfg.transfer.chunkSize = 4096;
        // The caller is put together by hand from the ids of the fixture's user. It has to agree
        // with the database rows, since quota grants and visibility are later looked up under
        // userId.
        alice.userId = userId;
        alice.tenantId = tenantId;
        alice.corpId = QStringLiteral("corp-lc");
        alice.username = QStringLiteral("alice");
        alice.role = QStringLiteral("user");
        bobId = addUser(QStringLiteral("bob"));
        insert(QStringLiteral("node_peer"), {{QStringLiteral("node_id"), QStringLiteral("node-b")},
                                             {QStringLiteral("api_base"), QStringLiteral("https://b")},
                                             {QStringLiteral("file_base"), QStringLiteral("https://b")},
                                             {QStringLiteral("enabled"), 1}});
        // The tenant's fallback approval policy: one level for the tenant's administrators, so that a send whose
        // creator names no approver can still be submitted.
        fallbackPolicy = insertRow(
            QStringLiteral("approval_workflow_policy"),
            {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
             {QStringLiteral("tenant_id"), tenantId},
             {QStringLiteral("policy_id"), QStringLiteral("default")},
             {QStringLiteral("scope_type"), QStringLiteral("enterprise")},
             {QStringLiteral("scenario_key"), QStringLiteral("default")},
             {QStringLiteral("levels_json"), QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])")},
             {QStringLiteral("updated_at"), 1}});
    }

    void TearDown() override
    {
        // Passing an empty value takes the hook out. Some hooks capture the fixture or locals of a
        // test body, so one left in place would refer to objects that are gone when the next test
        // sends. They are cleared before the base fixture is torn down.
        VyrnStorageControlService::setReserveHookForTesting({});
        VyrnApprovalService::setHooksForTesting({});
        VyrnRateLimitService::setChunkBytesRuleForTesting({});
        installPeerRecipientLookup({});
        LifecycleTest::TearDown();
    }

    // Row id of the policy inserted in SetUp, kept so that a test can delete it and see what
    // happens without a fallback.
    qint64 fallbackPolicy = 0;

    // The default file list holds one empty object, which stands for "any valid file" and is
    // replaced by a.txt of 10 bytes. Those 10 bytes are the figure the quota tests count with.
    QJsonObject body(const QJsonArray& recipients = {QStringLiteral("bob")},
                     const QJsonArray& files = {QJsonObject{}}) const
    {
        QJsonArray list = files;
        // Only a list of exactly one empty object is replaced; an empty list or real entries go
        // into the request as given.
        if (list.size() == 1 && list.at(0).toObject().isEmpty())
            list = QJsonArray{wholeFile(QStringLiteral("a.txt"), 10)};
        // The blanks around the subject are deliberate: the worked example expects them to be
        // stored as sent.
        return QJsonObject{{QStringLiteral("recipients"), recipients},
                           {QStringLiteral("subject"), QStringLiteral(" Quarterly ")},
                           {QStringLiteral("fileList"), fileList(list)}};
    }

    // Builds a new service for each call, so changes to cfg between two sends take effect. The
    // caller is always alice.
    QJsonObject send(const QJsonObject& request, QString* err, int* status)
    {
        VyrnTaskService service(cfg, conn());
        return service.sendAdd(alice, request, err, status);
    }

    // Everything a refused creation must leave as it was.
    QString writtenState()
    {
        // Only the number of rows is compared, not their contents. A first send to bob alone makes
        // the first four counts 1, 1, 1 and 2, the last being one visibility row each for sender
        // and receiver. Reservations are not counted, so the tests that need them check them
        // separately.
        QStringList parts;
        for (const char* table : {"task", "task_file", "task_recipient", "task_user_visibility", "task_display_seq",
                                  "project_workspace_resource"})
            parts << QString::number(count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))));
        return parts.join(u',');
    }

    qint64 addActiveFiling(const QString& filingId, const QVariantMap& fields = {})
    {
        QVariantMap f{{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("filing_id"), filingId},
                      {QStringLiteral("filing_no"), QStringLiteral("NO-") + filingId}};
        // insert() on the map replaces an existing key, so a caller can override a default such as
        // the filing number as well as add columns such as valid_until.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insert(QStringLiteral("filing_record"), f);
    }

    // A copy private to the test; send() reads it anew each time.
    VyrnConfig cfg;
    AuthUser alice;
    qint64 bobId = 0;
};

// Follows one local send with a file of each hash scheme from the reply through the task row, the
// approval payload and the child rows down to the directories on disk.
TEST_F(SendAddTest, WorkedExampleWritesTheTaskItsFilesRecipientsAndDirectories)
{
    QJsonObject request = body({QStringLiteral("bob")},
                               {wholeFile(QStringLiteral("one.bin"), 5000), merkleFile(QStringLiteral("two.bin"), 4096)});
    // A filing matters only for certain targets. For a local send the id must be dropped without
    // an error: it is missing from the reply and the payload, and NULL in the task row.
    request.insert(QStringLiteral("filingId"), QStringLiteral("ignored-for-local"));
    QString err;
    int status = 0;
    const QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);

    const QString taskId = reply.value(QStringLiteral("taskId")).toString();
    // The task id has a fixed length of 26 characters, and the display number is padded to six
    // digits.
    EXPECT_EQ(taskId.size(), 26);
    EXPECT_EQ(reply.value(QStringLiteral("displayNo")).toString(), QStringLiteral("000001"));
    EXPECT_EQ(reply.value(QStringLiteral("chunkSize")).toInt(), 4096);
    const QJsonArray files = reply.value(QStringLiteral("files")).toArray();
    ASSERT_EQ(files.size(), 2);
    // File ids count up from 1 within the task, in the order of the request, so the first entry is
    // F000001 whatever its scheme.
    EXPECT_EQ(files[0].toObject().value(QStringLiteral("fileId")).toString(), QStringLiteral("F000001"));
    // 5000 / 4096 is a little over 1, so the count is rounded up to 2. The second file fills one
    // chunk exactly and must not get an empty second one.
    EXPECT_EQ(files[0].toObject().value(QStringLiteral("chunkCnt")).toInt(), 2);
    // A whole-file hash gives the manifest state "legacy"; a chunk-merkle file starts as
    // "building".
    EXPECT_EQ(files[0].toObject().value(QStringLiteral("manifestState")).toString(), QStringLiteral("legacy"));
    EXPECT_EQ(files[1].toObject().value(QStringLiteral("fileId")).toString(), QStringLiteral("F000002"));
    EXPECT_EQ(files[1].toObject().value(QStringLiteral("chunkCnt")).toInt(), 1);
    EXPECT_EQ(files[1].toObject().value(QStringLiteral("manifestState")).toString(), QStringLiteral("building"));
    // Nothing has been uploaded yet, so the approval waits for the files. The level and the
    // scenario are already fixed by the target, here a recipient on this node.
    EXPECT_EQ(reply.value(QStringLiteral("approvalStatus")).toString(), QStringLiteral("awaiting_files"));
    EXPECT_EQ(reply.value(QStringLiteral("approvalLevel")).toString(), QStringLiteral("level1"));
    EXPECT_EQ(reply.value(QStringLiteral("approvalScenario")).toString(), QStringLiteral("send.local_directory"));
    EXPECT_EQ(reply.value(QStringLiteral("recipientType")).toString(), QStringLiteral("user"));
    EXPECT_EQ(reply.value(QStringLiteral("recipientCount")).toInt(), 1);
    EXPECT_EQ(reply.value(QStringLiteral("recipients")).toArray().at(0).toObject().value(QStringLiteral("dstAddress")),
              QStringLiteral("bob@node-a"));
    const QJsonObject account = reply.value(QStringLiteral("accountStorageReservation")).toObject();
    EXPECT_TRUE(account.value(QStringLiteral("reservationId")).toString().startsWith(QLatin1String("AQR")));
    // The reservation covers each account that will hold the files: 9096 bytes for two accounts
    // make 18192.
    EXPECT_EQ(account.value(QStringLiteral("requestedBytes")).toInteger(), 9096 * 2);  // caller and bob
    // The default of true makes the check fail when the member is missing or is not a boolean, and
    // not only when it is true.
    EXPECT_FALSE(account.value(QStringLiteral("reused")).toBool(true));
    // Members that do not apply are left out of the reply instead of being sent as null or empty.
    // There is no storage reservation because this fixture does not switch admission on.
    for (const char* absent : {"storageReservation", "filingId", "groupId", "objectStorageRecipient"})
        EXPECT_FALSE(reply.contains(QLatin1String(absent))) << absent;

    // The reply holds the public task id, while row() needs the numeric key, hence the lookup in
    // between.
    const QVariantMap task = row(QStringLiteral("task"),
                                 value(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong());
    EXPECT_EQ(task.value(QStringLiteral("local_node")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(task.value(QStringLiteral("src_node")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(task.value(QStringLiteral("dst_node")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(task.value(QStringLiteral("stage")).toString(), QStringLiteral("U"));
    EXPECT_EQ(task.value(QStringLiteral("status")).toString(), QStringLiteral("W"));
    EXPECT_EQ(task.value(QStringLiteral("approval_status")).toString(), QStringLiteral("awaiting_files"));
    // isNull() tells NULL from an empty string, so an empty text in either column would fail here.
    EXPECT_TRUE(task.value(QStringLiteral("storage_reservation_id")).isNull());
    EXPECT_TRUE(task.value(QStringLiteral("filing_id")).isNull());
    EXPECT_EQ(task.value(QStringLiteral("subject")).toString(), QStringLiteral(" Quarterly "));
    EXPECT_EQ(task.value(QStringLiteral("dst_user")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(task.value(QStringLiteral("file_cnt")).toInt(), 2);
    EXPECT_EQ(task.value(QStringLiteral("total_size")).toLongLong(), 9096);
    // The task row must name the very reservation the reply reported, since that id leads from the
    // task back to its quota rows.
    EXPECT_EQ(task.value(QStringLiteral("account_quota_reservation_id")).toString(),
              account.value(QStringLiteral("reservationId")).toString());
    // The tenant's policy values (the seeded defaults).
    EXPECT_EQ(task.value(QStringLiteral("incomplete_upload_days")).toInt(), 1);
    EXPECT_EQ(task.value(QStringLiteral("pending_approval_file_days")).toInt(), 7);
    EXPECT_FALSE(task.value(QStringLiteral("retention_snapshot_at")).isNull());

    // The payload is stored as text and parsed again here. It is what the approval works from, so
    // it must carry the operation, the level, the files and the recipients.
    const QJsonObject payload =
        QJsonDocument::fromJson(task.value(QStringLiteral("approval_payload_json")).toString().toUtf8()).object();
    EXPECT_EQ(payload.value(QStringLiteral("operation")).toString(), QStringLiteral("send.create"));
    EXPECT_EQ(payload.value(QStringLiteral("requiredApprovalLevel")).toInt(), 1);
    EXPECT_EQ(payload.value(QStringLiteral("displayNo")).toString(), QStringLiteral("000001"));
    const QJsonArray payloadFiles = payload.value(QStringLiteral("files")).toArray();
    EXPECT_EQ(payloadFiles[0].toObject().value(QStringLiteral("sha256")).toString(), kSha);
    // For a file without a hash the key is absent; it is neither null nor an empty string.
    EXPECT_FALSE(payloadFiles[1].toObject().contains(QStringLiteral("sha256")));
    EXPECT_EQ(payload.value(QStringLiteral("recipients")).toArray().at(0).toObject().value(QStringLiteral("ordinal")),
              0);
    for (const char* absent : {"approverUsernames", "approvalNote", "filingId", "collaboration"})
        EXPECT_FALSE(payload.contains(QLatin1String(absent))) << absent;

    const qint64 taskPk = task.value(QStringLiteral("id")).toLongLong();
    // Each file becomes one text of id, finished chunks, bitmap length, bitmap in hex, client
    // hash, scheme and stage with status. One byte of bitmap covers up to eight chunks, and 00
    // means none has arrived. COALESCE is needed because joining NULL with || gives NULL, and
    // group_concat would then drop the second file.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(file_id || ':' || chunk_fin_cnt || ':' || length(chunk_bitmap) "
                                   "|| ':' || hex(chunk_bitmap) || ':' || COALESCE(sha256_client,'NULL') || ':' || "
                                   "hash_scheme || ':' || stage || status, ' ') FROM task_file WHERE task_pk=? "
                                   "ORDER BY id"),
                    {taskPk})
                  .toString(),
              QStringLiteral("F000001:0:1:00:%1:whole-sha256-v0:UW F000002:0:1:00:NULL:chunk-merkle-v1:UW").arg(kSha));
    // A local recipient is stored with the source "snapshot"; sends to a peer whose directory was
    // asked have other sources, as a later test shows.
    EXPECT_EQ(value(QStringLiteral("SELECT username || '@' || dst_node || ':' || ordinal || ':' || "
                                   "organization_info_source FROM task_recipient WHERE task_pk=?"),
                    {taskPk})
                  .toString(),
              QStringLiteral("bob@node-a:0:snapshot"));
    // The inner query sorts by side in descending order, which puts "sender" before "receiver" and
    // makes the joined text predictable.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(user_id || side, ',') FROM (SELECT user_id, side FROM "
                                   "task_user_visibility WHERE task_pk=? ORDER BY side DESC)"),
                    {taskPk})
                  .toString(),
              QStringLiteral("%1sender,%2receiver").arg(userId).arg(bobId));

    // Each file gets its own chunk directory, below the node, the tenant and the task. The tenant
    // part is the numeric id, not the name.
    for (const char* fileId : {"F000001", "F000002"}) {
        const QString dir = QStringLiteral("%1/task/node-a/tenant-%2/%3/%4/chunk")
                                .arg(cfg.dataRoot)
                                .arg(tenantId)
                                .arg(taskId, QLatin1String(fileId));
        EXPECT_TRUE(QDir(dir).exists()) << dir.toStdString();
    }
}

// Checks the ledger rows written along with the task. The sender's reference expires 604800
// seconds after the file was created, which is 7 days of 86400 seconds, the pending-approval days
// of the tenant's policy.
TEST_F(SendAddTest, CreationRegistersEveryFileInTheContentLedger)
{
    // A local account with the same name as the peer's addressee used in the second half of the
    // test; it must not be taken for that person.
    const qint64 carol = addUser(QStringLiteral("carol"));
    // The peer is added both to the configuration and to node_peer, enabled, before it is used as
    // a target.
    cfg.peers.append(PeerNodeConfig{QStringLiteral("node-c"), {}, {}, {}, {}, {}, false});
    insert(QStringLiteral("node_peer"), {{QStringLiteral("node_id"), QStringLiteral("node-c")},
                                         {QStringLiteral("api_base"), QStringLiteral("https://c")},
                                         {QStringLiteral("file_base"), QStringLiteral("https://c")},
                                         {QStringLiteral("enabled"), 1}});
    QString err;
    int status = 0;
    const QJsonObject reply = send(body({QStringLiteral("bob")}, {wholeFile(QStringLiteral("one.bin"), 5000),
                                                                  merkleFile(QStringLiteral("two.bin"), 4096)}),
                                   &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString taskId = reply.value(QStringLiteral("taskId")).toString();
    const qint64 taskPk = value(QStringLiteral("SELECT id FROM task WHERE task_id=?"), {taskId}).toLongLong();
    // origin_key holds the file's row id as text, so the numeric id is cast before the comparison.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_object WHERE origin_kind='task_file' AND origin_key IN "
                                   "(SELECT CAST(id AS TEXT) FROM task_file WHERE task_pk=?)"),
                    {taskPk}),
              2);
    // The link is checked from the other side as well: no file of the task may lack its content
    // object.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND content_object_id IS NULL"), {taskPk}),
              0);
    // The artifact path is relative and leaves out the data root. The second file shows NULL for
    // its hash because its scheme brought none.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(o.logical_size || ':' || COALESCE(o.sha256,'NULL') || ':' || "
                                   "a.relative_path, ' ') FROM task_file f JOIN content_object o ON o.id=f.content_object_id "
                                   "JOIN content_artifact a ON a.content_object_id=o.id WHERE f.task_pk=? ORDER BY f.id"),
                    {taskPk})
                  .toString(),
              QStringLiteral("5000:%1:task/node-a/tenant-%2/%3/F000001/chunk 4096:NULL:task/node-a/tenant-%2/%3/F000002/chunk")
                  .arg(kSha)
                  .arg(tenantId)
                  .arg(taskId));
    // Awaiting its files: the sender's copy expires with the pending-approval days, bob's reference waits.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(reference_type || ':' || reference_key || ':' || "
                                   "COALESCE(owner_user_id,'-') || ':' || active || ':' || "
                                   "(expires_at - (SELECT created_at FROM task_file WHERE id=file_pk)), ' ') "
                                   "FROM (SELECT * FROM content_reference WHERE task_pk=? AND file_pk=(SELECT MIN(id) "
                                   "FROM task_file WHERE task_pk=?) ORDER BY id)"),
                    {taskPk, taskPk})
                  .toString(),
              QStringLiteral("sender:%1:F000001:%2:1:604800").arg(taskId).arg(userId));
    // Bob's reference is read on its own because it has no expiry: in the joined query above, the
    // subtraction gives NULL for it and group_concat skips the row. It already belongs to bob but
    // is not active.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(owner_user_id,'-') || ':' || active || ':' || "
                                   "COALESCE(expires_at,'-') FROM content_reference WHERE reference_key=?"),
                    {taskId + QStringLiteral(":F000001:bob@node-a")})
                  .toString(),
              QStringLiteral("%1:0:-").arg(bobId));

    // A peer's addressee named like a local account owns no reference here.
    QJsonObject request = body({QStringLiteral("carol@node-c")});
    // The snapshot is what allows the peer send to be created; without one it would be refused
    // with xfer_recipient_snapshot_required.
    request.insert(QStringLiteral("recipientSnapshots"),
                   QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("carol")},
                                          {QStringLiteral("node"), QStringLiteral("node-c")},
                                          {QStringLiteral("displayText"), QStringLiteral("Carol C")},
                                          {QStringLiteral("departmentPath"), QString()},
                                          {QStringLiteral("titleName"), QString()}}});
    const QJsonObject peer = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString peerTask = peer.value(QStringLiteral("taskId")).toString();
    // The "-" stands for NULL, that is, a reference without a local owner.
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(owner_user_id,'-') FROM content_reference WHERE reference_key=?"),
                    {peerTask + QStringLiteral(":F000001:carol@node-c")})
                  .toString(),
              QStringLiteral("-"));
    // Counted over the whole table, so a reference given to the local carol under any other key
    // would be found as well.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE owner_user_id=?"), {carol}), 0);
}

TEST_F(SendAddTest, ALedgerFailureRollsTheWholeCreationBack)
{
    QString err;
    int status = 0;
    const QString before = writtenState();
    // The WHEN clause stops only the receiver's reference and lets the other ledger inserts
    // through. Anything written before it must therefore vanish by rollback, not by never having
    // been tried.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER ledger_boom BEFORE INSERT ON content_reference "
                                  "WHEN NEW.reference_type='receiver' BEGIN SELECT RAISE(ABORT,'boom'); END")),
              QString());
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    // The code names the failing step, and the database's text, here "boom", follows it.
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_reference_upsert_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("boom"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    EXPECT_EQ(writtenState(), before);
    // No other send succeeds in this test, so the three ledger tables must be completely empty.
    for (const char* table : {"content_object", "content_artifact", "content_reference"})
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), 0) << table;
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER ledger_boom")), QString());
}

TEST_F(SendAddTest, WithoutAnApprovalServiceNoTaskIsCreated)
{
    // An empty gate stands for a server without an approval service. The send must then fail
    // instead of creating a task that nobody could approve.
    installApprovalGate({});
    zulvas_test::LogCapture log;
    QString err;
    int status = 0;
    const QString before = writtenState();
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("approval_insert_failed:approval_service_not_installed"));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(writtenState(), before);
    // The missing service is also logged, so that it can be found from the log as well as from the
    // error.
    EXPECT_TRUE(log.contains(QStringLiteral("no approval service is installed")));
}

TEST_F(SendAddTest, DisplayNumbersCountUpAndAFailedCreationConsumesNone)
{
    QString err;
    int status = 0;
    // The first number for this node and tenant; this send commits and so uses it up.
    EXPECT_EQ(send(body(), &err, &status).value(QStringLiteral("displayNo")).toString(), QStringLiteral("000001"));
    // The plan freeze runs after the number was taken, inside the same transaction.
    EXPECT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER refuse_plans BEFORE INSERT ON main.file_security_processing_plan "
                                  "BEGIN SELECT RAISE(ABORT, 'plans refused'); END")),
              QString());
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    // The error comes from a step after the number was drawn, so number 2 was already taken inside
    // the transaction when it failed.
    EXPECT_TRUE(err.startsWith(QStringLiteral("security_plan_insert_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // The trigger was created in the temp schema although it watches a table of main, so it is
    // dropped from temp.
    EXPECT_EQ(exec(QStringLiteral("DROP TRIGGER temp.refuse_plans")), QString());
    err.clear();
    // Number 2 and not 3: the rollback of the refused send also took back the step of the counter,
    // which leaves no gap.
    EXPECT_EQ(send(body(), &err, &status).value(QStringLiteral("displayNo")).toString(), QStringLiteral("000002"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task")), 2);
    // Another tenant counts on its own.
    const qint64 otherTenant = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-2")},
                                                                      {QStringLiteral("name"), QStringLiteral("Two")}});
    VyrnTaskService service(cfg, conn());
    // The method is called directly here, so the test opens the transaction that sendAdd would
    // otherwise provide. The rollback below throws the two numbers away again.
    ASSERT_TRUE(beginImmediateTransaction(conn(), &err, QStringLiteral("t"), 1));
    // The counter is kept per node and tenant: the new tenant starts at 1 although the first one
    // has already reached 2.
    EXPECT_EQ(service.nextTaskDisplayNumber(QStringLiteral("node-a"), otherTenant, &err), 1);
    EXPECT_EQ(service.nextTaskDisplayNumber(QStringLiteral("node-a"), otherTenant, &err), 2);
    rollbackTransaction(conn());
    // An empty node is refused with 0, which cannot be mistaken for a number because counting
    // starts at 1.
    EXPECT_EQ(service.nextTaskDisplayNumber(QString(), otherTenant, &err), 0);
    EXPECT_EQ(err, QStringLiteral("bad_display_scope"));
}

// The edit turns the valid default request into a bad one, and code is the complete error text,
// compared for equality. The name becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct RefusalCase {
    const char* name;
    std::function<void(QJsonObject&)> edit;
    int status;
    const char* code;
};

class SendAddRefusals : public SendAddTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SendAddRefusals, WriteNothing)
{
    const RefusalCase& c = GetParam();
    // Carol must exist for the case in which the first address is good and the second is not;
    // otherwise the reason for the refusal would be open.
    addUser(QStringLiteral("carol"));
    // An account with status 1. The recipient lookup accepts status 0 only, so "gone" must be
    // answered like an unknown user.
    insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                        {QStringLiteral("tenant_id"), tenantId},
                                        {QStringLiteral("username"), QStringLiteral("gone")},
                                        {QStringLiteral("status"), 1}});
    // A peer that is known but disabled; it must get the same answer as a node that does not
    // exist.
    insert(QStringLiteral("node_peer"), {{QStringLiteral("node_id"), QStringLiteral("node-off")},
                                         {QStringLiteral("api_base"), QStringLiteral("https://o")},
                                         {QStringLiteral("file_base"), QStringLiteral("https://o")},
                                         {QStringLiteral("enabled"), 0}});
    // Taken after the extra rows are in place and before the call.
    const QString before = writtenState();
    QJsonObject request = body();
    // The edit starts from a request that would succeed, so the expected code can be traced to the
    // one thing that was changed.
    c.edit(request);
    QString err;
    int status = 0;
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(writtenState(), before);
}

void setRecipients(QJsonObject& b, const QJsonArray& r)
{
    b.insert(QStringLiteral("recipients"), r);
}

// Goes through fileList(), so count and total match the given entries and a refusal must come from
// the entry itself.
void setFiles(QJsonObject& b, const QJsonArray& files)
{
    b.insert(QStringLiteral("fileList"), fileList(files));
}

// Takes the object by value, so the shared kWhole and kMerkle stay as they are. An existing member
// is replaced.
QJsonObject withMember(QJsonObject o, const char* key, const QJsonValue& v)
{
    o.insert(QLatin1String(key), v);
    return o;
}

// Also works on a copy; calls can be nested to take out several members, as the case for the
// default scheme does.
QJsonObject without(QJsonObject o, const char* key)
{
    o.remove(QLatin1String(key));
    return o;
}

// Built during static initialisation from kSha. That is sound because kSha is defined earlier in
// the same source file; the order must be kept.
const QJsonObject kWhole = wholeFile(QStringLiteral("a"), 10);
const QJsonObject kMerkle = merkleFile(QStringLiteral("m"), 10);

// The refusal of a file entry that mixes the fields of the two hash schemes, for the first file.
constexpr char kWholeFieldsConflict[] = "hash_scheme_fields_conflict:fileList.fileList[0] of whole-sha256-v0 takes "
                                        "sha256 only, no expectedContentSha256, chunkSha256 or merkleRoot";
constexpr char kMerkleFieldsConflict[] = "hash_scheme_fields_conflict:fileList.fileList[0] of chunk-merkle-v1 takes "
                                         "expectedContentSha256 only, no sha256, chunkSha256 or merkleRoot";

// The suite runs WriteNothing once for each case, and the last argument names the runs, for
// example Cases/SendAddRefusals.WriteNothing/no_recipient. Messages that point at an entry count
// from 0, as in recipients[1] for the second address.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendAddRefusals,
    ::testing::Values(
        RefusalCase{"no_recipient", [](QJsonObject& b) { setRecipients(b, {QStringLiteral(" ")}); }, 400,
                    "bad_dst:recipients (or dst) names nobody; give user names, user@node or e-mail addresses"},
        RefusalCase{"invalid_address", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("a@b@c")}); }, 400,
                    "bad_dst:recipients[0] is not a user name, user@node or e-mail address"},
        RefusalCase{"second_address_invalid",
                    [](QJsonObject& b) { setRecipients(b, {QStringLiteral("carol"), QStringLiteral("a@b@c")}); },
                    400, "bad_dst:recipients[1] is not a user name, user@node or e-mail address"},
        RefusalCase{"invalid_dst",
                    [](QJsonObject& b) {
                        // A list in recipients takes precedence over dst, so it has to go before
                        // the bad dst is looked at. The message then names dst instead of an entry
                        // of the list.
                        b.remove(QStringLiteral("recipients"));
                        b.insert(QStringLiteral("dst"), QStringLiteral("a@b@c"));
                    },
                    400, "bad_dst:dst is not a user name, user@node or e-mail address"},
        RefusalCase{"nobody",
                    [](QJsonObject& b) {
                        // With both keys gone nothing names a recipient, which gives the same
                        // answer as a list holding only a blank.
                        b.remove(QStringLiteral("recipients"));
                        b.remove(QStringLiteral("dst"));
                    },
                    400, "bad_dst:recipients (or dst) names nobody; give user names, user@node or e-mail addresses"},
        RefusalCase{"mail_unreachable", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("x@mail.example")}); },
                    409, "email_dst_not_supported"},
        RefusalCase{"multi_with_peer",
                    [](QJsonObject& b) {
                        // Node-b is an enabled peer and bob exists, so each address would do on
                        // its own; it is the mix in one list that is refused.
                        setRecipients(b, {QStringLiteral("bob"), QStringLiteral("dan@node-b")});
                    },
                    409, "multi_recipient_local_user_only"},
        RefusalCase{"multi_one_unknown",
                    [](QJsonObject& b) {
                        // One unknown name refuses the whole send; it is not created for bob
                        // alone.
                        setRecipients(b, {QStringLiteral("bob"), QStringLiteral("nobody")});
                    },
                    404, "dst_user_not_found"},
        RefusalCase{"disabled_peer", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("dan@node-off")}); }, 404,
                    "peer_not_found"},
        RefusalCase{"unknown_peer", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("dan@node-z")}); }, 404,
                    "peer_not_found"},
        RefusalCase{"peer_without_snapshot", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("dan@node-b")}); },
                    409, "xfer_recipient_snapshot_required"},
        RefusalCase{"inactive_account", [](QJsonObject& b) { setRecipients(b, {QStringLiteral("gone")}); }, 404,
                    "dst_user_not_found"},
        RefusalCase{"object_storage_id_without_type",
                    [](QJsonObject& b) { b.insert(QStringLiteral("objectStorageRecipientId"), QStringLiteral("r1")); },
                    400, "object_storage_recipient_type_required"},
        RefusalCase{"object_storage_with_users",
                    [](QJsonObject& b) { b.insert(QStringLiteral("recipientType"), QStringLiteral("Object-Storage")); },
                    409, "object_storage_recipient_mixing_forbidden"},
        RefusalCase{"object_storage_without_id",
                    [](QJsonObject& b) {
                        // Recipients must be removed, or the request would be refused for mixing
                        // them with object storage. The other key spelling and the value
                        // "objectstorage" are understood, so what remains wrong is the missing id.
                        b.remove(QStringLiteral("recipients"));
                        b.insert(QStringLiteral("recipient_type"), QStringLiteral("objectstorage"));
                    },
                    400, "object_storage_recipient_invalid"},
        RefusalCase{"object_storage_without_send_permission",
                    [](QJsonObject& b) {
                        // The request is well formed, but the caller has been given no role here.
                        // The object-storage test further down grants one before it sends.
                        b.remove(QStringLiteral("recipients"));
                        b.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
                        b.insert(QStringLiteral("objectStorageRecipientId"), QStringLiteral("r1"));
                    },
                    403, "permission_denied"},
        RefusalCase{"no_file_list", [](QJsonObject& b) { b.remove(QStringLiteral("fileList")); }, 400,
                    "empty_file_list:fileList.fileList must hold the files and fileList.fileCnt count them"},
        RefusalCase{"count_mismatch",
                    [](QJsonObject& b) {
                        // fileList() would count 3; setting the count to 2 afterwards creates the
                        // mismatch while the total still fits the three entries.
                        QJsonObject l = fileList({kWhole, kWhole, kWhole});
                        l.insert(QStringLiteral("fileCnt"), 2);
                        b.insert(QStringLiteral("fileList"), l);
                    },
                    400, "bad_file_count:fileList.fileCnt is 2, fileList.fileList holds 3"},
        RefusalCase{"empty_name", [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "name", QString())}); }, 400,
                    "bad_file_name"},
        RefusalCase{"zero_size", [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "size", 0)}); }, 400,
                    "bad_file_size:fileList.fileList[0].size must be at least 1"},
        RefusalCase{"whole_with_expected",
                    [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "expectedContentSha256", kSha)}); }, 400,
                    kWholeFieldsConflict},
        RefusalCase{"whole_with_null_merkle_root",
                    [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "merkleRoot", QJsonValue::Null)}); }, 400,
                    kWholeFieldsConflict},
        RefusalCase{"merkle_with_chunk_sha",
                    [](QJsonObject& b) { setFiles(b, {withMember(kMerkle, "chunkSha256", QJsonValue::Null)}); }, 400,
                    kMerkleFieldsConflict},
        RefusalCase{"merkle_with_sha", [](QJsonObject& b) { setFiles(b, {withMember(kMerkle, "sha256", kSha)}); }, 400,
                    kMerkleFieldsConflict},
        RefusalCase{"upper_case_hash",
                    [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "sha256", kSha.toUpper())}); }, 400,
                    "bad_file_sha256:fileList.fileList[0].sha256 must be 64 lower-case hex digits"},
        RefusalCase{"default_scheme_needs_hash",
                    [](QJsonObject& b) { setFiles(b, {without(without(kWhole, "hashScheme"), "sha256")}); }, 400,
                    "bad_file_sha256:fileList.fileList[0].sha256 must be 64 lower-case hex digits"},
        RefusalCase{"merkle_bad_expected",
                    [](QJsonObject& b) { setFiles(b, {withMember(kMerkle, "expectedContentSha256", kSha.left(63))}); },
                    400, "bad_file_sha256:fileList.fileList[0].expectedContentSha256 must be 64 lower-case hex digits"},
        RefusalCase{"unknown_scheme",
                    [](QJsonObject& b) { setFiles(b, {withMember(kWhole, "hashScheme", QStringLiteral("md5"))}); }, 400,
                    "hash_scheme_unsupported"},
        RefusalCase{"total_off_by_one",
                    [](QJsonObject& b) {
                        // One file of 10 bytes with a stated total of 11, the smallest possible
                        // difference.
                        QJsonObject l = fileList({kWhole});
                        l.insert(QStringLiteral("totalSize"), 11);
                        b.insert(QStringLiteral("fileList"), l);
                    },
                    400, "bad_total_size:fileList.totalSize is 11, the files' sizes add up to 10"},
        RefusalCase{"total_overflow",
                    [](QJsonObject& b) {
                        // The size is a string because a double cannot hold this value exactly. It
                        // lies just below the largest qint64, so adding two of them would
                        // overflow.
                        const QJsonObject big = withMember(kWhole, "size", QStringLiteral("9223372036854775000"));
                        // Put together by hand, as fileList() would read the string sizes as 0.
                        // The expected code shows that the chunk count refuses the entry before
                        // the wrong total of 1 is reported.
                        QJsonObject l{{QStringLiteral("fileCnt"), 2},
                                      {QStringLiteral("totalSize"), 1},
                                      {QStringLiteral("fileList"), QJsonArray{big, big}}};
                        b.insert(QStringLiteral("fileList"), l);
                    },
                    400, "bad_chunk_count"},
        RefusalCase{"file_checks_after_recipients",
                    [](QJsonObject& b) {
                        // Both the recipient and the file list are wrong; the answer about the
                        // recipient shows that recipients are checked first.
                        setRecipients(b, {QStringLiteral("nobody")});
                        b.remove(QStringLiteral("fileList"));
                    },
                    404, "dst_user_not_found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendAddTest, ChunkCountLimitsAndLayout)
{
    // With chunks of 4096 bytes the largest accepted file is 12288 bytes.
    cfg.transfer.maxChunkCount = 3;
    QString err;
    int status = 0;
    // 3 chunks exactly pass; 3 chunks + 1 byte is a fourth chunk.
    QJsonObject reply = send(body({QStringLiteral("bob")}, {wholeFile(QStringLiteral("a"), 3 * 4096)}), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("chunkCnt")).toInt(),
              3);
    // 12289 bytes need a fourth chunk, so a single byte over the limit refuses the send.
    EXPECT_TRUE(send(body({QStringLiteral("bob")}, {wholeFile(QStringLiteral("a"), 3 * 4096 + 1)}), &err, &status)
                    .isEmpty());
    EXPECT_EQ(err, QStringLiteral("bad_chunk_count"));
    EXPECT_EQ(status, 400);

    // Nine chunks: a bitmap of two bytes. A blank name is no name.
    cfg.transfer.maxChunkCount = 100;
    // Cleared because err still holds the text of the refused send, and the next checks must judge
    // the new call alone.
    err.clear();
    EXPECT_TRUE(send(body({QStringLiteral("bob")}, {wholeFile(QStringLiteral("  "), 8 * 4096 + 1)}), &err, &status)
                    .isEmpty());
    // The limit was raised before this send, so the nine chunks are no obstacle and the name is
    // what refuses it.
    EXPECT_EQ(err, QStringLiteral("bad_file_name"));
    EXPECT_EQ(status, 400);
    err.clear();
    reply = send(body({QStringLiteral("bob")}, {wholeFile(QStringLiteral("nine"), 8 * 4096 + 1)}), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // 32769 bytes make nine chunks; at one bit per chunk they need two bytes, where eight chunks
    // would fit in one.
    EXPECT_EQ(value(QStringLiteral("SELECT length(chunk_bitmap) FROM task_file WHERE name='nine'")).toInt(), 2);

    // The chunk size the rate-limit service refuses answers 503 with its code.
    VyrnRateLimitService::setChunkBytesRuleForTesting([](const AuthUser&, qint64, qint64*, QString* e) {
        *e = QStringLiteral("rate_limit_runtime_unavailable");
        // The rule reports failure and has set its own code, which must reach the caller
        // unchanged.
        return false;
    });
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("rate_limit_runtime_unavailable"));
    EXPECT_EQ(status, 503);
}

TEST_F(SendAddTest, DuplicateRecipientsCollapseBeforeTheAccountLookup)
{
    const qint64 carolId = addUser(QStringLiteral("carol"));
    QString err;
    int status = 0;
    // Four texts name two people. User names are compared without regard to case, and a name
    // followed by this node's id is the same as the bare name, so bob appears three times.
    QJsonObject request = body({QStringLiteral("bob"), QStringLiteral("BOB"), QStringLiteral("carol@node-a"),
                                QStringLiteral("Bob@node-a")});
    // With recipients present, dst is not read; otherwise "ignored" would be reported as an
    // unknown user.
    request.insert(QStringLiteral("dst"), QStringLiteral("ignored"));
    const QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QJsonArray recipients = reply.value(QStringLiteral("recipients")).toArray();
    // The first mention decides the order, so bob stays ahead of carol.
    ASSERT_EQ(recipients.size(), 2);
    EXPECT_EQ(recipients[0].toObject().value(QStringLiteral("username")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(recipients[1].toObject().value(QStringLiteral("username")).toString(), QStringLiteral("carol"));
    // Ordinals are given after the duplicates are gone: carol is 1 although she was third in the
    // request.
    EXPECT_EQ(recipients[1].toObject().value(QStringLiteral("ordinal")).toInt(), 1);
    const qint64 taskPk = value(QStringLiteral("SELECT id FROM task")).toLongLong();
    // One visibility row for each person, not one for each text in the request.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND side='receiver' "
                                   "AND user_id IN (?,?)"),
                    {taskPk, bobId, carolId}),
              2);
    // The task row has room for one recipient and holds the first of them.
    EXPECT_EQ(value(QStringLiteral("SELECT dst_user FROM task")).toString(), QStringLiteral("bob"));

    // The node must match exactly to be this node: with another text beside it, "NODE-A" is no local user.
    EXPECT_TRUE(send(body({QStringLiteral("bob"), QStringLiteral("carol@NODE-A")}), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("multi_recipient_local_user_only"));
}

// An object-storage send: the recipient is checked at send time and its target frozen on the task.
TEST_F(SendAddTest, ObjectStorageSendFreezesTheRecipientTarget)
{
    // The endpoint's origin and its private address must both be on the configured lists before
    // the target can be used.
    cfg.objectStorageRecipients.allowedEndpointOrigins = {QStringLiteral("https://10.0.0.5")};
    cfg.objectStorageRecipients.allowedPrivateIps = {QStringLiteral("10.0.0.5")};
    // value() is used here just to run the statement. It gives the caller the built-in user role;
    // without a role the same kind of send is refused with permission_denied.
    value(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role "
                         "WHERE role_key='user' AND scope='builtin'"),
          {userId});
    // The target as an administrator would have stored it, with the addresses its endpoint
    // resolved to at that time. Version 3 is chosen so that the version copied to the task cannot
    // be confused with a default.
    const qint64 targetPk = insert(QStringLiteral("object_storage_recipient"),
                                   {{QStringLiteral("recipient_id"), QStringLiteral("OSR0A")},
                                    {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                    {QStringLiteral("tenant_id"), tenantId},
                                    {QStringLiteral("node_id"), QStringLiteral("node-a")},
                                    {QStringLiteral("name"), QStringLiteral("Archive")},
                                    {QStringLiteral("endpoint"), QStringLiteral("https://10.0.0.5")},
                                    {QStringLiteral("endpoint_origin"), QStringLiteral("https://10.0.0.5")},
                                    {QStringLiteral("resolved_addresses_json"), QStringLiteral("[\"10.0.0.5\"]")},
                                    {QStringLiteral("region"), QStringLiteral("eu-west-1")},
                                    {QStringLiteral("bucket"), QStringLiteral("bkt")},
                                    {QStringLiteral("object_prefix"), QStringLiteral("in")},
                                    {QStringLiteral("enabled"), 1},
                                    {QStringLiteral("config_version"), 3},
                                    {QStringLiteral("created_by"), userId},
                                    {QStringLiteral("updated_by"), userId},
                                    {QStringLiteral("created_at"), 1},
                                    {QStringLiteral("updated_at"), 1}});
    // The bytes are filler. The send is expected to succeed with them, and the snapshot checks
    // below do not read any of these columns.
    insert(QStringLiteral("object_storage_recipient_secret"),
           {{QStringLiteral("recipient_pk"), targetPk},
            {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
            {QStringLiteral("tenant_id"), tenantId},
            {QStringLiteral("nonce"), QByteArray(12, 'n')},
            {QStringLiteral("ciphertext"), QByteArray(8, 'c')},
            {QStringLiteral("authentication_tag"), QByteArray(16, 't')},
            {QStringLiteral("created_at"), 1},
            {QStringLiteral("updated_at"), 1}});

    QJsonObject request = body({});
    // An object-storage send may not also name users, and body() always adds the recipients key.
    request.remove(QStringLiteral("recipients"));
    request.insert(QStringLiteral("recipientType"), QStringLiteral("object_storage"));
    // The blanks are cut off before the lookup; the task row below holds the bare id.
    request.insert(QStringLiteral("objectStorageRecipientId"), QStringLiteral(" OSR0A "));
    QString err;
    int status = 0;
    const QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The summary is made of the bucket and the object prefix, joined by a slash.
    EXPECT_EQ(reply.value(QStringLiteral("objectStorageRecipient")).toObject().value(QStringLiteral("targetSummary")),
              QStringLiteral("bkt/in"));
    const QVariantMap task = row(QStringLiteral("task"), value(QStringLiteral("SELECT id FROM task WHERE task_id=?"),
                                                               {reply.value(QStringLiteral("taskId")).toString()})
                                                             .toLongLong());
    EXPECT_EQ(task.value(QStringLiteral("object_storage_recipient_id")).toString(), QStringLiteral("OSR0A"));
    // The version is kept beside the id, so the task records which state of the configuration it
    // was created with.
    EXPECT_EQ(task.value(QStringLiteral("object_storage_recipient_version")).toInt(), 3);
    // The target is copied into the task as JSON, so a later change of the recipient row does not
    // alter what this task was approved for.
    const QJsonObject snapshot =
        QJsonDocument::fromJson(
            task.value(QStringLiteral("object_storage_recipient_snapshot_json")).toString().toUtf8())
            .object();
    EXPECT_EQ(snapshot.value(QStringLiteral("endpoint")).toString(), QStringLiteral("https://10.0.0.5"));
    EXPECT_EQ(snapshot.value(QStringLiteral("resolvedAddresses")).toArray(), QJsonArray{QStringLiteral("10.0.0.5")});
    EXPECT_EQ(snapshot.value(QStringLiteral("endpointValidationVersion")).toInt(), 1);
    EXPECT_EQ(snapshot.value(QStringLiteral("nodeId")).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(snapshot.value(QStringLiteral("multipartPartBytes")).toInteger(),
              cfg.objectStorageRecipients.multipartPartBytes);

    // The same send once the endpoint no longer resolves to what was stored.
    value(QStringLiteral("UPDATE object_storage_recipient SET resolved_addresses_json='[\"10.0.0.6\"]'"));
    // Taken after the first, successful send: the second one must add nothing to what that one
    // wrote.
    const QString before = writtenState();
    // The endpoint itself is unchanged, but the stored address list no longer agrees with it. The
    // send is refused with 409 instead of going to an address that was not checked.
    send(request, &err, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("object_storage_endpoint_dns_changed"));
    EXPECT_EQ(writtenState(), before);
}

TEST_F(SendAddTest, PeerRecipientsNeedASnapshotAndGetNoLocalVisibility)
{
    // A local account named like the peer's addressee is another person.
    addUser(QStringLiteral("dan"));
    // Node-c is registered in both the configuration and the table, like the peer in the ledger
    // test.
    cfg.peers.append(PeerNodeConfig{QStringLiteral("node-c"), {}, {}, {}, {}, {}, false});
    insert(QStringLiteral("node_peer"), {{QStringLiteral("node_id"), QStringLiteral("node-c")},
                                         {QStringLiteral("api_base"), QStringLiteral("https://c")},
                                         {QStringLiteral("file_base"), QStringLiteral("https://c")},
                                         {QStringLiteral("enabled"), 1}});
    QJsonObject request = body({QStringLiteral("dan@node-c")});
    // The snapshot is matched to its recipient without regard to case: "DAN" and "Node-C" belong
    // to dan@node-c. Department and title may be empty as long as the display text is not.
    request.insert(QStringLiteral("recipientSnapshots"),
                   QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("DAN")},
                                          {QStringLiteral("node"), QStringLiteral("Node-C")},
                                          {QStringLiteral("displayText"), QStringLiteral("Dan C")},
                                          {QStringLiteral("departmentPath"), QString()},
                                          {QStringLiteral("titleName"), QString()}}});
    QString err;
    int status = 0;
    const QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // A target on another node changes the scenario and raises the level from level1 to level2.
    EXPECT_EQ(reply.value(QStringLiteral("approvalScenario")).toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(reply.value(QStringLiteral("approvalLevel")).toString(), QStringLiteral("level2"));
    const QJsonObject r = reply.value(QStringLiteral("recipients")).toArray().at(0).toObject();
    // The address keeps the spelling of the recipients list, not the one of the snapshot.
    EXPECT_EQ(r.value(QStringLiteral("dstAddress")).toString(), QStringLiteral("dan@node-c"));
    EXPECT_EQ(r.value(QStringLiteral("displayText")).toString(), QStringLiteral("Dan C"));
    // The table is searched for receivers of any kind, so the local dan would be found if the task
    // had been made visible to him.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE side='receiver'")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT dst_node FROM task")).toString(), QStringLiteral("node-c"));

    // An empty display text is no snapshot; a mail-like address of an enabled peer is that peer's user.
    request.insert(QStringLiteral("recipientSnapshots"),
                   QJsonArray{QJsonObject{{QStringLiteral("dstUser"), QStringLiteral("dan")},
                                          {QStringLiteral("dstNode"), QStringLiteral("node-b")},
                                          {QStringLiteral("displayText"), QString()},
                                          {QStringLiteral("department"), QStringLiteral("D")},
                                          {QStringLiteral("title"), QStringLiteral("T")}}});
    // The snapshot now matches the recipient by its other key names, dstUser and dstNode, so the
    // empty display text is what refuses the send.
    setRecipients(request, {QStringLiteral("dan@node-b")});
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("xfer_recipient_snapshot_required"));
}

// A peer node's user is named by what the peer's own directory says when the send is created, never by the
// sender's snapshot; a user the peer does not have is refused; only when the peer cannot be asked is the sender's
// snapshot kept, and then it says so.
TEST_F(SendAddTest, APeerRecipientIsNamedByThePeersDirectory)
{
    struct Answer {
        bool asked = true;  // false: the peer could not be asked
        bool found = true;
    };
    // Captured by reference by the lookup below, so the loop can change the answer between sends
    // without installing it again.
    Answer answer;
    QStringList askedFor;
    // Replaces the request to the peer, so the test needs no network.
    installPeerRecipientLookup([&](const VyrnConfig&, QSqlDatabase, const AuthUser& caller, const QString& node,
                                   const QString& username, VyrnPeerRecipientProfile* profile, QString* err) {
        // Keeps user, node and caller of each lookup, so the test can check who was asked for, on
        // whose behalf and how often.
        askedFor << QStringLiteral("%1@%2 by %3").arg(username, node, caller.username);
        if (!answer.asked) {
            *err = QStringLiteral("target_directory_timeout");
            return false;
        }
        *profile = VyrnPeerRecipientProfile{answer.found, username, QStringLiteral("Dan Brown"),
                                            QStringLiteral("Sales / East"), QStringLiteral("Lead")};
        // True means that the peer gave an answer, even if that answer is that it has no such
        // user; this is told by the first member of the profile.
        return true;
    });
    // A snapshot that contradicts the directory in every text, so the source of a stored value can
    // be told from the value alone.
    const QJsonArray madeUp{QJsonObject{{QStringLiteral("username"), QStringLiteral("dan")},
                                        {QStringLiteral("dstNode"), QStringLiteral("node-b")},
                                        {QStringLiteral("displayText"), QStringLiteral("Legal archive")},
                                        {QStringLiteral("department"), QStringLiteral("Legal")},
                                        {QStringLiteral("title"), QStringLiteral("Archive")}}};
    // Earlier cases leave their rows behind, so the newest recipient row for node-b is the one to
    // read.
    const QString stored = QStringLiteral(
        "SELECT display_text || '|' || department_snapshot || '|' || title_snapshot || '|' || organization_info_source "
        "FROM task_recipient WHERE dst_node='node-b' ORDER BY id DESC LIMIT 1");
    // An empty error text means that the send must succeed; only then are shown and kept compared.
    struct Case {
        const char* what;
        Answer answer;
        bool snapshot;          // the sender sends its made-up snapshot
        const char* error;      // "" when the send is created
        const char* shown;      // the reply's display text and its source
        const char* kept;       // the stored recipient row
    };
    // The rows combine the peer's answer with the presence of a snapshot. The snapshot decides the
    // outcome only when the peer could not be asked: with one the send goes through and is marked
    // "sender", without one it is refused.
    const Case cases[] = {
        {"the peer answers: its name, whatever the sender says", {true, true}, true, "",
         "Dan Brown|peer_directory", "Dan Brown|Sales / East|Lead|peer_directory"},
        {"the peer answers: no snapshot needed", {true, true}, false, "", "Dan Brown|peer_directory",
         "Dan Brown|Sales / East|Lead|peer_directory"},
        {"the peer has no such user", {true, false}, true, "dst_user_not_found", "", ""},
        {"the peer cannot be asked: the sender's text, marked", {false, true}, true, "",
         "Legal archive|sender", "Legal archive|Legal|Archive|sender"},
        {"the peer cannot be asked and there is no snapshot", {false, true}, false,
         "xfer_recipient_snapshot_required", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes what the installed lookup returns from the next send on.
        answer = c.answer;
        askedFor.clear();
        QJsonObject request = body({QStringLiteral("dan@node-b")});
        if (c.snapshot)
            request.insert(QStringLiteral("recipientSnapshots"), madeUp);
        QString err;
        int status = 0;
        const QString before = writtenState();
        const QJsonObject reply = send(request, &err, &status);
        // The peer must be asked exactly once in each case, whether or not the sender supplied a
        // snapshot.
        EXPECT_EQ(askedFor, QStringList{QStringLiteral("dan@node-b by alice")});
        EXPECT_EQ(err.toStdString(), c.error);
        // Tests for a non-empty text. A refused case has no reply to inspect, so it ends after the
        // state check.
        if (*c.error) {
            EXPECT_EQ(writtenState(), before);
            continue;
        }
        const QJsonObject r = reply.value(QStringLiteral("recipients")).toArray().at(0).toObject();
        EXPECT_EQ(r.value(QStringLiteral("dstAddress")).toString(), QStringLiteral("dan@node-b"));
        // The source is part of the reply, so a reader can tell a name confirmed by the peer from
        // one the sender typed.
        EXPECT_EQ((r.value(QStringLiteral("displayText")).toString() + QLatin1Char('|') +
                   r.value(QStringLiteral("displayTextSource")).toString())
                      .toStdString(),
                  c.shown);
        EXPECT_EQ(value(stored).toString().toStdString(), c.kept);
    }
    // A local recipient is never looked up on a peer.
    askedFor.clear();
    QString err;
    int status = 0;
    EXPECT_FALSE(send(body(), &err, &status).isEmpty()) << err.toStdString();
    EXPECT_TRUE(askedFor.isEmpty());
}

TEST_F(SendAddTest, TenantNodeVisibilityInMultiMode)
{
    // In this mode a peer must be opened to the tenant by a row of its own; being enabled is not
    // enough.
    cfg.tenant.mode = QStringLiteral("multi");
    QJsonObject request = body({QStringLiteral("dan@node-b")});
    // The snapshot is complete, here with the key dstDisplayText, so the missing visibility row is
    // the only obstacle.
    request.insert(QStringLiteral("recipientSnapshots"),
                   QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("dan")},
                                          {QStringLiteral("node"), QStringLiteral("node-b")},
                                          {QStringLiteral("dstDisplayText"), QStringLiteral("Dan")},
                                          {QStringLiteral("department"), QStringLiteral("D")},
                                          {QStringLiteral("title"), QStringLiteral("T")}}});
    QString err;
    int status = 0;
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("tenant_node_not_visible"));
    EXPECT_EQ(status, 403);
    // The same request passes once this row exists, without any change to the configuration.
    insert(QStringLiteral("tenant_node_visibility"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                      {QStringLiteral("tenant_id"), tenantId},
                                                      {QStringLiteral("node_id"), QStringLiteral("node-b")}});
    err.clear();
    EXPECT_FALSE(send(request, &err, &status).isEmpty()) << err.toStdString();
}

TEST_F(SendAddTest, OverseasTargetsNeedAFiling)
{
    // Marks the enabled peer as overseas; the request itself stays the same as for an ordinary
    // peer.
    exec(QStringLiteral("UPDATE node_peer SET overseas=1 WHERE node_id='node-b'"));
    QJsonObject request = body({QStringLiteral("dan@node-b")});
    request.insert(QStringLiteral("recipientSnapshots"),
                   QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("dan")},
                                          {QStringLiteral("node"), QStringLiteral("node-b")},
                                          {QStringLiteral("displayText"), QStringLiteral("Dan")},
                                          {QStringLiteral("department"), QStringLiteral("D")},
                                          {QStringLiteral("title"), QStringLiteral("T")}}});
    QString err;
    int status = 0;
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("overseas_filing_required"));
    EXPECT_EQ(status, 409);

    // An expired filing is not chosen automatically but may be named.
    addActiveFiling(QStringLiteral("FIL-OLD"), {{QStringLiteral("valid_until"), 100}});
    // FIL-1 has no end date and FIL-OLD ended long ago, so exactly one filing can be chosen
    // without asking.
    addActiveFiling(QStringLiteral("FIL-1"));
    err.clear();
    QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("filingId")).toString(), QStringLiteral("FIL-1"));
    // The overseas flag also gives the send its own approval scenario.
    EXPECT_EQ(reply.value(QStringLiteral("approvalScenario")).toString(), QStringLiteral("send.cross_node.overseas"));

    // With a second valid filing the choice is open, and the sender must name one instead of
    // having one picked.
    addActiveFiling(QStringLiteral("FIL-2"));
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("overseas_filing_selection_required"));

    // Naming a filing skips the automatic choice, so the two valid ones no longer matter and the
    // expired one is stored on the task.
    request.insert(QStringLiteral("filing_id"), QStringLiteral("FIL-OLD"));
    err.clear();
    reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT filing_id FROM task WHERE task_id=?"),
                    {reply.value(QStringLiteral("taskId")).toString()})
                  .toString(),
              QStringLiteral("FIL-OLD"));

    // Both spellings are now in the request. The answer is about FIL-NONE, so filingId is read
    // ahead of filing_id.
    request.insert(QStringLiteral("filingId"), QStringLiteral("FIL-NONE"));
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("filing_not_found"));
    EXPECT_EQ(status, 404);
}

TEST_F(SendAddTest, WorkspaceRules)
{
    const qint64 otherOwner = addUser(QStringLiteral("owner"));
    // The caller leads this workspace but does not own it, which is enough to send into it. In
    // W-OTHER the caller is neither.
    addWorkspace(QStringLiteral("W-LEAD"), QStringLiteral("active"),
                 {{QStringLiteral("owner_user_id"), otherOwner}, {QStringLiteral("leader_user_id"), userId}});
    // This workspace and the pending one belong to the caller, so their refusals come from the
    // status and not from missing rights.
    addWorkspace(QStringLiteral("W-CLOSED"), QStringLiteral("closed"), {{QStringLiteral("owner_user_id"), userId}});
    addWorkspace(QStringLiteral("W-PEND"), QStringLiteral("pending"), {{QStringLiteral("owner_user_id"), userId}});
    addWorkspace(QStringLiteral("W-OTHER"), QStringLiteral("active"), {{QStringLiteral("owner_user_id"), otherOwner}});
    // Each tuple holds the value of groupId, the value of group_id, the expected status and the
    // expected code.
    const std::vector<std::tuple<QJsonValue, QJsonValue, int, QString>> cases{
        {QStringLiteral("W-NONE"), {}, 404, QStringLiteral("workspace_not_found")},
        {QStringLiteral("W-CLOSED"), {}, 409, QStringLiteral("workspace_closed")},
        {QStringLiteral("W-PEND"), {}, 409, QStringLiteral("workspace_not_active")},
        {QStringLiteral("W-OTHER"), {}, 403, QStringLiteral("permission_denied")},
        // groupId counts only as a JSON string; then group_id is read.
        {QJsonValue(7), QStringLiteral("W-OTHER"), 403, QStringLiteral("permission_denied")}};
    for (const auto& [groupId, alternative, expectedStatus, code] : cases) {
        QJsonObject request = body();
        if (!groupId.isUndefined())
            request.insert(QStringLiteral("groupId"), groupId);
        // The {} in the table makes a JSON null, which is not the same as undefined. Those cases
        // therefore send group_id as null, which does not matter as long as groupId is a string.
        if (!alternative.isUndefined())
            request.insert(QStringLiteral("group_id"), alternative);
        QString err;
        int status = 0;
        EXPECT_TRUE(send(request, &err, &status).isEmpty());
        EXPECT_EQ(err, code);
        EXPECT_EQ(status, expectedStatus);
    }
    QJsonObject request = body();
    // Blanks around the id are cut off; the reply gives the bare id.
    request.insert(QStringLiteral("groupId"), QStringLiteral(" W-LEAD "));
    QString err;
    int status = 0;
    const QJsonObject reply = send(request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value(QStringLiteral("groupId")).toString(), QStringLiteral("W-LEAD"));
    // The task is entered in the workspace as a resource with read permission, created by the
    // caller.
    EXPECT_EQ(value(QStringLiteral("SELECT resource_type || ':' || task_id || ':' || permission_mode || ':' || "
                                   "created_by FROM project_workspace_resource WHERE workspace_id='W-LEAD'"))
                  .toString(),
              QStringLiteral("task:%1:read:%2").arg(reply.value(QStringLiteral("taskId")).toString()).arg(userId));
}

TEST_F(SendAddTest, ApproversAndNotesInThePayload)
{
    QJsonObject request = body();
    // An empty list counts as not given, so the search moves on to approver. The number 42 found
    // there is turned into text.
    request.insert(QStringLiteral("approverUsernames"), QJsonArray());
    request.insert(QStringLiteral("approver"), 42);
    // The other key spelling, with blanks that must be gone in the payload.
    request.insert(QStringLiteral("approval_note"), QStringLiteral("  please  "));
    QString err;
    int status = 0;
    ASSERT_FALSE(send(request, &err, &status).isEmpty()) << err.toStdString();
    QJsonObject payload =
        QJsonDocument::fromJson(value(QStringLiteral("SELECT approval_payload_json FROM task")).toString().toUtf8())
            .object();
    EXPECT_EQ(payload.value(QStringLiteral("approverUsernames")).toArray(), QJsonArray{QStringLiteral("42")});
    EXPECT_EQ(payload.value(QStringLiteral("approvalNote")).toString(), QStringLiteral("please"));

    // The next three checks fix the order of the sources: approverUsernames, then
    // approverUsername, then approver. The first usable one wins and they are not merged.
    EXPECT_EQ(approverUsernamesJson(QJsonObject{{QStringLiteral("approverUsernames"), QJsonArray{QStringLiteral("x")}},
                                                {QStringLiteral("approver"), QStringLiteral("y")}}),
              QJsonArray{QStringLiteral("x")});
    EXPECT_EQ(approverUsernamesJson(QJsonObject{{QStringLiteral("approverUsername"), QStringLiteral("u")},
                                                {QStringLiteral("approver"), QStringLiteral("y")}}),
              QJsonArray{QStringLiteral("u")});
    // A boolean is not a name, so it is passed over and approver is used.
    EXPECT_EQ(approverUsernamesJson(QJsonObject{{QStringLiteral("approverUsername"), true},
                                                {QStringLiteral("approver"), QStringLiteral("y")}}),
              QJsonArray{QStringLiteral("y")});

    // Collaboration input is checked before the task is stored: a refused list leaves nothing behind.
    struct Refusal {
        const char* collaboration;
        const char* err;
        int status;
    } refusals[] = {
        {R"({"countersignDepartmentIds":"dept_x"})", "bad_countersign_departments", 400},
        {R"({"countersignDepartmentIds":["dept_none"]})", "approval_department_leader_missing:dept_none", 409},
        {R"({"ccUserIds":["bob"]})", "approval_actor_not_auditor", 400},
    };
    // Each case fails for another reason: a text where a list is required, a department without a
    // leader, and a copy recipient who is not an auditor.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.collaboration);
        // Replaces the collaboration of the previous case; the rest of the request has already
        // been accepted once.
        request.insert(QStringLiteral("collaboration"),
                       QJsonDocument::fromJson(QByteArray(r.collaboration)).object());
        err.clear();
        EXPECT_TRUE(send(request, &err, &status).isEmpty());
        EXPECT_EQ(err, QString::fromUtf8(r.err));
        EXPECT_EQ(status, r.status);
        // The one task is from the successful send at the start of the test.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task")), 1);
    }
    // A collaboration object that names nobody is no collaboration.
    request.insert(QStringLiteral("collaboration"), QJsonObject{{QStringLiteral("copyUsers"), QJsonArray()}});
    err.clear();
    EXPECT_FALSE(send(request, &err, &status).isEmpty()) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task")), 2);
}

TEST_F(SendAddTest, APolicyThatCannotBeFilledRefusesTheTask)
{
    // Without the fallback policy the built-in level waits for an approver the creator names.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM approval_workflow_policy WHERE id=?"), {fallbackPolicy}), QString());
    const QString before = writtenState();
    QString err;
    int status = 0;
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    // The full text is compared because it tells the client which field to fill and who is
    // eligible.
    EXPECT_EQ(err, QStringLiteral("missing_approver:approverUsernames must name one approver for each level the requester chooses, each an active user holding the auditor role"));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(writtenState(), before);
    // An approver who is not an auditor cannot fill it either.
    QJsonObject request = body();
    // Bob is an active user, so the missing auditor role is the reason. The message counts entries
    // from 1, unlike the file and recipient messages, which count from 0.
    request.insert(QStringLiteral("approverUsernames"), QJsonArray{QStringLiteral("bob")});
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("approval_invalid_approver:approverUsernames entry 1 \"bob\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"));
    EXPECT_EQ(writtenState(), before);
}

// The account quota admission is the real one; storage reservations the stand-in hands out are made real rows
// so that their release is visible.
class SendAddReservations : public SendAddTest {
protected:
    void SetUp() override
    {
        SendAddTest::SetUp();
        // Stands in for the storage service. It captures the fixture, so setting storageRefusal in
        // a test changes the next answer; the base class clears the hook in TearDown.
        VyrnStorageControlService::setReserveHookForTesting(
            [this](qint64, const QString&, const QString&, const QString&, const QString&, const QString&,
                   const StorageRequirements&, qint64) {
                StorageReservationResult r;
                // With a code set, the result carries the error and no reservation row is made.
                if (!storageRefusal.isEmpty()) {
                    r.error.code = storageRefusal;
                    r.error.volumeRole = QStringLiteral("data");
                    return r;
                }
                // Ids count up within a test: the first granted send gets SR-T1, the next SR-T2.
                r.reservationId = QStringLiteral("SR-T%1").arg(++reservations);
                addStorageReservation(r.reservationId);
                return r;
            });
        // The send asks for a storage reservation only with admission switched on, so without this
        // line the hook would have no effect.
        cfg.storage.admissionEnabled = true;
    }

    QString storageState(const QString& id)
    {
        // Gives "active/" for a live reservation and "released/" followed by the reason for a
        // released one. An unknown id gives an empty text, since group_concat over no rows is
        // NULL.
        return value(QStringLiteral("SELECT group_concat(state || '/' || COALESCE(release_reason,''), ',') FROM "
                                    "storage_reservation WHERE reservation_id=?"),
                     {id})
            .toString();
    }
    // The task's own reservation, or the only one when no task row is left.
    QString accountId()
    {
        // The largest id as text. It identifies a reservation without a task row, and is clear
        // only while the table holds a single reservation.
        return value(QStringLiteral("SELECT MAX(reservation_id) FROM account_storage_reservation")).toString();
    }
    // user id -> granted bytes of the reservation
    QMap<qint64, qint64> accountGrants(const QString& id)
    {
        QMap<qint64, qint64> out;
        QSqlQuery q(conn());
        q.prepare(QStringLiteral("SELECT user_id, granted_bytes FROM account_storage_reservation "
                                 "WHERE reservation_id=?"));
        q.addBindValue(id);
        // Expected and not asserted, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(q.exec());
        while (q.next())
            out.insert(q.value(0).toLongLong(), q.value(1).toLongLong());
        return out;
    }
    QString accountState(const QString& id)
    {
        // DISTINCT folds the rows of one reservation into a single text when they agree; rows in
        // different states would show as a comma list and fail the comparison. SQLite allows only
        // one argument beside DISTINCT, so the default comma is used.
        return value(QStringLiteral("SELECT group_concat(DISTINCT state || '/' || COALESCE(release_reason,'')) FROM "
                                    "account_storage_reservation WHERE reservation_id=?"),
                     {id})
            .toString();
    }

    // Empty means that storage is granted.
    QString storageRefusal;
    int reservations = 0;
};

TEST_F(SendAddReservations, TargetsAreTheCallerAndLocalRecipientsOnlyForLocalSends)
{
    const qint64 carolId = addUser(QStringLiteral("carol"));
    QString err;
    int status = 0;
    // Alice sends to herself as well, which must not count twice: three accounts with 10 bytes
    // each, not four.
    ASSERT_FALSE(send(body({QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("alice")}), &err, &status)
                     .isEmpty())
        << err.toStdString();
    const QString local = value(QStringLiteral("SELECT account_quota_reservation_id FROM task")).toString();
    EXPECT_EQ(accountGrants(local), (QMap<qint64, qint64>{{userId, 10}, {bobId, 10}, {carolId, 10}}));

    // A peer's user has no account here, so only the sender's own 10 bytes are reserved.
    QJsonObject peer = body({QStringLiteral("dan@node-b")});
    peer.insert(QStringLiteral("recipientSnapshots"),
                QJsonArray{QJsonObject{{QStringLiteral("username"), QStringLiteral("dan")},
                                       {QStringLiteral("node"), QStringLiteral("node-b")},
                                       {QStringLiteral("displayText"), QStringLiteral("Dan")},
                                       {QStringLiteral("department"), QStringLiteral("D")},
                                       {QStringLiteral("title"), QStringLiteral("T")}}});
    const QJsonObject reply = send(peer, &err, &status);
    ASSERT_FALSE(reply.isEmpty()) << err.toStdString();
    const QString remote = reply.value(QStringLiteral("accountStorageReservation"))
                               .toObject()
                               .value(QStringLiteral("reservationId"))
                               .toString();
    // Each creation gets a reservation of its own, even with the same caller and the same size.
    EXPECT_NE(remote, local);
    EXPECT_EQ(accountGrants(remote), (QMap<qint64, qint64>{{userId, 10}}));
}

TEST_F(SendAddReservations, CommittedCreationKeepsBothReservations)
{
    QString err;
    int status = 0;
    const QJsonObject reply = send(body(), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(storageState(QStringLiteral("SR-T1")), QStringLiteral("active/"));
    const QString quota = value(QStringLiteral("SELECT account_quota_reservation_id FROM task")).toString();
    EXPECT_EQ(accountState(quota), QStringLiteral("active/"));
    // The two counts are equal only if every quota row has this reservation id and is bound to
    // this task.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                   "task_pk=(SELECT id FROM task)"),
                    {quota}),
              count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")));
    EXPECT_EQ(reply.value(QStringLiteral("storageReservation")).toObject().value(QStringLiteral("reservationId")),
              QStringLiteral("SR-T1"));
    // The id is stored on the task as well as returned.
    EXPECT_EQ(value(QStringLiteral("SELECT storage_reservation_id FROM task")).toString(), QStringLiteral("SR-T1"));
}

TEST_F(SendAddReservations, RefusedAdmissionReleasesTheQuotaAndTheNamedAttachmentReservation)
{
    // Plays the part of a reservation made earlier for approval attachments, which the request
    // names.
    addStorageReservation(QStringLiteral("SR-ATTACH"));
    VyrnApprovalService::Hooks hooks;
    // Hands back the id found in the request, so the send takes over a reservation that already
    // exists.
    hooks.ensureAttachmentReservation = [](const QJsonObject& input, QString* id, QString*, int*) {
        *id = input.value(QStringLiteral("approvalStorageReservationId")).toString();
        return true;
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    // The quota is reserved before storage is asked, so a refusal at this point has something to
    // give back.
    storageRefusal = QStringLiteral("source_storage_space_insufficient");
    QJsonObject request = body();
    request.insert(QStringLiteral("approvalStorageReservationId"), QStringLiteral(" SR-ATTACH "));
    QString err;
    int status = 0;
    EXPECT_TRUE(send(request, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("source_storage_space_insufficient"));
    // 507 is the HTTP status for insufficient storage.
    EXPECT_EQ(status, 507);
    // The quota rows stay in the table as released, with the reason, and are not deleted. The
    // attachment reservation is released too, but with a reason of its own.
    EXPECT_EQ(accountState(accountId()), QStringLiteral("released/operation_aborted"));
    EXPECT_EQ(storageState(QStringLiteral("SR-ATTACH")), QStringLiteral("released/operation_rolled_back"));
    // The refusal travels to the error envelope on this thread.
    EXPECT_TRUE(takeLastStorageError(err).has_value());
}

TEST_F(SendAddReservations, QuotaRefusalsMapToTheirStatus)
{
    addStorageReservation(QStringLiteral("SR-ATTACH"));
    VyrnApprovalService::Hooks hooks;
    // Always returns the same reservation, so each case could release it if it got that far.
    hooks.ensureAttachmentReservation = [](const QJsonObject&, QString* id, QString*, int*) {
        *id = QStringLiteral("SR-ATTACH");
        return true;
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    // Real refusals: the sender's limit, the sender no longer active, and a holdings table that is gone.
    const struct {
        const char* setup;
        const char* code;
        int status;
    } cases[] = {
        {"UPDATE account_storage_policy SET limit_bytes=9 WHERE user_id=%1", "account_quota_exceeded", 507},
        {"UPDATE app_user SET status=1 WHERE id=%1", "account_quota_target_invalid", 409},
        {"DROP TABLE account_content_holding", "account_holding_release_failed:", 500},
    };
    for (const auto& c : cases) {
        // The user id goes into %1. The DROP TABLE text has no such place, and arg() then returns
        // it unchanged with a warning from Qt.
        ASSERT_EQ(exec(QString::fromLatin1(c.setup).arg(userId)), QString()) << c.setup;
        QJsonObject request = body();
        request.insert(QStringLiteral("approvalStorageReservationId"), QStringLiteral("SR-ATTACH"));
        QString err;
        int status = 0;
        EXPECT_TRUE(send(request, &err, &status).isEmpty());
        // Compared as a prefix because the last code is followed by the database's error text.
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
        EXPECT_EQ(status, c.status) << c.code;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task")), 0);
        // Makes all users active again, so the next case does not fail on the inactive sender.
        ASSERT_EQ(exec(QStringLiteral("UPDATE app_user SET status=0")), QString());
    }
    // A refused quota leaves no row at all, unlike a granted one that is released later.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")), 0);
    // Failures before the storage step leave the client's attachment reservation alone.
    EXPECT_EQ(storageState(QStringLiteral("SR-ATTACH")), QStringLiteral("active/"));
}

// A local recipient's limit refuses the send as well; a created task that is cancelled keeps no active quota row.
TEST_F(SendAddReservations, RecipientLimitRefusesAndCancelGivesTheQuotaBack)
{
    // Bob's limit is one byte less than the file. The sender has room, so the refusal shows that
    // each local holder is checked.
    ASSERT_EQ(exec(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=9 WHERE user_id=?"), {bobId}),
              QString());
    QString err;
    int status = 0;
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("account_quota_exceeded"));
    EXPECT_EQ(status, 507);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")), 0);

    // NULL means no limit, so the same request now passes.
    ASSERT_EQ(exec(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=NULL")), QString());
    ASSERT_FALSE(send(body(), &err, &status).isEmpty()) << err.toStdString();
    const qint64 task = value(QStringLiteral("SELECT id FROM task")).toLongLong();
    // One active row each for the sender and bob.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE task_pk=? AND "
                                   "state='active'"),
                    {task}),
              2);
    // Uses the lifecycle service of the base fixture on the task that sendAdd created, which
    // checks that the two agree on where the quota is recorded.
    ASSERT_TRUE(service().cancelTask(task, &err)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE state='active'")), 0);
    EXPECT_EQ(accountState(value(QStringLiteral("SELECT account_quota_reservation_id FROM task")).toString()),
              QStringLiteral("released/user_cancel"));
}

TEST_F(SendAddReservations, FailuresInsideTheTransactionReleaseEverythingAndPersistDeferredScans)
{
    int persisted = 0;
    QString persistFailure;
    VyrnApprovalService::Hooks hooks;
    // Fails inside the transaction after reporting one scan to be stored later. The scan must not
    // be lost with the rollback, which is why it is handed out through the list.
    hooks.commitMaterials = [](const QJsonObject&, const QString&, QString* e, int* s,
                               QList<DeferredApprovalMaterialScan>* scans) {
        scans->append(DeferredApprovalMaterialScan{QStringLiteral("M1"), QStringLiteral("a.txt"), 1, {}});
        *e = QStringLiteral("approval_material_rejected");
        *s = 422;
        return false;
    };
    // Receives the scans although the creation failed, and fails itself once persistFailure is
    // set.
    hooks.persistDeferredScans = [&](const QList<DeferredApprovalMaterialScan>& scans, QString* e, int* s) {
        persisted += static_cast<int>(scans.size());
        if (persistFailure.isEmpty())
            return true;
        *e = persistFailure;
        *s = 503;
        return false;
    };
    VyrnApprovalService::setHooksForTesting(hooks);
    const QString before = writtenState();
    QString err;
    int status = 0;
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("approval_material_rejected"));
    EXPECT_EQ(status, 422);
    // Exactly one scan reached the second hook, while the task tables are back to their old
    // counts.
    EXPECT_EQ(persisted, 1);
    EXPECT_EQ(writtenState(), before);
    // Both kinds of reservation were granted before the transaction failed; neither may stay
    // active without a task.
    EXPECT_EQ(accountState(accountId()), QStringLiteral("released/operation_aborted"));
    EXPECT_EQ(storageState(QStringLiteral("SR-T1")), QStringLiteral("released/operation_rolled_back"));

    // The second send fails in both hooks. The error of storing the scans then replaces the
    // rejection of the material, in the code as well as in the status.
    persistFailure = QStringLiteral("scan_store_down");
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("scan_store_down"));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(writtenState(), before);
}

TEST_F(SendAddReservations, ChunkDirectoryFailureCancelsTheCommittedTask)
{
    // The data root is a file, so no directory can be made below it.
    QFile blocker(cfg.dataRoot);
    // Opening for writing creates the file at the path of the data root; it must stay there during
    // the send, so it is closed but not removed.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString err;
    int status = 0;
    EXPECT_TRUE(send(body(), &err, &status).isEmpty());
    // The text carries the full path of the directory that could not be made, here the one of the
    // first file.
    EXPECT_TRUE(err.startsWith(QStringLiteral("chunk_dir_create_failed:%1/task/node-a/tenant-").arg(cfg.dataRoot)))
        << err.toStdString();
    EXPECT_TRUE(err.endsWith(QLatin1String("/F000001/chunk"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // The directories are made after the commit, so the task row can no longer be rolled back. It
    // stays, with status C, and its storage is released under the reason of the failure.
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task")).toString(), QStringLiteral("C"));
    EXPECT_EQ(storageState(QStringLiteral("SR-T1")), QStringLiteral("released/chunk_dir_create_failed"));
}

}  // namespace

namespace {

// Returns the detail texts of the plan, the fourth column of EXPLAIN QUERY PLAN, joined by "|". A
// statement that cannot be run gives an empty text, which fails the checks below instead of
// passing unseen.
QString queryPlan(QSqlDatabase db, const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    QStringList steps;
    if (q.exec())
        while (q.next())
            steps << q.value(3).toString();
    return steps.join(u'|');
}

// Checks the plans of the statements written out here. A lookup that read the whole table would
// show as a scan without the index text.
TEST_F(SendAddTest, RecipientAndPeerLookupsUseIndexes)
{
    // The bracketed part of the expected text shows that both columns are used for the search, not
    // just the tenant.
    const QString account =
        queryPlan(conn(), QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1"),
                  {1, QStringLiteral("bob")});
    // Either index on (tenant_id, username): the plain one or the unique one.
    EXPECT_TRUE(account.contains(QLatin1String("_app_user_tenant_username (tenant_id=? AND username=?)")))
        << account.toStdString();
    // The same lookup without the status filter, which must use the index on its own merits.
    const QString anyStatus =
        queryPlan(conn(), QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"),
                  {1, QStringLiteral("bob")});
    EXPECT_TRUE(anyStatus.contains(QLatin1String("_app_user_tenant_username (tenant_id=? AND username=?)")))
        << anyStatus.toStdString();
    const QString peer = queryPlan(conn(), QStringLiteral("SELECT enabled FROM node_peer WHERE node_id=? LIMIT 1"),
                                   {QStringLiteral("node-b")});
    EXPECT_TRUE(peer.contains(QLatin1String("USING INDEX"))) << peer.toStdString();
    const QString seq = queryPlan(
        conn(), QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"),
        {QStringLiteral("n"), 1});
    // Either form is a direct lookup; which one appears depends on how the table declares its key.
    EXPECT_TRUE(seq.contains(QLatin1String("USING INDEX")) || seq.contains(QLatin1String("PRIMARY KEY")))
        << seq.toStdString();
}

}  // namespace
