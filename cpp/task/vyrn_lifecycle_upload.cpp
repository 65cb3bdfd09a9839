// Upload and finalize transitions: chunk receipt, manifest commit, finalize claim, encryption start, the finalized
// file, the task after its last file, and a failed finalize.
#include "task/vyrn_lifecycle.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "task/vyrn_lifecycle_internal.h"
#include "task/vyrn_lifecycle_sql.h"
#include "task/vyrn_lifecycle_status.h"

#include "db/vyrn_db_statement.h"

#include <QCoreApplication>
#include <QSqlQuery>

using namespace lifecycle_detail;
namespace sql = lifecycle_sql;

namespace {

// Both states count as committed, so a manifest that has moved on to verified still lets its file
// become ready.
bool manifestCommitted(const QString& manifestState)
{
    return manifestState == QLatin1String("committed") || manifestState == QLatin1String("verified");
}

// The task of a file that has just become ready, as its files decide: R while its files are being uploaded, left
// E when another file failed (the ready file is recorded all the same, and the retry picks the failed one up),
// and never a task that ended meanwhile.
bool markTaskReady(const QSqlDatabase& db, qint64 taskPk, const QString& failCode, const QString& conflictCode,
                   const QString& reason, QString* err)
{
    // Reads the tally after the caller has updated the file, so the decision includes that file's
    // new status.
    TaskFileStatus task;
    if (!settleFailedTask(db, taskPk, &task, err))
        return false;
    // The conflict code comes from the caller, so a chunk acknowledgement and a manifest commit
    // report the same situation under their own names.
    if (!task.exists || task.cancelled || task.taskStatus == QLatin1String("C")) {
        setErr(err, conflictCode);
        return false;
    }
    // Success without a write to the task. With ready=1 and failed=1 the settlement is Failed: the
    // task stays in E, and the caller goes on to release its savepoint with the ready file
    // recorded.
    if (task.settlement != TaskSettlement::InProgress)
        return true;
    if (!execOneRow(db, sql::kTaskReady, {taskPk}, failCode, conflictCode, err))
        return false;
    return insertLifecycleTaskEvent(db, taskPk, 0, QStringLiteral("task.upload_ready"), QString(), QStringLiteral("R"),
                                    reason, QStringLiteral("task has file ready for finalize"), err);
}

// One attempt at moving a file from W to R after its manifest was committed. It reads file and
// task together, checks that they qualify, then writes the file, the file event and the task in
// that order within one savepoint.
bool markManifestCommittedOnce(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, QString* err)
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("manifest_ready_tx_begin_failed"), err))
        return false;

    QString fileStatus, scheme, manifestState, taskStatus;
    qint64 finCount = 0, chunkCount = 0;
    bool taskCancelled = false;
    {
        // The block closes this query before the updates below run on the same connection. Its
        // values are copied into the locals first.
        QSqlQuery q(db);
        q.prepare(vyrnSql(db, QString::fromUtf8(sql::kManifestRead)));
        q.addBindValue(filePk);
        q.addBindValue(taskPk);
        if (!q.exec()) {
            setErr(err, QStringLiteral("manifest_ready_query_failed:") + queryErrorText(q));
            return false;
        }
        // The lookup takes both ids, so an unknown file gives not_found, which is kept apart from
        // a file that exists in the wrong state.
        if (!q.next()) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        fileStatus = q.value(0).toString();
        finCount = q.value(1).toLongLong();
        chunkCount = q.value(2).toLongLong();
        scheme = q.value(3).toString();
        manifestState = q.value(4).toString();
        taskStatus = q.value(5).toString();
        // The column counts as a cancel mark when it is not NULL, whatever value it holds.
        taskCancelled = !q.value(6).isNull();
    }

    // Makes a repeated commit harmless: a file already in R or F returns success without a second
    // event. This has to come before the check below, which accepts W alone and would turn the
    // repeat into a conflict.
    if (fileStatus == QLatin1String("R") || fileStatus == QLatin1String("F"))
        return releaseSavepoint(guard, QStringLiteral("manifest_ready_tx_commit_failed"), err);

    // All conditions must hold together. With finCount=7 and chunkCount=8 the file is one chunk
    // short, so the call ends in manifest_ready_state_conflict even if the manifest is committed.
    const bool qualifies = fileStatus == QLatin1String("W") && finCount == chunkCount &&
                           scheme == QLatin1String("chunk-merkle-v1") && manifestCommitted(manifestState) &&
                           taskStatus != QLatin1String("C") && !taskCancelled;
    if (!qualifies) {
        setErr(err, QStringLiteral("manifest_ready_state_conflict"));
        return false;
    }
    if (!execOneRow(db, sql::kManifestFileReady, {filePk}, QStringLiteral("manifest_ready_file_update_failed"),
                    QStringLiteral("manifest_ready_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPk, filePk, QStringLiteral("file.upload_complete"), QStringLiteral("W"),
                                  QStringLiteral("R"), QStringLiteral("manifest_committed"),
                                  QStringLiteral("file manifest committed"), err))
        return false;
    // Comes after the file update so that the tally taken inside counts this file by its new
    // status. If another file failed, the task ends in E and this call still succeeds.
    if (!markTaskReady(db, taskPk, QStringLiteral("manifest_ready_task_update_failed"),
                       QStringLiteral("manifest_ready_state_conflict"), QStringLiteral("manifest_committed"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("manifest_ready_tx_commit_failed"), err);
}

// One attempt at recording a finalized file with its stage and hash. It deals with the file and
// its event; where the task goes after its last file is decided separately by
// markTaskAfterAllFilesFinalized.
bool markFileFinalizedOnce(const QSqlDatabase& db, qint64 filePk, const QString& fileStage,
                           const QString& serverSha256, QString* err)
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("finalize_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kFileFinalized, {fileStage, serverSha256, filePk},
                    QStringLiteral("finalize_update_failed"), QStringLiteral("finalize_state_conflict"), err))
        return false;
    // The task id is looked up from the file because the caller passes the file id alone. The
    // event is written only after exactly one file row has matched.
    if (!insertLifecycleTaskEvent(db, taskPkOfFile(db, filePk), filePk, QStringLiteral("file.finalized"),
                                  QStringLiteral("R"), QStringLiteral("F"), QStringLiteral("finalized"), QString(),
                                  err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("finalize_tx_commit_failed"), err);
}

// Pairs a statement with the shape of its bound values, so that the choice of row rule also fixes
// how it is bound.
struct AfterAllFinalized {
    const char* sql;
    // True when the statement takes the file stage ahead of the task id; false when the task id is
    // its single value.
    bool bindsStage;
};

// Chooses the task's next place once its last file is finalized. Everything up to the savepoint
// works on the arguments alone; the update, the give-back for a rejection and one event then run
// together.
bool markTaskAfterAllFilesFinalizedOnce(const QSqlDatabase& db, qint64 taskPk, const QString& localNodeId,
                                        const QString& srcNode, const QString& dstNode, const QString& dstType,
                                        const QString& taskStage, const QString& approvalStatus,
                                        const QString& fileStage, QString* err)
{
    const bool awaitingApproval =
        approvalStatus == QLatin1String("pending") || approvalStatus == QLatin1String("awaiting_files");
    const bool rejected = approvalStatus == QLatin1String("rejected");
    const bool objectStorage = dstType == QLatin1String("object_storage");
    // Two conditions make a task a received one: this node is not its source, and its stage is X.
    const bool received = localNodeId != srcNode && taskStage == QLatin1String("X");
    // An empty destination counts as this node.
    const bool deliveredHere = dstNode.isEmpty() || dstNode == localNodeId;

    // The row rule and the event rule are two separate first-match lists: a received task whose destination
    // names another node is stored as X/F yet recorded as ready for transfer.
    AfterAllFinalized row{sql::kAllFinalizedToTransfer, false};
    // The order matters where several flags are true. A task for object storage that still awaits
    // approval takes the approval row, because approval and rejection are tested before any
    // destination. With none of the flags set, the transfer statement chosen above stands.
    if (awaitingApproval)
        row = {sql::kAllFinalizedAwaitApproval, false};
    else if (rejected)
        row = {sql::kAllFinalizedRejected, false};
    else if (objectStorage)
        row = {sql::kAllFinalizedObjectStorage, false};
    else if (received)
        row = {sql::kAllFinalizedReceived, false};
    else if (deliveredHere)
        row = {sql::kAllFinalizedLocal, true};

    // Traced for local node B, source A, destination C, stage X and no approval: received is true,
    // so the row uses kAllFinalizedReceived, while the destination test below gives
    // task.xfer_ready with X/W. With destination B the same task gets task.finished.
    QString eventType, toState;
    // The two waiting approval states share one row statement but are told apart in the history,
    // so they are tested separately here and not through awaitingApproval.
    if (approvalStatus == QLatin1String("pending")) {
        eventType = QStringLiteral("task.awaiting_approval");
        toState = QStringLiteral("W");
    } else if (approvalStatus == QLatin1String("awaiting_files")) {
        eventType = QStringLiteral("task.awaiting_approval_submission");
        toState = QStringLiteral("W");
    } else if (rejected) {
        eventType = QStringLiteral("task.approval_rejected");
        toState = QStringLiteral("C");
    } else if (objectStorage) {
        eventType = QStringLiteral("task.object_storage_ready");
        toState = QStringLiteral("O/W");
    } else if (!dstNode.isEmpty() && dstNode != localNodeId) {
        eventType = QStringLiteral("task.xfer_ready");
        toState = QStringLiteral("X/W");
    } else {
        eventType = QStringLiteral("task.finished");
        toState = QStringLiteral("F");
    }

    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("finalize_task_tx_begin_failed"), err))
        return false;
    // The number and order of values must fit the chosen statement: kAllFinalizedLocal is the one
    // that also takes the file stage, and it takes it first.
    const QVariantList binds = row.bindsStage ? QVariantList{fileStage, taskPk} : QVariantList{taskPk};
    if (!execOneRow(db, row.sql, binds, QStringLiteral("finalize_task_update_failed"),
                    QStringLiteral("finalize_task_state_conflict"), err))
        return false;
    if (rejected) {
        // A rejection decided before the last file arrived ends the task here; it must give back what the task
        // holds, as a rejection of a finished upload does.
        const QString reason = QStringLiteral("approval_rejected");
        // The three steps run left to right and stop at the first failure: the delivery cancel,
        // then the reservations, then the content references. A failure in any of them returns
        // before the event is written and the savepoint released.
        if (!requestObjectDeliveryCancel(db, taskPk, err) || !releaseTaskReservations(db, taskPk, reason, err) ||
            !revokeTaskContentReferences(db, taskPk, reason, err))
            return false;
    }
    if (!insertLifecycleTaskEvent(db, taskPk, 0, eventType, QString(), toState,
                                  QStringLiteral("all_files_finalized"), QString(), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("finalize_task_tx_commit_failed"), err);
}

// One attempt at failing a file together with its task. Trimming only decides whether the given
// code is blank; a code with text in it is stored as it was passed, spaces included.
bool markFileAndTaskErrorOnce(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, const QString& givenCode,
                              QString* err)
{
    // A failed file always says why: a caller without a code of its own leaves the general one.
    const QString errorCode = givenCode.trimmed().isEmpty() ? QStringLiteral("task_file_error") : givenCode;
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("file_error_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kFileError, {errorCode, filePk}, QStringLiteral("file_error_update_failed"),
                    QStringLiteral("file_error_state_conflict"), err))
        return false;
    // Names this file and its code directly, where settleFailedTask would take the failed file of
    // the lowest id. A task that cannot take the move makes the whole call fail, and the savepoint
    // is not released.
    if (!failTaskForFile(db, taskPk, filePk, errorCode, err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("file_error_tx_commit_failed"), err);
}

} // namespace

// Stores the progress of one acknowledged chunk and, when it was the last one, moves the file and
// perhaps its task on. The bitmap and the count are stored as the caller gives them; nothing here
// checks one against the other.
bool VyrnLifecycleService::markChunkReceived(qint64 taskPk, qint64 filePk, const QByteArray& chunkBitmap,
                                             int receivedCount, bool allChunksReceived, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("mark_chunk_tx_begin_failed"), err))
        return false;

    // Both statements run for every acknowledged chunk: kept with the connection, so the update (whose triggers
    // SQLite compiles with it) is prepared once.
    QString scheme, manifestState;
    {
        VyrnStatement q(db, QString::fromUtf8(sql::kChunkProtocol));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("mark_chunk_protocol_query_failed:") + queryErrorText(q.query()));
            return false;
        }
        // A file that does not exist is reported with the same conflict code as an update that
        // matches no row below.
        if (!q->next()) {
            setErr(err, QStringLiteral("mark_chunk_state_conflict"));
            return false;
        }
        scheme = q->value(0).toString();
        manifestState = q->value(1).toString();
    }
    // The manifest condition applies to chunk-merkle-v1 alone; a file of another scheme is ready
    // as soon as its last chunk is in.
    const bool manifestAllows = scheme != QLatin1String("chunk-merkle-v1") || manifestCommitted(manifestState);
    // For chunk-merkle-v1 with every chunk in but the manifest not committed, ready is false: the
    // file stays W, and markManifestCommitted moves it to R later. If the manifest was committed
    // first, the last chunk moves it here.
    const bool ready = allChunksReceived && manifestAllows;

    {
        VyrnStatement q(db, QString::fromUtf8(sql::kChunkStore));
        q->addBindValue(chunkBitmap);
        q->addBindValue(receivedCount);
        // The status is written with every chunk, W as well as R, so whether the statement accepts
        // the file's current state decides if a late chunk can still change it.
        q->addBindValue(ready ? QStringLiteral("R") : QStringLiteral("W"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("mark_chunk_update_failed:") + queryErrorText(q.query()));
            return false;
        }
        // A statement that ran without error may still have matched nothing, for instance when the
        // file is no longer in a state that takes chunks. That must fail, or the chunk would be
        // acknowledged without being stored.
        if (q->numRowsAffected() != 1) {
            setErr(err, QStringLiteral("mark_chunk_state_conflict"));
            return false;
        }
    }

    if (ready) {
        if (!insertLifecycleTaskEvent(db, taskPk, filePk, QStringLiteral("file.upload_complete"),
                                      QStringLiteral("W"), QStringLiteral("R"), QStringLiteral("all_chunks_received"),
                                      QStringLiteral("file chunks complete"), err))
            return false;
        // The file is already stored as R at this point, so the task is settled on a tally that
        // includes it.
        if (!markTaskReady(db, taskPk, QStringLiteral("mark_chunk_task_update_failed"),
                           QStringLiteral("mark_chunk_task_state_conflict"), QStringLiteral("file_upload_complete"),
                           err))
            return false;
    } else if (allChunksReceived) {
        // Records that the upload is complete but held back by its manifest. From and to are both
        // W because the file does not move. A chunk that is not the last one writes no event at
        // all.
        if (!insertLifecycleTaskEvent(db, taskPk, filePk, QStringLiteral("file.chunks_verified"),
                                      QStringLiteral("W"), QStringLiteral("W"),
                                      QStringLiteral("manifest_commit_pending"),
                                      QStringLiteral("all file chunks verified"), err))
            return false;
    }
    return releaseSavepoint(guard, QStringLiteral("mark_chunk_tx_commit_failed"), err);
}

bool VyrnLifecycleService::markManifestCommitted(long long taskPk, long long filePk, QString* err) const
{
    const QSqlDatabase conn = db;
    // The callable covers the read as well as the writes, so a repeated attempt judges the file by
    // its current state and not by values from an earlier try.
    return withSqliteBusyRetry(
        QStringLiteral("manifest_ready_db_write_failed"),
        [&](QString* e) { return markManifestCommittedOnce(conn, taskPk, filePk, e); }, err);
}

// Lets one caller take a file for finalizing. Losing the claim is no error: the call returns true
// with *claimed=false, so callers must look at both results before they start work.
bool VyrnLifecycleService::claimFileFinalize(qint64 filePk, const QString& nodeId, bool* claimed, QString* err) const
{
    // Cleared before anything can fail, so each early return leaves the flag false.
    if (claimed)
        *claimed = false;
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("finalize_guard_tx_begin_failed"), err))
        return false;
    int rows = 0;
    // An empty node id binds typed NULLs for both the node and the process, so a claim never names
    // a process without the node it runs on.
    const QVariant holderNode = nodeId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(nodeId);
    const QVariant holderProcess = nodeId.isEmpty() ? QVariant(QMetaType(QMetaType::LongLong))
                                                    : QVariant(QCoreApplication::applicationPid());
    if (!execStatement(db, sql::kClaimFinalize, {holderNode, holderProcess, filePk},
                       QStringLiteral("finalize_guard_failed"), err, &rows))
        return false;
    // The row count decides the winner: 1 means this call took the file, 0 that the statement
    // found nothing to claim. The started event is written for the winner alone.
    const bool won = rows == 1;
    if (won && !insertLifecycleTaskEvent(db, taskPkOfFile(db, filePk), filePk, QStringLiteral("file.finalize_started"),
                                         QString(), QStringLiteral("finalizing"), QStringLiteral("finalize_started"),
                                         QStringLiteral("file finalize started"), err))
        return false;
    if (!releaseSavepoint(guard, QStringLiteral("finalize_guard_tx_commit_failed"), err))
        return false;
    // Reported only once the claim is durable in the caller's terms, so a failed call never reads as owned.
    if (claimed)
        *claimed = won;
    return true;
}

// Marks the start of encryption on a file; the event gives its state as E/R. Unlike a finalize
// claim, matching no row is an error here, crypto_stage_state_conflict, because the caller is
// expected to hold the file already.
bool VyrnLifecycleService::markFileCryptoStarted(qint64 filePk, QString* err) const
{
    SavepointGuard guard;
    if (!beginSavepoint(guard, db, kSavepointName, QStringLiteral("crypto_stage_tx_begin_failed"), err))
        return false;
    if (!execOneRow(db, sql::kCryptoStarted, {filePk}, QStringLiteral("crypto_stage_update_failed"),
                    QStringLiteral("crypto_stage_state_conflict"), err))
        return false;
    if (!insertLifecycleTaskEvent(db, taskPkOfFile(db, filePk), filePk, QStringLiteral("file.crypto_started"),
                                  QString(), QStringLiteral("E/R"), QStringLiteral("crypto_started"),
                                  QStringLiteral("file encryption started"), err))
        return false;
    return releaseSavepoint(guard, QStringLiteral("crypto_stage_tx_commit_failed"), err);
}

bool VyrnLifecycleService::markFileFinalized(long long filePk, const QString& fileStage, const QString& serverSha256,
                                             QString* err) const
{
    const QSqlDatabase conn = db;
    // If the savepoint body is run again, the task id is looked up again and the event is written
    // anew within that attempt.
    return withSqliteBusyRetry(
        QStringLiteral("finalize_update_failed"),
        [&](QString* e) { return markFileFinalizedOnce(conn, filePk, fileStage, serverSha256, e); }, err);
}

bool VyrnLifecycleService::markTaskAfterAllFilesFinalized(long long taskPk, const QString& localNodeId,
                                                          const QString& srcNode, const QString& dstNode,
                                                          const QString& dstType, const QString& taskStage,
                                                          const QString& approvalStatus, const QString& fileStage,
                                                          QString* err) const
{
    const QSqlDatabase conn = db;
    // The choice of row and event depends on the arguments alone, so each attempt reaches the same
    // decision.
    return withSqliteBusyRetry(
        QStringLiteral("finalize_task_update_failed"),
        [&](QString* e) {
            return markTaskAfterAllFilesFinalizedOnce(conn, taskPk, localNodeId, srcNode, dstNode, dstType, taskStage,
                                                      approvalStatus, fileStage, e);
        },
        err);
}

bool VyrnLifecycleService::markFileAndTaskError(long long taskPk, long long filePk, const QString& errorCode,
                                                QString* err) const
{
    const QSqlDatabase conn = db;
    // The file's failure and the task's move to E belong to the same callable, so an attempt
    // covers both or is repeated for both.
    return withSqliteBusyRetry(
        QStringLiteral("file_error_update_failed"),
        [&](QString* e) { return markFileAndTaskErrorOnce(conn, taskPk, filePk, errorCode, e); }, err);
}
