// The per-use connection: its settings, its failures, its unique name, and the per-thread reuse of idle
// connections that must never hand a dirty or foreign connection to the next handle.
#include "db_test_util.h"

#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_statement.h"

#include <sqlite3.h>

#include <QRegularExpression>

#include <functional>
#include <thread>

namespace {

// The tests identify a connection by its name: an equal name on a later handle means the
// connection was reused, and a name gone from QSqlDatabase::connectionNames() means it was closed.
// Reuse is per thread, so tests that need a fresh connection call releaseThreadConnections()
// first.
class ConnectionTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        // SQLite creates a missing database file but not a missing directory, so without this
        // open() would fail as it does in MissingDirectoryFailsWithTheDriverText.
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    }
    // Asks through the handle's own connection, because settings such as foreign_keys and
    // busy_timeout belong to a connection and not to the file. A query that fails or has no row
    // gives an invalid QVariant.
    QVariant pragma(VyrnDb& db, const QString& name)
    {
        QSqlQuery q(db.database());
        if (!q.exec(QStringLiteral("PRAGMA ") + name) || !q.next())
            return QVariant();
        return q.value(0);
    }
    // An empty name does not match, so this also catches a name that was never filled in, as when
    // the worker thread's open() fails.
    static bool validName(const QString& name)
    {
        static const QRegularExpression re(QStringLiteral("^vyrn-[0-9]+$"));
        return re.match(name).hasMatch();
    }
};

} // namespace

TEST_F(ConnectionTest, NewOrEmptyFileGetsIncrementalVacuumAndWal)
{
    // SQLite treats a zero-length file as a new database, so both starts must end with the same
    // settings.
    for (bool emptyFileFirst : {false, true}) {
        SCOPED_TRACE(emptyFileFirst ? "empty file" : "missing file");
        QFile::remove(config.dbPath);
        if (emptyFileFirst) {
            ASSERT_TRUE(writeTextFile(config.dbPath, QByteArray()));
        }
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        // 2 is SQLite's incremental mode. It takes effect only while the database has no tables
        // yet, so it has to be set before anything is created.
        EXPECT_EQ(pragma(db, QStringLiteral("auto_vacuum")).toInt(), 2);
        EXPECT_EQ(pragma(db, QStringLiteral("journal_mode")).toString(), QStringLiteral("wal"));
        EXPECT_EQ(pragma(db, QStringLiteral("foreign_keys")).toInt(), 1);
        EXPECT_EQ(vyrnBusyWaitTotalMsForTesting(vyrnSqliteHandle(db.database())), 15000);
        EXPECT_EQ(pragma(db, QStringLiteral("wal_autocheckpoint")).toInt(), 1000);
        // In bytes: 64 * 1024 * 1024.
        EXPECT_EQ(pragma(db, QStringLiteral("journal_size_limit")).toLongLong(), 67108864);
        VyrnDb::releaseThreadConnections();
    }
}

TEST_F(ConnectionTest, ExistingFileKeepsItsVacuumMode)
{
    {
        DbInspector in(config.dbPath);
        // The table matters: once one exists, SQLite no longer changes between no vacuuming and
        // incremental vacuuming without a full VACUUM. The journal mode can still be switched, so
        // WAL is expected below.
        ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE t(x)")).isEmpty());
        ASSERT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 0);
    }
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(pragma(db, QStringLiteral("auto_vacuum")).toInt(), 0);
    EXPECT_EQ(pragma(db, QStringLiteral("journal_mode")).toString(), QStringLiteral("wal"));
}

TEST_F(ConnectionTest, OpeningAnOpenHandleDoesNothing)
{
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    { QSqlQuery(db.database()).exec(QStringLiteral("PRAGMA busy_timeout = 7")); }
    const QString name = db.name();
    // The timeout of 7 set above is a marker. Had the second open() applied the settings again or
    // taken another connection, the marker would be gone.
    EXPECT_TRUE(db.open());
    EXPECT_EQ(pragma(db, QStringLiteral("busy_timeout")).toInt(), 7);
    EXPECT_EQ(db.name(), name);
}

TEST_F(ConnectionTest, MissingDirectoryFailsWithTheDriverText)
{
    config.dbPath = dir.path() + QStringLiteral("/no/such/dir/z.db");
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.open(&err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("db_open_failed:"))) << err.toStdString();
    // A longer text than the prefix shows that a reason follows it.
    EXPECT_GT(err.size(), QStringLiteral("db_open_failed:").size());
    // The error pointer is optional on the failing path too.
    EXPECT_FALSE(db.open(nullptr));
}

TEST_F(ConnectionTest, NamesAreUniqueAndUnopenedHandlesRegisterNothing)
{
    const QStringList before = QSqlDatabase::connectionNames();
    QString a, b;
    {
        VyrnDb d1(config), d2(config);
        // The names exist before any open(), so building a handle reserves a name without adding a
        // connection to Qt's registry.
        a = d1.name();
        b = d2.name();
    }
    EXPECT_TRUE(validName(a)) << a.toStdString();
    EXPECT_TRUE(validName(b)) << b.toStdString();
    EXPECT_NE(a, b);
    EXPECT_EQ(QSqlDatabase::connectionNames(), before);
}

TEST_F(ConnectionTest, CleanConnectionIsReusedByTheNextHandleOfTheSameThread)
{
    QString first;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        first = db.name();
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE t(x)")));
    }
    // The handle is gone but its connection is still registered: it now sits idle, waiting for the
    // next handle of this thread.
    EXPECT_TRUE(QSqlDatabase::connectionNames().contains(first));
    {
        VyrnDb again(config);
        ASSERT_TRUE(again.open());
        EXPECT_EQ(again.name(), first);
        EXPECT_EQ(pragma(again, QStringLiteral("foreign_keys")).toInt(), 1);
        EXPECT_EQ(vyrnBusyWaitTotalMsForTesting(vyrnSqliteHandle(again.database())), 15000);
        // A second handle alive at the same time never shares the leased connection.
        VyrnDb other(config);
        ASSERT_TRUE(other.open());
        EXPECT_NE(other.name(), first);
    }
    // Another thread never receives this thread's connection.
    QString fromThread;
    std::thread worker([&] {
        VyrnDb db(config);
        if (db.open())
            fromThread = db.name();
    });
    // The join comes before fromThread is read, and it also guarantees that the thread's end,
    // which closes its idle connection, is over before the registry is checked.
    worker.join();
    EXPECT_TRUE(validName(fromThread));
    EXPECT_NE(fromThread, first);
    // The worker's idle connection ended with its thread.
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(fromThread));

    VyrnDb::releaseThreadConnections();
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(first));
}

TEST_F(ConnectionTest, DirtyConnectionsAreClosedNotReused)
{
    struct Case {
        const char* name;
        std::function<void(QSqlDatabase&)> spoil;
    } cases[] = {
        {"open transaction",
         [](QSqlDatabase& c) {
             // The insert is never committed. If the connection were handed on, or the row kept,
             // the count at the end of the loop would be 1 instead of 0.
             c.transaction();
             QSqlQuery(c).exec(QStringLiteral("INSERT INTO t VALUES(1)"));
         }},
        {"foreign keys switched off", [](QSqlDatabase& c) { QSqlQuery(c).exec(QStringLiteral("PRAGMA foreign_keys = OFF")); }},
        {"busy timeout changed", [](QSqlDatabase& c) { QSqlQuery(c).exec(QStringLiteral("PRAGMA busy_timeout = 1")); }},
        {"read-only switch left on", [](QSqlDatabase& c) { QSqlQuery(c).exec(QStringLiteral("PRAGMA query_only = 1")); }},
        {"temporary table left behind",
         [](QSqlDatabase& c) { QSqlQuery(c).exec(QStringLiteral("CREATE TEMP TABLE scratch(x)")); }},
        {"database attached", [](QSqlDatabase& c) { QSqlQuery(c).exec(QStringLiteral("ATTACH ':memory:' AS other")); }},
        {"statement left unfinished",
         [](QSqlDatabase& c) {
             static QSqlQuery* leaked = nullptr;  // outlives the handle on purpose
             delete leaked;
             leaked = new QSqlQuery(c);
             // Two rows with only the first one read leave the statement in the middle of its
             // result, so it is still active when the handle ends.
             leaked->exec(QStringLiteral("SELECT 1 UNION ALL SELECT 2"));
             leaked->next();
         }},
    };
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE t(x)")));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the idle connection of the previous round, so that each case spoils a newly opened
        // one and its result does not depend on the case before.
        VyrnDb::releaseThreadConnections();
        QString spoiled;
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            spoiled = db.name();
            // Declared after db and so destroyed before it: no copy of the connection is left in
            // this scope when the handle decides whether to keep or close it.
            QSqlDatabase conn = db.database();
            c.spoil(conn);
        }
        EXPECT_FALSE(QSqlDatabase::connectionNames().contains(spoiled));
        VyrnDb next(config);
        ASSERT_TRUE(next.open());
        EXPECT_NE(next.name(), spoiled);
        EXPECT_EQ(pragma(next, QStringLiteral("foreign_keys")).toInt(), 1);
        QSqlQuery q(next.database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM t")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 0);
    }
}

TEST_F(ConnectionTest, ReplacedFileIsNotServedByAnOldConnection)
{
    QString old;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        old = db.name();
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE old_t(x)")));
    }
    // The log and its index go with the file, since a leftover log must not be paired with the new
    // database. Files that do not exist are passed over.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(config.dbPath + QString::fromLatin1(suffix));
    {
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE new_t(x)")).isEmpty());
    }
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    EXPECT_NE(db.name(), old);
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")) && q.next());
    // A connection still holding the removed file would answer old_t here.
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("new_t"));
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(old));
}

TEST_F(ConnectionTest, KeptStatementsTravelWithTheirConnectionAndArePreparedOnce)
{
    const QString insert = QStringLiteral("INSERT INTO t(x) VALUES(?)");
    const QString count = QStringLiteral("SELECT COUNT(*) FROM t WHERE x>=?");
    QString first;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        first = db.name();
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE t(x)")));
    }
    VyrnDb::setStatementCountingForTesting(true);
    qint64 secondRoundPrepares = -1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Read before open(), so a counted statement run while opening would show in the
        // difference as well.
        const qint64 before = VyrnDb::freshStatementRunsForTesting();
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        // Kept statements belong to a connection, so the counts below mean something only if every
        // round gets the same one.
        EXPECT_EQ(db.name(), first);
        for (int i = 0; i < 2; ++i) {
            VyrnStatement s(db.database(), insert);
            ASSERT_TRUE(s.isPrepared());
            s->addBindValue(round * 10 + i);
            ASSERT_TRUE(s->exec()) << s->lastError().text().toStdString();
        }
        {
            // The same text in use twice at once: the inner use gets a statement of its own.
            VyrnStatement outer(db.database(), count);
            outer->addBindValue(0);
            ASSERT_TRUE(outer->exec() && outer->next());
            VyrnStatement inner(db.database(), count);
            inner->addBindValue(round * 10 + 1);
            ASSERT_TRUE(inner->exec() && inner->next());
            // Each round adds round * 10 and round * 10 + 1. In round 2 the table holds 0, 1, 10,
            // 11, 20 and 21: the outer count from 0 gives 6, the inner one from 21 gives 1.
            EXPECT_EQ(outer->value(0).toInt(), 2 * (round + 1));
            EXPECT_EQ(inner->value(0).toInt(), 1);
        }
        if (round == 1)
            secondRoundPrepares = VyrnDb::freshStatementRunsForTesting() - before;
        if (round == 2) {  // only the inner statement of its own is prepared again
            EXPECT_EQ(VyrnDb::freshStatementRunsForTesting() - before, 1);
        }
    }
    VyrnDb::setStatementCountingForTesting(false);
    // Round 0 has to prepare the insert and the count for the first time, so it is not checked.
    // From round 1 both come from the connection, and only the inner count, whose text is already
    // in use, needs a new statement.
    EXPECT_EQ(secondRoundPrepares, 1);
    // Closing the connection finalizes its kept statements.
    VyrnDb::releaseThreadConnections();
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(first));
}

TEST(SqliteProcess, MemoryStatisticsAreOffWhenConfiguredFirst)
{
    // SQLite accepts this setting only before it is initialised, so the test can run only if
    // nothing in the process has used SQLite earlier.
    if (!VyrnDb::configureSqliteProcess())
        GTEST_SKIP() << "SQLite was already initialised in this process";
    QTemporaryDir dir;
    VyrnConfig config;
    config.dbPath = dir.path() + QStringLiteral("/m.db");
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE t(x)")));
        // With an open connection and a table just created SQLite does hold memory; the answer is
        // 0 because it is not counting.
        EXPECT_EQ(sqlite3_memory_used(), 0);
    }
    // Closes the idle connection while the temporary directory still exists; the directory is
    // removed when the test returns.
    VyrnDb::releaseThreadConnections();
}
