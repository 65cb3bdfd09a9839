// Conversion of a database file to incremental auto-vacuum: the swap with its backup, the checks that refuse a
// file, the lock against other readers, the space rule, and what is left on disk after each failure.
#include "migrate_test_util.h"

#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace {

// Each test changes a real file at config.dbPath, runs the conversion, then checks the outcome
// from outside through SQL, raw bytes and the directory listing. Comparing the listing as well as
// the bytes catches leftovers that the database itself would not show.
class VacuumTest : public DbFixture {
protected:
    void TearDown() override
    {
        // The rename hook outlives a single test and may hold a reference to a test's local
        // variable, so it is cleared here. TearDown also runs after a failed ASSERT has left the
        // test early.
        setIncrementalVacuumRenameForTests(nullptr);
        DbFixture::TearDown();
    }
    // Computed from config.dbPath on each call, so a test that moves the path to another directory
    // gets the new one.
    QString dbDir() const { return QFileInfo(config.dbPath).absolutePath(); }
    // A small database outside incremental mode, with a parent and a child row.
    void makeSource(int autoVacuum = 0, bool wal = false)
    {
        // SQLite creates a missing file but not a missing directory.
        QDir().mkpath(dbDir());
        DbInspector in(config.dbPath);
        // The mode has to be set before the first table exists; on a filled database, moving away
        // from 0 would need a full VACUUM. The values are 0 for none, 1 for full and 2 for
        // incremental.
        ASSERT_TRUE(in.exec(QStringLiteral("PRAGMA auto_vacuum=%1").arg(autoVacuum)).isEmpty());
        if (wal) {
            // WAL mode is stored in the file, so later connections to it use a log too.
            ASSERT_TRUE(in.exec(QStringLiteral("PRAGMA journal_mode=WAL")).isEmpty());
        }
        ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT)")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE child(id INTEGER PRIMARY KEY, "
                                           "parent_id INTEGER REFERENCES parent(id))"))
                        .isEmpty());
        // Both child rows point at existing parents, so the plain source passes a foreign key
        // check. Tests that need a violation add their own row.
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO parent VALUES(1, 'one'), (2, 'two')")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO child VALUES(1, 1), (2, 2)")).isEmpty());
    }
    bool prepare(QString* err)
    {
        VyrnDb db(config);
        return db.prepareIncrementalVacuum(QString(), err);
    }
    QStringList filesWith(const QString& marker) const
    {
        // The marker may stand anywhere in the name, so one helper finds suffixes such as .bak as
        // well as the middle part of a backup name.
        QStringList out;
        for (const QString& f : dirEntries(dbDir()))
            if (f.contains(marker))
                out << f;
        return out;
    }
};

} // namespace

TEST_F(VacuumTest, ConvertsKeepingTheSourceAsBackupAndLeavesNoCompanions)
{
    makeSource(0, true);
    const QByteArray sourceBytes = fileBytes(config.dbPath);
    LogCapture log;
    QString err;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();

    DbInspector in(config.dbPath);
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    // The join yields 2 only if both tables were copied and each child still finds its parent.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM child JOIN parent ON parent.id = child.parent_id")), 2);
    const QStringList backups = filesWith(QStringLiteral(".before-incremental-vacuum-"));
    ASSERT_EQ(backups.size(), 1);
    // The pattern is anchored at both ends, so the backup name must be the database name, the
    // marker, groups of 8 and 6 digits, 12 lowercase hex digits and .bak, with nothing before or
    // after.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "^zulvas\\.db\\.before-incremental-vacuum-\\d{8}-\\d{6}-[0-9a-f]{12}\\.bak$"))
                    .match(backups.first())
                    .hasMatch())
        << backups.first().toStdString();
    EXPECT_EQ(fileBytes(dbDir() + u'/' + backups.first()), sourceBytes);
    EXPECT_TRUE(filesWith(QStringLiteral(".tmp")).isEmpty());
    // The inspector is still open here and has read the file. Reading a WAL database would have
    // created these companions, so their absence also shows that the converted file is no longer
    // in WAL mode.
    EXPECT_FALSE(QFileInfo::exists(config.dbPath + QStringLiteral("-shm")));
    EXPECT_FALSE(QFileInfo::exists(config.dbPath + QStringLiteral("-wal")));
    EXPECT_TRUE(log.contains(QStringLiteral("SQLite incremental vacuum enabled; rollback database retained at ") +
                             dbDir() + u'/' + backups.first()));
}

TEST_F(VacuumTest, AlreadyIncrementalCreatesNoFile)
{
    makeSource(2);
    const QStringList before = dirEntries(dbDir());
    const QByteArray bytes = fileBytes(config.dbPath);
    QString err;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();
    EXPECT_EQ(dirEntries(dbDir()), before);
    EXPECT_EQ(fileBytes(config.dbPath), bytes);
}

TEST_F(VacuumTest, FullModeIsConvertedToo)
{
    // Full mode is nonzero too, so a test for "any auto-vacuum" would wrongly skip this file; only
    // mode 2 counts as done.
    makeSource(1);
    QString err;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();
    DbInspector in(config.dbPath);
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
}

TEST_F(VacuumTest, MissingOrEmptySourceIsRefusedWithoutCreatingIt)
{
    QString err;
    // An ordinary SQLite open would create the missing file, so the refusal has to come before
    // one.
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    EXPECT_FALSE(QFileInfo::exists(config.dbPath));

    // SQLite accepts a file of zero bytes as an empty database, so this case is not caught by
    // opening it and needs the same refusal as a missing file.
    ASSERT_TRUE(writeTextFile(config.dbPath, QByteArray()));
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    EXPECT_EQ(QFileInfo(config.dbPath).size(), 0);
}

TEST_F(VacuumTest, ForeignKeyViolationNamesTableAndRowAndLeavesTheFileUntouched)
{
    // Mode 0 would need converting and mode 2 would not. Expecting the same error for both means
    // the foreign key check also covers a file that is already incremental.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        // The second pass needs a fresh file, or CREATE TABLE would fail. On the first pass there
        // is nothing to remove and the result is ignored.
        QFile::remove(config.dbPath);
        makeSource(mode);
        {
            DbInspector in(config.dbPath);
            // Parent 42 does not exist. The insert still succeeds because SQLite enforces foreign
            // keys only on connections that switch enforcement on.
            ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO child VALUES(7, 42)")).isEmpty());
        }
        const QStringList before = dirEntries(dbDir());
        const QByteArray bytes = fileBytes(config.dbPath);
        QString err;
        EXPECT_FALSE(prepare(&err));
        // The suffix is the table and the rowid of the offending row; id is an INTEGER PRIMARY KEY
        // and therefore the rowid, hence child:7.
        EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_foreign_key_violation:child:7"));
        EXPECT_EQ(fileBytes(config.dbPath), bytes);
        EXPECT_EQ(dirEntries(dbDir()), before);
    }
}

TEST_F(VacuumTest, CorruptFileFailsTheIntegrityCheck)
{
    // Mode 0 matters for the page number below: with auto-vacuum on, page 2 would be a pointer map
    // and the tables would move up by one.
    makeSource(0);
    {
        // Garbage over the interior of the child table's page (page 3, behind its header).
        QFile f(config.dbPath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 pageSize = 4096;
        ASSERT_GE(f.size(), 3 * pageSize);
        // Page 3 starts at 2 * 4096 = 8192, and a leaf page's header takes 8 bytes, so writing
        // starts at 8200. The cell pointers lie there; as 0xffff they point beyond the page's end.
        ASSERT_TRUE(f.seek(2 * pageSize + 8));
        ASSERT_EQ(f.write(QByteArray(64, '\xff')), 64);
    }
    const QByteArray bytes = fileBytes(config.dbPath);
    QString err;
    EXPECT_FALSE(prepare(&err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("db_incremental_vacuum_integrity_failed"))) << err.toStdString();
    EXPECT_EQ(fileBytes(config.dbPath), bytes);
    // No backup may exist, since the check has to fail before the source is moved.
    EXPECT_TRUE(filesWith(QStringLiteral(".bak")).isEmpty());
}

TEST_F(VacuumTest, PathWithASingleQuoteIsCopied)
{
    // An apostrophe ends an SQL string literal, so this path breaks any statement that includes it
    // unescaped. It is set before makeSource because the helper and prepare both read it from
    // config.
    config.dbPath = dir.path() + QStringLiteral("/it's here/zulvas.db");
    makeSource(0);
    QString err;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();
    DbInspector in(config.dbPath);
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM parent")), 2);
}

TEST_F(VacuumTest, AnotherReaderMakesTheCheckpointBusy)
{
    makeSource(0, true);
    // A reader whose snapshot predates the last write keeps the log from being checkpointed.
    DbInspector reader(config.dbPath);
    ASSERT_TRUE(reader.exec(QStringLiteral("BEGIN")).isEmpty());
    // BEGIN alone takes no snapshot; this first read does, and it holds the snapshot until the
    // ROLLBACK.
    ASSERT_EQ(reader.count(QStringLiteral("SELECT COUNT(*) FROM parent")), 2);
    {
        DbInspector writer(config.dbPath);
        ASSERT_TRUE(writer.exec(QStringLiteral("INSERT INTO parent VALUES(3, 'three')")).isEmpty());
    }
    // Taken while the reader is open, so the log's companion files are part of the listing and
    // must still be there after the refusal.
    const QStringList before = dirEntries(dbDir());
    QString err;
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_checkpoint_busy")) << err.toStdString();
    EXPECT_EQ(dirEntries(dbDir()), before);
    reader.exec(QStringLiteral("ROLLBACK"));
}

TEST_F(VacuumTest, FailedSwitchPutsTheSourceBackAndRemovesTheCopy)
{
    makeSource(0);
    const QByteArray bytes = fileBytes(config.dbPath);
    // Only the move of the finished copy into place fails. The source's move to the backup name
    // and its move back use the real rename, so the restore path runs to its end.
    setIncrementalVacuumRenameForTests([](const QString& from, const QString& to) {
        if (from.endsWith(QStringLiteral(".tmp")))
            return -1;
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
    });
    QString err;
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_switch_failed"));
    EXPECT_EQ(fileBytes(config.dbPath), bytes);
    EXPECT_EQ(dirEntries(dbDir()), QStringList{QStringLiteral("zulvas.db")});
}

TEST_F(VacuumTest, FailedBackupRenameLeavesOnlyTheSource)
{
    makeSource(0);
    const QByteArray bytes = fileBytes(config.dbPath);
    // Failing the very first rename means the source never leaves its path, so nothing has to be
    // restored and only the copy has to go.
    setIncrementalVacuumRenameForTests([](const QString&, const QString&) { return -1; });
    QString err;
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_backup_rename_failed"));
    EXPECT_EQ(fileBytes(config.dbPath), bytes);
    EXPECT_EQ(dirEntries(dbDir()), QStringList{QStringLiteral("zulvas.db")});
}

TEST_F(VacuumTest, RestoreThatFailsReportsWhereTheSourceLies)
{
    makeSource(0);
    const QByteArray bytes = fileBytes(config.dbPath);
    // The first rename (source to backup) works; every later one fails.
    int calls = 0;
    // Call 1 moves the source to its backup name; call 2, the copy into place, and call 3, the
    // restore, return -1. The database path is then left without a file.
    setIncrementalVacuumRenameForTests([&calls](const QString& from, const QString& to) {
        if (++calls > 1)
            return -1;
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
    });
    LogCapture log;
    QString err;
    EXPECT_FALSE(prepare(&err));
    const QStringList backups = filesWith(QStringLiteral(".bak"));
    ASSERT_EQ(backups.size(), 1);
    const QString backup = dbDir() + u'/' + backups.first();
    // The error carries the full backup path because that is now the only place where the data can
    // be found.
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_restore_failed:") + backup);
    EXPECT_EQ(fileBytes(backup), bytes);
    EXPECT_TRUE(log.contains(backup));
    EXPECT_TRUE(filesWith(QStringLiteral(".tmp")).isEmpty());
}

TEST_F(VacuumTest, CopyTakesTheModeAndOwnerOfTheSource)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    makeSource(0);
    const QByteArray path = QFile::encodeName(config.dbPath);
    // The two ids differ from root's and from each other, so a copy that keeps the creator's ids
    // or swaps owner and group is noticed.
    ASSERT_EQ(::chown(path.constData(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.constData(), 0640), 0);
    QString err;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VacuumSpace, ReserveIsATenthWithA512MiBFloor)
{
    constexpr qint64 MiB = 1024 * 1024;
    constexpr qint64 GiB = 1024 * MiB;
    struct Case {
        qint64 size;
        qint64 available;
        bool usable;
        bool sufficient;
    };
    // For 1 GiB a tenth is about 102 MiB, so the 512 MiB floor applies; for 10 GiB the tenth is 1
    // GiB and takes over. Each limit is tried exactly and one byte short. An unusable volume is
    // refused whatever its space. In the last case size plus reserve exceeds qint64, and a wrapped
    // negative sum would wrongly pass.
    const Case cases[] = {
        {GiB, GiB + 512 * MiB, true, true},
        {GiB, GiB + 512 * MiB - 1, true, false},
        {10 * GiB, 11 * GiB, true, true},
        {10 * GiB, 11 * GiB - 1, true, false},
        {4096, 4096 + 512 * MiB, true, true},
        {4096, 512 * MiB, true, false},
        {GiB, 100 * GiB, false, false},
        {std::numeric_limits<qint64>::max() - 10, std::numeric_limits<qint64>::max(), true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(incrementalVacuumSpaceSufficient(c.size, c.available, c.usable), c.sufficient)
            << c.size << " " << c.available << " " << c.usable;
}

TEST_F(VacuumTest, VerifyRefusesACopyThatIsNotIncremental)
{
    makeSource(0);
    QString err;
    // The unconverted source is passed as if it were the copy: it is sound in every other respect,
    // so only its mode can be the reason for the refusal.
    EXPECT_FALSE(VyrnDb::verifyVacuumCopy(config.dbPath, &err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_mode_not_enabled"));
}
