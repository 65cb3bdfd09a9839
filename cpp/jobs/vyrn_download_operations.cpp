// Download operations: one row of file_download_operation per attempt of a login session at one task file on one
// client platform. No transaction and no process lock: every statement stands alone, and the unique keys plus the
// conditions of the single updates (active, newest generation, state, content version) order concurrent requests.
#include "jobs/vyrn_job_service.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QSqlError>
#include <QUuid>

namespace {

// Whole seconds since the epoch. Row timestamps and the cleanup cutoff share this unit, so they
// compare directly.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Call it before the query object is used again, because the text after the colon is the error of
// its last statement.
QString withDriverText(const char* code, const QSqlQuery& q)
{
    return QStringLiteral("%1:%2").arg(QLatin1String(code), q.lastError().text());
}

// Empty text becomes a typed NULL. Used for shared_job_id, which kColumns turns back into '' on
// reading, so callers never meet the NULL.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// Qt binds a null QString as SQL NULL, which a comparison such as content_version=? never matches.
// An empty, non-null string keeps the comparison and the stored value well defined.
QVariant notNullText(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// Rounds of createDownloadOperation: a uniqueness conflict that persists (a leftover active row of the group under
// another user, say) must not spin a request thread for ever.
constexpr int kCreateRounds = 3;
// Seven days: 7 * 24 * 3600 = 604800.
constexpr qint64 kCleanupAgeSeconds = 604800;
// How many generations of one group the count-based cleanup leaves, the newest included.
constexpr int kGenerationsKept = 20;

// readOperation picks these up by position, 0 for operation_id up to 18 for updated_at. Adding or
// moving a column here means renumbering there.
const char kColumns[] =
    "operation_id, session_id, tenant_id, corp_id, node_id, user_id, task_id, file_id, platform, generation, state, "
    "active, terminal, retryable, reason_code, content_version, COALESCE(shared_job_id, ''), created_at, updated_at";

// The identity's columns; binds: session, tenant, node, user, task, file, platform.
const char kIdentityMatch[] =
    "session_id=? AND tenant_id=? AND node_id=? AND user_id=? AND task_id=? AND file_id=? AND platform=?";

// The row is the newest generation of its group (the outer table unaliased, the inner one "n").
const char kNewestOfGroup[] =
    "generation=(SELECT MAX(n.generation) FROM file_download_operation n WHERE "
    "n.session_id=file_download_operation.session_id AND n.tenant_id=file_download_operation.tenant_id AND "
    "n.node_id=file_download_operation.node_id AND n.task_id=file_download_operation.task_id AND "
    "n.file_id=file_download_operation.file_id AND n.platform=file_download_operation.platform)";

// Fills the seven placeholders of kIdentityMatch in their order, so call it exactly where that
// fragment stands among the other placeholders. corpId is left out, since the fragment does not
// compare it; only the insert stores it.
void bindIdentity(QSqlQuery& q, const VyrnDownloadOperationIdentity& identity)
{
    q.addBindValue(identity.sessionId);
    q.addBindValue(identity.tenantId);
    q.addBindValue(identity.nodeId);
    q.addBindValue(identity.userId);
    q.addBindValue(identity.taskId);
    q.addBindValue(identity.fileId);
    q.addBindValue(identity.platform);
}

// Expects q to stand on a row selected with kColumns. The integer flags become bools, any non-zero
// value counting as true.
void readOperation(const QSqlQuery& q, VyrnFileDownloadOperation* op)
{
    op->found = true;
    op->operationId = q.value(0).toString();
    op->sessionId = q.value(1).toString();
    op->tenantId = q.value(2).toLongLong();
    op->corpId = q.value(3).toString();
    op->nodeId = q.value(4).toString();
    op->userId = q.value(5).toLongLong();
    op->taskId = q.value(6).toString();
    op->fileId = q.value(7).toString();
    op->platform = q.value(8).toString();
    op->generation = q.value(9).toLongLong();
    op->state = q.value(10).toString();
    op->active = q.value(11).toInt() != 0;
    op->terminal = q.value(12).toInt() != 0;
    op->retryable = q.value(13).toInt() != 0;
    op->reasonCode = q.value(14).toString();
    op->contentVersion = q.value(15).toString();
    op->sharedJobId = q.value(16).toString();
    op->createdAt = q.value(17).toLongLong();
    op->updatedAt = q.value(18).toLongLong();
}

// Recognises a conflict by the message text, either through the index name or through SQLite's
// general wording. The second form also covers a unique key other than the active one.
bool isUniquenessConflict(const QString& driverText)
{
    return driverText.contains(QLatin1String("ux_file_download_operation_active")) ||
           driverText.contains(QLatin1String("UNIQUE constraint failed"));
}

}  // namespace

// The platform comparison is exact and case-sensitive, so "Web" is refused. corpId is required
// although lookups do not compare it, because a new row stores it.
bool VyrnDownloadOperationIdentity::isValid() const
{
    return !sessionId.isEmpty() && !corpId.isEmpty() && !nodeId.isEmpty() && !taskId.isEmpty() &&
           !fileId.isEmpty() && tenantId > 0 && userId > 0 &&
           (platform == QLatin1String("web") || platform == QLatin1String("electron"));
}

// Finds one operation by its id, and only for the identity that owns it. With another user's or
// session's identity the answer is the same "not found" as for an unknown id. A generation below 1
// means any generation. The other methods here use it both to check an operation first and to read
// back what they wrote.
bool VyrnJobService::findDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                                           qint64 generation, VyrnFileDownloadOperation* operation,
                                           QString* err) const
{
    // Cleared before the checks, so a failed call cannot leave the caller with the result of an
    // earlier one.
    if (operation)
        *operation = VyrnFileDownloadOperation();
    if (!identity.isValid() || operationId.isEmpty()) {
        setErr(err, QStringLiteral("bad_download_operation_identity"));
        return false;
    }
    VyrnStatement st(db, QStringLiteral("SELECT %1 FROM file_download_operation WHERE operation_id=? AND %2 "
                                        "AND (?<1 OR generation=?) LIMIT 1")
                             .arg(QLatin1String(kColumns), QLatin1String(kIdentityMatch)));
    QSqlQuery& q = st.query();
    q.addBindValue(operationId);
    bindIdentity(q, identity);
    // Bound twice, for the two halves of (?<1 OR generation=?). With 0 the first half is true and
    // the number does not matter; with 3 only a row of generation 3 passes.
    q.addBindValue(generation);
    q.addBindValue(generation);
    if (!q.exec()) {
        setErr(err, withDriverText("download_operation_lookup_failed", q));
        return false;
    }
    // Unlike a missing job in readJobProgress, a missing operation is a failure with its own code.
    if (!q.next()) {
        setErr(err, QStringLiteral("download_operation_not_found"));
        return false;
    }
    if (operation)
        readOperation(q, operation);
    return true;
}

// Returns the identity's active operation or starts a new one. Each round cleans up, looks for an
// active row and, without one, inserts the next generation. When two requests insert at once, the
// unique key lets one through; the other goes round again, finds the winner's row and returns it
// with *reused set.
bool VyrnJobService::createDownloadOperation(const VyrnDownloadOperationIdentity& identity,
                                             VyrnFileDownloadOperation* operation, bool* reused, QString* err)
{
    QString lastConflict;
    for (int round = 0; round < kCreateRounds; ++round) {
        // Reset in each round, so nothing from a round that ended in a conflict reaches the
        // caller.
        if (operation)
            *operation = VyrnFileDownloadOperation();
        if (reused)
            *reused = false;
        if (!identity.isValid()) {
            setErr(err, QStringLiteral("bad_download_operation_identity"));
            return false;
        }
        // Housekeeping only: its result and error are dropped, so a failed cleanup does not stop a
        // download from starting.
        cleanupDownloadOperations(nowSeconds() - kCleanupAgeSeconds, kGenerationsKept, nullptr);

        {
            // This lookup includes the user, while the generation numbers below are counted
            // without it. An active row of another user in the same group is therefore not reused
            // here.
            VyrnStatement st(db, QStringLiteral("SELECT %1 FROM file_download_operation WHERE %2 AND active=1 LIMIT 1")
                                     .arg(QLatin1String(kColumns), QLatin1String(kIdentityMatch)));
            QSqlQuery& q = st.query();
            bindIdentity(q, identity);
            if (!q.exec()) {
                setErr(err, withDriverText("download_operation_active_lookup_failed", q));
                return false;
            }
            if (q.next()) {
                if (operation)
                    readOperation(q, operation);
                if (reused)
                    *reused = true;
                return true;
            }
        }

        // Made anew in each round, so a retry never repeats the id of a refused insert.
        const QString operationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const qint64 now = nowSeconds();
        // The next number is computed inside the insert itself. MAX without GROUP BY yields one
        // row even for an empty group, so the first attempt gets COALESCE(NULL, 0) + 1 = 1, and a
        // group whose highest is 4 gets 5. The row starts active in state 'checking' with an empty
        // content version, which the first sync that knows a version fills in.
        VyrnStatement st(db, QStringLiteral(
            "INSERT INTO file_download_operation (operation_id, session_id, tenant_id, corp_id, node_id, user_id, "
            "task_id, file_id, platform, generation, state, active, terminal, retryable, reason_code, "
            "content_version, created_at, updated_at) "
            "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(MAX(generation), 0) + 1, 'checking', 1, 0, 0, '', '', ?, ? "
            "FROM file_download_operation WHERE session_id=? AND tenant_id=? AND node_id=? AND task_id=? "
            "AND file_id=? AND platform=?"));
        QSqlQuery& q = st.query();
        q.addBindValue(operationId);
        q.addBindValue(identity.sessionId);
        q.addBindValue(identity.tenantId);
        q.addBindValue(identity.corpId);
        q.addBindValue(identity.nodeId);
        q.addBindValue(identity.userId);
        q.addBindValue(identity.taskId);
        q.addBindValue(identity.fileId);
        q.addBindValue(identity.platform);
        q.addBindValue(now);
        q.addBindValue(now);
        // From here the binds belong to the WHERE clause that selects the group, after nine column
        // values and two timestamps. The user is absent on purpose of the numbering: generations
        // run across users.
        q.addBindValue(identity.sessionId);
        q.addBindValue(identity.tenantId);
        q.addBindValue(identity.nodeId);
        q.addBindValue(identity.taskId);
        q.addBindValue(identity.fileId);
        q.addBindValue(identity.platform);
        // Generation 0 asks for any, because the number was assigned by the database and is not
        // known here. The new operation id already picks out the row.
        if (q.exec())
            return findDownloadOperation(identity, operationId, 0, operation, err);
        const QString driverText = q.lastError().text();
        // Only a uniqueness conflict is worth another round; any other driver error would most
        // likely return and is reported at once.
        if (!isUniquenessConflict(driverText)) {
            setErr(err, QStringLiteral("download_operation_create_failed:") + driverText);
            return false;
        }
        lastConflict = driverText;
    }
    // Reached only when every round ended in a conflict, so the last driver text explains the
    // failure.
    setErr(err, QStringLiteral("download_operation_create_failed:") + lastConflict);
    return false;
}

// Records the progress of a preparation on its operation. It reads the row, decides whether the
// content changed under it, writes with a condition and reads the row back. terminal=true also
// clears active, which lets createDownloadOperation start the next generation. The generation must
// be the real one: 0 passes the lookup but matches no row in the update.
bool VyrnJobService::syncDownloadOperation(const VyrnDownloadOperationIdentity& identity, const QString& operationId,
                                           qint64 generation, const QString& contentVersion, const QString& state,
                                           bool terminal, bool retryable, const QString& reasonCode,
                                           const QString& sharedJobId, VyrnFileDownloadOperation* operation,
                                           QString* err)
{
    VyrnFileDownloadOperation current;
    if (!findDownloadOperation(identity, operationId, generation, &current, err))
        return false;
    // A late report on a finished operation changes nothing and still succeeds; the caller
    // receives the stored row and sees its final state.
    if (!current.active) {
        if (operation)
            *operation = current;
        return true;
    }
    QString newState = state;
    QString reason = reasonCode;
    // An operation stays tied to the first version it learned. If 'v1' is stored and 'v2' is
    // reported, the caller's state is replaced by a terminal, retryable 'stale'. If either side is
    // empty there is nothing to compare and the report goes through.
    if (!current.contentVersion.isEmpty() && !contentVersion.isEmpty() && current.contentVersion != contentVersion) {
        newState = QStringLiteral("stale");
        reason = QStringLiteral("prepared_content_changed");
        terminal = true;
        retryable = true;
    }
    const qint64 now = nowSeconds();
    // The CASE sets content_version only while it is empty, so a stale operation keeps its
    // original version. active=1 and the newest-generation test are repeated here because the row
    // may have changed since it was read. shared_job_id is overwritten each time, with NULL for an
    // empty id.
    VyrnStatement st(db, QStringLiteral(
        "UPDATE file_download_operation SET state=?, active=?, terminal=?, retryable=?, reason_code=?, "
        "content_version=CASE WHEN content_version='' THEN ? ELSE content_version END, shared_job_id=?, "
        "updated_at=?, finished_at=CASE WHEN ?=1 THEN ? ELSE finished_at END "
        "WHERE operation_id=? AND %1 AND generation=? AND active=1 AND %2")
                             .arg(QLatin1String(kIdentityMatch), QLatin1String(kNewestOfGroup)));
    QSqlQuery& q = st.query();
    q.addBindValue(newState);
    // active and terminal are written as opposites from the one flag.
    q.addBindValue(terminal ? 0 : 1);
    q.addBindValue(terminal ? 1 : 0);
    q.addBindValue(retryable ? 1 : 0);
    q.addBindValue(notNullText(reason.left(128)));
    q.addBindValue(notNullText(contentVersion));
    q.addBindValue(textOrNull(sharedJobId));
    q.addBindValue(now);
    q.addBindValue(terminal ? 1 : 0);
    q.addBindValue(now);
    q.addBindValue(operationId);
    bindIdentity(q, identity);
    q.addBindValue(generation);
    if (!q.exec()) {
        setErr(err, withDriverText("download_operation_sync_failed", q));
        return false;
    }
    // No row matched: between the read and this update the operation ended or a newer generation
    // appeared.
    if (q.numRowsAffected() < 1) {
        setErr(err, QStringLiteral("download_operation_stale"));
        return false;
    }
    // Read back rather than assembled from the arguments, because the stored version may differ
    // from the reported one.
    VyrnFileDownloadOperation updated;
    if (!findDownloadOperation(identity, operationId, generation, &updated, err))
        return false;
    if (operation)
        *operation = updated;
    return true;
}

// Ends an active operation at the user's wish. Repeating the call is harmless: an operation
// already cancelled is returned as a success, while one that ended otherwise is refused.
bool VyrnJobService::cancelDownloadOperation(const VyrnDownloadOperationIdentity& identity,
                                             const QString& operationId, qint64 generation,
                                             VyrnFileDownloadOperation* operation, QString* err)
{
    VyrnFileDownloadOperation current;
    if (!findDownloadOperation(identity, operationId, generation, &current, err))
        return false;
    // Must come before the next check. A cancelled row is inactive and terminal too, so the other
    // order would turn a repeated cancel into an error.
    if (current.state == QLatin1String("cancelled")) {
        if (operation)
            *operation = current;
        return true;
    }
    if (!current.active || current.terminal) {
        setErr(err, QStringLiteral("download_operation_terminal"));
        return false;
    }
    const qint64 now = nowSeconds();
    // Writes retryable=1 and frees the active slot, so the same identity can start a new attempt.
    // The conditions let a concurrent sync or authorization that finished first win.
    VyrnStatement st(db, QStringLiteral(
        "UPDATE file_download_operation SET state='cancelled', active=0, terminal=1, retryable=1, "
        "reason_code='user_cancelled', cancelled_at=?, finished_at=?, updated_at=? "
        "WHERE operation_id=? AND %1 AND generation=? AND active=1 AND %2")
                             .arg(QLatin1String(kIdentityMatch), QLatin1String(kNewestOfGroup)));
    QSqlQuery& q = st.query();
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(operationId);
    bindIdentity(q, identity);
    q.addBindValue(generation);
    if (!q.exec()) {
        setErr(err, withDriverText("download_operation_cancel_failed", q));
        return false;
    }
    if (q.numRowsAffected() < 1) {
        setErr(err, QStringLiteral("download_operation_stale"));
        return false;
    }
    VyrnFileDownloadOperation updated;
    if (!findDownloadOperation(identity, operationId, generation, &updated, err))
        return false;
    if (operation)
        *operation = updated;
    return true;
}

// Turns a ready operation into 'authorized', once. There is no read beforehand: the single update
// carries all conditions, so of two concurrent calls one finds state='ready' and the other changes
// no row.
bool VyrnJobService::authorizeDownloadOperation(const VyrnDownloadOperationIdentity& identity,
                                                const QString& operationId, qint64 generation,
                                                const QString& contentVersion, VyrnFileDownloadOperation* operation,
                                                QString* err)
{
    const qint64 now = nowSeconds();
    VyrnStatement st(db, QStringLiteral(
        "UPDATE file_download_operation SET state='authorized', active=0, terminal=1, retryable=0, reason_code='', "
        "authorized_at=?, finished_at=?, updated_at=? "
        "WHERE operation_id=? AND %1 AND generation=? AND state='ready' AND active=1 AND terminal=0 "
        "AND content_version=? AND %2")
                             .arg(QLatin1String(kIdentityMatch), QLatin1String(kNewestOfGroup)));
    QSqlQuery& q = st.query();
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(operationId);
    bindIdentity(q, identity);
    q.addBindValue(generation);
    // Compared for equality, so the version must be exactly the one the operation recorded when it
    // was synced.
    q.addBindValue(notNullText(contentVersion));
    if (!q.exec()) {
        setErr(err, withDriverText("download_operation_authorize_failed", q));
        return false;
    }
    // One code for several causes: not ready yet, already authorized or cancelled, superseded by a
    // newer generation, or another content version.
    if (q.numRowsAffected() < 1) {
        setErr(err, QStringLiteral("download_operation_stale_or_not_ready"));
        return false;
    }
    VyrnFileDownloadOperation updated;
    if (!findDownloadOperation(identity, operationId, generation, &updated, err))
        return false;
    if (operation)
        *operation = updated;
    return true;
}

// Prunes ended operations over the whole table, not just one identity, first by age and then by
// count. Both deletes spare active rows and the newest generation of each group. Keeping the
// newest matters: createDownloadOperation takes MAX(generation) + 1, and without that row numbers
// would start again.
bool VyrnJobService::cleanupDownloadOperations(qint64 cutoff, int generationsKept, QString* err)
{
    // Ties the inner rows to the group of the row being deleted. The strict comparison leaves out
    // the row itself, so the newest one finds nothing newer.
    static const QString newerInGroup = QStringLiteral(
        "FROM file_download_operation n WHERE n.session_id=file_download_operation.session_id "
        "AND n.tenant_id=file_download_operation.tenant_id AND n.node_id=file_download_operation.node_id "
        "AND n.task_id=file_download_operation.task_id AND n.file_id=file_download_operation.file_id "
        "AND n.platform=file_download_operation.platform AND n.generation>file_download_operation.generation");
    {
        VyrnStatement st(db, QStringLiteral("DELETE FROM file_download_operation WHERE active=0 AND updated_at<? "
                                            "AND EXISTS (SELECT 1 %1)")
                                 .arg(newerInGroup));
        QSqlQuery& q = st.query();
        q.addBindValue(cutoff);
        if (!q.exec()) {
            setErr(err, withDriverText("download_operation_cleanup_age_failed", q));
            return false;
        }
    }
    // With generations 1 to 25, all ended, and 20 to keep, generation 5 has 20 newer ones and
    // goes, while 6 has 19 and stays. Generations 6 to 25 remain.
    VyrnStatement st(db, QStringLiteral("DELETE FROM file_download_operation WHERE active=0 "
                                        "AND (SELECT COUNT(*) %1)>=?")
                             .arg(newerInGroup));
    QSqlQuery& q = st.query();
    // At least 1, because COUNT(*)>=0 holds for any row and would delete the newest generation as
    // well.
    q.addBindValue(generationsKept < 1 ? 1 : generationsKept);
    if (!q.exec()) {
        setErr(err, withDriverText("download_operation_cleanup_generation_failed", q));
        return false;
    }
    return true;
}
