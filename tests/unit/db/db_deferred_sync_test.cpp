// Commits that skip the disk inside a scope: the connection commits at NORMAL only while the scope lives, and goes
// back to the thread's next handle only when its own level came back.
#include "db_test_util.h"

#include "db/vyrn_deferred_sync.h"

namespace
{

class DeferredSyncTest : public DbFixture
{
  protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        VyrnDb::releaseThreadConnections();
    }
    void TearDown() override
    {
        VyrnDb::releaseThreadConnections();
        DbFixture::TearDown();
    }
};

}  // namespace

TEST_F(DeferredSyncTest, TheConnectionIsReusedOnlyWhenItsLevelCameBack)
{
    struct Case {
        const char* name;
        bool transactionOpenWhenTheScopeEnds;
        bool reused;
    } cases[] = {
        {"level put back when the scope ends", false, true},
        // The level cannot change inside a transaction: the connection stays at NORMAL and must not be handed on.
        {"scope ended inside a transaction", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnDb::releaseThreadConnections();
        QString first;
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            first = db.name();
            ASSERT_EQ(vyrnSynchronousLevel(db.database()), 2);
            QSqlQuery q(db.database());
            {
                VyrnDeferredSync scope(db.database());
                EXPECT_TRUE(scope.deferring());
                EXPECT_EQ(vyrnSynchronousLevel(db.database()), 1);
                if (c.transactionOpenWhenTheScopeEnds) {
                    ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
                }
            }
            if (c.transactionOpenWhenTheScopeEnds) {
                EXPECT_EQ(vyrnSynchronousLevel(db.database()), 1);
                ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
            } else {
                EXPECT_EQ(vyrnSynchronousLevel(db.database()), 2);
            }
        }
        VyrnDb next(config);
        ASSERT_TRUE(next.open());
        EXPECT_EQ(next.name() == first, c.reused);
        EXPECT_EQ(vyrnSynchronousLevel(next.database()), 2);
    }
}

TEST_F(DeferredSyncTest, TheKeptLevelFollowsASynchronousPragmaRunOnTheConnection)
{
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    ASSERT_EQ(vyrnSynchronousLevel(db.database()), 2);
    // Set behind the scope's back: the level read next must be the connection's, not the one kept before.
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA synchronous = OFF")));
    EXPECT_EQ(vyrnSynchronousLevel(db.database()), 0);
    {
        // At OFF there is nothing to defer, and the level stays as it is.
        VyrnDeferredSync scope(db.database());
        EXPECT_FALSE(scope.deferring());
    }
    EXPECT_EQ(vyrnSynchronousLevel(db.database()), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA main.synchronous = FULL")));
    {
        VyrnDeferredSync scope(db.database());
        EXPECT_TRUE(scope.deferring());
        EXPECT_EQ(vyrnSynchronousLevel(db.database()), 1);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA main.synchronous")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 1);
        q.finish();
    }
    EXPECT_EQ(vyrnSynchronousLevel(db.database()), 2);
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA main.synchronous")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
}
