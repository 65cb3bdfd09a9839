// A task's storage reservation over its life: replacing one that no longer serves, and giving back what tasks that
// ended in error still hold.
#include "storage/vyrn_storage_control.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>

#include <limits>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
const QString kMetadataUnavailable = QStringLiteral("storage_metadata_unavailable");

// Adds without signed overflow at the upper end: kMax - 1 plus 5 gives kMax. A negative sum is not
// clamped.
qint64 addSat(qint64 a, qint64 b)
{
    if (a > 0 && b > kMax - a)
        return kMax;
    return a + b;
}

bool isSettledState(const QString& state)
{
    return state == QLatin1String("released") || state == QLatin1String("committed") ||
           state == QLatin1String("failed");
}

// "expired" is known but not settled, so mergeOpenRows still counts what such a row has left.
bool isKnownState(const QString& state)
{
    return state == QLatin1String("active") || state == QLatin1String("expired") || isSettledState(state);
}

// The tasks in error bound to a reservation: the task names it, and the reservation's rows are owned by that task.
// The unary '+' keeps the planner on the task's reservation index instead of its status indexes.
const char kBoundFailedTask[] =
    "t.storage_reservation_id=r.reservation_id AND {unindexed(t.status)}='E' AND t.task_id<>'' AND t.tenant_id=r.tenant_id "
    "AND r.owner_type='task' AND r.owner_key=t.task_id";

}  // namespace

// Reduces an error code to a short form that can be stored and compared. The detail after the
// first ':' is dropped, so "IO error (5):sda" becomes "io_error__5_", and codes that differ only
// in detail or letter case come out equal.
QString normalizedReleaseCode(const QString& errorCode)
{
    QString code = errorCode.trimmed().toLower();
    const qsizetype colon = code.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        code.truncate(colon);
    QString out;
    out.reserve(code.size());
    int points = 0;
    // The limit of 120 counts code points, not UTF-16 units: a surrogate pair advances i by two
    // but points by one, so a pair is not cut in half at the end.
    for (qsizetype i = 0; i < code.size() && points < 120; ++points) {
        const QChar c = code.at(i);
        if (c.isHighSurrogate() && i + 1 < code.size() && code.at(i + 1).isLowSurrogate()) {
            const char32_t ucs = QChar::surrogateToUcs4(c, code.at(i + 1));
            if (QChar::isLetterOrNumber(ucs)) {
                out.append(c);
                out.append(code.at(i + 1));
            } else {
                out.append(QLatin1Char('_'));
            }
            i += 2;
            continue;
        }
        const ushort u = c.unicode();
        const bool asciiKept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                               u == '-' || u == '_';
        // Letters and digits outside ASCII are kept; a surrogate without its partner becomes '_',
        // which keeps the result valid Unicode.
        const bool otherKept = u > 127 && !c.isSurrogate() && c.isLetterOrNumber();
        out.append(asciiKept || otherKept ? c : QChar(QLatin1Char('_')));
        ++i;
    }
    // An empty input, or one that starts with ':', gives "unspecified", so the release reason
    // built from it always has a code.
    return out.isEmpty() ? QStringLiteral("unspecified") : out;
}

namespace {

// The task whose reservation is replaced, as it stands when the refresh starts.
struct RefreshTask {
    qint64 tenantId = 0;
    QString corpId, taskId, oldId, localNode, srcNode, dstNode, stage, dstType;
};

bool readRefreshTask(const QSqlDatabase& db, qint64 taskPk, RefreshTask* task)
{
    // COALESCE turns the nullable columns into empty strings, so the later comparisons need no
    // separate case for NULL. A missing task answers false, just as a failed query does.
    VyrnStatement q(db, QStringLiteral("SELECT tenant_id, COALESCE(corp_id, ''), task_id, "
                                       "COALESCE(storage_reservation_id, ''), local_node, src_node, "
                                       "COALESCE(dst_node, ''), stage, COALESCE(dst_type, '') FROM task WHERE id=?"));
    if (!q.isPrepared())
        return false;
    q->addBindValue(taskPk);
    if (!q->exec() || !q->next())
        return false;
    task->tenantId = q->value(0).toLongLong();
    task->corpId = q->value(1).toString();
    task->taskId = q->value(2).toString();
    task->oldId = q->value(3).toString();
    task->localNode = q->value(4).toString();
    task->srcNode = q->value(5).toString();
    task->dstNode = q->value(6).toString();
    task->stage = q->value(7).toString();
    task->dstType = q->value(8).toString();
    return true;
}

// What the reservation is for: a library upload or a send, or on the receiving node of a transfer its receive.
void refreshOperationOf(const RefreshTask& task, QString* operation, QString* ownerType)
{
    *operation = task.dstType == QLatin1String("library") ? QStringLiteral("library_upload")
                                                           : QStringLiteral("send");
    *ownerType = QStringLiteral("task");
    // This case overrides both choices above, a library upload included. It needs a source other
    // than the local node, so a task whose source and destination are the same node keeps its own
    // operation. Rows owned as "node_transfer" are also outside reconcileTerminalReservations,
    // which matches the owner type "task".
    if (task.stage == QLatin1String("X") && !task.localNode.isEmpty() && task.localNode == task.dstNode &&
        task.srcNode != task.localNode) {
        *operation = QStringLiteral("cross_node_receive");
        *ownerType = QStringLiteral("node_transfer");
    }
}

// What the old reservation's open rows still hold goes into the requirements, role by role, the larger figure
// winning; false when a row does not belong to the task or nothing is open.
bool mergeOpenRows(const QSqlDatabase& db, const RefreshTask& task, StorageRequirements* merged)
{
    VyrnStatement q(db, QStringLiteral("SELECT tenant_id, corp_id, owner_key, volume_role, granted_bytes, "
                                       "consumed_bytes, reserved_inodes, state, margin_bytes FROM storage_reservation "
                                       "WHERE reservation_id=? ORDER BY id"));
    if (!q.isPrepared())
        return false;
    q->addBindValue(task.oldId);
    if (!q->exec())
        return false;
    int rows = 0;
    while (q->next()) {
        ++rows;
        const QString role = q->value(3).toString();
        const qint64 granted = q->value(4).toLongLong();
        const qint64 consumed = q->value(5).toLongLong();
        const qint64 inodes = q->value(6).toLongLong();
        const QString state = q->value(7).toString();
        // A single row that belongs to another tenant, corp or task, or whose figures contradict
        // each other, refuses the whole merge. Settled rows are checked too, before they are
        // passed over.
        if (q->value(0).toLongLong() != task.tenantId || q->value(1).toString() != task.corpId ||
            q->value(2).toString() != task.taskId || role.isEmpty() || granted < 0 || consumed < 0 || inodes < 0 ||
            consumed > granted || !isKnownState(state))
            return false;
        if (isSettledState(state))
            continue;
        // With 1000 granted and 400 consumed, 600 are still held: a caller asking for 500 gets
        // 600, one asking for 900 keeps 900. Two open rows of one role are not added up either;
        // the larger remainder counts.
        merged->bytesByRole.insert(role, qMax(merged->bytesByRole.value(role, 0), granted - consumed));
        merged->inodesByRole.insert(role, qMax(merged->inodesByRole.value(role, 0), inodes));
        // The replacement keeps the larger margin, so that the volume's margin is not lost with the old row.
        merged->marginBytesByRole.insert(
            role, qMax(merged->marginBytesByRole.value(role, 0), qMax<qint64>(q->value(8).toLongLong(), 0)));
    }
    // A reservation id without any row is refused, whatever the caller asked for.
    return rows != 0 && !merged->bytesByRole.isEmpty();
}

// The task's files, the chunks they still miss and the files not yet finalized.
struct RefreshFileCounts {
    qint64 files = 0;
    qint64 missingChunks = 0;
    qint64 unfinished = 0;
};

bool readFileCounts(const QSqlDatabase& db, qint64 taskPk, RefreshFileCounts* counts)
{
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(*), TOTAL(CASE WHEN chunk_cnt>chunk_fin_cnt THEN "
                                       "chunk_cnt-chunk_fin_cnt ELSE 0 END), "
                                       "TOTAL(CASE WHEN status<>'F' THEN 1 ELSE 0 END) FROM task_file "
                                       "WHERE task_pk=?"));
    if (!q.isPrepared())
        return false;
    q->addBindValue(taskPk);
    if (!q->exec() || !q->next())
        return false;
    counts->files = q->value(0).toLongLong();
    counts->missingChunks = static_cast<qint64>(q->value(1).toDouble());
    counts->unfinished = static_cast<qint64>(q->value(2).toDouble());
    // A task without files is an error here: there would be nothing to size the new reservation
    // by.
    return counts->files >= 1;
}

// The archive's inodes from every file's plan: two per archived file, three when it is also encrypted. False when
// a file has no plan.
bool mergeArchiveInodes(const QSqlDatabase& db, qint64 taskPk, qint64 files, StorageRequirements* merged)
{
    const QString archive = QStringLiteral("archive");
    VyrnStatement q(db, QStringLiteral(
                            "SELECT COUNT(*), "
                            "TOTAL(EXISTS(SELECT 1 FROM file_security_processing_plan_stage s WHERE s.plan_pk=p.id "
                            "  AND s.step_key='archive' AND s.applicable=1)), "
                            "TOTAL(EXISTS(SELECT 1 FROM file_security_processing_plan_stage s WHERE s.plan_pk=p.id "
                            "  AND s.step_key='crypto' AND s.applicable=1)) "
                            "FROM task_file f JOIN file_security_processing_plan p ON p.file_pk=f.id "
                            "WHERE f.task_pk=?"));
    if (!q.isPrepared())
        return false;
    q->addBindValue(taskPk);
    // The join drops files without a plan, so a count below the task's file count shows that some
    // file has none. Refusing then avoids reserving too few inodes.
    if (!q->exec() || !q->next() || q->value(0).toLongLong() != files)
        return false;
    const qint64 archiveFiles = static_cast<qint64>(q->value(1).toDouble());
    // One file with an applicable crypto step raises the factor for all archived files: five
    // archived files need 10 inodes without encryption and 15 as soon as one file is encrypted.
    // The estimate errs on the high side.
    const bool crypto = q->value(2).toDouble() > 0;
    merged->inodesByRole.insert(archive, qMax(merged->inodesByRole.value(archive, 0),
                                              archiveFiles * (crypto ? 3 : 2)));
    return true;
}

bool expireReplacedRows(const QSqlDatabase& db, const QString& oldId, qint64 at)
{
    // The rows stop holding room but keep granted_bytes and consumed_bytes, so mergeOpenRows can
    // still work out the remainder from them later. A release time or reason already set is kept,
    // which makes a repeated call harmless. No matching row also counts as success.
    VyrnStatement q(db, QStringLiteral(
                            "UPDATE storage_reservation SET state='expired', reserved_bytes=0, reserved_inodes=0, "
                            "released_at=COALESCE(released_at, ?), "
                            "release_reason=CASE WHEN COALESCE(release_reason, '')='' "
                            "THEN 'reservation_expired_replaced' ELSE release_reason END, updated_at=? "
                            "WHERE reservation_id=? AND state IN ('active','expired')"));
    if (!q.isPrepared())
        return false;
    q->addBindValue(at);
    q->addBindValue(at);
    q->addBindValue(oldId);
    return q->exec();
}

// Points the task at the new reservation while it still names the old one; true also when the task already names
// the new one.
bool pointTaskAt(const QSqlDatabase& db, qint64 taskPk, const QString& oldId, const QString& newId, qint64 at)
{
    // The old id in the WHERE clause makes this a compare-and-set: if the task was pointed
    // elsewhere since it was read, no row changes and the other writer's choice stands.
    VyrnStatement point(db, QStringLiteral("UPDATE task SET storage_reservation_id=?, storage_last_checked_at=?, "
                                           "updated_at=? WHERE id=? AND COALESCE(storage_reservation_id, '')=?"));
    if (!point.isPrepared())
        return false;
    point->addBindValue(newId);
    point->addBindValue(at);
    point->addBindValue(at);
    point->addBindValue(taskPk);
    point->addBindValue(oldId);
    if (!point->exec())
        return false;
    if (point->numRowsAffected() == 1)
        return true;
    // Nothing was updated, so the current id decides: the new one means the work is already done,
    // while another id or a vanished task is a failure.
    VyrnStatement again(db, QStringLiteral("SELECT COALESCE(storage_reservation_id, '') FROM task WHERE id=?"));
    if (!again.isPrepared())
        return false;
    again->addBindValue(taskPk);
    return again->exec() && again->next() && again->value(0).toString() == newId;
}

}  // namespace

// Replaces the task's reservation in a fixed order: read and check the old one, raise the
// requirements to what it still holds and what the files still need, expire the old rows, reserve
// anew, then point the task at the result. Up to the expiry nothing is written, so a refusal
// before it leaves the old reservation as it was.
StorageReservationResult VyrnStorageControlService::refreshTaskReservation(qint64 taskPk,
                                                                           const StorageRequirements& requirements,
                                                                           qint64 ttlSeconds)
{
    StorageRequirements merged = requirements;
    // merged is captured by reference, so the refusal reports the bytes required as far as they
    // had been merged when it is built.
    auto refuse = [&](const QString& role = QString()) {
        StorageReservationResult result;
        result.error = makeStorageError(kMetadataUnavailable, role, totalRequiredBytes(merged), 0, true, 0);
        return result;
    };

    RefreshTask task;
    if (!readRefreshTask(db, taskPk, &task))
        return refuse();
    // A task with no reservation, or with the id that marks admission as disabled, has no rows to
    // replace.
    if (task.oldId.isEmpty() || task.oldId == storageAdmissionDisabledId())
        return refuse();
    QString operation, ownerType;
    refreshOperationOf(task, &operation, &ownerType);
    if (!mergeOpenRows(db, task, &merged))
        return refuse();

    RefreshFileCounts counts;
    if (!readFileCounts(db, taskPk, &counts))
        return refuse();
    const QString data = QStringLiteral("data");
    const QString archive = QStringLiteral("archive");
    // With 30 missing chunks and 2 unfinished files the data volume needs 30 + 4 * 2 = 38 inodes;
    // a larger figure from the caller or the old rows wins. Roles for which no bytes are asked get
    // no inode estimate.
    if (merged.bytesByRole.contains(data))
        merged.inodesByRole.insert(data, qMax(merged.inodesByRole.value(data, 0),
                                              addSat(counts.missingChunks, 4 * counts.unfinished)));
    if (merged.bytesByRole.contains(archive) && !mergeArchiveInodes(db, taskPk, counts.files, &merged))
        return refuse(archive);

    const qint64 at = now();
    // The old rows give up their room before the new reservation is requested, so the task does
    // not hold both at once. If reserve then refuses, the task still names the old id, and a later
    // refresh can read the remaining bytes from the expired rows; their inodes are zeroed, but
    // those for data and archive are counted afresh.
    if (!expireReplacedRows(db, task.oldId, at))
        return refuse();
    // The request text depends on the task and the old id alone, so a repeated attempt to replace
    // the same reservation sends the same one: task 42 with old id abc gives
    // "task-reservation-refresh:42:abc".
    StorageReservationResult result =
        reserve(task.tenantId, task.corpId, operation, ownerType, task.taskId,
                QStringLiteral("task-reservation-refresh:%1:%2").arg(taskPk).arg(task.oldId), merged, ttlSeconds);
    // This refusal goes back unchanged, so the caller sees the error of reserve and not the
    // general metadata error.
    if (!result.ok())
        return result;
    if (pointTaskAt(db, taskPk, task.oldId, result.reservationId, at))
        return result;
    // The task does not name the new reservation, so it is given back here; otherwise it would
    // hold room that no task uses.
    releaseReservation(result.reservationId, QStringLiteral("reservation_refresh_task_changed"));
    return refuse();
}

// Releases reservations still held by tasks in error, unless a processing lease on one of their
// files is alive. Candidates are gathered outside the transaction and checked again inside it, as
// a task or lease may change in between. Returns the number of reservations released, 0 when there
// is nothing to do, and -1 on failure.
int VyrnStorageControlService::reconcileTerminalReservations(int limit, QString* err)
{
    if (limit < 1)
        return 0;
    if (!db.isValid() || !db.isOpen()) {
        setErr(err, kMetadataUnavailable);
        return -1;
    }
    // One moment serves both lease checks and the release time, so a lease cannot count as alive
    // in one check and expired in the other merely because time passed.
    const qint64 at = now();
    // This fragment refers to the outer alias r and the placeholder :now, so a query that embeds
    // it must select from storage_reservation r and bind :now. A lease without an expiry time
    // counts as alive.
    const QString leaseAlive = QStringLiteral(
        "EXISTS(SELECT 1 FROM task t JOIN task_file f ON f.task_pk=t.id JOIN processing_lease l "
        "ON l.content_object_id=f.content_object_id WHERE %1 AND l.state='active' "
        "AND (l.expires_at IS NULL OR l.expires_at>:now))")
                                   .arg(QLatin1String(kBoundFailedTask));

    // The ids are collected first and the query is closed with its block, before the transaction
    // begins. A reservation whose rows disagree on owner or tenant is left out altogether; IS
    // DISTINCT FROM treats two NULL tenants as equal. The oldest reservations come first.
    QStringList candidates;
    {
        // Driven by the active rows (a partial index), each reaching its task through the task's reservation index.
        VyrnStatement q(db, QStringLiteral(
                                "SELECT r.reservation_id, MIN(r.id) AS first_id FROM storage_reservation r "
                                "WHERE r.state='active' AND r.reservation_id<>'' "
                                "AND EXISTS(SELECT 1 FROM task t WHERE %1) "
                                "AND NOT EXISTS(SELECT 1 FROM storage_reservation o WHERE "
                                "o.reservation_id=r.reservation_id AND (o.owner_type<>'task' "
                                "OR o.owner_key<>r.owner_key OR o.tenant_id IS DISTINCT FROM r.tenant_id)) "
                                "AND NOT %2 GROUP BY r.reservation_id ORDER BY first_id LIMIT :limit")
                                .arg(QLatin1String(kBoundFailedTask), leaseAlive));
        if (q.isPrepared()) {
            q->bindValue(QStringLiteral(":now"), at);
            // One call takes at most 100 reservations, whatever limit is given, which bounds the
            // length of the transaction.
            q->bindValue(QStringLiteral(":limit"), qMin(limit, 100));
            if (q->exec()) {
                while (q->next()) {
                    const QString id = q->value(0).toString();
                    if (!id.isEmpty())
                        candidates << id;
                }
            } else {
                setErr(err, QStringLiteral("terminal_reservation_reconcile_query_failed:%1")
                                .arg(sqliteErrorText(q->lastError())));
                return -1;
            }
        } else {
            setErr(err, QStringLiteral("terminal_reservation_reconcile_query_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
            return -1;
        }
    }
    if (candidates.isEmpty())
        return 0;

    QString beginErr;
    if (!beginStorageTransaction(db, &beginErr, platform.sleepMs)) {
        setErr(err, QStringLiteral("terminal_reservation_reconcile_tx_begin_failed:%1").arg(beginErr));
        return -1;
    }
    // A failure undoes the whole batch: releases already made for earlier candidates are rolled
    // back too, so -1 means that nothing was released.
    auto fail = [&](const QString& text) {
        rollbackStorageTransaction(db);
        setErr(err, text);
        return -1;
    };
    int released = 0;
    for (const QString& id : std::as_const(candidates)) {
        QStringList codes;
        {
            // Repeats the binding test inside the transaction. No row means that the reservation
            // is no longer active or its task no longer in error, and the candidate is skipped.
            VyrnStatement q(db, QStringLiteral("SELECT DISTINCT COALESCE(t.error_code, '') FROM storage_reservation r "
                                               "JOIN task t ON %1 WHERE r.reservation_id=? AND r.state='active'")
                                    .arg(QLatin1String(kBoundFailedTask)));
            if (!q.isPrepared())
                return fail(QStringLiteral("terminal_reservation_reconcile_metadata_failed:%1")
                                .arg(sqliteErrorText(q->lastError())));
            q->addBindValue(id);
            if (!q->exec())
                return fail(QStringLiteral("terminal_reservation_reconcile_metadata_failed:%1")
                                .arg(sqliteErrorText(q->lastError())));
            while (q->next())
                codes << q->value(0).toString();
        }
        if (codes.isEmpty())
            continue;
        const QString code = normalizedReleaseCode(codes.first());
        // The codes are compared in normalized form: "IO:disk1" and "io:disk2" agree as "io".
        // Codes that still differ leave no single release reason to record, so the batch stops
        // instead of picking one.
        for (const QString& other : std::as_const(codes)) {
            if (normalizedReleaseCode(other) != code)
                return fail(QStringLiteral("terminal_reservation_reconcile_task_error_conflict"));
        }
        {
            VyrnStatement q(db, QStringLiteral("SELECT %1 FROM storage_reservation r WHERE r.reservation_id=:id "
                                               "AND r.state='active' LIMIT 1")
                                    .arg(leaseAlive));
            if (!q.isPrepared())
                return fail(QStringLiteral("terminal_reservation_reconcile_lease_check_failed:%1")
                                .arg(sqliteErrorText(q->lastError())));
            q->bindValue(QStringLiteral(":id"), id);
            q->bindValue(QStringLiteral(":now"), at);
            if (!q->exec())
                return fail(QStringLiteral("terminal_reservation_reconcile_lease_check_failed:%1")
                                .arg(sqliteErrorText(q->lastError())));
            // A lease taken since the candidates were read keeps this reservation for now; the
            // others go on.
            if (q->next() && q->value(0).toInt() != 0)
                continue;
        }
        VyrnStatement q(db, QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                           "reserved_inodes=0, released_at=?, updated_at=?, release_reason=? "
                                           "WHERE reservation_id=? AND state='active'"));
        if (!q.isPrepared())
            return fail(QStringLiteral("terminal_reservation_reconcile_release_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
        q->addBindValue(at);
        q->addBindValue(at);
        q->addBindValue(QStringLiteral("reconciled_terminal_error:") + code);
        q->addBindValue(id);
        if (!q->exec())
            return fail(QStringLiteral("terminal_reservation_reconcile_release_failed:%1")
                            .arg(sqliteErrorText(q->lastError())));
        // Counts reservations, not rows: one that spans three volume roles updates three rows and
        // adds 1.
        if (q->numRowsAffected() > 0)
            ++released;
    }
    QString commitErr;
    // The count is returned after a successful commit; a failed commit goes through the same
    // rollback and yields -1.
    if (!commitStorageTransaction(db, &commitErr))
        return fail(QStringLiteral("terminal_reservation_reconcile_tx_commit_failed:%1").arg(commitErr));
    return released;
}
