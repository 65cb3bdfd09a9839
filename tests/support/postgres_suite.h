// A GoogleTest fixture over a throw-away PostgreSQL cluster (support/postgres_cluster.h): one cluster per suite,
// started before its first test and stopped after its last, and for every test a database of its own with a Qt
// connection to it. Tests skip, naming the reason, only when PostgreSQL's programs are not installed; a cluster
// that fails to start fails the test with the server's log.
#pragma once

#include "support/postgres_cluster.h"
#include "support/temp_config.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtSql/QSqlDatabase>

#include <atomic>
#include <memory>
#include <vector>

namespace zulvas_test {

// A node's configuration on the PostgreSQL database that `connection` reaches; its SQLite path is never opened.
inline VyrnConfig postgresNodeConfig(const QString& connection)
{
    VyrnConfig c;
    c.dbPath = QStringLiteral("/nonexistent/zulvas.db");
    c.database.engine = QStringLiteral("postgresql");
    c.database.postgresql.connection = connection;
    return c;
}

template <class Base = ::testing::Test>
class PostgresFixture : public Base {
public:
    static void SetUpTestSuite()
    {
        cluster_ = std::make_unique<PostgresCluster>();
        if (PostgresCluster::unavailableReason().isEmpty())
            cluster_->start();
    }
    static void TearDownTestSuite() { cluster_.reset(); }

protected:
    void SetUp() override
    {
        const QString unavailable = PostgresCluster::unavailableReason();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(cluster_ && cluster_->running())
            << (cluster_ ? cluster_->failure().toStdString() : std::string("no cluster"));
        database_ = cluster_->freshDatabaseName();
        ASSERT_TRUE(cluster_->createDatabase(database_)) << cluster_->failure().toStdString();
        pg = openConnection();
        ASSERT_TRUE(pg.isOpen()) << pg.lastError().text().toStdString();
    }

    void TearDown() override
    {
        pg = QSqlDatabase();
        for (const QString& name : names_) {
            {
                QSqlDatabase c = QSqlDatabase::database(name, false);
                if (c.isValid())
                    c.close();
            }
            QSqlDatabase::removeDatabase(name);
        }
        names_.clear();
    }

    // Another connection to the test's database (a second session); closed at the end of the test.
    QSqlDatabase openConnection()
    {
        static std::atomic<int> next{0};
        const QString name = QStringLiteral("pg-test-%1").arg(next.fetch_add(1));
        names_.push_back(name);
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setHostName(cluster_->socketDir());
        c.setPort(cluster_->port());
        c.setDatabaseName(database_);
        c.setUserName(PostgresCluster::superuser());
        c.open();
        return c;
    }

    // The first column of the first row of a statement on the test's own connection; a statement that fails fails
    // the test.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
        return q.next() ? q.value(0) : QVariant();
    }

    // A server's configuration turned to the test's database: the engine, its connection and no SQLite file.
    void useTestDatabase(QJsonObject& config) const
    {
        config.remove(QStringLiteral("dbPath"));
        setConfigValue(config, QStringLiteral("database.engine"), QStringLiteral("postgresql"));
        setConfigValue(config, QStringLiteral("database.postgresql.connection"),
                       cluster_->connectionString(database_));
    }

    static PostgresCluster& cluster() { return *cluster_; }
    const QString& databaseName() const { return database_; }
    // A node's configuration on this test's database.
    VyrnConfig nodeConfig() const { return postgresNodeConfig(cluster_->connectionString(database_)); }

    QSqlDatabase pg;

private:
    static inline std::unique_ptr<PostgresCluster> cluster_;
    QString database_;
    std::vector<QString> names_;
};

// The fixture with a node's configuration on the test's database in `cfg`, for tests that open the server's own
// handles on it; the handles' connections this thread kept are let go after each test.
class PostgresNodeFixture : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        cfg = nodeConfig();
    }
    void TearDown() override
    {
        VyrnDb::releaseThreadConnections();
        PostgresFixture<>::TearDown();
    }

    VyrnConfig cfg;
};

}  // namespace zulvas_test
