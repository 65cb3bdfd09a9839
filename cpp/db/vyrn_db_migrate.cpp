// The migration driver: converts and checks the closed file, then walks the numbered steps from the recorded
// version up to 87, one committed transaction per step, and finishes with the idempotent pass that makes every
// object and built-in row of version 87 exist. Also the common list form of a step and the steps that only
// record a version or reuse the schema routines.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Base of the step table in migrationStep: the step from version v sits at index v - 40. A file
// recorded below 40 has no step to start from, so migrate refuses it.
constexpr int kOldestMigratable = 40;
// A PostgreSQL database was never made at a version before this one.
constexpr int kOldestMigratablePostgresql = 86;

// Reads SQLite's own catalogue, so it belongs to the file branch of migrate only. A query that
// cannot run gives the same answer as a table that is not there.
bool holdsObjectStorageBackend(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral(
               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'object_storage_backend'")) &&
           q.next();
}

} // namespace

QJsonObject parseJsonObjectText(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString stepPrefix(int from)
{
    return QStringLiteral("schema_migration_%1_%2").arg(from).arg(from + 1);
}

QString schemaVersionStatement(int version)
{
    // OR IGNORE lets a row that breaks a uniqueness rule pass without an error. The time is taken
    // by SQLite when the statement runs, in Unix seconds.
    return QStringLiteral("INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(%1, strftime('%s','now'))")
        .arg(version);
}

// Does not record the version itself: the caller's list has to contain that statement, normally
// from schemaVersionStatement. Unlike MigrationFrame::finish, this form runs no foreign-key check
// before the commit.
bool runListFormStep(QSqlDatabase db, int from, const QStringList& statements, QString* err,
                     bool tolerateDuplicateColumn)
{
    const QString prefix = stepPrefix(from);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    for (const QString& sql : statements) {
        // The error text outlives the query on purpose. The inner block destroys the query first,
        // so no statement is still open on the connection when the rollback below runs.
        QString failure;
        {
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        // In SQLite a failed ALTER TABLE undoes only itself and leaves the transaction open, so
        // the loop can go on with the next statement. This lets a step pass over a column that is
        // already there.
        if (tolerateDuplicateColumn && failure.contains(QLatin1String("duplicate column"), Qt::CaseInsensitive))
            continue;
        db.rollback();
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    if (!db.commit()) {
        // Copied before the rollback, because that call can replace the connection's last error.
        const QString detail = db.lastError().text();
        db.rollback();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
    }
    return true;
}

ForeignKeyCheck checkForeignKeys(const QSqlDatabase& db, QString* detail)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_key_check"))) {
        *detail = q.lastError().text();
        return ForeignKeyCheck::Failed;
    }
    if (q.next()) {
        *detail = q.value(0).toString() + QLatin1Char(':') + q.value(1).toString();
        return ForeignKeyCheck::Violation;
    }
    // next() answers false both at the end of the rows and on an error while stepping. Without
    // this test a check that broke off would count as Clean.
    if (q.lastError().isValid()) {
        *detail = q.lastError().text();
        return ForeignKeyCheck::Failed;
    }
    return ForeignKeyCheck::Clean;
}

bool readAllRows(const QSqlDatabase& db, const QString& sql, const QVariantList& values,
                 QVector<QVariantList>* rows, QString* failure)
{
    QSqlQuery q(db);
    // Rows are copied out once, in order, so Qt need not keep its own cache of the result.
    q.setForwardOnly(true);
    bool ok = q.prepare(sql);
    if (ok) {
        for (const QVariant& v : values)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok) {
        *failure = q.lastError().text();
        return false;
    }
    while (q.next()) {
        QVariantList row;
        row.reserve(q.record().count());
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        // Appends without clearing: rows the caller already had stay in front, and after a read
        // that fails midway the rows read until then remain in the vector.
        rows->append(row);
    }
    // Tells a read that broke off from one that reached its end; otherwise a partial result would
    // be returned as complete.
    if (q.lastError().isValid()) {
        *failure = q.lastError().text();
        return false;
    }
    return true;
}

QString columnDefinitionName(const QString& definition)
{
    // For "finalize_token TEXT" the blank is at index 14, which gives "finalize_token". A
    // definition that starts with a blank would give an empty name, so definitions must start with
    // the column name.
    const int blank = definition.indexOf(QLatin1Char(' '));
    return blank < 0 ? definition : definition.left(blank);
}

ColumnAddition addColumnIfMissing(const QSqlDatabase& db, const QString& table, const QString& definition,
                                  QString* detail)
{
    QStringList columns;
    if (!readTableColumns(db, table, &columns, detail))
        return ColumnAddition::ReadFailed;
    // SQLite itself compares column names without case. A column that differs from the definition
    // only in case is therefore not found here, and the ALTER below then ends in AlterFailed.
    if (columns.contains(columnDefinitionName(definition), Qt::CaseSensitive))
        return ColumnAddition::Present;
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, definition)))
        return ColumnAddition::Added;
    *detail = q.lastError().text();
    return ColumnAddition::AlterFailed;
}

// Keeps the handle and err as plain pointers, so both must outlive the frame. No destructor ends
// the transaction: after a successful begin, each path of a step has to leave through fail, a
// failing exec, or finish.
MigrationFrame::MigrationFrame(VyrnDb* handle, int from, QString* err)
    : handle_(handle), db_(handle->database()), from_(from), prefix_(stepPrefix(from)), err_(err)
{
}

bool MigrationFrame::begin()
{
    if (db_.transaction())
        return true;
    return ::fail(err_, prefix_ + QStringLiteral("_begin_failed:") + db_.lastError().text());
}

// The class method hides the free function of the same name, hence the :: in the call below. Since
// the answer is false, a step can write "return step.fail(...)" and be done.
bool MigrationFrame::fail(const QString& suffix, const QString& detail)
{
    db_.rollback();
    const QString code = prefix_ + suffix;
    return ::fail(err_, detail.isEmpty() ? code : code + QLatin1Char(':') + detail);
}

// After false the transaction is already rolled back, so the caller must return at once; any
// further statement would run and commit outside the step.
bool MigrationFrame::exec(const QString& suffix, const QString& sql, const QVariantList& values)
{
    QString failure;
    {
        QSqlQuery q(db_);
        bool ok;
        if (values.isEmpty()) {
            ok = q.exec(sql);
        } else {
            ok = q.prepare(sql);
            if (ok) {
                for (const QVariant& v : values)
                    q.addBindValue(v);
                ok = q.exec();
            }
        }
        if (ok)
            return true;
        failure = q.lastError().text();
    }
    return fail(suffix, failure);
}

// The version row is written in the step's own transaction, so the changes and the new number are
// committed together or not at all. Whichever way it ends, the frame must not be used for more
// statements.
bool MigrationFrame::finish()
{
    QString detail;
    if (!recordSchemaVersion(handle_, from_ + 1, &detail))
        return fail(QStringLiteral("_version_failed"), detail);
    switch (checkForeignKeys(db_, &detail)) {
    case ForeignKeyCheck::Failed:
        return fail(QStringLiteral("_foreign_key_check_failed"), detail);
    case ForeignKeyCheck::Violation:
        return fail(QStringLiteral("_foreign_key_violation"), detail);
    case ForeignKeyCheck::Clean:
        break;
    }
    if (!db_.commit()) {
        const QString failure = db_.lastError().text();
        // A commit that failed may leave the transaction open; the handle's connection goes back to reuse.
        db_.rollback();
        return ::fail(err_, prefix_ + QStringLiteral("_commit_failed:") + failure);
    }
    return true;
}

bool VyrnDb::migrate(const QString& proofPath, QString* err)
{
    // PostgreSQL has no file to convert: the steps run on the open database, the start-up check restores the rest.
    if (config.database.isPostgresql()) {
        if (!open(err))
            return false;
        int version = schemaVersion(err);
        if (version < 0)
            return false;
        if (version < kOldestMigratablePostgresql || version > kCurrentSchemaVersion)
            return fail(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
        // The loop counts by itself and does not read the version again. A database at 86 runs one
        // step, one at 87 runs none; the range test above keeps the step pointer from being null.
        for (; version < kCurrentSchemaVersion; ++version) {
            if (!(this->*migrationStep(version))(err))
                return false;
        }
        return true;
    }
    // This thread's idle connections on the file would hold it open across the conversion and its swap.
    VyrnDb::releaseThreadConnections(config.dbPath);
    const QString dbFile = QDir::cleanPath(QFileInfo(config.dbPath).absoluteFilePath());
    // The result is dropped on purpose: it discards a note left by an earlier conversion of this
    // file in the same process, so the take below can only return a backup made by this run.
    takeConversionBackup(dbFile);
    if (!prepareIncrementalVacuum(proofPath, err))
        return false;
    const QString conversionBackup = takeConversionBackup(dbFile);
    if (!open(err))
        return false;
    int version = schemaVersion(err);
    if (version < 0)
        return false;

    // Must stand before any step is looked up, because migrationStep has no entry for 39 or for 87
    // and above, and the loop calls its answer without a null test.
    if (version < kOldestMigratable || version > kCurrentSchemaVersion)
        return fail(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
    // Step 80->81 clears the retired object-storage credentials in this file only; the conversion's backup was
    // taken before and would keep them. Once the migration holds, the backup is cleared the same way (it stays a
    // rollback copy of everything else).
    const bool backupHoldsCredentials =
        !conversionBackup.isEmpty() && version <= 80 && holdsObjectStorageBackend(db);
    bool ok = true;
    // Committed steps stay when a later one fails. From 84 the steps 84, 85 and 86 run in turn; if
    // 85 fails, the file keeps version 85 and the next run resumes there.
    for (; ok && version < kCurrentSchemaVersion; ++version)
        ok = (this->*migrationStep(version))(err);
    // Also runs when the file was already at 87 and the loop did nothing, which is how an
    // interrupted finishing pass gets completed.
    if (ok)
        ok = runFinishingPass(err);
    // Called after a failed migration too, where it only logs that the backup keeps its
    // credentials. Its outcome does not change the answer of migrate.
    if (backupHoldsCredentials)
        scrubRollbackCredentials(conversionBackup, ok);
    return ok;
}

// Reports through the log only. With migrated false the backup is left as it is and just the
// closing warning is written; a sanitising that fails logs its reason and then the same warning.
void VyrnDb::scrubRollbackCredentials(const QString& backup, bool migrated)
{
    if (migrated) {
        VyrnConfig snapshot;
        snapshot.dbPath = backup;
        snapshot.nodeId = QStringLiteral("rollback-snapshot");
        qint64 records = 0;
        qint64 tenants = 0;
        QString failure;
        bool sanitized = false;
        {
            // The block ends the handle's life before the connections on the backup are released
            // below; a connection still in use by the handle would not be idle yet.
            VyrnDb rollback(snapshot);
            sanitized = rollback.sanitizeSchema80Rollback(&records, &tenants, &failure);
        }
        VyrnDb::releaseThreadConnections(backup);
        if (sanitized) {
            qInfo("rollback database %s: retired object-storage credentials removed as in the migrated database "
                  "(tenants=%lld records=%lld)",
                  qUtf8Printable(backup), static_cast<long long>(tenants), static_cast<long long>(records));
            return;
        }
        qWarning("rollback database %s could not be cleared of the retired object-storage credentials: %s",
                 qUtf8Printable(backup), qUtf8Printable(failure));
    }
    qWarning("rollback database %s still holds the retired object-storage credentials; clear them with "
             "--sanitize-schema80-object-storage-rollback or remove the file",
             qUtf8Printable(backup));
}

VyrnDb::MigrationStep VyrnDb::migrationStep(int from)
{
    static const MigrationStep steps[] = {
        &VyrnDb::migrate40To41, &VyrnDb::migrate41To42, &VyrnDb::migrate42To43, &VyrnDb::migrate43To44,
        &VyrnDb::migrate44To45, &VyrnDb::migrate45To46, &VyrnDb::migrate46To47, &VyrnDb::migrate47To48,
        &VyrnDb::migrate48To49, &VyrnDb::migrate49To50, &VyrnDb::migrate50To51, &VyrnDb::migrate51To52,
        &VyrnDb::migrate52To53, &VyrnDb::migrate53To54, &VyrnDb::migrate54To55, &VyrnDb::migrate55To56,
        &VyrnDb::migrate56To57, &VyrnDb::migrate57To58, &VyrnDb::migrate58To59, &VyrnDb::migrate59To60,
        &VyrnDb::migrate60To61, &VyrnDb::migrate61To62, &VyrnDb::migrate62To63, &VyrnDb::migrate63To64,
        &VyrnDb::migrate64To65, &VyrnDb::migrate65To66, &VyrnDb::migrate66To67, &VyrnDb::migrate67To68,
        &VyrnDb::migrate68To69, &VyrnDb::migrate69To70, &VyrnDb::migrate70To71, &VyrnDb::migrate71To72,
        &VyrnDb::migrate72To73, &VyrnDb::migrate73To74, &VyrnDb::migrate74To75, &VyrnDb::migrate75To76,
        &VyrnDb::migrate76To77, &VyrnDb::migrate77To78, &VyrnDb::migrate78To79, &VyrnDb::migrate79To80,
        &VyrnDb::migrate80To81, &VyrnDb::migrate81To82, &VyrnDb::migrate82To83, &VyrnDb::migrate83To84,
        &VyrnDb::migrate84To85, &VyrnDb::migrate85To86, &VyrnDb::migrate86To87,
    };
    // 87 - 40 = 47 entries, so raising the current version without adding a step stops the build.
    // The count says nothing about order: an entry in the wrong place would still compile.
    static_assert(sizeof(steps) / sizeof(steps[0]) == kCurrentSchemaVersion - kOldestMigratable);
    if (from < kOldestMigratable || from >= kCurrentSchemaVersion)
        return nullptr;
    // For example 85 - 40 = 45, the entry of migrate85To86.
    return steps[from - kOldestMigratable];
}

bool VyrnDb::runFinishingPass(QString* err)
{
    // No transaction: apart from the three column routines every statement commits on its own, and every part is
    // idempotent, so a pass that fails is completed by the next run.
    return applyClaimOwnerColumns(db, err, true) && applySchemaFile(err, false) &&
           applyReservationMarginColumn(db, err) && checkFreshSchema(this, err) &&
           applyRecipientOrganizationSchema(db, err, true) && applyApprovalSnapshotColumns(db, err, true) &&
           seedNavigationPermissions(db, err) && seedBuiltinRoles(db, err) && syncConfiguredPeers(err) &&
           seedBootstrap(err) && seedAccountPolicies(db, err) && seedModuleCapabilities(db, err) &&
           seedAuditAlertPolicies(db, err);
}

// ---------------------------------------------------------------------------------------------------------------
// Steps that record their version only, and the two steps made of the shared schema routines.

namespace {

// Even a step without changes has to write its row, since the next run starts from the recorded
// version. When recording fails, err holds that routine's own text without the step prefix.
bool versionOnlyStep(VyrnDb* handle, int from, QString* err)
{
    QSqlDatabase db = handle->database();
    const QString prefix = stepPrefix(from);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    if (!recordSchemaVersion(handle, from + 1, err)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        const QString detail = db.lastError().text();
        db.rollback();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
    }
    return true;
}

} // namespace

// These one-line steps fill their places in the table, which is indexed by version and so can have
// no gaps.
bool VyrnDb::migrate60To61(QString* err) { return versionOnlyStep(this, 60, err); }
bool VyrnDb::migrate61To62(QString* err) { return versionOnlyStep(this, 61, err); }
bool VyrnDb::migrate62To63(QString* err) { return versionOnlyStep(this, 62, err); }
bool VyrnDb::migrate63To64(QString* err) { return versionOnlyStep(this, 63, err); }
bool VyrnDb::migrate64To65(QString* err) { return versionOnlyStep(this, 64, err); }
bool VyrnDb::migrate67To68(QString* err) { return versionOnlyStep(this, 67, err); }
bool VyrnDb::migrate76To77(QString* err) { return versionOnlyStep(this, 76, err); }

// Triggers, version row and seeded rows share one transaction, so tenants are not left with
// triggers but without their rows if a part fails.
bool VyrnDb::migrate65To66(QString* err)
{
    const QString prefix = stepPrefix(65);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    QStringList statements;
    for (const QString& module : moduleCapabilityKeys())
        statements << moduleCapabilitySeedTrigger(module);
    // The version goes in before the seeding below, yet it is not final until the commit: a
    // failing seeder rolls back 66 along with the triggers.
    statements << schemaVersionStatement(66);
    for (const QString& sql : statements) {
        QString failure;
        {
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        db.rollback();
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    // The rows the triggers would have made for tenants that already exist; the seeder keeps its own code.
    if (!seedModuleCapabilities(db, err)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        const QString detail = db.lastError().text();
        db.rollback();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
    }
    return true;
}

bool VyrnDb::migrate66To67(QString* err)
{
    // No transaction spans the three calls. The version comes last, so a failure in either schema
    // routine leaves 66 recorded and the next run repeats both; they therefore have to tolerate
    // work already done. Errors carry no step prefix here.
    return applyRecipientOrganizationSchema(db, err, true) && applyApprovalSnapshotColumns(db, err, true) &&
           recordSchemaVersion(this, 67, err);
}
