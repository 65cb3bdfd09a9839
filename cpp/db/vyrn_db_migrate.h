// Pieces shared by the migration driver, its numbered steps and the offline file checks (proof and
// incremental-vacuum conversion). Only the database layer and its tests include this header.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>

struct VyrnConfig;

// What an accepted pre-checked proof hands to the conversion: the caller initialises it to empty text and -1.
struct PrecheckedDatabaseProof {
    QString databaseSha256;
    qint64 databaseBytes = -1;
    qint64 schemaVersion = -1;
    int autoVacuum = -1;
};

// The top-level object of a JSON text; anything else (array, scalar, invalid, empty) gives an empty object.
QJsonObject parseJsonObjectText(const QString& text);

// Exactly 64 characters, each 0-9 or a-f.
bool isLowerHexSha256(const QString& text);

// The statement a list-form step ends with.
QString schemaVersionStatement(int version);

class VyrnDb;

// The result of "PRAGMA foreign_key_check" over the whole database.
enum class ForeignKeyCheck { Clean, Violation, Failed };
// Runs the check and finishes its statement. Violation: detail is the first row's table and rowid joined by ":";
// Failed: detail is the error text.
ForeignKeyCheck checkForeignKeys(const QSqlDatabase& db, QString* detail);

// Runs a selection with the values bound in order and reads every row into memory before answering, so that no
// statement stays open on the connection while the caller writes. False with the error text in `failure`.
bool readAllRows(const QSqlDatabase& db, const QString& sql, const QVariantList& values,
                 QVector<QVariantList>* rows, QString* failure);

// The frame of a step made of named sub-steps: one transaction on the handle's connection; every failure rolls
// back and reports the step's prefix, a suffix and, when the detail is not empty, ":" and the detail; the end
// records the version, checks every foreign key of the database and commits.
class MigrationFrame {
public:
    MigrationFrame(VyrnDb* handle, int from, QString* err);

    QSqlDatabase database() const { return db_; }
    // "_begin_failed:%1"; nothing to roll back.
    bool begin();
    // Rolls back, writes the code and answers false.
    bool fail(const QString& suffix, const QString& detail);
    // One statement on a fresh query, the values bound in order when there are any; a failure goes through
    // fail(suffix, the statement's error text).
    bool exec(const QString& suffix, const QString& sql, const QVariantList& values = {});
    // The version row ("_version_failed"), the foreign-key check ("_foreign_key_check_failed",
    // "_foreign_key_violation") and the commit ("_commit_failed:%1").
    bool finish();

private:
    VyrnDb* handle_;
    QSqlDatabase db_;
    int from_;
    QString prefix_;
    QString* err_;
};

// What adding one column came to.
enum class ColumnAddition { Present, Added, ReadFailed, AlterFailed };
// Reads the table's column list afresh and runs "ALTER TABLE %1 ADD COLUMN %2" with the whole definition unless a
// column named exactly (with case) like the definition's first word exists. ReadFailed: detail is the read's
// "table_info_failed:%1:%2"; AlterFailed: detail is the database error text.
ColumnAddition addColumnIfMissing(const QSqlDatabase& db, const QString& table, const QString& definition,
                                  QString* detail);
// The name a column definition gives: its text before the first blank.
QString columnDefinitionName(const QString& definition);

// One (corp, tenant) group of object-storage back-end rows, as its retirement or its sanitising audits it.
struct ObjectStorageGroup {
    QString corpId;
    qint64 tenantId = 0;  // the row's, else the corp's tenant row's whatever its status, else 0
    qint64 rows = 0;
};
// The groups of `object_storage_backend`, ordered by corp and tenant; only the configured rows when asked. False
// with the error text in `failure`.
bool readObjectStorageGroups(const QSqlDatabase& db, bool configuredOnly, QVector<ObjectStorageGroup>* groups,
                             QString* failure);
// The audit record of one group's retirement or sanitising ("system", "restricted", action "storage.backend.retire",
// status "success", details {"retiredBackendCount": rows}). The audit writer stands above the database, so these
// steps write the row themselves: with olderColumns null, the row the writer stores for this event and under its
// rules and codes (corp and node fall back to the configuration: "missing_corp_id", "missing_node_id"; a tenant id
// of 0 is the corp's active tenant; "audit_insert_failed:%1"), for an `audit_event` of version 80 or later. An older
// table gets the same values in the columns of olderColumns it has, as they are given, with the same tenant lookup.
bool writeObjectStorageAuditEvent(const VyrnConfig& config, const QSqlDatabase& db, const QString& eventType,
                                  const QString& nodeId, const ObjectStorageGroup& group,
                                  const QStringList* olderColumns, QString* err);
// The id of the active tenant (`tenant_corp`.status 0) with this corp id, as the audit writer looks it up:
// "missing_corp_id", "corp_not_found", "tenant_lookup_failed:%1".
bool activeTenantOfCorp(const QSqlDatabase& db, const QString& corpId, qint64* tenantId, QString* err);
// True for a back-end row that still holds anything: a value, the secret flag or the enabled flag. `alias` names
// the table in the statement (may be empty).
QString objectStorageConfiguredCondition(const QString& alias);
// "PRAGMA wal_checkpoint(TRUNCATE)" must run, answer a row and report busy 0; otherwise codePrefix with
// "_wal_checkpoint_failed:%1" (error text) or "_wal_checkpoint_busy".
bool checkpointTruncate(const QSqlDatabase& db, const QString& codePrefix, QString* err);

// One statement of a backfill list with the values it binds, in order.
struct BackfillStatement {
    QString sql;
    QVariantList values;
};
// The 21 policy, retention and content-reference statements of step 71->72, in order, bound to the step time.
QVector<BackfillStatement> policyReferenceBackfillStatements(qint64 now);

// The quota of a tenant from its stored bytes: 120 % of the use rounded up to a byte, then to a whole GiB, never
// below 1 GiB, in integer arithmetic. `tenantId` is the SQL expression naming the tenant.
QString tenantQuotaExpression(const QString& tenantId);

// True when `path` lies strictly below `root`: both made absolute and clean, compared with case; when both exist
// their canonical forms (links resolved) must pass the same test. Empty or blank texts are never inside.
bool pathIsInsideRoot(const QString& path, const QString& root);

// "PRAGMA foreign_keys=ON" or "=OFF" on the handle's connection; a failure writes failureCode, ":" and the error
// text. Only effective outside a transaction.
bool setForeignKeys(VyrnDb* handle, bool on, const QString& failureCode, QString* err);

// The list form of a step from `from` to from + 1: begin, every statement in order, commit. A failing statement
// rolls back with "schema_migration_A_B_failed:%1"; when tolerateDuplicateColumn is set, a failure whose text
// contains "duplicate column" (any case) is skipped instead.
bool runListFormStep(QSqlDatabase db, int from, const QStringList& statements, QString* err,
                     bool tolerateDuplicateColumn = false);

// The error prefix of a step: "schema_migration_A_B".
QString stepPrefix(int from);

// The backup the incremental-vacuum conversion of a database file left in this process: the conversion notes it,
// the migration that ran the conversion takes it (empty when none was made since the last take).
void noteConversionBackup(const QString& dbFile, const QString& backup);
QString takeConversionBackup(const QString& dbFile);

// Space rule of the conversion: size plus the larger of size / 10 and 512 MiB must fit into what is available.
// False also when the sum overflows or the volume is not usable.
bool incrementalVacuumSpaceSufficient(qint64 size, qint64 bytesAvailable, bool volumeUsable);

// Tests: replaces the rename used for the file swap of the conversion (null restores ::rename), and the clock of
// the proof check (0 restores the system clock).
void setIncrementalVacuumRenameForTests(std::function<int(const QString& from, const QString& to)> rename);
void setPrecheckedProofClockForTests(qint64 fixedNow);

// The archive record as steps 47->48 and 54->55 create it, under the given name, and its two indexes.
QString fileArchiveRecordV48Table(const QString& name, bool ifNotExists);
QStringList fileArchiveRecordIndexes();

// The set-up of the per-recipient table of send tasks: table, index, backfill from the tasks, tenant triggers.
QStringList taskRecipientSchemaStatements();
