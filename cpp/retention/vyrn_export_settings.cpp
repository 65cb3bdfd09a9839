// The settings routes of the two exports and the result route: the rows of `audit_export_job` and
// `log_export_job` (enabled, directory, interval) and the finished export jobs read back for their tenant.
#include "retention/vyrn_export_jobs.h"
#include "core/vyrn_error_kit.h"
#include "retention/vyrn_retention_service.h"

#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>

namespace
{

// Serves the export settings of a tenant and the answer for one finished export job, with one body
// of code for audit and task-log exports. kindOf turns the settings table enum into the names that
// the SQL, the job lookup and the error codes are built from. The routes check the permission,
// then resolve the caller's tenant, and only then touch a table. A change is stored and read back
// through exportJobSettings, so reading and changing settings answer in the same shape.
// exportJobResult goes to the backend jobs instead and turns each job state into an answer or a
// refusal.
struct ExportKind {
    // Placed into the SQL text with arg(), since a table name cannot be a bound value. It must
    // stay one of the literals of kindOf and must not be taken from a request.
    const char* table;
    const char* jobType;
    const char* prefix;  // of the error codes: "<prefix>_job_query_failed", "bad_<prefix>_job", ...
};

// Any table other than AuditExportJob gets the log export names, so a third kind of export needs
// its own branch here.
ExportKind kindOf(RetentionSettingsTable table)
{
    if (table == RetentionSettingsTable::AuditExportJob)
        return {"audit_export_job", "audit_export", "audit_export"};
    return {"log_export_job", "log_export", "log_export"};
}

// The suffix brings its own leading underscore and, where a database text follows, its closing
// colon: "_job_query_failed:" for the audit kind gives "audit_export_job_query_failed:".
QString code(const ExportKind& kind, const char* suffix)
{
    return QString::fromLatin1(kind.prefix) + QString::fromLatin1(suffix);
}

// A member is read when present as a string or a number; otherwise the fallback key is.
bool readableText(const QJsonObject& body, const QString& key)
{
    const QJsonValue v = body.value(key);
    return v.isString() || v.isDouble();
}

// Absent or unreadable: two defaults give two answers.
bool readableInt(const QJsonObject& body, const QString& key, int* value)
{
    // Reads the member twice with different defaults. A stored 3600 comes back as 3600 both times
    // and is accepted; a missing member comes back as 0 and then 1 and is refused. An explicit 0
    // gives 0 twice, so it counts as readable and is left to the caller's range check. *value is
    // untouched on false.
    const int a = retentionJsonInt(body, key, 0);
    if (a != retentionJsonInt(body, key, 1))
        return false;
    *value = a;
    return true;
}

}  // namespace

// Makes sure the tenant has a settings row without changing one that exists. The queue of the log
// export needs this row, which is why logExport calls it first.
bool VyrnRetentionService::ensureExportJob(RetentionSettingsTable table, const QString& corpId, qint64 tenantId,
                                           QString* err, int* status)
{
    const ExportKind kind = kindOf(table);
    // Runs before the insert because the insert ignores conflicts: a tenant mismatch has to be
    // refused here, as it would pass unnoticed below.
    if (!backfillTenantSlot(db, table, corpId, tenantId, code(kind, "_job_tenant_mismatch"), err, status))
        return false;
    // A new row starts disabled, with the default directory of its kind and an interval of 86400
    // seconds, one day. When the row is already there the insert does nothing and its settings
    // stay as they are.
    VyrnStatement q(db, QStringLiteral("{insert_or_ignore} INTO %1(corp_id, tenant_id, enabled, export_dir, "
                                       "interval_seconds, updated_at) VALUES(?, ?, 0, ?, 86400, {now})")
                            .arg(QLatin1String(kind.table)));
    q->addBindValue(corpId);
    q->addBindValue(tenantId);
    q->addBindValue(table == RetentionSettingsTable::AuditExportJob ? defaultAuditExportDir(config)
                                                                    : defaultLogExportDir(config));
    if (!q.isPrepared() || !q->exec()) {
        refuseJson(err, status, code(kind, "_job_init_failed:") + q->lastError().text(), 500);
        return false;
    }
    return true;
}

bool VyrnRetentionService::ensureAuditExportJob(const QString& corpId, qint64 tenantId, QString* err, int* status)
{
    return ensureExportJob(RetentionSettingsTable::AuditExportJob, corpId, tenantId, err, status);
}

bool VyrnRetentionService::ensureLogExportJob(const QString& corpId, qint64 tenantId, QString* err, int* status)
{
    return ensureExportJob(RetentionSettingsTable::LogExportJob, corpId, tenantId, err, status);
}

// Builds the settings answer in three layers: the stored row or a set of defaults, then the newest
// job of the kind, then, for log exports, the latest successful result. A missing row is a normal
// answer with status 200, and no row is created by reading. Permission and tenant must have been
// settled by the caller.
QJsonObject VyrnRetentionService::exportJobSettings(RetentionSettingsTable table, qint64 tenantId,
                                                    const QString& corpId, QString* err, int* status)
{
    const ExportKind kind = kindOf(table);
    // Set up front for the successful paths; the refusal below replaces it with 500.
    if (status)
        *status = 200;
    VyrnExportSettingsRow row;
    bool found = false;
    {
        // The inner block ends the statement before the job lookups further down run on the same
        // connection.
        VyrnStatement q(db, QStringLiteral("SELECT corp_id, enabled, export_dir, interval_seconds, last_export_at, "
                                           "updated_at, COALESCE(last_status,''), COALESCE(last_error,''), "
                                           "COALESCE(last_file,'') FROM %1 WHERE tenant_id=? LIMIT 1")
                                .arg(QLatin1String(kind.table)));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status, code(kind, "_job_query_failed:") + q->lastError().text(), 500);
        if (q->next()) {
            found = true;
            row.corpId = q->value(0).toString();
            row.enabled = q->value(1).toLongLong() != 0;
            row.exportDir = q->value(2).toString();
            row.intervalSeconds = q->value(3).toLongLong();
            // toLongLong turns NULL into 0, so this flag is what tells "has not run yet" from a
            // stored time of 0.
            row.hasLastExportAt = !q->value(4).isNull();
            row.lastExportAt = q->value(4).toLongLong();
            row.updatedAt = q->value(5).toLongLong();
            row.lastStatus = q->value(6).toString();
            row.lastError = q->value(7).toString();
            row.lastFile = q->value(8).toString();
        }
    }
    QJsonObject out;
    if (found) {
        out = exportJobSettingsJson(row);
    } else {
        // The answer for a tenant without a row: disabled, daily interval, empty texts. It has no
        // last export time, and the directory is left empty because server paths are not shown to
        // callers.
        out = QJsonObject{{QStringLiteral("corpId"), corpId},
                          {QStringLiteral("enabled"), false},
                          {QStringLiteral("exportDir"), QString("")},
                          {QStringLiteral("exportLocation"), QStringLiteral("服务端留存目录")},
                          {QStringLiteral("intervalSeconds"), 86400},
                          {QStringLiteral("lastStatus"), QString("")},
                          {QStringLiteral("lastError"), QString("")},
                          {QStringLiteral("lastFile"), QString("")},
                          {QStringLiteral("lastFileName"), QString("")},
                          {QStringLiteral("updatedAt"), 0}};
    }
    // Done for both branches, so a tenant without a settings row still sees its newest job.
    mergeLatestExportJob(&out, db, tenantId, QString::fromLatin1(kind.jobType));
    if (table == RetentionSettingsTable::LogExportJob)
        out.insert(QStringLiteral("latestSuccessful"), latestSuccessfulLogExportResult(db, tenantId));
    return out;
}

QJsonObject VyrnRetentionService::auditExportJobSettings(qint64 tenantId, const QString& corpId, QString* err,
                                                         int* status)
{
    return exportJobSettings(RetentionSettingsTable::AuditExportJob, tenantId, corpId, err, status);
}

QJsonObject VyrnRetentionService::logExportJobSettings(qint64 tenantId, const QString& corpId, QString* err,
                                                       int* status)
{
    return exportJobSettings(RetentionSettingsTable::LogExportJob, tenantId, corpId, err, status);
}

// The corpId of the body is only a request: the tenant used for the query is the one
// resolveOwnTenantScope hands back.
QJsonObject VyrnRetentionService::exportJobSettingsRead(RetentionSettingsTable table, const AuthUser& caller,
                                                        const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                               err, status))
        return QJsonObject();
    return exportJobSettings(table, tenantId, corpId, err, status);
}

// Stores the settings as an insert-or-update. Directory and interval are settled and checked
// before the first write, so a bad value is refused with 400 and leaves the row untouched.
QJsonObject VyrnRetentionService::exportJobMod(RetentionSettingsTable table, const AuthUser& caller,
                                               const QJsonObject& body, QString* err, int* status)
{
    const ExportKind kind = kindOf(table);
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                               err, status))
        return QJsonObject();

    const QString defaultDir =
        table == RetentionSettingsTable::AuditExportJob ? defaultAuditExportDir(config) : defaultLogExportDir(config);
    // The camel-case spelling wins when it is readable; otherwise the snake-case one is tried. An
    // empty text under the chosen key counts as no directory requested.
    const QString dirKey =
        readableText(body, QStringLiteral("exportDir")) ? QStringLiteral("exportDir") : QStringLiteral("export_dir");
    const QString requested = retentionJsonText(body, dirKey, QString());
    QString dir;
    if (!requested.isEmpty()) {
        // Only inside the default directory of the kind: a tenant user must not steer files elsewhere.
        if (!confineExportDir(defaultDir, requested, &dir))
            return refuseJson(err, status, QStringLiteral("bad_") + code(kind, "_job"), 400);
    } else {
        // Without a requested directory the stored one is kept, so a client may change the
        // interval or the switch alone. A tenant with no row, or a blank directory in it, gets the
        // default.
        VyrnStatement q(
            db, QStringLiteral("SELECT export_dir FROM %1 WHERE tenant_id=? LIMIT 1").arg(QLatin1String(kind.table)));
        q->addBindValue(tenantId);
        if (q.isPrepared() && q->exec() && q->next())
            dir = q->value(0).toString().trimmed();
        if (dir.isEmpty())
            dir = defaultDir;
    }
    int interval = 86400;
    // The second spelling is tried only when the first is unreadable, and one day applies when
    // neither can be read. An explicit 0 does not fall back to a day: it is readable and fails the
    // range check.
    if (!readableInt(body, QStringLiteral("intervalSeconds"), &interval) &&
        !readableInt(body, QStringLiteral("interval_seconds"), &interval))
        interval = 86400;
    // The interval must lie between 1 second and 31536000 seconds, which is 365 days of 86400. The
    // lower bound also keeps a stored interval usable as a divisor when scheduled job keys are
    // made.
    if (dir.isEmpty() || interval < 1 || interval > 31536000)
        return refuseJson(err, status, QStringLiteral("bad_") + code(kind, "_job"), 400);

    if (!backfillTenantSlot(db, table, corpId, tenantId, code(kind, "_job_tenant_mismatch"), err, status))
        return QJsonObject();
    // On conflict only the settings columns are replaced. The last_* columns are not named, so the
    // outcome of the previous run survives a change of settings.
    VyrnStatement q(db, QStringLiteral("INSERT INTO %1(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                                       "updated_at) VALUES(?, ?, ?, ?, ?, {now}) "
                                       "ON CONFLICT(corp_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                                       "enabled=excluded.enabled, export_dir=excluded.export_dir, "
                                       "interval_seconds=excluded.interval_seconds, updated_at=excluded.updated_at")
                            .arg(QLatin1String(kind.table)));
    q->addBindValue(corpId);
    q->addBindValue(tenantId);
    // Unlike the directory, the switch is not carried over: a body without "enabled" stores 0 and
    // turns the schedule off.
    q->addBindValue(retentionJsonBool(body, QStringLiteral("enabled"), false) ? 1 : 0);
    q->addBindValue(dir);
    q->addBindValue(interval);
    if (!q.isPrepared() || !q->exec())
        return refuseJson(err, status, code(kind, "_job_mod_failed:") + q->lastError().text(), 500);
    return exportJobSettings(table, tenantId, corpId, err, status);
}

QJsonObject VyrnRetentionService::auditExportJob(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    return exportJobSettingsRead(RetentionSettingsTable::AuditExportJob, caller, body, err, status);
}

QJsonObject VyrnRetentionService::logExportJob(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status)
{
    return exportJobSettingsRead(RetentionSettingsTable::LogExportJob, caller, body, err, status);
}

QJsonObject VyrnRetentionService::auditExportJobMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                    int* status)
{
    return exportJobMod(RetentionSettingsTable::AuditExportJob, caller, body, err, status);
}

QJsonObject VyrnRetentionService::logExportJobMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                  int* status)
{
    return exportJobMod(RetentionSettingsTable::LogExportJob, caller, body, err, status);
}

// Answers with a job only when it has succeeded. An unknown id gives 404, while a job that failed
// or is still under way gives 409 with its own code, so a client can tell when polling again makes
// sense.
QJsonObject VyrnRetentionService::exportJobResult(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                  int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    // A local status lets the 403 of the scope check be seen and changed before anything reaches
    // the caller.
    int scopeStatus = 200;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                               err, &scopeStatus)) {
        // A tenant outside the caller's scope is answered exactly like an unknown job, so the
        // answer does not reveal that the tenant exists. Other failures keep their own status and
        // text.
        if (scopeStatus == 403)
            return refuseJson(err, status, QStringLiteral("export_job_not_found"), 404);
        if (status)
            *status = scopeStatus;
        return QJsonObject();
    }
    const QString jobId = retentionJsonText(body, QStringLiteral("jobId"), QString());
    if (jobId.isEmpty())
        return refuseJson(err, status, QStringLiteral("export_job_id_required"), 400);
    // The lookup is bound to the resolved tenant, so the id of another tenant's job finds nothing
    // and ends in the same 404.
    QJsonObject job = findExportJobById(db, tenantId, jobId);
    if (job.isEmpty())
        return refuseJson(err, status, QStringLiteral("export_job_not_found"), 404);
    const QString state = job.value(QStringLiteral("jobState")).toString();
    if (state == QLatin1String("failed") || state == QLatin1String("dead"))
        return refuseJson(err, status, QStringLiteral("export_job_failed"), 409);
    // Every state other than the three named here counts as not ready, so a newly added final
    // state would need its own test above.
    if (state != QLatin1String("succeeded"))
        return refuseJson(err, status, QStringLiteral("export_job_not_ready"), 409);
    job.insert(QStringLiteral("corpId"), corpId);
    if (status)
        *status = 200;
    return job;
}
