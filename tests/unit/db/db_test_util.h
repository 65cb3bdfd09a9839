// Shared pieces of the database tests: a temporary database with its configuration, a second (inspecting)
// connection that never goes through the handle, and the real schema file of the source tree.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "zulvas_test_paths.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <gtest/gtest.h>

inline QString realSchemaPath()
{
    return QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql");
}

inline bool writeTextFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(text) == text.size();
}

// A plain connection of its own, for looking at what the handle wrote.
class DbInspector {
public:
    explicit DbInspector(const QString& path)
        : name_(QStringLiteral("inspect-") + QUuid::createUuid().toString(QUuid::Id128))
    {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db_.setDatabaseName(path);
        db_.open();
    }
    ~DbInspector()
    {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    QVariant scalar(const QString& sql)
    {
        QSqlQuery q(db_);
        if (!q.exec(sql) || !q.next())
            return QVariant();
        return q.value(0);
    }
    qint64 count(const QString& sql) { return scalar(sql).toLongLong(); }
    // Empty on success, else the driver's text.
    QString exec(const QString& sql)
    {
        QSqlQuery q(db_);
        return q.exec(sql) ? QString() : q.lastError().text();
    }
    QStringList column(const QString& sql)
    {
        QStringList out;
        QSqlQuery q(db_);
        if (q.exec(sql))
            while (q.next())
                out << q.value(0).toString();
        return out;
    }
    QSqlDatabase& db() { return db_; }

private:
    QString name_;
    QSqlDatabase db_;
};

// A temporary directory with a database path inside it and a configuration that points there.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-a");
        config.dataRoot = dir.path() + QStringLiteral("/data");
        config.dbPath = dir.path() + QStringLiteral("/db/zulvas.db");
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("corp-a");
        config.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
        VyrnDb::setSchemaFileOverride(realSchemaPath());
    }
    void TearDown() override
    {
        VyrnDb::releaseThreadConnections();
        VyrnDb::setSchemaFileOverride(QString());
    }
    void enableBootstrap()
    {
        config.bootstrap.enabled = true;
        config.bootstrap.corpId = QStringLiteral("corp-a");
        config.bootstrap.username = QStringLiteral("admin");
        config.bootstrap.password = QStringLiteral("S3cret-pass!");
    }
    bool initDb(QString* err = nullptr)
    {
        VyrnDb db(config);
        return db.initFreshSchema(err);
    }

    QTemporaryDir dir;
    VyrnConfig config;
};
