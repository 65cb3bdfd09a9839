// The project's schema on both engines: a SQLite node database (a copy of one initialised for the whole test
// program) and a throw-away PostgreSQL database initialised from sql/zulvas-postgresql.sql, each behind a VyrnDb
// handle of the same node configuration, for tests that run the server's own code on the same rows of both.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/org_test_config.h"
#include "support/postgres_suite.h"
#include "support/template_db.h"
#include "zulvas_test_paths.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantList>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zulvas_test {

template <class Base = ::testing::Test>
class ProjectSchemasFixture : public PostgresFixture<Base> {
protected:
    struct Engine {
        const char* name;
        VyrnConfig config;
        VyrnDb* handle;
        QSqlDatabase db() const { return handle->database(); }
    };

    void SetUp() override
    {
        PostgresFixture<Base>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        ASSERT_TRUE(dir_.isValid());
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        sqliteConfig = orgTestConfig(dir_.path());
        static TemplateDatabase database;
        const QString source = database.path(orgTestConfig);
        ASSERT_FALSE(source.isEmpty());
        ASSERT_TRUE(QFile::copy(source, sqliteConfig.dbPath));
        sqliteDb = std::make_unique<VyrnDb>(sqliteConfig);
        QString err;
        ASSERT_TRUE(sqliteDb->open(&err)) << err.toStdString();

        pgConfig = orgTestConfig(dir_.path());
        pgConfig.dbPath = QStringLiteral("/nonexistent/zulvas.db");  // never opened on this engine
        pgConfig.database.engine = QStringLiteral("postgresql");
        pgConfig.database.postgresql.connection = PostgresFixture<Base>::cluster().connectionString(
            this->databaseName());
        pgDb = std::make_unique<VyrnDb>(pgConfig);
        ASSERT_TRUE(pgDb->initFreshSchema(&err)) << err.toStdString();
    }

    void TearDown() override
    {
        sqliteDb.reset();
        pgDb.reset();
        VyrnDb::releaseThreadConnections();
        VyrnDb::setSchemaFileOverride(QString());
        PostgresFixture<Base>::TearDown();
    }

    // SQLite first.
    std::vector<Engine> engines() { return {{"sqlite", sqliteConfig, sqliteDb.get()}, {"postgresql", pgConfig, pgDb.get()}}; }

    // Runs one statement in plain SQL both engines take; the first column of its first row (an "INSERT ...
    // RETURNING id" answers the new id). A failing statement fails the test.
    static QVariant exec(const QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db);
        // PostgreSQL prepares no schema statement: a text without values runs as it is.
        if (!values.isEmpty()) {
            EXPECT_TRUE(q.prepare(sql)) << db.driverName().toStdString() << ": "
                                        << q.lastError().text().toStdString() << "\n" << sql.toStdString();
            for (const QVariant& v : values)
                q.addBindValue(v);
        }
        if (!(values.isEmpty() ? q.exec(sql) : q.exec())) {
            ADD_FAILURE() << db.driverName().toStdString() << ": " << q.lastError().text().toStdString() << "\n"
                          << sql.toStdString();
            return QVariant();
        }
        const QVariant first = q.isSelect() && q.next() ? q.value(0) : QVariant();
        q.finish();
        return first;
    }

    // A new active tenant of the corp id (its seeded rows made by the triggers); its id.
    static qint64 addTenant(const QSqlDatabase& db, const QString& corpId)
    {
        return exec(db,
                    QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                   "VALUES(?, ?, 0, 1, 1) RETURNING id"),
                    {corpId, corpId})
            .toLongLong();
    }
    // An active user of the tenant with the account role; its id.
    static qint64 addUser(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& username,
                          const QString& role = QStringLiteral("user"))
    {
        return exec(db,
                    QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                   "updated_at) VALUES(?, ?, ?, ?, 0, 1, 1) RETURNING id"),
                    {corpId, tenantId, username, role})
            .toLongLong();
    }

    VyrnConfig sqliteConfig;
    VyrnConfig pgConfig;
    std::unique_ptr<VyrnDb> sqliteDb;
    std::unique_ptr<VyrnDb> pgDb;

private:
    QTemporaryDir dir_;
};

}  // namespace zulvas_test
