// The two finalize passes of the worker tick and the one-file entry point. Each pass reads all its rows and ends
// its query before the first finalize, so no read is open on the connection while finalize writes through it.
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"
#include "security/vyrn_antivirus.h"
#include "task/vyrn_lifecycle_sql.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUuid>

#include <algorithm>
#include <vector>

void removeEncryptionLeftovers(const QString& cipherPath)
{
    const QFileInfo cipher(cipherPath);
    QDir dir(cipher.absolutePath());
    const QStringList names =
        dir.entryList({cipher.fileName() + QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (QFile::remove(dir.filePath(name)))
            qInfo("removed the encryption leftover %s of an ended finalize run", qUtf8Printable(dir.filePath(name)));
    }
}

namespace {

using FinalizeCandidate = VyrnFinalizeCandidate;

// Files whose chunks are all in and whose manifest (if any) is committed.
const char kReadyFile[] =
    "tf.status='R' AND tf.chunk_fin_cnt=tf.chunk_cnt AND "
    "(tf.hash_scheme='whole-sha256-v0' OR tf.manifest_state IN ('committed','verified')) AND tf.finished_at IS NULL";

// Not a file whose scan waits for clamd until its next attempt is due ("?" now).
const char kScannerWaitDue[] =
    "AND NOT EXISTS (SELECT 1 FROM task_security_processing w WHERE w.task_pk=t.id AND w.file_pk=tf.id "
    "AND w.step_key='virus' AND w.status='waiting' AND w.reason_code='waiting_for_virus_scanner' "
    "AND CAST({json_field(w.details_json, 'nextAttemptAt')} AS INTEGER)>?) ";

// Claimed files whose claim the stale pass or the start-up release takes over: "%1" the ready condition, "%2"
// the one that picks the claims. The last column is the lease's holder, for the log.
const char kClaimedFiles[] =
    "SELECT t.id, tf.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.file_id, tf.size, tf.chunk_size, "
    "tf.chunk_cnt, COALESCE(tf.finalize_instance_id, '') FROM task_file tf JOIN task t ON t.id=tf.task_pk "
    "WHERE %1 AND tf.finalize_started_at IS NOT NULL "
    "AND %2 AND t.status!='C' AND t.cancelled_at IS NULL ";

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

// The run found its lease taken over by another server's: the file is that run's now.
bool lostToAnotherRun(const QString& fileErr)
{
    return errorCodeOf(fileErr) == QLatin1String("finalize_lease_lost");
}

// A file its run left unclaimed (refused before the claim: no content object, storage refused; or let go because a
// scan of the same bytes is live elsewhere) keeps its place for a later pass and must not stop the files behind
// it, the stale pass or the later steps. False when the run failed with the file still claimed.
bool deferredWhileUnclaimed(const QSqlDatabase& db, const FinalizeCandidate& c, const QString& fileErr)
{
    if (!stillUnclaimed(db, c.filePk))
        return false;
    // A storage refusal is the file's storage wait, which the log tells once as it begins and once as it ends.
    if (!isStorageErrorCode(fileErr))
        qWarning("finalize deferred %s task=%s file=%s %s", qPrintable(errorCodeOf(fileErr)), qPrintable(c.taskId),
                 qPrintable(c.fileId), qPrintable(fileErr.mid(errorCodeOf(fileErr).size() + 1)));
    return true;
}

}  // namespace

bool VyrnTaskService::pendingFinalizeCandidates(int limit, std::vector<VyrnFinalizeCandidate>* out, QString* err)
{
    out->clear();
    VyrnStatement q(db, QStringLiteral(
        "SELECT t.id, tf.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.file_id "
        "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE %1 AND tf.finalize_started_at IS NULL "
        "AND t.status NOT IN ('C','E') AND t.cancelled_at IS NULL "
        "AND (t.next_retry_at IS NULL OR t.next_retry_at<=?) %2"
        "ORDER BY tf.updated_at, tf.id LIMIT ?")
                            .arg(QLatin1String(kReadyFile), QLatin1String(kScannerWaitDue)));
    q->addBindValue(QDateTime::currentSecsSinceEpoch());
    q->addBindValue(QDateTime::currentSecsSinceEpoch());
    q->addBindValue(std::max(1, limit));
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("pending_finalize_query_failed:") + sqliteErrorText(q->lastError()));
        return false;
    }
    while (q->next()) {
        out->emplace_back();
        readCandidate(q.query(), &out->back(), false);
    }
    return true;
}

bool VyrnTaskService::finalizeCandidate(const VyrnFinalizeCandidate& c, bool* deferred, QString* err)
{
    if (deferred)
        *deferred = false;
    // Selected a moment ago, perhaps by another process too: a file another run has claimed or finished since is
    // left alone before this run writes anything about it.
    {
        VyrnStatement q(db, QStringLiteral("SELECT 1 FROM task_file tf WHERE tf.id=? AND %1 "
                                           "AND tf.finalize_started_at IS NULL")
                                .arg(QLatin1String(kReadyFile)));
        q->addBindValue(c.filePk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("pending_finalize_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (!q->next())
            return true;
    }
    QString fileErr;
    if (finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, &fileErr))
        return true;
    // A live scan of the same bytes is another run's, which may hold the claim this run never had: the file is that
    // run's, or a later pass's.
    if (deferred)
        *deferred = deferredWhileUnclaimed(db, c, fileErr) ||
                    errorCodeOf(fileErr) == QLatin1String("antivirus_scan_active_attempt") || lostToAnotherRun(fileErr);
    setErr(err, fileErr);
    return false;
}

bool VyrnTaskService::processPendingFinalizations(QString* err)
{
    std::vector<FinalizeCandidate> rows;
    if (!pendingFinalizeCandidates(10, &rows, err))
        return false;
    for (const FinalizeCandidate& c : rows) {
        QString fileErr;
        if (finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, &fileErr) ||
            deferredWhileUnclaimed(db, c, fileErr) || lostToAnotherRun(fileErr))
            continue;
        setErr(err, fileErr);
        return false;
    }
    // A claim whose run has returned without giving it back (its release refused by a full database) is no run's:
    // its lease ended with the run, and it is taken over now rather than at the next stale pass.
    return takeUpClaimedFiles(true, err);
}

bool VyrnTaskService::releaseFinalizeClaim(qint64 filePk, const QString& token, QString* err)
{
    VyrnStatement clear(db, QString::fromLatin1(lifecycle_sql::kReleaseFinalizeClaim));
    clear->addBindValue(filePk);
    clear->addBindValue(token.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(token));
    if (!clear.isPrepared() || !clear->exec()) {
        setErr(err, QStringLiteral("stale_finalize_clear_failed:") + sqliteErrorText(clear->lastError()));
        return false;
    }
    return true;
}

bool VyrnTaskService::takeOverFinalizeClaim(qint64 taskPk, qint64 filePk, const QString& srcNode, qint64 tenantId,
                                            const QString& taskId, const QString& fileId, qint64 size,
                                            qint64 chunkSize, int chunkCnt, bool* released, QString* err)
{
    *released = false;
    // The claim is this instance's before anything of the ended run is touched: a second server that found the same
    // claim free a moment ago finds it held now, and never removes the files of the run this one starts.
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        const QString& self = vyrnThisProcess().instanceId;
        VyrnStatement take(db, QString::fromLatin1(lifecycle_sql::kTakeOverFinalizeLease));
        for (const QVariant& v : {QVariant(self), QVariant(token), QVariant(config.cluster.instanceTimeoutSec),
                                  QVariant(filePk), QVariant(self), QVariant(config.cluster.instanceTimeoutSec)})
            take->addBindValue(v);
        if (!take.isPrepared() || !take->exec()) {
            setErr(err, QStringLiteral("stale_finalize_takeover_failed:") + sqliteErrorText(take->lastError()));
            return false;
        }
        if (take->numRowsAffected() != 1)
            return true;
    }
    const QString tenant = tenantKey(tenantId);
    bool chunksWhole = true;
    for (int i = 0; i < chunkCnt && chunksWhole; ++i) {
        const qint64 expected = i + 1 == chunkCnt ? size - chunkSize * (chunkCnt - 1) : chunkSize;
        const QFileInfo chunk(taskChunkPath(config, srcNode, tenant, taskId, fileId, i));
        chunksWhole = chunk.exists() && chunk.size() == expected;
    }
    if (!chunksWhole)
        return markFileAndTaskError(taskPk, filePk, QStringLiteral("stale_finalize_bad_chunks"), err);
    const QString cipherPath = taskCipherPath(config, srcNode, tenant, taskId, fileId);
    // An encrypted output with its sidecar is kept for finalize to adopt; anything else of the interrupted run
    // is removed so that the run starts clean.
    if (!(QFile::exists(cipherPath) && QFile::exists(cipherPath + QStringLiteral(".meta.json")))) {
        QFile::remove(taskFinalPath(config, srcNode, tenant, taskId, fileId));
        QFile::remove(cipherPath);
    }
    QFile::remove(taskPlainFinalPath(config, srcNode, tenant, taskId, fileId));
    if (!releaseFinalizeClaim(filePk, token, err))
        return false;
    *released = true;
    return true;
}

bool VyrnTaskService::processStaleFinalizations(QString* err)
{
    return takeUpClaimedFiles(false, err);
}

bool VyrnTaskService::takeUpClaimedFiles(bool leasesOnly, QString* err)
{
    std::vector<std::pair<FinalizeCandidate, QString>> rows;  // with the lease's holder
    {
        static const char kFreeLease[] = "tf.finalize_token IS NOT NULL AND " VYRN_LC_FINALIZE_LEASE_FREE("tf");
        VyrnStatement q(db, QString::fromLatin1(kClaimedFiles)
                                .arg(QLatin1String(kReadyFile),
                                     leasesOnly ? QString::fromLatin1(kFreeLease)
                                                : QStringLiteral("((%1) OR (tf.finalize_token IS NULL AND "
                                                                 "tf.finalize_started_at<=?))")
                                                      .arg(QLatin1String(kFreeLease))) +
                                QStringLiteral("ORDER BY tf.finalize_started_at LIMIT 10"));
        q->addBindValue(vyrnThisProcess().instanceId);
        q->addBindValue(config.cluster.instanceTimeoutSec);
        if (!leasesOnly)
            q->addBindValue(QDateTime::currentSecsSinceEpoch() - config.xfer.finalizeStaleSec);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("stale_finalize_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next()) {
            FinalizeCandidate c;
            readCandidate(q.query(), &c, true);
            rows.emplace_back(c, q->value(10).toString());
        }
    }
    for (const auto& [c, holder] : rows) {
        // A claim whose run still scans is not stale however old it is: taking it over would remove the bytes that
        // run reads.
        bool scanHeld = false;
        if (!VyrnAntivirusService(config, db).taskFileScanHeld(c.taskPk, c.filePk, &scanHeld, err))
            return false;
        if (scanHeld) {
            qWarning("stale finalize waits for a live scan task=%s file=%s", qPrintable(c.taskId),
                     qPrintable(c.fileId));
            continue;
        }
        bool released = false;
        if (!takeOverFinalizeClaim(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.taskId, c.fileId, c.size,
                                   c.chunkSize, c.chunkCnt, &released, err))
            return false;
        if (!released)
            continue;
        if (!holder.isEmpty())
            qWarning("finalize lease of instance %s taken over task=%s file=%s", qPrintable(holder),
                     qPrintable(c.taskId), qPrintable(c.fileId));
        logRepeatedStaleRetry(c.taskPk, c.filePk, c.taskId, c.fileId);
        QString fileErr;
        if (finalizeFile(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, &fileErr) ||
            deferredWhileUnclaimed(db, c, fileErr) || lostToAnotherRun(fileErr))
            continue;
        setErr(err, fileErr);
        return false;
    }
    return true;
}

bool VyrnTaskService::releaseInterruptedFinalizeClaims(const QList<qint64>& filePks, QList<qint64>* released,
                                                       QString* err)
{
    if (released)
        released->clear();
    for (const qint64 filePk : filePks) {
        FinalizeCandidate c;
        {
            VyrnStatement q(db, QString::fromLatin1(kClaimedFiles)
                                    .arg(QLatin1String(kReadyFile), QLatin1String("tf.id=?")));
            q->addBindValue(filePk);
            if (!q.isPrepared() || !q->exec()) {
                setErr(err, QStringLiteral("stale_finalize_query_failed:") + sqliteErrorText(q->lastError()));
                return false;
            }
            if (!q->next())
                continue;
            readCandidate(q.query(), &c, true);
        }
        bool taken = false;
        if (!takeOverFinalizeClaim(c.taskPk, c.filePk, c.srcNode, c.tenantId, c.taskId, c.fileId, c.size,
                                   c.chunkSize, c.chunkCnt, &taken, err))
            return false;
        if (!taken)
            continue;
        removeEncryptionLeftovers(taskCipherPath(config, c.srcNode, tenantKey(c.tenantId), c.taskId, c.fileId));
        if (released)
            released->append(filePk);
    }
    return true;
}

bool VyrnTaskService::claimedFilesOfEndedProcesses(QList<qint64>* filePks, QString* err)
{
    filePks->clear();
    if (config.nodeId.isEmpty())
        return true;
    VyrnStatement q(db, QStringLiteral("SELECT id, finalize_process_id, finalize_started_at, "
                                       "COALESCE(finalize_instance_id, '') FROM task_file "
                                       "WHERE finalize_started_at IS NOT NULL AND finished_at IS NULL "
                                       "AND finalize_node_id=? AND finalize_process_id IS NOT NULL ORDER BY id"));
    q->addBindValue(config.nodeId);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("finalize_claim_owner_lookup_failed:") + sqliteErrorText(q->lastError()));
        return false;
    }
    while (q->next()) {
        const QString instance = q->value(3).toString();
        const qint64 claimedAt = q->value(2).toLongLong();
        if (instance.isEmpty() ? claimOwnerProcessEnded(q->value(1).toLongLong(), claimedAt)
                               : claimInstanceEnded(instance, claimedAt))
            filePks->append(q->value(0).toLongLong());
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
