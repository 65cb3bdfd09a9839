// The decision effects: an approval request's final status carried over to its target through the services that
// own it (the lifecycle transitions, the outbound-policy service), plus the one row written here directly, the
// member row of an approved member addition. Run by the action engine inside its write transaction after the
// request row has been updated; a failure is answered with the owner's code and the engine rolls everything back.

#include "approval/vyrn_approval_effects.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "library/vyrn_file_policy.h"
#include "objstore/vyrn_object_storage.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QtDebug>

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// Two task rows share a task id only in unusual topologies (a task received back on its own node); the oldest row
// is the one the effects act on, so the choice never depends on the query plan.
const QString kTaskRow =
    QStringLiteral("SELECT id, COALESCE(src_node,''), COALESCE(dst_node,''), COALESCE(NULLIF(dst_type,''),'user'),"
                   " COALESCE(stage,'') FROM task WHERE tenant_id=? AND task_id=? ORDER BY id LIMIT 1");

// A first approval time survives a repeat: with approved_at already 1000, a call at 2000 leaves
// 1000 and only moves updated_at. A row already marked rejected is left untouched, and the
// statement still succeeds with no row changed, so its success alone does not prove that the task
// was approved.
const QString kTaskApprove =
    QStringLiteral("UPDATE task SET approval_status='approved', approved_at=COALESCE(approved_at, ?), rejected_at=NULL,"
                   " updated_at=? WHERE id=? AND COALESCE(approval_status,'')<>'rejected'");

// Any count above zero makes activateTaskSend stop after recording the approval, so the later
// steps run only when no file is counted here.
const QString kFilesNotIn = QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'");

// The file with the lowest id stands for the whole task when the lifecycle service is told the
// file stage.
const QString kFirstFileStage = QStringLiteral("SELECT stage FROM task_file WHERE task_pk=? ORDER BY id LIMIT 1");

const QString kWorkspaceStatus =
    QStringLiteral("SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1");

// The conflict key leaves out tenant_id, so an existing row is taken over by the tenant of the
// request. Adding someone again reactivates the row and resets member_role to 'member', whatever
// role it held before; created_at keeps its first value because the update list omits it.
const QString kMemberUpsert = QStringLiteral(
    "INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, member_role, status,"
    " created_at, updated_at) VALUES(?,?,?,?,'member','active',?,?)"
    " ON CONFLICT(corp_id, workspace_id, user_id) DO UPDATE SET tenant_id=excluded.tenant_id,"
    " member_role=excluded.member_role, status='active', updated_at=excluded.updated_at");

// Both lookups are bound to the tenant and to status 0, so an id or name from another tenant finds
// nothing.
const QString kActiveUserById =
    QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND id=? AND status=0 LIMIT 1");
const QString kActiveUserByName =
    QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1");

// The members of a decision view the effects read.
struct EffectTarget {
    QString corpId;
    // Stays 0 when the view carries no usable tenant id.
    qint64 tenantId = 0;
    QString approvalType;
    QString targetType;
    // Its meaning follows the request: a workspace id, a task's task_id (not the row key of the
    // task table), or the id of an extract or outbound policy.
    QString targetId;
    QString requestId;
};

// A value of another JSON type counts as missing and is not converted, so the number 42 gives an
// empty string.
QString stringMember(const QJsonObject& detail, const char* key)
{
    const QJsonValue v = detail.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

EffectTarget readTarget(const QJsonObject& detail)
{
    EffectTarget t;
    t.corpId = stringMember(detail, "corpId");
    bool ok = false;
    // The tenant id has to arrive as decimal text: "42" gives 42, while the JSON number 42 or the
    // text "4x" ends up as 0.
    const qint64 tenant = stringMember(detail, "tenantId").toLongLong(&ok, 10);
    t.tenantId = ok ? tenant : 0;
    t.approvalType = stringMember(detail, "approvalType");
    t.targetType = stringMember(detail, "targetType");
    t.targetId = stringMember(detail, "targetId");
    t.requestId = stringMember(detail, "requestId");
    return t;
}

// Either the approval type or the target type is enough for a match, here and in the next two
// tests. They are therefore not mutually exclusive: a request with an extract type and a task
// target satisfies both isExtract and isSendTask, and the order of the checks in the callers
// decides what happens.
bool isExtract(const EffectTarget& t)
{
    return t.approvalType == approval::kTypeFileExtract || t.targetType == approval::kTargetFileExtract;
}

bool isOutboundPolicy(const EffectTarget& t)
{
    return t.approvalType == approval::kTypeFileOutboundPolicy || t.targetType == approval::kTargetFileOutboundPolicy;
}

bool isSendTask(const EffectTarget& t)
{
    return t.approvalType == approval::kTypeTaskSend || t.targetType == approval::kTargetTask;
}

// A lifecycle transition's outcome: its code kept, 409 for a state conflict, else 500.
bool lifecycleResult(bool ok, const QString& code, QString* err, int* status)
{
    if (ok)
        return true;
    if (err)
        *err = code;
    setStateConflictStatus(&code, status, 500);
    return false;
}

// Gives the reject and cancel effects the row key through the same query activateTaskSend uses, so
// all three decisions act on the same row. On failure taskPk is left unwritten and err and status
// are already set, so callers just return false.
bool taskRowId(const QSqlDatabase& db, qint64 tenantId, const QString& taskId, qint64* taskPk, QString* err,
               int* status)
{
    VyrnStatement st(db, kTaskRow);
    if (!run(st, {tenantId, taskId}))
        return refuse(err, status, QStringLiteral("send_task_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("send_task_not_found"), 404);
    *taskPk = st->value(0).toLongLong();
    return true;
}

// Shared by all three decisions, which differ only in the decision word. The policy service sets
// err and status itself, so its answer passes through unchanged.
bool applyPolicyDecision(const VyrnConfig& config, const QSqlDatabase& db, const EffectTarget& t,
                         const QString& decision, QString* err, int* status)
{
    VyrnFilePolicyService policies(config, db);
    return policies.applyApprovalDecision(t.tenantId, t.targetId, t.requestId, decision, err, status);
}

// Settles the workspace, then the user, then checks the workspace status, and writes only once all
// three hold. The first failing step decides the code: an unknown user in a closed workspace is
// reported as member_user_not_found.
bool addWorkspaceMember(const QSqlDatabase& db, const EffectTarget& t, const QJsonObject& payload, QString* err,
                        int* status)
{
    QString workspaceId = t.targetId;
    // The request's own target wins; the payload is consulted only without one, groupId before
    // workspaceId.
    if (workspaceId.isEmpty())
        workspaceId = jsonStringValue(payload, QStringLiteral("groupId"),
                                      jsonStringValue(payload, QStringLiteral("workspaceId"), QString()));
    if (workspaceId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);

    // An id given as such is taken as stored (the submission checked the person); references by name or by the
    // generic members must still name an active user.
    qint64 userId = jsonIdValue(payload.value(QStringLiteral("memberUserId")));
    // Text that is no number gets a second chance here: a memberUserId of "alice" parses to 0
    // above, then prefixedUserKey hands back "alice" and the lookup goes by username.
    if (userId < 1)
        userId = resolveActiveUserId(db, t.tenantId, prefixedUserKey(payload, QStringLiteral("member")));
    if (userId < 1)
        userId = resolveActiveUserId(db, t.tenantId,
                                     jsonStringValue(payload, QStringLiteral("userId"),
                                                     jsonStringValue(payload, QStringLiteral("username"), QString())));
    if (userId < 1)
        return refuse(err, status, QStringLiteral("member_user_not_found"), 404);

    {
        VyrnStatement st(db, kWorkspaceStatus);
        if (!run(st, {t.tenantId, workspaceId}))
            return refuse(err, status, QStringLiteral("workspace_lookup_failed:") + errorText(st), 500);
        // The query is limited to the tenant, so a workspace that exists under another tenant is
        // also answered as not found.
        if (!st->next())
            return refuse(err, status, QStringLiteral("workspace_not_found"), 404);
        const QString workspaceStatus = st->value(0).toString();
        // Closed gets its own code; every other status except active shares workspace_not_active.
        // Both answer 409.
        if (workspaceStatus == QLatin1String("closed"))
            return refuse(err, status, QStringLiteral("workspace_closed"), 409);
        if (workspaceStatus != QLatin1String("active"))
            return refuse(err, status, QStringLiteral("workspace_not_active"), 409);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnStatement st(db, kMemberUpsert);
    if (!run(st, {t.corpId, t.tenantId, workspaceId, userId, now, now}))
        return refuse(err, status, QStringLiteral("workspace_member_upsert_failed:") + errorText(st), 500);
    return true;
}

}  // namespace

// Accepts an id as a JSON number or as decimal text; 17 and "17" both give 17. Anything else gives
// 0, which addWorkspaceMember treats as no id because it tests for values below 1.
qint64 jsonIdValue(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The bounds sit just inside the 64-bit range (about 9.22e18), since casting a double
        // outside it is undefined. Written as a negated range test, it also turns away NaN, for
        // which every comparison is false.
        if (!(d > -9.2e18 && d < 9.2e18))
            return 0;
        // The cast drops a fraction, so 12.9 becomes 12. Doubles are exact for integers only up to
        // 2^53; larger ids need the text form to keep every digit.
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 id = value.toString().toLongLong(&ok, 10);
        // Trailing characters or an overflowing number clear ok, so "12abc" gives 0 and not 12.
        return ok ? id : 0;
    }
    return 0;
}

// An id beats a username, and within each the camel-case key beats the snake-case one. For the
// prefix "member" the order is memberUserId, member_user_id, memberUsername, member_username; the
// result is empty when none is given.
QString prefixedUserKey(const QJsonObject& object, const QString& prefix)
{
    const QString snakeId = jsonStringValue(object, prefix + QStringLiteral("_user_id"), QString());
    const QString id = jsonStringValue(object, prefix + QStringLiteral("UserId"), snakeId);
    if (!id.isEmpty())
        return id;
    return jsonStringValue(object, prefix + QStringLiteral("Username"),
                           jsonStringValue(object, prefix + QStringLiteral("_username"), QString()));
}

// Returns 0 for an empty key, for no active match and for a failed query alike, so callers cannot
// tell these apart.
qint64 resolveActiveUserId(QSqlDatabase db, qint64 tenantId, const QString& key)
{
    const QString ref = key.trimmed();
    if (ref.isEmpty())
        return 0;
    bool numeric = false;
    const qint64 id = ref.toLongLong(&numeric, 10);
    // A key that parses as a number is looked up by id only: "1001" never matches a user whose
    // username is 1001.
    VyrnStatement st(db, numeric ? kActiveUserById : kActiveUserByName);
    // Both branches are wrapped in QVariant because the conditional operator needs one common
    // type, which qint64 and QString lack.
    if (!run(st, {tenantId, numeric ? QVariant(id) : QVariant(ref)}) || !st->next())
        return 0;
    return st->value(0).toLongLong();
}

// Approves a send task and, if its files are in, starts it: quota reservation, approval mark, file
// check, lifecycle transition, download window, quota reconciliation, then delivery and archive.
// Each step writes through the caller's connection and nothing is undone here, so a false return
// after the first steps relies on the caller's rollback.
bool activateTaskSend(QSqlDatabase db, const VyrnConfig& config, const QString& corpId, qint64 tenantId,
                      const QString& taskId, qint64 approvedAt, QString* err, int* status)
{
    Q_UNUSED(corpId);
    qint64 taskPk = 0;
    QString srcNode, dstNode, dstType, taskStage;
    {
        VyrnStatement st(db, kTaskRow);
        if (!run(st, {tenantId, taskId}))
            return refuse(err, status, QStringLiteral("send_task_lookup_failed:") + errorText(st), 500);
        if (!st->next())
            return refuse(err, status, QStringLiteral("send_task_not_found"), 404);
        taskPk = st->value(0).toLongLong();
        srcNode = st->value(1).toString();
        dstNode = st->value(2).toString();
        // The query turns a null or empty dst_type into 'user', so such a task never takes the
        // object storage path below.
        dstType = st->value(3).toString();
        taskStage = st->value(4).toString();
    }

    VyrnAccountStorageService quotas(config, db);
    {
        QString code;
        // Reserved before the approval is recorded, so a task that does not fit its quota is
        // refused before its row is marked.
        if (!quotas.ensureTaskReservation(taskPk, QStringLiteral("approval_activation"), &code)) {
            int codeStatus = 500;
            // Only the part before the first colon is compared, so a code with detail such as
            // "account_quota_exceeded:500" still answers 507. Other refusals known to
            // isAccountQuotaRefusal answer 409, the rest 500.
            if (code.section(QLatin1Char(':'), 0, 0) == QLatin1String("account_quota_exceeded"))
                codeStatus = 507;
            else if (isAccountQuotaRefusal(code))
                codeStatus = 409;
            return refuse(err, status, code, codeStatus);
        }
    }
    {
        VyrnStatement st(db, kTaskApprove);
        if (!run(st, {approvedAt, approvedAt, taskPk}))
            return refuse(err, status, QStringLiteral("send_task_approve_failed:") + errorText(st), 500);
    }
    {
        VyrnStatement st(db, kFilesNotIn);
        if (!run(st, {taskPk}) || !st->next())
            return refuse(err, status, QStringLiteral("send_task_file_count_failed:") + errorText(st), 500);
        // The finalize of the last file starts an approved task itself.
        if (st->value(0).toLongLong() > 0)
            return true;
    }
    QString fileStage;
    {
        VyrnStatement st(db, kFirstFileStage);
        if (!run(st, {taskPk}))
            return refuse(err, status, QStringLiteral("send_task_file_stage_failed:") + errorText(st), 500);
        // A task without file rows still needs a stage for the transition, so one is chosen by
        // whether this node is the source.
        if (st->next())
            fileStage = st->value(0).toString();
        else
            fileStage = srcNode == config.nodeId ? QStringLiteral("U") : QStringLiteral("X");
    }
    {
        QString code;
        const bool ok = VyrnLifecycleService(db).activateSendTask(taskPk, config.nodeId, srcNode, dstNode, dstType,
                                                                  taskStage, fileStage, approvedAt, &code);
        if (!lifecycleResult(ok, code, err, status))
            return false;
    }
    {
        QString code;
        // Opened only after the transition succeeded, with the same approvedAt, so window and
        // approval share one time.
        if (!VyrnContentLedgerService(config, db).openDownloadWindow(taskPk, approvedAt, &code))
            return refuse(err, status, code, 500);
    }
    {
        QString code;
        if (!quotas.reconcileTaskInTransaction(taskPk, &code))
            return refuse(err, status, code, 500);
    }
    const bool objectStorage = dstType == QLatin1String("object_storage");
    if (objectStorage) {
        QString code;
        if (!VyrnObjectStorageService(config, db).createObjectStorageDelivery(taskPk, &code))
            return refuse(err, status, code, 500);
    }
    QString archiveErr;
    // For an ordinary task a failed enqueue is only logged and the approval stands. For object
    // storage it fails the whole activation, under a fixed code; the archive service's own message
    // goes to the log alone.
    if (!VyrnArchiveService(config, db).enqueueArchiveTask(taskPk, QStringLiteral("approval"), &archiveErr, false)) {
        qWarning().noquote() << "archive approval trigger failed" << archiveErr;
        if (objectStorage)
            return refuse(err, status, QStringLiteral("object_storage_archive_enqueue_failed"), 500);
    }
    return true;
}

// Unlike the reject and cancel effects, this one does not stop at the first match: workspace
// creation, extract and send each continue to the later checks on success, while member addition
// and outbound policy return at once.
bool VyrnApprovalService::applyApprovedEffect(const QJsonObject& detail, QString* err, int* status)
{
    const EffectTarget t = readTarget(detail);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (t.approvalType == approval::kTypeGroupCreate) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
        QString code;
        const bool ok = VyrnLifecycleService(db).activateWorkspace(t.tenantId, t.targetId, now, &code);
        if (!lifecycleResult(ok, code, err, status))
            return false;
    } else if (t.approvalType == approval::kTypeGroupMemberAdd) {
        // A missing payload becomes an empty object, in which no user can be found, so the request
        // is refused and not silently accepted.
        return addWorkspaceMember(db, t, detail.value(QStringLiteral("payload")).toObject(), err, status);
    }
    if (isExtract(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_extract_target"), 400);
        QString code;
        const bool ok = VyrnLifecycleService(db).activateFileExtract(t.tenantId, t.targetId, now, &code);
        if (!lifecycleResult(ok, code, err, status))
            return false;
    }
    if (isOutboundPolicy(t))
        return applyPolicyDecision(config, db, t, QStringLiteral("approved"), err, status);
    if (isSendTask(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_send_target"), 400);
        if (!activateTaskSend(db, config, t.corpId, t.tenantId, t.targetId, now, err, status))
            return false;
    }
    // Only approval is refused for this type; rejecting or canceling such a request has no branch
    // of its own, so old requests can still be closed.
    if (t.approvalType == approval::kTypeAccountUser)
        return refuse(err, status, QStringLiteral("account_user_approval_retired"), 410);
    // Types without an effect end here as success, so the decision stands on the request row
    // alone.
    return true;
}

bool VyrnApprovalService::applyRejectedEffect(const QJsonObject& detail, QString* err, int* status)
{
    const EffectTarget t = readTarget(detail);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnLifecycleService lifecycle(db);
    QString code;
    if (t.approvalType == approval::kTypeGroupCreate) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
        // The transition fills code while the arguments are being evaluated. This works in any
        // evaluation order because lifecycleResult takes code by reference and reads it only once
        // inside; taking it by value could copy it before it is filled.
        return lifecycleResult(lifecycle.rejectWorkspace(t.tenantId, t.targetId, now, &code), code, err, status);
    }
    // The first match returns here, so a request matching several tests gets only one effect, with
    // send tested before policy and extract.
    if (isSendTask(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_send_target"), 400);
        qint64 taskPk = 0;
        if (!taskRowId(db, t.tenantId, t.targetId, &taskPk, err, status))
            return false;
        return lifecycleResult(lifecycle.rejectSendTask(taskPk, now, &code), code, err, status);
    }
    if (isOutboundPolicy(t))
        return applyPolicyDecision(config, db, t, QStringLiteral("rejected"), err, status);
    if (isExtract(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_extract_target"), 400);
        return lifecycleResult(lifecycle.rejectFileExtract(t.tenantId, t.targetId, now, &code), code, err, status);
    }
    // A rejected member addition normally arrives here: its row is written only on approval, so
    // there is nothing to take back.
    return true;
}

// Mirrors the rejection with the cancel transitions, and again only the first match acts.
bool VyrnApprovalService::applyCanceledEffect(const QJsonObject& detail, QString* err, int* status)
{
    const EffectTarget t = readTarget(detail);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnLifecycleService lifecycle(db);
    QString code;
    if (t.approvalType == approval::kTypeGroupCreate) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_workspace_target"), 400);
        return lifecycleResult(lifecycle.cancelWorkspace(t.tenantId, t.targetId, now, &code), code, err, status);
    }
    if (isSendTask(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_send_target"), 400);
        qint64 taskPk = 0;
        if (!taskRowId(db, t.tenantId, t.targetId, &taskPk, err, status))
            return false;
        return lifecycleResult(lifecycle.cancelSendTaskApproval(taskPk, now, &code), code, err, status);
    }
    // Extract is tested before outbound policy here, the reverse of the rejection; this matters
    // only for a request that satisfies both tests.
    if (isExtract(t)) {
        if (t.targetId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_extract_target"), 400);
        return lifecycleResult(lifecycle.cancelFileExtract(t.tenantId, t.targetId, now, &code), code, err, status);
    }
    if (isOutboundPolicy(t))
        return applyPolicyDecision(config, db, t, QStringLiteral("canceled"), err, status);
    return true;
}
