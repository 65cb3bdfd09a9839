// The download check of a finished export: who may fetch which job's file, and where that file must be. The
// database steps and the file steps are apart, so a route can run the hash without holding a request thread.
#include "retention/vyrn_export_jobs.h"
#include "retention/vyrn_retention_service.h"

#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>

// Checks that the caller may read exports, then turns a corp id and a job id into a claim: the
// directory, file name, recorded result and tenant of one succeeded job. Each refusal pairs an
// error code with an HTTP status, and the checks run from permission through scope and job state
// to the stored directory. The claim is a plain value, so the file check that follows needs no
// database.
bool VyrnRetentionService::exportJobDownloadClaim(const AuthUser& caller, const QString& corpIdIn,
                                                  const QString& jobIdIn, VyrnExportFileClaim* claim, QString* err,
                                                  int* status)
{
    auto refuse = [err, status](const QString& code, int httpStatus) {
        if (err)
            *err = code;
        if (status)
            *status = httpStatus;
        return false;
    };
    if (!requirePermission(caller, QStringLiteral("audit:read"), err, status))
        return false;
    QString corpId;
    qint64 tenantId = 0;
    int scopeStatus = 200;
    if (!resolveOwnTenantScope(caller, corpIdIn, &corpId, &tenantId, err, &scopeStatus)) {
        // A foreign corp gets the same 404 as an unknown job, so the answer does not tell the
        // caller which of the two it was.
        if (scopeStatus == 403)
            return refuse(QStringLiteral("export_job_not_found"), 404);
        if (status)
            *status = scopeStatus;
        return false;
    }
    const QString jobId = jobIdIn.trimmed();
    if (jobId.isEmpty())
        return refuse(QStringLiteral("export_job_id_required"), 400);
    const QJsonObject job = findExportJobById(db, tenantId, jobId);
    if (job.isEmpty())
        return refuse(QStringLiteral("export_job_not_found"), 404);
    const QString state = job.value(QStringLiteral("jobState")).toString();
    if (state == QLatin1String("failed") || state == QLatin1String("dead"))
        return refuse(QStringLiteral("export_job_failed"), 409);
    if (state != QLatin1String("succeeded"))
        return refuse(QStringLiteral("export_job_not_ready"), 409);

    // The directory is read from the row of the job's own type at the time of the request; the job
    // result supplies only the file name.
    const bool audit = job.value(QStringLiteral("jobType")).toString() == QLatin1String("audit_export");
    VyrnStatement q(db, QStringLiteral("SELECT export_dir FROM %1 WHERE tenant_id=? AND corp_id=? LIMIT 1")
                            .arg(audit ? QLatin1String("audit_export_job") : QLatin1String("log_export_job")));
    q->addBindValue(tenantId);
    q->addBindValue(corpId);
    if (!q.isPrepared() || !q->exec())
        return refuse(QStringLiteral("export_job_download_lookup_failed:") + q->lastError().text(), 500);
    if (!q->next())
        return refuse(QStringLiteral("export_file_unavailable"), 410);
    if (claim) {
        claim->exportDir = q->value(0).toString();
        claim->result = job.value(QStringLiteral("jobResult")).toObject();
        claim->fileName = claim->result.value(QStringLiteral("fileName")).toString();
        claim->corpId = corpId;
        claim->tenantId = tenantId;
    }
    if (status)
        *status = 200;
    return true;
}

// Runs both halves in one call. A refusal from the claim ends it before the file system is
// touched.
bool VyrnRetentionService::exportJobDownload(const AuthUser& caller, const QString& corpId, const QString& jobId,
                                             VyrnExportDownload* out, QString* err, int* status)
{
    VyrnExportFileClaim claim;
    if (!exportJobDownloadClaim(caller, corpId, jobId, &claim, err, status))
        return false;
    return verifyExportFile(claim, out, err, status);
}
