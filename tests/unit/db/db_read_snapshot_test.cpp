// One read snapshot over several lookups: they see one state of the database while another connection writes, the
// connection can write again once it ends, and inside a caller's transaction it neither begins nor ends anything.
#include "db_test_util.h"

#include "db/vyrn_db_native.h"
#include "db/vyrn_read_snapshot.h"

namespace
{

class ReadSnapshotTest : public DbFixture
{
  protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("CREATE TABLE t(x INTEGER)")));
        ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("INSERT INTO t VALUES(1)")));
    }
    qint64 rows()
    {
        QSqlQuery q(db.database());
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM t")) || !q.next())
            return -1;
        return q.value(0).toLongLong();
    }
    VyrnDb db{config};
};

}  // namespace

TEST_F(ReadSnapshotTest, LookupsSeeOneStateUntilItEnds)
{
    DbInspector other(config.dbPath);
    VyrnReadSnapshot snapshot(db.database());
    EXPECT_EQ(rows(), 1);
    ASSERT_EQ(other.exec(QStringLiteral("INSERT INTO t VALUES(2)")), QString()) << "a reader never blocks a writer";
    EXPECT_EQ(rows(), 1) << "the second lookup sees the state of the first";
    snapshot.end();
    EXPECT_EQ(rows(), 2);
    QSqlQuery write(db.database());
    EXPECT_TRUE(write.exec(QStringLiteral("INSERT INTO t VALUES(3)"))) << write.lastError().text().toStdString();
    snapshot.end();  // a second end does nothing
    EXPECT_EQ(other.count(QStringLiteral("SELECT COUNT(*) FROM t")), 3);
}

TEST_F(ReadSnapshotTest, InsideACallersTransactionItLeavesThatTransactionAlone)
{
    ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("BEGIN IMMEDIATE")));
    ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("INSERT INTO t VALUES(2)")));
    {
        VyrnReadSnapshot snapshot(db.database());
        EXPECT_EQ(rows(), 2);
    }
    DbInspector other(config.dbPath);
    EXPECT_EQ(other.count(QStringLiteral("SELECT COUNT(*) FROM t")), 1) << "the caller's write is not committed";
    ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("ROLLBACK")));
    EXPECT_EQ(rows(), 1);
}

TEST_F(ReadSnapshotTest, StartedAgainItHoldsTheStateOfItsNextRead)
{
    DbInspector other(config.dbPath);
    VyrnReadSnapshot snapshot(db.database());
    EXPECT_EQ(rows(), 1);
    snapshot.begin();  // running: nothing changes
    ASSERT_EQ(other.exec(QStringLiteral("INSERT INTO t VALUES(2)")), QString());
    EXPECT_EQ(rows(), 1);
    snapshot.end();
    snapshot.begin();
    EXPECT_EQ(rows(), 2);
    ASSERT_EQ(other.exec(QStringLiteral("INSERT INTO t VALUES(3)")), QString());
    EXPECT_EQ(rows(), 2) << "the new snapshot holds";
    snapshot.end();
    EXPECT_EQ(rows(), 3);
}

// A writer called inside someone's snapshot ends it first: a write on a snapshot older than another connection's
// commit is refused at once, while after endOn it goes through, and the snapshot's owner ends nothing twice.
TEST_F(ReadSnapshotTest, AWriterEndsTheSnapshotOfItsConnectionFirst)
{
    DbInspector other(config.dbPath);
    QSqlDatabase second = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("snapshot-second"));
    second.setDatabaseName(config.dbPath);
    ASSERT_TRUE(second.open());
    {
        VyrnReadSnapshot stale(db.database());
        EXPECT_EQ(rows(), 1);
        ASSERT_EQ(other.exec(QStringLiteral("INSERT INTO t VALUES(2)")), QString());
        QSqlQuery write(db.database());
        EXPECT_FALSE(write.exec(QStringLiteral("INSERT INTO t VALUES(3)"))) << "the write the snapshot would meet";
    }
    VyrnReadSnapshot mine(db.database());
    VyrnReadSnapshot theirs(second);
    EXPECT_EQ(rows(), 2);
    ASSERT_EQ(other.exec(QStringLiteral("INSERT INTO t VALUES(4)")), QString());
    VyrnReadSnapshot::endOn(db.database());
    QSqlQuery write(db.database());
    EXPECT_TRUE(write.exec(QStringLiteral("INSERT INTO t VALUES(5)"))) << write.lastError().text().toStdString();
    EXPECT_EQ(rows(), 4);
    EXPECT_TRUE(vyrnConnectionInTransaction(second)) << "another connection's snapshot runs on";
    theirs.end();
    mine.end();  // nothing left to end
    EXPECT_EQ(other.count(QStringLiteral("SELECT COUNT(*) FROM t")), 4);
    second.close();
}
