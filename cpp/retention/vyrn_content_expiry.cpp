// The content lifecycle expiry pass: leases, references and artifacts whose windows ran out are moved by six
// set-based statements, then the send tasks that waited too long (for their uploads, an approval or storage on the
// destination node) are ended one short transaction each, walking the tasks from a stored cursor. Every step is
// idempotent, so a failed pass is simply run again.
#include "retention/vyrn_retention_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_ledger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

namespace
{

constexpr int kExpiryBatch = 1000;
// Expired tasks share a transaction in groups of this size, each task within its own savepoint: one commit (and one
// wait for the disk) per group instead of per task, while the write lock is still held only briefly.
constexpr int kTasksPerCommit = 50;
constexpr int kExpiryAttempts = 6;
const char kExpiryCursorKey[] = "content_lifecycle_expired_tasks";

struct ExpirySeam {
    QMutex mutex;
    std::function<bool(int, QString*)> attempt;
    std::function<void(int)> sleeper;
};

ExpirySeam& expirySeam()
{
    static ExpirySeam s;
    return s;
}

// Live lease on the artifact's content: object-wide or on this very artifact.
const char kNoLiveLease[] =
    "NOT EXISTS (SELECT 1 FROM processing_lease l WHERE l.content_object_id=content_artifact.content_object_id "
    "AND l.state='active' AND l.expires_at>:now AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))";
const char kReclaimableStates[] = "state NOT IN ('deleted','deleting','reclaimable')";

QStringList bulkStatements()
{
    const QString live = QString::fromLatin1(kNoLiveLease);
    const QString states = QString::fromLatin1(kReclaimableStates);
    const QString mark =
        QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version+1, updated_at=:now WHERE ");
    return {
        QStringLiteral("UPDATE processing_lease SET state='expired', released_at=:now, release_reason='lease_expired', "
                       "updated_at=:now WHERE state='active' AND expires_at<=:now"),
        QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at,:now), "
                       "revoke_reason=COALESCE(NULLIF(revoke_reason,''),'retention_expired'), updated_at=:now "
                       "WHERE active=1 AND expires_at IS NOT NULL AND expires_at<=:now"),
        QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at,:now), "
                       "revoke_reason=COALESCE(NULLIF(revoke_reason,''),'approval_material_expired'), updated_at=:now "
                       "WHERE active=1 AND reference_type='approval' AND reference_key IN (SELECT material_id FROM "
                       "approval_material WHERE material_kind='attachment' AND legal_hold=0 AND content_cleared_at "
                       "IS NULL AND material_expires_at IS NOT NULL AND material_expires_at<=:now)"),
        mark + QStringLiteral("artifact_type='approval_attachment' AND ") + states +
            QStringLiteral(" AND EXISTS (SELECT 1 FROM content_reference r WHERE "
                           "r.content_object_id=content_artifact.content_object_id AND r.reference_type='approval' "
                           "AND r.active=0 AND r.revoke_reason='approval_material_expired')"),
        mark + QStringLiteral("artifact_type IN ('final','cipher','prepared','plain') AND ") + states +
            QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM content_reference r WHERE "
                           "r.content_object_id=content_artifact.content_object_id AND r.active=1 AND "
                           "r.reference_type<>'archive' AND (r.expires_at IS NULL OR r.expires_at>:now)) AND ") +
            live,
        mark + QStringLiteral("artifact_type IN ('prepared','plain','preview') AND ") + states +
            QStringLiteral(" AND ") + live,
    };
}

// Conditions A to D (any) and E of a candidate task `t`, with :now bound.
QString candidateCondition()
{
    const QString activity = QStringLiteral("COALESCE(f.last_chunk_activity_at, f.updated_at, f.created_at)");
    const QString unfinished =
        QStringLiteral("f.task_pk=t.id AND f.status IN ('W','R') AND f.chunk_fin_cnt<f.chunk_cnt");
    const QString approvalExpired =
        QStringLiteral("(COALESCE(t.approval_status,'') IN ('awaiting_files','pending') AND t.approval_expires_at IS "
                       "NOT NULL AND t.approval_expires_at<=:now)");
    return QStringLiteral("t.status NOT IN ('F','C') AND (") +
           QStringLiteral("(t.stage='U' AND EXISTS (SELECT 1 FROM task_file f WHERE %1) AND NOT EXISTS (SELECT 1 FROM "
                          "task_file f WHERE %1 AND %2>:now-f.incomplete_upload_days*86400))")
               .arg(unfinished, activity) +
           QStringLiteral(" OR (t.status='E' AND EXISTS (SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND "
                          "f.status='E' AND %1<=:now-f.incomplete_upload_days*86400))")
               .arg(activity) +
           QStringLiteral(" OR ") + approvalExpired +
           QStringLiteral(" OR (t.storage_block_code IS NOT NULL AND t.storage_wait_deadline_at IS NOT NULL AND "
                          "t.storage_wait_deadline_at<=:now)) AND (") +
           approvalExpired +
           QStringLiteral(" OR NOT EXISTS (SELECT 1 FROM task_file f JOIN processing_lease l ON "
                          "l.content_object_id=f.content_object_id WHERE f.task_pk=t.id AND l.state='active' AND "
                          "l.expires_at>:now))");
}

}  // namespace

QStringList contentLifecycleExpiryStatements()
{
    return bulkStatements();
}

QString contentLifecycleExpiredTaskCountStatement()
{
    return QStringLiteral("SELECT COUNT(*) FROM task t WHERE ") + candidateCondition();
}

namespace
{

struct TaskExpiry {
    QString reason;
    QString newStatus;
    QString approvalRequestId;
};

}  // namespace

namespace
{

// Step 1: the six set-based statements, each on its own.
bool runBulkExpiry(QSqlDatabase connection, qint64 at, QString* err)
{
    const QStringList statements = bulkStatements();
    for (int i = 0; i < statements.size(); ++i) {
        QSqlQuery q(connection);
        if (!q.prepare(statements.at(i)) || (q.bindValue(QStringLiteral(":now"), at), !q.exec()))
            return fail(
                err,
                QStringLiteral("content_lifecycle_prepare_failed:%1:%2").arg(i).arg(sqliteErrorText(q.lastError())));
    }
    return true;
}

// Step 2: where the last pass stopped, and how often the cursor came round.
bool readExpiryCursor(QSqlDatabase connection, qint64* cursor, qint64* wrapped, QString* err)
{
    VyrnStatement q(connection,
                    QStringLiteral("SELECT task_pk, wrapped_count FROM maintenance_scan_cursor WHERE job_key=?"));
    q->addBindValue(QString::fromLatin1(kExpiryCursorKey));
    if (!q.isPrepared() || !q->exec())
        return fail(err,
                    QStringLiteral("content_lifecycle_expiry_cursor_query_failed:") + sqliteErrorText(q->lastError()));
    if (q->next()) {
        *cursor = q->value(0).toLongLong();
        *wrapped = q->value(1).toLongLong();
    }
    return true;
}

bool readExpiredRange(QSqlDatabase connection, const QString& range, qint64 cursor, qint64 at, int limit,
                      QList<qint64>* batch, QString* err)
{
    VyrnStatement q(connection, QStringLiteral("SELECT t.id FROM task t WHERE ") + range + QStringLiteral(" AND ") +
                                    candidateCondition() + QStringLiteral(" ORDER BY t.id LIMIT :limit"));
    q->bindValue(QStringLiteral(":cursor"), cursor);
    q->bindValue(QStringLiteral(":now"), at);
    q->bindValue(QStringLiteral(":limit"), limit);
    if (!q.isPrepared() || !q->exec())
        return fail(err,
                    QStringLiteral("content_lifecycle_expired_task_query_failed:") + sqliteErrorText(q->lastError()));
    while (q->next())
        *batch << q->value(0).toLongLong();
    return true;
}

// Step 3: the batch: ids above the cursor first, then from the start up to the cursor, ascending within each.
bool readExpiryBatch(QSqlDatabase connection, qint64 cursor, qint64 at, QList<qint64>* batch, QString* err)
{
    if (!readExpiredRange(connection, QStringLiteral("t.id>:cursor"), cursor, at, kExpiryBatch, batch, err))
        return false;
    return batch->size() >= kExpiryBatch || cursor <= 0 ||
           readExpiredRange(connection, QStringLiteral("t.id<=:cursor"), cursor, at,
                            kExpiryBatch - int(batch->size()), batch, err);
}

// The tasks of a pass commit in groups, each task within its own savepoint of the group's transaction.
class ExpiryGroup
{
  public:
    ExpiryGroup(QSqlDatabase connection, QString* err) : connection_(connection), err_(err)
    {
    }

    bool open() const
    {
        return inTransaction_;
    }

    // Commits the group; a failed commit rolls it back.
    bool commit()
    {
        inTransaction_ = false;
        uncommitted_ = 0;
        if (connection_.commit())
            return true;
        const QString text = sqliteErrorText(connection_.lastError());
        connection_.rollback();
        return fail(err_, QStringLiteral("content_lifecycle_expire_commit_failed:") + text);
    }

    // The task's savepoint, in the group's transaction (begun here when none is open). A group reads each task
    // before it writes it: begun deferred, its first write could not wait for another writer's lock.
    bool beginTask()
    {
        if (!inTransaction_) {
            QString beginErr;
            if (!beginImmediateTransaction(connection_, &beginErr,
                                           QStringLiteral("content_lifecycle_expire_begin_failed"), 5))
                return fail(err_, beginErr);
            inTransaction_ = true;
        }
        QString savepointErr;
        if (!execText("SAVEPOINT content_expiry_task", &savepointErr)) {
            commit();
            return fail(err_, QStringLiteral("content_lifecycle_expire_begin_failed:") + savepointErr);
        }
        return true;
    }

    // The task is undone and skipped; the group goes on. False when the transaction could not be brought back to
    // the savepoint: then the group is rolled back and the pass ends.
    bool skipTask(qint64 taskPk, const QString& text)
    {
        QString ignored;
        if (execText("ROLLBACK TO content_expiry_task", &ignored) &&
            execText("RELEASE content_expiry_task", &ignored)) {
            qWarning("content expiry of task %lld failed and waits for the next round: %s", taskPk,
                     qUtf8Printable(text));
            return true;
        }
        abandon();
        return fail(err_, text);
    }

    // The task's savepoint released; a full group commits.
    bool endTask()
    {
        QString releaseSavepointErr;
        if (!execText("RELEASE content_expiry_task", &releaseSavepointErr)) {
            abandon();
            return fail(err_, QStringLiteral("content_lifecycle_expire_commit_failed:") + releaseSavepointErr);
        }
        return ++uncommitted_ != kTasksPerCommit || commit();
    }

  private:
    bool execText(const char* sql, QString* text)
    {
        VyrnStatement q(connection_, QString::fromLatin1(sql));
        if (q.isPrepared() && q->exec())
            return true;
        *text = sqliteErrorText(q->lastError());
        return false;
    }

    void abandon()
    {
        connection_.rollback();
        inTransaction_ = false;
        uncommitted_ = 0;
    }

    QSqlDatabase connection_;
    QString* err_;
    bool inTransaction_ = false;
    int uncommitted_ = 0;
};

// Why the task expires and into which state. False with the text when the read failed; *found false for a task
// deleted since the batch was read (nothing left to expire).
bool classifyExpiry(QSqlDatabase connection, qint64 at, qint64 taskPk, TaskExpiry* e, bool* found, QString* text)
{
    VyrnStatement q(
        connection,
        QStringLiteral("SELECT CASE WHEN storage_block_code IS NOT NULL AND storage_wait_deadline_at IS NOT "
                       "NULL AND storage_wait_deadline_at<=? THEN 'storage_wait_expired' WHEN "
                       "COALESCE(approval_status,'') IN ('awaiting_files','pending') THEN "
                       "'pending_approval_retention_expired' ELSE 'upload_retention_expired' END, "
                       "COALESCE(approval_request_id,'') FROM task WHERE id=?"));
    q->addBindValue(at);
    q->addBindValue(taskPk);
    if (!q.isPrepared() || !q->exec()) {
        *text = QStringLiteral("content_lifecycle_task_classify_failed:") + sqliteErrorText(q->lastError());
        return false;
    }
    *found = q->next();
    if (!*found)
        return true;
    e->reason = q->value(0).toString();
    e->approvalRequestId = q->value(1).toString();
    e->newStatus = e->reason == QLatin1String("storage_wait_expired") ? QStringLiteral("E") : QStringLiteral("C");
    return true;
}

// A pending approval whose files outlived their retention is canceled with its open steps.
bool cancelExpiredApproval(QSqlDatabase connection, qint64 at, const TaskExpiry& e, QString* text)
{
    QString first;
    {
        VyrnStatement q(connection, QStringLiteral("UPDATE approval_request SET status='canceled', updated_at=? "
                                                   "WHERE request_id=? AND status='pending'"));
        q->addBindValue(at);
        q->addBindValue(e.approvalRequestId);
        if (!q.isPrepared() || !q->exec())
            first = sqliteErrorText(q->lastError());
    }
    QString second;
    {
        VyrnStatement q(connection,
                        QStringLiteral("UPDATE approval_step SET status='canceled', decided_at=COALESCE("
                                       "decided_at,?), comment=COALESCE(NULLIF(comment,''),"
                                       "'pending_approval_retention_expired') WHERE request_id=? AND status "
                                       "IN ('pending','waiting')"));
        q->addBindValue(at);
        q->addBindValue(e.approvalRequestId);
        if (!q.isPrepared() || !q->exec())
            second = sqliteErrorText(q->lastError());
    }
    if (first.isEmpty() && second.isEmpty())
        return true;
    *text = QStringLiteral("content_lifecycle_approval_expire_failed:") + (first.isEmpty() ? second : first);
    return false;
}

// The task's event, files, row and reservation, then its content released through the ledger. The release belongs
// to the same transaction: a release that fails leaves the task as it was, so a later pass selects it again and
// retries both (a cancelled task is never selected again).
bool expireTask(QSqlDatabase connection, VyrnContentLedgerService& ledger, qint64 at, qint64 taskPk,
                const TaskExpiry& e, QString* stepErr)
{
    const bool approvalExpired = e.reason == QLatin1String("pending_approval_retention_expired");
    if (approvalExpired && !e.approvalRequestId.isEmpty() && !cancelExpiredApproval(connection, at, e, stepErr))
        return false;
    struct Step {
        const char* sql;
        QVariantList values;
    };
    const Step steps[] = {
        // The event once per reason; never for a task that finished meanwhile.
        {"INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, from_state, to_state, "
         "reason_code, message, details_json, created_at) SELECT id, tenant_id, task_id, 'system', "
         "'task.retention_expired', status, ?, ?, 'task retention expired', '{}', ? FROM task WHERE id=? AND "
         "status NOT IN ('F','C') AND NOT EXISTS (SELECT 1 FROM task_event WHERE task_pk=? AND "
         "event_type='task.retention_expired' AND reason_code=?)",
         {e.newStatus, e.reason, at, taskPk, taskPk, e.reason}},
        {"UPDATE task_file SET status=CASE WHEN status='F' THEN status ELSE ? END, error_code=CASE WHEN status='F' "
         "THEN error_code ELSE ? END, updated_at=? WHERE task_pk=? AND status<>'C'",
         {e.newStatus, e.reason, at, taskPk}},
        {"UPDATE task SET status=?, cancelled_at=CASE WHEN ?='C' THEN COALESCE(cancelled_at,?) ELSE cancelled_at "
         "END, finished_at=CASE WHEN ?='E' THEN COALESCE(finished_at,?) ELSE finished_at END, "
         "approval_status=CASE WHEN ? THEN 'canceled' ELSE approval_status END, error_code=?, updated_at=? "
         "WHERE id=? AND status NOT IN ('F','C')",
         {e.newStatus, e.newStatus, at, e.newStatus, at, approvalExpired ? 1 : 0, e.reason, at, taskPk}},
        {"UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
         "released_at=COALESCE(released_at,?), release_reason=COALESCE(release_reason,?), updated_at=? WHERE "
         "reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) AND state='active'",
         {at, e.reason, at, taskPk}},
    };
    for (const Step& step : steps) {
        VyrnStatement q(connection, QString::fromLatin1(step.sql));
        for (const QVariant& v : step.values)
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            *stepErr = QStringLiteral("content_lifecycle_expire_update_failed:") + sqliteErrorText(q->lastError());
            return false;
        }
    }
    if (!ledger.releaseTerminalTaskContent(taskPk, e.reason, stepErr) && stepErr->isEmpty())
        *stepErr = QStringLiteral("content_lifecycle_release_failed");
    return stepErr->isEmpty();
}

// Step 5: the cursor moves on, or wraps after a pass that found nothing.
bool storeExpiryCursor(QSqlDatabase connection, const QList<qint64>& batch, qint64 cursor, qint64 wrapped, qint64 at,
                       QString* err)
{
    const qint64 nextCursor = batch.isEmpty() ? 0 : batch.last();
    const qint64 nextWrapped = batch.isEmpty() && cursor > 0 ? wrapped + 1 : wrapped;
    VyrnStatement q(connection,
                    QStringLiteral("INSERT INTO maintenance_scan_cursor(job_key, task_pk, file_pk, artifact_id, "
                                   "wrapped_count, updated_at) VALUES(?, ?, 0, 0, ?, ?) ON CONFLICT(job_key) DO UPDATE "
                                   "SET task_pk=excluded.task_pk, wrapped_count=excluded.wrapped_count, "
                                   "updated_at=excluded.updated_at"));
    q->addBindValue(QString::fromLatin1(kExpiryCursorKey));
    q->addBindValue(nextCursor);
    q->addBindValue(nextWrapped);
    q->addBindValue(at);
    if (!q.isPrepared() || !q->exec())
        return fail(err,
                    QStringLiteral("content_lifecycle_expiry_cursor_update_failed:") + sqliteErrorText(q->lastError()));
    return true;
}

}  // namespace

bool VyrnRetentionService::runContentLifecycleExpiry(QSqlDatabase connection, QString* err)
{
    const qint64 at = now();
    qint64 cursor = 0;
    qint64 wrapped = 0;
    QList<qint64> batch;
    if (!runBulkExpiry(connection, at, err) || !readExpiryCursor(connection, &cursor, &wrapped, err) ||
        !readExpiryBatch(connection, cursor, at, &batch, err))
        return false;

    // Step 4: each task in its own savepoint, its content released through the ledger within it; the tasks commit
    // in groups. A task that fails is rolled back to its savepoint and left for the next time the cursor comes
    // round, and the pass goes on with the tasks after it: one task that always fails must not hold back every task
    // behind it. A failure that leaves the transaction unusable ends the pass.
    VyrnContentLedgerService ledger(config, connection);
    ExpiryGroup group(connection, err);
    for (const qint64 taskPk : batch) {
        TaskExpiry e;
        bool found = false;
        QString text;
        if (!classifyExpiry(connection, at, taskPk, &e, &found, &text)) {
            if (group.open())
                group.commit();
            return fail(err, text);
        }
        if (!found)
            continue;
        if (!group.beginTask())
            return false;
        QString stepErr;
        if (!expireTask(connection, ledger, at, taskPk, e, &stepErr)) {
            if (!group.skipTask(taskPk, stepErr))
                return false;
            continue;
        }
        if (!group.endTask())
            return false;
    }
    if (group.open() && !group.commit())
        return false;
    return storeExpiryCursor(connection, batch, cursor, wrapped, at, err);
}

bool VyrnRetentionService::runContentLifecycleExpiryWithRetry(QSqlDatabase connection, QString* err)
{
    std::function<bool(int, QString*)> attemptHook;
    std::function<void(int)> sleeper;
    {
        ExpirySeam& s = expirySeam();
        const QMutexLocker lock(&s.mutex);
        attemptHook = s.attempt;
        sleeper = s.sleeper;
    }
    QString last;
    for (int attempt = 1; attempt <= kExpiryAttempts; ++attempt) {
        last.clear();
        QSqlDatabase copy = connection;
        const bool ok = attemptHook && !attemptHook(attempt, &last) ? false : runContentLifecycleExpiry(copy, &last);
        if (ok) {
            if (err)
                err->clear();
            return true;
        }
        const QString lower = last.toLower();
        const bool busy = lower.contains(QLatin1String("database is locked")) ||
                          lower.contains(QLatin1String("database table is locked")) ||
                          lower.contains(QLatin1String("sqlite_busy"));
        if (!busy || attempt == kExpiryAttempts)
            break;
        if (sleeper)
            sleeper(50 * attempt);
        else
            QThread::msleep(50 * attempt);
    }
    return fail(err, last);
}

void VyrnRetentionService::setContentLifecycleExpiryRetryForTesting(std::function<bool(int, QString*)> attempt,
                                                                    std::function<void(int)> sleeper)
{
    ExpirySeam& s = expirySeam();
    const QMutexLocker lock(&s.mutex);
    s.attempt = std::move(attempt);
    s.sleeper = std::move(sleeper);
}
