// The two finalize passes of the worker tick and the one-file entry point. Each pass reads all its rows and ends
// its query before the first finalize, so no read is open on the connection while finalize writes through it.
#include "task/vyrn_task.h"

#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <vector>

namespace {

void setErr(QString* err, const QString& text)
{
    if (err)
        *err = text;
}

struct FinalizeCandidate {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
};

// Files whose chunks are all in and whose manifest (if any) is committed.
const char kReadyFile[] =
    "tf.status='R' AND tf.chunk_fin_cnt=tf.chunk_cnt AND "
    "(tf.hash_scheme='whole-sha256-v0' OR tf.manifest_state IN ('committed','verified')) AND tf.finished_at IS NULL";

void readCandidate(QSqlQuery& q, FinalizeCandidate* c, bool withLayout)
{
    c->taskPk = q.value(0).toLongLong();
    c->filePk = q.value(1).toLongLong();
    c->srcNode = q.value(2).toString();
    c->tenantId = q.value(3).toLongLong();
    c->corpId = q.value(4).toString();
    c->taskId = q.value(5).toString();
    c->fileId = q.value(6).toString();
    if (withLayout) {
        c->size = q.value(7).toLongLong();
        c->chunkSize = q.value(8).toLongLong();
        c->chunkCnt = q.value(9).toInt();
    }
}

// Whether a file that finalize left with an error text was never claimed: such a file is retried next tick
// without holding back the others.
bool stillUnclaimed(const QSqlDatabase& db, qint64 filePk)
{
    VyrnStatement q(db, QStringLiteral("SELECT finalize_started_at IS NULL FROM task_file WHERE id=?"));
    q->addBindValue(filePk);
    return q.isPrepared() && q->exec() && q->next() && q->value(0).toInt() != 0;
}

}  // namespace

bool VyrnTaskService::processPendingFinalizations(QString* err)
{
    std::vector<FinalizeCandidate> rows;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.id, tf.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.file_id "
            "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE %1 AND tf.finalize_started_at IS NULL "
            "AND t.status NOT IN ('C','E') AND t.cancelled_at IS NULL "
            "AND (t.next_retry_at IS NULL OR t.next_retry_at<=?) "
            "ORDER BY tf.updated_at, tf.id LIMIT 10").arg(QLatin1String(kReadyFile)));
        q->addBindValue(QDateTime::currentSecsSinceEpoch());
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("pending_finalize_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next()) {
            rows.emplace_back();
            readCandidate(q.query(), &rows.back(), false);
        }
    }
    for (const FinalizeCandidate& c : rows) {
        QString fileErr;
        if (finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, &fileErr))
            continue;
        if (stillUnclaimed(db, c.filePk)) {
            // Refused before the claim (no content object, storage refused): it keeps its place for the next
            // tick and must not stop the files behind it, the stale pass or the later steps.
            qWarning("finalize deferred %s task=%s file=%s", qPrintable(errorCodeOf(fileErr)), qPrintable(c.taskId),
                     qPrintable(c.fileId));
            continue;
        }
        setErr(err, fileErr);
        return false;
    }
    return true;
}

bool VyrnTaskService::processStaleFinalizations(QString* err)
{
    std::vector<FinalizeCandidate> rows;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.id, tf.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.file_id, tf.size, tf.chunk_size, "
            "tf.chunk_cnt FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE %1 "
            "AND tf.finalize_started_at IS NOT NULL AND tf.finalize_started_at<=? "
            "AND t.status!='C' AND t.cancelled_at IS NULL "
            "ORDER BY tf.finalize_started_at LIMIT 10").arg(QLatin1String(kReadyFile)));
        q->addBindValue(QDateTime::currentSecsSinceEpoch() - config.xfer.finalizeStaleSec);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("stale_finalize_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next()) {
            rows.emplace_back();
            readCandidate(q.query(), &rows.back(), true);
        }
    }
    for (const FinalizeCandidate& c : rows) {
        const QString tenant = tenantKey(c.tenantId);
        bool chunksWhole = true;
        for (int i = 0; i < c.chunkCnt && chunksWhole; ++i) {
            const qint64 expected = i + 1 == c.chunkCnt ? c.size - c.chunkSize * (c.chunkCnt - 1) : c.chunkSize;
            const QFileInfo chunk(taskChunkPath(config, c.srcNode, tenant, c.taskId, c.fileId, i));
            chunksWhole = chunk.exists() && chunk.size() == expected;
        }
        if (!chunksWhole) {
            if (!markFileAndTaskError(c.taskPk, c.filePk, QStringLiteral("stale_finalize_bad_chunks"), err))
                return false;
            continue;
        }
        const QString cipherPath = taskCipherPath(config, c.srcNode, tenant, c.taskId, c.fileId);
        // An encrypted output with its sidecar is kept for finalize to adopt; anything else of the interrupted run
        // is removed so that the run starts clean.
        if (!(QFile::exists(cipherPath) && QFile::exists(cipherPath + QStringLiteral(".meta.json")))) {
            QFile::remove(taskFinalPath(config, c.srcNode, tenant, c.taskId, c.fileId));
            QFile::remove(cipherPath);
        }
        QFile::remove(taskPlainFinalPath(config, c.srcNode, tenant, c.taskId, c.fileId));
        {
            VyrnStatement clear(db, QStringLiteral(
                "UPDATE task_file SET finalize_started_at=NULL, updated_at=? "
                "WHERE id=? AND status='R' AND finished_at IS NULL"));
            clear->addBindValue(QDateTime::currentSecsSinceEpoch());
            clear->addBindValue(c.filePk);
            if (!clear.isPrepared() || !clear->exec()) {
                setErr(err, QStringLiteral("stale_finalize_clear_failed:") + sqliteErrorText(clear->lastError()));
                return false;
            }
        }
        logRepeatedStaleRetry(c.taskPk, c.filePk, c.taskId, c.fileId);
        if (!finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, err))
            return false;
    }
    return true;
}

bool VyrnTaskService::finalizePendingFile(qint64 taskPk, qint64 filePk, QString* err)
{
    FinalizeCandidate c;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.id, tf.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.file_id "
            "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE t.id=? AND tf.id=? AND %1 "
            "AND t.status NOT IN ('C','E') AND t.cancelled_at IS NULL").arg(QLatin1String(kReadyFile)));
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("pending_finalize_file_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (!q->next())
            return true;
        readCandidate(q.query(), &c, false);
    }
    return finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, err);
}

void VyrnTaskService::logRepeatedStaleRetry(qint64 taskPk, qint64 filePk, const QString& taskId,
                                            const QString& fileId)
{
    // A file the stale pass takes up again after a failure that kept its claim (a refused scan of a library
    // upload, typically) is retried every stale period for ever; the count shows an operator how often.
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND file_pk=? "
                                       "AND event_type='file.finalize_failed'"));
    q->addBindValue(taskPk);
    q->addBindValue(filePk);
    if (q.isPrepared() && q->exec() && q->next() && q->value(0).toLongLong() > 0)
        qWarning("stale finalize retried after failures %s %s %lld", qPrintable(taskId), qPrintable(fileId),
                 q->value(0).toLongLong());
}
