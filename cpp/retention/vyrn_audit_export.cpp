// The audit export: a tenant's system audit events as one CSV file in its export directory, run as an
// "audit_export" backend job. The snapshot taken at queue time bounds the file, so events written later (the
// export's own included) never appear in it. Also the export worker step that runs due audit and log exports.
#include "retention/vyrn_export_jobs.h"
#include "db/vyrn_sql_forms.h"
#include "retention/vyrn_retention_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_modes.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_save_file.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrlQuery>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace
{

// A job whose attempt_count has reached this number is no longer picked up, because pendingExports
// lists a job only while attempt_count is below the max_attempts stored with it.
constexpr int kMaxAttempts = 3;
// Threshold of 1 MiB (1048576 bytes) at which writeAuditExportCsv hands its buffer to the file. It
// also sets how often the lease can be renewed, since progress is considered only right after such
// a write.
constexpr int kWriteBufferBytes = 1 << 20;

// Replaces the wall clock for the lease renewal timing in exportProgressNow; null means the wall
// clock. It is process-wide and atomic, so it can be set while another thread is exporting.
std::atomic<qint64 (*)()> g_progressClock{nullptr};


// The 17 column names must stay in the order of the SELECT in writeAuditExportCsv, whose row loop
// also runs to 17. A column added in one place only shifts or drops values without any error.
const char kAuditCsvHeader[] = "event_id,event_type,severity,corp_id,node_id,username,source_ip,task_id,file_id,"
                               "src_address,dst_address,status,error_code,event_category,action_key,"
                               "target_fingerprint,created_at\r\n";

QString uuidHex()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Serialises one JSON value of any kind. QJsonDocument takes only an object or an array at the
// top, so other values are wrapped in an array and the brackets cut off again: the string a
// becomes ["a"], then "a" with its quotes and escapes kept.
QString jsonText(const QJsonValue& v)
{
    if (v.isString())
        return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Compact JSON with the members in the given order.
QString orderedJson(const QList<QPair<QString, QJsonValue>>& members)
{
    // The text is put together by hand because QJsonObject sorts its keys and would lose the order
    // of the list. Keys go through jsonText too, so they are quoted and escaped like values.
    QStringList parts;
    for (const auto& [key, value] : members)
        parts << jsonText(QJsonValue(key)) + QLatin1Char(':') + jsonText(value);
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The payload's snapshot id: a non-negative base-10 string, or a number truncated and not negative.
bool snapshotOf(const QString& payloadJson, qint64* snapshot)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payloadJson.toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonValue v = doc.object().value(QStringLiteral("snapshotHighWaterId"));
    if (v.isString()) {
        const QString text = v.toString();
        // toLongLong alone would also accept a sign or surrounding spaces, so the pattern is
        // checked as well. "42" gives 42, while "+42", "-1" and an empty string are refused; a
        // number too large for 64 bits passes the pattern but fails through ok.
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        if (!digits.match(text).hasMatch() || !ok || n < 0)
            return false;
        *snapshot = n;
        return true;
    }
    if (v.isDouble()) {
        // Truncation comes before the range check, so 12.9 gives 12 and -0.5 gives 0, while -1 is
        // refused. The upper bound is 2^63 and is excluded, because converting a double of that
        // size to qint64 is undefined behaviour.
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0)
            return false;
        *snapshot = qint64(d);
        return true;
    }
    return false;
}

void appendCsvValue(QByteArray* line, const QVariant& value)
{
    // Integers in decimal, NULL as empty; the nullable texts come as '' from the query already.
    *line += csvField(value.toString()).toUtf8();
}

}  // namespace

// Seconds used only to space out lease renewals while a file is being written; the pointer is
// loaded once, so a clock reset in between cannot lead to a call through null.
qint64 exportProgressNow()
{
    if (qint64(*clock)() = g_progressClock.load())
        return clock();
    return QDateTime::currentSecsSinceEpoch();
}

void VyrnRetentionService::setExportProgressClockForTesting(qint64 (*clock)())
{
    // Passing null brings the wall clock back. The setting outlives the service object, so a test
    // has to reset it itself.
    g_progressClock.store(clock);
}

// Queues an export without running it. True with an empty *jobKey means that nothing was due: the
// export is disabled or its interval has not passed. force skips both of these checks, but the
// tenant still needs its audit_export_job row. *jobKey is filled only after the job is queued and
// the status row updated.
bool VyrnRetentionService::queueAuditExport(qint64 tenantId, const QString& corpId, bool force,
                                            const VyrnAuditSearchFilter* filter, QString* jobKey, QString* err)
{
    if (jobKey)
        jobKey->clear();
    bool enabled = false;
    qint64 interval = 0;
    qint64 lastExportAt = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT enabled, interval_seconds, COALESCE(last_export_at, 0) "
                                           "FROM audit_export_job WHERE tenant_id=? LIMIT 1"));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("audit_export_job_lookup_failed:") + q->lastError().text();
            return false;
        }
        if (!q->next()) {
            if (err)
                *err = QStringLiteral("audit_export_job_not_found");
            return false;
        }
        enabled = q->value(0).toLongLong() != 0;
        interval = q->value(1).toLongLong();
        lastExportAt = q->value(2).toLongLong();
    }
    const qint64 nowSecs = now();
    if (!enabled && !force)
        return true;
    QString inner;
    if (force) {
        // Milliseconds plus a random id give each forced request a key of its own, so two manual
        // exports are not taken for the same job.
        inner = QStringLiteral("manual:%1:%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(uuidHex());
    } else {
        // A last export at 1000 with an interval of 3600 is due again from 4600 on. A stored 0,
        // which also stands for NULL, means there was no earlier run, and the export is due at
        // once.
        if (lastExportAt > 0 && nowSecs < lastExportAt + interval)
            return true;
        // Calls within the same interval window get the same key: with an interval of 86400,
        // second 1000000 falls into window 11, and the key stays "scheduled:11" until second
        // 1036800. An interval of 0 or less uses the second itself, which avoids a division by
        // zero.
        inner = QStringLiteral("scheduled:%1").arg(interval > 0 ? nowSecs / interval : nowSecs);
    }
    // The tenant id in front keeps the keys of two tenants apart even when both fall into the same
    // window, as in "7:scheduled:11" and "8:scheduled:11".
    const QString key = QStringLiteral("%1:%2").arg(tenantId).arg(inner);

    qint64 snapshot = 0;
    {
        // The highest event id is read before the job is enqueued, so that an event written
        // because of the job gets a higher id and stays outside the export. A tenant without
        // events gets 0.
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event WHERE tenant_id=?"));
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec() || !q->next()) {
            if (err)
                *err = QStringLiteral("audit_export_snapshot_failed:") + q->lastError().text();
            return false;
        }
        snapshot = q->value(0).toLongLong();
    }
    // The snapshot id is stored as a string so that ids above 2^53 stay exact for readers that
    // hold JSON numbers as doubles; snapshotOf accepts both forms.
    QList<QPair<QString, QJsonValue>> payload{
        {QStringLiteral("force"), force},
        {QStringLiteral("snapshotHighWaterId"), QString::number(snapshot)},
        {QStringLiteral("snapshotCreatedAt"), nowSecs},
        {QStringLiteral("mode"), filter ? QStringLiteral("filtered") : QStringLiteral("full")}};
    if (filter)
        payload.append({QStringLiteral("filter"), auditSearchFilterJson(*filter)});

    if (!VyrnJobService(db).enqueueJobSimple(QStringLiteral("tenant"), QStringLiteral("audit_export"), tenantId, corpId,
                                             key, nowSecs, kMaxAttempts, orderedJson(payload),
                                             QStringLiteral("audit_export_job"), corpId, err))
        return false;

    VyrnStatement q(db, QStringLiteral("UPDATE audit_export_job SET last_status='queued', last_error=NULL, "
                                       "updated_at=? WHERE tenant_id=?"));
    q->addBindValue(nowSecs);
    q->addBindValue(tenantId);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("audit_export_job_queue_status_failed:") + q->lastError().text();
        return false;
    }
    if (jobKey)
        *jobKey = key;
    return true;
}

// Queues a forced, unfiltered export and answers with the job as stored; the CSV is not written
// during the call. The job is looked up again by its key, and a lookup that yields nothing is
// reported as a 500 rather than as an empty success.
QJsonObject VyrnRetentionService::auditExportRun(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return QJsonObject();
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveOwnTenantScope(caller, retentionJsonText(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                               err, status))
        return QJsonObject();
    QString key;
    QString queueErr;
    if (!queueAuditExport(tenantId, corpId, true, nullptr, &key, &queueErr)) {
        if (err)
            *err = queueErr.isEmpty() ? QStringLiteral("audit_export_failed") : queueErr;
        if (status)
            *status = 500;
        return QJsonObject();
    }
    QJsonObject job = exportJobResultJson(db, tenantId, QStringLiteral("audit_export"), key);
    if (job.isEmpty()) {
        if (err)
            *err = QStringLiteral("audit_export_job_identity_unavailable");
        if (status)
            *status = 500;
        return QJsonObject();
    }
    job.insert(QStringLiteral("corpId"), corpId);
    if (status)
        *status = 200;
    return job;
}

// Like auditExportRun this only queues a job, but it takes its input from the query string, stores
// the search filter in the payload and marks the answer with directExport. The caller receives the
// job description, not the CSV content.
VyrnHttpResponse VyrnRetentionService::auditExport(const AuthUser& caller, const QUrlQuery& query)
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
    // This has to come before queueing, because queueAuditExport refuses a tenant that has no
    // audit_export_job row, even when forced.
    if (!ensureAuditExportJob(corpId, tenantId, &err, &status))
        return httpErrorResponse(err.isEmpty() ? QStringLiteral("audit_export_job_failed") : err, status);
    QJsonObject filterBody;
    for (const char* name : {"kw", "eventType", "severity", "username", "taskId", "fileId", "hash", "begin", "end"})
        filterBody.insert(QLatin1String(name), retentionQueryText(query, QLatin1String(name)));
    const VyrnAuditSearchFilter filter = parseAuditSearchFilter(filterBody);
    QString key;
    // Clears any text left by the earlier steps, so that the fallback below depends on what
    // queueAuditExport itself reports.
    err.clear();
    if (!queueAuditExport(tenantId, corpId, true, &filter, &key, &err))
        return httpErrorResponse(err.isEmpty() ? QStringLiteral("audit_export_failed") : err, 500);
    QJsonObject job = exportJobResultJson(db, tenantId, QStringLiteral("audit_export"), key);
    if (job.isEmpty())
        return httpErrorResponse(QStringLiteral("audit_export_job_identity_unavailable"), 500);
    job.insert(QStringLiteral("corpId"), corpId);
    job.insert(QStringLiteral("directExport"), true);
    return httpDataResponse(job, 200);
}

// Streams the matching events into a new CSV file and then reads the file back for its size and
// SHA-256. The file is a QSaveFile, so a failure before the commit leaves nothing under the final
// name, and a failure after it removes the file. An empty progress function means that no lease is
// renewed.
bool VyrnRetentionService::writeAuditExportCsv(qint64 tenantId, const QString& corpId, const QString& exportDir,
                                               qint64 snapshotId, QString* filePath, QJsonObject* result,
                                               const VyrnAuditSearchFilter& filter, QString* err,
                                               const std::function<bool(QString* err)>& progress)
{
    auto failWith = [err](const QString& text) {
        if (err)
            *err = text;
        return false;
    };
    if (!QDir(exportDir).exists() && !QDir().mkpath(exportDir)) {
        // errno is copied before any other call, since building the message strings may change it.
        // The same is done after each failed open, write and commit below.
        const int dirErrno = errno;
        return failWith(exportWriteFailure(dirErrno, exportDir, 0,
                                           QStringLiteral("audit_export_dir_create_failed:") + exportDir));
    }
    // The UTC time down to the millisecond plus 8 random hex digits keep two exports of one tenant
    // from sharing a name, even when they start in the same millisecond.
    const QString fileName =
        QStringLiteral("vyr-audit-%1-%2-%3.csv")
            .arg(sanitizeExportNameToken(corpId),
                 QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")), uuidHex().left(8));
    const QString path = QDir(exportDir).filePath(fileName);
    // Lines end in CR LF, written as such; nothing is converted on the way to the file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        const int openErrno = errno;
        return failWith(exportWriteFailure(openErrno, exportDir, 0,
                                           QStringLiteral("audit_export_file_open_failed:") + file.errorString()));
    }
    // Set on the temporary file, so the export is never readable by others, not even before the rename.
    if (!file.setPermissions(kExportFilePermissions)) {
        file.cancelWriting();
        return failWith(QStringLiteral("audit_export_file_open_failed:") + file.errorString());
    }

    QByteArray buffer;
    // The size is checked only after a whole row, so the buffer can pass the threshold by up to
    // one row. The extra 64 KiB leaves room for that without a reallocation in the usual case.
    buffer.reserve(kWriteBufferBytes + 65536);
    buffer += kAuditCsvHeader;

    QString where;
    QVariantList binds;
    // The snapshot id becomes part of the condition and a negative one is treated as 0. The where
    // text and the binds belong together: the values must be bound in the order in which they were
    // appended.
    appendAuditSearchWhere(tenantId, filter, snapshotId < 0 ? 0 : snapshotId, &where, &binds);
    QSqlQuery q(db);
    // Must be set before the query is executed. It spares the driver from caching rows already
    // read, which would matter for a tenant with a very large number of events.
    q.setForwardOnly(true);
    const QString sql =
        QStringLiteral(
            "SELECT id, event_type, severity, COALESCE(corp_id,''), COALESCE(node_id,''), COALESCE(username,''), "
            "COALESCE(source_ip,''), COALESCE(task_id,''), COALESCE(file_id,''), COALESCE(src_address,''), "
            "COALESCE(dst_address,''), COALESCE(status,''), COALESCE(error_code,''), event_category, "
            "COALESCE(action_key,''), COALESCE(target_fingerprint,''), created_at FROM audit_event WHERE ") +
        where + QStringLiteral(" ORDER BY created_at DESC, id DESC");
    if (!vyrnPrepare(q, sql))
        return failWith(QStringLiteral("audit_export_query_failed:") + q.lastError().text());
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        return failWith(QStringLiteral("audit_export_query_failed:") + q.lastError().text());
    qint64 rows = 0;
    // Counting starts after the query has been executed, so the first renewal comes no earlier
    // than one renewal period into the writing of rows.
    qint64 lastProgressAt = progress ? exportProgressNow() : 0;
    while (q.next()) {
        for (int i = 0; i < 17; ++i) {
            if (i > 0)
                buffer += ',';
            appendCsvValue(&buffer, q.value(i));
        }
        buffer += "\r\n";
        ++rows;
        if (buffer.size() >= kWriteBufferBytes) {
            // A short write counts as a failure too, because the rest of the buffer would
            // otherwise be missing from the middle of the file.
            if (file.write(buffer) != buffer.size()) {
                const int writeErrno = errno;
                return failWith(exportWriteFailure(writeErrno, exportDir, buffer.size(),
                                                   QStringLiteral("audit_export_file_commit_failed:") +
                                                       file.errorString()));
            }
            buffer.clear();
            if (progress) {
                const qint64 t = exportProgressNow();
                // Two conditions limit the renewals: a full buffer must just have been written,
                // and enough seconds must have passed since the last one. The time is noted before
                // progress is called, so the call's own duration counts towards the next period.
                if (t - lastProgressAt >= kExportLeaseRenewEverySeconds) {
                    lastProgressAt = t;
                    QString stopErr;
                    // A false return means that this run must not go on, for example because the
                    // lease could not be renewed. The export then ends with the text from
                    // progress, or with "audit_export_stopped" if it gave none.
                    if (!progress(&stopErr)) {
                        // The save-file is discarded unsaved: nothing appears under the final name.
                        file.cancelWriting();
                        return failWith(stopErr.isEmpty() ? QStringLiteral("audit_export_stopped") : stopErr);
                    }
                }
            }
        }
    }
    // next() returns false both at the end of the rows and on an error. Without this check a query
    // that broke off halfway would be committed as a complete export.
    if (q.lastError().isValid())
        return failWith(QStringLiteral("audit_export_query_failed:") + q.lastError().text());
    q.finish();
    // Writes what is left below the threshold. With no matching events this is the header line
    // alone, so an empty export is still a valid file with a rowCount of 0.
    if (!buffer.isEmpty() && file.write(buffer) != buffer.size()) {
        const int writeErrno = errno;
        return failWith(exportWriteFailure(writeErrno, exportDir, buffer.size(),
                                           QStringLiteral("audit_export_file_commit_failed:") + file.errorString()));
    }
    if (!commitSaveFile(file)) {
        const int commitErrno = errno;
        return failWith(exportWriteFailure(commitErrno, exportDir, 0,
                                           QStringLiteral("audit_export_file_commit_failed:") + file.errorString()));
    }

    // The file is opened again after the rename, so size and digest describe what really lies
    // under the final name. If it cannot be read back it is removed, so no export stays behind
    // without a digest.
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly)) {
        QFile::remove(path);
        return failWith(QStringLiteral("audit_export_hash_open_failed:") + written.errorString());
    }
    const qint64 size = written.size();
    written.close();
    QString digest;
    QString readErr;
    if (!exportFileSha256(path, &digest, &readErr)) {
        QFile::remove(path);
        return failWith(QStringLiteral("audit_export_hash_read_failed:") + readErr);
    }
    if (filePath)
        *filePath = QFileInfo(path).absoluteFilePath();
    // The size, row count and snapshot id are written as strings, which keeps large values exact
    // in JSON, whereas the count inside sourceCounts is a number.
    if (result) {
        *result = QJsonObject{{QStringLiteral("fileName"), fileName},
                              {QStringLiteral("size"), QString::number(size)},
                              {QStringLiteral("sha256"), digest},
                              {QStringLiteral("taskCount"), 0},
                              {QStringLiteral("rowCount"), QString::number(rows)},
                              {QStringLiteral("sourceCounts"), QJsonObject{{QStringLiteral("系统日志"), rows}}},
                              {QStringLiteral("filterSummary"), auditSearchFilterJson(filter)},
                              {QStringLiteral("snapshotHighWaterId"), QString::number(snapshotId)},
                              {QStringLiteral("completedAt"), QDateTime::currentSecsSinceEpoch()}};
    }
    return true;
}

// Runs one queued job by describing the audit part of the work in a VyrnExportJobKind and passing
// it to runExportJob. The job is found by tenant and idempotency key, so the key must be the one
// that queueAuditExport returned or pendingExports listed.
bool VyrnRetentionService::runAuditExportJob(qint64 tenantId, const QString& corpId, const QString& idempotencyKey,
                                             bool forced, const QString& workerId, QString* err)
{
    QString exportDir;
    qint64 interval = 0;
    QString payloadJson;
    {
        // The scope key is the tenant id as text, hence the conversion when binding. If no such
        // job exists the payload reads as "{}", which has no snapshot id and therefore makes
        // readPayload return false.
        VyrnStatement q(
            db, QStringLiteral("SELECT export_dir, interval_seconds, COALESCE((SELECT payload_json FROM backend_job "
                               "WHERE scope_type='tenant' AND scope_key=? AND job_type='audit_export' "
                               "AND idempotency_key=?), '{}') FROM audit_export_job WHERE tenant_id=? LIMIT 1"));
        q->addBindValue(QString::number(tenantId));
        q->addBindValue(idempotencyKey);
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("audit_export_job_lookup_failed:") + q->lastError().text();
            return false;
        }
        if (!q->next()) {
            if (err)
                *err = QStringLiteral("audit_export_job_not_found");
            return false;
        }
        exportDir = q->value(0).toString();
        interval = q->value(1).toLongLong();
        payloadJson = q->value(2).toString();
    }
    const qint64 started = now();

    // The callbacks below capture these locals by reference, so they are valid only until this
    // method returns and must not be kept beyond the runExportJob call.
    qint64 snapshot = 0;
    VyrnAuditSearchFilter filter;
    VyrnExportJobKind kind;
    kind.jobType = QStringLiteral("audit_export");
    kind.name = "audit export";
    // Fills snapshot for the write callback, so it has to run before it; otherwise the export
    // would be bounded by 0. A payload without a usable snapshot id is refused instead of being
    // exported without a bound.
    kind.readPayload = [&] {
        if (!snapshotOf(payloadJson, &snapshot))
            return false;
        const QJsonObject payload = QJsonDocument::fromJson(payloadJson.toUtf8()).object();
        if (payload.value(QStringLiteral("filter")).isObject())
            filter = parseAuditTimeRange(payload.value(QStringLiteral("filter")).toObject());
        return true;
    };
    kind.write = [&](const std::function<bool(QString*)>& renew, QString* filePath, QJsonObject* result,
                     QString* writeErr) {
        return writeAuditExportCsv(tenantId, corpId, exportDir, snapshot, filePath, result, filter, writeErr, renew);
    };
    kind.recordedError = [](const QString& writeErr) { return writeErr; };
    kind.recordRun = [&](bool written, const QString& recordedError, const QString& filePath, QString* runErr) {
        VyrnStatement q(db, QStringLiteral("UPDATE audit_export_job SET last_export_at=?, last_status=?, "
                                           "last_error=?, last_file=?, updated_at=? WHERE tenant_id=?"));
        // The start time is stored for failures as well as successes, and queueAuditExport
        // measures the interval from it. After a failed run the next scheduled key is therefore
        // also held back for a full interval.
        q->addBindValue(started);
        q->addBindValue(written ? QStringLiteral("success") : QStringLiteral("failure"));
        // A null QVariant of string type is bound as SQL NULL. Success clears last_error and
        // failure clears last_file, so the row describes only the latest run.
        q->addBindValue(written ? QVariant(QMetaType(QMetaType::QString)) : QVariant(recordedError));
        q->addBindValue(written ? QVariant(filePath) : QVariant(QMetaType(QMetaType::QString)));
        q->addBindValue(started);
        q->addBindValue(tenantId);
        if (!q.isPrepared() || !q->exec())
            return fail(runErr, QStringLiteral("audit_export_job_status_failed:") + q->lastError().text());
        return true;
    };
    kind.eventDetails = [&](bool written, const QString& filePath, const QJsonObject&) {
        return QJsonObject{{QStringLiteral("exportDir"), exportDir},
                           {QStringLiteral("filePath"), written ? filePath : QString("")}};
    };
    return runExportJob(config, db, kind, tenantId, corpId, idempotencyKey, forced, workerId, started, interval, err);
}

// Queues and then runs the export in the same call. An empty key after successful queueing means
// that nothing was due, which is reported as success without running anything.
bool VyrnRetentionService::queueScheduledAuditExport(qint64 tenantId, const QString& corpId, bool force, QString* err)
{
    QString key;
    if (!queueAuditExport(tenantId, corpId, force, nullptr, &key, err))
        return false;
    if (key.isEmpty())
        return true;
    return runAuditExportJob(tenantId, corpId, key, force, QStringLiteral("retention-scheduler"), err);
}

namespace
{

// A copy of the job columns a run needs, so that the listing query is finished before the first
// job starts changing backend_job.
struct PendingExport {
    qint64 tenantId = 0;
    QString corpId;
    QString key;
    QString payload;
};

// Due jobs of the type in id order: queued or failed, or running under a lease that has run out.
bool pendingExports(QSqlDatabase db, const QString& jobType, qint64 now, int limit, QList<PendingExport>* out,
                    QString* err)
{
    // A job without next_run_at is due at once. A running job is taken over only when its lease
    // has an expiry time and that time has passed. Jobs that have used up their attempts are left
    // out: with a maximum of 3, one with an attempt_count of 2 is still listed and one with 3 is
    // not.
    VyrnStatement q(
        db, QStringLiteral("SELECT tenant_id, COALESCE(corp_id,''), idempotency_key, COALESCE(payload_json,'{}') "
                           "FROM backend_job WHERE scope_type='tenant' AND job_type=? AND tenant_id IS NOT NULL "
                           "AND (next_run_at IS NULL OR next_run_at<=?) AND attempt_count<max_attempts "
                           "AND (status IN ('queued','failed') OR (status='running' "
                           "AND claim_expires_at IS NOT NULL AND claim_expires_at<=?)) ORDER BY id LIMIT ?"));
    q->addBindValue(jobType);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(limit);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = q->lastError().text();
        return false;
    }
    while (q->next())
        out->append({q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toString(), q->value(3).toString()});
    return true;
}

}  // namespace

// Returns the number of jobs that succeeded, or -1 if the due jobs could not be listed. Failed
// jobs do not turn the result negative; they appear only in *err, so a caller has to look at both.
// A limit below 1 is taken as 10.
int VyrnRetentionService::runPendingAuditExports(const QString& workerId, int limit, QString* err)
{
    const qint64 nowSecs = QDateTime::currentSecsSinceEpoch();
    if (limit < 1)
        limit = 10;
    QStringList failures;
    // A job whose lease ran out on its last attempt can never be claimed again: it ends here as dead.
    QString sweepErr;
    // A failed sweep is only noted, and the due jobs are still run.
    if (VyrnJobService(db).endExpiredFinalAttempts(QStringLiteral("audit_export"), limit, &sweepErr) < 0)
        failures << sweepErr;
    QList<PendingExport> jobs;
    QString listErr;
    if (!pendingExports(db, QStringLiteral("audit_export"), nowSecs, limit, &jobs, &listErr)) {
        if (err)
            *err = QStringLiteral("audit_export_pending_query_failed:") + listErr;
        return -1;
    }
    int succeeded = 0;
    for (const PendingExport& job : jobs) {
        QString runErr;
        // One failing job does not stop the others. Its error is kept with the corp id in front,
        // and whether the job counts as forced is worked out from the stored payload and the key.
        if (runAuditExportJob(job.tenantId, job.corpId, job.key, exportJobForced(job.payload, job.key), workerId,
                              &runErr))
            ++succeeded;
        else
            failures << QStringLiteral("%1:%2").arg(job.corpId, runErr);
    }
    if (!failures.isEmpty() && err)
        *err = failures.join(QStringLiteral("; "));
    return succeeded;
}

// The log counterpart of runPendingAuditExports, with the same return value and error rules. Here
// the payload from the listing is passed on to the run, whereas the audit run reads it again from
// the database.
int VyrnRetentionService::runPendingLogExports(const QString& workerId, int limit, QString* err)
{
    const qint64 nowSecs = QDateTime::currentSecsSinceEpoch();
    if (limit < 1)
        limit = 10;
    QStringList failures;
    // A job whose lease ran out on its last attempt can never be claimed again: it ends here as dead.
    QString sweepErr;
    if (VyrnJobService(db).endExpiredFinalAttempts(QStringLiteral("log_export"), limit, &sweepErr) < 0)
        failures << sweepErr;
    QList<PendingExport> jobs;
    QString listErr;
    if (!pendingExports(db, QStringLiteral("log_export"), nowSecs, limit, &jobs, &listErr)) {
        if (err)
            *err = QStringLiteral("log_export_pending_query_failed:") + listErr;
        return -1;
    }
    int succeeded = 0;
    for (const PendingExport& job : jobs) {
        QString runErr;
        if (runLogExportJob(job.tenantId, job.corpId, job.key, exportJobForced(job.payload, job.key), job.payload,
                            workerId, &runErr))
            ++succeeded;
        else
            failures << QStringLiteral("%1:%2").arg(job.corpId, runErr);
    }
    if (!failures.isEmpty() && err)
        *err = failures.join(QStringLiteral("; "));
    return succeeded;
}

int VyrnRetentionService::scheduleAuditExports(QString* err)
{
    if (answer("scheduleAuditExports", err) < 0)
        return -1;
    return scheduleExports(QStringLiteral("audit_export_job"), QStringLiteral("audit_export_jobs_query_failed:"),
                           &VyrnRetentionService::runPendingAuditExports,
                           &VyrnRetentionService::queueScheduledAuditExport, err);
}

// One scheduler pass: first the jobs already waiting, then each enabled tenant in the table. The
// two member pointers supply the work for the kind of export, and both must belong to the same
// kind as the table.
int VyrnRetentionService::scheduleExports(const QString& table, const QString& queryFailedPrefix,
                                          int (VyrnRetentionService::*runPending)(const QString&, int, QString*),
                                          bool (VyrnRetentionService::*queueScheduled)(qint64, const QString&, bool,
                                                                                       QString*),
                                          QString* err)
{
    QString pendingErr;
    // A negative result ends the pass before anything new is queued. Errors of single jobs come
    // back with a count of 0 or more and are merged into *err at the end.
    const int pending = (this->*runPending)(QStringLiteral("retention-scheduler"), 10, &pendingErr);
    if (pending < 0) {
        if (err)
            *err = pendingErr;
        return -1;
    }
    QList<QPair<qint64, QString>> corps;
    {
        // A table name cannot be bound as a parameter, so it is placed into the SQL text. Callers
        // must pass a fixed name and never one taken from input.
        VyrnStatement q(db, QStringLiteral("SELECT tenant_id, corp_id FROM %1 WHERE enabled=1 "
                                           "AND tenant_id IS NOT NULL")
                                .arg(table));
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = queryFailedPrefix + q->lastError().text();
            return -1;
        }
        // The tenants are collected first, so this statement is closed before the exports write to
        // the same database connection.
        while (q->next())
            corps.append({q->value(0).toLongLong(), q->value(1).toString()});
    }
    int scheduled = 0;
    QStringList failures;
    for (const auto& [tenantId, corpId] : corps) {
        QString runErr;
        // A tenant whose export is not yet due is counted too, because queueing nothing also
        // returns true. The sum returned below is therefore not the number of files written.
        if ((this->*queueScheduled)(tenantId, corpId, false, &runErr))
            ++scheduled;
        else
            failures << QStringLiteral("%1:%2").arg(corpId, runErr);
    }
    QStringList texts;
    if (!pendingErr.isEmpty())
        texts << pendingErr;
    texts << failures;
    if (!texts.isEmpty() && err)
        *err = texts.join(QStringLiteral("; "));
    return pending + scheduled;
}

// Runs the due audit exports and then the due log exports; trouble in the first does not keep the
// second from running. The suffixes ":audit" and ":log" give each half its own worker id, and the
// limit applies to each half separately.
int VyrnRetentionService::runPendingExports(const QString& workerName, int limit, QString* err)
{
    if (answer("runPendingExports", err) < 0)
        return -1;
    QStringList texts;
    QString auditErr;
    const int audit = runPendingAuditExports(workerName + QStringLiteral(":audit"), limit, &auditErr);
    if (!auditErr.isEmpty())
        texts << auditErr;
    else if (audit < 0)
        texts << QStringLiteral("audit_export_pending_failed");
    QString logErr;
    const int log = runPendingLogExports(workerName + QStringLiteral(":log"), limit, &logErr);
    if (!logErr.isEmpty())
        texts << logErr;
    else if (log < 0)
        texts << QStringLiteral("log_export_pending_failed");
    // Any error text makes the result -1, even if jobs succeeded: three finished audit exports and
    // one failed log export give -1, not 3. The finished exports stay as they are.
    if (!texts.isEmpty()) {
        if (err)
            *err = texts.join(QStringLiteral("; "));
        return -1;
    }
    return audit + log;
}
