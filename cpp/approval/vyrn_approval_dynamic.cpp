// The dynamic actions of the action engine: adding signers or carbon-copy readers, handing one's step to another
// approver, putting a countersign node of department leaders behind the current node, resolving a request paused
// by a department-leader change, and the administrator's hand-over of a step its approver cannot decide. Each runs between the engine's checks and its tail (request update,
// journal, event, audit, commit), on the engine's connection inside its write transaction.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_action.h"
#include "approval/vyrn_approval_actor.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_account_provenance.h"

#include <QList>
#include <QPair>

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// No status filter: a step of the node that was already decided or handed over counts as much as
// an open one, so a user gets one step per node through add-sign.
const QString kStepOfUserInNode =
    QStringLiteral("SELECT 1 FROM approval_step WHERE node_id=? AND actor_user_id=? LIMIT 1");

// Looks at the request as a whole and at rows of every source, so a reader is found however the
// row came to be.
const QString kCcOfUser =
    QStringLiteral("SELECT 1 FROM approval_cc_recipient WHERE request_id=? AND user_id=? LIMIT 1");

// MAX over no rows is NULL, which COALESCE turns into 0, so the first participant of an empty node
// gets 1. A node with orders 1, 2 and 3 yields 4.
const QString kNextParticipantOrder =
    QStringLiteral("SELECT COALESCE(MAX(participant_order),0)+1 FROM approval_step WHERE node_id=?");

// Fourteen values are bound; participant_version 1, actor type 'user' and the 'snapshot' source
// are fixed in the text. The column order must stay in line with the value list in insertUserStep,
// since binding is by position. RETURNING hands back the id that the callers need to link steps
// and department rows.
const QString kInsertStep = QStringLiteral(
    "INSERT INTO approval_step(request_id, level, node_id, participant_order, source, participant_version,"
    " transferred_from_step_id, actor_type, actor_ref, actor_user_id, actor_username_snapshot, actor_name_snapshot,"
    " actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, actor_organization_info_source,"
    " status) VALUES(?,?,?,?,?,1,?,'user',?,?,?,?,?,?,?,'snapshot',?) RETURNING id");

// Name, department and title are copied into the row, so what the request shows about a reader
// does not depend on later changes to the account.
const QString kInsertCc =
    QStringLiteral("INSERT INTO approval_cc_recipient(request_id, tenant_id, user_id, username_snapshot, name_snapshot,"
                   " display_snapshot, department_snapshot, title_snapshot, source, added_by_user_id, created_at)"
                   " VALUES(?,?,?,?,?,?,?,?,'dynamic_cc',?,?)");

// Steps of any status match, including 'transferred' ones. That is what makes a former holder of a
// step ineligible to receive one again.
const QString kStepOfUserInRequest =
    QStringLiteral("SELECT 1 FROM approval_step WHERE request_id=? AND actor_user_id=? LIMIT 1");

// The status test in the WHERE clause makes the hand-over conditional: a step decided in the
// meantime matches no row, and exactlyOne turns that into a refusal. The version rises with the
// status, so a reader holding the old participant_version can tell that the step changed.
const QString kHandOverStep = QStringLiteral(
    "UPDATE approval_step SET status='transferred', decided_by=?, decided_by_username_snapshot=?,"
    " decided_by_name_snapshot=?, decided_by_display_snapshot=?, decided_by_department_snapshot=?,"
    " decided_by_title_snapshot=?, decided_by_organization_info_source='snapshot', decided_at=?, comment=?,"
    " participant_version=participant_version+1 WHERE id=? AND status='pending'");

// Second half of a two-way link. The new step is inserted with transferred_from_step_id, but its
// own id is known only after that insert, so the old step gets its forward reference in a separate
// update.
const QString kLinkStep = QStringLiteral("UPDATE approval_step SET transferred_to_step_id=? WHERE id=?");

// The pending user steps of the open nodes, with whether the approver's account is still active (it exists in the
// tenant and is switched on).
const QString kOpenUserSteps = QStringLiteral(
    "SELECT s.id, s.node_id, s.level, s.participant_order, n.node_order, COALESCE(s.actor_user_id,0),"
    " COALESCE(u.status,-1)=0 FROM approval_step s JOIN approval_node n ON n.id=s.node_id"
    " LEFT JOIN app_user u ON u.id=s.actor_user_id AND u.tenant_id=?"
    " WHERE s.request_id=? AND s.status='pending' AND n.status='pending' AND s.actor_type='user'"
    " ORDER BY n.node_order, s.participant_order, s.id");

// The descending order matters to runApprovalCountersign, which moves the nodes in exactly this
// sequence.
const QString kLaterNodes = QStringLiteral(
    "SELECT id, node_order FROM approval_node WHERE request_id=? AND node_order>? ORDER BY node_order DESC, id DESC");

// The last parameter is the order read beforehand. A node that has moved since then matches no
// row, so it cannot be shifted twice from a stale reading.
const QString kMoveNode =
    QStringLiteral("UPDATE approval_node SET node_order=node_order+1000, updated_at=? WHERE id=? AND node_order=?");

// The level of a step shifts by the same 1000 as the order of its node, which keeps the two in
// step; a change to one distance has to be made in the other as well.
const QString kMoveNodeSteps = QStringLiteral("UPDATE approval_step SET level=level+1000 WHERE node_id=?");

// The node starts as 'waiting' because the node before it is still being worked on; nothing in
// this action opens it.
const QString kInsertCountersignNode = QStringLiteral(
    "INSERT INTO approval_node(request_id, node_order, node_type, source, status, workflow_version, created_at,"
    " updated_at) VALUES(?,?,'countersign','dynamic_countersign','waiting',1,?,?) RETURNING id");

// One row per department, not per leader: several rows may carry the same step_id when one person
// leads several of the departments.
const QString kInsertDepartment = QStringLiteral(
    "INSERT INTO approval_node_department(request_id, node_id, step_id, tenant_id, department_id,"
    " department_code_snapshot, department_name_snapshot, leader_user_id_snapshot, leader_username_snapshot,"
    " leader_name_snapshot, leader_display_snapshot, source, resolution_status, created_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,'dynamic_countersign','resolved',?)");

// Finds a department row still marked 'required' and sets the leader recorded then beside the
// leader of today. The LEFT JOIN keeps the row when the department itself no longer exists: the
// current leader then reads as 0, and code and name fall back to the snapshots.
const QString kOpenResolution = QStringLiteral(
    "SELECT nd.id, nd.node_id, COALESCE(nd.step_id,0), nd.leader_user_id_snapshot, COALESCE(d.leader_user_id,0),"
    " COALESCE(d.dept_code, nd.department_code_snapshot, ''), COALESCE(d.name, nd.department_name_snapshot, '')"
    " FROM approval_node_department nd"
    " LEFT JOIN org_department d ON d.tenant_id=nd.tenant_id AND d.department_id=nd.department_id"
    " WHERE nd.tenant_id=? AND nd.request_id=? AND nd.department_id=? AND nd.resolution_status='required' LIMIT 1");

// Returns the place and state that a replacement step has to inherit. A step already decided or
// transferred gives no row.
const QString kOpenStepOfRow =
    QStringLiteral("SELECT level, participant_order, status FROM approval_step WHERE id=? AND node_id=?"
                   " AND status IN ('pending','waiting') LIMIT 1");

// A person may already take part in the node, for instance as leader of another department. The
// lowest id makes the choice repeatable if there are several open steps.
const QString kOpenStepOfLeader = QStringLiteral(
    "SELECT id FROM approval_step WHERE node_id=? AND actor_user_id=? AND status IN ('pending','waiting')"
    " ORDER BY id LIMIT 1");

// Matches only while the row is still 'required', so a second resolution of the same department
// changes nothing and is reported as stale.
const QString kResolveDepartment = QStringLiteral(
    "UPDATE approval_node_department SET step_id=?, leader_user_id_snapshot=?, leader_username_snapshot=?,"
    " leader_name_snapshot=?, leader_display_snapshot=?, resolution_status=?, resolved_at=?, resolved_by=?,"
    " resolution_reason=? WHERE id=? AND resolution_status='required'");

// Tells whether departments other than the one being resolved still lean on the old step. Rows
// still 'required' count too, because their own resolution may yet keep that step.
const QString kOtherStepReferences =
    QStringLiteral("SELECT COUNT(*) FROM approval_node_department WHERE id<>? AND step_id=?"
                   " AND resolution_status IN ('resolved','required','resolved_keep_snapshot')");

// Closes the replaced leader's step as 'transferred' and points it at its successor. It accepts
// 'waiting' as well as 'pending', since a leader can change before the node is reached.
const QString kRetireStep =
    QStringLiteral("UPDATE approval_step SET status='transferred', transferred_to_step_id=?, decided_at=?, comment=?,"
                   " participant_version=participant_version+1 WHERE id=? AND status IN ('pending','waiting')");

// The version marks that the make-up of the node changed, even where the resolution kept the same
// step.
const QString kRaiseNodeVersion =
    QStringLiteral("UPDATE approval_node SET workflow_version=workflow_version+1, updated_at=? WHERE id=?");

// Counts over all nodes of the request, because one unresolved department anywhere is enough to
// keep it paused.
const QString kRequiredLeft =
    QStringLiteral("SELECT COUNT(*) FROM approval_node_department WHERE request_id=? AND resolution_status='required'");

// Ids of 0 or below stand for "no reference" in this code and are stored as a typed NULL, so that
// queries and joins do not meet a reference to a step 0.
QVariant idOrNull(qint64 id)
{
    return id > 0 ? QVariant(id) : QVariant(QMetaType(QMetaType::LongLong));
}

// Keeps two outcomes apart: a statement that failed is a 500 with the database text, while one
// that ran but hit no row, or more than one, is a 409 because the data moved on. The caller must
// have executed the statement already and pass its result as ran; the affected-row count means
// nothing before that.
bool exactlyOne(VyrnStatement& st, bool ran, const QString& failedCode, QString* err, int* status)
{
    if (!ran)
        return refuse(err, status, failedCode + errorText(st), 500);
    if (st->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
    return true;
}

// A user who may be added as signer, carbon-copy reader or new approver: exactly one active user of the tenant
// under the reference, holding the auditor role.
bool checkAddedUser(const QSqlDatabase& db, qint64 tenantId, const QString& ref, ApprovalUserSnapshot* user,
                    QString* err, int* status)
{
    // Runs before the role lookup, so an inactive account is refused with the code of this check
    // and not with one about its role.
    if (!ensureApprovalUserActive(db, tenantId, ref, err, status))
        return false;
    // The lookup reports into local variables, so that its code can be translated before it
    // reaches the caller.
    QString code;
    int codeStatus = 400;
    if (!lookupApproverByRef(db, tenantId, ref, user, &code, &codeStatus)) {
        // Only the part before the first colon is compared, so a code with a detail behind it,
        // such as "approval_invalid_approver:x", is recognised too. It becomes
        // approval_actor_not_auditor without the detail; other codes, database failures included,
        // pass through unchanged. The status of the lookup is kept in both cases.
        const bool notAuditor = code.section(QLatin1Char(':'), 0, 0) == QLatin1String("approval_invalid_approver");
        return refuse(err, status, notAuditor ? QStringLiteral("approval_actor_not_auditor") : code, codeStatus);
    }
    return true;
}

// The requester never approves its own request, however a step would come to it: added, handed over, drawn in as
// a department leader or chosen when a leader change is resolved.
bool requireNotRequester(const ApprovalActionRun& r, qint64 userId, QString* err, int* status)
{
    // With a requester id of 0 or below there is nobody to compare with, and the check passes.
    if (r.requesterUserId > 0 && userId == r.requesterUserId)
        return refuse(err, status, QStringLiteral("approver_is_requester"), 409);
    return true;
}

// Inserts a user step in the node; its id goes to *stepId.
bool insertUserStep(const QSqlDatabase& db, const ApprovalActionRun& r, qint64 level, qint64 nodeId,
                    qint64 participantOrder, const QString& source, qint64 transferredFrom,
                    const ApprovalUserSnapshot& user, const QString& stepStatus, const QString& failedCode,
                    qint64* stepId, QString* err, int* status)
{
    // The user name serves both as actor_ref and as the name snapshot. A transferredFrom of 0 is
    // written as NULL, which marks a step that replaces no other. The caller chooses the failure
    // code, so the same insert reports differently for each action.
    VyrnStatement st(db, kInsertStep);
    if (!run(st, {r.requestId, level, nodeId, participantOrder, source, idOrNull(transferredFrom), user.username,
                  user.userId, user.username, user.name, user.displayText, user.department, user.title, stepStatus}))
        return refuse(err, status, failedCode + errorText(st), 500);
    *stepId = vyrnInsertReturningId(st.query());
    return true;
}

}  // namespace

// Handles the users one after the other, checking and inserting in the same pass. A refusal at the
// third user comes after the first two rows were written, so the function relies on the
// surrounding transaction being rolled back when it returns false.
bool runApprovalAddSignOrCc(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    // The two actions share the user checks and differ in scope and effect: a signer is added to
    // the current node, a reader to the whole request.
    const bool addSign = r.action == approval::kActionAddSign;
    QStringList refs;
    if (!collaborationIdList(r.body.value(QStringLiteral("userIds")), &refs,
                             QStringLiteral("approval_actor_unavailable"), err, status))
        return false;
    // An empty list would otherwise run through the loop without effect and be journalled as a
    // successful action.
    if (refs.isEmpty())
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 400);

    QJsonArray users;
    for (const QString& ref : refs) {
        ApprovalUserSnapshot user;
        if (!checkAddedUser(db, r.tenantId, ref, &user, err, status))
            return false;
        // Only signers are held to this rule. A requester may be a carbon-copy reader of the own
        // request, since reading decides nothing.
        if (addSign && !requireNotRequester(r, user.userId, err, status))
            return false;
        {
            // The lookup runs on the connection that does the inserts, so it also sees rows
            // written by earlier passes of this loop. Two references that lead to the same user
            // are therefore caught at the second one, with a 409.
            VyrnStatement st(db, addSign ? kStepOfUserInNode : kCcOfUser);
            if (!run(st, {addSign ? QVariant(r.nodeId) : QVariant(r.requestId), user.userId}))
                return refuse(err, status, QStringLiteral("approval_participant_lookup_failed:") + errorText(st), 500);
            if (st->next())
                return refuse(err, status, QStringLiteral("approval_participant_exists"), 409);
        }
        if (addSign) {
            // Read afresh for each user, after the previous insert: two signers added to a node
            // whose highest order is 3 get 4 and 5. Reading it once before the loop would give
            // both the same place.
            qint64 order = 1;
            {
                VyrnStatement st(db, kNextParticipantOrder);
                if (!run(st, {r.nodeId}) || !st->next())
                    return refuse(err, status, QStringLiteral("approval_participant_order_failed:") + errorText(st),
                                  500);
                order = st->value(0).toLongLong();
            }
            qint64 stepId = 0;
            // The step is 'pending' at once, at the level of the current node, so the new signer
            // takes part in the round that is already open. The 0 says that it replaces no step.
            if (!insertUserStep(db, r, r.level, r.nodeId, order, QString(approval::kSourceDynamicAddSign), 0, user,
                                QString(approval::kStepPending), QStringLiteral("approval_add_sign_failed:"), &stepId,
                                err, status))
                return false;
        } else {
            VyrnStatement st(db, kInsertCc);
            if (!run(st, {r.requestId, r.tenantId, user.userId, user.username, user.name, user.displayText,
                          user.department, user.title, r.caller->userId, r.now}))
                return refuse(err, status, QStringLiteral("approval_cc_failed:") + errorText(st), 500);
        }
        // Ids go out as strings, so a client that holds JSON numbers as doubles loses no digits
        // above 2^53.
        users.append(QJsonObject{{QStringLiteral("userId"), QString::number(user.userId)},
                                 {QStringLiteral("username"), user.username},
                                 {QStringLiteral("displayText"), user.displayText}});
    }
    r.targets.insert(QStringLiteral("users"), users);
    return true;
}

// Closes the caller's step and puts a new one in its place, in a fixed order: check the successor,
// mark the old step as transferred, insert the new step, then link the old one to it. The link
// comes last because it needs the new id.
bool runApprovalTransfer(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    QStringList refs;
    // If "userIds" is present it decides alone. An empty list there is refused further down, even
    // when "userId" carries a value.
    if (r.body.contains(QStringLiteral("userIds"))) {
        if (!collaborationIdList(r.body.value(QStringLiteral("userIds")), &refs,
                                 QStringLiteral("approval_actor_unavailable"), err, status))
            return false;
    } else {
        const QString ref = jsonStringValue(r.body, QStringLiteral("userId"), QString());
        if (!ref.isEmpty())
            refs.append(ref);
    }
    // A step has one successor, so a list of two users is refused just like an empty one.
    if (refs.size() != 1)
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 400);
    if (r.reason.isEmpty())
        return refuse(err, status, QStringLiteral("approval_transfer_reason_required"), 400);
    ApprovalUserSnapshot user;
    if (!checkAddedUser(db, r.tenantId, refs.first(), &user, err, status) ||
        !requireNotRequester(r, user.userId, err, status))
        return false;
    // Compared directly with the caller, so the refusal does not depend on the step row carrying
    // the caller's user id.
    if (user.userId == r.caller->userId)
        return refuse(err, status, QStringLiteral("approval_transfer_cycle"), 409);
    {
        // Nobody who holds or held a step of the request takes one over: a step is never handed back.
        VyrnStatement st(db, kStepOfUserInRequest);
        // Example: A hands over to B, then B tries A. A's old step is still there as
        // 'transferred', so the lookup finds it and the transfer ends with
        // approval_transfer_cycle.
        if (!run(st, {r.requestId, user.userId}))
            return refuse(err, status, QStringLiteral("approval_transfer_chain_failed:") + errorText(st), 500);
        if (st->next())
            return refuse(err, status, QStringLiteral("approval_transfer_cycle"), 409);
    }
    {
        // The decider columns record who gave the step away, taken from the actor snapshot of this
        // run, and the comment column receives the reason.
        VyrnStatement st(db, kHandOverStep);
        const bool ran = run(st, {r.caller->userId, r.actor.username, r.actor.name, r.actor.displayText,
                                  r.actor.department, r.actor.title, r.now, r.reason, r.stepId});
        if (!exactlyOne(st, ran, QStringLiteral("approval_transfer_failed:"), err, status))
            return false;
    }
    qint64 newStep = 0;
    // The successor inherits level, node and participant order, so it stands exactly where the old
    // step stood and the sequence of the node is unchanged.
    if (!insertUserStep(db, r, r.level, r.nodeId, r.participantOrder, QString(approval::kSourceDynamicTransfer),
                        r.stepId, user, QString(approval::kStepPending),
                        QStringLiteral("approval_transfer_insert_failed:"), &newStep, err, status))
        return false;
    {
        VyrnStatement st(db, kLinkStep);
        // The old step was updated a moment ago in the same transaction, so a missing row here is
        // treated as an internal failure (500) and not as a stale request.
        if (!run(st, {newStep, r.stepId}) || st->numRowsAffected() != 1)
            return refuse(err, status, QStringLiteral("approval_transfer_link_failed:") + errorText(st), 500);
    }
    r.targets.insert(QStringLiteral("fromStepId"), QString::number(r.stepId));
    r.targets.insert(QStringLiteral("toStepId"), QString::number(newStep));
    r.targets.insert(QStringLiteral("userId"), QString::number(user.userId));
    r.targets.insert(QStringLiteral("username"), user.username);
    return true;
}

// The step is not given by the caller's own role in the request; this function finds it and writes
// it into r. Everything after the search, and whoever reads r afterwards, works on that step.
bool runApprovalReassign(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    // Optional. It is compared as text with the decimal form of the ids, so "07" does not match
    // step 7.
    const QString wantedStep = jsonStringValue(r.body, QStringLiteral("stepId"), QString());
    // The members are filled by position from the columns of kOpenUserSteps, so their order must
    // follow the append call below.
    struct OpenStep {
        qint64 id, nodeId, level, participantOrder, nodeOrder, actorUserId;
        bool active;
    };
    QList<OpenStep> open;
    {
        VyrnStatement st(db, kOpenUserSteps);
        if (!run(st, {r.tenantId, r.requestId}))
            return refuse(err, status, QStringLiteral("approval_step_lookup_failed:") + errorText(st), 500);
        while (st->next()) {
            const qint64 id = st->value(0).toLongLong();
            if (wantedStep.isEmpty() || QString::number(id) == wantedStep)
                open.append({id, st->value(1).toLongLong(), st->value(2).toLongLong(), st->value(3).toLongLong(),
                             st->value(4).toLongLong(), st->value(5).toLongLong(), st->value(6).toBool()});
        }
    }
    // Only a step its approver cannot decide is taken from it: the account is disabled or gone, or the requester
    // created or changed it lately (the four-eyes rule refuses its approval). An approver who can still decide
    // hands its step over itself.
    const qint64 window = qint64(service.configuration().approval.provenanceDays) * 86400;
    // Takes the earlier of two starting points: the creation of the request and the start of the
    // configured window. With now 1,000,000 and 7 days (604,800 s) the window starts at 395,200. A
    // request created at 300,000 moves the start back to 300,000; one created at 900,000 leaves it
    // at 395,200. An unknown creation time counts as now, so the window applies.
    const qint64 since = qMin(r.requestCreatedAt > 0 ? r.requestCreatedAt : r.now, r.now - window);
    int found = 0;
    for (const OpenStep& step : std::as_const(open)) {
        bool undecidable = !step.active;
        // The history is consulted only for active accounts, since an inactive one already
        // qualifies. The lookup overwrites undecidable with its finding.
        if (!undecidable && r.requesterUserId > 0) {
            vyrn_account_provenance::Change change;
            if (!vyrn_account_provenance::latestChangeBy(db, r.tenantId, step.actorUserId, r.requesterUserId, since,
                                                         &undecidable, &change, err, status))
                return false;
        }
        if (!undecidable)
            continue;
        ++found;
        // Each match overwrites the one before. That is harmless because the values are used only
        // when exactly one step was found; with two or more the function refuses just below.
        r.stepId = step.id;
        r.nodeId = step.nodeId;
        r.level = step.level;
        r.participantOrder = step.participantOrder;
        r.nodeOrder = step.nodeOrder;
    }
    // Also the answer when there is no open user step at all, or when the given stepId belongs to
    // none of them.
    if (found == 0)
        return refuse(err, status, QStringLiteral("approval_approver_available"), 409);
    // With two blocked approvers the choice is left to the administrator: the same request with a
    // stepId narrows the search to one row.
    if (found > 1)
        return refuse(err, status, QStringLiteral("approval_reassign_step_required"), 400);
    // Set only now, because the node is not known before the search has settled on a step.
    r.journalNodeId = r.nodeId;
    // "userId" comes first and "username" is its fallback; whichever is used is resolved by the
    // same reference check.
    const QString ref = jsonStringValue(r.body, QStringLiteral("userId"),
                                        jsonStringValue(r.body, QStringLiteral("username"), QString()));
    if (ref.isEmpty())
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 400);
    ApprovalUserSnapshot user;
    if (!checkAddedUser(db, r.tenantId, ref, &user, err, status) ||
        !requireNotRequester(r, user.userId, err, status))
        return false;
    {
        // The new approver must be somebody who has no step of the request yet.
        VyrnStatement st(db, kStepOfUserInRequest);
        // This covers the present approver as well: its own open step is found, so a step cannot
        // be reassigned to the person it is being taken from.
        if (!run(st, {r.requestId, user.userId}))
            return refuse(err, status, QStringLiteral("approval_participant_lookup_failed:") + errorText(st), 500);
        if (st->next())
            return refuse(err, status, QStringLiteral("approval_participant_exists"), 409);
    }
    {
        VyrnStatement st(db, kHandOverStep);
        // The decider recorded on the old step is the administrator who acts, not the approver who
        // loses the step. The approver remains readable in the actor columns of that row.
        const ApprovalUserSnapshot by = approvalDeciderSnapshot(r);
        const bool ran = run(st, {r.caller->userId, by.username, by.name, by.displayText, by.department, by.title,
                                  r.now, r.reason, r.stepId});
        if (!exactlyOne(st, ran, QStringLiteral("approval_reassign_failed:"), err, status))
            return false;
    }
    qint64 newStep = 0;
    // The own source value keeps an administrator's hand-over distinguishable from one made by the
    // approver.
    if (!insertUserStep(db, r, r.level, r.nodeId, r.participantOrder, QString(approval::kSourceAdminReassign),
                        r.stepId, user, QString(approval::kStepPending),
                        QStringLiteral("approval_reassign_insert_failed:"), &newStep, err, status))
        return false;
    {
        VyrnStatement st(db, kLinkStep);
        if (!run(st, {newStep, r.stepId}) || st->numRowsAffected() != 1)
            return refuse(err, status, QStringLiteral("approval_reassign_link_failed:") + errorText(st), 500);
    }
    r.targets.insert(QStringLiteral("fromStepId"), QString::number(r.stepId));
    r.targets.insert(QStringLiteral("toStepId"), QString::number(newStep));
    r.targets.insert(QStringLiteral("userId"), QString::number(user.userId));
    r.targets.insert(QStringLiteral("username"), user.username);
    return true;
}

// Inserts the new node directly behind the current one in three moves: check the leaders, shift
// all later nodes up by 1000, fill the gap. With orders 1000, 2000 and 3000 and the first node
// current, 3000 becomes 4000, 2000 becomes 3000, and the new node gets 2000.
bool runApprovalCountersign(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    QStringList departmentIds;
    if (!collaborationIdList(r.body.value(QStringLiteral("departmentIds")), &departmentIds,
                             QStringLiteral("approval_department_leader_missing"), err, status))
        return false;
    if (departmentIds.isEmpty())
        return refuse(err, status, QStringLiteral("approval_department_leader_missing"), 400);
    QJsonArray participants;
    {
        // Wraps the department list in the shape that the collaboration check takes, with an empty
        // reader list, so departments and leaders pass the same validation here. Only participants
        // is used from the result.
        const QJsonObject collaboration{
            {QStringLiteral("collaboration"),
             QJsonObject{{QStringLiteral("countersignDepartmentIds"), r.body.value(QStringLiteral("departmentIds"))},
                         {QStringLiteral("ccUserIds"), QJsonArray()}}}};
        QJsonArray ccUsers;
        if (!service.validateCollaboration(db, r.tenantId, collaboration, &participants, &ccUsers, err, status))
            return false;
    }
    // All leaders are checked before the first node is moved. If the requester leads just one of
    // the departments, the whole countersign is refused and not only that part.
    for (const QJsonValue& p : std::as_const(participants)) {
        const qint64 leaderId = jsonStringValue(p.toObject(), QStringLiteral("actorUserId"), QString()).toLongLong();
        if (!requireNotRequester(r, leaderId, err, status))
            return false;
    }

    // Highest node first, so that no two nodes of the request share an order at any moment.
    QList<QPair<qint64, qint64>> later;
    {
        // The rows are read into a list first, so no open query runs over approval_node while its
        // orders are being changed.
        VyrnStatement st(db, kLaterNodes);
        if (!run(st, {r.requestId, r.nodeOrder}))
            return refuse(err, status, QStringLiteral("approval_node_reorder_failed:") + errorText(st), 500);
        while (st->next())
            later.append({st->value(0).toLongLong(), st->value(1).toLongLong()});
    }
    for (const auto& node : later) {
        {
            // The order that was read is passed back as a guard, so a node that no longer stands
            // there ends the action as stale.
            VyrnStatement st(db, kMoveNode);
            const bool ran = run(st, {r.now, node.first, node.second});
            if (!exactlyOne(st, ran, QStringLiteral("approval_node_reorder_failed:"), err, status))
                return false;
        }
        VyrnStatement st(db, kMoveNodeSteps);
        // The number of changed rows is not checked, because a node may have any number of steps;
        // only a failed statement refuses.
        if (!run(st, {node.first}))
            return refuse(err, status, QStringLiteral("approval_step_reorder_failed:") + errorText(st), 500);
    }

    // Fits for any spacing: a later node had an order above r.nodeOrder, so after the shift it
    // stands above r.nodeOrder + 1000, and the current node stays below.
    const qint64 order = r.nodeOrder + 1000;
    qint64 nodeId = 0;
    {
        VyrnStatement st(db, kInsertCountersignNode);
        if (!run(st, {r.requestId, order, r.now, r.now}))
            return refuse(err, status, QStringLiteral("approval_countersign_node_failed:") + errorText(st), 500);
        nodeId = vyrnInsertReturningId(st.query());
    }
    // The journal entry is to refer to the node that was created, not to the one from which the
    // action was started.
    r.journalNodeId = nodeId;

    QJsonArray departments;
    int number = 0;
    for (const QJsonValue& value : participants) {
        const QJsonObject p = value.toObject();
        ApprovalUserSnapshot leader;
        // The snapshot is rebuilt from the validated participant, so no second lookup of the
        // account is needed and step and department rows carry the same data.
        leader.userId = jsonStringValue(p, QStringLiteral("actorUserId"), QString()).toLongLong();
        leader.username = p.value(QStringLiteral("actorUsername")).toString();
        leader.name = p.value(QStringLiteral("actorName")).toString();
        leader.displayText = p.value(QStringLiteral("actorDisplayText")).toString();
        leader.department = p.value(QStringLiteral("actorDepartment")).toString();
        leader.title = p.value(QStringLiteral("actorTitle")).toString();
        qint64 stepId = 0;
        // The order of the node doubles as the level of its steps. They start as 'waiting' like
        // the node, and the counter numbers them 1, 2, 3 in the order of the participants.
        if (!insertUserStep(db, r, order, nodeId, ++number, QString(approval::kSourceDynamicCountersign), 0, leader,
                            QString(approval::kStepWaiting), QStringLiteral("approval_countersign_step_failed:"),
                            &stepId, err, status))
            return false;
        // A leader of two departments gets one step and two department rows pointing to it, so one
        // decision covers both.
        for (const QJsonValue& d : p.value(QStringLiteral("departments")).toArray()) {
            const QJsonObject department = d.toObject();
            VyrnStatement st(db, kInsertDepartment);
            if (!run(st, {r.requestId, nodeId, stepId, r.tenantId,
                          department.value(QStringLiteral("departmentId")).toString(),
                          department.value(QStringLiteral("deptCode")).toString(),
                          department.value(QStringLiteral("name")).toString(), leader.userId, leader.username,
                          leader.name, leader.displayText, r.now}))
                return refuse(err, status, QStringLiteral("approval_countersign_department_failed:") + errorText(st),
                              500);
            departments.append(department);
        }
    }
    r.targets.insert(QStringLiteral("nodeId"), QString::number(nodeId));
    r.targets.insert(QStringLiteral("departments"), departments);
    // Counts leaders, not departments: three departments led by two people give 2 here beside a
    // list of three.
    r.targets.insert(QStringLiteral("participantCount"), participants.size());
    return true;
}

// Settles one department per call. Depending on the chosen leader it keeps the old step, reuses a
// step the leader already has in the node, or inserts a replacement; then it closes the old step
// if nothing else needs it and works out whether the request may go on.
bool runApprovalLeaderChangeResolution(VyrnApprovalService& service, ApprovalActionRun& r, QString* err, int* status)
{
    const QSqlDatabase db = service.database();
    QStringList departmentIds;
    if (r.body.contains(QStringLiteral("departmentIds"))) {
        if (!collaborationIdList(r.body.value(QStringLiteral("departmentIds")), &departmentIds,
                                 QStringLiteral("approval_department_leader_missing"), err, status))
            return false;
    } else {
        const QString id = jsonStringValue(r.body, QStringLiteral("departmentId"), QString());
        if (!id.isEmpty())
            departmentIds.append(id);
    }
    const QString resolution = jsonStringValue(r.body, QStringLiteral("resolution"), QString());
    // Only two values are accepted: "keep_snapshot" and, through the test below,
    // "use_current_leader". Anything else, an empty value included, is refused.
    const bool keepSnapshot = resolution == QLatin1String("keep_snapshot");
    if (departmentIds.size() != 1 || (!keepSnapshot && resolution != QLatin1String("use_current_leader")) ||
        r.reason.isEmpty())
        return refuse(err, status, QStringLiteral("approval_leader_change_resolution_required"), 400);
    const QString departmentId = departmentIds.first();

    qint64 rowId = 0, nodeId = 0, oldStep = 0, snapshotLeader = 0, currentLeader = 0;
    QString code, name;
    {
        VyrnStatement st(db, kOpenResolution);
        if (!run(st, {r.tenantId, r.requestId, departmentId}))
            return refuse(err, status, QStringLiteral("approval_leader_resolution_lookup_failed:") + errorText(st),
                          500);
        // No row means that this department has nothing left to resolve, for example because
        // someone else settled it first.
        if (!st->next())
            return refuse(err, status, QStringLiteral("approval_leader_change_resolution_required"), 409);
        rowId = st->value(0).toLongLong();
        nodeId = st->value(1).toLongLong();
        oldStep = st->value(2).toLongLong();
        snapshotLeader = st->value(3).toLongLong();
        currentLeader = st->value(4).toLongLong();
        code = st->value(5).toString();
        name = st->value(6).toString();
    }
    const qint64 leaderId = keepSnapshot ? snapshotLeader : currentLeader;
    // Reached with "use_current_leader" when the department is gone or has no leader at present,
    // since the query then delivers 0.
    if (leaderId <= 0)
        return refuse(err, status, QStringLiteral("approval_actor_unavailable"), 409);
    if (!requireNotRequester(r, leaderId, err, status))
        return false;
    ApprovalUserSnapshot leader;
    {
        QString snapshotErr;
        // Applies to a kept leader too: a person whose account is no longer active cannot be
        // confirmed. The status of the lookup is dropped and every failure becomes a 409, with its
        // own code where it gives one.
        if (!loadActiveApprovalActor(db, r.tenantId, leaderId, &leader, &snapshotErr, nullptr))
            return refuse(err, status,
                          snapshotErr.isEmpty() ? QStringLiteral("approval_actor_unavailable") : snapshotErr,
                          409);
    }

    // If the chosen leader is the one in the snapshot, the step stays as it is. That includes
    // "use_current_leader" when the department has meanwhile returned to its former leader.
    qint64 chosen = oldStep;
    if (leaderId != snapshotLeader) {
        qint64 level = 0, participantOrder = 0;
        QString oldStatus;
        {
            VyrnStatement st(db, kOpenStepOfRow);
            if (!run(st, {oldStep, nodeId}))
                return refuse(err, status, QStringLiteral("approval_leader_step_lookup_failed:") + errorText(st), 500);
            // The replacement takes over the place of an open step. If the old one was decided in
            // the meantime there is no place left to take, and the request is stale.
            if (!st->next())
                return refuse(err, status, QStringLiteral("approval_workflow_stale"), 409);
            level = st->value(0).toLongLong();
            participantOrder = st->value(1).toLongLong();
            oldStatus = st->value(2).toString();
        }
        // From here 0 means "no step found yet" and triggers the insert below.
        chosen = 0;
        {
            VyrnStatement st(db, kOpenStepOfLeader);
            if (!run(st, {nodeId, leaderId}))
                return refuse(err, status, QStringLiteral("approval_leader_step_lookup_failed:") + errorText(st), 500);
            if (st->next())
                chosen = st->value(0).toLongLong();
        }
        // The new step inherits the status along with level and order: a 'waiting' step is
        // replaced by a waiting one, so the change does not open a node early.
        if (chosen == 0 && !insertUserStep(db, r, level, nodeId, participantOrder,
                                           QString(approval::kSourceLeaderChangeResolution), oldStep, leader, oldStatus,
                                           QStringLiteral("approval_leader_step_insert_failed:"), &chosen, err, status))
            return false;
    }
    {
        // The leader columns are rewritten from the freshly loaded account, also when the snapshot
        // leader is kept, so a changed display name is brought up to date. A chosen id of 0 is
        // stored as NULL.
        VyrnStatement st(db, kResolveDepartment);
        const bool ran = run(st, {idOrNull(chosen), leader.userId, leader.username, leader.name, leader.displayText,
                                  keepSnapshot ? QString(approval::kDepartmentResolvedKeepSnapshot)
                                               : QString(approval::kDepartmentResolvedUseCurrentLeader),
                                  r.now, r.caller->userId, r.reason, rowId});
        if (!exactlyOne(st, ran, QStringLiteral("approval_leader_resolution_failed:"), err, status))
            return false;
    }
    if (chosen != oldStep) {
        qint64 references = 0;
        {
            // Example: L led D1 and D2 through step 7, and both now need resolving. Moving D1 to M
            // finds D2 still on step 7, so the step stays open. Moving D2 as well finds no other
            // reference, and step 7 is closed.
            VyrnStatement st(db, kOtherStepReferences);
            if (!run(st, {rowId, oldStep}) || !st->next())
                return refuse(err, status, QStringLiteral("approval_leader_step_reference_failed:") + errorText(st),
                              500);
            references = st->value(0).toLongLong();
        }
        if (references == 0) {
            VyrnStatement st(db, kRetireStep);
            // The successor recorded is the step chosen for the department settled last, which may
            // be one that already existed in the node.
            const bool ran = run(st, {chosen, r.now, r.reason, oldStep});
            if (!exactlyOne(st, ran, QStringLiteral("approval_leader_step_replace_failed:"), err, status))
                return false;
        }
    }
    {
        VyrnStatement st(db, kRaiseNodeVersion);
        if (!run(st, {r.now, nodeId}) || st->numRowsAffected() != 1)
            return refuse(err, status, QStringLiteral("approval_leader_node_update_failed:") + errorText(st), 500);
    }
    r.targets.insert(QStringLiteral("departments"),
                     QJsonArray{QJsonObject{{QStringLiteral("departmentId"), departmentId},
                                            {QStringLiteral("deptCode"), code},
                                            {QStringLiteral("name"), name},
                                            {QStringLiteral("resolution"), resolution},
                                            {QStringLiteral("leaderUserId"), QString::number(leader.userId)},
                                            {QStringLiteral("leaderDisplayText"), leader.displayText}}});
    // Counted after the update above, on the same connection, so the department just settled is no
    // longer included.
    qint64 required = 0;
    {
        VyrnStatement st(db, kRequiredLeft);
        if (!run(st, {r.requestId}) || !st->next())
            return refuse(err, status, QStringLiteral("approval_leader_resolution_state_failed:") + errorText(st), 500);
        required = st->value(0).toLongLong();
    }
    // The pause ends with the last open department. With three to settle, the first call leaves 2
    // and the second 1, both paused; the third leaves 0 and sets the request back to pending.
    r.newStatus = required > 0 ? QString(approval::kRequestPaused) : QString(approval::kRequestPending);
    r.targets.insert(QStringLiteral("remainingResolutionCount"), required);
    return true;
}
