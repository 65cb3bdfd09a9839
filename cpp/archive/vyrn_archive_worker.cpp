#include "archive/vyrn_archive_worker.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "jobs/vyrn_job_service.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <utility>

namespace {

VyrnPassObserver g_observer;

const QString& archiveJobType()
{
    static const QString type = QStringLiteral("archive_task");
    return type;
}

// Status and type first, through the claim index: succeeded jobs (one per archived task, never deleted) cost
// nothing.
const QString kCandidateSql = QStringLiteral(
    "SELECT id, tenant_id, idempotency_key FROM backend_job {indexed_by(idx_backend_job_claim)} WHERE status IN "
    "('queued','failed','running') AND job_type='archive_task' AND scope_type='tenant' AND tenant_id IS NOT NULL AND "
    "(next_run_at IS NULL OR next_run_at<=?) AND attempt_count<max_attempts AND (status IN ('queued','failed') OR "
    "(claim_expires_at IS NOT NULL AND claim_expires_at<=?))");
const QString kStuckCondition = QStringLiteral(
    "status='running' AND job_type='archive_task' AND claim_expires_at IS NOT NULL AND claim_expires_at<=? AND "
    "attempt_count>=max_attempts");
const QString kStuckSql = QStringLiteral("SELECT id, payload_json FROM backend_job {indexed_by(idx_backend_job_claim)} "
                                         "WHERE ") +
                          kStuckCondition + QStringLiteral(" ORDER BY id LIMIT 100");

// Ends the archive jobs whose worker died during their last allowed attempt: no claim can take them any more
// (attempts are used up), so they would stay "running" for ever, and their records with them. Each job and its
// task's "running" records change in one transaction, the job only while it still matches.
bool endStuckArchiveJobs(QSqlDatabase db, qint64 now, QString* err)
{
    const QString& condition = kStuckCondition;
    QList<std::pair<qint64, QString>> stuck;
    {
        VyrnStatement q(db, kStuckSql);
        if (!q.isPrepared() || (q->addBindValue(now), !q->exec())) {
            setErr(err, QStringLiteral("archive_job_lease_sweep_failed:%1").arg(sqliteErrorText(q->lastError())));
            return false;
        }
        while (q->next())
            stuck.append({q->value(0).toLongLong(), q->value(1).toString()});
    }
    for (const auto& [id, payload] : stuck) {
        QSqlError beginError;
        if (!vyrnExecWriteBegin(db, &beginError)) {
            setErr(err, QStringLiteral("archive_job_lease_sweep_failed:%1").arg(sqliteErrorText(beginError)));
            return false;
        }
        const auto rollBack = [&](const QSqlError& error) {
            setErr(err, QStringLiteral("archive_job_lease_sweep_failed:%1").arg(sqliteErrorText(error)));
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        };
        int ended = 0;
        {
            VyrnStatement u(db, QStringLiteral("UPDATE backend_job SET status='dead', phase='failed', "
                                               "reason_code='backend_job_lease_expired', "
                                               "last_error='backend_job_lease_expired', failure_retryable=1, "
                                               "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, "
                                               "claim_expires_at=NULL, finished_at=?, updated_at=? WHERE id=? AND ") +
                                    condition);
            if (!u.isPrepared() ||
                (u->addBindValue(now), u->addBindValue(now), u->addBindValue(id), u->addBindValue(now), !u->exec()))
                return rollBack(u->lastError());
            ended = u->numRowsAffected();
        }
        const qint64 taskPk =
            QJsonDocument::fromJson(payload.toUtf8()).object().value(QStringLiteral("taskPk")).toString().toLongLong();
        if (ended > 0 && taskPk > 0) {
            VyrnStatement r(db, QStringLiteral("UPDATE file_archive_record SET status='failed', "
                                               "error_code='archive_job_lease_expired', "
                                               "error_message='archive job lease expired', updated_at=? "
                                               "WHERE task_pk=? AND status='running'"));
            if (!r.isPrepared() || (r->addBindValue(now), r->addBindValue(taskPk), !r->exec()))
                return rollBack(r->lastError());
        }
        QSqlQuery commit(db);
        if (!commit.exec(QStringLiteral("COMMIT")))
            return rollBack(commit.lastError());
    }
    return true;
}

struct ArchivePayload {
    qint64 taskPk = 0;
    QString triggerReason = QStringLiteral("background");
};

// "taskPk" as a string of decimal digits (anything else reads as 0); "triggerReason" a string.
ArchivePayload parsePayload(const QString& text, bool* valid)
{
    ArchivePayload p;
    QJsonParseError parsed;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parsed);
    *valid = false;
    if (parsed.error != QJsonParseError::NoError || !doc.isObject())
        return p;
    const QJsonObject o = doc.object();
    const QJsonValue pk = o.value(QStringLiteral("taskPk"));
    if (pk.isString()) {
        bool ok = false;
        const qint64 v = pk.toString().toLongLong(&ok, 10);
        p.taskPk = ok ? v : 0;
    }
    const QJsonValue reason = o.value(QStringLiteral("triggerReason"));
    if (reason.isString())
        p.triggerReason = reason.toString();
    *valid = p.taskPk >= 1;
    return p;
}

} // namespace

QStringList archiveJobStepStatements()
{
    QStringList texts;
    const QString candidates = kCandidateSql + QStringLiteral(" ORDER BY COALESCE(next_run_at, 0), id LIMIT 1");
    for (const QString& sql : {kStuckSql, candidates}) {
        QString text;
        vyrnExpandSqlForms(VyrnSqlEngine::Sqlite, sql, &text);
        texts.append(text);
    }
    return texts;
}

int archiveWorkerIntervalMs(const VyrnConfig& config)
{
    // Archive jobs are slow and rare: never poll more often than every two seconds.
    return std::max(config.xfer.pollIntervalMs, 2000);
}

VyrnArchiveWorker::VyrnArchiveWorker(const VyrnConfig& config, QObject* parent)
    : VyrnTimerWorker(config, archiveWorkerIntervalMs(config), parent)
{
}

void VyrnArchiveWorker::setTickObserverForTesting(std::function<void()> observer) {
    g_observer.set(std::move(observer));
}

void VyrnArchiveWorker::runPass() {
    QString err;
    bool gaveWay = false;
    {
        VyrnDb handle(config);
        if (handle.open(&err)) {
            // The service and everything it built go before the connection does.
            VyrnArchiveService service(config, handle.database());
            if (runArchiveJobStep(service, QStringLiteral("archive-worker"), 1, &err, &gaveWay) >= 0)
                err.clear();
        }
    }
    if (!err.isEmpty())
        qWarning("archive worker job failed: %s", qPrintable(err));
    // Finalize runs hold the archive volume's expansion; a long row of them starves the archive, which an
    // operator should see.
    yieldedTicks = gaveWay ? yieldedTicks + 1 : 0;
    if (yieldedTicks > 10 && yieldedTicks % 30 == 11)
        qInfo("archive worker has given way to storage expansions for %d consecutive ticks", yieldedTicks);
    g_observer.notify();
}

int runArchiveJobStep(VyrnArchiveService& service, const QString& workerName, int maxJobs, QString* err, bool* gaveWay)
{
    if (gaveWay)
        *gaveWay = false;
    const int limit = std::max(maxJobs, 1);
    const QString owner = workerName.isEmpty() ? QStringLiteral("archive-worker") : workerName;
    QSqlDatabase db = service.database();
    const VyrnConfig& config = service.configuration();
    VyrnJobService jobs(db, config.nodeId);
    // A failed job, and one that waits for storage, is tried again this many seconds on.
    const qint64 retryDelay = std::max(config.archive.retryDelaySec, 1);
    if (!endStuckArchiveJobs(db, QDateTime::currentSecsSinceEpoch(), err))
        return -1;

    // Rows whose claim this call lost: a row the claim can never take (its scope key does not name its tenant)
    // would otherwise be selected again at once, for ever.
    QStringList lost;
    int handled = 0;
    const auto stop = [&] { return handled > 0 ? handled : -1; };
    while (handled < limit) {
        // One clock reading per pass: every retry time and guard below is relative to it.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        qint64 tenantId = 0;
        QString jobKey;
        {
            VyrnStatement q(
                db, kCandidateSql +
                        (lost.isEmpty() ? QString() : QStringLiteral(" AND id NOT IN (%1)").arg(lost.join(u','))) +
                        QStringLiteral(" ORDER BY COALESCE(next_run_at, 0), id LIMIT 1"));
            if (!q.isPrepared() || (q->addBindValue(now), q->addBindValue(now), !q->exec())) {
                setErr(err, QStringLiteral("archive_job_next_failed:%1").arg(sqliteErrorText(q->lastError())));
                return stop();
            }
            if (!q->next())
                return handled;
            lost.append(QString::number(q->value(0).toLongLong()));
            tenantId = q->value(1).toLongLong();
            jobKey = q->value(2).toString();
        }

        VyrnStorageControlService storage(config, db);
        StorageExpansionGuard expansion;
        QString expansionErr;
        if (!storage.beginExpansion({QStringLiteral("archive")}, &expansion, &expansionErr) &&
            expansionErr == QLatin1String("storage_expansion_busy")) {
            if (gaveWay)
                *gaveWay = true;
            return handled;
        }

        VyrnBackendJobClaim claim;
        if (!jobs.claimJob(QStringLiteral("tenant"), archiveJobType(), tenantId, jobKey, owner, 7200, &claim, err))
            return stop();
        if (!claim.claimed)
            continue;  // a lost race does not count; the row stays excluded for this call
        lost.removeLast();

        if (!expansionErr.isEmpty()) {
            // No room on the archive volume, or the volume in recovery after a space failure (the metadata code):
            // the job waits for storage without spending its attempt. A volume that is gone fails it; both are due
            // again after the retry delay.
            if (expansionErr == QLatin1String("storage_volume_unavailable"))
                jobs.failJobRetryable(claim, expansionErr, now + retryDelay);
            else
                jobs.waitJob(claim, storageWaitJobPhase(),
                             expansionErr == QLatin1String("storage_metadata_unavailable")
                                 ? expansionErr
                                 : QStringLiteral("archive_storage_space_insufficient"),
                             now + retryDelay);
            ++handled;
            continue;
        }

        ArchivePayload payload;
        {
            VyrnStatement q(db, QStringLiteral("SELECT payload_json FROM backend_job WHERE job_id=?"));
            QString reason;
            if (!q.isPrepared() || (q->addBindValue(claim.jobId), !q->exec()))
                reason = QStringLiteral("archive_job_payload_failed:%1").arg(sqliteErrorText(q->lastError()));
            else if (!q->next())
                reason = QStringLiteral("archive_job_payload_missing");
            else {
                bool valid = false;
                payload = parsePayload(q->value(0).toString(), &valid);
                if (!valid)
                    reason = QStringLiteral("archive_job_payload_invalid");
            }
            if (!reason.isEmpty()) {
                jobs.failJobRetryable(claim, reason, now + retryDelay);
                ++handled;
                continue;
            }
        }

        jobs.reportJobProgress(claim, 0, 1);
        QString runErr;
        if (service.archiveSuccessfulTaskIfNeeded(payload.taskPk, payload.triggerReason, &runErr)) {
            jobs.reportJobProgress(claim, 1, 1);
            const QJsonObject result{{QStringLiteral("taskPk"), QString::number(payload.taskPk)},
                                     {QStringLiteral("triggerReason"), payload.triggerReason}};
            if (!jobs.completeJob(claim, QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)), err))
                return stop();
            ++handled;
            continue;
        }

        const QString code = runErr.section(QLatin1Char(':'), 0, 0);
        if (isRateLimitedError(code)) {
            // A rate-limited run waits instead of failing: the attempt the claim took is given back.
            QString waitErr;
            if (!jobs.waitJob(claim, QStringLiteral("waiting"), code, now + 1, &waitErr)) {
                setErr(err, waitErr.startsWith(QLatin1String("backend_job_wait_state_conflict"))
                                ? QStringLiteral("archive_rate_limit_wait_state_conflict")
                                : QStringLiteral("archive_rate_limit_wait_failed:%1")
                                      .arg(waitErr.section(QLatin1Char(':'), 1)));
                return stop();
            }
            ++handled;
            continue;
        }
        if (code == QLatin1String("archive_storage_space_insufficient")) {
            // No room on the archive volume: the records say queued with the reason, the job waits for storage
            // without spending its attempt, and the next run after space returns archives the files.
            qInfo("archive job %s waits for storage space", qUtf8Printable(claim.jobId));
            jobs.waitJob(claim, storageWaitJobPhase(), code, now + retryDelay);
            ++handled;
            continue;
        }
        jobs.failJobRetryable(claim, runErr.isEmpty() ? QStringLiteral("archive_task_failed") : runErr,
                              now + retryDelay);
        ++handled;
    }
    return handled;
}
