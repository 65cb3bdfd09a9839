// The read snapshot on PostgreSQL: one repeatable-read, read-only transaction begun as a simple statement, so every
// lookup in it sees the state of its first one while other sessions commit; a write inside it is refused until the
// writer ends it; ending the snapshot of one connection leaves another connection's running; inside a caller's
// transaction it neither begins nor ends anything.
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_read_snapshot.h"

#include "support/postgres_suite.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

namespace {

class DbReadSnapshotPostgres : public zulvas_test::PostgresNodeFixture {
protected:
    void SetUp() override
    {
        PostgresNodeFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QSqlQuery q(pg);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t (x BIGINT)"))) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (1)"))) << q.lastError().text().toStdString();
    }

    // A kept read, as the request roads read.
    static qint64 rows(const QSqlDatabase& db)
    {
        VyrnPointRead q(db, "SELECT count(*) FROM t");
        return q.next() ? q.int64(0) : -1;
    }
    // Committed by the test's own session, another connection than any VyrnDb handle's.
    void commitRow(int x)
    {
        QSqlQuery q(pg);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (%1)").arg(x))) << q.lastError().text().toStdString();
    }
    static QString setting(const QSqlDatabase& db, const char* name)
    {
        QSqlQuery q(db);
        return q.exec(QStringLiteral("SHOW %1").arg(QLatin1String(name))) && q.next() ? q.value(0).toString()
                                                                                      : QStringLiteral("?");
    }
};

TEST_F(DbReadSnapshotPostgres, LookupsSeeTheStateOfTheFirstUntilItEnds)
{
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    VyrnReadSnapshot snapshot(db.database());
    EXPECT_TRUE(vyrnConnectionInTransaction(db.database()));
    EXPECT_EQ(setting(db.database(), "transaction_isolation"), QStringLiteral("repeatable read"));
    EXPECT_EQ(setting(db.database(), "transaction_read_only"), QStringLiteral("on"));
    EXPECT_EQ(rows(db.database()), 1);
    commitRow(2);
    EXPECT_EQ(rows(db.database()), 1) << "a row committed after the snapshot began is not seen";
    snapshot.end();
    EXPECT_FALSE(vyrnConnectionInTransaction(db.database()));
    EXPECT_EQ(rows(db.database()), 2);
    snapshot.end();  // a second end does nothing
    snapshot.begin();
    EXPECT_EQ(rows(db.database()), 2);
    commitRow(3);
    EXPECT_EQ(rows(db.database()), 2) << "the snapshot begun again holds too";
}

TEST_F(DbReadSnapshotPostgres, AWriteInsideIsRefusedUntilTheWriterEndsIt)
{
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    VyrnReadSnapshot snapshot(db.database());
    EXPECT_EQ(rows(db.database()), 1);
    {
        QSqlQuery write(db.database());
        EXPECT_FALSE(write.exec(QStringLiteral("INSERT INTO t VALUES (5)"))) << "the snapshot is read-only";
        EXPECT_EQ(write.lastError().nativeErrorCode(), QStringLiteral("25006"));
    }
    snapshot.end();
    // The refused write left the transaction failed; its end rolled it back, and the connection writes again.
    EXPECT_FALSE(vyrnConnectionInTransaction(db.database()));
    VyrnReadSnapshot again(db.database());
    EXPECT_EQ(rows(db.database()), 1);
    VyrnReadSnapshot::endOn(db.database());
    QSqlQuery write(db.database());
    EXPECT_TRUE(write.exec(QStringLiteral("INSERT INTO t VALUES (6)"))) << write.lastError().text().toStdString();
    again.end();  // ended by the writer already: nothing to do
    QSqlQuery count(pg);
    ASSERT_TRUE(count.exec(QStringLiteral("SELECT count(*) FROM t")) && count.next());
    EXPECT_EQ(count.value(0).toLongLong(), 2);
}

TEST_F(DbReadSnapshotPostgres, EndingOneConnectionsSnapshotLeavesAnothersRunning)
{
    VyrnDb first(cfg);
    VyrnDb second(cfg);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    VyrnReadSnapshot mine(first.database());
    VyrnReadSnapshot theirs(second.database());
    EXPECT_EQ(rows(first.database()), 1);
    EXPECT_EQ(rows(second.database()), 1);
    commitRow(2);
    VyrnReadSnapshot::endOn(first.database());
    EXPECT_FALSE(vyrnConnectionInTransaction(first.database()));
    EXPECT_EQ(rows(first.database()), 2);
    EXPECT_TRUE(vyrnConnectionInTransaction(second.database()));
    EXPECT_EQ(rows(second.database()), 1) << "the other connection's snapshot runs on";
    theirs.end();
    EXPECT_EQ(rows(second.database()), 2);
}

TEST_F(DbReadSnapshotPostgres, InsideACallersTransactionItLeavesThatTransactionAlone)
{
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (2)")));
    {
        VyrnReadSnapshot snapshot(db.database());
        EXPECT_EQ(rows(db.database()), 2);
        EXPECT_EQ(setting(db.database(), "transaction_read_only"), QStringLiteral("off"));
    }
    EXPECT_TRUE(vyrnConnectionInTransaction(db.database())) << "the caller's transaction is not ended";
    QSqlQuery other(pg);
    ASSERT_TRUE(other.exec(QStringLiteral("SELECT count(*) FROM t")) && other.next());
    EXPECT_EQ(other.value(0).toLongLong(), 1) << "the caller's write is not committed";
    ASSERT_TRUE(q.exec(QStringLiteral("ROLLBACK")));
    EXPECT_EQ(rows(db.database()), 1);
}

}  // namespace
