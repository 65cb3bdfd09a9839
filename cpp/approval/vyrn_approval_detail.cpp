// The approval detail: the one view of a request, answered by the read-detail route and used for every row of the
// search, the reply of a submission and of every workflow action, and the request view of the file previews.
// Each part is its own statement, kept prepared with the connection; nothing here opens a transaction.

#include "approval/vyrn_approval_detail.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_people.h"
#include "approval/vyrn_approval_snapshots.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// readRequestHead reads these columns by position, so a new column belongs at the end or the
// indexes there must move too. The organization info source and paused_at stay without COALESCE
// because kept and numberOrNull treat NULL as an answer of its own.
const QString kRequest = QStringLiteral(
    "SELECT request_id, approval_type, target_type, COALESCE(target_id,''), COALESCE(requester_user_id,0),"
    " COALESCE(requester_username_snapshot,''), COALESCE(requester_name_snapshot,''),"
    " COALESCE(requester_display_snapshot,''), COALESCE(requester_department_snapshot,''),"
    " COALESCE(requester_title_snapshot,''), requester_organization_info_source, COALESCE(approval_scenario,''),"
    " COALESCE(policy_snapshot_json,''), status, workflow_version, COALESCE(pause_reason,''), paused_at,"
    " COALESCE(payload_json,''), created_at, updated_at"
    " FROM approval_request WHERE tenant_id=? AND request_id=? LIMIT 1");

// A narrow form of kRequest with its own positions: status is column 4 and the payload column 5,
// not 13 and 17.
const QString kDecisionView = QStringLiteral(
    "SELECT request_id, approval_type, target_type, COALESCE(target_id,''), status, COALESCE(payload_json,'')"
    " FROM approval_request WHERE tenant_id=? AND request_id=? LIMIT 1");

// readSteps and stepJson both read this row by position, so a changed column list touches both.
// The statement binds no tenant; readRequestHead must first have found the request in the tenant.
// The final sort by id keeps the order stable when level and participant order are equal.
const QString kSteps = QStringLiteral(
    "SELECT s.id, s.level, COALESCE(s.node_id,0), s.participant_order, s.source, s.participant_version,"
    " COALESCE(s.transferred_from_step_id,0), COALESCE(s.transferred_to_step_id,0), COALESCE(s.actor_type,''),"
    " COALESCE(s.actor_ref,''), COALESCE(s.actor_user_id,0), COALESCE(s.actor_username_snapshot,''),"
    " COALESCE(s.actor_name_snapshot,''), COALESCE(s.actor_display_snapshot,''),"
    " COALESCE(s.actor_department_snapshot,''), COALESCE(s.actor_title_snapshot,''),"
    " s.actor_organization_info_source, s.status, COALESCE(s.decided_by,0),"
    " COALESCE(s.decided_by_username_snapshot,''), COALESCE(s.decided_by_name_snapshot,''),"
    " COALESCE(s.decided_by_display_snapshot,''), COALESCE(s.decided_by_department_snapshot,''),"
    " COALESCE(s.decided_by_title_snapshot,''), s.decided_by_organization_info_source, s.decided_at,"
    " COALESCE(s.comment,'')"
    " FROM approval_step s WHERE s.request_id=? ORDER BY s.level, s.participant_order, s.id");

// Recipients added at the same clock reading share created_at, so the id settles their order.
const QString kCc = QStringLiteral(
    "SELECT user_id, COALESCE(username_snapshot,''), COALESCE(name_snapshot,''), COALESCE(display_snapshot,''),"
    " COALESCE(department_snapshot,''), COALESCE(title_snapshot,''), source, created_at"
    " FROM approval_cc_recipient WHERE request_id=? ORDER BY created_at, id");

// Several task rows may carry one task_id; the highest row id wins.
const QString kNewestTask =
    QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1");

const QString kNodes =
    QStringLiteral("SELECT id, node_order, node_type, source, status, workflow_version, created_at, updated_at"
                   " FROM approval_node WHERE request_id=? ORDER BY node_order, id");

// The leader id has no COALESCE, so a NULL there reads as 0 and is shown as "0".
const QString kNodeDepartments = QStringLiteral(
    "SELECT department_id, COALESCE(department_code_snapshot,''), COALESCE(department_name_snapshot,''),"
    " leader_user_id_snapshot, COALESCE(leader_username_snapshot,''), COALESCE(leader_display_snapshot,''),"
    " source, resolution_status, resolution_required_at, resolved_at, COALESCE(resolution_reason,'')"
    " FROM approval_node_department WHERE node_id=? ORDER BY id");

const QString kDynamicActions = QStringLiteral(
    "SELECT id, COALESCE(node_id,0), action_type, actor_user_id, COALESCE(target_json,''), COALESCE(comment,''),"
    " workflow_version_before, workflow_version_after, created_at"
    " FROM approval_dynamic_action WHERE request_id=? ORDER BY created_at, id");

// Column 9, the source mark, stays nullable and decides whether the actor texts in columns 4 to 8
// are shown.
const QString kEvents = QStringLiteral(
    "SELECT event_type, COALESCE(comment,''), created_at, COALESCE(actor_user_id,0),"
    " COALESCE(actor_username_snapshot,''), COALESCE(actor_name_snapshot,''), COALESCE(actor_display_snapshot,''),"
    " COALESCE(actor_department_snapshot,''), COALESCE(actor_title_snapshot,''), actor_organization_info_source"
    " FROM approval_event WHERE request_id=? ORDER BY created_at, id");

// A switched-off role yields no row, so its name is not shown and approvalRoleDisplayText falls
// back to a general label.
const QString kRoleName = QStringLiteral("SELECT name FROM role WHERE role_key=? AND status=0 LIMIT 1");

// Tells whether the snapshot texts beside this source mark may be shown. NULL, blank or another
// mark means no, and the readers then blank those texts even if the columns hold something.
bool kept(const QVariant& source)
{
    return !source.isNull() && source.toString().trimmed() == approval::kInfoSnapshot;
}

// Keeps "has not happened" apart from a time of 0: a NULL paused_at becomes JSON null, whereas
// toLongLong alone would give 0.
QJsonValue numberOrNull(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

// Turns the 0 that COALESCE puts in place of NULL into an empty text, and 42 into "42". Ids leave
// as text because a reader that holds JSON numbers as doubles loses exactness above 2^53.
QString idOrEmpty(qint64 id)
{
    return id > 0 ? QString::number(id) : QString();
}

const QString kActorStatus = QStringLiteral("SELECT status FROM app_user WHERE id=? AND tenant_id=? LIMIT 1");

// Whether the approver of a user step can still decide: its account exists in the tenant and is switched on.
bool approvalActorActive(const QSqlDatabase& db, qint64 tenantId, qint64 userId, bool* active, QString* err,
                         int* status)
{
    *active = false;
    // A user step without a stored account id counts as inactive. The result is still true, since
    // this is an answer and not a failed lookup.
    if (userId <= 0)
        return true;
    // The user id is bound before the tenant here, the reverse of most statements in this file. No
    // row, as for an account of another tenant, leaves the approver inactive just as a nonzero
    // status does.
    VyrnStatement st(db, kActorStatus);
    if (!run(st, {userId, tenantId}))
        return refuse(err, status, QStringLiteral("approval_actor_status_failed:") + errorText(st), 500);
    *active = st->next() && st->value(0).toInt() == 0;
    return true;
}

// The caller's relation to one request, gathered from its steps and carbon-copy rows.
struct CallerRelation {
    // Set by a match with a step in whatever status, or by having decided one. It opens the detail
    // to the caller but grants no action by itself.
    bool participant = false;
    // Set only by a match with a pending step; callerActions offers the approver actions on this
    // flag.
    bool currentApprover = false;
    // Opens the detail for reading and adds nothing to the action list.
    bool ccRecipient = false;
};

}  // namespace

// Pairs department and title with a statement of whether they were recorded with the approval. Any
// mark other than the snapshot one, including NULL read as an empty text, gives "not retained" as
// both source and status. The texts pass through in either case, so blanking them is left to the
// caller.
QJsonObject approvalOrganizationInfo(const QString& department, const QString& title, const QString& source)
{
    const bool snapshot = source.trimmed() == approval::kInfoSnapshot;
    return QJsonObject{
        {QStringLiteral("department"), department.trimmed()},
        {QStringLiteral("title"), title.trimmed()},
        {QStringLiteral("source"), QString(snapshot ? approval::kInfoSnapshot : approval::kInfoNotRetained)},
        {QStringLiteral("status"), snapshot ? QStringLiteral("available") : QString(approval::kInfoNotRetained)}};
}

// Works on a copy, so the caller's payload keeps its real values; approvalDetailJson relies on
// this when it builds the materials after masking.
QJsonObject redactApprovalPayload(const QJsonObject& payload)
{
    QJsonObject out = payload;
    for (const char* key : {"passwd", "password", "confirmPassword", "password_hash", "salt"}) {
        const QString k = QString::fromLatin1(key);
        // Only a key that is present is masked, so the answer gains no field the payload did not
        // have. A present but empty value also becomes "***", which hides that it was empty.
        if (out.contains(k))
            out.insert(k, QStringLiteral("***"));
    }
    return out;
}

// Builds one line of text for all recipients, joined by "、". Each is named by its display text,
// else its address, else its user name. With address "n2/u7", text "U7" and source "sender", the
// part reads "n2/u7（U7，发送人填写，未经对方节点确认）"; with source "peer_directory" it reads "n2/u7（U7）".
QString approvalRecipientsDisplayText(const QJsonArray& recipients)
{
    QStringList parts;
    for (const QJsonValue& v : recipients) {
        const QJsonObject r = v.toObject();
        QString t = r.value(QStringLiteral("displayText")).toString().trimmed();
        if (t.isEmpty())
            t = r.value(QStringLiteral("dstAddress")).toString().trimmed();
        if (t.isEmpty())
            t = r.value(QStringLiteral("username")).toString().trimmed();
        // A peer node's user is named by its address, the display text beside it; a text the peer did not confirm
        // says so.
        const QString source = r.value(QStringLiteral("displayTextSource")).toString();
        const QString address = r.value(QStringLiteral("dstAddress")).toString().trimmed();
        // Without an address there is nothing to put in front, so such a recipient keeps the plain
        // text chosen above.
        if ((source == QLatin1String("peer_directory") || source == QLatin1String("sender")) && !address.isEmpty()) {
            QStringList inner;
            // With a blank display text, t has already fallen back to the address; this test keeps
            // the address from being repeated inside its own parentheses.
            if (t != address && !t.isEmpty())
                inner << t;
            if (source == QLatin1String("sender"))
                inner << QStringLiteral("发送人填写，未经对方节点确认");
            t = inner.isEmpty() ? address
                                : address + QChar(0xFF08) + inner.join(QStringLiteral("，")) + QChar(0xFF09);
        }
        parts.append(t);
    }
    return parts.join(QStringLiteral("、"));
}

// Gives a step without a named person a readable label. An administrator step has a fixed text,
// and types other than role return their trimmed reference. A role key whose active role is named
// "财务" gives "固定角色：财务".
QString approvalRoleDisplayText(const QSqlDatabase& db, const QString& actorType, const QString& actorRef)
{
    if (actorType == approval::kActorAdmin)
        return QStringLiteral("企业管理员");
    const QString ref = actorRef.trimmed();
    if (actorType != approval::kActorRole)
        return ref;
    VyrnStatement st(db, kRoleName);
    // A failed query, a missing role and a blank name all end in the general label below, because
    // a label is not worth failing the whole detail for.
    if (run(st, {ref}) && st->next()) {
        const QString name = st->value(0).toString().trimmed();
        if (!name.isEmpty())
            return QStringLiteral("固定角色：%1").arg(name);
    }
    return QStringLiteral("固定角色审批");
}

// Turns the stored payload text into the payload to show. Two group types are rewritten by their
// display functions, a task send gets its recipients from the task's own rows, and other types
// keep the parsed object as it is. The output is written only on success, and nothing is masked
// here.
bool approvalDetailPayload(const QSqlDatabase& db, qint64 tenantId, const QString& approvalType,
                           const QString& targetType, const QString& targetId, const QString& payloadText,
                           QJsonObject* out, QString* err, int* status)
{
    QJsonObject payload = approvalJsonObjectFromText(payloadText);
    if (approvalType == approval::kTypeGroupCreate) {
        payload = approvalGroupCreateDisplayPayload(payload);
    } else if (approvalType == approval::kTypeGroupMemberAdd) {
        payload = approvalGroupMemberDisplayPayload(payload);
    } else if (approvalType == approval::kTypeTaskSend && targetType == approval::kTargetTask) {
        // The request knows the task by its task_id, while the recipient lookup takes the row id,
        // so the row is found first. If the task has no row, the payload is shown as it was
        // stored.
        VyrnStatement st(db, kNewestTask);
        if (!run(st, {tenantId, targetId}))
            return refuse(err, status, QStringLiteral("approval_task_recipient_lookup_failed:") + errorText(st), 500);
        if (st->next()) {
            const qint64 taskPk = st->value(0).toLongLong();
            QString recipientErr;
            // The separate error text tells a failed lookup from a task that simply has no
            // recipients, since both can come back as an empty array.
            const QJsonArray recipients = approvalTaskRecipientSnapshot(db, taskPk, tenantId, &recipientErr);
            if (!recipientErr.isEmpty())
                return refuse(err, status, recipientErr, 500);
            // Recipients that were found replace those in the payload together with their display
            // text, so the two stay in step. An empty result leaves the stored values alone.
            if (!recipients.isEmpty()) {
                payload.insert(QStringLiteral("recipients"), recipients);
                payload.insert(QStringLiteral("dstDisplayText"), approvalRecipientsDisplayText(recipients));
            }
        }
    }
    *out = payload;
    return true;
}

namespace
{

// The request's own fields that the later parts of the detail read.
struct RequestHead {
    QString approvalType;
    QString targetType;
    // For a task send this is the task_id, not the row id of the task.
    QString targetId;
    // Decides, together with the caller's relation, which actions are offered and whether the
    // request can count as having no approver left.
    QString requestStatus;
    // Kept as raw text here and parsed only after the caller's access has been decided.
    QString payloadText;
    qint64 requesterId = 0;
};

// The request row: its kind, target, requester and workflow state, into the detail.
bool readRequestHead(const QSqlDatabase& db, qint64 tenantId, const QString& corpId, const QString& requestId,
                     RequestHead* head, QJsonObject* d, QString* err, int* status)
{
    // The tenant is part of the condition, so a request of another tenant ends as "not_found", the
    // same as one that does not exist. The statements that later select by request id alone depend
    // on this check.
    VyrnStatement st(db, kRequest);
    if (!run(st, {tenantId, requestId}))
        return refuse(err, status, QStringLiteral("approval_row_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("not_found"), 404);
    head->approvalType = st->value(1).toString();
    head->targetType = st->value(2).toString();
    head->targetId = st->value(3).toString();
    head->requesterId = st->value(4).toLongLong();
    head->requestStatus = st->value(13).toString();
    head->payloadText = st->value(17).toString();
    const qint64 requesterId = head->requesterId;
    // One source mark governs all five requester texts: they are shown together or left empty
    // together.
    const bool requesterKept = kept(st->value(10));
    const QString username = requesterKept ? st->value(5).toString() : QString();
    const QString name = requesterKept ? st->value(6).toString() : QString();
    const QString display = requesterKept ? st->value(7).toString() : QString();
    const QString department = requesterKept ? st->value(8).toString() : QString();
    const QString title = requesterKept ? st->value(9).toString() : QString();
    // Prefers the recorded display text, then the recorded user name. Without a usable snapshot
    // the label is made from the id, so requester 42 becomes "历史申请人：42".
    QString requesterDisplay;
    if (requesterKept && !display.isEmpty())
        requesterDisplay = display;
    else if (requesterKept && !username.isEmpty())
        requesterDisplay = username;
    else
        requesterDisplay = QStringLiteral("历史申请人：%1").arg(requesterId);
    d->insert(QStringLiteral("id"), st->value(0).toString());
    // The same value goes out as "id" and "requestId"; approvalDetail accepts either name in a
    // request body.
    d->insert(QStringLiteral("requestId"), st->value(0).toString());
    d->insert(QStringLiteral("corpId"), corpId);
    d->insert(QStringLiteral("tenantId"), QString::number(tenantId));
    d->insert(QStringLiteral("approvalType"), head->approvalType);
    d->insert(QStringLiteral("targetType"), head->targetType);
    d->insert(QStringLiteral("targetId"), head->targetId);
    d->insert(QStringLiteral("requesterUserId"), QString::number(requesterId));
    d->insert(QStringLiteral("requesterUsername"), username);
    d->insert(QStringLiteral("requesterName"), name);
    d->insert(QStringLiteral("requesterDisplayText"), requesterDisplay);
    d->insert(QStringLiteral("requesterDepartment"), department);
    d->insert(QStringLiteral("requesterTitle"), title);
    d->insert(QStringLiteral("requesterOrganizationInfo"),
              approvalOrganizationInfo(department, title, st->value(10).toString()));
    d->insert(QStringLiteral("approvalScenario"), st->value(11).toString());
    d->insert(QStringLiteral("policySnapshot"), approvalJsonObjectFromText(st->value(12).toString()));
    d->insert(QStringLiteral("status"), head->requestStatus);
    d->insert(QStringLiteral("workflowVersion"), st->value(14).toLongLong());
    d->insert(QStringLiteral("pauseReason"), st->value(15).toString());
    // Stays JSON null when the column is NULL, so a reader can tell a request without a pause time
    // from one paused at time 0.
    d->insert(QStringLiteral("pausedAt"), numberOrNull(st->value(16)));
    d->insert(QStringLiteral("createdAt"), st->value(18).toLongLong());
    d->insert(QStringLiteral("updatedAt"), st->value(19).toLongLong());
    return true;
}

// Whether the caller is the step's actor; role and title matches are kept in the cache across requests.
bool callerIsStepActor(const VyrnApprovalService& service, const AuthUser& caller, ApprovalDetailCache& cache,
                       const QString& actorType, const QString& actorRef, qint64 actorUserId)
{
    // User and administrator steps are settled by comparing fields of the caller without a query,
    // so they bypass the cache.
    if (actorType != approval::kActorRole && actorType != approval::kActorApprovalLevelTitle)
        return service.callerMatchesStepActor(caller, actorType, actorRef, actorUserId);
    // The type is part of the key so that a role and a level title with the same text do not share
    // an answer. The key does not name the caller, so one cache must serve one caller only.
    const QString key = actorType + QLatin1Char('\n') + actorRef;
    const auto found = cache.actorMatches.constFind(key);
    if (found != cache.actorMatches.constEnd())
        return found.value();
    const bool matches = service.callerMatchesStepActor(caller, actorType, actorRef, actorUserId);
    // A negative answer is kept as well, so a role the caller does not hold is not queried again
    // for later steps or requests.
    cache.actorMatches.insert(key, matches);
    return matches;
}

// How a step's actor is shown: its kept snapshot, else what its type says of it.
QString stepActorDisplay(const QSqlDatabase& db, ApprovalDetailCache& cache, const QString& actorType,
                         const QString& actorRef, qint64 actorUserId, bool actorKept,
                         const QString& actorDisplaySnapshot, const QString& actorUsername, const QString& actorName)
{
    // The snapshot counts only for a step bound to a user. When its display text is empty, the
    // text is built from the id, user name and name recorded with it.
    if (actorUserId > 0 && actorKept) {
        return !actorDisplaySnapshot.isEmpty() ? actorDisplaySnapshot
                                               : approvalUserDisplayText(actorUserId, actorUsername, actorName);
    }
    if (actorType == approval::kActorApprovalLevelTitle)
        return approvalLevelTitleDisplayText(actorRef);
    // Without a snapshot the reference is shown behind a label that marks it as historical:
    // reference "u17" gives "历史审批人：u17".
    if (actorType == approval::kActorUser)
        return QStringLiteral("历史审批人：%1").arg(actorRef);
    if (actorType == approval::kActorRole || actorType == approval::kActorAdmin) {
        // Labels are cached because the rows of a search tend to repeat the same few roles, and
        // each label may cost a query.
        const QString key = actorType + QLatin1Char('\n') + actorRef;
        const auto found = cache.roleLabels.constFind(key);
        if (found != cache.roleLabels.constEnd())
            return found.value();
        const QString label = approvalRoleDisplayText(db, actorType, actorRef);
        cache.roleLabels.insert(key, label);
        return label;
    }
    // An actor type not handled above is shown by its bare reference rather than dropped.
    return actorRef;
}

// One step row as the detail shows it (columns of kSteps).
QJsonObject stepJson(const QSqlDatabase& db, ApprovalDetailCache& cache, QSqlQuery& q)
{
    // Formats the row the query stands on and must not advance it, as readSteps is still looping
    // over the same result. The label lookup it may trigger uses a statement of its own.
    const QString actorType = q.value(8).toString();
    const QString actorRef = q.value(9).toString();
    const qint64 actorUserId = q.value(10).toLongLong();
    const qint64 decidedBy = q.value(18).toLongLong();

    // Actor and decider have separate source marks, columns 16 and 24, because the actor is known
    // before anyone decides and the decider may be somebody else.
    const bool actorKept = kept(q.value(16));
    const QString actorUsername = actorKept ? q.value(11).toString() : QString();
    const QString actorName = actorKept ? q.value(12).toString() : QString();
    const QString actorDisplaySnapshot = actorKept ? q.value(13).toString() : QString();
    const QString actorDepartment = actorKept ? q.value(14).toString() : QString();
    // For a level-title step the required title is the reference itself, so it is shown even when
    // no snapshot was kept.
    const QString actorTitle = actorType == approval::kActorApprovalLevelTitle
                                   ? actorRef
                                   : (actorKept ? q.value(15).toString() : QString());
    const QString actorDisplay = stepActorDisplay(db, cache, actorType, actorRef, actorUserId, actorKept,
                                                  actorDisplaySnapshot, actorUsername, actorName);

    const bool deciderKept = kept(q.value(24));
    const QString decidedUsername = deciderKept ? q.value(19).toString() : QString();
    const QString decidedName = deciderKept ? q.value(20).toString() : QString();
    const QString decidedDisplaySnapshot = deciderKept ? q.value(21).toString() : QString();
    const QString decidedDepartment = deciderKept ? q.value(22).toString() : QString();
    const QString decidedTitle = deciderKept ? q.value(23).toString() : QString();
    // An undecided step, decider 0, shows an empty text. Otherwise the recorded display text wins,
    // then the user name, then the id, both behind the historical label: decider 42 without a
    // snapshot gives "历史审批人：42".
    QString decidedDisplay;
    if (decidedBy == 0)
        decidedDisplay = QString();
    else if (deciderKept && !decidedDisplaySnapshot.isEmpty())
        decidedDisplay = decidedDisplaySnapshot;
    else if (deciderKept && !decidedUsername.isEmpty())
        decidedDisplay = QStringLiteral("历史审批人：%1").arg(decidedUsername);
    else
        decidedDisplay = QStringLiteral("历史审批人：%1").arg(decidedBy);

    // Ids are formatted in two ways: nodeId and decidedBy give "0" when unset, while the transfer
    // links and actorUserId give an empty text. readNodes parses nodeId back into a number to
    // group the steps, so that field must stay a decimal text.
    return QJsonObject{
        {QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
        {QStringLiteral("level"), q.value(1).toLongLong()},
        {QStringLiteral("nodeId"), QString::number(q.value(2).toLongLong())},
        {QStringLiteral("participantOrder"), q.value(3).toLongLong()},
        {QStringLiteral("source"), q.value(4).toString()},
        {QStringLiteral("participantVersion"), q.value(5).toLongLong()},
        {QStringLiteral("transferredFromStepId"), idOrEmpty(q.value(6).toLongLong())},
        {QStringLiteral("transferredToStepId"), idOrEmpty(q.value(7).toLongLong())},
        {QStringLiteral("actorType"), actorType},
        {QStringLiteral("actorRef"), actorRef},
        {QStringLiteral("actorUserId"), idOrEmpty(actorUserId)},
        {QStringLiteral("actorUsername"), actorUsername},
        {QStringLiteral("actorName"), actorName},
        {QStringLiteral("actorDepartment"), actorDepartment},
        {QStringLiteral("actorTitle"), actorTitle},
        {QStringLiteral("actorOrganizationInfo"),
         approvalOrganizationInfo(actorDepartment, actorTitle, q.value(16).toString())},
        {QStringLiteral("actorDisplayText"), actorDisplay},
        {QStringLiteral("status"), q.value(17).toString()},
        {QStringLiteral("decidedBy"), QString::number(decidedBy)},
        {QStringLiteral("decidedByUsername"), decidedUsername},
        {QStringLiteral("decidedByName"), decidedName},
        {QStringLiteral("decidedByDisplayText"), decidedDisplay},
        {QStringLiteral("decidedByDepartment"), decidedDepartment},
        {QStringLiteral("decidedByTitle"), decidedTitle},
        {QStringLiteral("decidedByOrganizationInfo"),
         approvalOrganizationInfo(decidedDepartment, decidedTitle, q.value(24).toString())},
        {QStringLiteral("decidedAt"), numberOrNull(q.value(25))},
        {QStringLiteral("comment"), q.value(26).toString()},
    };
}

// The steps of the request, the caller's part in them, and how many pending user steps there are and how many of
// those have an approver who can no longer decide.
struct StepsView {
    // In query order. The detail shows this list as it is, and readNodes picks each node's
    // participants from it.
    QJsonArray steps;
    // Counts pending steps of every actor type. A pending role step therefore keeps this above
    // unavailableSteps: with one role step and one disabled user pending, the counts are 2 and 1
    // and the request still has someone to decide it.
    int pendingSteps = 0;
    // Counts only pending user steps whose account is missing or switched off. The request counts
    // as having no approver left when this equals pendingSteps and both are above zero.
    int unavailableSteps = 0;
};

// Builds the step list, the approver counts and the caller's relation in one pass over the rows.
// It runs before the access test, which needs the relation, so its output must not be handed out
// until that test has passed. After a failure the view may be half filled and is dropped.
bool readSteps(const VyrnApprovalService& service, const QSqlDatabase& db, const AuthUser& caller, qint64 tenantId,
               const QString& requestId, ApprovalDetailCache& cache, CallerRelation* relation, StepsView* view,
               QString* err, int* status)
{
    VyrnStatement st(db, kSteps);
    if (!run(st, {requestId}))
        return refuse(err, status, QStringLiteral("approval_steps_failed:") + errorText(st), 500);
    while (st->next()) {
        QSqlQuery& q = st.query();
        const QString actorType = q.value(8).toString();
        const QString actorRef = q.value(9).toString();
        const qint64 actorUserId = q.value(10).toLongLong();
        const QString stepStatus = q.value(17).toString();
        const qint64 decidedBy = q.value(18).toLongLong();

        // The match is made whatever the step's status, so an approver whose turn has not come, or
        // has passed, may still open the request.
        const bool matches = callerIsStepActor(service, caller, cache, actorType, actorRef, actorUserId);
        // Someone who decided a step stays a participant even if the match no longer holds, for
        // example after losing the role. The test above zero keeps undecided steps from matching a
        // caller with id 0.
        if (matches || (decidedBy > 0 && decidedBy == caller.userId))
            relation->participant = true;
        if (matches && stepStatus == approval::kStepPending)
            relation->currentApprover = true;

        QJsonObject s = stepJson(db, cache, q);
        if (stepStatus == approval::kStepPending) {
            ++view->pendingSteps;
            // Only a user step hangs on one account. Role, administrator and title steps name no
            // single person, so they get no actorActive field and are not counted as unavailable.
            if (actorType == approval::kActorUser) {
                bool active = false;
                // This check is not cached: each pending user step costs one query, and a failure
                // ends the whole detail instead of showing the approver as inactive.
                if (!approvalActorActive(db, tenantId, actorUserId, &active, err, status))
                    return false;
                s.insert(QStringLiteral("actorActive"), active);
                if (!active)
                    ++view->unavailableSteps;
            }
        }
        // An open or coming step that names a role but no person lists who could take it. Finished
        // steps are left out, as their decider is already shown.
        if (actorUserId <= 0 && (stepStatus == approval::kStepPending || stepStatus == approval::kStepWaiting) &&
            (actorType == approval::kActorRole || actorType == approval::kActorAdmin)) {
            // The tenant is not part of the key, so a shared cache must also stay within one
            // tenant.
            const QString key = actorType + QLatin1Char('\n') + actorRef;
            auto found = cache.candidates.constFind(key);
            // insert returns an iterator to the new entry, so found is valid on both paths. An
            // empty candidate list is cached too, which avoids looking it up again.
            if (found == cache.candidates.constEnd())
                found = cache.candidates.insert(key, approvalActorCandidates(db, tenantId, actorType, actorRef));
            // The field is left out when there are no candidates, so readers must allow for its
            // absence.
            if (!found.value().isEmpty())
                s.insert(QStringLiteral("actorCandidates"), found.value());
        }
        view->steps.append(s);
    }
    return true;
}

// Collects the copy recipients and notes whether the caller is one of them, which must be known
// before access is decided. The source column is passed on as a plain field here and, unlike in
// steps and events, does not decide whether the texts are shown.
bool readCcRecipients(const QSqlDatabase& db, const AuthUser& caller, const QString& requestId,
                      CallerRelation* relation, QJsonArray* cc, QString* err, int* status)
{
    VyrnStatement st(db, kCc);
    if (!run(st, {requestId}))
        return refuse(err, status, QStringLiteral("approval_cc_query_failed:") + errorText(st), 500);
    while (st->next()) {
        const qint64 userId = st->value(0).toLongLong();
        if (userId == caller.userId)
            relation->ccRecipient = true;
        cc->append(QJsonObject{{QStringLiteral("userId"), QString::number(userId)},
                               {QStringLiteral("username"), st->value(1).toString()},
                               {QStringLiteral("name"), st->value(2).toString()},
                               {QStringLiteral("displayText"), st->value(3).toString()},
                               {QStringLiteral("department"), st->value(4).toString()},
                               {QStringLiteral("title"), st->value(5).toString()},
                               {QStringLiteral("source"), st->value(6).toString()},
                               {QStringLiteral("createdAt"), st->value(7).toLongLong()}});
    }
    return true;
}

// What the caller may do with the request now.
QJsonArray callerActions(const QString& requestStatus, const CallerRelation& relation, bool requester, bool admin,
                         bool approverUnavailable)
{
    // Each rule adds its actions independently, so one caller can collect several sets. On a
    // pending request an administrator who is also the current approver gets the six approver
    // actions and cancel, a requester who is not an approver gets cancel alone, and a mere copy
    // recipient gets an empty list.
    QJsonArray actions;
    // Needs a match with a pending step, not just participation, so someone whose only step is
    // already decided is offered nothing here.
    if (requestStatus == approval::kRequestPending && relation.currentApprover) {
        for (const QLatin1String a : {approval::kActionApprove, approval::kActionReject, approval::kActionCountersign,
                                      approval::kActionAddSign, approval::kActionTransfer, approval::kActionCc})
            actions.append(QString(a));
    }
    if (requestStatus == approval::kRequestPending && (requester || admin))
        actions.append(QString(approval::kActionCancel));
    if (requestStatus == approval::kRequestPaused && admin)
        actions.append(QString(approval::kActionResolveLeaderChange));
    // No status test is needed, because approverUnavailable is true only for a pending request.
    if (approverUnavailable && admin)
        actions.append(QString(approval::kActionReassign));
    return actions;
}

// The departments of one workflow node.
bool readNodeDepartments(const QSqlDatabase& db, qint64 nodeId, QJsonArray* departments, QString* err, int* status)
{
    // Runs once per node. The two times stay JSON null while unset, so an unresolved department
    // can be told from a resolved one.
    VyrnStatement st(db, kNodeDepartments);
    if (!run(st, {nodeId}))
        return refuse(err, status, QStringLiteral("approval_node_departments_failed:") + errorText(st), 500);
    while (st->next()) {
        departments->append(
            QJsonObject{{QStringLiteral("departmentId"), st->value(0).toString()},
                        {QStringLiteral("deptCode"), st->value(1).toString()},
                        {QStringLiteral("name"), st->value(2).toString()},
                        {QStringLiteral("leaderUserIdSnapshot"), QString::number(st->value(3).toLongLong())},
                        {QStringLiteral("leaderUsernameSnapshot"), st->value(4).toString()},
                        {QStringLiteral("leaderDisplaySnapshot"), st->value(5).toString()},
                        {QStringLiteral("source"), st->value(6).toString()},
                        {QStringLiteral("resolutionStatus"), st->value(7).toString()},
                        {QStringLiteral("resolutionRequiredAt"), numberOrNull(st->value(8))},
                        {QStringLiteral("resolvedAt"), numberOrNull(st->value(9))},
                        {QStringLiteral("resolutionReason"), st->value(10).toString()}});
    }
    return true;
}

// The workflow nodes, each with its steps as participants and its departments.
bool readNodes(const QSqlDatabase& db, const QString& requestId, const QJsonArray& steps, QJsonArray* nodes,
               QString* err, int* status)
{
    // The node rows are collected first so that their statement has ended before the department
    // statement runs for each of them on the same connection.
    QList<QJsonObject> nodeRows;
    {
        VyrnStatement st(db, kNodes);
        if (!run(st, {requestId}))
            return refuse(err, status, QStringLiteral("approval_nodes_failed:") + errorText(st), 500);
        while (st->next()) {
            nodeRows.append(QJsonObject{{QStringLiteral("nodeId"), QString::number(st->value(0).toLongLong())},
                                        {QStringLiteral("nodeOrder"), st->value(1).toLongLong()},
                                        {QStringLiteral("nodeType"), st->value(2).toString()},
                                        {QStringLiteral("source"), st->value(3).toString()},
                                        {QStringLiteral("status"), st->value(4).toString()},
                                        {QStringLiteral("workflowVersion"), st->value(5).toLongLong()},
                                        {QStringLiteral("createdAt"), st->value(6).toLongLong()},
                                        {QStringLiteral("updatedAt"), st->value(7).toLongLong()}});
        }
    }
    // Takes each node by value because participants and departments are added to it before it goes
    // into the result.
    for (QJsonObject node : nodeRows) {
        const qint64 nodeId = node.value(QStringLiteral("nodeId")).toString().toLongLong();
        QJsonArray participants;
        // Steps keep the order of kSteps within their node. A step stored without a node carries
        // "0" and matches no node with a positive id, so it is then found only in the detail's
        // flat step list.
        for (const QJsonValue& s : steps) {
            if (s.toObject().value(QStringLiteral("nodeId")).toString().toLongLong() == nodeId)
                participants.append(s);
        }
        node.insert(QStringLiteral("participants"), participants);
        QJsonArray departments;
        // Nodes already appended stay in the output on failure; approvalDetailJson then returns an
        // empty object and drops them.
        if (!readNodeDepartments(db, nodeId, &departments, err, status))
            return false;
        node.insert(QStringLiteral("departments"), departments);
        nodes->append(node);
    }
    return true;
}

// Lists the recorded dynamic actions, oldest first. The node id is an empty text for an action
// stored without a node, unlike the "0" a step shows. The workflow versions before and after let a
// reader line up an action with the state it changed.
bool readDynamicActions(const QSqlDatabase& db, const QString& requestId, QJsonArray* dynamicActions, QString* err,
                        int* status)
{
    VyrnStatement st(db, kDynamicActions);
    if (!run(st, {requestId}))
        return refuse(err, status, QStringLiteral("approval_dynamic_actions_failed:") + errorText(st), 500);
    while (st->next()) {
        dynamicActions->append(
            QJsonObject{{QStringLiteral("id"), QString::number(st->value(0).toLongLong())},
                        {QStringLiteral("nodeId"), idOrEmpty(st->value(1).toLongLong())},
                        {QStringLiteral("actionType"), st->value(2).toString()},
                        {QStringLiteral("actorUserId"), QString::number(st->value(3).toLongLong())},
                        {QStringLiteral("targets"), approvalJsonObjectFromText(st->value(4).toString())},
                        {QStringLiteral("comment"), st->value(5).toString()},
                        {QStringLiteral("workflowVersionBefore"), st->value(6).toLongLong()},
                        {QStringLiteral("workflowVersionAfter"), st->value(7).toLongLong()},
                        {QStringLiteral("createdAt"), st->value(8).toLongLong()}});
    }
    return true;
}

bool readEvents(const QSqlDatabase& db, const QString& requestId, QJsonArray* events, QString* err, int* status)
{
    VyrnStatement st(db, kEvents);
    if (!run(st, {requestId}))
        return refuse(err, status, QStringLiteral("approval_events_failed:") + errorText(st), 500);
    while (st->next()) {
        const qint64 actorId = st->value(3).toLongLong();
        // Same rule as for steps: without the snapshot mark all five actor texts are left empty,
        // and only the id remains to name the actor.
        const bool eventKept = kept(st->value(9));
        const QString username = eventKept ? st->value(4).toString() : QString();
        const QString name = eventKept ? st->value(5).toString() : QString();
        const QString display = eventKept ? st->value(6).toString() : QString();
        const QString department = eventKept ? st->value(7).toString() : QString();
        const QString title = eventKept ? st->value(8).toString() : QString();
        // An event without an actor shows an empty text. Otherwise the recorded display text is
        // used, then the user name, then the id, so actor 42 without a snapshot is shown as
        // "历史操作人：42".
        QString shown;
        if (actorId == 0)
            shown = QString();
        else if (eventKept && !display.isEmpty())
            shown = display;
        else if (eventKept && !username.isEmpty())
            shown = QStringLiteral("历史操作人：%1").arg(username);
        else
            shown = QStringLiteral("历史操作人：%1").arg(actorId);
        events->append(QJsonObject{{QStringLiteral("eventType"), st->value(0).toString()},
                                   {QStringLiteral("comment"), st->value(1).toString()},
                                   {QStringLiteral("createdAt"), st->value(2).toLongLong()},
                                   {QStringLiteral("actorUserId"), QString::number(actorId)},
                                   {QStringLiteral("actorUsername"), username},
                                   {QStringLiteral("actorName"), name},
                                   {QStringLiteral("actorDisplayText"), shown},
                                   {QStringLiteral("actorDepartment"), department},
                                   {QStringLiteral("actorTitle"), title},
                                   {QStringLiteral("actorOrganizationInfo"),
                                    approvalOrganizationInfo(department, title, st->value(9).toString())}});
    }
    return true;
}

}  // namespace

// Assembles the detail in an order that matters: the request row, then the steps and copy
// recipients that establish the caller's relation, then the access test, and only then the
// payload, files and history. Every failure returns an empty object with the code and status set,
// not a partial detail. With rawPayload the password fields stay readable, so only code that needs
// the real values may pass it.
QJsonObject VyrnApprovalService::approvalDetailJson(const AuthUser& caller, qint64 tenantId, const QString& corpId,
                                                    const QString& requestId, QString* err, int* status,
                                                    bool rawPayload, ApprovalDetailCache* sharedCache)
{
    ApprovalDetailCache localCache;
    // A shared cache saves repeated role lookups when many requests are built in a row. It must
    // come from the same caller and tenant, as its keys name neither; without one, the local cache
    // lasts for this call.
    ApprovalDetailCache& cache = sharedCache ? *sharedCache : localCache;

    QJsonObject d;
    RequestHead head;
    CallerRelation relation;
    StepsView steps;
    QJsonArray cc;
    // The chain stops at the first failure, so a missing request ends as 404 before its steps are
    // read. Both later readers must finish before the relation is complete.
    if (!readRequestHead(db, tenantId, corpId, requestId, &head, &d, err, status) ||
        !readSteps(*this, db, caller, tenantId, requestId, cache, &relation, &steps, err, status) ||
        !readCcRecipients(db, caller, requestId, &relation, &cc, err, status))
        return QJsonObject();

    const bool admin = caller.role == approval::kAdminRole;
    const bool requester = head.requesterId == caller.userId;
    // One relation is enough to read the request. This test stands before the payload and the
    // files are touched, so a refused caller gets nothing but the code.
    if (!admin && !requester && !relation.participant && !relation.ccRecipient) {
        refuse(err, status, QStringLiteral("permission_denied"), 403);
        return QJsonObject();
    }
    // Nobody left who could decide the open level: the request waits until the tenant administrator hands the
    // step to another approver, or the requester cancels it.
    const bool approverUnavailable = head.requestStatus == approval::kRequestPending && steps.pendingSteps > 0 &&
                                     steps.unavailableSteps > 0 && steps.unavailableSteps == steps.pendingSteps;
    const QJsonArray actions = callerActions(head.requestStatus, relation, requester, admin, approverUnavailable);
    d.insert(QStringLiteral("approverUnavailable"), approverUnavailable);
    // A copy recipient who is also the requester or a participant is not limited to reading, so
    // the flag stays false for them.
    d.insert(QStringLiteral("ccReadOnly"), !relation.participant && relation.ccRecipient && !requester);
    d.insert(QStringLiteral("ccRecipients"), cc);

    QJsonObject payload;
    {
        // The payload step reports into its own pair, which is passed on only on failure; the
        // status starts at 500 in case none is set.
        QString payloadErr;
        int payloadStatus = 500;
        if (!approvalDetailPayload(db, tenantId, head.approvalType, head.targetType, head.targetId, head.payloadText,
                                   &payload, &payloadErr, &payloadStatus)) {
            refuse(err, status, payloadErr, payloadStatus);
            return QJsonObject();
        }
    }
    // Masking applies only to the copy placed in the answer. The materials, original files and
    // outbound policy below are worked out from the unmasked payload.
    d.insert(QStringLiteral("payload"), rawPayload ? payload : redactApprovalPayload(payload));

    QString materialErr;
    int materialStatus = 200;
    const QJsonArray materials = approvalMaterialsJson(tenantId, requestId, payload, &materialErr, &materialStatus);
    // The error text alone decides here, because an empty material list is a valid result for a
    // request without materials.
    if (!materialErr.isEmpty()) {
        refuse(err, status, materialErr, materialStatus);
        return QJsonObject();
    }
    d.insert(QStringLiteral("approvalMaterials"), materials);
    d.insert(QStringLiteral("originalFiles"), approvalOriginalFiles(tenantId, head.approvalType, head.targetId, payload));
    d.insert(QStringLiteral("outboundPolicy"),
             approvalOutboundPolicyRows(tenantId, head.approvalType, head.targetId, payload));
    // The same step objects appear again under their nodes, so a field added in stepJson shows up
    // in both places.
    d.insert(QStringLiteral("steps"), steps.steps);
    d.insert(QStringLiteral("actions"), actions);

    QJsonArray nodes;
    QJsonArray dynamicActions;
    QJsonArray events;
    // A failure this late still discards everything gathered in d, so a caller does not mistake a
    // detail without history for a complete one.
    if (!readNodes(db, requestId, steps.steps, &nodes, err, status) ||
        !readDynamicActions(db, requestId, &dynamicActions, err, status) ||
        !readEvents(db, requestId, &events, err, status))
        return QJsonObject();
    d.insert(QStringLiteral("nodes"), nodes);
    d.insert(QStringLiteral("dynamicActions"), dynamicActions);
    d.insert(QStringLiteral("events"), events);
    return d;
}

// Entry for a single request named in a body. The scope is resolved first, so the tenant used for
// the lookup comes from that check and not directly from the body. No cache is passed, since there
// is just one request to build.
QJsonObject VyrnApprovalService::approvalDetail(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    QString requestId = jsonStringValue(body, QStringLiteral("requestId"), QString());
    // "requestId" wins when both names are given; "id" is read only if it is empty.
    if (requestId.isEmpty())
        requestId = jsonStringValue(body, QStringLiteral("id"), QString());
    if (requestId.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_request_id"), 400);
        return QJsonObject();
    }
    // The last argument keeps password fields masked in this answer.
    return approvalDetailJson(caller, tenantId, corpId, requestId, err, status, false);
}

// Gives the request and its payload without steps, actions or history. It takes no caller and
// leaves the payload unmasked, so deciding who may see the result rests with the code that calls
// it.
QJsonObject VyrnApprovalService::approvalDecisionView(qint64 tenantId, const QString& corpId, const QString& requestId,
                                                      QString* err, int* status)
{
    QString approvalType, targetType, targetId, payloadText;
    QJsonObject view;
    {
        // The needed values are copied out inside this block so that the statement has ended
        // before approvalDetailPayload queries the same connection.
        VyrnStatement st(db, kDecisionView);
        if (!run(st, {tenantId, requestId})) {
            refuse(err, status, QStringLiteral("approval_row_failed:") + errorText(st), 500);
            return QJsonObject();
        }
        if (!st->next()) {
            refuse(err, status, QStringLiteral("not_found"), 404);
            return QJsonObject();
        }
        approvalType = st->value(1).toString();
        targetType = st->value(2).toString();
        targetId = st->value(3).toString();
        payloadText = st->value(5).toString();
        view.insert(QStringLiteral("requestId"), st->value(0).toString());
        view.insert(QStringLiteral("corpId"), corpId);
        view.insert(QStringLiteral("tenantId"), QString::number(tenantId));
        view.insert(QStringLiteral("approvalType"), approvalType);
        view.insert(QStringLiteral("targetType"), targetType);
        view.insert(QStringLiteral("targetId"), targetId);
        view.insert(QStringLiteral("status"), st->value(4).toString());
    }
    QJsonObject payload;
    // The same function as in the full detail, so both views show the same recipients and group
    // fields for a request. The view built so far is dropped if it fails.
    if (!approvalDetailPayload(db, tenantId, approvalType, targetType, targetId, payloadText, &payload, err, status))
        return QJsonObject();
    view.insert(QStringLiteral("payload"), payload);
    return view;
}
