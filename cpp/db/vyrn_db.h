// The database handle: one private, uniquely named SQLite connection per use (request, worker tick, job pass,
// maintenance run), opened with the fixed settings, plus the schema operations that run on it (fresh
// initialisation, version checks, runtime seeding). The handle never crosses threads.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QString>
#include <QtSql/QSqlDatabase>

#include <thread>

class VyrnDb {
public:
    static constexpr int kCurrentSchemaVersion = 85;

    explicit VyrnDb(const VyrnConfig& config);
    ~VyrnDb();
    VyrnDb(const VyrnDb&) = delete;
    VyrnDb& operator=(const VyrnDb&) = delete;

    // Opens the read-write connection with the standard settings; true at once when already open. An idle
    // connection this thread opened earlier on the same file is reused when it is still clean (see vyrn_db.cpp).
    // Errors: "db_open_failed:%1", "db_pragma_failed:%1", "db_auto_vacuum_failed:%1",
    // "db_journal_mode_query_failed:%1", "db_wal_failed:%1", "db_wal_autocheckpoint_failed:%1",
    // "db_journal_size_limit_failed:%1", "db_busy_timeout_failed:%1".
    bool open(QString* err = nullptr);
    // A copy of the connection; services keep it no longer than the handle lives.
    QSqlDatabase database() const { return db; }
    const QString& name() const { return connectionName; }
    const VyrnConfig& configuration() const { return config; }

    // Schema file: the first existing of <appDir>/../sql/zulvas.sql, <appDir>/../zulva/sql/zulvas.sql,
    // <cwd>/sql/zulvas.sql; empty when none exists.
    static QString schemaFilePath();
    static QString schemaFilePathFrom(const QString& appDir, const QString& currentDir);
    // Tests: a non-empty path replaces the lookup above (empty restores it).
    static void setSchemaFileOverride(const QString& path);

    // Executes the schema file statement by statement in the caller's transaction (if any).
    bool applySchemaFile(QString* err, bool createTablesOnly);
    // --init-db: a complete version-85 database with its built-in rows, in one transaction.
    bool initFreshSchema(QString* err = nullptr);

    int schemaVersion(QString* err = nullptr);
    // Server road: an existing database at exactly version 85 (never creates the file), then the runtime guard.
    bool checkSchemaCurrent(QString* err = nullptr);
    // Server road: the runtime seeders in one transaction.
    bool ensureRuntimeState(QString* err = nullptr);
    bool syncConfiguredPeers(QString* err = nullptr);
    bool seedBootstrap(QString* err = nullptr);

    // --migrate-db and the offline rollback sanitiser are not part of this build yet: both answer
    // "db_migration_not_built" / "db_sanitizer_not_built" and touch nothing.
    bool migrate(const QString& proofPath, QString* err = nullptr);
    bool sanitizeSchema80Rollback(qint64* recordsChanged, qint64* tenantsAffected, QString* err = nullptr);

    // Closes the idle connections the calling thread keeps for reuse (all of them, or those of one file).
    // Offline modes that replace or rewrite a database file call it first.
    static void releaseThreadConnections(const QString& dbPath = QString());
    // Switches SQLite's global memory statistics off; effective only before SQLite's first connection in the
    // process (start-up calls it early; open() calls it too). Answers whether the setting took.
    static bool configureSqliteProcess();

private:
    bool openFresh(QString* err);
    bool leaseIdle();
    bool returnToIdle();

    VyrnConfig config;
    QSqlDatabase db;
    QString connectionName;

    bool openedClean_ = false;  // every pragma of the open succeeded
    quint64 fileDev_ = 0;
    quint64 fileIno_ = 0;
    QByteArray settings_;  // the connection's settings as read right after its open
    std::thread::id openedOn_;
};
