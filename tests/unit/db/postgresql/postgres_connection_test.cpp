// The database handle on the PostgreSQL engine: the configured connection text reaches the test's database through
// Qt's driver, the engine forms expand for it, a failed open says why without the password, and the thread's next
// handle takes over a clean connection.
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include "support/postgres_suite.h"
#include "unit/db/postgresql/postgres_backend.h"

#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class DbPostgresConnection : public PostgresFixture<> {
protected:
    QString passwordFile(QFile::Permissions mode)
    {
        const QString path = dir.filePath(QStringLiteral("password"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("hunter2-secret\n");
        f.close();
        EXPECT_TRUE(QFile::setPermissions(path, mode));
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(DbPostgresConnection, OpensTheConfiguredDatabase)
{
    const VyrnConfig cfg = nodeConfig();
    QString connection;
    {
        VyrnDb db(cfg);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        EXPECT_EQ(db.database().driverName().toStdString(), "QPSQL");
        EXPECT_EQ(vyrnSqlEngineOf(db.database()), VyrnSqlEngine::Postgresql);
        QSqlQuery q(db.database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT current_database(), current_user")) && q.next());
        EXPECT_EQ(q.value(0).toString(), databaseName());
        EXPECT_EQ(q.value(1).toString(), PostgresCluster::superuser());
        // The forms expand for this connection, and the kept expansion answers the same again.
        const QString now = vyrnSql(db.database(), QStringLiteral("SELECT {now}"));
        EXPECT_TRUE(now.contains(QLatin1String("statement_timestamp()"))) << now.toStdString();
        EXPECT_EQ(vyrnSql(db.database(), QStringLiteral("SELECT {now}")), now);
        ASSERT_TRUE(q.exec(now) && q.next());
        EXPECT_GT(q.value(0).toLongLong(), 0);
        EXPECT_TRUE(db.open());  // already open
        connection = db.name();
    }
    // The connection waits for the thread's next handle until the thread lets its connections go.
    EXPECT_TRUE(QSqlDatabase::contains(connection));
    VyrnDb::releaseThreadConnections();
    EXPECT_FALSE(QSqlDatabase::contains(connection));
}

std::string scalarText(const VyrnDb& db, const char* sql)
{
    QSqlQuery q(db.database());
    return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toString().toStdString()
                                                        : "error:" + q.lastError().text().toStdString();
}

bool run(const VyrnDb& db, const char* sql)
{
    QSqlQuery q(db.database());
    const bool ok = q.exec(QString::fromLatin1(sql));
    EXPECT_TRUE(ok) << sql << ": " << q.lastError().text().toStdString();
    return ok;
}

// A handle's clean connection serves the thread's next handle, reset to a fresh session's settings; one left inside
// a transaction is closed, and the transaction with it.
TEST_F(DbPostgresConnection, ThreadReusesCleanConnections)
{
    const VyrnConfig cfg = nodeConfig();
    qint64 first = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        first = backendOf(db);
        ASSERT_GT(first, 0);
        ASSERT_EQ(scalarText(db, "SELECT set_config('statement_timeout', '1234ms', false)"), "1234ms");
        ASSERT_TRUE(run(db, "CREATE TEMPORARY TABLE scratch (x INTEGER)"));
    }
    qint64 second = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        second = backendOf(db);
        EXPECT_EQ(second, first);
        EXPECT_EQ(scalarText(db, "SHOW statement_timeout"), "0");
        EXPECT_EQ(scalarText(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'scratch'"), "0");
        ASSERT_TRUE(run(db, "CREATE TABLE kept (x INTEGER)"));
        ASSERT_TRUE(run(db, "BEGIN"));
        ASSERT_TRUE(run(db, "INSERT INTO kept VALUES (1)"));  // the transaction is left open
    }
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        EXPECT_NE(backendOf(db), second);
        EXPECT_EQ(scalarText(db, "SELECT count(*) FROM kept"), "0");
    }
}

// A kept read that stops after its first row (as a lookup does) leaves libpq's status "active" once the handle
// ends; the connection still serves the thread's next handle, outside any transaction. A kept read left so inside
// a transaction still closes its connection.
TEST_F(DbPostgresConnection, ConnectionWithAnUnfinishedKeptReadIsReused)
{
    const VyrnConfig cfg = nodeConfig();
    auto readFirstRow = [](const VyrnDb& db) {
        VyrnStatement q(db.database(), QStringLiteral("SELECT x FROM generate_series(1, 3) AS s(x) ORDER BY x"));
        EXPECT_TRUE(q.isPrepared() && q->exec() && q->next()) << q->lastError().text().toStdString();
        return q->value(0).toInt();
    };
    qint64 first = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        first = backendOf(db);
        ASSERT_GT(first, 0);
        EXPECT_EQ(readFirstRow(db), 1);
    }
    qint64 second = 0;
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        second = backendOf(db);
        EXPECT_EQ(second, first);
        EXPECT_EQ(readFirstRow(db), 1);  // the kept statement answers again on the same connection
        ASSERT_TRUE(run(db, "CREATE TABLE unfinished (x INTEGER)"));
        ASSERT_TRUE(run(db, "BEGIN"));
        ASSERT_TRUE(run(db, "INSERT INTO unfinished VALUES (1)"));
        EXPECT_EQ(readFirstRow(db), 1);  // the transaction is left open under an unfinished read
    }
    {
        VyrnDb db(cfg);
        ASSERT_TRUE(db.open());
        EXPECT_NE(backendOf(db), second);
        EXPECT_EQ(scalarText(db, "SELECT count(*) FROM unfinished"), "0");
    }
}

TEST_F(DbPostgresConnection, PasswordFileIsReadAndNeverShown)
{
    VyrnConfig cfg = nodeConfig();
    cfg.database.postgresql.passwordFile = passwordFile(QFile::ReadOwner | QFile::WriteOwner);
    {
        // Trust authentication takes any password: the file is read and the connection opens.
        VyrnDb db(cfg);
        QString err;
        EXPECT_TRUE(db.open(&err)) << err.toStdString();
    }
    // The file is read for a new connection: the idle one would serve the next handle without it.
    VyrnDb::releaseThreadConnections();
    cfg.database.postgresql.passwordFile = passwordFile(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    {
        VyrnDb db(cfg);
        QString err;
        EXPECT_FALSE(db.open(&err));
        EXPECT_EQ(err.toStdString().rfind("db_open_failed:database_postgresql_password_file_mode:", 0), 0u)
            << err.toStdString();
        EXPECT_FALSE(err.contains(QLatin1String("hunter2")));
    }
}

TEST_F(DbPostgresConnection, FailedOpenSaysWhy)
{
    const struct {
        const char* name;
        QString connection;
        const char* inError;
    } cases[] = {
        {"MissingDatabase", cluster().connectionString(QStringLiteral("no_such_db")), "no_such_db"},
        {"NoServerOnThatPort",
         QStringLiteral("host='%1' port=1 dbname=x").arg(cluster().socketDir()), ".s.PGSQL.1"},
        {"RefusedText", QStringLiteral("dbname=x password=hunter2-secret"), "bad_database_postgresql_connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnConfig cfg = zulvas_test::postgresNodeConfig(c.connection);
        cfg.database.postgresql.passwordFile = passwordFile(QFile::ReadOwner);
        VyrnDb db(cfg);
        QString err;
        EXPECT_FALSE(db.open(&err));
        EXPECT_EQ(err.toStdString().rfind("db_open_failed:", 0), 0u) << err.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String(c.inError))) << err.toStdString();
        EXPECT_FALSE(err.contains(QLatin1String("hunter2"))) << err.toStdString();
        EXPECT_FALSE(QSqlDatabase::contains(db.name()));
    }
}

TEST_F(DbPostgresConnection, SqliteStaysTheDefault)
{
    QTemporaryDir sqliteDir;
    ASSERT_TRUE(sqliteDir.isValid());
    VyrnConfig cfg;
    cfg.dbPath = sqliteDir.filePath(QStringLiteral("zulvas.db"));
    cfg.database.postgresql.connection = cluster().connectionString(databaseName());  // not used: engine sqlite
    VyrnDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    EXPECT_EQ(db.database().driverName().toStdString(), "QSQLITE");
    EXPECT_EQ(vyrnSqlEngineOf(db.database()), VyrnSqlEngine::Sqlite);
    EXPECT_TRUE(QFile::exists(cfg.dbPath));
}

}  // namespace
