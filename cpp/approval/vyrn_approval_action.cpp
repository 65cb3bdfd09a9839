// The action engine: every change of a running request (the decisions approve, reject and cancel, and the dynamic
// actions) is one run of approvalRouteAction. A run checks the request, the caller's right, the expected workflow
// version and the idempotency key under the write lock, changes steps, nodes and request, carries a final decision
// over to the target, journals the action, writes an event and an audit record, commits and answers with the
// request's detail. It keeps all of that or nothing.

#include "approval/vyrn_approval_action.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_actor.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_transaction.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "org/vyrn_account_provenance.h"

#include <QDateTime>

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// Measured with QString::size(), so in UTF-16 units, and applied to the built-in default key as
// well as to one sent by the caller. A longer key is refused, not cut, since two cut keys could
// become equal.
constexpr int kMaxIdempotencyKeyLength = 160;

// The tenant is part of the lookup, so a request of another tenant answers 404 like one that does
// not exist. loadRequestRow reads the columns by position.
const QString kRequestRow =
    QStringLiteral("SELECT status, workflow_version, COALESCE(requester_user_id,0), approval_type, created_at"
                   " FROM approval_request WHERE tenant_id=? AND request_id=? LIMIT 1");

const QString kJournalByKey = QStringLiteral(
    "SELECT payload_digest FROM approval_dynamic_action WHERE request_id=? AND idempotency_key=? LIMIT 1");

// Both the step and its node must be pending: a pending step in a node that is closed or still
// waiting gives nobody a right to act. The order decides which step is taken when a caller matches
// several. findCallerStep reads the columns by position, so new ones belong at the end.
const QString kOpenSteps =
    QStringLiteral("SELECT s.id, COALESCE(s.node_id,0), s.level, s.participant_order, COALESCE(s.actor_type,''),"
                   " COALESCE(s.actor_ref,''), COALESCE(s.actor_user_id,0), n.node_order, s.status"
                   " FROM approval_step s JOIN approval_node n ON n.id=s.node_id"
                   " WHERE s.request_id=? AND s.status='pending' AND n.status='pending'"
                   " ORDER BY n.node_order, s.participant_order, s.id");

// The status guard lets a step be decided once; a second attempt changes no row and exactlyOne
// turns that into a 409. The decider's name, department and title are copied into the step, so
// later changes to the account do not alter what was recorded.
const QString kDecideStep = QStringLiteral(
    "UPDATE approval_step SET status=?, decided_by=?, decided_by_username_snapshot=?, decided_by_name_snapshot=?,"
    " decided_by_display_snapshot=?, decided_by_department_snapshot=?, decided_by_title_snapshot=?,"
    " decided_by_organization_info_source='snapshot', decided_at=?, comment=?,"
    " participant_version=participant_version+1 WHERE id=? AND status='pending'");

const QString kPendingInNode =
    QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE node_id=? AND status='pending'");

const QString kApproveNode =
    QStringLiteral("UPDATE approval_node SET status='approved', workflow_version=workflow_version+1, updated_at=?"
                   " WHERE id=? AND status='pending'");

// Nodes run one after another: of the waiting nodes the lowest node_order comes next, with the id
// settling ties.
const QString kNextNode = QStringLiteral(
    "SELECT id FROM approval_node WHERE request_id=? AND status='waiting' ORDER BY node_order, id LIMIT 1");

const QString kOpenNode =
    QStringLiteral("UPDATE approval_node SET status='pending', workflow_version=workflow_version+1, updated_at=?"
                   " WHERE id=? AND status='waiting'");

const QString kOpenNodeSteps =
    QStringLiteral("UPDATE approval_step SET status='pending' WHERE node_id=? AND status='waiting'");

// Touches steps that are still open; those already decided keep their status and their decider.
const QString kCloseSteps =
    QStringLiteral("UPDATE approval_step SET status='skipped' WHERE request_id=? AND status IN ('pending','waiting')");

// One statement closes the open nodes of the request, and the CASE singles out the node where the
// rejection was made. The node id is therefore bound first, before the time and the request id.
const QString kCloseNodesRejected = QStringLiteral(
    "UPDATE approval_node SET status=CASE WHEN id=? THEN 'rejected' ELSE 'skipped' END,"
    " workflow_version=workflow_version+1, updated_at=? WHERE request_id=? AND status IN ('pending','waiting')");

const QString kCloseNodesSkipped =
    QStringLiteral("UPDATE approval_node SET status='skipped', workflow_version=workflow_version+1, updated_at=?"
                   " WHERE request_id=? AND status IN ('pending','waiting')");

// The new status is bound three times: once to be stored and twice to decide whether the pause
// columns survive. They are kept while the request stays paused and cleared as soon as it takes
// another status. The version and status in the WHERE clause are those read at the start of the
// run.
const QString kUpdateRequest =
    QStringLiteral("UPDATE approval_request SET status=?, workflow_version=workflow_version+1,"
                   " pause_reason=CASE WHEN ?='paused' THEN pause_reason ELSE NULL END,"
                   " paused_at=CASE WHEN ?='paused' THEN paused_at ELSE NULL END, updated_at=?"
                   " WHERE tenant_id=? AND request_id=? AND workflow_version=? AND status=?");

const QString kInsertJournal = QStringLiteral(
    "INSERT INTO approval_dynamic_action(request_id, node_id, action_type, actor_user_id, idempotency_key,"
    " payload_digest, target_json, comment, workflow_version_before, workflow_version_after, created_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?)");

const QString kInsertEvent =
    QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, actor_username_snapshot,"
                   " actor_name_snapshot, actor_display_snapshot, actor_department_snapshot, actor_title_snapshot,"
                   " actor_organization_info_source, comment, created_at) VALUES(?,?,?,?,?,?,?,?,'snapshot',?,?)");

// Case and surrounding blanks do not matter, and two names are also accepted without their
// separators: " addSign " becomes "addsign" and then the add-sign constant. The result goes into
// the digest and the default key, so two spellings of one action count as the same action.
QString normalisedAction(const QString& raw)
{
    const QString action = raw.trimmed().toLower();
    if (action == QLatin1String("addsign"))
        return QString(approval::kActionAddSign);
    if (action == QLatin1String("resolveleaderchange"))
        return QString(approval::kActionResolveLeaderChange);
    return action;
}

// The gate for runActionPath, whose last line takes whatever no branch caught. An action added
// here without a branch there would run as a leader change resolution, and findCallerStep would
// demand a step for it.
bool isKnownAction(const QString& action)
{
    for (const QLatin1String known : {approval::kActionApprove, approval::kActionReject, approval::kActionCancel,
                                      approval::kActionCountersign, approval::kActionAddSign, approval::kActionTransfer,
                                      approval::kActionCc, approval::kActionResolveLeaderChange,
                                      approval::kActionReassign}) {
        if (action == known)
            return true;
    }
    return false;
}

// Decides two things: whether the expected version and the idempotency key may be left out, and
// whether the audit record shows the request's status instead of plain "success".
bool isDecision(const QString& action)
{
    return action == approval::kActionApprove || action == approval::kActionReject || action == approval::kActionCancel;
}

// A typed null that binds as SQL NULL. It stands in for ids that are not above zero, so the tables
// hold no 0 that looks like a reference to a row.
QVariant nullId()
{
    return QVariant(QMetaType(QMetaType::LongLong));
}

// A guarded statement that must change exactly one row: 500 with the code when it failed, else 409 stale.
bool exactlyOne(VyrnStatement& st, bool ran, const QString& failedCode, QString* err, int* status)
{
    if (!ran)
        return refuse(err, status, failedCode + errorText(st), 500);
    // No row changed means that the guard in the WHERE clause no longer matched: the row has left
    // the status or version the run relied on. The caller can reload and decide again, hence 409
    // and not 500.
    if (st->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    return true;
}

// Decides the caller's step, then moves the workflow as far as that allows. With two pending steps
// in the node, the first approval leaves one and stops here; the second leaves none, closes the
// node and either opens the next waiting one or, if there is none, approves the request.
bool pathApprove(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    if (!service.updateApprovalStep(r, QString(approval::kStepApproved), err, status))
        return false;
    qint64 remaining = 0;
    {
        // Counted after the caller's own step was decided, so it is no longer among the pending
        // ones. Counting earlier would give at least 1 and the node would never close.
        VyrnStatement st(db, kPendingInNode);
        if (!run(st, {r.nodeId}) || !st->next())
            return refuse(err, status, QStringLiteral("approval_node_participants_failed:") + errorText(st), 500);
        remaining = st->value(0).toLongLong();
    }
    // The targets end up in the journal row and the audit details, where they show how far this
    // approval moved the workflow.
    r.targets.insert(QStringLiteral("remainingParticipantCount"), remaining);
    // The node stays open and the request keeps its status, yet the action still counts:
    // recordAction raises the version and writes the journal, event and audit record.
    if (remaining > 0)
        return true;
    {
        VyrnStatement st(db, kApproveNode);
        const bool ran = run(st, {r.now, r.nodeId});
        if (!exactlyOne(st, ran, QStringLiteral("approval_node_update_failed:"), err, status))
            return false;
    }
    qint64 next = 0;
    {
        VyrnStatement st(db, kNextNode);
        if (!run(st, {r.requestId}))
            return refuse(err, status, QStringLiteral("approval_next_node_failed:") + errorText(st), 500);
        if (st->next())
            next = st->value(0).toLongLong();
    }
    // No node is waiting, so this was the last approval. The flag, not the status text, is what
    // makes carryFinalDecision apply the effect on the target.
    if (next == 0) {
        r.newStatus = QString(approval::kRequestApproved);
        r.finalApproved = true;
        return true;
    }
    {
        VyrnStatement st(db, kOpenNode);
        const bool ran = run(st, {r.now, next});
        if (!exactlyOne(st, ran, QStringLiteral("approval_open_node_failed:"), err, status))
            return false;
    }
    {
        // A waiting node without waiting steps cannot be opened: nobody could ever decide it.
        VyrnStatement st(db, kOpenNodeSteps);
        if (!run(st, {next}))
            return refuse(err, status, QStringLiteral("approval_open_step_failed:") + errorText(st), 500);
        // The refusal also undoes the node update just above, because the caller rolls the whole
        // transaction back.
        if (st->numRowsAffected() < 1)
            return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    }
    r.targets.insert(QStringLiteral("openedNodeId"), QString::number(next));
    return true;
}

// Closes every open step and node of the request; the caller's node is "rejected" when rejecting.
bool closeWorkflow(const QSqlDatabase& db, ApprovalActionRun& r, bool reject, QString* err, int* status)
{
    {
        // The number of closed rows is not checked, here or for the nodes: after a rejection in
        // the last node with a single participant, no other step is left to close.
        VyrnStatement st(db, kCloseSteps);
        if (!run(st, {r.requestId}))
            return refuse(err, status, QStringLiteral("approval_step_close_failed:") + errorText(st), 500);
    }
    VyrnStatement st(db, reject ? kCloseNodesRejected : kCloseNodesSkipped);
    // The two statements take their values in different orders: the rejecting one starts with the
    // node id for its CASE, the other with the time.
    const bool ran = reject ? run(st, {r.nodeId, r.now, r.requestId}) : run(st, {r.now, r.requestId});
    if (!ran)
        return refuse(err, status, QStringLiteral("approval_node_close_failed:") + errorText(st), 500);
    return true;
}

// One rejection ends the whole request, however many other participants are still pending or
// waiting.
bool pathReject(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    // Must come before closeWorkflow. That call marks pending steps as skipped, after which this
    // guarded update would find no pending row and answer 409.
    if (!service.updateApprovalStep(r, QString(approval::kStepRejected), err, status))
        return false;
    if (!closeWorkflow(service.database(), r, true, err, status))
        return false;
    r.newStatus = QString(approval::kRequestRejected);
    r.finalRejected = true;
    return true;
}

// A cancel is not tied to a step of the caller, so no step is decided: what is open becomes
// skipped, and decisions already taken stay as they are.
bool pathCancel(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    if (!closeWorkflow(service.database(), r, false, err, status))
        return false;
    r.newStatus = QString(approval::kRequestCanceled);
    r.finalCanceled = true;
    return true;
}

// The journal and the event share this text. For these three actions it is the reason, which
// prepareActionPath fills from the comment when the body has none; for the others it is the
// comment.
QString journalComment(const ApprovalActionRun& r)
{
    return r.action == approval::kActionTransfer || r.action == approval::kActionResolveLeaderChange ||
                   r.action == approval::kActionReassign
               ? r.reason
               : r.comment;
}

// The return value tells whether the check could be made; the answer itself is in *steered, with
// the change found in *change. False means an error was set and the run must stop.
bool requesterSteeredApprover(const VyrnConfig& config, const QSqlDatabase& db, const ApprovalActionRun& r,
                              bool* steered, vyrn_account_provenance::Change* change, QString* err, int* status)
{
    // Four eyes are two people: an approver whose account the requester created, made an approver, or whose
    // password or second factor the requester reset could be the requester itself. Whatever it did while the
    // request is open counts, and whatever it did in the configured days before.
    *steered = false;
    // Without a known requester, or when requester and caller are the same account, there is no
    // second account whose changes could be looked up.
    if (r.requesterUserId <= 0 || r.caller->userId == r.requesterUserId)
        return true;
    const qint64 window = qint64(config.approval.provenanceDays) * 86400;
    // The earlier of the request's creation and the start of the window. With 30 days the window
    // is 2592000 seconds: at now=10000000 it starts at 7408000, so a request created at 9900000 is
    // checked from 7408000 and one created at 5000000 from 5000000. Without a creation time the
    // window alone counts.
    const qint64 since = qMin(r.requestCreatedAt > 0 ? r.requestCreatedAt : r.now, r.now - window);
    return vyrn_account_provenance::latestChangeBy(db, r.tenantId, r.caller->userId, r.requesterUserId, since,
                                                   steered, change, err, status);
}

// Called after the run was rolled back, so the record does not share the fate of the action. A
// failed write is merely logged: the approval is refused either way, and the caller should see
// that refusal rather than an audit error.
void auditSelfProvenanceRefusal(const VyrnConfig& config, const QSqlDatabase& db, const ApprovalActionRun& r,
                                const vyrn_account_provenance::Change& change)
{
    AuditEvent event;
    event.eventType = QStringLiteral("approval.self_provenance_refused");
    event.actionKey = QStringLiteral("approval.approve");
    event.eventCategory = QStringLiteral("system");
    event.severity = QStringLiteral("warning");
    event.sensitivityLevel = QStringLiteral("sensitive");
    event.corpId = r.corpId;
    event.tenantId = r.tenantId;
    event.nodeId = config.nodeId;
    event.userId = r.caller->userId;
    event.username = r.caller->username;
    event.status = QStringLiteral("refused");
    event.errorCode = QStringLiteral("approval_self_provenance");
    event.details = QJsonObject{{QStringLiteral("requestId"), r.requestId},
                                {QStringLiteral("requesterUserId"), QString::number(r.requesterUserId)},
                                {QStringLiteral("approverUserId"), QString::number(r.caller->userId)},
                                {QStringLiteral("change"), change.kind},
                                {QStringLiteral("changedAt"), change.at},
                                {QStringLiteral("provenanceDays"), config.approval.provenanceDays}};
    // After the rollback, on its own: the refusal is kept although the action is not.
    QString auditErr;
    if (!VyrnAuditService(config, db).writeEvent(event, &auditErr))
        qWarning("approval %s: the refused approval by user %lld was not audited: %s", qUtf8Printable(r.requestId),
                 static_cast<long long>(r.caller->userId), qUtf8Printable(auditErr));
}

// What makes one action unique: the workflow version it expects, its idempotency key and the digest of its body.
struct ActionIdentity {
    // Compared with the version in the request row; a value of zero or below in the body counts as
    // not given.
    qint64 expectedVersion = 0;
    QString key;
    // Tells a true repeat from another action sent under the same key. It covers the body after
    // the action, version and key were filled in.
    QString digest;
};

// The request id and action of the body, inside the caller's scope, before any lock is taken.
bool readActionRequest(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    // Fills the corp and tenant that the later queries and right checks use, so it has to come
    // before them.
    if (!service.resolveApprovalScope(*r.caller, r.body, &r.corpId, &r.tenantId, err, status))
        return false;
    // "requestId" wins; "id" is the fallback.
    r.requestId =
        jsonStringValue(r.body, QStringLiteral("requestId"), jsonStringValue(r.body, QStringLiteral("id"), {}));
    // A missing action, or one that is not a JSON string, becomes an empty string here and is
    // refused below as not allowed.
    r.action = normalisedAction(r.body.value(QStringLiteral("action")).toString());
    if (r.requestId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_request_id"), 400);
    if (!isKnownAction(r.action))
        return refuse(err, status, QStringLiteral("approval_action_not_allowed"), 400);
    return true;
}

bool loadRequestRow(const QSqlDatabase& db, ApprovalActionRun& r, QString* err, int* status)
{
    VyrnStatement st(db, kRequestRow);
    if (!run(st, {r.tenantId, r.requestId}))
        return refuse(err, status, QStringLiteral("approval_request_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("approval_not_found"), 404);
    // Version and status are kept as read: checkActionAllowed tests them, and raiseRequestVersion
    // repeats them as the guard of its update.
    r.currentStatus = st->value(0).toString();
    r.currentVersion = st->value(1).toLongLong();
    r.requesterUserId = st->value(2).toLongLong();
    r.approvalType = st->value(3).toString();
    r.requestCreatedAt = st->value(4).toLongLong();
    // Requests of this type take no action at all any more, not even the replay of an earlier one,
    // because this comes before the journal lookup.
    if (r.approvalType == approval::kTypeAccountUser)
        return refuse(err, status, QStringLiteral("account_user_approval_retired"), 410);
    return true;
}

// Settles the version, then the key, then the digest; the order matters because the default key
// contains the version and the digest contains both.
bool resolveActionIdentity(const ApprovalActionRun& r, ActionIdentity* id, QString* err, int* status)
{
    // A reassignment, like a decision, may leave out the version and the key: the request's own stand in.
    const bool defaultsAllowed = isDecision(r.action) || r.action == approval::kActionReassign;
    id->expectedVersion = jsonIntValue(r.body, QStringLiteral("expectedWorkflowVersion"), 0);
    if (id->expectedVersion <= 0) {
        if (!defaultsAllowed)
            return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
        // With the current version filled in, the comparison in checkActionAllowed holds by
        // itself: the caller decides on the request as it stands, without protection against a
        // change it has not seen.
        id->expectedVersion = r.currentVersion;
    }
    id->key = jsonStringValue(r.body, QStringLiteral("idempotencyKey"), QString());
    if (id->key.isEmpty()) {
        if (!defaultsAllowed)
            return refuse(err, status, QStringLiteral("approval_idempotency_conflict"), 409);
        // For request R1, user 7 and version 3 the key reads legacy:R1:, then the action, then
        // :7:3. The numbers are turned into strings so that a single arg() call replaces the four
        // places in one pass; a percent sign inside the request id is then not taken for a place
        // marker.
        id->key = QStringLiteral("legacy:%1:%2:%3:%4")
                      .arg(r.requestId, r.action, QString::number(r.caller->userId),
                           QString::number(id->expectedVersion));
    }
    // Checked after the default was built, since a long request id can push that key over the
    // limit too.
    if (id->key.size() > kMaxIdempotencyKeyLength)
        return refuse(err, status, QStringLiteral("approval_idempotency_conflict"), 409);

    QJsonObject digestBody = r.body;
    // The resolved values replace what the body held, so a decision sent without a version at
    // version 3 and the same one sent with an explicit 3 get the same digest. Other fields count
    // as they are: the same key with a different comment is a conflict.
    digestBody.insert(QStringLiteral("action"), r.action);
    digestBody.insert(QStringLiteral("expectedWorkflowVersion"), id->expectedVersion);
    digestBody.insert(QStringLiteral("idempotencyKey"), id->key);
    id->digest = approvalJsonFingerprint(digestBody);
    return true;
}

// A journal row under the same key is either this very action again (*replayed) or a conflict.
bool lookUpJournal(const QSqlDatabase& db, const ApprovalActionRun& r, const ActionIdentity& id, bool* replayed,
                   QString* err, int* status)
{
    *replayed = false;
    VyrnStatement st(db, kJournalByKey);
    if (!run(st, {r.requestId, id.key}))
        return refuse(err, status, QStringLiteral("approval_idempotency_lookup_failed:") + errorText(st), 500);
    // No row under this key means that the action is new to this request, and the run goes on.
    if (!st->next())
        return true;
    if (st->value(0).toString() != id.digest)
        return refuse(err, status, QStringLiteral("approval_idempotency_conflict"), 409);
    *replayed = true;
    return true;
}

// The request's version and status admit the action, and the caller may take it where it needs more than a step.
bool checkActionAllowed(VyrnApprovalService& service, const ApprovalActionRun& r, const ActionIdentity& id,
                        QString* err, int* status)
{
    // Someone acting on version 3 while the request already stands at 4 is refused, even if their
    // step is still pending.
    if (id.expectedVersion != r.currentVersion)
        return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    const AuthUser& caller = *r.caller;
    // A paused request admits just this action and a cancel. It needs the approval administrator's
    // right because it is not taken on a step.
    if (r.action == approval::kActionResolveLeaderChange) {
        if (r.currentStatus != approval::kRequestPaused)
            return refuse(err, status, QStringLiteral("approval_leader_change_resolution_required"), 409);
        return service.requireApprovalAdmin(caller, r.corpId, r.tenantId, err, status);
    }
    if (r.action == approval::kActionReassign) {
        if (r.currentStatus != approval::kRequestPending)
            return refuse(err, status, QStringLiteral("approval_not_pending"), 409);
        return service.requireApprovalAdmin(caller, r.corpId, r.tenantId, err, status);
    }
    if (r.action == approval::kActionCancel) {
        // A cancel also works on a paused request, so a request stuck on an unresolved leader
        // change can still be ended.
        if (r.currentStatus != approval::kRequestPending && r.currentStatus != approval::kRequestPaused)
            return refuse(err, status, QStringLiteral("approval_not_pending"), 409);
        // The requester may withdraw their own request; the administrator's right is asked for
        // when the caller is someone else.
        return caller.userId == r.requesterUserId ||
               service.requireApprovalAdmin(caller, r.corpId, r.tenantId, err, status);
    }
    // What is left are the actions taken on a step. Their right is not settled here:
    // findCallerStep refuses a caller who has no pending step.
    if (r.currentStatus != approval::kRequestPending)
        return refuse(err, status, QStringLiteral("approval_not_pending"), 409);
    return true;
}

// The caller's own pending step of the open node, for the actions taken on a step.
bool findCallerStep(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    // These three act on the request as a whole. Their right was settled in checkActionAllowed,
    // and they run without a step of the caller.
    if (r.action == approval::kActionCancel || r.action == approval::kActionResolveLeaderChange ||
        r.action == approval::kActionReassign)
        return true;
    VyrnStatement st(service.database(), kOpenSteps);
    if (!run(st, {r.requestId}))
        return refuse(err, status, QStringLiteral("approval_step_lookup_failed:") + errorText(st), 500);
    bool found = false;
    // The first match in node and participant order wins. A caller who matches the participants 1
    // and 3 acts as 1 now and needs a further action for 3.
    while (st->next()) {
        if (!service.callerMatchesStepActor(*r.caller, st->value(4).toString(), st->value(5).toString(),
                                    st->value(6).toLongLong()))
            continue;
        r.stepId = st->value(0).toLongLong();
        r.nodeId = st->value(1).toLongLong();
        r.level = st->value(2).toLongLong();
        r.participantOrder = st->value(3).toLongLong();
        r.nodeOrder = st->value(7).toLongLong();
        found = true;
        break;
    }
    // One answer for a caller without a step and for a row without usable ids, since the paths
    // update by step id and node id.
    if (!found || r.stepId <= 0 || r.nodeId <= 0)
        return refuse(err, status, QStringLiteral("approval_action_not_allowed"), 403);
    // The node the journal row will name; journalAction stores NULL when this is not above zero.
    r.journalNodeId = r.nodeId;
    return true;
}

// The comment, the reason and the caller as an approval actor, as every path reads them.
bool prepareActionPath(const QSqlDatabase& db, ApprovalActionRun& r, QString* err, int* status)
{
    r.comment = jsonStringValue(r.body, QStringLiteral("comment"), QString());
    r.reason = jsonStringValue(r.body, QStringLiteral("reason"), r.comment);
    // The default for paths that leave the status alone. raiseRequestVersion writes newStatus in
    // any case, so it must hold the present status before a path runs.
    r.newStatus = r.currentStatus;
    // The actor record is loaded only for a caller acting in their own tenant. In another tenant
    // it is not looked up, and approvalDeciderSnapshot falls back on the caller's own account
    // data.
    if (r.tenantId == r.caller->tenantId && r.caller->userId > 0 &&
        !loadActiveApprovalActor(db, r.tenantId, r.caller->userId, &r.actor, err, status))
        return false;
    return true;
}

// The approve, reject and cancel paths change steps and nodes but leave the request row alone:
// they set newStatus and the final flags in the run, and recordAction acts on them afterwards.
bool runActionPath(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    if (r.action == approval::kActionApprove)
        return pathApprove(service, r, err, status);
    if (r.action == approval::kActionReject)
        return pathReject(service, r, err, status);
    if (r.action == approval::kActionCancel)
        return pathCancel(service, r, err, status);
    if (r.action == approval::kActionAddSign || r.action == approval::kActionCc)
        return runApprovalAddSignOrCc(service, r, err, status);
    if (r.action == approval::kActionTransfer)
        return runApprovalTransfer(service, r, err, status);
    if (r.action == approval::kActionCountersign)
        return runApprovalCountersign(service, r, err, status);
    if (r.action == approval::kActionReassign)
        return runApprovalReassign(service, r, err, status);
    // Reached by elimination: readActionRequest admitted known actions only, and the others have
    // returned above.
    return runApprovalLeaderChangeResolution(service, r, err, status);
}

// T1: every accepted action raises the version by one, guarded by the version and status the run checked.
bool raiseRequestVersion(const QSqlDatabase& db, const ApprovalActionRun& r, QString* err, int* status)
{
    // Runs even when the status does not change, as with an approval that leaves other
    // participants pending: version 3 becomes 4, and anyone still expecting 3 is refused from then
    // on.
    VyrnStatement st(db, kUpdateRequest);
    const bool ran = run(st, {r.newStatus, r.newStatus, r.newStatus, r.now, r.tenantId, r.requestId,
                              r.currentVersion, r.currentStatus});
    return exactlyOne(st, ran, QStringLiteral("approval_request_update_failed:"), err, status);
}

// T3: a final decision keeps or drops the request's materials and carries over to its target.
bool carryFinalDecision(VyrnApprovalService& service, const ApprovalActionRun& r, QJsonObject& view, QString* err,
                        int* status)
{
    // An action that did not end the request has no outcome to carry over, and success here lets
    // the rest of the recording go on.
    if (!r.finalApproved && !r.finalRejected && !r.finalCanceled)
        return true;
    const QString decisionText = r.finalApproved   ? QString(approval::kRequestApproved)
                                 : r.finalRejected ? QString(approval::kRequestRejected)
                                                   : QString(approval::kRequestCanceled);
    if (!service.applyMaterialRetention(service.database(), r.corpId, r.tenantId, r.requestId, decisionText, r.now,
                                        err, status))
        return false;
    view.insert(QStringLiteral("status"), decisionText);
    // Exactly one effect runs, matching the decision text above. If it fails the run is rolled
    // back, so the request does not stay decided in the database while its target was left behind.
    return r.finalApproved   ? service.applyApprovedEffect(view, err, status)
           : r.finalRejected ? service.applyRejectedEffect(view, err, status)
                             : service.applyCanceledEffect(view, err, status);
}

// T4
bool journalAction(const QSqlDatabase& db, const ApprovalActionRun& r, const ActionIdentity& id, QString* err,
                   int* status)
{
    VyrnStatement st(db, kInsertJournal);
    // The version after the action is computed as before plus one. It has to match the increment
    // in kUpdateRequest, or the journal would no longer agree with the request row.
    if (run(st, {r.requestId, r.journalNodeId > 0 ? QVariant(r.journalNodeId) : nullId(), r.action,
                 r.caller->userId, id.key, id.digest, approvalJsonObjectText(r.targets), journalComment(r),
                 r.currentVersion, r.currentVersion + 1, r.now}))
        return true;
    const QString text = errorText(st);
    // A clash on a unique column is the caller's conflict, not a server error, so it gets 409 like
    // a differing digest in lookUpJournal. The test relies on the wording of the database's
    // message.
    if (text.contains(QLatin1String("UNIQUE")))
        return refuse(err, status, QStringLiteral("approval_idempotency_conflict"), 409);
    return refuse(err, status, QStringLiteral("approval_action_record_failed:") + text, 500);
}

// T5
bool insertActionEvent(const QSqlDatabase& db, const ApprovalActionRun& r, QString* err, int* status)
{
    const ApprovalUserSnapshot d = approvalDeciderSnapshot(r);
    // Events carry the action's own name, except for the leader change, which has an event name of
    // its own.
    const QString eventType =
        r.action == approval::kActionResolveLeaderChange ? QString(approval::kEventLeaderChangeResolved) : r.action;
    VyrnStatement st(db, kInsertEvent);
    // Ten values for eleven columns: the source column is the fixed text 'snapshot' inside the
    // statement.
    if (!run(st, {r.requestId, eventType, r.caller->userId > 0 ? QVariant(r.caller->userId) : nullId(), d.username,
                  d.name, d.displayText, d.department, d.title, journalComment(r), r.now}))
        return refuse(err, status, QStringLiteral("approval_event_insert_failed:") + errorText(st), 500);
    return true;
}

// T6: part of the run, unlike the routes' own best-effort record.
bool auditAction(const VyrnConfig& config, const QSqlDatabase& db, const ApprovalActionRun& r,
                 const QJsonObject& view, QString* err, int* status)
{
    AuditEvent event;
    event.eventType = QStringLiteral("approval.") + r.action;
    event.actionKey = event.eventType;
    event.eventCategory = QStringLiteral("system");
    event.severity = r.action == approval::kActionReject || r.action == approval::kActionCancel
                         ? QStringLiteral("warning")
                         : QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("sensitive");
    event.corpId = r.corpId;
    event.tenantId = r.tenantId;
    event.nodeId = config.nodeId;
    event.userId = r.caller->userId;
    event.username = r.caller->username;
    // For a decision this is the status the request now has, so an approval that still waits for
    // others is recorded with the unchanged status and not as approved.
    event.status = isDecision(r.action) ? r.newStatus : QStringLiteral("success");
    // A cancel records what was withdrawn, taken from the decision view; the other actions record
    // the version step and the targets their path collected.
    if (r.action == approval::kActionCancel) {
        event.details =
            QJsonObject{{QStringLiteral("requestId"), r.requestId},
                        {QStringLiteral("approvalType"), view.value(QStringLiteral("approvalType")).toString()},
                        {QStringLiteral("targetType"), view.value(QStringLiteral("targetType")).toString()},
                        {QStringLiteral("targetId"), view.value(QStringLiteral("targetId")).toString()},
                        {QStringLiteral("comment"), r.comment}};
    } else {
        event.details = QJsonObject{{QStringLiteral("requestId"), r.requestId},
                                    {QStringLiteral("workflowVersionBefore"), r.currentVersion},
                                    {QStringLiteral("workflowVersionAfter"), r.currentVersion + 1},
                                    {QStringLiteral("targets"), r.targets}};
    }
    QString auditErr;
    // A failed write ends the run with 500 and thereby undoes the action: no action is kept
    // without its audit record. The fixed code stands in when the audit service gives no text.
    if (!VyrnAuditService(config, db).writeEvent(event, &auditErr))
        return refuse(err, status, auditErr.isEmpty() ? QStringLiteral("approval_audit_failed") : auditErr, 500);
    return true;
}

// T1 to T6: the request's new version, its final decision, the journal row, the event and the audit record.
bool recordAction(VyrnApprovalService& service, const ApprovalActionRun& r, const ActionIdentity& id, QString* err,
                  int* status)
{
    const QSqlDatabase db = service.database();
    // Comes first, so the view read next already shows the new status and version, and a stale
    // request is refused before any effect on the target is tried.
    if (!raiseRequestVersion(db, r, err, status))
        return false;
    // T2: only what the effects and the cancel audit read; the full detail is built once after the commit.
    QJsonObject view = service.approvalDecisionView(r.tenantId, r.corpId, r.requestId, err, status);
    if (view.isEmpty())
        return false;
    return carryFinalDecision(service, r, view, err, status) && journalAction(db, r, id, err, status) &&
           insertActionEvent(db, r, err, status) && auditAction(service.configuration(), db, r, view, err, status);
}

}  // namespace

// Who acted, as steps and events record it. Username, name and display text missing from the
// loaded actor are filled from the caller's account; department and title have no such source and
// stay as they are, possibly empty. The user id is the caller's in any case.
ApprovalUserSnapshot approvalDeciderSnapshot(const ApprovalActionRun& r)
{
    ApprovalUserSnapshot d = r.actor;
    d.userId = r.caller->userId;
    if (d.username.isEmpty())
        d.username = r.caller->username;
    if (d.name.isEmpty())
        d.name = r.caller->displayName;
    if (d.displayText.isEmpty())
        d.displayText = approvalUserDisplayText(r.caller->userId, r.caller->username, r.caller->displayName);
    return d;
}

// Relies on the run being prepared: the step id from findCallerStep, the comment and actor from
// prepareActionPath, and the time set by approvalRouteAction. A step that is no longer pending
// answers 409.
bool VyrnApprovalService::updateApprovalStep(const ApprovalActionRun& r, const QString& stepStatus, QString* err,
                                             int* status)
{
    const ApprovalUserSnapshot d = approvalDeciderSnapshot(r);
    VyrnStatement st(db, kDecideStep);
    const bool ran = run(st, {stepStatus, r.caller->userId, d.username, d.name, d.displayText, d.department, d.title,
                              r.now, r.comment, r.stepId});
    return exactlyOne(st, ran, QStringLiteral("approval_step_update_failed:"), err, status);
}

// A fixed-action entry to approvalRouteAction. The action is written over whatever the body named,
// so this call cannot be turned into another action. A test hook, when set, answers instead and no
// database work is done.
QJsonObject VyrnApprovalService::approvalApprove(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalApprove"), body, err, status);
    QJsonObject copy = body;
    copy.insert(QStringLiteral("action"), QString(approval::kActionApprove));
    return approvalRouteAction(caller, copy, err, status);
}

// Works on a copy of the body; comment, version and key pass through unchanged, and the version
// and key may be missing, as for every decision.
QJsonObject VyrnApprovalService::approvalReject(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalReject"), body, err, status);
    QJsonObject copy = body;
    copy.insert(QStringLiteral("action"), QString(approval::kActionReject));
    return approvalRouteAction(caller, copy, err, status);
}

// Open to the requester and to approval administrators, which is checked later in
// checkActionAllowed and not here.
QJsonObject VyrnApprovalService::approvalCancel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalCancel"), body, err, status);
    QJsonObject copy = body;
    copy.insert(QStringLiteral("action"), QString(approval::kActionCancel));
    return approvalRouteAction(caller, copy, err, status);
}

// Needs the approval administrator's right and a pending request. Like a decision it may come
// without a version or key, unlike the other dynamic actions.
QJsonObject VyrnApprovalService::approvalReassign(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                  int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalReassign"), body, err, status);
    QJsonObject copy = body;
    copy.insert(QStringLiteral("action"), QString(approval::kActionReassign));
    return approvalRouteAction(caller, copy, err, status);
}

// Runs in a fixed order: read the body, open the transaction, load the request, recognise a
// repeat, check version and right, run the action's path, record it, commit, answer. An empty
// object is returned on refusal, with the reason in err and status.
QJsonObject VyrnApprovalService::approvalRouteAction(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.routeOperation)
        return hooks.routeOperation(QStringLiteral("approvalRouteAction"), body, err, status);
    ApprovalActionRun r;
    // The run keeps a pointer, not a copy; the caller's object outlives it because the run ends
    // with this call.
    r.caller = &caller;
    r.body = body;
    // Still outside the transaction, so a malformed body or a wrong scope is turned away without a
    // rollback.
    if (!readActionRequest(*this, r, err, status))
        return QJsonObject();
    if (!beginApprovalTransaction(db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    // For failures between begin and commit. The failing step has already set the error and
    // status, so this just undoes the work and gives the empty answer.
    const auto failed = [this]() {
        rollbackApprovalTransaction(db);
        return QJsonObject();
    };

    ActionIdentity id;
    bool replayed = false;
    // The journal is asked before checkActionAllowed. A repeated approval sent for version 3 finds
    // the request at 4 and its step decided, so the later checks would answer 409 or 403 instead
    // of recognising the repeat.
    if (!loadRequestRow(db, r, err, status) || !resolveActionIdentity(r, &id, err, status) ||
        !lookUpJournal(db, r, id, &replayed, err, status))
        return failed();
    if (replayed) {
        // The action was taken before: the answer is the request as it stands now.
        rollbackApprovalTransaction(db);
        return approvalDetailJson(caller, r.tenantId, r.corpId, r.requestId, err, status, false);
    }
    if (!checkActionAllowed(*this, r, id, err, status) || !findCallerStep(*this, r, err, status))
        return failed();

    // Taken once and used for steps, nodes, request, journal and event, so the rows of one action
    // carry the same time. The provenance check below needs it already.
    r.now = QDateTime::currentSecsSinceEpoch();
    // Approving alone is checked: a rejection or a cancel grants the requester nothing that a
    // second person would have to confirm.
    if (r.action == approval::kActionApprove) {
        vyrn_account_provenance::Change change;
        bool steered = false;
        if (!requesterSteeredApprover(config, db, r, &steered, &change, err, status))
            return failed();
        if (steered) {
            // The rollback has to come before the audit record, which would otherwise be written
            // inside the transaction and undone with it.
            rollbackApprovalTransaction(db);
            auditSelfProvenanceRefusal(config, db, r, change);
            refuse(err, status, QStringLiteral("approval_self_provenance"), 403);
            return QJsonObject();
        }
    }
    if (!prepareActionPath(db, r, err, status) || !runActionPath(*this, r, err, status) ||
        !recordAction(*this, r, id, err, status))
        return failed();
    if (!commitApprovalTransaction(db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return QJsonObject();
    // Built after the commit, so it shows the new state; an error while building it does not take
    // the action back.
    return approvalDetailJson(caller, r.tenantId, r.corpId, r.requestId, err, status, false);
}
