// Fixtures of the numbered-step tests: the version-40 test database, or that database already taken to version 68
// (made once per test process and copied into each test), with a handle on it and a plain connection beside it.
#pragma once

#include "migrate_test_util.h"

#include <QDateTime>

#include <map>
#include <memory>
#include <mutex>

class StepTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        load();
        in = std::make_unique<DbInspector>(config.dbPath);
    }
    void TearDown() override
    {
        in.reset();
        db.reset();
        DbFixture::TearDown();
    }
    virtual void load()
    {
        const QString e = runSqlFile(config.dbPath, fixtureV40Path());
        ASSERT_TRUE(e.isEmpty()) << e.toStdString();
    }
    VyrnDb& handle()
    {
        if (!db) {
            db = std::make_unique<VyrnDb>(config);
            QString err;
            EXPECT_TRUE(db->open(&err)) << err.toStdString();
        }
        return *db;
    }
    // Runs the steps from the current version up to `target`; every one must succeed.
    void runTo(int target)
    {
        for (int v = version; v < target; ++v) {
            QString err;
            ASSERT_TRUE((handle().*VyrnDb::migrationStep(v))(&err)) << v << ": " << err.toStdString();
        }
        version = target;
    }
    // Runs the one step from the current version; answers its error text (empty on success).
    QString step()
    {
        QString err;
        const bool ok = (handle().*VyrnDb::migrationStep(version))(&err);
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        if (ok)
            ++version;
        return err;
    }
    // The one step, with the clock read just before and just after it.
    QString timedStep()
    {
        before = QDateTime::currentSecsSinceEpoch();
        const QString err = step();
        after = QDateTime::currentSecsSinceEpoch();
        return err;
    }
    void sql(const QString& statement)
    {
        const QString e = in->exec(statement);
        ASSERT_TRUE(e.isEmpty()) << e.toStdString() << " in " << statement.toStdString();
    }
    QStringList rows(const QString& query) { return in->column(query); }
    int recordedVersion() { return int(in->count(QStringLiteral("SELECT MAX(version) FROM schema_version"))); }
    bool hasObject(const char* name)
    {
        return in->count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = '%1'")
                             .arg(QString::fromLatin1(name))) == 1;
    }
    QStringList columns(const char* table)
    {
        return in->column(QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(QString::fromLatin1(table)));
    }
    bool noTransactionOpen()
    {
        QSqlQuery q(handle().database());
        return q.exec(QStringLiteral("BEGIN")) && q.exec(QStringLiteral("ROLLBACK"));
    }
    int foreignKeysOnHandle()
    {
        QSqlQuery q(handle().database());
        return q.exec(QStringLiteral("PRAGMA foreign_keys")) && q.next() ? q.value(0).toInt() : -1;
    }
    // True when a time the step wrote is its clock reading plus `offset` seconds.
    bool isStepTime(qint64 value, qint64 offset = 0) const
    {
        return value >= before + offset && value <= after + offset;
    }

    std::unique_ptr<DbInspector> in;
    std::unique_ptr<VyrnDb> db;
    int version = 40;
    qint64 before = 0;
    qint64 after = 0;
};

// The test database taken from version 40 to `target` by the steps, made once per process and target in a folder
// that lives as long as the process; empty (with a test failure) when a step failed.
inline QString migratedFixtureFile(const VyrnConfig& base, int target)
{
    static std::mutex mutex;
    static QTemporaryDir* store = nullptr;
    static std::map<int, QString> made;
    std::lock_guard<std::mutex> lock(mutex);
    if (!store)
        store = new QTemporaryDir;
    auto found = made.find(target);
    if (found != made.end())
        return found->second;
    made[target] = QString();
    VyrnConfig c = base;
    c.dbPath = store->filePath(QStringLiteral("v%1.db").arg(target));
    c.dataRoot = store->filePath(QStringLiteral("data"));
    const QString e = runSqlFile(c.dbPath, fixtureV40Path());
    if (!e.isEmpty()) {
        ADD_FAILURE() << e.toStdString();
        return QString();
    }
    {
        VyrnDb handle(c);
        QString err;
        if (!handle.open(&err)) {
            ADD_FAILURE() << err.toStdString();
            return QString();
        }
        for (int v = 40; v < target; ++v)
            if (!(handle.*VyrnDb::migrationStep(v))(&err)) {
                ADD_FAILURE() << v << ": " << err.toStdString();
                return QString();
            }
    }
    VyrnDb::releaseThreadConnections(c.dbPath);
    made[target] = c.dbPath;
    return c.dbPath;
}

// Starts at a later version: the test database after the steps from 40, copied from a file made once per process.
template <int StartVersion>
class StepFromVersionTest : public StepTest {
protected:
    void load() override
    {
        const QString made = migratedFixtureFile(config, StartVersion);
        ASSERT_FALSE(made.isEmpty());
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(config.dbPath + QLatin1String(suffix));
        ASSERT_TRUE(QFile::copy(made, config.dbPath));
        version = StartVersion;
    }
};

using StepFrom68Test = StepFromVersionTest<68>;
