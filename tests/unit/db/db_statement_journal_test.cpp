// Statement journals kept in memory for one write transaction: the connection's setting is in effect while the guard
// lives and is put back afterwards; the switch must not make SQLite drop the parsed schema (every kept statement
// would then be prepared again inside the caller's write lock); a connection holding temporary objects keeps its
// setting and its objects.
#include "db_test_util.h"

#include "db/vyrn_statement_journal.h"

#include <QSqlResult>

#include <sqlite3.h>

namespace
{

class StatementJournalTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dir.filePath(QStringLiteral("journal.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT UNIQUE, body TEXT)")));
    }
    // Qt wants no handle left on a connection when it is removed, so the member is replaced by an
    // empty one before removeDatabase.
    void TearDown() override
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }

    // Yields -1 if the setting can't be read, which equals none of the values 0 (default), 1
    // (file) and 2 (memory).
    int tempStore()
    {
        QSqlQuery q(db);
        return q.exec(QStringLiteral("PRAGMA temp_store")) && q.next() ? q.value(0).toInt() : -1;
    }
    bool exec(const QString& sql)
    {
        QSqlQuery q(db);
        return q.exec(sql);
    }

    QTemporaryDir dir;
    const QString name = QStringLiteral("statement-journal-test");
    QSqlDatabase db;
};

TEST_F(StatementJournalTest, InMemoryWhileItLivesThenPutBackWithoutPreparingStatementsAgain)
{
    for (const int previous : {0, 1}) {
        // Set before the statement is prepared, so that a later re-prepare can be put down to the
        // guard's switch and not to this one.
        ASSERT_TRUE(exec(QStringLiteral("PRAGMA temp_store=%1").arg(previous)));
        QSqlQuery kept(db);
        ASSERT_TRUE(kept.prepare(QStringLiteral("INSERT INTO item(name, body) VALUES(?, ?)")));
        const QVariant handle = kept.result()->handle();
        // The driver hands out its statement inside a QVariant; the cast below is valid just for
        // this type.
        ASSERT_STREQ(handle.typeName(), "sqlite3_stmt*");
        sqlite3_stmt* statement = *static_cast<sqlite3_stmt* const*>(handle.constData());
        ASSERT_NE(statement, nullptr);
        {
            const VyrnStatementJournalInMemory journal(db);
            EXPECT_EQ(tempStore(), 2);
            ASSERT_TRUE(exec(QStringLiteral("BEGIN IMMEDIATE")));
            for (int i = 0; i < 50; ++i) {
                // The name column is unique, so the round's setting is part of the name: n0-0 to
                // n0-49, then n1-0 to n1-49.
                kept.addBindValue(QStringLiteral("n%1-%2").arg(previous).arg(i));
                kept.addBindValue(QString(3000, QLatin1Char('x')));
                ASSERT_TRUE(kept.exec());
            }
            ASSERT_TRUE(exec(QStringLiteral("COMMIT")));
        }
        EXPECT_EQ(tempStore(), previous);
        // SQLite counts a re-prepare when a stale statement is run, so the 50 inserts above would
        // reveal it. The last argument 0 reads the counter without resetting it.
        EXPECT_EQ(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0), 0)
            << "switching the setting made SQLite drop the parsed schema";
        QSqlQuery count(db);
        ASSERT_TRUE(count.exec(QStringLiteral("SELECT COUNT(*) FROM item WHERE name LIKE 'n%1-%'").arg(previous)) &&
                    count.next());
        EXPECT_EQ(count.value(0).toInt(), 50);
    }
}

TEST_F(StatementJournalTest, ConnectionWithTemporaryObjectsKeepsItsSettingAndThem)
{
    ASSERT_TRUE(exec(QStringLiteral("PRAGMA temp_store=1")));
    // Changing temp_store makes SQLite delete the connection's temporary tables, so here the guard
    // has to leave the setting at 1.
    ASSERT_TRUE(exec(QStringLiteral("CREATE TEMP TABLE scratch(v INTEGER)")));
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO scratch(v) VALUES(7)")));
    {
        const VyrnStatementJournalInMemory journal(db);
        EXPECT_EQ(tempStore(), 1);
    }
    EXPECT_EQ(tempStore(), 1);
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT v FROM temp.scratch")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 7);
}

TEST_F(StatementJournalTest, AlreadyInMemoryStaysSo)
{
    ASSERT_TRUE(exec(QStringLiteral("PRAGMA temp_store=2")));
    {
        const VyrnStatementJournalInMemory journal(db);
        EXPECT_EQ(tempStore(), 2);
    }
    // The guard must put back the value it found, not a fixed default.
    EXPECT_EQ(tempStore(), 2);
}

}  // namespace
