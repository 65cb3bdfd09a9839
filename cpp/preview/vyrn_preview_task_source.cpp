// Preview sources of send-task files: the signed-in caller (creator, addressee or recipient on this node, an
// approval viewer, an administrator) and the holder of a public share. Read only; the plain-content preparation may
// queue a decrypt job.
#include "preview/vyrn_preview_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_mime_info.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "library/vyrn_file_policy.h"
#include "policy/vyrn_extract_grant.h"
#include "security/vyrn_antivirus.h"
#include "task/vyrn_download_preparation.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// The task and file columns both task sources read, by tenant, task id and file id.
const char kTaskFileLookup[] =
    "SELECT t.id, COALESCE(t.src_node,''), t.creator_user_id, COALESCE(t.dst_user,''), COALESCE(t.status,''), "
    "t.cancelled_at, COALESCE(t.approval_status,'approved'), COALESCE(t.approval_request_id,''), tf.id, tf.name, "
    "tf.size, CASE WHEN COALESCE(tf.sha256_server,'')<>'' THEN tf.sha256_server ELSE COALESCE(tf.sha256_client,'') "
    "END, COALESCE(tf.status,''), COALESCE(tf.error_code,''), COALESCE(t.dst_node,'') "
    "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=? LIMIT 1";

// One row of kTaskFileLookup. The fields stand in the order of the selected columns, except that
// cancelled is worked out from two of them and dstNode is read last.
struct TaskFileRow {
    qint64 taskPk = 0;
    QString srcNode;
    qint64 creatorUserId = 0;
    QString dstUser;
    QString status;
    bool cancelled = false;
    QString approvalStatus;
    QString approvalRequestId;
    qint64 filePk = 0;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString fileStatus;
    QString errorCode;
    QString dstNode;
};

// 1: found, 0: no row, -1: the query failed (dbErr).
int lookupTaskFile(const QSqlDatabase& db, qint64 tenantId, const QString& taskId, const QString& fileId,
                   TaskFileRow* row, QString* dbErr)
{
    VyrnPointRead q(db, kTaskFileLookup);
    q.bind(1, tenantId);
    q.bind(2, taskId);
    q.bind(3, fileId);
    const bool found = q.next();
    // next() returns false for a failed query as well as for an empty result, so the failure test
    // must come before found is trusted; otherwise a database error would be answered as a missing
    // file.
    if (!q.isPrepared() || q.failed()) {
        *dbErr = q.lastError().text();
        return -1;
    }
    if (!found)
        return 0;
    // Read indexes count from 0 and follow the SELECT list, while the binds above count from 1. A
    // column added in the middle of kTaskFileLookup shifts every index after it.
    row->taskPk = q.int64(0);
    row->srcNode = q.text(1);
    row->creatorUserId = q.int64(2);
    row->dstUser = q.text(3);
    row->status = q.text(4);
    // Either mark is enough: status "C", or a cancelled_at that is not NULL whatever the status
    // says.
    row->cancelled = row->status == QLatin1String("C") || !q.isNull(5);
    // A NULL approval status arrives here as "approved", so a task that never went through
    // approval passes the later checks.
    row->approvalStatus = q.text(6);
    row->approvalRequestId = q.text(7);
    row->filePk = q.int64(8);
    row->name = q.text(9);
    row->size = q.int64(10);
    // The server's hash when it is not empty, otherwise the client's; it is empty when neither was
    // recorded.
    row->sha256 = q.text(11);
    row->fileStatus = q.text(12);
    row->errorCode = q.text(13);
    row->dstNode = q.text(14);
    return 1;
}

// Copies only what the row knows. Both callers must still set corpId, tenantId, taskId and fileId
// before taskFileChain, which builds the storage path from the last three.
void fillFromRow(VyrnPreviewSource* source, const TaskFileRow& row)
{
    source->sourceType = QStringLiteral("task");
    source->srcNode = row.srcNode;
    source->taskFilePk = row.filePk;
    source->fileName = row.name;
    source->size = row.size;
    source->sha256 = row.sha256;
    source->mimeType = previewMimeType(row.name, QString());
}

}  // namespace

// The return value tells whether the query ran, and *viewer holds the answer, so callers must test
// both. False comes with dbErr set; true with *viewer false means the caller has no part in the
// request.
bool VyrnPreviewService::isApprovalViewer(const AuthUser& caller, const QString& requestId, const QString& approvalType,
                                          QString* payloadJson, bool* viewer, QString* dbErr)
{
    *viewer = false;
    // One statement: requester, CC recipient, decider, or a pending step addressed to the caller by user, by role
    // (text or an active role held through user_role) or by the title of a department the caller leads.
    QSqlQuery q(db);
    // A canceled request has no viewers, not even its requester. Being addressed by a step counts
    // only while that step is pending; once it is decided, the step itself keeps access only for
    // the user in decided_by.
    q.prepare(QStringLiteral(
        "SELECT COALESCE(ar.payload_json,'') FROM approval_request ar WHERE ar.tenant_id=:tenant "
        "AND ar.request_id=:request AND ar.approval_type=:type AND ar.status<>'canceled' AND ("
        " ar.requester_user_id=:user"
        " OR EXISTS (SELECT 1 FROM approval_cc_recipient cc WHERE cc.request_id=ar.request_id "
        "   AND cc.tenant_id=ar.tenant_id AND cc.user_id=:user)"
        " OR EXISTS (SELECT 1 FROM approval_step s WHERE s.request_id=ar.request_id AND ("
        "   s.decided_by=:user OR (s.status='pending' AND ("
        "     (s.actor_type='user' AND s.actor_user_id=:user)"
        "     OR (s.actor_type='role' AND (s.actor_ref=:role OR EXISTS (SELECT 1 FROM user_role ur "
        "        JOIN role r ON r.id=ur.role_id WHERE ur.user_id=:user AND r.status=0 AND r.role_key=s.actor_ref)))"
        "     OR (s.actor_type='approval_level_title' AND EXISTS (SELECT 1 FROM user_org_profile profile "
        "        JOIN org_department dept ON dept.tenant_id=profile.tenant_id AND "
        "dept.department_id=profile.department_id "
        "        AND dept.status=0 WHERE profile.tenant_id=ar.tenant_id AND profile.user_id=:user "
        "        AND profile.status=0 AND dept.leader_user_id=:user "
        "        AND TRIM(COALESCE(profile.title_name,''))=s.actor_ref))))))"
        ") LIMIT 1"));
    q.bindValue(QStringLiteral(":tenant"), caller.tenantId);
    q.bindValue(QStringLiteral(":request"), requestId);
    q.bindValue(QStringLiteral(":type"), approvalType);
    q.bindValue(QStringLiteral(":user"), caller.userId);
    q.bindValue(QStringLiteral(":role"), caller.role);
    if (!q.exec()) {
        *dbErr = q.lastError().text();
        return false;
    }
    if (q.next()) {
        *viewer = true;
        // payloadJson may be null when only the yes or no matters, as in resolveTaskFileSource. It
        // is left untouched when no row matches.
        if (payloadJson)
            *payloadJson = q.value(0).toString();
    }
    return true;
}

// Checks run from cheap to specific: parameters, corp, task row, the caller's tie to the task,
// task state, then outbound policy. False means refused, with err and status set; true can still
// carry a source->reason that explains why there is nothing to show yet.
bool VyrnPreviewService::resolveTaskFileSource(const AuthUser& caller, const QJsonObject& body,
                                               VyrnPreviewSource* source, QString* err, int* status)
{
    const QString corpId = previewCorpId(config, caller, body);
    QString taskId = previewJsonText(body, QStringLiteral("taskId"), QString());
    if (taskId.isEmpty())
        taskId = previewJsonText(body, QStringLiteral("id"), QString());
    const QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (corpId.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessPreviewCorp(config, caller, corpId))
        return refuse(err, status, QStringLiteral("forbidden"), 403);

    // The lookups share one read lock; what may write (a decrypt or conversion job) ends it first.
    VyrnReadSnapshot snapshot(db);
    TaskFileRow row;
    QString dbErr;
    const int found = lookupTaskFile(db, caller.tenantId, taskId, fileId, &row, &dbErr);
    if (found < 0)
        return refuse(err, status, QStringLiteral("preview_task_lookup_failed:%1").arg(dbErr), 500);
    // The lookup is bound to the caller's tenant, so a task of another tenant, an unknown task and
    // a file that is not in the task all give the same 404.
    if (found == 0)
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    const QString requestId = row.approvalRequestId;
    source->approvalRequestId = requestId;

    // An addressee named by user name alone is a local user only when the task's destination is this node.
    bool party = caller.userId == row.creatorUserId ||
                 (isLocalPartyNode(row.dstNode, config.nodeId) && caller.username == row.dstUser);
    if (!party) {
        // Runs only when the caller is neither creator nor the addressee on the task itself. The
        // row must name this node as well as the user name, because the same name on another node
        // is another user.
        VyrnStatement stmt(db, QStringLiteral("SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? "
                                              "AND username=? AND dst_node=? LIMIT 1"));
        QSqlQuery& q = stmt.query();
        q.addBindValue(row.taskPk);
        q.addBindValue(caller.tenantId);
        q.addBindValue(caller.username);
        q.addBindValue(config.nodeId);
        if (!q.exec())
            return refuse(err, status, QStringLiteral("task_recipient_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        party = q.next();
    }
    const bool admin = caller.role == QLatin1String("admin");
    const bool approved = row.approvalStatus == QLatin1String("approved");
    // Stays false for an approved task, even for someone who decided its request: from then on
    // only the parties and administrators may preview it.
    bool approvalViewer = false;
    if (!approved) {
        if (admin) {
            approvalViewer = true;
        } else if (!requestId.isEmpty()) {
            if (!isApprovalViewer(caller, requestId, QStringLiteral("task.send"), nullptr, &approvalViewer, &dbErr))
                return refuse(err, status, QStringLiteral("approval_preview_lookup_failed:%1").arg(dbErr), 500);
        }
    }
    // Access is tested before state, so a caller without any tie to the task gets 403 whether it
    // is cancelled, pending or approved.
    if (!admin && !approvalViewer && !party)
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    // Cancellation stops everyone, administrators included. On a task not yet approved, an
    // addressee who is no approval viewer gets 409, while an approval viewer goes on.
    if (row.cancelled || (!approved && !approvalViewer && !admin))
        return refuse(err, status, QStringLiteral("state_conflict"), 409);

    // An unapproved task skips the policy lookup and keeps this false, so approval viewers and
    // administrators may look at the file but not download it.
    bool downloadAllowed = false;
    if (approved) {
        // A policy row applies to this one file or, with a NULL or empty file_id, to the whole
        // task. The sort puts a row that names the file before one with an empty file_id, and
        // newer rows before older ones.
        VyrnPointRead q(db, "SELECT valid_from, valid_until, revoked_at, COALESCE(approval_status,''), "
                            "COALESCE(permission_mode,'') "
                            "FROM file_outbound_policy WHERE tenant_id=? AND task_id=? AND (file_id=? OR file_id IS "
                            "NULL OR file_id='') ORDER BY (file_id=?) DESC, updated_at DESC, id DESC LIMIT 1");
        q.bind(1, caller.tenantId);
        q.bind(2, taskId);
        q.bind(3, fileId);
        q.bind(4, fileId);
        const bool found = q.next();
        if (!q.isPrepared() || q.failed())
            return refuse(err, status, QStringLiteral("preview_policy_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        // Without a policy row there is nothing that restricts the file, so download is allowed.
        if (!found) {
            downloadAllowed = true;
        } else {
            // A NULL bound becomes 0, which leaves that side of the validity window open.
            const qint64 validFrom = q.isNull(0) ? 0 : q.int64(0);
            const qint64 validUntil = q.isNull(1) ? 0 : q.int64(1);
            const bool revoked = !q.isNull(2);
            const QString approvalStatus = q.text(3);
            const QString mode = q.text(4);
            if (!checkExtractPolicyAccess(revoked, approvalStatus, err, status))
                return false;
            const qint64 now = previewNowSeconds();
            // Both bounds are inclusive: with validFrom 100 and validUntil 200, times 100 and 200
            // pass while 99 and 201 are refused. Clamping now to 0 keeps an open start from
            // refusing anyone.
            if (std::max<qint64>(now, 0) < validFrom || (validUntil > 0 && validUntil < now))
                return refuse(err, status, QStringLiteral("policy_expired"), 403);
            // The mode must match exactly. An empty one, which is also what NULL becomes, falls
            // through to the 409 instead of counting as a permission.
            if (mode == QLatin1String("download"))
                downloadAllowed = true;
            else if (mode == QLatin1String("previewOnly"))
                downloadAllowed = false;
            else if (mode == QLatin1String("disabled"))
                return refuse(err, status, QStringLiteral("permission_denied"), 403);
            else
                return refuse(err, status, QStringLiteral("bad_permission_mode"), 409);
        }
    }

    fillFromRow(source, row);
    source->corpId = corpId;
    source->tenantId = caller.tenantId;
    source->taskId = taskId;
    source->fileId = fileId;
    source->downloadAllowed = downloadAllowed;
    return taskFileChain(source, row.fileStatus, row.errorCode, true, err, status);
}

// Corp, tenant and task come from the share's policy and only the file id from the request body,
// so the body cannot point to another task. downloadAllowed is not set here.
bool VyrnPreviewService::resolvePublicTaskFileSource(const QJsonObject& body, const QJsonObject& policy,
                                                     VyrnPreviewSource* source, QString* err, int* status)
{
    const QString corpId = policy.value(QStringLiteral("corpId")).toString();
    const QString taskId = policy.value(QStringLiteral("taskId")).toString();
    const qint64 tenantId = qint64(policy.value(QStringLiteral("tenantId")).toDouble(0));
    const QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    const QString policyFileId = policy.value(QStringLiteral("policyFileId")).toString();
    // An empty policyFileId means the share covers every file of the task; otherwise only the file
    // it names may be asked for.
    if (!policyFileId.isEmpty() && policyFileId != fileId)
        return refuse(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    VyrnReadSnapshot snapshot(db);  // as for a signed-in caller
    TaskFileRow row;
    QString dbErr;
    const int found = lookupTaskFile(db, tenantId, taskId, fileId, &row, &dbErr);
    if (found < 0)
        return refuse(err, status, QStringLiteral("preview_public_file_lookup_failed:%1").arg(dbErr), 500);
    if (found == 0)
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    fillFromRow(source, row);
    source->corpId = corpId;
    source->tenantId = tenantId;
    source->taskId = taskId;
    source->fileId = fileId;
    // Stricter than the signed-in path: a share holder cannot be an approval viewer, so anything
    // but "approved" is refused.
    if (row.cancelled || row.approvalStatus != QLatin1String("approved"))
        return refuse(err, status, QStringLiteral("state_conflict"), 409);
    return taskFileChain(source, row.fileStatus, row.errorCode, false, err, status);
}

// Ordinary obstacles return true with source->reason set, and the first one found wins. False is
// kept for a failed expiry lookup or a storage error. The source must already hold its ids and
// names.
bool VyrnPreviewService::taskFileChain(VyrnPreviewSource* source, const QString& fileStatus, const QString& errorCode,
                                       bool signedIn, QString* err, int* status)
{
    if (fileStatus == QLatin1String("E")) {
        // Despite its name the helper returns a string: the block reason, or empty when the error
        // has nothing to do with virus scanning.
        const QString blocked = isVirusScanBlockReasonCode(errorCode);
        source->reason = blocked.isEmpty() ? QStringLiteral("file_error") : blocked;
        return true;
    }
    if (fileStatus != QLatin1String("F")) {
        source->reason = QStringLiteral("file_not_ready");
        return true;
    }
    QString expiryErr;
    const bool expired = taskFileCacheExpired(db, source->taskFilePk, &expiryErr);
    // The error text is tested before the flag, since expired means nothing when the lookup
    // failed.
    if (!expiryErr.isEmpty())
        return refuse(err, status, expiryErr, 500);
    if (expired) {
        source->reason = QStringLiteral("download_cache_expired");
        return true;
    }
    {
        VyrnAntivirusService antivirus(config, db);
        QString scanErr;
        int scanStatus = 200;
        // A refused scan becomes a reason shown to the viewer; scanStatus is not passed on.
        if (!antivirus.checkTaskFileScanAllowed(source->taskFilePk, &scanErr, &scanStatus)) {
            source->reason = scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : scanErr;
            return true;
        }
    }
    QString candidate =
        taskFinalPath(config, source->srcNode, tenantKey(source->tenantId), source->taskId, source->fileId);
    const MimeInfo info = mimeInfoForFileName(source->fileName, source->mimeType);
    // Tested before the plain content is prepared, so a type that cannot be shown never queues a
    // decrypt job.
    if (!info.previewable) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }
    // kind keeps "office" for the branches below, while the viewer is told "pdf", the form in
    // which an office file is shown.
    const QString kind = info.viewerKind;
    source->viewerKind = kind == QLatin1String("office") ? QStringLiteral("pdf") : kind;
    QString prepareErr;
    if (!prepareTaskFilePlain(source, &prepareErr)) {
        source->reason = prepareErr.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : prepareErr;
        // A queued decrypt is not final: pending marks it apart from the real failures.
        if (source->reason == QLatin1String("decrypt_pending"))
            source->pending = true;
        return true;
    }
    // Preparation may have put the plain content elsewhere; the path it set then replaces the
    // stored file's path.
    if (!source->path.isEmpty())
        candidate = source->path;
    const QFileInfo content(candidate);  // one stat for both questions
    if (!content.isFile()) {
        source->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    source->path = candidate;
    if (kind != QLatin1String("office")) {
        // A limit of 0 or less means no limit. With a limit of 1000, a file of 1000 bytes is ready
        // and one of 1001 is too large. Office files never reach this test.
        const qint64 limit = maxPreviewBytes(kind);
        if (limit > 0 && content.size() > limit)
            source->reason = QStringLiteral("preview_too_large");
        else
            source->ready = true;
        return true;
    }
    // For a share holder no job is started here; the flag leaves the conversion to the code that
    // called.
    if (!signedIn) {
        source->officeConversionWanted = true;
        source->viewerKind = QStringLiteral("pdf");
        source->mimeType = QStringLiteral("application/pdf");
        return true;
    }
    VyrnReadSnapshot::endOn(db);  // the conversion job is written
    return officeStep(source, err, status);
}

// Sorts a failed job into two kinds: a storage error fails the request through err and status, and
// anything else becomes the preview's reason, with "conversion_failed" when no text was given.
bool VyrnPreviewService::officeStep(VyrnPreviewSource* source, QString* err, int* status)
{
    QString jobErr;
    if (ensureOfficePreviewJob(source, &jobErr))
        return true;
    if (reportStorageErrorCode(jobErr, err, status))
        return false;
    source->viewerKind = QStringLiteral("pdf");
    source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
    return true;
}
