// The task-log export: queuing with the snapshot of nine high-water ids, the filtered and full export routes, one
// job run (file, settings row, audit event, job outcome), the scheduled export and the scheduler pass. Jobs are
// "log_export" backend jobs; the file itself is written by writeLogExportCsv.
#include "admin/vyrn_task_log_filter.h"
#include "retention/vyrn_export_jobs.h"
#include "retention/vyrn_retention_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QUuid>

#include <cmath>
#include <optional>

namespace
{

// Queues task-log exports as backend jobs and runs them. Queuing records the highest id of nine
// tables in the job's payload, so the later run can work from the state at queuing time. The two
// request routes force a job and answer with its identity without writing the file themselves. The
// scheduled path queues only when an export is due, then reads the payload back and runs the job
// in the same call. The run supplies its log-specific steps as callbacks to runExportJob, which
// decides their order and ends the job.
constexpr int kMaxAttempts = 3;

struct SnapshotSource {
    const char* key;
    const char* table;
    // True adds a tenant_id condition to the MAX(id) query; false takes the highest id over all
    // tenants. Set it only for a table that has a tenant_id column, or the query fails and nothing
    // can be queued.
    bool perTenant;
};

// The snapshot's members in payload order.
const SnapshotSource kSnapshotSources[] = {
    {"taskHighWaterId", "task", true},
    {"taskFileHighWaterId", "task_file", false},
    {"securityHighWaterId", "task_security_processing", false},
    {"approvalRequestHighWaterId", "approval_request", false},
    {"approvalStepHighWaterId", "approval_step", false},
    {"approvalEventHighWaterId", "approval_event", false},
    {"taskEventHighWaterId", "task_event", true},
    {"archiveHighWaterId", "file_archive_record", true},
    {"auditHighWaterId", "audit_event", true},
};

// A QJsonDocument holds only an object or an array, so any other value is wrapped in an array and
// the brackets are cut off: the text a"b becomes ["a\"b"] and then "a\"b". Escaping is thus left
// to Qt.
QString compactValue(const QJsonValue& v)
{
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Compact JSON with the members in the given order; a member given as raw text is inserted as it stands.
QString orderedJson(const QList<QPair<QString, QString>>& rawMembers)
{
    // QJsonObject sorts its keys, so the text is joined by hand to keep the given order. Each raw
    // part must already be valid JSON, because nothing here quotes or checks it; an empty list
    // gives {}.
    QStringList parts;
    for (const auto& [key, raw] : rawMembers)
        parts << compactValue(QJsonValue(key)) + QLatin1Char(':') + raw;
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Each of the ten members present, and a number of at least 0 or a base-10 string of at least 0.
bool usableSnapshot(const QJsonValue& value)
{
    // Decides whether a stored payload can still drive a run. Both number forms are accepted
    // because queueLogExport writes the ids as strings and snapshotCreatedAt as a number.
    if (!value.isObject())
        return false;
    const QJsonObject snapshot = value.toObject();
    QStringList keys;
    for (const SnapshotSource& s : kSnapshotSources)
        keys << QLatin1String(s.key);
    keys << QStringLiteral("snapshotCreatedAt");
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    for (const QString& key : keys) {
        const QJsonValue v = snapshot.value(key);
        if (v.isString()) {
            bool ok = false;
            v.toString().toLongLong(&ok, 10);
            // The two tests cover different cases: the conversion refuses an empty text or one
            // beyond 64 bits, such as "9223372036854775808", and the pattern refuses a sign, so
            // "+5" fails although it converts.
            if (!ok || !digits.match(v.toString()).hasMatch())
                return false;
        } else if (v.isDouble()) {
            const double d = v.toDouble();
            if (!std::isfinite(d) || d < 0)
                return false;
        } else {
            // A missing key arrives here as an undefined value, so an incomplete snapshot is
            // refused like one with a wrong type.
            return false;
        }
    }
    return true;
}

}  // namespace

// Queues one export and hands out its key. There are three outcomes: false on an error, true with
// a key when a job was queued, and true with an empty key when no scheduled export is due. A
// caller has to look at the key before it goes on. A settings row must exist, even for a forced
// export.
bool VyrnRetentionService::queueLogExport(qint64 tenantId, const QString& corpId, bool force,
                                          const VyrnTaskLogFilter* filter, QString* idempotencyKeyOut, QString* err)
{
    // Cleared before anything can return, since an empty key is how "nothing due" is reported.
    if (idempotencyKeyOut)
        idempotencyKeyOut->clear();
    bool enabled = false;
    qint64 interval = 0;
    qint64 lastExportAt = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT enabled, interval_seconds, COALESCE(last_export_at, 0) "
                                           "FROM log_export_job WHERE tenant_id=? LIMIT 1"));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("log_export_job_lookup_failed:") + q->lastError().text();
            return false;
        }
        if (!q->next()) {
            if (err)
                *err = QStringLiteral("log_export_job_not_found");
            return false;
        }
        enabled = q->value(0).toLongLong() != 0;
        interval = q->value(1).toLongLong();
        lastExportAt = q->value(2).toLongLong();
    }
    const qint64 nowSecs = now();
    // A forced export skips both tests. Otherwise the job must be enabled and the interval over:
    // with a last export at 1000000 and 86400 seconds, it is due from 1086400 on. A last export
    // time of NULL or 0 makes an enabled job due at once.
    if (!force && (!enabled || (lastExportAt >= 1 && nowSecs < lastExportAt + interval)))
        return true;
    // A manual key holds the time in milliseconds and a fresh UUID, so each request gets its own
    // job. A scheduled key holds the number of the interval: at 7300 with 3600 seconds it is 2 and
    // stays 2 until 10799, so repeated passes in that span make the same key. An interval of 0 or
    // less uses the seconds themselves and avoids a division by zero.
    const QString inner = force ? QStringLiteral("manual:%1:%2")
                                      .arg(QDateTime::currentMSecsSinceEpoch())
                                      .arg(QUuid::createUuid().toString(QUuid::Id128))
                                : QStringLiteral("scheduled:%1").arg(interval > 0 ? nowSecs / interval : nowSecs);
    // For tenant 7 this gives "7:scheduled:2" or "7:manual:...". The ":manual:" part is also what
    // exportJobForced looks for when a payload has no force member, so the wording must not change
    // alone.
    const QString key = QStringLiteral("%1:%2").arg(tenantId).arg(inner);

    QList<QPair<QString, QString>> snapshot;
    // Takes the highest id of each table, 0 for an empty one. A single failed query gives up the
    // whole export before a job exists, since usableSnapshot would refuse a snapshot with a gap.
    for (const SnapshotSource& s : kSnapshotSources) {
        const bool scoped = s.perTenant && tenantId >= 1;
        VyrnStatement q(db,
                        QStringLiteral("SELECT COALESCE(MAX(id),0) FROM %1%2")
                            .arg(QLatin1String(s.table), scoped ? QStringLiteral(" WHERE tenant_id=?") : QString()));
        if (scoped)
            q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec() || !q->next()) {
            if (err)
                *err = QStringLiteral("log_export_snapshot_failed:%1:%2")
                           .arg(QLatin1String(s.table), q->lastError().text());
            return false;
        }
        // The id goes in as a JSON string, 42 as "42", so a reader that holds numbers as doubles
        // cannot round a large one; 9007199254740993 would already lose its last digit.
        snapshot.append({QLatin1String(s.key), compactValue(QString::number(q->value(0).toLongLong()))});
    }
    snapshot.append({QStringLiteral("snapshotCreatedAt"), QString::number(now())});

    // The mode follows from whether a filter was passed, not from its content: a filter with empty
    // fields still gives "filtered". The filter member is added last and is missing from a full
    // export.
    QList<QPair<QString, QString>> payload{
        {QStringLiteral("force"), force ? QStringLiteral("true") : QStringLiteral("false")},
        {QStringLiteral("mode"), compactValue(filter ? QStringLiteral("filtered") : QStringLiteral("full"))},
        {QStringLiteral("snapshot"), orderedJson(snapshot)}};
    if (filter)
        payload.append({QStringLiteral("filter"), compactValue(taskLogFilterJson(*filter))});

    if (!VyrnJobService(db).enqueueJobSimple(QStringLiteral("tenant"), QStringLiteral("log_export"), tenantId, corpId,
                                             key, nowSecs, kMaxAttempts, orderedJson(payload),
                                             QStringLiteral("log_export_job"), corpId, err))
        return false;

    // last_export_at is left alone, because only a run sets it. Until then the due check still
    // passes, and the key of the interval is what ties repeated scheduled calls to the same job.
    // Clearing last_error keeps an old failure from showing beside "queued".
    VyrnStatement q(db, QStringLiteral("UPDATE log_export_job SET last_status='queued', last_error=NULL, "
                                       "updated_at=? WHERE tenant_id=?"));
    q->addBindValue(nowSecs);
    q->addBindValue(tenantId);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("log_export_job_queue_status_failed:") + q->lastError().text();
        return false;
    }
    if (idempotencyKeyOut)
        *idempotencyKeyOut = key;
    return true;
}

// Queues a filtered export from the query parameters and answers with the job, not with the file.
// The export is forced, so it works for a disabled schedule and does not wait for the interval.
VyrnHttpResponse VyrnRetentionService::logExport(const AuthUser& caller, const QUrlQuery& query)
{
    QString err;
    int status = 200;
    if (!requirePermission(caller, QStringLiteral("audit:read"), &err, &status))
        return httpErrorResponse(err, status);
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionQueryText(query, QStringLiteral("corpId")), &corpId, &tenantId, &err,
                               &status))
        return httpErrorResponse(err.isEmpty() ? QStringLiteral("permission_denied") : err, status);
    // queueLogExport refuses a tenant without a settings row, so the row is created here on first
    // use.
    if (!ensureLogExportJob(corpId, tenantId, &err, &status))
        return httpErrorResponse(err.isEmpty() ? QStringLiteral("log_export_job_failed") : err, status);
    const VyrnTaskLogFilter filter(
        retentionQueryText(query, QStringLiteral("kw")), retentionQueryText(query, QStringLiteral("hash")),
        retentionQueryText(query, QStringLiteral("begin")), retentionQueryText(query, QStringLiteral("end")),
        retentionQueryText(query, QStringLiteral("jobId")));
    QString key;
    // Drops any text left by the earlier calls, so the error answered below can only come from
    // queuing.
    err.clear();
    if (!queueLogExport(tenantId, corpId, true, &filter, &key, &err))
        return httpErrorResponse(err.isEmpty() ? QStringLiteral("log_export_failed") : err, 500);
    // The job is read back by its key because queuing returns nothing else; an empty object means
    // it cannot be identified to the client.
    QJsonObject job = exportJobResultJson(db, tenantId, QStringLiteral("log_export"), key);
    if (job.isEmpty())
        return httpErrorResponse(QStringLiteral("log_export_job_identity_unavailable"), 500);
    job.insert(QStringLiteral("corpId"), corpId);
    job.insert(QStringLiteral("directExport"), true);
    return httpDataResponse(job, 200);
}

// The same forced queuing as logExport, but for the full log: the null filter gives the mode
// "full". It answers as soon as the job is queued.
QJsonObject VyrnRetentionService::logExportRun(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                               err, status)) {
        if (err && err->isEmpty())
            *err = QStringLiteral("permission_denied");
        return QJsonObject();
    }
    QString key;
    // A local text is used because err may be null, and the fallback code depends on whether
    // queuing gave a reason.
    QString queueErr;
    if (!queueLogExport(tenantId, corpId, true, nullptr, &key, &queueErr)) {
        if (err)
            *err = queueErr.isEmpty() ? QStringLiteral("log_export_failed") : queueErr;
        if (status)
            *status = 500;
        return QJsonObject();
    }
    QJsonObject job = exportJobResultJson(db, tenantId, QStringLiteral("log_export"), key);
    if (job.isEmpty()) {
        if (err)
            *err = QStringLiteral("log_export_job_identity_unavailable");
        if (status)
            *status = 500;
        return QJsonObject();
    }
    job.insert(QStringLiteral("corpId"), corpId);
    if (status)
        *status = 200;
    return job;
}

// Runs one queued export by describing it to runExportJob. The callbacks capture locals of this
// method by reference, so they are valid only during that call and must not be kept for later.
bool VyrnRetentionService::runLogExportJob(qint64 tenantId, const QString& corpId, const QString& idempotencyKey,
                                           bool forced, const QString& payloadJson, const QString& workerId,
                                           QString* err)
{
    QString exportDir;
    qint64 interval = 0;
    {
        // Directory and interval are read when the run starts, not taken from the payload, so a
        // change of settings also reaches jobs that were queued before it.
        VyrnStatement q(db, QStringLiteral("SELECT export_dir, interval_seconds FROM log_export_job "
                                           "WHERE tenant_id=? LIMIT 1"));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("log_export_job_lookup_failed:") + q->lastError().text();
            return false;
        }
        if (!q->next()) {
            if (err)
                *err = QStringLiteral("log_export_job_not_found");
            return false;
        }
        exportDir = q->value(0).toString();
        interval = q->value(1).toLongLong();
    }
    // Taken once before the work. It becomes last_export_at, so the next interval counts from the
    // start of the run, and the retry of a failed run is reckoned from the same moment.
    const qint64 started = now();

    VyrnTaskLogFilter filter;
    QJsonObject snapshot;
    VyrnExportJobKind kind;
    kind.jobType = QStringLiteral("log_export");
    kind.name = "log export";
    kind.renewOnOwnConnection = true;
    // Fills filter and snapshot for the write step, so it has to run first. Text that is not valid
    // JSON yields an empty object and fails at the snapshot; a payload without a filter leaves the
    // filter empty and is fine.
    kind.readPayload = [&] {
        const QJsonObject payload = QJsonDocument::fromJson(payloadJson.toUtf8()).object();
        if (payload.value(QStringLiteral("filter")).isObject())
            filter = VyrnTaskLogFilter(payload.value(QStringLiteral("filter")).toObject());
        if (!usableSnapshot(payload.value(QStringLiteral("snapshot"))))
            return false;
        snapshot = payload.value(QStringLiteral("snapshot")).toObject();
        return true;
    };
    kind.write = [&](const std::function<bool(QString*)>& renew, QString* filePath, QJsonObject* result,
                     QString* writeErr) {
        return writeLogExportCsv(tenantId, corpId, exportDir, filter, snapshot, filePath, result, writeErr, renew);
    };
    // Keeps only the code before the first colon: "download_preparation_storage_insufficient:disk
    // full" is recorded as "download_preparation_storage_insufficient". The detail stays out of
    // the settings row, the job and the audit event.
    kind.recordedError = [](const QString& writeErr) { return writeErr.section(QLatin1Char(':'), 0, 0); };
    kind.recordRun = [&](bool written, const QString& recordedError, const QString& filePath, QString* runErr) {
        // A failed run keeps the last file that was written.
        VyrnStatement q(db, QStringLiteral("UPDATE log_export_job SET last_export_at=?, last_status=?, last_error=?, "
                                           "last_file=CASE WHEN ? THEN ? ELSE last_file END, updated_at=? "
                                           "WHERE tenant_id=?"));
        q->addBindValue(started);
        q->addBindValue(written ? QStringLiteral("success") : QStringLiteral("failure"));
        // After a success a null of string type is bound, which stores SQL NULL and removes the
        // error of an earlier run.
        q->addBindValue(written ? QVariant(QMetaType(QMetaType::QString)) : QVariant(recordedError));
        // Drives the CASE in the update: 1 takes the path bound next, 0 keeps the stored one. The
        // path is bound either way, since the number of placeholders is fixed.
        q->addBindValue(written ? 1 : 0);
        q->addBindValue(filePath);
        q->addBindValue(started);
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec())
            return fail(runErr, QStringLiteral("log_export_job_status_failed:") + q->lastError().text());
        return true;
    };
    // A failed run gives an empty object. A successful one names the file and the filter but
    // leaves out the server path, which is passed in and deliberately unnamed here.
    kind.eventDetails = [](bool written, const QString&, const QJsonObject& result) {
        QJsonObject details;
        if (written) {
            details.insert(QStringLiteral("fileName"), result.value(QStringLiteral("fileName")));
            details.insert(QStringLiteral("filterSummary"), result.value(QStringLiteral("filterSummary")));
        }
        return details;
    };
    return runExportJob(config, db, kind, tenantId, corpId, idempotencyKey, forced, workerId, started, interval, err);
}

// Queues the export if it is due and runs it at once in the calling thread, so the call lasts as
// long as the file takes. True means that it was not due or that the run reported no error.
bool VyrnRetentionService::queueScheduledLogExport(qint64 tenantId, const QString& corpId, bool force, QString* err)
{
    QString key;
    if (!queueLogExport(tenantId, corpId, force, nullptr, &key, err))
        return false;
    if (key.isEmpty())
        return true;
    QString payloadJson;
    {
        // The payload is taken from the stored job, not rebuilt, so the run uses the snapshot that
        // was saved under this key. scope_key is text, hence the tenant id bound as a string.
        VyrnStatement q(db, QStringLiteral("SELECT payload_json FROM backend_job WHERE scope_type='tenant' "
                                           "AND scope_key=? AND job_type='log_export' AND idempotency_key=?"));
        q->addBindValue(QString::number(tenantId));
        q->addBindValue(key);
        if (!q.isPrepared() || !q->exec() || !q->next()) {
            if (err)
                *err = QStringLiteral("log_export_job_payload_unavailable:") + q->lastError().text();
            return false;
        }
        payloadJson = q->value(0).toString();
    }
    return runLogExportJob(tenantId, corpId, key, force, payloadJson, QStringLiteral("retention-scheduler"), err);
}

// One scheduler pass over the log exports. A negative answer from the first check ends it with -1;
// otherwise the shared scheduleExports gets the table, the error prefix and the two methods that
// are specific to log exports.
int VyrnRetentionService::scheduleLogExports(QString* err)
{
    if (answer("scheduleLogExports", err) < 0)
        return -1;
    return scheduleExports(QStringLiteral("log_export_job"), QStringLiteral("log_export_jobs_query_failed:"),
                           &VyrnRetentionService::runPendingLogExports, &VyrnRetentionService::queueScheduledLogExport,
                           err);
}
