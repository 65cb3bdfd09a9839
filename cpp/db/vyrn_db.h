// The database handle: one private, uniquely named SQLite connection per use (request, worker tick, job pass,
// maintenance run), opened with the fixed settings, plus the schema operations that run on it (fresh
// initialisation, version checks, runtime seeding). The handle never crosses threads.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QString>
#include <QtSql/QSqlDatabase>

#include <thread>

struct PrecheckedDatabaseProof;

class VyrnDb {
public:
    static constexpr int kCurrentSchemaVersion = 87;

    // The handle refers to the caller's configuration, which must outlive it (a handle is opened per use, so it
    // lives inside the request, tick or run that owns the configuration); a temporary would not.
    explicit VyrnDb(const VyrnConfig& config);
    explicit VyrnDb(const VyrnConfig&&) = delete;
    ~VyrnDb();
    VyrnDb(const VyrnDb&) = delete;
    VyrnDb& operator=(const VyrnDb&) = delete;

    // Opens the read-write connection with the standard settings; true at once when already open. An idle
    // connection this thread opened earlier on the same file is reused when it is still clean (see vyrn_db.cpp).
    // With database.engine "postgresql" a connection to the configured PostgreSQL database instead, the same way:
    // a clean idle one of this thread first ("db_open_failed:%1").
    // Errors: "db_open_failed:%1", "db_pragma_failed:%1", "db_auto_vacuum_failed:%1",
    // "db_journal_mode_query_failed:%1", "db_wal_failed:%1", "db_wal_autocheckpoint_failed:%1",
    // "db_journal_size_limit_failed:%1", "db_busy_timeout_failed:%1".
    bool open(QString* err = nullptr);
    // After a failed open(): the configured PostgreSQL server could not give a session (stopped, restarting, out
    // of connections, unreachable), so the same request may succeed later. Always false on SQLite, whose open
    // fails only for a file this server cannot use.
    bool openFailedUnreachable() const { return openUnreachable_; }
    // A copy of the connection; services keep it no longer than the handle lives. On PostgreSQL a connection taken
    // from the thread's idle ones is reset first, if nothing sent its reset yet (see openPostgresql).
    QSqlDatabase database() const;
    // PostgreSQL: runs `begin` (a statement that opens a transaction) with the reset the connection still waits
    // for in the same simple query, one round trip: the reset runs first thing in that transaction. A connection
    // on which they fail is closed and the handle takes another, as database() does. True when `begin` ran and
    // the transaction is open; the reset it carries holds only once the transaction commits (a caller that ends
    // it otherwise resets the connection itself, vyrnResetPostgresSession). Without a pending reset (SQLite too)
    // nothing runs and the answer is false.
    bool beginWithPendingReset(const QString& begin);
    const QString& name() const { return connectionName; }
    const VyrnConfig& configuration() const { return config; }

    // Schema file: the first existing of <appDir>/../sql/zulvas.sql, <appDir>/../zulva/sql/zulvas.sql,
    // <cwd>/sql/zulvas.sql; empty when none exists.
    static QString schemaFilePath();
    static QString schemaFilePathFrom(const QString& appDir, const QString& currentDir);
    // The schema file of the configured engine: the file above, or for PostgreSQL zulvas-postgresql.sql beside it
    // (empty when that is missing).
    QString engineSchemaFilePath() const;
    // Tests: a non-empty path replaces the lookup above (empty restores it).
    static void setSchemaFileOverride(const QString& path);

    // Executes the schema file statement by statement in the caller's transaction (if any).
    bool applySchemaFile(QString* err, bool createTablesOnly);
    // --init-db: a complete version-87 database with its built-in rows, in one transaction.
    bool initFreshSchema(QString* err = nullptr);

    int schemaVersion(QString* err = nullptr);
    // Server road: an existing database at exactly version 87 (never creates the file), then the runtime guard.
    bool checkSchemaCurrent(QString* err = nullptr);
    // Server road: the runtime seeders in one transaction.
    bool ensureRuntimeState(QString* err = nullptr);
    bool syncConfiguredPeers(QString* err = nullptr);
    bool seedBootstrap(QString* err = nullptr);

    // --migrate-db: converts the closed file to incremental auto-vacuum (checking it, or accepting a proof), then
    // runs the numbered steps from the recorded version up to 87 and the finishing pass (vyrn_db_migrate.cpp). On
    // PostgreSQL the steps from version 86 on, each in one transaction.
    bool migrate(const QString& proofPath, QString* err = nullptr);
    bool prepareIncrementalVacuum(const QString& proofPath, QString* err = nullptr);
    static bool verifyVacuumCopy(const QString& path, QString* err = nullptr);
    static bool checkPrecheckedProof(const QString& proofPath, const QString& dbPath, PrecheckedDatabaseProof* proof,
                                     QString* err = nullptr);
    // One schema step each, on the open connection, in one transaction (or as the step's frame says).
    bool migrate40To41(QString* err = nullptr); bool migrate41To42(QString* err = nullptr);
    bool migrate42To43(QString* err = nullptr); bool migrate43To44(QString* err = nullptr);
    bool migrate44To45(QString* err = nullptr); bool migrate45To46(QString* err = nullptr);
    bool migrate46To47(QString* err = nullptr); bool migrate47To48(QString* err = nullptr);
    bool migrate48To49(QString* err = nullptr); bool migrate49To50(QString* err = nullptr);
    bool migrate50To51(QString* err = nullptr); bool migrate51To52(QString* err = nullptr);
    bool migrate52To53(QString* err = nullptr); bool migrate53To54(QString* err = nullptr);
    bool migrate54To55(QString* err = nullptr); bool migrate55To56(QString* err = nullptr);
    bool migrate56To57(QString* err = nullptr); bool migrate57To58(QString* err = nullptr);
    bool migrate58To59(QString* err = nullptr); bool migrate59To60(QString* err = nullptr);
    bool migrate60To61(QString* err = nullptr); bool migrate61To62(QString* err = nullptr);
    bool migrate62To63(QString* err = nullptr); bool migrate63To64(QString* err = nullptr);
    bool migrate64To65(QString* err = nullptr); bool migrate65To66(QString* err = nullptr);
    bool migrate66To67(QString* err = nullptr); bool migrate67To68(QString* err = nullptr);
    bool migrate68To69(QString* err = nullptr); bool migrate69To70(QString* err = nullptr);
    bool migrate70To71(QString* err = nullptr); bool migrate71To72(QString* err = nullptr);
    bool migrate72To73(QString* err = nullptr); bool migrate73To74(QString* err = nullptr);
    bool migrate74To75(QString* err = nullptr); bool migrate75To76(QString* err = nullptr);
    bool migrate76To77(QString* err = nullptr); bool migrate77To78(QString* err = nullptr);
    bool migrate78To79(QString* err = nullptr); bool migrate79To80(QString* err = nullptr);
    bool migrate80To81(QString* err = nullptr); bool migrate81To82(QString* err = nullptr);
    bool migrate82To83(QString* err = nullptr); bool migrate83To84(QString* err = nullptr);
    bool migrate84To85(QString* err = nullptr); bool migrate85To86(QString* err = nullptr);
    bool migrate86To87(QString* err = nullptr);
    // The step that takes the schema from version `from` to from + 1; null outside the migratable range.
    using MigrationStep = bool (VyrnDb::*)(QString*);
    static MigrationStep migrationStep(int from);

    // --sanitize-schema80-object-storage-rollback: clears the retired object-storage credentials of a snapshot
    // and audits them (vyrn_db_sanitize.cpp); the counts are set only on success.
    bool sanitizeSchema80Rollback(qint64* recordsChanged, qint64* tenantsAffected, QString* err = nullptr);

    // Closes the idle connections the calling thread keeps for reuse (all of them, or those of one file).
    // Offline modes that replace or rewrite a database file call it first.
    static void releaseThreadConnections(const QString& dbPath = QString());
    // Switches SQLite's global memory statistics off; effective only before SQLite's first connection in the
    // process (start-up calls it early; open() calls it too). Answers whether the setting took.
    static bool configureSqliteProcess();
    // Tests and benchmarks: while on, every statement that starts its first run on a connection opened or leased
    // from then on counts (a first run means it was prepared for it); the total since the process started.
    static void setStatementCountingForTesting(bool enabled);
    static qint64 freshStatementRunsForTesting();

private:
    bool openFresh(QString* err);
    bool openPostgresql(QString* err);
    bool runFinishingPass(QString* err);
    // The conversion's backup of a database that still held the retired object-storage credentials: sanitised
    // like the migrated file once the migration succeeded, and the outcome logged; left as it is (with a warning)
    // otherwise.
    static void scrubRollbackCredentials(const QString& backup, bool migrated);
    // Server road: the schema file's indexes and the guard triggers a database of the current version lacks,
    // created inside the caller's transaction; each one created is named in the log.
    bool restoreMissingSchemaObjects(QString* err);
    bool leaseIdle();
    bool returnToIdle();
    bool returnPostgresqlToIdle();
    // Sends the pending reset (with `begin` before it when given); see beginWithPendingReset.
    bool sendPendingReset(const QString& begin);

    const VyrnConfig& config;
    QSqlDatabase db;
    QString connectionName;

    bool openedClean_ = false;  // every pragma of the open succeeded
    bool openUnreachable_ = false;
    quint64 fileDev_ = 0;
    quint64 fileIno_ = 0;
    std::thread::id openedOn_;
};
