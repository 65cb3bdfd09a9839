// Step 71 to 72: the content ledger built from a version-71 database (objects, artifacts, links, leases), the
// storage policies and retention times, the content references and visibility rows, the expiry of what had
// already run out, the stage codes and the all-or-nothing rollback.
#include "step_fixture.h"

namespace {

// Seconds in a day. The timestamps built from it are in epoch seconds, the unit of
// currentSecsSinceEpoch().
constexpr qint64 kDay = 86400;

} // namespace

// Starts each test on a database at version 71, where task() and file() add rows before the step
// runs. objectOf() and artifacts() then read the ledger through the open connection and flatten
// rows to text, so that one string comparison covers many columns.
class LedgerStepTest : public StepFrom68Test {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, since runTo() works on its database. Stopping
        // at 71 leaves the step to 72 for the test itself, after its rows are in.
        StepFrom68Test::SetUp();
        runTo(71);
    }
    // Adds a task between node-a and itself, created by user 1 for bob. The tenant goes into the
    // statement as bare text, so "NULL" gives a task with neither tenant nor corp. The extra
    // columns and values must both start with a comma and match in number and order.
    void task(int id, const char* tenant, const char* status, const char* approval = nullptr,
              const QString& extraColumns = QString(), const QString& extraValues = QString())
    {
        const QString t = QString::fromLatin1(tenant);
        // The marker %2 stands twice and is filled both times by one arg() call, so id 10 gets the
        // task id 't10', which later shows up in artifact paths. The last arg() call fills %3 to
        // %6 in a single pass, and text inside one value is not taken for a marker.
        sql(QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                           "creator_user_id, dst_user, stage, status, approval_status, created_at, updated_at%1) "
                           "VALUES(%2, 't%2', 'node-a', 'node-a', 'node-a', (SELECT corp_id FROM tenant_corp WHERE id = %3), "
                           "%3, 1, 'bob', 'F', '%4', %5, 1000, 2000%6)")
                .arg(extraColumns)
                .arg(id)
                .arg(t, QString::fromLatin1(status),
                     approval ? QStringLiteral("'%1'").arg(QString::fromLatin1(approval)) : QStringLiteral("NULL"),
                     extraValues));
    }
    // Adds one file row to a task. A null hash is stored as SQL NULL, and the defaults describe a
    // finished single-chunk file created at 1000 and updated at 2000. Tests about uploads pass
    // their own chunk counts and times.
    void file(int id, int taskPk, const char* fileId, qint64 size, const char* status, const char* server,
              const char* client, int chunkSize = 1048576, int chunks = 1, int finished = 1, qint64 created = 1000,
              qint64 updated = 2000)
    {
        // Brings its own quotes, so the markers for the two hashes stand unquoted in the
        // statement. With quotes there, a missing hash would become the text 'NULL'.
        auto text = [](const char* v) {
            return v ? QStringLiteral("'%1'").arg(QString::fromLatin1(v)) : QStringLiteral("NULL");
        };
        // QString reads %10, %11 and %12 as two-digit markers, not as %1 followed by a digit. The
        // arg() calls must stay in marker order, because each fills the lowest number still left.
        sql(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_server, sha256_client, "
                           "chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                           "VALUES(%1, %2, '%3', 'n', %4, %5, %6, %7, %8, %9, X'00', 'F', '%10', %11, %12)")
                .arg(id)
                .arg(taskPk)
                .arg(QString::fromLatin1(fileId))
                .arg(size)
                .arg(text(server), text(client))
                .arg(chunkSize)
                .arg(chunks)
                .arg(finished)
                .arg(QString::fromLatin1(status))
                .arg(created)
                .arg(updated));
    }
    // Gives the object id linked to a row, or "-" if the row has no link, the link leads nowhere
    // or the row is missing. IFNULL stands around the whole subselect because a subselect without
    // a row yields NULL, so one value comes back in all these cases.
    QString objectOf(const char* table, int id)
    {
        return in->scalar(QStringLiteral("SELECT IFNULL((SELECT o.object_id FROM content_object o JOIN %1 x "
                                         "ON x.content_object_id = o.id WHERE x.id = %2), '-')")
                              .arg(QString::fromLatin1(table))
                              .arg(id))
            .toString();
    }
    // Returns one line per artifact: id, path, size, hash, manifest state, state, sole retry
    // source, version and commit time. The two path columns are joined, so whichever is filled is
    // shown. A NULL in a column without IFNULL would turn the whole line into NULL. Sorting is by
    // id as text, which sets the order of the expected lists.
    QStringList artifacts(const QString& where)
    {
        return rows(QStringLiteral("SELECT artifact_id || '|' || relative_path || external_path || '|' || "
                                   "physical_size || '|' || IFNULL(sha256, '-') || '|' || manifest_state || '|' || "
                                   "state || '|' || sole_retry_source || '|' || version || '|' || "
                                   "IFNULL(committed_at, '-') FROM content_artifact WHERE %1 ORDER BY artifact_id")
                        .arg(where));
    }
};

// Files 10 and 11 agree in tenant, file id, size and hash but belong to different tasks. The first
// one gives the object its name and keeps the durable final, and the second links to the same
// object.
TEST_F(LedgerStepTest, FinishedCopiesOfOneContentShareOneObjectAndOneGoodArtifact)
{
    task(10, "1", "F");
    task(11, "1", "F");
    task(12, "NULL", "F");
    file(10, 10, "dup", 7, "F", "aa", nullptr);
    file(11, 11, "dup", 7, "F", nullptr, "aa");  // no server hash: the client's counts
    file(12, 12, "alone", 7, "F", "aa", nullptr);  // a task without tenant stays outside the ledger
    file(13, 10, "enc", 9, "F", "bb", nullptr);
    // The blank cipher path counts as no path, so the expected artifact lies at the default place
    // under cipher/. The update time 3100, not the creation time 3000, becomes its commit time.
    sql(QStringLiteral("INSERT INTO task_file_crypto(file_pk, cipher_rel_path, cipher_sha256, created_at, updated_at) "
                       "VALUES(13, '  ', 'cc', 3000, 3100)"));
    // An empty string means that the step succeeded; otherwise it holds the error text. Tests that
    // compare with isStepTime() run the step through timedStep().
    ASSERT_EQ(timedStep(), QString());

    EXPECT_EQ(objectOf("task_file", 10), QStringLiteral("legacy-task-file:10"));
    EXPECT_EQ(objectOf("task_file", 11), QStringLiteral("legacy-task-file:10"));
    EXPECT_EQ(objectOf("task_file", 12), QStringLiteral("-"));
    // Linking file 11 to the object of file 10 is not enough: an object of its own left beside it
    // would be a duplicate without a user.
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM content_object WHERE object_id = 'legacy-task-file:11'")),
              0);
    // The lineage key is made of tenant and file id, here 1 and dup. The encrypted file gets an
    // object but no such key.
    EXPECT_EQ(rows(QStringLiteral("SELECT object_id || '|' || IFNULL(lineage_key, '-') || '|' || sha256 FROM "
                                  "content_object WHERE object_id IN ('legacy-task-file:10', 'legacy-task-file:13') "
                                  "ORDER BY id")),
              (QStringList{"legacy-task-file:10|legacy-file-id:1:dup|aa", "legacy-task-file:13|-|bb"}));
    // The later identical final becomes reclaimable; the encrypted file has a cipher at its default place and no
    // final copy.
    const qint64 committedDup = in->count(QStringLiteral(
        "SELECT committed_at FROM content_artifact WHERE artifact_id = 'legacy-final:11'"));
    // The bound on file_pk leaves out the files of the fixture. The second final has version 2
    // where the first has 1, which shows that it was changed once more when it became reclaimable.
    EXPECT_EQ(artifacts(QStringLiteral("artifact_type IN ('final', 'cipher') AND file_pk >= 10")),
              (QStringList{"legacy-cipher:13|task/node-a/tenant-1/t10/enc/cipher/final.yvok|9|cc|verified|durable|0|1|3100",
                           "legacy-final:10|task/node-a/tenant-1/t10/dup/final|7|aa|verified|durable|0|1|2000",
                           QStringLiteral("legacy-final:11|task/node-a/tenant-1/t11/dup/final|7|aa|verified|"
                                          "reclaimable|0|2|%1")
                               .arg(committedDup)}));
    // Pins the value that was read back above: the copy keeps the file's update time 2000 as
    // commit time even though its state was changed by the step.
    EXPECT_EQ(committedDup, 2000);
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk = 12")), 0);
    // SQL compares the two ids itself and gives 1 on a match. A missing link or a missing artifact
    // would make the comparison NULL, not 1.
    EXPECT_EQ(in->count(QStringLiteral("SELECT cipher_artifact_id = (SELECT id FROM content_artifact WHERE "
                                       "artifact_id = 'legacy-cipher:13') FROM task_file_crypto WHERE file_pk = 13")),
              1);
}

// Covers the sources of artifacts other than plain finals, and the links written back to the rows
// they came from. Record 5 has only a capture and record 6 only an archive, so the two can't be
// mixed up.
TEST_F(LedgerStepTest, ChunkCipherArchiveAttachmentAndLibraryArtifacts)
{
    // The fixture's upload: 450 bytes in chunks of 100, 2 of 5 received, task still waiting.
    sql(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                       "file_id, file_name, file_size, src_node, archive_root, archive_rel_path, archive_sha256, "
                       "capture_rel_path, capture_sha256, captured_at, status, created_at, updated_at, archived_at) "
                       "VALUES(5, 'a5', 'corp-a', 1, 1, 1, 'task-finished', 'file-finished', 'r', 11, 'node-a', "
                       "'/arch/', NULL, NULL, '/cap/x', NULL, 50, 'failed', 40, 60, NULL),"
                       "(6, 'a6', 'corp-a', 1, 1, 1, 'task-finished', 'file-finished2', 'r', 11, 'node-a', "
                       "'/arch', 'out/y', 'dd', NULL, NULL, NULL, 'success', 40, 60, 70)"));
    // The version-71 table has no such column, or this statement would fail. Adding it beforehand
    // lets the attachment carry a hash that the step can take over.
    sql(QStringLiteral("ALTER TABLE approval_material ADD COLUMN sha256 TEXT"));
    // Material 3 has a size but no content, so its artifact is expected as deleted. Material 4 is
    // a note and must get no object at all.
    sql(QStringLiteral("INSERT INTO approval_material(id, corp_id, tenant_id, material_id, approval_type, target_type, "
                       "target_id, material_kind, size, content_b64, sha256, created_by, created_at, updated_at) VALUES"
                       "(3, 'corp-a', 1, 'm3', 't', 't', 'x', 'attachment', 12, NULL, 's3', 1, 80, 90),"
                       "(4, 'corp-a', 1, 'm4', 't', 't', 'x', 'note', 12, NULL, NULL, 1, 80, 90)"));
    // File id and storage key both point at the final copy of the fixture's finished task file,
    // which is why this row is expected to share that file's object.
    sql(QStringLiteral("INSERT INTO file_library(id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                       "size, storage_key, status, created_at, updated_at) VALUES(2, 'corp-a', 1, 'file-finished', 1, "
                       "'alice', 'saved', 11, 'task/node-a/tenant-1/task-finished/file-finished/final', 'ready', 5, 6)"));
    // The leading slashes must go: the expected path is prep/p1. The creation time 20 becomes the
    // commit time of the artifact.
    sql(QStringLiteral("INSERT INTO prepared_file_artifact(artifact_id, tenant_id, corp_id, file_pk, content_version, "
                       "claim_token, relative_path, sha256, size, status, created_at, updated_at, last_accessed_at) "
                       "VALUES('p1', 1, 'corp-a', 1, 'v', 'c', '//prep/p1', 'ee', 11, 'ready', 20, 21, 22)"));
    ASSERT_EQ(timedStep(), QString());

    // The size counts the bytes received, 2 chunks of 100 = 200, not the 450 of the whole file. An
    // upload still running has no hash and no commit time yet.
    EXPECT_EQ(artifacts(QStringLiteral("file_pk = 2")),
              QStringList{"legacy-chunk:2|task/node-a/tenant-1/task-uploading/file-uploading/chunk|200|-|building|"
                          "staging|0|1|-"});
    // Root and relative path are joined with a single slash, whether both have one ('/arch/' and
    // '/cap/x') or neither has ('/arch' and 'out/y'). The capture of the failed archive is marked
    // as sole retry source. Without a hash the manifest is unknown, with one it is verified. The
    // saved library file 2 adds no line of its own.
    EXPECT_EQ(artifacts(QStringLiteral("artifact_type IN ('archive', 'capture', 'prepared', 'cipher', 'final')")),
              (QStringList{"archive:6|/arch/out/y|11|dd|verified|verified|0|1|70",
                           "capture:5|/arch/cap/x|11|-|unknown|durable|1|1|50",
                           "legacy-cipher:1|task/node-a/tenant-1/task-finished/file-finished/cipher/final.yvok|11|-|"
                           "unknown|unknown|0|1|1700000500",
                           "legacy-library-file:1|library/corp-a/lib-1|5|-|unknown|unknown|0|1|1700000800",
                           "prepared:p1|prep/p1|11|ee|verified|reclaimable|0|1|20"}));
    // The ids are looked up because they are given out by the step. Each record must point at its
    // own artifact and leave the other link empty.
    EXPECT_EQ(rows(QStringLiteral("SELECT IFNULL(capture_artifact_id, '-') || ':' || IFNULL(archive_artifact_id, '-') "
                                  "FROM file_archive_record ORDER BY id")),
              (QStringList{QStringLiteral("%1:-").arg(in->count(QStringLiteral(
                               "SELECT id FROM content_artifact WHERE artifact_id = 'capture:5'"))),
                           QStringLiteral("-:%1").arg(in->count(QStringLiteral(
                               "SELECT id FROM content_artifact WHERE artifact_id = 'archive:6'")))}));
    // A library file saved from a task shares its content; one uploaded directly has its own.
    EXPECT_EQ(objectOf("file_library", 2), QStringLiteral("legacy-task-file:1"));
    // Objects are named after the kind of row they came from, so library row 1 and task file 1
    // don't collide although both have the id 1.
    EXPECT_EQ(objectOf("file_library", 1), QStringLiteral("legacy-library-file:1"));
    // Attachments: object and a container artifact, deleted when the bytes are gone; notes stay outside.
    EXPECT_EQ(objectOf("approval_material", 3), QStringLiteral("approval-material:3"));
    EXPECT_EQ(objectOf("approval_material", 4), QStringLiteral("-"));
    // The path names table and row, since the bytes of an attachment lie in the database itself.
    // No task file belongs to it, hence the "-" for file_pk.
    EXPECT_EQ(rows(QStringLiteral("SELECT external_path || '|' || volume_role || '|' || physical_accounting || '|' || "
                                  "state || '|' || IFNULL(file_pk, '-') FROM content_artifact "
                                  "WHERE artifact_type = 'approval_attachment'")),
              QStringList{"sqlite:approval_material:3|database|container|deleted|-"});
    // The size of 12 is kept as the original size although the content is gone.
    EXPECT_EQ(in->count(QStringLiteral("SELECT original_size FROM approval_material WHERE id = 3")), 12);
    // Object and artifact took the linked material's size and hash at the step time.
    EXPECT_EQ(rows(QStringLiteral("SELECT o.logical_size || '|' || o.sha256 || '|' || a.sha256 FROM content_object o "
                                  "JOIN content_artifact a ON a.content_object_id = o.id "
                                  "WHERE o.object_id = 'approval-material:3'")),
              QStringList{"12|s3|s3"});
    // The smaller of the two update times is compared, so neither row may still carry the
    // material's own time of 90.
    EXPECT_TRUE(isStepTime(in->count(QStringLiteral(
        "SELECT MIN(o.updated_at, a.updated_at) FROM content_object o JOIN content_artifact a "
        "ON a.content_object_id = o.id WHERE o.object_id = 'approval-material:3'"))));
    // The ready prepared download over a reclaimable artifact is protected for a day.
    const QStringList lease = rows(QStringLiteral(
        "SELECT l.lease_id || '|' || l.lease_type || '|' || l.owner_type || '|' || l.state || '|' || "
        "(l.expires_at - l.created_at) || '|' || l.created_at FROM processing_lease l"));
    // Stops here if there is no lease, because lease[0] is read below. More than one would mean
    // that other artifacts were leased too.
    ASSERT_EQ(lease.size(), 1);
    const qint64 preparedId =
        in->count(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id = 'prepared:p1'"));
    // The lease id is the prefix followed by the numeric artifact id. The fifth field is the
    // lifetime, expiry minus creation, which must be exactly 86400 seconds.
    EXPECT_TRUE(lease[0].startsWith(QStringLiteral("CLMIG%1|download|schema72_migration|active|86400|").arg(preparedId)))
        << lease[0].toStdString();
    // Counting from 0, field 5 is the creation time. It depends on when the test runs, so it is
    // checked apart from the fixed text.
    EXPECT_TRUE(isStepTime(lease[0].section(QLatin1Char('|'), 5).toLongLong()));
    EXPECT_EQ(in->count(QStringLiteral("SELECT content_artifact_id FROM prepared_file_artifact")), preparedId);
}

// The expected quotas are whole GiB with 1 GiB as the smallest, and they leave room above the
// bytes in use. Tenant 3 uses 1073741824 bytes and gets 2147483648.
TEST_F(LedgerStepTest, StoragePoliciesFromTheBytesInUse)
{
    // These three tenants come on top of tenants 1 and 2 of the fixture, whose policies in the
    // result show the values for little use.
    sql(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, status, created_at, updated_at) VALUES"
                       "(3, 'corp-c', 0, 1, 1), (4, 'corp-d', 0, 1, 1), (5, 'corp-e', 0, 1, 1)"));
    // corp-c: exactly 1 GiB of attachment bytes; corp-d: five sixths of 1 GiB plus one byte; corp-e: a policy of
    // its own that is kept.
    sql(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, target_type, "
                       "target_id, material_kind, size, content_b64, created_by, created_at, updated_at) VALUES"
                       "('corp-c', 3, 'c1', 't', 't', 'x', 'attachment', 1073741824, 'QQ==', 1, 1, 1),"
                       "('corp-c', 3, 'c2', 't', 't', 'x', 'attachment', 99, NULL, 1, 1, 1),"
                       "('corp-d', 4, 'd1', 't', 't', 'x', 'attachment', 894784854, 'QQ==', 1, 1, 1)"));
    // The table is created before the step, so the schema file finds it in place. The step has to
    // fill in the missing tenants and leave the row inserted below alone.
    sql(QStringLiteral("CREATE TABLE tenant_storage_policy (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL UNIQUE, quota_bytes INTEGER NOT NULL, incomplete_upload_days INTEGER "
                       "NOT NULL, pending_approval_file_days INTEGER NOT NULL, completed_file_days INTEGER NOT NULL, "
                       "cross_node_capacity_wait_days INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at "
                       "INTEGER NOT NULL)"));
    // The values differ from the defaults 1, 7, 7 and 7 in every column, so a row that was
    // overwritten would show.
    sql(QStringLiteral("INSERT INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, incomplete_upload_days, "
                       "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, created_at, "
                       "updated_at) VALUES('corp-e', 5, 5, 3, 20, 9, 11, 1, 1)"));
    // Belongs to the tenant with its own policy. With a tenant on default values, copied settings
    // could not be told from defaults.
    task(20, "5", "W");
    ASSERT_EQ(timedStep(), QString());
    EXPECT_EQ(rows(QStringLiteral("SELECT tenant_id || ':' || quota_bytes || ':' || incomplete_upload_days || ':' || "
                                  "pending_approval_file_days || ':' || completed_file_days || ':' || "
                                  "cross_node_capacity_wait_days FROM tenant_storage_policy ORDER BY tenant_id")),
              (QStringList{"1:1073741824:1:7:7:7", "2:1073741824:1:7:7:7", "3:2147483648:1:7:7:7",
                           "4:2147483648:1:7:7:7", "5:5:3:20:9:11"}));
    // Tasks take their tenant's settings; a task of a tenant without a policy row takes the defaults.
    EXPECT_EQ(rows(QStringLiteral("SELECT incomplete_upload_days || ':' || pending_approval_file_days || ':' || "
                                  "completed_file_days || ':' || cross_node_capacity_wait_days FROM task WHERE id = 20")),
              QStringList{"3:20:9:11"});
    EXPECT_TRUE(isStepTime(in->count(QStringLiteral("SELECT retention_snapshot_at FROM task WHERE id = 20"))));
}

// The lower side of the limit. Five sixths of 1073741824 is 894784853.33, so 894784853 bytes still
// fit the 1 GiB quota, while the 894784854 of the test before need 2 GiB.
TEST_F(LedgerStepTest, QuotaStepLiesJustAboveFiveSixthsOfAGibibyte)
{
    sql(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, status, created_at, updated_at) VALUES"
                       "(3, 'corp-c', 0, 1, 1)"));
    sql(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, target_type, "
                       "target_id, material_kind, size, content_b64, created_by, created_at, updated_at) VALUES"
                       "('corp-c', 3, 'c1', 't', 't', 'x', 'attachment', 894784853, 'QQ==', 1, 1, 1)"));
    // No time is compared in this test, so the plain step() is enough.
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(in->count(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id = 3")),
              1073741824);
}

// The files cover an expiry that is set, one that is kept and two kinds of cancellation, with a
// neighbour for the idle upload that must stay. Tenant 1 has the default periods: 1 day for
// incomplete uploads and 7 days for the others.
TEST_F(LedgerStepTest, RetentionTimesAndWhatHadAlreadyRunOut)
{
    // Read before the step, so the step runs at this time or slightly later. The ages below are
    // hours or days away from the limits, so that a slow run doesn't change the outcome.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A finished approved file without expiry, and one with its own.
    task(30, "1", "F", "approved");
    file(30, 30, "done", 5, "F", "aa", nullptr);
    file(31, 30, "kept", 5, "F", "ab", nullptr);
    // The column is added early so that file 31 can have an expiry before the step. The value 123
    // is long past, yet it must be kept and the file must stay finished.
    sql(QStringLiteral("ALTER TABLE task_file ADD COLUMN expires_at INTEGER"));
    sql(QStringLiteral("UPDATE task_file SET expires_at = 123 WHERE id = 31"));
    // Pending approval, created 10 days ago: expires at creation + 7 days, already past.
    task(31, "1", "R", "pending", QStringLiteral(", approval_request_id"), QStringLiteral(", 'req-31'"));
    // With 5 of 5 chunks of one byte the upload is complete, so the approval period applies and
    // not the one for incomplete uploads. The creation time plus 7 days gives now minus 3 days.
    file(32, 31, "late", 5, "R", nullptr, nullptr, 1, 5, 5, now - 10 * kDay, now - 10 * kDay);
    sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                       "status, created_at, updated_at) VALUES('corp-a', 1, 'req-31', 'task.send', 'task', 'pending', "
                       "1, 1)"));
    // An idle upload of 3 of 10 chunks, last touched 2 days ago, the only unfinished file of its task.
    task(32, "1", "R", nullptr, QStringLiteral(", error_code"), QStringLiteral(", 'earlier'"));
    // The last change is 2 days old, more than the 1 day allowed for an incomplete upload.
    file(33, 32, "idle", 10, "R", nullptr, nullptr, 1, 10, 3, now - 3 * kDay, now - 2 * kDay);
    // This file has already ended with 'E' and keeps that status. It therefore doesn't stop the
    // task from being cancelled together with file 33.
    file(34, 32, "gone", 10, "E", nullptr, nullptr, 1, 10, 3, now - 3 * kDay, now - 2 * kDay);
    // The same, touched an hour ago, stays.
    task(33, "1", "R");
    // Created 3 days ago like file 33, so the difference in outcome comes from the update time
    // alone: idle time counts from the last change, not from creation.
    file(35, 33, "busy", 10, "R", nullptr, nullptr, 1, 10, 3, now - 3 * kDay, now - 3600);
    ASSERT_EQ(timedStep(), QString());

    const QStringList files = rows(QStringLiteral(
        "SELECT id || '|' || status || '|' || IFNULL(error_code, '-') || '|' || IFNULL(expires_at, '-') || '|' || "
        "IFNULL(first_downloadable_at, '-') FROM task_file WHERE id >= 30 ORDER BY id"));
    // Guards the indexed reads below; files[0] to files[5] are files 30 to 35.
    ASSERT_EQ(files.size(), 6);
    // Split into fields because the two times at the end depend on the run. The fixed fields are
    // compared as text and the times against the step time.
    const QStringList done = files[0].split(QLatin1Char('|'));
    EXPECT_EQ(done.mid(0, 3), (QStringList{"30", "F", "-"}));
    // For a finished file without expiry the 7 days start at the step, not at its update time
    // 2000. Otherwise old files would have run out at once.
    EXPECT_TRUE(isStepTime(done[3].toLongLong(), 7 * kDay));
    EXPECT_TRUE(isStepTime(done[4].toLongLong()));
    EXPECT_TRUE(files[1].startsWith(QStringLiteral("31|F|-|123|"))) << files[1].toStdString();
    // The expiry written is the one computed from the creation time, not the time of the
    // cancellation.
    EXPECT_EQ(files[2], QStringLiteral("32|C|pending_approval_retention_expired|%1|-").arg(now - 3 * kDay));
    // A cancelled upload gets a reason but no expiry, unlike the file waiting for approval.
    EXPECT_EQ(files[3], QStringLiteral("33|C|upload_retention_expired|-|-"));
    EXPECT_EQ(files[4], QStringLiteral("34|E|-|-|-"));
    EXPECT_EQ(files[5], QStringLiteral("35|R|-|-|-"));
    const QStringList tasks = rows(QStringLiteral(
        "SELECT id || '|' || status || '|' || IFNULL(approval_status, '-') || '|' || IFNULL(error_code, '-') || '|' || "
        "IFNULL(cancelled_at, '-') FROM task WHERE id IN (31, 32, 33) ORDER BY id"));
    ASSERT_EQ(tasks.size(), 3);
    // The task waiting for approval takes over the reason of its file, and its approval is
    // canceled too.
    EXPECT_TRUE(tasks[0].startsWith(QStringLiteral("31|C|canceled|pending_approval_retention_expired|")));
    EXPECT_TRUE(isStepTime(tasks[0].section(QLatin1Char('|'), 4).toLongLong()));
    // The error code 'earlier' is kept, since a task that already has a reason doesn't get the new
    // one. Its empty approval status stays empty.
    EXPECT_TRUE(tasks[1].startsWith(QStringLiteral("32|C|-|earlier|")));
    EXPECT_TRUE(isStepTime(tasks[1].section(QLatin1Char('|'), 4).toLongLong()));
    EXPECT_EQ(tasks[2], QStringLiteral("33|R|-|-|-"));
    // The request of the expired task is closed along with it; the fixture's own pending request
    // must not be touched.
    EXPECT_EQ(rows(QStringLiteral("SELECT request_id || ':' || status FROM approval_request ORDER BY id")),
              (QStringList{"req-1:pending", "req-31:canceled"}));
    // Chunks of the files cancelled here are abandoned.
    EXPECT_EQ(rows(QStringLiteral("SELECT artifact_id || ':' || manifest_state || ':' || state FROM content_artifact "
                                  "WHERE file_pk IN (32, 33, 34, 35) ORDER BY file_pk")),
              (QStringList{"legacy-chunk:32:abandoned:reclaimable", "legacy-chunk:33:abandoned:reclaimable",
                           "legacy-chunk:34:abandoned:reclaimable", "legacy-chunk:35:building:staging"}));
}

// The two tasks differ in xfer_ack_at: task 41 has one and task 40 has none. That decides about
// the times of a recipient on another node.
TEST_F(LedgerStepTest, RecipientsOnPeersWithoutAcknowledgementGetNoDownloadTimes)
{
    task(40, "1", "F", "approved");
    task(41, "1", "F", nullptr, QStringLiteral(", xfer_ack_at"), QStringLiteral(", 77"));
    file(40, 40, "f40", 5, "F", "aa", nullptr);
    file(41, 41, "f41", 5, "F", "ab", nullptr);
    // Task 40 has one recipient on node-b and one on node-a, and task 41 has one on node-b. A
    // local recipient needs no acknowledgement.
    sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, created_at) "
                       "VALUES(40, 'corp-a', 1, 't40', 'bob', 'node-b', 5), (40, 'corp-a', 1, 't40', 'alice', 'node-a', 5), "
                       "(41, 'corp-a', 1, 't41', 'bob', 'node-b', 5)"));
    ASSERT_EQ(timedStep(), QString());
    // The difference of the two times doesn't depend on when the step ran. It is NULL, shown as
    // 'none', if either time is missing.
    const QStringList got = rows(QStringLiteral(
        "SELECT task_id || ':' || username || ':' || IFNULL(first_downloadable_at - file_expires_at, 'none') "
        "FROM task_recipient WHERE task_pk IN (40, 41) ORDER BY task_pk, username"));
    // -604800 is minus 7 days in seconds: the expiry lies 7 days after the first download time.
    EXPECT_EQ(got, (QStringList{"t40:alice:-604800", "t40:bob:none", "t41:bob:-604800"}));
    // Receiver references and visibility name a local user only for a recipient on this task's own node.
    EXPECT_EQ(rows(QStringLiteral("SELECT reference_id FROM content_reference WHERE reference_type = 'receiver' "
                                  "AND task_pk IN (40, 41) ORDER BY reference_id")),
              QStringList{"task-receiver:40:1"});
    // Both tasks give their creator, user 1, a sender row. The receiver row of task 40 comes from
    // alice on node-a; bob on node-b adds none, even with the acknowledgement.
    EXPECT_EQ(rows(QStringLiteral("SELECT task_pk || ':' || user_id || ':' || side FROM task_user_visibility "
                                  "WHERE task_pk IN (40, 41) ORDER BY task_pk, side, user_id")),
              (QStringList{"40:1:receiver", "40:1:sender", "41:1:sender"}));
}

// Approved attachments expire by policy, counted from the approval request's update time. Rejected
// and pending ones get 7 days, and one whose request is missing gets no expiry.
TEST_F(LedgerStepTest, AttachmentHoldsAndExpiry)
{
    struct Case {
        // Value rows for audit_retention_policy, or null to insert none.
        const char* policies;
        const char* expected;  // id:legal_hold:expires for materials 1 to 4
    };
    // Without a policy the approved material gets 365 days: 5000 + 365 * 86400 = 31541000. The
    // others get 100 + 7 * 86400 = 604900. In the second case the hold removes the expiry. In the
    // third the category 'approval' wins over 'audit', though the latter names the tenant: 5000 +
    // 30 * 86400 = 2597000.
    const Case cases[] = {
        {nullptr, "1:0:31541000|2:0:604900|3:0:604900|4:0:-"},
        {"('corp-a', 1, 'approval_material', 1, 30, 10), ('corp-a', NULL, 'audit', 0, 90, 99)",
         "1:1:-|2:0:604900|3:0:604900|4:0:-"},
        {"('corp-a', NULL, 'approval', 0, 30, 10), ('corp-a', 1, 'audit', 0, 90, 99)",
         "1:0:2597000|2:0:604900|3:0:604900|4:0:-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policies ? c.policies : "none");
        // The framework has already called SetUp() once and will call TearDown() after the body,
        // so taking down first keeps the calls paired. Each case then starts on a fresh version-71
        // database.
        TearDown();
        SetUp();
        // Approved (last updated at 5000), rejected, pending, and a request that does not exist.
        sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                           "status, created_at, updated_at) VALUES('corp-a', 1, 'rq-ok', 't', 't', 'approved', 1, 5000),"
                           "('corp-a', 1, 'rq-no', 't', 't', 'rejected', 1, 1), ('corp-a', 1, 'rq-wait', 't', 't', "
                           "'pending', 1, 1)"));
        // The order matters: the materials are numbered 1 to 4 in this order, and the expected
        // texts refer to them by these ids.
        for (const char* request : {"rq-ok", "rq-no", "rq-wait", "rq-none"})
            sql(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                               "approval_type, target_type, target_id, material_kind, size, content_b64, created_by, "
                               "created_at, updated_at) VALUES('corp-a', 1, 'm-%1', '%1', 't', 't', 'x', 'attachment', "
                               "3, 'QQ==', 1, 100, 100)")
                    .arg(QString::fromLatin1(request)));
        if (c.policies)
            sql(QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, legal_hold, "
                               "retention_days, updated_at) VALUES ") +
                QString::fromLatin1(c.policies));
        ASSERT_EQ(step(), QString());
        // The inner select sorts the rows before they are joined, so one string holds the four
        // materials in id order.
        EXPECT_EQ(rows(QStringLiteral("SELECT group_concat(id || ':' || legal_hold || ':' || "
                                      "IFNULL(material_expires_at, '-'), '|') FROM (SELECT * FROM approval_material "
                                      "ORDER BY id)")),
                  QStringList{QString::fromLatin1(c.expected)});
        // Character 2 of the expected text is the hold of material 1: "1:0:31541000" gives 0. The
        // reference must store the same value in its snapshot.
        EXPECT_EQ(rows(QStringLiteral("SELECT policy_snapshot_json FROM content_reference WHERE reference_id = "
                                      "'approval:1'")),
                  QStringList{QStringLiteral("{\"legalHold\":%1}").arg(QString::fromLatin1(c.expected).mid(2, 1))});
    }
}

// Reference ids are built from the policy or resource id and the id of the file, such as
// share-library:2:3 for policy 2 and library row 3. Inactive references are still written, with
// active 0.
TEST_F(LedgerStepTest, ShareAndWorkspaceReferences)
{
    // lib-2 is usable and lib-3 is deleted, so that one share can name files in both states.
    sql(QStringLiteral("INSERT INTO file_library(id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                       "size, storage_key, status, created_at, updated_at) VALUES"
                       "(2, 'corp-a', 1, 'lib-2', 1, 'alice', 'b', 3, 'k2', 'ready', 1, 1),"
                       "(3, 'corp-a', 1, 'lib-3', 1, 'alice', 'c', 3, 'k3', 'deleted', 1, 1)"));
    // Policy 2 names lib-1 in its own column and three more ids in its scope. "nope" matches no
    // file and yields no reference, and lib-3 yields an inactive one. A scope that isn't JSON must
    // not stop the step: policy 3 still gets its lib-2. Policy 4 is revoked, so its reference is
    // inactive.
    sql(QStringLiteral("INSERT INTO file_outbound_policy(id, corp_id, tenant_id, policy_id, task_id, file_id, "
                       "recipient_scope, created_by, created_at, updated_at, revoked_at) VALUES"
                       "(2, 'corp-a', 1, 'lib-share', '__library__', 'lib-1', "
                       "'{\"libraryFileIds\":[\"lib-2\",\"lib-3\",\"nope\"]}', 2, 10, 11, NULL),"
                       "(3, 'corp-a', 1, 'lib-bad', '__library__', 'lib-2', 'not json', 2, 10, 11, NULL),"
                       "(4, 'corp-a', 1, 'revoked', 'task-finished', NULL, '{}', 2, 10, 11, 12)"));
    sql(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, status, "
                       "created_at, updated_at) VALUES('corp-a', 1, 'ws-live', 'w', 1, 'active', 1, 30),"
                       "('corp-a', 1, 'ws-old', 'w', 1, 'archived', 1, 31)"));
    // Resource 7 names a task with an empty file id, which stands for the file of that task.
    // Resource 8 lies in the archived workspace, so its reference comes out inactive.
    sql(QStringLiteral("INSERT INTO project_workspace_resource(id, corp_id, tenant_id, workspace_id, resource_type, "
                       "task_id, file_id, created_by, created_at) VALUES"
                       "(7, 'corp-a', 1, 'ws-live', 'task', 'task-finished', '', 1, 20),"
                       "(8, 'corp-a', 1, 'ws-old', 'libraryFile', NULL, 'lib-1', 1, 20)"));
    ASSERT_EQ(timedStep(), QString());
    // The fixture's own share with id 1 is left out because its expiry depends on the time of the
    // step; it is checked separately below.
    EXPECT_EQ(rows(QStringLiteral("SELECT reference_id || '|' || reference_key || '|' || active || '|' || "
                                  "IFNULL(task_pk, '-') || '|' || IFNULL(expires_at, '-') || '|' || policy_snapshot_json "
                                  "FROM content_reference WHERE reference_type IN ('share', 'group') "
                                  "AND reference_id NOT LIKE 'share-task:1:%' ORDER BY reference_id")),
              (QStringList{"group-library:8:1|ws-old:8:lib-1|0|-|-|"
                           "{\"workspaceId\":\"ws-old\",\"resourceId\":8,\"resourceType\":\"libraryFile\"}",
                           "group-task:7:1|ws-live:7:file-finished|1|1|-|"
                           "{\"workspaceId\":\"ws-live\",\"resourceId\":7,\"resourceType\":\"task\"}",
                           "share-library:2:1|lib-share:lib-1|1|-|-|"
                           "{\"policyId\":\"lib-share\",\"permissionMode\":\"download\",\"validUntil\":null}",
                           "share-library:2:2|lib-share:lib-2|1|-|-|"
                           "{\"policyId\":\"lib-share\",\"permissionMode\":\"download\",\"validUntil\":null}",
                           "share-library:2:3|lib-share:lib-3|0|-|-|"
                           "{\"policyId\":\"lib-share\",\"permissionMode\":\"download\",\"validUntil\":null}",
                           "share-library:3:2|lib-bad:lib-2|1|-|-|"
                           "{\"policyId\":\"lib-bad\",\"permissionMode\":\"download\",\"validUntil\":null}",
                           "share-task:4:1|revoked:file-finished|0|1|-|"
                           "{\"policyId\":\"revoked\",\"permissionMode\":\"download\",\"validUntil\":null}"}));
    // The open task share of the fixture got a validity of 7 days and carries it into its reference.
    const QStringList open = rows(QStringLiteral("SELECT valid_until || '|' || (SELECT expires_at FROM content_reference "
                                                 "WHERE reference_id = 'share-task:1:1') FROM file_outbound_policy "
                                                 "WHERE id = 1"));
    ASSERT_EQ(open.size(), 1);
    // The end index 0 limits section() to the first field. Without it the text up to the end would
    // be returned, and the conversion to a number would fail and give 0.
    EXPECT_TRUE(isStepTime(open[0].section(QLatin1Char('|'), 0, 0).toLongLong(), 7 * kDay));
    // Share and reference must hold the very same second, so both come from one time value.
    EXPECT_EQ(open[0].section(QLatin1Char('|'), 0, 0), open[0].section(QLatin1Char('|'), 1, 1));
}

// Each case damages the database in a way that a different stage runs into. The code tells which
// stage stopped, and the database must then be exactly as before the step.
TEST_F(LedgerStepTest, EachStageReportsItsOwnCodeAndRollsTheWholeStepBack)
{
    struct Case {
        // One or more SQL statements separated by a semicolon and a space, run before the step.
        const char* setup;
        const char* error;  // start of the error text
    };
    // The first code is nested: the stage comes first, then the failed column addition with table
    // and column, since a view can't take a new column. The two view cases after it differ in the
    // number at the end of the code. The user_role row breaks a foreign key, and the
    // content_object table lacks the columns the ledger needs.
    const Case cases[] = {
        // A view where a table should be: the schema file's CREATE TABLE IF NOT EXISTS leaves it alone.
        {"DROP TABLE maintenance_cleanup_run; CREATE VIEW maintenance_cleanup_run AS SELECT 1 AS id",
         "schema_migration_71_72_column_backfill_failed:schema_migration_71_72_add_column_failed:"
         "maintenance_cleanup_run:protected_bytes:"},
        {"DROP TABLE project_workspace; CREATE VIEW project_workspace AS SELECT 1 AS tenant_id",
         "schema_migration_71_72_policy_reference_backfill_failed_20:"},
        {"DROP TABLE file_outbound_policy; CREATE VIEW file_outbound_policy AS SELECT 1 AS id",
         "schema_migration_71_72_policy_reference_backfill_failed_6:"},
        {"INSERT INTO user_role(user_id, role_id) VALUES(42, 2)",
         "schema_migration_71_72_foreign_key_violation:user_role:"},
        {"CREATE TABLE content_object(id INTEGER PRIMARY KEY)", "schema_migration_71_72_content_backfill_failed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        // Gives each case an undamaged database, as the changes of the previous setup are not
        // undone by the rollback.
        TearDown();
        SetUp();
        // Splits the setup so that each sql() call gets a single statement.
        for (const QString& statement : QString::fromLatin1(c.setup).split(QStringLiteral("; ")))
            sql(statement);
        // Taken after the setup, so the comparison covers only what the step did.
        const std::string before = dumpDatabaseContent(config.dbPath);
        const QString err = step();
        // Only the start is compared; the detail after the code is left open.
        EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.error))) << err.toStdString();
        EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
        EXPECT_EQ(recordedVersion(), 71);
        // A failed step must also end its transaction, or later statements on the connection would
        // still run inside it.
        EXPECT_TRUE(noTransactionOpen());
    }
}

// Two separate points in one run: a missing schema file stops the step with its own code, and a
// retry on the same database succeeds although one of the columns is already there.
TEST_F(LedgerStepTest, MissingSchemaFileAndColumnsThatAlreadyExist)
{
    // The default of 3 marks the values as coming from before the step.
    sql(QStringLiteral("ALTER TABLE task ADD COLUMN storage_wait_attempt INTEGER NOT NULL DEFAULT 3"));
    VyrnDb::setSchemaFileOverride(dir.filePath(QStringLiteral("absent.sql")));
    EXPECT_EQ(step(), QStringLiteral("schema_migration_71_72_apply_schema_failed:schema_not_found"));
    // The real schema file has to be put back before the second attempt, which also shows that the
    // failed one left nothing in the way.
    VyrnDb::setSchemaFileOverride(realSchemaPath());
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(columns("task").count(QStringLiteral("storage_wait_attempt")), 1);
    // The smallest value is still 3, so the step has neither rebuilt the column nor reset a task
    // to a lower value.
    EXPECT_EQ(in->count(QStringLiteral("SELECT MIN(storage_wait_attempt) FROM task")), 3);
    // The indexes must exist even when a column of one of the tables was there beforehand.
    for (const char* index : {"idx_task_storage_wait", "idx_task_file_retention", "idx_task_file_content_object",
                              "idx_file_library_content_object", "idx_approval_material_retention"})
        EXPECT_TRUE(hasObject(index)) << index;
    EXPECT_EQ(recordedVersion(), 72);
}
