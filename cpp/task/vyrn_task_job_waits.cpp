#include "task/vyrn_task_job_waits.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"
#include "security/vyrn_security_steps.h"

#include <QSqlError>

namespace {

// The decrypt error the worker retries on when the key service cannot be reached (mapDownloadPreparationError).
constexpr char kKeyServiceUnavailable[] = "key_service_unavailable";

// One row per decrypt job of a task file that waits: its file pk, wait code, start and next try. Binds, in order:
// the latest start that has outlasted the grace (three times), the job type, then whatever `filter` adds. A failed
// job has its failure time as its start (the wait ends when it runs again); a queued one the time it became due;
// one whose claim ran out the end of that claim. The codes are the constants themselves, written into the text.
QString jobWaitSql(const char* filter)
{
    const QString keyReason = QStringLiteral("'%1'").arg(QLatin1String(kKeyServiceUnavailable));
    const QString keyCode = QStringLiteral("'%1'").arg(QLatin1String(kWaitingForKeyService));
    const QString workerCode = QStringLiteral("'%1'").arg(QLatin1String(kWaitingForWorker));
    return QStringLiteral(
               "SELECT file_pk, code, since, next_at FROM ("
               "SELECT CAST(json_extract(j.payload_json,'$.filePk') AS INTEGER) AS file_pk, "
               "CASE WHEN j.status='failed' AND j.reason_code=%1 THEN %2 "
               "WHEN j.status='queued' AND COALESCE(j.next_run_at, j.created_at)<=? THEN %3 "
               "WHEN j.status='failed' AND j.next_run_at<=? THEN %3 "
               "WHEN j.status='running' AND j.claim_expires_at<=? THEN %3 END AS code, "
               "CASE j.status WHEN 'queued' THEN COALESCE(j.next_run_at, j.created_at) "
               "WHEN 'running' THEN j.claim_expires_at "
               "ELSE CASE WHEN j.reason_code=%1 THEN j.updated_at ELSE j.next_run_at END END AS since, "
               "CASE WHEN j.status='failed' AND j.reason_code=%1 THEN j.next_run_at END AS next_at "
               "FROM backend_job j "
               "WHERE j.job_type=? AND j.subject_type='task_file' AND j.attempt_count<j.max_attempts "
               "AND (j.status='queued' OR (j.status='failed' AND j.failure_retryable=1) OR j.status='running') ")
               .arg(keyReason, keyCode, workerCode) +
           QLatin1String(filter) + QLatin1String(") WHERE code IS NOT NULL AND file_pk>0");
}

void bindLeading(VyrnStatement& q, qint64 now)
{
    for (int i = 0; i < 3; ++i)
        q->addBindValue(now - kJobClaimWaitGraceSeconds);
    q->addBindValue(decryptOnDownloadJobType());
}

QString downloadPreparationStage()
{
    return QStringLiteral("download_preparation");
}

void setErr(QString* err, VyrnStatement& q)
{
    if (err)
        *err = QStringLiteral("task_file_job_wait_query_failed:%1").arg(sqliteErrorText(q->lastError()));
}

}  // namespace

QHash<qint64, VyrnTaskFileJobWait> taskFileJobWaits(QSqlDatabase db, qint64 taskPk, qint64 now, QString* err)
{
    QHash<qint64, VyrnTaskFileJobWait> out;
    // The subject is "<task id>:<file id>": a range of the subject index rather than a scan of every job.
    VyrnStatement q(db, jobWaitSql("AND j.subject_id>=(SELECT task_id||':' FROM task WHERE id=?) "
                                   "AND j.subject_id<(SELECT task_id||';' FROM task WHERE id=?) "
                                   "AND CAST(json_extract(j.payload_json,'$.filePk') AS INTEGER) IN "
                                   "(SELECT id FROM task_file WHERE task_pk=?)"));
    if (q.isPrepared()) {
        bindLeading(q, now);
        q->addBindValue(taskPk);
        q->addBindValue(taskPk);
        q->addBindValue(taskPk);
    }
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, q);
        return {};
    }
    while (q->next()) {
        VyrnTaskFileJobWait wait;
        wait.code = q->value(1).toString();
        wait.stage = downloadPreparationStage();
        wait.since = q->value(2).toLongLong();
        wait.nextRetryAt = q->value(3).isNull() ? 0 : q->value(3).toLongLong();
        const qint64 filePk = q->value(0).toLongLong();
        const auto known = out.constFind(filePk);
        if (known != out.cend()) {
            const bool keyKnown = known->code == QLatin1String(kWaitingForKeyService);
            const bool keyNew = wait.code == QLatin1String(kWaitingForKeyService);
            if (keyKnown && !keyNew)
                continue;
            if (keyKnown == keyNew && known->since <= wait.since)
                continue;
        }
        out.insert(filePk, wait);
    }
    return out;
}

bool countFileJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnFileJobWaitCount>* out, QString* err)
{
    // A file with jobs of both kinds counts under each: the gauge says how much waits on what.
    VyrnStatement q(db, QStringLiteral("SELECT code, COUNT(DISTINCT file_pk), MIN(since) FROM (") +
                            jobWaitSql("") + QLatin1String(") GROUP BY code"));
    if (q.isPrepared())
        bindLeading(q, now);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, q);
        return false;
    }
    while (q->next()) {
        if (out)
            out->push_back({downloadPreparationStage(), q->value(0).toString(), q->value(1).toLongLong(),
                            q->value(2).toLongLong()});
    }
    return true;
}
