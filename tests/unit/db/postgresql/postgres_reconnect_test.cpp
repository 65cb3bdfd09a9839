// A thread's idle PostgreSQL connection whose server session has ended (its backend terminated) is not handed to
// the next handle: the handle gets a fresh connection that works, and the dead one is closed.
#include "db/vyrn_db.h"
#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QVariant>

namespace {

using DbPostgresReconnect = zulvas_test::PostgresFixture<>;

TEST_F(DbPostgresReconnect, AnIdleConnectionWhoseBackendEndedIsReplacedBeforeUse)
{
    VyrnConfig cfg;
    cfg.database.engine = QStringLiteral("postgresql");
    cfg.database.postgresql.connection = cluster().connectionString(databaseName());
    qint64 first = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        first = backendOf(db);
        ASSERT_GT(first, 0);
    }
    // The connection is idle in the thread's list; its backend goes, waited for up to five seconds.
    QSqlQuery terminate(pg);
    ASSERT_TRUE(terminate.exec(QStringLiteral("SELECT pg_terminate_backend(%1, 5000)").arg(first)) &&
                terminate.next())
        << terminate.lastError().text().toStdString();
    ASSERT_TRUE(terminate.value(0).toBool());

    VyrnDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    const qint64 second = backendOf(db);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(first)) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

}  // namespace
