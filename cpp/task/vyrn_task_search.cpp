// The caller's outbound and inbound task lists: one filtered, paged query over task, then per task of the page its
// recipients, transfer diagnostic, files and upload progress. Read only: no transaction, no event.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_reply.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "objstore/vyrn_object_storage.h"
#include "org/vyrn_tenant_scope.h"
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"
#include "task/vyrn_task_job_waits.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QSqlError>

#include <optional>

namespace {

// A missing key, a value that is not a string and a string of blanks all come back empty, and the
// filters below read empty as "not asked for". A request with kw set to the number 5 is therefore
// not searched by keyword.
QString bodyText(const QJsonObject& body, const QString& key)
{
    const QJsonValue v = body.value(key);
    return v.isString() ? v.toString().trimmed() : QString();
}

// Columns of the page query, in the order the row builder reads them.
const char* const kPageColumns =
    "id, task_id, display_no, created_at, stage, status, src_user, dst_user, subject, file_cnt, total_size, "
    "src_node, dst_node, corp_id, COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), retry_count, "
    "next_retry_at, COALESCE(error_code, ''), COALESCE(approval_status, 'approved'), "
    "COALESCE(approval_request_id, ''), COALESCE(approval_level, ''), COALESCE(filing_id, ''), activated_at, "
    "updated_at, finished_at, COALESCE(approval_payload_json, ''), COALESCE(storage_block_code, ''), "
    "COALESCE(storage_block_volume_role, ''), COALESCE(storage_required_bytes, 0), "
    "COALESCE(storage_available_bytes, 0), COALESCE(storage_first_blocked_at, 0), "
    "COALESCE(storage_last_checked_at, 0), COALESCE(storage_next_retry_at, 0), "
    "COALESCE(storage_wait_deadline_at, 0), COALESCE(storage_wait_attempt, 0), "
    "COALESCE(storage_reservation_id, ''), COALESCE(approval_submitted_at, 0), "
    "COALESCE((SELECT MIN(s.level) FROM approval_step s WHERE s.request_id=task.approval_request_id "
    "AND s.status='pending'), 0)";

// Each name is the position of its column in kPageColumns, from cId at 0 to cApprovalOpenLevel at
// 38. A new column goes into both lists at the same place. Anything added after cApprovalOpenLevel
// also needs the loop bound in readTaskPage moved, since that loop stops at this name.
enum Col {
    cId, cTaskId, cDisplayNo, cCreatedAt, cStage, cStatus, cSrcUser, cDstUser, cSubject, cFileCnt, cTotalSize,
    cSrcNode, cDstNode, cCorpId, cDstType, cDstAddress, cRetryCount, cNextRetryAt, cErrorCode, cApprovalStatus,
    cApprovalRequestId, cApprovalLevel, cFilingId, cActivatedAt, cUpdatedAt, cFinishedAt, cPayload, cBlockCode,
    cBlockRole, cRequiredBytes, cAvailableBytes, cFirstBlockedAt, cLastCheckedAt, cStorageNextRetryAt, cDeadlineAt,
    cWaitAttempt, cReservationId, cApprovalSubmittedAt, cApprovalOpenLevel
};

// One task as raw column values, detached from the statement, so the page is fully read before the
// further queries for each row begin. A NULL column reads as an empty text or as 0; only at()
// still tells NULL from a stored zero.
struct PageRow {
    QVariantList values;
    QVariant at(Col c) const { return values.at(c); }
    QString text(Col c) const { return values.at(c).toString(); }
    qint64 number(Col c) const { return values.at(c).toLongLong(); }
};

// A WHERE clause with its bound values: the values follow the conditions one for one, in the same order.
struct TaskFilter {
    QStringList where;
    QList<QVariant> binds;
};

// The tasks of the list's side: the caller's sent tasks, or the tasks with the caller among their recipients.
void addViewFilter(const VyrnConfig& config, const AuthUser& user, bool sender, TaskFilter* filter)
{
    // The two sides identify the caller differently: a sender by user id on tasks that start at
    // this node, a recipient by username together with this node. A visibility row hides a task
    // only when it says visible=0, so a task without such a row is shown.
    QStringList& where = filter->where;
    QList<QVariant>& binds = filter->binds;
    if (sender) {
        where << QStringLiteral("creator_user_id=?") << QStringLiteral("src_node=?")
              << QStringLiteral("NOT EXISTS (SELECT 1 FROM task_user_visibility tuv WHERE tuv.task_pk=task.id "
                                "AND tuv.user_id=? AND tuv.side='sender' AND tuv.visible=0)");
        // The user id is bound twice, once for the creator and once for the visibility check, with
        // the node between them as the placeholders stand.
        binds << user.userId << config.nodeId << user.userId;
    } else {
        where << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient tr WHERE tr.task_pk=task.id "
                                "AND tr.tenant_id=task.tenant_id AND tr.username=? AND tr.dst_node=?)")
              << QStringLiteral("NOT EXISTS (SELECT 1 FROM task_user_visibility tuv WHERE tuv.task_pk=task.id "
                                "AND tuv.user_id=? AND tuv.side='receiver' AND tuv.visible=0)")
              << QStringLiteral("(COALESCE(approval_status, '')='rejected' OR (status!='C' AND cancelled_at IS NULL))");
        // Here the username and node come first, for the recipient check, and the user id last,
        // for the visibility check. The approval condition binds nothing: it keeps cancelled tasks
        // and those in status C off the recipient's list unless their approval was rejected.
        binds << user.username << config.nodeId << user.userId;
    }
}

// Typed "%" and "_" stay wildcards, and a keyword cannot use an index: it reads every task the other conditions
// leave of the caller's tenant.
void addKeywordFilter(const QString& keyword, bool sender, TaskFilter* filter)
{
    QList<QVariant>& binds = filter->binds;
    // The keyword matches anywhere in a column: "ab" becomes "%ab%". The text is bound as a value
    // and never joined into the SQL.
    const QString pattern = QLatin1Char('%') + keyword + QLatin1Char('%');
    QStringList clauses;
    if (sender) {
        clauses << QStringLiteral("{ilike(subject, ?)}") << QStringLiteral("{ilike(task_id, ?)}")
                << QStringLiteral("{ilike(display_no, ?)}") << QStringLiteral("{ilike(dst_user, ?)}")
                << QStringLiteral("{ilike(COALESCE(dst_address, ''), ?)}")
                << QStringLiteral("{ilike((dst_user || '@' || COALESCE(dst_node, '')), ?)}")
                << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient tr WHERE tr.task_pk=task.id AND "
                                  "({ilike(tr.username, ?)} OR {ilike(COALESCE(tr.display_text, ''), ?)} OR "
                                  "{ilike(COALESCE(tr.dst_address, ''), ?)} OR "
                                  "{ilike((tr.username || '@' || COALESCE(tr.dst_node, '')), ?)}))");
        // Ten placeholders take the same pattern: six on the task's own columns and four inside
        // the recipient subquery. A clause added above must raise this count, or the values bound
        // after it move to the wrong placeholders.
        for (int i = 0; i < 10; ++i)
            binds << pattern;
    } else {
        clauses << QStringLiteral("{ilike(subject, ?)}") << QStringLiteral("{ilike(task_id, ?)}")
                << QStringLiteral("{ilike(display_no, ?)}") << QStringLiteral("{ilike(src_user, ?)}")
                << QStringLiteral("{ilike((src_user || '@' || src_node), ?)}");
        // The recipient's side has five placeholders, one for each clause, and looks at the
        // sender's name and node instead of the destination.
        for (int i = 0; i < 5; ++i)
            binds << pattern;
    }
    // A keyword that normalizes to a SHA-256 value also finds tasks by their files. This is an
    // extra alternative beside the text clauses, compared for equality rather than by pattern,
    // against both the client's and the server's hash.
    const QString hash = normalizeSha256Hex(keyword);
    if (!hash.isEmpty()) {
        clauses << QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=task.id AND "
                                  "(LOWER(tf.sha256_client)=? OR LOWER(COALESCE(tf.sha256_server, ''))=?))");
        binds << hash << hash;
    }
    // The brackets are needed because the caller joins all conditions with AND, which binds
    // tighter than OR. Without them a match on any later clause would pass without the tenant and
    // visibility conditions.
    filter->where << QLatin1Char('(') + clauses.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

// The list's conditions: tenant, side, workspace, keyword, the other party and the creation time range.
TaskFilter taskListFilter(const VyrnConfig& config, const AuthUser& user, const QJsonObject& body, qint64 tenantId,
                          bool sender)
{
    // The spelling groupId wins whenever it is a string, even an empty one. A body with an empty
    // groupId and a filled group_id is thus not limited to a workspace.
    QString groupId;
    if (body.value(QStringLiteral("groupId")).isString())
        groupId = bodyText(body, QStringLiteral("groupId"));
    else
        groupId = bodyText(body, QStringLiteral("group_id"));
    const QString keyword = bodyText(body, QStringLiteral("kw"));
    // The other party is read from dst for the sender's list and from src for the recipient's; the
    // key of the opposite side is ignored.
    const QString party = bodyText(body, sender ? QStringLiteral("dst") : QStringLiteral("src"));
    // A bound of zero or less is left out, so an empty text must not come out positive. Both ends
    // are inclusive and compare the creation time on either side of the list, although a
    // recipient's row may show its finish or activation time as "time".
    const qint64 begin = parseDateTimeText(bodyText(body, QStringLiteral("begin")));
    const qint64 end = parseDateTimeText(bodyText(body, QStringLiteral("end")));

    // Conditions and values are added in step from here on: each block appends its text to where
    // and then its values to binds. Moving one without the other shifts every later placeholder.
    TaskFilter filter;
    QStringList& where = filter.where;
    QList<QVariant>& binds = filter.binds;
    where << QStringLiteral("tenant_id=?");
    binds << tenantId;
    where << QStringLiteral("COALESCE(NULLIF(dst_type, ''), 'user')<>'library'");
    // This comes after the tenant condition and the one that leaves out library tasks. In that
    // condition a NULL or empty dst_type counts as "user", so such tasks stay in the list.
    addViewFilter(config, user, sender, &filter);
    if (!groupId.isEmpty()) {
        where << QStringLiteral("EXISTS (SELECT 1 FROM project_workspace_resource wr WHERE "
                                "wr.tenant_id=task.tenant_id AND wr.workspace_id=? AND wr.task_id=task.task_id)");
        binds << groupId;
    }
    if (!keyword.isEmpty())
        addKeywordFilter(keyword, sender, &filter);
    if (!party.isEmpty()) {
        // For the sender the party is looked up among all recipients of the task, either as a bare
        // username or as username@node, so the value is bound twice. The match is exact, unlike
        // the keyword's.
        if (sender) {
            where << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient tr WHERE tr.task_pk=task.id AND "
                                    "tr.tenant_id=task.tenant_id AND (tr.username=? OR "
                                    "(tr.username || '@' || COALESCE(tr.dst_node, ''))=?))");
            binds << party << party;
        } else {
            // The sender of a task sits in two columns of the task itself, so no subquery is
            // needed; the helper gets both lists because the condition and its values have to be
            // added together.
            sqlColumnPairFilter(&where, &binds, QStringLiteral("src_user"), QStringLiteral("src_node"), party);
        }
    }
    if (begin > 0) {
        where << QStringLiteral("created_at>=?");
        binds << begin;
    }
    if (end > 0) {
        where << QStringLiteral("created_at<=?");
        binds << end;
    }
    return filter;
}

// Runs on the same filter text and the same values as readTaskPage, so the total describes the
// list that the page is cut from. The two are separate statements, and nothing here ties them to
// one snapshot.
bool countTasks(QSqlDatabase db, const QString& filter, const QList<QVariant>& binds, qint64* total, QString* err,
                int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task WHERE %1").arg(filter));
    // Values are bound only to a statement that was prepared. A failed preparation falls through
    // to the check below, which reports it with the statement's last error, just like a failed
    // execution.
    if (q.isPrepared()) {
        for (const QVariant& v : binds)
            q->addBindValue(v);
    }
    if (!q.isPrepared() || !q->exec() || !q->next())
        return refuse(err, status, QStringLiteral("task_count_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    *total = q->value(0).toLongLong();
    return true;
}

// Fills the page newest first. The id breaks ties between tasks created in the same second;
// without it their order could change from one request to the next, and a task could show up on
// two pages or on none.
bool readTaskPage(QSqlDatabase db, const QString& filter, const QList<QVariant>& binds, int pageIdx, int pageRow,
                  QList<PageRow>* page, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT %1 FROM task WHERE %2 ORDER BY created_at DESC, id DESC "
                                       "LIMIT ? OFFSET ?")
                            .arg(QLatin1String(kPageColumns), filter));
    if (q.isPrepared()) {
        for (const QVariant& v : binds)
            q->addBindValue(v);
        // The limit and offset are bound last because their placeholders follow those of the
        // filter.
        q->addBindValue(pageRow);
        // Pages count from zero: page 2 with 50 rows skips 100. The index is widened to 64 bits
        // before the multiplication, so a very high page number does not overflow an int.
        q->addBindValue(static_cast<qint64>(pageIdx) * pageRow);
    }
    if (!q.isPrepared() || !q->exec())
        return refuse(err, status, QStringLiteral("task_query_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    while (q->next()) {
        PageRow row;
        // Copies the columns by position, which is what makes the Col names valid as indexes into
        // values.
        for (int c = 0; c <= cApprovalOpenLevel; ++c)
            row.values << q->value(c);
        *page << row;
    }
    return true;
}

// What every row of a page shares: the list's side and tenant, and the services built once per list (each takes a
// copy of the configuration).
struct TaskListContext {
    // The pointers are borrowed from searchTasks, whose locals they point at, so a context must
    // not outlive that call. Rows receive the context as const, yet can still fill the optional
    // that objectStorage points to, because only the pointer is const there.
    const VyrnTaskService* service = nullptr;
    QSqlDatabase db;
    qint64 tenantId = 0;
    bool sender = false;
    const VyrnSecurityPipelineService* pipeline = nullptr;
    std::optional<VyrnObjectStorageService>* objectStorage = nullptr;
};

// The row's times, its sender and its destination address.
QJsonObject taskRowHead(const PageRow& r, const QJsonObject& payload, bool sender)
{
    const qint64 createdAt = r.number(cCreatedAt);
    const qint64 activatedAt = r.number(cActivatedAt);
    const qint64 finishedAt = r.number(cFinishedAt);
    qint64 updatedAt = r.number(cUpdatedAt);
    // A task that was never updated, or holds no usable time, shows its creation time instead of
    // the epoch.
    if (r.at(cUpdatedAt).isNull() || updatedAt < 1)
        updatedAt = createdAt;
    // The sender sees when the task was created; a recipient sees when it finished, or else when
    // it was activated, or else when it was created. With created 100, activated 200 and finished
    // 0, the sender gets 100 and the recipient 200.
    const qint64 timeValue = sender ? createdAt : finishedAt > 0 ? finishedAt : activatedAt > 0 ? activatedAt
                                                                                                : createdAt;
    // The "id" of a row is the display number, not the database key. The key is used only for the
    // lookups made while the row is built.
    QJsonObject row{{QStringLiteral("id"), r.text(cDisplayNo)},
                    {QStringLiteral("taskId"), r.text(cTaskId)},
                    {QStringLiteral("displayNo"), r.text(cDisplayNo)},
                    {QStringLiteral("time"), formatEpochSeconds(timeValue)},
                    {QStringLiteral("createdAt"), formatEpochSeconds(createdAt)},
                    {QStringLiteral("updatedAt"), formatEpochSeconds(updatedAt)},
                    {QStringLiteral("stage"), r.text(cStage)},
                    {QStringLiteral("status"), r.text(cStatus)}};
    // Activation and finish times that are not set are left out, so a client must test for the key
    // rather than for a zero time.
    if (activatedAt > 0)
        row.insert(QStringLiteral("activatedAt"), formatEpochSeconds(activatedAt));
    if (finishedAt > 0)
        row.insert(QStringLiteral("finishedAt"), formatEpochSeconds(finishedAt));
    if (!sender) {
        row.insert(QStringLiteral("receivedAt"), formatEpochSeconds(timeValue));
        row.insert(QStringLiteral("arrivedAt"), formatEpochSeconds(timeValue));
    }
    const QString src = userAtNode(r.text(cSrcUser), r.text(cSrcNode));
    row.insert(QStringLiteral("src"), src);
    row.insert(QStringLiteral("srcAddress"), src);
    // The name stored in the payload when there is one, otherwise the plain username, so the field
    // is empty only if both are.
    QString srcDisplay = payload.value(QStringLiteral("srcDisplayText")).toString();
    if (srcDisplay.isEmpty())
        srcDisplay = r.text(cSrcUser);
    row.insert(QStringLiteral("srcDisplayText"), srcDisplay);
    const QString dst = partyAddressText(r.text(cDstType), r.text(cDstAddress), r.text(cDstUser), r.text(cDstNode));
    row.insert(QStringLiteral("dst"), dst);
    row.insert(QStringLiteral("dstAddress"), dst);
    return row;
}

// The recipients and the receiving party; the sender's texts, the task's figures and its approval.
bool addPartiesAndTask(const TaskListContext& list, const PageRow& r, const QJsonObject& payload, QJsonObject* row,
                       QString* viewErr, QString* err, int* status)
{
    // Needs the "dst" that taskRowHead has already put in the row, because the receiving party is
    // built from it.
    const QString dstType = r.text(cDstType);
    const QString dstNode = r.text(cDstNode);
    // Success is judged by the error text and not by the array, since an empty array is also a
    // valid answer for a task without recipient rows.
    const QJsonArray recipients = taskRecipientsJson(list.db, r.number(cId), list.tenantId, viewErr);
    if (!viewErr->isEmpty())
        return refuse(err, status, *viewErr, 500);
    // Three sources in order of preference: the summary of the recipient rows, the text stored in
    // the payload, and the destination user on the task.
    QString dstDisplay = recipientsDisplaySummary(recipients);
    if (dstDisplay.isEmpty())
        dstDisplay = payload.value(QStringLiteral("dstDisplayText")).toString();
    if (dstDisplay.isEmpty())
        dstDisplay = r.text(cDstUser);
    row->insert(QStringLiteral("dstDisplayText"), dstDisplay);
    // The destination node goes in as the display text: for a user that gives the node, as the transfer
    // payload shows it.
    row->insert(QStringLiteral("receiverParty"),
                taskReceiverParty(dstType, row->value(QStringLiteral("dst")).toString(), dstNode));
    row->insert(QStringLiteral("dstType"), dstType);
    row->insert(QStringLiteral("recipients"), recipients);
    row->insert(QStringLiteral("recipientCount"), recipients.size());
    // A key the payload lacks gives an empty string, so these four fields are present in every
    // row.
    for (const char* key : {"srcUsername", "srcName", "srcDepartment", "srcTitle"})
        row->insert(QLatin1String(key), payload.value(QLatin1String(key)).toString());
    row->insert(QStringLiteral("subject"), r.text(cSubject));
    row->insert(QStringLiteral("fileCnt"), static_cast<int>(r.number(cFileCnt)));
    // JSON numbers are doubles, so the 64-bit size is converted here; whole numbers stay exact up
    // to 2^53.
    row->insert(QStringLiteral("totalSize"), static_cast<double>(r.number(cTotalSize)));
    row->insert(QStringLiteral("srcNode"), r.text(cSrcNode));
    row->insert(QStringLiteral("dstNode"), dstNode);
    row->insert(QStringLiteral("corpId"), r.text(cCorpId));
    row->insert(QStringLiteral("tenantId"), QString::number(list.tenantId));
    row->insert(QStringLiteral("approvalStatus"), r.text(cApprovalStatus));
    row->insert(QStringLiteral("approvalRequestId"), r.text(cApprovalRequestId));
    row->insert(QStringLiteral("approvalLevel"), r.text(cApprovalLevel));
    row->insert(QStringLiteral("filingId"), r.text(cFilingId));
    return true;
}

// A pending approval is only ever set once every file is committed, so the task then waits on its approvers
// alone; the open level is the lowest one still holding a pending step.
void addApprovalWait(const PageRow& r, QJsonObject* row)
{
    // This runs before the other wait steps, and they leave an existing waitReason alone, so a
    // pending approval takes precedence over a storage, peer or worker wait.
    const QString taskStatus = r.text(cStatus);
    if (r.text(cApprovalStatus) != QLatin1String("pending") || taskStatus == QLatin1String("F") ||
        taskStatus == QLatin1String("C"))
        return;
    // The query gives 0 when no step is pending, and the message then names no level. With level 1
    // approved and levels 2 and 3 pending, the lowest pending one is 2 and the text reads "Waiting
    // for approval at level 2".
    const qint64 level = r.number(cApprovalOpenLevel);
    row->insert(QStringLiteral("waitReason"), QStringLiteral("waiting_for_approval"));
    row->insert(QStringLiteral("waitMessage"), level > 0 ? QStringLiteral("Waiting for approval at level %1").arg(level)
                                                         : QStringLiteral("Waiting for approval"));
    const qint64 submittedAt = r.number(cApprovalSubmittedAt);
    if (submittedAt > 0)
        row->insert(QStringLiteral("waitSince"), static_cast<double>(submittedAt));
}

// The storage fields of a live task held for room on a volume, also put in the row; empty for any other task.
QJsonObject addStorageWait(const PageRow& r, QJsonObject* row)
{
    const QString taskStatus = r.text(cStatus);
    const QString blockCode = r.text(cBlockCode);
    // A block code can still be on the task after it reached F or C, and is then ignored. The
    // empty object returned here is the signal by which the later steps know that no storage wait
    // applies.
    if (blockCode.isEmpty() || taskStatus == QLatin1String("F") || taskStatus == QLatin1String("C"))
        return {};
    const qint64 deadline = r.number(cDeadlineAt);
    // Retrying needs status W, a block code other than the one for an unsupported peer, and a
    // deadline that is unset or still ahead. The comparison is strict: a deadline of 1000 at time
    // 1000 is already over.
    const bool retryable = taskStatus == QLatin1String("W") &&
                           blockCode != QLatin1String("peer_storage_admission_unsupported") &&
                           (deadline <= 0 || deadline > QDateTime::currentSecsSinceEpoch());
    const QJsonObject storage{
        {QStringLiteral("storageBlockCode"), blockCode},
        {QStringLiteral("storageBlockMessage"), storageErrorUserMessage(blockCode)},
        {QStringLiteral("storageBlockVolumeRole"), r.text(cBlockRole)},
        {QStringLiteral("storageRequiredBytes"), static_cast<double>(r.number(cRequiredBytes))},
        {QStringLiteral("storageAvailableBytes"), static_cast<double>(r.number(cAvailableBytes))},
        {QStringLiteral("storageFirstBlockedAt"), static_cast<double>(r.number(cFirstBlockedAt))},
        {QStringLiteral("storageLastCheckedAt"), static_cast<double>(r.number(cLastCheckedAt))},
        {QStringLiteral("storageNextRetryAt"), static_cast<double>(r.number(cStorageNextRetryAt))},
        {QStringLiteral("storageWaitDeadlineAt"), static_cast<double>(deadline)},
        {QStringLiteral("storageWaitAttempt"), static_cast<int>(r.number(cWaitAttempt))},
        {QStringLiteral("storageRetryable"), retryable}};
    // These two fields go into the row only. The returned object leaves them out, so they are not
    // copied into the diagnostic either.
    row->insert(QStringLiteral("storageBlocked"), true);
    row->insert(QStringLiteral("storageWaitState"), QStringLiteral("waiting_for_storage"));
    for (auto it = storage.constBegin(); it != storage.constEnd(); ++it)
        row->insert(it.key(), it.value());
    return storage;
}

// The transfer diagnostic, with the storage wait laid over it, and the failure it names.
QJsonObject addDiagnostic(QSqlDatabase db, const PageRow& r, const QJsonObject& storage, QJsonObject* row)
{
    // The next retry time is passed as the raw value, not as a number, so that NULL can still be
    // told from 0.
    QJsonObject diagnostic = xferDiagnosticJson(db, r.number(cId), static_cast<int>(r.number(cRetryCount)),
                                                r.at(cNextRetryAt), r.text(cErrorCode));
    if (!storage.isEmpty()) {
        // The overlay comes before the rewrite, so a block code is judged like any other error code.
        diagnostic.insert(QStringLiteral("workerState"), QStringLiteral("waiting_for_storage"));
        // From here the block code stands in for the error code of the last attempt. The storage
        // fields are then merged over the diagnostic, replacing any key of the same name.
        diagnostic.insert(QStringLiteral("errorCode"), r.text(cBlockCode));
        for (auto it = storage.constBegin(); it != storage.constEnd(); ++it)
            diagnostic.insert(it.key(), it.value());
        // A storage retry time takes the place of the transfer's own. When it is zero, whatever
        // retry time the diagnostic already had stays in force.
        const qint64 storageNext = r.number(cStorageNextRetryAt);
        if (storageNext > 0) {
            diagnostic.insert(QStringLiteral("nextRetryAt"), static_cast<double>(storageNext));
            row->insert(QStringLiteral("nextRetryAt"), static_cast<double>(storageNext));
        }
    }
    // The fields below are read back from the rewritten diagnostic, so that the row and its
    // diagnostic agree at this point. Reading them from the page columns would show the code as it
    // was before the rewrite.
    diagnostic = taskFailureReason(diagnostic);
    row->insert(QStringLiteral("retryCount"), diagnostic.value(QStringLiteral("retryCount")).toInt());
    if (diagnostic.contains(QStringLiteral("nextRetryAt")))
        row->insert(QStringLiteral("nextRetryAt"), diagnostic.value(QStringLiteral("nextRetryAt")));
    row->insert(QStringLiteral("errorCode"), diagnostic.value(QStringLiteral("errorCode")));
    row->insert(QStringLiteral("failureReason"), diagnostic.value(QStringLiteral("failureReason")));
    row->insert(QStringLiteral("diagnostic"), diagnostic);
    // The result goes on to addTransferWaits, which reads the worker state and the wait's start
    // from it.
    return diagnostic;
}

// A transfer that failed an attempt and waits for the next one, or whose receiving node does not answer the check
// of its offer (also while a worker asks it again), waits for the receiving node; a task out of retries has ended and waits for nothing. A task held
// for room on a volume waits for it like a file does; the block code and its figures are in the storage fields.
void addTransferWaits(const PageRow& r, bool sender, bool waitingForStorage, const QJsonObject& diagnostic,
                      QJsonObject* row)
{
    const QString taskStatus = r.text(cStatus);
    const QString workerState = diagnostic.value(QStringLiteral("workerState")).toString();
    // Only W and R count as live here. That is narrower than the test in addStorageWait, which
    // excludes just F and C, so a task in some other status can carry storage fields without a
    // storage waitReason.
    const bool live = taskStatus == QLatin1String("W") || taskStatus == QLatin1String("R");
    // Only the sender is told about a wait for the receiving node. "retry_wait" counts in status W
    // alone, the peer wait in W or R, and a claimed peer check only if the diagnostic has a
    // waitSince, which marks that a wait had already begun.
    if (sender && !row->contains(QStringLiteral("waitReason")) &&
        ((taskStatus == QLatin1String("W") && workerState == QLatin1String("retry_wait")) ||
         (live && workerState == QLatin1String(kWaitingForPeer)) ||
         (live && workerState == QLatin1String("peer_check_claimed") &&
          diagnostic.contains(QStringLiteral("waitSince"))))) {
        row->insert(QStringLiteral("waitReason"), QString::fromLatin1(kWaitingForPeer));
        row->insert(QStringLiteral("waitMessage"), QStringLiteral("Waiting for the receiving node"));
        if (diagnostic.contains(QStringLiteral("waitSince")))
            row->insert(QStringLiteral("waitSince"), diagnostic.value(QStringLiteral("waitSince")));
    }
    // Unlike the peer wait, this one is shown to both sides. It applies only if neither the
    // approval nor the receiving node has claimed the reason.
    if (waitingForStorage && live && !row->contains(QStringLiteral("waitReason"))) {
        row->insert(QStringLiteral("waitReason"), QString::fromLatin1(kWaitingForStorage));
        row->insert(QStringLiteral("waitMessage"), fileWaitMessage(QString::fromLatin1(kWaitingForStorage)));
        const qint64 firstBlockedAt = r.number(cFirstBlockedAt);
        // An unknown start is left out, so the row does not claim a wait since the epoch.
        if (firstBlockedAt > 0)
            row->insert(QStringLiteral("waitSince"), static_cast<double>(firstBlockedAt));
    }
    // A wait is no failure: the row names what it waits for, and the code of the attempt that met it stays in
    // the diagnostic (`lastErrorCode`, or the storage block code).
    const QString waitReason = row->value(QStringLiteral("waitReason")).toString();
    // Only the row's copies are blanked; the diagnostic was inserted as a value earlier and keeps
    // its codes. An approval wait does not match here, so its row keeps the error code it had.
    if (live && (waitReason == QLatin1String(kWaitingForPeer) || waitReason == QLatin1String(kWaitingForStorage))) {
        row->insert(QStringLiteral("errorCode"), QString());
        row->insert(QStringLiteral("failureReason"), QString());
    }
}

// A task waiting for nothing else may still wait for a worker to take up its archive copy.
bool addArchiveJobWait(QSqlDatabase db, const PageRow& r, QJsonObject* row, QString* viewErr, QString* err,
                       int* status)
{
    // The current time goes in as an argument, and two outcomes must be told apart: false is a
    // failed lookup and refuses the list, while true with an empty code means that no job is
    // waiting and the row stays as it is.
    VyrnJobWait jobWait;
    if (!taskJobWait(db, r.text(cTaskId), QDateTime::currentSecsSinceEpoch(), &jobWait, viewErr))
        return refuse(err, status, *viewErr, 500);
    if (!jobWait.code.isEmpty()) {
        row->insert(QStringLiteral("waitReason"), jobWait.code);
        row->insert(QStringLiteral("waitMessage"), fileWaitMessage(jobWait.code));
        row->insert(QStringLiteral("waitSince"), static_cast<double>(jobWait.since));
    }
    return true;
}

// Adds where an object storage task is delivered and how far that has come. It is called only for
// tasks whose destination type is object_storage.
bool addObjectStorageDelivery(const TaskListContext& list, const PageRow& r, const QJsonObject& payload,
                              QJsonObject* row, QString* viewErr, QString* err, int* status)
{
    const QJsonObject recipient = payload.value(QStringLiteral("objectStorageRecipient")).toObject();
    row->insert(QStringLiteral("objectStorageRecipient"), recipient);
    // The service is built at the first row that needs it and reused by later rows of the same
    // list, so a page without such tasks never builds it.
    if (!*list.objectStorage)
        list.objectStorage->emplace(list.service->configuration(), list.db);
    QJsonObject delivery = (*list.objectStorage)->deliveryStatusForTask(list.tenantId, r.number(cId), viewErr);
    if (!viewErr->isEmpty())
        return refuse(err, status, *viewErr, 500);
    // No delivery and no error means nothing has been recorded yet, so a placeholder with the same
    // kind of fields is given. An approved task awaits its files, a pending one its approval; a
    // NULL approval status was already read as approved by the query.
    if (delivery.isEmpty())
        delivery = QJsonObject{{QStringLiteral("status"), r.text(cApprovalStatus) == QLatin1String("approved")
                                                              ? QStringLiteral("awaiting_files")
                                                              : QStringLiteral("awaiting_approval")},
                               {QStringLiteral("target"), recipient},
                               {QStringLiteral("files"), QJsonArray()},
                               {QStringLiteral("fileCount"), 0}};
    row->insert(QStringLiteral("objectStorageDelivery"), delivery);
    return true;
}

// One row of the list: the task, its waits and failure, its files and their progress.
bool taskListRow(const TaskListContext& list, const PageRow& r, QJsonObject* out, QString* err, int* status)
{
    const bool sender = list.sender;
    const QJsonObject payload = parseJsonObjectText(r.text(cPayload));
    const QString stage = r.text(cStage);
    const QString taskStatus = r.text(cStatus);
    // One error text serves all the reads of a row. A read that leaves text in it ends the row, so
    // it must still be empty when the next one starts.
    QString viewErr;
    QJsonObject row = taskRowHead(r, payload, sender);
    if (!addPartiesAndTask(list, r, payload, &row, &viewErr, err, status))
        return false;
    addApprovalWait(r, &row);
    const QJsonObject storage = addStorageWait(r, &row);
    const QJsonObject diagnostic = addDiagnostic(list.db, r, storage, &row);
    addTransferWaits(r, sender, !storage.isEmpty(), diagnostic, &row);
    // The job lookup costs a query, so it is made only for the sender and only when no other wait
    // explains the task.
    if (sender && !row.contains(QStringLiteral("waitReason")) &&
        !addArchiveJobWait(list.db, r, &row, &viewErr, err, status))
        return false;

    // The file array built here also feeds the security flow and the progress summary below, so
    // the files are read once per task.
    const QJsonArray files = taskFileListJson(*list.service, r.number(cId), &viewErr, *list.pipeline);
    if (!viewErr.isEmpty())
        return refuse(err, status, viewErr, 500);
    row.insert(QStringLiteral("fileList"), files);
    // A sender that resumes an upload with nothing but the task id names the reservation on its chunk PUTs.
    if (sender && stage == QLatin1String("U") && !r.text(cReservationId).isEmpty())
        row.insert(QStringLiteral("storageReservationId"), r.text(cReservationId));
    // Takes the task's recorded file count as well as the files listed, since the two can differ.
    row.insert(QStringLiteral("securityFlowCompletion"), taskSecurityFlowJson(files, r.number(cFileCnt)));
    if (r.text(cDstType) == QLatin1String("object_storage") &&
        !addObjectStorageDelivery(list, r, payload, &row, &viewErr, err, status))
        return false;
    // Merged last, so a progress field with the same name as one already in the row replaces it.
    const QJsonObject progress = uploadProgressSummary(files, sender, stage, taskStatus);
    for (auto it = progress.constBegin(); it != progress.constEnd(); ++it)
        row.insert(it.key(), it.value());
    *out = row;
    return true;
}

}  // namespace

QJsonObject VyrnTaskService::sendSrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    return searchTasks(user, body, SearchView::Sender, err, status);
}

QJsonObject VyrnTaskService::recvSrh(const AuthUser& user, const QJsonObject& body, QString* err, int* status)
{
    return searchTasks(user, body, SearchView::Receiver, err, status);
}

// Both lists end up here and differ only in the view. Any failure gives an empty object with the
// error set: if a single row cannot be built the whole list is refused, so a client never receives
// a page with rows silently left out.
QJsonObject VyrnTaskService::searchTasks(const AuthUser& user, const QJsonObject& body, SearchView view,
                                         QString* err, int* status)
{
    // The caller may pass no status. Where there is one it starts at 200, and a refusal further
    // down overwrites it.
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    const bool sender = view == SearchView::Sender;

    // Paging values that cannot be read are the client's error and answer 400, before any task is
    // queried; failed task queries answer 500.
    QString pageErr;
    const int pageIdx = readPageIdx(body, &pageErr);
    if (!pageErr.isEmpty()) {
        setErr(err, status, pageErr, 400);
        return {};
    }
    const int pageRow = readPageRow(body, 200, &pageErr);
    if (!pageErr.isEmpty()) {
        setErr(err, status, pageErr, 400);
        return {};
    }

    // The tenant comes from the resolved scope and not straight from the body, so a request that
    // the scope check refuses never gets as far as a query.
    const TaskFilter conditions = taskListFilter(config, user, body, scope.tenantId, sender);
    const QString filter = conditions.where.join(QStringLiteral(" AND "));
    qint64 total = 0;
    QList<PageRow> page;
    if (!countTasks(db, filter, conditions.binds, &total, err, status) ||
        !readTaskPage(db, filter, conditions.binds, pageIdx, pageRow, &page, err, status))
        return {};

    // This and the optional below are declared outside the loop because every row uses them
    // through the context; they have to live until the last row is done.
    const VyrnSecurityPipelineService pipeline(config, db);
    std::optional<VyrnObjectStorageService> objectStorage;
    TaskListContext list;
    list.service = this;
    list.db = db;
    list.tenantId = scope.tenantId;
    list.sender = sender;
    list.pipeline = &pipeline;
    list.objectStorage = &objectStorage;
    QJsonArray rows;
    // Each row runs several queries of its own, so the cost of a request grows with the page size
    // and not just with the number of matching tasks.
    for (const PageRow& r : page) {
        QJsonObject row;
        if (!taskListRow(list, r, &row, err, status))
            return {};
        rows.append(row);
    }

    // Rounds up: 101 tasks at 50 a page give (101 + 49) / 50 = 3 pages, and no tasks give 0. The
    // test for a page size below 1 keeps the division from failing on zero.
    const qint64 pageCount = pageRow < 1 ? 0 : (total + pageRow - 1) / pageRow;
    return QJsonObject{{QStringLiteral("pageCnt"), static_cast<double>(pageCount)},
                       {QStringLiteral("pageIdx"), pageIdx},
                       {QStringLiteral("pageRow"), pageRow},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), static_cast<double>(total)}};
}

// Returns the security pipeline's outline for the caller's tenant without reading any task. The
// tenant is resolved as in searchTasks, and a refused scope returns an empty object with the error
// already set.
QJsonObject VyrnTaskService::securityPipelineSkeleton(const AuthUser& user, const QJsonObject& body, QString* err,
                                                      int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};
    VyrnSecurityPipelineService pipeline(config, db);
    return QJsonObject{{QStringLiteral("securityPipeline"), pipeline.pipelineSkeleton(scope.tenantId)}};
}
