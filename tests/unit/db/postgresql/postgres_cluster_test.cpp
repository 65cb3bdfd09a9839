// The throw-away cluster itself: a private socket and no TCP listener, the settings that keep SQLite's text order
// and case folding, databases of their own per test, and nothing left behind when the object goes.
#include "support/postgres_suite.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace zulvas_test;

namespace {

// An unreadable setting gives a text starting with "error:", not an empty string, because an empty
// string is itself an expected answer: listen_addresses is compared with "".
std::string show(QSqlDatabase& db, const char* setting)
{
    QSqlQuery q(db);
    // SHOW takes no bound parameters, so the name goes into the text itself; callers pass only
    // literals.
    if (!q.exec(QStringLiteral("SHOW %1").arg(QLatin1String(setting))) || !q.next())
        return "error:" + q.lastError().text().toStdString();
    return q.value(0).toString().toStdString();
}

// Ended, or a zombie that its new parent has not reaped yet.
bool ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or a ')', so the state
    // letter is counted from the last one. In "4711 (postgres) S 1" that is at index 14, and index
    // 16 gives "S". A line that reads empty gives no letter and counts as still running.
    const QByteArray state = line.mid(line.lastIndexOf(')') + 2, 1);
    return state == "Z" || state == "X";
}

// The server's process id, from the first line of its pid file, or 0 when the file cannot be
// opened or holds no number there. Read it while the server runs, since a clean shutdown removes
// the file.
qint64 postmasterOf(const QString& folder)
{
    QFile pidFile(folder + QStringLiteral("/data/postmaster.pid"));
    return pidFile.open(QIODevice::ReadOnly) ? pidFile.readLine().trimmed().toLongLong() : 0;
}

// Waits up to a minute for the server to end and its folder to go.
::testing::AssertionResult goneWithin(qint64 postmaster, const QString& folder)
{
    // 600 rounds of 100 ms make the minute. Both conditions must hold in the same round.
    for (int i = 0; i < 600; ++i) {
        if (ended(postmaster) && !QFileInfo::exists(folder))
            return ::testing::AssertionSuccess();
        QThread::msleep(100);
    }
    return ::testing::AssertionFailure() << "after a minute the postmaster " << postmaster
                                         << (ended(postmaster) ? " has ended" : " still runs") << " and "
                                         << folder.toStdString()
                                         << (QFileInfo::exists(folder) ? " is still there" : " is gone");
}

using PostgresClusterSuite = PostgresFixture<>;

TEST_F(PostgresClusterSuite, ServesItsOwnSocketOnly)
{
    EXPECT_EQ(show(pg, "listen_addresses"), "");
    EXPECT_EQ(show(pg, "unix_socket_directories"), cluster().socketDir().toStdString());
    EXPECT_EQ(show(pg, "port"), std::to_string(cluster().port()));
    EXPECT_EQ(show(pg, "server_encoding"), "UTF8");
    EXPECT_EQ(show(pg, "lc_collate"), "C");
    EXPECT_EQ(show(pg, "lc_ctype"), "C");
    // The port names the socket file even with no TCP listener.
    EXPECT_TRUE(QFileInfo::exists(cluster().socketDir() + QStringLiteral("/.s.PGSQL.%1").arg(cluster().port())));
}

TEST_F(PostgresClusterSuite, EachTestHasAnEmptyDatabaseOfItsOwn)
{
    QSqlQuery q(pg);
    // pg_tables lists the system catalogs too, hence the limit to the public schema.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT current_database()")) && q.next());
    EXPECT_EQ(q.value(0).toString(), databaseName());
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
    qint64 postmaster = 0;
    {
        // The inner block ends the cluster's life before the checks below it, so the folder and
        // process id are kept in variables outside.
        PostgresCluster c;
        ASSERT_TRUE(c.start()) << c.failure().toStdString();
        folder = c.socketDir();
        QFile pidFile(folder + QStringLiteral("/data/postmaster.pid"));
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
        postmaster = pidFile.readLine().trimmed().toLongLong();
        // This has to come before the kill below: process id 0 would address the test's own
        // process group and succeed.
        ASSERT_GT(postmaster, 0);
        // Signal 0 delivers nothing; it only asks whether the process exists.
        EXPECT_EQ(::kill(pid_t(postmaster), 0), 0);
    }
    // Checked at once, without polling: the destructor must have removed the folder by the time it
    // returns.
    EXPECT_FALSE(QFileInfo::exists(folder));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(postmaster));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        EXPECT_EQ(line.mid(line.lastIndexOf(')') + 2, 1), "Z") << line.toStdString();
    }
}

TEST(PostgresCluster, AClusterLetGoWithoutAStopIsStoppedAndRemovedByItsKeeper)
{
    const QString unavailable = PostgresCluster::unavailableReason();
    if (!unavailable.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    PostgresCluster c;
    ASSERT_TRUE(c.start()) << c.failure().toStdString();
    const QString folder = c.socketDir();
    const qint64 postmaster = postmasterOf(folder);
    // An id of 0 has no /proc entry, so goneWithin would take it for an ended server.
    ASSERT_GT(postmaster, 0);
    ASSERT_GT(c.keeperPid(), 0);
    c.abandonForTesting();
    // The object is still in scope while this polls, so its destructor cannot be what clears up.
    EXPECT_TRUE(goneWithin(postmaster, folder));
}

// The same for a test program killed outright: run again as a child that starts a cluster, says where, and is
// killed with SIGKILL, so that no destructor of its runs.
TEST(PostgresCluster, AProgramKilledWithItsClusterRunningLeavesNothingBehind)
{
    const QString unavailable = PostgresCluster::unavailableReason();
    if (!unavailable.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    const QByteArray report = qgetenv("ZULVAS_TEST_CLUSTER_REPORT");
    // Only the child finds the variable set. It takes this branch and never reaches the code that
    // would start another child.
    if (!report.isEmpty()) {
        auto* c = new PostgresCluster;  // never deleted: the process is killed with it running
        // The exit codes 3 and 4 are normal exits, so the parent's CrashExit check fails on them.
        if (!c->start())
            std::_Exit(3);
        QFile out(QString::fromUtf8(report));
        if (!out.open(QIODevice::WriteOnly))
            std::_Exit(4);
        out.write(c->socketDir().toUtf8() + '\n' + QByteArray::number(postmasterOf(c->socketDir())) + '\n');
        // Closing flushes the buffered report, which SIGKILL would otherwise discard.
        out.close();
        ::raise(SIGKILL);
    }
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString reportFile = work.filePath(QStringLiteral("cluster"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZULVAS_TEST_CLUSTER_REPORT"), reportFile);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The running test binary starts itself, filtered to this one test.
    child.start(QStringLiteral("/proc/self/exe"),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()),
                                                            QLatin1String(test->name()))});
    ASSERT_TRUE(child.waitForFinished(180000)) << child.readAll().toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAll().toStdString();
    QFile in(reportFile);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QString folder = QString::fromUtf8(in.readLine()).trimmed();
    const qint64 postmaster = in.readLine().trimmed().toLongLong();
    // A blank or mangled path would not exist either and would pass for a removed folder, so the
    // report is checked before the wait.
    ASSERT_TRUE(folder.startsWith(QLatin1String("/tmp/zpg-"))) << folder.toStdString();
    ASSERT_GT(postmaster, 0);
    EXPECT_TRUE(goneWithin(postmaster, folder));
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
    // The variable is restored before any expectation is checked; one that was set but empty ends
    // up unset.
    if (before.isEmpty())
        qunsetenv("ZULVAS_PG_BIN");
    else
        qputenv("ZULVAS_PG_BIN", before);
    EXPECT_TRUE(reason.contains(QLatin1String("not installed"))) << reason.toStdString();
    EXPECT_FALSE(started);
    EXPECT_EQ(c.failure(), reason);
}

}  // namespace
