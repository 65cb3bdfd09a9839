// People as the workspace API shows them, from current accounts or from the snapshots that the approval requests
// of a workspace stored, and the approval state of a workspace with its steps and candidate approvers.
#include "core/vyrn_error_kit.h"
#include "workspace/vyrn_workspace_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using workspace_detail::runStatement;

namespace
{

// organizationInfoObject writes these two source values, and stepObject compares the stored source
// columns with the first. Changing its text would make steps already stored with it read as not
// retained.
const QString kSnapshot = QStringLiteral("snapshot");
const QString kNotRetained = QStringLiteral("not_retained");

QString text(const QJsonObject& o, const QString& key)
{
    return jsonStringValue(o, key, QString());
}

// A number truncated toward zero, or a text holding a decimal integer; 0 otherwise.
qint64 userIdValue(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // As a double the first literal rounds up to 2^63, one more than qint64 can hold, and
        // casting a value outside the range is undefined behaviour. Both bounds therefore give 0,
        // while 12.9 passes and becomes 12.
        if (d >= 9223372036854775807.0 || d <= -9223372036854775808.0)
            return 0;
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        // The whole trimmed text must be a decimal number within qint64: " 42 " gives 42, while
        // "42a", an empty text and an overflowing number give 0, which the callers below take as
        // no id stored.
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// Zero and negative ids stand for no user and become an empty text, so 42 gives "42" and 0 gives
// "".
QString idText(qint64 id)
{
    return id > 0 ? QString::number(id) : QString();
}

// The label reads "former member" followed by the id. It is the last resort of shownText, when
// neither a stored label nor a name is left.
QString formerMember(qint64 id)
{
    return QStringLiteral("历史成员：%1").arg(id);
}

// A label that was stored wins, even if the names beside it would now give another one. Without it
// either the name or the user name is enough for personDisplayText, and with neither only the id
// is shown, as in 历史成员：42.
QString shownText(const QString& stored, qint64 userId, const QString& username, const QString& name)
{
    if (!stored.isEmpty())
        return stored;
    if (!name.isEmpty() || !username.isEmpty())
        return personDisplayText(userId, username, name);
    return formerMember(userId);
}

// The person and member builders below all end here, which keeps the JSON shape the same for
// current and stored data. Department and title are copied out of info, so the flat fields cannot
// disagree with the nested organizationInfo.
QJsonObject personObject(qint64 userId, const QString& username, const QString& name, const QString& displayText,
                         const QJsonObject& info)
{
    QJsonObject p;
    p.insert(QStringLiteral("userId"), idText(userId));
    p.insert(QStringLiteral("username"), username);
    p.insert(QStringLiteral("name"), name);
    p.insert(QStringLiteral("displayText"), displayText);
    p.insert(QStringLiteral("department"), info.value(QStringLiteral("department")).toString());
    p.insert(QStringLiteral("title"), info.value(QStringLiteral("title")).toString());
    p.insert(QStringLiteral("organizationInfo"), info);
    return p;
}

// The status tests of profile and department sit in the join conditions: in the WHERE clause they
// would drop a user who has no active profile. The department is reached through the profile, so
// without an active profile both come back NULL. The account's own status is not tested, so an
// account is found whatever its status.
const char* const kPersonSql =
    "SELECT u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.id=? LIMIT 1";

// A left join without a match yields NULL, which becomes an empty text here, so callers need only
// one test for "nothing known".
QString str(const QSqlQuery& q, int i)
{
    return q.value(i).isNull() ? QString() : q.value(i).toString();
}

}  // namespace

// Department and title pass through only when mode is "snapshot", spaces around it ignored. Any
// other mode blanks both and marks source and status "not_retained", so values that were not
// recorded cannot slip into the answer.
QJsonObject organizationInfoObject(const QString& department, const QString& title, const QString& mode)
{
    const bool retained = mode.trimmed() == kSnapshot;
    QJsonObject o;
    o.insert(QStringLiteral("department"), retained ? department : QString());
    o.insert(QStringLiteral("title"), retained ? title : QString());
    o.insert(QStringLiteral("source"), retained ? kSnapshot : kNotRetained);
    o.insert(QStringLiteral("status"), retained ? QStringLiteral("available") : kNotRetained);
    return o;
}

QJsonObject organizationInfoFromSnapshot(const QJsonObject& snapshot, const QString& infoKey,
                                         const QString& departmentKey, const QString& titleKey)
{
    const QJsonValue stored = snapshot.value(infoKey);
    // A non-empty stored object is returned unchanged, including keys this file does not know.
    // Only when it is absent, empty or not an object are the flat keys used.
    if (stored.isObject() && !stored.toObject().isEmpty())
        return stored.toObject();
    const QString department = text(snapshot, departmentKey);
    const QString title = text(snapshot, titleKey);
    // One of the two texts is enough to count as retained: department "Sales" with no title gives
    // source "snapshot" and an empty title, while two empty texts give "not_retained".
    return organizationInfoObject(department, title,
                                  department.isEmpty() && title.isEmpty() ? kNotRetained : kSnapshot);
}

// Reads one person out of a payload that can hold several, told apart by the key prefix: prefix
// "x" reads xUserId, xUsername, xName, xDisplayText and the organization keys. An empty payload is
// valid input and yields a person known only by fallbackUserId.
QJsonObject personFromPayload(const QJsonObject& payload, const QString& prefix, qint64 fallbackUserId)
{
    const QString username = text(payload, prefix + QStringLiteral("Username"));
    const QString name = text(payload, prefix + QStringLiteral("Name"));
    const QString display = text(payload, prefix + QStringLiteral("DisplayText"));
    const QJsonObject info =
        organizationInfoFromSnapshot(payload, prefix + QStringLiteral("OrganizationInfo"),
                                     prefix + QStringLiteral("Department"), prefix + QStringLiteral("Title"));
    const qint64 stored = userIdValue(payload.value(prefix + QStringLiteral("UserId")));
    // The stored id goes first, and the fallback is used when it is missing, unreadable or not
    // positive. The chosen id also feeds the label, so id and label speak of the same user.
    const qint64 userId = stored > 0 ? stored : fallbackUserId;
    return personObject(userId, username, name, shownText(display, userId, username, name), info);
}

// Works like personFromPayload but with the fixed, unprefixed keys of a member snapshot. Role and
// status come from the caller and not from the snapshot, so the snapshot cannot override them.
QJsonObject memberFromSnapshot(const QJsonObject& snapshot, qint64 fallbackUserId, const QString& memberRole,
                               const QString& memberStatus)
{
    const QJsonObject info = organizationInfoFromSnapshot(snapshot, QStringLiteral("memberOrganizationInfo"),
                                                          QStringLiteral("department"), QStringLiteral("title"));
    const qint64 stored = userIdValue(snapshot.value(QStringLiteral("userId")));
    const qint64 userId = stored > 0 ? stored : fallbackUserId;
    const QString username = text(snapshot, QStringLiteral("username"));
    const QString name = text(snapshot, QStringLiteral("name"));
    QJsonObject m = personObject(
        userId, username, name, shownText(text(snapshot, QStringLiteral("displayText")), userId, username, name), info);
    m.insert(QStringLiteral("memberRole"), memberRole);
    m.insert(QStringLiteral("status"), memberStatus);
    return m;
}

// The person object of a current account from the four columns username, display name, department and title.
QJsonObject currentPersonFromRow(qint64 userId, const QString& username, const QString& name, const QString& department,
                                 const QString& title)
{
    // Passing the snapshot mode makes a current department and title count as available, even when
    // the account has neither and both are empty.
    return personObject(userId, username, name, personDisplayText(userId, username, name),
                        organizationInfoObject(department, title, kSnapshot));
}

// An empty object together with err means that the query failed. A user without an account row is
// no error and still gets a person object.
QJsonObject currentPersonSnapshot(WorkspaceStatements& statements, qint64 tenantId, qint64 userId, QString* err,
                                  int* status)
{
    QString dbErr;
    QSqlQuery* q = runStatement(statements, kPersonSql, {tenantId, userId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_current_person_lookup_failed:") + dbErr, 500);
        return QJsonObject();
    }
    // With an empty payload every stored field is blank, so the result carries the id, the label
    // 历史成员：id and organization info marked "not_retained".
    if (!q->next())
        return personFromPayload(QJsonObject(), QString(), userId);
    const QJsonObject person = currentPersonFromRow(userId, str(*q, 0), str(*q, 1), str(*q, 2), str(*q, 3));
    q->finish();
    return person;
}

// For callers without a statement set of their own. The set lives only for this call, so a caller
// with several lookups does better to share one through the other overload.
QJsonObject currentPersonSnapshot(QSqlDatabase db, qint64 tenantId, qint64 userId, QString* err, int* status)
{
    WorkspaceStatements statements(db);
    return currentPersonSnapshot(statements, tenantId, userId, err, status);
}

// ---------------------------------------------------------------------------------------------------------------
// Approval state

namespace
{

// The id breaks ties between requests updated in the same second or otherwise at an equal time, so
// the choice is stable. Both request queries must keep the same column order, because
// workspaceApprovalState reads either result by position.
const char* const kLatestRequestSql =
    "SELECT request_id, approval_type, status, created_at, updated_at, payload_json FROM approval_request "
    "WHERE tenant_id=? AND target_type='group' AND target_id=? ORDER BY updated_at DESC, id DESC LIMIT 1";
// Narrowed to group.create, so later requests of another type about the same workspace do not hide
// its creation request.
const char* const kApplicationSql =
    "SELECT request_id, approval_type, status, created_at, updated_at, payload_json FROM approval_request "
    "WHERE tenant_id=? AND target_type='group' AND target_id=? AND approval_type='group.create' "
    "ORDER BY updated_at DESC, id DESC LIMIT 1";
// StepRow is filled from these twenty columns by position, 0 for level to 19 for comment. A column
// added in the middle shifts every index after it in workspaceApprovalState.
const char* const kStepsSql =
    "SELECT level, actor_type, actor_ref, status, actor_user_id, actor_username_snapshot, actor_name_snapshot, "
    "actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, actor_organization_info_source, "
    "decided_by, decided_by_username_snapshot, decided_by_name_snapshot, decided_by_display_snapshot, "
    "decided_by_department_snapshot, decided_by_title_snapshot, decided_by_organization_info_source, decided_at, "
    "comment FROM approval_step WHERE request_id=? ORDER BY level";
// A user qualifies by the role column of the account or by an active role assigned through
// user_role, which is why the role is bound twice. EXISTS keeps a user who matches both ways to a
// single row. At most 200 users are returned.
const char* const kRoleCandidatesSql =
    "SELECT u.id, u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.status=0 AND (u.role=? OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
    "r.id=ur.role_id WHERE ur.user_id=u.id AND r.status=0 AND r.role_key=?)) ORDER BY u.username, u.id LIMIT 200";
const char* const kAdminCandidatesSql =
    "SELECT u.id, u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.status=0 AND u.role='admin' ORDER BY u.username, u.id LIMIT 200";

// Any actorType other than "role" runs the administrator query, so the caller must have narrowed
// the type to "role" or "admin" beforehand, as stepObject does.
QJsonArray candidates(WorkspaceStatements& statements, qint64 tenantId, const QString& actorType,
                      const QString& actorRef)
{
    QString dbErr;
    QSqlQuery* q = actorType == QLatin1String("role")
                       ? runStatement(statements, kRoleCandidatesSql, {tenantId, actorRef, actorRef}, &dbErr)
                       : runStatement(statements, kAdminCandidatesSql, {tenantId}, &dbErr);
    QJsonArray list;
    if (!q) {
        // Candidates are an extra to the approval state. A failed lookup is therefore logged and
        // gives an empty list, and the state is still returned without the actorCandidates key.
        qWarning("workspace approver candidates unavailable: %s", qPrintable(dbErr));
        return list;
    }
    while (q->next()) {
        const qint64 id = q->value(0).toLongLong();
        const QString username = str(*q, 1);
        const QString name = str(*q, 2);
        QJsonObject c;
        c.insert(QStringLiteral("actorUserId"), idText(id));
        c.insert(QStringLiteral("actorUsername"), username);
        c.insert(QStringLiteral("actorName"), name);
        c.insert(QStringLiteral("actorDepartment"), str(*q, 3));
        c.insert(QStringLiteral("actorTitle"), str(*q, 4));
        c.insert(QStringLiteral("actorDisplayText"), personDisplayText(id, username, name));
        list.append(c);
    }
    return list;
}

// Label of an approver slot for which no stored person can be shown. A title level shows the title
// itself, role and admin have fixed wording, and "user" with ref "42" gives 历史审批人：42. An unknown
// type shows its ref, or the type name when the ref is blank.
QString fixedActorText(const QString& actorType, const QString& actorRefIn)
{
    const QString ref = actorRefIn.trimmed();
    if (actorType == QLatin1String("approval_level_title"))
        return ref.isEmpty() ? QStringLiteral("职务审批人") : ref;
    if (actorType == QLatin1String("role"))
        return QStringLiteral("固定角色审批");
    if (actorType == QLatin1String("admin"))
        return QStringLiteral("企业管理员");
    if (actorType == QLatin1String("user"))
        return QStringLiteral("历史审批人：%1").arg(ref);
    return ref.isEmpty() ? actorType : ref;
}

// A copy of one approval_step row, detached from the query that read it. The actor fields describe
// who was to decide, the decided fields who did, and each group has its own source column, so one
// can be retained without the other.
struct StepRow {
    int level = 0;
    QString actorType, actorRef, status;
    qint64 actorUserId = 0;
    QString actorUsername, actorName, actorDisplay, actorDepartment, actorTitle, actorSource;
    qint64 decidedBy = 0;
    QString decidedUsername, decidedName, decidedDisplay, decidedDepartment, decidedTitle, decidedSource;
    // Kept as a variant so that an undecided step, NULL in the database, stays distinct from a
    // time of 0.
    QVariant decidedAt;
    QString comment;
};

QJsonObject stepObject(WorkspaceStatements& statements, qint64 tenantId, const StepRow& s)
{
    // The source column decides whether the stored actor fields may be shown. Without "snapshot"
    // they are left blank even if the row holds text in them.
    const bool retained = s.actorSource == kSnapshot;
    const bool titleLevel = s.actorType == QLatin1String("approval_level_title");
    QJsonObject o;
    o.insert(QStringLiteral("level"), s.level);
    o.insert(QStringLiteral("actorType"), s.actorType);
    o.insert(QStringLiteral("actorRef"), s.actorRef);
    o.insert(QStringLiteral("actorUserId"), idText(s.actorUserId));
    const QString username = retained ? s.actorUsername : QString();
    const QString name = retained ? s.actorName : QString();
    const QString department = retained ? s.actorDepartment : QString();
    // For a title level actorRef is the required title, so it is shown whether or not a person was
    // recorded for the step.
    const QString title = titleLevel ? s.actorRef : (retained ? s.actorTitle : QString());
    o.insert(QStringLiteral("actorUsername"), username);
    o.insert(QStringLiteral("actorName"), name);
    o.insert(QStringLiteral("actorDepartment"), department);
    o.insert(QStringLiteral("actorTitle"), title);
    QString display;
    // A person's label needs both a retained snapshot and a real user id. A step of type "role"
    // with user id 0 is labelled 固定角色审批, even if its source says "snapshot".
    if (retained && s.actorUserId > 0)
        display = s.actorDisplay.trimmed().isEmpty() ? personDisplayText(s.actorUserId, s.actorUsername, s.actorName)
                                                     : s.actorDisplay;
    else
        display = fixedActorText(s.actorType, s.actorRef);
    o.insert(QStringLiteral("actorDisplayText"), display);
    // A title level counts as available because its title is part of the step. When the actor was
    // not retained, the department beside it is still empty.
    o.insert(QStringLiteral("actorOrganizationInfo"),
             organizationInfoObject(department, title, retained || titleLevel ? kSnapshot : kNotRetained));
    o.insert(QStringLiteral("status"), s.status);

    const bool decidedRetained = s.decidedSource == kSnapshot;
    const QString dDepartment = decidedRetained ? s.decidedDepartment : QString();
    const QString dTitle = decidedRetained ? s.decidedTitle : QString();
    o.insert(QStringLiteral("decidedBy"), idText(s.decidedBy));
    o.insert(QStringLiteral("decidedByUsername"), decidedRetained ? s.decidedUsername : QString());
    o.insert(QStringLiteral("decidedByName"), decidedRetained ? s.decidedName : QString());
    o.insert(QStringLiteral("decidedByDepartment"), dDepartment);
    o.insert(QStringLiteral("decidedByTitle"), dTitle);
    QString decidedText;
    if (s.decidedBy > 0) {
        // For decidedBy 7 the stored label is used first, then 历史审批人 with the retained user name,
        // then 历史审批人：7. An undecided step keeps an empty text.
        if (decidedRetained && !s.decidedDisplay.isEmpty())
            decidedText = s.decidedDisplay;
        else
            decidedText = QStringLiteral("历史审批人：%1")
                              .arg(decidedRetained && !s.decidedUsername.isEmpty() ? s.decidedUsername
                                                                                   : QString::number(s.decidedBy));
    }
    o.insert(QStringLiteral("decidedByDisplayText"), decidedText);
    o.insert(QStringLiteral("decidedByOrganizationInfo"),
             organizationInfoObject(dDepartment, dTitle, decidedRetained ? kSnapshot : kNotRetained));
    o.insert(QStringLiteral("decidedAt"),
             s.decidedAt.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(double(s.decidedAt.toLongLong())));
    o.insert(QStringLiteral("comment"), s.comment);

    const bool open = s.status == QLatin1String("pending") || s.status == QLatin1String("waiting");
    // Candidates are looked up only while the step can still be decided and nobody in particular
    // is assigned to it. Each such step runs its own query, also when two steps name the same
    // role.
    if (s.actorUserId <= 0 && open && tenantId > 0 &&
        (s.actorType == QLatin1String("role") || s.actorType == QLatin1String("admin"))) {
        const QJsonArray list = candidates(statements, tenantId, s.actorType, s.actorRef.trimmed());
        if (!list.isEmpty())
            o.insert(QStringLiteral("actorCandidates"), list);
    }
    return o;
}

}  // namespace

// Returns an empty object both on failure and when the workspace has no matching request; only the
// failure sets err and status.
QJsonObject workspaceApprovalState(WorkspaceStatements& statements, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status)
{
    // An active workspace shows its newest request of any type. In every other status the newest
    // creation request is shown.
    const bool active = workspaceStatus == QLatin1String("active");
    QString dbErr;
    QSqlQuery* q =
        runStatement(statements, active ? kLatestRequestSql : kApplicationSql, {tenantId, workspaceId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_approval_lookup_failed:") + dbErr, 500);
        return QJsonObject();
    }
    if (!q->next())
        return QJsonObject();
    // Copied out before finish, since the id is needed again to look up the steps.
    const QString requestId = str(*q, 0);
    QJsonObject state;
    state.insert(QStringLiteral("requestId"), requestId);
    state.insert(QStringLiteral("approvalRequestId"), requestId);
    state.insert(QStringLiteral("approvalType"), str(*q, 1));
    state.insert(QStringLiteral("status"), str(*q, 2));
    state.insert(QStringLiteral("createdAt"), double(q->value(3).toLongLong()));
    state.insert(QStringLiteral("updatedAt"), double(q->value(4).toLongLong()));
    // A payload that is not a JSON object becomes an empty object and does not fail the call.
    state.insert(QStringLiteral("_payload"), QJsonDocument::fromJson(q->value(5).toByteArray()).object());
    q->finish();

    QSqlQuery* steps = runStatement(statements, kStepsSql, {requestId}, &dbErr);
    if (!steps) {
        setErr(err, status, QStringLiteral("workspace_approval_steps_failed:") + dbErr, 500);
        return QJsonObject();
    }
    // Read every step before any candidate query runs.
    QList<StepRow> rows;
    while (steps->next()) {
        StepRow s;
        s.level = steps->value(0).toInt();
        s.actorType = str(*steps, 1);
        s.actorRef = str(*steps, 2);
        s.status = str(*steps, 3);
        s.actorUserId = steps->value(4).toLongLong();
        s.actorUsername = str(*steps, 5);
        s.actorName = str(*steps, 6);
        s.actorDisplay = str(*steps, 7);
        s.actorDepartment = str(*steps, 8);
        s.actorTitle = str(*steps, 9);
        s.actorSource = str(*steps, 10);
        s.decidedBy = steps->value(11).toLongLong();
        s.decidedUsername = str(*steps, 12);
        s.decidedName = str(*steps, 13);
        s.decidedDisplay = str(*steps, 14);
        s.decidedDepartment = str(*steps, 15);
        s.decidedTitle = str(*steps, 16);
        s.decidedSource = str(*steps, 17);
        s.decidedAt = steps->value(18);
        s.comment = str(*steps, 19);
        rows.append(s);
    }
    QJsonArray list;
    // Steps keep the level order of the query. stepObject may run candidate queries on the same
    // statement set, which is possible here because the step rows are already in memory.
    for (const StepRow& s : rows)
        list.append(stepObject(statements, tenantId, s));
    state.insert(QStringLiteral("steps"), list);
    return state;
}

// The temporary statement set serves the request, step and candidate queries of this one call.
QJsonObject workspaceApprovalState(QSqlDatabase db, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status)
{
    WorkspaceStatements statements(db);
    return workspaceApprovalState(statements, tenantId, workspaceId, workspaceStatus, err, status);
}
