// The automatic checkpoint of a commit held back until the caller runs it: the commit returns with the log still
// uncopied, run() (or the end of the scope) copies it exactly when the commit left the log at the threshold, and
// afterwards the connection checkpoints by itself again. The database file only grows when a checkpoint copies the
// log into it, so its size shows whether one ran.
#include "db_test_util.h"

#include "db/vyrn_commit_checkpoint.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_log_sync.h"

#include <QFileInfo>

#include <sqlite3.h>

namespace
{

class CommitCheckpointTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("checkpoint.db"));
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        ASSERT_TRUE(exec(QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(kVyrnWalAutocheckpointPages)));
        ASSERT_TRUE(exec(QStringLiteral("CREATE TABLE item(id INTEGER PRIMARY KEY, body TEXT)")));
    }
    void TearDown() override
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    bool exec(const QString& sql)
    {
        QSqlQuery q(db);
        return q.exec(sql);
    }
    // Empties the log into the file; the file's size then.
    qint64 settle()
    {
        EXPECT_TRUE(exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
        return QFileInfo(path).size();
    }
    qint64 fileSize() const
    {
        return QFileInfo(path).size();
    }
    // One write transaction of `rows` rows of nearly a page each, committed.
    void writeRows(int rows)
    {
        ASSERT_TRUE(exec(QStringLiteral("BEGIN IMMEDIATE")));
        QSqlQuery q(db);
        ASSERT_TRUE(q.prepare(QStringLiteral("INSERT INTO item(body) VALUES(?)")));
        for (int i = 0; i < rows; ++i) {
            q.addBindValue(QString(3500, QLatin1Char('a' + i % 26)));
            ASSERT_TRUE(q.exec());
        }
        ASSERT_TRUE(exec(QStringLiteral("COMMIT")));
    }
    // The frames in the log and how many of them are in the database file, as a passive checkpoint reports them.
    std::pair<int, int> logFrames()
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) || !q.next())
            return {-1, -1};
        return {q.value(1).toInt(), q.value(2).toInt()};
    }
    qint64 rowCount()
    {
        QSqlQuery q(db);
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM item")) && q.next() ? q.value(0).toLongLong() : -1;
    }

    QTemporaryDir dir;
    QString path;
    const QString name = QStringLiteral("commit-checkpoint-test");
    QSqlDatabase db;
};

TEST_F(CommitCheckpointTest, CheckpointRunsAfterTheCommitOnlyWhenTheLogReachedTheThreshold)
{
    const int large = kVyrnWalAutocheckpointPages + 100;
    const qint64 copied = qint64(kVyrnWalAutocheckpointPages) * 4096;
    struct Case {
        const char* what;
        int rows;
        bool explicitRun;
        bool checkpointDue;
    };
    const Case cases[] = {
        {"large commit, run() after it", large, true, true},
        {"large commit, end of the scope", large, false, true},
        {"small commit", 20, true, false},
    };
    qint64 written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 before = settle();
        {
            VyrnCheckpointAfterCommit checkpoint(db);
            writeRows(c.rows);
            written += c.rows;
            EXPECT_EQ(fileSize(), before) << "the commit checkpointed by itself";
            if (c.explicitRun) {
                checkpoint.run();
                if (c.checkpointDue)
                    EXPECT_GE(fileSize(), before + copied);
                else
                    EXPECT_EQ(fileSize(), before) << "a checkpoint ran that the commit would not have run";
            }
        }
        if (c.checkpointDue)
            EXPECT_GE(fileSize(), before + copied);
        else
            EXPECT_EQ(fileSize(), before);
        EXPECT_EQ(rowCount(), written);
    }

    // The connection checkpoints by itself again once the scope is over.
    const qint64 before = settle();
    writeRows(large);
    EXPECT_GE(fileSize(), before + copied) << "the automatic checkpoint was not put back";
}

// A checkpoint held back and handed to the background flusher: once the flusher is idle the log is in the database
// file, whoever waits for it.
TEST_F(CommitCheckpointTest, AHeldCheckpointHandedToTheFlusherHasRunOnceItIsIdle)
{
    const qint64 before = settle();
    bool due = false;
    {
        VyrnCheckpointHold hold(db);
        writeRows(kVyrnWalAutocheckpointPages + 100);
        due = hold.release();
    }
    ASSERT_TRUE(due);
    EXPECT_EQ(fileSize(), before) << "the commit checkpointed by itself";
    vyrnScheduleLogSync(path, true);
    vyrnWaitForLogSyncs();
    EXPECT_GE(fileSize(), before + qint64(kVyrnWalAutocheckpointPages) * 4096);
    EXPECT_EQ(rowCount(), kVyrnWalAutocheckpointPages + 100);
}

// A writer that commits while the flusher checkpoints the log leaves frames the checkpoint did not copy, and a log
// with uncopied frames is never started over: under a steady stream of commits it would grow without end. The
// flusher therefore copies a long log in full, holding writers back for the frames committed meanwhile, so that the
// next commit writes from the start of the log again. A reader still on the log keeps it as it is, and a short log is
// left as the checkpoint leaves it. Nothing committed is lost either way.
TEST_F(CommitCheckpointTest, TheFlusherCopiesALongLogInFullSoThatTheNextCommitStartsItOver)
{
    struct Case {
        const char* what;
        int rows;
        bool reader;
        bool startedOver;
    };
    const Case cases[] = {
        {"long log", kLogRestartFrames + 100, false, true},
        {"long log, a reader on it", kLogRestartFrames + 100, true, false},
        {"short log", kVyrnWalAutocheckpointPages + 100, false, false},
    };
    // A writer whose transaction was under way while the checkpoint ran (from a connection of its own that never
    // checkpoints): begun before the checkpoint, committed right after it.
    int injected = 0;
    sqlite3* writer = nullptr;
    vyrnSetLogCheckpointHookForTesting([&injected, &writer](const std::string& file, bool checkpointed) {
        if (!checkpointed) {
            if (sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_wal_autocheckpoint(writer, 0);
                sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO item(body) VALUES('during the checkpoint')", nullptr,
                             nullptr, nullptr);
            }
            return;
        }
        if (sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            ++injected;
        sqlite3_close_v2(writer);
        writer = nullptr;
    });
    // Cleared however the test ends: the hook refers to this test's locals.
    struct HookReset {
        ~HookReset()
        {
            vyrnSetLogCheckpointHookForTesting({});
        }
    } hookReset;
    const QString readerName = QStringLiteral("commit-checkpoint-reader");
    qint64 written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        bool due = false;
        {
            VyrnCheckpointHold hold(db);
            writeRows(c.rows);
            due = hold.release();
        }
        written += c.rows;
        ASSERT_TRUE(due);
        const int injectedBefore = injected;
        {
            QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), readerName);
            QSqlQuery read(reader);
            if (c.reader) {
                reader.setDatabaseName(path);
                ASSERT_TRUE(reader.open());
                read = QSqlQuery(reader);
                ASSERT_TRUE(read.exec(QStringLiteral("BEGIN")));
                ASSERT_TRUE(read.exec(QStringLiteral("SELECT COUNT(*) FROM item")) && read.next());
                EXPECT_EQ(read.value(0).toLongLong(), written);
            }
            vyrnScheduleLogSync(path, true);
            vyrnWaitForLogSyncs();
            if (c.reader) {
                EXPECT_TRUE(read.exec(QStringLiteral("COMMIT")));
            }
            read = QSqlQuery();
            reader.close();
        }
        QSqlDatabase::removeDatabase(readerName);
        ASSERT_EQ(injected, injectedBefore + 1) << "no commit came in during the checkpoint";
        ++written;

        writeRows(5);
        written += 5;
        const auto [inLog, copied] = logFrames();
        if (c.startedOver)
            EXPECT_LT(inLog, 100) << "the next commit did not start the log over";
        else
            EXPECT_GE(inLog, c.rows) << "the log was started over";
        EXPECT_EQ(copied, inLog);
        EXPECT_EQ(rowCount(), written);
    }
}

}  // namespace
