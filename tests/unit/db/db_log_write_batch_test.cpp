// The write-ahead log's frames written in one go per commit: what other connections and a fresh open after a crash
// see must be exactly what SQLite wrote, whether a commit is small, larger than what is held at once, spilled to the
// log before its end, or rolled back after spilling.
#include "db_test_util.h"

#include "db/vyrn_log_write_batch.h"

#include <sqlite3.h>

#include <QFile>

namespace
{

class LogWriteBatchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        VyrnDb::configureSqliteProcess();
        ASSERT_TRUE(vyrnInstallLogWriteBatching());
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("batch.db")).toStdString();
        writer = open(path);
        ASSERT_NE(writer, nullptr);
        exec(writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v BLOB);"
                     "CREATE INDEX t_v ON t(v);");
    }
    void TearDown() override
    {
        sqlite3_close_v2(writer);
    }

    static sqlite3* open(const std::string& file)
    {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(h);
            return nullptr;
        }
        sqlite3_busy_timeout(h, 5000);
        return h;
    }
    static void exec(sqlite3* h, const char* sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(h, sql, nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }
    static qint64 scalar(sqlite3* h, const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        qint64 v = -1;
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    }
    static std::string text(sqlite3* h, const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return v;
    }
    // Rows of `count` blobs of `bytes` each, keyed from `first`, in one transaction.
    static void insertRows(sqlite3* h, int first, int count, int bytes)
    {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, "INSERT INTO t(k, v) VALUES(?, randomblob(?))", -1, &s, nullptr), SQLITE_OK);
        for (int i = first; i < first + count; ++i) {
            const std::string key = "k" + std::to_string(i);
            sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(s, 2, bytes);
            ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    }
    // The database as a crash would leave it: the file and its log copied while the writer still holds them open,
    // then opened afresh (the log is read back frame by frame, checksums and all).
    std::string crashCopy()
    {
        const QString from = QString::fromStdString(path);
        const QString to = dir.filePath(QStringLiteral("copy%1.db").arg(++copies));
        EXPECT_TRUE(QFile::copy(from, to));
        EXPECT_TRUE(QFile::copy(from + QStringLiteral("-wal"), to + QStringLiteral("-wal")));
        return to.toStdString();
    }

    QTemporaryDir dir;
    std::string path;
    sqlite3* writer = nullptr;
    int copies = 0;
};

}  // namespace

TEST_F(LogWriteBatchTest, CommitsAreWholeForOtherConnectionsAndAfterACrash)
{
    struct Case {
        const char* name;
        int rows;
        int bytes;
        int cacheSize;  // pages; a small cache spills the transaction's pages to the log before its commit
    } cases[] = {
        {"a few pages", 20, 200, 2000},
        {"more than is held at once", 300, 3000, 2000},
        {"spilled before the commit", 400, 3000, 20},
    };
    sqlite3* reader = open(path);
    ASSERT_NE(reader, nullptr);
    int first = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(writer, ("PRAGMA cache_size=" + std::to_string(c.cacheSize)).c_str());
        exec(writer, "BEGIN IMMEDIATE");
        insertRows(writer, first, c.rows, c.bytes);
        // Read back inside the transaction: pages spilled to the log come back from it.
        EXPECT_EQ(scalar(writer, "SELECT COUNT(*) FROM t"), first + c.rows);
        EXPECT_EQ(text(writer, "PRAGMA integrity_check"), "ok");
        exec(writer, "COMMIT");
        first += c.rows;
        EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM t"), first);
        EXPECT_EQ(scalar(reader, "SELECT SUM(length(v)) FROM t"), scalar(writer, "SELECT SUM(length(v)) FROM t"));
        EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok");
        sqlite3* recovered = open(crashCopy());
        ASSERT_NE(recovered, nullptr);
        EXPECT_EQ(scalar(recovered, "SELECT COUNT(*) FROM t"), first);
        EXPECT_EQ(text(recovered, "PRAGMA integrity_check"), "ok");
        sqlite3_close_v2(recovered);
    }
    sqlite3_close_v2(reader);
}

TEST_F(LogWriteBatchTest, ASpilledTransactionRolledBackLeavesNothingForTheNextWriter)
{
    insertRows(writer, 0, 10, 100);
    // The first connection spills a few frames to the log and rolls back; a second one then commits over the same
    // place in the log. Nothing the first held may land on top of the second's commit.
    exec(writer, "PRAGMA cache_size=10");
    exec(writer, "BEGIN IMMEDIATE");
    insertRows(writer, 100, 16, 3000);
    exec(writer, "ROLLBACK");
    sqlite3* other = open(path);
    ASSERT_NE(other, nullptr);
    exec(other, "BEGIN IMMEDIATE");
    insertRows(other, 1000, 200, 500);
    exec(other, "COMMIT");
    // The first connection uses the log again, reading, then writing.
    EXPECT_EQ(scalar(writer, "SELECT COUNT(*) FROM t"), 210);
    EXPECT_EQ(text(writer, "PRAGMA integrity_check"), "ok");
    insertRows(writer, 2000, 5, 100);
    EXPECT_EQ(scalar(other, "SELECT COUNT(*) FROM t"), 215);
    EXPECT_EQ(text(other, "PRAGMA integrity_check"), "ok");
    sqlite3* recovered = open(crashCopy());
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(scalar(recovered, "SELECT COUNT(*) FROM t"), 215);
    EXPECT_EQ(text(recovered, "PRAGMA integrity_check"), "ok");
    sqlite3_close_v2(recovered);
    sqlite3_close_v2(other);
}

TEST_F(LogWriteBatchTest, ACommitOfManyPagesIsOneWrite)
{
    insertRows(writer, 0, 1, 100);
    // Ten rows of 3000 bytes: a table page and an index overflow page per row, each a frame of two writes asked.
    const long long askedBefore = vyrnLogWritesAskedForTesting();
    const long long issuedBefore = vyrnLogWritesIssuedForTesting();
    exec(writer, "BEGIN IMMEDIATE");
    insertRows(writer, 100, 10, 3000);
    exec(writer, "COMMIT");
    const long long asked = vyrnLogWritesAskedForTesting() - askedBefore;
    const long long issued = vyrnLogWritesIssuedForTesting() - issuedBefore;
    EXPECT_GE(asked, 40) << "issued " << issued;
    EXPECT_EQ(issued, 1);
    // At FULL the commit is synced: the same single write comes before the sync.
    exec(writer, "PRAGMA synchronous=FULL");
    const long long issuedAtFull = vyrnLogWritesIssuedForTesting();
    insertRows(writer, 200, 1, 3000);
    EXPECT_EQ(vyrnLogWritesIssuedForTesting() - issuedAtFull, 1);
    sqlite3* recovered = open(crashCopy());
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(scalar(recovered, "SELECT COUNT(*) FROM t"), 12);
    sqlite3_close_v2(recovered);
}
