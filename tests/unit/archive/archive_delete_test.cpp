// Permanent deletion of an archived copy: the file, the record tombstone, the artifact, reference and inventory
// rows and the audit event of a deletion; the refusals that change nothing; leases that block and leases that do
// not; failures between and in the two stages and the repeat that finishes the job; two deletes of one record.
#include "archive_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{

// Builds archived copies in a temporary archive root and a test database, deletes them through the
// archive service, and compares the rows and the file afterwards. A copy comes with rows that a
// deletion must change and near neighbours that it must leave alone, so a condition that matches
// too much shows up. A delete runs in two stages with the file removal between them: the first
// moves the artifact to "deleting" and commits, the second writes the tombstone, the ledger rows
// and the audit event. The tests for broken deletes stop it at one of these points, then repeat
// the call and expect it to finish.
class ArchiveDeleteTest : public ArchiveTest
{
  protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the helpers below write to its
        // database. The scan row S1 is there for the inventory entries that archived() files under
        // that scan, and tenant C2 gives the refusal and lease tests a foreign owner.
        ArchiveTest::SetUp();
        bossId = addUser("boss", "admin");
        addUser("bob");
        insert("storage_inventory_scan", {{"scan_id", "S1"}, {"job_key", "k"}, {"state", "ready"}});
        otherTenant = insert("tenant_corp", {{"corp_id", "C2"}, {"name", "Other"}});
        task = addTask();
    }
    void TearDown() override
    {
        // The removal hook is static and belongs to the service class, not to one instance, so a
        // hook left in place would still act in the next test. An empty function brings the real
        // removal back.
        VyrnArchiveService::setFileRemovalForTesting({});
        ArchiveTest::TearDown();
    }

    // Keys of one copy, noted when it is made. The tests need the path from here because a
    // finished deletion sets archive_rel_path in the record to NULL and the file could no longer
    // be found through the row.
    struct Copy {
        QString archiveId;
        qint64 recordId = 0;
        qint64 artifactId = 0;
        qint64 objectId = 0;
        QString path;  // the archived file
    };
    // A "success" record of a fresh file with its archived copy (10 bytes), its "durable" archive artifact, its
    // active archive reference, a reference of another kind, and one current and one resolved inventory entry.
    Copy archived(const QVariantMap& recordFields = {})
    {
        Copy c;
        // A new file under the shared task gives each call its own file id and with it its own
        // archive id, so one test can hold several copies side by side.
        const qint64 file = addFile(task);
        const QString fileId = value("SELECT file_id FROM task_file WHERE id=?", {file}).toString();
        const QString taskId = value("SELECT task_id FROM task WHERE id=?", {task}).toString();
        c.archiveId = taskId + "-" + fileId;
        // The counter is shared with lease() and moves on with each call, so two copies get
        // different content objects: counter values 1 and 2 give 501 and 502. A lease or reference
        // on one copy then does not match the other.
        c.objectId = 500 + (++seq_);
        const QString rel = archiveRelativePath("node-a", tenantKey(tenantId), taskId, fileId);
        c.path = QDir(config_.archive.rootDir).filePath(rel);
        EXPECT_TRUE(ensureArchiveParentDir(c.path, nullptr));
        QFile out(c.path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        // These ten bytes are what releasedBytes reports after a successful removal, and they
        // agree with the physical_size of 10 in the artifact and the current inventory entry.
        out.write("0123456789");
        out.close();
        // The values are chosen so that their change can be seen: a retry flag of 1 and an old
        // error code must be cleared, and version 3 becomes 4 on the step to "deleting" and 5 on
        // the step to "deleted".
        c.artifactId = insert("content_artifact", {{"artifact_id", "CA-" + c.archiveId},
                                                   {"content_object_id", c.objectId},
                                                   {"corp_id", corpId},
                                                   {"tenant_id", tenantId},
                                                   {"artifact_type", "archive"},
                                                   {"external_path", c.path},
                                                   {"volume_role", "archive"},
                                                   {"physical_size", 10},
                                                   {"sole_retry_source", 1},
                                                   {"error_code", "old"},
                                                   {"state", "durable"},
                                                   {"version", 3}});
        QVariantMap fields{{"archive_id", c.archiveId}, {"archive_rel_path", rel},
                           {"archive_sha256", "ab12"},  {"archive_artifact_id", c.artifactId},
                           {"error_code", "old_error"}, {"error_message", "old message"}};
        // The caller's fields go in last, and inserting a key that exists replaces its value, so
        // they win over the defaults. A null QVariant for archive_artifact_id gives a record
        // without an artifact, although the artifact row itself was still inserted above.
        for (auto it = recordFields.constBegin(); it != recordFields.constEnd(); ++it)
            fields.insert(it.key(), it.value());
        // The record is added after the artifact because it stores the artifact's row id.
        c.recordId = addRecord(task, file, "success", fields);
        insert("content_reference", {{"reference_id", "R-" + c.archiveId},
                                     {"content_object_id", c.objectId},
                                     {"corp_id", corpId},
                                     {"tenant_id", tenantId},
                                     {"reference_type", "archive"},
                                     {"reference_key", c.archiveId}});
        // This reference has the same object and the same key as the one above and differs in
        // type. It must stay active, which shows that the deletion revokes by type as well and not
        // by key or object alone.
        insert("content_reference", {{"reference_id", "RT-" + c.archiveId},
                                     {"content_object_id", c.objectId},
                                     {"corp_id", corpId},
                                     {"tenant_id", tenantId},
                                     {"reference_type", "task"},
                                     {"reference_key", c.archiveId}});
        insert("storage_inventory_entry", {{"scan_id", "S1"},
                                           {"corp_id", corpId},
                                           {"tenant_id", tenantId},
                                           {"volume_role", "archive"},
                                           {"relative_locator", rel},
                                           {"locator_digest", "d"},
                                           {"artifact_id", c.artifactId},
                                           {"classification", "tracked"},
                                           {"physical_size", 10}});
        // An entry of the same artifact that was resolved earlier, with exists_now 0 and
        // resolved_at 77. A deletion that picked inventory rows by artifact alone would overwrite
        // the 77 and the size of 7.
        insert("storage_inventory_entry", {{"scan_id", "S1"},
                                           {"corp_id", corpId},
                                           {"tenant_id", tenantId},
                                           {"volume_role", "archive"},
                                           {"relative_locator", rel + ".old"},
                                           {"locator_digest", "d"},
                                           {"artifact_id", c.artifactId},
                                           {"classification", "tracked"},
                                           {"physical_size", 7},
                                           {"exists_now", 0},
                                           {"resolved_at", 77}});
        return c;
    }

    // Runs one delete and hands back whatever the service answers, success or refusal. Keys in
    // extra are added to the body and replace archiveId if they name it; without a caller given,
    // the tenant's administrator "boss" is used.
    QJsonObject remove(const Copy& c, QString* err, int* status, const QJsonObject& extra = {},
                       const AuthUser* who = nullptr)
    {
        QJsonObject body{{"archiveId", c.archiveId}};
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            body.insert(it.key(), it.value());
        const AuthUser admin = caller("boss", "admin");
        return archive().archiveRecordPermanentDelete(who ? *who : admin, body, err, status);
    }
    // For deletes that must succeed. The checks are EXPECT and not ASSERT because a fatal
    // assertion needs a function that returns void; after a failure the caller therefore goes on
    // with whatever object came back.
    QJsonObject removeOk(const Copy& c, const QJsonObject& extra = {})
    {
        QString err;
        int status = 0;
        const QJsonObject out = remove(c, &err, &status, extra);
        EXPECT_EQ(status, 200) << err.toStdString();
        EXPECT_EQ(err, QString());
        return out;
    }

    // Every row the deletion may touch, and whether the file is there.
    QString snapshot(const Copy& c)
    {
        // The tables are dumped whole, not just the rows of this copy, so a change to another
        // copy's rows or an extra audit event is noticed too. Leases are not part of it, and of
        // the file it records presence, not content.
        return dump("file_archive_record") + dump("content_artifact") + dump("content_reference") +
               dump("storage_inventory_entry") + dump("audit_event") +
               (QFileInfo::exists(c.path) ? QStringLiteral("file") : QStringLiteral("no file"));
    }
    QString dump(const QString& table)
    {
        QSqlQuery q(db_);
        // A table name cannot be bound as a parameter, so it is joined into the statement.
        // Ordering by id keeps two dumps of unchanged rows equal as text.
        EXPECT_TRUE(q.exec("SELECT * FROM " + table + " ORDER BY id"));
        QStringList rows;
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i)
                cells << q.value(i).toString();
            // NULL and empty text both become an empty cell here, so a test that cares about the
            // difference has to query the column itself.
            rows << cells.join('|');
        }
        // The table name shares a line with the first row, as in "content_artifact:1|CA-...".
        // Cutting out the first line of a dump therefore gives the row with the lowest id.
        return table + ":" + rows.join('\n') + "\n";
    }
    QString artifactState(const Copy& c)
    {
        // State and version are joined so that one comparison covers both: "durable/3" before a
        // delete, "deleting/4" after the first stage and "deleted/5" after the second.
        return value("SELECT state || '/' || version FROM content_artifact WHERE id=?", {c.artifactId}).toString();
    }
    QString recordStatus(const Copy& c)
    {
        return value("SELECT status FROM file_archive_record WHERE id=?", {c.recordId}).toString();
    }
    void lease(const Copy& c, const QVariantMap& fields)
    {
        // By default the lease names both the content object and the artifact of the copy and runs
        // for another 300 seconds. The heartbeat of 1 is long past, yet such a lease still blocks
        // in the refusal test, so it is the expiry that counts. The state is left to the table
        // unless the caller gives one.
        QVariantMap f{{"lease_id", QStringLiteral("L%1").arg(++seq_)},
                      {"content_object_id", c.objectId},
                      {"artifact_id", c.artifactId},
                      {"corp_id", corpId},
                      {"tenant_id", tenantId},
                      {"lease_type", "download"},
                      {"owner_type", "archive_stream"},
                      {"owner_key", c.archiveId},
                      {"heartbeat_at", 1},
                      {"expires_at", QDateTime::currentSecsSinceEpoch() + 300}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        insert("processing_lease", f);
    }

    // Row id of the administrator, which the tombstone's deleted_by and the audit event's
    // actorUserId must show.
    qint64 bossId = 0;
    qint64 otherTenant = 0;
    qint64 task = 0;
};

TEST_F(ArchiveDeleteTest, RemovesTheCopyAndLeavesATombstoneWithTheLedgerRetired)
{
    // The second copy is a bystander. It is made first so that its artifact has the lower id and
    // is the first row of the dump, which is compared before and after the delete.
    const Copy other = archived();
    const Copy c = archived();
    const QString otherBefore = dump("content_artifact").section('\n', 0, 0);
    // The service stamps the deletion with the clock in whole seconds. Reading the clock on both
    // sides gives a range that holds even when the second changes during the call.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The blanks around the reason must be gone in the record and in the audit event.
    const QJsonObject out = removeOk(c, {{"reason", "  retention over  "}});
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const qint64 at = out.value("deletedAt").toInteger();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    // The whole answer is compared as text, so an extra field or a number sent as a string fails.
    // QJsonObject keeps its keys sorted, which is why they stand in alphabetical order here.
    EXPECT_EQ(compactText(out), QStringLiteral(R"({"alreadyDeleted":false,"archiveId":"%1","deletedAt":%2,)"
                                               R"("releasedBytes":10,"status":"deleted"})")
                                    .arg(c.archiveId)
                                    .arg(at));
    EXPECT_FALSE(QFileInfo::exists(c.path));
    EXPECT_TRUE(QFileInfo::exists(other.path));

    const QVariantMap record = row("SELECT * FROM file_archive_record WHERE id=?", {c.recordId});
    EXPECT_EQ(record.value("status").toString(), "deleted");
    EXPECT_EQ(record.value("archive_root").toString(), "");
    // A NULL would also read as an empty string in the check above, so this one tells them apart:
    // the root is emptied while the relative path and the checksum become NULL.
    EXPECT_FALSE(record.value("archive_root").isNull());
    EXPECT_TRUE(record.value("archive_rel_path").isNull());
    EXPECT_TRUE(record.value("archive_sha256").isNull());
    EXPECT_TRUE(record.value("error_code").isNull());
    EXPECT_TRUE(record.value("error_message").isNull());
    // From here on the same second is expected in the record, the artifact, the reference and the
    // inventory entry. One time is used for the whole deletion, the one returned as deletedAt.
    EXPECT_EQ(record.value("deleted_at").toLongLong(), at);
    EXPECT_EQ(record.value("updated_at").toLongLong(), at);
    EXPECT_EQ(record.value("deleted_by").toLongLong(), bossId);
    EXPECT_EQ(record.value("delete_reason").toString(), "retention over");

    const QVariantMap artifact = row("SELECT * FROM content_artifact WHERE id=?", {c.artifactId});
    EXPECT_EQ(artifact.value("state").toString(), "deleted");
    EXPECT_EQ(artifact.value("physical_size").toLongLong(), 0);
    EXPECT_EQ(artifact.value("sole_retry_source").toInt(), 0);
    EXPECT_TRUE(artifact.value("error_code").isNull());
    EXPECT_EQ(artifact.value("deleted_at").toLongLong(), at);
    EXPECT_EQ(artifact.value("updated_at").toLongLong(), at);
    EXPECT_EQ(artifact.value("version").toInt(), 5) << "one step to deleting, one to deleted";
    EXPECT_EQ(dump("content_artifact").section('\n', 0, 0), otherBefore);

    // In SQL a NULL makes the whole joined text NULL, so this one comparison also proves that the
    // revocation time, the reason and the update time are filled in.
    EXPECT_EQ(value("SELECT active || '/' || revoked_at || '/' || revoke_reason || '/' || updated_at "
                    "FROM content_reference WHERE reference_id=?",
                    {"R-" + c.archiveId})
                  .toString(),
              QStringLiteral("0/%1/archive_permanently_deleted/%1").arg(at));
    // Two copies with two references each make four active rows, and the deletion revokes one of
    // them, which leaves three.
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE active=1").toInt(), 3)
        << "the other copy's reference and the task references stay";
    // The current entry goes to size 0, count 0 and exists_now 0 with the deletion time as
    // resolved_at and updated_at. The entry resolved before keeps its 7, its count of 1, its 77
    // and its old update time of 1000.
    EXPECT_EQ(value("SELECT group_concat(physical_size || '/' || file_count || '/' || exists_now || '/' || "
                    "resolved_at || '/' || updated_at, ',') FROM storage_inventory_entry WHERE artifact_id=?",
                    {c.artifactId})
                  .toString(),
              QStringLiteral("0/0/0/%1/%1,7/1/0/77/1000").arg(at));

    const QVariantMap audit = row("SELECT * FROM audit_event WHERE event_type='archive_permanently_deleted'");
    EXPECT_EQ(audit.value("severity").toString(), "warning");
    EXPECT_EQ(audit.value("status").toString(), "deleted");
    EXPECT_EQ(audit.value("corp_id").toString(), corpId);
    EXPECT_EQ(audit.value("tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(audit.value("node_id").toString(), "node-a");
    EXPECT_EQ(audit.value("src_address").toString(), "alice");
    EXPECT_EQ(audit.value("dst_address").toString(), "bob");
    EXPECT_EQ(audit.value("event_category").toString(), "transfer");
    const QJsonObject details = QJsonDocument::fromJson(audit.value("details_json").toByteArray()).object();
    // Comparing the complete key list also catches an additional key, which looking up single
    // values would not.
    EXPECT_EQ(details.keys(), (QStringList{"actorUserId", "archiveId", "deleteReason", "releasedBytes"}));
    EXPECT_EQ(details.value("archiveId").toString(), c.archiveId);
    EXPECT_TRUE(details.value("actorUserId").isDouble());
    EXPECT_EQ(details.value("actorUserId").toInteger(), bossId);
    EXPECT_EQ(details.value("releasedBytes").toInteger(), 10);
    EXPECT_EQ(details.value("deleteReason").toString(), "retention over");

    // Once more: answered from the tombstone, nothing changes.
    const QString state = snapshot(c);
    // The repeat gives no reason and still gets the first deletion's time. Since the snapshot
    // covers the audit table, its equality also shows that no second event was written.
    const QJsonObject again = removeOk(c);
    EXPECT_TRUE(again.value("alreadyDeleted").toBool());
    EXPECT_EQ(again.value("releasedBytes").toInteger(), 0);
    EXPECT_EQ(again.value("deletedAt").toInteger(), at);
    EXPECT_EQ(snapshot(c), state);
}

// Each case makes a fresh copy, changes the database into the state to be refused, and then
// expects the status, the code, an empty answer and an unchanged snapshot. The unchanged artifact
// shows that these checks come before the commit of the first stage.
TEST_F(ArchiveDeleteTest, RefusalsChangeNothing)
{
    const QString root = config_.archive.rootDir;
    // Lies beside the archive root, so "../outside.txt" from the root reaches it, as do the link
    // below and the absolute path. Its content is checked at the end because the snapshots look at
    // the copy's own file.
    QFile outside(dir_.path() + "/outside.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();
    ASSERT_TRUE(QDir().mkpath(root + "/node-a/adir"));
    // By its name the link lies within the root, but it resolves to a file outside. A check of the
    // path text alone would let it pass.
    ASSERT_EQ(::symlink(qPrintable(outside.fileName()), qPrintable(root + "/node-a/link.txt")), 0);

    // This caller has the role "admin" but tenant 0, so the refusal rests on the tenant and not on
    // the role.
    AuthUser platform = caller("boss", "admin");
    platform.tenantId = 0;
    const AuthUser user = caller("bob");
    // The role is compared with its case, so "Admin" gives no administrator rights.
    const AuthUser capitalised = caller("boss", "Admin");
    struct Case {
        const char* name;
        const AuthUser* who;  // null: the administrator
        QJsonObject body;     // replaces the archive id when it has one
        const char* sql;      // run before the call: %1 record id, %2 artifact id, %3 other tenant, %4 outside file
        int status;
        const char* code;
    };
    // In "the first name wins" an empty archiveId is present, so archive_id is not looked at and
    // the answer is 400, not 404. The two lease cases each cut one of the two links, so that
    // either the artifact or the content object alone has to block.
    const std::vector<Case> cases{
        {"ordinary user", &user, {}, nullptr, 403, "permission_denied"},
        {"role Admin", &capitalised, {}, nullptr, 403, "permission_denied"},
        {"platform account", &platform, {}, nullptr, 403, "permission_denied"},
        {"other corp", nullptr, {{"corpId", "C2"}}, nullptr, 403, "permission_denied"},
        {"no archive id", nullptr, {{"archiveId", "  "}}, nullptr, 400, "missing_archive_id"},
        {"the first name wins", nullptr, {{"archiveId", ""}, {"archive_id", "x"}}, nullptr, 400, "missing_archive_id"},
        {"unknown id", nullptr, {{"archiveId", "nope"}}, nullptr, 404, "archive_record_not_found"},
        {"other tenant",
         nullptr,
         {},
         "UPDATE file_archive_record SET tenant_id=%3, corp_id='C2' WHERE id=%1",
         404,
         "archive_record_not_found"},
        {"captured",
         nullptr,
         {},
         "UPDATE file_archive_record SET status='captured' WHERE id=%1",
         409,
         "archive_record_not_deletable"},
        {"queued",
         nullptr,
         {},
         "UPDATE file_archive_record SET status='queued' WHERE id=%1",
         409,
         "archive_record_not_deletable"},
        {"running",
         nullptr,
         {},
         "UPDATE file_archive_record SET status='running' WHERE id=%1",
         409,
         "archive_record_not_deletable"},
        {"failed",
         nullptr,
         {},
         "UPDATE file_archive_record SET status='failed' WHERE id=%1",
         409,
         "archive_record_not_deletable"},
        {"skipped",
         nullptr,
         {},
         "UPDATE file_archive_record SET status='skipped' WHERE id=%1",
         409,
         "archive_record_not_deletable"},
        {"dot-dot out of the root",
         nullptr,
         {},
         "UPDATE file_archive_record SET archive_rel_path='../outside.txt' "
         "WHERE id=%1",
         500,
         "archive_path_outside_root"},
        {"link out of the root",
         nullptr,
         {},
         "UPDATE file_archive_record SET archive_rel_path='node-a/link.txt' "
         "WHERE id=%1",
         500,
         "archive_path_outside_root"},
        {"a directory",
         nullptr,
         {},
         "UPDATE file_archive_record SET archive_rel_path='node-a/adir' WHERE id=%1",
         500,
         "archive_path_outside_root"},
        {"an absolute path",
         nullptr,
         {},
         "UPDATE file_archive_record SET archive_rel_path='%4' WHERE id=%1",
         500,
         "archive_path_outside_root"},
        {"lease on the artifact",
         nullptr,
         {},
         "UPDATE processing_lease SET state='active', content_object_id=1 "
         "WHERE lease_id='LA'",
         409,
         "archive_download_in_progress"},
        {"lease on the content object",
         nullptr,
         {},
         "UPDATE processing_lease SET state='active', artifact_id=NULL "
         "WHERE lease_id='LA'",
         409,
         "archive_download_in_progress"},
        {"artifact reclaimed already",
         nullptr,
         {},
         "UPDATE content_artifact SET state='deleted' WHERE id=%2",
         500,
         "archive_metadata_unavailable"},
        {"artifact failed",
         nullptr,
         {},
         "UPDATE content_artifact SET state='failed' WHERE id=%2",
         500,
         "archive_metadata_unavailable"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Copy c = archived();
        // The lease is released and does not block by itself. The two lease cases switch it to
        // active by its fixed id, and for the others it is just a row in the table.
        lease(c, {{"lease_id", "LA"}, {"state", "released"}});
        if (k.sql) {
            const QString sql = QString::fromLatin1(k.sql)
                                    .replace("%1", QString::number(c.recordId))
                                    .replace("%2", QString::number(c.artifactId))
                                    .replace("%3", QString::number(otherTenant))
                                    .replace("%4", outside.fileName());
            ASSERT_EQ(exec(sql), QString());
        }
        // Taken after the case's own statement, so that the prepared change is not mistaken for
        // one made by the delete.
        const QString before = snapshot(c);
        QJsonObject body = k.body;
        // The copy's id is filled in unless the case names one, so a blank or unknown id reaches
        // the service as it stands.
        if (!body.contains("archiveId"))
            body.insert("archiveId", c.archiveId);
        QString err;
        int status = 0;
        const QJsonObject out =
            archive().archiveRecordPermanentDelete(k.who ? *k.who : caller("boss", "admin"), body, &err, &status);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(err, QString::fromLatin1(k.code));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(snapshot(c), before);
        // The next case inserts a lease with the id LA again and its statement selects by that id,
        // so the old row has to go first.
        ASSERT_EQ(exec("DELETE FROM processing_lease"), QString());
    }
    QFile check(outside.fileName());
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("secret"));

    // Without an archive root the module is off before anything else is looked at.
    const Copy c = archived();
    // A copy of the configuration with an empty root goes into a service of its own. The caller
    // and the record would be accepted otherwise, so the refusal comes from the missing root.
    VyrnConfig off = config_;
    off.archive.rootDir.clear();
    QString err;
    int status = 0;
    EXPECT_TRUE(VyrnArchiveService(off, db_)
                    .archiveRecordPermanentDelete(caller("boss", "admin"), {{"archiveId", c.archiveId}}, &err, &status)
                    .isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, "module_config_missing");
    EXPECT_EQ(recordStatus(c), "success");
}

// Five leases stand at once, and a single one that blocked would turn the answer into 409. They
// cover an expiry in the past, the two ended states, the same object under another tenant, and
// another object and artifact under the same tenant.
TEST_F(ArchiveDeleteTest, LeasesThatNoLongerHoldOrBelongElsewhereDoNotBlock)
{
    const Copy c = archived();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    lease(c, {{"expires_at", now - 5}});
    lease(c, {{"state", "released"}});
    lease(c, {{"state", "expired"}});
    lease(c, {{"tenant_id", otherTenant}, {"corp_id", "C2"}});
    lease(c, {{"content_object_id", c.objectId + 1000}, {"artifact_id", c.artifactId + 1000}});
    EXPECT_EQ(removeOk(c).value("releasedBytes").toInteger(), 10);
    EXPECT_EQ(recordStatus(c), "deleted");
}

TEST_F(ArchiveDeleteTest, TheReasonIsCutAndDefaulted)
{
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    struct Case {
        const char* name;
        QJsonObject body;
        QString stored;
    };
    // The limit is 512 UTF-16 units. With 511 letters the pair takes units 512 and 513, and a
    // plain cut would keep half of it, so the whole pair is dropped and 511 remain. With 510
    // letters the pair ends exactly at 512 and stays. A number is stored as its text, while an
    // array counts as no reason.
    const std::vector<Case> cases{
        {"absent", {}, "enterprise_admin_permanent_delete"},
        {"blank", {{"reason", "   "}}, "enterprise_admin_permanent_delete"},
        {"not text", {{"reason", QJsonArray{1}}}, "enterprise_admin_permanent_delete"},
        {"a number", {{"reason", 42}}, "42"},
        {"600 characters", {{"reason", QString(600, QLatin1Char('r'))}}, QString(512, QLatin1Char('r'))},
        {"512 exactly", {{"reason", QString(512, QLatin1Char('e'))}}, QString(512, QLatin1Char('e'))},
        {"a pair across the cut",
         {{"reason", QString(511, QLatin1Char('p')) + pair + "tail"}},
         QString(511, QLatin1Char('p'))},
        {"a pair before the cut",
         {{"reason", QString(510, QLatin1Char('q')) + pair + "tail"}},
         QString(510, QLatin1Char('q')) + pair},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a new copy, since a record that is deleted already answers from its
        // tombstone and keeps its first reason.
        const Copy c = archived();
        removeOk(c, k.body);
        EXPECT_EQ(value("SELECT delete_reason FROM file_archive_record WHERE id=?", {c.recordId}).toString(), k.stored);
    }
}

TEST_F(ArchiveDeleteTest, RecordsWithoutAnArtifactOrWithoutTheFile)
{
    const Copy vanished = archived();
    // A file that is gone already does not stop the deletion. The bytes released are 0 although
    // the artifact says 10, because they count what this call removed and not what the ledger
    // held.
    ASSERT_TRUE(QFile::remove(vanished.path));
    QJsonObject out = removeOk(vanished);
    EXPECT_EQ(out.value("releasedBytes").toInteger(), 0);
    EXPECT_FALSE(out.value("alreadyDeleted").toBool());
    EXPECT_EQ(artifactState(vanished), "deleted/5");
    // The query needs no condition because one deletion has been made so far in this test.
    EXPECT_EQ(value("SELECT json_extract(details_json, '$.releasedBytes') FROM audit_event").toInt(), 0);

    // No artifact: the ledger and the inventory are not touched, the file still goes.
    const Copy bare = archived({{"archive_artifact_id", QVariant()}});
    // Taken after the copy's rows are inserted. Its artifact row and its active archive reference
    // exist, but the record does not point to the artifact, and so the deletion must leave them
    // and the inventory as they are.
    const QString ledger = dump("content_artifact") + dump("content_reference") + dump("storage_inventory_entry");
    out = removeOk(bare);
    EXPECT_EQ(out.value("releasedBytes").toInteger(), 10);
    EXPECT_FALSE(QFileInfo::exists(bare.path));
    EXPECT_EQ(recordStatus(bare), "deleted");
    EXPECT_EQ(dump("content_artifact") + dump("content_reference") + dump("storage_inventory_entry"), ledger);

    // No relative path: nothing to remove.
    const Copy pathless = archived({{"archive_rel_path", QVariant()}});
    // Without a relative path the service does not know the file, so it stays on disk and 0 bytes
    // are released. The artifact is still retired, because that goes by the record's artifact id.
    EXPECT_EQ(removeOk(pathless).value("releasedBytes").toInteger(), 0);
    EXPECT_TRUE(QFileInfo::exists(pathless.path));
    EXPECT_EQ(artifactState(pathless), "deleted/5");
}

TEST_F(ArchiveDeleteTest, ARemovalThatFailsLeavesDeletingAndTheRepeatFinishes)
{
    const Copy c = archived();
    // The hook reports failure and leaves the file in place, which stops the delete between its
    // two stages.
    VyrnArchiveService::setFileRemovalForTesting([](const QString&) { return false; });
    QString err;
    int status = 0;
    EXPECT_TRUE(remove(c, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, "archive_file_delete_failed");
    EXPECT_EQ(artifactState(c), "deleting/4") << "the prepare stage is committed before the removal";
    EXPECT_EQ(recordStatus(c), "success");
    EXPECT_TRUE(QFileInfo::exists(c.path));
    // Both references of the copy are still active, since they are revoked in the second stage,
    // which was not reached.
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE active=1").toInt(), 2);

    VyrnArchiveService::setFileRemovalForTesting({});
    // The record still has the status "success" and its path, so the repeat goes through the
    // normal way and accepts an artifact that is in "deleting" already.
    const QJsonObject out = removeOk(c);
    EXPECT_EQ(out.value("releasedBytes").toInteger(), 10) << "this time the file was removed";
    EXPECT_EQ(artifactState(c), "deleted/5") << "deleting is not moved again";
    EXPECT_FALSE(QFileInfo::exists(c.path));
}

TEST_F(ArchiveDeleteTest, AReadOnlyDirectoryFailsTheRemoval)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "directory permissions do not bind the super-user";
    const Copy c = archived();
    const QString dir = QFileInfo(c.path).absolutePath();
    // Removing a file needs write permission on its directory, not on the file. Mode 0555 makes
    // the real removal fail without a hook.
    ASSERT_EQ(::chmod(qPrintable(dir), 0555), 0);
    QString err;
    int status = 0;
    remove(c, &err, &status);
    ::chmod(qPrintable(dir), 0755);
    // The directory is writable again before these checks, so the repeat at the end can remove the
    // file and the temporary directory can be cleaned up.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, "archive_file_delete_failed");
    EXPECT_EQ(artifactState(c), "deleting/4");
    EXPECT_EQ(recordStatus(c), "success");
    EXPECT_EQ(removeOk(c).value("releasedBytes").toInteger(), 10);
}

TEST_F(ArchiveDeleteTest, AFailedFinishRollsBackAfterTheFileIsGoneAndTheRepeatFinishes)
{
    const Copy c = archived();
    // The audit event is written in the second stage, so its failure comes when the file is
    // already removed.
    failInserts("audit_event", "audit refused");
    const QString ledger = dump("content_reference") + dump("storage_inventory_entry");
    QString err;
    int status = 0;
    EXPECT_TRUE(remove(c, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith("archive_audit_insert_failed:")) << err.toStdString();
    EXPECT_TRUE(err.contains("audit refused")) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(c.path));
    EXPECT_EQ(recordStatus(c), "success");
    // The rollback covers the second stage alone: the record, references and inventory are as
    // before, while the artifact keeps the committed "deleting". The file cannot be brought back,
    // and this state is what lets a repeat finish.
    EXPECT_EQ(artifactState(c), "deleting/4");
    EXPECT_EQ(dump("content_reference") + dump("storage_inventory_entry"), ledger);

    ASSERT_EQ(exec("DROP TRIGGER fail_insert_audit_event"), QString());
    const QJsonObject out = removeOk(c);
    // To the caller this is a real deletion, because the record was not yet a tombstone. It
    // releases 0 bytes, as the failed call before it had removed the file.
    EXPECT_FALSE(out.value("alreadyDeleted").toBool());
    EXPECT_EQ(out.value("releasedBytes").toInteger(), 0);
    EXPECT_EQ(recordStatus(c), "deleted");
    EXPECT_EQ(artifactState(c), "deleted/5");
    EXPECT_EQ(value("SELECT active FROM content_reference WHERE reference_id=?", {"R-" + c.archiveId}).toInt(), 0);

    // A lock update that fails stops the delete before anything changed.
    const Copy next = archived();
    // The delete updates the record as a lock before it moves the artifact, so refusing updates on
    // that table stops it at its first step. The artifact stays at "durable/3" and the file is
    // kept.
    failUpdates("file_archive_record", "tombstone refused");
    EXPECT_TRUE(remove(next, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith("archive_delete_lock_failed:")) << err.toStdString();
    EXPECT_EQ(artifactState(next), "durable/3");
    EXPECT_TRUE(QFileInfo::exists(next.path));
}

TEST_F(ArchiveDeleteTest, OfTwoDeletesOfOneRecordTheLaterIsRefused)
{
    const Copy c = archived();
    // While the first delete is between its stages a second one, on a connection of its own, runs to the end.
    QString innerErr;
    int innerStatus = 0;
    QJsonObject inner;
    bool entered = false;
    VyrnArchiveService::setFileRemovalForTesting([&](const QString& path) {
        // The second delete goes through this same static hook. The flag makes that inner call
        // remove the file for real; without it the hook would start one delete after another
        // without end.
        if (entered)
            return QFile::remove(path);
        entered = true;
        // A separate connection gives the second delete its own transactions. It can write at this
        // point because the first delete has committed its first stage and holds no lock.
        VyrnDb second(config_);
        QString openErr;
        EXPECT_TRUE(second.open(&openErr)) << openErr.toStdString();
        inner = VyrnArchiveService(config_, second.database())
                    .archiveRecordPermanentDelete(caller("boss", "admin"), {{"archiveId", c.archiveId}}, &innerErr,
                                                  &innerStatus);
        return QFile::remove(path);  // fails: the second delete removed it already
    });
    QString err;
    int status = 0;
    EXPECT_TRUE(remove(c, &err, &status).isEmpty());
    EXPECT_EQ(innerStatus, 200) << innerErr.toStdString();
    EXPECT_EQ(inner.value("releasedBytes").toInteger(), 10);
    // The first delete's removal returned false, yet the code is not archive_file_delete_failed:
    // the file is gone, so it goes on to its second stage and finds there that the record is no
    // longer in a state it may delete.
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, "archive_record_not_deletable");
    EXPECT_EQ(recordStatus(c), "deleted");
    EXPECT_EQ(artifactState(c), "deleted/5") << "the later finish stage was rolled back";
    // The one event belongs to the second delete, which also reported the 10 bytes. The refused
    // one leaves no event.
    EXPECT_EQ(value("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_permanently_deleted'").toInt(), 1);
}

}  // namespace
