// The same rows on both engines: a throw-away PostgreSQL database (support/postgres_suite.h) and an in-memory SQLite
// database beside it, each filled by the suite's setup statements (plain SQL both accept), for tests that compare
// what the two answer to one statement.
#pragma once

#include "support/postgres_suite.h"

#include <QSqlQuery>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

namespace zulvas_test {

template <class Base = ::testing::Test>
class BothEnginesFixture : public PostgresFixture<Base> {
protected:
    // The statements each engine spells its own way (a table's numbered key, a trigger), run first on that one.
    virtual std::vector<const char*> sqliteSetupStatements() const { return {}; }
    virtual std::vector<const char*> postgresqlSetupStatements() const { return {}; }
    // The statements that make the rows, run on both connections.
    virtual std::vector<const char*> setupStatements() const { return {}; }

    void SetUp() override
    {
        PostgresFixture<Base>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kSqliteName);
        sqlite.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(sqlite.open());
        for (QSqlDatabase* db : engines()) {
            std::vector<const char*> statements =
                db == &sqlite ? sqliteSetupStatements() : postgresqlSetupStatements();
            for (const char* s : setupStatements())
                statements.push_back(s);
            for (const char* s : statements) {
                QSqlQuery q(*db);
                ASSERT_TRUE(q.exec(QString::fromUtf8(s))) << db->driverName().toStdString() << ": " << s << ": "
                                                          << q.lastError().text().toStdString();
            }
        }
    }
    void TearDown() override
    {
        if (sqlite.isValid()) {
            sqlite.close();
            sqlite = QSqlDatabase();
            QSqlDatabase::removeDatabase(kSqliteName);
        }
        PostgresFixture<Base>::TearDown();
    }

    // Both connections, SQLite first.
    std::vector<QSqlDatabase*> engines() { return {&sqlite, &this->pg}; }

    QSqlDatabase sqlite;

private:
    static inline const QString kSqliteName = QStringLiteral("both-engines-sqlite");
};

}  // namespace zulvas_test
