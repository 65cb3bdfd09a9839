// Content ledger records: registration of task files, the artifact and reference upserts and the locator digest,
// on a real database with foreign keys and the tenant-scope triggers.
#include "ledger_fixture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace {

// Stored and compared as plain text: 64 lowercase hex digits that stand in for a client's hash. No
// file content is hashed here, so a file's size and this value need not fit together.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// Text that is null or not valid JSON gives an empty object, so a lookup such as
// value("completedFileDays").toInt() then yields 0 and the caller's expectation fails instead of
// crashing.
QJsonObject parsed(const QVariant& text)
{
    return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

// Adds a lookup of references by object, type and key to the ledger fixture. The registration
// tests below use it to check whole rows without knowing the row ids.
class RegistrationTest : public LedgerTest {
protected:
    // Works in two steps: the triple of object, type and key is resolved to a row id, and the row
    // is then loaded by that id. A reference that does not exist is recorded as a failure and
    // gives an empty map, so the test goes on and its later expectations fail as well. ADD_FAILURE
    // is used because GoogleTest's ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    QVariantMap reference(qint64 objectId, const QString& type, const QString& key)
    {
        const qint64 id = value(QStringLiteral("SELECT id FROM content_reference WHERE content_object_id=? AND "
                                               "reference_type=? AND reference_key=?"),
                                {objectId, type, key})
                              .toLongLong();
        // When there is no such row, the converted id is 0; a stored row has a positive id.
        if (id <= 0) {
            ADD_FAILURE() << "no " << type.toStdString() << " reference " << key.toStdString();
            return {};
        }
        return row(QStringLiteral("content_reference"), id);
    }
};

// Registers two files of one task and then follows the links outward for each: from the file row
// to its content object, from there to the single chunk artifact, and to the sender and receiver
// references. The task is not approved, so the sender's reference has an expiry and the receiver's
// is inactive.
TEST_F(RegistrationTest, WorkedExampleWritesObjectsChunkArtifactsAndReferences)
{
    // The task id is fixed because the expected paths and reference keys below spell it out, as in
    // "T:F000001".
    const qint64 task = addTask({{"task_id", "T"}});
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
    // This file has a client hash and the next one has none, so the pair covers both a stored hash
    // and a NULL one on the content object.
    const qint64 a = addFile(task, {{"name", "a.bin"}, {"size", 5000}, {"hash_scheme", "whole-sha256-v0"},
                                    {"sha256_client", kSha}});
    // The activity time 1550 is given here and must survive registration. For the first file no
    // time is passed, and 1600 is expected.
    const qint64 b = addFile(task, {{"name", "b.bin"}, {"size", 4096}, {"hash_scheme", "chunk-merkle-v1"},
                                    {"last_chunk_activity_at", 1550}});
    QString err;
    // Both files are registered before anything is checked, so the checks on the first file also
    // show that registering the second did not disturb it.
    for (qint64 f : {a, b})
        ASSERT_TRUE(ledger().registerTaskFileContent(task, f, &err)) << err.toStdString();

    // Objects belong to files, not to tasks: two files of the same task give two objects.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_object")), 2);
    // The patterns are anchored at both ends, so an identifier must be exactly its two-letter
    // prefix and 32 uppercase hex digits, 34 characters in total.
    const QRegularExpression objectId(QStringLiteral("^CO[0-9A-F]{32}$"));
    const QRegularExpression artifactId(QStringLiteral("^CA[0-9A-F]{32}$"));
    const QRegularExpression referenceId(QStringLiteral("^CR[0-9A-F]{32}$"));
    // The hash is a QVariant rather than a string so that a case can ask for NULL, which is
    // checked apart from the text.
    struct Expect {
        qint64 file;
        const char* fileId;
        qint64 size;
        QVariant sha;
        const char* scheme;
        qint64 lastActivity;
    };
    // The file ids follow the order in which the files were added to the task: the first is
    // F000001, the second F000002.
    const Expect cases[] = {{a, "F000001", 5000, kSha, "whole-sha256-v0", 1600},
                            {b, "F000002", 4096, QVariant(), "chunk-merkle-v1", 1550}};
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.fileId);
        const QVariantMap file = row(QStringLiteral("task_file"), e.file);
        const qint64 co = file.value("content_object_id").toLongLong();
        // Stops here if the file was not bound to an object, since the queries that follow all
        // depend on this id.
        ASSERT_GT(co, 0);
        EXPECT_EQ(file.value("incomplete_upload_days").toInt(), 1);
        EXPECT_EQ(file.value("pending_approval_file_days").toInt(), 7);
        EXPECT_EQ(file.value("completed_file_days").toInt(), 7);
        // Equals the object's created_at checked below, 1500, and is the base from which the
        // sender's expiry is counted.
        EXPECT_EQ(file.value("retention_snapshot_at").toLongLong(), 1500);
        EXPECT_EQ(file.value("last_chunk_activity_at").toLongLong(), e.lastActivity);

        const QVariantMap o = row(QStringLiteral("content_object"), co);
        EXPECT_TRUE(objectId.match(o.value("object_id").toString()).hasMatch()) << o.value("object_id").toString().toStdString();
        EXPECT_EQ(o.value("corp_id").toString(), corpId);
        EXPECT_EQ(o.value("tenant_id").toLongLong(), tenantId);
        EXPECT_EQ(o.value("node_id").toString(), QStringLiteral("node-a"));
        EXPECT_EQ(o.value("logical_size").toLongLong(), e.size);
        // Compared for NULL first: toString() gives an empty text for a NULL, so the text
        // comparison alone could not tell NULL from an empty hash.
        EXPECT_EQ(o.value("sha256").isNull(), e.sha.isNull());
        EXPECT_EQ(o.value("sha256").toString(), e.sha.toString());
        EXPECT_EQ(o.value("hash_scheme").toString(), QLatin1String(e.scheme));
        EXPECT_EQ(o.value("origin_kind").toString(), QStringLiteral("task_file"));
        // The origin key is the file's row id written as text, not its file id such as F000001.
        EXPECT_EQ(o.value("origin_key").toString(), QString::number(e.file));
        EXPECT_TRUE(o.value("lineage_key").isNull());
        EXPECT_EQ(o.value("state").toString(), QStringLiteral("active"));
        EXPECT_EQ(o.value("created_at").toLongLong(), 1500);
        EXPECT_EQ(o.value("updated_at").toLongLong(), 1500);

        // Exactly one artifact is required before the next query, which picks the row by object
        // alone and would otherwise be ambiguous.
        ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=?"), {co}), 1);
        const QVariantMap art = row(QStringLiteral("content_artifact"),
                                    value(QStringLiteral("SELECT id FROM content_artifact WHERE content_object_id=?"),
                                          {co})
                                        .toLongLong());
        EXPECT_TRUE(artifactId.match(art.value("artifact_id").toString()).hasMatch());
        EXPECT_EQ(art.value("artifact_type").toString(), QStringLiteral("chunk"));
        // The path is built from the source node, the tenant's row id, the task id and the file
        // id. For tenant 1 the first file's path is task/node-a/tenant-1/T/F000001/chunk.
        EXPECT_EQ(art.value("relative_path").toString(),
                  QStringLiteral("task/node-a/tenant-%1/T/%2/chunk").arg(tenantId).arg(QLatin1String(e.fileId)));
        // An empty text and a NULL both pass here, because a null QString compares equal to an
        // empty one.
        EXPECT_EQ(art.value("external_path").toString(), QString());
        EXPECT_EQ(art.value("volume_role").toString(), QStringLiteral("data"));
        EXPECT_EQ(art.value("physical_accounting").toString(), QStringLiteral("file"));
        // The artifact row is written before its content is accounted for: the size is 0 while the
        // object already carries the logical size of 5000 or 4096, and the states are "building"
        // and "staging" with no commit or verification time.
        EXPECT_EQ(art.value("physical_size").toLongLong(), 0);
        EXPECT_TRUE(art.value("sha256").isNull());
        EXPECT_EQ(art.value("manifest_state").toString(), QStringLiteral("building"));
        EXPECT_EQ(art.value("state").toString(), QStringLiteral("staging"));
        EXPECT_EQ(art.value("sole_retry_source").toInt(), 0);
        EXPECT_EQ(art.value("file_pk").toLongLong(), e.file);
        EXPECT_EQ(art.value("corp_id").toString(), corpId);
        EXPECT_EQ(art.value("tenant_id").toLongLong(), tenantId);
        EXPECT_TRUE(art.value("committed_at").isNull());
        EXPECT_TRUE(art.value("verified_at").isNull());

        // A sender's key is task id and file id joined by a colon; a receiver's key adds the
        // recipient's name and node, as in "T:F000001:bob@node-a".
        const QVariantMap sender = reference(co, QStringLiteral("sender"), QStringLiteral("T:") + e.fileId);
        EXPECT_TRUE(referenceId.match(sender.value("reference_id").toString()).hasMatch());
        EXPECT_EQ(sender.value("owner_user_id").toLongLong(), aliceId);
        EXPECT_EQ(sender.value("task_pk").toLongLong(), task);
        EXPECT_EQ(sender.value("file_pk").toLongLong(), e.file);
        EXPECT_EQ(sender.value("active").toInt(), 1);
        // The sum is 1500 + 604800 = 606300. The pending and completed terms are both 7 days here,
        // so this line cannot tell which was used; the sender cases below set the pending term to
        // 3 days and settle that.
        EXPECT_EQ(sender.value("expires_at").toLongLong(), 1500 + 7 * 86400);  // the file's creation, not now
        // Compared as text, so this also fixes the compact form and the key order. QJsonObject
        // keeps its keys sorted, which puts completedFileDays first.
        EXPECT_EQ(sender.value("policy_snapshot_json").toString(),
                  QStringLiteral("{\"completedFileDays\":7,\"incompleteUploadDays\":1,\"pendingApprovalFileDays\":7}"));

        const QVariantMap receiver =
            reference(co, QStringLiteral("receiver"), QStringLiteral("T:%1:bob@node-a").arg(QLatin1String(e.fileId)));
        EXPECT_EQ(receiver.value("owner_user_id").toLongLong(), bobId);
        EXPECT_EQ(receiver.value("task_pk").toLongLong(), task);
        EXPECT_EQ(receiver.value("file_pk").toLongLong(), e.file);
        // Approval is pending, so the receiver's reference is there but does not count yet, and it
        // has no expiry.
        EXPECT_EQ(receiver.value("active").toInt(), 0);
        EXPECT_TRUE(receiver.value("expires_at").isNull());
        // The receiver's snapshot holds just the term for completed files; the upload and approval
        // terms appear in the sender's snapshot alone.
        EXPECT_EQ(receiver.value("policy_snapshot_json").toString(), QStringLiteral("{\"completedFileDays\":7}"));
        // One sender and one recipient make two references, so a stray extra row would show here.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=?"), {co}), 2);
    }
}

// One combination of approval status, source node and destination type, with the references
// expected from it.
struct SenderCase {
    // Becomes part of the GoogleTest test name, so it must be unique among the cases and made of
    // letters and digits.
    const char* name;
    // A QVariant because NULL is a case of its own: a task without an approval status behaves like
    // an approved one.
    QVariant approvalStatus;
    const char* srcNode;
    QVariant dstType;
    bool sender;
    // Looked at only when a sender reference is expected.
    bool senderExpires;
    bool receiversActive;
};

class RegistrationSenderCases : public RegistrationTest, public ::testing::WithParamInterface<SenderCase> {};

// The sender's reference depends on the source node and the destination, its expiry on a pending
// approval, and the receivers' activity on the approval having been given. Each case changes these
// inputs and reads the stored rows back.
TEST_P(RegistrationSenderCases, SenderReferenceAndReceiverActivity)
{
    const SenderCase& c = GetParam();
    // Three days differ from the seven used in the worked example, so a pending sender must expire
    // at 1500 + 3 * 86400 = 260700; a sum made with another term would show.
    const qint64 task = addTask({{"approval_status", c.approvalStatus}, {"src_node", c.srcNode},
                                 {"dst_type", c.dstType}, {"pending_approval_file_days", 3}});
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
    const qint64 file = addFile(task);
    const qint64 co = registeredObject(task, file);
    ASSERT_GT(co, 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND "
                                   "reference_type='sender'"),
                    {co}),
              c.sender ? 1 : 0);
    if (c.sender) {
        const QVariant expires = value(QStringLiteral("SELECT expires_at FROM content_reference WHERE "
                                                      "content_object_id=? AND reference_type='sender'"),
                                       {co});
        // A NULL expiry is mapped to 0 so that one comparison covers both outcomes; the expected
        // real expiry, 260700, cannot be confused with it.
        EXPECT_EQ(expires.isNull() ? 0 : expires.toLongLong(), c.senderExpires ? 1500 + 3 * 86400 : 0);
    }
    EXPECT_EQ(value(QStringLiteral("SELECT active FROM content_reference WHERE content_object_id=? AND "
                                   "reference_type='receiver'"),
                    {co})
                  .toInt(),
              c.receiversActive ? 1 : 0);
    // The chunk artifact follows the task's source node.
    EXPECT_EQ(value(QStringLiteral("SELECT relative_path FROM content_artifact WHERE content_object_id=?"), {co})
                  .toString()
                  .section(u'/', 1, 1),
              QLatin1String(c.srcNode));
}

// "fromPeer" loses the sender's reference because the source is node-b, while its receivers still
// become active. "toLibrary" also has none, although it starts on node-a, and its status
// "awaiting_files" leaves the receivers inactive. "nullApproval" leaves the destination type NULL
// too, so an absent type is treated like "user". The name generator makes the case readable in the
// test output.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationSenderCases,
    ::testing::Values(SenderCase{"pending", QStringLiteral("pending"), "node-a", QStringLiteral("user"), true, true, false},
                      SenderCase{"approved", QStringLiteral("approved"), "node-a", QStringLiteral("user"), true, false, true},
                      SenderCase{"nullApproval", QVariant(), "node-a", QVariant(), true, false, true},
                      SenderCase{"fromPeer", QStringLiteral("approved"), "node-b", QStringLiteral("user"), false, false, true},
                      SenderCase{"toLibrary", QStringLiteral("awaiting_files"), "node-a", QStringLiteral("library"), false, false, false}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return std::string(info.param.name); });

// Recipients are added out of order and with near misses: a name on another node, a name in
// another tenant, a name in another case and a group. The resulting references show both the order
// of writing and which of them get an owner.
TEST_F(RegistrationTest, ReceiversInOrderOwnedOnlyByAccountsOnThisNode)
{
    // Approved, so the expected lines below end in 1, the active flag.
    const qint64 task = addTask({{"task_id", "T"}, {"approval_status", "approved"}});
    const qint64 carol = addUser(QStringLiteral("carol"));
    // Another tenant's account of the same name owns nothing here.
    const qint64 otherTenant = insertRow(QStringLiteral("tenant_corp"), {{"corp_id", "corp-o"}, {"name", "Other"},
                                                                         {"created_at", 1}, {"updated_at", 1}});
    addUser(QStringLiteral("dave"), otherTenant);
    // Added first, but with ordinal 2, so it must come after dave (0) and bob (1). It shares
    // ordinal 2 with carol on node-a and precedes that row by its lower row id. Being on node-b it
    // gets no owner, although carol has an account here.
    addRecipient(task, QStringLiteral("carol"), QStringLiteral("node-b"), {{"ordinal", 2}});
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"), {{"ordinal", 1}});
    // An empty destination type is treated as a person: this recipient gets a reference and
    // carol's account as its owner.
    addRecipient(task, QStringLiteral("carol"), QStringLiteral("node-a"), {{"ordinal", 2}, {"dst_type", ""}});
    addRecipient(task, QStringLiteral("dave"), QStringLiteral("node-a"), {{"ordinal", 0}});
    // Differs from bob only in case. It gets a reference of its own without an owner, so names are
    // matched case-sensitively and not folded.
    addRecipient(task, QStringLiteral("Bob"), QStringLiteral("node-a"), {{"ordinal", 3}});
    // A group recipient produces no receiver reference: "grp" is absent from the expected list
    // even though its ordinal is the lowest.
    addRecipient(task, QStringLiteral("grp"), QStringLiteral("node-a"), {{"ordinal", 0}, {"dst_type", "group"}});
    const qint64 file = addFile(task);
    const qint64 co = registeredObject(task, file);

    QSqlQuery q(conn());
    // Ordering by row id reveals the order in which the references were inserted. COALESCE turns a
    // reference without an owner into 0, so each row fits one short text such as
    // "T:F000001:dave@node-a 0 1".
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT reference_key, COALESCE(owner_user_id, 0), active FROM "
                                      "content_reference WHERE reference_type='receiver' AND content_object_id=%1 "
                                      "ORDER BY id")
                           .arg(co)));
    QStringList got;
    while (q.next())
        got << QStringLiteral("%1 %2 %3").arg(q.value(0).toString()).arg(q.value(1).toLongLong()).arg(q.value(2).toInt());
    // Insert order is the recipients' order: ordinal, then row id; names and nodes exactly as stored.
    EXPECT_EQ(got, (QStringList{QStringLiteral("T:F000001:dave@node-a 0 1"), QStringLiteral("T:F000001:bob@node-a %1 1").arg(bobId),
                                QStringLiteral("T:F000001:carol@node-b 0 1"),
                                QStringLiteral("T:F000001:carol@node-a %1 1").arg(carol),
                                QStringLiteral("T:F000001:Bob@node-a 0 1")}));
}

// Registration may be repeated. The object, the chunk artifact and the file's own retention terms
// stay as they were, while the references are brought in line with the task as it is now.
TEST_F(RegistrationTest, SecondRegistrationRewritesOnlyTheReferences)
{
    const qint64 task = addTask({{"task_id", "T"}});
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
    const qint64 file = addFile(task);
    const qint64 co = registeredObject(task, file);
    ASSERT_GT(co, 0);
    // Meanwhile: the task's terms change, a reference is revoked, the chunk artifact moves on.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET approval_status='approved', completed_file_days=9, "
                                  "incomplete_upload_days=3 WHERE id=?"),
                   {task}),
              QString());
    // Without a WHERE clause this revokes both the sender's and the receiver's reference, so the
    // second registration has to revive two rows.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET revoked_at=77, revoke_reason='r', active=0")), QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET physical_size=10, state='durable'")), QString());
    // Read after the manual update, so that the later comparison measures what registration does
    // and nothing else.
    const QVariant artifactVersion = value(QStringLiteral("SELECT version FROM content_artifact"));

    // The same object id must come back; a new one would leave the first object's references and
    // artifact behind.
    EXPECT_EQ(registeredObject(task, file), co);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_object")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact")), 1);
    // Three columns are joined into one text: with version 1 it reads "10durable1". A registration
    // that reset the size, the state or the version would change it.
    EXPECT_EQ(value(QStringLiteral("SELECT physical_size || state || version FROM content_artifact")).toString(),
              QStringLiteral("10durable") + artifactVersion.toString());
    const QVariantMap f = row(QStringLiteral("task_file"), file);
    // The file keeps the terms taken at its first registration, 7 and 1, although the task now
    // says 9 and 3.
    EXPECT_EQ(f.value("completed_file_days").toInt(), 7);
    EXPECT_EQ(f.value("incomplete_upload_days").toInt(), 1);

    const QVariantMap sender = reference(co, QStringLiteral("sender"), QStringLiteral("T:F000001"));
    EXPECT_EQ(sender.value("active").toInt(), 1);
    // The expiry applies while approval is pending; once the task is approved, registration
    // removes it.
    EXPECT_TRUE(sender.value("expires_at").isNull());
    EXPECT_TRUE(sender.value("revoked_at").isNull());
    EXPECT_TRUE(sender.value("revoke_reason").isNull());
    // Unlike the file row, the reference's snapshot follows the task's current terms, hence 9 and
    // not 7.
    EXPECT_EQ(parsed(sender.value("policy_snapshot_json")).value("completedFileDays").toInt(), 9);
    const QVariantMap receiver = reference(co, QStringLiteral("receiver"), QStringLiteral("T:F000001:bob@node-a"));
    EXPECT_EQ(receiver.value("active").toInt(), 1);
    EXPECT_TRUE(receiver.value("revoked_at").isNull());
    // The revoked rows were reused by their keys: still one sender and one receiver.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference")), 2);

    // Back to pending: the receiver turns inactive again and keeps no revocation it did not have.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET approval_status='pending' WHERE id=?"), {task}), QString());
    ASSERT_EQ(registeredObject(task, file), co);
    EXPECT_EQ(reference(co, QStringLiteral("receiver"), QStringLiteral("T:F000001:bob@node-a")).value("active").toInt(), 0);
    // The expiry returns to 606300. It is counted again from the file's creation, so repeated
    // registrations do not push it further out.
    EXPECT_EQ(reference(co, QStringLiteral("sender"), QStringLiteral("T:F000001")).value("expires_at").toLongLong(),
              1500 + 7 * 86400);
}

// One way to make registration fail, with the error it must report.
struct FailureCase {
    const char* name;
    const char* setupSql;  // run before the registration; may be empty
    const char* code;      // the whole error, or "code:text" where the driver's text must contain "text"
    bool otherTask;        // register the file under another task
};

class RegistrationFailures : public RegistrationTest, public ::testing::WithParamInterface<FailureCase> {};

// Registration runs inside a transaction that the caller opened. On failure it returns the error
// and leaves the transaction to the caller, whose rollback must remove whatever the earlier steps
// had written.
TEST_P(RegistrationFailures, ReportTheFirstErrorAndLeaveNothingAfterTheCallersRollback)
{
    const FailureCase& c = GetParam();
    const qint64 task = addTask();
    const qint64 other = addTask();
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
    const qint64 file = addFile(task);
    // Taken before the setup statement, which runs outside the transaction and so outlasts the
    // rollback. The final comparison therefore needs a snapshot that a renamed column or a
    // temporary trigger does not alter.
    const QString before = snapshot();
    if (*c.setupSql) {
        ASSERT_EQ(exec(QLatin1String(c.setupSql)), QString());
    }

    // IMMEDIATE makes SQLite take the write lock at once, so lock trouble would show here and not
    // in the middle of the registration.
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
    QString err;
    EXPECT_FALSE(ledger().registerTaskFileContent(c.otherTask ? other : task, file, &err));
    // A code, or a code, a colon and the driver's text (which carries the trigger's message).
    const QString code = QLatin1String(c.code);
    // "content_object_insert_failed:boom" is split at its first colon: the error must start with
    // "content_object_insert_failed:" and contain "boom". A code that ends in its colon names no
    // text to look for, so its prefix alone is decisive.
    if (code.contains(u':')) {
        EXPECT_TRUE(err.startsWith(code.section(u':', 0, 0) + QLatin1Char(':'))) << err.toStdString();
        EXPECT_TRUE(err.contains(code.section(u':', 1))) << err.toStdString();
    } else {
        EXPECT_EQ(err, code);
    }
    // SQLite refuses a ROLLBACK when no transaction is open, so this also proves that the failed
    // registration did not end the caller's transaction.
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
    EXPECT_EQ(snapshot(), before);
}

// The cases stop registration at different steps: reading the file, inserting the object, binding
// the file to it, writing the artifact, writing references and reading the recipients.
// RAISE(ABORT) undoes just the failing statement and keeps the transaction open, so rows from
// earlier steps are still there until the rollback. The "receiver" trigger has a condition so that
// the sender's insert gets through first.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFailures,
    ::testing::Values(
        FailureCase{"fileOfAnotherTask", "", "content_task_file_not_found", true},
        FailureCase{"lookup", "ALTER TABLE task RENAME COLUMN completed_file_days TO kept_days",
                    "content_task_file_lookup_failed:", false},
        FailureCase{"object", "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_object BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_object_insert_failed:boom", false},
        FailureCase{"bind", "CREATE TEMP TRIGGER boom BEFORE UPDATE ON task_file BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_task_file_bind_failed:boom", false},
        FailureCase{"artifact", "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_artifact BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_artifact_upsert_failed:boom", false},
        FailureCase{"sender", "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_reference_upsert_failed:boom", false},
        FailureCase{"receiver",
                    "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_reference WHEN NEW.reference_type='receiver' "
                    "BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_reference_upsert_failed:boom", false},
        FailureCase{"recipients", "ALTER TABLE task_recipient RENAME COLUMN ordinal TO position",
                    "content_recipient_lookup_failed:", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Starts from one registered file with its content object and a second file of the same task
// without one. Registration has already written a chunk artifact and references for the first, so
// the tests filter by type when they count.
class ArtifactTest : public LedgerTest {
protected:
    void SetUp() override
    {
        // GoogleTest does not call a base class's SetUp once it is overridden, so it is called
        // here, before rows are added.
        LedgerTest::SetUp();
        task = addTask({{"task_id", "T"}});
        file = addFile(task);
        object = registeredObject(task, file);
        bare = addFile(task);  // never registered
    }

    // Shortens the calls by fixing the volume role to "data" and the flag after the state to
    // false. An onFile of 0 stands for the registered file, which works because row ids start at
    // 1; id may be null when the caller does not need it.
    bool upsert(const QString& type, const QString& relative, const QString& external, qint64 size,
                const QString& sha, const QString& manifest, const QString& state, qint64* id, QString* err,
                qint64 onFile = 0)
    {
        return ledger().upsertArtifact(onFile ? onFile : file, type, relative, external, QStringLiteral("data"), size,
                                       sha, manifest, state, false, id, err);
    }

    // Filled by SetUp: the task's row id, the registered file, its content object, and the file
    // without an object.
    qint64 task = 0, file = 0, object = 0, bare = 0;
};

// A relative path is brought to one form before it is stored. For " \task\a\..\b " the outer
// blanks go, the backslashes become slashes, "a" and ".." cancel out and the leading slash is
// dropped, which leaves "task/b".
TEST_F(ArtifactTest, RelativeLocatorsAreNormalisedAndKeptInsideTheDataRoot)
{
    qint64 id = 0;
    QString err;
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral(" \\task\\a\\..\\b "), QString(), 5, QString(),
                       QStringLiteral("committed"), QStringLiteral("durable"), &id, &err))
        << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("content_artifact"), id).value("relative_path").toString(), QStringLiteral("task/b"));

    // A locator that must be refused and the code expected for it.
    struct Refusal {
        const char* relative;
        const char* external;
        const char* code;
    };
    // "a/../../x" is refused because the first ".." cancels "a" and the second climbs above the
    // root. The third entry shows that giving an external path does not excuse a relative path
    // that leaves the root. The last three reduce to nothing, and with no external path either
    // there is no locator left.
    const Refusal refusals[] = {
        {"../x", "", "content_artifact_path_outside_managed_root"},
        {"a/../../x", "", "content_artifact_path_outside_managed_root"},
        {"..\\..\\etc\\passwd", "/etc/passwd", "content_artifact_path_outside_managed_root"},
        {".", "", "content_artifact_locator_missing"},
        {"  ", "", "content_artifact_locator_missing"},
        {"/", "", "content_artifact_locator_missing"},
    };
    // Refused before any query: a database that fails every statement does not change the answer.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE task_file RENAME TO task_file_gone")), QString());
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.relative);
        // Both outputs are reset for each refusal: a code left from the previous round cannot
        // satisfy the check, and the -1 must still be there afterwards because a refused call does
        // not write the id.
        err.clear();
        id = -1;
        EXPECT_FALSE(upsert(QStringLiteral("final"), QLatin1String(r.relative), QLatin1String(r.external), 1, QString(),
                            QStringLiteral("committed"), QStringLiteral("durable"), &id, &err));
        EXPECT_EQ(err, QLatin1String(r.code));
        EXPECT_EQ(id, -1);
    }
}

// Separates two kinds of failure: a file that has no content object, or does not exist, gives a
// plain code, while a query that fails gives a code followed by the driver's text.
TEST_F(ArtifactTest, ObjectLookupFailures)
{
    struct Case {
        qint64 file;
        const char* code;
    };
    QString err;
    for (const Case& c : {Case{bare, "content_artifact_object_missing"}, Case{987654, "content_artifact_object_missing"}}) {
        EXPECT_FALSE(upsert(QStringLiteral("final"), QStringLiteral("task/x"), QString(), 0, QString(),
                            QStringLiteral("committed"), QStringLiteral("durable"), nullptr, &err, c.file));
        EXPECT_EQ(err, QLatin1String(c.code));
    }
    // Renaming the column makes the lookup itself fail. The call below then uses the registered
    // file, which would otherwise succeed.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE task_file RENAME COLUMN content_object_id TO co")), QString());
    EXPECT_FALSE(upsert(QStringLiteral("final"), QStringLiteral("task/x"), QString(), 0, QString(),
                        QStringLiteral("committed"), QStringLiteral("durable"), nullptr, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_artifact_object_lookup_failed:"))) << err.toStdString();
}

// The row is found again by its normalised locator. Size and states are overwritten, while
// identity, creation time, volume role, an already stored hash and the first commit and
// verification times are kept.
TEST_F(ArtifactTest, UpsertOnTheSameLocatorUpdatesTheRowInPlace)
{
    qint64 first = 0, again = 0;
    QString err;
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 10, kSha,
                       QStringLiteral("building"), QStringLiteral("staging"), &first, &err));
    const QVariantMap before = row(QStringLiteral("content_artifact"), first);
    EXPECT_TRUE(before.value("committed_at").isNull());
    // Both values differ from what an upsert would write: it passes "data" and the current time.
    // Finding 5 and "archive" afterwards shows that they were left alone, and that the differing
    // volume role did not keep the row from being matched.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET created_at=5, volume_role='archive' WHERE id=?"), {first}),
              QString());
    // Another artifact in between, so that a stale last insert id would show.
    ASSERT_TRUE(upsert(QStringLiteral("cipher"), QStringLiteral("task/c"), QString(), 1, QString(),
                       QStringLiteral("verified"), QStringLiteral("durable"), nullptr, &err));
    // "/task//f/" is another spelling of "task/f" and must reach the same row. The size of -4 is
    // there to show that a negative size is stored as 0.
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("/task//f/"), QString(), -4, QString(),
                       QStringLiteral("verified"), QStringLiteral("verified"), &again, &err));
    EXPECT_EQ(again, first);
    const QVariantMap after = row(QStringLiteral("content_artifact"), first);
    // The ledger's upsert raises the version by one; the direct SQL update in between did not
    // count.
    EXPECT_EQ(after.value("version").toLongLong(), before.value("version").toLongLong() + 1);
    EXPECT_EQ(after.value("sha256").toString(), kSha);  // an empty hash keeps the stored one
    EXPECT_EQ(after.value("physical_size").toLongLong(), 0);
    EXPECT_EQ(after.value("artifact_id"), before.value("artifact_id"));
    EXPECT_EQ(after.value("created_at").toLongLong(), 5);
    EXPECT_EQ(after.value("volume_role").toString(), QStringLiteral("archive"));
    EXPECT_EQ(after.value("state").toString(), QStringLiteral("verified"));
    EXPECT_FALSE(after.value("committed_at").isNull());
    EXPECT_FALSE(after.value("verified_at").isNull());

    // A first commit time is never moved.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET committed_at=11, verified_at=12 WHERE id=?"), {first}),
              QString());
    // Later upserts replace the hash whenever one is given. "ab" is stored as it is, so the length
    // is not checked here.
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 3, QStringLiteral("ab"),
                       QStringLiteral("verified"), QStringLiteral("durable"), &again, &err));
    const QVariantMap third = row(QStringLiteral("content_artifact"), first);
    EXPECT_EQ(third.value("committed_at").toLongLong(), 11);
    EXPECT_EQ(third.value("verified_at").toLongLong(), 12);
    EXPECT_EQ(third.value("sha256").toString(), QStringLiteral("ab"));
    // Limited to "final" because the object also has the chunk artifact from registration and the
    // "cipher" one added above.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='final'")), 1);
}

// Follows one row through deletion and back. An upsert to "deleted" fills in the deletion time
// only if none is set and keeps the error; an upsert to a live state clears both.
TEST_F(ArtifactTest, DeletionKeepsItsErrorAndFirstTimeAndALiveStateRevives)
{
    qint64 id = 0, again = 0;
    QString err;
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 10, QString(),
                       QStringLiteral("committed"), QStringLiteral("durable"), &id, &err));
    // Puts an error and an early deletion time on the row beforehand, so that the next upsert
    // would betray itself by replacing 33 with the current time.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET error_code='disk_gone', deleted_at=33 WHERE id=?"), {id}),
              QString());
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 0, QString(),
                       QStringLiteral("committed"), QStringLiteral("deleted"), &again, &err));
    QVariantMap r = row(QStringLiteral("content_artifact"), id);
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("disk_gone"));
    EXPECT_EQ(r.value("deleted_at").toLongLong(), 33);
    // With the time removed, the next upsert to "deleted" must supply one. The check against 1000
    // tells a clock value from the small numbers set by hand in these tests.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET deleted_at=NULL WHERE id=?"), {id}), QString());
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 0, QString(),
                       QStringLiteral("committed"), QStringLiteral("deleted"), &again, &err));
    EXPECT_GT(row(QStringLiteral("content_artifact"), id).value("deleted_at").toLongLong(), 1000);  // now

    // Produced again at the same place: the deleted row comes back.
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 7, QString(),
                       QStringLiteral("building"), QStringLiteral("staging"), &again, &err));
    // The same row is reused rather than a second one being added for the locator.
    EXPECT_EQ(again, id);
    r = row(QStringLiteral("content_artifact"), id);
    EXPECT_TRUE(r.value("deleted_at").isNull());
    EXPECT_TRUE(r.value("error_code").isNull());
    EXPECT_EQ(r.value("state").toString(), QStringLiteral("staging"));
}

// updateArtifact addresses a row by id and, unlike the upsert, does not revive a deleted one: the
// state decides whether the row can be changed.
TEST_F(ArtifactTest, UpdateTouchesOnlyLiveRows)
{
    qint64 id = 0;
    QString err;
    ASSERT_TRUE(upsert(QStringLiteral("final"), QStringLiteral("task/f"), QString(), 10, kSha,
                       QStringLiteral("building"), QStringLiteral("staging"), &id, &err));
    // The hash argument is empty, so the stored kSha must survive; the true sets
    // sole_retry_source, and the version goes from 1 to 2.
    ASSERT_TRUE(ledger().updateArtifact(id, 99, QString(), QStringLiteral("verified"), QStringLiteral("verified"), true,
                                        &err))
        << err.toStdString();
    QVariantMap r = row(QStringLiteral("content_artifact"), id);
    EXPECT_EQ(r.value("physical_size").toLongLong(), 99);
    EXPECT_EQ(r.value("sha256").toString(), kSha);
    EXPECT_EQ(r.value("sole_retry_source").toInt(), 1);
    EXPECT_EQ(r.value("version").toLongLong(), 2);
    EXPECT_FALSE(r.value("committed_at").isNull());
    EXPECT_FALSE(r.value("verified_at").isNull());

    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE id=?"), {id}), QString());
    const QString before = snapshot();
    // A deleted row and an id that does not exist are answered with the same code. The arguments
    // differ from the stored values, so an update that went through would show in the snapshot.
    for (qint64 target : {id, qint64(424242)}) {
        err.clear();
        EXPECT_FALSE(ledger().updateArtifact(target, 1, QStringLiteral("x"), QStringLiteral("committed"),
                                             QStringLiteral("durable"), false, &err));
        EXPECT_EQ(err, QStringLiteral("content_artifact_not_found"));
    }
    EXPECT_EQ(snapshot(), before);
}

// Reuses the artifact fixture for its registered object, task and file.
class ReferenceTest : public ArtifactTest {};

// Takes one key through three upserts: created active, rewritten while inactive, then made active
// again. The row and its identity stay the same, and a revocation is cleared only by the step to
// active.
TEST_F(ReferenceTest, UpsertStoresNullsAndKeepsARevocationWhileInactive)
{
    QString err;
    const QJsonObject snap{{QStringLiteral("retention"), QStringLiteral("permanent")}};
    // Null owner, task and file are stored as NULL, and an expiry of 0 means none and is stored as
    // NULL too.
    ASSERT_TRUE(ledger().upsertReference(object, corpId, tenantId, QStringLiteral("share"), QStringLiteral("P:F1"),
                                         QVariant(), QVariant(), QVariant(), true, 0, snap, &err))
        << err.toStdString();
    const qint64 id = value(QStringLiteral("SELECT id FROM content_reference WHERE reference_key='P:F1'")).toLongLong();
    QVariantMap r = row(QStringLiteral("content_reference"), id);
    for (const char* column : {"owner_user_id", "task_pk", "file_pk", "expires_at", "revoked_at", "revoke_reason"})
        EXPECT_TRUE(r.value(QLatin1String(column)).isNull()) << column;
    EXPECT_EQ(r.value("policy_snapshot_json").toString(), QStringLiteral("{\"retention\":\"permanent\"}"));
    const QVariant created = r.value("created_at");
    const QVariant identity = r.value("reference_id");

    ASSERT_EQ(exec(QStringLiteral("UPDATE content_reference SET active=0, revoked_at=50, revoke_reason='gone', "
                                  "created_at=3 WHERE id=?"),
                   {id}),
              QString());
    // With active false the revocation set above has to stay, although owner, task, file and
    // snapshot are rewritten. The expiry of -5 is stored as NULL, just as 0 was.
    ASSERT_TRUE(ledger().upsertReference(object, corpId, tenantId, QStringLiteral("share"), QStringLiteral("P:F1"),
                                         bobId, task, file, false, -5, QJsonObject(), &err));
    r = row(QStringLiteral("content_reference"), id);
    EXPECT_EQ(r.value("revoked_at").toLongLong(), 50);
    EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("gone"));
    EXPECT_EQ(r.value("owner_user_id").toLongLong(), bobId);
    EXPECT_EQ(r.value("reference_id"), identity);
    EXPECT_EQ(r.value("created_at").toLongLong(), 3);
    EXPECT_TRUE(r.value("expires_at").isNull());
    // An empty snapshot is stored as the text "{}" and not as NULL.
    EXPECT_EQ(r.value("policy_snapshot_json").toString(), QStringLiteral("{}"));
    EXPECT_NE(created, QVariant());

    // The step back to active drops both the revocation time and its reason, and a positive expiry
    // is stored unchanged.
    ASSERT_TRUE(ledger().upsertReference(object, corpId, tenantId, QStringLiteral("share"), QStringLiteral("P:F1"),
                                         QVariant(), QVariant(), QVariant(), true, 4000, snap, &err));
    r = row(QStringLiteral("content_reference"), id);
    EXPECT_TRUE(r.value("revoked_at").isNull());
    EXPECT_TRUE(r.value("revoke_reason").isNull());
    EXPECT_EQ(r.value("expires_at").toLongLong(), 4000);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='share'")), 1);

    // The tenant-scope trigger: a corp that is not the tenant's is refused with the trigger's message.
    EXPECT_FALSE(ledger().upsertReference(object, QStringLiteral("corp-elsewhere"), tenantId, QStringLiteral("share"),
                                          QStringLiteral("P:F2"), QVariant(), QVariant(), QVariant(), true, 0,
                                          QJsonObject(), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_reference_upsert_failed:"))) << err.toStdString();
    // The trigger's own message reaches the caller inside the driver's text, so the cause of the
    // refusal can be read from the error.
    EXPECT_TRUE(err.contains(QStringLiteral("tenant_id_corp_mismatch"))) << err.toStdString();
}

// These calls start from a file: they look up its content object and fill in the task and file
// columns themselves. Switching a reference works on the object, type and key instead.
TEST_F(ReferenceTest, FileReferencesAndSwitchingReferences)
{
    QString err;
    // The owner 0 is stored as NULL, and so is the expiry 0; both show as "-" in the joined text
    // below.
    ASSERT_TRUE(ledger().addFileReference(file, QStringLiteral("library"), QStringLiteral("LIB1"), 0, 0,
                                          QJsonObject(), &err))
        << err.toStdString();
    ASSERT_TRUE(ledger().addFileReference(file, QStringLiteral("approval"), QStringLiteral("AM1"), bobId, 9000,
                                          QJsonObject{{QStringLiteral("legalHold"), false}}, &err));
    ASSERT_TRUE(ledger().addUnownedFileReference(file, QStringLiteral("archive"), QStringLiteral("AR1"), 0,
                                                 QJsonObject{{QStringLiteral("retention"), QStringLiteral("permanent")}},
                                                 &err));
    // Each reference becomes one word of type, owner, task, file, active flag and expiry, for
    // example "approval:3:1:1:1:9000" for owner 3, task 1 and file 1. COALESCE is needed because
    // joining text with NULL gives NULL, and group_concat would then drop that row. The type
    // filter leaves out the references written by registration.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(reference_type || ':' || COALESCE(owner_user_id,'-') || ':' || "
                                   "task_pk || ':' || file_pk || ':' || active || ':' || COALESCE(expires_at,'-'), ' ') "
                                   "FROM (SELECT * FROM content_reference WHERE reference_type IN "
                                   "('library','approval','archive') ORDER BY id)"))
                  .toString(),
              QStringLiteral("library:-:%1:%2:1:- approval:%3:%1:%2:1:9000 archive:-:%1:%2:1:-")
                  .arg(task)
                  .arg(file)
                  .arg(bobId));
    // A file without a content object and a file that does not exist get the same answer from both
    // calls.
    for (qint64 target : {bare, qint64(555555)}) {
        EXPECT_FALSE(ledger().addFileReference(target, QStringLiteral("library"), QStringLiteral("X"), 1, 0,
                                               QJsonObject(), &err));
        EXPECT_EQ(err, QStringLiteral("content_file_reference_missing"));
        EXPECT_FALSE(ledger().addUnownedFileReference(target, QStringLiteral("archive"), QStringLiteral("X"), 0,
                                                      QJsonObject(), &err));
        EXPECT_EQ(err, QStringLiteral("content_file_reference_missing"));
    }

    // Switching off stamps the current time and the given reason in the same step.
    ASSERT_TRUE(ledger().setReferenceActive(object, QStringLiteral("library"), QStringLiteral("LIB1"), false,
                                            QStringLiteral("library_deleted"), &err));
    QVariantMap r = row(QStringLiteral("content_reference"),
                        value(QStringLiteral("SELECT id FROM content_reference WHERE reference_key='LIB1'")).toLongLong());
    EXPECT_EQ(r.value("active").toInt(), 0);
    EXPECT_GT(r.value("revoked_at").toLongLong(), 1000);
    EXPECT_EQ(r.value("revoke_reason").toString(), QStringLiteral("library_deleted"));
    // The reason is not stored when a reference is switched on; the column must be NULL
    // afterwards.
    ASSERT_TRUE(ledger().setReferenceActive(object, QStringLiteral("library"), QStringLiteral("LIB1"), true,
                                            QStringLiteral("ignored"), &err));
    r = row(QStringLiteral("content_reference"), r.value("id").toLongLong());
    EXPECT_EQ(r.value("active").toInt(), 1);
    EXPECT_TRUE(r.value("revoked_at").isNull());
    EXPECT_TRUE(r.value("revoke_reason").isNull());
    const QString before = snapshot();
    // Switching off a reference that does not exist counts as success and changes nothing, so
    // callers need not check for it first.
    EXPECT_TRUE(ledger().setReferenceActive(object, QStringLiteral("library"), QStringLiteral("nothing"), false,
                                            QStringLiteral("r"), &err));
    EXPECT_EQ(snapshot(), before);
}

// The digest has to identify where an artifact lies and nothing else. It stays the same while
// size, hash and states move on, and it changes with the type, either path, the volume role or the
// accounting.
TEST_F(ArtifactTest, LocatorDigestFollowsTheLocatorOnly)
{
    // A fixed expected value: a change in how the digest is put together fails here even if it is
    // consistent with itself.
    const QString vector = QStringLiteral("5759d1dad3807fc3bb4addfeb1f33a0856255aa8e9239ebdd44139b242a3a9db");
    // Inserted by SQL with a literal path, so that the tenant and file ids of this run do not
    // enter the path that is digested.
    const qint64 id = insertRow(QStringLiteral("content_artifact"),
                                {{"artifact_id", "CA-DIGEST"},
                                 {"content_object_id", object},
                                 {"corp_id", corpId},
                                 {"tenant_id", tenantId},
                                 {"artifact_type", "chunk"},
                                 {"relative_path", "task/node-a/tenant-1/01J0ABCDEFGHJKMNPQRSTVWXYZ/F000001/chunk"},
                                 {"external_path", ""},
                                 {"volume_role", "data"},
                                 {"created_at", 1},
                                 {"updated_at", 1}});
    QString err;
    EXPECT_EQ(ledger().artifactLocatorDigest(id, &err), vector) << err.toStdString();
    // Changes size, hash, manifest state, state and the retry flag in one call; the digest must
    // not react to them.
    ASSERT_TRUE(ledger().updateArtifact(id, 512, kSha, QStringLiteral("verified"), QStringLiteral("reclaimable"), true,
                                        &err));
    EXPECT_EQ(ledger().artifactLocatorDigest(id, &err), vector);

    const char* changes[] = {"artifact_type='final'", "relative_path='task/other'", "external_path='/x'",
                             "volume_role='archive'", "physical_accounting='container'"};
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        // A savepoint around each change keeps the changes apart: each is compared with the same
        // starting row, not with the result of the one before.
        ASSERT_EQ(exec(QStringLiteral("SAVEPOINT d")), QString());
        // The assignment is pasted into the statement because SQL cannot bind a column name; the
        // row id is still bound.
        ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET %1 WHERE id=?").arg(QLatin1String(change)), {id}),
                  QString());
        const QString changed = ledger().artifactLocatorDigest(id, &err);
        // The length matters because a failed call returns an empty text, which would also differ
        // from the expected value and pass the next check.
        EXPECT_EQ(changed.size(), 64);
        EXPECT_NE(changed, vector);
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO d")), QString());
        // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE closes it, so that
        // the savepoints do not pile up over the loop.
        ASSERT_EQ(exec(QStringLiteral("RELEASE d")), QString());
    }
    err.clear();
    // A row that does not exist and a query that fails both return an empty text, so a caller has
    // to read the error to tell them apart.
    EXPECT_EQ(ledger().artifactLocatorDigest(777777, &err), QString());
    EXPECT_EQ(err, QStringLiteral("artifact_missing"));
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE content_artifact RENAME COLUMN volume_role TO vr")), QString());
    EXPECT_EQ(ledger().artifactLocatorDigest(id, &err), QString());
    EXPECT_TRUE(err.startsWith(QStringLiteral("artifact_locator_query_failed:"))) << err.toStdString();
}

}  // namespace
