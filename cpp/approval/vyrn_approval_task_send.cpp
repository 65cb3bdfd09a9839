// The approval of a send task, opened once all of its files are in. One call either opens the task's first request
// (or, when the policy names no approver and nobody asked for a countersign, records it approved and starts the
// task), refreshes the links of a task whose request still waits for a decision, rebuilds the workflow of a pending
// request that has lost its open steps, or refuses. Everything that reads a lot (the task, its files, its
// recipients) happens before the write transaction; the one guarded update of the task inside it repeats the
// checks, so that two callers racing for the same task leave one request behind.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_detail.h"
#include "approval/vyrn_approval_effects.h"
#include "approval/vyrn_approval_snapshots.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_transaction.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_write_group.h"
#include "storage/vyrn_account_storage.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>

using approval_sql::errorText;
using approval_sql::run;

namespace
{

// readSendTaskRow reads these columns by position. An empty destination type becomes 'user', and a
// NULL approval status becomes 'approved', which checkFirstSubmission answers with "not required".
// The tenant is not a condition here; it is taken from the row and used by the later queries.
const QString kTaskRow = QStringLiteral(
    "SELECT corp_id, tenant_id, task_id, display_no, creator_user_id, dst_user, COALESCE(NULLIF(dst_type,''),'user'),"
    " dst_address, subject, approval_level, filing_id, approval_payload_json, COALESCE(approval_status,'approved'),"
    " approval_request_id, status, cancelled_at IS NOT NULL FROM task WHERE id=?");

// Matches only a request that is still pending. A task linked to a decided or deleted request
// finds no row and goes through the first-submission checks instead. The inner count of pending or
// waiting steps decides between refreshing and repairing.
const QString kLinkedRequest =
    QStringLiteral("SELECT COALESCE(r.payload_json,''), r.created_at, (SELECT COUNT(*) FROM approval_step s WHERE"
                   " s.request_id=r.request_id AND s.status IN ('pending','waiting')) FROM approval_request r"
                   " WHERE r.tenant_id=? AND r.request_id=? AND r.status='pending' LIMIT 1");

// Counts the files that are not yet in state 'F'. A task without file rows counts 0.
const QString kFilesNotIn = QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'");

// The order by id keeps the file list of the payload in a stable sequence, and the defaults turn
// NULL hashes into empty strings for the choice made in sendApprovalPayload.
const QString kFiles =
    QStringLiteral("SELECT file_id, name, size, COALESCE(sha256_server,''), COALESCE(sha256_client,''),"
                   " hash_scheme FROM task_file WHERE task_pk=? ORDER BY id");

// Creation time three times, then the task.
const QString kRefreshWindow =
    QStringLiteral("UPDATE task SET approval_submitted_at=COALESCE(approval_submitted_at, ?), approval_expires_at="
                   "COALESCE(approval_expires_at, ? + pending_approval_file_days*86400), updated_at={max(updated_at, ?)}"
                   " WHERE id=? AND approval_status='pending'");

// Claims only materials that belong to no request yet, so running it again leaves earlier links
// and their updated_at alone.
const QString kLinkMaterials = QStringLiteral(
    "UPDATE approval_material SET request_id=?, updated_at=? WHERE tenant_id=? AND target_type='task' AND target_id=?"
    " AND (request_id IS NULL OR request_id='')");

// The repair replaces the scenario and the policy snapshot only. The stored payload, the requester
// snapshot and the creation time stay as submitted.
const QString kRepairRequest = QStringLiteral(
    "UPDATE approval_request SET approval_scenario=?, policy_snapshot_json=? WHERE tenant_id=? AND request_id=?");

// Bound by position in insertSendRequest, so both lists must change together.
const QString kInsertRequest = QStringLiteral(
    "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id,"
    " requester_user_id, requester_username_snapshot, requester_name_snapshot, requester_display_snapshot,"
    " requester_department_snapshot, requester_title_snapshot, requester_organization_info_source,"
    " approval_scenario, policy_snapshot_json, status, payload_json, created_at, updated_at)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");

// The task may be linked only while it still waits, is not cancelled and has not been linked by somebody else
// since it was read. Values: the new request id, now, now, now, the task, the request id read before.
const QString kLinkTask = QStringLiteral(
    "UPDATE task SET approval_status='pending', approval_request_id=?, approval_submitted_at="
    "COALESCE(approval_submitted_at, ?), approval_expires_at=COALESCE(approval_expires_at, ?"
    " + pending_approval_file_days*86400), updated_at=? WHERE id=? AND approval_status IN ('awaiting_files','pending')"
    " AND (approval_request_id IS NULL OR approval_request_id=?) AND status!='C' AND cancelled_at IS NULL");

// The same guards for an exempted task, which activation then marks approved. Values: the new request id, now,
// now, the task, the request id read before.
const QString kLinkExemptTask = QStringLiteral(
    "UPDATE task SET approval_request_id=?, approval_submitted_at=COALESCE(approval_submitted_at, ?), updated_at=?"
    " WHERE id=? AND approval_status IN ('awaiting_files','pending') AND (approval_request_id IS NULL OR"
    " approval_request_id=?) AND status!='C' AND cancelled_at IS NULL");

// The task as it stood before the write transaction. It may be out of date by the time anything is
// written, which is why the link statements test the state again instead of relying on these
// values.
struct SendTaskRow {
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString displayNo;
    qint64 requester = 0;
    QString dstUser;
    QString dstType;
    QString dstAddress;
    QString subject;
    QString approvalLevel;
    QString filingId;
    QString storedPayload;
    // Never NULL in the query's result: a task without a status reads as approved.
    QString approvalStatus;
    // Empty when the task has no request. It first selects the resume path and later serves as the
    // expected old value in the link statements, so it must be passed on as read.
    QString linkedRequestId;
    QString status;
    // True when a cancellation time is set. It is tested beside status 'C', as either one alone
    // rules out a submission.
    bool cancelled = false;
};

// The part of a pending request that resumeTaskSendApproval needs to choose its path and rebuild
// the workflow.
struct LinkedRequest {
    QJsonObject payload;
    // Handed to the refresh of the task's dates in place of the current time, so the dates relate
    // to the original submission and not to the retry.
    qint64 createdAt = 0;
    // Pending and waiting steps together. 0 means that no step is left to decide, which selects
    // the repair.
    qint64 openSteps = 0;
};

// A quota failure keeps its code: 507 when the quota is exceeded, 409 for the other refusals, else 500.
bool quotaFailure(const QString& code, QString* err, int* status)
{
    // Only the part before the first colon is compared, so a code such as
    // "account_quota_exceeded:120" still gives 507. The caller receives the whole code, including
    // what follows the colon.
    int codeStatus = 500;
    if (code.section(QLatin1Char(':'), 0, 0) == QLatin1String("account_quota_exceeded"))
        codeStatus = 507;
    else if (isAccountQuotaRefusal(code))
        codeStatus = 409;
    return refuse(err, status, code, codeStatus);
}

// Called inside the write transaction by both the first submission and the resume, which roll back
// when it returns false. The reason text tells the storage service which of the two asked.
bool ensureReservation(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, const QString& reason,
                       QString* err, int* status)
{
    QString code;
    if (VyrnAccountStorageService(config, db).ensureTaskReservation(taskPk, reason, &code))
        return true;
    // The storage service may fail without giving a code; the fallback keeps the refusal from
    // going out with an empty one.
    return quotaFailure(code.isEmpty() ? QStringLiteral("account_quota_task_reservation_failed") : code, err, status);
}

// The number of changed rows is not looked at, so a task without unlinked materials passes.
bool linkMaterials(const QSqlDatabase& db, qint64 tenantId, const QString& taskId, const QString& requestId, qint64 now,
                   QString* err, int* status)
{
    VyrnStatement st(db, kLinkMaterials);
    if (!run(st, {requestId, now, tenantId, taskId}))
        return refuse(err, status, QStringLiteral("approval_material_link_failed:") + errorText(st), 500);
    return true;
}

// Exactly one row must change: otherwise the task was cancelled, decided or linked since it was read.
bool linkTask(const QSqlDatabase& db, const QString& sql, const QVariantList& values, QString* err, int* status)
{
    VyrnStatement st(db, sql);
    if (!run(st, values))
        return refuse(err, status, QStringLiteral("approval_task_link_failed:") + errorText(st), 500);
    // Suppose two callers both read a task without a request. The first commits its link. If the
    // second gets as far as this update, the task now carries an id other than the one it read, so
    // 0 rows change, and its rollback removes the request it had inserted.
    if (st->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("approval_task_link_missing"), 409);
    return true;
}

// Gives the approvers one recipient, built from the task's own destination, in the shape of a
// recipient entry. No node is known here, so a "user" destination without an address is shown by
// its plain name: "ann", not "ann@node".
QJsonObject fallbackRecipient(const SendTaskRow& task)
{
    return QJsonObject{
        {QStringLiteral("dst"), task.dstUser},
        {QStringLiteral("username"), task.dstUser},
        {QStringLiteral("dstUser"), task.dstUser},
        {QStringLiteral("dstType"), task.dstType},
        {QStringLiteral("dstAddress"), task.dstAddress},
        {QStringLiteral("displayText"), recipientAddressText(task.dstType, task.dstAddress, task.dstUser, QString())},
        {QStringLiteral("ordinal"), 0}};
}

// The stored payload, or the task's own description when none was stored.
QJsonObject basePayload(const SendTaskRow& task)
{
    // A non-empty stored payload is taken as a whole. The task's columns are not merged into it,
    // so a member missing there stays missing.
    QJsonObject payload = approvalJsonObjectFromText(task.storedPayload);
    if (!payload.isEmpty())
        return payload;
    // Reached only with an empty payload, so these members are the complete description of the
    // task. The files and recipients are added by sendApprovalPayload.
    payload.insert(QStringLiteral("operation"), QStringLiteral("send.create"));
    payload.insert(QStringLiteral("approvalLevel"), task.approvalLevel);
    payload.insert(QStringLiteral("dst"), task.dstUser);
    payload.insert(QStringLiteral("dstType"), task.dstType);
    payload.insert(QStringLiteral("dstAddress"), task.dstAddress);
    payload.insert(QStringLiteral("subject"), task.subject);
    payload.insert(QStringLiteral("taskId"), task.taskId);
    payload.insert(QStringLiteral("displayNo"), task.displayNo);
    // Left out when empty, so a reader can tell by the key's presence whether the task has a
    // filing.
    if (!task.filingId.isEmpty())
        payload.insert(QStringLiteral("filingId"), task.filingId);
    return payload;
}

}  // namespace

// Stands outside the unnamed namespace because the snapshots header declares it for other files.
// With no address, "user", "ann" and node "n1" give "ann@n1"; the same without a node gives "ann";
// a type other than "user" gives "ann" even when the node is set.
QString recipientAddressText(const QString& dstType, const QString& dstAddress, const QString& username,
                             const QString& dstNode)
{
    if (!dstAddress.isEmpty())
        return dstAddress;
    if (dstType != QLatin1String("user"))
        return username;
    if (!username.isEmpty() && !dstNode.isEmpty())
        return QStringLiteral("%1@%2").arg(username, dstNode);
    return username;
}

namespace
{

// Step 0: the task and the request it is linked to.
bool readSendTaskRow(const QSqlDatabase& db, qint64 taskPk, SendTaskRow* task, QString* err, int* status)
{
    VyrnStatement st(db, kTaskRow);
    if (!run(st, {taskPk}))
        return refuse(err, status, QStringLiteral("send_task_lookup_failed:") + errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("send_task_not_found"), 404);
    // The positions follow the column list of kTaskRow; inserting a column in the middle there
    // shifts the ones after it here.
    task->corpId = st->value(0).toString();
    task->tenantId = st->value(1).toLongLong();
    task->taskId = st->value(2).toString();
    task->displayNo = st->value(3).toString();
    task->requester = st->value(4).toLongLong();
    task->dstUser = st->value(5).toString();
    task->dstType = st->value(6).toString();
    task->dstAddress = st->value(7).toString();
    task->subject = st->value(8).toString();
    task->approvalLevel = st->value(9).toString();
    task->filingId = st->value(10).toString();
    task->storedPayload = st->value(11).toString();
    task->approvalStatus = st->value(12).toString();
    task->linkedRequestId = st->value(13).toString();
    task->status = st->value(14).toString();
    task->cancelled = st->value(15).toLongLong() != 0;
    return true;
}

// The request the task is linked to, when it still exists (*linked).
bool readLinkedRequest(const QSqlDatabase& db, const SendTaskRow& task, bool* linked, LinkedRequest* request,
                       QString* err, int* status)
{
    VyrnStatement st(db, kLinkedRequest);
    if (!run(st, {task.tenantId, task.linkedRequestId}))
        return refuse(err, status, QStringLiteral("approval_link_check_failed:") + errorText(st), 500);
    // Finding no row is not an error: the function returns true and leaves *linked untouched, so
    // the caller must set it to false beforehand.
    if (st->next()) {
        *linked = true;
        request->payload = approvalJsonObjectFromText(st->value(0).toString());
        request->createdAt = st->value(1).toLongLong();
        request->openSteps = st->value(2).toLongLong();
    }
    return true;
}

// First submission: the checks, in this order, before anything is written.
bool checkFirstSubmission(const QSqlDatabase& db, qint64 taskPk, const SendTaskRow& task, QString* err, int* status)
{
    // The order decides which code is reported. A cancelled task whose level is "none" is answered
    // with "approval not required" rather than with a state conflict.
    if (task.approvalLevel.isEmpty() || task.approvalLevel == QLatin1String("none") ||
        task.approvalStatus == approval::kRequestApproved)
        return refuse(err, status, QStringLiteral("send_task_approval_not_required"), 409);
    if (task.status == QLatin1String("C") || task.cancelled || task.approvalStatus == approval::kRequestRejected)
        return refuse(err, status, QStringLiteral("state_conflict"), 409);
    {
        VyrnStatement st(db, kFilesNotIn);
        // An aggregate query returns one row even for a task without files, so a missing row is
        // treated like a failed run.
        if (!run(st, {taskPk}) || !st->next())
            return refuse(err, status, QStringLiteral("send_task_file_count_failed:") + errorText(st), 500);
        if (st->value(0).toLongLong() > 0)
            return refuse(err, status, QStringLiteral("send_task_files_not_finalized"), 409);
    }
    // Tested after the files, so a task in an unexpected state with unfinished files reports the
    // files first. The two states accepted here are those the link statements demand again inside
    // the transaction.
    if (task.approvalStatus != QLatin1String("awaiting_files") && task.approvalStatus != approval::kRequestPending)
        return refuse(err, status, QStringLiteral("state_conflict"), 409);
    return true;
}

// The payload the approvers see: the task's, its files with their hashes, and the recipients as they stand now
// (the stored ones when none stands, a fallback from the task's destination when neither).
bool sendApprovalPayload(const QSqlDatabase& db, qint64 taskPk, const SendTaskRow& task, QJsonObject* payload,
                         QString* err, int* status)
{
    QJsonArray files;
    {
        VyrnStatement st(db, kFiles);
        if (!run(st, {taskPk}))
            return refuse(err, status, QStringLiteral("send_task_file_payload_failed:") + errorText(st), 500);
        while (st->next()) {
            const QString server = st->value(3).toString();
            // The server's hash has priority, and the client's is used only when the server's is
            // empty. A server hash that is set but malformed is not replaced by the client's; it
            // leads to the refusal below.
            const QString sha256 = server.isEmpty() ? st->value(4).toString() : server;
            // One file without a valid hash stops the whole submission, so approvers are not shown
            // a file list with a gap in it.
            if (!isSha256Hex(sha256))
                return refuse(err, status, QStringLiteral("send_task_file_hash_missing"), 409);
            files.append(QJsonObject{{QStringLiteral("fileId"), st->value(0).toString()},
                                     {QStringLiteral("name"), st->value(1).toString()},
                                     {QStringLiteral("size"), st->value(2).toLongLong()},
                                     {QStringLiteral("sha256"), sha256},
                                     {QStringLiteral("hashScheme"), st->value(5).toString()}});
        }
    }
    *payload = basePayload(task);
    // Replaces a "files" member of the stored payload, so the request carries the files as they
    // are in the table now.
    payload->insert(QStringLiteral("files"), files);
    QString recipientErr;
    // The query returns an empty array both when it fails and when no recipient exists. Only the
    // error text tells the two apart, so it must be tested before the array is used.
    QJsonArray recipients = approvalTaskRecipientSnapshot(db, taskPk, task.tenantId, &recipientErr);
    if (!recipientErr.isEmpty())
        return refuse(err, status, recipientErr, 500);
    const QJsonValue stored = payload->value(QStringLiteral("recipients"));
    // Two current rows replace whatever was stored. No rows with one stored recipient keep the
    // stored list and its display text. No rows with an empty or missing stored list lead to the
    // fallback, so the list does not end up empty.
    const bool keepStored = recipients.isEmpty() && stored.isArray() && !stored.toArray().isEmpty();
    if (!keepStored) {
        if (recipients.isEmpty())
            recipients.append(fallbackRecipient(task));
        payload->insert(QStringLiteral("recipients"), recipients);
        // Rebuilt together with the list, as otherwise the text could name recipients the list no
        // longer holds.
        payload->insert(QStringLiteral("dstDisplayText"), approvalRecipientsDisplayText(recipients));
    }
    return true;
}

// The request row, approved at once when the policy exempts the task; a second request for it is refused.
bool insertSendRequest(const QSqlDatabase& db, const SendTaskRow& task, const QString& requestId,
                       const ApprovalUserSnapshot& requester, const ResolvedApprovalPolicy& policy, bool exempted,
                       const QJsonObject& payload, qint64 now, QString* err, int* status)
{
    // The status is fixed at insertion: an exempted request is stored as approved and does not
    // pass through pending. Both timestamps get the same moment, which the caller also uses for
    // the task and the materials.
    VyrnStatement st(db, kInsertRequest);
    if (run(st, {task.corpId, task.tenantId, requestId, QString(approval::kTypeTaskSend),
                 QString(approval::kTargetTask), task.taskId, task.requester, requester.username, requester.name,
                 requester.displayText, requester.department, requester.title, QString(approval::kInfoSnapshot),
                 policy.scenarioKey, approvalJsonObjectText(policy.snapshot),
                 QString(exempted ? approval::kRequestApproved : approval::kRequestPending),
                 approvalJsonObjectText(payload), now, now}))
        return true;
    const QString text = errorText(st);
    // The word UNIQUE in the database's error text marks a request that collides with an existing
    // one; the caller then rolls back.
    if (text.contains(QLatin1String("UNIQUE")))
        return refuse(err, status, QStringLiteral("approval_exists"), 409);
    return refuse(err, status, QStringLiteral("approval_insert_failed:") + text, 500);
}

}  // namespace

// Reads the task first and then takes one of two ways. A linked request that is still pending goes
// to resumeTaskSendApproval, and everything else must pass the first-submission checks and gets a
// new request. On success requestIdOut holds the request now linked to the task.
bool VyrnApprovalService::submitTaskSendApproval(qint64 taskPk, QString* requestIdOut, QString* err, int* status)
{
    // The success value is set in advance; a step that refuses overwrites it.
    if (status)
        *status = 200;
    // A test hook can replace the whole operation. It is consulted before the assertion, so a
    // replaced call may also be made inside a transaction.
    const Hooks hooks = hooksForTesting();
    if (hooks.submitTaskSendApproval)
        return hooks.submitTaskSendApproval(taskPk, requestIdOut, err, status);
    // The operation owns its write transaction; a caller's open transaction would make it part of the caller's.
    Q_ASSERT(!VyrnWriteGroup::insideTransaction(db));

    SendTaskRow task;
    if (!readSendTaskRow(db, taskPk, &task, err, status))
        return false;
    if (!task.linkedRequestId.isEmpty()) {
        bool linked = false;
        LinkedRequest request;
        if (!readLinkedRequest(db, task, &linked, &request, err, status))
            return false;
        // When the linked request is no longer pending, control falls through to the first
        // submission. The old id is still passed to the link statement there, which accepts it as
        // the expected value and puts the new one in its place.
        if (linked) {
            if (!resumeTaskSendApproval(taskPk, task.corpId, task.tenantId, task.taskId, task.requester,
                                        task.linkedRequestId, request.payload, task.storedPayload, request.createdAt,
                                        request.openSteps, err, status))
                return false;
            // The resume path keeps the existing request, so its id is returned and no new one is
            // created.
            if (requestIdOut)
                *requestIdOut = task.linkedRequestId;
            return true;
        }
    }
    QJsonObject payload;
    if (!checkFirstSubmission(db, taskPk, task, err, status) ||
        !sendApprovalPayload(db, taskPk, task, &payload, err, status))
        return false;

    const QString requestId = newTimeOrderedId();
    // This point lies between the reads and the write transaction, so a test can change the task
    // here and exercise the guards of the link update.
    if (hooks.beforeTaskSendTransaction)
        hooks.beforeTaskSendTransaction(taskPk);
    if (!beginApprovalTransaction(db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return false;
    // From here on each failing step must leave through this function, as a plain return would
    // keep the transaction open on the connection.
    const auto failed = [this]() {
        rollbackApprovalTransaction(db);
        return false;
    };

    ApprovalUserSnapshot requester;
    if (!approvalUserSnapshot(db, task.tenantId, task.requester, QString(), &requester, err, status))
        return failed();
    // Resolved from the completed payload, so files, recipients and collaboration are all present
    // when the policy is chosen.
    ResolvedApprovalPolicy policy;
    if (!resolveApprovalPolicy(db, task.corpId, task.tenantId, task.requester, QString(approval::kTypeTaskSend),
                               payload, &policy, err, status, false))
        return failed();
    payload.insert(QStringLiteral("approvalScenario"), policy.scenarioKey);
    // Both conditions are needed. No levels and no collaboration member means exempt, since
    // missing members read as an empty array. No levels with countersignDepartmentIds [7] means
    // not exempt, and the request goes through instantiateWorkflow with an empty level list.
    const bool exempted = policy.levels.isEmpty() && payload.value(QStringLiteral("collaboration"))
                                                         .toObject()
                                                         .value(QStringLiteral("countersignDepartmentIds"))
                                                         .toArray()
                                                         .isEmpty();
    // One moment for the request, the materials and the task, so their times agree with each
    // other.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!insertSendRequest(db, task, requestId, requester, policy, exempted, payload, now, err, status))
        return failed();

    // The workflow comes before the event and the link, so a task becomes pending only together
    // with a request that has its steps. The reservation comes last, and its refusal undoes
    // everything above.
    if (!exempted) {
        if (!instantiateWorkflow(task.tenantId, requestId, policy.levels, err, status))
            return failed();
        if (!insertApprovalEvent(requestId, QString(approval::kEventSubmitted), task.requester, QString(), err, status))
            return failed();
        if (!linkMaterials(db, task.tenantId, task.taskId, requestId, now, err, status))
            return failed();
        // The three times are the submission time, the base of the expiry and the update time. The
        // first two apply only where the task has none yet, so an earlier deadline is kept.
        if (!linkTask(db, kLinkTask, {requestId, now, now, now, taskPk, task.linkedRequestId}, err, status))
            return failed();
        if (!ensureReservation(config, db, taskPk, QStringLiteral("approval_submission"), err, status))
            return failed();
    } else {
        if (!linkMaterials(db, task.tenantId, task.taskId, requestId, now, err, status))
            return failed();
        // Follows the linking because retention is applied by request id. The approved outcome is
        // passed directly, as no later decision will do it for an exempted request.
        if (!applyMaterialRetention(db, task.corpId, task.tenantId, requestId, QString(approval::kRequestApproved), now,
                                    err, status))
            return failed();
        // Has to come before the activation: the update accepts only a task that is awaiting files
        // or pending, and the activation ends that state.
        if (!linkTask(db, kLinkExemptTask, {requestId, now, now, taskPk, task.linkedRequestId}, err, status))
            return failed();
        if (!insertApprovalEvent(requestId, QString(approval::kEventSubmitted), task.requester, QString(), err, status))
            return failed();
        // The history gets a submission and an approval, as after a real decision. The requester
        // is recorded as the actor, and the comment marks the approval as automatic.
        if (!insertApprovalEvent(requestId, QString(approval::kEventApproved), task.requester,
                                 QStringLiteral("approval_auto_exempted"), err, status))
            return failed();
        // Starts the task inside the same transaction, so a failed activation also removes the
        // approved request and its events.
        if (!activateTaskSend(db, config, task.corpId, task.tenantId, task.taskId, now, err, status))
            return failed();
    }
    if (!commitApprovalTransaction(db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return false;
    // Set only after the commit, so a caller does not receive the id of a request that was rolled
    // back. The pointer may be null.
    if (requestIdOut)
        *requestIdOut = requestId;
    return true;
}

// Handles a task whose request is still pending. The dates and the storage reservation are dealt
// with in both cases; after that, open steps mean only linking new materials, and none means
// building the workflow again. The request id stays the same and no submitted event is added.
bool VyrnApprovalService::resumeTaskSendApproval(qint64 taskPk, const QString& corpId, qint64 tenantId,
                                                 const QString& taskId, qint64 requester, const QString& requestId,
                                                 const QJsonObject& requestPayload, const QString& storedPayload,
                                                 qint64 requestCreatedAt, qint64 openSteps, QString* err, int* status)
{
    const bool resume = openSteps > 0;
    if (!beginApprovalTransaction(db, QStringLiteral("approval_resume_tx_begin_failed"), err, status))
        return false;
    const auto failed = [this]() {
        rollbackApprovalTransaction(db);
        return false;
    };
    {
        VyrnStatement st(db, kRefreshWindow);
        if (!run(st, {requestCreatedAt, requestCreatedAt, requestCreatedAt, taskPk})) {
            refuse(err, status, QStringLiteral("approval_retention_snapshot_failed:") + errorText(st), 500);
            return failed();
        }
    }
    // Repeated on each resume, before the split, so a refused reservation stops a repair as well
    // as a plain refresh.
    if (!ensureReservation(config, db, taskPk, QStringLiteral("approval_resume"), err, status))
        return failed();

    if (resume) {
        // Picks up materials added since the request was opened; those already linked keep their
        // request.
        if (!linkMaterials(db, tenantId, taskId, requestId, QDateTime::currentSecsSinceEpoch(), err, status))
            return failed();
        // Ends the common case here, without touching the policy or the steps that approvers may
        // already be working on.
        return commitApprovalTransaction(db, QStringLiteral("approval_resume_tx_commit_failed"), err, status);
    }

    // Repair: the request waits for a decision nobody can give; its workflow is built again from its payload.
    QJsonObject payload = requestPayload;
    // The request's own payload is preferred, as it is what the approvers were shown. The task's
    // stored payload serves only when the request's is empty.
    if (payload.isEmpty())
        payload = approvalJsonObjectFromText(storedPayload);
    // The policy is resolved anew and may differ from the one found at submission. That is why the
    // request's scenario and policy snapshot are rewritten below, to match the steps built from
    // it.
    ResolvedApprovalPolicy policy;
    if (!resolveApprovalPolicy(db, corpId, tenantId, requester, QString(approval::kTypeTaskSend), payload, &policy, err,
                               status, false))
        return failed();
    // Runs only with no pending or waiting step left, so the new steps do not stand beside open
    // ones.
    if (!instantiateWorkflow(tenantId, requestId, policy.levels, err, status))
        return failed();
    {
        VyrnStatement st(db, kRepairRequest);
        if (!run(st, {policy.scenarioKey, approvalJsonObjectText(policy.snapshot), tenantId, requestId})) {
            refuse(err, status, QStringLiteral("approval_repair_snapshot_failed:") + errorText(st), 500);
            return failed();
        }
    }
    // The new steps and the new snapshot become visible together; a failure before this point
    // leaves the request as it was, ready for another attempt.
    return commitApprovalTransaction(db, QStringLiteral("approval_repair_tx_commit_failed"), err, status);
}
