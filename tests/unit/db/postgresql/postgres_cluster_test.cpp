// The throw-away cluster itself: a private socket and no TCP listener, the settings that keep SQLite's text order
// and case folding, databases of their own per test, and nothing left behind when the object goes.
#include "support/postgres_suite.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <signal.h>

using namespace zulvas_test;

namespace {

// Folds a failed query into the returned text as "error:..." so that it cannot pass for an empty
// setting, which is the very value expected of listen_addresses. The name is spliced into the
// statement because SHOW takes no bound value.
std::string show(QSqlDatabase& db, const char* setting)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SHOW %1").arg(QLatin1String(setting))) || !q.next())
        return "error:" + q.lastError().text().toStdString();
    return q.value(0).toString().toStdString();
}

using PostgresClusterSuite = PostgresFixture<>;

TEST_F(PostgresClusterSuite, ServesItsOwnSocketOnly)
{
    // With an empty address list the server opens no TCP socket at all.
    EXPECT_EQ(show(pg, "listen_addresses"), "");
    EXPECT_EQ(show(pg, "unix_socket_directories"), cluster().socketDir().toStdString());
    EXPECT_EQ(show(pg, "port"), std::to_string(cluster().port()));
    EXPECT_EQ(show(pg, "server_encoding"), "UTF8");
    EXPECT_EQ(show(pg, "lc_collate"), "C");
    EXPECT_EQ(show(pg, "lc_ctype"), "C");
    // The server names its socket file after the port, so port 5432 would give ".s.PGSQL.5432".
    EXPECT_TRUE(QFileInfo::exists(cluster().socketDir() + QStringLiteral("/.s.PGSQL.%1").arg(cluster().port())));
}

TEST_F(PostgresClusterSuite, EachTestHasAnEmptyDatabaseOfItsOwn)
{
    QSqlQuery q(pg);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT current_database()")) && q.next());
    EXPECT_EQ(q.value(0).toString(), databaseName());
    // This only hands out a name; the database exists once createDatabase has run, so the same
    // name must fail the second time and leave its reason in failure().
    const QString next = cluster().freshDatabaseName();
    EXPECT_NE(next, databaseName());
    ASSERT_TRUE(cluster().createDatabase(next)) << cluster().failure().toStdString();
    EXPECT_FALSE(cluster().createDatabase(next));  // already there
    EXPECT_FALSE(cluster().failure().isEmpty());
}

TEST(PostgresCluster, StopsAndLeavesNothingBehind)
{
    const QString unavailable = PostgresCluster::unavailableReason();
    if (!unavailable.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    QString folder;
    // Both values outlive the block, because the checks after it need them once the cluster's
    // destructor has run.
    qint64 postmaster = 0;
    {
        PostgresCluster c;
        ASSERT_TRUE(c.start()) << c.failure().toStdString();
        folder = c.socketDir();
        QFile pidFile(folder + QStringLiteral("/data/postmaster.pid"));
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        // The first line of postmaster.pid holds the server's process id.
        postmaster = pidFile.readLine().trimmed().toLongLong();
        ASSERT_GT(postmaster, 0);
        // Signal 0 delivers nothing and only tests that the process exists.
        EXPECT_EQ(::kill(pid_t(postmaster), 0), 0);
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
    // No entry means the process is gone. One that exited but was not yet reaped keeps its entry
    // in state Z.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(postmaster));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // The state follows the process name, which may itself hold spaces or parentheses, hence
        // the search for the last one: "71 (postgres) Z 1" gives "Z".
        EXPECT_EQ(line.mid(line.lastIndexOf(')') + 2, 1), "Z") << line.toStdString();
    }
}

TEST(PostgresCluster, AbsentProgramsAreTheOnlyReasonToSkip)
{
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const QByteArray before = qgetenv("ZULVAS_PG_BIN");
    qputenv("ZULVAS_PG_BIN", empty.path().toUtf8());
    const QString reason = PostgresCluster::unavailableReason();
    PostgresCluster c;
    const bool started = c.start();
    // The variable is put back before the checks, so later tests in this process find the programs
    // again.
    if (before.isEmpty())
        qunsetenv("ZULVAS_PG_BIN");
    else
        qputenv("ZULVAS_PG_BIN", before);
    EXPECT_TRUE(reason.contains(QLatin1String("not installed"))) << reason.toStdString();
    EXPECT_FALSE(started);
    EXPECT_EQ(c.failure(), reason);
}

}  // namespace
