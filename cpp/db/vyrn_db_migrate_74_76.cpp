// Schema steps 74 to 76: the job, corp and tenant columns of the cleanup runs, and the scan-record rebuild into
// numbered attempts with the revised status vocabulary. A legacy "clean" record stays clean only when its stored
// details prove which engine and signature database produced it; every other legacy result is marked as lacking
// historical evidence.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>

namespace {

// The first key of the list with a value that is neither missing nor null, looked up in `evidence` first and in
// the top level second.
QJsonValue evidenceFact(const QJsonObject& top, const QJsonObject& evidence, std::initializer_list<const char*> keys)
{
    // The order of the keys outranks the place where they are found. With engineVersion only at
    // the top level and engine_version only in `evidence`, the top-level value wins because its
    // key is tried first.
    for (const char* k : keys) {
        const QString key = QString::fromLatin1(k);
        QJsonValue v = evidence.value(key);
        if (v.isUndefined() || v.isNull())
            v = top.value(key);
        // An empty string counts as a value and ends the search, so a later key is not consulted
        // even if it holds usable text.
        if (!v.isUndefined() && !v.isNull())
            return v;
    }
    // evidenceText turns this null into an empty string and evidenceTime turns it into 0, which
    // the caller reads as missing evidence.
    return QJsonValue(QJsonValue::Null);
}

QString evidenceText(const QJsonValue& v)
{
    // Numbers are not converted: a version stored as the JSON number 27100 gives an empty string
    // and counts as missing, while "27100" in quotes is accepted.
    return v.isString() ? v.toString().trimmed() : QString();
}

// Unix seconds from a whole number (JSON number or text), else from ISO 8601 with milliseconds, ISO 8601 or
// RFC 2822 text (local time when the text names no zone); 0 when nothing reads.
qint64 evidenceTime(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The upper bound lies just under the largest 64-bit integer, about 9.223e18, so the cast
        // cannot overflow. A fraction such as 1.5, a zero or a negative number falls through and
        // ends as 0.
        if (std::isfinite(d) && d == std::floor(d) && d > 0 && d < 9.2e18)
            return qint64(d);
    }
    const QString text = v.isString() ? v.toString().trimmed() : QString();
    if (v.isString()) {
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        // Text such as "1700000000" is taken as seconds here. Zero or a negative number goes on to
        // the date formats instead.
        if (ok && n > 0)
            return n;
    }
    if (text.isEmpty())
        return 0;
    // The first format that reads the text wins: "1970-01-01T00:01:00Z" gives 60. A date before
    // 1970 gives a negative result, which the caller rejects by asking for more than 0.
    for (Qt::DateFormat f : {Qt::ISODateWithMs, Qt::ISODate, Qt::RFC2822Date}) {
        const QDateTime t = QDateTime::fromString(text, f);
        if (t.isValid())
            return t.toSecsSinceEpoch();
    }
    return 0;
}

QString compactJson(const QJsonObject& o)
{
    // QJsonObject keeps its keys sorted, so the rewritten details may list them in another order
    // than the stored text did.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The table is built under a temporary name because SQLite cannot change a CHECK constraint on an
// existing table. The copy names only the columns the old table can fill and sets attempt_no to 1;
// lease, executor and version columns start as NULL.
const char kScanRecordV76[] =
    "CREATE TABLE antivirus_scan_record_v76 ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "corp_id TEXT NOT NULL, "
    "tenant_id INTEGER, "
    "target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')), "
    "target_id TEXT NOT NULL, "
    "task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
    "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, "
    "material_id TEXT, "
    "storage_key TEXT, "
    "file_name TEXT, "
    "file_size INTEGER NOT NULL DEFAULT 0, "
    "sha256 TEXT, "
    "status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','unavailable','timeout','error',"
    "'skipped')), "
    "provider TEXT NOT NULL DEFAULT 'clamav', "
    "signature TEXT, "
    "reason_code TEXT, "
    "safe_user_reason TEXT, "
    "details_json TEXT NOT NULL DEFAULT '{}', "
    "scan_started_at INTEGER, "
    "scan_finished_at INTEGER, "
    "updated_at INTEGER NOT NULL, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "scan_mode TEXT, "
    "engine_version TEXT, "
    "signature_version TEXT, "
    "signature_db_updated_at INTEGER, "
    "policy_fingerprint TEXT, "
    "executor_node_id TEXT, "
    "executor_process_id TEXT, "
    "lease_owner TEXT, "
    "lease_expires_at INTEGER, "
    "attempt_no INTEGER NOT NULL DEFAULT 1, "
    "previous_scan_id INTEGER, "
    "reused_from_scan_id INTEGER, "
    "actor_type TEXT, "
    "actor_id TEXT, "
    "public_reason_code TEXT, "
    "admin_reason_code TEXT)";

// Legacy statuses mapped onto the new list; "bypassed" is a details text mentioning bypass in any ASCII case.
const char kScanRecordCopy[] =
    "INSERT INTO antivirus_scan_record_v76(id, corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
    "material_id, storage_key, file_name, file_size, sha256, status, provider, signature, reason_code, "
    "safe_user_reason, details_json, scan_started_at, scan_finished_at, updated_at, retry_count, attempt_no, "
    "public_reason_code, admin_reason_code) "
    "SELECT id, corp_id, tenant_id, target_type, target_id, task_pk, file_pk, material_id, storage_key, file_name, "
    "file_size, sha256, "
    "CASE status WHEN 'history_unscanned' THEN 'error' WHEN 'service_unavailable' THEN 'unavailable' "
    "WHEN 'disabled' THEN 'skipped' WHEN 'clean' THEN 'error' ELSE status END, "
    "provider, signature, reason_code, "
    "CASE WHEN status = 'history_unscanned' THEN 'history_unscanned' "
    "WHEN status = 'service_unavailable' THEN 'virus_scan_service_unavailable' "
    "WHEN status = 'clean' AND details_json LIKE '%bypass%' THEN 'virus_scan_error' "
    "WHEN status = 'clean' THEN 'history_unscanned' "
    "WHEN status = 'infected' THEN 'virus_scan_blocked' "
    "ELSE COALESCE(NULLIF(safe_user_reason, ''), 'virus_scan_error') END, "
    "details_json, scan_started_at, scan_finished_at, updated_at, retry_count, 1, "
    "CASE WHEN status = 'history_unscanned' THEN 'history_unscanned' "
    "WHEN status = 'service_unavailable' THEN 'virus_scan_service_unavailable' "
    "WHEN status = 'clean' AND details_json LIKE '%bypass%' THEN 'virus_scan_error' "
    "WHEN status = 'clean' THEN 'history_unscanned' "
    "WHEN status = 'infected' THEN 'virus_scan_blocked' "
    "ELSE COALESCE(NULLIF(reason_code, ''), 'virus_scan_error') END, "
    "CASE WHEN status = 'history_unscanned' THEN 'missing_historical_scan_evidence' "
    "WHEN status = 'service_unavailable' THEN 'virus_scan_service_unavailable' "
    "WHEN status = 'clean' AND details_json LIKE '%bypass%' THEN 'virus_scan_bypass_not_allowed' "
    "WHEN status = 'clean' THEN 'missing_historical_scan_evidence' "
    "WHEN status = 'infected' THEN 'missing_historical_scan_evidence' "
    "ELSE COALESCE(NULLIF(reason_code, ''), 'virus_scan_error') END "
    "FROM antivirus_scan_record";

// These may run only after the old table is gone and the new one has its final name. Index names
// are unique in a schema, so IF NOT EXISTS would silently skip a name the old table still held.
// The unique index allows one pending or scanning row per tenant, target, size, hash and policy;
// COALESCE is needed because SQLite treats NULLs as distinct. Two legacy rows active for the same
// content make its creation fail, and the step with it.
const char* const kScanRecordIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status ON antivirus_scan_record(tenant_id, status, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage ON antivirus_scan_record(tenant_id, storage_key)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file ON antivirus_scan_record(tenant_id, task_pk, file_pk)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material ON antivirus_scan_record(tenant_id, material_id)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_target_attempt "
    "ON antivirus_scan_record(tenant_id, target_type, target_id, attempt_no DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_node_status "
    "ON antivirus_scan_record(tenant_id, executor_node_id, status, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_antivirus_scan_lease "
    "ON antivirus_scan_record(tenant_id, target_type, target_id, lease_expires_at)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_antivirus_scan_active_content "
    "ON antivirus_scan_record(tenant_id, target_type, target_id, file_size, COALESCE(sha256, ''), "
    "COALESCE(policy_fingerprint, '')) WHERE status IN ('pending','scanning')",
};

} // namespace

// Adds only the columns that are not there yet, so a table that already has some or all of them
// passes through unchanged.
bool VyrnDb::migrate74To75(QString* err)
{
    MigrationFrame step(this, 74, err);
    if (!step.begin())
        return false;
    QStringList columns;
    QString detail;
    if (!readTableColumns(db, QStringLiteral("maintenance_cleanup_run"), &columns, &detail))
        return step.fail(QStringLiteral("_columns_failed"), detail);
    // SQLite accepts a NOT NULL column on a table with rows only if it has a default that is not
    // NULL. Existing runs therefore become 'content_lifecycle' runs with an empty corp and tenant
    // 0.
    for (const char* definition : {"job_key TEXT NOT NULL DEFAULT 'content_lifecycle'",
                                   "corp_id TEXT NOT NULL DEFAULT ''",
                                   "tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0)"}) {
        const QString text = QString::fromLatin1(definition);
        // The first word of the definition is the column name, so each definition has to start
        // with it: "job_key TEXT ..." gives "job_key".
        const QString name = text.section(QLatin1Char(' '), 0, 0);
        if (columns.contains(name))
            continue;
        // Runs outside step.exec so that the failure detail can name the column, as in "job_key:"
        // followed by the database message.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("ALTER TABLE maintenance_cleanup_run ADD COLUMN %1").arg(text))) {
            const QString failure = q.lastError().text();
            q.finish();
            return step.fail(QStringLiteral("_add_column_failed"), name + QLatin1Char(':') + failure);
        }
    }
    // The index covers job_key and therefore has to wait until the columns exist.
    return step.exec(QStringLiteral("_index_failed"),
                     QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_run_job_created "
                                    "ON maintenance_cleanup_run(job_key, created_at DESC, id DESC)")) &&
           step.finish();
}

// Copies first and judges afterwards. The copy turns each legacy 'clean' into 'error', and the
// loop gives the status back only to rows whose details prove it, so a row the loop does not
// restore cannot pass as clean. The old table is dropped after the loop because the loop still
// reads its original statuses.
bool VyrnDb::migrate75To76(QString* err)
{
    MigrationFrame step(this, 75, err);
    if (!step.begin())
        return false;
    if (!step.exec(QStringLiteral("_create_failed"), QString::fromLatin1(kScanRecordV76)) ||
        !step.exec(QStringLiteral("_copy_failed"), QString::fromLatin1(kScanRecordCopy)))
        return false;

    // Reads the old table and not the copy, where a former 'clean' can no longer be told from a
    // real 'error'. The copy kept the ids, so an id read here finds the same record in the new
    // table.
    QVector<QVariantList> legacy;
    QString failure;
    if (!readAllRows(db,
                     QStringLiteral("SELECT id, status, COALESCE(details_json, '{}') FROM antivirus_scan_record "
                                    "ORDER BY id"),
                     {}, &legacy, &failure))
        return step.fail(QStringLiteral("_legacy_evidence_query_failed"), failure);

    for (const QVariantList& row : legacy) {
        const qint64 id = row[0].toLongLong();
        const QString status = row[1].toString();
        QJsonObject details = parseJsonObjectText(row[2].toString());
        // A missing or non-object "evidence" becomes an empty object, and the lookups then use the
        // top level alone.
        const QJsonObject evidence = details.value(QStringLiteral("evidence")).toObject();
        const QString engine = evidenceText(
            evidenceFact(details, evidence, {"engineVersion", "engine_version", "clamavEngineVersion"}));
        const QString signature = evidenceText(evidenceFact(
            details, evidence, {"signatureVersion", "signature_version", "virusDatabaseVersion", "databaseVersion"}));
        const qint64 databaseTime = evidenceTime(evidenceFact(
            details, evidence,
            {"signatureDatabaseUpdatedAt", "signature_db_updated_at", "databaseUpdatedAt", "virusDatabaseUpdatedAt"}));
        const QJsonValue bypass = details.value(QStringLiteral("bypass"));
        // Narrower than the LIKE '%bypass%' test in the copy. Details containing "bypass": false
        // match that test and get the bypass reasons, but are not bypassed here, so with full
        // evidence the record is still restored to clean.
        const bool bypassed =
            (bypass.isBool() && bypass.toBool()) ||
            details.value(QStringLiteral("mode")).toString().compare(QLatin1String("bypass"), Qt::CaseInsensitive) == 0;

        // Engine, signature version and database time are all required. Engine "1.0" and signature
        // "27100" without a readable database time leave the record at 'error' and send it to the
        // annotation branch.
        if (status == QLatin1String("clean") && !engine.isEmpty() && !signature.isEmpty() && databaseTime > 0 &&
            !bypassed) {
            details.insert(QStringLiteral("historicalEvidence"), QStringLiteral("verified"));
            details.insert(QStringLiteral("historicalEvidenceSource"), QStringLiteral("schema75_details_json"));
            // Replaces all the reasons the copy had filled in along with the status; otherwise a
            // clean record would still carry a reason such as 'history_unscanned'.
            if (!step.exec(QStringLiteral("_restore_clean_failed"),
                           QStringLiteral("UPDATE antivirus_scan_record_v76 SET status = 'clean', "
                                          "reason_code = 'virus_scan_clean', safe_user_reason = 'virus_scan_clean', "
                                          "public_reason_code = 'virus_scan_clean', "
                                          "admin_reason_code = 'historical_scan_evidence_verified', "
                                          "engine_version = ?, signature_version = ?, signature_db_updated_at = ?, "
                                          "details_json = ? WHERE id = ?"),
                           {engine, signature, databaseTime, compactJson(details), id}))
                return false;
        } else if (status == QLatin1String("clean") || status == QLatin1String("infected") ||
                   status == QLatin1String("history_unscanned")) {
            // An infected record is annotated as well but keeps its status, because lacking
            // version data is no ground for lifting a block. Statuses outside this branch, such as
            // pending or disabled, keep their details as copied.
            details.insert(QStringLiteral("historicalEvidence"), QStringLiteral("missing"));
            details.insert(QStringLiteral("historicalEvidenceSource"), QStringLiteral("schema75_no_version_columns"));
            // Only the details change here; status and reasons stay as the copy set them.
            if (!step.exec(QStringLiteral("_annotate_history_failed"),
                           QStringLiteral("UPDATE antivirus_scan_record_v76 SET details_json = ? WHERE id = ?"),
                           {compactJson(details), id}))
                return false;
        }
    }

    // The drop frees the table name for the rename and removes the old indexes with it. The copied
    // ids also advanced the AUTOINCREMENT counter, so new records continue after the highest
    // legacy id.
    if (!step.exec(QStringLiteral("_drop_failed"), QStringLiteral("DROP TABLE antivirus_scan_record")) ||
        !step.exec(QStringLiteral("_rename_failed"),
                   QStringLiteral("ALTER TABLE antivirus_scan_record_v76 RENAME TO antivirus_scan_record")))
        return false;
    for (const char* sql : kScanRecordIndexes)
        if (!step.exec(QStringLiteral("_index_failed"), QString::fromLatin1(sql)))
            return false;
    return step.finish();
}
