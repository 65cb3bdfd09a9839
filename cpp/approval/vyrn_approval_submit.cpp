// Opening an approval request: the submission route and the direct entry of the services that need consent
// before they take effect. Send tasks are handed to the send-task submission; every other request is checked,
// completed with the snapshots its approvers will see, resolved into its workflow and written in one transaction
// (or, for a direct caller that holds one, inside the caller's).

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_snapshots.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_transaction.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QDateTime>

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// approvalSubmit reads the result by position (status, leader, owner), so the column order must
// stay in step with it.
const QString kWorkspaceAccess = QStringLiteral(
    "SELECT status, leader_user_id, owner_user_id FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1");

// Turns a tenant's public task_id into the numeric key that submitTaskSendApproval takes. Because
// the tenant is part of the condition, a task of another tenant looks the same as one that does
// not exist.
const QString kSendTask = QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? LIMIT 1");

// The values are bound by position in approvalSubmit, so the column list and the value list there
// must change together.
const QString kInsertRequest = QStringLiteral(
    "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id,"
    " requester_user_id, requester_username_snapshot, requester_name_snapshot, requester_display_snapshot,"
    " requester_department_snapshot, requester_title_snapshot, requester_organization_info_source,"
    " approval_scenario, policy_snapshot_json, status, payload_json, created_at, updated_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");

// Read as text with the snake-case member as the default; a present camel-case member wins even when blank.
QString member(const QJsonObject& body, const QString& camel, const QString& snake)
{
    return jsonStringValue(body, camel, jsonStringValue(body, snake, QString()));
}

// Requests whose targets belong to other services: those services check ownership and submit inside their own
// transaction. Opened through the route, the requester could end another user's workspace or share by cancelling.
bool ownedByAnotherService(const QString& approvalType, const QString& targetType)
{
    // Group creation is matched by type alone, the two file kinds by type or by target. A request
    // that names one of those file targets under a different type is therefore caught as well.
    return approvalType == approval::kTypeFileExtract || approvalType == approval::kTypeFileOutboundPolicy ||
           approvalType == approval::kTypeGroupCreate || targetType == approval::kTargetFileExtract ||
           targetType == approval::kTargetFileOutboundPolicy;
}

}  // namespace

// Checks that need no write transaction come first, then the branch for send tasks, which returns
// on its own. The remaining types run snapshots, policy, request row, workflow and event in that
// order, each step using what the one before produced. An empty object means failure, with err and
// status filled by the step that refused.
QJsonObject VyrnApprovalService::approvalSubmit(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    // Has to run first: corpId and tenantId come from here, and the later queries take their
    // tenant from it rather than from the payload.
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString approvalType = member(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"));
    const QString targetType = member(body, QStringLiteral("targetType"), QStringLiteral("target_type"));
    // Not const, because a member addition may still take its target from the payload further
    // down.
    QString targetId = member(body, QStringLiteral("targetId"), QStringLiteral("target_id"));
    // A missing payload and one that is not an object both become an empty object, which the
    // fallback below replaces.
    QJsonObject payload = body.value(QStringLiteral("payload")).toObject();
    const bool useExistingTransaction = body.value(QStringLiteral("useExistingTransaction")).toBool(false);

    if (approvalType.isEmpty() || targetType.isEmpty()) {
        refuse(err, status, QStringLiteral("bad_approval_request"), 400);
        return QJsonObject();
    }
    if (approvalType == approval::kTypeAccountUser) {
        refuse(err, status, QStringLiteral("account_user_approval_retired"), 410);
        return QJsonObject();
    }
    // Without a payload the body itself serves as one, minus corpId. For example
    // {"groupId":"g1","corpId":"c1"} leaves {"groupId":"g1"}, so the target lookup below still
    // finds g1. The other request members, such as the approval type, stay in the stored payload.
    if (payload.isEmpty()) {
        payload = body;
        payload.remove(QStringLiteral("corpId"));
    }
    // A collaboration object at the top of the body replaces one inside the payload. Any other
    // kind of value is ignored and leaves the payload as it was.
    const QJsonValue collaboration = body.value(QStringLiteral("collaboration"));
    if (collaboration.isObject())
        payload.insert(QStringLiteral("collaboration"), collaboration);

    if (approvalType == approval::kTypeGroupMemberAdd) {
        // The explicit target wins, then groupId, then workspaceId. With an empty targetId,
        // groupId "g1" and workspaceId "w2", the workspace checked is g1.
        if (targetId.isEmpty())
            targetId = jsonStringValue(payload, QStringLiteral("groupId"), QString());
        if (targetId.isEmpty())
            targetId = jsonStringValue(payload, QStringLiteral("workspaceId"), QString());
        if (targetId.isEmpty()) {
            refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
            return QJsonObject();
        }
        VyrnStatement st(db, kWorkspaceAccess);
        if (!run(st, {tenantId, targetId})) {
            refuse(err, status, QStringLiteral("workspace_permission_failed:") + errorText(st), 500);
            return QJsonObject();
        }
        if (!st->next()) {
            refuse(err, status, QStringLiteral("not_found"), 404);
            return QJsonObject();
        }
        const QString workspaceStatus = st->value(0).toString();
        const qint64 leader = st->value(1).toLongLong();
        const qint64 owner = st->value(2).toLongLong();
        // Tested before the permission, so even the owner of an inactive workspace gets the 409
        // that describes its state.
        if (workspaceStatus != QLatin1String("active")) {
            refuse(err, status, workspaceStateError(workspaceStatus), 409);
            return QJsonObject();
        }
        // Being an ordinary member is not enough: the caller must be the workspace's leader or its
        // owner.
        if (caller.userId != leader && caller.userId != owner) {
            refuse(err, status, QStringLiteral("permission_denied"), 403);
            return QJsonObject();
        }
    }

    // Either the type or the target is enough to take this branch. It returns before the insert
    // below, so send-task requests are written by submitTaskSendApproval alone.
    if (approvalType == approval::kTypeTaskSend || targetType == approval::kTargetTask) {
        if (targetId.isEmpty()) {
            refuse(err, status, QStringLiteral("missing_send_target"), 400);
            return QJsonObject();
        }
        // The inner block ends the lookup statement's lifetime before submitTaskSendApproval opens
        // its own write transaction.
        qint64 taskPk = 0;
        {
            VyrnStatement st(db, kSendTask);
            if (!run(st, {tenantId, targetId})) {
                refuse(err, status, QStringLiteral("send_task_lookup_failed:") + errorText(st), 500);
                return QJsonObject();
            }
            if (!st->next()) {
                refuse(err, status, QStringLiteral("send_task_not_found"), 404);
                return QJsonObject();
            }
            taskPk = st->value(0).toLongLong();
        }
        // Receives either a newly opened request or the pending one the task was already linked
        // to, so submitting again can return the same detail.
        QString requestId;
        if (!submitTaskSendApproval(taskPk, &requestId, err, status))
            return QJsonObject();
        return approvalDetailJson(caller, tenantId, corpId, requestId, err, status, false);
    }

    if (!useExistingTransaction && ownedByAnotherService(approvalType, targetType)) {
        refuse(err, status, QStringLiteral("permission_denied"), 403);
        return QJsonObject();
    }

    // One id ties the request row, its workflow, its event and the returned detail together.
    const QString requestId = newTimeOrderedId();
    if (!useExistingTransaction &&
        !beginApprovalTransaction(db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    // Shared exit for the steps after the begin. Inside a caller's transaction nothing is rolled
    // back here, so rows already written stay in it until the caller ends it.
    const auto failed = [this, useExistingTransaction]() {
        if (!useExistingTransaction)
            rollbackApprovalTransaction(db);
        return QJsonObject();
    };

    // The snapshots must precede the policy resolution, which reads the payload, and the insert,
    // which stores it.
    if (approvalType == approval::kTypeGroupCreate &&
        !snapshotApprovalGroupCreate(db, tenantId, targetId, &payload, err, status))
        return failed();
    if (approvalType == approval::kTypeGroupMemberAdd &&
        !snapshotApprovalGroupMember(db, tenantId, &payload, err, status))
        return failed();
    ApprovalUserSnapshot requester;
    if (!approvalUserSnapshot(db, tenantId, caller.userId, caller.username, &requester, err, status))
        return failed();
    // The scenario is added to the payload only after the policy is known. The same key also goes
    // into the request's own scenario column, so the two agree.
    ResolvedApprovalPolicy policy;
    if (!resolveApprovalPolicy(db, corpId, tenantId, caller.userId, approvalType, payload, &policy, err, status, false))
        return failed();
    payload.insert(QStringLiteral("approvalScenario"), policy.scenarioKey);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnStatement st(db, kInsertRequest);
        // A request without a target stores NULL rather than an empty string.
        const QVariant target = targetId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(targetId);
        if (!run(st, {corpId, tenantId, requestId, approvalType, targetType, target, caller.userId, requester.username,
                      requester.name, requester.displayText, requester.department, requester.title,
                      QString(approval::kInfoSnapshot), policy.scenarioKey, approvalJsonObjectText(policy.snapshot),
                      QString(approval::kRequestPending), approvalJsonObjectText(payload), now, now})) {
            // A duplicate is recognised by the word UNIQUE in the database's error text, compared
            // case-sensitively. It becomes a 409 the client can act on, while other insert errors
            // stay a 500 with their text.
            const QString text = errorText(st);
            if (text.contains(QLatin1String("UNIQUE")))
                refuse(err, status, QStringLiteral("approval_exists"), 409);
            else
                refuse(err, status, QStringLiteral("approval_insert_failed:") + text, 500);
            return failed();
        }
    }
    // Needs the request row above, as the steps are built for its id. The submitted event follows,
    // so it is recorded only for a request whose workflow could be built.
    if (!instantiateWorkflow(tenantId, requestId, policy.levels, err, status))
        return failed();
    if (!insertApprovalEvent(requestId, QString(approval::kEventSubmitted), caller.userId, QString(), err, status))
        return failed();
    if (!useExistingTransaction &&
        !commitApprovalTransaction(db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return QJsonObject();
    // With an own transaction the detail is built after the commit, so an error reported from here
    // does not mean that the request was not stored.
    return approvalDetailJson(caller, tenantId, corpId, requestId, err, status, false);
}
