// The shared write-transaction opener on both engines: while one connection holds a write transaction, another's
// begin is refused with the busy form after every try, each try after the next back-off; once the first commits,
// the second begins and sees what the first wrote. On SQLite the second connection does not wait in the busy
// handler; on PostgreSQL its lock_timeout ends the wait for the writer lock. A begin on a PostgreSQL connection whose
// session has ended is refused in the busy form at once: that connection never comes back, so no try waits for it.
#include "core/vyrn_common.h"
#include "support/postgres_suite.h"

#include <gtest/gtest.h>

#include <QSqlQuery>
#include <QTemporaryDir>

#include <vector>

namespace {

using zulvas_test::PostgresFixture;

enum class Engine { Sqlite, Postgresql };

class WriteOpener : public PostgresFixture<::testing::TestWithParam<Engine>> {
protected:
    void SetUp() override
    {
        PostgresFixture<::testing::TestWithParam<Engine>>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (GetParam() == Engine::Postgresql) {
            first = pg;
            second = openConnection();
            ASSERT_TRUE(QSqlQuery(second).exec(QStringLiteral("SET lock_timeout = '50ms'")));
        } else {
            ASSERT_TRUE(dir.isValid());
            const QString path = dir.filePath(QStringLiteral("z.db"));
            first = sqliteConnection(QStringLiteral("opener-first"), path, 5000);
            second = sqliteConnection(QStringLiteral("opener-second"), path, 0);
        }
        ASSERT_TRUE(first.isOpen() && second.isOpen());
        ASSERT_TRUE(QSqlQuery(first).exec(QStringLiteral("CREATE TABLE counter (n BIGINT NOT NULL)")));
        ASSERT_TRUE(QSqlQuery(first).exec(QStringLiteral("INSERT INTO counter (n) VALUES (0)")));
    }

    void TearDown() override
    {
        first = QSqlDatabase();
        second = QSqlDatabase();
        for (const QString& name : sqliteNames) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
        PostgresFixture<::testing::TestWithParam<Engine>>::TearDown();
    }

    QSqlDatabase sqliteConnection(const QString& name, const QString& path, int busyTimeoutMs)
    {
        sqliteNames.push_back(name);
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        c.setDatabaseName(path);
        c.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
        c.open();
        return c;
    }

    QTemporaryDir dir;
    std::vector<QString> sqliteNames;
    QSqlDatabase first;
    QSqlDatabase second;
};

TEST_P(WriteOpener, ASecondWriterIsRefusedAfterEveryTryUntilTheFirstCommits)
{
    QString err;
    ASSERT_TRUE(beginImmediateTransaction(first, &err, QStringLiteral("first_begin_failed"), 1)) << err.toStdString();
    ASSERT_TRUE(QSqlQuery(first).exec(QStringLiteral("UPDATE counter SET n = n + 1")));

    std::vector<int> sleeps;
    const auto record = [&sleeps](int ms) { sleeps.push_back(ms); };
    EXPECT_FALSE(beginImmediateTransaction(second, &err, QStringLiteral("second_begin_failed"), 3, record));
    EXPECT_EQ(err.left(err.indexOf(QLatin1Char('('))).toStdString(), "second_begin_failed:sqlite_busy")
        << err.toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100}));
    // Nothing of the refused begin is left open on the second connection.
    EXPECT_TRUE(QSqlQuery(second).exec(QStringLiteral("SELECT n FROM counter")));

    ASSERT_TRUE(QSqlQuery(first).exec(QStringLiteral("COMMIT")));
    sleeps.clear();
    ASSERT_TRUE(beginImmediateTransaction(second, &err, QStringLiteral("second_begin_failed"), 3, record))
        << err.toStdString();
    EXPECT_TRUE(sleeps.empty());
    QSqlQuery read(second);
    ASSERT_TRUE(read.exec(QStringLiteral("SELECT n FROM counter")) && read.next());
    EXPECT_EQ(read.value(0).toLongLong(), 1);
    read.finish();
    ASSERT_TRUE(QSqlQuery(second).exec(QStringLiteral("COMMIT")));
}

INSTANTIATE_TEST_SUITE_P(Engines, WriteOpener, ::testing::Values(Engine::Sqlite, Engine::Postgresql),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             return info.param == Engine::Sqlite ? "Sqlite" : "Postgresql";
                         });

using WriteOpenerLostSession = PostgresFixture<>;

TEST_F(WriteOpenerLostSession, IsRefusedAsBusyWithoutWaitingForAnotherTry)
{
    QSqlDatabase doomed = openConnection();
    QSqlQuery backend(doomed);
    ASSERT_TRUE(backend.exec(QStringLiteral("SELECT pg_backend_pid()")) && backend.next());
    const qint64 pid = backend.value(0).toLongLong();
    backend.finish();
    QSqlQuery terminate(pg);
    ASSERT_TRUE(terminate.exec(QStringLiteral("SELECT pg_terminate_backend(%1, 5000)").arg(pid)) && terminate.next() &&
                terminate.value(0).toBool())
        << terminate.lastError().text().toStdString();

    std::vector<int> sleeps;
    QString err;
    EXPECT_FALSE(beginImmediateTransaction(doomed, &err, QStringLiteral("lost_begin_failed"), 5,
                                           [&sleeps](int ms) { sleeps.push_back(ms); }));
    EXPECT_TRUE(err.startsWith(QStringLiteral("lost_begin_failed:sqlite_busy("))) << err.toStdString();
    EXPECT_TRUE(sleeps.empty()) << sleeps.size() << " tries waited for";
}

}  // namespace
