#include "task/vyrn_task_job_waits.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"
#include "security/vyrn_security_steps.h"

#include <QSqlError>

namespace {

// The decrypt error the worker retries on when the key service cannot be reached (mapDownloadPreparationError).
constexpr char kKeyServiceUnavailable[] = "key_service_unavailable";

// The job type of a task's archive copy (the archive worker's).
constexpr char kArchiveJobType[] = "archive_task";

// One row per job that waits: its key (keyExpr), wait code, start and next try. Binds, in order: the latest start
// that has outlasted the grace (three times), the job type, the subject type, then whatever `filter` adds. A failed
// job has its failure time as its start (the wait ends when it runs again); a queued one the time it became due;
// one whose claim ran out the end of that claim. Only a decrypt job waits for the key service. The codes are the
// constants themselves, written into the text.
QString jobWaitSql(const char* keyExpr, const char* filter)
{
    const QString keyReason = QStringLiteral("'%1'").arg(QLatin1String(kKeyServiceUnavailable));
    const QString keyCode = QStringLiteral("'%1'").arg(QLatin1String(kWaitingForKeyService));
    const QString workerCode = QStringLiteral("'%1'").arg(QLatin1String(kWaitingForWorker));
    return QStringLiteral(
               "SELECT wait_key, code, since, next_at FROM ("
               "SELECT %4 AS wait_key, "
               "CASE WHEN j.status='failed' AND j.reason_code=%1 THEN %2 "
               "WHEN j.status='queued' AND COALESCE(j.next_run_at, j.created_at)<=? THEN %3 "
               "WHEN j.status='failed' AND j.next_run_at<=? THEN %3 "
               "WHEN j.status='running' AND j.claim_expires_at<=? THEN %3 END AS code, "
               "CASE j.status WHEN 'queued' THEN COALESCE(j.next_run_at, j.created_at) "
               "WHEN 'running' THEN j.claim_expires_at "
               "ELSE CASE WHEN j.reason_code=%1 THEN j.updated_at ELSE j.next_run_at END END AS since, "
               "CASE WHEN j.status='failed' AND j.reason_code=%1 THEN j.next_run_at END AS next_at "
               "FROM backend_job j "
               "WHERE j.job_type=? AND j.subject_type=? AND j.attempt_count<j.max_attempts "
               "AND (j.status='queued' OR (j.status='failed' AND j.failure_retryable=1) OR j.status='running') ")
               .arg(keyReason, keyCode, workerCode, QLatin1String(keyExpr)) +
           QLatin1String(filter) + QLatin1String(") waits WHERE code IS NOT NULL");
}

constexpr char kFileKey[] = "CAST({json_field(j.payload_json, 'filePk')} AS INTEGER)";

void bindLeading(VyrnStatement& q, qint64 now, const QString& jobType, const char* subjectType)
{
    for (int i = 0; i < 3; ++i)
        q->addBindValue(now - kJobClaimWaitGraceSeconds);
    q->addBindValue(jobType);
    q->addBindValue(QString::fromLatin1(subjectType));
}

VyrnJobWait waitOf(VyrnStatement& q, const QString& stage)
{
    VyrnJobWait wait;
    wait.code = q->value(1).toString();
    wait.stage = stage;
    wait.since = q->value(2).toLongLong();
    wait.nextRetryAt = q->value(3).isNull() ? 0 : q->value(3).toLongLong();
    return wait;
}

// Whether `candidate` is the wait to show rather than `known`: the key service first, then the oldest.
bool shownBefore(const VyrnJobWait& candidate, const VyrnJobWait& known)
{
    const bool keyKnown = known.code == QLatin1String(kWaitingForKeyService);
    const bool keyNew = candidate.code == QLatin1String(kWaitingForKeyService);
    if (keyKnown != keyNew)
        return keyNew;
    return candidate.since < known.since;
}

QString archiveStage()
{
    return QStringLiteral("archive");
}

QString downloadPreparationStage()
{
    return QStringLiteral("download_preparation");
}

void setWaitQueryFailed(QString* err, VyrnStatement& q)
{
    if (err)
        *err = QStringLiteral("backend_job_wait_query_failed:%1").arg(sqliteErrorText(q->lastError()));
}

}  // namespace

QHash<qint64, VyrnJobWait> taskFileJobWaits(QSqlDatabase db, qint64 taskPk, qint64 now, QString* err)
{
    QHash<qint64, VyrnJobWait> out;
    // The subject is "<task id>:<file id>": a range of the subject index rather than a scan of every job.
    VyrnStatement q(db, jobWaitSql(kFileKey, "AND j.subject_id>=(SELECT task_id||':' FROM task WHERE id=?) "
                                             "AND j.subject_id<(SELECT task_id||';' FROM task WHERE id=?) "
                                             "AND CAST({json_field(j.payload_json, 'filePk')} AS INTEGER) IN "
                                             "(SELECT id FROM task_file WHERE task_pk=?)"));
    if (q.isPrepared()) {
        bindLeading(q, now, decryptOnDownloadJobType(), "task_file");
        q->addBindValue(taskPk);
        q->addBindValue(taskPk);
        q->addBindValue(taskPk);
    }
    if (!q.isPrepared() || !q->exec()) {
        setWaitQueryFailed(err, q);
        return {};
    }
    while (q->next()) {
        const qint64 filePk = q->value(0).toLongLong();
        const VyrnJobWait wait = waitOf(q, downloadPreparationStage());
        const auto known = out.constFind(filePk);
        if (filePk > 0 && (known == out.cend() || shownBefore(wait, *known)))
            out.insert(filePk, wait);
    }
    return out;
}

bool taskJobWait(QSqlDatabase db, const QString& taskId, qint64 now, VyrnJobWait* out, QString* err)
{
    VyrnStatement q(db, jobWaitSql("j.subject_id", "AND j.subject_id=?"));
    if (q.isPrepared()) {
        bindLeading(q, now, QString::fromLatin1(kArchiveJobType), "task");
        q->addBindValue(taskId);
    }
    if (!q.isPrepared() || !q->exec()) {
        setWaitQueryFailed(err, q);
        return false;
    }
    VyrnJobWait shown;
    while (q->next()) {
        const VyrnJobWait wait = waitOf(q, archiveStage());
        if (shown.code.isEmpty() || shownBefore(wait, shown))
            shown = wait;
    }
    if (out)
        *out = shown;
    return true;
}

namespace {

// The waits of one kind of job by code: how many subjects wait and since when the oldest has. `keyFilter` keeps
// only the rows whose subject key names a subject of that kind.
bool countJobWaits(QSqlDatabase db, qint64 now, const char* keyExpr, const char* keyFilter, const QString& jobType,
                   const char* subjectType, const QString& stage, std::vector<VyrnJobWaitCount>* out, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT code, COUNT(DISTINCT wait_key), MIN(since) FROM (") +
                            jobWaitSql(keyExpr, "") + QLatin1String(") counted ") + QLatin1String(keyFilter) +
                            QLatin1String(" GROUP BY code"));
    if (q.isPrepared())
        bindLeading(q, now, jobType, subjectType);
    if (!q.isPrepared() || !q->exec()) {
        setWaitQueryFailed(err, q);
        return false;
    }
    while (q->next()) {
        if (out)
            out->push_back({stage, q->value(0).toString(), q->value(1).toLongLong(), q->value(2).toLongLong()});
    }
    return true;
}

}  // namespace

bool countFileJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnJobWaitCount>* out, QString* err)
{
    // A file with jobs of both kinds counts under each: the gauge says how much waits on what.
    return countJobWaits(db, now, kFileKey, "WHERE wait_key>0", decryptOnDownloadJobType(), "task_file",
                         downloadPreparationStage(), out, err);
}

bool countTaskJobWaits(QSqlDatabase db, qint64 now, std::vector<VyrnJobWaitCount>* out, QString* err)
{
    return countJobWaits(db, now, "j.subject_id", "", QString::fromLatin1(kArchiveJobType), "task", archiveStage(),
                         out, err);
}
