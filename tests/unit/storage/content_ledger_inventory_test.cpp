// Storage inventory scans against real trees under the fixture's data and archive roots: scope, take-over of a
// stopped scan, what the task files and archive records register, the check of every artifact against the disk,
// the untracked files of the tenant, the progress cursors and the entry writer's merge rule.
#include "reclaim_fixture.h"

#include "core/vyrn_common.h"
#include "storage/vyrn_content_ledger.h"
#include "support/qstring_print.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

#include <ostream>

using Scene = ReclaimTest::Scene;

// Tests put files on disk and rows in the database, run a scan and read the result back as text,
// one line per row with fields joined by a vertical bar. Expected values are therefore plain
// strings, and the field positions matter to the helpers that cut them apart.
class InventoryTest : public ReclaimTest
{
  protected:
    // A negative tenant and a null corp stand for the fixture's own scope. Zero and a blank string
    // are passed on as they are, which lets a test submit a bad scope.
    QJsonObject scan(qint64 tenant = -1, const QString& corp = QString())
    {
        // Cleared first so that an error left by an earlier scan is not taken for one of this
        // scan.
        lastError.clear();
        return ledger().runInventoryScan(tenant < 0 ? tenantId : tenant, corp.isNull() ? corpId : corp,
                                         QStringLiteral("ops"), &lastError);
    }
    // Runs a scan that must succeed and returns its id. The checks do not stop the test, so after
    // a failure the id may be empty and later checks will fail as well.
    QString scanOk()
    {
        const QJsonObject s = scan();
        EXPECT_EQ(lastError, QString());
        EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
        return s.value(QStringLiteral("scanId")).toString();
    }
    // Writes bytes at a path under the data root (or an absolute path), making its directories.
    QString put(const QString& path, const QByteArray& bytes)
    {
        const QString abs = QDir::isAbsolutePath(path) ? path : config().dataRoot + QLatin1Char('/') + path;
        EXPECT_TRUE(QDir().mkpath(QFileInfo(abs).path()));
        // The file is closed when the function returns, so its bytes are written out before a scan
        // looks for them. An existing file at the path is replaced.
        QFile f(abs);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << abs.toStdString();
        f.write(bytes);
        return abs;
    }
    // Builds the directory with the program's own path function from the stored node, task id and
    // file id, so the rows must exist before it is called.
    QString fileDir(const Scene& s)
    {
        const QVariantMap task = row(QStringLiteral("task"), s.taskPk);
        const QVariantMap file = row(QStringLiteral("task_file"), s.filePk);
        return taskFileStorageDir(config(), task.value(QStringLiteral("src_node")).toString(), tenantKey(tenantId),
                                  task.value(QStringLiteral("task_id")).toString(),
                                  file.value(QStringLiteral("file_id")).toString());
    }
    // Turns an absolute path into the form used for relative_path and for the locators of the data
    // role.
    QString relative(const QString& abs)
    {
        return QDir(config().dataRoot).relativeFilePath(abs);
    }
    // "type|state|manifest|size|sole" of the file's artifacts of one type.
    QStringList artifactsOf(qint64 filePk, const QString& type)
    {
        QStringList out;
        QSqlQuery q(conn());
        // In SQL, joining text with a null gives null, so these four columns must be set for a
        // line to appear; a null would show up as an empty string.
        q.prepare(QStringLiteral("SELECT state||'|'||manifest_state||'|'||physical_size||'|'||sole_retry_source "
                                 "FROM content_artifact WHERE file_pk=? AND artifact_type=? ORDER BY id"));
        q.addBindValue(filePk);
        q.addBindValue(type);
        EXPECT_TRUE(q.exec());
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    // "role|locator|classification|reason|size|count|mtime|artifact" per entry of the scan, by locator.
    QStringList entries(const QString& scanId)
    {
        QStringList out;
        QSqlQuery q(conn());
        // Nullable columns are replaced by a dash, since one null would blank out the whole line.
        // Counted from 0, the locator is field 1, the classification 2, the reason 3 and the
        // artifact 7; code that cuts lines apart relies on these positions.
        q.prepare(QStringLiteral(
            "SELECT volume_role||'|'||relative_locator||'|'||classification||'|'||COALESCE(protected_reason,'-')||'|'||"
            "physical_size||'|'||file_count||'|'||COALESCE(observed_mtime,'-')||'|'||COALESCE(artifact_id,'-') "
            "FROM storage_inventory_entry WHERE scan_id=? ORDER BY volume_role, relative_locator"));
        q.addBindValue(scanId);
        EXPECT_TRUE(q.exec());
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    // Compares the whole locator, not a prefix, and returns an empty string when the scan has no
    // entry there.
    QString entryAt(const QString& scanId, const QString& locator)
    {
        for (const QString& e : entries(scanId))
            if (e.section(QLatin1Char('|'), 1, 1) == locator)
                return e;
        return QString();
    }
    // Cursors are overwritten as a scan advances, so the finished row shows just the last one.
    // This keeps a log of them and must be called before the scan to be observed.
    void logCursors()
    {
        ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TABLE cursor_log(data TEXT, archive TEXT)")), QString());
        // A temporary trigger fires for writes made through its own connection, so the log depends
        // on the ledger using the same one as the test. It adds a row whenever data_cursor is
        // assigned, along with the archive cursor of that moment.
        ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER cursor_log_t AFTER UPDATE OF data_cursor ON "
                                      "storage_inventory_scan BEGIN INSERT INTO cursor_log "
                                      "VALUES(NEW.data_cursor, NEW.archive_cursor); END")),
                  QString());
    }
    QStringList cursorsLike(const QString& prefix)
    {
        QStringList out;
        QSqlQuery q(conn());
        // Returns the pairs in the order in which they were written. The underscores in the
        // prefixes are wildcards for LIKE, but they also match themselves, so the prefixes used
        // here work.
        q.prepare(QStringLiteral("SELECT data||'/'||archive FROM cursor_log WHERE data LIKE ? ORDER BY rowid"));
        q.addBindValue(prefix + QLatin1Char('%'));
        EXPECT_TRUE(q.exec());
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // Holds the error of the latest scan; empty after one that succeeded.
    QString lastError;
};

TEST_F(InventoryTest, ScopeFinishedRunsAndTakeOverOfAStoppedScan)
{
    // Taken before the refused calls to show that a bad scope is turned down before anything is
    // written, including a scan row.
    const QString before = snapshot();
    for (const auto& scope :
         {std::make_pair(qint64(0), QStringLiteral("corp-l")), std::make_pair(tenantId, QStringLiteral("   "))}) {
        EXPECT_TRUE(scan(scope.first, scope.second).isEmpty());
        EXPECT_EQ(lastError, QStringLiteral("bad_inventory_scope"));
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")), 0);
    EXPECT_EQ(snapshot(), before);

    put(QStringLiteral("task/node-a/%1/x/stray.bin").arg(tenantKey(tenantId)), "12345");
    const QJsonObject first = scan();
    // Surrounding spaces in the corp are trimmed: both results must report corp-l, and both find
    // the stray file.
    const QJsonObject second = scan(tenantId, QStringLiteral("  corp-l "));
    const QRegularExpression idPattern(QStringLiteral("^INV[0-9A-F]{32}$"));
    for (const QJsonObject& s : {first, second}) {
        EXPECT_TRUE(idPattern.match(s.value(QStringLiteral("scanId")).toString()).hasMatch());
        EXPECT_EQ(s.value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-l"));
        // The tenant id and the byte totals are strings in the JSON, while the row count and the
        // times are numbers. The 5 bytes of stray.bin are the sole entry, hence one row scanned
        // and zero in the other two totals.
        EXPECT_EQ(s.value(QStringLiteral("tenantId")), QJsonValue(QString::number(tenantId)));
        EXPECT_EQ(s.value(QStringLiteral("untrackedProtectedBytes")), QJsonValue(QStringLiteral("5")));
        EXPECT_EQ(s.value(QStringLiteral("trackedBytes")), QJsonValue(QStringLiteral("0")));
        EXPECT_EQ(s.value(QStringLiteral("conflictBytes")), QJsonValue(QStringLiteral("0")));
        EXPECT_EQ(s.value(QStringLiteral("rowsScanned")), QJsonValue(1));
        EXPECT_EQ(s.value(QStringLiteral("createdAt")), QJsonValue(double(kNow)));
        EXPECT_EQ(s.value(QStringLiteral("finishedAt")), QJsonValue(double(kNow)));
        // The state and the nine fields checked above make ten, so an additional field would be
        // noticed here.
        EXPECT_EQ(s.size(), 10);
    }
    // A finished scan is not reused: the second call gets an id of its own, and both rows stay at
    // generation 1.
    EXPECT_NE(first.value(QStringLiteral("scanId")), second.value(QStringLiteral("scanId")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan WHERE state='ready' AND "
                                   "generation=1 AND data_cursor='complete' AND archive_cursor='complete'")),
              2);

    // A scan that stopped part-way is taken over: same id, next generation, its old entries gone.
    const QString stopped = QStringLiteral("INV0000000000000000000000000000STOP");
    // Imitates a scan that ended without reaching ready or failed. It belongs to the same corp and
    // tenant as the next call, which is how that call comes to find it.
    insertRow(QStringLiteral("storage_inventory_scan"), {{QStringLiteral("scan_id"), stopped},
                                                         {QStringLiteral("job_key"), QStringLiteral("k")},
                                                         {QStringLiteral("corp_id"), corpId},
                                                         {QStringLiteral("tenant_id"), tenantId},
                                                         {QStringLiteral("state"), QStringLiteral("reconciling")},
                                                         {QStringLiteral("generation"), 1},
                                                         {QStringLiteral("created_at"), 500},
                                                         {QStringLiteral("updated_at"), 500}});
    // An entry of the stopped run for a file that is not on disk. Left in place, its 99 bytes
    // would distort the resumed scan.
    ASSERT_TRUE(ledger().upsertInventoryEntry(stopped, corpId, tenantId, QStringLiteral("data"),
                                              QStringLiteral("old/entry"), QStringLiteral("d"), 0,
                                              QStringLiteral("untracked_protected"), 99, 1, QString(), 0));
    const QJsonObject resumed = scan();
    EXPECT_EQ(resumed.value(QStringLiteral("scanId")).toString(), stopped);
    // The start time of the stopped scan is kept, so taking it over does not make it look newly
    // created.
    EXPECT_EQ(resumed.value(QStringLiteral("createdAt")), QJsonValue(500));
    EXPECT_EQ(value(QStringLiteral("SELECT generation FROM storage_inventory_scan WHERE scan_id=?"), {stopped}), 2);
    EXPECT_EQ(entryAt(stopped, QStringLiteral("old/entry")), QString());
    // Just the entry for stray.bin remains, so the old one was removed and not merely added to.
    EXPECT_EQ(entries(stopped).size(), 1);

    // After a failed scan a new one is inserted; the failed one keeps its code and entries.
    ASSERT_EQ(exec(QStringLiteral("UPDATE storage_inventory_scan SET state='failed', error_code='boom' "
                                  "WHERE scan_id=?"),
                   {stopped}),
              QString());
    // Failed is a final state, unlike reconciling: the scan that follows does not take the row
    // over but starts under a new id.
    const QString next = scanOk();
    EXPECT_NE(next, stopped);
    EXPECT_EQ(value(QStringLiteral("SELECT error_code FROM storage_inventory_scan WHERE scan_id=?"), {stopped}),
              QStringLiteral("boom"));
    // The failed scan had one entry and still has it, so clearing entries is limited to the scan
    // being resumed.
    EXPECT_EQ(entries(stopped).size(), 1);
}

TEST_F(InventoryTest, TaskFilesRegisterWhatLiesInTheirDirectories)
{
    // A finished file of a failed task with its merged file on disk.
    const Scene failedTask = scene({{QStringLiteral("status"), QStringLiteral("E")}},
                                   {{QStringLiteral("sha256_server"), QStringLiteral("ab")}});
    // Seven bytes, which the registered artifact must report as its size. The file is finished, so
    // the final is durable, but the failed task leaves its manifest abandoned.
    put(fileDir(failedTask) + QStringLiteral("/final"), QByteArray(7, 'f'));
    // A cancelled file whose chunk directory holds three chunks.
    const Scene cancelled =
        scene({{QStringLiteral("status"), QStringLiteral("C")}}, {{QStringLiteral("status"), QStringLiteral("C")}});
    put(fileDir(cancelled) + QStringLiteral("/chunk/0"), QByteArray(10, 'a'));
    put(fileDir(cancelled) + QStringLiteral("/chunk/1"), QByteArray(20, 'b'));
    // A nested and hidden chunk. It must be counted for the directory to reach 10 + 20 + 30 = 60
    // bytes.
    put(fileDir(cancelled) + QStringLiteral("/chunk/sub/.2"), QByteArray(30, 'c'));
    // Encrypted copies without a known hash in a cancelled task: one without sidecar, one with.
    const Scene bare = scene({{QStringLiteral("status"), QStringLiteral("C")}});
    // The usual place of the encrypted copy, with no task_file_crypto row pointing to it. Without
    // sidecar and hash, a cancelled task leaves it reclaimable.
    put(fileDir(bare) + QStringLiteral("/cipher/final.yvok"), QByteArray(9, 'x'));
    const Scene sidecar = scene({{QStringLiteral("status"), QStringLiteral("C")}});
    const QString moved = QStringLiteral("task/node-a/%1/elsewhere/c.yvok").arg(tenantKey(tenantId));
    put(moved, QByteArray(11, 'y'));
    // The sidecar next to the copy is the difference from the case before: this copy becomes
    // durable and committed, and is marked as the sole source for a retry.
    put(moved + QStringLiteral(".meta.json"), "{}");
    // The crypto row points to a place outside the file's own directory, and its path starts with
    // a slash. The artifact is expected to store it without that slash.
    insertRow(QStringLiteral("task_file_crypto"), {{QStringLiteral("file_pk"), sidecar.filePk},
                                                   {QStringLiteral("cipher_rel_path"), QStringLiteral("/") + moved},
                                                   {QStringLiteral("created_at"), 1},
                                                   {QStringLiteral("updated_at"), 1}});
    // Plain copies kept for download.
    const Scene plain = scene();
    put(fileDir(plain) + QStringLiteral("/plain/final"), QByteArray(4, 'p'));
    // Prepared copies lie two directories below prepared, one file in each branch, and each
    // becomes an artifact of its own.
    put(fileDir(plain) + QStringLiteral("/plain/prepared/a/b/final"), QByteArray(5, 'q'));
    put(fileDir(plain) + QStringLiteral("/plain/prepared/c/d/final"), QByteArray(6, 'r'));
    // A decryption still writing its copy is left alone; a temporary file its writer left long ago is not.
    put(fileDir(plain) + QStringLiteral("/plain/prepared/e/f/final.0123456789abcdef.tmp"), QByteArray(7, 's'));
    {
        // Same naming scheme as the fresh temporary file above, but its time is set back by an
        // hour. Age is what separates the two: this one is registered with its 8 bytes and the
        // other stays untracked.
        QFile stale(
            put(fileDir(plain) + QStringLiteral("/plain/prepared/g/h/final.fedcba9876543210.tmp"), QByteArray(8, 't')));
        ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    // A merged file that already has an artifact at that place, in whatever state.
    const Scene known = scene();
    const QString knownPath = put(fileDir(known) + QStringLiteral("/final"), QByteArray(12, 'k'));
    // The row says 3 bytes and the file has 12. The scan must correct the size without changing
    // state or manifest, and without adding a second artifact for the same path.
    const qint64 knownId =
        artifact(known, QStringLiteral("final"), QStringLiteral("staging"), QStringLiteral("building"),
                 {{QStringLiteral("relative_path"), relative(knownPath)}, {QStringLiteral("physical_size"), 3}});

    const QString scanId = scanOk();

    EXPECT_EQ(artifactsOf(failedTask.filePk, QStringLiteral("final")),
              QStringList{QStringLiteral("durable|abandoned|7|0")});
    EXPECT_EQ(artifactsOf(cancelled.filePk, QStringLiteral("chunk")),
              QStringList{QStringLiteral("reclaimable|building|60|0")});
    EXPECT_EQ(artifactsOf(bare.filePk, QStringLiteral("cipher")),
              QStringList{QStringLiteral("reclaimable|abandoned|9|0")});
    // The 11 bytes are those of the encrypted copy; the two bytes of its sidecar are not added.
    EXPECT_EQ(artifactsOf(sidecar.filePk, QStringLiteral("cipher")),
              QStringList{QStringLiteral("durable|committed|11|1")});
    EXPECT_EQ(value(QStringLiteral("SELECT relative_path FROM content_artifact WHERE file_pk=? AND "
                                   "artifact_type='cipher'"),
                    {sidecar.filePk}),
              moved);
    EXPECT_EQ(artifactsOf(plain.filePk, QStringLiteral("plain")),
              QStringList{QStringLiteral("reclaimable|verified|4|0")});
    // Sorted because the order of the ids follows the order in which the directories were visited,
    // which is not fixed. The 7-byte file still being written must not appear.
    QStringList prepared = artifactsOf(plain.filePk, QStringLiteral("prepared"));
    prepared.sort();
    EXPECT_EQ(prepared,
              (QStringList{QStringLiteral("reclaimable|verified|5|0"), QStringLiteral("reclaimable|verified|6|0"),
                           QStringLiteral("reclaimable|verified|8|0")}));
    // Left as it was by the registration; the disk check corrected only its size.
    EXPECT_EQ(artifactsOf(known.filePk, QStringLiteral("final")), QStringList{QStringLiteral("staging|building|12|0")});
    EXPECT_EQ(version(knownId), 4);
    // One row in all for this file: the merged file at a path already on record is recognised and
    // not registered again.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=?"), {known.filePk}), 1);
    // Every found file is accounted for; only the sidecar and the copy still being written, which no artifact
    // names, are untracked.
    QStringList notTracked;
    // Everything not classified as tracked, cut down to locator, classification and reason. An
    // unexpected leftover of any of the scenes above would show up in this list.
    for (const QString& e : entries(scanId))
        if (e.section(QLatin1Char('|'), 2, 2) != QLatin1String("tracked"))
            notTracked << e.section(QLatin1Char('|'), 1, 3);
    notTracked.sort();
    EXPECT_EQ(notTracked,
              (QStringList{relative(fileDir(plain)) + QStringLiteral("/plain/prepared/e/f/final.0123456789abcdef.tmp|"
                                                                     "untracked_protected|untracked_managed_file"),
                           moved + QStringLiteral(".meta.json|untracked_protected|untracked_managed_file")}));
}

TEST_F(InventoryTest, ContentObjectRegistrationIsAllOrNothingPerFile)
{
    // A file of a running task without a content object, so the scan has to create the object and
    // then bind the file to it.
    const qint64 taskPk = addTask({{QStringLiteral("status"), QStringLiteral("W")}});
    const qint64 filePk = addFile(taskPk);
    const qint64 objectsBefore = count(QStringLiteral("SELECT COUNT(*) FROM content_object"));
    // Makes the binding fail after the content object has been inserted, which is the moment at
    // which a half-done registration could be left behind. The raised error undoes the refused
    // statement; undoing the insert before it is up to the ledger.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER refuse_bind BEFORE UPDATE OF content_object_id ON task_file "
                                  "BEGIN SELECT RAISE(ABORT,'bind_refused'); END")),
              QString());
    EXPECT_TRUE(scan().isEmpty());
    EXPECT_TRUE(lastError.startsWith(QStringLiteral("content_task_file_bind_failed:"))) << lastError.toStdString();
    // The new content object must be gone again. Otherwise each repeated scan would leave one more
    // object that no file uses.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_object")), objectsBefore);
    EXPECT_TRUE(value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).isNull());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=?"), {filePk}), 0);
    // The scan row stays as a record of the failure, with the same text that the caller receives.
    // It is also the first scan of this test, so the query yields a single row.
    EXPECT_EQ(value(QStringLiteral("SELECT state||':'||error_code FROM storage_inventory_scan")),
              QStringLiteral("failed:") + lastError);

    // Once the file can be bound, the next scan registers it exactly once.
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER refuse_bind")), QString());
    // Run twice on purpose: the first scan registers the file, and the second must find that done
    // and add neither an object nor an artifact.
    scanOk();
    scanOk();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_object")), objectsBefore + 1);
    // The test puts no chunks on disk, so the chunk artifact of an unfinished file is registered
    // even without bytes.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"),
                    {filePk}),
              1);
}

TEST_F(InventoryTest, ArchiveRecordsRegisterTheirCopiesAndAreLinked)
{
    const Scene s = scene();
    const QString archive = config().archive.rootDir;
    // The two copies differ in size, 8 and 3 bytes, so the results show which file became which
    // artifact.
    put(archive + QStringLiteral("/r/copy.bin"), QByteArray(8, 'a'));
    put(archive + QStringLiteral("/r/capture.bin"), QByteArray(3, 'c'));
    const qint64 running = archiveRecord(s, QStringLiteral("running"));
    // The capture path begins with a slash and the archive path does not; both have to resolve to
    // files under the archive root.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET archive_rel_path='r/copy.bin', "
                                  "capture_rel_path='/r/capture.bin' WHERE id=?"),
                   {running}),
              QString());
    // A record whose copies are not on disk registers nothing and is not touched.
    const qint64 absent = archiveRecord(s, QStringLiteral("success"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET archive_rel_path='r/gone.bin' WHERE id=?"), {absent}),
              QString());

    const QString scanId = scanOk();

    // While the record is still running, the capture is a verified source and the sole one for a
    // retry. The archive copy may be incomplete, so its state and manifest are unknown.
    EXPECT_EQ(artifactsOf(s.filePk, QStringLiteral("capture")), QStringList{QStringLiteral("durable|verified|3|1")});
    EXPECT_EQ(artifactsOf(s.filePk, QStringLiteral("archive")), QStringList{QStringLiteral("unknown|unknown|8|0")});
    const QVariantMap rec = row(QStringLiteral("file_archive_record"), running);
    // The record must point back to both artifacts. In this test the queries by type find one row
    // each, since the record without files registers none.
    EXPECT_EQ(rec.value(QStringLiteral("capture_artifact_id")),
              value(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_type='capture'")));
    EXPECT_EQ(rec.value(QStringLiteral("archive_artifact_id")),
              value(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_type='archive'")));
    EXPECT_EQ(rec.value(QStringLiteral("updated_at")).toLongLong(), kNow);
    // The time from the setup is still there, so the record whose file is missing was not written
    // at all, not even with unchanged values.
    EXPECT_EQ(row(QStringLiteral("file_archive_record"), absent).value(QStringLiteral("updated_at")).toLongLong(),
              1000);
    // Recorded under the archive role with a locator relative to the archive root, without the
    // leading slash of the stored path.
    EXPECT_TRUE(entryAt(scanId, QStringLiteral("r/capture.bin")).startsWith(QStringLiteral("archive|")));
}

TEST_F(InventoryTest, EveryArtifactIsCheckedAgainstTheDisk)
{
    const Scene s = scene();
    // Bytes gone.
    const qint64 gone = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"),
                                 {{QStringLiteral("physical_size"), 50}});
    // Outside both roots, under a role of its own.
    const QString outside = put(root() + QStringLiteral("/outside/x.bin"), "abc");
    // Known by an absolute path alone, since its relative path is empty. The file exists and can
    // be measured, but it lies in neither root.
    const qint64 foreign = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("verified"),
                                    {{QStringLiteral("relative_path"), QStringLiteral("")},
                                     {QStringLiteral("external_path"), outside},
                                     {QStringLiteral("volume_role"), QStringLiteral("temporary")}});
    // A directory holding a symbolic link.
    const qint64 linked = artifact(s, QStringLiteral("chunk"), QStringLiteral("staging"), QStringLiteral("building"));
    const QString linkedDir = materialize(linked);
    // The link points outside the data root. Its presence is enough to make the whole directory a
    // conflict, although the artifact's own path is in order.
    ASSERT_TRUE(QFile::link(outside, linkedDir + QStringLiteral("/link")));
    // Two content objects at one path: the later one conflicts.
    const Scene other = scene();
    const qint64 firstAtPath =
        artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"),
                 {{QStringLiteral("relative_path"), QStringLiteral("shared/one.bin")}});
    // The doubled slash is another spelling of the same path, so the clash is found when paths are
    // compared in cleaned form and missed when compared as raw text.
    const qint64 secondAtPath =
        artifact(other, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"),
                 {{QStringLiteral("relative_path"), QStringLiteral("shared//one.bin")}});
    put(QStringLiteral("shared/one.bin"), QByteArray(21, 's'));
    // Containers are not checked.
    const qint64 container = artifact(
        s, QStringLiteral("prepared"), QStringLiteral("durable"), QStringLiteral("verified"),
        {{QStringLiteral("physical_accounting"), QStringLiteral("container")}, {QStringLiteral("physical_size"), 77}});

    const QString scanId = scanOk();

    const QString goneLocator =
        row(QStringLiteral("content_artifact"), gone).value(QStringLiteral("relative_path")).toString();
    // The entry stays tracked, because an artifact still claims the place, and carries the reason,
    // zero bytes, zero files and no time.
    EXPECT_EQ(entryAt(scanId, goneLocator),
              QStringLiteral("data|%1|tracked|artifact_bytes_missing|0|0|-|%2").arg(goneLocator).arg(gone));
    const QVariantMap goneRow = row(QStringLiteral("content_artifact"), gone);
    // The recorded size falls from 50 to 0, so totals taken from the artifacts no longer count
    // bytes that are gone.
    EXPECT_EQ(goneRow.value(QStringLiteral("physical_size")).toLongLong(), 0);
    EXPECT_EQ(goneRow.value(QStringLiteral("error_code")).toString(), QStringLiteral("artifact_bytes_missing"));
    EXPECT_EQ(version(gone), 4);

    // A locator made up from the artifact id replaces the absolute path, which has no relative
    // form under a managed root. The 3 bytes are still measured, and the artifact's own role is
    // kept.
    const QString foreignLocator = QStringLiteral("outside-managed-root/%1").arg(foreign);
    EXPECT_TRUE(
        entryAt(scanId, foreignLocator)
            .startsWith(QStringLiteral("temporary|%1|conflict|artifact_locator_unsafe|3|1|").arg(foreignLocator)));
    EXPECT_EQ(row(QStringLiteral("content_artifact"), foreign).value(QStringLiteral("error_code")).toString(),
              QStringLiteral("artifact_locator_unsafe"));

    const QString linkedLocator = relative(linkedDir);
    EXPECT_TRUE(entryAt(scanId, linkedLocator)
                    .startsWith(QStringLiteral("data|%1|conflict|artifact_locator_unsafe|20|2|").arg(linkedLocator)));

    // The artifact registered first keeps a clean row. The error goes to the later one, whose
    // content object differs from that of the first.
    EXPECT_TRUE(row(QStringLiteral("content_artifact"), firstAtPath).value(QStringLiteral("error_code")).isNull());
    EXPECT_EQ(row(QStringLiteral("content_artifact"), secondAtPath).value(QStringLiteral("error_code")).toString(),
              QStringLiteral("multiple_content_objects_share_locator"));
    // Both artifacts share one entry, so the 21 bytes are counted once. It ends with a dash
    // because it can no longer name a single owner.
    const QString shared = entryAt(scanId, QStringLiteral("shared/one.bin"));
    EXPECT_TRUE(
        shared.startsWith(QStringLiteral("data|shared/one.bin|conflict|multiple_artifacts_share_locator|21|1|")))
        << shared.toStdString();
    EXPECT_TRUE(shared.endsWith(QStringLiteral("|-")));

    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry WHERE artifact_id=?"), {container}),
              0);
    EXPECT_EQ(row(QStringLiteral("content_artifact"), container).value(QStringLiteral("physical_size")).toLongLong(),
              77);

    // Still gone: nothing changes. Back on disk: the error clears and the version moves once more.
    scanOk();
    EXPECT_EQ(version(gone), 4);
    // Other bytes than before, 13 where the row once said 50: the scan accepts what it finds and
    // takes over the new size.
    put(goneLocator, QByteArray(13, 'g'));
    const QString third = scanOk();
    EXPECT_EQ(version(gone), 5);
    EXPECT_TRUE(row(QStringLiteral("content_artifact"), gone).value(QStringLiteral("error_code")).isNull());
    EXPECT_EQ(row(QStringLiteral("content_artifact"), gone).value(QStringLiteral("physical_size")).toLongLong(), 13);
    EXPECT_TRUE(entryAt(third, goneLocator).startsWith(QStringLiteral("data|%1|tracked|-|13|1|").arg(goneLocator)));
}

TEST_F(InventoryTest, UntrackedFilesOfTheTenantOnlyAreRecorded)
{
    const QString mine = tenantKey(tenantId);
    const Scene s = scene();
    const QString dir = fileDir(s);
    // Lies in the file's own directory, but no artifact names it. The path is kept because its
    // time on disk is part of the expected entry.
    const QString stray = put(dir + QStringLiteral("/stray.tmp"), QByteArray(17, 's'));
    put(dir + QStringLiteral("/.hidden"), QByteArray(2, 'h'));
    // Not this tenant's, or inside what artifacts account for.
    put(QStringLiteral("task/node-a/%1").arg(mine) + QStringLiteral("0/T/F/other.bin"), "x");
    // No directory of this path names a tenant, so the file cannot be assigned to one and is left
    // out. The next one has a directory that merely begins with the tenant's key.
    put(QStringLiteral("loose.bin"), "x");
    put(QStringLiteral("misc/%1-old/f.bin").arg(mine), "x");
    // An artifact for a whole directory: the files below it count as covered and must not be
    // listed one by one as untracked.
    const qint64 chunk = artifact(s, QStringLiteral("chunk"), QStringLiteral("staging"), QStringLiteral("building"),
                                  {{QStringLiteral("relative_path"), relative(dir + QStringLiteral("/chunk"))}});
    materialize(chunk);
    const QString finalPath = put(dir + QStringLiteral("/final"), "final");
    artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"),
             {{QStringLiteral("relative_path"), relative(finalPath)}});
    // Differs from the tracked final in letter case alone. The expected list leaves it out, so
    // covered paths are matched without regard to case.
    put(dir + QStringLiteral("/FINAL"), "other spelling");
    // A tenant directory spelled in other letter case still belongs to the tenant.
    put(QStringLiteral("misc/%1/upper.bin").arg(mine.toUpper()), "up");
    // Symbolic links: dangling, into the root, out of it.
    const QString outside = put(root() + QStringLiteral("/outside/t.bin"), "out");
    ASSERT_TRUE(QFile::link(dir + QStringLiteral("/nowhere"), dir + QStringLiteral("/dangling")));
    ASSERT_TRUE(QFile::link(finalPath, dir + QStringLiteral("/inside")));
    // The link out of the root is missing from the expected list, whereas the dangling one and the
    // one pointing inside are recorded as conflicts.
    ASSERT_TRUE(QFile::link(outside, dir + QStringLiteral("/escape")));

    const QString scanId = scanOk();

    const QString rel = relative(dir);
    // Entries store the modification time in whole seconds, so the expected value is taken from
    // the file itself.
    const QFileInfo info(stray);
    EXPECT_EQ(entryAt(scanId, rel + QStringLiteral("/stray.tmp")),
              QStringLiteral("data|%1/stray.tmp|untracked_protected|untracked_managed_file|17|1|%2|-")
                  .arg(rel)
                  .arg(info.lastModified().toSecsSinceEpoch()));
    // Picks the entries without an artifact, whatever their classification, so that conflicts and
    // plain untracked files are checked in one list.
    QStringList untracked;
    for (const QString& e : entries(scanId))
        if (e.section(QLatin1Char('|'), 7, 7) == QLatin1String("-"))
            untracked << e.section(QLatin1Char('|'), 0, 3);
    // The order is that of the query, by locator. The directory in upper case keeps the spelling
    // it has on disk.
    EXPECT_EQ(
        untracked,
        (QStringList{
            QStringLiteral("data|misc/%1/upper.bin|untracked_protected|untracked_managed_file").arg(mine.toUpper()),
            QStringLiteral("data|%1/.hidden|untracked_protected|untracked_managed_file").arg(rel),
            QStringLiteral("data|%1/dangling|conflict|untracked_symbolic_link").arg(rel),
            QStringLiteral("data|%1/inside|conflict|untracked_symbolic_link").arg(rel),
            QStringLiteral("data|%1/stray.tmp|untracked_protected|untracked_managed_file").arg(rel),
        }));
}

TEST_F(InventoryTest, ArchiveRootIsWalkedFirstAndMayBeAbsent)
{
    const QString mine = tenantKey(tenantId);
    put(config().archive.rootDir + QStringLiteral("/%1/a.bin").arg(mine), "aa");
    // An archive root inside the data root: its files are recorded once, under the archive role.
    config().archive.rootDir = config().dataRoot + QStringLiteral("/arch");
    // This file can be reached from both roots. Walking the archive root first and then skipping
    // it in the data root is what keeps it from being counted twice.
    put(QStringLiteral("arch/%1/b.bin").arg(mine), "bbb");
    QString scanId = scanOk();
    // One entry also shows that a.bin, left under the former archive root, is no longer found.
    ASSERT_EQ(entries(scanId).size(), 1);
    EXPECT_TRUE(entries(scanId).first().startsWith(
        QStringLiteral("archive|%1/b.bin|untracked_protected|untracked_managed_file|3|1|").arg(mine)))
        << entries(scanId).first().toStdString();
    // Without an archive root only the data root is walked.
    config().archive.rootDir.clear();
    scanId = scanOk();
    QStringList roles;
    for (const QString& e : entries(scanId))
        roles << e.section(QLatin1Char('|'), 0, 1);
    // The same file now belongs to the data role, and its locator gains the arch directory since
    // it is relative to the other root.
    EXPECT_EQ(roles, QStringList{QStringLiteral("data|arch/%1/b.bin").arg(mine)});
}

TEST_F(InventoryTest, CursorsMarkEveryThousandTaskFilesAndArtifactBatch)
{
    // Must come before the first scan, as the trigger does not see earlier updates.
    logCursors();
    const Scene s = scene();
    // A single transaction spares the cost of a commit per inserted file.
    ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
    // Adds 998 files to the one that the scene already has, which gives 999, one short of the
    // first mark. They are bound to an object beforehand, so the scan need not create one for
    // each.
    for (int i = 1; i < 999; ++i)
        addFile(s.taskPk, {{QStringLiteral("content_object_id"), s.objectId}});
    ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
    ASSERT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file")), 999);
    scanOk();
    EXPECT_EQ(cursorsLike(QStringLiteral("task_artifacts:")), QStringList());
    // The closing cursor of the phase gives the total even below a thousand. Nothing follows the
    // slash because the archive cursor is still empty.
    EXPECT_EQ(cursorsLike(QStringLiteral("task_files:")), QStringList{QStringLiteral("task_files:999/")});
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM cursor_log")), QString());
    // File number 1,000 reaches the mark, so the intermediate cursor appears, and it appears once.
    addFile(s.taskPk, {{QStringLiteral("content_object_id"), s.objectId}});
    scanOk();
    EXPECT_EQ(cursorsLike(QStringLiteral("task_artifacts:")), QStringList{QStringLiteral("task_artifacts:1000/")});

    // 2,500 artifacts: batches of 1,000, 1,000 and 500.
    ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
    for (int i = 0; i < 2500; ++i)
        artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"));
    ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM cursor_log")), QString());
    scanOk();
    // The cursor is written once before the first batch, as 0, and then after each batch with the
    // running total. The archive cursor stays at 0 throughout.
    EXPECT_EQ(
        cursorsLike(QStringLiteral("registered_artifacts:")),
        (QStringList{QStringLiteral("registered_artifacts:0/0"), QStringLiteral("registered_artifacts:1000/0"),
                     QStringLiteral("registered_artifacts:2000/0"), QStringLiteral("registered_artifacts:2500/0")}));
    // Exactly 1,000: one batch, no further cursor.
    ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE id IN (SELECT id FROM "
                                  "content_artifact ORDER BY id DESC LIMIT 1500)")),
              QString());
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM cursor_log")), QString());
    // The 1,500 newest artifacts were marked deleted, which leaves 1,000 of the 2,500. Deleted
    // ones are thus not checked, and a full batch with nothing behind it must not lead to an empty
    // further one.
    scanOk();
    EXPECT_EQ(cursorsLike(QStringLiteral("registered_artifacts:")),
              (QStringList{QStringLiteral("registered_artifacts:0/0"), QStringLiteral("registered_artifacts:1000/0")}));
}

TEST_F(InventoryTest, EntryWriterMergesWritesAtOnePlace)
{
    // Entries belong to a scan, so its row has to exist before the writer can be called directly.
    insertRow(QStringLiteral("storage_inventory_scan"), {{QStringLiteral("scan_id"), QStringLiteral("S1")},
                                                         {QStringLiteral("job_key"), QStringLiteral("k")},
                                                         {QStringLiteral("corp_id"), corpId},
                                                         {QStringLiteral("tenant_id"), tenantId},
                                                         {QStringLiteral("state"), QStringLiteral("reconciling")},
                                                         {QStringLiteral("created_at"), 1},
                                                         {QStringLiteral("updated_at"), 1}});
    const Scene s = scene();
    const qint64 a = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("verified"));
    const qint64 b = artifact(s, QStringLiteral("plain"), QStringLiteral("durable"), QStringLiteral("verified"));
    VyrnContentLedgerService l = ledger();
    // Writes to one fixed scan and role, so that two calls with the same locator meet at the same
    // entry.
    const auto write = [&](const QString& locator, qint64 artifactId, const QString& cls, qint64 size, qint64 files,
                           const QString& reason, qint64 mtime) {
        QString err;
        EXPECT_TRUE(l.upsertInventoryEntry(QStringLiteral("S1"), corpId, tenantId, QStringLiteral("data"), locator,
                                           QStringLiteral("d"), artifactId, cls, size, files, reason, mtime, &err))
            << err.toStdString();
    };
    write(QStringLiteral("same"), a, QStringLiteral("tracked"), 5, 1, QString(), 100);
    // The same artifact again, with a smaller size and no time. The worse classification and its
    // reason are taken over, while the larger size 5 and the known time 100 remain.
    write(QStringLiteral("same"), a, QStringLiteral("conflict"), 3, 1, QStringLiteral("why"), 0);
    write(QStringLiteral("two"), a, QStringLiteral("tracked"), 5, 1, QString(), 0);
    // A second artifact at the same place turns two tracked writes into a conflict. The larger
    // size 9, count 2 and time 300 are kept, and the artifact is cleared since neither is the sole
    // owner.
    write(QStringLiteral("two"), b, QStringLiteral("tracked"), 9, 2, QString(), 300);
    // Negative sizes and counts are stored as 0 and a negative time as none; artifact 0 means that
    // no artifact is named.
    write(QStringLiteral("neg"), 0, QStringLiteral("untracked_protected"), -4, -1, QString(), -7);
    EXPECT_EQ(entries(QStringLiteral("S1")),
              (QStringList{QStringLiteral("data|neg|untracked_protected|-|0|0|-|-"),
                           QStringLiteral("data|same|conflict|why|5|1|100|%1").arg(a),
                           QStringLiteral("data|two|conflict|multiple_artifacts_share_locator|9|2|300|-")}));
    QString err;
    // A role that is not accepted makes the write fail. The call reports this through its result
    // and the error text, of which the test fixes just the prefix.
    EXPECT_FALSE(l.upsertInventoryEntry(QStringLiteral("S1"), corpId, tenantId, QStringLiteral("nowhere"),
                                        QStringLiteral("x"), QStringLiteral("d"), 0, QStringLiteral("tracked"), 1, 1,
                                        QString(), 0, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("storage_inventory_entry_upsert_failed:"))) << err.toStdString();
    // Entries go with their scan.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM storage_inventory_scan WHERE scan_id='S1'")), QString());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry")), 0);
}
