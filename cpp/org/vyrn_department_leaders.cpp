// Department leaders: the set of departments one user leads is replaced as a whole under optimistic concurrency on
// each department's `leader_revision`. Every effective change reopens the leader resolution of the approval
// requests that depended on a changed department (pausing them) and writes its audit event, all inside the
// caller's write transaction, so the change, the pause and the audit record commit together or not at all.
#include "org/vyrn_org_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_permission.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// One row of org_department as read at the start of a change. Leader 0 stands for a NULL leader,
// status 0 means the department is in force, and the revision read here is the one the later
// UPDATE must still find in the row.
struct DepartmentState {
    qint64 leaderUserId = 0;
    qint64 revision = 1;
    int status = 0;
};

// A positive revision: a JSON number without fraction, or a string holding a base-10 integer.
bool readRevision(const QJsonValue& v, qint64* out)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The upper bound is 2^53 - 1: beyond it a double no longer tells neighbouring integers
        // apart, so a revision could compare equal to one it is not. 3.0 passes; 3.5, 0 and
        // infinity are refused before the cast.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 1.0 || d > 9007199254740991.0)
            return false;
        *out = qint64(d);
        return true;
    }
    if (v.isString()) {
        qint64 n = 0;
        if (!vyrn_org::parseInt64(v.toString(), &n) || n < 1)
            return false;
        *out = n;
        return true;
    }
    return false;
}

// A QSet has no stable iteration order. Sorting makes the first refusal, the order of the updates
// and the lists in the answer the same on each run with the same input.
QStringList sortedList(const QSet<QString>& set)
{
    QStringList out(set.begin(), set.end());
    std::sort(out.begin(), out.end());  // code-unit order, not locale order
    return out;
}

// Gives "?,?,?" for 3 and an empty text for 0. An empty text would leave "IN ()" in the statement,
// so pauseApprovalsAfterLeaderChange returns before calling this when nothing changed.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1Char(','));
}

}  // namespace

// The ids are the complete set the user shall lead, not a delta. With A and B led now and {B, C}
// asked for, A is released, C is taken, and B keeps its row and revision untouched. The caller
// must hold an open write transaction and roll it back on false, because a refusal can come after
// some of the rows were already updated.
bool VyrnOrgService::setDepartmentLeaders(QSqlDatabase conn, const QString& corpId, qint64 tenantId, qint64 userId,
                                          const QStringList& departmentIds,
                                          const QHash<QString, qint64>& expectedRevisions, bool requireRevisions,
                                          qint64 actorUserId, const QString& actorUsername,
                                          DepartmentLeaderChange* change, QString* err, int* status,
                                          const QString& reason, const AuthUser* grantor) const
{
    // Cleared first and filled only at the very end, so a refused call leaves an empty change and
    // not a half-filled one.
    if (change)
        *change = DepartmentLeaderChange();

    int userStatus = 0;
    {
        // Tenant, id and corp must all match, so a user of another corp is answered exactly like
        // one that does not exist.
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT status FROM app_user WHERE tenant_id=? AND id=? AND corp_id=? "
                                          "LIMIT 1"),
                           {tenantId, userId, corpId}))
            return refuse(err, status,
                          QStringLiteral("department_leader_user_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);
        userStatus = q.value(0).toInt();
    }

    QSet<QString> requested;
    for (const QString& raw : departmentIds) {
        const QString id = raw.trimmed();
        // The id is trimmed before the test, so "d1" and " d1" are duplicates. A blank or repeated
        // id refuses the whole request instead of being dropped silently.
        if (id.isEmpty() || requested.contains(id))
            return refuse(err, status, QStringLiteral("department_leader_conflict"), 409);
        requested.insert(id);
    }
    // Leaderships of a disabled or deleted user can always be removed, never added.
    if (userStatus != 0 && !requested.isEmpty())
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);

    // One read of the tenant's departments serves both purposes: the state of the requested ones
    // and the set the user leads now. Only departments in force enter `current`, so a retired one
    // is neither released nor checked for its revision below.
    QHash<QString, DepartmentState> departments;
    QSet<QString> current;
    {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT department_id, COALESCE(leader_user_id, 0), leader_revision, status "
                                          "FROM org_department WHERE tenant_id=?"),
                           {tenantId}))
            return refuse(
                err, status, QStringLiteral("department_leader_department_lookup_failed:%1").arg(q.lastError().text()),
                500);
        while (q.next()) {
            const DepartmentState state{q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toInt()};
            const QString id = q.value(0).toString();
            departments.insert(id, state);
            if (state.status == 0 && state.leaderUserId == userId)
                current.insert(id);
        }
    }

    for (const QString& id : sortedList(requested)) {
        const auto it = departments.constFind(id);
        if (it == departments.constEnd() || it->status != 0)
            return refuse(err, status, QStringLiteral("department_not_found"), 404);
        // A department led by someone else is not taken over here; that leader has to be released
        // by a call of its own first.
        if (it->leaderUserId != 0 && it->leaderUserId != userId)
            return refuse(err, status, QStringLiteral("department_leader_conflict"), 409);
    }

    if (requireRevisions) {
        // The union covers departments that are about to be dropped as well. If the user leads A
        // and B but the caller only knew of A and sends {A}, B has no expected revision and the
        // call is refused, so a leadership gained in the meantime is not removed unnoticed.
        for (const QString& id : current + requested) {
            const auto expected = expectedRevisions.constFind(id);
            if (expected == expectedRevisions.constEnd() || expected.value() != departments.value(id).revision)
                return refuse(err, status, QStringLiteral("department_leader_revision_stale"), 409);
        }
    }

    const QStringList removed = sortedList(current - requested);
    const QStringList added = sortedList(requested - current);
    // Releasing a leader needs approver power just as appointing one does. A request that changes
    // nothing skips the check, and so does a call without a grantor.
    if (grantor && !(removed.isEmpty() && added.isEmpty()) &&
        !VyrnPermissionService(config, conn).requireApproverPower(*grantor, err, status))
        return false;
    const qint64 now = vyrn_org::nowSeconds();

    // The WHERE repeats the leader, the revision and the status that were read above. Each release
    // raises the revision, say from 4 to 5, so a client still holding 4 is refused as stale the
    // next time.
    for (const QString& id : removed) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE org_department SET leader_user_id=NULL, "
                                          "leader_revision=leader_revision+1, updated_at=? WHERE tenant_id=? AND "
                                          "department_id=? AND leader_user_id=? AND leader_revision=? AND status=0"),
                           {now, tenantId, id, userId, departments.value(id).revision}))
            return refuse(err, status,
                          QStringLiteral("department_leader_update_failed:%1").arg(q.lastError().text()), 500);
        // The statement succeeds even when it matches no row, so the row count is what shows that
        // the department no longer stands as it was read.
        if (q.numRowsAffected() < 1)
            return refuse(err, status, QStringLiteral("department_leader_revision_stale"), 409);
    }
    // Requiring a NULL leader means that an appointment cannot overwrite another one, even if the
    // row no longer matches the state checked above.
    for (const QString& id : added) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE org_department SET leader_user_id=?, "
                                          "leader_revision=leader_revision+1, updated_at=? WHERE tenant_id=? AND "
                                          "department_id=? AND leader_user_id IS NULL AND leader_revision=? AND "
                                          "status=0"),
                           {userId, now, tenantId, id, departments.value(id).revision}))
            return refuse(err, status,
                          QStringLiteral("department_leader_update_failed:%1").arg(q.lastError().text()), 500);
        if (q.numRowsAffected() < 1)
            return refuse(err, status, QStringLiteral("department_leader_conflict"), 409);
    }

    // A department to lead makes an approver of its leader.
    if (grantor && !added.isEmpty() &&
        !vyrn_account_provenance::record(conn, *grantor, corpId, tenantId, userId,
                                         vyrn_account_provenance::kApproverPowerGranted, now, err, status))
        return false;

    // Both lists go in together, since losing a leader and gaining one each invalidate a resolved
    // leader. If both are empty, the call returns at once with a count of 0 and writes no audit
    // event.
    int paused = 0;
    if (!pauseApprovalsAfterLeaderChange(conn, corpId, tenantId, removed + added, actorUserId, actorUsername, now,
                                         &paused, err, status, reason))
        return false;

    QString leadErr;
    // Read again on the same connection after the updates, so the answer carries the raised
    // revisions that the client needs for its next change.
    const QJsonArray leaderships = departmentLeaderships(conn, tenantId, userId, &leadErr);
    if (!leadErr.isEmpty())
        return refuse(err, status, leadErr, 500);

    if (change) {
        change->responsibleDepartments = leaderships;
        change->addedDepartmentIds = added;
        change->removedDepartmentIds = removed;
        change->pausedRequestCount = paused;
    }
    return true;
}

// Works in two phases: one query collects the affected resolutions, nodes and requests, then each
// group is updated in turn. The audit event comes last. It opens no transaction, so a false return
// relies on the caller's rollback to undo the steps already taken.
bool VyrnOrgService::pauseApprovalsAfterLeaderChange(QSqlDatabase conn, const QString& corpId, qint64 tenantId,
                                                     const QStringList& changed, qint64 actorUserId,
                                                     const QString& actorUsername, qint64 now, int* pausedCount,
                                                     QString* err, int* status, const QString& reason) const
{
    if (pausedCount)
        *pausedCount = 0;
    // No changed department means nothing to pause and nothing to audit.
    if (changed.isEmpty())
        return true;

    // The join yields one line per resolution, so nodes and requests can repeat. If two changed
    // departments sit on node 7 of one request, this gives two resolution ids, one node id and one
    // request id; the node's version then rises once and the request gets a single event.
    QList<qint64> resolutionIds;
    QList<qint64> nodeIds;
    QStringList requestIds;
    {
        // Only the number of placeholders comes from the input; the department ids are bound.
        QVariantList values{tenantId};
        // The binding order follows the statement: the tenant fills the first placeholder, the
        // department ids fill the IN list.
        for (const QString& id : changed)
            values << id;
        QSqlQuery q(conn);
        if (!vyrn_org::run(
                q,
                QStringLiteral("SELECT nd.id, nd.request_id, nd.node_id FROM approval_node_department nd "
                               "JOIN approval_node n ON n.id=nd.node_id JOIN approval_request ar ON "
                               "ar.request_id=nd.request_id WHERE ar.tenant_id=? AND ar.status IN ('pending','paused') "
                               "AND n.status IN ('pending','waiting') AND nd.resolution_status='resolved' AND "
                               "nd.department_id IN (%1) ORDER BY nd.request_id, nd.node_id, nd.id")
                    .arg(placeholders(changed.size())),
                values))
            return refuse(err, status,
                          QStringLiteral("approval_leader_change_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        QSet<qint64> seenRows, seenNodes;
        QSet<QString> seenRequests;
        while (q.next()) {
            const qint64 rowId = q.value(0).toLongLong();
            const QString requestId = q.value(1).toString();
            const qint64 nodeId = q.value(2).toLongLong();
            if (!seenRows.contains(rowId)) {
                seenRows.insert(rowId);
                resolutionIds.append(rowId);
            }
            if (!seenRequests.contains(requestId)) {
                seenRequests.insert(requestId);
                requestIds.append(requestId);
            }
            if (!seenNodes.contains(nodeId)) {
                seenNodes.insert(nodeId);
                nodeIds.append(nodeId);
            }
        }
    }

    // Sends the resolution back to 'required' and clears who resolved it, when and why, so the old
    // leader's resolution does not stay in effect. The status in the WHERE makes a row that is no
    // longer 'resolved' count as stale.
    for (qint64 rowId : std::as_const(resolutionIds)) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE approval_node_department SET resolution_status='required', "
                                          "resolution_required_at=?, resolved_at=NULL, resolved_by=NULL, "
                                          "resolution_reason=NULL WHERE id=? AND resolution_status='resolved'"),
                           {now, rowId}))
            return refuse(err, status,
                          QStringLiteral("approval_leader_change_mark_failed:%1").arg(q.lastError().text()),
                          500);
        if (q.numRowsAffected() < 1)
            return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    }
    // Raising the version makes any node version read before the leader change differ from the
    // stored one.
    for (qint64 nodeId : std::as_const(nodeIds)) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE approval_node SET workflow_version=workflow_version+1, updated_at=? "
                                          "WHERE id=? AND status IN ('pending','waiting')"),
                           {now, nodeId}))
            return refuse(err, status,
                          QStringLiteral("approval_leader_change_node_failed:%1").arg(q.lastError().text()),
                          500);
    }
    // An actor id below 1 or an empty name is stored as a typed NULL, so the event shows no actor
    // instead of a user 0 or a blank name.
    const QVariant actorId = actorUserId >= 1 ? QVariant(actorUserId) : QVariant(QMetaType::fromType<qint64>());
    const QVariant actorName =
        actorUsername.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(actorUsername);
    // A request that is already paused is included: it gets the new reason and its own event, but
    // COALESCE keeps its first pause time. Paused at 100 and hit again at 200, it keeps paused_at
    // 100 while updated_at becomes 200.
    for (const QString& requestId : std::as_const(requestIds)) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE approval_request SET status='paused', "
                                          "pause_reason='department_leader_changed', paused_at=COALESCE(paused_at, ?), "
                                          "workflow_version=workflow_version+1, updated_at=? WHERE tenant_id=? AND "
                                          "request_id=? AND status IN ('pending','paused')"),
                           {now, now, tenantId, requestId}))
            return refuse(err, status,
                          QStringLiteral("approval_leader_change_pause_failed:%1").arg(q.lastError().text()),
                          500);
        if (q.numRowsAffected() < 1)
            return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
        QSqlQuery ev(conn);
        if (!vyrn_org::run(ev,
                           QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, "
                                          "actor_username_snapshot, actor_display_snapshot, "
                                          "actor_organization_info_source, comment, created_at) VALUES(?, "
                                          "'leader_change_paused', ?, ?, ?, 'snapshot', ?, ?)"),
                           {requestId, actorId, actorName, actorName,
                            QStringLiteral("部门负责人发生变化，审批已暂停"), now}))
            return refuse(err, status,
                          QStringLiteral("approval_leader_change_event_failed:%1").arg(ev.lastError().text()),
                          500);
    }
    // Counts the affected requests, including those that were paused before this change.
    const int paused = int(requestIds.size());
    if (pausedCount)
        *pausedCount = paused;

    // One event describes the whole change, even when no request was affected. Releasing A and
    // appointing to B gives a changedDepartmentCount of 2.
    AuditEvent event;
    event.eventType = QStringLiteral("organization.department_leaders.changed");
    event.eventCategory = QStringLiteral("system");
    event.actionKey = QStringLiteral("organization.department_leaders.update");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("sensitive");
    event.corpId = corpId;
    event.nodeId = config.nodeId;
    event.username = actorUsername;
    event.userId = actorUserId;
    event.tenantId = tenantId;
    event.status = QStringLiteral("success");
    event.details = QJsonObject{{QStringLiteral("changedDepartmentCount"), int(changed.size())},
                                {QStringLiteral("pausedRequestCount"), paused}};
    if (!reason.isEmpty())
        event.details.insert(QStringLiteral("reason"), reason);
    // On the caller's connection: the record joins the change's transaction.
    VyrnAuditService audit(config, conn);
    QString auditErr;
    // A failed audit write fails the change itself, and the caller's rollback then takes back the
    // leader updates and the pauses.
    if (!audit.writeEvent(event, &auditErr))
        return refuse(err, status,
                      auditErr.isEmpty() ? QStringLiteral("department_leader_audit_failed") : auditErr, 500);
    return true;
}

// Checks the whole body before it opens a transaction, then leaves the decision to
// setDepartmentLeaders with revisions required and the caller as grantor.
QJsonObject VyrnOrgService::departmentLeadersUpdate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                    int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    auto refuse = [err, status](const QString& code, int st) { return refuseJson(err, status, code, st); };

    QString idText = jsonStringValue(body, QStringLiteral("userId"), QString());
    if (idText.isEmpty())
        idText = jsonStringValue(body, QStringLiteral("id"), QString());
    qint64 userId = 0;
    if (!vyrn_org::parseInt64(idText, &userId) || userId < 1)
        return refuse(QStringLiteral("bad_user_request"), 400);

    const QJsonValue idsValue = body.value(QStringLiteral("departmentIds"));
    // An empty array is valid and releases the user from all departments it leads. A missing field
    // is refused, so leaving it out cannot have that effect by accident.
    if (!idsValue.isArray())
        return refuse(QStringLiteral("bad_responsible_departments"), 400);
    QStringList departmentIds;
    const QJsonArray idsArray = idsValue.toArray();
    for (const QJsonValue& v : idsArray) {
        // One unusable entry refuses the whole list. Repeated ids pass here and are turned down by
        // setDepartmentLeaders.
        if (!v.isString() || v.toString().trimmed().isEmpty())
            return refuse(QStringLiteral("bad_responsible_departments"), 400);
        departmentIds.append(v.toString().trimmed());
    }

    const QJsonValue revisionsValue = body.value(QStringLiteral("leaderRevisionByDepartment"));
    // A missing map is answered like a stale revision, since nothing shows which state the client
    // saw. Entries for departments neither led nor requested are not consulted, but each one must
    // still be a readable revision.
    if (!revisionsValue.isObject())
        return refuse(QStringLiteral("department_leader_revision_stale"), 409);
    QHash<QString, qint64> revisions;
    const QJsonObject revisionsObject = revisionsValue.toObject();
    for (auto it = revisionsObject.constBegin(); it != revisionsObject.constEnd(); ++it) {
        qint64 revision = 0;
        if (!readRevision(it.value(), &revision))
            return refuse(QStringLiteral("department_leader_revision_stale"), 409);
        revisions.insert(it.key(), revision);
    }

    // A copy of a QSqlDatabase refers to the same connection, so the transaction begun on `conn`
    // also covers the calls made with `db` below.
    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("department_leader_tx_begin_failed"), 5))
        return refuse(txErr, 500);
    DepartmentLeaderChange change;
    if (!setDepartmentLeaders(db, corpId, tenantId, userId, departmentIds, revisions, true, caller.userId,
                              caller.username, &change, err, status, QString(), &caller)) {
        // The code and status were already set by setDepartmentLeaders; only the transaction
        // remains to be closed.
        vyrn_org::rollback(db);
        return QJsonObject();
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr)) {
        vyrn_org::rollback(db);
        return refuse(QStringLiteral("department_leader_tx_commit_failed:%1").arg(commitErr), 500);
    }
    if (status)
        *status = 200;
    // The id goes out as text, because a JSON number read as a double loses digits above 2^53.
    return QJsonObject{{QStringLiteral("userId"), QString::number(userId)},
                       {QStringLiteral("responsibleDepartments"), change.responsibleDepartments},
                       {QStringLiteral("addedDepartmentIds"), QJsonArray::fromStringList(change.addedDepartmentIds)},
                       {QStringLiteral("removedDepartmentIds"), QJsonArray::fromStringList(change.removedDepartmentIds)},
                       {QStringLiteral("pausedRequestCount"), change.pausedRequestCount}};
}
