// A thread's idle PostgreSQL connection whose server session has ended (its backend terminated) is not handed to
// the next handle: the handle gets a fresh connection that works, and the dead one is closed. A session that ends
// inside a write transaction fails that transaction as retryable and never comes back to the thread; a server
// that is stopped refuses the open as unreachable, and the first open after its restart works.
#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "db/vyrn_sql_error.h"
#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QVariant>

namespace {

using DbPostgresReconnect = zulvas_test::PostgresFixture<>;

TEST_F(DbPostgresReconnect, AnIdleConnectionWhoseBackendEndedIsReplacedBeforeUse)
{
    const VyrnConfig cfg = nodeConfig();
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

TEST_F(DbPostgresReconnect, ASessionEndedInsideAWriteTransactionFailsItAsRetryableAndIsNotKept)
{
    const VyrnConfig cfg = nodeConfig();
    qint64 first = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        first = backendOf(db);
        QSqlDatabase c = db.database();
        QSqlError begin;
        ASSERT_TRUE(vyrnExecWriteBegin(c, &begin)) << begin.text().toStdString();
        QSqlQuery terminate(pg);
        ASSERT_TRUE(terminate.exec(QStringLiteral("SELECT pg_terminate_backend(%1, 5000)").arg(first)) &&
                    terminate.next() && terminate.value(0).toBool())
            << terminate.lastError().text().toStdString();
        QSqlQuery q(c);
        ASSERT_FALSE(q.exec(QStringLiteral("SELECT 1")));
        const QSqlError lost = q.lastError();
        EXPECT_EQ(vyrnSqlErrorKind(lost), VyrnSqlErrorKind::ConnectionLost) << lost.text().toStdString();
        // The busy form, which every caller already answers as "try again".
        EXPECT_TRUE(isSqliteBusyError(lost)) << lost.text().toStdString();
    }
    VyrnDb next(cfg);
    QString err;
    ASSERT_TRUE(next.open(&err)) << err.toStdString();
    const qint64 second = backendOf(next);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(DbPostgresReconnect, AStoppedServerRefusesTheOpenAsUnreachableAndTheFirstOpenAfterItsRestartWorks)
{
    const VyrnConfig cfg = nodeConfig();
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        EXPECT_FALSE(db.openFailedUnreachable());
    }
    cluster().stop();
    {
        VyrnDb db(cfg);
        QString err;
        EXPECT_FALSE(db.open(&err));
        EXPECT_TRUE(err.startsWith(QStringLiteral("db_open_failed:"))) << err.toStdString();
        EXPECT_TRUE(db.openFailedUnreachable()) << err.toStdString();
    }
    ASSERT_TRUE(cluster().restart()) << cluster().failure().toStdString();
    VyrnDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    EXPECT_FALSE(db.openFailedUnreachable());
    EXPECT_GT(backendOf(db), 0);
}

}  // namespace
