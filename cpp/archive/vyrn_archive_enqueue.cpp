// The archive enqueue: a finished (or object-storage) task becomes "queued" archive records and one archive job.
// Everything runs on the caller's connection inside one savepoint, nested in the caller's transaction when there
// is one, and every service it uses is built on that same connection: a connection of their own would wait on the
// caller's write lock.
#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"
#include "modules/vyrn_module_capability.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// One eligible task row. The caller sets pk before the load; the other fields come from
// loadEnqueueTask and hold their defaults until it reports the task found. A missing receiver node
// is held as empty text.
struct EnqueueTask {
    qint64 pk = 0;
    QString localNode;
    QString srcNode;
    QString dstNode;
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString displayNo;
    QString srcUser;
    QString dstUser;
    QString approvalStatus;
    bool acknowledged = false;
};

// Together with the tenant scope and the idempotency key this names the job row. The resets, the
// enqueue and the retry check must agree on all three, or a reset would miss the job that the
// enqueue deals with.
const QString kJobType = QStringLiteral("archive_task");

// Puts a finished job of the task back to the start: queued, no attempts, no claim, due now.
const char* const kJobResetSql =
    "UPDATE backend_job SET status='queued', progress_current=0, progress_total=0, attempt_count=0, "
    "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, next_run_at=?, "
    "last_error=NULL, finished_at=NULL, updated_at=? WHERE scope_type='tenant' AND scope_key=? AND job_type=? "
    "AND idempotency_key=? AND status IN ('succeeded','dead')";

// A job that already succeeded would leave records queued by this call waiting for ever: the same reset, for a
// succeeded job only, and only while one of the task's records is queued.
const char* const kSucceededJobResetSql =
    "UPDATE backend_job SET status='queued', progress_current=0, progress_total=0, attempt_count=0, "
    "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, next_run_at=?, "
    "last_error=NULL, finished_at=NULL, updated_at=? WHERE scope_type='tenant' AND scope_key=? AND job_type=? "
    "AND idempotency_key=? AND status='succeeded' AND EXISTS(SELECT 1 FROM file_archive_record WHERE "
    "tenant_id=? AND task_id=? AND status='queued')";

// The task, when it is eligible on this node (*found false otherwise).
bool loadEnqueueTask(const VyrnConfig& config, const QSqlDatabase& db, bool retry, EnqueueTask& task, bool* found,
                     QString* err)
{
    // There are two ways in. A task of any destination type is taken with status F when it is not
    // cancelled. An approved object_storage task is also taken with status W when not cancelled,
    // and on a retry with E or C, where cancelled_at is not looked at. A null or empty dst_type
    // counts as user, so such a task in W is not found, even on a retry. Approval is tested here
    // for the second way only; archivable tests it for both.
    VyrnStatement q(
        db, QStringLiteral(
                "SELECT local_node, src_node, COALESCE(dst_node,''), corp_id, tenant_id, task_id, "
                "COALESCE(display_no,''), COALESCE(src_user,''), COALESCE(dst_user,''), "
                "COALESCE(approval_status,'approved'), xfer_ack_at IS NOT NULL FROM task WHERE id=? AND "
                "local_node=? AND ((status='F' AND cancelled_at IS NULL) OR "
                "(COALESCE(NULLIF(dst_type,''),'user')='object_storage' AND "
                "COALESCE(approval_status,'approved')='approved' AND ((status='W' AND cancelled_at IS NULL) OR "
                "(?=1 AND status IN ('E','C'))))) LIMIT 1"));
    if (!q.isPrepared() ||
        (q->addBindValue(task.pk), q->addBindValue(config.nodeId), q->addBindValue(retry ? 1 : 0), !q->exec()))
        return fail(err, QStringLiteral("archive_task_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    *found = q->next();
    // A task that is not eligible is no error: the call succeeds with *found false, and the caller
    // must look at that before using any field but pk.
    if (!*found)
        return true;
    task.localNode = q->value(0).toString();
    task.srcNode = q->value(1).toString();
    task.dstNode = q->value(2).toString();
    task.corpId = q->value(3).toString();
    task.tenantId = q->value(4).toLongLong();
    task.taskId = q->value(5).toString();
    task.displayNo = q->value(6).toString();
    task.srcUser = q->value(7).toString();
    task.dstUser = q->value(8).toString();
    task.approvalStatus = q->value(9).toString();
    task.acknowledged = q->value(10).toLongLong() != 0;
    return true;
}

// An approved task, and on the sender's node one whose receiver acknowledged it.
bool archivable(const EnqueueTask& task)
{
    // Take a task from node A to node B. On A it waits until the acknowledgement is recorded; on
    // B, where localNode differs from srcNode, it goes ahead without one. A task with no receiver
    // node, or with A at both ends, has nothing to wait for.
    const bool awaitingAcknowledgement = task.localNode == task.srcNode && !task.dstNode.isEmpty() &&
                                         task.dstNode != task.localNode && !task.acknowledged;
    return task.approvalStatus == QLatin1String("approved") && !awaitingAcknowledgement;
}

// The finalized files in id order.
bool loadFinalizedFiles(const QSqlDatabase& db, qint64 taskPk, ArchiveTaskFileList* files, QString* err)
{
    VyrnStatement q(db, QStringLiteral("SELECT id, COALESCE(content_object_id,0), file_id, name, size FROM "
                                       "task_file WHERE task_pk=? AND status='F' ORDER BY id"));
    if (!q.isPrepared() || (q->addBindValue(taskPk), !q->exec()))
        return fail(err, QStringLiteral("archive_file_query_failed:%1").arg(sqliteErrorText(q->lastError())));
    while (q->next()) {
        ArchiveTaskFile file;
        file.id = q->value(0).toLongLong();
        file.contentObjectId = q->value(1).toLongLong();
        file.fileId = q->value(2).toString();
        file.name = q->value(3).toString();
        file.size = q->value(4).toLongLong();
        files->append(file);
    }
    return true;
}

// A file whose plan is blocked by the archive module: a frozen plan marks its archive step skipped, an open one
// records the module's event. *skip gets the record's code and message.
bool skipForModule(const VyrnConfig& config, const QSqlDatabase& db, const EnqueueTask& task,
                   const ArchiveTaskFile& file, const QJsonObject& plan, const QString& triggerReason,
                   ArchiveRecordSkip* skip, QString* err)
{
    QString reason = plan.value(QStringLiteral("moduleReason")).toString();
    if (reason.isEmpty())
        reason = QStringLiteral("archive_module_disabled");
    // The branches differ on failure: a frozen plan whose step cannot be marked fails the enqueue,
    // while nothing is read back from the event recorded for an open plan, and the file is skipped
    // regardless.
    if (plan.value(QStringLiteral("frozen")).toBool()) {
        const QJsonObject details{{QStringLiteral("source"), QStringLiteral("archive_enqueue_gate")},
                                  {QStringLiteral("reasonCode"), reason}};
        if (!VyrnSecurityPipelineService(config, db)
                 .markStepDone(task.pk, file.id, QStringLiteral("archive"), QStringLiteral("archive_skipped"),
                               details))
            return fail(err, QStringLiteral("archive_security_fact_update_failed"));
    } else {
        // The file id goes in as text, which keeps a 64-bit value exact for JSON readers that hold
        // numbers as doubles.
        const QJsonObject details{{QStringLiteral("taskId"), task.taskId},
                                  {QStringLiteral("filePk"), QString::number(file.id)},
                                  {QStringLiteral("triggerReason"), triggerReason},
                                  {QStringLiteral("reason"), reason}};
        VyrnModuleCapabilityService(config, db)
            .recordModuleEvent(task.tenantId, task.corpId, QStringLiteral("archive"),
                               QStringLiteral("archive.task.skipped"), QStringLiteral("success"), reason, details);
    }
    *skip = {file.id, reason, QStringLiteral("Archive module is not enabled for this enterprise")};
    return true;
}

// What the plan says of each file: kept for the archive, or skipped with the reason its record shows.
bool sortByPlan(const VyrnConfig& config, const QSqlDatabase& db, const EnqueueTask& task,
                const ArchiveTaskFileList& files, const QList<QJsonObject>& plans, const QString& triggerReason,
                ArchiveTaskFileList* kept, QList<ArchiveRecordSkip>* skipped, QString* err)
{
    // Plans are matched to files by position alone, so the caller must pass one plan per file in
    // the same order. Unless a step fails, each file ends in exactly one of the two lists.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const ArchiveTaskFile& file = files.at(i);
        const QJsonObject& plan = plans.at(i);
        const bool frozen = plan.value(QStringLiteral("frozen")).toBool();
        // moduleBlocked is read only for an applicable plan. A file whose plan is not applicable
        // is therefore recorded with the frozen or policy code, even when the plan also says the
        // module is blocked.
        if (plan.value(QStringLiteral("state")).toString() == QLatin1String("applicable")) {
            if (!plan.value(QStringLiteral("moduleBlocked")).toBool()) {
                kept->append(file);
                continue;
            }
            ArchiveRecordSkip skip;
            if (!skipForModule(config, db, task, file, plan, triggerReason, &skip, err))
                return false;
            skipped->append(skip);
        } else if (frozen) {
            skipped->append({file.id, QStringLiteral("archive_frozen_not_applicable"),
                             QStringLiteral("Frozen processing plan does not require this file to be archived")});
        } else {
            skipped->append({file.id, QStringLiteral("archive_policy_disabled"),
                             QStringLiteral("Archive policy does not require this file to be archived")});
        }
    }
    return true;
}

bool upsertQueuedRecord(const VyrnConfig& config, const QSqlDatabase& db, const EnqueueTask& task,
                        const ArchiveTaskFile& file, const QString& sourcePath, const QString& triggerReason,
                        qint64 now, QString* err)
{
    const QString tenant = tenantKey(task.tenantId);
    // A tenant, task and file share one record, so a repeated enqueue updates the first row and
    // keeps its archive_id and created_at. In the CASE expressions status is the value before the
    // update, whatever the order of the assignments: a success record keeps its status, error
    // fields and archive times, while one in another state becomes queued with these cleared. The
    // last WHERE leaves a deleted record wholly unchanged, and the statement still succeeds.
    VyrnStatement q(
        db, QStringLiteral(
                "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                "display_no, file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, "
                "archive_rel_path, source_final_path, status, error_code, error_message, trigger_reason, "
                "created_at, updated_at, archived_at) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'queued',NULL,NULL,?,?,?,NULL) "
                "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET corp_id=excluded.corp_id, "
                "task_pk=excluded.task_pk, file_pk=excluded.file_pk, display_no=excluded.display_no, "
                "file_name=excluded.file_name, file_size=excluded.file_size, src_node=excluded.src_node, "
                "dst_node=excluded.dst_node, src_user=excluded.src_user, dst_user=excluded.dst_user, "
                "archive_root=excluded.archive_root, archive_rel_path=excluded.archive_rel_path, "
                "source_final_path=excluded.source_final_path, trigger_reason=excluded.trigger_reason, "
                "updated_at=excluded.updated_at, "
                "error_code=CASE WHEN status='success' THEN error_code ELSE NULL END, "
                "error_message=CASE WHEN status='success' THEN error_message ELSE NULL END, "
                "archive_started_at=CASE WHEN status='success' THEN archive_started_at ELSE NULL END, "
                "archived_at=CASE WHEN status='success' THEN archived_at ELSE NULL END, "
                "status=CASE WHEN status='success' THEN status ELSE 'queued' END "
                "WHERE file_archive_record.status<>'deleted'"));
    bool ok = q.isPrepared();
    if (ok) {
        // The 20 values follow the placeholders in column order; the queued status and the nulls
        // are written in the SQL itself. For task id T1 and file id F2 the archive_id is T1-F2.
        q->addBindValue(QStringLiteral("%1-%2").arg(task.taskId, file.fileId));
        q->addBindValue(task.corpId);
        q->addBindValue(task.tenantId);
        q->addBindValue(task.pk);
        q->addBindValue(file.id);
        q->addBindValue(task.taskId);
        q->addBindValue(task.displayNo);
        q->addBindValue(file.fileId);
        q->addBindValue(file.name);
        q->addBindValue(file.size);
        q->addBindValue(task.srcNode);
        // An empty receiver node is stored as a typed null, the reverse of the COALESCE that made
        // it empty on loading.
        q->addBindValue(task.dstNode.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(task.dstNode));
        q->addBindValue(task.srcUser);
        q->addBindValue(task.dstUser);
        q->addBindValue(config.archive.rootDir);
        q->addBindValue(archiveRelativePath(task.srcNode, tenant, task.taskId, file.fileId));
        q->addBindValue(sourcePath);
        q->addBindValue(triggerReason);
        q->addBindValue(now);
        q->addBindValue(now);
        ok = q->exec();
    }
    if (!ok)
        return fail(err,
                    QStringLiteral("archive_pending_record_upsert_failed:%1").arg(sqliteErrorText(q->lastError())));
    return true;
}

// The queued records; every file passed through here counts, also a record the upsert left alone.
bool queueRecords(const VyrnConfig& config, const QSqlDatabase& db, const EnqueueTask& task,
                  const ArchiveTaskFileList& kept, const QString& triggerReason, qint64 now, QString* err)
{
    VyrnContentLedgerService ledger(config, db);
    const QString tenant = tenantKey(task.tenantId);
    for (const ArchiveTaskFile& file : kept) {
        ContentArtifactResolution finalArtifact;
        if (!ledger.resolveArtifact(file.id, {QStringLiteral("final")}, &finalArtifact, err))
            return false;
        // Finding no final artifact in the ledger is a normal case and falls back to the path
        // built from node, tenant, task and file; a failed lookup has already stopped the call.
        const QString sourcePath = finalArtifact.found
                                       ? finalArtifact.absolutePath
                                       : taskFinalPath(config, task.srcNode, tenant, task.taskId, file.fileId);
        if (!upsertQueuedRecord(config, db, task, file, sourcePath, triggerReason, now, err))
            return false;
    }
    return true;
}

// A retry restarts a finished job; otherwise only a succeeded job that records are queued for again.
bool resetFinishedJob(const QSqlDatabase& db, const EnqueueTask& task, const QString& idempotencyKey, bool retry,
                      qint64 now, QString* err)
{
    // Must run after queueRecords, because the form for an ordinary enqueue looks for a queued
    // record of the task. If all the records were already success, the upserts kept them so, the
    // EXISTS finds none and the succeeded job stays as it is. Matching no row is not a failure:
    // the job may not exist yet or may be in another state.
    VyrnStatement q(db, QString::fromLatin1(retry ? kJobResetSql : kSucceededJobResetSql));
    bool ok = q.isPrepared();
    if (ok) {
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(QString::number(task.tenantId));
        q->addBindValue(kJobType);
        q->addBindValue(idempotencyKey);
        if (!retry) {
            q->addBindValue(task.tenantId);
            q->addBindValue(task.taskId);
        }
        ok = q->exec();
    }
    if (!ok)
        return fail(err, QStringLiteral("archive_job_reset_failed:%1").arg(sqliteErrorText(q->lastError())));
    return true;
}

// One job for the whole task.
bool enqueueTaskJob(const QSqlDatabase& db, const EnqueueTask& task, const QString& idempotencyKey,
                    const QString& triggerReason, qsizetype fileCount, qint64 now, QString* err)
{
    // The count the caller passes covers the kept files: with five finalized files of which two
    // are skipped, it is 3.
    const QJsonObject payload{{QStringLiteral("taskPk"), QString::number(task.pk)},
                              {QStringLiteral("triggerReason"), triggerReason},
                              {QStringLiteral("taskId"), task.taskId},
                              {QStringLiteral("fileCount"), int(fileCount)}};
    return VyrnJobService(db).enqueueJobSimple(QStringLiteral("tenant"), kJobType, task.tenantId, task.corpId,
                                               idempotencyKey, now, 5,
                                               QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)),
                                               QStringLiteral("task"), task.taskId, err);
}

// A retry must leave a job that can run.
bool verifyRetryable(const QSqlDatabase& db, const EnqueueTask& task, const QString& idempotencyKey, QString* err)
{
    // Reads on the same connection, so it sees the reset and the enqueue before they are
    // committed. The reset leaves a failed job's attempt count alone: a failed job with 3 of 5
    // attempts used passes here, one with 5 of 5 is refused, and that refusal undoes the records
    // queued by this call.
    VyrnStatement q(db, QStringLiteral("SELECT 1 FROM backend_job WHERE scope_type='tenant' AND scope_key=? AND "
                                       "job_type=? AND idempotency_key=? AND status IN ('queued','failed') AND "
                                       "attempt_count < max_attempts LIMIT 1"));
    if (!q.isPrepared() || (q->addBindValue(QString::number(task.tenantId)), q->addBindValue(kJobType),
                            q->addBindValue(idempotencyKey), !q->exec()))
        return fail(err, QStringLiteral("archive_job_retry_verify_failed:%1").arg(sqliteErrorText(q->lastError())));
    if (!q->next())
        return fail(err, QStringLiteral("archive_job_not_retryable"));
    return true;
}

}  // namespace

// Checks the task, splits its files by plan into kept and skipped, then writes the records and the
// job inside one savepoint. A second call for the same task works on the same rows, since records
// are matched by file and the job by its key.
bool VyrnArchiveService::enqueueArchiveTask(qint64 taskPk, const QString& triggerReason, QString* err, bool retry)
{
    EnqueueTask task;
    task.pk = taskPk;
    bool found = false;
    if (!loadEnqueueTask(config, db, retry, task, &found, err))
        return false;
    // An ordinary call treats a task that is not eligible as nothing to do and succeeds, whereas a
    // retry reports it as an error. Nothing has been written yet, so returning here leaves nothing
    // to undo.
    if (!found || !archivable(task))
        return retry ? fail(err, QStringLiteral("archive_retry_task_not_eligible")) : true;

    // From here every failure leaves the savepoint open and the guard undoes the whole call.
    ArchiveSavepoint savepoint(db, QStringLiteral("archive_task_enqueue"));
    if (!savepoint.begin(err))
        return false;
    ArchiveTaskFileList files;
    if (!loadFinalizedFiles(db, taskPk, &files, err))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // Every plan first: one failing plan fails the call before anything is marked. The module state is taken
    // once for the whole call.
    ModuleState module;
    QList<QJsonObject> plans;
    plans.reserve(files.size());
    for (const ArchiveTaskFile& file : files) {
        QJsonObject plan = planView(taskPk, file.id, task.tenantId, &module);
        if (plan.value(QStringLiteral("state")).toString() == QLatin1String("query_error"))
            return fail(err, plan.value(QStringLiteral("errorCode")).toString());
        plans.append(std::move(plan));
    }
    ArchiveTaskFileList kept;
    QList<ArchiveRecordSkip> skipped;
    // sortByPlan may already write step marks or events for skipped files, so it has to stay
    // inside the savepoint.
    if (!sortByPlan(config, db, task, files, plans, triggerReason, &kept, &skipped, err) ||
        !markArchiveRecordsSkipped(db, task.tenantId, taskPk, skipped, triggerReason, err))
        return false;

    // Nothing to archive: the task's archive space is not needed any more.
    if (kept.isEmpty()) {
        // This path also covers a task without finalized files. The release is asked for without
        // an error text, and its outcome does not change the result. No job is enqueued or reset
        // here, so a retry can succeed without the check in verifyRetryable.
        releaseTaskArchiveReservation(db, taskPk, QStringLiteral("archive"), QStringLiteral("archive_not_applicable"),
                                      nullptr);
        return savepoint.release(err);
    }
    // Built from the row id, so each call for task 42 reaches the same job key, archive-task:42.
    const QString idempotencyKey = QStringLiteral("archive-task:%1").arg(taskPk);
    // The order matters: records are queued first for the reset to find, the reset precedes the
    // enqueue, and the retry check comes last to judge the job as they leave it.
    if (!queueRecords(config, db, task, kept, triggerReason, now, err) ||
        !resetFinishedJob(db, task, idempotencyKey, retry, now, err) ||
        !enqueueTaskJob(db, task, idempotencyKey, triggerReason, kept.size(), now, err) ||
        (retry && !verifyRetryable(db, task, idempotencyKey, err)))
        return false;
    // Releasing is what keeps the work; if it fails, the call fails with it.
    return savepoint.release(err);
}
