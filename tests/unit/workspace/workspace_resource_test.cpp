// Sharing library files and send tasks into a workspace (the resource row and the group references that keep the
// bytes alive, behind the antivirus evidence), listing and removing resources, and removing members.
#include "workspace_service_fixture.h"

#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_access.h"
#include "support/clamd_suite.h"

#include <QCryptographicHash>
#include <QFile>

#include <QRegularExpression>
#include <QSqlQuery>

using namespace zulvas_test;

namespace
{

// Fixture for the resource and member tests. It adds four workspaces in fixed states and helpers
// that insert rows directly, so a test decides exactly what the service finds. Most helpers fill
// in a valid default row and let the caller override single columns, so a case spells out just the
// detail it is about.
class WorkspaceResourceTest : public WorkspaceServiceTest
{
  protected:
    // The base set-up has to run first, since the rows below go into the database it prepares. W1
    // and W2 are both active so that a test can look for leaks from one workspace into another; WP
    // and WC exist for the state refusals.
    void SetUp() override
    {
        WorkspaceServiceTest::SetUp();
        workspace(QStringLiteral("W1"), QStringLiteral("active"));
        workspace(QStringLiteral("W2"), QStringLiteral("active"), 100, false);
        workspace(QStringLiteral("WP"), QStringLiteral("pendingApproval"), 100, false);
        workspace(QStringLiteral("WC"), QStringLiteral("closed"), 100, false);
    }
    // The observer is installed through a free function and its callback captures the fixture, so
    // it must be gone before the fixture is. Clearing it here also covers a test that stops early,
    // before its own reset.
    void TearDown() override
    {
        setWorkspaceObserverForTesting({});
        WorkspaceServiceTest::TearDown();
    }

    // The table and the condition are pasted into the SQL text, while the values are bound. The
    // two-argument arg() fills both places in one pass, so a % inside the condition is not taken
    // for a placeholder. The default condition "1" holds for any row and counts the whole table.
    qint64 count(const QString& table, const QString& where = QStringLiteral("1"), const QVariantList& values = {})
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values);
    }
    // Inserts a content object and answers the id from row(). The initialiser is evaluated left to
    // right, so object_id raises seq and origin_key reads the raised value: with seq at 4 the row
    // gets O5 and key "5". Both differ from call to call, and several objects can stand side by
    // side.
    qint64 contentObject()
    {
        return row(QStringLiteral("content_object"), {{"object_id", QStringLiteral("O%1").arg(++seq)},
                                                      {"corp_id", "C1"},
                                                      {"tenant_id", tenant},
                                                      {"origin_kind", "test"},
                                                      {"origin_key", QString::number(seq)},
                                                      {"created_at", 1},
                                                      {"updated_at", 1}});
    }
    // A library file with stored content and (unless `scan` is empty) a scan record of that status.
    qint64 libraryFile(const QString& fileId, qint64 ownerUserId, const QVariantMap& fields = {},
                       const QString& scan = QStringLiteral("clean"))
    {
        // The owner's name is "olga" whatever ownerUserId is. A file made for alice therefore
        // still carries olga's name, and a test that expects olga to be refused it proves that
        // ownership is decided by the id.
        QVariantMap f{{"corp_id", "C1"},
                      {"tenant_id", tenant},
                      {"file_id", fileId},
                      {"owner_user_id", ownerUserId},
                      {"owner_username", "olga"},
                      {"name", fileId + ".pdf"},
                      {"size", 42},
                      {"sha256", QString(64, QLatin1Char('a'))},
                      {"storage_key", "sk/" + fileId},
                      {"status", "ready"},
                      {"content_object_id", contentObject()},
                      {"created_at", 1},
                      {"updated_at", 1}};
        // Overrides replace defaults of the same name. The default content object has already been
        // inserted by then, so a file given a null content_object_id leaves an object row behind
        // that the file does not point to.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        const qint64 id = row(QStringLiteral("file_library"), f);
        // The record names the file by its text id and takes the storage key from the merged
        // fields, so an overridden key is found in both places. An empty scan status writes no
        // record, which is how a file without evidence is made.
        if (!scan.isEmpty())
            scanRecord(
                {{"target_type", "library_file"}, {"target_id", fileId}, {"storage_key", f.value("storage_key")}},
                scan);
        return id;
    }
    void scanRecord(const QVariantMap& target, const QString& status)
    {
        // These defaults describe a finished scan and say nothing about what was scanned; the
        // caller's target supplies that.
        QVariantMap f{{"corp_id", "C1"},         {"tenant_id", tenant},          {"status", status},
                      {"engine_version", "1.0"}, {"signature_version", "27000"}, {"signature_db_updated_at", 1000},
                      {"updated_at", 5}};
        // A blocked file carries the reason next to its status. The line stands before the merge
        // below, so a target map could still replace it.
        if (status == QLatin1String("infected"))
            f.insert("reason_code", "virus_scan_blocked");
        // The target is merged last and may also replace defaults, for example updated_at, with
        // which a test can date a record later than the usual 5.
        for (auto it = target.constBegin(); it != target.constEnd(); ++it)
            f.insert(it.key(), it.value());
        row(QStringLiteral("antivirus_scan_record"), f);
    }
    // A file of the task, with a content object unless `stored` is false, and a scan record of that status.
    qint64 sharedFile(qint64 taskPk, const QString& fileId, bool stored = true,
                      const QString& scan = QStringLiteral("clean"))
    {
        QVariantMap f{{"file_id", fileId}};
        // Without a stored object the column is simply left out of the insert. Such a file can
        // still have a clean scan record, because the two flags are independent, and the tests
        // rely on that combination.
        if (stored)
            f.insert("content_object_id", contentObject());
        const qint64 pk = taskFile(taskPk, f);
        // A task file is identified in the evidence by its numeric row id written as text, not by
        // its file id as a library file is. The task and file row ids are stored as well. The file
        // id would not do as a key here, since tests give the same one to files of different
        // tasks.
        if (!scan.isEmpty())
            scanRecord({{"target_type", "task_file"},
                        {"target_id", QString::number(pk)},
                        {"task_pk", taskPk},
                        {"file_pk", pk}},
                       scan);
        return pk;
    }
    Answer share(const AuthUser& who, const QJsonObject& body)
    {
        return call(&VyrnWorkspaceService::workspaceResourceShare, who, body);
    }
    // Counts over all workspaces, so a reference that ended up under the wrong workspace shows up
    // too.
    qint64 activeReferences()
    {
        return count(QStringLiteral("content_reference"), QStringLiteral("active=1"));
    }
};

TEST_F(WorkspaceResourceTest, LibraryFileShare)
{
    libraryFile(QStringLiteral("L1"), ownerId);
    // The request carries a taskId although it shares a library file, and no task T9 exists. The
    // answer must show an empty taskId and the row a NULL one, which proves that the field is
    // ignored for this type and not looked up.
    const Answer a = share(owner, jsonObject(R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1",
        "taskId":"T9","permissionMode":"previewOnly"})"));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QString rid = a.body.value("id").toString();
    EXPECT_EQ(
        a.body,
        (QJsonObject{
            {"id", rid}, {"groupId", "W1"}, {"taskId", ""}, {"fileId", "L1"}, {"permissionMode", "previewOnly"}}));
    QSqlQuery q(db());
    // The new row is read back with "task_id IS NULL" as a column of its own, because an empty
    // string and NULL would look the same after toString().
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT resource_type, task_id IS NULL, file_id, permission_mode, created_by "
                                      "FROM project_workspace_resource WHERE id=") +
                       rid));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("libraryFile"));
    EXPECT_TRUE(q.value(1).toBool());
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("L1"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("previewOnly"));
    EXPECT_EQ(q.value(4).toLongLong(), ownerId);
    // There is no WHERE clause on purpose: the table must hold exactly one row after the first
    // share, and the last next() of this block checks that. The subquery compares the reference's
    // object with the one on the library row, so the test needs no id for it.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT reference_id, reference_key, reference_type, owner_user_id, task_pk IS "
                                      "NULL AND file_pk IS NULL, active, policy_snapshot_json, content_object_id = "
                                      "(SELECT content_object_id FROM file_library WHERE file_id='L1') FROM "
                                      "content_reference")));
    ASSERT_TRUE(q.next());
    // CR followed by 32 upper-case hex digits. A reference made for a library file has no suffix,
    // unlike those of a task share, which end in a colon and the file's row id.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^CR[0-9A-F]{32}$")).match(q.value(0).toString()).hasMatch())
        << q.value(0).toString().toStdString();
    // The key is workspace, resource and file joined by colons, for instance W1:1:L1 for resource
    // 1. Removing a resource finds its references by the first two parts, so the layout must not
    // change on one side alone.
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("W1:%1:L1").arg(rid));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("group"));
    EXPECT_EQ(q.value(3).toLongLong(), ownerId);
    EXPECT_TRUE(q.value(4).toBool());
    EXPECT_EQ(q.value(5).toInt(), 1);
    // Compared as JSON objects, so the order of the keys in the stored text does not matter.
    EXPECT_EQ(jsonObject(q.value(6).toByteArray().constData()),
              (QJsonObject{{"source", "workspace"}, {"resourceType", "libraryFile"}}));
    EXPECT_TRUE(q.value(7).toBool());
    EXPECT_FALSE(q.next());

    // Shared again: another resource; the mode defaults to "read" when absent and stays "" when sent empty.
    const Answer b = share(owner, jsonObject(R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})"));
    // The same file in the same workspace is not a duplicate error. The new resource id also gives
    // the reference a new key, so it does not collide with the first one.
    ASSERT_TRUE(b.err.isEmpty()) << b.err.toStdString();
    EXPECT_NE(b.body.value("id").toString(), rid);
    EXPECT_EQ(b.body.value("permissionMode").toString(), QStringLiteral("read"));
    const Answer c =
        share(owner, jsonObject(R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1","permissionMode":""})"));
    ASSERT_TRUE(c.err.isEmpty()) << c.err.toStdString();
    // The stored row is checked and not the answer, to prove that the empty mode reached the table
    // instead of being turned into "read" on the way.
    EXPECT_EQ(count("project_workspace_resource", "id=? AND permission_mode=''", {c.body.value("id").toString()}), 1);

    // The leader may share too, and a leading administrator needs not own the file.
    exec(QStringLiteral("UPDATE project_workspace SET leader_user_id=? WHERE workspace_id='W2'"), {adminId});
    const Answer d = share(admin, jsonObject(R"({"groupId":"W2","resourceType":"libraryFile","fileId":"L1"})"));
    EXPECT_TRUE(d.err.isEmpty()) << d.err.toStdString();
}

TEST_F(WorkspaceResourceTest, TaskShareAndReferenceReactivation)
{
    // Alice creates and sends the task and olga is its receiver, so the owner may share it as a
    // party without having created it.
    const qint64 t = task(aliceId, {{"task_id", "T1"}, {"src_user", "alice"}, {"dst_user", "olga"}});
    const qint64 f1 = sharedFile(t, QStringLiteral("F000001"));
    const qint64 f2 = sharedFile(t, QStringLiteral("F000002"));
    // This file has a clean scan record but no content object. It passes the evidence check and
    // must not make the share fail; it is merely passed over when the references are written.
    sharedFile(t, QStringLiteral("F000003"), false);
    const Answer a = share(owner, jsonObject(R"({"groupId":"W1","taskId":"T1"})"));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    const QString rid = a.body.value("id").toString();
    EXPECT_EQ(a.body.value("fileId").toString(), QString());
    EXPECT_EQ(a.body.value("taskId").toString(), QStringLiteral("T1"));
    QSqlQuery q(db());
    // Ordering by file_pk gives the order in which the files were added, so the lists below can be
    // compared position by position.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT reference_id, reference_key, task_pk, file_pk, policy_snapshot_json "
                                      "FROM content_reference ORDER BY file_pk")));
    QStringList ids, keys;
    while (q.next()) {
        ids << q.value(0).toString();
        keys << q.value(1).toString();
        EXPECT_EQ(q.value(2).toLongLong(), t);
        EXPECT_EQ(jsonObject(q.value(4).toByteArray().constData()).value("resourceType").toString(),
                  QStringLiteral("task"));
    }
    ASSERT_EQ(ids.size(), 2) << "the file without a content object gets no reference";
    // The references of one task share have the same generated part before the first colon and
    // differ in the file's row id behind it. The base is taken from the first id, and the
    // comparison then fails if the second was built on another one.
    const QString base = ids.at(0).section(QLatin1Char(':'), 0, 0);
    EXPECT_EQ(ids, (QStringList{base + ":" + QString::number(f1), base + ":" + QString::number(f2)}));
    EXPECT_EQ(keys, (QStringList{"W1:" + rid + ":F000001", "W1:" + rid + ":F000002"}));

    // One file of the task.
    const Answer one = share(owner, jsonObject(R"({"groupId":"W1","taskId":"T1","fileId":"F000002"})"));
    ASSERT_TRUE(one.err.isEmpty()) << one.err.toStdString();
    // The pattern ends in ":%" after the resource id, so id 2 does not also match the keys of
    // resource 20. The second file alone must yield one reference, not two.
    EXPECT_EQ(count("content_reference", "reference_key LIKE ?", {"W1:" + one.body.value("id").toString() + ":%"}), 1);

    // A revoked reference under the key the next share will use is made active again, not duplicated.
    libraryFile(QStringLiteral("L1"), ownerId);
    // SQLite keeps the last id handed out for an AUTOINCREMENT table in sqlite_sequence, so adding
    // one predicts the next resource id. After the two shares above that is 3 if the table started
    // empty, and the key to occupy becomes W1:3:L1.
    const qint64 next = scalar(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE "
                                              "name='project_workspace_resource'")) +
                        1;
    const qint64 object = scalar(QStringLiteral("SELECT content_object_id FROM file_library WHERE file_id='L1'"));
    // The old row differs from what the share will write in each field checked below: another
    // owner, an empty policy, a revocation time and reason, and updated_at 1. A reactivation that
    // merely flipped "active" would therefore be noticed.
    row(QStringLiteral("content_reference"), {{"reference_id", "CR-OLD"},
                                              {"content_object_id", object},
                                              {"corp_id", "C1"},
                                              {"tenant_id", tenant},
                                              {"reference_type", "group"},
                                              {"reference_key", QStringLiteral("W1:%1:L1").arg(next)},
                                              {"owner_user_id", aliceId},
                                              {"active", 0},
                                              {"created_at", 1},
                                              {"updated_at", 1},
                                              {"revoked_at", 2},
                                              {"revoke_reason", "workspace_closed"},
                                              {"policy_snapshot_json", "{}"}});
    const Answer lib = share(owner, jsonObject(R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})"));
    ASSERT_TRUE(lib.err.isEmpty()) << lib.err.toStdString();
    // Fatal, because the checks that follow make sense only if the share really took the predicted
    // id and so met the prepared key.
    ASSERT_EQ(lib.body.value("id").toString(), QString::number(next));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT reference_id, active, revoked_at IS NULL AND revoke_reason IS NULL, "
                                      "owner_user_id, policy_snapshot_json, updated_at>1 FROM content_reference "
                                      "WHERE reference_key='W1:%1:L1'")
                           .arg(next)));
    ASSERT_TRUE(q.next());
    // The old id stays, which shows that the row was updated in place. The final next() adds that
    // no second row exists under the key.
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("CR-OLD"));
    EXPECT_EQ(q.value(1).toInt(), 1);
    EXPECT_TRUE(q.value(2).toBool());
    EXPECT_EQ(q.value(3).toLongLong(), ownerId);
    EXPECT_EQ(jsonObject(q.value(4).toByteArray().constData()).value("source").toString(), QStringLiteral("workspace"));
    EXPECT_TRUE(q.value(5).toBool());
    EXPECT_FALSE(q.next());
}

TEST_F(WorkspaceResourceTest, ShareRefusalsWriteNothing)
{
    // One file for each reason to refuse. LERR, LNOOBJ and LNOKEY also lack a scan record, yet
    // their cases expect file_content_unavailable and not history_unscanned, so the content check
    // has to come before the evidence check. LNEW is complete apart from its scan and reaches that
    // second answer.
    libraryFile(QStringLiteral("L1"), ownerId);
    libraryFile(QStringLiteral("LA"), aliceId);
    libraryFile(QStringLiteral("LDEL"), ownerId, {{"status", "deleted"}});
    libraryFile(QStringLiteral("LERR"), ownerId, {{"status", "scan_failed"}}, QString());
    libraryFile(QStringLiteral("LNOOBJ"), ownerId, {{"content_object_id", null()}}, QString());
    libraryFile(QStringLiteral("LNOKEY"), ownerId, {{"storage_key", ""}}, QString());
    libraryFile(QStringLiteral("LBAD"), ownerId, {}, QStringLiteral("infected"));
    libraryFile(QStringLiteral("LNEW"), ownerId, {}, QString());
    // TM mixes a clean file with an infected one. Sharing the whole task must fail because of F2,
    // even though F1 alone would have passed.
    const qint64 mine = task(aliceId, {{"task_id", "TM"}, {"src_user", "alice"}, {"dst_user", "olga"}});
    sharedFile(mine, QStringLiteral("F1"));
    sharedFile(mine, QStringLiteral("F2"), true, QStringLiteral("infected"));
    // TB's one file has neither content nor evidence. It first serves the unscanned case and, once
    // it is given a clean record at the end, the case of a share with nothing to reference.
    const qint64 bare = task(aliceId, {{"task_id", "TB"}, {"dst_user", "olga"}});
    sharedFile(bare, QStringLiteral("F1"), false, QString());
    // Olga has no part in TX, neither as creator nor as sender or receiver, so owning the
    // workspace does not let her share it.
    task(aliceId, {{"task_id", "TX"}, {"src_user", "alice"}, {"dst_user", "bob"}});

    struct Case {
        const char* body;
        AuthUser who;
        const char* err;
        int status;
    };
    // Several bodies are wrong in two ways, to pin the order of the checks. The WP body has no
    // fileId and must still answer workspace_not_active, so the state comes before the arguments.
    // "LibraryFile" with a capital L is not the library type: it is handled as a task share and
    // fails for want of a taskId.
    const Case cases[] = {
        {R"({"resourceType":"libraryFile","fileId":"L1"})", owner, "missing_workspace_id", 400},
        {R"({"groupId":"WX","resourceType":"libraryFile","fileId":"L1"})", owner, "not_found", 404},
        {R"({"groupId":"WC","resourceType":"libraryFile","fileId":"L1"})", owner, "workspace_closed", 409},
        {R"({"groupId":"WP","resourceType":"libraryFile"})", owner, "workspace_not_active", 409},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})", member, "permission_denied", 403},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})", admin, "permission_denied", 403},
        {R"({"groupId":"W1","resourceType":"libraryFile"})", owner, "missing_file_id", 400},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LDEL"})", owner, "file_not_found", 404},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"NONE"})", owner, "file_not_found", 404},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LA"})", owner, "permission_denied", 403},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LERR"})", owner, "file_content_unavailable", 409},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LNOOBJ"})", owner, "file_content_unavailable", 409},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LNOKEY"})", owner, "file_content_unavailable", 409},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LBAD"})", owner, "virus_scan_blocked", 403},
        {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"LNEW"})", owner, "history_unscanned", 409},
        // Task shares: the management check comes first.
        {R"({"groupId":"WC"})", owner, "workspace_closed", 409},
        {R"({"groupId":"W1","taskId":"TM"})", member, "permission_denied", 403},
        {R"({"groupId":"W1","taskId":"TM"})", admin, "permission_denied", 403},
        {R"({"groupId":"W1"})", owner, "bad_resource_request", 400},
        {R"({"groupId":"W1","fileId":"F1"})", owner, "missing_task_id", 400},
        {R"({"groupId":"W1","resourceType":"LibraryFile","fileId":"L1"})", owner, "missing_task_id", 400},
        {R"({"groupId":"W1","taskId":"NOPE"})", owner, "task_not_found", 404},
        {R"({"groupId":"W1","taskId":"TX"})", owner, "permission_denied", 403},
        {R"({"groupId":"W1","taskId":"TM","fileId":"F9"})", owner, "file_not_found", 404},
        {R"({"groupId":"W1","taskId":"TM"})", owner, "virus_scan_blocked", 403},
        {R"({"groupId":"W1","taskId":"TB"})", owner, "history_unscanned", 409},
    };
    // All cases use one database and both tables are counted whole, so they must stay at zero from
    // the first case to the last. The body is printed with a failure, since it tells the cases
    // apart best.
    for (const Case& c : cases) {
        const Answer a = share(c.who, jsonObject(c.body));
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.body;
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_TRUE(a.body.isEmpty()) << c.body;
        EXPECT_EQ(count("project_workspace_resource"), 0) << c.body;
        EXPECT_EQ(count("content_reference"), 0) << c.body;
    }

    // Clean evidence but no stored content at all: the resource row goes with the rollback.
    scanRecord({{"target_type", "task_file"},
                {"target_id", QString::number(scalar("SELECT id FROM task_file WHERE task_pk=?", {bare}))},
                {"task_pk", bare},
                {"file_pk", scalar("SELECT id FROM task_file WHERE task_pk=?", {bare})},
                {"updated_at", 9}},
               QStringLiteral("clean"));
    // The added record lets TB past the evidence check, so this share gets further than the
    // earlier one. Its file still has no content object, which leaves no reference to create, and
    // a resource without any content behind it is refused with 409.
    const Answer empty = share(owner, jsonObject(R"({"groupId":"W1","taskId":"TB"})"));
    EXPECT_EQ(empty.err, QStringLiteral("workspace_resource_content_missing"));
    EXPECT_EQ(empty.status, 409);
    EXPECT_EQ(count("project_workspace_resource"), 0);
}

TEST_F(WorkspaceResourceTest, TaskPartiesCountOnlyOnTheirOwnNode)
{
    struct Case {
        QVariantMap task;
        bool allowed;
    };
    // A name counts together with the node on its own side. The expectations fit a service running
    // as node-a: an empty dst_node or node-a is local, node-b is not. In the fifth case olga sends
    // from node-b while the receiver's side is node-a, and that does not help her. The last case
    // has no creator at all, and the missing id must not match anyone.
    const Case cases[] = {
        {{{"src_user", "alice"}, {"dst_user", "olga"}, {"dst_node", ""}}, true},
        {{{"src_user", "alice"}, {"dst_user", "olga"}, {"dst_node", "node-a"}}, true},
        {{{"src_user", "alice"}, {"dst_user", "olga"}, {"dst_node", "node-b"}}, false},
        {{{"src_user", "olga"}, {"src_node", "node-a"}, {"dst_user", "x"}, {"dst_node", "node-b"}}, true},
        {{{"src_user", "olga"}, {"src_node", "node-b"}, {"dst_user", "x"}, {"dst_node", "node-a"}}, false},
        {{{"creator_user_id", QVariant()}, {"src_user", "x"}, {"dst_user", "y"}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        QVariantMap fields = c.task;
        fields.insert("task_id", QStringLiteral("TN%1").arg(++n));
        // contains() is also true for a key with a null value, so the last case keeps its missing
        // creator while the others get alice. Olga must not be the creator in any of them, or she
        // would pass without the names being looked at.
        if (!fields.contains("creator_user_id"))
            fields.insert("creator_user_id", aliceId);
        // The file has content and clean evidence, so a refusal can come only from the party
        // check. The file id may repeat because each case has its own task.
        sharedFile(task(aliceId, fields), QStringLiteral("F"));
        const Answer a = share(owner, QJsonObject{{"groupId", "W1"}, {"taskId", QStringLiteral("TN%1").arg(n)}});
        EXPECT_EQ(a.err.isEmpty(), c.allowed) << n << ": " << a.err.toStdString();
        if (!c.allowed) {
            EXPECT_EQ(a.err, QStringLiteral("permission_denied")) << n;
        }
    }
    // The creator and a leading administrator pass whatever the names say.
    sharedFile(task(ownerId, {{"task_id", "TOWN"}, {"src_user", "x"}, {"src_node", "node-b"}}), QStringLiteral("F"));
    EXPECT_TRUE(share(owner, jsonObject(R"({"groupId":"W1","taskId":"TOWN"})")).err.isEmpty());
    exec(QStringLiteral("UPDATE project_workspace SET leader_user_id=? WHERE workspace_id='W2'"), {adminId});
    // TN3 is the task refused to the owner above for its foreign node. The administrator is not a
    // party to it either and gets through by leading W2.
    EXPECT_TRUE(share(admin, jsonObject(R"({"groupId":"W2","taskId":"TN3"})")).err.isEmpty());
}

// Covers the gap between the share's checks and its writes. A close that lands there finds no
// resource of this share to revoke, so the share itself has to notice the new state, or it would
// leave an active reference in a closed workspace.
TEST_F(WorkspaceResourceTest, CloseDuringAShareLeavesNoActiveReference)
{
    libraryFile(QStringLiteral("L1"), ownerId);
    sharedFile(task(ownerId, {{"task_id", "T1"}}), QStringLiteral("F1"));
    // The two kinds of share use different workspaces because the first round leaves W1 closed,
    // and a second share there would be refused at the first check without reaching the gap.
    for (const char* body :
         {R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})", R"({"groupId":"W2","taskId":"T1"})"}) {
        const QString ws = jsonObject(body).value("groupId").toString();
        // The callback runs inside the share, on the same thread, so the close is complete before
        // the share goes on and the test needs no timing. It takes a service object of its own and
        // reacts to a single point, ignoring any other name reported to it.
        setWorkspaceObserverForTesting([this, ws](const char* point) {
            if (QLatin1String(point) != QLatin1String("share.checked"))
                return;
            VyrnWorkspaceService service(config, db());
            QString err;
            int status = 0;
            service.workspaceClose(owner, QJsonObject{{"groupId", ws}}, &err, &status);
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        });
        const Answer a = share(owner, jsonObject(body));
        setWorkspaceObserverForTesting({});
        // The workspace was active when the share first checked it, or the observer would not have
        // closed it at that point. This answer therefore shows that the state is read again
        // afterwards.
        EXPECT_EQ(a.err, QStringLiteral("workspace_closed")) << body;
        EXPECT_EQ(a.status, 409) << body;
        EXPECT_EQ(wsStatus(ws), QStringLiteral("closed"));
        EXPECT_EQ(count("project_workspace_resource"), 0) << body;
        EXPECT_EQ(activeReferences(), 0) << body;
    }
}

TEST_F(WorkspaceResourceTest, ResourceSearch)
{
    // The size does not fit in 32 bits, so a narrowing on the way to the answer would show. The 64
    // zero digits stand for 32 zero bytes, and Base58 writes each leading zero byte as "1", which
    // agrees with the 32 ones expected as the hash below.
    libraryFile(QStringLiteral("L1"), ownerId, {{"sha256", QString(64, QLatin1Char('0'))}, {"size", 5000000000LL}});
    libraryFile(QStringLiteral("L2"), ownerId, {{"sha256", "not-a-hash"}});
    const qint64 taskRes = resource(QStringLiteral("W1"), QStringLiteral("T1"));
    // The task resource gets the same time as the library resource that follows, so the id has to
    // break the tie. The third one has the highest id but time 50 and must still come last, which
    // shows that time is compared before the id.
    exec(QStringLiteral("UPDATE project_workspace_resource SET created_at=200, file_id='F1' WHERE id=?"), {taskRes});
    const qint64 lib1 = row(QStringLiteral("project_workspace_resource"), {{"corp_id", "C1"},
                                                                           {"tenant_id", tenant},
                                                                           {"workspace_id", "W1"},
                                                                           {"resource_type", "libraryFile"},
                                                                           {"file_id", "L1"},
                                                                           {"permission_mode", "previewOnly"},
                                                                           {"created_by", ownerId},
                                                                           {"created_at", 200}});
    const qint64 lib2 = row(QStringLiteral("project_workspace_resource"), {{"corp_id", "C1"},
                                                                           {"tenant_id", tenant},
                                                                           {"workspace_id", "W1"},
                                                                           {"resource_type", "libraryFile"},
                                                                           {"file_id", "L2"},
                                                                           {"created_at", 50}});
    // A resource of another workspace with the same task id; it must not raise the total of three.
    resource(QStringLiteral("W2"), QStringLiteral("T1"));

    // Reading is wider than managing: the plain member and the administrator who does not lead W1
    // get the same list as the owner, although both are refused when they share or remove.
    for (const AuthUser& who : {member, admin, owner}) {
        const Answer a = call(&VyrnWorkspaceService::workspaceResourceSrh, who, QJsonObject{{"groupId", "W1"}});
        ASSERT_TRUE(a.err.isEmpty()) << who.username.toStdString() << ": " << a.err.toStdString();
        EXPECT_EQ(a.body.value("total").toInt(), 3);
        const QJsonArray rows = a.body.value("rows").toArray();
        EXPECT_EQ(texts(rows, "id"),
                  (QStringList{QString::number(lib1), QString::number(taskRes), QString::number(lib2)}))
            << "newest first, the higher id first within one second";
        const QJsonObject l1 = rows.at(0).toObject();
        EXPECT_EQ(l1.size(), 13);
        EXPECT_EQ(l1.value("fileName").toString(), QStringLiteral("L1.pdf"));
        // JSON numbers are doubles, which hold 5000000000 exactly, while toInt() could not return
        // it.
        EXPECT_EQ(l1.value("size").toDouble(), 5000000000.0);
        EXPECT_EQ(l1.value("sha256").toString(), QString(64, QLatin1Char('0')));
        EXPECT_EQ(l1.value("hash").toString(), QString(32, QLatin1Char('1')));
        EXPECT_EQ(l1.value("ownerUsername").toString(), QStringLiteral("olga"));
        EXPECT_EQ(l1.value("createdBy").toString(), QString::number(ownerId));
        EXPECT_EQ(l1.value("permissionMode").toString(), QStringLiteral("previewOnly"));
        EXPECT_EQ(l1.value("groupId").toString(), QStringLiteral("W1"));
        // This row names file F1, for which the library has no entry. The row is still listed,
        // with an empty name and size 0, so the library lookup must not drop resources that find
        // no match.
        const QJsonObject t = rows.at(1).toObject();
        EXPECT_EQ(t.value("taskId").toString(), QStringLiteral("T1"));
        EXPECT_EQ(t.value("fileId").toString(), QStringLiteral("F1"));
        EXPECT_EQ(t.value("fileName").toString(), QString());
        EXPECT_EQ(t.value("size").toDouble(), 0.0);
        EXPECT_EQ(t.value("createdBy").toString(), QStringLiteral("0"));
        // A digest that is not valid hex is passed on as stored, but no short hash is derived from
        // it. The resource itself was inserted without a task and answers an empty string for it.
        const QJsonObject l2 = rows.at(2).toObject();
        EXPECT_EQ(l2.value("sha256").toString(), QStringLiteral("not-a-hash"));
        EXPECT_EQ(l2.value("hash").toString(), QString());
        EXPECT_EQ(l2.value("taskId").toString(), QString());
    }
    // Pages count from zero: with three rows and two to a page, page 1 holds just the third row,
    // and the page count is 3 / 2 rounded up, so 2.
    const Answer page = call(&VyrnWorkspaceService::workspaceResourceSrh, owner,
                             QJsonObject{{"groupId", "W1"}, {"pageIdx", 1}, {"pageRow", 2}});
    EXPECT_EQ(texts(page.body.value("rows").toArray(), "id"), QStringList{QString::number(lib2)});
    EXPECT_EQ(page.body.value("pageCnt").toInt(), 2);

    struct Case {
        QJsonObject body;
        AuthUser who;
        const char* err;
        int status;
    };
    // The owner cannot list a closed workspace either, and a page size of zero is refused rather
    // than replaced by a default.
    const Case cases[] = {{{}, owner, "missing_workspace_id", 400},
                          {{{"groupId", "W1"}}, outsider, "permission_denied", 403},
                          {{{"groupId", "WC"}}, owner, "workspace_closed", 409},
                          {{{"groupId", "W1"}, {"pageRow", 0}}, owner, "bad_page_row", 400}};
    for (const Case& c : cases) {
        const Answer a = call(&VyrnWorkspaceService::workspaceResourceSrh, c.who, c.body);
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.err;
        EXPECT_EQ(a.status, c.status) << c.err;
    }
}

TEST_F(WorkspaceResourceTest, ResourceRemovalRevokesItsReferencesOnly)
{
    // Inserts a group reference under a given key with an object of its own. The keys are written
    // by hand so that some of them can lie close to the prefix under test without belonging to it.
    const auto reference = [this](const QString& key, const QVariant& revokedAt, const QVariant& reason, int active) {
        row(QStringLiteral("content_reference"), {{"reference_id", "CR" + key},
                                                  {"content_object_id", contentObject()},
                                                  {"corp_id", "C1"},
                                                  {"tenant_id", tenant},
                                                  {"reference_type", "group"},
                                                  {"reference_key", key},
                                                  {"active", active},
                                                  {"created_at", 1},
                                                  {"updated_at", 1},
                                                  {"revoked_at", revokedAt},
                                                  {"revoke_reason", reason}});
    };
    // Index 0 is left unused so that ids[i] belongs to task Ti.
    qint64 ids[13] = {};
    for (int i = 1; i <= 12; ++i)
        ids[i] = resource(QStringLiteral("W1"), QStringLiteral("T%1").arg(i));
    // The keys and request bodies below contain literal ids such as 1 and 12. These fatal checks
    // ensure that the rows really got those numbers.
    ASSERT_EQ(ids[1], 1);
    ASSERT_EQ(ids[12], 12);
    const qint64 foreign = resource(QStringLiteral("W2"), QStringLiteral("T1"));
    // Removal of resource 1 has to match the prefix "W1:1:" with its closing colon. Without the
    // colon it would also catch W1:12:F1, which belongs to resource 12, and the bare key W1:1. F2
    // was revoked earlier and must be left as it is.
    reference(QStringLiteral("W1:1:F1"), null(), null(), 1);
    reference(QStringLiteral("W1:1:F2"), 7, QStringLiteral("workspace_closed"), 0);
    reference(QStringLiteral("W1:12:F1"), null(), null(), 1);
    reference(QStringLiteral("W1:1"), null(), null(), 1);

    int revoked = 0;
    // The callback is registered under the group, workspace and resource that are about to be
    // removed. Counting its calls shows that the removal also tells running users of the access,
    // and does so exactly once.
    registerAccessRevocationCallback(tenant, QString(), QStringLiteral("group:W1:1"), QStringLiteral("dl"),
                                     [&revoked]() { ++revoked; });
    // The leader makes this call and the owner makes those in the table below, so both roles that
    // may manage are covered.
    const Answer a = call(&VyrnWorkspaceService::workspaceResourceDel, leader, jsonObject(R"({"groupId":"W1",
        "resourceId":"1"})"));
    ASSERT_TRUE(a.err.isEmpty()) << a.err.toStdString();
    EXPECT_EQ(a.body, (QJsonObject{{"groupId", "W1"}, {"resourceId", "1"}, {"status", "removed"}}));
    EXPECT_EQ(revoked, 1);
    EXPECT_EQ(count("project_workspace_resource", "id=1"), 0);
    EXPECT_EQ(count("content_reference", "reference_key='W1:1:F1' AND active=0 AND revoked_at>100 AND "
                                         "revoke_reason='workspace_resource_removed'"),
              1);
    EXPECT_EQ(count("content_reference", "reference_key='W1:1:F2' AND revoked_at=7 AND "
                                         "revoke_reason='workspace_closed'"),
              1)
        << "an earlier revocation keeps its time and reason";
    EXPECT_EQ(count("content_reference", "reference_key IN ('W1:12:F1','W1:1') AND active=1"), 2)
        << "only keys that begin with the exact prefix";

    // Forms of the resource id.
    struct Case {
        const char* body;
        const char* err;
        int status;
        qint64 removed;
    };
    // Numbers and numeric strings are accepted, and "id" stands in when resourceId is absent. A
    // resourceId that is present but unusable does not fall back: "abc" with id 9 is an error and
    // resource 9 stays. The last request for 12 comes after its removal and must answer 404, so
    // the order of the cases matters.
    const Case cases[] = {
        {R"({"groupId":"W1","resourceId":12})", "", 200, 12},
        {R"({"groupId":"W1","id":11})", "", 200, 11},
        {R"({"groupId":"W1","resourceId":"10"})", "", 200, 10},
        {R"({"groupId":"W1","resourceId":"abc","id":9})", "missing_workspace_resource_id", 400, 0},
        {R"({"groupId":"W1","resourceId":0})", "missing_workspace_resource_id", 400, 0},
        {R"({"groupId":"W1","resourceId":-3})", "missing_workspace_resource_id", 400, 0},
        {R"({"groupId":"W1","resourceId":12})", "workspace_resource_not_found", 404, 0},
        {R"({"resourceId":9})", "missing_workspace_id", 400, 0},
    };
    for (const Case& c : cases) {
        // Counted anew for each case, because successful removals add up over the loop.
        const qint64 before = count("project_workspace_resource");
        const Answer r = call(&VyrnWorkspaceService::workspaceResourceDel, owner, jsonObject(c.body));
        EXPECT_EQ(r.err, QLatin1String(c.err)) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(count("project_workspace_resource"), before - (c.removed ? 1 : 0)) << c.body;
        if (c.removed) {
            EXPECT_EQ(r.body.value("resourceId").toString(), QString::number(c.removed)) << c.body;
        }
    }
    // The reference spared when resource 1 was removed is revoked now, by the first case of the
    // table, which removed resource 12.
    EXPECT_EQ(count("content_reference", "reference_key='W1:12:F1' AND active=0"), 1);

    // Another workspace's resource, and callers who may not manage.
    const Answer other = call(&VyrnWorkspaceService::workspaceResourceDel, owner,
                              QJsonObject{{"groupId", "W1"}, {"resourceId", double(foreign)}});
    // The resource exists, but in W2. The answer is the same as for an id that does not exist, and
    // the row must survive.
    EXPECT_EQ(other.err, QStringLiteral("workspace_resource_not_found"));
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(count("project_workspace_resource", "id=?", {foreign}), 1);
    for (const AuthUser& who : {member, admin}) {
        const Answer denied =
            call(&VyrnWorkspaceService::workspaceResourceDel, who, QJsonObject{{"groupId", "W1"}, {"resourceId", 2}});
        EXPECT_EQ(denied.err, QStringLiteral("permission_denied")) << who.username.toStdString();
    }
    EXPECT_EQ(count("project_workspace_resource", "id=2"), 1);
}

TEST_F(WorkspaceResourceTest, MemberRemoval)
{
    struct Case {
        const char* label;
        AuthUser who;
        QJsonObject body;
        const char* err;
        int status;
    };
    // Removing someone who is not a member succeeds, so the call can be repeated without harm. The
    // leader's own removal comes last, after the owner has removed mia, and together they leave W1
    // without active members.
    const Case cases[] = {
        {"active member", owner, {{"groupId", "W1"}, {"username", "mia"}}, "", 200},
        {"not a member", owner, {{"groupId", "W1"}, {"userId", QString::number(bobId)}}, "", 200},
        {"unknown user", owner, {{"groupId", "W1"}, {"username", "zed"}}, "user_not_found", 404},
        {"no user", owner, {{"groupId", "W1"}}, "missing_user_id", 400},
        {"no workspace", owner, {{"username", "mia"}}, "missing_workspace_id", 400},
        {"plain member", member, {{"groupId", "W1"}, {"username", "leo"}}, "permission_denied", 403},
        {"closed", owner, {{"groupId", "WC"}, {"username", "mia"}}, "workspace_closed", 409},
        // The leader may remove himself; he keeps leading (the workspace row is not changed).
        {"the leader", leader, {{"groupId", "W1"}, {"memberUsername", "leo"}}, "", 200},
    };
    for (const Case& c : cases) {
        const Answer a = call(&VyrnWorkspaceService::workspaceMemberDel, c.who, c.body);
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.label;
        EXPECT_EQ(a.status, c.status) << c.label;
        if (a.err.isEmpty()) {
            EXPECT_EQ(a.body.value("status").toString(), QStringLiteral("removed")) << c.label;
        }
    }
    EXPECT_EQ(count("project_workspace_member", "workspace_id='W1' AND status='active'"), 0);
    // For bob the call reported success without any membership to end; it must not have left a row
    // behind, not even one marked as removed.
    EXPECT_EQ(count("project_workspace_member", "workspace_id='W1' AND user_id=?", {bobId}), 0);
    EXPECT_EQ(scalar("SELECT leader_user_id FROM project_workspace WHERE workspace_id='W1'"), leaderId);
    // Managing rests on the workspace row's leader and not on membership. The call names mia, who
    // is already removed, so it also shows that a second removal succeeds.
    const Answer still =
        call(&VyrnWorkspaceService::workspaceMemberDel, leader, QJsonObject{{"groupId", "W1"}, {"username", "mia"}});
    EXPECT_TRUE(still.err.isEmpty()) << "the removed leader still manages: " << still.err.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The share's evidence as the scan service writes it: every file scanned by a private clamd.

namespace
{

using zulvas_test::ClamdDaemon;

// Puts the clamd suite on top of the workspace fixture, so the tests below have both the helpers
// above and a running daemon. The scan records come from the antivirus service here and not from
// scanRecord(), which checks that the share accepts evidence in the form the service really
// writes.
class WorkspaceShareScans : public zulvas_test::ClamdSuite<WorkspaceResourceTest>
{
  protected:
    // The settings go into the shared config. Services in scan() are built from it when they are
    // needed, so they pick up this daemon as long as the settings arrive before the scan.
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        config.antivirus = settings;
    }

    // EICAR is the harmless test string that antivirus engines report by agreement. Ordinary text
    // surrounds it, so the file looks like a document that carries an infection rather than the
    // bare test file.
    static QByteArray infected()
    {
        return QByteArray("quarterly figures\n") + ClamdDaemon::eicar() + QByteArray("\n");
    }
    // Gives the file these bytes (size and digest on its row) and has the scan service scan them under the key;
    // answers the status of the record it wrote.
    QString scan(qint64 taskPk, qint64 filePk, const QByteArray& bytes, const QString& storageKey)
    {
        // The digest on the row must belong to the bytes that are scanned, so both are made from
        // the same array, and the row is updated before the plan is frozen and the scan runs.
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        exec(QStringLiteral("UPDATE task_file SET size=?, sha256_server=? WHERE id=?"), {bytes.size(), sha, filePk});
        // The row id in the name keeps the files of one test apart. Checks in this helper use
        // EXPECT, since the ASSERT macros return without a value and do not compile in a function
        // that answers a string.
        const QString path = dir.path() + QStringLiteral("/plain-%1").arg(filePk);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Closing writes out what is still buffered; the scanner opens the file by its path and
        // would otherwise possibly see an incomplete one.
        f.close();
        // The file's processing plan is frozen as the upload freezes it; it names the virus step.
        QString err;
        // The plan is written in a transaction opened here and committed before the scan starts,
        // so the scan finds it stored and does not run inside an open transaction.
        EXPECT_TRUE(db().transaction());
        EXPECT_TRUE(VyrnSecurityPipelineService(config, db()).freezeFilePlan(taskPk, filePk, tenant, &err))
            << err.toStdString();
        EXPECT_TRUE(db().commit());
        VyrnAntivirusService antivirus(config, db());
        int status = 0;
        // The return value, error and status are not looked at, since an infected file is an
        // expected result here. What counts is the record left in the database, because that is
        // what the share reads later.
        antivirus.scanTaskFile(taskPk, filePk, path, storageKey, QString(), &err, &status);
        // The newest record for the file decides, should there be more than one.
        return orgExec(db(),
                       QStringLiteral("SELECT status FROM antivirus_scan_record WHERE file_pk=? "
                                      "ORDER BY id DESC LIMIT 1"),
                       {filePk})
            .toString();
    }
};

TEST_F(WorkspaceShareScans, OnlyFilesClamdFoundCleanAreShared)
{
    const QByteArray report("the report itself\n");
    const qint64 t = task(aliceId, {{"task_id", "T1"}, {"src_user", "alice"}, {"dst_user", "olga"}});
    // The empty scan argument keeps the helper from writing a record, so the file has no evidence
    // until clamd has looked at it.
    const qint64 clean = sharedFile(t, QStringLiteral("F000001"), true, QString());
    const qint64 bad = sharedFile(t, QStringLiteral("F000002"), true, QString());
    // These are fatal because the table below means nothing unless one file is really recorded as
    // clean and the other as infected.
    ASSERT_EQ(scan(t, clean, report, QStringLiteral("sk/F000001")), QStringLiteral("clean"));
    ASSERT_EQ(scan(t, bad, infected(), QStringLiteral("sk/F000002")), QStringLiteral("infected"));
    // Library files arrive through an upload task of their owner and are scanned under their storage key.
    const qint64 upload = task(ownerId, {{"task_id", "TL"}, {"dst_type", "library"}});
    libraryFile(QStringLiteral("L1"), ownerId, {}, QString());
    libraryFile(QStringLiteral("L2"), ownerId, {}, QString());
    // The task file carries the library file's id, and the storage key equals the one
    // libraryFile() puts on the row by default, "sk/" plus the file id. These link a scan made
    // through the upload task to the library file; with another key the evidence would not belong
    // to the stored content.
    ASSERT_EQ(scan(upload, taskFile(upload, {{"file_id", "L1"}}), report, QStringLiteral("sk/L1")),
              QStringLiteral("clean"));
    ASSERT_EQ(scan(upload, taskFile(upload, {{"file_id", "L2"}}), infected(), QStringLiteral("sk/L2")),
              QStringLiteral("infected"));

    // The infected file blocks the whole task, but the clean file of the same task can be shared
    // alone. Each infected case comes with a clean counterpart, so a share that refused everything
    // would fail here as well.
    const struct {
        const char* label;
        const char* body;
        const char* err;
        int references;  // added by the share
    } cases[] = {
        {"the task with its infected file", R"({"groupId":"W1","taskId":"T1"})", "virus_scan_blocked", 0},
        {"the infected file alone", R"({"groupId":"W1","taskId":"T1","fileId":"F000002"})", "virus_scan_blocked", 0},
        {"the clean file alone", R"({"groupId":"W1","taskId":"T1","fileId":"F000001"})", "", 1},
        {"an infected library file", R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L2"})",
         "virus_scan_blocked", 0},
        {"a clean library file", R"({"groupId":"W1","resourceType":"libraryFile","fileId":"L1"})", "", 1},
    };
    for (const auto& c : cases) {
        // Both counts are taken before the call because the cases share one database and the
        // successful ones leave their rows behind.
        const qint64 resources =
            count(QStringLiteral("project_workspace_resource"), QStringLiteral("workspace_id='W1'"));
        const qint64 references = activeReferences();
        const Answer a = share(owner, jsonObject(c.body));
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.label;
        // The refusals in this table all come from the virus check, so an error text implies 403
        // and an empty one 200.
        EXPECT_EQ(a.status, *c.err ? 403 : 200) << c.label;
        EXPECT_EQ(count(QStringLiteral("project_workspace_resource"), QStringLiteral("workspace_id='W1'")),
                  resources + (*c.err ? 0 : 1))
            << c.label;
        EXPECT_EQ(activeReferences(), references + c.references) << c.label;
    }
}

}  // namespace
