// Steps 72 to 74: locator and state repairs, the disk check of every file-accounted artifact (the disk is only
// read), the managed-root refusals, the archive repairs and the quota repair; and the containment check itself.
#include "step_fixture.h"

#include "db/vyrn_db_migrate.h"

#include <QFile>

#include <unistd.h>

// Fixture for the steps from 72 on: it starts at version 72 with no artifact rows, so row ids from
// 1 up are free and a test's expectations cover just the rows it inserts itself. Files go below
// config.dataRoot or config.archive.rootDir, because the steps compare the ledger with what lies
// there.
class RepairStepTest : public StepFrom68Test {
protected:
    // Some tests call this again in the middle of their body, after TearDown, to get a fresh start
    // for each case, so it has to set the archive root and clear the rows again on each call.
    void SetUp() override
    {
        // The base has to run first, since the lines below use dir and config and override the
        // archive root in it.
        StepFrom68Test::SetUp();
        config.archive.rootDir = dir.filePath(QStringLiteral("archive"));
        QDir().mkpath(config.dataRoot);
        QDir().mkpath(config.archive.rootDir);
        runTo(72);
        // Start from a ledger of this test's own rows.
        sql(QStringLiteral("DELETE FROM content_artifact"));
        // With the artifacts gone, a cipher_artifact_id left in place would point at a row that no
        // longer exists.
        sql(QStringLiteral("UPDATE task_file_crypto SET cipher_artifact_id = NULL"));
    }
    // Inserts one artifact row for corp-a, tenant 1, with both times 5. The version column is not
    // given, so rows start at its default, which artifactRow shows as 1. filePk goes in as bare
    // SQL: "NULL" writes a null and "4" a number. A null error writes NULL, while "" writes an
    // empty text, and the disk check test relies on that difference.
    void artifact(int id, const char* artifactId, int object, const char* filePk, const char* type, const QString& rel,
                  const QString& ext, const char* state, const char* manifest = "verified", qint64 size = 0,
                  const char* role = "data", const char* error = nullptr)
    {
        // The arg calls are chained, so a text put in early is scanned again by the later calls: a
        // path must hold no percent sign followed by digits, and no apostrophe, since it is placed
        // between quotes as it stands.
        sql(QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, tenant_id, "
                           "file_pk, artifact_type, relative_path, external_path, volume_role, physical_size, "
                           "manifest_state, state, error_code, created_at, updated_at) VALUES(%1, '%2', %3, 'corp-a', 1, "
                           "%4, '%5', '%6', '%7', '%8', %9, '%10', '%11', %12, 5, 5)")
                .arg(id)
                .arg(QString::fromLatin1(artifactId))
                .arg(object)
                .arg(QString::fromLatin1(filePk), QString::fromLatin1(type), rel, ext, QString::fromLatin1(role))
                .arg(size)
                .arg(QString::fromLatin1(manifest), QString::fromLatin1(state),
                     error ? QStringLiteral("'%1'").arg(QString::fromLatin1(error)) : QStringLiteral("NULL")));
    }
    // Inserts a file of content object 1 with stage F and the given status. The times 30 and 40
    // differ on purpose, so that a value copied from this row tells which column it came from.
    void taskFile(int id, int taskPk, const char* fileId, const char* status)
    {
        sql(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, content_object_id, created_at, updated_at) VALUES(%1, %2, '%3', 'n', 4, 1, 4, "
                           "X'00', 'F', '%4', 1, 30, 40)")
                .arg(id)
                .arg(taskPk)
                .arg(QString::fromLatin1(fileId), QString::fromLatin1(status)));
    }
    // A plain join: slashes are not collapsed and an absolute argument would be returned as it is,
    // so callers pass a clean relative path here even where the artifact row holds an untidy one.
    QString underData(const QString& rel) { return QDir(config.dataRoot).filePath(rel); }
    // Creates a file of exactly this many bytes; the byte count is what the step should later
    // write to physical_size. A failed ASSERT leaves just this helper, and the calling test
    // carries on.
    void writeFile(const QString& path, qint64 bytes)
    {
        ASSERT_TRUE(writeTextFile(path, QByteArray(bytes, 'x'))) << path.toStdString();
    }
    // Gives a row as path|size|manifest|state|version|error|deleted_at. The version shows how
    // often a row was updated: 1 means untouched, 2 one repair, 3 two. Joining with NULL would
    // turn the whole text into NULL, hence the IFNULL around the two columns that may be empty.
    // Section 6, counted from 0, is the deletion time.
    QString artifactRow(int id)
    {
        return in->scalar(QStringLiteral("SELECT relative_path || '|' || physical_size || '|' || manifest_state || '|' "
                                         "|| state || '|' || version || '|' || IFNULL(error_code, '-') || '|' || "
                                         "IFNULL(deleted_at, '-') FROM content_artifact WHERE id = %1")
                                  .arg(id))
            .toString();
    }
};

// Each file pairs its status with one kind of artifact row, so that a single run of the step
// covers path repair, retirement of a duplicate, state repair and the creation of chunk rows that
// are not there.
TEST_F(RepairStepTest, LocatorsAndStatesOfCiphersFinalsPreparedAndChunks)
{
    // Task 7 has status C. Files 6 and 8 belong to it, and their chunks are judged differently
    // from those of file 5, which belongs to task 1.
    sql(QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, status, created_at, "
                       "updated_at) VALUES(7, 'task-dead', 'node-a', 'node-a', 'corp-a', 1, 'C', 1, 1)"));
    taskFile(3, 1, "f3", "F");
    taskFile(4, 1, "f4", "F");
    taskFile(5, 1, "f5", "E");
    taskFile(6, 7, "f6", "E");
    // No artifact row refers to file 8, so the step has to add one. The committed_at of 40
    // expected for that row equals the updated_at that taskFile writes here, not its created_at of
    // 30.
    taskFile(8, 7, "f8", "C");
    // The leading slashes have to go: the artifact of file 1 should end up with enc/one.yvok
    // instead of old-1.
    sql(QStringLiteral("UPDATE task_file_crypto SET cipher_rel_path = '//enc/one.yvok' WHERE file_pk = 1"));
    // The blank path of file 3 names nothing, so its artifact gets a path built from node, tenant,
    // task id and file id. The path of file 4 is already in use by artifact 4.
    sql(QStringLiteral("INSERT INTO task_file_crypto(file_pk, cipher_rel_path, created_at, updated_at) VALUES"
                       "(3, '   ', 1, 1), (4, 'taken', 1, 1)"));
    artifact(1, "legacy-cipher:1", 1, "1", "cipher", QStringLiteral("old-1"), QString(), "durable");
    artifact(2, "legacy-cipher:3", 1, "3", "cipher", QStringLiteral("old-3"), QString(), "durable");
    artifact(3, "legacy-cipher:4", 1, "4", "cipher", QStringLiteral("mine"), QString(), "durable");
    // Artifacts 3 and 4 both belong to file 4, and this one already holds the path that the
    // encryption row names. It is the one that survives.
    artifact(4, "canonical-4", 1, "4", "cipher", QStringLiteral("taken"), QString(), "durable");
    artifact(5, "prepared:p", 1, "1", "prepared", QStringLiteral("//p/x"), QString(), "reclaimable");
    // The manifest state is unknown and the state durable; both are expected to change, to
    // verified and reclaimable.
    artifact(6, "legacy-final:1", 1, "1", "final", QStringLiteral("final-1"), QString(), "durable", "unknown");
    // This row and the next start out alike. What separates them is the task: file 5 belongs to
    // task 1, file 6 to the cancelled task 7.
    artifact(7, "legacy-chunk:5", 1, "5", "chunk", QStringLiteral("chunk-5"), QString(), "reclaimable", "abandoned");
    artifact(8, "legacy-chunk:6", 1, "6", "chunk", QStringLiteral("chunk-6"), QString(), "reclaimable", "abandoned");
    // Everything present on disk, so that only the locator repairs change states.
    for (const char* f : {"enc/one.yvok", "task/node-a/tenant-1/task-finished/f3/cipher/final.yvok", "mine", "taken",
                          "p/x", "final-1"})
        writeFile(underData(QString::fromLatin1(f)), 4);
    // Chunk artifacts are folders, so folders are made here, not files. The folder built from the
    // names of task-dead and f6 exists as well, yet row 8 is expected to keep its own path,
    // chunk-6.
    for (const char* d : {"chunk-5", "chunk-6", "task/node-a/tenant-1/task-dead/f6/chunk"})
        QDir().mkpath(underData(QString::fromLatin1(d)));
    ASSERT_EQ(timedStep(), QString());

    EXPECT_EQ(artifactRow(1), QStringLiteral("enc/one.yvok|4|verified|durable|3|-|-"));  // path, then size
    // The path comes from the parts of the names: node-a, tenant 1, task-finished, f3. Version 3
    // again stands for two updates, the new path and the size going from 0 to 4.
    EXPECT_EQ(artifactRow(2), QStringLiteral("task/node-a/tenant-1/task-finished/f3/cipher/final.yvok|4|verified|"
                                             "durable|3|-|-"));
    // The path the encryption row names is held by another artifact: this one keeps its path and is retired.
    const QString retired = artifactRow(3);
    // Version 2 means a single update. The size stays 0 although the file "mine" has 4 bytes on
    // disk, so a retired row is not measured afterwards.
    EXPECT_TRUE(retired.startsWith(QStringLiteral("mine|0|verified|deleted|2|schema73_duplicate_cipher_locator|")))
        << retired.toStdString();
    EXPECT_TRUE(isStepTime(retired.section(QLatin1Char('|'), 6).toLongLong()));
    // Only file 4 gets linked, to the artifact that already held the path its encryption row
    // names. Files 1 and 3 stay unlinked even though their artifacts were given new paths.
    EXPECT_EQ(rows(QStringLiteral("SELECT file_pk || ':' || IFNULL(cipher_artifact_id, '-') FROM task_file_crypto "
                                  "ORDER BY file_pk")),
              (QStringList{"1:-", "3:-", "4:4"}));
    // A prepared artifact loses its leading slashes too, but remains reclaimable: one update for
    // the path and one for the size.
    EXPECT_EQ(artifactRow(5), QStringLiteral("p/x|4|verified|reclaimable|3|-|-"));
    // The path was fine here; the two updates are the change of both states and the measured size.
    EXPECT_EQ(artifactRow(6), QStringLiteral("final-1|4|verified|reclaimable|3|-|-"));
    // A failed file of a live task may still be retried; one of a cancelled task may not.
    EXPECT_EQ(artifactRow(7), QStringLiteral("chunk-5|0|building|staging|2|-|-"));
    EXPECT_EQ(artifactRow(8), QStringLiteral("chunk-6|0|abandoned|reclaimable|1|-|-"));
    // Cancelled and failed files that had no chunk artifact get one; the cancelled one's directory is missing.
    EXPECT_EQ(rows(QStringLiteral("SELECT artifact_id || '|' || relative_path || '|' || manifest_state || '|' || state "
                                  "|| '|' || committed_at || '|' || IFNULL(error_code, '-') FROM content_artifact "
                                  "WHERE artifact_id IN ('legacy-chunk:3', 'legacy-chunk:8') OR file_pk = 8")),
              QStringList{"legacy-chunk:8|task/node-a/tenant-1/task-dead/f8/chunk|abandoned|deleted|40|"
                          "schema73_missing_reclaimable"});
    // One call of the step moves the recorded version by exactly one.
    EXPECT_EQ(recordedVersion(), 73);
}

// Follows one chain: the tasks decide about the library rows, tasks and library rows decide which
// references stay active, and the references left decide whether a content object is still needed.
TEST_F(RepairStepTest, LibraryDeliveriesReferencesAndUnreferencedContent)
{
    // Library file la has one delivery, and it is cancelled. File lb has two, one cancelled and
    // one still in status R, and that second one is enough to keep its row waiting.
    sql(QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, status, dst_type, "
                       "dst_address, created_at, updated_at) VALUES"
                       "(20, 'lib-a', 'node-a', 'node-a', 'corp-a', 1, 'C', 'library', 'library:la', 1, 1),"
                       "(21, 'lib-b1', 'node-a', 'node-a', 'corp-a', 1, 'C', 'library', 'library:lb', 1, 1),"
                       "(22, 'lib-b2', 'node-a', 'node-a', 'corp-a', 1, 'R', 'library', 'library:lb', 1, 1)"));
    // Two objects of their own keep the outcomes apart: 20 belongs to la and 21 to lb. Object 1
    // comes with the fixture.
    sql(QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, origin_key, state, "
                       "created_at, updated_at) VALUES(20, 'o20', 'corp-a', 1, 'x', '20', 'active', 1, 1),"
                       "(21, 'o21', 'corp-a', 1, 'x', '21', 'active', 1, 1)"));
    // Both files named lb share object 21 but belong to different tasks, so the object is in use
    // through task 22 while task 21 is already over.
    sql(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                       "stage, status, content_object_id, created_at, updated_at) VALUES"
                       "(20, 20, 'la', 'n', 1, 1, 1, X'00', 'U', 'U', 20, 1, 1),"
                       "(21, 21, 'lb', 'n', 1, 1, 1, X'00', 'U', 'U', 21, 1, 1),"
                       "(22, 22, 'lb', 'n', 1, 1, 1, X'00', 'U', 'U', 21, 1, 1)"));
    // The file_id values match the part after "library:" in the tasks' dst_address, so each
    // library row can be matched with its deliveries.
    sql(QStringLiteral("INSERT INTO file_library(id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                       "size, status, content_object_id, created_at, updated_at) VALUES"
                       "(20, 'corp-a', 1, 'la', 1, 'alice', 'a', 1, 'uploading', 20, 1, 1),"
                       "(21, 'corp-a', 1, 'lb', 1, 'alice', 'b', 1, 'uploading', 21, 1, 1)"));
    // Nothing is written at lib/b, so the row ends as deleted, with its manifest state abandoned.
    artifact(20, "legacy-library-file:21", 21, "NULL", "final", QStringLiteral("lib/b"), QString(), "unknown", "unknown",
             0, "data");
    // Without this, references from the fixture would add to the five rows counted below and could
    // keep object 1 in use.
    sql(QStringLiteral("DELETE FROM content_reference"));
    // One row for each outcome: a sender whose task is cancelled, a sender whose task still runs,
    // a reference revoked earlier, one of a library row that is not ready, and one whose expiry
    // time of 5 has long passed.
    sql(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, reference_type, reference_key, "
                       "task_pk, file_pk, active, created_at, updated_at, expires_at, revoked_at, revoke_reason) VALUES"
                       "('s20', 20, 'sender', 'k', 20, 20, 1, 1, 1, NULL, NULL, NULL),"
                       "('s22', 21, 'sender', 'k', 22, 22, 1, 1, 1, NULL, NULL, NULL),"
                       "('r-old', 21, 'receiver', 'k2', 21, 21, 0, 1, 1, NULL, 7, 'earlier'),"
                       "('l21', 21, 'library', 'lb', NULL, NULL, 1, 1, 1, NULL, NULL, NULL),"
                       "('e1', 1, 'sender', 'old', NULL, NULL, 1, 1, 1, 5, NULL, NULL)"));
    ASSERT_EQ(timedStep(), QString());
    // The row whose only delivery was cancelled is deleted; the one with a live delivery waits.
    EXPECT_EQ(rows(QStringLiteral("SELECT id || ':' || status FROM file_library WHERE id >= 20 ORDER BY id")),
              (QStringList{"20:deleted", "21:uploading"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT manifest_state || ':' || state FROM content_artifact WHERE id = 20")),
              QStringList{"abandoned:deleted"});
    // Sorting by reference_id fixes the positions used below: e1, l21, r-old, s20, s22.
    const QStringList refs = rows(QStringLiteral(
        "SELECT reference_id || '|' || active || '|' || IFNULL(revoke_reason, '-') || '|' || IFNULL(revoked_at, '-') "
        "FROM content_reference ORDER BY reference_id"));
    // Has to be an ASSERT, since the lines below index the list.
    ASSERT_EQ(refs.size(), 5);
    // Expiry does not switch a reference off: active stays 1. It merely stops counting when the
    // state of object 1 is decided.
    EXPECT_EQ(refs[0], QStringLiteral("e1|1|-|-"));
    // Library row 21 is still uploading, so a reference held on its behalf is revoked for now.
    EXPECT_TRUE(refs[1].startsWith(QStringLiteral("l21|0|library_not_ready|"))) << refs[1].toStdString();
    // A reference that was already inactive keeps its old reason and time, although its task is
    // cancelled as well.
    EXPECT_EQ(refs[2], QStringLiteral("r-old|0|earlier|7"));
    EXPECT_TRUE(refs[3].startsWith(QStringLiteral("s20|0|terminal_task|"))) << refs[3].toStdString();
    // Task 22 is still in status R. With l21 and r-old inactive, this is the one reference that
    // keeps object 21 active.
    EXPECT_EQ(refs[4], QStringLiteral("s22|1|-|-"));
    // Object 1 is kept only by an expired reference, 20 by a revoked one; 21 by a live sender.
    EXPECT_EQ(rows(QStringLiteral("SELECT id || ':' || state FROM content_object WHERE id IN (1, 20, 21) ORDER BY id")),
              (QStringList{"1:reclaimable", "20:reclaimable", "21:active"}));
}

// Covers how a path is measured, which kinds of entry are left out of the sum, and what a row
// becomes when its path is not there, depending on the state it had.
TEST_F(RepairStepTest, DiskCheckMeasuresWhatIsThereAndMarksWhatIsNot)
{
    // Chunk folder c should measure 10 + 5 = 15: files in subfolders count, while the hidden file,
    // the file in the hidden folder and the link do not. The sizes of 100 and 1000 are large
    // enough to show at once which entry was counted by mistake.
    writeFile(underData(QStringLiteral("c/1")), 10);
    writeFile(underData(QStringLiteral("c/sub/2")), 5);
    writeFile(underData(QStringLiteral("c/.hidden")), 100);
    writeFile(underData(QStringLiteral("c/.dot/3")), 100);
    writeFile(dir.filePath(QStringLiteral("elsewhere")), 1000);
    // The link leads to a file of 1000 bytes outside the data root, so following it would give
    // 1015.
    ASSERT_EQ(::symlink(dir.filePath(QStringLiteral("elsewhere")).toLocal8Bit().constData(),
                        underData(QStringLiteral("c/link")).toLocal8Bit().constData()),
              0);
    // An empty folder is still a chunk folder that exists, so its row must not be marked as
    // missing.
    QDir().mkpath(underData(QStringLiteral("empty")));
    writeFile(underData(QStringLiteral("flat")), 3);
    writeFile(QDir(config.archive.rootDir).filePath(QStringLiteral("a/out")), 6);
    // The recorded sizes 7 and 9 are wrong on purpose, so that these two rows need an update.
    artifact(1, "c1", 1, "NULL", "chunk", QStringLiteral("c"), QString(), "staging", "building", 7);
    artifact(2, "c2", 1, "NULL", "chunk", QStringLiteral("empty"), QString(), "staging", "building", 9);
    // The same file "flat" serves two rows: as a chunk it has the wrong type, as a final artifact
    // in the next row it is right.
    artifact(3, "c3", 1, "NULL", "chunk", QStringLiteral("flat"), QString(), "durable", "verified", 3, "data", "kept");
    // Blanks and the leading slash are ignored when the file is looked up, and the recorded size
    // of 3 is already correct.
    artifact(4, "f4", 1, "NULL", "final", QStringLiteral(" /flat "), QString(), "durable", "verified", 3);
    // This row and the next both point at nothing. One was reclaimable, so its loss costs nothing;
    // the other was durable, so its loss has to stay visible.
    artifact(5, "f5", 1, "NULL", "final", QStringLiteral("gone"), QString(), "reclaimable", "verified", 8);
    // The empty error code counts as none, so the step fills in its own, unlike the "kept" of row
    // 3.
    artifact(6, "f6", 1, "NULL", "final", QStringLiteral("gone2"), QString(), "durable", "verified", 8, "data", "");
    // With the role archive, the absolute external_path is the one that counts, and it is checked
    // against the archive root.
    artifact(7, "a7", 1, "NULL", "archive", QString(), QDir(config.archive.rootDir).filePath(QStringLiteral("a/out")),
             "durable", "verified", 1, "archive");
    artifact(8, "x8", 1, "NULL", "approval_attachment", QString(), QStringLiteral("sqlite:approval_material:1"),
             "verified", "verified", 0, "database");
    // The artifact helper does not write this column. The row's external path is no file at all,
    // so looking for it on disk would wrongly report it missing.
    sql(QStringLiteral("UPDATE content_artifact SET physical_accounting = 'container' WHERE id = 8"));
    ASSERT_EQ(timedStep(), QString());
    // The size goes from 7 to 15 in one update, and the states stay as they were.
    EXPECT_EQ(artifactRow(1), QStringLiteral("c|15|building|staging|2|-|-"));
    EXPECT_EQ(artifactRow(2), QStringLiteral("empty|0|building|staging|2|-|-"));
    // A chunk path that is a regular file counts as missing; an earlier error code is kept.
    EXPECT_EQ(artifactRow(3), QStringLiteral("flat|0|unknown|unknown|2|kept|-"));
    // Version 1 shows that a row whose size is already right is not written at all, and that the
    // stored path is not tidied up.
    EXPECT_EQ(artifactRow(4), QStringLiteral(" /flat |3|verified|durable|1|-|-"));
    const QString gone = artifactRow(5);
    // A missing reclaimable file is settled as deleted, with size 0 and a deletion time.
    EXPECT_TRUE(gone.startsWith(QStringLiteral("gone|0|verified|deleted|2|schema73_missing_reclaimable|")));
    EXPECT_TRUE(isStepTime(gone.section(QLatin1Char('|'), 6).toLongLong()));
    // A missing durable file is not called deleted: both states turn to unknown and there is no
    // deletion time.
    EXPECT_EQ(artifactRow(6), QStringLiteral("gone2|0|unknown|unknown|2|schema73_missing_protected_artifact|-"));
    EXPECT_EQ(artifactRow(7), QStringLiteral("|6|verified|durable|2|-|-"));
    // Untouched, because its bytes are accounted for in a container and not as a file of its own.
    EXPECT_EQ(artifactRow(8), QStringLiteral("|0|verified|verified|1|-|-"));
    // The disk was only read.
    EXPECT_TRUE(QFile::exists(underData(QStringLiteral("c/.hidden"))));
    // isSymLink looks at the entry itself, so this fails if the link was replaced by a copy of its
    // target.
    EXPECT_TRUE(QFileInfo(underData(QStringLiteral("c/link"))).isSymLink());
}

// One bad path is enough to stop the whole step: the error ends with the row's id and the database
// stays exactly as it was.
TEST_F(RepairStepTest, PathsOutsideTheirManagedRootStopTheStep)
{
    // The target really exists, so escape/f leads to a readable file and is refused for where it
    // lies, not for being absent.
    writeFile(dir.filePath(QStringLiteral("outside/f")), 1);
    ASSERT_EQ(::symlink(dir.filePath(QStringLiteral("outside")).toLocal8Bit().constData(),
                        underData(QStringLiteral("escape")).toLocal8Bit().constData()),
              0);
    // One bad locator: rel is for the data root, ext for the archive root with "%1" replaced by
    // that root, and role selects which of the two applies.
    struct Case {
        const char* rel;
        const char* ext;
        const char* role;
    };
    // The last case goes up one level and down into "Archive", which differs from the real folder
    // "archive" by case alone, so a comparison that ignores case would let it through.
    const Case cases[] = {
        {"", "", "data"},                 // no path at all
        {"   ", "", "data"},              // reduces to the data root itself
        {"///", "", "data"},
        {"a/../../x", "", "data"},        // climbs out
        {"escape/f", "", "data"},         // inside by name, outside through the link
        {"", "/etc/hosts", "archive"},    // outside the archive root
        {"", "%1/../Archive/x", "archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        SCOPED_TRACE(c.ext);
        // TearDown comes first because the framework has already called SetUp for this test; the
        // framework's own TearDown then closes the last round. The escape case also needs the link
        // made above to outlast these calls.
        TearDown();
        SetUp();
        // This path is inside the root but missing, which is no reason to stop. On its own the row
        // would merely be marked unknown, so it also gives the step something to change before or
        // after it meets row 12.
        artifact(11, "ok", 1, "NULL", "final", QStringLiteral("missing-but-inside"), QString(), "durable");
        artifact(12, "bad", 1, "NULL", "final", QString::fromLatin1(c.rel),
                 QString::fromLatin1(c.ext).arg(config.archive.rootDir), "durable", "verified", 0,
                 c.role);
        // Taken after both rows are in, so the comparison below also covers row 11: a mark left on
        // it would show up as a difference.
        const std::string before = dumpDatabaseContent(config.dbPath);
        EXPECT_EQ(step(), QStringLiteral("schema_migration_72_73_artifact_path_outside_managed_root:12"));
        EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
    }
}

// A policy counts as unchanged while its created_at and updated_at are equal. Only then may the
// step replace its quota.
TEST_F(RepairStepTest, QuotaRepairOnlyForPoliciesNobodyChanged)
{
    // Equal times of 10: this quota of 7 is to be repaired.
    sql(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes = 7, created_at = 10, updated_at = 10 "
                       "WHERE tenant_id = 1"));
    // Same quota, but the times 10 and 11 differ, so somebody has changed the policy and it must
    // stay.
    sql(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes = 7, created_at = 10, updated_at = 11 "
                       "WHERE tenant_id = 2"));
    // The step measures files on disk, so the 1000 bytes need a real file to survive the disk
    // check.
    writeFile(underData(QStringLiteral("big")), 1000);
    artifact(1, "f1", 1, "NULL", "final", QStringLiteral("big"), QString(), "durable", "verified", 1000);
    // What counts towards usage is original_size, 1073741000, and not the size of 1. Together with
    // the 1000 bytes of the file this makes 1073742000.
    sql(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, target_type, "
                       "target_id, material_kind, size, original_size, content_b64, created_by, created_at, updated_at) "
                       "VALUES('corp-a', 1, 'm', 't', 't', 'x', 'attachment', 1, 1073741000, 'QQ==', 1, 1, 1)"));
    ASSERT_EQ(timedStep(), QString());
    const QStringList got = rows(QStringLiteral(
        "SELECT tenant_id || '|' || quota_bytes || '|' || updated_at FROM tenant_storage_policy ORDER BY tenant_id"));
    // 1073742000 times 1.2 is 1288490400, more than one GiB (1073741824), so the quota becomes two
    // GiB, 2147483648.
    ASSERT_EQ(got.size(), 2);
    // 1073742000 bytes in use: 120 % rounded up to whole GiB.
    EXPECT_TRUE(got[0].startsWith(QStringLiteral("1|2147483648|"))) << got[0].toStdString();
    // The repair also moves updated_at, so from now on the row no longer looks unchanged.
    EXPECT_TRUE(isStepTime(got[0].section(QLatin1Char('|'), 2).toLongLong()));
    EXPECT_EQ(got[1], QStringLiteral("2|7|11"));
    // Step 73->74 no longer finds the repaired row unchanged.
    sql(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes = 9 WHERE tenant_id = 1"));
    // Created_at is still 10 while updated_at is the time of the repair, so the 9 set by hand has
    // to survive this step.
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(in->count(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id = 1")), 9);
}

// The number in the error tells which of the locator statements failed, here 0.
TEST_F(RepairStepTest, LocatorFailureNamesItsStatement)
{
    // The view has the table's name but a single column and cannot be written to, so a locator
    // statement that needs the real table fails on it.
    sql(QStringLiteral("DROP TABLE task_file_crypto"));
    sql(QStringLiteral("CREATE VIEW task_file_crypto AS SELECT 1 AS file_pk"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_72_73_locator_repair_failed_0:"))) << err.toStdString();
    // The version must not move on when a repair statement fails; otherwise the step would not be
    // tried again.
    EXPECT_EQ(recordedVersion(), 72);
}

// Records that are not finished need their capture as the source for a retry, while an output they
// never committed is disposable. The four records cover a known hash, a blank hash, a missing
// capture and a finished record.
TEST_F(RepairStepTest, UnfinishedArchiveRecordsGetTheirCapturesAndOutputsRepaired)
{
    // The rows are inserted after step 72 to 73, so its disk check cannot alter them before the
    // archive repair sees them.
    runTo(73);
    const QString root = config.archive.rootDir;
    // Three different sizes, 11, 12 and 13, so that each measured size can be traced to its file.
    writeFile(root + QStringLiteral("/cap-hash"), 11);
    writeFile(root + QStringLiteral("/cap-nohash"), 12);
    writeFile(root + QStringLiteral("/out-present"), 13);
    // Starts as reclaimable, which would allow its removal; record 1 still needs it, so it has to
    // become durable.
    artifact(31, "capture:1", 1, "NULL", "capture", QString(), root + QStringLiteral("/cap-hash"), "reclaimable", "unknown");
    artifact(32, "capture:2", 1, "NULL", "capture", QString(), root + QStringLiteral("/cap-nohash"), "durable", "verified");
    artifact(33, "capture:3", 1, "NULL", "capture", QString(), root + QStringLiteral("/cap-missing"), "durable");
    artifact(34, "archive:1", 1, "NULL", "archive", QString(), root + QStringLiteral("/out-present"), "verified");
    artifact(35, "archive:2", 1, "NULL", "archive", QString(), root + QStringLiteral("/out-missing"), "verified");
    // No file is written at out-done. As record 4 has succeeded, its output must be left alone
    // even so.
    artifact(36, "archive:3", 1, "NULL", "archive", QString(), root + QStringLiteral("/out-done"), "verified");
    // Records 1 to 3 are unfinished in different ways: failed, captured and queued. Record 2 has a
    // hash of two blanks and an updated_at far in the future.
    sql(QStringLiteral(
        "INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_id, file_id, file_name, src_node, "
        "archive_root, status, capture_sha256, capture_artifact_id, archive_artifact_id, created_at, updated_at) VALUES"
        "(1, 'a1', 'corp-a', 1, 't', 'f1', 'n', 'node-a', '/x', 'failed', 'h1', 31, 34, 1, 100),"
        "(2, 'a2', 'corp-a', 1, 't', 'f2', 'n', 'node-a', '/x', 'captured', '  ', 32, 35, 1, 9999999999),"
        "(3, 'a3', 'corp-a', 1, 't', 'f3', 'n', 'node-a', '/x', 'queued', NULL, 33, NULL, 1, 100),"
        "(4, 'a4', 'corp-a', 1, 't', 'f4', 'n', 'node-a', '/x', 'success', 'h4', NULL, 36, 1, 100)"));
    ASSERT_EQ(timedStep(), QString());
    // The captures 31 to 33 all become the sole retry source, even where the file or hash is
    // missing. The blank hash of record 2 is copied but not accepted, so row 32 drops from
    // verified to unknown. Outputs 34 and 35 lose their verified manifest, and row 36 is
    // unchanged.
    EXPECT_EQ(rows(QStringLiteral("SELECT id || '|' || state || '|' || manifest_state || '|' || physical_size || '|' || "
                                  "IFNULL(sha256, '-') || '|' || sole_retry_source || '|' || IFNULL(error_code, '-') "
                                  "FROM content_artifact WHERE id >= 31 ORDER BY id")),
              (QStringList{"31|durable|verified|11|h1|1|-",
                           "32|unknown|unknown|12|  |1|schema74_capture_hash_unknown",
                           "33|unknown|unknown|0|-|1|schema74_capture_retry_source_missing",
                           "34|reclaimable|abandoned|13|-|0|-",
                           "35|deleted|abandoned|0|-|0|schema74_missing_uncommitted_archive",
                           "36|verified|verified|0|-|0|-"}));
    const QStringList records = rows(QStringLiteral(
        "SELECT id || '|' || IFNULL(archive_artifact_id, '-') || '|' || updated_at FROM file_archive_record ORDER BY id"));
    ASSERT_EQ(records.size(), 4);
    // The output is still on disk, so the record keeps its link to row 34 although that row is now
    // reclaimable.
    EXPECT_EQ(records[0], QStringLiteral("1|34|100"));
    // The output is missing, so the link to row 35 is cleared; the later updated_at must not be
    // set back to the time of the step.
    EXPECT_EQ(records[1], QStringLiteral("2|-|9999999999"));
    EXPECT_EQ(records[2], QStringLiteral("3|-|100"));
    // A finished record keeps its link and its time.
    EXPECT_EQ(records[3], QStringLiteral("4|36|100"));
    EXPECT_EQ(recordedVersion(), 74);
}

// The same all-or-nothing rule for step 73 to 74, applied to the captures of unfinished records.
TEST_F(RepairStepTest, ArchiveRootRefusals)
{
    struct Case {
        const char* root;      // archive.rootDir; "%1" is the test's archive folder
        const char* path;      // the capture's path
        const char* error;     // null for success
    };
    // In turn: no root, so no path can lie inside it; a path outside the root; and a path inside
    // it that is a folder where a capture has to be a file.
    const Case cases[] = {
        {"", "/anything", "schema_migration_73_74_capture_path_outside_managed_root:31"},
        {"%1", "/etc/hosts", "schema_migration_73_74_capture_path_outside_managed_root:31"},
        {"%1", "%1/dir", "schema_migration_73_74_capture_path_type_conflict:31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TearDown();
        SetUp();
        // Runs before the root is changed below, so the steps up to 73 still work with a valid
        // archive root.
        runTo(73);
        const QString root = config.archive.rootDir;
        QDir().mkpath(root + QStringLiteral("/dir"));
        // The folder for the third case is made under the real root; only afterwards does the
        // configuration get the root of this case, which is empty in the first one.
        config.archive.rootDir = QString::fromLatin1(c.root).arg(root);
        artifact(31, "capture:1", 1, "NULL", "capture", QString(), QString::fromLatin1(c.path).arg(root), "durable");
        // The record has failed and is therefore unfinished, which is what makes the step look at
        // capture 31 at all.
        sql(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_id, file_id, "
                           "file_name, src_node, archive_root, status, capture_artifact_id, created_at, updated_at) "
                           "VALUES(1, 'a1', 'corp-a', 1, 't', 'f1', 'n', 'node-a', '/x', 'failed', 31, 1, 1)"));
        const std::string before = dumpDatabaseContent(config.dbPath);
        EXPECT_EQ(step(), QString::fromLatin1(c.error));
        EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
    }
    // With nothing unfinished, an empty archive root is no obstacle.
    TearDown();
    SetUp();
    runTo(73);
    // SetUp has just set the root again, so it has to be cleared after it, right before the step.
    config.archive.rootDir.clear();
    EXPECT_EQ(step(), QString());
}

// Checks the containment rule by itself, without a database: the path has to lie below the root,
// both by its cleaned name and, where it exists, by its canonical form.
TEST(PathIsInsideRoot, StrictlyBelowTheRootWithCaseAndThroughLinks)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.filePath(QStringLiteral("root"));
    // mkpath creates the root along with its subfolder.
    QDir().mkpath(root + QStringLiteral("/in"));
    QDir().mkpath(tmp.filePath(QStringLiteral("out")));
    // A link inside the root that leads to its neighbour "out", for the cases where name and real
    // place disagree.
    ASSERT_EQ(::symlink(tmp.filePath(QStringLiteral("out")).toLocal8Bit().constData(),
                        (root + QStringLiteral("/link")).toLocal8Bit().constData()),
              0);
    struct Case {
        QString path;
        QString root;
        bool inside;
    };
    // Worth keeping apart: "rootx/in" begins with the same letters as the root but is another
    // folder, so comparing the start of the text is not enough. "root/in/../../out" becomes "out"
    // beside the root once cleaned. The root itself is not inside, with or without a final slash,
    // while a final slash on the root argument changes nothing. A blank root contains nothing.
    const Case cases[] = {
        {QString(), root, false},
        {root + QStringLiteral("/in"), QStringLiteral("  "), false},
        {root, root, false},
        {root + QStringLiteral("/"), root, false},
        {root + QStringLiteral("/in"), root, true},
        {root + QStringLiteral("/in"), root + QStringLiteral("/"), true},
        {root + QStringLiteral("/not-there/x"), root, true},
        {root + QStringLiteral("x/in"), root, false},
        {root + QStringLiteral("/in/../../out"), root, false},
        {root + QStringLiteral("/link"), root, false},         // canonical form lies outside
        {root + QStringLiteral("/link/new"), root, true},      // does not exist: the name test stands
        {tmp.filePath(QStringLiteral("Root/in")), root, false}, // file names differ by case on this platform
        {QStringLiteral("/srv/Data/x"), QStringLiteral("/srv/data"), false},
        {QStringLiteral("in"), QDir::currentPath(), true},     // relative paths are taken against the current folder
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathIsInsideRoot(c.path, c.root), c.inside) << c.path.toStdString() << " in " << c.root.toStdString();
}
