// The log flusher's connection to a database file, kept from round to round: SQLite syncs the file's folder on a
// connection's first log sync, so a connection per round would sync the folder every round. The opens of the file's
// main database through SQLite's file layer show how many connections the flusher made; a file replaced under its
// path is opened again, and a removed file is let go at once.
#include "db_test_util.h"

#include "db/vyrn_log_sync.h"

#include <QDirIterator>
#include <QFileInfo>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>

namespace
{

// The default file layer, counting the opens of one main database file by name.
struct OpenCountingFiles {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    std::mutex mutex;
    std::string watched;
    std::atomic<int> opens{0};
    sqlite3_vfs* previous = nullptr;

    static OpenCountingFiles& instance()
    {
        static OpenCountingFiles* files = new OpenCountingFiles;
        return *files;
    }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        OpenCountingFiles& self = instance();
        if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
            const std::lock_guard<std::mutex> lock(self.mutex);
            if (self.watched == name)
                ++self.opens;
        }
        return self.real->xOpen(self.real, name, file, flags, outFlags);
    }

    // Made the default until restore(); connections opened through it keep using it after that.
    void install(const std::string& path)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            watched = path;
        }
        opens = 0;
        if (!real) {
            real = sqlite3_vfs_find("unix");
            vfs = *real;
            vfs.zName = "zulvas-open-counting";
            vfs.pNext = nullptr;
            vfs.xOpen = &OpenCountingFiles::open;
        }
        sqlite3_vfs* const current = sqlite3_vfs_find(nullptr);
        if (current != &vfs)
            previous = current;
        sqlite3_vfs_register(&vfs, 1);
    }
    // The default goes back to what it was (the process's own layers), not to the plain file system below them.
    void restore()
    {
        sqlite3_vfs_register(previous ? previous : real, 1);
        const std::lock_guard<std::mutex> lock(mutex);
        watched.clear();
    }
};

// Whether a descriptor of this process still refers to the file once named path (removed since).
bool processHoldsRemovedFile(const QString& path)
{
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (fds.hasNext()) {
        const QString target = QFileInfo(fds.next()).symLinkTarget();
        if (target == path || target == path + QStringLiteral(" (deleted)"))
            return true;
    }
    return false;
}

class LogFlusherConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = QFileInfo(dir.filePath(QStringLiteral("flushed.db"))).absoluteFilePath();
        createDatabase(path);
        // No idle close inside a test: every reopen counted is one the flusher chose.
        vyrnSetLogSyncIdleCloseForTesting(3600 * 1000);
        OpenCountingFiles::instance().install(path.toStdString());
    }
    void TearDown() override
    {
        OpenCountingFiles::instance().restore();
        vyrnSetLogSyncIdleCloseForTesting(0);
    }

    // A database in WAL mode with one table, every connection to it closed again.
    static void createDatabase(const QString& file)
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE item(id INTEGER PRIMARY KEY, body TEXT)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }

    // A commit that leaves its frames unsynced, then one round of the flusher for the file.
    void commitAndFlush()
    {
        sqlite3* h = writer();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(sqlite3_exec(h, "INSERT INTO item(body) VALUES('x')", nullptr, nullptr, nullptr), SQLITE_OK);
        vyrnScheduleLogSync(path);
        vyrnWaitForLogSyncs();
    }
    // The test's own connection, at synchronous NORMAL, kept open so that the log stays.
    sqlite3* writer()
    {
        if (!own) {
            if (sqlite3_open(path.toUtf8().constData(), &own) != SQLITE_OK)
                return nullptr;
            sqlite3_exec(own, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        }
        return own;
    }
    void closeWriter()
    {
        if (own)
            sqlite3_close(own);
        own = nullptr;
    }
    int opens() const
    {
        return OpenCountingFiles::instance().opens.load();
    }

    QTemporaryDir dir;
    QString path;
    sqlite3* own = nullptr;
};

TEST_F(LogFlusherConnectionTest, RoundsAfterTheFirstSyncThroughTheSameConnection)
{
    commitAndFlush();
    const int afterFirst = opens();
    // The test's own connection and the flusher's.
    EXPECT_EQ(afterFirst, 2);
    for (int round = 0; round < 5; ++round)
        commitAndFlush();
    EXPECT_EQ(opens(), afterFirst);
    closeWriter();
}

TEST_F(LogFlusherConnectionTest, AFileReplacedUnderItsPathIsOpenedAgainAndARemovedOneLetGo)
{
    commitAndFlush();
    closeWriter();
    const QString other = dir.filePath(QStringLiteral("other.db"));
    createDatabase(other);
    ASSERT_EQ(::rename(other.toUtf8().constData(), path.toUtf8().constData()), 0);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    const int beforeReplaced = opens();
    commitAndFlush();
    // The writer's new connection and the flusher's new one on the new file.
    EXPECT_EQ(opens(), beforeReplaced + 2);
    commitAndFlush();
    EXPECT_EQ(opens(), beforeReplaced + 2);
    closeWriter();

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(processHoldsRemovedFile(path));  // the flusher's connection still has it
    vyrnScheduleLogSync(path);
    vyrnWaitForLogSyncs();
    EXPECT_FALSE(processHoldsRemovedFile(path));
}

}  // namespace
