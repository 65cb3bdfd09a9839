// The database holds password hashes and sessions: the files SQLite keeps for it must be private to
// the server's user, whatever umask the process was started with.
#include "db_test_util.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace {

// A failed stat gives 0, which equals none of the modes expected below, so a missing file fails
// the comparison. The mask drops the file type bits and keeps setuid, setgid and sticky beside the
// permissions.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

class DbFileModeTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        oldUmask = ::umask(0);  // the loosest umask: only the code's own modes count
    }
    // The umask belongs to the whole process, so it must go back or later tests would create their
    // files under 0.
    void TearDown() override
    {
        ::umask(oldUmask);
        DbFixture::TearDown();
    }
    mode_t oldUmask = 022;
};

}  // namespace

TEST_F(DbFileModeTest, ANewDatabaseAndItsWalAndShmFilesAreOwnerOnly)
{
    ASSERT_TRUE(initDb()) << "initialise a fresh database through --init-db's own path";
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db.database());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS mode_probe(x)")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO mode_probe VALUES (1)")));
        // Checked after a write and with the connection still open, because SQLite removes the
        // -wal and -shm files when the last connection closes cleanly.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const QString path = config.dbPath + QLatin1String(suffix);
            ASSERT_TRUE(QFileInfo::exists(path)) << suffix;
            EXPECT_EQ(modeOf(path), mode_t(0600)) << suffix;
        }
    }
    VyrnDb::releaseThreadConnections();
}

TEST_F(DbFileModeTest, AnExistingDatabaseKeepsItsModeAndSoDoItsNewWalFiles)
{
    QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    // SQLite takes an empty file as an empty database, so the open meets an existing file whose
    // mode is already set.
    ASSERT_TRUE(writeTextFile(config.dbPath, QByteArray()));
    ASSERT_EQ(::chmod(QFile::encodeName(config.dbPath).constData(), 0640), 0);
    {
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        QSqlQuery q(db.database());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t(x)")));
        EXPECT_EQ(modeOf(config.dbPath), mode_t(0640)) << "an operator's choice is left alone";
        // SQLite gives the log the main file's permission bits, so 0640 here follows the chmod
        // above.
        EXPECT_EQ(modeOf(config.dbPath + QStringLiteral("-wal")), mode_t(0640));
    }
    VyrnDb::releaseThreadConnections();
}
