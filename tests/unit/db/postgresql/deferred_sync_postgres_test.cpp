// Deferred sync on PostgreSQL: while the scope lives the session commits with synchronous_commit off, and the
// setting comes back at the scope's end; a scope begun inside a transaction changes nothing, and a connection handed
// on to the thread's next handle commits at the server's setting whatever a scope left.
#include "db/vyrn_db.h"
#include "db/vyrn_deferred_sync.h"

#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class DbDeferredSyncPostgres : public PostgresNodeFixture {
protected:
    static std::string setting(const VyrnDb& db)
    {
        QSqlQuery q(db.database());
        return q.exec(QStringLiteral("SHOW synchronous_commit")) && q.next() ? q.value(0).toString().toStdString()
                                                                          : "error";
    }
    static bool run(const VyrnDb& db, const char* sql)
    {
        QSqlQuery q(db.database());
        return q.exec(QString::fromLatin1(sql));
    }
};

TEST_F(DbDeferredSyncPostgres, TheScopeTurnsSynchronousCommitOffUntilItEnds)
{
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    ASSERT_EQ(setting(db), "on");
    {
        VyrnDeferredSync scope(db.database());
        EXPECT_TRUE(scope.deferring());
        EXPECT_EQ(setting(db), "off");
        ASSERT_TRUE(run(db, "BEGIN"));
        EXPECT_EQ(setting(db), "off");
        // Inside a transaction the scope waits for it to end.
        scope.end();
        EXPECT_TRUE(scope.deferring());
        ASSERT_TRUE(run(db, "COMMIT"));
        scope.end();
        EXPECT_FALSE(scope.deferring());
        EXPECT_EQ(setting(db), "on");
    }
    ASSERT_TRUE(run(db, "BEGIN"));
    {
        VyrnDeferredSync inside(db.database());
        EXPECT_FALSE(inside.deferring());
        EXPECT_EQ(setting(db), "on");
    }
    ASSERT_TRUE(run(db, "COMMIT"));
}

TEST_F(DbDeferredSyncPostgres, AConnectionHandedOnCommitsAtTheServersSetting)
{
    qint64 backend = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        backend = backendOf(db);
        // A setting left behind, as a scope that could not put it back leaves it.
        ASSERT_TRUE(run(db, "SET synchronous_commit = off"));
    }
    VyrnDb db(cfg);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(backendOf(db), backend);
    EXPECT_EQ(setting(db), "on");
}

}  // namespace
