// The offline rollback sanitiser: removes the retired object-storage credentials from a database snapshot taken
// before they were retired (a rollback copy, or the backup the incremental-vacuum conversion leaves), keeping the
// table and its rows, auditing each tenant group, and pushing the zeroed pages out of the write-ahead log.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include <sys/stat.h>

namespace {

constexpr int kOldestSanitizable = 40;
constexpr int kFirstRetiringVersion = 80;

QString withDetail(const char* code, const QString& detail)
{
    const QString c = QString::fromLatin1(code);
    return detail.isEmpty() ? c : c + QLatin1Char(':') + detail;
}

// A regular file of at least one byte, reached without a symbolic link as its last component.
bool isSanitizableFile(const QString& path)
{
    struct stat st {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size >= 1;
}

// The columns the audit writer fills that older snapshots do not have yet.
const char* const kLaterAuditColumns[] = {"event_category", "sensitivity_level", "action_key", "target_fingerprint",
                                          "request_identity"};

bool backendTableExists(const QSqlDatabase& db, bool* exists, QString* failure)
{
    QVector<QVariantList> rows;
    if (!readAllRows(db, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                        "AND name = 'object_storage_backend' LIMIT 1"),
                     {}, &rows, failure))
        return false;
    *exists = !rows.isEmpty();
    return true;
}

} // namespace

bool VyrnDb::sanitizeSchema80Rollback(qint64* recordsChanged, qint64* tenantsAffected, QString* err)
{
    if (recordsChanged)
        *recordsChanged = 0;
    if (tenantsAffected)
        *tenantsAffected = 0;
    // Checked before the open, which would otherwise create a missing file or follow a link.
    if (!isSanitizableFile(config.dbPath))
        return fail(err, QStringLiteral("schema80_rollback_database_invalid"));
    if (!open(err))
        return false;

    const int version = schemaVersion(nullptr);
    bool tablePresent = false;
    QString detail;
    // Snapshots older than the retirement (the conversion's backup among them) still hold the table and are
    // accepted whenever they do; from the retirement on, a version without the table has nothing left to clear.
    if (version >= kOldestSanitizable && version < kFirstRetiringVersion &&
        !backendTableExists(db, &tablePresent, &detail))
        return fail(err, withDetail("schema80_rollback_object_storage_lookup_failed", detail));
    const bool accepted = (version >= kFirstRetiringVersion && version <= kCurrentSchemaVersion) ||
                          (version >= kOldestSanitizable && version < kFirstRetiringVersion && tablePresent);
    if (!accepted)
        return fail(err, QStringLiteral("schema80_rollback_version_invalid:%1").arg(version));

    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA secure_delete=ON")))
            return fail(err, QStringLiteral("schema80_rollback_secure_delete_failed:") + q.lastError().text());
    }
    if (!db.transaction())
        return fail(err, QStringLiteral("schema80_rollback_begin_failed:") + db.lastError().text());
    auto fail = [&](const char* code, const QString& text) {
        db.rollback();
        return ::fail(err, withDetail(code, text));
    };

    if (!backendTableExists(db, &tablePresent, &detail))
        return fail("schema80_rollback_object_storage_lookup_failed", detail);
    qint64 records = 0;
    QVector<ObjectStorageGroup> groups;
    if (tablePresent) {
        if (!readObjectStorageGroups(db, true, &groups, &detail))
            return fail("schema80_rollback_object_storage_audit_failed", detail);
        for (const ObjectStorageGroup& g : groups)
            records += g.rows;
        {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("UPDATE object_storage_backend SET endpoint = NULL, bucket = NULL, "
                                       "region = NULL, access_key = NULL, secret_key = NULL, secret_key_set = 0, "
                                       "enabled = 0, status = 'unconfigured', updated_at = strftime('%s','now') "
                                       "WHERE ") +
                        objectStorageConfiguredCondition(QString())))
                return fail("schema80_rollback_object_storage_clear_failed", q.lastError().text());
        }
        QStringList auditColumns;
        if (!groups.isEmpty() && !readTableColumns(db, QStringLiteral("audit_event"), &auditColumns, &detail))
            return fail("schema80_rollback_object_storage_audit_failed", detail);
        bool writerShape = true;
        for (const char* c : kLaterAuditColumns)
            writerShape = writerShape && auditColumns.contains(QLatin1String(c));
        for (const ObjectStorageGroup& g : groups) {
            if (!writeObjectStorageAuditEvent(config, db, QStringLiteral("storage.object_backend.rollback_sanitized"),
                                              config.nodeId, g, writerShape ? nullptr : &auditColumns, &detail))
                return fail("schema80_rollback_object_storage_audit_failed", detail);
        }
    }

    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA integrity_check")))
            return fail("schema80_rollback_integrity_check_failed", q.lastError().text());
        const bool hasRow = q.next();
        const QString first = hasRow ? q.value(0).toString() : QString();
        if (!hasRow || first != QLatin1String("ok"))
            return fail("schema80_rollback_integrity_check_failed",
                        q.lastError().text().isEmpty() ? first : q.lastError().text());
    }
    switch (checkForeignKeys(db, &detail)) {
    case ForeignKeyCheck::Failed:
        return fail("schema80_rollback_foreign_key_check_failed", detail);
    case ForeignKeyCheck::Violation:
        return fail("schema80_rollback_foreign_key_violation", detail);
    case ForeignKeyCheck::Clean:
        break;
    }
    if (!db.commit()) {
        const QString text = db.lastError().text();
        db.rollback();
        return ::fail(err, QStringLiteral("schema80_rollback_commit_failed:") + text);
    }
    // Committed either way; a busy or failed checkpoint leaves the zeroed pages in the log, which a rerun flushes.
    if (!checkpointTruncate(db, QStringLiteral("schema80_rollback"), err))
        return false;
    if (recordsChanged)
        *recordsChanged = records;
    if (tenantsAffected)
        *tenantsAffected = groups.size();
    return true;
}
