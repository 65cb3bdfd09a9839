// Reserve files on the real file system (sizes and allocation read back with stat) and the recovery pass over
// made-up volumes: targets, the handing back while in recovery, reports, the metadata probe, the failure codes.
#include "unit/storage/storage_test_support.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <sys/stat.h>

namespace {

// Adds read-back helpers to the made-up volumes. The tests set the free space themselves, but the
// reserve files are real files below root, so stat and a directory listing can check them.
class ReserveFiles : public FakeVolumesTest {
protected:
    void SetUp() override
    {
        FakeVolumesTest::SetUp();
        // Set after the base set-up, so nothing done there to config can undo it. With the switch
        // off a recovery pass creates no files at all.
        config.storage.recoveryReserveEnabled = true;
    }
    // Probes again at each call, so a test sees the effect of files or free space it has just
    // changed. Keep a copy where an earlier measurement matters.
    VolumeState volume() { return probe("data"); }
    struct stat statOf(const QString& path)
    {
        // Zeroed first: if stat fails, the caller compares against zeros beside the recorded
        // failure, not against indeterminate values.
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }
    // The numbers are zero-padded, so sorting by name is also sorting by number and the list can
    // be compared directly with names().
    QStringList inodeNames() { return QDir(inodeReserveDir(volume())).entryList(QDir::Files, QDir::Name); }
    // The range is half open: names(0, 3) gives inode-000000 to inode-000002, and equal bounds
    // give an empty list.
    static QStringList names(int from, int to)
    {
        QStringList out;
        for (int i = from; i < to; ++i)
            out << QStringLiteral("inode-%1").arg(i, 6, 10, QLatin1Char('0'));
        return out;
    }
    void touch(const QString& path)
    {
        // Creates an empty file, or empties an existing one; the parent directory must exist. A
        // failed ASSERT leaves this helper but not the calling test.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
};

TEST_F(ReserveFiles, FreshVolumeGetsAnAllocatedReserveAndItsInodeFiles)
{
    QString err;
    ASSERT_TRUE(service().adjustReserveFiles(volume(), kGiB, 1024, &err)) << err.toStdString();
    const QString reserve = root + "/vol1/data/.vyr-control/recovery-reserve.bin";
    EXPECT_EQ(recoveryReservePath(volume()), reserve);
    const struct stat st = statOf(reserve);
    EXPECT_EQ(st.st_size, kGiB);
    // st_blocks counts units of 512 bytes. A sparse file would pass the size check above and fail
    // here, so the temporary file system needs a real GiB free.
    EXPECT_GE(qint64(st.st_blocks) * 512, kGiB) << "allocated, not sparse";
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(inodeNames(), names(0, 1024));
    // The first and the last name stand for the rest. An empty file still takes up one file node,
    // which is what these files hold in reserve.
    for (const QString& name : {QStringLiteral("inode-000000"), QStringLiteral("inode-001023")})
        EXPECT_EQ(QFileInfo(inodeReserveDir(volume()) + "/" + name).size(), 0);
    const VolumeState measured = volume();
    EXPECT_EQ(measured.reserveAllocatedBytes, kGiB);
    EXPECT_EQ(measured.reserveAllocatedInodes, 1024);

    // Lowering the target from 1024 to 1000 removes 24 files, inode-001000 to inode-001023. The
    // byte reserve is cut to length 0 but the file itself stays, as the stat below needs it.
    ASSERT_TRUE(service().adjustReserveFiles(volume(), -1, 1000, &err)) << err.toStdString();
    EXPECT_EQ(inodeNames(), names(0, 1000)) << "removed from the highest name down";
    const struct stat cut = statOf(reserve);
    EXPECT_EQ(cut.st_size, 0) << "a negative target counts as 0";
    EXPECT_EQ(cut.st_blocks, 0);
}

// New names start at the number of existing files, not after the highest name. With 0 and 2
// present the count is 2, so the next name is inode-000002; that file exists already, and the call
// fails without filling the gap at 1.
TEST_F(ReserveFiles, InodeFilesAreAddedAfterTheCount)
{
    const struct {
        const char* name;
        QList<int> existing;
        int target;
        bool ok;
        QStringList after;
    } cases[] = {
        {"no gaps", {0, 1, 2, 3, 4, 5}, 7, true, names(0, 7)},
        {"a gap: the next name exists", {0, 2}, 3, false, QStringList{"inode-000000", "inode-000002"}},
        {"nothing to do", {0, 1}, 2, true, names(0, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = inodeReserveDir(volume());
        // Clears the files of the case before, which would otherwise be counted as existing ones.
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
        for (int i : c.existing)
            touch(dir + QStringLiteral("/inode-%1").arg(i, 6, 10, QLatin1Char('0')));
        touch(dir + "/unrelated");  // not counted, not removed
        QString err;
        // A byte target of 0 keeps the reserve file out of the way, so the result depends on the
        // file nodes alone.
        EXPECT_EQ(service().adjustReserveFiles(volume(), 0, c.target, &err), c.ok);
        EXPECT_EQ(err, c.ok ? QString() : QStringLiteral("inode_reserve_allocate_failed"));
        // "unrelated" sorts after every inode name, so it can be appended to a copy of the
        // expected list.
        EXPECT_EQ(inodeNames(), QStringList(c.after) << "unrelated");
    }
}

// Each block puts one obstacle in the way and removes it before the next. They follow the order of
// the steps: control directory, reserve file, inode directory. An obstacle left behind would hide
// the later codes.
TEST_F(ReserveFiles, FailureCodes)
{
    QString err;
    // The control directory's place is taken by a regular file.
    touch(root + "/vol1/data/.vyr-control");
    EXPECT_FALSE(service().adjustReserveFiles(volume(), 4096, 1, &err));
    EXPECT_EQ(err, "recovery_reserve_dir_create_failed");
    QFile::remove(root + "/vol1/data/.vyr-control");

    // The reserve file's name is a directory.
    ASSERT_TRUE(QDir().mkpath(recoveryReservePath(volume())));
    EXPECT_FALSE(service().adjustReserveFiles(volume(), 4096, 1, &err));
    // Opening a directory for writing fails with EISDIR, and the errno value is carried after the
    // colon.
    EXPECT_EQ(err, QStringLiteral("recovery_reserve_open_failed:%1").arg(EISDIR));
    QDir().rmdir(recoveryReservePath(volume()));

    // The inode reserve directory's name is a regular file.
    touch(inodeReserveDir(volume()));
    EXPECT_FALSE(service().adjustReserveFiles(volume(), 4096, 1, &err));
    EXPECT_EQ(err, "inode_reserve_dir_create_failed");
    EXPECT_EQ(QFileInfo(recoveryReservePath(volume())).size(), 4096) << "what was changed stays changed";
    QFile::remove(inodeReserveDir(volume()));

    // More than the file system can hold.
    EXPECT_FALSE(service().adjustReserveFiles(volume(), qint64(1) << 60, 0, &err));
    EXPECT_TRUE(err.startsWith("recovery_reserve_allocate_failed:")) << err.toStdString();
    // A 0 after the colon would mean that the error number was lost before the message was built.
    EXPECT_NE(err, "recovery_reserve_allocate_failed:0");
}

// Runs whole passes over two volumes: the first holds the data and the database, the second the
// archive. The targets are small, so a pass allocates little unless a test raises them.
class RecoveryPass : public ReserveFiles {
protected:
    void SetUp() override
    {
        ReserveFiles::SetUp();
        config.storage.recoveryReserveBytes = 64 * 1024;
        config.storage.inodeReserveCount = 8;
        config.archive.rootDir = root + "/vol2/archive";
        db = database();
        // The primary key on volume_key allows one row per volume, whatever number of roles it
        // has. If the table cannot be created, the fatal failure here keeps the test body from
        // running.
        ASSERT_TRUE(QSqlQuery(db).exec(
            "CREATE TABLE storage_volume_state(volume_key TEXT NOT NULL PRIMARY KEY, volume_role TEXT NOT NULL, "
            "root_path TEXT, device_id TEXT, file_system_type TEXT, state TEXT NOT NULL, bytes_total INTEGER, "
            "bytes_available INTEGER, inodes_available INTEGER, stop_line_bytes INTEGER, "
            "recovery_line_bytes INTEGER, reserve_target_bytes INTEGER, reserve_allocated_bytes INTEGER, "
            "reserve_target_inodes INTEGER, reserve_allocated_inodes INTEGER, state_since INTEGER, "
            "above_recovery_since INTEGER, last_error TEXT, updated_at INTEGER NOT NULL)"));
    }
    void TearDown() override
    {
        // Lets go of the handle before the base fixture cleans up. Copies of a QSqlDatabase share
        // one connection, and Qt warns that it is still in use if it is removed while a copy is
        // held.
        db = QSqlDatabase();
        ReserveFiles::TearDown();
    }
    QMap<QString, QString> rows()
    {
        // Role and state are joined into one value, so comparing the whole map checks the set of
        // volumes, the roles and the states together.
        QMap<QString, QString> out;
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec("SELECT volume_key, volume_role || ':' || state FROM storage_volume_state"));
        while (q.next())
            out.insert(q.value(0).toString(), q.value(1).toString());
        return out;
    }
    QSqlDatabase db;
};

TEST_F(RecoveryPass, SwitchedOffTouchesNoFileAndNoRow)
{
    config.storage.recoveryReserveEnabled = false;
    QString err;
    // Being switched off counts as success with no error text, so a caller cannot tell it from a
    // pass that ran.
    EXPECT_TRUE(service(db).runRecoveryPass(&err));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storageControlDir(volume())));
    EXPECT_FALSE(QFileInfo::exists(storageControlStatePath(config)));
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(RecoveryPass, EachVolumeIsSizedAndWrittenOnceUnderItsFirstRole)
{
    QString err;
    ASSERT_TRUE(service(db).runRecoveryPass(&err)) << err.toStdString();
    const QString one = keyOf(root + "/vol1");
    const QString two = keyOf(root + "/vol2");
    EXPECT_EQ(rows(), (QMap<QString, QString>{{one, "data:normal"}, {two, "archive:normal"}}));
    // QJsonObject returns its keys sorted, so this order relies on the key of vol1 sorting before
    // that of vol2.
    EXPECT_EQ(stateFile().value("volumes").toObject().keys(), (QStringList{one, two}));
    EXPECT_EQ(storedVolume(one).value("reserveAllocatedBytes").toInteger(), 64 * 1024);
    EXPECT_EQ(storedVolume(one).value("reserveAllocatedInodes").toInt(), 8);
    EXPECT_EQ(QFileInfo(root + "/vol2/archive/.vyr-control/recovery-reserve.bin").size(), 64 * 1024);
    EXPECT_FALSE(QFileInfo::exists(root + "/vol1/db/.vyr-control")) << "the database shares the data volume";
}

// The data volume comes first and its row is written as normal. The blocked archive volume is then
// reported, which holds both volumes, so a probe of the data volume says recovery_only while its
// row still says normal.
TEST_F(RecoveryPass, WriteBlockedVolumeIsReportedAndComesOutRecoveryOnly)
{
    vol2().available = kGiB;
    ASSERT_EQ(probe("archive").state, "write_blocked");
    QString err;
    ASSERT_TRUE(service(db).runRecoveryPass(&err)) << err.toStdString();
    EXPECT_EQ(rows().value(keyOf(root + "/vol2")), "archive:recovery_only");
    EXPECT_EQ(rows().value(keyOf(root + "/vol1")), "data:normal") << "written before the report";
    EXPECT_EQ(probe("archive").state, "recovery_only");
    EXPECT_EQ(probe("data").state, "recovery_only") << "the report holds every volume";
    // Below its line the archive volume hands its reserve back: 64 KiB is less than one step.
    EXPECT_EQ(QFileInfo(recoveryReservePath(probe("archive"))).size(), 0);
    EXPECT_EQ(QFileInfo(recoveryReservePath(probe("data"))).size(), 64 * 1024) << "above its line: full";
}

TEST_F(RecoveryPass, RecoveryBelowTheLineHandsBackAQuarterGigabytePerPass)
{
    // 2 GiB less one step of 256 MiB leaves 1792 MiB. 100 MiB is less than a step, so the result
    // stops at 0.
    const struct {
        qint64 allocated;
        qint64 target;
    } cases[] = {{2 * kGiB, 2 * kGiB - 256 * kMiB}, {100 * kMiB, 0}};
    // The target lies above both starting sizes, so the files shrink because of the low free space
    // and not because they are too large.
    config.storage.recoveryReserveBytes = 4 * kGiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allocated);
        service().reportSpaceFailure("data", "source_storage_space_insufficient");
        vol1().available = 11 * kGiB;  // at or below the recovery line (12 GiB)
        QFile reserve(recoveryReservePath(volume()));
        ASSERT_TRUE(QDir().mkpath(storageControlDir(volume())));
        ASSERT_TRUE(reserve.open(QIODevice::ReadWrite));
        // Sets the length without writing data. The expected sizes follow from this length, so the
        // pass must work from it and not from the blocks on disk.
        ASSERT_TRUE(reserve.resize(c.allocated));
        reserve.close();
        QString err;
        ASSERT_TRUE(service(db).runRecoveryPass(&err)) << err.toStdString();
        EXPECT_EQ(QFileInfo(reserve.fileName()).size(), c.target);
        EXPECT_EQ(inodeNames().size(), 8) << "file nodes are not measured: the inode reserve stays full";
    }
    // Above the line again the next pass grows the reserve back to its target.
    vol1().available = 50 * kGiB;
    // The last case left the file at 0 bytes, so 64 KiB is real growth. With the target still at 4
    // GiB the pass would try to allocate that much.
    config.storage.recoveryReserveBytes = 64 * 1024;
    ASSERT_TRUE(service(db).runRecoveryPass(nullptr));
    EXPECT_EQ(QFileInfo(recoveryReservePath(volume())).size(), 64 * 1024);
}

// The metadata probe comes after the loop over the volumes, so its failure leaves both rows in
// place and still fails the pass.
TEST_F(RecoveryPass, MissingSchemaVersionFailsThePassAfterEveryVolumeWasWritten)
{
    ASSERT_TRUE(QSqlQuery(db).exec("DROP TABLE schema_version"));
    QString err;
    EXPECT_FALSE(service(db).runRecoveryPass(&err));
    EXPECT_TRUE(err.startsWith("storage_metadata_probe_read_failed:")) << err.toStdString();
    EXPECT_TRUE(err.contains("schema_version")) << "the SQL error text follows";
    EXPECT_EQ(rows().size(), 2);
    EXPECT_EQ(probe("data").state, "recovery_only") << "the failed probe holds the volumes";
    // SQLite refuses to begin a transaction inside another on the same connection, so success here
    // proves that none was left open.
    EXPECT_TRUE(QSqlQuery(db).exec("BEGIN IMMEDIATE")) << "the probe's transaction was rolled back";
    QSqlQuery(db).exec("ROLLBACK");

    err.clear();
    // A default-constructed handle is not a valid connection. No SQL statement has failed, so the
    // code comes without a text after it.
    EXPECT_FALSE(service(QSqlDatabase()).runRecoveryPass(&err));
    EXPECT_EQ(err, "storage_metadata_unavailable");
}

TEST_F(RecoveryPass, ReserveFailureReportsTheVolumeAndEndsThePass)
{
    touch(root + "/vol1/data/.vyr-control");
    QString err;
    EXPECT_FALSE(service(db).runRecoveryPass(&err));
    EXPECT_EQ(err, "recovery_reserve_dir_create_failed");
    EXPECT_TRUE(rows().isEmpty()) << "later volumes wait for the next pass";
    // The failure is kept in the control state file although the table has no row for this volume.
    EXPECT_EQ(storedVolume(keyOf(root + "/vol1")).value("state").toString(), "recovery_only");
    EXPECT_FALSE(QFileInfo::exists(root + "/vol2/archive/.vyr-control"));

    // A state write failure ends the pass only when the caller asked for the error.
    QFile::remove(root + "/vol1/data/.vyr-control");
    // A regular file where the state file's parent directory should be makes the write fail
    // without touching the volumes.
    touch(root + "/blocker");
    config.storage.controlStatePath = root + "/blocker/state.json";
    EXPECT_FALSE(service(db).runRecoveryPass(&err));
    EXPECT_EQ(err, "storage_control_state_write_failed");
    EXPECT_FALSE(QFileInfo::exists(root + "/vol2/archive/.vyr-control"));
    EXPECT_TRUE(service(db).runRecoveryPass(nullptr));
    EXPECT_TRUE(QFileInfo::exists(root + "/vol2/archive/.vyr-control/recovery-reserve.bin"));
}

// The real measurement on the temporary directory's own file system.
TEST(RealVolume, ProbeMeasuresTheTemporaryDirectorysFileSystem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The temporary directory may be reached through a symbolic link; the prefix check against the
    // mount root needs the resolved path.
    const QString path = QFileInfo(dir.path()).canonicalFilePath();
    const VolumeMeasurement m = measureVolume(path);
    const QStorageInfo info(path);
    EXPECT_TRUE(m.valid && m.ready);
    EXPECT_GT(m.bytesTotal, 0);
    EXPECT_EQ(m.mountRoot, QDir::cleanPath(info.rootPath()));
    EXPECT_TRUE(path.startsWith(m.mountRoot)) << path.toStdString() << " on " << m.mountRoot.toStdString();
    EXPECT_FALSE(m.deviceId.isEmpty());
    EXPECT_EQ(volumeDeviceId(QString(), "/x/../y"), "/y") << "no device name: the mount root";
    EXPECT_EQ(volumeDeviceId(" tmpfs ", "/y"), "tmpfs");

    VyrnConfig config;
    config.configPath = path + "/etc/zulvas.json";
    config.dataRoot = path + "/data-link";
    config.dbPath = path + "/db/zulvas.db";
    config.storage.dataStopLineBytes = 1;
    config.storage.systemStopLineBytes = 1;
    config.storage.recoveryHysteresisBytes = 1;
    ASSERT_TRUE(QFile::link(path + "/gone", path + "/data-link"));  // dangling: measured on its parent
    const VolumeState v = VyrnStorageControlService(config, QSqlDatabase()).probeVolume("data");
    EXPECT_EQ(v.volumeKey, m.deviceId + "|" + m.mountRoot);
    EXPECT_EQ(v.volumeRoles, (QStringList{"data", "database", "archive", "system"}));
    // The stop line of 1 byte plus the hysteresis of 1 gives a recovery line of 2, and free space
    // must be above it to count as normal.
    EXPECT_EQ(v.state, m.bytesAvailable > 2 ? "normal" : "write_blocked");
    // The dangling link does not count as existing, so the search climbs past it to the directory
    // that holds it. Once the target is created below, the link itself is the answer.
    EXPECT_EQ(nearestExistingPath(path + "/data-link/a/b"), path);
    EXPECT_EQ(nearestExistingPath(path + "/etc/zulvas.json"), path);
    ASSERT_TRUE(QDir().mkpath(path + "/gone"));
    EXPECT_EQ(nearestExistingPath(path + "/data-link"), path + "/data-link") << "a symbolic link to a directory";
}

}  // namespace
