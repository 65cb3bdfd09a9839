// Pieces shared by the migration driver, its numbered steps and the offline file checks (proof and
// incremental-vacuum conversion). Only the database layer and its tests include this header.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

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

// The list form of a step from `from` to from + 1: begin, every statement in order, commit. A failing statement
// rolls back with "schema_migration_A_B_failed:%1"; when tolerateDuplicateColumn is set, a failure whose text
// contains "duplicate column" (any case) is skipped instead.
bool runListFormStep(QSqlDatabase db, int from, const QStringList& statements, QString* err,
                     bool tolerateDuplicateColumn = false);

// The error prefix of a step: "schema_migration_A_B".
QString stepPrefix(int from);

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
