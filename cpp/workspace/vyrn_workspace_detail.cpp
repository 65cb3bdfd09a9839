// The workspace detail object (row, the caller's actions, owner, leader, members and the approval request), the
// detail and close operations, rename and the seeding of the "group.create" approval policy.
#include "workspace/vyrn_workspace_internal.h"

#include "core/vyrn_error_kit.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using workspace_detail::runStatement;

namespace
{

// The columns are read by position in buildWorkspaceDetail, so a new one belongs at the end of the
// list. There is no filter on status, so a pending or closed workspace is found too.
const char* const kRowSql =
    "SELECT name, description, owner_user_id, leader_user_id, status, created_at, updated_at, approved_at, "
    "closed_at FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1";
// Members with their current accounts in one read: the account, its current profile and its active department.
const char* const kCurrentMembersSql =
    "SELECT m.user_id, m.member_role, m.status, u.id, u.username, u.display_name, d.name, p.title_name "
    "FROM project_workspace_member m "
    "LEFT JOIN app_user u ON u.tenant_id=m.tenant_id AND u.id=m.user_id "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE m.tenant_id=? AND m.workspace_id=? AND m.status IN ('active','pending') "
    "ORDER BY CASE WHEN m.member_role='leader' THEN 0 ELSE 1 END, CASE WHEN m.status='active' THEN 0 ELSE 1 END, "
    "m.id";
// The order matters: the first snapshot that carries a user's id is the one used, so of two
// approved additions for one user the older supplies the details.
const char* const kApprovedAdditionsSql =
    "SELECT payload_json FROM approval_request WHERE tenant_id=? AND target_type='group' AND target_id=? AND "
    "approval_type='group.member.add' AND status='approved' ORDER BY created_at, id";
// Keeps the same statuses and the same leader-first order as the query for current members, but
// joins no account tables, because here the personal details come from stored approval payloads.
const char* const kHistoryMembersSql =
    "SELECT user_id, member_role, status FROM project_workspace_member WHERE tenant_id=? AND workspace_id=? AND "
    "status IN ('active','pending') ORDER BY CASE WHEN member_role='leader' THEN 0 ELSE 1 END, id";

QString str(const QSqlQuery& q, int i)
{
    return q.value(i).isNull() ? QString() : q.value(i).toString();
}

// Reads a user id that a payload may hold as a JSON number or as decimal text: 42 and " 42 " both
// give 42. Text such as "4x", a missing key or another JSON type gives 0, which stands for "no
// usable id".
qint64 snapshotUserId(const QJsonValue& v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// Flattens one person into prefixed keys of the detail, so with "owner" the username lands in
// "ownerUsername". A text field the person lacks becomes "" and its key is still present.
void addPerson(QJsonObject& detail, const QString& prefix, const QJsonObject& person)
{
    detail.insert(prefix + QStringLiteral("Username"), person.value(QStringLiteral("username")).toString());
    detail.insert(prefix + QStringLiteral("Name"), person.value(QStringLiteral("name")).toString());
    detail.insert(prefix + QStringLiteral("DisplayText"), person.value(QStringLiteral("displayText")).toString());
    detail.insert(prefix + QStringLiteral("Department"), person.value(QStringLiteral("department")).toString());
    detail.insert(prefix + QStringLiteral("Title"), person.value(QStringLiteral("title")).toString());
    // Copied as it stands, without toString(), so its JSON type is kept. If the person has no such
    // key, the value is undefined and QJsonObject adds nothing.
    detail.insert(prefix + QStringLiteral("OrganizationInfo"), person.value(QStringLiteral("organizationInfo")));
}

}  // namespace

// Makes no view check itself, so callers must check access first. A failure returns an empty
// object with the error and status set, while a successful detail has at least its ids and is
// never empty. People come from the live accounts when the workspace is active, and in every other
// status from the snapshots kept in approval payloads.
QJsonObject VyrnWorkspaceService::buildWorkspaceDetail(const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                                       const QString& workspaceId, QString* err, int* status)
{
    QString dbErr;
    QSqlQuery* q = runStatement(*statements, kRowSql, {tenantId, workspaceId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_row_failed:") + dbErr, 500);
        return QJsonObject();
    }
    // The lookup is bound to the tenant, so an id that exists only under another tenant also
    // answers 404.
    if (!q->next()) {
        setErr(err, status, QStringLiteral("not_found"), 404);
        return QJsonObject();
    }
    const QString name = str(*q, 0);
    const QString description = str(*q, 1);
    const qint64 ownerId = q->value(2).toLongLong();
    const qint64 leaderId = q->value(3).toLongLong();
    const QString wsStatus = str(*q, 4);
    const qint64 createdAt = q->value(5).toLongLong();
    const qint64 updatedAt = q->value(6).toLongLong();
    // A NULL time converts to 0, so 0 in the detail means that the moment has not been recorded.
    const qint64 approvedAt = q->value(7).toLongLong();
    const qint64 closedAt = q->value(8).toLongLong();
    // All columns have been copied into locals by now, and the row can't be read after finish().
    // Ending the read here keeps it from staying open through the queries that follow.
    q->finish();
    const bool active = wsStatus == QLatin1String("active");

    QJsonObject detail;
    detail.insert(QStringLiteral("id"), workspaceId);
    detail.insert(QStringLiteral("groupId"), workspaceId);
    detail.insert(QStringLiteral("corpId"), corpId);
    detail.insert(QStringLiteral("name"), name);
    detail.insert(QStringLiteral("description"), description);
    // User ids go out as text, because a JSON number read as a double is exact only up to 2^53.
    // The times are small enough to be sent as doubles.
    detail.insert(QStringLiteral("ownerUserId"), QString::number(ownerId));
    detail.insert(QStringLiteral("leaderUserId"), QString::number(leaderId));
    detail.insert(QStringLiteral("status"), wsStatus);
    detail.insert(QStringLiteral("createdAt"), double(createdAt));
    detail.insert(QStringLiteral("updatedAt"), double(updatedAt));
    detail.insert(QStringLiteral("approvedAt"), double(approvedAt));
    detail.insert(QStringLiteral("closedAt"), double(closedAt));
    QJsonArray actions;
    // The status is tested first, so the permission check is skipped for a workspace that isn't
    // active. The null pointers make a refusal mean just an empty action list: a caller who may
    // view but not manage still gets the detail.
    if (active && checkWorkspaceManage(caller, tenantId, workspaceId, nullptr, nullptr)) {
        for (const char* a : {"mod", "close", "memberAdd", "memberDel", "resourceShare", "resourceDelete"})
            actions.append(QString::fromLatin1(a));
    }
    detail.insert(QStringLiteral("actions"), actions);

    // Failure is recognised by this text, not by the returned object, since a workspace without an
    // approval request also yields an empty object. A local is needed because err may be null.
    QString stateErr;
    int stateStatus = 200;
    QJsonObject approval =
        workspaceApprovalState(*statements, tenantId, workspaceId, wsStatus, &stateErr, &stateStatus);
    if (!stateErr.isEmpty()) {
        setErr(err, status, stateErr, stateStatus);
        return QJsonObject();
    }
    // take() also removes the raw payload from the approval object, which is later inserted into
    // the detail as "approvalRequest". Reading it with value() instead would send the payload to
    // the client.
    const QJsonObject payload = approval.take(QStringLiteral("_payload")).toObject();

    QJsonObject owner;
    QJsonObject leader;
    QJsonArray members;
    if (active) {
        // An empty person counts as failure, so an active workspace whose owner or leader can't be
        // loaded gives no detail at all. The call receives err and status directly.
        owner = currentPersonSnapshot(*statements, tenantId, ownerId, err, status);
        if (owner.isEmpty())
            return QJsonObject();
        leader = currentPersonSnapshot(*statements, tenantId, leaderId, err, status);
        if (leader.isEmpty())
            return QJsonObject();
        QSqlQuery* m = runStatement(*statements, kCurrentMembersSql, {tenantId, workspaceId}, &dbErr);
        if (!m) {
            setErr(err, status, QStringLiteral("workspace_member_row_failed:") + dbErr, 500);
            return QJsonObject();
        }
        while (m->next()) {
            const qint64 userId = m->value(0).toLongLong();
            // Position 3 is u.id from a LEFT JOIN, so it is NULL when no account matches the
            // membership. Such a member stays in the list, built from an empty payload and the
            // bare user id.
            QJsonObject person = m->value(3).isNull()
                                     ? personFromPayload(QJsonObject(), QString(), userId)
                                     : currentPersonFromRow(userId, str(*m, 4), str(*m, 5), str(*m, 6), str(*m, 7));
            person.insert(QStringLiteral("memberRole"),
                          m->value(1).isNull() ? QStringLiteral("member") : m->value(1).toString());
            person.insert(QStringLiteral("status"), str(*m, 2));
            members.append(person);
        }
    } else {
        // The ids come from the workspace row and the payload adds only the descriptive fields,
        // looked up by the prefix.
        owner = personFromPayload(payload, QStringLiteral("owner"), ownerId);
        leader = personFromPayload(payload, QStringLiteral("leader"), leaderId);
        // The creation request's members go in first and approved additions follow. The search
        // below stops at the first hit, so a user found in both is described by the creation
        // request.
        QList<QJsonObject> snapshots;
        for (const QJsonValue& v : payload.value(QStringLiteral("members")).toArray())
            snapshots.append(v.toObject());
        QSqlQuery* a = runStatement(*statements, kApprovedAdditionsSql, {tenantId, workspaceId}, &dbErr);
        if (!a) {
            setErr(err, status, QStringLiteral("workspace_member_snapshot_lookup_failed:") + dbErr, 500);
            return QJsonObject();
        }
        // Maps the keys of an addition payload to those of a creation payload's member entry, so
        // that both kinds can be searched and rendered alike. The last two keep their names.
        static const char* const kKeys[][2] = {{"memberUserId", "userId"},
                                               {"memberUsername", "username"},
                                               {"memberName", "name"},
                                               {"memberDisplayText", "displayText"},
                                               {"memberDepartment", "department"},
                                               {"memberTitle", "title"},
                                               {"memberOrganizationInfo", "memberOrganizationInfo"},
                                               {"memberRole", "memberRole"}};
        while (a->next()) {
            // A payload that doesn't parse gives an empty object. Its snapshot then has no user
            // id, reads as 0 and matches no member with a real id.
            const QJsonObject added = QJsonDocument::fromJson(a->value(0).toByteArray()).object();
            QJsonObject snapshot;
            for (const auto& k : kKeys) {
                const QString from = QString::fromLatin1(k[0]);
                // Only keys that are present are copied, so a field missing from the payload stays
                // missing in the snapshot.
                if (added.contains(from))
                    snapshot.insert(QString::fromLatin1(k[1]), added.value(from));
            }
            snapshots.append(snapshot);
        }
        QSqlQuery* m = runStatement(*statements, kHistoryMembersSql, {tenantId, workspaceId}, &dbErr);
        if (!m) {
            setErr(err, status, QStringLiteral("workspace_member_history_rows_failed:") + dbErr, 500);
            return QJsonObject();
        }
        // The membership rows decide who is listed and the snapshots only describe them. A
        // snapshot without a row is dropped, and a row without a snapshot is still listed, with an
        // empty match.
        while (m->next()) {
            const qint64 userId = m->value(0).toLongLong();
            QJsonObject match;
            for (const QJsonObject& s : snapshots) {
                if (snapshotUserId(s.value(QStringLiteral("userId"))) == userId) {
                    match = s;
                    break;
                }
            }
            // Role and status are passed from the row, because they may have changed since the
            // snapshot was taken. A NULL role reads as "member".
            members.append(memberFromSnapshot(
                match, userId, m->value(1).isNull() ? QStringLiteral("member") : m->value(1).toString(), str(*m, 2)));
        }
    }
    addPerson(detail, QStringLiteral("owner"), owner);
    addPerson(detail, QStringLiteral("leader"), leader);
    detail.insert(QStringLiteral("members"), members);

    // Without an approval request none of these keys is added, so a client must treat their
    // absence as "no request". The id and the steps are repeated at the top level of the detail.
    if (!approval.isEmpty()) {
        detail.insert(QStringLiteral("approvalRequest"), approval);
        detail.insert(QStringLiteral("approvalRequestId"), approval.value(QStringLiteral("approvalRequestId")));
        detail.insert(QStringLiteral("approvalSteps"), approval.value(QStringLiteral("steps")));
        // All three conditions must hold. A pending "group.member.add" request gives false even
        // for an admin, and a pending "group.create" gives true only for an admin or the
        // workspace's owner.
        const bool cancellable =
            approval.value(QStringLiteral("status")).toString() == QLatin1String("pending") &&
            approval.value(QStringLiteral("approvalType")).toString() == QLatin1String("group.create") &&
            (caller.role == QLatin1String("admin") || caller.userId == ownerId);
        detail.insert(QStringLiteral("canCancelApproval"), cancellable);
    }
    return detail;
}

// The target is resolved first because the view check needs the tenant and workspace ids it
// yields. Either step can end the call with its own error before any detail is read.
QJsonObject VyrnWorkspaceService::workspaceDetail(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                  int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!canViewWorkspace(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    return buildWorkspaceDetail(caller, corpId, tenantId, workspaceId, err, status);
}

// Needs the right to manage, not just to view. The close runs in one transaction, and the detail
// is built only after the commit.
QJsonObject VyrnWorkspaceService::workspaceClose(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!checkWorkspaceManage(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    // The write lock is taken before the lifecycle's first read: two closes at once would otherwise both read and
    // then both ask for the write lock, and the loser would fail with "database is locked" instead of meeting the
    // guarded update that answers 409.
    if (!beginWorkspaceTransaction(db, QStringLiteral("workspace_close_tx_begin_failed"), err, status))
        return QJsonObject();
    // Kept apart from err, which may be null, because the status below is derived from this text.
    QString closeErr;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!VyrnLifecycleService(db).closeWorkspace(tenantId, workspaceId, now, &closeErr)) {
        // The connection is a member shared with other operations, so the transaction has to be
        // ended before returning.
        rollbackWorkspaceTransaction(db);
        if (err)
            *err = closeErr;
        setStateConflictStatus(&closeErr, status, 500);
        return QJsonObject();
    }
    if (!commitWorkspaceTransaction(db, QStringLiteral("workspace_close_tx_commit_failed"), err, status))
        return QJsonObject();
    // Logged after the commit, so the line appears only for a close that was stored.
    qInfo("workspace %s of tenant %lld closed by user %lld", qPrintable(workspaceId), tenantId, caller.userId);
    // The close is already committed here, so an error from this call concerns only the reading of
    // the detail.
    return buildWorkspaceDetail(caller, corpId, tenantId, workspaceId, err, status);
}

// Changes only the fields whose keys are in the body. With {"description":""} the statement sets
// description and updated_at, and the bound values are NULL, the time, the tenant and the
// workspace, at positions 0 to 3.
QJsonObject VyrnWorkspaceService::workspaceMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!checkWorkspaceManage(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    const QString description = jsonStringValue(body, QStringLiteral("description"), QString());
    // Only the list of columns is built as text; every value is bound.
    QStringList sets;
    QVariantList values;
    // Presence of the key decides, not its content: an absent name leaves the column alone, while
    // an empty one is written.
    if (body.contains(QStringLiteral("name"))) {
        // A name that is neither text nor number reads as "" (the column takes no NULL).
        sets << QStringLiteral("name=COALESCE(?, '')");
        values << name;
    }
    if (body.contains(QStringLiteral("description"))) {
        sets << QStringLiteral("description=?");
        // An empty description is stored as NULL, so the column doesn't hold two forms of "no
        // description". The QVariant is typed as a string but null.
        values << (description.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(description));
    }
    sets << QStringLiteral("updated_at=?");
    // Values are bound by position, so they must follow the order of the placeholders: the
    // optional columns, updated_at, then the two of the WHERE clause.
    values << QDateTime::currentSecsSinceEpoch() << tenantId << workspaceId;
    QString failure;
    {
        QSqlQuery q(db);
        // The status guard sits in the UPDATE itself, so a close that lands after the permission
        // check still wins. For a closed workspace no row matches, which is not an SQL error, and
        // the detail returned below shows the stored values.
        const bool ok =
            q.prepare(QStringLiteral("UPDATE project_workspace SET %1 WHERE tenant_id=? AND workspace_id=? AND "
                                     "status<>'closed'")
                          .arg(sets.join(QLatin1Char(','))));
        if (ok) {
            for (int i = 0; i < values.size(); ++i)
                q.bindValue(i, values.at(i));
        }
        if (!ok || !q.exec())
            failure = q.lastError().text();
    }
    if (!failure.isEmpty()) {
        // The driver's message is the only sign of a broken unique constraint here. It becomes a
        // 409 that the client can act on, and any other failure is a 500.
        if (failure.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            setErr(err, status, QStringLiteral("workspace_conflict"), 409);
        else
            setErr(err, status, QStringLiteral("workspace_update_failed:") + failure, 500);
        return QJsonObject();
    }
    return buildWorkspaceDetail(caller, corpId, tenantId, workspaceId, err, status);
}

// Can be called repeatedly: it seeds a missing policy, fills in the tenant of one that has none,
// and writes nothing if the tenant already matches. A policy that belongs to another tenant is
// refused.
bool VyrnWorkspaceService::ensureGroupCreateApprovalPolicy(const QString& corpId, qint64 tenantId, QString* err,
                                                           int* status)
{
    QVariant owner;
    // Needed besides owner, because a missing policy and a policy with a NULL tenant both leave
    // owner null, yet the first calls for an INSERT and the second for an UPDATE.
    bool found = false;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT tenant_id FROM approval_policy WHERE corp_id=? AND "
                                 "approval_type='group.create' ORDER BY id LIMIT 1"));
        q.addBindValue(corpId);
        if (!q.exec()) {
            setErr(err, status, QStringLiteral("approval_policy_probe_failed:") + q.lastError().text(), 500);
            return false;
        }
        found = q.next();
        if (found)
            owner = q.value(0);
    }
    if (!found) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, "
                                 "levels_json, options_json, updated_at) VALUES(?,?,'group.create','group.create',1,"
                                 "?,'{}',?)"));
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        // The seeded policy has a single level, addressed to the admin role.
        q.addBindValue(QStringLiteral("[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]"));
        q.addBindValue(QDateTime::currentSecsSinceEpoch());
        if (!q.exec()) {
            setErr(err, status, QStringLiteral("approval_policy_insert_failed:") + q.lastError().text(), 500);
            return false;
        }
        qInfo("approval policy group.create seeded for corp %s", qPrintable(corpId));
        return true;
    }
    if (owner.isNull()) {
        QSqlQuery q(db);
        // The IS NULL condition keeps the backfill from overwriting a tenant that was set after
        // the probe above.
        q.prepare(QStringLiteral("UPDATE approval_policy SET tenant_id=? WHERE corp_id=? AND "
                                 "approval_type='group.create' AND tenant_id IS NULL"));
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        if (!q.exec()) {
            setErr(err, status, QStringLiteral("approval_policy_tenant_backfill_failed:") + q.lastError().text(), 500);
            return false;
        }
        return true;
    }
    // With a stored tenant of 3, a call for tenant 3 succeeds without a write, and a call for
    // tenant 5 falls through to the 409.
    if (owner.toLongLong() == tenantId)
        return true;
    setErr(err, status, QStringLiteral("approval_policy_tenant_mismatch"), 409);
    return false;
}
