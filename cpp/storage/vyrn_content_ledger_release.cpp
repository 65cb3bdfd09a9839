// Download windows and content release: task events turned into retention decisions on the ledger. Opening a
// window gives finished files and local recipients their expiry (fixed at the first opening) and lets the
// references follow those rows; release revokes references and marks copies reclaimable; convergence reclaims
// whatever has become eligible, artifact by artifact. Writes content_reference, content_artifact, the window
// columns of task_file and task_recipient, and a task's storage_reservation row. No transaction of its own.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QSqlError>

namespace {

// The SQL in openDownloadWindow spells the same figure out as a literal 86400 when it rebuilds a
// missing file expiry, so the constant and that literal have to agree or the two branches give
// windows of different length.
constexpr qint64 kSecondsPerDay = 86400;

// One statement; false with "<code>:<database text>" when it fails.
bool run(const QSqlDatabase& db, const QString& sql, const QVariantList& binds, const char* code, QString* err)
{
    // Binds are positional: the list must follow the order of the question marks in the finished
    // SQL text, including those that arrive through a %1 fragment. A statement that matches no row
    // still counts as success, so callers that need a row to exist look it up first.
    VyrnStatement q(db, sql);
    for (const QVariant& v : binds)
        q->addBindValue(v);
    if (q->exec())
        return true;
    setErr(err, QLatin1String(code) + QLatin1Char(':') + sqliteErrorText(q->lastError()));
    return false;
}

// The recipient of this task and file that a receiver reference `c` names, by the key registration wrote.
const char* const kRecipientOfReference =
    "FROM task_recipient r JOIN task t ON t.id=r.task_pk JOIN task_file f ON f.task_pk=t.id "
    "WHERE r.task_pk=c.task_pk AND f.id=c.file_pk AND r.dst_node=? "
    "AND c.reference_key=t.task_id||':'||f.file_id||':'||r.username||'@'||r.dst_node";

// The two task columns that decide a window: its length in days and whether it may open at all.
struct WindowTask {
    int completedDays = 0;
    bool approved = false;
};

bool readWindowTask(const QSqlDatabase& db, qint64 taskPk, WindowTask* out, QString* err)
{
    // A task whose approval_status is NULL reads as approved; only a stored value other than
    // 'approved' holds the window back. A missing task is an error here rather than an update that
    // silently matches nothing.
    VyrnStatement q(
        db, QStringLiteral("SELECT completed_file_days, COALESCE(approval_status,'approved') FROM task WHERE id=?"));
    q->addBindValue(taskPk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("content_downloadable_task_lookup_failed:") + sqliteErrorText(q->lastError()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("content_downloadable_task_missing"));
        return false;
    }
    // A NULL day count becomes 0, and a window of 0 days expires at the very second it opens.
    out->completedDays = q->value(0).toInt();
    out->approved = q->value(1).toString() == QLatin1String("approved");
    return true;
}

// Recipients on `node` take E at their first opening; a set expiry stays, a missing one follows their own first
// downloadable moment.
bool openRecipientWindows(const QSqlDatabase& db, qint64 taskPk, const QString& node, qint64 now, qint64 days,
                          QString* err)
{
    // The day count arrives as qint64, so the product is formed in 64 bits.
    const qint64 expires = now + days * kSecondsPerDay;
    // SQLite evaluates both SET expressions against the old row, so the CASE still sees
    // first_downloadable_at as it was before this update. With 7 days and a first call at 1000000
    // the row gets 1604800; a second call at 1100000 finds the first moment set and keeps 1604800.
    // Were that expiry missing, it would be rebuilt as 1000000+604800, the same value. On a first
    // opening an expiry already in the row is replaced.
    return run(
        db,
        QStringLiteral("UPDATE task_recipient SET file_expires_at=CASE WHEN first_downloadable_at IS NULL "
                       "THEN ? ELSE COALESCE(file_expires_at, first_downloadable_at+?) END, "
                       "first_downloadable_at=COALESCE(first_downloadable_at, ?) WHERE task_pk=? AND dst_node=?"),
        {expires, days * kSecondsPerDay, now, taskPk, node}, "content_downloadable_recipient_update_failed", err);
}

}  // namespace

// Opens the window for the finished files of the task, for its recipients on this node, and for
// the references that depend on both. Repeated calls are harmless to the dates, because each later
// call keeps the expiry and first moment already stored.
bool VyrnContentLedgerService::openDownloadWindow(qint64 taskPk, qint64 nowSeconds, QString* err)
{
    WindowTask task;
    if (!readWindowTask(db, taskPk, &task, err))
        return false;
    // A task without approval is not a failure: nothing is written and the caller gets true, so
    // true does not prove that a window is open. The first call after approval then counts as the
    // first opening.
    if (!task.approved)
        return true;
    // Zero or a negative time means "use the ledger's clock"; a positive one is taken as given,
    // and all four updates share it.
    const qint64 now = nowSeconds > 0 ? nowSeconds : contentLedgerNow();
    const qint64 days = task.completedDays;
    // The order matters: references copy their expiry from task_file and task_recipient, so those
    // rows must be updated first. Sender references only take over the file's expiry, whereas
    // receiver references are also switched on and lose any earlier revocation. The EXISTS test
    // keeps receiver references without a matching local recipient untouched; without it the
    // subquery would set their expiry to NULL. The node is bound twice because the %1 fragment
    // appears twice, once on each side of the task key.
    return run(db,
               QStringLiteral("UPDATE task_file SET expires_at=CASE WHEN first_downloadable_at IS NULL THEN ? "
                              "ELSE COALESCE(expires_at, first_downloadable_at+completed_file_days*86400) END, "
                              "first_downloadable_at=COALESCE(first_downloadable_at, ?), updated_at=? "
                              "WHERE task_pk=? AND status='F'"),
               {now + days * kSecondsPerDay, now, now, taskPk}, "content_downloadable_file_update_failed", err) &&
           openRecipientWindows(db, taskPk, nodeId_, now, days, err) &&
           run(db,
               QStringLiteral("UPDATE content_reference AS c SET updated_at=?, expires_at=(SELECT f.expires_at "
                              "FROM task_file f WHERE f.id=c.file_pk) WHERE c.task_pk=? AND c.reference_type='sender'"),
               {now, taskPk}, "content_downloadable_reference_update_failed", err) &&
           run(db,
               QStringLiteral("UPDATE content_reference AS c SET active=1, revoked_at=NULL, revoke_reason=NULL, "
                              "updated_at=?, expires_at=(SELECT r.file_expires_at %1) WHERE c.task_pk=? "
                              "AND c.reference_type='receiver' AND EXISTS(SELECT 1 %1)")
                   .arg(QLatin1String(kRecipientOfReference)),
               {now, nodeId_, taskPk, nodeId_}, "content_downloadable_reference_update_failed", err);
}

// The same opening for the recipients of one named node. File rows and sender references are left
// alone, and the dates follow the same first-opening rule through openRecipientWindows.
bool VyrnContentLedgerService::openDestinationDownloadWindow(qint64 taskPk, const QString& destinationNode,
                                                             qint64 nowSeconds, QString* err)
{
    // Refused before any read, so that an unset node surfaces as an error instead of an update
    // that matches nothing or hits rows with a blank dst_node.
    if (destinationNode.isEmpty()) {
        setErr(err, QStringLiteral("content_downloadable_destination_missing"));
        return false;
    }
    WindowTask task;
    if (!readWindowTask(db, taskPk, &task, err))
        return false;
    if (!task.approved)
        return true;
    const qint64 now = nowSeconds > 0 ? nowSeconds : contentLedgerNow();
    // Unlike openDownloadWindow, this touches only references that are already active, so a
    // revoked one stays revoked. A reference matches by its full key: task_id T1, file_id F2, user
    // ann and node B need the key 'T1:F2:ann@B'.
    return openRecipientWindows(db, taskPk, destinationNode, now, task.completedDays, err) &&
           run(db,
               QStringLiteral("UPDATE content_reference AS c SET updated_at=?, expires_at=(SELECT r.file_expires_at "
                              "%1) WHERE c.task_pk=? AND c.reference_type='receiver' AND c.active=1 "
                              "AND EXISTS(SELECT 1 %1)")
                   .arg(QLatin1String(kRecipientOfReference)),
               {now, destinationNode, taskPk, destinationNode}, "content_downloadable_reference_update_failed", err);
}

// Only marks content: no artifact is reclaimed here, that is left to a later convergence or
// cleanup run. The steps run in order and stop at the first failure, which leaves the earlier ones
// for the caller to roll back.
bool VyrnContentLedgerService::releaseTerminalTaskContent(qint64 taskPk, const QString& reason, QString* err)
{
    {
        VyrnStatement q(db, QStringLiteral("SELECT status FROM task WHERE id=?"));
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("terminal_content_task_lookup_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("terminal_content_task_missing"));
            return false;
        }
        // Only 'C' and 'E' are accepted as final states. Any other status is refused before the
        // first write, so a task still in progress keeps its references and its artifacts.
        const QString status = q->value(0).toString();
        if (status != QLatin1String("C") && status != QLatin1String("E")) {
            setErr(err, QStringLiteral("terminal_content_task_not_terminal"));
            return false;
        }
    }
    const qint64 now = contentLedgerNow();
    // COALESCE keeps a revocation time or a non-blank reason that is already stored; the new
    // reason fills only a NULL or empty one. For artifacts, chunks also lose their manifest, and
    // chunk, prepared and plain copies stop counting as the sole source for a retry, while final
    // and cipher copies keep that flag. The reservation drops to zero only while 'active'; a task
    // without one matches no row and still succeeds.
    return run(db,
               QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                              "revoke_reason=COALESCE(NULLIF(revoke_reason, ''), ?), updated_at=? "
                              "WHERE task_pk=? AND reference_type IN ('sender','receiver') AND active=1"),
               {now, reason, now, taskPk}, "terminal_content_reference_release_failed", err) &&
           run(db,
               QStringLiteral(
                   "UPDATE content_artifact SET state='reclaimable', "
                   "manifest_state=CASE WHEN artifact_type='chunk' THEN 'abandoned' ELSE manifest_state END, "
                   "sole_retry_source=CASE WHEN artifact_type IN ('chunk','prepared','plain') THEN 0 "
                   "ELSE sole_retry_source END, version=version+1, updated_at=? "
                   "WHERE file_pk IN (SELECT id FROM task_file WHERE task_pk=?) "
                   "AND artifact_type IN ('chunk','final','cipher','prepared','plain') "
                   "AND state NOT IN ('deleted','deleting')"),
               {now, taskPk}, "terminal_content_artifact_release_failed", err) &&
           run(db,
               QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                              "released_at=COALESCE(released_at, ?), "
                              "release_reason=COALESCE(NULLIF(release_reason, ''), ?), updated_at=? "
                              "WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) "
                              "AND state='active'"),
               {now, reason, now, taskPk}, "terminal_content_reservation_release_failed", err);
}

// Clears away the unfinished outputs of one failed file. An output qualifies when either its state
// or its manifest is unfinished: 'staging' with any manifest goes, 'durable' with a 'building'
// manifest goes too, but 'durable' with 'committed' stays. A copy flagged as the sole retry source
// is never taken.
bool VyrnContentLedgerService::abandonFailedOutput(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err)
{
    {
        // Both keys are checked together, so a file that belongs to another task is reported as
        // missing rather than changed.
        VyrnStatement q(db, QStringLiteral("SELECT t.status, f.status FROM task_file f JOIN task t ON t.id=f.task_pk "
                                           "WHERE f.id=? AND f.task_pk=?"));
        q->addBindValue(filePk);
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("failed_output_state_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("failed_output_task_file_missing"));
            return false;
        }
        // Task and file must both be in 'E'. If only one of them failed, or a retry has already
        // moved either on, the outputs may still be in use and the call ends in a conflict.
        if (q->value(0).toString() != QLatin1String("E") || q->value(1).toString() != QLatin1String("E")) {
            setErr(err, QStringLiteral("failed_output_state_conflict"));
            return false;
        }
    }
    // Chunks and complete outputs stay, so that a retry can resume from them.
    return run(
        db,
        QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                       "sole_retry_source=0, error_code=?, version=version+1, updated_at=? "
                       "WHERE file_pk=? AND artifact_type IN ('final','cipher','prepared','plain','preview') "
                       "AND sole_retry_source=0 AND state NOT IN ('deleted','deleting','reclaimable') "
                       "AND (state IN ('staging','unknown','failed') OR manifest_state IN ('building','unknown'))"),
        {errorCode, contentLedgerNow(), filePk}, "failed_output_abandon_failed", err);
}

namespace {

// ?1 now, then the scope's key. The chunks of a file with a durable encrypted copy, unless a peer node may still
// pull them.
const char* const kReleaseChunks =
    "UPDATE content_artifact AS a SET state='reclaimable', sole_retry_source=0, version=version+1, updated_at=? "
    "WHERE %1 AND a.artifact_type='chunk' AND a.state NOT IN ('deleted','deleting','reclaimable') "
    "AND EXISTS(SELECT 1 FROM content_artifact c WHERE c.file_pk=a.file_pk "
    "AND c.content_object_id=a.content_object_id AND c.artifact_type='cipher' AND c.state IN ('durable','verified') "
    "AND c.manifest_state IN ('committed','verified')) "
    "AND NOT EXISTS(SELECT 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=a.file_pk "
    "AND COALESCE(t.dst_node,'')<>'' AND t.dst_node<>COALESCE(t.local_node,'') AND t.xfer_ack_at IS NULL)";

}  // namespace

// Releases the chunks of one file once a cipher copy of the same file and content object is stored
// with a committed or verified manifest. Chunks stay while the task has a destination other than
// its local node and no transfer acknowledgement: local A, destination B and a NULL xfer_ack_at
// keep them, and setting xfer_ack_at lets them go. With an empty destination, or B equal to A,
// only the cipher copy counts.
bool VyrnContentLedgerService::releaseChunkArtifact(qint64 filePk, QString* err)
{
    return run(db, QString::fromLatin1(kReleaseChunks).arg(QLatin1String("a.file_pk=?")), {contentLedgerNow(), filePk},
               "chunk_artifact_release_failed", err);
}

// The same rule for every file of a task. Each chunk is judged against its own file, so one file's
// chunks can be released while another's wait for their cipher copy.
bool VyrnContentLedgerService::releaseTaskChunkArtifacts(qint64 taskPk, QString* err)
{
    return run(db,
               QString::fromLatin1(kReleaseChunks)
                   .arg(QLatin1String("a.file_pk IN (SELECT id FROM task_file WHERE task_pk=?)")),
               {contentLedgerNow(), taskPk}, "chunk_artifact_release_failed", err);
}

// Revokes, marks and then reclaims in one call, since convergeFile follows directly. Archive
// references and archive artifacts are left out throughout.
bool VyrnContentLedgerService::releaseDeliveredFileContent(qint64 filePk, const QString& reason, QString* err)
{
    const qint64 now = contentLedgerNow();
    // The file's own references must be revoked first, or they would protect the artifacts in the
    // second update. Other holders still count: if a second file has an active, unexpired
    // reference to the same content object, the copies stay. A reference without an expiry
    // protects indefinitely. A live lease also protects, either the one artifact it names or, with
    // a NULL artifact_id, all copies of the object.
    return run(db,
               QStringLiteral("UPDATE content_reference SET active=0, revoked_at=?, revoke_reason=?, updated_at=? "
                              "WHERE file_pk=? AND reference_type IN ('sender','receiver') AND active=1"),
               {now, reason, now, filePk}, "content_reference_expire_failed", err) &&
           run(db,
               QStringLiteral("UPDATE content_artifact AS a SET state='reclaimable', version=version+1, updated_at=? "
                              "WHERE a.file_pk=? AND a.artifact_type<>'archive' "
                              "AND a.state IN ('durable','verified','staging') "
                              "AND NOT EXISTS(SELECT 1 FROM content_reference r "
                              "WHERE r.content_object_id=a.content_object_id AND r.active=1 "
                              "AND r.reference_type<>'archive' AND (r.expires_at IS NULL OR r.expires_at>?)) "
                              "AND NOT EXISTS(SELECT 1 FROM processing_lease l "
                              "WHERE l.content_object_id=a.content_object_id AND l.state='active' AND l.expires_at>? "
                              "AND (l.artifact_id IS NULL OR l.artifact_id=a.id))"),
               {now, filePk, now, now}, "content_artifact_reclaimable_failed", err) &&
           convergeFile(filePk, err);
}

// Archive artifacts are not in the list, so convergence never touches them.
bool VyrnContentLedgerService::convergeFile(qint64 filePk, QString* err)
{
    return convergeArtifacts(
        filePk, "SELECT id FROM content_artifact WHERE file_pk=? AND state<>'deleted' "
                "AND artifact_type IN ('chunk','final','cipher','prepared','plain','preview','capture') ORDER BY id",
        err);
}

bool VyrnContentLedgerService::convergeChunks(qint64 filePk, QString* err)
{
    return convergeArtifacts(
        filePk, "SELECT id FROM content_artifact WHERE file_pk=? AND state<>'deleted' AND artifact_type='chunk' "
                "ORDER BY id",
        err);
}

// The selection must take exactly one bound key and return the artifact id in its first column.
bool VyrnContentLedgerService::convergeArtifacts(qint64 key, const char* selection, QString* err)
{
    // The ids are collected and the statement is closed before the first reclaim, because
    // reclaiming changes the table that the selection reads.
    QList<qint64> ids;
    {
        VyrnStatement q(db, QString::fromLatin1(selection));
        q->addBindValue(key);
        if (!q->exec()) {
            setErr(err, QStringLiteral("content_converge_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next())
            ids << q->value(0).toLongLong();
    }
    for (const qint64 id : ids) {
        // The check is not looked at: an artifact that turns out to be protected is no error here,
        // and the loop goes on. Only a false return stops it, leaving the remaining ids untried.
        ContentReclaimCheck check;
        if (!reclaimArtifact(id, QString(), &check, err, 0, 0, QString(), QString()))
            return false;
    }
    return true;
}

// Goes file by file in id order and stops at the first file that fails; files before it stay
// converged as far as this code is concerned. A task without files succeeds.
bool VyrnContentLedgerService::convergeTask(qint64 taskPk, QString* err)
{
    QList<qint64> files;
    {
        VyrnStatement q(db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("content_task_converge_query_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next())
            files << q->value(0).toLongLong();
    }
    for (const qint64 filePk : files)
        if (!convergeFile(filePk, err))
            return false;
    return true;
}
